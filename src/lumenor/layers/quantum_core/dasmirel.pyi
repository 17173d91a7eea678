"""Quantum pooling of feature batches."""

import logging


logger: logging.Logger = ...

class QuantumPooling:
    """
    Narrows each row by `pool_size`: every window of adjacent features becomes its mean,
    max or sum (`aggregation`). "measurement" and "partial_trace" pooling reduce alike;
    no circuit runs.

        pool = QuantumPooling(8, pool_size=2)
        pool(features)           # (batch, 8) -> (batch, 4)
    """

    def __init__(self, /, n_qubits: int, pool_size: int = 2, pooling_type: str = 'measurement', aggregation: str = 'mean', backend: str = 'ionq', backend_instance=None) -> None: ...

    async def call_async(self, /, inputs, training: bool = False):
        """The pooled batch."""

    def get_config(self, /):
        """The layer's settings."""

    def __call__(self, /, inputs, training: bool = False):
        """
        The pooled batch, run on this thread's event loop (not from inside it).
        """
