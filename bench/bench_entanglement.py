"""Entanglement measures and tomography against qiskit.quantum_info, numpy and QuTiP.

    PYTHONPATH=build/dev/stage python bench/bench_entanglement.py

Prints the best time of each operation and the peer's time divided by ours (above 1: ours is
faster). Every peer does the same work in the form its users would write it: numpy's entropy
of entanglement of a vector is the SVD of the vector reshaped to dim_a x dim_b (no d x d
density matrix), QuTiP's rows are its own functions on Qobj (timed when QuTiP is installed).
Every thread pool runs one thread: on a loaded machine threaded LAPACK calls on small matrices
take 100x longer and would time the scheduler instead of the code.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()

import numpy as np  # noqa: E402

from qiskit.quantum_info import DensityMatrix, concurrence as qk_conc, partial_trace as qk_ptrace  # noqa: E402
from qiskit.quantum_info import state_fidelity as qk_fid, PTM, Operator  # noqa: E402
import scipy.linalg  # noqa: E402

from lumenor.entanglement import measures as M, verification as V  # noqa: E402
from lumenor.tomography import wistrel as S, zelvanor as Z  # noqa: E402

try:
    import qutip
except ImportError:
    qutip = None

rng = np.random.default_rng(0)


def rdm(d, rank=None):
    g = rng.normal(size=(d, rank or d)) + 1j * rng.normal(size=(d, rank or d))
    r = g @ g.conj().T
    return r / np.trace(r)


def loops_partial_transpose(state, da, db):
    out = np.zeros_like(state)
    for i in range(da):
        for j in range(da):
            for k in range(db):
                for l in range(db):
                    out[i * db + k, j * db + l] = state[j * db + k, i * db + l]
    return out


def loops_partial_trace(state, da, db):
    out = np.zeros((da, da), dtype=complex)
    for i in range(da):
        for j in range(da):
            for k in range(db):
                out[i, j] += state[i * db + k, j * db + k]
    return out


def add_qutip(peers, fn, rep):
    """QuTiP's time of `fn` among the peers, when QuTiP is installed and has the function."""
    if qutip is None:
        return
    try:
        fn()
    except AttributeError as e:  # a function this QuTiP version does not have
        print(f"  (qutip row skipped: {e})")
        return
    peers.append(("qutip", best_of(fn, rep)))


def row(name, ours, peers):
    parts = [f"{name:<44} ours {ours * 1e3:9.3f} ms"]
    for pname, t in peers:
        parts.append(f"{pname} {t * 1e3:9.3f} ms ({t / ours:6.1f}x)")
    print("  ".join(parts))


def bench_bipartite():
    print("== partial transpose / trace / negativity / entropy ==")
    for n in (2, 4, 6, 8, 10, 12):
        d = 2 ** n
        da = 2 ** (n // 2)
        db = d // da
        rho = rdm(d, 4) if n >= 10 else rdm(d)
        psi = rng.normal(size=d) + 1j * rng.normal(size=d)
        psi /= np.linalg.norm(psi)
        rep = 3 if n >= 10 else 20
        rho_q = qutip.Qobj(rho, dims=[[da, db], [da, db]]) if qutip else None
        t = best_of(lambda: M.partial_transpose(rho, da, db), rep)
        peers = [("numpy", best_of(lambda: rho.reshape(da, db, da, db).transpose(2, 1, 0, 3).reshape(d, d).copy(), rep))]
        add_qutip(peers, lambda: qutip.partial_transpose(rho_q, [1, 0]), rep)
        if n <= 8:
            peers.append(("loops", best_of(lambda: loops_partial_transpose(rho, da, db), 1)))
        row(f"partial_transpose {n}q", t, peers)
        t = best_of(lambda: M.partial_trace(rho, da, db), rep)
        peers = [("numpy", best_of(lambda: np.einsum("ikjk->ij", rho.reshape(da, db, da, db)), rep))]
        if n <= 10:
            peers.append(("qiskit", best_of(lambda: qk_ptrace(rho, list(range(n - n // 2))), rep)))
        add_qutip(peers, lambda: rho_q.ptrace(0), rep)
        if n <= 8:
            peers.append(("loops", best_of(lambda: loops_partial_trace(rho, da, db), 1)))
        row(f"partial_trace {n}q", t, peers)
        if n <= 10:
            t = best_of(lambda: M.negativity(rho), 5)
            peers = [("numpy", best_of(lambda: np.abs(np.linalg.eigvalsh(
                rho.reshape(da, db, da, db).transpose(2, 1, 0, 3).reshape(d, d))).sum(), 5))]
            add_qutip(peers, lambda: qutip.negativity(rho_q, 0), 5)
            row(f"negativity {n}q", t, peers)
        t = best_of(lambda: M.entropy_of_entanglement(psi), rep)

        def np_entropy():
            # the Schmidt coefficients: singular values of the amplitudes as a dim_a x dim_b matrix
            p = np.linalg.svd(psi.reshape(da, db), compute_uv=False) ** 2
            p = p[p > 1e-10]
            return -(p * np.log2(p)).sum()
        peers = [("numpy svd", best_of(np_entropy, rep))]
        if qutip:
            ket = qutip.Qobj(psi.reshape(d, 1), dims=[[da, db], [1, 1]])
            add_qutip(peers, lambda: qutip.entropy_vn(ket.ptrace(0), base=2), rep)
        row(f"entropy_of_entanglement (vector) {n}q", t, peers)


def bench_concurrence():
    print("== concurrence of 10^4 random 4x4 states ==")
    states = [rdm(4) for _ in range(10000)]
    t = best_of(lambda: [M.concurrence(s) for s in states], 1)
    peers = [("qiskit", best_of(lambda: [qk_conc(s) for s in states], 1))]
    if qutip:
        q_states = [qutip.Qobj(s, dims=[[2, 2], [2, 2]]) for s in states]
        add_qutip(peers, lambda: [qutip.concurrence(s) for s in q_states], 1)
    row("concurrence x 1e4", t, peers)


def bench_fidelity():
    print("== state_fidelity ==")
    for n in (4, 6, 8, 10):
        d = 2 ** n
        psi = rng.normal(size=d) + 1j * rng.normal(size=d)
        psi /= np.linalg.norm(psi)
        a, b = rdm(d), rdm(d)
        rep = 2 if n >= 10 else 5
        t = best_of(lambda: V.state_fidelity(psi, a), rep)
        peers = [("qiskit", best_of(lambda: qk_fid(psi, DensityMatrix(a), validate=False), rep))]
        if qutip:
            ket, a_q, b_q = qutip.Qobj(psi.reshape(d, 1)), qutip.Qobj(a), qutip.Qobj(b)
            add_qutip(peers, lambda: qutip.fidelity(ket, a_q), rep)
        row(f"pure-mixed {n}q", t, peers)
        t = best_of(lambda: V.state_fidelity(a, b), rep)

        def sq():
            s = scipy.linalg.sqrtm(a)
            return np.trace(scipy.linalg.sqrtm(s @ b @ s)).real ** 2
        peers = [("scipy sqrtm", best_of(sq, rep))]
        if n <= 8:
            peers.append(("qiskit", best_of(lambda: qk_fid(DensityMatrix(a), DensityMatrix(b), validate=False), rep)))
        if qutip:
            # qutip.fidelity is the square root of ours: the same work
            add_qutip(peers, lambda: qutip.fidelity(a_q, b_q), rep)
        row(f"mixed-mixed {n}q", t, peers)


def numpy_mle(meas, n, max_iter=100000):
    """The RρR iteration transcribed with dense projectors."""
    proj = {"Z": [np.diag([1, 0]), np.diag([0, 1])],
            "X": [np.full((2, 2), 0.5), np.array([[0.5, -0.5], [-0.5, 0.5]])],
            "Y": [np.array([[0.5, -0.5j], [0.5j, 0.5]]), np.array([[0.5, 0.5j], [-0.5j, 0.5]])]}
    ops = []
    for b, p in meas.items():
        for o in range(2 ** n):
            m = np.eye(1)
            for q, letter in enumerate(b):
                m = np.kron(m, proj[letter][(o >> (n - 1 - q)) & 1])
            ops.append((p[o], m))
    rho = np.eye(2 ** n) / 2 ** n
    for _ in range(max_iter):
        R = sum(p / np.trace(m @ rho).real * m for p, m in ops if p > 0)
        nxt = R @ rho @ R
        nxt /= np.trace(nxt)
        done = np.linalg.norm(nxt - rho) < 1e-12
        rho = nxt
        if done:
            break
    return rho


def bench_tomography():
    import itertools
    print("== MLE with all 3^n bases (a random mixed state) ==")
    for n in (2, 3, 4, 5):
        rho = rdm(2 ** n, 2 ** n)
        meas = {}
        P = {"Z": np.eye(2), "X": np.array([[1, 1], [1, -1]]) / np.sqrt(2),
             "Y": np.array([[1, -1j], [1, 1j]]) / np.sqrt(2)}
        for b in itertools.product("ZXY", repeat=n):
            u = np.eye(1)
            for letter in b:
                u = np.kron(u, P[letter])
            meas["".join(b)] = np.real(np.diag(u @ rho @ u.conj().T))
        t = best_of(lambda: S.maximum_likelihood_estimation(meas, n), 1)
        peers = []
        if n <= 3:
            peers.append(("numpy RrR", best_of(lambda: numpy_mle(meas, n), 1)))
        row(f"mle {n}q", t, peers)
    print("== process tomography ==")
    H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    cx = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
    for n, u in ((1, H), (2, cx)):
        t = best_of(lambda: Z.reconstruct_process(lambda r: u @ r @ u.conj().T, n), 5)
        row(f"reconstruct_process {n}q", t, [("qiskit PTM(Operator)", best_of(lambda: PTM(Operator(u)), 5))])


if __name__ == "__main__":
    print_header("Entanglement measures, fidelities and tomography beside their peers",
                 ("numpy", "scipy", "qiskit", "qutip"), THREADS)
    bench_bipartite()
    bench_concurrence()
    bench_fidelity()
    bench_tomography()
