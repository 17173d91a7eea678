"""The core circuit model: UnifiedCircuit, Gate, GateType and Parameter."""

import copy
import dataclasses
import json
import pickle

import numpy as np
import pytest

import lumenor.core
from lumenor.core import Gate, GateType, Parameter, UnifiedCircuit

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
