"""RandomSearch: draws against numpy's RandomState called directly in the same order, seeded
repeats, overridable sampling, the bookkeeping of failed trials and exact log lines."""

import logging
import math

import numpy as np
import pytest

from lumenor.ml.tuning.bricanel import RandomSearch
from odd_mappings import SharedItems

LOGGER = "lumenor.ml.tuning.bricanel"
DISTS = {
    "lr": ("log_uniform", 1e-4, 0.1),
    "dropout": ("uniform", 0.0, 0.5),
    "layers": ("int_uniform", 2, 5),
    "shift": ("normal", 0.0, 2.0),
    "opt": ("choice", ["adam", "sgd", "rmsprop"]),
}


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    return caplog


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def reference_draws(seed, n, names=tuple(DISTS)):
    """The configurations numpy gives for DISTS (or its first names), drawn directly in
    parameter then trial order."""
    rng = np.random.RandomState(seed)
    draw = {
        "lr": lambda: np.exp(rng.uniform(np.log(1e-4), np.log(0.1))),
        "dropout": lambda: rng.uniform(0.0, 0.5),
        "layers": lambda: rng.randint(2, 6),
        "shift": lambda: rng.normal(0.0, 2.0),
        "opt": lambda: rng.choice(["adam", "sgd", "rmsprop"]),
    }
    return [{name: draw[name]() for name in names} for _ in range(n)]


class Recorder:
    def __init__(self, score=lambda p: p["dropout"]):
        self.seen = []
        self.score = score

    def __call__(self, params):
        self.seen.append(params)
        return self.score(params)


class TestDraws:
    def test_draws_match_numpy_and_repeat(self):
        a, b = Recorder(), Recorder()
        RandomSearch(DISTS, random_seed=7, verbose=False).search(a, 20)
        RandomSearch(DISTS, random_seed=7, verbose=False).search(b, 20)
        assert a.seen == reference_draws(7, 20) == b.seen
        assert [list(p) for p in a.seen] == [list(DISTS)] * 20
        assert {type(p["opt"]) for p in a.seen} == {np.str_}

    def test_second_search_continues_the_stream(self):
        obj = Recorder()
        s = RandomSearch(DISTS, random_seed=3, verbose=False)
        s.search(obj, 4)
        s.search(obj, 4)
        assert obj.seen == reference_draws(3, 8)
        assert [r["trial"] for r in s.results] == [0, 1, 2, 3] * 2

    def test_bounds_of_the_distributions(self):
        s = RandomSearch(DISTS, random_seed=0, verbose=False)
        draws = [s._sample_params() for _ in range(300)]
        assert {d["layers"] for d in draws} == {2, 3, 4, 5}
        assert {str(d["opt"]) for d in draws} == {"adam", "sgd", "rmsprop"}
        assert all(1e-4 <= d["lr"] <= 0.1 and 0.0 <= d["dropout"] < 0.5 for d in draws)

    def test_extra_elements_ignored_and_rng_read_through_the_object(self):
        s = RandomSearch({"x": ("uniform", 1.0, 2.0, "extra")}, random_seed=1)
        s.rng = np.random.RandomState(99)
        assert s._sample_parameter(("uniform", 1.0, 2.0, "extra")) == np.random.RandomState(99).uniform(1.0, 2.0)

    def test_overrides_are_used(self):
        class Fixed(RandomSearch):
            def _sample_parameter(self, distribution):
                return distribution[1]

        obj = Recorder(lambda p: 0.0)
        Fixed({"a": ("uniform", 3, 4), "b": ("beta", 1, 2)}, verbose=False).search(obj, 2)
        assert obj.seen == [{"a": 3, "b": 1}] * 2

        class Whole(RandomSearch):
            def _sample_params(self):
                return {"n": len(self.results)}

        obj = Recorder(lambda p: 0.0)
        Whole({}, verbose=False).search(obj, 3)
        assert obj.seen == [{"n": 0}, {"n": 1}, {"n": 2}]

        inst = RandomSearch({"a": ("uniform", 0, 1)}, verbose=False)
        inst._sample_params = lambda: {"own": True}
        obj = Recorder(lambda p: 0.0)
        inst.search(obj, 1)
        assert obj.seen == [{"own": True}]

    @pytest.mark.parametrize("dist,error,message", [
        (("beta", 1, 2), ValueError, "Unknown distribution type: beta"),
        (["uniform", 0, 1], TypeError, "Argument 'distribution' has incorrect type (expected tuple, got list)"),
        ((), ValueError, "Distribution tuple is empty: it starts with the distribution type"),
        (("uniform", 0), ValueError, "Distribution 'uniform' takes 2 arguments, got 1"),
        (("choice",), ValueError, "Distribution 'choice' takes 1 argument, got 0"),
    ])
    def test_bad_distribution_ends_the_search(self, log, dist, error, message):
        s = RandomSearch({"ok": ("uniform", 0, 1), "bad": dist}, scoring="max")
        with pytest.raises(error) as e:
            s.search(Recorder(), 5)
        assert str(e.value) == message
        assert s.results == [] and s.best_score == -math.inf
        assert lines(log)[-1] == "Starting random search with 5 trials"

    def test_generator_errors_pass_through(self):
        with pytest.raises(ValueError):
            RandomSearch({"x": ("int_uniform", 5, 2)}).search(Recorder(), 1)
        with pytest.raises(ValueError):
            RandomSearch({}, random_seed=-1)

    def test_distributions_mapping_changed_while_sampled(self):
        # items() hands out the mapping's own list, which the sampler empties.
        class Emptying(RandomSearch):
            def _sample_parameter(self, distribution):
                self.param_distributions.pairs.clear()
                return distribution[1]

        s = Emptying({}, verbose=False)
        s.param_distributions = SharedItems((f"p{i}", ("uniform", 0.0, 1.0)) for i in range(8))
        assert s._sample_params() == {f"p{i}": 0.0 for i in range(8)}


class TestSearch:
    def test_lines_and_seed_text(self, log):
        RandomSearch({}, verbose=False)
        s = RandomSearch(dict(list(DISTS.items())[:4]), random_seed=42)
        assert lines(log)[:2] == ["RandomSearch initialized: 0 parameters, seed=None",
                                  "RandomSearch initialized: 4 parameters, seed=42"]
        s.search(lambda p: p["dropout"], 3)
        ref = reference_draws(42, 3, list(DISTS)[:4])
        scores = [d["dropout"] for d in ref]
        assert lines(log)[2] == "Starting random search with 3 trials"
        news = [f"Trial {i}/3: New best score = {scores[i]:.6f}" for i in range(3)
                if scores[i] < min(scores[:i], default=math.inf)]
        assert lines(log)[3:-1] == news
        assert lines(log)[-1].startswith(f"Random search complete. Best score: {min(scores):.6f}, Best params: {{'lr': ")

    def test_zero_trials(self, log):
        s = RandomSearch(DISTS, scoring="max")
        assert s.search(Recorder(), 0) == (None, -math.inf)
        assert lines(log)[-1] == "Random search complete. Best score: -inf, Best params: None"
        assert s.search(Recorder(), -3) == (None, -math.inf)

    def test_every_call_raises(self, log):
        s = RandomSearch({"a": ("choice", ["x"])}, random_seed=0, verbose=False)

        def fail(p):
            raise KeyError("nope")

        assert s.search(fail, 3) == (None, math.inf)
        assert lines(log, logging.ERROR) == [f"Error in trial {i} with params {{'a': np.str_('x')}}: 'nope'" for i in range(3)]
        assert s.results == []
        assert lines(log) == ["RandomSearch initialized: 1 parameters, seed=0"] + lines(log, logging.ERROR)

    def test_uncomparable_score_leaves_no_entry(self, log):
        s = RandomSearch({"a": ("uniform", 0, 1)}, random_seed=0, verbose=False)
        scores = iter([2.0, None, 1.0, math.nan])
        s.search(lambda p: next(scores), 4)
        assert [r["trial"] for r in s.results] == [0, 2, 3]
        assert lines(log, logging.ERROR)[0].startswith("Error in trial 1 with params {'a': ")
        assert s.best_score == 1.0 and s.get_best_score() == 1.0

    @pytest.mark.parametrize("verbose,level", [(True, logging.DEBUG), (False, logging.DEBUG), (True, logging.ERROR)])
    def test_score_without_six_decimals_is_kept_whatever_is_logged(self, caplog, verbose, level):
        caplog.set_level(level, LOGGER)
        s = RandomSearch({"a": ("uniform", 0, 1)}, random_seed=0, verbose=verbose)
        scores = iter([np.array([2.0]), np.array([3.0]), 1.0])
        s.search(lambda p: next(scores), 3)
        assert [r["trial"] for r in s.results] == [0, 1, 2]
        assert s.best_score == 1.0 and s.best_params == s.results[2]["params"]
        errors = lines(caplog, logging.ERROR)
        assert len(errors) == (1 if verbose else 0)
        assert all(e.startswith("Error in trial 0 with params {'a': ") and e.endswith(
            ": unsupported format string passed to numpy.ndarray.__format__") for e in errors)

    def test_best_params_copied_by_the_dictionarys_own_copy(self):
        class Params(dict):
            def copy(self):
                return {"copied": dict(self)}

        class Own(RandomSearch):
            def _sample_params(self):
                return Params(a=1)

        s = Own({}, verbose=False)
        s.search(lambda p: 1.0, 1)
        assert s.best_params == {"copied": {"a": 1}}

    @pytest.mark.parametrize("scoring,bad", [("min", math.inf), ("max", -math.inf), ("min", math.nan)])
    def test_never_best(self, scoring, bad):
        s = RandomSearch({}, scoring=scoring)
        assert s.search(lambda p: bad, 3)[0] is None

    def test_ties_keep_the_earlier_trial_and_top_k(self):
        s = RandomSearch({"a": ("uniform", 0, 1)}, random_seed=0, verbose=False)
        scores = iter([3.0, 1.0, 2.0, 1.0, 0.5])
        s.search(lambda p: next(scores), 5)
        assert s.best_params == s.results[4]["params"] and s.best_params is not s.results[4]["params"]
        assert [(r["trial"], r["score"]) for r in s.get_top_k(3)] == [(4, 0.5), (1, 1.0), (3, 1.0)]
        assert RandomSearch({}).get_top_k(3) == []

    def test_argument_types(self):
        s = RandomSearch({})
        with pytest.raises(TypeError, match=r"^Argument 'n_trials' has incorrect type \(expected int, got NoneType\)$"):
            s.search(Recorder(), None)
        with pytest.raises(TypeError, match=r"^Argument 'random_seed' has incorrect type \(expected int, got str\)$"):
            RandomSearch({}, random_seed="1")
        with pytest.raises(ValueError, match=r"^scoring must be 'min' or 'max', got: Min$"):
            RandomSearch({}, scoring="Min")
        assert RandomSearch({}, random_seed=4.7).rng.uniform() == np.random.RandomState(4).uniform()


class TestInterruptible:
    """Trials of an objective that runs no Python code hear Ctrl-C."""

    @pytest.mark.parametrize("objective", ["len", "id"])
    def test_endless_search_is_interrupted(self, objective):
        from interruptible import interrupted_in_subprocess
        setup = """
            from lumenor.ml.tuning.bricanel import RandomSearch
            s = RandomSearch({"a": ("uniform", 0.0, 1.0)}, random_seed=1, verbose=False)
        """
        assert interrupted_in_subprocess(setup, f"s.search({objective}, 2**62)")
