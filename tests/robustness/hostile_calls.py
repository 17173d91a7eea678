"""Calls every public function, class and method of one module with hostile arguments: first a
table of plain values (None, huge and negative numbers, NaN, text, bytes, nested and cyclic
lists, foreign objects), then the mutation fuzz of mutations.py.

    python hostile_calls.py lumenor.backends.korvain [--only LABEL] [--skip PATTERN ...]

Prints "run <label>" before each case, so that a case that ends the process leaves its label
last; `--only LABEL` runs that one case again (after the calls that find base arguments, which
it needs), printing what it gave. Errors are expected; the interpreter must survive every call.
Only modules that reach no network and start no threads of their own are driven this way.
"""

import argparse
import importlib
import itertools
import inspect
import logging
import os
import random
import sys
import threading
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faulthandler  # noqa: E402

from boundary_calls import limit_memory  # noqa: E402
from mutations import Driver, Runner, SKIP, public_callables  # noqa: E402

VALUES = [None, 0, -1, 2**70, 1.5, float("nan"), "x", b"b", [], [[]], {}, {"a": 1}, (1,), set(), object(), [0, 1], {"angle": "x"}]
NAMES = ["None", "0", "-1", "2**70", "1.5", "nan", "'x'", "b'b'", "[]", "[[]]", "{}", "{'a': 1}", "(1,)", "set()", "object()", "[0, 1]", "{'angle': 'x'}", "cyclic"]
cyc = []
cyc.append(cyc)
VALUES.append(cyc)


def table(mod, runner):
    """Every public callable with zero, one and two plain values; every method of an instance
    built from simple arguments with the first twelve of them."""
    for name, obj in public_callables(mod):
        for n in range(0, 3):
            for idx in itertools.product(range(len(VALUES)), repeat=n):
                runner.attempt(f"table {name}({', '.join(NAMES[i] for i in idx)})",
                               lambda obj=obj, idx=idx: (obj, [VALUES[i] for i in idx], {}))
        if inspect.isclass(obj):
            inst = None
            for k, args in enumerate([(), (2,), ("mock",), (2, [], {}), (2, [], {}, [])]):
                ok, _ = runner.attempt(f"table instance {name} #{k}", lambda obj=obj, args=args: (obj, args, {}), always=True)
                if ok:
                    inst = runner.last_value
                    break
            if inst is None:
                continue
            for mname in dir(inst):
                if mname.startswith("__") or mname in SKIP:
                    continue
                m = getattr(inst, mname, None)
                if not callable(m):
                    continue
                for n in range(0, 3):
                    for idx in itertools.product(range(12), repeat=n):
                        runner.attempt(f"table {name}.{mname}({', '.join(NAMES[i] for i in idx)})",
                                       lambda m=m, idx=idx: (m, [VALUES[i] for i in idx], {}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("module")
    parser.add_argument("--only", help="run this one case (by its label)")
    parser.add_argument("--skip", action="append", default=[],
                        help="cases not to run: a regular expression that their whole label matches")
    options = parser.parse_args()
    faulthandler.enable()
    # What a stand-in's __del__ raises is reported as unraisable: expected, and not worth the
    # noise in front of a crash's report.
    sys.unraisablehook = lambda unraisable: None
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    random.seed(0)
    np.random.seed(0)
    print("import", options.module, flush=True)
    mod = importlib.import_module(options.module)
    limit_memory()
    runner = Runner(float(os.environ.get("HOSTILE_CASE_SECONDS", "2")), options.only, options.skip)
    imported = time.process_time()
    table(mod, runner)
    table_calls = runner.count
    tabled = time.process_time()
    driver = Driver(mod, runner)
    driver.run()
    # The processor seconds of each phase, for keeping the suite's time in check.
    print(f"{options.module} calls: {table_calls} mutations: {driver.mutations} "
          f"(cpu: import {imported:.1f} s, table {tabled - imported:.1f} s, "
          f"fuzz {time.process_time() - tabled:.1f} s)", flush=True)
    left = [t.name for t in threading.enumerate() if t is not threading.main_thread() and not t.daemon]
    print("exit" + (" waiting for threads: " + ", ".join(left) if left else ""), flush=True)


if __name__ == "__main__":
    main()
