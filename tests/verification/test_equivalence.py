"""Circuit unitaries, equivalence tests of unitaries, states and circuits, EquivalenceChecker."""

import types

import cirq
import numpy as np
import pytest
from scipy.stats import unitary_group

from lumenor.core import GateType, Parameter, UnifiedCircuit
from lumenor.verification import equivalence as E
from lumenor.verification.equivalence import (
    EquivalenceChecker, _circuit_to_matrix, _cnot_matrix, _single_qubit_gate_matrix,
    check_circuit_equivalence, check_state_equivalence, check_unitary_equivalence,
    circuits_equal_up_to_phase)

from verification_circuits import (
    ARITY, KINDS, cirq_unitary, equal_up_to_phase, qiskit_unitary, random_circuit, random_parameters)

G = GateType
H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0 + 0j, -1.0])
I2 = np.eye(2, dtype=complex)


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for g in gates:
        c.add_gate(*g)
    return c


def kron_all(*ms):
    out = np.eye(1, dtype=complex)
    for m in ms:
        out = np.kron(out, m)
    return out


# ---------------------------------------------------------------------------------------------
# Circuit unitaries


class TestCircuitUnitary:
    @pytest.mark.parametrize("n, length, seed", [(1, 40, 1), (2, 60, 2), (3, 80, 3), (4, 120, 4),
                                                 (5, 150, 5), (7, 200, 6), (9, 120, 7)])
    def test_random_circuits_match_cirq_and_qiskit(self, n, length, seed):
        c = random_circuit(n, length, seed)
        u = _circuit_to_matrix(c)
        assert u.dtype == np.complex128 and u.shape == (2 ** n, 2 ** n)
        np.testing.assert_allclose(u, cirq_unitary(c), atol=1e-12, rtol=0)
        # Qiskit renders GPI2 and MS without the phases of Cirq's X^0.5 and XX^t.
        assert equal_up_to_phase(u, qiskit_unitary(c))

    @pytest.mark.parametrize("kind", KINDS, ids=str)
    def test_each_kind_with_and_without_controls_matches_cirq(self, kind):
        rng = np.random.default_rng(hash(kind.value) % 2 ** 32)
        k = ARITY.get(kind, 1)
        c = UnifiedCircuit(k + 1)
        params = random_parameters(kind, rng)
        c.add_gate(kind, list(range(1, k + 1)), params)
        c.add_gate(kind, list(range(k, 0, -1)), params, controls=[0])
        np.testing.assert_allclose(_circuit_to_matrix(c), cirq_unitary(c), atol=1e-12, rtol=0)

    def test_empty_circuit_is_the_complex_identity(self):
        for n in (0, 1, 3):
            u = _circuit_to_matrix(UnifiedCircuit(n))
            assert u.dtype == np.complex128
            np.testing.assert_array_equal(u, np.eye(2 ** n))

    def test_qubit_zero_is_the_most_significant_bit(self):
        u = _circuit_to_matrix(circuit(2, (G.X, [0])))
        np.testing.assert_array_equal(u, np.kron(X, I2))
        assert u[2, 0] == 1

    def test_gates_apply_in_list_order(self):
        u = _circuit_to_matrix(circuit(2, (G.H, [0]), (G.CNOT, [0, 1])))
        np.testing.assert_allclose(u[:, 0], [2 ** -0.5, 0, 0, 2 ** -0.5], atol=1e-15)
        s = np.diag([1, 1j])
        np.testing.assert_allclose(_circuit_to_matrix(circuit(1, (G.H, [0]), (G.S, [0]))), s @ H, atol=1e-15)

    @pytest.mark.parametrize("targets, swapped", [([0, 1], (2, 3)), ([1, 0], (1, 3))])
    def test_cnot_exchanges_basis_states(self, targets, swapped):
        u = _circuit_to_matrix(circuit(2, (G.CNOT, targets)))
        perm = np.eye(4)
        perm[list(swapped)] = perm[list(swapped[::-1])]
        np.testing.assert_array_equal(u, perm)

    def test_rotations_keep_their_phase(self):
        # RX(2 pi) = -I: seen by the phase-sensitive checks, so it must not become I.
        u = _circuit_to_matrix(circuit(1, (G.RX, [0], {"angle": 2 * np.pi})))
        np.testing.assert_allclose(u, -I2, atol=1e-15)

    def test_gates_once_counted_as_identity_now_count(self):
        for gates in ([(G.RX, [0], {"angle": 0.3})], [(G.SWAP, [0, 1])], [(G.CZ, [0, 1])],
                      [(G.MS, [0, 1])], [(G.GPI, [1])]):
            flag, distance = check_circuit_equivalence(circuit(2, *gates), UnifiedCircuit(2))
            assert not flag and distance["unitary_distance"] > 1e-3

    def test_swap_equals_its_three_cnot_form(self):
        three = circuit(2, (G.CNOT, [0, 1]), (G.CNOT, [1, 0]), (G.CNOT, [0, 1]))
        flag, details = check_circuit_equivalence(circuit(2, (G.SWAP, [0, 1])), three)
        assert flag and details["unitary_distance"] < 1e-12

    def test_converter_defaults_for_ionq_kinds(self):
        # GPI and GPI2 default to phi = 0, MS to the angle pi/4, as the Cirq converter has them.
        c = circuit(2, (G.GPI, [0]), (G.GPI2, [1]), (G.MS, [0, 1]))
        np.testing.assert_allclose(_circuit_to_matrix(c), cirq_unitary(c), atol=1e-12, rtol=0)

    def test_bound_parameters_are_used(self):
        c = UnifiedCircuit(1)
        c.parameters["t"] = Parameter("t", 0.0, True)
        c.add_gate(G.RY, [0], {"angle": Parameter("t", 0.0, True)})
        bound = c.bind_parameters({"t": 0.8})
        np.testing.assert_allclose(_circuit_to_matrix(bound), cirq.unitary(cirq.ry(0.8)), atol=1e-15)
        plain = circuit(1, (G.RZ, [0], {"angle": Parameter("p", 0.4)}))
        np.testing.assert_allclose(_circuit_to_matrix(plain), cirq.unitary(cirq.rz(0.4)), atol=1e-15)

    @pytest.mark.parametrize("params, text", [
        (None, "Gate 1 (GateType.RX) has no 'angle'"),
        ({"other": 1.0}, "Gate 1 (GateType.RX) has no 'angle'"),
        ({"angle": "theta"}, "Gate 1 (GateType.RX): 'angle' is 'theta'"),
        ({"angle": Parameter("t", 0.1, True)}, "Gate 1 (GateType.RX): 'angle' is the unbound symbol 't'"),
        ({"angle": 1j}, "Gate 1 (GateType.RX): 'angle' is 1j"),
    ])
    def test_rotation_without_a_bound_angle_is_refused(self, params, text):
        c = circuit(1, (G.H, [0]), (G.RX, [0], params))
        with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
            _circuit_to_matrix(c)

    def test_symbol_marked_by_the_circuit_is_unbound(self):
        c = UnifiedCircuit(1)
        c.parameters["t"] = Parameter("t", 0.5, True)
        c.add_gate(G.RZ, [0], {"angle": Parameter("t", 0.5)})
        with pytest.raises(ValueError, match="unbound symbol 't'"):
            _circuit_to_matrix(c)

    def test_qubits_out_of_range_are_refused(self):
        c = circuit(2, (G.X, [0]))
        c.gates[0].targets = [5]
        with pytest.raises(ValueError, match="^Qubit 5 out of range for circuit with 2 qubits$"):
            _circuit_to_matrix(c)
        c.gates[0].targets = [-1]
        with pytest.raises(ValueError, match="^Qubit -1 out of range for circuit with 2 qubits$"):
            _circuit_to_matrix(c)

    def test_cnot_on_one_qubit_twice_is_refused(self):
        c = circuit(2, (G.CNOT, [0, 1]))
        c.gates[0].targets = [0, 0]
        with pytest.raises(ValueError, match="Qubit 0 appears twice"):
            _circuit_to_matrix(c)

    def test_too_few_targets_are_refused(self):
        c = circuit(2, (G.CNOT, [0, 1]))
        c.gates[0].targets = [1]
        with pytest.raises(ValueError, match=r"Gate 0 \(GateType.CNOT\) needs 2"):
            _circuit_to_matrix(c)

    def test_any_object_with_the_circuit_attributes(self):
        gate = types.SimpleNamespace(gate_type=G.H, targets=[2, 0])  # extra targets are ignored
        duck = types.SimpleNamespace(n_qubits=3, gates=[gate], depth=1)
        np.testing.assert_allclose(_circuit_to_matrix(duck), kron_all(I2, I2, H), atol=1e-15)
        with pytest.raises(AttributeError):
            _circuit_to_matrix(types.SimpleNamespace(gates=[]))

    def test_unknown_gate_type_is_refused(self):
        duck = types.SimpleNamespace(n_qubits=1, gates=[types.SimpleNamespace(gate_type="h", targets=[0])])
        with pytest.raises(ValueError, match="Gate 0 has a gate type that cannot be rendered: 'h'"):
            _circuit_to_matrix(duck)

    @pytest.mark.parametrize("n", [31, 40, 1000])
    def test_unallocatable_width_raises_naming_it(self, n):
        with pytest.raises(MemoryError, match=f"{n}-qubit"):
            _circuit_to_matrix(UnifiedCircuit(n))

    def test_negative_width_of_a_duck_circuit(self):
        with pytest.raises(ValueError, match="n_qubits"):
            _circuit_to_matrix(types.SimpleNamespace(n_qubits=-1, gates=[]))


class TestGateMatrices:
    @pytest.mark.parametrize("gate", [H, X, Y, np.diag([1, 1j]), unitary_group.rvs(2, random_state=3)])
    @pytest.mark.parametrize("n, target", [(1, 0), (3, 0), (3, 1), (3, 2)])
    def test_single_qubit_gate_is_the_kron_product(self, gate, n, target):
        factors = [gate if i == target else I2 for i in range(n)]
        np.testing.assert_allclose(_single_qubit_gate_matrix(gate, target, n), kron_all(*factors), atol=1e-15)

    @pytest.mark.parametrize("n, control, target", [(2, 0, 1), (2, 1, 0), (3, 0, 2), (3, 2, 1)])
    def test_cnot_matrix_matches_cirq(self, n, control, target):
        q = cirq.LineQubit.range(n)
        ref = cirq.Circuit(cirq.I.on_each(*q), cirq.CNOT(q[control], q[target])).unitary(qubit_order=q)
        u = _cnot_matrix(n, control, target)
        assert u.dtype == np.complex128
        np.testing.assert_array_equal(u, ref)

    def test_integer_arguments_convert_and_refuse_as_ints(self):
        np.testing.assert_array_equal(_cnot_matrix(2.9, 0.5, 1), _cnot_matrix(2, 0, 1))
        with pytest.raises(TypeError, match=r"^Argument 'target' has incorrect type \(expected int, got str\)$"):
            _single_qubit_gate_matrix(X, "0", 1)
        with pytest.raises(TypeError, match=r"^Argument 'control' has incorrect type \(expected int, got NoneType\)$"):
            _cnot_matrix(2, None, 1)

    @pytest.mark.parametrize("call", [
        lambda: _single_qubit_gate_matrix(X, 2, 2), lambda: _single_qubit_gate_matrix(X, -1, 2),
        lambda: _cnot_matrix(2, 0, 2), lambda: _cnot_matrix(2, -1, 1), lambda: _cnot_matrix(2, 1, 1),
        lambda: _single_qubit_gate_matrix(np.eye(3), 0, 1), lambda: _cnot_matrix(-1, 0, 0)])
    def test_bad_qubits_and_shapes_are_refused(self, call):
        with pytest.raises(ValueError):
            call()


# ---------------------------------------------------------------------------------------------
# Equivalence tests


U3 = unitary_group.rvs(4, random_state=7)


class TestUnitaryEquivalence:
    @pytest.mark.parametrize("u1, u2, flag, distance", [
        (U3, U3, True, 0.0), (U3, -U3, True, 0.0), (U3, 1j * U3, True, 0.0),
        (I2, Z, False, 1.0), (X, Y, False, 1.0), (I2, np.eye(4), False, np.inf),
        # A scaled matrix matches its own direction; an all-zero matrix matches nothing.
        (2 * I2, I2, True, 0.0), (np.array([[1, 1], [1, -1]]), H, True, 0.0),
        (3 * X, H, False, 1 - 1 / np.sqrt(2)), (np.zeros((2, 2)), I2, False, 1.0),
    ])
    def test_cases(self, u1, u2, flag, distance):
        f, d = check_unitary_equivalence(u1, u2)
        assert bool(f) is flag and type(d) is float
        assert d == pytest.approx(distance, abs=1e-12)

    def test_flag_types(self):
        f, _ = check_unitary_equivalence(I2, X)
        assert type(f) is np.bool_
        f, d = check_unitary_equivalence(I2, np.eye(4))
        assert f is False and d == float("inf")

    def test_distance_matches_numpy_on_random_unitaries(self):
        for seed in range(5):
            a, b = unitary_group.rvs(8, random_state=seed), unitary_group.rvs(8, random_state=seed + 10)
            ref = 1.0 - abs(np.trace(a.conj().T @ b) / 8)
            assert check_unitary_equivalence(a, b)[1] == pytest.approx(ref, abs=1e-13)

    def test_tolerance_is_strict(self):
        assert check_unitary_equivalence(I2, I2, 0) == (False, 0.0)
        assert check_unitary_equivalence(I2, Z, tolerance=1.5)[0]
        with pytest.raises(TypeError):
            check_unitary_equivalence(I2, I2, "x")


class TestStateEquivalence:
    zero, one = np.array([1, 0], dtype=complex), np.array([0, 1], dtype=complex)
    plus = np.array([1, 1]) / np.sqrt(2)

    @pytest.mark.parametrize("s1, s2, flag, distance", [
        (zero, -zero, True, 0.0), (zero, one, False, 1.0), (2 * zero, zero, True, 0.0),
        (plus, zero, False, 1 - 1 / np.sqrt(2)), (zero, 1j * zero, True, 0.0)])
    def test_cases(self, s1, s2, flag, distance):
        f, d = check_state_equivalence(s1, s2)
        assert type(f) is np.bool_ and bool(f) is flag and type(d) is float
        assert d == pytest.approx(distance, abs=1e-15)

    def test_sizes_that_differ_raise(self):
        with pytest.raises(ValueError):
            check_state_equivalence(self.zero, np.ones(4))

    def test_zero_state_gives_nan(self):
        with np.errstate(invalid="ignore"):
            f, d = check_state_equivalence(np.zeros(2), self.zero)
        assert not f and np.isnan(d)


class TestCircuitEquivalence:
    def test_details_in_order(self):
        c1 = circuit(1, (G.H, [0]), (G.H, [0]))
        flag, details = check_circuit_equivalence(c1, UnifiedCircuit(1))
        assert flag
        assert list(details) == ["unitary_distance", "n_qubits", "circuit1_depth", "circuit2_depth",
                                 "circuit1_gates", "circuit2_gates"]
        assert details["n_qubits"] == 1 and details["circuit1_gates"] == 2 and details["circuit2_gates"] == 0
        assert details["circuit1_depth"] == 2 and details["circuit2_depth"] == 0

    def test_different_widths(self):
        assert check_circuit_equivalence(UnifiedCircuit(1), UnifiedCircuit(2)) == (
            False, {"reason": "Different number of qubits"})
        assert circuits_equal_up_to_phase(UnifiedCircuit(1), UnifiedCircuit(2)) is False

    def test_x_on_different_qubits(self):
        flag, details = check_circuit_equivalence(circuit(2, (G.X, [0])), circuit(2, (G.X, [1])))
        assert not flag and details["unitary_distance"] == pytest.approx(1.0)

    @pytest.mark.parametrize("seed", range(4))
    def test_optimised_circuits_agree_with_cirq(self, seed):
        c = random_circuit(4, 60, seed)
        o = c.optimize()
        ref = cirq.equal_up_to_global_phase(cirq_unitary(c), cirq_unitary(o), atol=1e-9)
        assert bool(circuits_equal_up_to_phase(c, o, 1e-9)) == ref
        broken = o.copy()
        broken.add_gate(G.T, [1])
        assert not circuits_equal_up_to_phase(c, broken)
        assert not cirq.equal_up_to_global_phase(cirq_unitary(c), cirq_unitary(broken), atol=1e-9)


# ---------------------------------------------------------------------------------------------
# EquivalenceChecker


class TestEquivalenceChecker:
    def test_class(self):
        ck = EquivalenceChecker()
        assert ck.tolerance == 1e-10 and type(EquivalenceChecker(0).tolerance) is float
        assert EquivalenceChecker.__doc__ == "Class for checking various types of equivalence."
        assert EquivalenceChecker.__mro__[1:] == (object,)
        with pytest.raises(TypeError):
            EquivalenceChecker("x")

    def test_check_unitary_of_opposite_matrices(self):
        r = EquivalenceChecker().check_unitary(U3, -U3)
        assert list(r) == ["equivalent", "distance", "global_phase", "matrix_norm_diff"]
        assert r["equivalent"] and abs(r["global_phase"]) == pytest.approx(np.pi)
        assert type(r["global_phase"]) is np.float64 and type(r["matrix_norm_diff"]) is np.float64
        assert r["matrix_norm_diff"] == pytest.approx(2 * np.linalg.norm(U3))

    def test_check_unitary_phase_recovers_the_factor(self):
        r = EquivalenceChecker().check_unitary(U3, np.exp(0.7j) * U3)
        assert r["global_phase"] == pytest.approx(0.7)

    def test_check_unitary_not_equivalent(self):
        r = EquivalenceChecker().check_unitary(I2, Z)
        assert r == {"equivalent": False, "distance": 1.0, "global_phase": None, "matrix_norm_diff": 2.0}

    def test_check_unitary_of_different_shapes(self):
        r = EquivalenceChecker().check_unitary(I2, np.eye(4))
        assert r["equivalent"] is False and r["distance"] == np.inf and r["global_phase"] is None
        assert r["matrix_norm_diff"] == np.inf

    @pytest.mark.parametrize("n, tests", [(0, 1), (1, 2), (2, 4), (3, 4)])
    def test_basis_state_tests(self, n, tests):
        r = EquivalenceChecker().check_circuit(UnifiedCircuit(n), UnifiedCircuit(n))
        assert list(r) == ["equivalent", "details", "basis_state_tests"]
        assert [t["input_state"] for t in r["basis_state_tests"]] == list(range(tests))
        assert all(list(t) == ["input_state", "equivalent", "distance"] for t in r["basis_state_tests"])

    def test_basis_states_see_only_their_own_phase(self):
        r = EquivalenceChecker().check_circuit(circuit(1, (G.Z, [0])), UnifiedCircuit(1))
        assert not r["equivalent"]
        assert all(t["equivalent"] and t["distance"] == 0.0 for t in r["basis_state_tests"])

    def test_basis_states_of_a_rotation(self):
        r = EquivalenceChecker().check_circuit(circuit(1, (G.RY, [0], {"angle": 0.5})), UnifiedCircuit(1))
        assert not r["equivalent"]
        for t, i in zip(r["basis_state_tests"], (0, 1)):
            col = cirq.unitary(cirq.ry(0.5))[:, i]
            assert t["distance"] == pytest.approx(1 - abs(col[i]), abs=1e-12)

    def test_check_circuit_of_different_widths(self):
        assert EquivalenceChecker().check_circuit(UnifiedCircuit(1), UnifiedCircuit(2)) == {
            "equivalent": False, "details": {"reason": "Different number of qubits"}}

    def test_compare_multiple(self):
        ck = EquivalenceChecker()
        empty = ck.compare_multiple_circuits([])
        assert empty["n_circuits"] == 0 and empty["equivalence_matrix"].shape == (0, 0)
        assert empty["equivalence_matrix"].dtype == bool and empty["all_equivalent"]
        zz = circuit(1, (G.Z, [0]), (G.Z, [0]))
        r = ck.compare_multiple_circuits([UnifiedCircuit(1), zz, circuit(1, (G.X, [0])), UnifiedCircuit(2)])
        assert list(r) == ["n_circuits", "equivalence_matrix", "all_equivalent"]
        np.testing.assert_array_equal(r["equivalence_matrix"], [[1, 1, 0, 0], [1, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
        assert type(r["all_equivalent"]) is np.bool_ and not r["all_equivalent"]
        one = ck.compare_multiple_circuits([zz])
        assert one["equivalence_matrix"].tolist() == [[True]] and one["all_equivalent"]

    def test_compare_multiple_matches_a_cirq_loop(self):
        base = [random_circuit(3, 30, s) for s in range(3)]
        circuits = base + [c.optimize() for c in base]
        r = EquivalenceChecker(1e-9).compare_multiple_circuits(circuits)
        us = [cirq_unitary(c) for c in circuits]
        ref = [[cirq.equal_up_to_global_phase(a, b, atol=1e-7) for b in us] for a in us]
        np.testing.assert_array_equal(r["equivalence_matrix"], ref)

    def test_compare_multiple_needs_a_plain_list(self):
        class Sub(list):
            pass
        for bad, name in ((), "tuple"), (Sub(), "Sub"):
            with pytest.raises(TypeError, match=rf"^Argument 'circuits' has incorrect type \(expected list, got {name}\)$"):
                EquivalenceChecker().compare_multiple_circuits(bad)

    def test_tolerance_is_read_at_each_call(self):
        ck = EquivalenceChecker()
        a, b = circuit(1, (G.RZ, [0], {"angle": 1e-4})), UnifiedCircuit(1)
        assert not ck.check_circuit(a, b)["equivalent"]
        ck.tolerance = 1e-6
        assert ck.check_circuit(a, b)["equivalent"]
        ck.tolerance = 0.0
        assert not ck.compare_multiple_circuits([b, UnifiedCircuit(1)])["all_equivalent"]

    def test_module_names(self):
        assert E.UnifiedCircuit is UnifiedCircuit and E.GateType is GateType
