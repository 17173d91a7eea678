"""Native loops survive Python code that changes what they walk: a `__repr__`, `__index__`,
`__hash__`, `__float__`, comparison or property of an argument that empties the caller's
list or dict, and threads that share one circuit. The cases run in subprocesses under
PYTHONMALLOC=debug (freed memory is overwritten at once), batched by package."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).with_name("reentrant_cases.py")
NAMES = re.findall(r"@case\ndef (\w+)", SCRIPT.read_text())

GROUPS = {
    "circuit model": [n for n in NAMES if not n.startswith(("lightning", "qsim", "quantum_circuit", "simulator",
                                                             "adapter", "two_threads", "threads",
                                                             "native_gate_compiler", "backend_manager",
                                                             "feature_extraction"))],
    "circuit model threads": [n for n in NAMES if n.startswith("threads")],
    "backends": [n for n in NAMES if n.startswith(("lightning", "qsim", "quantum_circuit", "backend_manager"))],
    "runtime": [n for n in NAMES if n.startswith(("simulator", "adapter", "two_threads", "feature_extraction"))],
    "compilers": [n for n in NAMES if n.startswith("native_gate_compiler")],
}


def test_every_case_is_in_a_group():
    assert sorted(sum(GROUPS.values(), [])) == sorted(NAMES) and len(NAMES) >= 17


@pytest.mark.parametrize("group", sorted(GROUPS))
def test_cases_survive(group):
    names = GROUPS[group]
    env = dict(os.environ, PYTHONMALLOC="debug",
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    done = subprocess.run([sys.executable, str(SCRIPT), *names], capture_output=True, text=True, env=env,
                          timeout=240, cwd=SCRIPT.parent)
    passed = re.findall(r"^ok (\w+)$", done.stdout, re.M)
    failed = next((n for n in names if n not in passed), None)
    assert done.returncode == 0 and passed == names, (
        f"case {failed} ended with return code {done.returncode}\n{done.stderr[-3000:]}")
