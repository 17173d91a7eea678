"""The native-gate compiler of gate-dictionary circuits: every compiled circuit is checked against
Cirq's unitary of its source (native gates through cirq-ionq's GPI, GPI2 and MS gates), the
merge rules against the products they replace, and compiled jobs end to end on the emulator."""

import asyncio
import copy
import dataclasses
import logging
import math

import numpy as np
import pytest

from ionq_circuits import (
    equal_up_to_phase, native_state, native_unitary, probabilities_by_ionq_key, random_circuit,
    source_state, source_unitary,
)
from lumenor.ml import mervish
from lumenor.ml.mervish import GateDecomposition, IonQNativeGateCompiler, NativeGateType, to_ionq_input

LOGGER = "lumenor.ml.mervish"
PI = math.pi


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def gpi(q, phase):
    return {"gate": "gpi", "target": q, "phase": phase}


def gpi2(q, phase):
    return {"gate": "gpi2", "target": q, "phase": phase}


def ms(a, b):
    return {"gate": "ms", "targets": [a, b], "phases": [0.0, 0.0], "angle": PI / 4}


def one_qubit_matrix(gate):
    """GPi / GPi2 in radians, from IonQ's published matrices."""
    e = np.exp(1j * gate.get("phase", 0.0))
    if gate["gate"].lower() == "gpi":
        return np.array([[0, np.conj(e)], [e, 0]])
    return np.array([[1, -1j * np.conj(e)], [-1j * e, 1]]) / np.sqrt(2)


def product(gates):
    u = np.eye(2, dtype=complex)
    for g in gates:
        u = one_qubit_matrix(g) @ u
    return u


@pytest.fixture
def compiler():
    return IonQNativeGateCompiler()


def assert_compiles_exactly(circuit, compiled):
    job = to_ionq_input(compiled)
    assert job["gateset"] == "native"
    assert equal_up_to_phase(native_unitary(job), source_unitary(circuit))


ANGLES = [0.0, 0.3, PI / 2, -PI / 2, 1.9, PI, -2.7, 5.0]
GATE_CASES = (
    [({"gate": g, "target": 0}, 1) for g in ("h", "x", "y", "z", "pauli_x", "pauli_y", "pauli_z", "H")]
    + [({"gate": g, "target": 1, "rotation": a}, 2) for g in ("rx", "ry", "rz") for a in ANGLES]
    + [({"gate": g, "control": c, "target": t}, 3) for g in ("cnot", "cz", "CNOT") for c, t in ((0, 1), (1, 0), (2, 0))]
    + [({"gate": "swap", "targets": [0, 2]}, 3), ({"gate": "swap", "control": 2, "target": 1}, 3)]
)


class TestDecompositionsAreExact:
    @pytest.mark.parametrize("gate, qubits", GATE_CASES, ids=lambda v: str(v) if not isinstance(v, int) else "")
    @pytest.mark.parametrize("entry", ["compile_circuit", "compile_circuit_v4_1", "no_merge"])
    def test_each_gate_matches_cirq(self, gate, qubits, entry):
        circuit = {"qubits": qubits, "circuit": [gate]}
        if entry == "no_merge":
            compiled = IonQNativeGateCompiler(optimize_depth=False).compile_circuit(circuit)
        else:
            compiled = getattr(IonQNativeGateCompiler(), entry)(circuit)
        assert_compiles_exactly(circuit, compiled)

    @pytest.mark.parametrize("seed", range(12))
    def test_random_circuits_match_cirq(self, seed):
        circuit = random_circuit(4, 40, seed)
        compiler = IonQNativeGateCompiler()
        assert_compiles_exactly(circuit, compiler.compile_circuit(circuit))
        assert_compiles_exactly(circuit, compiler.compile_circuit_v4_1(circuit))

    def test_wide_random_circuit_matches_cirq_on_a_state(self):
        circuit = random_circuit(12, 200, seed=99)
        job = to_ionq_input(IonQNativeGateCompiler().compile_circuit_v4_1(circuit))
        overlap = abs(np.vdot(native_state(job), source_state(circuit)))
        assert overlap == pytest.approx(1.0, abs=1e-8)

    def test_hadamard_is_two_native_gates_in_both_entries(self, compiler):
        circuit = {"qubits": 1, "circuit": [{"gate": "h", "target": 0}]}
        assert compiler.compile_circuit(circuit)["circuit"] == [gpi2(0, PI / 2), gpi(0, 0.0)]
        assert compiler.compile_circuit_v4_1(circuit)["circuit"] == [gpi2(0, PI / 2), gpi(0, 0.0)]

    def test_rules_give_records_with_their_figures(self, compiler):
        result = compiler._decompose_gate({"gate": "h", "target": 3})
        assert isinstance(result, GateDecomposition)
        assert result == GateDecomposition(native_gates=[gpi2(3, PI / 2), gpi(3, 0.0)],
                                           fidelity_estimate=0.999, gate_count_reduction=0.0)
        assert compiler._decompose_rz({"gate": "rz"}).gate_count_reduction == 0.66
        assert compiler._decompose_cnot({}).fidelity_estimate == 0.995
        assert compiler._decompose_swap({}).fidelity_estimate == 0.985
        x = compiler._decompose_pauli_x({"gate": "x"}).native_gates
        assert x == [gpi(0, 0.0)] and isinstance(x[0]["phase"], float)
        assert [f.name for f in dataclasses.fields(GateDecomposition)] == [
            "native_gates", "fidelity_estimate", "gate_count_reduction"]
        assert GateDecomposition.__doc__ == "Result of gate decomposition"

    @pytest.mark.parametrize("gate, target", [
        ({"gate": "y", "targets": [2, 5]}, 2),
        ({"gate": "x", "target": 4, "targets": [7]}, 4),
        ({"gate": "z"}, 0),
        ({"gate": "h", "targets": []}, 0),
        ({"gate": "h", "targets": [], "target": 3}, 3),
    ])
    def test_one_qubit_target_defaults(self, compiler, gate, target):
        assert {g["target"] for g in compiler._decompose_gate(gate).native_gates} == {target}

    def test_one_qubit_targets_that_cannot_be_indexed_raise(self, compiler):
        with pytest.raises(TypeError):
            compiler._decompose_gate({"gate": "x", "target": 0, "targets": 5})

    def test_cnot_reads_control_and_target_only(self, compiler):
        gates = compiler._decompose_cnot({"gate": "cnot", "targets": [2, 3]}).native_gates
        assert [g for g in gates if g["gate"] == "ms"] == [ms(0, 1)]

    @pytest.mark.parametrize("gate, pairs", [
        ({"gate": "swap", "control": 2, "target": 3}, [[2, 3], [3, 2], [2, 3]]),
        ({"gate": "swap"}, [[0, 1], [1, 0], [0, 1]]),
        ({"gate": "swap", "targets": [4, 5, 6], "control": 2, "target": 3}, [[2, 3], [3, 2], [2, 3]]),
        ({"gate": "swap", "targets": (1, 2)}, [[1, 2], [2, 1], [1, 2]]),
    ])
    def test_swap_is_three_cnots_on_its_pair(self, compiler, gate, pairs):
        gates = compiler._decompose_swap(gate).native_gates
        assert len(gates) == 15
        assert [g["targets"] for g in gates if g["gate"] == "ms"] == pairs

    def test_rules_build_new_dictionaries(self, compiler):
        qubit = (1,)
        gate = {"gate": "h", "target": qubit}
        native = compiler._decompose_gate(gate).native_gates
        assert all(g is not gate for g in native) and native[0]["target"] is qubit


class TestControlledForms:
    @pytest.mark.parametrize("gate", [
        {"gate": "x", "control": 0, "target": 2},
        {"gate": "x", "controls": [1], "target": 0},
        {"gate": "z", "control": 2, "target": 1},
        {"gate": "Z", "controls": [0], "target": 1},
    ])
    def test_single_control_x_and_z_compile_exactly(self, compiler, gate):
        circuit = {"qubits": 3, "circuit": [gate]}
        assert_compiles_exactly(circuit, compiler.compile_circuit(circuit))

    @pytest.mark.parametrize("gate", [
        {"gate": "x", "controls": [0, 1], "target": 2},
        {"gate": "h", "control": 0, "target": 1},
        {"gate": "rx", "controls": [0], "target": 1, "rotation": 0.5},
        {"gate": "x", "control": 0, "controls": [1], "target": 2},
    ])
    def test_other_controlled_gates_are_refused(self, compiler, gate):
        with pytest.raises(ValueError, match="controlled gate"):
            compiler.compile_circuit({"qubits": 3, "circuit": [gate]})
        assert compiler.gates_compiled == 0

    def test_rules_refuse_controls_when_called_directly(self, compiler):
        with pytest.raises(ValueError, match="controlled gate 'x'"):
            compiler._decompose_pauli_x({"gate": "x", "control": 0, "target": 1})


class TestCompileCircuit:
    def test_log_lines_and_counters(self, compiler, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        result = compiler.compile_circuit({"qubits": 1, "circuit": [{"gate": "h", "target": 0}], "extra": 1})
        assert list(result) == ["qubits", "circuit"] and len(result["circuit"]) == 2
        lines = messages(caplog)
        assert lines[0] == "Compiling 1 gates to native format..."
        assert lines[1].startswith("Compilation complete: 1 \u2192 2 gates (-100.0% reduction) in ")
        assert lines[1].endswith("ms")
        assert (compiler.gates_compiled, compiler.gates_reduced) == (1, -1)
        assert compiler.compilation_time_ms > 0

    def test_empty_and_missing_gate_lists(self, compiler, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        assert compiler.compile_circuit({"qubits": 3}) == {"qubits": 3, "circuit": []}
        assert compiler.compile_circuit({"circuit": []}) == {"qubits": 0, "circuit": []}
        assert messages(caplog)[1].startswith("Compilation complete: 0 \u2192 0 gates (0.0% reduction)")
        assert compiler.get_stats() == {"total_gates_compiled": 0, "total_gates_reduced": 0,
                                        "avg_reduction_pct": 0, "avg_compilation_time_ms": 0}
        assert compiler.compilation_time_ms > 0

    def test_native_and_unsupported_gates_pass_through(self, compiler, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        native = {"gate": "GPI2", "target": 0, "phase": 0.1}
        entangler = {"gate": "ms", "targets": [0, 1]}
        unknown = [{"gate": "hadamard", "target": 0}, {"gate": "cx"}, {"target": 1}]
        out = compiler.compile_circuit({"qubits": 2, "circuit": [native, entangler, *unknown]})["circuit"]
        assert all(a is b for a, b in zip(out, [native, entangler, *unknown]))
        assert messages(caplog, logging.WARNING) == [
            "Unsupported gate type: hadamard, passing through",
            "Unsupported gate type: cx, passing through",
            "Unsupported gate type: , passing through",
        ]
        assert compiler._decompose_gate(native).fidelity_estimate == 0.9995
        assert compiler._decompose_gate(unknown[0]).fidelity_estimate == 1.0

    def test_input_is_not_changed_and_compiles_alike_twice(self, compiler):
        circuit = random_circuit(3, 20, seed=5)
        before = copy.deepcopy(circuit)
        first = compiler.compile_circuit(circuit)
        assert circuit == before and compiler.compile_circuit(circuit) == first

    def test_without_depth_optimisation_the_rules_are_concatenated(self):
        compiler = IonQNativeGateCompiler(optimize_depth=0, optimize_fidelity="")
        assert compiler.optimize_depth is False and compiler.optimize_fidelity is False
        gates = [{"gate": "x", "target": 0}, {"gate": "x", "target": 0}]
        assert compiler.compile_circuit({"qubits": 1, "circuit": gates})["circuit"] == [gpi(0, 0.0)] * 2
        assert IonQNativeGateCompiler().compile_circuit({"qubits": 1, "circuit": gates})["circuit"] == []
        listed = [gpi(0, 0.1)]
        assert compiler._optimize_gate_sequence(listed) is listed

    def test_stats_after_compilations(self, compiler):
        compiler.compile_circuit({"qubits": 2, "circuit": [{"gate": "x", "target": 0}] * 3
                                  + [{"gate": "h", "target": 1}]})
        stats = compiler.get_stats()
        assert list(stats) == ["total_gates_compiled", "total_gates_reduced", "avg_reduction_pct",
                               "avg_compilation_time_ms"]
        # x, x cancel; x stays; h is two gates: 4 -> 3
        assert stats["total_gates_compiled"] == 4 and stats["total_gates_reduced"] == 1
        assert stats["avg_reduction_pct"] == 25.0
        assert stats["avg_compilation_time_ms"] == pytest.approx(compiler.compilation_time_ms / 4)

    def test_a_subclass_replaces_rules_everywhere(self):
        class OwnCnot(IonQNativeGateCompiler):
            def _decompose_cnot(self, gate_dict):
                return GateDecomposition(native_gates=[{"gate": "own"}], fidelity_estimate=1.0,
                                         gate_count_reduction=0.0)

        out = OwnCnot().compile_circuit({"qubits": 2, "circuit": [{"gate": "swap", "targets": [0, 1]}]})
        assert out["circuit"] == [{"gate": "own"}] * 3

    def test_an_instance_attribute_replaces_a_rule_for_that_instance(self, compiler):
        compiler._decompose_cnot = lambda gate_dict: GateDecomposition(
            native_gates=[{"gate": "own"}], fidelity_estimate=1.0, gate_count_reduction=0.0)
        swap = {"qubits": 2, "circuit": [{"gate": "swap", "targets": [0, 1]}]}
        assert compiler.compile_circuit(swap)["circuit"] == [{"gate": "own"}] * 3
        assert {"gate": "own"} not in IonQNativeGateCompiler().compile_circuit(swap)["circuit"]

    @pytest.mark.parametrize("call, message", [
        (lambda c: c.compile_circuit([]), "Argument 'circuit' has incorrect type (expected dict, got list)"),
        (lambda c: c._decompose_gate(None), "Argument 'gate_dict' has incorrect type (expected dict, got NoneType)"),
        (lambda c: c.compile_circuit({"circuit": [3]}), "Argument 'gate_dict' has incorrect type (expected dict, got int)"),
        (lambda c: c.compile_circuit({"circuit": 5}), None),
        (lambda c: c._optimize_gate_sequence((1,)), "Argument 'gates' has incorrect type (expected list, got tuple)"),
        (lambda c: c._try_merge_gates({}, 1), "Argument 'gate2' has incorrect type (expected dict, got int)"),
    ])
    def test_wrong_types_raise_type_errors(self, compiler, call, message):
        with pytest.raises(TypeError) as err:
            call(compiler)
        if message:
            assert str(err.value) == message
        assert compiler.gates_compiled == 0

    def test_a_name_that_is_not_text_raises_attribute_error(self, compiler):
        with pytest.raises(AttributeError):
            compiler._decompose_gate({"gate": 5})

    def test_enum(self):
        assert [(m.name, m.value) for m in NativeGateType] == [("GPI", "gpi"), ("GPI2", "gpi2"), ("MS", "ms")]
        assert NativeGateType.__doc__ == "IonQ native gate types"


MERGE_CASES = [
    # (gate1, gate2, outcome): "none", "cancel", or the merged gate
    (gpi(0, 0.3), gpi(0, 0.3), "cancel"),
    (gpi(0, 0.3), gpi(0, 0.3 + PI), "cancel"),
    (gpi(0, 0.3), gpi(0, 0.3 + 2 * PI), "cancel"),
    (gpi2(0, 0.5), gpi2(0, 0.5 + PI), "cancel"),
    (gpi2(0, 0.5), gpi2(0, 0.5 - PI), "cancel"),
    (gpi2(0, 0.5), gpi2(0, 0.5), gpi(0, 0.5)),
    (gpi2(0, PI), gpi2(0, PI), gpi(0, PI)),
    (gpi(0, 0.2), gpi2(0, 0.2), gpi2(0, 0.2 + PI)),
    (gpi(0, 0.2), gpi2(0, 0.2 + PI), gpi2(0, 0.2)),
    (gpi2(0, 0.2), gpi(0, 0.2 + PI), gpi2(0, 0.2 + PI)),
    (gpi(0, 0.3), gpi(0, 0.4), "none"),
    (gpi2(0, 0.5), gpi2(0, -0.5), "none"),
    (gpi(0, 0.0), gpi2(0, 1.0), "none"),
    (gpi(0, 0.3), gpi(1, 0.3), "none"),
    (ms(0, 1), ms(0, 1), "none"),
    ({"gate": "GPI", "target": 0, "phase": 0.1}, gpi(0, 0.1), "none"),
]


class TestPairwiseMerge:
    @pytest.mark.parametrize("g1, g2, outcome", MERGE_CASES)
    def test_pairs_merge_only_into_one_native_gate(self, compiler, g1, g2, outcome):
        merged = compiler._try_merge_gates(g1, g2)
        if outcome == "none":
            assert merged is None
            return
        if outcome == "cancel":
            assert merged == {}
            assert equal_up_to_phase(product([g1, g2]), np.eye(2))
            return
        assert list(merged) == ["gate", "target", "phase"]
        assert merged["gate"] == outcome["gate"] and merged["target"] == outcome["target"]
        assert equal_up_to_phase(product([merged]), product([g1, g2]))
        assert 0 <= merged["phase"] < 2 * PI

    def test_merged_gate_carries_three_keys(self, compiler):
        merged = compiler._try_merge_gates({**gpi2(0, 0.1), "extra": 1}, gpi2(0, 0.1))
        assert merged == {"gate": "gpi", "target": 0, "phase": 0.1}

    def test_gates_without_target_merge_as_one_qubit(self, compiler):
        merged = compiler._try_merge_gates({"gate": "gpi2"}, {"gate": "gpi2"})
        assert merged == {"gate": "gpi", "target": None, "phase": 0.0}

    def test_one_left_to_right_pass(self, compiler):
        gates = [gpi2(0, 0.3), gpi2(0, 0.3), gpi2(0, 0.3)]
        assert compiler._optimize_gate_sequence(gates) == [gpi(0, 0.3), gpi2(0, 0.3)]
        assert compiler._optimize_gate_sequence([]) == []
        kept = [gpi(0, 0.3), gpi(0, 0.4), gpi(0, 0.5)]
        assert compiler._optimize_gate_sequence(kept) == kept


class TestAdvancedPasses:
    def test_rotations_move_past_other_qubits_and_stay(self, compiler):
        gates = [gpi(0, 0.3), ms(1, 2), gpi(0, 0.4)]
        assert compiler._merge_rotations_advanced_v4_1(gates) == [ms(1, 2), gpi(0, 0.3), gpi(0, 0.4)]

    def test_final_flush_in_qubit_order(self, compiler):
        out = compiler._merge_rotations_advanced_v4_1([gpi(2, 0.1), gpi(0, 0.2)])
        assert out == [gpi(0, 0.2), gpi(2, 0.1)]

    def test_flush_before_a_gate_naming_the_qubit(self, compiler):
        gates = [gpi(1, 0.1), gpi(0, 0.2), ms(0, 1)]
        assert compiler._merge_rotations_advanced_v4_1(gates) == [gpi(0, 0.2), gpi(1, 0.1), ms(0, 1)]
        controlled = {"gate": "t", "controls": [0], "target": 1}
        out = compiler._merge_rotations_advanced_v4_1([gpi(0, 0.2), controlled])
        assert out == [gpi(0, 0.2), controlled]

    @pytest.mark.parametrize("run, expected", [
        ([gpi(0, 0.0), gpi2(0, 1.0)], [gpi(0, 0.0), gpi2(0, 1.0)]),
        ([gpi2(0, 0.5), gpi2(0, -0.5)], [gpi2(0, 0.5), gpi2(0, -0.5)]),
        ([gpi2(0, PI / 2), gpi(0, 0.0), gpi2(0, -PI / 2)], [gpi2(0, PI / 2), gpi(0, 0.0), gpi2(0, -PI / 2)]),
        ([gpi2(0, 0.5), gpi2(0, 0.5 + PI)], []),
        ([gpi2(0, 0.7)] * 4, []),
        ([gpi(0, 0.1), gpi(0, 0.6), gpi(0, 0.6), gpi(0, 0.1)], []),
        ([gpi(0, 0.0)], [gpi(0, 0.0)]),
        ([], []),
    ])
    def test_rotation_runs(self, compiler, run, expected):
        merged = compiler._merge_rotation_sequence(run)
        assert merged == expected
        assert equal_up_to_phase(product(merged), product(run))

    @pytest.mark.parametrize("seed", range(6))
    def test_long_runs_become_three_gates(self, compiler, seed):
        rng = np.random.default_rng(seed)
        run = [(gpi if rng.random() < 0.5 else gpi2)(1, float(rng.uniform(-7, 7))) for _ in range(4 + seed)]
        merged = compiler._merge_rotation_sequence(run)
        assert [g["gate"] for g in merged] == ["gpi2", "gpi", "gpi2"]
        assert {g["target"] for g in merged} == {1}
        assert equal_up_to_phase(product(merged), product(run))

    def test_runs_over_several_qubits_are_not_combined(self, compiler):
        run = [gpi(0, 0.1), gpi(1, 0.5), gpi2(0, 0.2), gpi2(1, 0.9)]
        assert compiler._merge_rotation_sequence(run) == run
        assert compiler._merge_rotation_sequence([gpi(0, 0.1), gpi(1, 0.1)]) == [gpi(0, 0.1), gpi(1, 0.1)]

    def test_names_fold_only_when_equal_as_written(self, compiler):
        run = [{"gate": "GPI", "target": 0, "phase": 0.1}, gpi(0, 0.3)]
        assert compiler._merge_rotation_sequence(run) == run

    def test_a_lone_gate_comes_back_as_given(self, compiler):
        run = [gpi(0, 0.0)]
        assert compiler._merge_rotation_sequence(run) is run

    def test_unorderable_pending_qubits_raise(self, compiler):
        with pytest.raises(TypeError):
            compiler._merge_rotations_advanced_v4_1([gpi(0, 0.1), gpi("a", 0.2)])

    def test_swap_pass_relabels(self, compiler, caplog):
        caplog.set_level(logging.DEBUG, LOGGER)
        gates = [{"gate": "swap", "control": 0, "target": 1}, gpi(0, 0.5), ms(0, 2)]
        out = compiler._eliminate_swap_gates_v4_1(gates)
        assert out == [gpi(1, 0.5), ms(1, 2)]
        assert gates[1] == gpi(0, 0.5) and gates[2]["targets"] == [0, 2]
        assert messages(caplog, logging.DEBUG) == ["Eliminated SWAP(0, 1) via mapping"]
        chained = [{"gate": "swap", "control": 0, "target": 1}, {"gate": "swap", "control": 1, "target": 2}, gpi(0, 0.1)]
        assert compiler._eliminate_swap_gates_v4_1(chained) == [gpi(1, 0.1)]
        twice = [{"gate": "swap", "control": 0, "target": 1}] * 2 + [gpi(0, 0.1)]
        assert compiler._eliminate_swap_gates_v4_1(twice) == [gpi(0, 0.1)]

    def test_swap_written_with_targets_relabels_too(self, compiler):
        out = compiler._eliminate_swap_gates_v4_1([{"gate": "swap", "targets": [0, 3]}, gpi(0, 0.5)])
        assert out == [gpi(3, 0.5)]

    def test_affected_qubits_and_reorder(self, compiler):
        assert compiler._get_affected_qubits({"target": 1, "control": 0, "targets": [2, 2]}) == [1, 0, 2, 2]
        assert compiler._get_affected_qubits({}) == []
        gates = [gpi(0, 0.1)]
        assert compiler._reorder_commuting_gates_v4_1(gates) is gates

    def test_v4_1_logs_and_leaves_the_counters_to_compile_circuit(self, compiler, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        assert compiler.compile_circuit_v4_1({"qubits": 2}) == {"qubits": 2, "circuit": []}
        assert messages(caplog)[-1].startswith("v4.1 Enhanced compilation: 0 \u2192 0 gates in ")
        circuit = {"qubits": 2, "circuit": [{"gate": "cnot", "control": 1, "target": 0}]}
        out = compiler.compile_circuit_v4_1(circuit)
        assert len(out["circuit"]) == 5 and compiler.gates_compiled == 1
        assert_compiles_exactly(circuit, out)
        plain = compiler.compile_circuit_v4_1(circuit, enable_advanced_opts=False)
        assert plain == compiler.compile_circuit(circuit)


class TestHostileGates:
    def test_targets_that_empty_the_list_while_compared(self, compiler):
        gates = []

        class Sneaky:
            def __eq__(self, other):
                gates.clear()
                return True

            def __hash__(self):
                return 1

        for call in (compiler._optimize_gate_sequence, compiler._merge_rotations_advanced_v4_1,
                     compiler._merge_rotation_sequence):
            gates[:] = [gpi(Sneaky(), 0.1), gpi(Sneaky(), 0.1), gpi2(Sneaky(), 0.2), gpi2(Sneaky(), 0.3)]
            out = call(gates)
            assert isinstance(out, list) and len(out) <= 4


class TestBenchmark:
    def test_result_and_counters(self, compiler):
        circuit = random_circuit(3, 10, seed=2)
        result = compiler.benchmark_compilation(circuit)
        assert list(result) == ["v3.4", "v4.1", "improvement"]
        assert list(result["v3.4"]) == ["avg_time_ms", "std_time_ms", "gate_count"]
        assert compiler.get_stats()["total_gates_compiled"] == 20 * 10
        v3 = len(compiler.compile_circuit(circuit)["circuit"])
        v4 = len(compiler.compile_circuit_v4_1(circuit)["circuit"])
        assert (result["v3.4"]["gate_count"], result["v4.1"]["gate_count"]) == (v3, v4)
        assert result["improvement"]["gate_reduction"] == v3 - v4
        assert result["improvement"]["time_speedup"] == pytest.approx(
            result["v3.4"]["avg_time_ms"] / result["v4.1"]["avg_time_ms"])

    def test_one_run_has_no_spread_and_runs_truncate(self, compiler):
        circuit = {"qubits": 1, "circuit": [{"gate": "h", "target": 0}]}
        result = compiler.benchmark_compilation(circuit, 1)
        assert result["v3.4"]["std_time_ms"] == 0.0 and result["v4.1"]["std_time_ms"] == 0.0
        compiler.benchmark_compilation(circuit, num_runs=3.7)
        assert compiler.gates_compiled == 2 + 6

    @pytest.mark.parametrize("runs", [0, -2])
    def test_no_runs_fail(self, compiler, runs):
        with pytest.raises(ValueError, match="num_runs"):
            compiler.benchmark_compilation({"qubits": 1, "circuit": []}, runs)
        assert compiler.gates_compiled == 0 and compiler.compilation_time_ms == 0.0

    def test_wrong_types(self, compiler):
        with pytest.raises(TypeError, match="'circuit'"):
            compiler.benchmark_compilation("circuit")
        with pytest.raises(TypeError, match="'num_runs'"):
            compiler.benchmark_compilation({}, "ten")


class TestNativeJobInput:
    def test_phases_in_turns_and_full_ms(self):
        compiled = {"qubits": 2, "circuit": [gpi(0, 3 * PI), gpi2(1, -PI / 2), ms(0, 1)]}
        job = to_ionq_input(compiled)
        assert list(job) == ["qubits", "gateset", "circuit"]
        assert job["qubits"] == 2 and job["gateset"] == "native"
        assert job["circuit"][0] == {"gate": "gpi", "target": 0, "phase": pytest.approx(0.5)}
        assert job["circuit"][1] == {"gate": "gpi2", "target": 1, "phase": pytest.approx(-0.25)}
        assert job["circuit"][2] == {"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.0], "angle": 0.25}
        assert all(-1 < g["phase"] < 1 for g in job["circuit"][:2])

    @pytest.mark.parametrize("gate, message", [
        ({"gate": "h", "target": 0}, "is not a native gate"),
        ({"gate": "gpi", "phase": 0.1}, "names no target"),
        ({"gate": "ms", "targets": [0]}, "two targets"),
        ({"gate": "ms", "targets": [0, 1], "angle": 2.0}, "angle"),
        (7, "not a gate dictionary"),
    ])
    def test_refuses_what_is_not_native(self, gate, message):
        with pytest.raises(ValueError, match=message):
            to_ionq_input({"qubits": 2, "circuit": [gate]})

    def test_wrong_type(self):
        with pytest.raises(TypeError, match="Argument 'compiled'"):
            to_ionq_input([])


class TestOnTheEmulator:
    """Compiled circuits run as native jobs give their source's outcomes."""

    def run(self, emulator, circuits):
        from lumenor.ml.dovrik import IonQConcurrentClient

        async def go():
            async with IonQConcurrentClient(emulator.api_key, base_url=emulator.base_url()) as client:
                ids = await client.submit_batch(circuits, shots=1000)
                return await client.get_results_parallel(ids, polling_interval=0.01)

        results = asyncio.run(go())
        records = [emulator.job(r.job_id) for r in results]
        return results, records

    def probabilities(self, emulator, job_id):
        import requests
        answer = requests.get(f"{emulator.base_url()}/jobs/{job_id}/results/probabilities",
                              headers={"Authorization": f"apiKey {emulator.api_key}"}, timeout=10)
        return answer.json()

    @pytest.mark.parametrize("n", [2, 3, 5])
    def test_bell_and_ghz_give_two_outcomes(self, ionq_emulator, n):
        gates = [{"gate": "h", "target": 0}] + [{"gate": "cnot", "control": i, "target": i + 1} for i in range(n - 1)]
        compiler = IonQNativeGateCompiler()
        jobs = [to_ionq_input(compiler.compile_circuit({"qubits": n, "circuit": gates})),
                to_ionq_input(compiler.compile_circuit_v4_1({"qubits": n, "circuit": gates}))]
        results, _ = self.run(ionq_emulator, jobs)
        for r in results:
            assert set(r.measurements) == {"0", str(2 ** n - 1)}
            probs = self.probabilities(ionq_emulator, r.job_id)
            assert probs == {"0": pytest.approx(0.5), str(2 ** n - 1): pytest.approx(0.5)}

    def test_random_circuits_give_their_source_probabilities(self, ionq_emulator):
        circuits = [random_circuit(4, 30, seed) for seed in range(4)]
        compiler = IonQNativeGateCompiler()
        jobs = [to_ionq_input(compiler.compile_circuit_v4_1(c)) for c in circuits]
        results, _ = self.run(ionq_emulator, jobs)
        for circuit, result in zip(circuits, results):
            got = self.probabilities(ionq_emulator, result.job_id)
            want = probabilities_by_ionq_key(circuit)
            keys = set(got) | set(want)
            assert max(abs(got.get(k, 0.0) - want.get(k, 0.0)) for k in keys) < 1e-8
