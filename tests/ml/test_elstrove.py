"""OptunaConfig and OptunaTuner on real Optuna studies: sampler and pruner choice, study
creation errors, runs in memory, on SQLite and from two processes, the no-study paths,
result queries and plots written as real PNG images."""

import dataclasses
import logging
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap

import optuna
import plotly.graph_objects as go
import pytest

from lumenor.ml.tuning.elstrove import OptunaConfig, OptunaTuner

LOGGER = "lumenor.ml.tuning.elstrove"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    return caplog


@pytest.fixture
def no_optuna(monkeypatch):
    monkeypatch.setitem(sys.modules, "optuna", None)


@pytest.fixture
def shown(monkeypatch):
    """Figure.show replaced, so that no browser opens; collects the figures shown."""
    figures = []
    monkeypatch.setattr(go.Figure, "show", lambda self, *a, **k: figures.append(self))
    return figures


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def quadratic(trial):
    x = trial.suggest_float("x", -3.0, 3.0)
    k = trial.suggest_int("k", 0, 4)
    return (x - 1.0) ** 2 + k


class TestConfig:
    def test_defaults_and_fresh_dicts(self):
        c = OptunaConfig()
        assert dataclasses.is_dataclass(c)
        assert [f.name for f in dataclasses.fields(c)] == [
            "study_name", "direction", "n_trials", "timeout", "n_jobs", "sampler", "pruner",
            "load_if_exists", "storage", "sampler_kwargs", "pruner_kwargs"]
        assert dataclasses.astuple(c) == ("quantum_ml_study", "minimize", 100, None, 1, "TPE", "MedianPruner",
                                          False, None, {}, {})
        d = OptunaConfig()
        assert pickle.loads(pickle.dumps(c)) == c
        assert c == d and c.sampler_kwargs is not d.sampler_kwargs and c.pruner_kwargs is not d.pruner_kwargs
        c.n_trials = 3
        assert dataclasses.replace(c, study_name="s").n_trials == 3
        assert OptunaConfig("a", "maximize", 7).n_trials == 7

    def test_no_validation_at_construction(self):
        c = OptunaConfig(n_trials="many", sampler_kwargs=None, direction=5)
        assert (c.n_trials, c.sampler_kwargs, c.direction) == ("many", None, 5)


class TestStudyCreation:
    @pytest.mark.parametrize("name,kwargs,cls", [
        ("TPE", {"seed": 1}, optuna.samplers.TPESampler),
        ("CMA-ES", {"seed": 1}, optuna.samplers.CmaEsSampler),
        ("Grid", {"search_space": {"x": [0.0, 1.0]}}, optuna.samplers.GridSampler),
        ("Random", {"seed": 1}, optuna.samplers.RandomSampler),
    ])
    def test_samplers(self, log, name, kwargs, cls):
        t = OptunaTuner(OptunaConfig(sampler=name, sampler_kwargs=kwargs))
        assert type(t.study.sampler) is cls
        assert lines(log, logging.WARNING) == []
        assert lines(log)[-2:] == ["Created Optuna study: quantum_ml_study",
                                   "OptunaTuner initialized: study='quantum_ml_study', direction=minimize"]

    def test_cma_es_runs_trials(self):
        t = OptunaTuner(OptunaConfig(sampler="CMA-ES", sampler_kwargs={"seed": 0, "n_startup_trials": 1}))
        t.optimize(lambda tr: tr.suggest_float("a", -1, 1) ** 2 + tr.suggest_float("b", -1, 1) ** 2, 4)
        assert [tr.state for tr in t.get_trials()] == [optuna.trial.TrialState.COMPLETE] * 4

    def test_unknown_sampler_ignores_kwargs(self, log):
        t = OptunaTuner(OptunaConfig(sampler="tpe", sampler_kwargs={"not_an_argument": 1}))
        assert type(t.study.sampler) is optuna.samplers.TPESampler
        assert lines(log, logging.WARNING) == ["Unknown sampler 'tpe', using TPE"]

    @pytest.mark.parametrize("name,kwargs,cls,warning", [
        ("MedianPruner", {"n_startup_trials": 2}, optuna.pruners.MedianPruner, None),
        ("PercentilePruner", {"percentile": 25.0}, optuna.pruners.PercentilePruner, None),
        ("SuccessiveHalvingPruner", {"min_resource": 1}, optuna.pruners.SuccessiveHalvingPruner, None),
        ("HyperbandPruner", {"max_resource": 9}, optuna.pruners.HyperbandPruner, None),
        ("NopPruner", {"ignored": 1}, optuna.pruners.NopPruner, None),
        ("Median", {"ignored": 1}, optuna.pruners.MedianPruner, "Unknown pruner 'Median', using MedianPruner"),
    ])
    def test_pruners(self, log, name, kwargs, cls, warning):
        t = OptunaTuner(OptunaConfig(pruner=name, pruner_kwargs=kwargs))
        assert type(t.study.pruner) is cls
        assert lines(log, logging.WARNING) == ([warning] if warning else [])

    def test_kwargs_are_copied_and_mappings_accepted(self):
        from types import MappingProxyType
        kw = {"seed": 3}
        cfg = OptunaConfig(sampler="Random", sampler_kwargs=kw, pruner_kwargs=MappingProxyType({"n_startup_trials": 1}))
        OptunaTuner(cfg)
        assert cfg.sampler_kwargs is kw and kw == {"seed": 3}

    def test_none_kwargs(self, log):
        with pytest.raises(TypeError) as e:
            OptunaTuner(OptunaConfig(sampler_kwargs=None))
        assert str(e.value) == "argument after ** must be a mapping, not NoneType"
        assert lines(log, logging.ERROR) == ["Failed to create study: argument after ** must be a mapping, not NoneType"]
        OptunaTuner(OptunaConfig(sampler="unknown", sampler_kwargs=None, pruner="NopPruner", pruner_kwargs=None))

    @pytest.mark.parametrize("config,error", [
        (OptunaConfig(direction="upward"), ValueError),
        (OptunaConfig(sampler_kwargs={"no_such_argument": 1}), TypeError),
    ])
    def test_refused_settings(self, log, config, error):
        with pytest.raises(error) as e:
            OptunaTuner(config)
        assert lines(log, logging.ERROR) == [f"Failed to create study: {e.value}"]

    def test_settings_read_when_created(self):
        t = OptunaTuner()
        t.config.sampler = "Random"
        t._create_study()
        assert type(t.study.sampler) is optuna.samplers.RandomSampler
        assert type(t._create_pruner()) is optuna.pruners.MedianPruner

    def test_false_config_gives_defaults(self):
        assert OptunaTuner(0).config == OptunaConfig()


class TestOptimize:
    def test_run_and_lines(self, log):
        t = OptunaTuner(OptunaConfig(n_trials=5, sampler_kwargs={"seed": 0}))
        best = t.optimize(quadratic)
        assert len(t.get_trials()) == 5
        assert best == t.study.best_trial.params == t.get_best_params()
        value = t.get_best_value()
        assert type(value) is float and value == t.study.best_value
        assert t.get_best_trial().number == t.study.best_trial.number
        assert lines(log)[-2:] == ["Starting optimization: n_trials=5, timeout=None, n_jobs=1",
                                   f"Optimization complete. Best value: {value:.6f}, Best params: {best}"]
        df = t.get_trials_dataframe()
        assert list(df["number"]) == [0, 1, 2, 3, 4] and "params_x" in df.columns
        assert repr(t) == "OptunaTuner(study='quantum_ml_study', n_trials=5)"

    @pytest.mark.parametrize("n_trials,timeout,ran,line", [
        (0, 0, 4, "Starting optimization: n_trials=4, timeout=60, n_jobs=1"),
        (2.9, None, 2, "Starting optimization: n_trials=2, timeout=60, n_jobs=1"),
        (3, 30.5, 3, "Starting optimization: n_trials=3, timeout=30, n_jobs=1"),
    ])
    def test_counts_from_arguments_or_record(self, log, n_trials, timeout, ran, line):
        t = OptunaTuner(OptunaConfig(n_trials=4, timeout=60))
        t.optimize(quadratic, n_trials, timeout)
        assert len(t.get_trials()) == ran
        assert line in lines(log)

    def test_record_value_that_is_no_number(self):
        t = OptunaTuner(OptunaConfig(n_trials="many"))
        with pytest.raises(TypeError, match=r"^Expected int, got str$"):
            t.optimize(quadratic)
        t.config.n_trials = 2.5
        t.optimize(quadratic)
        assert len(t.get_trials()) == 2

    @pytest.mark.parametrize("kwargs,message", [
        ({"callbacks": ()}, "Argument 'callbacks' has incorrect type (expected list, got tuple)"),
        ({"n_trials": "3"}, "Argument 'n_trials' has incorrect type (expected int, got str)"),
        ({"timeout": [1]}, "Argument 'timeout' has incorrect type (expected int, got list)"),
    ])
    def test_argument_types_before_anything_runs(self, log, kwargs, message):
        t = OptunaTuner()
        before = len(log.records)
        with pytest.raises(TypeError) as e:
            t.optimize(quadratic, **kwargs)
        assert str(e.value) == message
        assert len(log.records) == before and t.get_trials() == []

    def test_callbacks_are_handed_on(self):
        seen = []
        t = OptunaTuner(OptunaConfig(n_trials=3))
        t.optimize(quadratic, callbacks=[lambda study, trial: seen.append(trial.number)])
        assert seen == [0, 1, 2]

    def test_objective_error(self, log):
        calls = []

        def objective(trial):
            calls.append(trial.number)
            if len(calls) == 3:
                raise RuntimeError("broken trial")
            return quadratic(trial)

        t = OptunaTuner(OptunaConfig(n_trials=5))
        with pytest.raises(RuntimeError, match="broken trial"):
            t.optimize(objective)
        assert lines(log, logging.ERROR) == ["Error during optimization: broken trial"]
        assert [tr.state.name for tr in t.get_trials()] == ["COMPLETE", "COMPLETE", "FAIL"]

    def test_before_any_trial(self):
        t = OptunaTuner()
        assert repr(t) == "OptunaTuner(study='quantum_ml_study', n_trials=0)"
        assert t.get_trials() == []
        with pytest.raises(ValueError):
            t.get_best_params()

    def test_seeded_runs_repeat(self):
        runs = []
        for _ in range(2):
            t = OptunaTuner(OptunaConfig(n_trials=12, sampler_kwargs={"seed": 5}))
            t.optimize(quadratic)
            runs.append([tr.params for tr in t.get_trials()])
        assert runs[0] == runs[1]

    def test_parallel_jobs(self):
        t = OptunaTuner(OptunaConfig(n_trials=8, n_jobs=2, sampler="Random"))
        t.optimize(quadratic)
        assert len(t.get_trials()) == 8


class TestStorage:
    def test_sqlite_study_is_shared(self, tmp_path):
        url = f"sqlite:///{tmp_path / 'study.db'}"
        first = OptunaTuner(OptunaConfig(study_name="shared", storage=url, n_trials=3))
        first.optimize(quadratic)
        with pytest.raises(optuna.exceptions.DuplicatedStudyError):
            OptunaTuner(OptunaConfig(study_name="shared", storage=url))
        second = OptunaTuner(OptunaConfig(study_name="shared", storage=url, load_if_exists=True, n_trials=2))
        assert len(second.get_trials()) == 3
        second.optimize(quadratic)
        assert len(second.get_trials()) == 5 and len(first.get_trials()) == 5
        assert repr(second) == "OptunaTuner(study='shared', n_trials=5)"

    def test_two_processes_add_to_one_study(self, tmp_path):
        url = f"sqlite:///{tmp_path / 'two.db'}"
        OptunaTuner(OptunaConfig(study_name="two", storage=url))
        script = textwrap.dedent(f"""
            from lumenor.ml.tuning.elstrove import OptunaConfig, OptunaTuner
            t = OptunaTuner(OptunaConfig(study_name="two", storage={url!r}, load_if_exists=True, n_trials=4))
            t.optimize(lambda trial: trial.suggest_float("x", 0, 1))
        """)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        procs = [subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) for _ in range(2)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            assert p.returncode == 0, err[-2000:]
        t = OptunaTuner(OptunaConfig(study_name="two", storage=url, load_if_exists=True))
        assert len(t.get_trials()) == 8
        assert len({tr.number for tr in t.get_trials()}) == 8

    def test_unusable_storage(self, log, tmp_path):
        with pytest.raises(Exception) as e:
            OptunaTuner(OptunaConfig(storage="nosuchdb://x"))
        assert lines(log, logging.ERROR) == [f"Failed to create study: {e.value}"]


class TestNoStudy:
    def test_without_optuna(self, log, no_optuna, shown):
        t = OptunaTuner()
        assert (t.optuna, t.optuna_available, t.study) == (None, False, None)
        assert lines(log) == ["Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna."]
        assert t._create_study() is None and t.study is None
        calls = []
        assert t.optimize(calls.append) == {} and calls == []
        assert lines(log, logging.ERROR) == ["Optuna not available or study not created"]
        assert (t.get_best_params(), t.get_best_value(), t.get_best_trial(), t.get_trials(),
                t.get_trials_dataframe()) == ({}, None, None, [], None)
        for plot in (t.plot_optimization_history, t.plot_param_importances, t.plot_parallel_coordinate):
            assert plot() is None
        assert lines(log, logging.WARNING)[1:] == ["Cannot plot: Optuna not available or no study"] * 3
        assert shown == []
        assert repr(t) == "OptunaTuner(study='quantum_ml_study', not initialized)"

    def test_study_set_to_none(self, log, shown):
        t = OptunaTuner(OptunaConfig(n_trials=2))
        t.optimize(quadratic)
        t.study = None
        assert t.optimize(quadratic) == {} and t.get_trials() == [] and t.get_best_params() == {}
        t.plot_optimization_history()
        assert lines(log, logging.WARNING) == ["Cannot plot: Optuna not available or no study"]
        assert repr(t) == "OptunaTuner(study='quantum_ml_study', not initialized)"


class TestPlots:
    @pytest.fixture
    def tuner(self):
        t = OptunaTuner(OptunaConfig(n_trials=6, sampler_kwargs={"seed": 1}))
        t.optimize(quadratic)
        return t

    def test_written_as_png(self, log, tuner, tmp_path, shown):
        cases = [(tuner.plot_optimization_history, "Saved optimization history to "),
                 (tuner.plot_param_importances, "Saved parameter importances to "),
                 (tuner.plot_parallel_coordinate, "Saved parallel coordinate plot to ")]
        for i, (plot, message) in enumerate(cases):
            path = str(tmp_path / f"plot{i}.png")
            assert plot(path) is None
            assert pathlib.Path(path).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
            assert lines(log)[-1] == message + path
        assert lines(log, logging.ERROR) == [] and shown == []

    def test_shown_without_a_path(self, tuner, shown):
        tuner.plot_optimization_history()
        tuner.plot_parallel_coordinate("")
        assert len(shown) == 2 and all(isinstance(f, go.Figure) for f in shown)

    def test_path_object_refused(self, tuner, tmp_path):
        with pytest.raises(TypeError, match=r"^Argument 'save_path' has incorrect type \(expected str, got PosixPath\)$"):
            tuner.plot_param_importances(tmp_path / "x.png")

    @pytest.mark.parametrize("plot,message", [
        ("plot_optimization_history", "Error plotting optimization history: "),
        ("plot_param_importances", "Error plotting parameter importances: "),
        ("plot_parallel_coordinate", "Error plotting parallel coordinate: "),
    ])
    def test_failures_are_logged(self, log, tuner, monkeypatch, plot, message, shown):
        monkeypatch.setitem(sys.modules, "optuna.visualization", None)
        assert getattr(tuner, plot)("x.png") is None
        err = lines(log, logging.ERROR)
        assert len(err) == 1 and err[0].startswith(message) and "optuna.visualization" in err[0]

    def test_image_export_failure_is_logged(self, log, tuner, tmp_path):
        tuner.plot_optimization_history(str(tmp_path / "figure.unknown_format"))
        assert lines(log, logging.ERROR)[0].startswith("Error plotting optimization history: ")
