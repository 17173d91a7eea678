"""Speed of the foundation against plain Python (and Qiskit for depth), printed as ratios.

    make build && PYTHONPATH=build/dev/stage python bench/bench_foundation.py

1. awaiting a kit coroutine against awaiting an equivalent ``async def``;
2. building 10,000 eight-qubit, 64-gate circuits with ``CircuitBuilder`` against the same
   builder written with Python data classes, then the same with every circuit's gates read;
3. ``UnifiedCircuit.to_json``/``from_json`` round trips against ``json`` on equivalent dicts;
4. ``UnifiedCircuit.depth`` of 10^6 gates on 64 qubits, read again with nothing changed and read
   after the gates list was handed out (``len(c.gates)``, which may have changed it), against
   Qiskit's ``QuantumCircuit.depth()`` of the same gates and a Python transcription;
5. 40,000 ``UnifiedCircuit.add_gate`` calls one by one (RZ with an angle, then CNOT) against
   Qiskit's ``QuantumCircuit.rz`` and ``cx`` on the same qubits, timed with the cyclic collector
   on at its default thresholds (as users run), in one process with Qiskit, Cirq and PennyLane
   loaded (a large heap makes each full collection dear), then the same with every gate read
   (``c.gates`` against ``list(qc.data)``). Target: 1.5x Qiskit.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()

import asyncio  # noqa: E402
import dataclasses  # noqa: E402
import json  # noqa: E402
import gc  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402
from typing import Any, Optional  # noqa: E402

import qiskit  # noqa: E402

import lumenor._kit.selftest as kit  # noqa: E402
from lumenor.backends.korvain import CircuitBuilder  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402


def repeat(fn, n):
    for _ in range(n):
        fn()


# --- 1. coroutines -----------------------------------------------------------------------

async def py_echo(value):
    return value


async def py_nested(value):
    inner = await py_echo(value)
    return (inner, await py_echo("second"))


def bench_coroutines(n=200_000):
    async def drive(fn):
        for i in range(n):
            await fn(i)

    rows = []
    for name, cpp, py in [("await echo", kit.echo, py_echo), ("await nested", kit.nested, py_nested)]:
        t_cpp = best_of(lambda: asyncio.run(drive(cpp)), 3)
        t_py = best_of(lambda: asyncio.run(drive(py)), 3)
        rows.append((name, t_cpp / n * 1e9, t_py / n * 1e9))
    return rows


# --- 2. circuit builder -------------------------------------------------------------------

@dataclasses.dataclass
class PyGate:
    gate_type: Any
    qubits: list
    parameters: Optional[dict] = None
    label: Optional[str] = None


@dataclasses.dataclass
class PyCircuit:
    n_qubits: int
    gates: list = dataclasses.field(default_factory=list)
    metadata: dict = dataclasses.field(default_factory=dict)

    def add_gate(self, gate):
        highest = max(gate.qubits) if gate.qubits else -1
        if highest >= self.n_qubits:
            raise ValueError(f"Gate acts on qubit {highest} but circuit has only {self.n_qubits} qubits")
        self.gates.append(gate)


class PyBuilder:
    def __init__(self, n_qubits):
        self.circuit = PyCircuit(n_qubits=int(n_qubits))

    def h(self, qubit):
        self.circuit.add_gate(PyGate("h", [int(qubit)]))
        return self

    def ry(self, qubit, angle):
        self.circuit.add_gate(PyGate("ry", [int(qubit)], {"angle": float(angle)}))
        return self

    def cnot(self, control, target):
        self.circuit.add_gate(PyGate("cnot", [int(control), int(target)]))
        return self

    def build(self):
        return self.circuit


def layered(builder_cls, n_qubits=8, layers=4):
    b = builder_cls(n_qubits)
    for layer in range(layers):  # 8 single-qubit gates + 8 CNOTs a layer, 64 in all
        for q in range(n_qubits):
            if layer % 2:
                b.ry(q, 0.1 * q)
            else:
                b.h(q)
        for q in range(n_qubits - 1):
            b.cnot(q, q + 1)
        b.cnot(n_qubits - 1, 0)
    return b.build()


def bench_builder(n=10_000):
    assert len(layered(CircuitBuilder).gates) == 64 == len(layered(PyBuilder).gates)
    t_cpp = best_of(lambda: repeat(lambda: layered(CircuitBuilder), n), 3)
    t_py = best_of(lambda: repeat(lambda: layered(PyBuilder), n), 3)
    # The builder's gates become objects when the list is first read; the data classes make
    # theirs at once. The second row reads every circuit's gates.
    t_cpp_read = best_of(lambda: repeat(lambda: layered(CircuitBuilder).gates, n), 3)
    t_py_read = best_of(lambda: repeat(lambda: layered(PyBuilder).gates, n), 3)
    return [("build 8-qubit 64-gate circuit", t_cpp / n * 1e6, t_py / n * 1e6),
            ("the same, gates read", t_cpp_read / n * 1e6, t_py_read / n * 1e6)]


# --- 3. JSON round trips ------------------------------------------------------------------

def bench_json(n=5_000):
    c = UnifiedCircuit(8)
    for layer in range(4):
        for q in range(8):
            c.add_gate(GateType.H, targets=[q])
            c.add_gate(GateType.RY, targets=[q], parameters={"angle": 0.1 * q + layer})
        for q in range(7):
            c.add_gate(GateType.CNOT, targets=[q, q + 1])
    as_dict = json.loads(c.to_json())
    t_cpp = best_of(lambda: repeat(lambda: UnifiedCircuit.from_json(c.to_json()), n), 3)
    t_py = best_of(lambda: repeat(lambda: json.loads(json.dumps(as_dict, sort_keys=True)), n), 3)
    return [(f"JSON round trip ({len(c.gates)} gates)", t_cpp / n * 1e6, t_py / n * 1e6)]


# --- 4. depth ----------------------------------------------------------------------------

def py_depth(gates):
    level, deepest = {}, 0
    for qs in gates:
        layer = max(level.get(q, 0) for q in qs) + 1
        for q in qs:
            level[q] = layer
        deepest = max(deepest, layer)
    return deepest


def bench_depth(n_gates=1_000_000, n_qubits=64):
    rng = random.Random(7)
    pairs = [rng.sample(range(n_qubits), 2) if i % 2 else [rng.randrange(n_qubits)] for i in range(n_gates)]
    c = UnifiedCircuit(n_qubits)
    qc = qiskit.QuantumCircuit(n_qubits)
    for qs in pairs:
        # a list of its own per gate: a gate that shares its targets list with its caller
        # (who may change it) has its depth recounted at every read
        if len(qs) == 1:
            c.add_gate(GateType.H, targets=list(qs))
            qc.h(qs[0])
        else:
            c.add_gate(GateType.CNOT, targets=list(qs))
            qc.cx(*qs)
    assert c.depth == qc.depth() == py_depth(pairs)
    t_qk = best_of(qc.depth, 3)
    t_py = best_of(lambda: py_depth(pairs), 3)
    t_cached = best_of(lambda: [c.depth for _ in range(1000)], 5) / 1000

    def after_hand_out():
        len(c.gates)
        return c.depth
    t_fresh = best_of(after_hand_out, 3)
    label = f"depth of {n_gates:,} gates"
    return [(f"{label}, read again", t_cached * 1e3, t_qk * 1e3, "qiskit"),
            (f"{label}, after c.gates", t_fresh * 1e3, t_qk * 1e3, "qiskit"),
            (f"{label}, after c.gates", t_fresh * 1e3, t_py * 1e3, "python")]


# --- 5. add_gate one by one, with the collector on ------------------------------------------

def best_of_collector_on(fn, repeat=5):
    """Best wall time of `repeat` runs with the cyclic collector left on (default thresholds);
    each run starts after a full collection, and its result is dropped outside the timing."""
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result
    return min(times)


def bench_add_gate(n_pairs=20_000, n_qubits=8):
    import cirq  # noqa: F401  (loaded for the heap a user's process has)
    import pennylane  # noqa: F401

    def ours():
        c = UnifiedCircuit(n_qubits)
        add, rz, cnot = c.add_gate, GateType.RZ, GateType.CNOT
        for i in range(n_pairs):
            q = i % n_qubits
            add(rz, targets=[q], parameters={"angle": 0.001 * i})
            add(cnot, targets=[q, (q + 1) % n_qubits])
        return c

    def theirs():
        qc = qiskit.QuantumCircuit(n_qubits)
        for i in range(n_pairs):
            q = i % n_qubits
            qc.rz(0.001 * i, q)
            qc.cx(q, (q + 1) % n_qubits)
        return qc

    assert gc.isenabled()
    assert len(ours().gates) == len(theirs().data) == 2 * n_pairs
    t_ours = best_of_collector_on(ours)
    t_qk = best_of_collector_on(theirs)
    t_ours_read = best_of_collector_on(lambda: ours().gates)
    t_qk_read = best_of_collector_on(lambda: list(theirs().data))
    label = f"{2 * n_pairs:,} add_gate one by one"
    return [(label, t_ours * 1e3, t_qk * 1e3, "qiskit"),
            (f"{label}, gates read", t_ours_read * 1e3, t_qk_read * 1e3, "qiskit")]


def main():
    print_header("The foundation beside plain Python, and depth beside Qiskit", ["qiskit"], THREADS)
    print(f"{'case':40s} {'lumenor':>12s} {'python':>12s} {'python/lumenor':>15s}")
    for rows, unit in [(bench_coroutines(), "ns"), (bench_builder(), "us"), (bench_json(), "us")]:
        for name, ours, theirs in rows:
            print(f"{name:40s} {ours:10.1f}{unit} {theirs:10.1f}{unit} {theirs / ours:14.2f}x")
    print()
    print(f"{'case':46s} {'lumenor':>12s} {'peer':>12s} {'peer/lumenor':>13s}")
    for name, ours, theirs, peer in bench_depth():
        print(f"{name:46s} {ours:10.4f}ms {theirs:10.2f}ms {theirs / ours:12.1f}x ({peer})")
    print()
    print("collector on (default thresholds), target 1.5x")
    for name, ours, theirs, peer in bench_add_gate():
        print(f"{name:46s} {ours:10.2f}ms {theirs:10.2f}ms {theirs / ours:12.2f}x ({peer})")


if __name__ == "__main__":
    main()
