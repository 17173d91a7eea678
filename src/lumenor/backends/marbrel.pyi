"""The PennyLane Lightning backend for core circuits."""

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

HAS_PENNYLANE: bool = True

class LightningBackend(lumenor.backends.korvain.QuantumBackend):
    """
    Runs core circuits on PennyLane's Lightning simulator.

        backend = LightningBackend()                 # "lightning.qubit"
        result = backend.execute(circuit, shots=1000)
        result.counts                                # {'00': 503, '11': 497}

    Bit strings have one character per declared qubit, qubit 0 leftmost. device="auto"
    or "lightning.gpu" probes the GPU device and falls back to "lightning.qubit". Every
    gate kind of the core model runs (GPI, GPI2 and MS as RZ, X, RX and IsingXX). A run
    whose state or samples cannot be allocated is refused with a MemoryError, and a circuit
    that cannot run as given (unbound parameters, a missing angle) with a ValueError or
    TypeError, before Lightning is called.
    """

    def __init__(self, /, device: str = 'lightning.qubit', wires: int | None = None, shots: int = 1000) -> None: ...

    async def initialize(self, /):
        """Does nothing: the backend is ready once constructed."""

    async def execute_circuit(self, /, circuit, shots: int = 1000, **kwargs):
        """
        execute(circuit, shots=shots, parameters=kwargs.get('parameters')) in a coroutine.
        """

    def get_capabilities(self, /):
        """
        A new BackendCapabilities: a simulator of 25 qubits (30 on the GPU device) with state vectors.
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
        The exact final state: 2**n_qubits amplitudes, qubit 0 the most significant index bit.
        """

    def compute_expectation(self, /, circuit, observable, parameters: dict | None = None):
        """
        The exact expectation value of an observable; "Z" is Pauli Z on qubit 0.
        """

    def reset(self, /) -> None:
        """Does nothing: every run makes its own device."""

    __abstractmethods__: frozenset = ...

def create_marbrel(use_gpu: bool = True):
    """
    LightningBackend(device="lightning.gpu") when use_gpu, else "lightning.qubit".
    """
