"""No argument that Python can pass crashes or hangs the interpreter. Every public callable of
every built module is called with hostile values (None, huge and negative numbers, NaN, text,
bytes, nested and cyclic lists, foreign objects), then with valid arguments mutated by the fuzz
of mutations.py (dunders that empty the container they came from, raise or return the wrong
type; lengths of 2**31 and sys.maxsize; mappings whose items() yields lists; -2**63, 2**63 and
2**64 in integer slots; bytes and lone surrogates in text slots; instances shared by threads).
Each module runs in a subprocess of its own; a signal, a case that does not stop at its alarm,
or threads that never return fail the module's test, naming the case and how to run it again."""

import collections
import importlib.machinery
import os
import pkgutil
import re
import shlex
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import lumenor

SCRIPT = Path(__file__).with_name("hostile_calls.py")
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
# A case is stopped at an alarm after CASE seconds; one after which nothing is printed for
# SILENT seconds (it ignores the alarm, holding the interpreter) is a hang. The module's import
# (the dependencies' own, on a loaded machine) and the whole run have WHOLE seconds.
CASE = 6 if SANITIZED else 2
SILENT = 120 if SANITIZED else 40
WHOLE = 900 if SANITIZED else 300

# Modules whose callables reach a network, start threads or write files when called with
# arbitrary arguments; their own suites drive their boundaries.
NOT_DRIVEN = {
    "lumenor.backends.brastel": "submits jobs to the IonQ service",
    "lumenor.backends.hestrel": "submits jobs to the IonQ service",
    "lumenor.backends.istrane": "submits jobs to the IonQ service",
    "lumenor.backends.jeskal": "submits jobs to the IonQ service",
    "lumenor.data.fennick": "the client sends requests to the dataset service at any base URL it is given",
    "lumenor.data.loaders": "the service listing sends requests to the default service, loads reach the hub and Keras servers, Dataset.save writes files",
    "lumenor.ml.callbacks": "the callbacks create directories and files and start TensorBoard, MLflow and W&B runs",
    "lumenor.ml.denthal": "the performance tracker creates its log directory and writes metric files into it",
    "lumenor.ml.nolvane": "submits jobs to the IonQ service; main() runs the demonstration against it",
    "lumenor.ml.tracking.tavrone": "the tracker points MLflow at a tracking store and creates experiments and runs there",
    "lumenor.ml.tuning.elstrove": "the plots open figures in a browser or write image files at the path given",
    "lumenor.monitoring.hollin": "the monitor's export writes a JSON file at the path it is given",
    "lumenor.storage.morvelt": "the logger starts a writer thread and writes a Parquet file",
    "lumenor.storage.pelvrane": "the writer creates directories and writes a Parquet file",
    "lumenor.storage.pravok": "the manager creates a checkpoint directory and writes into it",
    "lumenor.storage.urbelmin": "pop without a time-out waits for an item for ever",
}

# Modules none of whose callables goes through on the plausible arguments the fuzz tries (they
# take a function to differentiate or to search over, an oracle, or a backend client), so that
# only the table of plain values drives them.
NO_BASE_CALL = {"lumenor.ml.tuning.hovrane", "lumenor.runtime.pelgrove", "lumenor.templates.tovrane",
                "lumenor.tensorflow.valdresk"}

# Cases that end or hang the interpreter today and whose fix is under way elsewhere:
# (pattern of the module, pattern of the case label) -> why. When a case of an entry fails, the
# module runs again without that entry's cases, and its test is marked xfail (not strict: an
# entry whose cases pass is simply not met); any other failure fails the test.
KNOWN = {}


def _extension_modules():
    found = []
    for info in pkgutil.walk_packages(lumenor.__path__, "lumenor."):
        if info.ispkg or any(part.startswith("_") for part in info.name.split(".")[1:]):
            continue
        spec = info.module_finder.find_spec(info.name)
        if spec is not None and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            found.append(info.name)
    return sorted(found)


MODULES = [m for m in _extension_modules() if m not in NOT_DRIVEN]


def test_every_module_is_driven_or_excused():
    assert MODULES, "no extension module found: is the built package on the path?"


class Run:
    """One run of the driver on a module: its exit, the last lines it printed, its stderr."""

    def __init__(self, module, cwd, skip):
        paths = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
        env = dict(os.environ, PYTHONPATH=paths, HOSTILE_CASE_SECONDS=str(CASE))
        if SANITIZED:
            # A length of 2**31 taken at its word is then a MemoryError, not a sanitizer report.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
            # A quarter of the fuzz's processor budget per module: the run must still fit CI.
            env["HOSTILE_FUZZ_SECONDS"] = "1.0"
        self.command = [sys.executable, str(SCRIPT), module] + [a for s in skip for a in ("--skip", s)]
        errors = open(cwd / "stderr.txt", "w+")
        proc = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=errors, text=True,
                                cwd=cwd, env=env, errors="replace")
        self.tail = collections.deque(maxlen=8)
        self.stamp = time.monotonic()

        def read():
            for line in proc.stdout:
                self.tail.append(line.rstrip("\n"))
                self.stamp = time.monotonic()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        start = time.monotonic()
        self.hung = False
        while proc.poll() is None:
            time.sleep(0.1)
            importing = bool(self.tail) and self.tail[-1].startswith("import ")
            if (time.monotonic() - self.stamp > SILENT and not importing) or time.monotonic() - start > WHOLE:
                # SIGABRT first: the fault handler prints the stack of every thread.
                self.hung = True
                proc.send_signal(signal.SIGABRT)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        reader.join(5)
        self.returncode = proc.returncode
        errors.seek(0)
        # The fault handler's list of extension modules says nothing about the case.
        self.stderr = "\n".join(line for line in errors.read().splitlines()
                                if not line.startswith("Extension modules:"))[-3000:]
        errors.close()
        runs = [line[4:] for line in self.tail if line.startswith("run ")]
        self.case = runs[-1] if runs else None

    def finding(self):
        """None when the run ended well; else (case label, what happened)."""
        last = self.tail[-1] if self.tail else ""
        if self.hung:
            if last.startswith("exit"):
                return "(exit)", f"the process did not exit: {last}"
            if last.startswith("import ") or not self.tail:
                return "(import)", f"the import took more than {WHOLE} s"
            return self.case, f"hang: no return within {SILENT} s, the alarm ignored"
        if self.returncode < 0:
            return self.case, signal.Signals(-self.returncode).name
        if last.startswith("hang "):
            return last[5:].split(":")[0], "hang: " + last
        if self.returncode != 0 or not last.startswith("exit"):
            return self.case, f"exit status {self.returncode}"
        if last != "exit":
            return "(exit)", last
        return None


def _known(module, case):
    """(pattern, reason) of the known entry that a failing case matches, or None."""
    for (m, pattern), reason in KNOWN.items():
        if re.fullmatch(m, module) and case is not None and re.fullmatch(pattern, case):
            return pattern, reason
    return None


@pytest.mark.parametrize("module", MODULES)
def test_hostile_arguments_never_crash(module, tmp_path):
    skip, met = [], []
    while True:
        run = Run(module, tmp_path, skip)
        found = run.finding()
        if found is None:
            break
        case, what = found
        entry = _known(module, case)
        if entry is None or entry[0] in skip:
            again = f"PYTHONPATH=build/dev/stage:tools python tests/robustness/{SCRIPT.name} {module} --only {shlex.quote(case or '')}"
            pytest.fail(f"{module}: {what} in the case {case!r}\n"
                        f"run it again: {again}\n"
                        "last lines:\n  " + "\n  ".join(run.tail) + "\n" + run.stderr, pytrace=False)
        # The cases of a known entry are skipped on the next run; the others still run.
        met.append(f"{case}: {what} ({entry[1]})")
        skip.append(entry[0])
    summary = next(line for line in run.tail if " calls: " in line)
    calls = int(re.search(r"calls: (\d+)", summary).group(1))
    mutations = int(re.search(r"mutations: (\d+)", summary).group(1))
    # At least one public callable went through every argument combination (1 + 18 + 18**2
    # calls); a module of one small record reaches no more than that.
    assert calls >= 343
    if module not in NO_BASE_CALL:
        assert mutations > 0, f"{module}: no call went through with plausible arguments, so nothing was mutated"
    if met:
        pytest.xfail("known failures: " + "; ".join(met))
