"""Writers killed in the middle of a save, for the tests of what their temp files become.

Temp files name their writer as "<pid>-<start>", the start time being field 22 of
/proc/<pid>/stat (clock ticks since boot)."""

import contextlib
import os
import signal
import subprocess
import sys
import time


def writer_tag(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return f"{pid}-{fields[19]}"


def _sleeper():
    return subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])


def ended_writer_tag():
    """The tag of a process that has ended."""
    proc = _sleeper()
    tag = writer_tag(proc.pid)
    proc.kill()
    proc.wait()
    return tag


@contextlib.contextmanager
def live_writer_tag():
    """The tag of another process that runs while the block does."""
    proc = _sleeper()
    try:
        yield writer_tag(proc.pid)
    finally:
        proc.kill()
        proc.wait()


def temp_files(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))


def kill_while_writing(script, folder, target, rounds=3, patience=20.0):
    """Runs `script` (which saves `target` in `folder` over and over) `rounds` times, each time
    killing it with SIGKILL as soon as a temp file shows once `target` exists. Returns how many
    rounds were killed with a temp file present."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    caught = 0
    for _ in range(rounds):
        before = set(temp_files(folder))
        proc = subprocess.Popen([sys.executable, "-c", script], env=env)
        try:
            deadline = time.monotonic() + patience
            while time.monotonic() < deadline and proc.poll() is None:
                if os.path.exists(os.path.join(folder, target)) and set(temp_files(folder)) - before:
                    caught += 1
                    break
                time.sleep(0.001)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
    return caught
