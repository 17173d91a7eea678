"""Adaptive measurement policy and early-stopping measurement, with a real simulator."""

import asyncio
import collections
import dataclasses
import logging
import math
import re

import numpy as np
import pytest

from lumenor.storage.galdrin import (AdaptiveMeasurementPolicy, CombinedAdaptiveMeasurement,
                                     EarlyStoppingMeasurement, MeasurementResult)

LOGGER = "lumenor.storage.galdrin"


class TestPolicy:
    def test_configs_of_a_fresh_policy(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        p = AdaptiveMeasurementPolicy()
        assert caplog.messages == ["Initialized AdaptiveMeasurementPolicy: bases=['X', 'Y', 'Z'], shots=1024, "
                                   "min_bases=1, threshold=0.95"]
        assert p.get_measurement_config("exploration") == {"bases": ["X", "Y", "Z"], "shots": 4096,
                                                           "early_stop_confidence": 0.95}
        assert p.get_measurement_config("exploration")["bases"] is p.available_bases
        conv = p.get_measurement_config()
        assert conv == {"bases": ["X", "Y", "Z"], "shots": 1024, "early_stop_confidence": 0.95}
        assert conv["bases"] is p.active_bases
        assert p.get_measurement_config("refinement")["bases"] == ["X"]
        assert p.get_measurement_config("warmup") == conv
        with pytest.raises(TypeError):
            p.get_measurement_config(None)

    def test_construction(self):
        bases = ["Z", "X"]
        p = AdaptiveMeasurementPolicy(initial_bases=bases, initial_shots=1500.9)
        assert p.available_bases is bases and p.active_bases == bases and p.active_bases is not bases
        assert p.current_shots == 1500
        assert AdaptiveMeasurementPolicy(initial_bases=[]).available_bases == ["X", "Y", "Z"]
        with pytest.raises(TypeError):
            AdaptiveMeasurementPolicy(initial_bases=("X",))
        with pytest.raises(TypeError, match="Argument 'min_shots' has incorrect type"):
            AdaptiveMeasurementPolicy(min_shots="1")

    def test_increase(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        p = AdaptiveMeasurementPolicy()
        caplog.clear()
        for _ in range(9):
            p.update_policy(1.0)
        assert p.current_shots == 1024 and caplog.messages == []
        p.update_policy(1.0)
        assert p.current_shots == 1228
        assert caplog.messages == ["Iteration 10: Adapted measurement policy (variance=1.0000): "
                                   "shots: 1024 \u2192 1228, bases: 3 \u2192 3 [Total saved: -204 shots]"]
        seen = [p.current_shots]
        for _ in range(8):
            p.update_policy(1.0)
            seen.append(p.current_shots)
        assert seen == [1228, 1473, 1767, 2120, 2544, 3052, 3662, 4096, 4096]

    def test_decrease_drops_bases(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        p = AdaptiveMeasurementPolicy()
        handed_out = p.get_measurement_config()["bases"]
        for _ in range(10):
            p.update_policy(0.01)
        assert p.current_shots == 921 and p.active_bases == ["X", "Y"]
        assert caplog.messages[-1].endswith("bases: 3 \u2192 2 [Total saved: 103 shots]")
        assert handed_out == ["X", "Y", "Z"]
        p.update_policy(0.01)
        p.update_policy(0.01)
        assert (p.current_shots, p.active_bases, p.total_shots_saved) == (745, ["X"], 279)

    @pytest.mark.parametrize("value,shots,bases", [(0.07, 921, 3), (0.3, 1024, 3), (0.5, 1024, 3),
                                                   (0.1, 1024, 3), (0.05, 921, 3), (float("nan"), 1024, 3),
                                                   (float("inf"), 1228, 3)])
    def test_bands(self, value, shots, bases):
        p = AdaptiveMeasurementPolicy()
        for _ in range(10):
            p.update_policy(value)
        assert (p.current_shots, len(p.active_bases)) == (shots, bases)

    def test_window_mean_counts(self):
        p = AdaptiveMeasurementPolicy()
        for _ in range(9):
            p.update_policy(1.0)
        p.update_policy(0.0)
        assert p.current_shots == 1228

    def test_floor(self, caplog):
        p = AdaptiveMeasurementPolicy(min_bases=0)
        for _ in range(30):
            p.update_policy(0.0)
        assert p.current_shots == 256 and p.active_bases == []

    def test_statistics_and_reset(self, caplog):
        p = AdaptiveMeasurementPolicy()
        assert p.get_statistics() == {"iterations": 0}
        values = [0.2, 0.4, 0.1, 0.3, 0.25]
        for v in values:
            p.update_policy(v)
        s = p.get_statistics()
        assert list(s) == ["iterations", "current_shots", "active_bases", "mean_variance", "total_shots_saved",
                           "avg_shots_per_iteration"]
        assert s["iterations"] == 5 and s["active_bases"] == 3
        assert s["mean_variance"] == np.mean(values) and isinstance(s["mean_variance"], np.floating)
        assert s["avg_shots_per_iteration"] == 1024.0
        history = p.gradient_variance_history
        for _ in range(10):
            p.update_policy(0.01)
        caplog.set_level(logging.INFO, LOGGER)
        p.reset()
        assert caplog.messages == ["Reset AdaptiveMeasurementPolicy"]
        assert p.gradient_variance_history is history and history == []
        assert (p.current_shots, p.active_bases, p.iteration, p.total_shots_saved) == (1024, ["X", "Y", "Z"], 0, 0)
        for _ in range(9):
            p.update_policy(0.01)
        assert p.current_shots == 1024


class Constant:
    def __init__(self):
        self.calls = []

    async def measure_async(self, circuit, shots):
        self.calls.append(shots)
        return {"0": shots}

    def run(self, circuit, shots):
        raise AssertionError("run must not be used when measure_async exists")


class Even:
    def __init__(self):
        self.calls = []

    def run(self, circuit, shots, **kw):
        self.calls.append((shots, kw))
        return {"00": shots // 2, "11": shots - shots // 2}


class Result:
    def __init__(self, counts):
        self.counts = counts


class RunAsync:
    async def run_async(self, circuit, shots):
        await asyncio.sleep(0)
        return Result(collections.Counter({"1": shots}))


class Greedy:
    """A backend that ignores the shots asked for."""

    def run(self, circuit, shots):
        return {"0": 10 * shots, "1": shots}


def unavailable(name):
    """A property that raises RuntimeError (not AttributeError)."""

    def read(self):
        raise RuntimeError(f"{name} is unavailable")

    return property(read)


def measure(m, backend, circuit="circuit", max_shots=1024, **kw):
    return asyncio.run(m.measure_with_early_stop(circuit, max_shots, backend, **kw))


class TestEarlyStopping:
    def test_certain_outcome_stops_at_min_shots(self):
        m = EarlyStoppingMeasurement()
        backend = Constant()
        r = measure(m, backend)
        assert backend.calls == [50, 50]
        assert (r.counts, r.shots, r.early_stopped, r.confidence, r.bases_used) == ({"0": 100}, 100, True, 1.0, None)
        assert r.execution_time_ms >= 0
        stats = m.get_statistics()
        assert stats == {"total_measurements": 1, "early_stops": 1, "early_stop_rate": 1.0,
                         "avg_shots_executed": 100.0, "avg_shots_budgeted": 1024.0, "total_shots_saved": 924,
                         "savings_rate": 0.90234375}

    def test_even_split_uses_the_budget(self):
        backend = Even()
        r = measure(EarlyStoppingMeasurement(), backend, extra=1)
        assert [c[0] for c in backend.calls] == [50] * 20 + [24]
        assert all(c[1] == {"extra": 1} for c in backend.calls)
        assert (r.shots, r.early_stopped) == (1024, False)
        assert r.confidence == pytest.approx(1 - 3.92 * math.sqrt(0.25 / 1024))
        assert r.confidence == pytest.approx(0.93875)

    def test_run_async_and_counts_objects(self):
        r = measure(EarlyStoppingMeasurement(), RunAsync(), max_shots=200)
        assert r.counts == {"1": 100} and r.early_stopped

    def test_more_counts_than_shots_is_no_confidence(self):
        m = EarlyStoppingMeasurement()
        r = measure(m, Greedy(), max_shots=300)
        assert r.shots == 300 and not r.early_stopped and r.confidence == 0.0
        assert m._compute_confidence({"0": 500}, 100) == 0.0

    @pytest.mark.parametrize("counts,total,want", [({}, 100, 0.0), ({"0": 5}, 0, 0.0), ({"0": 100}, 100, 1.0),
                                                   ({"0": 50, "1": 50}, 100, 1 - 3.92 * 0.05),
                                                   ({"0": 1, "1": 999}, 1000,
                                                    1 - 3.92 * math.sqrt(0.999 * 0.001 / 1000))])
    def test_confidence(self, counts, total, want):
        assert EarlyStoppingMeasurement()._compute_confidence(counts, total) == pytest.approx(want)

    def test_confidence_thresholds_from_the_binomial_bound(self):
        m = EarlyStoppingMeasurement()
        conf = lambda p, n: m._compute_confidence({"a": round(p * n), "b": n - round(p * n)}, n)
        assert conf(0.5, 1536) < 0.95 <= conf(0.5, 1538)

    def test_argument_and_backend_errors(self):
        m = EarlyStoppingMeasurement()
        with pytest.raises(TypeError):
            m._compute_confidence(collections.Counter({"0": 1}), 1)
        with pytest.raises(TypeError):
            measure(m, Even(), shots=5)
        with pytest.raises(AttributeError):
            measure(m, object())
        assert m.get_statistics() == {"total_measurements": 0}

        class NoneBackend:
            def run(self, circuit, shots):
                return None

        with pytest.raises(AttributeError):
            measure(m, NoneBackend())

    def test_counts_that_change_while_read(self):
        counts = {}

        class Count(int):
            def __gt__(self, other):  # compared with the largest so far: empties the counts
                counts.clear()
                return int(self) > other

        counts.update({str(i): Count(i + 1) for i in range(5)})
        assert EarlyStoppingMeasurement()._compute_confidence(counts, 100) == pytest.approx(
            1 - 3.92 * math.sqrt(0.05 * 0.95 / 100))

    def test_batches_whose_items_are_lists_that_change(self):
        class Key(str):
            def __hash__(self):  # hashed as the batch is added up: empties its own item
                item.clear()
                return str.__hash__(self)

        item = []

        class Counts:
            def items(self):
                item[:] = [Key("0"), 10]
                return [item]

        class Backend:
            def run(self, circuit, shots):
                return Counts()

        r = measure(EarlyStoppingMeasurement(min_shots=1, check_interval=10), Backend(), max_shots=10)
        assert r.counts == {"0": 10} and r.shots == 10

    @pytest.mark.parametrize("item", [
        lambda: 5,
        lambda: ("0",),
        lambda: ("0", 1, 2),
        lambda: "abc",
        lambda: iter(["0"]),
        lambda: (v if v < 2 else 1 / 0 for v in range(3)),
    ], ids=["not iterable", "one value", "three values", "text", "short iterator", "iterator that raises"])
    def test_items_that_are_not_pairs_fail_as_unpacking_them_fails(self, item):
        try:
            key, count = item()
        except Exception as e:  # the interpreter's own error for `key, count = item`
            expected = e

        class Backend:
            def run(self, circuit, shots):
                return type("Counts", (), {"items": lambda self: [item()]})()

        with pytest.raises(type(expected), match=f"^{re.escape(str(expected))}$"):
            measure(EarlyStoppingMeasurement(), Backend())

    @pytest.mark.parametrize("make, kw", [
        (lambda: type("Backend", (), {"measure_async": unavailable("measure_async")})(), {}),
        (lambda: type("Backend", (), {"run_async": unavailable("run_async")})(), {}),
        (lambda: type("Backend", (), {"run": lambda self, circuit, shots: type(
            "Result", (), {"counts": unavailable("counts")})()})(), {}),
        # `shots` given twice: the error names the backend's run, whose name raises.
        (lambda: type("Backend", (), {"run": type("Run", (), {"__name__": unavailable("__name__"),
                                                              "__call__": lambda self, circuit, shots: {}})()})(),
         {"shots": 5}),
    ], ids=["measure_async", "run_async", "result counts", "name of run"])
    def test_an_attribute_that_raises_passes_its_error_on(self, make, kw):
        # Only AttributeError means that a backend or a result lacks the attribute.
        with pytest.raises(RuntimeError, match=r"^\w+ is unavailable$"):
            measure(EarlyStoppingMeasurement(), make(), **kw)

    def test_zero_budget_and_min_shots_above_budget(self):
        m = EarlyStoppingMeasurement()
        r = measure(m, Constant(), max_shots=0)
        assert (r.counts, r.shots, r.early_stopped, r.confidence) == ({}, 0, False, 0.0)
        assert m.total_measurements == 1 and m.total_shots_budgeted == 0
        assert m.get_statistics()["savings_rate"] == 0
        backend = Constant()
        r = measure(EarlyStoppingMeasurement(min_shots=500), backend, max_shots=400)
        assert r.shots == 400 and not r.early_stopped

    @pytest.mark.parametrize("interval", [0, -5])
    def test_check_interval_must_be_positive(self, interval):
        with pytest.raises(ValueError, match="check_interval"):
            EarlyStoppingMeasurement(check_interval=interval)

    def test_is_a_coroutine_function_and_reset(self, caplog):
        assert asyncio.iscoroutinefunction(EarlyStoppingMeasurement.measure_with_early_stop)
        m = EarlyStoppingMeasurement()
        measure(m, Constant())
        caplog.set_level(logging.INFO, LOGGER)
        m.reset_statistics()
        assert caplog.messages == ["Reset EarlyStoppingMeasurement statistics"]
        assert m.get_statistics() == {"total_measurements": 0}

    def test_concurrent_measurements(self):
        m = EarlyStoppingMeasurement()

        async def both():
            return await asyncio.gather(m.measure_with_early_stop(1, 1024, RunAsync()),
                                        m.measure_with_early_stop(2, 100, Even()))

        a, b = asyncio.run(both())
        assert a.shots == 100 and b.shots == 100
        assert m.total_measurements == 2 and m.total_shots_executed == 200

    def test_record(self):
        assert [f.name for f in dataclasses.fields(MeasurementResult)] == [
            "counts", "shots", "early_stopped", "confidence", "execution_time_ms", "bases_used"]
        assert MeasurementResult({"0": 1}, 1) == MeasurementResult(counts={"0": 1}, shots=1, early_stopped=False)


class QsimAdapter:
    """The two lines a caller writes to measure on a landed backend."""

    def __init__(self, backend):
        self.backend = backend

    def run(self, circuit, shots):
        return self.backend.execute(circuit, shots=shots).counts


@pytest.fixture(scope="module")
def qsim():
    pytest.importorskip("qsimcirq")
    from lumenor.backends.tellumar import QsimBackend

    backend = QsimBackend()
    asyncio.run(backend.initialize())
    return QsimAdapter(backend)


def test_on_the_qsim_simulator(qsim):
    from lumenor.core import GateType, UnifiedCircuit

    certain = UnifiedCircuit(2)
    certain.add_gate(GateType.X, [0])
    r = measure(EarlyStoppingMeasurement(), qsim, certain)
    bell = UnifiedCircuit(2)
    bell.add_gate(GateType.H, [0])
    bell.add_gate(GateType.CNOT, [0, 1])
    s = measure(EarlyStoppingMeasurement(), qsim, bell)
    assert (r.shots, r.early_stopped, r.confidence, sum(r.counts.values())) == (100, True, 1.0, 100)
    assert len(r.counts) == 1
    assert (s.shots, s.early_stopped) == (1024, False) and sum(s.counts.values()) == 1024
    assert set(s.counts) == {"00", "11"}


class TestCombined:
    def test_fresh_and_savings(self):
        c = CombinedAdaptiveMeasurement()
        assert c.get_combined_statistics() == {"policy": {"iterations": 0}, "kelmish": {"total_measurements": 0}}
        for _ in range(10):
            c.policy.update_policy(0.01)
        savings = c.get_combined_statistics()["estimated_total_savings"]
        assert savings == {"policy_reduction": 0.400390625, "early_stop_reduction": 0,
                           "combined_reduction": 0.400390625}
        measure(c.early_stop, Constant())
        savings = c.get_combined_statistics()["estimated_total_savings"]
        assert savings["combined_reduction"] == pytest.approx(1 - (1 - 0.400390625) * (1 - 0.90234375))

    def test_shares_given_parts(self):
        p, e = AdaptiveMeasurementPolicy(), EarlyStoppingMeasurement()
        c = CombinedAdaptiveMeasurement(p, kelmish=e)
        assert c.policy is p and c.early_stop is e
