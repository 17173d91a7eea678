"""IonQNativeCompiler over real cirq.Circuit objects."""

import re
import typing

import cirq
import numpy as np
import pytest

import lumenor.optimization.gelvarin as gelvarin
from lumenor.optimization.gelvarin import IonQNativeCompiler

PI = np.pi
a, b, c = cirq.LineQubit.range(3)


def rebuilt(*ops):
    """The circuit the per-operation rewriting makes: each replacement appended in turn."""
    out = cirq.Circuit()
    for group in ops:
        out.append(group)
    return out


def transformed(circuit):
    """Cirq's three transformers, in the compiler's order and with its tolerance."""
    circuit = cirq.merge_single_qubit_gates_to_phxz(circuit)
    circuit = cirq.drop_empty_moments(circuit)
    return cirq.drop_negligible_operations(circuit, atol=1e-8)


def assert_same_up_to_phase(before, after):
    qubits = sorted(before.all_qubits())
    u = before.unitary(qubit_order=qubits, qubits_that_should_be_present=qubits)
    v = after.unitary(qubit_order=qubits, qubits_that_should_be_present=qubits)
    assert cirq.allclose_up_to_global_phase(u, v, atol=1e-8)


class FakeCZ(cirq.Gate):
    """A gate whose name reads "CZ" on other than two qubits: the CZ rule cannot unpack them."""

    def __init__(self, n):
        self.n = n

    def _num_qubits_(self):
        return self.n

    def _unitary_(self):
        return np.eye(2 ** self.n)

    def __str__(self):
        return "CZ"


@pytest.fixture
def level0():
    return IonQNativeCompiler(optimization_level=0)


class TestModule:
    def test_namespace(self):
        assert gelvarin.np is np and gelvarin.cirq is cirq
        assert (gelvarin.List, gelvarin.Tuple, gelvarin.Dict, gelvarin.Any) == (
            typing.List, typing.Tuple, typing.Dict, typing.Any)
        assert not hasattr(gelvarin, "logger")
        assert not [name for name in vars(gelvarin) if name.isupper()]

    def test_methods_in_order(self):
        names = [n for n in vars(IonQNativeCompiler) if not n.startswith("__")]
        assert names == ["compile", "_decompose_gate", "_decompose_rx", "_decompose_ry", "_decompose_rz",
                         "_decompose_pauli", "_decompose_h", "_decompose_cnot", "_decompose_cz",
                         "_optimize_circuit", "estimate_speedup", "stats"]
        assert IonQNativeCompiler.__bases__ == (object,)


class TestConstruction:
    def test_defaults(self):
        comp = IonQNativeCompiler()
        assert vars(comp) == {"optimization_level": 2, "circuits_compiled": 0,
                              "total_gates_before": 0, "total_gates_after": 0}
        assert list(vars(comp)) == ["optimization_level", "circuits_compiled", "total_gates_before",
                                    "total_gates_after"]

    @pytest.mark.parametrize("given, stored", [
        (2, 2), (0, 0), (7, 7), (-3, -3), (2.9, 2), (1.9, 1), (-1.5, -1), (True, 1), (False, 0),
        (np.int64(3), 3), (np.float32(2.5), 2), (np.float64(0.2), 0),
    ])
    def test_levels_are_integers(self, given, stored):
        level = IonQNativeCompiler(optimization_level=given).optimization_level
        assert level == stored and type(level) is int

    def test_exact_int_is_kept(self):
        big = 10 ** 30
        assert IonQNativeCompiler(big).optimization_level is big

    @pytest.mark.parametrize("given, name", [("2", "str"), (None, "NoneType"), (1j, "complex"), ([2], "list")])
    def test_non_numbers_refused(self, given, name):
        with pytest.raises(TypeError) as info:
            IonQNativeCompiler(optimization_level=given)
        assert str(info.value) == f"Argument 'optimization_level' has incorrect type (expected int, got {name})"


class TestGateRules:
    @pytest.mark.parametrize("op, expected", [
        (cirq.X(a), [cirq.rx(PI)(a)]),
        (cirq.Y(b), [cirq.ry(PI)(b)]),
        (cirq.Z(a), [cirq.rz(PI)(a)]),
        (cirq.H(a), [cirq.rz(PI)(a), cirq.ry(PI / 2)(a)]),
        (cirq.CNOT(a, b), [cirq.CNOT(a, b)]),
        (cirq.CNOT(b, a), [cirq.CNOT(b, a)]),
        (cirq.CZ(a, b), [cirq.H(b), cirq.CNOT(a, b), cirq.H(b)]),
        (cirq.CZ(c, a), [cirq.H(a), cirq.CNOT(c, a), cirq.H(a)]),
        (cirq.rx(0.3)(a), [cirq.rx(0.3)(a)]),
        (cirq.ry(-1.2)(a), [cirq.ry(-1.2)(a)]),
        (cirq.rz(7.0)(b), [cirq.rz(7.0)(b)]),
        ((cirq.X ** 0.5)(a), [(cirq.X ** 0.5)(a)]),
        (cirq.S(a), [cirq.S(a)]),
        (cirq.T(a), [cirq.T(a)]),
        (cirq.SWAP(a, b), [cirq.SWAP(a, b)]),
        (cirq.CCX(a, b, c), [cirq.CCX(a, b, c)]),
        (cirq.XPowGate(global_shift=0.3)(a), [cirq.XPowGate(global_shift=0.3)(a)]),
    ], ids=["x", "y", "z", "h", "cnot", "cnot-reversed", "cz", "cz-reversed", "rx", "ry", "rz", "sqrt-x",
            "s", "t", "swap", "toffoli", "shifted-x"])
    def test_rule(self, level0, op, expected):
        circuit = cirq.Circuit(op)
        out = level0.compile(circuit)
        assert list(out.all_operations()) == expected
        assert out == rebuilt(expected)
        assert_same_up_to_phase(circuit, out)

    def test_cz_rule_is_exact(self, level0):
        circuit = cirq.Circuit(cirq.CZ(a, b))
        np.testing.assert_allclose(cirq.unitary(level0.compile(circuit)), cirq.unitary(circuit), atol=1e-12)

    def test_symbolic_rotation_passes(self, level0):
        import sympy
        op = cirq.rx(sympy.Symbol("t"))(a)
        assert list(level0.compile(cirq.Circuit(op)).all_operations()) == [op]

    def test_measurement_passes_and_tags_are_dropped(self, level0):
        circuit = cirq.Circuit(cirq.X(a).with_tags("mine"), cirq.measure(a, b, key="m"))
        out = level0.compile(circuit)
        assert list(out.all_operations()) == [cirq.rx(PI)(a), cirq.measure(a, b, key="m")]
        assert all(not op.tags for op in out.all_operations())

    def test_operation_without_gate_passes(self, level0):
        sub = cirq.CircuitOperation(cirq.FrozenCircuit(cirq.X(a)))
        out = level0.compile(cirq.Circuit(sub, cirq.H(b)))
        assert list(out.all_operations()) == [sub, cirq.rz(PI)(b), cirq.ry(PI / 2)(b)]

    def test_rules_as_methods(self, level0):
        assert level0._decompose_h((a,)) == [cirq.rz(PI)(a), cirq.ry(PI / 2)(a)]
        assert level0._decompose_pauli(cirq.Y, (a,)) == [cirq.ry(PI)(a)]
        assert level0._decompose_pauli(cirq.S, (a,)) == [cirq.S(a)]
        assert level0._decompose_cz((b, a)) == [cirq.H(a), cirq.CNOT(b, a), cirq.H(a)]
        assert level0._decompose_gate(cirq.T, (a,)) == [cirq.T(a)]
        assert level0._decompose_rx(cirq.rx(0.1), (a,)) == [cirq.rx(0.1)(a)]

    def test_moments_are_rebuilt_by_append(self, level0):
        circuit = cirq.Circuit([cirq.Moment([cirq.H(a), cirq.X(b)]), cirq.Moment([cirq.CZ(a, b)])])
        out = level0.compile(circuit)
        assert out == rebuilt([cirq.rz(PI)(a), cirq.ry(PI / 2)(a)], [cirq.rx(PI)(b)],
                              [cirq.H(b), cirq.CNOT(a, b), cirq.H(b)])
        assert circuit == cirq.Circuit([cirq.Moment([cirq.H(a), cirq.X(b)]), cirq.Moment([cirq.CZ(a, b)])])


def random_circuit(seed, n_qubits):
    gates = {cirq.X: 1, cirq.Y: 1, cirq.Z: 1, cirq.H: 1, cirq.S: 1, cirq.T: 1, cirq.CNOT: 2, cirq.CZ: 2,
             cirq.SWAP: 2, cirq.rx(0.7): 1, cirq.ry(-0.4): 1, cirq.rz(1.3): 1}
    return cirq.testing.random_circuit(n_qubits, n_moments=12, op_density=0.8, gate_domain=gates,
                                       random_state=seed)


class TestLevels:
    @pytest.mark.parametrize("level", [2, 3, 10])
    def test_passes_from_level_two(self, level):
        circuit = cirq.Circuit(cirq.H(a), cirq.CZ(a, b), cirq.X(b), cirq.rz(0.0)(c), cirq.X(c))
        out = IonQNativeCompiler(level).compile(circuit)
        assert out == transformed(IonQNativeCompiler(0).compile(circuit))
        assert any(isinstance(op.gate, cirq.PhasedXZGate) for op in out.all_operations())

    @pytest.mark.parametrize("level", [1, 0, -1, 1.9])
    def test_no_passes_below_two(self, level):
        circuit = cirq.Circuit(cirq.H(a), cirq.X(a), cirq.CZ(a, b))
        assert IonQNativeCompiler(level).compile(circuit) == rebuilt(
            [cirq.rz(PI)(a), cirq.ry(PI / 2)(a)], [cirq.rx(PI)(a)], [cirq.H(b), cirq.CNOT(a, b), cirq.H(b)])

    def test_level_read_at_compile_time(self):
        comp = IonQNativeCompiler(0)
        comp.optimization_level = 2
        circuit = cirq.Circuit(cirq.H(a), cirq.H(a))
        assert comp.compile(circuit) == transformed(IonQNativeCompiler(0).compile(circuit))

    @pytest.mark.parametrize("seed", range(12))
    @pytest.mark.parametrize("level", [0, 2])
    def test_random_circuits_keep_their_unitary(self, seed, level):
        circuit = random_circuit(seed, 1 + seed % 5)
        out = IonQNativeCompiler(level).compile(circuit)
        assert_same_up_to_phase(circuit, out)

    def test_negligible_operations_dropped(self):
        circuit = cirq.Circuit(cirq.rz(1e-10)(a), cirq.H(b), cirq.H(b))
        out = IonQNativeCompiler().compile(circuit)
        assert out == transformed(IonQNativeCompiler(0).compile(circuit))
        assert list(out.all_operations()) == []


class TestTransformerFailures:
    @staticmethod
    def boom(*args, **kwargs):
        raise ValueError("transformer failed")

    def test_second_pass_fails(self, monkeypatch):
        circuit = cirq.Circuit(cirq.H(a), cirq.X(a), cirq.CZ(a, b))
        first = cirq.merge_single_qubit_gates_to_phxz(IonQNativeCompiler(0).compile(circuit))
        monkeypatch.setattr(cirq, "drop_empty_moments", self.boom)
        comp = IonQNativeCompiler()
        out = comp.compile(circuit)
        assert out == first
        assert comp.total_gates_after == len(list(first.all_operations()))

    def test_first_pass_fails(self, monkeypatch):
        circuit = cirq.Circuit(cirq.H(a), cirq.X(a))
        monkeypatch.setattr(cirq, "merge_single_qubit_gates_to_phxz", self.boom)
        comp = IonQNativeCompiler()
        assert comp.compile(circuit) == IonQNativeCompiler(0).compile(circuit)
        assert (comp.circuits_compiled, comp.total_gates_before, comp.total_gates_after) == (1, 2, 3)

    def test_third_pass_fails(self, monkeypatch):
        circuit = cirq.Circuit(cirq.H(a), cirq.X(a))
        expected = cirq.drop_empty_moments(cirq.merge_single_qubit_gates_to_phxz(IonQNativeCompiler(0).compile(circuit)))
        monkeypatch.setattr(cirq, "drop_negligible_operations", self.boom)
        assert IonQNativeCompiler().compile(circuit) == expected

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_interrupts_pass_through(self, monkeypatch, error):
        def interrupt(*args, **kwargs):
            raise error()
        monkeypatch.setattr(cirq, "drop_empty_moments", interrupt)
        comp = IonQNativeCompiler()
        with pytest.raises(error):
            comp.compile(cirq.Circuit(cirq.H(a)))
        assert comp.circuits_compiled == 0


class TestCounters:
    def test_new_compiler_stats(self):
        stats = IonQNativeCompiler().stats()
        assert stats == {"circuits_compiled": 0, "avg_gates_before": 0, "avg_gates_after": 0,
                         "gate_reduction": 0, "estimated_speedup": 1.0}
        assert list(stats) == ["circuits_compiled", "avg_gates_before", "avg_gates_after",
                               "gate_reduction", "estimated_speedup"]
        assert [type(v) for v in stats.values()] == [int, int, int, int, float]

    def test_lone_cz_at_level_zero(self, level0):
        level0.compile(cirq.Circuit(cirq.CZ(a, b)))
        stats = level0.stats()
        assert stats == {"circuits_compiled": 1, "total_gates_before": 1, "total_gates_after": 3,
                         "avg_gates_before": 1.0, "avg_gates_after": 3.0, "gate_reduction": -2.0,
                         "estimated_speedup": 0.3846153846153846, "optimization_level": 0}
        assert list(stats) == ["circuits_compiled", "total_gates_before", "total_gates_after",
                               "avg_gates_before", "avg_gates_after", "gate_reduction",
                               "estimated_speedup", "optimization_level"]

    def test_empty_circuits(self):
        comp = IonQNativeCompiler()
        assert comp.compile(cirq.Circuit()) == cirq.Circuit()
        assert comp.estimate_speedup() == 1.0
        comp.compile(cirq.Circuit())
        stats = comp.stats()
        assert (comp.circuits_compiled, comp.total_gates_before, comp.total_gates_after) == (2, 0, 0)
        assert stats["avg_gates_before"] == 0.0 and type(stats["avg_gates_before"]) is float
        assert stats["avg_gates_after"] == 0.0 and type(stats["avg_gates_after"]) is float
        assert stats["gate_reduction"] == 0 and type(stats["gate_reduction"]) is int
        assert stats["estimated_speedup"] == 1.0

    @pytest.mark.parametrize("before, after, expected", [
        (10, 5, 1.6666666666666667), (1, 3, 0.3846153846153846), (7, 7, 1.0), (10, 0, 5.000000000000001),
        (0, 0, 1.0), (0, 4, 1.0),
    ])
    def test_estimate_speedup(self, before, after, expected):
        comp = IonQNativeCompiler()
        comp.total_gates_before, comp.total_gates_after = before, after
        assert comp.estimate_speedup() == expected

    def test_counters_add_up(self, level0):
        level0.compile(cirq.Circuit(cirq.H(a), cirq.CNOT(a, b)))
        level0.compile(cirq.Circuit(cirq.X(a), cirq.Y(b), cirq.Z(c)))
        assert (level0.circuits_compiled, level0.total_gates_before, level0.total_gates_after) == (2, 5, 6)
        stats = level0.stats()
        assert (stats["avg_gates_before"], stats["avg_gates_after"]) == (2.5, 3.0)
        assert stats["gate_reduction"] == 1 - 3.0 / 2.5
        assert stats["estimated_speedup"] == 1 / (1 - (1 - 6 / 5) * 0.8)

    def test_reduction_at_level_two(self):
        comp = IonQNativeCompiler()
        circuit = cirq.Circuit(cirq.H(a), cirq.X(a), cirq.Z(a), cirq.H(a))
        out = comp.compile(circuit)
        assert comp.total_gates_after == len(list(out.all_operations())) < 4
        assert comp.stats()["optimization_level"] == 2

    @pytest.mark.parametrize("op, message", [
        (FakeCZ(3).on(a, b, c), "too many values to unpack (expected 2)"),
        (FakeCZ(1).on(a), "not enough values to unpack (expected 2, got 1)"),
    ], ids=["three-qubits", "one-qubit"])
    def test_failed_compile_leaves_counters(self, level0, op, message):
        level0.compile(cirq.Circuit(cirq.X(a)))
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            level0.compile(cirq.Circuit(cirq.H(a), op))
        assert (level0.circuits_compiled, level0.total_gates_before, level0.total_gates_after) == (1, 1, 1)


class TestOverrides:
    def test_rule_must_return_a_list(self):
        class Tuples(IonQNativeCompiler):
            def _decompose_h(self, qubits):
                return tuple(super()._decompose_h(qubits))

        with pytest.raises(TypeError) as info:
            Tuples(0).compile(cirq.Circuit(cirq.H(a)))
        assert str(info.value) == "Return value of '_decompose_h' has incorrect type (expected list, got tuple)"

    def test_rule_returning_none_reaches_append(self):
        class Nothing(IonQNativeCompiler):
            def _decompose_cnot(self, qubits):
                return None

        comp = Nothing(0)
        assert comp._decompose_gate(cirq.CNOT, (a, b)) is None
        with pytest.raises(TypeError):
            comp.compile(cirq.Circuit(cirq.CNOT(a, b)))
        assert comp.circuits_compiled == 0

    def test_methods_are_called_on_the_instance(self):
        calls = []

        class Traced(IonQNativeCompiler):
            def _decompose_gate(self, gate, qubits):
                calls.append(str(gate))
                return super()._decompose_gate(gate, qubits)

            def _decompose_pauli(self, gate, qubits):
                return [cirq.X(*qubits)]

            def _optimize_circuit(self, circuit):
                calls.append("optimize")
                return circuit

            def estimate_speedup(self):
                return 42.0

        comp = Traced()
        out = comp.compile(cirq.Circuit(cirq.X(a), cirq.T(b)))
        assert calls == ["X", "T", "optimize"]
        assert list(out.all_operations()) == [cirq.X(a), cirq.T(b)]
        assert comp.stats()["estimated_speedup"] == 42.0
