"""
ULMERIC, the approximate optimisation algorithm, and problem Hamiltonians for it.
"""

import logging
from typing import ClassVar

import numpy

import lumenor.core.unified_circuit
from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class ULMERICResult:
    """The outcome of ULMERIC.run."""

    def __init__(self, optimal_cost: float, optimal_parameters: numpy.ndarray, optimal_circuit: lumenor.core.unified_circuit.UnifiedCircuit, optimal_solution: str, solution_probability: float, iteration_history: list, n_iterations: int, success: bool, message: str) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    iteration_history: list

    message: str

    n_iterations: int

    optimal_circuit: lumenor.core.unified_circuit.UnifiedCircuit

    optimal_cost: float

    optimal_parameters: numpy.ndarray

    optimal_solution: str

    solution_probability: float

    success: bool

class ULMERIC:
    """
    The approximate optimisation algorithm over a cost Hamiltonian of (coefficient, Pauli
    string) pairs, character i of a string acting on qubit i.

        ULMERIC(cost_hamiltonian, n_layers=1, mixer="X", optimizer_method="COBYLA",
                max_iterations=1000, tol=1e-6).run(initial_parameters=None, backend=None,
                                                   n_shots=1000) -> ULMERICResult

    The parameter vector is [beta1, gamma1, beta2, gamma2, ...]. Costs are averages over
    sampled bit strings (qubit 0 first), drawn from numpy's global generator on the built-in
    simulator or returned by backend.execute(circuit, n_shots=...); a backend of
    lumenor.backends is run as execute(circuit, shots=...) and its ExecutionResult's counts read.
    """

    def __init__(self, /, cost_hamiltonian: list, n_layers: int = 1, mixer: str = 'X', optimizer_method: str = 'COBYLA', max_iterations: int = 1000, tol: float = 1e-06) -> None: ...

    def run(self, /, initial_parameters=None, backend=None, n_shots: int = 1000):
        """
        Minimises the sampled cost from initial_parameters (uniform in [0, 2π) when None).
        """

def create_maxcut_hamiltonian(edges: list):
    """
    One term (0.5, Z on both nodes) per edge: the cost is half the edges minus the cut size,
    lowest at a maximum cut.
    """

def create_partition_hamiltonian(values: list):
    """One term (values[i]·values[j], Z on i and j) per pair i < j."""
