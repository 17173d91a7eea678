"""Speed of the circuit caches against cachetools and plain-Python transcriptions.

    make build && PYTHONPATH=build/dev/stage:tools python bench/bench_caches.py

1. 10^6 mixed get/put operations on an LRU cache of 1,000 entries with 16-character keys:
   cache-aside accesses whose gets hit 80 % of the time, each miss followed by a put: LRUCache
   against cachetools.LRUCache and an OrderedDict transcription (target: 2x the faster);
2. new keys into a full result store of 5,000 entries: QuantumCircuitCache against a Python
   transcription that scans every entry for the oldest (target: 10x per store);
3. bound hits of SmartCircuitCache.get_or_build for an 8-qubit builder with 16 parameters and
   16 inputs, against a Python transcription (numpy concatenate, round, MD5) (target: 5x);
4. the circuit key of a 1,000-gate korvain circuit against a Python transcription (target: 3x).
"""

import gc
import hashlib
import logging
import operator
import random
import sys
import time
from collections import OrderedDict, deque
from itertools import starmap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import cachetools  # noqa: E402
import numpy as np  # noqa: E402

from lumenor.backends.korvain import CircuitBuilder, ExecutionResult, GateType, QuantumCircuit, QuantumGate  # noqa: E402
from lumenor.ml.sorvik import SmartCircuitCache  # noqa: E402
from lumenor.ml.umbrast import QuantumCircuitCache  # noqa: E402
from lumenor.optimization.nartheon import LRUCache  # noqa: E402

# ---------------------------------------------------------------------------------------------
# Plain-Python transcriptions


class PyLRUCache:
    def __init__(self, maxsize, name="cache"):
        self.maxsize = maxsize
        self.name = name
        self.cache = OrderedDict()
        self.hits = 0
        self.misses = 0
        self.evictions = 0

    def get(self, key):
        if key in self.cache:
            self.cache.move_to_end(key)
            self.hits += 1
            return self.cache[key]["value"]
        self.misses += 1
        return None

    def put(self, key, value):
        if key in self.cache:
            self.cache.move_to_end(key)
            self.cache[key] = {"value": value, "timestamp": time.time()}
            return
        if len(self.cache) >= self.maxsize:
            self.cache.popitem(last=False)
            self.evictions += 1
        self.cache[key] = {"value": value, "timestamp": time.time()}


py_logger = logging.getLogger("bench.transcription")


class PyResultStore:
    def __init__(self, max_results=5000, result_ttl=300.0):
        self._results = {}
        self._result_max = max_results
        self.result_ttl = float(result_ttl)
        self.evictions = 0

    def _circuit_hash(self, circuit, backend_name=""):
        parts = [f"{circuit.n_qubits}_{len(circuit.gates)}_"]
        parts.append("_".join(f"{g.gate_type.value}_{','.join(str(q) for q in g.qubits)}" for g in circuit.gates))
        parts.append(f"_{backend_name}")
        return hashlib.sha256("".join(parts).encode()).hexdigest()[:16]

    def _result_hash(self, circuit, parameters, shots):
        params = "_".join(f"{p:.4f}" for p in parameters)
        text = f"{self._circuit_hash(circuit)}_{params}_{shots}"
        return hashlib.sha256(text.encode()).hexdigest()[:16]

    def cache_execution_result(self, circuit, parameters, shots, result):
        key = self._result_hash(circuit, parameters, shots)
        if len(self._results) >= self._result_max:
            oldest = min(self._results, key=lambda k: self._results[k][1])
            del self._results[oldest]
            self.evictions += 1
            py_logger.debug(f"Evicted result: {oldest}")
        self._results[key] = (result, time.time())
        py_logger.debug(f"Cached result: {key}")


class PySmartCache:
    def __init__(self, max_templates=100, max_bound_circuits=1000):
        self.max_bound_circuits = max_bound_circuits
        self.template_cache = OrderedDict()
        self.bound_cache = OrderedDict()
        self.bound_hits = 0
        self.bound_misses = 0

    def _hash_parameters(self, parameters, input_data):
        combined = np.concatenate([parameters.flatten(), input_data.flatten()])
        rounded = np.round(combined, decimals=6)
        return hashlib.md5(rounded.tobytes()).hexdigest()[:16]

    def get_or_build(self, structure_key, parameters, input_data, builder_func, n_qubits, metadata=None):
        start_time = time.time()
        param_hash = self._hash_parameters(parameters, input_data)
        full_key = f"{structure_key}_{param_hash}"
        if full_key in self.bound_cache:
            self.bound_hits += 1
            circuit = self.bound_cache[full_key]
            self.bound_cache.move_to_end(full_key)
            elapsed_ms = (time.time() - start_time) * 1000
            py_logger.debug(f"Cache HIT (bound): {full_key[:16]}... ({elapsed_ms:.2f}ms)")
            return circuit
        self.bound_misses += 1
        circuit = builder_func(parameters, input_data)
        self.bound_cache[full_key] = circuit
        return circuit


def py_circuit_hash(circuit, backend_name=""):
    return PyResultStore()._circuit_hash(circuit, backend_name)


# ---------------------------------------------------------------------------------------------
# Workloads


def lru_ops(n_ops=10**6, size=1000, seed=1):
    """Cache-aside accesses: a get for each, 80 % of them for a present key; a miss is followed
    by a put of that key (which evicts the least recently used entry). Gets and puts together
    make `n_ops` operations."""
    rng = random.Random(seed)
    keys = [f"{rng.getrandbits(64):016x}" for _ in range(size)]
    live = list(keys)
    ops = []
    fresh = 0
    while len(ops) < n_ops:
        if rng.random() < 0.8:
            ops.append(("get", live[rng.randrange(size)]))
        else:
            key = f"n{fresh:015x}"
            fresh += 1
            ops.append(("get", key))
            ops.append(("put", key))
            live[rng.randrange(size)] = key  # stands in for the evicted key among the present ones
    return keys, ops[:n_ops]


def lru_run(factory, keys, ops, setter):
    """One timed pass of `ops` over a cache filled with `keys`; seconds."""
    cache = factory()
    put = setter(cache)
    for k in keys:
        put(k, 1)
    get = cache.get
    calls = [(get, k) if op == "get" else (put, k, 1) for op, k in ops]
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        deque(starmap(operator.call, calls), 0)
        return time.perf_counter() - t0
    finally:
        gc.enable()


def bench_lru(rounds=5):
    keys, ops = lru_ops()
    n = len(ops)
    sides = {
        "ours": (lambda: LRUCache(1000), lambda c: c.put),
        "plain": (lambda: PyLRUCache(1000), lambda c: c.put),
        "cachetools": (lambda: cachetools.LRUCache(1000), lambda c: c.__setitem__),
    }
    # The sides take turns, round after round, and each keeps its best round: a change in the
    # load of a shared machine then reaches every side alike.
    best = dict.fromkeys(sides, float("inf"))
    for _ in range(rounds):
        for name, (factory, setter) in sides.items():
            best[name] = min(best[name], lru_run(factory, keys, ops, setter))
    ours, plain, ct = best["ours"], best["plain"], best["cachetools"]
    gets = sum(op == "get" for op, _ in ops)
    print(f"LRU, {n:,} operations ({gets:,} gets, 80 % of them hits, and a put after each miss; "
          f"1,000 entries; best of {rounds} interleaved rounds):")
    print(f"  LRUCache            {ours / n * 1e9:7.1f} ns/op")
    print(f"  OrderedDict (Python){plain / n * 1e9:7.1f} ns/op  ratio {plain / ours:5.2f}x")
    print(f"  cachetools.LRUCache {ct / n * 1e9:7.1f} ns/op  ratio {ct / ours:5.2f}x")
    print(f"  against the faster: {min(plain, ct) / ours:.2f}x (target 2x)")


def bench_result_store():
    circuit = CircuitBuilder(2).h(0).cnot(0, 1).build()
    params = [0.1, 0.2]
    res = ExecutionResult({"00": 1}, {"00": 1.0}, 1)

    def fill(store):
        for shots in range(5000):
            store.cache_execution_result(circuit, params, shots, res)
        return store

    ours_store = fill(QuantumCircuitCache(max_results=5000))
    py_store = fill(PyResultStore(5000))
    n_ours, n_py = 10**5, 2000

    def run_ours():
        for shots in range(10**6, 10**6 + n_ours):
            ours_store.cache_execution_result(circuit, params, shots, res)

    def run_py():
        for shots in range(10**6, 10**6 + n_py):
            py_store.cache_execution_result(circuit, params, shots, res)

    ours = best_of(run_ours, 1) / n_ours
    py = best_of(run_py, 1) / n_py
    assert ours_store.get_stats()["cached_results"] == 5000
    print(f"Result store of 5,000 entries, new keys ({n_ours:,} ours, {n_py:,} for the linear scan):")
    print(f"  QuantumCircuitCache {ours * 1e6:8.2f} us/store")
    print(f"  Python linear scan  {py * 1e6:8.2f} us/store  ratio {py / ours:6.1f}x (target 10x)")


def builder8(parameters, input_data):
    gates = [{"gate": "ry", "target": q, "rotation": parameters[q]} for q in range(8)]
    gates += [{"gate": "rz", "target": q, "rotation": parameters[8 + q]} for q in range(8)]
    gates += [{"gate": "cnot", "control": q, "target": q + 1} for q in range(7)]
    return {"qubits": 8, "circuit": gates}


def bench_bound_hits():
    rng = np.random.default_rng(0)
    p, x = rng.random(16), rng.random(16)
    ours_cache, py_cache = SmartCircuitCache(), PySmartCache()
    ours_cache.get_or_build("ansatz", p, x, builder8, 8)
    py_cache.get_or_build("ansatz", p, x, builder8, 8)
    n = 50000

    def run(cache):
        g = cache.get_or_build
        for _ in range(n):
            g("ansatz", p, x, builder8, 8)

    ours = best_of(lambda: run(ours_cache), 3) / n
    py = best_of(lambda: run(py_cache), 3) / n
    print("Bound hits, 8 qubits, 16 parameters and 16 inputs:")
    print(f"  SmartCircuitCache   {ours * 1e6:7.2f} us/call")
    print(f"  Python              {py * 1e6:7.2f} us/call  ratio {py / ours:5.2f}x (target 5x)")


def circuit_1000(seed=5):
    rng = random.Random(seed)
    c = QuantumCircuit(16)
    for i in range(1000):
        kind = (GateType.HADAMARD, GateType.RX, GateType.RZ, GateType.CNOT, GateType.CZ)[i % 5]
        if kind in (GateType.CNOT, GateType.CZ):
            qubits = rng.sample(range(16), 2)
        else:
            qubits = [rng.randrange(16)]
        params = {"angle": rng.uniform(-3, 3)} if kind in (GateType.RX, GateType.RZ) else None
        c.add_gate(QuantumGate(kind, qubits, params))
    return c


def bench_circuit_key():
    c = circuit_1000()
    cache = QuantumCircuitCache()
    n = 200
    ours = best_of(lambda: [cache._circuit_hash(c, "qpu") for _ in range(n)], 5) / n
    py = best_of(lambda: [py_circuit_hash(c, "qpu") for _ in range(n)], 5) / n
    print("Circuit key of 1,000 korvain gates (ours also writes the 400 rotation angles):")
    print(f"  _circuit_hash       {ours * 1e6:7.1f} us")
    print(f"  Python              {py * 1e6:7.1f} us  ratio {py / ours:5.2f}x (target 3x)")


def main():
    print_header(__doc__.splitlines()[0], peers=["cachetools", "numpy"], threads=THREADS)
    for name in ("lumenor.ml.umbrast", "lumenor.ml.sorvik"):
        logging.getLogger(name).setLevel(logging.INFO)
    bench_lru()
    bench_result_store()
    bench_bound_hits()
    bench_circuit_key()


if __name__ == "__main__":
    main()
