"""
Unitarity, reversibility, commutation and decomposition checks of circuits; PropertyVerifier.
"""

import logging

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

def is_unitary(matrix, tolerance: float = 1e-10) -> tuple:
    """
    (flag, deviation): deviation = |M^H M - I|_F, flag = deviation < tolerance;
    (False, inf) for a matrix that is not square.
    """

def is_reversible(circuit):
    """
    Whether the circuit converts to a unitary that passes is_unitary at 1e-10.
    """

def check_commutativity(gate1, gate2, targets1: list, targets2: list, n_qubits: int, **kwargs) -> tuple:
    """
    (flag, norm): the Frobenius norm of the commutator of two gates on an n-qubit register and
    whether it is below 1e-10. Keyword-only parameters1 and parameters2 give the gates'
    parameters (a rotation's angle).
    """

def verify_wendrak(original_gate, decomposed_circuit, tolerance: float = 1e-10) -> tuple:
    """
    (flag, details): whether the circuit implements the matrix up to a global phase.
    """

class PropertyVerifier:
    """Class for verifying various circuit properties."""

    def __init__(self, /, tolerance: float = 1e-10) -> None: ...

    def verify_unitarity(self, /, circuit) -> dict:
        """Unitarity of the circuit's unitary at the verifier's tolerance."""

    def verify_reversibility(self, /, circuit) -> dict:
        """Reversibility, and whether the gates can be rebuilt in reverse order."""

    def analyze_commutativity(self, /, circuit) -> dict:
        """Which pairs of the circuit's gates commute."""

    def verify_identity(self, /, circuit) -> dict:
        """Whether the circuit's unitary is the identity, global phase included."""

    def check_all_properties(self, /, circuit) -> dict:
        """The four reports and their summary."""
