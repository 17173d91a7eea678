"""A module whose framework is not installed fails to load with a ModuleNotFoundError that
names the missing package and the extra that brings it; modules that probe for it still load.
Each case runs in a fresh interpreter whose importer refuses the package."""

import json
import os
import subprocess
import sys

import pytest

SCRIPT = r"""
import importlib, json, sys

blocked = sys.argv[1]


class Missing:
    # What the import system does for a package that is not installed.
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == blocked:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, Missing())
out = {}
for module in sys.argv[2].split(","):
    try:
        loaded = importlib.import_module(module)
        out[module] = {"loaded": True, "flags": {k: v for k, v in vars(loaded).items() if k.startswith("HAS_")}}
    except ImportError as e:
        out[module] = {"loaded": False, "type": type(e).__name__, "name": e.name, "message": str(e),
                       "cause": type(e.__cause__).__name__}
print(json.dumps(out))
"""

# (missing package, what pip installs, its extra, modules that need it at load, modules that probe for it)
CASES = [
    ("torch", "torch", "torch", ["lumenor.torch.cordavel", "lumenor.torch.arkvellin"],
     ["lumenor.torch.oblavin", "lumenor.torch.gradients"]),
    ("tensorflow", "tensorflow", "tensorflow", ["lumenor.tensorflow.cordavel", "lumenor.tensorflow.xenbrith",
                                  "lumenor.tensorflow.valdresk"], []),
    ("cirq", "cirq-core", "quantum", ["lumenor.backends.hestrel"], []),
    ("pandas", "pandas", "storage", ["lumenor.storage.pelvrane"], []),
    ("zarr", "zarr", "storage", ["lumenor.storage.pravok"], []),
]


@pytest.mark.parametrize("package, pip, extra, needing, probing", CASES, ids=[c[0] for c in CASES])
def test_missing_framework_is_named(package, pip, extra, needing, probing):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TF_CPP_MIN_LOG_LEVEL="3")
    done = subprocess.run([sys.executable, "-c", SCRIPT, package, ",".join(needing + probing)],
                          capture_output=True, text=True, timeout=240, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    for module in needing:
        got = out[module]
        assert not got["loaded"], module
        assert got["type"] == "ModuleNotFoundError" and got["name"] == package
        assert got["message"] == (f"{module} needs {pip} (no module named '{package}'). "
                                  f"Install it with: pip install 'lumenor[{extra}]'")
        assert got["cause"] == "ModuleNotFoundError"  # the import system's own error, kept
    for module in probing:
        assert out[module]["loaded"] and not any(out[module]["flags"].values()), module
