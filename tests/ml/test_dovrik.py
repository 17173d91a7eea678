"""The concurrent IonQ REST client, run against the local IonQ API emulator: what goes on the
wire, concurrency under the pool limit, retries, polling, results, cancellation and the demo."""

import asyncio
import dataclasses
import logging
import socket
import time

import aiohttp
import pytest

from lumenor.ml import dovrik
from lumenor.ml.dovrik import BatchJobResult, IonQConcurrentClient, JobStatus

LOGGER = "lumenor.ml.dovrik"
BELL = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
BAD = {"qubits": 0, "circuit": []}  # the service answers 400


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def make_client(ionq_emulator):
    def make(**kwargs):
        kwargs.setdefault("base_url", ionq_emulator.base_url())
        return IonQConcurrentClient(ionq_emulator.api_key, **kwargs)
    return make


async def submit(client, circuits, **kwargs):
    async with client:
        return await client.submit_batch(circuits, **kwargs)


async def submit_and_poll(client, circuits, **poll):
    async with client:
        ids = await client.submit_batch(circuits)
        return ids, await client.get_results_parallel(ids, **poll)


async def serve(routes, work):
    """Runs `work(base_url)` against a small aiohttp server of ours answering `routes`."""
    from aiohttp import web

    app = web.Application()
    for method, path, handler in routes:
        app.router.add_route(method, path, handler)
    runner = web.AppRunner(app)
    await runner.setup()
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    await web.SockSite(runner, sock).start()
    try:
        return await work(f"http://127.0.0.1:{sock.getsockname()[1]}/v0.4")
    finally:
        await runner.cleanup()


def posts(emulator):
    return [r for r in emulator.request_log if r.method == "POST"]


class TestRecords:
    def test_job_status(self):
        assert [(m.name, m.value) for m in JobStatus] == [
            ("READY", "ready"), ("SUBMITTED", "submitted"), ("RUNNING", "running"),
            ("COMPLETED", "completed"), ("CANCELED", "canceled"), ("FAILED", "failed")]

    def test_batch_job_result(self):
        r = BatchJobResult("id-1", JobStatus.RUNNING)
        assert (r.measurements, r.error, r.execution_time_ms) == (None, None, None)
        assert [f.name for f in dataclasses.fields(BatchJobResult)] == [
            "job_id", "status", "measurements", "error", "execution_time_ms"]
        assert r == BatchJobResult(job_id="id-1", status=JobStatus.RUNNING)


class TestConstruction:
    def test_attributes(self, monkeypatch):
        monkeypatch.setattr(dovrik, "IONQ_API_ROOT", "http://127.0.0.1:1")
        client = IonQConcurrentClient("key")
        assert dovrik.IonQConcurrentClient is IonQConcurrentClient
        assert client.api_key == "key" and client.base_url == "http://127.0.0.1:1/v0.4"
        assert client.timeout == aiohttp.ClientTimeout(total=120.0)
        assert (client.retry_attempts, client.max_connections, client.session) == (3, 5, None)
        assert (client.total_api_calls, client.total_circuits_submitted, client.api_calls_saved) == (0, 0, 0)
        assert "key" not in repr(client)
        other = IonQConcurrentClient("k", max_connections=2.9, timeout=7, retry_attempts=True, base_url="http://h/")
        assert (other.max_connections, other.retry_attempts, other.base_url) == (2, 1, "http://h/")
        assert other.timeout.total == 7.0

    def test_default_root_is_ionq(self):
        assert dovrik.IONQ_API_ROOT == "https://api.ionq.co"

    @pytest.mark.parametrize("kwargs, error, message", [
        ({"retry_attempts": 0}, ValueError, "retry_attempts must be at least 1, got 0"),
        ({"max_connections": 0}, ValueError, "max_connections must be at least 1, got 0"),
        ({"timeout": 0}, ValueError, "timeout must be a positive"),
        ({"api_key": 5}, TypeError, "Argument 'api_key' has incorrect type (expected str, got int)"),
        ({"base_url": b"http://h"}, TypeError, "Argument 'base_url' has incorrect type (expected str, got bytes)"),
        ({"max_connections": "5"}, TypeError, "Argument 'max_connections' has incorrect type (expected int, got str)"),
    ])
    def test_bad_arguments(self, kwargs, error, message):
        kwargs.setdefault("api_key", "k")
        with pytest.raises(error) as err:
            IonQConcurrentClient(**kwargs)
        assert str(err.value).startswith(message)


class TestSubmission:
    def test_jobs_on_the_wire(self, ionq_emulator, make_client, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        client = make_client()
        circuits = [dict(BELL, tag=i) for i in range(3)]
        ids = run(submit(client, circuits))
        assert [ionq_emulator.job(i)["name"] for i in ids] == ["batch_0", "batch_1", "batch_2"]
        sent = posts(ionq_emulator)
        assert sorted(r.body["name"] for r in sent) == ["batch_0", "batch_1", "batch_2"]
        for r in sent:
            assert r.path == "/v0.4/jobs"
            assert r.headers["Authorization"] == "apiKey <redacted>"
            assert list(r.body) == ["type", "backend", "name", "shots", "input", "metadata"]
            assert (r.body["type"], r.body["backend"], r.body["shots"]) == ("ionq.circuit.v1", "simulator", 1000)
            assert r.body["input"] == circuits[int(r.body["name"][-1])]
        # one mark for the whole batch, by which a job whose POST got no answer is found again
        (mark,) = {r.body["metadata"]["lumenor_batch"] for r in sent}
        assert len(mark) == 16 and all(list(r.body["metadata"]) == ["lumenor_batch"] for r in sent)
        assert (client.total_circuits_submitted, client.total_api_calls) == (3, 3)
        lines = messages(caplog)
        assert lines[0] == "Submitting batch of 3 circuits to simulator (shots=1000)"
        assert lines[1].startswith("Batch submission complete: 3 circuits, ") and lines[1].endswith("ms per circuit")

    def test_counters_over_batches(self, make_client):
        client = make_client()

        async def go():
            async with client:
                await client.submit_batch([BELL] * 4, target="simulator", shots=10, name_prefix="a")
                await client.submit_batch([BELL] * 6, name_prefix="b")
        run(go())
        assert client.get_stats() == {"total_api_calls": 10, "total_circuits_submitted": 10,
                                      "api_calls_saved": 0, "avg_circuits_per_call": 1.0}
        assert IonQConcurrentClient("k").get_stats()["avg_circuits_per_call"] == 0

    @pytest.mark.parametrize("limit", [1, 3, 6])
    def test_connections_on_the_wire_are_capped(self, ionq_emulator, make_client, limit):
        ionq_emulator.request_delay = 0.05
        ionq_emulator.reset_peak_requests_in_flight()
        ids = run(submit(make_client(max_connections=limit), [BELL] * 12))
        assert len(set(ids)) == 12
        assert ionq_emulator.peak_requests_in_flight == limit

    def test_a_rate_limit_is_retried_after_a_second(self, ionq_emulator, make_client, caplog):
        ionq_emulator.rate_limit_next(1, method="POST")
        start = time.monotonic()
        ids = run(submit(make_client(), [BELL]))
        assert time.monotonic() - start >= 1.0
        assert len(ids) == 1 and len(ionq_emulator.job_ids()) == 1
        warning, = messages(caplog, logging.WARNING)
        assert warning.startswith("Submission failed (attempt 1), retrying in 1s: 429")

    def test_a_failing_circuit_fails_the_batch_and_its_jobs_are_canceled(self, ionq_emulator, make_client, caplog):
        client = make_client(retry_attempts=2)
        with pytest.raises(aiohttp.ClientResponseError) as err:
            run(submit(client, [BELL, BAD, BELL, BAD]))
        assert err.value.status == 400
        warnings = messages(caplog, logging.WARNING)
        assert sum(w.startswith("Submission failed (attempt 1), retrying in 1s: 400") for w in warnings) == 2
        assert "Canceling the 2 jobs the failed batch had created" in warnings
        errors = messages(caplog, logging.ERROR)
        assert errors.count("Submission failed after 2 attempts") == 2
        circuit_lines = [e for e in errors if e.startswith("Circuit ")]
        assert len(circuit_lines) == 1 and circuit_lines[0].startswith("Circuit 1 submission failed: 400")
        created = ionq_emulator.job_ids()
        assert len(created) == 2
        assert {ionq_emulator.job(i)["status"] for i in created} == {"canceled"}
        assert (client.total_circuits_submitted, client.total_api_calls) == (0, 0)
        assert not any(m.startswith("Batch submission complete") for m in messages(caplog))

    def test_one_attempt_and_a_refused_key(self, ionq_emulator, make_client, caplog):
        client = IonQConcurrentClient("wrong-key-7f3a", retry_attempts=1, base_url=ionq_emulator.base_url())
        with pytest.raises(aiohttp.ClientResponseError) as err:
            run(submit(client, [BELL]))
        e = err.value
        assert e.status == 401 and e.message == "Unauthorized"
        assert str(e.request_info.real_url) == ionq_emulator.base_url() + "/jobs"
        assert not any("wrong-key-7f3a" in text or "Authorization" in text for text in (str(e), repr(e), repr(e.args)))
        assert messages(caplog, logging.WARNING) == []
        assert "Submission failed after 1 attempts" in messages(caplog, logging.ERROR)

    def test_a_post_that_timed_out_after_sending_is_not_resent_and_its_job_is_canceled(
            self, ionq_emulator, make_client, caplog):
        ionq_emulator.run_delay = 30.0
        ionq_emulator.answer_delay = 0.6  # the job is made, its id never reaches the client
        client = make_client(timeout=0.3)
        with pytest.raises(TimeoutError) as err:
            run(submit(client, [BELL]))
        (job,) = ionq_emulator.job_ids()
        assert str(err.value) == (
            f"Submitting circuit 0 ('batch_0') timed out: POST {client.base_url}/jobs got no answer within 0.3s "
            f"after it was sent (not resent); jobs of the batch canceled: ['{job}']")
        assert err.value.job_ids == [job] and isinstance(err.value.__cause__, TimeoutError)
        assert len(posts(ionq_emulator)) == 1 and ionq_emulator.job(job)["status"] == "canceled"
        assert any("not resent" in m for m in messages(caplog, logging.ERROR))

    def test_a_refused_connection_is_retried(self, caplog):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        client = IonQConcurrentClient("k", retry_attempts=2, base_url=f"http://127.0.0.1:{port}/v0.4")
        with pytest.raises(aiohttp.ClientConnectionError):
            run(submit(client, [BELL]))
        assert len(messages(caplog, logging.WARNING)) == 1

    @pytest.mark.parametrize("reply", [{"status": "ready"}, {"id": 7}, "not json"])
    def test_a_reply_without_a_text_id_is_retried(self, reply, caplog):
        from aiohttp import web

        answers = [reply, {"id": "job-1", "status": "ready"}]

        async def create(request):
            answer = answers.pop(0)
            if isinstance(answer, str):
                return web.Response(text=answer, content_type="text/plain")
            return web.json_response(answer)

        async def work(base_url):
            return await submit(IonQConcurrentClient("k", retry_attempts=2, base_url=base_url), [BELL])

        async def go():
            return await serve([("POST", "/v0.4/jobs", create)], work)
        assert run(go()) == ["job-1"]
        warning, = messages(caplog, logging.WARNING)
        assert warning.startswith("Submission failed (attempt 1), retrying in 1s: ")

    def test_empty_batch_sends_nothing(self, ionq_emulator, make_client):
        client = make_client()
        assert run(submit(client, [])) == []
        assert ionq_emulator.request_log == [] and client.total_api_calls == 0

    def test_a_circuit_that_is_not_a_dict_stops_the_batch_first(self, ionq_emulator, make_client, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        client = make_client()
        with pytest.raises(TypeError, match=r"Argument 'circuit' has incorrect type \(expected dict, got list\)"):
            run(submit(client, [BELL, []]))
        assert ionq_emulator.request_log == [] and client.total_api_calls == 0
        assert messages(caplog) == ["Submitting batch of 2 circuits to simulator (shots=1000)"]

    @pytest.mark.parametrize("kwargs, name", [
        ({"circuits": (BELL,)}, "circuits"), ({"circuits": [BELL], "target": 1}, "target"),
        ({"circuits": [BELL], "shots": "many"}, "shots"), ({"circuits": [BELL], "name_prefix": None}, "name_prefix"),
    ])
    def test_argument_types(self, make_client, kwargs, name):
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            run(make_client().submit_batch(**kwargs))

    def test_base_url_is_joined_as_given(self, ionq_emulator):
        client = IonQConcurrentClient(ionq_emulator.api_key, base_url=ionq_emulator.base_url() + "/")
        run(submit(client, [BELL]))
        assert posts(ionq_emulator)[0].path == "/v0.4//jobs"

    def test_close_is_idempotent_and_a_closed_client_reopens(self, make_client):
        client = make_client()

        async def go():
            await client.close()
            await client.submit_batch([BELL])
            first = client.session
            await client.close()
            await client.close()
            assert first.closed
            await client.submit_batch([BELL])
            assert client.session is not first and not client.session.closed
            await client.close()
        run(go())
        assert client.total_api_calls == 2


class TestPolling:
    def test_completed_jobs_give_histograms_and_times(self, ionq_emulator, make_client, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        ionq_emulator.run_delay = 0.15
        ids, results = run(submit_and_poll(make_client(), [BELL] * 3, polling_interval=0.05))
        assert [r.job_id for r in results] == ids
        for r in results:
            assert r.status is JobStatus.COMPLETED and r.error is None
            assert set(r.measurements) <= {"0", "3"} and sum(r.measurements.values()) == 1000
            assert r.execution_time_ms == ionq_emulator.job(r.job_id)["execution_duration_ms"] == 150
        lines = messages(caplog)
        assert "Polling for 3 job results..." in lines
        assert lines[-1].startswith("Polling complete: 3/3 successful, ") and lines[-1].endswith("ms total")

    def test_a_job_done_at_once_costs_its_status_record_and_histogram(self, ionq_emulator, make_client):
        client = make_client()

        async def go():
            async with client:
                ids = await client.submit_batch([BELL])
                ionq_emulator.clear_request_log()
                return ids, await client.get_results_parallel(ids)
        (job_id,), _ = run(go())
        assert [(r.method, r.path) for r in ionq_emulator.request_log] == [
            ("GET", f"/v0.4/jobs/{job_id}"), ("GET", f"/v0.4/jobs/{job_id}"),
            ("GET", f"/v0.4/jobs/{job_id}/results/histogram")]

    def test_results_keep_the_order_of_the_ids(self, ionq_emulator, make_client):
        client = make_client()

        async def go():
            async with client:
                ionq_emulator.run_delay = 0.3
                slow = await client.submit_batch([BELL])
                ionq_emulator.run_delay = 0.0
                fast = await client.submit_batch([BELL])
                ids = slow + fast + slow
                return ids, await client.get_results_parallel(ids, polling_interval=0.05)
        ids, results = run(go())
        assert [r.job_id for r in results] == ids
        assert all(r.status is JobStatus.COMPLETED for r in results)

    def test_failed_and_canceled_jobs(self, ionq_emulator, make_client):
        client = make_client()
        ionq_emulator.fail_next(error="trap heated up", name="batch_0")
        ionq_emulator.hang_next(name="batch_1")

        async def go():
            async with client:
                ids = await client.submit_batch([BELL, BELL])
                ionq_emulator.cancel_job(ids[1])
                return await client.get_results_parallel(ids)
        failed, canceled = run(go())
        assert (failed.status, failed.error, failed.measurements) == (JobStatus.FAILED, "trap heated up", None)
        assert canceled == BatchJobResult(canceled.job_id, JobStatus.CANCELED)

    def test_a_running_job_is_polled_until_it_completes(self, ionq_emulator, make_client, caplog):
        ionq_emulator.run_delay = 0.3
        client = make_client()

        async def go():
            async with client:
                ids = await client.submit_batch([BELL])
                assert await client._get_job_status(ids[0]) is JobStatus.RUNNING
                return await client.get_results_parallel(ids, polling_interval=0.05)
        result, = run(go())
        assert result.status is JobStatus.COMPLETED
        assert messages(caplog, logging.ERROR) == []

    def test_an_unknown_job_is_retried_then_times_out(self, make_client, caplog):
        client = make_client()

        async def go():
            async with client:
                return await client.get_results_parallel(["nope"], polling_interval=0.05, timeout=0.2)
        result, = run(go())
        assert result == BatchJobResult("nope", JobStatus.FAILED, error="Timeout after 0.2s")
        errors = messages(caplog, logging.ERROR)
        assert len(errors) >= 3 and all(e.startswith("Error polling job nope: 404") for e in errors)

    def test_a_hung_job_times_out(self, ionq_emulator, make_client):
        ionq_emulator.hang_next()
        ids, (result,) = run(submit_and_poll(make_client(), [BELL], polling_interval=0.05, timeout=0.3))
        assert result == BatchJobResult(ids[0], JobStatus.FAILED, error="Timeout after 0.3s")
        assert ionq_emulator.job(ids[0])["status"] == "started"  # left alone

    def test_a_job_finished_in_the_last_wait_is_returned(self, ionq_emulator, make_client):
        ionq_emulator.run_delay = 0.4
        _, (result,) = run(submit_and_poll(make_client(), [BELL], polling_interval=0.2, timeout=0.45))
        assert result.status is JobStatus.COMPLETED and result.measurements

    def test_a_negative_timeout_asks_once(self, ionq_emulator, make_client):
        ionq_emulator.hang_next()
        client = make_client()

        async def go():
            async with client:
                ids = await client.submit_batch([BELL])
                ionq_emulator.clear_request_log()
                return await client.get_results_parallel(ids, timeout=-1)
        result, = run(go())
        assert result.error == "Timeout after -1.0s"
        assert len(ionq_emulator.request_log) == 1

    def test_no_ids(self, make_client, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        client = make_client()

        async def go():
            out = await client.get_results_parallel([])
            assert client.session is not None and not client.session.closed
            await client.close()
            return out
        assert run(go()) == []
        lines = messages(caplog)
        assert lines[0] == "Polling for 0 job results..."
        assert lines[1].startswith("Polling complete: 0/0 successful, ")

    def test_ids_go_into_the_path_encoded(self, ionq_emulator, make_client):
        client = make_client()

        async def go():
            async with client:
                return await client.get_results_parallel(["x/../../backends"], timeout=0)
        result, = run(go())
        assert result.status is JobStatus.FAILED
        paths = {r.path for r in ionq_emulator.request_log}
        assert paths == {"/v0.4/jobs/x%2F..%2F..%2Fbackends"}

    @pytest.mark.parametrize("body", [{"status": "Completed"}, {"status": "cancelled"}, {}, "plain text"])
    def test_status_replies_that_name_no_state_time_out(self, body, caplog):
        from aiohttp import web

        async def status(request):
            if isinstance(body, str):
                return web.Response(text=body)
            return web.json_response(body)

        async def work(base_url):
            async with IonQConcurrentClient("k", base_url=base_url) as client:
                return await client.get_results_parallel(["j"], polling_interval=0.05, timeout=0.15)

        result, = run(serve([("GET", "/v0.4/jobs/j", status)], work))
        assert result == BatchJobResult("j", JobStatus.FAILED, error="Timeout after 0.15s")
        errors = messages(caplog, logging.ERROR)
        assert len(errors) >= 2 and all(e.startswith("Error polling job j: ") for e in errors)

    @pytest.mark.parametrize("status, body", [(404, {"error": "no such job"}), (200, "plain text")])
    def test_response_errors_carry_no_api_key(self, status, body):
        from aiohttp import web

        async def job(request):
            if isinstance(body, str):
                return web.Response(text=body, status=status)
            return web.json_response(body, status=status)

        async def work(base_url):
            async with IonQConcurrentClient("key-55e1", base_url=base_url) as client:
                try:
                    await client._get_job_status("j")
                except aiohttp.ClientResponseError as e:
                    return e

        e = run(serve([("GET", "/v0.4/jobs/j", job)], work))
        assert e.status == status and str(e.request_info.real_url).endswith("/v0.4/jobs/j")
        assert e.request_info.method == "GET" and "Content-Type" in e.request_info.headers
        assert not any("key-55e1" in text for text in (str(e), repr(e), repr(e.args)))

    def test_a_failure_escaping_a_poll_becomes_a_failed_result(self, make_client, caplog):
        class Broken(IonQConcurrentClient):
            async def _poll_single_job(self, job_id, polling_interval, timeout):
                raise RuntimeError(f"lost {job_id}")

        client = Broken("k", base_url="http://127.0.0.1:1/v0.4")

        async def go():
            async with client:
                return await client.get_results_parallel(["a", "b"])
        results = run(go())
        assert results == [BatchJobResult("a", JobStatus.FAILED, error="lost a"),
                           BatchJobResult("b", JobStatus.FAILED, error="lost b")]
        assert messages(caplog, logging.ERROR) == ["Job a polling failed: lost a", "Job b polling failed: lost b"]

    def test_overrides_that_empty_the_callers_list(self):
        circuits = [dict(BELL, tag=i) for i in range(3)]
        ids = ["a", "b", "c"]

        class Emptying(IonQConcurrentClient):
            async def _submit_single_with_retry(self, circuit, target, shots, name):
                circuits.clear()
                return f"id-{name}"

            async def _poll_single_job(self, job_id, polling_interval, timeout):
                ids.clear()
                return BatchJobResult(job_id, JobStatus.COMPLETED)

            async def _cancel_single_job(self, job_id):
                ids.clear()

        client = Emptying("k", base_url="http://127.0.0.1:1/v0.4")

        async def go():
            async with client:
                submitted = await client._submit_concurrent(circuits, "simulator", 10, "b")
                polled = await client.get_results_parallel(ids)
                ids[:] = ["a", "b"]
                await client.cancel_jobs(ids)
                return submitted, polled
        submitted, polled = run(go())
        assert submitted == ["id-b_0", "id-b_1", "id-b_2"] and circuits == []
        assert polled == [BatchJobResult(i, JobStatus.COMPLETED) for i in "abc"]

    def test_ids_must_be_text(self, make_client):
        with pytest.raises(TypeError, match="Argument 'job_id'"):
            run(make_client().get_results_parallel([1]))


class TestCancellation:
    def test_cancels_with_put_and_counts_what_was_canceled(self, ionq_emulator, make_client, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        ionq_emulator.hang_next()
        client = make_client()

        async def go():
            async with client:
                ids = await client.submit_batch([BELL])
                await client.cancel_jobs(ids + ["unknown"])
                return ids
        job_id, = run(go())
        assert ionq_emulator.job(job_id)["status"] == "canceled"
        assert {(r.method, r.path) for r in ionq_emulator.request_log if r.method != "POST"} == {
            ("PUT", f"/v0.4/jobs/{job_id}/status/cancel"), ("PUT", "/v0.4/jobs/unknown/status/cancel")}
        assert "Canceled 1 jobs" in messages(caplog)
        warning, = messages(caplog, logging.WARNING)
        assert warning.startswith("Could not cancel job unknown: 404")

    def test_nothing_to_cancel_on_a_fresh_client(self, ionq_emulator, make_client, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        client = make_client()

        async def go():
            await client.cancel_jobs([])
            assert client.session is not None
            await client.close()
        run(go())
        assert ionq_emulator.request_log == [] and messages(caplog) == ["Canceled 0 jobs"]


class TestContextManager:
    def test_opens_and_closes_the_session(self, make_client):
        client = make_client()

        async def go():
            async with client as entered:
                assert entered is client and not client.session.closed
            return client.session
        assert run(go()).closed

    def test_an_error_in_the_block_passes_and_closes(self, make_client):
        client = make_client()

        async def go():
            async with client:
                raise KeyError("inside")
        with pytest.raises(KeyError, match="inside"):
            run(go())
        assert client.session.closed

    def test_a_waiting_batch_can_be_canceled(self, ionq_emulator, make_client):
        ionq_emulator.request_delay = 0.5
        ionq_emulator.run_delay = 30.0
        client = make_client()

        async def go():
            async with client:
                task = asyncio.ensure_future(client.submit_batch([BELL] * 2))
                await asyncio.sleep(0.1)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
        run(go())
        assert client.total_api_calls == 0
        # both POSTs were on their way: their jobs, made afterwards, were found and canceled
        assert len(ionq_emulator.job_ids()) == 2 and unfinished(ionq_emulator) == []


def unfinished(emulator):
    return [i for i in emulator.job_ids() if emulator.job(i)["status"] not in ("completed", "failed", "canceled")]


class TestGivingUp:
    """However a batch is given up, every job it made is canceled, also those whose POST got no
    answer: afterwards the service lists no job still running."""

    @pytest.mark.parametrize("give_up", ["cancel", "wait_for"])
    def test_four_answered_and_two_in_flight(self, ionq_emulator, make_client, give_up, caplog):
        ionq_emulator.run_delay = 30.0
        ionq_emulator.answer_delay = 0.4  # POSTs 1-4 answered at 0.4 s, 5-6 made then, answered at 0.8 s
        client = make_client(max_connections=4)

        async def go():
            async with client:
                batch = client.submit_batch([BELL] * 6)
                if give_up == "wait_for":
                    with pytest.raises(TimeoutError):
                        await asyncio.wait_for(batch, 0.6)
                    return
                task = asyncio.ensure_future(batch)
                await asyncio.sleep(0.6)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
        run(go())
        assert len(ionq_emulator.job_ids()) == 6 and unfinished(ionq_emulator) == []
        assert {ionq_emulator.job(i)["status"] for i in ionq_emulator.job_ids()} == {"canceled"}
        assert "Canceling the 6 jobs the cancelled batch had created" in messages(caplog, logging.WARNING)
        assert client.total_api_calls == 0

    def test_a_job_of_the_same_name_from_before_is_left_alone(self, ionq_emulator, make_client):
        ionq_emulator.run_delay = 30.0
        earlier = run(submit(make_client(), [BELL]))
        ionq_emulator.answer_delay = 0.6
        with pytest.raises(TimeoutError):
            run(submit(make_client(timeout=0.3), [BELL]))
        later = [i for i in ionq_emulator.job_ids() if i not in earlier]
        assert ionq_emulator.job(earlier[0])["status"] == "started"
        assert [ionq_emulator.job(i)["status"] for i in later] == ["canceled"]


class TestExample:
    def test_twenty_bell_circuits_complete(self, ionq_emulator, monkeypatch, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        monkeypatch.setattr(dovrik, "IONQ_API_ROOT", ionq_emulator.url)
        monkeypatch.delenv("IONQ_API_KEY", raising=False)
        ionq_emulator.api_key = "YOUR_IONQ_API_KEY"
        assert run(dovrik.example_batch_submission()) is None
        assert messages(caplog)[-1] == "Completed 20 circuits"
        assert len(ionq_emulator.job_ids()) == 20

    def test_failures_pass_to_the_caller(self, ionq_emulator, monkeypatch):
        monkeypatch.setattr(dovrik, "IONQ_API_ROOT", ionq_emulator.url)
        monkeypatch.setenv("IONQ_API_KEY", "not-the-key")
        with pytest.raises(aiohttp.ClientResponseError):
            run(dovrik.example_batch_submission())
