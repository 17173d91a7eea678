"""
SPSA, parameter-shift and finite-difference gradients of TensorFlow functions.
"""

import logging


logger: logging.Logger = ...

DEFAULT_SHIFT: float = 1.5707963267948966

def spsa_gradient(forward_fn, params, inputs, epsilon: float = 0.01):
    """
    One simultaneous perturbation: mean over axis 0 of (f(θ+εΔ) − f(θ−εΔ)) / (2εΔ), Δ = ±1.
    """

def parameter_shift_gradient(forward_fn, params, inputs, shift: float = 1.5707963267948966):
    """Per parameter, the mean of (f(θ+s·e_i) − f(θ−s·e_i)) / (2 sin s)."""

def finite_difference_gradient(forward_fn, params, inputs, epsilon: float = 1e-05):
    """Per parameter, the mean of (f(θ+ε·e_i) − f(θ)) / ε."""
