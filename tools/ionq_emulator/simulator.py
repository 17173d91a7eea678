"""A small numpy state-vector simulator for IonQ's JSON circuit format.

Circuits are lists of gate dicts as the IonQ API takes them. Two gate sets:

* ``qis`` (abstract): h, x, y, z, s, si, t, ti, v, vi, rx, ry, rz (``rotation``
  in radians), cnot, swap, xx, yy, zz (``rotation``), pauliexp, and any of the
  single-qubit gates with ``control``/``controls``. ``z`` with a ``rotation``
  is the phase gate diag(1, e^{i·rotation}) (that is how qiskit-ionq sends
  ``p``/``cp``).
* ``native``: gpi, gpi2 (``phase``), ms (``phases``, ``angle``) and zz
  (``angle``, or ``phase`` as cirq-ionq sends it). Phases and angles are in
  turns (1 turn = 2π rad).

Result keys follow IonQ's convention: the integer ``sum(bit_q << q)``, so
qubit 0 is the least significant bit.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np


class CircuitError(ValueError):
    """The circuit cannot be run as submitted (the API answers 400)."""


_SQ2 = 1 / math.sqrt(2)
_FIXED_1Q = {
    "x": np.array([[0, 1], [1, 0]], dtype=complex),
    "y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "z": np.diag([1, -1]).astype(complex),
    "h": np.array([[_SQ2, _SQ2], [_SQ2, -_SQ2]], dtype=complex),
    "s": np.diag([1, 1j]),
    "si": np.diag([1, -1j]),
    "t": np.diag([1, np.exp(1j * math.pi / 4)]),
    "ti": np.diag([1, np.exp(-1j * math.pi / 4)]),
    "v": 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]),
    "vi": 0.5 * np.array([[1 - 1j, 1 + 1j], [1 + 1j, 1 - 1j]]),
}
_PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": _FIXED_1Q["x"],
    "Y": _FIXED_1Q["y"],
    "Z": _FIXED_1Q["z"],
}
_SWAP = np.eye(4, dtype=complex)[[0, 2, 1, 3]]
QIS_GATES = frozenset(_FIXED_1Q) | {"rx", "ry", "rz", "cnot", "swap", "xx", "yy", "zz", "pauliexp"}
NATIVE_GATES = frozenset({"gpi", "gpi2", "ms", "zz"})
_TOL = 1e-9


# Matrices act on a gate's targets with targets[0] as the most significant bit
# of the matrix index (the layout of cirq's and IonQ's published matrices).
def rx(theta: float) -> np.ndarray:
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def ry(theta: float) -> np.ndarray:
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def rz(theta: float) -> np.ndarray:
    return np.diag([np.exp(-0.5j * theta), np.exp(0.5j * theta)])


def gpi(phase: float) -> np.ndarray:
    """GPI(φ) = [[0, e^{-2πiφ}], [e^{2πiφ}, 0]], φ in turns."""
    return np.array([[0, np.exp(-2j * math.pi * phase)], [np.exp(2j * math.pi * phase), 0]])


def gpi2(phase: float) -> np.ndarray:
    """GPI2(φ) = (1/√2)[[1, -i e^{-2πiφ}], [-i e^{2πiφ}, 1]], φ in turns."""
    return _SQ2 * np.array(
        [[1, -1j * np.exp(-2j * math.pi * phase)], [-1j * np.exp(2j * math.pi * phase), 1]]
    )


def ms(phase0: float, phase1: float, angle: float = 0.25) -> np.ndarray:
    """MS(φ0, φ1, θ) = exp(-iπθ σφ0⊗σφ1) = cos(πθ)·I - i·sin(πθ)·GPI(φ0)⊗GPI(φ1).

    σφ = cos(2πφ)X + sin(2πφ)Y is exactly GPI(φ) and squares to I, hence the
    closed form; θ = 0.25 (turns) is the fully entangling gate.
    """
    return math.cos(math.pi * angle) * np.eye(4) - 1j * math.sin(math.pi * angle) * np.kron(
        gpi(phase0), gpi(phase1)
    )


def zz_native(angle: float) -> np.ndarray:
    """Native ZZ(θ) = exp(-iπθ Z⊗Z), θ in turns."""
    return np.diag(np.exp(-1j * math.pi * angle * np.array([1, -1, -1, 1])))


def pauli_rotation(pauli: str, theta: float) -> np.ndarray:
    """exp(-iθ/2 P⊗P) for the qis ``xx``/``yy``/``zz`` gates."""
    pp = np.kron(_PAULI[pauli], _PAULI[pauli])
    return math.cos(theta / 2) * np.eye(4) - 1j * math.sin(theta / 2) * pp


def pauliexp(terms: list[str], coefficients: list[float], time: float) -> np.ndarray:
    """exp(-i·time·Σ c_k P_k); the last letter of each term acts on targets[0]."""
    n = len(terms[0])
    ham = np.zeros((2**n, 2**n), dtype=complex)
    for term, coeff in zip(terms, coefficients):
        op = np.eye(1, dtype=complex)
        for letter in reversed(term):  # targets[0] first = most significant
            op = np.kron(op, _PAULI[letter])
        ham += coeff * op
    vals, vecs = np.linalg.eigh(ham)
    return (vecs * np.exp(-1j * time * vals)) @ vecs.conj().T


@dataclass(frozen=True)
class Operation:
    matrix: np.ndarray
    targets: tuple[int, ...]
    controls: tuple[int, ...] = ()


def _finite(name: str, what: str, value) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise CircuitError(f"gate '{name}' needs a finite number as '{what}', got {value!r}")
    return float(value)


def _number(gate: dict, key: str, default=None) -> float:
    return _finite(gate["gate"], key, gate.get(key, default))


def _qubit_list(gate: dict, single: str, plural: str, num_qubits: int) -> list[int]:
    if plural in gate:
        values = gate[plural]
        if not isinstance(values, list):
            raise CircuitError(f"'{plural}' of gate '{gate.get('gate')}' must be a list")
    elif single in gate:
        values = [gate[single]]
    else:
        return []
    for q in values:
        if isinstance(q, bool) or not isinstance(q, int):
            raise CircuitError(f"gate '{gate.get('gate')}' names a non-integer qubit {q!r}")
        if not 0 <= q < num_qubits:
            raise CircuitError(
                f"gate '{gate.get('gate')}' uses qubit {q}, out of range for {num_qubits} qubits"
            )
    return values


def _phase(gate: dict, value) -> float:
    value = _finite(gate["gate"], "phase", value)
    if not -1 - _TOL <= value <= 1 + _TOL:
        raise CircuitError(f"gate '{gate['gate']}' phase {value} is outside [-1, 1] turns")
    return float(value)


def _native_op(gate: dict, name: str, targets: list[int], native_2q: frozenset) -> Operation:
    if name in ("gpi", "gpi2"):
        if len(targets) != 1:
            raise CircuitError(f"gate '{name}' acts on exactly one target")
        fn = gpi if name == "gpi" else gpi2
        return Operation(fn(_phase(gate, gate.get("phase"))), tuple(targets))
    if name not in native_2q:
        raise CircuitError(f"native gate '{name}' is not supported on this backend")
    if len(targets) != 2:
        raise CircuitError(f"gate '{name}' acts on exactly two targets")
    if name == "ms":
        phases = gate.get("phases", [0, 0])
        if not isinstance(phases, list) or len(phases) != 2:
            raise CircuitError("gate 'ms' needs 'phases' with two numbers")
        angle = _number(gate, "angle", 0.25)
        if not 0 < angle <= 0.25 + _TOL:
            raise CircuitError(f"gate 'ms' angle {angle} is outside (0, 0.25] turns")
        return Operation(ms(*(_phase(gate, p) for p in phases), angle), tuple(targets))
    angle = _number(gate, "angle" if "angle" in gate else "phase")
    if not -1 - _TOL <= angle <= 1 + _TOL:
        raise CircuitError(f"gate 'zz' angle {angle} is outside [-1, 1] turns")
    return Operation(zz_native(angle), tuple(targets))


def _qis_ops(gate: dict, name: str, targets: list[int], controls: list[int]) -> list[Operation]:
    if name == "cnot":
        if not controls or len(targets) != 1:
            raise CircuitError("gate 'cnot' needs a control and one target")
        return [Operation(_FIXED_1Q["x"], tuple(targets), tuple(controls))]
    if name in ("swap", "xx", "yy", "zz"):
        if len(targets) != 2:
            raise CircuitError(f"gate '{name}' acts on exactly two targets")
        if name == "swap":
            matrix = _SWAP
        else:
            matrix = pauli_rotation(name[0].upper(), _number(gate, "rotation"))
        return [Operation(matrix, tuple(targets), tuple(controls))]
    if name == "pauliexp":
        terms, coefficients = gate.get("terms"), gate.get("coefficients")
        if (
            not isinstance(terms, list)
            or not terms
            or not isinstance(coefficients, list)
            or len(coefficients) != len(terms)
            or any(
                not isinstance(t, str) or len(t) != len(targets) or set(t) - set(_PAULI)
                for t in terms
            )
        ):
            raise CircuitError(
                "gate 'pauliexp' needs Pauli 'terms' as long as its targets, one coefficient each"
            )
        coeffs = [_finite(name, "coefficients", c) for c in coefficients]
        matrix = pauliexp(terms, coeffs, _number(gate, "time"))
        return [Operation(matrix, tuple(targets), tuple(controls))]
    if name in ("rx", "ry", "rz"):
        matrix = {"rx": rx, "ry": ry, "rz": rz}[name](_number(gate, "rotation"))
    elif name == "z" and "rotation" in gate:
        matrix = np.diag([1, np.exp(1j * _number(gate, "rotation"))])
    else:
        matrix = _FIXED_1Q[name]
    return [Operation(matrix, (t,), tuple(controls)) for t in targets]


def parse_circuit(
    circuit, num_qubits: int, gateset: str = "qis", native_2q: frozenset = frozenset({"ms", "zz"})
) -> list[Operation]:
    """Validate a circuit and turn it into operations; raises CircuitError."""
    if gateset not in ("qis", "native"):
        raise CircuitError(f"unknown gateset {gateset!r}; use 'qis' or 'native'")
    if not isinstance(circuit, list):
        raise CircuitError("'circuit' must be a list of gates")
    allowed, other = (NATIVE_GATES, QIS_GATES) if gateset == "native" else (QIS_GATES, NATIVE_GATES)
    ops: list[Operation] = []
    for gate in circuit:
        name = gate.get("gate") if isinstance(gate, dict) else None
        if not isinstance(name, str):
            raise CircuitError(f"each gate must be an object with a 'gate' name, got {gate!r}")
        if name not in allowed:
            if name in other:
                raise CircuitError(
                    f"gate '{name}' does not belong to the '{gateset}' gateset; "
                    "native and qis gates cannot be mixed in one circuit"
                )
            raise CircuitError(f"unknown gate '{name}'")
        # A native ZZ (turns, no rotation) inside a qis circuit is a mix, too.
        native_zz = "rotation" not in gate and ("angle" in gate or "phase" in gate)
        if gateset == "qis" and name == "zz" and native_zz:
            raise CircuitError("gate 'zz' with a native angle cannot be used in a qis circuit")
        targets = _qubit_list(gate, "target", "targets", num_qubits)
        controls = _qubit_list(gate, "control", "controls", num_qubits)
        if not targets:
            raise CircuitError(f"gate '{name}' names no target")
        if len(set(targets + controls)) != len(targets) + len(controls):
            raise CircuitError(f"gate '{name}' uses a qubit twice")
        if gateset == "native":
            if controls:
                raise CircuitError(f"native gate '{name}' cannot be controlled")
            ops.append(_native_op(gate, name, targets, native_2q))
        else:
            ops.extend(_qis_ops(gate, name, targets, controls))
    return ops


def _apply(state: np.ndarray, op: Operation, index: dict[int, int]) -> None:
    """Apply op in place to a state tensor whose axis index[q] is qubit q."""
    sel = [slice(None)] * state.ndim
    for c in op.controls:
        sel[index[c]] = 1
    axes = [index[t] for t in op.targets]
    # Axis numbers of the targets inside the sub-tensor left once the control
    # axes are fixed to 1.
    sub_axes = [a - sum(index[c] < a for c in op.controls) for a in axes]
    sub = state[tuple(sel)]
    k = len(axes)
    tensor = op.matrix.reshape((2,) * 2 * k)
    out = np.tensordot(tensor, sub, axes=(list(range(k, 2 * k)), sub_axes))
    state[tuple(sel)] = np.moveaxis(out, list(range(k)), sub_axes)


def probabilities(ops: list[Operation], max_qubits: int = 20) -> dict[int, float]:
    """Exact outcome probabilities keyed by IonQ's integer (qubit q = bit q).

    Only the qubits that some gate touches are simulated; the others stay |0>.
    """
    active = sorted({q for op in ops for q in op.targets + op.controls})
    if len(active) > max_qubits:
        raise CircuitError(
            f"the emulator simulates at most {max_qubits} active qubits, "
            f"this circuit uses {len(active)}"
        )
    index = {q: i for i, q in enumerate(active)}
    state = np.zeros((2,) * len(active), dtype=complex)
    state[(0,) * len(active)] = 1
    for op in ops:
        _apply(state, op, index)
    probs = np.abs(state.reshape(-1)) ** 2
    result: dict[int, float] = {}
    for flat in np.flatnonzero(probs > 1e-12):
        # Flat index bit (m-1-i) holds the state of active qubit i.
        key = sum(1 << q for i, q in enumerate(active) if (flat >> (len(active) - 1 - i)) & 1)
        result[key] = float(probs[flat])
    total = sum(result.values())
    return {k: v / total for k, v in sorted(result.items())}
