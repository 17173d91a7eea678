"""
Simplification of gate-dictionary circuits towards a depth that follows the training progress.
"""

import logging
from typing import ClassVar


logger: logging.Logger = ...

class CircuitOptimizationResult:
    """
    Depths and gate counts before and after simplification, the time taken and the passes applied.
    """

    def __init__(self, original_depth: int, optimized_depth: int, original_gate_count: int, optimized_gate_count: int, optimization_time_ms: float, techniques_applied: list) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    optimization_time_ms: float

    optimized_depth: int

    optimized_gate_count: int

    original_depth: int

    original_gate_count: int

    techniques_applied: list

class AdaptiveCircuitOptimizer:
    """
    Simplifies IonQ-style gate-dictionary circuits: merges runs of equal rotations (same targets and controls), drops rotations by whole turns, and prunes middle entangling gates towards a target gate count from a linear, exponential or step schedule.
    """

    def __init__(self, /, initial_depth: int = 4, min_depth: int = 2, adaptation_schedule: str = 'linear', enable_gate_merging: bool = True, enable_identity_removal: bool = True, enable_entanglement_pruning: bool = True, identity_threshold: float = 1e-06) -> None: ...

    def get_depth_for_epoch(self, /, epoch: int, total_epochs: int):
        """The scheduled depth (also stored in current_depth)."""

    def optimize_circuit(self, /, circuit: dict, target_depth: int | None = None, epoch: int | None = None, total_epochs: int | None = None) -> dict:
        """A simplified copy {"qubits", "circuit"}."""

    def get_statistics(self, /) -> dict:
        """Depth settings and the enabled passes."""
