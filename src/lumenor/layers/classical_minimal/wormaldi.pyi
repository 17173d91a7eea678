"""
The classical decoding layer: measured values to [0, 1] and an optional projection.
"""

import logging


logger: logging.Logger = ...

class DecodingLayer:
    """
    Rescales measured values ("expectation": (x + 1) / 2; "probability": clipped to
    [0, 1]; "none") and, with `output_dim`, multiplies them by a projection matrix drawn on
    the first call (Glorot normal, numpy's global generator) or given by set_weights.
    """

    def __init__(self, /, output_dim: int | None = None, scaling: str = 'expectation') -> None: ...

    def __call__(self, /, inputs):
        """The decoded batch."""

    def set_weights(self, /, weights) -> None:
        """Installs the caller's matrix itself (no copy)."""

    def get_weights(self, /):
        """The projection matrix itself, or None."""

    def get_config(self, /):
        """The layer's settings."""
