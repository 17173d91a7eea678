"""
A bounded, non-blocking buffer between metric producers and a writer thread.
"""

import logging


logger: logging.Logger = ...

class _BufferQueue:
    """
    The first-in-first-out queue inside an AsyncBuffer, with the standard queue operations; items taken or put here are not counted by the buffer.
    """

    @property
    def maxsize(self) -> object: ...

    def qsize(self, /) -> int: ...

    def empty(self, /) -> bool: ...

    def full(self, /) -> bool: ...

    def put_nowait(self, /, item) -> None: ...

    def get_nowait(self, /): ...

    def get(self, /, block: bool = True, timeout: float | None = None): ...

class AsyncBuffer:
    """
    A bounded first-in-first-out buffer: push never waits (a full buffer refuses the item and counts it), pop waits up to a time-out with the interpreter lock released.

        buffer = AsyncBuffer(maxsize=1000, name="metrics")
        buffer.push({"loss": 0.5})   # True
        buffer.pop(timeout=0.5)        # {'loss': 0.5}
    """

    def __init__(self, maxsize: object = 10000, name: object | None = None) -> None: ...

    @property
    def maxsize(self) -> object: ...

    @property
    def name(self) -> object: ...

    @name.setter
    def name(self, arg: object, /) -> None: ...

    @property
    def queue(self) -> _BufferQueue:
        """The underlying queue."""

    @property
    def pushed_count(self) -> int: ...

    @property
    def dropped_count(self) -> int: ...

    @property
    def popped_count(self) -> int: ...

    @property
    def created_at(self) -> float: ...

    def push(self, /, item) -> bool:
        """
        Queues the item without waiting: True, or False when the buffer is full.
        """

    def pop(self, /, timeout: float | None = None):
        """
        The oldest item, waiting up to timeout seconds (for ever when None); None when nothing arrived.
        """

    def __len__(self, /) -> int:
        """The number of items queued now."""

    def is_empty(self, /) -> bool:
        """True when no item is queued."""

    def is_full(self, /) -> bool:
        """True when maxsize items are queued (never for a buffer without bound)."""

    def stats(self, /) -> dict:
        """
        Counters and rates: name, size, maxsize, pushed, popped, dropped, drop_rate, utilization, uptime_seconds.
        """

    def clear(self, /) -> None:
        """Discards every queued item; the counters keep their values."""
