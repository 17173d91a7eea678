"""Speed of the framework layers, against the named peers, printed as ratios.

    PYTHONPATH=build/dev/stage:tools python bench/bench_frameworks.py [--quick]

1. One PyTorch training step (forward, backward, optimiser step; batch 32) of QuantumLinear at
   4 to 10 qubits with 8 to 60 angles, against PennyLane's TorchLayer on lightning.qubit
   (parameter shift and adjoint) and Qiskit Machine Learning's TorchConnector over an
   EstimatorQNN, all on the same circuit (amplitude embedding, RY/RZ layers, all-pairs CNOTs,
   X/Y/Z expectations of every qubit). Target: faster than each at every size.
2. One Keras training step of QuantumLayer (forward plus two SPSA passes, batch 32, n = 4 and 8)
   against a Keras layer over a lightning.qubit QNode (interface "tf") with the same circuit and
   the same SPSA step. Target: at least 5x.
3. PyTorchCircuitExecutor.execute with an instant backend (bind, key, cached compile) at 10
   qubits and 64 parameters, against a plain-Python transcription of the same steps.
   Target: at least 5x.
"""

import argparse
import asyncio
import hashlib
import math
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

# Lightning's OpenMP threads spin against each other on a shared machine and make a 4-qubit
# circuit take hundreds of milliseconds; one thread is its fastest setting at these sizes.
THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import torch  # noqa: E402

from lumenor.torch.arkvellin import QuantumLinear  # noqa: E402

BATCH = 32


def ratio_line(label, ours, peers):
    parts = [f"{label:<28} ours {ours * 1e3:9.2f} ms"]
    for name, t in peers:
        parts.append(f"{name} {t * 1e3:10.2f} ms ({t / ours:7.1f}x)" if t is not None else f"{name} not run")
    print("  ".join(parts))


# ---------------------------------------------------------------------------------------------
# 1. PyTorch training step

def circuit_ops(qml, n, layers, theta):
    k = 0
    for _ in range(layers):
        for q in range(n):
            qml.RY(theta[k], wires=q)
            qml.RZ(theta[k + 1], wires=q)
            k += 2
        for i in range(n):
            for j in range(i + 1, n):
                qml.CNOT(wires=[i, j])


def observables(qml, n):
    return ([qml.expval(qml.PauliX(q)) for q in range(n)] + [qml.expval(qml.PauliY(q)) for q in range(n)]
            + [qml.expval(qml.PauliZ(q)) for q in range(n)])


def pennylane_torch_layer(n, layers, diff_method):
    import pennylane as qml
    dev = qml.device("lightning.qubit", wires=n)

    @qml.qnode(dev, interface="torch", diff_method=diff_method)
    def node(inputs, weights):
        qml.AmplitudeEmbedding(inputs, wires=range(n), normalize=True, pad_with=0.0)
        circuit_ops(qml, n, layers, weights)
        return observables(qml, n)

    return qml.qnn.TorchLayer(node, {"weights": 2 * n * layers})


def qiskit_torch_layer(n, layers):
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector
    from qiskit_machine_learning.circuit.library import raw_feature_vector
    from qiskit.primitives import StatevectorEstimator
    from qiskit.quantum_info import SparsePauliOp
    from qiskit_machine_learning.connectors import TorchConnector
    from qiskit_machine_learning.neural_networks import EstimatorQNN

    theta = ParameterVector("t", 2 * n * layers)
    ansatz = QuantumCircuit(n)
    k = 0
    # Qiskit numbers qubit 0 as the least significant bit: wire q of the others is qubit n-1-q.
    for _ in range(layers):
        for q in range(n):
            ansatz.ry(theta[k], n - 1 - q)
            ansatz.rz(theta[k + 1], n - 1 - q)
            k += 2
        for i in range(n):
            for j in range(i + 1, n):
                ansatz.cx(n - 1 - i, n - 1 - j)
    fm = raw_feature_vector(2 ** n)
    qc = fm.compose(ansatz)
    obs = [SparsePauliOp("I" * q + p + "I" * (n - 1 - q)) for p in "XYZ" for q in range(n)]
    from qiskit_machine_learning.gradients import ParamShiftEstimatorGradient

    class Gradient(ParamShiftEstimatorGradient):
        # The feature map's ParameterizedInitialize cannot be unrolled while its inputs are
        # unbound; only the weights are differentiated, so it is kept as it is.
        SUPPORTED_GATES = ParamShiftEstimatorGradient.SUPPORTED_GATES + [fm.data[0].operation.name]

    estimator = StatevectorEstimator()
    qnn = EstimatorQNN(circuit=qc, observables=obs, input_params=list(fm.parameters), weight_params=list(theta),
                       estimator=estimator, gradient=Gradient(estimator), default_precision=0.0)
    return TorchConnector(qnn)


def train_step(model, x, y):
    opt = torch.optim.SGD(model.parameters(), lr=0.01)

    def step():
        opt.zero_grad()
        out = model(x)
        loss = ((out - y) ** 2).mean()
        loss.backward()
        opt.step()
    return step


def bench_torch(quick):
    print("1. PyTorch training step (forward + backward + step), batch 32")
    sizes = [(4, 1), (6, 2), (8, 2), (10, 3)] if not quick else [(4, 1), (8, 2)]
    too_slow = set()  # peers that took over two minutes a step: not run at larger sizes
    for n, layers in sizes:
        torch.manual_seed(0)
        x = torch.rand(BATCH, 2 ** n) + 0.1
        y = torch.rand(BATCH, 3 * n)
        ours = best_of(train_step(QuantumLinear(n, n_layers=layers), x, y), repeat=5)
        peers = []
        slow = n >= 8
        for name, make in [("PL param-shift", lambda: pennylane_torch_layer(n, layers, "parameter-shift")),
                           ("PL adjoint", lambda: pennylane_torch_layer(n, layers, "adjoint")),
                           ("Qiskit-ML", lambda: qiskit_torch_layer(n, layers))]:
            if (quick and slow and name != "PL adjoint") or name in too_slow:
                peers.append((name, None))
                continue
            # Qiskit's feature map takes unit rows only (the others normalise themselves).
            xin = (x.double() / x.double().norm(dim=1, keepdim=True)) if name == "Qiskit-ML" else x
            yin = y
            scale = 1
            if name == "Qiskit-ML" and n > 4:
                # One circuit set per row: timed on 4 rows and scaled to the batch of 32.
                xin, yin, scale = xin[:4], y[:4], BATCH // 4
            try:
                t = best_of(train_step(make(), xin, yin), repeat=1 if slow or name == "Qiskit-ML" else 2) * scale
                peers.append((name if scale == 1 else f"{name} (4 rows x{scale})", t))
                if t > 120:
                    too_slow.add(name)
            except Exception as e:  # a peer that cannot run this size is reported, not fatal
                print(f"    {name} failed: {type(e).__name__}: {e}")
                peers.append((name, None))
        ratio_line(f"n={n:2d}, {2 * n * layers:2d} angles", ours, peers)


# ---------------------------------------------------------------------------------------------
# 2. Keras training step

def pennylane_keras_layer(n, layers, epsilon):
    import keras
    import pennylane as qml
    import tensorflow as tf

    dev = qml.device("lightning.qubit", wires=n)

    @qml.qnode(dev, interface="tf")
    def node(inputs, weights):
        qml.AmplitudeEmbedding(inputs, wires=range(n), normalize=True, pad_with=0.0)
        circuit_ops(qml, n, layers, weights)
        return observables(qml, n)

    class PennyLaneSpsaLayer(keras.layers.Layer):
        def build(self, input_shape):
            self.w = self.add_weight(name="w", shape=(2 * n * layers,), initializer=keras.initializers.RandomUniform(0, 2 * math.pi))

        def forward(self, x, w):
            return tf.cast(tf.stack([tf.stack(node(row, w)) for row in tf.unstack(x)]), tf.float32)

        def call(self, x):
            @tf.custom_gradient
            def f(x, w):
                out = self.forward(x, w)

                def grad(dy):
                    delta = tf.where(tf.random.uniform(tf.shape(w)) < 0.5, -1.0, 1.0)
                    diff = self.forward(x, w + epsilon * delta) - self.forward(x, w - epsilon * delta)
                    return None, tf.reduce_sum(dy * diff) / (2 * epsilon * delta)
                return out, grad
            return f(x, tf.convert_to_tensor(self.w))

    return PennyLaneSpsaLayer()


def keras_step(layer, x, y):
    import keras
    import tensorflow as tf
    layer(x)  # build
    opt = keras.optimizers.SGD(0.01)

    def step():
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean((layer(x) - y) ** 2)
        grads = tape.gradient(loss, layer.trainable_variables)
        opt.apply_gradients(zip(grads, layer.trainable_variables))
    return step


def bench_keras(quick):
    import tensorflow as tf
    from lumenor.tensorflow.cordavel import QuantumLayer
    print("2. Keras training step (forward + two SPSA passes), batch 32")
    for n in (4, 8):
        rng = np.random.default_rng(n)
        x = tf.constant(rng.random((BATCH, 2 ** n), dtype=np.float32) + 0.1)
        y = tf.constant(rng.random((BATCH, 3 * n), dtype=np.float32))
        results = []
        for asynchronous in (True, False):
            layer = QuantumLayer(n, 2, async_execution=asynchronous)
            results.append(best_of(keras_step(layer, x, y), repeat=5))
        peer = best_of(keras_step(pennylane_keras_layer(n, 2, 0.01), x, y), repeat=1 if quick else 2)
        ratio_line(f"n={n} async", results[0], [("PL lightning SPSA", peer)])
        ratio_line(f"n={n} sync", results[1], [("PL lightning SPSA", peer)])


# ---------------------------------------------------------------------------------------------
# 3. Executor overhead

class InstantResult:
    def __init__(self, n):
        self.measurements = np.zeros((1, n))


class InstantBackend:
    def __init__(self, n):
        self.result = InstantResult(n)

    def execute_circuit_sync(self, circuit, shots=1000):
        return self.result


class PlainExecutor:
    """The executor's steps written in Python: values to floats, bind, digest, cached compile,
    the backend run, the measurement means."""

    def __init__(self, backend, optimizer):
        self.backend, self.optimizer, self.cache, self.shots = backend, optimizer, {}, None

    def _hash(self, circuit):
        return hashlib.sha256(circuit.to_json().encode("utf-8")).hexdigest()

    def _compile(self, circuit):
        key = self._hash(circuit)
        if key in self.cache:
            return self.cache[key]
        out = self.optimizer.optimize(circuit)
        self.cache[self._hash(circuit)] = out
        return out

    def execute(self, circuit, parameters=None):
        float_params = {}
        if parameters:
            for k, v in parameters.items():
                float_params[k] = float(v.detach().cpu().item()) if isinstance(v, torch.Tensor) else float(v)
        bound = circuit.bind_parameters(float_params) if float_params else circuit
        compiled = self._compile(bound)
        n = self.shots if self.shots else 1000
        try:
            result = self.backend.execute_circuit_sync(compiled, shots=n)
        except Exception:
            result = None
        if result is None:
            return torch.zeros(circuit.n_qubits)
        m = result.measurements
        if isinstance(m, dict):
            m = m[next(iter(m))]
        return torch.tensor(np.mean(m, axis=0), dtype=torch.float32)


def bench_executor():
    from lumenor.backends import BackendManager
    from lumenor.core import CircuitOptimizer, GateType, Parameter, UnifiedCircuit
    from lumenor.torch.oblavin import PyTorchCircuitExecutor
    print("3. PyTorchCircuitExecutor.execute overhead, 10 qubits, 64 parameters, instant backend")
    n = 10
    c = UnifiedCircuit(n)
    names = [f"p{k}" for k in range(64)]
    for k, name in enumerate(names):
        c.add_gate(GateType.RY if k % 2 == 0 else GateType.RZ, targets=[k % n],
                   parameters={"angle": Parameter(name, is_symbolic=True)})
        if k % n == n - 1:
            for q in range(n - 1):
                c.add_gate(GateType.CNOT, targets=[q, q + 1])
    values = {name: torch.tensor(0.01 * k) for k, name in enumerate(names)}
    manager = BackendManager()
    manager.register_backend("instant", InstantBackend(n), set_as_default=True)
    ours = PyTorchCircuitExecutor("instant", lithmar=manager)
    plain = PlainExecutor(InstantBackend(n), CircuitOptimizer(strategy="auto", target_backend="instant"))
    assert torch.equal(ours.execute(c, values), plain.execute(c, values))
    reps = 200
    t_ours = best_of(lambda: [ours.execute(c, values) for _ in range(reps)], repeat=5) / reps
    t_plain = best_of(lambda: [plain.execute(c, values) for _ in range(reps)], repeat=5) / reps
    ratio_line("execute (cached compile)", t_ours, [("plain Python", t_plain)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer sizes, slow peers skipped at large sizes")
    parser.add_argument("--only", choices=["torch", "keras", "executor"])
    args = parser.parse_args()
    print_header(__doc__.splitlines()[0], peers=["torch", "tensorflow-cpu", "keras", "pennylane", "pennylane-lightning", "qiskit", "qiskit-machine-learning"], threads=THREADS)
    if args.only in (None, "executor"):
        bench_executor()
    if args.only in (None, "torch"):
        bench_torch(args.quick)
    if args.only in (None, "keras"):
        bench_keras(args.quick)


if __name__ == "__main__":
    main()
