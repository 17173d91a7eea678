"""No argument that Python can pass crashes the interpreter: every public callable of every
built module, called with hostile values (None, huge and negative numbers, NaN, text, bytes,
nested and cyclic lists, foreign objects), raises or returns."""

import importlib.machinery
import os
import pkgutil
import subprocess
import sys
from pathlib import Path

import pytest

import lumenor

SCRIPT = Path(__file__).with_name("hostile_calls.py")

# Modules whose callables reach a network, start threads or write files when called with
# arbitrary arguments; their own suites drive their boundaries.
NOT_DRIVEN = {
    "lumenor.backends.brastel": "submits jobs to the IonQ service",
    "lumenor.backends.hestrel": "submits jobs to the IonQ service",
    "lumenor.backends.istrane": "submits jobs to the IonQ service",
    "lumenor.backends.jeskal": "submits jobs to the IonQ service",
    "lumenor.data.fennick": "the client sends requests to the dataset service at any base URL it is given",
    "lumenor.data.loaders": "the service listing sends requests to the default service, loads reach the hub and Keras servers, Dataset.save writes files",
    "lumenor.ml.callbacks": "the callbacks create directories and files and start TensorBoard, MLflow and W&B runs",
    "lumenor.ml.denthal": "the performance tracker creates its log directory and writes metric files into it",
    "lumenor.ml.nolvane": "submits jobs to the IonQ service; main() runs the demonstration against it",
    "lumenor.ml.tracking.tavrone": "the tracker points MLflow at a tracking store and creates experiments and runs there",
    "lumenor.ml.tuning.elstrove": "the plots open figures in a browser or write image files at the path given",
    "lumenor.monitoring.hollin": "the monitor's export writes a JSON file at the path it is given",
    "lumenor.storage.morvelt": "the logger starts a writer thread and writes a Parquet file",
    "lumenor.storage.pelvrane": "the writer creates directories and writes a Parquet file",
    "lumenor.storage.pravok": "the manager creates a checkpoint directory and writes into it",
    "lumenor.storage.urbelmin": "pop without a time-out waits for an item for ever",
}


def _extension_modules():
    found = []
    for info in pkgutil.walk_packages(lumenor.__path__, "lumenor."):
        if info.ispkg or any(part.startswith("_") for part in info.name.split(".")[1:]):
            continue
        spec = info.module_finder.find_spec(info.name)
        if spec is not None and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            found.append(info.name)
    return sorted(found)


MODULES = [m for m in _extension_modules() if m not in NOT_DRIVEN]


def test_every_module_is_driven_or_excused():
    assert MODULES, "no extension module found: is the built package on the path?"


@pytest.mark.parametrize("module", MODULES)
def test_hostile_arguments_never_crash(module, tmp_path):
    # Runs in an empty folder, so that nothing a call writes lands in the checkout.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    done = subprocess.run([sys.executable, str(SCRIPT), module], capture_output=True, text=True,
                          timeout=280, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    calls = int(done.stdout.split("calls:")[1])
    # At least one public callable went through every argument combination (1 + 18 + 18**2
    # calls); a module of one small record reaches no more than that.
    assert calls >= 343
