"""Bookkeeping cost per trial of the tuners, with an instant objective, against plain-Python
transcriptions and the usual peers.

    make build && PYTHONPATH=build/dev/stage:tools python bench/bench_tuning.py [grid random bayes optuna]

1. GridSearch over 10^5 combinations (5 parameters x 10 values) against a transcription, a
   loop over scikit-learn's ParameterGrid, and an in-memory Optuna study with GridSampler
   (10^3 trials) (targets: 3x, 2x, 50x);
2. RandomSearch, 10^5 trials over the five distributions, against the transcription, a loop
   over scikit-learn's ParameterSampler, Optuna's RandomSampler and hyperopt's fmin with
   rand.suggest (10^3 trials each) (targets: 3x, 2x, 50x, 50x). Every draw goes through
   numpy's RandomState, which costs the same on both sides: the figures after the draws are
   also shown;
3. the BayesianOptimizer fallback against its transcription, and the package path (50 trials)
   against bayesian-optimization called directly (target: within 5 %);
4. OptunaTuner (TPE, 10^3 trials) against the same study driven directly (target: within 5 %).
"""

import contextlib
import io
import logging
import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

# One BLAS thread: the Gaussian-process fits of both sides then share the machine alike.
THREADS = pin_threads()  # before numpy and the peers start their pools

import hyperopt  # noqa: E402
import numpy as np  # noqa: E402
import optuna  # noqa: E402
import scipy.stats as st  # noqa: E402
from bayes_opt import BayesianOptimization  # noqa: E402
from sklearn.model_selection import ParameterGrid, ParameterSampler  # noqa: E402

from lumenor.ml.tuning.ambrevin import BayesianOptimizer  # noqa: E402
from lumenor.ml.tuning.bricanel import RandomSearch  # noqa: E402
from lumenor.ml.tuning.elstrove import OptunaConfig, OptunaTuner  # noqa: E402
from lumenor.ml.tuning.hovrane import GridSearch  # noqa: E402

py_logger = logging.getLogger("bench.transcription")


def instant(params):
    return 0.5


# ---------------------------------------------------------------------------------------------
# Plain-Python transcriptions


class PyGridSearch:
    def __init__(self, param_grid, scoring="min", verbose=True):
        if scoring not in ("min", "max"):
            raise ValueError(f"scoring must be 'min' or 'max', got: {scoring}")
        self.param_grid = param_grid
        self.scoring = scoring
        self.verbose = verbose
        self.results = []
        self.best_params = None
        self.best_score = None
        self.n_combinations = 1
        for values in param_grid.values():
            self.n_combinations *= len(values)
        py_logger.info(f"GridSearch initialized: {len(param_grid)} parameters, {self.n_combinations} combinations")

    def search(self, objective_fn, n_trials=None):
        import itertools
        if self.verbose:
            py_logger.info(f"Starting grid search over {self.n_combinations} combinations")
        names = list(self.param_grid.keys())
        values = [self.param_grid[n] for n in names]
        self.best_score = float("inf") if self.scoring == "min" else float("-inf")
        trial_count = 0
        for combo in itertools.product(*values):
            params = dict(zip(names, combo))
            try:
                score = objective_fn(params)
                self.results.append({"params": params, "score": score, "trial": trial_count})
                better = score < self.best_score if self.scoring == "min" else score > self.best_score
                if better:
                    self.best_score = score
                    self.best_params = params.copy()
                    if self.verbose:
                        py_logger.info(f"Trial {trial_count}/{self.n_combinations}: New best score = {score:.6f}")
                trial_count += 1
                if n_trials and trial_count >= n_trials:
                    break
            except Exception as e:
                py_logger.error(f"Error evaluating params {params}: {e}")
        if self.verbose:
            py_logger.info(f"Grid search complete. Best score: {self.best_score:.6f}, Best params: {self.best_params}")
        return self.best_params, self.best_score


class PyRandomSearch:
    def __init__(self, param_distributions, scoring="min", random_seed=None, verbose=True):
        if scoring not in ("min", "max"):
            raise ValueError(f"scoring must be 'min' or 'max', got: {scoring}")
        self.param_distributions = param_distributions
        self.scoring = scoring
        self.verbose = verbose
        self.rng = np.random.RandomState(random_seed)
        self.results = []
        self.best_params = None
        self.best_score = None
        py_logger.info(f"RandomSearch initialized: {len(param_distributions)} parameters, seed={random_seed}")

    def _sample_parameter(self, distribution):
        dist_type = distribution[0]
        if dist_type == "uniform":
            return self.rng.uniform(distribution[1], distribution[2])
        if dist_type == "log_uniform":
            return np.exp(self.rng.uniform(np.log(distribution[1]), np.log(distribution[2])))
        if dist_type == "int_uniform":
            return self.rng.randint(distribution[1], distribution[2] + 1)
        if dist_type == "normal":
            return self.rng.normal(distribution[1], distribution[2])
        if dist_type == "choice":
            return self.rng.choice(distribution[1])
        raise ValueError(f"Unknown distribution type: {dist_type}")

    def _sample_params(self):
        return {name: self._sample_parameter(d) for name, d in self.param_distributions.items()}

    def search(self, objective_fn, n_trials=100):
        if self.verbose:
            py_logger.info(f"Starting random search with {n_trials} trials")
        self.best_score = float("inf") if self.scoring == "min" else float("-inf")
        for trial in range(n_trials):
            params = self._sample_params()
            try:
                score = objective_fn(params)
                self.results.append({"params": params, "score": score, "trial": trial})
                better = score < self.best_score if self.scoring == "min" else score > self.best_score
                if better:
                    self.best_score = score
                    self.best_params = params.copy()
                    if self.verbose:
                        py_logger.info(f"Trial {trial}/{n_trials}: New best score = {score:.6f}")
            except Exception as e:
                py_logger.error(f"Error in trial {trial} with params {params}: {e}")
        if self.verbose:
            py_logger.info(f"Random search complete. Best score: {self.best_score:.6f}, Best params: {self.best_params}")
        return self.best_params, self.best_score


class PyFallback:
    def __init__(self, param_bounds, scoring="max", random_seed=None, verbose=1):
        self.param_bounds = param_bounds
        self.scoring = scoring
        self.random_seed = random_seed
        self.verbose = verbose
        self.results = []
        self.best_params = None
        self.best_score = None

    def _bricanel_fallback(self, objective_fn, n_trials):
        py_logger.info("Using random search fallback")
        rng = np.random.RandomState(self.random_seed)
        self.best_score = float("inf") if self.scoring == "min" else float("-inf")
        for trial in range(n_trials):
            params = {}
            for name, (low, high) in self.param_bounds.items():
                params[name] = rng.uniform(low, high)
            try:
                score = objective_fn(params)
                self.results.append({"params": params, "score": score})
                better = score < self.best_score if self.scoring == "min" else score > self.best_score
                if better:
                    self.best_score = score
                    self.best_params = params.copy()
                    if self.verbose > 0:
                        py_logger.info(f"Trial {trial}: New best = {score:.6f}")
            except Exception as e:
                py_logger.error(f"Error in trial {trial}: {e}")
        return self.best_params, self.best_score


# ---------------------------------------------------------------------------------------------

GRID = {name: [i / 10 for i in range(10)] for name in "abcde"}
DISTS = {
    "lr": ("log_uniform", 1e-4, 0.1),
    "dropout": ("uniform", 0.0, 0.5),
    "layers": ("int_uniform", 2, 5),
    "shift": ("normal", 0.0, 1.0),
    "opt": ("choice", ["adam", "sgd", "rmsprop"]),
}


def per_trial(total, n):
    return total / n * 1e6


def report(label, ours_us, peers, targets):
    print(f"  {label:<34}{ours_us:9.3f} us/trial")
    for (name, us), target in zip(peers, targets):
        print(f"  {name:<34}{us:9.3f} us/trial  ratio {us / ours_us:7.2f}x (target {target})")


def sklearn_loop(candidates):
    results, best_score, best_params = [], math.inf, None
    for trial, params in enumerate(candidates):
        score = instant(params)
        results.append({"params": params, "score": score, "trial": trial})
        if score < best_score:
            best_score, best_params = score, dict(params)
    return best_params, best_score


def alternated(ours, peer, rounds=4):
    """Best times of two runs taken in turns, the order swapped every round, so that drift of
    the machine and warm caches favour neither."""
    times = {ours: [], peer: []}
    for r in range(rounds):
        for fn in (ours, peer) if r % 2 == 0 else (peer, ours):
            times[fn].append(best_of(fn, 1))
    return min(times[ours]), min(times[peer])


@contextlib.contextmanager
def quiet():
    with contextlib.redirect_stderr(io.StringIO()):
        yield


def bench_grid():
    n = 10**5
    ours = best_of(lambda: GridSearch(GRID, verbose=False).search(instant), 3)
    py = best_of(lambda: PyGridSearch(GRID, verbose=False).search(instant), 3)
    skl = best_of(lambda: sklearn_loop(ParameterGrid(GRID)), 3)
    n_opt = 10**3

    def optuna_grid():
        study = optuna.create_study(sampler=optuna.samplers.GridSampler(GRID, seed=0))
        study.optimize(lambda t: instant({k: t.suggest_categorical(k, v) for k, v in GRID.items()}), n_trials=n_opt)

    opt = best_of(optuna_grid, 1)
    print(f"GridSearch, 5 parameters x 10 values ({n:,} combinations; Optuna {n_opt:,} trials):")
    report("GridSearch", per_trial(ours, n),
           [("Python transcription", per_trial(py, n)), ("scikit-learn ParameterGrid loop", per_trial(skl, n)),
            ("Optuna GridSampler (in memory)", per_trial(opt, n_opt))], ["3x", "2x", "50x"])


def draws_only(n, seed=0):
    """The numpy draws of n configurations alone, in the search's order."""
    rng = np.random.RandomState(seed)
    lo, hi, choices = np.log(1e-4), np.log(0.1), ["adam", "sgd", "rmsprop"]
    for _ in range(n):
        np.exp(rng.uniform(lo, hi)), rng.uniform(0.0, 0.5), rng.randint(2, 6), rng.normal(0.0, 1.0), rng.choice(choices)


def bench_random():
    n, n_peer = 10**5, 10**3
    ours = best_of(lambda: RandomSearch(DISTS, random_seed=0, verbose=False).search(instant, n), 3)
    py = best_of(lambda: PyRandomSearch(DISTS, random_seed=0, verbose=False).search(instant, n), 3)
    draws = best_of(lambda: draws_only(n), 3)
    sk_dists = {"lr": st.loguniform(1e-4, 0.1), "dropout": st.uniform(0.0, 0.5), "layers": st.randint(2, 6),
                "shift": st.norm(0.0, 1.0), "opt": ["adam", "sgd", "rmsprop"]}
    skl = best_of(lambda: sklearn_loop(ParameterSampler(sk_dists, n_iter=n_peer, random_state=0)), 3)

    def optuna_random():
        study = optuna.create_study(sampler=optuna.samplers.RandomSampler(seed=0))
        study.optimize(lambda t: instant({
            "lr": t.suggest_float("lr", 1e-4, 0.1, log=True), "dropout": t.suggest_float("dropout", 0.0, 0.5),
            "layers": t.suggest_int("layers", 2, 5), "shift": t.suggest_float("shift", -3.0, 3.0),
            "opt": t.suggest_categorical("opt", ["adam", "sgd", "rmsprop"])}), n_trials=n_peer)

    space = {"lr": hyperopt.hp.loguniform("lr", math.log(1e-4), math.log(0.1)),
             "dropout": hyperopt.hp.uniform("dropout", 0.0, 0.5), "layers": hyperopt.hp.randint("layers", 2, 6),
             "shift": hyperopt.hp.normal("shift", 0.0, 1.0), "opt": hyperopt.hp.choice("opt", ["adam", "sgd", "rmsprop"])}

    def hyperopt_rand():
        hyperopt.fmin(instant, space, algo=hyperopt.rand.suggest, max_evals=n_peer, trials=hyperopt.Trials(),
                      rstate=np.random.default_rng(0), show_progressbar=False)

    opt = best_of(optuna_random, 1)
    hyp = best_of(hyperopt_rand, 1)
    print(f"RandomSearch, five distributions ({n:,} trials; peers {n_peer:,} trials):")
    report("RandomSearch", per_trial(ours, n),
           [("Python transcription", per_trial(py, n)), ("scikit-learn ParameterSampler loop", per_trial(skl, n_peer)),
            ("Optuna RandomSampler (in memory)", per_trial(opt, n_peer)),
            ("hyperopt fmin, rand.suggest", per_trial(hyp, n_peer))], ["3x", "2x", "50x", "50x"])
    d = per_trial(draws, n)
    print(f"  numpy draws alone (a Python loop) {d:9.3f} us/trial")
    print(f"  after the draws: RandomSearch {per_trial(ours, n) - d:.3f} us/trial, transcription "
          f"{per_trial(py, n) - d:.3f} us/trial, ratio {(per_trial(py, n) - d) / max(per_trial(ours, n) - d, 1e-9):.2f}x")


def bench_bayes():
    n = 2 * 10**4
    bounds = {"x": (-2.0, 2.0), "y": (-1.0, 1.0)}
    logging.getLogger("lumenor.ml.tuning.ambrevin").setLevel(logging.WARNING)

    def ours_fallback():
        BayesianOptimizer(bounds, random_seed=0, verbose=0)._bricanel_fallback(instant, n)

    ours = best_of(ours_fallback, 3)
    py = best_of(lambda: PyFallback(bounds, random_seed=0, verbose=0)._bricanel_fallback(instant, n), 3)
    print(f"BayesianOptimizer fallback, 2 bounds ({n:,} trials):")
    report("_bricanel_fallback", per_trial(ours, n), [("Python transcription", per_trial(py, n))], ["3x"])

    def bowl(p):
        return -((p["x"] - 0.3) ** 2 + (p["y"] + 0.2) ** 2)

    trials = 50

    def ours_package():
        BayesianOptimizer(bounds, random_seed=1, verbose=0, n_init_points=5).optimize(bowl, trials)

    def direct_package():
        results = []

        def f(**params):
            score = bowl(params)
            results.append({"params": dict(params), "score": score})
            return score

        opt = BayesianOptimization(f=f, pbounds=bounds, random_state=1, verbose=0)
        opt.maximize(init_points=5, n_iter=trials - 5)

    o, d = alternated(ours_package, direct_package)
    print(f"BayesianOptimizer package path, {trials} trials (Gaussian process of bayesian-optimization):")
    print(f"  optimize                          {o:9.3f} s")
    print(f"  BayesianOptimization directly     {d:9.3f} s   ours/direct {o / d:5.3f} (target <= 1.05)")


def bench_optuna_tuner():
    n = 10**3
    space = lambda t: t.suggest_float("x", -3, 3) ** 2 + t.suggest_float("y", -3, 3) ** 2  # noqa: E731

    def ours():
        tuner = OptunaTuner(OptunaConfig(n_trials=n, sampler_kwargs={"seed": 0}))
        with quiet():
            tuner.optimize(space)

    def direct():
        study = optuna.create_study(study_name="quantum_ml_study", direction="minimize",
                                    sampler=optuna.samplers.TPESampler(seed=0), pruner=optuna.pruners.MedianPruner())
        with quiet():
            study.optimize(space, n_trials=n, timeout=None, n_jobs=1, callbacks=None, show_progress_bar=True)
        study.best_trial

    o, d = alternated(ours, direct)
    print(f"OptunaTuner, TPE, {n:,} trials in memory:")
    print(f"  OptunaTuner.optimize              {o:9.3f} s")
    print(f"  the study driven directly         {d:9.3f} s   ours/direct {o / d:5.3f} (target <= 1.05)")


def main():
    print_header(__doc__.splitlines()[0], peers=["numpy", "scipy", "scikit-learn", "hyperopt", "optuna", "bayesian-optimization"], threads=THREADS)
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    logging.getLogger("bench.transcription").setLevel(logging.INFO)
    for name in ("hovrane", "bricanel", "ambrevin", "elstrove"):
        logging.getLogger(f"lumenor.ml.tuning.{name}").setLevel(logging.INFO)
    sections = {"grid": bench_grid, "random": bench_random, "bayes": bench_bayes, "optuna": bench_optuna_tuner}
    chosen = sys.argv[1:] or list(sections)
    t0 = time.perf_counter()
    for name in chosen:
        sections[name]()
    print(f"({time.perf_counter() - t0:.0f} s)")


if __name__ == "__main__":
    main()
