"""The enhanced backend manager: registry, lazy loading, health checks, monitoring and selection."""

import asyncio
import dataclasses
import datetime
import gc
import importlib
import logging
import subprocess
import sys
import threading
import time
import warnings
import weakref

import pytest

from lumenor.backends import felmora
from lumenor.backends.felmora import (
    BackendHealth,
    BackendRegistry,
    BackendStatus,
    EnhancedBackendManager,
    create_felmora,
)
from lumenor.backends.korvain import BackendType, QuantumBackend
from lumenor.backends.lithmar import MockQuantumBackend

LOGGER = "lumenor.backends.felmora"
S = BackendStatus


@pytest.fixture
def logs(caplog):
    """The (level, message) pairs logged by the module since the test began, from any thread."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def manager():
    m = EnhancedBackendManager()
    yield m
    m.stop_health_monitoring()


class Checked:
    """A backend with a health_check probe; `on_check` runs inside the probe."""

    def __init__(self, result=True, on_check=None):
        self.result, self.on_check, self.checks, self.threads = result, on_check, 0, []

    def health_check(self):
        self.threads.append(threading.current_thread())
        self.checks += 1
        if self.on_check:
            self.on_check(self)
        return self.result


class Available:
    def __init__(self, result=True):
        self.result, self.calls = result, 0

    def is_available(self):
        self.calls += 1
        return self.result


class Capable:
    def __init__(self, max_qubits=4, backend_type=BackendType.QPU):
        self.max_qubits, self.backend_type = max_qubits, backend_type

    def get_capabilities(self):
        return type("Caps", (), {"max_qubits": self.max_qubits, "backend_type": self.backend_type})()


class Bare:
    def __init__(self, **config):
        self.config = config


class Closing(Available):
    def __init__(self, error=None):
        super().__init__()
        self.error, self.closed = error, 0

    def close(self):
        self.closed += 1
        if self.error:
            raise self.error


class AsyncClosing(Available):
    def __init__(self, error=None):
        super().__init__()
        self.error, self.closed = error, False

    async def close(self):
        await asyncio.sleep(0)
        if self.error:
            raise self.error
        self.closed = True


def raising(error):
    """A probe or hook that raises `error`."""
    def probe(*_):
        raise error
    return probe


def entry(m, name):
    return m.registry[name]


def health(m, name):
    return m.registry[name].health


class TestRecords:
    def test_status_members(self):
        assert [(s.name, s.value) for s in BackendStatus] == [
            ("UNKNOWN", "unknown"), ("INITIALIZING", "initializing"), ("HEALTHY", "healthy"),
            ("DEGRADED", "degraded"), ("UNHEALTHY", "unhealthy"), ("OFFLINE", "offline")]
        assert BackendStatus.__doc__ == "Backend health status."
        assert BackendStatus("healthy") is S.HEALTHY and S.HEALTHY != "healthy"

    def test_health_record(self):
        now = datetime.datetime.now()
        h = BackendHealth(S.HEALTHY, now, 0.5, 1, 2, 3)
        assert [f.name for f in dataclasses.fields(BackendHealth)] == [
            "status", "last_check", "response_time", "success_rate", "error_count", "total_requests", "message"]
        assert (h.message, h.success_rate, type(h.success_rate)) == ("", 1.0, float)
        assert BackendHealth.__doc__ == "Health information for a backend."
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'total_requests'"):
            BackendHealth(S.HEALTHY, now, 0.0, 1.0, 0)

    @pytest.mark.parametrize("status, available", [(S.HEALTHY, True), (S.DEGRADED, True), (S.UNKNOWN, False),
                                                   (S.INITIALIZING, False), (S.UNHEALTHY, False), (S.OFFLINE, False)])
    def test_health_availability(self, status, available):
        assert BackendHealth(status, datetime.datetime.now(), 0.0, 1.0, 0, 0).is_available() is available

    def test_registry_entry(self):
        a, b = BackendRegistry("a"), BackendRegistry("b", backend_instance=Bare())
        assert (a.backend_class, a.backend_instance, a.module_path, a.factory_function, a.health) == (None,) * 5
        assert (a.config, a.metadata, a.auto_load, a.priority) == ({}, {}, True, 100)
        assert a.config is not b.config and a.metadata is not b.metadata
        assert a.is_loaded() is False and b.is_loaded() is True
        assert BackendRegistry.__doc__ == "Registry entry for a backend."


class TestConstruction:
    def test_fresh_manager(self, logs):
        m = EnhancedBackendManager()
        assert list(vars(m)) == ["registry", "health_check_interval", "_health_monitor_thread",
                                 "_monitoring_active", "_lock"]
        assert (m.registry, m.health_check_interval, m._health_monitor_thread, m._monitoring_active) == ({}, 60, None, False)
        assert logs() == [("INFO", "EnhancedBackendManager initialized")]
        assert felmora.logger is logging.getLogger(LOGGER)

    def test_lock_is_one_non_reentrant_lock(self):
        m = EnhancedBackendManager()
        assert type(m._lock) is type(threading.Lock())
        assert m._lock.acquire(blocking=False) and not m._lock.acquire(blocking=False)
        m._lock.release()

    def test_loading_the_module_imports_nothing_else_of_the_package(self):
        code = ("import sys, lumenor.backends; before = set(sys.modules); import lumenor.backends.felmora; "
                "print(sorted(m for m in set(sys.modules) - before if m.startswith('lumenor')))")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        assert out.stdout.strip() == "['lumenor.backends.felmora']"

    def test_interval_is_an_integer(self, logs):
        assert EnhancedBackendManager(health_check_interval=30.7).health_check_interval == 30
        with pytest.raises(TypeError, match=r"^Argument 'health_check_interval' has incorrect type \(expected int, got str\)$"):
            EnhancedBackendManager("60")
        assert logs().count(("INFO", "EnhancedBackendManager initialized")) == 1


class TestArgumentChecks:
    @pytest.mark.parametrize(
        "call, argument, expected, given",
        [
            (lambda m: m.register_backend_class(1, Bare), "name", "str", "int"),
            (lambda m: m.register_backend_class("a", Bare, config=[]), "config", "dict", "list"),
            (lambda m: m.register_backend_class("a", Bare, metadata="m"), "metadata", "dict", "str"),
            (lambda m: m.register_backend_class("a", Bare, priority="high"), "priority", "int", "str"),
            (lambda m: m.register_backend_instance(None, Bare()), "name", "str", "NoneType"),
            (lambda m: m.register_backend_module("a", 5), "module_path", "str", "int"),
            (lambda m: m.register_backend_module("a", "m", factory_function=None), "factory_function", "str", "NoneType"),
            (lambda m: m.load_backend(1), "name", "str", "int"),
            (lambda m: m.unload_backend(b"x"), "name", "str", "bytes"),
            (lambda m: m.get_backend(None), "name", "str", "NoneType"),
            (lambda m: m.unregister_backend(None), "name", "str", "NoneType"),
            (lambda m: m.update_backend_stats(1, True), "name", "str", "int"),
            (lambda m: m.update_backend_stats("a", True, "1s"), "execution_time", "float", "str"),
            (lambda m: m.update_backend_stats("a", True, 1j), "execution_time", "float", "complex"),
            (lambda m: m.get_healthy_backend(5), "name", "str", "int"),
            (lambda m: m.start_health_monitoring("5"), "interval", "int", "str"),
            (lambda m: m._load_from_module("m", "f", []), "config", "dict", "list"),
            (lambda m: create_felmora([]), "backends", "dict", "list"),
            (lambda m: create_felmora(None, "x"), "health_check_interval", "int", "str"),
        ],
    )
    def test_standard_messages_before_any_change(self, manager, logs, call, argument, expected, given):
        manager.register_backend_class("a", Bare)
        before = logs()
        with pytest.raises(TypeError) as info:
            call(manager)
        assert str(info.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {given})"
        assert list(manager.registry) == ["a"] and health(manager, "a").total_requests == 0
        assert logs() == before and not manager._monitoring_active and not manager._lock.locked()

    @pytest.mark.parametrize(
        "call",
        [lambda m: m.register_backend_class("a", Bare), lambda m: m.get_backend("a"), lambda m: m.check_all_health(),
         lambda m: m.list_backends(), lambda m: m.get_healthy_backend(), lambda m: m.update_backend_stats("a", True),
         lambda m: m.unregister_backend("a")],
        ids=["register", "get", "check-all", "list", "select", "stats", "unregister"],
    )
    def test_a_registry_replaced_by_another_type_is_refused(self, manager, call):
        manager.registry = [("a", BackendRegistry("a"))]
        with pytest.raises(TypeError, match="^EnhancedBackendManager.registry must be a dict, not list$"):
            call(manager)
        assert not manager._lock.locked()


class TestRegistration:
    def test_class_registration_builds_nothing(self, manager, logs):
        manager.register_backend_class("c", Bare, priority=7.9)
        e = entry(manager, "c")
        assert (e.name, e.backend_class, e.is_loaded(), e.priority, e.auto_load) == ("c", Bare, False, 7, True)
        h = e.health
        assert (h.status, h.response_time, h.success_rate, h.error_count, h.total_requests, h.message) == (
            S.UNKNOWN, 0.0, 1.0, 0, 0, "")
        assert isinstance(h.last_check, datetime.datetime) and h.last_check.tzinfo is None
        assert logs()[-1] == ("INFO", "Registered backend class: c (priority=7)")

    @pytest.mark.parametrize("config", [None, {}], ids=["none", "empty"])
    def test_missing_configuration_calls_the_class_without_arguments(self, manager, config):
        manager.register_backend_class("c", Bare, config=config, metadata=config)
        assert entry(manager, "c").config == {} and entry(manager, "c").config is not config
        assert manager.load_backend("c").config == {}

    def test_configuration_and_metadata_are_stored_as_given(self, manager):
        config, metadata = {"shots": 10}, {"team": "q"}
        manager.register_backend_class("c", Bare, config, metadata, auto_load=0)
        e = entry(manager, "c")
        assert e.config is config and e.metadata is metadata and e.auto_load is False
        assert manager.load_backend("c").config == {"shots": 10}

    def test_instance_registration_checks_at_once(self, manager, logs):
        backend = Checked()
        manager.register_backend_instance("i", backend, metadata={"m": 1}, priority=3)
        e = entry(manager, "i")
        assert e.backend_instance is backend and e.is_loaded() and backend.checks == 1
        assert (e.config, e.metadata, e.auto_load, e.priority, e.health.status) == ({}, {"m": 1}, True, 3, S.HEALTHY)
        assert logs()[-1] == ("INFO", "Registered backend instance: i")
        before = logs()
        assert manager.load_backend("i") is backend and logs() == before and backend.checks == 1

    def test_reregistration_replaces_in_place_without_closing(self, manager):
        old = Closing()
        manager.register_backend_instance("a", old)
        manager.register_backend_class("b", Bare)
        manager.update_backend_stats("a", False)
        manager.register_backend_class("a", Bare)
        assert list(manager.registry) == ["a", "b"]
        assert entry(manager, "a").backend_class is Bare and not entry(manager, "a").is_loaded()
        assert (health(manager, "a").status, health(manager, "a").total_requests) == (S.UNKNOWN, 0)
        assert old.closed == 0


@pytest.fixture
def backend_module(tmp_path, monkeypatch):
    """A fresh importable module with the factories `create_backend` and `other`."""
    name = f"felmora_backends_{tmp_path.name}".replace("-", "_")
    (tmp_path / f"{name}.py").write_text(
        "CALLS = []\n"
        "class Backend:\n"
        "    def __init__(self, **config):\n"
        "        self.config = config\n"
        "def create_backend(**config):\n"
        "    CALLS.append(config)\n"
        "    return Backend(**config)\n"
        "def other():\n"
        "    return Backend(kind='other')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    yield name
    sys.modules.pop(name, None)


class TestModuleRegistration:
    def test_nothing_is_imported_until_the_first_load(self, manager, backend_module, logs):
        manager.register_backend_module("m", backend_module, config={"shots": 5})
        e = entry(manager, "m")
        assert backend_module not in sys.modules
        assert (e.module_path, e.config, e.backend_class, callable(e.factory_function)) == (backend_module, {"shots": 5}, None, True)
        assert logs()[-1] == ("INFO", f"Registered backend module: m from {backend_module}")
        backend = manager.load_backend("m")
        assert backend.config == {"shots": 5} and sys.modules[backend_module].CALLS == [{"shots": 5}]
        assert e.factory_function() is not backend

    @pytest.mark.parametrize("config", [None, {}], ids=["none", "empty"])
    def test_factory_without_configuration_is_called_without_arguments(self, manager, backend_module, config):
        manager.register_backend_module("m", backend_module, "other", config=config)
        assert manager.load_backend("m").config == {"kind": "other"}

    def test_each_load_after_an_unload_builds_anew(self, manager, backend_module):
        manager.register_backend_module("m", backend_module)
        first = manager.load_backend("m")
        manager.unload_backend("m")
        assert manager.load_backend("m") is not first
        assert sys.modules[backend_module].CALLS == [{}, {}]

    def test_a_module_that_cannot_be_imported(self, manager, tmp_path, backend_module, logs):
        missing = backend_module + "_later"
        manager.register_backend_module("m", missing)
        with pytest.raises(RuntimeError) as info:
            manager.load_backend("m")
        text = f"No module named '{missing}'"
        assert str(info.value) == f"Failed to load backend m: {text}"
        assert isinstance(info.value.__cause__, ModuleNotFoundError)
        assert [line for line in logs() if line[0] == "ERROR"] == [
            ("ERROR", f"Failed to load backend from {missing}.create_backend: {text}"),
            ("ERROR", f"Failed to load backend m: {text}")]
        assert (health(manager, "m").status, health(manager, "m").message) == (S.OFFLINE, text)
        assert not manager._lock.locked()
        (tmp_path / f"{missing}.py").write_text("def create_backend():\n    return 'built'\n")
        importlib.invalidate_caches()
        try:
            assert manager.load_backend("m") == "built"
        finally:
            sys.modules.pop(missing, None)

    def test_a_missing_factory(self, manager, backend_module):
        manager.register_backend_module("m", backend_module, "absent")
        with pytest.raises(RuntimeError, match=f"^Failed to load backend m: module '{backend_module}' has no attribute 'absent'$"):
            manager.load_backend("m")

    def test_load_from_module_reraises_unchanged(self, manager, logs):
        with pytest.raises(ModuleNotFoundError, match="No module named 'felmora_nowhere'"):
            manager._load_from_module("felmora_nowhere", "make", None)
        assert logs()[-1] == ("ERROR", "Failed to load backend from felmora_nowhere.make: No module named 'felmora_nowhere'")


class TestLoading:
    def test_load_builds_checks_and_logs(self, manager, logs):
        manager.register_backend_class("c", Available)
        backend = manager.load_backend("c")
        assert isinstance(backend, Available) and backend.calls == 1
        assert entry(manager, "c").backend_instance is backend and health(manager, "c").status is S.HEALTHY
        assert logs()[-2:] == [("INFO", "Loading backend: c"), ("INFO", "Successfully loaded backend: c")]

    def test_status_is_initializing_while_the_class_is_called(self, manager):
        seen = []

        class Watching:
            def __init__(self):
                seen.append(health(manager, "w").status)

        manager.register_backend_class("w", Watching)
        manager.load_backend("w")
        assert seen == [S.INITIALIZING] and health(manager, "w").status is S.HEALTHY

    def test_a_failing_constructor(self, manager, logs):
        class Broken:
            def __init__(self):
                raise ValueError("no credentials")

        manager.register_backend_class("b", Broken)
        with pytest.raises(RuntimeError) as info:
            manager.load_backend("b")
        assert str(info.value) == "Failed to load backend b: no credentials"
        assert isinstance(info.value.__cause__, ValueError)
        assert (health(manager, "b").status, health(manager, "b").message) == (S.OFFLINE, "no credentials")
        assert logs()[-1] == ("ERROR", "Failed to load backend b: no credentials")
        assert not entry(manager, "b").is_loaded() and not manager._lock.locked()

    def test_an_unloaded_instance_cannot_be_loaded_again(self, manager):
        manager.register_backend_instance("i", Bare())
        manager.unload_backend("i")
        with pytest.raises(RuntimeError, match="^Failed to load backend i: No backend_class or factory_function for i$"):
            manager.load_backend("i")
        assert health(manager, "i").status is S.OFFLINE

    def test_interruptions_pass_through_and_release_the_lock(self, manager):
        class Interrupted:
            def __init__(self):
                raise KeyboardInterrupt

        manager.register_backend_class("k", Interrupted)
        with pytest.raises(KeyboardInterrupt):
            manager.load_backend("k")
        assert not manager._lock.locked()

    def test_unregistered_names(self, manager):
        for call in (manager.load_backend, manager.get_backend):
            with pytest.raises(ValueError, match="^Backend 'x' not registered$"):
                call("x")

    def test_get_backend_loads_on_demand_unless_told_not_to(self, manager):
        manager.register_backend_class("c", Bare, auto_load=False)
        with pytest.raises(RuntimeError, match="^Backend 'c' not loaded$"):
            manager.get_backend("c", auto_load=False)
        assert not entry(manager, "c").is_loaded()
        backend = manager.get_backend("c")
        assert manager.get_backend("c", False) is backend

    def test_backend_code_may_use_the_operations_that_take_no_lock(self, manager):
        manager.register_backend_instance("ready", Bare())
        seen = {}

        class Curious:
            def __init__(self):
                seen["ready"] = manager.get_backend("ready")
                seen["listing"] = [e["name"] for e in manager.list_backends()]
                manager.update_backend_stats("ready", True, 0.5)

        manager.register_backend_class("curious", Curious)
        manager.load_backend("curious")
        assert seen == {"ready": entry(manager, "ready").backend_instance, "listing": ["ready", "curious"]}


class TestUnloading:
    def test_unload_closes_clears_and_goes_offline(self, manager, logs):
        backend = Closing()
        manager.register_backend_instance("c", backend)
        manager.update_backend_stats("c", False, 1.0)
        h = health(manager, "c")
        kept = (h.total_requests, h.error_count, h.success_rate, h.response_time, h.message, h.last_check)
        manager.unload_backend("c")
        assert backend.closed == 1 and not entry(manager, "c").is_loaded()
        assert h.status is S.OFFLINE
        assert (h.total_requests, h.error_count, h.success_rate, h.response_time, h.message, h.last_check) == kept
        assert logs()[-1] == ("INFO", "Unloaded backend: c")

    def test_a_failing_close_is_a_warning(self, manager, logs):
        manager.register_backend_instance("c", Closing(OSError("socket gone")))
        manager.unload_backend("c")
        assert logs()[-2:] == [("WARNING", "Error closing backend c: socket gone"), ("INFO", "Unloaded backend: c")]
        assert not entry(manager, "c").is_loaded()

    def test_nothing_to_unload(self, manager, logs):
        manager.register_backend_class("c", Bare)
        before = logs()
        manager.unload_backend("c")
        manager.unload_backend("zzz")
        manager.register_backend_instance("bare", Bare())
        manager.unload_backend("bare")
        assert logs()[len(before):] == [("INFO", "Registered backend instance: bare"), ("INFO", "Unloaded backend: bare")]
        assert health(manager, "c").status is S.UNKNOWN

    def test_an_asynchronous_close_runs_to_completion(self, manager, logs):
        outer = asyncio.new_event_loop()
        asyncio.set_event_loop(outer)
        try:
            backend = AsyncClosing()
            manager.register_backend_instance("a", backend)
            # Garbage of earlier tests goes first: its finalisers (unclosed files, sockets) may
            # warn of their own. What a close left unawaited warns as a RuntimeWarning.
            gc.collect()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                manager.unload_backend("a")
                gc.collect()
            unawaited = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
            assert backend.closed is True and not unawaited, unawaited
            assert asyncio.get_event_loop_policy().get_event_loop() is outer
        finally:
            asyncio.set_event_loop(None)
            outer.close()
        assert logs()[-1] == ("INFO", "Unloaded backend: a")

    def test_an_asynchronous_close_that_fails_is_logged_as_a_failure(self, manager, logs):
        manager.register_backend_instance("a", AsyncClosing(ConnectionError("session lost")))
        manager.unload_backend("a")
        assert logs()[-2:] == [("WARNING", "Error closing backend a: session lost"), ("INFO", "Unloaded backend: a")]

    def test_close_of_a_real_backend_runs(self, manager, logs):
        mock = MockQuantumBackend(name="m")
        asyncio.run(mock.initialize())
        manager.register_backend_instance("m", mock)
        manager.unload_backend("m")
        assert mock._initialized is False and logs()[-1] == ("INFO", "Unloaded backend: m")

    @pytest.mark.asyncio
    async def test_on_a_running_loop_the_close_is_scheduled_there(self, manager, logs):
        good, bad = AsyncClosing(), AsyncClosing(ConnectionError("session lost"))
        manager.register_backend_instance("good", good)
        manager.register_backend_instance("bad", bad)
        manager.unload_backend("good")
        manager.unload_backend("bad")
        assert good.closed is False and not entry(manager, "good").is_loaded()
        assert ("INFO", "Closing backend good on the running event loop") in logs()
        for _ in range(5):
            await asyncio.sleep(0)
        assert good.closed is True
        assert ("WARNING", "Error closing backend bad: session lost") in logs()
        assert not [m for lvl, m in logs() if lvl == "WARNING" and "good" in m]


class TestHealthCheck:
    @pytest.mark.parametrize(
        "backend, status, message, response_time_set",
        [
            (Checked(True), S.HEALTHY, "Health check passed", True),
            (Checked(0), S.UNHEALTHY, "Health check failed", False),
            (Available(True), S.HEALTHY, "old", True),
            (Available([]), S.OFFLINE, "old", False),
            (Capable(), S.HEALTHY, "old", True),
        ],
        ids=["health-check-passes", "health-check-fails", "available", "unavailable", "capabilities"],
    )
    def test_probe_outcomes(self, manager, monkeypatch, backend, status, message, response_time_set):
        manager.register_backend_instance("b", Bare())
        e = entry(manager, "b")
        e.backend_instance = backend
        e.health.message, e.health.response_time = "old", 9.0
        clock = iter([100.0, 100.25])
        monkeypatch.setattr(time, "time", lambda: next(clock))
        before = datetime.datetime.now()
        manager._check_backend_health("b")
        assert (e.health.status, e.health.message) == (status, message)
        assert e.health.response_time == (0.25 if response_time_set else 9.0)
        assert before <= e.health.last_check <= datetime.datetime.now()

    def test_no_probe_is_healthy_with_zero_response_time(self, manager):
        manager.register_backend_instance("b", Bare())
        e = entry(manager, "b")
        e.health.message, e.health.response_time, e.health.status = "kept", 3.0, S.UNHEALTHY
        manager._check_backend_health("b")
        assert (e.health.status, e.health.response_time, e.health.message) == (S.HEALTHY, 0.0, "kept")

    def test_health_check_is_preferred_over_the_other_probes(self, manager):
        class Both(Checked, Available):
            def __init__(self):
                Checked.__init__(self, False)
                self.calls = 0

        backend = Both()
        manager.register_backend_instance("b", backend)
        assert (backend.checks, backend.calls, health(manager, "b").status) == (1, 0, S.UNHEALTHY)

    def test_a_backend_of_the_interface_is_asked_whether_it_is_available(self, manager):
        mock = MockQuantumBackend()
        assert isinstance(mock, QuantumBackend) and not hasattr(mock, "health_check")
        manager.register_backend_instance("mock", mock)
        assert health(manager, "mock").status is S.HEALTHY

    @pytest.mark.parametrize(
        "probe, text",
        [
            (raising(ValueError("probe broke")), "probe broke"),
            (5, "'int' object is not callable"),
        ],
        ids=["raises", "not-callable"],
    )
    def test_a_failing_probe_is_recorded_not_raised(self, manager, logs, probe, text):
        backend = Bare()
        backend.health_check = probe
        manager.register_backend_instance("b", backend)
        h = health(manager, "b")
        assert (h.status, h.message) == (S.UNHEALTHY, text)
        assert logs()[-1] == ("WARNING", f"Health check failed for b: {text}")

    def test_a_base_exception_passes_and_leaves_last_check(self, manager):
        class Halt(BaseException):
            pass

        manager.register_backend_instance("b", Bare())
        e = entry(manager, "b")
        stamp = e.health.last_check
        e.backend_instance = Checked(on_check=raising(Halt()))
        with pytest.raises(Halt):
            manager._check_backend_health("b")
        assert e.health.last_check == stamp

    def test_unloaded_and_unregistered_entries(self, manager):
        manager.register_backend_class("c", Bare)
        stamp = health(manager, "c").last_check
        manager._check_backend_health("c")
        manager._check_backend_health("zzz")
        assert (health(manager, "c").status, health(manager, "c").last_check) == (S.OFFLINE, stamp)
        assert list(manager.registry) == ["c"]

    @pytest.mark.parametrize("result, status", [(True, S.HEALTHY), (False, S.UNHEALTHY)])
    def test_an_asynchronous_probe_is_awaited_when_no_loop_runs(self, manager, result, status):
        class AsyncChecked:
            async def health_check(self):
                await asyncio.sleep(0)
                return result

        manager.register_backend_instance("a", AsyncChecked())
        assert health(manager, "a").status is status

    @pytest.mark.asyncio
    async def test_an_asynchronous_probe_on_a_running_loop_fails_the_check(self, manager, logs):
        class AsyncChecked:
            runs = 0

            async def health_check(self):
                AsyncChecked.runs += 1
                return True

        text = "health_check() returned an awaitable, which cannot be awaited on the thread of a running event loop"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            manager.register_backend_instance("a", AsyncChecked())
            gc.collect()
        assert (health(manager, "a").status, health(manager, "a").message) == (S.UNHEALTHY, text)
        assert logs()[-1] == ("WARNING", f"Health check failed for a: {text}")
        assert AsyncChecked.runs == 0 and not caught


class TestCheckAll:
    def test_checks_loaded_entries_only(self, manager):
        manager.register_backend_class("lazy", Bare)
        backend = Checked()
        manager.register_backend_instance("ready", backend)
        manager.check_all_health()
        assert backend.checks == 2 and health(manager, "lazy").status is S.UNKNOWN

    def test_an_entry_removed_during_the_sweep_is_skipped(self, manager):
        armed = []
        remover = Checked(on_check=lambda _: armed and manager.unregister_backend("b"))
        b, c = Checked(), Checked()
        manager.register_backend_instance("a", remover)
        manager.register_backend_instance("b", b)
        manager.register_backend_instance("c", c)
        armed.append(True)
        manager.check_all_health()
        assert list(manager.registry) == ["a", "c"]
        assert (remover.checks, b.checks, c.checks) == (2, 1, 2)


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


def monitor_lines(logs):
    return [m for _, m in logs() if m.startswith("Health monitoring")]


class TestMonitoring:
    @pytest.mark.parametrize("interval", [None, 0])
    def test_default_interval_and_a_prompt_stop(self, manager, logs, interval):
        backend = Checked()
        manager.register_backend_instance("b", backend)
        manager.start_health_monitoring(interval)
        thread = manager._health_monitor_thread
        assert manager._monitoring_active and isinstance(thread, threading.Thread) and thread.daemon
        wait_for(lambda: backend.checks == 2)
        assert backend.threads[-1] is thread
        manager.stop_health_monitoring()
        # The interval is 60 s and the stop waits at most 5 s: the thread has ended only if the
        # stop woke it.
        assert not thread.is_alive() and manager._health_monitor_thread is thread
        assert not manager._monitoring_active
        assert monitor_lines(logs) == ["Health monitoring started (interval=60s)", "Health monitoring stopped",
                                       "Health monitoring stopped"]

    @pytest.mark.parametrize(
        "configured, interval",
        [(60, -1), (0, None), (0, 0), (-3, None)],
    )
    def test_disabled(self, logs, configured, interval):
        m = EnhancedBackendManager(health_check_interval=configured)
        m.start_health_monitoring(interval)
        assert (m._monitoring_active, m._health_monitor_thread) == (False, None)
        assert logs()[-1] == ("INFO", "Health monitoring disabled (interval <= 0)")

    def test_given_interval_overrides_and_is_truncated(self, logs):
        m = EnhancedBackendManager(health_check_interval=-5)
        m.start_health_monitoring(2.9)
        try:
            wait_for(lambda: "Health monitoring started (interval=2s)" in monitor_lines(logs))
        finally:
            m.stop_health_monitoring()

    def test_second_start_warns_and_second_stop_is_silent(self, manager, logs):
        manager.start_health_monitoring(30)
        thread = manager._health_monitor_thread
        manager.start_health_monitoring(30)
        assert ("WARNING", "Health monitoring already active") in logs() and manager._health_monitor_thread is thread
        manager.stop_health_monitoring()
        count = len(logs())
        manager.stop_health_monitoring()
        assert len(logs()) == count

    def test_cycles_repeat_on_the_interval(self, manager):
        backend = Checked()
        manager.register_backend_instance("b", backend)
        manager.start_health_monitoring(1)
        wait_for(lambda: backend.checks >= 3)
        manager.stop_health_monitoring()
        assert set(backend.threads[1:]) == {manager._health_monitor_thread}

    def test_a_failed_cycle_is_logged_and_the_loop_goes_on(self, manager, logs):
        cycles = []

        def sweep():
            cycles.append(1)
            if len(cycles) == 1:
                raise RuntimeError("sweep failed")

        manager.check_all_health = sweep
        manager.start_health_monitoring(1)
        wait_for(lambda: len(cycles) >= 2)
        manager.stop_health_monitoring()
        assert logs().count(("ERROR", "Error in health monitoring: sweep failed")) == 1

    def test_a_base_exception_ends_the_thread_and_leaves_the_flag(self, manager, logs, monkeypatch):
        class Halt(BaseException):
            pass

        crashed = []
        monkeypatch.setattr(threading, "excepthook", lambda args: crashed.append(args.exc_type))

        manager.check_all_health = raising(Halt())
        manager.start_health_monitoring(1)
        manager._health_monitor_thread.join(10)
        assert crashed == [Halt] and manager._monitoring_active is True
        assert "Health monitoring stopped" not in monitor_lines(logs)
        manager.start_health_monitoring(1)
        assert logs()[-1] == ("WARNING", "Health monitoring already active")
        manager.stop_health_monitoring()
        assert manager._monitoring_active is False and logs()[-1] == ("INFO", "Health monitoring stopped")

    def test_a_stopped_loop_ends_even_when_monitoring_restarts(self, manager, logs):
        backend = Checked()
        manager.register_backend_instance("b", backend)
        manager.start_health_monitoring(60)
        wait_for(lambda: backend.checks == 2)
        first = manager._health_monitor_thread
        manager.stop_health_monitoring()
        manager.start_health_monitoring(60)
        second = manager._health_monitor_thread
        wait_for(lambda: backend.checks == 3)
        assert second is not first and not first.is_alive() and second.is_alive()
        manager.stop_health_monitoring()
        assert not second.is_alive()
        assert monitor_lines(logs).count("Health monitoring started (interval=60s)") == 2

    def test_shutdown_stops_monitoring_and_unloads(self, manager, logs):
        closing = Closing()
        manager.register_backend_instance("c", closing)
        manager.register_backend_class("lazy", Bare)
        manager.start_health_monitoring(60)
        thread = manager._health_monitor_thread
        manager.shutdown()
        assert not thread.is_alive() and manager._monitoring_active is False
        assert list(manager.registry) == ["c", "lazy"] and closing.closed == 1
        assert not any(e.is_loaded() for e in manager.registry.values())
        assert ("INFO", "Shutting down EnhancedBackendManager") in logs()
        assert manager.load_backend("lazy") is not None


def new_monitors(before):
    return [t for t in threading.enumerate() if t.name == "lumenor-health-monitor" and t.ident not in before]


class TestDroppedManagers:
    """A manager dropped while it monitors, without stop_health_monitoring(), ends its monitor."""

    @pytest.mark.parametrize("in_cycle", [False, True], ids=["freed-at-once", "collected-in-a-cycle"])
    def test_dropped_between_rounds(self, logs, in_cycle):
        before = {t.ident for t in threading.enumerate()}
        backend = Checked()
        m = EnhancedBackendManager()
        m.register_backend_instance("b", backend)
        if in_cycle:  # the module factory refers back to the manager
            m.register_backend_module("m", "lumenor_no_such_module")
        m.start_health_monitoring(60)
        wait_for(lambda: backend.checks == 2)
        assert len(new_monitors(before)) == 1
        del m
        gc.collect()
        wait_for(lambda: not new_monitors(before), timeout=5.0)
        assert backend.checks == 2
        assert monitor_lines(logs) == ["Health monitoring started (interval=60s)", "Health monitoring stopped"]

    def test_dropped_during_a_check_ends_on_its_own_thread(self, logs, monkeypatch):
        unraisable = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_value))
        before = {t.ident for t in threading.enumerate()}
        entered, released = threading.Event(), threading.Event()

        def block(backend):
            if backend.checks == 2:
                entered.set()
                released.wait(10)

        backend = Checked(on_check=block)
        m = EnhancedBackendManager()
        m.register_backend_instance("b", backend)
        m.start_health_monitoring(60)
        entered.wait(10)
        del m
        gc.collect()
        # The monitor holds the manager for the round: it lets the last reference go itself.
        released.set()
        wait_for(lambda: not new_monitors(before), timeout=5.0)
        assert unraisable == [] and backend.checks == 2
        assert monitor_lines(logs)[-1] == "Health monitoring stopped"


class TestStatistics:
    @pytest.mark.parametrize(
        "start, success, reports, rate, status",
        [
            (1.0, False, 2, 0.81, S.HEALTHY),
            (1.0, False, 3, 0.729, S.DEGRADED),
            (1.0, False, 7, 0.4782969, S.UNHEALTHY),
            (0.0, True, 6, 0.468559, S.UNHEALTHY),
            (0.0, True, 7, 0.5217031, S.DEGRADED),
            (0.0, True, 16, 0.8146979811, S.DEGRADED),
        ],
        ids=["two-failures", "third-failure", "seventh-failure", "six-successes", "seven-successes",
             "sixteen-successes"],
    )
    def test_running_success_rate_and_status(self, manager, start, success, reports, rate, status):
        manager.register_backend_instance("b", Bare())
        h = health(manager, "b")
        h.success_rate = start
        h.status = S.HEALTHY if start >= 0.8 else S.UNHEALTHY
        for _ in range(reports):
            manager.update_backend_stats("b", success)
        assert h.success_rate == pytest.approx(rate, abs=1e-9) and h.status is status
        assert (h.total_requests, h.error_count) == (reports, 0 if success else reports)

    @pytest.mark.parametrize(
        "start, rate, before, after",
        [
            (0.5555555555555556, 0.5, S.UNKNOWN, S.DEGRADED),
            (0.888888888888889, 0.8, S.UNKNOWN, S.UNKNOWN),
            (0.888888888888889, 0.8, S.OFFLINE, S.OFFLINE),
        ],
        ids=["0.5-is-degraded", "0.8-leaves-unknown", "0.8-leaves-offline"],
    )
    def test_thresholds_are_strict(self, manager, start, rate, before, after):
        manager.register_backend_class("c", Bare)
        h = health(manager, "c")
        h.success_rate, h.status = start, before
        manager.update_backend_stats("c", False)
        assert h.success_rate == rate and h.status is after

    def test_only_a_health_check_restores_healthy(self, manager):
        manager.register_backend_instance("b", Bare())
        for _ in range(3):
            manager.update_backend_stats("b", False)
        for _ in range(30):
            manager.update_backend_stats("b", True)
        assert health(manager, "b").success_rate > 0.9 and health(manager, "b").status is S.DEGRADED
        manager.check_all_health()
        assert health(manager, "b").status is S.HEALTHY

    @pytest.mark.parametrize("execution_time, expected", [(2.0, 0.2), (2, 0.2), (None, 0.0)])
    def test_response_time(self, manager, execution_time, expected):
        manager.register_backend_class("c", Bare)
        manager.update_backend_stats("c", "yes", execution_time)
        h = health(manager, "c")
        assert h.response_time == expected and type(h.response_time) is float and h.error_count == 0

    def test_unknown_entries_are_judged_too(self, manager):
        manager.register_backend_class("c", Bare)
        manager.update_backend_stats("c", [], 0.1)
        manager.update_backend_stats("c", 0)
        manager.update_backend_stats("c", None)
        h = health(manager, "c")
        assert (h.status, h.error_count, h.total_requests) == (S.DEGRADED, 3, 3) and h.is_available()

    def test_unregistered_name_changes_nothing(self, manager, logs):
        before = logs()
        manager.update_backend_stats("zzz", False, 1.0)
        assert manager.registry == {} and logs() == before

    def test_concurrent_reports_lose_nothing(self, manager):
        manager.register_backend_instance("b", Bare())
        start = threading.Barrier(8)

        def report(success):
            start.wait()
            for _ in range(2000):
                manager.update_backend_stats("b", success, 1.0)

        threads = [threading.Thread(target=report, args=(i % 2 == 0,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        h = health(manager, "b")
        assert (h.total_requests, h.error_count) == (16000, 8000)
        assert h.response_time == pytest.approx(1.0)


class TestSelection:
    def test_by_name_loads_on_demand(self, manager):
        manager.register_backend_class("c", Available)
        backend = manager.get_healthy_backend("c")
        assert isinstance(backend, Available) and entry(manager, "c").backend_instance is backend

    @pytest.mark.parametrize(
        "backend, rate, minimum, message",
        [
            (Available(False), 1.0, 0.8, "Backend 'b' is not healthy (status=offline)"),
            (Checked(False), 1.0, 0.8, "Backend 'b' is not healthy (status=unhealthy)"),
            (Bare(), 0.795, 0.8, "Backend 'b' success rate too low: 0.80"),
            (Bare(), 0.85, 0.9, "Backend 'b' success rate too low: 0.85"),
        ],
    )
    def test_by_name_refusals(self, manager, backend, rate, minimum, message):
        manager.register_backend_instance("b", backend)
        health(manager, "b").success_rate = rate
        with pytest.raises(RuntimeError) as info:
            manager.get_healthy_backend("b", min_success_rate=minimum)
        assert str(info.value) == message

    def test_by_name_rate_equal_to_the_minimum_passes(self, manager):
        backend = Bare()
        manager.register_backend_instance("b", backend)
        health(manager, "b").success_rate = 0.8
        assert manager.get_healthy_backend("b") is backend
        with pytest.raises(ValueError, match="^Backend 'x' not registered$"):
            manager.get_healthy_backend("x")

    def test_by_name_an_entry_removed_after_the_fetch_is_not_registered(self):
        class Racing(EnhancedBackendManager):
            def get_backend(self, name, auto_load=True):
                backend = super().get_backend(name, auto_load)
                self.unregister_backend(name)
                return backend

        m = Racing()
        m.register_backend_instance("b", Bare())
        with pytest.raises(ValueError, match="^Backend 'b' not registered$"):
            m.get_healthy_backend("b")

    @pytest.mark.parametrize(
        "candidates, winner",
        [
            ([("a", 100, 1.0), ("b", 10, 0.85)], "b"),
            ([("a", 50, 0.9), ("b", 50, 0.95)], "b"),
            ([("a", 50, 0.9), ("b", 50, 0.9)], "a"),
            ([("a", 50, 0.79), ("b", 90, 0.8)], "b"),
        ],
        ids=["lower-priority-number-wins", "then-higher-rate", "then-first-registered", "rate-below-minimum-out"],
    )
    def test_best_available(self, manager, logs, candidates, winner):
        backends = {}
        for name, priority, rate in candidates:
            backends[name] = Bare()
            manager.register_backend_instance(name, backends[name], priority=priority)
            health(manager, name).success_rate = rate
        assert manager.get_healthy_backend() is backends[winner]
        priority, rate = next((p, r) for n, p, r in candidates if n == winner)
        assert logs()[-1] == ("INFO", f"Selected healthy backend: {winner} (priority={priority}, success_rate={rate:.2f})")

    @pytest.mark.parametrize("name", [None, ""])
    def test_nothing_healthy(self, manager, name):
        manager.register_backend_class("lazy", Bare)
        manager.register_backend_instance("off", Available(False))
        with pytest.raises(RuntimeError, match="^No healthy backends available$"):
            manager.get_healthy_backend(name)
        assert not entry(manager, "lazy").is_loaded()

    def test_a_degraded_unloaded_winner_is_loaded(self, manager, logs):
        manager.register_backend_class("c", Bare, priority=1)
        for _ in range(3):
            manager.update_backend_stats("c", False)
        backend = manager.get_healthy_backend(min_success_rate=0.7)
        assert entry(manager, "c").backend_instance is backend
        assert ("INFO", "Selected healthy backend: c (priority=1, success_rate=0.73)") in logs()


class TestListing:
    def test_empty(self, manager):
        assert manager.list_backends() == []

    def test_entries(self, manager):
        metadata = {"region": "eu"}
        manager.register_backend_class("lazy", Bare, metadata=metadata, auto_load=False, priority=5)
        manager.register_backend_instance("qpu", Capable(11, BackendType.QPU))
        manager.register_backend_instance("odd", Capable(2, "custom"))
        listing = manager.list_backends()
        assert [list(e) for e in listing] == [
            ["name", "loaded", "priority", "auto_load", "metadata", "health"],
            ["name", "loaded", "priority", "auto_load", "metadata", "health", "max_qubits", "backend_type"],
            ["name", "loaded", "priority", "auto_load", "metadata", "health", "max_qubits", "backend_type"]]
        lazy, qpu, odd = listing
        assert (lazy["name"], lazy["loaded"], lazy["priority"], lazy["auto_load"]) == ("lazy", False, 5, False)
        assert lazy["metadata"] is metadata
        h = health(manager, "lazy")
        assert lazy["health"] == {"status": "unknown", "last_check": h.last_check.isoformat(), "response_time": 0.0,
                                  "success_rate": 1.0, "error_count": 0, "total_requests": 0, "message": ""}
        assert list(lazy["health"]) == ["status", "last_check", "response_time", "success_rate", "error_count",
                                        "total_requests", "message"]
        assert (qpu["loaded"], qpu["max_qubits"], qpu["backend_type"]) == (True, 11, "qpu")
        assert (odd["max_qubits"], odd["backend_type"]) == (2, "custom")

    def test_last_check_text(self, manager):
        manager.register_backend_class("c", Bare)
        for stamp, text in [(datetime.datetime(2024, 5, 1, 12, 30, 5, 120), "2024-05-01T12:30:05.000120"),
                            (datetime.datetime(2024, 5, 1, 12, 30, 5), "2024-05-01T12:30:05")]:
            health(manager, "c").last_check = stamp
            assert manager.list_backends()[0]["health"]["last_check"] == text

    def test_capability_failures_only_drop_keys(self, manager):
        class Broken:
            def get_capabilities(self):
                raise ConnectionError("offline")

        class NoType:
            def get_capabilities(self):
                return type("Caps", (), {"max_qubits": 3})()

        manager.register_backend_instance("broken", Broken())
        manager.register_backend_instance("notype", NoType())
        broken, notype = manager.list_backends()
        assert "max_qubits" not in broken and "backend_type" not in broken
        assert notype["max_qubits"] == 3 and "backend_type" not in notype

    def test_changing_the_listed_metadata_changes_the_entry(self, manager):
        manager.register_backend_instance("b", Bare(), metadata={"a": 1})
        manager.list_backends()[0]["metadata"]["b"] = 2
        assert entry(manager, "b").metadata == {"a": 1, "b": 2}


class TestUnregistration:
    def test_unloads_then_removes(self, manager, logs):
        closing = Closing()
        manager.register_backend_instance("c", closing)
        manager.unregister_backend("c")
        assert closing.closed == 1 and manager.registry == {}
        assert logs()[-2:] == [("INFO", "Unloaded backend: c"), ("INFO", "Unregistered backend: c")]

    def test_unknown_name(self, manager, logs):
        before = logs()
        manager.unregister_backend("zzz")
        assert logs() == before


class TestFactory:
    @pytest.mark.parametrize("backends", [None, {}])
    def test_empty(self, backends):
        m = create_felmora(backends)
        assert isinstance(m, EnhancedBackendManager) and m.registry == {}
        assert (m._monitoring_active, m._health_monitor_thread, m.health_check_interval) == (False, None, 60)

    def test_classes_and_instances(self):
        backend = Checked()
        m = create_felmora({"cls": Bare, "obj": backend}, health_check_interval=5)
        assert m.health_check_interval == 5 and list(m.registry) == ["cls", "obj"]
        assert entry(m, "cls").backend_class is Bare and health(m, "cls").status is S.UNKNOWN
        assert entry(m, "obj").backend_instance is backend and backend.checks == 1
        assert (entry(m, "cls").priority, entry(m, "cls").auto_load, entry(m, "cls").config) == (100, True, {})

    def test_a_failing_registration_propagates(self):
        with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
            create_felmora({"ok": Bare, 1: Bare})


class TestLifetime:
    def test_a_dropped_manager_is_collected(self, backend_module):
        m = EnhancedBackendManager(health_check_interval=1)
        m.register_backend_module("m", backend_module)
        m.load_backend("m")
        m.start_health_monitoring()
        m.stop_health_monitoring()
        ref = weakref.ref(m)
        del m
        gc.collect()
        assert ref() is None


class TestThreads:
    def test_two_threads_loading_one_backend_build_it_once(self, manager):
        built, entered, proceed = [], threading.Event(), threading.Event()

        class Slow:
            def __init__(self):
                built.append(self)
                entered.set()
                assert proceed.wait(10)

        manager.register_backend_class("slow", Slow)
        results = []
        first = threading.Thread(target=lambda: results.append(manager.get_backend("slow")))
        first.start()
        assert entered.wait(10)
        second = threading.Thread(target=lambda: results.append(manager.get_backend("slow")))
        second.start()
        time.sleep(0.2)  # lets the second thread reach the lock while the first one builds
        proceed.set()
        first.join(10)
        second.join(10)
        assert len(built) == 1 and results == [built[0], built[0]]

    def test_waiting_for_the_lock_lets_other_threads_run(self, manager):
        done = threading.Event()
        manager._lock.acquire()
        try:
            waiter = threading.Thread(target=lambda: (manager.register_backend_class("a", Bare), done.set()))
            waiter.start()
            assert not done.wait(0.2), "registration went ahead without the lock"
            assert sum(range(10_000)) == 49_995_000  # this thread still runs Python code
        finally:
            manager._lock.release()
        assert done.wait(10)
        waiter.join(10)
        assert list(manager.registry) == ["a"]

    def test_registry_changes_beside_readers(self, manager):
        errors, stop = [], threading.Event()

        def churn(prefix):
            try:
                for i in range(200):
                    name = f"{prefix}{i % 5}"
                    manager.register_backend_instance(name, Checked())
                    manager.update_backend_stats(name, i % 3 != 0, 0.01)
                    manager.unregister_backend(name)
            except Exception as exc:  # reported below
                errors.append(exc)

        def read():
            while not stop.is_set():
                try:
                    manager.check_all_health()
                    manager.list_backends()
                    try:
                        manager.get_healthy_backend(min_success_rate=0.0)
                    except (RuntimeError, ValueError):
                        pass  # nothing registered at that moment, or removed before the fetch
                except Exception as exc:
                    errors.append(exc)

        reader = threading.Thread(target=read)
        reader.start()
        writers = [threading.Thread(target=churn, args=(p,)) for p in "abc"]
        for t in writers:
            t.start()
        for t in writers:
            t.join()
        stop.set()
        reader.join()
        assert errors == [] and manager.registry == {}


# A program whose interpreter takes a while to finalise (an object's __del__ runs for 1.5 s at
# module teardown), so that a monitor on a 1 s interval wakes while it finalises: from its sleep
# between rounds, or from a sleep in Python code that its health check calls.
SLOW_EXIT = """
import time, types
from lumenor.backends.felmora import EnhancedBackendManager

# The backend's code lives apart from this module, whose objects the interpreter frees while it
# finalises: what the monitor holds keeps nothing of them alive.
backends = types.ModuleType("backends")
exec("import time\\nclass Backend:\\n    def is_available(self):\\n        time.sleep(CHECK)\\n        return True\\n",
     backends.__dict__)

class SlowToFree:
    def __del__(self):
        print("finalising", flush=True)
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            time.sleep(0.05)

manager = EnhancedBackendManager(health_check_interval=1)
manager.register_backend_instance("b", backends.Backend())
manager.start_health_monitoring(1)
slow = SlowToFree()
time.sleep(0.2)
print("leaving", flush=True)
"""


@pytest.mark.parametrize("check_seconds", [0, 0.5])
def test_a_running_monitor_lets_the_interpreter_exit(check_seconds):
    done = subprocess.run([sys.executable, "-c", SLOW_EXIT.replace("CHECK", str(check_seconds))],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "leaving\nfinalising\n"), done.stderr[-2000:]
    assert "leaked" not in done.stderr and "FATAL" not in done.stderr, done.stderr[-2000:]
