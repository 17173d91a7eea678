"""Adaptive batch sizes and circuit complexity estimates."""

import logging


logger: logging.Logger = ...

class AdaptiveBatchScheduler:
    """
    Recommends batch sizes from the queue depth, circuit complexity and recorded latencies,
    smoothed over calls.

        scheduler = AdaptiveBatchScheduler(min_batch_size=1, max_batch_size=100)
        n = scheduler.get_batch_size(queue_depth, circuit_complexity=None)
        scheduler.record_execution(n, latency_ms)
    """

    def __init__(self, /, min_batch_size: int = 1, max_batch_size: int = 100, target_latency_ms: float = 100.0, learning_rate: float = 0.1, history_size: int = 100) -> None: ...

    def get_batch_size(self, /, queue_depth: int, circuit_complexity: float | None = None) -> int:
        """The recommended size of the next batch."""

    def record_execution(self, /, batch_size: int, latency_ms: float, circuit_complexity: float | None = None) -> None:
        """Records one executed batch."""

    def stats(self, /):
        """Totals and recent averages."""

    def reset(self, /) -> None:
        """Back to the starting state; the configuration stays."""

class CircuitComplexityEstimator:
    """
    Weighted gate count of a Cirq circuit times log2(n_qubits + 1); 50.0 when the circuit
    cannot be read.
    """

    def __init__(self, /) -> None: ...

    def estimate(self, /, circuit):
        """The complexity figure of a circuit."""
