"""
Readout-error mitigation: confusion-matrix calibration through an executor and
correction of measured counts by inversion or least squares.
"""

import logging
from typing import Any, ClassVar

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class CalibrationData:
    """
    A readout calibration: the [measured, prepared] confusion matrix, its inverse (or
    pseudo-inverse), the width, the 2-norm condition number and the mode.
    """

    def __init__(self, confusion_matrix: Any, mitigation_matrix: Any, n_qubits: int, condition_number: float, tensored: Any) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    condition_number: float

    confusion_matrix: Any

    mitigation_matrix: Any

    n_qubits: int

    tensored: Any

class MitigationResult:
    """
    Corrected and raw probability vectors, their total variation distance, the
    calibration's condition number and the method, width and mode used.
    """

    def __init__(self, mitigated_probabilities: Any, raw_probabilities: Any, total_variation_distance: float, condition_number: float, metadata: dict) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    condition_number: float

    metadata: dict

    mitigated_probabilities: Any

    raw_probabilities: Any

    total_variation_distance: float

class MeasurementErrorMitigator:
    """
    Calibrates readout errors through an executor (counts of basis-state circuits) and
    corrects measured counts with the calibration.
    """

    def __init__(self, /, n_qubits: int, tensored: bool = True, shots_per_calibration: int = 10000) -> None: ...

    def calibrate_single_qubit(self, /, qubit_index: int, executor):
        """The 2x2 [read, prepared] matrix of one qubit, from two runs."""

    def calibrate_tensored(self, /, executor):
        """
        Calibration qubit by qubit (2 runs per qubit), combined by Kronecker product.
        """

    def calibrate_full(self, /, executor):
        """Calibration over all 2^n basis states."""

    def calibrate(self, /, executor):
        """Calibrates in the current mode and keeps the record for mitigation."""

    def get_calibration_circuits(self, /) -> list:
        """The circuits the current mode runs, in its order."""

    def mitigate_counts(self, /, measured_counts, method='least_squares'):
        """Corrects counts by "inversion" or "least_squares"."""

    def mitigate(self, /, measured_counts, method='least_squares'):
        """The same as mitigate_counts."""

def create_measurement_mitigator(n_qubits: int, tensored: bool = True, shots_per_calibration: int = 10000):
    """A new, uncalibrated MeasurementErrorMitigator."""
