"""
Backend performance monitoring: execution records, aggregates, percentiles, costs and reports.
"""

import datetime
import logging
from typing import Any, ClassVar, Union


logger: logging.Logger = ...

class ExecutionMetrics:
    """Metrics for a single execution."""

    def to_dict(self, /):
        """The record as a dictionary, the timestamp as ISO 8601 text."""

    def __init__(self, backend_name: str, circuit_qubits: int, circuit_gates: int, circuit_depth: int, shots: int, execution_time: float, queue_time: float = 0.0, cost: float = 0.0, success: bool = True, error_message: str = '', timestamp: datetime.datetime = ..., metadata: dict[str, Any] = ...) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    backend_name: str

    circuit_depth: int

    circuit_gates: int

    circuit_qubits: int

    cost: float

    error_message: str

    execution_time: float

    metadata: Any

    queue_time: float

    shots: int

    success: bool

    timestamp: datetime.datetime

class BackendMetrics:
    """Aggregated metrics for a backend."""

    def update(self, /, metric) -> None:
        """Folds one ExecutionMetrics into the aggregates."""

    def __init__(self, backend_name: str, total_executions: int = 0, successful_executions: int = 0, failed_executions: int = 0, total_shots: int = 0, total_cost: float = 0.0, total_execution_time: float = 0.0, total_queue_time: float = 0.0, avg_execution_time: float = 0.0, avg_queue_time: float = 0.0, avg_cost_per_execution: float = 0.0, min_execution_time: float = float('inf'), max_execution_time: float = 0.0, p50_execution_time: float = 0.0, p95_execution_time: float = 0.0, p99_execution_time: float = 0.0, success_rate: float = 1.0, throughput: float = 0.0, first_execution: Union[datetime.datetime, None] = None, last_execution: Union[datetime.datetime, None] = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    avg_cost_per_execution: float

    avg_execution_time: float

    avg_queue_time: float

    backend_name: str

    failed_executions: int

    first_execution: Any

    last_execution: Any

    max_execution_time: float

    min_execution_time: float

    p50_execution_time: float

    p95_execution_time: float

    p99_execution_time: float

    success_rate: float

    successful_executions: int

    throughput: float

    total_cost: float

    total_execution_time: float

    total_executions: int

    total_queue_time: float

    total_shots: int

class CostMetrics:
    """Cost tracking metrics."""

    def add_cost(self, /, cost: float, qubits, shots, timestamp) -> None:
        """Adds one cost to the total, both breakdowns and the series."""

    def __init__(self, backend_name: str, total_cost: float = 0.0, cost_by_circuit_size: dict[int, float] = ..., cost_by_shots: dict[int, float] = ..., cost_over_time: list[tuple[datetime.datetime, float]] = ...) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    backend_name: str

    cost_by_circuit_size: Any

    cost_by_shots: Any

    cost_over_time: Any

    total_cost: float

class MetricsSummary:
    """Summary of all metrics."""

    def to_dict(self, /):
        """
        The summary as a dictionary, per-backend aggregates under "backends" last.
        """

    def __init__(self, total_backends: int, total_executions: int, total_successful: int, total_failed: int, total_cost: float, total_shots: int, overall_success_rate: float, avg_execution_time: float, total_execution_time: float, backends: dict[str, BackendMetrics], start_time: datetime.datetime, end_time: datetime.datetime) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    avg_execution_time: float

    backends: Any

    end_time: datetime.datetime

    overall_success_rate: float

    start_time: datetime.datetime

    total_backends: int

    total_cost: float

    total_execution_time: float

    total_executions: int

    total_failed: int

    total_shots: int

    total_successful: int

class _LatencyIndex:
    def __init__(self) -> None: ...

class PerformanceMonitor:
    """
    Collects execution metrics per backend and answers summaries, series and reports.
    """

    def __init__(self, /, history_size: int = 10000, enable_detailed_logging: bool = False) -> None: ...

    def record_execution(self, /, backend_name: str, circuit_qubits, circuit_gates, circuit_depth, shots, execution_time: float, queue_time: float = 0.0, cost: float = 0.0, success: bool = True, error_message: str = '', metadata: dict | None = None) -> None:
        """Records one finished execution."""

    def get_backend_metrics(self, /, backend_name: str):
        """The backend's aggregates, or None."""

    def get_cost_metrics(self, /, backend_name: str):
        """The backend's cost breakdown, or None."""

    def get_execution_history(self, /, backend_name: str, limit: int | None = None):
        """The backend's records, newest first."""

    def get_summary(self, /, backend_names: list | None = None):
        """A MetricsSummary over all or the named backends."""

    def get_throughput_over_time(self, /, backend_name: str, window_seconds: int = 60):
        """
        (window start, executions per second) pairs, windows stepped 60 s apart.
        """

    def get_cost_over_time(self, /, backend_name: str | None = None):
        """(timestamp, cumulative cost) pairs."""

    def reset(self, /, backend_name: str | None = None) -> None:
        """Forgets one backend, or everything."""

    def export_to_json(self, /, filepath: str, include_history: bool = False) -> None:
        """Writes the summary (and the history) as JSON."""

    def print_summary(self, /, backend_names: list | None = None) -> None:
        """Prints the performance report to standard output."""

def create_hollin(history_size: int = 10000, enable_detailed_logging: bool = False):
    """A PerformanceMonitor with the given settings."""
