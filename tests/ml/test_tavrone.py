"""The MLflow tracker against the real MLflow client: a SQLite store, a file store and a local
tracking server, read back with MlflowClient; mock mode through a missing mlflow import."""

import dataclasses
import logging
import os
import platform
import socket
import subprocess
import sys
import uuid
from collections import OrderedDict

import pytest

os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
os.environ.setdefault("DO_NOT_TRACK", "true")

from lumenor.ml.tracking import tavrone  # noqa: E402
from lumenor.ml.tracking.tavrone import MLflowConfig, MLflowTracker  # noqa: E402

LOGGER = "lumenor.ml.tracking.tavrone"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def sqlite_uri(tmp_path_factory):
    """One SQLite store for the whole run: its schema takes seconds to create."""
    return "sqlite:///" + str(tmp_path_factory.mktemp("mlflow") / "store.db")


@pytest.fixture(autouse=True)
def _no_run_left(tmp_path, monkeypatch):
    # MLflow puts the artifacts of a SQLite store's experiments under ./mlruns: a fresh folder.
    monkeypatch.chdir(tmp_path)
    yield
    mlflow = sys.modules.get("mlflow")
    if mlflow is not None:
        while mlflow.active_run() is not None:
            mlflow.end_run()


@pytest.fixture
def client():
    from mlflow import MlflowClient

    return MlflowClient


def config(uri, **kw):
    return MLflowConfig(tracking_uri=uri, experiment_name=kw.pop("experiment_name", "exp-" + uuid.uuid4().hex[:8]), **kw)


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class TestModule:
    def test_loading_imports_no_mlflow(self):
        code = "import sys, lumenor.ml.tracking.tavrone; print('mlflow' in sys.modules)"
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
        assert out.stdout.strip() == "False"

    def test_config_record(self):
        c = MLflowConfig()
        assert dataclasses.asdict(c) == {
            "tracking_uri": "./mlruns", "experiment_name": "quantum_ml", "registry_uri": None, "artifact_location": None,
            "run_name_prefix": "run", "auto_log_models": False, "log_system_metrics": True, "tags": {}}
        assert MLflowConfig().tags is not c.tags
        assert MLflowConfig("a", "b").experiment_name == "b"
        with pytest.raises(TypeError):
            MLflowConfig(tracking_uri=5)
        assert tavrone.logger.name == LOGGER


class TestMockMode:
    @pytest.fixture
    def mock(self, monkeypatch, caplog):
        monkeypatch.setitem(sys.modules, "mlflow", None)
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        return MLflowTracker()

    def test_construction(self, mock, caplog):
        caplog.records.extend(caplog.get_records("setup"))
        assert records(caplog) == [("WARNING", "MLflow not available. Install with: pip install mlflow\nTracker will run in mock mode.")]
        assert (mock.mlflow, mock.mlflow_available, mock.experiment, mock.active_run, mock.run_id) == (None, False, None, None, None)
        assert (mock.is_active, mock.get_run_id(), mock.get_experiment_id()) == (False, None, None)
        with pytest.raises(AttributeError):
            mock.is_active = True

    def test_operations_do_nothing(self, mock, caplog, tmp_path):
        caplog.clear()
        assert mock.start_run("r") is None and mock.start_run() is None
        assert records(caplog) == [("WARNING", "MLflow not available, cannot start run")] * 2
        caplog.clear()
        calls = [mock.end_run(), mock._log_system_info(), mock._get_or_create_experiment(), mock.log_param("k", 1),
                 mock.log_params({}), mock.log_metric("m", 1.0), mock.log_metrics({"m": 1}), mock.log_artifact("x"),
                 mock.log_artifacts("x"), mock.log_model(object()), mock.log_figure(object(), "f.png"),
                 mock.log_dict({}, "d.json"), mock.set_tag("k", "v"), mock.set_tags({})]
        assert calls == [None] * len(calls) and records(caplog) == []
        with pytest.raises(TypeError):
            mock.log_metric("m", "high")
        with mock as entered:
            assert entered is mock
        assert records(caplog) == [("WARNING", "MLflow not available, cannot start run")]
        assert list(tmp_path.iterdir()) == []


class TestSqliteStore:
    def test_experiment_created_then_reused(self, sqlite_uri, client, caplog, tmp_path):
        cfg = config(sqlite_uri, tags={"team": "q"}, artifact_location=str(tmp_path / "first"))
        with caplog.at_level(logging.INFO, logger=LOGGER):
            t1 = MLflowTracker(cfg)
            cfg2 = dataclasses.replace(cfg, artifact_location=str(tmp_path / "other"))
            t2 = MLflowTracker(cfg2)
        name = cfg.experiment_name
        assert records(caplog) == [
            ("INFO", f"Created new MLflow experiment: {name}"),
            ("INFO", f"MLflow tracker initialized: experiment='{name}', tracking_uri='{sqlite_uri}'"),
            ("INFO", f"Using existing MLflow experiment: {name}"),
            ("INFO", f"MLflow tracker initialized: experiment='{name}', tracking_uri='{sqlite_uri}'")]
        exp = client(sqlite_uri).get_experiment(t1.get_experiment_id())
        assert t2.get_experiment_id() == exp.experiment_id and exp.tags["team"] == "q"
        assert exp.artifact_location.endswith("first")

    def test_run_lifecycle_tags_and_metrics(self, sqlite_uri, client, caplog):
        import psutil

        cfg = config(sqlite_uri, tags={"a": "config", "b": "kept"})
        t = MLflowTracker(cfg)
        assert t.log_metric("early", 1.0) is None
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            caplog.clear()
            run_id = t.start_run("trial", tags={"a": "argument"})
            assert t.is_active and t.get_run_id() == run_id == t.run_id
            t.log_metric("loss", 3, step=2.7)
            t.log_metric("loss", True, step=3)
            t.log_metrics({"acc": 0.5, "f1": 0.25})
            t.log_params({})
            t.log_param("layers", 4)
            t.set_tag("phase", "train")
            t.set_tags({"x": "1"})
            t.end_run()
        assert cfg.tags == {"a": "config", "b": "kept"}
        assert records(caplog) == [
            ("INFO", "Started MLflow run: trial"), ("DEBUG", "Set 4 tags"), ("DEBUG", "Logged 2 metrics at step None"),
            ("DEBUG", "Logged 0 parameters"), ("DEBUG", "Set 1 tags"), ("INFO", f"Ended MLflow run: {run_id} with status FINISHED")]
        assert (t.is_active, t.get_run_id(), t.active_run) == (False, None, None)
        c = client(sqlite_uri)
        run = c.get_run(run_id)
        assert run.info.status == "FINISHED" and run.data.params == {"layers": "4"}
        tags = run.data.tags
        assert (tags["a"], tags["b"], tags["phase"], tags["x"]) == ("argument", "kept", "train", "1")
        assert tags["system"] == platform.system() and tags["python_version"] == platform.python_version()
        assert tags["cpu_count"] == str(psutil.cpu_count())
        assert tags["memory_gb"] == f"{psutil.virtual_memory().total / 1073741824:.1f}"
        assert [(m.value, m.step) for m in c.get_metric_history(run_id, "loss")] == [(3.0, 2), (1.0, 3)]
        assert run.data.metrics["f1"] == 0.25 and "early" not in run.data.metrics
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            t.log_metric("late", 1.0)
            t.end_run()
        assert records(caplog) == [] and "late" not in c.get_run(run_id).data.metrics

    def test_unnamed_run_second_run_and_nesting(self, sqlite_uri, client, caplog):
        t = MLflowTracker(config(sqlite_uri, log_system_metrics=False))
        with caplog.at_level(logging.INFO, logger=LOGGER):
            caplog.clear()
            first = t.start_run("")
            assert records(caplog) == [("INFO", f"Started MLflow run: {first}")]
            assert t.start_run("again") is None
            assert records(caplog)[-1][0] == "ERROR" and records(caplog)[-1][1].startswith("Failed to start run: ")
            assert t.get_run_id() == first
            child = t.start_run("child", nested=True)
        assert child != first and t.get_run_id() == child
        tags = client(sqlite_uri).get_run(child).data.tags
        assert tags["mlflow.parentRunId"] == first and "system" not in tags
        t.end_run()
        assert t.get_run_id() is None

    def test_refused_arguments(self, sqlite_uri):
        t = MLflowTracker(config(sqlite_uri, log_system_metrics=False))
        with pytest.raises(TypeError, match="run_name"):
            t.start_run(5)
        with pytest.raises(TypeError, match="tags"):
            t.start_run(tags=OrderedDict())
        with pytest.raises(TypeError, match="status"):
            t.end_run(None)
        t.start_run()
        for call in (lambda: t.log_params(OrderedDict()), lambda: t.log_metrics(OrderedDict()),
                     lambda: t.set_tags(OrderedDict()), lambda: t.set_tag("k", 1), lambda: t.log_metric("m", 1.0, "2")):
            with pytest.raises(TypeError):
                call()
        t.log_param("k", 1.5)
        assert sys.modules["mlflow"].get_run(t.get_run_id()).data.params == {"k": "1.5"}

    def test_files_dictionaries_figures_and_failures(self, sqlite_uri, client, caplog, tmp_path):
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        (tmp_path / "notes.txt").write_text("hello")
        (tmp_path / "dir").mkdir()
        (tmp_path / "dir" / "a.txt").write_text("a")
        t = MLflowTracker(config(sqlite_uri, log_system_metrics=False))
        run_id = t.start_run("files")
        fig, ax = plt.subplots()
        ax.plot([0, 1], [1, 0])
        missing = str(tmp_path / "missing.txt")
        with caplog.at_level(logging.INFO, logger=LOGGER):
            caplog.clear()
            t.log_artifact(str(tmp_path / "notes.txt"))
            t.log_artifacts(str(tmp_path / "dir"), "sub")
            t.log_dict({"k": [1, 2]}, "d.json")
            t.log_figure(fig, "plot.png")
            assert t.log_artifact(missing) is None
            undecodable = str(tmp_path / os.fsdecode(b"gone\xff.txt"))
            assert t.log_artifact(undecodable) is None
        plt.close(fig)
        msgs = records(caplog)
        assert msgs[:4] == [("INFO", f"Logged artifact: {tmp_path / 'notes.txt'}"),
                            ("INFO", f"Logged artifacts from directory: {tmp_path / 'dir'}"),
                            ("INFO", "Logged dictionary: d.json"), ("INFO", "Logged figure: plot.png")]
        assert msgs[4][0] == "ERROR" and msgs[4][1].startswith(f"Failed to log artifact {missing}: ")
        assert msgs[5][0] == "ERROR" and msgs[5][1].startswith(f"Failed to log artifact {undecodable}: ")
        c = client(sqlite_uri)
        assert sorted(a.path for a in c.list_artifacts(run_id)) == ["d.json", "notes.txt", "plot.png", "sub"]
        assert sys.modules["mlflow"].artifacts.load_dict(f"runs:/{run_id}/d.json") == {"k": [1, 2]}
        assert t.is_active

    def test_model_round_trip(self, sqlite_uri, caplog):
        import mlflow.pyfunc

        class Doubler(mlflow.pyfunc.PythonModel):
            def predict(self, context, model_input: list[int], params=None) -> list[int]:
                return [2 * x for x in model_input]

        t = MLflowTracker(config(sqlite_uri, log_system_metrics=False))
        run_id = t.start_run("model")
        with caplog.at_level(logging.INFO, logger=LOGGER):
            t.log_model(Doubler())
        assert ("INFO", "Logged model to model") in records(caplog)
        loaded = mlflow.pyfunc.load_model(f"runs:/{run_id}/model")
        assert list(loaded.predict([1, 2])) == [2, 4]

    def test_context_manager_and_failed_end(self, sqlite_uri, client, caplog):
        t = MLflowTracker(config(sqlite_uri, log_system_metrics=False))
        with t as entered:
            run_ok = t.get_run_id()
        assert entered is t and client(sqlite_uri).get_run(run_ok).info.status == "FINISHED"
        with pytest.raises(ZeroDivisionError):
            with t:
                run_bad = t.get_run_id()
                1 / 0
        assert client(sqlite_uri).get_run(run_bad).info.status == "FAILED" and not t.is_active
        t.start_run()
        with caplog.at_level(logging.ERROR, logger=LOGGER):
            t.end_run("NOT_A_STATUS")
        assert records(caplog)[0][1].startswith("Failed to end run: ") and t.is_active
        t.end_run()
        assert not t.is_active

    def test_without_psutil(self, sqlite_uri, client, caplog, monkeypatch):
        t = MLflowTracker(config(sqlite_uri))
        monkeypatch.setitem(sys.modules, "psutil", None)
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            run_id = t.start_run("plain")
        assert run_id is not None
        assert [m for m in records(caplog) if m[0] == "DEBUG"][0][1].startswith("Could not log system info: ")
        assert "system" not in client(sqlite_uri).get_run(run_id).data.tags

    def test_interrupts_pass_through(self, sqlite_uri):
        class Interrupting:
            def __str__(self):
                raise KeyboardInterrupt

        t = MLflowTracker(config(sqlite_uri, log_system_metrics=False))
        t.start_run()
        with pytest.raises(KeyboardInterrupt):
            t.log_param("k", Interrupting())


class TestFileStore:
    def test_file_store_with_its_setting(self, tmp_path, monkeypatch, client):
        monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")
        uri = str(tmp_path / "mlruns")
        t = MLflowTracker(config(uri, log_system_metrics=False))
        run_id = t.start_run("file")
        t.log_metric("m", 0.5, step=1)
        t.end_run()
        assert client(uri).get_run(run_id).data.metrics == {"m": 0.5}

    def test_refused_default_store(self, tmp_path, monkeypatch, caplog):
        monkeypatch.delenv("MLFLOW_ALLOW_FILE_STORE", raising=False)
        monkeypatch.chdir(tmp_path)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            t = MLflowTracker()
            assert t.start_run() is None
        msgs = records(caplog)
        assert msgs[0][0] == "ERROR" and msgs[0][1].startswith("Failed to get/create experiment: ")
        assert msgs[1] == ("INFO", "MLflow tracker initialized: experiment='quantum_ml', tracking_uri='./mlruns'")
        assert msgs[2] == ("ERROR", "Failed to start run: no MLflow experiment 'quantum_ml'")
        assert t.get_experiment_id() is None and t.experiment is None


class TestServer:
    def test_http_store(self, mlflow_server, client):
        t = MLflowTracker(config(mlflow_server, log_system_metrics=False))
        run_id = t.start_run("remote")
        t.log_metrics({"loss": 0.25}, step=3)
        t.end_run()
        history = client(mlflow_server).get_metric_history(run_id, "loss")
        assert [(m.value, m.step) for m in history] == [(0.25, 3)]

    @pytest.mark.parametrize("userinfo, masked", [("alice:s3cret", "alice:***@"), ("tok9", "***@")])
    def test_password_never_logged(self, mlflow_settings, monkeypatch, caplog, userinfo, masked):
        monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
        monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "5")
        uri = f"http://{userinfo}@127.0.0.1:{free_port()}"
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            t = MLflowTracker(config(uri, registry_uri=uri))
            t.start_run()
        msgs = records(caplog)
        assert msgs[0][1].startswith("Failed to get/create experiment: ")
        assert any(masked + "127.0.0.1" in m for _, m in msgs)
        assert not any(userinfo in m or "s3cret" in m for _, m in msgs)

    # userinfo in the URI, the credentials the gate must see, the secret texts that must show nowhere
    CREDENTIALS = [("alice:s3cret", {"MLFLOW_TRACKING_USERNAME": "alice", "MLFLOW_TRACKING_PASSWORD": "s3cret"},
                    ["s3cret"]),
                   ("alice:p%40ss%3Aw", {"MLFLOW_TRACKING_USERNAME": "alice", "MLFLOW_TRACKING_PASSWORD": "p@ss:w"},
                    ["p%40ss%3Aw", "p@ss:w"]),
                   ("tok9", {"MLFLOW_TRACKING_TOKEN": "tok9"}, ["tok9"])]

    @pytest.mark.parametrize("userinfo, settings, secrets", CREDENTIALS)
    def test_uri_credentials_reach_the_server_through_mlflow_settings(
            self, credential_gate, mlflow_server, client, capfd, caplog, sqlite_uri, userinfo, settings, secrets):
        gate = credential_gate
        cfg = config(gate.uri(userinfo), log_system_metrics=False)
        for text in (repr(cfg), str(cfg)):
            assert text.startswith("MLflowConfig(tracking_uri='http://") and "***@127.0.0.1" in text
            assert not any(s in text for s in secrets)
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            t = MLflowTracker(cfg)
            run_id = t.start_run("r1")
            t.log_metric("loss", 0.5)
            t.end_run()
        # the run is on the server behind the gate, and every request carried the account's credentials
        assert client(mlflow_server).get_run(run_id).data.metrics == {"loss": 0.5}
        assert gate.seen and all(auth in gate.ACCEPTED for auth in gate.seen)
        assert {k: os.environ.get(k) for k in settings} == settings
        assert os.environ["MLFLOW_TRACKING_URI"] == gate.url
        out = capfd.readouterr()
        printed = out.out + out.err + "\n".join(m for _, m in records(caplog))
        assert f"View run r1 at: {gate.url}/" in printed
        assert not any(s in printed for s in secrets)
        # a tracker on another store takes the credentials back
        MLflowTracker(config(sqlite_uri, log_system_metrics=False))
        assert not any(k in os.environ for k in settings)

    # the query of a tracking URI, and the secret texts of it that must show nowhere
    QUERY_SECRETS = [("?token=T0k3nQ", "token=***", ["T0k3nQ"]),
                     ("?access_token=abc.def-1&page=2", "access_token=***&page=2", ["abc.def-1"]),
                     ("?X-Amz-Credential=AKIA9&X-Amz-Signature=5ig%2Fnat", "X-Amz-Signature=***",
                      ["5ig%2Fnat", "5ig/nat"]),
                     ("?user=bob&Password=p%40ss+word", "user=bob&Password=***", ["p%40ss+word", "p@ss word", "p@ss+word"]),
                     ("?API_KEY=k3y", "API_KEY=***", ["k3y"]),
                     ("?Secret=s3cr3t&auth=Basic0x&sig=plain", "Secret=***&auth=***&sig=plain", ["s3cr3t", "Basic0x"])]

    @pytest.mark.parametrize("query, masked, secrets", QUERY_SECRETS)
    def test_secret_query_values_are_masked(self, mlflow_settings, monkeypatch, caplog, query, masked, secrets):
        monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
        monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "5")
        base = f"http://127.0.0.1:{free_port()}"
        cfg = config(base + "/" + query, registry_uri=base + "/" + query)
        shown = [repr(cfg), str(cfg)]
        assert all(text.startswith(f"MLflowConfig(tracking_uri='{base}/?") and masked in text for text in shown)
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            t = MLflowTracker(cfg)
            assert t.start_run() is None
        msgs = [m for _, m in records(caplog)]
        assert msgs[0].startswith("Failed to get/create experiment: ") and masked in msgs[0]
        assert f"tracking_uri='{base}/?" in msgs[1] and masked in msgs[1]
        shown += msgs
        assert not any(s in text for s in secrets for text in shown)

    def test_registry_with_other_credentials_is_refused(self, credential_gate):
        with pytest.raises(ValueError, match="different credentials") as e:
            MLflowTracker(config(credential_gate.uri("alice:s3cret"), registry_uri=credential_gate.uri("bob:hunter2")))
        assert "s3cret" not in repr(e.value) and "hunter2" not in repr(e.value)
