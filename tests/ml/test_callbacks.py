"""Training callbacks: the list, checkpoints, the CSV log, progress and rate logs, the real tracking packages."""

import abc
import collections
import csv
import io
import logging
import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

from lumenor.ml import callbacks as C

LOGGER = "lumenor.ml.callbacks"


def test_loading_imports_no_tracking_package_and_logs_nothing():
    code = (
        "import logging, sys\n"
        "records = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): records.append(r)\n"
        "logging.getLogger().addHandler(H()); logging.getLogger().setLevel(1)\n"
        "import lumenor.ml.callbacks as c\n"
        "print([m for m in ('torch', 'tensorboard', 'mlflow', 'wandb') if m in sys.modules], len(records),\n"
        "      'pickle' in sys.modules, c.logger.name)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.stdout.split() == ["[]", "0", out.stdout.split()[2], "lumenor.ml.callbacks"]


class Recorder(C.Callback):
    def __init__(self, name, calls):
        self.name, self.calls = name, calls

    def on_epoch_end(self, epoch, logs=None):
        self.calls.append((self.name, epoch, logs))
        logs[self.name] = epoch


class TestCallbackAndList:
    def test_base(self):
        assert isinstance(C.Callback, abc.ABCMeta)
        cb = C.Callback()
        assert [cb.on_train_begin(), cb.on_train_end(None), cb.on_epoch_begin(1), cb.on_epoch_end(1, {}),
                cb.on_batch_begin(0), cb.on_batch_end(batch=0, logs={"a": 1})] == [None] * 6
        with pytest.raises(TypeError, match="Argument 'epoch'"):
            cb.on_epoch_end("1")
        with pytest.raises(TypeError, match="Argument 'logs'"):
            cb.on_batch_end(1, collections.OrderedDict())
        assert not isinstance(C.CallbackList(), C.Callback)

    @pytest.mark.parametrize("given", [None, [], "missing"])
    def test_empty_list_is_its_own(self, given):
        lst = C.CallbackList() if given == "missing" else C.CallbackList(given)
        assert lst.callbacks == [] and lst.callbacks is not given
        assert lst.on_epoch_end(0) is None
        if given is not None and given != "missing":
            given.append(Recorder("late", []))
            assert lst.callbacks == []

    def test_holds_the_callers_list_and_walks_it_live(self):
        calls = []
        mine = [Recorder("a", calls)]
        lst = C.CallbackList(mine)
        assert lst.callbacks is mine
        mine.append(Recorder("b", calls))
        lst.append(Recorder("c", calls))
        assert len(mine) == 3

        class Adder(C.Callback):
            def on_epoch_end(self, epoch, logs=None):
                mine.append(Recorder("added", calls))
                mine.remove(self)

        mine.insert(0, Adder())
        logs = {"loss": 1.0}
        lst.on_epoch_end(2.9, logs)
        assert [c[0] for c in calls] == ["b", "c", "added"]  # "a" moved into the removed slot
        assert all(c[1] == 2 and c[2] is logs for c in calls)
        assert logs == {"loss": 1.0, "b": 2, "c": 2, "added": 2}
        with pytest.raises(TypeError):
            C.CallbackList((Recorder("t", calls),))

    def test_one_new_dictionary_per_call(self):
        seen = []

        class Keep(C.Callback):
            def on_batch_begin(self, batch, logs=None):
                seen.append((batch, logs))

        lst = C.CallbackList([Keep(), Keep()])
        lst.on_batch_begin(True)
        lst.on_batch_begin(3.5, {})
        assert seen[0][1] is seen[1][1] and seen[2][1] is seen[3][1] and seen[0][1] is not seen[2][1]
        assert [s[0] for s in seen] == [1, 1, 3, 3] and all(type(s[0]) is int for s in seen)

    def test_error_stops_the_hook(self):
        calls = []

        class Boom(C.Callback):
            def on_epoch_end(self, epoch, logs=None):
                raise KeyError("boom")

        lst = C.CallbackList([Recorder("a", calls), Boom(), Recorder("b", calls)])
        with pytest.raises(KeyError):
            lst.on_epoch_end(0)
        assert [c[0] for c in calls] == ["a"]
        with pytest.raises(AttributeError):
            C.CallbackList([object()]).on_train_begin()
        with pytest.raises(TypeError, match="Argument 'epoch'"):
            lst.on_epoch_begin("x")

    def test_a_list_that_holds_itself_raises_recursion_error(self):
        inner = C.CallbackList([C.Callback()])
        outer = C.CallbackList([inner])
        inner.append(outer)
        with pytest.raises(RecursionError):
            outer.on_batch_end(0)
        inner.callbacks.pop()
        assert outer.on_batch_end(0) is None

    def test_overrides_by_instance_and_by_subclass_are_called(self):
        calls = []
        plain = C.Callback()
        plain.on_batch_end = lambda batch, logs: calls.append(("instance", batch))

        class Sub(C.Callback):
            pass

        Sub.on_batch_end = lambda self, batch, logs: calls.append(("class", batch))

        class Odd(C.Callback):
            def __getattribute__(self, name):
                if name == "on_batch_end":
                    return lambda batch, logs: calls.append(("getattribute", batch))
                return super().__getattribute__(name)

        C.CallbackList([C.Callback(), plain, Sub(), Odd(), C.ProgressCallback()]).on_batch_end(4)
        assert calls == [("instance", 4), ("class", 4), ("getattribute", 4)]

    def test_checkpoint_refuses_an_epoch_entry(self, tmp_path):
        lst = C.CallbackList([C.ModelCheckpoint(str(tmp_path / "m.pkl"))])
        with pytest.raises(TypeError, match="multiple values for keyword argument 'epoch'"):
            lst.on_epoch_end(0, {"epoch": 3, "val_loss": 0.5})


class Unpicklable:
    def __reduce__(self):
        raise pickle.PicklingError("cannot pickle this model")


class TestModelCheckpoint:
    def test_every_epoch_pattern_and_contents(self, tmp_path, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        pattern = str(tmp_path / "ckpt" / "model_{epoch:03d}.pkl")
        mc = C.ModelCheckpoint(pattern)
        assert (tmp_path / "ckpt").is_dir()
        assert (mc.monitor, mc.mode, mc.save_best_only, mc.save_weights_only, mc.verbose) == \
            ("val_loss", "min", False, False, True)
        assert mc.best_value == np.inf and mc.monitor_op is np.less
        model = {"w": [1, 2]}
        mc.on_epoch_end(4, {"val_loss": 0.5, "model": model})
        with open(tmp_path / "ckpt" / "model_004.pkl", "rb") as f:
            data = pickle.load(f)
        assert list(data) == ["model", "metrics", "timestamp"]
        assert data["model"] == model and data["metrics"] == {"val_loss": 0.5} and isinstance(data["timestamp"], float)
        assert caplog.messages == [f"Initialized ModelCheckpoint: filepath={pattern}, monitor=val_loss, mode=min",
                                   f"Epoch 4: saving model to {tmp_path / 'ckpt' / 'model_004.pkl'}"]
        assert os.listdir(tmp_path / "ckpt") == ["model_004.pkl"]

    def test_best_only(self, tmp_path, caplog):
        caplog.set_level(logging.DEBUG, LOGGER)
        path = str(tmp_path / "best_{epoch}.pkl")
        mc = C.ModelCheckpoint(path, save_best_only=True)
        for epoch, value in enumerate([0.5, 0.5, 0.4]):
            mc.on_epoch_end(epoch, {"val_loss": value, "model": epoch})
        assert sorted(os.listdir(tmp_path)) == ["best_0.pkl", "best_2.pkl"] and mc.best_value == 0.4
        assert caplog.messages[1:] == [
            f"Epoch 0: val_loss improved from inf to 0.50000, saving model to {tmp_path / 'best_0.pkl'}",
            "Epoch 1: val_loss did not improve from 0.50000",
            f"Epoch 2: val_loss improved from 0.50000 to 0.40000, saving model to {tmp_path / 'best_2.pkl'}"]
        caplog.clear()
        mx = C.ModelCheckpoint(str(tmp_path / "max.pkl"), monitor="acc", mode="max", save_best_only=True)
        mx.on_epoch_end(0, {"acc": np.float32(0.7), "model": 1})
        mx.on_epoch_end(1, {"acc": float("nan"), "model": 1})
        assert "improved from -inf to 0.70000" in caplog.messages[1]
        assert caplog.messages[2] == "Epoch 1: acc did not improve from 0.70000"

    def test_missing_metric_and_model(self, tmp_path, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        mc = C.ModelCheckpoint(str(tmp_path / "m.pkl"))
        mc.on_epoch_end(0)
        mc.on_epoch_end(1, {"loss": 1.0, "val_loss": None, "model": 3})
        mc.on_epoch_end(2, {"val_loss": 1.0})
        assert caplog.messages[1:] == [
            "ModelCheckpoint: val_loss not found in logs. Available metrics: []",
            "ModelCheckpoint: val_loss not found in logs. Available metrics: ['loss', 'val_loss', 'model']",
            f"Epoch 2: saving model to {tmp_path / 'm.pkl'}", "No model found in logs to save"]
        assert os.listdir(tmp_path) == []
        quiet = C.ModelCheckpoint(str(tmp_path / "q.pkl"), verbose=False)
        caplog.clear()
        quiet.on_epoch_end(0, {"loss": 1})
        quiet.on_epoch_end(0, {"val_loss": 1})
        assert caplog.messages == ["No model found in logs to save"]

    def test_weights_only(self, tmp_path, caplog):
        class Model:
            def get_weights(self):
                return [np.arange(3)]

        mc = C.ModelCheckpoint(str(tmp_path / "w.pkl"), save_weights_only=True)
        mc.on_epoch_end(0, {"val_loss": 1.0, "model": Model()})
        with open(tmp_path / "w.pkl", "rb") as f:
            data = pickle.load(f)
        assert list(data) == ["weights", "metrics", "timestamp"] and np.array_equal(data["weights"][0], np.arange(3))
        caplog.set_level(logging.WARNING, LOGGER)
        mc.on_epoch_end(1, {"val_loss": 1.0, "model": object()})
        assert caplog.messages == ["Model does not have get_weights method"]

    def test_failed_save_keeps_the_previous_checkpoint(self, tmp_path, caplog):
        path = tmp_path / "model.pkl"
        mc = C.ModelCheckpoint(str(path))
        mc.on_epoch_end(0, {"val_loss": 1.0, "model": "good"})
        good = path.read_bytes()
        caplog.set_level(logging.ERROR, LOGGER)
        mc.on_epoch_end(1, {"val_loss": 0.5, "model": Unpicklable()})
        mc.on_epoch_end(2, {"val_loss": 0.4, "model": Unpicklable()})
        assert caplog.messages == ["Error saving model: cannot pickle this model"] * 2
        assert path.read_bytes() == good and os.listdir(tmp_path) == ["model.pkl"]
        with pytest.raises(pickle.PicklingError):
            mc._save_full_model(str(path), Unpicklable(), {})
        assert path.read_bytes() == good and os.listdir(tmp_path) == ["model.pkl"]

    def test_formatting_and_directory_faults(self, tmp_path, caplog):
        mc = C.ModelCheckpoint(str(tmp_path / "{missing}.pkl"))
        with pytest.raises(KeyError):
            mc.on_epoch_end(0, {"val_loss": 1.0})
        braces = C.ModelCheckpoint(str(tmp_path / "run_{epoch}" / "m.pkl"))
        assert (tmp_path / "run_{epoch}").is_dir()
        caplog.set_level(logging.ERROR, LOGGER)
        braces.on_epoch_end(1, {"val_loss": 1.0, "model": 1})
        missing = tmp_path / "run_1" / "m.pkl"
        assert caplog.messages == [f"Error saving model: [Errno 2] No such file or directory: '{missing}'"]
        with pytest.raises(ValueError, match="^Mode must be 'min' or 'max', got: MAX$"):
            C.ModelCheckpoint("x.pkl", mode="MAX")
        with pytest.raises(TypeError, match="Argument 'filepath'"):
            C.ModelCheckpoint(None)
        best = C.ModelCheckpoint(str(tmp_path / "s.pkl"), save_best_only=True)
        with pytest.raises(TypeError):
            best.on_epoch_end(0, {"val_loss": "text"})


def read(path):
    with open(path, newline="") as f:
        return f.read()


class TestCSVLogger:
    def test_rows(self, tmp_path, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        name = str(tmp_path / "logs" / "train.csv")
        log = C.CSVLogger(name)
        assert (tmp_path / "logs").is_dir() and not os.path.exists(name)
        log.on_train_begin()
        log.on_epoch_end(0, {"loss": 0.5, "model": object(), "note": "x", "hist": [1], "flag": True})
        assert read(name) == "epoch,loss,note,flag\r\n0,0.5,x,True\r\n"  # flushed at once
        log.on_epoch_end(1, {"loss": 1e-05, "flag": np.float64(0.1), "epoch": 7})
        log.on_epoch_end(2, {"note": 'a,"b"'})
        log.on_train_end()
        assert read(name) == 'epoch,loss,note,flag\r\n0,0.5,x,True\r\n7,1e-05,,0.1\r\n2,,"a,""b""",\r\n'
        assert caplog.messages == [f"Initialized CSVLogger: filename={name}", f"Training log saved to {name}"]
        assert list(csv.DictReader(io.StringIO(read(name))))[1]["loss"] == "1e-05"

    def test_separator_append_and_columns(self, tmp_path):
        name = tmp_path / "t.csv"
        name.write_text("old\n")
        log = C.CSVLogger(str(name), separator=";", append=True)
        log.on_train_begin()
        log.on_epoch_end(0, {"loss": 0.25, "tag": "a;b", "n": np.int64(3), "s": np.str_("z")})
        with pytest.raises(ValueError, match="fields not in fieldnames"):
            log.on_epoch_end(1, {"other": 1})
        log.on_train_end()
        assert read(name) == 'old\nepoch;loss;tag;s\r\n0;0.25;"a;b";z\r\n'
        one = C.CSVLogger(str(tmp_path / "one.csv"))
        one.on_train_begin()
        one.on_epoch_end(0)
        with pytest.raises(ValueError):
            one.on_epoch_end(1, {"loss": 1.0})
        one.on_train_end()
        assert read(tmp_path / "one.csv") == "epoch\r\n0\r\n"

    def test_a_second_training_starts_a_new_log(self, tmp_path):
        name = tmp_path / "t.csv"
        log = C.CSVLogger(str(name))
        log.on_train_begin()
        log.on_epoch_end(0, {"loss": 1.0})
        log.on_train_end()
        log.on_train_begin()
        log.on_epoch_end(0, {"acc": 0.5})
        log.on_epoch_end(1, {"acc": 0.75})
        log.on_train_end()
        assert read(name) == "epoch,acc\r\n0,0.5\r\n1,0.75\r\n"
        appending = C.CSVLogger(str(name), append=True)
        appending.on_train_begin()
        first = appending.csv_file
        appending.on_train_begin()  # a training that never ended: its file is closed
        assert first.closed
        appending.on_epoch_end(2, {"acc": 1.0})
        appending.on_train_end()
        assert read(name).endswith("epoch,acc\r\n2,1.0\r\n")

    def test_faults(self, tmp_path, caplog):
        log = C.CSVLogger(str(tmp_path / "x.csv"))
        caplog.set_level(logging.INFO, LOGGER)
        log.on_train_end()
        assert caplog.messages == []
        with pytest.raises(TypeError):
            log.on_epoch_end(0, {"loss": 1.0})  # no open file
        bad = C.CSVLogger(str(tmp_path / "y.csv"), separator="::")
        bad.on_train_begin()
        for _ in range(2):
            with pytest.raises(TypeError):
                bad.on_epoch_end(0, {"loss": 1.0})
        assert bad.keys is None and bad.writer is None
        bad.on_train_end()
        with pytest.raises(TypeError, match="Argument 'separator'"):
            C.CSVLogger("x.csv", separator=None)
        folder = C.CSVLogger(str(tmp_path))
        with pytest.raises(OSError):
            folder.on_train_begin()
        assert folder.csv_file is None


class TestProgressAndRate:
    def test_progress_lines(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        p = C.ProgressCallback(print_freq=2)
        p.on_train_begin()
        for epoch in range(5):
            p.on_epoch_begin(epoch)
            p.on_epoch_end(epoch, {"loss": 0.5, "acc": 1, "model": object(), "flag": True,
                                   "f64": np.float64(0.25), "f32": np.float32(0.5)})
        p.on_train_end()
        lines = caplog.messages
        assert lines[0] == "Training started" and lines[-1].startswith("Training completed in ")
        assert [line.split(" - ")[0] for line in lines[1:-1]] == ["Epoch 0", "Epoch 2", "Epoch 4"]
        assert lines[1].split("s - ", 1)[1] == \
            "loss: 0.500000 - acc: 1 - flag: True - f64: 0.250000 - f32: 0.5"

    def test_selection_and_empty_logs(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        p = C.ProgressCallback(metrics_to_display=["val_loss", "loss", "absent"])
        p.on_epoch_end(0, {"loss": 0.25, "val_loss": 0.5, "lr": 0.1})
        p.on_epoch_end(1)
        C.ProgressCallback(metrics_to_display=[]).on_epoch_end(0, {"a": 1})
        assert caplog.messages == ["Epoch 0 - 0.00s - loss: 0.250000 - val_loss: 0.500000", "Epoch 1 - 0.00s - ",
                                   "Epoch 0 - 0.00s - a: 1"]

    def test_quiet_and_faults(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        q = C.ProgressCallback(verbose=0)
        q.on_train_begin(), q.on_epoch_begin(0), q.on_epoch_end(0, {"a": 1.0}), q.on_train_end()
        C.ProgressCallback().on_train_end()
        assert caplog.messages == []
        with pytest.raises(ZeroDivisionError):
            C.ProgressCallback(print_freq=0).on_epoch_end(1)
        assert C.ProgressCallback(print_freq=2.5, verbose=True).print_freq == 2
        with pytest.raises(TypeError, match="Argument 'print_freq'"):
            C.ProgressCallback(print_freq="2")
        with pytest.raises(TypeError, match="Argument 'metrics_to_display'"):
            C.ProgressCallback(metrics_to_display=("a",))
        C.ProgressCallback(print_freq=-3).on_epoch_end(3)  # remainder has the divisor's sign
        caplog.clear()
        C.ProgressCallback(print_freq=-1).on_epoch_end(-2**63)  # (-2**63) % -1 == 0, no trap
        assert caplog.messages == [f"Epoch {-2**63} - 0.00s - "]

    @pytest.mark.parametrize("logs,recorded", [
        ({"lr": 0.01}, 0.01), ({"learning_rate": 0.001}, 0.001), ({"lr": 0.0}, None),
        ({"lr": 0.0, "learning_rate": 0.0}, 0.0), ({"lr": None, "learning_rate": 0.1}, 0.1), ({}, None), (None, None),
    ])
    def test_rate_logger(self, logs, recorded):
        r = C.LearningRateLogger()
        r.on_epoch_end(5, logs)
        assert r.get_lr_history() == ([] if recorded is None else [{"epoch": 5, "lr": recorded}])

    def test_rate_logger_keeps_objects_and_history(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        r = C.LearningRateLogger()
        history = r.get_lr_history()
        rate = np.float32(0.5)
        r.on_epoch_end(5, {"lr": 0.01})
        r.on_epoch_end(6, {"lr": rate})
        r.on_epoch_end(7, {"lr": 0.01})
        assert history is r.lr_history and len(history) == 3 and history[1]["lr"] is rate
        assert caplog.messages == ["Epoch 5: learning_rate = 1.000000e-02", "Epoch 6: learning_rate = 5.000000e-01",
                                   "Epoch 7: learning_rate = 1.000000e-02"]
        with pytest.raises(ValueError):
            r.on_epoch_end(8, {"lr": "fast"})
        assert history[-1] == {"epoch": 8, "lr": "fast"}
        caplog.set_level(logging.WARNING, LOGGER)
        with pytest.raises(ValueError):
            r.on_epoch_end(9, {"lr": "fast"})
        C.LearningRateLogger(verbose=False).on_epoch_end(1, {"lr": "fast"})
        r.lr_history = (1, 2)
        with pytest.raises(TypeError, match="^Expected list, got tuple$"):
            r.get_lr_history()

    def test_rates_whose_truth_test_changes_the_logs(self):
        # the rate object stays alive for the history although the logs drop it meanwhile
        class Rate(float):
            def __bool__(self):
                logs.clear()
                return True

        logs = {"lr": Rate(0.25)}
        r = C.LearningRateLogger(verbose=False)
        r.on_epoch_end(1, logs)
        kept = r.get_lr_history()[0]["lr"]
        assert type(kept) is Rate and kept == 0.25


# ---------------------------------------------------------------------------------------------
# Tracking packages, for real and offline


def missing(monkeypatch, *names):
    for name in names:
        monkeypatch.setitem(sys.modules, name, None)


@pytest.mark.parametrize("cls,kwargs,module,flag,message", [
    (C.TensorBoardCallback, {}, "torch.utils.tensorboard", "tensorboard_available",
     "TensorBoard not available. Install with: pip install tensorboard"),
    (C.MLflowCallback, {}, "mlflow", "mlflow_available", "MLflow not available. Install with: pip install mlflow"),
    (C.WandBCallback, {"project": "p"}, "wandb", "wandb_available",
     "Weights & Biases not available. Install with: pip install wandb"),
])
def test_tracking_package_missing(monkeypatch, caplog, cls, kwargs, module, flag, message):
    missing(monkeypatch, module)
    caplog.set_level(logging.INFO, LOGGER)
    cb = cls(**kwargs)
    assert getattr(cb, flag) is False and caplog.messages == [message]
    assert [cb.on_train_begin({"params": {"a": 1}}), cb.on_epoch_end(0, {"loss": 1.0}), cb.on_train_end()] == [None] * 3
    assert len(caplog.messages) == 1
    made = C.create_callback(cls.__name__.replace("Callback", "").lower().replace("wandb", "wandb"), **kwargs) \
        if cls is not C.TensorBoardCallback else C.create_callback("tensorboard")
    assert getattr(made, flag) is False


def tensorboard_scalars(log_dir):
    from tensorboard.backend.event_processing.event_file_loader import EventFileLoader
    out = []
    for name in sorted(os.listdir(log_dir)):
        for event in EventFileLoader(os.path.join(log_dir, name)).Load():
            for value in event.summary.value:
                out.append((value.tag, event.step, round(float(value.tensor.float_val[0]), 6)))
    return out


def test_tensorboard_writes_real_event_files(tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    first, second = str(tmp_path / "run1"), str(tmp_path / "run2")
    tb = C.TensorBoardCallback(log_dir=first, write_graph=True, update_freq=10)
    assert tb.tensorboard_available and tb.writer is None and tb.update_freq == 10
    tb.on_epoch_end(0, {"loss": 9.0})  # no writer yet
    tb.on_train_begin()
    for epoch in range(3):
        tb.on_epoch_end(epoch, {"loss": 1.0 / (epoch + 1), "acc": 1, "flag": True, "name": "x", "model": object(),
                                "np32": np.float32(2.0)})
    old = tb.writer
    threads = threading.active_count()
    tb.log_dir = second
    tb.on_train_begin()  # a second training: the first writer is closed and its scalars are on disk
    assert tb.writer is not old and threading.active_count() <= threads
    assert tensorboard_scalars(first) == [(tag, e, v) for e in range(3)
                                          for tag, v in (("loss", round(1.0 / (e + 1), 6)), ("acc", 1.0),
                                                         ("flag", 1.0))]
    tb.on_epoch_end(5, {"loss": 0.5})
    tb.on_train_end()
    assert tensorboard_scalars(second) == [("loss", 5, 0.5)]
    assert caplog.messages == [f"TensorBoard logging to {first}", f"TensorBoard logging to {second}",
                               "TensorBoard writer closed"]
    assert C.create_callback("tensorboard").log_dir == "./logs"


@pytest.fixture
def mlflow_store(tmp_path, monkeypatch):
    mlflow = pytest.importorskip("mlflow")
    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")
    uri = (tmp_path / "mlruns").as_uri()
    yield mlflow, uri
    while mlflow.active_run():
        mlflow.end_run()


def test_mlflow_runs(mlflow_store, tmp_path):
    mlflow, uri = mlflow_store
    from mlflow.tracking import MlflowClient
    cb = C.create_callback("mlflow", tracking_uri=uri, experiment_name="exp", run_name="first", log_models=True)
    assert cb.experiment_name == "exp" and cb.run is None
    cb.on_epoch_end(0, {"loss": 1.0})  # no run yet: nothing is sent
    cb.on_train_begin({"params": {"lr": 0.1, "layers": 2}})
    for epoch in range(3):
        cb.on_epoch_end(epoch, {"loss": 1.0 / (epoch + 1), "ok": True, "tag": "x", "model": object()})
    model_file = tmp_path / "weights.bin"
    model_file.write_bytes(b"w")
    cb.on_train_end({"model": {"w": [1, 2]}})
    run_id = cb.run.info.run_id
    client = MlflowClient(uri)
    run = client.get_run(run_id)
    assert run.info.status == "FINISHED" and run.info.run_name == "first"
    assert run.data.params == {"lr": "0.1", "layers": "2"}
    assert [(m.step, m.value) for m in client.get_metric_history(run_id, "loss")] == [(0, 1.0), (1, 0.5), (2, 1 / 3)]
    assert [m.value for m in client.get_metric_history(run_id, "ok")] == [1.0] * 3
    local = client.download_artifacts(run_id, "model.pkl", str(tmp_path))
    with open(local, "rb") as f:
        assert pickle.load(f) == {"w": [1, 2]}
    assert mlflow.active_run() is None

    # a model that is a path is logged as that file; a second training with the same callback
    cb.run_name = None
    cb.on_train_begin()
    cb.on_train_end({"model": model_file})
    assert [a.path for a in client.list_artifacts(cb.run.info.run_id)] == ["weights.bin"]
    assert cb.run.info.run_id != run_id


def test_mlflow_run_ends_when_a_step_fails(mlflow_store):
    mlflow, uri = mlflow_store
    from mlflow.tracking import MlflowClient
    cb = C.MLflowCallback(tracking_uri=uri, log_models=True)
    cb.on_train_begin()
    with pytest.raises(pickle.PicklingError):
        cb.on_train_end({"model": Unpicklable()})
    assert mlflow.active_run() is None
    assert MlflowClient(uri).get_run(cb.run.info.run_id).info.status == "FINISHED"
    with pytest.raises(mlflow.exceptions.MlflowException):
        cb.on_train_begin({"params": {"x" * 600: 1}})  # refused by the tracking store
    assert mlflow.active_run() is None and cb.run is None
    cb.on_train_begin()  # the next training starts normally
    cb.on_train_end()
    assert mlflow.active_run() is None


def test_mlflow_uri_credentials_reach_the_server_through_mlflow_settings(credential_gate, mlflow_server, capfd):
    mlflow = pytest.importorskip("mlflow")
    from mlflow.tracking import MlflowClient
    gate = credential_gate
    for userinfo, secret in [("alice:s3cret", "s3cret"), ("tok9", "tok9")]:
        cb = C.MLflowCallback(tracking_uri=gate.uri(userinfo), experiment_name="guarded", run_name="r1")
        cb.on_train_begin({"params": {"lr": 0.1}})
        cb.on_epoch_end(0, {"loss": 1.0})
        cb.on_train_end()
        run = MlflowClient(mlflow_server).get_run(cb.run.info.run_id)
        assert run.data.params == {"lr": "0.1"} and run.data.metrics == {"loss": 1.0}
        assert os.environ["MLFLOW_TRACKING_URI"] == gate.url
        out = capfd.readouterr()
        assert f"View run r1 at: {gate.url}/" in out.out + out.err and secret not in out.out + out.err
    assert gate.seen and all(auth in gate.ACCEPTED for auth in gate.seen)
    assert os.environ.get("MLFLOW_TRACKING_TOKEN") == "tok9" and "MLFLOW_TRACKING_PASSWORD" not in os.environ
    assert mlflow.active_run() is None


def test_mlflow_error_text_carries_no_password(mlflow_settings, monkeypatch):
    import traceback

    mlflow = pytest.importorskip("mlflow")
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "5")
    cb = C.MLflowCallback(tracking_uri="http://alice:s3cret@127.0.0.1:1")
    with pytest.raises(mlflow.exceptions.MlflowException) as e:
        cb.on_train_begin()
    text = "".join(traceback.format_exception(e.value))
    assert "127.0.0.1:1/api/" in text and "s3cret" not in text and "s3cret" not in repr(e.value)
    assert os.environ["MLFLOW_TRACKING_PASSWORD"] == "s3cret" and "s3cret" not in os.environ["MLFLOW_TRACKING_URI"]


@pytest.mark.parametrize("query, secret", [("?token=T0k3nQ", "T0k3nQ"), ("?a=1&X-Api-Key=k3y", "k3y"),
                                           ("?Signature=s%2Fig", "s/ig")])
def test_mlflow_error_text_carries_no_query_secret(mlflow_settings, monkeypatch, query, secret):
    import traceback

    mlflow = pytest.importorskip("mlflow")
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "5")
    cb = C.MLflowCallback(tracking_uri="http://127.0.0.1:1/" + query)
    with pytest.raises(mlflow.exceptions.MlflowException) as e:
        cb.on_train_begin()
    text = "".join(traceback.format_exception(e.value))
    assert "127.0.0.1:1/?" in text and "=***" in text
    assert secret not in text and secret not in repr(e.value) and secret.replace("/", "%2F") not in text


def test_wandb_offline_run(tmp_path, monkeypatch, caplog):
    wandb = pytest.importorskip("wandb")
    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.setenv("WANDB_DIR", str(tmp_path))
    monkeypatch.setenv("WANDB_SILENT", "true")
    caplog.set_level(logging.INFO, LOGGER)
    config = {"lr": 0.1, "layers": 2}
    cb = C.create_callback("wandb", project="lumenor-test", name="offline", config=config)
    assert cb.config is config and cb.wandb_available
    try:
        cb.on_train_begin({"params": {"lr": 0.01}})
        run = wandb.run
        assert dict(run.config) == {"lr": 0.01, "layers": 2} and config == {"lr": 0.1, "layers": 2}
        cb.on_epoch_end(3, {"loss": 0.5, "tag": "x", "model": object()})
        cb.on_epoch_end(4, {"epoch": 99, "loss": 0.25})
        cb.on_epoch_end(5, {"tag": "only text"})
        assert run.summary["loss"] == 0.25 and run.summary["epoch"] == 4
        assert run.step == 2
    finally:
        cb.on_train_end()
    assert wandb.run is None
    assert caplog.messages[-2:] == ["W&B run initialized: offline", "W&B run finished"]
    assert any(p.name.startswith("offline-run-") for p in (tmp_path / "wandb").iterdir())
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        cb.on_train_begin({"params": None})
    assert C.WandBCallback("p", config={}).config == {}


def test_create_callback():
    assert C.create_callback("progress", print_freq=5).print_freq == 5
    assert C.create_callback("lr_logger").verbose is True
    assert type(C.create_callback("csv", filename="x.csv")) is C.CSVLogger
    with pytest.raises(TypeError, match="filepath"):
        C.create_callback("checkpoint")
    with pytest.raises(TypeError):
        C.create_callback("progress", 5)
    with pytest.raises(TypeError):
        C.create_callback("progress", unknown=1)
    with pytest.raises(TypeError, match="Argument 'callback_type'"):
        C.create_callback(None)
    with pytest.raises(ValueError, match="got: bad"):
        C.create_callback("checkpoint", filepath="m.pkl", mode="bad")
    names = "['checkpoint', 'csv', 'tensorboard', 'mlflow', 'wandb', 'progress', 'lr_logger']"
    for bad in ("Progress", "CSV", "csv ", ""):
        with pytest.raises(ValueError) as info:
            C.create_callback(bad)
        assert str(info.value) == f"Unsupported callback type: {bad}. Available types: {names}"


class TestTempFilesOfKilledSaves:
    """A save goes through a temp file naming its process; the next save removes those whose
    process has ended, and only those of its own names."""

    def test_the_next_save_removes_the_leftovers_of_ended_writers(self, tmp_path):
        from killed_writers import ended_writer_tag, live_writer_tag
        mc = C.ModelCheckpoint(str(tmp_path / "model_{epoch}.pkl"))
        dead = ended_writer_tag()
        with live_writer_tag() as alive:
            gone = [f".model_4.pkl.{dead}-{'a' * 16}.tmp",      # this save's own name
                    f".model_3.pkl.{dead}-{'b' * 16}.tmp",      # another name of the pattern
                    ".model_2.pkl.0123456789ab.tmp"]            # an earlier release's name
            kept = [f".model_4.pkl.{alive}-{'c' * 16}.tmp",     # a writer still at work
                    f".notes.pkl.{dead}-{'d' * 16}.tmp",        # not a name of the pattern
                    f".model_4.pkl.{dead}-xyz.tmp"]             # not a temp name of ours
            for name in gone + kept:
                (tmp_path / name).write_bytes(b"partial")
            mc.on_epoch_end(4, {"val_loss": 0.5, "model": {"w": 1}})
            assert sorted(os.listdir(tmp_path)) == sorted(kept + ["model_4.pkl"])

    def test_kill_9_during_saves(self, tmp_path):
        from killed_writers import kill_while_writing, temp_files
        script = (
            "import os\n"
            "from lumenor.ml import callbacks as C\n"
            f"mc = C.ModelCheckpoint({str(tmp_path / 'model.pkl')!r})\n"
            "model = os.urandom(8 << 20)\n"
            "while True:\n"
            "    mc.on_epoch_end(1, {'val_loss': 0.5, 'model': model})\n")
        kill_while_writing(script, tmp_path, "model.pkl")
        with open(tmp_path / "model.pkl", "rb") as f:
            assert len(pickle.load(f)["model"]) == 8 << 20  # every kill left a whole file
        C.ModelCheckpoint(str(tmp_path / "model.pkl")).on_epoch_end(2, {"val_loss": 0.4, "model": b"x"})
        assert temp_files(tmp_path) == [] and os.listdir(tmp_path) == ["model.pkl"]
