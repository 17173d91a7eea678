"""References for the variational algorithms: Qiskit's and Cirq's states of core circuits (with
the RY and RZ angles negated, the sense in which the algorithms' simulators turn), Pauli
operators as numpy matrices, random circuits over every core gate kind, and small adapters
that run the algorithms on the PennyLane Lightning backend."""

import math

import cirq
import numpy as np
from qiskit.quantum_info import Statevector

from lumenor.core import GateType, UnifiedCircuit

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]], dtype=complex),
         "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0]).astype(complex)}

ONE_QUBIT = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T, GateType.SX]
ROTATIONS = [GateType.RX, GateType.RY, GateType.RZ]
TWO_QUBIT = [GateType.CNOT, GateType.CZ, GateType.SWAP]


def negated(circuit):
    """A copy of the circuit whose RY and RZ angles are negated."""
    out = UnifiedCircuit(n_qubits=circuit.n_qubits)
    for g in circuit.gates:
        params = dict(g.parameters) if g.parameters else {}
        if g.gate_type in (GateType.RY, GateType.RZ):
            params["angle"] = -params["angle"]
        if params:
            out.add_gate(g.gate_type, targets=list(g.targets), parameters=params)
        else:
            out.add_gate(g.gate_type, targets=list(g.targets))
    return out


def qiskit_state(circuit):
    """Qiskit's state of the circuit with RY and RZ negated; qubit q is bit q of the index."""
    return Statevector(negated(circuit).to_qiskit()).data


def cirq_state(circuit):
    """Cirq's state, reordered so that qubit q is bit q of the index."""
    n = circuit.n_qubits
    state = cirq.final_state_vector(negated(circuit).to_cirq(), qubit_order=cirq.LineQubit.range(n),
                                    dtype=np.complex128)
    return state.reshape([2] * n).transpose(list(range(n))[::-1]).reshape(-1) if n > 1 else state


def same_up_to_phase(a, b, atol=1e-10):
    overlap = np.vdot(a, b)
    return abs(abs(overlap) - 1) < atol and np.allclose(a * overlap / abs(overlap), b, atol=1e-8)


def pauli_matrix(string, n=None):
    """The operator of a Pauli string (character q on qubit q, qubit 0 the least significant bit)."""
    n = len(string) if n is None else n
    letters = (string + "I" * n)[:n]
    m = np.array([[1.0 + 0j]])
    for ch in reversed(letters):
        m = np.kron(m, PAULI.get(ch, np.eye(2)))
    return m


def hamiltonian_matrix(terms, n):
    return sum(c * pauli_matrix(p, n) for c, p in terms)


def random_circuit(rng, n, n_gates, kinds=None):
    """A circuit of random gates of every core kind (or of `kinds`)."""
    c = UnifiedCircuit(n_qubits=n)
    pool = kinds or ONE_QUBIT + ROTATIONS + [GateType.GPI, GateType.GPI2] + (
        TWO_QUBIT + [GateType.MS] if n >= 2 else []) + ([GateType.CCX, GateType.TOFFOLI] if n >= 3 else [])
    for _ in range(n_gates):
        kind = pool[rng.integers(len(pool))]
        width = 3 if kind in (GateType.CCX, GateType.TOFFOLI) else 2 if kind in TWO_QUBIT + [GateType.MS] else 1
        qubits = [int(q) for q in rng.choice(n, size=width, replace=False)]
        if kind in ROTATIONS:
            c.add_gate(kind, targets=qubits, parameters={"angle": float(rng.uniform(-math.pi, math.pi))})
        elif kind in (GateType.GPI, GateType.GPI2):
            c.add_gate(kind, targets=qubits, parameters={"phi": float(rng.uniform(-math.pi, math.pi))})
        elif kind == GateType.MS:
            c.add_gate(kind, targets=qubits, parameters={"angle": float(rng.uniform(-math.pi, math.pi))})
        else:
            c.add_gate(kind, targets=qubits)
    return c


def cut_size(bits, edges):
    return sum(bits[i] != bits[j] for i, j in edges)


def max_cut(n, edges):
    return max(cut_size(format(k, f"0{n}b"), edges) for k in range(2 ** n))


class LightningCounts:
    """ULMERIC's backend on the Lightning simulator: `execute(circuit, n_shots=...)` gives counts
    keyed qubit 0 first, of the circuit with its RY and RZ angles negated."""

    def __init__(self):
        from lumenor.backends.marbrel import LightningBackend
        self.backend = LightningBackend()
        self.calls = 0

    def execute(self, circuit, n_shots=1000):
        self.calls += 1
        return dict(self.backend.execute(negated(circuit), shots=n_shots).counts)


class LightningState:
    """CALVENOR's backend on the Lightning simulator: `execute(circuit)` gives the exact state with
    qubit q as bit q of the index (Lightning puts qubit 0 in the most significant bit)."""

    def __init__(self):
        from lumenor.backends.marbrel import LightningBackend
        self.backend = LightningBackend()
        self.calls = 0

    def execute(self, circuit):
        self.calls += 1
        n = circuit.n_qubits
        state = np.asarray(self.backend.get_state_vector(negated(circuit)))
        return state.reshape([2] * n).transpose(list(range(n))[::-1]).reshape(-1) if n > 1 else state
