"""Data encoders and feature maps: gate lists and the states they prepare, against Qiskit and numpy."""

import logging
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from lumenor.backends.korvain import GateType
from lumenor.ml.selmiran import QuantumDataEncoder, QuantumFeatureMap

LOGGER = "lumenor.ml.selmiran"


def gates(circuit):
    out = []
    for g in circuit.gates:
        angle = g.parameters["angle"] if g.parameters else None
        out.append((g.gate_type.value, tuple(g.qubits)) + ((angle,) if angle is not None else ()))
    return out


def ladder(n):
    return [("cnot", (i, i + 1)) for i in range(n - 1)]


def qiskit_state(circuit):
    """The state a circuit prepares, through Qiskit (little-endian), as a numpy vector."""
    from qiskit import QuantumCircuit as QC
    from qiskit.quantum_info import Statevector

    qc = QC(circuit.n_qubits)
    for g in circuit.gates:
        t, q = g.gate_type, g.qubits
        {GateType.RY: lambda: qc.ry(g.parameters["angle"], q[0]), GateType.RZ: lambda: qc.rz(g.parameters["angle"], q[0]),
         GateType.HADAMARD: lambda: qc.h(q[0]), GateType.PAULI_X: lambda: qc.x(q[0]),
         GateType.CNOT: lambda: qc.cx(q[0], q[1])}[t]()
    return Statevector(qc).data


class TestAmplitude:
    @pytest.mark.parametrize("data,expected", [
        ([3.0, 4.0], [("ry", (0,), 2 * np.arcsin(0.6))]),
        ([-0.6, 0.8], [("ry", (0,), 2 * np.arcsin(0.6))]),
        ([1.0, 1.0, 1.0, 1.0], [("ry", (0,), np.pi / 3), ("ry", (1,), np.pi / 3), ("cnot", (0, 1))]),
        ([1.0, 2.0, 2.0], [("ry", (0,), 2 * np.arcsin(1 / 3)), ("ry", (1,), 2 * np.arcsin(2 / 3)), ("cnot", (0, 1))]),
        ([5.0], []),
    ])
    def test_circuits(self, data, expected):
        c = QuantumDataEncoder().amplitude_encode(np.array(data))
        got = gates(c)
        assert [g[:2] for g in got] == [e[:2] for e in expected]
        np.testing.assert_allclose([g[2] for g in got if len(g) > 2], [e[2] for e in expected if len(e) > 2],
                                   rtol=1e-14)

    def test_length_five_pads_to_three_qubits(self):
        c = QuantumDataEncoder().amplitude_encode(np.array([1.0, 0.0, 2.0, 3.0, 4.0]))
        assert c.n_qubits == 3 and [g[:2] for g in gates(c)] == [("ry", (0,)), ("ry", (2,))] + ladder(3)

    def test_unnormalised_magnitudes_clamp(self):
        c = QuantumDataEncoder().amplitude_encode(np.array([2.0, 0.0]), normalize=False)
        assert gates(c) == [("ry", (0,), np.pi)]

    def test_zero_vector_warns_and_empty_fails(self, caplog):
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            c = QuantumDataEncoder().amplitude_encode(np.zeros(4))
        assert "Cannot normalize zero vector" in caplog.messages and gates(c) == ladder(2)
        with pytest.raises(ValueError):
            QuantumDataEncoder().amplitude_encode(np.array([]))

    def test_circuit_prepares_the_product_state_of_its_rotations(self):
        # The circuit is rotations then a ladder; its state is not the normalised vector.
        data = np.array([0.1, 0.7, 0.3, 0.2])
        c = QuantumDataEncoder().amplitude_encode(data)
        assert not np.allclose(np.abs(qiskit_state(c)), np.abs(data / np.linalg.norm(data)), atol=1e-3)

    def test_docstring_says_what_it_builds(self):
        assert "not" in QuantumDataEncoder.amplitude_encode.__doc__


class TestAngleAndBasis:
    def test_angle(self):
        c = QuantumDataEncoder("angle").encode(np.array([0.5, -0.5, 1.0]))
        assert gates(c) == [("ry", (0,), np.pi / 2), ("ry", (1,), -np.pi / 2), ("ry", (2,), np.pi)] + ladder(3)
        e = QuantumDataEncoder()
        assert [g[0] for g in gates(e.angle_encode(np.ones(4), 2))] == ["ry", "ry", "cnot"]
        assert [g[0] for g in gates(e.angle_encode(np.ones(4), n_qubits=6))] == ["ry"] * 4 + ["cnot"] * 5
        assert e.angle_encode(np.ones(4), 0).n_qubits == 0 and e.angle_encode(np.array([])).gates == []

    def test_angle_state_against_qiskit(self):
        x = np.array([0.3, -0.8, 0.45])
        c = QuantumDataEncoder("angle").encode(x)
        from qiskit import QuantumCircuit as QC
        from qiskit.quantum_info import Statevector
        qc = QC(3)
        for i, v in enumerate(x):
            qc.ry(v * np.pi, i)
        qc.cx(0, 1)
        qc.cx(1, 2)
        np.testing.assert_allclose(qiskit_state(c), Statevector(qc).data, atol=1e-12)

    def test_basis(self):
        e = QuantumDataEncoder("basis")
        assert gates(e.encode(np.array([0.2, 0.7, 0.5, 1.0]), n_qubits=9)) == [("x", (1,)), ("x", (3,))]
        assert len(e.basis_encode(np.array([0.2, 0.7, 0.5, 1.0]), threshold=0.1).gates) == 4
        assert e.basis_encode(np.array([-1.0, -2.0])).gates == [] and e.basis_encode(np.array([])).n_qubits == 0

    def test_dispatch_and_batch(self):
        e = QuantumDataEncoder("angle")
        batch = np.arange(12.0).reshape(3, 4) / 10
        out = e.encode_batch(batch, n_qubits=4)
        assert [gates(c) for c in out] == [gates(e.angle_encode(row, 4)) for row in batch]
        e.encoding_type = "fourier"
        with pytest.raises(ValueError, match="^Unknown encoding type: fourier$"):
            e.encode_batch(batch)

    @staticmethod
    def expected_angle(row, n):
        """The angle encoding of one row, from its definition: RY(pi * x_i), then the ladder."""
        n = len(row) if n is None else n
        return [("ry", (i,), float(x) * np.pi) for i, x in enumerate(row[:max(n, 0)])] + ladder(n)

    @pytest.mark.parametrize("batch", [
        np.random.default_rng(1).uniform(-2, 2, (5, 4)),                    # C order float64
        np.asfortranarray(np.random.default_rng(2).uniform(-2, 2, (5, 4))),  # Fortran order
        np.random.default_rng(3).uniform(-2, 2, (5, 8))[:, ::2],            # strided columns
        np.random.default_rng(4).uniform(-2, 2, (5, 4)).astype(np.float32),
        np.arange(20).reshape(5, 4) - 9,                                    # integers
        [np.array([0.25, -0.5, 1.0, 0.75])] * 3,                            # a list of rows
        np.zeros((0, 4)), np.zeros((3, 0)),
    ], ids=["c", "fortran", "strided", "float32", "int", "list", "no-rows", "no-columns"])
    @pytest.mark.parametrize("n_qubits", [None, 2, 6, 0, -1])
    def test_batches_of_every_layout(self, batch, n_qubits):
        angle = QuantumDataEncoder("angle").encode_batch(batch, n_qubits=n_qubits)
        assert isinstance(angle, list) and len(angle) == len(batch)
        for row, c in zip(batch, angle):
            assert c.n_qubits == (len(row) if n_qubits is None else n_qubits) and c.metadata == {}
            assert gates(c) == self.expected_angle(np.asarray(row, dtype=float), n_qubits)
        basis = QuantumDataEncoder("basis").encode_batch(batch, n_qubits=n_qubits)
        for row, c in zip(batch, basis):
            assert c.n_qubits == len(row)
            assert gates(c) == [("x", (i,)) for i, x in enumerate(row) if x > 0.5]

    def test_batch_circuits_share_no_list_or_dictionary(self):
        out = QuantumDataEncoder("angle").encode_batch(np.full((3, 3), 0.5))
        out[0].gates[0].parameters["angle"] = 0.0
        out[0].gates[1].qubits.append(2)
        out[0].gates.pop()
        out[0].metadata["seen"] = True
        assert gates(out[1]) == gates(out[2]) == [("ry", (i,), np.pi / 2) for i in range(3)] + ladder(3)
        assert out[1].metadata == {} and out[0].gates[1].qubits == [1, 2]
        every = [g for c in out for g in c.gates]
        assert len({id(g) for g in every}) == len({id(g.qubits) for g in every}) == len(every)
        assert len({id(g.parameters) for g in every if g.parameters}) == 9

    def test_batch_of_an_array_subclass_is_iterated(self):
        class Doubled(np.ndarray):
            def __iter__(self):
                return (2 * np.asarray(row) for row in np.asarray(self))

        batch = np.array([[0.25, 0.5], [0.125, 0.0]]).view(Doubled)
        assert [gates(c) for c in QuantumDataEncoder("angle").encode_batch(batch)] == [
            self.expected_angle(np.array([0.5, 1.0]), None), self.expected_angle(np.array([0.25, 0.0]), None)]

    def test_batch_too_large_for_memory(self):
        with pytest.raises(MemoryError):
            QuantumDataEncoder("angle").encode_batch(np.zeros((2, 2)), n_qubits=10**9)
        assert QuantumDataEncoder("angle").encode_batch(np.zeros((0, 2)), n_qubits=10**9) == []

    @pytest.mark.parametrize("call", [
        lambda: QuantumDataEncoder(3), lambda: QuantumDataEncoder("angle").angle_encode([1.0], n_qubits=1.0),
        lambda: QuantumDataEncoder().basis_encode([1.0], threshold="x"),
        lambda: QuantumDataEncoder()._build_amplitude_circuit([1.0], None)])
    def test_type_errors(self, call):
        with pytest.raises(TypeError):
            call()

    def test_values_read_from_the_vector_as_given(self):
        data = []

        class Emptying:
            def __float__(self):  # each element empties the caller's list when converted
                data.clear()
                return 0.5

        data.extend(Emptying() for _ in range(4))
        e = QuantumDataEncoder("angle")
        assert gates(e.angle_encode(data, 4)) == gates(e.angle_encode([0.5] * 4, 4))


class TestFeatureMap:
    def test_zz_small_example(self):
        c = QuantumFeatureMap(2).zz_feature_map(np.array([0.5, 0.25]), reps=1)
        assert gates(c) == [("h", (0,)), ("h", (1,)), ("rz", (0,), 0.5), ("rz", (1,), 0.25), ("cnot", (0, 1)),
                            ("rz", (1,), 0.125), ("cnot", (0, 1))]
        assert gates(QuantumFeatureMap(2).zz_feature_map(np.array([0.5, 0.25]))) == gates(c) * 2

    def test_zz_counts_and_missing_features(self):
        c = QuantumFeatureMap(3).zz_feature_map(np.array([0.1, 0.2, 0.3]))
        assert len(c.gates) == 24
        c = QuantumFeatureMap(4).zz_feature_map(np.array([1.0, 2.0]), reps=1)
        rz = [g for g in gates(c) if g[0] == "rz"]
        assert rz == [("rz", (0,), 1.0), ("rz", (1,), 2.0), ("rz", (1,), 2.0), ("rz", (2,), 0.0), ("rz", (3,), 0.0)]
        assert QuantumFeatureMap(2).zz_feature_map(np.ones(2), reps=0).gates == []
        assert [g[0] for g in gates(QuantumFeatureMap(1).zz_feature_map(np.ones(3), reps=1))] == ["h", "rz"]

    def test_zz_state_against_qiskit_zz_feature_map(self):
        # Qiskit's map uses P(2x) and P(2(pi-x)(pi-y)); with its data map set to ours the states agree
        # up to a global phase (P and RZ differ by one).
        from qiskit.circuit.library import zz_feature_map
        from qiskit.quantum_info import Statevector

        x = np.array([0.3, 1.1, -0.4])
        ref = zz_feature_map(3, reps=2, entanglement="linear",
                             data_map_func=lambda v: v[0] / 2 if len(v) == 1 else v[0] * v[1] / 2)
        psi_ref = Statevector(ref.assign_parameters(x)).data
        psi = qiskit_state(QuantumFeatureMap(3).zz_feature_map(x))
        assert abs(abs(np.vdot(psi_ref, psi)) - 1) < 1e-10

    def test_eight_feature_rows_against_qiskit(self):
        from qiskit import QuantumCircuit as QC
        from qiskit.circuit.library import zz_feature_map
        from qiskit.quantum_info import Statevector

        rows = np.random.default_rng(5).uniform(-1, 1, size=(3, 8))
        ref = zz_feature_map(8, reps=2, entanglement="linear",
                             data_map_func=lambda v: v[0] / 2 if len(v) == 1 else v[0] * v[1] / 2)
        fm = QuantumFeatureMap(8)
        for row, angle in zip(rows, QuantumDataEncoder("angle").encode_batch(rows)):
            psi = qiskit_state(fm.zz_feature_map(row))
            assert abs(abs(np.vdot(Statevector(ref.assign_parameters(row)).data, psi)) - 1) < 1e-10
            qc = QC(8)
            for i, v in enumerate(row):
                qc.ry(v * np.pi, i)
            for i in range(7):
                qc.cx(i, i + 1)
            np.testing.assert_allclose(qiskit_state(angle), Statevector(qc).data, atol=1e-12)

    def test_circuits_of_many_gates_keep_their_order(self):
        # More gates than one handover to the builder takes.
        x = np.linspace(-1, 1, 40_000)
        c = QuantumDataEncoder("angle").angle_encode(x)
        assert len(c.gates) == 79_999
        assert [g.qubits for g in c.gates[:40_000:997]] == [[q] for q in range(0, 40_000, 997)]
        np.testing.assert_array_equal([g.parameters["angle"] for g in c.gates[:40_000]], x * np.pi)
        assert [g.qubits for g in c.gates[40_000:]] == [[i, i + 1] for i in range(39_999)]

    def test_pauli_and_selection(self):
        fm = QuantumFeatureMap(3, "PauliFeatureMap")
        x = np.array([0.1, 0.2])
        assert [g[0] for g in gates(fm.pauli_feature_map(x, "Z"))] == ["h"] * 3 + ["rz"] * 2
        assert gates(fm.pauli_feature_map(x, "XY")) == gates(fm.pauli_feature_map(x, "Z"))
        assert gates(fm.map_features(x)) == gates(QuantumFeatureMap(3).map_features(x)) == gates(fm.zz_feature_map(x))
        fm.feature_map_type = "angle"
        assert gates(fm.map_features(x)) == [("ry", (0,), 0.1 * np.pi), ("ry", (1,), 0.2 * np.pi)] + ladder(3)

    def test_arguments(self):
        assert QuantumFeatureMap(4.0).n_qubits == 4 and type(QuantumFeatureMap(3.7).n_qubits) is int
        assert QuantumFeatureMap(3.7).n_qubits == 3
        for call in (lambda: QuantumFeatureMap("3"), lambda: QuantumFeatureMap(2, 5),
                     lambda: QuantumFeatureMap(2).zz_feature_map([1.0], reps="2"),
                     lambda: QuantumFeatureMap(2).pauli_feature_map([1.0], paulis=1)):
            with pytest.raises(TypeError):
                call()
        assert len(QuantumFeatureMap(2).zz_feature_map([1.0, 2.0], reps=1.9).gates) == 7


class TestLengthsNoStateHolds:
    def test_refused_at_once(self):
        # ceil(log2(2**62 + 1)) = 63 qubits: no vector of 2**63 amplitudes can exist. Run in a
        # subprocess, so that a qubit count that never ends fails by the timeout.
        code = textwrap.dedent("""
            from lumenor.ml.selmiran import QuantumDataEncoder
            for data in (range(2**62 + 1), range(2**63 - 1)):
                try:
                    QuantumDataEncoder().amplitude_encode(data, normalize=False)
                except MemoryError as error:
                    print(error)
        """)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.splitlines() == [
            f"cannot pad {n} values to 2**63 amplitudes: no state of that many amplitudes can be held"
            for n in (2**62 + 1, 2**63 - 1)]
