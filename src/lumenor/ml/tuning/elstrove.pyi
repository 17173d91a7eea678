"""
Hyperparameter search as an Optuna study: settings, study creation, runs, results and plots.
"""

import logging
from typing import Any, ClassVar, Union


logger: logging.Logger = ...

class OptunaConfig:
    """Settings of an Optuna study and of its optimisation runs."""

    def __init__(self, study_name: str = 'quantum_ml_study', direction: str = 'minimize', n_trials: int = 100, timeout: Union[int, None] = None, n_jobs: int = 1, sampler: str = 'TPE', pruner: str = 'MedianPruner', load_if_exists: bool = False, storage: Union[str, None] = None, sampler_kwargs: dict[str, Any] = ..., pruner_kwargs: dict[str, Any] = ...) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    direction: str

    load_if_exists: bool

    n_jobs: int

    n_trials: int

    pruner: str

    pruner_kwargs: Any

    sampler: str

    sampler_kwargs: Any

    storage: Any

    study_name: str

    timeout: Any

class OptunaTuner:
    """
    Runs an Optuna study over an objective that draws its parameters from Optuna's trial. Without optuna the tuner constructs, warns once and does nothing.
    """

    def __init__(self, /, config=None) -> None: ...

    def optimize(self, /, objective, n_trials: int | None = None, timeout: int | None = None, callbacks: list | None = None):
        """
        Runs the study and returns the best trial's parameters ({} without a study).
        """

    def get_best_params(self, /):
        """The study's best parameters ({} without a study)."""

    def get_best_value(self, /):
        """The study's best value as a float, or None."""

    def get_best_trial(self, /):
        """The study's best trial, or None."""

    def get_trials(self, /):
        """Every trial of the study, in any state."""

    def get_trials_dataframe(self, /):
        """Optuna's data frame of the trials, or None."""

    def plot_optimization_history(self, /, save_path: str | None = None) -> None:
        """Writes the optimisation history to `save_path`, or shows it."""

    def plot_param_importances(self, /, save_path: str | None = None) -> None:
        """Writes the parameter importances to `save_path`, or shows them."""

    def plot_parallel_coordinate(self, /, save_path: str | None = None) -> None:
        """Writes the parallel coordinate plot to `save_path`, or shows it."""

    def __repr__(self, /) -> str: ...
