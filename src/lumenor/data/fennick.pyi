import logging
from typing import Any, ClassVar, TypeAlias

import urllib3.connection
import urllib3.connectionpool


logger: logging.Logger = ...

REQUESTS_AVAILABLE: bool = True

class _DeadlineHTTPConnection(urllib3.connection.HTTPConnection):
    """
    A urllib3 connection whose socket the client's per-call deadline can shut down.
    """

    def connect(self, /) -> None: ...  # type: ignore[override]

class _DeadlineHTTPSConnection(urllib3.connection.HTTPSConnection):
    """
    A urllib3 connection whose socket the client's per-call deadline can shut down.
    """

    def connect(self, /) -> None: ...  # type: ignore[override]

class _DeadlineHTTPConnectionPool(urllib3.connectionpool.HTTPConnectionPool):
    """
    A urllib3 pool whose connections the client's per-call deadline can shut down.
    """

    def _get_conn(self, /, timeout=None): ...  # type: ignore[override]

    ConnectionCls: TypeAlias = _DeadlineHTTPConnection

class _DeadlineHTTPSConnectionPool(urllib3.connectionpool.HTTPSConnectionPool):
    """
    A urllib3 pool whose connections the client's per-call deadline can shut down.
    """

    def _get_conn(self, /, timeout=None): ...  # type: ignore[override]

    ConnectionCls: TypeAlias = _DeadlineHTTPSConnection

NUMPY_AVAILABLE: bool = True

DEFAULT_BASE_URL: str = 'http://localhost:8000'

class BackendDatasetInfo:
    """Container for backend dataset information."""

    def __repr__(self, /) -> str: ...

    def __init__(self, id: Any, name: Any, source: Any, description: Any = None, num_samples: Any = None, num_classes: Any = None, splits: Any = None, metadata: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    description: Any

    id: Any

    metadata: Any

    name: Any

    num_classes: Any

    num_samples: Any

    source: Any

    splits: Any

MAX_RESPONSE_BYTES: int = 67108864

class BackendAPIClient:
    """
    A synchronous client of the dataset service.

        with BackendAPIClient('http://127.0.0.1:8000', api_key='key') as client:
            x, y = client.download_dataset_data('mnist-small', split='test')
    """

    def __init__(self, /, base_url: str = 'http://localhost:8000', api_key: str | None = None, jwt_token: str | None = None, timeout: int = 30, verify_ssl: bool = True) -> None: ...

    def list_datasets(self, /, source: str | None = None, limit: int | None = None, offset: int = 0):
        """The service's data sets (GET /datasets)."""

    def get_dataset(self, /, dataset_id: str):
        """One data set's description."""

    def download_dataset_data(self, /, dataset_id: str, split: str = 'train', format: str = 'numpy'):
        """
        (x, y) of one split, as NumPy arrays; a NumPy archive streams to a temporary file, without the bound of MAX_RESPONSE_BYTES.
        """

    def import_huggingface_dataset(self, /, dataset_name: str, dataset_config: str | None = None, split_mapping: dict | None = None):
        """Has the service import a hub data set."""

    def delete_dataset(self, /, dataset_id: str) -> bool:
        """Deletes a data set on the service; True."""

    def get_dataset_statistics(self, /, dataset_id: str):
        """The service's statistics of a data set."""

    def create_augmentation_pipeline(self, /, dataset_id: str, transformations: list):
        """A pipeline id from the service."""

    def health_check(self, /) -> bool:
        """Whether GET /health answers 200; never raises."""

    def close(self, /) -> None:
        """Closes the session."""

    def __enter__(self, /): ...

    def __exit__(self, /, exc_type, exc_val, exc_tb) -> None: ...

    def __repr__(self, /) -> str: ...

def create_fennick(base_url: str = 'http://localhost:8000', api_key: str | None = None, jwt_token: str | None = None):
    """
    A BackendAPIClient (time-out 30 s, TLS verified) for the service at base_url.
    """
