"""Metric histories, the metrics tracker and the metrics analyzer, checked against numpy."""

import copy
import dataclasses
import json
import logging
import math
import pickle

import numpy as np
import pytest

import lumenor.ml.orbelin as orbelin
from lumenor.ml.orbelin import MetricEntry, MetricHistory, MetricsAnalyzer, MetricsTracker, create_orbelin
from odd_mappings import ListItems


def numpy_statistics(values):
    a = np.asarray(values, dtype=float)
    return {
        "count": len(a),
        "mean": float(np.mean(a)),
        "std": float(np.std(a)),
        "min": float(np.min(a)),
        "max": float(np.max(a)),
        "median": float(np.median(a)),
        "latest": float(a[-1]),
    }


def tracker_with(**series):
    t = MetricsTracker()
    for name, values in series.items():
        for v in values:
            t.add_metric(name, v)
    return t


class TestMetricEntry:
    def test_fields_defaults_and_own_metadata(self):
        a, b = MetricEntry("loss", 1), MetricEntry(name="loss", value=1.0)
        assert dataclasses.asdict(a) == {"name": "loss", "value": 1.0, "step": None, "timestamp": None, "metadata": {}}
        assert list(dataclasses.asdict(a)) == ["name", "value", "step", "timestamp", "metadata"]
        assert a == b
        a.metadata["k"] = 1
        assert b.metadata == {} and a != b

    def test_refuses_wrong_kinds(self):
        with pytest.raises(TypeError):
            MetricEntry(3, 1.0)
        with pytest.raises(TypeError):
            MetricEntry("loss", "high")


class TestMetricHistory:
    def test_empty_history(self):
        h = MetricHistory("loss")
        assert (len(h), h.get_latest(), h.get_all(), h.get_at_step(0), h.get_range(0, 10), h.get_statistics()) == (
            0, None, [], None, [], {})

    def test_additions_steps_and_queries(self):
        h = MetricHistory("loss")
        h.add(0.5)
        h.add(0.4)
        h.add(3)
        h.add(1.0, step=2.7)
        assert h.steps == [0, 1, 2, 2] and h.values == [0.5, 0.4, 3.0, 1.0]
        assert type(h.values[2]) is float
        assert h.get_latest() == 1.0 and h.get_at_step(2) == 3.0
        assert h.get_range(1, 2) == [(1, 0.4), (2, 3.0), (2, 1.0)]
        assert h.get_range(2, 1) == []
        all_values = h.get_all()
        all_values.append(9.0)
        assert h.values == [0.5, 0.4, 3.0, 1.0]
        h.add(2.0, timestamp=5)
        assert h.timestamps[-1] == 5.0 and type(h.timestamps[-1]) is float

    def test_clear_replaces_the_lists(self):
        h = MetricHistory("loss")
        h.add(1.0)
        old = h.values
        h.clear()
        assert (h.values, h.steps, h.timestamps) == ([], [], []) and old == [1.0]
        h.add(2.0)
        assert h.steps == [0]

    @pytest.mark.parametrize("values", [[0.7], [1, 2, 3, 4], [3.0, -1.5, 2.25, 8.0, 0.1], list(np.linspace(0, 1, 1001))])
    def test_statistics_match_numpy(self, values):
        h = MetricHistory("m")
        for v in values:
            h.add(v)
        stats = h.get_statistics()
        assert list(stats) == ["count", "mean", "std", "min", "max", "median", "latest"]
        assert stats == numpy_statistics(values)
        assert h.get_statistics() is not stats

    def test_nan_reaches_the_statistics(self):
        h = MetricHistory("m")
        for v in [1.0, float("nan"), 2.0]:
            h.add(v)
        s = h.get_statistics()
        assert all(math.isnan(s[k]) for k in ("mean", "std", "min", "max", "median")) and s["latest"] == 2.0

    def test_imported_lists_of_other_elements(self):
        h = MetricHistory("m")
        h.values, h.steps, h.timestamps = [1, 2], [0, 5], [0.0, 0.0]
        assert h.get_latest() == 2.0 and type(h.get_latest()) is float
        h.values = [1.0, "x"]
        with pytest.raises(TypeError):
            h.get_latest()
        h.values, h.steps = [1.0], [0, 5]
        with pytest.raises(IndexError):
            h.get_at_step(5)

    @pytest.mark.parametrize("call", [lambda h: h.add("x"), lambda h: h.add(1.0, step="2"), lambda h: h.get_at_step("a")])
    def test_refuses_wrong_kinds_before_changing(self, call):
        h = MetricHistory("m")
        with pytest.raises(TypeError):
            call(h)
        assert len(h) == 0
        with pytest.raises(TypeError):
            MetricHistory(5)


class TestMetricsTracker:
    def test_new_tracker_and_log(self, caplog):
        with caplog.at_level(logging.INFO, logger="lumenor.ml.orbelin"):
            t = MetricsTracker()
        assert caplog.messages == ["MetricsTracker initialized"]
        assert (t.get_all_metrics(), t.get_metrics_summary(), t.export_to_dict(), repr(t)) == (
            [], {}, {}, "MetricsTracker(0 metrics, 0 entries)")
        assert (t.auto_compute_stats, t.history_limit) is not None and t.auto_compute_stats is True

    def test_names_in_order_and_text_form(self):
        t = tracker_with(train_loss=[3, 2, 1], accuracy=[0.5, 0.6])
        assert repr(t) == "MetricsTracker(2 metrics, 5 entries)"
        assert t.get_all_metrics() == ["train_loss", "accuracy"]
        assert t.get_latest("train_loss") == 1.0 and t.get_latest("missing") is None
        assert t.get_history("accuracy") is t.histories["accuracy"]
        assert t.get_all_values("missing") == [] and t.get_statistics("missing") == {}
        assert "missing" not in t._stats_cache and "missing" not in t._cache_valid

    def test_add_metrics_stops_at_a_bad_value(self):
        t = MetricsTracker()
        with pytest.raises(TypeError):
            t.add_metrics({"a": 1.0, "b": "x", "c": 2.0}, step=4)
        assert t.get_all_metrics() == ["a"] and t.get_history("a").steps == [4]

    @pytest.mark.parametrize(
        "additions, limit, values, steps",
        [
            (5, 3, [2.0, 3.0, 4.0], [2, 3, 4]),
            (6, 3, [3.0, 4.0, 5.0], [3, 4, 5]),
            (4, 0, [0.0, 1.0, 2.0, 3.0], [0, 1, 2, 3]),
            (4, -5, [0.0, 1.0, 2.0, 3.0], [0, 1, 2, 3]),
            (3, 1, [2.0], [2]),
        ],
    )
    def test_limit_keeps_the_last_entries_with_their_positions_as_steps(self, additions, limit, values, steps):
        t = MetricsTracker(history_limit=limit)
        for i in range(additions):
            t.add_metric("m", i)
        h = t.get_history("m")
        assert (h.values, h.steps, len(h.timestamps)) == (values, steps, len(values))

    def test_trimmed_history_answers_step_queries(self):
        t = MetricsTracker(history_limit=3)
        for i in range(6):
            t.add_metric("m", float(i))
        h = t.get_history("m")
        assert h.get_at_step(5) == 5.0 and h.get_range(3, 3) == [(3, 3.0)]
        t.reset_metric("m")
        t.add_metric("m", 1.0)
        assert t.get_history("m").steps == [0]

    def test_trim_makes_new_lists(self):
        t = MetricsTracker(history_limit=2)
        t.add_metric("m", 1.0)
        t.add_metric("m", 2.0)
        before = t.get_history("m").values
        t.add_metric("m", 3.0)
        after = t.get_history("m").values
        assert after == [2.0, 3.0] and after is not before

    def test_statistics_cache(self):
        t = tracker_with(m=[1.0, 2.0])
        s1 = t.get_statistics("m")
        assert t.get_statistics("m") is s1 and t._stats_cache["m"] is s1 and t._cache_valid["m"] is True
        t.add_metric("m", 3.0)
        assert t._cache_valid["m"] is False
        s2 = t.get_statistics("m")
        assert s2 is not s1 and s2 == numpy_statistics([1, 2, 3])
        t.auto_compute_stats = False
        assert t.get_statistics("m") is not t.get_statistics("m")

    def test_statistics_follow_every_change_of_the_values(self):
        rng = np.random.default_rng(4)
        t = MetricsTracker()
        values = []
        for chunk in (1, 2, 7, 30, 100):
            for v in rng.normal(size=chunk).tolist():
                t.add_metric("m", v)
                values.append(v)
            assert t.get_statistics("m") == numpy_statistics(values)
        h = t.get_history("m")
        h.values[0] = 100.0  # changed in place, then an addition invalidates the cache
        values[0] = 100.0
        t.add_metric("m", 0.5)
        values.append(0.5)
        assert t.get_statistics("m") == numpy_statistics(values)
        h.values = [3.0, 1.0]
        t.add_metric("m", 2.0)
        assert t.get_statistics("m") == numpy_statistics([3.0, 1.0, 2.0])
        t.add_metric("m", float("nan"))
        s = t.get_statistics("m")
        assert math.isnan(s["median"]) and math.isnan(s["min"]) and math.isnan(s["mean"]) and s["count"] == 4
        t.get_history("m").values.append("x")
        t._cache_valid["m"] = False
        with pytest.raises(TypeError):
            t.get_statistics("m")

    def test_statistics_asked_again_while_computed(self):
        # converting or dropping an element may run Python code that asks for the same statistics
        t = MetricsTracker(auto_compute_stats=False)
        t.add_metric("m", 0.0)
        inner = []

        class Value:
            def __init__(self, x):
                self.x = x

            def __float__(self):
                if not inner:
                    inner.append(None)
                    inner.append(t.get_statistics("m"))
                return self.x

            def __del__(self):
                t.get_history("m").values = [1.0, 2.0]
                inner.append(t.get_statistics("m"))

        t.get_history("m").values = [Value(3.0), Value(4.0)]
        assert t.get_statistics("m") == numpy_statistics([3.0, 4.0]) == inner[1]
        t.get_history("m").values = [5.0]  # the statistics hold the last references to both values
        assert t.get_statistics("m") == numpy_statistics([5.0])
        assert inner[-1] == numpy_statistics([1.0, 2.0])
        t.add_metric("m", 6.0)
        assert t.get_statistics("m") == numpy_statistics([1.0, 2.0, 6.0])

    def test_no_cache_when_off(self):
        t = MetricsTracker(auto_compute_stats=0)
        t.add_metric("m", 1.0)
        assert t.auto_compute_stats is False
        assert t.get_statistics("m") == numpy_statistics([1.0]) and t._stats_cache == {}

    @pytest.mark.parametrize(
        "a, b, correlation",
        [([1, 2, 3], [2, 4, 6], 1.0), ([1, 2, 3], [1, 2], None), ([1, 2, 3], [5, 5, 5], "nan"), ([1], [2], "nan"),
         ([0.3, 1.7, -0.4, 2.2, 0.9], [1.1, 0.2, 0.8, -1.0, 0.4], "numpy")],
    )
    def test_compare_metrics(self, a, b, correlation):
        t = tracker_with(a=a, b=b)
        out = t.compare_metrics("a", "b")
        assert list(out) == ["mean_diff", "std_diff", "correlation"]
        assert out["mean_diff"] == pytest.approx(np.mean(a) - np.mean(b))
        assert out["std_diff"] == pytest.approx(np.std(a) - np.std(b))
        if correlation == "nan":
            assert math.isnan(out["correlation"])
        elif correlation == "numpy":
            assert out["correlation"] == pytest.approx(np.corrcoef(a, b)[0, 1], abs=1e-14)
        else:
            assert out["correlation"] == correlation

    def test_compare_untracked_or_emptied(self):
        t = tracker_with(a=[1, 2], b=[3, 4])
        assert t.compare_metrics("a", "zzz") == {}
        t.reset_metric("b")
        assert t.compare_metrics("a", "b") == {}

    @pytest.mark.parametrize("mode, best", [("min", 0.5), ("max", 3.0), ("MIN", 3.0), ("anything", 3.0)])
    def test_best_value(self, mode, best):
        t = tracker_with(m=[2.0, 0.5, 3.0])
        assert t.get_best_value("m", mode) == best
        assert t.get_best_value("missing") is None

    def test_improvement(self):
        assert math.isnan(tracker_with(m=range(10)).get_improvement("m", 10))
        assert tracker_with(m=range(9)).get_improvement("m") is None
        fifteen = [float(v) for v in range(15)]
        assert tracker_with(m=fifteen).get_improvement("m") == pytest.approx(np.mean(fifteen[:5]) - np.mean(fifteen[5:]))
        assert tracker_with(m=range(20, 0, -1)).get_improvement("m", 10) == 10.0
        assert math.isnan(tracker_with(m=[1, 2]).get_improvement("m", 0))

    def test_reset_metric_and_all(self, caplog):
        t = tracker_with(a=[1.0], b=[2.0])
        t.get_statistics("a")
        with caplog.at_level(logging.INFO, logger="lumenor.ml.orbelin"):
            t.reset_metric("a")
            t.reset_metric("zzz")
            assert t.get_all_metrics() == ["a", "b"] and t.get_latest("a") is None and t.get_statistics("a") == {}
            t.reset_all()
        assert caplog.messages == ["Reset metric: a", "Reset all metrics"]
        assert (t.histories, t._stats_cache, t._cache_valid) == ({}, {}, {})

    def test_names_that_are_not_utf8(self, caplog):
        t = tracker_with(**{"loss\udcff": [1.0]})
        with caplog.at_level(logging.INFO, logger="lumenor.ml.orbelin"):
            t.reset_metric("loss\udcff")
        assert caplog.messages == ["Reset metric: loss\udcff"]

    def test_export_hands_out_own_objects_and_round_trips(self, caplog):
        t1 = tracker_with(loss=[0.9, 0.5], acc=[0.1, 0.2])
        exported = t1.export_to_dict()
        assert list(exported["loss"]) == ["values", "steps", "timestamps", "statistics"]
        assert exported["loss"]["values"] is t1.histories["loss"].values
        assert exported["loss"]["statistics"] is t1.get_statistics("loss")
        text = json.dumps(exported)
        t2 = MetricsTracker()
        with caplog.at_level(logging.INFO, logger="lumenor.ml.orbelin"):
            t2.import_from_dict(json.loads(text))
        assert caplog.messages[-1] == "Imported 2 metrics"
        assert t2.export_to_dict() == exported

    def test_export_of_histories_whose_items_are_lists(self):

        t = tracker_with(loss=[0.9, 0.5])
        plain = t.export_to_dict()
        t.histories = ListItems(t.histories)
        assert t.export_to_dict() == plain

    def test_import_copies_the_lists(self):
        t1 = tracker_with(loss=[0.9, 0.5])
        t2 = MetricsTracker()
        t2.import_from_dict(t1.export_to_dict())
        stats = t2.get_statistics("loss")
        t1.add_metric("loss", 0.1)
        assert t2.get_all_values("loss") == [0.9, 0.5] and t2.get_statistics("loss") is stats

    @pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda t: pickle.loads(pickle.dumps(t))])
    def test_copied_tracker_keeps_its_statistics_apart(self, duplicate):
        t = tracker_with(loss=[0.9, 0.5, 0.7, 0.2], acc=[0.1])
        t.get_metrics_summary()
        c = duplicate(t)
        assert c.export_to_dict() == t.export_to_dict()
        c.add_metric("loss", 5.0)
        assert c.get_statistics("loss") == numpy_statistics([0.9, 0.5, 0.7, 0.2, 5.0])
        assert t.get_statistics("loss") == numpy_statistics([0.9, 0.5, 0.7, 0.2])

    def test_import_over_a_cached_name(self):
        t = tracker_with(m=[1.0, 2.0])
        t.get_statistics("m")
        t.import_from_dict({"m": {"values": [10.0], "steps": [0], "timestamps": [0.0]}})
        assert t.get_statistics("m")["mean"] == 10.0

    def test_import_failures_keep_earlier_pairs(self, caplog):
        t = MetricsTracker()
        with caplog.at_level(logging.INFO, logger="lumenor.ml.orbelin"), pytest.raises(KeyError):
            t.import_from_dict({"a": {"values": [], "steps": [], "timestamps": []}, "b": {"values": []}})
        assert t.get_all_metrics() == ["a"] and "Imported" not in caplog.text
        with pytest.raises(TypeError):
            t.import_from_dict({"c": 5})

    def test_metadata_is_not_stored(self):
        t = MetricsTracker()
        t.add_metric("m", 1.0, metadata={"phase": "validation"})
        assert t.get_all_values("m") == [1.0]
        with pytest.raises(TypeError):
            t.add_metric("m", 1.0, metadata=[1])

    @pytest.mark.parametrize("call", [lambda t: t.add_metric(1, 1.0), lambda t: t.add_metric("m", "x"),
                                      lambda t: t.add_metric("m", 1.0, step="s"), lambda t: t.add_metrics([1]),
                                      lambda t: t.get_improvement("m", "w"), lambda t: t.import_from_dict([])])
    def test_wrong_kinds(self, call):
        t = MetricsTracker()
        with pytest.raises(TypeError):
            call(t)
        assert t.histories == {}


class TestMetricsAnalyzer:
    @pytest.mark.parametrize(
        "values, trend",
        [
            ([1.0 - 0.1 * i for i in range(10)], "improving"),
            ([0.1 + 0.1 * i for i in range(10)], "degrading"),
            ([0.5] * 10, "stable"),
            ([1.0 - 0.0005 * i for i in range(10)], "stable"),
            ([50.0 - i for i in range(50)] + [float(i) for i in range(10)], "degrading"),
            ([0.5 + 0.01 * i for i in range(10)], "degrading"),
            ([1.0] * 9, "insufficient_data"),
        ],
    )
    def test_trend(self, values, trend):
        a = MetricsAnalyzer(tracker_with(m=values))
        assert a.detect_trend("m") == trend
        slope = np.polyfit(np.arange(10), values[-10:], 1)[0] if len(values) >= 10 else None
        if slope is not None and trend != "stable":
            assert (slope < 0) == (trend == "improving")

    def test_steps_do_not_matter(self):
        t = MetricsTracker()
        for i in range(10):
            t.add_metric("a", 1.0 - 0.1 * i, step=10 * i)
            t.add_metric("b", 1.0 - 0.1 * i)
        a = MetricsAnalyzer(t)
        assert a.detect_trend("a") == a.detect_trend("b") == "improving"

    @pytest.mark.parametrize("window", [1, 0, -3])
    def test_windows_below_two_have_too_little_data(self, window):
        a = MetricsAnalyzer(tracker_with(m=[0.1, 0.2, 0.3]))
        assert a.detect_trend("m", window) == "insufficient_data"
        assert a.get_convergence_status("m", window) == {"converged": False, "reason": "insufficient_data"}

    @pytest.mark.parametrize(
        "train, val, threshold, result",
        [(0.5, 0.75, 0.1, True), (0.5, 0.75, 0.25, False), (0.9, 0.1, 0.0, False), (0.9, 0.1, 5, False)],
    )
    def test_overfitting(self, train, val, threshold, result):
        t = tracker_with(train=[1.0, train], val=[1.0, val])
        assert MetricsAnalyzer(t).detect_overfitting("train", "val", threshold) is result
        assert "train" in t._stats_cache and "val" in t._stats_cache

    def test_overfitting_with_untracked(self):
        assert MetricsAnalyzer(tracker_with(train=[0.1])).detect_overfitting("train", "val") is False

    def test_convergence(self):
        a = MetricsAnalyzer(tracker_with(flat=[0.5] * 20, short=[0.5] * 19, noisy=list(np.linspace(0, 1, 25))))
        assert a.get_convergence_status("flat") == {"converged": True, "variance": 0.0, "trend": "stable", "recent_mean": 0.5}
        assert a.get_convergence_status("short") == {"converged": False, "reason": "insufficient_data"}
        last = np.linspace(0, 1, 25)[-20:]
        status = a.get_convergence_status("noisy")
        assert status == {"converged": False, "variance": pytest.approx(np.var(last), rel=1e-15), "trend": "degrading",
                          "recent_mean": pytest.approx(np.mean(last), rel=1e-15)}

    def test_limited_tracker_never_has_enough(self):
        t = MetricsTracker(history_limit=5)
        for i in range(30):
            t.add_metric("m", float(i))
        a = MetricsAnalyzer(t)
        assert a.detect_trend("m") == "insufficient_data"
        assert a.get_convergence_status("m") == {"converged": False, "reason": "insufficient_data"}

    def test_any_tracker_like_object_serves(self):
        class Fake:
            def get_all_values(self, name):
                return [3.0, 2.0, 1.0]

            def get_statistics(self, name):
                return {"latest": 1.0}

        a = MetricsAnalyzer(Fake())
        assert a.detect_trend("m", 3) == "improving" and a.detect_overfitting("x", "y") is False

    @pytest.mark.parametrize("call", [lambda a: a.detect_trend(None), lambda a: a.detect_trend("m", "w"),
                                      lambda a: a.detect_overfitting("t", 5), lambda a: a.detect_overfitting("t", "v", "x")])
    def test_wrong_kinds(self, call):
        with pytest.raises(TypeError):
            call(MetricsAnalyzer(MetricsTracker()))


class TestFactory:
    def test_factory(self):
        assert isinstance(create_orbelin(), MetricsTracker)
        assert create_orbelin().history_limit == 0 and create_orbelin(history_limit=1000).history_limit == 1000
        with pytest.raises(TypeError):
            create_orbelin(5)
        with pytest.raises(TypeError):
            create_orbelin(unknown=1)

    def test_namespace(self):
        assert orbelin.logger.name == "lumenor.ml.orbelin"
        assert dataclasses.is_dataclass(MetricEntry)
