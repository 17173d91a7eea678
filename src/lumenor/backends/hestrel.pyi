"""
A stand-alone IonQ backend over Cirq circuits, with state-encoding circuit builders.
"""

import logging
from typing import ClassVar


logger: logging.Logger = ...

RETRY_SECONDS: float = 300.0

class CircuitResult:
    """Results from quantum circuit execution"""

    def __init__(self, counts: dict, total_shots: int, probabilities: dict) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    counts: dict

    probabilities: dict

    total_shots: int

class IonQQuantumBackend:
    """
    Runs Cirq circuits on IonQ's simulator or hardware through cirq-ionq.

        backend = IonQQuantumBackend(api_key)
        result = backend.execute_circuit(circuit)   # counts of the measurement "result"

    Counts have one character per qubit of the measurement keyed "result", in its order.
    """

    def __init__(self, /, api_key: str, target: str = 'simulator') -> None: ...

    def execute_circuit(self, /, circuit, repetitions: int = 1000):
        """
        Runs the circuit as the job "lumenor_query" and counts its measurement "result".
        """

    def amplitude_encode(self, /, vector):
        """
        A circuit preparing the normalised real vector (zero-padded to a power of two) as
        the state of LineQubit(0)…LineQubit(n-1), qubit 0 the most significant bit.
        """

    def create_entangled_state(self, /, vectors: list):
        """
        Each vector encoded on its own block of qubits, then H and a CNOT chain over the blocks.
        """

    def quantum_tunneling_circuit(self, /, source, target, barrier: float):
        """
        Amplitude-amplification rounds with barrier-dependent RY rotations, measured as "result".
        """

    def measure_in_basis(self, /, circuit, basis: str = 'computational'):
        """Runs the circuit; "hadamard" first appends H on every qubit of it."""
