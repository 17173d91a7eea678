"""Witness tests and EntanglementWitness against numpy eigenvalues and singular values."""
import numpy as np
import pytest

from lumenor.entanglement import measures, witnesses as W

BELL = np.array([1, 0, 0, 1]) / np.sqrt(2)
RHO_BELL = np.outer(BELL, BELL)


def realigned(rho, da, db):
    return rho.reshape(da, db, da, db).transpose(0, 2, 1, 3).reshape(da * da, db * db)


class TestCHSH:
    @pytest.mark.parametrize("values,want", [((0.75, -0.75, 0.75, 0.75), (3.0, True)),
                                             ((-0.75, 0.75, -0.75, -0.75), (3.0, True)),
                                             ((0.5, -0.5, 0.5, 0.5), (2.0, False))])
    def test_values(self, values, want):
        keys = ["AB", "AB_prime", "A_primeB", "A_primeB_prime"]
        assert W.bell_inequality_test(dict(zip(keys, values))) == want

    def test_missing_keys_and_errors(self):
        assert W.bell_inequality_test({}) == (0.0, False)
        with pytest.raises(ValueError, match="^Unknown inequality type: chsh$"):
            W.bell_inequality_test({}, "chsh")
        with pytest.raises(TypeError, match=r"expected dict, got list"):
            W.bell_inequality_test([])


class TestCriteria:
    def test_bell_and_mixed_states(self):
        assert W.witness_operator(RHO_BELL, "Bell") == pytest.approx(-0.5, abs=1e-12)
        assert W.ppt_criterion(RHO_BELL) == pytest.approx(-0.5, abs=1e-12)
        assert W.ccnr_criterion(RHO_BELL) is False
        mixed = np.eye(4) / 4
        assert W.witness_operator(mixed, "Bell") == pytest.approx(0.25)
        assert W.witness_operator(mixed) == pytest.approx(0.25)
        assert W.ccnr_criterion(mixed) is True
        assert W.ccnr_criterion(np.diag([1.0, 0, 0, 0])) is True  # trace norm exactly 1
        assert W.ppt_criterion(np.eye(6) / 6) == pytest.approx(1 / 6)
        assert W.ccnr_criterion(np.eye(6) / 6) is True

    def test_random_states_against_numpy(self):
        rng = np.random.default_rng(5)
        for da, db in [(2, 2), (2, 3), (3, 3), (2, 4)]:
            g = rng.normal(size=(da * db, 2)) + 1j * rng.normal(size=(da * db, 2))
            rho = g @ g.conj().T
            rho /= np.trace(rho)
            pt = rho.reshape(da, db, da, db).transpose(2, 1, 0, 3).reshape(da * db, da * db)
            assert W.ppt_criterion(rho) == pytest.approx(np.linalg.eigvalsh(pt).min(), abs=1e-12)
            assert W.ppt_criterion(rho, 1) == pytest.approx(W.ppt_criterion(rho, 0), abs=1e-12)
            norm = np.linalg.svd(realigned(rho, da, db), compute_uv=False).sum()
            assert W.ccnr_criterion(rho) is bool(norm <= 1.0)

    @pytest.mark.parametrize("d", [5, 7])
    def test_dimensions_that_do_not_split(self, d):
        for call in (W.ppt_criterion, W.ccnr_criterion, W.witness_operator):
            with pytest.raises(ValueError, match="^Cannot determine subsystem dimensions$"):
                call(np.eye(d) / d)

    def test_witness_errors(self):
        with pytest.raises(ValueError, match="^Bell witness requires two-qubit state$"):
            W.witness_operator(np.eye(8) / 8, "Bell")
        for t in ("ppt", "CCNR", "decomposable"):
            with pytest.raises(ValueError, match=f"^Unknown witness type: {t}$"):
                W.witness_operator(RHO_BELL, t)

    def test_partial_transpose_is_bound_at_load(self, monkeypatch):
        assert W.partial_transpose is measures.partial_transpose
        monkeypatch.setattr(measures, "partial_transpose", None)
        assert W.ppt_criterion(RHO_BELL) == pytest.approx(-0.5)
        monkeypatch.setattr(W, "partial_transpose", lambda s, a, b, sub: np.eye(4))
        assert W.ppt_criterion(RHO_BELL) == 1.0


class TestEntanglementWitness:
    def test_bell_state(self):
        w = W.EntanglementWitness(RHO_BELL)
        res = w.apply_all_tests()
        assert list(res) == ["ppt_criterion", "ccnr_criterion", "bell_witness"]
        assert res["ppt_criterion"]["min_eigenvalue"] == pytest.approx(-0.5, abs=1e-12)
        assert res["ppt_criterion"]["is_entangled"] is True
        assert res["ccnr_criterion"] == {"is_separable": False, "is_entangled": True}
        assert res["bell_witness"]["value"] == pytest.approx(-0.5, abs=1e-12)
        assert w.is_entangled() is True
        assert w.separability_test() == (False, "PPT criterion violated")

    def test_mixed_and_larger_states(self):
        w = W.EntanglementWitness(np.eye(4) / 4)
        assert w.separability_test() == (True, "All criteria satisfied")
        assert w.apply_all_tests()["bell_witness"]["is_entangled"] is False
        assert "bell_witness" not in W.EntanglementWitness(np.eye(8) / 8).apply_all_tests()

    def test_ccnr_decides_where_ppt_cannot(self, monkeypatch):
        monkeypatch.setattr(W, "ppt_criterion", lambda s: (_ for _ in ()).throw(RuntimeError("no")))
        assert W.EntanglementWitness(RHO_BELL).separability_test() == (False, "CCNR criterion violated")
        assert W.EntanglementWitness(np.eye(4) / 4).separability_test() == (True, "All criteria satisfied")

    @pytest.mark.parametrize("state", [np.eye(5) / 5, BELL])
    def test_untestable_states(self, state):
        w = W.EntanglementWitness(state)
        res = w.apply_all_tests()
        assert all("error" in v for v in res.values())
        assert w.is_entangled() is False
        with pytest.raises(ValueError, match="^Separability undetermined: "):
            w.separability_test()
        assert W.EntanglementWitness(np.eye(5) / 5).apply_all_tests() == {
            "ppt_criterion": {"error": "Cannot determine subsystem dimensions"},
            "ccnr_criterion": {"error": "Cannot determine subsystem dimensions"}}

    def test_tolerance_is_strict(self, monkeypatch):
        monkeypatch.setattr(W, "ppt_criterion", lambda s: -1e-6)
        w = W.EntanglementWitness(np.eye(4) / 4)
        assert w.is_entangled() is False
        assert w.apply_all_tests()["ppt_criterion"]["is_entangled"] is False
