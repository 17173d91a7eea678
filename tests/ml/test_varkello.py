"""The natural-gradient estimator with a cached metric: central differences of the caller's loss
with every circuit run at once, the metric's closed form, its FIFO cache and statistics, and the
execution count of the circuits that ran."""

import asyncio
import dataclasses
import gc
import hashlib
import logging
import math

import numpy as np
import pytest

from gradient_backends import ExactBackend, ry_circuit
from lumenor.ml import varkello, zelkor
from lumenor.ml.varkello import NaturalGradientEstimator, QFIMResult

LOGGER = "lumenor.ml.varkello"


def run(coro):
    return asyncio.run(coro)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def circuit_fn(params):
    return ry_circuit(params)


def other_fn(params):
    return ry_circuit(params)


def cos_loss(params):
    return float(np.sum(np.cos(params)))


def metric(theta):
    """The documented metric, written out."""
    n = len(theta)
    f = np.diag(1.0 + np.abs(theta) * 0.1)
    for i in range(n):
        for j in range(i + 1, n):
            f[i, j] = f[j, i] = 0.1 * math.exp(-abs(i - j) / n)
    return f


class TestConstruction:
    def test_defaults_statistics_and_log(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        b = ExactBackend()
        e = NaturalGradientEstimator(b)
        assert (e.backend, e.regularization, e.cache_size, e.parameter_shift_delta, e.use_qfim_cache) == (
            b, 0.01, 100, 1.5707963267948966, True)
        assert (e.qfim_cache, e.cache_hits, e.cache_misses) == ({}, 0, 0)
        assert e.get_statistics() == {"cache_size": 0, "cache_hits": 0, "cache_misses": 0, "cache_hit_rate": 0.0,
                                      "regularization": 0.01}
        assert messages(caplog, logging.INFO) == ["Initialized natural gradient estimator: regularization=0.01, cache_size=100"]
        assert varkello.GradientResult is zelkor.GradientResult

    def test_record(self):
        assert [f.name for f in dataclasses.fields(QFIMResult)] == [
            "qfim", "computation_time_ms", "n_circuit_executions", "cache_hit"]
        assert QFIMResult(qfim=np.eye(1), computation_time_ms=0.0, n_circuit_executions=1).cache_hit is False

    def test_argument_types(self):
        b = ExactBackend()
        with pytest.raises(TypeError):
            NaturalGradientEstimator(b, regularization="small")
        with pytest.raises(TypeError, match="cache_size"):
            NaturalGradientEstimator(b, cache_size="big")


class TestGradient:
    def test_central_difference_with_the_default_shift(self):
        e = NaturalGradientEstimator(ExactBackend())
        loss = lambda p: 1.0 if p[0] > 0 else 0.0
        g, count = run(e._parameter_shift_gradient(circuit_fn, np.array([0.0]), loss, 100))
        assert g[0] == pytest.approx(1 / math.pi) and count == 2

    def test_all_evaluations_run_at_once_with_the_shot_count(self):
        b = ExactBackend(latency=0.03)
        e = NaturalGradientEstimator(b)
        theta = np.linspace(0, 1, 5)
        run(e.estimate_natural_gradient(circuit_fn, theta, cos_loss, shots=321))
        assert b.max_in_flight == 10 and len(b.calls) == 10
        assert {(shots, tuple(kw)) for _, shots, kw in b.calls} == {(321, ())}

    def test_single_parameter_closed_form(self, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        e = NaturalGradientEstimator(ExactBackend())
        r = run(e.estimate_natural_gradient(circuit_fn, np.array([2.0]), cos_loss))
        g = (math.cos(2.0 + math.pi / 2) - math.cos(2.0 - math.pi / 2)) / math.pi
        assert r.gradients[0] == pytest.approx(g / 1.21)
        assert r.function_value == pytest.approx(math.cos(2.0))
        # two circuits ran: the metric runs none
        assert r.n_circuit_executions == 2
        debug = messages(caplog, logging.DEBUG)
        assert debug[0] == "Computing natural gradient for 1 parameters (shots=1000)"
        assert debug[1].startswith("QFIM computed: 1×1 matrix, 1 executions, ")
        assert debug[2].startswith("Natural gradient computed: 2 circuit executions, ")
        assert debug[2].endswith("ms, QFIM cache_hit=False")

    def test_two_parameter_example(self):
        e = NaturalGradientEstimator(ExactBackend())
        qfim = run(e._compute_qfim(circuit_fn, np.array([0.5, -1.0]), 1000))
        np.testing.assert_allclose(qfim.qfim, [[1.05, 0.0606531], [0.0606531, 1.1]], atol=1e-7)
        natural = e._invert_qfim(qfim.qfim) @ np.array([1.0, 0.0])
        np.testing.assert_allclose(natural, [0.9463551, -0.0517111], atol=1e-7)

    def test_metric_closed_form_and_inversion(self):
        theta = np.array([0.3, -2.0, 1.1])
        e = NaturalGradientEstimator(ExactBackend(), regularization=0.05)
        q = run(e._compute_qfim(circuit_fn, theta, None))
        np.testing.assert_allclose(q.qfim, metric(theta), atol=1e-15)
        assert (q.n_circuit_executions, q.cache_hit) == (3, False)
        np.testing.assert_allclose(e._invert_qfim(q.qfim), np.linalg.inv(metric(theta) + 0.05 * np.eye(3)))
        r = run(e.estimate_natural_gradient(circuit_fn, theta, cos_loss))
        g = (np.cos(theta + math.pi / 2) - np.cos(theta - math.pi / 2)) / math.pi
        np.testing.assert_allclose(r.gradients, np.linalg.inv(metric(theta) + 0.05 * np.eye(3)) @ g)

    def test_singular_inversion_uses_the_pseudo_inverse(self, caplog):
        e = NaturalGradientEstimator(ExactBackend(), regularization=0.0)
        singular = np.array([[1.0, 1.0], [1.0, 1.0]])
        np.testing.assert_allclose(e._invert_qfim(singular), np.linalg.pinv(singular))
        assert messages(caplog, logging.WARNING) == ["QFIM inversion failed, using pseudo-inverse"]

    def test_integer_parameters_are_shifted_in_float64(self):
        b = ExactBackend()
        seen = []
        loss = lambda p: seen.append(p) or float(np.sum(np.cos(p)))
        e = NaturalGradientEstimator(b)
        theta = np.array([0, 1])
        run(e.estimate_natural_gradient(circuit_fn, theta, loss))
        assert seen[0].dtype == np.float64 and seen[0][0] == pytest.approx(math.pi / 2)
        assert seen[-1] is theta and list(theta) == [0, 1]

    def test_zero_shift_is_refused_before_any_circuit(self):
        b = ExactBackend()
        e = NaturalGradientEstimator(b, parameter_shift_delta=0)
        with pytest.raises(ValueError, match="parameter_shift_delta"):
            run(e.estimate_natural_gradient(circuit_fn, np.zeros(2), cos_loss))
        assert b.calls == [] and e.cache_misses == 0

    def test_batch_arguments_change_nothing(self):
        e = NaturalGradientEstimator(ExactBackend())
        a = run(e.estimate_natural_gradient(circuit_fn, np.array([0.2, 0.4]), cos_loss))
        b = run(e.estimate_natural_gradient(circuit_fn, np.array([0.2, 0.4]), cos_loss, 1000, np.ones(3), np.ones(3)))
        np.testing.assert_array_equal(a.gradients, b.gradients)

    def test_loss_failure_leaves_the_cache(self):
        def bad(p):
            raise RuntimeError("loss failed")

        e = NaturalGradientEstimator(ExactBackend())
        with pytest.raises(RuntimeError, match="loss failed"):
            run(e.estimate_natural_gradient(circuit_fn, np.zeros(2), bad))
        assert (e.qfim_cache, e.cache_misses) == ({}, 0)


class TestCache:
    def test_key(self):
        e = NaturalGradientEstimator(ExactBackend())
        assert e._get_cache_key(circuit_fn, np.zeros(4)) == hashlib.md5(b"circuit_fn_4").hexdigest()

    def test_hit_uses_the_first_values_and_counts(self, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        e = NaturalGradientEstimator(ExactBackend())
        first = run(e.estimate_natural_gradient(circuit_fn, np.array([0.5, -1.0]), cos_loss))
        second = run(e.estimate_natural_gradient(circuit_fn, np.array([2.0, 3.0]), cos_loss))
        assert (e.cache_misses, e.cache_hits) == (1, 1)
        assert first.n_circuit_executions == second.n_circuit_executions == 4
        key = hashlib.md5(b"circuit_fn_2").hexdigest()
        assert f"QFIM cache hit (key={key[:8]}...)" in messages(caplog, logging.DEBUG)
        assert messages(caplog, logging.DEBUG)[-1].endswith("QFIM cache_hit=True")
        g = (np.cos(np.array([2.0, 3.0]) + math.pi / 2) - np.cos(np.array([2.0, 3.0]) - math.pi / 2)) / math.pi
        np.testing.assert_allclose(second.gradients, np.linalg.inv(metric([0.5, -1.0]) + 0.01 * np.eye(2)) @ g)

    def test_hit_returns_a_copy_and_a_miss_the_cached_record(self):
        e = NaturalGradientEstimator(ExactBackend())
        miss = run(e._compute_qfim(circuit_fn, np.array([1.0]), 1))
        (cached,) = e.qfim_cache.values()
        assert cached is miss
        hit = run(e._compute_qfim(circuit_fn, np.array([7.0]), 1))
        assert (hit.cache_hit, hit.n_circuit_executions, hit.computation_time_ms) == (True, 0, 0.0)
        hit.qfim[0, 0] = 99.0
        assert cached.qfim[0, 0] == pytest.approx(1.1)

    def test_fifo_eviction_and_sizes(self):
        e = NaturalGradientEstimator(ExactBackend(), cache_size=1)
        for fn in (circuit_fn, other_fn, circuit_fn, other_fn):
            run(e._compute_qfim(fn, np.zeros(2), 1))
        assert (e.cache_misses, e.cache_hits, len(e.qfim_cache)) == (4, 0, 1)
        e = NaturalGradientEstimator(ExactBackend(), cache_size=0)
        run(e._compute_qfim(circuit_fn, np.zeros(2), 1))
        run(e._compute_qfim(circuit_fn, np.zeros(2), 1))
        assert (e.cache_misses, len(e.qfim_cache)) == (2, 0)
        e = NaturalGradientEstimator(ExactBackend(), cache_size=2)
        for fn in (circuit_fn, other_fn, circuit_fn):
            run(e._compute_qfim(fn, np.zeros(2), 1))
        run(e._compute_qfim(fn, np.zeros(3), 1))  # a third key evicts the oldest insertion
        assert list(e.qfim_cache) == [e._get_cache_key(other_fn, np.zeros(2)), e._get_cache_key(circuit_fn, np.zeros(3))]

    def test_cache_off_needs_no_name(self):
        class Nameless:
            def __call__(self, params):
                return ry_circuit(params)

        e = NaturalGradientEstimator(ExactBackend(), use_qfim_cache=False)
        r = run(e.estimate_natural_gradient(Nameless(), np.array([0.1, 0.2]), cos_loss))
        assert r.n_circuit_executions == 4 and (e.cache_hits, e.cache_misses, e.qfim_cache) == (0, 0, {})
        e.use_qfim_cache = True
        with pytest.raises(AttributeError):
            run(e.estimate_natural_gradient(Nameless(), np.array([0.1, 0.2]), cos_loss))

    def test_hit_rate_and_clear(self):
        e = NaturalGradientEstimator(ExactBackend())
        for n in (1, 2, 3, 3):
            run(e._compute_qfim(circuit_fn, np.zeros(n), 1))
        assert e.get_statistics()["cache_hit_rate"] == 0.25 and e.get_statistics()["cache_size"] == 3
        e.clear_cache()
        assert e.get_statistics() == {"cache_size": 0, "cache_hits": 0, "cache_misses": 0, "cache_hit_rate": 0.0,
                                      "regularization": 0.01}
        run(e._compute_qfim(circuit_fn, np.zeros(1), 1))
        assert e.cache_misses == 1

    def test_hit_survives_a_log_handler_that_empties_the_cache(self):
        e = NaturalGradientEstimator(ExactBackend())

        class Clearing(logging.Handler):
            def emit(self, record):
                if "cache hit" in record.getMessage():
                    e.qfim_cache.clear()
                    gc.collect()

        handler = Clearing()
        log = logging.getLogger(LOGGER)
        level = log.level
        log.addHandler(handler)
        log.setLevel(logging.DEBUG)
        try:
            run(e._compute_qfim(circuit_fn, np.array([2.0]), 1))
            hit = run(e._compute_qfim(circuit_fn, np.array([5.0]), 1))
        finally:
            log.removeHandler(handler)
            log.setLevel(level)
        assert hit.cache_hit and e.qfim_cache == {}
        np.testing.assert_allclose(hit.qfim, [[1.2]])
