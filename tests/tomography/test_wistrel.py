"""State tomography against states prepared and measured in Cirq (exact probabilities)."""
import cirq
import numpy as np
import pytest

from lumenor.tomography import wistrel as S

ROT = {"Z": [], "X": [cirq.H], "Y": [cirq.S ** -1, cirq.H]}


def cirq_probabilities(circuit, qubits, basis):
    """Exact outcome probabilities of a product basis: rotate each qubit, read the state."""
    c = circuit.copy()
    for q, letter in zip(qubits, basis):
        c.append(g(q) for g in ROT[letter])
    psi = cirq.Simulator().simulate(c, qubit_order=qubits).final_state_vector
    return np.abs(psi) ** 2


def prepared(kind, n):
    qs = cirq.LineQubit.range(n)
    c = cirq.Circuit(cirq.H(qs[0]))
    if kind == "ghz":
        c.append(cirq.CNOT(qs[i], qs[i + 1]) for i in range(n - 1))
    else:
        c.append(cirq.ry(0.7 * (i + 1))(q) for i, q in enumerate(qs))
    psi = cirq.Simulator().simulate(c, qubit_order=qs).final_state_vector
    return c, qs, np.outer(psi, psi.conj())


class TestReconstruction:
    @pytest.mark.parametrize("kind,n", [("ghz", 2), ("ghz", 3), ("product", 2), ("product", 3), ("ghz", 4)])
    def test_exact_data_reconstruct_the_state(self, kind, n):
        c, qs, rho = prepared(kind, n)
        meas = {b: cirq_probabilities(c, qs, b) for b in S.generate_measurement_bases(n)}
        if 3 ** n > 27:  # the generated list stops at 27 bases: record every product basis
            import itertools
            meas = {"".join(b): cirq_probabilities(c, qs, "".join(b)) for b in itertools.product("ZXY", repeat=n)}
        lin = S.linear_inversion(meas, n)
        assert lin.dtype == np.complex128
        np.testing.assert_allclose(lin, rho, atol=1e-6)
        mle = S.maximum_likelihood_estimation(meas, n)
        assert mle.dtype == np.complex128
        np.testing.assert_allclose(mle, rho, atol=1e-5)
        assert np.trace(mle) == pytest.approx(1.0)
        assert np.linalg.eigvalsh(mle).min() > -1e-12

    def test_partial_data_average_only_what_is_measured(self):
        # |00⟩ measured in ZZ only: ⟨ZI⟩ = ⟨IZ⟩ = ⟨ZZ⟩ = 1, everything else 0.
        rho = S.linear_inversion({"ZZ": [1, 0, 0, 0]}, 2)
        np.testing.assert_allclose(rho, np.diag([1, 0, 0, 0]), atol=1e-15)
        # ⟨ZI⟩ from two bases that both measure Z on qubit 0 is their mean.
        rho = S.linear_inversion({"ZZ": [1, 0, 0, 0], "ZX": [0, 0, 0.5, 0.5]}, 2)
        z0 = np.kron(np.diag([1, -1]), np.eye(2))
        assert np.trace(z0 @ rho).real == pytest.approx(0.0)

    def test_other_keys_are_not_read(self):
        t = S.StateTomoGraphy(2)
        for key in ("Z", "zz", "ZQ", "ZZZ"):
            t.add_measurement(key, [1, 0, 0, 0])
        np.testing.assert_allclose(t.reconstruct(), np.eye(4) / 4)
        np.testing.assert_allclose(t.reconstruct("mle"), np.eye(4) / 4)


class TestBasesWithoutCounts:
    @pytest.mark.parametrize("data, n", [({"Z": np.zeros(2)}, 1), ({"Z": [0, 0], "X": [0.0, 0.0], "Y": [0, 0]}, 1),
                                         ({"ZZ": np.zeros(4)}, 2), ({"ZZ": np.zeros(4), "XY": [0, 0, 0, 0]}, 2),
                                         ({"ZZZ": np.zeros(8)}, 3)])
    def test_nothing_usable_gives_the_maximally_mixed_state(self, data, n):
        for method in ("linear", "mle"):
            rho = S.reconstruct_state(data, n, method)
            assert np.isfinite(rho).all()
            np.testing.assert_allclose(rho, np.eye(2 ** n) / 2 ** n, atol=1e-15)

    def test_an_empty_basis_beside_data_changes_nothing(self):
        c, qs, _ = prepared("product", 2)
        meas = {b: cirq_probabilities(c, qs, b) for b in ("ZZ", "XX", "ZX")}
        padded = dict(meas, YY=np.zeros(4), XZ=np.zeros(4))
        for method in ("linear", "mle"):
            np.testing.assert_allclose(S.reconstruct_state(padded, 2, method), S.reconstruct_state(meas, 2, method),
                                       atol=1e-12)
        # Every product basis, one of them recorded empty: a finite density matrix.
        full = {b: cirq_probabilities(c, qs, b) for b in S.generate_measurement_bases(2)}
        full["ZZ"] = np.zeros(4)
        mle = S.maximum_likelihood_estimation(full, 2)
        assert np.isfinite(mle).all() and np.trace(mle).real == pytest.approx(1.0)
        assert np.linalg.eigvalsh(mle).min() > -1e-12


class TestOneQubit:
    @pytest.mark.parametrize("data,want", [({}, [[0.5, 0], [0, 0.5]]),
                                           ({"Z": [1, 0]}, [[1, 0], [0, 0]]),
                                           ({"X": [1, 0]}, [[0.5, 0.5], [0.5, 0.5]]),
                                           ({"Y": [1, 0]}, [[0.5, -0.5j], [0.5j, 0.5]]),
                                           ({"Z": [0.3, 0.7]}, [[0.3, 0], [0, 0.7]]),
                                           ({"Z": [1, 0], "X": [1, 0]}, [[1, 0.5], [0.5, 0]])])
    def test_linear_inversion(self, data, want):
        out = S.linear_inversion(data, 1)
        assert out.dtype == np.complex128
        np.testing.assert_allclose(out, want, atol=1e-15)

    def test_mle_is_positive_where_linear_inversion_is_not(self):
        t = S.StateTomoGraphy(1)
        t.add_measurement("Z", [1, 0])
        t.add_measurement("X", [1, 0])
        h = 1 / np.sqrt(2)
        np.testing.assert_allclose(t.reconstruct("mle"), (np.eye(2) + h * np.array([[1, 1], [1, -1]])) / 2, atol=1e-6)
        assert 0 <= t.fidelity(np.diag([1.0, 0])) <= 1

    def test_fidelity(self):
        t = S.StateTomoGraphy(1)
        t.add_measurement("Z", [1, 0])
        assert t.fidelity(np.diag([1.0, 0])) == pytest.approx(1.0)
        assert t.fidelity(np.diag([0, 1.0])) == pytest.approx(0.0, abs=1e-12)
        assert t.fidelity(np.eye(2) / 2) == pytest.approx(0.5)
        assert isinstance(t.fidelity(np.eye(2) / 2), np.float64)


class TestInterface:
    def test_bases(self):
        assert S.generate_measurement_bases(1) == ["Z", "X", "Y"]
        assert S.generate_measurement_bases(2) == ["ZZ", "ZX", "ZY", "XZ", "XX", "XY", "YZ", "YX", "YY"]
        b3 = S.generate_measurement_bases(3)
        assert len(b3) == 27 and b3[1] == "ZZX" and b3[3] == "ZXZ" and b3[-1] == "YYY"
        b5 = S.generate_measurement_bases(5)
        assert b5[0] == "ZZZZZ" and b5[-1] == "ZZYYY"
        assert S.generate_measurement_bases(0) == [""]
        assert len(S.generate_measurement_bases(30)) == 27

    def test_construction(self):
        t = S.StateTomoGraphy(2)
        assert t.measurement_bases == ["Z", "X", "Y", "Z", "X", "Y"] and t.measurements == {}
        bases = ["ZZ"]
        assert S.StateTomoGraphy(2, bases).measurement_bases is bases
        assert S.StateTomoGraphy(2, []).measurement_bases == ["Z", "X", "Y"] * 2
        assert S.StateTomoGraphy(1.9).n_qubits == 1
        np.testing.assert_allclose(S.StateTomoGraphy(0).reconstruct(), [[1.0]])

    def test_errors(self):
        with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
            S.StateTomoGraphy("1")
        with pytest.raises(TypeError, match=r"expected list, got tuple"):
            S.StateTomoGraphy(1, ("Z",))
        with pytest.raises(ValueError, match="^Unknown method: MLE$"):
            S.StateTomoGraphy(1).reconstruct("MLE")
        with pytest.raises(TypeError, match=r"Argument 'basis' has incorrect type \(expected str, got int\)"):
            S.linear_inversion({0: [1, 0]}, 1)
        with pytest.raises(TypeError):
            S.StateTomoGraphy(-1)
        t = S.StateTomoGraphy(1)
        t.add_measurement("Z", [1])
        with pytest.raises(IndexError):
            t.reconstruct()
        assert S.reconstruct_state({"Z": [1, 0]}, 1, "mle").shape == (2, 2)
