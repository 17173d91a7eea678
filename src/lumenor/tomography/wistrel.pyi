"""State tomography from product Pauli measurements."""

import logging


logger: logging.Logger = ...

class StateTomoGraphy:
    """
    Outcome probabilities per measurement basis and the density matrix they give.

        StateTomoGraphy(n_qubits, measurement_bases=None)

    A basis of n letters Z, X, Y (qubit 0 leftmost) holds 2^n probabilities, outcome index
    with qubit 0 the most significant bit, bit 0 meaning eigenvalue +1. A basis whose
    probabilities are all zero carries nothing and is left out; with nothing usable both
    methods give I/2^n.
    """

    def __init__(self, /, n_qubits: int, measurement_bases: list | None = None) -> None: ...

    def add_measurement(self, /, basis: str, probabilities) -> None:
        """Records (or replaces) the probabilities of one basis, uncopied."""

    def reconstruct(self, /, method: str = 'linear'):
        """"linear" (linear inversion) or "mle" (maximum likelihood)."""

    def fidelity(self, /, target_state):
        """
        (tr √(√ρ σ √ρ))² of the linear reconstruction and target_state, clipped to [0, 1].
        """

def generate_measurement_bases(n_qubits: int) -> list:
    """
    The product bases over Z, X, Y, first qubit slowest, at most 27 of them.
    """

def linear_inversion(measurements: dict, n_qubits: int):
    """
    StateTomoGraphy(n_qubits) with every entry recorded, reconstructed by "linear".
    """

def maximum_likelihood_estimation(measurements: dict, n_qubits: int):
    """
    StateTomoGraphy(n_qubits) with every entry recorded, reconstructed by "mle".
    """

def reconstruct_state(measurements: dict, n_qubits: int, method: str = 'linear'):
    """
    StateTomoGraphy(n_qubits) with every entry recorded, reconstructed by method.
    """
