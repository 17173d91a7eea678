"""Speed of the asynchronous runtime, against the named peers, printed as ratios.

    PYTHONPATH=build/dev/stage:tools python bench/bench_runtime.py [--quick]

1. SimulatorClient on 256 bound rows of the feature extractor's default layer circuit
   (depth 3, "full" entanglement) at n = 4, 8 and 12, against a PennyLane QNode doing the same
   (AmplitudeEmbedding, RY/RZ, CNOTs, <X>, <Y>, <Z> of every qubit) on lightning.qubit and
   default.qubit, fed all rows at once (parameter broadcasting): rows per second.
   Target: 20x the faster PennyLane device at n = 8 and 12.
2. One 20-qubit row of that circuit: SimulatorClient (state and all 60 expectations) against
   lightning.qubit returning qml.state() and qsim's final state. Target: within 1.5x of lightning.
3. The cache key of a bound layer circuit (n = 4 ... 12): ResultCache.generate_key against a
   Python transcription (a data class whose repr writes every float in full, hashed with hashlib).
   Target: 5x faster from n = 8.
4. The executor's CPU time per circuit for 10,000 circuits from a client that answers at once,
   at batch_size 20 and 500, against a plain-Python asyncio transcription of the same executor.
   Target: 3x cheaper.

Every side runs on the same number of threads (one unless BENCH_THREADS says otherwise):
SimulatorClient's max_threads, lightning.qubit's and qsim's OpenMP threads, numpy's BLAS.
"""

import argparse
import asyncio
import collections
import dataclasses
import hashlib
import json
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402

from lumenor.layers.quantum_core.harvoll import QuantumCircuit  # noqa: E402
from lumenor.runtime import AsyncQuantumExecutor  # noqa: E402
from lumenor.runtime.fennick import BackendClient, SimulatorClient  # noqa: E402
from lumenor.runtime.norvessa import ResultCache  # noqa: E402


def default_template(n, depth=3, seed=0):
    """The feature extractor's default circuit: encoding, RY/RZ per qubit, full CNOTs per layer."""
    rng = np.random.default_rng(seed)
    gates = [{"type": "encoding", "method": "amplitude", "qubits": list(range(n))}]
    params = {}
    for layer in range(depth):
        for i in range(n):
            for ax in "yz":
                name = f"theta_{layer}_{i}_{ax}"
                params[name] = float(rng.uniform(0, 2 * np.pi))
                gates.append({"type": "R" + ax.upper(), "qubit": i, "param": name})
        for i in range(n):
            for j in range(i + 1, n):
                gates.append({"type": "CNOT", "control": i, "target": j})
    return QuantumCircuit(n, gates, params, ["Z", "X", "Y"])


def rows_for(n, count, seed=1):
    return np.random.default_rng(seed).uniform(0.1, 1.0, size=(count, 2 ** n))


async def client_run(client, circuits):
    # Polled every millisecond, as a caller waits for a job (the executor waits 10 ms): a busy
    # poll would take the one core of the run from the client's worker thread.
    job = await client.submit_batch(circuits)
    while await client.get_status(job) != "completed":
        await asyncio.sleep(0.001)
    return await client.get_results(job)


def pennylane_qnode(qml, device, template):
    n = template.n_qubits
    dev = qml.device(device, wires=n)
    ops = [g for g in template.gates if g["type"] != "encoding"]
    params = template.parameters

    @qml.qnode(dev)
    def circuit(features):
        qml.AmplitudeEmbedding(features, wires=range(n), normalize=True)
        for g in ops:
            if g["type"] == "RY":
                qml.RY(params[g["param"]], wires=g["qubit"])
            elif g["type"] == "RZ":
                qml.RZ(params[g["param"]], wires=g["qubit"])
            else:
                qml.CNOT(wires=[g["control"], g["target"]])
        return ([qml.expval(qml.PauliZ(i)) for i in range(n)] + [qml.expval(qml.PauliX(i)) for i in range(n)]
                + [qml.expval(qml.PauliY(i)) for i in range(n)])

    return circuit


def section_simulator(quick):
    import pennylane as qml

    print("\n1. Layer-circuit rows per second (256 rows, depth 3, full entanglement)")
    print(f"{'n':>3} {'lumenor':>12} {'lightning':>12} {'default':>12} {'vs faster':>10}")
    loop = asyncio.new_event_loop()
    client = SimulatorClient(max_threads=THREADS)  # as many threads as every peer
    for n in (4, 8, 12):
        t = default_template(n)
        rows = rows_for(n, 256)
        circuits = [t.bind_data(r) for r in rows]
        run_ours = lambda: loop.run_until_complete(client_run(client, circuits))  # noqa: E731
        ours = best_of(run_ours, 3 if quick else 10)
        check = loop.run_until_complete(client_run(client, circuits[:1]))[0]["expectations"]
        peers = {}
        for device in ("lightning.qubit", "default.qubit"):
            node = pennylane_qnode(qml, device, t)
            got = np.array(node(rows[0]))
            mine = np.concatenate([check["Z"], check["X"], check["Y"]])
            assert np.allclose(got, mine, atol=1e-8), (device, n)
            # PennyLane's faster route on this device: the rows broadcast in one call, or one
            # call per row. lightning.qubit runs a broadcast as one tape per row, so both of its
            # routes are timed on 16 rows and scaled to 256; default.qubit broadcasts all 256.
            if device == "default.qubit":
                broadcast = best_of(lambda: node(rows), 1 if quick else 2)
            else:
                broadcast = best_of(lambda: node(rows[:16]), 1) * 16
            per_row = best_of(lambda: [node(r) for r in rows[:16]], 1) * 16
            peers[device] = min(broadcast, per_row)
        # ours again after the peers, its best kept: the peers take seconds, ours milliseconds,
        # and a burst of load on the shared machine should not land on one side only
        ours = min(ours, best_of(run_ours, 3 if quick else 10))
        rate = lambda s: 256 / s  # noqa: E731
        faster = min(peers.values())
        print(f"{n:>3} {rate(ours):>12.0f} {rate(peers['lightning.qubit']):>12.0f} "
              f"{rate(peers['default.qubit']):>12.0f} {faster / ours:>9.1f}x")
    loop.close()


def section_big_state(quick):
    import cirq
    import pennylane as qml
    import qsimcirq

    n = 20
    print(f"\n2. One {n}-qubit row (depth 3, full entanglement: {3 * n * (n - 1) // 2} CNOTs)")
    t = default_template(n)
    row = rows_for(n, 1)[0]
    loop = asyncio.new_event_loop()
    client = SimulatorClient(max_threads=THREADS)  # as many threads as every peer
    circuit = [t.bind_data(row)]
    ours = best_of(lambda: loop.run_until_complete(client_run(client, circuit)), 2 if quick else 3)
    loop.close()

    dev = qml.device("lightning.qubit", wires=n)
    ops = [g for g in t.gates if g["type"] != "encoding"]

    @qml.qnode(dev)
    def state(features):
        qml.AmplitudeEmbedding(features, wires=range(n), normalize=True)
        for g in ops:
            if g["type"] == "RY":
                qml.RY(t.parameters[g["param"]], wires=g["qubit"])
            elif g["type"] == "RZ":
                qml.RZ(t.parameters[g["param"]], wires=g["qubit"])
            else:
                qml.CNOT(wires=[g["control"], g["target"]])
        return qml.state()

    lightning = best_of(lambda: state(row), 2 if quick else 3)
    q = cirq.LineQubit.range(n)
    cops = []
    for g in ops:
        if g["type"] == "RY":
            cops.append(cirq.ry(t.parameters[g["param"]])(q[g["qubit"]]))
        elif g["type"] == "RZ":
            cops.append(cirq.rz(t.parameters[g["param"]])(q[g["qubit"]]))
        else:
            cops.append(cirq.CNOT(q[g["control"]], q[g["target"]]))
    sim = qsimcirq.QSimSimulator(qsim_options={"t": THREADS})
    initial = (row / np.linalg.norm(row)).astype(np.complex64)
    qsim = best_of(lambda: sim.simulate(cirq.Circuit(cops), initial_state=initial, qubit_order=q), 2 if quick else 3)
    print(f"  lumenor {ours * 1e3:8.1f} ms   lightning.qubit {lightning * 1e3:8.1f} ms   qsim {qsim * 1e3:8.1f} ms")
    print(f"  lumenor / lightning = {ours / lightning:.2f}   lumenor / qsim = {ours / qsim:.2f}")


@dataclasses.dataclass
class PyLayerCircuit:
    n_qubits: int
    gates: list
    parameters: dict
    measurement_bases: list


def python_key(circuit):
    return hashlib.sha256(repr(circuit).encode("utf-8")).hexdigest()[:16]


def section_keys(quick):
    print("\n3. Cache key of one bound layer circuit (microseconds)")
    print(f"{'n':>3} {'lumenor':>10} {'python':>10} {'ratio':>7}")
    for n in range(4, 13):
        t = default_template(n)
        row = rows_for(n, 1)[0]
        ours_c = t.bind_data(row)
        py_c = PyLayerCircuit(n, list(t.gates), dict(t.parameters, data=row.tolist()), t.measurement_bases)
        reps = 200 if n < 10 else 50
        ours = best_of(lambda: [ResultCache.generate_key(ours_c) for _ in range(reps)], 3 if quick else 5) / reps
        py = best_of(lambda: [python_key(py_c) for _ in range(reps)], 3 if quick else 5) / reps
        print(f"{n:>3} {ours * 1e6:>10.1f} {py * 1e6:>10.1f} {py / ours:>6.1f}x")


class InstantClient(BackendClient):
    """Answers at once: every job is completed when first asked."""

    def __init__(self):
        self.jobs = {}
        self.count = 0
        self.result = {"expectations": {"Z": [1.0]}, "counts": {}, "metadata": {"backend": "instant"}}

    async def submit_batch(self, circuits):
        self.count += 1
        self.jobs[self.count] = len(circuits)
        return self.count

    async def get_status(self, job_id):
        return "completed"

    async def get_results(self, job_id):
        return [self.result] * self.jobs.pop(job_id)

    async def cancel_job(self, job_id):
        return None


class PyResultCache:
    def __init__(self, max_size=1000):
        self.max_size = max_size
        self.cache = collections.OrderedDict()
        self.hits = self.misses = 0
        self.lock = threading.RLock()

    def get(self, key):
        with self.lock:
            if key in self.cache:
                self.hits += 1
                self.cache.move_to_end(key)
                return self.cache[key]
            self.misses += 1
            return None

    def put(self, key, value):
        with self.lock:
            if key in self.cache:
                self.cache.move_to_end(key)
            elif len(self.cache) >= self.max_size:
                self.cache.popitem(last=False)
            self.cache[key] = value

    @staticmethod
    def generate_key(circuit, parameters=None):
        circuit_str = circuit if isinstance(circuit, str) else str(circuit)
        if parameters:
            circuit_str += json.dumps(parameters, sort_keys=True)
        return hashlib.sha256(circuit_str.encode()).hexdigest()[:16]


class PyExecutor:
    """The same executor, written plainly in Python."""

    def __init__(self, client, max_concurrent=100, batch_size=20, cache_size=1000):
        self.max_concurrent, self.batch_size, self.fennick = max_concurrent, batch_size, client
        self.cache = PyResultCache(cache_size)
        self.pending_queue = collections.deque()
        self.in_flight = {}
        self._worker_task = None
        self._running = False
        self.stats = dict(total_submitted=0, total_completed=0, total_failed=0, cache_hits=0, cache_misses=0)

    async def submit(self, circuit):
        key = PyResultCache.generate_key(circuit)
        cached = self.cache.get(key)
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        if cached is not None:
            self.stats["cache_hits"] += 1
            fut.set_result(cached)
            return fut
        self.stats["cache_misses"] += 1
        self.pending_queue.append((circuit, fut, key))
        self.stats["total_submitted"] += 1
        if not self._running:
            await self._start_worker()
        return fut

    async def submit_batch(self, circuits):
        futures = [await self.submit(c) for c in circuits]
        return await asyncio.gather(*futures)

    async def _start_worker(self):
        if self._worker_task is None or self._worker_task.done():
            self._running = True
            self._worker_task = asyncio.get_running_loop().create_task(self._worker())

    async def _worker(self):
        try:
            while self._running or self.pending_queue or self.in_flight:
                if self.pending_queue:
                    await self._process_pending_batch()
                if self.in_flight:
                    await self._poll_in_flight_jobs()
                await asyncio.sleep(0.01)
        except Exception:
            pass
        finally:
            self._running = False

    async def _process_pending_batch(self):
        if len(self.in_flight) >= self.max_concurrent:
            return
        n = min(len(self.pending_queue), self.batch_size)
        entries = [self.pending_queue.popleft() for _ in range(n) if self.pending_queue]
        if not entries:
            return
        circuits, futures, keys = (list(x) for x in zip(*entries))
        try:
            job_id = await self.fennick.submit_batch(circuits)
            self.in_flight[job_id] = {"circuits": circuits, "futures": futures, "cache_keys": keys,
                                      "submitted_at": time.time()}
        except Exception as e:
            for f in futures:
                if not f.done():
                    f.set_exception(e)
            self.stats["total_failed"] += len(circuits)

    async def _poll_in_flight_jobs(self):
        finished = []
        for job_id, record in list(self.in_flight.items()):
            try:
                status = await self.fennick.get_status(job_id)
                if status == "completed":
                    results = await self.fennick.get_results(job_id)
                    for result, fut, key in zip(results, record["futures"], record["cache_keys"]):
                        if not fut.done():
                            fut.set_result(result)
                            self.cache.put(key, result)
                    self.stats["total_completed"] += len(record["futures"])
                    finished.append(job_id)
                elif status == "failed":
                    error = RuntimeError(f"Job {job_id} failed on backend")
                    for fut in record["futures"]:
                        if not fut.done():
                            fut.set_exception(error)
                    self.stats["total_failed"] += len(record["futures"])
                    finished.append(job_id)
                elif time.time() - record["submitted_at"] > 300:
                    await self.fennick.cancel_job(job_id)
                    error = TimeoutError(f"Job {job_id} timeout")
                    for fut in record["futures"]:
                        if not fut.done():
                            fut.set_exception(error)
                    self.stats["total_failed"] += len(record["futures"])
                    finished.append(job_id)
            except Exception:
                pass
        for job_id in finished:
            del self.in_flight[job_id]

    async def shutdown(self):
        self._running = False
        if self._worker_task:
            await self._worker_task


def idle_cycles_cpu(cycles):
    """CPU time of `cycles` bare 0.01 s sleeps: what the worker's mandated cycle costs on this
    machine whatever it does (the same for both executors)."""
    async def main():
        t0 = time.process_time()
        for _ in range(cycles):
            await asyncio.sleep(0.01)
        return time.process_time() - t0
    return asyncio.run(main())


def section_executor(quick):
    count = 2000 if quick else 10_000
    print(f"\n4. Executor CPU time per circuit ({count} circuits, client answering at once)")
    print("   raw: process time of submit_batch and shutdown; net: less the CPU time of as many")
    print("   bare 0.01 s sleeps as the worker cycled (the cycle itself is part of the design)")
    print(f"{'batch_size':>10} {'lumenor':>9} {'python':>9} {'ratio':>6} {'net lumenor':>12} {'net python':>11} {'ratio':>6}")
    circuits = [f"circuit-{i}" for i in range(count)]

    def cpu(make):
        async def run():
            ex = make()
            t0 = time.process_time()
            results = await ex.submit_batch(circuits)
            await ex.shutdown()
            spent = time.process_time() - t0
            assert len(results) == count
            return spent
        return min(asyncio.run(run()) for _ in range(2 if quick else 3))

    for batch in (20, 500):
        cycles = -(-count // batch) + 2
        ours = cpu(lambda: AsyncQuantumExecutor(backend_instance=InstantClient(), batch_size=batch, cache_size=count))
        py = cpu(lambda: PyExecutor(InstantClient(), batch_size=batch, cache_size=count))
        idle = min(idle_cycles_cpu(cycles) for _ in range(2))
        net_ours, net_py = max(ours - idle, 1e-9), max(py - idle, 1e-9)
        us = 1e6 / count
        print(f"{batch:>10} {ours * us:>9.2f} {py * us:>9.2f} {py / ours:>5.1f}x "
              f"{net_ours * us:>12.2f} {net_py * us:>11.2f} {net_py / net_ours:>5.1f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--sections", default="1234")
    args = parser.parse_args()
    print_header(__doc__.splitlines()[0], peers=["pennylane", "pennylane-lightning", "qsimcirq", "cirq-core", "numpy"], threads=THREADS)
    sections = {"1": section_simulator, "2": section_big_state, "3": section_keys, "4": section_executor}
    for s in args.sections:
        sections[s](args.quick)


if __name__ == "__main__":
    main()
