"""BayesianOptimizer: the real bayesian-optimization search (compared with the package driven
directly), exactly n_trials evaluations, the seeded fallback against numpy, and log lines."""

import logging
import math
import sys

import numpy as np
import pytest
from bayes_opt import BayesianOptimization

from lumenor.ml.tuning import ambrevin
from lumenor.ml.tuning.ambrevin import BayesianOptimizer
from odd_mappings import SharedItems

LOGGER = "lumenor.ml.tuning.ambrevin"
BOUNDS = {"x": (-2.0, 2.0), "y": (-1.0, 1.0)}


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    return caplog


@pytest.fixture
def no_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "bayes_opt", None)


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def bowl(p):
    return (p["x"] - 0.5) ** 2 + (p["y"] + 0.25) ** 2


class Scores:
    def __init__(self, *scores):
        self.scores = list(scores)
        self.seen = []

    def __call__(self, params):
        self.seen.append(params)
        s = self.scores[len(self.seen) - 1]
        if isinstance(s, BaseException):
            raise s
        return s


class Recording(BayesianOptimization):
    """The package's optimiser, noting how the tuner builds and drives it."""
    made = []

    def __init__(self, **kwargs):
        Recording.made.append(dict(kwargs, maximize=None))
        super().__init__(**kwargs)

    def maximize(self, **kwargs):
        Recording.made[-1]["maximize"] = kwargs
        return super().maximize(**kwargs)


class TestConstruction:
    def test_attributes_and_line(self, log):
        bounds = dict(BOUNDS)
        b = BayesianOptimizer(bounds, random_seed=3.9, verbose=2.5, n_init_points=4)
        assert b.param_bounds is bounds and b.scoring == "max"
        assert (b.random_seed, b.verbose, b.n_init_points) == (3, 2, 4)
        assert b.bayes_opt_available is True and b.BayesianOptimization is BayesianOptimization
        assert (b.results, b.best_params, b.best_score) == ([], None, None)
        assert lines(log) == ["BayesianOptimizer initialized: 2 parameters"]

    @pytest.mark.parametrize("kwargs,error,message", [
        ({"param_bounds": {}, "scoring": "MAX"}, ValueError, "scoring must be 'min' or 'max', got: MAX"),
        ({"param_bounds": []}, TypeError, "Argument 'param_bounds' has incorrect type (expected dict, got list)"),
        ({"param_bounds": {}, "random_seed": "1"}, TypeError, "Argument 'random_seed' has incorrect type (expected int, got str)"),
        ({"param_bounds": {}, "verbose": None}, TypeError, "Argument 'verbose' has incorrect type (expected int, got NoneType)"),
        ({"param_bounds": {}, "n_init_points": "5"}, TypeError, "Argument 'n_init_points' has incorrect type (expected int, got str)"),
    ])
    def test_argument_errors(self, kwargs, error, message):
        with pytest.raises(error) as e:
            BayesianOptimizer(**kwargs)
        assert str(e.value) == message

    def test_missing_package(self, log, no_package):
        b = BayesianOptimizer(BOUNDS, verbose=0)
        assert b.bayes_opt_available is False and not hasattr(b, "BayesianOptimization")
        warn = lines(log, logging.WARNING)
        assert warn == ["bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
                        "Falling back to random search."]


class TestPackage:
    @pytest.mark.parametrize("n_trials,n_init,evaluations", [(3, 5, 3), (8, 5, 8), (5, 0, 5), (1, 5, 1), (6, -2, 6)])
    def test_exactly_n_trials_evaluations(self, n_trials, n_init, evaluations):
        Recording.made.clear()
        b = BayesianOptimizer(BOUNDS, random_seed=0, verbose=0, n_init_points=n_init)
        b.BayesianOptimization = Recording
        obj = Scores(*[float(i) for i in range(evaluations)])
        b.optimize(obj, n_trials)
        assert len(obj.seen) == len(b.results) == evaluations
        m = Recording.made[0]["maximize"]
        assert m["init_points"] + m["n_iter"] == n_trials and m["init_points"] >= 1

    @pytest.mark.parametrize("n_trials", [0, -4])
    def test_no_trials_evaluates_nothing(self, log, n_trials):
        Recording.made.clear()
        b = BayesianOptimizer(BOUNDS, scoring="min", random_seed=0)
        b.BayesianOptimization = Recording
        assert b.optimize(Scores(), n_trials) == (None, math.inf)
        assert Recording.made == [] and b.results == [] and b.get_best_score() == math.inf

    def test_min_matches_the_package_on_the_negated_objective(self, log):
        b = BayesianOptimizer(BOUNDS, scoring="min", random_seed=5, verbose=1, n_init_points=3)
        best, score = b.optimize(bowl, 7)
        direct = BayesianOptimization(f=lambda x, y: -bowl({"x": x, "y": y}), pbounds=BOUNDS, random_state=5, verbose=0)
        direct.maximize(init_points=3, n_iter=4)
        assert [r["params"] for r in b.results] == [r["params"] for r in direct.res]
        assert [r["score"] for r in b.results] == [-r["target"] for r in direct.res]
        assert score == min(r["score"] for r in b.results) == -direct.max["target"]
        assert best == direct.max["params"] and b.best_params is best
        assert [list(r) for r in b.results] == [["params", "score"]] * 7
        assert lines(log)[1] == "Starting Bayesian optimization with 7 trials"
        assert lines(log)[-1] == f"Optimization complete. Best score: {score:.6f}, Best params: {best}"
        assert type(b.get_best_score()) is float

    def test_verbose_levels_and_new_optimiser_per_call(self, log):
        Recording.made.clear()
        for verbose, level in [(0, 0), (1, 0), (2, 1)]:
            b = BayesianOptimizer({"x": (0, 1)}, random_seed=1, verbose=verbose, n_init_points=1)
            b.BayesianOptimization = Recording
            b.optimize(lambda p: p["x"], 1)
            assert Recording.made[-1]["verbose"] == level
            assert Recording.made[-1]["pbounds"] is b.param_bounds and Recording.made[-1]["random_state"] == 1
        b.optimize(lambda p: p["x"], 1)
        assert len(Recording.made) == 4 and len(b.results) == 2
        # verbose 0 logs only its construction line
        assert lines(log)[:3] == ["BayesianOptimizer initialized: 1 parameters"] * 2 + [
            "Starting Bayesian optimization with 1 trials"]

    def test_seeded_runs_repeat(self):
        runs = []
        for _ in range(2):
            b = BayesianOptimizer(BOUNDS, random_seed=11, verbose=0, n_init_points=2)
            b.optimize(bowl, 4)
            runs.append(b.results)
        assert runs[0] == runs[1]

    def test_objective_error_reaches_the_caller(self):
        b = BayesianOptimizer(BOUNDS, random_seed=0, verbose=0, n_init_points=3)
        with pytest.raises(ZeroDivisionError):
            b.optimize(Scores(1.0, 2.0, ZeroDivisionError("x")), 5)
        assert len(b.results) == 2 and b.best_params is None and b.best_score is None


class TestFallback:
    def test_zero_trials(self, no_package):
        b = BayesianOptimizer(BOUNDS, scoring="min")
        assert b.optimize(Scores(), 0) == (None, math.inf)
        assert b.get_best_score() == math.inf and b.results == []

    def test_seeded_draws_repeat_per_call(self, no_package):
        b = BayesianOptimizer({"x": (-2, 2), "y": [0, 1]}, random_seed=42, verbose=0)
        obj = Scores(*[0.0] * 6)
        b.optimize(obj, 3)
        b.optimize(obj, 3)
        rng = np.random.RandomState(42)
        want = [{"x": rng.uniform(-2, 2), "y": rng.uniform(0, 1)} for _ in range(3)]
        assert obj.seen == want + want
        assert [r["params"] for r in b.results] == obj.seen and b.results[0]["params"] is obj.seen[0]
        assert [list(r) for r in b.results] == [["params", "score"]] * 6

    def test_max_ties_and_lines(self, log, no_package):
        b = BayesianOptimizer({"x": (0, 1)}, random_seed=0)
        best, score = b.optimize(Scores(1, 3, 3, 2), 4)
        assert score == 3 and best == b.results[1]["params"] and best is not b.results[1]["params"]
        assert lines(log, logging.INFO)[1:] == ["Using random search fallback", "Trial 0: New best = 1.000000",
                                                "Trial 1: New best = 3.000000"]
        assert len(b.results) == 4

    def test_errors_are_logged_and_skipped(self, log, no_package):
        b = BayesianOptimizer({"x": (0, 1)}, random_seed=0, verbose=0)
        b.optimize(Scores(1.0, 2.0, RuntimeError("bad"), None, 0.5), 5)
        assert lines(log, logging.ERROR)[0] == "Error in trial 2: bad"
        assert lines(log, logging.ERROR)[1].startswith("Error in trial 3: '>' not supported")
        assert [r["score"] for r in b.results] == [1.0, 2.0, 0.5]
        assert lines(log, logging.INFO) == ["BayesianOptimizer initialized: 1 parameters", "Using random search fallback"]

    @pytest.mark.parametrize("verbose,level", [(1, logging.DEBUG), (0, logging.DEBUG), (1, logging.ERROR)])
    def test_score_without_six_decimals_is_kept_whatever_is_logged(self, caplog, no_package, verbose, level):
        caplog.set_level(level, LOGGER)
        b = BayesianOptimizer({"x": (0, 1)}, random_seed=0, verbose=verbose)
        b.optimize(Scores(np.array([1.0]), 2.0, 0.5), 3)
        assert [type(r["score"]) for r in b.results] == [np.ndarray, float, float]
        assert b.best_score == 2.0 and b.best_params == b.results[1]["params"]
        errors = lines(caplog, logging.ERROR)
        assert errors == (["Error in trial 0: unsupported format string passed to numpy.ndarray.__format__"]
                          if verbose else [])

    def test_bounds_read_at_every_trial(self, no_package):
        b = BayesianOptimizer({"x": (0, 1)}, random_seed=3, verbose=0)

        def objective(params):
            b.param_bounds = {"y": (5, 6)}
            return 0.0

        b.optimize(objective, 2)
        rng = np.random.RandomState(3)
        assert [r["params"] for r in b.results] == [{"x": rng.uniform(0, 1)}, {"y": rng.uniform(5, 6)}]

    @pytest.mark.parametrize("bounds,error,message", [
        ({"x": 3}, TypeError, "cannot unpack non-iterable int object"),
        ({"x": (1,)}, ValueError, "not enough values to unpack (expected 2, got 1)"),
        ({"x": (1, 2, 3)}, ValueError, "too many values to unpack (expected 2)"),
    ])
    def test_bad_bounds_end_the_fallback(self, no_package, bounds, error, message):
        b = BayesianOptimizer(bounds)
        with pytest.raises(error) as e:
            b._bricanel_fallback(Scores(), 2)
        assert str(e.value) == message

    def test_bounds_mapping_changed_while_drawn(self, no_package):
        # items() hands out the mapping's own list of pairs; unpacking a pair empties it.
        class Pair:
            def __iter__(self):
                b.param_bounds.pairs.clear()
                return iter((0.0, 1.0))

        b = BayesianOptimizer({"x": (0, 1)}, random_seed=5, verbose=0)
        b.param_bounds = SharedItems((f"p{i}", Pair()) for i in range(8))
        obj = Scores(0.0)
        b._bricanel_fallback(obj, 1)
        rng = np.random.RandomState(5)
        assert obj.seen == [{f"p{i}": rng.uniform(0.0, 1.0) for i in range(8)}]

    def test_override_is_used(self):
        class Own(BayesianOptimizer):
            def _bricanel_fallback(self, objective_fn, n_trials):
                return ("own", n_trials)

        o = Own(BOUNDS)
        o.bayes_opt_available = False
        assert o.optimize(bowl, 7) == ("own", 7)
        assert ambrevin.BayesianOptimizer._bricanel_fallback is not Own._bricanel_fallback


class TestInterruptible:
    """Fallback trials of an objective that runs no Python code hear Ctrl-C."""

    @pytest.mark.parametrize("objective", ["len", "id"])
    def test_endless_fallback_is_interrupted(self, objective):
        from interruptible import interrupted_in_subprocess
        setup = """
            from lumenor.ml.tuning.ambrevin import BayesianOptimizer
            b = BayesianOptimizer({"a": (0.0, 1.0)}, random_seed=1, verbose=0)
        """
        assert interrupted_in_subprocess(setup, f"b._bricanel_fallback({objective}, 2**62)")
