"""Speed of the circuit optimiser's strategies beside Cirq's and Qiskit's own simplifiers.

    make build && PYTHONPATH=build/dev/stage python bench/bench_optimizer.py [--sizes 1000 10000 100000]

Each circuit is random over 8 qubits, with cancelling pairs, mergeable rotations, pairs split by
gates on other qubits, H-CNOT-H runs and RZ-T-RZ runs planted among its gates. Every strategy
of CircuitOptimizer runs on it, and on the same gates, built with the SDKs directly (building is
not timed):

- Cirq: ``merge_single_qubit_gates_to_phxz`` then ``drop_negligible_operations``;
- Qiskit: ``transpile(circuit, optimization_level=1)``.

For each run the table gives the best wall time, gates per second (input gates / time) and
the gates removed (input count minus output count). The target is a per-gate speed at least
that of Qiskit's level-1 transpile.
"""

import argparse
import gc
import math
import random
import time

from timing import pin_threads, print_header

THREADS = pin_threads()  # before numpy and the peers start their pools

import cirq  # noqa: E402
from qiskit import QuantumCircuit, transpile  # noqa: E402

from lumenor.core import Gate, GateType, UnifiedCircuit  # noqa: E402
from lumenor.core.drumelin import CircuitOptimizer  # noqa: E402

N_QUBITS = 8
ONE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ"]
TWO = ["CNOT", "CZ", "SWAP"]
ROTATIONS = {"RX", "RY", "RZ"}
STRATEGIES = ["none", "basic", "ionq_native", "aggressive", "depth", "gate_count"]


def spec(rnd, kind=None, qubits=None):
    kind = kind or rnd.choice(ONE + TWO)
    qubits = qubits or rnd.sample(range(N_QUBITS), 2 if kind in TWO else 1)
    angle = rnd.uniform(-math.pi, math.pi) if kind in ROTATIONS else None
    return kind, tuple(qubits), angle


def planted_gates(n_gates, seed):
    """(kind, qubits, angle) triples with planted cancellations and merges."""
    rnd = random.Random(seed)
    out = []
    while len(out) < n_gates:
        kind, qubits, angle = spec(rnd)
        roll = rnd.random()
        if roll < 0.25:
            out += [(kind, qubits, angle), (kind, qubits, angle)]
        elif roll < 0.4:
            other = rnd.choice([q for q in range(N_QUBITS) if q not in qubits])
            out += [(kind, qubits, angle), spec(rnd, rnd.choice(ONE), (other,)), (kind, qubits, angle)]
        elif roll < 0.5:
            c, t = rnd.sample(range(N_QUBITS), 2)
            out += [("H", (t,), None), ("CNOT", (c, t), None), ("H", (t,), None)]
        elif roll < 0.6:
            q = rnd.randrange(N_QUBITS)
            out += [spec(rnd, "RZ", (q,)), ("T", (q,), None), spec(rnd, "RZ", (q,))]
        else:
            out.append((kind, qubits, angle))
    return out[:n_gates]


def to_unified(gates):
    c = UnifiedCircuit(N_QUBITS)
    c.gates = [Gate(GateType[k], targets=list(q), parameters={"angle": a} if a is not None else None)
               for k, q, a in gates]
    return c


CIRQ = {"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T,
        "CNOT": cirq.CNOT, "CZ": cirq.CZ, "SWAP": cirq.SWAP, "RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}


def to_cirq(gates):
    q = cirq.LineQubit.range(N_QUBITS)
    ops = []
    for k, qs, a in gates:
        gate = CIRQ[k](a) if a is not None else CIRQ[k]
        ops.append(gate.on(*(q[i] for i in qs)))
    return cirq.Circuit(ops)


def to_qiskit(gates):
    qc = QuantumCircuit(N_QUBITS)
    for k, qs, a in gates:
        name = {"CNOT": "cx"}.get(k, k.lower())
        method = getattr(qc, name)
        method(a, *qs) if a is not None else method(*qs)
    return qc


def best_of(fn, repeat):
    best, result = math.inf, None
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            result = fn()
            best = min(best, time.perf_counter() - t0)
        finally:
            gc.enable()
    return best, result


def cirq_simplify(circuit):
    return cirq.drop_negligible_operations(cirq.merge_single_qubit_gates_to_phxz(circuit), atol=1e-8)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000, 10_000, 100_000])
    args = parser.parse_args()
    print_header(__doc__.splitlines()[0], peers=["cirq-core", "qiskit"], threads=THREADS)

    print(f"{'gates':>7}  {'run':<28} {'best s':>9} {'gates/s':>12} {'removed':>8}")
    for n in args.sizes:
        gates = planted_gates(n, seed=n)
        repeat = 5 if n <= 10_000 else 2
        rows = []
        circuit = to_unified(gates)
        for strategy in STRATEGIES:
            opt = CircuitOptimizer(strategy)
            t, out = best_of(lambda: opt.optimize(circuit), repeat)
            rows.append((f"lumenor {strategy}", t, n - len(out.gates)))
        cc = to_cirq(gates)
        t, out = best_of(lambda: cirq_simplify(cc), max(1, repeat // 2))
        rows.append(("cirq phxz+drop_negligible", t, n - len(list(out.all_operations()))))
        qc = to_qiskit(gates)
        t, out = best_of(lambda: transpile(qc, optimization_level=1), repeat)
        rows.append(("qiskit transpile level 1", t, n - len(out.data)))
        for name, t, removed in rows:
            print(f"{n:>7}  {name:<28} {t:>9.4f} {n / t:>12,.0f} {removed:>8}")
        print()


if __name__ == "__main__":
    main()
