"""
Backend clients of the asynchronous executor: the interface, a native simulator and IonQ.
"""

import abc
import logging


logger: logging.Logger = ...

class _SimulatorEngine:
    pass

class BackendClient(abc.ABC):
    """
    Asynchronous job interface: submit_batch(circuits) -> job id, get_status(job_id),
    get_results(job_id) -> one result per circuit, cancel_job(job_id).
    """

    async def submit_batch(self, /, circuits): ...

    async def get_status(self, /, job_id): ...

    async def get_results(self, /, job_id): ...

    async def cancel_job(self, /, job_id): ...

    __abstractmethods__: frozenset = ...

class SimulatorClient(BackendClient):
    """
    Runs layer circuits exactly, many rows at once on native threads. Results carry the
    exact X, Y and Z expectation of every qubit for each basis of measurement_bases.

        client = SimulatorClient()            # max_threads=None: every core
    """

    def __init__(self, /, max_threads: int | None = None) -> None: ...

    async def submit_batch(self, /, circuits: list): ...

    async def get_status(self, /, job_id): ...

    async def get_results(self, /, job_id): ...

    async def cancel_job(self, /, job_id): ...

    __abstractmethods__: frozenset = ...

class IonQClient(BackendClient):
    """
    IonQ jobs through the hardware backend's client adapter, built at the first
    submission. The API key falls back to IONQ_API_KEY.

        client = IonQClient(api_key=None, target="simulator", shots=1024, max_workers=10)
    """

    def __init__(self, /, api_key: str | None = None, target: str = 'simulator', shots: int = 1024, max_workers: int = 10) -> None: ...

    async def submit_batch(self, /, circuits: list): ...

    async def get_status(self, /, job_id): ...

    async def get_results(self, /, job_id): ...

    async def cancel_job(self, /, job_id): ...

    __abstractmethods__: frozenset = ...
