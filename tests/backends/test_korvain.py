"""The backend interface: records, enumerations, the abstract backend and the circuit builder."""

import asyncio
import dataclasses
import gc
import math
import pickle
import signal
import struct
import tracemalloc
import weakref

import numpy as np
import pytest

from lumenor.backends import korvain

from lumenor.backends.korvain import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    amplitude_encode_to_circuit,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)

GATE_VALUES = ["h", "x", "y", "z", "p", "s", "t", "rx", "ry", "rz", "cnot", "cz", "swap", "toffoli", "measure"]


def kinds_and_qubits(circuit):
    return [(g.gate_type, g.qubits) for g in circuit.gates]


class TestEnumerations:
    def test_gate_types_in_declaration_order(self):
        assert [m.value for m in GateType] == GATE_VALUES
        assert [m.name for m in GateType][:5] == ["HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "PHASE"]
        assert GateType("cnot") is GateType.CNOT and GateType("p") is GateType.PHASE
        assert GateType["MEASURE"].value == "measure"
        assert str(GateType.HADAMARD) == "GateType.HADAMARD"

    def test_backend_types(self):
        assert [(m.name, m.value) for m in BackendType] == [
            ("SIMULATOR", "simulator"), ("NOISY_SIMULATOR", "noisy_simulator"), ("QPU", "qpu"), ("MOCK", "mock")]

    def test_members_of_different_enumerations_never_equal(self):
        from lumenor.core import GateType as CoreGateType

        assert GateType.CNOT != CoreGateType.CNOT
        assert GateType.CNOT != "cnot"
        assert GateType.CNOT not in set(CoreGateType)

    def test_pickle_keeps_identity(self):
        assert pickle.loads(pickle.dumps(GateType.SWAP)) is GateType.SWAP


class TestGateAndCircuitRecords:
    @pytest.mark.parametrize(
        "gate, text",
        [
            (QuantumGate(GateType.HADAMARD, [0]), "h(0)"),
            (QuantumGate(GateType.CNOT, [0, 1]), "cnot(0,1)"),
            (QuantumGate(GateType.RX, [2], {"angle": 0.5}), "rx(2, params={'angle': 0.5})"),
            (QuantumGate(GateType.RZ, [1], {"angle": 3.0, "b": 1e-05}), "rz(1, params={'angle': 3.0, 'b': 1e-05})"),
            (QuantumGate(GateType.PAULI_X, [0], {}), "x(0)"),
            (QuantumGate(GateType.PAULI_Z, [0], None, "label"), "z(0)"),
        ],
    )
    def test_gate_text_form(self, gate, text):
        assert repr(gate) == text

    def test_circuit_text_form_depth_and_counts(self):
        c = QuantumCircuit(2)
        assert (repr(c), c.depth(), c.gate_count()) == ("QuantumCircuit(n_qubits=2, depth=0, gates=0)", 0, {})
        for g in [QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.CNOT, [0, 1])]:
            c.add_gate(g)
        assert repr(c) == "QuantumCircuit(n_qubits=2, depth=2, gates=2)"
        for g in [QuantumGate(GateType.HADAMARD, [1]), QuantumGate(GateType.MEASURE, [0]), QuantumGate(GateType.MEASURE, [1])]:
            c.add_gate(g)
        counts = c.gate_count()
        assert c.depth() == 5
        assert list(counts.items()) == [(GateType.HADAMARD, 2), (GateType.CNOT, 1), (GateType.MEASURE, 2)]

    @pytest.mark.parametrize("qubits", [[1, 0], [], [-1], [1]])
    def test_add_gate_accepts_qubits_below_the_register_size(self, qubits):
        c = QuantumCircuit(2)
        gate = QuantumGate(GateType.SWAP, qubits)
        c.add_gate(gate)
        assert c.gates[-1] is gate

    def test_add_gate_refuses_a_qubit_at_or_above_the_register_size(self):
        c = QuantumCircuit(2, [QuantumGate(GateType.HADAMARD, [0])])
        with pytest.raises(ValueError, match="^Gate acts on qubit 2 but circuit has only 2 qubits$"):
            c.add_gate(QuantumGate(GateType.CNOT, [0, 2]))
        assert len(c.gates) == 1

    def test_fresh_defaults_and_dataclass_behaviour(self):
        a, b = QuantumCircuit(1), QuantumCircuit(1)
        a.gates.append(1)
        a.metadata["k"] = 1
        assert b.gates == [] and b.metadata == {}
        assert QuantumCircuit(2, [], {}) == QuantumCircuit(n_qubits=2)
        assert [f.name for f in dataclasses.fields(QuantumGate)] == ["gate_type", "qubits", "parameters", "label"]
        assert QuantumGate(GateType.HADAMARD, [0]) == QuantumGate(gate_type=GateType.HADAMARD, qubits=[0])
        assert dataclasses.replace(QuantumGate(GateType.HADAMARD, [0]), qubits=[1]).qubits == [1]

    @pytest.mark.parametrize(
        "build",
        [
            lambda: QuantumGate(GateType.HADAMARD),
            lambda: QuantumGate(GateType.HADAMARD, [0], colour=1),
            lambda: ExecutionResult({}, {}),
            lambda: BackendCapabilities(5, backend_type=BackendType.MOCK),
            lambda: QuantumCircuit("2"),
            lambda: QuantumGate(GateType.HADAMARD, (0,)),
        ],
    )
    def test_missing_unknown_or_mistyped_fields_are_refused(self, build):
        with pytest.raises(TypeError):
            build()

    def test_integer_fields_convert_numbers(self):
        assert QuantumCircuit(2.7).n_qubits == 2
        assert ExecutionResult({}, {}, True).total_shots == 1


class TestExecutionResult:
    COUNTS = {"00": 480, "11": 480, "01": 40}

    @pytest.mark.parametrize(
        "n, expected",
        [
            (5, [("00", 480), ("11", 480), ("01", 40)]),
            (2, [("00", 480), ("11", 480)]),
            (0, []),
            (-1, [("00", 480), ("11", 480)]),
            (-5, []),
            (10**30, [("00", 480), ("11", 480), ("01", 40)]),
            (-(10**30), []),
            (2**63, [("00", 480), ("11", 480), ("01", 40)]),
        ],
    )
    def test_most_common(self, n, expected):
        r = ExecutionResult(dict(self.COUNTS), {}, 1000)
        assert r.most_common(n) == expected

    def test_most_common_is_stable_and_defaults_to_five(self):
        counts = {f"{i:03b}": (i % 3) for i in range(8)}
        r = ExecutionResult(counts, {}, 8)
        expected = sorted(counts.items(), key=lambda kv: kv[1], reverse=True)[:5]
        assert r.most_common() == expected

    def test_generic_text_form_and_defaults(self):
        r = ExecutionResult({"0": 1}, {"0": 1.0}, 1)
        assert (r.metadata, r.samples) == ({}, None)
        assert repr(r) == "ExecutionResult(counts={'0': 1}, probabilities={'0': 1.0}, total_shots=1, metadata={}, samples=None)"


class TestCapabilities:
    def test_defaults(self):
        caps = BackendCapabilities(5, [GateType.HADAMARD], BackendType.MOCK)
        assert caps.max_shots == 10000
        assert not any([caps.supports_mid_circuit_measurement, caps.supports_reset, caps.supports_batching,
                        caps.supports_shots, caps.supports_state_vector, caps.supports_density_matrix])
        assert (caps.native_gate_set, caps.connectivity, caps.native_gates) == (None, None, None)

    def test_supports_gate_reads_supported_gates_only(self):
        caps = BackendCapabilities(5, [GateType.HADAMARD], BackendType.QPU, native_gate_set=[GateType.RX])
        assert caps.supports_gate(GateType.HADAMARD)
        assert not caps.supports_gate(GateType.RX)


class Complete(QuantumBackend):
    def __init__(self, max_qubits=3, gates=(GateType.HADAMARD, GateType.CNOT, GateType.MEASURE)):
        self.caps = BackendCapabilities(max_qubits, list(gates), BackendType.SIMULATOR)

    async def initialize(self):
        return await super().initialize()

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        return ExecutionResult({"0": shots}, {"0": 1.0}, shots)

    def get_capabilities(self):
        return self.caps

    def get_backend_info(self):
        return {"name": "complete"}

    async def close(self):
        pass

    def is_available(self):
        return True


class TestAbstractBackend:
    def test_operations_in_order_and_abstract_set(self):
        assert QuantumBackend.__abstractmethods__ == frozenset(
            {"initialize", "execute_circuit", "get_capabilities", "get_backend_info", "close", "is_available"})
        for name in ["initialize", "execute_circuit", "close", "validate_circuit"]:
            assert asyncio.iscoroutinefunction(getattr(QuantumBackend, name)), name
        assert not asyncio.iscoroutinefunction(QuantumBackend.estimate_cost)

    def test_a_subclass_missing_one_operation_cannot_be_instantiated(self):
        class NoAvailability(Complete):
            pass

        del_names = {"is_available"}
        Missing = type("Missing", (QuantumBackend,), {k: v for k, v in vars(Complete).items() if k not in del_names})
        with pytest.raises(TypeError, match="is_available"):
            Missing()
        assert NoAvailability().is_available()

    def test_base_operations_return_none(self):
        backend = Complete()
        assert asyncio.run(backend.initialize()) is None
        assert QuantumBackend.get_capabilities(backend) is None
        assert asyncio.run(QuantumBackend.execute_circuit(backend, QuantumCircuit(1))) is None

    @pytest.mark.parametrize(
        "n_qubits, kinds, valid",
        [
            (3, [], True),
            (4, [], False),
            (3, [GateType.HADAMARD, GateType.CNOT], True),
            (2, [GateType.HADAMARD, GateType.RX], False),
        ],
    )
    def test_validate_circuit(self, n_qubits, kinds, valid):
        c = QuantumCircuit(n_qubits, [QuantumGate(k, [0]) for k in kinds])
        assert asyncio.run(Complete().validate_circuit(c)) is valid

    def test_measurements_missing_from_supported_gates_invalidate(self):
        backend = Complete(gates=[GateType.HADAMARD])
        assert asyncio.run(backend.validate_circuit(create_ghz_state_circuit(1))) is False

    def test_validate_passes_capability_errors_through(self):
        class Broken(Complete):
            def get_capabilities(self):
                raise KeyError("caps")

        with pytest.raises(KeyError, match="caps"):
            asyncio.run(Broken().validate_circuit(QuantumCircuit(1)))

    def test_provided_optimize_and_cost(self):
        backend = Complete()
        c = create_bell_state_circuit()
        gates = list(c.gates)
        assert backend.optimize_circuit(c) is c and c.gates == gates
        assert backend.estimate_cost(c, 0) == 0.0 and backend.estimate_cost(c, shots=10**6) == 0.0
        with pytest.raises(TypeError):
            backend.estimate_cost(c)


class TestCircuitBuilder:
    def test_chained_gates_in_order(self):
        c = CircuitBuilder(3).h(0).cnot(0, 1).rz(2, 0.5).build()
        assert kinds_and_qubits(c) == [(GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.RZ, [2])]
        assert c.gates[2].parameters == {"angle": 0.5}
        assert all(g.label is None for g in c.gates) and c.gates[0].parameters is None

    @pytest.mark.parametrize(
        "method, args, kind, qubits",
        [
            ("h", (0,), GateType.HADAMARD, [0]), ("x", (1,), GateType.PAULI_X, [1]),
            ("y", (0,), GateType.PAULI_Y, [0]), ("z", (1,), GateType.PAULI_Z, [1]),
            ("cnot", (1, 0), GateType.CNOT, [1, 0]), ("cz", (0, 1), GateType.CZ, [0, 1]),
            ("swap", (1, 0), GateType.SWAP, [1, 0]), ("rx", (1, 2), GateType.RX, [1]),
            ("ry", (0, -1.5), GateType.RY, [0]),
        ],
    )
    def test_each_gate_method(self, method, args, kind, qubits):
        b = CircuitBuilder(2)
        assert getattr(b, method)(*args) is b
        gate = b.circuit.gates[-1]
        assert (gate.gate_type, gate.qubits) == (kind, qubits)

    def test_angles_are_floats_as_given(self):
        c = CircuitBuilder(1).rx(0, 1).ry(qubit=0, angle=math.pi).build()
        assert c.gates[0].parameters == {"angle": 1.0} and type(c.gates[0].parameters["angle"]) is float
        assert c.gates[1].parameters["angle"] == math.pi

    def test_qubit_numbers_are_truncated(self):
        c = CircuitBuilder(2).cnot(1.7, 0.2).h(1.9).build()
        assert kinds_and_qubits(c) == [(GateType.CNOT, [1, 0]), (GateType.HADAMARD, [1])]
        assert CircuitBuilder(2.9).circuit.n_qubits == 2

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda b: b.h("0"), "Argument 'qubit' has incorrect type (expected int, got str)"),
            (lambda b: b.cnot(0, None), "Argument 'target' has incorrect type (expected int, got NoneType)"),
            (lambda b: b.swap([0], 1), "Argument 'qubit1' has incorrect type (expected int, got list)"),
            (lambda b: CircuitBuilder("3"), "Argument 'n_qubits' has incorrect type (expected int, got str)"),
        ],
    )
    def test_bad_qubit_arguments(self, call, message):
        b = CircuitBuilder(3)
        with pytest.raises(TypeError) as info:
            call(b)
        assert str(info.value) == message
        assert b.circuit.gates == []

    def test_bad_angle_gets_the_interpreter_error(self):
        with pytest.raises(TypeError, match="must be real number"):
            CircuitBuilder(1).rx(0, "a")

    def test_out_of_range_gate_keeps_earlier_gates(self):
        b = CircuitBuilder(3).h(0)
        with pytest.raises(ValueError, match="Gate acts on qubit 3 but circuit has only 3 qubits"):
            b.h(3)
        with pytest.raises(ValueError):
            b.measure(0, 1, 5, 2)
        assert [g.qubits for g in b.circuit.gates] == [[0], [0], [1]]

    def test_measurements(self):
        b = CircuitBuilder(3)
        assert b.measure() is b and b.circuit.gates == []
        b.measure_all().measure_all()
        assert [g.qubits for g in b.circuit.gates] == [[0], [1], [2]] * 2
        c = CircuitBuilder(3).measure(2, 0).build()
        assert kinds_and_qubits(c) == [(GateType.MEASURE, [2]), (GateType.MEASURE, [0])]
        assert CircuitBuilder(0).measure_all().build().gates == []

    def test_build_returns_the_builders_own_circuit(self):
        b = CircuitBuilder(2)
        c = b.build()
        assert c is b.circuit is b.build()
        b.h(1)
        assert len(c.gates) == 1

    def test_wrong_calls(self):
        with pytest.raises(TypeError):
            CircuitBuilder(2).h()
        with pytest.raises(TypeError):
            CircuitBuilder(2).h(0, 1)
        with pytest.raises(TypeError):
            CircuitBuilder(2).measure(qubits=[0])


def program(*records):
    """A packed gate program: (operation code, first qubit, second qubit, angle) per gate, codes
    in the builder's method order h x y z rx ry rz cnot cz swap measure."""
    return b"".join(struct.pack("=qqdII", q0, q1, angle, op, 0) for op, q0, q1, angle in records)


OPS = {name: code for code, name in enumerate(["h", "x", "y", "z", "rx", "ry", "rz", "cnot", "cz", "swap", "measure"])}


class TestBulkAppend:
    def test_every_operation_writes_the_gate_of_its_method(self):
        b = CircuitBuilder(3)
        assert b._append_gates(program(
            (OPS["h"], 0, 9, 1.0), (OPS["x"], 1, 0, 0), (OPS["y"], 2, 0, 0), (OPS["z"], 0, 0, 0),
            (OPS["rx"], 1, 0, 0.25), (OPS["ry"], 2, 0, -1.5), (OPS["rz"], 0, 0, 3.0),
            (OPS["cnot"], 2, 0, 0), (OPS["cz"], 0, 1, 0), (OPS["swap"], 1, 2, 0), (OPS["measure"], 2, 0, 0),
        )) is b
        c = b.circuit
        assert kinds_and_qubits(c) == [
            (GateType.HADAMARD, [0]), (GateType.PAULI_X, [1]), (GateType.PAULI_Y, [2]), (GateType.PAULI_Z, [0]),
            (GateType.RX, [1]), (GateType.RY, [2]), (GateType.RZ, [0]),
            (GateType.CNOT, [2, 0]), (GateType.CZ, [0, 1]), (GateType.SWAP, [1, 2]), (GateType.MEASURE, [2])]
        assert [g.parameters for g in c.gates] == [None] * 4 + [{"angle": 0.25}, {"angle": -1.5}, {"angle": 3.0}] + [None] * 4
        assert all(type(g) is QuantumGate and g.label is None for g in c.gates)
        assert [repr(g) for g in c.gates[4:8]] == [
            "rx(1, params={'angle': 0.25})", "ry(2, params={'angle': -1.5})", "rz(0, params={'angle': 3.0})", "cnot(2,0)"]

    def test_gates_are_separate_mutable_records_in_the_users_list(self):
        b = CircuitBuilder(2).h(0)
        b._append_gates(program((OPS["ry"], 0, 0, 0.5), (OPS["ry"], 1, 0, 0.5), (OPS["cnot"], 0, 1, 0)))
        b.x(1)
        gates = b.circuit.gates
        assert [g.gate_type.value for g in gates] == ["h", "ry", "ry", "cnot", "x"]
        gates[1].parameters["angle"] = 2.0
        gates[1].qubits.append(1)
        gates[3].qubits[0] = 1
        assert gates[2].parameters == {"angle": 0.5} and gates[2].qubits == [1]
        assert gates[1].qubits == [0, 1] and gates[3].qubits == [1, 1]
        gates.reverse()
        assert [g.gate_type.value for g in b.circuit.gates] == ["x", "cnot", "ry", "ry", "h"]

    def test_a_refused_gate_raises_after_the_gates_before_it(self):
        b = CircuitBuilder(2)
        with pytest.raises(ValueError, match="^Gate acts on qubit 2 but circuit has only 2 qubits$"):
            b._append_gates(program((OPS["h"], 0, 0, 0), (OPS["cnot"], 1, -3, 0), (OPS["cnot"], 0, 2, 0), (OPS["h"], 1, 0, 0)))
        assert kinds_and_qubits(b.circuit) == [(GateType.HADAMARD, [0]), (GateType.CNOT, [1, -3])]

    def test_the_circuit_the_builder_holds_at_the_call(self):
        b = CircuitBuilder(1)
        first = b.build()
        b.circuit = QuantumCircuit(4)
        b._append_gates(program((OPS["swap"], 3, 0, 0)))
        assert first.gates == [] and kinds_and_qubits(b.circuit) == [(GateType.SWAP, [3, 0])]
        # A register size that is no plain int is compared as add_gate compares it.
        b.circuit.n_qubits = 2.5
        b._append_gates(program((OPS["h"], 2, 0, 0)))
        with pytest.raises(ValueError, match="Gate acts on qubit 3 but circuit has only 2.5 qubits"):
            b._append_gates(program((OPS["h"], 3, 0, 0)))
        assert len(b.circuit.gates) == 2

    def test_other_buffers_and_empty_programs(self):
        b = CircuitBuilder(2)
        assert b._append_gates(b"") is b and b.circuit.gates == []
        b._append_gates(bytearray(program((OPS["h"], 1, 0, 0))))
        b._append_gates(memoryview(program((OPS["x"], 0, 0, 0))))
        assert kinds_and_qubits(b.circuit) == [(GateType.HADAMARD, [1]), (GateType.PAULI_X, [0])]

    @pytest.mark.parametrize(
        "arg, error, message",
        [
            ("abc", TypeError, "Argument 'program' has incorrect type (expected bytes-like object, got str)"),
            (None, TypeError, "Argument 'program' has incorrect type (expected bytes-like object, got NoneType)"),
            (b"\0" * 33, ValueError, "a gate program is a whole number of 32-byte records, got 33 bytes"),
            (program((0, 0, 0, 0), (11, 0, 0, 0)), ValueError, "gate record 1 names no builder operation (11)"),
            (program((2**32 - 1, 0, 0, 0)), ValueError, "gate record 0 names no builder operation (4294967295)"),
        ],
    )
    def test_bad_programs(self, arg, error, message):
        b = CircuitBuilder(2)
        with pytest.raises(error) as info:
            b._append_gates(arg)
        assert str(info.value) == message
        assert len(b.circuit.gates) == (1 if message.startswith("gate record 1") else 0)


def counts(*sizes):
    return np.array(sizes, dtype=np.int64)


class TestBulkCircuits:
    def test_circuits_as_the_builder_writes_them(self):
        prog = program((OPS["h"], 0, 0, 0), (OPS["rz"], 1, 0, 0.5), (OPS["cnot"], 1, 0, 0),
                       (OPS["ry"], 2, 0, -0.25), (OPS["measure"], 2, 0, 0))
        out = korvain._build_circuits(3, prog, counts(3, 0, 2))
        assert type(out) is list and [type(c) for c in out] == [QuantumCircuit] * 3
        assert [c.n_qubits for c in out] == [3, 3, 3] and [c.metadata for c in out] == [{}, {}, {}]
        assert kinds_and_qubits(out[0]) == [(GateType.HADAMARD, [0]), (GateType.RZ, [1]), (GateType.CNOT, [1, 0])]
        assert out[1].gates == []
        assert kinds_and_qubits(out[2]) == [(GateType.RY, [2]), (GateType.MEASURE, [2])]
        assert [g.parameters for g in out[0].gates + out[2].gates] == [None, {"angle": 0.5}, None, {"angle": -0.25}, None]
        assert all(type(g) is QuantumGate and g.label is None for c in out for g in c.gates)
        # The circuits take gates as any other: add_gate and the builder's methods.
        out[1].add_gate(QuantumGate(GateType.PAULI_X, [2]))
        with pytest.raises(ValueError, match="^Gate acts on qubit 3 but circuit has only 3 qubits$"):
            out[1].add_gate(QuantumGate(GateType.PAULI_X, [3]))
        assert len(out[1].gates) == 1

    def test_equal_angles_stay_separate_dictionaries(self):
        out = korvain._build_circuits(2, program(*[(OPS["rx"], q % 2, 0, 0.75) for q in range(4)]), counts(2, 2))
        dicts = [g.parameters for c in out for g in c.gates]
        assert dicts == [{"angle": 0.75}] * 4 and len({id(d) for d in dicts}) == 4
        dicts[0]["angle"] = 1.0
        out[0].gates[1].qubits.append(0)
        assert dicts[1:] == [{"angle": 0.75}] * 3 and out[1].gates[1].qubits == [1]

    @pytest.mark.parametrize("n, prog, sizes, error, message", [
        (2, program((OPS["h"], 1, 0, 0), (OPS["swap"], 0, 2, 0)), counts(1, 1), ValueError,
         "Gate acts on qubit 2 but circuit has only 2 qubits"),
        ("2", b"", counts(), TypeError, "Argument 'n_qubits' has incorrect type (expected int, got str)"),
        (2, "abc", counts(), TypeError, "Argument 'program' has incorrect type (expected bytes-like object, got str)"),
        (2, b"", [0], TypeError, "Argument 'counts' has incorrect type (expected bytes-like object, got list)"),
        (2, program((OPS["h"], 0, 0, 0)), counts(2), ValueError, "the counts name more gates than the program holds"),
        (2, program((OPS["h"], 0, 0, 0)), counts(-1, 2), ValueError, "the counts name a negative number of gates"),
        (2, program((OPS["h"], 0, 0, 0), (OPS["h"], 1, 0, 0)), counts(1), ValueError,
         "the counts cover 1 of the program's 2 gates"),
        (2, b"", b"\0" * 3, ValueError, "a count list is a whole number of 8-byte records, got 3 bytes"),
        (2, program((11, 0, 0, 0)), counts(1), ValueError, "gate record 0 names no builder operation (11)"),
    ])
    def test_bad_calls_return_no_circuit(self, n, prog, sizes, error, message):
        with pytest.raises(error) as info:
            korvain._build_circuits(n, prog, sizes)
        assert str(info.value) == message

    def test_register_sizes_as_the_builder_takes_them(self):
        assert korvain._build_circuits(2.9, program((OPS["x"], 1, 0, 0)), counts(1))[0].n_qubits == 2
        big = korvain._build_circuits(10**30, program((OPS["x"], 2**62, 0, 0)), counts(1))[0]
        assert big.n_qubits == 10**30 and big.gates[0].qubits == [2**62]
        with pytest.raises(ValueError, match="^Gate acts on qubit 0 but circuit has only -10+ qubits$"):
            korvain._build_circuits(-10**30, program((OPS["x"], 0, 0, 0)), counts(1))
        assert korvain._build_circuits(-1, program((OPS["cz"], -2, -5, 0)), counts(1))[0].gates[0].qubits == [-2, -5]


def add_gate_to_a_circuit(n, qubits):
    c = QuantumCircuit(n)
    c.add_gate(QuantumGate(GateType.CNOT, qubits))
    return c


def written_by_the_builder(write, hold_the_list=False):
    """The circuit that `write(builder, qubits)` leaves, its gate list held meanwhile when asked
    (the builder then writes gate objects into it)."""
    def run(n, qubits):
        b = CircuitBuilder(n)
        held = b.circuit.gates if hold_the_list else None
        write(b, qubits)
        assert held is None or held is b.circuit.gates
        return b.circuit
    return run


REGISTER_PATHS = {
    "add_gate": add_gate_to_a_circuit,
    "gate method": written_by_the_builder(lambda b, qs: b.cnot(*qs)),
    "gate method, list held": written_by_the_builder(lambda b, qs: b.cnot(*qs), hold_the_list=True),
    "bulk": written_by_the_builder(lambda b, qs: b._append_gates(program((OPS["cnot"], *qs, 0)))),
    "bulk, list held": written_by_the_builder(lambda b, qs: b._append_gates(program((OPS["cnot"], *qs, 0))),
                                              hold_the_list=True),
    "bulk circuits": lambda n, qs: korvain._build_circuits(n, program((OPS["cnot"], *qs, 0)), counts(1))[0],
}


class TestRegisterCheckAtTheEdgesOfInt64:
    """Every path that writes a gate takes or refuses it as add_gate does, by whether its highest
    qubit lies below n_qubits, compared exactly however large either is."""

    @pytest.mark.parametrize("path", REGISTER_PATHS.values(), ids=REGISTER_PATHS.keys())
    @pytest.mark.parametrize("n, qubits, refused", [
        (2**63, [2**63 - 1, 0], False),
        (2**64, [-1, 2**63 - 1], False),
        (-2**63 + 1, [-2**63, -2**63], False),
        (2**63 - 1, [0, 2**63 - 1], True),
        (-2**63 + 1, [-2**63 + 1, -2**63], True),
        (-2**63 - 1, [-2**63, -2**63], True),
    ])
    def test_a_gate_is_taken_when_its_highest_qubit_is_below_the_register_size(self, path, n, qubits, refused):
        if refused:
            with pytest.raises(ValueError) as info:
                path(n, qubits)
            assert str(info.value) == f"Gate acts on qubit {max(qubits)} but circuit has only {n} qubits"
        else:
            assert kinds_and_qubits(path(n, qubits)) == [(GateType.CNOT, qubits)]


def written_gates():
    """A circuit written through every path of the builder, and the same gates as objects."""
    b = CircuitBuilder(3).h(0).rx(1, 0.5).cnot(0, 2)
    b._append_gates(program((OPS["ry"], 2, 0, -0.25), (OPS["swap"], 1, 2, 0), (OPS["rz"], 0, 0, 0.5)))
    b.measure(0, 1).measure_all()
    expected = QuantumCircuit(3)
    for kind, qubits, params in [
            (GateType.HADAMARD, [0], None), (GateType.RX, [1], {"angle": 0.5}), (GateType.CNOT, [0, 2], None),
            (GateType.RY, [2], {"angle": -0.25}), (GateType.SWAP, [1, 2], None), (GateType.RZ, [0], {"angle": 0.5}),
            (GateType.MEASURE, [0], None), (GateType.MEASURE, [1], None),
            (GateType.MEASURE, [0], None), (GateType.MEASURE, [1], None), (GateType.MEASURE, [2], None)]:
        expected.add_gate(QuantumGate(kind, qubits, params))
    return b, expected


class TestGatesReadLater:
    """Gates the builder writes are made when the circuit's gates are first read."""

    @pytest.mark.parametrize("read", [
        lambda c: c.gates,
        lambda c: c.gates if c == written_gates()[1] else None,
        lambda c: pickle.loads(pickle.dumps(c)).gates,
        lambda c: __import__("copy").copy(c).gates,
        lambda c: __import__("copy").deepcopy(c).gates,
        lambda c: dataclasses.replace(c).gates,
        lambda c: dataclasses.asdict(c)["gates"],
        lambda c: dataclasses.astuple(c)[1],
    ], ids=["attribute", "equality", "pickle", "copy", "deepcopy", "replace", "asdict", "astuple"])
    def test_every_read_sees_the_written_gates(self, read):
        b, expected = written_gates()
        assert read(b.circuit) == read(expected)
        assert b.circuit == expected and expected == b.circuit
        assert all(type(g) is QuantumGate for g in b.circuit.gates)

    def test_counts_and_text_need_no_read_and_agree_after_one(self):
        b, expected = written_gates()
        c = b.circuit
        before = (c.depth(), repr(c))
        assert before == (11, "QuantumCircuit(n_qubits=3, depth=11, gates=11)")
        assert list(c.gate_count().items()) == list(expected.gate_count().items())
        assert (c.depth(), repr(c)) == before

    def test_writes_reads_and_in_place_changes_keep_their_order(self):
        b = CircuitBuilder(2).h(0)
        gates = b.circuit.gates
        b.x(1)  # the list is held: the gate goes into it at once
        assert [g.gate_type for g in gates] == [GateType.HADAMARD, GateType.PAULI_X]
        gates.reverse()
        del gates
        b.cz(0, 1)._append_gates(program((OPS["y"], 0, 0, 0)))
        b.circuit.add_gate(QuantumGate(GateType.SWAP, [1, 0]))
        b.z(1)
        assert kinds_and_qubits(b.circuit) == [
            (GateType.PAULI_X, [1]), (GateType.HADAMARD, [0]), (GateType.CZ, [0, 1]), (GateType.PAULI_Y, [0]),
            (GateType.SWAP, [1, 0]), (GateType.PAULI_Z, [1])]
        b.circuit.gates[2].qubits.append(5)
        assert b.circuit.gates[2].qubits == [0, 1, 5]

    @pytest.mark.parametrize("write", [
        lambda b: b.cnot(0, 1),
        lambda b: b._append_gates(program((OPS["cnot"], 0, 1, 0))),
    ], ids=["gate method", "bulk"])
    @pytest.mark.parametrize("first", [
        lambda: CircuitBuilder(2),
        lambda: CircuitBuilder(2).h(0),
        lambda: korvain._build_circuits(2, program((OPS["h"], 0, 0, 0)), counts(1))[0],
    ], ids=["empty", "one gate", "bulk circuit"])
    def test_a_list_reached_through_the_collector_keeps_the_order(self, first, write):
        made = first()
        b = made if isinstance(made, CircuitBuilder) else CircuitBuilder(2)
        if not isinstance(made, CircuitBuilder):
            b.circuit = made
        before = b.circuit.depth()  # counted without reading the gates
        # every list that the collector hands out from the circuit or what the circuit holds
        reached = [o for o in gc.get_referents(b.circuit) if type(o) is list]
        reached += [o for holder in gc.get_referents(b.circuit) for o in gc.get_referents(holder) if type(o) is list]
        extra = QuantumGate(GateType.PAULI_X, [1])
        for lst in reached:
            lst.append(extra)
        write(b)
        expected = [(GateType.HADAMARD, [0])] * before + [(GateType.PAULI_X, [1])] * bool(reached) + [(GateType.CNOT, [0, 1])]
        assert kinds_and_qubits(b.circuit) == expected
        assert all(lst is b.circuit.gates for lst in reached)

    def test_a_cycle_through_gates_not_yet_read_is_freed(self):
        class Probe:
            pass
        probe = Probe()
        alive = weakref.ref(probe)
        b = CircuitBuilder(2).h(0)
        b.circuit.metadata["probe"] = probe
        b.circuit.gates  # read: the next gates wait in the list taken in again
        b.circuit.add_gate(QuantumGate(GateType.PAULI_X, [1], {"circuit": b.circuit}))
        b.h(1)
        probe.circuit = b.circuit
        del b, probe
        gc.collect()
        assert alive() is None

    def test_a_list_shared_with_a_copy_takes_later_gates_at_once(self):
        import copy
        b = CircuitBuilder(2).h(0)
        shallow = copy.copy(b.circuit)
        b.x(1)._append_gates(program((OPS["z"], 0, 0, 0)))
        assert shallow.gates is b.circuit.gates
        assert kinds_and_qubits(shallow) == [(GateType.HADAMARD, [0]), (GateType.PAULI_X, [1]), (GateType.PAULI_Z, [0])]

    def test_replacing_the_gates_drops_those_not_yet_read(self):
        b = CircuitBuilder(2).h(0).h(1)
        b.circuit.gates = [QuantumGate(GateType.PAULI_X, [0])]
        b.cnot(0, 1)
        assert kinds_and_qubits(b.circuit) == [(GateType.PAULI_X, [0]), (GateType.CNOT, [0, 1])]
        b.h(0)
        del b.circuit.gates
        with pytest.raises(AttributeError):
            b.circuit.gates
        assert QuantumCircuit.gates.__name__ == "gates" and QuantumCircuit.gates.__objclass__ is QuantumCircuit

    def test_other_circuits_and_qubit_objects_take_gate_objects(self):
        class Circuit(QuantumCircuit):
            pass

        class Qubit(int):
            pass

        b = CircuitBuilder(2)
        b.circuit = Circuit(2)
        b.h(0)._append_gates(program((OPS["x"], 1, 0, 0)))
        assert type(b.circuit) is Circuit and kinds_and_qubits(b.circuit) == [(GateType.HADAMARD, [0]), (GateType.PAULI_X, [1])]
        b = CircuitBuilder(2).measure(Qubit(1), 0)
        assert [type(q) for g in b.circuit.gates for q in g.qubits] == [Qubit, int]
        with pytest.raises(ValueError, match="^Gate acts on qubit 7 but circuit has only 2 qubits$"):
            b.measure(7)
        with pytest.raises(ValueError, match="^Gate acts on qubit 2 but circuit has only 2 qubits$"):
            b.cnot(2, 1)
        assert len(b.circuit.gates) == 2

    @staticmethod
    def read_with_handler(circuit, action):
        """Reads circuit.gates while a timer's signal handler runs `action` once, most likely
        while the gates are being made (any earlier, and it reads them all itself)."""
        done = []

        def handler(signum, frame):
            if not done:
                done.append(True)
                action(circuit)

        previous = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
            gates = circuit.gates
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        return gates, done

    def test_a_signal_handler_that_reads_and_adds_gates_while_they_are_made(self):
        n = 100_000
        seen = []

        def action(c):
            seen.append(len(c.gates))
            c.add_gate(QuantumGate(GateType.PAULI_Z, [0]))
        c = create_ghz_state_circuit(n)
        gates, done = self.read_with_handler(c, action)
        if not done:
            pytest.skip("the timer's signal came after the gates were made")
        assert seen == [2 * n] and gates is c.gates
        assert kinds_and_qubits(c) == ([(GateType.HADAMARD, [0])] + [(GateType.CNOT, [i, i + 1]) for i in range(n - 1)]
                                       + [(GateType.MEASURE, [i]) for i in range(n)] + [(GateType.PAULI_Z, [0])])

    def test_a_signal_handler_that_replaces_the_gates_while_they_are_made(self):
        def action(c):
            c.gates = ["replaced"]
        c = create_ghz_state_circuit(100_000)
        gates, done = self.read_with_handler(c, action)
        if not done:
            pytest.skip("the timer's signal came after the gates were made")
        assert gates == ["replaced"] and c.gates == ["replaced"]


class TestReadyMadeCircuits:
    def test_bell(self):
        c = create_bell_state_circuit()
        assert c.n_qubits == 2
        assert kinds_and_qubits(c) == [(GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]),
                                       (GateType.MEASURE, [0]), (GateType.MEASURE, [1])]
        assert create_bell_state_circuit() is not c

    def test_ghz(self):
        assert kinds_and_qubits(create_ghz_state_circuit(3)) == [
            (GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.CNOT, [1, 2]),
            (GateType.MEASURE, [0]), (GateType.MEASURE, [1]), (GateType.MEASURE, [2])]
        assert kinds_and_qubits(create_ghz_state_circuit(1)) == [(GateType.HADAMARD, [0]), (GateType.MEASURE, [0])]
        assert len(create_ghz_state_circuit(4).gates) == 8
        assert create_ghz_state_circuit(3.9).n_qubits == 3

    @pytest.mark.parametrize("n", [0, -2])
    def test_ghz_without_qubits_fails_in_add_gate(self, n):
        with pytest.raises(ValueError, match=f"Gate acts on qubit 0 but circuit has only {n} qubits"):
            create_ghz_state_circuit(n)

    def test_ghz_type_error(self):
        with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type \\(expected int, got str\\)"):
            create_ghz_state_circuit("3")

    @pytest.mark.parametrize("build", [create_ghz_state_circuit, lambda n: CircuitBuilder(n).measure_all()])
    def test_more_gates_than_memory_holds_raise_memory_error_at_once(self, build):
        with pytest.raises(MemoryError, match=r"^a circuit of \d+ gates needs about .* of memory are available$"):
            build(2**40)

    def test_a_signal_interrupts_a_long_build(self):
        # The handler sees how much of the gate list exists when it runs: the gates of a long
        # circuit are made when they are first read, and that stops early on a signal.
        def traced():
            return tracemalloc.get_traced_memory()[0]

        seen = []

        def interrupt(signum, frame):
            seen.append(traced())
            raise KeyboardInterrupt

        n = 200_000
        c = create_ghz_state_circuit(n)
        assert c.depth() == 2 * n and repr(c) == f"QuantumCircuit(n_qubits={n}, depth={2 * n}, gates={2 * n})"
        previous = signal.signal(signal.SIGALRM, interrupt)
        tracemalloc.start()
        try:
            base = traced()
            with pytest.raises(KeyboardInterrupt):
                signal.setitimer(signal.ITIMER_REAL, 0.01)
                c.gates
                signal.setitimer(signal.ITIMER_REAL, 0)
            signal.setitimer(signal.ITIMER_REAL, 0)
            gates = c.gates  # the next read makes the rest
            whole_bytes = traced() - base
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
            tracemalloc.stop()
        assert seen and seen[0] - base < whole_bytes / 2
        expected = ([(GateType.HADAMARD, [0])] + [(GateType.CNOT, [i, i + 1]) for i in range(n - 1)]
                    + [(GateType.MEASURE, [i]) for i in range(n)])
        assert [(g.gate_type, g.qubits) for g in gates] == expected and c.gates is gates

    @pytest.mark.parametrize(
        "vector, n_qubits, rotations, cnots",
        [
            ([1.0], 0, [], []),
            ([3.0, 4.0], 1, [(0, 2 * math.asin(0.6))], []),
            ([1.0, 0, 0, 0], 2, [(0, math.pi)], [[0, 1]]),
            ([0.5, -0.5, 0.5, -0.5], 2, [(0, math.pi / 3), (1, math.pi / 3)], [[0, 1]]),
            ([1.0, 1, 1, 1, 1], 3, [(i, 2 * math.asin(1 / math.sqrt(5))) for i in range(3)], [[0, 1], [1, 2]]),
            ([1e-10, 1.0], 1, [], []),
        ],
    )
    def test_amplitude_encoding(self, vector, n_qubits, rotations, cnots):
        c = amplitude_encode_to_circuit(np.array(vector))
        assert c.n_qubits == n_qubits
        ry = [(g.qubits[0], g.parameters["angle"]) for g in c.gates if g.gate_type is GateType.RY]
        assert [q for q, _ in ry] == [q for q, _ in rotations]
        assert np.allclose([a for _, a in ry], [a for _, a in rotations])
        assert [g.qubits for g in c.gates if g.gate_type is GateType.CNOT] == cnots
        assert all(g.gate_type is not GateType.MEASURE for g in c.gates)

    def test_amplitude_encoding_edge_vectors(self):
        with pytest.raises(OverflowError), np.errstate(divide="ignore"):
            amplitude_encode_to_circuit(np.array([]))
        with np.errstate(invalid="ignore"):
            c = amplitude_encode_to_circuit(vector=np.zeros(4))
        assert kinds_and_qubits(c) == [(GateType.CNOT, [0, 1])]


class TestHostileInput:
    @pytest.mark.parametrize(
        "call",
        [
            lambda: CircuitBuilder(2).h(2**70),
            lambda: CircuitBuilder(float("nan")),
            lambda: CircuitBuilder(2).h(float("inf")),
            lambda: create_ghz_state_circuit(None),
            lambda: ExecutionResult(None, {}, 1),
            lambda: ExecutionResult({}, {}, 1).most_common("2"),
            lambda: amplitude_encode_to_circuit("abc"),
            lambda: amplitude_encode_to_circuit(None),
        ],
    )
    def test_rejected_without_crashing(self, call):
        with pytest.raises((TypeError, ValueError, OverflowError)):
            call()

    def test_cyclic_and_nested_values_are_stored_and_printed(self):
        cyclic = []
        cyclic.append(cyclic)
        gate = QuantumGate(GateType.HADAMARD, [cyclic])
        assert "[[...]]" in repr(gate)
        c = QuantumCircuit(2)
        with pytest.raises(TypeError):
            c.add_gate(QuantumGate(GateType.HADAMARD, [0, "a"]))
        assert c.gates == []
