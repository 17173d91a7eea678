"""Build time of the circuit templates beside their peers, gate counts beside the times.

    PYTHONPATH=build/dev/stage python bench/bench_templates.py [--quick]

1. ``rostavel(n)`` and ``inverse_rostavel(n)``, n = 64, 256, 512, against Qiskit's
   ``synth_qft_full`` (CP gates), PennyLane's ``qml.QFT(...).decomposition()`` (and that of its
   adjoint) and Cirq's ``cirq.qft`` (a single operation that holds no gates until decomposed,
   so ``cirq.Circuit(cirq.decompose(cirq.qft(...)))`` stands beside it as the circuit of gates).
2. ``pimsorel_search(n, [one string])`` with the default count, n = 8, 10, 12, and ``tovrane``
   with an H-layer preparation and the same oracle, against Qiskit's ``grover_operator`` circuits
   (H layer, then r oracle + operator rounds) transpiled to the same basis (H, X, RZ, CX) and
   PennyLane's ``qml.FlipSign`` + ``qml.GroverOperator`` decompositions, r rounds (one level,
   where the multi-controlled X stays one operation, and down to the same basis up to 10 qubits).
3. ``ondralis(8, 1, create_ondralis_unitary(RZ, ...))`` against Qiskit's ``phase_estimation(8, U)``
   (as built, and transpiled to the same basis).

Our circuits keep the gates written in bulk packed until their ``gates`` are first read, as
Qiskit keeps its instructions in Rust until ``qc.data`` is read; the row "... + gates read"
times both with that first read (``rostavel(512).gates`` against ``list(synth_qft_full(512).data)``).

Our circuits are built of the core kinds only (a controlled phase is five gates, a
multi-controlled Z from 4 qubits on is a Gray-code phase network), so the gate counts differ;
each row also gives the time per gate written and its ratio. "lists+dicts alone" is Python
making the objects our circuit must hold at the least (one targets list per gate, one parameter
dictionary per rotation), without the Gate objects themselves.
"""

import argparse
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()

import cirq  # noqa: E402
import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.circuit.library import grover_operator, phase_estimation  # noqa: E402
from qiskit.synthesis import synth_qft_full  # noqa: E402

from lumenor.core import GateType  # noqa: E402
from lumenor.templates.ondralis import create_ondralis_unitary, ondralis  # noqa: E402
from lumenor.templates.pimsorel import create_oracle_from_bitstring, pimsorel_search  # noqa: E402
from lumenor.templates.rostavel import inverse_rostavel, rostavel  # noqa: E402
from lumenor.templates.tovrane import tovrane  # noqa: E402

BASIS = ["h", "x", "rz", "cx"]
PL_BASIS = {"Hadamard", "PauliX", "PauliZ", "RX", "RY", "RZ", "CNOT", "GlobalPhase"}


def timed(fn, repeat):
    """Best time of `repeat` runs and the last result; each result is dropped before the next
    run starts, outside the timing, so that no side builds while its earlier circuits fill memory."""
    best, last = float("inf"), None
    for _ in range(repeat):
        last = None
        t = best_of(lambda: results.append(fn()), 1)
        last = results.pop()
        best = min(best, t)
    return best, last


results = []


def row(label, entries):
    """entries: (name, seconds, gate count); ratios are the peer's time over ours, then the
    peer's time per gate over ours (the same work per gate written)."""
    ours, our_count = entries[0][1], entries[0][2]
    cells = [f"{label:28}"]
    for name, t, count in entries:
        per_gate = t / max(count, 1)
        ratio = "" if t is ours else f" {t / ours:7.2f}x, per gate {per_gate / (ours / max(our_count, 1)):6.2f}x"
        cells.append(f"{name} {t * 1e3:9.2f} ms ({count:>7} gates, {per_gate * 1e9:6.0f} ns/gate){ratio}")
    print("  " + " | ".join(cells))


def fourier(sizes, repeat):
    print("Fourier transform build (ratio = peer time / ours; above 1 we are ahead)")
    for inverse in (False, True):
        for n in sizes:
            slow = 1 if n >= 256 else repeat
            ours_fn = (lambda: inverse_rostavel(n)) if inverse else (lambda: rostavel(n))
            t_ours, c = timed(ours_fn, repeat)
            t_qk, q = timed(lambda: synth_qft_full(n, inverse=inverse), repeat)

            def pl():
                op = qml.QFT(wires=range(n))
                return (qml.adjoint(op) if inverse else op).decomposition()
            if inverse:
                # the adjoint's decomposition is the reversed, adjointed decomposition of the QFT
                pl = lambda: [qml.adjoint(o) for o in reversed(qml.QFT(wires=range(n)).decomposition())]  # noqa: E731
            t_pl, p = timed(pl, slow)
            qubits = cirq.LineQubit.range(n)
            t_cq, _ = timed(lambda: cirq.qft(*qubits, inverse=inverse), repeat)
            t_cqd, cd = timed(lambda: cirq.Circuit(cirq.decompose(cirq.qft(*qubits, inverse=inverse))), 1)
            # what the circuit must hold at the least: a targets list per gate and a parameter
            # dictionary per rotation, made by Python itself
            n_gates = len(c.gates)
            n_rotations = sum(1 for g in c.gates if g.gate_type == GateType.RZ)
            t_objects, _ = timed(lambda: ([[0] for _ in range(n_gates)], [{"angle": 0.5} for _ in range(n_rotations)]),
                                 repeat)
            label = f"{'inverse_rostavel' if inverse else 'rostavel'}({n})"
            row(label, [("ours", t_ours, n_gates), ("qiskit", t_qk, q.size()), ("pennylane", t_pl, len(p)),
                        ("cirq.qft op", t_cq, 1), ("cirq decomposed", t_cqd, len(list(cd.all_operations()))),
                        ("lists+dicts alone", t_objects, n_gates)])


def fourier_read(n, repeat):
    """The build followed by one reading of every gate, on both sides: our Gate objects are made
    when ``gates`` is first read, Qiskit's CircuitInstruction objects when ``qc.data`` is."""
    def ours():
        c = rostavel(n)
        return c, c.gates

    def qiskit():
        qc = synth_qft_full(n)
        return qc, list(qc.data)

    t_ours, (c, gates) = timed(ours, repeat)
    t_qk, (q, data) = timed(qiskit, repeat)
    row(f"rostavel({n}) + gates read", [("ours", t_ours, len(gates)), ("qiskit + list(qc.data)", t_qk, len(data))])


def h_layer(c):
    for q in range(c.n_qubits):
        c.add_gate(GateType.H, targets=[q])


def qiskit_grover(n, marked, r):
    oracle = QuantumCircuit(n)
    zeros = [i for i, ch in enumerate(marked) if ch == "0"]
    # Qiskit numbers qubit 0 as the lowest bit; the string's character i belongs to qubit i either way
    if zeros:
        oracle.x(zeros)
    oracle.h(n - 1)
    oracle.mcx(list(range(n - 1)), n - 1)
    oracle.h(n - 1)
    if zeros:
        oracle.x(zeros)
    op = grover_operator(oracle)
    qc = QuantumCircuit(n)
    qc.h(range(n))
    for _ in range(r):
        qc.compose(op, inplace=True)
    return transpile(qc, basis_gates=BASIS, optimization_level=0)


def pennylane_grover(n, marked, r):
    """One level: the multi-controlled X of the operator stays one operation."""
    wires = list(range(n))
    bits = [int(ch) for ch in marked]
    ops = [qml.Hadamard(w) for w in wires]
    for _ in range(r):
        ops += qml.FlipSign(bits, wires=wires).decomposition()
        ops += qml.GroverOperator(wires=wires).decomposition()
    return ops


def pennylane_grover_in_basis(n, marked, r):
    """Decomposed down to one- and two-qubit gates."""
    wires = list(range(n))
    bits = [int(ch) for ch in marked]
    ops = [qml.Hadamard(w) for w in wires]
    for _ in range(r):
        ops += [qml.FlipSign(bits, wires=wires), qml.GroverOperator(wires=wires)]
    (tape,), _ = qml.transforms.decompose(qml.tape.QuantumScript(ops), gate_set=PL_BASIS)
    return tape.operations


def search(sizes, repeat):
    print("Marked-item search and amplitude amplification build, default iteration count")
    for n in sizes:
        marked = ("10" * n)[:n]
        r = max(1, int(np.pi / 4 * np.sqrt(2 ** n)))
        slow = 1 if n >= 12 else repeat
        t_ours, c = timed(lambda: pimsorel_search(n, [marked]), repeat)
        oracle = create_oracle_from_bitstring(marked)
        t_tov, ct = timed(lambda: tovrane(n, h_layer, oracle), repeat)
        t_qk, q = timed(lambda: qiskit_grover(n, marked, r), slow)
        t_pl, p = timed(lambda: pennylane_grover(n, marked, r), slow)
        peers = [("qiskit in basis", t_qk, q.size()), ("pennylane 1 level", t_pl, len(p))]
        if n <= 10:  # the full decomposition takes minutes at 12 qubits
            t_plb, pb = timed(lambda: pennylane_grover_in_basis(n, marked, r), 1)
            peers.append(("pennylane in basis", t_plb, len(pb)))
        row(f"pimsorel_search({n}), r={r}", [("ours", t_ours, len(c.gates))] + peers)
        row(f"tovrane({n}, H layer), r={r}", [("ours", t_tov, len(ct.gates))] + peers)


def estimation(repeat):
    print("Phase estimation build, 8 counting qubits, controlled RZ")
    theta = 4 * math.pi * 0.3
    unitary = create_ondralis_unitary(GateType.RZ, 8, theta)
    prep = lambda c: c.add_gate(GateType.X, targets=[8])  # noqa: E731
    t_ours, c = timed(lambda: ondralis(8, 1, unitary, prep), repeat)
    u = QuantumCircuit(1)
    u.rz(theta, 0)
    t_qk, q = timed(lambda: phase_estimation(8, u), repeat)
    t_qkt, qt = timed(lambda: transpile(phase_estimation(8, u), basis_gates=BASIS, optimization_level=0), repeat)
    row("ondralis(8, 1, RZ)", [("ours", t_ours, len(c.gates)), ("qiskit as built", t_qk, q.size()),
                               ("qiskit in basis", t_qkt, qt.size())])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="the smallest sizes only")
    args = parser.parse_args()
    print_header("Template circuit builds beside Qiskit, PennyLane and Cirq", ["qiskit", "pennylane", "cirq-core"],
                 THREADS)
    repeat = 3 if args.quick else 5
    fourier([64] if args.quick else [64, 256, 512], repeat)
    fourier_read(64 if args.quick else 512, repeat)
    search([8] if args.quick else [8, 10, 12], repeat)
    estimation(repeat)


if __name__ == "__main__":
    main()
