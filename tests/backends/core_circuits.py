"""Core circuits that the simulator backends' tests share, and the entry points they run them through."""

import asyncio
import math

import cirq
import numpy as np

from failing_attributes import failing
from lumenor.core import GateType, Parameter, UnifiedCircuit

# The gate kinds both simulator backends convert.
NATIVE = [GateType.HADAMARD, GateType.PAULI_X, GateType.PAULI_Y, GateType.PAULI_Z, GateType.S, GateType.T,
          GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP]

# The same kinds as Cirq gates (rotations as functions of the angle).
CIRQ_GATES = {
    GateType.H: cirq.H, GateType.X: cirq.X, GateType.Y: cirq.Y, GateType.Z: cirq.Z, GateType.S: cirq.S,
    GateType.T: cirq.T, GateType.RX: cirq.rx, GateType.RY: cirq.ry, GateType.RZ: cirq.rz,
    GateType.CNOT: cirq.CNOT, GateType.CZ: cirq.CZ, GateType.SWAP: cirq.SWAP,
}


def circuit(n, *gates):
    """A circuit from (kind, targets[, angle]) tuples."""
    c = UnifiedCircuit(n)
    for kind, targets, *angle in gates:
        c.add_gate(kind, targets=list(targets), parameters={"angle": angle[0]} if angle else None)
    return c


def bell():
    return circuit(2, (GateType.H, [0]), (GateType.CNOT, [0, 1]))


def ghz(n):
    return circuit(n, (GateType.H, [0]), *[(GateType.CNOT, [i, i + 1]) for i in range(n - 1)])


def random_circuit(n, seed, depth=20, touch_every_qubit=False):
    """A random circuit of the shared kinds, and the same circuit built directly in Cirq; with
    `touch_every_qubit` it opens with H on every qubit, so that every qubit appears in Cirq."""
    rng = np.random.default_rng(seed)
    one = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T]
    rotations = [GateType.RX, GateType.RY, GateType.RZ]
    two = [GateType.CNOT, GateType.CZ, GateType.SWAP]
    q = cirq.LineQubit.range(n)
    ours, ops = UnifiedCircuit(n), []
    if touch_every_qubit:
        for t in range(n):
            ours.add_gate(GateType.H, targets=[t])
            ops.append(cirq.H(q[t]))
    for _ in range(depth):
        pick = rng.integers(3) if n > 1 else rng.integers(2)
        if pick == 0:
            kind, t = one[rng.integers(len(one))], int(rng.integers(n))
            ours.add_gate(kind, targets=[t])
            ops.append(CIRQ_GATES[kind](q[t]))
        elif pick == 1:
            kind, t, angle = rotations[rng.integers(3)], int(rng.integers(n)), float(rng.uniform(-math.pi, math.pi))
            ours.add_gate(kind, targets=[t], parameters={"angle": angle})
            ops.append(CIRQ_GATES[kind](angle)(q[t]))
        else:
            kind = two[rng.integers(3)]
            a, b = (int(x) for x in rng.choice(n, size=2, replace=False))
            ours.add_gate(kind, targets=[a, b])
            ops.append(CIRQ_GATES[kind](q[a], q[b]))
    return ours, cirq.Circuit(ops)


# ---------------------------------------------------------------------------------------------
# A plain numpy simulation of core circuits, from the gates' textbook matrices: the reference
# the simulator backends are checked against. Qubit 0 is the most significant index bit. GPI,
# GPI2 and MS take their angles in radians, as the circuit model's gates carry them.

def _rx(a):
    return np.array([[math.cos(a / 2), -1j * math.sin(a / 2)], [-1j * math.sin(a / 2), math.cos(a / 2)]])


def _ry(a):
    return np.array([[math.cos(a / 2), -math.sin(a / 2)], [math.sin(a / 2), math.cos(a / 2)]])


def _rz(a):
    return np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])


_X = np.array([[0, 1], [1, 0]], dtype=complex)
_FIXED = {
    GateType.H: np.array([[1, 1], [1, -1]]) / math.sqrt(2),
    GateType.X: _X,
    GateType.Y: np.array([[0, -1j], [1j, 0]]),
    GateType.Z: np.diag([1, -1]),
    GateType.S: np.diag([1, 1j]),
    GateType.T: np.diag([1, np.exp(0.25j * math.pi)]),
    GateType.SX: np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2,
    GateType.CNOT: np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
    GateType.CZ: np.diag([1, 1, 1, -1]),
    GateType.SWAP: np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
}
_CCX = np.eye(8, dtype=complex)
_CCX[6:, 6:] = _X
_FIXED[GateType.TOFFOLI] = _FIXED[GateType.CCX] = _CCX


def gate_matrix(kind, parameters):
    p = dict(parameters or {})
    if kind in _FIXED:
        return np.asarray(_FIXED[kind], dtype=complex)
    if kind in (GateType.RX, GateType.RY, GateType.RZ):
        return {GateType.RX: _rx, GateType.RY: _ry, GateType.RZ: _rz}[kind](p["angle"])
    if kind == GateType.GPI:
        phi = p.get("phi", 0.0)
        return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])
    if kind == GateType.GPI2:
        phi = p.get("phi", 0.0)
        return np.array([[1, -1j * np.exp(-1j * phi)], [-1j * np.exp(1j * phi), 1]]) / math.sqrt(2)
    if kind == GateType.MS:  # exp(-i θ/2 X⊗X)
        theta = p.get("angle", math.pi / 4)
        return math.cos(theta / 2) * np.eye(4) - 1j * math.sin(theta / 2) * np.kron(_X, _X)
    raise KeyError(kind)


def numpy_state(c):
    """The final state of core circuit `c` from |0…0⟩, gate by gate (controls included)."""
    n = c.n_qubits
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1
    for g in c.gates:
        targets, controls = list(g.targets), list(g.controls or [])
        k = len(targets)
        u = gate_matrix(g.gate_type, g.parameters).reshape([2] * (2 * k))
        tensor = psi.reshape([2] * n)
        where = [slice(None)] * n
        for q in controls:
            where[q] = 1
        where = tuple(where)
        rest = [q for q in range(n) if q not in controls]
        axes = [rest.index(t) for t in targets]
        out = np.moveaxis(np.tensordot(u, tensor[where], axes=(list(range(k, 2 * k)), axes)), list(range(k)), axes)
        tensor = tensor.copy()
        tensor[where] = out
        psi = tensor.reshape(-1)
    return psi


ALL_KINDS = list(dict.fromkeys(GateType))


def every_kind_circuit(n, seed, depth=40, controls=False):
    """H on every qubit, then `depth` random gates of every core kind (random angles, GPI and
    GPI2 with and without "phi", MS with and without "angle"); with `controls`, a third of the
    gates with one or two extra control qubits."""
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n)
    for q in range(n):
        c.add_gate(GateType.H, targets=[q])
    for _ in range(depth):
        kind = ALL_KINDS[rng.integers(len(ALL_KINDS))]
        arity = {GateType.CNOT: 2, GateType.CZ: 2, GateType.SWAP: 2, GateType.MS: 2,
                 GateType.TOFFOLI: 3, GateType.CCX: 3}.get(kind, 1)
        extra = int(rng.integers(1, 3)) if controls and rng.random() < 1 / 3 else 0
        if arity + extra > n:
            continue
        qubits = [int(q) for q in rng.choice(n, size=arity + extra, replace=False)]
        angle = float(rng.uniform(-math.pi, math.pi))
        parameters = None
        if kind in (GateType.RX, GateType.RY, GateType.RZ):
            parameters = {"angle": angle}
        elif kind in (GateType.GPI, GateType.GPI2) and rng.random() < 0.8:
            parameters = {"phi": angle}
        elif kind == GateType.MS and rng.random() < 0.8:
            parameters = {"angle": angle}
        c.add_gate(kind, targets=qubits[:arity], parameters=parameters, controls=qubits[arity:] or None)
    return c


# ---------------------------------------------------------------------------------------------
# Circuits that no simulator may run as given, with the error each must raise before running.

def parametric(parameters, kind=GateType.RY, symbolic=()):
    """One `kind` gate on qubit 0 with these parameters; `symbolic` names circuit parameters
    marked symbolic."""
    c = UnifiedCircuit(1)
    c.add_gate(kind, targets=[0], parameters=parameters)
    for name in symbolic:
        c.parameters[name] = Parameter(name, 0.0, True)
    return c


def _two_unbound():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.RX, targets=[0], parameters={"angle": "b"})
    c.add_gate(GateType.GPI, targets=[1], parameters={"phi": Parameter("a", 0.0, True)})
    c.add_gate(GateType.RZ, targets=[1], parameters={"angle": "b"})
    return c


def _foreign_kind():
    import types
    c = UnifiedCircuit(1)
    c.gates = [types.SimpleNamespace(gate_type="h", targets=[0], controls=None, parameters=None)]
    return c


def _from_cirq_symbol():
    import sympy
    return UnifiedCircuit.from_cirq(cirq.Circuit(cirq.rx(sympy.Symbol("theta"))(cirq.LineQubit(0))))


def _failing_circuit_parameter():
    c = parametric({"angle": 0.5})
    c.parameters["theta"] = failing("is_symbolic")
    return c


def _failing_gate_targets():
    c = UnifiedCircuit(1)
    c.gates = [failing("targets", gate_type=GateType.RX, controls=None, parameters=None)]
    return c


_UNBOUND = r"^The circuit has unbound parameters \['{}'\]: give their values with parameters="
UNRUNNABLE = [
    (lambda: parametric({"angle": "theta"}), ValueError, _UNBOUND.format("theta"), "name_as_text"),
    (lambda: parametric({"angle": Parameter("theta", 0.0, True)}), ValueError, _UNBOUND.format("theta"),
     "symbolic_parameter"),
    (lambda: parametric({"angle": Parameter("theta", 0.3)}, symbolic=["theta"]), ValueError,
     _UNBOUND.format("theta"), "parameter_symbolic_in_the_circuit"),
    (_two_unbound, ValueError, _UNBOUND.format("b', 'a"), "all_unbound_names_in_order"),
    (_from_cirq_symbol, ValueError, _UNBOUND.format("theta"), "symbol_from_cirq"),
    (lambda: parametric(None, GateType.RX), ValueError,
     r"^RX gate on qubits \[0\] has no 'angle' parameter: a rotation needs its angle in radians", "no_angle"),
    (lambda: parametric({"theta": 0.5}, GateType.RZ), ValueError,
     r"^RZ gate on qubits \[0\] has no 'angle' parameter", "angle_under_another_key"),
    (lambda: parametric({"angle": None}), ValueError, r"^RY gate on qubits \[0\] has no 'angle' parameter",
     "angle_none"),
    (lambda: parametric({"angle": "0.5"}), TypeError,
     r"^RY gate on qubits \[0\] has the 'angle' '0.5' of type str: it must be a number$", "angle_as_text"),
    (lambda: parametric({"angle": 0.5j}), TypeError, r"^RY gate on qubits \[0\] has the 'angle' 0.5j of type complex",
     "complex"),
    (lambda: parametric({"angle": [0.5]}), TypeError, r"^RY gate on qubits \[0\] has the 'angle' \[0.5\] of type list",
     "list"),
    (lambda: parametric({"phi": "0.1"}, GateType.GPI), TypeError, r"^GPI gate on qubits \[0\] has the 'phi' '0.1'",
     "gpi_phase_as_text"),
    (_foreign_kind, ValueError, r"^The circuit holds a gate of kind 'h', which no conversion of core circuits takes: "
     r"gate kinds are the members of lumenor.core.GateType$", "kind_outside_the_model"),
    # A property that fails while the circuit is read is that failure, not an absent attribute.
    (lambda: parametric({"angle": failing("free_symbols")}), RuntimeError, r"^reading free_symbols failed$",
     "angle_whose_free_symbols_fail"),
    (_failing_circuit_parameter, RuntimeError, r"^reading is_symbolic failed$", "circuit_parameter_whose_flag_fails"),
    (_failing_gate_targets, RuntimeError, r"^reading targets failed$", "gate_whose_targets_fail"),
]


# ---------------------------------------------------------------------------------------------
# The entry points of a simulator backend that run a core circuit: RUNS with a fixed run, and
# SAMPLED, those that take a shot count, with the shots given.

RUNS = {
    "execute": lambda b, c: b.execute(c, shots=10),
    "execute_batch": lambda b, c: b.execute_batch([c], shots=10),
    "execute_circuit": lambda b, c: asyncio.run(b.execute_circuit(c, shots=10)),
    "get_state_vector": lambda b, c: b.get_state_vector(c),
    "compute_expectation": lambda b, c: b.compute_expectation(c, "Z"),
}
SAMPLED = {
    "execute": lambda b, c, shots: b.execute(c, shots=shots),
    "execute_batch": lambda b, c, shots: b.execute_batch([c], shots=shots),
    "execute_circuit": lambda b, c, shots: asyncio.run(b.execute_circuit(c, shots=shots)),
}


# Shot counts below one, as given and as the refusal shows them (numbers truncated toward zero).
SHOTS_BELOW_ONE = {"negative": (-5, -5), "minus_one": (-1, -1), "zero": (0, 0), "truncated_to_zero": (-0.5, 0),
                   "fraction_below_one": (0.9, 0), "huge_negative": (-2**70, -2**70)}
