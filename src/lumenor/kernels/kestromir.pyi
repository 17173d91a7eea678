"""The base quantum kernel and kernel-matrix functions."""

import logging


logger: logging.Logger = ...

class QuantumKernel:
    """
    Quantum kernel for computing similarity between data points.

        QuantumKernel(feature_map, n_qubits=None)

    k(x, y) = |⟨ψ(x)|ψ(y)⟩|², where ψ(x) is the state that the circuit feature_map(x)
    prepares from |0…0⟩, simulated exactly. n_qubits, when None, is taken from the first
    circuit evaluated.
    """

    def __init__(self, /, feature_map, n_qubits: int | None = None) -> None: ...

    def evaluate(self, /, x1, x2):
        """The kernel value |overlap|² of two data points."""

    def compute_matrix(self, /, X, Y=None):
        """
        The len(X) × len(Y) kernel matrix (Y defaults to X). The library's own kernels map every
        point once and fill the matrix from the Gram matrix of the states; a subclass that
        overrides evaluate or _compute_overlap gets one evaluate call per entry.
        """

def compute_kernel_matrix(X, feature_map, Y=None):
    """QuantumKernel(feature_map).compute_matrix(X, Y) in one call."""

def kernel_alignment(K1, K2):
    """⟨K1, K2⟩_F / (‖K1‖_F ‖K2‖_F); 0.0 when either norm is 0."""

def kernel_target_alignment(K, y):
    """The alignment of K with the label matrix y·yᵀ."""

def compute_kernel_variance(K):
    """The variance of all entries of K."""

def normalize_kernel(K):
    """K[i, j] / √(K[i, i]·K[j, j]); entries whose denominator is 0 are kept."""

def center_kernel(K):
    """H·K·H with H the identity minus the matrix of 1/n."""

def create_default_kernel(n_features: int, n_qubits: int | None = None):
    """
    A QuantumKernel on ZZFeatureMap(n_qubits, reps=2); n_qubits defaults to n_features.
    """
