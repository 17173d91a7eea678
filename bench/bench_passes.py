"""Speed of the circuit passes (commutation, fusion, templates, parallel layers) beside peers.

    PYTHONPATH=build/dev/stage python bench/bench_passes.py [--quick]

Seeded random circuits over 10 qubits. Rows:

- commutation on 1,000 and 3,000 gates: ``can_commute`` over all pairs (a Python loop over the
  pairs, the same loop for the transcription), ``CommutationAnalyzer.analyze`` and
  ``reorder_commuting_gates``, each beside a plain-Python transcription of the same rules;
  ``cirq.commutes`` on a sample of the same pairs (time scaled to all pairs) and Qiskit's
  ``CommutationAnalysis`` pass on the same circuit beside them;
- peephole on a Clifford+RZ circuit with planted cancellations (10^4 and 10^5 gates):
  ``apply_peephole_optimization`` then ``optimize_rotation_sequences``, and
  ``fuse_rotation_gates``, beside Qiskit's ``PassManager([InverseCancellation, Optimize1qGatesDecomposition])``,
  Qiskit's ``CommutativeCancellation`` and Cirq's ``merge_single_qubit_gates_to_phxz`` with
  ``drop_negligible_operations`` (10^4 gates only: Cirq is slow);
- ``compute_circuit_depth`` and ``optimize_for_parallelism`` on 10^4 and 10^5 gates beside
  ``QuantumCircuit.depth()`` and building a ``cirq.Circuit`` (earliest insertion).

Each row gives the best wall time, and for the rewriting passes gates per second and gates
removed; "ratio" is the peer's time over ours (above 1: we are faster). The last table shows
how each linear pass scales from 10^4 to 10^5 gates (linear: about 10).
"""

import argparse
import math
import operator
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import cirq  # noqa: E402
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.circuit.library import CXGate, CZGate, HGate, SGate, SdgGate, SwapGate, XGate, YGate, ZGate  # noqa: E402
from qiskit.converters import circuit_to_dag  # noqa: E402
from qiskit.transpiler import PassManager  # noqa: E402
from qiskit.transpiler.passes import (CommutationAnalysis, CommutativeCancellation, InverseCancellation,  # noqa: E402
                                      Optimize1qGatesDecomposition)


from lumenor.core import Gate, GateType, UnifiedCircuit  # noqa: E402
from lumenor.optimization.arvendil import fuse_rotation_gates  # noqa: E402
from lumenor.optimization.bostrel import apply_peephole_optimization, optimize_rotation_sequences  # noqa: E402
from lumenor.optimization.commutation import (CommutationAnalyzer, can_commute,  # noqa: E402
                                              reorder_commuting_gates)
from lumenor.optimization.parallelization import compute_circuit_depth, optimize_for_parallelism  # noqa: E402

N = 10
ONE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ"]
TWO = ["CNOT", "CZ", "SWAP"]
ROT = {"RX", "RY", "RZ"}


# --- circuits as (kind, qubits, angle) -------------------------------------------------------------

def random_specs(n_gates, seed, kinds=ONE + TWO):
    rnd = random.Random(seed)
    out = []
    for _ in range(n_gates):
        k = rnd.choice(kinds)
        qs = tuple(rnd.sample(range(N), 2 if k in TWO else 1))
        out.append((k, qs, rnd.uniform(-math.pi, math.pi) if k in ROT else None))
    return out


def clifford_rz_specs(n_gates, seed):
    """H, S, X, Z, CNOT, CZ and RZ with planted inverse pairs, RZ runs and template runs."""
    rnd = random.Random(seed)
    out = []
    while len(out) < n_gates:
        roll = rnd.random()
        q = rnd.randrange(N)
        if roll < 0.2:
            k = rnd.choice(["H", "X", "Z", "CNOT"])
            qs = tuple(rnd.sample(range(N), 2)) if k == "CNOT" else (q,)
            out += [(k, qs, None), (k, qs, None)]
        elif roll < 0.35:
            out += [("RZ", (q,), rnd.uniform(-1, 1)) for _ in range(rnd.randint(2, 3))]
        elif roll < 0.45:
            out += [(k, (q,), None) for k in rnd.choice([["H", "X", "H"], ["S", "S"], ["X", "Z", "X"]])]
        else:
            k = rnd.choice(["H", "S", "X", "Z", "RZ", "CNOT", "CZ"])
            qs = tuple(rnd.sample(range(N), 2)) if k in ("CNOT", "CZ") else (q,)
            out.append((k, qs, rnd.uniform(-1, 1) if k == "RZ" else None))
    return out[:n_gates]


def to_unified(specs):
    c = UnifiedCircuit(n_qubits=N)
    c.gates = [Gate(GateType[k], targets=list(qs), parameters={"angle": a} if a is not None else None)
               for k, qs, a in specs]
    return c


CIRQ = {"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T, "CNOT": cirq.CNOT,
        "CZ": cirq.CZ, "SWAP": cirq.SWAP, "RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}


def cirq_ops(specs):
    q = cirq.LineQubit.range(N)
    return [(CIRQ[k](a) if a is not None else CIRQ[k]).on(*(q[i] for i in qs)) for k, qs, a in specs]


def to_qiskit(specs):
    qc = QuantumCircuit(N)
    for k, qs, a in specs:
        m = getattr(qc, {"CNOT": "cx"}.get(k, k.lower()))
        m(a, *qs) if a is not None else m(*qs)
    return qc


# --- a plain-Python transcription of the commutation rules ---------------------------------------

PAULI = {GateType.X, GateType.Y, GateType.Z}
DIAGONAL = {GateType.Z, GateType.S, GateType.T, GateType.RZ, GateType.CZ}


def qubit_set(gate):
    s = set(gate.targets)
    if gate.controls:
        s |= set(gate.controls)
    return s


def py_can_commute(g1, g2):
    if not (qubit_set(g1) & qubit_set(g2)):
        return True
    t1, t2, k1, k2 = g1.targets, g2.targets, g1.gate_type, g2.gate_type
    if t1 == t2 and k1 == k2 and len(t1) == 1 and not g1.controls and not g2.controls:
        return True
    if k1 in PAULI and k1 == k2 and t1 == t2:
        return True
    if k1 in DIAGONAL and k2 in DIAGONAL and set(t1) == set(t2):
        return True
    if k1 == GateType.CNOT and k2 == GateType.Z and t2[0] in (t1[0], t1[1]):
        return True
    if k2 == GateType.CNOT and k1 == GateType.Z and t1[0] in (t2[0], t2[1]):
        return True
    return k1 == GateType.CNOT and k2 == GateType.CNOT and t1 == t2


class PyRelation:
    __slots__ = ("gate1_idx", "gate2_idx", "commute", "reason")

    def __init__(self, a, b, c, r=""):
        self.gate1_idx, self.gate2_idx, self.commute, self.reason = a, b, c, r


class PyAnalyzer:
    def __init__(self, circuit):
        self.circuit = circuit
        self._commutation_cache = {}

    def check_commutation(self, i, j):
        key = (i, j) if i < j else (j, i)
        if key in self._commutation_cache:
            return self._commutation_cache[key]
        gates = self.circuit.gates
        r = py_can_commute(gates[i], gates[j])
        self._commutation_cache[key] = r
        return r

    @staticmethod
    def reason(g1, g2, commutes):
        if not commutes:
            return "Gates do not commute"
        if not (set(g1.targets) & set(g2.targets)):
            return "Disjoint qubit sets"
        if g1.gate_type == g2.gate_type:
            return "Same gate type on same qubits"
        return "Gates commute algebraically"

    def analyze(self):
        gates = self.circuit.gates
        n = len(gates)
        out = []
        for i in range(n):
            for j in range(i + 1, n):
                c = self.check_commutation(i, j)
                out.append(PyRelation(i, j, c, self.reason(gates[i], gates[j], c)))
        return out


def py_reorder(circuit):
    gates = list(circuit.gates)
    n = len(gates)
    processed = [False] * n
    out = UnifiedCircuit(n_qubits=circuit.n_qubits)
    for i in range(n):
        if processed[i]:
            continue
        group = [i]
        for j in range(i + 1, n):
            if not processed[j] and all(py_can_commute(gates[j], gates[k]) for k in group):
                group.append(j)
        for k in group:
            out.add_gate(gates[k].gate_type, targets=gates[k].targets, parameters=gates[k].parameters)
            processed[k] = True
    return out


def all_pairs(fn, gates):
    n = len(gates)
    for i in range(n):
        a = gates[i]
        for j in range(i + 1, n):
            fn(a, gates[j])


# --- rows ----------------------------------------------------------------------------------

def row(name, ours, peers):
    """peers: list of (peer name, time)."""
    print(f"  {name:<44} {ours:>10.4f} s")
    for peer, t in peers:
        print(f"    {peer:<42} {t:>10.4f} s   ratio {t / ours:>8.1f}x")


def commutation_rows(sizes, repeat):
    print("Commutation (10 qubits, random gates of every kind)")
    for n in sizes:
        specs = random_specs(n, seed=n)
        c = to_unified(specs)
        gates = list(c.gates)
        pairs = n * (n - 1) // 2
        print(f" {n} gates, {pairs:,} pairs")
        # ours and the transcription take turns, so that a change in the machine's load reaches both
        ours = py = math.inf
        for _ in range(repeat):
            ours = min(ours, best_of(lambda: all_pairs(can_commute, gates), 1))
            py = min(py, best_of(lambda: all_pairs(py_can_commute, gates), 1))
        # the loop itself, calling the cheapest native function there is: no function called in
        # this loop can be faster, so py / loop bounds the ratio any can_commute can reach
        loop = best_of(lambda: all_pairs(operator.is_, gates), repeat)
        ops = cirq_ops(specs)
        rnd = random.Random(1)
        sample = [tuple(sorted(rnd.sample(range(n), 2))) for _ in range(3000)]
        t_cirq = best_of(lambda: [cirq.commutes(ops[i], ops[j]) for i, j in sample], 1) * pairs / len(sample)
        row("can_commute, all pairs", ours, [("plain-Python transcription", py),
                                             (f"cirq.commutes ({len(sample)} pairs, scaled)", t_cirq)])
        print(f"    {'the loop alone, calling operator.is_':<42} {loop:>10.4f} s   "
              f"(ceiling for the transcription ratio: {py / loop:.1f}x; ours costs {(ours - loop) / pairs * 1e9:.0f} ns "
              f"a pair above it)")
        ours = best_of(lambda: CommutationAnalyzer(c).analyze(), repeat)
        py = best_of(lambda: PyAnalyzer(c).analyze(), 1)
        dag = circuit_to_dag(to_qiskit(specs))

        def qiskit_analysis():
            p = CommutationAnalysis()
            p.run(dag)
        t_qiskit = best_of(qiskit_analysis, 1)
        row("CommutationAnalyzer.analyze", ours, [("plain-Python transcription", py),
                                                  ("qiskit CommutationAnalysis", t_qiskit)])
        ours = best_of(lambda: reorder_commuting_gates(c), repeat)
        py = best_of(lambda: py_reorder(c), 1)
        row("reorder_commuting_gates (depth)", ours, [("plain-Python transcription", py)])
    print()


def qiskit_peephole():
    return PassManager([InverseCancellation([HGate(), XGate(), YGate(), ZGate(), CXGate(), CZGate(), SwapGate(),
                                             (SGate(), SdgGate())]),
                        Optimize1qGatesDecomposition()])


def cirq_simplify(circuit):
    return cirq.drop_negligible_operations(cirq.merge_single_qubit_gates_to_phxz(circuit), atol=1e-8)


def peephole_rows(sizes, repeat, scaling):
    print("Peephole and rotation passes (Clifford+RZ, planted cancellations)")
    print(f"  {'run':<44} {'best s':>10}   {'gates/s':>12} {'removed':>8}")
    for n in sizes:
        specs = clifford_rz_specs(n, seed=7 + n)
        c = to_unified(specs)
        print(f" {n} gates")

        def both():
            return optimize_rotation_sequences(apply_peephole_optimization(c))
        results = {}
        for name, fn in [("peephole + rotation merging", both), ("fuse_rotation_gates", lambda: fuse_rotation_gates(c))]:
            t = best_of(fn, repeat)
            out = fn()
            results[name] = t
            scaling.setdefault(name, {})[n] = t
            print(f"  {name:<44} {t:>10.4f}   {n / t:>12,.0f} {n - len(out.gates):>8}")
        qc = to_qiskit(specs)
        pm = qiskit_peephole()
        t = best_of(lambda: pm.run(qc), max(1, repeat // 2))
        out = pm.run(qc)
        print(f"    {'qiskit InverseCancellation+Optimize1q':<42} {t:>10.4f}   {n / t:>12,.0f} {n - len(out.data):>8}"
              f"   ratio vs peephole {t / results['peephole + rotation merging']:.1f}x")
        pm2 = PassManager([CommutativeCancellation()])
        t = best_of(lambda: pm2.run(qc), 1)
        out = pm2.run(qc)
        print(f"    {'qiskit CommutativeCancellation':<42} {t:>10.4f}   {n / t:>12,.0f} {n - len(out.data):>8}"
              f"   ratio vs peephole {t / results['peephole + rotation merging']:.1f}x")
        if n <= 10_000:
            cc = cirq.Circuit(cirq_ops(specs))
            t = best_of(lambda: cirq_simplify(cc), 1)
            out = cirq_simplify(cc)
            removed = n - len(list(out.all_operations()))
            print(f"    {'cirq phxz + drop_negligible':<42} {t:>10.4f}   {n / t:>12,.0f} {removed:>8}"
                  f"   ratio vs peephole {t / results['peephole + rotation merging']:.1f}x")
    print()


def depth_rows(sizes, repeat, scaling):
    print("Depth and parallel reordering (random gates)")
    for n in sizes:
        specs = random_specs(n, seed=3 * n)
        c = to_unified(specs)
        qc = to_qiskit(specs)
        ops = cirq_ops(specs)
        print(f" {n} gates, depth {compute_circuit_depth(c)} (qiskit {qc.depth()})")
        t_ours = best_of(lambda: compute_circuit_depth(c), repeat)
        scaling.setdefault("compute_circuit_depth", {})[n] = t_ours
        row("compute_circuit_depth", t_ours, [("QuantumCircuit.depth()", best_of(qc.depth, repeat)),
                                              ("cirq.Circuit(ops) (earliest)", best_of(lambda: cirq.Circuit(ops), 1))])
        t_ours = best_of(lambda: optimize_for_parallelism(c), repeat)
        scaling.setdefault("optimize_for_parallelism", {})[n] = t_ours
        row("optimize_for_parallelism", t_ours, [("cirq.Circuit(ops) (earliest)", best_of(lambda: cirq.Circuit(ops), 1))])
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, one repetition")
    args = parser.parse_args()
    print_header(__doc__.splitlines()[0], peers=["cirq-core", "qiskit"], threads=THREADS)
    repeat = 1 if args.quick else 3
    scaling = {}
    commutation_rows([300, 1000] if args.quick else [1000, 3000], repeat)
    peephole_rows([10_000, 100_000], repeat, scaling)
    depth_rows([10_000, 100_000], repeat, scaling)
    print("Scaling from 10^4 to 10^5 gates (linear: about 10, target at most 12)")
    for name, times in scaling.items():
        print(f"  {name:<44} {times[100_000] / times[10_000]:>6.1f}")


if __name__ == "__main__":
    main()
