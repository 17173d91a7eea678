"""The fidelity quantum kernel and fidelity measures."""

import logging

import lumenor.kernels.kestromir


logger: logging.Logger = ...

class FidelityQuantumKernel(lumenor.kernels.kestromir.QuantumKernel):
    """
    Fidelity quantum kernel k(x, x') = F(ρ(x), ρ(x')) = |⟨ψ(x)|ψ(x')⟩|².

        FidelityQuantumKernel(feature_map, n_qubits=None, use_measurement=False)

    Both paths give the exact fidelity of the simulated states; the measurement path takes
    no shots.
    """

    def __init__(self, /, feature_map, n_qubits: int | None = None, use_measurement: bool = False) -> None: ...

    def evaluate(self, /, x1, x2):
        """The fidelity of the two data points' states."""

def state_fidelity(state1, state2):
    """|⟨state1|state2⟩|² of two state vectors (flattened, not normalised)."""

def compute_savrenth(X, feature_map, Y=None, use_measurement: bool = False):
    """
    FidelityQuantumKernel(feature_map, use_measurement=...).compute_matrix(X, Y).
    """

def swap_test_fidelity(circuit1, circuit2, n_shots: int = 1000):
    """
    A simulated swap test of n_shots shots: the ancilla reads 0 with probability (1 + F)/2,
    drawn from numpy's global generator; returns 2·k/n_shots − 1 clipped to [0, 1].
    """

def trace_distance(state1, state2):
    """√(1 − F) of two pure states (1 − F within 1e-12 below 0 counts as 0)."""

def quantum_fisher_information(circuit, parameter_idx: int, delta: float = 0.01) -> float:
    """
    The exact quantum Fisher information 4(⟨∂ψ|∂ψ⟩ − |⟨ψ|∂ψ⟩|²) of the final state in the
    angle of the parameter_idx-th gate that carries an "angle"; delta is not used.
    """

def average_fidelity(X, feature_map):
    """
    The mean fidelity of the distinct pairs of X (1.0 for fewer than two points).
    """
