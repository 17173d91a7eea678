"""Marked-item search templates, and the multi-controlled Z and X that pimsorel and tovrane share."""

import numpy as np
import pytest

import lumenor.templates.pimsorel as pimsorel
import lumenor.templates.tovrane as tovrane
from lumenor.core import GateType, UnifiedCircuit
from lumenor.templates.pimsorel import (_apply_diffusion, create_oracle_from_bitstring, pimsorel_circuit,
                                        pimsorel_diffusion, pimsorel_search)

from operators import (apply, cirq_state, cirq_unitary, equal_up_to_phase, global_phase, grover_probability,
                       kinds, state, unitary)

MODULES = pytest.mark.parametrize("mod", [pimsorel, tovrane], ids=["pimsorel", "tovrane"])


def mcx_matrix(n_qubits, controls, target):
    """X on `target` when every control is 1, as a permutation of basis states (qubit 0 first)."""
    dim = 2 ** n_qubits
    m = np.zeros((dim, dim))
    for i in range(dim):
        bits = [(i >> (n_qubits - 1 - q)) & 1 for q in range(n_qubits)]
        if all(bits[c] for c in controls):
            bits[target] ^= 1
        j = sum(b << (n_qubits - 1 - q) for q, b in enumerate(bits))
        m[j, i] = 1
    return m


class TestMultiControlled:
    @MODULES
    @pytest.mark.parametrize("qubits, expected", [
        ([5], [("Z", [5])]),
        ([2, 7], [("CZ", [2, 7])]),
        ([0, 1, 2], [("H", [2]), ("CCX", [0, 1, 2]), ("H", [2])]),
        ([3, 1, 0], [("H", [0]), ("CCX", [3, 1, 0]), ("H", [0])]),
    ])
    def test_z_with_up_to_three_qubits(self, mod, qubits, expected):
        c = UnifiedCircuit(8)
        assert mod._apply_multi_controlled_z(c, qubits) is None
        assert kinds(c) == expected

    @MODULES
    def test_one_and_two_qubit_z_keep_the_callers_list(self, mod):
        c = UnifiedCircuit(3)
        qubits = [0, 2]
        mod._apply_multi_controlled_z(c, qubits)
        assert c.gates[0].targets is qubits

    @MODULES
    @pytest.mark.parametrize("controls, target, expected", [
        ([4], 0, [("CNOT", [4, 0])]),
        ([4, 6], 1, [("CCX", [4, 6, 1])]),
    ])
    def test_x_with_one_or_two_controls(self, mod, controls, target, expected):
        c = UnifiedCircuit(8)
        mod._apply_multi_controlled_x(c, controls, target)
        assert kinds(c) == expected

    @MODULES
    @pytest.mark.parametrize("k", range(1, 8))
    def test_z_is_a_phase_flip_of_all_ones(self, mod, k):
        c = UnifiedCircuit(k)
        mod._apply_multi_controlled_z(c, list(range(k)))
        expected = np.diag([1.0] * (2 ** k - 1) + [-1.0])
        assert equal_up_to_phase(unitary(c), expected)
        if k <= 5:
            assert equal_up_to_phase(cirq_unitary(c), expected)

    @MODULES
    @pytest.mark.parametrize("controls, target, n", [
        ([0], 1, 2), ([0, 1], 2, 3), ([0, 1, 2], 3, 4), ([0, 1, 2, 3], 4, 5), ([0, 1, 2, 3, 4], 5, 6),
        ([0, 1, 2, 3, 4, 5], 6, 7), ([3, 0, 2], 1, 4), ([4, 1, 3, 0], 2, 6),
    ])
    def test_x_by_unitary(self, mod, controls, target, n):
        c = UnifiedCircuit(n)
        mod._apply_multi_controlled_x(c, controls, target)
        assert equal_up_to_phase(unitary(c), mcx_matrix(n, controls, target))

    @MODULES
    @pytest.mark.parametrize("m", [3, 4, 5, 6])
    def test_x_by_truth_table(self, mod, m):
        """Every basis input: the target flips exactly on all-ones controls, nothing else moves."""
        c = UnifiedCircuit(m + 1)
        mod._apply_multi_controlled_x(c, list(range(m)), m)
        u = unitary(c)
        for i in range(2 ** (m + 1)):
            out = np.abs(u[:, i]) ** 2
            expected = i ^ 1 if (i >> 1) == 2 ** m - 1 else i
            assert out[expected] == pytest.approx(1.0, abs=1e-9), f"input {i:0{m + 1}b}"

    @MODULES
    def test_z_over_a_subset_leaves_other_qubits(self, mod):
        c = UnifiedCircuit(5)
        mod._apply_multi_controlled_z(c, [4, 0, 3, 1])
        assert not any(2 in g.targets for g in c.gates)
        d = np.ones(32)
        for i in range(32):
            if all((i >> (4 - q)) & 1 for q in (4, 0, 3, 1)):
                d[i] = -1
        assert equal_up_to_phase(unitary(c), np.diag(d))

    @MODULES
    @pytest.mark.parametrize("k", [4, 5, 9])
    def test_only_core_kinds_and_rotation_angles(self, mod, k):
        c = UnifiedCircuit(k + 1)
        mod._apply_multi_controlled_x(c, list(range(k)), k)
        assert {g.gate_type for g in c.gates} <= {GateType.H, GateType.CNOT, GateType.RZ, GateType.CCX}
        assert all(set(g.parameters) == ({"angle"} if g.gate_type == GateType.RZ else set()) for g in c.gates)

    @MODULES
    def test_argument_checks(self, mod):
        c = UnifiedCircuit(3)
        with pytest.raises(TypeError, match=r"Argument 'qubits' has incorrect type \(expected list, got tuple\)"):
            mod._apply_multi_controlled_z(c, (0, 1, 2))

        class Sub(list):
            pass
        with pytest.raises(TypeError, match="Argument 'controls' has incorrect type"):
            mod._apply_multi_controlled_x(c, Sub([0]), 1)
        with pytest.raises(TypeError, match="Argument 'target' has incorrect type"):
            mod._apply_multi_controlled_x(c, [0], "1")
        with pytest.raises(IndexError):
            mod._apply_multi_controlled_z(c, [])
        with pytest.raises(IndexError):
            mod._apply_multi_controlled_x(c, [], 0)
        assert not c.gates
        mod._apply_multi_controlled_x(circuit=c, controls=[0], target=2.0)
        assert kinds(c) == [("CNOT", [0, 2])]

    @MODULES
    def test_model_errors_propagate(self, mod):
        c = UnifiedCircuit(3)
        with pytest.raises(ValueError, match="out of range"):
            mod._apply_multi_controlled_z(c, [0, 5])
        with pytest.raises(ValueError, match="appears twice"):
            mod._apply_multi_controlled_x(c, [0, 1], 1)

    @MODULES
    @pytest.mark.parametrize("k", [8, 9, 10, 11, 12, 13])
    def test_z_on_wide_registers_by_random_states(self, mod, k):
        """Registers too wide for a full unitary: U·ψ = e^{iγ}·Z_{1…1}·ψ for random ψ."""
        rng = np.random.default_rng(k)
        qubits = list(rng.permutation(k).astype(int).tolist())
        c = UnifiedCircuit(k)
        mod._apply_multi_controlled_z(c, qubits)
        phases = []
        for _ in range(2):
            psi = rng.normal(size=2 ** k) + 1j * rng.normal(size=2 ** k)
            psi /= np.linalg.norm(psi)
            out = psi.copy()
            for g in c.gates:
                out = apply(out, k, g)
            expected = psi.copy()
            expected[-1] *= -1
            phases.append(global_phase(out, expected))
        assert phases[0] is not None and phases[1] is not None and phases[0] == pytest.approx(phases[1])

    @MODULES
    @pytest.mark.parametrize("m", [7, 9, 10])
    def test_x_on_wide_registers_by_basis_states(self, mod, m):
        c = UnifiedCircuit(m + 1)
        mod._apply_multi_controlled_x(c, list(range(1, m + 1)), 0)
        n = m + 1
        for i in [0, 2 ** m - 1, 2 ** m, 2 ** n - 1, 2 ** n - 2, 5, 2 ** m + 3]:
            out = np.abs(state(c, i)) ** 2
            flipped = i ^ (1 << m) if i & (2 ** m - 1) == 2 ** m - 1 else i
            assert out[flipped] == pytest.approx(1.0, abs=1e-9)

    @MODULES
    def test_gate_count_grows_polynomially(self, mod):
        counts = {}
        for k in (12, 20, 30):
            c = UnifiedCircuit(k)
            mod._apply_multi_controlled_z(c, list(range(k)))
            counts[k] = len(c.gates)
        assert counts[12] < 2 ** 13 - 3 and counts[30] < 30 ** 2 * 20

    def test_works_on_any_object_with_add_gate(self):
        calls = []

        class Recorder:
            def add_gate(self, kind, targets, parameters=None):
                calls.append((kind, targets, parameters))

        pimsorel._apply_multi_controlled_x(Recorder(), [1, 2, 3], 0)
        assert calls[0] == (GateType.H, [0], None) and calls[-1] == (GateType.H, [0], None)
        assert all(type(p) is dict for k, _, p in calls if k == GateType.RZ)


class TestGateLists:
    def test_one_qubit_default(self):
        oracle = lambda c: c.add_gate(GateType.Z, targets=[0])
        assert kinds(pimsorel_circuit(1, oracle)) == [("H", [0]), ("Z", [0]), ("H", [0]), ("X", [0]), ("Z", [0]),
                                                      ("X", [0]), ("H", [0])]

    def test_two_qubit_default(self):
        oracle = lambda c: c.add_gate(GateType.CZ, targets=[0, 1])
        assert kinds(pimsorel_circuit(2, oracle)) == [("H", [0]), ("H", [1]), ("CZ", [0, 1]), ("H", [0]), ("H", [1]),
                                                      ("X", [0]), ("X", [1]), ("CZ", [0, 1]), ("X", [0]), ("X", [1]),
                                                      ("H", [0]), ("H", [1])]

    @pytest.mark.parametrize("n, iterations", [(0, 1), (1, 1), (2, 1), (3, 2), (4, 3), (5, 4), (6, 6), (7, 8),
                                               (8, 12), (9, 17), (10, 25), (12, 50)])
    def test_default_iterations(self, n, iterations):
        calls = []
        if n == 0:
            with pytest.raises(IndexError):
                pimsorel_circuit(0, calls.append)
            assert len(calls) == 1
            return
        pimsorel_circuit(n, lambda c: calls.append(1), None if n < 12 else None)
        assert len(calls) == iterations == max(1, int(np.pi / 4 * np.sqrt(2 ** n)))

    @pytest.mark.parametrize("given, expected", [(0, 0), (-2, 0), (2.7, 2), (True, 1)])
    def test_given_iterations(self, given, expected):
        calls = []
        c = pimsorel_circuit(3, calls.append, given)
        assert len(calls) == expected
        if expected == 0:
            assert kinds(c) == [("H", [0]), ("H", [1]), ("H", [2])]

    def test_diffusion_two_and_three_qubits(self):
        assert kinds(pimsorel_diffusion(2)) == [("H", [0]), ("H", [1]), ("X", [0]), ("X", [1]), ("CZ", [0, 1]),
                                                ("X", [0]), ("X", [1]), ("H", [0]), ("H", [1])]
        d3 = kinds(pimsorel_diffusion(3))
        assert len(d3) == 15 and d3[6:9] == [("H", [2]), ("CCX", [0, 1, 2]), ("H", [2])]

    def test_apply_diffusion_appends_to_the_given_circuit(self):
        c = UnifiedCircuit(2)
        c.add_gate(GateType.X, targets=[1])
        assert _apply_diffusion(c) is None
        assert kinds(c)[0] == ("X", [1]) and kinds(c)[1:] == kinds(pimsorel_diffusion(2))

    def test_oracle_of_a_bitstring(self):
        oracle = create_oracle_from_bitstring("101")
        assert oracle.__qualname__ == "create_oracle_from_bitstring.<locals>.oracle"
        c = UnifiedCircuit(3)
        assert oracle(c) is None
        assert kinds(c) == [("X", [1]), ("H", [2]), ("CCX", [0, 1, 2]), ("H", [2]), ("X", [1])]

    def test_oracle_characters_other_than_zero_count_as_one(self):
        a, b = UnifiedCircuit(3), UnifiedCircuit(3)
        create_oracle_from_bitstring("1a1")(a)
        create_oracle_from_bitstring("111")(b)
        assert kinds(a) == kinds(b) == [("H", [2]), ("CCX", [0, 1, 2]), ("H", [2])]

    def test_oracle_length_mismatch(self):
        c = UnifiedCircuit(3)
        with pytest.raises(ValueError, match="^Bitstring length 2 != n_qubits 3$"):
            create_oracle_from_bitstring("01")(c)
        assert not c.gates

    def test_oracle_is_reusable_across_widths(self):
        oracle = create_oracle_from_bitstring("01")
        c = UnifiedCircuit(2)
        oracle(c)
        oracle(c)
        assert len(c.gates) == 6
        with pytest.raises(ValueError, match="Bitstring length 2 != n_qubits 4"):
            oracle(UnifiedCircuit(4))

    def test_search_two_marked_states(self):
        c = pimsorel_search(2, ["01", "10"])
        assert kinds(c) == ([("H", [0]), ("H", [1]), ("X", [0]), ("CZ", [0, 1]), ("X", [0]), ("X", [1]), ("CZ", [0, 1]),
                             ("X", [1])] + kinds(pimsorel_diffusion(2)))

    def test_search_without_states_holds_diffusions(self):
        c = pimsorel_search(3, [])
        assert kinds(c) == [("H", [q]) for q in range(3)] + kinds(pimsorel_diffusion(3)) * 2

    def test_search_errors(self):
        with pytest.raises(ValueError, match="Bitstring length 3 != n_qubits 2"):
            pimsorel_search(2, ["011"])
        assert kinds(pimsorel_search(2, ["011"], 0)) == [("H", [0]), ("H", [1])]
        with pytest.raises(TypeError, match="Argument 'marked_states' has incorrect type \\(expected list, got tuple\\)"):
            pimsorel_search(2, ("01",))
        with pytest.raises(TypeError, match="Argument 'bitstring' has incorrect type \\(expected str, got int\\)"):
            pimsorel_search(2, ["01", 10])
        with pytest.raises(TypeError, match="Argument 'bitstring' has incorrect type"):
            create_oracle_from_bitstring(None)
        with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
            pimsorel_diffusion("2")

    def test_search_gates_are_the_oracles_then_the_diffusion(self):
        c = pimsorel_search(3, ["011", "110"], 1)
        expected = UnifiedCircuit(3)
        for q in range(3):
            expected.add_gate(GateType.H, targets=[q])
        create_oracle_from_bitstring("011")(expected)
        create_oracle_from_bitstring("110")(expected)
        _apply_diffusion(expected)
        assert kinds(c) == kinds(expected)

    def test_caller_oracle_errors_propagate(self):
        def oracle(c):
            raise KeyError("boom")
        with pytest.raises(KeyError, match="boom"):
            pimsorel_circuit(3, oracle)

    def test_huge_widths_fail_without_building_two_to_the_n(self):
        with pytest.raises(TypeError):
            pimsorel_circuit(2 ** 70, lambda c: None)


class TestSearchProbabilities:
    @pytest.mark.parametrize("n", [2, 3, 4, 5, 6])
    def test_one_marked_state_default_count(self, n):
        marked = "10" * (n // 2) + "1" * (n % 2)
        p = np.abs(state(pimsorel_search(n, [marked]))) ** 2
        r = max(1, int(np.pi / 4 * np.sqrt(2 ** n)))
        assert p[int(marked, 2)] == pytest.approx(grover_probability(r, 1, n), abs=1e-9)
        assert np.argmax(p) == int(marked, 2)

    @pytest.mark.parametrize("n, marked, r", [(4, ["0000", "1111"], 1), (4, ["0110", "1001", "0000"], 2),
                                              (5, ["00001", "11111"], 3), (3, ["010"], 0), (4, ["1011"], 7)])
    def test_several_marked_states_any_count(self, n, marked, r):
        psi = cirq_state(pimsorel_search(n, marked, r))
        p = np.abs(psi) ** 2
        for s in marked:
            assert p[int(s, 2)] == pytest.approx(grover_probability(r, len(marked), n) / len(marked), abs=1e-6)

    def test_diffusion_is_the_inversion_about_the_mean(self):
        for n in (2, 3, 4, 5):
            s = np.full(2 ** n, 2 ** (-n / 2))
            assert equal_up_to_phase(unitary(pimsorel_diffusion(n)), 2 * np.outer(s, s) - np.eye(2 ** n))

    @pytest.mark.parametrize("bits", ["0", "1", "01", "110", "0000", "10110"])
    def test_bitstring_oracle_flips_exactly_its_state(self, bits):
        n = len(bits)
        c = UnifiedCircuit(n)
        create_oracle_from_bitstring(bits)(c)
        d = np.ones(2 ** n)
        d[int(bits, 2)] = -1
        assert equal_up_to_phase(unitary(c), np.diag(d))
