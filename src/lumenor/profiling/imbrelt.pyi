"""
Gate-by-gate circuit profiling: gate timings, time per kind, bottlenecks,
comparisons and summaries.
"""

import logging
from typing import Any, ClassVar

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class GateProfile:
    """Profile data for a single gate."""

    def __init__(self, gate_type: Any, targets: Any, execution_time: float, position: int) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    execution_time: float

    gate_type: Any

    position: int

    targets: Any

class CircuitProfile:
    """Profile data for an entire circuit."""

    def __post_init__(self, /) -> None:
        """
        Sets avg_gate_time = total_time / len(gate_profiles) when there are gate profiles.
        """

    def __init__(self, n_qubits: int, n_gates: int, depth: int, total_time: float, gate_profiles: list = ..., gate_counts: dict = ..., avg_gate_time: float = 0.0) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    avg_gate_time: float

    depth: int

    gate_counts: dict

    gate_profiles: list

    n_gates: int

    n_qubits: int

    total_time: float

class CircuitProfiler:
    """
    Profiler for quantum circuits.

    Measures execution time, gate statistics, and performance metrics.
    """

    def __init__(self, /) -> None: ...

    def profile_circuit(self, /, circuit, execute_fn=None):
        """
        Times every gate (execute_fn(gate), or a 1e-6 s pause) and keeps the profile.
        """

    def get_gate_time_distribution(self, /, profile) -> dict:
        """Summed gate time per gate kind."""

    def get_bottlenecks(self, /, profile, threshold: float = 0.1):
        """The gates slower than threshold x total_time, slowest first."""

    def compare_profiles(self, /, profile1, profile2) -> dict:
        """Time difference and ratio, gate and depth differences and the speedup."""

    def get_summary(self, /, profile) -> dict:
        """Counts, times and their extremes and spread, per qubit and per gate."""

def profile_circuit(circuit, execute_fn=None):
    """CircuitProfiler().profile_circuit(circuit, execute_fn)."""
