"""
Data encoders and feature maps over the backend interface's circuit builder.
"""

import logging


logger: logging.Logger = ...

class QuantumDataEncoder:
    """
    Turns a data vector into a circuit without measurements.

    - "amplitude": `amplitude_encode`, a light-weight circuit derived from the normalised
      vector: RY(2*arcsin|a_i|) on qubit i for the first n entries, then a CNOT ladder. It
      does NOT prepare the state whose amplitudes are the vector.
    - "angle": RY(pi * x_i) on qubit i, then a CNOT ladder over all qubits.
    - "basis": X on every qubit whose feature exceeds the threshold.
    """

    def __init__(self, /, encoding_type: str = 'amplitude') -> None: ...

    def amplitude_encode(self, /, data, normalize: bool = True):
        """
        The rotation-and-ladder circuit of the normalised vector on ceil(log2(len)) qubits:
        RY(2*arcsin(min(|a_i|, 1))) on qubit i where |a_i| > 1e-10, then CNOT(i, i+1). This is
        not a preparation of the state with amplitudes a (only the first n entries set angles).
        """

    def angle_encode(self, /, data, n_qubits: int | None = None):
        """
        RY(pi * x_i) on qubit i, then a CNOT ladder; n_qubits defaults to len(data).
        """

    def basis_encode(self, /, data, threshold: float = 0.5):
        """X on every qubit whose feature is above the threshold."""

    def encode(self, /, data, n_qubits: int | None = None):
        """The encoding named by encoding_type."""

    def encode_batch(self, /, batch, n_qubits: int | None = None):
        """One circuit per item, in order."""

class QuantumFeatureMap:
    """
    Feature-map circuits on a fixed number of qubits: the second-order "ZZ" map
    (Hadamards, RZ(x_i), CNOT-RZ(x_i*x_(i+1))-CNOT pair blocks, repeated), the first-order
    map, or angle encoding for any other `feature_map_type`.
    """

    def __init__(self, /, n_qubits: int, feature_map_type: str = 'ZZFeatureMap') -> None: ...

    def zz_feature_map(self, /, data, reps: int = 2):
        """reps x (H layer, RZ(x_i), pair blocks CNOT, RZ(x_i * x_(i+1)), CNOT)."""

    def pauli_feature_map(self, /, data, paulis: str = 'ZZ'):
        """
        "ZZ": the ZZ map with 2 repetitions; otherwise one H layer and RZ(x_i).
        """

    def map_features(self, /, data):
        """The map named by feature_map_type."""
