"""
Gate decomposition of UnifiedCircuit into a native gate set: GateDecomposer and decompose_to_native_gates.
"""

import logging

from lumenor.core.unified_circuit import (
    Gate as Gate,
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class GateDecomposer:
    """
    Rewrites circuits into a native gate set (default RX, RY, RZ and CNOT).

        GateDecomposer({GateType.RZ, GateType.SX, GateType.CNOT}).decompose(circuit)

    One pass, gate by gate: a native gate or one without a rule is kept as it is;
    a rule takes its first form whose gate kinds are all native. A gate with controls
    is kept as it is, with a warning: the rules hold for gates alone.
    """

    def __init__(self, /, native_gates: set | None = None) -> None: ...

    def is_native(self, /, gate_type) -> bool:
        """True when gate_type is in native_gates."""

    def decompose_gate(self, /, gate) -> list:
        """
        A new list of gates, in application order, equal to the gate up to a global phase.
        """

    def decompose(self, /, circuit):
        """A new circuit of the same width with every gate decomposed once."""

def decompose_to_native_gates(circuit, native_gates: set | None = None):
    """GateDecomposer(native_gates=native_gates).decompose(circuit)."""
