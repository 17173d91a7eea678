"""Circuits and small backends shared by the PyTorch tests."""

import asyncio

import cirq
import numpy as np

from lumenor.backends import BackendManager
from lumenor.core import GateType, Parameter, UnifiedCircuit


def rotations(n=2, names=("a", "b")):
    """RX(a) on qubit 0, RY(b) on qubit 1 (when n > 1), then a CNOT 0 -> 1."""
    c = UnifiedCircuit(n)
    c.add_gate(GateType.RX, targets=[0], parameters={"angle": Parameter(names[0], is_symbolic=True)})
    if n > 1:
        c.add_gate(GateType.RY, targets=[1], parameters={"angle": Parameter(names[1], is_symbolic=True)})
        c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


def exact_z(a, b):
    """<Z0>, <Z1> of rotations(2) with angles a, b: Z0 = cos a, Z1 = cos a cos b."""
    return np.array([np.cos(a), np.cos(a) * np.cos(b)])


class StateResult:
    def __init__(self, amplitudes):
        self._amplitudes = amplitudes

    def state_vector(self):
        return self._amplitudes


class StateBackend:
    """Runs a core circuit exactly on Cirq and returns its state (qubit 0 the least significant
    index bit); records every call."""

    def __init__(self):
        self.calls = []

    def execute_circuit_sync(self, circuit, shots=1000):
        self.calls.append((circuit.to_json(), shots))
        qubits = cirq.LineQubit.range(circuit.n_qubits)
        state = cirq.final_state_vector(circuit.to_cirq(), qubit_order=list(reversed(qubits)), dtype=np.complex128)
        return StateResult(state)

    def get_capabilities(self):
        return None


class AsyncStateBackend(StateBackend):
    """StateBackend behind the asynchronous interface only (no execute_circuit_sync)."""

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        await asyncio.sleep(0)
        return StateBackend.execute_circuit_sync(self, circuit, shots)


class LoopDrivingBackend(StateBackend):
    """A synchronous backend that drives an event loop of its own, as SDK clients do."""

    def execute_circuit_sync(self, circuit, shots=1000):
        async def run():
            await asyncio.sleep(0)
            return StateBackend.execute_circuit_sync(self, circuit, shots)

        return asyncio.run(run())


def manager_with(name, backend):
    m = BackendManager()
    m.register_backend(name, backend, set_as_default=True)
    return m
