"""
The PyTorch quantum layer on the native engine, with exact adjoint gradients.
"""

import logging

import torch.autograd.function
import torch.nn.modules.module


logger: logging.Logger = ...

class _QuantumLayerFunction(torch.autograd.function.Function):
    """
    Autograd function of QuantumLayer: exact expectations forward, adjoint gradient of the angles backward.
    """

    @staticmethod
    def forward(ctx, inputs, params, engine): ...

    @staticmethod
    def backward(ctx, grad_output): ...

class QuantumLayer(torch.nn.modules.module.Module):
    """
    A PyTorch module computing, for each input row, the exact <X>, <Y> and <Z> of every qubit of
    a variational circuit: the row scaled to unit length, zero-filled or truncated to
    2**n_qubits amplitudes (qubit 0 the most significant bit), then `n_layers` layers of RY
    and RZ on every qubit followed by CNOTs between all pairs.

        layer = QuantumLayer(n_qubits=4, n_layers=2)
        out = layer(torch.rand(32, 16))     # shape (32, 12): X of qubits 0..3, then Y, then Z

    `quantum_params` holds the 2*n_qubits*n_layers angles, layer by layer and qubit by qubit,
    the RY angle before the RZ angle; their gradient is exact (adjoint method). The inputs
    receive no gradient. `backend` is "simulator" (exact, so `shots` is not used).
    """

    def __init__(self, /, n_qubits: int, n_layers: int = 1, backend: str = 'simulator', shots: int = 1024) -> None: ...

    def forward(self, /, inputs):  # type: ignore[override]
        """The (batch, 3*n_qubits) expectations of a (batch, features) tensor."""

    def extra_repr(self, /): ...  # type: ignore[override]

    def __getstate__(self, /):
        """The attributes without the native engine."""

    def __setstate__(self, /, state: dict) -> None:
        """Loads the attributes and makes the engine anew."""
