"""The binding kit as Python code sees it, through its self-test module."""

import abc
import asyncio
import dataclasses
import enum
import gc
import inspect
import logging
import os
import pickle
import re
import sys
import threading
import time
import types
from collections import OrderedDict

import pytest

import lumenor._kit.selftest as kit


class TestArgumentChecks:
    GOOD = dict(count=1, ratio=0.5, name="n", options={}, items=[], tags=set())

    @pytest.mark.parametrize(
        "name, value, expected",
        [
            ("count", "3", "int"),
            ("count", None, "int"),
            ("count", [1], "int"),
            ("count", 1j, "int"),
            ("name", 3, "str"),
            ("name", None, "str"),
            ("options", [], "dict"),
            ("options", __import__("collections").OrderedDict(), "dict"),
            ("items", (1, 2), "list"),
            ("tags", frozenset(), "set"),
            ("label", 5, "str"),
        ],
        ids=lambda v: repr(v)[:20],
    )
    def test_wrong_kind_names_argument_and_types(self, name, value, expected):
        args = dict(self.GOOD, **{name: value})
        with pytest.raises(TypeError) as info:
            kit.check_args(**args)
        given = type(value).__name__
        assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"

    @pytest.mark.parametrize(
        "value, expected",
        [(3, 3), (True, 1), (2.9, 2), (-2.9, -2), (2**80, 2**80), (__import__("numpy").int64(7), 7),
         (__import__("numpy").float32(3.5), 3), (__import__("fractions").Fraction(7, 2), 3)],
        ids=repr,
    )
    def test_integer_accepts_any_real_number(self, value, expected):
        result = kit.convert_int(value)
        assert result == expected and type(result) is int

    @pytest.mark.parametrize(
        "value, expected",
        [(5, 5), (-5, -5), (2**63 - 1, 2**63 - 1), (2**63, 2**63 - 1), (10**30, 2**63 - 1),
         (-(2**63), -(2**63)), (-(10**30), -(2**63)), (1e300, 2**63 - 1)],
        ids=repr,
    )
    def test_counts_saturate_to_the_int64_range(self, value, expected):
        assert kit.clamp_int(value) == expected

    @pytest.mark.parametrize(
        "value",
        [0.0, -0.0, 1.0, 0.1, -2.5, 1e16, 9999999999999998.0, 1e-4, 0.00012345, 1e-5, 123456789.125, 5e-324,
         1.7976931348623157e308, float("nan"), float("inf"), float("-inf"), 1 / 3, 2**53 + 0.0],
        ids=repr,
    )
    def test_float_text_is_the_interpreters_repr(self, value):
        assert kit.float_repr(value) == repr(value)
        # A float32 is written with its own shortest digits, in the interpreter's layout.
        np = __import__("numpy")
        single, text = np.float32(value), kit.float32_repr(value)
        assert text == repr(float(text))
        assert np.float32(float(text)) == single or (np.isnan(single) and text == "nan")
        assert len(text.lstrip("-").split("e")[0].replace(".", "").strip("0")) <= 9

    @pytest.mark.parametrize(
        "value",
        [
            {"a": [1, 2.5, None, True, False], "b": {}, "c": [], "d": {"x": (1, 2)}},
            [float("nan"), float("inf"), float("-inf"), 0.0, -0.0, 1e-05, 1.5e16, 2**70, -7],
            ["caf\u00e9 \U0001f600 \x7f \x00 \"q\" \\ \b\f\n\r\t"],
            {1: "int", 2.5: "float", True: "bool", None: "none", float("nan"): "nan"},
            [],
            {},
            "plain",
        ],
        ids=repr,
    )
    def test_json_text_is_json_dumps(self, value):
        import json

        np = __import__("numpy")
        assert kit.json_text(value) == json.dumps(value, indent=2)
        assert kit.json_text([np.float64(0.75)], 4) == json.dumps([np.float64(0.75)], indent=4)

    @pytest.mark.parametrize(
        "value, error, message",
        [
            ([__import__("numpy").float32(0.75)], TypeError, "Object of type float32 is not JSON serializable"),
            ({(1, 2): 0}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
            ({"s": {1}}, TypeError, "Object of type set is not JSON serializable"),
        ],
    )
    def test_json_text_refuses_what_json_refuses(self, value, error, message):
        import json

        with pytest.raises(error, match=message):
            json.dumps(value, indent=2)
        with pytest.raises(error, match=message):
            kit.json_text(value)

    def test_json_text_detects_cycles(self):
        loop = []
        loop.append(loop)
        with pytest.raises(ValueError, match="Circular reference detected"):
            kit.json_text(loop)

    @pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
    def test_integer_refuses_non_finite_floats(self, value, error):
        with pytest.raises(error):
            kit.convert_int(value)

    def test_float_accepts_numbers_and_refuses_text_with_interpreter_message(self):
        assert kit.convert_float(2) == 2.0 and kit.convert_float(True) == 1.0
        with pytest.raises(TypeError, match="must be real number, not str"):
            kit.convert_float("1.0")

    def test_defaults_and_none(self):
        assert kit.check_args(**self.GOOD) == (None, 1000)
        assert kit.check_args(**self.GOOD, label="x", shots=5.5) == ("x", 5)

    def test_annotations_name_the_types_the_parameters_take(self):
        # what type checkers and stubs read: each checked parameter's type, None where it is taken
        assert kit.check_args.__annotations__ == {
            "count": "int", "ratio": "float", "name": "str", "options": "dict", "items": "list",
            "tags": "set", "label": "str | None", "shots": "int", "return": "tuple"}
        assert kit.convert_float.__annotations__ == {"value": "float", "return": "float"}
        assert kit.clamp_int.__annotations__ == {"value": "int", "return": "int"}
        assert "cls" not in kit.type_lookup.__annotations__  # unchecked: any object

    def test_missing_and_unknown_arguments_are_type_errors(self):
        with pytest.raises(TypeError):
            kit.check_args(count=1)
        with pytest.raises(TypeError):
            kit.check_args(**self.GOOD, bogus=1)


class TestRecords:
    def test_construction_positional_keyword_and_fresh_defaults(self):
        a = kit.Point(1)
        b = kit.Point(x=1, y=2)
        assert (a.x, a.y, a.tags, a.meta, a.label) == (1, 0.0, [], {}, None)
        assert b.y == 2.0 and type(b.y) is float
        a.tags.append("t")
        assert b.tags == [] and kit.Point(3).tags == []
        assert a.meta is not b.meta

    def test_is_a_real_dataclass(self):
        p = kit.Point(1, 2.0, ["a"], {"k": 1}, "lbl")
        assert dataclasses.is_dataclass(p)
        assert [f.name for f in dataclasses.fields(p)] == ["x", "y", "tags", "meta", "label"]
        assert dataclasses.asdict(p) == {"x": 1, "y": 2.0, "tags": ["a"], "meta": {"k": 1}, "label": "lbl"}
        q = dataclasses.replace(p, x=5)
        assert q.x == 5 and q.tags == ["a"]
        assert repr(kit.Point(1)) == "Point(x=1, y=0.0, tags=[], meta={}, label=None)"

    def test_equality_by_fields(self):
        assert kit.Point(1, 2.0) == kit.Point(x=1, y=2)
        assert kit.Point(1) != kit.Point(2)

    def test_own_methods_are_cpp(self):
        assert kit.Point(3, -1.5).norm1() == 4.5

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "missing 1 required positional argument: 'x'"),
            ((1,), {"z": 1}, "unexpected keyword argument 'z'"),
            ((1,), {"x": 2}, "multiple values for argument 'x'"),
            ((1, 2, [], {}, None, 6), {}, "takes from 2 to 6 positional arguments but 7 were given"),
            (("1",), {}, "Argument 'x' has incorrect type (expected int, got str)"),
            ((1, 2.0, ()), {}, "Argument 'tags' has incorrect type (expected list, got tuple)"),
            ((1,), {"label": 3}, "Argument 'label' has incorrect type (expected str, got int)"),
        ],
    )
    def test_bad_construction(self, args, kwargs, message):
        with pytest.raises(TypeError, match=__import__("re").escape(message)):
            kit.Point(*args, **kwargs)

    def test_pickles(self):
        p = kit.Point(1, 2.0, ["a"])
        assert pickle.loads(pickle.dumps(p)) == p


class TestEnums:
    def test_real_enum_with_string_values(self):
        assert issubclass(kit.Color, enum.Enum)
        assert [m.name for m in kit.Color] == ["RED", "GREEN"]
        assert kit.Color("red") is kit.Color.RED and kit.Color["GREEN"] is kit.Color.GREEN
        assert str(kit.Color.RED) == "Color.RED"
        assert kit.Color.RED != "red"

    def test_aliases_and_cpp_side_lookup(self):
        assert kit.Color.CRIMSON is kit.Color.RED
        assert kit.color_value(kit.Color.GREEN) == "green"
        assert kit.color_value("green") == "<not a Color>"

    def test_picklable(self):
        assert pickle.loads(pickle.dumps(kit.Color.GREEN)) is kit.Color.GREEN


class TestClasses:
    def test_abstract_operations_block_instantiation(self):
        assert isinstance(kit.Shape, abc.ABCMeta)
        with pytest.raises(TypeError, match="abstract"):
            kit.Shape()

        class Partial(kit.Shape):
            def area(self):
                return 2.0

        with pytest.raises(TypeError, match="grow"):
            Partial()

        class Square(Partial):
            async def grow(self):
                return None

        assert Square().describe() == "area 2.00"
        assert asyncio.iscoroutinefunction(kit.Shape.grow)

    def test_cpp_methods_on_a_standard_library_base(self):
        worker = kit.Worker(100)
        assert isinstance(worker, threading.Thread)
        worker.start()
        worker.join(5)
        assert worker.total == 5050

    def test_exception_subclass(self):
        with pytest.raises(ValueError) as info:
            raise kit.KitError("bad")
        assert info.value.hint() == "see bad"

    def test_slot_fields(self):
        c = kit.Counter(2)
        assert (c.advance(), c.advance(), c.count, c.direct()) == (2, 4, 4, True)
        c.step = 10
        c.extra = "own attribute"
        assert c.advance() == 14 and c.extra == "own attribute"

        class Doubled(kit.Counter):
            @property
            def step(self):
                return 100

            @step.setter
            def step(self, value):
                pass

        d = Doubled()
        assert (d.advance(), d.direct()) == (100, False)
        c.restart(), d.restart()
        assert (c.count, d.count) == (0, 0)
        del c.count
        with pytest.raises(AttributeError):
            c.advance()
        with pytest.raises(AttributeError):
            kit.Counter.advance(object())

    def test_context_managers(self):
        with kit.Resource() as r:
            pass
        assert r.events == ["enter", "exit"]
        with pytest.raises(KeyError):
            with kit.Resource() as r2:
                raise KeyError
        assert r2.events == ["enter", "exit with error"]

        async def use():
            async with kit.AsyncResource() as a:
                pass
            return a.events

        assert asyncio.run(use()) == ["aenter", "aexit"]


class TestCoroutines:
    def test_is_a_coroutine_for_asyncio(self):
        coro = kit.echo(1)
        assert asyncio.iscoroutine(coro) and asyncio.iscoroutinefunction(kit.echo)
        assert asyncio.run(coro) == 1

    @pytest.mark.asyncio
    async def test_awaits_python_awaitables(self):
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_later(0.01, future.set_result, "future")
        assert await kit.await_value(future) == "future"
        assert await kit.await_value(asyncio.sleep(0.01, "sleep")) == "sleep"
        assert await kit.await_value(asyncio.to_thread(lambda: "thread")) == "thread"
        assert await kit.nested("x") == ("x", "second")
        assert await asyncio.gather(kit.echo(1), kit.sleep_then(0.01, 2, []), kit.await_value(kit.echo(3))) == [1, 2, 3]
        assert await asyncio.create_task(kit.echo("task")) == "task"

    @pytest.mark.asyncio
    async def test_exceptions_reach_cpp_and_the_caller(self):
        assert await kit.guarded(kit.fail_with(KeyError("k"))) == ("caught", "KeyError", "'k'")
        with pytest.raises(ValueError, match="bad value from C\\+\\+"):
            await kit.fail_cpp("value")
        with pytest.raises(RuntimeError, match="std failure"):
            await kit.fail_cpp("std")
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            await kit.fail_cpp("stop")

    @pytest.mark.asyncio
    async def test_ordinary_error_handlers_let_cancellation_through(self):
        log = []
        task = asyncio.create_task(kit.guarded(kit.sleep_then(10, "never", log)))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert log == ["unwound"]
        for exc in (KeyboardInterrupt(), SystemExit(1)):
            with pytest.raises(type(exc)):
                await kit.guarded(kit.fail_with(exc))

    @pytest.mark.asyncio
    async def test_cpp_coroutines_awaiting_cpp_coroutines(self):
        log = []
        assert await kit.outer_sleep(0.01, "v", log) == ("outer", "v")
        assert log == ["slept", "unwound", "unwound"]
        assert await kit.outer_sleep(0, "v", [], KeyError("k")) == ("caught", "KeyError")
        log = []
        task = asyncio.create_task(kit.outer_sleep(10, "never", log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert log == ["unwound", "unwound"]
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(kit.outer_sleep(10, "never", log := []), 0.02)
        assert log == ["unwound", "unwound"]

    def test_closing_unwinds_nested_frames(self):
        log = []
        coro = kit.outer_sleep(0, "v", log)
        assert coro.send(None) is None  # the inner asyncio.sleep(0) yields
        coro.close()
        assert log == ["unwound", "unwound"]

    @pytest.mark.asyncio
    async def test_time_out_unwinds_the_frame(self):
        log = []
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(kit.sleep_then(10, "never", log), 0.02)
        assert log == ["unwound"]

    def test_send_throw_close_protocol(self):
        log = []
        coro = kit.sleep_then(0, "v", log)
        assert coro.send(None) is None  # asyncio.sleep(0) yields once
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == "v" and log == ["slept", "unwound"]
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)

        coro = kit.sleep_then(0, "v", log := [])
        coro.send(None)
        with pytest.raises(ZeroDivisionError):
            coro.throw(ZeroDivisionError("z"))
        assert log == ["unwound"]

        coro = kit.sleep_then(0, "v", log := [])
        coro.send(None)
        assert coro.close() is None and log == ["unwound"]
        assert coro.close() is None

        coro = kit.echo(1)
        with pytest.raises(TypeError, match="just-started"):
            coro.send(5)
        coro.close()
        with pytest.raises(KeyError):
            kit.echo(1).throw(KeyError("early"))

    def test_never_awaited_warns_with_the_function_name(self):
        with pytest.warns(RuntimeWarning, match="coroutine 'sleep_then' was never awaited"):
            kit.sleep_then(0, 1, [])
            gc.collect()

    @pytest.mark.parametrize(
        "awaitable, message",
        [
            (5, "can't be used in 'await' expression"),
            (type("BadAwait", (), {"__await__": lambda self: 3})(), "__await__() returned non-iterator"),
        ],
    )
    def test_awaiting_a_non_awaitable_raises_in_the_body(self, awaitable, message):
        assert asyncio.run(kit.guarded(kit.await_value(awaitable)))[:2] == ("caught", "TypeError")
        with pytest.raises(TypeError, match=__import__("re").escape(message)):
            asyncio.run(kit.await_value(awaitable))

    def test_completed_awaitable(self, recwarn):
        assert asyncio.run(kit.await_value(kit.completed(7))) == 7
        assert asyncio.run(kit.await_value(kit.completed())) is None
        kit.completed(1)  # a plain call, never awaited: no warning
        gc.collect()
        assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]

    @pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                        reason="the sanitizer's runtime keeps freed memory in quarantine, so resident memory grows")
    def test_no_leaks_over_many_runs(self):
        """Completed, failed and cancelled coroutines give back every reference and their frames."""

        async def many(n):
            for i in range(n):
                await kit.echo(i)
                await kit.nested(i)
                try:
                    await kit.fail_with(ValueError("x"))
                except ValueError:
                    pass
            for _ in range(n // 1000):
                tasks = [asyncio.create_task(kit.sleep_then(10, i, [])) for i in range(100)]
                await asyncio.sleep(0)
                for t in tasks:
                    t.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)

        def resident_bytes():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096

        asyncio.run(many(100_000))  # reach the steady state of allocator arenas and caches
        gc.collect()
        rss, objects = resident_bytes(), len(gc.get_objects())
        asyncio.run(many(100_000))
        gc.collect()
        assert len(gc.get_objects()) - objects < 100
        # a leaked frame per coroutine would be tens of megabytes here
        assert resident_bytes() - rss < 8 * 1024 * 1024


class TestCppExceptions:
    @pytest.mark.parametrize(
        "which, error, message",
        [
            ("invalid", ValueError, "qubit 5 out of range for 3 qubits"),
            ("dimension", ValueError, "expected 4 amplitudes, got 3"),
            ("core", RuntimeError, "core failure"),
            ("memory", MemoryError, ""),
            ("value", ValueError, "nanobind value error"),
            ("other", RuntimeError, "plain failure"),
        ],
    )
    def test_translated_once_for_every_binding(self, which, error, message):
        with pytest.raises(error) as info:
            kit.raise_cpp(which)
        assert str(info.value) == message


class TestLoggingProbesThreads:
    def test_logger_formats_like_python(self, caplog):
        caplog.set_level(logging.DEBUG, logger="lumenor._kit.selftest")
        kit.log_values([1, "a"], 0.1234)
        assert [r.name for r in caplog.records] == ["lumenor._kit.selftest"] * 3
        assert caplog.messages == [
            "value [1, 'a'] ratio 12.3% mean 0.12",
            "plain text with {braces} kept",
            "debug [1, 'a']",
        ]
        assert kit.logger is logging.getLogger("lumenor._kit.selftest")

    def test_logger_takes_any_text(self, caplog):
        # a file name that is not valid UTF-8 decodes to lone surrogates
        caplog.set_level(logging.DEBUG, logger="lumenor._kit.selftest")
        kit.log_values("run\udcff", 0.5)
        assert caplog.messages[2] == "debug run\udcff"

    def test_disabled_level_is_not_formatted(self, caplog):
        caplog.set_level(logging.WARNING, logger="lumenor._kit.selftest")
        kit.log_values(object(), 1.0)
        assert caplog.messages == ["plain text with {braces} kept"]

    def test_probes_are_read_at_call_time(self, monkeypatch):
        assert kit.HAS_NUMPY is True and kit.HAS_MISSING is False
        with pytest.raises(ImportError, match="pip install lumenor_no_such_package"):
            kit.needs_missing()
        monkeypatch.setattr(kit, "HAS_MISSING", True)
        assert kit.needs_missing() is True

    def test_blocking_wait_releases_the_interpreter_lock(self):
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.001)

        t = threading.Thread(target=ticker)
        t.start()
        kit.sleep_released(0.2)
        stop.set()
        t.join()
        assert len(ticks) > 20


class Refusing:
    """A finder that answers for one package as the import system does for a missing one, or
    with an error of its own."""

    def __init__(self, package, error):
        self.package, self.error = package, error

    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == self.package:
            raise self.error(f"No module named {name!r}")
        return None


class TestProbeWithoutImporting:
    BROKEN = "lumenor_probe_broken"  # installed, and its import raises

    @pytest.fixture(autouse=True)
    def installed(self, tmp_path, monkeypatch):
        package = tmp_path / self.BROKEN
        package.mkdir()
        (package / "__init__.py").write_text("raise ImportError('imported by the probe')\n")
        monkeypatch.syspath_prepend(str(tmp_path))
        monkeypatch.setattr(kit, "HAS_PROBED", None, raising=False)

    @pytest.mark.parametrize("package, held, finder, present", [
        (BROKEN, {}, None, True),
        ("lumenor_no_such_package", {}, None, False),
        (BROKEN, {BROKEN: None}, None, False),  # None in sys.modules: an import fails
        ("lumenor_probe_bare", {"lumenor_probe_bare": types.ModuleType("lumenor_probe_bare")}, None, True),
        (BROKEN, {}, Refusing(BROKEN, ModuleNotFoundError), False),
        ("json.lumenor_no_such_module", {}, None, False),
        (f"{BROKEN}.sub", {}, None, False),  # the parent is imported, and fails
        ("os.path", {}, None, True),
    ], ids=["found", "missing", "none-in-sys-modules", "held-without-spec", "finder-refuses",
            "missing-submodule", "parent-fails-to-import", "loaded-submodule"])
    def test_sets_the_flag_from_what_is_installed_and_imports_nothing(
            self, monkeypatch, package, held, finder, present):
        for name, module in held.items():
            monkeypatch.setitem(sys.modules, name, module)
        if finder:
            monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])
        assert kit.probe_installed("HAS_PROBED", package) is present
        assert kit.HAS_PROBED is present
        assert sys.modules.get(self.BROKEN) is held.get(self.BROKEN)

    def test_other_errors_of_a_finder_propagate(self, monkeypatch):
        monkeypatch.setattr(sys, "meta_path", [Refusing(self.BROKEN, RuntimeError), *sys.meta_path])
        with pytest.raises(RuntimeError, match="No module named 'lumenor_probe_broken'"):
            kit.probe_installed("HAS_PROBED", self.BROKEN)
        assert kit.HAS_PROBED is None


class TestRequiredOrNone:
    def test_none_is_accepted_but_the_argument_is_required(self):
        assert kit.maybe_count(None, None) == (None, None)
        assert kit.maybe_count(3.9, {"a": 1}) == (3, {"a": 1})
        with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'options'"):
            kit.maybe_count(1)
        with pytest.raises(TypeError, match=r"Argument 'count' has incorrect type \(expected int, got str\)"):
            kit.maybe_count("1", None)


async def _value(v):
    await asyncio.sleep(0)
    return v


async def _fail():
    await asyncio.sleep(0)
    raise KeyError("boom")


async def _loop_of_caller():
    return asyncio.get_running_loop()


class TestRunSync:
    @staticmethod
    def in_thread(fn):
        box = {}

        def body():
            try:
                box["value"] = fn()
            except BaseException as e:  # noqa: BLE001 - handed back to the test
                box["error"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join(10)
        if "error" in box:
            raise box["error"]
        return box["value"]

    def test_current_loop_is_made_installed_and_left_open(self):
        def body():
            assert kit.run_sync(_value(7)) == 7
            loop = asyncio.get_event_loop_policy().get_event_loop()
            used = kit.run_sync(_loop_of_caller())
            try:
                return loop, used, loop.is_closed()
            finally:
                loop.close()
                asyncio.set_event_loop(None)

        loop, used, closed = self.in_thread(body)
        assert used is loop and not closed

    def test_a_closed_current_loop_is_replaced(self):
        def body():
            old = asyncio.new_event_loop()
            asyncio.set_event_loop(old)
            old.close()
            used = kit.run_sync(_loop_of_caller())
            try:
                return old, used, asyncio.get_event_loop_policy().get_event_loop()
            finally:
                used.close()
                asyncio.set_event_loop(None)

        old, used, current = self.in_thread(body)
        assert used is not old and used is current

    def test_private_loop_is_closed_and_leaves_the_current_one(self):
        def body():
            mine = asyncio.new_event_loop()
            asyncio.set_event_loop(mine)
            used = kit.run_sync(_loop_of_caller(), True)
            try:
                return mine, used, asyncio.get_event_loop_policy().get_event_loop()
            finally:
                mine.close()
                asyncio.set_event_loop(None)

        mine, used, current = self.in_thread(body)
        assert used is not mine and used.is_closed() and current is mine

    @pytest.mark.parametrize("private", [False, True])
    def test_errors_propagate(self, private):
        with pytest.raises(KeyError, match="boom"):
            self.in_thread(lambda: kit.run_sync(_fail(), private))

    def test_private_loop_shuts_down_its_thread_pool(self):
        async def uses_pool():
            loop = asyncio.get_running_loop()
            await loop.run_in_executor(None, time.sleep, 0.01)
            return loop

        loop = self.in_thread(lambda: kit.run_sync(uses_pool(), True))
        assert loop.is_closed() and loop._default_executor is None

    @pytest.mark.parametrize("fn, message", [
        (lambda c: kit.run_sync(c), "already running"),
        (lambda c: kit.run_sync(c, True), "already running"),
        (lambda c: kit.run_sync_message(c), "^custom refusal$"),
    ])
    def test_refused_inside_a_running_loop_without_leaving_the_coroutine_unawaited(self, fn, message):
        async def main():
            coro = _value(1)
            with pytest.raises(RuntimeError, match=message):
                fn(coro)
            return coro.cr_frame is None  # closed, so no "never awaited" warning

        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            assert asyncio.run(main()) is True


class TestNumpyArrays:
    def test_owned_array_reads_the_buffer_and_outlives_everything(self):
        np = pytest.importorskip("numpy")
        a = kit.owned_array(3, 4)
        assert a.shape == (3, 4) and a.dtype == np.float64 and a.flags["C_CONTIGUOUS"]
        np.testing.assert_array_equal(a, np.arange(12).reshape(3, 4) * 0.5)
        view = a[1:, ::2]
        del a
        gc.collect()
        np.testing.assert_array_equal(view, (np.arange(12).reshape(3, 4) * 0.5)[1:, ::2])
        assert kit.owned_array(0, 5).shape == (0, 5)

    def test_shape_must_match(self):
        with pytest.raises(ValueError, match="array shape does not match the buffer"):
            kit.mismatched_array()

    def test_view_shares_memory_and_keeps_its_owner_alive(self):
        np = pytest.importorskip("numpy")
        owner = bytes(range(10)) + b"tail"
        v = kit.view_of_bytes(owner)
        np.testing.assert_array_equal(v[:10], np.arange(10, dtype=np.uint8))
        assert not v.flags["WRITEABLE"]
        with pytest.raises(ValueError):
            v[0] = 1
        import sys
        refs = sys.getrefcount(owner)
        w = v[2:]
        del v
        gc.collect()
        assert sys.getrefcount(owner) >= refs - 1  # still held by the remaining view
        assert bytes(w[-4:]) == b"tail"


class TestRecordPostInit:
    def test_runs_after_the_fields_are_set(self):
        assert kit.Interval(1, 3.5).width == 2.5
        assert kit.Interval(1, 3.5, width=7).width == 7
        assert dataclasses.replace(kit.Interval(0, 1), high=4).width == 1.0

    def test_a_subclass_version_runs_instead(self):
        class Doubled(kit.Interval):
            def __post_init__(self):
                self.width = 2 * (self.high - self.low)

        assert Doubled(0, 2).width == 4

    def test_an_error_in_it_reaches_the_caller(self):
        class Checked(kit.Interval):
            def __post_init__(self):
                raise ValueError("empty interval")

        with pytest.raises(ValueError, match="empty interval"):
            Checked(1, 1)


class TestDeferredField:
    """A record field whose value is made when it is first read."""

    @staticmethod
    def deferred(items, tag=None):
        r = kit.Lazy(tag=tag)
        kit.defer(r, items)
        return r

    @pytest.mark.parametrize("read", [
        lambda r: r.items,
        lambda r: getattr(r, "items"),
        lambda r: kit.lazy_items(r),
        lambda r: dataclasses.asdict(r)["items"],
        lambda r: dataclasses.astuple(r)[0],
        lambda r: dataclasses.replace(r).items,
        lambda r: pickle.loads(pickle.dumps(r)).items,
        lambda r: __import__("copy").copy(r).items,
    ])
    def test_every_read_sees_the_value(self, read):
        r = self.deferred([1, 2])
        assert read(r) == [1, 2] and not kit.is_deferred(r)
        assert r.items == [1, 2]

    def test_equality_and_repr_resolve_both_sides(self):
        a, b = self.deferred([1], "t"), self.deferred([1], "t")
        assert a == b and not kit.is_deferred(a) and not kit.is_deferred(b)
        assert a != self.deferred([2], "t")
        assert repr(self.deferred(["x"])) == "Lazy(items=['x'], tag=None)"

    def test_the_value_is_made_once_and_kept(self):
        made = []

        def make():
            made.append(1)
            return [len(made)]
        r = self.deferred(make)
        assert r.items is r.items and r.items == [1] and made == [1]
        r.items.append(5)
        assert r.items == [1, 5]

    def test_writing_and_deleting_replace_the_deferred_value(self):
        r = self.deferred(lambda: pytest.fail("never made"))
        r.items = [3]
        assert r.items == [3]
        kit.defer(r, lambda: pytest.fail("never made"))
        del r.items
        with pytest.raises(AttributeError):
            r.items
        r.items = []
        assert r.items == []

    def test_a_failed_making_raises_and_leaves_the_value_deferred(self):
        r = self.deferred(KeyError("not yet"))
        with pytest.raises(KeyError, match="not yet"):
            r.items
        with pytest.raises(KeyError):
            kit.lazy_items(r)
        assert kit.is_deferred(r)

    def test_code_run_while_making_may_store_another_value(self):
        r = kit.Lazy()

        def make():
            r.items = ["stored"]
            return ["made"]
        kit.defer(r, make)
        assert r.items == ["stored"]

        def defer_again():
            kit.defer(r, ["second"])
            return ["first"]
        kit.defer(r, defer_again)
        assert r.items == ["second"]

    def test_the_descriptor_behaves_as_the_slot(self):
        descr = kit.Lazy.items
        assert descr.__name__ == "items" and descr.__objclass__ is kit.Lazy
        assert [f.name for f in dataclasses.fields(kit.Lazy)] == ["items", "tag"]
        with pytest.raises(TypeError):
            descr.__get__(object())
        with pytest.raises(TypeError):
            descr.__set__(object(), [])

        class Sub(kit.Lazy):
            pass
        s = Sub()
        kit.defer(s, [7])
        assert s.items == [7] and kit.lazy_items(s) == [7]

    def test_a_deferred_value_in_a_cycle_is_collected(self):
        import weakref

        class Holder:
            pass
        r = kit.Lazy()
        h = Holder()
        h.record = r
        kit.defer(r, h)
        ref = weakref.ref(h)
        del r, h
        gc.collect()
        assert ref() is None


class TestRecordFactoryDefault:
    def test_each_record_calls_the_factory(self):
        a, b = kit.Stamped(), kit.Stamped()
        assert b.serial == a.serial + 1 and kit.Stamped(serial="given").serial == "given"
        field = dataclasses.fields(kit.Stamped)[0]
        assert field.default is dataclasses.MISSING and callable(field.default_factory)


class TestDefaultFromModule:
    def test_the_attribute_is_read_at_each_call(self, monkeypatch):
        assert kit.greet() == "hello" and kit.greet("given") == "given"
        monkeypatch.setattr(kit, "GREETING", "moved")
        assert kit.greet() == "moved" and kit.greet(text="x") == "x"
        assert "text=GREETING" in kit.greet.__text_signature__

    @pytest.mark.parametrize("value", [None, 5, b"x"])
    def test_anything_but_text_is_refused(self, value):
        with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
            kit.greet(value)


class TestShownDefaults:
    def test_the_signature_shows_the_default_the_body_supplies(self):
        sig = inspect.signature(kit.shown_defaults)
        assert sig.parameters["names"].default == ["a", "b"]
        assert sig.parameters["shade"].default is kit.Shade.DARK
        assert kit.greet.__text_signature__ == "(text=GREETING)"

    def test_none_and_omission_give_the_default_and_each_call_a_fresh_list(self):
        first, shade = kit.shown_defaults()
        assert first == ["a", "b"] and shade is kit.Shade.DARK
        first.append("c")
        assert kit.shown_defaults()[0] == ["a", "b"]
        assert kit.shown_defaults(None, None) == (["a", "b"], kit.Shade.DARK)
        given = ["x"]
        assert kit.shown_defaults(given, kit.Shade.LIGHT) == (given, kit.Shade.LIGHT)
        assert kit.shown_defaults(names=given)[0] is given
        with pytest.raises(TypeError, match="Argument 'names' has incorrect type"):
            kit.shown_defaults(("a",))


class TestInstanceLock:
    def test_held_during_the_call_and_released_after_errors(self):
        class Obj:
            pass
        o = Obj()
        kit.make_locked(o)
        assert kit.call_locked(o, lambda: o._lock._is_owned()) is True
        assert not o._lock._is_owned()
        with pytest.raises(ZeroDivisionError):
            kit.call_locked(o, lambda: 1 / 0)
        assert o._lock.acquire(blocking=False)
        o._lock.release()

    def test_other_threads_wait(self):
        class Obj:
            pass
        o, seen = Obj(), []
        kit.make_locked(o)
        started = threading.Event()

        def slow():
            started.set()
            time.sleep(0.05)
            seen.append("first")

        t = threading.Thread(target=kit.call_locked, args=(o, slow))
        t.start()
        started.wait()
        kit.call_locked(o, lambda: seen.append("second"))
        t.join()
        assert seen == ["first", "second"]

    def test_without_a_lock_nothing_is_taken(self):
        assert kit.call_locked(object(), lambda: 5) == 5



class TestGather:
    @pytest.mark.asyncio
    async def test_results_in_order_and_awaitables_run_at_once(self):
        start = time.perf_counter()
        results = await kit.gather([asyncio.sleep(0.4, "a"), kit.echo("b"), asyncio.sleep(0.2, "c"),
                                    kit.sleep_then(0.4, "d", [])])
        assert results == ["a", "b", "c", "d"]
        assert time.perf_counter() - start < 0.8  # concurrent, not 1.0 in turn
        assert await kit.gather([]) == []

    @pytest.mark.asyncio
    async def test_awaitables_that_finish_at_once_need_no_task(self):
        before = len(asyncio.all_tasks())
        started = []

        async def immediate(i):
            started.append(i)
            return i * 2

        coro = kit.gather([immediate(i) for i in range(5)])
        assert await coro == [0, 2, 4, 6, 8] and started == [0, 1, 2, 3, 4]
        assert len(asyncio.all_tasks()) == before

    @pytest.mark.asyncio
    async def test_first_error_is_raised_at_once_and_the_others_run_on(self):
        log = []

        async def fails_later(delay, exc):
            await asyncio.sleep(delay)
            raise exc

        async def finishes(delay):
            await asyncio.sleep(delay)
            log.append(delay)

        start = time.perf_counter()
        with pytest.raises(KeyError, match="first"):
            await kit.gather([finishes(0.6), fails_later(0.01, KeyError("first")), fails_later(0.05, ValueError("x"))])
        assert time.perf_counter() - start < 0.5 and log == []
        await asyncio.sleep(0.8)
        assert log == [0.6]  # not cancelled; the second error went nowhere
        with pytest.raises(TypeError, match="can't be used in 'await' expression"):
            await kit.gather([kit.echo(1), 3])

    @pytest.mark.asyncio
    async def test_cancelling_the_waiter_cancels_what_still_runs(self):
        log = []
        task = asyncio.create_task(kit.gather([kit.sleep_then(10, "never", log), asyncio.sleep(10)]))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert log == ["unwound"]

    @pytest.mark.asyncio
    async def test_closing_the_waiter_cancels_what_still_runs_without_waiting(self):
        log = []
        coro = kit.gather([kit.sleep_then(10, "never", log), asyncio.sleep(10)])
        coro.send(None)
        coro.close()  # no "coroutine ignored GeneratorExit"
        await asyncio.sleep(0.01)
        assert log == ["unwound"]


class TestCallWithKeywords:
    def test_merges_like_the_interpreter(self):
        assert kit.call_with_keywords(dict, {"a": 1}, {"b": 2}) == {"a": 1, "b": 2}
        with pytest.raises(TypeError, match="^keywords must be strings$"):
            kit.call_with_keywords(dict, {}, {1: 2})
        with pytest.raises(TypeError, match="got multiple values for keyword argument 'a'"):
            kit.call_with_keywords(dict, {"a": 1}, {"a": 2})

    def test_mapping_changed_by_a_keys_hash(self):
        # The key's __hash__ empties the mapping (dropping the last reference to its entries)
        # while it is merged: the call still sees the entries as they were.
        mapping, armed = {}, []

        class Key(str):
            def __hash__(self):
                if armed:
                    mapping.clear()
                return str.__hash__(self)

            def __eq__(self, other):
                return str.__eq__(self, other)

        mapping[Key("first" * 3)] = object()
        mapping[Key("second" * 3)] = [1]
        armed.append(True)
        got = kit.call_with_keywords(lambda **kw: sorted(kw), {}, mapping)
        assert got == ["firstfirstfirst", "secondsecondsecond"]


class TestSignatures:
    """Records show the signature a data class of the same fields has; classes whose
    constructors the kit declares show theirs (inspect.signature, help(), notebooks)."""

    @dataclasses.dataclass
    class PointReference:
        x: int
        y: float = 0.0
        tags: list = dataclasses.field(default_factory=list)
        meta: dict = dataclasses.field(default_factory=dict)
        label: str = None

    def test_record_signature_is_a_data_classes(self):
        import inspect
        import pydoc

        assert str(inspect.signature(kit.Point)) == str(inspect.signature(self.PointReference))
        assert str(inspect.signature(kit.Point.__init__)) == str(inspect.signature(self.PointReference.__init__))
        text = pydoc.render_doc(kit.Point, renderer=pydoc.plaintext)
        # 3.13's pydoc writes a long signature one parameter a line: read it as one line.
        text = re.sub(r"\(\s*\n[ |]*", "(", re.sub(r",\s*\n[ |]*", ", ", text))
        assert "Point(x: int, y: float = 0.0, tags: list = <factory>" in text
        assert "__init__(self, x: int, y: float = 0.0" in text
        assert inspect.signature(kit.Stamped).parameters["serial"].default is not inspect.Parameter.empty
        bound = inspect.signature(kit.Interval).bind(1.0, high=2.0)
        assert bound.arguments == {"low": 1.0, "high": 2.0}

    def test_native_class_signature(self):
        import inspect

        sig = inspect.signature(kit.Span)
        assert list(sig.parameters) == ["low", "high"] and sig.parameters["high"].default == 10
        assert sig.parameters["low"].default is inspect.Parameter.empty
        assert kit.Span(2).width == 8  # the constructor itself is untouched
        assert getattr(kit.Span(2), "__signature__", None) is None  # an instance is not the class

        class Wider(kit.Span):
            def __init__(self, low, high, extra=1):
                super().__init__(low, high + extra)

        # A subclass with a constructor of its own shows that one, not the base class's.
        assert list(inspect.signature(Wider).parameters) == ["low", "high", "extra"]

    def test_package_records_and_classes(self):
        import inspect

        from lumenor.core import Gate
        from lumenor.ml.tracking.tavrone import MLflowConfig

        sig = inspect.signature(MLflowConfig)
        fields = dataclasses.fields(MLflowConfig)
        assert list(sig.parameters) == [f.name for f in fields]
        for f in fields:
            p = sig.parameters[f.name]
            if f.default is not dataclasses.MISSING:
                assert p.default == f.default
        assert str(inspect.signature(Gate)) == "(gate_type, targets, controls=None, parameters=None)"


class TestInterpreterReads:
    """The reads that differ between interpreters give what the public API gives, on each."""

    @pytest.mark.parametrize("value", [0, 1, -1, 5, 256, 257, -6, 2**30 - 1, 2**30, -(2**30), 2**31, 2**62,
                                       2**63 - 1, -(2**63)])
    def test_exact_ints_in_int64(self, value):
        assert kit.exact_int64(value) == value

    @pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 2**100, True, 1.0, "1", None,
                                       type("IntSubclass", (int,), {})(3)])
    def test_anything_else_is_not_an_exact_int64(self, value):
        assert kit.exact_int64(value) is None

    def test_type_lookup_matches_the_mro_walk_and_getattr(self):
        class Base:
            def hook(self):
                return "base"

        class Child(Base):
            pass

        class Meta(type):
            meta_only = 1

        class WithMeta(Child, metaclass=Meta):
            def hook(self):
                return "own"

        cases = [(Child, "hook", Base.__dict__["hook"]), (WithMeta, "hook", WithMeta.__dict__["hook"]),
                 (WithMeta, "meta_only", None), (Child, "missing", None), (int, "__add__", int.__dict__["__add__"]),
                 (OrderedDict, "move_to_end", OrderedDict.__dict__["move_to_end"])]
        for cls, name, expected in cases:
            for by_mro in (False, True):
                assert kit.type_lookup(cls, name, by_mro) is expected, (cls, name, by_mro)
        Base.hook = lambda self: "replaced"  # the method cache follows a change of the class
        for by_mro in (False, True):
            assert kit.type_lookup(Child, "hook", by_mro) is Base.__dict__["hook"]

    def test_class_dict_of_builtin_and_own_classes(self):
        class Own:
            x = 1

        assert kit.class_dict(Own)["x"] == 1
        assert "move_to_end" in kit.class_dict(OrderedDict)  # a static builtin type on 3.12+
        assert kit.class_dict(int) == dict(int.__dict__)

    def test_weak_target(self):
        import weakref

        class Target:
            pass

        t = Target()
        ref = weakref.ref(t)
        assert kit.weak_target(ref) is t
        del t
        gc.collect()
        assert kit.weak_target(ref) is None
        with pytest.raises(TypeError):
            kit.weak_target(object())

    def test_record_equality_compares_the_field_tuples(self):
        np = pytest.importorskip("numpy")
        arr = np.array([1.0, 2.0])
        r = kit.Lazy(tag=arr)
        assert r == dataclasses.replace(r) and not (r != dataclasses.replace(r))
        nan = kit.Lazy(tag=float("nan"))
        assert nan == dataclasses.replace(nan)  # the same object, as in a tuple
        assert kit.Lazy(tag=1) == kit.Lazy(tag=1.0) and kit.Lazy(tag=1) != kit.Lazy(tag=2)
        assert (r == 5) is False and r.__eq__(5) is NotImplemented
        with pytest.raises(ValueError, match="ambiguous"):
            r == kit.Lazy(tag=arr.copy())  # noqa: B015 - an array's == has no truth value


def _run_python(code):
    """`code` in a fresh interpreter with this one's import path; its output lines. Ctrl-C
    raises KeyboardInterrupt there as at a terminal, also where this run was started with
    SIGINT ignored (a background job of a shell), which a child would otherwise inherit."""
    import subprocess
    import textwrap

    code = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n" + textwrap.dedent(code)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return proc.stdout.split(), proc.stderr


class TestBlockingWork:
    @pytest.mark.asyncio
    async def test_in_thread_runs_elsewhere_while_the_loop_goes_on(self):
        ticks = []

        async def ticker():
            while True:
                ticks.append(1)
                await asyncio.sleep(0.01)

        tick = asyncio.ensure_future(ticker())
        gate = threading.Event()
        asyncio.get_running_loop().call_later(0.2, gate.set)
        where = await kit.in_thread(lambda: (gate.wait(5), threading.get_ident())[1])
        tick.cancel()
        assert where != threading.get_ident() and len(ticks) >= 5

    @pytest.mark.asyncio
    async def test_in_thread_hands_back_the_error(self):
        def broken():
            raise LookupError("no such job")

        with pytest.raises(LookupError, match="^no such job$"):
            await kit.in_thread(broken)

    @pytest.mark.asyncio
    async def test_a_cancelled_wait_ends_at_once_and_the_work_finishes_on_its_own(self):
        gate, done = threading.Event(), threading.Event()
        future = kit.in_thread(lambda: (gate.wait(5), done.set()))
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(future, 0.05)
        assert future.cancelled() and not done.is_set()
        gate.set()
        assert await asyncio.to_thread(done.wait, 5)

    @pytest.mark.asyncio
    async def test_await_to_end_outlasts_cancellations(self):
        gate = threading.Event()
        future = kit.in_thread(lambda: gate.wait(5) and "cleaned up")
        task = asyncio.ensure_future(kit.await_to_end(future))
        for _ in range(3):
            await asyncio.sleep(0.02)
            task.cancel()
        gate.set()
        assert await task == "cleaned up"

    def test_call_uninterrupted_finishes_before_ctrl_c(self):
        out, err = _run_python("""
            import _thread, threading, time
            import lumenor._kit.selftest as kit
            finished = []
            threading.Timer(0.1, _thread.interrupt_main).start()
            try:
                kit.call_uninterrupted(lambda: (time.sleep(0.4), finished.append(True)))
                time.sleep(1)  # the pending Ctrl-C is raised here at the latest
                print("not-interrupted")
            except KeyboardInterrupt:
                print("interrupted", finished)
        """)
        assert out == ["interrupted", "[True]"], err

    def test_run_sync_to_end_lets_the_awaitable_clean_up_on_ctrl_c(self):
        out, err = _run_python("""
            import _thread, asyncio, threading
            import lumenor._kit.selftest as kit
            steps = []
            async def job():
                try:
                    await asyncio.sleep(30)
                except asyncio.CancelledError:
                    await asyncio.sleep(0.05)  # clean-up that must still run
                    steps.append("cleaned")
                    raise
            threading.Timer(0.2, _thread.interrupt_main).start()
            try:
                kit.run_sync_to_end(job())
            except KeyboardInterrupt:
                print("interrupted", steps)
        """)
        assert out == ["interrupted", "['cleaned']"], err

    @pytest.mark.parametrize("cancelled", [False, True], ids=["nothing_pending", "cancel_pending"])
    def test_interruption_point_lets_a_pending_cancel_in_at_once(self, cancelled):
        async def main():
            if cancelled:
                asyncio.current_task().cancel()  # delivered at the next suspension only
            await kit.interruption_point()       # the only await, and nothing else suspends
            return "went on"

        if cancelled:
            with pytest.raises(asyncio.CancelledError):
                asyncio.run(main())
        else:
            assert asyncio.run(main()) == "went on"

    def test_interruption_point_hears_ctrl_c_under_asyncio_run(self):
        # asyncio.run answers Ctrl-C by cancelling the main task, which a loop of awaits that
        # never suspend would otherwise see only at its end.
        out, err = _run_python("""
            import asyncio, signal
            import lumenor._kit.selftest as kit
            steps = []
            async def main():
                for i in range(1000):
                    steps.append(i)
                    if i == 10:
                        signal.raise_signal(signal.SIGINT)
                    await kit.interruption_point()
            try:
                asyncio.run(main())
            except KeyboardInterrupt:
                print("interrupted", len(steps))
        """)
        assert out == ["interrupted", "11"], err

    @pytest.mark.asyncio
    async def test_run_sync_to_end_refuses_inside_a_running_loop(self):
        async def nothing():
            return 1

        with pytest.raises(RuntimeError, match="already running"):
            kit.run_sync_to_end(nothing())


class _Attributes:
    plain = 1

    @property
    def broken(self):
        raise RuntimeError("property failed")

    @property
    def missing_inside(self):
        raise AttributeError("no such thing inside")

    def __getattr__(self, name):
        if name == "lookup_fails":
            raise KeyError(name)
        raise AttributeError(name)


def _answering(dunder, result):
    """An object whose `dunder` returns `result`, or raises it when it is an exception."""
    def answer(self):
        if isinstance(result, Exception):
            raise result
        return result
    return type("Answering", (), {dunder: answer})()


class TestIdioms:
    @pytest.mark.parametrize(
        "name, present, value",
        [
            ("plain", True, 1),
            ("absent", False, None),
            ("missing_inside", False, None),
        ],
    )
    def test_attribute_present_or_absent(self, name, present, value):
        obj = _Attributes()
        assert kit.idiom_optional_attr(obj, name) == (present, value)
        assert kit.idiom_has_attr(obj, name) is hasattr(obj, name) is present
        assert kit.idiom_attr_or(obj, name, "fallback") == getattr(obj, name, "fallback")

    @pytest.mark.parametrize("name, error", [("broken", RuntimeError), ("lookup_fails", KeyError)])
    def test_an_error_other_than_attribute_error_passes_through(self, name, error):
        obj = _Attributes()
        with pytest.raises(error):
            getattr(obj, name, None)  # what the interpreter does
        for call in (kit.idiom_optional_attr, kit.idiom_has_attr):
            with pytest.raises(error):
                call(obj, name)
        with pytest.raises(error):
            kit.idiom_attr_or(obj, name, None)

    @pytest.mark.parametrize(
        "value",
        [0, 1, "", "x", [], [0], None]
        + [_answering("__bool__", r) for r in (True, False, ValueError("no truth"), 2)]
        + [_answering("__len__", r) for r in (0, 3, -1, OverflowError("big"), "3")],
    )
    def test_truth_value_as_bool_gives_it(self, value):
        try:
            expected = bool(value)
        except Exception as e:
            with pytest.raises(type(e), match=re.escape(str(e))):
                kit.idiom_truthy(value)
        else:
            assert kit.idiom_truthy(value) is expected

    @staticmethod
    def _python_unpack(value, n):
        if n == 2:
            a, b = value
            return (a, b)
        a, b, c = value
        return (a, b, c)

    @pytest.mark.parametrize(
        "value",
        [(1, 2), [1, 2], (1,), [], (1, 2, 3), "ab", "abc", "a", {1: 2, 3: 4}, {5}, 7, None,
         iter([1, 2]), iter([1]), iter([1, 2, 3]), range(2), b"xy", 3.5],
    )
    @pytest.mark.parametrize("n", [2, 3])
    def test_unpacking_as_the_interpreter_unpacks(self, value, n):
        if hasattr(value, "__next__"):  # an iterator is used up: one per reader
            items = list(value)
            ours, theirs = iter(items), iter(items)
        else:
            ours = theirs = value
        try:
            expected = self._python_unpack(theirs, n)
        except Exception as e:
            with pytest.raises(type(e), match="^" + re.escape(str(e)) + "$"):
                kit.idiom_unpack(ours, n)
        else:
            assert kit.idiom_unpack(ours, n) == expected

    def test_unpacking_an_iterator_that_fails_passes_its_error(self):
        def values():
            yield 1
            raise LookupError("second value")

        with pytest.raises(LookupError, match="second value"):
            kit.idiom_unpack(values(), 2)

        def endless():
            while True:
                yield 0

        with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
            kit.idiom_unpack_pair(endless())
        assert kit.idiom_unpack_pair(x for x in "ab") == ("a", "b")

    @pytest.mark.parametrize("value, text", [((1,), "need more than 1 value to unpack"),
                                             ((), "need more than 0 values to unpack"),
                                             ((1, 2, 3), "too many values to unpack (expected 2)")])
    def test_the_older_text_for_too_few(self, value, text):
        with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
            kit.idiom_unpack(value, 2, older=True)

    def test_the_wall_clock_is_time_time_at_each_call(self, monkeypatch):
        before = time.time()
        now, as_object = kit.idiom_wall_clock()
        assert before <= now <= time.time() and before <= as_object <= time.time()
        monkeypatch.setattr(time, "time", lambda: 1234)
        now, as_object = kit.idiom_wall_clock()
        assert now == 1234.0 and type(now) is float
        assert as_object == 1234 and type(as_object) is int
        monkeypatch.setattr(time, "time", lambda: "noon")
        with pytest.raises(TypeError, match="must be real number, not str"):
            kit.idiom_wall_clock()

    def test_buffers(self):
        np = pytest.importorskip("numpy")
        assert kit.idiom_buffer_bytes(b"abc") == b"abc"
        assert kit.idiom_buffer_bytes(memoryview(b"abcdef")[1:3]) == b"bc"
        with pytest.raises(TypeError, match="a bytes-like object is required, not 'int'"):
            kit.idiom_buffer_bytes(5)
        assert kit.idiom_buffer_format(np.zeros(3)) == ("d", 1, 24)
        assert kit.idiom_buffer_format(np.zeros((2, 2), dtype=">f8"))[0] == ">d"
        assert kit.idiom_buffer_format(np.zeros((4, 4))[:, 1]) is None  # not contiguous
        assert kit.idiom_buffer_format(5) is None

    def test_a_buffer_is_released_on_every_path(self):
        data = bytearray(b"abc")
        assert kit.idiom_buffer_then_call(data, lambda: data.extend(b"d") if False else 7) == 7
        data.extend(b"d")  # released after a normal return: the array may grow again

        def fails():
            with pytest.raises(BufferError):
                data.extend(b"e")  # held while the call runs
            raise ValueError("callback failed")

        with pytest.raises(ValueError, match="callback failed"):
            kit.idiom_buffer_then_call(data, fails)
        data.extend(b"e")
        assert data == b"abcde"
        with pytest.raises(BufferError):
            kit.idiom_buffer_then_call(b"read only", lambda: None)
