"""The projected quantum kernel and distribution and expectation kernels."""

import logging

import lumenor.kernels.kestromir


logger: logging.Logger = ...

class ProjectedQuantumKernel(lumenor.kernels.kestromir.QuantumKernel):
    """
    Quantum kernel based on measurement projections.

    Computes kernel from measurement outcome distributions.

        ProjectedQuantumKernel(feature_map, n_qubits=None, measurement_basis="computational", n_shots=1000)

    k(x, y) = (Σ_k √(p_k(x) q_k(y)))², p the exact outcome probabilities |amplitude|² of the
    state after the basis change ("X": H on every qubit, "Y": RX(−π/2); bit q of outcome k
    is qubit q). n_shots is stored and not used.
    """

    def __init__(self, /, feature_map, n_qubits: int | None = None, measurement_basis: str = 'computational', n_shots: int = 1000) -> None: ...

    def evaluate(self, /, x1, x2):
        """
        The squared Bhattacharyya coefficient of the two points' outcome distributions.
        """

def measurement_kernel(X, feature_map, Y=None, measurement_basis: str = 'computational', n_shots: int = 1000):
    """
    ProjectedQuantumKernel(feature_map, measurement_basis, n_shots).compute_matrix(X, Y).
    """

def compute_ulvestar(X, feature_map, observables: list, Y=None):
    """
    The mean of the projected kernel matrices over the measurement bases in observables.
    """

def pauli_expectation_kernel(X, feature_map, pauli_strings: list, Y=None):
    """
    E_X · E_Yᵀ, row i of E_X the exact expectations ⟨P⟩ of the Pauli strings on the state of X[i].
    """

def hellinger_distance(p, q):
    """√(1 − BC(p, q)); 1 − BC within 1e-12 below 0 counts as 0."""

def bhattacharyya_coefficient(p, q):
    """Σ √(p·q)."""

def classical_shadow_kernel(X, feature_map, n_shadows: int = 100, Y=None):
    """
    exp(−‖x − y‖) of the raw feature vectors (Euclidean norm), for every pair of X and Y.
    No circuit is built or simulated: feature_map and n_shadows are accepted and unused.
    """
