"""The kit under hostile callers: containers changed by the Python code a native loop calls,
lengths past 2**31, lone surrogates in text, and long loops interrupted by a signal."""

import collections
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import lumenor._kit.selftest as kit
from odd_mappings import ListItems


class Payload:
    """An item whose only reference is the container it sits in."""

    def __init__(self, value):
        self.value = value


class TestWalks:
    def test_list_emptied_by_the_loop_body(self):
        items = [Payload(i) for i in range(5)]

        def body(item):
            items.clear()  # drops the list's references: only the walk holds the items now
            return item.value

        assert kit.walk_calling(items, body) == [0, 1, 2, 3, 4]
        assert items == []

    def test_list_grown_by_the_loop_body_walks_what_was_there(self):
        items = [1, 2]
        assert kit.walk_calling(items, lambda x: items.append(x) or x) == [1, 2]
        assert items == [1, 2, 1, 2]

    @pytest.mark.parametrize(
        "iterable, expected",
        [((1, 2), 2), ([], 0), (range(4), 4), ("ab", 2), ({"k": 1}, 1), (iter([1, 2, 3]), 3)],
        ids=["tuple", "list", "range", "str", "dict", "iterator"],
    )
    def test_any_iterable(self, iterable, expected):
        assert kit.snapshot_size(iterable) == expected

    def test_not_iterable_is_the_interpreters_type_error(self):
        with pytest.raises(TypeError, match="'int' object is not iterable"):
            kit.snapshot_size(5)

    def test_list_shared_with_a_thread_that_changes_it(self):
        items = [Payload(i) for i in range(50)]
        stop = threading.Event()

        def churn():
            while not stop.is_set():
                items[:] = [Payload(i) for i in range(50)]
                del items[10:]

        worker = threading.Thread(target=churn)
        worker.start()
        try:
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                # The body runs Python code, so the interpreter lock changes hands mid-walk.
                got = kit.walk_calling(items, lambda p: [p.value][0])
                assert all(isinstance(v, int) for v in got)
        finally:
            stop.set()
            worker.join()

    def test_dict_cleared_by_the_loop_body(self):
        mapping = {Payload(1): Payload("a"), Payload(2): Payload("b")}

        def body(key, value):
            mapping.clear()
            return key.value, value.value

        assert kit.walk_pairs(mapping, body) == [(1, "a"), (2, "b")]

    def test_dict_pairs_in_order_and_any_mapping_through_its_items(self):
        ordered = collections.OrderedDict([("b", 1), ("a", 2)])
        assert kit.walk_pairs(ordered, lambda k, v: (k, v)) == [("b", 1), ("a", 2)]


        assert kit.walk_pairs(ListItems({"x": 1, "y": 2}), lambda k, v: (k, v)) == [("x", 1), ("y", 2)]

    @pytest.mark.parametrize(
        "items, error, message",
        [
            ([("a", 1, 2)], ValueError, "mapping items\\(\\) must yield \\(key, value\\) pairs"),
            ([5], TypeError, "'int' object is not iterable"),
        ],
    )
    def test_mapping_whose_items_are_not_pairs(self, items, error, message):
        class Odd(dict):
            def items(self):
                return items

        with pytest.raises(error, match=message):
            kit.walk_pairs(Odd(), lambda k, v: None)

    @pytest.mark.parametrize("item, expected", [(("k", 1), ("k", 1)), (["k", 1], ("k", 1)), ("ab", ("a", "b"))])
    def test_pair_of_accepts_any_pair(self, item, expected):
        assert kit.pair_of(item) == expected

    @pytest.mark.parametrize("item, error", [(["k"], ValueError), ([1, 2, 3], ValueError), (7, TypeError)])
    def test_pair_of_refuses_anything_else(self, item, error):
        with pytest.raises(error):
            kit.pair_of(item)


class TestJsonTextUnderChange:
    def test_item_whose_iteration_empties_the_outer_list(self):
        outer = []

        class Sneaky(list):
            def __iter__(self):
                outer.clear()
                return super().__iter__()

        outer.extend([Sneaky([1, 2]), [Payload(0)]])
        text = kit.json_text(outer)
        assert json.loads(text) == [[1, 2]]

    def test_value_whose_iteration_empties_the_dict(self):
        data = {}

        class Sneaky(list):
            def __iter__(self):
                data.clear()
                return super().__iter__()

        data.update({"a": Sneaky([1]), "b": [2], "c": "text"})
        assert json.loads(kit.json_text(data)) == {"a": [1], "b": [2], "c": "text"}


class Length:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


class RaisingLength:
    def __len__(self):
        raise KeyError("no length here")


class TestSizes:
    @pytest.mark.parametrize("n", [0, 2**31 - 1, 2**31, 2**32 + 1, sys.maxsize], ids=repr)
    def test_lengths_at_full_width(self, n):
        assert kit.length(Length(n)) == n
        assert kit.py_len(Length(n)) == n

    @pytest.mark.parametrize("obj", [Length(2**63), Length(-1), Length(sys.maxsize + 1), RaisingLength(), 5],
                             ids=lambda o: type(o).__name__ + str(getattr(o, "n", "")))
    def test_length_errors_are_the_interpreters(self, obj):
        with pytest.raises(Exception) as reference:
            len(obj)
        for fn in (kit.length, kit.py_len):
            with pytest.raises(type(reference.value)) as info:
                fn(obj)
            assert str(info.value) == str(reference.value)

    def test_size_past_what_can_be_allocated_is_memory_error(self):
        assert kit.reserve(16)
        with pytest.raises(MemoryError):
            kit.reserve(2**62)

    def test_failure_without_an_exception_is_system_error(self):
        with pytest.raises(SystemError, match="error return without exception set"):
            kit.raise_cpp("unset")


class Shows:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return "Shows(" + self.text + ")"


class TestLoneSurrogates:
    @pytest.mark.parametrize(
        "value",
        ["\ud800", "a\udcff b", "plain", "\U0001f600", Shows("\udc80x")],
        ids=ascii,
    )
    def test_format_str_repr_and_type_name_as_python_writes_them(self, value):
        expected = (str(value), repr(value), "<{}|{!r}>".format(value, str(value)), type(value).__name__)
        assert kit.text_forms(value) == expected

    def test_returned_text_comes_back_whole(self):
        assert kit.str_of("x\ud800y") == "x\ud800y"

    def test_raised_message_and_exception_text(self):
        with pytest.raises(ValueError) as info:
            kit.raise_text(ValueError, "bad \ud800")
        assert str(info.value) == "bad \ud800"
        assert kit.exception_text(KeyError("\udcff")) == str(KeyError("\udcff"))

    def test_unknown_keyword_named_with_a_surrogate(self):
        with pytest.raises(TypeError) as info:
            kit.convert_int(1, **{"\ud800": 2})
        assert str(info.value) == "convert_int() got an unexpected keyword argument '\ud800'"
        with pytest.raises(TypeError) as info:
            kit.Point(1, **{"\ud800": 2})
        assert str(info.value) == "Point.__init__() got an unexpected keyword argument '\ud800'"

    def test_log_line(self, caplog):
        caplog.set_level(logging.INFO, logger="lumenor._kit.selftest")
        kit.log_text("\ud800!")
        assert [r.getMessage() for r in caplog.records] == ["text \ud800!"]

    def test_only_a_real_encode_raises(self):
        assert kit.encode_strict("h\u00e9") == "h\u00e9".encode()
        with pytest.raises(UnicodeEncodeError) as reference:
            "a\ud800".encode()
        with pytest.raises(UnicodeEncodeError) as info:
            kit.encode_strict("a\ud800")
        assert str(info.value) == str(reference.value)


class TestSignals:
    def test_long_native_loop_is_interrupted(self):
        class Interrupted(Exception):
            pass

        def handler(signum, frame):
            raise Interrupted

        previous = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            started = time.monotonic()
            with pytest.raises(Interrupted):
                kit.spin(2**62)
            assert time.monotonic() - started < 30
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)

    def test_loop_without_a_signal_runs_to_its_end(self):
        assert kit.spin(1000, every=1) == 1000


class TestCallWithKeywordsMappings:
    def test_any_mapping_and_the_interpreters_refusal(self):
        proxy = __import__("types").MappingProxyType({"b": 2})
        assert kit.call_with_keywords(dict, {"a": 1}, proxy) == {"a": 1, "b": 2}
        with pytest.raises(TypeError) as reference:
            dict(**[1])
        with pytest.raises(TypeError) as info:
            kit.call_with_keywords(dict, {}, [1])
        assert str(info.value) == str(reference.value)


def test_objects_that_are_not_exceptions_are_refused_as_raise_refuses_them():
    # Run in a subprocess: raising such an object used to end the interpreter.
    code = """
import asyncio
import lumenor._kit.selftest as kit
calls = [lambda: kit.exception_text(()), lambda: kit.exception_text(ValueError),
         lambda: asyncio.run(kit.fail_with(5)), lambda: asyncio.run(kit.fail_with(KeyError))]
for call in calls:
    try:
        call()
    except TypeError as error:
        print(error)
print(asyncio.run(kit.outer_sleep(0, 1, [], fail="text")))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [
        "exception_text() needs an exception, not tuple", "exception_text() needs an exception, not type",
        "exceptions must derive from BaseException, not int", "exceptions must derive from BaseException, not type",
        "('caught', 'TypeError')"]
