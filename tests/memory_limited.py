"""Code run in a subprocess whose address space is capped a little above what it maps once its
imports are done, for calls that must refuse, or survive, running out of memory (MemoryError,
not an abort or the kernel's OOM killer). Not under the sanitizer, whose runtime reserves far
more address space than any such cap leaves."""

import os
import subprocess
import sys
import textwrap

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def run_with_headroom(setup, code, headroom, timeout=120):
    """Runs the statements of `setup` (imports, fixtures), caps the address space at what the
    process then maps plus `headroom` bytes, runs `code`; returns the finished process (its
    return code and output)."""
    program = textwrap.dedent(setup) + textwrap.dedent(f"""
        import resource as _resource
        _mapped = int(open('/proc/self/statm').read().split()[0]) * _resource.getpagesize()
        _resource.setrlimit(_resource.RLIMIT_AS, (_mapped + {int(headroom)}, _resource.RLIM_INFINITY))
    """) + textwrap.dedent(code)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=timeout,
                          env=env)
