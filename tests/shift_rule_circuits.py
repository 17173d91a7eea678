"""Small core circuits holding controlled rotations and IonQ gates, and PennyLane's parameter-shift
Jacobians of the same circuits (GPI and GPI2 written exactly as RZ(φ)·X·RZ(−φ) and
RZ(φ)·RX(π/2)·RZ(−φ), so PennyLane differentiates plain rotations)."""

import numpy as np

from lumenor.core import GateType, Parameter, UnifiedCircuit

# Operations: (kind, qubits, angle), the angle a number or a parameter name. A kind prefixed with
# "c" takes its first qubit as the control.
CIRCUITS = {
    "crx": [("h", (1,), None), ("ry", (0,), 0.7), ("crx", (1, 0), "a"), ("h", (1,), None), ("rx", (0,), 0.3)],
    "cry": [("h", (1,), None), ("rx", (0,), 0.4), ("cry", (1, 0), "a"), ("h", (1,), None), ("ry", (0,), -0.8)],
    "crz": [("h", (0,), None), ("h", (1,), None), ("crz", (1, 0), "a"), ("ry", (1,), 0.5), ("h", (0,), None)],
    "gpi": [("ry", (0,), 0.7), ("gpi", (0,), "a"), ("h", (0,), None), ("rx", (1,), 0.2), ("cnot", (0, 1), None)],
    "gpi2": [("rx", (0,), 0.5), ("ry", (0,), 0.7), ("gpi2", (0,), "a"), ("ry", (0,), 0.4), ("cnot", (0, 1), None)],
    "cgpi": [("h", (1,), None), ("ry", (0,), 0.6), ("cgpi", (1, 0), "a"), ("h", (1,), None), ("h", (0,), None)],
    "cgpi2": [("h", (1,), None), ("ry", (0,), 0.6), ("cgpi2", (1, 0), "a"), ("ry", (1,), 0.9), ("h", (0,), None)],
    # One name on a controlled rotation, a GPI2 and a plain rotation.
    "mixed": [("h", (1,), None), ("crx", (1, 0), "a"), ("gpi2", (1,), "a"), ("rz", (0,), "a"), ("h", (0,), None),
              ("ry", (1,), "b")],
}

_CORE = {"h": GateType.H, "rx": GateType.RX, "ry": GateType.RY, "rz": GateType.RZ, "cnot": GateType.CNOT,
         "gpi": GateType.GPI, "gpi2": GateType.GPI2, "ms": GateType.MS}


def names_of(ops):
    return sorted({a for _, _, a in ops if isinstance(a, str)})


def core_circuit(ops, n_qubits=2, values=None):
    """The core circuit; parameter names become symbolic Parameters, or with `values` the numbers."""
    c = UnifiedCircuit(n_qubits)
    for kind, qubits, angle in ops:
        controls = []
        if kind.startswith("c") and kind != "cnot":
            kind, controls, qubits = kind[1:], [qubits[0]], qubits[1:]
        params = {}
        if angle is not None:
            key = "phi" if kind in ("gpi", "gpi2") else "angle"
            if isinstance(angle, str):
                params[key] = values[angle] if values is not None else Parameter(angle, is_symbolic=True)
            else:
                params[key] = angle
        kwargs = {"controls": controls} if controls else {}
        c.add_gate(_CORE[kind], targets=list(qubits), parameters=params, **kwargs)
    return c


def pennylane_jacobian(ops, values, n_qubits=2):
    """d<Z_q>/d(name) for every qubit q and name, by PennyLane's param_shift: {name: array}."""
    import pennylane as qml
    from pennylane import numpy as pnp

    names = names_of(ops)
    dev = qml.device("default.qubit", wires=n_qubits)

    def rotation(kind, wires, x, control):
        gate = {"rx": qml.RX, "ry": qml.RY, "rz": qml.RZ}[kind]
        if control is None:
            gate(x, wires=wires)
        else:
            {"rx": qml.CRX, "ry": qml.CRY, "rz": qml.CRZ}[kind](x, wires=[control, wires])

    @qml.qnode(dev, diff_method="parameter-shift")
    def run(*args):
        env = dict(zip(names, args))
        for kind, qubits, angle in ops:
            x = env[angle] if isinstance(angle, str) else angle
            control = None
            if kind.startswith("c") and kind != "cnot":
                kind, control, qubits = kind[1:], qubits[0], qubits[1:]
            if kind == "h":
                qml.Hadamard(wires=qubits[0])
            elif kind == "cnot":
                qml.CNOT(wires=list(qubits))
            elif kind in ("rx", "ry", "rz"):
                rotation(kind, qubits[0], x, control)
            elif kind in ("gpi", "gpi2"):
                q = qubits[0]
                rotation("rz", q, -x, control)
                if kind == "gpi":
                    if control is None:
                        qml.PauliX(wires=q)
                    else:
                        qml.CNOT(wires=[control, q])
                else:
                    rotation("rx", q, np.pi / 2, control)
                rotation("rz", q, x, control)
            elif kind == "ms":
                qml.IsingXX(x, wires=list(qubits))
            else:
                raise AssertionError(kind)
        return [qml.expval(qml.PauliZ(q)) for q in range(n_qubits)]

    args = [pnp.array(values[n], requires_grad=True) for n in names]
    jac = qml.jacobian(lambda *a: pnp.stack(run(*a)))(*args)
    if len(names) == 1:
        jac = [jac]
    return {n: np.asarray(j, dtype=float) for n, j in zip(names, jac)}


def pennylane_second_derivative(ops, values, name, n_qubits=2, h=1e-4):
    """d²<Z_q>/d(name)² for every qubit: central differences of PennyLane's param_shift Jacobian."""
    up, down = dict(values), dict(values)
    up[name] += h
    down[name] -= h
    return (pennylane_jacobian(ops, up, n_qubits)[name] - pennylane_jacobian(ops, down, n_qubits)[name]) / (2 * h)
