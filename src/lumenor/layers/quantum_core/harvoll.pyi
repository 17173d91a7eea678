"""Quantum feature extraction layers: the layer circuit."""

import logging
from typing import Any, ClassVar


logger: logging.Logger = ...

class QuantumCircuit:
    """
    A layer circuit: `n_qubits`, `gates` (gate dictionaries in application order),
    `parameters` (angle name to value; a bound copy also holds "data") and
    `measurement_bases`. Its text form writes every gate, angle and data element in full.
    """

    def __repr__(self, /): ...

    def hash(self, /):
        """
        MD5 of the structure text "{n_qubits}_{number of gates}_{bases}" (32 hex digits).
        """

    def bind_data(self, /, data):
        """
        A copy with `data` under parameters["data"]; gates and bases are shared.
        """

    def __init__(self, n_qubits: Any, gates: Any, parameters: Any, measurement_bases: Any) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    gates: Any

    measurement_bases: Any

    n_qubits: Any

    parameters: Any

class QuantumFeatureExtractor:
    """
    A quantum layer that turns each input row into per-qubit expectation values, one
    group of `n_qubits` values per measurement basis.

    Each row is scaled to unit length, zero-filled or truncated to 2**n_qubits amplitudes
    and bound into a copy of the template `pqc`: an amplitude-encoding gate, then `depth`
    layers of RY and RZ on every qubit followed by the CNOTs of `entanglement` ("linear",
    "full" or "circular"; any other text gives none). The bound circuits run through
    an `AsyncQuantumExecutor` made at construction (extra keywords go to it).

        layer = QuantumFeatureExtractor(4, depth=2, backend="simulator")
        features = layer(np.random.rand(16, 16))   # shape (16, 12), float32
    """

    def __init__(self, /, n_qubits: int, depth: int = 3, entanglement: str = 'full', measurement_bases: list | None = None, backend: str = 'ionq', backend_instance=None, **kwargs) -> None: ...

    def set_parameters(self, /, params) -> None:
        """
        Angles from a vector in canonical order (theta_0_0_y, theta_0_0_z, ...) or a dict.
        """

    def get_config(self, /):
        """The layer's description."""

    async def call_async(self, /, inputs, training: bool = False):
        """The features of a batch."""

    def __call__(self, /, inputs, training: bool = False):
        """
        The features of a batch, run on this thread's event loop (not from inside it).
        """
