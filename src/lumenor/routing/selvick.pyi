"""
Smart backend routing: scores, strategies, selection and execution with fallback.
"""

import enum
import logging
from typing import ClassVar

from lumenor.backends.korvain import (
    BackendCapabilities as BackendCapabilities,
    QuantumBackend as QuantumBackend
)
from lumenor.core.unified_circuit import (
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class RoutingStrategy(enum.Enum):
    """How the router combines its scores."""

    SPEED = 'speed'
    """How the router combines its scores."""

    COST = 'cost'
    """How the router combines its scores."""

    PRECISION = 'precision'
    """How the router combines its scores."""

    BALANCED = 'balanced'
    """How the router combines its scores."""

    ADAPTIVE = 'adaptive'
    """How the router combines its scores."""

class BackendScore:
    """The score of one backend for one circuit."""

    def __repr__(self, /) -> str: ...

    def __init__(self, backend_name: str, total_score: float, speed_score: float, cost_score: float, precision_score: float, capability_score: float, availability_score: float, metadata: dict = ...) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    availability_score: float

    backend_name: str

    capability_score: float

    cost_score: float

    metadata: dict

    precision_score: float

    speed_score: float

    total_score: float

class CircuitComplexity:
    """The size figures of one circuit with an estimated runtime in seconds."""

    @staticmethod
    def analyze(circuit):
        """
        Sizes a circuit: gates, two-qubit gates, named parameters, depth and runtime.
        """

    def __init__(self, n_qubits: int, n_gates: int, depth: int, n_two_qubit_gates: int, n_parameters: int, estimated_runtime: float) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    depth: int

    estimated_runtime: float

    n_gates: int

    n_parameters: int

    n_qubits: int

    n_two_qubit_gates: int

class PerformanceTracker:
    """Bounded per-backend histories of execution times, successes and costs."""

    def __init__(self, /, history_size: int = 100) -> None: ...

    def record_execution(self, /, backend_name: str, execution_time: float, success: bool, cost: float = 0.0) -> None:
        """Appends one execution to the backend's histories."""

    def get_avg_execution_time(self, /, backend_name: str) -> float:
        """Mean of the retained execution times; 1.0 without history."""

    def get_success_rate(self, /, backend_name: str) -> float:
        """Fraction of retained executions that succeeded; 1.0 without history."""

    def get_avg_cost(self, /, backend_name: str) -> float:
        """Mean of the retained costs; 0.0 without history."""

class SmartBackendRouter:
    """
    Scores registered backends for a circuit, selects the best and executes with fallback.
    """

    def __init__(self, /, strategy=None, performance_weight: float = 0.4, cost_weight: float = 0.3, precision_weight: float = 0.3) -> None: ...

    def register_backend(self, /, name: str, backend, cost_per_shot: float = 0.0) -> None:
        """Registers a backend with its cost of 1000 shots."""

    def unregister_backend(self, /, name: str) -> None:
        """Removes a backend; its history stays."""

    def score_backend(self, /, backend_name: str, circuit, shots: int = 1000):
        """The BackendScore of one backend for a circuit."""

    def select_backend(self, /, circuit, shots: int = 1000, strategy=None):
        """The best backend and its score, as a pair."""

    def execute_with_fallback(self, /, circuit, shots: int = 1000, max_retries: int = 3):
        """Runs the circuit on the best candidates in turn until one succeeds."""

    def get_backend_statistics(self, /):
        """Average time, success rate, average cost and capabilities per backend."""

def create_selvick(backends=None, strategy=None):
    """A router with the given backends registered at no cost."""
