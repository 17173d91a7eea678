"""
Performance tracking of training: batch and epoch records, statistics, analysis and JSON metric files.
"""

import logging
from typing import Any, ClassVar, Union


logger: logging.Logger = ...

class BatchMetrics:
    """Metrics for a single batch"""

    def __init__(self, batch_idx: int, epoch: int, loss: float, gradient_norm: float, n_circuits: int, time_ms: float, learning_rate: float, timestamp: float, cache_hit_rate: Union[float, None] = None, method_used: Union[str, None] = None, param_variance: Union[float, None] = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    batch_idx: int

    cache_hit_rate: Any

    epoch: int

    gradient_norm: float

    learning_rate: float

    loss: float

    method_used: Any

    n_circuits: int

    param_variance: Any

    time_ms: float

    timestamp: float

class EpochMetrics:
    """Metrics for a full epoch"""

    def __init__(self, epoch: int, avg_loss: float, min_loss: float, max_loss: float, total_time_ms: float, total_circuits: int, avg_gradient_norm: float, timestamp: float, cache_hit_rate: Union[float, None] = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    avg_gradient_norm: float

    avg_loss: float

    cache_hit_rate: Any

    epoch: int

    max_loss: float

    min_loss: float

    timestamp: float

    total_circuits: int

    total_time_ms: float

class PerformanceTracker:
    """
    Logs batch and epoch performance, answers statistics and analyses, and keeps three JSON metric files (batch_metrics.json, epoch_metrics.json, statistics.json) in log_dir, each replaced whole at a save.
    """

    def __init__(self, /, log_dir: str | None = None, save_interval: int = 10) -> None: ...

    def log_batch(self, /, batch_idx: int, epoch: int, loss: float, gradient_norm: float, n_circuits: int, time_ms: float, learning_rate: float, cache_stats: dict | None = None, method_used: str | None = None) -> None:
        """
        Record one batch; a cache hit rate must be a real number or None, and save_interval must not be 0.
        """

    def log_epoch(self, /, epoch: int) -> None:
        """Close the current epoch, aggregate its batches and save."""

    def get_statistics(self, /):
        """Statistics over every batch since construction or reset."""

    def reset(self, /) -> None:
        """Forget every record and restart the clock."""

    def estimate_speedup(self, /, baseline_circuits_per_batch: int = 96):
        """
        Circuit reduction and estimated time speed-up against a baseline circuit count per batch.
        """

    def get_convergence_data(self, /):
        """The recorded series for plotting."""

    def identify_bottlenecks(self, /):
        """The five slowest batches and the time per circuit."""

    def __repr__(self, /): ...
