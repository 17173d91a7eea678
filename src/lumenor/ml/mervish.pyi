"""
Compilation of gate-dictionary circuits to IonQ's native GPi, GPi2 and MS gates.
"""

import enum
import logging
from typing import Any, ClassVar


logger: logging.Logger = ...

class NativeGateType(enum.Enum):
    """IonQ native gate types"""

    GPI = 'gpi'
    """IonQ native gate types"""

    GPI2 = 'gpi2'
    """IonQ native gate types"""

    MS = 'ms'
    """IonQ native gate types"""

class GateDecomposition:
    """Result of gate decomposition"""

    def __init__(self, native_gates: Any, fidelity_estimate: Any, gate_count_reduction: Any) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    fidelity_estimate: Any

    gate_count_reduction: Any

    native_gates: Any

class IonQNativeGateCompiler:
    """
    Compiles IonQ circuit JSON with ordinary gate names (h, x, y, z, rx, ry, rz, cnot, cz, swap) to IonQ's native gates GPi, GPi2 and MS, phases in radians.

        compiler = IonQNativeGateCompiler()
        native = compiler.compile_circuit({'qubits': 2, 'circuit': [{'gate': 'h', 'target': 0}]})
        job_input = to_ionq_input(native)   # turns, gateset 'native'
    """

    def __init__(self, /, optimize_depth: bool = True, optimize_fidelity: bool = True) -> None: ...

    def compile_circuit(self, /, circuit: dict):
        """Compiles a circuit to native gates and returns {'qubits', 'circuit'}."""

    def get_stats(self, /):
        """
        Counters of all compilations: totals, average reduction and time per input gate.
        """

    def compile_circuit_v4_1(self, /, circuit: dict, enable_advanced_opts: bool = True):
        """
        compile_circuit, then SWAP relabelling and merging of rotation runs per qubit.
        """

    def benchmark_compilation(self, /, circuit: dict, num_runs: int = 10):
        """Times compile_circuit and compile_circuit_v4_1 on one circuit."""

def to_ionq_input(compiled: dict):
    """
    The native job input IonQ takes for a compiled circuit: phases in turns, the MS angle 0.25, 'gateset': 'native'. ValueError for a gate that is not native.
    """
