"""
Device noise as quantum channels: Kraus operators, confusion matrices and presets.
"""

import abc
import logging
from typing import Any, ClassVar, Union

from lumenor.core.unified_circuit import (
    GateType as GateType,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

class NoiseParameters:
    """Parameters for noise models."""

    def __init__(self, error_rate: float = 0.001, t1_time: Union[float, None] = None, t2_time: Union[float, None] = None, gate_time: Union[float, None] = None, temperature: float = 0.015, readout_error: Union[float, None] = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    error_rate: float

    gate_time: Any

    readout_error: Any

    t1_time: Any

    t2_time: Any

    temperature: float

class NoiseModel(abc.ABC):
    """
    A noise channel that follows each gate: its Kraus operators and noise-tagged circuit copies.
    """

    def __init__(self, /, parameters) -> None: ...

    def apply_to_circuit(self, /, circuit):
        """The noisy version of the circuit."""

    def get_kraus_operators(self, /, gate_type):
        """The Kraus operators of the channel that follows one gate of this kind."""

    def to_dict(self, /):
        """{'type': class name, 'parameters': the six fields of the record}."""

    __abstractmethods__: frozenset = ...

class DepolarizingNoise(NoiseModel):
    """
    A random Pauli error after each gate; two-qubit gates (CNOT, CZ, SWAP) at ten times the rate.
    """

    def __init__(self, /, parameters) -> None: ...

    def get_kraus_operators(self, /, gate_type):
        """
        [√(1−p)·I, √(p/3)·X, √(p/3)·Y, √(p/3)·Z]; for CNOT, CZ, SWAP [√(1−p)·I4, √p·(X⊗I)].
        """

    def apply_to_circuit(self, /, circuit):
        """
        A new circuit with the same gates whose metadata holds this model's description.
        """

    __abstractmethods__: frozenset = ...

class AmplitudeDampingNoise(NoiseModel):
    """
    Energy relaxation during one gate at zero temperature: γ = 1 − exp(−gate_time / T1).
    """

    def __init__(self, /, parameters) -> None: ...

    def get_kraus_operators(self, /, gate_type):
        """[[1, 0], [0, √(1−γ)]] and [[0, √γ], [0, 0]]."""

    def apply_to_circuit(self, /, circuit):
        """
        A new circuit with the same gates whose metadata holds this model's description.
        """

    __abstractmethods__: frozenset = ...

class PhaseDampingNoise(NoiseModel):
    """
    Pure dephasing during one gate: λ = 1 − exp(−2·gate_time / T2), so that the coherence
    |ρ01| decays as exp(−gate_time / T2).
    """

    def __init__(self, /, parameters) -> None: ...

    def get_kraus_operators(self, /, gate_type):
        """[[1, 0], [0, √(1−λ)]] and [[0, 0], [0, √λ]]."""

    def apply_to_circuit(self, /, circuit):
        """
        A new circuit with the same gates whose metadata holds this model's description.
        """

    __abstractmethods__: frozenset = ...

class ThermalRelaxationNoise(NoiseModel):
    """
    T1 relaxation and T2 dephasing during one gate at the record's temperature (qubit at 5 GHz).

    The constructor clamps T2 to 2·T1 in the record itself. The four Kraus operators form a
    complete set: generalised amplitude damping towards p_excited (populations relax as
    exp(−gate_time / T1)), then pure dephasing, the coherence decaying as exp(−gate_time / T2).
    """

    def __init__(self, /, parameters) -> None: ...

    def get_kraus_operators(self, /, gate_type):
        """
        K0 (no jump), K1 (decay), K2 (thermal excitation), K3 (dephasing); the same for every gate.
        """

    def apply_to_circuit(self, /, circuit):
        """
        A new circuit with the same gates whose metadata holds this model's description.
        """

    __abstractmethods__: frozenset = ...

class ReadoutErrorNoise(NoiseModel):
    """
    A symmetric bit flip at measurement, as a 2×2 confusion matrix (rows prepared, columns read).
    """

    def __init__(self, /, parameters) -> None: ...

    def get_kraus_operators(self, /, gate_type) -> list:
        """[the 2×2 identity]: readout errors are not gate noise."""

    def get_confusion_matrix(self, /):
        """[[1 − p0, p0], [p1, 1 − p1]]."""

    def apply_to_circuit(self, /, circuit):
        """
        The noise-tagged copy, also carrying 'readout_confusion' as nested lists.
        """

    __abstractmethods__: frozenset = ...

class CompositeNoiseModel(NoiseModel):
    """
    Several noise models applied in order; their Kraus operators multiply, later ones on the left.
    """

    def __init__(self, /, rasken: list) -> None: ...

    def get_kraus_operators(self, /, gate_type):
        """Products K_next·K_prev over the members, for operators of equal shape."""

    def apply_to_circuit(self, /, circuit):
        """Each member's apply_to_circuit in turn."""

    def to_dict(self, /):
        """{'type': 'CompositeNoiseModel', 'rasken': [each member's to_dict()]}."""

    __abstractmethods__: frozenset = ...

def create_device_noise_model(device_name: str = 'generic', custom_params=None):
    """
    Thermal relaxation, depolarizing and readout noise of a device preset ('ibm_generic', 'ionq',
    'rigetti', 'google', 'generic'; any other name gets 'generic'), or of custom_params.
    """
