"""IonQ's cloud simulator and hardware through Cirq and cirq-ionq."""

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

class CirqIonQBackend(lumenor.backends.korvain.QuantumBackend):
    """
    Runs backend-interface circuits on IonQ's simulator or hardware through cirq-ionq.

        backend = CirqIonQBackend(api_key, target="qpu.aria-1")
        result = await backend.execute_circuit(create_bell_state_circuit(), shots=1000)

    Counts are keyed by bit strings of all n qubits, qubit 0 leftmost.
    """

    def __init__(self, /, api_key: str, target: str = 'simulator', noise_model: str | None = None) -> None: ...

    async def initialize(self, /):
        """
        Opens the cirq-ionq service with the API key; does nothing when already open.
        """

    async def execute_circuit(self, /, circuit, shots: int = 1000, **kwargs):
        """Runs the circuit as one IonQ job and returns its ExecutionResult."""

    def get_capabilities(self, /):
        """The BackendCapabilities of the target."""

    def get_backend_info(self, /):
        """Provider, SDK, target, Cirq version and backend type."""

    async def close(self, /):
        """Drops the service; the backend may be initialised again."""

    def is_available(self, /):
        """True between a successful initialize and the next close."""

    def estimate_cost(self, /, circuit, shots: int) -> float:
        """
        1e-5 USD per non-measurement gate and shot on hardware; 0.0 on the simulator.
        """

    async def submit_job_async(self, /, circuit, shots: int = 1000, **kwargs):
        """Submits the circuit as an IonQ job and returns its id without waiting."""

    async def check_job_status(self, /, job_id: str):
        """
        "completed", "failed", "running" or "submitted"; raises when the service cannot be asked.
        """

    async def get_job_result(self, /, job_id: str, original_circuit=None):
        """The ExecutionResult of a job (waits for it to finish)."""

    async def cancel_job(self, /, job_id: str):
        """
        Asks IonQ to cancel the job (through cirq-ionq); raises when it cannot.
        """

    def execute_circuit_sync(self, /, circuit, shots: int = 1000):
        """Runs execute_circuit to completion on the calling thread's event loop."""

    __abstractmethods__: frozenset = ...
