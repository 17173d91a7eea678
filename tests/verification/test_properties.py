"""Unitarity, reversibility, commutation and decomposition checks; PropertyVerifier."""

import types

import cirq
import numpy as np
import pytest
from scipy.stats import unitary_group

from lumenor.compiler.wendrak import GateDecomposer
from lumenor.core import GateType, UnifiedCircuit
from lumenor.verification import properties as P
from lumenor.verification.properties import (
    PropertyVerifier, check_commutativity, is_reversible, is_unitary, verify_wendrak)

from verification_circuits import cirq_unitary, embedded, random_circuit

G = GateType
X = np.array([[0, 1], [1, 0]], dtype=complex)
CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex)


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for g in gates:
        c.add_gate(*g)
    return c


def cirq_op(kind, qubits, params=None):
    """The Cirq operation of one core gate, built from Cirq's own gates."""
    q = [cirq.LineQubit(i) for i in qubits]
    angle = (params or {}).get("angle")
    table = {G.X: lambda: cirq.X(*q), G.Y: lambda: cirq.Y(*q), G.Z: lambda: cirq.Z(*q),
             G.H: lambda: cirq.H(*q), G.S: lambda: cirq.S(*q), G.T: lambda: cirq.T(*q),
             G.CNOT: lambda: cirq.CNOT(*q), G.CZ: lambda: cirq.CZ(*q), G.SWAP: lambda: cirq.SWAP(*q),
             G.TOFFOLI: lambda: cirq.TOFFOLI(*q), G.RX: lambda: cirq.rx(angle)(*q),
             G.RY: lambda: cirq.ry(angle)(*q), G.RZ: lambda: cirq.rz(angle)(*q)}
    return table[kind]()


def commutator_norm(op1, op2, n):
    a, b = embedded(op1, n), embedded(op2, n)
    return np.linalg.norm(a @ b - b @ a, "fro")


class TestIsUnitary:
    @pytest.mark.parametrize("matrix, tolerance, flag, deviation", [
        (np.zeros((2, 3)), 1e-10, False, np.inf), (np.eye(2), 1e-10, True, 0.0),
        (np.eye(2), 0, False, 0.0), (2 * np.eye(2), 1e-10, False, 3 * np.sqrt(2)),
        (unitary_group.rvs(8, random_state=1), 1e-10, True, 0.0)])
    def test_cases(self, matrix, tolerance, flag, deviation):
        f, d = is_unitary(matrix, tolerance)
        assert bool(f) is flag and type(d) is float
        assert d == pytest.approx(deviation, abs=1e-13)

    def test_flag_is_numpy_except_early_exit(self):
        assert type(is_unitary(np.eye(2))[0]) is np.bool_
        assert is_unitary(np.zeros((2, 3)))[0] is False

    def test_one_dimensional_array_raises(self):
        with pytest.raises(IndexError):
            is_unitary(np.ones(3))


class TestIsReversible:
    def test_circuits(self):
        assert is_reversible(random_circuit(3, 40, 1))
        assert is_reversible(UnifiedCircuit(0))

    def test_failures_answer_false(self):
        assert is_reversible(types.SimpleNamespace(gates=[])) is False
        bad = circuit(2, (G.X, [0]))
        bad.gates[0].targets = [5]
        assert is_reversible(bad) is False
        cnot = circuit(2, (G.CNOT, [0, 1]))
        cnot.gates[0].targets = [0, 0]
        assert is_reversible(cnot) is False
        assert is_reversible(circuit(1, (G.RX, [0]))) is False  # no angle to build it from
        assert is_reversible(UnifiedCircuit(45)) is False


class TestCheckCommutativity:
    @pytest.mark.parametrize("g1, g2, t1, t2, n, p1, p2", [
        (G.X, G.Z, [0], [0], 1, None, None), (G.X, G.Z, [0], [1], 2, None, None),
        (G.X, G.X, [0], [0], 1, None, None), (G.CZ, G.X, [0, 1], [1], 2, None, None),
        (G.CNOT, G.CNOT, [0, 1], [0, 2], 3, None, None), (G.CNOT, G.CNOT, [0, 1], [1, 2], 3, None, None),
        (G.SWAP, G.X, [0, 2], [2], 4, None, None), (G.TOFFOLI, G.H, [0, 1, 2], [2], 3, None, None),
        (G.RX, G.RZ, [0], [0], 1, {"angle": 0.3}, {"angle": 0.2}),
        (G.RX, G.RX, [1], [1], 2, {"angle": 0.3}, {"angle": -1.2}),
        (G.RZ, G.CNOT, [0], [0, 1], 2, {"angle": 0.7}, None), (G.S, G.T, [2], [2], 3, None, None),
        (G.CNOT, G.RX, [1, 0], [0], 5, None, {"angle": 0.9})])
    def test_commutator_norm_matches_cirq(self, g1, g2, t1, t2, n, p1, p2):
        flag, norm = check_commutativity(g1, g2, t1, t2, n, parameters1=p1, parameters2=p2)
        ref = commutator_norm(cirq_op(g1, t1, p1), cirq_op(g2, t2, p2), n)
        assert type(flag) is np.bool_ and type(norm) is float
        assert norm == pytest.approx(ref, abs=1e-12)
        assert bool(flag) == (ref < 1e-10)
        assert bool(flag) == cirq.commutes(cirq_op(g1, t1, p1), cirq_op(g2, t2, p2), atol=1e-10)

    def test_wide_register_scales_the_norm_without_a_dense_matrix(self):
        _, small = check_commutativity(G.X, G.Z, [0], [0], 1)
        _, wide = check_commutativity(G.X, G.Z, [3], [3], 40)
        assert wide == pytest.approx(small * 2 ** 19.5)

    def test_five_positional_arguments_only(self):
        with pytest.raises(TypeError, match="positional"):
            check_commutativity(G.RX, G.RX, [0], [0], 1, {"angle": 1.0})
        with pytest.raises(TypeError, match="unexpected keyword argument 'parameters3'"):
            check_commutativity(G.X, G.X, [0], [0], 1, parameters3={})

    def test_rotation_without_parameters_is_refused(self):
        with pytest.raises(ValueError, match="has no 'angle'"):
            check_commutativity(G.RX, G.Z, [0], [0], 1)

    @pytest.mark.parametrize("args, name, expected, got", [
        ((G.X, G.X, (0,), [0], 1), "targets1", "list", "tuple"),
        ((G.X, G.X, [0], None, 1), "targets2", "list", "NoneType"),
        ((G.X, G.X, [0], [0], "1"), "n_qubits", "int", "str")])
    def test_argument_types(self, args, name, expected, got):
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
            check_commutativity(*args)

    def test_refusals_of_the_circuit_model_reach_the_caller(self):
        with pytest.raises(ValueError, match="Qubit 3 out of range for circuit with 2 qubits"):
            check_commutativity(G.X, G.X, [3], [0], 2)
        assert check_commutativity(G.X, G.X, [0], [1], 2.7) == (True, 0.0)


class TestVerifyWendrak:
    def test_decompositions(self):
        ok, details = verify_wendrak(X, circuit(1, (G.H, [0]), (G.Z, [0]), (G.H, [0])))
        assert ok and details["distance"] < 1e-10 and details["n_gates"] == 3 and details["depth"] == 3
        assert list(details) == ["distance", "n_gates", "depth", "correct"]
        assert details["correct"] is ok
        assert verify_wendrak(1j * X, circuit(1, (G.X, [0])))[0]
        ok, details = verify_wendrak(X, UnifiedCircuit(2))
        assert ok is False and details["distance"] == np.inf and details["correct"] is False

    def test_controlled_z_between_hadamards_is_a_cnot(self):
        hczh = circuit(2, (G.H, [1]), (G.CZ, [0, 1]), (G.H, [1]))
        assert verify_wendrak(CNOT, hczh)[0]
        assert not verify_wendrak(np.eye(4), hczh)[0]

    def test_scaled_matrix_is_not_a_hadamard(self):
        ok, details = verify_wendrak(3 * X, circuit(1, (G.H, [0])))
        assert not ok and 0 < details["distance"] <= 1

    @pytest.mark.parametrize("kind, qubits", [(G.SWAP, [0, 1]), (G.CZ, [1, 0]), (G.TOFFOLI, [0, 1, 2]),
                                               (G.H, [0]), (G.Y, [2])])
    def test_decomposer_output_implements_the_gate(self, kind, qubits):
        n = max(qubits) + 1
        original = circuit(n, (kind, qubits))
        decomposed = GateDecomposer().decompose(original)
        ok, details = verify_wendrak(cirq_unitary(original), decomposed, 1e-9)
        assert ok and details["n_gates"] == len(decomposed.gates)
        assert not verify_wendrak(cirq_unitary(original), UnifiedCircuit(n))[0]


class TestPropertyVerifier:
    def test_class(self):
        v = PropertyVerifier()
        assert v.tolerance == 1e-10 and PropertyVerifier.__mro__[1:] == (object,)
        assert PropertyVerifier.__doc__ == "Class for verifying various circuit properties."
        assert type(PropertyVerifier(1).tolerance) is float
        with pytest.raises(TypeError):
            PropertyVerifier("a")

    def test_empty_circuit(self):
        r = PropertyVerifier().check_all_properties(UnifiedCircuit(2))
        assert list(r) == ["unitarity", "reversibility", "commutativity", "identity", "summary"]
        assert r["unitarity"] == {"is_unitary": True, "deviation": 0.0, "n_qubits": 2, "n_gates": 0, "depth": 0}
        assert list(r["unitarity"]) == ["is_unitary", "deviation", "n_qubits", "n_gates", "depth"]
        assert r["reversibility"] == {"is_reversible": True, "can_construct_inverse": True, "n_qubits": 2}
        com = r["commutativity"]
        assert list(com) == ["n_gates", "commute_matrix", "n_commuting_pairs", "total_pairs", "commutativity_ratio"]
        assert com["commute_matrix"].shape == (0, 0) and com["commute_matrix"].dtype == bool
        assert (com["n_commuting_pairs"], com["total_pairs"], com["commutativity_ratio"]) == (0, 0, 1.0)
        assert r["identity"] == {"is_identity": True, "distance_from_identity": 0.0, "n_qubits": 2, "n_gates": 0}
        assert r["summary"] == {"is_unitary": True, "is_reversible": True, "is_identity": True,
                                "n_qubits": 2, "n_gates": 0, "depth": 0}

    def test_one_gate(self):
        com = PropertyVerifier().analyze_commutativity(circuit(1, (G.H, [0])))
        assert com["commute_matrix"].tolist() == [[True]]
        assert (com["n_commuting_pairs"], com["total_pairs"], com["commutativity_ratio"]) == (0, 0, 1.0)

    def test_commute_matrix(self):
        com = PropertyVerifier().analyze_commutativity(circuit(2, (G.X, [0]), (G.Z, [0]), (G.X, [1])))
        assert com["commute_matrix"].tolist() == [[True, False, True], [False, True, True], [True, True, True]]
        assert (com["n_commuting_pairs"], com["total_pairs"]) == (2, 3)
        assert com["commutativity_ratio"] == pytest.approx(2 / 3)

    def test_commute_matrix_matches_cirq_commutes(self):
        c = random_circuit(4, 25, 3, kinds=[G.H, G.X, G.Z, G.S, G.T, G.RX, G.RY, G.RZ, G.CNOT, G.CZ, G.SWAP])
        com = PropertyVerifier().analyze_commutativity(c)
        ops = [cirq_op(g.gate_type, g.targets, dict(g.parameters)) for g in c.gates]
        ref = [[cirq.commutes(a, b, atol=1e-10) for b in ops] for a in ops]
        np.testing.assert_array_equal(com["commute_matrix"], ref)

    def test_rotations_compare_with_their_angles(self):
        com = PropertyVerifier().analyze_commutativity(
            circuit(1, (G.RX, [0], {"angle": 0.3}), (G.RZ, [0], {"angle": 0.2}), (G.RX, [0], {"angle": 2.0})))
        assert com["commute_matrix"].tolist() == [[True, False, True], [False, True, False], [True, False, True]]

    def test_commutativity_refuses_targets_that_are_not_lists(self):
        duck = types.SimpleNamespace(n_qubits=2, depth=2, gates=[
            types.SimpleNamespace(gate_type=G.X, targets=[0]), types.SimpleNamespace(gate_type=G.X, targets=(1,))])
        with pytest.raises(TypeError, match="'targets2'"):
            PropertyVerifier().analyze_commutativity(duck)

    def test_identity(self):
        v = PropertyVerifier()
        r = v.verify_identity(circuit(1, (G.X, [0]), (G.Z, [0]), (G.X, [0]), (G.Z, [0])))
        assert not r["is_identity"] and r["distance_from_identity"] == pytest.approx(2 * np.sqrt(2))
        r = v.verify_identity(circuit(1, (G.X, [0]), (G.X, [0])))
        assert r["is_identity"] and r["distance_from_identity"] == 0.0
        # RX(2 pi) is -I: a phase the identity report sees.
        r = v.verify_identity(circuit(1, (G.RX, [0], {"angle": 2 * np.pi})))
        assert not r["is_identity"] and r["distance_from_identity"] == pytest.approx(2 * np.sqrt(2))

    def test_identity_distance_matches_numpy(self):
        c = random_circuit(3, 30, 9)
        ref = np.linalg.norm(cirq_unitary(c) - np.eye(8), "fro")
        assert PropertyVerifier().verify_identity(c)["distance_from_identity"] == pytest.approx(ref, abs=1e-12)

    def test_zero_tolerance(self):
        r = PropertyVerifier(0).check_all_properties(UnifiedCircuit(1))
        assert not r["summary"]["is_unitary"] and not r["summary"]["is_identity"]
        assert r["summary"]["is_reversible"]

    def test_reversibility_of_a_circuit_that_cannot_be_rebuilt(self):
        c = circuit(2, (G.X, [0]), (G.H, [1]))
        c.gates[1].targets = [7]
        r = PropertyVerifier().verify_reversibility(c)
        assert r == {"is_reversible": False, "can_construct_inverse": False, "n_qubits": 2}

    def test_rebuild_keeps_parameters(self):
        r = PropertyVerifier().verify_reversibility(circuit(1, (G.RX, [0], {"angle": 0.5})))
        assert r["is_reversible"] and r["can_construct_inverse"]

    def test_unitarity_of_random_circuit(self):
        r = PropertyVerifier(1e-9).verify_unitarity(random_circuit(5, 80, 4))
        assert r["is_unitary"] and r["deviation"] < 1e-12 and r["n_gates"] == 80

    def test_check_all_properties_uses_overridden_methods(self):
        class Mine(PropertyVerifier):
            def verify_identity(self, circuit):
                return {"is_identity": "mine"}
        r = Mine().check_all_properties(UnifiedCircuit(1))
        assert r["identity"] == {"is_identity": "mine"} and r["summary"]["is_identity"] == "mine"

    def test_errors_propagate(self):
        c = circuit(1, (G.X, [0]))
        c.gates[0].targets = [3]
        for method in ("verify_unitarity", "verify_identity", "check_all_properties"):
            with pytest.raises(ValueError, match="Qubit 3 out of range"):
                getattr(PropertyVerifier(), method)(c)

    def test_module_names(self):
        assert P.UnifiedCircuit is UnifiedCircuit and P.GateType is GateType
        from lumenor.verification.equivalence import _circuit_to_matrix
        assert P._circuit_to_matrix is _circuit_to_matrix


class TestWideRegisters:
    @pytest.mark.parametrize("n", [64, 100, 1000])
    def test_commutation_beyond_any_unitary(self, n):
        # Only the gates' own qubits are built: the register may be far wider than any unitary.
        _, small = check_commutativity(G.CNOT, G.X, [0, 1], [0], 2)
        flag, wide = check_commutativity(G.CNOT, G.X, [n - 1, 0], [n - 1], n)
        assert not flag and wide == pytest.approx(small * 2 ** ((n - 2) / 2), rel=1e-12)
        assert check_commutativity(G.Z, G.X, [n - 1], [0], n) == (True, 0.0)

    def test_commutativity_report_of_a_wide_circuit(self):
        c = circuit(70, (G.H, [69]), (G.CZ, [0, 69]), (G.X, [3]))
        com = PropertyVerifier().analyze_commutativity(c)
        assert com["commute_matrix"].tolist() == [[True, False, True], [False, True, True], [True, True, True]]

    def test_gate_matrices_refuse_wide_registers(self):
        from lumenor.verification.equivalence import _cnot_matrix, _single_qubit_gate_matrix
        with pytest.raises(MemoryError, match="70-qubit"):
            _cnot_matrix(70, 0, 69)
        with pytest.raises(MemoryError, match="99-qubit"):
            _single_qubit_gate_matrix(X, 98, 99)


def test_commutativity_report_keeps_controls():
    c = UnifiedCircuit(2)
    c.add_gate(G.X, [1], controls=[0])
    c.add_gate(G.Z, [0])
    c.add_gate(G.X, [0])
    com = PropertyVerifier().analyze_commutativity(c)
    q = cirq.LineQubit.range(2)
    ops = [cirq.X(q[1]).controlled_by(q[0]), cirq.Z(q[0]), cirq.X(q[0])]
    ref = [[cirq.commutes(a, b, atol=1e-10) for b in ops] for a in ops]
    np.testing.assert_array_equal(com["commute_matrix"], ref)
