"""IonQQuantumBackend: circuit builders checked against Cirq's simulator, execution against the
local IonQ emulator through cirq-ionq."""

import dataclasses
import math
import os
import subprocess
import sys
import textwrap

import cirq
import numpy as np
import pytest

from lumenor.backends import hestrel
from lumenor.backends.hestrel import CircuitResult, IonQQuantumBackend
from core_circuits import SHOTS_BELOW_ONE
from ionq_sdk_cases import job_posts, point_cirq_ionq_at, run_blocked

L = cirq.LineQubit


def state_of(circuit, n):
    """The state the circuit prepares on LineQubit(0)..LineQubit(n-1), qubit 0 most significant."""
    return cirq.final_state_vector(circuit, qubit_order=L.range(n), dtype=np.complex128)


def rows(*values, dtype=int):
    return cirq.ResultDict(params=cirq.ParamResolver({}),
                           measurements={"result": np.array(values, dtype=dtype)})


@pytest.fixture
def emulator(ionq_emulator, monkeypatch):
    """The emulator, with cirq-ionq pointed at it through its own host setting."""
    return point_cirq_ionq_at(ionq_emulator, monkeypatch)


@pytest.fixture
def backend(emulator):
    return IonQQuantumBackend(emulator.api_key)


@pytest.fixture
def builder():
    """A backend for the circuit builders, which never reach the service."""
    return IonQQuantumBackend("unused-key")


class TestModule:
    @pytest.mark.parametrize("missing", ["cirq", "cirq_ionq", "numpy"])
    def test_needs_cirq_cirq_ionq_and_numpy(self, missing):
        proc = run_blocked("""
            try:
                import lumenor.backends.hestrel
            except ImportError as error:
                cause = error.__cause__ or error.__context__ or error
                print(type(cause).__name__, cause)
        """, missing)
        assert proc.returncode == 0, proc.stderr
        assert f"ModuleNotFoundError import of {missing} halted; None in sys.modules" in proc.stdout

    def test_names(self):
        assert hestrel.cirq is cirq and hestrel.np is np
        assert IonQQuantumBackend.__bases__ == (object,)


class TestCircuitResult:
    def test_record(self):
        r = CircuitResult(counts={"01": 2}, total_shots=3, probabilities={"01": 2 / 3})
        assert [f.name for f in dataclasses.fields(CircuitResult)] == ["counts", "total_shots", "probabilities"]
        assert r == CircuitResult({"01": 2}, 3, {"01": 2 / 3})
        assert repr(r) == f"CircuitResult(counts={{'01': 2}}, total_shots=3, probabilities={{'01': {2 / 3!r}}})"
        assert CircuitResult.__doc__ == "Results from quantum circuit execution"

    def test_every_field_is_required(self):
        with pytest.raises(TypeError):
            CircuitResult({}, 1)


class TestConstruction:
    def test_defaults(self, emulator):
        b = IonQQuantumBackend(emulator.api_key)
        assert b.target == "simulator"
        assert b.service.api_key == emulator.api_key
        assert not hasattr(b, "api_key")
        assert emulator.request_log == []

    @pytest.mark.parametrize("args, name", [
        ((None,), "api_key"), ((b"key",), "api_key"), (("key", 1), "target")])
    def test_types(self, args, name):
        with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
            IonQQuantumBackend(*args)

    def test_an_empty_key_is_refused_and_the_environment_is_not_read(self, emulator, monkeypatch):
        monkeypatch.setenv("IONQ_API_KEY", emulator.api_key)
        with pytest.raises(ValueError, match=r"^IonQ API key required \(pass a non-empty api_key\)$"):
            IonQQuantumBackend("")


class TestExecution:
    def bell(self):
        q = L.range(2)
        return cirq.Circuit(cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.measure(*q, key="result"))

    @pytest.mark.parametrize("target", ["simulator", "qpu", "qpu.aria-1"])
    @pytest.mark.parametrize("n", [2, 3, 5])
    def test_entangled_states_give_their_two_outcomes_only(self, emulator, target, n):
        q = L.range(n)
        ghz = cirq.Circuit(cirq.H(q[0]), [cirq.CNOT(q[i], q[i + 1]) for i in range(n - 1)],
                           cirq.measure(*q, key="result"))
        result = IonQQuantumBackend(emulator.api_key, target=target).execute_circuit(ghz, 1000)
        assert isinstance(result, CircuitResult)
        assert set(result.counts) == {"0" * n, "1" * n}
        assert sum(result.counts.values()) == 1000 == result.total_shots
        assert all(350 < c < 650 for c in result.counts.values())
        (body,) = job_posts(emulator)
        assert body["backend"] == target

    def test_job_name_and_default_repetitions(self, backend, emulator):
        result = backend.execute_circuit(self.bell())
        (body,) = job_posts(emulator)
        assert (body["name"], body["shots"]) == ("lumenor_query", "1000")
        assert result.total_shots == 1000

    def test_bit_strings_follow_the_measurement_order(self, backend):
        q = L.range(3)
        c = cirq.Circuit(cirq.X(q[0]), cirq.measure(q[2], q[0], q[1], key="result"))
        assert backend.execute_circuit(c, repetitions=20.0).counts == {"010": 20}

    def test_circuits_the_serializer_cannot_take_are_decomposed_for_the_job(self, backend):
        q = L.range(3)
        c = cirq.Circuit(cirq.X(q[0]), cirq.X(q[1]), cirq.TOFFOLI(*q), cirq.H(q[0]), cirq.CZ(q[1], q[0]),
                         cirq.H(q[0]), cirq.measure(*q, key="result"))
        before = c.copy()
        assert backend.execute_circuit(c, 50).counts == {"011": 50}
        assert c == before

    def test_tunneling_circuit_runs_end_to_end(self, backend, builder):
        c = builder.quantum_tunneling_circuit(np.array([1.0, 2.0, 3.0, 4.0]), None, 0.5)
        exact = np.abs(state_of(c[:-1], 2)) ** 2
        possible = {format(i, "02b") for i, p in enumerate(exact) if p > 1e-12}
        result = backend.execute_circuit(c, 500)
        assert set(result.counts) <= possible and sum(result.counts.values()) == 500

    def test_a_failed_job_reaches_the_caller(self, backend, emulator):
        emulator.fail_next(error="ion chain lost")
        with pytest.raises(RuntimeError, match="^Job failed. Error message: ion chain lost$"):
            backend.execute_circuit(self.bell())

    def test_repetitions_must_be_a_number(self, backend, emulator):
        with pytest.raises(TypeError, match="^Argument 'repetitions' has incorrect type"):
            backend.execute_circuit(self.bell(), "10")
        assert emulator.request_log == []

    @pytest.mark.parametrize("repetitions, shown", list(SHOTS_BELOW_ONE.values()), ids=list(SHOTS_BELOW_ONE))
    def test_repetitions_below_one_are_refused_before_any_request(self, backend, emulator, repetitions, shown):
        with pytest.raises(ValueError) as info:
            backend.execute_circuit(self.bell(), repetitions)
        assert str(info.value) == f"repetitions must be at least 1, got {shown}"
        assert emulator.request_log == []


class TestMeasureInBasis:
    def circuit(self):
        return cirq.Circuit(cirq.X(L(2)), cirq.I(L(0)), cirq.measure(L(2), L(0), key="result"))

    def test_hadamard_goes_before_the_measurement_on_sorted_qubits(self, backend):
        c = self.circuit()
        result = backend.measure_in_basis(c, "hadamard")
        ops = list(c.all_operations())
        assert ops[-3:] == [cirq.H(L(0)), cirq.H(L(2)), cirq.measure(L(2), L(0), key="result")]
        assert set(result.counts) <= {"00", "01", "10", "11"} and sum(result.counts.values()) == 1000

    @pytest.mark.parametrize("prepare, key", [
        (lambda q: [cirq.H(q)], "0"),
        (lambda q: [cirq.X(q), cirq.H(q)], "1"),
    ], ids=["plus", "minus"])
    def test_measures_in_the_hadamard_basis(self, backend, prepare, key):
        q = L(0)
        c = cirq.Circuit(prepare(q), cirq.measure(q, key="result"))
        assert backend.measure_in_basis(c, "hadamard").counts == {key: 1000}

    def test_a_circuit_without_measurement_gets_the_layer_at_its_end(self, backend):
        c = cirq.Circuit(cirq.X(L(2)), cirq.I(L(0)))
        with pytest.raises(ValueError, match="measurement"):
            backend.measure_in_basis(c, "hadamard")
        assert list(c[-1].operations) == [cirq.H(L(0)), cirq.H(L(2))]

    @pytest.mark.parametrize("basis", ["computational", "Hadamard", "x"])
    def test_other_bases_run_the_circuit_unchanged(self, backend, emulator, basis):
        c = self.circuit()
        before = c.copy()
        result = backend.measure_in_basis(c, basis)
        assert c == before
        assert result.counts == {"10": 1000}
        assert job_posts(emulator)[0]["shots"] == "1000"

    def test_basis_must_be_text(self, backend):
        with pytest.raises(TypeError, match="^Argument 'basis' has incorrect type"):
            backend.measure_in_basis(self.circuit(), None)


class TestProcessResults:
    @pytest.mark.parametrize("total, probabilities", [
        (3, {"01": 2 / 3, "11": 1 / 3}),
        (4, {"01": 0.5, "11": 0.25}),
    ])
    def test_counts_in_order_of_first_appearance(self, builder, total, probabilities):
        r = builder._process_results(rows([0, 1], [0, 1], [1, 1]), total)
        assert list(r.counts.items()) == [("01", 2), ("11", 1)]
        assert list(r.probabilities.items()) == list(probabilities.items())
        assert r.total_shots == total

    def test_booleans_and_plain_lists(self, builder):
        assert builder._process_results(rows([True, False], [True, False], dtype=bool), 2).counts == {"10": 2}
        shaped = type("R", (), {"measurements": {"result": [[1, 0, 1], [0, 0, 0]]}})()
        assert builder._process_results(shaped, 2).counts == {"101": 1, "000": 1}

    def test_a_result_without_the_key_gives_empty_dictionaries(self, builder):
        other = cirq.ResultDict(params=cirq.ParamResolver({}), measurements={"m": np.ones((3, 2), dtype=int)})
        assert builder._process_results(other, 7) == CircuitResult({}, 7, {})

    def test_failures(self, builder):
        with pytest.raises(ZeroDivisionError):
            builder._process_results(rows([1]), 0)
        with pytest.raises(AttributeError):
            builder._process_results(object(), 1)
        with pytest.raises(TypeError, match="^Argument 'total_shots' has incorrect type"):
            builder._process_results(rows([1]), "1")

    def test_float_shots_become_integers(self, builder):
        assert builder._process_results(rows([1], [1]), 10.0).total_shots == 10


class TestAmplitudeEncoding:
    @pytest.mark.parametrize("length", [2, 3, 4, 5, 8, 11, 16, 32])
    @pytest.mark.parametrize("seed", [0, 1])
    def test_prepares_the_normalised_vector(self, builder, length, seed):
        vector = np.random.default_rng(seed).normal(size=length)
        circuit = builder.amplitude_encode(vector)
        n = math.ceil(math.log2(length))
        expected = np.zeros(2 ** n)
        expected[:length] = vector / np.linalg.norm(vector)
        np.testing.assert_allclose(state_of(circuit, n), expected, atol=1e-10)
        assert {type(op.gate) for op in circuit.all_operations()} <= {cirq.Ry, cirq.CXPowGate}
        assert circuit.all_qubits() <= set(L.range(n))

    @pytest.mark.parametrize("vector", [
        [1, 0, 0, 0], [0, 0, 0, 1], [1, 1, 1, 1], [1, -1, -1, 1], [0, 3, 0, -4, 0, 0, 0, 12], [2, 0, 0, 0, 0]],
        ids=str)
    def test_special_vectors(self, builder, vector):
        v = np.array(vector, dtype=float)
        n = math.ceil(math.log2(len(v)))
        expected = np.zeros(2 ** n)
        expected[:len(v)] = v / np.linalg.norm(v)
        circuit = builder.amplitude_encode(v)
        np.testing.assert_allclose(state_of(circuit, n), expected, atol=1e-10)
        assert circuit.all_qubits() == set(L.range(n))

    @pytest.mark.parametrize("vector, angle", [
        ([3, 4], 2 * math.acos(0.6)),
        ([-3, 4], 2 * math.atan2(0.8, -0.6)),
        ([3, -4], -2 * math.acos(0.6)),
    ], ids=["positive", "negative-first", "negative-second"])
    def test_one_qubit_is_one_ry_with_its_sign(self, builder, vector, angle):
        circuit = builder.amplitude_encode(np.array(vector))
        (op,) = circuit.all_operations()
        assert op == cirq.ry(angle)(L(0))
        assert cirq.approx_eq(op.gate, cirq.ry(angle), atol=1e-12)

    def test_uniform_vectors_need_no_cnots(self, builder):
        ops = list(builder.amplitude_encode(np.ones(8)).all_operations())
        assert ops == [cirq.ry(math.pi / 2)(q) for q in L.range(3)]

    def test_one_element_gives_an_empty_circuit(self, builder):
        circuit = builder.amplitude_encode(np.array([5.0]))
        assert circuit == cirq.Circuit() and circuit.all_qubits() == frozenset()

    def test_lists_and_real_complex_arrays_are_accepted(self, builder):
        assert builder.amplitude_encode([3, 4]) == builder.amplitude_encode(np.array([3.0 + 0j, 4.0 + 0j]))

    @pytest.mark.parametrize("vector, message", [
        (np.array([0.0, 0.0]), "vector has zero norm and cannot be normalised"),
        (np.array([]), "vector is empty"),
        (np.array([1.0, 1j]), "vector has complex amplitudes; only real amplitudes can be prepared"),
        (np.array([1.0, np.nan]), "vector has non-finite amplitudes"),
        (np.ones((2, 2)), "vector must be one-dimensional, got 2 dimensions"),
    ], ids=["zero", "empty", "complex", "nan", "matrix"])
    def test_what_cannot_be_prepared_is_refused(self, builder, vector, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            builder.amplitude_encode(vector)

    def test_decomposition_takes_a_list_of_qubits_and_a_matching_state(self, builder):
        state = np.array([0.6, 0.0, 0.0, 0.8])
        ops = builder._decompose_to_native_gates(state, L.range(2))
        assert isinstance(ops, list)
        np.testing.assert_allclose(state_of(cirq.Circuit(ops), 2), state, atol=1e-12)
        with pytest.raises(TypeError, match="^Argument 'qubits' has incorrect type"):
            builder._decompose_to_native_gates(state, tuple(L.range(2)))
        with pytest.raises(ValueError, match="^expected 8 amplitudes, got 4$"):
            builder._decompose_to_native_gates(state, L.range(3))

    def test_decomposition_is_called_through_the_instance(self):
        calls = []

        class Recording(IonQQuantumBackend):
            def _decompose_to_native_gates(self, state, qubits):
                calls.append((list(state), list(qubits)))
                return [cirq.X(qubits[0])]

        circuit = Recording("k").amplitude_encode(np.array([1.0, 0.0, 0.0]))
        assert calls == [([1.0, 0.0, 0.0, 0.0], L.range(2))]
        assert list(circuit.all_operations()) == [cirq.X(L(0))]

    def test_the_prepared_state_survives_the_ionq_serializer(self, backend, builder):
        circuit = builder.amplitude_encode(np.array([0.0, 1.0, 0.0, 0.0]))
        circuit.append(cirq.measure(*L.range(2), key="result"))
        assert backend.execute_circuit(circuit, 40).counts == {"01": 40}


class TestEntangledState:
    def test_two_one_qubit_vectors(self, builder):
        a, b = np.array([3.0, 4.0]), np.array([1.0, 1.0])
        ops = list(builder.create_entangled_state([a, b]).all_operations())
        assert ops == [cirq.ry(2 * math.acos(0.6))(L(0)), cirq.ry(math.pi / 2)(L(1)),
                       cirq.H(L(0)), cirq.CNOT(L(0), L(1))]

    def test_two_four_element_vectors_use_four_qubits(self, builder):
        a, b = np.array([1.0, 2.0, 3.0, 4.0]), np.array([4.0, 0.0, 1.0, -2.0])
        circuit = builder.create_entangled_state([a, b])
        first = builder.amplitude_encode(a)
        second = builder.amplitude_encode(b).transform_qubits({L(0): L(2), L(1): L(3)})
        expected = cirq.Circuit(first, second, cirq.H(L(0)), cirq.CNOT(L(0), L(2)))
        np.testing.assert_allclose(state_of(circuit, 4), state_of(expected, 4), atol=1e-12)
        assert list(circuit.all_operations())[-1] == cirq.CNOT(L(0), L(2))
        assert circuit.all_qubits() == set(L.range(4))

    def test_the_blocks_hold_the_encoded_vectors_before_entangling(self, builder):
        a, b, c = np.array([1.0, 2.0]), np.array([0.0, 1.0]), np.array([-1.0, 1.0])
        ops = list(builder.create_entangled_state([a, b, c]).all_operations())
        encodings = cirq.Circuit(op for op in ops if isinstance(op.gate, cirq.Ry))
        expected = np.kron(np.kron(a / np.linalg.norm(a), b), c / np.linalg.norm(c))
        np.testing.assert_allclose(state_of(encodings, 3), expected, atol=1e-12)
        assert [op for op in ops if not isinstance(op.gate, cirq.Ry)] == [
            cirq.H(L(0)), cirq.CNOT(L(0), L(1)), cirq.CNOT(L(1), L(2))]

    def test_one_vector_adds_only_the_final_h(self, builder):
        ops = list(builder.create_entangled_state([np.array([1.0, 0.0])]).all_operations())
        assert ops == [cirq.ry(0.0)(L(0)), cirq.H(L(0))]

    def test_a_shorter_later_vector_fills_its_block_from_the_start(self, builder):
        a, b = np.array([1.0, 0.0, 0.0, 0.0]), np.array([0.0, 1.0])
        circuit = builder.create_entangled_state([a, b])
        prepared = cirq.Circuit(list(circuit.all_operations())[:-2])
        expected = np.zeros(16)
        expected[0b0010] = 1.0  # block 2 holds b on its first qubit (qubit 2)
        np.testing.assert_allclose(state_of(prepared, 4), expected, atol=1e-12)

    @pytest.mark.parametrize("vectors, message", [
        ([], "create_entangled_state needs at least one vector"),
        ([np.array([1.0])], "the first vector needs at least two amplitudes to take a qubit"),
        ([np.array([1.0, 0.0]), np.array([1.0, 0.0, 0.0])], "vector 1 needs 2 qubits, more than the 1 of the first vector"),
    ], ids=["empty", "zero-qubit-block", "spills-over"])
    def test_refusals(self, builder, vectors, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            builder.create_entangled_state(vectors)

    def test_vectors_must_be_a_list(self, builder):
        with pytest.raises(TypeError, match="^Argument 'vectors' has incorrect type"):
            builder.create_entangled_state((np.array([1.0, 0.0]),))

    def test_encodings_come_from_the_instance(self):
        class Marked(IonQQuantumBackend):
            def amplitude_encode(self, vector):
                return cirq.Circuit(cirq.X(L(0)))

        ops = list(Marked("k").create_entangled_state([np.ones(2), np.ones(2)]).all_operations())
        assert ops == [cirq.X(L(0)), cirq.X(L(1)), cirq.H(L(0)), cirq.CNOT(L(0), L(1))]


class TestTunnelingCircuit:
    def test_two_qubits_one_iteration(self, builder):
        source = np.array([1.0, 2.0, 3.0, 4.0])
        circuit = builder.quantum_tunneling_circuit(source, np.array([0.0]), 0.5)
        q0, q1 = L.range(2)
        angle = 2 * np.arcsin(np.sqrt(np.exp(-2 * np.sqrt(2 * 0.5))))
        expected = cirq.Circuit()
        for step in [builder.amplitude_encode(source), cirq.Z(q0), [cirq.H(q0), cirq.H(q1)],
                     [cirq.X(q0), cirq.X(q1)], cirq.Z(q1).controlled_by(q0), [cirq.X(q0), cirq.X(q1)],
                     [cirq.H(q0), cirq.H(q1)], cirq.ry(angle)(q0), cirq.ry(angle)(q1),
                     cirq.measure(q0, q1, key="result")]:
            expected.append(step)
        assert circuit == expected

    def test_one_qubit_has_no_controlled_z(self, builder):
        ops = list(builder.quantum_tunneling_circuit(np.array([1.0, 1.0]), None, 1.0).all_operations())
        assert ops[1:5] == [cirq.Z(L(0)), cirq.H(L(0)), cirq.X(L(0)), cirq.X(L(0))]
        assert not any(isinstance(op, cirq.ControlledOperation) for op in ops)

    @pytest.mark.parametrize("n_qubits, iterations", [(1, 1), (2, 1), (3, 2), (4, 3), (5, 4), (6, 6)])
    def test_iterations_by_register_size(self, builder, n_qubits, iterations):
        circuit = builder.quantum_tunneling_circuit(np.ones(2 ** n_qubits), None, 0.0)
        marks = [op for op in circuit.all_operations() if op == cirq.Z(L(0))]
        assert len(marks) == iterations == int(math.pi / 4 * math.sqrt(2 ** n_qubits))

    @pytest.mark.parametrize("barrier, angle", [(0, math.pi), (0.5, 0.75346), (1.0, 0.49116), (2.0, 0.27150)])
    def test_rotation_angle_by_barrier(self, builder, barrier, angle):
        ops = list(builder.quantum_tunneling_circuit(np.ones(2), None, barrier).all_operations())
        assert ops[-2].gate == cirq.ry(ops[-2].gate._rads) and ops[-2].gate._rads == pytest.approx(angle, abs=5e-6)

    def test_the_target_is_not_read(self, builder):
        source = np.array([0.5, 0.5, 0.5, 0.5])
        assert builder.quantum_tunneling_circuit(source, np.array([1.0, 0, 0, 0]), 1.0) == \
            builder.quantum_tunneling_circuit(source, "anything", 1.0)

    @pytest.mark.parametrize("args, error, message", [
        ((np.array([1.0]), None, 0.5), ValueError, "^the source needs at least two amplitudes to take a qubit$"),
        ((np.ones(4), None, -0.1), ValueError, "^barrier must be a non-negative number, got -0.1$"),
        ((np.ones(4), None, float("nan")), ValueError, "^barrier must be a non-negative number, got nan$"),
        ((np.ones(4), None, "high"), TypeError, None),
    ], ids=["one-element", "negative", "nan", "text"])
    def test_refusals(self, builder, args, error, message):
        with pytest.raises(error, match=message):
            builder.quantum_tunneling_circuit(*args)


# ---------------------------------------------------------------------------------------------
# Interrupted runs and sizes no state can have


from ionq_interrupts import run_interrupted, settled_active_jobs  # noqa: E402


def run_python(code, timeout=60):
    """`code` in a fresh interpreter, so that a call that never ends fails the test by its
    timeout instead of hanging the run."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    return proc.stdout.strip(), proc.stderr


class TestInterruptedRuns:
    def test_ctrl_c_cancels_the_job(self, emulator):
        emulator.run_delay = 30.0
        outcome, seconds, err = run_interrupted(emulator, """
            import cirq
            from lumenor.backends.hestrel import IonQQuantumBackend
            backend = IonQQuantumBackend(os.environ["IONQ_API_KEY"])
            q = cirq.LineQubit.range(2)
            bell = cirq.Circuit(cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.measure(*q, key="result"))
        """, "backend.execute_circuit(bell, 10)", after=1.0)
        assert outcome == "KeyboardInterrupt", err
        assert len(emulator.job_ids()) == 1 and settled_active_jobs(emulator) == []

    def test_an_unreachable_api_ends_in_an_error(self):
        out, err = run_python("""
            import os, socket
            with socket.socket() as s:  # a port that refuses connections
                s.bind(("127.0.0.1", 0))
                os.environ["IONQ_REMOTE_HOST"] = "http://127.0.0.1:%d" % s.getsockname()[1]
            import cirq
            from lumenor.backends import hestrel
            hestrel.RETRY_SECONDS = 2
            q = cirq.LineQubit(0)
            try:
                hestrel.IonQQuantumBackend("key").execute_circuit(cirq.Circuit(cirq.X(q), cirq.measure(q, key="result")))
            except TimeoutError as e:
                print("TimeoutError", e)
        """)
        assert out.startswith("TimeoutError Reached maximum number of retries"), err


class TestImpossibleSizes:
    @pytest.mark.parametrize("call", [
        "backend.quantum_tunneling_circuit(range(2**62 + 1), None, 1.0)",
        "backend.amplitude_encode(np.broadcast_to(0.5 + 0j, (2**40,)))",
        "backend.create_entangled_state([np.broadcast_to(0.5, (2**40,))])",
    ], ids=["tunneling-2**62+1", "complex-2**40", "entangled-2**40"])
    def test_refused_at_once(self, call):
        out, err = run_python(f"""
            import numpy as np
            from lumenor.backends.hestrel import IonQQuantumBackend
            backend = IonQQuantumBackend("key")
            try:
                {call}
            except ValueError as e:
                print(e)
        """)
        assert "qubits can be prepared" in out and "states of at most 30 qubits" in out, err
