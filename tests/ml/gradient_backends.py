"""Backends of the backend interface for the gradient tests: an exact state-vector simulator of
backend-interface circuits (numpy), and a backend of fixed latency that counts the calls in flight."""

import asyncio

import numpy as np

from lumenor.backends.korvain import (BackendCapabilities, BackendType, CircuitBuilder, ExecutionResult, GateType,
                                      QuantumBackend)

_I = np.eye(2)
_X = np.array([[0, 1], [1, 0]], dtype=complex)
_Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
_Z = np.diag([1.0, -1.0]).astype(complex)
_H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)


def _rotation(pauli, angle):
    return np.cos(angle / 2) * np.eye(2) - 1j * np.sin(angle / 2) * pauli


def statevector(circuit):
    """The state after the circuit's gates, as a tensor with one axis per qubit (qubit 0 first)."""
    n = circuit.n_qubits
    state = np.zeros([2] * n, dtype=complex)
    state[(0,) * n] = 1.0
    for gate in circuit.gates:
        kind, qubits = gate.gate_type, gate.qubits
        angle = (gate.parameters or {}).get("angle")
        one = {GateType.HADAMARD: _H, GateType.PAULI_X: _X, GateType.PAULI_Y: _Y, GateType.PAULI_Z: _Z}.get(kind)
        if kind == GateType.RX:
            one = _rotation(_X, angle)
        elif kind == GateType.RY:
            one = _rotation(_Y, angle)
        elif kind == GateType.RZ:
            one = _rotation(_Z, angle)
        if one is not None:
            state = np.moveaxis(np.tensordot(one, state, axes=([1], [qubits[0]])), 0, qubits[0])
        elif kind in (GateType.CNOT, GateType.CZ):
            c, t = qubits
            target = _X if kind == GateType.CNOT else _Z
            sub = np.moveaxis(state, (c, t), (0, 1)).copy()
            sub[1] = np.tensordot(target, sub[1], axes=([1], [0]))
            state = np.moveaxis(sub, (0, 1), (c, t))
        elif kind != GateType.MEASURE:
            raise ValueError(f"unsupported gate {kind}")
    return state


def exact_probabilities(circuit):
    """Outcome (one character per qubit, qubit 0 first) -> probability, exact."""
    probs = np.abs(statevector(circuit).reshape(-1)) ** 2
    n = circuit.n_qubits
    return {format(i, f"0{n}b"): float(p) for i, p in enumerate(probs) if p > 1e-15}


def z_expectation(result, qubit=0):
    """⟨Z⟩ of one qubit from a result's probabilities."""
    return sum(p * (1 - 2 * int(key[qubit])) for key, p in result.probabilities.items())


def z_sum(result):
    n = len(next(iter(result.probabilities)))
    return sum(z_expectation(result, q) for q in range(n))


class ExactBackend(QuantumBackend):
    """Exact probabilities of backend-interface circuits; counts are the probabilities times the
    shots, rounded. With `latency` each run first sleeps that long. Keeps every call."""

    def __init__(self, latency=0.0):
        self.latency = latency
        self.calls = []
        self.in_flight = 0
        self.max_in_flight = 0

    async def initialize(self):
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append((circuit, shots, kwargs))
        self.in_flight += 1
        self.max_in_flight = max(self.max_in_flight, self.in_flight)
        try:
            if self.latency:
                await asyncio.sleep(self.latency)
            probs = exact_probabilities(circuit)
            counts = {k: int(round(p * shots)) for k, p in probs.items()}
            return ExecutionResult(counts=counts, probabilities=probs, total_shots=shots)
        finally:
            self.in_flight -= 1

    def get_capabilities(self):
        return BackendCapabilities(max_qubits=20, supported_gates=list(GateType), backend_type=BackendType.SIMULATOR)

    def get_backend_info(self):
        return {"name": "exact"}

    async def close(self):
        pass

    def is_available(self):
        return True


class RecordingBackend(ExactBackend):
    """Answers every run with the result that `answer(circuit)` gives; keeps the calls."""

    def __init__(self, answer, latency=0.0):
        super().__init__(latency)
        self.answer = answer

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append((circuit, shots, kwargs))
        self.in_flight += 1
        self.max_in_flight = max(self.max_in_flight, self.in_flight)
        try:
            if self.latency:
                await asyncio.sleep(self.latency)
            return self.answer(circuit)
        finally:
            self.in_flight -= 1


def ry_circuit(theta):
    """RY(θᵢ) on qubit i of len(θ) qubits."""
    b = CircuitBuilder(len(theta))
    for i, t in enumerate(theta):
        b.ry(i, float(t))
    return b.build()


def entangled_circuit(theta):
    """RY(θᵢ) on every qubit, a CNOT chain, then RX(θᵢ) again on every qubit (n = len(θ) // 2)."""
    n = len(theta) // 2
    b = CircuitBuilder(n)
    for i in range(n):
        b.ry(i, float(theta[i]))
    for i in range(n - 1):
        b.cnot(i, i + 1)
    for i in range(n):
        b.rx(i, float(theta[n + i]))
    return b.build()


def entangled_statevector_expectation(theta):
    """Σ ⟨Zᵢ⟩ of `entangled_circuit(theta)`, straight from the numpy state vector."""
    state = statevector(entangled_circuit(theta))
    n = state.ndim
    probs = np.abs(state) ** 2
    total = 0.0
    for q in range(n):
        marginal = probs.sum(axis=tuple(a for a in range(n) if a != q))
        total += marginal[0] - marginal[1]
    return total
