"""
A hybrid optimisation loop with gradient descent, momentum and Adam updates and a convergence test.
"""

import logging


logger: logging.Logger = ...

class ParameterUpdate:
    """
    One update rule, chosen by name: "gradient_descent", "momentum" (beta 0.9) or "adam"
    (beta1 0.9, beta2 0.999, epsilon 1e-8). update returns the next parameters.
    """

    def __init__(self, /, learning_rate: float = 0.01, method: str = 'gradient_descent') -> None: ...

    def update(self, /, parameters, gradients=None, loss_change: float | None = None):
        """
        The next parameters from one step of the rule; the inputs are left unchanged.
        """

    def reset(self, /) -> None:
        """Drops the momentum and Adam state."""

class ConvergenceChecker:
    """
    Stops an optimisation after `patience` checks without an improvement of more than
    `tolerance`, when the last two losses differ by less than it, or (with check_gradient)
    when the gradient norm falls below it.
    """

    def __init__(self, /, tolerance: float = 1e-06, patience: int = 10, check_gradient: bool = False) -> None: ...

    def check(self, /, loss: float, parameters=None, gradients=None) -> bool:
        """Records the loss; True when the optimisation should stop."""

    def reset(self, /) -> None:
        """Forgets the best loss, the counter and the loss history."""

class OptimizationLoop:
    """
    Evaluates loss_function, asks convergence_checker.check whether to stop, and otherwise
    steps with parameter_updater.update, for at most max_iterations iterations.
    """

    def __init__(self, /, loss_function, parameter_updater, convergence_checker=None, max_iterations: int = 100) -> None: ...

    def run(self, /, initial_parameters, gradient_function=None, callback=None):
        """
        A dictionary of "parameters", "loss", "loss_history", "iterations" and "converged"
        (the checker stopped the loop before its last iteration).
        """

def run_yandrove(loss_function, initial_parameters, learning_rate: float = 0.01, max_iterations: int = 100, tolerance: float = 1e-06, gradient_function=None):
    """
    Adam with gradient_function, or gradient descent on central differences of the loss
    (step 1e-6) without one, under a ConvergenceChecker(tolerance, patience=10).
    """
