"""Commutation analysis: the table, the caching analyzer, swaps and grouping of commuting gates."""

import collections.abc
import dataclasses
import itertools
import random

import numpy as np
import pytest

from lumenor.core import Gate, GateType, UnifiedCircuit
from lumenor.optimization import commutation
from lumenor.optimization.commutation import (CommutationAnalyzer, CommutationRelation, can_commute,
                                              commute_gates, reorder_commuting_gates)
from pass_circuits import (ALL_KINDS, RANDOM_CASES, THREE_QUBIT, TWO_QUBIT, assert_computes_the_same, case_id,
                           circ, g, gate_unitary, planted_circuit, snapshot, texts)

DISJOINT, SAME, ALGEBRA, NO = ("Disjoint qubit sets", "Same gate type on same qubits",
                               "Gates commute algebraically", "Gates do not commute")


def reason(a, b):
    analyzer = CommutationAnalyzer(circ(4, a, b))
    return analyzer._get_commutation_reason(a, b, can_commute(a, b))


class TestTable:
    @pytest.mark.parametrize("a, b, commutes, why", [
        (g("H", 0), g("X", 1), True, DISJOINT),
        (g("RX", 0, angle=0.1), g("RX", 0, angle=0.7), True, SAME),
        (g("Z", 0), g("S", 0), True, ALGEBRA),
        (g("H", 0), g("X", 0), False, NO),
        (g("CZ", 0, 1), g("CZ", 1, 0), True, SAME),
        (g("Z", 1), g("CZ", 0, 1), False, NO),
        (g("CNOT", 0, 1), g("CNOT", 1, 0), False, NO),
        (g("CNOT", 0, 1), g("Z", 0), True, ALGEBRA),
        (g("CNOT", 0, 1), g("X", 1), False, NO),
        (g("CNOT", 0, 1), g("CNOT", 0, 1), True, SAME),
        (g("T", 2), g("RZ", 2, angle=1.0), True, ALGEBRA),
        (g("X", 0, controls=[1]), g("X", 0), True, SAME),
        (g("Y", 0), g("Y", 0), True, SAME),
        (g("SWAP", 0, 1), g("SWAP", 0, 1), False, NO),
    ])
    def test_cases_and_reasons(self, a, b, commutes, why):
        assert can_commute(a, b) is commutes
        assert can_commute(b, a) is commutes
        assert reason(a, b) == why

    @pytest.mark.parametrize("diagonal", ["S", "T", "Z", "RZ"])
    def test_one_qubit_diagonal_commutes_with_a_cnot_on_its_control_only(self, diagonal):
        d0, d1 = g(diagonal, 0, angle=0.4 if diagonal == "RZ" else None), g(diagonal, 1, angle=0.4 if diagonal == "RZ" else None)
        assert can_commute(g("CNOT", 0, 1), d0) and can_commute(d0, g("CNOT", 0, 1))
        # CNOT·(I⊗Z)·CNOT = Z⊗Z: on the target they do not commute
        assert not can_commute(g("CNOT", 0, 1), d1) and not can_commute(d1, g("CNOT", 0, 1))

    def test_a_controlled_z_is_not_a_z(self):
        cz = g("Z", 0, controls=[1])
        assert not can_commute(g("CNOT", 0, 1), cz)
        assert not can_commute(cz, g("CNOT", 0, 1))

    @pytest.mark.parametrize("kind, key", [("GPI", "phi"), ("GPI2", "phi")])
    def test_phase_gates_of_one_kind_commute_only_with_equal_parameters(self, kind, key):
        assert not can_commute(g(kind, 0, **{key: 0.0}), g(kind, 0, **{key: 0.3}))
        assert can_commute(g(kind, 0, **{key: 0.3}), g(kind, 0, **{key: 0.3}))

    def test_rotations_of_one_kind_commute_whatever_their_angles(self):
        for kind in ("RX", "RY", "RZ"):
            assert can_commute(g(kind, 1, angle=0.2), g(kind, 1, angle=-2.9))
        assert not can_commute(g("RX", 1, angle=0.2), g("RY", 1, angle=0.2))

    def test_gates_with_controls_and_same_kind(self):
        # rule 2 needs both without controls; a controlled H and an H do not commute
        assert not can_commute(g("H", 0, controls=[1]), g("H", 0))
        # a CNOT with an extra control commutes with a plain one on the same targets
        assert can_commute(g("CNOT", 0, 1, controls=[2]), g("CNOT", 0, 1))
        # disjointness counts the controls
        assert not can_commute(g("X", 0, controls=[1]), g("H", 1))

    def test_pool_every_true_is_true_of_the_matrices_and_the_table_is_symmetric(self):
        """All pairs of a pool of gates of every core kind, with parameters and some with controls."""
        rnd = random.Random(4)
        pool = []
        for kind in ALL_KINDS:
            width = 3 if kind in THREE_QUBIT else 2 if kind in TWO_QUBIT else 1
            for qubits in itertools.permutations(range(3), width):
                params = {}
                if kind in ("RX", "RY", "RZ", "MS"):
                    params["angle"] = rnd.choice([0.3, 1.1])
                if kind in ("GPI", "GPI2"):
                    params["phi"] = rnd.choice([0.0, 0.3])
                pool.append(g(kind, *qubits, **params))
                rest = [q for q in range(3) if q not in qubits]
                if rest and kind in ("X", "Z", "RZ", "H", "CNOT", "S"):
                    pool.append(g(kind, *qubits, controls=rest[:1], **params))
        trues = 0
        for a, b in itertools.product(pool, repeat=2):
            answer = can_commute(a, b)
            assert answer == can_commute(b, a)
            if answer:
                trues += 1
                ua, ub = gate_unitary(a, 3), gate_unitary(b, 3)
                assert np.allclose(ua @ ub, ub @ ua, atol=1e-12), (a, b)
        assert trues > len(pool) * 10  # the table says yes often, not only for disjoint gates

    def test_every_pair_of_a_pool_answers_as_the_rules_read(self):
        """All pairs of gates of every kind, well formed or not, on qubits around 63 (where the
        qubit masks end), with and without controls: each answer is that of a direct reading
        of the rules."""
        pauli, diagonal, phase = {"X", "Y", "Z"}, {"Z", "S", "T", "RZ", "CZ"}, {"GPI", "GPI2", "MS"}
        width = {k: 3 if k in THREE_QUBIT else 2 if k in TWO_QUBIT else 1 for k in ALL_KINDS}

        def rules(a, b):
            ka, kb = a.gate_type.name, b.gate_type.name
            ta, tb, ca, cb = list(a.targets), list(b.targets), list(a.controls), list(b.controls)
            if not set(ta + ca) & set(tb + cb):
                return True
            for t, c, k in ((ta, ca, ka), (tb, cb, kb)):
                if len(set(t + c)) < len(t + c) or len(t) != width[k]:
                    return False
            if (ka == kb and len(ta) == 1 and ta == tb and not ca and not cb
                    and (ka not in phase or a.parameters == b.parameters)):
                return True
            if ka == kb and ka in pauli and ta == tb:
                return True
            if ka in diagonal and kb in diagonal and set(ta) == set(tb):
                return True
            for c, tc, d, td, cd in ((ka, ta, kb, tb, cb), (kb, tb, ka, ta, ca)):
                if c == "CNOT" and d in diagonal - {"CZ"} and not cd and td[0] == tc[0]:
                    return True
            return ka == kb == "CNOT" and ta == tb

        rnd = random.Random(7)
        qubits = [62, 63, 64]
        pool = []
        for kind in ALL_KINDS:
            for qs in itertools.permutations(qubits, width[kind]):
                params = {"angle": rnd.choice([0.3, 1.1])} if kind in ("RX", "RY", "RZ", "MS") else {}
                if kind in ("GPI", "GPI2"):
                    params["phi"] = rnd.choice([0.0, 0.3])
                pool.append(g(kind, *qs, **params))
            for targets in ([63] * width[kind], [62, 63, 64][:width[kind] % 3 + 1]):
                bad = g(kind, *qubits[:width[kind]])
                bad.targets = targets  # a qubit named twice, or one target too many or too few
                pool.append(bad)
            pool.append(g(kind, *[63, 62, 64][:width[kind]], controls=[61]))
        pool += [g("Z", 0), g("CNOT", 0, 63), g("S", 63, controls=[]), g("X", 1)]
        answers = {(i, j): can_commute(a, b) for (i, a), (j, b) in itertools.product(enumerate(pool), repeat=2)}
        wrong = [(pool[i], pool[j], v) for (i, j), v in answers.items() if v is not rules(pool[i], pool[j])]
        assert not wrong, wrong[:5]
        assert sum(answers.values()) > 4 * len(pool)

    def test_gates_by_keyword(self):
        assert can_commute(gate2=g("Z", 0), gate1=g("CNOT", 0, 1)) is True
        assert can_commute(g("CNOT", 0, 1), gate2=g("X", 1)) is False

    @pytest.mark.parametrize("call, message", [
        (lambda: can_commute(), r"missing 2 required positional arguments: 'gate1' and 'gate2'"),
        (lambda: can_commute(g("H", 0)), r"missing 1 required positional argument: 'gate2'"),
        (lambda: can_commute(gate2=g("H", 0)), r"missing 1 required positional argument: 'gate1'"),
        (lambda: can_commute(g("H", 0), g("H", 0), g("H", 0)), r"takes 2 positional arguments but 3 were given"),
        (lambda: can_commute(g("H", 0), gate3=g("H", 0)), r"got an unexpected keyword argument 'gate3'"),
        (lambda: can_commute(g("H", 0), gate1=g("H", 0)), r"got multiple values for argument 'gate1'"),
    ])
    def test_wrong_calls(self, call, message):
        with pytest.raises(TypeError, match=r"can_commute\(\) " + message):
            call()

    @pytest.mark.parametrize("bad", [None, 3, "H", GateType.H])
    def test_arguments_must_be_gates(self, bad):
        with pytest.raises(TypeError, match="Argument 'gate1' has incorrect type \\(expected Gate"):
            can_commute(bad, g("H", 0))
        with pytest.raises(TypeError, match="Argument 'gate2' has incorrect type"):
            can_commute(g("H", 0), bad)

    def test_gate_with_no_qubits_commutes_with_everything(self):
        empty = g("H", 0)
        empty.targets = []
        assert can_commute(empty, g("H", 0)) and can_commute(g("CNOT", 0, 1), empty)

    @pytest.mark.parametrize("form", ["subclass", "numpy qubits", "bool qubit"])
    def test_answer_does_not_depend_on_how_a_gate_is_held(self, form):
        """Gates of a Gate subclass, or with qubits that are numpy integers or a bool, get the
        answers plain gates get, and every yes holds for the matrices."""
        class MyGate(Gate):
            pass

        def variant(x):
            if form == "subclass":
                return MyGate(x.gate_type, targets=list(x.targets), controls=list(x.controls) or None,
                              parameters=dict(x.parameters) or None)
            if form == "numpy qubits":
                return Gate(x.gate_type, targets=[np.int64(q) for q in x.targets],
                            controls=[np.int32(q) for q in x.controls] or None, parameters=dict(x.parameters) or None)
            y = Gate(x.gate_type, targets=list(x.targets), controls=list(x.controls) or None,
                     parameters=dict(x.parameters) or None)
            y.targets = [True if q == 1 else q for q in x.targets]  # True is the qubit 1
            return y

        pool = [g("H", 0), g("X", 1), g("Z", 1), g("S", 0), g("RZ", 1, angle=0.3), g("CNOT", 0, 1),
                g("CNOT", 1, 0), g("CZ", 1, 0), g("X", 1, controls=[0]), g("GPI", 1, phi=0.3), g("SWAP", 0, 1)]
        for a, b in itertools.product(pool, repeat=2):
            plain = can_commute(a, b)
            assert can_commute(variant(a), b) is plain and can_commute(a, variant(b)) is plain, (a, b)
            assert can_commute(variant(a), variant(b)) is plain, (a, b)
            if plain:
                ua, ub = gate_unitary(a, 2), gate_unitary(b, 2)
                assert np.allclose(ua @ ub, ub @ ua, atol=1e-12), (a, b)

    @pytest.mark.parametrize("other, commutes", [
        (g("X", 0, controls=[1, 2, 3, 4, 5, 6]), True),  # one gate twice
        (g("X", 0), True),                                # X on the same target (Paulis)
        (g("H", 7), True),                                # disjoint
        (g("H", 6), False),                               # on a control
        (g("Z", 0), False),
    ])
    def test_gates_on_many_qubits(self, other, commutes):
        wide = g("X", 0, controls=[1, 2, 3, 4, 5, 6])
        assert can_commute(wide, other) is commutes and can_commute(other, wide) is commutes
        if commutes:
            ua, ub = gate_unitary(wide, 8), gate_unitary(other, 8)
            assert np.allclose(ua @ ub, ub @ ua, atol=1e-12)

    def test_a_gate_with_a_qubit_named_twice_meets_only_disjoint_gates(self):
        bad = g("CNOT", 0, 1)
        bad.targets = [0, 0]
        assert can_commute(bad, g("H", 1)) and not can_commute(bad, g("CNOT", 0, 0))
        assert not can_commute(bad, bad)

    def test_parameters_replaced_while_they_are_compared(self):
        """A parameter whose comparison replaces the gates' parameters: no crash, an answer."""
        a, b = g("GPI", 0, phi=0.3), g("GPI", 0, phi=0.3)

        class Rebinding(float):
            def __eq__(self, other):
                a.parameters = {"phi": 1.0}
                b.parameters = {"phi": 2.0}
                return float(self) == float(other)

            __hash__ = float.__hash__

        a.parameters = {"phi": Rebinding(0.3)}
        assert can_commute(a, b) is True
        assert can_commute(a, b) is False  # the replaced parameters now differ


class TestRecords:
    def test_relation_fields(self):
        assert [f.name for f in dataclasses.fields(CommutationRelation)] == ["gate1_idx", "gate2_idx", "commute", "reason"]
        r = CommutationRelation(0, 1, True)
        assert r.reason == "" and r == CommutationRelation(gate1_idx=0, gate2_idx=1, commute=True, reason="")
        with pytest.raises(TypeError):
            CommutationRelation(0, 1)


class TestAnalyzer:
    def circuit(self):
        return circ(3, g("H", 0), g("X", 1), g("CNOT", 0, 1), g("Z", 2))

    def test_analyze_lists_every_pair_in_order(self):
        a = CommutationAnalyzer(self.circuit())
        rel = a.analyze()
        assert [(r.gate1_idx, r.gate2_idx) for r in rel] == list(itertools.combinations(range(4), 2))
        assert [(r.commute, r.reason) for r in rel] == [
            (True, DISJOINT), (False, NO), (True, DISJOINT), (False, NO), (True, DISJOINT), (True, DISJOINT)]
        assert len(a._commutation_cache) == 6 and a._commutation_cache[(0, 2)] is False

    def test_empty_and_single_gate(self):
        assert CommutationAnalyzer(UnifiedCircuit(n_qubits=2)).analyze() == []
        assert CommutationAnalyzer(circ(1, g("H", 0))).analyze() == []

    def test_cache_is_a_mapping_keyed_by_ordered_positions(self):
        a = CommutationAnalyzer(self.circuit())
        assert a.circuit is not None and len(a._commutation_cache) == 0
        assert a.check_commutation(2, 0) is False
        cache = a._commutation_cache
        assert isinstance(cache, collections.abc.Mapping)
        assert cache == {(0, 2): False} and dict(cache) == {(0, 2): False}
        assert (0, 2) in cache and (2, 0) not in cache and cache.get((2, 0)) is None
        assert list(cache.items()) == [((0, 2), False)]
        with pytest.raises(KeyError):
            cache[(1, 3)]

    def test_stored_answers_stand_after_the_circuit_changes(self):
        c = self.circuit()
        a = CommutationAnalyzer(c)
        assert a.check_commutation(0, 2) is False
        c.gates[0] = g("Z", 2)  # now the pair would commute
        assert a.check_commutation(2, 0) is False  # the stored answer, the gates are not read
        assert a.check_commutation(0, 1) is True  # a new pair reads the circuit as it is now
        c.gates = []  # a different list: analyzers read circuit.gates afresh
        with pytest.raises(IndexError):
            a.check_commutation(0, 3)
        assert a.check_commutation(0, 2) is False

    def test_negative_positions_count_from_the_end_and_key_as_given(self):
        a = CommutationAnalyzer(self.circuit())
        assert a.check_commutation(-1, 0) is True  # Z on 2 and H on 0
        assert (-1, 0) in a._commutation_cache and (0, 3) not in a._commutation_cache

    @pytest.mark.parametrize("i, j", [(0, 4), (7, 1), (-5, 0)])
    def test_out_of_range_is_an_index_error_and_caches_nothing(self, i, j):
        a = CommutationAnalyzer(self.circuit())
        with pytest.raises(IndexError):
            a.check_commutation(i, j)
        assert len(a._commutation_cache) == 0
        with pytest.raises(IndexError):
            a.check_commutation(10 ** 30, 0)

    def test_windows(self):
        a = CommutationAnalyzer(circ(3, g("CNOT", 0, 1), g("Z", 0), g("X", 0), g("Z", 2)))
        assert a.find_commuting_window(0) == [1]
        assert (0, 3) not in a._commutation_cache  # never tested beyond the X
        b = CommutationAnalyzer(self.circuit())
        assert b.find_commuting_window(3, "backward") == [2, 1, 0]
        assert b.find_commuting_window(3, "anything but forward") == [2, 1, 0]
        assert b.find_commuting_window(0, "backward") == []
        assert b.find_commuting_window(3) == [] and b.find_commuting_window(9) == []
        assert b.find_commuting_window(-2, "backward") == []
        with pytest.raises(IndexError):
            b.find_commuting_window(4, "backward")

    @pytest.mark.parametrize("call", [
        lambda a: a.check_commutation("0", 1),
        lambda a: a.find_commuting_window(None),
        lambda a: a.find_commuting_window(0, 1),
    ])
    def test_argument_types(self, call):
        with pytest.raises(TypeError):
            call(CommutationAnalyzer(circ(1, g("H", 0))))

    def test_needs_a_circuit(self):
        with pytest.raises(TypeError, match="expected UnifiedCircuit"):
            CommutationAnalyzer([g("H", 0)])

    def test_a_replaced_cache_is_used_as_a_plain_dict(self):
        a = CommutationAnalyzer(self.circuit())
        a._commutation_cache = {(0, 1): False}
        assert a.check_commutation(1, 0) is False
        a.analyze()
        assert len(a._commutation_cache) == 6 and a._commutation_cache[(0, 1)] is False


class TestCommuteGates:
    def test_swap_across_a_cnot(self):
        c = circ(2, g("Z", 0), g("CNOT", 0, 1), g("S", 0))
        before = snapshot(c)
        out = commute_gates(c, 0, 2)
        assert texts(out) == ["S(0)", "CNOT(0,1)", "Z(0)"]
        assert snapshot(c) == before and out is not c
        assert_computes_the_same(c, out)

    def test_gates_between_must_commute_with_both(self):
        c = circ(1, g("RX", 0, angle=0.3), g("H", 0), g("RX", 0, angle=0.9))
        with pytest.raises(ValueError, match="^Gates at indices 0 and 2 do not commute$"):
            commute_gates(c, 0, 2)
        c2 = circ(2, g("CNOT", 0, 1), g("H", 1), g("Z", 0))
        with pytest.raises(ValueError, match="^Gates at indices -1 and 0 do not commute$"):
            commute_gates(c2, -1, 0)

    def test_swap_with_itself(self):
        c = circ(2, g("H", 0), g("X", 1), g("H", 1), g("SWAP", 0, 1))
        with pytest.raises(ValueError, match="^Gates at indices 3 and 3 do not commute$"):
            commute_gates(c, 3, 3)
        assert texts(commute_gates(c, 1, 1)) == texts(c)

    def test_index_errors_before_anything(self):
        c = circ(1, g("H", 0))
        for i, j in [(0, 1), (-2, 0), (10 ** 40, 0)]:
            with pytest.raises(IndexError):
                commute_gates(c, i, j)

    def test_controls_and_parameters_are_carried(self):
        c = circ(4, g("RZ", 0, angle=0.5, controls=[2]), g("X", 1, controls=[3]))
        out = commute_gates(c, 0, 1)
        assert texts(out) == ["X(1)[c=3]", "RZ(0)(0.5)[c=2]"]
        assert out.gates[1].parameters is not c.gates[0].parameters
        assert out.gates[1].targets is not c.gates[0].targets

    @pytest.mark.parametrize("case", RANDOM_CASES[::2], ids=case_id)
    def test_every_allowed_swap_keeps_the_unitary(self, case):
        c = planted_circuit(*case)
        swapped = 0
        for i, j in itertools.combinations(range(len(c.gates)), 2):
            try:
                out = commute_gates(c, i, j)
            except ValueError:
                continue
            swapped += 1
            assert_computes_the_same(c, out, cross_check=swapped < 4)
        assert swapped > 0


class TestReorder:
    def test_groups(self):
        c = circ(3, g("H", 0), g("X", 1), g("CNOT", 0, 1), g("Z", 2))
        assert texts(reorder_commuting_gates(c)) == ["H(0)", "X(1)", "Z(2)", "CNOT(0,1)"]

    def test_a_gate_never_jumps_a_gate_it_does_not_commute_with(self):
        c = circ(2, g("H", 0), g("CNOT", 0, 1), g("H", 1))
        assert texts(reorder_commuting_gates(c, "depth")) == ["H(0)", "CNOT(0,1)", "H(1)"]

    @pytest.mark.parametrize("mode", ["locality", "gate_count", "", "DEPTH"])
    def test_other_modes_keep_the_order(self, mode):
        c = circ(3, g("H", 0), g("X", 1), g("CNOT", 0, 1), g("Z", 2, controls=[0]))
        out = reorder_commuting_gates(c, mode)
        assert texts(out) == texts(c) and out is not c

    def test_empty(self):
        out = reorder_commuting_gates(UnifiedCircuit(n_qubits=3))
        assert out.n_qubits == 3 and out.gates == []

    def test_arguments(self):
        with pytest.raises(TypeError, match="Argument 'optimize_for' has incorrect type"):
            reorder_commuting_gates(circ(1, g("H", 0)), None)
        with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type"):
            reorder_commuting_gates("circuit")

    @pytest.mark.parametrize("case", RANDOM_CASES, ids=case_id)
    def test_random_circuits_keep_their_unitary_and_form_commuting_groups(self, case):
        c = planted_circuit(*case)
        before = snapshot(c)
        out = reorder_commuting_gates(c)
        assert snapshot(c) == before
        assert sorted(texts(out)) == sorted(texts(c))
        assert_computes_the_same(c, out)

    @pytest.mark.parametrize("seed", range(6))
    def test_groups_as_the_rule_reads(self, seed):
        """Each candidate joins the first unprocessed gate's group when it commutes with every
        member and every unprocessed gate it would pass (a direct reading, pair by pair)."""
        rnd = random.Random(seed)
        kinds = ["H", "X", "Z", "S", "T", "RZ", "CNOT", "CZ", "SWAP", "GPI"]
        gates = []
        for _ in range(60):
            k = rnd.choice(kinds)
            qs = rnd.sample(range(3), 2 if k in ("CNOT", "CZ", "SWAP") else 1)
            gates.append(g(k, *qs, angle=rnd.choice([0.1, 0.2]) if k == "RZ" else None,
                           phi=rnd.choice([0.0, 0.5]) if k == "GPI" else None))
        c = circ(3, *gates)
        expected, processed = [], [False] * len(gates)
        for i in range(len(gates)):
            if processed[i]:
                continue
            group, passed = [i], []
            for j in range(i + 1, len(gates)):
                if processed[j]:
                    continue
                if all(can_commute(gates[j], gates[k]) for k in group + passed):
                    group.append(j)
                else:
                    passed.append(j)
            for k in group:
                processed[k] = True
            expected += group
        assert texts(reorder_commuting_gates(c)) == [texts(c)[k] for k in expected]

    def test_register_is_checked_on_rebuild(self):
        c = circ(2, g("H", 0))
        c.gates.append(g("X", 5))  # outside the register: the model's add_gate refuses it
        with pytest.raises(ValueError, match="out of range"):
            reorder_commuting_gates(c)


def test_module_names_the_model():
    assert commutation.UnifiedCircuit is UnifiedCircuit and commutation.Gate is Gate
    assert commutation.GateType is GateType
