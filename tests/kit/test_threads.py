"""Threads and the interpreter lock while the interpreter finalises: a thread that waits with
the lock released, or a native thread that asks for it, while the interpreter finalises ends
neither the process nor the finalisation."""

import os
import subprocess
import sys
import threading

import pytest

import lumenor._kit.selftest as kit

# The main module's objects are freed while the interpreter finalises; one of them takes 1.5 s,
# so that what the threads started before (waits of 0.5 s) ends in the middle of it.
SLOW_EXIT = """
import functools, threading, time
import lumenor._kit.selftest as kit

class SlowToFree:
    def __del__(self):
        print("finalising", flush=True)
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            time.sleep(0.05)

# Holds nothing of this module, whose objects must be freed while the interpreter finalises.
called = functools.partial(print, "called", flush=True)

START
slow = SlowToFree()
print("leaving", flush=True)
"""

STARTS = {
    # A Python daemon thread in a native call that waits with the lock released.
    "daemon thread in a released wait": "threading.Thread(target=kit.sleep_released, args=(0.5,), daemon=True).start()",
    # Several at once, each taking the lock back at its own moment.
    "four daemon threads in released waits": "[threading.Thread(target=kit.sleep_released, args=(0.3 + 0.1 * k,), daemon=True).start() for k in range(4)]",
    # A native thread that asks for the lock after the interpreter began to finalise.
    "native thread calling back": "kit.call_from_native_thread(called, 0.5)",
}


@pytest.mark.parametrize("start", STARTS.values(), ids=STARTS.keys())
def test_threads_waking_while_the_interpreter_finalises(start):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", SLOW_EXIT.replace("START", start)], capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    # The native thread's call comes too late: the interpreter is finalising, and it is dropped.
    assert done.stdout == "leaving\nfinalising\n", done.stdout + done.stderr[-2000:]
    assert "FATAL" not in done.stderr and "terminate" not in done.stderr, done.stderr[-2000:]


def test_native_thread_calls_back_while_the_interpreter_runs():
    called = threading.Event()
    kit.call_from_native_thread(called.set, 0.0)
    assert called.wait(10)

