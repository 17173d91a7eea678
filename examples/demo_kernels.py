"""A trainable quantum kernel on a small two-class set: the kernel-target alignment before and
after training, and the test accuracy of a support vector machine on the trained kernel.

    make build && PYTHONPATH=build/dev/stage python examples/demo_kernels.py
"""

import numpy as np
from sklearn.svm import SVC

from lumenor.core import GateType, UnifiedCircuit
from lumenor.kernels.kestromir import kernel_target_alignment
from lumenor.kernels.ravistol import TrainableQuantumKernel, kestromir_svm_score

N_FEATURES = 2


def feature_map(x, params):
    """Scaled angle encoding with one entangling layer: RY(a·x_i), RZ(b·x_i), then CNOTs and RX(c)."""
    a, b, c = params
    circuit = UnifiedCircuit(n_qubits=len(x))
    for i, xi in enumerate(x):
        circuit.add_gate(GateType.H, targets=[i])
        circuit.add_gate(GateType.RY, targets=[i], parameters={"angle": a * xi})
        circuit.add_gate(GateType.RZ, targets=[i], parameters={"angle": b * xi})
    for i in range(len(x) - 1):
        circuit.add_gate(GateType.CNOT, targets=[i, i + 1])
    for i in range(len(x)):
        circuit.add_gate(GateType.RX, targets=[i], parameters={"angle": c * x[i]})
    return circuit


def two_moons_like(rng, n):
    """Two interleaved arcs with a little noise, scaled to [0, π]."""
    t = rng.uniform(0, np.pi, n)
    upper = np.column_stack([np.cos(t), np.sin(t)])
    lower = np.column_stack([1 - np.cos(t), 0.5 - np.sin(t)])
    X = np.vstack([upper, lower]) + rng.normal(0, 0.08, (2 * n, 2))
    X = (X - X.min(axis=0)) / (X.max(axis=0) - X.min(axis=0)) * np.pi
    y = np.array([1] * n + [-1] * n)
    return X, y


def main():
    rng = np.random.default_rng(4)
    X, y = two_moons_like(rng, 20)
    order = rng.permutation(len(y))
    X, y = X[order], y[order]
    X_train, y_train, X_test, y_test = X[:28], y[:28], X[28:], y[28:]

    kernel = TrainableQuantumKernel(feature_map, np.array([0.3, 0.3, 0.3]))
    before = kernel_target_alignment(kernel.compute_matrix(X_train), y_train)
    result = kernel.train(X_train, y_train, loss_fn="alignment", max_iter=60)
    after = kernel_target_alignment(kernel.compute_matrix(X_train), y_train)

    K_train = kernel.compute_matrix(X_train)
    K_test = kernel.compute_matrix(X_test, X_train)
    svc = SVC(kernel="precomputed").fit(K_train, y_train)
    print(f"Training set: {len(y_train)} points, test set: {len(y_test)} points, {N_FEATURES} features")
    print(f"Kernel-target alignment before training: {before:.4f}")
    print(f"Kernel-target alignment after training:  {after:.4f} "
          f"({result['n_evaluations']} kernel matrices, parameters {np.round(result['final_parameters'], 3)})")
    print(f"SVC test accuracy on the trained kernel: {svc.score(K_test, y_test):.3f}")
    print(f"Nearest-neighbour score in kernel space: {kestromir_svm_score(K_train, K_test, y_train, y_test):.3f}")


if __name__ == "__main__":
    main()
