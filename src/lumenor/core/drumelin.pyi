"""
The circuit optimiser: strategies and passes over UnifiedCircuit, with metrics.
"""

import logging
from typing import ClassVar

from lumenor.core.unified_circuit import (
    Gate as Gate,
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class OptimizationMetrics:
    """
    Gate counts and depths of one optimisation run, before and after.

    OptimizationMetrics(original_gate_count, optimized_gate_count, original_depth,
                        optimized_depth, gates_removed, gates_added)
    """

    def __repr__(self, /) -> str: ...

    @property
    def gate_reduction_percent(self, /): ...

    @property
    def depth_reduction_percent(self, /): ...

    def __init__(self, original_gate_count: int, optimized_gate_count: int, original_depth: int, optimized_depth: int, gates_removed: int, gates_added: int) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    gates_added: int

    gates_removed: int

    optimized_depth: int

    optimized_gate_count: int

    original_depth: int

    original_gate_count: int

class CircuitOptimizer:
    """
    Rewrites UnifiedCircuit objects by a named strategy and keeps the metrics of the
    last run. Strategies: "none", "basic", "aggressive", "ionq_native", "depth",
    "gate_count", and "auto", which picks one from target_backend.

        opt = CircuitOptimizer("aggressive")
        smaller = opt.optimize(circuit)
        print(opt.get_metrics())
    """

    def __init__(self, /, strategy: str = 'auto', target_backend: str | None = None) -> None: ...

    def optimize(self, /, circuit):
        """A new circuit: `circuit` rewritten by the current strategy."""

    def get_metrics(self, /):
        """The OptimizationMetrics of the last successful optimize call, or None."""

def optimize(circuit, strategy: str = 'auto', target_backend: str | None = None) -> tuple:
    """
    (optimised circuit, OptimizationMetrics) for one run of the named strategy.
    """
