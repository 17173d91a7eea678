"""A pytest run whose test parameters hold native objects ends without a leak report."""

import os
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]

SUITE = '''
import pytest
import torch
from lumenor.core import Gate, GateType, UnifiedCircuit

CASES = [Gate(GateType.H, [0]), UnifiedCircuit(2)]

@pytest.mark.parametrize("value", CASES)
def test_value(value):
    assert value is not None
'''


def run_suite(tmp_path, *plugins):
    (tmp_path / "test_native_parameters.py").write_text(SUITE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS)] + [p for p in sys.path if p]))
    args = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(tmp_path)]
    for plugin in plugins:
        args += ["-p", plugin]
    return subprocess.run(args + [str(tmp_path)], capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)


def test_session_is_freed_at_exit(tmp_path):
    done = run_suite(tmp_path, "release_session")
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert "leaked" not in done.stderr, done.stderr[-2000:]

