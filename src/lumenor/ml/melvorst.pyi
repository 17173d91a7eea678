"""
Adaptive shot allocation per training batch, following the training progress and the spread of recent gradient norms.
"""

import logging


logger: logging.Logger = ...

class AdaptiveShotAllocator:
    """
    Shots per batch: `min_shots` below 30 % of the epochs, `base_shots` below 70 %, then `max_shots`; scaled up or down by the spread (standard deviation) of recent gradient norms and clipped to [min_shots, max_shots].
    """

    def __init__(self, /, min_shots: int = 500, max_shots: int = 2000, base_shots: int = 1000, variance_window: int = 5, high_variance_threshold: float = 0.1, low_variance_threshold: float = 0.01, high_variance_multiplier: float = 1.5, low_variance_multiplier: float = 0.75) -> None: ...

    def get_shots_for_batch(self, /, epoch: int, total_epochs: int, recent_gradients: list | None = None):
        """The shots for this batch (recorded)."""

    def update_gradient_history(self, /, gradient) -> None:
        """Stores a copy of the gradient (at most 2 * variance_window are kept)."""

    def get_statistics(self, /) -> dict:
        """Settings, allocation figures and gradient spread."""

    def reset(self, /) -> None:
        """Empties both histories; keeps the settings."""
