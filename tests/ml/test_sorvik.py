"""SmartCircuitCache: bound and template hits, the parameter hash against numpy and hashlib,
counters and statistics, the report on the module logger, and circuits that a template
cannot reproduce."""

import dataclasses
import hashlib
import logging
import threading
import time
import types
import warnings
from collections import OrderedDict

import numpy as np
import pytest

from lumenor.ml import sorvik
from lumenor.ml.sorvik import CircuitTemplate, SmartCircuitCache, example_circuit_builder


def ref_hash(parameters, input_data):
    joined = np.concatenate([parameters.flatten(), input_data.flatten()])
    return hashlib.md5(np.round(joined, decimals=6).tobytes()).hexdigest()[:16]


class Builder:
    """example_circuit_builder that counts its calls."""

    def __init__(self, build=example_circuit_builder):
        self.calls = 0
        self.build = build

    def __call__(self, parameters, input_data):
        self.calls += 1
        return self.build(parameters, input_data)


@pytest.fixture
def clock(monkeypatch):
    """time.time under test control: each call returns the current value, then adds `step`."""
    state = {"now": 100.0, "step": 0.0, "real": time.time}

    def fake():
        t = state["now"]
        state["now"] += state["step"]
        return t

    monkeypatch.setattr(time, "time", fake)
    return state


class Tagged(np.ndarray):
    """An ndarray subclass: hashed through numpy, not read directly."""


P = np.array([0.1, 0.2, 0.3, 0.4])
X = np.array([1.0, 2.0])


class TestParameterHash:
    @pytest.mark.parametrize("p, x", [
        (P, X),
        (P.astype(np.float32), X.astype(np.float32)),
        (P.astype(np.float32), np.array([1, 2], np.int32)),
        (P.astype(np.float32), np.array([1, 2], np.int64)),
        (np.array([1, 2], np.int64), X),
        (np.array([1, 2], np.int32), np.array([3, 4], np.int64)),
        (np.array([1, 2], np.int32), np.array([3], np.int32)),
        (np.arange(12.0).reshape(3, 4).T, X),
        (np.arange(12.0).reshape(3, 4)[:, ::2], X[::-1]),
        (np.array(0.5), np.empty(0)),
        (np.empty(0), np.empty(0, np.int64)),
        (np.array([-1e-9, -0.0, 0.5e-6, 1.5e-6, 2.5e-6, 123456.7890125]), X),
        (P.astype(np.float16), X),
        (np.array([True, False]), X),
        (P.astype(">f8"), X),
        (P.astype(np.complex128), X),
        (np.array([np.nan, np.inf, -np.inf]), X),
        (np.array([1e299, -3e299]), X),
        (P.view(Tagged), X.view(Tagged)),
        (np.float64(0.3), X),
    ], ids=lambda a: f"{np.asarray(a).dtype}{np.shape(a)}")
    def test_matches_numpy_and_md5(self, p, x):
        assert SmartCircuitCache()._hash_parameters(p, x) == ref_hash(p, x)

    @pytest.mark.parametrize("a", ["f8", "f4", "i8", "i4"])
    @pytest.mark.parametrize("b", ["f8", "f4", "i8", "i4"])
    def test_promotion_of_every_pair_of_common_types(self, a, b):
        p = np.array([1.2345678, -2.5, 3.0000004, 7.0]).astype(a)
        x = np.array([0.1234565, 9.0]).astype(b)
        assert SmartCircuitCache()._hash_parameters(p, x) == ref_hash(p, x)

    def test_random_values_of_every_scale(self):
        rng = np.random.default_rng(7)
        cache = SmartCircuitCache()
        for scale in (1e-8, 1e-6, 1e-3, 1.0, 1e3, 1e9, 1e20, 1e29):
            for dtype in (np.float64, np.float32):
                p = (rng.standard_normal(64) * scale).astype(dtype)
                x = (rng.standard_normal(8) * scale).astype(dtype)
                assert cache._hash_parameters(p, x) == ref_hash(p, x), (scale, dtype)

    def test_overflowing_scale_warns_as_numpy_does(self):
        p = np.array([1e308])
        with warnings.catch_warnings(record=True) as ours:
            warnings.simplefilter("always")
            key = SmartCircuitCache()._hash_parameters(p, X)
        with warnings.catch_warnings(record=True) as theirs:
            warnings.simplefilter("always")
            expected = ref_hash(p, X)
        assert key == expected
        assert [str(w.message) for w in ours] == [str(w.message) for w in theirs]

    def test_six_decimal_rounding_and_element_type(self):
        cache = SmartCircuitCache()
        a = cache._hash_parameters(np.array([0.1000001]), X)
        b = cache._hash_parameters(np.array([0.1000002]), X)
        assert a == b
        assert cache._hash_parameters(P, X) != cache._hash_parameters(P.astype(np.float32), X.astype(np.float32))

    def test_objects_without_flatten_fail_before_counting(self):
        cache = SmartCircuitCache()
        with pytest.raises(AttributeError, match="flatten"):
            cache.get_or_build("k", [0.1], X, Builder(), 4)
        with pytest.raises(AttributeError, match="flatten"):
            cache.get_or_build("k", P, (1, 2), Builder(), 4)
        assert cache.get_stats()["bound_misses"] == 0


class TestLookupLevels:
    def test_first_call_builds_and_stores_both(self):
        cache, builder = SmartCircuitCache(), Builder()
        circuit = cache.get_or_build("ansatz", P, X, builder, 4)
        assert builder.calls == 1
        assert (cache.bound_misses, cache.template_misses, cache.bound_hits, cache.template_hits) == (1, 1, 0, 0)
        assert list(cache.template_cache) == ["ansatz"]
        assert list(cache.bound_cache) == ["ansatz_" + ref_hash(P, X)]
        assert cache.bound_cache["ansatz_" + ref_hash(P, X)] is circuit
        assert type(cache.template_cache) is OrderedDict and type(cache.bound_cache) is OrderedDict

    def test_template_hit_binds_new_parameters(self, clock):
        cache, builder = SmartCircuitCache(), Builder()
        cache.get_or_build("ansatz", P, X, builder, 4)
        clock["step"] = 0.002  # every clock read advances 2 ms
        q = np.array([0.5, 0.6, 0.7, 0.8])
        circuit = cache.get_or_build("ansatz", q, X, builder, 4)
        assert builder.calls == 1 and cache.template_hits == 1
        assert circuit == example_circuit_builder(q, X)
        assert all(type(g["rotation"]) is float for g in circuit["circuit"] if "rotation" in g)
        assert cache.total_time_saved_ms == pytest.approx(25.0 - 2.0)

    def test_bound_hit_returns_the_stored_object(self, clock):
        cache, builder = SmartCircuitCache(), Builder()
        first = cache.get_or_build("ansatz", P, X, builder, 4)
        clock["step"] = 0.001
        assert cache.get_or_build("ansatz", P.copy(), X.copy(), builder, 4) is first
        assert cache.get_or_build("ansatz", P + 1e-8, X, builder, 4) is first
        assert (cache.bound_hits, cache.total_time_saved_ms, builder.calls) == (2, 0.0, 1)

    def test_new_input_data_is_a_template_hit(self):
        cache, builder = SmartCircuitCache(), Builder()
        cache.get_or_build("ansatz", P, X, builder, 4)
        circuit = cache.get_or_build("ansatz", P, X + 1, builder, 4)
        assert cache.template_hits == 1 and builder.calls == 1
        assert circuit == example_circuit_builder(P, X + 1)

    def test_template_keeps_its_qubit_count_and_bound_gates_carry_target(self):
        def build(p, x):
            return {"qubits": 2, "circuit": [{"gate": "swap", "targets": [0, 1]},
                                             {"gate": "rz", "target": 0, "phase": p[0]}]}

        cache = SmartCircuitCache()
        cache.get_or_build("s", np.array([0.3]), X, build, 2)
        circuit = cache.get_or_build("s", np.array([0.9]), X, build, 7)
        assert circuit == {"qubits": 2, "circuit": [{"gate": "swap", "target": None, "targets": [0, 1]},
                                                    {"gate": "rz", "target": 0, "phase": 0.9}]}

    def test_circuit_without_gate_list(self):
        cache = SmartCircuitCache()
        cache.get_or_build("e", P, X, lambda p, x: {"qubits": 3}, 3)
        assert cache.get_or_build("e", P + 1, X, lambda p, x: {"qubits": 3}, 3) == {"qubits": 3, "circuit": []}
        assert cache.template_hits == 1

    def test_shared_values_are_the_same_objects(self):
        control = [0]

        def build(p, x):
            return {"qubits": 2, "circuit": [{"gate": "cnot", "control": control, "target": 1},
                                             {"gate": "ry", "target": 0, "rotation": p[0]}]}

        cache = SmartCircuitCache()
        built = cache.get_or_build("c", np.array([0.1]), X, build, 2)
        bound = cache.get_or_build("c", np.array([0.2]), X, build, 2)
        tmpl = cache.template_cache["c"]
        assert built["circuit"][0]["control"] is control
        assert tmpl.gate_sequence[0]["control"] is control
        assert bound["circuit"][0]["control"] is control


class TestUnreproducibleCircuits:
    def test_fixed_angle_builds_through_the_builder(self):
        def build(p, x):
            return {"qubits": 1, "circuit": [{"gate": "rx", "target": 0, "rotation": 0.7},
                                             {"gate": "ry", "target": 0, "rotation": p[0]}]}

        cache, builder = SmartCircuitCache(), Builder(build)
        cache.get_or_build("f", np.array([0.1]), X, builder, 1)
        circuit = cache.get_or_build("f", np.array([0.2]), X, builder, 1)
        assert circuit == build(np.array([0.2]), X)
        assert builder.calls == 2
        assert (cache.template_misses, cache.template_hits) == (2, 0)
        assert "f" not in cache.template_cache
        assert len(cache.bound_cache) == 2

    def test_angles_from_input_data(self):
        def build(p, x):
            return {"qubits": 1, "circuit": [{"gate": "ry", "target": 0, "rotation": x[0]}]}

        cache, builder = SmartCircuitCache(), Builder(build)
        for x in (np.array([0.3]), np.array([0.9])):
            assert cache.get_or_build("d", np.array([0.1]), x, builder, 1) == build(None, x)
        assert builder.calls == 2

    def test_ms_gate_keys_are_kept(self):
        phases = [0.1, 0.2]

        def build(p, x):
            return {"qubits": 2, "circuit": [{"gate": "ms", "targets": [0, 1], "phases": phases, "angle": 0.25},
                                             {"gate": "gpi", "target": 0, "phase": p[0]}]}

        cache, builder = SmartCircuitCache(), Builder(build)
        cache.get_or_build("m", np.array([0.5]), X, builder, 2)
        circuit = cache.get_or_build("m", np.array([0.6]), X, builder, 2)
        assert builder.calls == 1
        ms = circuit["circuit"][0]
        assert ms["phases"] is phases and ms["angle"] == 0.25
        assert circuit["circuit"][1]["phase"] == 0.6
        assert cache.template_cache["m"].gate_sequence[0]["phases"] is phases

    def test_permuted_parameters_are_not_bound(self):
        def build(p, x):
            return {"qubits": 2, "circuit": [{"gate": "ry", "target": 0, "rotation": p[1]},
                                             {"gate": "ry", "target": 1, "rotation": p[0]}]}

        cache, builder = SmartCircuitCache(), Builder(build)
        cache.get_or_build("p", np.array([0.1, 0.2]), X, builder, 2)
        q = np.array([0.3, 0.4])
        assert cache.get_or_build("p", q, X, builder, 2) == build(q, X)

    def test_builder_writing_slot_key_names_is_not_bound(self):
        def build(p, x):
            return {"qubits": 1, "circuit": [{"gate": "ry", "target": 0, "rotation": p[0],
                                              "rotation_param_idx": "mine"}]}

        cache, builder = SmartCircuitCache(), Builder(build)
        cache.get_or_build("n", np.array([0.1]), X, builder, 1)
        q = np.array([0.4])
        assert cache.get_or_build("n", q, X, builder, 1) == build(q, X)
        assert builder.calls == 2


class TestEvictionAndClearing:
    def test_template_eviction_follows_recency(self):
        cache = SmartCircuitCache(max_templates=2)
        b = Builder()
        cache.get_or_build("A", P, X, b, 4)
        cache.get_or_build("B", P, X, b, 4)
        cache.get_or_build("A", P + 1, X, b, 4)  # template hit moves A to the end
        cache.get_or_build("C", P, X, b, 4)
        assert list(cache.template_cache) == ["A", "C"]

    def test_bound_hits_do_not_refresh_the_template(self):
        cache = SmartCircuitCache(max_templates=1)
        b = Builder()
        cache.get_or_build("A", P, X, b, 4)
        cache.get_or_build("B", P, X, b, 4)
        cache.get_or_build("A", P, X, b, 4)  # bound hit
        assert list(cache.template_cache) == ["B"]
        cache.get_or_build("A", P + 1, X, b, 4)
        assert b.calls == 3 and cache.template_misses == 3

    def test_bound_map_is_bounded(self):
        cache = SmartCircuitCache(max_bound_circuits=2)
        b = Builder()
        for shift in range(4):
            cache.get_or_build("A", P + shift, X, b, 4)
        assert list(cache.bound_cache) == ["A_" + ref_hash(P + 2, X), "A_" + ref_hash(P + 3, X)]

    def test_adding_a_present_template_keeps_the_old_one(self):
        cache = SmartCircuitCache()
        old = CircuitTemplate("a", [], 1, 0, {})
        cache._add_to_template_cache("a", old)
        cache._add_to_template_cache("b", CircuitTemplate("b", [], 1, 0, {}))
        cache._add_to_template_cache("a", CircuitTemplate("a", [], 2, 0, {}))
        assert list(cache.template_cache) == ["b", "a"] and cache.template_cache["a"] is old

    def test_clear_and_clear_bound_cache(self, caplog):
        caplog.set_level(logging.INFO, logger="lumenor.ml.sorvik")
        cache, b = SmartCircuitCache(), Builder()
        cache.get_or_build("A", P, X, b, 4)
        cache.clear_bound_cache()
        cache.get_or_build("A", P, X, b, 4)
        assert cache.template_hits == 1
        cache.clear()
        assert cache.get_stats()["template_cache_size"] == 0
        cache.get_or_build("A", P, X, b, 4)
        assert cache.template_misses == 2 and cache.bound_misses == 3
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [
            "Bound circuit cache cleared", "Circuit cache cleared"]

    @pytest.mark.parametrize("kwargs", [{"max_templates": 0}, {"max_bound_circuits": -1}])
    def test_limits_below_one_are_refused(self, kwargs):
        with pytest.raises(ValueError, match="must be at least 1"):
            SmartCircuitCache(**kwargs)


class TestStatistics:
    def test_fresh_statistics(self):
        s = SmartCircuitCache().get_stats()
        assert s == {"template_cache_size": 0, "bound_cache_size": 0, "template_hits": 0,
                     "template_misses": 0, "template_hit_rate": 0, "bound_hits": 0, "bound_misses": 0,
                     "bound_hit_rate": 0, "total_time_saved_ms": 0.0, "estimated_memory_kb": 0.0}
        assert list(s)[4] == "template_hit_rate" and list(s)[-1] == "estimated_memory_kb"
        assert type(s["template_hit_rate"]) is int and type(s["bound_hit_rate"]) is int
        assert type(s["estimated_memory_kb"]) is float

    def test_rates_after_calls(self):
        cache, b = SmartCircuitCache(), Builder()
        cache.get_or_build("A", P, X, b, 4)
        cache.get_or_build("A", P + 1, X, b, 4)
        cache.get_or_build("A", P + 1, X, b, 4)
        cache.get_or_build("B", P, X, b, 4)
        s = cache.get_stats()
        assert (s["template_hits"], s["template_misses"], s["bound_hits"], s["bound_misses"]) == (1, 2, 1, 3)
        assert s["template_hit_rate"] == pytest.approx(1 / 3)
        assert s["bound_hit_rate"] == 0.25
        assert s["estimated_memory_kb"] == 0.1 * 2 + 0.05 * 3

    def test_report_lines(self, caplog):
        caplog.set_level(logging.INFO, logger="lumenor.ml.sorvik")
        SmartCircuitCache().log_stats()
        rule = "=" * 60
        assert [r.getMessage() for r in caplog.records] == [
            rule, "SMART CIRCUIT CACHE STATISTICS", rule, "Template Cache:", "  Size: 0/100", "  Hits: 0",
            "  Misses: 0", "  Hit Rate: 0.0%", "Bound Circuit Cache:", "  Size: 0/1000", "  Hits: 0",
            "  Misses: 0", "  Hit Rate: 0.0%", "Performance:", "  Time Saved: 0ms",
            "  Memory Usage: 0.0KB", rule]
        assert all(r.name == "lumenor.ml.sorvik" and r.levelno == logging.INFO for r in caplog.records)

    def test_print_stats_warns_then_reports(self, caplog, capsys, clock):
        caplog.set_level(logging.INFO, logger="lumenor.ml.sorvik")
        cache, b = SmartCircuitCache(max_templates=7), Builder()
        cache.get_or_build("A", P, X, b, 4)
        clock["step"] = 0.030  # a 30 ms template hit saves -5 ms
        cache.get_or_build("A", P + 1, X, b, 4)
        caplog.clear()
        cache.print_stats()
        messages = [r.getMessage() for r in caplog.records]
        assert caplog.records[0].levelno == logging.WARNING
        assert messages[0] == "print_stats() is deprecated, use log_stats() instead"
        assert messages[5] == "  Size: 1/7"
        assert messages[8] == "  Hit Rate: 50.0%"
        assert messages[15] == "  Time Saved: -5ms"
        assert messages[16] == "  Memory Usage: 0.2KB"
        assert len(messages) == 18
        assert capsys.readouterr() == ("", "")

    def test_debug_messages(self, caplog, clock, monkeypatch):
        caplog.set_level(logging.DEBUG, logger="lumenor.ml.sorvik")
        # Log records stamp themselves with the real clock (3.11 and 3.12 read time.time, 3.13
        # time.time_ns), so only the cache's own readings step the fake one.
        real = types.SimpleNamespace(time=clock["real"], time_ns=time.time_ns)
        monkeypatch.setattr(logging, "time", real)
        cache, b = SmartCircuitCache(), Builder()
        clock["step"] = 0.0015
        cache.get_or_build("a-long-structure-key", P, X, b, 4)
        cache.get_or_build("a-long-structure-key", P, X, b, 4)
        cache.get_or_build("a-long-structure-key", P + 1, X, b, 4)
        assert [r.getMessage() for r in caplog.records] == [
            "Cache MISS: Building circuit for a-long-structure...",
            "Circuit built and cached in 1.50ms",
            "Cache HIT (bound): a-long-structure... (1.50ms)",
            "Cache HIT (template): a-long-structure... (1.50ms)",
        ]


class TestFailures:
    def test_builder_error_propagates_after_counting(self):
        def build(p, x):
            raise RuntimeError("builder broke")

        cache = SmartCircuitCache()
        with pytest.raises(RuntimeError, match="builder broke"):
            cache.get_or_build("A", P, X, build, 4)
        assert (cache.bound_misses, cache.template_misses) == (1, 1)
        assert not cache.template_cache and not cache.bound_cache

    def test_builder_result_must_be_a_dict(self):
        cache = SmartCircuitCache()
        with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type"):
            cache.get_or_build("A", P, X, lambda p, x: [1], 4)
        assert not cache.bound_cache

    def test_gate_that_is_not_a_dict(self):
        cache = SmartCircuitCache()
        with pytest.raises(AttributeError, match="get"):
            cache.get_or_build("A", P, X, lambda p, x: {"circuit": [3]}, 4)
        assert not cache.bound_cache

    def test_unconvertible_parameter_on_template_hit(self):
        cache = SmartCircuitCache()
        cache._add_to_template_cache("T", CircuitTemplate("T", [{"gate": "ry", "target": 0,
                                                                 "rotation_param_idx": 0}], 1, 1, {}))
        with pytest.raises(TypeError):
            cache.get_or_build("T", np.ones((2, 2)), X, Builder(), 1)
        assert (cache.bound_misses, cache.template_hits) == (1, 1)
        assert not cache.bound_cache

    def test_slots_past_the_vector_get_zero(self):
        cache = SmartCircuitCache()
        tmpl = CircuitTemplate("T", [{"gate": "ry", "target": 0, "rotation_param_idx": 0},
                                     {"gate": "rz", "target": 0, "phase_param_idx": 3}], 1, 2, {})
        assert cache._bind_parameters(tmpl, np.array([0.5]), X) == {
            "qubits": 1, "circuit": [{"gate": "ry", "target": 0, "rotation": 0.5},
                                     {"gate": "rz", "target": 0, "phase": 0.0}]}

    @pytest.mark.parametrize("call, name", [
        (lambda c: c.get_or_build(1, P, X, Builder(), 4), "structure_key"),
        (lambda c: c.get_or_build("A", P, X, Builder(), "4"), "n_qubits"),
        (lambda c: c.get_or_build("A", P, X, Builder(), 4, metadata=[]), "metadata"),
        (lambda c: c._add_to_bound_cache("k", [1]), "circuit"),
        (lambda c: c._extract_template({}, b"k", 1, P, None), "structure_key"),
    ])
    def test_argument_types(self, call, name):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            call(SmartCircuitCache())


class TestTemplatesAndBuilder:
    def test_extracted_template(self):
        meta = {"source": "test"}
        tmpl = SmartCircuitCache()._extract_template(example_circuit_builder(P, X), "k", 4.9, P, meta)
        assert dataclasses.is_dataclass(tmpl)
        assert [f.name for f in dataclasses.fields(tmpl)] == [
            "structure_hash", "gate_sequence", "n_qubits", "n_parameters", "metadata"]
        assert (tmpl.structure_hash, tmpl.n_qubits, tmpl.n_parameters) == ("k", 4, 4)
        assert tmpl.metadata is meta
        assert tmpl.gate_sequence[0] == {"gate": "ry", "target": 0, "rotation_param_idx": 0}
        assert tmpl.gate_sequence[4] == {"gate": "cnot", "target": 1, "control": 0}
        assert list(tmpl.gate_sequence[4]) == ["gate", "target", "control"]
        assert SmartCircuitCache()._extract_template({}, "k", 1, P, {}).metadata == {}

    def test_rotation_and_phase_slots_in_gate_order(self):
        circuit = {"circuit": [{"gate": "u", "target": 0, "phase": 1, "rotation": 2}, {"target": 1, "rotation": None}]}
        tmpl = SmartCircuitCache()._extract_template(circuit, "k", 2, P, None)
        assert tmpl.gate_sequence == [{"gate": "u", "target": 0, "rotation_param_idx": 0, "phase_param_idx": 1},
                                      {"gate": None, "target": 1, "rotation_param_idx": 2}]
        assert tmpl.n_parameters == 3

    def test_example_builder(self):
        circuit = example_circuit_builder(P, None)
        assert circuit == {"qubits": 4, "circuit": [
            {"gate": "ry", "target": 0, "rotation": 0.1}, {"gate": "ry", "target": 1, "rotation": 0.2},
            {"gate": "ry", "target": 2, "rotation": 0.3}, {"gate": "ry", "target": 3, "rotation": 0.4},
            {"gate": "cnot", "control": 0, "target": 1}, {"gate": "cnot", "control": 1, "target": 2},
            {"gate": "cnot", "control": 2, "target": 3}]}
        assert type(circuit["circuit"][0]["rotation"]) is np.float64
        with pytest.raises(IndexError):
            example_circuit_builder(np.array([0.1, 0.2]), None)

    def test_subclass_overrides_are_used(self):
        class Coarse(SmartCircuitCache):
            def _hash_parameters(self, parameters, input_data):
                return "same"

        cache = Coarse()
        first = cache.get_or_build("A", P, X, Builder(), 4)
        assert list(cache.bound_cache) == ["A_same"]
        assert cache.get_or_build("A", P + 1, X, Builder(), 4) is first


def test_module_attributes():
    assert sorvik.logger.name == "lumenor.ml.sorvik"
    assert sorvik.OrderedDict is OrderedDict and sorvik.np is np


def test_reentrant_builder_and_threads_never_crash():
    cache = SmartCircuitCache(max_templates=3, max_bound_circuits=5)

    def nested(p, x):
        cache.get_or_build("inner", p, x, example_circuit_builder, 4)
        cache.clear()
        return example_circuit_builder(p, x)

    assert cache.get_or_build("outer", P, X, nested, 4) == example_circuit_builder(P, X)
    errors = []

    def work(seed):
        rng = np.random.default_rng(seed)
        try:
            for i in range(300):
                cache.get_or_build(f"k{i % 4}", rng.random(4).round(1), X, example_circuit_builder, 4)
                if i % 50 == 0:
                    cache.clear_bound_cache()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(cache.bound_cache) <= 5 and len(cache.template_cache) <= 3


def test_cycles_through_cached_circuits_are_collected():
    import gc
    import weakref

    class Marker:
        pass

    cache = SmartCircuitCache()
    marker = Marker()
    marker.cache = cache
    cache.get_or_build("A", P, X, lambda p, x: {"qubits": 1, "circuit": [], "owner": marker}, 1)
    ref = weakref.ref(marker)
    del cache, marker
    gc.collect()
    assert ref() is None


def test_instance_made_by_new_alone_refuses_calls():
    bare = SmartCircuitCache.__new__(SmartCircuitCache)
    for call in (bare.get_stats, bare.clear, bare.log_stats,
                 lambda: bare.get_or_build("k", P, X, example_circuit_builder, 4)):
        with pytest.raises(TypeError):
            call()


def test_constructor_settings():
    cache = SmartCircuitCache(max_templates=2.7, max_bound_circuits=5, enable_statistics=0)
    assert (cache.max_templates, cache.max_bound_circuits, cache.enable_statistics) == (2, 5, False)
    assert SmartCircuitCache().enable_statistics is True


def test_key_heads_count_characters(caplog):
    caplog.set_level(logging.DEBUG, logger="lumenor.ml.sorvik")
    cache = SmartCircuitCache()
    key = "ζ" * 20
    cache.get_or_build(key, P, X, example_circuit_builder, 4)
    assert caplog.records[0].getMessage() == "Cache MISS: Building circuit for " + "ζ" * 16 + "..."
    assert list(cache.bound_cache) == [key + "_" + ref_hash(P, X)]


def test_mapping_gates_are_read_as_dictionaries():
    from types import MappingProxyType

    def build(p, x):
        return {"qubits": 1, "circuit": [MappingProxyType({"gate": "ry", "target": 0, "rotation": p[0]})]}

    cache = SmartCircuitCache()
    cache.get_or_build("m", np.array([0.1]), X, build, 1)
    assert cache.template_cache["m"].gate_sequence == [{"gate": "ry", "target": 0, "rotation_param_idx": 0}]
