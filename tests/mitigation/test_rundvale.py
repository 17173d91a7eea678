"""Probabilistic error cancellation: decompositions that invert depolarizing noise exactly on
density matrices (Cirq's channels), seeded draws equal to numpy's RandomState.choice, estimates
within their standard error of the ideal value of a noisy Cirq density-matrix executor, and
adaptive batches pooled exactly."""

import dataclasses
import functools
import logging

import cirq
import numpy as np
import pytest

from lumenor.core import GateType, UnifiedCircuit
from lumenor.mitigation.rundvale import (AdaptivePEC, PECResult, ProbabilisticErrorCanceller,
                                          QuasiProbabilityDecomposition, create_pec_mitigator)
from replaced_methods import replacing

LOGGER = "lumenor.mitigation.rundvale"
PAULIS = (GateType.X, GateType.Y, GateType.Z)
RATES = {"single_qubit_error_rate": 0.05, "two_qubit_error_rate": 0.1}


def circuit(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for kind, targets, *params in gates:
        c.add_gate(getattr(GateType, kind), targets=list(targets), parameters=params[0] if params else None)
    return c


def cirq_depolarizing(p, n):
    """rho -> (1 - p) rho + p I / 2^n, as Cirq's depolarize(p') with p' = p (4^n - 1) / 4^n."""
    return cirq.depolarize(p * (4 ** n - 1) / 4 ** n, n_qubits=n)


def noisy_density_matrix(c, rates, rho=None):
    """Runs `c` on Cirq's density-matrix simulator with depolarizing noise on all qubits of every
    gate (targets and controls) other than the plain X, Y and Z (the corrections are noise-free)."""
    qs = cirq.LineQubit.range(c.n_qubits)
    ops = []
    for g in c.gates:
        on = [qs[t] for t in list(g.targets) + list(g.controls)]
        one = UnifiedCircuit(n_qubits=c.n_qubits)
        one.gates.append(g)
        ops.extend(one.to_cirq().all_operations())
        if g.gate_type not in PAULIS or g.controls:
            p = rates["single_qubit_error_rate" if len(on) == 1 else "two_qubit_error_rate"]
            ops.append(cirq_depolarizing(p, len(on)).on(*on))
    sim = cirq.DensityMatrixSimulator(dtype=np.complex128)
    initial = rho if rho is not None else 0
    return sim.simulate(cirq.Circuit(ops), qubit_order=qs, initial_state=initial).final_density_matrix


def noisy_operation(op, rate, rho):
    """An operation of a decomposition on `rho`: its gates, then the gate's noise alone."""
    qs = cirq.LineQubit.range(op.n_qubits)
    circ = op.to_cirq()
    circ.append(cirq.IdentityGate(op.n_qubits).on(*qs))
    circ.append(cirq_depolarizing(rate, op.n_qubits).on(*qs))
    sim = cirq.DensityMatrixSimulator(dtype=np.complex128)
    return sim.simulate(circ, qubit_order=qs, initial_state=rho).final_density_matrix


def z_expectation(rho, n):
    """<Z on qubit 0> (Cirq's qubit 0 is the most significant bit of its index)."""
    diag = np.real(np.diag(rho))
    signs = np.array([1 - 2 * ((i >> (n - 1)) & 1) for i in range(2 ** n)])
    return float(diag @ signs)


def expectation_executor(rates):
    @functools.lru_cache(maxsize=None)
    def by_shape(n, key):
        c = UnifiedCircuit(n_qubits=n)
        for kind, targets, controls, angle in key:
            c.add_gate(kind, targets=list(targets), parameters={"angle": angle} if angle is not None else None,
                       controls=list(controls) or None)
        return z_expectation(noisy_density_matrix(c, rates), n)

    def run(c):
        key = tuple((g.gate_type, tuple(g.targets), tuple(g.controls), (g.parameters or {}).get("angle"))
                    for g in c.gates)
        return by_shape(c.n_qubits, key)
    return run


def random_density_matrix(n, seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(2 ** n, 2 ** n)) + 1j * rng.normal(size=(2 ** n, 2 ** n))
    rho = a @ a.conj().T
    return (rho / np.trace(rho)).astype(np.complex128)


def entangling_circuit():
    return circuit(2, ("RX", [0], {"angle": 0.9}), ("CNOT", [0, 1]), ("RY", [1], {"angle": 0.4}), ("CNOT", [1, 0]))


class TestDecomposition:
    def test_records_and_defaults(self):
        assert [f.name for f in dataclasses.fields(QuasiProbabilityDecomposition)] == [
            "operations", "coefficients", "sampling_overhead"]
        assert [f.name for f in dataclasses.fields(PECResult)] == [
            "mitigated_value", "raw_value", "sampling_overhead", "n_samples_used", "variance", "metadata"]
        p = ProbabilisticErrorCanceller()
        assert p.noise_model == {"type": "depolarizing", "single_qubit_error_rate": 0.001, "two_qubit_error_rate": 0.01}
        assert (p.max_overhead, p.n_samples) == (10.0, 1000)
        assert isinstance(p.rng, np.random.RandomState)
        assert ProbabilisticErrorCanceller(noise_model={}).noise_model["type"] == "depolarizing"
        model = {"single_qubit_error_rate": 0.0}
        assert ProbabilisticErrorCanceller(noise_model=model).noise_model is model
        for bad in [dict(noise_model=[1]), dict(n_samples="3"), dict(seed=1.5j), dict(max_overhead="x")]:
            with pytest.raises(TypeError):
                ProbabilisticErrorCanceller(**bad)

    def test_one_qubit_order_and_numbers(self):
        p = ProbabilisticErrorCanceller()
        d = p.decompose_noisy_gate(GateType.H)
        assert [[(g.gate_type, g.targets) for g in op.gates] for op in d.operations] == [
            [(GateType.H, [0])], [(GateType.X, [0]), (GateType.H, [0])],
            [(GateType.Y, [0]), (GateType.H, [0])], [(GateType.Z, [0]), (GateType.H, [0])]]
        q = 0.001
        assert d.coefficients == pytest.approx([1 + 3 * q / (4 * (1 - q))] + [-q / (4 * (1 - q))] * 3)
        assert sum(d.coefficients) == pytest.approx(1.0)
        assert d.sampling_overhead == pytest.approx(1 + 6 * q / (4 * (1 - q)))

    def test_rate_one_is_clamped(self, caplog):
        p = ProbabilisticErrorCanceller(noise_model={"single_qubit_error_rate": 1.0})
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            d = p.decompose_noisy_gate(GateType.X, 1)
        assert d.coefficients == pytest.approx([75.25, -24.75, -24.75, -24.75])
        assert d.sampling_overhead == pytest.approx(149.5)
        assert [r.getMessage() for r in caplog.records] == [
            "Error rate >= 1.0, PEC not applicable",
            "Sampling overhead 149.50 exceeds max 10.0. Consider using ZNE or reducing error rate."]
        assert p.noise_model == {"single_qubit_error_rate": 1.0}

    def test_two_and_three_qubit_gates(self):
        p = ProbabilisticErrorCanceller()
        d = p.decompose_noisy_gate(GateType.CNOT, 2)
        assert len(d.operations) == 16 and sum(d.coefficients) == pytest.approx(1.0)
        assert d.sampling_overhead == pytest.approx(1 + 2 * 15 * 0.01 / (16 * 0.99))
        assert len(p.decompose_noisy_gate(GateType.CCX, 3).operations) == 64
        with pytest.raises(KeyError, match="two_qubit_error_rate"):
            ProbabilisticErrorCanceller(noise_model={"single_qubit_error_rate": 0.1}).decompose_noisy_gate(GateType.CZ, 2)

    @pytest.mark.parametrize("kind, n", [("H", 1), ("X", 1), ("Y", 1), ("Z", 1), ("S", 1), ("T", 1), ("RX", 1),
                                         ("CNOT", 2), ("CZ", 2), ("SWAP", 2), ("CCX", 3)])
    @pytest.mark.parametrize("rate", [0.02, 0.4])
    def test_the_decomposition_inverts_the_noise_on_density_matrices(self, kind, n, rate):
        rates = {"single_qubit_error_rate": rate, "two_qubit_error_rate": rate}
        d = ProbabilisticErrorCanceller(noise_model=rates, max_overhead=1e9).decompose_noisy_gate(getattr(GateType, kind), n)
        rho = random_density_matrix(n, seed=n)
        # Only the gate's own noise counts here: its corrections are separate noise-free gates.
        total = sum(c * noisy_operation(op, rate, rho) for op, c in zip(d.operations, d.coefficients))
        u = d.operations[0].to_cirq().unitary(qubits_that_should_be_present=cirq.LineQubit.range(n))
        np.testing.assert_allclose(total, u @ rho @ u.conj().T, atol=1e-10)
        assert d.sampling_overhead == pytest.approx(sum(abs(c) for c in d.coefficients))


class TestControlledGates:
    """A gate's qubits are its targets and its controls."""

    def test_a_controlled_x_is_decomposed_as_a_cnot(self):
        seen = []

        class Recording(ProbabilisticErrorCanceller):
            def decompose_noisy_gate(self, gate_type, n_qubits=1):
                seen.append((gate_type, n_qubits))
                return super().decompose_noisy_gate(gate_type, n_qubits)

        c = UnifiedCircuit(n_qubits=3)
        c.add_gate(GateType.X, targets=[1], controls=[0])
        c.add_gate(GateType.RY, targets=[2], parameters={"angle": 0.3}, controls=[0, 1])
        c.add_gate(GateType.H, targets=[2])
        p = Recording(noise_model=RATES, n_samples=1, seed=0, max_overhead=1e9)
        res = p.mitigate(c, lambda circ: 1.0)
        assert seen == [(GateType.X, 2), (GateType.RY, 3), (GateType.H, 1)]
        cx = p.decompose_noisy_gate(GateType.X, 2)
        cnot = p.decompose_noisy_gate(GateType.CNOT, 2)
        assert cx.coefficients == cnot.coefficients and len(cx.operations) == 16
        gate = cx.operations[0].gates[-1]
        assert (gate.gate_type, gate.targets, gate.controls) == (GateType.X, [0], [1])
        assert res.sampling_overhead == pytest.approx(
            cnot.sampling_overhead * p.decompose_noisy_gate(GateType.RY, 3).sampling_overhead
            * p.decompose_noisy_gate(GateType.H, 1).sampling_overhead)

    def test_corrections_land_on_the_controls_too(self):
        c = UnifiedCircuit(n_qubits=3)
        c.add_gate(GateType.X, targets=[2], controls=[0])
        shapes = set()
        p = ProbabilisticErrorCanceller(noise_model={"two_qubit_error_rate": 0.5}, n_samples=200, seed=3,
                                        max_overhead=1e9)
        p.mitigate(c, lambda circ: shapes.add(tuple((g.gate_type, tuple(g.targets)) for g in circ.gates[:-1])) or 0.0)
        corrected = {q for shape in shapes for _, (q,) in shape}
        assert corrected == {0, 2}

    def test_the_estimate_of_a_controlled_circuit_reaches_the_ideal_value(self):
        c = UnifiedCircuit(n_qubits=2)
        c.add_gate(GateType.RX, targets=[0], parameters={"angle": 0.9})
        c.add_gate(GateType.X, targets=[1], controls=[0])
        c.add_gate(GateType.RY, targets=[0], parameters={"angle": 0.5}, controls=[1])
        ex = expectation_executor(RATES)
        ideal = z_expectation(noisy_density_matrix(c, {"single_qubit_error_rate": 0.0, "two_qubit_error_rate": 0.0}), 2)
        res = ProbabilisticErrorCanceller(noise_model=RATES, n_samples=4000, seed=7).mitigate(c, ex)
        se = np.sqrt(res.variance / res.n_samples_used)
        assert abs(res.mitigated_value - ideal) < 4 * se
        assert abs(res.raw_value - ideal) > 4 * se


class TestSampling:
    def test_draws_follow_numpy_weighted_choice(self):
        c = circuit(3, ("H", [0]), ("CNOT", [0, 1]), ("RX", [2], {"angle": 0.4}), ("CCX", [0, 1, 2]), ("CZ", [2, 0]))
        rates = {"single_qubit_error_rate": 0.3, "two_qubit_error_rate": 0.5}
        seen = []

        def run(circ):
            seen.append([(g.gate_type, list(g.targets)) for g in circ.gates])
            return 1.0

        res = ProbabilisticErrorCanceller(noise_model=rates, n_samples=300, seed=11, max_overhead=1e12).mitigate(c, run)
        # Independent transcription: one RandomState.choice per gate per sample, in gate order.
        ref = ProbabilisticErrorCanceller(noise_model=rates, max_overhead=1e12)
        decs = [ref.decompose_noisy_gate(g.gate_type, len(g.targets)) for g in c.gates]
        rng = np.random.RandomState(11)
        weights, shapes = [], []
        for _ in range(300):
            w, gates = 1.0, []
            for g, d in zip(c.gates, decs):
                coeffs = np.array(d.coefficients)
                probs = np.abs(coeffs) / np.sum(np.abs(coeffs))
                i = rng.choice(len(coeffs), p=probs)
                w *= np.sign(coeffs[i]) * d.sampling_overhead
                op = d.operations[i]
                gates += [(x.gate_type, [g.targets[t] for t in x.targets]) for x in op.gates[:-1]]
                gates.append((g.gate_type, list(g.targets)))
            weights.append(w)
            shapes.append(gates)
        assert seen[:-1] == shapes and seen[-1] == [(g.gate_type, g.targets) for g in c.gates]
        assert res.mitigated_value == pytest.approx(np.mean(weights), rel=1e-12)
        assert res.variance == pytest.approx(np.var(weights), rel=1e-12)
        assert res.sampling_overhead == pytest.approx(np.prod([d.sampling_overhead for d in decs]))

    def test_sample_from_decomposition(self):
        p = ProbabilisticErrorCanceller(noise_model={"single_qubit_error_rate": 0.0}, seed=3)
        d = p.decompose_noisy_gate(GateType.H)
        for _ in range(20):
            op, w = p.sample_from_decomposition(d)
            assert op is d.operations[0] and w == 1.0

    @pytest.mark.parametrize("way", ["instance", "class"])
    def test_a_sampler_replaced_on_the_instance_or_the_class_is_called(self, monkeypatch, way):
        calls = []

        def first(self, decomposition):
            calls.append(decomposition)
            return decomposition.operations[0], 2.0

        p = replacing(monkeypatch, way, ProbabilisticErrorCanceller, "sample_from_decomposition", first,
                      n_samples=3, seed=0)
        res = p.mitigate(circuit(1, ("H", [0])), lambda c: 0.5)
        assert len(calls) == 3 and res.mitigated_value == 1.0

    def test_the_input_gate_itself_is_placed(self):
        c = circuit(3, ("RY", [2], {"angle": 0.7}), ("CNOT", [2, 0]))
        p = ProbabilisticErrorCanceller(noise_model={"single_qubit_error_rate": 0.6, "two_qubit_error_rate": 0.0},
                                        n_samples=50, seed=0, max_overhead=1e9)
        seen = []
        p.mitigate(c, lambda circ: seen.append(circ) or 0.0)
        corrected = [s for s in seen[:-1] if len(s.gates) == 3]
        assert corrected and all(s.gates[1] is c.gates[0] and s.gates[0].targets == [2] and s.gates[2] is c.gates[1]
                                 for s in corrected)

    def test_reproducibility(self):
        c = entangling_circuit()
        ex = expectation_executor(RATES)
        a = ProbabilisticErrorCanceller(noise_model=RATES, n_samples=200, seed=5)
        b = ProbabilisticErrorCanceller(noise_model=RATES, n_samples=200, seed=5)
        first = a.mitigate(c, ex)
        assert first.mitigated_value == b.mitigate(c, ex).mitigated_value
        assert a.mitigate(c, ex).mitigated_value != first.mitigated_value


class TestEstimates:
    def test_the_estimate_reaches_the_ideal_value_where_the_raw_value_does_not(self):
        c = entangling_circuit()
        ex = expectation_executor(RATES)
        ideal_rho = noisy_density_matrix(c, {"single_qubit_error_rate": 0.0, "two_qubit_error_rate": 0.0})
        ideal = z_expectation(ideal_rho, 2)
        res = ProbabilisticErrorCanceller(noise_model=RATES, n_samples=6000, seed=2).mitigate(c, ex)
        se = np.sqrt(res.variance / res.n_samples_used)
        assert abs(res.mitigated_value - ideal) < 4 * se
        assert abs(res.raw_value - ideal) > 4 * se

    def test_no_gates_and_no_samples(self):
        calls = []
        empty = UnifiedCircuit(n_qubits=2)
        res = ProbabilisticErrorCanceller(n_samples=7).mitigate(empty, lambda c: calls.append(c) or 0.25)
        assert len(calls) == 8 and all(x.n_qubits == 2 and x.gates == [] for x in calls[:-1])
        assert (res.mitigated_value, res.sampling_overhead, res.variance) == (0.25, 1.0, 0.0)
        res = ProbabilisticErrorCanceller(n_samples=0).mitigate(circuit(1, ("H", [0])), lambda c: 1.0)
        assert np.isnan(res.mitigated_value) and np.isnan(res.variance) and res.n_samples_used == 0
        assert res.raw_value == 1.0

    def test_logs_metadata_and_errors(self, caplog):
        c = circuit(1, ("H", [0]))
        p = ProbabilisticErrorCanceller(noise_model={"single_qubit_error_rate": 0.5}, n_samples=5, seed=1, max_overhead=2.0)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            res = p.mitigate(c, lambda circ: 0.5, {"n_gates": 0, "run": "a"})
        texts = [r.getMessage() for r in caplog.records]
        assert texts[0].startswith("Sampling overhead 2.50 exceeds max 2.0.")
        assert texts[1] == "Total sampling overhead: 2.50x"
        assert texts[2] == "Circuit overhead 2.50 exceeds max 2.0. Results may have high variance."
        assert texts[3] == f"PEC: raw=0.5000, mitigated={res.mitigated_value:.4f}, variance={res.variance:.6f}"
        assert res.metadata == {"n_gates": 0, "noise_model": p.noise_model, "run": "a"}
        assert res.metadata["noise_model"] is p.noise_model
        assert set(p.mitigate(c, lambda circ: 0.5).metadata) == {"n_gates", "noise_model"}
        with pytest.raises(TypeError):
            p.mitigate(c, lambda circ: "high")
        with pytest.raises(TypeError):
            p.mitigate(c, lambda circ: 0.5, metadata=[1])


class TestAdaptive:
    def test_batches_and_exact_pooling(self, caplog):
        c = entangling_circuit()
        rates = {"single_qubit_error_rate": 0.2, "two_qubit_error_rate": 0.3}
        ex = expectation_executor(rates)
        a = AdaptivePEC(noise_model=rates, initial_samples=100, max_samples=1000, target_precision=1e-9, seed=4)
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            res = a.mitigate(c, ex)
        added = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Added")]
        assert added == ["Added 100 samples, total: 200", "Added 200 samples, total: 400",
                         "Added 400 samples, total: 800", "Added 200 samples, total: 1000"]
        assert res.n_samples_used == 1000 and a.n_samples == 200
        # The same stream drawn in one batch: the pooled mean and variance are its own.
        ref = ProbabilisticErrorCanceller(noise_model=rates, n_samples=1000, seed=4).mitigate(c, ex)
        assert res.mitigated_value == pytest.approx(ref.mitigated_value, rel=1e-10)
        assert res.variance == pytest.approx(ref.variance, rel=1e-10)

    def test_target_reached_at_once(self, caplog):
        a = AdaptivePEC(initial_samples=20, max_samples=100, seed=1)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            res = a.mitigate(UnifiedCircuit(n_qubits=1), lambda c: 0.3)
        assert res.n_samples_used == 20 and a.n_samples == 20
        assert "Target precision reached with 20 samples" in [r.getMessage() for r in caplog.records]

    def test_factory_and_limits(self):
        a = create_pec_mitigator(adaptive=True, n_samples=50, seed=1)
        assert isinstance(a, AdaptivePEC) and (a.n_samples, a.max_samples, a.target_precision) == (50, 50, 0.01)
        res = a.mitigate(circuit(1, ("H", [0])), lambda c: 1.0)
        assert res.n_samples_used == 50
        p = create_pec_mitigator(n_samples=30, max_overhead=3.0)
        assert type(p) is ProbabilisticErrorCanceller and (p.n_samples, p.max_overhead) == (30, 3.0)
        with pytest.raises(ValueError):
            AdaptivePEC(initial_samples=0)

    def test_python_overrides_are_reached(self):
        calls = []

        class Mine(AdaptivePEC):
            def decompose_noisy_gate(self, gate_type, n_qubits=1):
                calls.append("decompose")
                return super().decompose_noisy_gate(gate_type, n_qubits)

            def sample_from_decomposition(self, decomposition):
                calls.append("sample")
                return decomposition.operations[0], 2.0

        res = Mine(initial_samples=3, max_samples=3).mitigate(circuit(1, ("H", [0])), lambda c: 0.5)
        assert calls == ["decompose", "sample", "sample", "sample"]
        assert res.mitigated_value == 1.0


class TestOperationsChangedWhilePlaced:
    """A sampled operation whose gates' reads change its own gate list."""

    class Clearing:
        """A gate whose targets, when read, empty the operation's gate list."""
        gate_type = GateType.X

        def __init__(self, op, clears):
            self.op, self.clears = op, clears

        @property
        def targets(self):
            if self.clears:
                self.op.gates.clear()
            return [0]

    @pytest.mark.parametrize("clearing", [0, 1])
    def test_operation_emptied_by_a_gate_read(self, clearing):
        outer = self
        placed = []

        class Op:
            pass

        class Mine(ProbabilisticErrorCanceller):
            def sample_from_decomposition(self, decomposition):
                op = Op()
                op.gates = [outer.Clearing(op, k == clearing) for k in range(3)] + [object()]
                return op, 1.0

        def executor(c):
            placed.append([(g.gate_type, list(g.targets)) for g in c.gates])
            return 0.5

        res = Mine(n_samples=2).mitigate(circuit(1, ("H", [0])), executor)
        assert res.mitigated_value == 0.5
        # The operation's gates as they were when it was drawn, then the input gate itself.
        assert placed[0] == [(GateType.X, [0])] * 3 + [(GateType.H, [0])]


class TestInterruptible:
    """Samples of an executor that runs no Python code hear Ctrl-C."""

    @pytest.mark.parametrize("executor", ["id", "hash"])
    def test_endless_sampling_is_interrupted(self, executor):
        from interruptible import interrupted_in_subprocess
        setup = """
            from lumenor.core import GateType, UnifiedCircuit
            from lumenor.mitigation.rundvale import ProbabilisticErrorCanceller
            c = UnifiedCircuit(n_qubits=1)
            c.add_gate(GateType.H, targets=[0])
        """
        assert interrupted_in_subprocess(setup, f"ProbabilisticErrorCanceller(n_samples=2**62).mitigate(c, {executor})")
