"""The hardware-efficient layer: circuit layout, counts to probabilities, parameters, serialisation."""

import asyncio
import logging

import numpy as np
import pytest

from lumenor.backends import create_default_lithmar
from lumenor.backends.korvain import BackendCapabilities, GateType
from lumenor.ml.lorvent import HardwareEfficientLayerConfig, HardwareEfficientQuantumLayer
from odd_mappings import ListItems

LOGGER = "lumenor.ml.lorvent"


class Caps:
    """A backend stand-in that offers only capabilities (the circuit is never run)."""

    def __init__(self, connectivity=None):
        self.connectivity = connectivity
        self.calls = 0

    def get_capabilities(self):
        self.calls += 1
        return self

    async def execute_circuit(self, circuit, shots=1000, **kw):
        raise AssertionError("not run")


def layer(n=3, depth=2, connectivity=None, **kw):
    return HardwareEfficientQuantumLayer(n, depth, Caps(connectivity), **kw)


def cnots(circuit):
    return [tuple(g.qubits) for g in circuit.gates if g.gate_type == GateType.CNOT]


def kinds(circuit):
    return [g.gate_type.value for g in circuit.gates]


class TestCircuit:
    def test_linear_layout_and_angles(self):
        lay = layer(3, 2)
        c = lay.build_circuit()
        assert kinds(c) == (["ry", "rz"] * 3 + ["cnot"] * 2) * 2 + ["measure"] * 3
        assert cnots(c) == [(0, 1), (1, 2)] * 2
        angles = [g.parameters["angle"] for g in c.gates if g.gate_type in (GateType.RY, GateType.RZ)]
        assert angles == list(lay.parameters)
        assert [g.qubits for g in c.gates[-3:]] == [[0], [1], [2]]
        assert c.metadata == {"ansatz_type": "hardware_efficient", "hardware_efficient": True, "n_parameters": 12}

    @pytest.mark.parametrize("n,pattern,conn,pairs", [
        (2, "circular", None, [(0, 1), (1, 0)]),
        (1, "circular", None, []),
        (4, "full", None, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
        (3, "hardware_aware", [(0, 1), (1, 5), (2, 1)], [(0, 1), (2, 1)]),
        (3, "hardware_aware", None, []),
        (3, "hardware_aware", [], []),
        (3, "star", None, []),
    ])
    def test_entanglement(self, n, pattern, conn, pairs):
        c = layer(n, 1, conn, entanglement=pattern).build_circuit()
        assert cnots(c) == pairs

    def test_encoding(self):
        c = layer(4, 1).build_circuit(np.array([1.0, 2.0, 3.0]))
        enc = c.gates[:3]
        assert [g.qubits for g in enc] == [[0], [1], [2]] and c.gates[3].gate_type == GateType.RY
        np.testing.assert_allclose([g.parameters["angle"] for g in enc],
                                   [0, np.pi / (2 + 1e-8), 2 * np.pi / (2 + 1e-8)], rtol=1e-15)
        six = np.array([5.0, 1, 2, 3, 4, 0])
        c = layer(4, 0).build_circuit(six)
        np.testing.assert_allclose([g.parameters["angle"] for g in c.gates[:4]], six[:4] / (5 + 1e-8) * np.pi)
        c = layer(2, 0).build_circuit(np.array([7.0, 7.0]))
        assert [g.parameters["angle"] for g in c.gates[:2]] == [0.0, 0.0]

    def test_hadamard_basis_and_depth_zero(self):
        c = layer(2, 0, measurement_basis="hadamard").build_circuit()
        assert kinds(c) == ["h", "h", "measure", "measure"]
        assert layer(2, 0).n_parameters == 0 and len(layer(2, 0).parameters) == 0

    def test_reads_parameters_at_each_call_without_side_effects(self):
        lay = layer(2, 1)
        a, b = lay.build_circuit(), lay.build_circuit()
        assert a is not b and [g.parameters for g in a.gates] == [g.parameters for g in b.gates]
        lay.parameters = np.arange(4.0)
        assert [g.parameters["angle"] for g in lay.build_circuit().gates[:4]] == [0.0, 1.0, 2.0, 3.0]
        lay.parameters = np.arange(3.0)
        with pytest.raises(IndexError):
            lay.build_circuit()

    @pytest.mark.parametrize("make", [
        lambda v: v,                                 # float64 vector, read in one piece
        lambda v: v.astype(np.float32),              # other element types: read by index
        lambda v: np.repeat(v, 2)[::2],              # a strided view
        lambda v: [float(x) for x in v],             # a plain list
        lambda v: np.concatenate([v, [9.0, 9.0]]),   # longer than needed: the first entries
    ])
    @pytest.mark.parametrize("pattern", ["linear", "full", "hardware_aware"])
    def test_angles_follow_the_layout_of_any_parameter_vector(self, make, pattern):
        lay = layer(3, 2, [(0, 2)], entanglement=pattern)
        values = np.random.default_rng(3).uniform(-3, 3, 12)
        lay.parameters = make(values)
        c = lay.build_circuit()
        rot = [g for g in c.gates if g.gate_type in (GateType.RY, GateType.RZ)]
        expected = [float(x) for x in lay.parameters[:12]]
        assert [g.parameters["angle"] for g in rot] == expected
        assert [g.gate_type.value for g in rot] == ["ry", "rz"] * 6 and [g.qubits[0] for g in rot] == [0, 0, 1, 1, 2, 2] * 2
        per_layer = {"linear": [(0, 1), (1, 2)], "full": [(0, 1), (0, 2), (1, 2)], "hardware_aware": [(0, 2)]}[pattern]
        assert cnots(c) == per_layer * 2

    def test_every_gate_owns_its_lists_and_dictionaries(self):
        lay = layer(2, 2)
        lay.parameters = np.zeros(8)  # equal angles everywhere
        a, b = lay.build_circuit(), lay.build_circuit()
        a.gates[0].parameters["angle"] = 5.0
        a.gates[0].qubits.append(1)
        a.gates[4].qubits[0] = 1
        assert [g.parameters for g in a.gates[1:4]] == [{"angle": 0.0}] * 3
        assert b.gates[0].parameters == {"angle": 0.0} and b.gates[0].qubits == [0] and b.gates[4].qubits == [0, 1]
        assert len({id(g.qubits) for g in a.gates + b.gates}) == 2 * len(a.gates)
        assert a.metadata is not b.metadata and a.gates is not b.gates

    def test_settings_changed_between_calls(self):
        lay = layer(3, 1)
        lay.entanglement = "circular"
        assert cnots(lay.build_circuit()) == [(0, 1), (1, 2), (2, 0)]
        lay.n_qubits, lay.entanglement = 2, "full"
        c = lay.build_circuit()
        assert c.n_qubits == 2 and cnots(c) == [(0, 1)] and len(c.gates) == 4 + 1 + 2
        lay.n_qubits = "3"
        with pytest.raises(TypeError, match=r"^Argument 'n_qubits' has incorrect type \(expected int, got str\)$"):
            lay.build_circuit()

    def test_bad_inputs(self):
        with pytest.raises(ValueError):
            layer(2, 1).build_circuit(np.array([]))
        with pytest.raises(TypeError, match="n_qubits"):
            HardwareEfficientQuantumLayer(True, 1, Caps())
        with pytest.raises(TypeError, match="entanglement"):
            HardwareEfficientQuantumLayer(2, 1, Caps(), "x", 3)
        with pytest.raises(AttributeError):
            HardwareEfficientQuantumLayer(2, 1, object())
        with pytest.raises(TypeError, match="start_idx"):
            layer()._add_rotation_layer(None, 1.0)


def qiskit_state(circuit):
    """The state of a circuit's gates before its measurements, through Qiskit, as a numpy vector."""
    from qiskit import QuantumCircuit as QC
    from qiskit.quantum_info import Statevector

    qc = QC(circuit.n_qubits)
    for g in circuit.gates:
        t, q = g.gate_type, g.qubits
        if t is GateType.MEASURE:
            continue
        {GateType.RY: lambda: qc.ry(g.parameters["angle"], q[0]), GateType.RZ: lambda: qc.rz(g.parameters["angle"], q[0]),
         GateType.HADAMARD: lambda: qc.h(q[0]), GateType.CNOT: lambda: qc.cx(q[0], q[1])}[t]()
    return Statevector(qc).data


class TestCircuitAgainstQiskit:
    @pytest.mark.parametrize("n,depth,pattern,conn", [
        (8, 4, "linear", None),
        (4, 3, "full", None),
        (5, 2, "circular", None),
        (4, 2, "hardware_aware", [(0, 1), (3, 2), (1, 0), (2, 9)]),
    ])
    def test_state_matches_efficient_su2_with_the_same_angles(self, n, depth, pattern, conn):
        from qiskit.circuit.library import efficient_su2
        from qiskit.quantum_info import Statevector

        pairs = {"linear": [(i, i + 1) for i in range(n - 1)],
                 "full": [(i, j) for i in range(n) for j in range(i + 1, n)],
                 "circular": [(i, i + 1) for i in range(n - 1)] + [(n - 1, 0)],
                 "hardware_aware": [(0, 1), (3, 2), (1, 0)]}[pattern]
        lay = layer(n, depth, conn, entanglement=pattern)
        c = lay.build_circuit()
        assert [g.qubits for g in c.gates[-n:]] == [[q] for q in range(n)]
        assert [g.gate_type for g in c.gates[-n:]] == [GateType.MEASURE] * n
        # efficient_su2 takes a layer's RY angles for all qubits, then its RZ angles; the layer
        # interleaves them qubit by qubit.
        theta = np.asarray(lay.parameters).reshape(depth, n, 2).transpose(0, 2, 1).ravel()
        reference = efficient_su2(n, su2_gates=["ry", "rz"], entanglement=pairs, reps=depth,
                                  skip_final_rotation_layer=True)
        expected = Statevector(reference.assign_parameters(theta)).data
        np.testing.assert_allclose(qiskit_state(c), expected, atol=1e-12)

    def test_encoded_sample_and_hadamard_basis_against_numpy(self):
        lay = layer(3, 2, measurement_basis="hadamard")
        sample = np.array([0.3, -1.2, 2.5, 0.7])
        c = lay.build_circuit(sample)
        angles = (sample - sample.min()) / (sample.max() - sample.min() + 1e-8) * np.pi

        def ry(a):
            return np.array([[np.cos(a / 2), -np.sin(a / 2)], [np.sin(a / 2), np.cos(a / 2)]])

        def rz(a):
            return np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])

        def on(gate, q):  # Qiskit's order: qubit 0 is the least significant bit
            ops = [np.eye(2)] * 3
            ops[2 - q] = gate
            return np.kron(np.kron(ops[0], ops[1]), ops[2])

        def cnot(ctl, tgt):
            u = np.zeros((8, 8))
            for i in range(8):
                u[i ^ (1 << tgt) if (i >> ctl) & 1 else i, i] = 1
            return u

        psi = np.zeros(8, complex)
        psi[0] = 1
        for q in range(3):
            psi = on(ry(angles[q]), q) @ psi
        p = np.asarray(lay.parameters)
        for d in range(2):
            for q in range(3):
                psi = on(rz(p[6 * d + 2 * q + 1]), q) @ on(ry(p[6 * d + 2 * q]), q) @ psi
            psi = cnot(1, 2) @ cnot(0, 1) @ psi
        h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
        for q in range(3):
            psi = on(h, q) @ psi
        np.testing.assert_allclose(qiskit_state(c), psi, atol=1e-12)
        assert kinds(c)[:3] == ["ry"] * 3 and kinds(c)[-6:] == ["h"] * 3 + ["measure"] * 3

    def test_a_large_circuit_keeps_its_order_across_handovers(self):
        # 400 qubits, "full": 79 800 CNOTs in one layer, more than one handover to the builder.
        n = 400
        lay = layer(n, 1, entanglement="full")
        c = lay.build_circuit()
        assert len(c.gates) == 2 * n + n * (n - 1) // 2 + n
        got = cnots(c)
        assert got == [(i, j) for i in range(n) for j in range(i + 1, n)]
        assert [g.parameters["angle"] for g in c.gates[:2 * n]] == list(lay.parameters)


class TestLayerStepsOnOtherBuilders:
    class Recorder:
        """A builder of the caller's own: records the gate calls with their argument objects."""

        def __init__(self):
            self.calls = []

        def __getattr__(self, name):
            return lambda *args: self.calls.append((name, args))

    def test_a_builder_of_another_class_gets_each_call_with_the_callers_objects(self):
        lay = layer(2, 1, [(1.7, 0.2), (0, 1)], entanglement="hardware_aware")
        lay.parameters = [1, 2.5, np.float32(0.5), 4]
        rec = self.Recorder()
        assert lay._add_rotation_layer(rec, 0) == 4
        lay._add_entanglement_layer(rec)
        assert rec.calls == [("ry", (0, 1)), ("rz", (0, 2.5)), ("ry", (1, np.float32(0.5))), ("rz", (1, 4)),
                             ("cnot", (1.7, 0.2)), ("cnot", (0, 1))]
        assert type(rec.calls[0][1][1]) is int and type(rec.calls[4][1][0]) is float

    def test_a_builder_subclass_has_its_own_methods_called(self):
        from lumenor.backends.korvain import CircuitBuilder

        class Tagging(CircuitBuilder):
            def ry(self, qubit, angle):
                super().ry(qubit, angle)
                self.circuit.gates[-1].label = "tagged"
                return self

        b = Tagging(2)
        layer(2, 1)._add_rotation_layer(b, 0)
        assert [(g.gate_type.value, g.label) for g in b.circuit.gates] == [("ry", "tagged"), ("rz", None)] * 2

    def test_circuit_builder_gets_the_converted_values(self):
        from lumenor.backends.korvain import CircuitBuilder

        lay = layer(2, 1, [(1.7, 0.2), (-2**70, 1)], entanglement="hardware_aware")
        lay.parameters = [1, 2.5, np.float32(0.5), 4]
        b = CircuitBuilder(2)
        lay._add_rotation_layer(b, 0)
        lay._add_entanglement_layer(b)
        gates = b.circuit.gates
        assert [g.parameters["angle"] for g in gates[:4]] == [1.0, 2.5, 0.5, 4.0]
        assert all(type(g.parameters["angle"]) is float for g in gates[:4])
        assert cnots(b.circuit) == [(1, 0), (-2**70, 1)]

    @pytest.mark.parametrize("step, error, kept", [
        # The fourth angle is missing: the three before it are in the circuit.
        (lambda lay, b: lay._add_rotation_layer(b, 1), IndexError, ["ry", "rz", "ry"]),
        # A qubit the builder's register lacks: what came before it stays.
        (lambda lay, b: (setattr(lay, "n_qubits", 3), setattr(lay, "parameters", np.arange(6.0)),
                         lay._add_rotation_layer(b, 0)), ValueError, ["ry", "rz", "ry", "rz"]),
        # Read gate by gate, the missing angle comes before the qubit the register lacks.
        (lambda lay, b: (setattr(lay, "n_qubits", 3), lay._add_rotation_layer(b, 0)), IndexError, ["ry", "rz", "ry", "rz"]),
        (lambda lay, b: lay._add_entanglement_layer(b), TypeError, ["cnot"]),
        (lambda lay, b: (setattr(lay, "n_qubits", 3), lay._add_yostrelm(b, [0.0, 1.0, 2.0])), ValueError, ["ry", "ry"]),
    ])
    def test_a_failing_step_leaves_what_the_gate_calls_before_it_wrote(self, step, error, kept):
        from lumenor.backends.korvain import CircuitBuilder

        lay = layer(2, 1, [(0, 1), ("a", 0)], entanglement="hardware_aware")
        lay.parameters = np.arange(4.0)
        b = CircuitBuilder(2)
        with pytest.raises(error):
            step(lay, b)
        assert kinds(b.circuit) == kept

    def test_bad_connectivity_values_raise_the_builders_errors(self):
        class Below:
            """Compares below every register size, yet is no number."""

            def __lt__(self, other):
                return True

        with pytest.raises(TypeError, match="^Argument 'target' has incorrect type \\(expected int, got Below\\)$"):
            layer(2, 1, [(0, 1), (0, Below())], entanglement="hardware_aware").build_circuit()


class TestConstruction:
    def test_initial_parameters_follow_numpy_stream(self, caplog):
        np.random.seed(11)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            lay = layer(4, 3)
        np.random.seed(11)
        limit = np.sqrt(6.0 / 5)
        np.testing.assert_array_equal(lay.parameters, np.random.uniform(-limit, limit, 24))
        assert lay.parameters.dtype == np.float64 and lay.backend_caps.calls == 1
        assert ("Created hardware-efficient layer: 4 qubits, depth 3, 24 parameters (33% reduction from standard)"
                in caplog.messages)

    def test_config_record(self):
        c = HardwareEfficientLayerConfig(2, 3)
        assert (c.entanglement, c.rotation_gates, c.measurement_basis, c.trainable, c.use_hardware_topology) == (
            "hardware_aware", "ry_rz", "computational", True, True)
        with pytest.raises(TypeError):
            HardwareEfficientLayerConfig(2)


class Result:
    def __init__(self, counts, total):
        self.counts, self.total_shots = counts, total


class TestMeasurements:
    @pytest.mark.parametrize("counts,total,expected", [
        ({"00": 600, "11": 400}, 1000, [0.6, 0, 0, 0.4]),
        ({"01": 250, "10": 750}, 1000, [0, 0.25, 0.75, 0]),
        ({3: 10, 0: 30}, 40, [0.75, 0, 0, 0.25]),
        ({"00": 900}, 1000, [0.9, 0, 0, 0]),
    ])
    def test_counts_to_frequencies(self, counts, total, expected):
        np.testing.assert_allclose(layer(2, 1)._process_measurements(Result(counts, total)), expected)

    @pytest.mark.parametrize("counts,total,error", [
        ({"0x": 1}, 1, ValueError), ({"111": 1}, 1, IndexError), ({"00": 1}, 0, ZeroDivisionError)])
    def test_bad_counts(self, counts, total, error):
        with pytest.raises(error):
            layer(2, 1)._process_measurements(Result(counts, total))

    def test_four_qubits_give_sixteen_entries(self):
        assert layer(4, 1)._process_measurements(Result({"0101": 1}, 1)).shape == (16,)

    def test_counts_whose_items_are_lists(self):
        out = layer(2, 1)._process_measurements(Result(ListItems({"00": 3, "11": 1}), 4))
        np.testing.assert_allclose(out, [0.75, 0, 0, 0.25])

    def test_forward_on_the_mock_backend(self):
        backend = create_default_lithmar().get_backend("mock_ideal")
        lay = HardwareEfficientQuantumLayer(3, 2, backend)
        out = asyncio.run(lay.forward(np.array([0.1, 0.5, 0.9]), shots=500))
        assert out.shape == (8,) and abs(out.sum() - 1) < 1e-9

    def test_forward_shots_must_be_int(self):
        with pytest.raises(TypeError, match="shots"):
            layer().forward(None, shots=1.5)


class TestParameters:
    def test_update_keeps_frozen_and_takes_the_vector(self, caplog):
        lay = layer(2, 2)
        old = lay.parameters.copy()
        with caplog.at_level(logging.INFO, logger=LOGGER):
            lay.freeze_parameters([0, 1])
            lay.freeze_parameters([2, 2])
        assert "Froze 2 parameters" in caplog.messages
        assert lay.get_trainable_parameter_count() == 5 and lay.get_parameter_count() == 8
        v = np.full(8, 9.0)
        lay.update_parameters(v)
        assert lay.parameters is v and list(v[:3]) == list(old[:3]) and v[3] == 9.0
        assert len(lay._param_history) == 1 and np.array_equal(lay._param_history[0], old)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            lay.unfreeze_all()
        assert "Unfroze all parameters" in caplog.messages and lay.get_trainable_parameter_count() == 8

    def test_wrong_length_and_bad_index(self):
        lay = layer(4, 3)
        before = lay.parameters
        with pytest.raises(ValueError, match="^Expected 24 parameters, got 23$"):
            lay.update_parameters(np.zeros(23))
        lay.freeze_parameters([99])
        assert lay.get_trainable_parameter_count() == 23
        with pytest.raises(IndexError):
            lay.update_parameters(np.zeros(24))
        assert lay.parameters is before and lay._param_history == []

    def test_freeze_walks_the_indices_as_given(self):
        indices = []

        class Index(int):
            def __hash__(self):  # runs as the index joins the frozen set
                indices.clear()
                return int.__hash__(self)

        indices.extend(Index(i) for i in range(6))
        lay = layer(2, 2)
        lay.freeze_parameters(indices)
        assert sorted(lay._frozen_params) == list(range(6)) and indices == []

    @pytest.mark.parametrize("pattern,n,expected", [
        ("linear", 4, 11), ("circular", 4, 14), ("full", 4, 20), ("hardware_aware", 4, 14), ("other", 4, 14)])
    def test_depth_estimate(self, pattern, n, expected):
        assert layer(n, 3, entanglement=pattern).estimate_circuit_depth() == expected

    def test_round_trip_and_text(self):
        lay = layer(4, 3, entanglement="full", measurement_basis="hadamard", ansatz_type="mine")
        assert repr(lay) == "HardwareEfficientQuantumLayer(qubits=4, depth=3, params=24, trainable=24)"
        lay.freeze_parameters([3, 5])
        assert repr(lay).endswith("trainable=22)")
        d = lay.to_dict()
        assert list(d) == ["n_qubits", "depth", "ansatz_type", "entanglement", "measurement_basis",
                           "n_parameters", "parameters", "frozen_params"]
        assert all(type(x) is float for x in d["parameters"]) and sorted(d["frozen_params"]) == [3, 5]
        backend = Caps()
        back = HardwareEfficientQuantumLayer.from_dict(d, backend)
        assert backend.calls == 1 and back.to_dict()["parameters"] == d["parameters"]
        assert (back.entanglement, back.measurement_basis, back.ansatz_type, back._frozen_params) == (
            "full", "hadamard", "mine", {3, 5})
        bare = HardwareEfficientQuantumLayer.from_dict({"n_qubits": 2, "depth": 1, "parameters": [0.0] * 4}, Caps())
        assert (bare.ansatz_type, bare.entanglement, bare.measurement_basis) == (
            "hardware_efficient", "linear", "computational")
        with pytest.raises(KeyError):
            HardwareEfficientQuantumLayer.from_dict({"n_qubits": 2, "depth": 1}, Caps())


@pytest.fixture
def emulator(ionq_emulator, monkeypatch):
    monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_emulator.url)
    for name in ("CIRQ_IONQ_REMOTE_HOST", "IONQ_API_KEY", "CIRQ_IONQ_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    return ionq_emulator


def cirq_probabilities(circuit):
    import cirq

    q = cirq.LineQubit.range(circuit.n_qubits)
    ops = []
    for g in circuit.gates:
        t = g.gate_type
        if t == GateType.RY:
            ops.append(cirq.ry(g.parameters["angle"])(q[g.qubits[0]]))
        elif t == GateType.RZ:
            ops.append(cirq.rz(g.parameters["angle"])(q[g.qubits[0]]))
        elif t == GateType.CNOT:
            ops.append(cirq.CNOT(q[g.qubits[0]], q[g.qubits[1]]))
        elif t == GateType.HADAMARD:
            ops.append(cirq.H(q[g.qubits[0]]))
    psi = cirq.final_state_vector(cirq.Circuit(ops), qubit_order=q, dtype=np.complex128)
    return np.abs(psi) ** 2


@pytest.mark.parametrize("pattern,basis", [("linear", "computational"), ("circular", "hadamard")])
def test_forward_on_the_ionq_emulator_matches_exact_probabilities(emulator, pattern, basis):
    pytest.importorskip("cirq_ionq")
    from lumenor.backends.jeskal import CirqIonQBackend

    np.random.seed(2)
    lay = HardwareEfficientQuantumLayer(3, 2, CirqIonQBackend(emulator.api_key), entanglement=pattern,
                                        measurement_basis=basis)
    sample = np.array([0.2, 0.9, -0.4])
    out = asyncio.run(asyncio.wait_for(lay.forward(sample, shots=4000), 60))
    np.testing.assert_allclose(out, cirq_probabilities(lay.build_circuit(sample)), atol=0.04)
