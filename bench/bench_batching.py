"""Batched IonQ submission: the concurrent client on the local IonQ emulator, and native-gate
compilation against qiskit-ionq's.

    PYTHONPATH=build/dev/stage:tools python bench/bench_batching.py [--quick]

1. 200 Bell circuits through IonQConcurrentClient at 5 and 20 connections, against the
   emulator answering every request after 50 ms and completing each job 1 s after it was
   created, beside a sequential loop of the same requests (one job after another, as the SDK
   job loops run them). The ideal concurrent time is what the pool limit allows at best: the
   request time × the requests made / connections, and never less than the submissions plus
   one job time plus the three GETs of the last job. The emulator runs in a process of its own.
2. 1,000 random 16-qubit, 200-gate circuits compiled by IonQNativeGateCompiler (both entry
   points) and, on a share of them, by qiskit-ionq's native transpilation (the backend's
   default level and level 1): gates per second, output gate counts, and a state-vector check
   of the compiled circuits against Cirq's simulation of their source.
"""

import asyncio
import gc
import logging
import math
import statistics
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
for extra in (ROOT / "tools", ROOT / "tests" / "ml"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402
import requests  # noqa: E402
from ionq_circuits import native_state, random_circuit, source_state  # noqa: E402
from ionq_emulator import IonQEmulator  # noqa: E402

from lumenor.ml.dovrik import IonQConcurrentClient  # noqa: E402
from lumenor.ml.mervish import IonQNativeGateCompiler, to_ionq_input  # noqa: E402

BELL = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
REQUEST_S, JOB_S = 0.05, 1.0


def ideal_concurrent(n_jobs, connections, requests_per_job):
    """The shortest wall time the pool limit allows for these requests."""
    through_pool = (n_jobs * requests_per_job) * REQUEST_S / connections
    submit = math.ceil(n_jobs / connections) * REQUEST_S
    critical = submit + JOB_S + (requests_per_job - 1) * REQUEST_S
    return max(through_pool, critical)


class RemoteEmulator:
    """The emulator in a process of its own, so that its handler threads do not share the
    interpreter lock with the client being measured."""

    def __init__(self, **settings):
        import multiprocessing as mp

        self._pipe, child = mp.Pipe()
        self._process = mp.get_context("spawn").Process(target=_serve, args=(child, settings), daemon=True)

    def __enter__(self):
        self._process.start()
        self.url, self.api_key = self._pipe.recv()
        return self

    def __exit__(self, *exc):
        self._pipe.send("stop")
        self._process.join(10)

    def base_url(self, version="v0.4"):
        return f"{self.url}/{version}"

    def requests_since_reset(self):
        self._pipe.send("count")
        return self._pipe.recv()

    def reset(self):
        self._pipe.send("reset")
        self._pipe.recv()


def _serve(pipe, settings):
    sys.path.insert(0, str(ROOT / "tools"))
    from ionq_emulator import IonQEmulator as Emulator

    with Emulator(**settings) as emulator:
        pipe.send((emulator.url, emulator.api_key))
        while True:
            command = pipe.recv()
            if command == "stop":
                return
            if command == "count":
                pipe.send(len(emulator.request_log))
            elif command == "reset":
                emulator.reset()
                pipe.send(True)


def client_run(emulator, n_jobs, connections):
    phases = []

    async def go():
        client = IonQConcurrentClient(emulator.api_key, max_connections=connections,
                                      base_url=emulator.base_url())
        async with client:
            t0 = time.perf_counter()
            ids = await client.submit_batch([BELL] * n_jobs)
            phases.append(time.perf_counter() - t0)
            results = await client.get_results_parallel(ids)
        assert all(r.status.value == "completed" for r in results)
        return results

    emulator.reset()
    t0 = time.perf_counter()
    asyncio.run(go())
    wall = time.perf_counter() - t0
    return wall, emulator.requests_since_reset(), phases[0]


def sequential_run(emulator, n_jobs):
    """The loop the SDK clients run: create every job, then wait for each in turn."""
    url = emulator.base_url()
    session = requests.Session()
    session.headers["Authorization"] = f"apiKey {emulator.api_key}"
    emulator.reset()
    t0 = time.perf_counter()
    ids = []
    for i in range(n_jobs):
        body = {"type": "ionq.circuit.v1", "backend": "simulator", "name": f"seq_{i}",
                "shots": 1000, "input": BELL}
        ids.append(session.post(f"{url}/jobs", json=body, timeout=30).json()["id"])
    for job_id in ids:
        while session.get(f"{url}/jobs/{job_id}", timeout=30).json()["status"] != "completed":
            time.sleep(0.2)
        session.get(f"{url}/jobs/{job_id}", timeout=30).json()
        session.get(f"{url}/jobs/{job_id}/results/histogram", timeout=30).json()
    wall = time.perf_counter() - t0
    return wall, emulator.requests_since_reset()


def bench_client(n_jobs):
    print(f"1. {n_jobs} circuits, {REQUEST_S * 1000:.0f} ms a request, jobs done {JOB_S:.0f} s after creation")
    with RemoteEmulator(request_delay=REQUEST_S, run_delay=JOB_S) as emulator:
        seq_wall, seq_requests = sequential_run(emulator, n_jobs)
        print(f"   sequential loop:        {seq_wall:7.2f} s  ({seq_requests} requests)")
        for connections in (5, 20):
            wall, made, submit_s = client_run(emulator, n_jobs, connections)
            floor = ideal_concurrent(n_jobs, connections, 4)
            busy = max(made * REQUEST_S / connections, floor)
            # The emulator's own time per request (its work beside the 50 ms wait), as the
            # sequential loop measured it.
            measured = made * (seq_wall / seq_requests) / connections
            print(f"   client, {connections:2d} connections: {wall:7.2f} s  ({made} requests), "
                  f"{seq_wall / wall:.1f}x faster than sequential; "
                  f"{wall / busy:.3f}x the ideal for its {made} requests ({busy:.2f} s), "
                  f"{wall / floor:.3f}x the floor of {4 * n_jobs} requests ({floor:.2f} s); "
                  f"submission {submit_s:.2f} s (ideal {math.ceil(n_jobs / connections) * REQUEST_S:.2f} s); "
                  f"{wall / measured:.3f}x the pool bound at the measured {seq_wall / seq_requests * 1000:.1f} ms a request")


def qiskit_circuit(circuit):
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(circuit["qubits"])
    for g in circuit["circuit"]:
        name = g["gate"]
        if name == "cnot":
            qc.cx(g["control"], g["target"])
        elif name == "cz":
            qc.cz(g["control"], g["target"])
        elif name == "swap":
            qc.swap(*g["targets"])
        elif name in ("rx", "ry", "rz"):
            getattr(qc, name)(g["rotation"], g["target"])
        else:
            getattr(qc, name)(g["target"])
    return qc


def timed(fn):
    """Wall time of fn() with the cyclic collector paused (for ours and qiskit's alike)."""
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        out = fn()
        return time.perf_counter() - t0, out
    finally:
        gc.enable()


def bench_compiler(n_circuits, n_qiskit, n_checked):
    print(f"\n2. {n_circuits} random 16-qubit, 200-gate circuits")
    circuits = [random_circuit(16, 200, seed) for seed in range(n_circuits)]
    gates_in = sum(len(c["circuit"]) for c in circuits)
    compiler = IonQNativeGateCompiler()
    outputs = {}
    for entry in ("compile_circuit", "compile_circuit_v4_1"):
        fn = getattr(compiler, entry)
        wall, out = timed(lambda: [fn(c) for c in circuits])
        outputs[entry] = out
        count = statistics.mean(len(o["circuit"]) for o in out)
        print(f"   {entry:22s} {gates_in / wall:12,.0f} gates/s  {wall / n_circuits * 1000:8.3f} ms/circuit"
              f"  {count:7.1f} gates out")

    qiskit_ms = {}
    with IonQEmulator() as emulator, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import os
        os.environ["QISKIT_IONQ_API_URL"] = emulator.base_url()
        os.environ["IONQ_API_URL"] = emulator.base_url()
        from qiskit import transpile
        from qiskit_ionq import IonQProvider

        backend = IonQProvider(token=emulator.api_key, url=emulator.base_url()).get_backend(
            "simulator", gateset="native")
        qcs = [qiskit_circuit(c) for c in circuits[:n_qiskit]]
        for level in (None, 1):
            kwargs = {} if level is None else {"optimization_level": level}
            wall, out = timed(lambda: [transpile(qc, backend=backend, **kwargs) for qc in qcs])
            count = statistics.mean(sum(v for k, v in o.count_ops().items() if k != "measure") for o in out)
            label = "qiskit-ionq default" if level is None else f"qiskit-ionq level {level}"
            per = qiskit_ms[label] = wall / n_qiskit * 1000
            print(f"   {label:22s} {n_qiskit * 200 / wall:12,.0f} gates/s  {per:8.3f} ms/circuit"
                  f"  {count:7.1f} gates out  ({n_qiskit} circuits)")
            for entry, out_ours in outputs.items():
                ours = statistics.mean(len(o["circuit"]) for o in out_ours[:n_qiskit])
                print(f"      {entry}: {ours:.1f} gates on the same circuits")
    ours_ms = {}
    for entry in ("compile_circuit", "compile_circuit_v4_1"):
        fn = getattr(compiler, entry)
        wall, _ = timed(lambda: [fn(c) for c in circuits[:n_qiskit]])
        ours_ms[entry] = wall / n_qiskit * 1000
    for label, per in qiskit_ms.items():
        print(f"   speed-up over {label}: " + ", ".join(f"{k} {per / v:.0f}x" for k, v in ours_ms.items()))

    worst = 1.0
    for entry, out in outputs.items():
        for circuit, compiled in zip(circuits[:n_checked], out[:n_checked]):
            overlap = abs(np.vdot(native_state(to_ionq_input(compiled)), source_state(circuit)))
            worst = min(worst, overlap)
    print(f"   state check of {n_checked} circuits per entry against Cirq: worst |<source|compiled>| = {worst:.12f}")


def main():
    quick = "--quick" in sys.argv
    print_header(__doc__.splitlines()[0], peers=["qiskit-ionq", "requests"], threads=THREADS)
    logging.disable(logging.CRITICAL)
    bench_client(40 if quick else 200)
    bench_compiler(100 if quick else 1000, 5 if quick else 40, 3 if quick else 20)


if __name__ == "__main__":
    main()
