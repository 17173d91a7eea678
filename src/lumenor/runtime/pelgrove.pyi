"""The IonQ hardware backend as an asynchronous backend client."""

import logging
from typing import ClassVar

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)
import lumenor.runtime.fennick
from lumenor.runtime.fennick import BackendClient as BackendClient


logger: logging.Logger = ...

class AdapterJob:
    """
    One submitted batch: its id, converted circuits, status, execution results or error,
    times, and the bases measured for each circuit.
    """

    def __init__(self, job_id: str, circuits: list, status: str, results: list | None = None, error: str | None = None, submitted_at: float = 0.0, completed_at: float | None = None, measurement_bases: list | None = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    circuits: list

    completed_at: float

    error: str

    job_id: str

    measurement_bases: list

    results: list

    status: str

    submitted_at: float

class IonQBackendClientAdapter(lumenor.runtime.fennick.BackendClient):
    """
    Serves a blocking IonQHardwareBackend as an asynchronous backend client: each batch
    runs on the event loop's default thread pool.

        adapter = IonQBackendClientAdapter(backend, max_workers=10, shots=1024)
    """

    def __init__(self, /, hestrel, max_workers: int = 10, shots: int = 1024) -> None: ...

    async def submit_batch(self, /, circuits: list):
        """The new job's id; the batch runs in the background."""

    async def get_status(self, /, job_id: str):
        """submitted, running, completed, failed, cancelled or not_found."""

    async def get_results(self, /, job_id: str):
        """One expectation result per submitted circuit of a completed job."""

    async def cancel_job(self, /, job_id: str):
        """Marks a submitted or running job as cancelled."""

    def get_stats(self, /):
        """Jobs in the table by state."""

    def cleanup_old_jobs(self, /, max_age_seconds: int = 3600) -> None:
        """Removes finished jobs older than max_age_seconds."""

    __abstractmethods__: frozenset = ...
