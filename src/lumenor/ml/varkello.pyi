"""Natural gradients with a cached metric matrix of the parameter values."""

import logging
from typing import Any, ClassVar

from lumenor.backends.korvain import QuantumBackend as QuantumBackend
from lumenor.ml.zelkor import GradientResult as GradientResult


logger: logging.Logger = ...

class QFIMResult:
    """
    The metric of one natural-gradient step: QFIMResult(qfim, computation_time_ms, n_circuit_executions, cache_hit=False).
    """

    def __init__(self, qfim: Any, computation_time_ms: float, n_circuit_executions: int, cache_hit: bool = False) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    cache_hit: bool

    computation_time_ms: float

    n_circuit_executions: int

    qfim: Any

class NaturalGradientEstimator:
    """
    The central-difference gradient of loss_fn(θ) (every evaluation's circuit run at once),
    premultiplied by (F + regularization·I)⁻¹. F is a fixed function of the parameter values
    (diagonal 1 + 0.1·|θᵢ|, off the diagonal 0.1·exp(−|i − j|/n)), cached by the circuit
    function's name and the parameter count, first in, first out.

        estimator = NaturalGradientEstimator(backend)
        result = await estimator.estimate_natural_gradient(circuit_fn, theta, loss_fn, shots=1000)
    """

    def __init__(self, /, backend, regularization: float = 0.01, cache_size: int = 100, parameter_shift_delta: float = 1.5707963267948966, use_qfim_cache: bool = True) -> None: ...

    async def estimate_natural_gradient(self, /, circuit_fn, parameters, loss_fn, shots: int = 1000, batch_x=None, batch_y=None):
        """
        The natural gradient; n_circuit_executions counts the 2·n circuit runs.
        """

    def get_statistics(self, /) -> dict:
        """Cache entries, hits, misses, hit rate and the regularisation."""

    def clear_cache(self, /) -> None:
        """Empties the cache and zeroes both counters."""
