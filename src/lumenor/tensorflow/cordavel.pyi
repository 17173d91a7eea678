"""The Keras quantum layer with an SPSA gradient."""

import logging

import keras.src.layers.layer

from lumenor.layers.quantum_core.harvoll import (
    QuantumFeatureExtractor as QuantumFeatureExtractor
)
from lumenor.runtime.belmaro import (
    AsyncQuantumExecutor as AsyncQuantumExecutor
)


logger: logging.Logger = ...

class QuantumLayer(keras.src.layers.layer.Layer):
    """
    A Keras layer over the quantum feature extractor: for every input row the <X>, <Y> and <Z>
    of each qubit (3 * n_qubits values, X of qubits 0..n-1 first), with all rotation angles
    in one trainable weight "quantum_params" whose gradient is an SPSA estimate (two extra
    passes per step, perturbation `spsa_epsilon`).

        layer = QuantumLayer(n_qubits=4, n_layers=2)
        out = layer(tf.random.uniform((32, 16)))     # shape (32, 12)
    """

    def __init__(self, /, n_qubits: int, n_layers: int = 1, backend: str = 'simulator', shots: int = 1024, gradient_method: str = 'spsa', spsa_epsilon: float = 0.01, async_execution: bool = True, **kwargs) -> None: ...

    def build(self, /, input_shape) -> None:  # type: ignore[override]
        """Creates the extractor, the executor and the weight."""

    def call(self, /, inputs, training=None):  # type: ignore[override]
        """The features of a batch, with the SPSA gradient attached."""

    def get_config(self, /):  # type: ignore[override]
        """The Keras configuration with the layer's seven settings."""
