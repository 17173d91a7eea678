"""
Random search over per-parameter distributions, drawn with a seeded numpy RandomState.
"""

import logging


logger: logging.Logger = ...

class RandomSearch:
    """
    Evaluates an objective on `n_trials` configurations drawn from the distributions ("uniform", "log_uniform", "int_uniform", "normal", "choice"), keeps every evaluation in `results` and returns the best parameters and score.
    """

    def __init__(self, /, param_distributions: dict, scoring: str = 'min', random_seed: int | None = None, verbose: bool = True) -> None: ...

    def search(self, /, objective_fn, n_trials: int = 100) -> tuple:
        """
        Runs `n_trials` trials (failed ones included) and returns (best_params, best_score).
        """

    def get_results(self, /):
        """The list of trial results itself."""

    def get_best_params(self, /):
        """The best parameter dictionary, or None."""

    def get_best_score(self, /):
        """The best score as a float, or None."""

    def get_top_k(self, /, k: int = 5) -> list:
        """The `k` best trial results, best first (ties in trial order)."""
