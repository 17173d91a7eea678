"""
Batch-parallel and subsampled SPSA gradients of a quantum layer's batch loss.
"""

import logging
from typing import Any, ClassVar, TypeAlias

from lumenor.backends.korvain import (
    ExecutionResult as ExecutionResult,
    QuantumBackend as QuantumBackend,
    QuantumCircuit as QuantumCircuit
)
from lumenor.ml.vandrel import (
    CircuitBatchManager as CircuitBatchManager
)


logger: logging.Logger = ...

class GradientResult:
    """
    The result of one batch gradient estimate: GradientResult(gradients, function_value, n_circuit_executions, computation_time_ms, method='spsa_parallel_batch', metadata=None).
    """

    def __init__(self, gradients: Any, function_value: float, n_circuit_executions: int, computation_time_ms: float, method: str = 'spsa_parallel_batch', metadata: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    computation_time_ms: float

    function_value: float

    gradients: Any

    metadata: Any

    method: str

    n_circuit_executions: int

class ParallelSPSAEstimator:
    """
    SPSA over a batch: one ±1 perturbation δ of the layer's parameters (the model's `cordavel`,
    or the model itself), a circuit per sample at θ + c_k·δ and at θ − c_k·δ, all 2·B circuits in
    one `execute_batch` of the batch manager, and ((L₊ − L₋) / 2c_k)·δ from the mean losses.

        estimator = ParallelSPSAEstimator(backend)
        result = await estimator.estimate_batch_gradient(model, xs, ys, loss, shots=1000)
    """

    def __init__(self, /, backend, batch_manager=None, c_decay: float = 0.101, a_decay: float = 0.602, c_initial: float = 0.1, a_initial: float = 0.01) -> None: ...

    def get_gain_parameters(self, /, iteration: int) -> tuple:
        """(c_k, a_k) for the given count of completed estimates."""

    async def estimate_batch_gradient(self, /, model, batch_x, batch_y, loss_function, shots: int = 1000):
        """
        One estimate from 2·B circuits submitted together; the layer keeps its parameters.
        """

class SubsampledSPSAEstimator(ParallelSPSAEstimator):
    """
    Batch-parallel SPSA on min(subsample_size, B) samples drawn without replacement: 2·S circuits.
    """

    def __init__(self, /, backend, batch_manager=None, subsample_size: int = 5, **kwargs) -> None: ...

    async def estimate_batch_gradient(self, /, model, batch_x, batch_y, loss_function, shots: int = 1000):
        """
        One estimate on a random subsample (numpy arrays, selected by an index array).
        """

    def adjust_subsample_size(self, /, gradient_variance: float, target_variance: float = 0.1) -> None:
        """
        One more sample (at most 10) above the target variance, one fewer (at least 2) below half of it.
        """

SPSABatchGradientEstimator: TypeAlias = ParallelSPSAEstimator
