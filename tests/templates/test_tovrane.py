"""Amplitude amplification templates: tovrane, fixed_point_amplification, oblivious_tovrane and the
inversion, inverse preparation and rotation about the prepared state."""

import math

import numpy as np
import pytest

from lumenor.core import GateType, UnifiedCircuit
from lumenor.templates.pimsorel import create_oracle_from_bitstring
from lumenor.templates.tovrane import (_apply_inverse_state_preparation, _apply_inversion_about_state,
                                       _apply_multi_controlled_z, _apply_rotation_about_state,
                                       fixed_point_amplification, oblivious_tovrane, tovrane)

from operators import cirq_state, equal_up_to_phase, gate_list, grover_probability, kinds, state, unitary

PI = math.pi


def h_layer(c):
    for q in range(c.n_qubits):
        c.add_gate(GateType.H, targets=[q])


def counting(fn):
    """`fn` with a call counter."""
    def wrapped(c):
        wrapped.calls += 1
        fn(c)
    wrapped.calls = 0
    return wrapped


def prep_of(*gates):
    """A preparation that appends (kind, targets[, parameters]) gates."""
    def prep(c):
        for kind, targets, *params in gates:
            if params:
                c.add_gate(kind, targets=list(targets), parameters=dict(params[0]))
            else:
                c.add_gate(kind, targets=list(targets))
    return prep


class TestGateLists:
    def test_two_qubits_one_iteration(self):
        c = tovrane(2, h_layer, lambda c: c.add_gate(GateType.CZ, targets=[0, 1]))
        assert kinds(c) == [("H", [0]), ("H", [1]), ("CZ", [0, 1]), ("H", [1]), ("H", [0]), ("X", [0]), ("X", [1]),
                            ("CZ", [0, 1]), ("X", [0]), ("X", [1]), ("H", [0]), ("H", [1])]

    @pytest.mark.parametrize("n, given, iterations", [(3, None, 2), (4, None, 3), (10, None, 25), (3, 0, 0),
                                                      (3, 2.7, 2), (3, -1, 0)])
    def test_iteration_counts_and_calls(self, n, given, iterations):
        prep = counting(lambda c: None)
        oracle = counting(lambda c: None)
        tovrane(n, prep, oracle, given)
        assert oracle.calls == iterations
        assert prep.calls == 1 + 2 * iterations

    def test_zero_iterations_is_the_preparation_alone(self):
        oracle = counting(lambda c: None)
        assert kinds(tovrane(3, h_layer, oracle, n_iterations=0)) == [("H", [0]), ("H", [1]), ("H", [2])]
        assert oracle.calls == 0

    def test_inverse_of_h_ry_cnot(self):
        prep = prep_of((GateType.H, [0]), (GateType.RY, [1], {"angle": 0.3}), (GateType.CNOT, [0, 1]))
        c = UnifiedCircuit(2)
        assert _apply_inverse_state_preparation(c, prep) is None
        assert gate_list(c) == [("CNOT", [0, 1], {}), ("RY", [1], {"angle": -0.3}), ("H", [0], {})]

    def test_captured_parameters_are_copied_not_changed(self):
        captured = []

        def prep(c):
            c.add_gate(GateType.RZ, targets=[0], parameters={"angle": 0.7, "tag": "kept"})
            captured.append(c.gates[-1])
        c = UnifiedCircuit(1)
        _apply_inverse_state_preparation(c, prep)
        assert dict(captured[0].parameters) == {"angle": 0.7, "tag": "kept"}
        assert dict(c.gates[0].parameters) == {"angle": -0.7, "tag": "kept"}

    def test_an_empty_preparation_inverts_to_nothing(self):
        c = UnifiedCircuit(2)
        _apply_inverse_state_preparation(c, lambda c: None)
        assert not c.gates

    @pytest.mark.parametrize("kind, params, inverse", [
        (GateType.S, None, ("RZ", {"angle": -PI / 2})),
        (GateType.T, None, ("RZ", {"angle": -PI / 4})),
        (GateType.SX, None, ("RX", {"angle": -PI / 2})),
        (GateType.GPI2, {"phi": 0.4}, ("GPI2", {"phi": 0.4 + PI})),
        (GateType.GPI2, None, ("GPI2", {"phi": PI})),
        (GateType.GPI, {"phi": 0.4}, ("GPI", {"phi": 0.4})),
    ])
    def test_inverted_one_qubit_kinds(self, kind, params, inverse):
        c = UnifiedCircuit(1)
        _apply_inverse_state_preparation(c, prep_of((kind, [0], params) if params else (kind, [0])))
        (name, targets, got), = gate_list(c)
        assert (name, targets) == (inverse[0], [0])
        assert got == pytest.approx(inverse[1])

    @pytest.mark.parametrize("params, angle", [({"angle": 0.3}, -0.3), (None, -PI / 4)])
    def test_inverted_ms(self, params, angle):
        c = UnifiedCircuit(2)
        _apply_inverse_state_preparation(c, prep_of((GateType.MS, [0, 1], params) if params else (GateType.MS, [0, 1])))
        assert gate_list(c) == [("MS", [0, 1], {"angle": pytest.approx(angle)})]

    def test_self_inverse_kinds_are_kept(self):
        gates = [(GateType.H, [0]), (GateType.X, [1]), (GateType.Y, [2]), (GateType.Z, [0]), (GateType.CNOT, [0, 1]),
                 (GateType.CZ, [1, 2]), (GateType.SWAP, [0, 2]), (GateType.CCX, [0, 1, 2]), (GateType.TOFFOLI, [2, 1, 0])]
        c = UnifiedCircuit(3)
        _apply_inverse_state_preparation(c, prep_of(*gates))
        assert kinds(c) == [(k.name, t) for k, t in reversed(gates)]

    def test_h_then_s_is_undone(self):
        """H then S, followed by its inverse, returns |0⟩ (the S gate must be inverted)."""
        prep = prep_of((GateType.H, [0]), (GateType.S, [0]))
        c = UnifiedCircuit(1)
        prep(c)
        _apply_inverse_state_preparation(c, prep)
        assert np.abs(state(c)[0]) == pytest.approx(1.0)

    def test_every_kind_is_undone_exactly(self):
        prep = prep_of((GateType.H, [0]), (GateType.S, [1]), (GateType.T, [2]), (GateType.SX, [0]),
                       (GateType.RX, [1], {"angle": 0.3}), (GateType.RY, [2], {"angle": -1.1}),
                       (GateType.RZ, [0], {"angle": 2.0}), (GateType.GPI, [1], {"phi": 0.2}),
                       (GateType.GPI2, [2], {"phi": 0.9}), (GateType.MS, [0, 2], {"angle": 0.5}),
                       (GateType.CNOT, [1, 0]), (GateType.CZ, [2, 1]), (GateType.SWAP, [0, 1]),
                       (GateType.CCX, [0, 1, 2]), (GateType.TOFFOLI, [2, 0, 1]), (GateType.Y, [1]), (GateType.X, [2]))
        c = UnifiedCircuit(3)
        prep(c)
        _apply_inverse_state_preparation(c, prep)
        assert equal_up_to_phase(unitary(c), np.eye(8))

    def test_missing_angle_and_unknown_kinds(self):
        c = UnifiedCircuit(2)
        with pytest.raises(KeyError, match="angle"):
            _apply_inverse_state_preparation(c, prep_of((GateType.H, [0]), (GateType.RX, [1]), (GateType.X, [1])))
        assert kinds(c) == [("X", [1])]

        class Odd:
            gate_type = "swap"
            targets = [0, 1]
            parameters = {}

        def prep(circuit):
            circuit.gates.append(Odd())
        with pytest.raises(ValueError, match="No inverse known for gate kind 'swap'"):
            _apply_inverse_state_preparation(UnifiedCircuit(2), prep)

    def test_fixed_point_three_qubits(self):
        oracle = counting(lambda c: None)
        c = fixed_point_amplification(3, h_layer, oracle)
        assert oracle.calls == 2
        names = kinds(c)
        # preparation, then per iteration: U† (3 H), X layer, the phase over all qubits, X layer, U (3 H)
        rz = [g.parameters["angle"] for g in c.gates if g.gate_type == GateType.RZ]
        phase_gates = 2 ** 4 - 3
        assert len(c.gates) == 3 + 2 * (3 + 3 + phase_gates + 3 + 3)
        assert names[6:9] == [("X", [0]), ("X", [1]), ("X", [2])]
        assert sorted({abs(a) for a in rz}) == pytest.approx([PI / 16, PI / 8])
        assert {g.gate_type for g in c.gates[9:9 + phase_gates]} == {GateType.RZ, GateType.CNOT}

    def test_fixed_point_target_amplitude_has_no_effect(self):
        a = fixed_point_amplification(3, h_layer, create_oracle_from_bitstring("011"), 0.25)
        b = fixed_point_amplification(3, h_layer, create_oracle_from_bitstring("011"))
        assert gate_list(a) == gate_list(b)
        with pytest.raises(TypeError):
            fixed_point_amplification(3, h_layer, lambda c: None, "high")

    def test_rotation_on_one_qubit_is_the_rz(self):
        c = UnifiedCircuit(1)
        assert _apply_rotation_about_state(c, prep_of((GateType.H, [0])), 0.5) is None
        assert gate_list(c) == [("H", [0], {}), ("X", [0], {}), ("RZ", [0], {"angle": 0.5}), ("X", [0], {}),
                                ("H", [0], {})]

    def test_oblivious_two_plus_one(self):
        prep = counting(prep_of((GateType.H, [0])))
        oracle = counting(lambda c: c.add_gate(GateType.Z, targets=[1]))
        c = oblivious_tovrane(2, 1, prep, oracle)
        assert c.n_qubits == 3 and prep.calls == 3 and oracle.calls == 1
        assert kinds(c) == [("H", [2]), ("H", [0]), ("Z", [1]), ("H", [0]), ("X", [0]), ("X", [1]), ("X", [2]),
                            ("H", [2]), ("CCX", [0, 1, 2]), ("H", [2]), ("X", [0]), ("X", [1]), ("X", [2]), ("H", [0])]

    def test_oblivious_without_ancillas(self):
        oracle = counting(lambda c: None)
        c = oblivious_tovrane(n_qubits=2, n_ancilla=0, state_preparation=h_layer, oracle=oracle)
        assert oracle.calls == 1 and kinds(c)[:2] == [("H", [0]), ("H", [1])] and len(c.gates) == 2 + 2 + 4 + 1 + 2

    def test_capture_runs_on_the_full_width(self):
        widths = []
        oblivious_tovrane(2, 2, lambda c: widths.append(c.n_qubits), lambda c: None)
        assert widths == [4, 4, 4]

    def test_zero_qubits_fail_in_the_first_inversion(self):
        prep, oracle = counting(lambda c: None), counting(lambda c: None)
        with pytest.raises(IndexError):
            tovrane(0, prep, oracle)
        assert prep.calls == 2 and oracle.calls == 1

    def test_argument_errors(self):
        with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type \\(expected int, got str\\)"):
            tovrane("2", h_layer, h_layer)
        with pytest.raises(TypeError, match="Argument 'n_ancilla' has incorrect type"):
            oblivious_tovrane(2, None, h_layer, h_layer)
        with pytest.raises(TypeError, match="Argument 'n_iterations' has incorrect type"):
            tovrane(2, h_layer, h_layer, "1")
        with pytest.raises(TypeError):
            _apply_rotation_about_state(UnifiedCircuit(1), h_layer, None)
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'oracle'"):
            tovrane(2, h_layer)

    def test_callable_errors_propagate(self):
        def oracle(c):
            raise RuntimeError("oracle failed")
        with pytest.raises(RuntimeError, match="oracle failed"):
            tovrane(2, h_layer, oracle)


def amplification_reference(n, marked, iterations, angles=None):
    """The textbook operators in numpy: uniform |ψ⟩, oracle flipping the marked states, then
    2|ψ⟩⟨ψ| − I (standard form) or I − (1 − e^{iα})|ψ⟩⟨ψ| (rotation by α)."""
    dim = 2 ** n
    psi = np.full(dim, dim ** -0.5, dtype=complex)
    oracle = np.eye(dim)
    for m in marked:
        oracle[m, m] = -1
    v = psi.copy()
    for k in range(iterations):
        v = oracle @ v
        if angles is None:
            v = 2 * psi * np.vdot(psi, v) - v
        else:
            v = v - (1 - np.exp(1j * angles[k])) * psi * np.vdot(psi, v)
    return np.abs(v) ** 2


class TestProbabilities:
    @pytest.mark.parametrize("n", [2, 3, 4, 5])
    def test_standard_form_marks_one_state(self, n):
        marked = "1" * n
        c = tovrane(n, h_layer, create_oracle_from_bitstring(marked))
        r = max(1, int(np.pi / 4 * np.sqrt(2 ** n)))
        p = np.abs(state(c)) ** 2
        assert p[-1] == pytest.approx(grover_probability(r, 1, n), abs=1e-9)
        assert np.allclose(p, amplification_reference(n, [2 ** n - 1], r), atol=1e-9)

    def test_standard_form_on_cirq(self):
        oracle = lambda c: (create_oracle_from_bitstring("0110")(c), create_oracle_from_bitstring("1000")(c))
        p = np.abs(cirq_state(tovrane(4, h_layer, oracle, 2))) ** 2
        assert p[0b0110] == pytest.approx(grover_probability(2, 2, 4) / 2, abs=1e-6)

    @pytest.mark.parametrize("n, expected", [(2, 0.625), (3, 0.233), (4, 0.180), (5, None)])
    def test_fixed_point_raises_the_marked_probability(self, n, expected):
        c = fixed_point_amplification(n, h_layer, create_oracle_from_bitstring("0" * n))
        p = np.abs(state(c)) ** 2
        iterations = max(1, int(np.pi / 4 * np.sqrt(2 ** n)))
        reference = amplification_reference(n, [0], iterations, [PI / (2 * (k + 1)) for k in range(iterations)])
        assert np.allclose(p, reference, atol=1e-9)
        assert p[0] > 1.5 / 2 ** n
        if expected is not None:
            assert p[0] == pytest.approx(expected, abs=1e-3)

    @pytest.mark.parametrize("n, alpha", [(1, 0.7), (2, 1.3), (3, -0.4), (4, PI), (5, 0.9), (6, -2.2)])
    def test_rotation_is_a_selective_phase_about_the_state(self, n, alpha):
        prep = prep_of(*[(GateType.RY, [q], {"angle": 0.4 + q}) for q in range(n)], *[(GateType.CNOT, [q, q + 1]) for q in range(n - 1)])
        c = UnifiedCircuit(n)
        _apply_rotation_about_state(c, prep, alpha)
        p = UnifiedCircuit(n)
        prep(p)
        psi = state(p)
        assert equal_up_to_phase(unitary(c), np.eye(2 ** n) - (1 - np.exp(1j * alpha)) * np.outer(psi, psi.conj()))

    @pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6])
    def test_inversion_is_the_reflection_about_the_state(self, n):
        prep = prep_of(*[(GateType.RX, [q], {"angle": 0.3 * (q + 1)}) for q in range(n)], (GateType.T, [0]))
        c = UnifiedCircuit(n)
        _apply_inversion_about_state(c, prep)
        p = UnifiedCircuit(n)
        prep(p)
        psi = state(p)
        assert equal_up_to_phase(unitary(c), 2 * np.outer(psi, psi.conj()) - np.eye(2 ** n))

    def test_multi_controlled_z_of_the_module_over_all_qubits(self):
        c = UnifiedCircuit(4)
        _apply_multi_controlled_z(c, [0, 1, 2, 3])
        assert equal_up_to_phase(unitary(c), np.diag([1] * 15 + [-1]))
