"""Entanglement measures of bipartite states given as numpy arrays."""

import logging


logger: logging.Logger = ...

def concurrence(state) -> float:
    """
    Two-qubit concurrence max(0, λ1 − λ2 − λ3 − λ4) of a 4×4 density matrix, the λ the
    square roots of the eigenvalues of ρ·(σy⊗σy)·ρ*·(σy⊗σy) in decreasing order.
    """

def negativity(state, subsystem: int = 0) -> float:
    """(‖ρ^Γ‖₁ − 1)/2 of a density matrix split as ⌊√dim⌋ × dim//⌊√dim⌋."""

def partial_transpose(state, dim_a: int, dim_b: int, subsystem: int = 0):
    """
    A new array, of the state's shape and element type, with A's indices exchanged
    (subsystem 0) or B's (any other value).
    """

def entropy_of_entanglement(state) -> float:
    """
    The von Neumann entropy in bits of the reduced state of A (a vector or a density matrix).
    """

def partial_trace(state, dim_a: int, dim_b: int, keep: int = 0):
    """
    The complex reduced state of A (keep 0, B traced out) or of B (any other value).
    """

def entanglement_of_formation(state) -> float:
    """The binary entropy of (1 + √(1 − C²))/2, C the concurrence."""

class EntanglementMeasure:
    """
    Every entanglement measure that applies to one state.

        EntanglementMeasure(state)
    """

    def __init__(self, /, state) -> None: ...

    def compute_all_measures(self, /) -> dict:
        """
        concurrence and entanglement_of_formation (4×4 only), negativity and, for a purity
        above 0.99, entropy_of_entanglement; None for a measure that fails.
        """

    def is_entangled(self, /, threshold: float = 1e-06) -> bool:
        """
        Whether the negativity exceeds threshold (False when it cannot be computed).
        """
