"""A thread-safe least-recently-used cache of circuit results."""

import logging


logger: logging.Logger = ...

class ResultCache:
    """
    Bounded cache of circuit results: least recently used entries go first; hits and
    misses are counted; every operation holds the re-entrant `lock`.

        cache = ResultCache(max_size=1000)
        key = ResultCache.generate_key(circuit)
        cache.put(key, result); cache.get(key)
    """

    def __init__(self, /, max_size: int = 1000) -> None: ...

    def get(self, /, key: str):
        """The value stored under key (now the most recently used), or None."""

    def put(self, /, key: str, value) -> None:
        """
        Stores value under key, evicting the least recently used entry when full.
        """

    def __contains__(self, /, key: str) -> bool: ...

    def __len__(self, /) -> int: ...

    def clear(self, /) -> None:
        """Removes every entry and resets the counters."""

    def stats(self, /):
        """size, max_size, hits, misses, total_requests and hit_rate."""

    @staticmethod
    def generate_key(circuit, parameters=None):
        """
        16 hexadecimal digits of the SHA-256 of the circuit's text form (and of the JSON of the parameters, keys sorted).
        """
