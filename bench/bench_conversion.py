"""Speed of the circuit conversions and the gate decomposer, against building the same
circuits directly with the SDKs from Python.

    PYTHONPATH=build/dev/stage python bench/bench_conversion.py

Each row times one conversion of a 20-qubit, 2,000-gate circuit (best of five) and the
plain-Python baseline that makes the same SDK calls without a core circuit in between.
"""

import logging

from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import cirq  # noqa: E402
import numpy as np  # noqa: E402
from qiskit import QuantumCircuit  # noqa: E402

from lumenor.compiler.wendrak import GateDecomposer  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402

N_QUBITS, N_GATES = 20, 2000
ONE = [GateType.H, GateType.X, GateType.S, GateType.RX, GateType.RZ, GateType.GPI2]
TWO = [GateType.CNOT, GateType.CZ, GateType.MS]


def make_circuit(seed=0):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(N_QUBITS)
    for _ in range(N_GATES):
        if rng.random() < 0.3:
            kind = TWO[rng.integers(len(TWO))]
            targets = [int(q) for q in rng.choice(N_QUBITS, size=2, replace=False)]
        else:
            kind = ONE[rng.integers(len(ONE))]
            targets = [int(rng.integers(N_QUBITS))]
        params = {"angle": float(rng.uniform(-3, 3))} if kind in (GateType.RX, GateType.RZ) else None
        params = {"phi": float(rng.uniform(-3, 3))} if kind == GateType.GPI2 else params
        c.add_gate(kind, targets=targets, parameters=params)
    return c


def cirq_baseline(c):
    q = cirq.LineQubit.range(c.n_qubits)
    simple = {GateType.H: cirq.H, GateType.X: cirq.X, GateType.S: cirq.S, GateType.CNOT: cirq.CNOT,
              GateType.CZ: cirq.CZ}
    ops = []
    for g in c.gates:
        t = [q[i] for i in g.targets]
        if g.gate_type in simple:
            ops.append(simple[g.gate_type](*t))
        elif g.gate_type == GateType.RX:
            ops.append(cirq.rx(g.parameters["angle"])(*t))
        elif g.gate_type == GateType.RZ:
            ops.append(cirq.rz(g.parameters["angle"])(*t))
        elif g.gate_type == GateType.GPI2:
            phi = g.parameters.get("phi", 0)
            ops += [cirq.rz(-phi)(*t), cirq.XPowGate(exponent=0.5)(*t), cirq.rz(phi)(*t)]
        else:
            ops.append(cirq.XXPowGate(exponent=g.parameters.get("angle", np.pi / 4) / np.pi)(*t))
    circuit = cirq.Circuit()
    circuit.append(ops)
    return circuit


def qiskit_baseline(c):
    qc = QuantumCircuit(c.n_qubits)
    for g in c.gates:
        t = g.targets
        k = g.gate_type
        if k == GateType.H:
            qc.h(t[0])
        elif k == GateType.X:
            qc.x(t[0])
        elif k == GateType.S:
            qc.s(t[0])
        elif k == GateType.CNOT:
            qc.cx(t[0], t[1])
        elif k == GateType.CZ:
            qc.cz(t[0], t[1])
        elif k == GateType.RX:
            qc.rx(g.parameters["angle"], t[0])
        elif k == GateType.RZ:
            qc.rz(g.parameters["angle"], t[0])
        elif k == GateType.GPI2:
            phi = g.parameters.get("phi", 0)
            qc.rz(-phi, t[0])
            qc.rx(np.pi / 2, t[0])
            qc.rz(phi, t[0])
        else:
            qc.rxx(g.parameters.get("angle", np.pi / 4), t[0], t[1])
    return qc


def main():
    print_header(__doc__.splitlines()[0], peers=["cirq-core", "qiskit"], threads=THREADS)
    logging.getLogger("lumenor.compiler.wendrak").setLevel(logging.ERROR)  # GPI2 and MS have no rule
    logging.getLogger("lumenor.core.gantrel").setLevel(logging.ERROR)  # RX, RZ, S, CZ have no IonQ JSON
    c = make_circuit()
    assert c.to_cirq() == cirq_baseline(c)
    cirq_circuit, qiskit_circuit = c.to_cirq(), c.to_qiskit()
    rows = [
        ("to_cirq", best_of(c.to_cirq), best_of(lambda: cirq_baseline(c))),
        ("to_qiskit", best_of(c.to_qiskit), best_of(lambda: qiskit_baseline(c))),
        ("from_cirq", best_of(lambda: UnifiedCircuit.from_cirq(cirq_circuit)), None),
        ("from_qiskit", best_of(lambda: UnifiedCircuit.from_qiskit(qiskit_circuit)), None),
        ("to_ionq_native", best_of(c.to_ionq_native), None),
        ("GateDecomposer.decompose", best_of(lambda: GateDecomposer().decompose(c)), None),
    ]
    print(f"{N_QUBITS} qubits, {N_GATES} gates")
    print(f"{'operation':26} {'lumenor':>10} {'baseline':>10} {'ratio':>7}")
    for name, ours, base in rows:
        extra = f"{base * 1e3:8.1f}ms {ours / base:6.2f}x" if base else ""
        print(f"{name:26} {ours * 1e3:8.1f}ms {extra}")


if __name__ == "__main__":
    main()
