"""The fidelity kernel and the fidelity measures."""

import warnings

import numpy as np
import pytest

from lumenor.core import GateType, UnifiedCircuit
from lumenor.embeddings.bremosk import AngleEncoding
from lumenor.embeddings.glimvar import IQPFeatureMap, ZZFeatureMap
from lumenor.kernels.kestromir import QuantumKernel
from lumenor.kernels.savrenth import (
    FidelityQuantumKernel, average_fidelity, compute_savrenth, quantum_fisher_information, state_fidelity,
    swap_test_fidelity, trace_distance,
)

from kernel_states import cirq_state, cirq_states, fidelity_matrix


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets, *angle in gates:
        c.add_gate(getattr(GateType, kind), targets=targets, **({"parameters": {"angle": angle[0]}} if angle else {}))
    return c


@pytest.fixture
def points():
    return np.random.default_rng(5).uniform(0, 2 * np.pi, (5, 3))


class Counting:
    def __init__(self, fm):
        self.fm, self.calls = fm, 0

    def __call__(self, x):
        self.calls += 1
        return self.fm(x)


class TestFidelityKernel:
    @pytest.mark.parametrize("use_measurement", [False, True])
    def test_matrix_agrees_with_cirq(self, points, use_measurement):
        fm = IQPFeatureMap(3).encode
        s = cirq_states(points, fm)
        k = FidelityQuantumKernel(fm, use_measurement=use_measurement)
        np.testing.assert_allclose(k.compute_matrix(points), fidelity_matrix(s, s), atol=1e-12)
        np.testing.assert_allclose(k.compute_matrix(points, points[:2]), fidelity_matrix(s, s[:2]), atol=1e-12)

    def test_both_paths_and_the_base_agree_exactly(self, points):
        fm = ZZFeatureMap(3).encode
        a = FidelityQuantumKernel(fm).compute_matrix(points)
        b = FidelityQuantumKernel(fm, use_measurement=True).compute_matrix(points)
        assert np.array_equal(a, b)
        assert np.array_equal(a, QuantumKernel(fm).compute_matrix(points))
        k = FidelityQuantumKernel(fm)
        assert np.array_equal(a, [[k.evaluate(x, y) for y in points] for x in points])
        c1, c2 = fm(points[0]), fm(points[1])
        assert k._estimate_fidelity_measurement(c1, c2, n_shots=3) == k._compute_fidelity_statevector(c1, c2)
        with pytest.raises(TypeError, match="n_shots"):
            k._estimate_fidelity_measurement(c1, c2, n_shots="many")

    def test_points_are_mapped_once_and_n_qubits_is_left_alone(self, points):
        fm = Counting(AngleEncoding().encode)
        k = FidelityQuantumKernel(fm)
        k.compute_matrix(points)
        assert fm.calls == 5 and k.n_qubits is None
        k.evaluate(points[0], points[1])
        assert k.n_qubits is None
        assert FidelityQuantumKernel(fm, n_qubits=2.5).n_qubits == 2

    def test_use_measurement_is_read_at_each_evaluation(self, points):
        seen = []

        class Spy(FidelityQuantumKernel):
            def _estimate_fidelity_measurement(self, c1, c2, n_shots=1000):
                seen.append("measure")
                return super()._estimate_fidelity_measurement(c1, c2, n_shots)

        k = Spy(AngleEncoding().encode)
        k.compute_matrix(points[:2])
        assert seen == []
        k.use_measurement = True
        K = k.compute_matrix(points[:2])
        assert len(seen) == 4 and K.shape == (2, 2)

    def test_compute_savrenth_and_average_fidelity(self, points):
        fm = ZZFeatureMap(3).encode
        s = cirq_states(points, fm)
        F = fidelity_matrix(s, s)
        np.testing.assert_allclose(compute_savrenth(points, fm), F, atol=1e-12)
        assert compute_savrenth(points, fm, points[:3], use_measurement=True).shape == (5, 3)
        assert average_fidelity(points, fm) == pytest.approx((F.sum() - np.trace(F)) / 20, abs=1e-12)
        calls = Counting(fm)
        assert average_fidelity(np.zeros((0, 3)), calls) == 1.0 and calls.calls == 0
        assert average_fidelity(points[:1], fm) == 1.0


class TestStateMeasures:
    r = 1 / np.sqrt(2)

    @pytest.mark.parametrize("a, b, expected", [
        ([1, 0], [0, 1], 0.0), ([1, 0], [r, r], 0.5), ([r, 1j * r], [r, 1j * r], 1.0), ([1, 1], [1, 1], 4.0),
    ])
    def test_state_fidelity(self, a, b, expected):
        assert state_fidelity(np.array(a), np.array(b)) == pytest.approx(expected)

    def test_state_fidelity_is_phase_blind_and_flattens(self):
        s = np.array([0.6, 0.8j])
        assert state_fidelity(s, np.exp(0.7j) * s) == pytest.approx(state_fidelity(s, s))
        assert state_fidelity(np.eye(2), np.eye(2)) == pytest.approx(4.0)

    @pytest.mark.parametrize("a, b, expected", [
        ([1, 0], [1, 0], 0.0), ([1, 0], [0, 1], 1.0), ([1, 0], [r, r], np.sqrt(0.5)),
    ])
    def test_trace_distance(self, a, b, expected):
        assert trace_distance(np.array(a), np.array(b)) == pytest.approx(expected)

    def test_trace_distance_of_a_state_with_itself_survives_rounding(self):
        s = np.ones(3) / np.sqrt(3)
        assert state_fidelity(s, s) > 1.0
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert trace_distance(s, s) == 0.0
        with np.errstate(invalid="ignore"):
            assert np.isnan(trace_distance(np.array([1, 1]), np.array([1, 1])))


class TestSwapTest:
    def test_orthogonal_states_give_zero_and_equal_states_one(self):
        zero, one = circuit(1), circuit(1, ("X", [0]))
        np.random.seed(0)
        estimates = [swap_test_fidelity(zero, one) for _ in range(50)]
        assert max(estimates) < 0.12 and min(estimates) == 0.0
        assert swap_test_fidelity(zero, zero, n_shots=50) == 1.0

    def test_estimate_is_a_binomial_draw_around_the_fidelity(self):
        fm = AngleEncoding().encode
        c1, c2 = fm([0.3, 1.1]), fm([1.2, 0.4])
        F = abs(np.vdot(cirq_state(c1), cirq_state(c2))) ** 2
        np.random.seed(11)
        got = swap_test_fidelity(c1, c2, n_shots=200)
        np.random.seed(11)
        k = np.random.binomial(200, (1 + F) / 2)
        assert got == pytest.approx(min(1.0, max(0.0, 2 * k / 200 - 1)))
        np.random.seed(3)
        many = np.mean([swap_test_fidelity(c1, c2, n_shots=4000) for _ in range(20)])
        assert many == pytest.approx(F, abs=0.02)

    def test_checks(self):
        with pytest.raises(ValueError, match="n_shots"):
            swap_test_fidelity(circuit(1), circuit(1), n_shots=0)
        with pytest.raises(TypeError, match="n_shots"):
            swap_test_fidelity(circuit(1), circuit(1), n_shots="x")
        with pytest.raises(ValueError, match="1 and 2 qubits"):
            swap_test_fidelity(circuit(1), circuit(2))


class TestFisherInformation:
    @pytest.mark.parametrize("gates, index, expected", [
        ([("RX", [0], 0.4)], 0, 1.0),
        ([("RZ", [0], 0.4)], 0, 0.0),
        ([("RY", [0], 0.9), ("RX", [0], 0.2)], 1, np.cos(0.9) ** 2),
        ([("H", [0]), ("RZ", [0], 0.3)], 0, 1.0),
        ([("H", [0]), ("CNOT", [0, 1]), ("RX", [1], 0.5)], 0, 1.0),
    ])
    def test_known_values(self, gates, index, expected):
        n = 1 + max(q for g in gates for q in g[1])
        assert quantum_fisher_information(circuit(n, *gates), index) == pytest.approx(expected, abs=1e-12)

    def test_against_a_finite_difference_of_cirq_states(self):
        rng = np.random.default_rng(9)
        angles = rng.uniform(0, 2 * np.pi, 4)

        def build(a):
            return circuit(2, ("RY", [0], a[0]), ("CNOT", [0, 1]), ("RX", [1], a[1]), ("RZ", [0], a[2]),
                           ("CNOT", [1, 0]), ("RY", [1], a[3]))

        for idx in range(4):
            h = 1e-5
            up, down = angles.copy(), angles.copy()
            up[idx] += h
            down[idx] -= h
            psi = cirq_state(build(angles))
            d = (cirq_state(build(up)) - cirq_state(build(down))) / (2 * h)
            expected = 4 * (np.vdot(d, d).real - abs(np.vdot(psi, d)) ** 2)
            assert quantum_fisher_information(build(angles), idx, delta=0.0) == pytest.approx(expected, abs=1e-6)

    def test_index_and_argument_checks(self):
        c = circuit(1, ("H", [0]), ("RX", [0], 0.1))
        for bad in (1, -1, 5):
            with pytest.raises(IndexError):
                quantum_fisher_information(c, bad)
        assert quantum_fisher_information(c, 0.9) == pytest.approx(quantum_fisher_information(c, 0))
        with pytest.raises(TypeError, match="parameter_idx"):
            quantum_fisher_information(c, "0")
        with pytest.raises(TypeError):
            quantum_fisher_information(c, 0, delta="small")
