"""
Structure metrics of circuits: entangling gates, parallelism, parallel layers,
critical path, qubit usage and connectivity requirements.
"""

import logging

from lumenor.analysis.complexity import (
    compute_circuit_depth as compute_circuit_depth
)
from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class CircuitMetrics:
    """
    Structure metrics of one circuit. The entangling count and the parallel layers are
    kept from their first computation on.
    """

    def __init__(self, /, circuit) -> None: ...

    def count_entangling_gates(self, /):
        """The number of gates with more than one target or with controls; kept."""

    def compute_entanglement_measure(self, /):
        """The share of entangling gates among all gates; 0.0 without gates."""

    def compute_parallelism_score(self, /):
        """1 - depth / gates; 0.0 without gates."""

    def find_parallel_layers(self, /):
        """
        Gate indices grouped by earliest time step; kept (the same list at every call).
        """

    def compute_critical_path_length(self, /):
        """compute_circuit_depth of the circuit."""

    def analyze_qubit_usage(self, /) -> dict:
        """
        Gate counts and idle gaps per qubit, the qubit count and the active qubits.
        """

    def compute_connectivity_requirements(self, /):
        """The set of qubit pairs (a, b), a <= b, that some gate makes interact."""

    def summary(self, /):
        """All the metrics in one new dictionary."""

def compute_entanglement_measure(circuit):
    """CircuitMetrics(circuit).compute_entanglement_measure()."""

def compute_parallelism_score(circuit):
    """CircuitMetrics(circuit).compute_parallelism_score()."""

def compute_critical_path_length(circuit):
    """CircuitMetrics(circuit).compute_critical_path_length()."""

def analyze_circuit_structure(circuit):
    """CircuitMetrics(circuit).summary()."""
