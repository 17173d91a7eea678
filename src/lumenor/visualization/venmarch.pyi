"""
Circuit diagrams: text rows of box-drawing characters, layers, comparisons and LaTeX
for the quantikz package.
"""

import logging
from typing import Any, ClassVar

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class VisualizationConfig:
    """
    Settings of the circuit renderings; gate_symbols maps GateType members to symbols
    (the default table when None).
    """

    def __post_init__(self, /) -> None:
        """Fills gate_symbols with the default table when it is None."""

    def __init__(self, width: int = 80, show_measurements: bool = True, show_barriers: bool = True, gate_symbols: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    gate_symbols: Any

    show_barriers: bool

    show_measurements: bool

    width: int

class CircuitVisualizer:
    """Text, layer and LaTeX renderings of circuits under one configuration."""

    def __init__(self, /, config=None) -> None: ...

    def visualize(self, /, circuit):
        """The text diagram: one row per qubit, labelled q0, q1, ..."""

    def get_circuit_diagram(self, /, circuit) -> dict:
        """Qubit and gate counts, depth, layers and the text diagram."""

    def compare_circuits(self, /, circuit1, circuit2) -> dict:
        """
        Both text diagrams with their counts, and the differences (second minus first).
        """

    def export_latex(self, /, circuit):
        """The circuit as quantikz lines."""

def visualize_circuit(circuit, config=None):
    """CircuitVisualizer(config).visualize(circuit)."""
