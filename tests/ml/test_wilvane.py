"""Batch-parallel and subsampled SPSA over the hardware-efficient layer: one submission of all
2·B circuits, values on an exact backend, run counts and seeded repeats on the mock backend, the
layer's parameters left as they were, result conversion and the subsample size control."""

import asyncio
import dataclasses
import logging
import math

import numpy as np
import pytest

from gradient_backends import ExactBackend, exact_probabilities
from lumenor.backends.korvain import CircuitBuilder, ExecutionResult
from lumenor.backends.lithmar import MockQuantumBackend
from lumenor.ml import wilvane
from lumenor.ml.lorvent import HardwareEfficientQuantumLayer
from lumenor.ml.vandrel import CircuitBatchManager
from lumenor.ml.wilvane import GradientResult, ParallelSPSAEstimator, SPSABatchGradientEstimator, SubsampledSPSAEstimator
from odd_mappings import ListItems

LOGGER = "lumenor.ml.wilvane"


def run(coro):
    return asyncio.run(coro)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


class RecordingManager(CircuitBatchManager):
    def __init__(self, backend):
        super().__init__(backend)
        self.batches = []

    async def execute_batch(self, *args, **kwargs):
        self.batches.append((args, kwargs))
        return await super().execute_batch(*args, **kwargs)


def first_prob(output, label):
    return float(output[0]) * (1 + label)


def expected_loss(layer, xs, ys, theta):
    saved = layer.parameters
    layer.parameters = theta
    total = 0.0
    for x, y in zip(xs, ys):
        probs = exact_probabilities(layer.build_circuit(x))
        n = layer.n_qubits
        out = np.array([probs.get(format(i, f"0{n}b"), 0.0) for i in range(2 ** n)])
        total += first_prob(out, y)
    layer.parameters = saved
    return total / len(xs)


@pytest.fixture
def exact():
    return ExactBackend()


@pytest.fixture
def layer(exact):
    np.random.seed(0)
    return HardwareEfficientQuantumLayer(2, 2, exact)


XS = np.array([[0.1, 0.7], [0.9, 0.2], [0.4, 0.5]])
YS = np.array([0, 1, 2])


class TestModule:
    def test_record_alias_and_logger(self):
        assert wilvane.logger.name == LOGGER
        assert SPSABatchGradientEstimator is ParallelSPSAEstimator
        assert issubclass(SubsampledSPSAEstimator, ParallelSPSAEstimator)
        assert [f.name for f in dataclasses.fields(GradientResult)] == [
            "gradients", "function_value", "n_circuit_executions", "computation_time_ms", "method", "metadata"]
        r = GradientResult(gradients=np.zeros(1), function_value=0.0, n_circuit_executions=0, computation_time_ms=0.0)
        assert (r.method, r.metadata) == ("spsa_parallel_batch", None)

    def test_construction(self, exact):
        e = ParallelSPSAEstimator(exact, c_initial=1)
        assert isinstance(e.batch_manager, CircuitBatchManager) and e.batch_manager.backend is exact
        assert (e.c_decay, e.a_decay, e.c_initial, e.a_initial) == (0.101, 0.602, 1.0, 0.01)
        assert (e.iteration, e.total_circuits, e.total_time_ms) == (0, 0, 0.0)
        assert not hasattr(e, "_current_full_model")
        manager = CircuitBatchManager(exact)
        assert ParallelSPSAEstimator(exact, manager).batch_manager is manager
        with pytest.raises(TypeError):
            ParallelSPSAEstimator(exact, None, "slow")
        s = SubsampledSPSAEstimator(exact, subsample_size=3.9, c_initial=0.2)
        assert (s.subsample_size, s.c_initial, s.c_decay) == (3, 0.2, 0.101)
        with pytest.raises(TypeError, match="unexpected keyword argument 'momentum'"):
            SubsampledSPSAEstimator(exact, momentum=0.9)
        with pytest.raises(TypeError, match="subsample_size"):
            SubsampledSPSAEstimator(exact, subsample_size="five")

    def test_gains(self, exact):
        e = ParallelSPSAEstimator(exact)
        assert e.get_gain_parameters(0) == (0.1, 0.01)
        assert e.get_gain_parameters(9) == pytest.approx((0.1 / 10 ** 0.101, 0.01 / 10 ** 0.602))
        with pytest.raises(TypeError, match="iteration"):
            e.get_gain_parameters(None)


class TestParallelEstimate:
    def test_value_against_exact_distributions(self, exact, layer):
        manager = RecordingManager(exact)
        e = ParallelSPSAEstimator(exact, manager)
        theta = layer.parameters.copy()
        np.random.seed(4)
        r = run(e.estimate_batch_gradient(layer, XS, YS, first_prob, shots=100000))
        np.random.seed(4)
        delta = np.random.choice([-1, 1], size=len(theta))
        lp = expected_loss(layer, XS, YS, theta + 0.1 * delta)
        lm = expected_loss(layer, XS, YS, theta - 0.1 * delta)
        # counts are the exact probabilities rounded to 1/100000
        np.testing.assert_allclose(r.gradients, (lp - lm) / 0.2 * delta, atol=1e-3)
        assert r.function_value == pytest.approx((lp + lm) / 2, abs=1e-4)
        np.testing.assert_array_equal(layer.parameters, theta)
        (args, kwargs), = manager.batches
        assert args == () and kwargs["shots"] == 100000 and kwargs["wait_for_results"] is True
        assert len(kwargs["circuits"]) == 6 and r.n_circuit_executions == 6
        assert list(r.metadata) == ["iteration", "c_k", "a_k", "batch_size", "loss_plus", "loss_minus", "perturbation_norm"]
        assert (r.metadata["iteration"], r.metadata["c_k"], r.metadata["a_k"], r.metadata["batch_size"]) == (1, 0.1, 0.01, 3)
        assert r.metadata["perturbation_norm"] == pytest.approx(math.sqrt(8))
        assert (e.iteration, e.total_circuits) == (1, 6) and e._current_full_model is layer

    def test_circuits_i_and_b_plus_i_belong_to_sample_i(self, exact, layer):
        manager = RecordingManager(exact)
        run(ParallelSPSAEstimator(exact, manager).estimate_batch_gradient(layer, XS, YS, first_prob))
        circuits = manager.batches[0][1]["circuits"]
        encodings = [[g.parameters["angle"] for g in c.gates[:2]] for c in circuits]
        assert encodings[:3] == encodings[3:]
        assert len({tuple(e) for e in encodings}) == 3

    def test_all_circuits_run_at_once(self, layer):
        slow = ExactBackend(latency=0.03)
        run(ParallelSPSAEstimator(slow).estimate_batch_gradient(layer, XS, YS, first_prob))
        assert slow.max_in_flight == 6

    def test_seeded_repeats_on_the_mock_backend(self):
        def estimate():
            np.random.seed(9)
            mock = MockQuantumBackend()
            layer = HardwareEfficientQuantumLayer(2, 1, mock)
            e = ParallelSPSAEstimator(mock)
            return [run(e.estimate_batch_gradient(layer, XS, YS, first_prob, shots=200)).gradients for _ in range(2)]

        for a, b in zip(estimate(), estimate()):
            np.testing.assert_array_equal(a, b)

    def test_second_estimate_uses_the_next_gain(self, exact, layer):
        e = ParallelSPSAEstimator(exact)
        run(e.estimate_batch_gradient(layer, XS, YS, first_prob))
        r = run(e.estimate_batch_gradient(layer, XS, YS, first_prob))
        assert r.metadata["c_k"] == pytest.approx(0.1 / 2 ** 0.101) and r.metadata["iteration"] == 2

    def test_model_with_a_layer_member_and_output_dim(self, exact, layer):
        class Model:
            cordavel = layer
            output_dim = 2

        seen = []
        r = run(ParallelSPSAEstimator(exact).estimate_batch_gradient(Model(), XS, YS, lambda o, y: seen.append(len(o)) or 0.0))
        assert seen == [2] * 6 and r.gradients.shape == (8,)

    def test_fewer_labels_than_samples(self, exact, layer):
        e = ParallelSPSAEstimator(exact)
        np.random.seed(1)
        r = run(e.estimate_batch_gradient(layer, XS, YS[:1], lambda o, y: 3.0))
        assert r.metadata["loss_plus"] == pytest.approx(1.0)  # one term of 3.0, divided by B = 3

    def test_empty_batch_fails_with_division_by_zero(self, exact, layer):
        e = ParallelSPSAEstimator(exact)
        with pytest.raises(ZeroDivisionError):
            run(e.estimate_batch_gradient(layer, XS[:0], YS[:0], first_prob))
        assert (e.iteration, e.total_circuits) == (0, 0)

    def test_build_failure_restores_the_parameters(self, exact, layer):
        theta = layer.parameters.copy()
        calls = []
        real = layer.build_circuit

        class Layer:
            parameters = theta.copy()

            def build_circuit(self, x):
                calls.append(1)
                if len(calls) == 2:
                    raise RuntimeError("bad sample")
                return real(x)

        model = Layer()
        original = model.parameters
        with pytest.raises(RuntimeError, match="bad sample"):
            run(ParallelSPSAEstimator(exact).estimate_batch_gradient(model, XS, YS, first_prob))
        np.testing.assert_array_equal(model.parameters, original)
        assert exact.calls == []

    def test_loss_failure_leaves_counters_and_parameters(self, exact, layer):
        theta = layer.parameters.copy()
        e = ParallelSPSAEstimator(exact)

        def bad(o, y):
            raise KeyError("label")

        with pytest.raises(KeyError):
            run(e.estimate_batch_gradient(layer, XS, YS, bad))
        np.testing.assert_array_equal(layer.parameters, theta)
        assert (e.iteration, e.total_circuits, e.total_time_ms) == (0, 0, 0.0)
        assert e._current_full_model is layer

    def test_log_lines(self, exact, layer, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        run(ParallelSPSAEstimator(exact).estimate_batch_gradient(layer, XS, YS, first_prob))
        assert messages(caplog, logging.DEBUG) == ["Building 6 circuits for batch gradient..."]
        first, last = messages(caplog, logging.INFO)
        assert first == "SPSA batch gradient: Submitting 6 circuits (batch_size=3, perturbations=2)"
        assert last.startswith("SPSA batch gradient: loss=") and ", circuits=6, throughput=" in last
        assert last.endswith(" circuits/s")


class TestProcessResult:
    @pytest.mark.parametrize("counts, expected", [
        ({"00": 3, "11": 1}, [0.75, 0, 0, 0.25]), ({"10": 2, "01": 2}, [0, 0.5, 0.5, 0]), ({"1": 5}, [0, 1.0]),
    ])
    def test_counts_over_their_sum(self, exact, counts, expected):
        class Plain:
            parameters = np.zeros(1)

        out = ParallelSPSAEstimator(exact)._process_result(Plain(), ExecutionResult(counts, {}, 999))
        np.testing.assert_allclose(out, expected)

    def test_layer_conversion_and_output_dim(self, exact, layer):
        e = ParallelSPSAEstimator(exact)
        result = ExecutionResult({"01": 250, "11": 750}, {}, 1000)
        np.testing.assert_allclose(e._process_result(layer, result), [0, 0.25, 0, 0.75])

        class Model:
            cordavel = layer
            output_dim = 8

        np.testing.assert_allclose(e._process_result(Model(), result), [0, 0.25, 0, 0.75])

    def test_refusals(self, exact):
        class Plain:
            pass

        e = ParallelSPSAEstimator(exact)
        with pytest.raises(ValueError, match="^Cannot process result without counts or _process_measurements method$"):
            e._process_result(Plain(), object())
        with pytest.raises(RuntimeError):
            e._process_result(Plain(), ExecutionResult({}, {}, 0))

    def test_counts_whose_items_are_lists(self, exact):
        class Plain:
            parameters = np.zeros(1)

        class Result:
            counts = ListItems({"00": 3, "11": 1})

        out = ParallelSPSAEstimator(exact)._process_result(Plain(), Result())
        np.testing.assert_allclose(out, [0.75, 0, 0, 0.25])


class TestSubsampled:
    def test_counts_metadata_and_draw_order(self, exact, layer):
        xs = np.linspace(0, 1, 20).reshape(10, 2)
        ys = np.arange(10)
        manager = RecordingManager(exact)
        s = SubsampledSPSAEstimator(exact, manager)
        np.random.seed(21)
        r = run(s.estimate_batch_gradient(layer, xs, ys, first_prob))
        np.random.seed(21)
        indices = np.random.choice(10, 5, replace=False)
        delta = np.random.choice([-1, 1], size=8)
        (args, kwargs), = manager.batches
        circuits = args[0]
        assert len(circuits) == 10 and kwargs == {"shots": 1000}
        encoded = [round(c.gates[0].parameters["angle"], 9) for c in circuits[:5]]
        lo_hi = [(x - x.min()) / (x.max() - x.min() + 1e-8) * math.pi for x in xs[indices]]
        assert encoded == [round(v[0], 9) for v in lo_hi]
        theta = layer.parameters
        for c, sign in ((circuits[0], 1), (circuits[5], -1)):
            angles = [g.parameters["angle"] for g in c.gates[2:] if g.parameters]
            np.testing.assert_allclose(angles, theta + sign * 0.1 * delta)
        assert (r.n_circuit_executions, r.method) == (10, "spsa_subsampled")
        assert r.metadata == {"iteration": 1, "subsample_size": 5, "full_batch_size": 10, "subsample_ratio": 0.5,
                              "c_k": 0.1, "a_k": 0.01}
        assert s.total_circuits == 10

    def test_small_batch_uses_every_sample(self, exact, layer):
        r = run(SubsampledSPSAEstimator(exact, c_initial=0.2).estimate_batch_gradient(layer, XS, YS, first_prob))
        assert r.n_circuit_executions == 6
        assert (r.metadata["subsample_size"], r.metadata["subsample_ratio"], r.metadata["c_k"]) == (3, 1.0, 0.2)

    def test_plain_lists_and_empty_batches_fail(self, exact, layer):
        s = SubsampledSPSAEstimator(exact)
        with pytest.raises(TypeError):
            run(s.estimate_batch_gradient(layer, XS.tolist(), YS.tolist(), first_prob))
        with pytest.raises(ZeroDivisionError):
            run(s.estimate_batch_gradient(layer, XS[:0], YS[:0], first_prob))
        s.subsample_size = 0
        with pytest.raises(ZeroDivisionError):
            run(s.estimate_batch_gradient(layer, XS, YS, first_prob))
        assert (s.iteration, s.total_circuits) == (0, 0)

    @pytest.mark.parametrize("start, variance, end, line", [
        (5, 0.2, 6, "Increasing subsample size: 5 → 6 (variance=0.2000)"),
        (10, 0.2, 10, None),
        (15, 0.2, 10, "Increasing subsample size: 15 → 10 (variance=0.2000)"),
        (5, 0.01, 4, "Decreasing subsample size: 5 → 4 (variance=0.0100)"),
        (2, 0.01, 2, None),
        (1, 0.01, 2, "Decreasing subsample size: 1 → 2 (variance=0.0100)"),
        (5, 0.1, 5, None), (5, 0.05, 5, None), (5, 0.07, 5, None),
    ])
    def test_adjust_subsample_size(self, exact, start, variance, end, line, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        s = SubsampledSPSAEstimator(exact, subsample_size=start)
        s.adjust_subsample_size(variance)
        assert s.subsample_size == end
        assert messages(caplog, logging.INFO) == ([line] if line else [])


@pytest.mark.parametrize("estimator", [ParallelSPSAEstimator, SubsampledSPSAEstimator])
def test_a_zero_perturbation_gain_is_refused_before_anything_is_built(exact, layer, estimator):
    e = estimator(exact, c_initial=0.0)
    before = layer.parameters.copy()
    with pytest.raises(ValueError, match="c_k"):
        run(e.estimate_batch_gradient(layer, XS, YS, first_prob))
    assert exact.calls == [] and e.iteration == 0 and e.total_circuits == 0
    np.testing.assert_array_equal(layer.parameters, before)
