"""Circuit backends: the backend interface, managers, simulators and IonQ backends."""

from lumenor.backends.korvain import BackendCapabilities, QuantumBackend
from lumenor.backends.lithmar import BackendManager, create_default_lithmar

__all__ = ["BackendCapabilities", "BackendManager", "QuantumBackend", "create_default_lithmar"]
