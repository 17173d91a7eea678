"""IonQ's cloud simulator and hardware through Qiskit and qiskit-ionq."""

import logging

import lumenor.backends.korvain
from lumenor.backends.korvain import (
    BackendCapabilities as BackendCapabilities,
    BackendType as BackendType,
    ExecutionResult as ExecutionResult,
    GateType as GateType,
    QuantumBackend as QuantumBackend,
    QuantumCircuit as QuantumCircuit,
    QuantumGate as QuantumGate
)


logger: logging.Logger = ...

RETRY_SECONDS: float = 300.0

class QiskitIonQBackend(lumenor.backends.korvain.QuantumBackend):
    """IonQ quantum backend using Qiskit SDK"""

    def __init__(self, /, api_key: str | None = None, target: str = 'simulator', noise_model: str | None = None) -> None: ...

    async def initialize(self, /):
        """
        Connects to the IonQ provider and selects the target's provider backend.
        """

    async def execute_circuit(self, /, circuit, shots: int = 1000, **kwargs):
        """
        Runs the circuit on the provider backend and returns its ExecutionResult; counts are
        keyed by Qiskit's bit strings, qubit 0 rightmost.
        """

    def get_capabilities(self, /):
        """The BackendCapabilities of the target."""

    def get_backend_info(self, /):
        """Provider, SDK, target, Qiskit version and backend type."""

    async def close(self, /):
        """Drops provider and backend; the backend may be initialised again."""

    def is_available(self, /) -> bool:
        """True while initialised with a provider backend."""

    def estimate_cost(self, /, circuit, shots: int) -> float:
        """
        1e-5 USD per non-measurement gate and shot on hardware; 0.0 on the simulator.
        """

    __abstractmethods__: frozenset = ...
