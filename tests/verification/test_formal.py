"""Circuit identities, algebraic properties, symbolic analysis and FormalVerifier."""

import subprocess
import sys

import cirq
import numpy as np
import pytest

from lumenor.core import GateType, UnifiedCircuit
from lumenor.verification import formal as F
from lumenor.verification.formal import (
    FormalVerifier, check_algebraic_property, symbolic_circuit_analysis, verify_circuit_identity)

from verification_circuits import cirq_unitary, random_circuit

G = GateType
CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex)


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for g in gates:
        c.add_gate(*g)
    return c


def test_loading_formal_leaves_properties_unloaded():
    code = ("import sys, lumenor.verification.formal as f; "
            "assert 'lumenor.verification.equivalence' in sys.modules; "
            "assert 'lumenor.verification.properties' not in sys.modules; "
            "f.FormalVerifier().verify_relationship(f.UnifiedCircuit(1), f.UnifiedCircuit(1), 'equivalent'); "
            "assert 'lumenor.verification.properties' not in sys.modules; "
            "f.FormalVerifier().comprehensive_verification(f.UnifiedCircuit(1)); "
            "assert 'lumenor.verification.properties' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


class TestVerifyCircuitIdentity:
    @pytest.mark.parametrize("name", ["inverse", "equivalent", "commute", "nonsense"])
    def test_different_widths(self, name):
        assert verify_circuit_identity(UnifiedCircuit(2), UnifiedCircuit(3), name) == {
            "verified": False, "reason": "Different number of qubits"}

    def test_unknown_relation(self):
        assert verify_circuit_identity(UnifiedCircuit(1), UnifiedCircuit(1), "Inverse") == {
            "verified": False, "reason": "Unknown property: Inverse"}

    def test_empty_circuits(self):
        a, b = UnifiedCircuit(2), UnifiedCircuit(2)
        assert verify_circuit_identity(a, b) == {"verified": True, "property": "inverse", "distance_from_identity": 0.0}
        r = verify_circuit_identity(a, b, "equivalent")
        assert list(r) == ["verified", "property", "distance"] and r["verified"]
        assert verify_circuit_identity(a, b, property_name="commute") == {
            "verified": True, "property": "commute", "commutator_norm": 0.0}

    def test_inverse_cases(self):
        h = circuit(1, (G.H, [0]))
        r = verify_circuit_identity(h, h)
        assert type(r["verified"]) is np.bool_ and r["verified"] and r["distance_from_identity"] < 1e-15
        s = circuit(1, (G.S, [0]))
        r = verify_circuit_identity(s, s, "inverse")
        assert not r["verified"] and r["distance_from_identity"] == pytest.approx(2.0)
        zx = circuit(1, (G.Z, [0]), (G.X, [0]))
        r = verify_circuit_identity(zx, zx, "inverse")
        assert not r["verified"] and r["distance_from_identity"] == pytest.approx(2 * np.sqrt(2))
        assert verify_circuit_identity(zx, zx, "equivalent")["verified"]

    def test_rotation_and_its_inverse(self):
        a = circuit(2, (G.RX, [0], {"angle": 0.4}), (G.CNOT, [0, 1]))
        b = circuit(2, (G.CNOT, [0, 1]), (G.RX, [0], {"angle": -0.4}))
        assert verify_circuit_identity(a, b)["verified"]
        # RX(2 pi) is -I: equivalent to nothing, but not its inverse.
        full = circuit(1, (G.RX, [0], {"angle": 2 * np.pi}))
        assert not verify_circuit_identity(full, UnifiedCircuit(1))["verified"]
        assert verify_circuit_identity(full, UnifiedCircuit(1), "equivalent")["verified"]

    def test_commute_cases(self):
        r = verify_circuit_identity(circuit(1, (G.X, [0])), circuit(1, (G.Z, [0])), "commute")
        assert not r["verified"] and r["commutator_norm"] == pytest.approx(2 * np.sqrt(2))
        r = verify_circuit_identity(circuit(2, (G.X, [0])), circuit(2, (G.Z, [1])), "commute")
        assert r == {"verified": True, "property": "commute", "commutator_norm": 0.0}

    @pytest.mark.parametrize("seed", range(3))
    def test_norms_match_numpy_on_cirq_unitaries(self, seed):
        a, b = random_circuit(3, 25, seed), random_circuit(3, 25, seed + 50)
        u1, u2 = cirq_unitary(a), cirq_unitary(b)
        inv = verify_circuit_identity(a, b, "inverse")["distance_from_identity"]
        com = verify_circuit_identity(a, b, "commute")["commutator_norm"]
        eq = verify_circuit_identity(a, b, "equivalent")["distance"]
        assert inv == pytest.approx(np.linalg.norm(u1 @ u2 - np.eye(8), "fro"), abs=1e-11)
        assert com == pytest.approx(np.linalg.norm(u1 @ u2 - u2 @ u1, "fro"), abs=1e-11)
        assert eq == pytest.approx(1 - abs(np.trace(u1.conj().T @ u2)) / 8, abs=1e-12)

    def test_property_name_must_be_text(self):
        for bad in (None, 1, b"inverse"):
            with pytest.raises(TypeError, match=r"^Argument 'property_name' has incorrect type \(expected str"):
                verify_circuit_identity(UnifiedCircuit(1), UnifiedCircuit(2), bad)

    def test_unrenderable_circuits_raise_before_the_relation_is_read(self):
        c = circuit(1, (G.RZ, [0]))
        with pytest.raises(ValueError, match="has no 'angle'"):
            verify_circuit_identity(c, UnifiedCircuit(1), "whatever")


class TestCheckAlgebraicProperty:
    def test_predicates(self):
        c = circuit(2, (G.H, [0]), (G.CNOT, [0, 1]))
        r = check_algebraic_property(c, lambda u: np.allclose(u @ u.conj().T, np.eye(4)), "unitary")
        assert r == {"verified": True, "property": "unitary", "n_qubits": 2, "n_gates": 2}
        assert type(r["verified"]) is bool
        for value, verified in ((0, False), (None, False), ([], False), ([0], True)):
            r = check_algebraic_property(c, lambda u, v=value: v)
            assert r == {"verified": verified, "property": "", "n_qubits": 2, "n_gates": 2}

    def test_the_predicate_sees_the_unitary(self):
        c = random_circuit(2, 10, 3)
        seen = []
        check_algebraic_property(c, seen.append)
        np.testing.assert_allclose(seen[0], cirq_unitary(c), atol=1e-12)

    def test_failures_become_results(self):
        def boom(u):
            raise ValueError("bad matrix")
        c = UnifiedCircuit(1)
        assert check_algebraic_property(c, boom, "p") == {"verified": False, "property": "p", "error": "bad matrix"}
        r = check_algebraic_property(c, 3, "p")
        assert r["verified"] is False and "not callable" in r["error"]
        r = check_algebraic_property(c, lambda u: u, "p")  # truth of a 2x2 array is undefined
        assert r["verified"] is False and "ambiguous" in r["error"]

    def test_unitary_errors_propagate_and_names_are_checked(self):
        c = circuit(1, (G.RY, [0]))
        with pytest.raises(ValueError):
            check_algebraic_property(c, bool)
        with pytest.raises(TypeError, match="'property_name'"):
            check_algebraic_property(UnifiedCircuit(1), bool, None)


class TestSymbolicAnalysis:
    def test_empty(self):
        r = symbolic_circuit_analysis(UnifiedCircuit(2))
        assert list(r) == ["n_qubits", "n_gates", "depth", "gate_counts", "patterns", "is_hermitian",
                           "is_real", "determinant", "determinant_magnitude"]
        assert r["n_gates"] == 0 and r["gate_counts"] == {} and r["patterns"] == []
        assert r["is_hermitian"] and r["is_real"]
        assert type(r["determinant"]) is complex and r["determinant"] == 1
        assert type(r["determinant_magnitude"]) is float and r["determinant_magnitude"] == 1.0

    @pytest.mark.parametrize("gates, patterns", [
        ([(G.H, [0]), (G.H, [0])], ["Repeated {H} at position 0", "Inverse pair at position 0: {H}-{H}"]),
        ([(G.X, [0])] * 3, ["Repeated {X} at position 0", "Repeated {X} at position 1",
                            "Inverse pair at position 0: {X}-{X}", "Inverse pair at position 1: {X}-{X}"]),
        ([(G.S, [0]), (G.S, [0])], ["Repeated {S} at position 0"]),
        ([(G.CNOT, [0, 1]), (G.CNOT, [0, 1])], ["Repeated {CNOT} at position 0"]),
        ([(G.X, [0]), (G.X, [1])], []), ([(G.X, [0]), (G.Z, [1]), (G.X, [0])], []),
        ([(G.CNOT, [0, 1]), (G.CNOT, [1, 0])], []),
        ([(G.RX, [0], {"angle": 0.1}), (G.RX, [0], {"angle": 0.2})], ["Repeated {RX} at position 0"]),
    ])
    def test_patterns(self, gates, patterns):
        r = symbolic_circuit_analysis(circuit(2, *gates))
        # the texts are built from str() of the members, whatever the model prints
        assert r["patterns"] == [p.format(**{k.name: str(k) for k in G}) for p in patterns]

    def test_gate_counts_in_first_seen_order(self):
        r = symbolic_circuit_analysis(circuit(2, (G.Z, [0]), (G.H, [1]), (G.Z, [1]), (G.CNOT, [0, 1])))
        assert list(r["gate_counts"].items()) == [(str(G.Z), 2), (str(G.H), 1), (str(G.CNOT), 1)]

    @pytest.mark.parametrize("kind, hermitian, real, det", [
        (G.X, True, True, -1), (G.S, False, False, 1j), (G.H, True, True, -1), (G.T, False, False, np.exp(1j * np.pi / 4))])
    def test_algebraic_facts(self, kind, hermitian, real, det):
        r = symbolic_circuit_analysis(circuit(1, (kind, [0])))
        assert r["is_hermitian"] is hermitian and r["is_real"] is real
        assert r["determinant"] == pytest.approx(det) and r["determinant_magnitude"] == pytest.approx(1.0)

    def test_determinant_matches_numpy(self):
        c = random_circuit(3, 30, 11)
        u = cirq_unitary(c)
        r = symbolic_circuit_analysis(c)
        assert r["determinant"] == pytest.approx(complex(np.linalg.det(u)), abs=1e-10)
        assert r["is_hermitian"] == np.allclose(u, u.conj().T) and r["is_real"] == np.allclose(u.imag, 0)


class TestFormalVerifier:
    def test_construction(self):
        assert FormalVerifier().tolerance == 1e-10 and type(FormalVerifier(1).tolerance) is float
        with pytest.raises(TypeError):
            FormalVerifier("x")
        assert FormalVerifier.__mro__[1:] == (object,)

    def test_relations_keep_their_fixed_tolerance(self):
        v = FormalVerifier(1e-3)
        a, b = circuit(1, (G.RZ, [0], {"angle": 1e-3})), UnifiedCircuit(1)  # distance 1.25e-7
        assert not v.verify_relationship(a, b, "inverse")["verified"]
        assert not v.verify_relationship(a, b, "equivalent")["verified"]
        assert v.verify_transformation(a, b, "drop")["preserves_functionality"]

    def test_transformation_of_a_circuit_into_itself(self):
        c = random_circuit(3, 20, 2)
        r = FormalVerifier().verify_transformation(c, c, "none")
        assert list(r) == ["transformation", "preserves_functionality", "input_gates", "output_gates",
                           "gate_reduction", "details"]
        assert r["transformation"] == "none" and r["preserves_functionality"] and r["gate_reduction"] == 0
        assert list(r["details"]) == ["unitary_distance", "n_qubits", "circuit1_depth", "circuit2_depth",
                                      "circuit1_gates", "circuit2_gates"]

    @pytest.mark.parametrize("seed", range(3))
    def test_optimizer_output_is_verified(self, seed):
        c = random_circuit(4, 60, seed, kinds=[G.H, G.X, G.Z, G.S, G.T, G.RZ, G.RX, G.CNOT, G.CZ, G.SWAP])
        o = c.optimize()
        r = FormalVerifier(1e-9).verify_optimization(c, o)
        ref = cirq.equal_up_to_global_phase(cirq_unitary(c), cirq_unitary(o), atol=1e-7)
        assert bool(r["preserves_functionality"]) == ref
        assert r["transformation"] == "optimization"
        assert r["improvements"] == {"gate_count_reduction": len(c.gates) - len(o.gates),
                                     "depth_reduction": c.depth - o.depth, "original_depth": c.depth,
                                     "optimized_depth": o.depth}

    def test_optimization_that_grows(self):
        small = circuit(2, (G.SWAP, [0, 1]))
        big = circuit(2, (G.CNOT, [0, 1]), (G.CNOT, [1, 0]), (G.CNOT, [0, 1]))
        r = FormalVerifier().verify_optimization(small, big)
        assert r["preserves_functionality"]
        assert r["gate_reduction"] == -2 and r["improvements"]["gate_count_reduction"] == -2
        assert r["improvements"]["depth_reduction"] == -2

    def test_transformation_across_widths(self):
        r = FormalVerifier().verify_transformation(UnifiedCircuit(1), circuit(2, (G.X, [0])), "widen")
        assert r["preserves_functionality"] is False and r["details"] == {"reason": "Different number of qubits"}
        assert (r["input_gates"], r["output_gates"]) == (0, 1)

    def test_text_arguments(self):
        v = FormalVerifier()
        with pytest.raises(TypeError, match="'transformation_name'"):
            v.verify_transformation(UnifiedCircuit(1), UnifiedCircuit(1), None)
        with pytest.raises(TypeError, match="'relationship'"):
            v.verify_relationship(UnifiedCircuit(1), UnifiedCircuit(1), 3)
        assert v.verify_relationship(UnifiedCircuit(1), UnifiedCircuit(2), "commute") == {
            "verified": False, "reason": "Different number of qubits"}

    def test_decomposition(self):
        hczh = circuit(2, (G.H, [1]), (G.CZ, [0, 1]), (G.H, [1]))
        r = FormalVerifier().verify_decomposition(CNOT, hczh)
        assert list(r) == ["decomposition_correct", "details"] and r["decomposition_correct"]
        assert r["details"]["n_gates"] == 3
        assert not FormalVerifier().verify_decomposition(np.eye(4), hczh)["decomposition_correct"]

    def test_comprehensive_of_empty_circuit(self):
        r = FormalVerifier().comprehensive_verification(UnifiedCircuit(2))
        assert list(r) == ["properties", "symbolic_analysis", "is_identity"]
        assert r["is_identity"]["verified"] and r["is_identity"]["property"] == "equivalent"

    def test_comprehensive_of_minus_identity(self):
        c = circuit(1, (G.Z, [0]), (G.X, [0]), (G.Z, [0]), (G.X, [0]))
        r = FormalVerifier().comprehensive_verification(c)
        assert r["is_identity"]["verified"]
        assert not r["properties"]["identity"]["is_identity"]
        assert r["symbolic_analysis"]["n_gates"] == 4

    def test_tolerance_is_read_at_each_call(self):
        v = FormalVerifier()
        a, b = circuit(1, (G.RZ, [0], {"angle": 1e-4})), UnifiedCircuit(1)
        assert not v.verify_transformation(a, b, "t")["preserves_functionality"]
        v.tolerance = 1e-6
        assert v.verify_transformation(a, b, "t")["preserves_functionality"]
        assert v.comprehensive_verification(a)["properties"]["identity"]["is_identity"] == (
            np.linalg.norm(cirq_unitary(a) - np.eye(2)) < 1e-6)

    def test_module_names(self):
        assert F.UnifiedCircuit is UnifiedCircuit and F.GateType is GateType
