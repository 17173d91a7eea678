"""
Hybrid quantum-classical model patterns: pre-processing, a quantum stage, post-processing.
"""

import logging

from lumenor.core.unified_circuit import (
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class QuantumClassicalHybrid:
    """
    A model of three stages: classical_preprocessor (optional), quantum_component, then
    classical_postprocessor (optional), each a callable of one input.
    """

    def __init__(self, /, quantum_component, classical_preprocessor=None, classical_postprocessor=None) -> None: ...

    def forward(self, /, x):
        """
        postprocessor(quantum_component(preprocessor(x))), skipping the stages that are None.
        """

    def __call__(self, /, x):
        """self.forward(x)."""

class QuantumPreprocessor:
    """Encodes data into a circuit with encoding_circuit(data)."""

    def __init__(self, /, encoding_circuit, n_qubits: int) -> None: ...

    def encode(self, /, data):
        """encoding_circuit(data)."""

    def __call__(self, /, data):
        """self.encode(data)."""

class QuantumLayer:
    """
    A circuit builder with a trainable parameter vector of its own: forward(x) is
    circuit_builder(x, parameters). The start values are 0.1·numpy.random.randn(n_parameters).
    """

    def __init__(self, /, circuit_builder, n_qubits: int, n_parameters: int) -> None: ...

    def forward(self, /, x):
        """circuit_builder(x, parameters), with the layer's own vector."""

    def update_parameters(self, /, new_parameters) -> None:
        """
        Stores a copy of new_parameters; ValueError unless it holds n_parameters values.
        """

    def get_parameters(self, /):
        """A copy of the parameter vector."""

    def __call__(self, /, x):
        """self.forward(x)."""

class ClassicalPostprocessor:
    """
    Processes a quantum stage's output with processing_function(quantum_output).
    """

    def __init__(self, /, processing_function) -> None: ...

    def process(self, /, quantum_output):
        """processing_function(quantum_output)."""

    def __call__(self, /, quantum_output):
        """self.process(quantum_output)."""

def create_hybrid_model(quantum_circuit, preprocessing=None, postprocessing=None):
    """
    QuantumClassicalHybrid(quantum_circuit, preprocessing, postprocessing).
    """
