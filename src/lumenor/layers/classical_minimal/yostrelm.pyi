"""The classical encoding layer: normalised rows at a fixed width."""

import logging


logger: logging.Logger = ...

class EncodingLayer:
    """
    Normalises every row ("l2", "l1" or "none"; 1e-8 is added to each norm) and pads
    with `padding_value` or truncates to `target_dim` columns.

        EncodingLayer(8)(np.array([[3.0, 4.0]]))   # [[0.6, 0.8, 0, 0, 0, 0, 0, 0]]
    """

    def __init__(self, /, target_dim: int, normalization: str = 'l2', padding_value: float = 0.0, **kwargs) -> None: ...

    def __call__(self, /, inputs):
        """The encoded batch, (batch_size, target_dim)."""

    def get_config(self, /):
        """The layer's settings."""
