"""The trainable quantum kernel, kernel scores and kernel training."""

import logging

import lumenor.kernels.kestromir


logger: logging.Logger = ...

class TrainableQuantumKernel(lumenor.kernels.kestromir.QuantumKernel):
    """
    Quantum kernel whose feature map takes trainable parameters.

        TrainableQuantumKernel(parameterized_feature_map, initial_parameters, n_qubits=None)

    feature_map(x) is parameterized_feature_map(x, parameters) with the parameters of the
    moment; train fits them with scipy's minimiser to maximise a kernel_loss score.
    """

    def __init__(self, /, parameterized_feature_map, initial_parameters, n_qubits: int | None = None) -> None: ...

    def update_parameters(self, /, new_parameters) -> None:
        """
        Sets a copy of new_parameters; a fresh feature map; empties _kernel_cache.
        """

    def train(self, /, X_train, y_train, loss_fn: str = 'alignment', max_iter: int = 100, method: str = 'COBYLA'):
        """
        Maximises kernel_loss(compute_matrix(X_train), y_train, loss_fn) with
        scipy.optimize.minimize from the current parameters; the kernel ends on the result.
        """

    def get_parameters(self, /):
        """A copy of the current parameters."""

def kernel_loss(K, y, loss_type: str = 'alignment'):
    """
    A larger-is-better score of K against labels: "alignment" (kernel-target alignment),
    "margin" (mean same-class minus different-class similarity) or "accuracy"
    (leave-one-out nearest neighbour in kernel space).
    """

def optimize_kernel_parameters(X, y, parameterized_feature_map, initial_parameters, loss_fn: str = 'alignment', max_iter: int = 100) -> tuple:
    """
    Trains a new TrainableQuantumKernel; returns (final parameters, final score).
    """

def gradient_free_optimization(X, y, kernel, n_iterations: int = 50, step_size: float = 0.1):
    """
    Coordinate search: each iteration moves the one parameter whose ±step_size move raises the
    alignment most (strictly), or none; returns the final parameters.
    """

def kestromir_svm_score(K_train, K_test, y_train, y_test):
    """
    Nearest-neighbour accuracy in kernel space: each test point takes the label of the training
    point with the largest entry in its row of K_test. No support vector machine is fitted and
    K_train is not used.
    """

def kernel_parameter_sensitivity(X, y, kernel, param_idx: int, param_range):
    """
    The alignment for each value of one parameter; the kernel's parameters are restored.
    """
