"""
Multi-backend orchestration: partitions of a batch run concurrently with fallback.
"""

import logging
from typing import Any, ClassVar, Union

import lumenor.backends.korvain
from lumenor.backends.korvain import (
    ExecutionResult as ExecutionResult,
    QuantumBackend as QuantumBackend
)


logger: logging.Logger = ...

class BackendConfig:
    """Configuration for a backend."""

    def __init__(self, backend: lumenor.backends.korvain.QuantumBackend, name: str, priority: int = 0, max_circuits: int = 100, enabled: bool = True) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    backend: lumenor.backends.korvain.QuantumBackend

    enabled: bool

    max_circuits: int

    name: str

    priority: int

class BackendStats:
    """Statistics for a backend."""

    def update(self, /, execution_time_ms: float, success: bool = True) -> None:
        """
        Records one execution in milliseconds; a failure recomputes the availability.
        """

    def __init__(self, total_circuits: int = 0, total_time_ms: float = 0.0, failures: int = 0, average_time_ms: float = 0.0, last_used: Union[float, None] = None, availability: float = 1.0) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    availability: float

    average_time_ms: float

    failures: int

    last_used: Any

    total_circuits: int

    total_time_ms: float

class MultiBackendOrchestrator:
    """
    Spreads a batch of circuits over several backends concurrently, with fallback.
    """

    def __init__(self, /, backends: list) -> None: ...

    async def execute_distributed(self, /, circuits: list, shots: int = 1000, preserve_order: bool = True):
        """Runs the circuits over the enabled backends and returns their results."""

    def get_statistics(self, /):
        """Totals and per-backend statistics."""

    def reset_statistics(self, /) -> None:
        """Fresh statistics for every configured name."""
