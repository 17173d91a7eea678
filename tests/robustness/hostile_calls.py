"""Calls every public function, class and method of one module with hostile arguments.

    python hostile_calls.py lumenor.backends.korvain

Errors are expected; the interpreter must survive every call. Only modules that reach no
network and start no threads are driven this way.
"""

import asyncio
import importlib
import inspect
import itertools
import sys
import warnings

warnings.simplefilter("ignore")
mod = importlib.import_module(sys.argv[1])
VALUES = [None, 0, -1, 2**70, 1.5, float("nan"), "x", b"b", [], [[]], {}, {"a": 1}, (1,), set(), object(), [0, 1], {"angle": "x"}]
cyc = []; cyc.append(cyc); VALUES.append(cyc)
SKIP = {"start_health_monitoring", "sleep_released", "run", "start", "join"}
count = 0
def attempt(fn, args):
    global count
    count += 1
    try:
        r = fn(*args)
        if asyncio.iscoroutine(r):
            r.close()
    except BaseException as e:
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
for name, obj in vars(mod).items():
    if name.startswith("_") or name in SKIP or inspect.ismodule(obj):
        continue
    if not callable(obj) or getattr(obj, "__module__", "") != mod.__name__:
        continue
    for n in range(0, 3):
        for args in itertools.product(VALUES, repeat=n):
            attempt(obj, args)
    if inspect.isclass(obj):
        inst = None
        for args in [(), (2,), ("mock",), (2, [], {}), (2, [], {}, [])]:
            try:
                inst = obj(*args); break
            except BaseException:
                pass
        if inst is None:
            continue
        for mname in dir(inst):
            if mname.startswith("__") or mname in SKIP:
                continue
            m = getattr(inst, mname, None)
            if not callable(m):
                continue
            for n in range(0, 3):
                for args in itertools.product(VALUES[:12], repeat=n):
                    attempt(m, args)
print(sys.argv[1], "calls:", count)

