"""Feature maps: ZZFeatureMap, PauliFeatureMap and IQPFeatureMap."""

import inspect
import math

import numpy as np
import pytest

import lumenor.embeddings
from lumenor.core import GateType, UnifiedCircuit
from lumenor.embeddings.glimvar import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap


def gates(circuit):
    """(kind name, targets, angle or None) of every gate."""
    out = []
    for g in circuit.gates:
        angle = g.parameters.get("angle") if g.parameters else None
        out.append((g.gate_type.name, list(g.targets), angle))
    return out


def kinds(circuit):
    return [(k, t) for k, t, _ in gates(circuit)]


class TestZZFeatureMap:
    def test_package_reexports_it(self):
        assert lumenor.embeddings.ZZFeatureMap is ZZFeatureMap

    def test_two_features_one_repetition(self):
        got = gates(ZZFeatureMap(2, reps=1).encode([0.5, 1.0]))
        assert [g[:2] for g in got] == [("H", [0]), ("H", [1]), ("RZ", [0]), ("RZ", [1]),
                                        ("CNOT", [0, 1]), ("RZ", [1]), ("CNOT", [0, 1])]
        assert got[2][2] == 1.0 and got[3][2] == 2.0
        assert got[5][2] == pytest.approx(2 * (math.pi - 0.5) * (math.pi - 1.0))
        assert got[5][2] == pytest.approx(11.3144308414)

    def test_layer_structure_by_repetitions(self):
        c = ZZFeatureMap(3, reps=2, entanglement="linear").encode([0.1, 0.2, 0.3])
        assert kinds(c) == ([("H", [q]) for q in range(3)] + [("RZ", [q]) for q in range(3)]
                            + [("CNOT", [0, 1]), ("RZ", [1]), ("CNOT", [0, 1]),
                               ("CNOT", [1, 2]), ("RZ", [2]), ("CNOT", [1, 2])]
                            + [("RZ", [q]) for q in range(3)])
        three = ZZFeatureMap(2, reps=3).encode([0.1, 0.2])
        # H H | RZ RZ block | RZ RZ block | RZ RZ
        assert [k for k, _ in kinds(three)] == ["H", "H"] + ["RZ", "RZ", "CNOT", "RZ", "CNOT"] * 2 + ["RZ", "RZ"]

    @pytest.mark.parametrize("reps", [0, -2])
    def test_no_repetition_leaves_the_hadamards(self, reps):
        c = ZZFeatureMap(3, reps=reps, entanglement="ring").encode([1, 2, 3])
        assert kinds(c) == [("H", [0]), ("H", [1]), ("H", [2])]

    @pytest.mark.parametrize("pattern, n, pairs", [
        ("circular", 2, [(0, 1)]),
        ("circular", 3, [(0, 1), (1, 2), (2, 0)]),
        ("circular", 4, [(0, 1), (1, 2), (2, 3), (3, 0)]),
        ("linear", 4, [(0, 1), (1, 2), (2, 3)]),
        ("full", 4, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
        ("full", 1, []),
    ])
    def test_entangling_pairs(self, pattern, n, pairs):
        assert ZZFeatureMap(n, entanglement=pattern)._get_entangling_pairs() == pairs

    @pytest.mark.parametrize("pattern", ["ring", "Full", "LINEAR"])
    def test_unknown_pattern_fails_at_the_first_entangling_layer(self, pattern):
        fm = ZZFeatureMap(3, reps=1, entanglement=pattern)
        with pytest.raises(ValueError, match=f"^Unknown entanglement: {pattern}$"):
            fm.encode([1, 2, 3])

    def test_one_qubit_and_empty_maps(self):
        assert gates(ZZFeatureMap(1, reps=1).encode([0.3])) == [("H", [0], None), ("RZ", [0], pytest.approx(0.6))]
        empty = ZZFeatureMap(0).encode(np.array([]))
        assert empty.n_qubits == 0 and empty.gates == []

    def test_data_map_applies_to_every_angle_source(self):
        calls = []

        def half(v):
            calls.append(v)
            return v / 2

        c = ZZFeatureMap(2, reps=1, data_map_func=half).encode([0.4, 0.8])
        angles = [a for _, _, a in gates(c) if a is not None]
        assert angles[:2] == [0.4, 0.8]
        assert angles[2] == pytest.approx((math.pi - 0.4) * (math.pi - 0.8))
        assert len(calls) == 3

    def test_numpy_scalars_reach_the_gates_unconverted(self):
        c = ZZFeatureMap(2, reps=1).encode(np.array([0.5, 1.0]))
        angles = [g.parameters["angle"] for g in c.gates if g.parameters]
        assert all(type(a) is np.float64 for a in angles)

    @pytest.mark.parametrize("length", [3, 5])
    def test_wrong_length(self, length):
        with pytest.raises(ValueError, match=f"^Data dimension {length} != n_features 4$"):
            ZZFeatureMap(4).encode(np.zeros(length))

    def test_constructor_conversions_and_checks(self):
        fm = ZZFeatureMap(4.9, reps=2.0)
        assert (fm.n_features, fm.reps, fm.entanglement) == (4, 2, "full")
        assert fm.data_map_func(3.5) == 3.5
        for bad in (dict(n_features="4"), dict(n_features=2, reps="2"), dict(n_features=2, entanglement=None)):
            with pytest.raises(TypeError):
                ZZFeatureMap(**bad)

    def test_fields_are_read_at_each_encode(self):
        fm = ZZFeatureMap(2, reps=1)
        fm.reps = 0
        assert len(fm.encode([0, 0]).gates) == 2
        fm.n_features = 3
        assert fm.encode([0, 0, 0]).n_qubits == 3

    def test_subclass_overrides_the_internal_steps(self):
        class OnlyFirstPair(ZZFeatureMap):
            def _get_entangling_pairs(self):
                return [(1, 0)]

        c = OnlyFirstPair(3, reps=1).encode([0.1, 0.2, 0.3])
        assert kinds(c)[-3:] == [("CNOT", [1, 0]), ("RZ", [0]), ("CNOT", [1, 0])]

        class NoLayer(ZZFeatureMap):
            def _add_entangling_layer(self, circuit, data):
                circuit.add_gate(GateType.X, targets=[0])

        assert kinds(NoLayer(2, reps=1).encode([0, 0]))[-1] == ("X", [0])


class TestPauliFeatureMap:
    def test_defaults(self):
        x = [0.3, 0.5, 0.7]
        got = gates(PauliFeatureMap(3).encode(x))
        assert len(got) == 21
        rep = [("RZ", [0], 0.6), ("RZ", [1], 1.0), ("RZ", [2], 1.4),
               ("CNOT", [0, 1], None), ("RZ", [1], 2 * 0.3 * 0.5), ("CNOT", [0, 1], None),
               ("CNOT", [1, 2], None), ("RZ", [2], 2 * 0.5 * 0.7), ("CNOT", [1, 2], None)]
        assert got == [("H", [q], None) for q in range(3)] + rep + rep

    def test_signature_shows_the_default_list_and_each_map_gets_its_own(self):
        params = inspect.signature(PauliFeatureMap).parameters
        assert [(p.name, p.default) for p in params.values()] == [
            ("n_features", inspect.Parameter.empty), ("paulis", ["Z", "ZZ"]), ("reps", 2), ("entanglement", "linear")]
        a, b = PauliFeatureMap(2), PauliFeatureMap(2)
        assert a.paulis == ["Z", "ZZ"] and a.paulis is not b.paulis

    def test_full_pairs(self):
        fm = PauliFeatureMap(3, entanglement="full")
        assert fm._get_pairs() == [(0, 1), (0, 2), (1, 2)]
        assert len(fm.encode([1, 2, 3]).gates) == 27

    def test_circular_pairs_follow_the_zz_map(self):
        assert PauliFeatureMap(2, entanglement="circular")._get_pairs() == [(0, 1)]
        assert PauliFeatureMap(3, entanglement="circular")._get_pairs() == [(0, 1), (1, 2), (2, 0)]

    def test_unknown_pattern_is_refused_when_zz_needs_pairs(self):
        with pytest.raises(ValueError, match="^Unknown entanglement: ring$"):
            PauliFeatureMap(3, entanglement="ring").encode([1, 2, 3])
        # without "ZZ" the pattern is never examined
        assert len(PauliFeatureMap(3, paulis=["Z"], entanglement="ring").encode([1, 2, 3]).gates) == 9

    @pytest.mark.parametrize("paulis, expected", [
        (["X", "Y"], ["H"] * 2 + ["RX", "RX", "RY", "RY"] * 2),
        (["XX", "z"], ["H"] * 2),
        ([], ["H"] * 2),
        (["Z", "Z"], ["H"] * 2 + ["RZ"] * 8),
    ])
    def test_pauli_lists(self, paulis, expected):
        assert [k for k, _ in kinds(PauliFeatureMap(2, paulis=paulis).encode([0.1, 0.2]))] == expected

    def test_type_checks(self):
        with pytest.raises(TypeError, match="pauli"):
            PauliFeatureMap(3, paulis=["Z", 1]).encode([1, 2, 3])
        with pytest.raises(TypeError, match="paulis"):
            PauliFeatureMap(3, paulis=("Z",))
        with pytest.raises(TypeError, match="pauli"):
            PauliFeatureMap(2)._apply_pauli_rotation(UnifiedCircuit(2), 3, [0, 0])

    def test_subclass_overrides_the_internal_steps(self):
        class FirstPairReversed(PauliFeatureMap):
            def _get_pairs(self):
                return [(1, 0)]

        c = FirstPairReversed(3, paulis=["ZZ"], reps=1).encode([0.1, 0.2, 0.3])
        assert gates(c) == [("H", [0], None), ("H", [1], None), ("H", [2], None),
                            ("CNOT", [1, 0], None), ("RZ", [0], 2 * 0.2 * 0.1), ("CNOT", [1, 0], None)]

        calls = []

        class Recording(PauliFeatureMap):
            def _apply_pauli_rotation(self, circuit, pauli, data):
                calls.append(pauli)
                circuit.add_gate(GateType.X, targets=[0])

        # the override receives every entry as it is, text or not
        c = Recording(2, paulis=["Z", 5], reps=2).encode([0.1, 0.2])
        assert calls == ["Z", 5, "Z", 5]
        assert kinds(c) == [("H", [0]), ("H", [1])] + [("X", [0])] * 4

    def test_reps_zero_and_wrong_length(self):
        assert len(PauliFeatureMap(3, reps=0).encode([1, 2, 3]).gates) == 3
        with pytest.raises(ValueError, match="^Data dimension 2 != n_features 3$"):
            PauliFeatureMap(3).encode([1, 2])


@pytest.mark.parametrize("base, method, paulis", [
    (ZZFeatureMap, "_get_entangling_pairs", None),
    (PauliFeatureMap, "_get_pairs", ["ZZ"]),
])
@pytest.mark.parametrize("pairs, error, message", [
    ([(0,)], ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
    ([(0, 1, 2)], ValueError, r"^too many values to unpack \(expected 2\)$"),
    ([7], TypeError, "^cannot unpack non-iterable int object$"),
])
def test_pairs_of_an_override_unpack_as_python_unpacks_them(base, method, paulis, pairs, error, message):
    sub = type("Sub", (base,), {method: lambda self: pairs})
    options = {"paulis": paulis} if paulis else {}
    with pytest.raises(error, match=message):
        sub(2, reps=1, **options).encode([0.1, 0.2])
    # any iterable of two qubits is a pair, as in `i, j = pair`
    sub = type("Sub", (base,), {method: lambda self: [iter([1, 0])]})
    assert kinds(sub(2, reps=1, **options).encode([0.1, 0.2]))[-3:] == [("CNOT", [1, 0]), ("RZ", [0]), ("CNOT", [1, 0])]


class TestIQPFeatureMap:
    def test_two_qubits_one_repetition(self):
        got = gates(IQPFeatureMap(2, reps=1).encode([0.5, 1.5]))
        assert got == [("H", [0], None), ("H", [1], None), ("RZ", [0], 1.0), ("RZ", [1], 3.0),
                       ("H", [1], None), ("CNOT", [0, 1], None), ("RZ", [1], 1.5), ("CNOT", [0, 1], None),
                       ("H", [1], None), ("H", [0], None), ("H", [1], None)]

    @pytest.mark.parametrize("n, reps, count", [(1, 3, 5), (3, 2, 42), (2, 0, 4)])
    def test_gate_counts(self, n, reps, count):
        assert len(IQPFeatureMap(n, reps=reps).encode(np.ones(n)).gates) == count

    def test_wrong_length(self):
        with pytest.raises(ValueError, match="^Data dimension 2 != n_features 3$"):
            IQPFeatureMap(3).encode([1, 2])
