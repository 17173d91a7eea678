"""The Keras quantum dense layer: quantum features, bias and activation."""

import logging

import lumenor.tensorflow.cordavel
from lumenor.tensorflow.cordavel import QuantumLayer as QuantumLayer


logger: logging.Logger = ...

class QuantumDense(lumenor.tensorflow.cordavel.QuantumLayer):
    """
    The Keras quantum layer in place of a dense layer: `units` = 3 * n_qubits outputs, plus an
    optional zero-initialised bias, through a Keras activation (linear by default).

        layer = QuantumDense(4, activation="tanh", use_bias=True)
    """

    def __init__(self, /, n_qubits: int, n_layers: int = 2, activation=None, use_bias: bool = False, backend: str = 'simulator', shots: int = 1024, **kwargs) -> None: ...

    def build(self, /, input_shape) -> None:
        """Builds the quantum layer, then the bias."""

    def call(self, /, inputs, training=None):
        """Quantum features, plus the bias, through the activation."""

    def get_config(self, /):
        """The base configuration with "activation" and "use_bias"."""

    @property
    def units(self, /): ...
