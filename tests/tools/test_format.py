"""Every C++ file of the tree is in the house style of .clang-format (`make format` applies it)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CLANG_FORMAT = shutil.which("clang-format", path=str(Path(sys.executable).parent)) or shutil.which("clang-format")

pytestmark = [
    pytest.mark.skipif(CLANG_FORMAT is None, reason="clang-format is part of the dev extra"),
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                       reason="the sources are the same under the sanitizers; checked once"),
]


def cxx_sources():
    listed = subprocess.run(["git", "ls-files", "*.cpp", "*.hpp", "*.h"], cwd=ROOT,
                            capture_output=True, text=True)
    if listed.returncode != 0:
        pytest.skip("not a git checkout")
    return listed.stdout.split()


def test_sources_are_formatted():
    files = cxx_sources()
    assert files
    run = subprocess.run([CLANG_FORMAT, "--dry-run", "--Werror", "--style=file", *files], cwd=ROOT,
                         capture_output=True, text=True, timeout=300)
    offenders = sorted({line.split(":", 1)[0] for line in run.stderr.splitlines() if ": error:" in line})
    assert run.returncode == 0, "not formatted (run `make format`): " + ", ".join(offenders[:20])


def test_a_misformatted_file_is_reported(tmp_path):
    (tmp_path / ".clang-format").write_text((ROOT / ".clang-format").read_text())
    source = tmp_path / "bad.cpp"
    source.write_text("int  f( int a ){return a;}\n")
    run = subprocess.run([CLANG_FORMAT, "--dry-run", "--Werror", "--style=file", str(source)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode != 0 and "bad.cpp" in run.stderr
