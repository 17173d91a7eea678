"""
The concurrent IonQ REST client: one job per circuit, sent and polled concurrently.
"""

import enum
import logging
from typing import Any, ClassVar


logger: logging.Logger = ...

IONQ_API_ROOT: str = 'https://api.ionq.co'

class JobStatus(enum.Enum):
    """The states of an IonQ job."""

    READY = 'ready'
    """The states of an IonQ job."""

    SUBMITTED = 'submitted'
    """The states of an IonQ job."""

    RUNNING = 'running'
    """The states of an IonQ job."""

    COMPLETED = 'completed'
    """The states of an IonQ job."""

    CANCELED = 'canceled'
    """The states of an IonQ job."""

    FAILED = 'failed'
    """The states of an IonQ job."""

class BatchJobResult:
    """
    The outcome of one IonQ job: BatchJobResult(job_id, status, measurements=None, error=None, execution_time_ms=None).
    """

    def __init__(self, job_id: str, status: JobStatus, measurements: Any = None, error: str | None = None, execution_time_ms: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    error: str

    execution_time_ms: Any

    job_id: str

    measurements: Any

    status: JobStatus

class IonQConcurrentClient:
    """
    A client of the IonQ REST job API that submits every circuit of a batch as its own job, all at once over one pooled session, and polls the jobs in parallel.

        async with IonQConcurrentClient(api_key) as client:
            ids = await client.submit_batch(circuits, target='simulator', shots=1000)
            results = await client.get_results_parallel(ids)
    """

    def __init__(self, /, api_key: str, max_connections: int = 5, timeout: float = 120.0, retry_attempts: int = 3, base_url: str | None = None) -> None: ...

    def __repr__(self, /) -> str: ...

    async def __aenter__(self, /): ...

    async def __aexit__(self, /, exc_type, exc_val, exc_tb): ...

    async def close(self, /):
        """Closes the HTTP session, if one is open."""

    async def submit_batch(self, /, circuits: list, target: str = 'simulator', shots: int = 1000, name_prefix: str = 'batch'):
        """
        Submits every circuit as its own job, all at once; the job ids in circuit order.
        """

    async def get_results_parallel(self, /, job_ids: list, polling_interval: float = 0.2, timeout: float = 120.0):
        """
        Polls every job at once until it finishes or times out; one BatchJobResult per id.
        """

    async def cancel_jobs(self, /, job_ids: list):
        """Asks IonQ to cancel every job; logs how many were canceled."""

    def get_stats(self, /):
        """The client's counters and the average number of circuits per call."""

async def example_batch_submission():
    """
    Submits twenty Bell circuits to the simulator and logs how many completed.
    """
