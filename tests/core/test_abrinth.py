"""lumenor.core.abrinth: the state record and its coherence window, the store with its
eviction, measurement, lookups and counts, and the decoherence sweep on a real event loop."""

import asyncio
import dataclasses
import logging
import time
import types

import numpy as np
import pytest

from lumenor.core import abrinth
from lumenor.core.abrinth import QuantumState, StateManager, StateStatus
from replaced_methods import WAYS, replacing

LOGGER = "lumenor.core.abrinth"


class Clock:
    """A wall clock the test moves; installed as time.time, which the store reads at each use."""

    def __init__(self, start=1_700_000_000.0):
        self.now = start

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


def config(capacity=100, coherence=1000.0, interval=60):
    return types.SimpleNamespace(max_quantum_states=capacity, default_coherence_time=coherence,
                                 decoherence_check_interval=interval)


def run(coro):
    return asyncio.run(coro)


class TestRecord:
    def test_fields_defaults_and_data_class_behaviour(self):
        v = np.zeros(2)
        s = QuantumState("a", v, [("x", 1.0)], 1000.0, 5.0)
        assert (s.status, s.measurement_count, s.last_measured) == (StateStatus.CREATED, 0, None)
        assert s.vector is v
        assert [f.name for f in dataclasses.fields(QuantumState)] == [
            "state_id", "vector", "contexts", "coherence_time", "creation_time", "status", "measurement_count",
            "last_measured"]
        assert QuantumState("a", 1, [], 1.0, 2.0) == QuantumState(state_id="a", vector=1, contexts=[],
                                                                  coherence_time=1.0, creation_time=2.0)

    def test_status_is_a_string_enum_in_order(self):
        assert [(m.name, m.value) for m in StateStatus] == [
            ("CREATED", "created"), ("ACTIVE", "active"), ("MEASURED", "measured"), ("DECOHERED", "decohered"),
            ("ARCHIVED", "archived")]
        assert StateStatus("measured") is StateStatus.MEASURED

    @pytest.mark.parametrize(
        "offset, window, status, coherent",
        [
            (0.999, 1000.0, StateStatus.ACTIVE, True),
            (1.0, 1000.0, StateStatus.ACTIVE, False),      # the window's end is excluded
            (-5.0, 1.0, StateStatus.CREATED, True),        # earlier than creation
            (0.0, 0.0, StateStatus.ACTIVE, False),
            (0.0, -1.0, StateStatus.ACTIVE, False),
            (0.5, 1000.0, StateStatus.DECOHERED, False),
            (0.5, 1000.0, StateStatus.MEASURED, True),
            (0.5, 1000.0, StateStatus.ARCHIVED, True),
        ],
    )
    def test_coherence_window(self, offset, window, status, coherent):
        t = 1_700_000_000.25
        s = QuantumState("a", None, [], window, t, status=status)
        assert s.is_coherent(t + offset) is coherent
        assert s.is_coherent(int(t) + 10**9) is False

    def test_is_coherent_takes_numbers_only(self):
        with pytest.raises(TypeError):
            QuantumState("a", None, [], 1.0, 0.0).is_coherent("now")


class TestCreation:
    def test_contexts_vectors_and_defaults(self, clock):
        m = StateManager()
        v1, v2 = np.ones(2), np.zeros(2)
        s = run(m.create_superposition("s", [v1, v2], ["a", "b", "c", "d", "e"]))
        assert m.states == {"s": s} and s.vector is v1 and s.status is StateStatus.ACTIVE
        assert s.contexts == [(c, 0.2) for c in "abcde"]
        assert (s.coherence_time, s.creation_time, s.measurement_count, s.last_measured) == (1000.0, clock.now, 0, None)
        third = run(m.create_superposition("t", [v1], ["a", "b", "c"], coherence_time=0))
        assert third.contexts[0][1] == 1.0 / 3 and third.coherence_time == 1000.0

    def test_configured_default_and_given_window(self, clock):
        m = StateManager(config(coherence=250.0))
        assert run(m.create_superposition("a", [1], ["x"])).coherence_time == 250.0
        given = run(m.create_superposition("b", [1], ["x"], coherence_time=7))
        assert given.coherence_time == 7.0 and type(given.coherence_time) is float

    def test_eviction_takes_the_oldest_first_in_order_among_equals(self, clock, caplog):
        m = StateManager(config(capacity=3))
        for name, t in [("a", 5.0), ("b", 3.0), ("c", 3.0)]:
            clock.now = 1_700_000_000 + t
            run(m.create_superposition(name, [1], ["x"]))
        clock.now += 10
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            run(m.create_superposition("d", [1], ["x"]))
        assert list(m.states) == ["a", "c", "d"]
        assert caplog.messages == ["Evicted state: b", "Created superposition state: d"]

    def test_refreshed_state_is_the_newest_and_a_full_store_evicts_before_replacing(self, clock):
        m = StateManager(config(capacity=2))
        run(m.create_superposition("a", [1], ["x"]))
        clock.now += 1
        run(m.create_superposition("b", [1], ["x"]))
        clock.now += 1
        m.update_state("a", np.ones(1))
        clock.now += 1
        run(m.create_superposition("c", [1], ["x"]))          # b is now the oldest
        assert list(m.states) == ["a", "c"]
        clock.now += 1
        run(m.create_superposition("a", [2], ["x"]))          # evicts a itself, then stores a again
        assert list(m.states) == ["c", "a"] and m.states["a"].vector == 2

    def test_capacity_changes_and_zero_capacity(self, clock):
        cfg = config(capacity=4)
        m = StateManager(cfg)
        for i in range(4):
            clock.now += 1
            run(m.create_superposition(f"s{i}", [i], ["x"]))
        cfg.max_quantum_states = 2                            # lowered: one out, one in
        clock.now += 1
        run(m.create_superposition("n", [0], ["x"]))
        assert list(m.states) == ["s1", "s2", "s3", "n"]
        cfg.max_quantum_states = 0
        clock.now += 1
        run(m.create_superposition("z", [0], ["x"]))
        assert len(m.states) == 4 and "s1" not in m.states

    def test_states_changed_by_the_caller_are_seen_by_eviction(self, clock):
        m = StateManager(config(capacity=3))
        for name in "abc":
            clock.now += 1
            run(m.create_superposition(name, [1], ["x"]))
        m.states["a"].creation_time = clock.now + 100         # a is no longer the oldest
        m.states["old"] = QuantumState("old", 0, [], 1000.0, 0.0)
        del m.states["b"]
        clock.now += 1
        run(m.create_superposition("d", [1], ["x"]))
        assert list(m.states) == ["a", "c", "d"]
        m.states = {"x": QuantumState("x", 0, [], 1.0, 9.0), "y": QuantumState("y", 0, [], 1.0, 8.0),
                    "w": types.SimpleNamespace(creation_time=10.0)}
        run(m.create_superposition("e", [1], ["x"]))
        assert list(m.states) == ["x", "w", "e"]

    @pytest.mark.parametrize("way", WAYS)
    def test_a_replaced_eviction_is_awaited_in_its_place(self, clock, monkeypatch, way):
        async def newest(self):
            del self.states[max(self.states, key=lambda k: self.states[k].creation_time)]

        m = replacing(monkeypatch, way, StateManager, "_evict_oldest_state", newest, config(capacity=2))
        for name in "abc":
            clock.now += 1
            run(m.create_superposition(name, [1], ["x"]))
        assert list(m.states) == ["a", "c"]

    def test_without_configuration_nothing_is_evicted(self, clock):
        m = StateManager()
        for i in range(50):
            run(m.create_superposition(str(i), [i], ["x"]))
        assert len(m.states) == 50

    @pytest.mark.parametrize(
        "vectors, contexts, error, message",
        [([1], [], ZeroDivisionError, "float division by zero"),
         ([], ["x"], ValueError, "vectors must hold at least one vector")],
    )
    def test_bad_input_evicts_nothing(self, clock, vectors, contexts, error, message):
        m = StateManager(config(capacity=2))
        run(m.create_superposition("a", [1], ["x"]))
        run(m.create_superposition("b", [1], ["x"]))
        with pytest.raises(error, match=message):
            run(m.create_superposition("c", vectors, contexts))
        assert list(m.states) == ["a", "b"] and not m._lock.locked()

    @pytest.mark.parametrize(
        "args, name",
        [((1, [1], ["x"]), "state_id"), (("a", (1,), ["x"]), "vectors"), (("a", [1], "x"), "contexts"),
         (("a", [1], ["x"], "5"), "coherence_time"), (("a", [1], ["x"], [5.0]), "coherence_time"),
         (("a", [1], ["x"], 2j), "coherence_time")],
    )
    def test_argument_kinds(self, args, name):
        m = StateManager()
        with pytest.raises(TypeError) as info:
            m.create_superposition(*args)
        assert f"'{name}'" in str(info.value)
        if name == "coherence_time":
            given = type(args[3]).__name__
            assert str(info.value) == f"Argument 'coherence_time' has incorrect type (expected float, got {given})"
        assert m.states == {}

    def test_missing_configuration_attribute_releases_the_lock(self):
        m = StateManager(types.SimpleNamespace(default_coherence_time=1.0))
        with pytest.raises(AttributeError):
            run(m.create_superposition("a", [1], ["x"]))
        assert not m._lock.locked() and m.states == {}


class TestMeasurementAndLookups:
    def test_measurement_marks_counts_and_keeps_the_state(self, clock):
        m = StateManager()
        v = np.arange(4)
        run(m.create_superposition("s", [v], ["up", "down"]))
        assert run(m.measure_with_context("s", "elsewhere")) is v
        clock.now += 0.25
        assert run(m.measure_with_context("s", "up")) is v
        s = m.states["s"]
        assert (s.status, s.measurement_count, s.last_measured) == (StateStatus.MEASURED, 2, clock.now)
        assert run(m.measure_with_context("missing", "up")) is None

    def test_expired_measurement_decoheres_and_drops(self, clock):
        m = StateManager()
        s = run(m.create_superposition("s", [1], ["x"], coherence_time=125))
        clock.now += 0.125
        assert run(m.measure_with_context("s", "x")) is None
        assert s.status is StateStatus.DECOHERED and "s" not in m.states
        assert run(m.measure_with_context("s", "x")) is None

    def test_get_state_drops_expired_without_changing_status(self, clock):
        m = StateManager()
        s = run(m.create_superposition("s", [1], ["x"], coherence_time=100))
        assert m.get_state("s") is s and m.get_state("nope") is None
        clock.now += 1
        assert m.get_state("s") is None and s.status is StateStatus.ACTIVE and m.states == {}

    def test_counts_skip_expired_without_removing(self, clock):
        m = StateManager()
        a = run(m.create_superposition("a", [1], ["x"], coherence_time=100))
        b = run(m.create_superposition("b", [1], ["x"], coherence_time=5000))
        c = run(m.create_superposition("c", [1], ["x"], coherence_time=5000))
        c.status = StateStatus.DECOHERED
        clock.now += 1
        assert m.get_active_count() == m.get_state_count() == 1
        assert m.get_coherent_states() == [b]
        assert list(m.states) == ["a", "b", "c"] and a.status is StateStatus.ACTIVE

    def test_update_restarts_the_window(self, clock):
        m = StateManager()
        s = run(m.create_superposition("s", [1], ["x"], coherence_time=100))
        clock.now += 5
        new = np.ones(3)
        m.update_state("s", new)
        m.update_state("ghost", new)
        assert s.vector is new and s.creation_time == clock.now and m.get_state("s") is s
        assert "ghost" not in m.states

    def test_records_that_are_not_quantum_states_use_their_own_test(self, clock):
        m = StateManager()
        m.states["odd"] = types.SimpleNamespace(is_coherent=lambda now: now > 0)
        assert m.get_active_count() == 1
        m.states["bad"] = types.SimpleNamespace()
        with pytest.raises(AttributeError):
            m.get_active_count()


class TestSweep:
    def test_sweep_removes_expired_and_decohered_in_order(self, clock):
        m = StateManager()
        a = run(m.create_superposition("A", [1], ["x"], coherence_time=100))
        b = run(m.create_superposition("B", [1], ["x"], coherence_time=5000))
        c = run(m.create_superposition("C", [1], ["x"], coherence_time=5000))
        exact = run(m.create_superposition("E", [1], ["x"], coherence_time=250))
        b.status, c.status = StateStatus.MEASURED, StateStatus.DECOHERED
        clock.now += 0.25
        assert run(m.apply_decoherence()) == ["A", "C", "E"]
        assert a.status is StateStatus.DECOHERED and exact.status is StateStatus.DECOHERED
        assert list(m.states) == ["B"] and b.status is StateStatus.MEASURED
        assert run(StateManager().apply_decoherence()) == []

    def test_failed_sweep_keeps_what_it_removed_and_releases_the_lock(self, clock):
        m = StateManager()
        run(m.create_superposition("old", [1], ["x"], coherence_time=1))
        m.states["bad"] = types.SimpleNamespace(is_coherent=lambda now: 1 / 0)
        run(m.create_superposition("later", [1], ["x"], coherence_time=1))
        clock.now += 1
        with pytest.raises(ZeroDivisionError):
            run(m.apply_decoherence())
        assert list(m.states) == ["bad", "later"] and not m._lock.locked()

    def test_running_sweep_removes_expired_states(self, caplog):
        async def scenario():
            m = StateManager(config(interval=0.02))
            await m.create_superposition("short", [1], ["x"], coherence_time=30)
            await m.create_superposition("long", [1], ["x"], coherence_time=60_000)
            await m.start()
            await asyncio.sleep(0.15)
            left = list(m.states)
            await m.stop()
            return m, left

        with caplog.at_level(logging.INFO, logger=LOGGER):
            m, left = run(scenario())
        assert left == ["long"]
        assert m._decoherence_task.done() and not m._decoherence_task.cancelled()
        assert caplog.messages == ["State manager started", "State manager stopped"]

    def test_interval_is_read_every_cycle(self):
        async def scenario():
            cfg = config(interval=5)
            m = StateManager(cfg)
            sweeps = []
            m.apply_decoherence = lambda: sweeps.append(time.monotonic()) or asyncio.sleep(0)
            await m.start()
            await asyncio.sleep(0.1)
            assert sweeps == []
            cfg.decoherence_check_interval = 0.01
            m._decoherence_task.cancel()
            await asyncio.sleep(0)
            await m.start()
            await asyncio.sleep(0.1)
            await m.stop()
            return sweeps

        assert len(run(scenario())) >= 3

    def test_start_stop_lifecycle(self, caplog):
        async def scenario():
            m = StateManager(config(interval=0.01))
            await m.stop()                                   # never started
            assert m._decoherence_task is None
            await m.start()
            await m.stop()                                   # before the first step
            first = m._decoherence_task
            await m.stop()                                   # a second stop
            await m.start()
            second = m._decoherence_task
            await m.start()                                  # while running: keeps the task
            assert m._decoherence_task is second and second is not first
            await m.stop()
            await asyncio.sleep(0.03)
            return first, second

        with caplog.at_level(logging.INFO, logger=LOGGER):
            first, second = run(scenario())
        assert first.cancelled() and second.done()
        assert caplog.messages == ["State manager stopped", "State manager started", "State manager stopped",
                                   "State manager stopped", "State manager started", "State manager started",
                                   "State manager stopped"]
        assert not [r for r in caplog.records if r.levelno >= logging.ERROR]

    def test_failing_cycles_are_logged_and_paced(self, caplog, monkeypatch):
        async def scenario(cfg, patch=None):
            m = StateManager(cfg)
            if patch:
                patch(m)
            await m.start()
            await asyncio.sleep(0.1)
            await m.stop()

        def failing_test(m):
            m.states["bad"] = types.SimpleNamespace(is_coherent=lambda now: 1 / 0)

        with caplog.at_level(logging.ERROR, logger=LOGGER):
            run(scenario(config(interval=0.02), failing_test))
        errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
        assert len(errors) >= 2 and set(errors) == {"Error in decoherence loop: division by zero"}
        for bad in (types.SimpleNamespace(), config(interval="5")):
            caplog.clear()
            with caplog.at_level(logging.ERROR, logger=LOGGER):
                run(asyncio.wait_for(scenario(bad), 5))      # the loop yields and stop ends it
            assert len([r for r in caplog.records if r.levelno == logging.ERROR]) == 1

    def test_coroutines_work_with_gather_and_wait_for(self, clock):
        async def scenario():
            m = StateManager(config(capacity=10))
            made = await asyncio.gather(*(m.create_superposition(f"s{i}", [i], ["x"]) for i in range(5)))
            got = await asyncio.wait_for(m.measure_with_context("s3", "x"), 1)
            return made, got, m

        made, got, m = run(scenario())
        assert [s.state_id for s in made] == [f"s{i}" for i in range(5)] and got == 3
        assert asyncio.iscoroutinefunction(StateManager.create_superposition)

    def test_module_contents(self):
        assert abrinth.logger.name == LOGGER
        m = StateManager()
        assert list(vars(m)) == ["config", "states", "_lock", "_decoherence_task"]
        assert isinstance(m._lock, asyncio.Lock) and m.states == {} and m.config is None
