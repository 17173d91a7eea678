"""Runs IonQ work in a fresh interpreter pointed at the local IonQ emulator and interrupts it
as a user would: SIGINT (Ctrl-C) sent to that process, once or twice. The emulator stays in
the test's process, so its job list tells which jobs the interrupted program left running."""

import os
import subprocess
import sys
import textwrap
import time


def run_interrupted(emulator, setup, call, after=0.5, again=None, timeout=60):
    """Runs the statements of `setup`, then `call` (an expression), in a subprocess whose
    cirq-ionq talks to `emulator`; SIGINT arrives `after` seconds into `call` (and once more
    `again` seconds later when given). Returns (what ended the call, seconds it took, stderr):
    "KeyboardInterrupt", "finished", or the name of another exception."""
    code = textwrap.dedent("""
        import os, signal, sys, threading, time
        # Ctrl-C as at a terminal, also where the test run itself was started with SIGINT
        # ignored (a background job of a shell): Python then installs no handler of its own.
        signal.signal(signal.SIGINT, signal.default_int_handler)
    """) + textwrap.dedent(setup) + textwrap.dedent(f"""
        def interrupt(delays):
            for d in delays:
                time.sleep(d)
                os.kill(os.getpid(), signal.SIGINT)
        delays = [{after!r}] + ([{again!r}] if {again!r} is not None else [])
        threading.Thread(target=interrupt, args=(delays,), daemon=True).start()
        started = time.monotonic()
        try:
            try:
                {call}
                outcome = "finished"
            except KeyboardInterrupt:
                outcome = "KeyboardInterrupt"
            except BaseException as e:
                outcome = type(e).__name__ + ": " + str(e)
        except KeyboardInterrupt:  # the second Ctrl-C, raised after clean-up
            outcome = "KeyboardInterrupt"
        print(outcome, time.monotonic() - started, flush=True)
        time.sleep(max(0.0, {again or 0.0!r} + 0.3))  # a second Ctrl-C still on its way lands here
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), IONQ_REMOTE_HOST=emulator.url,
               IONQ_API_KEY=emulator.api_key)
    env.pop("CIRQ_IONQ_REMOTE_HOST", None)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
    lines = proc.stdout.strip().splitlines()
    assert lines, proc.stderr
    outcome, seconds = lines[-1].rsplit(" ", 1)
    return outcome, float(seconds), proc.stderr


def settled_active_jobs(emulator, within=5.0):
    """The emulator's jobs still waiting or running once the cancel requests that an ended
    call sent have had `within` seconds to arrive (the jobs of these tests run far longer)."""
    deadline = time.monotonic() + within
    while emulator.active_job_ids() and time.monotonic() < deadline:
        time.sleep(0.05)
    return emulator.active_job_ids()
