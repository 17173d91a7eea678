"""The adaptive batch scheduler and the circuit complexity estimator."""

import math
import time

import numpy as np
import pytest

cirq = pytest.importorskip("cirq")

from lumenor.optimization.jandrovel import AdaptiveBatchScheduler, CircuitComplexityEstimator  # noqa: E402


def sizes(s, depth, n, complexity=None):
    return [s.get_batch_size(depth, complexity) for _ in range(n)]


class TestScheduler:
    def test_defaults(self):
        s = AdaptiveBatchScheduler()
        assert (s.min_batch_size, s.max_batch_size, s.target_latency_ms, s.learning_rate, s.history_size) == \
               (1, 100, 100.0, 0.1, 100)
        assert s.current_batch_size == 1 and len(s.history) == 0 and s.history.maxlen == 100
        assert (s.total_batches, s.total_circuits, s.total_time_ms) == (0, 0, 0)

    def test_fresh_recommendations(self):
        assert AdaptiveBatchScheduler().get_batch_size(0) == 1
        assert AdaptiveBatchScheduler().get_batch_size(5) == 1

    def test_smoothing_toward_a_larger_base_stalls_at_91(self):
        expected = [10, 19, 27, 34, 40, 46, 51, 55, 59, 63, 66, 69, 72, 74, 76, 78, 80, 82, 83, 84, 85, 86,
                    87, 88, 89, 90, 91, 91, 91]
        assert sizes(AdaptiveBatchScheduler(), 100, len(expected)) == expected

    def test_smoothing_down_arrives(self):
        s = AdaptiveBatchScheduler()
        s.current_batch_size = 100
        got = sizes(s, 0, 60)
        assert got[:7] == [90, 81, 73, 65, 58, 52, 46] and got[-1] == 1

    def test_complexity_shrinks_the_base(self):
        s = AdaptiveBatchScheduler(learning_rate=1.0)
        assert s.get_batch_size(100, 50.0) == int(100 * math.exp(-0.5)) == 60
        assert AdaptiveBatchScheduler().get_batch_size(100, 50.0) == 6

    @pytest.mark.parametrize("depth, base", [(9, 2), (10, 10), (49, 49), (50, 50), (200, 100), (-3, 1)])
    def test_depth_boundaries(self, depth, base):
        assert AdaptiveBatchScheduler(learning_rate=1.0).get_batch_size(depth) == base

    @pytest.mark.parametrize("records, latency, base", [
        (10, 500.0, 50), (11, 150.0, 50), (11, 50.0, 50), (11, 150.1, 40), (11, 49.9, 60),
    ])
    def test_latency_rule(self, records, latency, base):
        s = AdaptiveBatchScheduler(learning_rate=1.0)
        for _ in range(records):
            s.record_execution(1, latency)
        assert s.get_batch_size(50) == base

    def test_min_above_max_wins(self):
        assert AdaptiveBatchScheduler(min_batch_size=7, max_batch_size=3).get_batch_size(100) == 7

    def test_record_and_stats(self, monkeypatch):
        monkeypatch.setattr(time, "time", lambda: 123.0)
        s = AdaptiveBatchScheduler()
        assert s.stats() == {"total_batches": 0, "total_circuits": 0, "avg_throughput": 0, "current_batch_size": 1}
        s.record_execution(10, 50, 3)
        assert s.history[0] == {"batch_size": 10, "latency_ms": 50.0, "circuit_complexity": 3.0,
                                "timestamp": 123.0, "throughput": 200.0}
        for i in range(24):
            s.record_execution(i + 1, 10.0 * (i + 1))
        st = s.stats()
        recent = list(s.history)[-20:]
        assert st["history_size"] == 25 and st["total_batches"] == 25
        assert st["recent_avg_latency_ms"] == np.mean([r["latency_ms"] for r in recent])
        assert st["recent_avg_throughput"] == np.mean([r["throughput"] for r in recent])
        assert st["total_time_sec"] == s.total_time_ms / 1000
        assert st["avg_throughput"] == s.total_circuits / (s.total_time_ms / 1000)
        assert list(st) == ["total_batches", "total_circuits", "total_time_sec", "avg_throughput",
                            "current_batch_size", "recent_avg_latency_ms", "recent_avg_throughput", "history_size"]

    def test_history_is_bounded(self):
        s = AdaptiveBatchScheduler()
        for _ in range(150):
            s.record_execution(1, 1.0)
        assert s.stats()["history_size"] == 100 and s.stats()["total_batches"] == 150

    def test_zero_latency_records_nothing(self):
        s = AdaptiveBatchScheduler()
        with pytest.raises(ZeroDivisionError):
            s.record_execution(3, 0)
        assert s.total_batches == 0 and len(s.history) == 0

    def test_history_size_edge_cases(self):
        with pytest.raises(ValueError):
            AdaptiveBatchScheduler(history_size=-1)
        s = AdaptiveBatchScheduler(history_size=0)
        s.record_execution(1, 1.0)
        assert list(s.stats()) == ["total_batches", "total_circuits", "avg_throughput", "current_batch_size"]

    def test_reset(self):
        s = AdaptiveBatchScheduler(min_batch_size=3, max_batch_size=30)
        s.get_batch_size(100)
        s.record_execution(5, 5.0)
        s.reset()
        assert s.current_batch_size == 3 and len(s.history) == 0 and s.history.maxlen == 100
        assert (s.total_batches, s.total_circuits, s.total_time_ms, s.max_batch_size) == (0, 0, 0, 30)

    @pytest.mark.parametrize("call", [
        lambda: AdaptiveBatchScheduler(min_batch_size="1"),
        lambda: AdaptiveBatchScheduler(learning_rate="fast"),
        lambda: AdaptiveBatchScheduler().get_batch_size(None),
        lambda: AdaptiveBatchScheduler().get_batch_size(1, "high"),
        lambda: AdaptiveBatchScheduler().record_execution(1, "slow"),
    ])
    def test_argument_types(self, call):
        with pytest.raises(TypeError):
            call()


class TestEstimator:
    q = cirq.LineQubit.range(3)

    @pytest.mark.parametrize("ops, n, expected", [
        ([], 2, 0.0),
        ([cirq.H(q[0])], 1, 1.0),
        ([cirq.H(q[0]), cirq.CNOT(q[0], q[1])], 2, 11 * np.log2(3)),
        ([cirq.TOFFOLI(*q)], 3, 100.0),
        ([cirq.S(q[0])], 1, 5.0),
    ])
    def test_figures(self, ops, n, expected):
        c = cirq.Circuit(ops) if ops else cirq.Circuit()
        if not ops:
            class Empty:
                def all_qubits(self):
                    return set(range(n))

                def __iter__(self):
                    return iter([])
            c = Empty()
        assert CircuitComplexityEstimator().estimate(c) == pytest.approx(expected)

    def test_parameters_after_the_name_are_cut_and_case_matters(self):
        class Gate:
            def __init__(self, text):
                self.text = text

            def __str__(self):
                return self.text

        class Op:
            def __init__(self, text):
                self.gate = Gate(text) if text is not None else None

        class Circuit:
            def __init__(self, *texts):
                self.ops = [Op(t) for t in texts]

            def all_qubits(self):
                return {0}

            def __iter__(self):
                return iter([self.ops])

        e = CircuitComplexityEstimator()
        assert e.estimate(Circuit("RX(0.5)")) == 2.0
        assert e.estimate(Circuit("cnot")) == 5.0
        assert e.estimate(Circuit(None)) == 5.0
        e.gate_costs["cnot"] = 7
        assert e.estimate(Circuit("cnot")) == 7.0 and CircuitComplexityEstimator().estimate(Circuit("cnot")) == 5.0

    @pytest.mark.parametrize("bad", [None, 3, object()])
    def test_unreadable_circuits_give_fifty(self, bad):
        assert CircuitComplexityEstimator().estimate(bad) == 50.0

    def test_result_is_numpys_float(self):
        assert type(CircuitComplexityEstimator().estimate(cirq.Circuit(cirq.H(self.q[0])))) is np.float64
