"""
Grid search over the Cartesian product of candidate hyperparameter values.
"""

import logging


logger: logging.Logger = ...

class GridSearch:
    """
    Evaluates an objective on every combination of candidate values (the first parameter varies slowest), keeps every evaluation in `results` and returns the best parameters and score. `scoring` is "min" or "max".
    """

    def __init__(self, /, param_grid: dict, scoring: str = 'min', verbose: bool = True) -> None: ...

    def search(self, /, objective_fn, n_trials: int | None = None) -> tuple:
        """
        Walks the grid (at most `n_trials` successful evaluations; None or 0 for all) and returns (best_params, best_score).
        """

    def get_results(self, /):
        """The list of trial results itself."""

    def get_best_params(self, /):
        """The best parameter dictionary, or None."""

    def get_best_score(self, /):
        """The best score as a float, or None."""

    def get_top_k(self, /, k: int = 5) -> list:
        """The `k` best trial results, best first (ties in evaluation order)."""
