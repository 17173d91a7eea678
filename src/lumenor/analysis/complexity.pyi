"""
Size and depth figures of circuits: gate counts by kind, depth, width, T count and
T-depth, CNOT count and depth, single- and two-qubit gate counts.
"""

import logging

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

def compute_circuit_depth(circuit):
    """
    The number of layers when every gate goes one layer after the latest gate on any of
    its qubits (targets and controls); 0 without gates.
    """

def compute_circuit_width(circuit):
    """The circuit's n_qubits."""

def count_gates_by_type(circuit) -> dict:
    """
    A new dictionary GateType -> number of gates, in order of first appearance.
    """

def compute_t_depth(circuit):
    """The largest number of T gates that share their first target."""

def compute_cnot_count(circuit):
    """The number of CNOT gates."""

class CircuitComplexity:
    """
    Complexity figures of one circuit. Gate counts, depth, T-depth and CNOT depth are
    computed on first request and kept for the analyser's lifetime.
    """

    def __init__(self, /, circuit) -> None: ...

    def total_gates(self, /) -> int:
        """The number of gates of the circuit (read at every call)."""

    def gate_counts(self, /):
        """A copy of the kept gate counts by kind."""

    def depth(self, /):
        """compute_circuit_depth of the circuit, kept."""

    def width(self, /):
        """The circuit's n_qubits."""

    def t_count(self, /):
        """The number of T gates, from the kept counts."""

    def t_depth(self, /):
        """compute_t_depth of the circuit, kept."""

    def cnot_count(self, /):
        """compute_cnot_count of the circuit (at every call)."""

    def cnot_depth(self, /):
        """The depth of the CNOT gates alone, over their targets, kept."""

    def single_qubit_gate_count(self, /):
        """
        The number of H, X, Y, Z, S, T, RX, RY and RZ gates, from the kept counts.
        """

    def two_qubit_gate_count(self, /):
        """The number of CNOT, CZ and SWAP gates, from the kept counts."""

    def summary(self, /) -> dict:
        """The ten figures in one new dictionary."""
