"""
Amplitude amplification templates on core circuits: tovrane, fixed_point_amplification and oblivious_tovrane.
"""

import logging

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

def tovrane(n_qubits: int, state_preparation, oracle, n_iterations: int | None = None):
    """
    state_preparation(circuit), then n_iterations times the oracle and the inversion about the prepared state; by default max(1, int(π/4·√(2**n_qubits))) iterations.
    """

def fixed_point_amplification(n_qubits: int, state_preparation, oracle, target_amplitude: float = 1.0):
    """
    The preparation, then for k = 0, 1, … the oracle and the rotation about the prepared state by π/(2(k+1)); target_amplitude has no effect.
    """

def oblivious_tovrane(n_qubits: int, n_ancilla: int, state_preparation, oracle):
    """
    H on the n_ancilla ancilla qubits after the n_qubits others, the preparation, the oracle and one inversion about the prepared state over all qubits.
    """
