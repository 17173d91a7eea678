"""Parallel-layer analysis: layers, depth against Qiskit and Cirq, statistics, rendering,
reordering, gate chains and time estimates."""

import dataclasses
import random

import cirq
import pytest
from qiskit import QuantumCircuit
from qiskit.circuit import Gate as QiskitGate

from lumenor.core import GateType, UnifiedCircuit
from lumenor.optimization.parallelization import (ParallelizationAnalyzer, ParallelLayer, analyze_critical_path,
                                                  compute_circuit_depth, estimate_execution_time,
                                                  find_parallel_layers, get_parallelism_profile,
                                                  optimize_for_parallelism)
from pass_circuits import RANDOM_CASES, assert_computes_the_same, case_id, circ, g, planted_circuit, snapshot, texts


def h_cnot_x():
    return circ(2, g("H", 0), g("CNOT", 0, 1), g("X", 1))


def qubit_sets(c):
    return [list(x.targets) + list(x.controls) for x in c.gates]


def qiskit_depth(c):
    qc = QuantumCircuit(c.n_qubits)
    for qs in qubit_sets(c):
        qc.append(QiskitGate("g", len(qs), []), qs)
    return qc.depth()


def cirq_moments(c):
    q = cirq.LineQubit.range(c.n_qubits)
    ops = [cirq.IdentityGate(len(qs)).on(*[q[i] for i in qs]) for qs in qubit_sets(c)]
    return len(cirq.Circuit(ops, strategy=cirq.InsertStrategy.EARLIEST))


class TestLayers:
    def test_record_fields(self):
        assert [f.name for f in dataclasses.fields(ParallelLayer)] == ["layer_id", "gates", "qubits_used", "depth_position"]
        with pytest.raises(TypeError):
            ParallelLayer(0, [], set())

    def test_a_gate_never_joins_a_layer_ahead_of_a_gate_it_follows(self):
        c = h_cnot_x()
        layers = find_parallel_layers(c)
        assert [[i for i, _ in layer.gates] for layer in layers] == [[0], [1], [2]]
        assert [layer.qubits_used for layer in layers] == [{0}, {0, 1}, {1}]
        assert [(layer.layer_id, layer.depth_position) for layer in layers] == [(0, 0), (1, 1), (2, 2)]
        assert all(gate is c.gates[i] for layer in layers for i, gate in layer.gates)
        assert compute_circuit_depth(c) == 3 == qiskit_depth(c) == cirq_moments(c)

    def test_disjoint_gates_share_a_layer(self):
        c = circ(4, g("H", 0), g("H", 1), g("CNOT", 2, 3), g("CNOT", 0, 1), g("X", 2, controls=[0]))
        assert [[i for i, _ in layer.gates] for layer in find_parallel_layers(c)] == [[0, 1, 2], [3], [4]]
        assert find_parallel_layers(c)[2].qubits_used == {0, 2}

    def test_gate_without_qubits_joins_layer_zero(self):
        c = circ(2, g("H", 0), g("H", 0))
        empty = g("X", 1)
        empty.targets = []
        c.gates.append(empty)
        layers = find_parallel_layers(c)
        assert [[i for i, _ in layer.gates] for layer in layers] == [[0, 2], [1]]
        assert analyze_critical_path(c)["qubit_depths"] == {0: 2}

    def test_empty_circuit(self):
        c = UnifiedCircuit(n_qubits=3)
        a = ParallelizationAnalyzer(c)
        assert find_parallel_layers(c) == [] and a.analyze() == []
        assert compute_circuit_depth(c) == 0 == a.compute_depth()
        assert get_parallelism_profile(c) == []
        assert a.get_parallelism_stats() == {"total_gates": 0, "depth": 0, "avg_parallelism": 0,
                                             "max_parallelism": 0, "efficiency": 0}
        assert a.visualize_layers() == "Circuit Depth: 0 layers\nTotal Gates: 0\n"
        out = optimize_for_parallelism(c)
        assert out.n_qubits == 3 and out.gates == [] and out is not c
        assert analyze_critical_path(c) == {"critical_qubit": -1, "critical_path_length": 0,
                                            "critical_path_gates": [], "qubit_depths": {}}
        assert estimate_execution_time(c) == 0.0

    @pytest.mark.parametrize("seed", range(12))
    def test_depth_agrees_with_qiskit_and_cirq(self, seed):
        c = planted_circuit(seed, 2 + seed % 4, 10 + 5 * seed, controls_rate=0.25)
        d = compute_circuit_depth(c)
        assert d == qiskit_depth(c) == cirq_moments(c) == len(find_parallel_layers(c))
        assert sum(get_parallelism_profile(c)) == len(c.gates)

    def test_one_qubit_chain(self):
        c = circ(1, *[g("H", 0)] * 5)
        a = ParallelizationAnalyzer(c)
        assert a.compute_depth() == 5 and a.get_parallelism_stats()["max_parallelism"] == 1


class TestAnalyzer:
    def test_stats_and_rendering(self):
        a = ParallelizationAnalyzer(h_cnot_x())
        stats = a.get_parallelism_stats()
        assert list(stats) == ["total_gates", "depth", "avg_parallelism", "max_parallelism", "efficiency"]
        assert stats == {"total_gates": 3, "depth": 3, "avg_parallelism": 1.0, "max_parallelism": 1, "efficiency": 1.0}
        assert a.visualize_layers().split("\n") == [
            "Circuit Depth: 3 layers", "Total Gates: 3", "",
            "Layer 0:", "  Gate 0: GateType.H on qubits [0]", "",
            "Layer 1:", "  Gate 1: GateType.CNOT on qubits [0,1]", "",
            "Layer 2:", "  Gate 2: GateType.X on qubits [1]", "",
        ]

    def test_rendering_shows_targets_only_and_wide_layers(self):
        c = circ(4, g("H", 0), g("X", 1, controls=[2]), g("CCX", 0, 1, 3))
        text = ParallelizationAnalyzer(c).visualize_layers()
        assert text == ("Circuit Depth: 2 layers\nTotal Gates: 3\n\nLayer 0:\n  Gate 0: GateType.H on qubits [0]\n"
                        "  Gate 1: GateType.X on qubits [1]\n\nLayer 1:\n  Gate 2: GateType.CCX on qubits [0,1,3]\n")
        stats = ParallelizationAnalyzer(c).get_parallelism_stats()
        assert stats["avg_parallelism"] == 1.5 == stats["efficiency"] and stats["max_parallelism"] == 2

    def test_reads_the_circuit_afresh(self):
        c = h_cnot_x()
        a = ParallelizationAnalyzer(c)
        assert a.compute_depth() == 3
        c.add_gate(GateType.Z, targets=[0])
        assert a.compute_depth() == 3 and len(a.analyze()[2].gates) == 2
        a.circuit = UnifiedCircuit(n_qubits=1)
        assert a.compute_depth() == 0

    def test_needs_a_circuit(self):
        with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type"):
            ParallelizationAnalyzer(None)
        a = ParallelizationAnalyzer(h_cnot_x())
        a.circuit = 5
        with pytest.raises(TypeError):
            a.analyze()


class TestReorder:
    def test_by_dependency_level(self):
        c = circ(3, g("H", 0), g("X", 1), g("CNOT", 0, 1), g("Z", 2))
        before = snapshot(c)
        out = optimize_for_parallelism(c)
        assert texts(out) == ["H(0)", "X(1)", "Z(2)", "CNOT(0,1)"]
        assert snapshot(c) == before
        assert texts(optimize_for_parallelism(h_cnot_x())) == texts(h_cnot_x())
        same_qubit = circ(2, g("H", 0), g("CNOT", 0, 1), g("T", 0), g("X", 0, controls=[1]))
        assert texts(optimize_for_parallelism(same_qubit)) == texts(same_qubit)

    def test_controls_and_parameters_are_kept(self):
        c = circ(3, g("RX", 0, angle=0.25), g("RZ", 1, angle=1.5, controls=[0]), g("H", 2))
        assert texts(optimize_for_parallelism(c)) == ["RX(0)(0.25)", "H(2)", "RZ(1)(1.5)[c=0]"]

    @pytest.mark.parametrize("case", RANDOM_CASES, ids=case_id)
    def test_random_circuits_keep_their_unitary_and_depth(self, case):
        c = planted_circuit(*case)
        out = optimize_for_parallelism(c)
        assert_computes_the_same(c, out)
        assert compute_circuit_depth(out) == compute_circuit_depth(c)
        # the output is sorted by layer
        by_gate = {}
        for layer in find_parallel_layers(out):
            for i, _ in layer.gates:
                by_gate[i] = layer.layer_id
        assert [by_gate[i] for i in range(len(out.gates))] == sorted(by_gate[i] for i in range(len(out.gates)))


class TestCriticalPath:
    def test_ties_go_to_the_first_qubit_met(self):
        assert analyze_critical_path(h_cnot_x()) == {
            "critical_qubit": 0, "critical_path_length": 2, "critical_path_gates": [0, 1], "qubit_depths": {0: 2, 1: 2}}

    def test_controls_count_and_chains_follow_first_appearance(self):
        c = circ(4, g("H", 3), g("X", 1, controls=[2]), g("CNOT", 2, 3), g("Z", 2))
        result = analyze_critical_path(c)
        assert list(result["qubit_depths"].items()) == [(3, 2), (1, 1), (2, 3)]
        assert result["critical_qubit"] == 2 and result["critical_path_gates"] == [1, 2, 3]
        assert list(result) == ["critical_qubit", "critical_path_length", "critical_path_gates", "qubit_depths"]


class TestTimeEstimate:
    def test_default_table(self):
        assert estimate_execution_time(h_cnot_x()) == 4.0  # 1.0 + 2.0 + 1.0
        c = circ(6, g("CCX", 0, 1, 2), g("H", 3), g("H", 4), g("H", 5))
        assert estimate_execution_time(c) == 4.0  # the longest gate of the layer, not the sum
        assert estimate_execution_time(circ(3, g("TOFFOLI", 0, 1, 2))) == 1.0
        assert estimate_execution_time(circ(2, g("RX", 0, angle=1.0), g("SWAP", 0, 1), g("T", 1))) == 1.5 + 3.0 + 1.0

    def test_given_table_replaces_the_default(self):
        c = circ(2, g("H", 0), g("CNOT", 0, 1))
        assert estimate_execution_time(c, {GateType.CNOT: 5.0}) == 6.0
        assert estimate_execution_time(c, gate_times={GateType.H: 2, GateType.CNOT: 0.5}) == 2.5
        assert estimate_execution_time(c, {}) == 2.0

    @pytest.mark.parametrize("bad", [[1.0], "H", 3])
    def test_gate_times_is_a_dict_or_none(self, bad):
        with pytest.raises(TypeError, match="Argument 'gate_times' has incorrect type"):
            estimate_execution_time(h_cnot_x(), bad)

    def test_random_against_a_plain_sum(self):
        rnd = random.Random(2)
        table = {GateType.H: 1.0, GateType.RX: 1.5, GateType.RY: 1.5, GateType.RZ: 1.5, GateType.X: 1.0,
                 GateType.Y: 1.0, GateType.Z: 1.0, GateType.CNOT: 2.0, GateType.CZ: 2.0, GateType.SWAP: 3.0,
                 GateType.CCX: 4.0}
        for seed in range(5):
            c = planted_circuit(seed + 100, 4, 30)
            expected = sum(max(table.get(gate.gate_type, 1.0) for _, gate in layer.gates)
                           for layer in find_parallel_layers(c))
            assert estimate_execution_time(c) == pytest.approx(expected, abs=1e-12)
            weights = {k: rnd.uniform(0.5, 3) for k in table}
            expected = sum(max(weights.get(gate.gate_type, 1.0) for _, gate in layer.gates)
                           for layer in find_parallel_layers(c))
            assert estimate_execution_time(c, weights) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("fn", [find_parallel_layers, compute_circuit_depth, optimize_for_parallelism,
                                analyze_critical_path, get_parallelism_profile, estimate_execution_time])
def test_functions_need_a_circuit(fn):
    with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type \\(expected UnifiedCircuit, got list\\)"):
        fn([])
