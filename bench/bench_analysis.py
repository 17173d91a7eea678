"""Speed of circuit analysis, diagrams and state listings beside peers and a Python transcription.

    PYTHONPATH=build/dev/stage python bench/bench_analysis.py [--quick]

Rows (median of 5 runs; "ratio" is the other's time over ours, above 1: we are faster):

- random 50-qubit circuits of 10^4, 10^5 and 10^6 gates (30 % CNOT): ``compute_circuit_depth``,
  ``count_gates_by_type``, ``CircuitMetrics(c).summary()`` and ``analyze_performance(c)``
  beside a plain-Python transcription of the same rules, Qiskit's ``QuantumCircuit.depth()``
  and ``count_ops()`` on the same circuit and a Cirq ``Circuit`` built with the earliest insert
  strategy (its moment count); the results are checked equal first;
- ``visualize`` of 20 qubits x 10^4 gates beside Qiskit's text drawer, Cirq's
  ``to_text_diagram()`` and the transcription (equal text);
- ``visualize_statevector(threshold=0)`` and ``visualize_probabilities`` of 2^20 amplitudes
  beside the f-string transcription (byte-identical text).

``--quick`` stops at 10^5 gates and 2^16 amplitudes. Cirq builds of 10^6 operations take
minutes: that row times one build.
"""

import argparse
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import median_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import cirq  # noqa: E402
import numpy as np  # noqa: E402
from qiskit import QuantumCircuit  # noqa: E402

from lumenor.analysis.complexity import compute_circuit_depth, count_gates_by_type  # noqa: E402
from lumenor.analysis.lunvick import CircuitMetrics  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402
from lumenor.profiling.korbanel import analyze_performance  # noqa: E402
from lumenor.visualization.venmarch import CircuitVisualizer  # noqa: E402
from lumenor.visualization.yeltrane import StateVisualizer  # noqa: E402

G = GateType
ONE = [G.H, G.X, G.Y, G.Z, G.S, G.T, G.RX, G.RY, G.RZ]


# --- the transcription ------------------------------------------------------------------------

def py_depth(circuit):
    if not circuit.gates:
        return 0
    avail = [0] * circuit.n_qubits
    for gate in circuit.gates:
        qubits = gate.targets + (gate.controls if gate.controls else [])
        t = max(avail[q] for q in qubits) + 1
        for q in qubits:
            avail[q] = t
    return max(avail)


def py_counts(circuit):
    counts = {}
    for gate in circuit.gates:
        counts[gate.gate_type] = counts.get(gate.gate_type, 0) + 1
    return counts


class PyMetrics:
    def __init__(self, circuit):
        self.circuit = circuit
        self._entangling_gates = None
        self._parallel_layers = None

    def count_entangling_gates(self):
        if self._entangling_gates is None:
            self._entangling_gates = sum(1 for g in self.circuit.gates if len(g.targets) > 1 or g.controls)
        return self._entangling_gates

    def compute_entanglement_measure(self):
        n = len(self.circuit.gates)
        return 0.0 if n == 0 else self.count_entangling_gates() / n

    def compute_parallelism_score(self):
        n = len(self.circuit.gates)
        if n == 0:
            return 0.0
        d = py_depth(self.circuit)
        return 0.0 if d == 0 else 1.0 - d / n

    def find_parallel_layers(self):
        if self._parallel_layers is not None:
            return self._parallel_layers
        if not self.circuit.gates:
            self._parallel_layers = []
            return []
        avail = [0] * self.circuit.n_qubits
        steps = []
        for gate in self.circuit.gates:
            qubits = gate.targets + (gate.controls if gate.controls else [])
            t = 1 + max(avail[q] for q in qubits)
            steps.append(t)
            for q in qubits:
                avail[q] = t
        layers = [[] for _ in range(max(steps))]
        for i, t in enumerate(steps):
            layers[t - 1].append(i)
        self._parallel_layers = layers
        return layers

    def compute_critical_path_length(self):
        return py_depth(self.circuit)

    def analyze_qubit_usage(self):
        n = self.circuit.n_qubits
        counts, idle, last = [0] * n, [0] * n, [-1] * n
        for s, gate in enumerate(self.circuit.gates):
            for q in gate.targets + (gate.controls if gate.controls else []):
                counts[q] += 1
                if last[q] >= 0:
                    idle[q] += s - last[q] - 1
                last[q] = s
        return {"gate_counts_per_qubit": counts, "idle_time_per_qubit": idle, "total_qubits": n,
                "active_qubits": sum(1 for c in counts if c > 0)}

    def compute_connectivity_requirements(self):
        pairs = set()
        for gate in self.circuit.gates:
            t = gate.targets
            if len(t) == 2:
                pairs.add((min(t), max(t)))
            elif gate.controls and t:
                for c in gate.controls:
                    for q in t:
                        pairs.add((min(c, q), max(c, q)))
        return pairs

    def summary(self):
        return {"total_gates": len(self.circuit.gates), "entangling_gates": self.count_entangling_gates(),
                "entanglement_measure": self.compute_entanglement_measure(),
                "parallelism_score": self.compute_parallelism_score(),
                "critical_path_length": self.compute_critical_path_length(),
                "qubit_usage": self.analyze_qubit_usage(),
                "connectivity_requirements": len(self.compute_connectivity_requirements()),
                "parallel_layers": len(self.find_parallel_layers())}


def py_analyze_performance(circuit):
    gates = circuit.gates
    counts, single, two = {}, 0, 0
    for g in gates:
        counts[g.gate_type] = counts.get(g.gate_type, 0) + 1
        if len(g.targets) == 1:
            single += 1
        elif len(g.targets) == 2:
            two += 1
    dist = {"gate_counts": counts, "single_qubit_gates": single, "two_qubit_gates": two,
            "single_to_two_ratio": single / two if two > 0 else float("inf"),
            "most_common_gate": max(counts, key=counts.get) if counts else None, "unique_gate_types": len(counts)}
    n_q = circuit.n_qubits
    usage_d = {i: 0 for i in range(n_q)}
    for g in gates:
        for q in g.targets:
            usage_d[q] += 1
    usage = list(usage_d.values())
    mean = np.mean(usage) if usage else 0.0
    util = {"qubit_usage": usage_d, "avg_gates_per_qubit": sum(usage) / n_q if n_q > 0 else 0,
            "max_gates_on_qubit": max(usage) if usage else 0, "min_gates_on_qubit": min(usage) if usage else 0,
            "idle_qubits": sum(1 for u in usage if u == 0),
            "utilization_uniformity": 1.0 - np.std(usage) / mean if mean > 0 else 0.0}
    n = len(gates)
    depth = circuit.depth  # the analysis, the parallelism and the efficiency each read it
    par = 0.0 if depth == 0 or not gates else (min(n / depth / n_q, 1.0) if n_q > 0 else 0.0)
    depth = circuit.depth
    eff = {"gates_per_qubit": n / n_q if n_q > 0 else 0.0, "gates_per_depth": n / depth if depth > 0 else 0.0,
           "depth_to_gates_ratio": depth / n if n > 0 else 0.0,
           "sparsity": 1.0 - n / (n_q * depth) if n_q * depth > 0 else 0.0}
    return {"n_qubits": n_q, "n_gates": n, "depth": circuit.depth, "gate_distribution": dist, "qubit_utilization": util,
            "parallelism_score": par, "memory_estimate": 2 ** n_q * 16 + n * 100, "efficiency": eff}


SYMBOLS = {G.H: "H", G.X: "X", G.Y: "Y", G.Z: "Z", G.S: "S", G.T: "T", G.CNOT: "\u2295", G.CZ: "\u25CF",
           G.SWAP: "\u00D7", G.RX: "Rx", G.RY: "Ry", G.RZ: "Rz"}


def py_add_gate(lines, gate, n_qubits):
    symbol = SYMBOLS.get(gate.gate_type, str(gate.gate_type.name))
    if gate.gate_type == G.CNOT:
        control, target = gate.targets[0], gate.targets[1]
        lines[control] += "\u2500\u25CF\u2500"
        start, end = min(control, target), max(control, target)
        for i in range(start + 1, end):
            lines[i] += "\u2500\u2502\u2500"
        lines[target] += "\u2500\u2295\u2500"
        for i in range(n_qubits):
            if i < start or i > end:
                lines[i] += "\u2500" * 3
    elif len(gate.targets) == 1:
        cell = f"\u2500{symbol}\u2500"
        lines[gate.targets[0]] += cell
        for i in range(n_qubits):
            if i != gate.targets[0]:
                lines[i] += "\u2500" * len(cell)
    else:
        cell = f"\u2500{symbol}\u2500"
        for i in range(n_qubits):
            lines[i] += cell if i in gate.targets else "\u2500" * len(cell)


def py_visualize(circuit):
    lines = ["\u2500" * 4 for _ in range(circuit.n_qubits)]
    for gate in circuit.gates:
        py_add_gate(lines, gate, circuit.n_qubits)
    return "\n".join(f"q{i}: {line}" for i, line in enumerate(lines))


def py_statevector(state, threshold=1e-10):
    n_qubits = int(np.log2(len(state)))
    lines = [f"State vector (n_qubits={n_qubits}):", "=" * 50]
    for i, amplitude in enumerate(state):
        if np.abs(amplitude) > threshold:
            basis_state = format(i, f"0{n_qubits}b")
            real, imag = np.real(amplitude), np.imag(amplitude)
            prob = np.abs(amplitude) ** 2
            if abs(imag) < threshold:
                amp_str = f"{real:+.4f}"
            elif abs(real) < threshold:
                amp_str = f"{imag:+.4f}i"
            else:
                amp_str = f"{real:+.4f}{imag:+.4f}i"
            lines.append(f"|{basis_state}\u27E9: {amp_str}  (prob: {prob:.4f})")
    return "\n".join(lines)


def py_probabilities(state, top_k=None):
    n_qubits = int(np.log2(len(state)))
    probabilities = np.abs(state) ** 2
    indices = np.argsort(probabilities)[::-1]
    if top_k:
        indices = indices[:top_k]
    lines = [f"Measurement probabilities (n_qubits={n_qubits}):", "=" * 60]
    max_prob = probabilities[indices[0]] if len(indices) > 0 else 1.0
    for idx in indices:
        prob = probabilities[idx]
        bar = "\u2588" * (int(40 * prob / max_prob) if max_prob > 0 else 0)
        lines.append(f"|{format(idx, f'0{n_qubits}b')}\u27E9 {prob:.4f} {bar}")
    return "\n".join(lines)


# --- circuits ---------------------------------------------------------------------------------

def random_gates(n_qubits, n_gates, seed):
    rnd = random.Random(seed)
    out = []
    for _ in range(n_gates):
        if rnd.random() < 0.3:
            out.append((G.CNOT, rnd.sample(range(n_qubits), 2)))
        else:
            out.append((rnd.choice(ONE), [rnd.randrange(n_qubits)]))
    return out


def unified(n_qubits, gates):
    c = UnifiedCircuit(n_qubits)
    for kind, qs in gates:
        c.add_gate(kind, qs)
    return c


def qiskit_circuit(n_qubits, gates):
    qc = QuantumCircuit(n_qubits)
    ops = {G.H: qc.h, G.X: qc.x, G.Y: qc.y, G.Z: qc.z, G.S: qc.s, G.T: qc.t}
    for kind, qs in gates:
        if kind == G.CNOT:
            qc.cx(qs[0], qs[1])
        elif kind in ops:
            ops[kind](qs[0])
        else:
            getattr(qc, kind.name.lower())(0.5, qs[0])
    return qc


def cirq_ops(n_qubits, gates):
    q = cirq.LineQubit.range(n_qubits)
    one = {G.H: cirq.H, G.X: cirq.X, G.Y: cirq.Y, G.Z: cirq.Z, G.S: cirq.S, G.T: cirq.T,
           G.RX: cirq.rx(0.5), G.RY: cirq.ry(0.5), G.RZ: cirq.rz(0.5)}
    return [cirq.CNOT(q[qs[0]], q[qs[1]]) if kind == G.CNOT else one[kind](q[qs[0]]) for kind, qs in gates]


# --- rows -------------------------------------------------------------------------------------

def row(name, ours, others):
    """others: (label, seconds) pairs."""
    parts = [f"{name:<44} ours {ours * 1e3:10.2f} ms"]
    for label, t in others:
        parts.append(f"{label} {t * 1e3:10.2f} ms  ratio {t / ours:8.1f}")
    print("  ".join(parts))


def metrics_rows(n_gates, repeat):
    gates = random_gates(50, n_gates, seed=n_gates)
    c = unified(50, gates)
    qc = qiskit_circuit(50, gates)
    ops = cirq_ops(50, gates)

    assert compute_circuit_depth(c) == py_depth(c) == qc.depth() == c.depth
    assert count_gates_by_type(c) == py_counts(c)
    assert sum(qc.count_ops().values()) == n_gates
    assert CircuitMetrics(c).summary() == PyMetrics(c).summary()
    assert analyze_performance(c) == py_analyze_performance(c)

    cirq_repeat = 1 if n_gates >= 10 ** 6 else repeat
    moments = []
    t_cirq = median_of(lambda: moments.append(len(cirq.Circuit(ops, strategy=cirq.InsertStrategy.EARLIEST))), cirq_repeat)
    assert moments[0] == c.depth
    t_qdepth = median_of(qc.depth, repeat)
    t_qcount = median_of(qc.count_ops, repeat)

    print(f"\n{n_gates:,} gates on 50 qubits (depth {c.depth})")
    t = median_of(lambda: compute_circuit_depth(c), repeat)
    row("compute_circuit_depth", t, [("transcription", median_of(lambda: py_depth(c), repeat)),
                                     ("qiskit depth()", t_qdepth), ("cirq EARLIEST", t_cirq)])
    t = median_of(lambda: count_gates_by_type(c), repeat)
    row("count_gates_by_type", t, [("transcription", median_of(lambda: py_counts(c), repeat)),
                                   ("qiskit count_ops()", t_qcount)])
    t = median_of(lambda: CircuitMetrics(c).summary(), repeat)
    row("CircuitMetrics(c).summary()", t, [("transcription", median_of(lambda: PyMetrics(c).summary(), repeat)),
                                           ("qiskit depth()", t_qdepth), ("cirq EARLIEST", t_cirq)])
    t = median_of(lambda: analyze_performance(c), repeat)
    row("analyze_performance(c)", t, [("transcription", median_of(lambda: py_analyze_performance(c), repeat)),
                                      ("qiskit depth()+count_ops()", t_qdepth + t_qcount)])


def diagram_row(repeat):
    gates = random_gates(20, 10 ** 4, seed=7)
    c = unified(20, gates)
    qc = qiskit_circuit(20, gates)
    cc = cirq.Circuit(cirq_ops(20, gates))
    v = CircuitVisualizer()
    assert v.visualize(c) == py_visualize(c)
    print("\nText diagram, 20 qubits x 10^4 gates")
    t = median_of(lambda: v.visualize(c), repeat)
    row("visualize", t, [("transcription", median_of(lambda: py_visualize(c), repeat)),
                         ("qiskit draw('text')", median_of(lambda: str(qc.draw("text", fold=-1)), 1)),
                         ("cirq to_text_diagram()", median_of(cc.to_text_diagram, 1))])


def listing_rows(n_qubits, repeat):
    rng = np.random.default_rng(11)
    state = rng.normal(size=2 ** n_qubits) + 1j * rng.normal(size=2 ** n_qubits)
    state /= np.linalg.norm(state)
    sv = StateVisualizer()
    assert sv.visualize_statevector(state, threshold=0) == py_statevector(state, threshold=0)
    assert sv.visualize_probabilities(state) == py_probabilities(state)
    print(f"\nState listings, 2^{n_qubits} amplitudes (byte-identical to the transcription)")
    t = median_of(lambda: sv.visualize_statevector(state, threshold=0), repeat)
    row("visualize_statevector(threshold=0)", t,
        [("transcription", median_of(lambda: py_statevector(state, threshold=0), min(repeat, 3)))])
    t = median_of(lambda: sv.visualize_probabilities(state), repeat)
    row("visualize_probabilities", t, [("transcription", median_of(lambda: py_probabilities(state), min(repeat, 3)))])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    print_header(__doc__.splitlines()[0], peers=["numpy", "cirq-core", "qiskit"], threads=THREADS)
    repeat = 5
    for n in ([10 ** 4, 10 ** 5] if args.quick else [10 ** 4, 10 ** 5, 10 ** 6]):
        metrics_rows(n, repeat)
    diagram_row(repeat)
    listing_rows(16 if args.quick else 20, repeat)


if __name__ == "__main__":
    main()
