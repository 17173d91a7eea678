"""
Gradient strategies on parameter vectors behind the abstract GradientStrategy.
"""

import abc
import logging
from typing import Any, ClassVar

from lumenor.backends.korvain import QuantumCircuit as QuantumCircuit
from lumenor.ml.xalvorn import (
    SPSAGradientEstimator as BaseSPSAEstimator
)


logger: logging.Logger = ...

class GradientEstimate:
    """
    A strategy's estimate: GradientEstimate(gradient, variance, n_circuit_executions, computation_time_ms, strategy_name, metadata=None).
    """

    def __init__(self, gradient: Any, variance: float, n_circuit_executions: int, computation_time_ms: float, strategy_name: str, metadata: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    computation_time_ms: float

    gradient: Any

    metadata: Any

    n_circuit_executions: int

    strategy_name: str

    variance: float

class GradientStrategy(abc.ABC):
    """
    A way of estimating the gradient of loss_fn(params) (synchronous or asynchronous) at params.
    Subclasses provide the coroutine estimate_gradient(circuit, params, loss_fn, **kwargs),
    returning a GradientEstimate, and the property name.
    """

    async def estimate_gradient(self, /, circuit, params, loss_fn, **kwargs):
        """The gradient estimate at params."""

    @property
    def name(self, /): ...

    __abstractmethods__: frozenset = ...

class SPSAGradientEstimator(GradientStrategy):
    """
    SPSA on parameter vectors: for each of samples_per_gradient samples a random ±1 vector δ from
    numpy's global generator and (L(θ + εδ) − L(θ − εδ)) / 2ε · δ; the estimate is their mean and
    its variance the mean over entries of their spread. With adaptive_epsilon, ε shrinks as
    epsilon / (1 + iteration / 100).

        strategy = SPSAGradientEstimator(epsilon=0.1, samples_per_gradient=4)
        estimate = await strategy.estimate_gradient(None, theta, loss)
    """

    def __init__(self, /, epsilon: float = 0.1, samples_per_gradient=1, adaptive_epsilon: bool = True, backend: str = 'simulator') -> None: ...

    async def estimate_gradient(self, /, circuit, params, loss_fn, **kwargs):
        """The SPSA estimate; `circuit` and further keywords are not used."""

    @property
    def name(self, /) -> str: ...

    __abstractmethods__: frozenset = ...

class AdaptiveGradientEstimator(GradientStrategy):
    """
    Delegates to an SPSA strategy and tunes its samples_per_gradient: one more (up to 5) while the
    mean of the last ten variances exceeds variance_threshold, one fewer (down to 1) while it is
    below half of it.
    """

    def __init__(self, /, spsa_estimator, variance_threshold: float = 0.1, depth_threshold: int = 10) -> None: ...

    async def estimate_gradient(self, /, circuit, params, loss_fn, **kwargs):
        """
        The inner strategy's estimate, with the sample count adapted afterwards.
        """

    @property
    def name(self, /) -> str: ...

    def get_statistics(self, /):
        """
        History size, mean and standard deviation of the variances, and the current sample count.
        """

    __abstractmethods__: frozenset = ...

class ParameterShiftGradientEstimator(GradientStrategy):
    """Not offered yet: construction raises NotImplementedError."""

    def __init__(self, /) -> None: ...

    async def estimate_gradient(self, /, circuit, params, loss_fn, **kwargs):
        """Raises NotImplementedError when awaited."""

    @property
    def name(self, /) -> str: ...

    __abstractmethods__: frozenset = ...

class NaturalGradientEstimator(GradientStrategy):
    """Not offered yet: construction raises NotImplementedError."""

    def __init__(self, /) -> None: ...

    async def estimate_gradient(self, /, circuit, params, loss_fn, **kwargs):
        """Raises NotImplementedError when awaited."""

    @property
    def name(self, /) -> str: ...

    __abstractmethods__: frozenset = ...
