"""Process tomography against qiskit's PTM and Chi and numpy's tr(P_i U P_j U†)/2^n."""
import itertools

import numpy as np
import pytest
from qiskit.quantum_info import Chi, Kraus, Operator, PTM

from lumenor.tomography import zelvanor as Z

PAULI = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1.0, -1.0])]
H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
X = PAULI[1]
CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])


def strings(n):
    out = []
    for letters in itertools.product(range(4), repeat=n):
        m = np.eye(1)
        for k in letters:
            m = np.kron(m, PAULI[k])
        out.append(m)
    return out


def numpy_ptm(u):
    n = int(np.log2(u.shape[0]))
    P = strings(n)
    return np.array([[np.trace(pi @ u @ pj @ u.conj().T).real / 2 ** n for pj in P] for pi in P])


def numpy_chi(u):
    n = int(np.log2(u.shape[0]))
    c = np.array([np.trace(p @ u) / 2 ** n for p in strings(n)])
    return np.outer(c, c.conj())


def unitary(u):
    return lambda rho: u @ rho @ u.conj().T


AMP_DAMP = [np.array([[1, 0], [0, np.sqrt(0.7)]]), np.array([[0, np.sqrt(0.3)], [0, 0]])]


class TestReconstruction:
    @pytest.mark.parametrize("name,u", [("X", X), ("H", H)])
    def test_one_qubit_gates_against_qiskit(self, name, u):
        res = Z.reconstruct_process(unitary(u), 1)
        assert list(res) == ["chi_matrix", "ptm", "average_fidelity"]
        assert res["ptm"].dtype == np.float64 and res["chi_matrix"].dtype == np.complex128
        np.testing.assert_allclose(res["ptm"], PTM(Operator(u)).data, atol=1e-12)
        np.testing.assert_allclose(res["chi_matrix"], Chi(Operator(u)).data / 2, atol=1e-12)

    def test_amplitude_damping_against_qiskit(self):
        channel = lambda rho: sum(k @ rho @ k.conj().T for k in AMP_DAMP)
        res = Z.reconstruct_process(channel, 1)
        np.testing.assert_allclose(res["ptm"], PTM(Kraus(AMP_DAMP)).data, atol=1e-12)
        np.testing.assert_allclose(res["chi_matrix"], Chi(Kraus(AMP_DAMP)).data / 2, atol=1e-12)
        assert np.trace(res["chi_matrix"]) == pytest.approx(1.0)

    @pytest.mark.parametrize("u", [CNOT, np.kron(H, X)])
    def test_two_qubit_gates_against_numpy(self, u):
        res = Z.reconstruct_process(unitary(u), 2)
        np.testing.assert_allclose(res["ptm"], numpy_ptm(u), atol=1e-12)
        np.testing.assert_allclose(res["chi_matrix"], numpy_chi(u), atol=1e-12)

    def test_fidelity_tells_the_x_channel_from_the_identity(self):
        t = Z.ProcessTomography(1)
        for s in Z.generate_input_states(1):
            t.add_input_output(s, X @ s @ X)
        assert t.process_fidelity(numpy_chi(X)) == pytest.approx(1.0)
        assert t.process_fidelity(numpy_chi(np.eye(2))) == pytest.approx(0.0, abs=1e-12)

    def test_default_inputs_span_the_operator_space(self):
        t = Z.ProcessTomography(2)
        assert len(t.input_states) == 16
        for s in t.input_states:
            t.add_input_output(s, CNOT @ s @ CNOT)
        np.testing.assert_allclose(t.reconstruct_pauli_transfer_matrix(), numpy_ptm(CNOT), atol=1e-12)

    def test_too_few_pairs(self):
        with pytest.raises(ValueError, match=r"rank 0, need 4"):
            Z.pauli_transfer_matrix([], 1)
        pairs = [(s, s) for s in Z.generate_input_states(1)[:3]]
        with pytest.raises(ValueError, match=r"rank 3, need 4"):
            Z.chi_matrix_reconstruction(pairs, 1)
        with pytest.raises(ValueError, match=r"rank 0, need 16"):
            Z.ProcessTomography(2).reconstruct_chi_matrix()


class TestInterface:
    def test_input_states(self):
        six = Z.generate_input_states(1)
        assert len(six) == 6
        assert [s.dtype.kind for s in six] == ["i", "i", "f", "c", "f", "c"]
        np.testing.assert_allclose(six[5], [[0.5, 0.5j], [-0.5j, 0.5]])
        two = Z.generate_input_states(2)
        assert len(two) == 36
        np.testing.assert_allclose(two[1], np.kron(six[0], six[1]))
        np.testing.assert_allclose(Z.generate_input_states(0)[0], [[1.0]])
        four = Z.ProcessTomography(1).input_states
        assert len(four) == 4 and four[0].dtype.kind == "i"

    @pytest.mark.parametrize("n", [2, 3])
    def test_products_are_numpy_krons_first_qubit_slowest(self, n):
        one = Z.generate_input_states(1)

        def krons(count):
            out = []
            for t in itertools.product(range(count), repeat=n):
                m = one[t[0]]
                for k in t[1:]:
                    m = np.kron(m, one[k])
                out.append(m)
            return out
        for got, want in ((Z.generate_input_states(n), krons(6)), (Z.ProcessTomography(n).input_states, krons(4))):
            assert len(got) == len(want)
            for a, b in zip(got, want):
                assert a.dtype == b.dtype
                np.testing.assert_array_equal(a, b)

    def test_construction_and_average_fidelity(self):
        states = [np.eye(2) / 2]
        assert Z.ProcessTomography(1, states).input_states is states
        assert len(Z.ProcessTomography(1, []).input_states) == 4
        t = Z.ProcessTomography(1.0)
        assert t.n_qubits == 1 and t.dim == 2 and t.average_gate_fidelity() == 0.0
        for s in t.input_states:
            t.add_input_output(s, s)
        assert t.average_gate_fidelity() == pytest.approx(1.0)
        calls = []
        res = Z.reconstruct_process(lambda r: calls.append(r) or np.eye(2) / 2, 1, n_measurements=5)
        assert len(calls) == 6 and res["average_fidelity"] == pytest.approx(0.5)

    def test_errors(self):
        with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
            Z.ProcessTomography("1")
        with pytest.raises(TypeError, match=r"Argument 'input_output_pairs' has incorrect type \(expected list, got tuple\)"):
            Z.pauli_transfer_matrix((), 1)
        with pytest.raises(ValueError, match="too many values to unpack"):
            Z.pauli_transfer_matrix([(1, 2, 3)], 1)
        with pytest.raises(RuntimeError, match="boom"):
            Z.reconstruct_process(lambda r: (_ for _ in ()).throw(RuntimeError("boom")), 1)
        with pytest.raises(TypeError):
            Z.ProcessTomography(-1)
        with pytest.raises(MemoryError):
            Z.ProcessTomography(2 ** 70)
        with pytest.raises(MemoryError):
            Z.generate_input_states(40)
