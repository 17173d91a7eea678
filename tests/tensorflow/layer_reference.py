"""The Keras quantum layer's circuit on PennyLane's default.qubit, as an exact reference."""

import numpy as np
import pennylane as qml


def layer_expectations(x, params, n, layers):
    """Rows of <X>, <Y>, <Z> (qubits 0..n-1 each) of the extractor's circuit: each row scaled,
    zero-filled or truncated to 2**n amplitudes (wire 0 the most significant), then per layer
    RY/RZ on every wire and CNOTs between all pairs."""
    dev = qml.device("default.qubit", wires=n)

    @qml.qnode(dev)
    def circuit(row, theta):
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

    out = []
    for row in np.asarray(x, dtype=np.float64):
        fitted = np.zeros(2 ** n)
        m = min(len(row), 2 ** n)
        fitted[:m] = row[:m]
        out.append(np.array(circuit(fitted, np.asarray(params, dtype=np.float64))))
    return np.array(out)
