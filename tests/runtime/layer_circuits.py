"""Layer circuits for the runtime tests, and their exact expectations through Cirq."""

import numpy as np

from lumenor.layers.quantum_core.harvoll import QuantumCircuit


def layer_template(n, depth=2, seed=0, bases=("Z", "X", "Y"), extra=True, pattern="linear"):
    """The feature extractor's circuit shape: encoding, RY/RZ per qubit and layer, CNOTs."""
    rng = np.random.default_rng(seed)
    gates = [{"type": "encoding", "method": "amplitude", "qubits": list(range(n))}]
    params = {}
    for layer in range(depth):
        for i in range(n):
            for ax in "yz":
                name = f"theta_{layer}_{i}_{ax}"
                params[name] = float(rng.uniform(-np.pi, np.pi))
                gates.append({"type": "R" + ax.upper(), "qubit": i, "param": name})
        if pattern == "full":
            pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
        else:
            pairs = [(i, i + 1) for i in range(n - 1)]
        gates += [{"type": "CNOT", "control": c, "target": t} for c, t in pairs]
    if extra:
        gates += [{"type": "H", "qubit": 0}, {"type": "Y", "qubit": n - 1},
                  {"type": "X", "qubit": n // 2}, {"type": "Z", "qubit": 0}]
    return QuantumCircuit(n, gates, params, list(bases))


def cirq_expectations(circuit):
    """Exact per-qubit expectations of a layer circuit, from cirq.final_state_vector."""
    import cirq

    n = circuit.n_qubits
    q = cirq.LineQubit.range(n)
    ops = []
    for g in circuit.gates:
        t = g["type"]
        if t in ("RY", "RZ"):
            angle = circuit.parameters.get(g["param"], 0.0)
            ops.append((cirq.ry if t == "RY" else cirq.rz)(angle)(q[g["qubit"]]))
        elif t == "CNOT":
            ops.append(cirq.CNOT(q[g["control"]], q[g["target"]]))
        elif t in ("H", "X", "Y", "Z"):
            ops.append(getattr(cirq, t)(q[g["qubit"]]))
    has_encoding = any(g["type"] == "encoding" for g in circuit.gates)
    if has_encoding:
        data = np.asarray(circuit.parameters["data"], dtype=np.complex128)
        initial = data / np.linalg.norm(data)
    else:
        initial = 0
    psi = cirq.final_state_vector(cirq.Circuit(ops), initial_state=initial, qubit_order=q,
                                  dtype=np.complex128, ignore_terminal_measurements=True)
    out = {}
    for basis in circuit.measurement_bases:
        pauli = getattr(cirq, basis)
        out[basis] = [float(np.real(np.vdot(psi, cirq.final_state_vector(
            cirq.Circuit(pauli(q[i])), initial_state=psi, qubit_order=q, dtype=np.complex128))))
            for i in range(n)]
    return out
