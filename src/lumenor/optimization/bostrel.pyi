"""
Peephole optimisation of core circuits: template matching with the standard table,
and merging of rotation runs.
"""

import logging
from typing import ClassVar

from lumenor.core.unified_circuit import (
    Gate as Gate,
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class OptimizationTemplate:
    """
    A pattern of gate types and the gate types that replace a run following it.

    OptimizationTemplate(name, pattern, replacement, pattern_qubits, description, savings);
    pattern_qubits 1: every gate of a run acts on the first gate's qubit; otherwise every
    gate of a run has the first gate's targets.
    """

    def __init__(self, name: str, pattern: list, replacement: list, pattern_qubits: int, description: str, savings: int) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    description: str

    name: str

    pattern: list

    pattern_qubits: int

    replacement: list

    savings: int

def standard_templates() -> list:
    """The nine standard templates, new records at every call."""

class TemplateOptimizer:
    """
    Applies a list of templates (the standard table to start with) to one circuit.

        opt = TemplateOptimizer(circuit)
        opt.add_template(create_optimization_template("xx", [GateType.X, GateType.X], []))
        smaller = opt.apply_templates()
    """

    def __init__(self, /, circuit) -> None: ...

    def add_template(self, /, template) -> None:
        """Appends a template; it loses ties against the templates before it."""

    def find_matches(self, /) -> list:
        """(start index, template) pairs, grouped by template in list order."""

    def apply_templates(self, /):
        """
        A new circuit with every applicable match replaced, or the circuit itself when none matches.
        """

def match_and_replace_templates(circuit, templates: list | None = None):
    """
    TemplateOptimizer(circuit).apply_templates() with the given templates (the standard table by default).
    """

def create_optimization_template(name: str, pattern_gates: list, replacement_gates: list, description: str = ''):
    """
    An OptimizationTemplate on one qubit; savings is the difference of the lengths.
    """

def apply_peephole_optimization(circuit):
    """The standard templates applied once."""

def optimize_rotation_sequences(circuit):
    """
    A new circuit in which each run of rotations of one axis on one qubit is one rotation by
    the sum of the angles, dropped when that sum is within 1e-10 of zero.
    """
