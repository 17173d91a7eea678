"""CALVENOR, the variational eigensolver, and ansatz factories for it."""

import logging
from typing import ClassVar

import numpy

import lumenor.core.unified_circuit
from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class CALVENORResult:
    """The outcome of CALVENOR.run."""

    def __init__(self, eigenvalue: float, optimal_parameters: numpy.ndarray, optimal_circuit: lumenor.core.unified_circuit.UnifiedCircuit, iteration_history: list, n_iterations: int, success: bool, message: str) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    eigenvalue: float

    iteration_history: list

    message: str

    n_iterations: int

    optimal_circuit: lumenor.core.unified_circuit.UnifiedCircuit

    optimal_parameters: numpy.ndarray

    success: bool

class CALVENOR:
    """
    The variational eigensolver: the lowest energy of a Hamiltonian of (coefficient, Pauli
    string) pairs over the states that ansatz_factory(params) prepares.

        CALVENOR(hamiltonian, ansatz_factory, optimizer_method="COBYLA",
                 max_iterations=1000, tol=1e-6).run(initial_parameters=None, backend=None)

    Energies are exact: from the built-in simulator (qubit q is bit q of the amplitude index)
    or from backend.execute(circuit), which returns the state in that layout. A backend of
    lumenor.backends that supports state vectors gives its state through get_state_vector.
    """

    def __init__(self, /, hamiltonian: list, ansatz_factory, optimizer_method: str = 'COBYLA', max_iterations: int = 1000, tol: float = 1e-06) -> None: ...

    def run(self, /, initial_parameters=None, backend=None):
        """
        Minimises the energy from initial_parameters (a random start sized by a probe when None).
        """

def create_hardware_efficient_ansatz(n_qubits: int, n_layers: int):
    """
    A factory of circuits with, per layer, RY and RZ on every qubit (2·n_qubits·n_layers
    values) and a CNOT chain 0-1, 1-2, ...
    """

def create_uccsd_ansatz(n_qubits: int, n_electrons: int):
    """
    A factory of circuits with X on the first n_electrons qubits and, for each occupied i and
    virtual a, CNOT(i, a) RY(a) CNOT(i, a): n_electrons·(n_qubits − n_electrons) values.
    """
