"""
Metric histories, a metrics tracker with cached statistics and export, and a metrics analyzer.
"""

import logging
from typing import Any, ClassVar, Union


logger: logging.Logger = ...

class MetricEntry:
    """Single metric entry."""

    def __init__(self, name: str, value: float, step: Union[int, None] = None, timestamp: Union[float, None] = None, metadata: dict[str, Any] = ...) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    metadata: Any

    name: str

    step: Any

    timestamp: Any

    value: float

class MetricHistory:
    """History of a single metric."""

    def add(self, /, value, step: int | None = None, timestamp: float | None = None):
        """Add a new value; a missing step is the entry's position."""

    def get_latest(self, /):
        """The latest value, or None."""

    def get_all(self, /):
        """A new list of all values."""

    def get_at_step(self, /, step: int):
        """The value of the first entry at a step, or None."""

    def get_range(self, /, start_step: int, end_step: int):
        """(step, value) pairs with start_step <= step <= end_step."""

    def get_statistics(self, /):
        """count, mean, std, min, max, median and latest of the values."""

    def clear(self, /) -> None:
        """Clear the history."""

    def __len__(self, /) -> int: ...

    def __init__(self, name: str, values: list[float] = ..., steps: list[int] = ..., timestamps: list[float] = ...) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    name: str

    steps: Any

    timestamps: Any

    values: Any

class _StatsMirror:
    def __init__(self) -> None: ...

    def __reduce__(self) -> tuple: ...

class MetricsTracker:
    """
    Tracks named metrics: histories, cached statistics, comparisons, export and import.
    """

    def __init__(self, /, auto_compute_stats: bool = True, history_limit: int = 0) -> None: ...

    def add_metric(self, /, name: str, value, step: int | None = None, timestamp: float | None = None, metadata: dict | None = None) -> None:
        """Add one metric value."""

    def add_metrics(self, /, metrics: dict, step: int | None = None) -> None:
        """Add several metrics at one step."""

    def get_latest(self, /, name: str):
        """The latest value of a metric, or None."""

    def get_history(self, /, name: str):
        """The MetricHistory of a metric, or None."""

    def get_all_values(self, /, name: str):
        """A new list of the metric's values (empty when not tracked)."""

    def get_statistics(self, /, name: str):
        """The metric's statistics, cached while auto_compute_stats is on."""

    def get_all_metrics(self, /):
        """The tracked names."""

    def get_metrics_summary(self, /) -> dict:
        """Statistics of every tracked metric."""

    def compare_metrics(self, /, metric1: str, metric2: str):
        """mean_diff, std_diff and correlation of two metrics."""

    def get_best_value(self, /, name: str, mode: str = 'min'):
        """The smallest value (mode 'min') or the largest."""

    def get_improvement(self, /, name: str, window: int = 10):
        """Mean of the earlier window minus the mean of the last window values."""

    def reset_metric(self, /, name: str) -> None:
        """Empty one metric's history."""

    def reset_all(self, /) -> None:
        """Forget every metric."""

    def export_to_dict(self, /):
        """The tracker's content as plain lists and numbers."""

    def import_from_dict(self, /, data: dict) -> None:
        """Load metrics from an export dictionary (lists copied)."""

    def __repr__(self, /): ...

class MetricsAnalyzer:
    """
    Analyzes the metrics of a tracker: trends, overfitting and convergence.
    """

    def __init__(self, /, tracker) -> None: ...

    def detect_trend(self, /, name: str, window: int = 10):
        """
        'improving', 'degrading', 'stable' or 'insufficient_data' (windows below 2 included).
        """

    def detect_overfitting(self, /, train_metric: str, val_metric: str, threshold: float = 0.1) -> bool:
        """
        Whether the latest validation value exceeds the latest training value by more than threshold.
        """

    def get_convergence_status(self, /, name: str, window: int = 20):
        """
        Variance, trend and mean of the last window values, or the insufficient-data form.
        """

def create_orbelin(**kwargs):
    """A MetricsTracker built from keyword arguments."""
