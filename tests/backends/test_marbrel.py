"""The Lightning backend, run for real on PennyLane's "lightning.qubit": sampling, state vectors,
Z expectations, conversion, batches, lifecycle and the GPU fall-back."""

import asyncio
import gc
import logging
import math
import warnings

import cirq
import numpy as np
import pennylane as qml
import pytest

from lumenor.backends import marbrel
from lumenor.backends.korvain import BackendCapabilities, BackendType, CircuitBuilder, ExecutionResult, QuantumBackend
from lumenor.backends.marbrel import LightningBackend, create_marbrel
from lumenor.core import GateType, Parameter, UnifiedCircuit
from core_circuits import (NATIVE, RUNS, SAMPLED, SHOTS_BELOW_ONE, UNRUNNABLE, bell, circuit, every_kind_circuit, ghz, numpy_state,
                           parametric, random_circuit)
from failing_attributes import failing

LOGGER = "lumenor.backends.marbrel"

def records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


@pytest.fixture
def backend():
    return LightningBackend()


class TestModule:
    def test_flag_logger_and_class(self):
        assert marbrel.HAS_PENNYLANE is True
        assert marbrel.logger.name == LOGGER
        assert LightningBackend.__bases__ == (QuantumBackend,)
        assert asyncio.iscoroutinefunction(LightningBackend.initialize)
        assert asyncio.iscoroutinefunction(LightningBackend.execute_circuit)

    def test_without_pennylane_construction_raises(self, monkeypatch):
        monkeypatch.setattr(marbrel, "HAS_PENNYLANE", False)
        message = "^PennyLane is required for LightningBackend. Install with: pip install pennylane pennylane-lightning$"
        with pytest.raises(ImportError, match=message):
            LightningBackend()
        with pytest.raises(ImportError, match=message):
            create_marbrel(use_gpu=False)


class TestConstruction:
    def test_defaults(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        b = LightningBackend()
        assert (b.device_name, b.n_wires, b.default_shots, b.dev, b._gpu_available, b._initialized) == (
            "lightning.qubit", None, 1000, None, False, True)
        assert records(caplog, logging.INFO) == ["LightningBackend initialized (device=lightning.qubit)"]
        assert records(caplog, logging.WARNING) == []

    @pytest.mark.parametrize("device", ["auto", "lightning.gpu"])
    def test_gpu_probe_falls_back_to_the_cpu_device(self, device, caplog):
        b = LightningBackend(device=device)
        (warning,) = records(caplog, logging.WARNING)
        assert warning.startswith("GPU device unavailable (") and warning.endswith("), falling back to CPU")
        assert "lightning.gpu" in warning
        assert b.device_name == "lightning.qubit" and b._gpu_available is False
        assert b.get_capabilities().max_qubits == 25
        assert b.execute(bell(), shots=10).metadata["gpu_used"] is False

    @pytest.mark.parametrize("device", ["Auto", "LIGHTNING.GPU", "default.qubit"])
    def test_other_names_are_used_unchanged_without_probe(self, device, caplog):
        b = LightningBackend(device=device)
        assert b.device_name == device and b._gpu_available is False
        assert records(caplog, logging.WARNING) == []

    def test_another_pennylane_device_runs(self):
        counts = LightningBackend(device="default.qubit").execute(bell(), shots=200).counts
        assert set(counts) <= {"00", "11"} and sum(counts.values()) == 200

    def test_unknown_device_fails_at_the_first_run(self, caplog):
        b = LightningBackend(device="no.such.device")
        with pytest.raises(qml.exceptions.DeviceError, match="no.such.device"):
            b.execute(bell())
        assert records(caplog, logging.ERROR) == []

    def test_factory(self, caplog):
        assert create_marbrel(use_gpu=False).device_name == "lightning.qubit"
        assert records(caplog, logging.WARNING) == []
        assert create_marbrel().device_name == "lightning.qubit"
        assert len(records(caplog, logging.WARNING)) == 1
        assert create_marbrel(use_gpu=0).device_name == "lightning.qubit"

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"device": 1}, "Argument 'device' has incorrect type (expected str, got int)"),
            ({"device": type("Name", (str,), {})("lightning.qubit")}, "Argument 'device' has incorrect type (expected str, got Name)"),
            ({"wires": "2"}, "Argument 'wires' has incorrect type (expected int, got str)"),
            ({"shots": None}, "Argument 'shots' has incorrect type (expected int, got NoneType)"),
        ],
        ids=["device_int", "device_subclass", "wires_text", "shots_none"],
    )
    def test_argument_types(self, kwargs, message):
        with pytest.raises(TypeError) as info:
            LightningBackend(**kwargs)
        assert str(info.value) == message

    def test_numbers_are_truncated(self):
        b = LightningBackend(wires=3.9, shots=100.7)
        assert b.n_wires == 3 and b.default_shots == 100


class TestSampling:
    def test_bell_gives_only_00_and_11_in_roughly_equal_counts(self, backend):
        r = backend.execute(bell(), shots=4000)
        assert set(r.counts) == {"00", "11"} and sum(r.counts.values()) == 4000
        # Binomial(4000, 1/2): 6 standard deviations are ±190.
        assert abs(r.counts["00"] - 2000) < 190
        assert r.probabilities == {k: v / 4000 for k, v in r.counts.items()}
        assert r.samples.shape == (4000, 2) and r.total_shots == 4000

    def test_ghz_on_five_qubits(self, backend):
        counts = backend.execute(ghz(5), shots=2000).counts
        assert set(counts) == {"00000", "11111"} and abs(counts["00000"] - 1000) < 140

    def test_result_record(self, backend):
        r = backend.execute(circuit(3, (GateType.X, [0])), shots=5)
        assert isinstance(r, ExecutionResult)
        assert r.counts == {"100": 5} and r.probabilities == {"100": 1.0}
        assert type(r.counts["100"]) is int and type(r.probabilities["100"]) is float
        assert r.metadata == {"backend": "lightning", "device": "lightning.qubit", "shots": 5,
                              "num_qubits": 3, "gpu_used": False}
        assert list(r.metadata) == ["backend", "device", "shots", "num_qubits", "gpu_used"]
        np.testing.assert_array_equal(r.samples, [[1, 0, 0]] * 5)

    @pytest.mark.parametrize(
        "c, expected",
        [
            (circuit(2, (GateType.PAULI_X, [1])), {"01": 7}),
            (circuit(3), {"000": 7}),
            (circuit(3, (GateType.X, [0]), (GateType.SWAP, [0, 2])), {"001": 7}),
            (circuit(2, (GateType.X, [0]), (GateType.CNOT, [0, 1])), {"11": 7}),
            (circuit(1, (GateType.RX, [0], math.pi)), {"1": 7}),
            (circuit(1, (GateType.H, [0]), (GateType.S, [0]), (GateType.S, [0]), (GateType.H, [0])), {"1": 7}),
        ],
        ids=["pauli_x_on_qubit_1", "no_gates", "swap", "cnot", "rx_pi", "hzh"],
    )
    def test_deterministic_outcomes_put_qubit_0_leftmost(self, backend, c, expected):
        assert backend.execute(c, shots=7).counts == expected

    def test_keys_are_in_ascending_order(self, backend):
        c = circuit(3, (GateType.H, [0]), (GateType.H, [1]), (GateType.H, [2]))
        counts = backend.execute(c, shots=3000).counts
        assert list(counts) == sorted(counts) and len(counts) == 8

    def test_one_shot(self, backend):
        r = backend.execute(bell(), shots=1)
        assert len(r.counts) == 1 and list(r.counts.values()) == [1]
        assert list(r.probabilities.values()) == [1.0] and r.samples.shape == (1, 2)

    def test_one_qubit_has_one_column(self, backend):
        r = backend.execute(circuit(1, (GateType.H, [0])), shots=50)
        assert r.samples.shape == (50, 1) and set(r.counts) <= {"0", "1"}

    def test_shots_argument(self, backend):
        assert backend.execute(bell(), shots=100.0).total_shots == 100
        assert backend.execute(bell()).total_shots == 1000
        with pytest.raises(TypeError, match=r"^Argument 'shots' has incorrect type \(expected int, got NoneType\)$"):
            backend.execute(bell(), shots=None)

    def test_parameters(self, backend):
        symbolic = circuit(1, (GateType.RX, [0], "theta"))
        assert backend.execute(symbolic, shots=5, parameters={"theta": math.pi}).counts == {"1": 5}
        plain = circuit(1, (GateType.X, [0]))
        assert backend.execute(plain, shots=5, parameters={}).counts == {"1": 5}
        assert backend.execute(plain, shots=5, parameters=None).counts == {"1": 5}
        assert symbolic.gates[0].parameters["angle"] == "theta"  # the caller's circuit is unchanged
        with pytest.raises(TypeError, match=r"Argument 'parameters' has incorrect type \(expected dict, got list\)"):
            backend.execute(plain, parameters=[1])

    def test_failure_while_running_is_logged_and_reraised(self, backend, caplog, monkeypatch):
        def lost(*args, **kwargs):
            raise qml.exceptions.DeviceError("device lost")

        monkeypatch.setattr(qml, "execute", lost)
        with pytest.raises(qml.exceptions.DeviceError, match="^device lost$"):
            backend.execute(bell(), shots=5)
        assert records(caplog, logging.ERROR) == ["Lightning execution failed: device lost"]

    def test_binding_errors_are_not_logged(self, backend, caplog):
        with pytest.raises(ValueError, match="Unknown parameter"):
            backend.execute(bell(), parameters={"nope": 1.0})
        assert records(caplog, logging.ERROR) == []


class TestConversion:
    def test_operations(self, backend):
        ops = backend._unified_to_pennylane(circuit(2, (GateType.H, [0]), (GateType.RY, [1], 0.5), (GateType.CZ, [1, 0])))
        expected = [qml.Hadamard(wires=0), qml.RY(0.5, wires=1), qml.CZ(wires=[1, 0])]
        assert len(ops) == 3 and all(qml.equal(a, b) for a, b in zip(ops, expected))

    @pytest.mark.parametrize("kind, targets, parameters", [
        (GateType.TOFFOLI, [0, 1, 2], None), (GateType.CCX, [2, 0, 1], None), (GateType.SX, [1], None),
        (GateType.GPI, [0], {"phi": 0.7}), (GateType.GPI, [2], None), (GateType.GPI2, [1], {"phi": -1.2}),
        (GateType.GPI2, [0], None), (GateType.MS, [0, 2], {"angle": 0.9}), (GateType.MS, [1, 0], None),
        (GateType.MS, [0, 1], {"phi0": 0.0, "phi1": 0.0, "theta": math.pi / 4}),
    ], ids=["toffoli", "ccx", "sx", "gpi", "gpi_default", "gpi2", "gpi2_default", "ms", "ms_default", "ms_native"])
    def test_kinds_beyond_the_native_table_run_as_their_matrices(self, backend, kind, targets, parameters, caplog):
        c = circuit(3, (GateType.H, [0]), (GateType.X, [1]), (GateType.RY, [2], 0.4))
        c.add_gate(kind, targets=targets, parameters=parameters)
        c.add_gate(kind, targets=targets, parameters=parameters, controls=[q for q in range(3) if q not in targets][:1]
                   or None)
        np.testing.assert_allclose(backend.get_state_vector(c), numpy_state(c), atol=1e-12)
        assert records(caplog, logging.WARNING) == []

    @pytest.mark.parametrize("controls", [False, True], ids=["plain", "controlled"])
    @pytest.mark.parametrize("n, seed", [(3, 0), (4, 1), (5, 2)])
    def test_circuits_of_every_kind_match_numpy(self, backend, n, seed, controls):
        c = every_kind_circuit(n, seed, controls=controls)
        np.testing.assert_allclose(backend.get_state_vector(c), numpy_state(c), atol=1e-10)
        assert backend.compute_expectation(c, "Z") == pytest.approx(z0(numpy_state(c)), abs=1e-10)

    def test_toffoli_after_two_x_flips_the_target(self, backend):
        for kind in (GateType.CCX, GateType.TOFFOLI):
            c = circuit(3, (GateType.X, [0]), (GateType.X, [1]), (kind, [0, 1, 2]))
            expected = format(int(np.argmax(np.abs(numpy_state(c)))), "03b")
            assert expected == "111" and backend.execute(c, shots=20).counts == {expected: 20}

    @pytest.mark.parametrize("n, marked", [(3, "101"), (5, "11010")])
    def test_marked_item_search_of_the_templates(self, backend, n, marked):
        pimsorel = pytest.importorskip("lumenor.templates.pimsorel")
        c = pimsorel.pimsorel_search(n, [marked])
        assert any(g.gate_type == GateType.CCX for g in c.gates)
        # Grover's success probability after k = ⌊π/4·√N⌋ iterations: sin²((2k+1)·asin(1/√N)).
        k = max(1, int(math.pi / 4 * math.sqrt(2**n)))
        published = math.sin((2 * k + 1) * math.asin(2 ** (-n / 2))) ** 2
        state = backend.get_state_vector(c)
        np.testing.assert_allclose(state, numpy_state(c), atol=1e-10)
        assert abs(state[int(marked, 2)]) ** 2 == pytest.approx(published, abs=1e-9)
        counts = backend.execute(c, shots=4000).counts
        # Binomial(4000, p): 6 standard deviations are under ±95 for any p.
        assert abs(counts.get(marked, 0) - 4000 * published) < 95

    def test_a_gate_on_the_wrong_number_of_qubits_is_refused(self, backend, caplog):
        c = circuit(3, (GateType.H, [0]), (GateType.X, [1]))
        c.gates[0].targets = [0, 1, 2]
        with pytest.raises(ValueError, match=r"^LightningBackend cannot run the gate Gate\(GateType.H, targets=\[0, 1, 2\]\): "
                                             r"H acts on 1 qubit$"):
            backend.execute(c, shots=3)
        assert records(caplog, logging.WARNING) == []

    def test_controlled_gates_run_under_their_controls(self, backend):
        import cirq

        c = UnifiedCircuit(3)
        c.add_gate(GateType.X, targets=[1])
        c.add_gate(GateType.H, targets=[2])
        c.add_gate(GateType.H, targets=[0], controls=[1, 2])
        c.add_gate(GateType.RY, targets=[2], controls=[0], parameters={"angle": 0.7})
        want = cirq.final_state_vector(c.to_cirq(), qubit_order=cirq.LineQubit.range(3))
        got = backend.get_state_vector(c)
        assert abs(np.vdot(got, want)) == pytest.approx(1.0, abs=1e-6)
        assert set(backend.execute(c, shots=4000).counts) == {"010", "011", "110", "111"}

    def test_every_native_gate_kind_converts(self, backend):
        kinds = {str(op.name) for op in backend._unified_to_pennylane(circuit(
            2, (GateType.H, [0]), (GateType.X, [0]), (GateType.Y, [0]), (GateType.Z, [0]), (GateType.S, [0]),
            (GateType.T, [0]), (GateType.RX, [0], 1.0), (GateType.RY, [0], 1.0), (GateType.RZ, [0], 1.0),
            (GateType.CNOT, [0, 1]), (GateType.CZ, [0, 1]), (GateType.SWAP, [0, 1])))}
        assert kinds == {"Hadamard", "PauliX", "PauliY", "PauliZ", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"}


class TestRefusedRuns:
    """What cannot run as given is refused before anything runs, with an error that names it."""

    @pytest.mark.parametrize("entry", list(RUNS))
    @pytest.mark.parametrize("make, error, message", [case[:3] for case in UNRUNNABLE],
                             ids=[case[3] for case in UNRUNNABLE])
    def test_circuits_that_cannot_run_as_given(self, backend, entry, make, error, message, caplog):
        with pytest.raises(error, match=message):
            RUNS[entry](backend, make())
        assert records(caplog, logging.ERROR) == []

    def test_a_bound_parameter_runs_as_its_value(self, backend):
        c = parametric({"angle": Parameter("theta", 1.1)})
        np.testing.assert_allclose(backend.get_state_vector(c), numpy_state(parametric({"angle": 1.1})), atol=1e-12)
        assert backend.compute_expectation(c, "Z") == pytest.approx(math.cos(1.1), abs=1e-12)

    @pytest.mark.parametrize("entry", list(SAMPLED))
    @pytest.mark.parametrize("shots, shown", list(SHOTS_BELOW_ONE.values()), ids=list(SHOTS_BELOW_ONE))
    def test_shot_counts_below_one_are_refused(self, backend, entry, shots, shown, caplog):
        with pytest.raises(ValueError) as info:
            SAMPLED[entry](backend, bell(), shots)
        assert str(info.value) == f"shots must be at least 1, got {shown}"
        assert records(caplog, logging.ERROR) == []

    @pytest.mark.parametrize("entry", list(RUNS))
    def test_a_circuit_of_the_backend_interface_is_refused(self, backend, entry):
        interface = CircuitBuilder(2).h(0).cnot(0, 1).build()
        with pytest.raises(TypeError) as info:
            RUNS[entry](backend, interface)
        assert str(info.value) == ("LightningBackend takes a UnifiedCircuit (lumenor.core), not a QuantumCircuit "
                                   "of the backend interface (CircuitBuilder)")

    @pytest.mark.parametrize("observable", ["W", "X", "z", ""])
    def test_text_observables_other_than_z_are_refused_by_name(self, backend, observable):
        with pytest.raises(ValueError) as info:
            backend.compute_expectation(bell(), observable)
        assert str(info.value) == (f"Observable {observable!r} is not supported: compute_expectation takes 'Z' "
                                   "(Pauli Z on qubit 0) or a PennyLane observable, such as qml.PauliX(0)")


class TestStateVector:
    def test_empty_circuit(self, backend):
        state = backend.get_state_vector(circuit(2))
        assert state.dtype == np.complex128
        np.testing.assert_array_equal(state, [1, 0, 0, 0])

    def test_qubit_0_is_the_most_significant_index_bit(self, backend):
        state = backend.get_state_vector(circuit(3, (GateType.X, [0])))
        assert np.flatnonzero(state).tolist() == [4]

    @pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6])
    @pytest.mark.parametrize("seed", [0, 1, 2])
    def test_matches_cirq_final_state_vector(self, backend, n, seed):
        ours, reference = random_circuit(n, seed)
        expected = cirq.final_state_vector(reference, qubit_order=cirq.LineQubit.range(n), dtype=np.complex128)
        np.testing.assert_allclose(backend.get_state_vector(ours), expected, atol=1e-10)

    def test_requires_an_open_backend(self, backend):
        backend.close()
        with pytest.raises(RuntimeError, match="^LightningBackend not initialized$"):
            backend.get_state_vector(bell())


def z0(state):
    """⟨Z on qubit 0⟩ with qubit 0 the most significant index bit."""
    p = np.abs(state) ** 2
    half = len(p) // 2
    return float(p[:half].sum() - p[half:].sum())


class TestExpectation:
    @pytest.mark.parametrize(
        "c, expected",
        [
            (circuit(2, (GateType.PAULI_X, [0])), -1.0),
            (circuit(2, (GateType.PAULI_X, [1])), 1.0),
            (circuit(2, (GateType.Z, [0]), (GateType.X, [1])), 1.0),
            (circuit(2, (GateType.H, [0]), (GateType.Z, [1])), 0.0),
            (circuit(1, (GateType.RY, [0], 1.0)), math.cos(1.0)),
        ],
        ids=["x0", "x1", "z0_x1", "h0", "ry"],
    )
    def test_z_on_qubit_0(self, backend, c, expected):
        value = backend.compute_expectation(c, "Z")
        assert type(value) is float and value == pytest.approx(expected, abs=1e-12)

    @pytest.mark.parametrize("n, seed", [(2, 3), (4, 4), (6, 5)])
    def test_equals_z0_of_the_state(self, backend, n, seed):
        ours, _ = random_circuit(n, seed)
        assert backend.compute_expectation(ours, "Z") == pytest.approx(z0(backend.get_state_vector(ours)), abs=1e-12)

    def test_other_observables_go_to_pennylane(self, backend):
        c = circuit(2, (GateType.X, [1]))
        assert backend.compute_expectation(c, qml.PauliZ(1)) == -1.0
        assert backend.compute_expectation(bell(), qml.PauliZ(0) @ qml.PauliZ(1)) == pytest.approx(1.0)
        with pytest.raises(Exception):
            backend.compute_expectation(c, "X")

    def test_parameters_and_closed_backend(self, backend):
        c = circuit(1, (GateType.RX, [0], "theta"))
        assert backend.compute_expectation(c, "Z", parameters={"theta": math.pi}) == pytest.approx(-1.0)
        backend.close()
        assert backend.compute_expectation(circuit(1, (GateType.X, [0])), "Z") == -1.0


class TestBatch:
    def test_runs_in_order(self, backend):
        cs = [circuit(2, (GateType.X, [0])), circuit(2, (GateType.X, [1])), circuit(2)]
        assert [r.counts for r in backend.execute_batch(cs, shots=4)] == [{"10": 4}, {"01": 4}, {"00": 4}]
        assert backend.execute_batch([]) == []

    def test_parameter_sets_by_position(self, backend):
        symbolic = circuit(1, (GateType.RX, [0], "theta"))
        results = backend.execute_batch([symbolic, symbolic], shots=3, parameters=[{"theta": math.pi}, {"theta": 0.0}])
        assert [r.counts for r in results] == [{"1": 3}, {"0": 3}]

    @pytest.mark.parametrize("n_circuits, n_sets", [(3, 1), (3, 2), (1, 2), (2, 0)])
    def test_mismatched_parameter_sets_are_refused(self, backend, n_circuits, n_sets, caplog):
        with pytest.raises(ValueError) as info:
            backend.execute_batch([bell()] * n_circuits, parameters=[{}] * n_sets)
        assert str(info.value) == (f"execute_batch needs one parameter set per circuit: got {n_circuits} circuits "
                                   f"and {n_sets} parameter sets")
        assert records(caplog, logging.INFO) == []

    def test_argument_types(self, backend):
        with pytest.raises(TypeError, match=r"Argument 'circuits' has incorrect type \(expected list, got tuple\)"):
            backend.execute_batch((bell(),))
        with pytest.raises(TypeError, match=r"Argument 'parameters' has incorrect type \(expected list, got dict\)"):
            backend.execute_batch([bell()], parameters={})

    def test_first_failure_ends_the_batch(self, backend):
        with pytest.raises(ValueError, match=r"^The circuit has unbound parameters \['theta'\]"):
            backend.execute_batch([bell(), circuit(1, (GateType.RX, [0], "theta")), bell()], shots=2)


class TestLifecycle:
    def test_close_is_plain_and_awaitable(self, backend, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        gc.collect()  # what earlier tests left behind is not this close's to answer for
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            backend.close()
            gc.collect()
        assert backend.is_available() is False and backend.dev is None and backend._initialized is False
        awaitable = backend.close()
        assert asyncio.run(self._await(awaitable)) is None
        assert records(caplog, logging.INFO)[-2:] == ["Lightning backend closed", "Lightning backend closed"]
        with pytest.raises(RuntimeError, match="^LightningBackend not initialized$"):
            backend.execute(bell())
        with pytest.raises(RuntimeError, match="^LightningBackend not initialized$"):
            backend.execute_batch([bell()])

    @staticmethod
    async def _await(awaitable):
        return await awaitable

    def test_closed_backend_still_describes_itself(self, backend):
        backend.close()
        assert backend.get_capabilities().max_qubits == 25 and backend.reset() is None
        assert backend.get_backend_info()["is_available"] is False

    def test_backend_manager_closes_it(self, backend):
        lithmar = pytest.importorskip("lumenor.backends.lithmar")
        manager = lithmar.BackendManager()
        manager.register_backend("lightning", backend)
        asyncio.run(manager.close_all())
        assert backend.is_available() is False

    @pytest.mark.asyncio
    async def test_interface_coroutines(self, backend):
        assert await backend.initialize() is None
        r = await backend.execute_circuit(circuit(1, (GateType.RX, [0], "theta")), shots=6,
                                          parameters={"theta": math.pi}, ignored=1)
        assert r.counts == {"1": 6}
        assert (await backend.execute_circuit(bell(), 10)).total_shots == 10
        assert await backend.validate_circuit(bell()) is True
        assert backend.optimize_circuit(bell) is bell and backend.estimate_cost(bell(), 100) == 0.0

    def test_capabilities(self, backend):
        caps = backend.get_capabilities()
        assert isinstance(caps, BackendCapabilities) and caps is not backend.get_capabilities()
        assert caps.backend_type is BackendType.SIMULATOR and caps.max_qubits == 25
        assert (caps.supports_batching, caps.supports_shots, caps.supports_state_vector,
                caps.supports_density_matrix) == (True, True, True, False)
        assert caps.native_gates == NATIVE and caps.supported_gates == NATIVE
        assert caps.native_gates is not caps.supported_gates
        assert caps.max_shots == 10000 and caps.native_gate_set is None

    def test_backend_info(self, backend):
        info = backend.get_backend_info()
        assert info["name"] == "lightning" and info["device"] == "lightning.qubit"
        assert info["max_qubits"] == 25 and info["is_available"] is True


class TestLimits:
    """What Lightning cannot take is refused before it is called: it would end the process."""

    @pytest.mark.parametrize("n", [40, 64])
    @pytest.mark.parametrize("call, copies", [
        (lambda b, c: b.execute(c, shots=10), 3),
        (lambda b, c: b.execute_batch([c], shots=10), 3),
        (lambda b, c: b.get_state_vector(c), 2),
        (lambda b, c: b.compute_expectation(c, "Z"), 2),
    ])
    def test_registers_beyond_memory_are_refused(self, backend, n, call, copies):
        needs = {40: f"{16 * copies}.0 TiB", 64: f"{256 * copies}.0 EiB"}[n]
        with pytest.raises(MemoryError, match=rf"^LightningBackend cannot simulate {n} qubits: a state of 2\*\*{n} "
                                              rf"complex128 amplitudes, .* needs {needs}, and .* are available$"):
            call(backend, circuit(n, (GateType.X, [n - 1])))

    @pytest.mark.parametrize("n, shots", [(0, 2**63), (1, 2**63 - 1), (2, 2**40)])
    def test_shots_beyond_memory_are_refused(self, backend, n, shots):
        with pytest.raises(MemoryError, match=rf"^LightningBackend cannot take {shots} shots of {n} qubits?: "):
            backend.execute(circuit(n, *([(GateType.X, [n - 1])] if n else [])), shots=shots)

    @pytest.mark.parametrize("observable, error, message", [
        ("Z", ValueError, r"^Observable 'Z' acts on qubit 0, but the circuit has no qubits$"),
        (qml.PauliX(0), ValueError, r"^Observable X\(0\) acts on wires Wires\(\[0\]\), but the circuit has no qubits$"),
        (qml.PauliZ(0) @ qml.PauliZ(1), ValueError, r"acts on wires Wires\(\[0, 1\]\), but the circuit has no qubits$"),
        # Wires that cannot be read are that error, not an observable without wires.
        (failing("wires"), RuntimeError, "^reading wires failed$"),
    ], ids=["z", "pauli_x", "product", "wires_that_fail"])
    def test_observables_on_a_circuit_without_qubits_are_refused(self, backend, observable, error, message):
        with pytest.raises(error, match=message):
            backend.compute_expectation(UnifiedCircuit(0), observable)

    def test_observables_on_missing_wires_stay_pennylane_errors(self, backend):
        with pytest.raises(qml.wires.WireError):
            backend.compute_expectation(bell(), qml.PauliZ(5))
