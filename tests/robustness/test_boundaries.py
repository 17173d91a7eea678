"""Every backend, through every entry point, at the boundaries of what its dependency takes:
shot counts of 0, 1, 2, 2**31 and 2**63, registers of 0 to 64 qubits, circuits without gates
and circuits with a gate on the last qubit only. Each backend's table runs in a subprocess
(boundary_calls.py) and every case must end with a result or a Python exception, never with
a signal; where the backend's contract says what a case gives, the outcome is checked."""

import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).with_name("boundary_calls.py")
TOOLS = Path(__file__).resolve().parents[2] / "tools"
REGISTERS = [0, 1, 2, 24, 31, 40, 64]
BIG = (2**31, 2**63)


def run_table(backend, tmp_path):
    paths = [str(TOOLS)] + [os.path.abspath(p) for p in sys.path if p]
    # A case that runs past this long is stopped at a signal. The budget leaves room for a
    # loaded two-core machine (a 24-qubit state is allocated and simulated in some cases); the
    # sanitizer's runtime slows every case down further.
    seconds = "15" if "asan" in os.environ.get("LD_PRELOAD", "") else "6"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths), BOUNDARY_CASE_SECONDS=seconds)
    done = subprocess.run([sys.executable, str(SCRIPT), backend], capture_output=True, text=True,
                          timeout=240, cwd=tmp_path, env=env)
    lines = done.stdout.splitlines()
    started = [line[4:] for line in lines if line.startswith("run ")]
    if done.returncode < 0:
        pytest.fail(f"{backend}: the process ended with {signal.Signals(-done.returncode).name} "
                    f"in the case {started[-1] if started else '(none)'!r}\n{done.stderr[-2000:]}")
    assert done.returncode == 0 and lines and lines[-1] == "done", done.stderr[-2000:]
    pairs = [re.match(r"^(.*?) -> (.*)$", line).groups() for line in lines if " -> " in line]
    assert [case for case, _ in pairs] == started, "a case printed no outcome"
    outcomes = dict(pairs)
    return outcomes


def check(outcomes, case, pattern):
    assert re.fullmatch(pattern, outcomes[case]), f"{case}: {outcomes[case]}"


def result(shots, keys=None, widths=None, counts=None):
    """An outcome line of an execution result with these totals (and these counts, exactly)."""
    text = rf"result total_shots={shots}"
    text += rf" keys={keys}" if keys is not None else r" keys=\d+"
    text += rf" widths=\[{widths}\]" if widths is not None else r" widths=\[[\d, ]*\]"
    text += rf" sum={shots if shots else 0}"
    return text + (" counts=" + re.escape(repr(counts)) if counts is not None else " counts=.*")


def no_interruptions(outcomes, allowed=()):
    late = [case for case, outcome in outcomes.items() if outcome == "interrupted" and case not in allowed]
    assert not late, f"cases that did not finish in time: {late}"


def test_mock(tmp_path):
    outcomes = run_table("mock", tmp_path)
    for noise in ("0.0", "0.5"):
        run = f"noise={noise} execute_circuit"
        check(outcomes, f"{run} n=2 last shots=0", result(0, keys=0))
        for shots in (1, 2, 2**31):
            # Every shot of a register without qubits is the empty outcome.
            check(outcomes, f"{run} n=0 empty shots={shots}", result(shots, keys=1, widths=0))
        for shots in (1, 2):
            check(outcomes, f"{run} n=2 last shots={shots}", result(shots, widths=2))
        for n in REGISTERS[1:]:
            for shape in ("empty", "last"):
                # One character per declared qubit, whatever the gates.
                check(outcomes, f"{run} n={n} {shape} shots=2", result(2, widths=n))
        # Two billion draws run as long as they take, and stop at a signal as the interpreter's
        # own loops do.
        check(outcomes, f"{run} n=2 last shots={2**31}", rf"interrupted|{result(2**31, widths=2)}")
        check(outcomes, f"{run} n=2 last shots={2**63}", r"raises OverflowError: .*")
        check(outcomes, f"noise={noise} estimate_cost n=2 last shots={2**63}", r"result 0\.0")
        check(outcomes, f"noise={noise} validate_circuit n=64 last", r"result False")
    no_interruptions(outcomes, {f"noise={n} execute_circuit n=2 last shots={2**31}" for n in ("0.0", "0.5")})


def memory_error(backend, n):
    return rf"raises MemoryError: {backend} cannot simulate {n} qubits: .*"


def test_lightning(tmp_path):
    outcomes = run_table("lightning", tmp_path)
    for entry in ("execute", "execute_circuit"):
        check(outcomes, f"{entry} n=2 last shots=0", r"raises ValueError: shots must be at least 1, got 0")
        check(outcomes, f"{entry} n=2 last shots=1", result(1, counts={"01": 1}))
        check(outcomes, f"{entry} n=0 empty shots=1", result(1, counts={"": 1}))
        for shots in BIG:
            for label in ("n=2 last", "n=0 empty"):
                check(outcomes, f"{entry} {label} shots={shots}",
                      rf"raises MemoryError: LightningBackend cannot take {shots} shots of .*")
        for n in REGISTERS:
            # One character per declared qubit, qubit 0 leftmost.
            if n <= 24:
                check(outcomes, f"{entry} n={n} empty shots=2", result(2, counts={"0" * n: 2}))
                if n:
                    check(outcomes, f"{entry} n={n} last shots=2", result(2, counts={"0" * (n - 1) + "1": 2}))
            else:
                for shape in ("empty", "last"):
                    check(outcomes, f"{entry} n={n} {shape} shots=2", memory_error("LightningBackend", n))
    check(outcomes, "execute_batch n=2 last shots=2", r"result list of 2: .*")
    check(outcomes, "execute_batch n=64 last shots=2", memory_error("LightningBackend", 64))
    for n in REGISTERS:
        if n <= 24:
            check(outcomes, f"get_state_vector n={n} empty", rf"result shape=\({2**n},\) top=0")
            if n:
                check(outcomes, f"get_state_vector n={n} last", rf"result shape=\({2**n},\) top=1")
                check(outcomes, f"compute_expectation n={n} last", r"result -1\.0" if n == 1 else r"result 1\.0")
        else:
            check(outcomes, f"get_state_vector n={n} last", memory_error("LightningBackend", n))
            check(outcomes, f"compute_expectation n={n} last", memory_error("LightningBackend", n))
    check(outcomes, "compute_expectation n=0 empty", r"raises ValueError: Observable 'Z' acts on qubit 0, .*")
    no_interruptions(outcomes)


def test_qsim(tmp_path):
    outcomes = run_table("qsim", tmp_path)
    for entry in ("execute", "execute_circuit"):
        check(outcomes, f"{entry} n=2 last shots=0", r"raises ValueError: shots must be at least 1, got 0")
        check(outcomes, f"{entry} n=2 last shots=1", result(1, counts={"1": 1}))
        check(outcomes, f"{entry} n=0 empty shots={2**31}", result(2**31, counts={"": 2**31}))
        for shots in BIG:
            check(outcomes, f"{entry} n=2 last shots={shots}",
                  rf"raises MemoryError: QsimBackend cannot take {shots} shots of 1 qubit: .*")
        check(outcomes, f"{entry} n=0 empty shots={2**63}", r"raises (ValueError|MemoryError): .*")
        for n in REGISTERS:
            # Only the qubits that some gate touches are simulated and measured.
            check(outcomes, f"{entry} n={n} empty shots=2", result(2, counts={"": 2}))
            if n:
                check(outcomes, f"{entry} n={n} last shots=2", result(2, counts={"1": 2}))
    check(outcomes, "execute_batch n=64 last shots=2", r"result list of 2: .*")
    for n in REGISTERS:
        check(outcomes, f"get_state_vector n={n} empty", r"result shape=\(1,\) top=0")
        if n:
            check(outcomes, f"get_state_vector n={n} last", r"result shape=\(2,\) top=1")
            # ⟨Z₀⟩ simulates every declared qubit.
            value = r"result -1\.0" if n == 1 else r"result 1\.0"
            check(outcomes, f"compute_expectation n={n} last",
                  value if n <= 24 else memory_error("QsimBackend", n) + (f"|{value}" if n == 31 else ""))
    check(outcomes, "compute_expectation n=0 empty", r"raises ValueError: Observable 'Z' acts on qubit 0, .*")
    no_interruptions(outcomes)


# Entry points of the IonQ backends that submit jobs; the emulator takes 1 to 10**6 shots and
# at most 29 qubits on its simulator, as the service does.
IONQ = {
    "brastel": ["execute", "execute_batch", "execute_batch serial", "execute_circuit"],
    "jeskal": ["execute_circuit", "submit_job_async", "execute_circuit_sync"],
    "istrane": ["execute_circuit"],
    "hestrel": ["execute_circuit"],
}


@pytest.mark.parametrize("backend", list(IONQ))
def test_ionq(backend, tmp_path):
    outcomes = run_table(backend, tmp_path)
    for entry in IONQ[backend]:
        for shots in (0,) + BIG:
            check(outcomes, f"{entry} n=2 last shots={shots}", r"raises \w+: .*")
        for shots in (1, 2):
            if entry == "submit_job_async":
                check(outcomes, f"{entry} n=2 last shots={shots}", r"result '[-0-9a-f]+'")
            elif entry.startswith("execute_batch"):
                check(outcomes, f"{entry} n=2 last shots={shots}", rf"result list of \d: {result(shots)[7:]}")
            else:
                check(outcomes, f"{entry} n=2 last shots={shots}", result(shots))
        for n in (31, 40, 64):
            check(outcomes, f"{entry} n={n} last shots=2", r"raises \w+: .*")
    if backend != "hestrel":
        for n in REGISTERS:
            check(outcomes, f"estimate_cost n={n} empty shots=2", r"result 0\.0")
            check(outcomes, f"validate_circuit n={n} empty", r"result True" if n <= 29 else r"result False")
    no_interruptions(outcomes)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's runtime reserves more address space than the limit allows")
def test_state_preparation_beyond_memory_is_refused(tmp_path):
    # 2**22 amplitudes make some 2**23 Cirq operations (8 GiB); under a limit of a few GiB the
    # builder refuses them instead of being killed for them.
    code = (
        "import resource, numpy as np\n"
        "from lumenor.backends.hestrel import IonQQuantumBackend\n"
        "size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    IonQQuantumBackend('key').amplitude_encode(np.ones(2**22))\n"
        "except MemoryError as error:\n"
        "    print(error)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert re.fullmatch(r"preparing a state of 22 qubits takes about 2\*\*23 Cirq operations, which need "
                        r"8\.0 GiB, and .* of memory are available\n", done.stdout)
