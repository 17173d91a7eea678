"""LRUCache and MultiLevelCache: recency order, counters, statistics and keys, the keys checked
against digests computed here with hashlib and pickle."""

import hashlib
import pickle
import threading
import time
from collections import OrderedDict

import numpy as np
import pytest

from lumenor.backends import korvain
from lumenor.optimization.nartheon import LRUCache, MultiLevelCache


def sha16(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:16]


def ref_part(value) -> str:
    """The text that stands for a circuit or parameter object inside a key."""
    if isinstance(value, korvain.QuantumCircuit):
        return f"QuantumCircuit(n_qubits={value.n_qubits!r}, gates={value.gates!r})"
    if all(hasattr(value, a) for a in ("tobytes", "dtype", "shape")):
        head = f"array(dtype={value.dtype}, shape={value.shape!r}, data="
        if value.dtype.hasobject:
            return head + repr(value.tolist()) + ")"
        return head + value.tobytes().hex() + ")"
    return str(value)


def ref_circuit_key(circuit, params=None, shots=None) -> str:
    text = repr(ref_part(circuit))
    if params is not None:
        text += " params=" + repr(ref_part(params))
    if shots is not None:
        text += f" shots={shots}"
    return sha16(text.encode())


def ref_params_key(params) -> str:
    if hasattr(params, "tobytes") and not getattr(getattr(params, "dtype", None), "hasobject", False):
        header = repr((str(params.dtype), params.shape)).encode()
        return sha16(header + b"\n" + params.tobytes())
    return sha16(pickle.dumps(params))


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


class TestLRUOrderAndCounters:
    def test_hit_moves_to_end_and_oldest_is_evicted(self):
        c = LRUCache(2)
        c.put("a", 1)
        c.put("b", 2)
        assert c.get("a") == 1
        c.put("c", 3)
        assert list(c.cache) == ["a", "c"]
        assert (c.hits, c.misses, c.evictions) == (1, 0, 1)
        assert c.get("b") is None
        assert c.misses == 1

    def test_cache_is_an_ordered_dict_of_value_and_timestamp(self, clock):
        c = LRUCache(3, name="x")
        value = object()
        c.put("k", value)
        assert type(c.cache) is OrderedDict
        assert c.cache["k"] == {"value": value, "timestamp": 1000.0}
        assert list(c.cache["k"]) == ["value", "timestamp"]
        assert c.get("k") is value
        clock[0] = 2000.5
        c.put("k", value)
        assert c.cache["k"]["timestamp"] == 2000.5

    def test_put_of_present_key_in_full_cache_evicts_nothing(self):
        c = LRUCache(2)
        c.put("a", 1)
        c.put("b", 2)
        c.put("a", 10)
        assert list(c.cache) == ["b", "a"]
        assert (c.hits, c.misses, c.evictions) == (0, 0, 0)
        assert c.get("a") == 10

    def test_absent_key_is_a_miss_without_entry_and_stored_none_is_a_hit(self):
        c = LRUCache(4)
        assert c.get("nope") is None
        assert "nope" not in c.cache and c.misses == 1
        c.put("n", None)
        assert c.get("n") is None
        assert c.hits == 1

    def test_lowered_maxsize_evicts_one_entry_per_new_key(self):
        c = LRUCache(4)
        for k in "abcd":
            c.put(k, k)
        c.maxsize = 2
        c.put("e", "e")
        assert list(c.cache) == ["b", "c", "d", "e"]
        c.put("f", "f")
        assert list(c.cache) == ["c", "d", "e", "f"]
        assert c.evictions == 2

    def test_ordered_dict_subclass_methods_are_used(self):
        seen = []

        class Tracing(OrderedDict):
            def move_to_end(self, key, last=True):
                seen.append(key)
                super().move_to_end(key, last)

        c = LRUCache(2)
        c.cache = Tracing()
        c.put("a", 1)
        c.put("b", 2)
        c.get("a")
        c.put("c", 3)
        assert seen == ["a"] and list(c.cache) == ["a", "c"]


class TestLRUStats:
    def test_fresh_stats_keys_order_and_types(self):
        s = LRUCache(5, "params").stats()
        assert s == {"name": "params", "size": 0, "maxsize": 5, "hits": 0, "misses": 0,
                     "evictions": 0, "hit_rate": 0, "utilization": 0.0}
        assert list(s) == ["name", "size", "maxsize", "hits", "misses", "evictions",
                           "hit_rate", "utilization"]
        assert type(s["hit_rate"]) is int and type(s["utilization"]) is float

    def test_rates_after_use_and_clear_keeps_counters(self):
        c = LRUCache(4)
        c.put("a", 1)
        c.get("a")
        c.get("a")
        c.get("b")
        s = c.stats()
        assert s["hit_rate"] == pytest.approx(2 / 3) and type(s["hit_rate"]) is float
        assert s["utilization"] == 0.25
        c.clear()
        s = c.stats()
        assert (s["size"], s["utilization"], s["hits"], s["misses"]) == (0, 0.0, 2, 1)
        assert s["hit_rate"] == pytest.approx(2 / 3)


class TestLRUArguments:
    @pytest.mark.parametrize("size", [0, -1, 0.5])
    def test_capacity_below_one_is_refused(self, size):
        with pytest.raises(ValueError, match="maxsize must be at least 1"):
            LRUCache(size)

    def test_lowering_maxsize_below_one_is_refused(self):
        c = LRUCache(3)
        with pytest.raises(ValueError):
            c.maxsize = 0
        assert c.maxsize == 3

    def test_real_capacity_is_truncated(self):
        assert LRUCache(2.9).maxsize == 2

    @pytest.mark.parametrize("call", [
        lambda c: c.get(1), lambda c: c.put(b"k", 1), lambda c: c.get(None),
    ])
    def test_key_must_be_text(self, call):
        with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
            call(LRUCache(2))

    def test_key_and_value_by_keyword(self):
        c = LRUCache(2)
        value = object()
        assert c.put(value=value, key="k") is None
        assert c.get(key="k") is value and c.get("k") is value
        assert (c.hits, c.misses) == (2, 0)

    @pytest.mark.parametrize("call, message", [
        (lambda c: c.get(), r"get\(\) missing 1 required positional argument: 'key'"),
        (lambda c: c.put(), r"put\(\) missing 2 required positional arguments: 'key' and 'value'"),
        (lambda c: c.put("k"), r"put\(\) missing 1 required positional argument: 'value'"),
        (lambda c: c.get("k", 1), r"get\(\) takes 2 positional arguments but 3 were given"),
        (lambda c: c.put("k", 1, 2), r"put\(\) takes 3 positional arguments but 4 were given"),
        (lambda c: c.get(k="k"), r"get\(\) got an unexpected keyword argument 'k'"),
        (lambda c: c.put("k", 1, key="k"), r"put\(\) got multiple values for argument 'key'"),
        (lambda c: c.put(value=1, key=2), r"Argument 'key' has incorrect type \(expected str, got int\)"),
    ])
    def test_wrong_calls_change_nothing(self, call, message):
        c = LRUCache(2)
        c.put("a", 1)
        with pytest.raises(TypeError, match=message):
            call(c)
        assert list(c.cache) == ["a"] and (c.hits, c.misses, c.evictions) == (0, 0, 0)

    def test_name_must_be_text(self):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            LRUCache(2, name=3)
        with pytest.raises(TypeError, match="Argument 'maxsize' has incorrect type"):
            LRUCache("2")


class TestMultiLevel:
    def test_fresh_levels(self):
        m = MultiLevelCache()
        s = m.stats()
        assert list(s) == ["l1", "l2", "l3", "total_hits", "total_misses", "overall_hit_rate"]
        assert [(s[k]["name"], s[k]["maxsize"]) for k in ("l1", "l2", "l3")] == [
            ("L1_params", 100), ("L2_circuits", 1000), ("L3_results", 10000)]
        assert s["overall_hit_rate"] == 0 and type(s["overall_hit_rate"]) is int

    def test_levels_are_independent_and_totals_add_up(self):
        m = MultiLevelCache(l1_size=1, l2_size=2, l3_size=3)
        value = [1, 2]
        m.put_l1("k", value)
        assert m.get_l1("k") is value
        assert m.get_l2("k") is None and m.get_l3("k") is None
        m.put_l2("x", 1)
        m.put_l3("y", 2)
        s = m.stats()
        assert (s["total_hits"], s["total_misses"]) == (1, 2)
        assert s["overall_hit_rate"] == pytest.approx(1 / 3)
        m.clear_all()
        s = m.stats()
        assert [s[k]["size"] for k in ("l1", "l2", "l3")] == [0, 0, 0]
        assert (s["total_hits"], s["total_misses"]) == (1, 2)

    @pytest.mark.parametrize("size", [0, -5])
    def test_level_capacity_below_one_is_refused(self, size):
        with pytest.raises(ValueError):
            MultiLevelCache(l2_size=size)

    def test_level_operations_check_the_key(self):
        with pytest.raises(TypeError, match="Argument 'key'"):
            MultiLevelCache().put_l3(5, 1)


class TestParamsKey:
    @pytest.mark.parametrize("params", [
        [0.1, 0.2], (1, "a"), {"b": 1, "a": 2}, 3.5, None, "text",
    ], ids=repr)
    def test_other_objects_are_keyed_by_their_pickle(self, params):
        assert MultiLevelCache().hash_params(params) == sha16(pickle.dumps(params))

    @pytest.mark.parametrize("params", [
        np.zeros(4), np.zeros((2, 2)), np.zeros(8, np.float32), np.arange(6).reshape(2, 3).T,
        np.float64(0.25), np.array([1.5], dtype=">f8"),
    ], ids=lambda a: f"{a.dtype}{a.shape}")
    def test_arrays_are_keyed_by_type_shape_and_bytes(self, params):
        assert MultiLevelCache().hash_params(params) == ref_params_key(params)

    def test_equal_bytes_of_other_shape_or_type_get_other_keys(self):
        m = MultiLevelCache()
        keys = {m.hash_params(a) for a in (np.zeros(4), np.zeros((2, 2)), np.zeros(8, np.float32))}
        assert len(keys) == 3

    def test_list_and_array_differ_and_dict_order_matters(self):
        m = MultiLevelCache()
        assert m.hash_params([1.0, 2.0]) != m.hash_params(np.array([1.0, 2.0]))
        assert m.hash_params({"a": 1, "b": 2}) != m.hash_params({"b": 2, "a": 1})

    def test_object_arrays_are_keyed_by_their_elements(self):
        m = MultiLevelCache()
        a = np.array([[1, 2], "x"], dtype=object)
        b = np.array([[1, 2], "x"], dtype=object)
        assert m.hash_params(a) == m.hash_params(b) == sha16(pickle.dumps(a))

    def test_unpicklable_falls_back_to_the_hash_of_its_text(self):
        params = lambda: None  # noqa: E731
        key = MultiLevelCache().hash_params(params)
        assert key == str(hash(str(params)))[:16]


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class TestCircuitAndResultKeys:
    def test_digests_of_plain_texts(self):
        m = MultiLevelCache()
        assert m.hash_circuit("circ") == ref_circuit_key("circ")
        assert m.hash_circuit("circ", [0.5, 1]) == ref_circuit_key("circ", [0.5, 1])
        assert m.hash_result("circ", {"a": 1}, 100) == ref_circuit_key("circ", {"a": 1}, 100)

    def test_relations_between_the_three_keys(self):
        m = MultiLevelCache()
        assert m.hash_circuit("c") == m.hash_circuit("c", None)
        assert m.hash_result("c", [1]) == m.hash_circuit("c", [1])
        assert m.hash_result("c") == m.hash_circuit("c")
        assert m.hash_result("c", shots=0) != m.hash_result("c")

    @pytest.mark.parametrize("first, second", [
        (("ab", "c"), ("a", "bc")),
        (("c", None, 5), ("c", 5, None)),
        (("c5",), ("c", 5)),
    ])
    def test_parts_are_kept_apart(self, first, second):
        m = MultiLevelCache()
        assert m.hash_result(*first) != m.hash_result(*second)

    def test_arrays_are_written_in_full(self):
        m = MultiLevelCache()
        a = np.zeros(5000)
        b = a.copy()
        b[2500] = 1.0  # hidden in the middle of numpy's shortened text
        assert str(a) == str(b)
        assert m.hash_circuit("c", a) != m.hash_circuit("c", b)
        assert m.hash_circuit("c", np.array([0.123456789])) != m.hash_circuit("c", np.array([0.123456788]))
        assert m.hash_circuit("c", a) == ref_circuit_key("c", a)
        assert m.hash_circuit("c", np.zeros(4)) != m.hash_circuit("c", np.zeros((2, 2)))

    def test_korvain_circuits_are_keyed_by_their_gates(self):
        m = MultiLevelCache()
        c1 = korvain.CircuitBuilder(2).h(0).cnot(0, 1).build()
        c2 = korvain.CircuitBuilder(2).h(1).cnot(1, 0).build()
        c3 = korvain.CircuitBuilder(2).rx(0, 0.5).build()
        c4 = korvain.CircuitBuilder(2).rx(0, 0.25).build()
        assert str(c1) == str(c2)
        assert m.hash_circuit(c1) != m.hash_circuit(c2)
        assert m.hash_circuit(c3) != m.hash_circuit(c4)
        for c in (c1, c3):
            assert m.hash_circuit(c, [0.1]) == ref_circuit_key(c, [0.1])
            assert m.hash_result(c, None, 10) == ref_circuit_key(c, None, 10)

    def test_shots_are_integers(self):
        m = MultiLevelCache()
        assert m.hash_result("c", None, 10.7) == ref_circuit_key("c", None, 10)
        with pytest.raises(TypeError, match="Argument 'shots'"):
            m.hash_result("c", None, "10")

    def test_failing_text_form_propagates(self):
        m = MultiLevelCache()
        with pytest.raises(RuntimeError, match="no text"):
            m.hash_circuit(Unprintable())
        with pytest.raises(RuntimeError, match="no text"):
            m.hash_result("c", Unprintable())


def test_shared_between_threads_without_locks_never_crashes():
    c = LRUCache(50)
    errors = []

    def work(seed):
        try:
            for i in range(3000):
                k = f"{(seed * 7919 + i) % 120:016d}"
                if c.get(k) is None:
                    c.put(k, [i])
                if i % 500 == 0:
                    c.stats()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(c.cache) <= 50
    assert c.hits + c.misses == 6 * 3000


class BrokenBytes:
    def tobytes(self):
        raise ValueError("no bytes")

    def __str__(self):
        return "broken"


def test_failing_tobytes_falls_back_to_the_hash_of_its_text():
    assert MultiLevelCache().hash_params(BrokenBytes()) == str(hash("broken"))[:16]


def test_cycles_through_stored_values_are_collected():
    import gc
    import weakref

    class Holder:
        pass

    cache = LRUCache(4)
    held = Holder()
    held.cache = cache
    cache.put("self", held)
    ref = weakref.ref(held)
    del cache, held
    gc.collect()
    assert ref() is None


def test_levels_use_a_replaced_or_derived_cache_s_own_methods():
    seen = []

    class Counting(LRUCache):
        def get(self, key):
            seen.append(key)
            return super().get(key)

    m = MultiLevelCache()
    m.l2 = Counting(3, "mine")
    m.put_l2("a", 1)
    assert m.get_l2("a") == 1 and seen == ["a"]
    assert m.stats()["l2"]["name"] == "mine"


def test_instance_made_by_new_alone_refuses_calls():
    bare = LRUCache.__new__(LRUCache)
    for call in (lambda: bare.get("k"), lambda: bare.put("k", 1), bare.stats, bare.clear):
        with pytest.raises(TypeError):
            call()
    m = MultiLevelCache()
    m.l1 = bare
    with pytest.raises(TypeError):
        m.get_l1("k")
