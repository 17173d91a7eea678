"""Speed of backend routing, the performance monitor and the orchestrator, printed as ratios.

    PYTHONPATH=build/dev/stage:tools python bench/bench_routing.py [--quick]

Against plain-Python transcriptions of the router, the monitor and the orchestrator (dicts,
deques, numpy.percentile, asyncio.gather), prometheus-client (a Histogram and four Counters
for the same values; skipped when it is not installed), pandas (resample("60s").count() and
cumsum) and qsim's own execute_batch. Targets: routing 10x the transcription; recording 20x
the transcription and ahead of prometheus-client; series ahead of pandas; orchestration within
1.1x of a plain gather and of the direct batch.
"""

import argparse
import asyncio
import datetime as dt
import math
import os
import sys
import time
from collections import deque
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(__file__))

from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from lumenor.backends.korvain import BackendCapabilities, BackendType  # noqa: E402
from lumenor.backends.tellumar import QsimBackend  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402
from lumenor.ml.yarrowin import BackendConfig, MultiBackendOrchestrator  # noqa: E402
from lumenor.monitoring.hollin import PerformanceMonitor  # noqa: E402
from lumenor.routing.selvick import SmartBackendRouter  # noqa: E402

try:
    import prometheus_client
except ImportError:  # an optional peer
    prometheus_client = None


def row(label, ours, theirs, peer):
    print(f"  {label:<58} ours {ours * 1e3:10.3f} ms   {peer} {theirs * 1e3:10.3f} ms   ratio {theirs / ours:7.2f}x")


# ---------------------------------------------------------------------------------------------
# Routing


class PyTracker:
    def __init__(self, history_size=100):
        self.history_size = history_size
        self.execution_times, self.success_rates, self.costs = {}, {}, {}

    def get_avg_execution_time(self, name):
        times = self.execution_times.get(name)
        return sum(times) / len(times) if times else 1.0

    def get_success_rate(self, name):
        rates = self.success_rates.get(name)
        return sum(rates) / len(rates) if rates else 1.0


@dataclass
class PyComplexity:
    n_qubits: int
    n_gates: int
    depth: int
    n_two_qubit_gates: int
    n_parameters: int
    estimated_runtime: float

    @classmethod
    def analyze(cls, circuit):
        n_gates = len(circuit.gates)
        two = 0
        for gate in circuit.gates:
            width = len(gate.targets)
            if getattr(gate, "controls", None):
                width += len(gate.controls)
            if width == 2:
                two += 1
        depth = circuit.depth if hasattr(circuit, "depth") else n_gates // circuit.n_qubits
        runtime = 0.001 + (circuit.n_qubits ** 1.5) * (n_gates * 0.0001)
        return cls(circuit.n_qubits, n_gates, depth, two, len(circuit.parameters), runtime)


@dataclass
class PyScore:
    backend_name: str
    total_score: float
    speed_score: float
    cost_score: float
    precision_score: float
    capability_score: float
    availability_score: float
    metadata: dict = field(default_factory=dict)


class PyRouter:
    def __init__(self):
        self.performance_weight, self.cost_weight, self.precision_weight = 0.4, 0.3, 0.3
        self.backends, self.capabilities, self.cost_per_shot = {}, {}, {}
        self.denthal = PyTracker()

    def register_backend(self, name, backend, cost_per_shot=0.0):
        self.backends[name] = backend
        self.capabilities[name] = backend.get_capabilities()
        self.cost_per_shot[name] = float(cost_per_shot)

    def score_backend(self, name, circuit, shots=1000):
        cx = PyComplexity.analyze(circuit)
        caps = self.capabilities[name]
        if cx.n_qubits > caps.max_qubits:
            return PyScore(name, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, {"reason": "insufficient_capability"})
        capability = 0.8 if cx.n_qubits / caps.max_qubits < 0.3 else 1.0
        t = max(self.denthal.get_avg_execution_time(name), cx.estimated_runtime)
        speed = 1.0 if t < 0.1 else 0.9 if t < 1.0 else 0.7 if t < 5.0 else 0.5 if t < 10.0 else 0.3
        c = self.cost_per_shot.get(name, 0.0) * (shots / 1000.0)
        cost = 1.0 if c == 0 else 0.9 if c < 0.01 else 0.7 if c < 0.1 else 0.5 if c < 1.0 else 0.3
        v = caps.backend_type.value
        precision = (0.95 if caps.supports_state_vector else 0.85) if v in ("simulator", "noisy_simulator") else (
            0.6 if v == "qpu" else 0.7)
        availability = self.denthal.get_success_rate(name)
        total = (speed * self.performance_weight + cost * self.cost_weight + precision * self.precision_weight) * availability
        return PyScore(name, total, speed, cost, precision, capability, availability,
                       {"complexity": cx, "strategy": "balanced"})

    def select_backend(self, circuit, shots=1000):
        scores = sorted((self.score_backend(n, circuit, shots) for n in self.backends),
                        key=lambda s: s.total_score, reverse=True)
        return self.backends[scores[0].backend_name], scores[0]


class Caps:
    def __init__(self, max_qubits, kind):
        self.caps = BackendCapabilities(max_qubits=max_qubits, supported_gates=[], backend_type=kind,
                                        supports_state_vector=True)

    def get_capabilities(self):
        return self.caps


def bench_routing(calls):
    c = UnifiedCircuit(20)
    for i in range(1000):
        if i % 3:
            c.add_gate(GateType.RX, targets=[i % 20], parameters={"angle": 0.1})
        else:
            c.add_gate(GateType.CNOT, targets=[i % 19, i % 19 + 1])
    kinds = [BackendType.SIMULATOR, BackendType.QPU, BackendType.MOCK, BackendType.NOISY_SIMULATOR]
    ours, theirs = SmartBackendRouter(), PyRouter()
    for i in range(20):
        b = Caps(16 + i, kinds[i % 4])
        ours.register_backend(f"b{i}", b, 0.001 * i)
        theirs.register_backend(f"b{i}", b, 0.001 * i)
    assert ours.select_backend(c)[1].total_score == theirs.select_backend(c)[1].total_score
    t_ours = best_of(lambda: [ours.select_backend(c) for _ in range(calls)], 3)
    t_theirs = best_of(lambda: [theirs.select_backend(c) for _ in range(calls)], 3)
    row(f"select_backend, 20 backends, 20 qubits x 1000 gates, {calls} calls", t_ours, t_theirs, "transcription")


# ---------------------------------------------------------------------------------------------
# Recording


@dataclass
class PyExecution:
    backend_name: str
    circuit_qubits: int
    circuit_gates: int
    circuit_depth: int
    shots: int
    execution_time: float
    queue_time: float = 0.0
    cost: float = 0.0
    success: bool = True
    error_message: str = ""
    timestamp: dt.datetime = field(default_factory=dt.datetime.now)
    metadata: dict = field(default_factory=dict)


@dataclass
class PyBackendMetrics:
    backend_name: str
    total_executions: int = 0
    successful_executions: int = 0
    failed_executions: int = 0
    total_shots: int = 0
    total_cost: float = 0.0
    total_execution_time: float = 0.0
    total_queue_time: float = 0.0
    avg_execution_time: float = 0.0
    avg_queue_time: float = 0.0
    avg_cost_per_execution: float = 0.0
    min_execution_time: float = float("inf")
    max_execution_time: float = 0.0
    p50_execution_time: float = 0.0
    p95_execution_time: float = 0.0
    p99_execution_time: float = 0.0
    success_rate: float = 1.0
    throughput: float = 0.0
    first_execution: object = None
    last_execution: object = None

    def update(self, m):
        self.total_executions += 1
        if m.success:
            self.successful_executions += 1
        else:
            self.failed_executions += 1
        self.total_shots += m.shots
        self.total_cost += m.cost
        self.total_execution_time += m.execution_time
        self.total_queue_time += m.queue_time
        self.min_execution_time = min(self.min_execution_time, m.execution_time)
        self.max_execution_time = max(self.max_execution_time, m.execution_time)
        self.avg_execution_time = self.total_execution_time / self.total_executions
        self.avg_queue_time = self.total_queue_time / self.total_executions
        self.avg_cost_per_execution = self.total_cost / self.total_executions
        self.success_rate = self.successful_executions / self.total_executions
        if self.first_execution is None:
            self.first_execution = m.timestamp
        self.last_execution = m.timestamp
        span = (self.last_execution - self.first_execution).total_seconds()
        if span > 0:
            self.throughput = self.total_executions / span


class PyMonitor:
    def __init__(self, history_size):
        self.history_size = history_size
        self.backend_metrics = {}
        self.execution_history, self.latency_history = {}, {}

    def record_execution(self, name, qubits, gates, depth, shots, time_s, queue_time=0.0, cost=0.0, success=True):
        m = PyExecution(name, qubits, gates, depth, shots, time_s, queue_time, cost, success)
        if name not in self.backend_metrics:
            self.backend_metrics[name] = PyBackendMetrics(name)
            self.execution_history[name] = deque(maxlen=self.history_size)
            self.latency_history[name] = deque(maxlen=self.history_size)
        bm = self.backend_metrics[name]
        bm.update(m)
        self.execution_history[name].append(m)
        self.latency_history[name].append(time_s)
        bm.p50_execution_time, bm.p95_execution_time, bm.p99_execution_time = np.percentile(
            list(self.latency_history[name]), [50, 95, 99])


def bench_recording(records, history):
    rng = np.random.default_rng(1)
    times = rng.exponential(0.05, size=records + history).tolist()
    ours, theirs = PerformanceMonitor(history_size=history), PyMonitor(history)
    for t in times[:history]:  # both histories full: the steady state
        ours.record_execution("b", 4, 10, 3, 100, t, cost=0.001)
        theirs.record_execution("b", 4, 10, 3, 100, t, cost=0.001)
    rest = times[history:]

    def run_ours():
        for t in rest:
            ours.record_execution("b", 4, 10, 3, 100, t, cost=0.001)
    start = time.perf_counter()
    run_ours()
    t_ours = time.perf_counter() - start
    sample = rest[: max(1, records // 40)]  # the transcription sorts 10,000 values per record
    start = time.perf_counter()
    for t in sample:
        theirs.record_execution("b", 4, 10, 3, 100, t, cost=0.001)
    t_theirs = (time.perf_counter() - start) * len(rest) / len(sample)
    bm = ours.get_backend_metrics("b")
    assert bm.p95_execution_time == np.percentile(list(ours.latency_history["b"]), 95)
    row(f"{records} record_execution, history_size {history} (transcription scaled from {len(sample)})",
        t_ours, t_theirs, "transcription")
    if prometheus_client is None:
        print("  prometheus-client is not installed: that comparison is skipped")
        return
    registry = prometheus_client.CollectorRegistry()
    hist = prometheus_client.Histogram("exec_seconds", "t", ["backend"], registry=registry)
    counters = [prometheus_client.Counter(n, n, ["backend"], registry=registry)
                for n in ("executions", "shots", "cost", "failures")]

    def run_prom():
        for t in rest:
            hist.labels("b").observe(t)
            counters[0].labels("b").inc()
            counters[1].labels("b").inc(100)
            counters[2].labels("b").inc(0.001)
            counters[3].labels("b").inc(0)  # no failures here
    t_prom = best_of(run_prom, 1)
    row(f"{records} records against a Histogram and four Counters", t_ours, t_prom, "prometheus")


# ---------------------------------------------------------------------------------------------
# Series


def bench_series(n):
    rng = np.random.default_rng(2)
    t0 = dt.datetime(2026, 1, 1)
    offsets = np.sort(rng.uniform(0, 86400, n))
    stamps = [t0 + dt.timedelta(seconds=float(s)) for s in offsets]
    costs = rng.uniform(0.001, 0.01, n).tolist()
    m = PerformanceMonitor(history_size=n)
    for c in costs:
        m.record_execution("b", 4, 10, 3, 100, 0.01, cost=c)
    for r, t in zip(m.execution_history["b"], stamps):
        r.timestamp = t
    m.get_cost_metrics("b").cost_over_time[:] = list(zip(stamps, costs))

    def pandas_throughput():
        s = pd.Series(1, index=pd.DatetimeIndex(stamps))
        return (s.resample("60s", origin=stamps[0]).count() / 60).tolist()

    def pandas_costs():
        return pd.Series(costs, index=pd.DatetimeIndex(stamps)).sort_index(kind="stable").cumsum().tolist()

    ours = [v for _, v in m.get_throughput_over_time("b")]
    assert ours == pandas_throughput()[: len(ours)]
    assert np.allclose([v for _, v in m.get_cost_over_time()], pandas_costs())
    row(f"get_throughput_over_time, {n} records over 24 h", best_of(lambda: m.get_throughput_over_time("b")),
        best_of(pandas_throughput), "pandas")
    row(f"get_cost_over_time, {n} records over 24 h", best_of(lambda: m.get_cost_over_time()),
        best_of(pandas_costs), "pandas")


# ---------------------------------------------------------------------------------------------
# Orchestration


class Instant:
    async def execute_circuit(self, circuit, shots):
        return circuit


def in_loop(make, repeat=5):
    """Best time of awaiting `make()` inside one running event loop (its executor warmed up)."""
    async def timed():
        await make()
        best = math.inf
        for _ in range(repeat):
            start = time.perf_counter()
            await make()
            best = min(best, time.perf_counter() - start)
        return best
    return asyncio.run(timed())


def bench_orchestration(n, qsim_n):
    backends = [Instant() for _ in range(4)]
    o = MultiBackendOrchestrator([BackendConfig(b, f"b{i}") for i, b in enumerate(backends)])
    circuits = list(range(n))

    async def plain():
        return await asyncio.gather(*(backends[i % 4].execute_circuit(c, 100) for i, c in enumerate(circuits)))

    async def ours():
        return await o.execute_distributed(circuits, 100)

    assert asyncio.run(ours()) == asyncio.run(plain())
    row(f"execute_distributed, {n} circuits, 4 instant backends", in_loop(ours), in_loop(plain), "gather")

    qsim = QsimBackend(num_threads=THREADS)  # pinned as every other pool
    c = UnifiedCircuit(6)
    for q in range(6):
        c.add_gate(GateType.H, targets=[q])
    for q in range(5):
        c.add_gate(GateType.CNOT, targets=[q, q + 1])
    batch = [c] * qsim_n
    oq = MultiBackendOrchestrator([BackendConfig(qsim, "qsim")])

    async def direct():
        return qsim.execute_batch(batch, 100)

    row(f"execute_distributed, {qsim_n} circuits on qsim", in_loop(lambda: oq.execute_distributed(batch, 100), 3),
        in_loop(direct, 3), "execute_batch")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    quick = parser.parse_args().quick
    print_header(__doc__.splitlines()[0], peers=["numpy", "pandas", "prometheus-client", "qsimcirq"], threads=THREADS)
    print("Backend routing, monitoring and orchestration (ratio = peer time / our time; higher is faster)")
    bench_routing(200 if quick else 2000)
    bench_recording(20_000 if quick else 200_000, 10_000)
    bench_series(10_000)
    bench_orchestration(2_000 if quick else 10_000, 50 if quick else 200)


if __name__ == "__main__":
    main()
