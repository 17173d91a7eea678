"""The hybrid optimisation loop: update rules against numpy transcriptions, the convergence test,
OptimizationLoop and run_yandrove (with central differences when no gradient is given)."""

import math

import numpy as np
import pytest

from lumenor.workflows.yandrove import ConvergenceChecker, OptimizationLoop, ParameterUpdate, run_yandrove
from replaced_methods import WAYS, replacing


def numpy_steps(method, lr, params, grads_seq):
    """A plain numpy transcription of the three rules, step after step."""
    velocity = m = v = None
    t = 0
    out = []
    p = params
    for g in grads_seq:
        if method == "gradient_descent":
            p = p - lr * g
        elif method == "momentum":
            velocity = np.zeros_like(p) if velocity is None else velocity
            velocity = 0.9 * velocity + (1 - 0.9) * g
            p = p - lr * velocity
        else:
            if m is None:
                m, v = np.zeros_like(p), np.zeros_like(p)
            t += 1
            m = 0.9 * m + (1 - 0.9) * g
            v = 0.999 * v + (1 - 0.999) * g ** 2
            m_hat = m / (1 - 0.9 ** t)
            v_hat = v / (1 - 0.999 ** t)
            p = p - lr * m_hat / (np.sqrt(v_hat) + 1e-8)
        out.append(p)
    return out


class TestParameterUpdate:
    def test_fresh_state(self):
        u = ParameterUpdate()
        assert (u.learning_rate, u.method, u.velocity, u.m, u.v, u.t) == (0.01, "gradient_descent", None, None, None, 0)

    @pytest.mark.parametrize("method", ["gradient_descent", "momentum", "adam"])
    @pytest.mark.parametrize("shape, dtype", [((7,), np.float64), ((3, 4), np.float64), ((5,), np.float32)])
    def test_steps_equal_numpy(self, method, shape, dtype):
        rng = np.random.default_rng(1)
        params = rng.normal(size=shape).astype(dtype)
        grads = [rng.normal(size=shape).astype(dtype) for _ in range(6)]
        expected = numpy_steps(method, 0.05, params, grads)
        u = ParameterUpdate(0.05, method)
        p = params
        for g, e in zip(grads, expected):
            p = u.update(p, g)
            np.testing.assert_array_equal(p, e)
            assert p.dtype == e.dtype and p.shape == shape
        assert u.t == (6 if method == "adam" else 0)

    @pytest.mark.parametrize("method", ["gradient_descent", "momentum", "adam"])
    def test_zero_dimensional_arrays_give_what_numpy_gives(self, method):
        u = ParameterUpdate(0.1, method)
        expected = numpy_steps(method, 0.1, np.array(1.5), [np.array(2.0), np.array(-0.5)])
        first = u.update(np.array(1.5), np.array(2.0))
        second = u.update(first, np.array(-0.5))
        for got, want in zip([first, second], expected):
            assert type(got) is type(want) and got == want

    def test_list_and_broadcast_operands_use_numpy(self):
        u = ParameterUpdate(0.5, "adam")
        np.testing.assert_array_equal(u.update(np.array([1.0, 2.0]), 0.5), numpy_steps("adam", 0.5, np.array([1.0, 2.0]), [0.5])[0])
        with pytest.raises(TypeError):  # as learning_rate * [10, -10] in Python
            ParameterUpdate(0.1).update(np.array([1.0, 2.0]), [10, -10])

    def test_gradient_descent_example_and_inputs_unchanged(self):
        p, g = np.array([1.0, 2.0]), np.array([10.0, -10.0])
        np.testing.assert_allclose(ParameterUpdate().update(p, g), [0.9, 2.1])
        np.testing.assert_array_equal(p, [1.0, 2.0])
        np.testing.assert_array_equal(g, [10.0, -10.0])

    def test_momentum_under_a_constant_gradient(self):
        u = ParameterUpdate(0.1, "momentum")
        p = np.zeros(2)
        for k in range(1, 5):
            q = u.update(p, np.array([1.0, -2.0]))
            np.testing.assert_allclose(q - p, -0.1 * (1 - 0.9 ** k) * np.array([1.0, -2.0]))
            p = q

    def test_first_adam_step(self):
        g = np.array([0.5, -3.0, 0.0])
        out = ParameterUpdate(0.01, "adam").update(np.zeros(3), g)
        np.testing.assert_allclose(out, -0.01 * np.abs(g) / (np.abs(g) + 1e-8) * np.sign(g))
        assert out[2] == 0.0

    @pytest.mark.parametrize("method, message", [("gradient_descent", "Gradient descent requires gradients"),
                                                 ("momentum", "Momentum requires gradients"), ("adam", "Adam requires gradients")])
    def test_missing_gradients_change_nothing(self, method, message):
        u = ParameterUpdate(0.1, method)
        with pytest.raises(ValueError, match=f"^{message}$"):
            u.update(np.zeros(2))
        assert (u.velocity, u.m, u.v, u.t) == (None, None, None, 0)

    @pytest.mark.parametrize("name", ["sgd", "Adam"])
    def test_unknown_method(self, name):
        u = ParameterUpdate(method=name)
        for grads in (None, np.ones(2)):
            with pytest.raises(ValueError, match=f"^Unknown update method: {name}$"):
                u.update(np.zeros(2), grads)

    def test_reset_and_loss_change(self):
        u = ParameterUpdate(0.1, "adam")
        p, g = np.array([1.0, -1.0]), np.array([0.3, 0.7])
        first = u.update(p, g, loss_change=0.5)
        u.update(p, g)
        u.reset()
        assert (u.m, u.v, u.t, u.learning_rate, u.method) == (None, None, 0, 0.1, "adam")
        np.testing.assert_array_equal(u.update(p, g), first)

    def test_argument_types(self):
        with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
            ParameterUpdate(0.1, None)
        with pytest.raises(TypeError):
            ParameterUpdate("fast")
        with pytest.raises(TypeError):
            ParameterUpdate().update(np.zeros(1), np.zeros(1), loss_change="x")

    def test_state_arrays_are_replaced_not_modified(self):
        u = ParameterUpdate(0.1, "adam")
        u.update(np.zeros(3), np.ones(3))
        m, v = u.m, u.v
        m_copy, v_copy = m.copy(), v.copy()
        u.update(np.zeros(3), np.ones(3))
        assert u.m is not m and np.array_equal(m, m_copy) and np.array_equal(v, v_copy)


class TestConvergenceChecker:
    def test_defaults(self):
        c = ConvergenceChecker()
        assert (c.tolerance, c.patience, c.check_gradient, c.best_loss, c.no_improvement_count, c.loss_history) == (
            1e-6, 10, False, math.inf, 0, [])

    def test_first_finite_loss_never_stops(self):
        assert ConvergenceChecker(patience=1).check(3) is False

    def test_patience_zero_stops_at_once(self):
        assert ConvergenceChecker(patience=0).check(1.0) is True

    def test_margin_is_strict(self):
        c = ConvergenceChecker(tolerance=0.5, patience=5)
        c.check(2.0)
        c.check(1.5)
        assert (c.best_loss, c.no_improvement_count) == (2.0, 1)

    def test_patience_counts_checks_in_a_row(self):
        c = ConvergenceChecker(tolerance=0.1, patience=3)
        results = [c.check(x) for x in [5.0, 5.5, 5.0, 5.5]]
        assert results == [False, False, False, True] and c.loss_history == [5.0, 5.5, 5.0, 5.5]

    def test_gradient_norm(self):
        c = ConvergenceChecker(tolerance=0.1, check_gradient=True)
        assert c.check(5.0, None, np.array([0.06, 0.08])) is False  # norm 0.1 is not below 0.1
        assert c.check(4.0, None, np.array([0.06, 0.07])) is True
        assert c.check(3.0, None, None) is False

    def test_loss_change(self):
        c = ConvergenceChecker(tolerance=0.01)
        assert [c.check(x) for x in [1.0, 0.5, 0.495]] == [False, False, True]

    def test_reset_and_types(self):
        c = ConvergenceChecker(patience=2.7, check_gradient=[1])
        assert (c.patience, c.check_gradient) == (2, True)
        c.check(1.0)
        c.reset()
        assert (c.best_loss, c.no_improvement_count, c.loss_history) == (math.inf, 0, [])
        with pytest.raises(TypeError):
            c.check("x")
        assert c.loss_history == []
        with pytest.raises(TypeError, match="Argument 'patience' has incorrect type"):
            ConvergenceChecker(patience="3")


class Quadratic:
    def __init__(self, target):
        self.target = np.asarray(target, dtype=float)
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return float(np.sum((x - self.target) ** 2))

    def gradient(self, x):
        return 2 * (x - self.target)


class TestOptimizationLoop:
    def test_constant_loss_stops_in_iteration_one(self):
        calls = []
        loop = OptimizationLoop(lambda x: 7.0, ParameterUpdate(0.1), max_iterations=5)
        r = loop.run(np.zeros(2), gradient_function=lambda x: np.ones(2), callback=lambda i, p, l: calls.append((i, p, l)))
        assert list(r) == ["parameters", "loss", "loss_history", "iterations", "converged"]
        assert r["loss_history"] == [7.0, 7.0] and r["iterations"] == 2 and r["converged"] is True
        assert len(calls) == 1 and calls[0][0] == 0 and calls[0][2] == 7.0
        np.testing.assert_allclose(calls[0][1], [-0.1, -0.1])
        np.testing.assert_allclose(r["parameters"], [-0.1, -0.1])

    def test_full_run_is_one_update_past_the_last_loss(self):
        f = Quadratic([1.0, 2.0])
        initial = np.zeros(2)
        checker = ConvergenceChecker(tolerance=-1.0, patience=100)
        r = OptimizationLoop(f, ParameterUpdate(0.1), checker, max_iterations=4).run(initial, f.gradient)
        p = initial
        for _ in range(4):
            p = p - 0.1 * f.gradient(p)
        np.testing.assert_array_equal(r["parameters"], p)
        assert r["iterations"] == 4 and r["converged"] is False and f.calls == 4
        np.testing.assert_array_equal(initial, [0.0, 0.0])

    def test_stop_in_the_last_iteration_is_not_converged(self):
        r = OptimizationLoop(lambda x: 1.0, ParameterUpdate(0.1), max_iterations=2).run(np.zeros(1), lambda x: x)
        assert r["iterations"] == 2 and r["converged"] is False

    @pytest.mark.parametrize("max_iterations", [0, -3])
    def test_no_iterations(self, max_iterations):
        initial = np.ones(2)
        r = OptimizationLoop(lambda x: 1.0, ParameterUpdate(), max_iterations=max_iterations).run(initial)
        assert (r["loss"], r["loss_history"], r["iterations"], r["converged"]) == (None, [], 0, False)
        assert r["parameters"] is not initial and np.array_equal(r["parameters"], initial)

    def test_losses_kept_as_returned_and_default_checker(self):
        loop = OptimizationLoop(lambda x: np.float32(2.5), ParameterUpdate(), None, 3)
        assert isinstance(loop.convergence_checker, ConvergenceChecker)
        r = loop.run(np.zeros(1), lambda x: np.ones(1))
        assert type(r["loss"]) is np.float32

    def test_second_run_continues_the_checker(self):
        checker = ConvergenceChecker(tolerance=1e-9)
        losses = iter([5.0, 4.0, 3.0, 3.0])
        loop = OptimizationLoop(lambda x: next(losses), ParameterUpdate(0.1), checker, max_iterations=2)
        loop.run(np.zeros(1), lambda x: np.ones(1))
        r = loop.run(np.zeros(1), lambda x: np.ones(1))
        assert checker.loss_history == [5.0, 4.0, 3.0, 3.0] and r["converged"] is False and r["iterations"] == 2

    def test_any_updater_and_checker_serve(self):
        class Halve:
            def update(self, parameters, gradients=None):
                return parameters / 2

        class After:
            def __init__(self):
                self.n = 0

            def check(self, loss, parameters, gradients):
                self.n += 1
                return self.n == 3
        r = OptimizationLoop(lambda x: float(x[0]), Halve(), After(), 10).run(np.array([8.0]))
        assert r["loss_history"] == [8.0, 4.0, 2.0] and r["converged"] is True

    @pytest.mark.parametrize("way", WAYS)
    def test_replaced_update_and_check_of_the_own_classes_are_called(self, monkeypatch, way):
        def halve(self, parameters, gradients=None):
            return parameters / 2

        def third(self, loss, parameters, gradients):
            self.calls = getattr(self, "calls", 0) + 1
            return self.calls == 3

        updater = replacing(monkeypatch, way, ParameterUpdate, "update", halve, 0.1)
        checker = replacing(monkeypatch, way, ConvergenceChecker, "check", third)
        r = OptimizationLoop(lambda x: float(x[0]), updater, checker, 10).run(np.array([8.0]), lambda x: np.ones(1))
        assert r["loss_history"] == [8.0, 4.0, 2.0] and r["converged"] is True

    def test_errors_pass_through(self):
        with pytest.raises(ZeroDivisionError):
            OptimizationLoop(lambda x: 1 / 0, ParameterUpdate()).run(np.zeros(1))
        with pytest.raises(AttributeError):
            OptimizationLoop(lambda x: 1.0, ParameterUpdate()).run(5)
        with pytest.raises(TypeError, match="Argument 'max_iterations' has incorrect type"):
            OptimizationLoop(None, None, None, "x")


class TestRunYandrove:
    def test_with_gradients_takes_adam_steps(self):
        f = Quadratic([1.0, -2.0])
        r = run_yandrove(f, np.zeros(2), learning_rate=0.05, max_iterations=3, gradient_function=f.gradient)
        u = ParameterUpdate(0.05, "adam")
        p = np.zeros(2)
        for _ in range(3):
            p = u.update(p, f.gradient(p))
        # the Adam transcription in numpy, step by step on the same gradients
        q, grads = np.zeros(2), []
        for _ in range(3):
            grads.append(f.gradient(q))
            q = numpy_steps("adam", 0.05, np.zeros(2), grads)[-1]
        np.testing.assert_array_equal(r["parameters"], q)
        assert r["iterations"] == 3 and r["converged"] is False

    def test_without_gradients_descends_on_central_differences(self):
        f = Quadratic([1.0, -2.0, 0.5])
        r = run_yandrove(f, np.zeros(3), learning_rate=0.2, max_iterations=200)
        np.testing.assert_allclose(r["parameters"], [1.0, -2.0, 0.5], atol=1e-3)
        assert r["converged"] is True
        # each iteration: one recorded loss and 2·d differences (none in the stopping iteration)
        assert f.calls == r["iterations"] + 2 * 3 * r["iterations"]

    def test_central_difference_step(self):
        seen = []

        def loss(x):
            seen.append(np.array(x))
            return float(np.sum(x ** 3))
        run_yandrove(loss, np.array([1.0, 2.0]), learning_rate=0.0, max_iterations=1)
        assert len(seen) == 5
        np.testing.assert_array_equal(seen[1], [1.0 + 1e-6, 2.0])
        np.testing.assert_array_equal(seen[2], [1.0 - 1e-6, 2.0])
        np.testing.assert_array_equal(seen[4], [1.0, 2.0 - 1e-6])

    def test_gradient_matches_the_analytic_one(self):
        loop_loss = Quadratic([0.3, 0.7])
        r = run_yandrove(loop_loss, np.array([2.0, -1.0]), learning_rate=0.5, max_iterations=1)
        np.testing.assert_allclose(r["parameters"], np.array([2.0, -1.0]) - 0.5 * loop_loss.gradient(np.array([2.0, -1.0])),
                                   atol=1e-6)

    def test_argument_types(self):
        with pytest.raises(TypeError, match="Argument 'max_iterations' has incorrect type"):
            run_yandrove(lambda x: 0.0, np.zeros(1), max_iterations="x")
