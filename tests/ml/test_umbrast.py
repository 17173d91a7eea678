"""QuantumCircuitCache and AdaptiveCircuitCache over korvain circuits: keys against SHA-256
digests computed here, the three stores, expiry on a test clock, statistics, clearing and
adaptation of the limits."""

import hashlib
import logging
import random
import threading
import time

import numpy as np
import pytest

from lumenor.backends.korvain import CircuitBuilder, ExecutionResult, GateType, QuantumCircuit, QuantumGate
from lumenor.ml import umbrast
from lumenor.ml.umbrast import AdaptiveCircuitCache, QuantumCircuitCache
from interruptible import interrupted_in_subprocess
from memory_limited import SANITIZED, run_with_headroom


def sha16(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def ref_gate_text(gate) -> str:
    text = f"{gate.gate_type.value}_{','.join(str(q) for q in gate.qubits)}"
    if gate.parameters:
        text += repr(gate.parameters)
    return text


def ref_circuit_key(circuit, backend_name="") -> str:
    gates = "_".join(ref_gate_text(g) for g in circuit.gates)
    return sha16(f"{circuit.n_qubits}_{len(circuit.gates)}_{gates}_{backend_name}")


def ref_result_key(circuit, parameters, shots) -> str:
    params = "_".join(f"{p:.4f}" for p in parameters)
    return sha16(f"{ref_circuit_key(circuit)}_{params}_{shots}")


def result(tag=0):
    return ExecutionResult({"00": tag}, {"00": 1.0}, tag)


BELL = CircuitBuilder(2).h(0).cnot(0, 1).build()


@pytest.fixture
def clock(monkeypatch):
    now = [0.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


def random_circuit(rng: random.Random, n_qubits: int, n_gates: int) -> QuantumCircuit:
    circuit = QuantumCircuit(n_qubits)
    kinds = list(GateType)
    for _ in range(n_gates):
        kind = rng.choice(kinds)
        width = 3 if kind is GateType.TOFFOLI else 2 if kind in (GateType.CNOT, GateType.CZ, GateType.SWAP) else 1
        qubits = rng.sample(range(n_qubits), width)
        params = {"angle": rng.uniform(-7, 7)} if kind in (GateType.RX, GateType.RY, GateType.RZ, GateType.PHASE) else None
        circuit.add_gate(QuantumGate(kind, qubits, params))
    return circuit


class TestCircuitKey:
    @pytest.mark.parametrize("circuit, backend, text", [
        (BELL, "simulator", "2_2_h_0_cnot_0,1_simulator"),
        (BELL, "", "2_2_h_0_cnot_0,1_"),
        (QuantumCircuit(3), "", "3_0__"),
        (CircuitBuilder(3).measure(2, 0).build(), "ionq.qpu", "3_2_measure_2_measure_0_ionq.qpu"),
    ])
    def test_texts_of_circuits_without_angles(self, circuit, backend, text):
        assert QuantumCircuitCache()._circuit_hash(circuit, backend) == sha16(text)

    def test_random_circuits(self):
        rng = random.Random(3)
        cache = QuantumCircuitCache()
        for n in range(40):
            circuit = random_circuit(rng, 4, n)
            for backend in ("", "qpu", "sïmulator"):
                assert cache._circuit_hash(circuit, backend) == ref_circuit_key(circuit, backend)

    def test_angles_are_part_of_the_key(self):
        cache = QuantumCircuitCache()
        a = CircuitBuilder(1).rx(0, 0.5).build()
        b = CircuitBuilder(1).rx(0, 0.25).build()
        c = CircuitBuilder(1).rx(0, 0.5 + 1e-15).build()
        keys = {cache._circuit_hash(x) for x in (a, b, c)}
        assert len(keys) == 3
        assert cache._circuit_hash(a) == sha16("1_1_rx_0{'angle': 0.5}_")
        same = QuantumCircuit(1, [QuantumGate(GateType.RX, [0], {"angle": np.float64(0.5)})])
        assert cache._circuit_hash(same) == cache._circuit_hash(a)

    def test_angles_are_written_as_the_interpreter_writes_floats(self):
        rng = random.Random(11)
        angles = [0.0, -0.0, 1.0, 0.1, 1e-4, 1e-5, 9.99e-5, 1e15, 1e16, 1234567890123456.0, 12345678901234567.0,
                  5e-324, 1.7976931348623157e308, -2.5e-300, float("inf"), float("-inf"), float("nan"), 100.0]
        angles += [rng.uniform(-1, 1) * 10 ** rng.randint(-20, 20) for _ in range(300)]
        cache = QuantumCircuitCache()
        for a in angles:
            circuit = QuantumCircuit(1, [QuantumGate(GateType.RZ, [0], {"angle": a, "theta": -a})])
            assert cache._circuit_hash(circuit) == ref_circuit_key(circuit), repr(a)

    def test_other_parameter_values_are_written_by_their_repr(self):
        cache = QuantumCircuitCache()
        for params in ({"angle": 1}, {"it's": 0.5}, {2: "x"}, {"a": [0.1, 0.2]}):
            circuit = QuantumCircuit(1, [QuantumGate(GateType.RZ, [0], params)])
            assert cache._circuit_hash(circuit) == ref_circuit_key(circuit), params

    def test_compiled_and_optimized_entries_follow_the_angles(self):
        cache = QuantumCircuitCache()
        a = CircuitBuilder(1).rx(0, 0.5).build()
        b = CircuitBuilder(1).rx(0, 0.25).build()
        cache.cache_compiled_circuit(a, "qpu", "compiled-a")
        cache.cache_optimized_circuit(a, a)
        assert cache.get_compiled_circuit(b, "qpu") is None
        assert cache.get_optimized_circuit(b) is None
        assert cache.get_compiled_circuit(a, "qpu") == "compiled-a"

    def test_labels_and_metadata_take_no_part(self):
        cache = QuantumCircuitCache()
        plain = QuantumCircuit(2, [QuantumGate(GateType.HADAMARD, [0])])
        labelled = QuantumCircuit(2, [QuantumGate(GateType.HADAMARD, [0], None, "first")], {"note": 1})
        assert cache._circuit_hash(plain) == cache._circuit_hash(labelled)

    def test_malformed_circuit_fails_before_anything_changes(self):
        cache = QuantumCircuitCache()
        with pytest.raises(AttributeError):
            cache.cache_compiled_circuit(object(), "qpu", 1)
        with pytest.raises(AttributeError):
            cache.get_execution_result(QuantumCircuit(1, [object()]), [], 10)
        assert cache.get_stats()["misses"] == 0 and not cache._compiled_cache


class TestResultKey:
    @pytest.mark.parametrize("params", [
        [0.1, 0.25], [], [0.5, 1, -0.00001, 2.5e-5, 0.03125, 1e20], np.array([0.1, 0.2]),
        np.array([0.1, 0.2], np.float32), np.array([3, 4]), tuple(x / 7 for x in range(5)), [True, np.float32(0.7)],
        np.arange(6.0)[::2],
    ], ids=repr)
    def test_matches_four_decimal_text(self, params):
        assert QuantumCircuitCache()._result_hash(BELL, params, 1000) == ref_result_key(BELL, params, 1000)

    def test_examples(self):
        cache = QuantumCircuitCache()
        k = cache._circuit_hash(BELL)
        assert cache._result_hash(BELL, [0.1, 0.25], 1000) == sha16(f"{k}_0.1000_0.2500_1000")
        assert cache._result_hash(BELL, [], 1000) == sha16(f"{k}__1000")
        assert cache._result_hash(BELL, [0.12341], 5) == cache._result_hash(BELL, [0.12344], 5)
        assert cache._result_hash(BELL, [-0.00001], 5) != cache._result_hash(BELL, [0.0], 5)

    def test_results_are_not_keyed_by_backend_but_by_parameters(self):
        cache = QuantumCircuitCache()
        cache.cache_compiled_circuit(BELL, "a", 1)
        cache.cache_compiled_circuit(BELL, "b", 2)
        assert (cache.get_compiled_circuit(BELL, "a"), cache.get_compiled_circuit(BELL, "b")) == (1, 2)
        r = result()
        cache.cache_execution_result(BELL, [0.1], 100, r)
        assert cache.get_execution_result(BELL, [0.1], 100) is r
        assert cache.get_execution_result(BELL, [0.2], 100) is None
        assert cache.get_execution_result(BELL, [0.1], 101) is None

    def test_bad_parameters_fail_the_key(self):
        cache = QuantumCircuitCache()
        with pytest.raises(TypeError):
            cache.cache_execution_result(BELL, 5, 10, result())
        with pytest.raises(TypeError):
            cache.get_execution_result(BELL, np.ones((2, 2)), 10)
        with pytest.raises(ValueError):
            cache.get_execution_result(BELL, ["x"], 10)
        assert len(cache._norvessa) == 0 and cache.misses == 0


class TestCompiledStore:
    def test_least_recently_used_is_evicted(self, caplog):
        caplog.set_level(logging.DEBUG, logger="lumenor.ml.umbrast")
        cache = QuantumCircuitCache(max_compiled_circuits=2)
        a, b, c = (QuantumCircuit(n) for n in (1, 2, 3))
        compiled_a = object()
        cache.cache_compiled_circuit(a, "q", compiled_a)
        cache.cache_compiled_circuit(b, "q", "B")
        assert cache.get_compiled_circuit(a, "q") is compiled_a
        cache.cache_compiled_circuit(c, "q", "C")
        assert cache.get_compiled_circuit(b, "q") is None
        assert cache.get_stats()["evictions"] == 1
        assert list(cache._compiled_cache) == [ref_circuit_key(a, "q"), ref_circuit_key(c, "q")]
        kb = ref_circuit_key(b, "q")
        assert f"Evicted compiled circuit: {kb}" in [r.getMessage() for r in caplog.records]
        assert f"Cached compiled circuit: {ref_circuit_key(c, 'q')}" in [r.getMessage() for r in caplog.records]

    def test_storing_a_present_key(self):
        cache = QuantumCircuitCache(max_compiled_circuits=2)
        a, b = QuantumCircuit(1), QuantumCircuit(2)
        cache.cache_compiled_circuit(a, "q", 1)
        cache.cache_compiled_circuit(a, "q", 2)
        cache.cache_compiled_circuit(b, "q", 3)
        assert list(cache._compiled_cache.values()) == [2, 3] and cache.evictions == 0
        # Full: the least recently used entry (a itself) goes first, then a returns at the end.
        cache.cache_compiled_circuit(a, "q", 4)
        assert list(cache._compiled_cache.values()) == [3, 4] and cache.evictions == 1
        cache.cache_compiled_circuit(a, "q", 5)
        assert list(cache._compiled_cache.values()) == [5] and cache.evictions == 2


class TestResultStore:
    def test_time_to_live(self, clock, caplog):
        caplog.set_level(logging.DEBUG, logger="lumenor.ml.umbrast")
        cache = QuantumCircuitCache()
        r = result()
        cache.cache_execution_result(BELL, [0.1], 10, r)
        for t in (1.0, 150.0, 299.0, 299.999):
            clock[0] = t
            assert cache.get_execution_result(BELL, [0.1], 10) is r
        clock[0] = 300.0
        assert cache.get_execution_result(BELL, [0.1], 10) is None
        assert (cache.hits, cache.misses) == (4, 1)
        assert cache.get_stats()["cached_results"] == 0
        key = ref_result_key(BELL, [0.1], 10)
        messages = [r.getMessage() for r in caplog.records]
        assert messages[0] == f"Cached result: {key}"
        assert messages[1] == f"Cache hit for result: {key}"
        assert messages[-1] == f"Result expired: {key}"

    def test_oldest_is_evicted_and_hits_do_not_save_it(self, clock):
        cache = QuantumCircuitCache(max_results=2)
        for t, shots in ((1.0, 1), (2.0, 2)):
            clock[0] = t
            cache.cache_execution_result(BELL, [], shots, result(shots))
        clock[0] = 2.5
        assert cache.get_execution_result(BELL, [], 1) is not None
        clock[0] = 3.0
        cache.cache_execution_result(BELL, [], 3, result(3))
        assert cache.get_execution_result(BELL, [], 1) is None
        assert [v[0].total_shots for v in cache._norvessa.values()] == [2, 3]
        assert cache.evictions == 1

    def test_ties_and_restores_keep_insertion_order(self, clock):
        cache = QuantumCircuitCache(max_results=3)
        for shots in (1, 2, 3):
            cache.cache_execution_result(BELL, [], shots, result(shots))
        clock[0] = 5.0
        cache.cache_execution_result(BELL, [], 1, result(10))  # full: the first of the equal times goes
        assert list(cache._norvessa.values())[-1][1] == 5.0
        assert [v[0].total_shots for v in cache._norvessa.values()] == [2, 3, 10]
        clock[0] = 6.0
        cache.cache_execution_result(BELL, [], 3, result(30))  # present: evicts 2, keeps its place
        assert [v[0].total_shots for v in cache._norvessa.values()] == [30, 10]

    def test_clock_going_backwards(self, clock):
        cache = QuantumCircuitCache(max_results=2)
        clock[0] = 10.0
        cache.cache_execution_result(BELL, [], 1, result(1))
        clock[0] = 5.0
        cache.cache_execution_result(BELL, [], 2, result(2))
        cache.cache_execution_result(BELL, [], 3, result(3))
        assert [v[0].total_shots for v in cache._norvessa.values()] == [1, 3]

    def test_sweep(self, clock, caplog):
        caplog.set_level(logging.INFO, logger="lumenor.ml.umbrast")
        cache = QuantumCircuitCache(result_ttl=10)
        for t in (0.0, 5.0, 8.0):
            clock[0] = t
            cache.cache_execution_result(BELL, [t], 1, result())
        clock[0] = 15.0
        cache.cleanup_expired()
        cache.cleanup_expired()
        assert len(cache._norvessa) == 1
        assert [r.getMessage() for r in caplog.records] == ["Cleaned up 2 expired results"]
        assert (cache.hits, cache.misses, cache.evictions) == (0, 0, 0)

    def test_stored_at_times(self, clock):
        cache = QuantumCircuitCache()
        clock[0] = 42.5
        r = result()
        cache.cache_execution_result(BELL, [1], 1, r)
        assert cache._norvessa == {ref_result_key(BELL, [1], 1): (r, 42.5)}


class TestOptimizedStore:
    def test_shared_by_backends_and_uncounted_on_store(self, caplog):
        caplog.set_level(logging.DEBUG, logger="lumenor.ml.umbrast")
        cache = QuantumCircuitCache()
        optimized = QuantumCircuit(2)
        cache.cache_optimized_circuit(BELL, optimized)
        cache.cache_optimized_circuit(BELL, optimized)
        assert cache.get_stats()["hits"] == 0
        assert cache.get_optimized_circuit(BELL) is optimized
        assert cache.get_optimized_circuit(QuantumCircuit(5)) is None
        assert (cache.hits, cache.misses, cache.get_stats()["optimized_circuits"]) == (1, 1, 1)
        assert caplog.records[0].getMessage() == f"Cached optimized circuit: {ref_circuit_key(BELL)}"


class TestStatsAndClearing:
    def test_fresh_statistics(self):
        s = QuantumCircuitCache().get_stats()
        assert list(s) == ["hits", "misses", "evictions", "hit_rate", "compiled_circuits", "cached_results",
                           "optimized_circuits", "compiled_usage_pct", "result_usage_pct"]
        assert s["hit_rate"] == 0 and type(s["hit_rate"]) is int
        assert type(s["compiled_usage_pct"]) is float and s["result_usage_pct"] == 0.0

    def test_usage_and_rate(self):
        cache = QuantumCircuitCache(max_compiled_circuits=8, max_results=3)
        cache.cache_compiled_circuit(BELL, "a", 1)
        cache.cache_execution_result(BELL, [], 1, result())
        cache.get_compiled_circuit(BELL, "a")
        cache.get_compiled_circuit(BELL, "b")
        cache.get_compiled_circuit(BELL, "c")
        s = cache.get_stats()
        assert s["hit_rate"] == pytest.approx(1 / 3)
        assert s["compiled_usage_pct"] == 12.5 and s["result_usage_pct"] == pytest.approx(100 / 3)

    def test_clear_levels(self, caplog):
        caplog.set_level(logging.INFO, logger="lumenor.ml.umbrast")
        cache = QuantumCircuitCache()

        def fill():
            cache.cache_compiled_circuit(BELL, "a", 1)
            cache.cache_execution_result(BELL, [], 1, result())
            cache.cache_optimized_circuit(BELL, BELL)
            cache.get_optimized_circuit(BELL)

        fill()
        cache.clear("results")
        s = cache.get_stats()
        assert (s["compiled_circuits"], s["cached_results"], s["optimized_circuits"], s["hits"]) == (1, 0, 1, 1)
        cache.clear("all")
        assert cache.get_stats() == s
        cache.clear()
        s = cache.get_stats()
        assert (s["compiled_circuits"], s["cached_results"], s["optimized_circuits"], s["hits"]) == (0, 0, 0, 0)
        assert [r.getMessage() for r in caplog.records] == [
            "Cleared execution result cache", "Cleared compiled circuit cache",
            "Cleared execution result cache", "Cleared optimized circuit cache"]

    def test_prewarm_changes_nothing(self, caplog):
        caplog.set_level(logging.DEBUG, logger="lumenor.ml.umbrast")
        cache = QuantumCircuitCache()
        before = cache.get_stats()
        cache.prewarm([BELL, QuantumCircuit(1)], "qpu")
        assert cache.get_stats() == before
        assert [r.getMessage() for r in caplog.records] == [
            f"Prewarmed circuit: {ref_circuit_key(BELL, 'qpu')}",
            f"Prewarmed circuit: {ref_circuit_key(QuantumCircuit(1), 'qpu')}"]

    def test_prewarm_walks_the_circuits_as_given(self):
        circuits = []

        class Angle:
            def __repr__(self):  # written into the key: empties the caller's list
                circuits.clear()
                return "0.5"

        circuits.extend(QuantumCircuit(1, [QuantumGate(GateType.RX, [0], {"angle": Angle()})]) for _ in range(4))
        cache = QuantumCircuitCache()
        cache.prewarm(circuits)
        assert circuits == [] and cache.get_stats()["compiled_circuits"] == 0


class TestArguments:
    @pytest.mark.parametrize("call, name", [
        (lambda c: c.get_compiled_circuit(BELL, None), "backend_name"),
        (lambda c: c.cache_compiled_circuit(BELL, 3, 1), "backend_name"),
        (lambda c: c.get_execution_result(BELL, [], 10.0), "shots"),
        (lambda c: c.cache_execution_result(BELL, [], True, result()), "shots"),
        (lambda c: c.clear(1), "level"),
        (lambda c: c.prewarm((BELL,)), "circuits"),
        (lambda c: QuantumCircuitCache(max_results="5"), "max_results"),
        (lambda c: QuantumCircuitCache(max_compiled_circuits=2.0), "max_compiled_circuits"),
        (lambda c: AdaptiveCircuitCache(initial_result_size=True), "initial_result_size"),
    ])
    def test_type_errors_name_the_argument(self, call, name):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            call(QuantumCircuitCache())

    @pytest.mark.parametrize("kwargs", [{"max_compiled_circuits": 0}, {"max_results": -3}])
    def test_limits_below_one_are_refused(self, kwargs):
        with pytest.raises(ValueError, match="must be at least 1"):
            QuantumCircuitCache(**kwargs)
        with pytest.raises(ValueError):
            AdaptiveCircuitCache(initial_compiled_size=0)

    def test_module_imports_the_interface_records(self):
        assert umbrast.QuantumCircuit is QuantumCircuit and umbrast.ExecutionResult is ExecutionResult
        assert umbrast.logger.name == "lumenor.ml.umbrast"


class TestAdaptive:
    def make(self, clock, **kwargs):
        clock[0] = 1000.0
        cache = AdaptiveCircuitCache(**kwargs)
        clock[0] = 1060.0
        return cache

    def test_construction(self, clock):
        clock[0] = 7.0
        cache = AdaptiveCircuitCache()
        assert (cache._compiled_lru_max, cache._result_max, cache.result_ttl) == (500, 2500, 300.0)
        assert (cache.initial_compiled_size, cache.initial_result_size, cache.max_memory_mb) == (500, 2500, 500.0)
        assert (cache.last_adaptation_time, cache.adaptation_interval, cache.access_counts) == (7.0, 60.0, {})
        assert isinstance(cache, QuantumCircuitCache)

    def test_nothing_within_the_interval(self, clock, caplog):
        caplog.set_level(logging.INFO, logger="lumenor.ml.umbrast")
        clock[0] = 1000.0
        cache = AdaptiveCircuitCache()
        clock[0] = 1059.9
        cache.adapt_cache_sizes()
        assert not caplog.records and cache.last_adaptation_time == 1000.0

    def test_fresh_cache_takes_the_low_rate_step(self, clock, caplog):
        caplog.set_level(logging.INFO, logger="lumenor.ml.umbrast")
        cache = self.make(clock)
        cache.adapt_cache_sizes()
        assert (cache._compiled_lru_max, cache._result_max) == (500, 2500)
        assert [r.getMessage() for r in caplog.records] == ["Decreased cache sizes due to low hit rate"]
        assert cache.last_adaptation_time == 1060.0
        clock[0] = 1100.0
        caplog.clear()
        cache.adapt_cache_sizes()
        assert not caplog.records

    def test_growth_by_usage(self, clock, caplog):
        caplog.set_level(logging.INFO, logger="lumenor.ml.umbrast")
        cache = self.make(clock)
        for n in range(1, 461):
            cache.cache_compiled_circuit(QuantumCircuit(n), "", n)
        for n in range(2250):
            cache.cache_execution_result(BELL, [], n, n)
        cache.hits, cache.misses = 9, 1
        cache.adapt_cache_sizes()
        assert (cache._compiled_lru_max, cache._result_max) == (600, 2500)
        assert [r.getMessage() for r in caplog.records] == ["Increasing compiled cache size to 600"]
        assert (cache.hits, cache.misses) == (9, 1)

    @pytest.mark.parametrize("hits, misses, start, expected", [
        (4, 1, 4, 4),          # exactly 0.8 grows nothing
        (9, 1, 4, 4),          # 4 * 1.2 truncates to 4
        (3, 7, 1000, 1000),    # exactly 0.3 shrinks nothing
        (1, 9, 600, 500),      # 480 is below the floor
        (1, 9, 1000, 800),
    ])
    def test_limit_arithmetic(self, clock, hits, misses, start, expected):
        cache = self.make(clock, initial_compiled_size=4 if start == 4 else 500)
        cache._compiled_lru_max = start
        for n in range(1, start + 1):
            cache.cache_compiled_circuit(QuantumCircuit(n), "", n)
        cache.hits, cache.misses = hits, misses
        cache.adapt_cache_sizes()
        assert cache._compiled_lru_max == expected

    def test_shrinking_removes_no_entry(self, clock):
        cache = self.make(clock, initial_compiled_size=2)
        cache._compiled_lru_max = 5
        for n in range(1, 6):
            cache.cache_compiled_circuit(QuantumCircuit(n), "", n)
        cache.adapt_cache_sizes()
        assert cache._compiled_lru_max == 4
        assert cache.get_stats()["compiled_circuits"] == 5
        cache._compiled_lru_max = 2
        assert cache.get_stats()["compiled_usage_pct"] == 250.0
        cache.cache_compiled_circuit(QuantumCircuit(9), "", 9)
        assert cache.get_stats()["compiled_circuits"] == 5


def test_shared_between_threads_without_locks_never_crashes():
    cache = QuantumCircuitCache(max_compiled_circuits=20, max_results=20, result_ttl=0.001)
    circuits = [QuantumCircuit(n) for n in range(1, 40)]
    errors = []

    def work(seed):
        rng = random.Random(seed)
        try:
            for _ in range(1500):
                c = rng.choice(circuits)
                cache.cache_compiled_circuit(c, "q", seed)
                cache.get_compiled_circuit(c, "q")
                cache.cache_execution_result(c, [seed], 1, seed)
                cache.get_execution_result(c, [seed], 1)
                if rng.random() < 0.01:
                    cache.cleanup_expired()
                    cache.clear(rng.choice([None, "results", "compiled"]))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert cache.get_stats()["cached_results"] <= 20


@pytest.mark.parametrize("factory", [QuantumCircuitCache, AdaptiveCircuitCache])
def test_cycles_through_stored_objects_are_collected(factory):
    import gc
    import weakref

    class Holder:
        pass

    cache = factory()
    compiled, res = Holder(), Holder()
    compiled.cache = res.cache = cache
    cache.cache_compiled_circuit(BELL, "q", compiled)
    cache.cache_execution_result(BELL, [], 1, res)
    refs = [weakref.ref(compiled), weakref.ref(res)]
    del cache, compiled, res
    gc.collect()
    assert [r() for r in refs] == [None, None]


@pytest.mark.parametrize("factory", [QuantumCircuitCache, AdaptiveCircuitCache])
def test_instance_made_by_new_alone_refuses_calls(factory):
    bare = factory.__new__(factory)
    calls = [bare.get_stats, bare.clear, bare.cleanup_expired, lambda: bare.get_optimized_circuit(BELL),
             lambda: bare.cache_execution_result(BELL, [], 1, result())]
    if factory is AdaptiveCircuitCache:
        calls.append(bare.adapt_cache_sizes)
    for call in calls:
        with pytest.raises(TypeError):
            call()


def test_subclass_key_overrides_are_used():
    class ByWidth(QuantumCircuitCache):
        def _circuit_hash(self, circuit, backend_name=""):
            return f"w{circuit.n_qubits}{backend_name}"

    cache = ByWidth()
    cache.cache_compiled_circuit(BELL, "q", "shared")
    assert cache.get_compiled_circuit(CircuitBuilder(2).x(1).build(), "q") == "shared"
    assert list(cache._compiled_cache) == ["w2q"]
    cache.cache_execution_result(BELL, [0.5], 7, "r")
    assert list(cache._norvessa) == [sha16("w2_0.5000_7")]
    assert cache._result_hash(QuantumCircuit(2), [0.5], 7) == sha16("w2_0.5000_7")

    class Broken(QuantumCircuitCache):
        def _result_hash(self, circuit, parameters, shots):
            return 5

    with pytest.raises(TypeError, match="Return value of '_result_hash' has incorrect type"):
        Broken().get_execution_result(BELL, [], 1)


class TestKeysOverLongParameters:
    SETUP = """
        import hashlib
        import numpy as np
        from lumenor.backends.korvain import CircuitBuilder
        from lumenor.ml.umbrast import AdaptiveCircuitCache
        cache = AdaptiveCircuitCache()
        circuit = CircuitBuilder(2).h(0).cnot(0, 1).build()
    """

    @pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime reserves more address space than the cap allows")
    def test_key_text_is_never_held_whole(self):
        # 2**24 parameters make a key text of 117 MiB; under a cap of 64 MiB above what the
        # process maps the key is still computed, and equals the digest of that text written
        # piece by piece here.
        done = run_with_headroom(self.SETUP, """
            n = 2**24
            params = np.broadcast_to(np.float64(0.5), (n,))
            got = [cache._result_hash(circuit, params, 1000),
                   cache.get_execution_result(circuit, params, 1000)]
            cache.cache_execution_result(circuit, params, 1000, "stored")
            got.append(cache.get_execution_result(circuit, params, 1000))
            h = hashlib.sha256((cache._circuit_hash(circuit) + "_0.5000").encode())
            chunk = b"_0.5000" * 4096
            for _ in range((n - 1) // 4096):
                h.update(chunk)
            h.update(b"_0.5000" * ((n - 1) % 4096) + b"_1000")
            print(got[0] == h.hexdigest()[:16], got[1:])
        """, headroom=64 << 20)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.split("\n")[0] == "True [None, 'stored']"

    @pytest.mark.parametrize("call", ["cache.get_execution_result(circuit, params, 1000)",
                                      "cache.cache_execution_result(circuit, params, 1000, None)",
                                      "cache._result_hash(circuit, params, 1000)",
                                      "cache._result_hash(circuit, real, 1000)"])
    def test_interrupted_by_signals(self, call):
        setup = self.SETUP + """
        params = np.broadcast_to(0.5 + 0j, (2**40,))
        real = np.broadcast_to(np.float64(0.5), (2**40,))
        """
        assert interrupted_in_subprocess(setup, call)
