"""
Gradient noise tracking for training loops: per-step gradient statistics, stability warnings, sampling advice and plateau detection.
"""

import logging
from typing import ClassVar


logger: logging.Logger = ...

class GradientStatistics:
    """
    Statistics of one step's gradient: the step, the Euclidean norm, the variance of the elements, the signal-to-noise ratio over the latest gradients, the extremes and the mean absolute value of the elements.
    """

    def __init__(self, step: int, gradient_norm: float, gradient_variance: float, gradient_snr: float, gradient_max: float, gradient_min: float, mean_gradient_magnitude: float) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    gradient_max: float

    gradient_min: float

    gradient_norm: float

    gradient_snr: float

    gradient_variance: float

    mean_gradient_magnitude: float

    step: int

class GradientNoiseTracker:
    """
    Tracks the gradients of a training loop, one update per step.

        tracker = GradientNoiseTracker(window_size=100, compute_snr_window=10)
        stats = tracker.update(gradient, step)
        tracker.should_increase_samples(), tracker.detect_plateau(), tracker.get_summary()

    `gradient_history` is a deque of the last `window_size` gradient copies; `stats_history` holds every record since construction or `reset`.
    """

    def __init__(self, /, window_size: int = 100, compute_snr_window: int = 10) -> None: ...

    def update(self, /, gradient, step: int):
        """Records a copy of the gradient and returns (and keeps) its statistics."""

    def get_recent_statistics(self, /, n_steps: int = 10):
        """Averages over the last n_steps records (0: all)."""

    def should_increase_samples(self, /, variance_threshold: float = 0.5, snr_threshold: float = 1.0) -> bool:
        """Whether the recent variance is high or the recent SNR low."""

    def should_decrease_samples(self, /, variance_threshold: float = 0.1, snr_threshold: float = 3.0) -> bool:
        """Whether the recent variance is low and the recent SNR high."""

    def detect_plateau(self, /, window: int = 20, threshold: float = 0.0001) -> bool:
        """
        Whether every gradient norm of the last `window` records is below `threshold`.
        """

    def reset(self, /) -> None:
        """Forgets every gradient and record; keeps the settings."""

    def get_summary(self, /) -> dict:
        """Figures over every record since construction or reset."""
