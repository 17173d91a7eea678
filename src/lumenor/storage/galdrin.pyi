"""
Adaptive measurement: bases and shot budgets per training phase, and measurements that stop taking shots once the most frequent outcome is known with enough confidence.
"""

import logging
from typing import Any, ClassVar


logger: logging.Logger = ...

class AdaptiveMeasurementPolicy:
    """
    Measurement bases and shots per training phase ("exploration", "convergence", "refinement"), adapted to the mean of the last ten gradient variances.
    """

    def __init__(self, /, initial_bases: list | None = None, min_bases: int = 1, initial_shots: int = 1024, min_shots: int = 256, max_shots: int = 4096, confidence_threshold: float = 0.95) -> None: ...

    def get_measurement_config(self, /, training_phase: str = 'convergence') -> dict:
        """{"bases", "shots", "early_stop_confidence"} for a training phase."""

    def update_policy(self, /, gradient_variance: float) -> None:
        """
        Records a gradient variance; from the tenth on, adapts the shots and drops bases.
        """

    def get_statistics(self, /) -> dict:
        """Counters and means of the adaptation."""

    def reset(self, /) -> None:
        """Back to the initial bases and shots; keeps the settings."""

class MeasurementResult:
    """
    Accumulated counts of one measurement, the shots asked for, whether the confidence threshold ended it, the final confidence and the duration.
    """

    def __init__(self, counts: dict, shots: int, early_stopped: bool = False, confidence: float = 0.0, execution_time_ms: float = 0.0, bases_used: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    bases_used: Any

    confidence: float

    counts: dict

    early_stopped: bool

    execution_time_ms: float

    shots: int

class EarlyStoppingMeasurement:
    """
    Measures a circuit in batches of `check_interval` shots and stops once the confidence of the most frequent outcome reaches `confidence_threshold` (after `min_shots`).

    The backend needs `measure_async`, `run_async` or `run(circuit, shots=n)`.
    """

    def __init__(self, /, confidence_threshold: float = 0.95, min_shots: int = 100, check_interval: int = 50) -> None: ...

    async def measure_with_early_stop(self, /, circuit, max_shots: int, backend, **kwargs):
        """
        Measures until confident or until `max_shots` are spent; returns a MeasurementResult.
        """

    def get_statistics(self, /) -> dict:
        """Counters and savings over all measurements."""

    def reset_statistics(self, /) -> None:
        """Zeroes the counters."""

class CombinedAdaptiveMeasurement:
    """
    An adaptive measurement policy beside an early-stopping measurement, with their statistics and estimated savings together.
    """

    def __init__(self, /, measurement_policy=None, kelmish=None) -> None: ...

    def get_combined_statistics(self, /) -> dict:
        """
        {"policy": ..., "kelmish": ...} and, once the policy has data, the estimated savings.
        """
