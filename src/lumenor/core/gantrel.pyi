"""
Conversions of UnifiedCircuit to and from Cirq and Qiskit and to IonQ native-gate JSON, attached to UnifiedCircuit when the module loads.
"""

import logging

import lumenor.core.unified_circuit
from lumenor.core.unified_circuit import (
    Gate as Gate,
    GateType as GateType,
    Parameter as Parameter,
    UnifiedCircuit as UnifiedCircuit
)


logger: logging.Logger = ...

HAS_CIRQ: bool = True

HAS_QISKIT: bool = True

def __getattr__(name):
    """
    Imports numpy (np), Cirq (cirq) or Qiskit (QuantumCircuit, QiskitParameter) when the
    attribute is first read.
    """

def __dir__():
    """The module's attributes, those made when first read included."""

class CirqConverter:
    """
    Converts UnifiedCircuit to and from cirq.Circuit (static methods; needs Cirq).

    GATE_MAP maps a GateType to a function of the gate's Cirq qubits that returns its
    operation; entries added at run time are used by later conversions. A gate's controls
    become Cirq controls; what has no form on the other side is left out and named in one
    warning of the module logger per conversion (measurements and resets excepted).
    """

    GATE_MAP: dict = ...

    @staticmethod
    def to_cirq(unified_circuit):
        """
        A new cirq.Circuit on LineQubits 0..n-1 with the circuit's convertible gates.
        """

    @staticmethod
    def from_cirq(cirq_circuit):
        """
        A new UnifiedCircuit over the Cirq circuit's qubits, renumbered densely.
        """

class QiskitConverter:
    """
    Converts UnifiedCircuit to and from qiskit.QuantumCircuit (static methods; needs Qiskit).

    A gate's controls become Qiskit controlled gates and back; what has no form on the
    other side is left out and named in one warning of the module logger per conversion
    (measurements, barriers and resets excepted).
    """

    @staticmethod
    def to_qiskit(unified_circuit):
        """A new QuantumCircuit(n_qubits) with the circuit's convertible gates."""

    @staticmethod
    def from_qiskit(qiskit_circuit):
        """A new UnifiedCircuit with the Qiskit circuit's convertible operations."""

class IonQNativeConverter:
    """
    Writes UnifiedCircuit as IonQ native-gate JSON (gpi, gpi2, ms, cnot; radians).
    """

    @staticmethod
    def to_ionq_native(unified_circuit, optimize=True):
        """
        {"qubits": n, "circuit": [...]}; with optimize, H, X, Y and CNOT become native gates first.
        """

def add_converters_to_unified_circuit() -> None:
    """
    Sets to_cirq, to_qiskit, to_ionq_native, from_cirq and from_qiskit on UnifiedCircuit.
    """
