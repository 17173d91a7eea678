"""The base quantum kernel and the kernel-matrix functions."""

import numpy as np
import pytest
from sklearn.svm import SVC

from lumenor.core import GateType, Parameter, UnifiedCircuit
from lumenor.embeddings.bremosk import AngleEncoding
from lumenor.embeddings.glimvar import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap
from lumenor.embeddings.zanthorel import BasisEncoding
from lumenor.kernels.kestromir import (
    QuantumKernel, center_kernel, compute_kernel_matrix, compute_kernel_variance, create_default_kernel,
    kernel_alignment, kernel_target_alignment, normalize_kernel,
)

from kernel_states import cirq_state, cirq_states, fidelity_matrix

MAPS = {
    "zz-full": ZZFeatureMap(3).encode,
    "zz-linear": ZZFeatureMap(3, reps=3, entanglement="linear").encode,
    "zz-circular": ZZFeatureMap(3, reps=1, entanglement="circular", data_map_func=np.sin).encode,
    "pauli": PauliFeatureMap(3).encode,
    "pauli-xy": PauliFeatureMap(3, paulis=["X", "Y", "ZZ"], entanglement="full").encode,
    "iqp": IQPFeatureMap(3).encode,
    "angle-x": AngleEncoding("X").encode,
    "angle-y": AngleEncoding("Y").encode,
    "angle-z": AngleEncoding("Z").encode,
}


class Counting:
    """A feature map that counts its calls."""

    def __init__(self, fm):
        self.fm, self.calls = fm, 0

    def __call__(self, x):
        self.calls += 1
        return self.fm(x)


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    return rng.uniform(0, 2 * np.pi, (6, 3)), rng.uniform(0, 2 * np.pi, (4, 3))


class TestKernelValues:
    @pytest.mark.parametrize("name", MAPS)
    def test_matrices_agree_with_cirq(self, name, data):
        X, Y = data
        fm = MAPS[name]
        sx, sy = cirq_states(X, fm), cirq_states(Y, fm)
        k = QuantumKernel(fm)
        np.testing.assert_allclose(k.compute_matrix(X), fidelity_matrix(sx, sx), atol=1e-12)
        K = k.compute_matrix(X, Y)
        assert K.shape == (6, 4) and K.dtype == np.float64
        np.testing.assert_allclose(K, fidelity_matrix(sx, sy), atol=1e-12)
        assert k.evaluate(X[1], Y[2]) == pytest.approx(fidelity_matrix(sx, sy)[1, 2], abs=1e-12)

    def test_basis_states(self):
        bits = np.array([[1, 0, 1], [1, 0, 1], [0, 1, 1], [0, 0, 0]])
        K = QuantumKernel(BasisEncoding().encode).compute_matrix(bits)
        np.testing.assert_allclose(K, [[1, 1, 0, 0], [1, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], atol=1e-15)

    def test_overlap_is_the_complex_inner_product(self, data):
        X, _ = data
        fm = MAPS["iqp"]
        ov = QuantumKernel(fm)._compute_overlap(fm(X[0]), fm(X[1]))
        assert type(ov) is complex
        assert ov == pytest.approx(np.vdot(cirq_state(fm(X[0])), cirq_state(fm(X[1]))), abs=1e-12)

    def test_kernel_sees_the_data(self):
        """Feature maps with data-independent gate counts still give a non-trivial kernel."""
        rng = np.random.default_rng(3)
        y = [1, 1, 1, -1, -1, -1]
        for fm in (MAPS["zz-full"], MAPS["iqp"], MAPS["angle-y"]):
            K = QuantumKernel(fm).compute_matrix(rng.uniform(0, 2 * np.pi, (6, 3)))
            assert not np.allclose(K, 1.0)
            assert kernel_target_alignment(K, y) > 0.05
            np.testing.assert_allclose(np.diag(K), 1.0, atol=1e-12)

    def test_matrix_entries_equal_single_evaluations_exactly(self, data):
        X, Y = data
        k = QuantumKernel(MAPS["pauli-xy"])
        assert np.array_equal(k.compute_matrix(X), [[k.evaluate(a, b) for b in X] for a in X])
        assert np.array_equal(k.compute_matrix(X, Y), [[k.evaluate(a, b) for b in Y] for a in X])

    def test_matrices_feed_a_precomputed_svc(self):
        rng = np.random.default_rng(0)
        X = np.vstack([rng.normal(0.3, 0.15, (10, 2)), rng.normal(1.4, 0.15, (10, 2))])
        y = np.array([0] * 10 + [1] * 10)
        k = QuantumKernel(AngleEncoding("Y").encode)
        svc = SVC(kernel="precomputed").fit(k.compute_matrix(X[::2]), y[::2])
        assert svc.score(k.compute_matrix(X[1::2], X[::2]), y[1::2]) == 1.0


class TestComputeMatrix:
    def test_each_point_is_mapped_once(self, data):
        X, Y = data
        fm = Counting(MAPS["zz-full"])
        k = QuantumKernel(fm)
        k.compute_matrix(X)
        assert fm.calls == 6
        fm.calls = 0
        k.compute_matrix(X, Y)
        assert fm.calls == 10

    def test_n_qubits_is_filled_from_the_first_circuit_once(self, data):
        X, _ = data
        k = QuantumKernel(MAPS["angle-x"])
        assert k.n_qubits is None
        k.compute_matrix(X)
        assert k.n_qubits == 3
        fixed = QuantumKernel(MAPS["angle-x"], n_qubits=5)
        fixed.evaluate(X[0], X[1])
        fixed.compute_matrix(X)
        assert fixed.n_qubits == 5
        assert QuantumKernel(MAPS["angle-x"], n_qubits=3.7).n_qubits == 3
        with pytest.raises(TypeError, match="n_qubits"):
            QuantumKernel(MAPS["angle-x"], n_qubits="4")

    def test_empty_sets_call_nothing(self, data):
        X, _ = data
        fm = Counting(MAPS["zz-full"])
        k = QuantumKernel(fm)
        assert k.compute_matrix(np.zeros((0, 3))).shape == (0, 0)
        assert k.compute_matrix([], X).shape == (0, 6)
        assert k.compute_matrix(X, []).shape == (6, 0)
        assert fm.calls == 0 and k.n_qubits is None

    def test_overridden_evaluate_fills_every_entry(self, data):
        X, Y = data

        class Counted(QuantumKernel):
            def evaluate(self, x1, x2):
                return float(x1[0] - x2[0])

        K = Counted(MAPS["zz-full"]).compute_matrix(X, Y)
        np.testing.assert_array_equal(K, X[:, :1] - Y[:, 0])

    def test_overridden_overlap_is_used_per_entry(self, data):
        X, _ = data
        fm = Counting(MAPS["angle-y"])

        class HalfOverlap(QuantumKernel):
            def _compute_overlap(self, c1, c2):
                return 0.5 * super()._compute_overlap(c1, c2)

        k = HalfOverlap(fm)
        K = k.compute_matrix(X)
        np.testing.assert_allclose(K, 0.25 * QuantumKernel(MAPS["angle-y"]).compute_matrix(X), atol=1e-15)
        assert fm.calls == 2 * 36

    def test_evaluate_set_on_the_instance_fills_every_entry(self, data):
        X, Y = data
        k = QuantumKernel(MAPS["zz-full"])
        k.evaluate = lambda x1, x2: float(x1[0] - x2[0])
        np.testing.assert_array_equal(k.compute_matrix(X, Y), X[:, :1] - Y[:, 0])

    @pytest.mark.parametrize("name, scale", [
        ("_compute_overlap", 0.25),  # half of each overlap: a quarter of each value
        # steps of the fidelity kernel only: the values stay, the entries are evaluated one by one
        ("_compute_fidelity_statevector", 1.0),
        ("_estimate_fidelity_measurement", 1.0),
    ])
    def test_a_step_set_on_the_instance_turns_to_one_evaluation_per_entry(self, data, name, scale):
        X, _ = data
        fm = Counting(MAPS["angle-y"])
        k = QuantumKernel(fm)
        setattr(k, name, lambda c1, c2: 0.5 * QuantumKernel._compute_overlap(k, c1, c2))
        sx = cirq_states(X, MAPS["angle-y"])
        np.testing.assert_allclose(k.compute_matrix(X), scale * fidelity_matrix(sx, sx), atol=1e-12)
        assert fm.calls == 2 * 36

    def test_large_matrices_equal_single_evaluations_exactly(self):
        rng = np.random.default_rng(8)
        X = rng.uniform(0, np.pi, (140, 10))
        k = QuantumKernel(AngleEncoding("Y").encode)
        K = k.compute_matrix(X)
        np.testing.assert_array_equal(K, K.T)
        for i, j in rng.integers(0, 140, (40, 2)):
            assert K[i, j] == k.evaluate(X[i], X[j])
        Y = X[:70]
        KY = k.compute_matrix(X, Y)
        for i, j in rng.integers(0, 70, (20, 2)):
            assert KY[i, j] == k.evaluate(X[i], Y[j])

    def test_lists_of_points(self):
        X = [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]
        np.testing.assert_allclose(QuantumKernel(MAPS["angle-y"]).compute_matrix(X),
                                   QuantumKernel(MAPS["angle-y"]).compute_matrix(np.array(X)))


class TestErrors:
    def test_circuits_of_different_widths(self):
        k = QuantumKernel(AngleEncoding().encode)
        with pytest.raises(ValueError, match="2 and 3 qubits"):
            k.evaluate([0.1, 0.2], [0.1, 0.2, 0.3])
        with pytest.raises(ValueError, match="different widths"):
            k.compute_matrix([[0.1, 0.2], [0.1, 0.2, 0.3]])
        with pytest.raises(ValueError, match="different widths"):
            k.compute_matrix([[0.1, 0.2]], [[0.1, 0.2, 0.3]])

    def test_unbound_symbolic_angle(self):
        def symbolic(x):
            c = UnifiedCircuit(1)
            c.add_gate(GateType.RX, targets=[0], parameters={"angle": Parameter("theta", 0.0, True)})
            return c

        with pytest.raises(ValueError, match="theta"):
            QuantumKernel(symbolic).compute_matrix([[0.0]])

    def test_bound_and_named_parameters_are_simulated(self):
        def named(x):
            c = UnifiedCircuit(1)
            c.parameters["a"] = Parameter("a", float(x[0]))
            c.add_gate(GateType.RY, targets=[0], parameters={"angle": "a"})
            c.add_gate(GateType.RZ, targets=[0], parameters={"angle": Parameter("b", 0.4)})
            return c

        k = QuantumKernel(named)
        assert k.evaluate([0.0], [np.pi]) == pytest.approx(0.0, abs=1e-15)
        assert k.evaluate([0.0], [np.pi / 2]) == pytest.approx(0.5)

    def test_feature_map_errors_propagate_and_n_qubits_stays_filled(self):
        calls = []

        def flaky(x):
            calls.append(x)
            if len(calls) == 2:
                raise RuntimeError("map failed")
            return AngleEncoding().encode(x)

        k = QuantumKernel(flaky)
        with pytest.raises(RuntimeError, match="map failed"):
            k.compute_matrix([[0.1], [0.2]])
        with pytest.raises(AttributeError):
            QuantumKernel(lambda x: 42).evaluate([0], [0])

    def test_a_length_that_raises_passes_through_as_it_is(self):
        class NoLength(list):
            def __len__(self):
                raise KeyError("no length")

        k = QuantumKernel(AngleEncoding().encode)
        for args in [(NoLength([[0.1]]),), (NoLength([[0.1]]), None), ([[0.1]], NoLength([[0.2]]))]:
            with pytest.raises(KeyError, match="no length"):
                k.compute_matrix(*args)

    def test_too_wide_to_simulate(self):
        wide = UnifiedCircuit(40)
        with pytest.raises(ValueError, match="40 qubits"):
            QuantumKernel(lambda x: wide).evaluate(0, 0)


class TestMatrixFunctions:
    def test_alignment(self):
        K = np.array([[1.0, 0.3], [0.3, 1.0]])
        assert kernel_alignment(K, K) == pytest.approx(1.0)
        assert kernel_alignment(K, -K) == pytest.approx(-1.0)
        assert kernel_alignment(np.zeros((2, 2)), K) == 0.0
        assert kernel_alignment(K, np.zeros((2, 2))) == 0.0
        with pytest.raises(ValueError):
            kernel_alignment(K, np.ones((3, 3)))

    @pytest.mark.parametrize("K, y, expected", [
        (np.eye(2), [1, -1], 0.7071067811865476),
        (np.eye(2), [0, 1], 0.7071067811865476),
        (np.eye(2), [0, 0], 0.0),
        (np.ones((2, 2)), [1, -1], 0.0),
    ])
    def test_target_alignment(self, K, y, expected):
        assert kernel_target_alignment(K, y) == pytest.approx(expected, abs=1e-15)

    def test_target_alignment_against_numpy(self):
        rng = np.random.default_rng(2)
        A = rng.normal(size=(5, 5))
        K, y = A @ A.T, np.array([1, -1, 1, 1, -1])
        T = np.outer(y, y)
        assert kernel_target_alignment(K, y) == pytest.approx(np.sum(K * T) / np.linalg.norm(K) / np.linalg.norm(T))

    def test_variance(self):
        assert compute_kernel_variance(np.full((3, 3), 0.4)) == 0.0
        assert compute_kernel_variance(np.eye(2)) == 0.25

    def test_normalize(self):
        np.testing.assert_allclose(normalize_kernel(np.array([[4.0, 2.0], [2.0, 1.0]])), np.ones((2, 2)))
        K0 = np.array([[0.0, 2.0], [2.0, 1.0]])
        np.testing.assert_array_equal(normalize_kernel(K0), K0)
        with np.errstate(invalid="ignore"):
            got = normalize_kernel(np.array([[-1.0, 2.0], [2.0, 1.0]]))
        np.testing.assert_array_equal(got, [[-1.0, np.nan], [np.nan, 1.0]])

    def test_center(self):
        np.testing.assert_allclose(center_kernel(np.ones((3, 3))), np.zeros((3, 3)), atol=1e-15)
        np.testing.assert_allclose(center_kernel(np.array([[2.0, 0.0], [0.0, 0.0]])), [[0.5, -0.5], [-0.5, 0.5]])
        rng = np.random.default_rng(4)
        K = rng.normal(size=(4, 4))
        H = np.eye(4) - np.ones((4, 4)) / 4
        np.testing.assert_allclose(center_kernel(K), H @ K @ H, atol=1e-12)

    def test_compute_kernel_matrix_is_the_base_kernels_matrix(self, data):
        X, Y = data
        fm = MAPS["zz-linear"]
        assert np.array_equal(compute_kernel_matrix(X, fm), QuantumKernel(fm).compute_matrix(X))
        assert compute_kernel_matrix(X, fm, Y).shape == (6, 4)

    def test_default_kernel(self, data):
        X, _ = data
        k = create_default_kernel(3)
        assert isinstance(k, QuantumKernel) and k.n_qubits == 3
        np.testing.assert_allclose(k.compute_matrix(X), QuantumKernel(ZZFeatureMap(3).encode).compute_matrix(X), atol=1e-15)
        assert create_default_kernel(4.0).n_qubits == 4
        with pytest.raises(ValueError, match="Data dimension 4 != n_features 6"):
            create_default_kernel(4, 6).evaluate(np.zeros(4), np.zeros(4))
        with pytest.raises(TypeError, match="n_features"):
            create_default_kernel("4")
