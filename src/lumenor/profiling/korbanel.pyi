"""
Static performance analysis of circuits: gate mix, qubit utilisation, parallelism,
memory, efficiency ratios, comparisons and optimisation suggestions.
"""

import logging
from typing import ClassVar

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class PerformanceMetrics:
    """Performance metrics for circuit analysis."""

    def __init__(self, execution_time: float, memory_estimate: int, gate_efficiency: float, qubit_utilization: float, parallelism_score: float) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    execution_time: float

    gate_efficiency: float

    memory_estimate: int

    parallelism_score: float

    qubit_utilization: float

class PerformanceAnalyzer:
    """Analyzer for quantum circuit performance characteristics."""

    def __init__(self, /, tolerance: float = 1e-10) -> None: ...

    def analyze_circuit(self, /, circuit) -> dict:
        """
        Counts, depth, gate distribution, qubit utilisation, parallelism, memory and efficiency.
        """

    def compare_circuits(self, /, circuit1, circuit2) -> dict:
        """Both analyses and their differences (second minus first)."""

    def suggest_optimizations(self, /, circuit) -> list:
        """Fixed suggestions for the weaknesses the analysis shows."""

def analyze_performance(circuit):
    """PerformanceAnalyzer().analyze_circuit(circuit)."""
