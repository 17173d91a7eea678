"""The circuit batch manager over any backend: the concurrent path over Python backends with
latency and failures, the mock and the Lightning simulator; the job path over a scripted job
backend and over the Cirq IonQ backend against the local IonQ emulator."""

import asyncio
import dataclasses
import logging

import cirq
import numpy as np
import pytest

from lumenor.backends.jeskal import CirqIonQBackend
from lumenor.backends.korvain import (
    CircuitBuilder, ExecutionResult, QuantumBackend, QuantumCircuit, create_bell_state_circuit,
    create_ghz_state_circuit)
from lumenor.backends.lithmar import MockQuantumBackend
from lumenor.ml.vandrel import CircuitBatchManager, CircuitJob

LOGGER = "lumenor.ml.vandrel"


def run(coro):
    return asyncio.run(coro)


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def circuits(n):
    out = []
    for i in range(n):
        c = CircuitBuilder(1).x(0).build() if i % 2 else QuantumCircuit(1)
        c.metadata["index"] = i
        out.append(c)
    return out


def result_of(circuit, shots):
    return ExecutionResult({"0": shots}, {"0": 1.0}, shots, {"index": circuit.metadata["index"]})


class Gauge:
    """Counts calls in flight and the most at once."""

    def __init__(self):
        self.now = self.peak = 0

    def __enter__(self):
        self.now += 1
        self.peak = max(self.peak, self.now)

    def __exit__(self, *exc):
        self.now -= 1


class LatencyBackend(QuantumBackend):
    """execute_circuit after `delays[index]` seconds; raises for the indices in `fail`."""

    def __init__(self, delays=0.0, fail=(), error=ValueError):
        self.delays, self.fail, self.error = delays, set(fail), error
        self.gauge, self.finished = Gauge(), []

    async def initialize(self):
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        index = circuit.metadata["index"]
        with self.gauge:
            delay = self.delays[index] if isinstance(self.delays, list) else self.delays
            if delay:
                await asyncio.sleep(delay)
            if index in self.fail:
                raise self.error(f"circuit {index} broke")
            self.finished.append(index)
            return result_of(circuit, shots)

    def get_capabilities(self):
        return None

    def get_backend_info(self):
        return {}

    async def close(self):
        pass

    def is_available(self):
        return True


class JobBackend(LatencyBackend):
    """Jobs whose status follows a script per circuit index: a list of answers, the last one
    repeated; an exception instance in the script is raised by that check."""

    def __init__(self, scripts=None, delay=0.0, fail_submit_at=None, can_cancel=True):
        super().__init__()
        self.scripts, self.delay, self.fail_submit_at = scripts or {}, delay, fail_submit_at
        self.jobs, self.cancelled, self.fetches = {}, [], []
        self.submit_gauge = Gauge()
        if can_cancel:
            self.cancel_job = self._cancel

    async def submit_job_async(self, circuit, shots=1000):
        with self.submit_gauge:
            if self.delay:
                await asyncio.sleep(self.delay)
            index = circuit.metadata["index"]
            if index == self.fail_submit_at:
                raise ConnectionError("submission refused")
            job_id = f"job-{index}"
            self.jobs[job_id] = [circuit, shots, list(self.scripts.get(index, ["completed"]))]
            return job_id

    async def check_job_status(self, job_id):
        script = self.jobs[job_id][2]
        answer = script.pop(0) if len(script) > 1 else script[0]
        if isinstance(answer, Exception):
            raise answer
        return answer

    async def get_job_result(self, job_id):
        self.fetches.append(job_id)
        circuit, shots, _ = self.jobs[job_id]
        return result_of(circuit, shots)

    async def _cancel(self, job_id):
        self.cancelled.append(job_id)


class NoCheckBackend(JobBackend):
    check_job_status = None

    def __getattribute__(self, name):
        if name == "check_job_status":
            raise AttributeError(name)
        return super().__getattribute__(name)


def indices(results):
    return [None if r is None else r.metadata["index"] for r in results]


class TestRecords:
    def test_circuit_job(self):
        c = QuantumCircuit(2)
        job = CircuitJob(job_id="j", circuit=c, shots=10, status="submitted", submit_time=5)
        assert [f.name for f in dataclasses.fields(CircuitJob)] == [
            "job_id", "circuit", "shots", "status", "submit_time", "complete_time", "result", "error"]
        assert (job.submit_time, job.complete_time, job.result, job.error) == (5.0, None, None, None)
        assert job == CircuitJob("j", c, 10, "submitted", 5.0)

    def test_fresh_manager(self):
        backend = LatencyBackend()
        m = CircuitBatchManager(backend)
        assert (m.backend, m.max_batch_size, m.polling_interval, m.timeout) == (backend, 100, 0.5, 120.0)
        assert m.get_stats() == {
            "circuits_submitted": 0, "circuits_completed": 0, "active_jobs": 0,
            "total_submission_time_ms": 0.0, "total_execution_time_ms": 0.0,
            "avg_submission_ms": 0, "avg_execution_ms": 0, "avg_total_ms": 0}
        other = CircuitBatchManager(backend, max_batch_size=7.9, polling_interval=1, timeout=3)
        assert (other.max_batch_size, other.polling_interval, other.timeout) == (7, 1.0, 3.0)
        assert type(other.timeout) is float

    @pytest.mark.parametrize("call, message", [
        (lambda m: m.execute_batch("abc"), "Argument 'circuits' has incorrect type (expected list, got str)"),
        (lambda m: m.execute_batch([], shots="9"), "Argument 'shots' has incorrect type (expected int, got str)"),
    ])
    def test_bad_arguments(self, call, message):
        with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
            call(CircuitBatchManager(LatencyBackend()))


class TestConcurrentPath:
    @pytest.mark.parametrize("backend", [LatencyBackend, JobBackend], ids=["concurrent", "jobs"])
    def test_empty_batch(self, backend, caplog):
        caplog.set_level(logging.DEBUG, LOGGER)
        m = CircuitBatchManager(backend())
        assert run(m.execute_batch([])) == []
        assert messages(caplog) == [] and m.get_stats()["circuits_completed"] == 0

    def test_every_circuit_at_once_results_in_circuit_order(self, caplog):
        caplog.set_level(logging.DEBUG, LOGGER)
        n = 12
        backend = LatencyBackend(delays=[0.002 * (n - i) for i in range(n)])  # the last finishes first
        m = CircuitBatchManager(backend, max_batch_size=5)
        results = run(m.execute_batch(circuits(n), shots=7, wait_for_results=False))
        assert indices(results) == list(range(n)) and results[0].total_shots == 7
        assert backend.finished == list(reversed(range(n)))
        assert backend.gauge.peak == n  # one batch, whatever max_batch_size says
        stats = m.get_stats()
        assert (stats["circuits_submitted"], stats["circuits_completed"], stats["avg_execution_ms"]) == (0, n, 0)
        logged = messages(caplog)
        assert logged[0] == f"Executing {n} circuits in parallel (backend doesn't support async submission)"
        assert logged[-1].startswith(f"Batch execution complete: {n} circuits in ")

    def test_circuits_finishing_at_once_cost_no_waiting(self):
        backend = LatencyBackend()
        m = CircuitBatchManager(backend)
        assert indices(run(m.execute_batch(circuits(300)))) == list(range(300))
        assert m.total_circuits_completed == 300

    @pytest.mark.parametrize("kind", ["bare-yields", "future", "nested"])
    def test_any_awaitable_the_backend_returns(self, kind):
        class Awaiting(LatencyBackend):
            async def nested(self, circuit, shots):
                for _ in range(3):
                    await asyncio.sleep(0)  # a bare yield to the loop each time
                return result_of(circuit, shots)

            def execute_circuit(self, circuit, shots=1000, **kwargs):
                if kind == "future":
                    future = asyncio.get_running_loop().create_future()
                    asyncio.get_running_loop().call_later(0.01, future.set_result, result_of(circuit, shots))
                    return future
                if kind == "nested":
                    return asyncio.ensure_future(self.nested(circuit, shots))
                return self.nested(circuit, shots)

        m = CircuitBatchManager(Awaiting())
        assert indices(run(m.execute_batch(circuits(5)))) == list(range(5))
        assert m.total_circuits_completed == 5

    def test_a_backend_without_coroutines_fails_each_execution(self, caplog):
        class Plain(LatencyBackend):
            def execute_circuit(self, circuit, shots=1000, **kwargs):
                return result_of(circuit, shots)

        with pytest.raises(TypeError, match="can't be used in 'await' expression"):
            run(CircuitBatchManager(Plain()).execute_batch(circuits(2)))
        assert len(messages(caplog, logging.ERROR)) == 2

    def test_mock_backend(self):
        np.random.seed(3)
        results = run(CircuitBatchManager(MockQuantumBackend()).execute_batch(
            [create_bell_state_circuit(), create_ghz_state_circuit(3)], shots=200))
        assert [r.total_shots for r in results] == [200, 200]
        assert [len(next(iter(r.counts))) for r in results] == [2, 3]
        assert all(sum(r.counts.values()) == 200 for r in results)

    def test_lightning_simulator(self):
        marbrel = pytest.importorskip("lumenor.backends.marbrel")
        from lumenor.core import GateType, UnifiedCircuit

        def ghz(n):
            c = UnifiedCircuit(n_qubits=n)
            c.add_gate(GateType.H, targets=[0])
            for q in range(n - 1):
                c.add_gate(GateType.CNOT, targets=[q, q + 1])
            return c

        def rotation(theta):
            c = UnifiedCircuit(n_qubits=1)
            c.add_gate(GateType.RY, targets=[0], parameters={"angle": theta})
            return c

        shots = 4000
        results = run(CircuitBatchManager(marbrel.LightningBackend()).execute_batch(
            [ghz(2), rotation(1.1), ghz(3)], shots=shots))
        assert set(results[0].counts) <= {"00", "11"} and set(results[2].counts) <= {"000", "111"}
        q = cirq.LineQubit(0)
        expected = abs(cirq.final_state_vector(cirq.Circuit(cirq.ry(1.1)(q)))[1]) ** 2
        assert results[1].counts.get("1", 0) / shots == pytest.approx(expected, abs=0.03)

    def test_first_error_cancels_the_rest(self, caplog):
        backend = LatencyBackend(delays=[0.5, 0.01, 0.5, 0.5], fail={1})
        m = CircuitBatchManager(backend)
        with pytest.raises(ValueError, match="circuit 1 broke"):
            run(m.execute_batch(circuits(4)))
        assert backend.gauge.now == 0 and backend.finished == []
        assert m.total_circuits_completed == 0
        assert messages(caplog, logging.ERROR) == ["Circuit execution failed: circuit 1 broke"]

    def test_an_error_before_any_waiting(self, caplog):
        backend = LatencyBackend(delays=[0.5, 0.0, 0.0], fail={1})
        m = CircuitBatchManager(backend)
        with pytest.raises(ValueError, match="circuit 1 broke"):
            run(m.execute_batch(circuits(3)))
        assert backend.gauge.now == 0 and backend.finished == [2]
        assert m.total_circuits_completed == 1

    def test_time_out_cancels_unfinished_and_keeps_what_finished(self, caplog):
        backend = LatencyBackend(delays=[0.0, 5.0, 0.01, 5.0])
        m = CircuitBatchManager(backend, timeout=60)
        with pytest.raises(TimeoutError) as raised:
            run(m.execute_batch(circuits(4), timeout=0.2))
        assert str(raised.value) == ""
        assert indices(raised.value.results) == [0, None, 2, None]
        assert backend.gauge.now == 0 and m.total_circuits_completed == 2
        assert messages(caplog, logging.ERROR) == ["Batch execution timeout after 0.2s for 4 circuits"]

    def test_a_circuit_s_own_time_out(self, caplog):
        backend = LatencyBackend(delays=[0.0, 0.01, 5.0], fail={1}, error=TimeoutError)
        m = CircuitBatchManager(backend)
        with pytest.raises(TimeoutError, match="circuit 1 broke"):
            run(m.execute_batch(circuits(3)))
        assert messages(caplog, logging.ERROR) == [
            "Circuit execution failed: circuit 1 broke", "Batch execution timeout after 120.0s for 3 circuits"]
        assert backend.gauge.now == 0

    def test_caller_cancelling_stops_the_executions(self):
        backend = LatencyBackend(delays=5.0)

        async def main():
            task = asyncio.ensure_future(CircuitBatchManager(backend).execute_batch(circuits(3)))
            await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return backend.gauge.now

        assert run(main()) == 0

    def test_single_circuit_operation(self, caplog):
        m = CircuitBatchManager(LatencyBackend(fail={1}))
        assert run(m._execute_single_circuit(circuits(1)[0], 5)).total_shots == 5
        with pytest.raises(ValueError):
            run(m._execute_single_circuit(circuits(2)[1], 5))
        assert m.total_circuits_completed == 1
        assert messages(caplog, logging.ERROR) == ["Circuit execution failed: circuit 1 broke"]


class TestJobPath:
    def test_backend_that_empties_the_callers_list(self):
        batch = circuits(4)

        class Executing(LatencyBackend):
            def execute_circuit(self, circuit, shots=1000, **kwargs):
                batch.clear()
                return super().execute_circuit(circuit, shots, **kwargs)

        class Submitting(JobBackend):
            async def submit_job_async(self, circuit, shots=1000):
                batch.clear()
                return await super().submit_job_async(circuit, shots)

        for backend in (Executing(), Submitting()):
            batch[:] = circuits(4)
            m = CircuitBatchManager(backend, polling_interval=0.001)
            assert indices(run(m.execute_batch(batch))) == [0, 1, 2, 3] and batch == []

    def test_polling_walks_the_ids_as_given(self):
        backend = JobBackend()
        m = CircuitBatchManager(backend, polling_interval=0.001)
        ids = run(m.execute_batch(circuits(3), wait_for_results=False))

        class Emptying(str):
            def __hash__(self):  # hashed as the results are gathered: empties the caller's list
                ids.clear()
                return str.__hash__(self)

        ids[:] = [Emptying(i) for i in ids]
        assert indices(run(m._poll_for_results(ids, 5.0))) == [0, 1, 2]

    def test_one_submission_after_another_results_in_order(self, caplog):
        caplog.set_level(logging.DEBUG, LOGGER)
        scripts = {0: ["running", "running", "completed"], 1: ["submitted", "completed"], 2: ["completed"]}
        backend = JobBackend(scripts, delay=0.005)
        m = CircuitBatchManager(backend, polling_interval=0.01)
        results = run(m.execute_batch(circuits(3), shots=9))
        assert indices(results) == [0, 1, 2] and backend.submit_gauge.peak == 1
        assert backend.fetches == ["job-2", "job-1", "job-0"]
        stats = m.get_stats()
        assert (stats["circuits_submitted"], stats["circuits_completed"], stats["active_jobs"]) == (3, 3, 0)
        assert stats["avg_total_ms"] == pytest.approx(stats["avg_submission_ms"] + stats["avg_execution_ms"])
        assert [m.get_job_status(f"job-{i}") for i in range(3)] == ["completed"] * 3
        logged = messages(caplog)
        assert logged[0] == "Submitting 3 circuits asynchronously..."
        assert logged[1].startswith("Submitted 3 circuits in ") and logged[2] == "Polling for 3 job results..."
        assert "Polling progress: 1/3 complete" in logged and "Polling progress: 2/3 complete" in logged
        assert logged[-2].startswith("Polling complete: 3 results in ")

    def test_without_waiting(self):
        backend = JobBackend()
        m = CircuitBatchManager(backend)
        assert run(m.execute_batch(circuits(3), wait_for_results=False)) == ["job-0", "job-1", "job-2"]
        assert [m._active_jobs[f"job-{i}"].status for i in range(3)] == ["submitted"] * 3
        assert backend.fetches == [] and m.get_stats()["active_jobs"] == 3
        result = run(m.wait_for_job("job-1", timeout=0))
        assert result.metadata["index"] == 1 and m.get_job_status("job-1") == "completed"

    def test_without_status_checks_everything_is_fetched_at_once(self, caplog):
        caplog.set_level(logging.DEBUG, LOGGER)
        m = CircuitBatchManager(NoCheckBackend(), polling_interval=30)
        assert indices(run(m.execute_batch(circuits(3)))) == [0, 1, 2]
        assert not any(t.startswith("Polling progress") for t in messages(caplog))

    def test_a_failed_job(self, caplog):
        backend = JobBackend({1: ["running", "failed"]})
        m = CircuitBatchManager(backend, polling_interval=0.01)
        with pytest.raises(RuntimeError, match=r"^1 out of 3 jobs failed during execution$") as raised:
            run(m.execute_batch(circuits(3)))
        assert indices(raised.value.results) == [0, None, 2]
        assert raised.value.job_ids == ["job-0", "job-1", "job-2"]
        assert messages(caplog, logging.ERROR) == ["Job job-1 failed", "1/3 jobs failed"]
        assert [j.job_id for j in m._completed_jobs] == ["job-0", "job-2"]
        assert m.total_circuits_completed == 2 and m.get_job_status("job-1") == "failed"

    def test_a_network_blip_is_asked_again(self, caplog):
        backend = JobBackend({0: [ConnectionError("reset by peer"), "completed"]})
        m = CircuitBatchManager(backend, polling_interval=0.01)
        assert indices(run(m.execute_batch(circuits(3)))) == [0, 1, 2]
        assert messages(caplog, logging.WARNING) == ["Error checking job job-0: reset by peer"]

    def test_a_fetch_that_breaks_off_is_retried(self, caplog):
        backend = JobBackend()
        real = backend.get_job_result
        failures = ["job-2"]

        async def flaky(job_id):
            if job_id in failures:
                failures.remove(job_id)
                raise OSError("connection dropped")
            return await real(job_id)

        backend.get_job_result = flaky
        m = CircuitBatchManager(backend, polling_interval=0.01)
        assert indices(run(m.execute_batch(circuits(3)))) == [0, 1, 2]
        assert m.total_circuits_completed == 3

    def test_no_result_operation_fails_the_job(self, caplog):
        class NoFetch(JobBackend):
            def __getattribute__(self, name):
                if name == "get_job_result":
                    raise AttributeError(name)
                return super().__getattribute__(name)

        with pytest.raises(RuntimeError, match="2 out of 2 jobs failed"):
            run(CircuitBatchManager(NoFetch()).execute_batch(circuits(2)))
        assert messages(caplog, logging.WARNING)[0] == (
            "Error checking job job-0: 'NoFetch' object has no attribute 'get_job_result'")

    @pytest.mark.parametrize("can_cancel", [True, False], ids=["cancels", "cannot-cancel"])
    def test_polling_time_out(self, can_cancel, caplog):
        backend = JobBackend({1: ["running"], 2: ["running"]}, can_cancel=can_cancel)
        m = CircuitBatchManager(backend, polling_interval=0.05, timeout=0.12)
        with pytest.raises(TimeoutError, match=r"^Batch execution timeout: 2 jobs incomplete$") as raised:
            run(m.execute_batch(circuits(3)))
        assert indices(raised.value.results) == [0, None, None]
        assert raised.value.job_ids == ["job-0", "job-1", "job-2"]
        errors = messages(caplog, logging.ERROR)
        assert len(errors) == 1 and errors[0].startswith("Polling timeout after ")
        assert errors[0].endswith("s, 2/3 jobs still pending")
        assert m.total_execution_time_ms == 0.0
        if can_cancel:
            assert backend.cancelled == ["job-1", "job-2"] and m.get_stats()["active_jobs"] == 0
            assert m.get_job_status("job-1") is None
        else:
            assert messages(caplog, logging.WARNING) == [
                "Backend cannot cancel job job-1", "Backend cannot cancel job job-2"]
            assert m.get_stats()["active_jobs"] == 2 and m.get_job_status("job-2") == "submitted"

    def test_a_failed_submission_cancels_the_jobs_it_created(self):
        backend = JobBackend(fail_submit_at=2)
        m = CircuitBatchManager(backend)
        with pytest.raises(ConnectionError, match="submission refused") as raised:
            run(m.execute_batch(circuits(4)))
        assert raised.value.job_ids == ["job-0", "job-1"] and backend.cancelled == ["job-0", "job-1"]
        assert m.get_stats()["active_jobs"] == 0 and m.total_circuits_submitted == 0

    def test_cancellation(self, caplog):
        backend = JobBackend()
        m = CircuitBatchManager(backend)
        run(m.execute_batch(circuits(3), wait_for_results=False))
        run(m.cancel_job("job-1"))
        run(m.cancel_job("unknown"))
        assert backend.cancelled == ["job-1"] and m.get_job_status("job-1") is None
        run(m.cancel_all())
        assert backend.cancelled == ["job-1", "job-0", "job-2"] and m.get_stats()["active_jobs"] == 0

        plain = JobBackend(can_cancel=False)
        m = CircuitBatchManager(plain)
        run(m.execute_batch(circuits(1), wait_for_results=False))
        run(m.cancel_job("job-0"))
        assert m.get_job_status("job-0") == "submitted"
        assert messages(caplog, logging.WARNING) == ["Backend cannot cancel job job-0"]

    def test_history_keeps_the_last_thousand(self):
        m = CircuitBatchManager(NoCheckBackend())
        run(m.execute_batch(circuits(1001)))
        assert len(m._completed_jobs) == 1000
        assert m.get_job_status("job-0") is None and m.get_job_status("job-1") == "completed"

    def test_waiting_again_fetches_and_counts_again(self):
        backend = JobBackend()
        m = CircuitBatchManager(backend)
        run(m.execute_batch(circuits(2)))
        assert run(m.wait_for_job("job-0")).metadata["index"] == 0
        assert m.total_circuits_completed == 3 and backend.fetches.count("job-0") == 2

    def test_wait_for_a_job_that_fails(self):
        m = CircuitBatchManager(JobBackend({0: ["failed"]}))
        run(m.execute_batch(circuits(1), wait_for_results=False))
        with pytest.raises(RuntimeError, match="^1 out of 1 jobs failed during execution$"):
            run(m.wait_for_job("job-0"))


class TestCirqIonQ:
    @pytest.fixture
    def emulator(self, ionq_emulator, monkeypatch):
        monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_emulator.url)
        for name in ("CIRQ_IONQ_REMOTE_HOST", "IONQ_API_KEY", "CIRQ_IONQ_API_KEY"):
            monkeypatch.delenv(name, raising=False)
        return ionq_emulator

    def test_bell_and_ghz_jobs(self, emulator):
        emulator.run_delay = 0.1
        m = CircuitBatchManager(CirqIonQBackend(emulator.api_key), polling_interval=0.05)
        results = run(m.execute_batch([create_bell_state_circuit(), create_ghz_state_circuit(3)], shots=500))
        assert set(results[0].counts) == {"00", "11"} and set(results[1].counts) == {"000", "111"}
        assert [sum(r.counts.values()) for r in results] == [500, 500]
        posts = [r for r in emulator.request_log if r.method == "POST"]
        assert len(posts) == 2 and m.get_stats()["circuits_completed"] == 2

    def test_failed_job_keeps_the_others(self, emulator, caplog):
        emulator.fail_next(error="calibration drift", name=None)
        m = CircuitBatchManager(CirqIonQBackend(emulator.api_key), polling_interval=0.05)
        with pytest.raises(RuntimeError, match="1 out of 2 jobs failed") as raised:
            run(m.execute_batch([create_bell_state_circuit(), create_ghz_state_circuit(3)]))
        assert raised.value.results[0] is None and set(raised.value.results[1].counts) == {"000", "111"}
        assert m.get_job_status(raised.value.job_ids[0]) == "failed"

    def test_a_time_out_cancels_the_hung_job_on_ionq(self, emulator, caplog):
        emulator.hang_next()
        m = CircuitBatchManager(CirqIonQBackend(emulator.api_key), polling_interval=0.05, timeout=0.3)
        with pytest.raises(TimeoutError, match="1 jobs incomplete") as raised:
            run(m.execute_batch([create_bell_state_circuit(), create_bell_state_circuit()]))
        hung = raised.value.job_ids[0]
        assert raised.value.results[0] is None and raised.value.results[1] is not None
        assert emulator.job(hung)["status"] == "canceled" and m.get_job_status(hung) is None
        assert not any("cannot cancel" in m for m in messages(caplog, logging.WARNING))

    def test_a_cancelled_batch_leaves_no_job_running_on_ionq(self, emulator):
        emulator.run_delay = 30.0
        m = CircuitBatchManager(CirqIonQBackend(emulator.api_key), polling_interval=0.05)

        async def go():
            task = asyncio.ensure_future(m.execute_batch([create_bell_state_circuit(), create_ghz_state_circuit(3)]))
            while len(emulator.job_ids()) < 2:
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.2)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        run(go())
        assert len(emulator.job_ids()) == 2
        assert {emulator.job(i)["status"] for i in emulator.job_ids()} == {"canceled"}
