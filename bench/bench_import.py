"""Time of `import lumenor.core` beside `import cirq` and `import qiskit`, each in fresh interpreters.

    PYTHONPATH=build/dev/stage python bench/bench_import.py [--runs 9]

Every run is a new interpreter that times the one import statement (interpreter start-up not
included) and reports which of the SDKs it left in sys.modules. Bytecode is cached: the runs
write it (PYTHONDONTWRITEBYTECODE is unset for them), and one untimed run of each statement
first fills __pycache__. The statements take turns, so a disturbance of the machine falls on
every side alike. Best and median of the runs; "ratio" is the peer's time over ours (above 1:
importing lumenor is faster).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # the runs inherit the pinned pools

OURS = "lumenor.core"
PEERS = ["cirq", "qiskit"]
SDKS = ["cirq", "qiskit", "sympy", "matplotlib"]

CHILD = """
import json, sys, time
t0 = time.perf_counter()
import {module}
elapsed = time.perf_counter() - t0
print(json.dumps({{"seconds": elapsed, "loaded": [m for m in {sdks!r} if m in sys.modules]}}))
"""


def child_env():
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def run_import(module, env):
    """(seconds, SDKs left in sys.modules) of one `import module` in a new interpreter."""
    done = subprocess.run([sys.executable, "-c", CHILD.format(module=module, sdks=SDKS)],
                          capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        raise SystemExit(f"import {module} failed:\n{done.stderr}")
    out = json.loads(done.stdout.strip().splitlines()[-1])
    return out["seconds"], out["loaded"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9, help="timed runs of each statement")
    args = parser.parse_args()
    print_header(__doc__.splitlines()[0], peers=["cirq-core", "qiskit"], threads=THREADS)

    env = child_env()
    modules = [OURS, *PEERS]
    loaded = {}
    for module in modules:  # fills __pycache__
        _, loaded[module] = run_import(module, env)
    times = {module: [] for module in modules}
    for _ in range(args.runs):
        for module in modules:
            seconds, loaded[module] = run_import(module, env)
            times[module].append(seconds)

    best = {m: min(t) for m, t in times.items()}
    median = {m: statistics.median(t) for m, t in times.items()}
    print(f"{args.runs} runs each, cached bytecode")
    print(f"{'import':16} {'best':>10} {'median':>10} {'ratio best':>11} {'ratio median':>13}  leaves loaded")
    for module in modules:
        ratios = ""
        if module != OURS:
            ratios = f"{best[module] / best[OURS]:10.1f}x {median[module] / median[OURS]:12.1f}x"
        print(f"{module:16} {best[module] * 1e3:8.1f}ms {median[module] * 1e3:8.1f}ms {ratios:>25}  "
              f"{', '.join(loaded[module]) or '-'}")


if __name__ == "__main__":
    main()
