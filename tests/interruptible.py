"""Whether a long native walk hears a signal, as Python's own loops do."""

import os
import subprocess
import sys
import textwrap


def interrupted_in_subprocess(setup, call, timeout=60):
    """Whether `call` (a Python expression, run after the statements of `setup`), stopped by an
    alarm 0.3 s in, ends with the alarm's exception. Run in a subprocess, so that a walk that
    never hears the signal fails the test by its timeout rather than hanging the run."""
    code = textwrap.dedent("""
        import signal
        class Interrupted(Exception):
            pass
        def alarm(*args):
            raise Interrupted()
        signal.signal(signal.SIGALRM, alarm)
    """) + textwrap.dedent(setup) + textwrap.dedent(f"""
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            {call}
            print("finished")
        except Interrupted:
            print("interrupted")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return out.stdout.split() == ["interrupted"]
