"""Seeded random circuits from the SDKs' own generators through every conversion, the decomposer,
the optimiser and both local simulators, each result checked against the SDK's own unitary."""

import collections
import logging

import cirq
import numpy as np
import pytest
from qiskit import QuantumCircuit
from qiskit.circuit.random import random_circuit as qiskit_random_circuit

from lumenor.backends.marbrel import LightningBackend
from lumenor.backends.tellumar import QsimBackend
from lumenor.compiler.wendrak import decompose_to_native_gates
from lumenor.core import GateType, UnifiedCircuit
from test_gantrel import assert_equal_up_to_phase, cirq_unitary, core_unitary, json_unitary, qiskit_unitary

GANTREL = "lumenor.core.gantrel"

# Qiskit operations that have a core gate (controlled ones as core gates with controls).
QISKIT_READ = {"h", "x", "y", "z", "s", "t", "sx", "rx", "ry", "rz", "cx", "cz", "swap", "ccx", "rxx",
               "ch", "cy", "cs", "csx", "crx", "cry", "crz", "ccz", "cswap"}
QISKIT_SILENT = {"measure", "barrier", "reset"}

# The kinds each simulator backend runs; Lightning takes no controls.
LIGHTNING_KINDS = {GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T, GateType.RX,
                   GateType.RY, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP}
IONQ_KINDS = {GateType.H, GateType.X, GateType.Y, GateType.CNOT, GateType.GPI, GateType.GPI2, GateType.MS}
STRATEGIES = ["basic", "aggressive", "gate_count", "depth", "ionq_native"]
NATIVE_SETS = [None, {GateType.RZ, GateType.SX, GateType.CNOT}, {GateType.RX, GateType.RZ, GateType.CZ, GateType.H}]


@pytest.fixture(scope="module")
def lightning():
    return LightningBackend()


@pytest.fixture(scope="module")
def qsim():
    return QsimBackend()


def dropped_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == GANTREL and r.levelno == logging.WARNING]


def subcircuit(c, keep):
    """The core gates of `c` for which keep(gate) holds, on the same register."""
    sub = UnifiedCircuit(c.n_qubits)
    sub.gates.extend(g for g in c.gates if keep(g))
    return sub


def state_of(u):
    """The state the unitary makes of |0...0>."""
    return u[:, 0]


def assert_state_up_to_phase(actual, expected, atol):
    actual = np.asarray(actual)
    i = np.argmax(np.abs(expected))
    phase = actual[i] / expected[i]
    assert abs(abs(phase) - 1) < 10 * atol
    np.testing.assert_allclose(actual, phase * expected, atol=atol)


def check_downstream(c, expected, lightning, qsim):
    """Every consumer of core gates keeps the unitary `expected` of the core circuit `c` (which
    acts on every qubit), checked with the SDKs' own unitaries."""
    n = c.n_qubits
    assert_equal_up_to_phase(core_unitary(c), expected)
    to_cirq, to_qiskit = c.to_cirq(), c.to_qiskit()
    assert_equal_up_to_phase(cirq_unitary(to_cirq, n), expected)
    assert_equal_up_to_phase(qiskit_unitary(to_qiskit), expected)

    # Round trips keep every gate: the width, and the unitary.
    for back in (UnifiedCircuit.from_cirq(to_cirq), UnifiedCircuit.from_qiskit(to_qiskit)):
        assert back.n_qubits == n
        assert_equal_up_to_phase(core_unitary(back), expected)

    # The decomposer leaves controlled gates whole, and the rest in the native sets.
    for natives in NATIVE_SETS:
        out = decompose_to_native_gates(c, natives)
        assert_equal_up_to_phase(qiskit_unitary(out.to_qiskit()), expected)

    for strategy in STRATEGIES:
        assert_equal_up_to_phase(cirq_unitary(c.optimize(strategy).to_cirq(), n), expected)

    # IonQ native JSON: refuses controls; its own gates keep their unitary.
    if any(g.controls for g in c.gates):
        with pytest.raises(ValueError, match="^IonQ native gates cannot express a controlled gate: "):
            c.to_ionq_native()
    ionq = subcircuit(c, lambda g: g.gate_type in IONQ_KINDS and not g.controls)
    assert_equal_up_to_phase(json_unitary(ionq.to_ionq_native()), qiskit_unitary(ionq.to_qiskit()))

    # qsim runs everything (through to_cirq); Lightning runs its kinds without controls.
    assert_state_up_to_phase(qsim.get_state_vector(c), state_of(expected), atol=2e-5)
    plain = subcircuit(c, lambda g: g.gate_type in LIGHTNING_KINDS and not g.controls)
    assert_state_up_to_phase(lightning.get_state_vector(plain), state_of(cirq_unitary(plain.to_cirq(), n)), atol=1e-9)


# ---------------------------------------------------------------------------------------------
# Qiskit's generator


def qiskit_case(seed):
    """H on every qubit, then a random circuit of Qiskit's generator (1 to 4 qubits)."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 5))
    qc = QuantumCircuit(n)
    qc.h(range(n))
    qc.compose(qiskit_random_circuit(n, int(rng.integers(1, 6)), max_operands=min(n, 3), seed=seed), inplace=True)
    return qc


@pytest.mark.parametrize("seed", range(150))
def test_qiskit_random_circuits(seed, caplog, lightning, qsim):
    qc = qiskit_case(seed)
    with caplog.at_level(logging.WARNING, logger=GANTREL):
        c = UnifiedCircuit.from_qiskit(qc)
    names = [i.operation.name for i in qc.data]
    dropped = collections.Counter(name for name in names if name not in QISKIT_READ | QISKIT_SILENT)
    if dropped:
        total = sum(dropped.values())
        listed = ", ".join(f"{name} x{count}" for name, count in dropped.items())
        noun = "operation" if total == 1 else "operations"
        assert dropped_warnings(caplog) == [f"from_qiskit dropped {total} {noun} without a core gate: {listed}"]
    else:
        assert dropped_warnings(caplog) == []
    assert len(c.gates) == sum(name in QISKIT_READ for name in names)

    kept = QuantumCircuit(qc.num_qubits)
    for i in qc.data:
        if i.operation.name in QISKIT_READ:
            kept.append(i)
    check_downstream(c, qiskit_unitary(kept), lightning, qsim)


# ---------------------------------------------------------------------------------------------
# Cirq's generator


# Gates that the core reads, plain and controlled, with the number of qubits each takes.
CIRQ_READ = {
    cirq.X: 1, cirq.Y: 1, cirq.Z: 1, cirq.H: 1, cirq.S: 1, cirq.T: 1, cirq.X ** 0.5: 1, cirq.rx(0.7): 1,
    cirq.ry(-1.3): 1, cirq.rz(2.1): 1, cirq.X ** 0.3: 1, cirq.CNOT: 2, cirq.CZ: 2, cirq.SWAP: 2, cirq.XX ** 0.4: 2,
    cirq.CZ ** 0.5: 2, cirq.CNOT ** 0.5: 2, cirq.CY: 2, cirq.ControlledGate(cirq.H): 2,
    cirq.ControlledGate(cirq.ry(0.9)): 2, cirq.CCX: 3, cirq.CCZ: 3, cirq.CSWAP: 3,
    cirq.ControlledGate(cirq.rz(-0.4), num_controls=2): 3,
    cirq.ControlledGate(cirq.XXPowGate(exponent=0.6, global_shift=-0.5)): 3,
}
CIRQ_UNREAD = {cirq.ISWAP: 2, cirq.PhasedXPowGate(phase_exponent=0.3): 1, cirq.H ** 0.5: 1}
# The generator's default domain (ISWAP among them), with the unread gates above.
CIRQ_DEFAULT = {cirq.X: 1, cirq.Y: 1, cirq.Z: 1, cirq.H: 1, cirq.S: 1, cirq.T: 1, cirq.CNOT: 2, cirq.CZ: 2,
                cirq.SWAP: 2, **CIRQ_UNREAD}


def cirq_case(seed, domain):
    """H on every qubit, then a random circuit of Cirq's generator (1 to 4 qubits)."""
    rng = np.random.default_rng(10_000 + seed)
    n = int(rng.integers(1, 5))
    qubits = cirq.LineQubit.range(n)
    usable = {g: k for g, k in domain.items() if k <= n}
    body = cirq.testing.random_circuit(qubits, n_moments=int(rng.integers(2, 8)), op_density=0.8,
                                       gate_domain=usable, random_state=seed)
    return n, cirq.Circuit(cirq.H.on_each(*qubits), body)


@pytest.mark.parametrize("seed", range(100))
def test_cirq_random_circuits_of_readable_gates(seed, caplog, lightning, qsim):
    n, circuit = cirq_case(seed, CIRQ_READ)
    with caplog.at_level(logging.WARNING, logger=GANTREL):
        c = UnifiedCircuit.from_cirq(circuit)
    assert dropped_warnings(caplog) == []
    assert len(c.gates) == len(list(circuit.all_operations()))
    check_downstream(c, cirq_unitary(circuit, n), lightning, qsim)


@pytest.mark.parametrize("seed", range(60))
def test_cirq_random_circuits_with_unreadable_gates(seed, caplog, lightning, qsim):
    n, circuit = cirq_case(seed, CIRQ_DEFAULT)
    with caplog.at_level(logging.WARNING, logger=GANTREL):
        c = UnifiedCircuit.from_cirq(circuit)
    unread = [op for op in circuit.all_operations() if op.gate in CIRQ_UNREAD]
    if unread:
        counts = collections.Counter(str(op.gate) for op in unread)
        total = len(unread)
        listed = ", ".join(f"{name} x{count}" for name, count in counts.items())
        noun = "operation" if total == 1 else "operations"
        assert dropped_warnings(caplog) == [f"from_cirq dropped {total} {noun} without a core gate: {listed}"]
    else:
        assert dropped_warnings(caplog) == []
    kept = cirq.Circuit(op for op in circuit.all_operations() if op.gate not in CIRQ_UNREAD)
    check_downstream(c, cirq_unitary(kept, n), lightning, qsim)


# ---------------------------------------------------------------------------------------------


def test_qsim_runs_controlled_gates_with_their_controls(qsim):
    # X on qubit 2 controlled by qubit 0 (|0>) does nothing; RY(π) on qubit 2 controlled by
    # qubit 1 (|1>) flips it: |011>, index 3.
    c = UnifiedCircuit(3)
    c.add_gate(GateType.X, targets=[1])
    c.add_gate(GateType.X, targets=[2], controls=[0])
    c.add_gate(GateType.RY, targets=[2], parameters={"angle": np.pi}, controls=[1])
    c.add_gate(GateType.H, targets=[0], controls=[1, 2])
    expected = np.zeros(8, dtype=complex)
    expected[3] = expected[7] = 2 ** -0.5
    assert_state_up_to_phase(qsim.get_state_vector(c), expected, atol=2e-6)
    counts = qsim.execute(c, shots=400).counts
    assert set(counts) == {"011", "111"} and 120 < counts["011"] < 280


def test_lightning_never_runs_a_controlled_rotation_uncontrolled(lightning):
    c = UnifiedCircuit(2)
    c.add_gate(GateType.RX, targets=[1], parameters={"angle": np.pi}, controls=[0])
    try:
        state = lightning.get_state_vector(c)
    except ValueError:
        return  # refused: as good as honoured
    assert_state_up_to_phase(state, np.array([1, 0, 0, 0], dtype=complex), atol=1e-9)
