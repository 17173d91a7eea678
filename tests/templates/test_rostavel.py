"""Fourier transform templates: rostavel, inverse_rostavel, rostavel_rotations, _add_controlled_phase."""

import math
import pickle

import cirq
import numpy as np
import pytest
from qiskit import QuantumCircuit
from qiskit.circuit.library import QFTGate
from qiskit.quantum_info import Operator

from lumenor.core import GateType, UnifiedCircuit
from lumenor.templates.rostavel import _add_controlled_phase, inverse_rostavel, rostavel, rostavel_rotations

from operators import cirq_unitary, dft, equal_up_to_phase, gate_list, kinds, unitary

PI = math.pi


def block(control, target, angle):
    """The five gates of one controlled phase."""
    return [("RZ", [control], {"angle": angle / 2}), ("RZ", [target], {"angle": angle / 2}),
            ("CNOT", [control, target], {}), ("RZ", [target], {"angle": -angle / 2}),
            ("CNOT", [control, target], {})]


def transcription(n, inverse=False):
    """The transform's gates written out from its description: H on qubit j, then the
    controlled phase of π/2**(k−j) from each later qubit k, then the swaps; the inverse runs the
    swaps first, then qubits and controls downwards, each phase negated and H last."""
    swaps = [("SWAP", [i, n - 1 - i], {}) for i in range(n // 2)]
    gates = swaps if inverse else []
    for j in (range(n - 1, -1, -1) if inverse else range(n)):
        if not inverse:
            gates.append(("H", [j], {}))
        for k in (range(n - 1, j, -1) if inverse else range(j + 1, n)):
            gates += block(k, j, (-1 if inverse else 1) * PI / 2 ** (k - j))
        if inverse:
            gates.append(("H", [j], {}))
    return gates if inverse else gates + swaps


class TestGateLists:
    @pytest.mark.parametrize("n", [3, 40, 64])
    def test_long_transforms_hold_every_gate_in_order(self, n):
        # 64 qubits give 10,176 gates: the circuit is written in several batches
        assert gate_list(rostavel(n)) == transcription(n)
        assert gate_list(inverse_rostavel(n)) == transcription(n, inverse=True)

    def test_every_gate_owns_its_lists_and_parameters(self):
        c = rostavel(12)
        rz = [g for g in c.gates if g.gate_type == GateType.RZ]
        assert len({id(g.targets) for g in c.gates}) == len(c.gates)
        assert len({id(g.parameters) for g in rz}) == len(rz)
        # the first block's two RZ(π/4): changing one leaves the other as it was
        first, second = rz[0], rz[1]
        first.parameters["angle"] = 5.0
        first.targets[0] = 11
        assert second.parameters == {"angle": PI / 4} and second.targets == [0]

    def test_one_qubit_is_a_hadamard(self):
        assert gate_list(rostavel(1)) == [("H", [0], {})]

    def test_two_qubits(self):
        assert gate_list(rostavel(2)) == [("H", [0], {})] + block(1, 0, PI / 2) + [("H", [1], {}), ("SWAP", [0, 1], {})]

    def test_three_qubits_forward_and_inverse(self):
        assert gate_list(rostavel(3)) == ([("H", [0], {})] + block(1, 0, PI / 2) + block(2, 0, PI / 4)
                                          + [("H", [1], {})] + block(2, 1, PI / 2) + [("H", [2], {}), ("SWAP", [0, 2], {})])
        assert gate_list(inverse_rostavel(3)) == ([("SWAP", [0, 2], {}), ("H", [2], {})] + block(2, 1, -PI / 2)
                                                  + [("H", [1], {})] + block(2, 0, -PI / 4) + block(1, 0, -PI / 2)
                                                  + [("H", [0], {})])

    def test_angles_are_floats_in_parameter_dictionaries(self):
        g = rostavel(2).gates[1]
        assert g.gate_type == GateType.RZ and type(g.parameters["angle"]) is float

    def test_degree_one_keeps_neighbour_rotations(self):
        c = rostavel(4, 1)
        assert [k for k, _ in kinds(c)].count("H") == 4 and [k for k, _ in kinds(c)].count("SWAP") == 2
        rz = [g for g in c.gates if g.gate_type == GateType.RZ]
        assert len(rz) == 9 and len(c.gates) == 4 + 15 + 2
        cnots = [list(g.targets) for g in c.gates if g.gate_type == GateType.CNOT]
        assert cnots == [[1, 0], [1, 0], [2, 1], [2, 1], [3, 2], [3, 2]]

    @pytest.mark.parametrize("degree", [0, -1])
    def test_degree_zero_leaves_hadamards_and_swaps(self, degree):
        assert kinds(rostavel(5, degree)) == [("H", [q]) for q in range(5)] + [("SWAP", [0, 4]), ("SWAP", [1, 3])]
        assert kinds(inverse_rostavel(5, degree)) == [("SWAP", [0, 4]), ("SWAP", [1, 3])] + [("H", [q]) for q in range(4, -1, -1)]

    @pytest.mark.parametrize("n, degree", [(4, 3), (4, 10), (5, 4), (3, 2**70)])
    def test_large_degree_is_the_exact_transform(self, n, degree):
        assert gate_list(rostavel(n, degree)) == gate_list(rostavel(n))
        assert gate_list(inverse_rostavel(n, degree)) == gate_list(inverse_rostavel(n))

    @pytest.mark.parametrize("n, degree", [(6, None), (6, 2), (7, 3), (9, 1)])
    def test_rotation_count(self, n, degree):
        a = n - 1 if degree is None else degree
        expected = sum(n - d for d in range(1, min(a, n - 1) + 1))
        assert sum(g.gate_type == GateType.CNOT for g in rostavel(n, degree).gates) == 2 * expected

    def test_rotations_at_an_offset(self):
        c = rostavel_rotations(2, 3)
        assert c.n_qubits == 5
        assert gate_list(c) == [("H", [3], {})] + block(4, 3, PI / 2) + [("H", [4], {})]

    def test_rotations_far_into_a_wide_register(self):
        start = 2 ** 20 + 5
        c = rostavel_rotations(2, start)
        assert c.n_qubits == start + 2
        assert gate_list(c) == [("H", [start], {})] + block(start + 1, start, PI / 2) + [("H", [start + 1], {})]

    def test_rotations_are_the_transform_without_swaps(self):
        assert gate_list(rostavel_rotations(4)) == gate_list(rostavel(4))[:-2]
        assert gate_list(rostavel_rotations(4, 0, 1)) == gate_list(rostavel(4, 1))[:-2]

    @pytest.mark.parametrize("n", [0, -3])
    def test_non_positive_widths(self, n):
        if n < 0:
            with pytest.raises(ValueError):
                rostavel(n)
            assert rostavel_rotations(n, 5).n_qubits == 2 and not rostavel_rotations(n, 5).gates
        else:
            assert rostavel(0).n_qubits == 0 and not rostavel(0).gates and not inverse_rostavel(0).gates

    def test_rotations_with_negative_start_reach_the_model_error(self):
        with pytest.raises(ValueError, match="Qubit -1 out of range for circuit with 2 qubits"):
            rostavel_rotations(3, -1)


def built_one_by_one(n_qubits, gates):
    c = UnifiedCircuit(n_qubits)
    for kind, targets, params in gates:
        c.add_gate(getattr(GateType, kind), targets=targets, parameters=params or None)
    return c


class TestBeforeTheGatesAreRead:
    """The templates' gates are kept packed until read: what is read before gives the same as
    the same gates appended one by one."""

    @pytest.mark.parametrize("n, degree", [(5, None), (9, 2), (64, None)])
    def test_depth_and_parameter_count(self, n, degree):
        c = rostavel(n, degree)
        reference = QuantumCircuit(n)
        for kind, targets, params in transcription(n) if degree is None else gate_list(rostavel(n, degree)):
            reference.append(qiskit_gate(kind, params), [n - 1 - q for q in targets])
        n_rz = sum(k == "RZ" for k, _, _ in gate_list(rostavel(n, degree)))
        assert (c.depth, c.n_parameters) == (reference.depth(), n_rz)
        assert gate_list(c) == gate_list(rostavel(n, degree)) and c.depth == reference.depth()

    def test_text_copy_and_pickle(self):
        expected = built_one_by_one(6, transcription(6))
        assert rostavel(6).to_json() == expected.to_json() and repr(rostavel(6)) == repr(expected)
        assert gate_list(rostavel(6).copy()) == transcription(6)
        assert gate_list(pickle.loads(pickle.dumps(inverse_rostavel(6)))) == transcription(6, inverse=True)

    def test_a_list_held_by_the_caller_sees_the_gates_at_once(self):
        c = UnifiedCircuit(3)
        held = c.gates
        _add_controlled_phase(c, 2, 0, 1.0)
        assert [(g.gate_type.name, g.targets) for g in held] == [(k, t) for k, t, _ in block(2, 0, 1.0)]

    def test_bulk_and_single_gates_keep_their_order(self):
        c = UnifiedCircuit(3)
        _add_controlled_phase(c, 2, 0, 1.0)
        c.add_gate(GateType.H, targets=[1])
        _add_controlled_phase(c, 1, 2, -0.5)
        c.gates.append(c.gates[0])
        _add_controlled_phase(c, 0, 1, 0.25)
        assert gate_list(c) == (block(2, 0, 1.0) + [("H", [1], {})] + block(1, 2, -0.5) + block(2, 0, 1.0)[:1]
                                + block(0, 1, 0.25))
        assert c.gates[11] is c.gates[0]


def qiskit_gate(kind, params):
    from qiskit.circuit.library import CXGate, HGate, RZGate, SwapGate

    return {"H": HGate, "CNOT": CXGate, "SWAP": SwapGate}[kind]() if kind != "RZ" else RZGate(params["angle"])


class TestArguments:
    def test_numbers_are_truncated(self):
        assert gate_list(rostavel(3.9)) == gate_list(rostavel(3))
        assert gate_list(rostavel(True)) == gate_list(rostavel(1))
        assert gate_list(rostavel(4, 1.7)) == gate_list(rostavel(4, 1))

    @pytest.mark.parametrize("call, name", [
        (lambda: rostavel("3"), "n_qubits"),
        (lambda: inverse_rostavel(3, "1"), "approximation_degree"),
        (lambda: rostavel_rotations(2, start_qubit=[1]), "start_qubit"),
        (lambda: _add_controlled_phase(UnifiedCircuit(2), "0", 1, 0.5), "control"),
    ])
    def test_non_numbers_are_refused(self, call, name):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected int, got"):
            call()

    def test_keywords_and_wrong_calls(self):
        assert gate_list(rostavel(approximation_degree=1, n_qubits=3)) == gate_list(rostavel(3, 1))
        with pytest.raises(TypeError, match="unexpected keyword argument 'degree'"):
            rostavel(3, degree=1)
        # the interpreter's words for a def with a default
        with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
            rostavel(3, 1, 2)
        with pytest.raises(TypeError):
            _add_controlled_phase(UnifiedCircuit(2), 0, 1, "x")


class TestControlledPhase:
    def test_appends_five_gates_and_returns_none(self):
        c = UnifiedCircuit(3)
        c.add_gate(GateType.X, targets=[2])
        assert _add_controlled_phase(c, 2, 0, 1.0) is None
        assert gate_list(c)[1:] == block(2, 0, 1.0)

    @pytest.mark.parametrize("angle", [0.3, PI / 2, -2.1])
    def test_is_a_controlled_phase_up_to_global_phase(self, angle):
        c = UnifiedCircuit(2)
        _add_controlled_phase(c, control=1, target=0, angle=angle)
        assert equal_up_to_phase(unitary(c), np.diag([1, 1, 1, np.exp(1j * angle)]))
        assert equal_up_to_phase(cirq_unitary(c), cirq.unitary(cirq.CZ ** (angle / PI)))

    def test_bad_qubits_reach_the_model_error_with_earlier_gates_kept(self):
        c = UnifiedCircuit(2)
        with pytest.raises(ValueError, match="Qubit 0 appears twice"):
            _add_controlled_phase(c, 0, 0, 1.0)
        assert len(c.gates) == 2  # both RZ gates were appended before the CNOT was refused


class TestOperators:
    @pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6])
    def test_forward_is_the_fourier_transform(self, n):
        assert equal_up_to_phase(unitary(rostavel(n)), dft(n))
        assert equal_up_to_phase(cirq_unitary(rostavel(n)), cirq.unitary(cirq.qft(*cirq.LineQubit.range(n))))

    @pytest.mark.parametrize("n", [2, 3, 5])
    def test_forward_equals_qiskit_qftgate(self, n):
        # Qiskit numbers qubit 0 as the least significant bit: the transform acts on the reversed register
        reference = QuantumCircuit(n)
        reference.append(QFTGate(n), list(reversed(range(n))))
        assert equal_up_to_phase(Operator(rostavel(n).to_qiskit()).data, Operator(reference).data)

    @pytest.mark.parametrize("n, degree", [(1, None), (3, None), (5, None), (5, 1), (6, 2), (4, 0)])
    def test_inverse_undoes_the_forward_exactly(self, n, degree):
        product = unitary(inverse_rostavel(n, degree)) @ unitary(rostavel(n, degree))
        assert np.allclose(product, np.eye(2 ** n), atol=1e-10)

    @pytest.mark.parametrize("n", [3, 5])
    def test_inverse_is_the_adjoint_transform(self, n):
        assert equal_up_to_phase(cirq_unitary(inverse_rostavel(n)), dft(n).conj().T)

    def test_rotations_at_offset_are_the_transform_before_bit_reversal(self):
        c = rostavel_rotations(3, 1)
        assert not any(0 in g.targets for g in c.gates)
        reversal = np.eye(8)[[int(f"{i:03b}"[::-1], 2) for i in range(8)]]
        assert equal_up_to_phase(unitary(c), np.kron(np.eye(2), reversal @ dft(3)))

    def test_approximation_stays_close_to_the_transform(self):
        exact = dft(6)
        approx = unitary(rostavel(6, 3))
        phase = np.vdot(approx.ravel(), exact.ravel())
        fidelity = abs(phase) / 2 ** 6
        assert 0.97 < fidelity < 1 - 1e-6


def test_transforms_beyond_any_memory_are_refused_at_once():
    with pytest.raises(MemoryError, match="gates"):
        rostavel(100_000)
    with pytest.raises(MemoryError):
        inverse_rostavel(100_000)
