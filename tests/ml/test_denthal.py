"""The performance tracker: records, aggregates, statistics, analysis and the metric files,
which must equal json.dump(indent=2) of the records' dictionary forms."""

import dataclasses
import json
import logging
import math
import os
import pathlib

import numpy as np
import pytest

import lumenor.ml.denthal as denthal
from lumenor.ml.denthal import BatchMetrics, EpochMetrics, PerformanceTracker

FILES = ("batch_metrics.json", "epoch_metrics.json", "statistics.json")


def log(t, n=1, *, loss=1.0, time_ms=10.0, circuits=4, **kw):
    for i in range(n):
        t.log_batch(i, 0, loss, 0.5, circuits, time_ms, 0.01, **kw)


def expected_files(t, stats=None):
    """What json.dump(obj, f, indent=2) writes for the tracker's records."""
    return {
        "batch_metrics.json": json.dumps([dataclasses.asdict(b) for b in t.batch_metrics], indent=2),
        "epoch_metrics.json": json.dumps([dataclasses.asdict(e) for e in t.epoch_metrics], indent=2),
        "statistics.json": json.dumps(stats if stats is not None else t.get_statistics(), indent=2),
    }


def read(folder):
    return {name: (folder / name).read_text() for name in FILES}


class TestRecords:
    def test_fields_and_defaults(self):
        b = BatchMetrics(0, 1, 0.5, 0.1, 4, 2.0, 0.01, 1.0)
        assert [f.name for f in dataclasses.fields(BatchMetrics)] == [
            "batch_idx", "epoch", "loss", "gradient_norm", "n_circuits", "time_ms", "learning_rate", "timestamp",
            "cache_hit_rate", "method_used", "param_variance"]
        assert (b.cache_hit_rate, b.method_used, b.param_variance) == (None, None, None)
        assert [f.name for f in dataclasses.fields(EpochMetrics)][-1] == "cache_hit_rate"
        assert b == BatchMetrics(batch_idx=0, epoch=1, loss=0.5, gradient_norm=0.1, n_circuits=4, time_ms=2.0,
                                 learning_rate=0.01, timestamp=1.0)
        assert repr(b).startswith("BatchMetrics(batch_idx=0, epoch=1, loss=0.5")


class TestLogging:
    def test_construction(self, tmp_path, caplog):
        with caplog.at_level(logging.INFO, logger="lumenor.ml.denthal"):
            t = PerformanceTracker(str(tmp_path / "a" / "b"))
            assert PerformanceTracker("").log_dir is None
        assert isinstance(t.log_dir, pathlib.Path) and t.log_dir.is_dir()
        assert caplog.messages == [f"Performance metrics will be saved to: {tmp_path / 'a' / 'b'}"]
        assert (t.save_interval, t.batch_metrics, t.epoch_metrics, t.total_circuits_executed, t.total_time_ms) == (
            10, [], [], 0, 0.0)
        assert list(tmp_path.joinpath("a", "b").iterdir()) == []

    def test_directory_in_the_way(self, tmp_path):
        (tmp_path / "f").write_text("x")
        with pytest.raises(OSError):
            PerformanceTracker(str(tmp_path / "f"))

    def test_batches_and_totals(self, caplog):
        t = PerformanceTracker()
        with caplog.at_level(logging.DEBUG, logger="lumenor.ml.denthal"):
            t.log_batch(3.7, 0, 0.123456, 1.5, 4, 2.5, 0.01, cache_stats={}, method_used="spsa")
            t.log_batch(1, 0, 1, 2, 6.9, 1, 0.01, cache_stats={"misses": 1})
        b0, b1 = t.batch_metrics
        assert (b0.batch_idx, b0.cache_hit_rate, b0.method_used, b1.n_circuits, b1.loss) == (3, None, "spsa", 6, 1.0)
        assert t.current_epoch_batches[0] is b0
        assert (t.total_circuits_executed, t.total_time_ms) == (10, 3.5)
        assert caplog.messages[0] == "Batch 3 epoch 0: loss=0.1235, ||\u2207||=1.5000, circuits=4, time=2.50ms"

    @pytest.mark.parametrize("rate, stored", [(0.75, 0.75), (np.float32(0.75), 0.75), (np.float64(0.5), 0.5), (1, 1.0),
                                              (None, None)])
    def test_hit_rate_is_stored_as_a_float(self, rate, stored, tmp_path):
        t = PerformanceTracker(str(tmp_path), save_interval=1)
        t.log_batch(0, 0, 1.0, 1.0, 1, 1.0, 0.1, cache_stats={"hit_rate": rate})
        assert t.batch_metrics[0].cache_hit_rate == stored
        assert stored is None or type(t.batch_metrics[0].cache_hit_rate) is float
        assert read(tmp_path) == expected_files(t, json.loads((tmp_path / "statistics.json").read_text()))

    @pytest.mark.parametrize("rate", ["0.5", [0.5], np.bool_(True), 1j])
    def test_other_hit_rates_are_refused_before_recording(self, rate):
        t = PerformanceTracker()
        with pytest.raises(TypeError, match="hit_rate"):
            t.log_batch(0, 0, 1.0, 1.0, 1, 1.0, 0.1, cache_stats={"hit_rate": rate})
        assert t.batch_metrics == [] and t.total_circuits_executed == 0

    def test_save_interval_zero_is_refused(self):
        with pytest.raises(ValueError, match="save_interval"):
            PerformanceTracker(save_interval=0)
        t = PerformanceTracker()
        t.save_interval = 0
        with pytest.raises(ValueError, match="save_interval"):
            log(t)
        assert t.batch_metrics == [] and t.total_time_ms == 0.0

    @pytest.mark.parametrize("call", [
        lambda t: t.log_batch("0", 0, 1, 1, 1, 1, 1), lambda t: t.log_batch(0, 0, "l", 1, 1, 1, 1),
        lambda t: t.log_batch(0, 0, 1, 1, 1, 1, 1, cache_stats=[]), lambda t: t.log_batch(0, 0, 1, 1, 1, 1, 1, method_used=3),
        lambda t: t.log_epoch("e"), lambda t: t.estimate_speedup("b")])
    def test_wrong_kinds(self, call):
        t = PerformanceTracker()
        with pytest.raises(TypeError):
            call(t)
        assert t.batch_metrics == []
        with pytest.raises(TypeError):
            PerformanceTracker(log_dir=pathlib.Path("x"))

    def test_epochs(self, caplog):
        t = PerformanceTracker()
        with caplog.at_level(logging.INFO, logger="lumenor.ml.denthal"):
            t.log_epoch(0)
            for loss, rate in [(3, 0.5), (1, None), (2, 1.0)]:
                t.log_batch(0, 7, loss, loss / 10, 5, 400.0, 0.1, cache_stats={"hit_rate": rate})
            t.log_epoch(2)
            t.log_epoch(3)
        e = t.epoch_metrics[0]
        assert (e.epoch, e.avg_loss, e.min_loss, e.max_loss, e.total_time_ms, e.total_circuits, e.cache_hit_rate) == (
            2, 2.0, 1.0, 3.0, 1200.0, 15, 0.75)
        assert type(e.total_circuits) is int and e.avg_gradient_norm == pytest.approx(0.2)
        assert caplog.messages == ["No batches recorded for epoch 0", "Epoch 2 completed: avg_loss=2.0000, time=1.20s, circuits=15",
                                   "No batches recorded for epoch 3"]
        assert t.current_epoch_batches == [] and len(t.batch_metrics) == 3 and len(t.epoch_metrics) == 1

    def test_epoch_without_hit_rates(self):
        t = PerformanceTracker()
        log(t, 2)
        t.log_epoch(0)
        assert t.epoch_metrics[0].cache_hit_rate is None

    def test_statistics(self):
        t = PerformanceTracker()
        assert t.get_statistics() == {} and repr(t) == "PerformanceTracker(batches=0, epochs=0, circuits=0, time=0.0s)"
        losses, times, circuits = [0.9, 0.4, 0.7], [10.0, 30.0, 20.0], [4, 0, 8]
        for i in range(3):
            t.log_batch(i, 0, losses[i], 1.0, circuits[i], times[i], 0.1, cache_stats={"hit_rate": 0.5} if i else None)
        t.log_epoch(0)
        s = t.get_statistics()
        assert list(s) == ["total_batches", "total_epochs", "total_circuits", "total_time_ms", "total_runtime_s",
                           "final_loss", "min_loss", "max_loss", "avg_loss", "avg_batch_time_ms", "total_batch_time_s",
                           "avg_circuits_per_batch", "circuits_per_second", "ms_per_circuit", "avg_cache_hit_rate"]
        assert (s["total_batches"], s["total_epochs"], s["total_circuits"], s["final_loss"]) == (3, 1, 12, 0.7)
        assert (s["min_loss"], s["max_loss"], s["avg_loss"]) == (0.4, 0.9, float(np.mean(losses)))
        assert (s["avg_batch_time_ms"], s["total_batch_time_s"], s["avg_circuits_per_batch"]) == (20.0, 0.06, 4.0)
        assert s["ms_per_circuit"] == 5.0 and s["avg_cache_hit_rate"] == 0.5
        assert s["circuits_per_second"] == pytest.approx(12 / s["total_runtime_s"], rel=1e-6)
        assert repr(t).startswith("PerformanceTracker(batches=3, epochs=1, circuits=12, time=")

    def test_statistics_without_circuits_or_rates(self):
        t = PerformanceTracker()
        log(t, 2, circuits=0)
        s = t.get_statistics()
        assert s["ms_per_circuit"] == 0 and type(s["ms_per_circuit"]) is int
        assert s["circuits_per_second"] == 0.0 and "avg_cache_hit_rate" not in s

    def test_reset(self, caplog):
        t = PerformanceTracker()
        log(t, 3)
        t.log_epoch(0)
        with caplog.at_level(logging.INFO, logger="lumenor.ml.denthal"):
            t.reset()
        assert caplog.messages == ["Reset performance tracker"]
        assert t.get_statistics() == {} and repr(t) == "PerformanceTracker(batches=0, epochs=0, circuits=0, time=0.0s)"
        assert (t.total_circuits_executed, t.total_time_ms, t.epoch_metrics) == (0, 0.0, [])


class TestAnalysis:
    @pytest.mark.parametrize("circuits, factor, saved", [([48, 48], 2.0, 48.0), ([100, 140], 0.8, -24.0)])
    def test_speedup(self, circuits, factor, saved):
        t = PerformanceTracker()
        for c in circuits:
            t.log_batch(0, 0, 1.0, 1.0, c, 7.0, 0.1)
        s = t.estimate_speedup()
        assert s == {"circuit_reduction_factor": factor, "estimated_time_speedup": pytest.approx(factor),
                     "avg_circuits_actual": float(np.mean(circuits)), "avg_circuits_baseline": 96,
                     "circuits_saved_per_batch": saved}

    def test_speedup_edges(self):
        t = PerformanceTracker()
        assert t.estimate_speedup() == {} and t.identify_bottlenecks() == {}
        assert t.get_convergence_data() == {k: [] for k in ("batch_losses", "batch_times", "batch_circuits",
                                                             "gradient_norms", "epoch_avg_losses", "epoch_times")}
        log(t, 2, circuits=0)
        assert math.isinf(t.estimate_speedup()["circuit_reduction_factor"])
        assert math.isnan(t.estimate_speedup(0)["circuit_reduction_factor"])

    def test_bottlenecks(self):
        t = PerformanceTracker()
        for i, (ms, c) in enumerate([(5, 1), (9, 3), (9, 0), (3, 1)]):
            t.log_batch(i % 2, i // 2, 1.0, 1.0, c, ms, 0.1)
        b = t.identify_bottlenecks()
        assert [e["batch_idx"] for e in b["slowest_batches"]] == [1, 2, 0, 3]
        assert b["slowest_batches"][1] == {"batch_idx": 2, "time_ms": 9.0, "circuits": 0, "efficiency_ms_per_circuit": 0}
        assert (b["avg_ms_per_circuit"], b["max_ms_per_circuit"], b["min_ms_per_circuit"]) == (
            float(np.mean([5, 3, 0, 3])), 5.0, 0.0)
        log(t, 3)
        assert len(t.identify_bottlenecks()["slowest_batches"]) == 5

    def test_convergence_data(self):
        t = PerformanceTracker()
        log(t, 2, loss=0.5)
        d = t.get_convergence_data()
        assert d["batch_losses"] == [0.5, 0.5] and d["batch_circuits"] == [4, 4] and d["epoch_avg_losses"] == []
        t.log_epoch(0)
        assert t.get_convergence_data()["epoch_times"] == [20.0]

    @pytest.mark.parametrize("operation", ["get_statistics", "identify_bottlenecks", "estimate_speedup", "log_epoch",
                                           "_save_metrics"])
    def test_a_field_that_empties_the_lists_while_read(self, operation, tmp_path):
        t = PerformanceTracker(str(tmp_path), save_interval=1000)
        log(t, 40, time_ms=2.0)

        class Emptying:
            def __float__(self):
                t.batch_metrics.clear()
                t.current_epoch_batches.clear()
                [[k] * 64 for k in range(500)]  # reuse the freed memory
                return 8.0

            def __truediv__(self, other):
                return float(self) / other

        t.batch_metrics[0].time_ms = Emptying()
        result = getattr(t, operation)(*([3] if operation == "log_epoch" else []))
        # the call works on the records as they were when it began
        if operation == "get_statistics":
            assert result["total_batches"] == 40
            assert result["avg_batch_time_ms"] == float(np.mean([8.0] + [2.0] * 39))
        if operation == "estimate_speedup":
            assert result["circuit_reduction_factor"] == 24.0


class TestMetricFiles:
    def test_no_directory_no_files(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        t = PerformanceTracker()
        log(t, 10)
        t.log_epoch(0)
        t._save_metrics()
        assert list(tmp_path.iterdir()) == []

    def test_saves_follow_the_interval(self, tmp_path):
        t = PerformanceTracker(str(tmp_path), save_interval=3)
        log(t, 2)
        assert list(tmp_path.iterdir()) == []
        log(t, 1)
        files = read(tmp_path)
        assert json.loads(files["batch_metrics.json"]).__len__() == 3 and files["epoch_metrics.json"] == "[]"
        assert json.loads(files["statistics.json"])["total_batches"] == 3
        assert files == expected_files(t, json.loads(files["statistics.json"]))

    def test_files_equal_json_dump(self, tmp_path):
        t = PerformanceTracker(str(tmp_path), save_interval=100)
        t.log_batch(0, 0, float("nan"), 1e-05, 2, 1.5e16, 0.001, cache_stats={"hit_rate": 0.25}, method_used="na\u00efve \U0001f600 \"q\"\n")
        t.log_batch(1, 0, float("inf"), 0.0, 3, 2.0, -0.0)
        t.log_epoch(0)
        files = read(tmp_path)
        assert files == expected_files(t, json.loads(files["statistics.json"]))
        assert files["batch_metrics.json"].isascii() and "\\u00ef" in files["batch_metrics.json"]
        epoch = json.loads(files["epoch_metrics.json"])[0]
        assert math.isnan(epoch["avg_loss"]) and math.isnan(epoch["min_loss"]) and type(epoch["total_circuits"]) is int
        batch = json.loads(files["batch_metrics.json"])[1]
        assert batch["cache_hit_rate"] is None and batch["param_variance"] is None and batch["loss"] == math.inf

    def test_failed_save_is_logged_and_keeps_files_whole(self, tmp_path, caplog):
        t = PerformanceTracker(str(tmp_path), save_interval=2)
        log(t, 2)
        before = read(tmp_path)
        t.batch_metrics[0].method_used = {1, 2}  # a value json cannot encode
        with caplog.at_level(logging.ERROR, logger="lumenor.ml.denthal"):
            log(t, 2)
        assert caplog.messages == ["Error saving metrics: Object of type set is not JSON serializable"]
        assert read(tmp_path) == before and sorted(os.listdir(tmp_path)) == sorted(FILES)
        t.batch_metrics[0].method_used = None
        log(t, 2)
        assert len(json.loads(read(tmp_path)["batch_metrics.json"])) == 6

    def test_missing_directory(self, tmp_path, caplog):
        folder = tmp_path / "gone"
        t = PerformanceTracker(str(folder), save_interval=1)
        folder.rmdir()
        with caplog.at_level(logging.ERROR, logger="lumenor.ml.denthal"):
            log(t, 2)
            t.log_epoch(0)
        assert len(caplog.messages) == 3 and all(m.startswith("Error saving metrics: [Errno 2]") for m in caplog.messages)
        assert str(folder / "batch_metrics.json") in caplog.messages[0]
        assert len(t.batch_metrics) == 2 and len(t.epoch_metrics) == 1

    def test_directory_name_that_is_not_utf8(self, tmp_path, caplog):
        folder = tmp_path / os.fsdecode(b"run\xff")
        with caplog.at_level(logging.DEBUG, logger="lumenor.ml.denthal"):
            t = PerformanceTracker(str(folder), save_interval=1)
            log(t)
            assert read(folder) == expected_files(t, json.loads((folder / "statistics.json").read_text()))
            for name in FILES:
                (folder / name).unlink()
            folder.rmdir()
            caplog.clear()
            log(t)
        assert caplog.messages[0] == f"Error saving metrics: [Errno 2] No such file or directory: {str(folder / FILES[0])!r}"
        assert caplog.messages[1].startswith("Batch 0 epoch 0: ") and len(t.batch_metrics) == 2

    def test_save_after_reset(self, tmp_path):
        t = PerformanceTracker(str(tmp_path))
        log(t, 10)
        t.reset()
        t._save_metrics()
        assert read(tmp_path) == {"batch_metrics.json": "[]", "epoch_metrics.json": "[]", "statistics.json": "{}"}

    def test_namespace(self):
        assert denthal.logger.name == "lumenor.ml.denthal"


class TestTempFilesOfKilledSaves:
    """Each metric file is written through a temp file naming its process; the next write of that
    file removes those whose process has ended."""

    def test_the_next_save_removes_the_leftovers_of_ended_writers(self, tmp_path):
        from killed_writers import ended_writer_tag, live_writer_tag
        t = PerformanceTracker(str(tmp_path), save_interval=1)
        dead = ended_writer_tag()
        with live_writer_tag() as alive:
            gone = [f".{name}.{dead}-{'a' * 16}.tmp" for name in FILES] + [".statistics.json.0123456789abcdef.tmp"]
            kept = [f".batch_metrics.json.{alive}-{'b' * 16}.tmp", f".notes.json.{dead}-{'c' * 16}.tmp"]
            for leftover in gone + kept:
                (tmp_path / leftover).write_bytes(b"partial")
            log(t)
            assert sorted(os.listdir(tmp_path)) == sorted(kept + list(FILES))
        assert read(tmp_path) == expected_files(t, json.loads((tmp_path / "statistics.json").read_text()))

    def test_kill_9_during_saves(self, tmp_path):
        from killed_writers import kill_while_writing, temp_files
        script = (
            "from lumenor.ml.denthal import PerformanceTracker\n"
            f"t = PerformanceTracker({str(tmp_path)!r}, save_interval=1)\n"
            "i = 0\n"
            "while True:\n"
            "    t.log_batch(i, 0, 1.0, 0.5, 4, 10.0, 0.01)\n"
            "    i += 1\n")
        kill_while_writing(script, tmp_path, "statistics.json")
        for name in FILES:
            if (tmp_path / name).exists():
                json.loads((tmp_path / name).read_text())  # every kill left whole files
        log(PerformanceTracker(str(tmp_path), save_interval=1))
        assert temp_files(tmp_path) == [] and sorted(os.listdir(tmp_path)) == sorted(FILES)
