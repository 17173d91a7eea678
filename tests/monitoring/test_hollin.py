"""The performance monitor: records and their dictionary forms, aggregates, percentiles against
numpy, time series against pandas, the JSON export against json.dump and the printed report."""

import dataclasses
import datetime as dt
import json
import logging
import math
import os
import threading
from collections import defaultdict, deque

import numpy as np
import pandas as pd
import pytest

from lumenor.monitoring import hollin
from lumenor.monitoring.hollin import (BackendMetrics, CostMetrics, ExecutionMetrics, MetricsSummary,
                                       PerformanceMonitor, create_hollin)

LOGGER = "lumenor.monitoring.hollin"
T0 = dt.datetime(2026, 3, 1, 12, 0, 0)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


def metric(time=1.0, success=True, at=T0, **kw):
    return ExecutionMetrics("b", 4, 10, 3, kw.pop("shots", 100), time, success=success, timestamp=at, **kw)


def record(m, name="b", time=0.5, **kw):
    m.record_execution(name, kw.pop("qubits", 4), kw.pop("gates", 10), kw.pop("depth", 3), kw.pop("shots", 100),
                       time, **kw)


# ---------------------------------------------------------------------------------------------
# Records


class TestRecords:
    def test_real_data_classes(self):
        for cls, doc in [(ExecutionMetrics, "Metrics for a single execution."),
                         (BackendMetrics, "Aggregated metrics for a backend."),
                         (CostMetrics, "Cost tracking metrics."), (MetricsSummary, "Summary of all metrics.")]:
            assert dataclasses.is_dataclass(cls) and cls.__doc__ == doc
        assert [f.name for f in dataclasses.fields(ExecutionMetrics)] == [
            "backend_name", "circuit_qubits", "circuit_gates", "circuit_depth", "shots", "execution_time",
            "queue_time", "cost", "success", "error_message", "timestamp", "metadata"]
        assert hollin.logger.name == LOGGER

    def test_execution_defaults(self):
        before = dt.datetime.now()
        a, b = ExecutionMetrics("q", 2, 3, 1, 10, 0.1), ExecutionMetrics("q", 2, 3, 1, 10, 0.1)
        assert (a.queue_time, a.cost, a.success, a.error_message, a.metadata) == (0.0, 0.0, True, "", {})
        assert type(a.timestamp) is dt.datetime and a.timestamp.tzinfo is None
        assert before <= a.timestamp <= b.timestamp <= dt.datetime.now()
        assert a.metadata is not b.metadata

    def test_backend_defaults(self):
        m = BackendMetrics("b")
        assert (m.total_executions, m.min_execution_time, m.max_execution_time, m.success_rate, m.throughput,
                m.first_execution, m.last_execution) == (0, math.inf, 0.0, 1.0, 0.0, None, None)

    def test_update(self):
        m = BackendMetrics("b")
        first = metric(2.0, queue_time=0.5, cost=0.25)
        m.update(first)
        assert (m.total_executions, m.successful_executions, m.failed_executions, m.total_shots) == (1, 1, 0, 100)
        assert (m.min_execution_time, m.max_execution_time, m.avg_execution_time, m.avg_queue_time,
                m.avg_cost_per_execution, m.success_rate, m.throughput) == (2.0, 2.0, 2.0, 0.5, 0.25, 1.0, 0.0)
        assert m.first_execution == m.last_execution == T0
        m.update(metric(1.0, success=False, at=T0 + dt.timedelta(seconds=4)))
        assert (m.failed_executions, m.success_rate, m.min_execution_time, m.max_execution_time,
                m.avg_execution_time, m.throughput) == (1, 0.5, 1.0, 2.0, 1.5, 0.5)
        m.update(metric(1.5, at=T0 - dt.timedelta(seconds=1)))
        assert m.throughput == 0.5 and m.last_execution == T0 - dt.timedelta(seconds=1)
        assert m.first_execution == T0

    def test_update_odd_times(self):
        m = BackendMetrics("b")
        m.update(metric(-1.0))
        assert (m.min_execution_time, m.max_execution_time) == (-1.0, 0.0)
        m.update(metric(float("nan")))
        assert (m.min_execution_time, m.max_execution_time) == (-1.0, 0.0)
        assert math.isnan(m.total_execution_time) and math.isnan(m.avg_execution_time)

    def test_add_cost(self):
        c = CostMetrics("b")
        t2 = T0 + dt.timedelta(seconds=1)
        c.add_cost(0.5, 4, 1000, T0)
        c.add_cost(0.25, 4, 500, t2)
        assert c.total_cost == 0.75 and c.cost_by_circuit_size == {4: 0.75}
        assert c.cost_by_shots == {1000: 0.5, 500: 0.25} and c.cost_over_time == [(T0, 0.5), (t2, 0.25)]
        assert c.cost_by_shots[7] == 0.0
        c.add_cost(0.0, 9, 9, T0)
        assert c.cost_by_circuit_size[9] == 0.0 and c.cost_over_time[-1] == (T0, 0.0)
        assert CostMetrics("x").cost_by_shots is not CostMetrics("y").cost_by_shots

    @pytest.mark.parametrize("at, text", [
        (dt.datetime(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05"),
        (dt.datetime(2026, 1, 2, 3, 4, 5, 7), "2026-01-02T03:04:05.000007"),
        (dt.datetime(2026, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=-2, seconds=30))),
         "2026-01-02T03:04:05-01:59:30")])
    def test_execution_to_dict(self, at, text):
        m = metric(at=at, metadata={"nested": {"list": [1]}})
        d = m.to_dict()
        assert list(d) == [f.name for f in dataclasses.fields(ExecutionMetrics)] and d["timestamp"] == text
        d["metadata"]["nested"]["list"].append(2)
        d["metadata"]["new"] = 1
        assert m.metadata == {"nested": {"list": [1]}}

    def test_summary_to_dict(self):
        fresh = BackendMetrics("idle")
        s = MetricsSummary(1, 0, 0, 0, 0.0, 0, 0.0, 0.0, 0.0, {"idle": fresh}, T0, T0)
        d = s.to_dict()
        assert list(d) == ["total_backends", "total_executions", "total_successful", "total_failed", "total_cost",
                           "total_shots", "overall_success_rate", "avg_execution_time", "total_execution_time",
                           "start_time", "end_time", "backends"]
        b = d["backends"]["idle"]
        assert list(b) == [f.name for f in dataclasses.fields(BackendMetrics)]
        assert b["first_execution"] is None and b["min_execution_time"] == math.inf
        fresh.update(metric())
        assert s.to_dict()["backends"]["idle"]["first_execution"] == T0.isoformat()
        assert fresh.first_execution == T0


# ---------------------------------------------------------------------------------------------
# Monitor


class TestMonitor:
    def test_defaults(self, log):
        before = dt.datetime.now()
        m = PerformanceMonitor()
        assert (m.history_size, m.enable_detailed_logging, m.total_executions) == (10000, False, 0)
        assert before <= m.start_time <= dt.datetime.now()
        assert messages(log) == ["PerformanceMonitor initialized (history_size=10000)"]
        c = create_hollin()
        assert (c.history_size, c.enable_detailed_logging) == (10000, False)
        assert create_hollin(7, True).history_size == 7

    def test_negative_history_size_is_refused(self):
        with pytest.raises(ValueError, match="history_size"):
            PerformanceMonitor(-1)

    def test_histories_create_entries_on_access(self):
        m = PerformanceMonitor(history_size=3)
        q = m.execution_history["new"]
        assert isinstance(q, deque) and q.maxlen == 3 and "new" in m.execution_history
        assert m.get_execution_history("other") == [] and "other" not in m.execution_history

    def test_bounded_histories_and_percentiles(self):
        m = PerformanceMonitor(history_size=5)
        times = [0.3, 0.1, 0.9, 0.4, 0.2, 0.8, 0.7]
        for t in times:
            record(m, time=t)
        assert list(m.latency_history["b"]) == times[2:]
        assert [r.execution_time for r in m.execution_history["b"]] == times[2:]
        bm = m.get_backend_metrics("b")
        assert bm.total_executions == 7 and m.total_executions == 7
        assert [bm.p50_execution_time, bm.p95_execution_time, bm.p99_execution_time] == list(
            np.percentile(times[2:], [50, 95, 99]))

    @pytest.mark.parametrize("times, history", [
        ([0.5], 120), ([1, 2, 3, 4], 120), (list(np.random.default_rng(3).exponential(size=300)), 120),
        (list(np.round(np.random.default_rng(4).exponential(size=3000), 1)), 1000)])
    def test_percentiles_equal_numpy(self, times, history):
        m = PerformanceMonitor(history_size=history)
        for i, t in enumerate(times):
            record(m, time=float(t))
            if i % 97 == 0 or i == len(times) - 1:
                bm = m.get_backend_metrics("b")
                kept = [float(t) for t in times[: i + 1]][-history:]
                assert [bm.p50_execution_time, bm.p95_execution_time, bm.p99_execution_time] == list(
                    np.percentile(kept, [50, 95, 99]))

    def test_percentiles_after_the_queue_is_changed_by_hand(self):
        m = PerformanceMonitor(history_size=10)
        for t in (1.0, 2.0, 3.0):
            record(m, time=t)
        m.latency_history["b"].appendleft(100.0)
        record(m, time=4.0)
        bm = m.get_backend_metrics("b")
        assert bm.p50_execution_time == np.percentile([100.0, 1.0, 2.0, 3.0, 4.0], 50)

    def test_a_value_that_is_no_number_in_the_latencies(self):
        m = PerformanceMonitor(history_size=5)
        record(m, time=1.0)
        m.latency_history["b"].append("slow")
        with pytest.raises(TypeError):
            record(m, time=2.0)
        m.latency_history["b"].clear()
        record(m, time=3.0)
        assert m.get_backend_metrics("b").p50_execution_time == 3.0

    def test_nan_time_gives_nan_percentiles_as_numpy(self):
        m = PerformanceMonitor(history_size=3)
        record(m, time=float("nan"))
        record(m, time=1.0)
        assert math.isnan(m.get_backend_metrics("b").p50_execution_time)
        for _ in range(3):
            record(m, time=2.0)
        assert m.get_backend_metrics("b").p99_execution_time == 2.0

    def test_zero_history_keeps_percentiles_at_defaults(self):
        m = PerformanceMonitor(history_size=0)
        record(m, time=3.0)
        assert m.get_backend_metrics("b").p50_execution_time == 0.0 and m.get_throughput_over_time("b") == []

    def test_costs_and_metadata(self):
        m = PerformanceMonitor()
        record(m, cost=0.0)
        assert m.get_cost_metrics("b").cost_over_time == []
        record(m, cost=0.01)
        assert len(m.get_cost_metrics("b").cost_over_time) == 1
        assert m.execution_history["b"][0].metadata == {}
        meta = {"k": 1}
        record(m, metadata=meta)
        assert m.execution_history["b"][-1].metadata is meta
        assert m.get_backend_metrics("x") is None and m.get_cost_metrics("x") is None

    def test_detailed_log(self, log):
        m = PerformanceMonitor(enable_detailed_logging=True)
        record(m, time=0.12345, cost=0.5, success=False)
        assert messages(log)[-1] == "[b] FAILED - qubits=4, gates=10, shots=100, time=0.123s, cost=$0.5000"
        m.enable_detailed_logging = False
        record(m)
        assert len(messages(log)) == 2

    @pytest.mark.parametrize("kwargs, name", [
        ({"circuit_qubits": True}, "circuit_qubits"), ({"shots": 1.5}, "shots"), ({"backend_name": 3}, "backend_name"),
        ({"metadata": [1]}, "metadata"), ({"execution_time": "x"}, None), ({"error_message": None}, "error_message")])
    def test_argument_kinds(self, kwargs, name):
        args = dict(backend_name="b", circuit_qubits=1, circuit_gates=1, circuit_depth=1, shots=1, execution_time=0.1)
        args.update(kwargs)
        m = PerformanceMonitor()
        with pytest.raises(TypeError, match=name):
            m.record_execution(**args)
        assert m.total_executions == 0 and m.backend_metrics == {}

    def test_execution_history_limits(self):
        m = PerformanceMonitor()
        for t in (1.0, 2.0, 3.0, 4.0):
            record(m, time=t)
        times = lambda **kw: [r.execution_time for r in m.get_execution_history("b", **kw)]
        assert times() == times(limit=0) == [4.0, 3.0, 2.0, 1.0]
        assert times(limit=2) == [4.0, 3.0] and times(limit=9) == [4.0, 3.0, 2.0, 1.0]
        assert times(limit=-1) == [4.0, 3.0, 2.0] and times(limit=-9) == [] and times(limit=2.7) == [4.0, 3.0]
        got = m.get_execution_history("b")
        record(m)
        assert len(got) == 4 and got[0] is m.execution_history["b"][-2]

    def test_summary(self):
        m = PerformanceMonitor()
        record(m, "a", time=1.0, cost=0.5, shots=10)
        record(m, "b", time=3.0, success=False, shots=20)
        s = m.get_summary()
        assert isinstance(s, MetricsSummary) and list(s.backends) == ["a", "b"]
        assert (s.total_backends, s.total_executions, s.total_successful, s.total_failed, s.total_cost,
                s.total_shots, s.overall_success_rate, s.avg_execution_time, s.total_execution_time) == (
            2, 2, 1, 1, 0.5, 30, 0.5, 2.0, 4.0)
        assert s.backends["a"] is m.backend_metrics["a"] and s.start_time == m.start_time
        twice = m.get_summary(["a", "a", "zzz"])
        assert (twice.total_backends, twice.total_executions) == (1, 2)
        none = m.get_summary(["zzz"])
        assert (none.total_backends, none.total_executions, none.overall_success_rate, none.avg_execution_time) == (
            0, 0, 0.0, 0.0)
        with pytest.raises(TypeError, match="backend_names"):
            m.get_summary(("a",))

    def test_reset(self, log):
        m = PerformanceMonitor()
        record(m, "a")
        record(m, "b")
        m.reset("a")
        assert list(m.backend_metrics) == list(m.cost_metrics) == list(m.execution_history) == ["b"]
        assert m.total_executions == 2 and m.get_summary().total_executions == 1
        m.reset("never")
        record(m, "a", time=9.0)
        assert m.get_backend_metrics("a").total_executions == 1 and m.get_backend_metrics("a").p50_execution_time == 9.0
        start = m.start_time
        m.reset("")
        assert m.backend_metrics == {} and m.latency_history == {} and m.total_executions == 0
        assert m.start_time >= start
        assert messages(log)[-3:] == ["Reset metrics for backend: a", "Reset metrics for backend: never",
                                      "Reset all metrics"]
        record(m, "a", time=2.0)
        assert m.get_backend_metrics("a").p50_execution_time == 2.0


class TestThreads:
    def test_shared_monitor_applies_each_record_whole(self):
        m = PerformanceMonitor(history_size=300)
        rng = np.random.default_rng(5)
        work = [rng.exponential(size=500).tolist() for _ in range(4)]

        def feed(times):
            for t in times:
                record(m, "b", time=t, cost=0.001)
                if t > 3:
                    m.get_summary()
                    m.reset("other")

        threads = [threading.Thread(target=feed, args=(w,)) for w in work]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bm = m.get_backend_metrics("b")
        kept = list(m.latency_history["b"])
        assert m.total_executions == bm.total_executions == 2000 and len(kept) == 300
        assert kept == [r.execution_time for r in m.execution_history["b"]]
        assert [bm.p50_execution_time, bm.p95_execution_time, bm.p99_execution_time] == list(
            np.percentile(kept, [50, 95, 99]))
        assert len(m.get_cost_metrics("b").cost_over_time) == 2000


def with_timestamps(m, name, stamps, costs=None):
    """Records one execution per timestamp, then sets the timestamps (and cost series) by hand."""
    for i, t in enumerate(stamps):
        record(m, name, cost=(costs[i] if costs else 0.0))
    for r, t in zip(m.execution_history[name], stamps):
        r.timestamp = t
    if costs:
        cm = m.get_cost_metrics(name)
        cm.cost_over_time[:] = [(t, c) for t, c in zip(stamps, costs) if c > 0]


class TestSeries:
    def test_throughput_windows_step_sixty_seconds(self):
        m = PerformanceMonitor()
        with_timestamps(m, "b", [T0 + dt.timedelta(seconds=s) for s in (0, 10, 59.9, 60, 150)])
        assert m.get_throughput_over_time("b") == [
            (T0, 3 / 60), (T0 + dt.timedelta(seconds=60), 1 / 60), (T0 + dt.timedelta(seconds=120), 1 / 60)]

    @pytest.mark.parametrize("width", [30, 60, 150])
    def test_throughput_against_pandas(self, width):
        rng = np.random.default_rng(width)
        stamps = sorted(T0 + dt.timedelta(seconds=float(s)) for s in rng.uniform(0, 900, 200))
        m = PerformanceMonitor()
        with_timestamps(m, "b", stamps)
        got = m.get_throughput_over_time("b", width)
        series = pd.Series(1, index=pd.DatetimeIndex(stamps))
        starts = pd.date_range(stamps[0], stamps[-1], freq="60s")
        expected = [(s.to_pydatetime(), float(((series.index >= s) & (series.index < s + pd.Timedelta(seconds=width))).sum()) / width)
                    for s in starts]
        assert got == expected

    def test_throughput_edge_cases(self):
        m = PerformanceMonitor()
        with_timestamps(m, "b", [T0, T0])
        assert m.get_throughput_over_time("b") == [(T0, 2 / 60)]
        zero = m.get_throughput_over_time("b", 0)
        assert zero == [(T0, 0)] and type(zero[0][1]) is int
        assert m.get_throughput_over_time("none") == []

    def test_throughput_of_aware_timestamps(self):
        m = PerformanceMonitor()
        utc = dt.timezone.utc
        with_timestamps(m, "b", [T0.replace(tzinfo=utc), (T0 + dt.timedelta(seconds=61)).replace(tzinfo=utc)])
        assert [v for _, v in m.get_throughput_over_time("b")] == [1 / 60, 1 / 60]

    def test_cost_over_time(self):
        m = PerformanceMonitor()
        s = lambda k: T0 + dt.timedelta(seconds=k)
        with_timestamps(m, "a", [s(0), s(20)], [0.5, 0.25])
        with_timestamps(m, "b", [s(10), s(20), s(30)], [1.0, 0.0, 2.0])
        assert m.get_cost_over_time("a") == [(s(0), 0.5), (s(20), 0.75)]
        frame = pd.DataFrame([(s(0), 0.5), (s(20), 0.25), (s(10), 1.0), (s(30), 2.0)], columns=["t", "c"])
        frame = frame.sort_values("t", kind="stable")
        expected = list(zip([t.to_pydatetime() for t in frame["t"]], frame["c"].cumsum()))
        assert m.get_cost_over_time() == m.get_cost_over_time("") == expected
        assert m.get_cost_over_time("none") == []


# ---------------------------------------------------------------------------------------------
# Export and report


class TestExport:
    def test_empty_monitor(self, tmp_path):
        m = PerformanceMonitor()
        path = tmp_path / "m.json"
        m.export_to_json(str(path))
        text = path.read_text()
        data = json.loads(text)
        assert list(data) == ["total_backends", "total_executions", "total_successful", "total_failed", "total_cost",
                              "total_shots", "overall_success_rate", "avg_execution_time", "total_execution_time",
                              "start_time", "end_time", "backends"]
        assert data["backends"] == {} and '"backends": {}' in text and data["total_cost"] == 0.0
        assert dt.datetime.fromisoformat(data["start_time"]) == m.start_time
        m.export_to_json(str(path), include_history=True)
        assert json.loads(path.read_text())["history"] == {}

    def test_layout_equals_json_dump(self, tmp_path, log):
        m = PerformanceMonitor()
        record(m, "sim", time=0.25, cost=0.01, metadata={"note": "café ✓ 𝄞", "v": [1, 2.5, None, True]})
        record(m, "sim", time=1e-05)
        m.execution_history["sim"][0].timestamp = T0
        path = tmp_path / "m.json"
        m.export_to_json(str(path), include_history=True)
        text = path.read_text(encoding="ascii")
        data = json.loads(text)
        history = data["history"]["sim"]
        assert [h["execution_time"] for h in history] == [0.25, 1e-05] and history[0]["timestamp"] == T0.isoformat()
        # The same object through json.dump, with the summary's own end time.
        summary = m.get_summary().to_dict()
        summary["end_time"] = data["end_time"]
        summary["history"] = {"sim": [r.to_dict() for r in m.execution_history["sim"]]}
        with open(tmp_path / "ref.json", "w") as f:
            json.dump(summary, f, indent=2)
        assert text == (tmp_path / "ref.json").read_text()
        assert "Infinity" not in text and messages(log)[-1] == f"Metrics exported to {path}"

    def test_unserialisable_metadata_keeps_the_previous_file(self, tmp_path, log):
        m = PerformanceMonitor()
        record(m)
        path = tmp_path / "m.json"
        m.export_to_json(str(path), True)
        before = path.read_text()
        os.chmod(path, 0o640)
        record(m, metadata={"bad": object()})
        count = len(messages(log))
        with pytest.raises(TypeError):
            m.export_to_json(str(path), True)
        assert path.read_text() == before and len(messages(log)) == count
        assert os.listdir(tmp_path) == ["m.json"]
        m.export_to_json(str(path))
        assert os.stat(path).st_mode & 0o777 == 0o640 and os.listdir(tmp_path) == ["m.json"]

    @pytest.mark.parametrize("target, error", [("", FileNotFoundError), ("folder", IsADirectoryError)])
    def test_path_refused_when_the_file_is_moved_in(self, tmp_path, monkeypatch, target, error):
        # The export is written beside the target first: a target that cannot take it fails
        # only when the written file is moved over it, which must raise and leave nothing.
        monkeypatch.chdir(tmp_path)
        (tmp_path / "folder").mkdir()
        with pytest.raises(error):
            PerformanceMonitor().export_to_json(target)
        assert sorted(os.listdir(tmp_path)) == ["folder"] and os.listdir(tmp_path / "folder") == []

    def test_unwritable_path(self, tmp_path):
        missing = tmp_path / "no" / "m.json"
        with pytest.raises(FileNotFoundError) as err:
            PerformanceMonitor().export_to_json(str(missing))
        assert err.value.filename == str(missing) and not missing.parent.exists()
        with pytest.raises(TypeError, match="filepath"):
            PerformanceMonitor().export_to_json(tmp_path / "m.json")

    def test_relative_path(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        PerformanceMonitor().export_to_json("rel.json")
        assert json.loads((tmp_path / "rel.json").read_text())["total_backends"] == 0


class TestReport:
    def test_empty(self, capsys):
        m = PerformanceMonitor()
        m.print_summary()
        out = capsys.readouterr().out
        lines = out.split("\n")
        assert lines[0] == "" and lines[1] == "=" * 80 and lines[2] == "PERFORMANCE SUMMARY"
        assert lines[4].startswith(f"Time Period: {m.start_time} to ")
        assert lines[5:14] == ["Total Backends: 0", "Total Executions: 0", "  Successful: 0", "  Failed: 0",
                               "Success Rate: 0.00%", "Total Cost: $0.0000", "Total Shots: 0",
                               "Avg Execution Time: 0.000s", "Total Execution Time: 0.00s"]
        assert lines[14:18] == ["", "-" * 80, "PER-BACKEND METRICS", "-" * 80]
        assert out.endswith("-" * 80 + "\n\n" + "=" * 80 + "\n\n")

    def test_backend_blocks(self, capsys):
        m = PerformanceMonitor()
        for t, ok in ((1.0, True), (3.0, False)):
            record(m, "a", time=t, success=ok, cost=0.125, shots=617283)
        record(m, "b", time=2.0)
        m.print_summary(["a"])
        out = capsys.readouterr().out
        assert "Total Backends: 1" in out and "Total Shots: 1,234,566" in out and "Success Rate: 50.00%" in out
        block = out.split("PER-BACKEND METRICS\n" + "-" * 80 + "\n")[1].split("\n")
        p = np.percentile([1.0, 3.0], [50, 95, 99])
        bm = m.get_backend_metrics("a")
        assert block[:9] == ["", "a:", "  Executions: 2", "  Success Rate: 50.00%",
                             f"  Throughput: {bm.throughput:.2f} exec/s", "  Avg Execution Time: 2.000s",
                             f"  P50/P95/P99: {p[0]:.3f}s / {p[1]:.3f}s / {p[2]:.3f}s", "  Total Cost: $0.2500",
                             "  Avg Cost: $0.125000"]
        assert "\nb:\n" not in out
        with pytest.raises(TypeError, match="backend_names"):
            m.print_summary("a")


# ---------------------------------------------------------------------------------------------
# Long walks hear signals

from interruptible import interrupted_in_subprocess  # noqa: E402


class TestInterruptible:
    @pytest.mark.parametrize("zone", ["None", "dt.timezone.utc"])
    def test_throughput_over_millennia(self, zone):
        setup = f"""
            import datetime as dt
            from lumenor.monitoring.hollin import PerformanceMonitor
            m = PerformanceMonitor()
            for _ in range(2):
                m.record_execution("b", 4, 10, 3, 100, 0.5)
            stamps = (dt.datetime(1, 1, 1, tzinfo={zone}), dt.datetime(9999, 12, 31, tzinfo={zone}))
            for r, t in zip(m.execution_history["b"], stamps):
                r.timestamp = t
        """
        assert interrupted_in_subprocess(setup, 'm.get_throughput_over_time("b")')
