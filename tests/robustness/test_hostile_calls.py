"""No argument that Python can pass crashes or hangs the interpreter. Every public callable of
every built module is called with hostile values (None, huge and negative numbers, NaN, text,
bytes, nested and cyclic lists, foreign objects), then with valid arguments mutated by the fuzz
of mutations.py (dunders that empty the container they came from, raise or return the wrong
type; int, float and str subclasses and objects whose __repr__ or __del__ raise; lengths of
2**31 and sys.maxsize; mappings whose items() yields lists or whose keys() disagrees with
__getitem__; -2**63, 2**63 and 2**64 in integer slots; bytes and lone surrogates in text slots;
numpy arrays that are non-contiguous, read-only, zero-size, 0-d, big-endian, of object, float16
or complex64 dtype, hold NaN and inf, or are huge broadcast views, and memoryviews and bytearrays;
lists nested 10,000 deep, containers that hold themselves, generators that raise midway;
callbacks that call back into, close or cancel their caller; instances shared by eight threads).
Each module runs in a process of its own (forked from a zygote that has imported the common
dependencies, zygote.py); a signal, a case that does not stop at its alarm,
or threads that never return fail the module's test, naming the case and how to run it again."""

import atexit
import collections
import importlib.machinery
import json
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


# The dependencies that most modules import, loaded once per test process by a zygote that forks
# each module's run (zygote.py): their imports would otherwise be much of the suite's time.
# torch, TensorFlow and PennyLane are left to the modules that import them: a fork of a process
# that holds them pays for their objects in every collection and in copied pages, more than their
# import costs the few modules that use them.
PRELOAD = ["numpy", "scipy.linalg", "scipy.optimize", "scipy.sparse", "scipy.stats", "sympy", "cirq",
           "qiskit", "lumenor.core"]
ZYGOTE = Path(__file__).with_name("zygote.py")


def _environment():
    paths = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    env = dict(os.environ, PYTHONPATH=paths, HOSTILE_CASE_SECONDS=str(CASE))
    if SANITIZED:
        # A length of 2**31 taken at its word is then a MemoryError, not a sanitizer report, nor
        # (as `tuple()` of a list claiming 2**31 items allocates and clears 16 GiB) the machine's
        # memory: the sanitizer's runtime bounds no address space, so single allocations are
        # bounded instead, as limit_memory bounds them without it.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1:max_allocation_size_mb=4096"
        # A quarter of the fuzz's processor budget per module: the run must still fit CI.
        env["HOSTILE_FUZZ_SECONDS"] = "1.0"
    return env


class Zygote:
    """This test process's zygote, started at the first run and ended when the process exits."""

    _current = None
    _failed = False

    @classmethod
    def get(cls):
        """The running zygote; RuntimeError when none can start (each run is then a process of
        its own)."""
        if cls._failed:
            raise RuntimeError("no zygote")
        if cls._current is None or cls._current.proc.poll() is not None:
            try:
                cls._current = cls()
            except (OSError, RuntimeError):
                cls._failed = True
                raise
        return cls._current

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(ZYGOTE), *PRELOAD], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=_environment())
        self.lock = threading.Lock()
        self.exits = {}
        self.pids = []
        self.closed = False  # its output ended: it exited or was killed
        self.changed = threading.Condition(self.lock)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"the zygote did not start: {line!r}")
        threading.Thread(target=self._read, daemon=True).start()
        atexit.register(self.close)

    def _read(self):
        for line in self.proc.stdout:
            word, *rest = line.split()
            with self.changed:
                if word == "pid":
                    self.pids.append(int(rest[0]))
                elif word == "exit":
                    self.exits[int(rest[0])] = int(rest[1])
                self.changed.notify_all()
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def start(self, script, argv, cwd, stdout, stderr):
        request = {"script": str(script), "argv": argv, "cwd": str(cwd), "env": _environment(),
                   "stdout": str(stdout), "stderr": str(stderr)}
        with self.changed:
            seen = len(self.pids)
            self.proc.stdin.write(json.dumps(request) + "\n")
            self.proc.stdin.flush()
            if not self.changed.wait_for(lambda: len(self.pids) > seen or self.closed, 60):
                raise RuntimeError("the zygote did not fork")
            if len(self.pids) <= seen:
                raise RuntimeError("the zygote ended")
            return Forked(self, self.pids[seen])

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Forked:
    """A run forked by the zygote, with the parts of `subprocess.Popen` that `Run` uses."""

    def __init__(self, zygote, pid):
        self.zygote = zygote
        self.pid = pid
        self.returncode = None

    def poll(self):
        with self.zygote.lock:
            if self.pid in self.zygote.exits:
                self.returncode = self.zygote.exits.pop(self.pid)
            elif self.zygote.closed and self.returncode is None:
                self.returncode = -signal.SIGKILL
        return self.returncode

    def send_signal(self, sig):
        if self.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def wait(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(str(self.pid), timeout)
            time.sleep(0.05)
        return self.returncode


class Run:
    """One run of the driver on a module: its exit, the last lines it printed, its stderr."""

    def __init__(self, module, cwd, skip):
        argv = [module] + [a for s in skip for a in ("--skip", s)]
        self.command = [sys.executable, str(SCRIPT)] + argv
        out_path, err_path = cwd / "stdout.txt", cwd / "stderr.txt"
        try:
            proc = Zygote.get().start(SCRIPT, argv, cwd, out_path, err_path)
        except (OSError, RuntimeError):
            with open(out_path, "w") as out, open(err_path, "w") as errors:
                proc = subprocess.Popen(self.command, stdout=out, stderr=errors, cwd=cwd, env=_environment())
        self.tail = collections.deque(maxlen=8)
        self.stamp = time.monotonic()
        ended = threading.Event()

        def read():
            # Follows the output file as the run writes it, to its end after the run ends.
            while not out_path.exists() and not ended.is_set():
                time.sleep(0.05)
            with open(out_path, errors="replace") as out:
                partial = ""
                while True:
                    finished = ended.is_set()
                    chunk = out.read()
                    if chunk:
                        partial += chunk
                        *lines, partial = partial.split("\n")
                        for line in lines:
                            self.tail.append(line)
                        self.stamp = time.monotonic()
                    elif finished:
                        if partial:
                            self.tail.append(partial)
                        return
                    else:
                        time.sleep(0.05)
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
        ended.set()
        reader.join(5)
        self.returncode = proc.returncode
        # The fault handler's list of extension modules says nothing about the case.
        with open(err_path, errors="replace") as errors:
            self.stderr = "\n".join(line for line in errors.read().splitlines()
                                    if not line.startswith("Extension modules:"))[-3000:]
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
