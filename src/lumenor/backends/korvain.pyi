"""
The backend interface: records, the abstract QuantumBackend, CircuitBuilder.
"""

import abc
import enum
import logging
from typing import Any, ClassVar


logger: logging.Logger = ...

class GateType(enum.Enum):
    HADAMARD = 'h'

    PAULI_X = 'x'

    PAULI_Y = 'y'

    PAULI_Z = 'z'

    PHASE = 'p'

    S = 's'

    T = 't'

    RX = 'rx'

    RY = 'ry'

    RZ = 'rz'

    CNOT = 'cnot'

    CZ = 'cz'

    SWAP = 'swap'

    TOFFOLI = 'toffoli'

    MEASURE = 'measure'

class BackendType(enum.Enum):
    SIMULATOR = 'simulator'

    NOISY_SIMULATOR = 'noisy_simulator'

    QPU = 'qpu'

    MOCK = 'mock'

class QuantumGate:
    """
    One gate of a backend-interface circuit: QuantumGate(gate_type, qubits, parameters=None, label=None).
    """

    def __repr__(self, /) -> str: ...

    def __init__(self, gate_type: GateType, qubits: list, parameters: dict | None = None, label: str | None = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    gate_type: GateType

    label: str

    parameters: dict

    qubits: list

class QuantumCircuit:
    """
    A gate list over a fixed register: QuantumCircuit(n_qubits, gates=[], metadata={}).
    """

    def add_gate(self, /, gate) -> None:
        """Appends a gate; ValueError when it names a qubit at or above n_qubits."""

    def depth(self, /) -> int:
        """The number of gates (every gate counts as one step)."""

    def gate_count(self, /):
        """Counts per gate kind, in order of first appearance."""

    def __repr__(self, /) -> str: ...

    def __init__(self, n_qubits: int, gates: list = ..., metadata: dict = ...) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    gates: list

    metadata: dict

    n_qubits: int

class ExecutionResult:
    """
    The result of one circuit run: ExecutionResult(counts, probabilities, total_shots, metadata={}, samples=None).
    """

    def most_common(self, /, n: int = 5):
        """The (bit string, count) pairs with the highest counts, largest first."""

    def __init__(self, counts: dict, probabilities: dict, total_shots: int, metadata: dict = ..., samples: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    counts: dict

    metadata: dict

    probabilities: dict

    samples: Any

    total_shots: int

class BackendCapabilities:
    """What one backend can do."""

    def supports_gate(self, /, gate_type) -> bool:
        """True when gate_type is one of supported_gates."""

    def __init__(self, max_qubits: int, supported_gates: list, backend_type: BackendType, supports_mid_circuit_measurement: bool = False, supports_reset: bool = False, max_shots: int = 10000, native_gate_set: list | None = None, connectivity: list | None = None, supports_batching: bool = False, supports_shots: bool = False, supports_state_vector: bool = False, supports_density_matrix: bool = False, native_gates: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    backend_type: BackendType

    connectivity: list

    max_qubits: int

    max_shots: int

    native_gate_set: list

    native_gates: Any

    supported_gates: list

    supports_batching: bool

    supports_density_matrix: bool

    supports_mid_circuit_measurement: bool

    supports_reset: bool

    supports_shots: bool

    supports_state_vector: bool

class QuantumBackend(abc.ABC):
    """
    The abstract asynchronous backend that every circuit backend implements.
    """

    async def initialize(self, /):
        """Prepares the backend for use (connects, authenticates)."""

    async def execute_circuit(self, /, circuit, shots: int = 1000, **kwargs):
        """Runs a circuit and returns an ExecutionResult."""

    def get_capabilities(self, /):
        """The backend's BackendCapabilities."""

    def get_backend_info(self, /):
        """A dictionary of metadata about the backend."""

    async def close(self, /):
        """Releases the backend's resources."""

    def is_available(self, /):
        """True when the backend can execute circuits now."""

    async def validate_circuit(self, /, circuit):
        """True when the circuit fits the backend's capabilities."""

    def optimize_circuit(self, /, circuit):
        """Returns the circuit itself; backends may override."""

    def estimate_cost(self, /, circuit, shots: int) -> float:
        """Estimated cost in US dollars; 0.0 here."""

    __abstractmethods__: frozenset = ...

class CircuitBuilder:
    """
    Fluent construction of a QuantumCircuit:

        CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()
    """

    def __init__(self, n_qubits: object) -> None: ...

    @property
    def circuit(self) -> object: ...

    @circuit.setter
    def circuit(self, arg: object, /) -> None: ...

    def h(self, /, qubit: int): ...

    def x(self, /, qubit: int): ...

    def y(self, /, qubit: int): ...

    def z(self, /, qubit: int): ...

    def rx(self, /, qubit: int, angle: float): ...

    def ry(self, /, qubit: int, angle: float): ...

    def rz(self, /, qubit: int, angle: float): ...

    def cnot(self, /, control: int, target: int): ...

    def cz(self, /, control: int, target: int): ...

    def swap(self, /, qubit1: int, qubit2: int): ...

    def measure_all(self, /): ...

    def measure(self, *args) -> object:
        """Appends a MEASURE gate on each qubit given, in order."""

    def build(self) -> object:
        """The builder's own circuit (not a copy)."""

def amplitude_encode_to_circuit(vector):
    """
    RY rotations from the first components of a normalised vector, then a CNOT chain.
    """

def create_bell_state_circuit():
    """H(0), CNOT(0, 1), then a measurement of both qubits."""

def create_ghz_state_circuit(n_qubits: int):
    """H(0), a CNOT chain, then a measurement of every qubit."""
