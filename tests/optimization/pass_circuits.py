"""Circuits, reference unitaries and random circuits for the tests of the circuit passes.

The reference unitary is numpy only (qubit 0 the most significant bit, as Cirq orders
LineQubits); `cirq_unitary` gives Cirq's own for circuits without controls, which the
converters do not carry.
"""

import random

import cirq
import numpy as np

from lumenor.core import Gate, GateType, UnifiedCircuit

ROTATIONS = {"RX", "RY", "RZ"}
ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T", "SX", "RX", "RY", "RZ", "GPI", "GPI2"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP", "MS"]
THREE_QUBIT = ["TOFFOLI", "CCX"]
ALL_KINDS = ONE_QUBIT + TWO_QUBIT + THREE_QUBIT


def g(kind, *qubits, angle=None, phi=None, controls=None, **params):
    """A gate in the tables' notation: g("RZ", 0, angle=0.5), g("CNOT", 0, 1), g("X", 0, controls=[1])."""
    if angle is not None:
        params["angle"] = angle
    if phi is not None:
        params["phi"] = phi
    return Gate(GateType[kind], targets=list(qubits), controls=controls, parameters=params or None)


def circ(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for x in gates:
        c.add_gate(x.gate_type, targets=list(x.targets), parameters=dict(x.parameters) or None,
                   controls=list(x.controls) or None)
    return c


def text(gate):
    """H(0), CNOT(0,1), RZ(0)(0.75), X(0)[c=1]."""
    s = f"{gate.gate_type.name}({','.join(map(str, gate.targets))})"
    for key in ("angle", "phi"):
        if key in gate.parameters:
            s += f"({gate.parameters[key]!r})"
    if gate.controls:
        s += f"[c={','.join(map(str, gate.controls))}]"
    return s


def texts(c):
    return [text(x) for x in c.gates]


def snapshot(c):
    """Everything a pass may not change of a circuit: its gate objects and their fields."""
    return [(id(x), x.gate_type, list(x.targets), list(x.controls), dict(x.parameters)) for x in c.gates]


# --- the reference unitary ---------------------------------------------------------------------

S2 = 1 / np.sqrt(2)
X_ = np.array([[0, 1], [1, 0]], dtype=complex)
Y_ = np.array([[0, -1j], [1j, 0]])
FIXED = {
    "H": np.array([[S2, S2], [S2, -S2]], dtype=complex),
    "X": X_,
    "Y": Y_,
    "Z": np.diag([1, -1]).astype(complex),
    "S": np.diag([1, 1j]),
    "T": np.diag([1, np.exp(1j * np.pi / 4)]),
    "SX": 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]),
    "CNOT": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex),
    "CZ": np.diag([1, 1, 1, -1]).astype(complex),
    "SWAP": np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=complex),
}
TOFFOLI = np.eye(8, dtype=complex)
TOFFOLI[6:, 6:] = X_
FIXED["TOFFOLI"] = FIXED["CCX"] = TOFFOLI


def matrix(gate):
    kind = gate.gate_type.name
    if kind in FIXED:
        return FIXED[kind]
    p = gate.parameters
    if kind in ROTATIONS:
        a = float(p.get("angle", 0.0))
        c, s = np.cos(a / 2), np.sin(a / 2)
        return {"RX": np.array([[c, -1j * s], [-1j * s, c]]),
                "RY": np.array([[c, -s], [s, c]], dtype=complex),
                "RZ": np.diag([np.exp(-1j * a / 2), np.exp(1j * a / 2)])}[kind]
    if kind in ("GPI", "GPI2"):
        f = float(p.get("phi", 0.0))
        if kind == "GPI":
            return np.array([[0, np.exp(-1j * f)], [np.exp(1j * f), 0]])
        return S2 * np.array([[1, -1j * np.exp(-1j * f)], [-1j * np.exp(1j * f), 1]])
    if kind == "MS":  # exp(-i θ/2 X⊗X)
        a = float(p.get("angle", np.pi / 4))
        return np.cos(a / 2) * np.eye(4) - 1j * np.sin(a / 2) * np.kron(X_, X_)
    raise ValueError(kind)


def gate_unitary(gate, n):
    """The 2^n x 2^n matrix of one gate; `controls` condition it."""
    m = matrix(gate)
    controls = list(gate.controls)
    if controls:
        full = np.eye(2 ** len(controls) * len(m), dtype=complex)
        full[-len(m):, -len(m):] = m
        m = full
    qubits = controls + list(gate.targets)
    k = len(qubits)
    u = np.eye(2 ** n, dtype=complex).reshape([2] * n + [2 ** n])
    u = np.tensordot(m.reshape([2] * (2 * k)), u, axes=(list(range(k, 2 * k)), qubits))
    u = np.moveaxis(u, list(range(k)), qubits)
    return u.reshape(2 ** n, 2 ** n)


def unitary(c):
    u = np.eye(2 ** c.n_qubits, dtype=complex)
    for gate in c.gates:
        u = gate_unitary(gate, c.n_qubits) @ u
    return u


def cirq_unitary(c):
    return cirq.unitary(c.to_cirq().unitary(qubit_order=cirq.LineQubit.range(c.n_qubits)))


def same_up_to_phase(a, b, atol=1e-8):
    i = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    if abs(b[i]) < 1e-12:
        return np.allclose(a, b, atol=atol)
    phase = a[i] / b[i]
    return abs(abs(phase) - 1) < 1e-8 and np.allclose(a, phase * b, atol=atol)


def assert_computes_the_same(before, after, cross_check=True):
    """The two circuits have one unitary up to phase (numpy; also Cirq's when no gate has controls)."""
    assert after.n_qubits == before.n_qubits
    ub, ua = unitary(before), unitary(after)
    assert same_up_to_phase(ua, ub), f"{texts(before)}\n -> {texts(after)}"
    plain = not any(x.controls for x in before.gates + after.gates)
    if cross_check and plain:
        assert same_up_to_phase(cirq_unitary(after), cirq_unitary(before))
        assert same_up_to_phase(cirq_unitary(before), ub)


# --- random circuits with planted patterns -----------------------------------------------------

def random_gate(rnd, n, controls_rate=0.12, kinds=None):
    pool = kinds or [k for k in ALL_KINDS if (k not in TWO_QUBIT or n >= 2) and (k not in THREE_QUBIT or n >= 3)]
    kind = rnd.choice(pool)
    width = 3 if kind in THREE_QUBIT else 2 if kind in TWO_QUBIT else 1
    qubits = rnd.sample(range(n), width)
    rest = [q for q in range(n) if q not in qubits]
    controls = rnd.sample(rest, 1) if rest and rnd.random() < controls_rate else None
    params = {}
    if kind in ROTATIONS:
        params["angle"] = rnd.choice([rnd.uniform(-4, 4), 0.5, -0.5, np.pi])
    elif kind in ("GPI", "GPI2"):
        params["phi"] = rnd.choice([0.0, rnd.uniform(-3, 3)])
    elif kind == "MS":
        params["angle"] = rnd.uniform(0, 3)
    return g(kind, *qubits, controls=controls, **params)


def twin(x, keep_controls=True):
    return Gate(x.gate_type, targets=list(x.targets), parameters=dict(x.parameters) or None,
                controls=(list(x.controls) or None) if keep_controls else None)


def planted_circuit(seed, n, length, controls_rate=0.12):
    """Random gates of every kind with planted twins, rotation runs split by gates elsewhere,
    template runs (H X H, S S, T T T T, X Z X) and mixed one-qubit runs."""
    rnd = random.Random(seed)
    gates = []
    while len(gates) < length:
        x = random_gate(rnd, n, controls_rate)
        roll = rnd.random()
        q = rnd.randrange(n)
        others = [p for p in range(n) if p != q]
        if roll < 0.2:
            gates += [x, twin(x, rnd.random() < 0.8)]
        elif roll < 0.35:
            kind = rnd.choice(sorted(ROTATIONS))
            run = [g(kind, q, angle=rnd.uniform(-2, 2)) for _ in range(rnd.randint(2, 3))]
            if others:
                run.insert(1, g(rnd.choice(["H", "X", "T"]), rnd.choice(others)))
            gates += run
        elif roll < 0.5:
            pattern = rnd.choice([["H", "X", "H"], ["S", "S"], ["T"] * 4, ["X", "Z", "X"], ["H", "Z", "H"], ["H", "H"]])
            gates += [g(k, q) for k in pattern]
        elif roll < 0.6:
            gates += [g(rnd.choice(["H", "X", "S", "T", "SX", "Y"]), q) for _ in range(rnd.randint(2, 3))]
        else:
            gates.append(x)
    return circ(n, *gates[:length])


RANDOM_CASES = [(seed, 1 + seed % 5, 6 + 3 * (seed % 6)) for seed in range(24)]


def case_id(case):
    return f"seed{case[0]}-{case[1]}q-{case[2]}g"
