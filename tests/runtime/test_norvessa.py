"""The result cache: LRU eviction, counters, thread safety and the circuit key."""

import collections
import hashlib
import json
import threading

import numpy as np
import pytest

from lumenor.runtime.norvessa import ResultCache


def python_key(circuit, parameters=None):
    text = circuit if isinstance(circuit, str) else str(circuit)
    if parameters:
        text += json.dumps(parameters, sort_keys=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


class TestState:
    def test_fresh_cache(self):
        c = ResultCache()
        assert len(c) == 0
        assert c.stats() == {"size": 0, "max_size": 1000, "hits": 0, "misses": 0, "total_requests": 0, "hit_rate": 0.0}
        assert type(c.cache) is collections.OrderedDict
        assert type(c.lock) is type(threading.RLock())
        assert (c.max_size, c.hits, c.misses) == (1000, 0, 0)

    @pytest.mark.parametrize("size, expected", [(2.9, 2), (True, 1), (5, 5)])
    def test_max_size_is_an_integer(self, size, expected):
        assert ResultCache(max_size=size).max_size == expected

    @pytest.mark.parametrize("size", [0, -3, 0.5])
    def test_max_size_below_one_is_refused(self, size):
        with pytest.raises(ValueError, match="max_size must be at least 1"):
            ResultCache(max_size=size)

    def test_max_size_must_be_a_number(self):
        with pytest.raises(TypeError, match="max_size"):
            ResultCache("10")


class TestOperations:
    def test_get_counts_hits_and_misses(self):
        c = ResultCache()
        assert c.get("a") is None
        c.put("n", None)
        assert c.get("n") is None  # stored None is a hit
        c.put("a", 1)
        assert c.get("a") == 1 and c.get("a") == 1
        assert c.stats()["hits"] == 3 and c.stats()["misses"] == 1
        assert c.stats()["total_requests"] == 4 and c.stats()["hit_rate"] == 0.75

    def test_values_pass_by_identity(self):
        c, v = ResultCache(), {"expectations": {}}
        c.put("k", v)
        assert c.get("k") is v

    def test_reading_refreshes_recency(self):
        c = ResultCache(max_size=2)
        c.put("A", 1)
        c.put("B", 2)
        c.get("A")
        c.put("C", 3)
        assert list(c.cache) == ["A", "C"]

    def test_replacing_a_key_evicts_nothing(self):
        c = ResultCache(max_size=2)
        c.put("A", 1)
        c.put("B", 2)
        c.put("A", 10)
        assert len(c) == 2 and c.cache["A"] == 10 and list(c.cache) == ["B", "A"]
        c.put("C", 3)
        assert list(c.cache) == ["A", "C"]

    def test_size_one_keeps_the_newest(self):
        c = ResultCache(max_size=1)
        for k in "abc":
            c.put(k, k)
        assert list(c.cache) == ["c"]

    def test_lowering_max_size_removes_one_per_insertion(self):
        c = ResultCache(max_size=4)
        for k in "abcd":
            c.put(k, k)
        c.max_size = 2
        c.put("e", 5)
        assert list(c.cache) == ["b", "c", "d", "e"]

    def test_max_size_lowered_to_zero_still_stores(self):
        c = ResultCache(max_size=1)
        c.max_size = 0
        c.put("a", 1)
        assert c.get("a") == 1

    def test_membership_and_length_touch_nothing(self):
        c = ResultCache(max_size=2)
        c.put("A", 1)
        c.put("B", 2)
        assert "A" in c and "Z" not in c and len(c) == 2
        c.put("C", 3)
        assert list(c.cache) == ["B", "C"]
        assert c.hits == 0 and c.misses == 0

    def test_clear(self):
        c = ResultCache(max_size=7)
        c.put("a", 1)
        c.get("a")
        c.get("b")
        c.clear()
        assert c.stats() == {"size": 0, "max_size": 7, "hits": 0, "misses": 0, "total_requests": 0, "hit_rate": 0.0}

    @pytest.mark.parametrize("call", [lambda c, k: c.get(k), lambda c, k: c.put(k, 1), lambda c, k: k in c])
    @pytest.mark.parametrize("key", [1, None, b"a", type("S", (str,), {})("a")])
    def test_keys_must_be_exact_text(self, call, key):
        c = ResultCache()
        with pytest.raises(TypeError, match="key"):
            call(c, key)
        assert c.misses == 0 and len(c) == 0

    def test_concurrent_use_loses_no_count_and_never_overfills(self):
        c = ResultCache(max_size=50)

        def work(t):
            for i in range(2000):
                k = f"{t}-{i % 80}"
                if c.get(k) is None:
                    c.put(k, i)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert c.hits + c.misses == 8000
        assert len(c) <= 50


class TestGenerateKey:
    @pytest.mark.parametrize("circuit, parameters", [
        ("text", None),
        ("text", {}),
        ("text", {"b": 1, "a": [1.5, "x"]}),
        ({"gates": [1, 2]}, {"é": 2}),
        (12345, None),
        ("ünïcode ☃", {"z": None}),
    ])
    def test_matches_python(self, circuit, parameters):
        key = ResultCache.generate_key(circuit, parameters)
        assert key == python_key(circuit, parameters)
        assert len(key) == 16 and all(ch in "0123456789abcdef" for ch in key)

    def test_static_and_on_instances(self):
        assert ResultCache().generate_key("x") == ResultCache.generate_key("x")

    def test_none_and_empty_parameters_add_nothing_and_order_does_not_matter(self):
        base = ResultCache.generate_key("c")
        assert ResultCache.generate_key("c", None) == ResultCache.generate_key("c", {}) == base
        assert ResultCache.generate_key("c", {"a": 1, "b": 2}) == ResultCache.generate_key("c", {"b": 2, "a": 1})
        assert ResultCache.generate_key("c", {"a": 1}) != base

    def test_text_form_decides(self):
        class Obj:
            def __str__(self):
                return "same"

        assert ResultCache.generate_key(Obj()) == ResultCache.generate_key("same")

    def test_bad_parameters(self):
        with pytest.raises(TypeError, match="parameters"):
            ResultCache.generate_key("c", [1])
        with pytest.raises(TypeError, match="JSON serializable"):
            ResultCache.generate_key("c", {"a": object()})
        with pytest.raises(ZeroDivisionError):
            ResultCache.generate_key(type("Bad", (), {"__str__": lambda self: 1 / 0})())

    def test_layer_circuit_rows_that_differ_anywhere_get_different_keys(self):
        from lumenor.layers.quantum_core.harvoll import QuantumCircuit

        t = QuantumCircuit(10, [{"type": "encoding", "method": "amplitude", "qubits": list(range(10))}], {}, ["Z"])
        row = np.linspace(0.1, 1.0, 1024)
        other = row.copy()
        other[19] += 1e-12
        assert ResultCache.generate_key(t.bind_data(row)) != ResultCache.generate_key(t.bind_data(other))
        assert ResultCache.generate_key(t.bind_data(row)) == ResultCache.generate_key(t.bind_data(row.copy()))


@pytest.mark.parametrize("length", [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 2047, 2048, 2049, 5000])
def test_keys_match_python_across_block_boundaries(length):
    text = "".join(chr(33 + (i * 7) % 90) for i in range(length))
    assert ResultCache.generate_key(text) == python_key(text)
    wide = "é" * (length // 2)  # two bytes each in UTF-8
    assert ResultCache.generate_key(wide) == python_key(wide)
