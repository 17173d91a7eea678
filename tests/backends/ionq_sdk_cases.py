"""What the tests of the IonQ backends over cirq-ionq and qiskit-ionq share: interpreters without
an SDK, the emulator's view of the jobs, circuits of the backend interface, and the ways a wait
for a job is cut short."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

from lumenor.backends.korvain import QuantumCircuit, QuantumGate, create_bell_state_circuit, create_ghz_state_circuit
from lumenor.core import GateType, UnifiedCircuit

from core_circuits import SHOTS_BELOW_ONE


def run_blocked(code, *blocked):
    """Runs `code` in a fresh interpreter in which importing the `blocked` packages fails."""
    prelude = "import sys\n" + "".join(f"sys.modules[{name!r}] = None\n" for name in blocked)
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr
    return proc


def point_cirq_ionq_at(emulator, monkeypatch):
    """`emulator`, with cirq-ionq pointed at it through its own host setting and no key in the
    environment."""
    monkeypatch.setenv("IONQ_REMOTE_HOST", emulator.url)
    for name in ("CIRQ_IONQ_REMOTE_HOST", "IONQ_API_KEY", "CIRQ_IONQ_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    return emulator


def job_posts(emulator):
    """The bodies of the job submissions the emulator received, in order."""
    return [r.body for r in emulator.request_log if r.method == "POST" and r.path.endswith("/jobs")]


def cancel_requests(emulator):
    """The paths of the requests that asked the emulator to cancel a job, in order."""
    return [r.path for r in emulator.request_log if r.method == "PUT"]


def circuit(n, *gates):
    """A backend-interface circuit of `n` qubits from QuantumGate argument tuples."""
    return QuantumCircuit(n, [QuantumGate(*g) for g in gates])


# Entangled states, each with the only two outcomes it gives.
ENTANGLED = [
    (create_bell_state_circuit, {"00", "11"}),
    (lambda: create_ghz_state_circuit(3), {"000", "111"}),
    (lambda: create_ghz_state_circuit(5), {"00000", "11111"}),
]
ENTANGLED_IDS = ["bell", "ghz3", "ghz5"]


async def refused_before_any_job(backend, emulator, circuit, error, message=None, **run):
    """Runs `circuit` on `backend` (with the keywords `run`), which must raise `error`, with the
    text `message` when given, before it submits any job."""
    with pytest.raises(error) as info:
        await backend.execute_circuit(circuit, **run)
    assert message is None or str(info.value) == message
    assert job_posts(emulator) == []


def _core_bell():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


# What a backend of interface circuits refuses before any job: a core circuit, and shot counts
# below one. Each case: the circuit, the shots, the error, its text ("{backend}": the backend's name).
REFUSED_RUNS = {
    "core_circuit": (_core_bell, 100, TypeError,
                     "{backend} takes a QuantumCircuit of the backend interface (CircuitBuilder), not a UnifiedCircuit "
                     "(lumenor.core)"),
    **{name: (create_bell_state_circuit, shots, ValueError, f"shots must be at least 1, got {shown}")
       for name, (shots, shown) in SHOTS_BELOW_ONE.items()},
}


async def most_active_jobs(emulator, work):
    """Runs `work` while watching the emulator from the same loop: the most jobs it saw active
    at once (0 when the loop never got to look while `work` ran) and `work`'s result."""
    task = asyncio.ensure_future(work)
    seen = 0
    await asyncio.sleep(0.02)  # `work` has started: a look now is one taken while it runs
    while not task.done():
        seen = max(seen, len(emulator.active_job_ids()))
        await asyncio.sleep(0.02)
    return seen, await task


async def cut_short(work, end):
    """Ends the wait for `work` half a second in, as `end` says: "wait_for", the time-out of
    asyncio.wait_for, or "cancel", a cancellation of its task."""
    if end == "wait_for":
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(work, 0.5)
    else:
        task = asyncio.ensure_future(work)
        await asyncio.sleep(0.5)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
