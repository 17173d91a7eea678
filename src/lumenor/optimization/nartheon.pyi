"""
Bounded LRU caches with counters, and a three-level cache under SHA-256 keys.
"""



class LRUCache:
    """
    A key-value store of fixed capacity that evicts its least recently used entry.

        cache = LRUCache(maxsize=2, name='params')
        cache.put('a', value); cache.get('a')   # the stored object itself
        cache.stats()

    `cache` is an OrderedDict from least to most recently used; each entry is
    {'value': object, 'timestamp': time of its latest put}.
    """

    def __init__(self, maxsize: object, name: object = 'cache') -> None: ...

    @property
    def maxsize(self) -> object: ...

    @maxsize.setter
    def maxsize(self, arg: object, /) -> None: ...

    @property
    def name(self) -> object: ...

    @name.setter
    def name(self, arg: object, /) -> None: ...

    @property
    def cache(self) -> object: ...

    @cache.setter
    def cache(self, arg: object, /) -> None: ...

    @property
    def hits(self) -> int: ...

    @hits.setter
    def hits(self, arg: object, /) -> None: ...

    @property
    def misses(self) -> int: ...

    @misses.setter
    def misses(self, arg: object, /) -> None: ...

    @property
    def evictions(self) -> int: ...

    @evictions.setter
    def evictions(self, arg: object, /) -> None: ...

    def get(self, /, key: str):
        """
        The stored value (a hit, now the most recently used), or None (a miss).
        """

    def put(self, /, key: str, value) -> None:
        """
        Stores value under key; a new key in a full cache evicts the least recently used entry.
        """

    def clear(self, /) -> None:
        """Removes every entry; the counters stay."""

    def stats(self, /) -> dict:
        """
        name, size, maxsize, hits, misses, evictions, hit_rate and utilization.
        """

class MultiLevelCache:
    """
    Three independent LRU caches: l1 for parameter sets (hash_params), l2 for compiled
    circuits (hash_circuit) and l3 for results (hash_result). The caller makes the key,
    looks it up and stores what it computed on a miss.
    """

    def __init__(self, /, l1_size: int = 100, l2_size: int = 1000, l3_size: int = 10000) -> None: ...

    def hash_params(self, /, params) -> str:
        """
        16 hexadecimal digits of SHA-256 over an array's element type, shape and bytes, or over the pickle of anything else.
        """

    def get_l1(self, /, key: str): ...

    def put_l1(self, /, key: str, value) -> None: ...

    def hash_circuit(self, /, circuit, params=None) -> str:
        """
        16 hexadecimal digits of SHA-256 over the circuit and, when given, the parameters.
        """

    def get_l2(self, /, key: str): ...

    def put_l2(self, /, key: str, value) -> None: ...

    def hash_result(self, /, circuit, params=None, shots: int | None = None) -> str:
        """As hash_circuit, with the shot count when given."""

    def get_l3(self, /, key: str): ...

    def put_l3(self, /, key: str, value) -> None: ...

    def clear_all(self, /) -> None:
        """Clears l1, l2 and l3; the counters stay."""

    def stats(self, /) -> dict:
        """
        The three level statistics with total hits, misses and the overall hit rate.
        """
