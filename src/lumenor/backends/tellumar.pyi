"""The qsim backend for core circuits."""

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

HAS_QSIM: bool = True

class QsimBackend(lumenor.backends.korvain.QuantumBackend):
    """
    Runs core circuits on qsim's state-vector simulator (through qsimcirq).

        backend = QsimBackend(num_threads=4)
        result = backend.execute(circuit, shots=1000)
        result.counts                                # {'00': 491, '11': 509}

    Bit strings hold the qubits that some gate touches, in ascending order, the lowest
    leftmost; use_gpu=True falls back to the CPU simulator when no GPU build is present.
    num_threads None or 0 runs qsim on every core this process may use, and no more
    threads than that are asked for. A run whose state or samples cannot be allocated
    is refused with a MemoryError, and a circuit that cannot run as given (unbound
    parameters, a missing angle) with a ValueError or TypeError, before qsim is called.
    """

    def __init__(self, /, num_threads: int | None = None, use_gpu: bool = False, verbosity: int = 0) -> None: ...

    async def initialize(self, /):
        """Does nothing: the simulator is made at construction."""

    async def execute_circuit(self, /, circuit, shots: int = 1000, **kwargs):
        """
        execute(circuit, shots=shots, parameters=kwargs.get('parameters')) in a coroutine.
        """

    def get_capabilities(self, /):
        """
        A new BackendCapabilities: a simulator of 30 qubits with state vectors.
        """

    def get_backend_info(self, /):
        """A dictionary that describes the backend."""

    def close(self, /):
        """
        Marks the backend closed; returns an already completed awaitable, so that
        both `backend.close()` and `await backend.close()` work.
        """

    def is_available(self, /):
        """True from construction until close()."""

    def execute(self, /, circuit, shots: int = 1000, parameters: dict | None = None):
        """
        Samples the circuit `shots` times; an ExecutionResult with counts, probabilities and samples.
        """

    def execute_batch(self, /, circuits: list, shots: int = 1000, parameters: list | None = None):
        """
        execute for each circuit in order, with the parameter set at the same position (or None).
        """

    def get_state_vector(self, /, circuit):
        """
        The exact final state over the qubits the circuit acts on, lowest qubit the top index bit.
        """

    def compute_expectation(self, /, circuit, observable, parameters: dict | None = None):
        """
        ⟨Z⟩ of qubit 0 (observable "Z") over every declared qubit, in O(2**n_qubits).
        """

    def reset(self, /) -> None:
        """Does nothing."""

    __abstractmethods__: frozenset = ...

def create_tellumar(num_threads=None, use_gpu=False):
    """QsimBackend(num_threads=num_threads, use_gpu=use_gpu)."""
