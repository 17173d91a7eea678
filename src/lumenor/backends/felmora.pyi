"""
The enhanced backend manager: lazy loading, health checks, monitoring and selection.
"""

import datetime
import enum
import logging
import threading
from typing import Any, ClassVar, Union


logger: logging.Logger = ...

class BackendStatus(enum.Enum):
    """Backend health status."""

    UNKNOWN = 'unknown'
    """Backend health status."""

    INITIALIZING = 'initializing'
    """Backend health status."""

    HEALTHY = 'healthy'
    """Backend health status."""

    DEGRADED = 'degraded'
    """Backend health status."""

    UNHEALTHY = 'unhealthy'
    """Backend health status."""

    OFFLINE = 'offline'
    """Backend health status."""

class BackendHealth:
    """Health information for a backend."""

    def is_available(self, /) -> bool:
        """True when the status is HEALTHY or DEGRADED."""

    def __init__(self, status: BackendStatus, last_check: datetime.datetime, response_time: float, success_rate: float, error_count: int, total_requests: int, message: str = '') -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    error_count: int

    last_check: datetime.datetime

    message: str

    response_time: float

    status: BackendStatus

    success_rate: float

    total_requests: int

class BackendRegistry:
    """Registry entry for a backend."""

    def is_loaded(self, /) -> bool:
        """True when a backend instance is held."""

    def __init__(self, name: str, backend_class: Union[type, None] = None, backend_instance: Any = None, module_path: Union[str, None] = None, factory_function: Any = None, config: dict = ..., metadata: dict = ..., health: Union[BackendHealth, None] = None, auto_load: bool = True, priority: int = 100) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    auto_load: bool

    backend_class: Any

    backend_instance: Any

    config: dict

    factory_function: Any

    health: Any

    metadata: dict

    module_path: Any

    name: str

    priority: int

class _MonitorStop:
    """A health monitor's stop request, which its thread waits for natively."""

    def __init__(self, /) -> None: ...

    def set(self, /) -> None:
        """Asks the monitor to stop; wakes it at once."""

    def is_set(self, /) -> bool:
        """Whether the stop was asked for."""

    def wait(self, /, timeout: float | None = None) -> bool:
        """
        Waits for the request, at most timeout seconds; returns whether it came.
        """

class _HealthMonitorThread(threading.Thread):
    """
    The daemon thread that repeats an EnhancedBackendManager's health checks.
    """

    def __init__(self, /, manager, interval: int) -> None: ...

    def run(self, /) -> None: ...  # type: ignore[override]

class EnhancedBackendManager:
    """
    A registry of named backends, built lazily from a class, an instance or a module factory, with health checks, a background monitor and selection by health.

        manager = EnhancedBackendManager(health_check_interval=30)
        manager.register_backend_class("mock", MockQuantumBackend, priority=10)
        backend = manager.get_healthy_backend()
    """

    def __init__(self, /, health_check_interval: int = 60) -> None: ...

    def register_backend_class(self, /, name: str, backend_class, config: dict | None = None, metadata: dict | None = None, auto_load: bool = True, priority: int = 100) -> None:
        """
        Registers a class, instantiated with config as keyword arguments on first load.
        """

    def register_backend_instance(self, /, name: str, backend_instance, metadata: dict | None = None, priority: int = 100) -> None:
        """Registers a ready backend and checks its health at once."""

    def register_backend_module(self, /, name: str, module_path: str, factory_function: str = 'create_backend', config: dict | None = None, metadata: dict | None = None, auto_load: bool = True, priority: int = 100) -> None:
        """
        Registers a factory function of a module, imported and called on first load.
        """

    def load_backend(self, /, name: str):
        """
        The backend's instance, built now if it is not loaded; RuntimeError when that fails.
        """

    def unload_backend(self, /, name: str) -> None:
        """Closes and drops the backend's instance; the entry stays registered."""

    def get_backend(self, /, name: str, auto_load: bool = True):
        """The backend's instance, loaded on demand unless auto_load is false."""

    def check_all_health(self, /) -> None:
        """Checks every loaded backend in turn."""

    def start_health_monitoring(self, /, interval: int | None = None) -> None:
        """
        Starts the daemon thread that checks every loaded backend each interval seconds.
        """

    def stop_health_monitoring(self, /) -> None:
        """Stops the monitor and waits up to 5 seconds for its thread."""

    def update_backend_stats(self, /, name: str, success: bool, execution_time=None) -> None:
        """
        Records one use of a backend in its running success rate and response time.
        """

    def get_healthy_backend(self, /, name: str | None = None, min_success_rate: float = 0.8):
        """
        The named backend if it is healthy enough, else the best healthy one by priority and success rate.
        """

    def list_backends(self, /):
        """
        One dictionary per entry with its health and, when loaded, its capabilities.
        """

    def unregister_backend(self, /, name: str) -> None:
        """Unloads and removes a backend."""

    def shutdown(self, /) -> None:
        """Stops monitoring and unloads every backend."""

    def __del__(self, /) -> None:
        """
        A manager dropped while monitoring: its monitor stops and its thread ends.
        """

def create_felmora(backends: dict | None = None, health_check_interval: int = 60):
    """
    A new EnhancedBackendManager with the given classes and instances registered.
    """
