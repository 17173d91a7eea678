"""Speed of the simulator backends' own work, printed as tables.

    PYTHONPATH=build/dev/stage python bench/bench_simulators.py [--quick]

1. samples to counts: the backends' packed-row tally (the kernel behind ``execute``) against
   the ``numpy.unique`` route (distinct rows, then one bit string per row), for (shots × n)
   0/1 arrays up to 10^6 shots and 30 columns. Target: at least 5× faster.
2. ⟨Z₀⟩ from a state vector, n = 10 to 24: the kernel behind ``QsimBackend.compute_expectation``
   against Cirq's ``expectation_from_state_vector`` and the equivalent numpy.
3. the wrapper's overhead per ``execute`` on 16-qubit circuits: ``QsimBackend.execute`` against
   ``QSimSimulator.run`` on the already converted circuit (the same samples, bit for bit, for the
   same seed), and ``LightningBackend.execute`` against a PennyLane QNode on "lightning.qubit"
   sampling the same gates (and against ``qml.execute`` of a tape of ready-made operations,
   PennyLane's cheapest route). Target: under 5%.
   Both qsim runs use the same options (``--threads``, 1 by default, since the wrapper's overhead
   does not depend on qsim's threads and a shared machine makes threaded timings noisy). A
   circuit of the native gates goes to qsim in qsim's own gate form; the "fresh" row runs a new
   circuit (other angles) at every call, as a training loop does. "qsim core" is qsim's own
   sampling of the translated circuit, the part that neither side can avoid. The "cirq route"
   rows run a backend whose ``_unified_to_cirq`` is overridden, so that every circuit goes
   through ``UnifiedCircuit.to_cirq`` and ``QSimSimulator.run`` (the route of other gates and
   other simulators); the conversion is reused while the circuit stays the same, and its own
   time is shown beside it. "own work" times that route with qsim's run replaced by a result
   made beforehand: the overhead itself, free of qsim's noise, and "share" its part of the
   direct time.
"""

import argparse
import gc
import math
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import timing  # noqa: E402

THREADS = timing.pin_threads()

import cirq  # noqa: E402
import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
import qsimcirq  # noqa: E402

from lumenor.backends import tellumar  # noqa: E402
from lumenor.backends.marbrel import LightningBackend  # noqa: E402
from lumenor.backends.tellumar import QsimBackend  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402


def best_of(fn, repeat=5):
    """Best time per call over `repeat` rounds, each round looping long enough (≥ 20 ms) for
    the clock, with the cyclic collector paused as timeit does."""
    t0 = time.perf_counter()
    fn()
    number = max(1, math.ceil(0.02 / max(time.perf_counter() - t0, 1e-9)))
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            times.append((time.perf_counter() - t0) / number)
        finally:
            gc.enable()
    return min(times)


# --- 1. samples to counts ----------------------------------------------------------------

def counts_with_numpy_unique(samples, shots):
    rows, tallies = np.unique(samples, axis=0, return_counts=True)
    probabilities = tallies / shots
    counts, probs = {}, {}
    for row, count, p in zip(rows, tallies, probabilities):
        key = "".join(str(int(b)) for b in row)
        counts[key] = int(count)
        probs[key] = float(p)
    return counts, probs


def bench_counts(quick):
    rng = np.random.default_rng(7)
    cases = [(1_000, 4), (1_000, 16), (100_000, 10), (100_000, 20), (1_000_000, 8), (1_000_000, 16),
             (1_000_000, 30)]
    if quick:
        cases = [c for c in cases if c[0] * c[1] <= 2_000_000]
    print("1. samples to counts (uniformly random rows; every distinct row becomes a key)")
    print(f"   {'shots':>9} {'n':>3} {'distinct':>9} {'tally':>10} {'np.unique':>10} {'speed-up':>9}")
    for shots, n in cases:
        samples = rng.integers(0, 2, size=(shots, n), dtype=np.int64)
        ours = tellumar._count_samples(samples, shots)
        assert ours == counts_with_numpy_unique(samples, shots), "the two routes disagree"
        repeat = 3 if shots * n > 5_000_000 else 5
        t_ours = best_of(lambda: tellumar._count_samples(samples, shots), repeat)
        t_np = best_of(lambda: counts_with_numpy_unique(samples, shots), 1 if shots * n > 5_000_000 else 3)
        print(f"   {shots:>9} {n:>3} {len(ours[0]):>9} {t_ours * 1e3:>8.2f}ms {t_np * 1e3:>8.1f}ms {t_np / t_ours:>8.1f}x")


# --- 2. <Z0> from a state vector ---------------------------------------------------------

def bench_z0(quick):
    rng = np.random.default_rng(11)
    print("\n2. <Z0> of a complex64 state vector (qubit 0 the most significant index bit)")
    print(f"   {'n':>3} {'kernel':>10} {'cirq':>10} {'numpy':>10} {'vs cirq':>8} {'vs numpy':>9}")
    for n in range(10, (21 if quick else 25), 2):
        v = (rng.normal(size=2**n) + 1j * rng.normal(size=2**n)).astype(np.complex64)
        v /= np.linalg.norm(v)
        q = cirq.LineQubit.range(n)
        order = {x: i for i, x in enumerate(q)}

        def with_cirq():
            return cirq.Z(q[0]).expectation_from_state_vector(v, order).real

        def with_numpy():
            p = np.abs(v) ** 2
            return float(p[: len(p) // 2].sum() - p[len(p) // 2:].sum())

        assert math.isclose(tellumar._z0_from_state(v), with_cirq(), abs_tol=1e-5)
        t_ours = best_of(lambda: tellumar._z0_from_state(v))
        t_cirq = best_of(with_cirq)
        t_np = best_of(with_numpy)
        print(f"   {n:>3} {t_ours * 1e3:>8.3f}ms {t_cirq * 1e3:>8.3f}ms {t_np * 1e3:>8.3f}ms "
              f"{t_cirq / t_ours:>7.1f}x {t_np / t_ours:>8.1f}x")


# --- 3. wrapper overhead per execute -----------------------------------------------------

def layered_circuit(n, layers, seed=3):
    """RY on every qubit, then a CNOT chain, `layers` times."""
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n)
    for _ in range(layers):
        for q in range(n):
            c.add_gate(GateType.RY, targets=[q], parameters={"angle": float(rng.uniform(0, math.pi))})
        for q in range(n - 1):
            c.add_gate(GateType.CNOT, targets=[q, q + 1])
    return c


def interleaved(fns, rounds, per_round, pick=statistics.median):
    """`pick` (the median by default) over `rounds` of the mean time of `per_round` calls, the
    functions taking turns."""
    samples = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            gc.collect()
            t0 = time.perf_counter()
            for _ in range(per_round):
                fn()
            samples[name].append((time.perf_counter() - t0) / per_round)
    return {name: pick(ts) for name, ts in samples.items()}


class Replayed:
    """A simulator whose run hands back one result made beforehand: timing the backend with it
    times the backend's own work alone (conversion, counting, the result record)."""

    def __init__(self, result):
        self.result = result

    def run(self, program, repetitions):
        return self.result


def lightning_qnode(circuit, shots):
    dev = qml.device("lightning.qubit", wires=circuit.n_qubits)
    ops = [(g.gate_type, list(g.targets), g.parameters.get("angle")) for g in circuit.gates]

    @qml.set_shots(shots)
    @qml.qnode(dev)
    def run():
        for kind, wires, angle in ops:
            if kind == GateType.RY:
                qml.RY(angle, wires=wires[0])
            else:
                qml.CNOT(wires=wires)
        return qml.sample()

    return run


class CirqRouteSimulator(qsimcirq.QSimSimulator):
    """QSimSimulator under another name: a backend given it runs every circuit through Cirq."""


def qsim_core(simulator, program, shots):
    """qsim's own sampling of the translated circuit, timed alone (seed fixed)."""
    translated, _ = qsimcirq.QSimCircuit(program).translate_cirq_to_qsim(cirq.QubitOrder.DEFAULT)
    options = dict(simulator.qsim_options, c=translated, s=1)
    sample = simulator._sim_module.qsim_sample_final
    return lambda: sample(options, shots)


def bench_overhead(quick, threads):
    n, shots = 16, 1000
    rounds, per_round = (5, 5) if quick else (9, 10)
    qsim_rounds, qsim_per_round = (8, 3) if quick else (30, 3)
    print(f"\n3. overhead per execute, {n} qubits, {shots} shots (lightning: median of {rounds} rounds; "
          f"qsim: best of {qsim_rounds} rounds, on {threads} thread(s))")
    print(f"   {'layers':>6} {'gates':>6} {'backend':>10} {'wrapper':>10} {'direct':>10} {'overhead':>9} "
          f"{'to_cirq':>9} {'own work':>9} {'share':>6} {'qsim core':>10}")
    for layers in (2, 8):
        circuit = layered_circuit(n, layers)

        qsim_backend = QsimBackend(num_threads=threads)
        program = circuit.to_cirq()
        measured = program.copy()
        measured.append(cirq.measure(*sorted(program.all_qubits()), key="result"))
        simulator = qsimcirq.QSimSimulator(qsim_options=qsim_backend.qsim_options)

        # Both sides give the same samples for the same seed.
        qsim_backend.simulator = qsimcirq.QSimSimulator(qsim_options=qsim_backend.qsim_options, seed=9)
        seeded = qsimcirq.QSimSimulator(qsim_options=qsim_backend.qsim_options, seed=9)
        assert np.array_equal(qsim_backend.execute(circuit, shots=shots).samples,
                              seeded.run(measured, repetitions=shots).measurements["result"]), "the samples differ"
        qsim_backend.simulator = simulator

        through_cirq = QsimBackend(num_threads=threads)
        through_cirq.simulator = CirqRouteSimulator(qsim_options=qsim_backend.qsim_options)
        # Circuits of the same shape with other angles, each run once: nothing is reused.
        count = 2 * qsim_rounds * qsim_per_round
        fresh_circuits = [layered_circuit(n, layers, seed=s) for s in range(100, 100 + count)]
        fresh_cirq = [layered_circuit(n, layers, seed=s) for s in range(100 + count, 100 + 2 * count)]
        fresh, fresh_c = iter(fresh_circuits), iter(fresh_cirq)
        t = interleaved({
            "wrapper": lambda: qsim_backend.execute(circuit, shots=shots),
            "fresh": lambda: qsim_backend.execute(next(fresh), shots=shots),
            "cirq": lambda: through_cirq.execute(circuit, shots=shots),
            "cirq fresh": lambda: through_cirq.execute(next(fresh_c), shots=shots),
            "direct": lambda: simulator.run(measured, repetitions=shots).measurements["result"],
        }, qsim_rounds, qsim_per_round, pick=min)
        core = best_of(qsim_core(simulator, program, shots))
        convert = best_of(circuit.to_cirq)
        # The Cirq route's own work, without qsim's time and its noise.
        replaying = QsimBackend(num_threads=threads)
        replaying.simulator = Replayed(simulator.run(measured, repetitions=shots))
        own = best_of(lambda: replaying.execute(circuit, shots=shots))
        fresh = iter(layered_circuit(n, layers, seed=s) for s in range(10_000, 10_000 + 400))
        own_fresh = best_of(lambda: replaying.execute(next(fresh), shots=shots), repeat=3)

        def row(label, key, extra=""):
            first = (f"{layers:>6} {len(circuit.gates):>6}" if label == "qsim" else f"{'':>6} {'':>6}")
            direct = f"{t['direct'] * 1e3:>8.2f}ms" if label == "qsim" else f"{'':>10}"
            print(f"   {first} {label:>10} {t[key] * 1e3:>8.2f}ms {direct} "
                  f"{(t[key] / t['direct'] - 1) * 100:>8.1f}%{extra}")

        row("qsim", "wrapper", f" {'':>9} {'':>9} {'':>6} {core * 1e3:>8.2f}ms")
        row("(fresh)", "fresh")
        row("cirq route", "cirq", f" {convert * 1e3:>7.2f}ms {own * 1e3:>7.2f}ms {own / t['direct'] * 100:>5.1f}%")
        row("(fresh)", "cirq fresh", f" {'':>9} {own_fresh * 1e3:>7.2f}ms {own_fresh / t['direct'] * 100:>5.1f}%")

        lightning = LightningBackend()
        qnode = lightning_qnode(circuit, shots)
        ops = lightning._unified_to_pennylane(circuit)

        def tape():
            script = qml.tape.QuantumScript(ops, [qml.sample()], shots=shots)
            return qml.execute([script], qml.device("lightning.qubit", wires=n))[0]

        t = interleaved({
            "wrapper": lambda: lightning.execute(circuit, shots=shots),
            "direct": qnode,
            "tape": tape,
        }, rounds, per_round)
        print(f"   {layers:>6} {len(circuit.gates):>6} {'lightning':>10} {t['wrapper'] * 1e3:>8.2f}ms "
              f"{t['direct'] * 1e3:>8.2f}ms {(t['wrapper'] / t['direct'] - 1) * 100:>8.1f}%")
        print(f"   {'':>6} {'':>6} {'(tape)':>10} {'':>10} {t['tape'] * 1e3:>8.2f}ms "
              f"{(t['wrapper'] / t['tape'] - 1) * 100:>8.1f}%")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer repetitions")
    parser.add_argument("--threads", type=int, default=1, help="qsim's threads in section 3 (0: every core)")
    args = parser.parse_args()
    timing.print_header("Simulator backends: counting, <Z0>, and the wrapper's overhead over qsimcirq and PennyLane",
                        peers=["cirq-core", "qsimcirq", "pennylane", "pennylane-lightning", "numpy"], threads=THREADS)
    bench_counts(args.quick)
    bench_z0(args.quick)
    bench_overhead(args.quick, args.threads)


if __name__ == "__main__":
    main()
