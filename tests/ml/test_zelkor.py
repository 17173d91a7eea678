"""Parameter-shift, forward-difference and natural gradients: closed forms and numpy state vectors
on an exact backend, shot noise on the Lightning and qsim simulators, run counts, concurrency,
frozen parameters, integer arrays and the Fisher information."""

import asyncio
import dataclasses
import logging
import math
import time
import types

import numpy as np
import pytest

from gradient_backends import (ExactBackend, RecordingBackend, entangled_circuit, entangled_statevector_expectation,
                               exact_probabilities, ry_circuit, z_sum)
from lumenor.backends.korvain import ExecutionResult
from lumenor.ml import zelkor
from lumenor.ml.zelkor import FiniteDifferenceGradient, GradientResult, NaturalGradientComputer, QuantumGradientComputer
from odd_mappings import ListItems

import shift_rule_circuits

LOGGER = "lumenor.ml.zelkor"
THETA = np.array([0.3, -1.1, 2.0])


def run(coro):
    return asyncio.run(coro)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def numeric_gradient(f, theta, h=1e-6):
    theta = np.asarray(theta, dtype=float)
    out = np.zeros_like(theta)
    for i in range(len(theta)):
        e = np.zeros_like(theta)
        e[i] = h
        out[i] = (f(theta + e) - f(theta - e)) / (2 * h)
    return out


class TestModule:
    def test_names_logger_and_record(self):
        assert zelkor.logger.name == LOGGER
        assert [f.name for f in dataclasses.fields(GradientResult)] == [
            "gradients", "function_value", "n_circuit_executions", "computation_time_ms"]
        with pytest.raises(TypeError):
            GradientResult(gradients=np.zeros(1), function_value=0.0, n_circuit_executions=1)
        assert QuantumGradientComputer(ExactBackend()).shift == 1.5707963267948966

    def test_constructor_arguments(self):
        b = ExactBackend()
        c = QuantumGradientComputer(b, shift_amount=1)
        assert (c.backend, c.shift, c._cache) == (b, 1.0, {}) and isinstance(c.shift, float)
        assert c.clear_cache() is None and c._cache == {}
        assert FiniteDifferenceGradient(b).epsilon == 1e-4
        n = NaturalGradientComputer(b)
        assert n.regularization == 1e-8 and isinstance(n.zelkor, QuantumGradientComputer) and n.zelkor.backend is b
        for bad in (lambda: QuantumGradientComputer(b, "x"), lambda: FiniteDifferenceGradient(b, "x"),
                    lambda: NaturalGradientComputer(b, None)):
            with pytest.raises(TypeError):
                bad()


class TestParameterShift:
    @pytest.mark.parametrize("shift", [math.pi / 2, 0.1, 1.0, 2.5], ids=["pi/2", "0.1", "1.0", "2.5"])
    def test_closed_form_for_any_shift(self, shift):
        # Σ⟨Zᵢ⟩ after RY(θᵢ) is Σ cos θᵢ; its gradient is −sin θ (the rule divides by 2·sin(shift)).
        r = run(QuantumGradientComputer(ExactBackend(), shift).compute_gradients(ry_circuit, z_sum, THETA))
        np.testing.assert_allclose(r.gradients, -np.sin(THETA), atol=1e-9)
        assert r.function_value == pytest.approx(np.sum(np.cos(THETA)), abs=1e-12)
        assert r.n_circuit_executions == 7 and r.computation_time_ms > 0

    def test_entangled_circuit_against_numpy_state_vectors(self):
        theta = np.array([0.4, -0.7, 1.3, 0.2, 2.1, -1.6])
        loss = lambda result: z_sum(result)
        r = run(QuantumGradientComputer(ExactBackend()).compute_gradients(entangled_circuit, loss, theta))
        np.testing.assert_allclose(r.gradients, numeric_gradient(entangled_statevector_expectation, theta), atol=1e-7)
        assert r.function_value == pytest.approx(entangled_statevector_expectation(theta), abs=1e-12)

    def test_integer_parameters_are_computed_in_float64(self):
        theta = np.array([0, 1, 2])
        r = run(QuantumGradientComputer(ExactBackend()).compute_gradients(ry_circuit, z_sum, theta))
        assert r.gradients.dtype == np.float64
        np.testing.assert_allclose(r.gradients, [0.0, -0.8414709848, -0.9092974268], atol=1e-9)
        assert theta.dtype.kind == "i" and list(theta) == [0, 1, 2]

    def test_float32_parameters_keep_their_type_and_are_not_changed(self):
        theta = THETA.astype(np.float32)
        before = theta.copy()
        r = run(QuantumGradientComputer(ExactBackend()).compute_gradients(ry_circuit, z_sum, theta))
        assert r.gradients.dtype == np.float32
        np.testing.assert_allclose(r.gradients, -np.sin(THETA), atol=1e-6)
        np.testing.assert_array_equal(theta, before)

    def test_builder_sees_copies_shifted_once_and_the_callers_array_last(self):
        seen = []

        def build(p):
            seen.append(p)
            return ry_circuit(p)

        theta = THETA.copy()
        run(QuantumGradientComputer(ExactBackend()).compute_gradients(build, z_sum, theta))
        assert seen[-1] is theta
        shifted = sorted((tuple(np.round(p - theta, 12)) for p in seen[:-1]))
        h = round(math.pi / 2, 12)
        assert shifted == sorted([(h, 0, 0), (-h, 0, 0), (0, h, 0), (0, -h, 0), (0, 0, h), (0, 0, -h)])
        np.testing.assert_array_equal(theta, THETA)

    @pytest.mark.parametrize("frozen, computed", [
        ([1], [0, 2]), ({1}, [0, 2]), ([0, 1, 2], []), ([-1, 3, 99, 1, 1], [0, 2]), (set(), [0, 1, 2]), (None, [0, 1, 2]),
    ], ids=["list", "set", "all", "outside-and-repeated", "empty", "none"])
    def test_frozen_parameters(self, frozen, computed, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        b = ExactBackend()
        r = run(QuantumGradientComputer(b).compute_gradients(ry_circuit, z_sum, THETA, frozen))
        expected = np.where(np.isin(np.arange(3), computed), -np.sin(THETA), 0.0)
        np.testing.assert_allclose(r.gradients, expected, atol=1e-12)
        assert r.n_circuit_executions == len(b.calls) == 2 * len(computed) + 1
        (line,) = messages(caplog, logging.DEBUG)
        assert line.startswith(f"Computed {len(computed)} gradients with {2 * len(computed) + 1} circuit executions in ")
        assert line.endswith("ms") and len(line.split(" in ")[1].split(".")[1]) == 4

    def test_empty_parameters(self):
        b = ExactBackend()
        r = run(QuantumGradientComputer(b).compute_gradients(lambda p: ry_circuit([0.0]), z_sum, np.array([])))
        assert r.gradients.shape == (0,) and r.n_circuit_executions == 1 and len(b.calls) == 1

    def test_no_shot_count_is_passed(self):
        b = ExactBackend()
        run(QuantumGradientComputer(b).compute_gradients(ry_circuit, z_sum, THETA))
        assert {(shots, tuple(kw)) for _, shots, kw in b.calls} == {(1000, ())}

    def test_runs_per_parameter_overlap_and_the_unshifted_run_comes_last(self):
        b = ExactBackend(latency=0.05)
        theta = np.linspace(0.1, 1.0, 8)
        start = time.perf_counter()
        r = run(QuantumGradientComputer(b).compute_gradients(ry_circuit, z_sum, theta))
        elapsed = time.perf_counter() - start
        assert b.max_in_flight == 8
        assert r.n_circuit_executions == 17
        assert elapsed < 0.5  # three latencies, not seventeen
        np.testing.assert_array_equal([g.parameters["angle"] for g in b.calls[-1][0].gates], theta)

    def test_first_error_propagates_and_the_other_parameters_run_to_their_end(self):
        finished = []

        def answer(circuit):
            angles = [g.parameters["angle"] for g in circuit.gates]
            if angles[0] > 2.0:
                raise RuntimeError("backend down")
            finished.append(angles)
            return ExecutionResult({"0": 1}, {"0": 1.0}, 1)

        b = RecordingBackend(answer, latency=0.01)

        async def main():
            with pytest.raises(RuntimeError, match="backend down"):
                await QuantumGradientComputer(b).compute_gradients(ry_circuit, lambda r: 0.0, np.array([1.0, 0.0, 0.0]))
            await asyncio.sleep(0.05)

        run(main())
        # The first parameter's plus run failed; the other two finished both of their runs; no unshifted run.
        assert len(finished) == 4

    @pytest.mark.parametrize("shift", [0.0, math.pi, -2 * math.pi])
    def test_a_shift_without_derivative_information_is_refused_before_any_run(self, shift):
        b = ExactBackend()
        c = QuantumGradientComputer(b, shift)
        for op in (c.compute_gradients(ry_circuit, z_sum, THETA), c.compute_hessian_diagonal(ry_circuit, z_sum, THETA),
                   c.compute_gradient_stochastic(ry_circuit, z_sum, THETA)):
            with pytest.raises(ValueError, match="shift_amount must not be a multiple of pi"):
                run(op)
        assert b.calls == []

    def test_single_gradient(self):
        c = QuantumGradientComputer(ExactBackend())
        g, count = run(c._compute_single_gradient(ry_circuit, z_sum, THETA, np.int32(1)))
        assert g == pytest.approx(-math.sin(-1.1), abs=1e-12) and count == 2
        with pytest.raises(TypeError):
            run(c._compute_single_gradient(ry_circuit, z_sum, THETA, "1"))
        with pytest.raises(IndexError):
            run(c._compute_single_gradient(ry_circuit, z_sum, THETA, 3))

    def test_a_two_dimensional_array_is_refused(self):
        with pytest.raises(ValueError, match=r"one-dimensional.*\(2, 2\)"):
            run(QuantumGradientComputer(ExactBackend()).compute_gradients(ry_circuit, z_sum, np.zeros((2, 2))))


class TestStochastic:
    def test_draw_follows_numpys_global_generator(self):
        b = ExactBackend()
        theta = np.linspace(-1, 1, 6)
        np.random.seed(7)
        r = run(QuantumGradientComputer(b).compute_gradient_stochastic(ry_circuit, z_sum, theta, batch_size=3))
        np.random.seed(7)
        drawn = np.random.choice(6, 3, replace=False)
        expected = np.zeros(6)
        expected[drawn] = -np.sin(theta[drawn])
        np.testing.assert_allclose(r.gradients, expected, atol=1e-12)
        assert r.n_circuit_executions == len(b.calls) == 7
        plus_order = [int(np.argmax(np.abs([g.parameters["angle"] for g in c.gates] - theta))) for c, _, _ in b.calls[:-1:2]]
        assert plus_order == list(drawn)
        assert b.max_in_flight == 1

    @pytest.mark.parametrize("batch, runs", [(0, 1), (3, 7), (10, 7)])
    def test_batch_sizes(self, batch, runs):
        b = ExactBackend()
        r = run(QuantumGradientComputer(b).compute_gradient_stochastic(ry_circuit, z_sum, THETA, batch))
        assert r.n_circuit_executions == runs == len(b.calls)
        assert np.count_nonzero(r.gradients) == (runs - 1) // 2

    def test_negative_batch_fails_before_any_run(self):
        b = ExactBackend()
        with pytest.raises(ValueError):
            run(QuantumGradientComputer(b).compute_gradient_stochastic(ry_circuit, z_sum, THETA, -1))
        with pytest.raises(TypeError):
            run(QuantumGradientComputer(b).compute_gradient_stochastic(ry_circuit, z_sum, THETA, "2"))
        assert b.calls == []

    def test_empty_parameters(self):
        b = ExactBackend()
        r = run(QuantumGradientComputer(b).compute_gradient_stochastic(lambda p: ry_circuit([0.0]), z_sum, np.array([])))
        assert r.gradients.shape == (0,) and r.n_circuit_executions == 1


class TestHessianDiagonal:
    @pytest.mark.parametrize("shift", [math.pi / 2, 0.4])
    def test_closed_form(self, shift):
        b = ExactBackend()
        h = run(QuantumGradientComputer(b, shift).compute_hessian_diagonal(ry_circuit, z_sum, THETA))
        np.testing.assert_allclose(h, -np.cos(THETA), atol=1e-9)
        assert len(b.calls) == 12 and b.max_in_flight == 1

    def test_integer_parameters_and_empty(self):
        h = run(QuantumGradientComputer(ExactBackend()).compute_hessian_diagonal(ry_circuit, z_sum, np.array([0, 1])))
        assert h.dtype == np.float64
        np.testing.assert_allclose(h, -np.cos([0, 1]), atol=1e-9)
        b = ExactBackend()
        assert run(QuantumGradientComputer(b).compute_hessian_diagonal(ry_circuit, z_sum, np.array([]))).shape == (0,)
        assert b.calls == []


class TestSimulators:
    """Shot noise only: the builders return core circuits for the Lightning and qsim backends."""

    @staticmethod
    def core_ry(theta):
        from lumenor.core import GateType, UnifiedCircuit
        c = UnifiedCircuit(len(theta))
        for i, t in enumerate(theta):
            c.add_gate(GateType.RY, targets=[i], parameters={"angle": float(t)})
        return c

    @staticmethod
    def z_total(result):
        shots = sum(result.counts.values())
        return sum(n * sum(1 - 2 * int(b) for b in key) for key, n in result.counts.items()) / shots

    @pytest.mark.parametrize("backend_name", ["lightning", "qsim"])
    def test_gradient_and_hessian_within_shot_noise(self, backend_name):
        if backend_name == "lightning":
            from lumenor.backends.marbrel import LightningBackend as Backend
        else:
            from lumenor.backends.tellumar import QsimBackend as Backend
        c = QuantumGradientComputer(Backend())
        r = run(c.compute_gradients(self.core_ry, self.z_total, THETA))
        # 1000 shots per run: each ⟨Z⟩ has a standard deviation of at most 0.032.
        np.testing.assert_allclose(r.gradients, -np.sin(THETA), atol=0.12)
        h = run(c.compute_hessian_diagonal(self.core_ry, self.z_total, THETA))
        np.testing.assert_allclose(h, -np.cos(THETA), atol=0.15)


class TestFiniteDifference:
    def test_forward_differences(self):
        b = ExactBackend()
        r = run(FiniteDifferenceGradient(b).compute_gradients(ry_circuit, z_sum, THETA))
        np.testing.assert_allclose(r.gradients, -np.sin(THETA), atol=1e-3)
        # forward, not central: the error is ε/2 times the second derivative.
        np.testing.assert_allclose(r.gradients, (np.cos(THETA + 1e-4) - np.cos(THETA)) / 1e-4, atol=1e-9)
        assert r.n_circuit_executions == 4 == len(b.calls)
        np.testing.assert_array_equal([g.parameters["angle"] for g in b.calls[0][0].gates], THETA)
        assert r.function_value == pytest.approx(np.sum(np.cos(THETA)))
        assert b.max_in_flight == 1

    def test_integer_parameters_keep_the_step(self):
        r = run(FiniteDifferenceGradient(ExactBackend()).compute_gradients(ry_circuit, z_sum, np.array([0, 1, 2])))
        np.testing.assert_allclose(r.gradients, -np.sin([0, 1, 2]), atol=1e-3)

    def test_empty_and_zero_step(self):
        b = ExactBackend()
        r = run(FiniteDifferenceGradient(b).compute_gradients(lambda p: ry_circuit([0.0]), z_sum, np.array([])))
        assert r.gradients.shape == (0,) and r.n_circuit_executions == 1
        b = ExactBackend()
        with pytest.raises(ValueError, match="epsilon"):
            run(FiniteDifferenceGradient(b, 0).compute_gradients(ry_circuit, z_sum, THETA))
        assert b.calls == []


def classical_fisher(theta, circuit):
    """Σₓ ∂ᵢp ∂ⱼp / p with the derivatives from numpy finite differences of exact distributions."""
    def dist(t):
        probs = exact_probabilities(circuit(t))
        n = circuit(t).n_qubits
        return np.array([probs.get(format(i, f"0{n}b"), 0.0) for i in range(2 ** n)])
    p = dist(theta)
    d = np.array([(dist(theta + e) - dist(theta - e)) / 2e-6 for e in np.eye(len(theta)) * 1e-6])
    keep = p > 1e-12
    return (d[:, keep] / p[keep]) @ d[:, keep].T


class TestNaturalGradient:
    def test_one_rotation_has_unit_fisher_information(self):
        b = ExactBackend()
        n = NaturalGradientComputer(b)
        r = run(n.compute_natural_gradients(ry_circuit, z_sum, np.array([0.7])))
        assert r.gradients[0] == pytest.approx(-math.sin(0.7) / (1 + 1e-8), abs=1e-9)
        assert r.n_circuit_executions == 3 == len(b.calls)

    def test_against_numpy_fisher_information(self):
        theta = np.array([0.4, -0.7, 1.3, 0.2])
        n = NaturalGradientComputer(ExactBackend(), regularization=1e-3)
        fisher = run(n._compute_fisher_matrix(entangled_circuit, theta))
        reference = classical_fisher(theta, entangled_circuit)
        np.testing.assert_allclose(fisher, reference, atol=1e-6)
        np.testing.assert_allclose(fisher, fisher.T)
        r = run(n.compute_natural_gradients(entangled_circuit, z_sum, theta))
        gradient = numeric_gradient(entangled_statevector_expectation, theta)
        np.testing.assert_allclose(r.gradients, np.linalg.solve(reference + 1e-3 * np.eye(4), gradient), atol=1e-4)
        assert r.n_circuit_executions == 9
        assert run(n._compute_parameter_overlap(entangled_circuit, theta, 0, 2)) == pytest.approx(reference[0, 2], abs=1e-6)

    def test_probabilities_whose_items_are_lists(self):

        class Listed(ExactBackend):
            async def execute_circuit(self, circuit, shots=1000, **kwargs):
                result = await super().execute_circuit(circuit, shots, **kwargs)
                return types.SimpleNamespace(probabilities=ListItems(result.probabilities))

        theta = np.array([0.4, -0.7, 1.3, 0.2])
        fisher = run(NaturalGradientComputer(Listed())._compute_fisher_matrix(entangled_circuit, theta))
        np.testing.assert_allclose(fisher, classical_fisher(theta, entangled_circuit), atol=1e-6)

    def test_bounded_where_the_plain_ones_matrix_was_not(self):
        # n = 2 with gradient (1, 0): a matrix of ones gave about ±5·10⁷ with the default regularisation.
        theta = np.array([0.9, -0.4])
        r = run(NaturalGradientComputer(ExactBackend()).compute_natural_gradients(ry_circuit, z_sum, theta))
        np.testing.assert_allclose(r.gradients, -np.sin(theta), atol=1e-6)  # F = I for independent rotations

    def test_singular_matrix_falls_back_with_a_warning(self, caplog):
        # A parameter the circuit ignores changes no probability: its row and column of F are zero.
        def build(t):
            return ry_circuit([t[0], 0.0])

        r = run(NaturalGradientComputer(ExactBackend(), regularization=0).compute_natural_gradients(
            build, lambda res: z_sum(res), np.array([0.5, 0.3])))
        assert messages(caplog, logging.WARNING) == ["Fisher matrix singular, using standard gradients"]
        np.testing.assert_allclose(r.gradients, [-math.sin(0.5), 0.0], atol=1e-9)

    def test_other_shift_takes_its_own_fisher_runs(self):
        b = ExactBackend()
        n = NaturalGradientComputer(b)
        n.zelkor.shift = 0.3
        r = run(n.compute_natural_gradients(ry_circuit, z_sum, THETA))
        np.testing.assert_allclose(r.gradients, -np.sin(THETA) / (1 + 1e-8), atol=1e-7)
        assert r.n_circuit_executions == len(b.calls) == 13

    def test_integer_parameters(self):
        r = run(NaturalGradientComputer(ExactBackend()).compute_natural_gradients(ry_circuit, z_sum, np.array([1, 2])))
        np.testing.assert_allclose(r.gradients, -np.sin([1, 2]), atol=1e-6)

    @pytest.mark.parametrize("call", [
        lambda n, theta: n.compute_natural_gradients(ry_circuit, z_sum, theta),
        lambda n, theta: n._compute_fisher_matrix(ry_circuit, theta),
    ], ids=["natural_gradients", "fisher_matrix"])
    def test_a_matrix_too_large_to_hold_is_refused_before_any_run(self, call):
        # 2**31 parameters: a Fisher matrix of 2**65 bytes, more than any machine has.
        b = ExactBackend()
        theta = np.broadcast_to(0.0, (2 ** 31,))
        with pytest.raises(MemoryError, match=r"2147483648 x 2147483648 Fisher information needs about \d+\.\d EiB"):
            run(call(NaturalGradientComputer(b), theta))
        assert b.calls == []

    @pytest.mark.parametrize("method", ["compute_natural_gradients", "_compute_fisher_matrix"])
    def test_ctrl_c_under_asyncio_run_stops_the_runs_at_once(self, method):
        # The backend answers without ever suspending, and Ctrl-C comes during its tenth run:
        # no run follows it (2001 would without the interrupt).
        import os
        import subprocess
        import sys
        import textwrap

        args = "ry_circuit, z_sum, theta" if method == "compute_natural_gradients" else "ry_circuit, theta"
        code = textwrap.dedent(f"""
            import signal; signal.signal(signal.SIGINT, signal.default_int_handler)
            import _thread, asyncio
            import numpy as np
            from gradient_backends import ExactBackend, ry_circuit, z_sum
            from lumenor.backends.korvain import ExecutionResult
            from lumenor.ml.zelkor import NaturalGradientComputer

            class Immediate(ExactBackend):
                async def execute_circuit(self, circuit, shots=1000, **kwargs):
                    self.calls.append(circuit)
                    if len(self.calls) == 10:
                        _thread.interrupt_main()
                    return ExecutionResult(counts={{}}, probabilities={{"0": 0.5, "1": 0.5}}, total_shots=shots)

            b = Immediate()
            theta = np.zeros(1000)
            try:
                asyncio.run(NaturalGradientComputer(b).{method}({args}))
                print("finished", len(b.calls))
            except KeyboardInterrupt:
                print("interrupted", len(b.calls))
        """)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert proc.stdout.split() == ["interrupted", "10"], proc.stderr


class CoreCircuitBackend(ExactBackend):
    """Exact probabilities of core circuits by Cirq; outcome keys hold qubit i at character i."""

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        import cirq

        self.calls.append((circuit, shots, kwargs))
        n = circuit.n_qubits
        qubits = cirq.LineQubit.range(n)
        state = cirq.final_state_vector(circuit.to_cirq(), qubit_order=list(reversed(qubits)), dtype=np.complex128)
        probs = {"".join(str((i >> q) & 1) for q in range(n)): float(abs(a) ** 2) for i, a in enumerate(state)}
        return ExecutionResult(counts={}, probabilities=probs, total_shots=shots)


def weighted_z(result):
    return z_sum_weighted(result.probabilities)


def z_sum_weighted(probs):
    return sum(p * ((1 - 2 * int(k[0])) + 0.5 * (1 - 2 * int(k[1]))) for k, p in probs.items())


def gate_builder(ops):
    names = shift_rule_circuits.names_of(ops)
    return lambda theta: shift_rule_circuits.core_circuit(ops, 2, {n: float(theta[i]) for i, n in enumerate(names)})


class TestGateRules:
    """Circuits of controlled rotations and IonQ gates: each parameter by its gates' own rule,
    against PennyLane's param_shift."""

    CASES = ["crx", "cry", "crz", "gpi", "gpi2", "cgpi", "cgpi2", "mixed"]

    @staticmethod
    def reference(ops, theta):
        names = shift_rule_circuits.names_of(ops)
        jac = shift_rule_circuits.pennylane_jacobian(ops, dict(zip(names, theta)))
        return np.array([jac[n] @ [1.0, 0.5] for n in names])

    @pytest.mark.parametrize("case", CASES)
    def test_gradients_against_pennylane(self, case):
        ops = shift_rule_circuits.CIRCUITS[case]
        theta = np.array([0.9, 0.4][: len(shift_rule_circuits.names_of(ops))])
        computer = QuantumGradientComputer(CoreCircuitBackend())
        result = run(computer.compute_gradients(gate_builder(ops), weighted_z, theta))
        np.testing.assert_allclose(result.gradients, self.reference(ops, theta), atol=1e-9)
        g, runs = run(computer._compute_single_gradient(gate_builder(ops), weighted_z, theta, 0))
        assert g == pytest.approx(self.reference(ops, theta)[0], abs=1e-9) and runs >= 2

    def test_four_term_rule_counts_its_runs(self):
        backend = CoreCircuitBackend()
        result = run(QuantumGradientComputer(backend).compute_gradients(
            gate_builder(shift_rule_circuits.CIRCUITS["crx"]), weighted_z, np.array([0.9])))
        assert result.n_circuit_executions == len(backend.calls) == 5

    @pytest.mark.parametrize("case", ["crx", "gpi", "gpi2"])
    def test_hessian_diagonal_against_pennylane(self, case):
        ops = shift_rule_circuits.CIRCUITS[case]
        theta = np.array([0.9])
        hessian = run(QuantumGradientComputer(CoreCircuitBackend()).compute_hessian_diagonal(
            gate_builder(ops), weighted_z, theta))
        want = shift_rule_circuits.pennylane_second_derivative(ops, {"a": 0.9}, "a") @ [1.0, 0.5]
        assert hessian[0] == pytest.approx(want, abs=1e-6)

    def test_fisher_information_of_a_controlled_rotation(self):
        ops = shift_rule_circuits.CIRCUITS["crx"]
        theta = np.array([0.9])
        fisher = run(NaturalGradientComputer(CoreCircuitBackend())._compute_fisher_matrix(gate_builder(ops), theta))

        def probs(x):
            import cirq

            c = gate_builder(ops)(np.array([x]))
            q = cirq.LineQubit.range(2)
            return np.abs(cirq.final_state_vector(c.to_cirq(), qubit_order=q[::-1], dtype=np.complex128)) ** 2

        h = 1e-6
        dp = (probs(0.9 + h) - probs(0.9 - h)) / (2 * h)
        p = probs(0.9)
        assert fisher[0, 0] == pytest.approx(np.sum(dp[p > 0] ** 2 / p[p > 0]), rel=1e-6)

    def test_a_gate_without_a_rule_is_named(self):
        from lumenor.core import GateType, UnifiedCircuit

        def build(theta):
            c = UnifiedCircuit(2)
            c.add_gate(GateType.MS, targets=[0, 1], parameters={"angle": 0.3, "phi0": float(theta[0])})
            return c

        with pytest.raises(ValueError, match="No parameter-shift rule for the parameter 'phi0' of a MS gate"):
            run(QuantumGradientComputer(CoreCircuitBackend()).compute_gradients(build, weighted_z, np.array([0.2])))

