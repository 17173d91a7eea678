"""Random core circuits over every gate kind, and their unitaries from Cirq and Qiskit."""

import cirq
import numpy as np
from qiskit.quantum_info import Operator

from lumenor.core import GateType, UnifiedCircuit

G = GateType
KINDS = [G.H, G.X, G.Y, G.Z, G.S, G.T, G.SX, G.RX, G.RY, G.RZ, G.CNOT, G.CZ, G.SWAP,
         G.TOFFOLI, G.CCX, G.GPI, G.GPI2, G.MS]
ARITY = {G.CNOT: 2, G.CZ: 2, G.SWAP: 2, G.MS: 2, G.TOFFOLI: 3, G.CCX: 3}


def random_parameters(kind, rng):
    if kind in (G.RX, G.RY, G.RZ, G.MS):
        return {"angle": float(rng.uniform(-7, 7))}
    if kind in (G.GPI, G.GPI2):
        return {"phi": float(rng.uniform(-7, 7))}
    return None


def random_circuit(n, length, seed, kinds=KINDS):
    rng = np.random.default_rng(seed)
    usable = [k for k in kinds if ARITY.get(k, 1) <= n]
    c = UnifiedCircuit(n)
    for _ in range(length):
        kind = usable[rng.integers(len(usable))]
        qubits = [int(q) for q in rng.choice(n, ARITY.get(kind, 1), replace=False)]
        params = random_parameters(kind, rng)
        if params is None:
            c.add_gate(kind, qubits)
        else:
            c.add_gate(kind, qubits, params)
    return c


def cirq_unitary(circuit):
    """The Cirq converter's circuit on LineQubit.range(n), qubit 0 the most significant bit."""
    qubits = cirq.LineQubit.range(circuit.n_qubits)
    return circuit.to_cirq().unitary(qubit_order=qubits)


def qiskit_unitary(circuit):
    """Qiskit's operator of the converted circuit, reordered so that qubit 0 is the most
    significant bit (Qiskit numbers it as the least)."""
    return Operator(circuit.to_qiskit()).reverse_qargs().data


def equal_up_to_phase(a, b, atol=1e-12):
    return cirq.equal_up_to_global_phase(a, b, atol=atol)


def embedded(op, n):
    """The unitary of one Cirq operation on n line qubits."""
    qubits = cirq.LineQubit.range(n)
    return cirq.Circuit(cirq.I.on_each(*qubits), op).unitary(qubit_order=qubits)
