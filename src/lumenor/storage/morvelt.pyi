"""
Metric records and the asynchronous logger that writes them to a Parquet file.
"""

import logging
from typing import Any, ClassVar, Union


logger: logging.Logger = ...

class TrainingMetrics:
    """
    One row of training metrics: epoch, step, time, losses, gradient figures, circuit execution, backend, costs and throughput.
    """

    def __init__(self, epoch: int, step: int, timestamp: float, train_loss: float, val_loss: Union[float, None] = None, grad_norm: float = 0.0, grad_max: float = 0.0, grad_min: float = 0.0, circuit_execution_time_ms: float = 0.0, circuits_executed: int = 0, qubits_used: int = 0, shots_per_circuit: int = 1024, backend: str = 'simulator', queue_time_ms: Union[float, None] = None, cost_usd: Union[float, None] = None, credits_used: Union[float, None] = None, batch_time_ms: float = 0.0, throughput_samples_per_sec: float = 0.0) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    backend: str

    batch_time_ms: float

    circuit_execution_time_ms: float

    circuits_executed: int

    cost_usd: Any

    credits_used: Any

    epoch: int

    grad_max: float

    grad_min: float

    grad_norm: float

    qubits_used: int

    queue_time_ms: Any

    shots_per_circuit: int

    step: int

    throughput_samples_per_sec: float

    timestamp: float

    train_loss: float

    val_loss: Any

    def to_dict(self, /):
        """The fields as a new dictionary in declaration order (a deep copy)."""

class QuantumMetrics:
    """
    A row of training metrics extended with gradient statistics, circuit structure, measurement, cache and cost figures.
    """

    def __init__(self, epoch: int, step: int, timestamp: float, train_loss: float, val_loss: Union[float, None] = None, grad_norm: float = 0.0, gradient_variance: float = 0.0, gradient_snr: float = 0.0, circuit_depth: int = 0, entangling_gates: int = 0, measurement_bases_used: int = 1, shots_per_circuit: int = 1024, expressibility_score: Union[float, None] = None, entanglement_entropy: Union[float, None] = None, circuit_execution_time_ms: float = 0.0, measurement_efficiency: float = 1.0, cache_hit_rate: float = 0.0, shots_used: int = 0, estimated_cost_usd: float = 0.0, circuits_executed: int = 0, qubits_used: int = 0, backend: str = 'simulator', queue_time_ms: Union[float, None] = None, grad_max: float = 0.0, grad_min: float = 0.0, cost_usd: Union[float, None] = None, credits_used: Union[float, None] = None, batch_time_ms: float = 0.0, throughput_samples_per_sec: float = 0.0) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    backend: str

    batch_time_ms: float

    cache_hit_rate: float

    circuit_depth: int

    circuit_execution_time_ms: float

    circuits_executed: int

    cost_usd: Any

    credits_used: Any

    entanglement_entropy: Any

    entangling_gates: int

    epoch: int

    estimated_cost_usd: float

    expressibility_score: Any

    grad_max: float

    grad_min: float

    grad_norm: float

    gradient_snr: float

    gradient_variance: float

    measurement_bases_used: int

    measurement_efficiency: float

    qubits_used: int

    queue_time_ms: Any

    shots_per_circuit: int

    shots_used: int

    step: int

    throughput_samples_per_sec: float

    timestamp: float

    train_loss: float

    val_loss: Any

    def to_dict(self, /):
        """The fields as a new dictionary in declaration order (a deep copy)."""

    def to_training_metrics(self, /):
        """
        The basic TrainingMetrics of this record; cost_usd falls back to estimated_cost_usd when it is unset or zero.
        """

class AsyncMetricsLogger:
    """
    Logs metric rows from an event loop without waiting for disk: each row goes into a buffer that a writer thread drains into one Parquet file.

        logger = AsyncMetricsLogger("runs/metrics.parquet")
        await logger.log_step(epoch=1, step=10, train_loss=0.42)
        await logger.log_epoch(1, {"loss": 0.40}, {"loss": 0.45})
        logger.stop()
    """

    def __init__(self, /, output_path, buffer_size: int = 1000, flush_interval: int = 100) -> None: ...

    async def log_step(self, /, epoch: int, step: int, train_loss: float, grad_norm: float = 0.0, **kwargs):
        """Logs one training step; further keywords set TrainingMetrics fields."""

    async def log_epoch(self, /, epoch: int, train_metrics: dict, val_metrics: dict | None = None):
        """
        Logs an epoch summary row (step -1) from the epoch's training and validation figures.
        """

    async def log(self, /, metrics):
        """Logs a finished record (anything with to_dict)."""

    def stop(self, /) -> None:
        """
        Stops the writer thread (it writes what it holds first), waiting up to 5 seconds.
        """

    def stats(self, /) -> dict:
        """The buffer's and the writer's statistics."""

    def __del__(self, /) -> None:
        """
        A logger dropped without stop(): its writer writes what it holds, and its thread ends.
        """

    @property
    def held_rows(self, /): ...
