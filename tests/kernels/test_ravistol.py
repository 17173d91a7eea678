"""The trainable kernel, kernel scores and kernel training."""

import numpy as np
import pytest
from scipy.optimize import minimize

from lumenor.core import GateType, UnifiedCircuit
from lumenor.kernels.kestromir import QuantumKernel, kernel_target_alignment
from lumenor.kernels.ravistol import (
    TrainableQuantumKernel, gradient_free_optimization, kernel_loss, kernel_parameter_sensitivity,
    kestromir_svm_score, optimize_kernel_parameters,
)

from kernel_states import cirq_state


def scaled_map(x, params):
    """RY(p0·x_i) then RZ(p1·x_i) on qubit i, then a CNOT chain."""
    c = UnifiedCircuit(len(x))
    for i, xi in enumerate(x):
        c.add_gate(GateType.RY, targets=[i], parameters={"angle": params[0] * xi})
        c.add_gate(GateType.RZ, targets=[i], parameters={"angle": params[1] * xi})
    for i in range(len(x) - 1):
        c.add_gate(GateType.CNOT, targets=[i, i + 1])
    return c


@pytest.fixture
def two_classes():
    rng = np.random.default_rng(21)
    X = np.vstack([rng.normal(0.4, 0.15, (6, 2)), rng.normal(1.6, 0.15, (6, 2))])
    return X, np.array([1] * 6 + [-1] * 6)


def cirq_matrix(X, params):
    S = np.array([cirq_state(scaled_map(x, params)) for x in X])
    return np.abs(S.conj() @ S.T) ** 2


class Counting:
    def __init__(self):
        self.calls = 0

    def __call__(self, x, params):
        self.calls += 1
        return scaled_map(x, params)


class TestTrainableKernel:
    def test_construction_calls_nothing_and_copies(self):
        pfm = Counting()
        start = np.array([0.5, 1.0])
        k = TrainableQuantumKernel(pfm, start)
        assert pfm.calls == 0 and k.n_qubits is None and k._kernel_cache == {}
        start[0] = 9.0
        assert k.get_parameters().tolist() == [0.5, 1.0]
        got = k.get_parameters()
        got[1] = 7.0
        assert k.parameters.tolist() == [0.5, 1.0]
        new = np.array([1.5, 2.0])
        k._kernel_cache["x"] = 1
        k.update_parameters(new)
        new[0] = 0.0
        assert k.get_parameters().tolist() == [1.5, 2.0] and k._kernel_cache == {}

    def test_values_follow_the_current_parameters(self, two_classes):
        X, _ = two_classes
        pfm = Counting()
        k = TrainableQuantumKernel(pfm, np.array([0.7, 1.3]))
        np.testing.assert_allclose(k.compute_matrix(X), cirq_matrix(X, [0.7, 1.3]), atol=1e-12)
        assert pfm.calls == len(X) and k.n_qubits == 2
        k.update_parameters(np.array([2.0, -0.4]))
        np.testing.assert_allclose(k.compute_matrix(X), cirq_matrix(X, [2.0, -0.4]), atol=1e-12)
        assert k.feature_map(X[0]).gates[0].parameters["angle"] == pytest.approx(2.0 * X[0, 0])

    def test_train_raises_the_alignment_and_reports_scipys_result(self, two_classes):
        X, y = two_classes
        k = TrainableQuantumKernel(scaled_map, np.array([0.1, 0.1]))
        before = kernel_target_alignment(k.compute_matrix(X), y)
        result = k.train(X, y, max_iter=40)
        assert list(result) == ["final_parameters", "final_loss", "n_evaluations", "success"]
        after = kernel_target_alignment(k.compute_matrix(X), y)
        assert after > before + 0.2
        assert after == pytest.approx(result["final_loss"])
        np.testing.assert_array_equal(k.get_parameters(), result["final_parameters"])

        # scipy's own run on the same objective ends on the same point
        other = TrainableQuantumKernel(scaled_map, np.array([0.1, 0.1]))

        def objective(p):
            other.update_parameters(p)
            return -kernel_target_alignment(other.compute_matrix(X), y)

        ref = minimize(objective, np.array([0.1, 0.1]), method="COBYLA", options={"maxiter": 40})
        np.testing.assert_array_equal(result["final_parameters"], ref.x)
        assert result["final_loss"] == -ref.fun
        assert result["n_evaluations"] == ref.nfev and result["success"] == ref.success
        # and the score it reports is the alignment of the states Cirq computes there
        assert result["final_loss"] == pytest.approx(kernel_target_alignment(cirq_matrix(X, ref.x), y), abs=1e-12)

    def test_train_checks(self, two_classes):
        X, y = two_classes
        k = TrainableQuantumKernel(scaled_map, np.array([0.1, 0.1]))
        with pytest.raises(ValueError, match="^Unknown loss type: Alignment$"):
            k.train(X, y, loss_fn="Alignment")
        with pytest.raises(TypeError, match="max_iter"):
            k.train(X, y, max_iter="10")
        with pytest.raises(TypeError, match="method"):
            k.train(X, y, method=None)
        with pytest.raises(TypeError, match="n_qubits"):
            TrainableQuantumKernel(scaled_map, np.zeros(2), n_qubits="2")
        with pytest.raises(AttributeError):
            TrainableQuantumKernel(scaled_map, (0.1, 0.2))


class TestKernelLoss:
    K = np.array([[1.0, 0.8, 0.1], [0.8, 1.0, 0.3], [0.1, 0.3, 1.0]])

    def test_alignment_is_the_target_alignment(self):
        assert kernel_loss(self.K, [1, 1, -1]) == kernel_target_alignment(self.K, [1, 1, -1])

    def test_margin(self):
        y = np.array([1, 1, -1])
        same = np.equal.outer(y, y)
        expected = (self.K[same].sum() - self.K[~same].sum()) / 9
        assert kernel_loss(self.K, y, "margin") == pytest.approx(expected)
        assert kernel_loss(self.K, [2, 2, 2], "margin") == pytest.approx(self.K.mean())
        assert kernel_loss(self.K, [1, 2, 3], "margin") == pytest.approx((2 * np.trace(self.K) - self.K.sum()) / 9)

    def test_accuracy(self):
        K = self.K.copy()
        assert kernel_loss(K, [1, 1, -1], "accuracy") == pytest.approx(2 / 3)
        assert np.array_equal(K, self.K)
        assert kernel_loss(np.array([[0.5]]), [4], "accuracy") == 1.0
        ties = np.array([[1.0, 0.5, 0.5], [0.5, 1.0, 0.5], [0.5, 0.5, 1.0]])
        assert kernel_loss(ties, [0, 0, 1], "accuracy") == pytest.approx(2 / 3)
        with pytest.raises(ZeroDivisionError):
            kernel_loss(np.zeros((0, 0)), [], "accuracy")
        with pytest.raises(ValueError, match="^Unknown loss type: hinge$"):
            kernel_loss(self.K, [1, 1, -1], "hinge")


class TestDrivers:
    def test_optimize_matches_train_on_a_fresh_kernel(self, two_classes):
        X, y = two_classes
        params, score = optimize_kernel_parameters(X, y, scaled_map, np.array([0.2, 0.3]), max_iter=15)
        r = TrainableQuantumKernel(scaled_map, np.array([0.2, 0.3])).train(X, y, max_iter=15)
        np.testing.assert_array_equal(params, r["final_parameters"])
        assert score == r["final_loss"]

    def test_coordinate_search_moves_one_step_per_iteration(self, two_classes):
        X, y = two_classes
        k = TrainableQuantumKernel(scaled_map, np.array([0.2, 0.2]))
        out = gradient_free_optimization(X, y, k, n_iterations=3, step_size=0.25)
        steps = np.round((out - np.array([0.2, 0.2])) / 0.25, 9)
        assert np.abs(steps).sum() <= 3 and np.all(steps == np.round(steps))
        assert kernel_target_alignment(k.compute_matrix(X), y) > kernel_target_alignment(cirq_matrix(X, [0.2, 0.2]), y)
        np.testing.assert_array_equal(k.get_parameters(), out)

    def test_coordinate_search_edges(self, two_classes):
        X, y = two_classes
        k = TrainableQuantumKernel(scaled_map, np.array([0.2, 0.2]))
        assert gradient_free_optimization(X, y, k, n_iterations=0).tolist() == [0.2, 0.2]
        flat = TrainableQuantumKernel(lambda x, p: scaled_map(x, [1.0, 1.0]), np.array([0.0]))
        assert gradient_free_optimization(X, y, flat, n_iterations=2).tolist() == [0.0]

    def test_sensitivity_sweep_restores_the_parameters(self, two_classes):
        X, y = two_classes
        k = TrainableQuantumKernel(scaled_map, np.array([0.5, 0.5]))
        values = [0.1, 1.0, 2.0]
        losses = kernel_parameter_sensitivity(X, y, k, 0, values)
        expected = [kernel_target_alignment(cirq_matrix(X, [v, 0.5]), y) for v in values]
        np.testing.assert_allclose(losses, expected, atol=1e-12)
        assert k.get_parameters().tolist() == [0.5, 0.5]
        assert kernel_parameter_sensitivity(X, y, k, 1, []).shape == (0,)
        with pytest.raises(IndexError):
            kernel_parameter_sensitivity(X, y, k, 5, [1.0])

    def test_nearest_neighbour_score(self):
        K_test = np.array([[0.9, 0.1, 0.2], [0.3, 0.3, 0.1], [0.0, 0.2, 0.8]])
        y_train, y_test = np.array([0, 1, 1]), np.array([0, 1, 1])
        assert kestromir_svm_score(None, K_test, y_train, y_test) == pytest.approx(2 / 3)
        assert kestromir_svm_score(np.eye(3), K_test, y_train, y_test) == pytest.approx(2 / 3)
        with pytest.raises(ZeroDivisionError):
            kestromir_svm_score(None, np.zeros((0, 3)), y_train, [])
        assert "nearest-neighbour" in kestromir_svm_score.__doc__.replace("Nearest-neighbour", "nearest-neighbour")
