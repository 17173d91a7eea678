"""Speed of the variational algorithms and the optimisation loop against their peers, printed
side by side in one run.

    PYTHONPATH=build/dev/stage python bench/bench_algorithms.py [--quick]

1. one energy: ``CALVENOR._compute_expectation`` on ``create_hardware_efficient_ansatz(n, 2)`` with a
   transverse-field Ising Hamiltonian (n ZZ and n X terms), n = 4 to 20, against a PennyLane QNode
   ``qml.expval(H)`` on "lightning.qubit", Qiskit's ``StatevectorEstimator``, qiskit-aer's
   ``EstimatorV2`` and qsimcirq's ``simulate_expectation_values`` (RY and RZ angles negated for the
   peers, whose rotations turn the other way). Energies agree to 1e-10 (1e-5 for qsim's single
   precision). Target: ahead of every peer, 10× the fastest up to n = 12.
2. a whole eigensolver run, COBYLA with 200 evaluations on 8 qubits from one start vector:
   ``CALVENOR.run`` against qiskit-algorithms' ``VQE`` on ``StatevectorEstimator`` and a PennyLane
   QNode under ``scipy.optimize.minimize``.
3. ``ULMERIC.run`` on seeded random 3-regular graphs (n = 8, 12, 16; p = 1 and 3; 1000 shots;
   COBYLA with 50 iterations): time per objective call and approximation ratio (cut of the
   returned bit string over the maximum cut), against qiskit-algorithms' ``QAOA`` on
   ``StatevectorSampler`` (8 calls only at 16 qubits, where one takes seconds) and a PennyLane
   ``qml.qaoa`` circuit on "lightning.qubit" with shots.
   Target: 10× the fastest peer per objective call.
4. an Adam step on 10^6 values against a numpy transcription and ``torch.optim.Adam``, and the
   loop's cost per iteration against a Python transcription of the loop, checker and rule.
"""

import argparse
import gc
import math
import time
import warnings

from timing import pin_threads, print_header

THREADS = pin_threads()  # before numpy and the peers start their pools

import cirq  # noqa: E402
import networkx as nx  # noqa: E402
import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
import qsimcirq  # noqa: E402
import sympy  # noqa: E402
import torch  # noqa: E402
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.circuit import ParameterVector  # noqa: E402
from qiskit.primitives import StatevectorEstimator, StatevectorSampler  # noqa: E402
from qiskit.quantum_info import SparsePauliOp  # noqa: E402
from qiskit.transpiler import generate_preset_pass_manager  # noqa: E402
from qiskit_aer.primitives import EstimatorV2 as AerEstimator  # noqa: E402
from qiskit_algorithms import QAOA, VQE  # noqa: E402
from qiskit_algorithms.optimizers import COBYLA  # noqa: E402
from scipy.optimize import minimize  # noqa: E402

from lumenor.algorithms.calvenor import CALVENOR, create_hardware_efficient_ansatz  # noqa: E402
from lumenor.algorithms.ulmeric import ULMERIC, create_maxcut_hamiltonian  # noqa: E402
from lumenor.workflows.yandrove import ConvergenceChecker, OptimizationLoop, ParameterUpdate  # noqa: E402

warnings.simplefilter("ignore")


def best_of(fn, repeat=5, floor=0.02):
    """Best time per call over `repeat` rounds, each looping long enough (≥ `floor` s) for the
    clock, with the cyclic collector paused as timeit does."""
    t0 = time.perf_counter()
    fn()
    number = max(1, math.ceil(floor / max(time.perf_counter() - t0, 1e-9)))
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


def once(fn):
    gc.collect()
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def ms(t):
    return f"{t * 1e3:9.3f}"


# --- shared problem forms ------------------------------------------------------------------

def tfim(n, j=1.0, h=0.7):
    terms = []
    for q in range(n):
        s = ["I"] * n
        s[q] = "Z"
        s[(q + 1) % n] = "Z"
        terms.append((-j, "".join(s)))
    for q in range(n):
        s = ["I"] * n
        s[q] = "X"
        terms.append((-h, "".join(s)))
    return terms


def qiskit_observable(terms):
    return SparsePauliOp([p[::-1] for _, p in terms], [c for c, _ in terms])


def pennylane_hamiltonian(terms):
    ops = []
    for _, p in terms:
        factors = [{"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ}[ch](q) for q, ch in enumerate(p) if ch != "I"]
        ops.append(qml.prod(*factors) if len(factors) > 1 else factors[0])
    return qml.Hamiltonian([c for c, _ in terms], ops)


def cirq_observable(terms, qubits):
    total = 0
    for c, p in terms:
        term = cirq.PauliString({qubits[q]: {"X": cirq.X, "Y": cirq.Y, "Z": cirq.Z}[ch] for q, ch in enumerate(p) if ch != "I"})
        total = total + c * term
    return total


def hea_qiskit(n, layers):
    theta = ParameterVector("t", 2 * n * layers)
    qc = QuantumCircuit(n)
    k = 0
    for _ in range(layers):
        for q in range(n):
            qc.ry(-theta[k], q)
            qc.rz(-theta[k + 1], q)
            k += 2
        for q in range(n - 1):
            qc.cx(q, q + 1)
    return qc


def hea_pennylane(params, n, layers):
    k = 0
    for _ in range(layers):
        for q in range(n):
            qml.RY(-params[k], wires=q)
            qml.RZ(-params[k + 1], wires=q)
            k += 2
        for q in range(n - 1):
            qml.CNOT(wires=[q, q + 1])


def hea_cirq(n, layers):
    qubits = cirq.LineQubit.range(n)
    symbols = sympy.symbols(f"t0:{2 * n * layers}")
    ops, k = [], 0
    for _ in range(layers):
        for q in range(n):
            ops.append(cirq.ry(-symbols[k])(qubits[q]))
            ops.append(cirq.rz(-symbols[k + 1])(qubits[q]))
            k += 2
        for q in range(n - 1):
            ops.append(cirq.CNOT(qubits[q], qubits[q + 1]))
    return cirq.Circuit(ops), qubits, symbols


# --- 1. one energy --------------------------------------------------------------------------

def bench_expectation(quick):
    print("1. one energy: hardware-efficient ansatz (2 layers), TFIM with n ZZ + n X terms; ms per call")
    print(f"   {'n':>3} {'lumenor':>9} {'lightning':>9} {'qiskit':>9} {'aer':>9} {'qsim':>9}   "
          f"{'vs fastest':>10}  energies agree")
    sizes = [4, 8, 12, 16] if quick else [4, 8, 12, 16, 20]
    for n in sizes:
        layers = 2
        terms = tfim(n)
        p = np.random.default_rng(n).uniform(0, 2 * np.pi, 2 * n * layers)
        v = CALVENOR(terms, create_hardware_efficient_ansatz(n, layers))
        ours = v._compute_expectation(p)
        t_ours = best_of(lambda: v._compute_expectation(p))

        dev = qml.device("lightning.qubit", wires=n)
        H = pennylane_hamiltonian(terms)

        @qml.qnode(dev)
        def qnode(params):
            hea_pennylane(params, n, layers)
            return qml.expval(H)
        e_pl = float(qnode(p))
        t_pl = best_of(lambda: qnode(p), repeat=3)

        qc = hea_qiskit(n, layers)
        obs = qiskit_observable(terms)
        est = StatevectorEstimator()
        e_qk = float(est.run([(qc, obs, p)]).result()[0].data.evs)
        t_qk = best_of(lambda: est.run([(qc, obs, p)]).result(), repeat=3)

        aer = AerEstimator()
        e_aer = float(aer.run([(qc, obs, p)]).result()[0].data.evs)
        t_aer = best_of(lambda: aer.run([(qc, obs, p)]).result(), repeat=3)

        circuit, qubits, symbols = hea_cirq(n, layers)
        observable = cirq_observable(terms, qubits)
        sim = qsimcirq.QSimSimulator()
        resolver = cirq.ParamResolver(dict(zip(symbols, p)))
        e_qs = float(np.real(sim.simulate_expectation_values(circuit, observable, resolver)[0]))
        t_qs = best_of(lambda: sim.simulate_expectation_values(circuit, observable, resolver), repeat=3)

        agree = all(abs(e - ours) < 1e-10 for e in (e_pl, e_qk, e_aer)) and abs(e_qs - ours) < 1e-5
        fastest = min(t_pl, t_qk, t_aer, t_qs)
        print(f"   {n:>3} {ms(t_ours)} {ms(t_pl)} {ms(t_qk)} {ms(t_aer)} {ms(t_qs)}   {fastest / t_ours:>9.1f}×  "
              f"{'yes' if agree else 'NO'} ({ours:.6f})")


# --- 2. a whole eigensolver run ---------------------------------------------------------------

def bench_vqe_run():
    n, layers, evals = 8, 2, 200
    terms = tfim(n)
    x0 = np.random.default_rng(5).uniform(0, 2 * np.pi, 2 * n * layers)
    print(f"\n2. whole eigensolver run: n = {n}, COBYLA, {evals} evaluations, one start vector; s per run")

    v = CALVENOR(terms, create_hardware_efficient_ansatz(n, layers), max_iterations=evals)
    t_ours, r = once(lambda: v.run(x0.copy()))

    vqe = VQE(StatevectorEstimator(), hea_qiskit(n, layers), COBYLA(maxiter=evals), initial_point=x0.copy())
    t_qk, rq = once(lambda: vqe.compute_minimum_eigenvalue(qiskit_observable(terms)))

    dev = qml.device("lightning.qubit", wires=n)
    H = pennylane_hamiltonian(terms)

    @qml.qnode(dev)
    def qnode(params):
        hea_pennylane(params, n, layers)
        return qml.expval(H)
    t_pl, rp = once(lambda: minimize(lambda x: float(qnode(x)), x0.copy(), method="COBYLA",
                                     options={"maxiter": evals}, tol=1e-6))
    print(f"   {'':>22} {'seconds':>9} {'evaluations':>12} {'energy':>11} {'vs ours':>8}")
    print(f"   {'CALVENOR.run':>22} {t_ours:9.3f} {r.n_iterations:>12} {r.eigenvalue:>11.6f} {'':>8}")
    print(f"   {'qiskit VQE':>22} {t_qk:9.3f} {rq.cost_function_evals:>12} {rq.eigenvalue.real:>11.6f} {t_qk / t_ours:>7.1f}×")
    print(f"   {'PennyLane + scipy':>22} {t_pl:9.3f} {rp.nfev:>12} {rp.fun:>11.6f} {t_pl / t_ours:>7.1f}×")


# --- 3. ULMERIC runs --------------------------------------------------------------------------

def cut_values(n, edges):
    """The cut size of every bit string, index k holding qubit i in bit i."""
    k = np.arange(2 ** n)
    bits = (k[:, None] >> np.arange(n)) & 1
    return sum((bits[:, i] != bits[:, j]).astype(int) for i, j in edges)


def bench_qaoa(quick):
    print("\n3. ULMERIC.run on random 3-regular graphs, 1000 shots, COBYLA 50 iterations:"
          " ms per objective call (approximation ratio)")
    print(f"   {'n':>3} {'p':>2} {'lumenor':>16} {'qiskit QAOA':>18} {'PennyLane':>18} {'vs fastest':>11}")
    cases = [(8, 1), (8, 3), (12, 1), (12, 3)] + ([] if quick else [(16, 1), (16, 3)])
    for n, p in cases:
        graph = nx.random_regular_graph(3, n, seed=n)
        edges = [tuple(e) for e in graph.edges()]
        cuts = cut_values(n, edges)
        best = cuts.max()
        x0 = np.random.default_rng(n + p).uniform(0, 2 * np.pi, 2 * p)

        def cut_of(bits):  # qubit 0 first
            return sum(bits[i] != bits[j] for i, j in edges)

        u = ULMERIC(create_maxcut_hamiltonian(edges), n_layers=p, max_iterations=50)
        np.random.seed(0)
        t, r = once(lambda: u.run(x0.copy(), n_shots=1000))
        ours = (t / (r.n_iterations + 1), cut_of(r.optimal_solution) / best)

        # qiskit's QAOA: its cost operator is the sum of Z_i Z_j (with +1/2 weights as ours); the
        # ansatz is transpiled to rzz, rx and h once (else each call exponentiates sparse
        # matrices). From 16 qubits a call takes seconds, so its run stops after 8 calls there.
        op = SparsePauliOp([c[::-1] for _, c in create_maxcut_hamiltonian(edges)], [0.5] * len(edges))
        pm = generate_preset_pass_manager(optimization_level=1, basis_gates=["h", "rx", "rz", "cx", "rzz"])
        qaoa = QAOA(StatevectorSampler(default_shots=1000, seed=1), COBYLA(maxiter=50 if n < 16 else 8), reps=p,
                    initial_point=x0.copy(), transpiler=pm)
        t, rq = once(lambda: qaoa.compute_minimum_eigenvalue(op))
        qk = (t / (rq.cost_function_evals + 1), cut_of(rq.best_measurement["bitstring"][::-1]) / best)

        cost_h, mixer_h = qml.qaoa.maxcut(graph)
        dev = qml.device("lightning.qubit", wires=n)

        def layers(params):
            for w in range(n):
                qml.Hadamard(wires=w)
            for layer in range(p):
                qml.qaoa.cost_layer(params[2 * layer + 1], cost_h)
                qml.qaoa.mixer_layer(params[2 * layer], mixer_h)

        @qml.set_shots(1000)
        @qml.qnode(dev)
        def cost(params):
            layers(params)
            return qml.expval(cost_h)

        @qml.set_shots(1000)
        @qml.qnode(dev)
        def counts(params):
            layers(params)
            return qml.counts()

        def pl_run():
            res = minimize(lambda x: float(cost(x)), x0.copy(), method="COBYLA", options={"maxiter": 50}, tol=1e-6)
            found = max(counts(res.x).items(), key=lambda kv: kv[1])[0]  # wire 0 first
            return res, found
        t, (rp, found) = once(pl_run)
        pl = (t / (rp.nfev + 1), cut_of(found) / best)
        fastest = min(qk[0], pl[0])
        print(f"   {n:>3} {p:>2} {ms(ours[0])} ({ours[1]:.2f}) {ms(qk[0])} ({qk[1]:.2f})"
              f" {ms(pl[0])} ({pl[1]:.2f}) {fastest / ours[0]:>10.1f}×")


# --- 4. Adam and the loop ----------------------------------------------------------------------

def numpy_adam(state, params, grads, lr=0.01):
    if state.get("m") is None:
        state["m"], state["v"], state["t"] = np.zeros_like(params), np.zeros_like(params), 0
    state["t"] += 1
    state["m"] = 0.9 * state["m"] + (1 - 0.9) * grads
    state["v"] = 0.999 * state["v"] + (1 - 0.999) * grads ** 2
    m_hat = state["m"] / (1 - 0.9 ** state["t"])
    v_hat = state["v"] / (1 - 0.999 ** state["t"])
    return params - lr * m_hat / (np.sqrt(v_hat) + 1e-8)


class PyChecker:
    def __init__(self, tolerance=1e-6, patience=10):
        self.tolerance, self.patience = tolerance, patience
        self.best_loss, self.no_improvement_count, self.loss_history = float("inf"), 0, []

    def check(self, loss, parameters=None, gradients=None):
        self.loss_history.append(float(loss))
        if loss < self.best_loss - self.tolerance:
            self.best_loss, self.no_improvement_count = loss, 0
        else:
            self.no_improvement_count += 1
        if self.no_improvement_count >= self.patience:
            return True
        if len(self.loss_history) >= 2 and abs(self.loss_history[-1] - self.loss_history[-2]) < self.tolerance:
            return True
        return False


class PyUpdate:
    def __init__(self, learning_rate=0.01):
        self.learning_rate = learning_rate

    def update(self, parameters, gradients=None, loss_change=None):
        if gradients is None:
            raise ValueError("Gradient descent requires gradients")
        return parameters - self.learning_rate * gradients


def py_loop(loss_function, updater, checker, max_iterations, initial, gradient_function):
    parameters = initial.copy()
    history = []
    for iteration in range(max_iterations):
        loss = loss_function(parameters)
        history.append(loss)
        gradients = gradient_function(parameters)
        if checker.check(loss, parameters, gradients):
            break
        parameters = updater.update(parameters, gradients=gradients)
    return {"parameters": parameters, "loss": history[-1] if history else None, "loss_history": history,
            "iterations": len(history), "converged": False}


def bench_loop():
    print("\n4. update rules and the loop")
    rng = np.random.default_rng(0)
    params, grads = rng.normal(size=10 ** 6), rng.normal(size=10 ** 6)
    ours = ParameterUpdate(0.01, "adam")
    ours.update(params, grads)
    state = {}
    numpy_adam(state, params, grads)
    tp = torch.tensor(params, requires_grad=True)
    opt = torch.optim.Adam([tp], lr=0.01)
    tp.grad = torch.tensor(grads)
    opt.step()
    t_ours = best_of(lambda: ours.update(params, grads))
    t_np = best_of(lambda: numpy_adam(state, params, grads))
    t_torch = best_of(opt.step)
    print(f"   Adam step on 10^6 values, ms: lumenor {ms(t_ours)}  numpy {ms(t_np)} ({t_np / t_ours:.1f}×)"
          f"  torch.optim.Adam {ms(t_torch)} ({t_torch / t_ours:.1f}×)")

    x0 = np.zeros(4)
    target = np.arange(4.0)
    loss = lambda x: 1.0  # noqa: E731  constant: the loop's own cost dominates
    grad = lambda x: target  # noqa: E731
    iterations = 2000

    def ours_loop():
        checker = ConvergenceChecker(tolerance=-1.0, patience=10 ** 9)
        return OptimizationLoop(loss, ParameterUpdate(0.01), checker, iterations).run(x0, grad)

    def python_loop():
        return py_loop(loss, PyUpdate(0.01), PyChecker(tolerance=-1.0, patience=10 ** 9), iterations, x0, grad)
    assert ours_loop()["iterations"] == python_loop()["iterations"] == iterations
    t_ours = best_of(ours_loop, repeat=3) / iterations
    t_py = best_of(python_loop, repeat=3) / iterations
    print(f"   loop per iteration (4 values, gradient descent, default checks), µs: lumenor {t_ours * 1e6:.2f}"
          f"  Python transcription {t_py * 1e6:.2f} ({t_py / t_ours:.1f}×)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes")
    parser.add_argument("--only", type=int, choices=[1, 2, 3, 4], help="one section")
    args = parser.parse_args()
    print_header(__doc__.splitlines()[0], peers=["pennylane", "qiskit", "qiskit-aer", "qiskit-algorithms", "cirq-core", "qsimcirq", "torch", "scipy", "networkx"], threads=THREADS)
    torch.set_num_threads(THREADS)
    sections = [lambda: bench_expectation(args.quick), bench_vqe_run, lambda: bench_qaoa(args.quick), bench_loop]
    for k, section in enumerate(sections, 1):
        if args.only in (None, k):
            section()


if __name__ == "__main__":
    main()
