"""A process that imports the heavy dependencies once and forks a fresh process for each run of a
driver script, so that a suite of many subprocess runs pays those imports once per worker rather
than once per run.

    python zygote.py numpy scipy cirq ...

It prints "ready" when the imports are done, then reads one request per line on standard input,
a JSON object {"script", "argv", "cwd", "env", "stdout", "stderr"}: it forks, and the child runs
`script` as `__main__` with those arguments, in that folder, with those variables, writing to
those two files. For each request it prints "pid N", and "exit N STATUS" when that child ends
(STATUS as `subprocess.Popen.returncode` gives it: the negated signal number for a signal).
The child is a whole interpreter: it exits through normal finalisation. The zygote runs no
thread of its own, so forking it is as safe as starting a new interpreter. It ends when its
standard input closes, and its children end with it."""

import ctypes
import gc
import importlib
import json
import os
import runpy
import select
import signal
import sys

PR_SET_PDEATHSIG = 1


def _die_with_parent():
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def _status(code):
    if os.WIFSIGNALED(code):
        return -os.WTERMSIG(code)
    return os.WEXITSTATUS(code)


def _child(request, control):
    """Runs in the forked child; never returns (the script's exit ends the interpreter)."""
    _die_with_parent()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGCHLD):
        signal.signal(sig, signal.SIG_DFL)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    if null != 0:
        os.close(null)
    if control != 0:
        os.close(control)
    for fd, path in ((1, request["stdout"]), (2, request["stderr"])):
        target = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(target, fd)
        os.close(target)
    sys.stdin = open(0, closefd=False)
    sys.stdout = open(1, "w", buffering=1, closefd=False, errors="backslashreplace")
    sys.stderr = open(2, "w", buffering=1, closefd=False, errors="backslashreplace")
    sys.__stdout__, sys.__stderr__ = sys.stdout, sys.stderr
    os.chdir(request["cwd"])
    os.environ.clear()
    os.environ.update(request["env"])
    sys.argv = [request["script"]] + list(request["argv"])
    sys.path[0] = os.path.dirname(os.path.abspath(request["script"]))
    runpy.run_path(request["script"], run_name="__main__")
    sys.exit(0)


def main():
    _die_with_parent()
    for name in sys.argv[1:]:
        try:
            importlib.import_module(name)
        except Exception:  # noqa: BLE001 - a dependency that is missing is imported by its user
            pass
    # What is imported now stays for every child: the collector of a child need not look at it,
    # and its pages stay shared with the zygote instead of being copied by the collector's writes.
    gc.collect()
    gc.freeze()
    out = sys.stdout
    out.write("ready\n")
    out.flush()
    control = sys.stdin.fileno()
    children = set()
    buffered = b""
    open_input = True
    while open_input or children:
        readable, _, _ = select.select([control] if open_input else [], [], [], 0.05)
        if readable:
            chunk = os.read(control, 65536)
            if not chunk:
                open_input = False
                for pid in children:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            buffered += chunk
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                request = json.loads(line)
                out.flush()
                pid = os.fork()
                if pid == 0:
                    _child(request, control)
                children.add(pid)
                out.write(f"pid {pid}\n")
                out.flush()
        while children:
            try:
                pid, code = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                children.clear()
                break
            if pid == 0:
                break
            children.discard(pid)
            if open_input:
                out.write(f"exit {pid} {_status(code)}\n")
                out.flush()


if __name__ == "__main__":
    main()
