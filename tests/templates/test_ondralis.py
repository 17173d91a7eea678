"""Phase estimation templates: ondralis, _apply_controlled_unitary_power, iterative_ondralis,
create_ondralis_unitary and phase_kickback_circuit."""

import inspect
import math

import cirq
import numpy as np
import pytest
from qiskit import QuantumCircuit
from qiskit.quantum_info import Operator

import lumenor.templates.ondralis as ondralis_module
from lumenor.core import GateType, UnifiedCircuit
from lumenor.templates.ondralis import (_apply_controlled_unitary_power, create_ondralis_unitary,
                                        iterative_ondralis, ondralis, phase_kickback_circuit)
from lumenor.templates.rostavel import _add_controlled_phase, inverse_rostavel

from operators import cirq_state, controlled, equal_up_to_phase, gate_list, kinds, rx, ry, rz, state, unitary, X, Y, Z

PI = math.pi


def x_on(q):
    return lambda c: c.add_gate(GateType.X, targets=[q])


class TestGateLists:
    def test_one_counting_qubit_without_control_keyword(self):
        # a callable that takes no control: the power alone
        u = lambda circuit, power: create_ondralis_unitary(GateType.RZ, 1, 0.5)(circuit, power)
        assert gate_list(ondralis(1, 1, u)) == [("H", [0], {}), ("RZ", [1], {"angle": 0.5}), ("H", [0], {})]

    def test_factory_callable_is_controlled_by_the_counting_qubit(self):
        c = ondralis(1, 1, create_ondralis_unitary(GateType.RZ, 1, 0.5))
        assert gate_list(c) == [("H", [0], {}), ("RZ", [1], {"angle": 0.25}), ("CNOT", [0, 1], {}),
                                ("RZ", [1], {"angle": -0.25}), ("CNOT", [0, 1], {}), ("H", [0], {})]

    def test_three_counting_qubits_order(self):
        calls = []

        def u(circuit, power, control):
            calls.append((power, control))
            circuit.add_gate(GateType.Z, targets=[3])
        c = ondralis(3, 1, u, x_on(3))
        assert calls == [(4, 0), (2, 1), (1, 2)]
        assert kinds(c)[:4] == [("X", [3]), ("H", [0]), ("H", [1]), ("H", [2])]
        assert gate_list(c)[7:] == gate_list(inverse_rostavel(3))
        assert kinds(c)[7] == ("SWAP", [0, 2]) and kinds(c)[-1] == ("H", [0])

    @pytest.mark.parametrize("signature, takes", [
        ("def u(circuit, power): pass", False),
        ("def u(circuit, power, control=None): pass", True),
        ("def u(circuit, power, *, control): pass", True),
        ("def u(circuit, power, **kw): pass", True),
        ("def u(circuit, power, *rest): pass", False),
        ("def u(circuit, power, control=None, /): pass", False),
    ])
    def test_control_is_passed_by_keyword_when_the_callable_takes_it(self, signature, takes):
        seen = []
        namespace = {}
        exec(signature.replace("pass", "seen.append(locals().get('control', locals().get('kw', {}).get('control')))"),
             {"seen": seen}, namespace)
        ondralis(2, 1, namespace["u"])
        assert seen == ([0, 1] if takes else [None, None])

    def test_callables_without_a_readable_signature_get_the_power_alone(self):
        seen = []

        class NoSignature:
            __signature__ = "not a signature"

            def __call__(self, circuit, power, control="unset"):
                seen.append(control)
        ondralis(1, 1, NoSignature())
        assert seen == ["unset"]

    def test_two_counting_qubits_with_x_on_the_target(self):
        c = ondralis(2, 1, create_ondralis_unitary(GateType.X, 2))
        assert kinds(c)[2:5] == [("CNOT", [0, 2]), ("CNOT", [0, 2]), ("CNOT", [1, 2])]

    def test_factory_without_control_repeats_the_gate(self):
        u = create_ondralis_unitary(GateType.X, 0)
        c = UnifiedCircuit(1)
        assert u(c, 3) is None
        assert gate_list(c) == [("X", [0], {})] * 3
        u(c, 0)
        u(c, -2)
        assert len(c.gates) == 3
        r = create_ondralis_unitary(GateType.RY, 0, 1)
        r(c, 2)
        assert gate_list(c)[3:] == [("RY", [0], {"angle": 1.0})] * 2
        assert type(c.gates[-1].parameters["angle"]) is float

    def test_factory_callable_names_and_signature(self):
        u = create_ondralis_unitary(GateType.Z, 0)
        assert u.__qualname__ == "create_ondralis_unitary.<locals>.unitary"
        assert list(inspect.signature(u).parameters) == ["circuit", "power", "control"]
        assert inspect.signature(u).parameters["control"].default is None

    def test_factory_passes_any_gate_kind_to_the_model(self):
        u = create_ondralis_unitary("rz", 0, 0.1)
        with pytest.raises(TypeError, match="gate_type"):
            u(UnifiedCircuit(1), 1)

    @pytest.mark.parametrize("kind, angle", [(GateType.H, None), (GateType.CNOT, None), (GateType.S, None),
                                             (GateType.RZ, None), ("x", None)])
    def test_factory_without_a_controlled_form(self, kind, angle):
        c = UnifiedCircuit(2)
        with pytest.raises(ValueError):
            create_ondralis_unitary(kind, 1, angle)(c, 1, control=0)
        assert not c.gates

    def test_iterative_form(self):
        calls = []

        def u(circuit, power, control=None):
            calls.append((power, control))
            circuit.add_gate(GateType.Z, targets=[1])
        a = iterative_ondralis(1, u, 3)
        b = iterative_ondralis(1, u)
        assert gate_list(a) == gate_list(b) == [("H", [0], {}), ("Z", [1], {}), ("H", [0], {})]
        assert calls == [(1, 0), (1, 0)] and a.n_qubits == 2
        p = iterative_ondralis(2, lambda c, power: None, state_preparation=x_on(2))
        assert kinds(p) == [("X", [2]), ("H", [0]), ("H", [0])]

    def test_controlled_power_call(self):
        calls = []
        c = UnifiedCircuit(2)
        assert _apply_controlled_unitary_power(c, 1.0, [0], lambda circuit, power: calls.append(power), 5) is None
        assert calls == [5]
        with pytest.raises(TypeError, match="Argument 'targets' has incorrect type \\(expected list, got tuple\\)"):
            _apply_controlled_unitary_power(c, 0, (1,), lambda *a: calls.append(a), 1)
        with pytest.raises(TypeError, match="Argument 'targets' has incorrect type"):
            _apply_controlled_unitary_power(c, 0, None, lambda *a: calls.append(a), 1)
        assert calls == [5]

    def test_zero_counting_qubits_never_call_the_unitary(self):
        c = ondralis(0, 2, lambda *a: pytest.fail("called"))
        assert c.n_qubits == 2 and not c.gates

    def test_kickback_circuits(self):
        assert gate_list(phase_kickback_circuit(3, 0.4, 1)) == [
            ("X", [1], {}), ("H", [1], {}), ("H", [0], {}), ("H", [2], {}), ("RZ", [1], {"angle": 0.4}),
            ("CNOT", [0, 1], {}), ("RZ", [1], {"angle": 0.4}), ("CNOT", [2, 1], {})]
        assert kinds(phase_kickback_circuit(1, 1.0)) == [("X", [0]), ("H", [0])]
        with pytest.raises(TypeError):
            phase_kickback_circuit(2, "x")
        with pytest.raises(ValueError, match="out of range"):
            phase_kickback_circuit(2, 0.1, 5)

    def test_argument_errors(self):
        with pytest.raises(TypeError, match="Argument 'n_counting_qubits' has incorrect type"):
            ondralis("3", 1, lambda c, p: None)
        with pytest.raises(TypeError, match="Argument 'precision_bits' has incorrect type"):
            iterative_ondralis(1, lambda c, p: None, "8")
        with pytest.raises(TypeError, match="Argument 'angle' has incorrect type|must be real number"):
            create_ondralis_unitary(GateType.RZ, 0, "0.5")
        with pytest.raises(TypeError):
            ondralis(1, 1, "not callable")

    def test_loads_the_inverse_transform_at_import(self):
        assert ondralis_module.inverse_rostavel is inverse_rostavel


def controlled_on(u, control, target, n):
    """u on `target` controlled by `control` in an n-qubit register (qubit 0 first)."""
    dim = 2 ** n
    m = np.zeros((dim, dim), dtype=complex)
    for i in range(dim):
        bits = [(i >> (n - 1 - q)) & 1 for q in range(n)]
        if not bits[control]:
            m[i, i] = 1
            continue
        for out in (0, 1):
            b = list(bits)
            b[target] = out
            j = sum(v << (n - 1 - q) for q, v in enumerate(b))
            m[j, i] = u[out, bits[target]]
    return m


class TestOperators:
    @pytest.mark.parametrize("kind, angle, matrix", [
        (GateType.X, None, X), (GateType.Y, None, Y), (GateType.Z, None, Z),
        (GateType.RZ, 0.7, rz(0.7)), (GateType.RY, -1.2, ry(-1.2)), (GateType.RX, 2.5, rx(2.5)),
    ])
    @pytest.mark.parametrize("control, target", [(0, 1), (1, 0)])
    def test_factory_controlled_gates_are_exact(self, kind, angle, matrix, control, target):
        c = UnifiedCircuit(2)
        create_ondralis_unitary(kind, target, angle)(c, 1, control=control)
        assert np.allclose(unitary(c), controlled_on(matrix, control, target, 2), atol=1e-12)

    def test_factory_power_repeats_the_controlled_gate(self):
        c = UnifiedCircuit(2)
        create_ondralis_unitary(GateType.RZ, 1, 0.3)(c, 5, control=0)
        assert np.allclose(unitary(c), controlled(rz(1.5), 1), atol=1e-12)

    @pytest.mark.parametrize("n", [3, 4])
    def test_reads_every_phase_k_over_2_to_the_n(self, n):
        """A controlled phase e^{2πiφ} on |1⟩, φ = k/2**n: the counting register reads k exactly."""
        for k in range(2 ** n):
            phi = k / 2 ** n

            def u(circuit, power, control):
                _add_controlled_phase(circuit, control, n, 2 * PI * phi * power)
            p = np.abs(state(ondralis(n, 1, u, x_on(n)))) ** 2
            counting = p.reshape(2 ** n, 2).sum(axis=1)
            assert counting[k] == pytest.approx(1.0, abs=1e-9), (k, counting.round(3))

    @pytest.mark.parametrize("theta, k", [(4 * PI * 3 / 8, 3), (4 * PI * 5 / 8, 5), (PI, 2)])
    def test_factory_rz_phase_on_cirq(self, theta, k):
        """RZ(θ)|1⟩ = e^{iθ/2}|1⟩: with the exact controlled RZ the phase is θ/(4π)."""
        p = np.abs(cirq_state(ondralis(3, 1, create_ondralis_unitary(GateType.RZ, 3, theta), x_on(3)))) ** 2
        assert p.reshape(8, 2).sum(axis=1)[k] == pytest.approx(1.0, abs=1e-6)

    def test_x_on_minus_reads_one_half(self):
        def minus(c):
            c.add_gate(GateType.X, targets=[2])
            c.add_gate(GateType.H, targets=[2])
        p = np.abs(state(ondralis(2, 1, create_ondralis_unitary(GateType.X, 2), minus))) ** 2
        assert p.reshape(4, 2).sum(axis=1)[0b10] == pytest.approx(1.0)

    @pytest.mark.parametrize("n, phi", [(3, 0.3), (4, 5 / 16), (2, 0.9)])
    def test_equals_qiskit_phase_estimation(self, n, phi):
        from qiskit.circuit.library import phase_estimation
        theta = 2 * PI * phi
        u = QuantumCircuit(1)
        u.p(theta, 0)
        mine = ondralis(n, 1, lambda c, power, control: _add_controlled_phase(c, control, n, theta * power))
        # From the counting register in |0…0⟩ (the input phase estimation is made for), the two
        # circuits give the same states for either target state, with one global phase.
        columns = [0, 2 ** n]  # Qiskit's index: counting qubits 0 … n − 1 low, the target qubit n high
        ours = Operator(mine.to_qiskit()).data[:, columns]
        theirs = Operator(phase_estimation(n, u)).data[:, columns]
        assert equal_up_to_phase(ours, theirs)

    def test_kickback_is_phase_kickback(self):
        c = phase_kickback_circuit(2, 0.6, 1)
        psi = state(c)
        # qubit 1 in |−⟩; each RZ then CNOT from qubit 0 multiplies |1⟩ of qubit 0 by a phase
        ref_circuit = cirq.Circuit()
        q = cirq.LineQubit.range(2)
        ref_circuit.append([cirq.X(q[1]), cirq.H(q[1]), cirq.H(q[0]), cirq.rz(0.6)(q[1]), cirq.CNOT(q[0], q[1])])
        ref = cirq.final_state_vector(ref_circuit, qubit_order=q, dtype=np.complex128)
        assert equal_up_to_phase(psi, ref)


class TestImpossibleSizes:
    @pytest.mark.parametrize("call", [
        lambda c: create_ondralis_unitary(GateType.X, 0)(c, 2 ** 70),
        lambda c: create_ondralis_unitary(GateType.RZ, 0, 0.1)(c, 2 ** 40, control=1),
    ])
    def test_powers_beyond_any_memory_are_refused_before_any_gate(self, call):
        c = UnifiedCircuit(2)
        with pytest.raises(MemoryError, match="gates"):
            call(c)
        assert not c.gates
