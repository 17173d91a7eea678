"""A linear-style PyTorch quantum layer with an optional bias."""

import logging

import lumenor.torch.cordavel
from lumenor.torch.cordavel import QuantumLayer as QuantumLayer


logger: logging.Logger = ...

class QuantumLinear(lumenor.torch.cordavel.QuantumLayer):
    """
    A quantum layer in place of a fully connected layer: `out_features` = 3 * n_qubits values
    per sample (<X>, <Y>, <Z> of every qubit), plus a zero-initialised trainable `bias` when
    `bias` is true.

        layer = QuantumLinear(4, bias=True)     # out_features 12
        out = layer(torch.rand(8, 16))
    """

    def __init__(self, /, n_qubits: int, n_layers: int = 2, bias: bool = False, backend: str = 'simulator', shots: int = 1024) -> None: ...

    def forward(self, /, inputs):
        """The base layer's output, plus the bias when in use."""
