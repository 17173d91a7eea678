"""Speed of the foundation against plain Python, printed as ratios.

    make build && PYTHONPATH=build/dev/stage python bench/bench_foundation.py

1. awaiting a kit coroutine against awaiting an equivalent ``async def``;
2. building 10,000 eight-qubit, 64-gate circuits with ``CircuitBuilder`` against the same
   builder written with Python data classes;
3. ``UnifiedCircuit.to_json``/``from_json`` round trips against ``json`` on equivalent dicts.
"""

import asyncio
import dataclasses
import json
from typing import Any, Optional

import lumenor._kit.selftest as kit
from lumenor.backends.korvain import CircuitBuilder
from lumenor.core import GateType, UnifiedCircuit
from timing import best_of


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
    return [("build 8-qubit 64-gate circuit", t_cpp / n * 1e6, t_py / n * 1e6)]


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


def main():
    print(f"{'case':40s} {'lumenor':>12s} {'python':>12s} {'python/lumenor':>15s}")
    for rows, unit in [(bench_coroutines(), "ns"), (bench_builder(), "us"), (bench_json(), "us")]:
        for name, ours, theirs in rows:
            print(f"{name:40s} {ours:10.1f}{unit} {theirs:10.1f}{unit} {theirs / ours:14.2f}x")


if __name__ == "__main__":
    main()
