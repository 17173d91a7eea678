"""
Parallel-layer analysis of core circuits: layers, depth, statistics, reordering by
dependency level, per-qubit gate chains and execution-time estimates.
"""

import logging
from typing import ClassVar

from lumenor.core.unified_circuit import (
    Gate as Gate,
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class ParallelLayer:
    """
    One layer of gates on disjoint qubits.

    ParallelLayer(layer_id, gates, qubits_used, depth_position); gates holds
    (gate index, Gate) pairs of the circuit's own gates.
    """

    def __init__(self, layer_id: int, gates: list, qubits_used: set, depth_position: int) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    depth_position: int

    gates: list

    layer_id: int

    qubits_used: set

def find_parallel_layers(circuit):
    """
    The circuit's gates in layers of gates on disjoint qubits, each gate as early as it can go.
    """

def compute_circuit_depth(circuit) -> int:
    """The number of layers of find_parallel_layers."""

def optimize_for_parallelism(circuit):
    """A new circuit with the gates ordered by dependency level."""

def analyze_critical_path(circuit) -> dict:
    """
    The qubit that the most gates name, its gates, and the gate count of every qubit.
    """

def get_parallelism_profile(circuit) -> list:
    """The number of gates of each layer."""

def estimate_execution_time(circuit, gate_times: dict | None = None) -> float:
    """
    The sum over layers of the longest gate time in each layer; gate_times (GateType to time)
    replaces the default table, and a type it lacks takes 1.0.
    """

class ParallelizationAnalyzer:
    """
    Layers, depth, statistics and rendering of one circuit, read afresh at every call.
    """

    def __init__(self, /, circuit) -> None: ...

    def analyze(self, /):
        """find_parallel_layers of the circuit."""

    def compute_depth(self, /) -> int:
        """The number of layers."""

    def get_parallelism_stats(self, /) -> dict:
        """total_gates, depth, avg_parallelism, max_parallelism and efficiency."""

    def visualize_layers(self, /) -> str:
        """The layers as text, one line per gate."""
