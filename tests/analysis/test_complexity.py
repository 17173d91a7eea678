"""Circuit complexity: counts by kind, depth (against Qiskit and Cirq), T-depth, CNOT figures,
the kept caches, duck-typed circuits and the errors of bad qubit indices."""

import random

import cirq
import pytest
from qiskit import QuantumCircuit
from qiskit.circuit import Gate as QiskitGate

import lumenor.analysis.complexity as cx
from lumenor.analysis.complexity import (CircuitComplexity, compute_circuit_depth, compute_circuit_width,
                                         compute_cnot_count, compute_t_depth, count_gates_by_type)
from lumenor.core import Gate, GateType, UnifiedCircuit
from duck_circuits import DuckCircuit, DuckGate
from hostile_circuits import circuit_with_hostile_qubit

G = GateType


def circ(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets, *controls in gates:
        c.add_gate(G[kind], targets=list(targets), controls=(controls[0] if controls else None))
    return c


def worked_example():
    return circ(3, ("H", [0]), ("CNOT", [0, 1]), ("T", [1]), ("T", [2]), ("CZ", [1, 2]), ("T", [1]), ("RX", [0]))


def qiskit_depth(c):
    qc = QuantumCircuit(c.n_qubits)
    for x in c.gates:
        qs = list(x.targets) + list(x.controls or [])
        qc.append(QiskitGate("g", len(qs), []), qs)
    return qc.depth()


def cirq_moments(c):
    q = cirq.LineQubit.range(c.n_qubits)
    ops = [cirq.IdentityGate(len(qs)).on(*[q[i] for i in qs])
           for qs in (list(x.targets) + list(x.controls or []) for x in c.gates)]
    return len(cirq.Circuit(ops, strategy=cirq.InsertStrategy.EARLIEST))


def random_circuit(seed, n=6, m=60):
    rng = random.Random(seed)
    c = UnifiedCircuit(n)
    for _ in range(m):
        r = rng.random()
        if r < 0.3:
            a, b = rng.sample(range(n), 2)
            c.add_gate(G.CNOT, [a, b])
        elif r < 0.4:
            a, b, t = rng.sample(range(n), 3)
            c.add_gate(G.X, [t], controls=[a, b])
        else:
            c.add_gate(rng.choice([G.H, G.T, G.RZ, G.S]), [rng.randrange(n)])
    return c


class TestWorkedExample:
    def test_summary(self):
        s = CircuitComplexity(worked_example()).summary()
        assert list(s) == ["total_gates", "depth", "width", "gate_counts", "t_count", "t_depth", "cnot_count",
                           "cnot_depth", "single_qubit_gates", "two_qubit_gates"]
        assert s == {"total_gates": 7, "depth": 5, "width": 3, "gate_counts": {G.H: 1, G.CNOT: 1, G.T: 3, G.CZ: 1, G.RX: 1},
                     "t_count": 3, "t_depth": 2, "cnot_count": 1, "cnot_depth": 1, "single_qubit_gates": 5,
                     "two_qubit_gates": 2}
        assert list(s["gate_counts"]) == [G.H, G.CNOT, G.T, G.CZ, G.RX]

    def test_empty_circuit(self):
        a = CircuitComplexity(circ(4))
        assert a.summary() == {"total_gates": 0, "depth": 0, "width": 4, "gate_counts": {}, "t_count": 0, "t_depth": 0,
                               "cnot_count": 0, "cnot_depth": 0, "single_qubit_gates": 0, "two_qubit_gates": 0}

    def test_empty_circuit_never_reads_n_qubits(self):
        class NoQubits:
            gates = []

        assert compute_circuit_depth(NoQubits()) == 0
        assert compute_t_depth(NoQubits()) == 0
        assert CircuitComplexity(NoQubits()).cnot_depth() == 0


class TestDepth:
    @pytest.mark.parametrize("seed", range(8))
    def test_random_circuits_match_qiskit_and_cirq(self, seed):
        c = random_circuit(seed)
        assert compute_circuit_depth(c) == qiskit_depth(c) == cirq_moments(c) == c.depth

    @pytest.mark.parametrize("gates, depth, cnot_depth", [
        ([("H", [0]), ("H", [1])], 1, 0),
        ([("CNOT", [1], [0]), ("CNOT", [0], [1])], 2, 1),  # controls count for the depth only
        ([("CNOT", [0, 1]), ("H", [2]), ("CNOT", [1, 2])], 2, 2),
        ([("CNOT", [0, 1]), ("H", [1]), ("CNOT", [0, 1])], 3, 2),
    ])
    def test_depth_and_cnot_depth(self, gates, depth, cnot_depth):
        c = DuckCircuit(3, [DuckGate(G[k], t, *cs) for k, t, *cs in gates])
        a = CircuitComplexity(c)
        assert (a.depth(), a.cnot_depth()) == (depth, cnot_depth)

    def test_cnot_depth_skips_other_gates(self):
        c = circ(2, ("CNOT", [0, 1]), ("H", [0]), ("H", [0]), ("CNOT", [0, 1]))
        assert CircuitComplexity(c).cnot_depth() == 2
        c = circ(4, ("CNOT", [0, 1]), ("H", [2]), ("CNOT", [2, 3]))
        assert CircuitComplexity(c).cnot_depth() == 1 and compute_circuit_depth(c) == 2

    @pytest.mark.parametrize("qubit, error", [(3, IndexError), (-4, IndexError), (1.0, TypeError)])
    def test_bad_qubit_index(self, qubit, error):
        c = DuckCircuit(3, [DuckGate(G.H, [qubit])])
        with pytest.raises(error):
            compute_circuit_depth(c)

    def test_qubit_index_at_n_qubits_fails_the_depth_not_the_t_depth(self):
        c = DuckCircuit(2, [DuckGate(G.T, [2])])
        with pytest.raises(IndexError, match="list index out of range"):
            CircuitComplexity(c).depth()
        assert CircuitComplexity(c).t_depth() == 1

    def test_gate_without_qubits(self):
        with pytest.raises(ValueError):
            compute_circuit_depth(DuckCircuit(2, [DuckGate(G.H, [])]))

    def test_targets_must_concatenate_with_a_list(self):
        with pytest.raises(TypeError):
            compute_circuit_depth(DuckCircuit(3, [DuckGate(G.CNOT, (0, 1), controls=[2])]))
        with pytest.raises(TypeError):
            compute_circuit_depth(DuckCircuit(3, [DuckGate(G.CNOT, [0, 1], controls=(2,))]))


class TestTDepth:
    @pytest.mark.parametrize("gates, expected", [
        ([("T", [0]), ("H", [0]), ("T", [0])], 2),
        ([("T", [0]), ("T", [1])], 1),
        ([("T", [2, 0]), ("T", [0])], 1),  # only the first target counts
        ([("T", [2, 0]), ("T", [2])], 2),
        ([("H", [0])], 0),
    ])
    def test_t_depth(self, gates, expected):
        assert compute_t_depth(DuckCircuit(3, [DuckGate(G[k], t) for k, t in gates])) == expected

    def test_t_gate_without_targets(self):
        with pytest.raises(IndexError):
            compute_t_depth(DuckCircuit(1, [DuckGate(G.T, [])]))


class TestCountsAndKinds:
    def test_other_kinds_count_only_in_totals(self):
        kinds = ["SX", "GPI", "GPI2", "MS", "TOFFOLI", "CCX"]
        c = DuckCircuit(3, [DuckGate(G[k], [0, 1, 2][: 3 if k in ("TOFFOLI", "CCX") else 2 if k == "MS" else 1])
                            for k in kinds])
        a = CircuitComplexity(c)
        assert a.total_gates() == 6
        assert a.gate_counts() == {G[k]: 1 for k in kinds}
        assert (a.single_qubit_gate_count(), a.two_qubit_gate_count(), a.cnot_count(), a.cnot_depth()) == (0, 0, 0, 0)

    def test_cz_and_swap_are_two_qubit_but_not_cnot(self):
        a = CircuitComplexity(circ(2, ("CZ", [0, 1]), ("SWAP", [0, 1])))
        assert (a.two_qubit_gate_count(), a.cnot_count(), a.cnot_depth()) == (2, 0, 0)

    def test_module_functions(self):
        c = worked_example()
        assert compute_circuit_width(c) == 3
        assert compute_cnot_count(c) == 1
        d = count_gates_by_type(c)
        assert d == {G.H: 1, G.CNOT: 1, G.T: 3, G.CZ: 1, G.RX: 1} and d is not count_gates_by_type(c)

    def test_width_is_n_qubits_not_the_highest_qubit_used(self):
        assert compute_circuit_width(circ(7, ("H", [0]))) == 7

    def test_equal_keys_merge_in_order_of_first_appearance(self):
        c = DuckCircuit(2, [DuckGate("a", [0]), DuckGate(G.H, [0]), DuckGate("a", [1]), DuckGate(1, [0]),
                            DuckGate(True, [0])])
        d = count_gates_by_type(c)
        assert list(d.items()) == [("a", 2), (G.H, 1), (1, 2)]

    def test_unhashable_kind(self):
        with pytest.raises(TypeError):
            count_gates_by_type(DuckCircuit(1, [DuckGate([1], [0])]))


class TestCaches:
    def test_figures_are_kept_after_the_circuit_changes(self):
        c = worked_example()
        a = CircuitComplexity(c)
        before = a.summary()
        c.add_gate(G.CNOT, [1, 2])
        c.add_gate(G.T, [1])
        after = a.summary()
        for key in ("depth", "gate_counts", "t_count", "t_depth", "cnot_depth", "single_qubit_gates", "two_qubit_gates"):
            assert after[key] == before[key]
        assert (after["total_gates"], after["cnot_count"]) == (9, 2)

    def test_a_cached_zero_stays_cached(self):
        a = CircuitComplexity(circ(2))
        assert a.depth() == 0
        a.circuit.add_gate(G.H, [0])
        assert a.depth() == 0 and a._depth == 0

    def test_gate_counts_hands_out_copies(self):
        a = CircuitComplexity(worked_example())
        d = a.gate_counts()
        d[G.T] = 100
        d[G.CNOT] = 50
        assert (a.gate_counts()[G.T], a.t_count(), a.two_qubit_gate_count()) == (3, 3, 2)

    def test_attributes_and_their_initial_values(self):
        a = CircuitComplexity(circuit=worked_example())
        assert (a._gate_counts, a._depth, a._t_depth, a._cnot_depth) == (None, None, None, None)
        a.summary()
        assert (a._depth, a._t_depth, a._cnot_depth) == (5, 2, 1)


class TestPythonLookups:
    def test_depth_calls_the_module_global(self, monkeypatch):
        monkeypatch.setattr(cx, "compute_circuit_depth", lambda c: 42.7)
        assert CircuitComplexity(circ(1)).depth() == 42  # declared int: converted

    def test_subclass_gate_counts_feed_the_derived_counts(self):
        class Fixed(CircuitComplexity):
            def gate_counts(self):
                return {G.T: 4, G.CNOT: 2, G.H: 1}

        a = Fixed(circ(1))
        assert (a.t_count(), a.single_qubit_gate_count(), a.two_qubit_gate_count()) == (4, 5, 2)
        assert a.summary()["gate_counts"] == {G.T: 4, G.CNOT: 2, G.H: 1}

    def test_non_numeric_int_result(self, monkeypatch):
        monkeypatch.setattr(cx, "compute_cnot_count", lambda c: "many")
        with pytest.raises(TypeError, match="int"):
            CircuitComplexity(circ(1)).cnot_count()

    def test_duck_typed_circuit_matches_the_core_model(self):
        c = random_circuit(3)
        duck = DuckCircuit(c.n_qubits, [DuckGate(x.gate_type, list(x.targets), list(x.controls) or None) for x in c.gates])
        assert CircuitComplexity(duck).summary() == CircuitComplexity(c).summary()


@pytest.mark.parametrize("read, expected", [
    (compute_circuit_depth, 1),
    # the circuit's own depth reads a snapshot of its gates first: the three it held
    (lambda c: c.depth, 3),
    (lambda c: CircuitComplexity(c).summary()["depth"], 1),
])
def test_qubit_list_changed_while_read_is_held(read, expected):
    assert read(circuit_with_hostile_qubit()) == expected
