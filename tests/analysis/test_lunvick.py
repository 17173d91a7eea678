"""Circuit structure metrics: entangling gates, parallelism, layers (against Cirq's earliest
moments), usage and idle gaps, connectivity, summary, caches and Python look-ups."""

import random

import cirq
import pytest

import lumenor.analysis.lunvick as lv
from lumenor.analysis.lunvick import (CircuitMetrics, analyze_circuit_structure, compute_critical_path_length,
                                      compute_entanglement_measure, compute_parallelism_score)
from lumenor.core import GateType, UnifiedCircuit
from duck_circuits import DuckCircuit, DuckGate
from hostile_circuits import circuit_with_hostile_qubit

G = GateType


def duck(n, *specs):
    """specs: (targets,) or (targets, controls); the kind plays no part here."""
    return DuckCircuit(n, [DuckGate(G.X, list(t), *c) for t, *c in specs])


def example():
    return duck(3, ([0],), ([1],), ([1],), ([0, 1],), ([2],))


class TestSummary:
    def test_worked_example(self):
        m = CircuitMetrics(example())
        assert m.find_parallel_layers() == [[0, 1, 4], [2], [3]]
        s = m.summary()
        assert list(s) == ["total_gates", "entangling_gates", "entanglement_measure", "parallelism_score",
                           "critical_path_length", "qubit_usage", "connectivity_requirements", "parallel_layers"]
        assert s == {"total_gates": 5, "entangling_gates": 1, "entanglement_measure": 0.2,
                     "parallelism_score": pytest.approx(0.4), "critical_path_length": 3,
                     "qubit_usage": {"gate_counts_per_qubit": [2, 3, 1], "idle_time_per_qubit": [2, 0, 0],
                                     "total_qubits": 3, "active_qubits": 3},
                     "connectivity_requirements": 1, "parallel_layers": 3}
        assert s["parallelism_score"] == 1.0 - 3 / 5
        assert m.compute_connectivity_requirements() == {(0, 1)}
        assert analyze_circuit_structure(example()) == s

    def test_empty_circuit(self):
        m = CircuitMetrics(UnifiedCircuit(2))
        assert (m.count_entangling_gates(), m.compute_entanglement_measure(), m.compute_parallelism_score()) == (0, 0.0, 0.0)
        assert m.find_parallel_layers() == [] and m._parallel_layers == []
        assert m.compute_critical_path_length() == 0 and m.compute_connectivity_requirements() == set()
        assert m.analyze_qubit_usage() == {"gate_counts_per_qubit": [0, 0], "idle_time_per_qubit": [0, 0],
                                           "total_qubits": 2, "active_qubits": 0}

    def test_parallel_single_gates(self):
        m = CircuitMetrics(duck(3, ([0],), ([1],), ([2],)))
        assert m.find_parallel_layers() == [[0, 1, 2]]
        assert m.compute_parallelism_score() == 0.6666666666666667

    @pytest.mark.parametrize("spec, entangling", [(([0, 1],), 1.0), (([0],), 0.0), (([0], [1]), 1.0)])
    def test_one_gate(self, spec, entangling):
        c = duck(2, spec)
        assert compute_parallelism_score(c) == 0.0
        assert compute_entanglement_measure(c) == entangling


class TestLayers:
    @pytest.mark.parametrize("seed", range(6))
    def test_layers_are_cirqs_earliest_moments(self, seed):
        rng = random.Random(seed)
        n = 5
        c = UnifiedCircuit(n)
        for _ in range(40):
            if rng.random() < 0.4:
                a, b = rng.sample(range(n), 2)
                c.add_gate(G.CNOT, [a, b])
            elif rng.random() < 0.2:
                a, b = rng.sample(range(n), 2)
                c.add_gate(G.X, [a], controls=[b])
            else:
                c.add_gate(G.H, [rng.randrange(n)])
        q = cirq.LineQubit.range(n)
        ops = [cirq.IdentityGate(len(x.targets) + len(x.controls)).on(*[q[i] for i in list(x.targets) + list(x.controls)])
               for x in c.gates]
        moments = cirq.Circuit(ops, strategy=cirq.InsertStrategy.EARLIEST)
        by_op = {}
        for k, moment in enumerate(moments):
            for op in moment:
                by_op.setdefault(id(op), k)
        # ops are distinct objects, so each op's moment gives its gate's layer
        expected = [[] for _ in moments]
        for i, op in enumerate(ops):
            expected[by_op[id(op)]].append(i)
        m = CircuitMetrics(c)
        assert m.find_parallel_layers() == expected
        assert len(expected) == compute_critical_path_length(c)

    def test_same_list_every_call_and_kept(self):
        c = example()
        m = CircuitMetrics(c)
        first = m.find_parallel_layers()
        c.gates.append(DuckGate(G.X, [2]))
        assert m.find_parallel_layers() is first and len(first) == 3

    def test_failed_computation_leaves_the_cache_empty(self):
        c = duck(3, ([5],))
        m = CircuitMetrics(c)
        with pytest.raises(IndexError):
            m.find_parallel_layers()
        assert m._parallel_layers is None
        c.gates[0].targets = [1]
        assert m.find_parallel_layers() == [[0]]

    def test_gate_without_qubits(self):
        with pytest.raises(ValueError):
            CircuitMetrics(duck(2, ([],))).find_parallel_layers()


class TestEntanglingAndConnectivity:
    @pytest.mark.parametrize("spec, entangling, pairs", [
        (([3, 1],), 1, {(1, 3)}),
        (([2], [0]), 1, {(0, 2)}),
        (([0, 1, 2],), 1, set()),
        (([3], [1, 2]), 1, {(1, 3), (2, 3)}),
        (([0, 2], [1]), 1, {(0, 2)}),
        (([1],), 0, set()),
        (([1], []), 0, set()),
        (([2, 2],), 1, {(2, 2)}),
    ])
    def test_gate_kinds(self, spec, entangling, pairs):
        m = CircuitMetrics(duck(4, spec))
        assert m.count_entangling_gates() == entangling
        assert m.compute_connectivity_requirements() == pairs

    def test_entangling_count_is_kept_while_the_gate_count_is_read_anew(self):
        c = duck(2, ([0, 1],), ([0],))
        m = CircuitMetrics(c)
        assert m.count_entangling_gates() == 1
        c.gates += [DuckGate(G.CNOT, [0, 1]), DuckGate(G.CNOT, [1, 0])]
        assert m.count_entangling_gates() == 1
        assert m.compute_entanglement_measure() == 0.25

    def test_out_of_range_qubit(self):
        m = CircuitMetrics(duck(3, ([5],)))
        for op in (m.find_parallel_layers, m.analyze_qubit_usage, m.compute_critical_path_length, m.compute_parallelism_score):
            with pytest.raises(IndexError):
                op()
        assert m.count_entangling_gates() == 0 and m.compute_connectivity_requirements() == set()


class TestUsage:
    def test_idle_counts_positions_between_uses(self):
        # qubit 0 at positions 0, 3 and 4; qubit 1 at 1 and 4; qubit 2 once
        c = duck(3, ([0],), ([1],), ([2],), ([0],), ([0, 1],))
        u = CircuitMetrics(c).analyze_qubit_usage()
        assert u["gate_counts_per_qubit"] == [3, 2, 1]
        assert u["idle_time_per_qubit"] == [2 + 0, 2, 0]

    def test_controls_count(self):
        u = CircuitMetrics(duck(3, ([2], [0]), ([2], None))).analyze_qubit_usage()
        assert u["gate_counts_per_qubit"] == [1, 0, 2] and u["active_qubits"] == 2


class TestOnePass:
    """The summary of a model circuit in one pass equals the operations one by one."""

    class OneByOne(CircuitMetrics):
        def analyze_qubit_usage(self):
            return super().analyze_qubit_usage()

    @staticmethod
    def model_circuit(seed):
        rng = random.Random(seed)
        c = UnifiedCircuit(6)
        for _ in range(90):
            r = rng.random()
            if r < 0.3:
                c.add_gate(G.CNOT, rng.sample(range(6), 2))
            elif r < 0.45:
                a, b, t = rng.sample(range(6), 3)
                c.add_gate(G.X, [t], controls=[a, b])
            elif r < 0.5:
                c.add_gate(G.TOFFOLI, rng.sample(range(6), 3))
            else:
                c.add_gate(G.H, [rng.randrange(6)])
        return c

    @pytest.mark.parametrize("seed", range(4))
    def test_random_circuits(self, seed):
        c = self.model_circuit(seed)
        fast, slow = CircuitMetrics(c), self.OneByOne(c)
        assert fast.summary() == slow.summary()
        assert fast.find_parallel_layers() == slow.find_parallel_layers()
        assert fast._entangling_gates == slow._entangling_gates
        assert fast.compute_connectivity_requirements() == slow.compute_connectivity_requirements()

    def test_kept_figures_are_used(self):
        c = self.model_circuit(1)
        m = CircuitMetrics(c)
        m.count_entangling_gates()
        layers = m.find_parallel_layers()
        c.add_gate(G.CNOT, [0, 1])
        s = m.summary()
        assert m.find_parallel_layers() is layers and s["parallel_layers"] == len(layers)
        assert s["entangling_gates"] == self.OneByOne(self.model_circuit(1)).count_entangling_gates()
        assert s["critical_path_length"] == compute_critical_path_length(c)

    def test_a_replaced_depth_function_is_called(self, monkeypatch):
        monkeypatch.setattr(lv, "compute_circuit_depth", lambda c: 2)
        s = CircuitMetrics(self.model_circuit(2)).summary()
        assert s["critical_path_length"] == 2 and s["parallelism_score"] == 1.0 - 2 / 90

    def test_errors_are_those_of_the_operations(self):
        from lumenor.core import Gate

        c = self.model_circuit(3)
        c.gates.append(Gate(G.H, [9]))
        with pytest.raises(IndexError):
            CircuitMetrics(c).summary()


class TestPythonLookups:
    def test_summary_uses_a_subclass_method(self):
        class Always(CircuitMetrics):
            def count_entangling_gates(self):
                return 4

        s = Always(example()).summary()
        assert (s["entangling_gates"], s["entanglement_measure"]) == (4, 0.8)

    def test_module_global_depth(self, monkeypatch):
        monkeypatch.setattr(lv, "compute_circuit_depth", lambda c: 1)
        assert compute_critical_path_length(example()) == 1
        assert compute_parallelism_score(example()) == 0.8

    def test_module_functions_use_a_fresh_instance(self, monkeypatch):
        made = []

        class Counting(CircuitMetrics):
            def __init__(self, circuit):
                made.append(circuit)
                super().__init__(circuit)

        monkeypatch.setattr(lv, "CircuitMetrics", Counting)
        c = example()
        compute_entanglement_measure(c)
        analyze_circuit_structure(circuit=c)
        assert made == [c, c]


@pytest.mark.parametrize("name, expected", [
    ("find_parallel_layers", [[0]]),
    ("compute_critical_path_length", 1),
    ("count_entangling_gates", 1),
])
def test_qubit_list_changed_while_read_is_held(name, expected):
    c = circuit_with_hostile_qubit(ordering=True)
    assert getattr(CircuitMetrics(c), name)() == expected
    c.gates.clear()  # the hostile object's closure holds the circuit


def test_usage_and_connectivity_survive_a_list_changed_while_read():
    usage = CircuitMetrics(circuit_with_hostile_qubit(ordering=True)).analyze_qubit_usage()
    assert usage["gate_counts_per_qubit"] == [2, 0, 0]
    (pair,) = CircuitMetrics(circuit_with_hostile_qubit(ordering=True)).compute_connectivity_requirements()
    assert pair[0] == 0
