"""
Circuit identities, algebraic properties, symbolic analysis and FormalVerifier.
"""

import logging

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

def verify_circuit_identity(circuit1, circuit2, property_name: str = 'inverse') -> dict:
    """
    Whether two circuits are "inverse", "equivalent" (up to a global phase) or "commute".
    """

def check_algebraic_property(circuit, property_check, property_name: str = '') -> dict:
    """The truth of property_check(unitary), or the error it raised."""

def symbolic_circuit_analysis(circuit) -> dict:
    """
    Gate counts, neighbouring-gate patterns and algebraic facts of the circuit's unitary.
    """

class FormalVerifier:
    """
    Exact verification of circuits, transformations and decompositions through their unitaries.
    """

    def __init__(self, /, tolerance: float = 1e-10) -> None: ...

    def verify_relationship(self, /, circuit1, circuit2, relationship: str) -> dict:
        """verify_circuit_identity(circuit1, circuit2, relationship)."""

    def verify_transformation(self, /, input_circuit, output_circuit, transformation_name: str) -> dict:
        """
        Whether a transformation kept the circuit's function, and the gates it saved.
        """

    def verify_optimization(self, /, original, optimized) -> dict:
        """
        verify_transformation under the name "optimization", with the gates and depth saved.
        """

    def verify_decomposition(self, /, target_gate, decomposition) -> dict:
        """Whether a circuit implements a gate matrix up to a global phase."""

    def comprehensive_verification(self, /, circuit) -> dict:
        """
        Properties, symbolic analysis and the identity relation of one circuit.
        """
