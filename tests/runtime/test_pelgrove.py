"""The IonQ hardware client adapter: jobs on a thread, layer-circuit conversion (the data row
prepared, each basis measured on a rotated copy) and expectation results; end to end on the
local IonQ emulator through the hardware backend."""

import asyncio
import logging
import re
import threading
import time

import numpy as np
import pytest

cirq = pytest.importorskip("cirq")

import lumenor.core  # noqa: E402,F401
from lumenor.backends.korvain import ExecutionResult  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402
from lumenor.layers.quantum_core.harvoll import QuantumCircuit  # noqa: E402
from lumenor.runtime import AsyncQuantumExecutor  # noqa: E402
from lumenor.runtime.fennick import BackendClient  # noqa: E402
from lumenor.runtime.pelgrove import AdapterJob, IonQBackendClientAdapter  # noqa: E402

from layer_circuits import cirq_expectations, layer_template  # noqa: E402

LOGGER = "lumenor.runtime.pelgrove"


class Hardware:
    """Stands in for the blocking hardware backend: records calls, returns fixed counts, and
    can hold a batch until released."""

    target = "simulator"

    def __init__(self, counts=None, fail=None, hold=False):
        self.calls = []
        self.counts = counts or {"00": 512, "11": 512}
        self.fail = fail
        self.gate = threading.Event()
        if not hold:
            self.gate.set()

    def execute_batch(self, **kwargs):
        self.calls.append(kwargs)
        self.gate.wait(10)
        if self.fail:
            raise self.fail
        return [ExecutionResult(counts=dict(self.counts), probabilities={}, total_shots=kwargs["shots"],
                                metadata={"backend": "ionq", "i": i}) for i in range(len(kwargs["circuits"]))]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


async def settle(adapter, job_id, timeout=10):
    async with asyncio.timeout(timeout):
        while await adapter.get_status(job_id) in ("submitted", "running"):
            await asyncio.sleep(0.002)
    return await adapter.get_status(job_id)


def bell_unified():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


class TestConstruction:
    def test_fields_and_log(self, log):
        hw = Hardware()
        a = IonQBackendClientAdapter(hw)
        assert isinstance(a, BackendClient)
        assert (a.hestrel, a.max_workers, a.shots, a._jobs) == (hw, 10, 1024, {})
        assert messages(log) == ["IonQBackendClientAdapter initialized (target=simulator, max_workers=10, shots=1024)"]

    @pytest.mark.parametrize("kwargs", [dict(max_workers="2"), dict(shots=None)])
    def test_argument_types(self, kwargs):
        with pytest.raises(TypeError):
            IonQBackendClientAdapter(Hardware(), **kwargs)

    def test_job_record(self):
        job = AdapterJob(job_id="j", circuits=[], status="submitted")
        assert (job.results, job.error, job.submitted_at, job.completed_at) == (None, None, 0.0, None)

    def test_job_ids(self):
        a = IonQBackendClientAdapter(Hardware())
        ids = {a._generate_job_id() for _ in range(50)}
        assert len(ids) == 50
        for i in ids:
            m = re.fullmatch(r"ionq_hw_(\d+)_([0-9a-f]{8})", i)
            assert m and abs(int(m.group(1)) - time.time() * 1000) < 60_000


class TestJobs:
    @pytest.mark.asyncio
    async def test_lifecycle_and_thread_call(self, log):
        hw = Hardware(hold=True)
        a = IonQBackendClientAdapter(hw, max_workers=3, shots=100)
        job = await a.submit_batch([bell_unified()])
        assert await a.get_status(job) == "submitted"
        async with asyncio.timeout(5):
            while await a.get_status(job) != "running":
                await asyncio.sleep(0.002)
        with pytest.raises(RuntimeError, match=rf"^Job {job} not completed yet \(status: running\)$"):
            await a.get_results(job)
        hw.gate.set()
        assert await settle(a, job) == "completed"
        call = hw.calls[0]
        assert call["shots"] == 100 and call["max_workers"] == 3 and call["use_parallel"] is True
        assert "parameters" not in call and len(call["circuits"]) == 3  # Z, X and Y runs
        first = await a.get_results(job)
        assert first == await a.get_results(job) and job in a._jobs
        assert re.fullmatch(rf"Job {job} completed successfully \(3 results, \d+\.\ds\)", messages(log, logging.INFO)[-1])
        assert f"Job {job} submitted (1 circuits)" in messages(log, logging.DEBUG)

    @pytest.mark.asyncio
    async def test_backend_failure(self, log):
        a = IonQBackendClientAdapter(Hardware(fail=RuntimeError("Failed to execute circuit 0")))
        job = await a.submit_batch([bell_unified()])
        assert await settle(a, job) == "failed"
        with pytest.raises(RuntimeError, match=rf"^Job {job} failed: Failed to execute circuit 0$"):
            await a.get_results(job)
        record = next(r for r in log.records if r.getMessage() == f"Job {job} failed: Failed to execute circuit 0")
        assert record.exc_info is not None and a._jobs[job].completed_at is not None

    @pytest.mark.asyncio
    async def test_conversion_failure_stops_at_the_bad_circuit(self, log):
        a = IonQBackendClientAdapter(Hardware())
        seen = []
        real = a._convert_to_unified_circuit

        def counting(c):
            seen.append(c)
            return real(c)

        a._convert_to_unified_circuit = counting
        circuits = [bell_unified(), bell_unified(), {"not": "a circuit"}, bell_unified(), bell_unified()]
        job = await a.submit_batch(circuits)
        assert len(seen) == 3 and await a.get_status(job) == "failed"
        assert a._jobs[job].circuits is circuits
        with pytest.raises(RuntimeError, match=rf"^Job {job} failed: Circuit conversion failed: Cannot convert dict"):
            await a.get_results(job)
        assert messages(log, logging.ERROR)[0].startswith("Circuit conversion failed: Cannot convert dict to UnifiedCircuit.")

    @pytest.mark.asyncio
    async def test_a_basis_that_cannot_be_measured_fails_the_job(self):
        a = IonQBackendClientAdapter(Hardware())
        job = await a.submit_batch([layer_template(2, bases=("Z", "W")).bind_data(np.ones(4))])
        with pytest.raises(RuntimeError, match="Cannot measure basis 'W'"):
            await a.get_results(job)

    @pytest.mark.asyncio
    async def test_unknown_ids(self, log):
        a = IonQBackendClientAdapter(Hardware())
        assert await a.get_status("x") == "not_found"
        with pytest.raises(ValueError, match="^Job x not found$"):
            await a.get_results("x")
        log.clear()
        assert await a.cancel_job("x") is None and messages(log) == []

    @pytest.mark.asyncio
    async def test_cancel_is_a_mark(self, log):
        hw = Hardware(hold=True)
        a = IonQBackendClientAdapter(hw)
        job = await a.submit_batch([bell_unified()])
        await a.cancel_job(job)
        assert await a.get_status(job) == "cancelled" and f"Job {job} marked as cancelled" in messages(log)
        with pytest.raises(RuntimeError, match=r"not completed yet \(status: cancelled\)"):
            await a.get_results(job)
        async with asyncio.timeout(5):
            while await a.get_status(job) != "running":
                await asyncio.sleep(0.002)
        await a.cancel_job(job)
        cancelled_at = a._jobs[job].completed_at
        hw.gate.set()
        async with asyncio.timeout(5):
            while await a.get_status(job) == "cancelled":
                await asyncio.sleep(0.002)
        assert await a.get_status(job) == "completed" and a._jobs[job].completed_at >= cancelled_at
        assert len(await a.get_results(job)) == 1
        log.clear()
        await a.cancel_job(job)
        assert await a.get_status(job) == "completed" and messages(log) == []

    @pytest.mark.asyncio
    async def test_empty_batch(self):
        hw = Hardware()
        a = IonQBackendClientAdapter(hw)
        job = await a.submit_batch([])
        assert await settle(a, job) == "completed" and await a.get_results(job) == []

    @pytest.mark.asyncio
    async def test_stats_and_cleanup(self, log):
        a = IonQBackendClientAdapter(Hardware())
        now = time.time()
        for i, status in enumerate(["submitted", "running", "completed", "failed", "cancelled"]):
            a._jobs[f"j{i}"] = AdapterJob(job_id=f"j{i}", circuits=[], status=status, completed_at=now - 11 if i else None)
        assert a.get_stats() == {"total_jobs": 5, "active_jobs": 1, "completed_jobs": 1, "failed_jobs": 1,
                                 "cancelled_jobs": 1}
        a._jobs["j5"] = AdapterJob(job_id="j5", circuits=[], status="completed", completed_at=now - 5)
        a.cleanup_old_jobs(10)
        assert sorted(a._jobs) == ["j0", "j1", "j5"] and "Cleaned up 3 old jobs" in messages(log)
        log.clear()
        a.cleanup_old_jobs(10)
        assert messages(log) == []
        with pytest.raises(TypeError):
            a.cleanup_old_jobs("1")


class TestConversion:
    def test_unified_circuits_pass_unchanged(self, log):
        a = IonQBackendClientAdapter(Hardware())
        c = bell_unified()
        log.clear()
        assert a._convert_to_unified_circuit(c) is c and messages(log) == []

    def test_refuses_objects_without_the_attributes(self):
        a = IonQBackendClientAdapter(Hardware())
        with pytest.raises(TypeError, match=r"^Cannot convert dict to UnifiedCircuit\. Expected UnifiedCircuit or "
                                            r"QuantumCircuit with n_qubits and gates attributes\.$"):
            a._convert_to_unified_circuit({})

    def test_gates_and_logs(self, log):
        a = IonQBackendClientAdapter(Hardware())
        c = QuantumCircuit(2, [{"type": "encoding", "method": "amplitude", "qubits": [0, 1]},
                               {"type": "RY", "qubit": 0, "param": "a"}, {"type": "RZ", "qubit": 0, "param": "b"},
                               {"type": "RY", "qubit": 1, "param": "missing"}, {"type": "RZ", "qubit": 1},
                               {"type": "CNOT", "control": 0, "target": 1}, {"type": "H", "qubit": 1, "param": "a"},
                               {"type": "CNOT", "control": 0}, {"type": "X"}, {"qubit": 0}, {"type": "ry", "qubit": 0}],
                           {"a": 0.5, "b": -0.25}, ["Z"])
        log.clear()
        u = a._convert_to_unified_circuit(c)
        kinds = [(g.gate_type.name, list(g.targets), dict(g.parameters or {})) for g in u.gates]
        assert kinds == [("RY", [0], {"angle": 0.5}), ("RZ", [0], {"angle": -0.25}), ("RY", [1], {"angle": 0.0}),
                         ("RZ", [1], {"angle": 0.0}), ("CNOT", [0, 1], {}), ("H", [1], {})]
        ms = messages(log)
        assert ms[0] == "Converting circuit with 2 qubits, 11 gates" and ms[1] == "Circuit parameters: ['a', 'b']"
        assert "Skipping encoding gate (data embedded via parameterized gates)" in messages(log, logging.DEBUG)
        assert messages(log, logging.WARNING) == ["Skipping CNOT gate - control or target not specified",
                                                  "Skipping X gate - no qubit specified",
                                                  "Unknown gate type: , skipping", "Unknown gate type: ry, skipping"]
        assert ("Gate types seen: {'encoding': 1, 'RY': 2, 'RZ': 2, 'CNOT': 2, 'H': 1, 'X': 1, '': 1, 'ry': 1}"
                in ms) and ms[-1] == "Converted circuit has 6 gates"

    def test_nan_angles_are_reported_on_small_circuits(self, log):
        a = IonQBackendClientAdapter(Hardware())
        for n, expected in ((3, 1), (5, 0)):
            log.clear()
            c = QuantumCircuit(n, [{"type": "RY", "qubit": 0, "param": "a"}], {"a": float("nan")}, ["Z"])
            u = a._convert_to_unified_circuit(c)
            assert len(u.gates) == 1
            assert len([m for m in messages(log, logging.ERROR) if m.startswith("Invalid parameter value for ")]) == expected

    @pytest.mark.parametrize("n", [1, 2, 3, 5])
    def test_the_data_row_is_prepared_in_the_simulator_order(self, n):
        a = IonQBackendClientAdapter(Hardware())
        row = np.random.default_rng(n).normal(size=2 ** n)
        c = QuantumCircuit(n, [{"type": "encoding", "method": "amplitude", "qubits": list(range(n))}], {}, ["Z"])
        u = a._convert_to_unified_circuit(c.bind_data(row))
        q = cirq.LineQubit.range(n)
        psi = cirq.final_state_vector(u.to_cirq(), qubit_order=q, dtype=np.complex128)
        np.testing.assert_allclose(psi, row / np.linalg.norm(row), atol=1e-9)

    @pytest.mark.parametrize("data, reason", [
        (np.zeros(4), "all zeros"), (np.ones(3), "has 3 entries, expected 4"),
        (np.array([1j, 0, 0, 0]), "complex"), (np.array([np.inf, 0, 0, 0]), "not finite"),
    ])
    def test_rows_that_cannot_be_prepared(self, data, reason):
        a = IonQBackendClientAdapter(Hardware())
        with pytest.raises(ValueError, match=reason):
            a._convert_to_unified_circuit(layer_template(2).bind_data(data))


class TestResults:
    def test_plain_estimates(self):
        a = IonQBackendClientAdapter(Hardware())
        state = np.random.get_state()
        ex = a._extract_expectations({"01": 1024}, 1024, ["Z", "X", "Y", "W"])
        assert ex == {"Z": [1.0, -1.0], "X": [1.0, -1.0], "Y": [1.0, -1.0], "W": [1.0, -1.0]}
        assert np.array_equal(np.random.get_state()[1], state[1])  # numpy's generator untouched
        assert a._extract_expectations({"011": 10, "1": 5}, 15.7, ["Z"]) == {"Z": [1 / 3, -10 / 15, -10 / 15]}
        assert a._extract_expectations({"0": 2048}, 1024, ["Z"]) == {"Z": [1.0]}
        assert a._extract_expectations({}, 0, ["Z", "X"]) == {"Z": [], "X": []}
        with pytest.raises(ZeroDivisionError):
            a._extract_expectations({"0": 1}, 0, ["Z"])
        for bad in [((), 1, []), ({}, 1, ("Z",)), ({}, "1", [])]:
            with pytest.raises(TypeError):
                a._extract_expectations(*bad)

    def test_one_run_per_basis_counts_and_metadata_from_z(self):
        a = IonQBackendClientAdapter(Hardware())
        runs = [ExecutionResult(counts={"0": 10}, probabilities={}, total_shots=10, metadata={"b": "Z"}),
                ExecutionResult(counts={"1": 10}, probabilities={}, total_shots=10, metadata={"b": "X"})]
        (r,) = a._format_results(runs, [object()], [["X", "Z", "X"]])
        assert list(r) == ["expectations", "counts", "metadata"]
        assert r["expectations"] == {"X": [1.0], "Z": [-1.0]}
        assert r["counts"] is runs[1].counts and r["metadata"] is runs[1].metadata

    def test_without_bases_one_result_per_circuit(self):
        a = IonQBackendClientAdapter(Hardware())
        res = [ExecutionResult(counts={"00": 1}, probabilities={}, total_shots=1, metadata={}) for _ in range(3)]
        out = a._format_results(res, [QuantumCircuit(2, [], {}, ["Y"]), bell_unified()])
        assert [list(o["expectations"]) for o in out] == [["Y"], ["Z", "X", "Y"], ["Z", "X", "Y"]]
        assert len(a._format_results(res[:2], [bell_unified()] * 3)) == 2
        with pytest.raises(TypeError):
            a._format_results(tuple(res), [])


class TestOnTheEmulator:
    @pytest.mark.asyncio
    async def test_executor_wraps_the_hardware_backend_and_results_follow_the_row(self, emulator_host):
        pytest.importorskip("cirq_ionq")
        from lumenor.backends.brastel import IonQHardwareBackend

        backend = IonQHardwareBackend(emulator_host.api_key, poll_interval=0.02)
        ex = AsyncQuantumExecutor(backend_instance=backend)
        ex.fennick.shots = 4000
        t = layer_template(2, depth=1, extra=False)
        rows = [t.bind_data(np.array([1.0, 0, 0, 0])), t.bind_data(np.array([0, 1.0, 1.0, 0])),
                t.bind_data(np.array([0.3, -1.0, 0.2, 0.5]))]
        results = await asyncio.wait_for(ex.submit_batch(rows), 60)
        for r, row in zip(results, rows):
            ref = cirq_expectations(row)
            for basis in "ZXY":
                np.testing.assert_allclose(r["expectations"][basis], ref[basis], atol=0.1)
            assert r["metadata"]["backend"] == "ionq" and sum(r["counts"].values()) == 4000
        assert not np.allclose(results[0]["expectations"]["Z"], results[2]["expectations"]["Z"], atol=0.3)
        await ex.shutdown()
