"""Feature maps: ZZFeatureMap, PauliFeatureMap and IQPFeatureMap."""

import logging


logger: logging.Logger = ...

class ZZFeatureMap:
    """
    ZZ feature map: a Hadamard layer, then per repetition Z rotations of the features and
    ZZ interactions of shifted feature pairs.

        ZZFeatureMap(n_features, reps=2, entanglement="full", data_map_func=None)

    Every rotation angle is twice the data map of its source: a feature x_i, or
    (π − x_i)(π − x_j) for the pair (i, j). Entangling layers follow every rotation layer
    but the last (a single repetition keeps its one layer). entanglement is "full",
    "linear" or "circular" (the closing pair only above two qubits).
    """

    def __init__(self, /, n_features: int, reps: int = 2, entanglement: str = 'full', data_map_func=None) -> None: ...

    def encode(self, /, data):
        """The circuit of one feature vector of length n_features."""

class PauliFeatureMap:
    """
    Pauli feature map: a Hadamard layer, then per repetition one block per Pauli string.

        PauliFeatureMap(n_features, paulis=["Z", "ZZ"], reps=2, entanglement="linear")

    "X", "Y" and "Z" rotate every qubit by twice its feature; "ZZ" adds CNOT, RZ(2·x_i·x_j),
    CNOT per pair of the pattern ("linear", "full" or "circular"); other strings add nothing.
    """

    def __init__(self, /, n_features: int, paulis: list | None = ['Z', 'ZZ'], reps: int = 2, entanglement: str = 'linear') -> None: ...

    def encode(self, /, data):
        """The circuit of one feature vector of length n_features."""

class IQPFeatureMap:
    """
    IQP feature map: Hadamards, per repetition Z rotations and an H-CNOT-RZ-CNOT-H block
    per qubit pair, then a closing Hadamard layer.

        IQPFeatureMap(n_features, reps=2)
    """

    def __init__(self, /, n_features: int, reps: int = 2) -> None: ...

    def encode(self, /, data):
        """The circuit of one feature vector of length n_features."""
