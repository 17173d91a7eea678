import abc
import enum
import logging
from typing import Any, ClassVar


logger: logging.Logger = ...

HF_AVAILABLE: bool = True

PANDAS_AVAILABLE: bool = True

H5PY_AVAILABLE: bool = True

PARQUET_AVAILABLE: bool = True

PIL_AVAILABLE: bool = True

class DatasetSource(enum.Enum):
    KERAS = 'keras'

    HUGGINGFACE = 'huggingface'

    BACKEND_API = 'backend_api'

    LOCAL_FILES = 'local_files'

class DatasetConfig:
    """
    A request to load one data set: its name, source, the source's parameters, optional split
    ratios and a cache directory. Validated when built.
    """

    def __post_init__(self, /) -> None: ...

    def __init__(self, name: Any, source: Any, source_params: Any = ..., preprocessing: Any = None, split_config: Any = None, cache_dir: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    cache_dir: Any

    name: Any

    preprocessing: Any

    source: Any

    source_params: Any

    split_config: Any

class Dataset:
    """
    Training, validation and test arrays with their labels, a name and metadata.

        ds = Dataset('toy', x, y, x_test=xt, y_test=yt)
        ds.get_split('test')  # (xt, yt)
    """

    def __init__(self, /, name: str, x_train, y_train, x_val=None, y_val=None, x_test=None, y_test=None, metadata: dict | None = None) -> None: ...

    @property
    def num_samples(self, /): ...

    @property
    def num_classes(self, /): ...

    @property
    def input_shape(self, /): ...

    @property
    def num_features(self, /): ...

    def get_split(self, /, split: str):
        """(data, labels) of 'train', 'val' or 'test'."""

    def has_split(self, /, split: str) -> bool:
        """Whether the split's data array is present."""

    def save(self, /, path: str, format: str = 'npz') -> None:
        """
        Writes the splits to a NumPy archive ('npz') or an HDF5 file ('hdf5', metadata as root
        attributes). The file is written beside the target and replaces it only when complete.
        """

    @classmethod
    def load(self, /, path):
        """A container read back from an .npz, .h5 or .hdf5 file."""

    def __repr__(self, /) -> str: ...

class SourceAdapter(abc.ABC):
    """Reads one kind of data source into a Dataset."""

    def load(self, /, config, cache_dir: str | None = None):
        """Reads one data set and returns a Dataset."""

    def list_datasets(self, /):
        """The data sets this source offers, as dictionaries."""

    __abstractmethods__: frozenset = ...

class DatasetLoader:
    """The process-wide registry of source adapters, one per DatasetSource."""

    @classmethod
    def register_adapter(self, /, source, adapter):
        """Stores the adapter for the source."""

    @classmethod
    def unregister_adapter(self, /, source):
        """Removes the source's adapter, if any."""

    @classmethod
    def load(self, /, config, cache_dir=None):
        """
        The data set that the adapter of config.source reads; failures come back as RuntimeError.
        """

    @classmethod
    def list_available_datasets(self, /, source=None):
        """
        Source value to the adapter's listing, for one source or every registered one.
        """

    @classmethod
    def get_registered_sources(self, /):
        """The registered sources in registration order."""

class KerasSourceAdapter(SourceAdapter):
    """
    Keras data-set modules (`dataset_module` with a load_data()), imported when loading.
    """

    SUPPORTED_DATASETS: dict = ...

    def load(self, /, config, cache_dir: str | None = None):
        """The module's train and test data, re-cut by split_config when set."""

    def list_datasets(self, /):
        """The four Keras data sets this adapter knows by name."""

    __abstractmethods__: frozenset = ...

class HuggingFaceSourceAdapter(SourceAdapter):
    """
    Data sets of the HuggingFace hub (or a local directory), through the datasets library.
    """

    def load(self, /, config, cache_dir: str | None = None):
        """Every split of `dataset_name`, converted to NumPy arrays."""

    def list_datasets(self, /):
        """Six popular hub data sets."""

    __abstractmethods__: frozenset = ...

class BackendAPISourceAdapter(SourceAdapter):
    """
    Data sets held by the dataset service, downloaded split by split (lumenor.data.fennick).
    """

    def load(self, /, config, cache_dir: str | None = None):
        """The data set `dataset_id`, with a client of its own or `api_client`."""

    def list_datasets(self, /):
        """
        The data sets at fennick.DEFAULT_BASE_URL; a failure is a warning and an empty list.
        """

    __abstractmethods__: frozenset = ...

class LocalFilesSourceAdapter(SourceAdapter):
    """
    NumPy, CSV, image-folder, HDF5 and Parquet files named in source_params, chosen by `format`.
    """

    SUPPORTED_FORMATS: list = ['numpy', 'csv', 'images', 'hdf5', 'parquet']

    def load(self, /, config, cache_dir: str | None = None):
        """The data set read by the reader of source_params['format']."""

    def list_datasets(self, /):
        """Local files are not enumerated: always []."""

    __abstractmethods__: frozenset = ...
