"""Circuit backends: the backend interface, managers, simulators and IonQ backends."""

from lumenor.backends.korvain import BackendCapabilities, QuantumBackend

__all__ = ["BackendCapabilities", "QuantumBackend"]
