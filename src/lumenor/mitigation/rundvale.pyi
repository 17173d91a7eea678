"""
Probabilistic error cancellation of depolarizing gate noise, with a fixed sample
count or adaptively up to a target precision.
"""

import logging
from typing import ClassVar

from lumenor.core.unified_circuit import (
    Gate as Gate,
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class QuasiProbabilityDecomposition:
    """
    The inverse of one gate's noise: operations (small circuits on local qubits), their
    signed coefficients and the sum of the coefficients' magnitudes.
    """

    def __init__(self, operations: list, coefficients: list, sampling_overhead: float) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    coefficients: list

    operations: list

    sampling_overhead: float

class PECResult:
    """
    One cancellation: the mitigated and raw values, the circuit's sampling overhead, the
    samples used, the variance of the weighted values and metadata.
    """

    def __init__(self, mitigated_value: float, raw_value: float, sampling_overhead: float, n_samples_used: int, variance: float, metadata: dict) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    metadata: dict

    mitigated_value: float

    n_samples_used: int

    raw_value: float

    sampling_overhead: float

    variance: float

class ProbabilisticErrorCanceller:
    """
    Estimates noise-free expectation values by sampling quasi-probability decompositions of
    each gate's depolarizing noise.
    """

    def __init__(self, /, noise_model: dict | None = None, max_overhead: float = 10.0, n_samples: int = 1000, seed: int | None = None) -> None: ...

    def decompose_noisy_gate(self, /, gate_type, n_qubits: int = 1):
        """
        The quasi-probability decomposition that undoes the gate's depolarizing noise.
        """

    def sample_from_decomposition(self, /, decomposition) -> tuple:
        """
        One (operation, signed weight) drawn by the magnitudes of the coefficients.
        """

    def mitigate_circuit(self, /, circuit, executor):
        """The PEC estimate from n_samples sampled circuits: a PECResult."""

    def mitigate(self, /, circuit, executor, metadata: dict | None = None):
        """mitigate_circuit, with the caller's metadata merged into the result's."""

class AdaptivePEC(ProbabilisticErrorCanceller):
    """
    Error cancellation that adds batches of samples until the standard error of the estimate
    falls below target_precision or max_samples is reached.
    """

    def __init__(self, /, noise_model: dict | None = None, max_overhead: float = 10.0, initial_samples: int = 100, max_samples: int = 10000, target_precision: float = 0.01, seed: int | None = None) -> None: ...

    def mitigate_circuit(self, /, circuit, executor):
        """
        Batches of samples until the target precision or max_samples: a PECResult.
        """

def create_pec_mitigator(noise_model: dict | None = None, max_overhead: float = 10.0, n_samples: int = 1000, adaptive: bool = False, seed: int | None = None):
    """
    A ProbabilisticErrorCanceller, or an AdaptivePEC when adaptive is true.
    """
