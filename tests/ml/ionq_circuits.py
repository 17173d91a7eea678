"""Gate-dictionary circuits and their unitaries by Cirq, for the IonQ compiler and client tests.

The source circuits go through plain Cirq gates, the native ones through cirq-ionq's GPIGate,
GPI2Gate and MSGate (phases in turns), so neither side uses our own matrices.
"""

import math
import random

import cirq
import cirq_ionq
import numpy as np

ONE_QUBIT = ("h", "x", "y", "z", "rx", "ry", "rz")
TWO_QUBIT = ("cnot", "cz", "swap")


def source_ops(gates, qubits):
    """Cirq operations of a circuit written with ordinary gate names."""
    ops = []
    for g in gates:
        name = g["gate"].lower().replace("pauli_", "")
        if name in ("cnot", "cz"):
            gate = cirq.CNOT if name == "cnot" else cirq.CZ
            ops.append(gate(qubits[g.get("control", 0)], qubits[g.get("target", 1)]))
        elif name == "swap":
            a, b = g.get("targets", [g.get("control", 0), g.get("target", 1)])
            ops.append(cirq.SWAP(qubits[a], qubits[b]))
        elif name in ("x", "z") and ("control" in g or "controls" in g):
            control = g["control"] if "control" in g else g["controls"][0]
            gate = cirq.CNOT if name == "x" else cirq.CZ
            ops.append(gate(qubits[control], qubits[g["target"]]))
        else:
            q = qubits[g.get("target", 0)]
            theta = g.get("rotation", 0.0)
            gate = {
                "h": cirq.H, "x": cirq.X, "y": cirq.Y, "z": cirq.Z,
                "rx": cirq.rx(theta), "ry": cirq.ry(theta), "rz": cirq.rz(theta),
            }[name]
            ops.append(gate(q))
    return ops


def native_ops(job_input, qubits):
    """Cirq operations of IonQ's native job input (phases and MS angle in turns)."""
    ops = []
    for g in job_input["circuit"]:
        if g["gate"] == "gpi":
            ops.append(cirq_ionq.GPIGate(phi=g["phase"])(qubits[g["target"]]))
        elif g["gate"] == "gpi2":
            ops.append(cirq_ionq.GPI2Gate(phi=g["phase"])(qubits[g["target"]]))
        elif g["gate"] == "ms":
            a, b = g["targets"]
            p0, p1 = g["phases"]
            ops.append(cirq_ionq.MSGate(phi0=p0, phi1=p1, theta=g["angle"])(qubits[a], qubits[b]))
        else:
            raise AssertionError(f"not a native gate: {g}")
    return ops


def source_unitary(circuit):
    n = circuit["qubits"]
    qubits = cirq.LineQubit.range(n)
    ops = source_ops(circuit.get("circuit", []), qubits)
    return cirq.Circuit([cirq.I(q) for q in qubits], ops).unitary(qubit_order=qubits)


def native_unitary(job_input):
    n = job_input["qubits"]
    qubits = cirq.LineQubit.range(n)
    ops = native_ops(job_input, qubits)
    return cirq.Circuit([cirq.I(q) for q in qubits], ops).unitary(qubit_order=qubits)


def source_state(circuit):
    """The final state of a circuit from |0...0>, by Cirq's simulator."""
    n = circuit["qubits"]
    qubits = cirq.LineQubit.range(n)
    ops = [cirq.I(q) for q in qubits] + source_ops(circuit["circuit"], qubits)
    return cirq.Simulator(dtype=np.complex128).simulate(cirq.Circuit(ops), qubit_order=qubits).final_state_vector


def native_state(job_input):
    n = job_input["qubits"]
    qubits = cirq.LineQubit.range(n)
    ops = [cirq.I(q) for q in qubits] + native_ops(job_input, qubits)
    return cirq.Simulator(dtype=np.complex128).simulate(cirq.Circuit(ops), qubit_order=qubits).final_state_vector


def probabilities_by_ionq_key(circuit):
    """Outcome probabilities keyed as IonQ keys them: the integer with qubit 0 as bit 0."""
    state = source_state(circuit)
    n = circuit["qubits"]
    probs = {}
    for index, amplitude in enumerate(state):
        p = abs(amplitude) ** 2
        if p > 1e-12:
            # Cirq puts qubit 0 in the most significant bit of the index.
            key = sum(((index >> (n - 1 - q)) & 1) << q for q in range(n))
            probs[str(key)] = p
    return probs


def random_circuit(n_qubits, n_gates, seed, names=ONE_QUBIT + TWO_QUBIT):
    rng = random.Random(seed)
    gates = []
    for _ in range(n_gates):
        name = rng.choice(names)
        if name in TWO_QUBIT:
            a, b = rng.sample(range(n_qubits), 2)
            if name == "swap":
                gates.append({"gate": "swap", "targets": [a, b]})
            else:
                gates.append({"gate": name, "control": a, "target": b})
        elif name in ("rx", "ry", "rz"):
            gates.append({"gate": name, "target": rng.randrange(n_qubits),
                          "rotation": rng.uniform(-math.pi, math.pi)})
        else:
            gates.append({"gate": name, "target": rng.randrange(n_qubits)})
    return {"qubits": n_qubits, "circuit": gates}


def equal_up_to_phase(a, b):
    return cirq.allclose_up_to_global_phase(a, b, atol=1e-8)
