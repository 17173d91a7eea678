"""Speed of the quantum kernels beside their peers, printed as tables with ratios.

    PYTHONPATH=build/dev/stage python bench/bench_kernels.py [--quick]

1. The fidelity kernel matrix of ZZFeatureMap(8) on N = 100 and 400 points:
   ``FidelityQuantumKernel(ZZFeatureMap(8).encode).compute_matrix(X)`` against Qiskit Machine
   Learning's ``FidelityStatevectorKernel`` on ``zz_feature_map(8, reps=2)`` (when the package is
   installed; otherwise Qiskit's own route that kernel takes, a ``Statevector`` per point and
   the Gram matrix of the states, stands in), PennyLane's ``qml.kernels.square_kernel_matrix``
   on "lightning.qubit" (timed on a 20-point subset and scaled per kernel entry), and a numpy
   transcription (the same gates applied to one state per point, then the Gram matrix).
   Targets: at least 10× Qiskit ML and 3× the numpy transcription at both sizes, 100× PennyLane.
2. ``classical_shadow_kernel`` at N = 1000, d = 16 against ``scipy.spatial.distance.cdist`` with
   ``np.exp``. Target: within 1.5× of cdist.
3. Kernel plus scikit-learn ``SVC(kernel="precomputed")`` fit and predict against Qiskit ML's
   ``QSVC`` on the same data (or the Qiskit statevector route plus the same SVC when Qiskit ML is
   missing). Target: 10× QSVC.
4. Fresh state vectors at n = 20, 22, 23: the state of an empty circuit from the built-in
   simulator (``CALVENOR._simulate_circuit``) and one gate through ``_apply_gate`` (a new state
   from a copy), against a numpy copy of an array of the same size (numpy maps large arrays on
   huge pages) and numpy's new state from the same gate (``H @ psi.reshape(2, -1)``). Target: no
   more than the numpy copy.
"""

import argparse
import gc
import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()

import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
from qiskit.circuit.library import zz_feature_map  # noqa: E402
from qiskit.quantum_info import Statevector  # noqa: E402
from scipy.spatial.distance import cdist  # noqa: E402
from sklearn.svm import SVC  # noqa: E402

from lumenor.algorithms.calvenor import CALVENOR  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402
from lumenor.core.unified_circuit import Gate  # noqa: E402
from lumenor.embeddings import ZZFeatureMap  # noqa: E402
from lumenor.kernels.savrenth import FidelityQuantumKernel  # noqa: E402
from lumenor.kernels.ulvestar import classical_shadow_kernel  # noqa: E402

try:
    from qiskit_machine_learning.algorithms import QSVC
    from qiskit_machine_learning.kernels import FidelityStatevectorKernel
    HAS_QISKIT_ML = True
except ImportError:
    HAS_QISKIT_ML = False

N_FEATURES = 8


# --- peers ----------------------------------------------------------------------------------

class QiskitStatevectorKernel:
    """What FidelityStatevectorKernel does: one Statevector per point, then |⟨a|b⟩|²."""

    def __init__(self, circuit):
        self.circuit = circuit

    def states(self, X):
        return np.array([Statevector(self.circuit.assign_parameters(x)).data for x in X])

    def evaluate(self, X, Y=None):
        a = self.states(X)
        b = a if Y is None else self.states(Y)
        return np.abs(a.conj() @ b.T) ** 2


def qiskit_kernel():
    if HAS_QISKIT_ML:
        return FidelityStatevectorKernel(feature_map=zz_feature_map(N_FEATURES, reps=2)), "Qiskit ML"
    return QiskitStatevectorKernel(zz_feature_map(N_FEATURES, reps=2)), "Qiskit Statevector*"


H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def rz(theta):
    return np.diag([np.exp(-0.5j * theta), np.exp(0.5j * theta)])


def numpy_state(x):
    """The gates of ZZFeatureMap(8) (reps 2, full pairs) applied with numpy, qubit k on axis k."""
    n = len(x)
    psi = np.zeros([2] * n, dtype=complex)
    psi[(0,) * n] = 1.0

    def one(m, q):
        return np.moveaxis(np.tensordot(m, psi, axes=([1], [q])), 0, q)

    def cnot(c, t):
        out = psi.copy()
        idx = [slice(None)] * n
        idx[c] = 1
        sub = out[tuple(idx)]
        t_axis = t if t < c else t - 1
        out[tuple(idx)] = np.flip(sub, axis=t_axis)
        return out

    for q in range(n):
        psi = one(H, q)
    for r in range(2):
        for q in range(n):
            psi = one(rz(2 * x[q]), q)
        if r == 0:
            for i in range(n):
                for j in range(i + 1, n):
                    phi = (np.pi - x[i]) * (np.pi - x[j])
                    psi = cnot(i, j)
                    psi = one(rz(2 * phi), j)
                    psi = cnot(i, j)
    return psi.reshape(-1)


def numpy_matrix(X):
    S = np.array([numpy_state(x) for x in X])
    return np.abs(S.conj() @ S.T) ** 2


def pennylane_kernel():
    dev = qml.device("lightning.qubit", wires=N_FEATURES)

    def layer(x):
        for q in range(N_FEATURES):
            qml.Hadamard(wires=q)
        for r in range(2):
            for q in range(N_FEATURES):
                qml.RZ(2 * x[q], wires=q)
            if r == 0:
                for i in range(N_FEATURES):
                    for j in range(i + 1, N_FEATURES):
                        qml.CNOT(wires=[i, j])
                        qml.RZ(2 * (np.pi - x[i]) * (np.pi - x[j]), wires=j)
                        qml.CNOT(wires=[i, j])

    @qml.qnode(dev)
    def overlap(x1, x2):
        layer(x1)
        qml.adjoint(layer)(x2)
        return qml.probs(wires=range(N_FEATURES))

    calls = [0]

    def kernel(x1, x2):
        calls[0] += 1
        return overlap(x1, x2)[0]

    return kernel, calls


def timed(fn, repeat):
    gc.collect()
    return best_of(fn, repeat)


# --- 1. kernel matrices ---------------------------------------------------------------------

def bench_matrix(quick):
    rng = np.random.default_rng(0)
    qk, qname = qiskit_kernel()
    ours = FidelityQuantumKernel(ZZFeatureMap(N_FEATURES).encode)
    X_check = rng.uniform(0, 2 * np.pi, (6, N_FEATURES))
    assert np.allclose(ours.compute_matrix(X_check), numpy_matrix(X_check), atol=1e-10), "numpy transcription differs"

    pl_kernel, pl_calls = pennylane_kernel()
    subset = rng.uniform(0, 2 * np.pi, (6 if quick else 20, N_FEATURES))
    t0 = time.perf_counter()
    K_pl = qml.kernels.square_kernel_matrix(subset, pl_kernel, assume_normalized_kernel=False)
    pl_per_entry = (time.perf_counter() - t0) / pl_calls[0]
    assert np.allclose(K_pl, ours.compute_matrix(subset), atol=1e-8), "PennyLane's kernel differs"

    print("1. fidelity kernel matrix of ZZFeatureMap(8), reps 2 (seconds; ratio = peer / ours)")
    print(f"   {'N':>5} {'ours':>9} {qname:>20} {'ratio':>7} {'numpy':>9} {'ratio':>7} {'PennyLane':>10} {'ratio':>8}")
    for n in (100,) if quick else (100, 400):
        X = rng.uniform(0, 2 * np.pi, (n, N_FEATURES))
        t_ours = timed(lambda: ours.compute_matrix(X), 3)
        t_q = timed(lambda: qk.evaluate(X), 1 if n > 100 else 2)
        t_np = timed(lambda: numpy_matrix(X), 1 if n > 100 else 2)
        t_pl = pl_per_entry * n * (n + 1) / 2  # square_kernel_matrix evaluates each pair once
        print(f"   {n:>5} {t_ours:>9.4f} {t_q:>20.4f} {t_q / t_ours:>6.1f}× {t_np:>9.4f} {t_np / t_ours:>6.1f}× "
              f"{t_pl:>10.2f} {t_pl / t_ours:>7.0f}×")
    print(f"   PennyLane: {pl_per_entry * 1e3:.2f} ms per kernel entry on lightning.qubit, scaled to N(N+1)/2 entries")
    if not HAS_QISKIT_ML:
        print("   * qiskit-machine-learning is not installed: Qiskit's Statevector per point plus the Gram")
        print("     matrix (what FidelityStatevectorKernel computes) stands in for it.")


# --- 2. the exponential distance kernel -----------------------------------------------------

def bench_shadow(quick):
    rng = np.random.default_rng(1)
    n = 300 if quick else 1000
    X = rng.normal(size=(n, 16))
    ours = classical_shadow_kernel(X, None)
    assert np.allclose(ours, np.exp(-cdist(X, X)), rtol=1e-12)
    t_ours = timed(lambda: classical_shadow_kernel(X, None), 5)
    t_ref = timed(lambda: np.exp(-cdist(X, X)), 5)
    print(f"2. classical_shadow_kernel, N = {n}, d = 16: ours {t_ours * 1e3:.2f} ms, "
          f"np.exp(-cdist) {t_ref * 1e3:.2f} ms, ours / cdist = {t_ours / t_ref:.2f}")


# --- 3. kernel plus SVC -----------------------------------------------------------------------

def bench_pipeline(quick):
    rng = np.random.default_rng(2)
    n_train, n_test = (40, 20) if quick else (100, 50)
    X = rng.uniform(0, np.pi, (n_train + n_test, N_FEATURES))
    y = (np.sin(X).sum(axis=1) > np.median(np.sin(X).sum(axis=1))).astype(int)
    Xtr, ytr, Xte = X[:n_train], y[:n_train], X[n_train:]
    kernel = FidelityQuantumKernel(ZZFeatureMap(N_FEATURES).encode)

    def ours():
        svc = SVC(kernel="precomputed").fit(kernel.compute_matrix(Xtr), ytr)
        return svc.predict(kernel.compute_matrix(Xte, Xtr))

    if HAS_QISKIT_ML:
        name = "Qiskit ML QSVC"

        def peer():
            model = QSVC(quantum_kernel=FidelityStatevectorKernel(feature_map=zz_feature_map(N_FEATURES, reps=2)))
            return model.fit(Xtr, ytr).predict(Xte)
    else:
        name = "Qiskit Statevector* + SVC"
        qk = QiskitStatevectorKernel(zz_feature_map(N_FEATURES, reps=2))

        def peer():
            svc = SVC(kernel="precomputed").fit(qk.evaluate(Xtr), ytr)
            return svc.predict(qk.evaluate(Xte, Xtr))

    t_ours = timed(ours, 3)
    t_peer = timed(peer, 2)
    print(f"3. kernel + SVC fit and predict ({n_train} train, {n_test} test): ours {t_ours:.4f} s, "
          f"{name} {t_peer:.4f} s, ratio {t_peer / t_ours:.1f}×")


# --- 4. fresh state vectors -------------------------------------------------------------------

def bench_fresh_states(quick):
    sim = CALVENOR([], lambda p: UnifiedCircuit(1))
    print("4. fresh state vectors: ours against a numpy copy of the same size (ratio = numpy / ours)")
    for n in (20, 22) if quick else (20, 22, 23):
        empty = UnifiedCircuit(n)
        x = np.zeros(2 ** n, dtype=complex)
        x[0] = 1
        h = Gate(GateType.H, [n - 1])
        out = sim._apply_gate(x, h, n)
        assert np.allclose(out[[0, 2 ** (n - 1)]], 1 / np.sqrt(2)) and np.array_equal(sim._simulate_circuit(empty), x)

        def numpy_gate():
            # a new state from H on the top qubit: one product into a fresh array
            return (H @ x.reshape(2, -1)).reshape(-1)
        assert np.allclose(numpy_gate(), out)
        t_empty = best_of(lambda: sim._simulate_circuit(empty), 7)
        t_copy = best_of(lambda: x.copy(), 7)
        t_gate = best_of(lambda: sim._apply_gate(x, h, n), 7)
        t_np_gate = best_of(numpy_gate, 7)
        print(f"   n = {n}: empty circuit {t_empty * 1e3:7.2f} ms, numpy copy {t_copy * 1e3:7.2f} ms "
              f"({t_copy / t_empty:4.2f}×); _apply_gate H {t_gate * 1e3:7.2f} ms, "
              f"numpy H @ state {t_np_gate * 1e3:7.2f} ms ({t_np_gate / t_gate:4.2f}×)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller sizes")
    quick = parser.parse_args().quick
    print_header("Quantum kernels and fresh state vectors beside their peers",
                 ("numpy", "scipy", "qiskit", "qiskit-machine-learning", "pennylane", "pennylane-lightning",
                  "scikit-learn"), THREADS)
    bench_matrix(quick)
    bench_shadow(quick)
    bench_pipeline(quick)
    bench_fresh_states(quick)


if __name__ == "__main__":
    main()
