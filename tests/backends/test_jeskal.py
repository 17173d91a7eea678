"""CirqIonQBackend: IonQ through cirq-ionq, run for real against the local IonQ emulator."""

import asyncio
import logging
import math
import os
import subprocess
import sys
import textwrap
import threading
import types

import cirq
import cirq_ionq
import numpy as np
import pytest

from lumenor.backends import jeskal
from lumenor.backends.jeskal import CirqIonQBackend
from lumenor.backends.korvain import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)
from failing_attributes import failing_property
from ionq_sdk_cases import (ENTANGLED, ENTANGLED_IDS, cancel_requests, circuit, cut_short, job_posts, most_active_jobs,
                            point_cirq_ionq_at, refused_before_any_job, REFUSED_RUNS, run_blocked)

LOGGER = "lumenor.backends.jeskal"
Q = cirq.LineQubit.range(3)


def records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


@pytest.fixture
def emulator(ionq_emulator, monkeypatch):
    """The emulator, with cirq-ionq pointed at it through its own host setting."""
    return point_cirq_ionq_at(ionq_emulator, monkeypatch)


@pytest.fixture
def backend(emulator):
    return CirqIonQBackend(emulator.api_key)


@pytest.fixture
def hardware(emulator):
    return CirqIonQBackend(emulator.api_key, target="qpu.aria-1")


class TestModule:
    def test_names_of_the_backend_interface_are_imported(self):
        for name in ("BackendCapabilities", "BackendType", "ExecutionResult", "GateType",
                     "QuantumBackend", "QuantumCircuit", "QuantumGate"):
            assert getattr(jeskal, name) is getattr(sys.modules["lumenor.backends.korvain"], name)
        assert issubclass(CirqIonQBackend, QuantumBackend)
        assert jeskal.logger is logging.getLogger(LOGGER)

    def test_loads_and_describes_itself_without_cirq(self):
        proc = run_blocked("""
            import asyncio
            from lumenor.backends.jeskal import CirqIonQBackend
            backend = CirqIonQBackend("key", target="qpu.aria-1")
            info = backend.get_backend_info()
            assert info["version"] == "unknown", info
            assert backend.get_capabilities().max_qubits == 25
            try:
                asyncio.run(backend.initialize())
            except ImportError as error:
                assert str(error) == "cirq-ionq not installed. Install with: pip install cirq-ionq"
                assert isinstance(error.__context__, ImportError)
            else:
                raise AssertionError("initialize succeeded")
            assert backend.is_available() is False
            print("ok")
        """, "cirq", "cirq_ionq")
        assert proc.stdout.strip() == "ok"
        assert proc.stderr.count("Could not determine Cirq version: ") == 1

    def test_without_cirq_ionq_initialize_names_the_package(self):
        proc = run_blocked("""
            import asyncio
            from lumenor.backends.jeskal import CirqIonQBackend
            backend = CirqIonQBackend("key")
            try:
                asyncio.run(backend.execute_circuit(None))
            except ImportError as error:
                print(error)
        """, "cirq_ionq")
        assert proc.stdout.strip() == "cirq-ionq not installed. Install with: pip install cirq-ionq"


class TestConstruction:
    def test_fields_and_defaults(self):
        b = CirqIonQBackend("secret")
        assert (b.api_key, b.target, b.noise_model, b._service, b._initialized) == (
            "secret", "simulator", None, None, False)
        b = CirqIonQBackend(api_key="k", target="qpu.forte-1", noise_model="aria-1")
        assert (b.target, b.noise_model) == ("qpu.forte-1", "aria-1")

    @pytest.mark.parametrize("args, kwargs, name", [
        ((None,), {}, "api_key"),
        ((1,), {}, "api_key"),
        (("k", None), {}, "target"),
        (("k",), {"noise_model": 3}, "noise_model"),
    ], ids=["key-none", "key-int", "target-none", "noise-int"])
    def test_wrong_types_name_the_argument(self, args, kwargs, name):
        with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
            CirqIonQBackend(*args, **kwargs)

    @pytest.mark.parametrize("args", [(), ("k", "simulator", None, "extra")], ids=["missing", "fourth"])
    def test_argument_count(self, args):
        with pytest.raises(TypeError):
            CirqIonQBackend(*args)

    def test_constructing_contacts_nobody(self, emulator):
        CirqIonQBackend(emulator.api_key)
        assert emulator.request_log == []


class TestConnection:
    async def _cycle(self, backend):
        seen = [backend.is_available()]
        await backend.initialize()
        seen.append(backend.is_available())
        await backend.close()
        seen.append(backend.is_available())
        return seen

    @pytest.mark.asyncio
    async def test_is_available_follows_initialize_and_close(self, backend, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        assert await self._cycle(backend) == [False, True, False]
        assert backend._service is None
        assert records(caplog, logging.INFO) == [
            "Initialized Cirq-IonQ backend: simulator", "Closed Cirq-IonQ backend"]

    @pytest.mark.asyncio
    async def test_second_initialize_keeps_the_service_and_logs_nothing(self, backend, caplog):
        await backend.initialize()
        service = backend._service
        assert isinstance(service, cirq_ionq.Service)
        caplog.set_level(logging.DEBUG, LOGGER)
        await backend.initialize()
        assert backend._service is service
        assert records(caplog, logging.INFO) == []

    @pytest.mark.asyncio
    async def test_reopening_makes_a_fresh_service(self, backend):
        await backend.initialize()
        first = backend._service
        await backend.close()
        await backend.initialize()
        assert backend._service is not first and backend.is_available()

    @pytest.mark.asyncio
    async def test_close_before_initialize(self, backend, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        assert await backend.close() is None
        assert records(caplog, logging.INFO) == ["Closed Cirq-IonQ backend"]
        assert backend.is_available() is False

    @pytest.mark.asyncio
    async def test_an_empty_key_is_refused_and_the_environment_is_not_read(self, emulator, monkeypatch, caplog):
        monkeypatch.setenv("IONQ_API_KEY", emulator.api_key)
        backend = CirqIonQBackend("")
        with pytest.raises(RuntimeError) as raised:
            await backend.initialize()
        assert str(raised.value) == (
            "Failed to initialize Cirq-IonQ backend: IonQ API key required (pass a non-empty api_key)")
        assert isinstance(raised.value.__context__, ValueError)
        assert backend.is_available() is False and backend._service is None
        assert records(caplog, logging.ERROR) == []

    @pytest.mark.asyncio
    async def test_service_errors_become_runtime_errors(self, emulator, monkeypatch):
        monkeypatch.setenv("IONQ_REMOTE_HOST", "not-a-url")
        backend = CirqIonQBackend(emulator.api_key)
        with pytest.raises(RuntimeError) as raised:
            await backend.initialize()
        assert str(raised.value) == ("Failed to initialize Cirq-IonQ backend: Specified remote_host "
                                     "not-a-url is not a valid url, for example http://example.com")
        assert isinstance(raised.value.__context__, AssertionError)
        assert backend.is_available() is False and backend._service is None

    @pytest.mark.asyncio
    async def test_a_rejected_key_shows_when_a_job_is_submitted(self, emulator, caplog):
        backend = CirqIonQBackend("wrong-key")
        await backend.initialize()
        with pytest.raises(cirq_ionq.IonQException) as raised:
            await backend.execute_circuit(create_bell_state_circuit())
        assert raised.value.status_code == 401
        assert records(caplog, logging.ERROR) == [f"Circuit execution failed: {raised.value}"]
        assert backend.is_available()


class TestCapabilities:
    @pytest.mark.parametrize("target, max_qubits, kind", [
        ("simulator", 29, BackendType.SIMULATOR),
        ("qpu.aria-1", 25, BackendType.QPU),
        ("qpu.aria-2", 25, BackendType.QPU),
        ("qpu.forte-1", 32, BackendType.QPU),
        ("qpu.harmony", 11, BackendType.QPU),
        ("Simulator", 11, BackendType.QPU),
        ("aria-simulator", 29, BackendType.SIMULATOR),
    ])
    def test_by_target(self, target, max_qubits, kind):
        b = CirqIonQBackend("k", target=target)
        caps = b.get_capabilities()
        assert (caps.max_qubits, caps.backend_type) == (max_qubits, kind)
        assert b._get_backend_type() is kind
        assert b.get_backend_info()["backend_type"] == kind.value

    def test_record(self):
        caps = CirqIonQBackend("k").get_capabilities()
        assert isinstance(caps, BackendCapabilities)
        assert caps.supported_gates == [
            GateType.HADAMARD, GateType.PAULI_X, GateType.PAULI_Y, GateType.PAULI_Z, GateType.RX,
            GateType.RY, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.S,
            GateType.T, GateType.MEASURE]
        assert caps.native_gate_set == [GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT]
        assert (caps.supports_mid_circuit_measurement, caps.supports_reset, caps.max_shots,
                caps.connectivity) == (False, False, 10000, None)
        assert not caps.supports_gate(GateType.PHASE) and not caps.supports_gate(GateType.TOFFOLI)

    def test_new_lists_on_every_call(self):
        b = CirqIonQBackend("k")
        first = b.get_capabilities()
        first.supported_gates.clear()
        assert len(b.get_capabilities().supported_gates) == 13

    def test_backend_info(self, emulator):
        info = CirqIonQBackend("k", target="qpu.aria-1").get_backend_info()
        assert list(info.items()) == [("provider", "IonQ"), ("sdk", "cirq"), ("target", "qpu.aria-1"),
                                      ("version", cirq.__version__), ("backend_type", "qpu")]
        assert emulator.request_log == []


class TestCost:
    TEN_AND_TWO = [QuantumGate(GateType.HADAMARD, [0])] * 10 + [QuantumGate(GateType.MEASURE, [0])] * 2

    @pytest.mark.parametrize("target, gates, shots, cost", [
        ("qpu.aria-1", TEN_AND_TWO, 1000, (10 * 1000) * 1e-5),
        ("qpu.aria-1", [], 1000, 0.0),
        ("qpu.aria-1", TEN_AND_TWO, 0, 0.0),
        ("qpu.aria-1", TEN_AND_TWO, 1000.9, (10 * 1000) * 1e-5),
        ("Simulator", TEN_AND_TWO, 10, 100 * 1e-5),
        ("simulator", TEN_AND_TWO, 10 ** 6, 0.0),
    ], ids=["hardware", "empty", "no-shots", "float-shots", "case-sensitive", "simulator"])
    def test_estimate(self, target, gates, shots, cost):
        assert CirqIonQBackend("k", target=target).estimate_cost(QuantumCircuit(1, list(gates)), shots) == cost

    def test_shots_must_be_a_number(self):
        with pytest.raises(TypeError, match="^Argument 'shots' has incorrect type"):
            CirqIonQBackend("k", target="qpu.aria-1").estimate_cost(QuantumCircuit(1), "1000")

    def test_needs_gates(self):
        with pytest.raises(AttributeError):
            CirqIonQBackend("k", target="qpu.aria-1").estimate_cost(object(), 10)


class TestCircuitConversion:
    @pytest.mark.parametrize("gate, expected", [
        (QuantumGate(GateType.HADAMARD, [0]), cirq.H(Q[0])),
        (QuantumGate(GateType.PAULI_X, [1]), cirq.X(Q[1])),
        (QuantumGate(GateType.PAULI_Y, [2]), cirq.Y(Q[2])),
        (QuantumGate(GateType.PAULI_Z, [0]), cirq.Z(Q[0])),
        (QuantumGate(GateType.S, [0]), cirq.S(Q[0])),
        (QuantumGate(GateType.T, [1]), cirq.T(Q[1])),
        (QuantumGate(GateType.RX, [1], {"angle": 0.5}), cirq.rx(0.5)(Q[1])),
        (QuantumGate(GateType.RY, [0], {"angle": -1.25}), cirq.ry(-1.25)(Q[0])),
        (QuantumGate(GateType.RZ, [2], {"angle": 3.0}), cirq.rz(3.0)(Q[2])),
        (QuantumGate(GateType.CNOT, [2, 0]), cirq.CNOT(Q[2], Q[0])),
        (QuantumGate(GateType.CZ, [0, 1]), cirq.CZ(Q[0], Q[1])),
        (QuantumGate(GateType.SWAP, [1, 2]), cirq.SWAP(Q[1], Q[2])),
        (QuantumGate(GateType.PHASE, [1], {"angle": 0.7}), cirq.ZPowGate(exponent=0.7 / math.pi)(Q[1])),
        (QuantumGate(GateType.TOFFOLI, [0, 1, 2]), cirq.TOFFOLI(Q[0], Q[1], Q[2])),
        (QuantumGate(GateType.MEASURE, [1]), None),
    ], ids=lambda v: getattr(getattr(v, "gate_type", None), "name", ""))
    def test_gate_table(self, gate, expected, caplog):
        assert CirqIonQBackend("k")._gate_to_cirq(gate, Q) == expected
        assert caplog.records == []

    def test_phase_is_diag_one_and_e_to_the_i_angle(self):
        op = CirqIonQBackend("k")._gate_to_cirq(QuantumGate(GateType.PHASE, [0], {"angle": 0.7}), Q)
        np.testing.assert_allclose(cirq.unitary(op), np.diag([1, np.exp(0.7j)]), atol=1e-12)

    def test_circuit_has_the_gates_in_order_and_no_measurement(self):
        c = CircuitBuilder(2).h(0).rz(1, 0.25).cnot(0, 1).measure_all().build()
        converted = CirqIonQBackend("k")._convert_to_cirq(c)
        assert list(converted.all_operations()) == [cirq.H(Q[0]), cirq.rz(0.25)(Q[1]), cirq.CNOT(Q[0], Q[1])]

    def test_unknown_gate_type_is_left_out_with_a_warning(self, caplog):
        c = circuit(1, (GateType.HADAMARD, [0]), ("iswap", [0]))
        converted = CirqIonQBackend("k")._convert_to_cirq(c)
        assert list(converted.all_operations()) == [cirq.H(Q[0])]
        assert records(caplog, logging.WARNING) == ["Unsupported gate type: iswap"]

    @pytest.mark.parametrize("gate, error", [
        ((GateType.RX, [0]), TypeError),
        ((GateType.RY, [0], {"theta": 1.0}), KeyError),
        ((GateType.MEASURE, [2]), IndexError),
    ], ids=["no-parameters", "no-angle", "qubit-past-register"])
    @pytest.mark.asyncio
    async def test_conversion_errors_come_before_any_job(self, backend, emulator, caplog, gate, error):
        await refused_before_any_job(backend, emulator, circuit(2, gate), error)
        assert records(caplog, logging.ERROR) == []

    @pytest.mark.parametrize("make, shots, error, message", list(REFUSED_RUNS.values()), ids=list(REFUSED_RUNS))
    @pytest.mark.asyncio
    async def test_the_other_model_and_shots_below_one_are_refused(self, backend, emulator, make, shots, error,
                                                                   message):
        await refused_before_any_job(backend, emulator, make(), error, message.format(backend="CirqIonQBackend"), shots=shots)


class TestExecution:
    @pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
    @pytest.mark.parametrize("build, outcomes", ENTANGLED, ids=ENTANGLED_IDS)
    @pytest.mark.asyncio
    async def test_entangled_states_give_their_two_outcomes_only(self, emulator, target, build, outcomes):
        result = await CirqIonQBackend(emulator.api_key, target=target).execute_circuit(build(), shots=1000)
        assert isinstance(result, ExecutionResult)
        assert set(result.counts) == outcomes
        assert sum(result.counts.values()) == 1000 and result.total_shots == 1000
        assert all(300 < n < 700 for n in result.counts.values())
        assert result.probabilities == pytest.approx({k: n / 1000 for k, n in result.counts.items()}, abs=1e-9)

    @pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
    @pytest.mark.parametrize("gates, n, key", [
        ([(GateType.PAULI_X, [0])], 3, "100"),
        ([(GateType.PAULI_X, [2])], 3, "001"),
        ([(GateType.PAULI_X, [0]), (GateType.PAULI_X, [1]), (GateType.TOFFOLI, [0, 1, 2])], 3, "111"),
        ([(GateType.PAULI_X, [1]), (GateType.TOFFOLI, [0, 1, 2])], 3, "010"),
        ([(GateType.HADAMARD, [0]), (GateType.PHASE, [0], {"angle": math.pi}), (GateType.HADAMARD, [0])], 1, "1"),
        ([(GateType.HADAMARD, [0]), (GateType.PHASE, [0], {"angle": math.pi / 2}),
          (GateType.PHASE, [0], {"angle": math.pi / 2}), (GateType.HADAMARD, [0])], 1, "1"),
        ([(GateType.PAULI_X, [0]), (GateType.HADAMARD, [1]), (GateType.CZ, [0, 1]), (GateType.HADAMARD, [1])], 2, "11"),
        ([(GateType.PAULI_X, [0]), (GateType.SWAP, [0, 2])], 3, "001"),
        ([(GateType.PAULI_X, [2]), (GateType.CNOT, [2, 0])], 3, "101"),
    ], ids=["x0", "x2", "toffoli", "toffoli-one-control", "phase-pi", "two-half-phases", "cz", "swap", "cnot-reversed"])
    @pytest.mark.asyncio
    async def test_deterministic_circuits_with_qubit_0_leftmost(self, emulator, target, gates, n, key):
        result = await CirqIonQBackend(emulator.api_key, target=target).execute_circuit(circuit(n, *gates), shots=200)
        assert result.counts == {key: 200}

    @pytest.mark.asyncio
    async def test_rotations_match_cirqs_probabilities(self, backend):
        c = CircuitBuilder(2).ry(0, 0.9).rx(1, 2.1).cnot(0, 1).rz(1, 0.4).build()
        result = await backend.execute_circuit(c, shots=10_000)
        q = cirq.LineQubit.range(2)
        reference = cirq.Circuit(cirq.ry(0.9)(q[0]), cirq.rx(2.1)(q[1]), cirq.CNOT(q[0], q[1]), cirq.rz(0.4)(q[1]))
        state = cirq.final_state_vector(reference, qubit_order=q, dtype=np.complex128)
        expected = {format(i, "02b"): abs(a) ** 2 for i, a in enumerate(state) if abs(a) > 1e-9}
        assert result.probabilities == pytest.approx(expected, abs=1e-9)
        assert result.counts == {k: math.floor(p * 10_000 + 1e-6) for k, p in result.probabilities.items()}

    @pytest.mark.asyncio
    async def test_the_job_measures_every_qubit_once_under_result(self, backend, emulator):
        await backend.execute_circuit(CircuitBuilder(3).h(0).measure(0).build(), shots=10)
        (body,) = job_posts(emulator)
        assert body["metadata"]["measurement0"] == "result\x1f0,1,2"
        assert body["input"]["qubits"] == 3
        assert body["input"]["circuit"] == [{"gate": "h", "targets": [0]}]

    @pytest.mark.parametrize("kwargs, name, shots", [
        ({}, "lumenor_cirq_query", "1000"),
        ({"name": "mine", "shots": 64}, "mine", "64"),
        ({"repetitions": 5}, "lumenor_cirq_query", "1000"),
        ({"shots": 99.9}, "lumenor_cirq_query", "99"),
    ], ids=["defaults", "named", "repetitions-ignored", "float-shots"])
    @pytest.mark.asyncio
    async def test_job_name_and_shots(self, backend, emulator, kwargs, name, shots):
        result = await backend.execute_circuit(create_bell_state_circuit(), **kwargs)
        (body,) = job_posts(emulator)
        assert (body["name"], body["shots"], body["backend"]) == (name, shots, "simulator")
        assert result.total_shots == int(shots)

    @pytest.mark.asyncio
    async def test_metadata(self, emulator):
        plain = await CirqIonQBackend(emulator.api_key).execute_circuit(create_bell_state_circuit(), 10)
        noisy = await CirqIonQBackend(emulator.api_key, "qpu.aria-1", "aria-1").execute_circuit(
            create_bell_state_circuit(), 10)
        assert plain.metadata == {"backend": "cirq_ionq", "target": "simulator", "noise_model": None}
        assert list(noisy.metadata.items()) == [("backend", "cirq_ionq"), ("target", "qpu.aria-1"),
                                                ("noise_model", "aria-1")]

    @pytest.mark.asyncio
    async def test_shots_must_be_a_number(self, backend, emulator):
        with pytest.raises(TypeError, match="^Argument 'shots' has incorrect type"):
            await backend.execute_circuit(create_bell_state_circuit(), shots="100")
        assert emulator.request_log == []

    @pytest.mark.asyncio
    async def test_opens_itself_on_first_use_and_after_close(self, backend):
        await backend.execute_circuit(create_bell_state_circuit(), 10)
        first = backend._service
        assert backend.is_available()
        await backend.close()
        await backend.execute_circuit(create_bell_state_circuit(), 10)
        assert backend.is_available() and backend._service is not first

    @pytest.mark.asyncio
    async def test_a_failed_job_is_logged_and_raised_unchanged(self, backend, emulator, caplog):
        emulator.fail_next(error="ion chain lost")
        with pytest.raises(RuntimeError) as raised:
            await backend.execute_circuit(create_bell_state_circuit())
        assert str(raised.value) == "Job failed. Error message: ion chain lost"
        assert records(caplog, logging.ERROR) == ["Circuit execution failed: Job failed. Error message: ion chain lost"]
        assert backend.is_available()

    @pytest.mark.asyncio
    async def test_a_circuit_too_large_for_the_target_fails_at_the_service(self, emulator, caplog):
        backend = CirqIonQBackend(emulator.api_key, target="qpu.aria-1")
        with pytest.raises(cirq_ionq.IonQException, match="qpu.aria-1 has 25 qubits"):
            await backend.execute_circuit(create_ghz_state_circuit(26))
        assert len(records(caplog, logging.ERROR)) == 1


class TestResultConversion:
    def convert(self, result, shots=1000, circuit=None):
        return CirqIonQBackend("k")._convert_result(result, shots, circuit)

    @pytest.mark.parametrize("probabilities, n, counts", [
        ({0: 0.5, 3: 0.5}, 2, {"00": 500, "11": 500}),
        ({1: 1.0}, 3, {"001": 1000}),
        ({4: 0.25, 6: 0.75}, 3, {"100": 250, "110": 750}),
        ({0: 0.49999999999999994, 1: 0.5000000000000001}, 1, {"0": 500, "1": 500}),
        ({0: 1 / 3, 2: 2 / 3}, 2, {"00": 333, "10": 666}),
    ], ids=["bell", "last-qubit", "order", "rounding-noise", "truncated"])
    def test_simulator_results_get_bit_string_keys(self, probabilities, n, counts):
        sdk = cirq_ionq.SimulatorResult(probabilities=probabilities, num_qubits=n,
                                        measurement_dict={"result": list(range(n))}, repetitions=1000)
        result = self.convert(sdk)
        assert result.counts == counts
        assert result.probabilities == {k: probabilities[int(k, 2)] for k in counts}

    def test_simulator_result_of_a_subset_of_qubits(self):
        sdk = cirq_ionq.SimulatorResult(probabilities={0b101: 1.0}, num_qubits=3,
                                        measurement_dict={"result": [2, 1]}, repetitions=10)
        assert self.convert(sdk, 10).counts == {"10": 10}

    def test_hardware_results_get_bit_string_keys(self):
        sdk = cirq_ionq.QPUResult(counts={6: 7, 1: 3}, num_qubits=3, measurement_dict={"result": [0, 1, 2]})
        result = self.convert(sdk, 10)
        assert list(result.counts.items()) == [("001", 3), ("110", 7)]
        assert result.probabilities == {"001": 0.3, "110": 0.7}

    def test_wide_results_enumerate_nothing(self):
        sdk = cirq_ionq.QPUResult(counts={2 ** 29: 5}, num_qubits=30, measurement_dict={"result": list(range(30))})
        assert self.convert(sdk, 5).counts == {"1" + "0" * 29: 5}

    def test_cirq_results_are_counted_row_by_row(self):
        sdk = cirq.ResultDict(params=cirq.ParamResolver({}),
                              measurements={"result": np.array([[0, 1], [0, 1], [1, 1]])})
        result = self.convert(sdk, 4)
        assert list(result.counts.items()) == [("01", 2), ("11", 1)]
        assert result.probabilities == {"01": 0.5, "11": 0.25}
        assert result.metadata == {"backend": "cirq_ionq", "target": "simulator", "noise_model": None}

    @pytest.mark.parametrize("result", [
        types.SimpleNamespace(measurement_dict={"result": [[0, 1], [0, 1], [1, 1]]}),
        types.SimpleNamespace(measurements=[[0, 1], [0, 1], [1, 1]]),
        types.SimpleNamespace(measurements={"result": np.array([[False, True], [False, True], [True, True]])}),
        types.SimpleNamespace(data={"result": [[0, 1], [0, 1], [1, 1]]}),
        {"result": [[0, 1], [0, 1], [1, 1]]},
    ], ids=["measurement-dict", "measurement-list", "booleans", "data", "dictionary"])
    def test_other_row_shapes(self, result):
        converted = self.convert(result, 4)
        assert converted.counts == {"01": 2, "11": 1}
        assert converted.probabilities == {"01": 0.5, "11": 0.25}

    def test_text_keyed_probabilities_are_handed_on(self):
        mapping = {"00": 0.5, "11": 0.3333}
        result = self.convert(types.SimpleNamespace(measurement_dict={}, probabilities=lambda: mapping))
        assert result.counts == {"00": 500, "11": 333}
        assert result.probabilities is mapping

    def test_a_failing_probabilities_call_is_logged_and_raised(self, caplog):
        def broken():
            raise ArithmeticError("no probabilities here")
        with pytest.raises(ArithmeticError, match="no probabilities here"):
            self.convert(types.SimpleNamespace(measurement_dict={}, probabilities=broken))
        assert records(caplog, logging.WARNING) == ["Could not call probabilities() method: no probabilities here"]

    @pytest.mark.parametrize("result, message", [
        (object(), "Unexpected result format: <class 'object'>"),
        (42, "Unexpected result format: <class 'int'>"),
        ({"other": [[0]]}, "Unexpected result format: <class 'dict'> (no measurement keyed 'result')"),
        (cirq.ResultDict(params=cirq.ParamResolver({}), measurements={"m": np.zeros((2, 1), dtype=int)}),
         "Unexpected result format: <class 'cirq.study.result.ResultDict'> (no measurement keyed 'result')"),
        (types.SimpleNamespace(measurement_dict={}),
         "Unexpected result format: <class 'types.SimpleNamespace'> (no measurement keyed 'result')"),
    ], ids=["object", "int", "dict-without-result", "cirq-other-key", "no-rows"])
    def test_unknown_shapes_are_refused_never_invented(self, result, message):
        with pytest.raises(ValueError) as raised:
            self.convert(result, 1000, create_ghz_state_circuit(2))
        assert str(raised.value) == message

    def test_total_shots_is_an_integer(self):
        sdk = {"result": [[1]]}
        assert self.convert(sdk, 2.9).probabilities == {"1": 0.5}
        with pytest.raises(TypeError, match="^Argument 'total_shots' has incorrect type"):
            self.convert(sdk, "2")

    def test_all_three_arguments_are_required(self):
        with pytest.raises(TypeError):
            CirqIonQBackend("k")._convert_result({"result": []}, 10)


class TestJobOperations:
    @pytest.mark.asyncio
    async def test_submit_check_and_fetch_reach_the_same_job(self, backend, emulator):
        job_id = await backend.submit_job_async(create_ghz_state_circuit(3), 500)
        assert isinstance(job_id, str) and emulator.job_ids() == [job_id]
        assert await backend.check_job_status(job_id) == "completed"
        result = await backend.get_job_result(job_id)
        assert result.total_shots == 500 and set(result.counts) == {"000", "111"}
        assert sum(result.counts.values()) == 500
        assert result.metadata == {"backend": "cirq_ionq", "target": "simulator", "noise_model": None}

    @pytest.mark.asyncio
    async def test_hardware_jobs(self, hardware, emulator):
        job_id = await hardware.submit_job_async(create_bell_state_circuit(), shots=300)
        assert emulator.job(job_id)["backend"] == "qpu.aria-1"
        result = await hardware.get_job_result(job_id)
        assert set(result.counts) == {"00", "11"} and sum(result.counts.values()) == 300

    @pytest.mark.asyncio
    async def test_default_name_follows_the_submitting_task(self, backend, emulator):
        job_id = await asyncio.create_task(backend.submit_job_async(create_bell_state_circuit()), name="trainer-7")
        assert emulator.job(job_id)["name"] == "quantum_ml_trainer-7"
        named = await backend.submit_job_async(create_bell_state_circuit(), name="explicit")
        assert emulator.job(named)["name"] == "explicit"
        assert [b["shots"] for b in job_posts(emulator)] == ["1000", "1000"]

    @pytest.mark.asyncio
    async def test_submission_does_not_wait_for_the_job(self, backend, emulator, caplog):
        emulator.ready_delay = 30.0
        caplog.set_level(logging.DEBUG, LOGGER)
        job_id = await asyncio.wait_for(backend.submit_job_async(create_bell_state_circuit()), 10)
        assert await backend.check_job_status(job_id) == "submitted"
        assert f"Submitted job: {job_id}" in records(caplog, logging.DEBUG)

    @pytest.mark.parametrize("arrange, status", [
        (lambda e, job_id: None, "completed"),
        (lambda e, job_id: e.cancel_job(job_id), "failed"),
    ], ids=["completed", "canceled"])
    @pytest.mark.asyncio
    async def test_status_of_finished_jobs(self, backend, emulator, arrange, status):
        emulator.run_delay = 30.0 if status == "failed" else 0.0
        job_id = await backend.submit_job_async(create_bell_state_circuit())
        arrange(emulator, job_id)
        assert await backend.check_job_status(job_id) == status

    @pytest.mark.asyncio
    async def test_cancel_job_goes_through_cirq_ionq(self, backend, emulator):
        emulator.run_delay = 30.0
        job_id = await backend.submit_job_async(create_bell_state_circuit())
        assert await backend.cancel_job(job_id) is None
        assert emulator.job(job_id)["status"] == "canceled"
        assert cancel_requests(emulator) == [f"/v0.4/jobs/{job_id}/status/cancel"]
        assert await backend.check_job_status(job_id) == "failed"

    @pytest.mark.asyncio
    async def test_cancel_job_of_an_unknown_job_raises(self, backend, emulator, caplog):
        with pytest.raises(Exception, match="not found|404"):
            await backend.cancel_job("no-such-job")
        assert records(caplog, logging.ERROR)[0].startswith("Error canceling job: ")

    @pytest.mark.parametrize("setup, status", [
        ({"ready_delay": 30.0}, "submitted"),
        ({"run_delay": 30.0}, "running"),
    ], ids=["ready", "started"])
    @pytest.mark.asyncio
    async def test_status_of_waiting_jobs(self, backend, emulator, setup, status):
        for name, value in setup.items():
            setattr(emulator, name, value)
        job_id = await backend.submit_job_async(create_bell_state_circuit())
        assert await backend.check_job_status(job_id) == status

    @pytest.mark.asyncio
    async def test_a_failed_job(self, backend, emulator, caplog):
        emulator.fail_next(error="calibration drift")
        job_id = await backend.submit_job_async(create_bell_state_circuit())
        assert await backend.check_job_status(job_id) == "failed"
        with pytest.raises(RuntimeError, match="calibration drift"):
            await backend.get_job_result(job_id)
        assert records(caplog, logging.ERROR) == [
            "Error fetching job result: Job failed. Error message: calibration drift"]

    @pytest.mark.asyncio
    async def test_a_check_that_fails_raises_after_logging(self, backend, caplog):
        with pytest.raises(cirq_ionq.IonQNotFoundException) as raised:
            await backend.check_job_status("no-such-job")
        assert records(caplog, logging.ERROR) == [f"Error checking job status: {raised.value}"]
        assert "404" in str(raised.value)

    @pytest.mark.asyncio
    async def test_fetching_an_unknown_id_raises(self, backend, caplog):
        with pytest.raises(cirq_ionq.IonQNotFoundException) as raised:
            await backend.get_job_result("no-such-job")
        assert records(caplog, logging.ERROR) == [f"Error fetching job result: {raised.value}"]

    @pytest.mark.asyncio
    async def test_a_batch_job_is_converted_from_its_first_result(self, backend, emulator):
        await backend.initialize()
        q = cirq.LineQubit.range(2)
        first = cirq.Circuit(cirq.X(q[0]), cirq.measure(*q, key="result"))
        second = cirq.Circuit(cirq.X(q[1]), cirq.measure(*q, key="result"))
        job = backend._service.create_batch_job([first, second], repetitions=50, target="simulator")
        result = await backend.get_job_result(job.job_id())
        assert result.counts == {"10": 50} and result.total_shots == 50

    @pytest.mark.parametrize("wait", [
        lambda b, job_id: b.execute_circuit(create_bell_state_circuit(), 10),
        lambda b, job_id: b.get_job_result(job_id),
    ], ids=["execute_circuit", "get_job_result"])
    @pytest.mark.asyncio
    async def test_job_states_that_cannot_be_read_are_that_error(self, backend, monkeypatch, wait):
        job_id = await backend.submit_job_async(create_bell_state_circuit(), 10)
        monkeypatch.setattr(cirq_ionq.Job, "TERMINAL_STATES", failing_property("TERMINAL_STATES"))
        with pytest.raises(RuntimeError, match="^reading TERMINAL_STATES failed$"):
            await wait(backend, job_id)

    @pytest.mark.asyncio
    async def test_jobs_survive_close(self, backend):
        job_id = await backend.submit_job_async(create_bell_state_circuit(), 20)
        await backend.close()
        assert await backend.check_job_status(job_id) == "completed"
        assert (await backend.get_job_result(job_id)).total_shots == 20

    @pytest.mark.parametrize("call", [
        lambda b: b.check_job_status(17),
        lambda b: b.get_job_result(None),
        lambda b: b.submit_job_async(create_bell_state_circuit(), shots=[1]),
    ], ids=["status", "result", "submit-shots"])
    def test_argument_types(self, call):
        with pytest.raises(TypeError, match="^Argument '(job_id|shots)' has incorrect type"):
            call(CirqIonQBackend("k"))

    @pytest.mark.asyncio
    async def test_initialize_failures_are_raised_by_status_requests(self, emulator):
        with pytest.raises(RuntimeError, match="^Failed to initialize Cirq-IonQ backend: "):
            await CirqIonQBackend("").check_job_status("abc")

    def test_coroutine_functions(self):
        for name in ("initialize", "execute_circuit", "close", "submit_job_async", "check_job_status",
                     "get_job_result"):
            assert asyncio.iscoroutinefunction(getattr(CirqIonQBackend, name)), name
        assert not asyncio.iscoroutinefunction(CirqIonQBackend.execute_circuit_sync)


class TestSynchronousExecution:
    def run_in_thread(self, work):
        outcome = {}

        def body():
            try:
                outcome["value"] = work()
            except BaseException as error:  # handed to the test thread
                outcome["error"] = error
            finally:
                try:
                    asyncio.get_event_loop_policy().get_event_loop().close()
                except RuntimeError:  # no loop was made for this thread
                    pass

        thread = threading.Thread(target=body)
        thread.start()
        thread.join(60)
        assert not thread.is_alive()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    def test_runs_in_a_thread_without_an_event_loop(self, backend):
        result = self.run_in_thread(lambda: backend.execute_circuit_sync(create_ghz_state_circuit(3), shots=400))
        assert result.counts == {"000": 200, "111": 200}
        assert result.metadata["backend"] == "cirq_ionq"

    def test_twice_on_one_thread_reuses_its_loop(self, backend):
        def twice():
            first = backend.execute_circuit_sync(circuit=create_bell_state_circuit(), shots=10)
            loop = asyncio.get_event_loop_policy().get_event_loop()
            second = backend.execute_circuit_sync(create_bell_state_circuit(), 10)
            assert asyncio.get_event_loop_policy().get_event_loop() is loop and not loop.is_closed()
            return first, second

        first, second = self.run_in_thread(twice)
        assert first == second

    def test_job_operations_in_threads_without_a_loop(self, backend):
        async def cycle():
            job_id = await backend.submit_job_async(create_bell_state_circuit(), 40)
            return await backend.check_job_status(job_id), await backend.get_job_result(job_id)

        status, result = self.run_in_thread(lambda: asyncio.run(cycle()))
        assert status == "completed" and result.counts == {"00": 20, "11": 20}

    @pytest.mark.asyncio
    async def test_same_result_as_awaiting(self, backend):
        awaited = await backend.execute_circuit(create_ghz_state_circuit(2), 100)
        synchronous = self.run_in_thread(lambda: backend.execute_circuit_sync(create_ghz_state_circuit(2), 100))
        assert synchronous == awaited

    def test_a_core_circuit_is_refused(self, backend, emulator, caplog):
        from lumenor.core.unified_circuit import UnifiedCircuit

        with pytest.raises(NotImplementedError, match="^Sync execution with native circuit not fully supported$"):
            self.run_in_thread(lambda: backend.execute_circuit_sync(UnifiedCircuit(2)))
        assert records(caplog, logging.WARNING) == ["Sync execution with native circuit - may not work correctly"]
        assert emulator.request_log == []

    @pytest.mark.asyncio
    async def test_a_running_loop_refuses(self, backend, emulator):
        with pytest.raises(RuntimeError, match="already running"):
            backend.execute_circuit_sync(create_bell_state_circuit())
        assert job_posts(emulator) == []

    def test_errors_of_the_execution_reach_the_caller(self, backend, emulator):
        emulator.fail_next(error="trap heating")
        with pytest.raises(RuntimeError, match="trap heating"):
            self.run_in_thread(lambda: backend.execute_circuit_sync(create_bell_state_circuit()))


# ---------------------------------------------------------------------------------------------
# The event loop stays free, and no job this backend started is left running


from ionq_interrupts import run_interrupted, settled_active_jobs  # noqa: E402


class TestEventLoopStaysFree:
    @pytest.mark.asyncio
    async def test_gathered_jobs_run_at_once_while_the_loop_runs_other_tasks(self, backend, emulator):
        emulator.run_delay = 0.6
        seen, results = await most_active_jobs(emulator, asyncio.gather(
            *[backend.execute_circuit(create_bell_state_circuit(), 100) for _ in range(3)]))
        assert seen == 3
        assert [set(r.counts) for r in results] == [{"00", "11"}] * 3

    @pytest.mark.asyncio
    async def test_job_operations_leave_the_loop_free(self, backend, emulator):
        emulator.run_delay = 0.6
        job_id = await backend.submit_job_async(create_bell_state_circuit(), 50)
        seen, result = await most_active_jobs(emulator, backend.get_job_result(job_id))
        assert seen == 1 and result.total_shots == 50

    @pytest.mark.parametrize("end", ["wait_for", "cancel"])
    @pytest.mark.asyncio
    async def test_a_wait_cut_short_cancels_the_job(self, backend, emulator, end):
        emulator.run_delay = 30.0
        await cut_short(backend.execute_circuit(create_bell_state_circuit(), 10), end)
        (job_id,) = emulator.job_ids()
        assert emulator.job(job_id)["status"] == "canceled"
        assert cancel_requests(emulator) == [f"/v0.4/jobs/{job_id}/status/cancel"]

    @pytest.mark.asyncio
    async def test_a_submission_cut_short_cancels_the_job_it_made(self, backend, emulator):
        emulator.run_delay = 30.0
        emulator.answer_delay = 0.5  # the job exists before the submission hears back
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(backend.submit_job_async(create_bell_state_circuit()), 0.2)
        assert len(emulator.job_ids()) == 1 and settled_active_jobs(emulator) == []

    def test_ctrl_c_during_execute_circuit_sync(self, emulator):
        emulator.run_delay = 30.0
        outcome, seconds, err = run_interrupted(emulator, """
            import cirq
            from lumenor.backends.jeskal import CirqIonQBackend
            from lumenor.backends.korvain import create_bell_state_circuit
            backend = CirqIonQBackend(os.environ["IONQ_API_KEY"])
        """, "backend.execute_circuit_sync(create_bell_state_circuit(), 10)", after=1.0)
        assert outcome == "KeyboardInterrupt", err
        assert len(emulator.job_ids()) == 1 and settled_active_jobs(emulator) == []

    def test_ctrl_c_under_asyncio_run_cancels_every_gathered_job(self, emulator):
        emulator.run_delay = 30.0
        outcome, seconds, err = run_interrupted(emulator, """
            import asyncio, cirq
            from lumenor.backends.jeskal import CirqIonQBackend
            from lumenor.backends.korvain import create_bell_state_circuit
            backend = CirqIonQBackend(os.environ["IONQ_API_KEY"])
            async def three():
                return await asyncio.gather(*[backend.execute_circuit(create_bell_state_circuit(), 10)
                                              for _ in range(3)])
        """, "asyncio.run(three())", after=1.0)
        assert outcome == "KeyboardInterrupt", err
        assert len(emulator.job_ids()) == 3 and settled_active_jobs(emulator) == []

    def test_an_unreachable_api_ends_in_an_error(self):
        code = textwrap.dedent("""
            import asyncio, os, socket, time
            from lumenor.backends import jeskal
            from lumenor.backends.korvain import create_bell_state_circuit
            with socket.socket() as s:  # a port that refuses connections
                s.bind(("127.0.0.1", 0))
                os.environ["IONQ_REMOTE_HOST"] = "http://127.0.0.1:%d" % s.getsockname()[1]
            jeskal.RETRY_SECONDS = 2
            try:
                asyncio.run(jeskal.CirqIonQBackend("key").execute_circuit(create_bell_state_circuit(), 10))
            except TimeoutError as e:
                print("TimeoutError", e)
        """)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        env.pop("CIRQ_IONQ_REMOTE_HOST", None)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
        assert proc.stdout.startswith("TimeoutError Reached maximum number of retries"), proc.stderr
