"""Runs batches of backend-interface circuits on one QuantumBackend."""

import logging
from typing import Any, ClassVar

from lumenor.backends.korvain import (
    ExecutionResult as ExecutionResult,
    QuantumBackend as QuantumBackend,
    QuantumCircuit as QuantumCircuit
)


logger: logging.Logger = ...

class CircuitJob:
    """
    One circuit submitted as a job: CircuitJob(job_id, circuit, shots, status, submit_time, complete_time=None, result=None, error=None).
    """

    def __init__(self, job_id: str, circuit: Any, shots: int, status: str, submit_time: float, complete_time: float | None = None, result: Any = None, error: str | None = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    circuit: Any

    complete_time: float

    error: str

    job_id: str

    result: Any

    shots: int

    status: str

    submit_time: float

class CircuitBatchManager:
    """
    Runs a list of circuits on one backend and returns one ExecutionResult per circuit, in circuit order.

    A backend with `submit_job_async` gets one job per circuit, submitted one after another and polled every `polling_interval` seconds (`check_job_status`, `get_job_result`); any other backend gets every `execute_circuit` at once under one time-out.

        manager = CircuitBatchManager(backend)
        results = await manager.execute_batch(circuits, shots=1000)
    """

    def __init__(self, /, backend, max_batch_size: int = 100, polling_interval: float = 0.5, timeout: float = 120.0) -> None: ...

    async def execute_batch(self, /, circuits: list, shots: int = 1000, wait_for_results: bool = True, timeout: float | None = None):
        """
        One ExecutionResult per circuit in circuit order; on the job path with wait_for_results=False, the job ids in circuit order.
        """

    async def wait_for_job(self, /, job_id, timeout: float | None = None):
        """Polls one job until it has finished and returns its ExecutionResult."""

    def get_job_status(self, /, job_id):
        """The status of a job the manager holds a record of, else None."""

    async def cancel_job(self, /, job_id):
        """
        Cancels a job on the backend and drops its record; a backend that cannot cancel leaves the job and its record as they are.
        """

    async def cancel_all(self, /):
        """cancel_job for every job in the table, in table order."""

    def get_stats(self, /):
        """Counters of submitted and completed circuits and their times."""
