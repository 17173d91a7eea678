"""SPSA estimates: gains, seeded perturbations from numpy's global generator, the two concurrent
runs, frozen parameters, momentum, statistics and the adaptive gains."""

import asyncio
import dataclasses
import logging
import math

import numpy as np
import pytest

from gradient_backends import ExactBackend, RecordingBackend, ry_circuit, z_sum
from lumenor.backends.korvain import ExecutionResult
from lumenor.backends.lithmar import MockQuantumBackend
from lumenor.ml import xalvorn
from lumenor.ml.xalvorn import GradientResult, SPSAGradientEstimator, SPSAOptimizerWithAdaptiveGains

LOGGER = "lumenor.ml.xalvorn"


def run(coro):
    return asyncio.run(coro)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def side_backend(plus=1.0, minus=0.5):
    """Loss `plus` for the first circuit of an estimate and `minus` for the second: the builder
    returns the vector itself and the loss reads which side it came from."""
    return RecordingBackend(lambda c: ExecutionResult({"0": 1}, {"0": 1.0}, 1, {"params": c}))


class Sides:
    def __init__(self, plus=1.0, minus=0.5):
        self.values = [plus, minus]
        self.calls = 0

    def __call__(self, result):
        value = self.values[self.calls % 2]
        self.calls += 1
        return value


class TestRecordAndConstruction:
    def test_record(self):
        assert xalvorn.logger.name == LOGGER
        fields = dataclasses.fields(GradientResult)
        assert [f.name for f in fields] == ["gradients", "function_value", "n_circuit_executions",
                                            "computation_time_ms", "method", "metadata"]
        r = GradientResult(gradients=np.zeros(1), function_value=0.0, n_circuit_executions=2, computation_time_ms=1.0)
        assert (r.method, r.metadata) == ("spsa", None)
        r.method = "other"
        assert r.method == "other"

    def test_defaults_and_conversion(self):
        b = ExactBackend()
        s = SPSAGradientEstimator(b, c_initial=1)
        assert (s.backend, s.c_decay, s.a_decay, s.c_initial, s.a_initial, s.min_perturbation) == (b, 0.101, 0.602, 1.0, 0.01, 1e-4)
        assert isinstance(s.c_initial, float)
        assert (s.iteration, s.total_circuits_executed, s.total_time_ms) == (0, 0, 0.0)
        assert not hasattr(s, "_momentum_buffer")
        with pytest.raises(TypeError, match="unexpected keyword argument 'learning_rate'"):
            SPSAGradientEstimator(b, learning_rate=0.1)
        with pytest.raises(TypeError):
            SPSAGradientEstimator(b, c_decay="fast")


class TestGains:
    @pytest.mark.parametrize("iteration, c, a", [
        (0, 0.1, 0.01), (1, 0.0932386, 0.00658839), (9, 0.0792501, 0.00250034), (99, 0.0628058, 0.000625172),
        (1.9, 0.0932386, 0.00658839),
    ])
    def test_schedule(self, iteration, c, a):
        got = SPSAGradientEstimator(ExactBackend()).get_gain_parameters(iteration)
        # closed forms: 0.1 / (k + 1)^0.101 and 0.01 / (k + 1)^0.602
        k = int(iteration) + 1
        assert got == pytest.approx((0.1 / k ** 0.101, 0.01 / k ** 0.602), rel=1e-12)
        assert got == pytest.approx((c, a), rel=1e-5)

    def test_floor_applies_to_c_only(self):
        s = SPSAGradientEstimator(ExactBackend(), c_initial=0.00005, a_initial=1e-9)
        c, a = s.get_gain_parameters(5)
        assert c == 1e-4 and a == pytest.approx(1e-9 / 6 ** 0.602)
        with pytest.raises(TypeError, match="iteration"):
            s.get_gain_parameters("3")


class TestEstimate:
    def test_perturbation_from_the_seeded_global_generator(self):
        b = ExactBackend()
        theta = np.linspace(-1, 1, 5)
        np.random.seed(11)
        r = run(SPSAGradientEstimator(b).estimate_gradient(ry_circuit, z_sum, theta))
        np.random.seed(11)
        delta = np.random.choice([-1, 1], size=5)
        plus, minus = b.calls[0][0], b.calls[1][0]
        np.testing.assert_allclose([g.parameters["angle"] for g in plus.gates], theta + 0.1 * delta)
        np.testing.assert_allclose([g.parameters["angle"] for g in minus.gates], theta - 0.1 * delta)
        lp, lm = np.sum(np.cos(theta + 0.1 * delta)), np.sum(np.cos(theta - 0.1 * delta))
        np.testing.assert_allclose(r.gradients, (lp - lm) / 0.2 * delta, atol=1e-12)
        assert r.function_value == pytest.approx((lp + lm) / 2)
        assert list(r.metadata) == ["iteration", "c_k", "a_k", "loss_plus", "loss_minus", "perturbation_norm",
                                    "total_circuits"]
        assert r.metadata["iteration"] == 1 and r.metadata["total_circuits"] == 2
        assert r.metadata["perturbation_norm"] == pytest.approx(math.sqrt(5))
        assert (r.n_circuit_executions, r.method) == (2, "spsa")

    def test_one_parameter_is_the_central_difference(self):
        # n = 1: δ² = 1, so the estimate is (cos(θ+c) − cos(θ−c)) / 2c = −sin θ · sin(c)/c.
        r = run(SPSAGradientEstimator(ExactBackend()).estimate_gradient(ry_circuit, z_sum, np.array([0.8])))
        assert r.gradients[0] == pytest.approx(-math.sin(0.8) * math.sin(0.1) / 0.1, abs=1e-12)

    def test_the_documented_example(self):
        r = run(SPSAGradientEstimator(side_backend()).estimate_gradient(lambda p: p, Sides(), np.zeros(4)))
        assert set(np.abs(r.gradients)) == {2.5} and r.function_value == 0.75
        np.testing.assert_array_equal(np.sign(r.gradients), np.sign(r.metadata["loss_plus"] - r.metadata["loss_minus"]) *
                                      np.sign(r.gradients))

    def test_both_runs_overlap_with_shots_by_keyword(self):
        b = ExactBackend(latency=0.03)
        run(SPSAGradientEstimator(b).estimate_gradient(ry_circuit, z_sum, np.zeros(3), shots=1000.7))
        assert b.max_in_flight == 2
        assert [(shots, kw) for _, shots, kw in b.calls] == [(1000, {}), (1000, {})]

    def test_losses_after_both_runs_and_builder_order(self):
        events = []

        def build(p):
            events.append("build")
            return p

        def loss(result):
            events.append("loss")
            return 0.0

        class Backend(RecordingBackend):
            async def execute_circuit(self, circuit, shots=1000, **kw):
                events.append("start")
                await asyncio.sleep(0.01)
                events.append("end")
                return ExecutionResult({"0": 1}, {"0": 1.0}, 1)

        run(SPSAGradientEstimator(Backend(None)).estimate_gradient(build, loss, np.zeros(2)))
        assert events == ["build", "build", "start", "start", "end", "end", "loss", "loss"]

    def test_integer_parameters_and_caller_array(self):
        theta = np.array([0, 1, 2])
        b = ExactBackend()
        run(SPSAGradientEstimator(b).estimate_gradient(ry_circuit, z_sum, theta))
        angles = np.array([g.parameters["angle"] for g in b.calls[0][0].gates])
        np.testing.assert_allclose(np.abs(angles - theta), 0.1)
        assert list(theta) == [0, 1, 2]

    @pytest.mark.parametrize("frozen, zeroed", [({-1}, [4]), ({0, 2}, [0, 2]), ({0, 1, 2, 3, 4}, [0, 1, 2, 3, 4]),
                                                (set(), [])])
    def test_frozen_indices(self, frozen, zeroed):
        b = ExactBackend()
        theta = np.linspace(0, 1, 5)
        r = run(SPSAGradientEstimator(b).estimate_gradient(ry_circuit, z_sum, theta, frozen_indices=frozen))
        angles = np.array([g.parameters["angle"] for g in b.calls[0][0].gates])
        moved = np.abs(angles - theta) > 0
        assert [i for i in range(5) if not moved[i]] == zeroed
        assert all(r.gradients[i] == 0 for i in zeroed)
        assert r.metadata["perturbation_norm"] == pytest.approx(math.sqrt(5 - len(zeroed)))
        assert len(b.calls) == 2

    def test_bad_frozen_indices_fail_before_anything_runs(self):
        b = ExactBackend()
        s = SPSAGradientEstimator(b)
        with pytest.raises(IndexError, match="index 5 is out of bounds for axis 0 with size 5"):
            run(s.estimate_gradient(ry_circuit, z_sum, np.zeros(5), frozen_indices={5}))
        with pytest.raises(IndexError):
            run(s.estimate_gradient(ry_circuit, z_sum, np.zeros(5), frozen_indices={-6}))
        with pytest.raises(TypeError, match="frozen_indices"):
            run(s.estimate_gradient(ry_circuit, z_sum, np.zeros(5), frozen_indices=[0]))
        with pytest.raises(TypeError, match="shots"):
            run(s.estimate_gradient(ry_circuit, z_sum, np.zeros(5), shots="many"))
        assert b.calls == [] and s.iteration == 0

    def test_a_zero_perturbation_gain_is_refused_before_anything_is_drawn_or_run(self):
        b = ExactBackend()
        s = SPSAGradientEstimator(b, c_initial=0.0, min_perturbation=0.0)
        np.random.seed(3)
        with pytest.raises(ValueError, match="c_k"):
            run(s.estimate_gradient(ry_circuit, z_sum, np.array([0.3, 1.0])))
        assert b.calls == [] and s.iteration == 0
        np.random.seed(3)
        first = np.random.random()
        np.random.seed(3)
        with pytest.raises(ValueError):
            run(s.estimate_gradient(ry_circuit, z_sum, np.array([0.3, 1.0])))
        assert np.random.random() == first

    def test_empty_parameters(self):
        b = ExactBackend()
        r = run(SPSAGradientEstimator(b).estimate_gradient(lambda p: ry_circuit([0.0]), z_sum, np.array([])))
        assert r.gradients.shape == (0,) and len(b.calls) == 2 and r.metadata["perturbation_norm"] == 0

    def test_failure_leaves_the_counters(self):
        def boom(result):
            raise ArithmeticError("bad loss")

        s = SPSAGradientEstimator(ExactBackend())
        with pytest.raises(ArithmeticError, match="bad loss"):
            run(s.estimate_gradient(ry_circuit, boom, np.zeros(2)))
        assert (s.iteration, s.total_circuits_executed, s.total_time_ms) == (0, 0, 0.0)

    def test_log_lines(self, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        run(SPSAGradientEstimator(side_backend()).estimate_gradient(lambda p: p, Sides(), np.zeros(4)))
        assert messages(caplog, logging.DEBUG) == ["SPSA iteration 0: Executing 2 circuits with c_k=0.100000"]
        (info,) = messages(caplog, logging.INFO)
        assert info.startswith("SPSA gradient computed: loss=0.7500, ||∇||=5.0000, time=")
        assert info.endswith("ms, circuits=2")

    def test_seeded_repeats_on_the_mock_backend(self):
        def estimate():
            np.random.seed(5)
            s = SPSAGradientEstimator(MockQuantumBackend())
            loss = lambda r: r.counts.get("00", 0) / r.total_shots
            circuit = lambda p: ry_circuit(p)
            return [run(s.estimate_gradient(circuit, loss, np.array([0.1, 0.2]), shots=200)).gradients for _ in range(3)]

        for a, b in zip(estimate(), estimate()):
            np.testing.assert_array_equal(a, b)


class TestMomentumAndStatistics:
    def test_momentum_average_and_reset(self):
        s = SPSAGradientEstimator(ExactBackend())
        theta = np.array([0.3, 0.9])
        np.random.seed(2)
        g1 = run(s.estimate_gradient_with_momentum(ry_circuit, z_sum, theta)).gradients
        assert s._momentum_buffer is g1
        np.random.seed(3)
        raw = run(SPSAGradientEstimator(ExactBackend()).estimate_gradient(ry_circuit, z_sum, theta)).gradients
        # the second estimate of `s` uses iteration 1's gain: recompute it for the reference
        np.random.seed(3)
        s2 = SPSAGradientEstimator(ExactBackend())
        s2.iteration = 1
        raw = run(s2.estimate_gradient(ry_circuit, z_sum, theta)).gradients
        np.random.seed(3)
        g2 = run(s.estimate_gradient_with_momentum(ry_circuit, z_sum, theta)).gradients
        np.testing.assert_allclose(g2, 0.9 * g1 + 0.1 * raw)
        s.reset()
        assert not hasattr(s, "_momentum_buffer")
        np.random.seed(4)
        g3 = run(s.estimate_gradient_with_momentum(ry_circuit, z_sum, theta, momentum=0.5)).gradients
        np.random.seed(4)
        np.testing.assert_allclose(g3, run(SPSAGradientEstimator(ExactBackend()).estimate_gradient(ry_circuit, z_sum, theta)).gradients)

    def test_statistics(self):
        s = SPSAGradientEstimator(ExactBackend())
        assert s.get_statistics() == {"iteration": 0, "total_circuits_executed": 0, "total_time_ms": 0.0,
                                      "avg_time_per_gradient_ms": 0, "current_c_k": 0.1, "current_a_k": 0.01}
        for _ in range(3):
            run(s.estimate_gradient(ry_circuit, z_sum, np.zeros(2)))
        stats = s.get_statistics()
        assert (stats["iteration"], stats["total_circuits_executed"]) == (3, 6)
        assert stats["avg_time_per_gradient_ms"] == pytest.approx(s.total_time_ms / 3)
        assert stats["current_c_k"] == pytest.approx(0.1 / 4 ** 0.101)
        s.c_initial = 0.2
        s.reset()
        assert s.get_statistics()["current_c_k"] == 0.2


def stub_spsa(optimizer, gradients, losses):
    """Makes the optimizer's inner estimator answer with the given gradients and losses in turn."""
    answers = iter(zip(gradients, losses))

    async def estimate(builder, loss, parameters, **kwargs):
        g, value = next(answers)
        optimizer.spsa.iteration += 1
        return GradientResult(gradients=np.asarray(g, float), function_value=value, n_circuit_executions=2,
                              computation_time_ms=0.0)

    optimizer.spsa.estimate_gradient = estimate


class TestAdaptiveGains:
    def test_defaults(self):
        b = ExactBackend()
        o = SPSAOptimizerWithAdaptiveGains(b)
        assert (o.backend, o.adapt_every, o.gradient_history, o.loss_history) == (b, 10, [], [])
        assert isinstance(o.spsa, SPSAGradientEstimator) and o.spsa.backend is b
        stats = o.get_statistics()
        assert list(stats)[-2:] == ["gradient_history_length", "loss_history_length"] and len(stats) == 8
        assert stats["iteration"] == 0 and stats["gradient_history_length"] == 0

    def test_ten_estimates_keep_the_gains_and_the_eleventh_adapts_first(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        o = SPSAOptimizerWithAdaptiveGains(ExactBackend())
        for _ in range(10):
            run(o.estimate_gradient(ry_circuit, z_sum, np.array([0.4]), shots=300))
        assert (o.spsa.c_initial, o.spsa.a_initial) == (0.1, 0.01)
        assert len(o.gradient_history) == len(o.loss_history) == 10
        before = messages(caplog, logging.INFO)
        run(o.estimate_gradient(ry_circuit, z_sum, np.array([0.4])))
        adapted = [m for m in messages(caplog, logging.INFO)[len(before):] if m.startswith("SPSA: ")]
        assert adapted  # equal one-parameter gradients: variance 0 lowers c_initial
        assert "SPSA: Decreased c_initial due to low gradient variance" in adapted
        assert o.spsa.get_gain_parameters(10)[0] == pytest.approx(0.09 / 11 ** 0.101)

    @pytest.mark.parametrize("norms, c_after", [([1, 1, 1], 0.09), ([0, 4], 0.11), ([0, 2], 0.1)],
                             ids=["equal", "spread-4", "spread-1"])
    def test_perturbation_gain(self, norms, c_after):
        o = SPSAOptimizerWithAdaptiveGains(ExactBackend())
        o.gradient_history = [np.array([n, 0.0]) for n in norms]
        o.loss_history = [1.0] + [0.5] * (len(norms) - 1)
        o._adapt_gains()
        assert o.spsa.c_initial == pytest.approx(c_after)

    @pytest.mark.parametrize("losses, a_after", [([1.0, 0.995], 0.011), ([1.0, 0.5], 0.01), ([1.0, 1.005], 0.011),
                                                 ([0.0, 0.0], 0.011), ([0.0, -1.0], 0.01)],
                             ids=["slow", "fast", "rising", "zero-flat", "zero-falling"])
    def test_step_gain(self, losses, a_after):
        o = SPSAOptimizerWithAdaptiveGains(ExactBackend())
        o.gradient_history = [np.array([1.0]), np.array([1.5])]
        o.loss_history = list(losses)
        o._adapt_gains()
        assert o.spsa.a_initial == pytest.approx(a_after)

    def test_fewer_than_two_entries_change_nothing(self):
        o = SPSAOptimizerWithAdaptiveGains(ExactBackend())
        o.gradient_history, o.loss_history = [np.zeros(2)], [1.0]
        o._adapt_gains()
        assert (o.spsa.c_initial, o.spsa.a_initial) == (0.1, 0.01)

    def test_window_is_the_last_ten(self):
        o = SPSAOptimizerWithAdaptiveGains(ExactBackend(), adapt_every=1)
        stub_spsa(o, [[5.0]] + [[1.0]] * 12, [100.0] + [1.0] * 12)
        for _ in range(12):
            run(o.estimate_gradient(None, None, None))
        # norms 5, 1, 1, …: nine adaptations see the outlier (variance above 1), the last one, over
        # the latest ten entries, no longer does (variance 0)
        assert o.spsa.c_initial == pytest.approx(0.1 * 1.1 ** 9 * 0.9)

    def test_adapt_every_zero_fails_the_second_call(self):
        o = SPSAOptimizerWithAdaptiveGains(ExactBackend(), adapt_every=0)
        run(o.estimate_gradient(ry_circuit, z_sum, np.zeros(1)))
        with pytest.raises(ZeroDivisionError):
            run(o.estimate_gradient(ry_circuit, z_sum, np.zeros(1)))
        assert len(o.gradient_history) == 1

    def test_keywords_reach_the_inner_estimate(self):
        b = ExactBackend()
        o = SPSAOptimizerWithAdaptiveGains(b)
        r = run(o.estimate_gradient(ry_circuit, z_sum, np.zeros(3), shots=500, frozen_indices={0}))
        assert [s for _, s, _ in b.calls] == [500, 500] and r.gradients[0] == 0
        with pytest.raises(TypeError):
            run(o.estimate_gradient(ry_circuit, z_sum, np.zeros(3), momentum=0.5))
        with pytest.raises(TypeError):
            run(o.estimate_gradient(ry_circuit, z_sum, np.zeros(3), None))

    def test_reset_keeps_adapted_gains(self):
        o = SPSAOptimizerWithAdaptiveGains(ExactBackend())
        o.gradient_history = [np.ones(2)] * 3
        o.loss_history = [1.0, 0.5, 0.2]
        o._adapt_gains()
        o.spsa.iteration = 4
        o.reset()
        stats = o.get_statistics()
        assert stats["current_c_k"] == pytest.approx(0.09) and stats["iteration"] == 0
        assert (stats["gradient_history_length"], stats["loss_history_length"]) == (0, 0)


class TestSimulators:
    @pytest.mark.parametrize("backend_name", ["lightning", "qsim"])
    def test_one_parameter_within_shot_noise(self, backend_name):
        from lumenor.core import GateType, UnifiedCircuit
        if backend_name == "lightning":
            from lumenor.backends.marbrel import LightningBackend as Backend
        else:
            from lumenor.backends.tellumar import QsimBackend as Backend

        def build(theta):
            c = UnifiedCircuit(1)
            c.add_gate(GateType.RY, targets=[0], parameters={"angle": float(theta[0])})
            return c

        def z(result):
            return (result.counts.get("0", 0) - result.counts.get("1", 0)) / sum(result.counts.values())

        s = SPSAGradientEstimator(Backend(), c_initial=0.5)
        r = run(s.estimate_gradient(build, z, np.array([1.0]), shots=20000))
        # (cos 1.5 − cos 0.5) / 1 = −sin(1)·sin(0.5)/0.5; each ⟨Z⟩ has a spread of at most 0.007
        assert r.gradients[0] == pytest.approx(-math.sin(1.0) * math.sin(0.5) / 0.5, abs=0.03)
