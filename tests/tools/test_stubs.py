"""The type stubs shipped with the package describe the modules as built, and a type checker
reads the README's examples with them: clean where the code is right, an error where a type
is wrong."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import lumenor

ROOT = Path(__file__).resolve().parents[2]
KEPT = ROOT / "src"
STAGE = Path(os.path.dirname(os.path.abspath(lumenor.__file__))).parent

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer build's modules are the same; their stubs are checked once")


def test_kept_stubs_are_those_of_the_modules_as_built():
    # `make build` writes the stubs into the stage; written again here where a module is newer
    run = subprocess.run([sys.executable, str(ROOT / "tools" / "stubs.py"), "--stale-only", str(STAGE),
                          "--check", str(KEPT)],
                         capture_output=True, text=True, timeout=600,
                         env={**os.environ, "PYTHONPATH": f"{STAGE}{os.pathsep}{ROOT / 'tools'}"})
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
    assert (KEPT / "lumenor" / "py.typed").exists()
    built = {p.relative_to(STAGE) for p in STAGE.glob("lumenor/**/*.pyi")}
    assert Path("lumenor/core/unified_circuit.pyi") in built and len(built) > 100


def mypy(tmp_path, *files):
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          "--ignore-missing-imports", "--no-error-summary", "--show-error-codes", *map(str, files)],
                         capture_output=True, text=True, timeout=600, cwd=tmp_path,
                         env={**os.environ, "MYPYPATH": str(KEPT)})
    return run.stdout.splitlines()


def test_the_readme_examples_and_a_wrong_use_type_check_as_they_should(tmp_path):
    pytest.importorskip("mypy")
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert blocks
    files = []
    for i, code in enumerate(blocks):
        files.append(tmp_path / f"readme_{i}.py")
        files[-1].write_text(code)
    wrong = tmp_path / "wrong.py"
    wrong.write_text(textwrap.dedent("""\
        from lumenor.core.unified_circuit import UnifiedCircuit

        circuit = UnifiedCircuit(2)
        layers: str = circuit.depth
        text: int = circuit.to_json()
        """))
    lines = mypy(tmp_path, *files, wrong)
    assert not [line for line in lines if not line.startswith("wrong.py")], "\n".join(lines)
    flagged = sorted(int(line.split(":")[1]) for line in lines if ": error:" in line)
    assert flagged == [4, 5], "\n".join(lines)
    # the kept stubs themselves are valid
    stubs = sorted((KEPT / "lumenor").rglob("*.pyi"))
    assert mypy(tmp_path, *stubs) == []
