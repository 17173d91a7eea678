"""Basis encoding: BasisEncoding, basis_encode and basis_encode_integer."""

import numpy as np
import pytest

from lumenor.embeddings.zanthorel import BasisEncoding, basis_encode, basis_encode_integer


def x_targets(circuit):
    assert all(g.gate_type.name == "X" for g in circuit.gates)
    return [g.targets[0] for g in circuit.gates]


class TestBasisEncoding:
    def test_bits(self):
        c = BasisEncoding().encode([1, 0, 1])
        assert c.n_qubits == 3 and x_targets(c) == [0, 2]

    def test_values_are_truncated_and_only_ones_count(self):
        c = BasisEncoding().encode([0.7, 1.9, 2, -1, True])
        assert c.n_qubits == 5 and x_targets(c) == [1, 4]

    def test_empty(self):
        c = basis_encode([])
        assert c.n_qubits == 0 and c.gates == []

    @pytest.mark.parametrize("value, n, n_qubits, targets", [
        (5, 3, 3, [0, 2]), (5, 5, 5, [2, 4]), (7, 3, 3, [0, 1, 2]), (0, 0, 1, []), (5.9, 3.2, 3, [0, 2]),
    ])
    def test_integers_most_significant_digit_first(self, value, n, n_qubits, targets):
        for c in (BasisEncoding().encode_integer(value, n), basis_encode_integer(value, n)):
            assert c.n_qubits == n_qubits and x_targets(c) == targets

    @pytest.mark.parametrize("value, n, message", [
        (8, 3, "^Value 8 too large for 3 qubits$"),
        (1, 0, "^Value 1 too large for 0 qubits$"),
        (1, -2, "^Value 1 too large for -2 qubits$"),
        (-1, 3, "negative"),
        (0, -2, "n_qubits"),
        (2**80, 80, "^Value 1208925819614629174706176 too large for 80 qubits$"),
    ])
    def test_integer_errors(self, value, n, message):
        with pytest.raises(ValueError, match=message):
            basis_encode_integer(value, n)

    def test_argument_checks(self):
        with pytest.raises(TypeError, match="value"):
            basis_encode_integer("5", 3)
        with pytest.raises(TypeError, match="n_qubits"):
            BasisEncoding().encode_integer(5, None)
        with pytest.raises(TypeError):
            BasisEncoding(1)

    def test_functions_match_the_methods(self):
        data = np.array([0, 1, 1, 0])
        assert x_targets(basis_encode(data)) == x_targets(BasisEncoding().encode(data)) == [1, 2]
