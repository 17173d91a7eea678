"""The asynchronous executor: construction, submission and caching, the background worker's
batching, polling and time-outs, shutdown, statistics and event-loop changes."""

import asyncio
import gc
import logging
import time

import numpy as np
import pytest

from lumenor.runtime import AsyncQuantumExecutor, belmaro
from lumenor.runtime.fennick import BackendClient, IonQClient, SimulatorClient
from lumenor.runtime.norvessa import ResultCache

from layer_circuits import cirq_expectations, layer_template

LOGGER = "lumenor.runtime.belmaro"


class Scripted(BackendClient):
    """A backend client whose answers each test sets: status per job, results per circuit."""

    def __init__(self, status="completed", results=None):
        self.status = status
        self.results = results or (lambda circuits: [{"value": c} for c in circuits])
        self.batches, self.cancelled, self.jobs = [], [], {}
        self.fail_submit = None
        self.fail_cancel = None

    async def submit_batch(self, circuits):
        if self.fail_submit:
            raise self.fail_submit
        self.batches.append(list(circuits))
        job_id = f"job{len(self.batches)}"
        self.jobs[job_id] = list(circuits)
        return job_id

    async def get_status(self, job_id):
        s = self.status(job_id) if callable(self.status) else self.status
        if isinstance(s, BaseException):
            raise s
        return s

    async def get_results(self, job_id):
        return self.results(self.jobs[job_id])

    async def cancel_job(self, job_id):
        self.cancelled.append(job_id)
        if self.fail_cancel:
            raise self.fail_cancel


class Clock:
    def __init__(self, monkeypatch):
        self.now = 1_000_000.0
        monkeypatch.setattr(time, "time", lambda: self.now)


@pytest.fixture
def clock(monkeypatch):
    return Clock(monkeypatch)


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


async def until(condition, timeout=5.0):
    async with asyncio.timeout(timeout):
        while not condition():
            await asyncio.sleep(0.002)


def executor(client, **kwargs):
    return AsyncQuantumExecutor(backend_instance=client, **kwargs)


class TestConstruction:
    def test_defaults(self):
        ex = AsyncQuantumExecutor()
        assert (ex.backend_name, ex.max_concurrent, ex.batch_size) == ("simulator", 100, 20)
        assert type(ex.fennick) is SimulatorClient and type(ex.cache) is ResultCache
        assert ex.cache.max_size == 1000 and list(ex.pending_queue) == [] and ex.in_flight == {}
        assert ex._worker_task is None and ex._running is False
        assert ex.stats == {"total_submitted": 0, "total_completed": 0, "total_failed": 0,
                            "cache_hits": 0, "cache_misses": 0}
        names = list(vars(ex))
        assert names[:10] == ["backend_name", "max_concurrent", "batch_size", "fennick", "cache",
                              "pending_queue", "in_flight", "_worker_task", "_running", "stats"]

    def test_ionq_by_name_with_settings(self):
        ex = AsyncQuantumExecutor("ionq", backend_kwargs={"shots": 10, "target": "qpu.aria-1"})
        assert type(ex.fennick) is IonQClient and ex.fennick.shots == 10 and ex.fennick.target == "qpu.aria-1"

    @pytest.mark.parametrize("kwargs", [None, {}])
    def test_empty_settings_build_the_same_client(self, kwargs):
        assert type(AsyncQuantumExecutor(backend_kwargs=kwargs).fennick) is SimulatorClient

    def test_unknown_backend(self):
        with pytest.raises(ValueError, match="^Unknown backend: IONQ$"):
            AsyncQuantumExecutor("IONQ")

    def test_instances(self):
        client = Scripted()
        ex = executor(client, backend_kwargs={"ignored": 1})
        assert ex.fennick is client and ex.backend_name == "custom"
        client.name = "mine"
        assert executor(client).backend_name == "mine"

    def test_a_hardware_backend_is_wrapped_by_class_name(self, log):
        IonQHardwareBackend = type("IonQHardwareBackend", (), {"target": "simulator"})
        backend = IonQHardwareBackend()
        ex = executor(backend, backend_kwargs={"shots": 5})
        from lumenor.runtime.pelgrove import IonQBackendClientAdapter
        assert type(ex.fennick) is IonQBackendClientAdapter and ex.fennick.hestrel is backend
        assert ex.backend_name == "ionq_hardware" and ex.fennick.shots == 1024
        assert "Automatically wrapping IonQHardwareBackend with async adapter" in messages(log)

    def test_subclasses_choose_their_own_clients(self):
        class Mine(AsyncQuantumExecutor):
            def _create_fennick(self, backend, kwargs):
                return ("made", backend, kwargs)

        assert Mine("anything", backend_kwargs={"a": 1}).fennick == ("made", "anything", {"a": 1})

    @pytest.mark.parametrize("kwargs, error, text", [
        (dict(backend=1), TypeError, "backend"),
        (dict(max_concurrent="1"), TypeError, "max_concurrent"),
        (dict(backend_kwargs=[]), TypeError, "backend_kwargs"),
        (dict(unexpected=1), TypeError, "unexpected"),
        (dict(batch_size=0), ValueError, "batch_size must be at least 1"),
        (dict(max_concurrent=0), ValueError, "max_concurrent must be at least 1"),
        (dict(cache_size=0), ValueError, "max_size must be at least 1"),
    ])
    def test_argument_errors(self, kwargs, error, text):
        with pytest.raises(error, match=text):
            AsyncQuantumExecutor(**kwargs)


class TestSubmission:
    @pytest.mark.asyncio
    async def test_a_cached_circuit_resolves_at_once(self):
        ex = executor(Scripted())
        value = {"cached": True}
        ex.cache.put(ResultCache.generate_key("c"), value)
        fut = await ex.submit("c")
        assert fut.done() and fut.result() is value
        assert ex.stats["cache_hits"] == 1 and ex.stats["total_submitted"] == 0
        assert len(ex.pending_queue) == 0 and ex._worker_task is None

    @pytest.mark.asyncio
    async def test_a_miss_queues_and_starts_the_worker(self):
        ex = executor(Scripted())
        fut = await ex.submit("c")
        assert not fut.done()
        assert ex.stats["cache_misses"] == ex.stats["total_submitted"] == 1
        assert len(ex.pending_queue) == 1 and ex._running and ex._worker_task is not None
        assert ex.pending_queue[0] == ("c", fut, ResultCache.generate_key("c"))
        assert (await fut) == {"value": "c"}
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_results_pass_by_identity_and_are_cached(self):
        made = []
        client = Scripted(results=lambda cs: made.extend({"v": c} for c in cs) or made[-len(cs):])
        ex = executor(client)
        (r,) = await ex.submit_batch(["x"])
        assert r is made[0] and ex.cache.get(ResultCache.generate_key("x")) is r
        (again,) = await ex.submit_batch(["x"])
        assert again is r and len(client.batches) == 1
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_progress_callback(self):
        ex = executor(Scripted())
        calls = []
        results = await ex.submit_batch(["a", "b", "c"], progress_callback=lambda i, n: calls.append((i, n)))
        assert calls == [(1, 3), (2, 3), (3, 3)] and [r["value"] for r in results] == ["a", "b", "c"]
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_empty_batch_starts_nothing(self):
        ex = executor(Scripted())
        assert await ex.submit_batch([]) == [] and ex._worker_task is None

    @pytest.mark.asyncio
    async def test_equal_circuits_are_each_sent(self):
        client = Scripted()
        ex = executor(client)
        results = await ex.submit_batch(["same", "same"])
        assert client.batches == [["same", "same"]] and results[0] is not results[1]
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_circuits_must_be_a_list(self):
        ex = executor(Scripted())
        with pytest.raises(TypeError, match="circuits"):
            await ex.submit_batch(("a",))

    @pytest.mark.asyncio
    async def test_key_errors_propagate_before_anything_is_counted(self):
        ex = executor(Scripted())

        class Bad:
            def __str__(self):
                raise KeyError("no text")

        with pytest.raises(KeyError):
            await ex.submit(Bad())
        assert ex.stats["cache_misses"] == 0 and len(ex.pending_queue) == 0


class TestWorker:
    @pytest.mark.asyncio
    async def test_batches_in_queue_order(self):
        client = Scripted()
        ex = executor(client)
        circuits = [f"c{i}" for i in range(45)]
        results = await ex.submit_batch(circuits)
        assert [len(b) for b in client.batches] == [20, 20, 5]
        assert sum(client.batches, []) == circuits and [r["value"] for r in results] == circuits
        assert ex.stats["total_completed"] == 45
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_max_concurrent_counts_jobs(self):
        release = set()
        client = Scripted(status=lambda j: "completed" if j in release else "running")
        ex = executor(client, max_concurrent=1, batch_size=2)
        futures = [await ex.submit(f"c{i}") for i in range(4)]
        await until(lambda: len(client.batches) == 1)
        await asyncio.sleep(0.05)
        assert len(client.batches) == 1 and len(ex.pending_queue) == 2
        release.add("job1")
        await until(lambda: len(client.batches) == 2)
        release.add("job2")
        await asyncio.gather(*futures)
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_failed_job(self, log):
        ex = executor(Scripted(status="failed"))
        futures = [await ex.submit(c) for c in "ab"]
        for f in futures:
            with pytest.raises(RuntimeError, match="^Job job1 failed on backend$"):
                await f
        assert futures[0].exception() is futures[1].exception()
        assert ex.stats["total_failed"] == 2 and ex.in_flight == {}
        assert "Job job1 failed" in messages(log, logging.ERROR)
        await ex.shutdown()

    @pytest.mark.asyncio
    @pytest.mark.parametrize("reason, text", [
        ("Job job1 failed: Circuit 0: data row is all zeros", "Circuit 0: data row is all zeros"),
        ("device offline", "device offline"),
    ])
    async def test_failed_job_carries_the_clients_reason(self, log, reason, text):
        client = Scripted(status="failed")
        cause = RuntimeError(reason)

        async def refuse(job_id):
            raise cause

        client.get_results = refuse
        ex = executor(client)
        with pytest.raises(RuntimeError, match="^Job job1 failed on backend: " + text + "$") as info:
            await ex.submit_batch(["a"])
        assert info.value.__cause__ is cause
        assert "Job job1 failed: " + text in messages(log, logging.ERROR)
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_not_found_fails_at_once(self):
        ex = executor(Scripted(status="not_found"))
        with pytest.raises(RuntimeError, match="^Job job1 not found on backend$"):
            await ex.submit_batch(["a"])
        assert ex.stats["total_failed"] == 1
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_submission_failure_fails_the_batch_and_goes_on(self, log):
        client = Scripted()
        ex = executor(client, batch_size=2)
        error = ConnectionError("down")
        client.fail_submit = error
        futures = [await ex.submit(c) for c in "ab"]
        for f in futures:
            with pytest.raises(ConnectionError) as info:
                await f
            assert info.value is error
        assert ex.stats["total_failed"] == 2 and "Batch submission failed: down" in messages(log, logging.ERROR)
        client.fail_submit = None
        assert (await ex.submit_batch(["c"]))[0]["value"] == "c"
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_cancelled_future_is_skipped_but_the_others_are_delivered(self):
        gate = asyncio.Event()
        client = Scripted(status=lambda j: "completed" if gate.is_set() else "running")
        ex = executor(client)
        futures = [await ex.submit(c) for c in "abc"]
        await until(lambda: ex.in_flight)
        futures[1].cancel()
        gate.set()
        await until(lambda: not ex.in_flight)
        assert futures[0].result()["value"] == "a" and futures[2].result()["value"] == "c"
        assert ResultCache.generate_key("b") not in ex.cache and ResultCache.generate_key("c") in ex.cache
        assert ex.stats["total_completed"] == 3
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_short_result_lists_fail_the_rest(self, log):
        ex = executor(Scripted(results=lambda cs: [{"value": cs[0]}]))
        futures = [await ex.submit(c) for c in "abc"]
        assert (await futures[0])["value"] == "a"
        for f in futures[1:]:
            with pytest.raises(RuntimeError, match="^Job job1 returned 1 results for 3 circuits$"):
                await f
        assert ex.stats["total_completed"] == 1 and ex.stats["total_failed"] == 2
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_a_status_error_is_logged_and_polled_again(self, log):
        answers = iter([OSError("flaky")])
        ex = executor(Scripted(status=lambda j: next(answers, "completed")))
        assert (await ex.submit_batch(["a"]))[0]["value"] == "a"
        assert "Error polling job job1: flaky" in messages(log, logging.ERROR)
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_worker_error_stops_it_and_the_next_miss_starts_another(self, log, monkeypatch):
        client = Scripted(status="running")
        ex = executor(client)
        fut = await ex.submit("a")
        await until(lambda: ex.in_flight)

        async def broken(self):
            raise ValueError("boom")

        monkeypatch.setattr(AsyncQuantumExecutor, "_poll_in_flight_jobs", broken)
        await until(lambda: ex._worker_task.done())
        assert ex._running is False and "Worker error: boom" in messages(log, logging.ERROR)
        record = next(r for r in log.records if r.getMessage() == "Worker error: boom")
        assert record.exc_info is not None
        monkeypatch.undo()
        client.status = "completed"
        second = await ex.submit("b")
        assert (await fut)["value"] == "a" and (await second)["value"] == "b"
        await ex.shutdown()


class TestWorkerBody:
    @pytest.mark.asyncio
    async def test_the_task_runs_the_objects_own_worker(self, log):
        assert asyncio.iscoroutinefunction(AsyncQuantumExecutor._worker)
        seen = []

        class Counting(AsyncQuantumExecutor):
            async def _worker(self):
                seen.append("started")
                await super()._worker()
                seen.append("stopped")

        ex = Counting(backend_instance=Scripted())
        assert (await ex.submit_batch(["a", "b"])) == [{"value": "a"}, {"value": "b"}]
        await ex.shutdown()
        assert seen == ["started", "stopped"] and ex._worker_task.done()
        assert {"AsyncQuantumExecutor worker started", "AsyncQuantumExecutor worker stopped"} <= set(messages(log))

    @pytest.mark.asyncio
    async def test_a_replaced_body_is_what_runs(self):
        class Idle(AsyncQuantumExecutor):
            async def _worker(self):
                self._running = False

        ex = Idle(backend_instance=Scripted())
        fut = await ex.submit("a")
        await until(lambda: ex._worker_task.done())
        assert not fut.done() and len(ex.pending_queue) == 1
        fut.cancel()

    @pytest.mark.asyncio
    async def test_the_default_task_keeps_no_executor_alive(self):
        ex = executor(Scripted(status="running"))
        await ex.submit("a")
        task = ex._worker_task
        assert "AsyncQuantumExecutor._worker" in repr(task.get_coro())
        del ex
        gc.collect()
        await asyncio.wait_for(task, 5)


class TestTimeOuts:
    async def start(self, clock, client, n=2):
        ex = executor(client)
        futures = [await ex.submit(f"c{i}") for i in range(n)]
        await until(lambda: ex.in_flight)
        return ex, futures

    @pytest.mark.asyncio
    @pytest.mark.parametrize("status", ["running", "submitted", "cancelled", "queued-somewhere"])
    async def test_every_unfinished_status_times_out_after_300_seconds(self, clock, log, status):
        client = Scripted(status=status)
        ex, futures = await self.start(clock, client)
        clock.now += 300.0
        await asyncio.sleep(0.05)
        assert ex.in_flight and not futures[0].done() and client.cancelled == []
        clock.now += 0.5
        for f in futures:
            with pytest.raises(TimeoutError, match="^Job job1 timeout$"):
                await f
        assert client.cancelled == ["job1"] and ex.stats["total_failed"] == 2 and not ex.in_flight
        assert "Job job1 timeout after 300.5s" in messages(log, logging.WARNING)
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_time_limit_reads_submitted_at(self, clock):
        ex, futures = await self.start(clock, Scripted(status="running"))
        ex.in_flight["job1"]["submitted_at"] -= 1000
        with pytest.raises(TimeoutError):
            await futures[0]
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_jobs_whose_status_keeps_raising_time_out(self, clock, log):
        client = Scripted(status=OSError("unreachable"))
        ex, futures = await self.start(clock, client)
        await asyncio.sleep(0.03)
        assert not futures[0].done()
        clock.now += 301
        with pytest.raises(TimeoutError):
            await futures[0]
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_futures_fail_even_when_cancelling_raises(self, clock, log):
        client = Scripted(status="running")
        client.fail_cancel = RuntimeError("cannot cancel")
        ex, futures = await self.start(clock, client)
        clock.now += 301
        with pytest.raises(TimeoutError):
            await futures[1]
        assert "Error cancelling job job1: cannot cancel" in messages(log, logging.ERROR)
        assert not ex.in_flight
        await ex.shutdown()

    @pytest.mark.asyncio
    async def test_results_that_keep_raising_time_out(self, clock):
        def results(circuits):
            raise OSError("lost")
        ex, futures = await self.start(clock, Scripted(results=results))
        clock.now += 301
        with pytest.raises(TimeoutError):
            await futures[0]
        await ex.shutdown()


class TestShutdownAndStats:
    @pytest.mark.asyncio
    async def test_shutdown_drains(self):
        gate = {"open": False}
        ex = executor(Scripted(status=lambda j: "completed" if gate["open"] else "running"), batch_size=3)
        futures = [await ex.submit(f"c{i}") for i in range(7)]
        asyncio.get_running_loop().call_later(0.05, gate.update, {"open": True})
        await ex.shutdown()
        assert all(f.done() for f in futures) and ex._worker_task.done() and ex._running is False
        assert not ex.pending_queue and not ex.in_flight

    @pytest.mark.asyncio
    async def test_shutdown_without_a_worker(self, log):
        ex = executor(Scripted())
        await ex.shutdown()
        assert messages(log, logging.INFO) == ["Shutting down AsyncQuantumExecutor...",
                                               "AsyncQuantumExecutor shutdown complete"]

    def test_fresh_stats(self):
        assert AsyncQuantumExecutor().get_stats() == {
            "total_submitted": 0, "total_completed": 0, "total_failed": 0, "cache_hits": 0,
            "cache_misses": 0, "pending_queue_size": 0, "in_flight_jobs": 0, "cache_size": 0,
            "cache_hit_rate": 0.0}

    @pytest.mark.asyncio
    async def test_stats_after_work(self):
        ex = executor(Scripted())
        await ex.submit_batch(["a", "b"])
        await ex.submit_batch(["a"])
        stats = ex.get_stats()
        stats["total_completed"] = 99
        assert ex.get_stats()["total_completed"] == 2 and ex.get_stats()["cache_size"] == 2
        assert ex.get_stats()["cache_hit_rate"] == pytest.approx(1 / 3)
        await ex.shutdown()


class TestEventLoops:
    def test_a_fresh_closed_loop_per_pass(self, caplog):
        caplog.set_level(logging.ERROR, logger="asyncio")
        ex = AsyncQuantumExecutor()
        t = layer_template(2)
        for k in range(3):
            loop = asyncio.new_event_loop()
            (r,) = loop.run_until_complete(asyncio.wait_for(ex.submit_batch([t.bind_data(np.arange(4.0) + k)]), 5))
            loop.close()
            np.testing.assert_allclose(r["expectations"]["Z"], cirq_expectations(t.bind_data(np.arange(4.0) + k))["Z"],
                                       atol=1e-10)
        gc.collect()
        assert not [r for r in caplog.records if "destroyed but it is pending" in r.getMessage()]

    def test_successive_asyncio_runs(self):
        ex = AsyncQuantumExecutor()
        t = layer_template(1)
        for k in range(2):
            (r,) = asyncio.run(asyncio.wait_for(ex.submit_batch([t.bind_data(np.array([1.0, k + 1.0]))]), 5))
            assert len(r["expectations"]["X"]) == 1

    def test_queued_entries_of_a_closed_loop_are_dropped(self):
        ex = executor(Scripted(status="running"))
        loop = asyncio.new_event_loop()
        stale = loop.run_until_complete(ex.submit("old"))
        loop.close()

        async def again():
            ex.fennick.status = "completed"
            return await ex.submit_batch(["new"])

        (r,) = asyncio.run(asyncio.wait_for(again(), 5))
        assert r["value"] == "new" and not stale.done()


class TestSimulatorEndToEnd:
    @pytest.mark.asyncio
    async def test_rows_through_the_executor_equal_cirq_and_differing_rows_are_not_merged(self):
        ex = AsyncQuantumExecutor(batch_size=4)
        t = layer_template(10, depth=1, extra=False)
        row = np.linspace(0.1, 1.0, 1024)
        other = row.copy()
        other[19] *= 1.5
        circuits = [t.bind_data(row), t.bind_data(other)]
        results = await ex.submit_batch(circuits)
        assert ex.stats["cache_misses"] == 2
        for r, c in zip(results, circuits):
            np.testing.assert_allclose(r["expectations"]["Y"], cirq_expectations(c)["Y"], atol=1e-9)
        assert results[0]["expectations"] != results[1]["expectations"]
        await ex.submit_batch(circuits)
        assert ex.stats["cache_hits"] == 2
        await ex.shutdown()


# ---------------------------------------------------------------------------------------------
# Threads sharing one executor; no IonQ job left running when its callers have gone


from ionq_interrupts import run_interrupted, settled_active_jobs  # noqa: E402


class TestSharedByThreads:
    def test_every_failing_call_of_every_thread_ends(self):
        data, expected = np.zeros(4), "failed on backend: Circuit 0: data row is all zeros"
        import threading

        ex = AsyncQuantumExecutor(batch_size=4)
        t = layer_template(2)
        outcomes = []

        def calls():
            for _ in range(25):
                try:
                    # The bound only keeps a lost call from hanging the test.
                    asyncio.run(asyncio.wait_for(ex.submit_batch([t.bind_data(data) for _ in range(3)]), 30))
                    outcomes.append("ok")
                except TimeoutError:
                    outcomes.append("lost")
                except RuntimeError as e:
                    outcomes.append(str(e).split(" ", 2)[2])

        threads = [threading.Thread(target=calls) for _ in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert outcomes == [expected] * 200


HARDWARE = """
    import asyncio, sys
    import numpy as np
    from lumenor.backends.brastel import IonQHardwareBackend
    from lumenor.runtime import AsyncQuantumExecutor
    sys.path.insert(0, {runtime!r})
    from layer_circuits import layer_template
    backend = IonQHardwareBackend(os.environ["IONQ_API_KEY"], poll_interval=0.05)
    executor = AsyncQuantumExecutor(backend_instance=backend, batch_size=1)
    circuits = [layer_template(2).bind_data(np.arange(4.0) + k) for k in range(3)]
"""


class TestNoJobLeftRunning:
    @pytest.fixture
    def emulator(self, ionq_emulator, monkeypatch):
        monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_emulator.url)
        monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
        ionq_emulator.run_delay = 30.0
        return ionq_emulator

    @pytest.mark.parametrize("route", ["hardware", "ionq"])
    @pytest.mark.asyncio
    async def test_wait_for_cancels_the_jobs_and_shutdown_waits_for_nothing(self, emulator, route):
        import cirq_ionq  # noqa: F401  (its first import can take seconds; not within the time-out)
        from lumenor.backends.brastel import IonQHardwareBackend

        if route == "hardware":
            ex = AsyncQuantumExecutor(backend_instance=IonQHardwareBackend(emulator.api_key, poll_interval=0.05),
                                      batch_size=1)
        else:
            ex = AsyncQuantumExecutor("ionq", batch_size=1, backend_kwargs={"api_key": emulator.api_key})
        t = layer_template(2)
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(ex.submit_batch([t.bind_data(np.arange(4.0) + k) for k in range(3)]), 1.0)
        assert emulator.job_ids()  # some of the nine jobs (three circuits, three bases each) started
        assert settled_active_jobs(emulator) == []
        await asyncio.wait_for(ex.shutdown(), 5)
        assert ex.get_stats()["in_flight_jobs"] == 0 and ex.get_stats()["pending_queue_size"] == 0

    def test_ctrl_c_under_asyncio_run(self, emulator):
        import pathlib

        setup = HARDWARE.format(runtime=str(pathlib.Path(__file__).parent))
        outcome, seconds, err = run_interrupted(emulator, setup, "asyncio.run(executor.submit_batch(circuits))",
                                                after=1.5)
        assert outcome == "KeyboardInterrupt", err
        assert seconds < 15  # the jobs run 30 s
        assert len(emulator.job_ids()) == 9 and settled_active_jobs(emulator) == []
