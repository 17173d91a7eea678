"""Circuit conversions: UnifiedCircuit to and from Cirq and Qiskit, and to IonQ native-gate JSON."""

import logging
import os
import subprocess
import sys
import textwrap

import cirq
import numpy as np
import pytest
import sympy
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister
from qiskit.circuit import Gate as QiskitGate
from qiskit.circuit import Parameter as QiskitParameter
from qiskit.circuit.library import HGate, RXXGate
from qiskit.quantum_info import Operator

from lumenor.core import Gate, GateType, Parameter, UnifiedCircuit
from lumenor.core import gantrel
from lumenor.core.gantrel import CirqConverter, IonQNativeConverter, QiskitConverter

PI = np.pi

# ---------------------------------------------------------------------------------------------
# Reference unitaries, written from the gate definitions (big-endian: qubit 0 is the most
# significant bit, as in Cirq's LineQubit order).

I2 = np.eye(2)
PAULI_X = np.array([[0, 1], [1, 0]], dtype=complex)
PAULI_Y = np.array([[0, -1j], [1j, 0]])
PAULI_Z = np.diag([1.0 + 0j, -1.0])


def rotation(pauli, theta):
    return np.cos(theta / 2) * np.eye(len(pauli)) - 1j * np.sin(theta / 2) * pauli


def gpi(phi):
    return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])


def gpi2(phi):
    return np.array([[1, -1j * np.exp(-1j * phi)], [-1j * np.exp(1j * phi), 1]]) / np.sqrt(2)


def xx(theta):
    return rotation(np.kron(PAULI_X, PAULI_X), theta)


def controlled(m, controls):
    """The gate m on the last qubits, applied where the first `controls` qubits are |1>."""
    n = 2 ** controls * len(m)
    u = np.eye(n, dtype=complex)
    u[n - len(m):, n - len(m):] = m
    return u


FIXED = {
    GateType.H: np.array([[1, 1], [1, -1]]) / np.sqrt(2),
    GateType.X: PAULI_X,
    GateType.Y: PAULI_Y,
    GateType.Z: PAULI_Z,
    GateType.S: np.diag([1, 1j]),
    GateType.T: np.diag([1, np.exp(1j * PI / 4)]),
    GateType.SX: np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2,
    GateType.CNOT: controlled(PAULI_X, 1),
    GateType.CZ: np.diag([1, 1, 1, -1]),
    GateType.SWAP: np.eye(4)[[0, 2, 1, 3]],
    GateType.TOFFOLI: controlled(PAULI_X, 2),
    GateType.CCX: controlled(PAULI_X, 2),
}
ROTATIONS = {GateType.RX: PAULI_X, GateType.RY: PAULI_Y, GateType.RZ: PAULI_Z}


def gate_matrix(gate):
    kind, params = gate.gate_type, gate.parameters or {}
    if kind in ROTATIONS:
        angle = params["angle"]
        return rotation(ROTATIONS[kind], angle.value if isinstance(angle, Parameter) else angle)
    if kind == GateType.GPI:
        return gpi(params.get("phi", 0))
    if kind == GateType.GPI2:
        return gpi2(params.get("phi", 0))
    if kind == GateType.MS:
        return xx(params.get("angle", PI / 4))
    return FIXED[kind]


def apply(u, n, m, qubits):
    """m·u, with m acting on `qubits` (in order) of an n-qubit unitary u."""
    k = len(qubits)
    t = u.reshape([2] * n + [2 ** n])
    t = np.tensordot(m.reshape([2] * (2 * k)), t, axes=(list(range(k, 2 * k)), list(qubits)))
    return np.moveaxis(t, list(range(k)), list(qubits)).reshape(2 ** n, 2 ** n)


def core_unitary(circuit):
    """The circuit's unitary; a gate with controls acts where all of them are |1>."""
    n = circuit.n_qubits
    u = np.eye(2 ** n, dtype=complex)
    for gate in circuit.gates:
        controls = list(gate.controls)
        u = apply(u, n, controlled(gate_matrix(gate), len(controls)), controls + list(gate.targets))
    return u


def json_unitary(doc):
    """The unitary of an IonQ native-gate JSON document of this dialect."""
    n = doc["qubits"]
    u = np.eye(2 ** n, dtype=complex)
    for g in doc["circuit"]:
        if g["gate"] == "gpi":
            u = apply(u, n, gpi(g["phase"]), g["targets"])
        elif g["gate"] == "gpi2":
            u = apply(u, n, gpi2(g["phase"]), g["targets"])
        elif g["gate"] == "ms":
            u = apply(u, n, xx(g["angle"]), g["targets"])
        else:
            u = apply(u, n, FIXED[GateType.CNOT], [g["control"], g["target"]])
    return u


def cirq_unitary(circuit, n):
    return circuit.unitary(qubit_order=cirq.LineQubit.range(n))


def qiskit_unitary(circuit):
    return Operator(circuit).reverse_qargs().data  # Qiskit numbers qubit 0 as the lowest bit


def assert_equal_up_to_phase(actual, expected):
    assert actual.shape == expected.shape
    i = np.argmax(np.abs(expected))
    phase = actual.flat[i] / expected.flat[i]
    assert abs(abs(phase) - 1) < 1e-9, "not equal up to a global phase"
    np.testing.assert_allclose(actual, phase * expected, atol=1e-9)


def circuit_of(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for kind, targets, *params in gates:
        c.add_gate(kind, targets=targets, parameters=params[0] if params else None)
    return c


def gate_with_targets(kind, targets):
    """A gate whose target list does not match its kind (the model only checks at construction)."""
    n = {GateType.CNOT: 2, GateType.CZ: 2, GateType.SWAP: 2, GateType.MS: 2}.get(kind, 1)
    g = Gate(kind, targets=list(range(n)))
    g.targets = targets
    return g


def random_circuit(rng, n, kinds, length=12):
    """Gates drawn from `kinds` on random distinct qubits of an n-qubit circuit."""
    c = UnifiedCircuit(n)
    arity = {GateType.CNOT: 2, GateType.CZ: 2, GateType.SWAP: 2, GateType.MS: 2}
    usable = [k for k in kinds if arity.get(k, 1) <= n]
    for _ in range(length):
        kind = usable[rng.integers(len(usable))]
        targets = [int(q) for q in rng.choice(n, size=arity.get(kind, 1), replace=False)]
        value = float(rng.uniform(-PI, PI))
        params = {"angle": value} if kind in ROTATIONS or kind == GateType.MS else None
        params = {"phi": value} if kind in (GateType.GPI, GateType.GPI2) else params
        c.add_gate(kind, targets=targets, parameters=params)
    return c


SEEDED_WIDTHS = [(seed, 1 + seed % 5) for seed in range(10)]

CIRQ_KINDS = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T, GateType.RX,
              GateType.RY, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.GPI,
              GateType.GPI2, GateType.MS]

# Every gate of the core-to-Cirq and core-to-Qiskit tables, with its parameters.
CONVERTIBLE_GATES = [
    (GateType.H, [1], None), (GateType.X, [0], None), (GateType.Y, [1], None),
    (GateType.Z, [0], None), (GateType.S, [1], None), (GateType.T, [0], None),
    (GateType.RX, [1], {"angle": 0.3}), (GateType.RY, [0], {"angle": -1.2}),
    (GateType.RZ, [1], {"angle": 2.5}), (GateType.CNOT, [1, 0], None), (GateType.CZ, [0, 1], None),
    (GateType.SWAP, [0, 1], None), (GateType.GPI, [1], {"phi": 0.7}), (GateType.GPI, [0], None),
    (GateType.GPI2, [1], {"phi": -0.4}), (GateType.GPI2, [0], None), (GateType.MS, [0, 1], None),
    (GateType.MS, [1, 0], {"angle": PI / 2}), (GateType.MS, [0, 1], {"angle": 0.3, "phi0": 1.0}),
]
GATE_IDS = [f"{k.name}{t}-{p}" for k, t, p in CONVERTIBLE_GATES]


def run_python(code):
    """Runs `code` in a fresh interpreter that sees the same packages as this one."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    return result.stdout


# ---------------------------------------------------------------------------------------------


class TestModuleSetUp:
    def test_names_and_flags(self):
        assert gantrel.np is np and gantrel.cirq is cirq
        assert (gantrel.HAS_CIRQ, gantrel.HAS_QISKIT) == (True, True)
        assert gantrel.QuantumCircuit is QuantumCircuit and gantrel.QiskitParameter is QiskitParameter
        assert (gantrel.UnifiedCircuit, gantrel.Gate, gantrel.GateType, gantrel.Parameter) == (
            UnifiedCircuit, Gate, GateType, Parameter)

    def test_gate_map_has_the_table_entries_in_order(self):
        assert list(CirqConverter.GATE_MAP) == [
            GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T,
            GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.SX, GateType.TOFFOLI, GateType.CCX]
        q0, q1 = cirq.LineQubit.range(2)
        assert CirqConverter.GATE_MAP[GateType.S](q0) == cirq.S(q0)
        assert CirqConverter.GATE_MAP[GateType.CNOT](q0, q1) == cirq.CNOT(q0, q1)

    def test_importing_the_package_attaches_the_converters(self):
        out = run_python("""
            import lumenor.core
            from lumenor.core import UnifiedCircuit
            print(all(hasattr(UnifiedCircuit, name) for name in
                      ("to_cirq", "to_qiskit", "to_ionq_native", "from_cirq", "from_qiskit")))
        """)
        assert out.split() == ["True"]

    def test_attachment_reaches_existing_circuits_and_can_be_repeated(self):
        circuit = circuit_of(1, (GateType.X, [0]))
        old = UnifiedCircuit.to_cirq
        try:
            for name in ("to_cirq", "to_qiskit", "to_ionq_native", "from_cirq", "from_qiskit"):
                delattr(UnifiedCircuit, name)
            assert not hasattr(circuit, "to_cirq")
            assert gantrel.add_converters_to_unified_circuit() is None
        finally:
            gantrel.add_converters_to_unified_circuit()
        assert UnifiedCircuit.to_cirq is not old
        assert circuit.to_cirq() == cirq.Circuit(cirq.X(cirq.LineQubit(0)))


class TestWithoutTheSdks:
    def test_without_cirq(self):
        out = run_python("""
            import sys
            sys.modules["cirq"] = None  # import cirq now raises ImportError
            from lumenor.core import UnifiedCircuit, GateType, gantrel
            print(gantrel.HAS_CIRQ, gantrel.cirq, gantrel.HAS_QISKIT)
            c = UnifiedCircuit(n_qubits=2)
            c.add_gate(GateType.X, targets=[0])
            for call in (c.to_cirq, lambda: UnifiedCircuit.from_cirq(object())):
                try:
                    call()
                except ImportError as e:
                    print(repr(str(e)))
            print(c.to_qiskit().num_qubits, c.to_ionq_native())
        """)
        assert out.splitlines() == [
            "False None True",
            "'Cirq is required for this conversion. Install with: pip install cirq'",
            "'Cirq is required for this conversion. Install with: pip install cirq'",
            "2 {'qubits': 2, 'circuit': [{'gate': 'gpi', 'targets': [0], 'phase': 0.0}]}",
        ]

    def test_without_qiskit(self):
        out = run_python("""
            import sys
            sys.modules["qiskit"] = None
            from lumenor.core import UnifiedCircuit, GateType, gantrel
            print(gantrel.HAS_QISKIT, gantrel.QuantumCircuit, gantrel.QiskitParameter, gantrel.HAS_CIRQ)
            c = UnifiedCircuit(n_qubits=2)
            c.add_gate(GateType.H, targets=[1])
            for call in (c.to_qiskit, lambda: UnifiedCircuit.from_qiskit(object())):
                try:
                    call()
                except ImportError as e:
                    print(repr(str(e)))
            import cirq
            print(c.to_cirq() == cirq.Circuit(cirq.H(cirq.LineQubit(1))))
        """)
        assert out.splitlines() == [
            "False None None True",
            "'Qiskit is required for this conversion. Install with: pip install qiskit'",
            "'Qiskit is required for this conversion. Install with: pip install qiskit'",
            "True",
        ]

    @pytest.mark.parametrize("flag, call, sdk", [
        ("HAS_CIRQ", lambda: UnifiedCircuit(1).to_cirq(), "Cirq is required for this conversion. Install with: pip install cirq"),
        ("HAS_CIRQ", lambda: CirqConverter.from_cirq(cirq.Circuit()), "Cirq is required for this conversion. Install with: pip install cirq"),
        ("HAS_QISKIT", lambda: UnifiedCircuit(1).to_qiskit(), "Qiskit is required for this conversion. Install with: pip install qiskit"),
        ("HAS_QISKIT", lambda: QiskitConverter.from_qiskit(QuantumCircuit(1)), "Qiskit is required for this conversion. Install with: pip install qiskit"),
    ], ids=["to_cirq", "from_cirq", "to_qiskit", "from_qiskit"])
    def test_flags_are_read_at_call_time(self, monkeypatch, flag, call, sdk):
        monkeypatch.setattr(gantrel, flag, False)
        with pytest.raises(ImportError) as info:
            call()
        assert str(info.value) == sdk


class TestSdksImportedWhenNeeded:
    """Importing the package imports no SDK: each conversion imports its own on its first call,
    and the module attributes that hold SDK objects are made when first read."""

    def test_importing_the_package_imports_no_sdk_and_the_first_conversion_imports_its_own(self):
        out = run_python("""
            import sys

            def loaded():
                return sorted(m for m in ("cirq", "qiskit", "sympy") if m in sys.modules)

            import lumenor.core
            from lumenor.core import GateType, Parameter, UnifiedCircuit, gantrel
            print(loaded(), gantrel.HAS_CIRQ, gantrel.HAS_QISKIT)
            c = UnifiedCircuit(n_qubits=2)
            c.parameters["theta"] = Parameter("theta", 0.4, True)
            c.add_gate(GateType.H, targets=[0])
            c.add_gate(GateType.CNOT, targets=[0, 1])
            c.add_gate(GateType.RZ, targets=[1], parameters={"angle": Parameter("theta", 0.4, True)})
            print(c.to_ionq_native()["qubits"], loaded())

            as_cirq = c.to_cirq()
            print(loaded())
            import cirq, sympy
            q0, q1 = cirq.LineQubit.range(2)
            print(as_cirq == cirq.Circuit(cirq.H(q0), cirq.CNOT(q0, q1), cirq.rz(sympy.Symbol("theta"))(q1)))
            print([(g.gate_type.name, g.targets) for g in UnifiedCircuit.from_cirq(as_cirq).gates])

            as_qiskit = c.to_qiskit()
            print(loaded())
            print([(i.operation.name, [as_qiskit.find_bit(q).index for q in i.qubits], [str(p) for p in i.operation.params])
                   for i in as_qiskit.data])
            print([(g.gate_type.name, g.targets) for g in UnifiedCircuit.from_qiskit(as_qiskit).gates])
        """)
        assert out.splitlines() == [
            "[] True True",
            "2 []",
            "['cirq', 'sympy']",
            "True",
            "[('H', [0]), ('CNOT', [0, 1]), ('RZ', [1])]",
            "['cirq', 'qiskit', 'sympy']",
            "[('h', [0], []), ('cx', [0, 1], []), ('rz', [1], ['theta'])]",
            "[('H', [0]), ('CNOT', [0, 1]), ('RZ', [1])]",
        ]

    def test_sdk_attributes_are_made_when_first_read(self):
        out = run_python("""
            import sys
            import lumenor.core.gantrel as gantrel

            lazy = ["np", "cirq", "QuantumCircuit", "QiskitParameter"]
            print([n for n in lazy if n in vars(gantrel)], all(n in dir(gantrel) for n in lazy))
            from lumenor.core.gantrel import QiskitParameter
            import qiskit, qiskit.circuit
            print(gantrel.QuantumCircuit is qiskit.QuantumCircuit, QiskitParameter is qiskit.circuit.Parameter,
                  "cirq" in sys.modules)
            print(gantrel.cirq is sys.modules["cirq"], gantrel.np is sys.modules["numpy"])
            print([n for n in lazy if n in vars(gantrel)])
            try:
                gantrel.no_such_name
            except AttributeError as e:
                print(str(e), e.name, e.obj is gantrel)
        """)
        assert out.splitlines() == [
            "[] True",
            "True True False",
            "True True",
            "['np', 'cirq', 'QuantumCircuit', 'QiskitParameter']",
            "module 'lumenor.core.gantrel' has no attribute 'no_such_name' no_such_name True",
        ]

    def test_an_sdk_found_but_failing_to_import_is_missing_at_its_first_use(self, tmp_path):
        # Packages named cirq and qiskit ahead of the real ones: found, but their import raises.
        for name in ("cirq", "qiskit"):
            (tmp_path / name).mkdir()
            (tmp_path / name / "__init__.py").write_text(f"raise ImportError('broken {name}')\n")
        out = run_python(f"""
            import sys
            sys.path.insert(0, {str(tmp_path)!r})
            from lumenor.core import UnifiedCircuit, gantrel
            print(gantrel.HAS_CIRQ, gantrel.HAS_QISKIT, gantrel.cirq, gantrel.QuantumCircuit, gantrel.QiskitParameter)
            for call in (UnifiedCircuit(1).to_cirq, lambda: UnifiedCircuit.from_cirq(object()),
                         UnifiedCircuit(1).to_qiskit, lambda: UnifiedCircuit.from_qiskit(object())):
                try:
                    call()
                except ImportError as e:
                    print(repr(str(e)), repr(str(e.__cause__)))
        """)
        assert out.splitlines() == [
            "True True None None None",
            "'Cirq is required for this conversion. Install with: pip install cirq' 'broken cirq'",
            "'Cirq is required for this conversion. Install with: pip install cirq' 'broken cirq'",
            "'Qiskit is required for this conversion. Install with: pip install qiskit' 'broken qiskit'",
            "'Qiskit is required for this conversion. Install with: pip install qiskit' 'broken qiskit'",
        ]


class TestToCirq:
    @pytest.mark.parametrize("kind, targets, params", CONVERTIBLE_GATES, ids=GATE_IDS)
    def test_every_gate_keeps_its_unitary(self, kind, targets, params):
        c = circuit_of(2, (kind, targets, params), (GateType.H, [0]), (GateType.H, [1]))
        assert_equal_up_to_phase(cirq_unitary(c.to_cirq(), 2), core_unitary(c))

    @pytest.mark.parametrize("seed, n", SEEDED_WIDTHS)
    def test_random_circuits_keep_their_unitary(self, seed, n):
        c = random_circuit(np.random.default_rng(seed), n, CIRQ_KINDS)
        assert_equal_up_to_phase(cirq_unitary(c.to_cirq(), n), core_unitary(c))

    def test_native_gate_forms(self):
        q = cirq.LineQubit(0)
        c = circuit_of(2, (GateType.GPI, [0]), (GateType.GPI2, [0], {"phi": 0.3}), (GateType.MS, [1, 0]),
                       (GateType.MS, [0, 1], {"angle": PI / 2, "phi0": 0.5, "theta": 0.1}))
        ops = list(c.to_cirq().all_operations())
        assert ops[:6] == [cirq.rz(0)(q), cirq.X(q), cirq.rz(0)(q),
                           cirq.rz(-0.3)(q), cirq.XPowGate(exponent=0.5)(q), cirq.rz(0.3)(q)]
        assert ops[6] == cirq.XXPowGate(exponent=0.25)(cirq.LineQubit(1), q)
        assert ops[7] == cirq.XXPowGate(exponent=0.5)(q, cirq.LineQubit(1))

    def test_rotation_angles(self):
        q = cirq.LineQubit(0)
        c = UnifiedCircuit(1)
        c.parameters["theta"] = Parameter("theta", 0.9, True)
        c.parameters["fixed"] = Parameter("fixed", 0.5, False)
        c.add_gate(GateType.RX, targets=[0], parameters={"angle": 0.3})
        c.add_gate(GateType.RY, targets=[0], parameters={"angle": Parameter("other", 0.3)})
        c.add_gate(GateType.RZ, targets=[0], parameters={"angle": Parameter("theta", 0.9, True)})
        c.add_gate(GateType.RX, targets=[0], parameters={"angle": Parameter("fixed", 0.7)})
        assert list(c.to_cirq().all_operations()) == [
            cirq.rx(0.3)(q), cirq.ry(0.3)(q), cirq.rz(sympy.Symbol("theta"))(q), cirq.rx(0.7)(q)]

    def test_symbolic_circuit_resolves_in_cirq(self):
        c = UnifiedCircuit(1)
        c.parameters["theta"] = Parameter("theta", 0.0, True)
        c.add_gate(GateType.RY, targets=[0], parameters={"angle": Parameter("theta")})
        resolved = cirq.resolve_parameters(c.to_cirq(), {"theta": 0.8})
        assert_equal_up_to_phase(cirq_unitary(resolved, 1), rotation(PAULI_Y, 0.8))

    @pytest.mark.parametrize("kind, targets", [
        (GateType.SX, [1]), (GateType.TOFFOLI, [0, 1, 2]), (GateType.CCX, [2, 1, 0]),
    ], ids=["SX", "TOFFOLI", "CCX"])
    def test_sx_and_toffoli_are_kept(self, kind, targets):
        c = circuit_of(3, (GateType.H, [1]), (kind, targets), (GateType.X, [2]))
        assert len(list(c.to_cirq().all_operations())) == 3
        assert_equal_up_to_phase(cirq_unitary(c.to_cirq(), 3), core_unitary(c))

    @pytest.mark.parametrize("kind, targets, params", [
        (GateType.RX, [0], None), (GateType.RY, [0], {"phi": 1.0}), (GateType.RZ, [0], {"angle": None}),
    ], ids=["RX-no-params", "RY-no-angle", "RZ-angle-None"])
    def test_gates_without_a_cirq_form_are_left_out(self, kind, targets, params):
        c = circuit_of(3, (GateType.H, [1]), (kind, targets, params), (GateType.X, [2]))
        assert c.to_cirq() == cirq.Circuit(cirq.H(cirq.LineQubit(1)), cirq.X(cirq.LineQubit(2)))

    def test_only_used_qubits_appear_and_nothing_is_measured(self):
        c = circuit_of(3, (GateType.H, [2]))
        converted = c.to_cirq()
        assert sorted(converted.all_qubits()) == [cirq.LineQubit(2)]
        assert not converted.has_measurements()
        assert UnifiedCircuit(4).to_cirq() == cirq.Circuit()

    def test_a_new_circuit_every_call_with_earliest_placement(self):
        c = circuit_of(2, (GateType.H, [0]), (GateType.H, [1]), (GateType.CNOT, [0, 1]), (GateType.Z, [1]))
        first, second = c.to_cirq(), c.to_cirq()
        assert first is not second and first == second
        assert len(first) == 3

    @pytest.mark.parametrize("seed", range(10))
    def test_moments_are_those_of_appending_each_operation(self, seed):
        c = random_circuit(np.random.default_rng(300 + seed), 5, CIRQ_KINDS, length=40)
        converted = c.to_cirq()
        appended = cirq.Circuit()
        for op in converted.all_operations():
            appended.append(op)
        assert converted == appended

    def test_operations_cirq_places_by_other_rules_are_left_to_cirq(self, monkeypatch):
        monkeypatch.setitem(CirqConverter.GATE_MAP, GateType.H, lambda q: cirq.measure(q, key="m"))
        c = circuit_of(2, (GateType.X, [1]), (GateType.H, [0]), (GateType.X, [0]), (GateType.H, [1]))
        q0, q1 = cirq.LineQubit.range(2)
        expected = cirq.Circuit()
        expected.append([cirq.X(q1), cirq.measure(q0, key="m"), cirq.X(q0), cirq.measure(q1, key="m")])
        assert c.to_cirq() == expected

    def test_gate_map_entries_added_at_run_time_are_used(self, monkeypatch):
        monkeypatch.setitem(CirqConverter.GATE_MAP, GateType.SX, lambda q: cirq.X(q) ** 0.5)
        monkeypatch.setitem(CirqConverter.GATE_MAP, GateType.H, lambda q: cirq.Y(q))
        c = circuit_of(1, (GateType.SX, [0]), (GateType.H, [0]))
        q = cirq.LineQubit(0)
        assert list(c.to_cirq().all_operations()) == [(cirq.X ** 0.5)(q), cirq.Y(q)]

    @pytest.mark.parametrize("gate, error, message", [
        (gate_with_targets(GateType.H, [0, 1]), TypeError, r"H\(\) takes 1 positional argument but 2 were given$"),
        (gate_with_targets(GateType.CNOT, [0]), TypeError, r"CNOT\(\) missing 1 required positional argument: 'q1'$"),
        (gate_with_targets(GateType.X, [5]), IndexError, r"^list index out of range$"),
    ], ids=["H-two-targets", "CNOT-one-target", "outside-register"])
    def test_bad_targets_raise(self, gate, error, message):
        c = UnifiedCircuit(2)
        c.gates.append(gate)
        with pytest.raises(error, match=message):
            c.to_cirq()

    @pytest.mark.parametrize("qubits, params, message", [
        ((cirq.LineQubit(0),), {}, "Argument 'qubits' has incorrect type (expected list, got tuple)"),
        ([cirq.LineQubit(0)], [], "Argument 'cirq_params' has incorrect type (expected dict, got list)"),
    ])
    def test_convert_gate_checks_its_containers(self, qubits, params, message):
        with pytest.raises(TypeError) as info:
            CirqConverter._convert_gate(Gate(GateType.X, [0]), qubits, params)
        assert str(info.value) == message

    def test_convert_gate_results(self):
        qubits = cirq.LineQubit.range(2)
        assert CirqConverter._convert_gate(Gate(GateType.CZ, [1, 0]), qubits, {}) == cirq.CZ(qubits[1], qubits[0])
        assert CirqConverter._convert_gate(Gate(GateType.SX, [0]), qubits, {}) == (cirq.X ** 0.5)(qubits[0])
        three = CirqConverter._convert_gate(Gate(GateType.GPI2, [1]), qubits, {})
        assert isinstance(three, list) and len(three) == 3


class TestFromCirq:
    q0, q1 = cirq.LineQubit.range(2)

    @pytest.mark.parametrize("op, kind, params", [
        (cirq.H(q0), GateType.H, {}),
        (cirq.X(q0), GateType.X, {}),
        (cirq.Y(q0), GateType.Y, {}),
        (cirq.Z(q0), GateType.Z, {}),
        (cirq.S(q0), GateType.S, {}),
        (cirq.T(q0), GateType.T, {}),
        ((cirq.X ** 0.5)(q0), GateType.SX, {}),
        (cirq.rx(0.3)(q0), GateType.RX, {"angle": 0.3}),
        (cirq.ry(-1.1)(q0), GateType.RY, {"angle": -1.1}),
        (cirq.rz(PI)(q0), GateType.RZ, {"angle": PI}),
        ((cirq.X ** 0.25)(q0), GateType.RX, {"angle": 0.25 * PI}),
        ((cirq.Y ** 0.5)(q0), GateType.RY, {"angle": 0.5 * PI}),
        ((cirq.Z ** -0.5)(q0), GateType.RZ, {"angle": -0.5 * PI}),
        (cirq.ZPowGate(exponent=0.7, global_shift=0.3)(q0), GateType.RZ, {"angle": 0.7 * PI}),
        (cirq.CNOT(q1, q0), GateType.CNOT, {}),
        (cirq.CZ(q0, q1), GateType.CZ, {}),
        (cirq.SWAP(q0, q1), GateType.SWAP, {}),
        ((cirq.CNOT ** 3)(q0, q1), GateType.CNOT, {}),
    ], ids=lambda v: str(v) if not isinstance(v, dict) else None)
    def test_gates_and_their_unitaries(self, op, kind, params):
        converted = UnifiedCircuit.from_cirq(cirq.Circuit(op))
        (gate,) = converted.gates
        assert gate.gate_type is kind and gate.parameters == pytest.approx(params)
        assert gate.targets == [sorted(op.qubits).index(q) for q in op.qubits]
        assert_equal_up_to_phase(core_unitary(converted), cirq.unitary(cirq.Circuit(op)))

    @pytest.mark.parametrize("op, name", [
        (cirq.measure(q0, q1), None), (cirq.ResetChannel()(q0), None), ((cirq.H ** 0.5)(q0), "H**0.5"),
        ((cirq.CZ ** 0.3)(q0, q1), "CZ**0.3"), ((cirq.SWAP ** 2)(q0, q1), "SWAP**2.0"),
        (cirq.PhasedXPowGate(phase_exponent=0.25)(q0), "PhX(0.25)"), (cirq.ISWAP(q0, q1), "ISWAP"),
        (cirq.CircuitOperation(cirq.FrozenCircuit(cirq.X(q0))), "CircuitOperation"),
        (cirq.X(q0).with_classical_controls("m"), "ClassicallyControlledOperation"),
        (cirq.H(q0).controlled_by(q1, control_values=[0]), "C0H"),
        ((cirq.X ** 0.3)(q0).controlled_by(q1), "CNOT**0.3"),
    ], ids=["measure", "reset", "H^0.5", "CZ^0.3", "SWAP^2", "PhasedX", "ISWAP", "subcircuit",
            "classically-controlled", "control-on-0", "controlled-X^0.3"])
    def test_operations_without_a_core_form_are_left_out_and_named(self, op, name, caplog):
        with caplog.at_level(logging.WARNING, logger="lumenor.core.gantrel"):
            converted = UnifiedCircuit.from_cirq(cirq.Circuit(cirq.X(self.q1), op, cirq.Y(self.q1)))
        assert [g.gate_type for g in converted.gates] == [GateType.X, GateType.Y]
        expected = [] if name is None else [f"from_cirq dropped 1 operation without a core gate: {name} x1"]
        assert [r.getMessage() for r in caplog.records] == expected

    def test_one_warning_counts_every_dropped_operation(self, caplog):
        q0, q1 = self.q0, self.q1
        ops = [cirq.ISWAP(q0, q1), cirq.H(q0), cirq.measure(q1, key="a"), cirq.ISWAP(q1, q0),
               (cirq.H ** 0.5)(q1), cirq.measure(q0, key="b"), cirq.ISWAP(q0, q1)]
        with caplog.at_level(logging.WARNING, logger="lumenor.core.gantrel"):
            converted = UnifiedCircuit.from_cirq(cirq.Circuit(ops))
        assert [g.gate_type for g in converted.gates] == [GateType.H]
        assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
            (logging.WARNING, "from_cirq dropped 4 operations without a core gate: ISWAP x3, H**0.5 x1")]

    def test_qubits_are_renumbered_densely_in_cirq_order(self):
        c = UnifiedCircuit.from_cirq(circuit_of(3, (GateType.H, [2])).to_cirq())
        assert (c.n_qubits, [(g.gate_type, g.targets) for g in c.gates]) == (1, [(GateType.H, [0])])
        a, b, z = cirq.GridQubit(1, 0), cirq.GridQubit(0, 3), cirq.NamedQubit("z")
        c = UnifiedCircuit.from_cirq(cirq.Circuit(cirq.CNOT(a, b), cirq.X(z)))
        assert c.n_qubits == 3 and [g.targets for g in c.gates] == [[1, 0], [2]]

    def test_empty_circuit_and_operation_order(self):
        assert repr(UnifiedCircuit.from_cirq(cirq.Circuit())) == repr(UnifiedCircuit(n_qubits=0))
        q0, q1 = self.q0, self.q1
        circuit = cirq.Circuit([cirq.Moment(cirq.Y(q1), cirq.X(q0)), cirq.Moment(cirq.measure(q0)),
                                cirq.Moment(cirq.CZ(q0, q1))])
        c = UnifiedCircuit.from_cirq(circuit)
        assert [(g.gate_type, g.targets) for g in c.gates] == [
            (GateType.Y, [1]), (GateType.X, [0]), (GateType.CZ, [0, 1])]
        assert c.parameters == {}

    def test_gates_named_as_rotations(self):
        class Named(cirq.Gate):
            def __init__(self, name, exponent=None):
                self._gate_name = name
                if exponent is not None:
                    self.exponent = exponent

            def _num_qubits_(self):
                return 1

        ops = [Named("MyRy", 0.5)(self.q0), Named("Ry")(self.q0), Named("xRzx", -1)(self.q0),
               Named("Rx-ish", 2)(self.q0), Named("other", 0.5)(self.q0)]
        c = UnifiedCircuit.from_cirq(cirq.Circuit(ops))
        assert [(g.gate_type, g.parameters["angle"]) for g in c.gates] == [
            (GateType.RY, 0.5 * PI), (GateType.RY, PI), (GateType.RZ, -PI), (GateType.RX, 2 * PI)]

    def test_symbolic_exponents_become_symbolic_angles(self):
        t = sympy.Symbol("t")
        c = UnifiedCircuit.from_cirq(cirq.Circuit(cirq.rx(t)(self.q0), (cirq.Z ** t)(self.q0),
                                                  (cirq.CZ ** t)(self.q0, self.q1)))
        assert [g.gate_type for g in c.gates] == [GateType.RX, GateType.RZ]
        assert c.gates[0].parameters["angle"] == t
        assert sympy.simplify(c.gates[1].parameters["angle"] - t * PI) == 0

    @pytest.mark.parametrize("seed, n", SEEDED_WIDTHS)
    def test_random_cirq_circuits_keep_their_unitary(self, seed, n):
        rng = np.random.default_rng(100 + seed)
        qubits = cirq.LineQubit.range(n)
        fixed = [cirq.H, cirq.X, cirq.Y, cirq.Z, cirq.S, cirq.T, cirq.X ** 0.5, cirq.Z ** -0.25]
        one = [lambda g=g: g for g in fixed] + [
            lambda: cirq.rx(rng.uniform(-3, 3)), lambda: cirq.ry(rng.uniform(-3, 3)),
            lambda: cirq.rz(rng.uniform(-3, 3)), lambda: cirq.X ** rng.uniform(-2, 2),
            lambda: cirq.YPowGate(exponent=rng.uniform(-2, 2), global_shift=0.2)]
        two = [cirq.CNOT, cirq.CZ, cirq.SWAP, cirq.CNOT ** -1]
        ops = []
        for _ in range(15):
            if n > 1 and rng.random() < 0.35:
                a, b = rng.choice(n, size=2, replace=False)
                ops.append(two[rng.integers(len(two))](qubits[a], qubits[b]))
            else:
                ops.append(one[rng.integers(len(one))]()(qubits[rng.integers(n)]))
        circuit = cirq.Circuit(ops)
        converted = UnifiedCircuit.from_cirq(circuit)
        assert_equal_up_to_phase(core_unitary(converted), circuit.unitary(qubit_order=sorted(circuit.all_qubits())))

    @pytest.mark.parametrize("seed, n", SEEDED_WIDTHS)
    def test_round_trip_keeps_the_unitary(self, seed, n):
        kinds = CIRQ_KINDS
        c = circuit_of(n, *[(GateType.H, [q]) for q in range(n)])  # every qubit in use
        c.gates.extend(random_circuit(np.random.default_rng(200 + seed), n, kinds).gates)
        back = UnifiedCircuit.from_cirq(c.to_cirq())
        assert back.n_qubits == n
        assert_equal_up_to_phase(core_unitary(back), core_unitary(c))

    def test_rotations_come_back_with_their_angles(self):
        c = circuit_of(1, (GateType.RX, [0], {"angle": 0.3}), (GateType.RY, [0], {"angle": 0.1}),
                       (GateType.S, [0]), (GateType.T, [0]))
        back = UnifiedCircuit.from_cirq(c.to_cirq())
        assert [(g.gate_type, dict(g.parameters)) for g in back.gates] == [
            (GateType.RX, {"angle": 0.3}), (GateType.RY, {"angle": 0.1}), (GateType.S, {}), (GateType.T, {})]

    def test_add_operation_checks_qubits(self):
        with pytest.raises(TypeError) as info:
            CirqConverter._add_cirq_operation(UnifiedCircuit(1), cirq.X(self.q0), (0,))
        assert str(info.value) == "Argument 'qubits' has incorrect type (expected list, got tuple)"


class TestToQiskit:
    @pytest.mark.parametrize("kind, targets, params", CONVERTIBLE_GATES, ids=GATE_IDS)
    def test_every_gate_keeps_its_unitary(self, kind, targets, params):
        c = circuit_of(2, (kind, targets, params), (GateType.H, [0]), (GateType.S, [1]))
        assert_equal_up_to_phase(qiskit_unitary(c.to_qiskit()), core_unitary(c))

    @pytest.mark.parametrize("seed, n", SEEDED_WIDTHS)
    def test_random_circuits_keep_their_unitary(self, seed, n):
        c = random_circuit(np.random.default_rng(300 + seed), n, CIRQ_KINDS)
        qc = c.to_qiskit()
        assert qc.num_qubits == n
        assert_equal_up_to_phase(qiskit_unitary(qc), core_unitary(c))

    @staticmethod
    def ops(qc):
        return [(i.operation.name, [float(p) for p in i.operation.params], [qc.find_bit(q).index for q in i.qubits])
                for i in qc.data]

    @pytest.mark.parametrize("gate, expected", [
        ((GateType.RX, [1], {"angle": 0.5}), [("rx", [0.5], [1])]),
        ((GateType.CNOT, [1, 0]), [("cx", [], [1, 0])]),
        ((GateType.GPI, [0], {"phi": 0.3}), [("rz", [-0.3], [0]), ("rx", [PI], [0]), ("rz", [0.3], [0])]),
        ((GateType.GPI2, [1]), [("rz", [0.0], [1]), ("rx", [PI / 2], [1]), ("rz", [0.0], [1])]),
        ((GateType.MS, [0, 1]), [("rxx", [PI / 4], [0, 1])]),
        ((GateType.MS, [1, 0], {"angle": 0.2, "theta": 9.0}), [("rxx", [0.2], [1, 0])]),
        ((GateType.SWAP, [0, 1]), [("swap", [], [0, 1])]),
    ], ids=["RX", "CNOT", "GPI", "GPI2", "MS", "MS-angle", "SWAP"])
    def test_gate_forms(self, gate, expected):
        assert self.ops(circuit_of(2, gate).to_qiskit()) == expected

    @pytest.mark.parametrize("kind, targets", [
        (GateType.SX, [1]), (GateType.TOFFOLI, [0, 1, 2]), (GateType.CCX, [2, 0, 1]),
    ], ids=["SX", "TOFFOLI", "CCX"])
    def test_sx_and_toffoli_are_kept(self, kind, targets):
        c = circuit_of(3, (kind, targets))
        qc = c.to_qiskit()
        assert len(qc.data) == 1
        assert_equal_up_to_phase(qiskit_unitary(qc), core_unitary(c))

    @pytest.mark.parametrize("kind, targets, params", [
        (GateType.RX, [1], {}), (GateType.RY, [1], {"angle": None}),
    ], ids=["RX-empty", "RY-None"])
    def test_gates_without_a_qiskit_form_are_left_out(self, kind, targets, params):
        qc = circuit_of(3, (kind, targets, params)).to_qiskit()
        assert (qc.num_qubits, qc.num_clbits, len(qc.data)) == (3, 0, 0)

    def test_symbolic_parameters(self):
        c = UnifiedCircuit(2)
        c.parameters["theta"] = Parameter("theta", 0.1, True)
        c.parameters["plain"] = Parameter("plain", 0.2, False)
        c.add_gate(GateType.RZ, targets=[0], parameters={"angle": Parameter("theta", 0.1, True)})
        c.add_gate(GateType.RY, targets=[1], parameters={"angle": Parameter("plain", 0.7)})
        c.add_gate(GateType.RX, targets=[1], parameters={"angle": Parameter("unknown", 0.4, True)})
        c.add_gate(GateType.RX, targets=[0], parameters={"angle": Parameter("theta", 0.1, True)})
        qc = c.to_qiskit()
        (theta,) = qc.parameters
        assert theta.name == "theta"
        assert qc.data[0].operation.params == [theta] and qc.data[3].operation.params == [theta]
        assert [float(i.operation.params[0]) for i in qc.data[1:3]] == [0.7, 0.4]
        bound = qc.assign_parameters({theta: 0.9})
        assert_equal_up_to_phase(qiskit_unitary(bound), core_unitary(c.bind_parameters({"theta": 0.9})))

    def test_convert_gate_checks_qiskit_params(self):
        with pytest.raises(TypeError) as info:
            QiskitConverter._convert_gate(QuantumCircuit(1), Gate(GateType.X, [0]), [])
        assert str(info.value) == "Argument 'qiskit_params' has incorrect type (expected dict, got list)"


class TestFromQiskit:
    def test_gates_in_order(self):
        qc = QuantumCircuit(2)
        qc.h(0)
        qc.cx(0, 1)
        qc.rz(0.2, 1)
        c = UnifiedCircuit.from_qiskit(qc)
        assert [(g.gate_type, g.targets, dict(g.parameters)) for g in c.gates] == [
            (GateType.H, [0], {}), (GateType.CNOT, [0, 1], {}), (GateType.RZ, [1], {"angle": 0.2})]

    @pytest.mark.parametrize("name, kind", [
        ("cnot", GateType.CNOT), ("CX", GateType.CNOT), ("Swap", GateType.SWAP), ("t", GateType.T),
    ])
    def test_names_are_compared_upper_cased(self, name, kind):
        qc = QuantumCircuit(2)
        qc.append(QiskitGate(name, 2 if kind in (GateType.CNOT, GateType.SWAP) else 1, []),
                  [0, 1] if kind in (GateType.CNOT, GateType.SWAP) else [1])
        (gate,) = UnifiedCircuit.from_qiskit(qc).gates
        assert gate.gate_type is kind

    def test_rotation_without_parameters_and_symbolic_angles(self):
        qc = QuantumCircuit(1)
        qc.append(QiskitGate("rx", 1, []), [0])
        theta = QiskitParameter("theta")
        qc.ry(theta, 0)
        first, second = UnifiedCircuit.from_qiskit(qc).gates
        assert (first.gate_type, dict(first.parameters)) == (GateType.RX, {"angle": 0})
        assert type(first.parameters["angle"]) is int
        assert second.gate_type is GateType.RY and second.parameters["angle"] == theta

    def test_unsupported_operations_are_dropped_and_named(self, caplog):
        qc = QuantumCircuit(3, 3)
        qc.x(0)
        qc.barrier()
        qc.u(0.1, 0.2, 0.3, 2)
        qc.rzz(0.4, 0, 2)
        qc.reset(1)
        qc.measure(0, 0)
        qc.cp(0.3, 0, 1)
        qc.u(0.2, 0.2, 0.3, 1)
        qc.z(2)
        with caplog.at_level(logging.WARNING, logger="lumenor.core.gantrel"):
            c = UnifiedCircuit.from_qiskit(qc)
        assert c.n_qubits == 3 and [(g.gate_type, g.targets) for g in c.gates] == [
            (GateType.X, [0]), (GateType.Z, [2])]
        assert [r.getMessage() for r in caplog.records] == [
            "from_qiskit dropped 4 operations without a core gate: u x2, rzz x1, cp x1"]

    def test_measurements_barriers_and_resets_drop_without_a_word(self, caplog):
        qc = QuantumCircuit(2, 2)
        qc.h(0)
        qc.barrier()
        qc.reset(1)
        qc.measure([0, 1], [0, 1])
        with caplog.at_level(logging.DEBUG, logger="lumenor.core.gantrel"):
            c = UnifiedCircuit.from_qiskit(qc)
        assert [g.gate_type for g in c.gates] == [GateType.H] and caplog.records == []

    def test_sx_toffoli_and_rxx_are_read(self):
        qc = QuantumCircuit(3)
        qc.sx(1)
        qc.ccx(2, 0, 1)
        qc.rxx(0.5, 0, 2)
        qc.rxx(QiskitParameter("a"), 1, 0)
        c = UnifiedCircuit.from_qiskit(qc)
        assert [(g.gate_type, g.targets, dict(g.parameters)) for g in c.gates[:3]] == [
            (GateType.SX, [1], {}), (GateType.TOFFOLI, [2, 0, 1], {}), (GateType.MS, [0, 2], {"angle": 0.5})]
        assert c.gates[3].gate_type is GateType.MS and c.gates[3].parameters["angle"] == qc.parameters[0]
        bound = qc.assign_parameters([0.9])
        assert_equal_up_to_phase(core_unitary(UnifiedCircuit.from_qiskit(bound)), qiskit_unitary(bound))

    def test_indices_span_registers(self):
        a, b = QuantumRegister(2, "a"), QuantumRegister(2, "b")
        qc = QuantumCircuit(a, b, ClassicalRegister(1))
        qc.cz(b[0], a[1])
        (gate,) = UnifiedCircuit.from_qiskit(qc).gates
        assert gate.targets == [2, 1]

    def test_empty_circuit(self):
        c = UnifiedCircuit.from_qiskit(QuantumCircuit(3))
        assert (c.n_qubits, c.gates, c.parameters) == (3, [], {})

    @pytest.mark.parametrize("seed, n", SEEDED_WIDTHS)
    def test_random_qiskit_circuits_keep_their_unitary(self, seed, n):
        rng = np.random.default_rng(400 + seed)
        qc = QuantumCircuit(n)
        for _ in range(15):
            if n > 1 and rng.random() < 0.35:
                a, b = (int(q) for q in rng.choice(n, size=2, replace=False))
                getattr(qc, ["cx", "cz", "swap"][rng.integers(3)])(a, b)
            elif rng.random() < 0.5:
                getattr(qc, ["rx", "ry", "rz"][rng.integers(3)])(rng.uniform(-3, 3), int(rng.integers(n)))
            else:
                getattr(qc, "hxyzst"[rng.integers(6)])(int(rng.integers(n)))
        assert_equal_up_to_phase(core_unitary(UnifiedCircuit.from_qiskit(qc)), qiskit_unitary(qc))

    def test_add_instruction_checks_qubits(self):
        qc = QuantumCircuit(1)
        qc.x(0)
        with pytest.raises(TypeError) as info:
            QiskitConverter._add_qiskit_instruction(UnifiedCircuit(1), qc.data[0].operation, (0,))
        assert str(info.value) == "Argument 'qubits' has incorrect type (expected list, got tuple)"


class TestIonQNative:
    NATIVE = [GateType.H, GateType.X, GateType.Y, GateType.CNOT, GateType.GPI, GateType.GPI2, GateType.MS]

    @pytest.mark.parametrize("gate, entries", [
        ((GateType.H, [2]), [{"gate": "gpi2", "targets": [2], "phase": PI / 2},
                             {"gate": "gpi", "targets": [2], "phase": 0.0}]),
        ((GateType.X, [0]), [{"gate": "gpi", "targets": [0], "phase": 0.0}]),
        ((GateType.Y, [0]), [{"gate": "gpi", "targets": [0], "phase": 1.5707963267948966}]),
        ((GateType.CNOT, [0, 1]), [{"gate": "gpi2", "targets": [0], "phase": PI / 2},
                                   {"gate": "ms", "targets": [0, 1], "angle": PI / 2},
                                   {"gate": "gpi2", "targets": [0], "phase": PI},
                                   {"gate": "gpi2", "targets": [1], "phase": PI},
                                   {"gate": "gpi2", "targets": [0], "phase": -PI / 2}]),
        ((GateType.GPI, [1], {"phi": 0.3}), [{"gate": "gpi", "targets": [1], "phase": 0.3}]),
        ((GateType.GPI2, [1]), [{"gate": "gpi2", "targets": [1], "phase": 0.0}]),
        ((GateType.MS, [2, 0], {"phi0": 0.1, "phi1": 0.2, "theta": 0.25}),
         [{"gate": "ms", "targets": [2, 0], "angle": 0.7853981633974483}]),
        ((GateType.RZ, [0], {"angle": 0.4}), []),
    ], ids=["H", "X", "Y", "CNOT", "GPI", "GPI2", "MS", "RZ"])
    def test_decomposed_json(self, gate, entries):
        doc = circuit_of(3, gate).to_ionq_native()
        assert list(doc) == ["qubits", "circuit"] and doc == {"qubits": 3, "circuit": entries}
        assert all(list(e) == list(x) for e, x in zip(doc["circuit"], entries))
        assert all(type(v) is float for e in doc["circuit"] for k, v in e.items() if k in ("phase", "angle"))

    @pytest.mark.parametrize("kind, targets, params", [
        (GateType.H, [1], None), (GateType.X, [0], None), (GateType.Y, [1], None),
        (GateType.CNOT, [0, 1], None), (GateType.CNOT, [1, 0], None), (GateType.GPI, [0], {"phi": 1.1}),
        (GateType.GPI2, [1], {"phi": -0.6}), (GateType.MS, [0, 1], {"angle": 1.3}), (GateType.MS, [1, 0], None),
    ], ids=lambda v: str(v))
    def test_every_rewrite_keeps_its_unitary(self, kind, targets, params):
        c = circuit_of(2, (kind, targets, params), (GateType.H, [0]), (GateType.GPI2, [1], {"phi": 0.2}))
        for doc in (c.to_ionq_native(), IonQNativeConverter._decompose_to_native(c).to_ionq_native(False)):
            assert_equal_up_to_phase(json_unitary(doc), core_unitary(c))

    @pytest.mark.parametrize("seed, n", SEEDED_WIDTHS)
    def test_random_circuits_keep_their_unitary(self, seed, n):
        c = random_circuit(np.random.default_rng(500 + seed), n, self.NATIVE, length=15)
        doc = c.to_ionq_native()
        assert {e["gate"] for e in doc["circuit"]} <= {"gpi", "gpi2", "ms"}
        assert_equal_up_to_phase(json_unitary(doc), core_unitary(c))

    def test_without_decomposition(self):
        c = circuit_of(3, (GateType.CNOT, [0, 1]), (GateType.H, [0]), (GateType.X, [1]), (GateType.Y, [2]),
                       (GateType.RZ, [0], {"angle": 1.0}), (GateType.GPI, [2], {"phi": 2}))
        expected = {"qubits": 3, "circuit": [{"gate": "cnot", "control": 0, "target": 1},
                                             {"gate": "gpi", "targets": [2], "phase": 2.0}]}
        assert c.to_ionq_native(optimize=False) == expected
        assert c.to_ionq_native(0) == expected and c.to_ionq_native([]) == expected
        assert IonQNativeConverter.to_ionq_native(c, optimize="") == expected
        assert len(c.to_ionq_native(1)["circuit"]) == 5 + 2 + 1 + 1 + 1  # CNOT, H, X, Y, GPI

    def test_empty_circuits_and_unused_qubits(self):
        for optimize in (True, False):
            assert UnifiedCircuit(4).to_ionq_native(optimize) == {"qubits": 4, "circuit": []}
        wide = UnifiedCircuit(5)
        wide.gates.append(gate_with_targets(GateType.GPI, [7]))
        assert wide.to_ionq_native() == {"qubits": 5, "circuit": [{"gate": "gpi", "targets": [7], "phase": 0.0}]}

    def test_gates_are_shared_and_the_input_unchanged(self):
        c = circuit_of(2, (GateType.GPI, [0], {"phi": 0.3}), (GateType.H, [1]), (GateType.RZ, [0], {"angle": 1}),
                       (GateType.MS, [0, 1]), (GateType.CNOT, [1, 0]))
        before = list(c.gates)
        native = IonQNativeConverter._decompose_to_native(c)
        assert c.gates == before and native is not c and native.n_qubits == 2
        assert native.gates[0] is before[0] and native.gates[3] is before[2] and native.gates[4] is before[3]
        assert native.gates[1].targets is before[1].targets  # H's rewrite uses the gate's own list
        doc = c.to_ionq_native()
        assert doc["circuit"][0]["targets"] is before[0].targets

    def test_native_circuit_carries_nothing_else(self):
        c = circuit_of(1, (GateType.X, [0]))
        c.parameters["p"] = Parameter("p", 1.0)
        c._metadata["k"] = 1
        native = IonQNativeConverter._decompose_to_native(c)
        assert native.parameters == {} and native._metadata == {}
        assert native.gates[0].parameters == {"phi": 0} and type(native.gates[0].parameters["phi"]) is int

    @pytest.mark.parametrize("gate, optimize, error, message", [
        (gate_with_targets(GateType.CNOT, [0, 1, 2]), True, ValueError, "too many values to unpack (expected 2)"),
        (gate_with_targets(GateType.CNOT, [0]), True, ValueError, "not enough values to unpack (expected 2, got 1)"),
        (Gate(GateType.GPI, [0], parameters={"phi": None}), True, TypeError, None),
        (Gate(GateType.MS, [0, 1], parameters={"angle": "wide"}), False, ValueError, None),
    ], ids=["CNOT-three", "CNOT-one", "phi-None", "angle-text"])
    def test_errors_propagate(self, gate, optimize, error, message):
        c = UnifiedCircuit(3)
        c.gates.append(gate)
        with pytest.raises(error) as info:
            c.to_ionq_native(optimize=optimize)
        if message:
            assert str(info.value) == message

    def test_cnot_with_extra_targets_unoptimized(self):
        c = UnifiedCircuit(3)
        c.gates.append(gate_with_targets(GateType.CNOT, [2, 0, 1]))
        assert c.to_ionq_native(False)["circuit"] == [{"gate": "cnot", "control": 2, "target": 0}]

    def test_numeric_text_and_numpy_values_are_converted_by_float(self):
        assert IonQNativeConverter._gate_to_ionq_json(Gate(GateType.GPI2, [0], parameters={"phi": "0.5"})) == {
            "gate": "gpi2", "targets": [0], "phase": 0.5}
        entry = IonQNativeConverter._gate_to_ionq_json(Gate(GateType.MS, [0, 1], parameters={"angle": np.float32(0.25)}))
        assert type(entry["angle"]) is float and entry["angle"] == 0.25
        assert IonQNativeConverter._gate_to_ionq_json(Gate(GateType.H, [0])) is None


class TestAttachedMethods:
    def test_forwarders(self, monkeypatch):
        calls = []
        monkeypatch.setattr(IonQNativeConverter, "to_ionq_native",
                            staticmethod(lambda circuit, optimize: calls.append((circuit, optimize)) or "doc"))
        c = UnifiedCircuit(1)
        assert c.to_ionq_native() == "doc" and c.to_ionq_native(0) == "doc" and c.to_ionq_native(optimize="x") == "doc"
        assert calls == [(c, True), (c, False), (c, True)]
        assert all(type(optimize) is bool for _, optimize in calls)

    def test_class_methods(self):
        q = cirq.LineQubit(0)
        c = UnifiedCircuit.from_cirq(circuit=cirq.Circuit(cirq.X(q)))
        assert [g.gate_type for g in c.gates] == [GateType.X]
        qc = QuantumCircuit(1)
        qc.y(0)
        assert [g.gate_type for g in UnifiedCircuit.from_qiskit(circuit=qc).gates] == [GateType.Y]
        assert [g.gate_type for g in UnifiedCircuit(3).from_cirq(cirq.Circuit(cirq.Z(q))).gates] == [GateType.Z]
        with pytest.raises(TypeError, match=r"from_cirq\(\) missing 1 required positional argument: 'circuit'$"):
            UnifiedCircuit.from_cirq()
        with pytest.raises(TypeError):
            UnifiedCircuit(1).to_cirq(1)

    def test_subclasses_receive_plain_circuits(self):
        class Sub(UnifiedCircuit):
            pass

        assert type(Sub.from_cirq(cirq.Circuit())) is UnifiedCircuit
        assert type(Sub.from_qiskit(QuantumCircuit(1))) is UnifiedCircuit
        assert Sub(2).to_qiskit().num_qubits == 2

    def test_converter_errors_reach_the_caller(self):
        with pytest.raises(AttributeError):
            UnifiedCircuit.from_cirq(object())
        with pytest.raises(AttributeError):
            UnifiedCircuit.from_qiskit(object())


# ---------------------------------------------------------------------------------------------
# Every core kind, plain and controlled, through both SDKs and back


# One gate of every kind that the SDK forms cover, on the last qubits of a register of `width`.
EVERY_KIND = [
    (GateType.H, None), (GateType.X, None), (GateType.Y, None), (GateType.Z, None), (GateType.S, None),
    (GateType.T, None), (GateType.SX, None), (GateType.RX, {"angle": 0.3}), (GateType.RY, {"angle": -1.2}),
    (GateType.RZ, {"angle": 2.5}), (GateType.CNOT, None), (GateType.CZ, None), (GateType.SWAP, None),
    (GateType.TOFFOLI, None), (GateType.CCX, None), (GateType.GPI, {"phi": 0.7}), (GateType.GPI2, {"phi": -0.4}),
    (GateType.MS, {"angle": 0.9}),
]
ARITY = {GateType.CNOT: 2, GateType.CZ: 2, GateType.SWAP: 2, GateType.MS: 2, GateType.TOFFOLI: 3, GateType.CCX: 3}
KIND_IDS = [k.name for k, _ in EVERY_KIND]


def kind_circuit(kind, params, n_controls):
    """H on every qubit, then the gate: its controls on the first qubits, its targets on the
    rest in reverse order (so that no converter can rely on ascending targets)."""
    width = n_controls + ARITY.get(kind, 1)
    c = circuit_of(width, *[(GateType.H, [q]) for q in range(width)])
    c.add_gate(kind, targets=list(range(width - 1, n_controls - 1, -1)), parameters=params,
               controls=list(range(n_controls)) or None)
    return c


class TestEveryKindRoundTrips:
    @pytest.mark.parametrize("n_controls", [0, 1, 2])
    @pytest.mark.parametrize("kind, params", EVERY_KIND, ids=KIND_IDS)
    def test_cirq(self, kind, params, n_controls):
        c = kind_circuit(kind, params, n_controls)
        converted = c.to_cirq()
        assert_equal_up_to_phase(cirq_unitary(converted, c.n_qubits), core_unitary(c))
        back = UnifiedCircuit.from_cirq(converted)
        assert back.n_qubits == c.n_qubits and len(back.gates) > c.n_qubits
        assert_equal_up_to_phase(core_unitary(back), core_unitary(c))

    @pytest.mark.parametrize("n_controls", [0, 1, 2])
    @pytest.mark.parametrize("kind, params", EVERY_KIND, ids=KIND_IDS)
    def test_qiskit(self, kind, params, n_controls):
        c = kind_circuit(kind, params, n_controls)
        converted = c.to_qiskit()
        assert_equal_up_to_phase(qiskit_unitary(converted), core_unitary(c))
        back = UnifiedCircuit.from_qiskit(converted)
        assert back.n_qubits == c.n_qubits and len(back.gates) > c.n_qubits
        assert_equal_up_to_phase(core_unitary(back), core_unitary(c))

    def test_sx_and_toffoli_come_back_by_kind(self):
        c = circuit_of(3, (GateType.SX, [1]), (GateType.TOFFOLI, [0, 1, 2]), (GateType.CCX, [2, 0, 1]),
                       (GateType.MS, [0, 2], {"angle": 0.4}))
        expected = [(GateType.SX, [1]), (GateType.TOFFOLI, [0, 1, 2]), (GateType.TOFFOLI, [2, 0, 1]),
                    (GateType.MS, [0, 2])]
        for back in (UnifiedCircuit.from_qiskit(c.to_qiskit()), UnifiedCircuit.from_cirq(c.to_cirq())):
            assert [(g.gate_type, g.targets) for g in back.gates] == expected
            assert back.gates[3].parameters["angle"] == pytest.approx(0.4)

    def test_controls_come_back_as_controls(self):
        c = UnifiedCircuit(4)
        c.add_gate(GateType.RY, targets=[3], parameters={"angle": 0.5}, controls=[0, 2])
        c.add_gate(GateType.H, targets=[1], controls=[3])
        for back in (UnifiedCircuit.from_qiskit(c.to_qiskit()), UnifiedCircuit.from_cirq(c.to_cirq())):
            assert [(g.gate_type, g.targets, sorted(g.controls)) for g in back.gates] == [
                (GateType.RY, [3], [0, 2]), (GateType.H, [1], [3])]

    def test_symbolic_angles_stay_symbolic_under_controls(self):
        c = UnifiedCircuit(2)
        c.parameters["theta"] = Parameter("theta", 0.0, True)
        c.add_gate(GateType.RX, targets=[1], parameters={"angle": Parameter("theta")}, controls=[0])
        expected = core_unitary(c.bind_parameters({"theta": 0.8}))
        qc = c.to_qiskit()
        assert_equal_up_to_phase(qiskit_unitary(qc.assign_parameters([0.8])), expected)
        resolved = cirq.resolve_parameters(c.to_cirq(), {"theta": 0.8})
        assert_equal_up_to_phase(cirq_unitary(resolved, 2), expected)


class TestPeerControlledGates:
    """Controlled gates as the SDKs write them, read into core gates with controls."""

    q = cirq.LineQubit.range(4)

    @pytest.mark.parametrize("op", [
        cirq.ControlledGate(cirq.H)(q[2], q[0]), cirq.CY(q[1], q[3]), (cirq.CZ ** 0.5)(q[0], q[1]),
        (cirq.CZ ** 0.25)(q[3], q[2]), (cirq.CNOT ** 0.5)(q[1], q[2]), cirq.CCZ(q[0], q[1], q[3]),
        (cirq.TOFFOLI ** 0.5)(q[3], q[1], q[0]), cirq.CSWAP(q[2], q[0], q[3]),
        cirq.rx(0.4)(q[0]).controlled_by(q[1], q[3]), cirq.ry(-0.6)(q[2]).controlled_by(q[0]),
        cirq.rz(1.1)(q[1]).controlled_by(q[0], q[2], q[3]), cirq.X(q[0]).controlled_by(q[1], q[2], q[3]),
        cirq.TOFFOLI(q[0], q[1], q[2]).controlled_by(q[3]),
        cirq.XXPowGate(exponent=0.3, global_shift=-0.5)(q[0], q[2]).controlled_by(q[1]),
        cirq.ControlledGate(cirq.ControlledGate(cirq.S))(q[0], q[1], q[2]),
    ], ids=lambda op: repr(op)[:48])
    def test_cirq(self, op):
        circuit = cirq.Circuit([cirq.H.on_each(*self.q), op])
        c = UnifiedCircuit.from_cirq(circuit)
        assert len(c.gates) == 5 and c.gates[-1].controls + list(c.gates[-1].targets) != []
        assert_equal_up_to_phase(core_unitary(c), cirq_unitary(circuit, 4))

    @pytest.mark.parametrize("add", [
        lambda qc: qc.ch(2, 0), lambda qc: qc.cy(1, 3), lambda qc: qc.cs(0, 1), lambda qc: qc.csx(3, 1),
        lambda qc: qc.crx(0.4, 2, 1), lambda qc: qc.cry(-0.3, 0, 3), lambda qc: qc.crz(1.2, 1, 0),
        lambda qc: qc.ccz(0, 1, 3), lambda qc: qc.cswap(2, 0, 3), lambda qc: qc.mcx([0, 1, 3], 2),
        lambda qc: qc.append(RXXGate(0.7).control(2, annotated=False), [3, 0, 1, 2]),
        lambda qc: qc.append(RXXGate(0.7).control(2, annotated=True), [3, 0, 1, 2]),
        lambda qc: qc.append(HGate().control(1, annotated=True).control(2, annotated=True), [3, 1, 0, 2]),
    ], ids=["ch", "cy", "cs", "csx", "crx", "cry", "crz", "ccz", "cswap", "mcx", "cc-rxx", "annotated-cc-rxx",
            "annotated-twice"])
    def test_qiskit(self, add):
        qc = QuantumCircuit(4)
        qc.h(range(4))
        add(qc)
        c = UnifiedCircuit.from_qiskit(qc)
        assert len(c.gates) == 5 and c.gates[-1].controls
        assert_equal_up_to_phase(core_unitary(c), qiskit_unitary(qc))

    def test_open_controls_are_dropped_and_named(self, caplog):
        qc = QuantumCircuit(2)
        qc.cx(0, 1, ctrl_state=0)
        qc.ch(1, 0, ctrl_state="0")
        with caplog.at_level(logging.WARNING, logger="lumenor.core.gantrel"):
            c = UnifiedCircuit.from_qiskit(qc)
        assert c.gates == []
        assert [r.getMessage() for r in caplog.records] == [
            "from_qiskit dropped 2 operations without a core gate: cx_o0 x1, ch_o0 x1"]


class TestDroppedGatesAreNamed:
    def drops(self, caplog, convert, *gates):
        c = circuit_of(2, *gates)
        with caplog.at_level(logging.WARNING, logger="lumenor.core.gantrel"):
            convert(c)
        return [r.getMessage() for r in caplog.records]

    def test_to_cirq(self, caplog):
        assert self.drops(caplog, lambda c: c.to_cirq(), (GateType.RX, [0], {}), (GateType.H, [1]),
                          (GateType.RZ, [1], {"angle": None}), (GateType.RX, [1])) == [
            "to_cirq dropped 3 gates without a Cirq form: GateType.RX x2, GateType.RZ x1"]

    def test_to_qiskit(self, caplog):
        assert self.drops(caplog, lambda c: c.to_qiskit(), (GateType.RY, [0], {"phi": 1.0}), (GateType.X, [1])) == [
            "to_qiskit dropped 1 gate without a Qiskit form: GateType.RY x1"]

    def test_to_qiskit_through_a_converter_set_at_run_time(self, caplog, monkeypatch):
        original = QiskitConverter._convert_gate

        def skip_h(qc, gate, params):
            if gate.gate_type is not GateType.H:
                original(qc, gate, params)

        monkeypatch.setattr(QiskitConverter, "_convert_gate", staticmethod(skip_h))
        assert self.drops(caplog, lambda c: c.to_qiskit(), (GateType.H, [0]), (GateType.X, [1]), (GateType.H, [1])) == [
            "to_qiskit dropped 2 gates without a Qiskit form: GateType.H x2"]

    def test_to_ionq_native(self, caplog):
        gates = [(GateType.RZ, [0], {"angle": 0.4}), (GateType.H, [1]), (GateType.RZ, [1], {"angle": 0.1}),
                 (GateType.SWAP, [0, 1])]
        assert self.drops(caplog, lambda c: c.to_ionq_native(), *gates) == [
            "to_ionq_native dropped 3 gates without an IonQ native form: GateType.RZ x2, GateType.SWAP x1"]
        caplog.clear()
        assert self.drops(caplog, lambda c: c.to_ionq_native(optimize=False), *gates) == [
            "to_ionq_native dropped 4 gates without an IonQ native form: GateType.RZ x2, GateType.H x1, GateType.SWAP x1"]

    def test_complete_conversions_say_nothing(self, caplog):
        gates = [(k, list(range(ARITY.get(k, 1))), p) for k, p in EVERY_KIND]
        c = circuit_of(3, *gates)
        with caplog.at_level(logging.DEBUG, logger="lumenor.core.gantrel"):
            UnifiedCircuit.from_cirq(c.to_cirq())
            UnifiedCircuit.from_qiskit(c.to_qiskit())
            circuit_of(2, (GateType.GPI, [0]), (GateType.CNOT, [0, 1]), (GateType.X, [1])).to_ionq_native()
        assert caplog.records == []


class TestBoundParametersInEveryKind:
    """A bound Parameter stands for its value in the IonQ gates as in the rotations."""

    CASES = [(GateType.GPI, [1], "phi"), (GateType.GPI2, [0], "phi"), (GateType.MS, [0, 1], "angle"),
             (GateType.MS, [1, 0], "angle"), (GateType.RX, [1], "angle"), (GateType.RZ, [0], "angle")]

    @staticmethod
    def pair(kind, targets, key):
        bound = circuit_of(2, (GateType.H, [0]), (kind, targets, {key: Parameter("p", value=0.7)}), (GateType.H, [1]))
        plain = circuit_of(2, (GateType.H, [0]), (kind, targets, {key: 0.7}), (GateType.H, [1]))
        return bound, plain

    @pytest.mark.parametrize("kind, targets, key", CASES, ids=[f"{k.name}{t}" for k, t, _ in CASES])
    def test_cirq_and_qiskit_unitaries(self, kind, targets, key):
        bound, plain = self.pair(kind, targets, key)
        expected = core_unitary(plain)
        assert_equal_up_to_phase(cirq_unitary(bound.to_cirq(), 2), expected)
        assert_equal_up_to_phase(qiskit_unitary(bound.to_qiskit()), expected)

    @pytest.mark.parametrize("kind, targets, key", CASES[:4], ids=[f"{k.name}{t}" for k, t, _ in CASES[:4]])
    @pytest.mark.parametrize("optimize", [True, False])
    def test_ionq_native(self, kind, targets, key, optimize):
        bound, plain = self.pair(kind, targets, key)
        assert bound.to_ionq_native(optimize=optimize) == plain.to_ionq_native(optimize=optimize)
        if optimize:
            assert_equal_up_to_phase(json_unitary(bound.to_ionq_native()), core_unitary(plain))

    def test_symbolic_parameters_stay_symbols(self):
        c = UnifiedCircuit(2)
        c.parameters["p"] = Parameter("p", 0.0, True)
        c.add_gate(GateType.GPI2, targets=[0], parameters={"phi": Parameter("p", is_symbolic=True)})
        c.add_gate(GateType.MS, targets=[0, 1], parameters={"angle": Parameter("p", is_symbolic=True)})
        plain = circuit_of(2, (GateType.GPI2, [0], {"phi": 0.4}), (GateType.MS, [0, 1], {"angle": 0.4}))
        resolved = cirq.resolve_parameters(c.to_cirq(), {"p": 0.4})
        assert_equal_up_to_phase(cirq_unitary(resolved, 2), core_unitary(plain))
        qc = c.to_qiskit()
        (p,) = qc.parameters
        assert_equal_up_to_phase(qiskit_unitary(qc.assign_parameters({p: 0.4})), core_unitary(plain))


class TestIonQNativeRefusesControls:
    @pytest.mark.parametrize("kind, targets, params", [
        (GateType.X, [1], None), (GateType.H, [2], None), (GateType.CNOT, [1, 2], None),
        (GateType.GPI, [1], {"phi": 0.2}), (GateType.MS, [1, 2], None), (GateType.RZ, [2], {"angle": 0.1}),
    ], ids=["X", "H", "CNOT", "GPI", "MS", "RZ"])
    @pytest.mark.parametrize("optimize", [True, False])
    def test_controlled_gates_raise_naming_the_gate(self, kind, targets, params, optimize):
        c = UnifiedCircuit(3)
        c.add_gate(GateType.H, targets=[0])
        gate = c.add_gate(kind, targets=targets, parameters=params, controls=[0])
        with pytest.raises(ValueError) as info:
            c.to_ionq_native(optimize=optimize)
        assert str(info.value) == f"IonQ native gates cannot express a controlled gate: {gate!r}"
        assert "controls=[0]" in repr(gate)

    def test_decomposition_keeps_controlled_gates(self):
        c = UnifiedCircuit(2)
        gate = c.add_gate(GateType.X, targets=[1], controls=[0])
        native = IonQNativeConverter._decompose_to_native(c)
        assert native.gates == [gate] and native.gates[0] is gate


@pytest.mark.parametrize("seed", range(5))
def test_controlled_operations_are_placed_as_cirq_appends_them(seed):
    rng = np.random.default_rng(900 + seed)
    c = UnifiedCircuit(5)
    for _ in range(30):
        kind, params = EVERY_KIND[rng.integers(len(EVERY_KIND))]
        qubits = [int(q) for q in rng.permutation(5)]
        k = ARITY.get(kind, 1)
        n_controls = int(rng.integers(0, 5 - k + 1))
        c.add_gate(kind, targets=qubits[:k], parameters=params, controls=qubits[k:k + n_controls] or None)
    converted = c.to_cirq()
    appended = cirq.Circuit()
    for op in converted.all_operations():
        appended.append(op)
    assert converted == appended
    assert any(isinstance(op, cirq.ControlledOperation) for op in converted.all_operations())
    assert_equal_up_to_phase(cirq_unitary(converted, 5), core_unitary(c))
