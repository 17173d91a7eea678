"""
Commutation analysis of core circuits: the commutation table, a caching analyzer,
swaps of commuting gates and the grouping of commuting gates.
"""

import logging
from typing import Any, ClassVar

from lumenor.core.unified_circuit import (
    Gate as Gate,
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class CommutationCache:
    """
    The analyzer's answers by pair of gate positions (smaller first): a
    mapping from (int, int) to bool.
    """

    def __init__(self) -> None: ...

    def __len__(self) -> int: ...

    def __contains__(self, arg: object, /) -> bool: ...

    def __getitem__(self, arg: object, /) -> bool: ...

    def __setitem__(self, arg0: object, arg1: object, /) -> None: ...

    def get(self, key: object, default: object | None = None) -> object: ...

    def keys(self) -> list: ...

    def values(self) -> list: ...

    def items(self) -> list: ...

    def copy(self) -> dict:
        """The entries as a dict."""

    def __iter__(self) -> object: ...

    def __eq__(self, other: object, /) -> bool: ...

    def __repr__(self) -> str: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

class CommutationRelation:
    """
    Whether the gates at two positions commute, and why.

    CommutationRelation(gate1_idx, gate2_idx, commute, reason='')
    """

    def __init__(self, gate1_idx: int, gate2_idx: int, commute: Any, reason: str = '') -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    commute: Any

    gate1_idx: int

    gate2_idx: int

    reason: str

def can_commute(gate1, gate2) -> bool:
    """True when the two gates may be applied in either order."""

def commute_gates(circuit, idx1: int, idx2: int):
    """
    A new circuit with the gates at idx1 and idx2 exchanged; ValueError when they do not
    commute with each other and with every gate between them.
    """

def reorder_commuting_gates(circuit, optimize_for: str = 'depth'):
    """
    A new circuit; under "depth" mutually commuting gates are gathered into groups, any
    other text keeps the input order.
    """

class CommutationAnalyzer:
    """
    Commutation answers for the gates of one circuit, remembered by pair of positions.

        analyzer = CommutationAnalyzer(circuit)
        analyzer.check_commutation(0, 2)
    """

    def __init__(self, /, circuit) -> None: ...

    def analyze(self, /):
        """
        One CommutationRelation per pair of gates, (0, 1), (0, 2), ..., (1, 2), ...
        """

    def check_commutation(self, /, idx1: int, idx2: int) -> bool:
        """Whether the gates at the two positions commute (remembered per pair)."""

    def find_commuting_window(self, /, gate_idx: int, direction: str = 'forward'):
        """
        The positions next to gate_idx, nearest first, that commute with it, up to the first
        that does not ("forward" towards the end, anything else towards the start).
        """
