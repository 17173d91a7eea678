"""Core circuits that the simulator backends' tests share."""

import math

import cirq
import numpy as np

from lumenor.core import GateType, UnifiedCircuit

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
