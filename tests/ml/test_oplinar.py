"""The adaptive choice and the schedule of the gradient method: warm-up, periodic checks, stalled
losses and gradient noise, histories and statistics, forced methods, schedules, and frozen indices
that mean the same parameters for both methods."""

import asyncio
import logging

import numpy as np
import pytest

from gradient_backends import ExactBackend, ry_circuit, z_sum
from lumenor.ml import oplinar, xalvorn, zelkor
from lumenor.ml.oplinar import AdaptiveGradientOptimizer, GradientMethodScheduler

LOGGER = "lumenor.ml.oplinar"
THETA = np.array([0.3, -1.1, 2.0])


def run(coro):
    return asyncio.run(coro)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


class Stub:
    """Stands in for an estimator: answers with the next (gradient, loss) and records its calls."""

    def __init__(self, name, answers=None, fail=False):
        self.name, self.calls, self.fail = name, [], fail
        self.answers = iter(answers) if answers is not None else None

    def _result(self, args, kwargs):
        self.calls.append((args, kwargs))
        if self.fail:
            raise RuntimeError("estimator failed")
        g, loss = next(self.answers) if self.answers else ([1.0, 0.0], 1.0)
        return zelkor.GradientResult(gradients=np.array(g, float), function_value=loss, n_circuit_executions=1,
                                     computation_time_ms=0.0)

    async def estimate_gradient(self, *args, **kwargs):
        return self._result(args, kwargs)

    async def compute_gradients(self, *args, **kwargs):
        return self._result(args, kwargs)


def stubbed(optimizer, spsa_answers=None, shift_answers=None):
    spsa, shift = Stub("spsa", spsa_answers), Stub("parameter_shift", shift_answers)
    optimizer.methods["spsa"], optimizer.methods["parameter_shift"] = spsa, shift
    return spsa, shift


def falling(n, start=10.0):
    return [([1.0], start - i) for i in range(n)]


class TestModule:
    def test_imports(self):
        from lumenor.backends.lithmar import BackendManager
        assert oplinar.BackendManager is BackendManager
        assert oplinar.GradientResult is xalvorn.GradientResult
        assert oplinar.logger.name == LOGGER

    def test_construction(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        b = ExactBackend()
        o = AdaptiveGradientOptimizer(b)
        assert list(o.methods) == ["spsa", "parameter_shift"]
        assert isinstance(o.methods["spsa"], xalvorn.SPSAGradientEstimator)
        assert isinstance(o.methods["parameter_shift"], zelkor.QuantumGradientComputer)
        assert o.methods["parameter_shift"].shift == 1.5707963267948966
        assert (o.current_method, o.enable_adaptation, o.iteration, o.method_history) == ("spsa", True, 0, [])
        assert messages(caplog, logging.INFO) == ["Initialized adaptive optimizer with method: spsa"]
        assert o.get_statistics() == {"iteration": 0, "current_method": "spsa", "method_counts": {},
                                      "convergence_rate": 0.0, "gradient_variance": 0, "adaptation_enabled": True}
        with pytest.raises(TypeError):
            AdaptiveGradientOptimizer(b, initial_method=3)
        assert AdaptiveGradientOptimizer(b, "whatever", False).current_method == "whatever"


class TestSelection:
    def test_warm_up_then_the_periodic_check(self, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        o = AdaptiveGradientOptimizer(ExactBackend())
        spsa, shift = stubbed(o, spsa_answers=falling(10), shift_answers=falling(1, 0.0))
        for _ in range(11):
            run(o.compute_gradients(None, None, THETA))
        assert o.method_history == ["spsa"] * 10 + ["parameter_shift"]
        info = messages(caplog, logging.INFO)
        assert info[-1] == "Iteration 10: Using parameter shift for accuracy check"
        assert messages(caplog, logging.DEBUG)[-1] == "Iteration 11: Used parameter_shift, loss=0.0000, ||∇||=1.0000"
        # shots go to SPSA only
        assert spsa.calls[0][1] == {"shots": 1000, "frozen_indices": None}
        assert shift.calls[0][1] == {"frozen_indices": None}

    def test_stalled_losses(self):
        o = AdaptiveGradientOptimizer(ExactBackend())
        o.iteration = 11
        o.convergence_history = [1.0] * 6
        assert o._is_converging_slowly() is True and o._select_method() == "parameter_shift"
        o.convergence_history = [1.0] * 5
        assert o._is_converging_slowly() is False
        o.convergence_history = [5.0, 4.0, 3.0, 2.0, 1.0, 0.5]
        assert o._is_converging_slowly() is False and o._select_method() == "spsa"
        o.convergence_history = [9, 0.0, 0.0, 0.0, 0.0, 0.0]  # first loss 0: divided by 1e-8
        assert o._is_converging_slowly() is True
        o.convergence_history = [9, 1.0, 1.0, 1.0, 1.0, 1.2]  # a rising loss stalls
        assert o._is_converging_slowly() is True
        assert o._is_converging_slowly(window=2.9) is True

    def test_noise(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        o = AdaptiveGradientOptimizer(ExactBackend())
        o.iteration = 13
        o.gradient_variance_history = [5.0, 5.0]
        assert o._gradients_too_noisy() is False
        o.gradient_variance_history = [0.0, 1.0, 2.0, 3.0]
        assert o._gradients_too_noisy() is False  # mean of the last three is exactly 2.0
        assert o._gradients_too_noisy(threshold=1.9) is True
        o.gradient_variance_history = [3.0, 3.0, 3.0]
        assert o._select_method() == "parameter_shift"
        assert messages(caplog, logging.INFO)[-1:] == ["High gradient variance, using parameter shift"]

    def test_noise_values_follow_the_previous_noise_value(self):
        o = AdaptiveGradientOptimizer(ExactBackend())
        stubbed(o, spsa_answers=[([3.0, 4.0], 1.0), ([0.0, 2.0], 0.5), ([0.0, 1.0], 0.2)])
        for _ in range(3):
            run(o.compute_gradients(None, None, THETA))
        assert o.gradient_variance_history == [5.0, 3.0, 2.0]
        assert o.convergence_history == [1.0, 0.5, 0.2]

    def test_sixty_calls(self):
        o = AdaptiveGradientOptimizer(ExactBackend())
        stubbed(o, spsa_answers=falling(60, 100.0), shift_answers=falling(60, 100.0))
        for _ in range(60):
            run(o.compute_gradients(None, None, THETA))
        assert len(o.convergence_history) == len(o.gradient_variance_history) == 50
        stats = o.get_statistics()
        assert len(o.method_history) == 60 and sum(stats["method_counts"].values()) == 60
        assert list(stats["method_counts"]) == ["spsa", "parameter_shift"]

    def test_convergence_rate(self):
        o = AdaptiveGradientOptimizer(ExactBackend())
        o.convergence_history = [20.0 - k for k in range(15)]
        assert o._estimate_convergence_rate() == pytest.approx(1.0)
        o.convergence_history = [3.0] * 4
        assert o._estimate_convergence_rate() == pytest.approx(0.0, abs=1e-12)
        o.convergence_history = [1.0, 4.0, 2.0, 8.0]
        assert o._estimate_convergence_rate() == pytest.approx(-np.polyfit(range(4), [1.0, 4.0, 2.0, 8.0], 1)[0])

    def test_gradient_variance_statistic(self):
        o = AdaptiveGradientOptimizer(ExactBackend())
        o.gradient_variance_history = list(range(15))
        assert o.get_statistics()["gradient_variance"] == pytest.approx(np.mean(range(5, 15)))


class TestModes:
    def test_force_and_enable(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        o = AdaptiveGradientOptimizer(ExactBackend())
        spsa, shift = stubbed(o)
        o.force_method("parameter_shift")
        for _ in range(3):
            run(o.compute_gradients(None, None, THETA))
        assert o.method_history == ["parameter_shift"] * 3 and o.get_statistics()["adaptation_enabled"] is False
        o.enable_auto_adaptation()
        run(o.compute_gradients(None, None, THETA))
        assert o.method_history[-1] == "spsa"
        assert "Forced gradient method to: parameter_shift" in messages(caplog, logging.INFO)
        assert messages(caplog, logging.INFO)[-1] == "Enabled automatic method adaptation"
        with pytest.raises(ValueError, match="^Unknown method: adam$"):
            o.force_method("adam")
        assert (o.current_method, o.enable_adaptation) == ("spsa", True)

    def test_fixed_mode_with_an_unknown_initial_method(self):
        o = AdaptiveGradientOptimizer(ExactBackend(), "adam", enable_adaptation=False)
        with pytest.raises(KeyError, match="adam"):
            run(o.compute_gradients(ry_circuit, z_sum, THETA))
        assert o.iteration == 0 and o.method_history == []

    def test_reset(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        o = AdaptiveGradientOptimizer(ExactBackend())
        for _ in range(3):
            run(o.compute_gradients(ry_circuit, z_sum, THETA))
        assert o.methods["spsa"].iteration == 3
        o.force_method("parameter_shift")
        o.reset()
        assert (o.iteration, o.method_history, o.convergence_history, o.gradient_variance_history) == (0, [], [], [])
        assert o.methods["spsa"].iteration == 0 and o.current_method == "parameter_shift"
        assert messages(caplog, logging.INFO)[-1] == "Reset adaptive optimizer"
        r = run(o.compute_gradients(ry_circuit, z_sum, THETA))
        assert o.gradient_variance_history == [pytest.approx(np.linalg.norm(r.gradients))]

    def test_failure_records_nothing(self):
        o = AdaptiveGradientOptimizer(ExactBackend())
        o.methods["spsa"] = Stub("spsa", fail=True)
        with pytest.raises(RuntimeError, match="estimator failed"):
            run(o.compute_gradients(None, None, THETA))
        assert (o.iteration, o.method_history, o.convergence_history, o.gradient_variance_history) == (0, [], [], [])


class TestFrozenIndices:
    @pytest.mark.parametrize("method", ["spsa", "parameter_shift"])
    def test_negative_index_freezes_the_last_parameter_for_both_methods(self, method):
        b = ExactBackend()
        o = AdaptiveGradientOptimizer(b)
        o.force_method(method)
        r = run(o.compute_gradients(ry_circuit, z_sum, THETA, frozen_indices={-1}))
        assert r.gradients[2] == 0
        for circuit, _, _ in b.calls:
            assert circuit.gates[2].parameters["angle"] == THETA[2]

    def test_real_gradients_from_both_methods(self):
        o = AdaptiveGradientOptimizer(ExactBackend())
        o.force_method("parameter_shift")
        r = run(o.compute_gradients(ry_circuit, z_sum, THETA, {0}))
        np.testing.assert_allclose(r.gradients, [0.0, -np.sin(-1.1), -np.sin(2.0)], atol=1e-12)
        assert type(r) is zelkor.GradientResult
        o.force_method("spsa")
        assert type(run(o.compute_gradients(ry_circuit, z_sum, THETA, shots=10))) is xalvorn.GradientResult

    @pytest.mark.parametrize("frozen", [{3}, {-4}])
    def test_out_of_range_fails_before_any_run(self, frozen):
        b = ExactBackend()
        o = AdaptiveGradientOptimizer(b)
        o.force_method("parameter_shift")
        with pytest.raises(IndexError, match="out of bounds for axis 0 with size 3"):
            run(o.compute_gradients(ry_circuit, z_sum, THETA, frozen))
        assert b.calls == [] and o.iteration == 0

    def test_scheduler_normalises_the_set_too(self):
        b = ExactBackend()
        s = GradientMethodScheduler(b, [(0, "parameter_shift")])
        r = run(s.compute_gradients(ry_circuit, z_sum, THETA, frozen_indices={-1}))
        assert r.gradients[2] == 0 and r.n_circuit_executions == 5


class TestScheduler:
    def test_default_schedule(self):
        s = GradientMethodScheduler(ExactBackend())
        assert s.schedule == [(0, "spsa"), (50, "parameter_shift"), (100, "spsa")]
        spsa, shift = stubbed(s)
        used = []
        for _ in range(101):
            before = len(spsa.calls)
            run(s.compute_gradients(None, None, THETA))
            used.append("spsa" if len(spsa.calls) > before else "parameter_shift")
        assert (used[49], used[50], used[99], used[100]) == ("spsa", "parameter_shift", "parameter_shift", "spsa")
        assert s.iteration == 101

    @pytest.mark.parametrize("schedule, held, first, eleventh", [
        ([(5, "parameter_shift")], [(5, "parameter_shift")], "parameter_shift", "parameter_shift"),
        ([(10, "spsa"), (10, "parameter_shift")], [(10, "parameter_shift"), (10, "spsa")], "parameter_shift", "spsa"),
        ([(100, "spsa"), (0, "parameter_shift")], [(0, "parameter_shift"), (100, "spsa")], "parameter_shift", "parameter_shift"),
    ])
    def test_sorted_schedules(self, schedule, held, first, eleventh):
        given = list(schedule)
        s = GradientMethodScheduler(ExactBackend(), schedule)
        assert s.schedule == held and schedule == given and s.schedule is not schedule
        spsa, shift = stubbed(s)
        used = []
        for _ in range(11):
            before = len(spsa.calls)
            run(s.compute_gradients(None, None, THETA))
            used.append("spsa" if len(spsa.calls) > before else "parameter_shift")
        assert (used[0], used[10]) == (first, eleventh)

    def test_add_schedule_point(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        s = GradientMethodScheduler(ExactBackend())
        s.add_schedule_point(20.7, "parameter_shift")
        assert s.schedule == [(0, "spsa"), (20, "parameter_shift"), (50, "parameter_shift"), (100, "spsa")]
        assert messages(caplog, logging.INFO) == ["Added schedule point: iteration 20 -> parameter_shift"]
        with pytest.raises(TypeError):
            s.add_schedule_point(1, 2)
        with pytest.raises(TypeError):
            GradientMethodScheduler(ExactBackend(), ((0, "spsa"),))

    def test_keywords_and_failures(self):
        b = ExactBackend()
        s = GradientMethodScheduler(b)
        run(s.compute_gradients(ry_circuit, z_sum, THETA, shots=77))
        assert [shots for _, shots, _ in b.calls] == [77, 77]
        s.iteration = 60
        with pytest.raises(TypeError, match="shots"):
            run(s.compute_gradients(ry_circuit, z_sum, THETA, shots=77))
        assert s.iteration == 60
        with pytest.raises(IndexError):
            run(GradientMethodScheduler(b, []).compute_gradients(ry_circuit, z_sum, THETA))
        bad = GradientMethodScheduler(b, [(0, "adam")])
        with pytest.raises(KeyError, match="adam"):
            run(bad.compute_gradients(ry_circuit, z_sum, THETA))
        assert bad.iteration == 0
