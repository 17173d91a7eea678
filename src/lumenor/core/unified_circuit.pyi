"""The core circuit model: UnifiedCircuit, Gate, GateType and Parameter."""

import enum
import logging
from typing import Any, ClassVar

from lumenor.core.gantrel import (
    from_cirq as from_cirq,
    from_qiskit as from_qiskit
)


logger: logging.Logger = ...

class GateType(enum.Enum):
    H = 'h'

    X = 'x'

    Y = 'y'

    Z = 'z'

    S = 's'

    T = 't'

    SX = 'sx'

    RX = 'rx'

    RY = 'ry'

    RZ = 'rz'

    CNOT = 'cnot'

    CZ = 'cz'

    SWAP = 'swap'

    TOFFOLI = 'toffoli'

    CCX = 'ccx'

    GPI = 'gpi'

    GPI2 = 'gpi2'

    MS = 'ms'

    HADAMARD = 'h'

    PAULI_X = 'x'

    PAULI_Y = 'y'

    PAULI_Z = 'z'

class GateParameters(dict):
    """
    A gate's parameter dictionary; an integer key missing from it reads the value at that position.
    """

    def __missing__(self, /, key): ...

class Parameter:
    """
    A named circuit parameter. Parameter(name, value=0.0, is_symbolic=False)
    """

    def __init__(self, name: str, value: Any = 0.0, is_symbolic: bool = False) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    is_symbolic: bool

    name: str

    value: Any

class Gate:
    """
    One gate of a UnifiedCircuit.

    Gate(gate_type, targets, controls=None, parameters=None): targets lists every
    qubit of the gate, control first (a CNOT is [control, target]).
    """

    def __init__(self, gate_type: object, targets: object, controls: object | None = None, parameters: object | None = None) -> None: ...

    @property
    def gate_type(self) -> object: ...

    @gate_type.setter
    def gate_type(self, arg: object, /) -> None: ...

    @property
    def targets(self) -> list: ...

    @targets.setter
    def targets(self, arg: object, /) -> None: ...

    @property
    def controls(self) -> object: ...

    @controls.setter
    def controls(self, value: object | None) -> None: ...

    @property
    def parameters(self) -> object: ...

    @parameters.setter
    def parameters(self, value: object | None) -> None: ...

    @property
    def qubits(self) -> list:
        """All qubits of the gate: its targets, then any extra controls."""

    def __repr__(self) -> str: ...

    def __copy__(self) -> object: ...

    def __deepcopy__(self, memo: object) -> object: ...

    def __getstate__(self) -> tuple: ...

    def __setstate__(self, arg: tuple, /) -> None: ...

class UnifiedCircuit:
    """
    A quantum circuit: n_qubits, an ordered list of Gate, named parameters.

        c = UnifiedCircuit(2)
        c.add_gate(GateType.H, targets=[0])
        c.add_gate(GateType.CNOT, targets=[0, 1])
    """

    def __init__(self, n_qubits: object) -> None: ...

    @property
    def n_qubits(self) -> int: ...

    @property
    def gates(self) -> list: ...

    @gates.setter
    def gates(self, arg: object, /) -> None: ...

    @property
    def parameters(self) -> dict: ...

    @parameters.setter
    def parameters(self, arg: object, /) -> None: ...

    @property
    def depth(self) -> int:
        """Number of layers of gates that act on disjoint qubits."""

    @property
    def n_parameters(self) -> int:
        """Number of parameter values carried by the gates."""

    def __copy__(self) -> object: ...

    def __deepcopy__(self, memo: object) -> object: ...

    def __repr__(self) -> str: ...

    def __getstate__(self) -> str: ...

    def __setstate__(self, arg: str, /) -> None: ...

    def add_gate(self, /, gate_type: GateType, targets: list[int], parameters: dict | None = None, controls: list[int] | None = None) -> Gate:
        """
        Appends one gate and returns it; its qubits must lie in the register and be distinct.

        An angle is passed in the parameters: add_gate(GateType.RX, targets=[0], parameters={"angle": 0.5}).
        """

    def copy(self, /) -> UnifiedCircuit:
        """A new, independent circuit with the same qubits, gates and parameters."""

    def bind_parameters(self, /, values: dict[str, float]) -> UnifiedCircuit:
        """A new circuit with the named parameters bound to the given values."""

    def to_json(self, /) -> str:
        """The circuit as JSON text (deterministic; from_json reads it back)."""

    @staticmethod
    def from_json(text):
        """The circuit that to_json wrote."""

    def to_cirq(self, /):
        """This circuit as a new cirq.Circuit on LineQubits (needs Cirq)."""

    def to_qiskit(self, /):
        """This circuit as a new qiskit.QuantumCircuit (needs Qiskit)."""

    def to_ionq_native(self, /, optimize: bool = True):
        """
        This circuit as IonQ native-gate JSON: {"qubits": n, "circuit": [gate dicts]}.

        With optimize (the default) H, X, Y and CNOT are first rewritten into GPI, GPI2 and MS.
        """

    def optimize(self, /, strategy: str = 'auto', target_backend: str | None = None):
        """
        This circuit optimised by the named strategy ("auto" picks one from target_backend);
        the circuit itself is not changed.

            smaller = circuit.optimize("aggressive")
        """
