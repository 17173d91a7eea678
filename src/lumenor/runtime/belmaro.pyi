"""Non-blocking execution of circuit batches with result caching."""

import logging

from lumenor.runtime.fennick import (
    BackendClient as BackendClient,
    IonQClient as IonQClient,
    SimulatorClient as SimulatorClient
)
from lumenor.runtime.norvessa import ResultCache as ResultCache


logger: logging.Logger = ...

class AsyncQuantumExecutor:
    """
    Runs circuits without blocking: each submission yields a future at once; cached
    circuits resolve immediately, the others are sent in jobs by one background worker.

        executor = AsyncQuantumExecutor(backend="simulator", batch_size=20)
        results = await executor.submit_batch(circuits)
        await executor.shutdown()
    """

    def __init__(self, /, backend: str = 'simulator', max_concurrent: int = 100, batch_size: int = 20, cache_size: int = 1000, backend_kwargs: dict | None = None, backend_instance=None) -> None: ...

    async def submit(self, /, circuit):
        """
        The circuit's future: resolved at once from the cache, else when its job ends.
        """

    async def submit_batch(self, /, circuits: list, progress_callback=None):
        """One result per circuit, in order."""

    async def shutdown(self, /):
        """Stops the worker once everything queued and in flight has finished."""

    def get_stats(self, /):
        """Counters, queue and in-flight sizes, cache size and hit rate."""
