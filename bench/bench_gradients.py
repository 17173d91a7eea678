"""Speed of gradient estimation, side by side with PennyLane and qiskit-algorithms.

    make build && PYTHONPATH=build/dev/stage:tools python bench/bench_gradients.py

1. A 40-parameter loss (10 qubits, two layers of RY, a CNOT chain and RX, ⟨Z⟩ on every qubit):
   parameter shift and SPSA against PennyLane's `param_shift` and `spsa_grad` on a
   `default.qubit` subclass and qiskit-algorithms' `ParamShiftEstimatorGradient` and
   `SPSAEstimatorGradient` on a `StatevectorEstimator` subclass; the batch-parallel SPSA of 32
   samples likewise (64 circuits). Every side's backend answers a fixed result without
   simulating (the peers still build and bind their circuits), so the rows time the gradient
   code. Run twice:
   a. the code's own cost: no latency on any side; ratios are like for like;
   b. the latency model, stated as such: every circuit run waits 20 ms. Ours waits for its runs
      concurrently (ideal: three latencies for parameter shift, one for SPSA and for the batch);
      the peers' executors run circuits one after another, so they wait 20 ms per circuit. These
      ratios measure the two execution models on a slow backend, not the code.
2. The same parameter-shift gradient on the Lightning backend at 1000 shots against `param_shift`
   on "lightning.qubit" at 1000 shots, with `diff_method="adjoint"` printed as the exact floor.
3. Overhead on a zero-latency backend returning a fixed result: a 100-parameter parameter-shift
   gradient and one SPSA estimate, against a plain-Python transcription of the same steps.
"""

import asyncio
import logging
import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402

from lumenor.backends.korvain import (BackendCapabilities, BackendType, CircuitBuilder, ExecutionResult,  # noqa: E402
                                      GateType, QuantumBackend)
from lumenor.ml.lorvent import HardwareEfficientQuantumLayer  # noqa: E402
from lumenor.ml.wilvane import ParallelSPSAEstimator  # noqa: E402
from lumenor.ml.xalvorn import SPSAGradientEstimator  # noqa: E402
from lumenor.ml.zelkor import QuantumGradientComputer  # noqa: E402

logging.disable(logging.WARNING)

LATENCY = 0.02
N_QUBITS, LAYERS = 10, 2
N_PARAMS = N_QUBITS * LAYERS * 2
FIXED_EXPECTATION = float(N_QUBITS)  # Σᵢ ⟨Zᵢ⟩ of the fixed all-zeros result
FIXED = ExecutionResult(counts={"0" * N_QUBITS: 1000}, probabilities={"0" * N_QUBITS: 1.0}, total_shots=1000)


class LatencyBackend(QuantumBackend):
    """Every run takes `latency` seconds of waiting and answers a fixed result; counts runs."""

    def __init__(self, latency=LATENCY):
        self.latency, self.runs = latency, 0

    async def initialize(self):
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.runs += 1
        if self.latency:
            await asyncio.sleep(self.latency)
        return FIXED

    def get_capabilities(self):
        return BackendCapabilities(max_qubits=32, supported_gates=list(GateType), backend_type=BackendType.SIMULATOR)

    def get_backend_info(self):
        return {}

    async def close(self):
        pass

    def is_available(self):
        return True


def interface_circuit(theta):
    b = CircuitBuilder(N_QUBITS)
    k = 0
    for _ in range(LAYERS):
        for q in range(N_QUBITS):
            b.ry(q, float(theta[k]))
            k += 1
        for q in range(N_QUBITS - 1):
            b.cnot(q, q + 1)
        for q in range(N_QUBITS):
            b.rx(q, float(theta[k]))
            k += 1
    return b.build()


def z_total(result):
    """Σᵢ ⟨Zᵢ⟩ from the counts: each outcome contributes (n_qubits − 2·ones) per shot."""
    shots = sum(result.counts.values())
    return sum(n * (len(key) - 2 * key.count("1")) for key, n in result.counts.items()) / shots


def best_in_loop(factory, repeat=5):
    """Best wall time of `repeat` awaits of `factory()`, all on one event loop."""
    async def timed():
        best = math.inf
        for _ in range(repeat):
            t0 = time.perf_counter()
            await factory()
            best = min(best, time.perf_counter() - t0)
        return best

    return asyncio.run(timed())


def ratio_line(label, ours, peer):
    return f"    {label:<46} {peer * 1000:9.3f} ms   ratio {peer / ours:6.1f}x"


# ---------------------------------------------------------------------------------------------
# Peers

def pennylane_section(theta, ours_ps, ours_spsa, batch_x, ours_batch, latency):
    import pennylane as qml
    from pennylane.devices import DefaultQubit

    class FixedQubit(DefaultQubit):
        """Answers every expectation with a fixed value, after `latency` seconds per circuit."""

        def execute(self, circuits, execution_config=None):
            single = not isinstance(circuits, (list, tuple))
            batch = [circuits] if single else circuits
            if latency:
                time.sleep(latency * len(batch))
            results = tuple(np.float64(FIXED_EXPECTATION) for _ in batch)
            return results[0] if single else results

    dev = FixedQubit(wires=N_QUBITS)
    tag = latency_tag(latency)

    def ansatz(params):
        k = 0
        for _ in range(LAYERS):
            for q in range(N_QUBITS):
                qml.RY(params[k], wires=q)
                k += 1
            for q in range(N_QUBITS - 1):
                qml.CNOT(wires=[q, q + 1])
            for q in range(N_QUBITS):
                qml.RX(params[k], wires=q)
                k += 1
        return qml.expval(qml.sum(*[qml.PauliZ(q) for q in range(N_QUBITS)]))

    qnode = qml.QNode(ansatz, dev, diff_method=None)
    params = qml.numpy.array(theta, requires_grad=True)
    ps = best_of(lambda: qml.gradients.param_shift(qnode)(params), repeat=1)
    spsa = best_of(lambda: qml.gradients.spsa_grad(qnode, h=0.1, num_directions=1)(params), repeat=3)

    def batch():
        tapes = []
        for _ in batch_x:
            for sign in (1, -1):
                with qml.tape.QuantumTape() as tape:
                    ansatz(theta + sign * 0.1)
                tapes.append(tape)
        qml.execute(tapes, dev, diff_method=None)

    b = best_of(batch, repeat=1)
    print(ratio_line(f"PennyLane param_shift ({tag})", ours_ps, ps))
    print(ratio_line(f"PennyLane spsa_grad ({tag})", ours_spsa, spsa))
    print(ratio_line(f"PennyLane, 64 batch circuits ({tag})", ours_batch, b))


def qiskit_section(theta, ours_ps, ours_spsa, ours_batch, latency):
    try:
        from qiskit import QuantumCircuit
        from qiskit.circuit import ParameterVector
        from qiskit.primitives import StatevectorEstimator
        from qiskit.primitives.containers import DataBin, PubResult
        from qiskit.quantum_info import SparsePauliOp
        from qiskit_algorithms.gradients import ParamShiftEstimatorGradient, SPSAEstimatorGradient
    except ImportError as e:
        print(f"    qiskit-algorithms is not installed beside qiskit 2 here ({e}); its rows are left out")
        return

    class FixedEstimator(StatevectorEstimator):
        """Binds each pub's circuits, then answers a fixed value for each after `latency` seconds."""

        def _run_pub(self, pub):
            bound = pub.parameter_values.bind_all(pub.circuit)
            shape = np.broadcast_shapes(np.shape(bound), pub.observables.shape)
            if latency:
                time.sleep(latency * int(np.prod(shape)))
            evs = np.full(shape, FIXED_EXPECTATION)
            return PubResult(DataBin(evs=evs, stds=np.zeros(shape), shape=shape), metadata={"target_precision": 0.0})

    p = ParameterVector("t", N_PARAMS)
    qc = QuantumCircuit(N_QUBITS)
    k = 0
    for _ in range(LAYERS):
        for q in range(N_QUBITS):
            qc.ry(p[k], q)
            k += 1
        for q in range(N_QUBITS - 1):
            qc.cx(q, q + 1)
        for q in range(N_QUBITS):
            qc.rx(p[k], q)
            k += 1
    obs = SparsePauliOp.from_list([("I" * (N_QUBITS - 1 - q) + "Z" + "I" * q, 1.0) for q in range(N_QUBITS)])
    estimator = FixedEstimator()
    tag = latency_tag(latency)
    ps = best_of(lambda: ParamShiftEstimatorGradient(estimator).run([qc], [obs], [theta]).result(), repeat=1)
    spsa = best_of(lambda: SPSAEstimatorGradient(estimator, epsilon=0.1, seed=1).run([qc], [obs], [theta]).result(),
                   repeat=3)
    b = best_of(lambda: estimator.run([(qc, obs, np.stack([theta + s * 0.1 for _ in range(32) for s in (1, -1)]))])
                .result(), repeat=1)
    print(ratio_line(f"qiskit ParamShiftEstimatorGradient ({tag})", ours_ps, ps))
    print(ratio_line(f"qiskit SPSAEstimatorGradient ({tag})", ours_spsa, spsa))
    print(ratio_line(f"qiskit StatevectorEstimator, 64 circuits ({tag})", ours_batch, b))


# ---------------------------------------------------------------------------------------------
# 1. Latency

async def chained_sleeps(k):
    for _ in range(k):
        await asyncio.sleep(LATENCY)


def latency_tag(latency):
    return f"{latency * 1000:.0f} ms per circuit, serial" if latency else "no latency"


def latency_section(latency):
    if latency:
        print(f"1b. Latency model: {N_PARAMS}-parameter loss, {latency * 1000:.0f} ms per circuit run "
              "(ours concurrent, the peers serial per circuit)")
    else:
        print(f"1a. Code's own cost: {N_PARAMS}-parameter loss, no latency on any side, fixed results")
    theta = np.linspace(-1.0, 1.0, N_PARAMS)
    backend = LatencyBackend(latency)
    computer = QuantumGradientComputer(backend)
    ps = best_in_loop(lambda: computer.compute_gradients(interface_circuit, z_total, theta))
    ps_runs = backend.runs // 5
    backend.runs = 0
    spsa_estimator = SPSAGradientEstimator(backend)
    spsa = best_in_loop(lambda: spsa_estimator.estimate_gradient(interface_circuit, z_total, theta))
    batch_x = np.random.default_rng(1).uniform(size=(32, N_QUBITS))
    batch_estimator = ParallelSPSAEstimator(backend)
    layer = HardwareEfficientQuantumLayer(N_QUBITS, LAYERS, backend)  # 40 parameters, one circuit per sample
    batch = best_in_loop(lambda: batch_estimator.estimate_batch_gradient(layer, batch_x, np.zeros(32), lambda out, y: 0.0))
    # The ideal counts latencies only; the caller's own work (building circuits, losses) and
    # asyncio.run come on top, and are shown measured on their own.
    callbacks_ps = best_of(lambda: [z_total(FIXED) for _ in range(ps_runs)] + [interface_circuit(theta) for _ in range(ps_runs)])
    callbacks_spsa = best_of(lambda: [z_total(FIXED) for _ in range(2)] + [interface_circuit(theta) for _ in range(2)])
    callbacks_batch = best_of(lambda: [layer.build_circuit(x) for x in batch_x for _ in range(2)])
    if not latency:
        for label, t, runs in (("parameter shift", ps, ps_runs), ("SPSA", spsa, 2), ("batch SPSA, B = 32", batch, 64)):
            print(f"    lumenor {label:<38} {t * 1000:9.3f} ms   {runs:3d} runs")
        pennylane_section(theta, ps, spsa, batch_x, batch, latency)
        qiskit_section(theta, ps, spsa, batch, latency)
        return
    # what the event loop itself makes of chained 20 ms sleeps (timer slack), for reference
    floor = {k: best_in_loop(lambda k=k: chained_sleeps(k)) for k in (1, 3)}
    circuit = interface_circuit(theta)
    bare_batch = best_in_loop(lambda: asyncio.gather(*[backend.execute_circuit(circuit) for _ in range(64)]))
    for label, t, stages, runs, own in (("parameter shift", ps, 3, ps_runs, callbacks_ps),
                                        ("SPSA", spsa, 1, 2, callbacks_spsa),
                                        ("batch SPSA, B = 32", batch, 1, 64, callbacks_batch)):
        ideal = stages * latency
        print(f"    lumenor {label:<38} {t * 1000:9.1f} ms   {runs:3d} runs, "
              f"{t / ideal:.3f}x the ideal {ideal * 1000:.0f} ms (target 1.1x); the caller's builds and losses "
              f"take {own * 1000:.1f} ms, {stages} chained sleeps {floor[stages] * 1000:.1f} ms")
    print(f"    (64 bare execute_circuit calls under asyncio.gather take {bare_batch * 1000:.1f} ms on this backend)")
    pennylane_section(theta, ps, spsa, batch_x, batch, latency)
    qiskit_section(theta, ps, spsa, batch, latency)


# ---------------------------------------------------------------------------------------------
# 2. Lightning

def lightning_section():
    import pennylane as qml
    from lumenor.backends.marbrel import LightningBackend
    from lumenor.core import GateType as CoreGate, UnifiedCircuit

    print(f"2. The {N_PARAMS}-parameter gradient on Lightning, 1000 shots per circuit")
    theta = np.linspace(-1.0, 1.0, N_PARAMS)

    def core_circuit(params):
        c = UnifiedCircuit(N_QUBITS)
        k = 0
        for _ in range(LAYERS):
            for q in range(N_QUBITS):
                c.add_gate(CoreGate.RY, targets=[q], parameters={"angle": float(params[k])})
                k += 1
            for q in range(N_QUBITS - 1):
                c.add_gate(CoreGate.CNOT, targets=[q, q + 1])
            for q in range(N_QUBITS):
                c.add_gate(CoreGate.RX, targets=[q], parameters={"angle": float(params[k])})
                k += 1
        return c

    computer = QuantumGradientComputer(LightningBackend())
    holder = {}

    def ours():
        holder["r"] = asyncio.run(computer.compute_gradients(core_circuit, z_total, theta))

    t_ours = best_of(ours, repeat=3)

    def ansatz(params):
        k = 0
        for _ in range(LAYERS):
            for q in range(N_QUBITS):
                qml.RY(params[k], wires=q)
                k += 1
            for q in range(N_QUBITS - 1):
                qml.CNOT(wires=[q, q + 1])
            for q in range(N_QUBITS):
                qml.RX(params[k], wires=q)
                k += 1
        return qml.expval(qml.sum(*[qml.PauliZ(q) for q in range(N_QUBITS)]))

    params = qml.numpy.array(theta, requires_grad=True)
    shots_dev = qml.device("lightning.qubit", wires=N_QUBITS)
    sampled = qml.set_shots(qml.QNode(ansatz, shots_dev, diff_method=None), shots=1000) \
        if hasattr(qml, "set_shots") else qml.QNode(ansatz, qml.device("lightning.qubit", wires=N_QUBITS, shots=1000))
    t_ps = best_of(lambda: qml.gradients.param_shift(sampled)(params), repeat=3)
    exact = qml.QNode(ansatz, qml.device("lightning.qubit", wires=N_QUBITS), diff_method="adjoint")
    t_adj = best_of(lambda: qml.grad(exact)(params), repeat=3)
    reference = qml.grad(exact)(params)
    err = float(np.max(np.abs(holder["r"].gradients - reference)))
    print(f"    lumenor parameter shift (LightningBackend)     {t_ours * 1000:9.1f} ms   "
          f"max |error| vs adjoint {err:.3f} (shot noise)")
    print(ratio_line("PennyLane param_shift (lightning.qubit)", t_ours, t_ps))
    print(f"    PennyLane adjoint, exact (floor, no target)    {t_adj * 1000:9.1f} ms")


# ---------------------------------------------------------------------------------------------
# 3. Overhead, against a plain-Python transcription

class PyComputer:
    def __init__(self, backend, shift=math.pi / 2):
        self.backend, self.shift = backend, shift

    async def _single(self, build, loss, params, i):
        plus = params.copy()
        plus[i] += self.shift
        lp = loss(await self.backend.execute_circuit(build(plus)))
        minus = params.copy()
        minus[i] -= self.shift
        lm = loss(await self.backend.execute_circuit(build(minus)))
        return (lp - lm) / (2 * math.sin(self.shift)), 2

    async def compute_gradients(self, build, loss, params, frozen=None):
        start = time.time()
        grads = np.zeros_like(params)
        frozen = set(frozen or [])
        idx = [i for i in range(len(params)) if i not in frozen]
        results = await asyncio.gather(*[self._single(build, loss, params, i) for i in idx])
        count = 0
        for i, (g, c) in zip(idx, results):
            grads[i] = g
            count += c
        value = loss(await self.backend.execute_circuit(build(params)))
        count += 1
        ms = (time.time() - start) * 1000
        logging.getLogger("bench.zelkor").debug(f"Computed {len(idx)} gradients with {count} circuit executions in {ms:.2f}ms")
        return grads, value, count, ms


class PySPSA:
    def __init__(self, backend):
        self.backend, self.iteration = backend, 0

    async def estimate_gradient(self, build, loss, params, shots=1000):
        start = time.time()
        k = self.iteration + 1
        c = max(0.1 / k ** 0.101, 1e-4)
        a = 0.01 / k ** 0.602
        delta = np.random.choice([-1, 1], size=len(params))
        plus, minus = params + c * delta, params - c * delta
        cp, cm = build(plus), build(minus)
        logging.getLogger("bench.xalvorn").debug(f"SPSA iteration {self.iteration}: Executing 2 circuits with c_k={c:.6f}")
        rp, rm = await asyncio.gather(self.backend.execute_circuit(cp, shots=shots),
                                      self.backend.execute_circuit(cm, shots=shots))
        lp, lm = loss(rp), loss(rm)
        grad = (lp - lm) / (2 * c) * delta
        value = (lp + lm) / 2
        self.iteration += 1
        ms = (time.time() - start) * 1000
        logging.getLogger("bench.xalvorn").info(
            f"SPSA gradient computed: loss={value:.4f}, ||∇||={np.linalg.norm(grad):.4f}, time={ms:.2f}ms, circuits=2")
        return grad, value, {"iteration": self.iteration, "c_k": c, "a_k": a}


def overhead_section():
    print("3. Overhead on a zero-latency backend with a fixed result")
    backend = LatencyBackend(latency=0.0)
    theta = np.linspace(-1, 1, 100)
    build = lambda p: None
    loss = lambda r: 0.5

    async def loop_of(fn, count):
        for _ in range(count):
            await fn()

    computer, py_computer = QuantumGradientComputer(backend), PyComputer(backend)
    reps = 200
    ours = best_of(lambda: asyncio.run(loop_of(lambda: computer.compute_gradients(build, loss, theta), reps))) / reps
    py = best_of(lambda: asyncio.run(loop_of(lambda: py_computer.compute_gradients(build, loss, theta), reps))) / reps
    print(f"    lumenor 100-parameter parameter shift          {ours * 1e3:9.3f} ms")
    print(f"    plain Python transcription                     {py * 1e3:9.3f} ms   ratio {py / ours:6.1f}x (target 3x)")
    spsa, py_spsa = SPSAGradientEstimator(backend), PySPSA(backend)
    theta = np.linspace(-1, 1, 40)
    reps = 2000
    ours = best_of(lambda: asyncio.run(loop_of(lambda: spsa.estimate_gradient(build, loss, theta), reps))) / reps
    py = best_of(lambda: asyncio.run(loop_of(lambda: py_spsa.estimate_gradient(build, loss, theta), reps))) / reps
    print(f"    lumenor one SPSA estimate (40 parameters)      {ours * 1e3:9.3f} ms")
    print(f"    plain Python transcription                     {py * 1e3:9.3f} ms   ratio {py / ours:6.1f}x (target 3x)")


if __name__ == "__main__":
    print_header(__doc__.splitlines()[0], peers=["numpy", "pennylane", "pennylane-lightning", "qiskit", "qiskit-algorithms"], threads=THREADS)
    latency_section(0.0)
    latency_section(LATENCY)
    lightning_section()
    overhead_section()
