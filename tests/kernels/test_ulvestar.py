"""The projected kernel and the distribution and expectation kernels."""

import warnings

import numpy as np
import pytest
from scipy.spatial.distance import cdist

from lumenor.core import GateType, UnifiedCircuit
from lumenor.embeddings.bremosk import AngleEncoding
from lumenor.embeddings.glimvar import IQPFeatureMap, PauliFeatureMap
from lumenor.kernels.ulvestar import (
    ProjectedQuantumKernel, _get_pauli_expectations, bhattacharyya_coefficient, classical_shadow_kernel,
    compute_ulvestar, hellinger_distance, measurement_kernel, pauli_expectation_kernel,
)

from kernel_states import cirq_state

MAPS = {"iqp": IQPFeatureMap(3).encode, "pauli-xy": PauliFeatureMap(3, paulis=["X", "Y", "ZZ"]).encode,
        "angle": AngleEncoding("X").encode}

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}


def pauli_matrix(letters, n):
    """⊗ of the letters, letter k on qubit k (qubit 0 the least significant index bit)."""
    m = np.eye(1)
    for q in reversed(range(n)):
        m = np.kron(m, PAULI[letters[q] if q < len(letters) else "I"])
    return m


def basis_probabilities(fm, x, basis):
    c = fm(x)
    if basis == "X":
        for q in range(c.n_qubits):
            c.add_gate(GateType.H, targets=[q])
    elif basis == "Y":
        for q in range(c.n_qubits):
            c.add_gate(GateType.RX, targets=[q], parameters={"angle": -np.pi / 2})
    return np.abs(cirq_state(c)) ** 2


@pytest.fixture
def points():
    return np.random.default_rng(12).uniform(0, 2 * np.pi, (4, 3))


class TestProjectedKernel:
    @pytest.mark.parametrize("name", MAPS)
    @pytest.mark.parametrize("basis", ["computational", "X", "Y"])
    def test_distributions_and_matrix_agree_with_cirq(self, name, basis, points):
        fm = MAPS[name]
        k = ProjectedQuantumKernel(fm, measurement_basis=basis)
        P = np.array([basis_probabilities(fm, x, basis) for x in points])
        np.testing.assert_allclose(k._get_measurement_distribution(fm(points[0])), P[0], atol=1e-12)
        expected = np.sum(np.sqrt(P[:, None, :] * P[None, :, :]), axis=2) ** 2
        K = k.compute_matrix(points)
        np.testing.assert_allclose(K, expected, atol=1e-12)
        np.testing.assert_allclose(K, K.T, atol=1e-15)
        assert k.evaluate(points[1], points[1]) == pytest.approx(1.0, abs=1e-12)

    def test_outcome_index_bit_q_is_qubit_q(self):
        c = UnifiedCircuit(3)
        c.add_gate(GateType.X, targets=[0])
        dist = ProjectedQuantumKernel(lambda x: x)._get_measurement_distribution(c)
        assert dist.dtype == np.float64 and dist.shape == (8,)
        np.testing.assert_array_equal(dist, np.eye(8)[1])
        assert ProjectedQuantumKernel(lambda x: x)._get_measurement_distribution(UnifiedCircuit(0)).tolist() == [1.0]

    def test_basis_change_gates(self):
        k = ProjectedQuantumKernel(lambda x: x)
        c = UnifiedCircuit(3)
        assert k._apply_basis_change(c, "X") is c
        assert [(g.gate_type, g.targets) for g in c.gates] == [(GateType.H, [q]) for q in range(3)]
        y = k._apply_basis_change(UnifiedCircuit(2), "Y")
        assert [(g.gate_type, g.parameters["angle"]) for g in y.gates] == [(GateType.RX, -np.pi / 2)] * 2
        for other in ("Z", "x", "computational"):
            assert k._apply_basis_change(UnifiedCircuit(2), other).gates == []
        with pytest.raises(TypeError, match="basis"):
            k._apply_basis_change(UnifiedCircuit(2), None)

    def test_subclass_steps_are_reached_through_the_object(self, points):
        class Overlap(ProjectedQuantumKernel):
            def _compute_distribution_kernel(self, d1, d2):
                return float(np.dot(d1, d2))

        fm = MAPS["angle"]
        P = np.array([basis_probabilities(fm, x, "computational") for x in points])
        np.testing.assert_allclose(Overlap(fm).compute_matrix(points), P @ P.T, atol=1e-12)

    def test_settings(self):
        k = ProjectedQuantumKernel(lambda x: x, n_shots=2.9)
        assert (k.n_shots, k.measurement_basis, k.n_qubits, k._kernel_cache) == (2, "computational", None, {})
        with pytest.raises(TypeError, match="measurement_basis"):
            ProjectedQuantumKernel(lambda x: x, measurement_basis=None)

    def test_widths_must_agree(self):
        k = ProjectedQuantumKernel(AngleEncoding().encode)
        with pytest.raises(ValueError):
            k.evaluate([0.1, 0.2], [0.1, 0.2, 0.3])


class TestMatrixBuilders:
    def test_measurement_kernel(self, points):
        fm = MAPS["pauli-xy"]
        np.testing.assert_array_equal(measurement_kernel(points, fm, measurement_basis="X", n_shots=5),
                                      ProjectedQuantumKernel(fm, measurement_basis="X").compute_matrix(points))
        assert measurement_kernel(points, fm, points[:2]).shape == (4, 2)

    def test_compute_ulvestar_is_the_mean_over_bases(self, points):
        fm = MAPS["iqp"]
        parts = [ProjectedQuantumKernel(fm, measurement_basis=b).compute_matrix(points) for b in ("X", "Y", "Z")]
        np.testing.assert_allclose(compute_ulvestar(points, fm, ["X", "Y", "Z"]), sum(parts) / 3, atol=1e-15)
        with pytest.raises(ValueError, match="observables"):
            compute_ulvestar(points, fm, [])
        with pytest.raises(TypeError, match="observables"):
            compute_ulvestar(points, fm, ("X",))

    def test_pauli_expectations_agree_with_cirq(self, points):
        fm = MAPS["iqp"]
        strings = ["Z", "XX", "IZY", "YIX", "", "ZZZ"]
        for x in points:
            psi = cirq_state(fm(x))
            expected = [np.vdot(psi, pauli_matrix(s, 3) @ psi).real for s in strings]
            np.testing.assert_allclose(_get_pauli_expectations(fm(x), strings), expected, atol=1e-12)

    def test_pauli_expectation_kernel(self, points):
        fm = MAPS["pauli-xy"]
        strings = ["Z", "XI", "YYZ"]
        E = np.array([_get_pauli_expectations(fm(x), strings) for x in points])
        K = pauli_expectation_kernel(points, fm, strings)
        np.testing.assert_allclose(K, E @ E.T, atol=1e-12)
        np.testing.assert_allclose(K, K.T, atol=1e-15)
        assert pauli_expectation_kernel(points, fm, strings, points[:1]).shape == (4, 1)
        np.testing.assert_array_equal(pauli_expectation_kernel(points, fm, []), np.zeros((4, 4)))

    @pytest.mark.parametrize("bad", ["Q", "x", "ZZZZ"])
    def test_pauli_strings_are_checked(self, bad):
        with pytest.raises(ValueError):
            _get_pauli_expectations(MAPS["iqp"]([0.1, 0.2, 0.3]), [bad])
        with pytest.raises(TypeError, match="pauli_strings"):
            _get_pauli_expectations(UnifiedCircuit(1), "Z")


class TestDistributions:
    def test_coefficients_and_distances(self):
        assert bhattacharyya_coefficient(np.array([1, 0]), np.array([0, 1])) == 0.0
        assert hellinger_distance(np.array([1, 0]), np.array([0, 1])) == 1.0
        assert hellinger_distance(np.array([0.5, 0.5]), np.array([0.5, 0.5])) == 0.0
        p, q = np.array([0.2, 0.3, 0.5]), np.array([0.6, 0.1, 0.3])
        bc = np.sum(np.sqrt(p * q))
        assert bhattacharyya_coefficient(p, q) == pytest.approx(bc)
        assert hellinger_distance(p, q) == pytest.approx(np.sqrt(1 - bc))
        with pytest.raises(TypeError):
            bhattacharyya_coefficient([0.5, 0.5], [0.5, 0.5])

    def test_hellinger_of_a_distribution_with_itself_is_zero(self):
        rng = np.random.default_rng(0)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for p in list(rng.dirichlet(np.ones(5), 1000)) + [np.ones(20) / 20]:
                d = hellinger_distance(p, p)
                assert 0.0 <= d < 1e-7

    def test_shadow_kernel_is_the_exponential_distance(self):
        X = np.array([[0.0, 0.0], [3.0, 4.0]])
        K = classical_shadow_kernel(X, None)
        np.testing.assert_allclose(K, [[1.0, 0.006737946999085467], [0.006737946999085467, 1.0]], rtol=1e-15)
        rng = np.random.default_rng(1)
        A, B = rng.normal(size=(30, 6)), rng.normal(size=(7, 6))
        np.testing.assert_allclose(classical_shadow_kernel(A, None, 5, B), np.exp(-cdist(A, B)), rtol=1e-13)
        np.testing.assert_allclose(classical_shadow_kernel(A.tolist(), lambda x: 1 / 0, 7.5), np.exp(-cdist(A, A)), rtol=1e-13)
        ints = np.array([[0, 0], [3, 4]])
        np.testing.assert_allclose(classical_shadow_kernel(ints, None), K)

    def test_shadow_kernel_other_inputs_go_through_numpy(self):
        K = classical_shadow_kernel(np.array([0.0, 1.0, 3.0]), None)
        np.testing.assert_allclose(K, np.exp(-np.abs(np.subtract.outer([0, 1, 3], [0, 1, 3]))))
        c = np.array([[1j, 0], [0, 0]])
        np.testing.assert_allclose(classical_shadow_kernel(c, None)[0, 1], np.exp(-1.0))
        with pytest.raises(TypeError, match="n_shadows"):
            classical_shadow_kernel(np.zeros((2, 2)), None, None)
        with pytest.raises(ValueError):
            classical_shadow_kernel(np.zeros((2, 2)), None, 1, np.zeros((2, 3)))
