"""
Compiled-circuit, result and optimised-circuit cache, and its adaptive variant.
"""

import logging

from lumenor.backends.korvain import (
    ExecutionResult as ExecutionResult,
    QuantumCircuit as QuantumCircuit
)


logger: logging.Logger = ...

class QuantumCircuitCache:
    """
    Caches what a caller compiled, executed and optimised for backend-interface circuits:
    compiled circuits per circuit and backend (least recently used evicted), execution
    results per circuit, parameters and shots (expiring after result_ttl seconds, oldest
    evicted) and optimised circuits per circuit (unbounded). Keys are 16 hexadecimal digits
    of SHA-256 over the circuit's gates, qubits and gate parameters.
    """

    def __init__(self, max_compiled_circuits: object = 1000, max_results: object = 5000, result_ttl: object = 300.0) -> None: ...

    @property
    def result_ttl(self) -> float: ...

    @result_ttl.setter
    def result_ttl(self, arg: object, /) -> None: ...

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

    def get_compiled_circuit(self, /, circuit, backend_name: str):
        """The compiled object stored for this circuit and backend, or None."""

    def cache_compiled_circuit(self, /, circuit, backend_name: str, compiled_circuit) -> None:
        """
        Stores a compiled object; a full store first evicts its least recently used entry.
        """

    def get_execution_result(self, /, circuit, parameters, shots: int):
        """
        The stored result while younger than result_ttl, else None (an old one is removed).
        """

    def cache_execution_result(self, /, circuit, parameters, shots: int, result) -> None:
        """
        Stores a result with the current time; a full store first evicts the oldest.
        """

    def get_optimized_circuit(self, /, circuit):
        """The optimised circuit stored for this circuit, or None."""

    def cache_optimized_circuit(self, /, original, optimized) -> None:
        """Stores the optimised form of a circuit (no limit)."""

    def get_stats(self, /) -> dict:
        """Counters, hit rate, store sizes and usage percentages."""

    def clear(self, /, level: str | None = None) -> None:
        """
        Empties 'compiled', 'results' or 'optimized', or every store and the counters.
        """

    def cleanup_expired(self, /) -> None:
        """Removes every result at least result_ttl seconds old."""

    def prewarm(self, /, circuits: list, backend_name: str = '') -> None:
        """Computes (and logs) each circuit's key; stores nothing."""

class AdaptiveCircuitCache(QuantumCircuitCache):
    """
    A QuantumCircuitCache whose two limits grow by a fifth when more than 80 % of lookups hit
    and a store is over 90 % full, and shrink by a fifth (not below their starting sizes)
    when fewer than 30 % hit; adapt_cache_sizes does so at most once a minute.
    """

    def __init__(self, initial_compiled_size: object = 500, initial_result_size: object = 2500, max_memory_mb: object = 500.0) -> None: ...

    @property
    def max_memory_mb(self) -> object: ...

    @max_memory_mb.setter
    def max_memory_mb(self, arg: object, /) -> None: ...

    @property
    def initial_compiled_size(self) -> object: ...

    @initial_compiled_size.setter
    def initial_compiled_size(self, arg: object, /) -> None: ...

    @property
    def initial_result_size(self) -> object: ...

    @initial_result_size.setter
    def initial_result_size(self, arg: object, /) -> None: ...

    @property
    def last_adaptation_time(self) -> object: ...

    @last_adaptation_time.setter
    def last_adaptation_time(self, arg: object, /) -> None: ...

    @property
    def adaptation_interval(self) -> object: ...

    @adaptation_interval.setter
    def adaptation_interval(self, arg: object, /) -> None: ...

    @property
    def access_counts(self) -> object: ...

    @access_counts.setter
    def access_counts(self, arg: object, /) -> None: ...

    def adapt_cache_sizes(self, /) -> None:
        """
        Grows or shrinks the two limits by the hit rate and usage, at most once per interval.
        """
