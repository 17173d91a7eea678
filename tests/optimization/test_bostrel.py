"""Template matching and rotation merging."""

import dataclasses
import math

import pytest

from lumenor.core import GateType, UnifiedCircuit
from lumenor.optimization.bostrel import (OptimizationTemplate, TemplateOptimizer, apply_peephole_optimization,
                                          create_optimization_template, match_and_replace_templates,
                                          optimize_rotation_sequences, standard_templates)
from pass_circuits import RANDOM_CASES, assert_computes_the_same, case_id, circ, g, planted_circuit, snapshot, texts

G = GateType


class TestStandardTable:
    def test_rows(self):
        rows = [(t.name, t.pattern, t.replacement, t.pattern_qubits, t.description, t.savings)
                for t in standard_templates()]
        assert rows == [
            ("hadamard_cancel", [G.H, G.H], [], 1, "Cancel adjacent Hadamard gates", 2),
            ("GateType.X_cancel", [G.X, G.X], [], 1, "Cancel adjacent GateType.X gates", 2),
            ("GateType.Y_cancel", [G.Y, G.Y], [], 1, "Cancel adjacent GateType.Y gates", 2),
            ("GateType.Z_cancel", [G.Z, G.Z], [], 1, "Cancel adjacent GateType.Z gates", 2),
            ("s_to_z", [G.S, G.S], [G.Z], 1, "Two S gates = Z gate", 1),
            ("t4_to_z", [G.T] * 4, [G.Z], 1, "Four T gates = Z gate", 3),
            ("xzx_simplify", [G.X, G.Z, G.X], [G.Z], 1, "Simplify X Z X pattern", 2),
            ("hxh_to_z", [G.H, G.X, G.H], [G.Z], 1, "H X H = Z", 2),
            ("hzh_to_x", [G.H, G.Z, G.H], [G.X], 1, "H Z H = X", 2),
        ]

    def test_fresh_records_every_call(self):
        a, b = standard_templates(), standard_templates()
        assert a == b and a[0] is not b[0] and a[0].pattern is not b[0].pattern

    def test_every_standard_template_holds_up_to_phase(self):
        for t in standard_templates():
            run = circ(1, *[g(k.name, 0) for k in t.pattern])
            assert_computes_the_same(run, circ(1, *[g(k.name, 0) for k in t.replacement]))

    def test_record(self):
        fields = ["name", "pattern", "replacement", "pattern_qubits", "description", "savings"]
        assert [f.name for f in dataclasses.fields(OptimizationTemplate)] == fields
        with pytest.raises(TypeError):
            OptimizationTemplate("a", [G.X], [], 1, "d")


class TestTemplates:
    @pytest.mark.parametrize("gates, expected", [
        ([g("H", 0), g("H", 0)], []),
        ([g("H", 0), g("H", 0), g("H", 0)], ["H(0)"]),
        ([g("H", 3), g("X", 3), g("H", 3)], ["Z(3)"]),
        ([g("H", 0), g("H", 0), g("X", 0), g("H", 0)], ["X(0)", "H(0)"]),
        ([g("T", 0)] * 8, ["Z(0)", "Z(0)"]),
        ([g("S", 0)] * 4, ["Z(0)", "Z(0)"]),
        ([g("X", 2), g("Z", 2), g("X", 2), g("H", 1), g("Z", 1), g("H", 1)], ["Z(2)", "X(1)"]),
        ([g("Y", 1), g("Y", 1), g("RX", 1, angle=0.5)], ["RX(1)(0.5)"]),
    ])
    def test_applied_once(self, gates, expected):
        c = circ(4, *gates)
        before = snapshot(c)
        out = apply_peephole_optimization(c)
        assert texts(out) == expected and out is not c and out.n_qubits == 4
        assert snapshot(c) == before
        assert_computes_the_same(c, out)

    def test_not_a_fixed_point(self):
        once = apply_peephole_optimization(circ(1, *[g("T", 0)] * 8))
        assert apply_peephole_optimization(once).gates == []

    @pytest.mark.parametrize("gates", [
        [g("H", 0), g("H", 1)],
        [g("H", 0), g("X", 1), g("H", 0)],  # not neighbours in the list
        [g("X", 0, controls=[1]), g("X", 0)],  # a controlled X is not an X
        [g("H", 0), g("X", 0, controls=[1]), g("H", 0)],
        [g("S", 0), g("S", 0, controls=[2])],
    ])
    def test_nothing_matches_returns_the_input(self, gates):
        c = circ(3, *gates)
        assert apply_peephole_optimization(c) is c

    def test_added_templates_lose_ties(self):
        xx_y = create_optimization_template("xx", [G.X, G.X], [G.Y], "X X to Y")
        c = circ(1, g("X", 0), g("X", 0))
        opt = TemplateOptimizer(c)
        opt.add_template(xx_y)
        assert len(opt.templates) == 10 and opt.templates[-1] is xx_y
        assert opt.apply_templates().gates == []
        assert texts(match_and_replace_templates(c, [xx_y])) == ["Y(0)"]
        assert match_and_replace_templates(c, []) is c

    def test_find_matches_groups_by_template(self):
        c = circ(1, g("H", 0), g("H", 0), g("X", 0), g("H", 0))
        matches = TemplateOptimizer(c).find_matches()
        assert [(start, t.name) for start, t in matches] == [(0, "hadamard_cancel"), (1, "hxh_to_z")]
        assert isinstance(matches[0], tuple)

    def test_created_template(self):
        t = create_optimization_template("cc", [G.CNOT, G.CNOT], [])
        assert (t.name, t.pattern, t.replacement, t.pattern_qubits, t.description, t.savings) == (
            "cc", [G.CNOT, G.CNOT], [], 1, "", 2)
        assert create_optimization_template("grow", [G.X], [G.Y, G.Z]).savings == -1
        # pattern_qubits 1: every gate after the first has one target, so two CNOTs never match
        two_cnots = circ(2, g("CNOT", 0, 1), g("CNOT", 0, 1))
        assert match_and_replace_templates(two_cnots, [t]) is two_cnots

    def test_multi_qubit_template_needs_the_same_targets(self):
        cc = OptimizationTemplate("cnot_cancel", [G.CNOT, G.CNOT], [], 2, "", 2)
        apart = circ(4, g("CNOT", 0, 1), g("CNOT", 2, 3))
        assert match_and_replace_templates(apart, [cc]) is apart
        reversed_ = circ(2, g("CNOT", 0, 1), g("CNOT", 1, 0))
        assert match_and_replace_templates(reversed_, [cc]) is reversed_
        same = circ(3, g("CNOT", 0, 1), g("CNOT", 0, 1), g("H", 2))
        assert texts(match_and_replace_templates(same, [cc])) == ["H(2)"]
        three_swaps = OptimizationTemplate("swaps", [G.SWAP, G.SWAP, G.SWAP], [G.SWAP], 2, "", 2)
        out = match_and_replace_templates(circ(2, *[g("SWAP", 1, 0)] * 3), [three_swaps])
        assert texts(out) == ["SWAP(1,0)"]

    def test_private_steps(self):
        c = circ(2, g("H", 1), g("X", 1), g("H", 1))
        opt = TemplateOptimizer(c)
        hxh = standard_templates()[7]
        assert opt._matches_template(0, hxh) and not opt._matches_template(1, hxh)
        assert not opt._matches_template(2, hxh)  # runs past the end
        gates = opt._create_replacement_gates(0, hxh)
        assert [(x.gate_type, x.targets) for x in gates] == [(G.Z, [1])]
        assert gates[0].targets is not c.gates[0].targets
        with pytest.raises(IndexError):
            opt._create_replacement_gates(7, hxh)
        with pytest.raises(TypeError):
            opt._matches_template(0, "hxh")

    def test_empty_pattern_is_passed_over(self):
        c = circ(1, g("H", 0))
        assert match_and_replace_templates(c, [create_optimization_template("none", [], [G.X])]) is c

    def test_argument_checks(self):
        with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type"):
            TemplateOptimizer("c")
        with pytest.raises(TypeError, match="Argument 'templates' has incorrect type"):
            match_and_replace_templates(circ(1, g("H", 0)), (1,))
        with pytest.raises(TypeError, match="Argument 'template' has incorrect type"):
            TemplateOptimizer(circ(1, g("H", 0))).add_template({"name": "x"})
        with pytest.raises(TypeError, match="Argument 'pattern_gates' has incorrect type"):
            create_optimization_template("x", (G.X,), [])
        opt = TemplateOptimizer(circ(1, g("H", 0)))
        opt.templates = [1]
        with pytest.raises(TypeError):
            opt.apply_templates()

    def test_changes_between_calls_show(self):
        c = circ(1, g("H", 0))
        opt = TemplateOptimizer(c)
        assert opt.apply_templates() is c
        c.add_gate(G.H, targets=[0])
        assert opt.apply_templates().gates == []

    @pytest.mark.parametrize("case", RANDOM_CASES, ids=case_id)
    def test_random_circuits_keep_their_unitary(self, case):
        c = planted_circuit(*case)
        before = snapshot(c)
        out = apply_peephole_optimization(c)
        assert snapshot(c) == before
        assert_computes_the_same(c, out)


class TestRotationMerging:
    @pytest.mark.parametrize("gates, expected", [
        ([g("RZ", 0, angle=0.3), g("RZ", 0, angle=0.4)], [("RZ", [0], {"angle": 0.3 + 0.4})]),
        ([g("RX", 0, angle=0.5), g("RX", 0, angle=-0.5)], []),
        ([g("RZ", 0, angle=0.3), g("RZ", 1, angle=0.4)], [("RZ", [0], {"angle": 0.3}), ("RZ", [1], {"angle": 0.4})]),
        ([g("RX", 0, angle=0.3), g("RY", 0, angle=0.4)], [("RX", [0], {"angle": 0.3}), ("RY", [0], {"angle": 0.4})]),
        ([g("RX", 0, angle=1e-10)], []),
        ([g("RX", 0)], []),
        ([g("RZ", 0, angle=math.pi), g("RZ", 0, angle=math.pi)], [("RZ", [0], {"angle": 2 * math.pi})]),
        ([g("RX", 0, angle=0.2), g("H", 1), g("RX", 0, angle=0.2)],
         [("RX", [0], {"angle": 0.2}), ("H", [1], {}), ("RX", [0], {"angle": 0.2})]),
        ([g("RY", 2, angle=0.5, extra=1)], [("RY", [2], {"angle": 0.5})]),
        ([g("RZ", 0, angle=1), g("RZ", 0, angle=2), g("RZ", 0, angle=3)], [("RZ", [0], {"angle": 6})]),
        ([g("H", 0), g("CNOT", 0, 1)], [("H", [0], {}), ("CNOT", [0, 1], {})]),
    ])
    def test_cases(self, gates, expected):
        c = circ(3, *gates)
        out = optimize_rotation_sequences(c)
        assert out is not c
        assert [(x.gate_type.name, x.targets, dict(x.parameters)) for x in out.gates] == expected
        assert_computes_the_same(c, out)

    def test_controlled_rotations_never_merge(self):
        c = circ(2, g("RX", 0, angle=0.5, controls=[1]), g("RX", 0, angle=0.5),
                 g("RX", 0, angle=0.5), g("RX", 0, angle=0.7, controls=[1]), g("RX", 0, angle=-0.7, controls=[1]))
        out = optimize_rotation_sequences(c)
        assert texts(out) == ["RX(0)(0.5)[c=1]", "RX(0)(1.0)", "RX(0)(0.7)[c=1]", "RX(0)(-0.7)[c=1]"]
        assert_computes_the_same(c, out)

    def test_angles_are_added_as_they_are(self):
        from fractions import Fraction
        c = circ(1, g("RZ", 0, angle=Fraction(1, 3)), g("RZ", 0, angle=Fraction(1, 6)))
        assert optimize_rotation_sequences(c).gates[0].parameters["angle"] == Fraction(1, 2)
        bad = circ(1, g("RZ", 0, angle="theta"), g("RZ", 0, angle=0.5))
        with pytest.raises(TypeError):
            optimize_rotation_sequences(bad)

    def test_empty(self):
        out = optimize_rotation_sequences(UnifiedCircuit(n_qubits=2))
        assert out.gates == [] and out.n_qubits == 2

    @pytest.mark.parametrize("case", RANDOM_CASES, ids=case_id)
    def test_random_circuits_keep_their_unitary(self, case):
        c = planted_circuit(*case)
        before = snapshot(c)
        out = optimize_rotation_sequences(c)
        assert snapshot(c) == before
        assert_computes_the_same(c, out)
