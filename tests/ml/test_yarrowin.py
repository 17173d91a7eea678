"""The multi-backend orchestrator on the landed backends and on small asynchronous backends that
inject latency and failures: ranking, partitions, concurrency, order, fallback and statistics."""

import asyncio
import logging
import threading
import time

import cirq
import pytest

from lumenor.backends.korvain import ExecutionResult, create_bell_state_circuit
from lumenor.backends.lithmar import MockQuantumBackend
from lumenor.backends.marbrel import LightningBackend
from lumenor.backends.tellumar import QsimBackend
from lumenor.core import GateType, UnifiedCircuit
from lumenor.ml import yarrowin
from lumenor.ml.yarrowin import BackendConfig, BackendStats, MultiBackendOrchestrator

LOGGER = "lumenor.ml.yarrowin"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def run(coro):
    return asyncio.run(coro)


class Async:
    """Runs each circuit after a delay, as an asynchronous backend without a batch operation;
    `fail` names circuits that raise, `short` makes every circuit yield nothing."""

    def __init__(self, delay=0.0, fail=(), delays=None, error=RuntimeError):
        self.delay, self.fail, self.delays, self.error = delay, set(fail), delays or {}, error
        self.seen, self.finished, self.cancelled = [], [], []

    async def execute_circuit(self, circuit, shots):
        self.seen.append(circuit)
        try:
            await asyncio.sleep(self.delays.get(circuit, self.delay))
        except asyncio.CancelledError:
            self.cancelled.append(circuit)
            raise
        if circuit in self.fail:
            raise self.error(f"circuit {circuit} failed")
        self.finished.append(circuit)
        return ("result", circuit, shots, self)


class Batch:
    """A backend whose synchronous batch operation blocks its thread for `delay` seconds."""

    def __init__(self, delay=0.0, drop=0):
        self.delay, self.drop, self.threads = delay, drop, []

    def execute_batch(self, circuits, shots=1000):
        self.threads.append(threading.current_thread())
        time.sleep(self.delay)
        out = [("batch", c, shots) for c in circuits]
        return out[:len(out) - self.drop]


def config(backend, name, priority=0, enabled=True):
    return BackendConfig(backend, name, priority=priority, enabled=enabled)


# ---------------------------------------------------------------------------------------------
# Records, construction, ranking and partitions


class TestRecords:
    def test_defaults_and_names(self):
        c = BackendConfig("b", "n")
        assert (c.priority, c.max_circuits, c.enabled) == (0, 100, True)
        s = BackendStats()
        assert (s.total_circuits, s.total_time_ms, s.failures, s.average_time_ms, s.last_used, s.availability) == (
            0, 0.0, 0, 0.0, None, 1.0)
        assert BackendStats() == BackendStats() and "availability=1.0" in repr(s)
        assert yarrowin.logger.name == LOGGER and yarrowin.ExecutionResult is ExecutionResult

    def test_update(self):
        s = BackendStats()
        before = time.time()
        s.update(10.0, False)
        assert (s.failures, s.availability, s.total_circuits, s.average_time_ms) == (1, 0.1, 1, 10.0)
        assert before <= s.last_used <= time.time()
        for _ in range(3):
            s.update(2.0)
        assert s.availability == 0.1 and s.average_time_ms == 4.0
        s.update(0.0, success=False)
        assert (s.failures, s.availability) == (2, pytest.approx(0.6))


class TestConstruction:
    def test_empty_list(self):
        with pytest.raises(ValueError, match="^At least one backend must be provided$"):
            MultiBackendOrchestrator([])
        with pytest.raises(TypeError, match="backends"):
            MultiBackendOrchestrator((config(Async(), "a"),))

    def test_state_and_log(self, log):
        configs = [config(Async(), "primary"), config(Async(), "backup", enabled=False), config(Async(), "primary")]
        o = MultiBackendOrchestrator(configs)
        assert o.backends is configs and list(o.backend_stats) == ["primary", "backup"]
        assert (o.total_circuits_executed, o.total_time_ms) == (0, 0.0)
        assert messages(log) == ["Initialized multi-backend orchestrator with 3 backends: ['primary', 'backup', 'primary']"]

    def test_ranking(self):
        a, b, c = config(Async(), "a", 1), config(Async(), "b", 5), config(Async(), "c", 5)
        o = MultiBackendOrchestrator([a, b, c, config(Async(), "off", 9, enabled=False)])
        o.backend_stats["b"].availability = 0.6
        assert o._get_enabled_backends() == [c, b, a]
        o.backend_stats["b"].availability = 1.0
        assert o._get_enabled_backends() == [b, c, a]

    def test_shared_names_share_statistics(self):
        a1, a2, b = config(Async(), "a"), config(Async(), "a"), config(Async(), "b")
        o = MultiBackendOrchestrator([a1, b, a2])
        o.backend_stats["a"].update(1.0, False)
        assert o._get_enabled_backends() == [b, a1, a2]

    def test_partitions(self, log):
        a, b, c = config(Async(), "a"), config(Async(), "b"), config(Async(), "c")
        o = MultiBackendOrchestrator([a, b, c])
        assert o._partition_circuits(["c0", "c1"], [a, b, c]) == [["c0"], ["c1"], []]
        assert o._partition_circuits([f"c{i}" for i in range(5)], [a, b]) == [["c0", "c2", "c4"], ["c1", "c3"]]
        assert messages(log, logging.DEBUG) == ["Partitioned 2 circuits: 1 to a, 1 to b, 0 to c",
                                                "Partitioned 5 circuits: 3 to a, 2 to b"]

    def test_configuration_added_later(self):
        configs = [config(Async(), "a")]
        o = MultiBackendOrchestrator(configs)
        configs.append(config(Async(), "b", priority=1))
        assert [r[1] for r in run(o.execute_distributed([0, 1, 2]))] == [0, 1, 2]
        assert o.get_statistics()["backends"]["b"]["total_circuits"] == 1


# ---------------------------------------------------------------------------------------------
# Distributed execution


class TestDistributed:
    def test_empty_batch(self, log):
        o = MultiBackendOrchestrator([config(Async(), "a", enabled=False)])
        log.clear()
        assert run(o.execute_distributed([])) == [] and messages(log) == []
        assert o.get_statistics()["total_circuits_executed"] == 0

    def test_no_enabled_backend(self, log):
        o = MultiBackendOrchestrator([config(Async(), "a", enabled=False)])
        with pytest.raises(RuntimeError, match="^No enabled backends available$"):
            run(o.execute_distributed([1]))
        assert "Distributing 1 circuits across 1 backends (shots=1000)" in messages(log)

    def test_order_and_blocks(self, log):
        a, b = Async(), Async()
        o = MultiBackendOrchestrator([config(b, "B", 0), config(a, "A", 1), config(Async(), "off", enabled=False)])
        circuits = [f"c{i}" for i in range(5)]
        results = run(o.execute_distributed(circuits, 7))
        assert [r[1] for r in results] == circuits and {r[2] for r in results} == {7}
        assert [r[3] for r in results] == [a, b, a, b, a]
        blocks = run(o.execute_distributed(circuits, 7, preserve_order=False))
        assert [r[1] for r in blocks] == ["c0", "c2", "c4", "c1", "c3"]
        assert "Distributing 5 circuits across 3 backends (shots=7)" in messages(log, logging.INFO)
        assert o.total_circuits_executed == 10
        done = [m for m in messages(log, logging.INFO) if m.startswith("Distributed execution complete: 5 circuits, ")]
        assert len(done) == 2 and done[0].endswith("ms per circuit")

    def test_partitions_run_concurrently(self):
        o = MultiBackendOrchestrator([config(Async(0.2), "A"), config(Async(0.2), "B")])
        start = time.perf_counter()
        run(o.execute_distributed(list(range(6))))
        assert time.perf_counter() - start < 0.35

    def test_synchronous_batches_run_off_the_loop(self):
        slow, quick = Batch(0.4), Batch(0.4)
        o = MultiBackendOrchestrator([config(slow, "slow"), config(quick, "quick")])
        ticks = []

        async def main():
            async def ticker():
                while True:
                    ticks.append(time.perf_counter())
                    await asyncio.sleep(0.02)
            t = asyncio.create_task(ticker())
            start = time.perf_counter()
            results = await o.execute_distributed([1, 2, 3, 4], 5)
            elapsed = time.perf_counter() - start
            t.cancel()
            return results, elapsed

        results, elapsed = run(main())
        assert results == [("batch", c, 5) for c in (1, 2, 3, 4)] and elapsed < 0.7
        assert max(b - a for a, b in zip(ticks, ticks[1:])) < 0.2
        assert threading.main_thread() not in slow.threads + quick.threads

    def test_asynchronous_batch_is_awaited(self):
        class AsyncBatch:
            async def execute_batch(self, circuits, shots):
                await asyncio.sleep(0)
                return [("async", c) for c in circuits]
        o = MultiBackendOrchestrator([config(AsyncBatch(), "a")])
        assert run(o.execute_distributed([1, 2])) == [("async", 1), ("async", 2)]

    def test_run_statistics_and_lines(self, log):
        o = MultiBackendOrchestrator([config(Async(0.02), "A")])
        run(o.execute_distributed([1, 2, 3, 4]))
        s = o.backend_stats["A"]
        assert s.total_circuits == 1 and s.failures == 0 and 4.0 < s.average_time_ms < 20.0
        debug = messages(log, logging.DEBUG)
        assert "Executing 4 circuits on A (partition 0)" in debug
        assert any(m.startswith("Backend A completed 4 circuits in ") and m.endswith("ms") for m in debug)

    def test_cancellation_passes_through(self, log):
        backend = Async(5.0)
        o = MultiBackendOrchestrator([config(backend, "A"), config(Async(5.0), "B")])

        async def main():
            task = asyncio.create_task(o.execute_distributed([1, 2, 3]))
            await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(main())
        assert sorted(backend.cancelled) == [1, 3]
        assert o.get_statistics() == MultiBackendOrchestrator([config(None, "A"), config(None, "B")]).get_statistics()
        assert messages(log, logging.ERROR) == []

    def test_argument_kinds(self):
        o = MultiBackendOrchestrator([config(Async(), "A")])
        with pytest.raises(TypeError, match="circuits"):
            o.execute_distributed((1, 2))
        with pytest.raises(TypeError, match="backend_name"):
            o._execute_on_backend(Async(), [1], 10, 3, 0)
        with pytest.raises(TypeError, match="shots"):
            o._backend_execute_batch(Async(), [1], "many")
        assert run(o._execute_on_backend(Async(), [1], 10.9, "A", 0.5))[0][2] == 10


class TestFailures:
    def test_fallback_stands_in_the_block(self, log):
        a, b = Async(fail={"c2"}), Async()
        o = MultiBackendOrchestrator([config(a, "A", 2), config(b, "B", 1)])
        circuits = [f"c{i}" for i in range(5)]
        results = run(o.execute_distributed(circuits))
        assert [r[1] for r in results] == circuits
        assert [r[3] for r in results] == [b] * 5
        assert messages(log, logging.ERROR)[:1] and messages(log, logging.ERROR)[-1] == "Backend A failed: circuit c2 failed"
        assert "Retrying 3 circuits on fallback backend B" in messages(log, logging.INFO)
        assert "Executing 3 circuits on B (partition -1)" in messages(log, logging.DEBUG)
        stats = o.get_statistics()["backends"]
        assert stats["A"]["failures"] == 1 and stats["A"]["availability"] == 0.1 and stats["B"]["total_circuits"] == 2

    def test_first_error_cancels_the_other_circuits(self):
        a, b = Async(delays={0: 5.0, 1: 0.01, 2: 5.0}, fail={1}), Async()
        o = MultiBackendOrchestrator([config(a, "A", 1), config(b, "B")])
        start = time.perf_counter()
        with pytest.raises(RuntimeError, match="circuit 1 failed"):
            run(o._execute_on_backend(a, [0, 1, 2], 10, "A", 0))
        assert time.perf_counter() - start < 1.0
        assert sorted(a.cancelled) == [0, 2] and a.finished == []

    def test_short_result_list_fails_the_partition(self, log):
        short, good = Batch(drop=2), Batch()
        o = MultiBackendOrchestrator([config(short, "short", 1), config(good, "good")])
        results = run(o.execute_distributed([1, 2, 3, 4, 5], 3))
        assert results == [("batch", c, 3) for c in (1, 2, 3, 4, 5)]
        assert "Backend short failed: Backend short returned 1 results for 3 circuits" in messages(log, logging.ERROR)
        assert o.backend_stats["short"].failures == 1

    def test_everything_fails(self, log):
        a, b = Async(fail=set(range(10))), Async(fail=set(range(10)))
        o = MultiBackendOrchestrator([config(a, "A", 2), config(b, "B", 1)])
        with pytest.raises(RuntimeError, match="^All backends failed to execute 3 circuits$"):
            run(o.execute_distributed(list(range(5))))
        errors = messages(log, logging.ERROR)
        assert "Fallback backend B also failed: circuit 0 failed" in errors
        assert o.total_circuits_executed == 0 and o.total_time_ms == 0.0
        assert not any(m.startswith("Distributed execution complete") for m in messages(log))

    def test_single_backend_has_no_fallback(self, log):
        o = MultiBackendOrchestrator([config(Async(fail={0}), "A"), config(Async(), "A"),
                                      config(Async(), "off", enabled=False)])
        with pytest.raises(RuntimeError, match="^All backends failed to execute 1 circuits$"):
            run(o.execute_distributed([0]))
        assert not any(m.startswith("Retrying") for m in messages(log))

    def test_failed_run_records_the_time_per_circuit(self, log):
        o = MultiBackendOrchestrator([config(Async(0.02, fail={0}), "A")])
        with pytest.raises(RuntimeError):
            run(o._execute_on_backend(o.backends[0].backend, [0, 1], 1, "A", 0))
        s = o.backend_stats["A"]
        assert s.total_circuits == 1 and s.failures == 1 and 5.0 < s.average_time_ms < 30.0
        line = messages(log, logging.ERROR)[-1]
        assert line.startswith("Backend A failed after ") and line.endswith("ms: circuit 0 failed")
        assert run(o._execute_on_backend(None, [], 1, "A", 0)) == [] and s.total_circuits == 1

    def test_statistics_and_reset(self):
        configs = [config(Async(), "A"), config(Async(), "B", enabled=False)]
        o = MultiBackendOrchestrator(configs)
        fresh = o.get_statistics()
        assert fresh == {"total_circuits_executed": 0, "total_time_ms": 0.0, "average_time_per_circuit_ms": 0.0,
                         "backends": {n: {"total_circuits": 0, "average_time_ms": 0.0, "failures": 0,
                                          "availability": 1.0} for n in ("A", "B")}}
        run(o.execute_distributed([1, 2]))
        stats = o.get_statistics()
        assert stats["average_time_per_circuit_ms"] == stats["total_time_ms"] / 2
        old = o.backend_stats["A"]
        configs[1] = config(Async(), "C")
        o.reset_statistics()
        assert list(o.get_statistics()["backends"]) == ["A", "C"] and old.total_circuits == 1


# ---------------------------------------------------------------------------------------------
# The landed backends


def basis_circuit(n, bits):
    """X on every qubit whose bit is 1, Z (which leaves it at 0) on every other."""
    c = UnifiedCircuit(n)
    for q, bit in enumerate(bits):
        c.add_gate(GateType.X if bit == "1" else GateType.Z, targets=[q])
    return c


def expected_key(c):
    """The one outcome of a basis-state circuit, from Cirq's simulator."""
    state = cirq.final_state_vector(c.to_cirq(), qubit_order=sorted(c.to_cirq().all_qubits()))
    index = max(range(len(state)), key=lambda i: abs(state[i]))
    return format(index, f"0{c.n_qubits}b")


class Kept:
    """Passes a landed backend's batch through and keeps the list it returned."""

    def __init__(self, backend):
        self.backend, self.returned = backend, []

    def execute_batch(self, circuits, shots):
        self.returned.append(self.backend.execute_batch(circuits, shots))
        return self.returned[-1]


class TestLandedBackends:
    def test_qsim_and_lightning(self):
        qsim, lightning = Kept(QsimBackend()), Kept(LightningBackend())
        o = MultiBackendOrchestrator([config(qsim, "qsim", 1), config(lightning, "lightning")])
        circuits = [basis_circuit(3, format(i, "03b")) for i in range(6)]
        results = run(o.execute_distributed(circuits, 50))
        assert [list(r.counts) for r in results] == [[expected_key(c)] for c in circuits]
        assert results[0::2] == qsim.returned[0] and all(a is b for a, b in zip(results[0::2], qsim.returned[0]))
        assert all(a is b for a, b in zip(results[1::2], lightning.returned[0]))
        assert o.get_statistics()["backends"]["qsim"]["failures"] == 0

    def test_mock_runs_circuit_by_circuit(self):
        o = MultiBackendOrchestrator([config(MockQuantumBackend(), "mock")])
        results = run(o.execute_distributed([create_bell_state_circuit() for _ in range(3)], 64))
        assert len(results) == 3 and all(isinstance(r, ExecutionResult) and r.total_shots == 64 for r in results)

    def test_ionq_emulator(self, ionq_emulator, monkeypatch):
        from lumenor.backends.brastel import IonQHardwareBackend
        monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_emulator.url)
        monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
        ionq = IonQHardwareBackend(ionq_emulator.api_key, target="simulator", poll_interval=0.02)
        o = MultiBackendOrchestrator([config(ionq, "ionq", 1), config(QsimBackend(), "qsim")])
        circuits = [basis_circuit(2, bits) for bits in ("01", "10", "11", "00")]
        results = run(o.execute_distributed(circuits, 100))
        assert [list(r.counts) for r in results] == [[expected_key(c)] for c in circuits]
        assert o.get_statistics()["backends"]["ionq"]["total_circuits"] == 1


class TestOwnPartitioning:
    """A subclass that partitions in its own way gets its blocks back as they are."""

    def test_round_robin_over_configurations_that_change_the_list(self, log):
        configs = []

        class Named:
            @property
            def name(self):  # read for the debug line: empties the caller's list
                configs.clear()
                return "b"

        configs.extend(Named() for _ in range(3))
        o = MultiBackendOrchestrator.__new__(MultiBackendOrchestrator)
        assert o._partition_circuits(list(range(7)), configs) == [[0, 3, 6], [1, 4], [2, 5]]
        assert messages(log)[-1] == "Partitioned 7 circuits: 3 to b, 2 to b, 2 to b"

    def test_blocks_that_are_not_round_robin(self):
        class Halves(MultiBackendOrchestrator):
            def _partition_circuits(self, circuits, backends):
                half = (len(circuits) + 1) // 2
                return [circuits[:half], circuits[half:]]

        o = Halves([config(Async(), "A", 1), config(Async(), "B")])
        circuits = [f"c{i}" for i in range(5)]
        assert [r[1] for r in run(o.execute_distributed(circuits))] == circuits

    def test_more_partitions_than_backends(self):
        class Many(MultiBackendOrchestrator):
            def _partition_circuits(self, circuits, backends):
                return [[c] for c in circuits]

        o = Many([config(Async(), "A")])
        with pytest.raises(IndexError):
            run(o.execute_distributed([0, 1, 2]))
