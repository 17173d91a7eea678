"""Gradient strategies: the abstract interface (subclassable from Python), the SPSA strategy on
synchronous and asynchronous losses, its sample count, and the adaptive strategy's tuning."""

import abc
import asyncio
import dataclasses
import logging

import numpy as np
import pytest

from lumenor.ml import xalvorn
from lumenor.runtime import jorvath
from lumenor.runtime.jorvath import (AdaptiveGradientEstimator, GradientEstimate, GradientStrategy,
                                     NaturalGradientEstimator, ParameterShiftGradientEstimator, SPSAGradientEstimator)

LOGGER = "lumenor.runtime.jorvath"


def run(coro):
    return asyncio.run(coro)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


class TestModule:
    def test_names(self):
        assert jorvath.BaseSPSAEstimator is xalvorn.SPSAGradientEstimator
        assert jorvath.logger.name == LOGGER
        assert [f.name for f in dataclasses.fields(GradientEstimate)] == [
            "gradient", "variance", "n_circuit_executions", "computation_time_ms", "strategy_name", "metadata"]
        e = GradientEstimate(np.zeros(2), 0.0, 2, 1.0, "SPSA")
        assert e.metadata is None
        e.metadata = {"a": 1}
        assert e.metadata == {"a": 1}
        assert GradientEstimate(1.0, 0.0, 2, 1.0, "SPSA") == GradientEstimate(1.0, 0.0, 2, 1.0, "SPSA", None)

    def test_abstract_interface(self):
        assert type(GradientStrategy) is abc.ABCMeta
        assert GradientStrategy.__abstractmethods__ == frozenset({"estimate_gradient", "name"})
        assert asyncio.iscoroutinefunction(GradientStrategy.estimate_gradient)
        assert isinstance(GradientStrategy.__dict__["name"], property)
        with pytest.raises(TypeError):
            GradientStrategy()

        class OnlyEstimate(GradientStrategy):
            async def estimate_gradient(self, circuit, params, loss_fn, **kwargs):
                return None

        with pytest.raises(TypeError):
            OnlyEstimate()

        class Constant(GradientStrategy):
            async def estimate_gradient(self, circuit, params, loss_fn, **kwargs):
                return GradientEstimate(np.zeros(len(params)), 0.0, 0, 0.0, self.name)

            @property
            def name(self):
                return "Constant"

        est = run(Constant().estimate_gradient(None, np.zeros(3), None))
        assert est.strategy_name == "Constant" and isinstance(Constant(), GradientStrategy)
        assert run(GradientStrategy.estimate_gradient(Constant(), None, None, None)) is None

    def test_placeholders(self):
        with pytest.raises(NotImplementedError, match="^Parameter-shift gradient estimator will be implemented in v4.2$"):
            ParameterShiftGradientEstimator()
        with pytest.raises(NotImplementedError, match="^Natural gradient estimator is in research phase$"):
            NaturalGradientEstimator()
        for cls in (ParameterShiftGradientEstimator, NaturalGradientEstimator):
            assert issubclass(cls, GradientStrategy)
            with pytest.raises(NotImplementedError, match="^Not yet implemented$"):
                run(cls.estimate_gradient(None, None, None, None))
        assert ParameterShiftGradientEstimator.name.fget(None) == "ParameterShift"
        assert NaturalGradientEstimator.name.fget(None) == "NaturalGradient"


class TestSPSAStrategy:
    def test_construction(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        s = SPSAGradientEstimator()
        assert (s.epsilon, s.samples_per_gradient, s.adaptive_epsilon, s.iteration, s.name) == (0.1, 1, True, 0, "SPSA")
        assert messages(caplog) == ["Initialized SPSA gradient estimator: epsilon=0.1, samples=1, adaptive=True"]
        assert SPSAGradientEstimator(samples_per_gradient=2.7).samples_per_gradient == 2
        for bad in (dict(epsilon="x"), dict(samples_per_gradient="x"), dict(backend=1)):
            with pytest.raises(TypeError):
                SPSAGradientEstimator(**bad)
        for count in (0, -3, 0.5):
            with pytest.raises(ValueError, match="samples_per_gradient must be at least 1"):
                SPSAGradientEstimator(samples_per_gradient=count)

    def test_defaults_on_any_loss(self):
        est = run(SPSAGradientEstimator().estimate_gradient(None, np.zeros(3), lambda p: float(p.sum()), extra=1))
        assert (est.n_circuit_executions, est.variance, est.strategy_name) == (2, 0.0, "SPSA")
        assert est.metadata == {"epsilon": 0.1, "iteration": 1, "samples": 1}

    def test_seeded_sample_against_numpy(self):
        theta = np.array([0.2, -0.5, 1.0, 0.0])
        loss = lambda p: float(np.sum(np.sin(p) ** 2))
        np.random.seed(3)
        est = run(SPSAGradientEstimator(epsilon=0.05, samples_per_gradient=3).estimate_gradient(None, theta, loss))
        np.random.seed(3)
        samples = []
        for _ in range(3):
            d = np.random.choice([-1, 1], size=4)
            samples.append((loss(theta + 0.05 * d) - loss(theta - 0.05 * d)) / 0.1 * d)
        np.testing.assert_allclose(est.gradient, np.mean(samples, axis=0))
        assert est.variance == pytest.approx(np.mean(np.var(samples, axis=0)))
        assert est.n_circuit_executions == 6 and est.metadata["samples"] == 3

    def test_adaptive_epsilon(self):
        s = SPSAGradientEstimator(epsilon=0.1)
        s.iteration = 100
        assert run(s.estimate_gradient(None, np.zeros(1), lambda p: 0.0)).metadata["epsilon"] == pytest.approx(0.05)
        f = SPSAGradientEstimator(epsilon=0.1, adaptive_epsilon=False)
        f.iteration = 300
        assert run(f.estimate_gradient(None, np.zeros(1), lambda p: 0.0)).metadata["epsilon"] == 0.1

    def test_linear_loss(self):
        w = np.array([1.0, -2.0, 0.5])
        s = SPSAGradientEstimator(epsilon=0.37)
        np.random.seed(8)
        est = run(s.estimate_gradient(None, np.ones(3), lambda p: float(w @ p)))
        np.random.seed(8)
        d = np.random.choice([-1, 1], size=3)
        np.testing.assert_allclose(est.gradient, (w @ d) * d)

    def test_synchronous_loss_calls(self):
        theta = np.array([0.5, 1.5])
        seen = []
        run(SPSAGradientEstimator(samples_per_gradient=2, adaptive_epsilon=False).estimate_gradient(
            None, theta, lambda p: seen.append(p) or 0.0))
        assert len(seen) == 4
        for plus, minus in (seen[0:2], seen[2:4]):
            np.testing.assert_allclose(np.abs(plus - theta), 0.1)
            np.testing.assert_allclose(minus - theta, -(plus - theta))
        np.testing.assert_array_equal(theta, [0.5, 1.5])

    def test_asynchronous_loss_pairs_overlap(self):
        state = {"now": 0, "peak": 0}

        async def loss(p):
            state["now"] += 1
            state["peak"] = max(state["peak"], state["now"])
            await asyncio.sleep(0.02)
            state["now"] -= 1
            return float(p.sum())

        est = run(SPSAGradientEstimator(samples_per_gradient=3).estimate_gradient(None, np.zeros(2), loss))
        assert state["peak"] == 2 and est.n_circuit_executions == 6

    def test_failing_loss_leaves_the_iteration(self):
        calls = []

        def loss(p):
            calls.append(1)
            if len(calls) == 3:
                raise ValueError("third call")
            return 0.0

        s = SPSAGradientEstimator(samples_per_gradient=2)
        with pytest.raises(ValueError, match="third call"):
            run(s.estimate_gradient(None, np.zeros(2), loss))
        assert s.iteration == 0

    def test_sample_count_assigned_later_is_refused_before_any_evaluation(self):
        s = SPSAGradientEstimator()
        s.samples_per_gradient = 0
        calls = []
        with pytest.raises(ValueError, match="samples_per_gradient must be at least 1, got 0"):
            run(s.estimate_gradient(None, np.zeros(2), lambda p: calls.append(p) or 0.0))
        assert calls == [] and s.iteration == 0

    def test_a_zero_perturbation_is_refused_before_any_evaluation(self):
        s = SPSAGradientEstimator(epsilon=0.0)
        calls = []
        with pytest.raises(ValueError, match="epsilon"):
            run(s.estimate_gradient(None, np.zeros(2), lambda p: calls.append(p) or np.float64(0.0)))
        assert calls == [] and s.iteration == 0


def constant_variance_strategy(value):
    """An SPSA strategy whose estimates report the given variance."""
    inner = SPSAGradientEstimator()

    async def estimate(circuit, params, loss_fn, **kwargs):
        return GradientEstimate(np.zeros(1), value, 2, 0.0, "SPSA", {"k": 1})

    inner.estimate_gradient = estimate
    return inner


class TestAdaptiveStrategy:
    def test_construction(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        inner = SPSAGradientEstimator()
        a = AdaptiveGradientEstimator(inner, depth_threshold=7.9)
        assert (a.spsa, a.variance_threshold, a.depth_threshold, a.variance_history, a.name) == (inner, 0.1, 7, [], "Adaptive")
        assert messages(caplog)[-1] == "Initialized adaptive gradient estimator: variance_threshold=0.1, depth_threshold=7"
        assert a.get_statistics() == {}
        with pytest.raises(TypeError):
            AdaptiveGradientEstimator(inner, variance_threshold="high")

    def test_single_samples_settle_at_one(self):
        a = AdaptiveGradientEstimator(SPSAGradientEstimator())
        for _ in range(12):
            est = run(a.estimate_gradient(None, np.zeros(2), lambda p: float(p.sum())))
        assert a.spsa.samples_per_gradient == 1 and est.strategy_name == "SPSA"
        assert est.metadata["adaptive_strategy"] is True and est.metadata["variance_history_size"] == 12

    def test_growth_up_to_five(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        inner = constant_variance_strategy(1.0)
        inner.samples_per_gradient = 2
        a = AdaptiveGradientEstimator(inner)
        counts = []
        for _ in range(14):
            run(a.estimate_gradient(None, None, None))
            counts.append(inner.samples_per_gradient)
        assert counts[:9] == [2] * 9 and counts[9:] == [3, 4, 5, 5, 5]
        grown = [m for m in messages(caplog) if m.startswith("Increased")]
        assert grown == ["Increased SPSA samples: 2 → 3 (variance=1.0000)", "Increased SPSA samples: 3 → 4 (variance=1.0000)",
                         "Increased SPSA samples: 4 → 5 (variance=1.0000)"]

    @pytest.mark.parametrize("start, variance, end, line", [
        (8, 1.0, 5, "Increased SPSA samples: 8 → 5 (variance=1.0000)"),
        (8, 0.01, 7, "Reduced SPSA samples: 8 → 7 (variance=0.0100)"),
        (0, 0.01, 1, "Reduced SPSA samples: 0 → 1 (variance=0.0100)"),
        (3, 0.1, 3, None), (3, 0.05, 3, None),
    ])
    def test_one_adaptation(self, start, variance, end, line, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        inner = constant_variance_strategy(variance)
        a = AdaptiveGradientEstimator(inner)
        a.variance_history = [variance] * 9
        inner.samples_per_gradient = start
        est = run(a.estimate_gradient(None, None, None))
        assert inner.samples_per_gradient == end
        assert [m for m in messages(caplog) if "SPSA samples" in m] == ([line] if line else [])
        assert est.metadata == {"k": 1, "adaptive_strategy": True, "variance_history_size": 10}

    def test_history_slides_at_one_hundred(self):
        values = iter(range(101))
        inner = SPSAGradientEstimator()

        async def estimate(circuit, params, loss_fn, **kwargs):
            return GradientEstimate(np.zeros(1), float(next(values)), 2, 0.0, "SPSA")

        inner.estimate_gradient = estimate
        a = AdaptiveGradientEstimator(inner, variance_threshold=1e9)
        for _ in range(101):
            est = run(a.estimate_gradient(None, None, None))
        assert len(a.variance_history) == 100 and a.variance_history[0] == 1.0
        assert est.metadata == {"adaptive_strategy": True, "variance_history_size": 100}
        stats = a.get_statistics()
        assert list(stats) == ["variance_history_size", "mean_variance", "std_variance", "current_spsa_samples"]
        assert stats["mean_variance"] == pytest.approx(np.mean(range(1, 101)))
        assert stats["std_variance"] == pytest.approx(np.std(range(1, 101)))

    def test_inner_failure_changes_nothing(self):
        inner = SPSAGradientEstimator()
        a = AdaptiveGradientEstimator(inner)

        def bad(p):
            raise RuntimeError("loss")

        with pytest.raises(RuntimeError):
            run(a.estimate_gradient(None, np.zeros(2), bad))
        assert a.variance_history == [] and inner.samples_per_gradient == 1
