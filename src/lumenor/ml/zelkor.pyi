"""
Parameter-shift, forward-difference and natural gradients of circuit-based losses.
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
    The result of one gradient computation: GradientResult(gradients, function_value, n_circuit_executions, computation_time_ms).
    """

    def __init__(self, gradients: Any, function_value: float, n_circuit_executions: int, computation_time_ms: float) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    computation_time_ms: float

    function_value: float

    gradients: Any

    n_circuit_executions: int

class QuantumGradientComputer:
    """
    Parameter-shift gradients: each parameter's loss at θᵢ ± shift, divided by 2·sin(shift),
    which is the exact derivative of a loss of rotation angles for any shift.

        computer = QuantumGradientComputer(backend)
        result = await computer.compute_gradients(build, loss, theta)
        result.gradients, result.function_value, result.n_circuit_executions
    """

    def __init__(self, /, backend, shift_amount: float = 1.5707963267948966) -> None: ...

    async def compute_gradients(self, /, circuit_builder, loss_function, parameters, frozen_indices=None):
        """
        The gradient of every non-frozen parameter (their pairs of runs concurrently), then one unshifted run for function_value: 2·k + 1 runs. Frozen indices outside 0 … n − 1 are ignored.
        """

    async def compute_gradient_stochastic(self, /, circuit_builder, loss_function, parameters, batch_size: int = 4):
        """
        The gradient of min(batch_size, n) parameters drawn without replacement from numpy's global generator, one after another; the others stay 0.
        """

    async def compute_hessian_diagonal(self, /, circuit_builder, loss_function, parameters):
        """
        ∂²L/∂θᵢ²: the shift rule applied to the shift-rule gradients at θᵢ ± shift (4·n runs).
        """

    def clear_cache(self, /) -> None:
        """Empties the (unused) cache dictionary."""

class FiniteDifferenceGradient:
    """
    Forward differences: (L(θ + ε·eᵢ) − L(θ)) / ε for each parameter, after one base run.
    """

    def __init__(self, /, backend, epsilon: float = 0.0001) -> None: ...

    async def compute_gradients(self, /, circuit_builder, loss_function, parameters):
        """n + 1 runs, one after another; function_value is the base run's loss."""

class NaturalGradientComputer:
    """
    The parameter-shift gradient premultiplied by (F + regularization·I)⁻¹, F the classical
    Fisher information Σₓ ∂ᵢp(x)·∂ⱼp(x)/p(x) of the measured distribution, from the same runs
    (the unshifted one and the ±π/2 pairs).
    """

    def __init__(self, /, backend, regularization: float = 1e-08) -> None: ...

    async def compute_natural_gradients(self, /, circuit_builder, loss_function, parameters):
        """
        2·n + 1 runs (all counted); a singular matrix falls back to the plain gradient with a warning.
        """
