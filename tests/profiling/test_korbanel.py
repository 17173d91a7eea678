"""Performance analyzer: gate distribution, qubit utilisation (against numpy), parallelism,
exact memory estimates, efficiency ratios, comparisons and the suggestions."""

import dataclasses
import math

import numpy as np
import pytest

import lumenor.profiling.korbanel as kb
from lumenor.core import GateType, UnifiedCircuit
from lumenor.profiling.korbanel import PerformanceAnalyzer, PerformanceMetrics, analyze_performance
from duck_circuits import DuckCircuit, DuckGate
from hostile_circuits import circuit_with_hostile_qubit
from replaced_methods import replacing

G = GateType
INF = float("inf")

LOW = "Low parallelism detected. Consider reordering gates to increase parallel execution."
UNEVEN = "Uneven qubit utilization. Some qubits are used much more than others."
DEEP = "High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations."
TWO = "High ratio of two-qubit gates. These are typically more expensive to execute."


def h_cnot():
    c = UnifiedCircuit(2)
    c.add_gate(G.H, [0])
    c.add_gate(G.CNOT, [0, 1])
    return c


class TestAnalysis:
    def test_empty_two_qubit_circuit(self):
        a = analyze_performance(UnifiedCircuit(2))
        assert list(a) == ["n_qubits", "n_gates", "depth", "gate_distribution", "qubit_utilization", "parallelism_score",
                           "memory_estimate", "efficiency"]
        assert a["gate_distribution"] == {"gate_counts": {}, "single_qubit_gates": 0, "two_qubit_gates": 0,
                                          "single_to_two_ratio": INF, "most_common_gate": None, "unique_gate_types": 0}
        assert a["qubit_utilization"] == {"qubit_usage": {0: 0, 1: 0}, "avg_gates_per_qubit": 0.0,
                                          "max_gates_on_qubit": 0, "min_gates_on_qubit": 0, "idle_qubits": 2,
                                          "utilization_uniformity": 0.0}
        assert (a["parallelism_score"], a["memory_estimate"]) == (0.0, 64)
        assert a["efficiency"] == {"gates_per_qubit": 0.0, "gates_per_depth": 0.0, "depth_to_gates_ratio": 0.0,
                                   "sparsity": 0.0}
        assert PerformanceAnalyzer().suggest_optimizations(UnifiedCircuit(2)) == [
            LOW, "2 idle qubits detected. Consider reducing circuit width.", UNEVEN]

    def test_no_qubits(self):
        u = analyze_performance(UnifiedCircuit(0))
        assert u["qubit_utilization"] == {"qubit_usage": {}, "avg_gates_per_qubit": 0, "max_gates_on_qubit": 0,
                                          "min_gates_on_qubit": 0, "idle_qubits": 0, "utilization_uniformity": 0.0}
        assert type(u["qubit_utilization"]["avg_gates_per_qubit"]) is int and u["memory_estimate"] == 16

    def test_h_then_cnot(self):
        a = analyze_performance(h_cnot())
        d, u, e = a["gate_distribution"], a["qubit_utilization"], a["efficiency"]
        assert d["gate_counts"] == {G.H: 1, G.CNOT: 1} and d["single_to_two_ratio"] == 1.0
        assert d["most_common_gate"] is G.H and d["unique_gate_types"] == 2
        assert u["qubit_usage"] == {0: 2, 1: 1} and u["avg_gates_per_qubit"] == 1.5
        assert u["utilization_uniformity"] == pytest.approx(1 - np.std([2, 1]) / np.mean([2, 1]))
        assert (a["parallelism_score"], a["memory_estimate"]) == (0.5, 264)
        assert (e["sparsity"], e["depth_to_gates_ratio"]) == (0.5, 1.0)
        assert PerformanceAnalyzer().suggest_optimizations(h_cnot()) == [DEEP]

    def test_negative_uniformity(self):
        c = DuckCircuit(4, [DuckGate(G.H, [0])] * 4, depth=4)
        assert PerformanceAnalyzer()._analyze_qubit_utilization(c)["utilization_uniformity"] == pytest.approx(1 - math.sqrt(3))

    def test_parallelism_is_capped(self):
        c = DuckCircuit(2, [DuckGate(G.H, [0])] * 10, depth=1)
        assert PerformanceAnalyzer()._estimate_parallelism(c) == 1.0

    def test_three_target_gate(self):
        c = DuckCircuit(3, [DuckGate(G.TOFFOLI, [0, 1, 2])], depth=1)
        a = analyze_performance(c)
        assert a["gate_distribution"]["gate_counts"] == {G.TOFFOLI: 1}
        assert (a["gate_distribution"]["single_qubit_gates"], a["gate_distribution"]["two_qubit_gates"]) == (0, 0)
        assert a["qubit_utilization"]["qubit_usage"] == {0: 1, 1: 1, 2: 1}

    def test_most_common_tie_goes_to_the_first_seen(self):
        c = DuckCircuit(2, [DuckGate(G.X, [0]), DuckGate(G.H, [1]), DuckGate(G.H, [0]), DuckGate(G.X, [1])], depth=2)
        assert PerformanceAnalyzer()._analyze_gate_distribution(c)["most_common_gate"] is G.X

    @pytest.mark.parametrize("qubit", [2, -1, "0"])
    def test_target_outside_the_qubits(self, qubit):
        with pytest.raises(KeyError):
            analyze_performance(DuckCircuit(2, [DuckGate(G.H, [qubit])], depth=1))

    def test_equal_keys_count_as_the_qubit(self):
        u = PerformanceAnalyzer()._analyze_qubit_utilization(DuckCircuit(2, [DuckGate(G.H, [True]), DuckGate(G.H, [1.0])]))
        assert u["qubit_usage"] == {0: 0, 1: 2}


class TestMemory:
    @pytest.mark.parametrize("n, gates", [(26, 0), (64, 3), (100, 7)])
    def test_exact(self, n, gates):
        c = DuckCircuit(n, [DuckGate(G.H, [0])] * gates, depth=gates)
        m = PerformanceAnalyzer()._estimate_memory(c)
        assert type(m) is int and m == 2 ** n * 16 + 100 * gates

    def test_gigabyte_threshold_is_decimal(self):
        c = DuckCircuit(26, [DuckGate(G.H, [q]) for q in range(26)], depth=1)
        assert "Large memory requirement (1.07 GB). Consider circuit splitting." in PerformanceAnalyzer().suggest_optimizations(c)

    def test_exactly_a_gigabyte_gets_no_suggestion(self, monkeypatch):
        class Exact(PerformanceAnalyzer):
            def _estimate_memory(self, circuit):
                return 10 ** 9

        assert not any("memory" in s for s in Exact().suggest_optimizations(h_cnot()))


class TestComparisonAndSuggestions:
    def test_compare_with_itself(self):
        d = PerformanceAnalyzer().compare_circuits(h_cnot(), h_cnot())
        assert list(d) == ["circuit1", "circuit2", "differences"]
        assert d["differences"] == {"gate_count_diff": 0, "depth_diff": 0, "memory_diff": 0, "parallelism_diff": 0.0,
                                    "gate_reduction_pct": 0.0, "depth_reduction_pct": 0.0}

    def test_compare_smaller(self):
        big = DuckCircuit(2, [DuckGate(G.H, [0])] * 8, depth=8)
        small = DuckCircuit(2, [DuckGate(G.H, [0])] * 6, depth=2)
        d = PerformanceAnalyzer().compare_circuits(big, small)["differences"]
        assert (d["gate_count_diff"], d["depth_diff"], d["memory_diff"]) == (-2, -6, -200)
        assert (d["gate_reduction_pct"], d["depth_reduction_pct"]) == (25.0, 75.0)

    def test_two_qubit_heavy(self):
        c = DuckCircuit(2, [DuckGate(G.CNOT, [0, 1])] * 4, depth=4)
        assert PerformanceAnalyzer().suggest_optimizations(c) == [DEEP, TWO]

    def test_one_idle_qubit_stays_plural(self):
        c = DuckCircuit(3, [DuckGate(G.CNOT, [0, 1]), DuckGate(G.H, [0]), DuckGate(G.H, [1])], depth=2)
        assert "1 idle qubits detected. Consider reducing circuit width." in PerformanceAnalyzer().suggest_optimizations(c)

    def test_steps_go_through_the_object(self):
        class Flat(PerformanceAnalyzer):
            def _estimate_parallelism(self, circuit):
                return 0.9

        assert Flat().analyze_circuit(h_cnot())["parallelism_score"] == 0.9

    def test_module_function_builds_a_new_analyzer(self, monkeypatch):
        made = []
        monkeypatch.setattr(kb, "PerformanceAnalyzer", lambda: made.append(1) or PerformanceAnalyzer())
        analyze_performance(h_cnot())
        assert made == [1]


class TestOnePass:
    """The analysis of a model circuit in one pass equals the step-by-step analysis."""

    class StepByStep(PerformanceAnalyzer):
        def _estimate_memory(self, circuit):
            return super()._estimate_memory(circuit)

    @pytest.mark.parametrize("seed", range(4))
    def test_random_circuits(self, seed):
        import random

        rng = random.Random(seed)
        c = UnifiedCircuit(6)
        for _ in range(80):
            r = rng.random()
            if r < 0.3:
                c.add_gate(G.CNOT, rng.sample(range(6), 2))
            elif r < 0.4:
                a, b, t = rng.sample(range(6), 3)
                c.add_gate(G.X, [t], controls=[a, b])
            elif r < 0.5:
                c.add_gate(G.TOFFOLI, rng.sample(range(6), 3))
            else:
                c.add_gate(rng.choice([G.H, G.T, G.RZ]), [rng.randrange(6)])
        assert analyze_performance(c) == self.StepByStep().analyze_circuit(c)
        assert analyze_performance(c)["depth"] == c.depth

    def test_out_of_range_qubit_appended_directly(self):
        from lumenor.core import Gate

        c = h_cnot()
        c.gates.append(Gate(G.H, [5]))
        with pytest.raises(KeyError):
            analyze_performance(c)

    @pytest.mark.parametrize("way", ["instance", "class"])
    def test_a_step_replaced_on_the_instance_or_the_class_is_called(self, monkeypatch, way):
        a = replacing(monkeypatch, way, PerformanceAnalyzer, "_estimate_parallelism", lambda self, circuit: 0.9)
        assert a.analyze_circuit(h_cnot())["parallelism_score"] == 0.9

    def test_a_replaced_depth_property_is_read(self, monkeypatch):
        monkeypatch.setattr(UnifiedCircuit, "depth", property(lambda self: 7))
        assert analyze_performance(h_cnot())["depth"] == 7
        assert analyze_performance(h_cnot())["efficiency"]["gates_per_depth"] == 2 / 7


class TestTypes:
    def test_analyzer_attributes(self):
        a = PerformanceAnalyzer(1)
        assert a.tolerance == 1.0 and type(a.tolerance) is float and a.metrics_history == []
        assert PerformanceAnalyzer().metrics_history is not a.metrics_history
        with pytest.raises(TypeError):
            PerformanceAnalyzer("tight")

    def test_metrics_record(self):
        assert [f.name for f in dataclasses.fields(PerformanceMetrics)] == [
            "execution_time", "memory_estimate", "gate_efficiency", "qubit_utilization", "parallelism_score"]
        assert PerformanceMetrics(1, 2, 3, 4, 5).memory_estimate == 2
        with pytest.raises(TypeError):
            PerformanceMetrics(1)


def test_a_qubit_list_changed_while_read_is_held():
    # A targets list changed in place holds an object whose __index__ (or hash) replaces the
    # list and empties the circuit while the circuit's depth and the analysis read it.
    c = circuit_with_hostile_qubit()
    report = PerformanceAnalyzer().analyze_circuit(c)
    # the depth is the circuit's own, read from a snapshot of its three gates
    assert report["depth"] == 3 and report["n_gates"] == 3
    assert report["gate_distribution"]["gate_counts"] == {}
