"""
Optimisation profiling: gate and depth reductions, pass times, verification,
history statistics, benchmarks, rankings of variants and a text report.
"""

import logging
from typing import Any, ClassVar

from lumenor.core.unified_circuit import (
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class OptimizationResult:
    """One measurement of an optimisation pass."""

    def __init__(self, original_gates: int, optimized_gates: int, original_depth: int, optimized_depth: int, optimization_time: float, gate_reduction: int, depth_reduction: int, gate_reduction_pct: float, depth_reduction_pct: float, preserves_functionality: Any) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    depth_reduction: int

    depth_reduction_pct: float

    gate_reduction: int

    gate_reduction_pct: float

    optimization_time: float

    optimized_depth: int

    optimized_gates: int

    original_depth: int

    original_gates: int

    preserves_functionality: Any

class OptimizationProfiler:
    """Measures optimisation passes and keeps every measurement in `results`."""

    def __init__(self, /) -> None: ...

    def profile_optimization(self, /, original, optimized, verify_fn=None):
        """The record of an optimisation that has already run (time 0.0)."""

    def profile_optimization_with_timing(self, /, original, optimization_fn, verify_fn=None):
        """Runs and times optimization_fn(original), then profiles its result."""

    def compare_optimizations(self, /, original, optimizations: dict) -> dict:
        """
        One entry per named optimised circuit, and the names of the best valid ones.
        """

    def get_statistics(self, /) -> dict:
        """Means, extremes and counts over the history; empty without records."""

    def benchmark_optimization(self, /, circuits: list, optimization_fn, verify_fn=None) -> dict:
        """Timed profiling of each circuit, with means and standard deviations."""

    def generate_report(self, /, result):
        """The fourteen-line text report of one record."""

def profile_optimization(original, optimized, verify_fn=None):
    """
    OptimizationProfiler().profile_optimization(original, optimized, verify_fn).
    """
