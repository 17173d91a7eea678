"""QiskitIonQBackend: IonQ through qiskit-ionq, run for real against the local IonQ emulator."""

import asyncio
import logging
import math
import sys
import types

import pytest
import qiskit
from qiskit.result import Result

from lumenor.backends import istrane
from lumenor.backends.istrane import QiskitIonQBackend
from lumenor.backends.korvain import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)
from ionq_sdk_cases import (ENTANGLED, ENTANGLED_IDS, cancel_requests, circuit, cut_short, job_posts, most_active_jobs,
                            refused_before_any_job, REFUSED_RUNS, run_blocked)

LOGGER = "lumenor.backends.istrane"
KEY_VARIABLES = ("IONQ_API_KEY", "QISKIT_IONQ_API_TOKEN", "IONQ_API_TOKEN")


def records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def instructions(qc):
    """(name, qubit indices, clbit indices, parameters) of each instruction, in order."""
    return [(i.operation.name, [qc.find_bit(q).index for q in i.qubits],
             [qc.find_bit(c).index for c in i.clbits], [float(p) for p in i.operation.params])
            for i in qc.data]


@pytest.fixture(autouse=True)
def no_key_in_environment(monkeypatch):
    for name in KEY_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def emulator(ionq_emulator, monkeypatch):
    """The emulator, with qiskit-ionq pointed at it through its own URL settings."""
    url = ionq_emulator.base_url("v0.4")
    monkeypatch.setenv("IONQ_API_URL", url)
    monkeypatch.setenv("QISKIT_IONQ_API_URL", url)
    return ionq_emulator


@pytest.fixture
def backend(emulator):
    return QiskitIonQBackend(emulator.api_key)


class TestModule:
    def test_names(self):
        korvain = sys.modules["lumenor.backends.korvain"]
        for name in ("BackendCapabilities", "BackendType", "ExecutionResult", "GateType",
                     "QuantumBackend", "QuantumCircuit", "QuantumGate"):
            assert getattr(istrane, name) is getattr(korvain, name)
        assert issubclass(QiskitIonQBackend, QuantumBackend)
        assert QiskitIonQBackend.__doc__ == "IonQ quantum backend using Qiskit SDK"
        assert istrane.logger is logging.getLogger(LOGGER)

    def test_loads_without_qiskit_and_names_the_missing_package(self):
        proc = run_blocked("""
            import asyncio
            from lumenor.backends.istrane import QiskitIonQBackend
            from lumenor.backends.korvain import create_bell_state_circuit
            backend = QiskitIonQBackend("key")
            assert backend.get_backend_info()["version"] == "unknown"
            try:
                asyncio.run(backend.initialize())
            except ImportError as error:
                assert str(error) == "qiskit-ionq not installed. Install with: pip install qiskit-ionq"
                assert isinstance(error.__context__, ImportError)
            else:
                raise AssertionError("initialize succeeded")
            assert backend.is_available() is False
            try:
                backend._convert_to_qiskit(create_bell_state_circuit())
            except ImportError as error:
                print(type(error).__name__, error)
        """, "qiskit", "qiskit_ionq")
        assert proc.stdout.strip() == "ModuleNotFoundError import of qiskit halted; None in sys.modules"
        assert proc.stderr.count("Could not determine Qiskit version: ") == 1


class TestConstruction:
    def test_fields(self):
        b = QiskitIonQBackend("secret", "qpu.aria-1", "noisy")
        assert (b.api_key, b.target, b.noise_model, b._provider, b._backend, b._initialized) == (
            "secret", "qpu.aria-1", "noisy", None, None, False)

    @pytest.mark.parametrize("given, environment, stored", [
        ("arg-key", "env-key", "arg-key"),
        (None, "env-key", "env-key"),
        ("", "env-key", "env-key"),
        (None, None, None),
    ], ids=["argument-wins", "none-reads-env", "empty-reads-env", "nothing"])
    def test_key_from_the_argument_or_the_environment(self, monkeypatch, given, environment, stored):
        if environment:
            monkeypatch.setenv("IONQ_API_KEY", environment)
        assert QiskitIonQBackend(api_key=given).api_key == stored

    @pytest.mark.parametrize("kwargs, name", [
        ({"api_key": 5}, "api_key"),
        ({"api_key": type("Key", (str,), {})("k")}, "api_key"),
        ({"target": None}, "target"),
        ({"noise_model": 1.5}, "noise_model"),
    ], ids=["key-int", "key-str-subclass", "target-none", "noise-float"])
    def test_wrong_types_name_the_argument(self, kwargs, name):
        with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
            QiskitIonQBackend(**kwargs)

    def test_construction_touches_nothing(self, emulator):
        QiskitIonQBackend()
        assert emulator.request_log == []


class TestConnection:
    @pytest.mark.parametrize("target, provider_name", [
        ("simulator", "ionq_simulator"),
        ("qpu.aria-1", "ionq_qpu.aria-1"),
        ("qpu.forte-1", "ionq_qpu.forte-1"),
        ("ionq_simulator", "ionq_simulator"),
        ("ionq_qpu", "ionq_qpu"),
        ("qpu", "ionq_qpu"),
    ])
    @pytest.mark.asyncio
    async def test_selects_the_provider_backend(self, emulator, caplog, target, provider_name):
        caplog.set_level(logging.INFO, LOGGER)
        b = QiskitIonQBackend(emulator.api_key, target=target)
        await b.initialize()
        assert b._backend.name == provider_name
        assert b.is_available() is True
        assert records(caplog, logging.INFO) == [f"Initialized Qiskit-IonQ backend: {target}"]

    @pytest.mark.asyncio
    async def test_a_target_with_qpu_but_no_dot_is_passed_unchanged(self, emulator):
        b = QiskitIonQBackend(emulator.api_key, target="myqpu")
        with pytest.raises(RuntimeError, match="^Failed to initialize Qiskit-IonQ backend: 'No backend matches criteria.'$"):
            await b.initialize()
        assert b._provider is not None and b._backend is None and b.is_available() is False

    @pytest.mark.asyncio
    async def test_missing_key(self, emulator):
        b = QiskitIonQBackend()
        with pytest.raises(RuntimeError) as raised:
            await b.initialize()
        assert str(raised.value) == ("Failed to initialize Qiskit-IonQ backend: IonQ API key required "
                                     "(pass api_key or set IONQ_API_KEY env var)")
        assert isinstance(raised.value.__context__, ValueError)
        assert (b._provider, b._backend, b._initialized) == (None, None, False)

    @pytest.mark.asyncio
    async def test_the_environment_key_reaches_the_provider(self, emulator, monkeypatch):
        monkeypatch.setenv("IONQ_API_KEY", emulator.api_key)
        b = QiskitIonQBackend()
        result = await b.execute_circuit(create_bell_state_circuit(), shots=50)
        assert set(result.counts) <= {"00", "11"}

    @pytest.mark.asyncio
    async def test_second_initialize_makes_no_provider_call(self, backend):
        await backend.initialize()
        provider, selected = backend._provider, backend._backend
        await backend.initialize()
        assert backend._provider is provider and backend._backend is selected

    @pytest.mark.asyncio
    async def test_close_in_any_state(self, backend, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        await backend.close()
        await backend.initialize()
        await backend.close()
        await backend.close()
        assert (backend._provider, backend._backend, backend.is_available()) == (None, None, False)
        assert records(caplog, logging.INFO).count("Closed Qiskit-IonQ backend") == 3


class TestCapabilities:
    @pytest.mark.parametrize("target, max_qubits, kind", [
        ("simulator", 29, BackendType.SIMULATOR),
        ("ionq_simulator", 29, BackendType.SIMULATOR),
        ("qpu.aria-2", 25, BackendType.QPU),
        ("qpu.forte-1", 32, BackendType.QPU),
        ("qpu.harmony", 11, BackendType.QPU),
        ("aria-simulator", 29, BackendType.SIMULATOR),
    ])
    def test_by_target(self, target, max_qubits, kind):
        b = QiskitIonQBackend("k", target=target)
        caps = b.get_capabilities()
        assert (caps.max_qubits, caps.backend_type) == (max_qubits, kind)
        assert b._get_backend_type() is kind

    def test_record(self):
        caps = QiskitIonQBackend("k").get_capabilities()
        assert isinstance(caps, BackendCapabilities)
        assert caps.supported_gates == [
            GateType.HADAMARD, GateType.PAULI_X, GateType.PAULI_Y, GateType.PAULI_Z, GateType.RX,
            GateType.RY, GateType.RZ, GateType.PHASE, GateType.CNOT, GateType.CZ, GateType.SWAP,
            GateType.S, GateType.T, GateType.TOFFOLI, GateType.MEASURE]
        assert caps.native_gate_set == [GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT]
        assert (caps.supports_mid_circuit_measurement, caps.supports_reset, caps.max_shots,
                caps.connectivity) == (False, False, 10000, None)

    def test_backend_info_before_initialize(self):
        info = QiskitIonQBackend("k").get_backend_info()
        assert list(info.items()) == [("provider", "IonQ"), ("sdk", "qiskit"), ("target", "simulator"),
                                      ("version", qiskit.__version__), ("backend_type", "simulator")]

    @pytest.mark.asyncio
    async def test_validate_circuit_uses_the_capabilities(self):
        b = QiskitIonQBackend("k", target="qpu.aria-1")
        assert await b.validate_circuit(create_ghz_state_circuit(25)) is True
        assert await b.validate_circuit(create_ghz_state_circuit(26)) is False


class TestCost:
    GATES = [QuantumGate(GateType.HADAMARD, [0])] * 8 + [QuantumGate(GateType.MEASURE, [0])] * 2

    @pytest.mark.parametrize("target, gates, shots, cost", [
        ("qpu.aria-1", GATES, 1000, (8 * 1000) * 0.00001),
        ("qpu.aria-1", GATES, 1000.9, (8 * 1000) * 0.00001),
        ("qpu.aria-1", [QuantumGate(GateType.MEASURE, [0])] * 3, 1000, 0.0),
        ("simulator", GATES, 1000, 0.0),
        ("ionq_simulator", [], 1000, 0.0),
    ], ids=["hardware", "float-shots", "measurements-only", "simulator", "any-simulator"])
    def test_estimate(self, target, gates, shots, cost):
        assert QiskitIonQBackend("k", target=target).estimate_cost(QuantumCircuit(1, list(gates)), shots) == cost

    def test_shots_type(self):
        with pytest.raises(TypeError, match="^Argument 'shots' has incorrect type"):
            QiskitIonQBackend("k", "qpu.aria-1").estimate_cost(QuantumCircuit(1), None)


class TestCircuitConversion:
    @pytest.mark.parametrize("gate, expected", [
        ((GateType.HADAMARD, [0]), ("h", [0], [], [])),
        ((GateType.PAULI_X, [1]), ("x", [1], [], [])),
        ((GateType.PAULI_Y, [2]), ("y", [2], [], [])),
        ((GateType.PAULI_Z, [0]), ("z", [0], [], [])),
        ((GateType.S, [1]), ("s", [1], [], [])),
        ((GateType.T, [2]), ("t", [2], [], [])),
        ((GateType.RX, [1], {"angle": 0.5}), ("rx", [1], [], [0.5])),
        ((GateType.RY, [0], {"angle": -2.0}), ("ry", [0], [], [-2.0])),
        ((GateType.RZ, [2], {"angle": 3.0}), ("rz", [2], [], [3.0])),
        ((GateType.PHASE, [0], {"angle": 0.25}), ("p", [0], [], [0.25])),
        ((GateType.CNOT, [2, 0]), ("cx", [2, 0], [], [])),
        ((GateType.CZ, [0, 1]), ("cz", [0, 1], [], [])),
        ((GateType.SWAP, [1, 2]), ("swap", [1, 2], [], [])),
        ((GateType.TOFFOLI, [0, 1, 2]), ("ccx", [0, 1, 2], [], [])),
        ((GateType.HADAMARD, [1, 2]), ("h", [1], [], [])),
    ], ids=lambda v: v[0].name if isinstance(v[0], GateType) else "")
    def test_gate_table(self, gate, expected):
        qc = QiskitIonQBackend("k")._convert_to_qiskit(circuit(3, gate))
        assert (qc.num_qubits, qc.num_clbits) == (3, 3)
        assert instructions(qc) == [expected]

    def test_measurements_are_deferred_and_deduplicated(self):
        c = circuit(3, (GateType.HADAMARD, [0]), (GateType.MEASURE, [2, 0]), (GateType.PAULI_X, [0]),
                    (GateType.MEASURE, [0]))
        assert instructions(QiskitIonQBackend("k")._convert_to_qiskit(c)) == [
            ("h", [0], [], []), ("x", [0], [], []), ("measure", [0], [0], []), ("measure", [2], [2], [])]

    def test_no_measure_gate_no_measurement(self):
        qc = QiskitIonQBackend("k")._convert_to_qiskit(circuit(2, (GateType.HADAMARD, [0])))
        assert [i[0] for i in instructions(qc)] == ["h"]

    def test_unknown_gate_type(self, caplog):
        qc = QiskitIonQBackend("k")._convert_to_qiskit(circuit(1, ("iswap", [0]), (GateType.PAULI_X, [0])))
        assert instructions(qc) == [("x", [0], [], [])]
        assert records(caplog, logging.WARNING) == ["Unsupported gate type: iswap"]

    @pytest.mark.parametrize("gate, error", [
        ((GateType.RY, [0], {}), KeyError),
        ((GateType.PHASE, [0]), TypeError),
        ((GateType.CNOT, [0]), IndexError),
    ], ids=["no-angle", "no-parameters", "too-few-qubits"])
    @pytest.mark.asyncio
    async def test_conversion_errors_come_before_any_job(self, backend, emulator, caplog, gate, error):
        await refused_before_any_job(backend, emulator, circuit(2, gate), error)
        assert records(caplog, logging.ERROR) == []

    @pytest.mark.parametrize("make, shots, error, message", list(REFUSED_RUNS.values()), ids=list(REFUSED_RUNS))
    @pytest.mark.asyncio
    async def test_the_other_model_and_shots_below_one_are_refused(self, backend, emulator, make, shots, error,
                                                                   message):
        await refused_before_any_job(backend, emulator, make(), error, message.format(backend="QiskitIonQBackend"), shots=shots)


class TestExecution:
    @pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
    @pytest.mark.parametrize("build, outcomes", ENTANGLED, ids=ENTANGLED_IDS)
    @pytest.mark.asyncio
    async def test_entangled_states_give_their_two_outcomes_only(self, emulator, target, build, outcomes):
        result = await QiskitIonQBackend(emulator.api_key, target=target).execute_circuit(build(), shots=1000)
        assert isinstance(result, ExecutionResult)
        assert set(result.counts) == outcomes and sum(result.counts.values()) == 1000
        assert all(300 < n < 700 for n in result.counts.values())
        assert result.probabilities == {k: n / 1000 for k, n in result.counts.items()}

    @pytest.mark.parametrize("gates, n, key", [
        ([(GateType.PAULI_X, [0])], 3, "001"),
        ([(GateType.PAULI_X, [2])], 3, "100"),
        ([(GateType.PAULI_X, [0]), (GateType.PAULI_X, [1]), (GateType.TOFFOLI, [0, 1, 2])], 3, "111"),
        ([(GateType.HADAMARD, [0]), (GateType.PHASE, [0], {"angle": math.pi}), (GateType.HADAMARD, [0])], 1, "1"),
        ([(GateType.PAULI_X, [0]), (GateType.HADAMARD, [1]), (GateType.CZ, [0, 1]), (GateType.HADAMARD, [1])], 2, "11"),
        ([(GateType.PAULI_X, [2]), (GateType.CNOT, [2, 0])], 3, "101"),
    ], ids=["x0", "x2", "toffoli", "phase-pi", "cz", "cnot-reversed"])
    @pytest.mark.asyncio
    async def test_deterministic_circuits_with_qubit_0_rightmost(self, backend, gates, n, key):
        measured = circuit(n, *gates, (GateType.MEASURE, list(range(n))))
        assert (await backend.execute_circuit(measured, shots=100)).counts == {key: 100}

    @pytest.mark.asyncio
    async def test_unmeasured_qubits_read_zero_in_the_providers_keys(self, backend):
        c = circuit(3, (GateType.PAULI_X, [0]), (GateType.PAULI_X, [1]), (GateType.MEASURE, [0]))
        assert (await backend.execute_circuit(c, shots=10)).counts == {"001": 10}

    @pytest.mark.asyncio
    async def test_metadata_and_shots(self, backend, emulator):
        result = await backend.execute_circuit(create_bell_state_circuit(), shots=64.9, anything="ignored")
        (body,) = job_posts(emulator)
        assert body["shots"] == 64 and result.total_shots == 64
        assert list(result.metadata) == ["backend", "target", "job_id"]
        assert result.metadata["backend"] == "qiskit_ionq" and result.metadata["target"] == "simulator"
        assert result.metadata["job_id"] == emulator.job_ids()[0]

    @pytest.mark.asyncio
    async def test_initialises_lazily_and_again_after_close(self, backend):
        await backend.execute_circuit(create_bell_state_circuit(), shots=10)
        provider = backend._provider
        await backend.execute_circuit(create_bell_state_circuit(), shots=10)
        assert backend._provider is provider
        await backend.close()
        await backend.execute_circuit(create_bell_state_circuit(), shots=10)
        assert backend._provider is not provider and backend.is_available()

    @pytest.mark.asyncio
    async def test_lazy_initialisation_failure_reaches_the_caller(self, emulator, caplog):
        with pytest.raises(RuntimeError, match="IonQ API key required"):
            await QiskitIonQBackend().execute_circuit(create_bell_state_circuit())
        assert records(caplog, logging.ERROR) == []

    @pytest.mark.asyncio
    async def test_a_failed_job_logs_one_line_and_raises_the_providers_error(self, backend, emulator, caplog):
        from qiskit_ionq.exceptions import IonQJobFailureError

        emulator.fail_next(error="ion chain lost")
        with pytest.raises(IonQJobFailureError) as raised:
            await backend.execute_circuit(create_bell_state_circuit())
        assert records(caplog, logging.ERROR) == [f"Circuit execution failed: {raised.value}"]
        assert backend.is_available()

    def test_execute_is_a_coroutine_function(self):
        for name in ("initialize", "execute_circuit", "close", "validate_circuit"):
            assert asyncio.iscoroutinefunction(getattr(QiskitIonQBackend, name)), name


class TestResultConversion:
    @staticmethod
    def qiskit_result(counts_hex, creg_sizes, job_id="job-1"):
        return Result.from_dict({
            "backend_name": "ionq_simulator", "backend_version": "1", "job_id": job_id, "success": True,
            "results": [{"shots": sum(counts_hex.values()), "success": True,
                         "data": {"counts": counts_hex},
                         "header": {"creg_sizes": creg_sizes, "memory_slots": sum(s for _, s in creg_sizes)}}],
        })

    def test_counts_of_a_real_qiskit_result(self):
        result = QiskitIonQBackend("k")._convert_result(
            self.qiskit_result({"0x0": 600, "0x3": 400}, [["c", 2]]), 1000, None)
        assert result.counts == {"00": 600, "11": 400}
        assert result.probabilities == {"00": 0.6, "11": 0.4}
        assert result.metadata == {"backend": "qiskit_ionq", "target": "simulator", "job_id": "job-1"}

    def test_spaces_between_registers_are_removed(self):
        result = QiskitIonQBackend("k")._convert_result(
            self.qiskit_result({"0x5": 900}, [["a", 2], ["b", 1]]), 1000, None)
        assert result.counts == {"101": 900}
        assert result.probabilities == {"101": 0.9}

    def test_later_duplicate_keys_win(self):
        shaped = types.SimpleNamespace(get_counts=lambda: {"0 1": 3, "01": 5})
        result = QiskitIonQBackend("k")._convert_result(shaped, 10, None)
        assert result.counts == {"01": 5}
        assert result.metadata["job_id"] is None

    def test_total_shots_type(self):
        shaped = types.SimpleNamespace(get_counts=lambda: {"1": 1})
        with pytest.raises(TypeError, match="^Argument 'total_shots' has incorrect type"):
            QiskitIonQBackend("k")._convert_result(shaped, "1", None)


# ---------------------------------------------------------------------------------------------
# The event loop stays free, and no job this backend started is left running


class TestEventLoopStaysFree:
    @pytest.mark.asyncio
    async def test_gathered_jobs_run_at_once_while_the_loop_runs_other_tasks(self, backend, emulator):
        await backend.initialize()
        emulator.run_delay = 0.6
        bell = circuit(2, (GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.MEASURE, [0, 1]))
        seen, results = await most_active_jobs(
            emulator, asyncio.gather(*[backend.execute_circuit(bell, 100) for _ in range(3)]))
        assert seen == 3
        assert [set(r.counts) for r in results] == [{"00", "11"}] * 3

    @pytest.mark.parametrize("end", ["wait_for", "cancel"])
    @pytest.mark.asyncio
    async def test_a_wait_cut_short_cancels_the_job(self, backend, emulator, end):
        await backend.initialize()
        emulator.run_delay = 30.0
        await cut_short(backend.execute_circuit(circuit(1, (GateType.PAULI_X, [0]), (GateType.MEASURE, [0])), 10), end)
        (job_id,) = emulator.job_ids()
        assert emulator.job(job_id)["status"] == "canceled"
        assert cancel_requests(emulator) == [f"/v0.4/jobs/{job_id}/status/cancel"]

    @pytest.mark.asyncio
    async def test_a_call_that_gets_no_answer_ends_in_an_error(self, backend, emulator, monkeypatch):
        await backend.initialize()
        monkeypatch.setattr(istrane, "RETRY_SECONDS", 0.5)
        emulator.request_delay = 3.0  # every request hangs past the bound
        with pytest.raises(TimeoutError, match=r"^The IonQ API gave no answer within 0\.5 s"):
            await asyncio.wait_for(backend.execute_circuit(circuit(1, (GateType.PAULI_X, [0]),
                                                                   (GateType.MEASURE, [0])), 10), 20)
