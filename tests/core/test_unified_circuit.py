"""The core circuit model: UnifiedCircuit, Gate, GateType and Parameter."""

import copy
import dataclasses
import gc
import inspect
import json
import pickle
import struct
import weakref

import numpy as np
import pytest
import qiskit
from memory_limited import SANITIZED, run_with_headroom

import lumenor.core
from lumenor.core import Gate, GateType, Parameter, UnifiedCircuit
from lumenor.core.unified_circuit import _append_packed

CORE_KINDS = ["H", "X", "Y", "Z", "S", "T", "SX", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "TOFFOLI", "CCX", "GPI", "GPI2", "MS"]


def bell():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


class TestGateType:
    def test_members_and_aliases(self):
        assert [m.name for m in GateType] == CORE_KINDS
        assert GateType.HADAMARD is GateType.H and GateType.PAULI_X is GateType.X
        assert GateType.PAULI_Y is GateType.Y and GateType.PAULI_Z is GateType.Z
        assert GateType.TOFFOLI is not GateType.CCX
        assert str(GateType.CNOT) == "GateType.CNOT" and GateType.CNOT.name == "CNOT"

    def test_hashable_and_equal_only_to_themselves(self):
        assert len({GateType.H, GateType.HADAMARD, GateType.X}) == 2
        assert GateType.H != "h"


class TestConstruction:
    def test_positional_and_keyword(self):
        for c in (UnifiedCircuit(3), UnifiedCircuit(n_qubits=3)):
            assert (c.n_qubits, c.gates, c.parameters, c._metadata, c.depth, c.n_parameters) == (3, [], {}, {}, 0, 0)

    def test_each_circuit_owns_its_containers(self):
        a, b = UnifiedCircuit(1), UnifiedCircuit(1)
        a._metadata["k"] = 1
        a.gates.append(Gate(GateType.H, [0]))
        assert b._metadata == {} and b.gates == []

    @pytest.mark.parametrize("bad, error", [(-1, ValueError), ("2", TypeError), (None, TypeError)])
    def test_bad_qubit_counts(self, bad, error):
        with pytest.raises(error):
            UnifiedCircuit(bad)

    def test_read_only_properties(self):
        c = bell()
        for name in ("depth", "n_parameters", "n_qubits"):
            with pytest.raises(AttributeError):
                setattr(c, name, 5)


class TestGates:
    def test_add_gate_appends_in_order(self):
        c = bell()
        c.add_gate(GateType.RX, targets=[1], parameters={"angle": 0.25})
        assert [(g.gate_type, g.targets) for g in c.gates] == [
            (GateType.H, [0]), (GateType.CNOT, [0, 1]), (GateType.RX, [1])]
        assert c.gates[2].parameters == {"angle": 0.25}
        assert c.gates[0].parameters == {} and not c.gates[0].parameters
        assert c.gates[0].controls == []

    def test_two_positional_arguments(self):
        c = UnifiedCircuit(2)
        c.add_gate(GateType.X, [1])
        assert c.gates[0].targets == [1]

    def test_positional_parameter_reads_and_qubits(self):
        g = Gate(GateType.RX, targets=[2], parameters={"angle": 0.7})
        assert g.parameters[0] == 0.7 and g.parameters["angle"] == 0.7
        assert g.qubits == [2]
        with pytest.raises(KeyError):
            g.parameters[1]
        assert g.parameters.get("missing", 0.0) == 0.0
        assert Gate(GateType.X, [0], controls=[1]).qubits == [0, 1]

    def test_gates_list_is_the_real_list(self):
        c = bell()
        extra = Gate(GateType.Z, [1])
        c.gates.append(extra)
        assert c.gates[-1] is extra
        c.gates = c.gates[:1]
        assert len(c.gates) == 1

    @pytest.mark.parametrize(
        "kind, targets, error",
        [
            (GateType.H, [2], ValueError),
            (GateType.H, [-1], ValueError),
            (GateType.H, [10**30], ValueError),
            (GateType.H, [-(10**30)], ValueError),
            (GateType.CNOT, [0, 0], ValueError),
            (GateType.CNOT, [0], ValueError),
            (GateType.TOFFOLI, [0, 1], ValueError),
            (GateType.H, (0,), TypeError),
            (GateType.H, [0.5], TypeError),
            (GateType.H, ["0"], TypeError),
            ("h", [0], TypeError),
            (None, [0], TypeError),
        ],
    )
    def test_refused_gates_leave_the_circuit_unchanged(self, kind, targets, error):
        c = UnifiedCircuit(2)
        with pytest.raises(error):
            c.add_gate(kind, targets=targets)
        assert c.gates == []

    def test_huge_qubit_is_named_in_the_message(self):
        with pytest.raises(ValueError, match=f"Qubit {10**30} out of range for circuit with 2 qubits"):
            UnifiedCircuit(2).add_gate(GateType.H, targets=[10**30])

    def test_numpy_integers_become_ints(self):
        c = UnifiedCircuit(2)
        c.add_gate(GateType.CNOT, targets=[np.int64(1), np.int32(0)])
        assert c.gates[0].targets == [1, 0] and all(type(q) is int for q in c.gates[0].targets)

    def test_parameters_must_be_a_mapping(self):
        with pytest.raises(TypeError, match="Argument 'parameters'"):
            UnifiedCircuit(1).add_gate(GateType.RX, targets=[0], parameters=[0.1])


class TestDepthAndCounts:
    @pytest.mark.parametrize(
        "gates, depth",
        [
            ([], 0),
            ([(GateType.H, [0]), (GateType.H, [1]), (GateType.H, [2])], 1),
            ([(GateType.H, [0]), (GateType.CNOT, [0, 1]), (GateType.H, [2])], 2),
            ([(GateType.H, [0]), (GateType.CNOT, [0, 1]), (GateType.CNOT, [1, 2]), (GateType.X, [0])], 3),
            ([(GateType.TOFFOLI, [0, 1, 2]), (GateType.H, [0]), (GateType.H, [1])], 2),
        ],
    )
    def test_depth_counts_layers(self, gates, depth):
        c = UnifiedCircuit(3)
        for kind, targets in gates:
            c.add_gate(kind, targets=targets)
        assert c.depth == depth

    def test_n_parameters(self):
        c = UnifiedCircuit(2)
        c.add_gate(GateType.RX, targets=[0], parameters={"angle": 0.1})
        c.add_gate(GateType.H, targets=[1])
        c.add_gate(GateType.RZ, targets=[1], parameters={"angle": 0.2})
        assert c.n_parameters == 2


def qiskit_depth(c):
    """The depth Qiskit gives the same gates: each gate on its targets and controls."""
    qubits = [q for g in c.gates for q in list(g.targets) + list(g.controls or [])]
    qc = qiskit.QuantumCircuit(max([c.n_qubits] + [q + 1 for q in qubits]))
    for g in c.gates:
        qs = [int(q) for q in list(g.targets) + list(g.controls or [])]
        if qs:
            qc.append(qiskit.circuit.Gate("g", len(qs), []), qs)
    return qc.depth()


def ladder(n=4, layers=3):
    c = UnifiedCircuit(n)
    for _ in range(layers):
        for q in range(n):
            c.add_gate(GateType.H, targets=[q])
        for q in range(n - 1):
            c.add_gate(GateType.CNOT, targets=[q, q + 1])
    return c


def packed(kind, qubits, angle=None):
    """One record of the model's packed gate form: kind, flags, reserved, three qubits, angle."""
    qs = list(qubits) + [0] * (3 - len(qubits))
    return struct.pack("<BBHiiid", list(GateType).index(kind), angle is not None, 0, *qs, angle or 0.0)


def set_second(c, g):
    c.gates[1] = Gate(GateType.CNOT, [2, 3])


def slice_assign(c, g):
    c.gates[1:3] = [Gate(GateType.CNOT, [0, 3])]


def free_qubit(g):
    return next(q for q in range(4) if q not in g.targets + g.controls)


def grown_targets(c, g):
    g.targets.append(free_qubit(g))


def in_place_targets(c, g):
    g.targets[0] = free_qubit(g)


def in_place_controls(c, g):
    g.controls.append(free_qubit(g))


def numpy_qubit(c, g):
    g.targets[0] = np.int64(free_qubit(g))


# Each change runs on the circuit, or on its last gate held from before, after the depth was
# read; the depth read next must follow it.
MUTATIONS = {
    "append": lambda c, g: c.gates.append(Gate(GateType.CNOT, [0, 1])),
    "extend": lambda c, g: c.gates.extend([Gate(GateType.H, [3]), Gate(GateType.CNOT, [2, 3])]),
    "insert": lambda c, g: c.gates.insert(0, Gate(GateType.CNOT, [0, 3])),
    "set item": set_second,
    "del item": lambda c, g: c.gates.__delitem__(0),
    "slice": slice_assign,
    "pop": lambda c, g: c.gates.pop(),
    "remove": lambda c, g: c.gates.remove(c.gates[4]),
    "reverse": lambda c, g: c.gates.reverse(),
    "sort": lambda c, g: c.gates.sort(key=lambda gate: -len(gate.targets)),
    "clear": lambda c, g: c.gates.clear(),
    "+=": lambda c, g: c.gates.__iadd__([Gate(GateType.X, [0])]),
    "*=": lambda c, g: c.gates.__imul__(2),
    "new list": lambda c, g: setattr(c, "gates", c.gates[::2]),
    "targets set": lambda c, g: setattr(g, "targets", [free_qubit(g)]),
    "targets in place": in_place_targets,
    "targets grown": grown_targets,
    "controls set": lambda c, g: setattr(g, "controls", [free_qubit(g)]),
    "controls in place": in_place_controls,
    "numpy qubit": numpy_qubit,
    "add_gate": lambda c, g: c.add_gate(GateType.CNOT, targets=[0, 3]),
    "bulk append": lambda c, g: _append_packed(c, packed(GateType.CNOT, [2, 3]) + packed(GateType.RZ, [1], 0.5)),
}


def read_after_reference(c):
    """The depth, read after the reference (which reads the gates) so that it is kept."""
    expected = qiskit_depth(c)
    assert c.depth == expected
    return expected


class TestDepthAfterChanges:
    @pytest.mark.parametrize("change", MUTATIONS.values(), ids=MUTATIONS.keys())
    def test_each_change_is_seen(self, change):
        c = ladder()
        last = c.gates[-1]
        for _ in range(2):
            read_after_reference(c)
            assert c.depth == c.depth  # read again, unchanged
            change(c, last)
            assert c.depth == qiskit_depth(c)

    def test_lists_held_from_before_the_reading(self):
        c = ladder()
        held_gates = c.gates
        held_targets = c.gates[-1].targets
        held_controls = c.gates[0].controls
        mine = [1]
        c.add_gate(GateType.H, targets=mine)
        for change in (lambda: held_gates.append(Gate(GateType.CNOT, [0, 1])), lambda: held_targets.__setitem__(0, 0),
                       lambda: held_controls.append(3), lambda: mine.__setitem__(0, 3)):
            read_after_reference(c)
            change()
            assert c.depth == qiskit_depth(c)

    def test_a_gate_shared_by_two_circuits(self):
        a, b = ladder(), UnifiedCircuit(4)
        shared = a.gates[0]
        b.gates.append(shared)
        b.add_gate(GateType.CNOT, targets=[0, 1])
        expected = (qiskit_depth(a), qiskit_depth(b))
        assert (a.depth, b.depth) == expected
        shared.targets[0] = 3
        assert (a.depth, b.depth) == (qiskit_depth(a), qiskit_depth(b))
        assert b.depth == 1

    def test_gates_added_one_by_one(self):
        # a Qiskit circuit built alongside is the reference, so the circuit's gates are not read
        c, qc = UnifiedCircuit(5), qiskit.QuantumCircuit(5)
        rng = np.random.default_rng(3)
        for i in range(150):
            a, b = (int(q) for q in rng.choice(5, size=2, replace=False))
            c.add_gate(GateType.CNOT, targets=[a, b])
            qc.cx(a, b)
            if i % 3:
                _append_packed(c, packed(GateType.H, [b]))
                qc.h(b)
            assert c.depth == qc.depth()

    def test_subclass_gates_and_refused_items(self):
        class Tagged(Gate):
            pass

        c = ladder()
        c.gates.append(Tagged(GateType.CNOT, [1, 3]))
        assert c.depth == qiskit_depth(c)
        c.gates.append("not a gate")
        with pytest.raises(TypeError, match="expected a Gate, got str"):
            c.depth
        c.gates[-1] = Gate.__new__(Gate)  # never initialised
        with pytest.raises(TypeError, match="expected a Gate"), pytest.warns(RuntimeWarning):
            c.depth
        c.gates.pop()
        c.gates[0].targets[0] = 2**70
        with pytest.raises(OverflowError):
            c.depth


class TestBulkAppend:
    def test_gates_equal_those_add_gate_makes(self):
        records = [(GateType.H, [0], None), (GateType.RZ, [1], 0.25), (GateType.RZ, [2], 0.25),
                   (GateType.CNOT, [2, 0], None), (GateType.TOFFOLI, [0, 1, 2], None), (GateType.RX, [1], -1.5)]
        bulk, one_by_one = UnifiedCircuit(3), UnifiedCircuit(3)
        _append_packed(bulk, b"".join(packed(*r) for r in records))
        for kind, qubits, angle in records:
            one_by_one.add_gate(kind, targets=qubits, parameters=None if angle is None else {"angle": angle})
        assert bulk.to_json() == one_by_one.to_json() and repr(bulk) == repr(one_by_one)
        assert [type(g.parameters).__name__ for g in bulk.gates] == ["GateParameters"] * 6
        assert bulk.gates[1].parameters[0] == 0.25 and bulk.gates[0].controls == []
        # every gate owns its lists and dictionary
        bulk.gates[1].parameters["angle"] = 9.0
        bulk.gates[3].targets.append(1)
        assert bulk.gates[2].parameters["angle"] == 0.25 and bulk.gates[5].targets == [1]

    def test_buffers_of_any_kind_and_nothing(self):
        c = UnifiedCircuit(2)
        record = packed(GateType.X, [1])
        for data in (b"", bytearray(record), memoryview(record * 2)):
            _append_packed(c, data)
        assert [g.targets for g in c.gates] == [[1]] * 3

    @pytest.mark.parametrize(
        "data, error, message",
        [
            (packed(GateType.H, [2]), ValueError, "Qubit 2 out of range for circuit with 2 qubits"),
            (packed(GateType.H, [-1]), ValueError, "Qubit -1 out of range"),
            (packed(GateType.CNOT, [1, 1]), ValueError, "Qubit 1 appears twice in one gate"),
            (b"\x63" + packed(GateType.H, [0])[1:], ValueError, "unknown gate kind code 99"),
            (packed(GateType.H, [0])[:1] + b"\x02" + packed(GateType.H, [0])[2:], ValueError, "unknown flags 2"),
            (packed(GateType.H, [0])[:-1], ValueError, "records of 24 bytes, got 47 bytes"),
            ("text", TypeError, "bytes-like object is required"),
        ],
    )
    def test_refused_records_append_nothing(self, data, error, message):
        c = UnifiedCircuit(2)
        with pytest.raises(error, match=message):
            _append_packed(c, packed(GateType.X, [0]) + data if isinstance(data, bytes) else data)
        assert c.gates == [] and c.depth == 0

    def test_only_circuits(self):
        with pytest.raises(TypeError, match="Argument 'circuit'"):
            _append_packed([], packed(GateType.X, [0]))


class Probe:
    """Weakly referenced: its death shows that the cycle holding it was freed."""


def freed(build):
    probe = Probe()
    alive = weakref.ref(probe)
    build(probe)
    del probe
    gc.collect()
    return alive() is None


class TestCollector:
    def test_gate_parameters_holding_the_gate(self):
        def build(probe):
            g = Gate(GateType.RX, [0], parameters={"angle": 0.1})
            g.parameters["self"], g.parameters["probe"] = g, probe
        assert freed(build)

    def test_circuit_metadata_holding_the_circuit(self):
        def build(probe):
            c = bell()
            c._metadata["self"], c._metadata["probe"] = c, probe
        assert freed(build)

    def test_cycle_through_a_gate_and_its_circuit(self):
        def build(probe):
            c = bell()
            c.gates[0].parameters["circuit"] = c
            c.parameters["p"] = probe
            c.gates[1].targets.append(c.gates[1])  # a qubit list changed in place holds anything
        assert freed(build)

    def test_controls_instance_attributes_and_subclasses(self):
        class Tagged(Gate):
            pass

        def build(probe):
            g = Tagged(GateType.X, [0], controls=[1])
            g.tag = (g, probe)
            c = UnifiedCircuit(2)
            c.extra = [c]
            c.gates.append(g)
            g.controls.append(c)
        assert freed(build)

    def test_the_collector_sees_what_they_hold(self):
        c = bell()
        g = c.gates[0]
        p = g.parameters
        assert p in gc.get_referents(g) and g.targets in gc.get_referents(g)
        assert c.gates in gc.get_referents(c) and c._metadata in gc.get_referents(c)
        assert gc.is_tracked(g) and gc.is_tracked(c)


class TestCopyAndBinding:
    def test_copy_is_independent(self):
        c = bell()
        c.parameters["theta"] = Parameter("theta", 0.5, True)
        c._metadata["m"] = 1
        d = c.copy()
        assert d is not c and d.n_qubits == 2 and repr(d) == repr(c)
        d.gates[0].targets.append(1)
        d.gates.append(Gate(GateType.X, [0]))
        d.parameters["theta"].value = 9.0
        assert c.gates[0].targets == [0] and len(c.gates) == 2 and c.parameters["theta"].value == 0.5
        assert copy.deepcopy(c).to_json() == c.to_json() and copy.copy(c).to_json() == c.to_json()

    def test_bind_parameters_returns_a_new_circuit(self):
        c = UnifiedCircuit(1)
        theta = Parameter("theta", 0.0, True)
        c.parameters["theta"] = theta
        c.add_gate(GateType.RY, targets=[0], parameters={"angle": theta})
        c.add_gate(GateType.RZ, targets=[0], parameters={"angle": "phi"})
        bound = c.bind_parameters({"theta": 0.3, "phi": 1})
        assert bound.gates[0].parameters["angle"] == 0.3
        assert bound.gates[1].parameters["angle"] == 1.0
        assert bound.parameters["theta"] == Parameter("theta", 0.3, False)
        assert c.gates[0].parameters["angle"] is theta and c.parameters["theta"].value == 0.0

    def test_bind_unknown_names_and_bad_values(self):
        c = UnifiedCircuit(1)
        c.parameters["a"] = Parameter("a")
        with pytest.raises(ValueError, match="Unknown parameter 'b'"):
            c.bind_parameters({"b": 1.0})
        with pytest.raises(TypeError):
            c.bind_parameters({"a": "x"})
        with pytest.raises(TypeError):
            c.bind_parameters([("a", 1.0)])

    def test_an_unknown_name_lists_the_names_the_circuit_takes(self):
        c = UnifiedCircuit(2)
        c.parameters["a"] = Parameter("a", 0.0, True)
        c.add_gate(GateType.RX, targets=[0], parameters={"angle": "theta"})
        c.add_gate(GateType.RY, targets=[1], parameters={"angle": Parameter("phi", 0.0, True)})
        c.add_gate(GateType.RZ, targets=[1], parameters={"angle": "theta"})
        with pytest.raises(ValueError) as info:
            c.bind_parameters({"thta": 0.3})
        assert str(info.value) == "Unknown parameter 'thta' (parameters of this circuit: ['a', 'theta', 'phi'])"
        with pytest.raises(ValueError) as info:
            UnifiedCircuit(1).bind_parameters({"x": 1.0})
        assert str(info.value) == "Unknown parameter 'x' (parameters of this circuit: [])"

    def test_parameter_is_a_record(self):
        p = Parameter("x")
        assert (p.name, p.value, p.is_symbolic) == ("x", 0.0, False)
        assert dataclasses.is_dataclass(p)
        with pytest.raises(TypeError):
            Parameter(1)


class TestJson:
    def circuit(self):
        c = UnifiedCircuit(3)
        c.add_gate(GateType.H, targets=[0])
        c.add_gate(GateType.RX, targets=[1], parameters={"angle": 0.1 + 0.2})
        c.add_gate(GateType.MS, targets=[0, 2], parameters={"phi0": 0.0, "phi1": 0.25, "theta": 0.25})
        c.add_gate(GateType.X, targets=[2], controls=[1])
        c.parameters["t"] = Parameter("t", 1.5, True)
        return c

    def test_round_trip_is_exact_and_deterministic(self):
        c = self.circuit()
        text = c.to_json()
        assert text == self.circuit().to_json()
        back = UnifiedCircuit.from_json(text)
        assert back.to_json() == text and repr(back) == repr(c)
        assert back.gates[1].parameters["angle"] == 0.1 + 0.2
        assert json.loads(text)["n_qubits"] == 3

    def test_text_is_canonical_json(self):
        c = self.circuit()
        c.gates[1].parameters["a\u00e9\"\n\x01"] = float("nan")
        c.gates[1].parameters["big"] = 2**70
        c.parameters['n\u00e9"'] = Parameter('n\u00e9"', float("-inf"), True)
        c._metadata["note"] = {"k": [1, 2.5]}
        text = c.to_json()
        canonical = json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        assert text == canonical
        assert UnifiedCircuit.from_json(text).gates[1].parameters["big"] == 2**70

    def test_equal_parameter_dicts_give_equal_text_whatever_their_order(self):
        a, b = UnifiedCircuit(1), UnifiedCircuit(1)
        a.add_gate(GateType.RX, targets=[0], parameters={"angle": 0.5, "x": 1})
        b.add_gate(GateType.RX, targets=[0], parameters={"x": 1, "angle": 0.5})
        assert a.to_json() == b.to_json()

    def test_different_circuits_give_different_text(self):
        base = self.circuit()
        other = self.circuit()
        other.gates[1].parameters["angle"] = 0.3
        moved = self.circuit()
        moved.gates[0].targets[0] = 1
        texts = {base.to_json(), other.to_json(), moved.to_json(), UnifiedCircuit(4).to_json()}
        reprs = {repr(base), repr(other), repr(moved)}
        assert len(texts) == 4 and len(reprs) == 3

    @pytest.mark.parametrize(
        "text",
        [
            "", "{", "[]", "null", '{"n_qubits": 2}', '{"n_qubits": -1, "gates": [], "parameters": {}}',
            '{"n_qubits": 2, "gates": [{"gate": "nope", "targets": [0]}], "parameters": {}}',
            '{"n_qubits": 2, "gates": [{"gate": "h", "targets": [5]}], "parameters": {}}',
            '{"n_qubits": 2, "gates": [{"gate": "h"}], "parameters": {}}',
            '{"n_qubits": 2, "gates": [7], "parameters": {}}',
            '{"n_qubits": 2, "gates": [{"gate": "h", "targets": "0"}], "parameters": {}}',
            "[" * 100000 + "]" * 100000,
        ],
        ids=lambda t: t[:30],
    )
    def test_malformed_text(self, text):
        with pytest.raises(ValueError, match="Invalid UnifiedCircuit JSON"):
            UnifiedCircuit.from_json(text)

    @pytest.mark.parametrize("flag, symbolic", [(True, True), (False, False), (1, True), (0, False), ("", False)])
    def test_a_parameters_symbolic_flag_is_read_by_its_truth(self, flag, symbolic):
        text = json.dumps({"n_qubits": 1, "gates": [], "parameters": {"t": {"value": 0.5, "is_symbolic": flag}}})
        p = UnifiedCircuit.from_json(text).parameters["t"]
        assert (p.value, p.is_symbolic) == (0.5, symbolic)

    def test_truncated_text(self):
        text = self.circuit().to_json()
        for cut in range(0, len(text) - 1, 7):
            with pytest.raises(ValueError):
                UnifiedCircuit.from_json(text[:cut])

    def test_from_json_needs_text(self):
        with pytest.raises(TypeError, match="expected str, got bytes"):
            UnifiedCircuit.from_json(b"{}")

    def test_pickle(self):
        c = self.circuit()
        assert pickle.loads(pickle.dumps(c)).to_json() == c.to_json()
        g = c.gates[1]
        assert repr(pickle.loads(pickle.dumps(g))) == repr(g)


class TestExtension:
    def test_class_accepts_attributes_at_run_time(self):
        def describe(self):
            return f"{self.n_qubits} qubits"

        UnifiedCircuit.describe = describe
        try:
            assert bell().describe() == "2 qubits"
        finally:
            del UnifiedCircuit.describe

    def test_package_reexports(self):
        import lumenor.core.unified_circuit as model

        assert lumenor.core.UnifiedCircuit is model.UnifiedCircuit and model.Parameter is Parameter


# Records for the packed-gate tests: every packable shape, angles repeated and changing.
RECORDS = [(GateType.H, [0], None), (GateType.RZ, [1], 0.25), (GateType.RZ, [2], 0.25), (GateType.CNOT, [2, 0], None),
           (GateType.TOFFOLI, [0, 1, 2], None), (GateType.RX, [1], -1.5), (GateType.SWAP, [3, 1], None),
           (GateType.RY, [3], 0.0), (GateType.MS, [0, 3], None), (GateType.RZ, [0], float("inf"))]


def bulk(records):
    return b"".join(packed(*r) for r in records)


def written_out(records):
    """What each gate must read: kind, targets, parameters, controls."""
    return [(k, list(q), {} if a is None else {"angle": a}, []) for k, q, a in records]


def fields(c):
    return [(g.gate_type, g.targets, dict(g.parameters), g.controls) for g in c.gates]


def qiskit_reference(n, records):
    """The same gates in a Qiskit circuit: its depth and unitary are the references."""
    qc = qiskit.QuantumCircuit(n)
    for kind, qs, angle in records:
        # Qiskit numbers qubit 0 as the lowest bit: qubit q of ours is its n - 1 - q
        wires = [n - 1 - q for q in qs]
        {GateType.H: lambda: qc.h(*wires), GateType.RZ: lambda: qc.rz(angle, *wires),
         GateType.RX: lambda: qc.rx(angle, *wires), GateType.RY: lambda: qc.ry(angle, *wires),
         GateType.CNOT: lambda: qc.cx(*wires), GateType.SWAP: lambda: qc.swap(*wires),
         GateType.TOFFOLI: lambda: qc.ccx(*wires),
         GateType.MS: lambda: qc.append(qiskit.circuit.Gate("ms", 2, []), wires)}[kind]()  # for depths only
    return qc


def eager_twin(n, data):
    """A circuit that receives `data` while its gates list is held: its gates are made at once."""
    c = UnifiedCircuit(n)
    held = c.gates
    _append_packed(c, data)
    assert len(held) == len(data) // 24  # the held list sees them at once
    return c


class TestPackedGates:
    """Gates appended in bulk to a circuit whose list nobody holds stay packed until read: every
    reading gives what the same gates made at once give."""

    def test_read_after_bulk_writes_equals_the_gates_made_at_once(self):
        lazy = UnifiedCircuit(4)
        for part in (RECORDS[:3], RECORDS[3:], RECORDS[:1]):
            _append_packed(lazy, bulk(part))
        records = RECORDS + RECORDS[:1]
        eager = eager_twin(4, bulk(records))
        assert fields(lazy) == fields(eager) == written_out(records)
        assert all(type(g) is Gate and type(g.parameters).__name__ == "GateParameters" for g in lazy.gates)
        assert all(type(q) is int for g in lazy.gates for q in g.targets)
        assert lazy.gates[1].parameters[0] == 0.25 and len({id(g.targets) for g in lazy.gates}) == len(records)

    def test_gates_read_are_the_circuit_s_own_and_stay_mutable(self):
        c = UnifiedCircuit(4)
        _append_packed(c, bulk(RECORDS))
        gates = c.gates
        assert c.gates is gates and c.gates[1] is gates[1]
        gates[1].parameters["angle"] = 9.0
        gates[3].targets[0] = 3
        del gates[0]
        assert c.gates[0].parameters["angle"] == 9.0 and c.gates[2].targets == [3, 0] and len(c.gates) == 9

    def test_mixed_add_gate_and_bulk_keep_their_order(self):
        c = UnifiedCircuit(4)
        _append_packed(c, bulk(RECORDS[:2]))
        first = c.add_gate(GateType.X, targets=[3])
        _append_packed(c, bulk(RECORDS[2:5]))
        c.add_gate(GateType.RX, targets=[2], parameters={"angle": 0.5})
        _append_packed(c, bulk(RECORDS[5:]))
        expected = (written_out(RECORDS[:2]) + [(GateType.X, [3], {}, [])] + written_out(RECORDS[2:5])
                    + [(GateType.RX, [2], {"angle": 0.5}, [])] + written_out(RECORDS[5:]))
        assert fields(c) == expected and c.gates[2] is first

    def test_gates_appended_to_the_list_directly_come_before_later_bulk_gates(self):
        c = UnifiedCircuit(4)
        _append_packed(c, bulk(RECORDS[:3]))
        c.gates.append(Gate(GateType.Z, [1]))  # the list is read, then dropped again
        _append_packed(c, bulk(RECORDS[3:4]))
        assert fields(c) == written_out(RECORDS[:3]) + [(GateType.Z, [1], {}, [])] + written_out(RECORDS[3:4])

    @pytest.mark.parametrize("holder", ["gates list", "slot of another object"])
    def test_a_held_list_sees_every_bulk_write(self, holder):
        c = UnifiedCircuit(4)
        _append_packed(c, bulk(RECORDS[:2]))
        held = c.gates if holder == "gates list" else {"g": c.gates}["g"]
        _append_packed(c, bulk(RECORDS[2:]))
        assert [(g.gate_type, g.targets) for g in held] == [(k, q) for k, q, _ in RECORDS]

    def test_depth_and_counts_before_and_after_reading(self):
        c = UnifiedCircuit(4)
        c.add_gate(GateType.H, targets=[3])
        _append_packed(c, bulk(RECORDS))
        records = [(GateType.H, [3], None)] + RECORDS
        qc = qiskit_reference(4, records)
        before = (c.depth, c.n_parameters)
        assert before == (qc.depth(), sum(a is not None for _, _, a in records))
        _append_packed(c, bulk(RECORDS[:4]))  # counted on from the depth read before
        qc = qiskit_reference(4, records + RECORDS[:4])
        assert c.depth == qc.depth()
        assert len(c.gates) == qc.size() and (c.depth, c.n_parameters) == (qc.depth(), before[1] + 2)

    def test_unitary_of_a_packed_circuit(self):
        records = [r for r in RECORDS if r[0] != GateType.MS and np.isfinite(r[2] or 0)]
        c = UnifiedCircuit(4)
        _append_packed(c, bulk(records))
        qc = qiskit_reference(4, records)
        ours = qiskit_reference(4, [(g.gate_type, g.targets, g.parameters.get("angle")) for g in c.gates])
        np.testing.assert_allclose(qiskit.quantum_info.Operator(ours).data, qiskit.quantum_info.Operator(qc).data,
                                   atol=1e-12)

    def test_copy_json_repr_and_pickle_of_a_packed_circuit(self):
        def made():
            c = UnifiedCircuit(4)
            c.add_gate(GateType.X, targets=[2])
            _append_packed(c, bulk(RECORDS))
            return c

        eager = eager_twin(4, b"")
        eager.add_gate(GateType.X, targets=[2])
        _append_packed(eager, bulk(RECORDS))
        assert len(eager.gates) == 11  # read: made into Gates
        expected_json, expected_repr = eager.to_json(), repr(eager)
        assert made().to_json() == expected_json and repr(made()) == expected_repr
        assert pickle.loads(pickle.dumps(made())).to_json() == expected_json
        for copied in (made().copy(), copy.copy(made()), copy.deepcopy(made())):
            assert fields(copied) == fields(eager) and (copied.depth, copied.n_parameters) == (eager.depth, 5)
        original = made()
        duplicate = original.copy()
        duplicate.gates[1].parameters["angle"] = 7.0
        duplicate.gates[4].targets[0] = 1
        _append_packed(duplicate, bulk(RECORDS[:1]))
        assert fields(original) == fields(eager) and len(duplicate.gates) == 12

    def test_bind_parameters_of_a_packed_circuit(self):
        c = UnifiedCircuit(4)
        c.add_gate(GateType.RZ, targets=[1], parameters={"angle": "t"})
        _append_packed(c, bulk(RECORDS))
        bound = c.bind_parameters({"t": 0.5})
        assert fields(bound) == [(GateType.RZ, [1], {"angle": 0.5}, [])] + written_out(RECORDS)

    def test_gates_replaced_while_packed(self):
        c = UnifiedCircuit(4)
        _append_packed(c, bulk(RECORDS))
        replacement = [Gate(GateType.X, [0]), Gate(GateType.CNOT, [0, 1])]
        c.gates = replacement
        assert c.gates is replacement and (c.depth, c.n_parameters) == (2, 0)
        _append_packed(c, bulk(RECORDS[:2]))
        assert fields(c) == [(GateType.X, [0], {}, []), (GateType.CNOT, [0, 1], {}, [])] + written_out(RECORDS[:2])
        c.gates = []
        assert c.to_json() == UnifiedCircuit(4).to_json() and c.depth == 0

    def test_finaliser_of_a_replaced_gate_reads_the_new_gates(self):
        c = UnifiedCircuit(4)
        seen = []

        class Reader:
            def __del__(self):
                seen.append(fields(c))

        c.add_gate(GateType.RX, targets=[0], parameters={"angle": 0.1, "reader": Reader()})
        _append_packed(c, bulk(RECORDS))
        c.gates = [Gate(GateType.X, [1])]
        assert seen == [[(GateType.X, [1], {}, [])]] and fields(c) == seen[0]

    def test_refused_records_leave_packed_gates_as_they_were(self):
        c = UnifiedCircuit(4)
        _append_packed(c, bulk(RECORDS[:3]))
        with pytest.raises(ValueError, match="Qubit 4 out of range"):
            _append_packed(c, bulk(RECORDS[3:5]) + packed(GateType.H, [4]))
        with pytest.raises(ValueError, match="Qubit 9 out of range"):
            c.add_gate(GateType.H, targets=[9])
        assert fields(c) == written_out(RECORDS[:3]) and c.depth == 1

    def test_subclass_circuits_get_their_gates_at_once(self):
        class Tagged(UnifiedCircuit):
            pass

        c = Tagged(4)
        _append_packed(c, bulk(RECORDS[:3]))
        assert fields(c) == written_out(RECORDS[:3])

    def test_collector_and_finalisers_during_the_making(self):
        # Cycles whose finalisers read the circuit lie ready for the collector, which would run
        # at the next allocation: each reading sees every gate, in order.
        c = UnifiedCircuit(4)
        _append_packed(c, bulk(RECORDS * 500))
        seen = []

        class Reader:
            def __del__(self):
                seen.append((len(c.gates), c.depth, c.gates[-1].gate_type))

        threshold, enabled = gc.get_threshold(), gc.isenabled()
        gc.collect()
        gc.disable()
        for _ in range(50):
            r = Reader()
            r.cycle = r
        del r
        gc.set_threshold(1, 1, 1)
        gc.enable()
        try:
            gates = c.gates
        finally:
            gc.set_threshold(*threshold)
            if not enabled:
                gc.disable()
        gc.collect()
        assert seen == [(5000, qiskit_reference(4, RECORDS * 500).depth(), GateType.RZ)] * 50
        assert fields(c) == written_out(RECORDS * 500) and gates is c.gates

    def test_the_collector_sees_a_circuit_with_packed_gates(self):
        def build(probe):
            c = UnifiedCircuit(4)
            _append_packed(c, bulk(RECORDS))
            c._metadata["self"], c.parameters["p"] = c, probe
        assert freed(build)
        c = UnifiedCircuit(4)
        _append_packed(c, bulk(RECORDS))
        assert gc.is_tracked(c) and c._metadata in gc.get_referents(c)


def gates_reached_through_the_collector(c):
    """Every list of the circuit's gates that the collector hands out: lists the circuit
    reports, and lists that hold a gate the circuit reports."""
    found = {}
    referents = gc.get_referents(c)
    for obj in referents:
        if type(obj) is list:
            found[id(obj)] = obj
        elif isinstance(obj, Gate):
            for holder in gc.get_referrers(obj):
                if type(holder) is list and holder is not referents:
                    found[id(holder)] = holder
    return list(found.values())


def write_bulk(c, records):
    _append_packed(c, bulk(records))


def write_one_by_one(c, records):
    for kind, qs, angle in records:
        if angle is None:
            c.add_gate(kind, targets=list(qs))
        else:
            c.add_gate(kind, targets=list(qs), parameters={"angle": angle})


def write_and_read(c, records):
    write_one_by_one(c, records)
    c.gates  # the list is read, then dropped again


WRITERS = pytest.mark.parametrize("write", [write_bulk, write_one_by_one, write_and_read],
                                  ids=["bulk", "add_gate", "add_gate, gates read"])


class TestGatesReachedThroughTheCollector:
    """A list or gate reached through the collector's introspection is the circuit's own."""

    @WRITERS
    def test_a_list_reached_through_the_collector_keeps_the_circuits_order(self, write):
        c = UnifiedCircuit(4)
        write(c, RECORDS[:4])
        extra = Gate(GateType.Z, [1])
        reached = gates_reached_through_the_collector(c)
        for lst in reached:
            lst.append(extra)
        write(c, RECORDS[4:])
        expected = written_out(RECORDS[:4]) + [(GateType.Z, [1], {}, [])] * bool(reached) + written_out(RECORDS[4:])
        assert fields(c) == expected
        for lst in reached:
            assert lst is c.gates

    @WRITERS
    def test_an_empty_circuits_list_reached_through_the_collector(self, write):
        c = UnifiedCircuit(4)
        lists = [o for o in gc.get_referents(c) if type(o) is list]
        del lists
        write(c, RECORDS[:3])
        extra = Gate(GateType.Z, [1])
        reached = gates_reached_through_the_collector(c)
        for lst in reached:
            lst.append(extra)
        expected = written_out(RECORDS[:3]) + [(GateType.Z, [1], {}, [])] * bool(reached)
        assert fields(c) == expected

    @WRITERS
    def test_depth_after_an_in_place_change_to_a_gate_reached_through_the_collector(self, write):
        records = [(GateType.H, [0], None), (GateType.H, [1], None), (GateType.RZ, [2], 0.5)]
        c = UnifiedCircuit(3)
        write(c, records)
        assert c.depth == 1
        changed = []
        for lst in gates_reached_through_the_collector(c) + [gc.get_referents(c)]:
            for gate in list(lst):
                if isinstance(gate, Gate) and gate.gate_type == GateType.H:
                    for targets in gc.get_referents(gate):
                        if type(targets) is list and targets == [1]:
                            targets[0] = 0  # H on qubit 1 becomes H on qubit 0
                            changed.append(gate)
        now = [(k, [0] if (k, q) == (GateType.H, [1]) and changed else q, a) for k, q, a in records]
        assert c.depth == c.copy().depth == qiskit_reference(3, now).depth()
        assert [(k, q) for k, q, _, _ in fields(c)] == [(k, q) for k, q, _ in now]

    def test_a_cycle_through_gates_kept_out_of_sight_is_freed(self):
        def build(probe):
            c = UnifiedCircuit(4)
            write_bulk(c, RECORDS[:3])
            c.add_gate(GateType.RX, targets=[0], parameters={"angle": probe})
            c.add_gate(GateType.H, targets=[1])
            probe.circuit = c
        assert freed(build)

    def test_gates_added_one_by_one_leave_nothing_for_the_collector(self):
        c = UnifiedCircuit(4)
        gc.collect()
        tracked = len(gc.get_objects())
        write_one_by_one(c, RECORDS * 200)
        assert len(gc.get_objects()) - tracked < 100
        assert fields(c) == written_out(RECORDS * 200)

    def test_a_gate_add_gate_returned_and_kept_stays_that_gate(self):
        c = UnifiedCircuit(4)
        kept = c.add_gate(GateType.CNOT, targets=[0, 1])
        write_one_by_one(c, RECORDS)
        kept.targets = [2, 3]
        last = c.add_gate(GateType.X, targets=[3])
        del last
        assert c.gates[0] is kept and fields(c) == [(GateType.CNOT, [2, 3], {}, [])] + written_out(RECORDS) + [
            (GateType.X, [3], {}, [])]


EMPTY = inspect.Parameter.empty


class TestSignatures:
    @pytest.mark.parametrize("name, parameters", [
        ("add_gate", {"self": EMPTY, "gate_type": EMPTY, "targets": EMPTY, "parameters": None, "controls": None}),
        ("bind_parameters", {"self": EMPTY, "values": EMPTY}),
        ("copy", {"self": EMPTY}),
        ("to_json", {"self": EMPTY}),
        ("from_json", {"text": EMPTY}),
    ])
    def test_the_operations_have_signatures(self, name, parameters):
        sig = inspect.signature(getattr(UnifiedCircuit, name))
        assert {p.name: p.default for p in sig.parameters.values()} == parameters
        assert list(sig.parameters) == list(parameters)

    def test_annotations_name_the_types(self):
        assert UnifiedCircuit.add_gate.__annotations__["gate_type"] == "GateType"
        assert UnifiedCircuit.add_gate.__annotations__["return"] == "Gate"
        assert UnifiedCircuit.from_json.__annotations__ == {"text": "str", "return": "UnifiedCircuit"}
        assert UnifiedCircuit.copy.__annotations__ == {"return": "UnifiedCircuit"}

    def test_add_gate_says_how_to_pass_an_angle(self):
        assert 'parameters={"angle": ' in UnifiedCircuit.add_gate.__doc__
        c = UnifiedCircuit(1)
        c.add_gate(GateType.RX, targets=[0], parameters={"angle": 0.5})
        assert c.gates[0].parameters["angle"] == 0.5


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime reserves more address space than the cap allows")
@pytest.mark.parametrize("headroom", [300 << 20, 500 << 20])
@pytest.mark.parametrize("gate", ["GateType.H, targets=[0]", "GateType.CNOT, targets=[0, 1]"])
def test_running_out_of_memory_while_adding_gates_is_a_memory_error(gate, headroom):
    # Gates are added until memory runs out: the failure is a MemoryError wherever it strikes
    # (also while the binding library's table of native instances grows), and the circuit can
    # still be read.
    done = run_with_headroom("from lumenor.core import UnifiedCircuit, GateType\n", f"""
        import os
        c = UnifiedCircuit(n_qubits=4)
        try:
            while True:
                c.add_gate({gate})
        except MemoryError:
            pass
        n = len(c.gates)
        del c
        os.write(1, b"MemoryError %d\\n" % (n > 1000))
    """, headroom=headroom, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "MemoryError 1\n"
