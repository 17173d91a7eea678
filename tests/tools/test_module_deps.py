"""tools/module_deps.py: the modules a partial build needs so that the named ones load."""

import subprocess
import sys
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "module_deps.py"


def deps(arg):
    return subprocess.run([sys.executable, str(TOOL), arg], capture_output=True, text=True, timeout=60)


def test_closure_holds_what_loading_imports():
    done = deps("backends.korvain,core.unified_circuit")
    assert done.returncode == 0, done.stderr
    got = done.stdout.strip().split(",")
    assert got == sorted(got)
    # lumenor.backends' initialiser imports lithmar; lumenor.core's imports gantrel and drumelin.
    assert {"backends.korvain", "backends.lithmar", "core.unified_circuit", "core.gantrel", "core.drumelin"} <= set(got)
    # Nothing unrelated: no framework layer or storage module comes along.
    assert not [m for m in got if m.split(".")[0] in ("torch", "tensorflow", "storage", "ml")]


def test_a_module_that_imports_another_package():
    got = deps("torch.gradients").stdout.strip().split(",")
    assert {"torch.gradients", "torch.oblavin", "core.unified_circuit", "backends.lithmar"} <= set(got)


@pytest.mark.parametrize("arg", ["backends.nowhere", "korvain"])
def test_unknown_module_is_refused(arg):
    done = deps(arg)
    assert done.returncode != 0 and "unknown module(s): " + arg in done.stderr
