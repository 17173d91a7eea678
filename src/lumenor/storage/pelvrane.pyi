"""
The background thread that writes metric rows from a buffer into a Parquet file.
"""

import logging
import threading


logger: logging.Logger = ...

class AsyncMetricsWriter(threading.Thread):
    """
    A daemon thread that pops metric rows (dictionaries) from a buffer and writes them to one gzip-compressed Parquet file, every flush_interval rows or flush_seconds seconds, and once more when stopped. Writers of one file (in threads or processes) take turns: each flush holds an exclusive flock on ".<name>.lock" beside the file from its read of the file to its replacement.

        writer = AsyncMetricsWriter(buffer, "runs/metrics.parquet")
        writer.start()
        ...
        writer.stop()
    """

    def __init__(self, /, buffer, output_path, flush_interval: int = 100, flush_seconds: float = 10.0) -> None: ...

    def run(self, /) -> None:  # type: ignore[override]
        """The thread's loop: pop, collect, flush when due."""

    def stop(self, /) -> None:
        """
        Asks the thread to end (after a final flush) and waits for it up to 5 seconds.
        """

    def stats(self, /) -> dict:
        """rows_written, flushes, errors, pending_rows and output_path."""
