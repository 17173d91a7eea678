"""
Gate fusion for core circuits: inverse pairs, rotation runs and one-qubit runs.
"""

import logging
from typing import ClassVar

from lumenor.core.unified_circuit import (
    Gate as Gate,
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class FusionOpportunity:
    """
    A run of gates that fewer gates can replace.

    FusionOpportunity(start_idx, end_idx, gate_types, qubits, description, savings)
    """

    def __init__(self, start_idx: int, end_idx: int, gate_types: list, qubits: list, description: str, savings: int) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    description: str

    end_idx: int

    gate_types: list

    qubits: list

    savings: int

    start_idx: int

class GateFuser:
    """
    Finds and applies fusion opportunities in one circuit, read afresh at every call.

        fuser = GateFuser(circuit)
        fused = fuser.apply_fusions()
    """

    def __init__(self, /, circuit) -> None: ...

    def find_fusion_opportunities(self, /) -> list:
        """
        The opportunities from the start of the circuit, none overlapping another.
        """

    def apply_fusions(self, /, opportunities: list | None = None):
        """
        A new circuit with the opportunities applied (all that the search finds by default);
        the circuit itself when the list is empty. A run no single core gate equals stays as it is.
        """

def identify_fusion_opportunities(circuit) -> list:
    """GateFuser(circuit).find_fusion_opportunities()."""

def fuse_rotation_gates(circuit):
    """The rotation runs applied; the circuit itself when there are none."""

def fuse_single_qubit_gates(circuit):
    """The one-qubit runs applied; the circuit itself when there are none."""
