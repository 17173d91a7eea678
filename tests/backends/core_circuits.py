"""Core circuits that the simulator backends' tests share."""

import cirq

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
