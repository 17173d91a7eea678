"""Speed of circuit verification beside Cirq, Qiskit and a dense numpy transcription.

    make build && PYTHONPATH=build/dev/stage python bench/bench_verification.py [--quick]

- ``_circuit_to_matrix`` of 500 random gates over all 18 core kinds at n = 4, 8, 10, 12, against
  ``cirq.unitary`` of the converted ``cirq.Circuit``, Qiskit's ``Operator(QuantumCircuit)`` and
  the dense algorithm (a Kronecker-product matrix per gate multiplied into the unitary, n <= 10);
- ``check_circuit_equivalence`` of a 200-gate circuit and its copy optimised by
  ``UnifiedCircuit.optimize("aggressive")`` at n = 10, against
  ``cirq.equal_up_to_global_phase`` of their Cirq unitaries and Qiskit's ``Operator.equiv``;
- ``PropertyVerifier.analyze_commutativity`` of 50 gates at n = 8, against the dense
  transcription (two full-register matrices and two products per pair) and a loop of
  ``cirq.commutes`` over the operations;
- ``EquivalenceChecker.compare_multiple_circuits`` of 20 circuits of 8 qubits, against a
  pairwise Cirq loop that builds both unitaries of each pair.

Conversions to Cirq and Qiskit circuits are done before timing. Each line gives the best wall
time of a few runs and the peer's time divided by ours. The dense transcriptions are timed on a
part of the work (the first 50 gates at n = 10, the pairs of the first 10 gates) and scaled.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()

import cirq  # noqa: E402
import numpy as np  # noqa: E402
from qiskit.quantum_info import Operator  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "verification"))
from verification_circuits import random_circuit  # noqa: E402

from lumenor.core import GateType  # noqa: E402
from lumenor.verification.equivalence import (  # noqa: E402
    EquivalenceChecker, _circuit_to_matrix, check_circuit_equivalence)
from lumenor.verification.properties import PropertyVerifier  # noqa: E402

G = GateType
DENSE = {G.X: np.array([[0, 1], [1, 0]]), G.Y: np.array([[0, -1j], [1j, 0]]), G.Z: np.diag([1, -1]),
         G.H: np.array([[1, 1], [1, -1]]) / np.sqrt(2), G.S: np.diag([1, 1j]),
         G.T: np.diag([1, np.exp(1j * np.pi / 4)])}


def dense_gate(gate, n):
    """The full-register matrix of one gate as the dense algorithm builds it."""
    dim = 2 ** n
    if gate.gate_type == G.CNOT:
        c, t = gate.targets[0], gate.targets[1]
        m = np.eye(dim, dtype=complex)
        for i in range(dim):
            if (i >> (n - 1 - c)) & 1:
                j = i ^ (1 << (n - 1 - t))
                m[j, i] = 1
                m[i, i] = 0
        return m
    if gate.gate_type in DENSE:
        m = np.ones((1, 1), dtype=complex)
        for q in range(n):
            m = np.kron(m, DENSE[gate.gate_type] if q == gate.targets[0] else np.eye(2))
        return m
    return np.eye(dim)


def dense_unitary(circuit):
    u = np.eye(2 ** circuit.n_qubits, dtype=complex)
    for gate in circuit.gates:
        u = dense_gate(gate, circuit.n_qubits) @ u
    return u


def dense_commutativity(circuit):
    gates, n = circuit.gates, circuit.n_qubits
    m = np.zeros((len(gates), len(gates)), dtype=bool)
    for i in range(len(gates)):
        m[i, i] = True
        for j in range(i + 1, len(gates)):
            a, b = dense_gate(gates[i], n), dense_gate(gates[j], n)
            m[i, j] = m[j, i] = np.linalg.norm(a @ b - b @ a, "fro") < 1e-10
    return m


def line(task, ours, peers):
    parts = [f"{task:<44} ours {ours * 1e3:9.2f} ms"]
    for name, t in peers:
        parts.append(f"{name} {t * 1e3:9.1f} ms ({t / ours:7.1f}x)")
    print(" | ".join(parts), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer repeats, no dense runs above 8 qubits")
    args = ap.parse_args()
    rep = 1 if args.quick else 3
    print_header("Circuit verification beside Cirq, Qiskit and dense numpy", ("numpy", "cirq-core", "qiskit"), THREADS)

    print("Circuit unitary of 500 random gates over all 18 kinds")
    for n in (4, 8, 10, 12):
        c = random_circuit(n, 500, seed=n)
        cc, qc = c.to_cirq(), c.to_qiskit()
        ours = best_of(lambda: _circuit_to_matrix(c), rep)
        peers = [("cirq", best_of(lambda: cirq.unitary(cc), rep if n < 12 else 1)),
                 ("qiskit", best_of(lambda: Operator(qc), rep if n < 10 else 1))]
        if n <= (8 if args.quick else 10):
            # The dense algorithm at n = 10 takes minutes: timed on the first 50 gates, scaled.
            part = c.copy()
            part.gates = part.gates[:50] if n >= 10 else part.gates
            scale = len(c.gates) / len(part.gates)
            peers.append(("dense numpy", scale * best_of(lambda: dense_unitary(part), 1)))
        line(f"_circuit_to_matrix n={n}", ours, peers)

    print("Equivalence of a 200-gate circuit and its optimised copy, n=10")
    c = random_circuit(10, 200, seed=21, kinds=[G.H, G.X, G.Z, G.S, G.T, G.RX, G.RZ, G.CNOT, G.CZ])
    o = c.optimize("aggressive")
    cc, oc = c.to_cirq(), o.to_cirq()
    qc, qo = c.to_qiskit(), o.to_qiskit()
    assert check_circuit_equivalence(c, o, 1e-9)[0]
    ours = best_of(lambda: check_circuit_equivalence(c, o, 1e-9), rep)
    peers = [("cirq", best_of(lambda: cirq.equal_up_to_global_phase(cirq.unitary(cc), cirq.unitary(oc), atol=1e-8), rep)),
             ("qiskit", best_of(lambda: Operator(qc).equiv(Operator(qo)), 1))]
    line(f"check_circuit_equivalence ({len(c.gates)} vs {len(o.gates)} gates)", ours, peers)

    print("Commutation of every pair of 50 gates, n=8")
    c = random_circuit(8, 50, seed=31)
    ops = list(c.to_cirq().all_operations())
    verifier = PropertyVerifier()
    ours = best_of(lambda: verifier.analyze_commutativity(c), rep)
    # The dense transcription takes minutes: timed on the first 10 gates (45 pairs), scaled.
    first = c.copy()
    first.gates = first.gates[:10]
    peers = [("dense numpy", 1225 / 45 * best_of(lambda: dense_commutativity(first), 1)),
             ("cirq.commutes", best_of(lambda: [[cirq.commutes(a, b, atol=1e-10) for b in ops] for a in ops], rep))]
    line("analyze_commutativity (1225 pairs)", ours, peers)

    print("Equivalence matrix of 20 circuits of 8 qubits")
    base = [random_circuit(8, 100, seed=40 + s) for s in range(10)]
    circuits = base + [b.optimize() for b in base]
    cirq_circuits = [x.to_cirq() for x in circuits]
    qubits = cirq.LineQubit.range(8)

    def cirq_loop():
        for i in range(len(cirq_circuits)):
            for j in range(i + 1, len(cirq_circuits)):
                cirq.equal_up_to_global_phase(cirq_circuits[i].unitary(qubit_order=qubits),
                                              cirq_circuits[j].unitary(qubit_order=qubits), atol=1e-8)

    checker = EquivalenceChecker(1e-9)
    ours = best_of(lambda: checker.compare_multiple_circuits(circuits), rep)
    line("compare_multiple_circuits (190 pairs)", ours, [("cirq loop", best_of(cirq_loop, 1))])


if __name__ == "__main__":
    main()
