"""Mutation fuzz of one module, run by hostile_calls.py after its table of plain values.

Each public callable is first called with plausible arguments until a call goes through (a
"base" call); then each argument of that call, and each item reachable inside it (list items,
dict keys and values, public attributes of objects, a few levels deep), is replaced in turn by
a value that misbehaves:

- a number, text or object whose dunder (`__float__`, `__index__`, `__int__`, `__hash__`,
  `__eq__`, `__lt__`, `__gt__`, `__repr__`, a `__class__` property, `__len__`, `__iter__`)
  empties the container it came from (or the outermost one), raises, or returns the wrong type;
- a list or sequence whose `__len__` is 2**31 or sys.maxsize, raises or is not an int, whose
  `__iter__` empties it, raises or returns no iterator;
- a mapping whose `items()` yields lists, or whose `__len__` is 2**31;
- -2**63, 2**63 and 2**64 in every integer slot, bytes and lone surrogates in every text slot;
- int, float and str subclasses whose `__index__`, `__float__`, `__hash__` or `__eq__` raise or
  return the wrong type, and objects whose `__repr__` or `__del__` raise;
- in place of an array or a list of numbers: numpy arrays that are non-contiguous, read-only,
  zero-size, 0-d, big-endian, of object, float16 or complex64 dtype, that hold NaN and inf, or
  that are huge views made by `np.broadcast_to`; a memoryview and a bytearray of the data;
- lists nested 10,000 deep, lists and dicts that hold themselves, generators that raise
  midway, mappings whose `keys()` and `__getitem__` disagree;
- callbacks that call back into the callable that called them, close the object it belongs
  to, or cancel the task that runs it.

Instances of the module's classes built by a base call are then shared by eight threads that
call their main methods (those whose base call went through) and cut their list attributes,
for up to a second per class within the module's share of thread time.

Every case has a label that names the callable, the argument, the path into it, the dunder and
what it does; the choice of cases is seeded by the label, so a run of one case
(`hostile_calls.py MODULE --only LABEL`) builds exactly the values of the failing run.
"""

import asyncio
import collections.abc
import copy
import enum
import inspect
import os
import random
import re
import signal
import sys
import threading
import time
import types
import zlib

import numpy as np

# Cases per argument and per callable; a slow base call gets fewer cases, and the module a
# budget of processor seconds (first imports of dependencies not counted) beyond which no more
# cases start.
CASES_PER_SLOT = 28
CASES_PER_CALLABLE = 70
SLOW_CALL = 0.05
# The suite gives a smaller budget under the sanitizer, whose every call costs several times more.
MODULE_SECONDS = float(os.environ.get("HOSTILE_FUZZ_SECONDS", "4.0"))
# Each class's instance is driven by THREADS threads for THREAD_SECONDS, the classes of a module
# together for at most MODULE_THREAD_SECONDS (each then gets its share, at least
# THREAD_SECONDS_MIN).
THREAD_SECONDS = 1.0
THREAD_SECONDS_MIN = 0.25
MODULE_THREAD_SECONDS = float(os.environ.get("HOSTILE_THREAD_SECONDS", "3.0"))
THREADS = 8
THREAD_CLASSES = 16
# The huge views stand for 2**31 and 2**32 elements: a copy of one is refused (MemoryError) under
# the bound of limit_memory. Not under the sanitizer, whose runtime bounds no address space and
# ends the process where a C++ allocation of that size fails.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
HUGE_1D = (2**31,)
HUGE_2D = (2**16, 2**16)
DEEP = 10_000
BIG_INTS = [("-2**63", -2**63), ("2**63", 2**63), ("2**64", 2**64)]
TEXTS = [("'\\ud800'", "\ud800"), ("'a\\udcffb'", "a\udcffb"), ("b'x'", b"x")]
HUGE_LENGTHS = [("2**31", 2**31), ("sys.maxsize", sys.maxsize)]


class Hostile(Exception):
    """What a misbehaving dunder raises."""


ARMED = [False]  # traps misbehave only while the call under test runs


def _clear(victim):
    if isinstance(victim, list):
        del victim[:]
    elif isinstance(victim, (dict, set)):
        victim.clear()


def _act(trap, name):
    """Runs the trap's misbehaviour if `name` is its dunder; True when it is to return the
    wrong type."""
    dunder, action, victim = object.__getattribute__(trap, "_spec")
    if dunder != name or not ARMED[0]:
        return False
    if action == "clear":
        _clear(victim)
        return False
    if action == "raise":
        raise Hostile(name)
    return True


class _Falsy:
    """What a misbehaving comparison returns: its truth value raises."""

    def __bool__(self):
        raise Hostile("__bool__")


def _plain(v):
    return object.__getattribute__(v, "_v") if isinstance(v, _Num) else v


class _Num:
    def __init__(self, value, spec):
        self._v = value
        self._spec = spec

    def __float__(self):
        return "x" if _act(self, "__float__") else float(self._v)

    def __int__(self):
        return "x" if _act(self, "__int__") else int(self._v)

    def __hash__(self):
        return "x" if _act(self, "__hash__") else hash(self._v)

    def __eq__(self, other):
        return _Falsy() if _act(self, "__eq__") else self._v == _plain(other)

    def __ne__(self, other):
        return _Falsy() if _act(self, "__eq__") else self._v != _plain(other)

    def __lt__(self, other):
        return _Falsy() if _act(self, "__lt__") else self._v < _plain(other)

    def __le__(self, other):
        return _Falsy() if _act(self, "__lt__") else self._v <= _plain(other)

    def __gt__(self, other):
        return _Falsy() if _act(self, "__gt__") else self._v > _plain(other)

    def __ge__(self, other):
        return _Falsy() if _act(self, "__gt__") else self._v >= _plain(other)

    def __repr__(self):
        return 5 if _act(self, "__repr__") else repr(self._v)

    __str__ = __repr__

    def __bool__(self):
        return bool(self._v)

    def __round__(self, n=None):
        return round(self._v, n)

    @property
    def __class__(self):
        # The wrong type here is a lie: the trap claims to be an int or a float.
        return type(self._v) if _act(self, "__class__") else type(self)


def _arith(op):
    def left(self, other):
        return op(self._v, _plain(other))

    def right(self, other):
        return op(_plain(other), self._v)
    return left, right


import operator  # noqa: E402

for _name, _op in [("add", operator.add), ("sub", operator.sub), ("mul", operator.mul),
                   ("truediv", operator.truediv), ("floordiv", operator.floordiv),
                   ("mod", operator.mod), ("pow", operator.pow)]:
    _l, _r = _arith(_op)
    setattr(_Num, f"__{_name}__", _l)
    setattr(_Num, f"__r{_name}__", _r)
_Num.__neg__ = lambda self: -self._v
_Num.__abs__ = lambda self: abs(self._v)


class IntTrap(_Num):
    def __index__(self):
        return 1.5 if _act(self, "__index__") else int(self._v)


class FloatTrap(_Num):
    pass


class StrTrap(str):
    def __new__(cls, value, spec):
        self = super().__new__(cls, value)
        self._spec = spec
        return self

    def __hash__(self):
        return "x" if _act(self, "__hash__") else str.__hash__(self)

    def __eq__(self, other):
        return _Falsy() if _act(self, "__eq__") else str.__eq__(self, other)

    def __ne__(self, other):
        return _Falsy() if _act(self, "__eq__") else str.__ne__(self, other)

    def __lt__(self, other):
        return _Falsy() if _act(self, "__lt__") else str.__lt__(self, other)

    def __gt__(self, other):
        return _Falsy() if _act(self, "__gt__") else str.__gt__(self, other)

    def __repr__(self):
        return 5 if _act(self, "__repr__") else str.__repr__(self)

    def __str__(self):
        return 5 if _act(self, "__repr__") else str.__str__(self)

    def __len__(self):
        return "x" if _act(self, "__len__") else str.__len__(self)

    def __iter__(self):
        return 5 if _act(self, "__iter__") else str.__iter__(self)

    @property
    def __class__(self):
        return int if _act(self, "__class__") else type(self)


class ObjTrap:
    """Stands in for another object (its attributes read through), misbehaving in one dunder;
    its wrong `__class__` claims the other object's class."""

    def __init__(self, target, spec):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_spec", spec)

    def __getattr__(self, name):
        return getattr(object.__getattribute__(self, "_target"), name)

    def __hash__(self):
        return "x" if _act(self, "__hash__") else id(self) >> 4

    def __eq__(self, other):
        return _Falsy() if _act(self, "__eq__") else self is other

    def __lt__(self, other):
        return _Falsy() if _act(self, "__lt__") else NotImplemented

    def __gt__(self, other):
        return _Falsy() if _act(self, "__gt__") else NotImplemented

    def __repr__(self):
        return 5 if _act(self, "__repr__") else "ObjTrap"

    def __len__(self):
        return "x" if _act(self, "__len__") else len(object.__getattribute__(self, "_target"))

    def __iter__(self):
        return 5 if _act(self, "__iter__") else iter(object.__getattribute__(self, "_target"))

    @property
    def __class__(self):
        return type(object.__getattribute__(self, "_target")) if _act(self, "__class__") else ObjTrap


def _len_result(self, actual):
    dunder, action, _ = object.__getattribute__(self, "_spec")
    if dunder == "__len__" and ARMED[0]:
        if isinstance(action, int):
            return action
        if action == "raise":
            raise Hostile("__len__")
        if action == "wrong":
            return "x"
    return actual


def _iter_result(self, items):
    dunder, action, _ = object.__getattribute__(self, "_spec")
    if dunder == "__iter__" and ARMED[0]:
        if action == "clear":
            _clear(self)
            return iter(items)
        if action == "raise":
            raise Hostile("__iter__")
        if action == "wrong":
            return 5
    return iter(items)


class ListTrap(list):
    """A list whose `__len__` or `__iter__` misbehaves (a length of 2**31, say)."""

    def __init__(self, items, spec):
        super().__init__(items)
        self._spec = spec

    def __len__(self):
        return _len_result(self, list.__len__(self))

    def __iter__(self):
        return _iter_result(self, list(list.__iter__(self)))


class SeqTrap(collections.abc.Sequence):
    """A sequence that is no list, with the same misbehaviours."""

    def __init__(self, items, spec):
        self._items = list(items)
        self._spec = spec

    def __getitem__(self, i):
        return self._items[i]

    def __len__(self):
        return _len_result(self, len(self._items))

    def __iter__(self):
        return _iter_result(self._items, list(self._items))


class MapTrap(collections.abc.Mapping):
    """A mapping that is no dict: its `items()` yields lists, or its `__len__` misbehaves."""

    def __init__(self, items, spec):
        self._d = dict(items)
        self._spec = spec

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return _iter_result(self._d, list(self._d))

    def __len__(self):
        return _len_result(self, len(self._d))

    def items(self):
        return [[k, v] for k, v in self._d.items()]


class DictTrap(dict):
    """A dict whose own `items()` yields lists and whose `__len__` may misbehave."""

    def __init__(self, items, spec):
        super().__init__(items)
        self._spec = spec

    def items(self):
        return [[k, v] for k, v in dict.items(self)]

    def __len__(self):
        return _len_result(self, dict.__len__(self))


class IntSubTrap(int):
    """A real int (a subclass) whose `__index__`, `__hash__` or `__eq__` misbehaves."""

    def __new__(cls, value, spec):
        self = super().__new__(cls, int(value))
        self._spec = spec
        return self

    def __index__(self):
        return 1.5 if _act(self, "__index__") else int.__index__(self)

    def __hash__(self):
        return "x" if _act(self, "__hash__") else int.__hash__(self)

    def __eq__(self, other):
        return _Falsy() if _act(self, "__eq__") else int.__eq__(self, other)

    def __ne__(self, other):
        return _Falsy() if _act(self, "__eq__") else int.__ne__(self, other)


class FloatSubTrap(float):
    """A real float (a subclass) whose `__float__`, `__hash__` or `__eq__` misbehaves."""

    def __new__(cls, value, spec):
        self = super().__new__(cls, float(value))
        self._spec = spec
        return self

    def __float__(self):
        return "x" if _act(self, "__float__") else float.__float__(self)

    def __hash__(self):
        return "x" if _act(self, "__hash__") else float.__hash__(self)

    def __eq__(self, other):
        return _Falsy() if _act(self, "__eq__") else float.__eq__(self, other)

    def __ne__(self, other):
        return _Falsy() if _act(self, "__eq__") else float.__ne__(self, other)


class DelTrap(ObjTrap):
    """Stands in for another object, and raises from `__del__` when it is freed."""

    def __del__(self):
        raise Hostile("__del__")


class DisagreeingMap(collections.abc.Mapping):
    """A mapping whose `keys()` names a key that `__getitem__` does not have (or leaves out one
    that it has)."""

    def __init__(self, items, extra):
        self._d = dict(items)
        self._extra = extra

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(list(self._d))

    def __len__(self):
        return len(self._d)

    def keys(self):
        keys = list(self._d)
        return keys + ["<ghost>"] if self._extra else keys[1:]


def _raising_midway(items):
    """A generator of the items that raises halfway through."""
    half = len(items) // 2
    yield from items[:half]
    raise Hostile("generator")


def _nested(bottom, depth=DEEP):
    value = bottom
    for _ in range(depth):
        value = [value]
    return value


# The call under test, (callable, args, kwargs), for the callbacks that call back into it.
CURRENT = [None]
CLOSERS = ("close", "shutdown", "stop", "cancel", "disconnect", "clear", "reset", "unload")


def _callback_base(*args, **kwargs):
    return 0.5


class CallbackTrap:
    """A callback that, while the call under test runs, calls back into that call once,
    closes the object whose method it is, or cancels the task that runs it."""

    def __init__(self, action):
        self._action = action
        self._inside = False

    def __call__(self, *args, **kwargs):
        if not ARMED[0] or self._inside or CURRENT[0] is None:
            return 0.5
        fn, a, k = CURRENT[0]
        self._inside = True
        try:
            if self._action == "reenter":
                r = fn(*a, **k)
                if inspect.iscoroutine(r):
                    r.close()
            elif self._action == "close":
                owner = getattr(fn, "__self__", None)
                for name in CLOSERS:
                    m = getattr(owner, name, None) if owner is not None else None
                    if callable(m):
                        try:
                            r = m()
                            if inspect.iscoroutine(r):
                                r.close()
                        except Exception:
                            pass
                        break
            else:
                try:
                    task = asyncio.current_task()
                except RuntimeError:
                    task = None
                if task is None:
                    raise asyncio.CancelledError()
                task.cancel()
        finally:
            self._inside = False
        return 0.5


def _is_number_list(value):
    return (isinstance(value, (list, tuple)) and value and len(value) <= 64
            and all(isinstance(v, (int, float, complex, np.number)) and not isinstance(v, bool) for v in value)
            or isinstance(value, (list, tuple)) and value and len(value) <= 16
            and all(isinstance(r, (list, tuple)) and r and len(r) <= 16
                    and all(isinstance(v, (int, float, np.number)) and not isinstance(v, bool) for v in r) for r in value))


def array_variants(base):
    """(description, factory) of the arrays that stand in for `base` (an array, or a list of
    numbers as numpy reads it)."""
    out = []
    try:
        a = np.array(base)
    except Exception:
        return out
    if a.dtype == object or a.dtype.kind not in "biufc":
        return out
    flat = a.reshape(-1)
    first = flat[:1] if flat.size else np.zeros(1, a.dtype)

    def add(text, make):
        out.append((f"array {text}", lambda v, make=make: make()))
    if a.ndim >= 1:
        add("non-contiguous", lambda: np.repeat(a, 2, axis=-1)[..., ::2])
        add("zero-size", lambda: a[:0])
    add("0-d", lambda: np.array(first[0]))

    def read_only():
        c = a.copy()
        c.setflags(write=False)
        return c
    add("read-only", read_only)
    if a.dtype.itemsize > 1:
        add("big-endian", lambda: a.astype(a.dtype.newbyteorder(">")))
    add("object dtype", lambda: a.astype(object))
    if a.dtype.kind != "c":
        add("float16", lambda: a.astype(np.float16))
    add("complex64", lambda: a.astype(np.complex64))

    def non_finite():
        c = a.astype(np.complex128 if a.dtype.kind == "c" else np.float64)
        if c.size:
            c.reshape(-1)[0] = np.nan
            c.reshape(-1)[-1] = np.inf
        return c
    add("NaN and inf", non_finite)
    if not SANITIZED:
        add(f"broadcast_to {HUGE_2D if a.ndim >= 2 else HUGE_1D}",
            lambda: np.broadcast_to(first.reshape((1,) * max(a.ndim, 1)), HUGE_2D if a.ndim >= 2 else HUGE_1D))
    add("memoryview", lambda: memoryview(np.ascontiguousarray(a)))
    add("bytearray", lambda: bytearray(np.ascontiguousarray(a).tobytes()))
    return out


# ---------------------------------------------------------------------------------------------
# Running one case

SKIP = {"start_health_monitoring", "sleep_released", "run", "start", "join"}


def public_callables(mod):
    """(name, object) of the module's own public functions and classes."""
    for name, obj in list(vars(mod).items()):  # reading one may add others (lazy attributes)
        if name.startswith("_") or name in SKIP or inspect.ismodule(obj):
            continue
        if callable(obj) and getattr(obj, "__module__", "") == mod.__name__:
            yield name, obj


class Interrupted(Exception):
    """Raised by the alarm that ends a case running past its time."""


def _alarm(signum, frame):
    # A dependency imported for the first time inside a case is left to finish: an import cut
    # in the middle leaves a half-initialised extension module behind, which later crashes.
    f = frame
    while f is not None:
        if f.f_code.co_filename.startswith("<frozen importlib"):
            signal.setitimer(signal.ITIMER_REAL, 0.5)
            return
        f = f.f_back
    raise Interrupted()


class Runner:
    """Runs cases one at a time: prints "run <label>" before each (a case that ends the process
    leaves its label last), stops it at an alarm after `seconds`, and swallows what it raises."""

    def __init__(self, seconds, only=None, skip=()):
        self.seconds = seconds
        self.only = only
        self.skip = [re.compile(pattern) for pattern in skip]
        self.count = 0
        self.last_error = None
        self.last_value = None
        self.charged = 0.0   # processor seconds of the cases run, less first imports
        signal.signal(signal.SIGALRM, _alarm)

    def attempt(self, label, build, always=False, armed=False):
        """Runs `fn(*args, **kwargs)` for `build() -> (fn, args, kwargs)`; `always` runs it under
        --only too (the calls that find base arguments). Returns (went through, seconds)."""
        if self.only is not None and not always and label != self.only:
            return False, 0.0
        self.count += 1
        self.last_error = self.last_value = None
        if any(p.fullmatch(label) for p in self.skip):
            self.last_error = "skipped"
            return False, 0.0
        print("run", label, flush=True)
        start = time.perf_counter()
        cpu, modules = time.process_time(), len(sys.modules)
        ok = False
        try:
            try:
                signal.setitimer(signal.ITIMER_REAL, self.seconds)
                fn, args, kwargs = build()
                CURRENT[0] = (fn, args, kwargs)
                ARMED[0] = armed
                value = fn(*args, **kwargs)
                ARMED[0] = False
                if inspect.iscoroutine(value):
                    value.close()
                self.last_value = value
                ok = True
            finally:
                ARMED[0] = False
                CURRENT[0] = None
                signal.setitimer(signal.ITIMER_REAL, 0)
        except Interrupted:
            self.last_error = "interrupted"
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as error:
            try:
                self.last_error = f"{type(error).__name__}: {error}"
            except BaseException:
                self.last_error = type(error).__name__
        if self.only is not None:
            print("  ->", "returned" if ok else self.last_error, flush=True)
        if len(sys.modules) == modules:
            # A dependency's first import is not the case's own cost.
            self.charged += time.process_time() - cpu
        return ok, time.perf_counter() - start


# ---------------------------------------------------------------------------------------------
# Which misbehaviours fit a value

NUM_DUNDERS = ["__hash__", "__eq__", "__lt__", "__gt__", "__repr__", "__class__"]
STR_DUNDERS = ["__hash__", "__eq__", "__lt__", "__repr__", "__class__", "__len__", "__iter__"]
OBJ_DUNDERS = ["__hash__", "__eq__", "__lt__", "__gt__", "__repr__", "__class__", "__len__", "__iter__"]


def replacements(value, victims):
    """(description, factory) for every hostile stand-in of `value`; a factory takes the
    container to empty (or None) and returns the stand-in. `victims` names the containers
    that a "clear" may empty."""
    out = []

    def traps(kind, dunders, prefix=""):
        for d in dunders:
            for action in ("raise", "wrong"):
                out.append((f"{prefix}{d}:{action}", lambda v, d=d, a=action: kind(value, (d, a, None))))
            for vname in victims:
                out.append((f"{prefix}{d}:clear({vname})", lambda v, d=d: kind(value, (d, "clear", v))))

    if isinstance(value, bool) or value is None:
        return out
    if isinstance(value, int) or isinstance(value, np.integer):
        for text, big in BIG_INTS:
            out.append((text, lambda v, big=big: big))
        traps(IntTrap, ["__index__", "__int__"] + NUM_DUNDERS)
        traps(IntSubTrap, ["__index__", "__hash__", "__eq__"], "int subclass ")
    elif isinstance(value, float) or isinstance(value, np.floating):
        traps(FloatTrap, ["__float__"] + NUM_DUNDERS)
        traps(FloatSubTrap, ["__float__", "__hash__", "__eq__"], "float subclass ")
    elif isinstance(value, str):
        for text, t in TEXTS:
            out.append((text, lambda v, t=t: t))
        traps(StrTrap, STR_DUNDERS)
    elif isinstance(value, (list, tuple)):
        items = list(value)
        for kind in (ListTrap, SeqTrap):
            for text, n in HUGE_LENGTHS:
                out.append((f"{kind.__name__} __len__={text}", lambda v, k=kind, n=n: k(items, ("__len__", n, None))))
            for d, actions in (("__len__", ("raise", "wrong")), ("__iter__", ("clear", "raise", "wrong"))):
                for a in actions:
                    out.append((f"{kind.__name__} {d}:{a}", lambda v, k=kind, d=d, a=a: k(items, (d, a, None))))
        bottom = items[0] if items else 0
        out.append((f"nested {DEEP} deep", lambda v: [_nested(bottom)] + items[1:]))

        def holding_itself(v):
            selfish = list(items)
            selfish.append(selfish)
            return selfish
        out.append(("list holding itself", holding_itself))
        out.append(("generator raising midway", lambda v: _raising_midway(items)))
        if _is_number_list(value):
            out += array_variants(items)
    elif isinstance(value, dict):
        items = list(value.items())
        for kind in (MapTrap, DictTrap):
            out.append((f"{kind.__name__} items() of lists", lambda v, k=kind: k(items, ("", "", None))))
            for text, n in HUGE_LENGTHS:
                out.append((f"{kind.__name__} __len__={text}", lambda v, k=kind, n=n: k(items, ("__len__", n, None))))
        out.append(("MapTrap __iter__:clear", lambda v: MapTrap(items, ("__iter__", "clear", None))))

        def holding_itself(v):
            selfish = dict(items)
            selfish["self"] = selfish
            return selfish
        out.append(("dict holding itself", holding_itself))
        out.append(("keys() with a key __getitem__ lacks", lambda v: DisagreeingMap(items, True)))
        if items:
            out.append(("keys() without a key __getitem__ has", lambda v: DisagreeingMap(items, False)))
    elif isinstance(value, np.ndarray):
        out += array_variants(value)
    elif isinstance(value, bytes):
        out.append(("memoryview", lambda v: memoryview(value)))
        out.append(("bytearray", lambda v: bytearray(value)))
    elif value is _callback_base:
        for action in ("reenter", "close", "cancel"):
            out.append((f"callback {action}", lambda v, a=action: CallbackTrap(a)))
    elif not (isinstance(value, (enum.Enum, type)) or inspect.isroutine(value) or inspect.ismodule(value)):
        traps(ObjTrap, OBJ_DUNDERS)
        out.append(("__del__:raise", lambda v: DelTrap(value, ("", "", None))))
    return out


def _attrs(obj):
    """Public attributes of an object (a private one is no caller's input): those in its
    __dict__, its slots, and the data properties of its class."""
    if isinstance(obj, (type, enum.Enum, np.ndarray)) or inspect.isroutine(obj) or inspect.ismodule(obj):
        return []
    names = []
    d = getattr(obj, "__dict__", None)
    if isinstance(d, dict):
        names += [n for n in d if not n.startswith("_")]
    for klass in type(obj).__mro__:
        if klass.__module__ in ("builtins", "abc", "typing", "collections.abc"):
            continue
        for n in getattr(klass, "__slots__", ()) if isinstance(getattr(klass, "__slots__", ()), (tuple, list)) else ():
            if not n.startswith("_"):
                names.append(n)
        for n, v in vars(klass).items():
            if not n.startswith("_") and isinstance(v, (property, types.GetSetDescriptorType, types.MemberDescriptorType)):
                names.append(n)
    seen = []
    for n in names:
        if n not in seen:
            seen.append(n)
    return seen[:10]


def _settable(obj, name):
    d = getattr(obj, "__dict__", None)
    if isinstance(d, dict) and name in d:
        return True
    for klass in type(obj).__mro__:
        if name in vars(klass):
            v = vars(klass)[name]
            if isinstance(v, property):
                return v.fset is not None
            return hasattr(type(v), "__set__")
    return False


def positions(root, depth=4):
    """(path, value, containers) of the items inside `root`: the first two and the last item of
    each list or tuple, the first two keys and values of each dict, the attributes of objects;
    `containers` names the lists and dicts on the way (outermost first) by their paths."""
    out = []

    def walk(value, path, containers, level):
        if level >= depth:
            return
        if isinstance(value, list) or isinstance(value, dict) or isinstance(value, tuple):
            inner = containers + ([path] if not isinstance(value, tuple) else [])
            if isinstance(value, dict):
                keys = list(value)[:2]
                for i, k in enumerate(keys):
                    out.append((path + (("key", i),), k, inner))
                    out.append((path + (("val", i),), value[k], inner))
                    walk(value[k], path + (("val", i),), inner, level + 1)
            elif not isinstance(value, (ListTrap,)):
                idx = sorted({i for i in (0, 1, len(value) - 1) if 0 <= i < len(value)})
                for i in idx:
                    out.append((path + (("item", i),), value[i], inner))
                    walk(value[i], path + (("item", i),), inner, level + 1)
        elif not isinstance(value, (str, bytes, int, float, bool, type(None))):
            for name in _attrs(value):
                try:
                    v = getattr(value, name)
                except Exception:
                    continue
                # A read-only attribute is kept only when it hands out a container to change
                # in place.
                if isinstance(v, (list, dict)) or (level + 1 < depth and not callable(v) and _settable(value, name)):
                    out.append((path + (("attr", name),), v, containers))
                    walk(v, path + (("attr", name),), containers, level + 1)

    walk(root, (), [], 0)
    return out


def path_text(path):
    parts = []
    for kind, k in path:
        parts.append({"item": f"[{k}]", "key": f".key{k}", "val": f".val{k}", "attr": f".{k}"}[kind])
    return "".join(parts)


def resolve(root, path):
    v = root
    for kind, k in path:
        if kind == "item":
            v = v[k]
        elif kind == "val":
            v = v[list(v)[k]]
        elif kind == "attr":
            v = getattr(v, k)
        else:
            raise LookupError("a key has no inside")
    return v


def put(root, path, new):
    """Writes `new` at `path` inside `root`; the root itself when the path is empty. Returns the
    (possibly new) root."""
    if not path:
        return new
    parent = resolve(root, path[:-1])
    kind, k = path[-1]
    if kind == "item":
        if isinstance(parent, tuple):
            items = list(parent)
            items[k] = new
            return put(root, path[:-1], type(parent)(items) if type(parent) is tuple else tuple(items))
        parent[k] = new
    elif kind == "val":
        parent[list(parent)[k]] = new
    elif kind == "key":
        key = list(parent)[k]
        items = list(parent.items())
        parent.clear()
        for old, value in items:
            parent[new if old is key else old] = value
    else:
        setattr(parent, k, new)
    return root


# ---------------------------------------------------------------------------------------------
# Base calls

def _core_circuit(parametric=False):
    # Imported when first needed: the core package brings Cirq in, which most modules never use.
    from lumenor.core import GateType, Parameter, UnifiedCircuit
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    c.add_gate(GateType.RX, targets=[1], parameters={"angle": 0.3})
    if parametric:
        c.add_gate(GateType.RZ, targets=[0], parameters={"angle": Parameter("theta", 0.9, True)})
    return c


def _interface_circuit():
    from lumenor.backends.korvain import GateType, QuantumCircuit, QuantumGate
    return QuantumCircuit(2, [QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.CNOT, [0, 1]),
                              QuantumGate(GateType.ROTATION_X, [1], {"angle": 0.3})])


# Objects of other modules that many callables take, built on each use: circuits of the core
# model (one with a named parameter) and of the backend interface, each with the module and
# name of its class.
FIXTURES = {
    "core circuit": (_core_circuit, ("lumenor.core.unified_circuit", "UnifiedCircuit")),
    "core parametric circuit": (lambda: _core_circuit(True), ("lumenor.core.unified_circuit", "UnifiedCircuit")),
    "interface circuit": (_interface_circuit, ("lumenor.backends.korvain", "QuantumCircuit")),
}


GENERIC = [
    ("2", lambda: 2), ("0.5", lambda: 0.5), ("'x'", lambda: "x"), ("[0, 1]", lambda: [0, 1]),
    ("{'00': 5, '11': 3}", lambda: {"00": 5, "11": 3}), ("None", lambda: None),
    ("[0.1, 0.2]", lambda: [0.1, 0.2]), ("'Z'", lambda: "Z"), ("1", lambda: 1),
    ("array[0.1, 0.2]", lambda: np.array([0.1, 0.2])), ("eye(2)", lambda: np.eye(2)),
    ("{'a': 1.0}", lambda: {"a": 1.0}), ("True", lambda: True),
    ("[[0.1, 0.2], [0.3, 0.4]]", lambda: [[0.1, 0.2], [0.3, 0.4]]),
    ("[0]", lambda: [0]), ("{'theta': 0.5}", lambda: {"theta": 0.5}),
]
KIND_VALUES = {"int": ("2", lambda: 2), "float": ("0.5", lambda: 0.5), "str": ("'x'", lambda: "x"),
               "dict": ("{'a': 1.0}", lambda: {"a": 1.0}), "list": ("[0, 1]", lambda: [0, 1]),
               "set": ("{0, 1}", lambda: {0, 1}), "bool": ("True", lambda: True)}
NAME_HINTS = [
    (r"callback|fn$|^f$|func|hook|handler|objective|oracle|^fun$|^on_", ["callback"]),
    (r"circuit|program", ["core circuit", "interface circuit", "core parametric circuit"]),
    (r"count|histogram", ["{'00': 5, '11': 3}"]),
    (r"qubit|wire|^n$|^n_|num_|size|depth|layer|shots|steps|iter|index|dim|width|batch|epoch|seed|max_|min_|order|degree|reps|window|capacity|limit|rank|period|length", ["2", "1"]),
    (r"angle|theta|phi|lambda|rate|lr|alpha|beta|gamma|noise|prob|threshold|tol|eps|scale|temperature|time|delay|interval|timeout|momentum|decay|factor|fidelity|value", ["0.5"]),
    (r"matrix|unitary|rho|density|operator|hamiltonian|state", ["eye(2)", "array[0.1, 0.2]"]),
    (r"targets|controls|qubits|wires", ["[0]", "[0, 1]"]),
    (r"params|parameters|values|bindings", ["{'theta': 0.5}", "[0.1, 0.2]"]),
    (r"weights|data|^x$|^y$|inputs|features|vector|amplitudes|angles|points|samples|labels|gradients|history|losses", ["[0.1, 0.2]", "[0, 1]", "array[0.1, 0.2]"]),
    (r"name|type|kind|key|label|method|mode|backend|basis|observable|gate|id$|text|format|strategy|metric|device|optimizer|loss|unit|pauli", ["'x'", "'Z'"]),
    (r"config|options|metadata|settings|info|mapping", ["{'a': 1.0}"]),
]
FILLER = re.compile(r"(initiali[sz]e|connect|setup|open|add|append|push|put|record|register|insert|set|update|log|store|track)")
PROBES = 12
PARAMETRIC = {"core circuit": "core parametric circuit"}
KIND_RE = re.compile(r"Argument '(\w+)' has incorrect type \(expected (\w+)")


def signature_of(fn):
    """[(name, has_default, default or None)] of the named parameters, or None when unknown."""
    try:
        sig = inspect.signature(fn)
        params = []
        for p in sig.parameters.values():
            if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
                continue
            if p.name == "self" and not params:
                continue
            params.append((p.name, p.default is not p.empty, None if p.default is p.empty else p.default))
        return params
    except (TypeError, ValueError):
        pass
    nb = getattr(fn, "__nb_signature__", None)
    if nb is None and inspect.isclass(fn):
        nb = getattr(getattr(fn, "__init__", None), "__nb_signature__", None)
    if nb:
        text, _doc, defaults = nb[0]
        m = re.search(r"\((.*)\)", text, re.S)
        if not m:
            return None
        params, depth, part = [], 0, ""
        for ch in m.group(1) + ",":
            if ch in "[(":
                depth += 1
            elif ch in "])":
                depth -= 1
            if ch == "," and depth == 0:
                part = part.strip()
                if part and not part.startswith("*") and part != "self" and not part.startswith("self:"):
                    name = re.match(r"(\w+)", part).group(1)
                    params.append((name, "=" in part, None))
                part = ""
            else:
                part += ch
        if defaults and isinstance(defaults, tuple):
            i = 0
            for j, (name, has, _) in enumerate(params):
                if has and i < len(defaults):
                    params[j] = (name, True, defaults[i])
                    i += 1
        return params
    return None


# Stand-ins that differ in shape or kind rather than in a dunder: arrays, buffers, deep or
# self-holding containers, generators, disagreeing mappings, callbacks.
SHAPE_FAMILIES = ("array ", "memoryview", "bytearray", "nested ", "list holding", "dict holding", "generator ",
                  "keys() ", "callback ")


def _spread(rng, cases, k):
    """k of the cases, drawn in turn from those that empty a container, those that raise, those
    that return the wrong type and the rest (lengths, mappings), each group shuffled by `rng`."""
    groups = {}
    for c in cases:
        text = c[3]
        kind = ("clear" if ":clear" in text else "raise" if ":raise" in text else "wrong" if ":wrong" in text
                else "shape" if text.startswith(SHAPE_FAMILIES) else "other")
        groups.setdefault(kind, []).append(c)
    order = []
    # Emptying a container is the case that finds freed memory: it is drawn twice as often.
    for kind in ("clear", "clear", "other", "shape", "raise", "wrong"):
        if kind in groups:
            rng.shuffle(groups[kind])
            order.append(groups[kind])
    out = []
    while len(out) < k and any(order):
        for g in order:
            if g and len(out) < k:
                out.append(g.pop())
    return out


def _own_method(cls, name):
    for klass in cls.__mro__:
        if name in vars(klass):
            return klass.__module__.startswith("lumenor")
    return True


class Driver:
    def __init__(self, mod, runner):
        self.mod = mod
        self.runner = runner
        self.attempt = runner.attempt
        self.only = runner.only
        self.pool = dict((name, make) for name, make in GENERIC)
        self.pool.update((key, make) for key, (make, _) in FIXTURES.items())
        self.pool["callback"] = lambda: _callback_base
        self.instances = []   # (class name, recipe, [(method name, recipe of args, kwargs)])
        self.deadline = runner.charged + MODULE_SECONDS
        self.mutations = 0
        self.loop = asyncio.new_event_loop()

    # -- base calls --

    def hinted(self, name):
        """Pool values that the parameter's name suggests: by the table of names, instances of
        the module's classes and members of its enumerations whose names it contains."""
        out = []
        for pattern, keys in NAME_HINTS:
            if re.search(pattern, name.lower()):
                out += [k for k in keys if k in self.pool]
        snake = name.lower().replace("_", "")
        out += [k for k in self.pool if k.startswith("instance ") and snake in k.lower().replace("_", "")]
        members = [k for k in self.pool if k.startswith("member ")]
        out += [k for k in members if snake in k.split(".")[0].lower() or k.split(".")[0][7:].lower() in snake]
        return out

    def candidates(self, name):
        out = self.hinted(name) + [n for n, _ in GENERIC] + [k for k in self.pool if k.startswith("member ")]
        seen = []
        for k in out:
            if k not in seen:
                seen.append(k)
        return seen

    def find_base(self, label, fn):
        """Names of pool values for the required parameters, a dict of keyword values, and the
        time the call took; None when no tried call went through."""
        params = signature_of(fn)
        if params is None:
            tries = [[], ["2"], ["core circuit"], ["'x'"], ["2", "2"]]
            for n, names in enumerate(tries):
                names = [k for k in names if k in self.pool]
                ok, t = self.attempt(f"probe {label} #{n}", lambda names=names: (fn, [self.pool[k]() for k in names], {}), always=True)
                if ok:
                    return names, [], t
            return None
        required = [name for name, has, _ in params if not has]
        defaults = [(name, d) for name, has, d in params if has]
        choice = {p: self.candidates(p) for p in required}
        picked = {p: 0 for p in required}
        forced, errors = {}, []
        for n in range(PROBES):
            names = [forced.get(p) or choice[p][picked[p] % len(choice[p])] for p in required]
            ok, t = self.attempt(f"probe {label} #{n}", lambda names=names: (fn, [self.pool[k]() for k in names], {}), always=True)
            if ok:
                return names, self.keywords(label, fn, names, defaults), t
            if not required:
                return None
            error = self.runner.last_error or ""
            errors.append(error)
            if len(errors) >= 4 and len(set(errors[-4:])) == 1:
                return None   # the same refusal whatever the arguments
            m = KIND_RE.search(error)
            if m and m.group(1) in picked and m.group(1) not in forced:
                # "Argument 'x' has incorrect type (expected T, ...)": a value of that type.
                expected = m.group(2)
                key = None
                if expected in KIND_VALUES:
                    key, make = KIND_VALUES[expected]
                    self.pool.setdefault(key, make)
                else:
                    key = next((k for k in self.pool if k == f"instance {expected}"
                                or k.startswith(f"member {expected}.")), None)
                if key is not None:
                    forced[m.group(1)] = key
                    continue
            # The parameter that the message names, else each in turn, takes its next candidate.
            named = [p for p in required if p not in forced and re.search(rf"\b{re.escape(p)}\b", error)]
            free = [p for p in required if p not in forced]
            if not free:
                return None
            p = named[0] if named else free[n % len(free)]
            picked[p] += 1
        return None

    def keywords(self, label, fn, names, defaults):
        """(name, text, recipe) of the keyword arguments that the cases pass and mutate: each
        default of a plain type as it is, and for a few defaults of None a value that the name
        suggests, when the call still goes through with it."""
        out, tried = [], 0
        for name, d in defaults:
            if isinstance(d, (int, float, str, list, dict)) and not isinstance(d, bool):
                out.append((name, f"{name}={d!r}"[:40], lambda d=d: copy.deepcopy(d)))
            elif d is None and tried < 4:
                hinted = self.hinted(name)
                if not hinted:
                    continue
                tried += 1
                key = hinted[0]
                # Values for a circuit's parameters go with the circuit that has one.
                for args in (names, [PARAMETRIC.get(k, k) for k in names]):
                    ok, _ = self.attempt(f"probe {label} {name}={key} {'+'.join(args)}", lambda args=args: (
                        fn, [self.pool[k]() for k in args], {name: self.pool[key]()}), always=True)
                    if ok:
                        names[:] = args
                        out.append((name, f"{name}={key}", self.pool[key]))
                        break
                    if args == [PARAMETRIC.get(k, k) for k in names]:
                        break
        return out

    # -- cases --

    def mutate_call(self, label, fn_recipe, names, defaults, cost, self_recipe=None):
        """Every sampled mutation of one base call. `fn_recipe(self_obj)` gives the callable."""
        budget = CASES_PER_CALLABLE if cost < SLOW_CALL else max(2, int(CASES_PER_CALLABLE * SLOW_CALL / cost))
        slots = []   # (slot text, base recipe, setter index)
        if self_recipe is not None:
            slots.append(("self", self_recipe))
        for i, k in enumerate(names):
            slots.append((f"arg{i}={k}", self.pool[k]))
        for name, text, recipe in defaults:
            slots.append((text, recipe))
        cases = []
        for s, (slot, recipe) in enumerate(slots):
            try:
                base = recipe()
            except Exception:
                continue
            found = []
            top = [] if slot == "self" else [((), base, [])]
            for path, value, containers in top + positions(base):
                if any(isinstance(x, np.ndarray) for x in (value,)) and path:
                    continue
                victims = {}
                if containers:
                    victims[slot.split("=")[0] + path_text(containers[-1])] = containers[-1]
                    victims[slot.split("=")[0] + path_text(containers[0])] = containers[0]
                for text, make in replacements(value, list(victims)):
                    vname = re.search(r"clear\((.*)\)", text)
                    found.append((s, slot, path, text, make, victims.get(vname.group(1)) if vname else None))
            rng = random.Random(zlib.crc32(f"{label} {slot}".encode()))
            fixed = [c for c in found if c[2] == () and c[3] in {t for t, _ in BIG_INTS + TEXTS}]
            rest = [c for c in found if c not in fixed]
            cases += fixed + _spread(rng, rest, CASES_PER_SLOT)
        rng = random.Random(zlib.crc32(label.encode()))
        if len(cases) > budget:
            fixed = [c for c in cases if c[2] == () and c[3] in {t for t, _ in BIG_INTS + TEXTS}]
            cases = fixed + _spread(rng, [c for c in cases if c not in fixed], max(0, budget - len(fixed)))
        for s, slot, path, text, make, victim_path in cases:
            if self.runner.charged > self.deadline and not self.only:
                return
            case = f"{label} {slot.split('=')[0]}{path_text(path)} {text}"

            def build(s=s, path=path, make=make, victim_path=victim_path, names=names):
                args = [self.pool[k]() for k in names]
                kwargs = {}
                inst = self_recipe() if self_recipe is not None else None
                roots = ([inst] if self_recipe is not None else []) + args
                dslots = defaults
                for name, _, recipe in dslots:
                    kwargs[name] = recipe()
                if s < len(roots):
                    root = roots[s]
                else:
                    root = kwargs[dslots[s - len(roots)][0]]
                victim = resolve(root, victim_path) if victim_path is not None else None
                new_root = put(root, path, make(victim))
                if s < len(roots):
                    roots[s] = new_root
                else:
                    kwargs[dslots[s - len(roots)][0]] = new_root
                if self_recipe is not None:
                    fn = fn_recipe(roots[0])
                    return fn, roots[1:], kwargs
                return fn_recipe(None), roots, kwargs
            if self.only is None or self.only == case:
                self.mutations += 1
            self.attempt(case, build, armed=True)

    # -- the module --

    def run(self):
        mod = self.mod
        # Enumeration members go into the pool first (gate kinds, backend kinds, ...).
        for name, obj in public_callables(mod):
            if inspect.isclass(obj) and issubclass(obj, enum.Enum):
                members = list(obj)
                if members:
                    for member in members[:2]:
                        self.pool[f"member {name}.{member.name}"] = lambda m=member: m
        bases = []
        # Classes first, so that their instances are there for the functions that take them.
        for name, obj in sorted(public_callables(mod), key=lambda item: not inspect.isclass(item[1])):
            if inspect.isclass(obj) and issubclass(obj, (enum.Enum, BaseException)):
                continue
            found = self.find_base(name, obj)
            if found is None:
                continue
            names, defaults, cost = found
            bases.append((name, obj, names, defaults, cost))
            if inspect.isclass(obj):
                recipe = lambda obj=obj, names=names: obj(*[self.pool[k]() for k in names])
                self.pool[f"instance {name}"] = recipe
                self.instances.append((name, obj, recipe, []))
        for name, obj, names, defaults, cost in bases:
            self.mutate_call(name, lambda _s, obj=obj: obj, names, defaults, cost)
        for k, (cname, cls, recipe, methods) in enumerate(self.instances):
            # An instance that a fixture gives already (a circuit with gates) is taken from it.
            for key in ("core parametric circuit", "interface circuit"):
                if FIXTURES[key][1] == (cls.__module__, cls.__name__):
                    recipe = self.pool[key]
            try:
                inst = recipe()
            except Exception:
                continue
            names_of = []
            for mname in sorted(dir(inst)):
                if mname.startswith("_") or mname in SKIP:
                    continue
                attr = getattr(type(inst), mname, None)
                if isinstance(attr, property) or not callable(getattr(inst, mname, None)):
                    continue
                if inspect.isclass(getattr(inst, mname, None)):
                    continue
                names_of.append(mname)
            found_methods, missed = [], []
            for mname in names_of:
                found = self.find_base(f"{cname}.{mname}", getattr(inst, mname))
                if found is None:
                    missed.append(mname)
                else:
                    found_methods.append((mname,) + found)
            # The instance that the cases mutate has been filled once by each of its quick
            # methods that add to it, so that its lists and dicts have items to replace; the
            # methods that went through on no argument tried are tried once more on it.
            fillers = [(m, names) for m, names, _, cost in found_methods if cost < SLOW_CALL and FILLER.match(m)]

            fillers.sort(key=lambda f: not re.match(r"initiali[sz]e|connect|setup|open", f[0]))

            def filled(recipe=recipe, fillers=fillers):
                inst = recipe()
                for m, names in fillers:
                    try:
                        r = getattr(inst, m)(*[self.pool[k]() for k in names])
                        if inspect.isawaitable(r):
                            self.loop.run_until_complete(r)
                    except Exception:
                        pass
                return inst
            if fillers and missed:
                try:
                    inst = filled()
                except Exception:
                    inst = None
                for mname in missed if inst is not None else ():
                    found = self.find_base(f"{cname}.{mname} filled", getattr(inst, mname))
                    if found is not None:
                        found_methods.append((mname,) + found)
            methods += [(m, names, cost) for m, names, _, cost in found_methods]
            self.instances[k] = (cname, cls, filled, methods)
            for mname, names, defaults, cost in found_methods:
                self.mutate_call(f"{cname}.{mname}", lambda s, m=mname: getattr(s, m), names, defaults, cost,
                                 self_recipe=filled)
            for dunder in ("__repr__", "copy.copy", "__eq__", "__hash__"):
                fn = {"__repr__": repr, "copy.copy": copy.copy, "__eq__": lambda s: s == s,
                      "__hash__": lambda s: hash(s)}[dunder]
                self.mutate_call(f"{cname} {dunder}", lambda s, fn=fn: (lambda: fn(s)), [], [], 0.0,
                                 self_recipe=filled)
        self.threads()

    def threads(self):
        """THREADS threads on one instance of each class (of the first THREAD_CLASSES), whatever
        the budget of the cases left: a second each, or the class's share of the module's
        thread time."""
        driven = []
        for cname, cls, recipe, methods in self.instances[:THREAD_CLASSES]:
            # The methods that this package defines: those a class inherits from a dependency's
            # base (torch.nn.Module.half, threading.Thread.join) are that dependency's to keep.
            calls = [(m, names) for m, names, cost in methods if cost < SLOW_CALL and _own_method(cls, m)]
            label = f"threads {cname}"
            if not calls or (self.only and self.only != label) or any(p.fullmatch(label) for p in self.runner.skip):
                continue
            driven.append((cname, cls, recipe, methods, calls, label))
        seconds = max(THREAD_SECONDS_MIN, min(THREAD_SECONDS, MODULE_THREAD_SECONDS / max(1, len(driven))))
        for cname, cls, recipe, methods, calls, label in driven:
            n = THREADS
            print(f"run {label}", flush=True)
            print(f"  {n} threads on: " + ", ".join(m for m, _ in calls), flush=True)
            try:
                inst = recipe()
            except Exception:
                continue
            ops = []
            for m, names in calls:
                ops.append(lambda m=m, names=names: getattr(inst, m)(*[self.pool[k]() for k in names]))
            ops.append(lambda: repr(inst))
            ops.append(lambda: copy.copy(inst))
            for path, value, _ in positions(inst, depth=1):
                if isinstance(value, list):
                    ops.append(lambda v=value: v.__delitem__(slice(len(v) // 2, None)))
                    ops.append(lambda v=value: v.append(v[0]) if v else None)
                elif isinstance(value, dict):
                    ops.append(lambda v=value: v.popitem() if v else None)
            stop = time.monotonic() + seconds

            def worker(k):
                rng = random.Random(k)
                while time.monotonic() < stop:
                    try:
                        r = rng.choice(ops)()
                        if inspect.iscoroutine(r):
                            r.close()
                    except Exception:
                        pass
            old = sys.getswitchinterval()
            sys.setswitchinterval(1e-5)
            workers = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(n)]
            for w in workers:
                w.start()
            for w in workers:
                w.join(seconds + 10)
            sys.setswitchinterval(old)
            stuck = [w for w in workers if w.is_alive()]
            if stuck:
                print(f"hang {label}: {len(stuck)} of {n} threads did not return", flush=True)
                sys.stdout.flush()
                import os
                os._exit(3)
            print(f"ok {label}", flush=True)
