"""
Learning-rate schedules for a training loop: step and exponential decay, cosine annealing, cyclic, one-cycle, plateau reduction, linear warm-up, and `create_scheduler`.
"""

import abc
import logging
from typing import Any


logger: logging.Logger = ...

class LRScheduler(abc.ABC):
    """
    Base of the learning-rate schedules. Fields: `initial_lr`, `verbose`, `current_lr` (the rate last computed) and `step_count` (steps taken without an explicit index). Every field is public; each step reads the fields afresh. Subclasses provide `step`.
    """

    def __init__(self, /, initial_lr: float, verbose: bool = False) -> None: ...

    def step(self, /, epoch: int | None = None):
        """Computes, stores and returns the next rate."""

    def reset(self, /) -> None:
        """Sets `current_lr` back to `initial_lr` and `step_count` to 0."""

    def get_lr(self, /):
        """The rate last computed."""

    current_lr: Any

    initial_lr: Any

    step_count: Any

    verbose: Any

    __abstractmethods__: frozenset = ...

class StepLR(LRScheduler):
    """
    initial_lr * gamma ** (epoch // step_size).

    Equals torch.optim.lr_scheduler.StepLR(optimizer, step_size, gamma) at the same epoch.
    """

    def __init__(self, /, initial_lr: float, step_size: int, gamma: float = 0.1, verbose: bool = False) -> None: ...

    def step(self, /, epoch: int | None = None):
        """The rate of `epoch` (default: `step_count`, which then advances)."""

    gamma: Any

    step_size: Any

    __abstractmethods__: frozenset = ...

class ExponentialLR(LRScheduler):
    """
    initial_lr * gamma ** epoch.

    Equals torch.optim.lr_scheduler.ExponentialLR(optimizer, gamma) at the same epoch.
    """

    def __init__(self, /, initial_lr: float, gamma: float = 0.95, verbose: bool = False) -> None: ...

    def step(self, /, epoch: int | None = None):
        """The rate of `epoch` (default: `step_count`, which then advances)."""

    gamma: Any

    __abstractmethods__: frozenset = ...

class CosineAnnealingLR(LRScheduler):
    """
    eta_min + (initial_lr - eta_min) * (1 + cos(pi * epoch / T_max)) / 2, repeating with period 2 * T_max.

    Equals torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max, eta_min) at the same epoch (torch's closed form).
    """

    def __init__(self, /, initial_lr: float, T_max: int, eta_min: float = 0.0, verbose: bool = False) -> None: ...

    def step(self, /, epoch: int | None = None):
        """The rate of `epoch` (default: `step_count`, which then advances)."""

    T_max: Any

    eta_min: Any

    __abstractmethods__: frozenset = ...

class CyclicLR(LRScheduler):
    """
    A triangular wave between `base_lr` and `max_lr` with `step_size` iterations per half cycle; mode "triangular" (constant amplitude), "triangular2" (halved each cycle) or "exp_range" (scaled by gamma ** iteration).

    Equals torch.optim.lr_scheduler.CyclicLR(optimizer, base_lr, max_lr, step_size_up=step_size, mode=mode, gamma=gamma, cycle_momentum=False) after the same number of iterations.
    """

    def __init__(self, /, base_lr: float, max_lr: float, step_size: int, mode: str = 'triangular', gamma: float = 1.0, verbose: bool = False) -> None: ...

    def step(self, /, iteration: int | None = None):  # type: ignore[override]
        """The rate of `iteration` (default: `step_count`, which then advances)."""

    base_lr: Any

    gamma: Any

    max_lr: Any

    mode: Any

    step_size: Any

    __abstractmethods__: frozenset = ...

class OneCycleLR(LRScheduler):
    """
    A linear rise from max_lr / div_factor to max_lr over int(total_steps * pct_start) iterations, then a linear fall to max_lr / final_div_factor at iteration total_steps; later iterations keep that final rate.

    OneCycleLR(max_lr, T, pct, div, fdiv) equals torch.optim.lr_scheduler.OneCycleLR(optimizer, max_lr, total_steps=T + 1, pct_start=(floor(T * pct) + 1) / (T + 1), anneal_strategy="linear", div_factor=div, final_div_factor=fdiv / div, cycle_momentum=False, three_phase=False) for iterations 0 to T.
    """

    def __init__(self, /, max_lr: float, total_steps: int, pct_start: float = 0.3, div_factor: float = 25.0, final_div_factor: float = 10000.0, verbose: bool = False) -> None: ...

    def step(self, /, iteration: int | None = None):  # type: ignore[override]
        """The rate of `iteration` (default: `step_count`, which then advances)."""

    div_factor: Any

    final_div_factor: Any

    max_lr: Any

    pct_start: Any

    step_size_down: Any

    step_size_up: Any

    total_steps: Any

    __abstractmethods__: frozenset = ...

class ReduceLROnPlateau(LRScheduler):
    """
    Multiplies the rate by `factor` (down to `min_lr`) once `patience` calls in a row brought no improvement of the metric by more than the absolute `threshold`. A metric that is not a number is never an improvement and never becomes the best value.

    ReduceLROnPlateau(initial_lr, mode, factor, patience=p, threshold, min_lr) follows torch.optim.lr_scheduler.ReduceLROnPlateau(optimizer, mode, factor, patience=p - 1, threshold, threshold_mode="abs", min_lr=min_lr).
    """

    def __init__(self, /, initial_lr: float, mode: str = 'min', factor: float = 0.1, patience: int = 10, threshold: float = 0.0001, min_lr: float = 1e-07, verbose: bool = False) -> None: ...

    def step(self, /, metric: float):  # type: ignore[override]
        """Takes the epoch's metric and returns the current rate."""

    best_metric: Any

    factor: Any

    min_lr: Any

    mode: Any

    num_bad_epochs: Any

    patience: Any

    threshold: Any

    __abstractmethods__: frozenset = ...

class WarmupScheduler(LRScheduler):
    """
    A linear ramp target_lr * (step + 1) / warmup_steps, then `target_lr`, or the rates of `base_scheduler.step(step - warmup_steps)` when a base scheduler is given.
    """

    def __init__(self, /, target_lr: float, warmup_steps: int, base_scheduler=None, verbose: bool = False) -> None: ...

    def step(self, /, step: int | None = None):  # type: ignore[override]
        """The rate of `step` (default: `step_count`, which then advances)."""

    base_scheduler: Any

    target_lr: Any

    warmup_steps: Any

    __abstractmethods__: frozenset = ...

def create_scheduler(scheduler_type: str, initial_lr: float, **kwargs):
    """
    Builds a scheduler by type name: "step", "exponential", "cosine", "cyclic", "onecycle", "plateau" or "warmup", with the rate and the class's keyword settings.
    """
