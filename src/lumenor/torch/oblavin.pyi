"""
Running core circuits from PyTorch code, and circuits carried as byte tensors.
"""

import logging

from lumenor.backends.lithmar import BackendManager as BackendManager
from lumenor.core.drumelin import (
    CircuitOptimizer as CircuitOptimizer
)
from lumenor.core.unified_circuit import (
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

HAS_TORCH: bool = True

class PyTorchCircuitExecutor:
    """
    Runs core circuits with parameter values from tensors and returns one float32 tensor of
    per-qubit values: the <Z> of every qubit from the backend's counts (or probabilities,
    or state vector), or per-bit means of measurement arrays; zeros when the run fails.

        executor = PyTorchCircuitExecutor("lightning", shots=2000, lithmar=manager)
        z = executor.execute(circuit, {"theta": torch.tensor(0.3)})

    Bound circuits are optimised once each and kept in an LRU cache of 1024 entries.
    """

    def __init__(self, /, backend: str = 'mock_ideal', shots: int | None = None, cache_circuits: bool = True, lithmar=None) -> None: ...

    def execute(self, /, circuit, parameters: dict | None = None):
        """The float32 tensor of per-qubit values of one run."""

    def execute_batch(self, /, circuits: list, parameters_list: list):
        """execute for each (circuit, parameters) pair, stacked."""

    def clear_cache(self, /) -> None:
        """Empties the compile cache."""

def circuit_to_tensor(circuit):
    """The circuit's JSON text as a uint8 tensor."""

def tensor_to_circuit(tensor):
    """The circuit of a uint8 tensor of JSON text."""
