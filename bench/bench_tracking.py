"""Speed of the metrics tracker, the analyzer, the performance tracker and the MLflow tracker,
side by side with plain-Python transcriptions of the same behaviour and with plain MLflow.

    make build && PYTHONPATH=build/dev/stage:tools python bench/bench_tracking.py [--batches N]

1. 10^6 `add_metric` over 5 names with `get_statistics` of the added name every 100 additions,
   against a Python transcription of the tracker (numpy statistics) and a numpy dict-of-lists
   reference (target: at least 3x the transcription);
2. 10^4 `detect_trend` + `get_convergence_status` on histories of 10^3 values (at least 3x);
3. 20,000 `log_batch` with `save_interval` 10 into a temporary folder, the metric files
   compared byte for byte with the transcription's (`asdict` + `json.dump(indent=2)`) (at
   least 5x). The saves rewrite every record, so both sides grow quadratically; `--batches`
   runs a shorter loop;
4. 2,000 `log_metric` / `log_metrics` through a tracker against the same plain `mlflow` calls
   on one SQLite store (ratio at most 1.05), and the cost of a mock-mode call (under 1 us).
"""

import argparse
import dataclasses
import json
import logging
import os
import sys
import tempfile
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402

os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")


from lumenor.ml.denthal import PerformanceTracker  # noqa: E402
from lumenor.ml.orbelin import MetricsAnalyzer, MetricsTracker  # noqa: E402
from lumenor.ml.tracking.tavrone import MLflowConfig, MLflowTracker  # noqa: E402

logging.getLogger("lumenor").setLevel(logging.WARNING)

# ---------------------------------------------------------------------------------------------
# Python transcriptions, as a Python programmer would write them from the same description.


@dataclass
class PyHistory:
    name: str
    values: List[float] = field(default_factory=list)
    steps: List[int] = field(default_factory=list)
    timestamps: List[float] = field(default_factory=list)

    def add(self, value, step=None, timestamp=None):
        self.values.append(float(value))
        self.steps.append(step if step is not None else len(self.values) - 1)
        self.timestamps.append(timestamp if timestamp is not None else time.time())

    def get_latest(self):
        return float(self.values[-1]) if self.values else None

    def get_statistics(self):
        if not self.values:
            return {}
        v = np.array(self.values)
        return {"count": len(v), "mean": float(np.mean(v)), "std": float(np.std(v)), "min": float(np.min(v)),
                "max": float(np.max(v)), "median": float(np.median(v)), "latest": self.get_latest()}


class PyTracker:
    def __init__(self, auto_compute_stats=True, history_limit=0):
        self.auto_compute_stats = auto_compute_stats
        self.history_limit = history_limit
        self.histories = {}
        self._stats_cache = {}
        self._cache_valid = {}

    def add_metric(self, name, value, step=None, timestamp=None, metadata=None):
        if name not in self.histories:
            self.histories[name] = PyHistory(name)
        h = self.histories[name]
        h.add(value, step, timestamp)
        self._cache_valid[name] = False
        if self.history_limit > 0 and len(h.values) > self.history_limit:
            h.values = h.values[-self.history_limit:]
            h.steps = h.steps[-self.history_limit:]
            h.timestamps = h.timestamps[-self.history_limit:]

    def get_all_values(self, name):
        return list(self.histories[name].values) if name in self.histories else []

    def get_statistics(self, name):
        if name not in self.histories:
            return {}
        if self.auto_compute_stats and self._cache_valid.get(name, False):
            return self._stats_cache[name]
        stats = self.histories[name].get_statistics()
        if self.auto_compute_stats:
            self._stats_cache[name] = stats
            self._cache_valid[name] = True
        return stats


class PyAnalyzer:
    def __init__(self, tracker):
        self.tracker = tracker

    def detect_trend(self, name, window=10):
        values = self.tracker.get_all_values(name)
        if len(values) < window:
            return "insufficient_data"
        y = np.array(values[-window:])
        x = np.arange(len(y))
        slope = np.sum((x - x.mean()) * (y - y.mean())) / np.sum((x - x.mean()) ** 2)
        if abs(slope) < 0.001:
            return "stable"
        return "improving" if slope < 0 else "degrading"

    def get_convergence_status(self, name, window=20):
        values = self.tracker.get_all_values(name)
        if len(values) < window:
            return {"converged": False, "reason": "insufficient_data"}
        recent = values[-window:]
        variance = np.var(recent)
        return {"converged": bool(variance < 0.001), "variance": float(variance),
                "trend": self.detect_trend(name, window), "recent_mean": float(np.mean(recent))}


@dataclass
class PyBatch:
    batch_idx: int
    epoch: int
    loss: float
    gradient_norm: float
    n_circuits: int
    time_ms: float
    learning_rate: float
    timestamp: float
    cache_hit_rate: Optional[float] = None
    method_used: Optional[str] = None
    param_variance: Optional[float] = None


class PyPerformance:
    def __init__(self, log_dir, save_interval=10):
        self.log_dir = Path(log_dir)
        self.save_interval = save_interval
        self.batch_metrics, self.epoch_metrics, self.current_epoch_batches = [], [], []
        self.total_circuits_executed, self.total_time_ms, self.start_time = 0, 0.0, time.time()

    def log_batch(self, batch_idx, epoch, loss, gradient_norm, n_circuits, time_ms, learning_rate,
                  cache_stats=None, method_used=None):
        hit = cache_stats.get("hit_rate") if cache_stats else None
        m = PyBatch(batch_idx, epoch, loss, gradient_norm, n_circuits, time_ms, learning_rate, time.time(), hit, method_used)
        self.batch_metrics.append(m)
        self.current_epoch_batches.append(m)
        self.total_circuits_executed += n_circuits
        self.total_time_ms += time_ms
        if len(self.batch_metrics) % self.save_interval == 0:
            self._save_metrics()

    def get_statistics(self):
        if not self.batch_metrics:
            return {}
        runtime = time.time() - self.start_time
        losses = [m.loss for m in self.batch_metrics]
        times = [m.time_ms for m in self.batch_metrics]
        circuits = [m.n_circuits for m in self.batch_metrics]
        stats = {"total_batches": len(self.batch_metrics), "total_epochs": len(self.epoch_metrics),
                 "total_circuits": self.total_circuits_executed, "total_time_ms": self.total_time_ms,
                 "total_runtime_s": runtime, "final_loss": losses[-1], "min_loss": float(np.min(losses)),
                 "max_loss": float(np.max(losses)), "avg_loss": float(np.mean(losses)),
                 "avg_batch_time_ms": float(np.mean(times)), "total_batch_time_s": float(np.sum(times)) / 1000,
                 "avg_circuits_per_batch": float(np.mean(circuits)),
                 "circuits_per_second": self.total_circuits_executed / runtime if runtime > 0 else 0,
                 "ms_per_circuit": self.total_time_ms / self.total_circuits_executed if self.total_circuits_executed > 0 else 0}
        rates = [m.cache_hit_rate for m in self.batch_metrics if m.cache_hit_rate is not None]
        if rates:
            stats["avg_cache_hit_rate"] = float(np.mean(rates))
        return stats

    def _save_metrics(self):
        with open(self.log_dir / "batch_metrics.json", "w") as f:
            json.dump([asdict(m) for m in self.batch_metrics], f, indent=2)
        with open(self.log_dir / "epoch_metrics.json", "w") as f:
            json.dump([asdict(m) for m in self.epoch_metrics], f, indent=2)
        with open(self.log_dir / "statistics.json", "w") as f:
            json.dump(self.get_statistics(), f, indent=2)


# ---------------------------------------------------------------------------------------------

NAMES = ["train_loss", "val_loss", "accuracy", "grad_norm", "lr"]


def run_adds(tracker, n):
    add, stats = tracker.add_metric, tracker.get_statistics
    values = np.random.default_rng(0).random(n).tolist()
    for i in range(n):
        name = NAMES[i % 5]
        add(name, values[i])
        if i % 100 == 99:
            stats(name)


def run_numpy_reference(n):
    data = {name: ([], [], []) for name in NAMES}
    values = np.random.default_rng(0).random(n).tolist()
    for i in range(n):
        name = NAMES[i % 5]
        v, s, t = data[name]
        v.append(values[i])
        s.append(len(v) - 1)
        t.append(time.time())
        if i % 100 == 99:
            a = np.asarray(v)
            _ = (np.mean(a), np.std(a), np.min(a), np.max(a), np.median(a))


def section_adds(n):
    ours = best_of(lambda: run_adds(MetricsTracker(), n), repeat=1)
    py = best_of(lambda: run_adds(PyTracker(), n), repeat=1)
    ref = best_of(lambda: run_numpy_reference(n), repeat=1)
    print(f"1. {n:,} add_metric, get_statistics every 100")
    print(f"   lumenor {ours:8.3f} s   transcription {py:8.3f} s   numpy dict-of-lists {ref:8.3f} s"
          f"   ratio {py / ours:6.2f}x (target >= 3)")


def section_analysis(calls, length):
    values = np.cumsum(np.random.default_rng(1).normal(size=length)).tolist()
    ours_t, py_t = MetricsTracker(), PyTracker()
    for v in values:
        ours_t.add_metric("m", v)
        py_t.add_metric("m", v)
    a, p = MetricsAnalyzer(ours_t), PyAnalyzer(py_t)

    def drive(analyzer):
        for _ in range(calls):
            analyzer.detect_trend("m")
            analyzer.get_convergence_status("m")

    assert a.detect_trend("m") == p.detect_trend("m")
    assert a.get_convergence_status("m")["trend"] == p.get_convergence_status("m")["trend"]
    ours = best_of(lambda: drive(a), repeat=3)
    py = best_of(lambda: drive(p), repeat=3)
    print(f"2. {calls:,} detect_trend + get_convergence_status on {length:,} values")
    print(f"   lumenor {ours:8.3f} s   transcription {py:8.3f} s   ratio {py / ours:6.2f}x (target >= 3)")


def section_batches(n):
    rng = np.random.default_rng(2)
    rows = [(i % 100, i // 100, float(rng.random()), float(rng.random()), int(rng.integers(1, 96)),
             float(rng.random() * 50), 0.01) for i in range(n)]

    def drive(tracker):
        for r in rows:
            tracker.log_batch(*r, cache_stats={"hit_rate": 0.5}, method_used="spsa")

    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        ours_tracker = PerformanceTracker(a, save_interval=10)
        t0 = time.perf_counter()
        drive(ours_tracker)
        ours = time.perf_counter() - t0
        py_tracker = PyPerformance(b, save_interval=10)
        t0 = time.perf_counter()
        drive(py_tracker)
        py = time.perf_counter() - t0
        # The records carry their own clock readings: the batch files are compared after the
        # transcription's records take ours, the statistics with the runtime taken out.
        for mine, theirs in zip(ours_tracker.batch_metrics, py_tracker.batch_metrics):
            theirs.timestamp = mine.timestamp
        py_tracker.start_time = ours_tracker.start_time
        py_tracker._save_metrics()
        ours_tracker._save_metrics()
        same = all((Path(a) / f).read_bytes() == (Path(b) / f).read_bytes()
                   for f in ("batch_metrics.json", "epoch_metrics.json"))
        sa, sb = (json.loads((Path(d) / "statistics.json").read_text()) for d in (a, b))
        for s in (sa, sb):
            s.pop("total_runtime_s"), s.pop("circuits_per_second")
        same = same and sa == sb
    print(f"3. {n:,} log_batch, save_interval 10 (files identical: {same})")
    print(f"   lumenor {ours:8.3f} s   transcription {py:8.3f} s   ratio {py / ours:6.2f}x (target >= 5)")


def section_mlflow(n):
    import mlflow

    with tempfile.TemporaryDirectory() as folder:
        uri = f"sqlite:///{folder}/bench.db"
        tracker = MLflowTracker(MLflowConfig(tracking_uri=uri, experiment_name="bench", log_system_metrics=False))

        def ours_run():
            tracker.start_run("ours")
            for i in range(n // 2):
                tracker.log_metric("loss", 0.5, step=i)
                tracker.log_metrics({"acc": 0.1, "f1": 0.2}, step=i)
            tracker.end_run()

        exp_id = tracker.get_experiment_id()

        def plain_run():
            mlflow.start_run(experiment_id=exp_id, run_name="plain")
            for i in range(n // 2):
                mlflow.log_metric("loss", 0.5, step=i)
                mlflow.log_metrics({"acc": 0.1, "f1": 0.2}, step=i)
            mlflow.end_run()

        ours_run(), plain_run()  # warm both paths
        times_ours, times_plain = [], []
        for _ in range(3):
            times_ours.append(best_of(ours_run, repeat=1))
            times_plain.append(best_of(plain_run, repeat=1))
        ours, plain = min(times_ours), min(times_plain)

    saved = sys.modules["mlflow"]
    sys.modules["mlflow"] = None
    try:
        mock = MLflowTracker()
    finally:
        sys.modules["mlflow"] = saved
    k = 1_000_000
    log_metric = mock.log_metric

    def mock_calls():
        for _ in range(k):
            log_metric("loss", 0.5, 3)

    mock_s = best_of(mock_calls, repeat=3)
    print(f"4. {n:,} log_metric/log_metrics on one SQLite store")
    print(f"   tracker {ours:8.3f} s   plain mlflow {plain:8.3f} s   ratio {ours / plain:6.3f} (target <= 1.05)")
    print(f"   mock-mode log_metric {mock_s / k * 1e9:7.1f} ns per call (target < 1000 ns)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--adds", type=int, default=1_000_000)
    parser.add_argument("--batches", type=int, default=20_000)
    parser.add_argument("--mlflow-calls", type=int, default=2_000)
    args = parser.parse_args()
    print_header(__doc__.splitlines()[0], peers=["numpy", "mlflow"], threads=THREADS)
    section_adds(args.adds)
    section_analysis(10_000, 1_000)
    section_batches(args.batches)
    section_mlflow(args.mlflow_calls)


if __name__ == "__main__":
    main()
