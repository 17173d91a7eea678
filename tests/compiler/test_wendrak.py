"""Gate decomposition into native gate sets: GateDecomposer and decompose_to_native_gates."""

import logging
import typing

import numpy as np
import pytest

from lumenor.compiler import wendrak
from lumenor.compiler.wendrak import GateDecomposer, decompose_to_native_gates
from lumenor.core import Gate, GateType, Parameter, UnifiedCircuit

PI = np.pi
G = GateType
LOGGER = "lumenor.compiler.wendrak"
DEFAULT = {G.RX, G.RY, G.RZ, G.CNOT}
IBM = {G.RZ, G.SX, G.CNOT}

# ---------------------------------------------------------------------------------------------
# Reference unitaries from the gate definitions (qubit 0 is the most significant bit).

PAULI_X = np.array([[0, 1], [1, 0]], dtype=complex)
PAULI_Y = np.array([[0, -1j], [1j, 0]])
PAULI_Z = np.diag([1.0 + 0j, -1.0])


def rotation(pauli, theta):
    return np.cos(theta / 2) * np.eye(2) - 1j * np.sin(theta / 2) * pauli


def controlled(m, controls):
    n = 2 ** controls * len(m)
    u = np.eye(n, dtype=complex)
    u[n - len(m):, n - len(m):] = m
    return u


FIXED = {
    G.H: np.array([[1, 1], [1, -1]]) / np.sqrt(2), G.X: PAULI_X, G.Y: PAULI_Y, G.Z: PAULI_Z,
    G.S: np.diag([1, 1j]), G.T: np.diag([1, np.exp(1j * PI / 4)]),
    G.SX: np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2,
    G.CNOT: controlled(PAULI_X, 1), G.CZ: np.diag([1, 1, 1, -1]), G.SWAP: np.eye(4)[[0, 2, 1, 3]],
    G.TOFFOLI: controlled(PAULI_X, 2),
}
ROTATIONS = {G.RX: PAULI_X, G.RY: PAULI_Y, G.RZ: PAULI_Z}


def unitary(n, gates):
    """The gates' unitary; a gate with controls acts where all of them are |1>."""
    u = np.eye(2 ** n, dtype=complex)
    for gate in gates:
        kind, qubits = gate.gate_type, list(gate.controls) + list(gate.targets)
        m = rotation(ROTATIONS[kind], gate.parameters["angle"]) if kind in ROTATIONS else FIXED[kind]
        m = controlled(m, len(gate.controls))
        k = len(qubits)
        t = np.tensordot(m.reshape([2] * (2 * k)), u.reshape([2] * n + [2 ** n]),
                         axes=(list(range(k, 2 * k)), list(qubits)))
        u = np.moveaxis(t, list(range(k)), list(qubits)).reshape(2 ** n, 2 ** n)
    return u


def assert_equal_up_to_phase(actual, expected):
    i = np.argmax(np.abs(expected))
    phase = actual.flat[i] / expected.flat[i]
    assert abs(abs(phase) - 1) < 1e-9, "not equal up to a global phase"
    np.testing.assert_allclose(actual, phase * expected, atol=1e-9)


def summary(gates):
    """(kind, targets, angle or None) of each gate."""
    return [(g.gate_type, g.targets, g.parameters["angle"] if g.parameters else None) for g in gates]


def circuit_of(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for kind, targets in gates:
        c.add_gate(kind, targets=targets)
    return c


def with_targets(kind, targets):
    """A gate whose target list does not match its kind (the model checks only at construction)."""
    gate = Gate(kind, targets=list(range({G.CZ: 2, G.SWAP: 2, G.TOFFOLI: 3}.get(kind, 1))))
    gate.targets = targets
    return gate


TDG = -PI / 4  # the adjoint of T, written as RZ(-π/4)
TOFFOLI_SEQUENCE = [
    (G.H, [2], None), (G.CNOT, [1, 2], None), (G.RZ, [2], TDG), (G.CNOT, [0, 2], None),
    (G.T, [2], None), (G.CNOT, [1, 2], None), (G.RZ, [2], TDG), (G.CNOT, [0, 2], None),
    (G.T, [1], None), (G.T, [2], None), (G.H, [2], None), (G.CNOT, [0, 1], None),
    (G.T, [0], None), (G.RZ, [1], TDG), (G.CNOT, [0, 1], None),
]

# (native set, source kind, targets, expected gates); None means the gate is kept.
RULES = [
    (DEFAULT, G.H, [1], [(G.RZ, [1], PI), (G.RY, [1], PI / 2)]),
    (DEFAULT, G.X, [0], [(G.RX, [0], PI)]),
    (DEFAULT, G.Y, [0], [(G.RY, [0], PI)]),
    (DEFAULT, G.Z, [2], [(G.RZ, [2], PI)]),
    (DEFAULT, G.S, [0], [(G.RZ, [0], PI / 2)]),
    (DEFAULT, G.T, [0], [(G.RZ, [0], PI / 4)]),
    (DEFAULT, G.SWAP, [2, 0], [(G.CNOT, [2, 0], None), (G.CNOT, [0, 2], None), (G.CNOT, [2, 0], None)]),
    (DEFAULT, G.TOFFOLI, [0, 1, 2], TOFFOLI_SEQUENCE),
    (DEFAULT, G.CZ, [0, 1], None),
    (IBM, G.H, [0], [(G.RZ, [0], PI / 2), (G.SX, [0], None), (G.RZ, [0], PI / 2)]),
    (IBM, G.X, [1], [(G.SX, [1], None), (G.SX, [1], None)]),
    (IBM, G.Y, [1], None),
    (IBM, G.Z, [1], [(G.RZ, [1], PI)]),
    (IBM, G.S, [1], [(G.RZ, [1], PI / 2)]),
    (IBM, G.T, [1], [(G.RZ, [1], PI / 4)]),
    (IBM, G.CZ, [1, 0], None),
    (IBM, G.SWAP, [0, 1], [(G.CNOT, [0, 1], None), (G.CNOT, [1, 0], None), (G.CNOT, [0, 1], None)]),
    ({G.RZ, G.RX}, G.Y, [0], [(G.RZ, [0], PI), (G.RX, [0], PI)]),
    ({G.CNOT, G.H}, G.CZ, [2, 1], [(G.H, [1], None), (G.CNOT, [2, 1], None), (G.H, [1], None)]),
    ({G.RZ, G.RY, G.SX}, G.H, [0], [(G.RZ, [0], PI), (G.RY, [0], PI / 2)]),
    (set(), G.X, [0], None),
    ({G.RY}, G.TOFFOLI, [2, 0, 1], None),
]
RULE_IDS = [f"{sorted(k.name for k in s)}-{kind.name}" for s, kind, _, _ in RULES]

# Every form of every rule, selected by the smallest native set that allows it.
FORMS = [
    ({G.RZ, G.RY}, G.H), ({G.SX, G.RZ}, G.H), ({G.RX}, G.X), ({G.SX}, G.X), ({G.RY}, G.Y),
    ({G.RZ, G.RX}, G.Y), ({G.RZ}, G.Z), ({G.RZ}, G.S), ({G.RZ}, G.T), ({G.CNOT, G.H}, G.CZ),
    ({G.CNOT}, G.SWAP), ({G.CNOT}, G.TOFFOLI),
]
TARGETS = {G.CZ: [2, 0], G.SWAP: [1, 2], G.TOFFOLI: [2, 0, 1]}


class TestModuleSetUp:
    def test_names(self):
        assert (wendrak.List, wendrak.Dict, wendrak.Optional) == (typing.List, typing.Dict, typing.Optional)
        assert wendrak.logging is logging and wendrak.np is np
        assert (wendrak.UnifiedCircuit, wendrak.GateType, wendrak.Gate) == (UnifiedCircuit, GateType, Gate)
        assert wendrak.logger is logging.getLogger(LOGGER)


class TestConstruction:
    def test_default_set_is_new_for_each_instance(self):
        a, b = GateDecomposer(), GateDecomposer(None)
        assert a.native_gates == DEFAULT and type(a.native_gates) is set
        assert a.native_gates is not b.native_gates

    def test_given_set_is_kept_itself(self):
        natives = set(IBM)
        for d in (GateDecomposer(natives), GateDecomposer(native_gates=natives)):
            assert d.native_gates is natives
        empty = set()
        assert GateDecomposer(empty).native_gates is empty

    class SetSubclass(set):
        pass

    @pytest.mark.parametrize("value, name", [
        ([G.RX], "list"), (frozenset({G.RX}), "frozenset"), ((G.RX,), "tuple"), (SetSubclass({G.RX}), "SetSubclass"),
        ({G.RX: 1}, "dict"), ("RX", "str"),
    ])
    def test_only_a_set_or_none(self, value, name):
        with pytest.raises(TypeError) as info:
            GateDecomposer(value)
        assert str(info.value) == f"Argument 'native_gates' has incorrect type (expected set, got {name})"

    def test_is_native(self):
        d = GateDecomposer()
        assert d.is_native(G.RX) is True and d.is_native(G.H) is False

    @pytest.mark.parametrize("call", [
        lambda d: d.decompose_gate(), lambda d: d.decompose(UnifiedCircuit(1), 1),
        lambda d: d.is_native(gate_type=G.H, extra=1), lambda d: d._decompose_x(),
    ], ids=["decompose_gate", "decompose", "is_native", "rule"])
    def test_wrong_arguments(self, call):
        with pytest.raises(TypeError):
            call(GateDecomposer())

    def test_wrong_argument_messages(self):
        d = GateDecomposer()
        with pytest.raises(TypeError, match=r"decompose_gate\(\) takes 2 positional arguments but 3 were given$"):
            d.decompose_gate(Gate(G.H, [0]), 2)
        with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'natives'$"):
            GateDecomposer(natives=set())


class TestRules:
    @pytest.mark.parametrize("natives, kind, targets, expected", RULES, ids=RULE_IDS)
    def test_rewrites(self, natives, kind, targets, expected, caplog):
        gate = Gate(kind, targets=targets)
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            out = GateDecomposer(natives).decompose_gate(gate)
        assert type(out) is list
        if expected is None:
            assert len(out) == 1 and out[0] is gate
        else:
            assert summary(out) == expected
            assert all(g is not gate and type(g) is Gate for g in out)
        assert caplog.records == []

    @pytest.mark.parametrize("natives, kind", FORMS, ids=[f"{k.name}-{sorted(x.name for x in s)}" for s, k in FORMS])
    def test_every_form_keeps_the_unitary(self, natives, kind):
        targets = TARGETS.get(kind, [1])
        gate = Gate(kind, targets=targets)
        out = GateDecomposer(natives).decompose_gate(gate)
        assert out != [gate]
        assert_equal_up_to_phase(unitary(3, out), unitary(3, [gate]))

    def test_rotations_hold_exactly_one_angle_and_fresh_lists(self):
        gate = Gate(G.H, targets=[0])
        first, second = GateDecomposer().decompose_gate(gate)
        assert dict(first.parameters) == {"angle": 3.141592653589793}
        assert dict(second.parameters) == {"angle": 1.5707963267948966}
        assert first.targets is not gate.targets and first.targets is not second.targets
        assert first.controls == [] and GateDecomposer().decompose_gate(Gate(G.SWAP, [0, 1]))[0].parameters == {}

    def test_rules_read_only_the_targets(self):
        gate = Gate(G.S, targets=[1], parameters={"angle": 9.0})
        (rz,) = GateDecomposer().decompose_gate(gate)
        assert summary([rz]) == [(G.RZ, [1], PI / 2)] and rz.controls == []

    @pytest.mark.parametrize("kind, targets, params", [
        (G.S, [1], None), (G.H, [2], None), (G.CZ, [2, 1], None), (G.TOFFOLI, [1, 2, 3], None),
        (G.RX, [1], {"angle": 0.4}), (G.CNOT, [1, 2], None),
    ], ids=["S", "H", "CZ", "TOFFOLI", "RX-native", "CNOT-native"])
    def test_controlled_gates_are_kept_with_a_warning(self, kind, targets, params, caplog):
        c = UnifiedCircuit(4)
        for q in range(4):
            c.add_gate(G.H, targets=[q])
        gate = c.add_gate(kind, targets=targets, parameters=params, controls=[0])
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            out = GateDecomposer().decompose(c)
        assert out.gates[-1] is gate
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert warnings[-1] == f"No decomposition rule for controlled {kind}, keeping as-is: {gate!r}"
        # the rest is decomposed as usual, and the circuit computes what it did
        assert all(g.gate_type in DEFAULT for g in out.gates[:-1])
        assert_equal_up_to_phase(unitary(4, out.gates), unitary(4, c.gates))

    def test_rule_methods_refuse_controlled_gates(self):
        gate = Gate(G.S, targets=[1], controls=[0])
        with pytest.raises(ValueError) as info:
            GateDecomposer()._decompose_s(gate)
        assert str(info.value) == f"_decompose_s cannot rewrite a controlled gate: {gate!r}"

    def test_one_qubit_gate_uses_its_first_target(self):
        out = GateDecomposer().decompose_gate(with_targets(G.H, [2, 0]))
        assert summary(out) == [(G.RZ, [2], PI), (G.RY, [2], PI / 2)]

    def test_rule_methods_can_be_called_directly(self):
        d = GateDecomposer(set())
        gate = Gate(G.Z, [0])
        assert d._decompose_z(gate) == [gate]
        assert summary(GateDecomposer()._decompose_t(gate)) == [(G.RZ, [0], PI / 4)]
        assert len(d._decompose_toffoli(Gate(G.TOFFOLI, [0, 1, 2]))) == 1
        assert summary(GateDecomposer({G.CNOT})._decompose_hadamard(Gate(G.H, [0]))) == [(G.H, [0], None)]


class TestPassThrough:
    @pytest.mark.parametrize("natives, kind, targets", [
        (DEFAULT, G.RX, [0]), (DEFAULT, G.CNOT, [0, 1]), ({G.H}, G.H, [0]), ({G.TOFFOLI}, G.TOFFOLI, [0, 1, 2]),
    ])
    def test_native_gates_pass_unchanged(self, natives, kind, targets, caplog):
        gate = Gate(kind, targets=targets, parameters={"angle": 0.1} if kind == G.RX else None)
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            assert GateDecomposer(natives).decompose_gate(gate) == [gate]
        assert caplog.records == []

    @pytest.mark.parametrize("kind, targets", [
        (G.SX, [0]), (G.CCX, [0, 1, 2]), (G.GPI, [1]), (G.GPI2, [0]), (G.MS, [0, 1]),
    ])
    def test_gates_without_a_rule_warn(self, kind, targets, caplog):
        gate = Gate(kind, targets=targets)
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            out = GateDecomposer().decompose_gate(gate)
        assert out == [gate] and out[0] is gate
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
            ("WARNING", f"No decomposition rule for GateType.{kind.name}, keeping as-is")]


class TestDecompose:
    def test_circuit_is_rewritten_in_order(self, caplog):
        c = circuit_of(3, (G.H, [0]), (G.CNOT, [0, 1]), (G.CZ, [1, 2]), (G.X, [2]))
        c.parameters["p"] = Parameter("p", 1.0, True)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            out = GateDecomposer().decompose(c)
        assert out is not c and out.n_qubits == 3 and out.parameters == {}
        assert summary(out.gates) == [(G.RZ, [0], PI), (G.RY, [0], PI / 2), (G.CNOT, [0, 1], None),
                                      (G.CZ, [1, 2], None), (G.RX, [2], PI)]
        assert out.gates[2] is c.gates[1] and out.gates[3] is c.gates[2]
        assert [r.getMessage() for r in caplog.records] == ["Decomposed 4 gates to 5 native gates"]

    def test_input_is_unchanged(self):
        c = circuit_of(2, (G.Y, [0]), (G.SWAP, [0, 1]))
        gates, before = c.gates, list(c.gates)
        GateDecomposer().decompose(c)
        assert c.gates is gates and c.gates == before and summary(c.gates) == [(G.Y, [0], None), (G.SWAP, [0, 1], None)]

    def test_empty_circuit(self, caplog):
        with caplog.at_level(logging.INFO, logger=LOGGER):
            out = GateDecomposer().decompose(UnifiedCircuit(4))
        assert (out.n_qubits, out.gates) == (4, [])
        assert [r.getMessage() for r in caplog.records] == ["Decomposed 0 gates to 0 native gates"]

    def test_single_pass(self):
        out = GateDecomposer().decompose(circuit_of(3, (G.TOFFOLI, [0, 1, 2])))
        assert summary(out.gates) == TOFFOLI_SEQUENCE  # its H and T gates are not decomposed again

    def test_later_changes_to_the_given_set_apply(self):
        natives = set(IBM)
        d = GateDecomposer(natives)
        assert [g.gate_type for g in d.decompose(circuit_of(1, (G.H, [0]))).gates] == [G.RZ, G.SX, G.RZ]
        natives.add(G.RY)
        assert summary(d.decompose(circuit_of(1, (G.H, [0]))).gates) == [(G.RZ, [0], PI), (G.RY, [0], PI / 2)]

    @pytest.mark.parametrize("natives", [DEFAULT, IBM, {G.RX, G.RZ, G.CNOT, G.H}], ids=["default", "ibm", "rx-rz-h"])
    @pytest.mark.parametrize("seed, n", [(seed, 1 + seed % 5) for seed in range(8)])
    def test_random_circuits_keep_their_unitary(self, natives, seed, n):
        rng = np.random.default_rng(seed)
        kinds = [G.H, G.X, G.Y, G.Z, G.S, G.T, G.SX] + ([G.CNOT, G.CZ, G.SWAP] if n > 1 else []) + (
            [G.TOFFOLI] if n > 2 else [])
        c = UnifiedCircuit(n)
        for _ in range(12):
            kind = kinds[rng.integers(len(kinds))]
            size = {G.CNOT: 2, G.CZ: 2, G.SWAP: 2, G.TOFFOLI: 3}.get(kind, 1)
            c.add_gate(kind, targets=[int(q) for q in rng.choice(n, size=size, replace=False)])
        out = GateDecomposer(natives).decompose(c)
        assert_equal_up_to_phase(unitary(n, out.gates), unitary(n, c.gates))

    def test_overridden_methods_are_used(self):
        class NoHadamard(GateDecomposer):
            def is_native(self, gate_type):
                return gate_type != G.H and super().is_native(gate_type)

            def _decompose_hadamard(self, gate):
                return (Gate(G.Z, targets=gate.targets), Gate(G.Z, targets=gate.targets))

            def decompose_gate(self, gate):
                return super().decompose_gate(gate) + [Gate(G.X, targets=[0])]

        out = NoHadamard({G.H}).decompose(circuit_of(1, (G.H, [0])))
        assert [g.gate_type for g in out.gates] == [G.Z, G.Z, G.X]


class TestErrors:
    @pytest.mark.parametrize("natives, kind, targets, message", [
        (DEFAULT, G.CZ, [0, 1, 2], "too many values to unpack (expected 2)"),
        (DEFAULT, G.SWAP, [0], "need more than 1 value to unpack"),
        (set(), G.SWAP, [], "need more than 0 values to unpack"),
        (DEFAULT, G.TOFFOLI, [0, 1], "need more than 2 values to unpack"),
        ({G.RY}, G.TOFFOLI, [0, 1, 2, 3], "too many values to unpack (expected 3)"),
        (DEFAULT, G.X, [], "GateType.X gate has no target qubit"),
    ], ids=["CZ-three", "SWAP-one", "SWAP-none", "TOFFOLI-two", "TOFFOLI-four", "X-none"])
    def test_bad_target_counts(self, natives, kind, targets, message, caplog):
        c = UnifiedCircuit(4)
        c.gates.append(Gate(G.H, [0]))
        c.gates.append(with_targets(kind, targets))
        with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(ValueError) as info:
            GateDecomposer(natives).decompose(c)
        assert str(info.value) == message
        assert caplog.records == []

    def test_native_gates_are_not_unpacked(self):
        gate = with_targets(G.CZ, [0, 1, 2])
        assert GateDecomposer({G.CZ}).decompose_gate(gate) == [gate]


class TestDecomposeToNativeGates:
    def test_default_set(self):
        c = circuit_of(3, (G.H, [0]), (G.SWAP, [1, 2]), (G.T, [2]), (G.SX, [1]))
        expected = summary(GateDecomposer().decompose(c).gates)
        assert summary(decompose_to_native_gates(c).gates) == expected
        assert summary(decompose_to_native_gates(c, None).gates) == expected
        assert summary(decompose_to_native_gates(circuit=c, native_gates=None).gates) == expected

    def test_given_set_and_the_empty_set(self, caplog):
        c = circuit_of(1, (G.X, [0]), (G.Z, [0]))
        assert summary(decompose_to_native_gates(c, {G.SX}).gates) == [(G.SX, [0], None), (G.SX, [0], None), (G.Z, [0], None)]
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            out = decompose_to_native_gates(c, set())
        assert out.gates == c.gates and out is not c and caplog.records == []

    @pytest.mark.parametrize("value, name", [([G.RX], "list"), (frozenset(), "frozenset"), ((), "tuple")])
    def test_refuses_other_collections_before_any_work(self, value, name, caplog):
        with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(TypeError) as info:
            decompose_to_native_gates(object(), value)
        assert str(info.value) == f"Argument 'native_gates' has incorrect type (expected set, got {name})"
        assert caplog.records == []

    def test_errors_reach_the_caller(self):
        c = UnifiedCircuit(2)
        c.gates.append(with_targets(G.SWAP, [0]))
        with pytest.raises(ValueError):
            decompose_to_native_gates(c)
        with pytest.raises(AttributeError):
            decompose_to_native_gates(object())
