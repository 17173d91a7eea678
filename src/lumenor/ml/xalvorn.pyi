"""
SPSA gradient estimates of circuit-based losses, with decaying and adaptive gains.
"""

import logging
from typing import Any, ClassVar

from lumenor.backends.korvain import (
    ExecutionResult as ExecutionResult,
    QuantumBackend as QuantumBackend,
    QuantumCircuit as QuantumCircuit
)


logger: logging.Logger = ...

class GradientResult:
    """
    Result from gradient computation: GradientResult(gradients, function_value, n_circuit_executions, computation_time_ms, method='spsa', metadata=None).
    """

    def __init__(self, gradients: Any, function_value: float, n_circuit_executions: int, computation_time_ms: float, method: str = 'spsa', metadata: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    computation_time_ms: float

    function_value: float

    gradients: Any

    metadata: Any

    method: str

    n_circuit_executions: int

class SPSAGradientEstimator:
    """
    SPSA: the gradient from two runs at θ ± c_k·δ, δ a random ±1 vector drawn from numpy's
    global generator, as ((L₊ − L₋) / 2c_k)·δ. The gains c_k = c_initial/(k+1)^c_decay (at
    least min_perturbation) and a_k = a_initial/(k+1)^a_decay follow the count of estimates.

        spsa = SPSAGradientEstimator(backend)
        result = await spsa.estimate_gradient(build, loss, theta, shots=1000)
    """

    def __init__(self, /, backend, c_decay: float = 0.101, a_decay: float = 0.602, c_initial: float = 0.1, a_initial: float = 0.01, min_perturbation: float = 0.0001) -> None: ...

    def get_gain_parameters(self, /, iteration: int) -> tuple:
        """(c_k, a_k) for the given count of completed estimates."""

    async def estimate_gradient(self, /, circuit_builder, loss_function, parameters, shots: int = 1000, frozen_indices: set | None = None):
        """
        One estimate: two circuits built (plus, then minus), run at once with `shots` shots each.
        Indices of `frozen_indices` (a set; negative ones from the end) are not perturbed.
        """

    async def estimate_gradient_with_momentum(self, /, circuit_builder, loss_function, parameters, momentum: float = 0.9, shots: int = 1000):
        """
        An estimate smoothed as momentum·previous + (1 − momentum)·new; the first is returned raw.
        """

    def reset(self, /) -> None:
        """
        Zeroes the counters and drops the momentum buffer; the gain settings stay.
        """

    def get_statistics(self, /) -> dict:
        """
        Counters, the average time per estimate and the gains of the next estimate.
        """

class SPSAOptimizerWithAdaptiveGains:
    """
    Enhanced SPSA with adaptive gain tuning: every `adapt_every` estimates the perturbation gain
    follows the spread of the recent gradient norms and the step gain the loss improvement.
    """

    def __init__(self, /, backend, adapt_every=10) -> None: ...

    async def estimate_gradient(self, /, circuit_builder, loss_function, parameters, **kwargs):
        """
        The inner estimate (keywords passed on), after an adaptation when one is due.
        """

    def reset(self, /) -> None:
        """
        Resets the inner estimator and empties both histories; adapted gains stay.
        """

    def get_statistics(self, /):
        """The inner statistics and the lengths of both histories."""
