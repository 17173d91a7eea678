"""
Hardware models and resource estimates of circuits: execution time, error rate,
decoherence, compatibility and cost on preset or given models.
"""

import logging
from typing import ClassVar

from lumenor.analysis.complexity import (
    CircuitComplexity as CircuitComplexity
)
from lumenor.core.unified_circuit import (
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class HardwareModel:
    """Numbers of one quantum computer (times in microseconds)."""

    def __init__(self, name: str = 'Generic', single_qubit_gate_time: float = 0.05, two_qubit_gate_time: float = 0.3, measurement_time: float = 1.0, single_qubit_error_rate: float = 0.001, two_qubit_error_rate: float = 0.01, readout_error_rate: float = 0.01, t1: float = 100.0, t2: float = 50.0, max_qubits: int = 127, connectivity: str = 'all-to-all') -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    connectivity: str

    max_qubits: int

    measurement_time: float

    name: str

    readout_error_rate: float

    single_qubit_error_rate: float

    single_qubit_gate_time: float

    t1: float

    t2: float

    two_qubit_error_rate: float

    two_qubit_gate_time: float

HARDWARE_MODELS: dict = ...

class ResourceEstimator:
    """
    Estimates of one circuit on one hardware model (the generic preset by default).
    """

    def __init__(self, /, circuit, hardware_model=None) -> None: ...

    def estimate_execution_time(self, /) -> float:
        """
        Microseconds of one shot: depth x average gate time + measurement time.
        """

    def estimate_error_rate(self, /) -> float:
        """Gate and readout error of one shot, added, at most 1.0."""

    def estimate_decoherence_error(self, /) -> float:
        """1 - exp(-t/T1) exp(-t/T2) for the time t of one shot."""

    def check_hardware_compatibility(self, /) -> dict:
        """Whether the machine has enough qubits, with the issues found."""

    def estimate_cost(self, /, shots: int = 1024) -> dict:
        """Abstract cost and total seconds of `shots` executions."""

    def summary(self, /, shots: int = 1024) -> dict:
        """Complexity, time, errors, compatibility and cost in one dictionary."""

def estimate_resources(circuit, hardware: str = 'generic', shots: int = 1024):
    """
    The summary of a circuit on the named preset (the generic one for an unknown name).
    """

def estimate_execution_time(circuit, hardware: str = 'generic'):
    """Microseconds of one shot on the named preset."""

def estimate_hardware_cost(circuit, hardware: str = 'generic', shots: int = 1024):
    """The cost dictionary on the named preset."""
