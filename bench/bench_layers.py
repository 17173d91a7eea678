"""Speed of the layers, against the named peers, printed as ratios.

    PYTHONPATH=build/dev/stage:tools python bench/bench_layers.py [--quick]

1. QuantumFeatureExtractor.__call__ on 256 rows at n = 4, 8 and 12 (depth 3, "full", simulator
   client), rows per second, against a PennyLane lightning.qubit QNode with the same amplitude
   embedding, rotations, CNOTs and X/Y/Z expectations, and against Qiskit Machine Learning's
   EstimatorQNN (its raw feature vector composed with the ansatz, on Qiskit's StatevectorEstimator)
   when qiskit-machine-learning is installed, else Qiskit's StatevectorEstimator on the same
   circuits, reported as such. Every timed call sees new rows (no cache hits).
   Target: 5x PennyLane at n = 8, ahead of both at every n.
2. HardwareEfficientQuantumLayer.build_circuit 10^4 times (8 qubits, depth 4) against Qiskit's
   efficient_su2 + assign_parameters and a plain-Python transcription over the same builder.
   Target: 5x Qiskit.
3. encode_batch of 10^4 x 8 rows (angle) and zz_feature_map on the same rows, against Qiskit's
   zz_feature_map + assign_parameters and PennyLane's AngleEmbedding building the same circuits.
   Target: 5x Qiskit.

Both sides keep the gates they write packed until they are read: Qiskit in its Rust circuit
data, which makes a CircuitInstruction per gate when `.data` is read, lumenor as records that
become QuantumGate objects when `.gates` is read. So sections 2 and 3 also time each side's
circuits with every gate read once (`.gates` against `list(circuit.data)`).

Every thread pool (OpenMP of lightning.qubit, BLAS under numpy and Qiskit, ours) is pinned to
the same size before any of them starts: one thread, or BENCH_THREADS. Run it under
`taskset -c <one core>`.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import timing  # noqa: E402

THREADS = timing.pin_threads()  # before numpy and every peer are imported

import numpy as np  # noqa: E402

from timing import best_of  # noqa: E402

from lumenor.backends.korvain import CircuitBuilder  # noqa: E402
from lumenor.layers.quantum_core import QuantumFeatureExtractor  # noqa: E402
from lumenor.ml.lorvent import HardwareEfficientQuantumLayer  # noqa: E402
from lumenor.ml.selmiran import QuantumDataEncoder, QuantumFeatureMap  # noqa: E402


def pennylane_extractor(qml, n, depth, params):
    dev = qml.device("lightning.qubit", wires=n)
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]

    @qml.qnode(dev)
    def node(features):
        qml.AmplitudeEmbedding(features, wires=range(n), normalize=True, pad_with=0.0)
        for layer in range(depth):
            for i in range(n):
                qml.RY(params[f"theta_{layer}_{i}_y"], wires=i)
                qml.RZ(params[f"theta_{layer}_{i}_z"], wires=i)
            for c, t in pairs:
                qml.CNOT(wires=[c, t])
        return ([qml.expval(qml.PauliZ(i)) for i in range(n)] + [qml.expval(qml.PauliX(i)) for i in range(n)]
                + [qml.expval(qml.PauliY(i)) for i in range(n)])
    return node


def qiskit_extractor(n, depth, params):
    """The same circuit per row for Qiskit: state preparation, the ansatz, 3n Pauli observables."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import SparsePauliOp

    ansatz = QuantumCircuit(n)
    for layer in range(depth):
        for i in range(n):
            ansatz.ry(params[f"theta_{layer}_{i}_y"], i)
            ansatz.rz(params[f"theta_{layer}_{i}_z"], i)
        for i in range(n):
            for j in range(i + 1, n):
                ansatz.cx(i, j)
    observables = [SparsePauliOp("I" * (n - 1 - i) + p + "I" * i) for p in "ZXY" for i in range(n)]
    from qiskit.primitives import StatevectorEstimator
    try:
        import qiskit_machine_learning  # noqa: F401
    except ImportError:
        qml_installed = False
    else:
        qml_installed = True
    if qml_installed:
        # Only a missing package falls back: an API that moved fails the bench, loudly.
        from qiskit_machine_learning.neural_networks import EstimatorQNN
        try:
            from qiskit_machine_learning.circuit.library import raw_feature_vector
        except ImportError:  # before 0.9 it was a class
            from qiskit_machine_learning.circuit.library import RawFeatureVector as raw_feature_vector
        fm = raw_feature_vector(2 ** n)
        qc = fm.compose(ansatz)
        qnn = EstimatorQNN(circuit=qc, estimator=StatevectorEstimator(), observables=observables,
                           input_params=list(fm.parameters), weight_params=[])

        def run(rows):
            return qnn.forward(rows / np.linalg.norm(rows, axis=1, keepdims=True), [])
        return "EstimatorQNN", run

    est = StatevectorEstimator()

    def run(rows):
        pubs = []
        for row in rows:
            qc = QuantumCircuit(n)
            qc.initialize(row / np.linalg.norm(row), range(n))
            pubs.append((qc.compose(ansatz), observables))
        return [r.data.evs for r in est.run(pubs).result()]
    return "StatevectorEstimator (qiskit-machine-learning not installed)", run


def bench_extractor(quick):
    import pennylane as qml

    print("1. QuantumFeatureExtractor on 256 rows, depth 3, full entanglement: rows per second")
    rng = np.random.default_rng(0)
    # The peers are timed in one run each: a first call on a small register, untimed, takes
    # their one-off imports and set-up out of the figures.
    warm = QuantumFeatureExtractor(2, depth=1, backend="simulator")
    warm_rows = rng.normal(size=(2, 4))
    pennylane_extractor(qml, 2, 1, warm.parameters)(warm_rows)
    qiskit_extractor(2, 1, warm.parameters)[1](warm_rows)
    for n in (4, 8, 12):
        q = QuantumFeatureExtractor(n, depth=3, backend="simulator")
        batches = iter([rng.normal(size=(256, 2 ** n)) for _ in range(8)])
        ours = best_of(lambda: q(next(batches)), 3 if quick else 5)
        rows = rng.normal(size=(256, 2 ** n))
        node = pennylane_extractor(qml, n, 3, q.parameters)
        # lightning.qubit runs a broadcast as one tape per row: timed on a few rows, scaled to 256.
        pl_rows = 8
        pl = best_of(lambda: node(rows[:pl_rows]), 1) * (256 / pl_rows)
        label, qk = qiskit_extractor(n, 3, q.parameters)
        # Qiskit prepares each row's state through a synthesised circuit: minutes a row at n = 12.
        qk_rows = {4: 16, 8: 4}.get(n, 1)
        qiskit = best_of(lambda: qk(rows[:qk_rows]), 1) * (256 / qk_rows)
        print(f"   n={n:2d}: lumenor {256 / ours:10.0f}/s   lightning {256 / pl:9.0f}/s ({pl / ours:6.1f}x)   "
              f"{label} {256 / qiskit:8.3g}/s ({qiskit / ours:6.1f}x)")


def bench_build_circuit(quick):
    from qiskit.circuit.library import efficient_su2

    print("2. HardwareEfficientQuantumLayer.build_circuit, 8 qubits, depth 4")

    class Caps:
        connectivity = None

        def get_capabilities(self):
            return self

    layer = HardwareEfficientQuantumLayer(8, 4, Caps())
    count = 2000 if quick else 10000

    def ours():
        for _ in range(count):
            layer.build_circuit()

    def transcription():
        p = layer.parameters
        for _ in range(count):
            b = CircuitBuilder(8)
            idx = 0
            for _layer in range(4):
                for q in range(8):
                    b.ry(q, p[idx])
                    b.rz(q, p[idx + 1])
                    idx += 2
                for i in range(7):
                    b.cnot(i, i + 1)
            b.measure_all()
            c = b.build()
            c.metadata["ansatz_type"] = "hardware_efficient"
            c.metadata["hardware_efficient"] = True
            c.metadata["n_parameters"] = 64

    template = efficient_su2(8, su2_gates=["ry", "rz"], entanglement="linear", reps=3)
    template.measure_all()
    values = np.random.default_rng(1).uniform(-1, 1, template.num_parameters)
    qk_count = count // 10

    def qiskit():
        for _ in range(qk_count):
            template.assign_parameters(values)

    def ours_read():
        for _ in range(count):
            layer.build_circuit().gates

    def qiskit_read():
        for _ in range(qk_count):
            list(template.assign_parameters(values).data)

    t_ours = best_of(ours, 3) / count
    t_py = best_of(transcription, 3) / count
    t_qk = best_of(qiskit, 3) / qk_count
    t_ours_read = best_of(ours_read, 3) / count
    t_qk_read = best_of(qiskit_read, 3) / qk_count
    print(f"   lumenor {t_ours * 1e6:8.1f} us   plain Python {t_py * 1e6:8.1f} us ({t_py / t_ours:5.1f}x)   "
          f"Qiskit efficient_su2+assign {t_qk * 1e6:8.1f} us ({t_qk / t_ours:5.1f}x)")
    print(f"   every gate read: lumenor {t_ours_read * 1e6:8.1f} us   Qiskit {t_qk_read * 1e6:8.1f} us "
          f"({t_qk_read / t_ours_read:5.1f}x)")


def bench_encoders(quick):
    import pennylane as qml
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import zz_feature_map

    print("3. Encoding 10^4 rows of 8 features")
    count = 2000 if quick else 10000
    rows = np.random.default_rng(2).uniform(-1, 1, size=(count, 8))
    enc = QuantumDataEncoder("angle")
    fm = QuantumFeatureMap(8)
    t_angle = best_of(lambda: enc.encode_batch(rows), 3) / count
    t_zz = best_of(lambda: [fm.zz_feature_map(r) for r in rows], 3) / count

    qk_template = zz_feature_map(8, reps=2, entanglement="linear")
    # Every side builds the circuits of all rows and keeps them, as encode_batch returns them:
    # the same number of live circuits, so the same memory to fault in.
    qk_rows = rows
    t_qk_zz = best_of(lambda: [qk_template.assign_parameters(r) for r in qk_rows], 3) / len(qk_rows)

    from qiskit.circuit import ParameterVector
    x = ParameterVector("x", 8)
    angle_template = QuantumCircuit(8)
    for i in range(8):
        angle_template.ry(np.pi * x[i], i)
    for i in range(7):
        angle_template.cx(i, i + 1)
    t_qk_angle = best_of(lambda: [angle_template.assign_parameters(r) for r in qk_rows], 3) / len(qk_rows)

    def pl_angle():
        out = []
        for r in qk_rows:
            ops = qml.AngleEmbedding(r * np.pi, wires=range(8), rotation="Y").decomposition()
            ops += [qml.CNOT(wires=[i, i + 1]) for i in range(7)]
            out.append(qml.tape.QuantumScript(ops))
        return out
    t_pl = best_of(pl_angle, 3) / len(qk_rows)
    # Every gate read once, on both sides.
    t_angle_read = best_of(lambda: [c.gates for c in enc.encode_batch(rows)], 3) / count
    t_qk_angle_read = best_of(lambda: [list(angle_template.assign_parameters(r).data) for r in qk_rows], 3) / count
    t_zz_read = best_of(lambda: [fm.zz_feature_map(r).gates for r in rows], 3) / count
    t_qk_zz_read = best_of(lambda: [list(qk_template.assign_parameters(r).data) for r in qk_rows], 3) / count
    print(f"   angle: lumenor {t_angle * 1e6:7.1f} us/row   Qiskit assign {t_qk_angle * 1e6:7.1f} us "
          f"({t_qk_angle / t_angle:5.1f}x)   PennyLane AngleEmbedding {t_pl * 1e6:7.1f} us ({t_pl / t_angle:5.1f}x)")
    print(f"          every gate read: lumenor {t_angle_read * 1e6:7.1f} us/row   Qiskit {t_qk_angle_read * 1e6:7.1f} us "
          f"({t_qk_angle_read / t_angle_read:5.1f}x)")
    print(f"   zz:    lumenor {t_zz * 1e6:7.1f} us/row   Qiskit zz_feature_map+assign {t_qk_zz * 1e6:7.1f} us "
          f"({t_qk_zz / t_zz:5.1f}x)")
    print(f"          every gate read: lumenor {t_zz_read * 1e6:7.1f} us/row   Qiskit {t_qk_zz_read * 1e6:7.1f} us "
          f"({t_qk_zz_read / t_zz_read:5.1f}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    timing.print_header("Layers against PennyLane, Qiskit and Qiskit Machine Learning",
                        peers=("pennylane", "pennylane-lightning", "qiskit", "qiskit-machine-learning"),
                        threads=THREADS)
    bench_extractor(args.quick)
    bench_build_circuit(args.quick)
    bench_encoders(args.quick)


if __name__ == "__main__":
    main()
