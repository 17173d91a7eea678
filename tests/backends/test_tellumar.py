"""The qsim backend, run for real on qsimcirq's CPU simulator: sampling, state vectors, Z
expectations, measurements in converted circuits, batches, lifecycle and the GPU fall-back."""

import asyncio
import gc
import logging
import math
import os
import types
import warnings

import cirq
import numpy as np
import pytest
import qsimcirq

from lumenor.backends import tellumar
from lumenor.backends.korvain import BackendCapabilities, BackendType, CircuitBuilder, ExecutionResult, QuantumBackend
from lumenor.backends.tellumar import QsimBackend, create_tellumar
from lumenor.core import GateType, Parameter, UnifiedCircuit
from core_circuits import NATIVE, RUNS, SAMPLED, SHOTS_BELOW_ONE, UNRUNNABLE, bell, circuit, ghz, random_circuit
from replaced_methods import replacing

LOGGER = "lumenor.backends.tellumar"
CORES = len(os.sched_getaffinity(0))

def records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


class Converted(QsimBackend):
    """Runs a given Cirq circuit in place of the conversion, to give it measurements of its own."""

    def __init__(self, program, **kwargs):
        super().__init__(**kwargs)
        self.program = program

    def _unified_to_cirq(self, circuit):
        return self.program.copy()


@pytest.fixture
def backend():
    return QsimBackend()


class TestModule:
    def test_flag_logger_and_names(self):
        assert tellumar.HAS_QSIM is True and tellumar.logger.name == LOGGER
        assert tellumar.cirq is cirq and tellumar.qsimcirq is qsimcirq and tellumar.np is np
        assert tellumar.UnifiedCircuit is UnifiedCircuit and tellumar.ExecutionResult is ExecutionResult
        assert QsimBackend.__bases__ == (QuantumBackend,)

    def test_without_qsim_construction_raises(self, monkeypatch):
        monkeypatch.setattr(tellumar, "HAS_QSIM", False)
        with pytest.raises(ImportError, match="^qsim is required for QsimBackend. Install with: pip install qsimcirq$"):
            QsimBackend()
        with pytest.raises(ImportError, match="^qsim is required"):
            create_tellumar()


class TestConstruction:
    # qsim gets every core this process may use for "auto", and never more threads than that.
    @pytest.mark.parametrize("threads, option, shown", [
        (None, CORES, "auto"), (0, CORES, "auto"), (4, min(4, CORES), "4"), (2.9, min(2, CORES), "2"),
        (10**6, CORES, "1000000"), (10**30, CORES, str(10**30))])
    def test_cpu_simulator(self, threads, option, shown, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        b = QsimBackend(num_threads=threads, verbosity=0)
        assert isinstance(b.simulator, qsimcirq.QSimSimulator) and isinstance(b.qsim_options, qsimcirq.QSimOptions)
        assert b.qsim_options.cpu_threads == option and b.qsim_options.use_gpu is False
        assert b.num_threads == (None if threads is None else int(threads)) and b.use_gpu is False
        assert records(caplog, logging.INFO) == [f"qsim CPU simulator initialized (threads={shown})"]
        assert b._initialized is True and b.is_available() is True

    @pytest.mark.parametrize("use_gpu", [True, "yes", 1])
    def test_gpu_request_falls_back_to_the_cpu(self, use_gpu, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        b = QsimBackend(use_gpu=use_gpu)
        (warning,) = records(caplog, logging.WARNING)
        assert warning.startswith("GPU initialization failed: ") and warning.endswith(", falling back to CPU")
        assert "GPU execution requested, but not supported" in warning
        assert records(caplog, logging.INFO) == []
        assert b.use_gpu is False and b.qsim_options.use_gpu is False
        assert b.execute(bell(), shots=10).metadata["use_gpu"] is False
        assert set(b.execute(bell(), shots=100).counts) <= {"00", "11"}

    def test_verbosity_and_factory(self):
        assert QsimBackend(verbosity=2).qsim_options.verbosity == 2
        made = create_tellumar(num_threads=3)
        assert (made.num_threads, made.use_gpu, made.verbosity) == (3, False, 0)
        assert create_tellumar(use_gpu=True).use_gpu is False

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"num_threads": "2"}, "Argument 'num_threads' has incorrect type (expected int, got str)"),
            ({"verbosity": None}, "Argument 'verbosity' has incorrect type (expected int, got NoneType)"),
            ({"verbosity": "1"}, "Argument 'verbosity' has incorrect type (expected int, got str)"),
        ],
        ids=["threads_text", "verbosity_none", "verbosity_text"],
    )
    def test_argument_types(self, kwargs, message):
        with pytest.raises(TypeError) as info:
            QsimBackend(**kwargs)
        assert str(info.value) == message

    def test_positional_arguments(self):
        b = QsimBackend(2, False, 1)
        assert (b.num_threads, b.use_gpu, b.verbosity) == (2, False, 1)
        with pytest.raises(TypeError):
            QsimBackend(1, False, 0, "extra")


class TestSampling:
    def test_bell_gives_only_00_and_11_in_roughly_equal_counts(self, backend):
        r = backend.execute(bell(), shots=4000)
        assert set(r.counts) == {"00", "11"} and sum(r.counts.values()) == 4000
        # Binomial(4000, 1/2): 6 standard deviations are ±190.
        assert abs(r.counts["00"] - 2000) < 190
        assert r.probabilities == {k: v / 4000 for k, v in r.counts.items()}
        assert r.samples.shape == (4000, 2)

    def test_ghz_on_five_qubits(self, backend):
        counts = backend.execute(ghz(5), shots=2000).counts
        assert set(counts) == {"00000", "11111"} and abs(counts["00000"] - 1000) < 140

    def test_result_record(self, backend):
        r = backend.execute(circuit(2, (GateType.X, [0]), (GateType.Z, [1])), shots=100)
        assert isinstance(r, ExecutionResult)
        assert r.counts == {"10": 100} and r.probabilities == {"10": 1.0} and r.total_shots == 100
        assert type(r.counts["10"]) is int and type(r.probabilities["10"]) is float
        assert r.metadata == {"backend": "qsim", "shots": 100, "num_qubits": 2, "num_threads": None, "use_gpu": False}
        assert list(r.metadata) == ["backend", "shots", "num_qubits", "num_threads", "use_gpu"]
        np.testing.assert_array_equal(r.samples, [[1, 0]] * 100)

    def test_untouched_qubits_have_no_character(self, backend):
        r = backend.execute(circuit(3, (GateType.X, [0]), (GateType.CNOT, [0, 1])), shots=5)
        assert r.counts == {"11": 5} and r.metadata["num_qubits"] == 2
        assert backend.execute(circuit(3, (GateType.X, [2])), shots=4).counts == {"1": 4}
        assert backend.execute(circuit(3, (GateType.X, [2]), (GateType.H, [0]), (GateType.H, [0])), shots=4).counts == {"01": 4}

    def test_a_circuit_without_gates_gives_the_empty_bit_string(self, backend):
        r = backend.execute(circuit(3), shots=6)
        assert r.counts == {"": 6} and r.probabilities == {"": 1.0}
        assert r.samples.shape == (6, 0) and r.metadata["num_qubits"] == 0

    def test_keys_are_in_ascending_order(self, backend):
        c = circuit(3, (GateType.H, [0]), (GateType.H, [1]), (GateType.H, [2]))
        counts = backend.execute(c, shots=3000).counts
        assert list(counts) == sorted(counts) and len(counts) == 8

    def test_shots_argument(self, backend):
        assert backend.execute(bell(), shots=50.9).total_shots == 50
        assert sum(backend.execute(bell(), shots=50.9).counts.values()) == 50
        assert backend.execute(bell()).total_shots == 1000
        with pytest.raises(TypeError, match=r"^Argument 'shots' has incorrect type \(expected int, got str\)$"):
            backend.execute(bell(), shots="100")

    def test_parameters(self, backend):
        symbolic = circuit(1, (GateType.RX, [0], "theta"))
        assert backend.execute(symbolic, shots=5, parameters={"theta": math.pi}).counts == {"1": 5}
        plain = circuit(1, (GateType.X, [0]))
        assert backend.execute(plain, shots=5, parameters={}).counts == {"1": 5}
        assert backend.execute(plain, shots=5, parameters=None).counts == {"1": 5}
        with pytest.raises(TypeError, match=r"Argument 'parameters' has incorrect type \(expected dict, got Params\)"):
            backend.execute(plain, parameters=type("Params", (dict,), {})(theta=1.0))

    def test_binding_errors_are_not_logged(self, backend, caplog):
        with pytest.raises(ValueError, match="Unknown parameter"):
            backend.execute(bell(), parameters={"nope": 1.0})
        assert records(caplog, logging.ERROR) == []


class TestMeasurementsOfTheConvertedCircuit:
    def test_a_measurement_under_result_is_kept(self):
        q = cirq.LineQubit.range(2)
        program = cirq.Circuit([cirq.X(q[0]), cirq.X(q[1]), cirq.measure(q[1], key="result")])
        assert Converted(program).execute(bell(), shots=3).counts == {"1": 3}

    def test_a_measurement_under_another_key_is_logged_and_reraised(self, caplog):
        q = cirq.LineQubit.range(2)
        program = cirq.Circuit([cirq.X(q[0]), cirq.measure(*q, key="m")])
        with pytest.raises(KeyError, match="result"):
            Converted(program).execute(bell(), shots=3)
        assert records(caplog, logging.ERROR) == ["qsim execution failed: 'result'"]

    def test_state_vector_drops_moments_that_measure(self):
        q = cirq.LineQubit.range(2)
        program = cirq.Circuit([cirq.Moment([cirq.X(q[0])]), cirq.Moment([cirq.measure(q[0], key="m"), cirq.X(q[1])])])
        state = Converted(program).get_state_vector(bell())
        # X on qubit 1 shared the measuring moment and went with it: qubit 0 alone, in |1⟩.
        np.testing.assert_allclose(state, [0, 1], atol=1e-7)


class TestStateVector:
    def test_qubit_0_is_the_most_significant_index_bit(self, backend):
        state = backend.get_state_vector(circuit(2, (GateType.X, [0]), (GateType.Z, [1])))
        assert state.shape == (4,) and np.flatnonzero(np.abs(state) > 1e-7).tolist() == [2]
        assert state[2] == pytest.approx(1)

    def test_only_touched_qubits_are_simulated(self, backend):
        assert backend.get_state_vector(circuit(3, (GateType.X, [1]))).shape == (2,)

    @pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6])
    @pytest.mark.parametrize("seed", [0, 1, 2])
    def test_matches_cirq_final_state_vector(self, backend, n, seed):
        ours, reference = random_circuit(n, seed, touch_every_qubit=True)
        expected = cirq.final_state_vector(reference, qubit_order=cirq.LineQubit.range(n))
        np.testing.assert_allclose(backend.get_state_vector(ours), expected, atol=2e-6)

    def test_requires_an_open_backend(self, backend):
        backend.close()
        with pytest.raises(RuntimeError, match="^QsimBackend not initialized$"):
            backend.get_state_vector(bell())


class TestExpectation:
    @pytest.mark.parametrize(
        "c, expected",
        [
            (circuit(2, (GateType.Z, [0]), (GateType.X, [1])), 1.0),
            (circuit(2, (GateType.X, [0]), (GateType.Z, [1])), -1.0),
            (circuit(2, (GateType.H, [0]), (GateType.Z, [1])), 0.0),
            (circuit(1, (GateType.RY, [0], 1.0)), math.cos(1.0)),
        ],
        ids=["z0_x1", "x0_z1", "h0_z1", "ry"],
    )
    def test_z_on_qubit_0(self, backend, c, expected):
        value = backend.compute_expectation(c, "Z")
        assert type(value) is float and value == pytest.approx(expected, abs=1e-6)

    @pytest.mark.parametrize("n, seed", [(2, 3), (4, 4), (6, 5)])
    def test_equals_cirq_z0_of_the_exact_state(self, backend, n, seed):
        ours, reference = random_circuit(n, seed, touch_every_qubit=True)
        q = cirq.LineQubit.range(n)
        state = cirq.final_state_vector(reference, qubit_order=q)
        expected = cirq.Z(q[0]).expectation_from_state_vector(state, {x: i for i, x in enumerate(q)}).real
        assert backend.compute_expectation(ours, "Z") == pytest.approx(expected, abs=1e-6)

    @pytest.mark.parametrize(
        "c, expected",
        [
            (circuit(3, (GateType.X, [2])), 1.0),
            (circuit(3, (GateType.X, [1]), (GateType.X, [2])), 1.0),
            (circuit(1), 1.0),
            (circuit(3, (GateType.X, [0])), -1.0),
        ],
        ids=["only_qubit_2", "qubit_0_untouched", "no_gates", "only_qubit_0"],
    )
    def test_every_declared_qubit_counts(self, backend, c, expected):
        assert backend.compute_expectation(c, "Z") == expected

    def test_sixteen_qubits(self, backend):
        # A dense Z ⊗ I ⊗ … operator would need 2^32 complex entries here.
        c = circuit(16, (GateType.RY, [0], 0.7), *[(GateType.H, [q]) for q in range(1, 16)])
        assert backend.compute_expectation(c, "Z") == pytest.approx(math.cos(0.7), abs=1e-5)

    @pytest.mark.parametrize("observable, shown", [("X", "<class 'str'>"), (1, "<class 'int'>"), (cirq.Z, "<class 'cirq.ops.pauli_gates._PauliZ'>")])
    def test_other_observables_are_not_implemented(self, backend, observable, shown):
        with pytest.raises(NotImplementedError) as info:
            backend.compute_expectation(bell(), observable)
        assert str(info.value) == f"Observable type {shown} not yet supported"

    def test_no_qubits(self, backend):
        with pytest.raises(ValueError, match="^Observable 'Z' acts on qubit 0, but the circuit has no qubits$"):
            backend.compute_expectation(circuit(0), "Z")

    def test_parameters_and_closed_backend(self, backend):
        c = circuit(1, (GateType.RX, [0], "theta"))
        assert backend.compute_expectation(c, "Z", parameters={"theta": math.pi}) == pytest.approx(-1.0, abs=1e-6)
        backend.close()
        with pytest.raises(RuntimeError, match="^QsimBackend not initialized$"):
            backend.compute_expectation(c, "Z", parameters={"theta": 1.0})
        with pytest.raises(ValueError, match="Unknown parameter"):  # binding comes first
            backend.compute_expectation(c, "Z", parameters={"nope": 1.0})


def counts_by_numpy_unique(samples, shots):
    """The reference route: distinct rows with numpy.unique, each entry written as decimal text."""
    rows, tallies = np.unique(np.asarray(samples), axis=0, return_counts=True)
    keys = ["".join(str(int(x)) for x in row) for row in rows]
    return dict(zip(keys, (int(t) for t in tallies))), dict(zip(keys, (float(t / shots) for t in tallies)))


class TestSampleCounting:
    """The kernel behind execute's counts, against the numpy.unique route."""

    @pytest.mark.parametrize(
        "samples",
        [
            np.random.default_rng(1).integers(0, 2, size=(2000, 5)),
            np.random.default_rng(2).integers(0, 2, size=(3000, 30)),
            np.random.default_rng(3).integers(0, 2, size=(500, 64)),
            np.random.default_rng(4).integers(0, 2, size=(400, 20)).astype(bool),
            np.random.default_rng(5).integers(0, 2, size=(400, 7)).astype(np.uint8),
            np.random.default_rng(6).integers(0, 2, size=(400, 7)).astype(np.int32),
            np.asfortranarray(np.random.default_rng(7).integers(0, 2, size=(300, 9))),
            np.random.default_rng(8).integers(0, 2, size=(9, 300)).T,
            np.random.default_rng(9).integers(0, 2, size=(600, 12))[::3, ::2],
        ],
        ids=["int64", "thirty_columns", "sixty_four_columns", "bool", "uint8", "int32", "fortran_order",
             "transposed", "strided"],
    )
    def test_bit_rows(self, samples):
        shots = samples.shape[0]
        counts, probabilities = tellumar._count_samples(samples, shots)
        expected = counts_by_numpy_unique(samples, shots)
        assert (counts, probabilities) == expected and list(counts) == list(expected[0])
        assert all(type(v) is int for v in counts.values()) and all(type(v) is float for v in probabilities.values())

    @pytest.mark.parametrize(
        "samples",
        [np.array([[0, 2], [0, 2], [1, 0]]), np.array([[0, -1], [1, 1]]),
         np.random.default_rng(1).integers(0, 2, size=(50, 65)), [[1, 0], [1, 0], [0, 1]],
         np.array([[0.0, 1.0], [1.0, 1.0]])],
        ids=["two", "negative", "sixty_five_columns", "list", "floats"],
    )
    def test_anything_else_takes_the_numpy_route(self, samples):
        assert tellumar._count_samples(samples, 4) == counts_by_numpy_unique(samples, 4)

    def test_probabilities_divide_by_the_given_shots(self):
        counts, probabilities = tellumar._count_samples(np.array([[1], [1], [0]]), 4)
        assert counts == {"0": 1, "1": 2} and probabilities == {"0": 0.25, "1": 0.5}

    def test_no_rows_and_no_columns(self):
        assert tellumar._count_samples(np.zeros((0, 3), dtype=np.int64), 0) == ({}, {})
        assert tellumar._count_samples(np.zeros((3, 0), dtype=np.int64), 3) == ({"": 3}, {"": 1.0})


class TestZExpectationKernel:
    @pytest.mark.parametrize("n", [1, 2, 5, 12, 21])
    @pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
    def test_matches_cirq(self, n, dtype):
        rng = np.random.default_rng(n)
        state = (rng.normal(size=2**n) + 1j * rng.normal(size=2**n)).astype(dtype)
        state /= np.linalg.norm(state)
        q = cirq.LineQubit.range(n)
        expected = cirq.Z(q[0]).expectation_from_state_vector(state, {x: i for i, x in enumerate(q)}).real
        assert tellumar._z0_from_state(state) == pytest.approx(expected, abs=1e-5 if dtype == np.complex64 else 1e-12)

    def test_other_layouts_are_converted(self):
        state = np.zeros(8, dtype=np.complex128)
        state[4] = 1  # |100>: qubit 0 in |1>
        spread = np.zeros(16, dtype=np.complex128)
        spread[::2] = state
        assert tellumar._z0_from_state(spread[::2]) == -1.0  # a strided view
        assert tellumar._z0_from_state(list(state)) == -1.0
        assert tellumar._z0_from_state(state.astype(np.complex64)[::-1]) == 1.0  # reversed: |011>

    @pytest.mark.parametrize("size", [1, 6])
    def test_sizes_that_are_not_a_register(self, size):
        with pytest.raises(ValueError, match=f"^expected 2\\*\\*n amplitudes for n >= 1 qubits, got {size}$"):
            tellumar._z0_from_state(np.ones(size, dtype=np.complex64))


class TestRefusedRuns:
    """What cannot run as given is refused before qsim runs anything, with an error that names it."""

    @pytest.mark.parametrize("entry", list(RUNS))
    @pytest.mark.parametrize("make, error, message", [case[:3] for case in UNRUNNABLE],
                             ids=[case[3] for case in UNRUNNABLE])
    def test_circuits_that_cannot_run_as_given(self, backend, entry, make, error, message, caplog):
        with pytest.raises(error, match=message):
            RUNS[entry](backend, make())
        assert records(caplog, logging.ERROR) == []

    @pytest.mark.parametrize("entry", list(SAMPLED))
    @pytest.mark.parametrize("c", [bell(), UnifiedCircuit(3)], ids=["bell", "no_qubits_touched"])
    @pytest.mark.parametrize("shots, shown", list(SHOTS_BELOW_ONE.values()), ids=list(SHOTS_BELOW_ONE))
    def test_shot_counts_below_one_are_refused(self, backend, entry, c, shots, shown, caplog):
        with pytest.raises(ValueError) as info:
            SAMPLED[entry](backend, c, shots)
        assert str(info.value) == f"shots must be at least 1, got {shown}"
        assert records(caplog, logging.ERROR) == []

    @pytest.mark.parametrize("entry", list(RUNS))
    def test_a_circuit_of_the_backend_interface_is_refused(self, backend, entry):
        interface = CircuitBuilder(2).h(0).cnot(0, 1).build()
        with pytest.raises(TypeError) as info:
            RUNS[entry](backend, interface)
        assert str(info.value) == ("QsimBackend takes a UnifiedCircuit (lumenor.core), not a QuantumCircuit "
                                   "of the backend interface (CircuitBuilder)")


class TestBatch:
    def test_runs_in_order(self, backend):
        cs = [circuit(2, (GateType.X, [0]), (GateType.Z, [1])), circuit(2, (GateType.Z, [0]), (GateType.X, [1]))]
        assert [r.counts for r in backend.execute_batch(cs, shots=4)] == [{"10": 4}, {"01": 4}]
        assert backend.execute_batch([]) == []

    def test_parameter_sets_by_position(self, backend):
        symbolic = circuit(1, (GateType.RX, [0], "theta"))
        plain = circuit(1, (GateType.X, [0]))
        results = backend.execute_batch([symbolic, plain], shots=3, parameters=[{"theta": math.pi}, None])
        assert [r.counts for r in results] == [{"1": 3}, {"1": 3}]
        with pytest.raises(ValueError, match=r"^The circuit has unbound parameters \['theta'\]"):
            # {} binds nothing: the second circuit stays symbolic
            backend.execute_batch([symbolic, symbolic], shots=3, parameters=[{"theta": math.pi}, {}])

    @pytest.mark.parametrize("n_circuits, n_sets", [(3, 2), (3, 1), (2, 3)])
    def test_mismatched_parameter_sets_are_refused(self, backend, n_circuits, n_sets):
        with pytest.raises(ValueError) as info:
            backend.execute_batch([bell()] * n_circuits, parameters=[{}] * n_sets)
        assert str(info.value) == (f"execute_batch needs one parameter set per circuit: got {n_circuits} circuits "
                                   f"and {n_sets} parameter sets")

    def test_argument_types(self, backend):
        with pytest.raises(TypeError, match=r"Argument 'circuits' has incorrect type \(expected list, got tuple\)"):
            backend.execute_batch((bell(),))
        with pytest.raises(TypeError, match=r"Argument 'shots' has incorrect type \(expected int, got str\)"):
            backend.execute_batch([bell()], shots="5")

    def test_closed_backend_fails_on_the_first_circuit(self, backend):
        backend.close()
        with pytest.raises(RuntimeError, match="^QsimBackend not initialized$"):
            backend.execute_batch([bell(), bell()])


class TestLifecycle:
    def test_close_is_plain_and_awaitable(self, backend, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        gc.collect()  # what earlier tests left behind is not this close's to answer for
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert backend.close() is not None
            gc.collect()
        assert backend.is_available() is False and backend._initialized is False
        assert isinstance(backend.simulator, qsimcirq.QSimSimulator)  # nothing is released

        async def twice():
            return (await backend.close(), await backend.close())

        assert asyncio.run(twice()) == (None, None)
        assert records(caplog, logging.INFO)[-2:] == ["qsim backend closed", "qsim backend closed"]
        with pytest.raises(RuntimeError, match="^QsimBackend not initialized$"):
            backend.execute(bell())

    def test_closed_backend_still_describes_itself(self, backend):
        backend.close()
        assert backend.get_capabilities().max_qubits == 30 and backend.reset() is None
        assert backend.get_backend_info()["is_available"] is False

    def test_backend_manager_closes_it(self, backend):
        lithmar = pytest.importorskip("lumenor.backends.lithmar")
        manager = lithmar.BackendManager()
        manager.register_backend("qsim", backend)
        asyncio.run(manager.close_all())
        assert backend.is_available() is False

    @pytest.mark.asyncio
    async def test_interface_coroutines(self, backend):
        assert await backend.initialize() is None
        r = await backend.execute_circuit(circuit(1, (GateType.RX, [0], "theta")), shots=6,
                                          parameters={"theta": math.pi}, ignored=1)
        assert r.counts == {"1": 6}
        assert (await backend.execute_circuit(bell(), 10)).total_shots == 10
        assert await backend.validate_circuit(bell()) is True
        assert backend.estimate_cost(bell(), 100) == 0.0
        await backend.close()
        assert backend.is_available() is False

    def test_capabilities(self, backend):
        caps = backend.get_capabilities()
        assert isinstance(caps, BackendCapabilities) and caps is not backend.get_capabilities()
        assert caps.backend_type is BackendType.SIMULATOR and caps.max_qubits == 30
        assert (caps.supports_batching, caps.supports_shots, caps.supports_state_vector,
                caps.supports_density_matrix) == (True, True, True, False)
        assert caps.native_gates == NATIVE and caps.supported_gates == NATIVE
        assert caps.native_gates is not caps.supported_gates

    def test_backend_info(self):
        info = QsimBackend(num_threads=2, verbosity=1).get_backend_info()
        assert info["name"] == "qsim" and info["num_threads"] == 2 and info["verbosity"] == 1
        assert info["use_gpu"] is False and info["max_qubits"] == 30 and info["is_available"] is True


def wide(n):
    """A Hadamard on each of n qubits: every qubit is simulated."""
    return circuit(n, *[(GateType.H, [q]) for q in range(n)])


class TestLimits:
    """What qsim cannot take is refused before it is called: it would end the process."""

    def test_one_shot(self, backend):
        r = backend.execute(circuit(2, (GateType.X, [0]), (GateType.Z, [1])), shots=1)
        assert r.counts == {"10": 1} and r.probabilities == {"10": 1.0} and r.samples.shape == (1, 2)

    @pytest.mark.parametrize("threads", [-1, -(10**30)])
    def test_negative_thread_counts_are_refused(self, threads):
        with pytest.raises(ValueError, match=r"^num_threads must be a positive number of threads, or None or 0"):
            QsimBackend(num_threads=threads)

    @pytest.mark.parametrize("call, needs", [
        (lambda b, c: b.execute(c, shots=10), "8.0 TiB"),
        (lambda b, c: b.execute_batch([c], shots=10), "8.0 TiB"),
        (lambda b, c: b.get_state_vector(c), "16.0 TiB"),
        (lambda b, c: b.compute_expectation(c, "Z"), "16.0 TiB"),
    ])
    def test_registers_beyond_memory_are_refused(self, backend, call, needs):
        with pytest.raises(MemoryError, match=rf"^QsimBackend cannot simulate 40 qubits: a state of 2\*\*40 "
                                              rf"complex64 amplitudes, .* needs {needs}, and .* are available$"):
            call(backend, wide(40))

    def test_only_the_simulated_qubits_count(self, backend):
        # A gate on the last of 64 qubits simulates one qubit; Z on qubit 0 needs all 64.
        last = circuit(64, (GateType.X, [63]))
        assert backend.execute(last, shots=5).counts == {"1": 5}
        assert np.allclose(backend.get_state_vector(last), [0, 1])
        with pytest.raises(MemoryError, match=r"^QsimBackend cannot simulate 64 qubits"):
            backend.compute_expectation(last, "Z")

    def test_shots_beyond_memory_are_refused(self, backend):
        with pytest.raises(MemoryError, match=r"^QsimBackend cannot take 1099511627776 shots of 2 qubits: "
                                              r"the state and the samples need"):
            backend.execute(bell(), shots=2**40)

    def test_a_circuit_without_qubits_counts_any_number_of_shots(self, backend):
        r = backend.execute(UnifiedCircuit(3), shots=2**40)
        assert r.counts == {"": 2**40} and r.probabilities == {"": 1.0} and r.total_shots == 2**40
        assert r.samples.shape == (2**40, 0)


class TestConversionReuse:
    """A circuit run again unchanged reuses its conversion; one changed in place never does."""

    def test_a_circuit_changed_in_place_runs_as_changed(self, backend):
        q = cirq.LineQubit.range(3)
        c = circuit(3, (GateType.RY, [0], 0.3), (GateType.CNOT, [0, 1]))

        def expect(*ops):
            return cirq.final_state_vector(cirq.Circuit(ops), qubit_order=sorted({x for op in ops for x in op.qubits}))

        assert np.allclose(backend.get_state_vector(c), expect(cirq.ry(0.3)(q[0]), cirq.CNOT(q[0], q[1])), atol=1e-6)
        c.gates[0].parameters["angle"] = 1.1
        assert np.allclose(backend.get_state_vector(c), expect(cirq.ry(1.1)(q[0]), cirq.CNOT(q[0], q[1])), atol=1e-6)
        c.gates[1].targets = [0, 2]
        assert np.allclose(backend.get_state_vector(c), expect(cirq.ry(1.1)(q[0]), cirq.CNOT(q[0], q[2])), atol=1e-6)
        c.gates[0].gate_type = GateType.RX
        assert np.allclose(backend.get_state_vector(c), expect(cirq.rx(1.1)(q[0]), cirq.CNOT(q[0], q[2])), atol=1e-6)
        c.add_gate(GateType.X, targets=[1])
        assert np.allclose(backend.get_state_vector(c),
                           expect(cirq.rx(1.1)(q[0]), cirq.CNOT(q[0], q[2]), cirq.X(q[1])), atol=1e-6)
        assert set(backend.execute(c, shots=50).counts) <= {"010", "111"}
        c.gates.pop()
        assert set(backend.execute(c, shots=50).counts) <= {"00", "11"}

    def test_an_overridden_conversion_is_used_every_time(self):
        calls = []

        class Counting(QsimBackend):
            def _unified_to_cirq(self, circuit):
                calls.append(circuit)
                return circuit.to_cirq()

        b, c = Counting(), bell()
        for _ in range(3):
            assert set(b.execute(c, shots=20).counts) <= {"00", "11"}
        b.get_state_vector(c)
        assert len(calls) == 4

    def test_runs_alternating_between_circuits(self, backend):
        # More distinct circuits than are kept, in turn: each still runs as itself.
        for _ in range(2):
            for i in range(6):
                c = circuit(6, (GateType.X, [i]))
                assert backend.execute(c, shots=3).counts == {"1": 3}
                assert backend.compute_expectation(c, "Z") == (-1.0 if i == 0 else 1.0)

    def test_an_entry_added_to_the_converters_table_applies_to_later_runs(self, backend, monkeypatch):
        from lumenor.core.gantrel import CirqConverter
        c = circuit(1, (GateType.H, [0]), (GateType.H, [0]))
        assert backend.execute(c, shots=20).counts == {"0": 20}
        monkeypatch.setitem(CirqConverter.GATE_MAP, GateType.H, lambda q: cirq.X(q) ** 0.5)
        assert backend.execute(c, shots=20).counts == {"1": 20}
        assert np.allclose(backend.get_state_vector(c), [0, 1], atol=1e-6)


def seeded(backend, seed, **kwargs):
    """A QSimSimulator with the backend's options and a fixed seed."""
    return qsimcirq.QSimSimulator(qsim_options=backend.qsim_options, seed=seed, **kwargs)


@pytest.fixture
def translations(monkeypatch):
    """Counts qsimcirq's own translations of Cirq circuits into qsim's gates."""
    calls = []
    original = qsimcirq.QSimCircuit.translate_cirq_to_qsim

    def counting(self, *args, **kwargs):
        calls.append(self)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(qsimcirq.QSimCircuit, "translate_cirq_to_qsim", counting)
    return calls


class TestFreshCircuitsAgainstQsimcirq:
    """A circuit never run before gives, for the same seed, exactly the samples that qsimcirq
    gives on the same circuit built in Cirq; plain gates reach qsim without Cirq."""

    @staticmethod
    def reference(program, simulator, shots):
        measured = program.copy()
        measured.append(cirq.measure(*sorted(measured.all_qubits()), key="result"))
        return simulator.run(measured, repetitions=shots).measurements["result"]

    @pytest.mark.parametrize("n, seed, depth", [(1, 0, 12), (3, 1, 30), (5, 2, 60), (9, 3, 120)])
    def test_samples_bit_for_bit(self, n, seed, depth, translations):
        ours, program = random_circuit(n, seed, depth=depth)
        b = QsimBackend(num_threads=1)
        b.simulator = seeded(b, seed)
        got = b.execute(ours, shots=700)
        assert translations == []
        expected = self.reference(program, seeded(b, seed), 700)
        assert got.samples.dtype == expected.dtype and got.samples.shape == expected.shape
        assert np.array_equal(got.samples, expected)
        assert got.metadata["num_qubits"] == len(program.all_qubits())
        # A second run draws the simulator's next seed, as a second qsimcirq run does.
        again = self.reference(program, simulator := seeded(b, seed), 700)
        b.simulator = seeded(b, seed)
        b.execute(ours, shots=700)
        assert np.array_equal(b.execute(ours, shots=700).samples, self.reference(program, simulator, 700))
        assert np.array_equal(again, expected)

    def test_every_native_kind_integer_angles_and_untouched_qubits(self, translations):
        q = cirq.LineQubit.range(7)
        kinds = [(GateType.HADAMARD, [1], cirq.H), (GateType.PAULI_X, [6], cirq.X), (GateType.PAULI_Y, [3], cirq.Y),
                 (GateType.S, [1], cirq.S), (GateType.T, [6], cirq.T), (GateType.RX, [3, 2], cirq.rx(2)),
                 (GateType.RY, [6, -3], cirq.ry(-3)), (GateType.RZ, [1, 0.5], cirq.rz(0.5)),
                 (GateType.CNOT, [6, 1], cirq.CNOT), (GateType.CZ, [3, 6], cirq.CZ), (GateType.SWAP, [1, 3], cirq.SWAP),
                 (GateType.PAULI_Z, [3], cirq.Z), (GateType.H, [6], cirq.H)]
        ours, ops = UnifiedCircuit(7), []
        for kind, spec, gate in kinds:
            if kind in (GateType.RX, GateType.RY, GateType.RZ):
                ours.add_gate(kind, targets=[spec[0]], parameters={"angle": spec[1]})
                ops.append(gate(q[spec[0]]))
            else:
                ours.add_gate(kind, targets=spec)
                ops.append(gate(*(q[i] for i in spec)))
        b = QsimBackend(num_threads=1)
        for seed in range(3):
            b.simulator = seeded(b, seed)
            got = b.execute(ours, shots=300)
            assert translations == []
            assert np.array_equal(got.samples, self.reference(cirq.Circuit(ops), seeded(b, seed), 300))
            assert all(len(key) == 3 for key in got.counts) and len(got.counts) > 2
            translations.clear()

    def test_bound_parameters(self, translations):
        q = cirq.LineQubit.range(2)
        ours = circuit(2, (GateType.RY, [0], "theta"), (GateType.CNOT, [0, 1]), (GateType.RX, [1], "phi"))
        b = QsimBackend(num_threads=1)
        for seed, (theta, phi) in enumerate([(0.4, -1.3), (2.0, 0.7)]):
            b.simulator = seeded(b, seed)
            got = b.execute(ours, shots=400, parameters={"theta": theta, "phi": phi})
            assert translations == []
            program = cirq.Circuit(cirq.ry(theta)(q[0]), cirq.CNOT(q[0], q[1]), cirq.rx(phi)(q[1]))
            assert np.array_equal(got.samples, self.reference(program, seeded(b, seed), 400))
            translations.clear()

    @pytest.mark.parametrize("extra, cirq_op, through_cirq", [
        ((GateType.SX, [1]), lambda q: cirq.XPowGate(exponent=0.5)(q[1]), False),
        ((GateType.TOFFOLI, [2, 0, 1]), lambda q: cirq.TOFFOLI(q[2], q[0], q[1]), False),
        ((GateType.CCX, [0, 1, 2]), lambda q: cirq.TOFFOLI(q[0], q[1], q[2]), False),
        ((GateType.RY, [2], np.float32(0.3)), lambda q: cirq.ry(np.float32(0.3))(q[2]), True),
        ((GateType.GPI2, [1], None),
         lambda q: [cirq.rz(0)(q[1]), cirq.XPowGate(exponent=0.5)(q[1]), cirq.rz(0)(q[1])], True),
    ])
    def test_other_gates_and_angles(self, extra, cirq_op, through_cirq, translations):
        q = cirq.LineQubit.range(3)
        ours = circuit(3, (GateType.H, [0]), (GateType.RY, [1], 0.9), (GateType.H, [2]))
        ours.add_gate(extra[0], targets=extra[1], parameters={"angle": extra[2]} if len(extra) > 2 else None)
        ours.add_gate(GateType.CNOT, targets=[2, 0])
        program = cirq.Circuit(cirq.H(q[0]), cirq.ry(0.9)(q[1]), cirq.H(q[2]), cirq_op(q), cirq.CNOT(q[2], q[0]))
        b = QsimBackend(num_threads=1)
        b.simulator = seeded(b, 5)
        got = b.execute(ours, shots=300)
        assert len(translations) == through_cirq
        assert np.array_equal(got.samples, self.reference(program, seeded(b, 5), 300))

    def test_converters_attached_again_keep_plain_gates_off_cirq(self, translations):
        # Attaching the converters anew makes a new UnifiedCircuit.to_cirq that converts as
        # before: plain gates still reach qsim directly, with qsimcirq's samples.
        from lumenor.core import gantrel
        gantrel.add_converters_to_unified_circuit()
        ours, program = random_circuit(3, 6, depth=20)
        b = QsimBackend(num_threads=1)
        b.simulator = seeded(b, 6)
        got = b.execute(ours, shots=200)
        assert translations == []
        assert np.array_equal(got.samples, self.reference(program, seeded(b, 6), 200))

    def test_controlled_gate(self):
        q = cirq.LineQubit.range(3)
        ours = circuit(3, (GateType.H, [0]), (GateType.H, [1]))
        ours.add_gate(GateType.RY, targets=[2], controls=[0, 1], parameters={"angle": 1.2})
        program = cirq.Circuit(cirq.H(q[0]), cirq.H(q[1]), cirq.ry(1.2)(q[2]).controlled_by(q[0], q[1]))
        b = QsimBackend(num_threads=1)
        b.simulator = seeded(b, 8)
        assert np.array_equal(b.execute(ours, shots=300).samples, self.reference(program, seeded(b, 8), 300))

    def test_a_noisy_simulator_runs_its_noise(self):
        ours, program = random_circuit(3, 4, depth=15)
        noise = cirq.depolarize(0.2)
        b = QsimBackend(num_threads=1)
        b.simulator = seeded(b, 2, noise=noise)
        got = b.execute(ours, shots=200)
        assert np.array_equal(got.samples, self.reference(program, seeded(b, 2, noise=noise), 200))

    def test_a_replaced_simulator_run_is_called(self, backend):
        runs = []
        real = backend.simulator.run

        def run(program, repetitions):
            runs.append(repetitions)
            return real(program, repetitions=repetitions)

        backend.simulator.run = run
        assert backend.execute(bell(), shots=30).total_shots == 30 and runs == [30]

    def test_errors_of_the_conversion_are_kept(self, backend):
        # Gates the model holds but Cirq refuses: the conversion's own errors, unlogged.
        c = circuit(2, (GateType.CNOT, [0, 1]))
        c.gates[0].targets = [1, 1]
        with pytest.raises(ValueError, match="Duplicate qids"):
            backend.execute(c, shots=10)
        c.gates[0].targets = [0, 5]
        with pytest.raises(IndexError):
            backend.execute(c, shots=10)

    def test_state_vector_bit_for_bit(self, backend):
        ours, program = random_circuit(5, 6, depth=40)
        expected = seeded(backend, 0).simulate(program).state_vector()
        assert np.array_equal(backend.get_state_vector(ours), expected)


class TestReplacedMethods:
    """The methods that the direct route and a reused conversion stand in for are called once
    Python code replaces them on an instance or on the class (subclasses: TestConversionReuse)."""

    @pytest.mark.parametrize("way", ["instance", "class"])
    def test_the_backends_conversion(self, monkeypatch, way):
        calls = []

        def counting(self, circuit):
            calls.append(circuit)
            return circuit.to_cirq()

        b, c = replacing(monkeypatch, way, QsimBackend, "_unified_to_cirq", counting), bell()
        for _ in range(3):
            assert set(b.execute(c, shots=20).counts) <= {"00", "11"}
        b.get_state_vector(c)
        assert len(calls) == 4

    @pytest.mark.parametrize("way", ["instance", "class"])
    def test_the_circuits_conversion(self, backend, monkeypatch, way):
        calls = []

        def flipped(self):
            calls.append(self)
            q = cirq.LineQubit.range(2)
            return cirq.Circuit(cirq.X(q[0]), cirq.X(q[1]))

        c = bell()
        c.parameters["unused"] = Parameter("unused", 0.5)  # a circuit whose conversion is never reused
        if way == "instance":
            c.to_cirq = types.MethodType(flipped, c)
        else:
            monkeypatch.setattr(UnifiedCircuit, "to_cirq", flipped)
        assert backend.execute(c, shots=20).counts == {"11": 20} and len(calls) == 1 and calls[0] is c

    @pytest.mark.parametrize("name", ["run", "run_sweep", "run_sweep_iter", "_run", "_sample_measure_results",
                                      "_translate_circuit", "get_seed"])
    def test_a_simulator_method_replaced_on_the_class(self, backend, monkeypatch, name):
        own, calls = getattr(qsimcirq.QSimSimulator, name), []

        def counting(self, *args, **kwargs):
            calls.append(name)
            return own(self, *args, **kwargs)

        monkeypatch.setattr(qsimcirq.QSimSimulator, name, counting)
        assert set(backend.execute(bell(), shots=30).counts) <= {"00", "11"} and calls == [name]
