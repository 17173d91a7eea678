"""
Parameter-shift and adjoint gradients of circuit expectations for PyTorch.
"""

import logging

import torch.autograd.function

from lumenor.core.unified_circuit import (
    UnifiedCircuit as UnifiedCircuit
)
from lumenor.torch.oblavin import (
    PyTorchCircuitExecutor as PyTorchCircuitExecutor
)


logger: logging.Logger = ...

HAS_TORCH: bool = True

class QuantumExecution(torch.autograd.function.Function):
    """
    Per-qubit expectations of a core circuit as a differentiable function of a vector of named
    parameters; the backward pass runs the parameter-shift rule (two executions per name).

        z = QuantumExecution.apply(circuit, params, executor, ["a", "b"])
        z.sum().backward()
    """

    @staticmethod
    def forward(ctx, circuit, parameters, executor, param_names): ...

    @staticmethod
    def backward(ctx, grad_output): ...

class ParameterShiftGradient:
    """
    The output and the per-qubit derivative vector of every parameter by the parameter-shift rule
    (1 + 2n executions).
    """

    def __init__(self, /, executor) -> None: ...

    def compute_with_gradient(self, /, circuit, parameters: dict):
        """(output, {name: derivative vector})."""

    def compute_batch(self, /, circuits: list, parameters_list: list):
        """(stacked outputs, list of gradient dictionaries)."""

class AdjointGradient:
    """
    Gradients through the backend's own `adjoint_gradient(circuit, parameters)` when it offers one;
    parameter shift otherwise or when it fails.
    """

    def __init__(self, /, executor) -> None: ...

    def compute_with_gradient(self, /, circuit, parameters: dict):
        """(output, {name: gradient})."""

def select_gradient_method(circuit, backend_name: str, prefer_adjoint: bool = True):
    """
    "adjoint" for more than 10 parameterised gates on a simulator when preferred, else "parameter_shift".
    """
