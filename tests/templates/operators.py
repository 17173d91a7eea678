"""Reference operators for the template tests: a plain numpy simulator of core gates (qubit 0 the
most significant bit of the basis index, as Cirq orders LineQubits) and Cirq's own unitaries of
the converted circuits."""

import math

import cirq
import numpy as np

from lumenor.core import GateType

I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1, -1]).astype(complex)
H = np.array([[1, 1], [1, -1]]) / math.sqrt(2)


def rx(a):
    return np.cos(a / 2) * I2 - 1j * np.sin(a / 2) * X


def ry(a):
    return np.cos(a / 2) * I2 - 1j * np.sin(a / 2) * Y


def rz(a):
    return np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])


def gpi(phi):
    return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])


def gpi2(phi):
    return np.array([[1, -1j * np.exp(-1j * phi)], [-1j * np.exp(1j * phi), 1]]) / math.sqrt(2)


def ms(angle):
    """exp(−i·angle/2·X⊗X), the form the converters give MS."""
    xx = np.kron(X, X)
    return np.cos(angle / 2) * np.eye(4) - 1j * np.sin(angle / 2) * xx


def controlled(u, controls):
    """A matrix on controls + 1 qubits: u on the last qubit when every control is 1."""
    dim = 2 ** (controls + 1)
    m = np.eye(dim, dtype=complex)
    m[dim - 2:, dim - 2:] = u
    return m


SWAP = np.eye(4)[[0, 2, 1, 3]].astype(complex)


def gate_matrix(gate):
    kind, p = gate.gate_type, gate.parameters
    if kind == GateType.RX:
        return rx(p["angle"])
    if kind == GateType.RY:
        return ry(p["angle"])
    if kind == GateType.RZ:
        return rz(p["angle"])
    if kind == GateType.GPI:
        return gpi(p.get("phi", 0))
    if kind == GateType.GPI2:
        return gpi2(p.get("phi", 0))
    if kind == GateType.MS:
        return ms(p.get("angle", math.pi / 4))
    return {
        GateType.H: H, GateType.X: X, GateType.Y: Y, GateType.Z: Z,
        GateType.S: np.diag([1, 1j]), GateType.T: np.diag([1, np.exp(0.25j * math.pi)]),
        GateType.SX: np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2,
        GateType.CNOT: controlled(X, 1), GateType.CZ: controlled(Z, 1), GateType.SWAP: SWAP,
        GateType.CCX: controlled(X, 2), GateType.TOFFOLI: controlled(X, 2),
    }[kind]


def apply(psi, n, gate):
    """The amplitudes after one gate, by contraction over its qubits; `psi` holds 2**n rows
    (one state per column when it is a matrix)."""
    m = gate_matrix(gate)
    qs = list(gate.targets)
    k = len(qs)
    batch = psi.shape[1:]
    t = np.moveaxis(psi.reshape([2] * n + list(batch)), qs, range(k))
    t = (m @ t.reshape(2 ** k, -1)).reshape([2] * n + list(batch))
    return np.moveaxis(t, range(k), qs).reshape(psi.shape)


def state(circuit, initial=0):
    n = circuit.n_qubits
    psi = np.zeros(2 ** n, dtype=complex)
    psi[initial] = 1
    for g in circuit.gates:
        psi = apply(psi, n, g)
    return psi


def unitary(circuit):
    """The circuit's matrix by the numpy simulator, column c the state reached from |c⟩."""
    n = circuit.n_qubits
    u = np.eye(2 ** n, dtype=complex)
    for g in circuit.gates:
        u = apply(u, n, g)
    return u


def cirq_unitary(circuit):
    """Cirq's matrix of the converted circuit, on every qubit of the register."""
    qs = cirq.LineQubit.range(circuit.n_qubits)
    return circuit.to_cirq().unitary(qubit_order=qs, qubits_that_should_be_present=qs)


def cirq_state(circuit):
    qs = cirq.LineQubit.range(circuit.n_qubits)
    return cirq.final_state_vector(circuit.to_cirq(), qubit_order=qs, dtype=np.complex128)


def global_phase(a, b):
    """The phase e^{iγ} with a = e^{iγ}·b, or None when there is none."""
    i = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    if abs(b[i]) < 1e-12:
        return None
    phase = a[i] / b[i]
    if abs(abs(phase) - 1) > 1e-9 or not np.allclose(a, phase * b, atol=1e-9):
        return None
    return phase


def equal_up_to_phase(a, b):
    return global_phase(a, b) is not None


def dft(n):
    """(1/√N) Σ_k e^{2πijk/N}|k⟩⟨j|, qubit 0 the most significant bit."""
    N = 2 ** n
    j, k = np.meshgrid(np.arange(N), np.arange(N))
    return np.exp(2j * np.pi * j * k / N) / math.sqrt(N)


def gate_list(circuit):
    """(kind name, targets, parameters) of every gate."""
    return [(g.gate_type.name, list(g.targets), dict(g.parameters)) for g in circuit.gates]


def kinds(circuit):
    return [(g.gate_type.name, list(g.targets)) for g in circuit.gates]


def grover_probability(r, marked, n):
    return math.sin((2 * r + 1) * math.asin(math.sqrt(marked / 2 ** n))) ** 2
