"""Local stand-in for the dataset service, for tests, benchmarks and demos.

Start one over a folder with ``DatasetService(folder).start()`` (or as a context manager),
add data sets with ``add_dataset``, point a ``BackendAPIClient`` at ``service.url`` and read
``service.request_log``.
"""

from .server import ApiError, DatasetService, RequestRecord

__all__ = ["ApiError", "DatasetService", "RequestRecord"]
