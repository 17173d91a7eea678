"""
Backend management: BackendManager, MockQuantumBackend and ready managers.
"""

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

class BackendManager:
    """
    Backends of a process under names of the caller's choosing, one of them the default.

        manager = BackendManager()
        manager.register_backend("mock", MockQuantumBackend())
        backend = manager.get_backend()
    """

    def __init__(self, /) -> None: ...

    def register_backend(self, /, name: str, backend, set_as_default: bool = False, metadata: dict | None = None) -> None:
        """
        Registers a backend under a name; the first one registered becomes the default.
        """

    def unregister_backend(self, /, name: str) -> None:
        """Removes a backend (without closing it); an unknown name is ignored."""

    def get_backend(self, /, name: str | None = None):
        """The backend registered under name, or the default backend."""

    def list_backends(self, /):
        """
        Each backend's own information with its name, default flag, metadata, availability, qubit limit and type.
        """

    def set_default_backend(self, /, name: str) -> None:
        """Makes a registered backend the default."""

    def get_default_backend_name(self, /):
        """The default backend's name, or None."""

    async def initialize_all(self, /):
        """Initialises every backend in turn; failures are logged, not raised."""

    async def close_all(self, /):
        """Closes every backend in turn; failures are logged, not raised."""

    def find_best_backend(self, /, circuit, prefer_qpu: bool = False, max_cost: float | None = None):
        """
        The name of the best available backend for a circuit (type and size score), or None.
        """

class MockQuantumBackend(lumenor.backends.korvain.QuantumBackend):
    """
    A backend that samples plausible counts without simulating: biased towards all-zeros and all-ones for entangling circuits, with optional bit-flip noise. Draws come from numpy's global generator, so `numpy.random.seed` makes runs repeatable.
    """

    def __init__(self, /, name: str = 'mock', max_qubits: int = 10, noise_level: float = 0.0) -> None: ...

    async def initialize(self, /):
        """Marks the backend initialised."""

    async def execute_circuit(self, /, circuit, shots: int = 1000, **kwargs):
        """Samples counts for the circuit; returns an ExecutionResult."""

    def get_capabilities(self, /):
        """Every gate, 100000 shots, mid-circuit measurement and reset."""

    def get_backend_info(self, /):
        """Name, type, version, limits and executions."""

    async def close(self, /):
        """Marks the backend uninitialised; it stays usable."""

    def is_available(self, /) -> bool:
        """Always True."""

    def estimate_cost(self, /, circuit, shots: int) -> float:
        """Always 0.0."""

    __abstractmethods__: frozenset = ...

def create_default_lithmar():
    """
    A new BackendManager whose default is an ideal 20-qubit mock backend, "mock_ideal".
    """

async def setup_hestrels(manager, api_key: str, use_cirq: bool = True, use_qiskit: bool = False):
    """
    Registers the IonQ backends through Cirq (simulator and Aria) and, if asked, Qiskit; returns the manager. A missing adapter module is logged and skipped.
    """
