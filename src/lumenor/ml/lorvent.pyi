"""The hardware-efficient variational layer over the backend interface."""

import logging
from typing import Any, ClassVar


logger: logging.Logger = ...

class HardwareEfficientLayerConfig:
    """
    Settings of a hardware-efficient layer (descriptive; the layer takes its own arguments).
    """

    def __init__(self, n_qubits: int, depth: int, entanglement: str = 'hardware_aware', rotation_gates: str = 'ry_rz', measurement_basis: str = 'computational', trainable: Any = True, use_hardware_topology: Any = True) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    depth: int

    entanglement: str

    measurement_basis: str

    n_qubits: int

    rotation_gates: str

    trainable: Any

    use_hardware_topology: Any

class HardwareEfficientQuantumLayer:
    """
    A variational layer: `depth` repetitions of RY and RZ on every qubit followed by CNOTs
    ("linear", "circular", "full" or "hardware_aware" from the backend's connectivity),
    an optional angle encoding of one sample first, an optional Hadamard basis change and
    a measurement of every qubit. Two angles per qubit per layer, RY's first.

        layer = HardwareEfficientQuantumLayer(4, 2, backend)
        probabilities = await layer.forward(sample, shots=2000)   # 2**4 entries
    """

    def __init__(self, /, n_qubits: int, depth: int, backend, ansatz_type: str = 'hardware_efficient', entanglement: str = 'linear', measurement_basis: str = 'computational') -> None: ...

    def build_circuit(self, /, input_data=None):
        """A new circuit from the current parameters (and the sample, if given)."""

    async def forward(self, /, input_data, shots: int = 1000):
        """Runs one circuit on the backend; the basis-state frequencies."""

    def update_parameters(self, /, new_params) -> None:
        """
        Takes the vector as the layer's own, keeping frozen entries; the old vector goes to history.
        """

    def freeze_parameters(self, /, indices: list) -> None:
        """Frozen indices keep their values in updates."""

    def unfreeze_all(self, /) -> None:
        """Empties the frozen set."""

    def get_parameter_count(self, /): ...

    def get_trainable_parameter_count(self, /): ...

    def estimate_circuit_depth(self, /):
        """depth * (2 + entanglement depth) + 2."""

    def to_dict(self, /):
        """Settings, parameters and frozen indices as a plain map."""

    @classmethod
    def from_dict(self, /, config, backend):
        """A layer rebuilt from to_dict's map on the given backend."""

    def __repr__(self, /): ...
