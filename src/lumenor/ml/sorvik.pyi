"""
Template-and-binding cache of gate-dictionary circuits, with its statistics report.
"""

import logging
from typing import ClassVar


logger: logging.Logger = ...

class CircuitTemplate:
    """
    A circuit's gate list with numbered parameter slots for its rotations and phases:
    CircuitTemplate(structure_hash, gate_sequence, n_qubits, n_parameters, metadata).
    """

    def __init__(self, structure_hash: str, gate_sequence: list, n_qubits: int, n_parameters: int, metadata: dict) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    gate_sequence: list

    metadata: dict

    n_parameters: int

    n_qubits: int

    structure_hash: str

class SmartCircuitCache:
    """
    Caches circuits of one structure (named by the caller's structure key): the first build
    becomes a template whose rotation and phase values are slots, later parameter sets are
    bound into it without calling the builder, and each bound circuit is kept under its
    parameter hash.

        cache = SmartCircuitCache(max_templates=100, max_bound_circuits=1000)
        circuit = cache.get_or_build('ansatz', params, inputs, builder, n_qubits=4)
        cache.get_stats()
    """

    def __init__(self, max_templates: object = 100, max_bound_circuits: object = 1000, enable_statistics: object = True) -> None: ...

    @property
    def max_templates(self) -> object: ...

    @max_templates.setter
    def max_templates(self, arg: object, /) -> None: ...

    @property
    def max_bound_circuits(self) -> object: ...

    @max_bound_circuits.setter
    def max_bound_circuits(self, arg: object, /) -> None: ...

    @property
    def enable_statistics(self) -> object: ...

    @enable_statistics.setter
    def enable_statistics(self, arg: object, /) -> None: ...

    @property
    def template_cache(self) -> object: ...

    @template_cache.setter
    def template_cache(self, arg: object, /) -> None: ...

    @property
    def bound_cache(self) -> object: ...

    @bound_cache.setter
    def bound_cache(self, arg: object, /) -> None: ...

    @property
    def template_hits(self) -> int: ...

    @template_hits.setter
    def template_hits(self, arg: object, /) -> None: ...

    @property
    def template_misses(self) -> int: ...

    @template_misses.setter
    def template_misses(self, arg: object, /) -> None: ...

    @property
    def bound_hits(self) -> int: ...

    @bound_hits.setter
    def bound_hits(self, arg: object, /) -> None: ...

    @property
    def bound_misses(self) -> int: ...

    @bound_misses.setter
    def bound_misses(self, arg: object, /) -> None: ...

    @property
    def total_time_saved_ms(self) -> float: ...

    @total_time_saved_ms.setter
    def total_time_saved_ms(self, arg: object, /) -> None: ...

    def get_or_build(self, /, structure_key: str, parameters, input_data, builder_func, n_qubits: int, metadata: dict | None = None):
        """
        The stored circuit for these parameters and inputs (a bound hit), else the structure's
        template bound to the parameters (a template hit), else the builder's circuit, whose
        template is kept when binding it reproduces that circuit.
        """

    def clear(self, /) -> None:
        """Empties both maps; the counters stay."""

    def clear_bound_cache(self, /) -> None:
        """Empties the bound map; templates and counters stay."""

    def get_stats(self, /) -> dict:
        """
        Sizes, hits, misses and hit rates of both maps, time saved and estimated memory.
        """

    def print_stats(self, /) -> None:
        """Deprecated: warns, then log_stats()."""

    def log_stats(self, /) -> None:
        """Logs the 17-line statistics report at info level."""

def example_circuit_builder(parameters, input_data):
    """
    Four RY rotations from parameters[0..3], then a CNOT chain over 4 qubits.
    """
