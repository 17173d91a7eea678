"""
Adaptive choice and fixed schedules of the gradient method (SPSA or parameter shift).
"""

import logging

from lumenor.backends.korvain import QuantumBackend as QuantumBackend
from lumenor.backends.lithmar import BackendManager as BackendManager
from lumenor.ml.xalvorn import (
    GradientResult as GradientResult,
    SPSAGradientEstimator as SPSAGradientEstimator
)
from lumenor.ml.zelkor import (
    QuantumGradientComputer as QuantumGradientComputer
)


logger: logging.Logger = ...

class AdaptiveGradientOptimizer:
    """
    Chooses SPSA or parameter shift for each gradient: SPSA for the first ten calls and whenever
    the losses fall and the gradients are quiet; parameter shift every tenth call, while the
    losses stall (less than 1 % over five calls) and while the gradient noise is high.

        optimizer = AdaptiveGradientOptimizer(backend)
        result = await optimizer.compute_gradients(build, loss, theta, shots=1000)
    """

    def __init__(self, /, backend, initial_method: str = 'spsa', enable_adaptation: bool = True) -> None: ...

    async def compute_gradients(self, /, circuit_builder, loss_function, parameters, frozen_indices=None, shots: int = 1000):
        """
        One gradient from the chosen method; a set of frozen indices (negative from the end) reaches both methods as the same indices.
        """

    def get_statistics(self, /):
        """Count, method, method counts, convergence rate, mean noise and mode."""

    def reset(self, /) -> None:
        """Zeroes the count, empties the histories and resets the SPSA estimator."""

    def force_method(self, /, method: str) -> None:
        """Uses `method` for every call until enable_auto_adaptation."""

    def enable_auto_adaptation(self, /) -> None:
        """Lets every call choose its method again."""

class GradientMethodScheduler:
    """
    The gradient method from a sorted schedule of (call count, method) points: the last point
    whose count is at most the number of completed calls decides, the first one before that.
    Default: SPSA, parameter shift from call 51, SPSA again from call 101.
    """

    def __init__(self, /, backend, schedule: list | None = None) -> None: ...

    async def compute_gradients(self, /, circuit_builder, loss_function, parameters, **kwargs):
        """
        One gradient from the method the schedule names; keywords go to that method.
        """

    def add_schedule_point(self, /, iteration: int, method: str) -> None:
        """Adds a point and keeps the schedule sorted."""
