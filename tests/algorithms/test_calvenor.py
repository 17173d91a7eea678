"""CALVENOR: the eigensolver's run and random start, energies and Pauli expectations against
numpy, the ansatz factories, and runs on the Lightning simulator."""

import dataclasses
import math

import numpy as np
import pytest

import lumenor.algorithms.calvenor as calvenor_module
from lumenor.algorithms.ulmeric import ULMERIC
from lumenor.algorithms.calvenor import (CALVENOR, CALVENORResult, create_hardware_efficient_ansatz,
                                         create_uccsd_ansatz)
from lumenor.core import GateType, UnifiedCircuit

from references import LightningState, hamiltonian_matrix, pauli_matrix, qiskit_state
from replaced_methods import replacing

PI = math.pi
# A 2-qubit molecular Hamiltonian (H2 in a reduced basis)
H2 = [(-0.4804, "II"), (0.3435, "ZI"), (-0.4347, "IZ"), (0.5716, "ZZ"), (0.091, "XX"), (0.091, "YY")]


def tfim(n, j=1.0, h=0.7):
    """Transverse-field Ising ring: n ZZ terms and n X terms."""
    terms = []
    for q in range(n):
        s = ["I"] * n
        s[q] = s[(q + 1) % n] = "Z"
        terms.append((-j, "".join(s)))
    for q in range(n):
        s = ["I"] * n
        s[q] = "X"
        terms.append((-h, "".join(s)))
    return terms


def ground(terms, n):
    return float(np.linalg.eigvalsh(hamiltonian_matrix(terms, n))[0])


def ry_factory(params):
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": params[0]})
    return c


def kinds(c):
    return [(g.gate_type.name, list(g.targets)) for g in c.gates]


def angles(c):
    return [g.parameters["angle"] for g in c.gates if g.parameters and "angle" in g.parameters]


class Counting:
    """A factory wrapper that records the vectors it is called with."""

    def __init__(self, factory):
        self.factory = factory
        self.calls = []

    def __call__(self, params):
        self.calls.append(np.array(params, copy=True))
        return self.factory(params)


class TestConstruction:
    def test_attributes(self):
        h = [(1.0, "Z")]
        v = CALVENOR(h, ry_factory, max_iterations=3.7, tol=1)
        assert v.hamiltonian is h and v.ansatz_factory is ry_factory
        assert (v.optimizer_method, v.max_iterations, v.tol, v.iteration_history, v.n_evals) == ("COBYLA", 3, 1.0, [], 0)

    @pytest.mark.parametrize("kwargs, name", [
        (dict(hamiltonian=(), ansatz_factory=None), "hamiltonian"),
        (dict(hamiltonian=[], ansatz_factory=None, optimizer_method=None), "optimizer_method"),
        (dict(hamiltonian=[], ansatz_factory=None, max_iterations="x"), "max_iterations"),
    ])
    def test_argument_types(self, kwargs, name):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            CALVENOR(**kwargs)
        with pytest.raises(TypeError):
            CALVENOR([], None, tol="small")


class TestEnergy:
    def test_one_qubit_ry(self):
        v = CALVENOR([(1.0, "Z")], ry_factory)
        for theta in np.linspace(-PI, PI, 9):
            assert v._compute_expectation(np.array([theta])) == pytest.approx(math.cos(theta), abs=1e-12)
        np.random.seed(0)
        r = v.run()
        assert r.eigenvalue == pytest.approx(-1, abs=1e-5) and len(r.iteration_history[0][0]) == 1

    @pytest.mark.parametrize("n, layers", [(2, 1), (3, 2), (4, 2)])
    def test_energies_equal_numpy(self, n, layers):
        rng = np.random.default_rng(n)
        terms = tfim(n) + [(0.3, "Y" * n), (0.2, "XY" + "Z" * (n - 2))]
        factory = create_hardware_efficient_ansatz(n, layers)
        v = CALVENOR(terms, factory)
        for _ in range(4):
            p = rng.uniform(0, 2 * PI, 2 * n * layers)
            state = qiskit_state(factory(p))
            expected = np.real(np.conj(state) @ hamiltonian_matrix(terms, n) @ state)
            assert v._compute_expectation(p) == pytest.approx(expected, abs=1e-10)

    def test_pauli_expectations_equal_numpy_on_random_states(self):
        rng = np.random.default_rng(3)
        v = CALVENOR([], None)
        for n in (1, 2, 3, 5):
            psi = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
            psi /= np.linalg.norm(psi)
            for _ in range(10):
                s = "".join(rng.choice(list("IXYZ"), size=n))
                expected = np.real(np.conj(psi) @ pauli_matrix(s) @ psi)
                assert v._pauli_expectation(psi, s) == pytest.approx(expected, abs=1e-12)
            assert v._pauli_expectation(list(psi), s) == pytest.approx(expected, abs=1e-12)

    def test_large_states_equal_qiskit(self):
        # 17 qubits: the state is worked on in tiles and blocks, beyond the cache-sized paths
        from qiskit.quantum_info import Pauli, Statevector
        from references import random_circuit, ONE_QUBIT, ROTATIONS, TWO_QUBIT
        rng = np.random.default_rng(17)
        n = 17
        c = random_circuit(rng, n, 40, ONE_QUBIT + ROTATIONS + TWO_QUBIT + [GateType.CCX])
        for q in range(n - 1):
            c.add_gate(GateType.CNOT, targets=[q, q + 1])
        c.add_gate(GateType.SWAP, targets=[3, 15])
        c.add_gate(GateType.CNOT, targets=[16, 0])
        for q in range(n):
            c.add_gate(GateType.RY, targets=[q], parameters={"angle": float(rng.uniform(-3, 3))})
        v = CALVENOR([], None)
        state = v._simulate_circuit(c)
        reference = qiskit_state(c)
        assert np.allclose(state, reference, atol=1e-10)
        terms = [(1.0, "".join(rng.choice(list("IXYZ"), size=n))) for _ in range(6)] + [(0.5, "Z" * n), (0.25, "I" * 16 + "X")]
        sv = Statevector(reference)
        for _, p in terms:
            assert v._pauli_expectation(state, p) == pytest.approx(sv.expectation_value(Pauli(p[::-1])).real, abs=1e-10)
        expected = sum(coef * sv.expectation_value(Pauli(p[::-1])).real for coef, p in terms)
        assert CALVENOR(terms, lambda params: c)._compute_expectation(None) == pytest.approx(expected, abs=1e-10)

    @pytest.mark.parametrize("state, pauli, value", [
        ([2 ** -0.5, 2 ** -0.5], "X", 1.0), ([2 ** -0.5, 2 ** -0.5], "Y", 0.0), ([2 ** -0.5, 2 ** -0.5], "I", 1.0),
        ([2 ** -0.5, 1j * 2 ** -0.5], "Y", 1.0), ([2 ** -0.5, -1j * 2 ** -0.5], "Y", -1.0),
        ([2 ** -0.5, 0, 0, 2 ** -0.5], "YY", -1.0), ([2 ** -0.5, 0, 0, 2 ** -0.5], "XY", 0.0),
        ([2 ** -0.5, 0, 2 ** -0.5, 0], "IX", 1.0), ([2 ** -0.5, 0, 2 ** -0.5, 0], "XI", 0.0),
        ([1, 0], "z", 1.0), ([0, 1], "Z", -1.0), ([0, 0, 0, 1], "Z", -1.0), ([0, 0], "X", 0.0),
        ([2, 0], "Z", 4.0),
    ])
    def test_pauli_cases(self, state, pauli, value):
        assert CALVENOR([], None)._pauli_expectation(np.array(state, dtype=complex), pauli) == pytest.approx(value, abs=1e-12)

    def test_amplitudes_below_the_threshold_are_skipped(self):
        v = CALVENOR([], None)
        assert v._pauli_expectation(np.array([1e-11, 0], dtype=complex), "Z") == 0.0
        assert v._pauli_expectation(np.array([1e-10, 0], dtype=complex), "Z") == 1e-10 * 1e-10

    def test_pauli_errors(self):
        v = CALVENOR([], None)
        with pytest.raises(TypeError, match="'pauli_string' has incorrect type"):
            v._pauli_expectation(np.array([1, 0], dtype=complex), None)
        with pytest.raises(IndexError):
            v._pauli_expectation(np.array([1, 0], dtype=complex), "IX")
        assert v._pauli_expectation(np.array([1, 0], dtype=complex), "IZ") == 1.0

    @pytest.mark.parametrize("size", [3, 5, 6000])
    def test_states_of_any_length(self, size):
        # _pauli_expectation takes a vector of any length: partners past its end are an
        # IndexError once an amplitude counts, never a read beyond the array; a backend's state
        # for a circuit must have 2**n_qubits amplitudes
        rng = np.random.default_rng(size)
        state = rng.normal(size=size) + 1j * rng.normal(size=size)

        class Returns:
            def execute(self, circuit):
                return state
        for pauli in ["X", "Y", "XZ", "ZY", "Z", "IIIIIIIIIIIIX"]:
            flip = sum(1 << q for q, c in enumerate(pauli) if c in "XY")
            idx = np.arange(size)
            with pytest.raises(TypeError, match=rf"2\*\*1 = 2 complex amplitudes.*got ndarray of shape \({size},\)$"):
                CALVENOR([(1.0, pauli)], ry_factory)._compute_expectation(np.array([0.1]), Returns())
            if np.any((idx ^ flip) >= size):
                with pytest.raises(IndexError, match="out of bounds"):
                    CALVENOR([], None)._pauli_expectation(state, pauli)
                continue
            # <psi|P|psi> from P|i> = phase(i)|i ^ flip>, the Pauli matrices' entries per qubit
            phase = np.ones(size, dtype=complex)
            for q, c in enumerate(pauli):
                bit = (idx >> q) & 1
                phase *= {"Z": 1 - 2 * bit, "Y": np.where(bit == 0, 1j, -1j)}.get(c, 1)
            expected = (state[idx ^ flip].conj() * phase * state).sum().real
            assert CALVENOR([], None)._pauli_expectation(state, pauli) == pytest.approx(expected, rel=1e-12)

    @pytest.mark.parametrize("make", [lambda: CALVENOR([], None), lambda: ULMERIC([])])
    def test_gate_list_changed_while_read(self, make):
        # a circuit of the caller's own whose gates empty the list as they are read: the
        # simulation sees what a loop over the list sees, the first gate only
        class Gate:
            targets, parameters = [0], {}

            def __init__(self, gates):
                self.gates = gates

            @property
            def gate_type(self):
                self.gates.clear()
                return GateType.H

        class Circuit:
            n_qubits = 1

            def __init__(self):
                self.gates = []
                self.gates.extend(Gate(self.gates) for _ in range(3))

        one_h = UnifiedCircuit(n_qubits=1)
        one_h.add_gate(GateType.H, targets=[0])
        assert np.allclose(make()._simulate_circuit(Circuit()), qiskit_state(one_h))

    def test_empty_hamiltonian(self):
        np.random.seed(1)
        r = CALVENOR([], create_hardware_efficient_ansatz(2, 1), max_iterations=20).run()
        assert r.eigenvalue == 0.0

    def test_chemistry_reference_state_is_applied(self):
        # the X gates prepare the reference state |q0 = 1, q1 = 0>: its energy, not the zero state's
        v = CALVENOR(H2, create_uccsd_ansatz(2, 1))
        reference = np.zeros(4)
        reference[1] = 1
        assert v._compute_expectation(np.array([0.0])) == pytest.approx(reference @ hamiltonian_matrix(H2, 2) @ reference)
        assert v._compute_expectation(np.array([0.0])) == pytest.approx(-1.8302)

    def test_overrides_change_the_energy(self):
        class Doubled(CALVENOR):
            def _pauli_expectation(self, state, pauli_string):
                return 2 * super()._pauli_expectation(state, pauli_string)

        class Plain(CALVENOR):
            def _simulate_circuit(self, circuit):
                return np.array([0, 1], dtype=complex)

        class NoGates(CALVENOR):
            def _apply_gate(self, state, gate, n_qubits):
                return state

        p = np.array([0.7])
        assert Doubled([(1.0, "Z")], ry_factory)._compute_expectation(p) == pytest.approx(2 * math.cos(0.7))
        assert Plain([(1.0, "Z")], ry_factory)._compute_expectation(p) == -1.0
        assert NoGates([(1.0, "Z")], ry_factory)._compute_expectation(p) == 1.0
        assert np.array_equal(NoGates([], None)._simulate_circuit(ry_factory(p)), [1, 0])


    @pytest.mark.parametrize("way", ["instance", "class"])
    def test_a_method_replaced_on_the_instance_or_the_class_changes_the_energy(self, monkeypatch, way):
        own = CALVENOR._pauli_expectation

        def doubled(self, state, pauli_string):
            return 2 * own(self, state, pauli_string)

        v = replacing(monkeypatch, way, CALVENOR, "_pauli_expectation", doubled, [(1.0, "Z")], ry_factory)
        assert v._compute_expectation(np.array([0.7])) == pytest.approx(2 * math.cos(0.7))


class TestRun:
    def stream(self, *lengths):
        return [np.random.uniform(0, 2 * np.pi, k) for k in lengths]

    def run_capturing(self, monkeypatch, v, *args, **kwargs):
        seen = {}
        real = calvenor_module.minimize

        def spy(fun, x0, **kw):
            seen["x0"], seen["kwargs"] = x0, kw
            return real(fun, x0, **kw)
        monkeypatch.setattr(calvenor_module, "minimize", spy)
        return v.run(*args, **kwargs), seen

    def test_start_sized_by_the_probe(self, monkeypatch):
        factory = Counting(create_hardware_efficient_ansatz(2, 1))
        np.random.seed(4)
        probe, start = self.stream(10, 4)
        np.random.seed(4)
        r, seen = self.run_capturing(monkeypatch, CALVENOR(tfim(2), factory, max_iterations=30))
        assert np.array_equal(factory.calls[0], probe) and np.array_equal(seen["x0"], start)
        assert seen["kwargs"] == {"method": "COBYLA", "options": {"maxiter": 30}, "tol": 1e-6}
        assert len(factory.calls) == 1 + r.n_iterations + 1

    def test_factories_reading_more_than_ten_values_are_probed_again(self, monkeypatch):
        # 3 qubits, 2 layers: 12 values; the probe of 10 fails, the probe of 20 sizes the start
        factory = Counting(create_hardware_efficient_ansatz(3, 2))
        np.random.seed(8)
        p10, p20, start = self.stream(10, 20, 12)
        np.random.seed(8)
        r, seen = self.run_capturing(monkeypatch, CALVENOR(tfim(3), factory, max_iterations=50))
        assert np.array_equal(factory.calls[0], p10) and np.array_equal(factory.calls[1], p20)
        assert np.array_equal(seen["x0"], start) and r.success is not None and len(r.optimal_parameters) == 12

    def test_probes_stop_at_4096(self, monkeypatch):
        lengths = []

        def greedy(params):
            lengths.append(len(params))
            params[5000]
        with pytest.raises(IndexError):
            CALVENOR([], greedy).run()
        # the probes, then the 4-value start at the minimiser's first evaluation
        assert lengths == [10, 20, 40, 80, 160, 320, 640, 1280, 2560, 4]

    @pytest.mark.parametrize("factory", [
        lambda p: type("NoCount", (), {"n_qubits": 1, "gates": []})(),
        lambda p: (_ for _ in ()).throw(RuntimeError("probe failed")),
    ])
    def test_other_probe_failures_give_four_values(self, monkeypatch, factory):
        np.random.seed(6)
        _, start = self.stream(10, 4)
        np.random.seed(6)
        seen = {}

        def spy(fun, x0, **kw):
            seen["x0"] = x0
            raise StopIteration
        monkeypatch.setattr(calvenor_module, "minimize", spy)
        with pytest.raises(StopIteration):
            CALVENOR([], factory).run()
        assert np.array_equal(seen["x0"], start)

    def test_given_start_skips_the_probe(self, monkeypatch):
        factory = Counting(ry_factory)
        start = np.array([0.3])
        before = np.random.get_state()[1].copy()
        r, seen = self.run_capturing(monkeypatch, CALVENOR([(1.0, "Z")], factory, max_iterations=10), start)
        assert seen["x0"] is start and np.array_equal(np.random.get_state()[1], before)
        assert len(factory.calls) == r.n_iterations + 1

    def test_record_and_histories(self):
        v = CALVENOR([(1.0, "Z")], ry_factory, max_iterations=25)
        r = v.run(np.array([0.4]))
        assert isinstance(r, CALVENORResult)
        assert [f.name for f in dataclasses.fields(r)] == ["eigenvalue", "optimal_parameters", "optimal_circuit",
                                                            "iteration_history", "n_iterations", "success", "message"]
        assert r.iteration_history is v.iteration_history and len(r.iteration_history) == r.n_iterations == v.n_evals
        assert angles(r.optimal_circuit) == [r.optimal_parameters[0]]
        with pytest.raises(TypeError):
            hash(r)
        first = r.iteration_history
        r2 = v.run(np.array([0.1]))
        assert r.iteration_history is first and r2.iteration_history is not first and len(first) == r.n_iterations

    def test_backend_replaces_the_simulator(self):
        class NoSim(CALVENOR):
            def _simulate_circuit(self, circuit):
                raise AssertionError("simulator called")

        class Zero:
            calls = 0

            def execute(self, circuit):
                Zero.calls += 1
                return [1, 0]
        r = NoSim([(1.0, "Z")], ry_factory, max_iterations=5).run(np.array([0.2]), Zero())
        assert Zero.calls == r.n_iterations and r.eigenvalue == 1.0

    @pytest.mark.parametrize("terms, n, factory", [
        (H2, 2, create_hardware_efficient_ansatz(2, 2)),
        (tfim(3), 3, create_hardware_efficient_ansatz(3, 3)),
    ])
    def test_optimum_equals_the_ground_energy(self, terms, n, factory):
        np.random.seed(0)
        r = CALVENOR(terms, factory, optimizer_method="BFGS", tol=1e-12).run()
        assert r.eigenvalue == pytest.approx(ground(terms, n), abs=1e-6)

    def test_molecule_on_lightning(self):
        backend = LightningState()
        factory = create_hardware_efficient_ansatz(2, 2)
        v = CALVENOR(H2, factory, optimizer_method="BFGS", tol=1e-10)
        p = np.random.default_rng(1).uniform(0, 2 * PI, 8)
        assert v._compute_expectation(p, backend) == pytest.approx(v._compute_expectation(p), abs=1e-10)
        backend.calls = 0
        np.random.seed(3)
        r = v.run(backend=backend)
        assert r.eigenvalue == pytest.approx(ground(H2, 2), abs=1e-6) == pytest.approx(-1.8512, abs=1e-4)
        assert backend.calls == r.n_iterations


class TestFactories:
    def test_hardware_efficient_gates(self):
        c = create_hardware_efficient_ansatz(3, 1)(np.arange(6.0))
        assert kinds(c) == [("RY", [0]), ("RZ", [0]), ("RY", [1]), ("RZ", [1]), ("RY", [2]), ("RZ", [2]),
                            ("CNOT", [0, 1]), ("CNOT", [1, 2])]
        assert angles(c) == list(range(6)) and c.n_parameters == 6
        c = create_hardware_efficient_ansatz(2, 2)(np.arange(8.0))
        assert [k for k, _ in kinds(c)] == ["RY", "RZ", "RY", "RZ", "CNOT"] * 2 and angles(c) == list(range(8))

    def test_uccsd_gates(self):
        c = create_uccsd_ansatz(4, 2)(np.arange(4.0))
        assert kinds(c) == [("X", [0]), ("X", [1]), ("CNOT", [0, 2]), ("RY", [2]), ("CNOT", [0, 2]), ("CNOT", [0, 3]),
                            ("RY", [3]), ("CNOT", [0, 3]), ("CNOT", [1, 2]), ("RY", [2]), ("CNOT", [1, 2]),
                            ("CNOT", [1, 3]), ("RY", [3]), ("CNOT", [1, 3])]
        assert angles(c) == [0, 1, 2, 3] and c.n_parameters == 4

    @pytest.mark.parametrize("factory, gates", [
        (create_hardware_efficient_ansatz(3, 0), []), (create_hardware_efficient_ansatz(1, 2), ["RY", "RZ"] * 2),
        (create_uccsd_ansatz(3, 0), []), (create_uccsd_ansatz(2, 2), ["X", "X"]),
    ])
    def test_sizes_without_values(self, factory, gates):
        params = np.zeros(4) if gates and gates[0] == "RY" else []
        assert [k for k, _ in kinds(factory(params))] == gates

    def test_huge_counts(self):
        assert create_hardware_efficient_ansatz(0, 2 ** 70)(np.zeros(0)).gates == []
        with pytest.raises(IndexError):
            create_hardware_efficient_ansatz(1, 2 ** 70)(np.zeros(6))

    def test_vectors_are_read_not_kept(self):
        factory = create_hardware_efficient_ansatz(2, 1)
        p = np.array([0.1, 0.2, 0.3, 0.4, 9.0])
        a, b = factory(p), factory(p)
        assert angles(a) == angles(b) == [0.1, 0.2, 0.3, 0.4] and type(angles(a)[0]) is np.float64
        assert np.array_equal(p, [0.1, 0.2, 0.3, 0.4, 9.0])
        with pytest.raises(IndexError):
            factory(np.zeros(3))

    def test_names_and_annotations(self):
        f = create_hardware_efficient_ansatz(2, 1)
        assert f.__qualname__ == "create_hardware_efficient_ansatz.<locals>.ansatz_factory"
        assert create_uccsd_ansatz(2, 1).__qualname__ == "create_uccsd_ansatz.<locals>.ansatz_factory"
        assert f.__annotations__ == {"params": np.ndarray, "return": "UnifiedCircuit"}

    def test_counts_are_integers(self):
        assert len(create_hardware_efficient_ansatz(2.9, 1.2)(np.zeros(4)).gates) == 5
        with pytest.raises(TypeError, match="Argument 'n_layers' has incorrect type"):
            create_hardware_efficient_ansatz(2, "1")

    def test_more_electrons_than_qubits_is_refused(self):
        with pytest.raises(ValueError, match=r"3 electrons for 2 qubits"):
            create_uccsd_ansatz(2, 3)


def qiskit_hardware_efficient_state(n, layers, params):
    """The state of the hardware-efficient ansatz built in Qiskit with its own RY, RZ and CX
    (qubit q is bit q of the index in Qiskit too)."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Statevector
    qc = QuantumCircuit(n)
    k = 0
    for _ in range(layers):
        for q in range(n):
            qc.ry(float(params[k]), q)
            qc.rz(float(params[k + 1]), q)
            k += 2
        for q in range(n - 1):
            qc.cx(q, q + 1)
    return Statevector(qc).data


def package_backend(name):
    if name == "lightning":
        from lumenor.backends.marbrel import LightningBackend
        return LightningBackend()
    from lumenor.backends.tellumar import QsimBackend
    return QsimBackend()


class TestPackageBackends:
    """The package's own backends handed to run: their state is read where they give one, and
    every result that is not a state vector is refused with the contract."""

    @pytest.mark.parametrize("name, atol", [("lightning", 1e-10), ("qsim", 2e-6)])
    @pytest.mark.parametrize("terms, n, layers", [(H2, 2, 2), (tfim(3), 3, 2)], ids=["h2", "tfim3"])
    def test_energy_is_the_exact_expectation_of_the_backends_state(self, name, atol, terms, n, layers):
        backend = package_backend(name)
        v = CALVENOR(terms, create_hardware_efficient_ansatz(n, layers))
        for seed in range(3):
            p = np.random.default_rng(seed).uniform(0, 2 * PI, 2 * n * layers)
            psi = qiskit_hardware_efficient_state(n, layers, p)
            exact = np.vdot(psi, hamiltonian_matrix(terms, n) @ psi).real
            assert v._compute_expectation(p, backend) == pytest.approx(exact, abs=atol)

    def test_run_on_lightning_reaches_the_ground_energy(self):
        from lumenor.backends.marbrel import LightningBackend
        np.random.seed(3)
        r = CALVENOR(H2, create_hardware_efficient_ansatz(2, 2), optimizer_method="BFGS", tol=1e-10).run(
            backend=LightningBackend())
        assert r.eigenvalue == pytest.approx(ground(H2, 2), abs=1e-6)

    def test_qsim_state_of_fewer_qubits_is_refused(self):
        # qsim simulates only the qubits a gate touches: 2 amplitudes for a 2-qubit circuit here
        def one_qubit_used(params):
            c = UnifiedCircuit(n_qubits=2)
            c.add_gate(GateType.RY, targets=[0], parameters={"angle": params[0]})
            return c
        with pytest.raises(TypeError, match=r"2\*\*2 = 4 complex amplitudes.*QsimBackend\.get_state_vector\(circuit\) "
                                            r"gave ndarray of shape \(2,\) for a circuit of 2 qubits"):
            CALVENOR([(1.0, "ZI")], one_qubit_used)._compute_expectation(np.array([0.3]), package_backend("qsim"))

    @staticmethod
    def returning(value):
        class Returns:
            def execute(self, circuit):
                return value
        return Returns()

    @staticmethod
    def counts_result():
        from lumenor.backends.korvain import ExecutionResult
        return ExecutionResult(counts={"0": 10}, probabilities={"0": 1.0}, total_shots=10)

    @pytest.mark.parametrize("make, detail", [
        (lambda: __import__("lumenor.backends.lithmar", fromlist=["x"]).MockQuantumBackend(),
         "MockQuantumBackend has no execute method"),
        (lambda: TestPackageBackends.returning(TestPackageBackends.counts_result()),
         "got an ExecutionResult of sampled counts from Returns, which gives no state vector"),
        (lambda: TestPackageBackends.returning([1, 0, 0]), "got list of 3 items"),
        (lambda: TestPackageBackends.returning(np.eye(2)), r"got ndarray of shape \(2, 2\)"),
        (lambda: TestPackageBackends.returning(None), "got NoneType"),
        (lambda: TestPackageBackends.returning(0.5), "got float"),
        (lambda: TestPackageBackends.returning({"0": 1}), "got dict of 1 item"),
        (lambda: TestPackageBackends.returning(["a", "b"]), "got list of 2 items"),
    ], ids=["mock", "execution_result", "short", "matrix", "none", "number", "counts", "text"])
    def test_results_that_are_not_state_vectors(self, make, detail):
        contract = (r"^CALVENOR needs backend\.execute\(circuit\) to return the circuit's state vector: "
                    r"2\*\*1 = 2 complex amplitudes, qubit q as bit q of the index; ")
        with pytest.raises(TypeError, match=contract + detail + "$"):
            CALVENOR([(1.0, "Z")], ry_factory).run(np.array([0.1]), make())
