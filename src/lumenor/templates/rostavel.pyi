"""
Fourier transform templates on core circuits: rostavel, inverse_rostavel and rostavel_rotations.
"""

import logging

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

def rostavel(n_qubits: int, approximation_degree: int | None = None):
    """
    The Fourier transform on n_qubits qubits (qubit 0 the most significant bit), up to a global phase; approximation_degree drops the rotations between qubits further apart than it.
    """

def inverse_rostavel(n_qubits: int, approximation_degree: int | None = None):
    """
    The inverse of rostavel(n_qubits, approximation_degree): its gates in reverse order with negated angles.
    """

def rostavel_rotations(n_qubits: int, start_qubit: int = 0, approximation_degree: int | None = None):
    """
    The transform without the final swaps on qubits start_qubit … start_qubit + n_qubits − 1 of a circuit of start_qubit + n_qubits qubits.
    """
