"""
Quantum dropout and entanglement sparsification of circuits in training.
"""

import logging
from typing import ClassVar


logger: logging.Logger = ...

class QuantumCircuit:
    """
    A minimal circuit: `n_qubits`, `gates` (opaque gate objects in order),
    `measurement_bases` and `metadata`.
    """

    def copy(self, /):
        """A deep copy: gates, bases and metadata are copied recursively."""

    def __init__(self, n_qubits: int, gates: list, measurement_bases: list, metadata: dict) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    gates: list

    measurement_bases: list

    metadata: dict

    n_qubits: int

class QuantumDropout:
    """
    Drops random qubits (with every gate touching them), random multi-qubit gates and
    random measurement bases from a copy of a circuit, in training only. Draws come from
    numpy's global random state.
    """

    def __init__(self, /, qubit_dropout_rate: float = 0.1, basis_dropout_rate: float = 0.2, gate_dropout_rate: float = 0.1) -> None: ...

    def apply_dropout(self, /, circuit, training: bool = True):
        """A regularised copy in training; the circuit itself otherwise."""

class QuantumRegularization:
    """
    Quantum dropout followed by the removal of a fraction `entanglement_penalty` of the
    remaining multi-qubit gates (the kept gates stay in their order).
    """

    def __init__(self, /, dropout=None, entanglement_penalty: float = 0.0, measurement_penalty: float = 0.0) -> None: ...

    def regularize_circuit(self, /, circuit, training: bool = True):
        """
        Dropout, then sparsification when the penalty is positive; the circuit itself outside training.
        """

def apply_farnoble(circuit, training: bool = True, qubit_dropout: float = 0.1, basis_dropout: float = 0.2, gate_dropout: float = 0.1, entanglement_penalty: float = 0.0):
    """
    QuantumDropout and QuantumRegularization from the rates, applied in one call.
    """
