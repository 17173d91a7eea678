"""
Process tomography: Pauli transfer and chi matrices from input and output states.
"""

import logging


logger: logging.Logger = ...

class ProcessTomography:
    """
    Input and output density matrices of a process and the process they give.

        ProcessTomography(n_qubits, input_states=None)

    Pauli strings are ordered I, X, Y, Z per qubit, qubit 0 the most significant.
    """

    def __init__(self, /, n_qubits: int, input_states: list | None = None) -> None: ...

    def add_input_output(self, /, input_state, output_state) -> None:
        """Records one pair, uncopied."""

    def reconstruct_chi_matrix(self, /):
        """χ of E(ρ) = Σ χ_mn P_m ρ P_n (trace 1 for a trace-preserving process)."""

    def reconstruct_pauli_transfer_matrix(self, /):
        """
        R_ij = tr(P_i E(P_j))/2^n, the least-squares fit of the recorded pairs.
        """

    def process_fidelity(self, /, target_process):
        """Re tr(χ · target_process) clipped to [0, 1]."""

    def average_gate_fidelity(self, /):
        """The mean of Re tr(input · output) over the pairs (0.0 without pairs)."""

def generate_input_states(n_qubits: int) -> list:
    """The 6^n products of the six Pauli eigenstates, first qubit slowest."""

def pauli_transfer_matrix(input_output_pairs: list, n_qubits: int):
    """The Pauli transfer matrix fitted to the pairs."""

def chi_matrix_reconstruction(input_output_pairs: list, n_qubits: int):
    """The chi matrix fitted to the pairs."""

def reconstruct_process(quantum_process, n_qubits: int, n_measurements: int = 100) -> dict:
    """
    Runs the process on generate_input_states(n_qubits) and returns "chi_matrix", "ptm"
    and "average_fidelity".
    """
