"""Basis encoding: BasisEncoding, basis_encode and basis_encode_integer."""

import logging


logger: logging.Logger = ...

class BasisEncoding:
    """
    Basis encoding: the bit vector b becomes |b⟩ = X^{b_0} ⊗ X^{b_1} ⊗ … |0…0⟩, element i
    on qubit i. An integer of n_qubits binary digits puts its most significant digit on
    qubit 0.
    """

    def __init__(self, /) -> None: ...

    def encode(self, /, data):
        """
        X on every qubit whose element (as an integer) is 1; other values add nothing.
        """

    def encode_integer(self, /, value: int, n_qubits: int):
        """The basis state of `value` written with n_qubits binary digits."""

def basis_encode(data):
    """BasisEncoding().encode(data)."""

def basis_encode_integer(value, n_qubits):
    """BasisEncoding().encode_integer(value, n_qubits)."""
