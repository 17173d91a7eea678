"""QuantumMetricsComputer: entropies against numpy and Qiskit, circuit probes, the heuristic."""

import logging
import math

import numpy as np
import pytest
from qiskit.quantum_info import DensityMatrix, Statevector, entropy, partial_trace

from lumenor.analysis.jemstral import QuantumMetricsComputer, compute_all_quantum_metrics

LOGGER = "lumenor.analysis.jemstral"


def random_state(n, rng):
    v = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return v / np.linalg.norm(v)


def numpy_entropy(psi, keep):
    """Entropy in bits of the qubits `keep` (qubit q = bit q of the index), by reshape."""
    n = int(math.log2(len(psi)))
    t = psi.reshape([2] * n)  # axis a holds qubit n - 1 - a
    axes = [n - 1 - q for q in keep]
    rest = [a for a in range(n) if a not in axes]
    m = np.transpose(t, axes + rest).reshape(2 ** len(keep), -1)
    rho = m @ m.conj().T
    ev = np.linalg.eigvalsh(rho)
    ev = ev[ev > 1e-12]
    return float(-np.sum(ev * np.log2(ev))) if len(ev) else 0.0


def qiskit_entropy(psi, keep):
    n = int(math.log2(len(psi)))
    traced = [q for q in range(n) if q not in keep]
    rho = partial_trace(Statevector(psi), traced) if traced else DensityMatrix(Statevector(psi))
    return entropy(rho, base=2)


@pytest.fixture
def computer():
    return QuantumMetricsComputer()


@pytest.mark.parametrize("n", range(1, 7))
def test_entropy_of_every_qubit_and_pair(computer, n):
    rng = np.random.default_rng(n)
    psi = random_state(n, rng)
    subsets = [[q] for q in range(n)] + [[a, b] for a in range(n) for b in range(n) if a != b]
    for keep in subsets:
        got = computer.compute_entanglement_entropy(psi, keep)
        assert got == pytest.approx(numpy_entropy(psi, keep), abs=1e-10)
        assert got == pytest.approx(qiskit_entropy(psi, keep), abs=1e-9)


def test_partial_trace_traces_out_the_rest(computer, caplog):
    h = 1 / np.sqrt(2)
    ghz = np.zeros(8, complex)
    ghz[[0, 7]] = h
    caplog.set_level(logging.WARNING, LOGGER)
    assert computer.compute_entanglement_entropy(ghz, [0, 1]) == pytest.approx(1.0)
    assert "Using general partial trace for 2 qubits. May be slow." in caplog.messages
    plus = np.kron(np.kron([1, 0], [1, 0]), [h, h])  # qubit 0 in |+>
    assert computer.compute_entanglement_entropy(plus, []) == pytest.approx(0.0, abs=1e-12)
    rho = np.outer(ghz, ghz.conj())
    red = computer._partial_trace(rho, keep_qubits=[2, 0], total_qubits=3)
    want = partial_trace(rho, [1]).data  # Qiskit: row bit 0 = qubit 0, bit 1 = qubit 2
    assert np.allclose(red, want[np.ix_([0, 2, 1, 3], [0, 2, 1, 3])])
    assert np.allclose(computer._partial_trace(rho, [], 3), [[1.0]])
    with pytest.raises(NotImplementedError, match="^Partial trace for large subsystems not yet optimized"):
        computer._partial_trace(rho, [0, 1, 2], 3)
    with pytest.raises(ValueError):
        computer._partial_trace(rho, [1, 1], 3)


def test_entropy_cases(computer, caplog):
    h = 1 / np.sqrt(2)
    assert computer.compute_entanglement_entropy(np.array([h, 0, 0, h]), [0]) == pytest.approx(1.0)
    three = np.zeros(8)
    three[[0, 3]] = h
    assert computer.compute_entanglement_entropy(three, [0]) == pytest.approx(1.0)
    assert computer.compute_entanglement_entropy(three, [2]) == pytest.approx(0.0, abs=1e-12)
    product = np.kron(random_state(1, np.random.default_rng(1)), random_state(1, np.random.default_rng(2)))
    assert computer.compute_entanglement_entropy(product, [0]) == pytest.approx(0.0, abs=1e-9)
    assert computer.compute_entanglement_entropy(list(three), [0]) == pytest.approx(1.0)
    caplog.set_level(logging.WARNING, LOGGER)
    for method in ("exact", "other"):
        assert math.isnan(computer.compute_entanglement_entropy(np.ones(128) / np.sqrt(128), [0], method))
    assert caplog.messages[-1] == ("System too large (7 qubits) for exact entropy computation. Returning NaN. "
                                   "Approximation methods coming in v4.2.")
    with pytest.raises(NotImplementedError, match="^Method 'approx' not yet implemented$"):
        computer.compute_entanglement_entropy(np.array([1.0, 0.0]), [0], "approx")
    with pytest.raises(TypeError):
        computer.compute_entanglement_entropy(np.array([1.0, 0.0]), (0,))
    # Six amplitudes count as two qubits: only indices 0 to 3 are read.
    six = np.array([h, 0, 0, h, 5.0, 5.0])
    assert computer.compute_entanglement_entropy(six, [0]) == pytest.approx(1.0)
    with pytest.raises(TypeError):
        computer.compute_entanglement_entropy(np.array([1.0]), [0])
    with pytest.raises(IndexError):
        computer.compute_entanglement_entropy(np.array([1.0, 0.0]), [3])
    with pytest.raises(ValueError):
        computer.compute_entanglement_entropy(np.array([1.0, 0.0]), [-1])
    with pytest.raises(OverflowError):
        computer.compute_entanglement_entropy(np.array([]), [0])


def test_insert_bit_and_subclass_dispatch():
    c = QuantumMetricsComputer()
    assert c._insert_bit(5, 1, 1, 3) == 11
    assert c._insert_bit(5, 0, 0, 3) == 10
    assert c._insert_bit(2**70, 3, 1, 0) == 2**71 + 8

    class Counting(QuantumMetricsComputer):
        calls = 0

        def _insert_bit(self, number, position, bit, total_bits):
            Counting.calls += 1
            return super()._insert_bit(number, position, bit, total_bits)

    psi = random_state(4, np.random.default_rng(3))
    got = Counting().compute_entanglement_entropy(psi, [2])
    assert got == pytest.approx(numpy_entropy(psi, [2]), abs=1e-10)
    assert Counting.calls == 2 * 4 * 8

    class Swapped(QuantumMetricsComputer):
        def _partial_trace(self, density_matrix, keep_qubits, total_qubits):
            return np.diag([0.5, 0.5])

    assert Swapped().compute_entanglement_entropy(psi, [0]) == pytest.approx(1.0)


def test_methods_replaced_on_the_class_are_called(monkeypatch):
    psi = random_state(4, np.random.default_rng(3))
    own, calls = QuantumMetricsComputer._insert_bit, []

    def counting(self, number, position, bit, total_bits):
        calls.append(number)
        return own(self, number, position, bit, total_bits)

    monkeypatch.setattr(QuantumMetricsComputer, "_insert_bit", counting)
    got = QuantumMetricsComputer().compute_entanglement_entropy(psi, [2])
    assert got == pytest.approx(numpy_entropy(psi, [2]), abs=1e-10) and len(calls) == 2 * 4 * 8
    monkeypatch.setattr(QuantumMetricsComputer, "_partial_trace", lambda self, *args, **kwargs: np.diag([0.5, 0.5]))
    assert QuantumMetricsComputer().compute_entanglement_entropy(psi, [0]) == pytest.approx(1.0)


class Tuples:
    def __init__(self, gates, n):
        self.gates, self.n_qubits = gates, n


class WithDepthMethod:
    n_qubits = 4

    def __init__(self, gates):
        self.gates = gates

    def depth(self):
        return len(self.gates)


def test_probes_and_heuristic(computer, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert computer.compute_expressibility(object()) == 0.0
    c = Tuples([("cx", [0, 1])] + [("h", [0])] * 4, 2)
    assert computer._get_circuit_depth(c) == 5
    assert computer.compute_expressibility(c) == pytest.approx((0.5 + 1 / 6) / 2)
    assert "Expressibility (heuristic): 0.333 (depth=5, entangling=1, qubits=2)" in caplog.messages
    gates = [("cx", [i % 4, (i + 1) % 4]) for i in range(6)] + [("h", [0])] * 6
    assert computer.compute_expressibility(WithDepthMethod(gates)) == pytest.approx(0.75)
    assert computer.compute_expressibility(Tuples([("cx", [0, 1])] * 10, 0)) == 0.5
    assert computer.compute_expressibility(Tuples([("cx", [0, 1])] * 10, 2)) == 1.0

    class NumQubits:
        num_qubits = 3
        depth = 7.9

    assert computer._get_n_qubits(NumQubits()) == 3 and computer._get_circuit_depth(NumQubits()) == 7

    class Gate:
        def __init__(self, **kw):
            self.__dict__.update(kw)

    two = computer._is_two_qubit_gate
    assert two(Gate(num_qubits=1, qubits=[0, 1])) is False
    assert two(Gate(qubits=[0])) is False and two(Gate(qubits=[0, 1])) is True
    assert two(("cx", [0, 1])) is True and two(("cx", 0, 1)) is False
    assert two(("h",)) is False and two({"qubits": [0, 1]}) is False
    with pytest.raises(NotImplementedError, match="^Sampling-based expressibility will be implemented in v4.2$"):
        computer.compute_expressibility(c, "sampling")
    with pytest.raises(ValueError, match="^Unknown method: Heuristic$"):
        computer.compute_expressibility(c, "Heuristic")

    class BadDepth:
        depth = "deep"

    with pytest.raises(TypeError):
        computer._get_circuit_depth(BadDepth())


def test_landed_circuit_types(computer):
    from lumenor.backends.korvain import CircuitBuilder
    from lumenor.core import GateType, UnifiedCircuit

    u = UnifiedCircuit(3)
    u.add_gate(GateType.H, [0])
    u.add_gate(GateType.CNOT, [0, 1])
    u.add_gate(GateType.CZ, [1, 2])
    u.add_gate(GateType.X, [2], controls=[0])
    assert computer._get_n_qubits(u) == 3
    assert computer._get_circuit_depth(u) == u.depth
    # A core Gate lists its qubits (controls and targets) under `qubits`.
    assert computer._count_entangling_gates(u) == 3
    q = CircuitBuilder(4).h(0).cnot(0, 1).cnot(2, 3).build()
    assert computer._get_circuit_depth(q) == 3
    assert computer._count_entangling_gates(q) == 2


def test_subclass_probe_changes_heuristic():
    class NoEntangling(QuantumMetricsComputer):
        def _is_two_qubit_gate(self, gate):
            return False

    c = Tuples([("cx", [0, 1])] * 5, 2)
    assert NoEntangling().compute_expressibility(c) == 0.25


def numpy_snr(hist, w):
    s = np.stack(hist[-w:])
    return float(np.mean(np.abs(s.mean(0)) / (s.std(0) + 1e-8)))


def test_gradient_snr(computer):
    assert computer.compute_gradient_snr([]) == 0.0
    assert computer.compute_gradient_snr([np.ones(3)]) == 0.0
    assert computer.compute_gradient_snr([np.array(1.0), np.array(3.0)]) == pytest.approx(2 / (1 + 1e-8))
    assert computer.compute_gradient_snr([np.array([2.0]), np.array([2.0])]) == pytest.approx(2 / 1e-8)
    rng = np.random.default_rng(5)
    for shape in [(3,), (4, 5), (200,)]:
        hist = [rng.normal(1.0, size=shape) for _ in range(25)]
        assert computer.compute_gradient_snr(hist) == pytest.approx(numpy_snr(hist, 10), rel=1e-12)
        assert computer.compute_gradient_snr(hist, 0) == pytest.approx(numpy_snr(hist, 25), rel=1e-12)
        assert computer.compute_gradient_snr(hist, -20) == pytest.approx(
            numpy_snr(hist[20:], 5), rel=1e-12)
    ints = [[1, 2], [3, 5], [2, 2]]
    assert computer.compute_gradient_snr(ints) == pytest.approx(numpy_snr([np.array(i) for i in ints], 10))
    with pytest.raises(TypeError):
        computer.compute_gradient_snr((np.ones(2), np.ones(2)))


def test_all_metrics(caplog):
    h = 1 / np.sqrt(2)
    c = Tuples([("cx", [0, 1])], 2)
    out = compute_all_quantum_metrics(c, np.array([h, 0, 0, h]), [np.ones(2), np.ones(2) * 3])
    assert list(out) == ["expressibility", "circuit_depth", "entangling_gates", "n_qubits",
                         "entanglement_entropy", "gradient_snr"]
    assert out["entanglement_entropy"] == pytest.approx(1.0) and out["n_qubits"] == 2
    assert out["gradient_snr"] == pytest.approx(2 / (1 + 1e-8))
    caplog.set_level(logging.WARNING, LOGGER)
    big = compute_all_quantum_metrics(c, np.ones(128), [])
    assert big["entanglement_entropy"] is None and big["gradient_snr"] is None and caplog.messages == []
    one = compute_all_quantum_metrics(c, np.array([1.0]), [np.ones(2)])
    assert one["entanglement_entropy"] is None and one["gradient_snr"] == 0.0
    assert caplog.messages == ["Could not compute entanglement entropy: "
                               "'float' object cannot be interpreted as an integer"]
    with pytest.raises(TypeError):
        compute_all_quantum_metrics(c, None, (1, 2))
