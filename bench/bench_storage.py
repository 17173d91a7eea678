"""Speed of metric logging and checkpoints, side by side with the peers.

    make build && PYTHONPATH=build/dev/stage:tools python bench/bench_storage.py

1. `log_step` latency (p50, p99) over 10^5 awaited calls, against a plain-Python logger
   (dataclass row, `asdict`, `queue.Queue`, a pandas writer thread), MLflow's
   `log_metric(..., synchronous=False)` on a local file store and TensorBoard's
   `SummaryWriter.add_scalar`;
2. one flush of 10^5 collected rows into a new file, against `pyarrow.parquet.write_table` of
   the same table and the pandas flush (DataFrame, read and concat, `to_parquet`); then one
   flush of 100 rows onto the 10^5 stored ones;
3. `save` and `load` of a 100 MB state dictionary (float32 arrays of 1 MB) in MB/s, against
   `torch.save`/`torch.load`, `np.savez_compressed`/`np.load` and plain zarr calls doing what
   the manager does (without the atomic rename).
"""

import asyncio
import dataclasses
import logging
import os
import queue
import shutil
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

pa.set_cpu_count(THREADS)  # Arrow's own pool, pinned as the others

from lumenor.storage.morvelt import AsyncMetricsLogger, TrainingMetrics  # noqa: E402
from lumenor.storage.pelvrane import AsyncMetricsWriter  # noqa: E402
from lumenor.storage.pravok import CheckpointManager  # noqa: E402
from lumenor.storage.urbelmin import AsyncBuffer  # noqa: E402

N_CALLS = 100_000
N_ROWS = 100_000


# ---------------------------------------------------------------------------------------------
# A plain-Python logger, as a Python programmer would write it from the same description.

class PyBuffer:
    def __init__(self, maxsize=10000, name=None):
        self.maxsize = maxsize
        self.name = name or "buffer"
        self.queue = queue.Queue(maxsize=maxsize)
        self.pushed_count = self.dropped_count = self.popped_count = 0

    def push(self, item):
        try:
            self.queue.put_nowait(item)
            self.pushed_count += 1
            return True
        except queue.Full:
            self.dropped_count += 1
            if self.dropped_count % 100 == 0:
                print(f"\u26a0\ufe0f  {self.name}: Buffer full, dropped {self.dropped_count} items")
            return False

    def pop(self, timeout=None):
        try:
            item = self.queue.get(timeout=timeout)
            self.popped_count += 1
            return item
        except queue.Empty:
            return None


class PyWriter(threading.Thread):
    def __init__(self, buffer, output_path, flush_interval=100, flush_seconds=10.0):
        super().__init__(daemon=True, name="PyWriter")
        self.buffer, self.output_path = buffer, Path(output_path)
        self.flush_interval, self.flush_seconds = flush_interval, flush_seconds
        self.output_path.parent.mkdir(parents=True, exist_ok=True)
        self.rows, self._stop_event, self._last_flush = [], threading.Event(), time.time()
        self.rows_written = self.flushes = self.errors = 0

    def run(self):
        while not self._stop_event.is_set():
            item = self.buffer.pop(timeout=0.5)
            if item is not None:
                self.rows.append(item)
            due = len(self.rows) >= self.flush_interval or time.time() - self._last_flush >= self.flush_seconds
            if due and self.rows:
                self._flush()
        if self.rows:
            self._flush()

    def _flush(self):
        if not self.rows:
            return
        df = pd.DataFrame(self.rows)
        if self.output_path.exists():
            df = pd.concat([pd.read_parquet(self.output_path), df], ignore_index=True)
        df.to_parquet(self.output_path, engine="pyarrow", compression="gzip", index=False)
        self.rows_written += len(self.rows)
        self.flushes += 1
        self._last_flush = time.time()
        self.rows = []

    def stop(self):
        self._stop_event.set()
        self.join(timeout=5.0)


@dataclasses.dataclass
class PyTrainingMetrics:
    epoch: int
    step: int
    timestamp: float
    train_loss: float
    val_loss: Optional[float] = None
    grad_norm: float = 0.0
    grad_max: float = 0.0
    grad_min: float = 0.0
    circuit_execution_time_ms: float = 0.0
    circuits_executed: int = 0
    qubits_used: int = 0
    shots_per_circuit: int = 1024
    backend: str = "simulator"
    queue_time_ms: Optional[float] = None
    cost_usd: Optional[float] = None
    credits_used: Optional[float] = None
    batch_time_ms: float = 0.0
    throughput_samples_per_sec: float = 0.0

    def to_dict(self):
        return dataclasses.asdict(self)


class PyLogger:
    def __init__(self, output_path, buffer_size=1000, flush_interval=100):
        self.output_path = Path(output_path)
        self.buffer = PyBuffer(maxsize=buffer_size, name="metrics")
        self.writer = PyWriter(buffer=self.buffer, output_path=self.output_path, flush_interval=flush_interval)
        self.writer.start()

    async def log_step(self, epoch: int, step: int, train_loss: float, grad_norm: float = 0.0, **kwargs):
        metrics = PyTrainingMetrics(epoch=epoch, step=step, timestamp=time.time(), train_loss=train_loss,
                                    grad_norm=grad_norm, **kwargs)
        self.buffer.push(metrics.to_dict())

    def stop(self):
        self.writer.stop()


# ---------------------------------------------------------------------------------------------
# 1. log_step latency

def percentiles(samples_ns):
    a = np.asarray(samples_ns, dtype=np.float64) / 1000.0
    return float(np.percentile(a, 50)), float(np.percentile(a, 99))


def awaited_latencies(logger):
    async def loop():
        out = [0] * N_CALLS
        clock = time.perf_counter_ns
        for i in range(N_CALLS):
            t0 = clock()
            await logger.log_step(1, i, 0.5, 0.1)
            out[i] = clock() - t0
        return out
    return asyncio.run(loop())


def call_latencies(fn):
    out = [0] * N_CALLS
    clock = time.perf_counter_ns
    for i in range(N_CALLS):
        t0 = clock()
        fn(i)
        out[i] = clock() - t0
    return out


def bench_log_step(tmp):
    results = {}
    for name, cls in (("lumenor", AsyncMetricsLogger), ("python", PyLogger)):
        lg = cls(tmp / f"{name}.parquet", buffer_size=N_CALLS * 2, flush_interval=N_CALLS * 10)
        results[name] = percentiles(awaited_latencies(lg))
        lg.stop()

    try:
        os.environ.setdefault("MLFLOW_ALLOW_FILE_STORE", "true")  # the local file store, as asked
        import mlflow
        logging.getLogger("mlflow").setLevel(logging.ERROR)
        mlflow.set_tracking_uri((tmp / "mlruns").as_uri())
        with mlflow.start_run():
            results["mlflow"] = percentiles(call_latencies(
                lambda i: mlflow.log_metric("train_loss", 0.5, step=i, synchronous=False)))
            mlflow.flush_async_logging()
    except Exception as e:  # a peer that cannot run here is reported, not fatal
        print(f"  mlflow skipped: {e}")

    try:
        from torch.utils.tensorboard import SummaryWriter
        writer = SummaryWriter(log_dir=str(tmp / "tb"))
        results["tensorboard"] = percentiles(call_latencies(lambda i: writer.add_scalar("train_loss", 0.5, i)))
        writer.close()
    except Exception as e:
        print(f"  tensorboard skipped: {e}")

    ours = results["lumenor"]
    print(f"log_step latency over {N_CALLS} calls (microseconds):")
    for name, (p50, p99) in results.items():
        ratio = f"   lumenor {p50 / ours[0]:.1f}x faster at p50, {p99 / ours[1]:.1f}x at p99" if name != "lumenor" else ""
        print(f"  {name:12s} p50 {p50:8.2f}  p99 {p99:8.2f}{ratio}")


# ---------------------------------------------------------------------------------------------
# 2. Flush

def metric_rows(n, start=0):
    return [TrainingMetrics(epoch=i // 1000, step=i, timestamp=1.7e9 + i * 0.013, train_loss=1.0 / (i + 1),
                            grad_norm=(i % 97) * 0.01, val_loss=None if i % 10 else 0.5).to_dict()
            for i in range(start, start + n)]


def bench_flush(tmp):
    rows = metric_rows(N_ROWS)
    table = pa.Table.from_pylist(rows)
    counter = [0]

    def fresh(prefix):
        counter[0] += 1
        return tmp / f"{prefix}{counter[0]}.parquet"

    def ours():
        writer = AsyncMetricsWriter(AsyncBuffer(), fresh("ours"))
        writer.rows.extend(rows)
        writer._flush()
        assert writer.flushes == 1

    def python():
        writer = PyWriter(PyBuffer(), fresh("py"))
        writer.rows = list(rows)
        writer._flush()

    t_ours = best_of(ours, 3)
    t_arrow = best_of(lambda: pq.write_table(table, fresh("arrow"), compression="gzip"), 3)
    t_py = best_of(python, 3)
    print(f"one flush of {N_ROWS} rows into a new file:")
    print(f"  lumenor {t_ours * 1e3:8.1f} ms   write_table {t_arrow * 1e3:8.1f} ms ({t_ours / t_arrow:.2f}x of it)"
          f"   pandas flush {t_py * 1e3:8.1f} ms (lumenor {t_py / t_ours:.1f}x faster)")

    # 100 new rows onto the stored ones: the writer keeps what it wrote, the pandas flush reads it back
    new = metric_rows(100, N_ROWS)
    writer = AsyncMetricsWriter(AsyncBuffer(), tmp / "append_ours.parquet")
    writer.rows.extend(rows)
    writer._flush()
    py_writer = PyWriter(PyBuffer(), tmp / "append_py.parquet")
    py_writer.rows = list(rows)
    py_writer._flush()

    def ours_append():
        writer.rows.extend(new)
        writer._flush()

    def py_append():
        py_writer.rows = list(new)
        py_writer._flush()

    t_ours = best_of(ours_append, 3)
    grown = pq.read_table(tmp / "append_ours.parquet")
    t_arrow = best_of(lambda: pq.write_table(grown, fresh("arrow"), compression="gzip"), 3)
    t_py = best_of(py_append, 3)
    print(f"one flush of 100 rows onto {N_ROWS} stored rows:")
    print(f"  lumenor {t_ours * 1e3:8.1f} ms   write_table {t_arrow * 1e3:8.1f} ms ({t_ours / t_arrow:.2f}x of it)"
          f"   pandas flush {t_py * 1e3:8.1f} ms (lumenor {t_py / t_ours:.1f}x faster)")


# ---------------------------------------------------------------------------------------------
# 3. Checkpoints

def zarr_save(root, codec, epoch, state):
    name = f"epoch_{epoch:04d}"
    if name in root:
        del root[name]
    group = root.create_group(name)
    model = group.create_group("model")
    for k, v in state.items():
        model.create_array(name=k, data=np.asarray(v), compressors=[codec], overwrite=True)
    group.attrs["epoch"] = epoch
    group.attrs["timestamp"] = time.time()
    group.attrs["save_duration_ms"] = 0.0


def zarr_load(root, epoch):
    group = root[f"epoch_{epoch:04d}"]
    model = group["model"]
    return {k: model[k][:] for k in model.keys()}


def bench_checkpoints(tmp):
    import torch
    import zarr
    from zarr.codecs import BloscCodec

    rng = np.random.default_rng(0)
    state = {f"layer{i:03d}": rng.standard_normal(262144, dtype=np.float32) for i in range(100)}
    megabytes = sum(v.nbytes for v in state.values()) / 1e6

    manager = CheckpointManager(tmp / "ours", keep_last=2)
    epoch = [0]

    def ours_save():
        epoch[0] += 1
        asyncio.run(manager.save(epoch[0], state))

    t_save = best_of(ours_save, 3)
    t_load = best_of(lambda: asyncio.run(manager.load(epoch[0])), 3)
    loaded = asyncio.run(manager.load(epoch[0]))["model_state"]
    assert all(np.array_equal(loaded[k], state[k]) for k in state)

    root = zarr.open_group(store=zarr.storage.LocalStore(str(tmp / "zarr")), mode="a")
    codec = BloscCodec(cname="zstd", clevel=3)
    z_save = best_of(lambda: zarr_save(root, codec, 1, state), 3)
    z_load = best_of(lambda: zarr_load(root, 1), 3)

    tensors = {k: torch.from_numpy(v) for k, v in state.items()}
    t_path = tmp / "state.pt"
    th_save = best_of(lambda: torch.save(tensors, t_path), 3)
    th_load = best_of(lambda: torch.load(t_path), 3)

    n_path = tmp / "state.npz"
    np_save = best_of(lambda: np.savez_compressed(n_path, **state), 2)

    def np_load():
        with np.load(n_path) as f:
            return {k: f[k] for k in f.files}

    np_load_t = best_of(np_load, 2)

    print(f"checkpoint of {megabytes:.0f} MB (100 float32 arrays of 1 MB), MB/s (higher is better):")
    rows = [("lumenor", t_save, t_load), ("zarr calls", z_save, z_load), ("torch", th_save, th_load),
            ("savez_compressed", np_save, np_load_t)]
    for name, s, lo in rows:
        extra = ""
        if name != "lumenor":
            extra = f"   lumenor save {s / t_save:.2f}x, load {lo / t_load:.2f}x its speed"
        print(f"  {name:17s} save {megabytes / s:8.1f}  load {megabytes / lo:8.1f}{extra}")


def main():
    print_header(__doc__.splitlines()[0], peers=["numpy", "pandas", "pyarrow", "zarr", "mlflow", "torch"], threads=THREADS)
    warnings.simplefilter("ignore")
    tmp = Path(tempfile.mkdtemp(prefix="bench_storage_"))
    real_stdout = sys.stdout
    try:
        # the status lines of writers and checkpoints would drown the figures
        class Quiet:
            skipped = False

            def write(self, text):
                if text.startswith(("\u2713", "\U0001f4dd", "  Removed")) or (text == "\n" and self.skipped):
                    self.skipped = text != "\n"
                    return len(text)
                self.skipped = False
                return real_stdout.write(text)

            def flush(self):
                real_stdout.flush()

        sys.stdout = Quiet()
        bench_log_step(tmp)
        bench_flush(tmp)
        bench_checkpoints(tmp)
    finally:
        sys.stdout = real_stdout
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
