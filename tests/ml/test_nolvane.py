"""The native-gate circuit batch manager, run against the local IonQ API emulator through the
concurrent REST client: compilation to IonQ's native input, results, counters, adaptive batch
size, the performance report and the demonstration."""

import asyncio
import dataclasses
import functools
import logging
import re
import subprocess
import sys

import aiohttp
import cirq
import numpy as np
import pytest

from lumenor.ml import dovrik, mervish, nolvane, sorvik
from lumenor.ml.nolvane import CircuitBatchManagerV34, PerformanceMetrics

LOGGER = "lumenor.ml.nolvane"
BELL = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
GHZ = {"qubits": 3, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1},
                                {"gate": "cnot", "control": 1, "target": 2}]}
ROTATION = {"qubits": 1, "circuit": [{"gate": "ry", "target": 0, "rotation": 1.1}]}
RULE = "=" * 72


def run(coro):
    return asyncio.run(coro)


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def posts(emulator):
    return [r.body for r in emulator.request_log if r.method == "POST"]


@pytest.fixture
def emulator(ionq_emulator, monkeypatch):
    """The emulator, with the client's root URL pointed at it."""
    monkeypatch.setattr(dovrik, "IONQ_API_ROOT", ionq_emulator.url)
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    return ionq_emulator


@pytest.fixture
def manager(emulator):
    return CircuitBatchManagerV34(emulator.api_key)


async def batch(manager, circuits, **kwargs):
    async with manager:
        return await manager.execute_batch(circuits, **kwargs)


class TestModule:
    def test_names(self):
        assert nolvane.logger.name == LOGGER
        assert nolvane.IonQConcurrentClient is dovrik.IonQConcurrentClient
        assert nolvane.BatchJobResult is dovrik.BatchJobResult and nolvane.JobStatus is dovrik.JobStatus
        assert nolvane.IonQNativeGateCompiler is mervish.IonQNativeGateCompiler
        assert nolvane.SmartCircuitCache is sorvik.SmartCircuitCache
        assert asyncio.iscoroutinefunction(nolvane.example_v3_4_execution)

    def test_a_missing_sibling_fails_the_import(self):
        code = ("import sys; sys.modules['lumenor.ml.sorvik'] = None\n"
                "try:\n    import lumenor.ml.nolvane\nexcept ImportError as e:\n    print('ImportError', e)")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert out.stdout.startswith("ImportError"), out.stderr

    def test_import_runs_nothing(self):
        code = ("import asyncio, socket, threading\n"
                "socket.socket.connect = lambda *a: (_ for _ in ()).throw(AssertionError('network'))\n"
                "import lumenor.ml.nolvane\n"
                "print(threading.active_count())")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert out.stdout.strip() == "1", out.stderr


class TestPerformanceMetrics:
    def test_fields_and_defaults(self):
        m = PerformanceMetrics()
        names = [f.name for f in dataclasses.fields(PerformanceMetrics)]
        assert names == ["total_circuits", "total_batches", "circuit_prep_time_ms", "compilation_time_ms",
                         "submission_time_ms", "execution_time_ms", "total_time_ms", "cache_hits",
                         "cache_misses", "gates_compiled", "gates_reduced", "api_calls_made", "api_calls_saved"]
        assert dataclasses.astuple(m) == (0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0, 0, 0, 0)
        assert (m.get_throughput(), m.get_avg_batch_time_ms()) == (0.0, 0.0)
        assert PerformanceMetrics(3, 1) == PerformanceMetrics(total_circuits=3, total_batches=1)
        assert repr(m).startswith("PerformanceMetrics(total_circuits=0, total_batches=0,")

    @pytest.mark.parametrize("fields, throughput, average", [
        ({"total_circuits": 10, "total_time_ms": 2000.0}, 5.0, 0.0),
        ({"total_circuits": 10, "total_time_ms": 0.0}, 0.0, 0.0),
        ({"total_circuits": 10, "total_time_ms": -5.0, "total_batches": 1}, 0.0, -5.0),
        ({"total_time_ms": 900.0, "total_batches": 3}, 0.0, 300.0),
    ])
    def test_derived_figures(self, fields, throughput, average):
        m = PerformanceMetrics(**fields)
        assert m.get_throughput() == pytest.approx(throughput)
        assert m.get_avg_batch_time_ms() == pytest.approx(average)


class TestConstruction:
    def test_defaults(self, emulator):
        m = CircuitBatchManagerV34("key")
        assert (m.api_key, m.use_batch_api, m.use_native_gates, m.use_smart_caching, m.adaptive_batch_sizing,
                m.max_batch_size, m.target) == ("key", True, True, True, False, 50, "simulator")
        assert isinstance(m.batch_client, dovrik.IonQConcurrentClient)
        assert m.batch_client.max_connections == 5 and m.batch_client.base_url == emulator.url + "/v0.4"
        assert m.batch_client.session is None and m.batch_client.retry_attempts == 3
        assert (m.native_compiler.optimize_depth, m.native_compiler.optimize_fidelity) == (True, True)
        assert (m.umbrast.max_templates, m.umbrast.max_bound_circuits) == (100, 1000)
        assert m.metrics == PerformanceMetrics()
        assert (m.current_batch_size, m.batch_history) == (50, [])
        assert not hasattr(m, "connection_pool_size") and "key" not in repr(m)

    def test_options(self):
        m = CircuitBatchManagerV34("k", use_batch_api=0, use_native_gates="", use_smart_caching=[],
                                   adaptive_batch_sizing=1, connection_pool_size=9, max_batch_size=7.8,
                                   target="qpu.aria-1")
        assert (m.batch_client, m.native_compiler, m.umbrast) == (None, None, None)
        assert (m.use_batch_api, m.adaptive_batch_sizing, m.max_batch_size, m.current_batch_size) == (False, True, 7, 7)
        assert CircuitBatchManagerV34("k", connection_pool_size=9).batch_client.max_connections == 9

    @pytest.mark.parametrize("kwargs, error, message", [
        ({"api_key": None}, TypeError, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        ({"target": 1}, TypeError, "Argument 'target' has incorrect type (expected str, got int)"),
        ({"max_batch_size": "5"}, TypeError, "Argument 'max_batch_size' has incorrect type (expected int, got str)"),
        ({"max_batch_size": 0}, ValueError, "max_batch_size must be at least 1, got 0"),
        ({"connection_pool_size": 0}, ValueError, "max_connections must be at least 1, got 0"),
    ])
    def test_bad_arguments(self, kwargs, error, message):
        kwargs.setdefault("api_key", "k")
        with pytest.raises(error) as raised:
            CircuitBatchManagerV34(**kwargs)
        assert str(raised.value) == message


class TestExecution:
    def test_three_circuits_compiled_and_run(self, emulator, manager, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        results = run(batch(manager, [BELL, GHZ, ROTATION]))
        sent = posts(emulator)
        assert sorted(b["name"] for b in sent) == ["batch_0", "batch_1", "batch_2"]
        assert {(b["backend"], b["shots"], b["input"]["gateset"]) for b in sent} == {("simulator", 1000, "native")}
        assert all(g["gate"] in ("gpi", "gpi2", "ms") for b in sent for g in b["input"]["circuit"])
        assert [emulator.job(r["job_id"])["name"] for r in results] == ["batch_0", "batch_1", "batch_2"]
        assert [list(r) for r in results] == [["job_id", "status", "measurements", "execution_time_ms"]] * 3
        assert {r["status"] for r in results} == {"completed"}
        # IonQ keys outcomes by the state's integer, qubit 0 the least significant bit.
        assert set(results[0]["measurements"]) == {"0", "3"} and set(results[1]["measurements"]) == {"0", "7"}
        q = cirq.LineQubit(0)
        p1 = abs(cirq.final_state_vector(cirq.Circuit(cirq.ry(1.1)(q)))[1]) ** 2
        assert results[2]["measurements"]["1"] / 1000 == pytest.approx(p1, abs=0.05)
        logged = messages(caplog)
        assert logged[0] == "Executing batch of 3 circuits (v3.4 mode)"
        assert re.fullmatch(r"Batch complete: 3 circuits in \d+ms \(\d+ms per circuit, \d+\.\d\d circuits/sec\)",
                            logged[-1])
        assert manager.batch_client.session.closed
        assert manager.metrics.gates_compiled == 6 and manager.metrics.total_batches == 1

    def test_empty_batch_sends_nothing(self, emulator, manager, caplog):
        assert run(batch(manager, [])) == []
        assert emulator.request_log == [] and manager.metrics == PerformanceMetrics()

    def test_uncompiled_circuits_go_as_handed_in(self, emulator, manager):
        results = run(batch(manager, [BELL], compile_to_native=False))
        assert posts(emulator)[0]["input"] == BELL and manager.metrics.gates_compiled == 0
        assert set(results[0]["measurements"]) == {"0", "3"}

    @pytest.mark.parametrize("compile_to_native", [None, True])
    def test_without_a_compiler(self, emulator, compile_to_native):
        m = CircuitBatchManagerV34(emulator.api_key, use_native_gates=False)
        run(batch(m, [BELL], compile_to_native=compile_to_native))
        assert posts(emulator)[0]["input"] == BELL

    def test_compile_to_native_must_be_a_boolean(self, manager):
        with pytest.raises(TypeError, match=r"Argument 'compile_to_native' has incorrect type \(expected bool, got int\)"):
            manager.execute_batch([BELL], compile_to_native=1)

    def test_gate_counts_run_on(self, emulator, manager):
        ten = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}] * 5 + [{"gate": "x", "target": 1}] * 5}
        six = {"qubits": 2, "circuit": [{"gate": "h", "target": 1}] * 6}
        run(batch(manager, [ten]))
        assert manager.metrics.gates_compiled == 10
        run(batch(manager, [six]))
        stats = manager.native_compiler.get_stats()
        assert manager.metrics.gates_compiled == 16 and manager.metrics.gates_reduced == stats["total_gates_reduced"]

    def test_counters_after_a_batch(self, emulator, manager):
        run(batch(manager, [BELL] * 6, shots=50))
        m = manager.metrics
        assert (m.total_circuits, m.total_batches, m.api_calls_made, m.api_calls_saved) == (6, 1, 6, 0)
        assert (m.cache_hits, m.cache_misses, m.compilation_time_ms) == (0, 0, 0.0)
        assert m.total_time_ms >= m.submission_time_ms + m.execution_time_ms > 0
        assert {b["shots"] for b in posts(emulator)} == {50}

    def test_target_is_read_for_each_batch(self, emulator, manager):
        run(batch(manager, [BELL], name_prefix="first"))
        manager.target = "qpu.aria-1"
        run(batch(manager, [BELL], name_prefix="second"))
        assert [(b["backend"], b["name"]) for b in posts(emulator)] == [("simulator", "first_0"), ("qpu.aria-1", "second_0")]

    def test_failed_job(self, emulator, manager):
        emulator.fail_next(error="calibration drift", name="batch_1")
        results = run(batch(manager, [BELL, BELL]))
        assert results[0]["status"] == "completed"
        assert emulator.job(results[1]["job_id"])["name"] == "batch_1"
        assert results[1] == {"job_id": results[1]["job_id"], "status": "failed", "error": "calibration drift",
                              "measurements": {}}

    def test_timed_out_jobs_are_cancelled(self, emulator, manager):
        emulator.hang_next(name="batch_1")
        client = manager.batch_client
        client.get_results_parallel = functools.partial(client.get_results_parallel, timeout=0.3)
        results = run(batch(manager, [BELL, BELL]))
        assert emulator.job(results[1]["job_id"])["name"] == "batch_1"
        assert results[1] == {"job_id": results[1]["job_id"], "status": "failed", "error": "Timeout after 0.3s",
                              "measurements": {}}
        assert emulator.job(results[1]["job_id"])["status"] == "canceled"
        assert emulator.job(results[0]["job_id"])["status"] == "completed"

    @pytest.mark.parametrize("phase", ["submitting", "polling"])
    def test_a_cancelled_batch_leaves_no_job_running(self, emulator, manager, phase, caplog):
        emulator.run_delay = 30.0
        if phase == "submitting":
            emulator.answer_delay = 0.5  # the jobs exist, their POSTs are not answered yet

        async def go():
            async with manager:
                task = asyncio.ensure_future(manager.execute_batch([BELL, GHZ, BELL, ROTATION]))
                while len(emulator.job_ids()) < 4:
                    await asyncio.sleep(0.01)
                await asyncio.sleep(0.2)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
        run(go())
        assert len(emulator.job_ids()) == 4
        assert {emulator.job(i)["status"] for i in emulator.job_ids()} == {"canceled"}
        assert manager.metrics.total_batches == 0
        if phase == "polling":
            assert messages(caplog, logging.WARNING) == ["Batch given up while polling; canceling its 4 jobs"]

    def test_a_failed_submission_changes_no_counter(self, emulator, manager, caplog):
        manager.batch_client.retry_attempts = 1
        bad = {"qubits": 1, "circuit": [{"gate": "h", "target": 3}]}  # refused by the service
        with pytest.raises(aiohttp.ClientResponseError):
            run(batch(manager, [BELL, bad], compile_to_native=False))
        m = manager.metrics
        assert (m.total_batches, m.total_circuits, m.total_time_ms) == (0, 0, 0.0)
        assert not any(t.startswith("Batch complete") for t in messages(caplog))
        assert [emulator.job(i)["status"] for i in emulator.job_ids()] == ["canceled"]

    def test_without_the_batch_api(self, emulator, caplog):
        m = CircuitBatchManagerV34(emulator.api_key, use_batch_api=False)
        assert run(m.__aenter__()) is m and run(m.__aexit__(None, None, None)) is None
        with pytest.raises(NotImplementedError, match=r"^Sequential submission not implemented in v3\.4\. "
                                                      r"Please enable use_batch_api=True$"):
            run(m.execute_batch([BELL]))
        assert messages(caplog, logging.WARNING) == ["Using sequential submission (batch API disabled)"]
        assert m.metrics.gates_compiled == 2 and m.metrics.total_batches == 0
        assert emulator.request_log == []
        with pytest.raises(NotImplementedError, match="Sequential polling not implemented in v3.4"):
            run(m._poll_sequential(["x"]))
        assert messages(caplog, logging.WARNING)[-1] == "Using sequential polling (batch API disabled)"

    def test_the_context_passes_errors_on(self, emulator, manager):
        async def failing():
            async with manager:
                raise KeyError("inside")
        with pytest.raises(KeyError):
            run(failing())

    def test_convert_batch_results(self, manager):
        JobStatus, Result = dovrik.JobStatus, dovrik.BatchJobResult
        records = [Result("a", JobStatus.COMPLETED, {"0": 5}, None, 12.5), Result("b", JobStatus.COMPLETED),
                   Result("c", JobStatus.CANCELED, error="stopped"), Result("d", JobStatus.FAILED)]
        assert manager._convert_batch_results(records) == [
            {"job_id": "a", "status": "completed", "measurements": {"0": 5}, "execution_time_ms": 12.5},
            {"job_id": "b", "status": "completed", "measurements": {}, "execution_time_ms": 0.0},
            {"job_id": "c", "status": "canceled", "error": "stopped", "measurements": {}},
            {"job_id": "d", "status": "failed", "error": None, "measurements": {}}]

    def test_walks_of_lists_that_change_while_read(self, manager):
        circuits = [{"qubits": 1, "circuit": []} for _ in range(4)]

        class Compiler:
            def compile_circuit(self, circuit):  # empties the caller's list
                circuits.clear()
                return circuit

            def get_stats(self):
                return {"total_gates_compiled": 0, "total_gates_reduced": 0}

        manager.native_compiler = Compiler()
        assert len(manager._compile_circuits_to_native(circuits)) == 4 and circuits == []
        JobStatus = dovrik.JobStatus
        records = []

        class Record:
            job_id, error = "j", "gone"

            @property
            def status(self):  # read first: empties the caller's list
                records.clear()
                return JobStatus.FAILED

        records.extend(Record() for _ in range(3))
        assert manager._convert_batch_results(records) == [
            {"job_id": "j", "status": "failed", "error": "gone", "measurements": {}}] * 3


class TestAdaptiveSize:
    def sizes(self, manager, times):
        out = []
        for t in times:
            manager._adjust_batch_size(t, 10)
            out.append(manager.current_batch_size)
        return out

    def test_growing_and_shrinking(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        m = CircuitBatchManagerV34("k", adaptive_batch_sizing=True)
        assert self.sizes(m, [1500.0]) == [50] and messages(caplog) == []
        m = CircuitBatchManagerV34("k", adaptive_batch_sizing=True)
        assert self.sizes(m, [6000.0]) == [45]
        assert messages(caplog) == ["Adaptive: Decreasing batch size 50 \u2192 45"]
        for mean in (2800.0, 5200.0):
            m.batch_history = []
            assert self.sizes(m, [mean]) == [45]

    def test_growing_to_the_ceiling(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        m = CircuitBatchManagerV34("k", adaptive_batch_sizing=True)
        m.current_batch_size = 20
        assert self.sizes(m, [1000.0] * 8) == [25, 30, 35, 40, 45, 50, 50, 50]
        assert messages(caplog)[:2] == ["Adaptive: Increasing batch size 20 \u2192 25",
                                        "Adaptive: Increasing batch size 25 \u2192 30"]
        assert len(messages(caplog)) == 6

    def test_history_holds_five(self):
        m = CircuitBatchManagerV34("k", adaptive_batch_sizing=True)
        self.sizes(m, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
        assert m.batch_history == [2.0, 3.0, 4.0, 5.0, 6.0]

    @pytest.mark.parametrize("times, expected", [([9000.0] * 3, [5, 5, 5]), ([100.0], [5])])
    def test_small_maximum_stays_in_bounds(self, times, expected):
        m = CircuitBatchManagerV34("k", adaptive_batch_sizing=True, max_batch_size=5)
        assert self.sizes(m, times) == expected
        m = CircuitBatchManagerV34("k", max_batch_size=8)
        m.current_batch_size = 3
        assert self.sizes(m, [9000.0, 100.0, 100.0]) == [8, 8, 8]

    def test_recommendation(self):
        m = CircuitBatchManagerV34("k")
        m.current_batch_size = 20
        assert m.get_recommended_batch_size() == 50
        m.adaptive_batch_sizing = True
        assert m.get_recommended_batch_size() == 20

    def test_batches_feed_the_history_when_on(self, emulator):
        m = CircuitBatchManagerV34(emulator.api_key, adaptive_batch_sizing=True, max_batch_size=60)
        m.current_batch_size = 20
        run(batch(m, [BELL]))
        assert len(m.batch_history) == 1 and m.current_batch_size == 25


class TestStatisticsAndReport:
    def test_two_batches(self):
        m = CircuitBatchManagerV34("k")
        m._update_metrics(10, 1, 2, 3, 2000)
        m._update_metrics(10, 1.0, 2.0, 3.0, 3000.0)
        stats = m.get_performance_stats()
        assert list(stats) == ["total_circuits", "total_batches", "total_time_s", "avg_batch_time_ms",
                               "throughput_circuits_per_sec", "features_enabled", "umbrast", "native_compiler",
                               "batch_client"]
        assert [stats[k] for k in list(stats)[:5]] == [20, 2, 5.0, 2500.0, 4.0]
        assert stats["features_enabled"] == {"batch_api": True, "native_gates": True, "smart_caching": True,
                                             "adaptive_batch_sizing": False}
        assert stats["umbrast"] == m.umbrast.get_stats()
        assert stats["native_compiler"] == m.native_compiler.get_stats()
        assert stats["batch_client"] == m.batch_client.get_stats()
        assert (m.metrics.circuit_prep_time_ms, m.metrics.submission_time_ms) == (2.0, 4.0)

    def test_fresh_report(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        CircuitBatchManagerV34("k").log_performance_report()
        assert messages(caplog) == [
            RULE, "CIRCUIT BATCH MANAGER V3.4 - PERFORMANCE REPORT", RULE,
            "Execution Summary:", "  Total Circuits: 0", "  Total Batches: 0", "  Total Time: 0.0s",
            "  Avg Batch Time: 0ms", "  Avg Throughput: 0.00 circuits/sec",
            "Features Enabled:", "  Batch Api: True", "  Native Gates: True", "  Smart Caching: True",
            "  Adaptive Batch Sizing: False",
            "Circuit Cache:", "  Template Hit Rate: 0.0%", "  Bound Hit Rate: 0.0%", "  Time Saved: 0ms",
            "Native Gate Compiler:", "  Gates Compiled: 0", "  Gate Reduction: 0.0%",
            "Batch Client:", "  API Calls: 0", "  Circuits Submitted: 0", "  Avg Circuits/Call: 0.0",
            RULE]

    def test_report_without_components(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        m = CircuitBatchManagerV34("k", use_batch_api=False, use_native_gates=False, use_smart_caching=False)
        assert m.get_performance_stats()["umbrast"] is None
        m.log_performance_report()
        lines = messages(caplog)
        assert len(lines) == 15 and lines[-1] == RULE
        assert lines[10:14] == ["  Batch Api: False", "  Native Gates: False", "  Smart Caching: False",
                                "  Adaptive Batch Sizing: False"]

    def test_report_of_used_components(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        m = CircuitBatchManagerV34("k")
        m.umbrast.template_hits, m.umbrast.template_misses = 1, 1  # as a caller's own use leaves them
        m.native_compiler.compile_circuit(BELL)
        m._update_metrics(4, 0, 0, 0, 1234.0)
        m.log_performance_report()
        lines = messages(caplog)
        assert "  Template Hit Rate: 50.0%" in lines and "  Avg Batch Time: 1234ms" in lines
        assert "  Gates Compiled: 2" in lines and "  Avg Throughput: 3.24 circuits/sec" in lines
        pct = m.native_compiler.get_stats()["avg_reduction_pct"]
        assert f"  Gate Reduction: {pct:.1f}%" in lines
        assert (m.metrics.cache_hits, m.metrics.cache_misses) == (1, 1)

    def test_deprecated_print(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        m = CircuitBatchManagerV34("k")
        m.log_performance_report()
        report = messages(caplog)
        caplog.clear()
        m.print_performance_report()
        assert messages(caplog, logging.WARNING) == [
            "print_performance_report() is deprecated, use log_performance_report() instead"]
        assert messages(caplog) == report


class TestDemonstration:
    def check_log(self, caplog):
        lines = messages(caplog)
        start = lines.index(next(t for t in lines if t.startswith("Completed ")))
        seconds = float(re.fullmatch(r"Completed 20 circuits in (\d+\.\d)s", lines[start]).group(1))
        assert lines[start + 1:start + 4] == ["Expected v3.3.1 time: ~35s", f"v3.4 time: {seconds:.1f}s",
                                              lines[start + 3]]
        assert re.fullmatch(r"Speedup: (\d+\.\d|inf)x", lines[start + 3])
        assert lines[start + 4] == RULE and lines[start + 8] == "  Total Circuits: 20"

    def test_with_the_key_from_the_environment(self, emulator, monkeypatch, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        monkeypatch.setenv("IONQ_API_KEY", emulator.api_key)
        assert run(nolvane.example_v3_4_execution()) is None
        self.check_log(caplog)
        sent = posts(emulator)
        assert len(sent) == 20 and all(b["input"]["qubits"] == 4 and b["shots"] == 1000 for b in sent)
        assert len({str(b["input"]) for b in sent}) == 1

    def test_the_placeholder_key(self, emulator, caplog):
        emulator.api_key = "YOUR_IONQ_API_KEY"
        caplog.set_level(logging.INFO, LOGGER)
        nolvane.main()
        self.check_log(caplog)

    def test_main_shows_its_lines_when_nothing_is_set_up(self):
        code = (
            "import logging, os\n"
            "from ionq_emulator import IonQEmulator\n"
            "from lumenor.ml import dovrik, nolvane\n"
            "with IonQEmulator(api_key='k') as emulator:\n"
            "    dovrik.IONQ_API_ROOT = emulator.url\n"
            "    os.environ['IONQ_API_KEY'] = 'k'\n"
            "    nolvane.main()\n"
            "log = logging.getLogger('lumenor.ml.nolvane')\n"
            "print(log.handlers, log.level, logging.getLogger().handlers)\n")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert out.stdout.strip() == "[] 0 []", out.stderr
        lines = out.stderr.splitlines()
        assert "Expected v3.3.1 time: ~35s" in lines and "CIRCUIT BATCH MANAGER V3.4 - PERFORMANCE REPORT" in lines
