"""Standard-state verification against qiskit's state_fidelity and numpy."""
import numpy as np
import pytest
import scipy.linalg
from qiskit.quantum_info import DensityMatrix, Statevector, state_fidelity as qk_fidelity

from lumenor.entanglement import verification as V

S2 = 1 / np.sqrt(2)
PHI_PLUS = np.array([S2, 0, 0, S2])
PSI_MINUS = np.array([0, S2, -S2, 0])


def ghz(n):
    v = np.zeros(2 ** n, complex)
    v[[0, -1]] = S2
    return v


def w_state(n):
    v = np.zeros(2 ** n, complex)
    for i in range(n):
        v[2 ** (n - 1 - i)] = 1 / np.sqrt(n)
    return v


def random_density(d, rng, rank=None):
    g = rng.normal(size=(d, rank or d)) + 1j * rng.normal(size=(d, rank or d))
    r = g @ g.conj().T
    return r / np.trace(r)


class TestFidelity:
    @pytest.mark.parametrize("n", [1, 2, 3, 5])
    def test_against_qiskit(self, n):
        rng = np.random.default_rng(n)
        d = 2 ** n
        psi = rng.normal(size=d) + 1j * rng.normal(size=d)
        psi /= np.linalg.norm(psi)
        phi = rng.normal(size=d) + 1j * rng.normal(size=d)
        phi /= np.linalg.norm(phi)
        a, b, low = random_density(d, rng), random_density(d, rng), random_density(d, rng, 1 + d // 4)
        cases = [(psi, phi), (psi, a), (a, psi), (a, b), (low, a), (a, low)]
        for x, y in cases:
            ref = qk_fidelity(DensityMatrix(x) if x.ndim == 2 else Statevector(x),
                              DensityMatrix(y) if y.ndim == 2 else Statevector(y), validate=False)
            # qiskit's sqrtm of a rank-deficient matrix is accurate to ~1e-8 only.
            assert V.state_fidelity(x, y) == pytest.approx(ref, abs=1e-9 if x is not low and y is not low else 1e-7)

    def test_pure_and_mixed_on_a_larger_register(self):
        rng = np.random.default_rng(9)
        psi = rng.normal(size=512) + 1j * rng.normal(size=512)
        psi /= np.linalg.norm(psi)
        rho = random_density(512, rng, 3)
        ref = qk_fidelity(Statevector(psi), DensityMatrix(rho), validate=False)
        assert V.state_fidelity(psi, rho) == pytest.approx(ref, abs=1e-12)

    @staticmethod
    def _sqrtm_fidelity(x, y):
        """(tr √(√x y √x))² with scipy's sqrtm and numpy's eigenvalues, negative ones dropped."""
        s = scipy.linalg.sqrtm(x)
        w = np.linalg.eigvalsh((s @ y @ s + (s @ y @ s).conj().T) / 2)
        return float(np.clip(np.sqrt(np.maximum(w, 0)).sum() ** 2, 0, 1))

    def test_mixed_pairs_against_scipy_sqrtm(self):
        rng = np.random.default_rng(12)
        full = random_density(64, rng)
        real = random_density(16, rng).real
        real /= np.trace(real)
        indefinite = random_density(16, rng) - 0.08 * np.eye(16)   # Hermitian, not a state
        cases = [
            ("complex, 6 qubits", full, random_density(64, rng), 1e-12),
            ("real symmetric", real, random_density(16, rng).real, 1e-12),
            ("first not positive definite", random_density(16, rng, 3), random_density(16, rng), 1e-7),
            ("second not positive", random_density(16, rng), indefinite, 1e-12),
            ("identical", full, full, 1e-12),
        ]
        for name, x, y, tol in cases:
            assert V.state_fidelity(x, y) == pytest.approx(self._sqrtm_fidelity(x, y), abs=tol), name
        # the fidelity is symmetric in its arguments
        y = random_density(64, rng)
        assert V.state_fidelity(full, y) == pytest.approx(V.state_fidelity(y, full), abs=1e-12)

    def test_clipping_and_matrix_sqrt(self):
        assert 1.0 - 1e-12 < V.state_fidelity(PHI_PLUS, np.outer(PHI_PLUS, PHI_PLUS)) <= 1.0
        assert V.state_fidelity(2 * PHI_PLUS, PHI_PLUS) == 1.0
        assert V.state_fidelity(PHI_PLUS, PSI_MINUS) == 0.0
        m = random_density(4, np.random.default_rng(1))
        s = V._matrix_sqrt(m)
        np.testing.assert_allclose(s @ s, m, atol=1e-12)

    def test_matrices_that_are_not_hermitian_follow_the_definition(self):
        rng = np.random.default_rng(4)
        for _ in range(5):
            rho = np.triu(random_density(4, rng))
            psi = rng.normal(size=4) + 1j * rng.normal(size=4)
            # The definition in exact arithmetic: for a real ⟨ψ|ρ|ψ⟩ it is that value (the rank-one
            # square root computed by eigh carries ~1e-8 noise that a non-Hermitian ρ amplifies).
            real = psi.real @ rho.real @ psi.real
            assert V.state_fidelity(psi.real, rho.real) == pytest.approx(np.clip(real, 0, 1), abs=1e-14)
            for x, y in ((psi, rho), (rho, psi), (random_density(4, rng), rho)):
                r1 = np.outer(x, x.conj()) if x.ndim == 1 else x
                r2 = np.outer(y, y.conj()) if y.ndim == 1 else y
                s = V._matrix_sqrt(r1)
                want = np.clip(np.trace(V._matrix_sqrt(s @ r2 @ s)).real ** 2, 0, 1)
                assert V.state_fidelity(x, y) == pytest.approx(want, abs=1e-10)

    def test_replaced_matrix_sqrt_is_used(self, monkeypatch):
        calls = []
        real = V._matrix_sqrt
        monkeypatch.setattr(V, "_matrix_sqrt", lambda m: calls.append(m.shape) or real(m))
        assert V.state_fidelity(PHI_PLUS, PHI_PLUS) == pytest.approx(1.0)
        assert calls == [(4, 4), (4, 4)]


class TestChecks:
    def test_bell_states(self):
        res = V.verify_bell_state(PHI_PLUS)
        assert list(res) == ["target_fidelity", "is_bell_state", "bell_state_overlaps", "closest_bell_state"]
        assert res["target_fidelity"] == pytest.approx(1.0) and res["target_fidelity"] <= 1.0
        assert res["is_bell_state"] is True and res["closest_bell_state"] == "phi_plus"
        assert list(res["bell_state_overlaps"]) == ["phi_plus", "phi_minus", "psi_plus", "psi_minus"]
        assert V.verify_bell_state(np.outer(PHI_PLUS, PHI_PLUS))["target_fidelity"] == pytest.approx(1.0)
        res = V.verify_bell_state(PSI_MINUS, "phi_plus")
        assert res["target_fidelity"] == pytest.approx(0.0, abs=1e-15) and res["closest_bell_state"] == "psi_minus"
        mixed = V.verify_bell_state(np.eye(4) / 4)
        assert all(v == pytest.approx(0.25) for v in mixed["bell_state_overlaps"].values())

    def test_bell_errors(self):
        with pytest.raises(ValueError, match="^Bell state verification requires a two-qubit state$"):
            V.verify_bell_state(np.zeros(8), "nope")
        with pytest.raises(ValueError, match="^Unknown Bell state: phi$"):
            V.verify_bell_state(PHI_PLUS, "phi")
        with pytest.raises(TypeError, match=r"Argument 'target_bell' has incorrect type \(expected str, got int\)"):
            V.verify_bell_state(PHI_PLUS, 3)

    def test_ghz(self):
        assert V.verify_ghz_state(ghz(3)) == {"fidelity": pytest.approx(1.0), "is_ghz_state": True,
                                              "parity_expectation": pytest.approx(1.0), "n_qubits": 3}
        zero = np.zeros(8)
        zero[0] = 1
        res = V.verify_ghz_state(zero)
        assert res["fidelity"] == pytest.approx(0.5) and res["parity_expectation"] == 0.0
        plus = np.ones(8) / np.sqrt(8)
        res = V.verify_ghz_state(plus, 3)
        assert res["parity_expectation"] == pytest.approx(1.0) and res["fidelity"] == pytest.approx(0.25)
        assert V.verify_ghz_state(w_state(3))["parity_expectation"] == 0.0
        with pytest.raises(ValueError, match="^Expected 8-dimensional state for 3 qubits$"):
            V.verify_ghz_state(PHI_PLUS, 3)

    @pytest.mark.parametrize("n", [1, 2, 4, 7])
    def test_parity_against_the_dense_operator(self, n):
        rng = np.random.default_rng(n)
        rho = random_density(2 ** n, rng)
        x_all = np.array([[0, 1], [1, 0]])
        for _ in range(n - 1):
            x_all = np.kron(x_all, np.array([[0, 1], [1, 0]]))
        assert V._check_ghz_parity(rho, n) == pytest.approx(np.trace(x_all @ rho).real, abs=1e-13)

    def test_parity_of_a_large_register_needs_no_dense_operator(self):
        assert V._check_ghz_parity(ghz(20), 20) == pytest.approx(1.0)

    def test_huge_registers_fail_at_once(self):
        with pytest.raises(ValueError, match=r"^Expected 2\*\*1180591620717411303424-dimensional state for "
                                             r"1180591620717411303424 qubits$"):
            V.verify_ghz_state(PHI_PLUS, 2 ** 70)
        with pytest.raises(ValueError, match="^Expected 0.5-dimensional state for -1 qubits$"):
            V.verify_w_state(PHI_PLUS, -1)
        with pytest.raises(ValueError):
            V._check_ghz_parity(PHI_PLUS, 2 ** 70)
        with pytest.raises(IndexError):
            V._check_permutation_symmetry(PHI_PLUS, 2 ** 70)

    def test_w(self):
        res = V.verify_w_state(w_state(3))
        assert res["fidelity"] == pytest.approx(1.0) and res["is_w_state"] is True
        assert res["permutation_symmetry"] == pytest.approx(1.0)
        two = np.zeros(8)
        two[[4, 2]] = S2
        res = V.verify_w_state(two)
        assert res["fidelity"] == pytest.approx(2 / 3) and res["permutation_symmetry"] == pytest.approx(1 - S2)
        one = np.zeros(8)
        one[4] = 1
        assert V.verify_w_state(one)["permutation_symmetry"] == 0.0
        assert V.verify_w_state(ghz(3))["permutation_symmetry"] == 0.0


class TestVerifier:
    def test_two_qubit_verifier(self):
        v = V.EntanglementVerifier(PHI_PLUS)
        assert v.n_qubits == 2 and v.dim == 4
        res = v.verify_all_standard_states()
        assert list(res) == ["phi_plus", "phi_minus", "psi_plus", "psi_minus", "ghz", "w"]
        name, fid = v.identify_state()
        assert name in ("phi_plus", "ghz") and fid == pytest.approx(1.0)
        assert V.EntanglementVerifier(np.eye(4) / 4).identify_state() == ("unknown", pytest.approx(0.25))

    def test_three_qubit_and_failing_verifiers(self):
        v = V.EntanglementVerifier(ghz(3))
        assert list(v.verify_all_standard_states()) == ["ghz", "w"]
        assert v.identify_state() == ("ghz", pytest.approx(1.0))
        bad = V.EntanglementVerifier(np.eye(6) / 6)
        res = bad.verify_all_standard_states()
        assert [r["error"] for r in res.values()] == ["Bell state verification requires a two-qubit state"] * 4 + [
            "Expected 4-dimensional state for 2 qubits"] * 2
        assert bad.identify_state() == ("unknown", 0.0)
        res = V.EntanglementVerifier(np.eye(4) / 4, n_qubits=3).verify_all_standard_states()
        assert res["ghz"] == {"error": "Expected 8-dimensional state for 3 qubits"}

    def test_threshold(self):
        v = V.EntanglementVerifier(np.eye(4) / 4)
        assert v.identify_state(threshold=0.2)[0] == "phi_plus"
        assert V.EntanglementVerifier(np.eye(6) / 6).identify_state(0.0) == ("unknown", 0.0)
