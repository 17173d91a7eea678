"""Speed of adaptive training control, side by side with plain numpy / Python / Qiskit / PennyLane.

    make build && PYTHONPATH=build/dev/stage:tools python bench/bench_adaptive.py

1. `GradientNoiseTracker.update` over float64 gradients of 10^2, 10^4 and 10^6 elements, against
   a numpy transcription of the tracker (the statistics must agree to 1e-12 relative);
2. the entropy of one qubit of 10,000 random 6-qubit states, against
   `qiskit.quantum_info.partial_trace` + `entropy` and PennyLane's `qml.math.vn_entropy`;
3. `AdaptiveCircuitOptimizer.optimize_circuit` on random gate-dictionary circuits of 10^3, 10^4
   and 10^5 gates, against a plain-Python transcription of the three passes (same output);
4. `TrainingOrchestrator.update` without a circuit, against a plain-Python transcription.
"""

import collections
import dataclasses
import logging
import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402

from lumenor.analysis.jemstral import QuantumMetricsComputer  # noqa: E402
from lumenor.ml.nesbrin import TrainingOrchestrator  # noqa: E402
from lumenor.ml.pentrask import AdaptiveCircuitOptimizer  # noqa: E402
from lumenor.ml.zorbel import GradientNoiseTracker  # noqa: E402

logging.disable(logging.WARNING)


# ---------------------------------------------------------------------------------------------
# Plain transcriptions

@dataclasses.dataclass
class PyStats:
    step: int
    gradient_norm: float
    gradient_variance: float
    gradient_snr: float
    gradient_max: float
    gradient_min: float
    mean_gradient_magnitude: float


class PyTracker:
    def __init__(self, window_size=100, compute_snr_window=10):
        self.window_size, self.compute_snr_window = window_size, compute_snr_window
        self.gradient_history = collections.deque(maxlen=window_size)
        self.stats_history = []

    def update(self, gradient, step):
        self.gradient_history.append(gradient.copy())
        stats = PyStats(step, np.linalg.norm(gradient), np.var(gradient),
                        self._snr() if len(self.gradient_history) >= self.compute_snr_window else 0.0,
                        np.max(gradient), np.min(gradient), np.mean(np.abs(gradient)))
        self.stats_history.append(stats)
        self._check(stats)
        return stats

    def _snr(self):
        recent = np.stack(list(self.gradient_history)[-self.compute_snr_window:])
        return float(np.mean(np.abs(np.mean(recent, axis=0)) / (np.std(recent, axis=0) + 1e-8)))

    def _check(self, s):
        log = logging.getLogger("bench.tracker")
        if 0 < s.gradient_snr < 0.5:
            log.warning(f"Step {s.step}: Low gradient SNR ({s.gradient_snr:.3f}).")
        if s.gradient_variance > 1.0:
            log.warning(f"Step {s.step}: High gradient variance ({s.gradient_variance:.3f}).")
        if s.gradient_norm < 1e-6:
            log.warning(f"Step {s.step}: Very small gradient norm ({s.gradient_norm:.2e}).")


MERGE, IDENT, ENT = {"rx", "ry", "rz"}, {"rx", "ry", "rz", "p"}, {"cnot", "cz", "swap", "ms"}


def py_targets(g):
    t = g.get("target")
    return [t] if t is not None else list(g.get("targets", [])) if "targets" in g else None


def py_controls(g):
    out = [g["control"]] if g.get("control") is not None else []
    return out + list(g.get("controls") or [])


def py_merge(gates):
    if len(gates) <= 1:
        return gates
    out, i = [], 0
    while i < len(gates):
        cur = gates[i]
        kind = cur.get("gate", "")
        if kind not in MERGE:
            out.append(cur)
            i += 1
            continue
        tg, ct, total, j = py_targets(cur), py_controls(cur), cur.get("rotation", 0.0), i + 1
        while j < len(gates):
            nxt = gates[j]
            if nxt.get("gate", "") != kind or py_targets(nxt) != tg or py_controls(nxt) != ct:
                break
            total += nxt.get("rotation", 0.0)
            j += 1
        merged = dict(cur)
        merged["rotation"] = total % (4 * math.pi if ct else 2 * math.pi)
        out.append(merged)
        i = j
    return out


def py_identity(gates, thr):
    out = []
    for g in gates:
        kind = g.get("gate", "")
        if kind in IDENT:
            period = 4 * math.pi if kind != "p" and py_controls(g) else 2 * math.pi
            a = abs(g.get("rotation", 0.0)) % period
            if a < thr or a > period - thr:
                continue
        out.append(g)
    return out


def py_prune(gates, target):
    if len(gates) <= target:
        return gates
    ent = [i for i, g in enumerate(gates) if g.get("gate", "") in ENT]
    if not ent:
        return gates
    to_remove = len(gates) - target
    if len(ent) > 2 and to_remove > 0:
        middle = ent[1:-1]
        count = min(to_remove, len(middle))
        step = len(middle) / max(count, 1)
        chosen = {middle[int(k * step)] for k in range(count) if int(k * step) < len(middle)}
        return [g for i, g in enumerate(gates) if i not in chosen]
    return gates


def py_optimize(circuit, target):
    gates = circuit.get("circuit", [])
    gates = py_identity(py_merge(gates), 1e-6)
    if len(gates) > target:
        gates = py_prune(gates, target)
    return {"qubits": circuit.get("qubits", 0), "circuit": gates}


def random_gates(n, rng):
    gates = []
    while len(gates) < n:
        if rng.random() < 0.3:
            a, b = rng.choice(8, 2, replace=False)
            gates.append({"gate": "cnot", "control": int(a), "target": int(b)})
        else:
            name, q = ["rx", "ry", "rz"][rng.integers(3)], int(rng.integers(8))
            for _ in range(rng.integers(1, 4)):
                gates.append({"gate": name, "target": q, "rotation": float(rng.uniform(-4, 4))})
    return gates[:n]


@dataclasses.dataclass
class PyMetrics:
    epoch: int
    step: int
    timestamp: float
    train_loss: float
    grad_norm: float = 0.0
    gradient_variance: float = 0.0
    gradient_snr: float = 0.0
    circuit_depth: int = 0
    entangling_gates: int = 0
    expressibility_score: float = None


class PyPolicy:
    def __init__(self):
        self.history, self.current_shots, self.active = [], 1024, ["X", "Y", "Z"]

    def update_policy(self, v):
        self.history.append(float(v))
        if len(self.history) < 10:
            return
        recent = np.mean(self.history[-10:])
        if recent > 0.5:
            self.current_shots = min(int(self.current_shots * 1.2), 4096)
        elif recent < 0.1:
            self.current_shots = max(int(self.current_shots * 0.9), 256)
        if recent < 0.05 and len(self.active) > 1:
            self.active = self.active[:-1]


class PyController:
    def __init__(self):
        self.phase, self.history, self.log, self.policy = "exploration", [], [], PyPolicy()

    def adapt(self, m):
        self.history.append(m)
        changes = {}
        if self.phase == "exploration" and m.step > 100:
            self.phase = "convergence"
            changes["phase"] = self.phase
        elif self.phase == "convergence" and len(self.history) >= 50:
            rv = [r.gradient_variance for r in self.history[-20:]]
            if rv and np.mean(rv) < 0.05:
                self.phase = "refinement"
                changes["phase"] = self.phase
        if hasattr(m, "gradient_variance"):
            self.policy.update_policy(m.gradient_variance)
        if len(self.history) >= 20:
            losses = [r.train_loss for r in self.history[-20:]]
            if abs(np.mean(losses[:5]) - np.mean(losses[-5:])) < 0.01:
                changes["plateau_detected"] = True
        return changes


class PyOrchestrator:
    def __init__(self):
        self.controller, self.tracker = PyController(), PyTracker()

    def update(self, step, epoch, loss, gradient):
        s = self.tracker.update(gradient, step)
        m = PyMetrics(epoch, step, time.time(), float(loss), s.gradient_norm, s.gradient_variance, s.gradient_snr)
        return {"gradient_stats": s, "quantum_metrics": {}, "adaptations": self.controller.adapt(m),
                "phase": self.controller.phase}


# ---------------------------------------------------------------------------------------------

def report(label, ours, peer, peer_name):
    print(f"  {label:<38} lumenor {ours * 1e6:10.1f} us   {peer_name} {peer * 1e6:10.1f} us   "
          f"ratio {peer / ours:6.2f}x")


def bench_tracker():
    print("GradientNoiseTracker.update (time per step)")
    rng = np.random.default_rng(0)
    for size, steps in [(100, 10000), (10000, 2000), (1000000, 40)]:
        grads = [rng.normal(size=size) for _ in range(16)]

        def ours():
            t = GradientNoiseTracker()
            for i in range(steps):
                t.update(grads[i % 16], i)
            return t

        def peer():
            t = PyTracker()
            for i in range(steps):
                t.update(grads[i % 16], i)
            return t

        a, b = ours(), peer()
        for x, y in zip(a.stats_history[-20:], b.stats_history[-20:]):
            for f in ("gradient_norm", "gradient_variance", "gradient_snr", "gradient_max", "gradient_min",
                      "mean_gradient_magnitude"):
                u, v = getattr(x, f), getattr(y, f)
                assert abs(u - v) <= 1e-12 * abs(v), (size, f, u, v)
        report(f"10^{int(math.log10(size))} elements, {steps} steps", best_of(ours, 3) / steps,
               best_of(peer, 3) / steps, "numpy")


def bench_entropy():
    import pennylane as qml
    from qiskit.quantum_info import Statevector, entropy, partial_trace

    print("Entropy of qubit 0 of a random 6-qubit state (time per state)")
    rng = np.random.default_rng(1)
    states = rng.normal(size=(10000, 64)) + 1j * rng.normal(size=(10000, 64))
    states /= np.linalg.norm(states, axis=1, keepdims=True)
    comp = QuantumMetricsComputer()

    class Subclass(QuantumMetricsComputer):
        def _insert_bit(self, number, position, bit, total_bits):
            return super()._insert_bit(number, position, bit, total_bits)

    sub = Subclass()
    ours = [comp.compute_entanglement_entropy(s, [0]) for s in states[:200]]
    ref = [entropy(partial_trace(Statevector(s), [1, 2, 3, 4, 5]), base=2) for s in states[:200]]
    assert np.allclose(ours, ref, atol=1e-10)
    t_ours = best_of(lambda: [comp.compute_entanglement_entropy(s, [0]) for s in states], 3) / len(states)
    t_sub = best_of(lambda: [sub.compute_entanglement_entropy(s, [0]) for s in states[:1000]], 3) / 1000
    t_qk = best_of(lambda: [entropy(partial_trace(Statevector(s), [1, 2, 3, 4, 5]), base=2)
                            for s in states[:2000]], 3) / 2000
    # PennyLane's wire 0 is the most significant bit: qubit 0 here is its wire 5.
    pl = lambda s: qml.math.vn_entropy(np.outer(s, s.conj()), indices=[5], base=2)
    assert np.allclose([pl(s) for s in states[:50]], ours[:50], atol=1e-10)
    t_pl = best_of(lambda: [pl(s) for s in states[:2000]], 3) / 2000
    report("native", t_ours, t_qk, "qiskit")
    report("native", t_ours, t_pl, "pennylane")
    report("subclass with _insert_bit", t_sub, t_qk, "qiskit")


def bench_optimizer():
    print("AdaptiveCircuitOptimizer.optimize_circuit (time per circuit)")
    rng = np.random.default_rng(2)
    opt = AdaptiveCircuitOptimizer()
    for n in (1000, 10000, 100000):
        circuit = {"qubits": 8, "circuit": random_gates(n, rng)}
        target = n // 2
        assert opt.optimize_circuit(circuit, target_depth=target) == py_optimize(circuit, target)
        reps = 5 if n < 100000 else 2
        report(f"{n} gates", best_of(lambda: opt.optimize_circuit(circuit, target_depth=target), reps),
               best_of(lambda: py_optimize(circuit, target), reps), "python")


def bench_orchestrator():
    print("TrainingOrchestrator.update without a circuit (time per step)")
    rng = np.random.default_rng(3)
    grads = [rng.normal(scale=0.1, size=32) for _ in range(16)]
    steps = 3000

    def ours():
        o = TrainingOrchestrator()
        for i in range(steps):
            o.update(i, i // 100, 1.0 / (1 + i), grads[i % 16])

    def peer():
        o = PyOrchestrator()
        for i in range(steps):
            o.update(i, i // 100, 1.0 / (1 + i), grads[i % 16])

    report(f"{steps} steps, 32 parameters", best_of(ours, 3) / steps, best_of(peer, 3) / steps, "python")


if __name__ == "__main__":
    print_header(__doc__.splitlines()[0], peers=["numpy", "qiskit", "pennylane"], threads=THREADS)
    bench_tracker()
    bench_entropy()
    bench_optimizer()
    bench_orchestrator()
