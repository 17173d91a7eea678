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


def numpy_expectations(circuit):
    """The same expectations with numpy alone, gate by gate on the state as an n-axis tensor
    (axis i is qubit i): fast enough for the larger states."""
    n = circuit.n_qubits
    if any(g["type"] == "encoding" for g in circuit.gates):
        psi = np.asarray(circuit.parameters["data"], dtype=np.complex128)
        psi = psi / np.linalg.norm(psi)
    else:
        psi = np.zeros(2 ** n, dtype=np.complex128)
        psi[0] = 1
    psi = psi.reshape((2,) * n)
    paulis = {"X": np.array([[0, 1], [1, 0]], dtype=complex), "Y": np.array([[0, -1j], [1j, 0]]),
              "Z": np.diag([1.0 + 0j, -1.0]), "H": np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)}

    def one(m, q, state):
        return np.moveaxis(np.tensordot(m, state, axes=([1], [q])), 0, q)

    for g in circuit.gates:
        t = g["type"]
        if t in ("RY", "RZ"):
            a = circuit.parameters.get(g["param"], 0.0)
            c, s = np.cos(a / 2), np.sin(a / 2)
            m = np.array([[c, -s], [s, c]], dtype=complex) if t == "RY" else np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])
            psi = one(m, g["qubit"], psi)
        elif t in paulis:
            psi = one(paulis[t], g["qubit"], psi)
        elif t == "CNOT":
            c, tq = g["control"], g["target"]
            idx = [slice(None)] * n
            idx[c] = 1
            sub = psi[tuple(idx)].copy()
            axis = tq - (tq > c)
            psi = psi.copy()
            psi[tuple(idx)] = np.flip(sub, axis=axis)
    return {basis: [float(np.real(np.vdot(psi, one(paulis[basis], i, psi)))) for i in range(n)]
            for basis in circuit.measurement_bases}
