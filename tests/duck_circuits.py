"""Circuits that only look like the core model's: the attributes the analysis modules read."""

from dataclasses import dataclass, field


@dataclass
class DuckGate:
    gate_type: object
    targets: list
    controls: object = None
    parameters: object = None


@dataclass
class DuckCircuit:
    n_qubits: int
    gates: list = field(default_factory=list)
    depth: int = 0
