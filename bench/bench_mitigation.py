"""Speed of error mitigation (readout correction, zero-noise extrapolation, error cancellation)
beside peers.

    PYTHONPATH=build/dev/stage python bench/bench_mitigation.py [--quick]

Rows:

- readout at n = 6, 8, 10, 12: tensored calibration through an executor that returns exact
  counts, and both mitigation methods, beside a numpy/scipy transcription of the same procedure
  (Kronecker products, ``scipy.linalg.inv``, ``numpy.linalg.cond``, the dense product and
  ``scipy.linalg.lstsq``); Qiskit Experiments' ``LocalReadoutMitigator.quasi_probabilities`` and
  mthree's ``M3Mitigation`` (``cals_from_matrices``, ``apply_correction``) on the same matrices and
  counts when they are installed;
- zero-noise extrapolation: ``amplify_noise`` on a 10^5-gate circuit at factors 2, 3 and 5, and
  ``mitigate`` with each fit on a cheap executor; Mitiq's folding and ``execute_with_zne`` when a
  Python with Mitiq is given in ``MITIQ_PYTHON`` (Mitiq needs older Cirq and numpy than this
  environment), run in a subprocess of this run;
- error cancellation: a 50-gate circuit, 10^4 samples and a constant executor (the overhead per
  sample), beside Mitiq's ``execute_with_pec`` under the same condition.

"ratio" is the peer's time over ours (above 1: we are faster).
"""

import argparse
import json
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

from lumenor.core import GateType, UnifiedCircuit  # noqa: E402
from lumenor.mitigation.corvella import MeasurementErrorMitigator  # noqa: E402
from lumenor.mitigation.evrasko import create_zne_mitigator  # noqa: E402
from lumenor.mitigation.rundvale import ProbabilisticErrorCanceller  # noqa: E402


def row(name, ours, peer=None, peer_name=""):
    ratio = f"{peer / ours:8.1f}x" if peer is not None else "        -"
    peer_text = f"{peer * 1e3:10.3f} ms" if peer is not None else " " * 13
    print(f"  {name:<46} {ours * 1e3:10.3f} ms  {peer_text}  {ratio}  {peer_name}")


# ---------------------------------------------------------------------------------------------
# Readout

def readout_factors(n, seed=0):
    rng = np.random.default_rng(seed)
    factors = []
    for _ in range(n):
        e0, e1 = rng.uniform(0.01, 0.08, size=2)
        factors.append(np.array([[1 - e0, e1], [e0, 1 - e1]]))
    return factors


def transcription_calibrate(factors):
    conf = factors[0]
    for m in factors[1:]:
        conf = np.kron(m, conf)
    inv = scipy.linalg.inv(conf)
    cond = np.linalg.cond(conf)
    return conf, inv, cond


def transcription_mitigate(conf, inv, raw, method):
    x = inv @ raw if method == "inversion" else scipy.linalg.lstsq(conf, raw)[0]
    x = np.maximum(x, 0)
    x /= x.sum()
    return x


def bench_readout(widths, quick):
    print("Readout (tensored): ours | numpy/scipy transcription | ratio")
    try:
        from qiskit_experiments.data_processing.mitigation.local_readout_mitigator import LocalReadoutMitigator
    except ImportError:
        try:
            from qiskit_experiments.library.characterization import LocalReadoutMitigator
        except ImportError:
            LocalReadoutMitigator = None
    try:
        import mthree
    except ImportError:
        mthree = None
    for n in widths:
        factors = readout_factors(n)
        # A device whose every qubit reads through its factor: the runs of qubit q are
        # calibrated from its own marginal, so the executor returns that marginal for each circuit.
        calls = {"i": 0}

        def marginal_executor(circuit, n=n, factors=factors, calls=calls):
            q = calls["i"] // 2 % n
            prepared = 1 if circuit.gates else 0
            calls["i"] += 1
            col = factors[q][:, prepared]
            zero = ["0"] * n
            one = zero.copy()
            one[n - 1 - q] = "1"
            return {"".join(zero): int(round(col[0] * 10 ** 9)), "".join(one): int(round(col[1] * 10 ** 9))}

        m = MeasurementErrorMitigator(n)
        rep = 1 if n >= 12 else 3
        t_cal = best_of(lambda: m.calibrate(marginal_executor), rep)
        t_cal_ref = best_of(lambda: transcription_calibrate(factors), rep)
        row(f"n={n:2d} calibrate_tensored (+ executor runs)", t_cal, t_cal_ref, "kron + inv + cond")
        conf, inv, _ = transcription_calibrate(factors)
        rng = np.random.default_rng(n)
        t = rng.dirichlet(np.ones(2 ** n))
        measured = conf @ t
        counts = {format(i, "b").zfill(n): int(v * 10 ** 7) for i, v in enumerate(measured) if int(v * 10 ** 7) > 0}
        raw = m._counts_to_probabilities(counts)
        for method in ("inversion", "least_squares"):
            ours = best_of(lambda: m.mitigate(counts, method), rep)
            if method == "least_squares" and n >= 12:
                peer = None  # a dense 4096 x 4096 least-squares solve takes minutes
            else:
                peer = best_of(lambda: transcription_mitigate(conf, inv, raw, method), 1 if n >= 11 else rep)
            mine = m.mitigate(counts, method).mitigated_probabilities
            ref = transcription_mitigate(conf, inv, raw, method) if peer is not None else mine
            assert np.allclose(mine, ref, atol=1e-9), method
            row(f"n={n:2d} mitigate {method}", ours, peer, "dense transcription")
        if LocalReadoutMitigator is not None:
            lrm = LocalReadoutMitigator(assignment_matrices=factors)
            peer = best_of(lambda: lrm.quasi_probabilities(counts), rep)
            row(f"n={n:2d} mitigate least_squares", best_of(lambda: m.mitigate(counts), rep), peer,
                "LocalReadoutMitigator.quasi_probabilities")
        if mthree is not None:
            mit = mthree.M3Mitigation()
            mit.cals_from_matrices(factors)
            peer = best_of(lambda: mit.apply_correction(counts, list(range(n))), rep)
            row(f"n={n:2d} mitigate least_squares", best_of(lambda: m.mitigate(counts), rep), peer,
                "mthree apply_correction")
    if LocalReadoutMitigator is None:
        print("  qiskit-experiments is not installed: LocalReadoutMitigator not compared")
    if mthree is None:
        print("  mthree is not installed: M3Mitigation not compared")


# ---------------------------------------------------------------------------------------------
# Zero-noise extrapolation and cancellation

def random_circuit(n_gates, n_qubits=10, seed=0, kinds=("H", "X", "RZ", "RX", "CNOT", "CZ")):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n_qubits=n_qubits)
    for _ in range(n_gates):
        k = kinds[rng.integers(len(kinds))]
        if k in ("CNOT", "CZ"):
            a, b = rng.choice(n_qubits, 2, replace=False)
            c.add_gate(getattr(GateType, k), targets=[int(a), int(b)])
        elif k.startswith("R"):
            c.add_gate(getattr(GateType, k), targets=[int(rng.integers(n_qubits))], parameters={"angle": float(rng.uniform(-3, 3))})
        else:
            c.add_gate(getattr(GateType, k), targets=[int(rng.integers(n_qubits))])
    return c


MITIQ_SCRIPT = textwrap.dedent("""
    import json, sys, time, math
    import numpy as np, cirq
    from mitiq import zne, pec
    from mitiq.zne import scaling
    fold_gates_from_left = getattr(scaling, "fold_gates_from_left", None)  # gone from Mitiq 1.x
    fold_gates_at_random = scaling.fold_gates_at_random
    from mitiq.pec.representations import represent_operations_in_circuit_with_local_depolarizing_noise
    cfg = json.loads(sys.argv[1])
    rng = np.random.default_rng(0)
    qs = cirq.LineQubit.range(10)
    ops = []
    for _ in range(cfg["n_gates"]):
        k = rng.integers(4)
        if k == 0: ops.append(cirq.H(qs[rng.integers(10)]))
        elif k == 1: ops.append(cirq.rz(float(rng.uniform(-3, 3)))(qs[rng.integers(10)]))
        else:
            a, b = rng.choice(10, 2, replace=False); ops.append(cirq.CNOT(qs[a], qs[b]))
    big = cirq.Circuit(ops)
    out = {}
    for f in (2.0, 3.0, 5.0):
        if fold_gates_from_left is not None:
            t = time.perf_counter(); fold_gates_from_left(big, f); out[f"left_{f}"] = time.perf_counter() - t
        t = time.perf_counter(); fold_gates_at_random(big, f, seed=1); out[f"random_{f}"] = time.perf_counter() - t
    small = cirq.Circuit(ops[:20])
    base = len(list(small.all_operations()))
    ex = lambda c: math.exp(-0.1 * len(list(c.all_operations())) / base)
    for name, fac in [("linear", zne.inference.LinearFactory([1.0, 2.0, 3.0])),
                      ("polynomial", zne.inference.PolyFactory([1.0, 2.0, 3.0], order=2)),
                      ("exponential", zne.inference.ExpFactory([1.0, 2.0, 3.0, 4.0], asymptote=None)),
                      ("richardson", zne.inference.RichardsonFactory([1.0, 2.0, 3.0]))]:
        t = time.perf_counter(); v = zne.execute_with_zne(small, ex, factory=fac)
        out[f"zne_{name}"] = time.perf_counter() - t; out[f"zne_{name}_value"] = float(v)
    pc = cirq.Circuit(ops[:50])
    reps = represent_operations_in_circuit_with_local_depolarizing_noise(pc, 0.01)
    t = time.perf_counter()
    pec.execute_with_pec(pc, lambda c: 1.0, representations=reps, num_samples=cfg["samples"], random_state=1)
    out["pec"] = time.perf_counter() - t
    print(json.dumps(out))
""")


def mitiq_figures(n_gates, samples):
    python = os.environ.get("MITIQ_PYTHON")
    if not python:
        return None
    proc = subprocess.run([python, "-c", MITIQ_SCRIPT, json.dumps({"n_gates": n_gates, "samples": samples})],
                          capture_output=True, text=True, timeout=3600)
    if proc.returncode != 0:
        print("  Mitiq run failed:", proc.stderr.strip().splitlines()[-1:] or proc.stderr)
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def bench_zne_and_pec(n_gates, samples):
    peer = mitiq_figures(n_gates, samples)
    print(f"Zero-noise extrapolation: folding a {n_gates}-gate circuit")
    big = random_circuit(n_gates, kinds=("H", "RZ", "CNOT", "CNOT"))
    z = create_zne_mitigator()
    for f in (2.0, 3.0, 5.0):
        ours = best_of(lambda: z.amplify_noise(big, f), 3)
        if peer:
            if f"left_{f}" in peer:
                row(f"amplify_noise factor {f}", ours, peer[f"left_{f}"], "mitiq fold_gates_from_left")
            row(f"amplify_noise factor {f}", ours, peer[f"random_{f}"], "mitiq fold_gates_at_random")
        else:
            row(f"amplify_noise factor {f} ({n_gates / ours / 1e6:.1f} M gates/s)", ours)
    small = random_circuit(20, seed=3)
    base = len(small.gates)
    ex = lambda c: math.exp(-0.1 * len(c.gates) / base)  # noqa: E731
    print("Zero-noise extrapolation: mitigate on a 20-gate circuit, exact decay exp(-0.1 scale) (ideal 1.0)")
    for method, factors in [("linear", [1.0, 2.0, 3.0]), ("polynomial", [1.0, 2.0, 3.0]),
                            ("exponential", [1.0, 2.0, 3.0, 4.0]), ("richardson", [1.0, 2.0, 3.0])]:
        zz = create_zne_mitigator(factors, method=method)
        ours = best_of(lambda: zz.mitigate(small, ex), 5)
        value = zz.mitigate(small, ex).mitigated_value
        if peer:
            row(f"mitigate {method} -> {value:.6f} (mitiq {peer[f'zne_{method}_value']:.6f})", ours,
                peer[f"zne_{method}"], "mitiq execute_with_zne")
        else:
            row(f"mitigate {method} -> {value:.6f}", ours)
    print(f"Error cancellation: 50 gates, {samples} samples, constant executor")
    pc = random_circuit(50, seed=5, kinds=("H", "RZ", "CNOT", "CNOT"))
    p = ProbabilisticErrorCanceller(n_samples=samples, seed=1, max_overhead=1e9)
    ours = best_of(lambda: p.mitigate(pc, lambda c: 1.0), 3)
    if peer:
        row(f"mitigate ({samples / ours:,.0f} samples/s)", ours, peer["pec"], "mitiq execute_with_pec")
    else:
        row(f"mitigate ({samples / ours:,.0f} samples/s)", ours)
    if not peer:
        print("  Mitiq not run: set MITIQ_PYTHON to a Python that has mitiq (it needs cirq-core < 1.7, numpy < 2.3)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    print_header(__doc__.splitlines()[0], peers=["numpy", "scipy", "mitiq", "mthree", "qiskit-experiments"], threads=THREADS)
    bench_readout([6, 8, 10] if args.quick else [6, 8, 10, 12], args.quick)
    bench_zne_and_pec(10 ** 4 if args.quick else 10 ** 5, 10 ** 3 if args.quick else 10 ** 4)


if __name__ == "__main__":
    main()
