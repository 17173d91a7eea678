"""
Marked-item search templates on core circuits: pimsorel_circuit, pimsorel_diffusion, create_oracle_from_bitstring and pimsorel_search.
"""

import logging

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

def pimsorel_circuit(n_qubits: int, oracle, n_iterations: int | None = None):
    """
    H on every qubit, then n_iterations times oracle(circuit) and the diffusion operator; by default max(1, int(π/4·√(2**n_qubits))) iterations.
    """

def pimsorel_diffusion(n_qubits: int):
    """A circuit of n_qubits qubits holding the diffusion operator alone."""

def create_oracle_from_bitstring(bitstring: str):
    """
    An oracle(circuit) that flips the phase of the basis state `bitstring` (character i for qubit i).
    """

def pimsorel_search(n_qubits: int, marked_states: list, n_iterations: int | None = None):
    """
    The search circuit whose oracle flips the phase of every bit string in marked_states, in list order.
    """
