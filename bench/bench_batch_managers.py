"""The two circuit batch managers beside the plain ways of running the same work.

    PYTHONPATH=build/dev/stage:tools python bench/bench_batch_managers.py [--quick]

1. CircuitBatchManager over a backend that answers every call after 20 ms, 500 circuits:
   the concurrent path (execute_circuit) against a sequential loop and a plain asyncio.gather
   over the same backend; the job path (20 ms per submission and per status request) against
   a sequential submit-and-wait loop and asyncio.gather of submissions and polls. Wall time
   and executions, and the concurrent path against its ideal (one latency).
2. The same manager over a backend that answers at once, 1,000 circuits: microseconds per
   circuit against a Python transcription of the manager's concurrent path.
3. CircuitBatchManagerV34 on the local IonQ emulator answering every request after 50 ms,
   200 circuits at 5 and 20 connections, against the concurrent client alone on the same
   compiled circuits and a sequential loop of the same requests.
"""

import asyncio
import logging
import math
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
for extra in (ROOT / "tools", ROOT / "bench", ROOT / "tests" / "ml"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import requests  # noqa: E402
from bench_batching import RemoteEmulator  # noqa: E402

from lumenor.backends.korvain import ExecutionResult, QuantumBackend, QuantumCircuit  # noqa: E402
from lumenor.ml import dovrik  # noqa: E402
from lumenor.ml.mervish import IonQNativeGateCompiler, to_ionq_input  # noqa: E402
from lumenor.ml.nolvane import CircuitBatchManagerV34  # noqa: E402
from lumenor.ml.vandrel import CircuitBatchManager  # noqa: E402

LATENCY = 0.02
REQUEST_S = 0.05


class Backend(QuantumBackend):
    """execute_circuit after `latency` seconds (none at all for 0), counting executions."""

    def __init__(self, latency):
        self.latency, self.executions = latency, 0
        self.result = ExecutionResult({"0": 1}, {"0": 1.0}, 1)

    async def initialize(self):
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        if self.latency:
            await asyncio.sleep(self.latency)
        self.executions += 1
        return self.result

    def get_capabilities(self):
        return None

    def get_backend_info(self):
        return {}

    async def close(self):
        pass

    def is_available(self):
        return True


class JobBackend(Backend):
    """Jobs: 20 ms a submission, 20 ms a status request; every job is done once created."""

    def __init__(self, latency):
        super().__init__(latency)
        self.jobs = 0

    async def submit_job_async(self, circuit, shots=1000):
        await asyncio.sleep(self.latency)
        self.jobs += 1
        return f"job-{self.jobs}"

    async def check_job_status(self, job_id):
        await asyncio.sleep(self.latency)
        return "completed"

    async def get_job_result(self, job_id):
        self.executions += 1
        return self.result


class Transcription:
    """The manager's concurrent path as plain Python would write it."""

    def __init__(self, backend, timeout=120.0):
        self.backend, self.timeout = backend, timeout
        self.total_circuits_completed = 0
        self.log = logging.getLogger("bench.transcription")

    async def _execute_single_circuit(self, circuit, shots):
        try:
            result = await self.backend.execute_circuit(circuit, shots)
            self.total_circuits_completed += 1
            return result
        except Exception as e:
            self.log.error(f"Circuit execution failed: {e}")
            raise

    async def execute_batch(self, circuits, shots=1000):
        if not circuits:
            return []
        start = time.time()
        self.log.debug(f"Executing {len(circuits)} circuits in parallel (backend doesn't support async submission)")
        tasks = [self._execute_single_circuit(c, shots) for c in circuits]
        try:
            results = await asyncio.wait_for(asyncio.gather(*tasks), timeout=self.timeout)
        except asyncio.TimeoutError:
            self.log.error(f"Batch execution timeout after {self.timeout}s for {len(circuits)} circuits")
            raise
        batch_time = (time.time() - start) * 1000
        self.log.info(f"Batch execution complete: {len(circuits)} circuits in {batch_time:.2f}ms "
                      f"({batch_time / len(circuits):.2f}ms per circuit)")
        return list(results)


def wall(coro_fn):
    t0 = time.perf_counter()
    asyncio.run(coro_fn())
    return time.perf_counter() - t0


def inner_wall(coro_fn, repeat=1):
    """Best time of coro_fn() measured inside the event loop (without starting the loop)."""
    async def go():
        t0 = time.perf_counter()
        await coro_fn()
        return time.perf_counter() - t0

    return min(asyncio.run(go()) for _ in range(repeat))


def bench_latency(n):
    circuits = [QuantumCircuit(1) for _ in range(n)]
    print(f"1. {n} circuits on a backend with {LATENCY * 1000:.0f} ms latency")

    async def ours(backend):
        results = await CircuitBatchManager(backend, polling_interval=0.01).execute_batch(circuits)
        assert len(results) == n

    async def sequential(backend):
        for c in circuits:
            await backend.execute_circuit(c, 1000)

    async def gathered(backend):
        await asyncio.gather(*(backend.execute_circuit(c, 1000) for c in circuits))

    async def timers_alone(backend):
        # What the event loop needs for n timers of the backend's latency and nothing else.
        loop = asyncio.get_running_loop()
        futures = [loop.create_future() for _ in circuits]
        for f in futures:
            loop.call_later(LATENCY, f.set_result, None)
        await asyncio.wait(futures)

    rows = {}
    for name, fn, repeat in (("manager, concurrent path", ours, 7), ("sequential loop", sequential, 1),
                             ("asyncio.gather", gathered, 7), ("event-loop timers alone", timers_alone, 7)):
        backend = Backend(LATENCY)
        seconds = inner_wall(lambda: fn(backend), repeat)
        rows[name] = (seconds, backend.executions // repeat)
    ideal = LATENCY
    for name, (seconds, executions) in rows.items():
        print(f"   {name:26s} {seconds * 1000:9.1f} ms  {executions} executions")
    ours_s = rows["manager, concurrent path"][0]
    print(f"   concurrent path: {ours_s / ideal:.3f}x the ideal {ideal * 1000:.0f} ms, "
          f"{ours_s / rows['event-loop timers alone'][0]:.3f}x the loop's own time for the timers, "
          f"{rows['sequential loop'][0] / ours_s:.1f}x faster than sequential, "
          f"{ours_s / rows['asyncio.gather'][0]:.3f}x asyncio.gather's time")

    async def job_path(backend):
        results = await CircuitBatchManager(backend, polling_interval=0.01).execute_batch(circuits)
        assert len(results) == n

    async def job_sequential(backend):
        for c in circuits:
            job_id = await backend.submit_job_async(c, 1000)
            while await backend.check_job_status(job_id) != "completed":
                await asyncio.sleep(0.01)
            await backend.get_job_result(job_id)

    async def job_gathered(backend):
        ids = await asyncio.gather(*(backend.submit_job_async(c, 1000) for c in circuits))

        async def wait(job_id):
            while await backend.check_job_status(job_id) != "completed":
                await asyncio.sleep(0.01)
            return await backend.get_job_result(job_id)

        await asyncio.gather(*(wait(i) for i in ids))

    rows = {}
    for name, fn in (("manager, job path", job_path), ("sequential loop", job_sequential),
                     ("asyncio.gather", job_gathered)):
        backend = JobBackend(LATENCY)
        rows[name] = (wall(lambda: fn(backend)), backend.executions)
    for name, (seconds, executions) in rows.items():
        print(f"   jobs: {name:20s} {seconds * 1000:9.1f} ms  {executions} results")
    ideal = 2 * n * LATENCY  # submissions one after another, then one status request per job
    print(f"   job path: {rows['manager, job path'][0] / ideal:.3f}x its ideal of {ideal:.1f} s "
          f"(strictly sequential submissions and checks), "
          f"{rows['sequential loop'][0] / rows['manager, job path'][0]:.2f}x faster than the sequential loop")


def bench_overhead(n, repeat):
    circuits = [QuantumCircuit(1) for _ in range(n)]
    print(f"\n2. {n} circuits on a backend that answers at once")
    logging.getLogger("lumenor.ml.vandrel").setLevel(logging.WARNING)
    logging.getLogger("bench.transcription").setLevel(logging.WARNING)

    def timing(make):
        async def go():
            manager = make(Backend(0))
            t0 = time.perf_counter()
            await manager.execute_batch(circuits)
            return time.perf_counter() - t0

        best = math.inf
        for _ in range(repeat):
            best = min(best, asyncio.run(go()))
        return best / n * 1e6

    ours = timing(CircuitBatchManager)
    theirs = timing(Transcription)
    print(f"   manager:       {ours:6.2f} us per circuit")
    print(f"   transcription: {theirs:6.2f} us per circuit  ({theirs / ours:.1f}x the manager's)")


def bench_native(n, emulator_settings):
    print(f"\n3. {n} circuits through CircuitBatchManagerV34, emulator answering after {REQUEST_S * 1000:.0f} ms")
    bell = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
    circuits = [bell] * n
    inputs = [to_ionq_input(IonQNativeGateCompiler().compile_circuit(c)) for c in circuits]
    logging.getLogger("lumenor").setLevel(logging.WARNING)
    with RemoteEmulator(**emulator_settings) as emulator:
        dovrik.IONQ_API_ROOT = emulator.url
        for connections in (5, 20):
            async def manager_run():
                async with CircuitBatchManagerV34(emulator.api_key, connection_pool_size=connections) as m:
                    results = await m.execute_batch(circuits)
                assert all(r["status"] == "completed" for r in results)

            async def client_run():
                async with dovrik.IonQConcurrentClient(emulator.api_key, max_connections=connections) as c:
                    ids = await c.submit_batch(inputs)
                    results = await c.get_results_parallel(ids)
                assert all(r.status.value == "completed" for r in results)

            emulator.reset()
            client_s = wall(client_run)
            client_requests = emulator.requests_since_reset()
            emulator.reset()
            manager_s = wall(manager_run)
            manager_requests = emulator.requests_since_reset()
            print(f"   {connections:2d} connections: manager {manager_s:6.2f} s ({manager_requests} requests), "
                  f"client alone {client_s:6.2f} s ({client_requests} requests): "
                  f"{manager_s / client_s:.3f}x the client's time")
        emulator.reset()
        session = requests.Session()
        session.headers["Authorization"] = f"apiKey {emulator.api_key}"
        url = emulator.base_url()
        t0 = time.perf_counter()
        for i, job_input in enumerate(inputs):
            body = {"type": "ionq.circuit.v1", "backend": "simulator", "name": f"seq_{i}", "shots": 1000,
                    "input": job_input}
            job_id = session.post(f"{url}/jobs", json=body, timeout=30).json()["id"]
            while session.get(f"{url}/jobs/{job_id}", timeout=30).json()["status"] != "completed":
                time.sleep(0.2)
            session.get(f"{url}/jobs/{job_id}", timeout=30).json()
            session.get(f"{url}/jobs/{job_id}/results/histogram", timeout=30).json()
        seq_s = time.perf_counter() - t0
        print(f"   sequential loop: {seq_s:6.2f} s ({emulator.requests_since_reset()} requests)")


def main():
    quick = "--quick" in sys.argv
    print_header(__doc__.splitlines()[0], peers=["requests"], threads=THREADS)
    bench_latency(100 if quick else 500)
    bench_overhead(1000, 3 if quick else 15)
    bench_native(40 if quick else 200, {"request_delay": REQUEST_S})


if __name__ == "__main__":
    main()
