"""
Quantum metrics of circuits, states and gradients: a structural expressibility heuristic, entanglement entropy of small states and the gradient signal-to-noise ratio.
"""

import logging


logger: logging.Logger = ...

class QuantumMetricsComputer:
    """
    Computes quantum diagnostics of a training run; holds no state.

    Expressibility is a structural heuristic in [0, 1]: the mean of min(depth / 10, 1) and min(two-qubit gates / (3 * qubits), 1). It is not the KL divergence of the fidelity distribution from the Haar one (the two disagree), and the "sampling" method is not implemented. Entropies are von Neumann entropies in bits of the reduced state on the given qubits (bit q of an amplitude index is qubit q), computed up to 6 qubits.
    """

    def __init__(self, /) -> None: ...

    def compute_expressibility(self, /, circuit, method: str = 'heuristic'):
        """
        Expressibility score in [0, 1]; "heuristic" is the only method implemented (a structural estimate, not a sampled divergence).
        """

    def compute_entanglement_entropy(self, /, state_vector, subsystem_qubits: list, method: str = 'exact'):
        """
        Entropy in bits of the qubits `subsystem_qubits` (1 or 2 of them, or none); NaN above 6 qubits.
        """

    def compute_gradient_snr(self, /, gradient_history: list, window_size: int = 10) -> float:
        """
        Mean over the elements of |mean| / (std + 1e-8) across the last `window_size` gradients.
        """

def compute_all_quantum_metrics(circuit, state_vector=None, gradient_history: list | None = None) -> dict:
    """
    Every metric of a circuit (and optionally a state vector and a gradient history) in one dictionary.
    """
