"""
The IonQ hardware backend for core circuits (IonQHardwareBackend) and its factory.
"""

import logging

import lumenor.backends.korvain
from lumenor.backends.korvain import (
    BackendCapabilities as BackendCapabilities,
    BackendType as BackendType,
    ExecutionResult as ExecutionResult,
    QuantumBackend as QuantumBackend
)
from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

HAS_IONQ: bool = True

class IonQHardwareBackend(lumenor.backends.korvain.QuantumBackend):
    """
    Runs core circuits on IonQ's cloud simulator and trapped-ion processors through cirq-ionq.

        backend = IonQHardwareBackend(api_key, target="qpu.aria-1")
        result = backend.execute(circuit, shots=1000)

    Bit strings hold one character per qubit that the circuit acts on, lowest qubit first.
    """

    COST_PER_SHOT: dict = ...

    MAX_QUBITS: dict = ...

    def __init__(self, /, api_key: str, target: str = 'simulator', use_native_gates: bool = True, timeout: int = 300, poll_interval: float = 5.0) -> None:
        """
        IonQHardwareBackend(api_key, target='simulator', use_native_gates=True, timeout=300, poll_interval=5.0)
        """

    def get_capabilities(self, /):
        """The BackendCapabilities of the target, built anew on each call."""

    def execute(self, /, circuit, shots: int = 1000, parameters: dict | None = None):
        """
        Runs one circuit as one IonQ job and returns its ExecutionResult (blocks until the job ends).
        """

    def execute_batch(self, /, circuits: list, shots: int = 1000, parameters: list | None = None, max_workers: int | None = None, use_parallel: bool = True, cancel_event=None):
        """
        Runs each circuit as its own job, in a pool of worker threads by default; results in input order.
        """

    def estimate_cost(self, /, circuit=None, shots=None):  # type: ignore[override]
        """
        US dollars for a number of shots: estimate_cost(shots) or estimate_cost(circuit, shots).
        """

    def get_queue_status(self, /):
        """What is known of the target's queue (cirq-ionq reports none)."""

    def get_job_history(self, /):
        """The ids of the jobs that execute submitted, oldest first (a copy)."""

    def reset(self, /) -> None:
        """Empties the job history."""

    def close(self, /):
        """
        Marks the backend closed at once; the returned awaitable is already finished.
        """

    async def initialize(self, /):
        """Does nothing: the service exists from construction."""

    async def execute_circuit(self, /, circuit, shots: int = 1000, **kwargs):
        """
        Runs execute(circuit, shots=shots, parameters=parameters) when awaited.
        """

    def get_backend_info(self, /):
        """A description of the backend, built anew on each call."""

    def is_available(self, /):
        """True until close."""

    async def close_async(self, /):
        """The awaitable form of close."""

    __abstractmethods__: frozenset = ...

def create_hestrel(api_key: str, target: str = 'simulator', use_native_gates: bool = True, timeout: int = 300):
    """
    IonQHardwareBackend(api_key=..., target=..., use_native_gates=..., timeout=...).
    """
