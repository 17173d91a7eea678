"""No argument that Python can pass crashes the interpreter: every public callable of the local
modules, called with hostile values (None, huge and negative numbers, NaN, text, bytes, nested
and cyclic lists, foreign objects), raises or returns."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).with_name("hostile_calls.py")

MODULES = [
    "lumenor.backends.korvain",
    "lumenor.backends.lithmar",
    "lumenor.backends.felmora",
    "lumenor.backends.marbrel",
    "lumenor.backends.tellumar",
    "lumenor.core.unified_circuit",
    "lumenor.core.gantrel",
    "lumenor.core.drumelin",
    "lumenor.compiler.wendrak",
    "lumenor.noise.rasken",
    "lumenor.optimization.gelvarin",
]


@pytest.mark.parametrize("module", MODULES)
def test_hostile_arguments_never_crash(module):
    done = subprocess.run([sys.executable, str(SCRIPT), module], capture_output=True, text=True, timeout=280)
    assert done.returncode == 0, done.stderr[-2000:]
    calls = int(done.stdout.split("calls:")[1])
    assert calls > 1000
