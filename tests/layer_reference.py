"""The quantum layers' circuit (lumenor.tensorflow and lumenor.torch) on PennyLane's
default.qubit, as an exact reference."""

import numpy as np
import pennylane as qml


def layer_circuit(row, theta, n, layers):
    """Inside a QNode: the row amplitude-embedded (normalised; wire 0 the most significant),
    then per layer RY/RZ on every wire and CNOTs between all pairs; the measurements <X>, <Y>,
    <Z> (qubits 0..n-1 each)."""
    qml.AmplitudeEmbedding(row, wires=range(n), normalize=True)
    k = 0
    for _ in range(layers):
        for q in range(n):
            qml.RY(theta[k], wires=q)
            qml.RZ(theta[k + 1], wires=q)
            k += 2
        for i in range(n):
            for j in range(i + 1, n):
                qml.CNOT([i, j])
    return ([qml.expval(qml.PauliX(q)) for q in range(n)] + [qml.expval(qml.PauliY(q)) for q in range(n)]
            + [qml.expval(qml.PauliZ(q)) for q in range(n)])


def layer_expectations(x, params, n, layers):
    """Rows of <X>, <Y>, <Z> of the layer circuit: each row zero-filled or truncated to 2**n
    amplitudes first."""
    @qml.qnode(qml.device("default.qubit", wires=n))
    def circuit(row, theta):
        return layer_circuit(row, theta, n, layers)

    out = []
    for row in np.asarray(x, dtype=np.float64):
        fitted = np.zeros(2 ** n)
        m = min(len(row), 2 ** n)
        fitted[:m] = row[:m]
        out.append(np.array(circuit(fitted, np.asarray(params, dtype=np.float64))))
    return np.array(out)
