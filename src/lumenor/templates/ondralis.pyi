"""
Phase estimation templates on core circuits: ondralis, iterative_ondralis, create_ondralis_unitary and phase_kickback_circuit.
"""

import logging

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)
from lumenor.templates.rostavel import (
    inverse_rostavel as inverse_rostavel
)


logger: logging.Logger = ...

def ondralis(n_counting_qubits: int, n_target_qubits: int, unitary, state_preparation=None):
    """
    Phase estimation: Hadamards on the counting qubits 0 … n_counting_qubits − 1, unitary(circuit, 2**(n_c − 1 − i)) for counting qubit i (with control=i when the callable takes it), then the inverse Fourier transform on the counting register.
    """

def iterative_ondralis(n_target_qubits: int, unitary, precision_bits: int = 8, state_preparation=None):
    """
    One iteration with a single counting qubit (qubit 0): H, unitary(circuit, 1), H.
    """

def create_ondralis_unitary(gate_type, target_qubit: int, angle: float | None = None):
    """
    A callable unitary(circuit, power, control=None) that appends the gate `power` times; with a control qubit, each time its exact controlled form.
    """

def phase_kickback_circuit(n_qubits: int, phase_angle: float, target_qubit: int = 0):
    """
    X and H on target_qubit, H on the other qubits, then RZ(phase_angle) on the target and a CNOT from each other qubit onto it.
    """
