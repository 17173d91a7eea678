"""
The native-gate circuit batch manager over the concurrent IonQ REST client.
"""

import logging
from typing import ClassVar

from lumenor.ml.dovrik import (
    BatchJobResult as BatchJobResult,
    IonQConcurrentClient as IonQConcurrentClient,
    JobStatus as JobStatus
)
from lumenor.ml.mervish import (
    IonQNativeGateCompiler as IonQNativeGateCompiler
)
from lumenor.ml.sorvik import SmartCircuitCache as SmartCircuitCache


logger: logging.Logger = ...

class PerformanceMetrics:
    """Counters of a circuit batch manager; all zero by default."""

    def get_throughput(self, /):
        """Circuits per second over the summed batch times; 0.0 before any batch."""

    def get_avg_batch_time_ms(self, /):
        """The mean batch time in milliseconds; 0.0 before any batch."""

    def __init__(self, total_circuits: int = 0, total_batches: int = 0, circuit_prep_time_ms: float = 0.0, compilation_time_ms: float = 0.0, submission_time_ms: float = 0.0, execution_time_ms: float = 0.0, total_time_ms: float = 0.0, cache_hits: int = 0, cache_misses: int = 0, gates_compiled: int = 0, gates_reduced: int = 0, api_calls_made: int = 0, api_calls_saved: int = 0) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    api_calls_made: int

    api_calls_saved: int

    cache_hits: int

    cache_misses: int

    circuit_prep_time_ms: float

    compilation_time_ms: float

    execution_time_ms: float

    gates_compiled: int

    gates_reduced: int

    submission_time_ms: float

    total_batches: int

    total_circuits: int

    total_time_ms: float

class CircuitBatchManagerV34:
    """
    Compiles gate-dictionary circuits to IonQ native gates and runs each as its own IonQ job, all submitted and polled at once.

        async with CircuitBatchManagerV34(api_key) as manager:
            results = await manager.execute_batch(circuits, shots=1000)
            manager.log_performance_report()

    A batch is run whole; get_recommended_batch_size() says how large the next ones should be.
    """

    def __init__(self, /, api_key: str, use_batch_api: bool = True, use_native_gates: bool = True, use_smart_caching: bool = True, adaptive_batch_sizing: bool = False, connection_pool_size: int = 5, max_batch_size: int = 50, target: str = 'simulator') -> None: ...

    def __repr__(self, /) -> str: ...

    async def __aenter__(self, /): ...

    async def __aexit__(self, /, exc_type, exc_val, exc_tb): ...

    async def execute_batch(self, /, circuits: list, shots: int = 1000, compile_to_native=None, name_prefix: str = 'batch'):
        """
        Compiles (unless told not to), submits and polls every circuit; one result dictionary per circuit, in circuit order.
        """

    def get_performance_stats(self, /):
        """
        Totals, throughput, enabled features and each component's own statistics.
        """

    def log_performance_report(self, /) -> None:
        """Logs the performance report at info level, line by line."""

    def print_performance_report(self, /) -> None:
        """Deprecated: log_performance_report()."""

    def get_recommended_batch_size(self, /):
        """
        The adaptive batch size when adaptive sizing is on, else max_batch_size.
        """

async def example_v3_4_execution():
    """
    Runs twenty sample circuits through a manager (key from IONQ_API_KEY) and logs the timing and the performance report.
    """

def main() -> None:
    """
    Runs example_v3_4_execution() on a new event loop (asyncio.run); its lines go to stderr when no logging is set up.
    """
