"""
Circuit unitaries and equivalence of unitaries, states and circuits up to a global phase.
"""

import logging

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

def check_unitary_equivalence(U1, U2, tolerance: float = 1e-10) -> tuple:
    """
    (flag, distance): distance = 1 - |tr(U1^H U2)| / (|U1|_F |U2|_F), flag = distance < tolerance.
    Matrices of different shapes give (False, inf).
    """

def check_state_equivalence(state1, state2, tolerance: float = 1e-10) -> tuple:
    """(flag, distance): distance = 1 - |<s1|s2>| of the normalised states."""

def check_circuit_equivalence(circuit1, circuit2, tolerance: float = 1e-10) -> tuple:
    """
    (flag, details): the equivalence of the two circuits' unitaries up to a global phase.
    """

def circuits_equal_up_to_phase(circuit1, circuit2, tolerance: float = 1e-10):
    """The flag of check_circuit_equivalence."""

class EquivalenceChecker:
    """Class for checking various types of equivalence."""

    def __init__(self, /, tolerance: float = 1e-10) -> None: ...

    def check_unitary(self, /, U1, U2) -> dict:
        """
        Equivalence, distance, global phase and Frobenius difference of two unitaries.
        """

    def check_circuit(self, /, circuit1, circuit2) -> dict:
        """
        Equivalence of two circuits, with tests on the first four basis states.
        """

    def compare_multiple_circuits(self, /, circuits: list) -> dict:
        """The pairwise equivalence matrix of a list of circuits."""
