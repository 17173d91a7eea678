"""
Bayesian optimisation of bounded hyperparameters (bayesian-optimization), with a seeded random-search fallback when the package is missing.
"""

import logging


logger: logging.Logger = ...

class BayesianOptimizer:
    """
    Searches an objective over named (low, high) bounds for its largest ("max") or smallest ("min") value; every evaluation is kept in `results`.
    """

    def __init__(self, /, param_bounds: dict, scoring: str = 'max', random_seed: int | None = None, verbose: int = 1, n_init_points: int = 5) -> None: ...

    def optimize(self, /, objective_fn, n_trials: int = 50):
        """Runs `n_trials` evaluations and returns (best_params, best_score)."""

    def get_results(self, /):
        """The list of trial results itself."""

    def get_best_params(self, /):
        """The best parameter dictionary, or None."""

    def get_best_score(self, /):
        """The best score as a float, or None."""
