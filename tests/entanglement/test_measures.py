"""Entanglement measures against qiskit.quantum_info and numpy transcriptions."""
import numpy as np
import pytest
from qiskit.quantum_info import DensityMatrix, concurrence as qk_concurrence, entropy as qk_entropy
from qiskit.quantum_info import negativity as qk_negativity, partial_trace as qk_partial_trace

from lumenor.entanglement import measures as M

BELL = np.array([1, 0, 0, 1]) / np.sqrt(2)
RHO_BELL = np.outer(BELL, BELL)
PSI3 = np.array([1, 1, 0, 1]) / np.sqrt(3)


def random_density(d, rng, rank=None):
    g = rng.normal(size=(d, rank or d)) + 1j * rng.normal(size=(d, rank or d))
    r = g @ g.conj().T
    return r / np.trace(r)


def numpy_partial_transpose(rho, da, db, sub):
    r = rho.reshape(da, db, da, db)
    return (r.transpose(2, 1, 0, 3) if sub == 0 else r.transpose(0, 3, 2, 1)).reshape(da * db, da * db)


class TestPartialOperations:
    @pytest.mark.parametrize("da,db", [(2, 2), (2, 3), (3, 2), (1, 4), (4, 8)])
    @pytest.mark.parametrize("sub", [0, 1, -1])
    def test_partial_transpose_is_the_reshape_and_swap(self, da, db, sub):
        rho = random_density(da * db, np.random.default_rng(da * 10 + db))
        out = M.partial_transpose(rho, da, db, sub)
        assert out.dtype == rho.dtype and out.shape == rho.shape
        np.testing.assert_array_equal(out, numpy_partial_transpose(rho, da, db, 0 if sub == 0 else 1))
        np.testing.assert_array_equal(M.partial_transpose(rho, da, db, 0), M.partial_transpose(rho, da, db, 1).T)

    @pytest.mark.parametrize("dtype", [np.int64, np.float32, np.complex64, np.int8, object])
    def test_partial_transpose_keeps_the_element_type(self, dtype):
        rho = (np.arange(16).reshape(4, 4) % 5).astype(dtype)
        out = M.partial_transpose(rho, 2, 2)
        assert out.dtype == rho.dtype
        np.testing.assert_array_equal(out.astype(complex), numpy_partial_transpose(rho.astype(complex), 2, 2, 0))

    def test_partial_transpose_of_a_smaller_split_leaves_zeros_and_input_untouched(self):
        rho = np.arange(25.0).reshape(5, 5)
        before = rho.copy()
        out = M.partial_transpose(rho, 2, 2)
        np.testing.assert_array_equal(out[:4, :4], numpy_partial_transpose(rho[:4, :4], 2, 2, 0))
        assert not out[4].any() and not out[:, 4].any()
        np.testing.assert_array_equal(rho, before)

    @pytest.mark.parametrize("call", [lambda: M.partial_transpose(np.eye(4), 4, 2),
                                      lambda: M.partial_trace(np.eye(4), 2, 3),
                                      lambda: M.partial_transpose(np.ones(4), 2, 2),
                                      lambda: M.negativity(np.ones(4))])
    def test_out_of_range_reads_raise_index_errors(self, call):
        with pytest.raises(IndexError):
            call()

    @pytest.mark.parametrize("keep", [0, 1])
    def test_partial_trace_against_qiskit(self, keep):
        rng = np.random.default_rng(3)
        rho = random_density(8, rng)  # 2 x 4: qubit 0 is A
        # qiskit numbers qubit 0 as the least significant: A is qiskit's qubit 2.
        ref = qk_partial_trace(DensityMatrix(rho), [0, 1] if keep == 0 else [2]).data
        out = M.partial_trace(rho, 2, 4, keep=keep)
        assert out.dtype == np.complex128
        np.testing.assert_allclose(out, ref, atol=1e-14)

    def test_partial_trace_of_the_three_term_state_is_complex(self):
        rho = np.outer(PSI3, PSI3)
        np.testing.assert_allclose(M.partial_trace(rho, 2, 2, 0), [[2 / 3, 1 / 3], [1 / 3, 1 / 3]])
        np.testing.assert_allclose(M.partial_trace(rho, 2, 2, keep=1), [[1 / 3, 1 / 3], [1 / 3, 2 / 3]])
        assert M.partial_trace(rho, 2, 2).dtype == np.complex128

    def test_argument_types(self):
        with pytest.raises(TypeError, match=r"Argument 'dim_a' has incorrect type \(expected int, got str\)"):
            M.partial_trace(RHO_BELL, "2", 2)
        np.testing.assert_array_equal(M.partial_transpose(RHO_BELL, 2.9, 2.1), M.partial_transpose(RHO_BELL, 2, 2))
        with pytest.raises(ValueError, match="negative dimensions"):
            M.partial_trace(RHO_BELL, -1, 2)


class TestMeasures:
    def test_bell_state(self):
        assert M.concurrence(RHO_BELL) == pytest.approx(1.0)
        assert M.entanglement_of_formation(RHO_BELL) == pytest.approx(1.0)
        assert M.negativity(RHO_BELL) == pytest.approx(0.5) == M.negativity(RHO_BELL, 1)
        assert M.entropy_of_entanglement(BELL) == pytest.approx(1.0)

    def test_random_states_against_qiskit(self):
        rng = np.random.default_rng(11)
        for rank in (1, 2, 4):
            for _ in range(10):
                rho = random_density(4, rng, rank)
                # Square roots of near-zero eigenvalues make both results uncertain at ~1e-8 for low ranks.
                assert M.concurrence(rho) == pytest.approx(qk_concurrence(rho), abs=1e-7)
                assert M.negativity(rho) == pytest.approx(qk_negativity(DensityMatrix(rho), [1]), abs=1e-12)

    @pytest.mark.parametrize("n", [2, 3, 4, 6, 8])
    def test_entropy_of_random_pure_states_against_qiskit(self, n):
        rng = np.random.default_rng(n)
        psi = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
        psi /= np.linalg.norm(psi)
        na = n // 2
        reduced = qk_partial_trace(DensityMatrix(psi), list(range(n - na)))
        ref = qk_entropy(reduced, base=2)
        assert M.entropy_of_entanglement(psi) == pytest.approx(ref, abs=1e-10)
        assert M.entropy_of_entanglement(np.outer(psi, psi.conj())) == pytest.approx(ref, abs=1e-10)

    @pytest.mark.parametrize("n", [10, 12])
    def test_entropy_of_large_pure_states_against_schmidt_coefficients(self, n):
        rng = np.random.default_rng(n)
        psi = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
        psi /= np.linalg.norm(psi)
        p = np.linalg.svd(psi.reshape(2 ** (n // 2), -1), compute_uv=False) ** 2
        p = p[p > 1e-10]
        assert M.entropy_of_entanglement(psi) == pytest.approx(-(p * np.log2(p)).sum(), abs=1e-10)
        # a product state has no entanglement at any size
        product = np.kron(psi[: 2 ** (n // 2)], psi[-2 ** (n // 2):])
        product /= np.linalg.norm(product)
        assert M.entropy_of_entanglement(product) == pytest.approx(0.0, abs=1e-9)

    def test_three_term_state(self):
        rho = np.outer(PSI3, PSI3)
        assert M.concurrence(rho) == pytest.approx(2 / 3)
        assert M.negativity(rho) == pytest.approx(1 / 3)
        x = (3 + np.sqrt(5)) / 6
        h = -x * np.log2(x) - (1 - x) * np.log2(1 - x)
        assert M.entropy_of_entanglement(PSI3) == pytest.approx(h)
        assert M.entanglement_of_formation(rho) == pytest.approx(h)

    @pytest.mark.parametrize("p", [0.0, 0.2, 1 / 3, 0.5, 0.8, 1.0])
    def test_werner_states(self, p):
        rho = p * RHO_BELL + (1 - p) * np.eye(4) / 4
        assert M.concurrence(rho) == pytest.approx(max(0.0, (3 * p - 1) / 2), abs=1e-9)

    def test_separable_states_are_exactly_zero(self):
        for rho in (np.eye(4) / 4, np.diag([1.0, 0, 0, 0])):
            assert M.concurrence(rho) == 0.0
            assert M.entanglement_of_formation(rho) == 0.0
            assert M.negativity(rho) == pytest.approx(0.0, abs=1e-15)
        assert M.entropy_of_entanglement(np.array([1.0, 0, 0, 0])) == 0.0

    @pytest.mark.parametrize("state", [BELL, np.eye(2), np.eye(8), np.ones((4, 5))])
    def test_concurrence_needs_a_4x4_matrix(self, state):
        for f in (M.concurrence, M.entanglement_of_formation):
            with pytest.raises(ValueError, match="^Concurrence requires a 4x4 two-qubit density matrix$"):
                f(state)

    @pytest.mark.parametrize("d", [5, 7, 10])
    def test_dimensions_that_do_not_split(self, d):
        for f in (M.negativity, M.entropy_of_entanglement):
            with pytest.raises(ValueError, match="^Cannot determine subsystem dimensions$"):
                f(np.eye(d) / d)
        with pytest.raises(ValueError, match="^Cannot determine subsystem dimensions$"):
            M.entropy_of_entanglement(np.eye(d)[d - 1])

    def test_automatic_splits(self):
        assert M.negativity(np.eye(2) / 2) == pytest.approx(0.0)
        ghz = np.zeros(8)
        ghz[[0, 7]] = 1 / np.sqrt(2)
        assert M.negativity(np.outer(ghz, ghz)) == pytest.approx(0.5)  # 2 x 4
        assert M.negativity(np.eye(6) / 6) == pytest.approx(0.0)  # 2 x 3

    def test_functions_are_looked_up_in_the_module_at_call_time(self, monkeypatch):
        calls = []
        real_pt, real_tr, real_c = M.partial_transpose, M.partial_trace, M.concurrence
        monkeypatch.setattr(M, "partial_transpose", lambda *a: calls.append(("pt", a[1:])) or real_pt(*a))
        monkeypatch.setattr(M, "partial_trace", lambda *a, **k: calls.append(("tr", a[1:], k)) or real_tr(*a, **k))
        monkeypatch.setattr(M, "concurrence", lambda s: calls.append("c") or 1.0)
        M.negativity(RHO_BELL, 1)
        assert M.entropy_of_entanglement(BELL) == pytest.approx(1.0)
        assert M.entanglement_of_formation(np.eye(4)) == pytest.approx(1.0)
        assert calls == [("pt", (2, 2, 1)), ("tr", (2, 2), {"keep": 0}), "c"]

    def test_scipy_functions_are_bound(self):
        import scipy.linalg
        assert M.sqrtm is scipy.linalg.sqrtm and M.logm is scipy.linalg.logm and M.np is np


class TestEntanglementMeasure:
    def test_bell_vector(self):
        m = M.EntanglementMeasure(BELL)
        np.testing.assert_allclose(m.state, RHO_BELL)
        res = m.compute_all_measures()
        assert list(res) == ["concurrence", "entanglement_of_formation", "negativity", "entropy_of_entanglement"]
        for v, want in zip(res.values(), [1.0, 1.0, 0.5, 1.0]):
            assert v == pytest.approx(want, abs=1e-6)
        assert m.is_entangled() and not m.is_entangled(0.6)

    def test_mixed_product_and_ghz_states(self):
        assert M.EntanglementMeasure(np.eye(4) / 4).compute_all_measures() == {
            "concurrence": 0.0, "entanglement_of_formation": 0.0, "negativity": pytest.approx(0.0, abs=1e-15),
            "entropy_of_entanglement": None}
        res = M.EntanglementMeasure(np.array([1.0, 0, 0, 0])).compute_all_measures()
        assert res["entropy_of_entanglement"] == 0.0 and res["concurrence"] == 0.0
        ghz = np.zeros(8)
        ghz[[0, 7]] = 1 / np.sqrt(2)
        res = M.EntanglementMeasure(ghz).compute_all_measures()
        assert list(res) == ["negativity", "entropy_of_entanglement"]
        assert res["negativity"] == pytest.approx(0.5) and res["entropy_of_entanglement"] == pytest.approx(1.0)

    def test_failures_become_none(self):
        m = M.EntanglementMeasure(np.eye(5) / 5)
        assert m.compute_all_measures() == {"negativity": None, "entropy_of_entanglement": None}
        assert m.is_entangled() is False
        assert M.EntanglementMeasure(np.ones((4, 5))).compute_all_measures()["concurrence"] is None
        with pytest.raises(TypeError):
            m.is_entangled("x")

    def test_unnormalised_vector_is_kept(self):
        m = M.EntanglementMeasure(np.array([1.0, 0, 0, 1]))
        assert np.trace(m.state) == 2 and m.dim == 4
