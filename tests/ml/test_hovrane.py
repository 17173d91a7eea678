"""GridSearch: odometer order against itertools.product, the trial counter and its cap, the
best-score rule, exact log lines, scores that cannot be compared, and the ranked results."""

import itertools
import logging
import math

import numpy as np
import pytest

from lumenor.ml.tuning.hovrane import GridSearch

LOGGER = "lumenor.ml.tuning.hovrane"
GRID = {"lr": [0.001, 0.01], "depth": [2, 3, 4]}


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    return caplog


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


class Scores:
    """An objective that returns the given scores in turn (an exception instance is raised)."""

    def __init__(self, *scores):
        self.scores = list(scores)
        self.seen = []

    def __call__(self, params):
        self.seen.append(params)
        s = self.scores[len(self.seen) - 1]
        if isinstance(s, BaseException):
            raise s
        return s


class TestWalk:
    def test_odometer_order_and_lines(self, log):
        g = GridSearch(GRID)
        assert lines(log) == ["GridSearch initialized: 2 parameters, 6 combinations"]
        seen = []
        best, score = g.search(lambda p: seen.append(dict(p)) or p["lr"] * p["depth"])
        want = [dict(zip(GRID, combo)) for combo in itertools.product(*GRID.values())]
        assert seen == want
        assert [list(p) for p in seen] == [["lr", "depth"]] * 6
        assert [r["trial"] for r in g.results] == list(range(6))
        assert [list(r) for r in g.results] == [["params", "score", "trial"]] * 6
        assert (best, score) == ({"lr": 0.001, "depth": 2}, 0.002)
        assert lines(log)[1:] == [
            "Starting grid search over 6 combinations",
            "Trial 0/6: New best score = 0.002000",
            "Grid search complete. Best score: 0.002000, Best params: {'lr': 0.001, 'depth': 2}",
        ]
        assert all(r.levelno == logging.INFO for r in log.records)

    def test_params_are_the_passed_dicts_and_best_a_copy(self):
        obj = Scores(2.0, 1.0)
        g = GridSearch({"a": [1, 2]})
        g.search(obj)
        assert [r["params"] for r in g.results] == obj.seen
        assert all(r["params"] is p for r, p in zip(g.results, obj.seen))
        assert g.best_params == {"a": 2} and g.best_params is not obj.seen[1]
        assert g.get_best_params() is g.best_params and g.get_results() is g.results

    def test_empty_grid_and_empty_list(self, log):
        g = GridSearch({})
        assert g.n_combinations == 1
        obj = Scores(5)
        assert g.search(obj) == ({}, 5)
        assert obj.seen == [{}]
        e = GridSearch({"a": [1], "b": []})
        assert e.n_combinations == 0
        assert e.search(Scores()) == (None, math.inf)
        assert lines(log)[-1] == "Grid search complete. Best score: inf, Best params: None"
        assert e.results == []

    @pytest.mark.parametrize("n_trials,calls,trials", [
        (2, 3, [0, 1]),              # the failed second call does not count
        (0, 6, [0, 1, 2, 3, 4]),     # 0 behaves as None
        (None, 6, [0, 1, 2, 3, 4]),
        (-1, 1, [0]),                # stops after the first success
        (99, 6, [0, 1, 2, 3, 4]),
        (2.9, 3, [0, 1]),            # truncated to 2
    ])
    def test_n_trials_caps_successful_evaluations(self, n_trials, calls, trials):
        obj = Scores(1.0, ValueError("boom"), 2.0, 3.0, 4.0, 5.0)
        g = GridSearch(GRID, verbose=False)
        g.search(obj, n_trials)
        assert len(obj.seen) == calls
        assert [r["trial"] for r in g.results] == trials

    def test_grid_read_when_search_starts(self):
        grid = {"a": [1, 2]}
        g = GridSearch(grid)
        grid["a"].append(3)
        grid["b"] = ("x", "y")
        obj = Scores(*[1.0] * 6)
        g.search(obj)
        assert g.n_combinations == 2
        assert obj.seen == [dict(zip(grid, c)) for c in itertools.product(*grid.values())]

    def test_candidates_of_any_sequence_kind(self):
        obj = Scores(*range(6))
        GridSearch({"r": range(3), "t": (True, False)}).search(obj)
        assert obj.seen == [{"r": r, "t": t} for r in range(3) for t in (True, False)]


class TestBest:
    def test_ties_keep_the_earliest(self, log):
        g = GridSearch({"a": [1, 2, 3]})
        assert g.search(Scores(3.0, 1.0, 1.0)) == ({"a": 2}, 1.0)
        assert lines(log)[2:4] == ["Trial 0/3: New best score = 3.000000", "Trial 1/3: New best score = 1.000000"]
        assert len(lines(log)) == 5

    @pytest.mark.parametrize("scoring,bad", [("min", math.inf), ("max", -math.inf), ("min", math.nan), ("max", math.nan)])
    def test_infinity_and_nan_never_best(self, scoring, bad):
        g = GridSearch({"a": [1, 2]}, scoring=scoring)
        best, score = g.search(Scores(bad, bad))
        assert best is None and score == (math.inf if scoring == "min" else -math.inf)
        assert len(g.results) == 2  # NaN and infinities are recorded

    def test_max_and_integer_scores(self):
        g = GridSearch({"a": [1, 2, 3]}, scoring="max")
        assert g.get_best_score() is None
        assert g.search(Scores(1, 5, 5)) == ({"a": 2}, 5)
        assert g.get_best_score() == 5.0 and type(g.get_best_score()) is float

    def test_second_search_appends_and_failed_search_keeps_params(self):
        g = GridSearch({"a": [1, 2]}, verbose=False)
        g.search(Scores(2.0, 1.0))
        assert g.search(Scores(ValueError("x"), ValueError("y"))) == ({"a": 2}, math.inf)
        assert g.best_score == math.inf and len(g.results) == 2
        g.search(Scores(5.0, 4.0))
        assert [r["trial"] for r in g.results] == [0, 1, 0, 1]
        assert g.best_score == 4.0

    def test_interrupt_leaves_the_state_as_it_was(self):
        g = GridSearch({"a": [1, 2, 3]})
        with pytest.raises(KeyboardInterrupt):
            g.search(Scores(2.0, KeyboardInterrupt(), 1.0))
        assert g.best_score == 2.0 and g.best_params == {"a": 1} and len(g.results) == 1


class TestErrors:
    def test_objective_error_is_logged_without_an_entry(self, log):
        g = GridSearch({"a": [1, 2, 3]}, verbose=False)
        g.search(Scores(3.0, RuntimeError("bad point"), 1.0))
        assert lines(log, logging.ERROR) == ["Error evaluating params {'a': 2}: bad point"]
        assert [(r["trial"], r["score"]) for r in g.results] == [(0, 3.0), (1, 1.0)]
        assert lines(log) == ["GridSearch initialized: 1 parameters, 3 combinations",
                              "Error evaluating params {'a': 2}: bad point"]

    @pytest.mark.parametrize("bad", [None, "text", [1.0], 1j])
    def test_score_that_cannot_be_compared_leaves_no_entry(self, log, bad):
        g = GridSearch({"a": [1, 2, 3]})
        g.search(Scores(1.0, bad, 3.0))
        assert [(r["trial"], r["score"]) for r in g.results] == [(0, 1.0), (1, 3.0)]
        err = lines(log, logging.ERROR)
        assert len(err) == 1 and err[0].startswith("Error evaluating params {'a': 2}: ")
        assert "not supported between instances of" in err[0]
        assert [r["score"] for r in g.get_top_k()] == [1.0, 3.0]

    @pytest.mark.parametrize("verbose,level", [(True, logging.DEBUG), (False, logging.DEBUG), (True, logging.ERROR)])
    def test_score_without_six_decimals_is_kept_whatever_is_logged(self, caplog, verbose, level):
        # A one-element array compares with numbers but has no ".6f" form: the evaluation is
        # recorded, counted and can be best whether or not its progress line is written.
        caplog.set_level(level, LOGGER)
        g = GridSearch({"a": [1, 2, 3]}, verbose=verbose)
        g.search(Scores(np.array([2.0]), np.array([3.0]), 1.0))
        assert [(r["trial"], float(r["score"][0]) if isinstance(r["score"], np.ndarray) else r["score"])
                for r in g.results] == [(0, 2.0), (1, 3.0), (2, 1.0)]
        assert (g.best_params, g.best_score) == ({"a": 3}, 1.0)
        errors = lines(caplog, logging.ERROR)
        if verbose:
            assert errors == ["Error evaluating params {'a': 1}: unsupported format string passed to numpy.ndarray.__format__"]
        else:
            assert errors == []

    def test_unformattable_best_counts_and_fails_the_completion_line(self):
        g = GridSearch({"a": [1, 2, 3]})
        obj = Scores(np.array([2.0]), 1.0, 0.5)
        with pytest.raises(TypeError, match="unsupported format string"):
            g.search(obj, 1)
        assert len(obj.seen) == 1 and len(g.results) == 1 and g.best_params == {"a": 1}

    @pytest.mark.parametrize("kwargs,message", [
        ({"param_grid": []}, "Argument 'param_grid' has incorrect type (expected dict, got list)"),
        ({"param_grid": {}, "scoring": 1}, "Argument 'scoring' has incorrect type (expected str, got int)"),
    ])
    def test_constructor_types(self, kwargs, message):
        with pytest.raises(TypeError) as e:
            GridSearch(**kwargs)
        assert str(e.value) == message

    def test_constructor_values(self):
        with pytest.raises(ValueError, match=r"^scoring must be 'min' or 'max', got: MAX$"):
            GridSearch({}, scoring="MAX")
        with pytest.raises(TypeError, match="has no len"):
            GridSearch({"a": 3})

    def test_argument_types_of_search_and_top_k(self):
        g = GridSearch({"a": [1]})
        with pytest.raises(TypeError, match=r"^Argument 'n_trials' has incorrect type \(expected int, got str\)$"):
            g.search(Scores(1.0), "2")
        with pytest.raises(TypeError, match=r"^Argument 'k' has incorrect type \(expected int, got NoneType\)$"):
            g.get_top_k(None)
        assert g.results == []


class TestTopK:
    def test_max_ties_in_evaluation_order(self):
        g = GridSearch({"a": [1, 2, 3, 4]}, scoring="max")
        g.search(Scores(0.5, 0.9, 0.9, 0.1))
        top = g.get_top_k(2)
        assert [(r["trial"], r["score"]) for r in top] == [(1, 0.9), (2, 0.9)]
        assert top[0] is g.results[1]

    @pytest.mark.parametrize("k,want", [(0, []), (5, [0.1, 0.5, 0.9, 0.9]), (-1, [0.1, 0.5, 0.9]), (-10, []), (2.5, [0.1, 0.5])])
    def test_cut_as_slicing_cuts(self, k, want):
        g = GridSearch({"a": [1, 2, 3, 4]})
        g.search(Scores(0.5, 0.9, 0.9, 0.1))
        assert [r["score"] for r in g.get_top_k(k)] == want

    def test_empty_and_nan_and_unorderable(self):
        assert GridSearch({}).get_top_k() == []
        g = GridSearch({"a": [1, 2, 3, 4, 5]})
        g.search(Scores(3.0, math.nan, 1.0, math.nan, 2.0))
        scores = [r["score"] for r in g.get_top_k(10)]
        assert scores[:3] == [1.0, 2.0, 3.0] and all(math.isnan(s) for s in scores[3:])
        g.results.append({"params": {}, "score": "text"})
        with pytest.raises(TypeError):
            g.get_top_k()


class TestInterruptible:
    """A large grid of an objective that runs no Python code hears Ctrl-C."""

    @pytest.mark.parametrize("objective", ["len", "id"])
    def test_large_grid_is_interrupted(self, objective):
        from interruptible import interrupted_in_subprocess
        setup = """
            from lumenor.ml.tuning.hovrane import GridSearch
            g = GridSearch({"a": list(range(10**4)), "b": list(range(10**4))}, verbose=False)
        """
        assert interrupted_in_subprocess(setup, f"g.search({objective})")
