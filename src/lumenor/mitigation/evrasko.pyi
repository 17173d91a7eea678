"""
Zero-noise extrapolation: gate folding to amplify noise, and linear, polynomial,
exponential and Richardson fits back to zero noise.
"""

import enum
import logging
from typing import ClassVar

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class ExtrapolationMethod(str, enum.Enum):
    LINEAR = 'linear'

    POLYNOMIAL = 'polynomial'

    EXPONENTIAL = 'exponential'

    RICHARDSON = 'richardson'

class ZNEResult:
    """
    One zero-noise extrapolation run: the extrapolated value, the value measured at each
    requested noise factor, the factors, the method's text and the fit quality.
    """

    def __init__(self, mitigated_value: float, raw_values: list, noise_factors: list, extrapolation_method: str, fit_quality: float, metadata: dict) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    extrapolation_method: str

    fit_quality: float

    metadata: dict

    mitigated_value: float

    noise_factors: list

    raw_values: list

class ZeroNoiseExtrapolator:
    """
    Runs a circuit at amplified noise through an executor and extrapolates to zero noise.
    """

    def __init__(self, /, noise_factors=None, extrapolation_method=ExtrapolationMethod.LINEAR, polynomial_degree=2) -> None: ...

    def amplify_noise(self, /, circuit, noise_factor: float):
        """
        The circuit folded to the noise factor (the circuit itself when nothing folds).
        """

    def extrapolate(self, /, noise_factors, measured_values) -> tuple:
        """(zero-noise value, fit quality) by the extrapolator's method."""

    def mitigate(self, /, circuit, executor, metadata=None):
        """Runs the circuit at every noise factor and extrapolates: a ZNEResult."""

def create_zne_mitigator(noise_factors=None, method='linear', polynomial_degree=2):
    """A ZeroNoiseExtrapolator with the method named by its value text."""
