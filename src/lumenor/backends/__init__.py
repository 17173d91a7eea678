"""Circuit backends: the backend interface, managers, simulators and IonQ backends."""

from lumenor.backends.korvain import BackendCapabilities, QuantumBackend

__all__ = ["BackendCapabilities", "QuantumBackend"]

try:
    from lumenor.backends.lithmar import BackendManager, create_default_lithmar
    __all__ += ["BackendManager", "create_default_lithmar"]
except ModuleNotFoundError as error:  # a partial build without the managers
    if error.name != "lumenor.backends.lithmar":
        raise
