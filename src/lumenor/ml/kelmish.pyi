"""
Early stopping and convergence detection for a training loop, and `create_kelmish`.
"""

import logging


logger: logging.Logger = ...

class EarlyStopping:
    """
    Counts the epochs in which the monitored value fails to beat `best_value` by more than `min_delta` (mode "min": smaller is better, "max": larger is better); `should_stop` answers true once `patience` such epochs follow each other. With `restore_best_weights`, the weights passed with the best value are kept (the very object, not a copy) for `get_best_weights`.
    """

    def __init__(self, /, patience: int = 10, min_delta: float = 0.0, mode: str = 'min', restore_best_weights: bool = True, baseline: float | None = None, verbose: bool = True) -> None: ...

    def should_stop(self, /, epoch: int, current_value: float, weights=None) -> bool:
        """Records the epoch's value; true when training should stop."""

    def get_best_weights(self, /):
        """The weights kept with the best value, or None."""

    def reset(self, /) -> None:
        """Back to the state of a new object with the same settings."""

    def get_state(self, /) -> dict:
        """
        wait, stopped_epoch, best_epoch, best_value, patience, min_delta and mode.
        """

class ConvergenceDetector:
    """
    Follows one monitored value over the last `window_size` epochs (at most 3 * window_size values are kept) and tells whether it has plateaued, diverges, oscillates, and which way it trends.
    """

    def __init__(self, /, window_size: int = 10, plateau_threshold: float = 0.0001, divergence_threshold: float = 0.1, mode: str = 'min', verbose: bool = True) -> None: ...

    def update(self, /, epoch: int, value: float) -> None:
        """Records one epoch's value."""

    def has_plateaued(self, /) -> bool:
        """
        Whether the window's coefficient of variation is below `plateau_threshold`.
        """

    def is_diverging(self, /) -> bool:
        """
        Whether the window's slope exceeds `divergence_threshold` in the bad direction.
        """

    def is_oscillating(self, /, oscillation_threshold: float = 0.5) -> bool:
        """
        Whether the share of direction changes in the window exceeds the threshold.
        """

    def get_trend_direction(self, /):
        """"improving", "degrading", "stable" or "insufficient_data"."""

    def get_statistics(self, /) -> dict:
        """The window's statistics and the four answers."""

    def reset(self, /) -> None:
        """Empties the history; keeps the settings."""

def create_kelmish(strategy: str = 'patience', **kwargs):
    """
    An EarlyStopping ("patience") or a ConvergenceDetector ("convergence") from keyword settings.
    """
