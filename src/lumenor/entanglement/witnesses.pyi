"""
Entanglement witnesses: CHSH, the Bell witness, the PPT and CCNR criteria.
"""

import logging

from lumenor.entanglement.measures import (
    partial_transpose as partial_transpose
)


logger: logging.Logger = ...

def bell_inequality_test(measurements: dict, inequality: str = 'CHSH') -> tuple:
    """
    (|S|, |S| > 2) with S = E(a,b) − E(a,b') + E(a',b) + E(a',b'); missing correlators are 0.
    """

def witness_operator(state, witness_type: str = 'PPT') -> float:
    """"PPT": ppt_criterion(state); "Bell": Re tr((I/2 − |Φ+⟩⟨Φ+|) ρ)."""

def ppt_criterion(state, subsystem: int = 0) -> float:
    """
    The smallest eigenvalue of the partial transpose (negative: entangled).
    """

def ccnr_criterion(state) -> bool:
    """
    Whether the trace norm of the realigned matrix is at most 1 (False: entangled).
    """

class EntanglementWitness:
    """
    Runs the witness tests on one state.

        EntanglementWitness(state)
    """

    def __init__(self, /, state) -> None: ...

    def apply_all_tests(self, /) -> dict:
        """
        "ppt_criterion", "ccnr_criterion" and (4×4 only) "bell_witness" reports.
        """

    def is_entangled(self, /) -> bool:
        """
        Whether the PPT value is below −1e-6 (False when it cannot be computed).
        """

    def separability_test(self, /) -> tuple:
        """
        (separable, reason) from the PPT and then the CCNR criterion; ValueError when neither
        can be evaluated.
        """
