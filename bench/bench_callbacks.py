"""Speed of the training callbacks and the convergence detector, side by side with plain Python.

    make build && PYTHONPATH=build/dev/stage:tools python bench/bench_callbacks.py

1. `CallbackList.on_batch_begin` + `on_batch_end` over the seven ready callbacks, 10^5 batches,
   against a plain-Python transcription of the callback base and list with the same seven
   callbacks transcribed (none of them overrides the batch hooks). Target: at least 3x.
2. `on_epoch_end` of CSVLogger, ProgressCallback, LearningRateLogger and a best-only
   ModelCheckpoint (logging at warning level, CSV in a temporary folder), 10^4 epochs, against
   the transcription (the same CSV text). Target: at least 1.5x.
3. `ConvergenceDetector.update` + `get_statistics` at a window of 10, 10^4 epochs, against a
   numpy transcription. Target: at least 5x.
"""

import csv
import logging
import os
import pickle
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402

from lumenor.ml import callbacks as C  # noqa: E402
from lumenor.ml.kelmish import ConvergenceDetector  # noqa: E402

logging.getLogger().setLevel(logging.WARNING)
log = logging.getLogger("bench.callbacks")
BATCHES = 10**5
EPOCHS = 10**4


# ---------------------------------------------------------------------------------------------
# Plain transcription of the callback base, the list and the four epoch-end callbacks

def _index(value, name):
    if type(value) is int:
        return value
    if isinstance(value, (int, float)) or hasattr(value, "__int__"):
        return int(value)
    raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type(value).__name__})")


def _logs(logs):
    if logs is not None and type(logs) is not dict:
        raise TypeError(f"Argument 'logs' has incorrect type (expected dict, got {type(logs).__name__})")


class PyCallback:
    def on_train_begin(self, logs=None):
        _logs(logs)

    def on_train_end(self, logs=None):
        _logs(logs)

    def on_epoch_begin(self, epoch, logs=None):
        _index(epoch, "epoch"), _logs(logs)

    def on_epoch_end(self, epoch, logs=None):
        _index(epoch, "epoch"), _logs(logs)

    def on_batch_begin(self, batch, logs=None):
        _index(batch, "batch"), _logs(logs)

    def on_batch_end(self, batch, logs=None):
        _index(batch, "batch"), _logs(logs)


class PyCallbackList:
    def __init__(self, callbacks=None):
        self.callbacks = callbacks if callbacks else []

    def on_batch_begin(self, batch, logs=None):
        batch = _index(batch, "batch")
        _logs(logs)
        logs = logs or {}
        for cb in self.callbacks:
            cb.on_batch_begin(batch, logs)

    def on_batch_end(self, batch, logs=None):
        batch = _index(batch, "batch")
        _logs(logs)
        logs = logs or {}
        for cb in self.callbacks:
            cb.on_batch_end(batch, logs)

    def on_epoch_end(self, epoch, logs=None):
        epoch = _index(epoch, "epoch")
        _logs(logs)
        logs = logs or {}
        for cb in self.callbacks:
            cb.on_epoch_end(epoch, logs)


class PyCheckpoint(PyCallback):
    def __init__(self, filepath, monitor="val_loss", mode="min", save_best_only=False, verbose=True):
        self.filepath, self.monitor, self.mode, self.save_best_only, self.verbose = filepath, monitor, mode, \
            save_best_only, verbose
        self.best_value = np.inf if mode == "min" else -np.inf
        self.monitor_op = np.less if mode == "min" else np.greater

    def on_epoch_end(self, epoch, logs=None):
        epoch = _index(epoch, "epoch")
        _logs(logs)
        logs = logs or {}
        path = self.filepath.format(epoch=epoch, **logs)
        current = logs.get(self.monitor)
        if current is None:
            if self.verbose:
                log.warning(f"ModelCheckpoint: {self.monitor} not found in logs. Available metrics: {list(logs)}")
            return
        if self.save_best_only:
            if self.monitor_op(current, self.best_value):
                if self.verbose:
                    log.info(f"Epoch {epoch}: {self.monitor} improved from {self.best_value:.5f} to "
                             f"{current:.5f}, saving model to {path}")
                self.best_value = current
                self._save_model(path, logs)
            elif self.verbose:
                log.debug(f"Epoch {epoch}: {self.monitor} did not improve from {self.best_value:.5f}")
            return
        if self.verbose:
            log.info(f"Epoch {epoch}: saving model to {path}")
        self._save_model(path, logs)

    def _save_model(self, path, logs):
        model = logs.get("model")
        if model is None:
            log.warning("No model found in logs to save")
            return
        data = {"model": model, "metrics": {k: v for k, v in logs.items() if k != "model"}, "timestamp": time.time()}
        tmp = f"{path}.tmp"
        with open(tmp, "wb") as f:
            pickle.dump(data, f)
        os.replace(tmp, path)


class PyCSV(PyCallback):
    def __init__(self, filename, separator=","):
        self.filename, self.separator, self.csv_file, self.keys, self.writer = filename, separator, None, None, None

    def on_train_begin(self, logs=None):
        self.csv_file = open(self.filename, "w", newline="")
        self.keys = self.writer = None

    def on_epoch_end(self, epoch, logs=None):
        epoch = _index(epoch, "epoch")
        _logs(logs)
        logs = logs or {}
        row = {"epoch": epoch}
        for k, v in logs.items():
            if k != "model" and isinstance(v, (int, float, str, bool)):
                row[k] = v
        if self.keys is None:
            self.keys = list(row)
            self.writer = csv.DictWriter(self.csv_file, fieldnames=self.keys, delimiter=self.separator)
            self.writer.writeheader()
        self.writer.writerow(row)
        self.csv_file.flush()

    def on_train_end(self, logs=None):
        self.csv_file.close()


class PyProgress(PyCallback):
    def __init__(self, print_freq=1, metrics_to_display=None, verbose=1):
        self.print_freq, self.metrics_to_display, self.verbose = print_freq, metrics_to_display, verbose
        self.start_time = self.epoch_start_time = None

    def on_epoch_begin(self, epoch, logs=None):
        self.epoch_start_time = time.time()

    def on_epoch_end(self, epoch, logs=None):
        epoch = _index(epoch, "epoch")
        _logs(logs)
        logs = logs or {}
        if epoch % self.print_freq != 0:
            return
        epoch_time = time.time() - self.epoch_start_time if self.epoch_start_time else 0
        if self.metrics_to_display:
            items = [(k, v) for k, v in logs.items() if k in self.metrics_to_display and k != "model"]
        else:
            items = [(k, v) for k, v in logs.items() if k != "model"]
        metrics_str = " - ".join(f"{k}: {v:.6f}" if isinstance(v, float) else f"{k}: {v}" for k, v in items)
        if self.verbose:
            log.info(f"Epoch {epoch} - {epoch_time:.2f}s - {metrics_str}")


class PyRate(PyCallback):
    def __init__(self, verbose=True):
        self.verbose, self.lr_history = verbose, []

    def on_epoch_end(self, epoch, logs=None):
        epoch = _index(epoch, "epoch")
        _logs(logs)
        logs = logs or {}
        lr = logs.get("lr") or logs.get("learning_rate")
        if lr is None:
            return
        self.lr_history.append({"epoch": epoch, "lr": lr})
        if self.verbose:
            log.info(f"Epoch {epoch}: learning_rate = {lr:.6e}")


# A plain transcription of the convergence detector, with numpy as the original used it

class PyDetector:
    def __init__(self, window_size=10, plateau_threshold=1e-4, divergence_threshold=0.1, mode="min", verbose=True):
        self.window_size, self.plateau_threshold, self.divergence_threshold = window_size, plateau_threshold, \
            divergence_threshold
        self.mode, self.verbose, self.history, self.epochs = mode, verbose, [], []

    def update(self, epoch, value):
        self.history.append(float(value))
        self.epochs.append(int(epoch))
        m = self.window_size * 3
        if len(self.history) > m:
            self.history = self.history[-m:]
            self.epochs = self.epochs[-m:]

    @staticmethod
    def _calculate_trend(values):
        n = len(values)
        if n < 2:
            return 0.0
        x = np.arange(n)
        y = np.array(values)
        num = n * np.sum(x * y) - np.sum(x) * np.sum(y)
        den = n * np.sum(x * x) - np.sum(x) ** 2
        return 0.0 if den == 0 else float(num / den)

    def has_plateaued(self):
        r = self.history[-self.window_size:]
        mean, std = np.mean(r), np.std(r)
        cv = std if abs(mean) < 1e-10 else std / abs(mean)
        return bool(cv < self.plateau_threshold)

    def is_diverging(self):
        t = self._calculate_trend(self.history[-self.window_size:])
        return t > self.divergence_threshold if self.mode == "min" else t < -self.divergence_threshold

    def is_oscillating(self, oscillation_threshold=0.5):
        signs = np.sign(np.diff(self.history[-self.window_size:]))
        changes = int(np.sum(signs[1:] != signs[:-1]))
        max_changes = len(signs) - 1
        return (changes / max_changes if max_changes > 0 else 0) > oscillation_threshold

    def get_trend_direction(self):
        t = self._calculate_trend(self.history[-self.window_size:])
        if abs(t) < self.plateau_threshold:
            return "stable"
        return ("improving" if t < 0 else "degrading") if self.mode == "min" else \
            ("improving" if t > 0 else "degrading")

    def get_statistics(self):
        if len(self.history) < self.window_size:
            return {"status": "insufficient_data", "samples": len(self.history), "required": self.window_size}
        r = self.history[-self.window_size:]
        return {"current_value": self.history[-1],
                "best_value": min(self.history) if self.mode == "min" else max(self.history),
                "mean": float(np.mean(r)), "std": float(np.std(r)), "min": float(np.min(r)), "max": float(np.max(r)),
                "trend": self._calculate_trend(r), "trend_direction": self.get_trend_direction(),
                "has_plateaued": self.has_plateaued(), "is_diverging": self.is_diverging(),
                "is_oscillating": self.is_oscillating(), "samples_analyzed": len(r)}


# ---------------------------------------------------------------------------------------------

def ratio_line(label, ours, theirs, target):
    ok = "ok" if theirs / ours >= target else "BELOW TARGET"
    print(f"{label:<58}{ours * 1e3:>10.1f} ms{theirs * 1e3:>10.1f} ms{theirs / ours:>8.2f}x  (target {target}x, {ok})")


class PyTensorBoard(PyCallback):
    def __init__(self, log_dir="./logs"):
        from torch.utils.tensorboard import SummaryWriter
        self.log_dir, self.writer, self.SummaryWriter = log_dir, None, SummaryWriter


class PyMLflow(PyCallback):
    def __init__(self):
        import mlflow
        self.mlflow, self.run = mlflow, None


class PyWandB(PyCallback):
    def __init__(self, project):
        import wandb
        self.project, self.wandb = project, wandb


def seven(tmp, ours):
    """The seven ready callbacks (none of them overrides the batch hooks)."""
    if ours:
        return [C.ModelCheckpoint(os.path.join(tmp, "m.pkl")), C.CSVLogger(os.path.join(tmp, "l.csv")),
                C.ProgressCallback(), C.LearningRateLogger(), C.TensorBoardCallback(log_dir=os.path.join(tmp, "tb")),
                C.MLflowCallback(), C.WandBCallback(project="bench")]
    return [PyCheckpoint(os.path.join(tmp, "m.pkl")), PyCSV(os.path.join(tmp, "l.csv")), PyProgress(), PyRate(),
            PyTensorBoard(os.path.join(tmp, "tb")), PyMLflow(), PyWandB("bench")]


def bench_batches(tmp):
    ours = C.CallbackList(seven(tmp, True))
    theirs = PyCallbackList(seven(tmp, False))
    logs = {"loss": 0.5}

    def run(lst):
        begin, end = lst.on_batch_begin, lst.on_batch_end
        def go():
            for b in range(BATCHES):
                begin(b, logs)
                end(b, logs)
        return go

    ratio_line("CallbackList batch hooks, 7 callbacks, 10^5 batches", best_of(run(ours), 3), best_of(run(theirs), 3), 3)


def bench_epochs(tmp):
    def make(module):
        if module is C:
            cbs = [C.CSVLogger(os.path.join(tmp, "ours.csv")), C.ProgressCallback(), C.LearningRateLogger(),
                   C.ModelCheckpoint(os.path.join(tmp, "ours_best.pkl"), save_best_only=True)]
        else:
            cbs = [PyCSV(os.path.join(tmp, "theirs.csv")), PyProgress(), PyRate(),
                   PyCheckpoint(os.path.join(tmp, "theirs_best.pkl"), save_best_only=True)]
        return cbs

    model = {"weights": [0.0] * 8}

    def run(module):
        def go():
            cbs = make(module)
            for cb in cbs:
                cb.on_train_begin()
            for e in range(EPOCHS):
                logs = {"loss": 1.0 / (1 + e), "val_loss": 1.0 - (e // 1000) * 0.01, "acc": 0.5,
                        "lr": 0.01, "model": model}
                for cb in cbs:
                    cb.on_epoch_begin(e)
                for cb in cbs:
                    cb.on_epoch_end(e, logs)
            cbs[0].on_train_end()
        return go

    t_ours, t_theirs = best_of(run(C), 3), best_of(run(None), 3)
    with open(os.path.join(tmp, "ours.csv"), newline="") as a, open(os.path.join(tmp, "theirs.csv"), newline="") as b:
        assert a.read() == b.read(), "the CSV texts differ"
    ratio_line("on_epoch_end of CSV, progress, rate and best-only checkpoint", t_ours, t_theirs, 1.5)


def bench_detector():
    values = [1.0 / (1 + i) + 0.01 * ((i * 7919) % 13) for i in range(EPOCHS)]

    def run(cls):
        def go():
            d = cls(window_size=10, verbose=False)
            upd, stats = d.update, d.get_statistics
            for i, v in enumerate(values):
                upd(i, v)
                stats()
        return go

    a, b = ConvergenceDetector(window_size=10, verbose=False), PyDetector(window_size=10)
    for i, v in enumerate(values[:50]):
        a.update(i, v), b.update(i, v)
    sa, sb = a.get_statistics(), b.get_statistics()
    assert all(abs(sa[k] - sb[k]) < 1e-12 for k in ("mean", "std", "min", "max", "trend")), (sa, sb)
    assert [sa[k] for k in ("trend_direction", "has_plateaued", "is_diverging", "is_oscillating")] == \
        [sb[k] for k in ("trend_direction", "has_plateaued", "is_diverging", "is_oscillating")]
    ratio_line("ConvergenceDetector update + get_statistics, window 10", best_of(run(ConvergenceDetector), 3),
               best_of(run(PyDetector), 3), 5)


def main():
    print_header(__doc__.splitlines()[0], peers=["numpy", "torch", "mlflow", "wandb"], threads=THREADS)
    os.environ.setdefault("WANDB_MODE", "offline")
    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("WANDB_DIR", tmp)
        print(f"{'':<58}{'ours':>13}{'python':>13}")
        bench_batches(tmp)
        bench_epochs(tmp)
        bench_detector()


if __name__ == "__main__":
    main()
