"""ULMERIC: construction, the layered circuit, the built-in simulator, sampled costs, run and the
problem Hamiltonians, against Qiskit, Cirq, numpy and the Lightning simulator."""

import dataclasses
import math

import numpy as np
import pytest

import lumenor.algorithms.ulmeric as ulmeric_module
from lumenor.algorithms.calvenor import CALVENOR
from lumenor.algorithms.ulmeric import (ULMERIC, ULMERICResult, create_maxcut_hamiltonian,
                                        create_partition_hamiltonian)
from lumenor.core import GateType, UnifiedCircuit

from references import (ONE_QUBIT, ROTATIONS, TWO_QUBIT, LightningCounts, cirq_state, cut_size,
                        hamiltonian_matrix, max_cut, qiskit_state, random_circuit, same_up_to_phase)
from replaced_methods import replacing

PI = math.pi
RING4 = [(0, 1), (1, 2), (2, 3), (3, 0)]
TRIANGLE = [(0, 1), (1, 2), (0, 2)]


def gate_list(c):
    return [(g.gate_type.name, list(g.targets), dict(g.parameters) if g.parameters else {}) for g in c.gates]


def kinds(c):
    return [(g.gate_type.name, list(g.targets)) for g in c.gates]


def circuit_of(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for kind, targets, *params in gates:
        if params:
            c.add_gate(kind, targets=list(targets), parameters=dict(params[0]))
        else:
            c.add_gate(kind, targets=list(targets))
    return c


class Recorder:
    """A backend returning fixed counts and recording its calls."""

    def __init__(self, counts):
        self.counts = counts
        self.calls = []

    def execute(self, circuit, n_shots=None):
        self.calls.append((circuit, n_shots))
        return self.counts


class TestConstruction:
    def test_defaults_and_stored_list(self):
        h = [(1.0, "ZZI")]
        q = ULMERIC(h)
        assert q.cost_hamiltonian is h
        assert (q.n_layers, q.mixer, q.optimizer_method, q.max_iterations, q.tol) == (1, "X", "COBYLA", 1000, 1e-6)
        assert q.n_qubits == 3 and q.iteration_history == [] and q.n_evals == 0

    @pytest.mark.parametrize("h, n", [([], 0), ([(5.0, "ZZ"), (-1, "IIZI")], 4), ([[1.0, "Z"], iter([2, "ZZZ"])], 3)])
    def test_qubit_count_is_the_longest_string(self, h, n):
        assert ULMERIC(h).n_qubits == n

    def test_numbers_are_converted(self):
        q = ULMERIC([], n_layers=2.9, max_iterations=7.5, tol=1)
        assert (q.n_layers, q.max_iterations, q.tol) == (2, 7, 1.0) and type(q.tol) is float

    @pytest.mark.parametrize("kwargs, message", [
        (dict(cost_hamiltonian=()), "Argument 'cost_hamiltonian' has incorrect type (expected list, got tuple)"),
        (dict(cost_hamiltonian=[], mixer=None), "Argument 'mixer' has incorrect type (expected str, got NoneType)"),
        (dict(cost_hamiltonian=[], optimizer_method=1), "Argument 'optimizer_method' has incorrect type (expected str, got int)"),
        (dict(cost_hamiltonian=[], n_layers="2"), "Argument 'n_layers' has incorrect type (expected int, got str)"),
    ])
    def test_argument_types(self, kwargs, message):
        with pytest.raises(TypeError, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
            ULMERIC(**kwargs)

    def test_unknown_mixer_and_method_are_accepted(self):
        assert ULMERIC([], mixer="Y", optimizer_method="nope").mixer == "Y"

    @pytest.mark.parametrize("entry, error, message", [
        ((1.0, "Z", 3), ValueError, "too many values to unpack"),
        ((1.0,), ValueError, "not enough values to unpack"),
        ((1.0, 5), TypeError, "has no len"),
    ])
    def test_bad_entries(self, entry, error, message):
        with pytest.raises(error, match=message):
            ULMERIC([entry])


class TestCircuit:
    def test_layers_of_cost_rotations_and_mixer(self):
        q = ULMERIC([(0.5, "ZZ"), (2.0, "IZ")], n_layers=2)
        c = q._create_circuit(np.array([0.1, 0.2, 0.3, 0.4]))
        assert gate_list(c) == [
            ("H", [0], {}), ("H", [1], {}),
            ("CNOT", [0, 1], {}), ("RZ", [1], {"angle": 2 * 0.2 * 0.5}), ("CNOT", [0, 1], {}),
            ("RZ", [1], {"angle": 2 * 0.2 * 2.0}), ("RX", [0], {"angle": 0.2}), ("RX", [1], {"angle": 0.2}),
            ("CNOT", [0, 1], {}), ("RZ", [1], {"angle": 2 * 0.4 * 0.5}), ("CNOT", [0, 1], {}),
            ("RZ", [1], {"angle": 2 * 0.4 * 2.0}), ("RX", [0], {"angle": 0.6}), ("RX", [1], {"angle": 0.6})]

    def test_no_layers_reads_no_parameters(self):
        c = ULMERIC([(1.0, "ZZZ")], n_layers=0)._create_circuit(None)
        assert kinds(c) == [("H", [0]), ("H", [1]), ("H", [2])]

    @pytest.mark.parametrize("string, expected", [
        ("XZIZ", [("H", [0]), ("CNOT", [0, 1]), ("CNOT", [1, 3]), ("RZ", [3]), ("CNOT", [1, 3]), ("CNOT", [0, 1]), ("H", [0])]),
        ("IIYI", [("RX", [2]), ("RZ", [2]), ("RX", [2])]),
        ("IZ", [("RZ", [1])]),
        ("IIII", []),
        ("zZ", [("CNOT", [0, 1]), ("RZ", [1]), ("CNOT", [0, 1])]),
    ])
    def test_pauli_rotation_gates(self, string, expected):
        c = UnifiedCircuit(n_qubits=4)
        assert ULMERIC([])._apply_pauli_rotation(c, string, 0.7) is None
        assert kinds(c) == expected
        angles = [g.parameters["angle"] for g in c.gates if g.gate_type in (GateType.RZ, GateType.RX)]
        if string == "IIYI":
            assert angles == [PI / 2, 0.7, -PI / 2]

    @pytest.mark.parametrize("string", ["XZIY", "YY", "ZXZ", "XIIX", "Y"])
    def test_rotation_is_the_exponential_of_the_string(self, string):
        # under the textbook rotation forms (Qiskit's) the gates make exp(−i·a·P/2)
        from qiskit.quantum_info import Operator, Pauli
        n = len(string)
        c = UnifiedCircuit(n_qubits=n)
        ULMERIC([])._apply_pauli_rotation(c, string, 0.9)
        expected = np.cos(0.45) * np.eye(2 ** n) - 1j * np.sin(0.45) * Pauli(string[::-1]).to_matrix()
        assert np.allclose(Operator(c.to_qiskit()).data, expected)

    def test_mixer_checks(self):
        q = ULMERIC([(1.0, "ZZ")], mixer="x")
        with pytest.raises(ValueError, match="^Unknown mixer: x$"):
            q._create_circuit([0.1, 0.2])
        with pytest.raises(ValueError, match="^Unknown mixer: x$"):
            q._apply_mixer(UnifiedCircuit(n_qubits=2), 0.3)

    def test_pauli_string_type_and_short_vectors(self):
        with pytest.raises(TypeError, match="'pauli_string' has incorrect type"):
            ULMERIC([])._apply_pauli_rotation(UnifiedCircuit(n_qubits=1), None, 1.0)
        with pytest.raises(TypeError, match="'pauli_string' has incorrect type"):
            ULMERIC([(1.0, ["Z"])])._create_circuit([0.1, 0.2])
        with pytest.raises(IndexError):
            ULMERIC([(1.0, "Z")], n_layers=2)._create_circuit(np.zeros(3))

    def test_subclass_steps_are_used(self):
        class Marked(ULMERIC):
            def _apply_mixer(self, circuit, beta):
                circuit.add_gate(GateType.Z, targets=[0])

            def _apply_pauli_rotation(self, circuit, pauli_string, angle):
                circuit.add_gate(GateType.X, targets=[0])

        c = Marked([(1.0, "ZZ")], n_layers=1)._create_circuit([0.1, 0.2])
        assert kinds(c) == [("H", [0]), ("H", [1]), ("X", [0]), ("Z", [0])]


SIMULATORS = [pytest.param(lambda: ULMERIC([]), id="ulmeric"), pytest.param(lambda: CALVENOR([], None), id="calvenor")]


@pytest.mark.parametrize("make", SIMULATORS)
class TestSimulator:
    """Both algorithms' simulators: every core kind against Qiskit and Cirq (RY, RZ negated)."""

    @pytest.mark.parametrize("n", [1, 2, 3, 4])
    def test_random_circuits_equal_qiskit_and_cirq(self, make, n):
        sim = make()
        rng = np.random.default_rng(n)
        for _ in range(15):
            c = random_circuit(rng, n, 14)
            state = sim._simulate_circuit(c)
            assert state.dtype == np.complex128 and state.shape == (2 ** n,)
            assert same_up_to_phase(state, qiskit_state(c))
            assert same_up_to_phase(state, cirq_state(c))
        # without the IonQ kinds (whose converted forms differ by a global phase) exactly equal
        c = random_circuit(rng, max(n, 3), 20, ONE_QUBIT + ROTATIONS + (TWO_QUBIT if n > 1 else []) +
                           ([GateType.CCX] if n > 2 else []))
        assert np.allclose(sim._simulate_circuit(c), qiskit_state(c), atol=1e-12)

    @pytest.mark.parametrize("gates, expected", [
        ([], [1, 0]),
        ([(GateType.H, [0])], [1 / math.sqrt(2), 1 / math.sqrt(2)]),
        ([(GateType.H, [0]), (GateType.H, [0])], [1, 0]),
        ([(GateType.RX, [0], {"angle": PI})], [0, -1j]),
        ([(GateType.RY, [0], {"angle": PI})], [0, -1]),
        ([(GateType.RZ, [0], {"angle": 0.8})], [np.exp(0.4j), 0]),
        ([(GateType.X, [0])], [0, 1]),
    ])
    def test_one_qubit_forms(self, make, gates, expected):
        assert np.allclose(make()._simulate_circuit(circuit_of(1, *gates)), expected)

    def test_qubit_order_and_cnot(self, make):
        sim = make()
        assert np.allclose(sim._simulate_circuit(circuit_of(2, (GateType.H, [1]))), [2 ** -0.5, 0, 2 ** -0.5, 0])
        assert np.allclose(sim._simulate_circuit(UnifiedCircuit(n_qubits=0)), [1])
        state = np.arange(4, dtype=complex)
        out = sim._apply_gate(state, circuit_of(2, (GateType.CNOT, [0, 1])).gates[0], 2)
        assert np.array_equal(out, [0, 3, 2, 1]) and np.array_equal(state, [0, 1, 2, 3])

    def test_every_gate_makes_a_new_vector(self, make):
        sim = make()
        state = np.array([0.6, 0.8j], dtype=complex)
        for kind in ONE_QUBIT:
            out = sim._apply_gate(state, circuit_of(1, (kind, [0])).gates[0], 1.9)
            assert out is not state and np.array_equal(state, [0.6, 0.8j])

    def test_errors(self, make):
        sim = make()

        class Odd:
            gate_type = "rx"
            targets = [0]
            parameters = {"angle": 1.0}

        with pytest.raises(ValueError, match="Unsupported gate type: 'rx'"):
            sim._apply_gate(np.array([1, 0], dtype=complex), Odd(), 1)
        c = UnifiedCircuit(n_qubits=1)
        c.add_gate(GateType.RY, targets=[0], parameters={"angle": 0.2})
        c.gates[0].parameters.pop("angle")
        with pytest.raises(KeyError):
            sim._simulate_circuit(c)
        with pytest.raises(TypeError, match="'n_qubits' has incorrect type"):
            sim._apply_gate(np.array([1, 0], dtype=complex), circuit_of(1, (GateType.H, [0])).gates[0], "1")
        with pytest.raises(IndexError):
            sim._apply_gate(np.array([1, 0], dtype=complex), circuit_of(2, (GateType.H, [1])).gates[0], 1)
        wide = type("Wide", (), {"n_qubits": 60, "gates": []})()
        with pytest.raises(MemoryError, match="60 qubits"):
            sim._simulate_circuit(wide)


class TestCost:
    @pytest.mark.parametrize("h, bits, cost", [
        ([(1.0, "ZI")], "10", -1.0), ([(1.0, "ZI")], "01", 1.0), ([(2.0, "XZ")], "11", 0.0),
        ([(0.5, "II")], "01", 0.5), ([(1.0, "zZ")], "11", -1.0), ([(3, "ZZ"), (-2.0, "IZ")], "11", 5.0),
    ])
    def test_bit_string_costs(self, h, bits, cost):
        assert ULMERIC(h)._evaluate_cost(bits) == cost

    def test_bit_string_errors(self):
        with pytest.raises(IndexError):
            ULMERIC([(1.0, "IIZ")])._evaluate_cost("01")
        with pytest.raises(TypeError, match="'bitstring' has incorrect type"):
            ULMERIC([(1.0, "Z")])._evaluate_cost(b"0")

    @pytest.mark.parametrize("bits", ["é1", "\ud8001"])
    def test_bit_strings_are_indexed_by_character(self, bits):
        # position i is the i-th character, whatever its encoding: (-1) for a "1" at the Z
        terms = [(1.0, "IZ"), (0.5, "ZI")]
        expected = sum(c * (-1.0 if bits[p.index("Z")] == "1" else 1.0) for c, p in terms)
        q = ULMERIC(terms)
        assert q._evaluate_cost(bits) == expected
        assert q._compute_cost([0.1, 0.2], Recorder({bits: 3}), 3) == expected
        if len(bits) < 3:
            with pytest.raises(IndexError):
                ULMERIC([(1.0, "IIZ")])._evaluate_cost(bits)

    def test_sampled_keys_put_qubit_0_first(self):
        q = ULMERIC([(1.0, "ZI")])
        counts = q._simulate_measurements(circuit_of(2, (GateType.H, [0])), 200)
        assert set(counts) == {"00", "10"} and sum(counts.values()) == 200
        c = circuit_of(2, (GateType.RX, [0], {"angle": PI}))
        assert set(q._simulate_measurements(c, 50)) == {"10"}

    def test_zero_qubits_sample_the_digit_of_index_0(self):
        # the base-2 digits of index 0 are "0", whatever the register's width
        assert ULMERIC([])._simulate_measurements(UnifiedCircuit(n_qubits=0), 5) == {np.binary_repr(0)[::-1]: 5}
        np.random.seed(2)
        r = ULMERIC([], max_iterations=5).run(np.array([0.1, 0.2]))
        assert (r.optimal_solution, r.solution_probability) == ("0", 1.0)

    def test_sampler_draws_numpy_choice_in_order(self):
        rng = np.random.default_rng(7)
        q = ULMERIC([(1.0, "ZZI"), (-0.5, "IZZ"), (0.25, "ZIZ")])
        c = random_circuit(rng, 3, 20, ONE_QUBIT + ROTATIONS + TWO_QUBIT)
        np.random.seed(11)
        counts = q._simulate_measurements(c, 500)
        np.random.seed(11)
        samples = np.random.choice(8, size=500, p=np.abs(qiskit_state(c)) ** 2)
        expected = {}
        for s in samples:
            key = "".join("1" if (s >> i) & 1 else "0" for i in range(3))
            expected[key] = expected.get(key, 0) + 1
        assert list(counts.items()) == list(expected.items())

    @pytest.mark.parametrize("p, layers", [(np.array([0.3, 0.7]), 1), (np.array([0.4, 1.1, 0.2, 2.5]), 2)])
    def test_cost_is_the_mean_over_the_drawn_strings(self, p, layers):
        h = [(0.5, "ZZII"), (0.5, "IZZI"), (-1.0, "IIZZ"), (0.3, "XIIX"), (0.2, "YZZY"), (0.7, "ZIII")]
        q = ULMERIC(h, n_layers=layers)
        np.random.seed(3)
        cost = q._compute_cost(p)
        state = qiskit_state(q._create_circuit(p))
        np.random.seed(3)
        samples = np.random.choice(16, size=1000, p=np.abs(state) ** 2)
        values = [sum(c * (0.0 if set(s) & {"X", "Y"} else (-1) ** sum((k >> i) & 1 for i, ch in enumerate(s) if ch == "Z"))
                      for c, s in h) for k in samples]
        assert cost == pytest.approx(np.mean(values), abs=1e-12)
        # the subclass road (the methods through the instance) gives the same estimate
        class Same(ULMERIC):
            def _evaluate_cost(self, bitstring):
                return super()._evaluate_cost(bitstring)
        np.random.seed(3)
        assert Same(h, n_layers=layers)._compute_cost(p) == pytest.approx(cost, abs=1e-12)

    def test_many_shots_approach_the_exact_expectation(self):
        h = create_maxcut_hamiltonian(RING4)
        q = ULMERIC(h)
        p = np.array([0.4, 0.9])
        state = qiskit_state(q._create_circuit(p))
        diag = np.real(np.diag(hamiltonian_matrix(h, 4)))
        exact = float(np.abs(state) ** 2 @ diag)
        np.random.seed(0)
        assert q._compute_cost(p, None, 200000) == pytest.approx(exact, abs=0.01)

    def test_backend_counts(self):
        q = ULMERIC([(1.0, "ZZ")])
        backend = Recorder({"00": 5, "11": 5})
        assert q._extract_solution(UnifiedCircuit(n_qubits=2), backend, 10) == ("00", 0.5)
        assert q._compute_cost([0.1, 0.2], backend, 77) == 1.0
        assert backend.calls[-1][1] == 77
        empty = Recorder({})
        assert q._compute_cost([0.1, 0.2], empty, 5) == 0.0
        with pytest.raises(ValueError):
            q._extract_solution(UnifiedCircuit(n_qubits=2), empty, 5)

    def test_seeded_estimates_repeat(self):
        q = ULMERIC(create_maxcut_hamiltonian(TRIANGLE), n_layers=2)
        np.random.seed(5)
        a = q._compute_cost(np.array([0.1, 0.2, 0.3, 0.4]))
        np.random.seed(5)
        assert q._compute_cost(np.array([0.1, 0.2, 0.3, 0.4])) == a

    @pytest.mark.parametrize("way", ["instance", "class"])
    def test_a_simulator_step_replaced_on_the_instance_or_the_class_changes_the_cost(self, monkeypatch, way):
        q = replacing(monkeypatch, way, ULMERIC, "_apply_gate", lambda self, state, gate, n_qubits: state,
                      [(1.0, "ZI"), (2.0, "IZ")])
        assert q._compute_cost([0.3, 0.2], None, 50) == 3.0

    def test_overridden_simulator_changes_the_cost(self):
        class Frozen(ULMERIC):
            def _apply_gate(self, state, gate, n_qubits):
                return state

        q = Frozen([(1.0, "ZI"), (2.0, "IZ")])
        assert q._compute_cost([0.3, 0.2], None, 50) == 3.0
        assert q._extract_solution(q._create_circuit([0.3, 0.2])) == ("00", 1.0)


class TestRun:
    def capture(self, monkeypatch):
        seen = {}
        real = ulmeric_module.minimize

        def spy(fun, x0, **kwargs):
            seen["x0"], seen["kwargs"] = x0, kwargs
            return real(fun, x0, **kwargs)
        monkeypatch.setattr(ulmeric_module, "minimize", spy)
        return seen

    def test_random_start_and_minimiser_call(self, monkeypatch):
        seen = self.capture(monkeypatch)
        q = ULMERIC(create_maxcut_hamiltonian(TRIANGLE), n_layers=2, max_iterations=20, tol=1e-3)
        np.random.seed(9)
        expected = np.random.uniform(0, 2 * np.pi, 4)
        np.random.seed(9)
        q.run(n_shots=100)
        assert np.array_equal(seen["x0"], expected)
        assert seen["kwargs"] == {"method": "COBYLA", "options": {"maxiter": 20}, "tol": 1e-3}

    def test_given_start_reaches_the_minimiser_unchanged(self, monkeypatch):
        seen = self.capture(monkeypatch)
        start = np.array([0.1, 0.2, 0.3])
        ULMERIC([(1.0, "ZZ")], max_iterations=5).run(start, n_shots=20)
        assert seen["x0"] is start

    def test_result_record_and_history(self):
        q = ULMERIC(create_maxcut_hamiltonian(TRIANGLE), max_iterations=15)
        np.random.seed(2)
        r = q.run(n_shots=64)
        assert isinstance(r, ULMERICResult)
        assert [f.name for f in dataclasses.fields(r)] == [
            "optimal_cost", "optimal_parameters", "optimal_circuit", "optimal_solution", "solution_probability",
            "iteration_history", "n_iterations", "success", "message"]
        assert r.iteration_history is q.iteration_history
        assert len(r.iteration_history) == r.n_iterations == q.n_evals
        assert r.optimal_cost in [v for _, v in r.iteration_history]
        vectors = [p for p, _ in r.iteration_history]
        assert len({id(v) for v in vectors}) == len(vectors)
        assert gate_list(r.optimal_circuit) == gate_list(q._create_circuit(r.optimal_parameters))
        assert len(r.optimal_solution) == 3 and 0 < r.solution_probability <= 1
        with pytest.raises(TypeError):
            hash(r)
        assert r == dataclasses.replace(r)
        first = r.iteration_history
        r2 = q.run(n_shots=64)
        assert r2.iteration_history is not first and r.iteration_history is first

    def test_backend_and_shots_reach_every_call(self):
        backend = Recorder({"01": 3, "10": 1})
        q = ULMERIC([(1.0, "ZZ")], max_iterations=6)
        r = q.run([0.5, 0.5], backend, 33)
        assert len(backend.calls) == r.n_iterations + 1
        assert all(shots == 33 for _, shots in backend.calls)
        assert (r.optimal_solution, r.solution_probability) == ("01", 0.75)

    def test_unknown_mixer_fails_at_the_first_evaluation(self):
        q = ULMERIC([(1.0, "ZZ")], mixer="XY")
        with pytest.raises(ValueError, match="^Unknown mixer: XY$"):
            q.run()
        assert q.iteration_history == [] and q.n_evals == 0

    @pytest.mark.parametrize("seed", range(5))
    def test_triangle_maxcut_finds_a_maximum_cut(self, seed):
        # with +0.5 per edge the cost is half the edges minus the cut: lowest at a maximum cut
        np.random.seed(seed)
        r = ULMERIC(create_maxcut_hamiltonian(TRIANGLE), n_layers=2, max_iterations=200).run(n_shots=512)
        assert cut_size(r.optimal_solution, TRIANGLE) == max_cut(3, TRIANGLE) == 2

    def test_ring_on_lightning(self):
        backend = LightningCounts()
        np.random.seed(1)
        r = ULMERIC(create_maxcut_hamiltonian(RING4), n_layers=1, max_iterations=40).run(backend=backend, n_shots=256)
        assert r.optimal_solution in ("0101", "1010")
        assert backend.calls == r.n_iterations + 1

    def test_lightning_counts_follow_the_built_in_state(self):
        # the adapter's counts come from the same distribution as the built-in sampler's
        q = ULMERIC(create_maxcut_hamiltonian(RING4) + [(0.4, "XIZI")], n_layers=2)
        p = np.array([0.3, 1.2, 0.8, 0.5])
        state = q._simulate_circuit(q._create_circuit(p))
        counts = LightningCounts().execute(q._create_circuit(p), n_shots=20000)
        for k in range(16):
            key = "".join("1" if (k >> i) & 1 else "0" for i in range(4))
            prob = abs(state[k]) ** 2
            assert counts.get(key, 0) / 20000 == pytest.approx(prob, abs=5 * math.sqrt(prob * (1 - prob) / 20000) + 1e-3)


class TestHamiltonians:
    @pytest.mark.parametrize("edges, expected", [
        ([(0, 1), (1, 2)], [(0.5, "ZZI"), (0.5, "IZZ")]),
        ([(0, 2)], [(0.5, "ZIZ")]),
        ([(2, 0)], [(0.5, "ZIZ")]),
        ([(1, 1)], [(0.5, "IZ")]),
        ([(0, 1), (0, 1)], [(0.5, "ZZ"), (0.5, "ZZ")]),
    ])
    def test_maxcut_terms(self, edges, expected):
        assert create_maxcut_hamiltonian(edges) == expected

    def test_maxcut_cost_is_half_the_edges_minus_the_cut(self):
        edges = [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)]
        q = ULMERIC(create_maxcut_hamiltonian(edges))
        for k in range(16):
            bits = format(k, "04b")
            assert q._evaluate_cost(bits) == pytest.approx(len(edges) / 2 - cut_size(bits, edges))

    @pytest.mark.parametrize("values, expected", [
        ([3, 1, 2], [(3, "ZZI"), (6, "ZIZ"), (2, "IZZ")]), ([1.5, 2], [(3.0, "ZZ")]), ([5], []), ([], []),
    ])
    def test_partition_terms(self, values, expected):
        got = create_partition_hamiltonian(values)
        assert got == expected and [type(c) for c, _ in got] == [type(c) for c, _ in expected]

    def test_partition_cost_identity(self):
        values = [3, 1, 4, 2]
        q = ULMERIC(create_partition_hamiltonian(values))
        for k in range(16):
            bits = format(k, "04b")
            z = [1 - 2 * int(b) for b in bits]
            s = sum(v * zi for v, zi in zip(values, z))
            assert q._evaluate_cost(bits) == (s * s - sum(v * v for v in values)) / 2

    @pytest.mark.parametrize("fn, arg, error", [
        (create_maxcut_hamiltonian, [], ValueError), (create_maxcut_hamiltonian, [(0, 1, 2)], ValueError),
        (create_maxcut_hamiltonian, [(0.0, 1.0)], TypeError), (create_maxcut_hamiltonian, ((0, 1),), TypeError),
        (create_partition_hamiltonian, ["a"], TypeError), (create_partition_hamiltonian, (1, 2), TypeError),
    ])
    def test_errors(self, fn, arg, error):
        with pytest.raises(error):
            fn(arg)


def qiskit_state_of(circuit):
    """The state of an H/RX/RZ/CNOT circuit built gate by gate with Qiskit's own gates (qubit q
    is bit q of the index), as a standard simulator runs it."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Statevector
    qc = QuantumCircuit(circuit.n_qubits)
    for g in circuit.gates:
        name, targets = g.gate_type.name, list(g.targets)
        if name == "H":
            qc.h(targets[0])
        elif name in ("RX", "RZ"):
            getattr(qc, name.lower())(float(g.parameters["angle"]), targets[0])
        elif name == "CNOT":
            qc.cx(targets[0], targets[1])
        else:
            raise AssertionError(f"unexpected gate {name}")
    return Statevector(qc).data


def package_backend(name):
    if name == "lightning":
        from lumenor.backends.marbrel import LightningBackend
        return LightningBackend()
    from lumenor.backends.tellumar import QsimBackend
    return QsimBackend()


class TestPackageBackends:
    """The package's own backends handed to run: they sample with execute(circuit, shots=...)
    and their ExecutionResult's counts are read; other results are refused with the contract."""

    @pytest.mark.parametrize("name", ["lightning", "qsim"])
    def test_cost_is_the_sampled_expectation_of_the_backends_state(self, name):
        terms = create_maxcut_hamiltonian(RING4)
        q = ULMERIC(terms, n_layers=2)
        p = np.array([0.3, 1.2, 0.8, 0.5])
        psi = qiskit_state_of(q._create_circuit(p))
        h = hamiltonian_matrix(terms, 4)
        exact = np.vdot(psi, h @ psi).real
        spread = math.sqrt(max(np.vdot(psi, h @ h @ psi).real - exact ** 2, 0) / 20000)
        assert q._compute_cost(p, package_backend(name), 20000) == pytest.approx(exact, abs=5 * spread + 1e-3)

    @pytest.mark.parametrize("name", ["lightning", "qsim"])
    def test_run_finds_the_ring_cut(self, name):
        np.random.seed(1)
        r = ULMERIC(create_maxcut_hamiltonian(RING4), n_layers=1, max_iterations=40).run(
            backend=package_backend(name), n_shots=256)
        assert r.optimal_solution in ("0101", "1010") and 0 < r.solution_probability <= 1

    def test_execution_result_of_another_backend_gives_its_counts(self):
        from lumenor.backends.korvain import ExecutionResult

        class Sampler:
            def execute(self, circuit, n_shots=None):
                return ExecutionResult(counts={"01": 3, "10": 1}, probabilities={"01": 0.75, "10": 0.25},
                                       total_shots=4)
        q = ULMERIC([(1.0, "ZI")])
        # ⟨Z on qubit 0⟩ over the counts: 3/4 · (+1) + 1/4 · (−1)
        assert q._compute_cost([0.1, 0.2], Sampler(), 4) == pytest.approx(0.5)
        assert q._extract_solution(UnifiedCircuit(n_qubits=2), Sampler(), 4) == ("01", 0.75)

    @pytest.mark.parametrize("make, detail", [
        (lambda: __import__("lumenor.backends.lithmar", fromlist=["x"]).MockQuantumBackend(),
         "MockQuantumBackend has no execute method"),
        (lambda: Recorder([("00", 5)]), "got list of 1 item"),
        (lambda: Recorder(None), "got NoneType"),
        (lambda: Recorder(np.array([0.5, 0.5])), r"got ndarray of shape \(2,\)"),
    ], ids=["mock", "pairs", "none", "probabilities"])
    def test_results_that_are_not_counts(self, make, detail):
        contract = (r"^ULMERIC needs backend\.execute\(circuit, n_shots=\.\.\.\) to return the circuit's counts: "
                    r"a mapping from bit strings \(qubit 0 first\) to numbers of shots; ")
        with pytest.raises(TypeError, match=contract + detail + "$"):
            ULMERIC([(1.0, "ZI")]).run([0.1, 0.2], make(), 10)
