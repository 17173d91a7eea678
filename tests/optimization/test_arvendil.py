"""Gate fusion: inverse pairs, rotation runs and one-qubit runs."""

import dataclasses
import math

import numpy as np
import pytest

from lumenor.core import GateType, UnifiedCircuit
from lumenor.optimization.arvendil import (FusionOpportunity, GateFuser, fuse_rotation_gates,
                                           fuse_single_qubit_gates, identify_fusion_opportunities)
from pass_circuits import (RANDOM_CASES, assert_computes_the_same, case_id, circ, g, matrix, planted_circuit,
                           same_up_to_phase, snapshot, texts)

G = GateType
INVERSE = "Cancel inverse gates"


def found(c):
    return [(o.start_idx, o.end_idx, [k.name for k in o.gate_types], o.qubits, o.description, o.savings)
            for o in identify_fusion_opportunities(c)]


class TestSearch:
    @pytest.mark.parametrize("gates, expected", [
        ([], []),
        ([g("X", 0), g("X", 0)], [(0, 1, ["X", "X"], [0], INVERSE, 2)]),
        ([g("H", 0)] * 3, [(0, 1, ["H", "H"], [0], INVERSE, 2)]),
        ([g("X", 0), g("X", 1)], []),
        ([g("CNOT", 0, 1), g("CNOT", 1, 0)], []),
        ([g("SWAP", 0, 1), g("SWAP", 1, 0)], []),
        ([g("CNOT", 0, 1), g("CNOT", 0, 1)], [(0, 1, ["CNOT", "CNOT"], [0, 1], INVERSE, 2)]),
        ([g("RX", 0), g("RX", 0)], [(0, 1, ["RX", "RX"], [0], "Combine 2 GateType.RX rotations", 1)]),
        ([g("RZ", 0, angle=0.1), g("X", 1), g("RZ", 0, angle=0.2)],
         [(0, 2, ["RZ", "RZ"], [0], "Combine 2 GateType.RZ rotations", 1)]),
        ([g("RX", 0, angle=0.1), g("CNOT", 0, 1), g("RX", 0, angle=0.2)], []),
        ([g("H", 0), g("CNOT", 1, 2), g("X", 0)], [(0, 2, ["H", "X"], [0], "Fuse 2 single-qubit gates", 1)]),
        ([g("RZ", 0), g("RZ", 1), g("RZ", 0), g("RZ", 1)], [(0, 2, ["RZ", "RZ"], [0], "Combine 2 GateType.RZ rotations", 1)]),
        ([g("RX", 0), g("RX", 0), g("RY", 0)], [(0, 1, ["RX", "RX"], [0], "Combine 2 GateType.RX rotations", 1)]),
        ([g("RX", 0), g("RY", 0), g("RX", 0)], [(0, 2, ["RX", "RY", "RX"], [0], "Fuse 3 single-qubit gates", 2)]),
        # a gate that names the qubit among its controls ends the run
        ([g("RZ", 0), g("X", 1, controls=[0]), g("RZ", 0)], []),
        # gates with controls take no part
        ([g("X", 0, controls=[1]), g("X", 0)], []),
        ([g("X", 0), g("X", 0, controls=[1])], []),
        ([g("RZ", 0, controls=[2]), g("RZ", 0, controls=[2])], []),
        ([g("H", 0), g("H", 0, controls=[1]), g("T", 0)], []),
    ])
    def test_cases(self, gates, expected):
        assert found(circ(3, *gates)) == expected

    def test_record(self):
        names = ["start_idx", "end_idx", "gate_types", "qubits", "description", "savings"]
        assert [f.name for f in dataclasses.fields(FusionOpportunity)] == names
        with pytest.raises(TypeError):
            FusionOpportunity(0, 1, [], [0], "x")

    def test_private_finders(self):
        f = GateFuser(circ(2, g("X", 0), g("X", 0), g("RZ", 1), g("RZ", 1)))
        assert f._find_inverse_pair(0).description == INVERSE
        assert f._find_inverse_pair(1) is None and f._find_inverse_pair(3) is None and f._find_inverse_pair(-1) is None
        assert f._find_rotation_sequence(2).end_idx == 3 and f._find_rotation_sequence(0) is None
        assert f._find_rotation_sequence(2.9).end_idx == 3  # cut toward zero
        assert f._find_single_qubit_sequence(0).end_idx == 1
        assert f._find_single_qubit_sequence(10) is None
        with pytest.raises(TypeError, match="Argument 'start_idx' has incorrect type"):
            f._find_inverse_pair("0")


class TestApply:
    @pytest.mark.parametrize("gates, expected", [
        ([g("X", 0), g("X", 0)], []),
        ([g("H", 0)] * 3, ["H(0)"]),
        ([g("RZ", 0, angle=0.25), g("X", 1), g("RZ", 0, angle=0.5)], ["RZ(0)(0.75)", "X(1)"]),
        ([g("RX", 0, angle=0.5), g("RX", 0, angle=-0.5)], ["RX(0)(0.0)"]),
        ([g("RZ", 0), g("RZ", 0, angle=0.5)], ["RZ(0)(0.5)"]),
        ([g("RZ", 0), g("RZ", 0)], ["RZ(0)(0)"]),
        ([g("H", 0), g("CNOT", 1, 2), g("X", 0)], ["RY(0)(1.5707963267948966)", "CNOT(1,2)"]),
        ([g("S", 1), g("S", 1)], ["Z(1)"]),
        ([g("H", 0), g("Z", 0), g("H", 0), g("X", 0)], []),  # H Z H X is the identity
        ([g("H", 0), g("T", 0)], ["H(0)", "T(0)"]),  # no one core gate equals T·H
        ([g("RX", 0, angle="a"), g("RY", 0, angle=0.5)], ["RX(0)('a')", "RY(0)(0.5)"]),
    ])
    def test_cases(self, gates, expected):
        c = circ(3, *gates)
        before = snapshot(c)
        out = GateFuser(c).apply_fusions()
        assert texts(out) == expected
        assert snapshot(c) == before
        if all(isinstance(x.parameters.get("angle", 0), (int, float)) for x in c.gates):
            assert_computes_the_same(c, out)

    def test_empty_lists_give_the_circuit_itself(self):
        c = UnifiedCircuit(n_qubits=2)
        assert GateFuser(c).apply_fusions() is c
        d = circ(1, g("X", 0), g("X", 0))
        assert GateFuser(d).apply_fusions([]) is d
        assert fuse_rotation_gates(d) is d and fuse_single_qubit_gates(d) is d

    def test_filters(self):
        c = circ(2, g("X", 0), g("X", 0), g("RZ", 1, angle=0.5), g("RZ", 1, angle=0.5), g("H", 0), g("S", 0))
        assert texts(fuse_rotation_gates(c)) == ["X(0)", "X(0)", "RZ(1)(1.0)", "H(0)", "S(0)"]
        assert texts(fuse_single_qubit_gates(c)) == ["X(0)", "X(0)", "RZ(1)(0.5)", "RZ(1)(0.5)", "H(0)", "S(0)"]
        one = circ(1, g("H", 0), g("X", 0))
        assert texts(fuse_single_qubit_gates(one)) == ["RY(0)(1.5707963267948966)"]

    def test_same_start_first_wins(self):
        c = circ(2, g("X", 0), g("X", 0), g("H", 1))
        pair = FusionOpportunity(0, 1, [G.X, G.X], [0], INVERSE, 2)
        other = FusionOpportunity(0, 1, [G.X, G.X], [0], "Fuse 2 single-qubit gates", 1)
        assert texts(GateFuser(c).apply_fusions([pair, other])) == ["H(1)"]
        c2 = circ(2, g("RZ", 0, angle=0.5), g("RZ", 0, angle=0.25), g("H", 1))
        runs = GateFuser(c2).find_fusion_opportunities()
        assert texts(GateFuser(c2).apply_fusions(runs + runs)) == ["RZ(0)(0.75)", "H(1)"]

    def test_given_opportunities_are_applied_only_where_sound(self):
        c = circ(2, g("RZ", 0, angle=0.5), g("CNOT", 0, 1), g("RZ", 0, angle=0.25))
        # a run that would move the second RZ across the CNOT on its qubit stays as it is
        bogus = FusionOpportunity(0, 2, [G.RZ, G.RZ], [0], "Combine 2 GateType.RZ rotations", 1)
        assert texts(GateFuser(c).apply_fusions([bogus])) == texts(c)
        # a pair that is no inverse pair does not vanish
        d = circ(1, g("H", 0), g("X", 0))
        fake = FusionOpportunity(0, 1, [G.H, G.X], [0], INVERSE, 2)
        out = GateFuser(d).apply_fusions([fake])
        assert texts(out) == ["RY(0)(1.5707963267948966)"]
        # overlapping runs: the later one stays as it is
        e = circ(1, g("S", 0), g("S", 0), g("T", 0))
        first = FusionOpportunity(0, 1, [G.S, G.S], [0], "Fuse 2 single-qubit gates", 1)
        second = FusionOpportunity(1, 2, [G.S, G.T], [0], "Fuse 2 single-qubit gates", 1)
        out = GateFuser(e).apply_fusions([second, first])
        assert texts(out) == ["Z(0)", "T(0)"]
        for x, y in [(c, GateFuser(c).apply_fusions([bogus])), (d, GateFuser(d).apply_fusions([fake])),
                     (e, GateFuser(e).apply_fusions([second, first]))]:
            assert_computes_the_same(x, y)

    def test_bad_opportunities(self):
        f = GateFuser(circ(2, g("X", 0), g("X", 0)))
        with pytest.raises(IndexError):
            f.apply_fusions([FusionOpportunity(0, 2, [G.X, G.X], [0], INVERSE, 2)])
        with pytest.raises(IndexError):
            f.apply_fusions([FusionOpportunity(0, 1, [G.X, G.X], [1], INVERSE, 2)])
        with pytest.raises(TypeError, match="Argument 'opportunities' has incorrect type"):
            f.apply_fusions((FusionOpportunity(0, 1, [G.X, G.X], [0], INVERSE, 2),))
        with pytest.raises(TypeError):
            f.apply_fusions(["not an opportunity"])
        with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type"):
            GateFuser(None)

    def test_controls_are_carried_and_end_runs(self):
        c = circ(3, g("RZ", 0, angle=0.5), g("RZ", 1, angle=0.3, controls=[2]), g("RZ", 0, angle=0.5))
        out = GateFuser(c).apply_fusions()
        assert texts(out) == ["RZ(0)(1.0)", "RZ(1)(0.3)[c=2]"]
        assert_computes_the_same(c, out)

    def test_fused_gate(self):
        c = circ(2, g("H", 0), g("X", 0), g("CNOT", 0, 1), g("X", 1), g("X", 1), g("T", 0), g("H", 0))
        f = GateFuser(c)
        ops = f.find_fusion_opportunities()
        gate = f._create_fused_gate(ops[0])
        assert (gate.gate_type, gate.targets) == (G.RY, [0]) and gate.parameters["angle"] == pytest.approx(math.pi / 2)
        assert f._create_fused_gate(ops[1]) is None
        with pytest.raises(ValueError, match="No single core gate equals the gates 5 to 6"):
            f._create_fused_gate(ops[2])

    @pytest.mark.parametrize("kinds", [
        ["H", "S"], ["S", "H", "S"], ["X", "Y"], ["H", "Y", "H"], ["T", "T", "S"], ["SX", "SX"],
        ["GPI", "GPI2"], ["RX", "RY", "RZ"], ["H", "SX", "H"], ["Y", "T"],
    ])
    def test_mixed_runs_become_one_gate_or_stay(self, kinds):
        rnd = np.random.default_rng(len(kinds))
        gates = []
        for k in kinds:
            params = {"angle": 0.5} if k.startswith("R") else {"phi": float(rnd.uniform(-2, 2))} if k.startswith("GPI") else {}
            gates.append(g(k, 0, **params))
        c = circ(1, *gates)
        out = GateFuser(c).apply_fusions()
        assert_computes_the_same(c, out)
        assert len(out.gates) in (0, 1) or texts(out) == texts(c)
        if len(out.gates) == 1:
            assert same_up_to_phase(matrix(out.gates[0]), np.linalg.multi_dot([matrix(x) for x in reversed(c.gates)] + [np.eye(2)]))

    @pytest.mark.parametrize("case", RANDOM_CASES, ids=case_id)
    def test_random_circuits_keep_their_unitary(self, case):
        c = planted_circuit(*case)
        before = snapshot(c)
        for fn in (lambda x: GateFuser(x).apply_fusions(), fuse_rotation_gates, fuse_single_qubit_gates):
            out = fn(c)
            assert snapshot(c) == before
            assert_computes_the_same(c, out)
            assert len(out.gates) <= len(c.gates)
