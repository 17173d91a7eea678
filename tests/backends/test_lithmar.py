"""Backend management: BackendManager, MockQuantumBackend, the default manager and IonQ set-up."""

import asyncio
import importlib.util
import logging
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import lumenor.backends
from lumenor.backends import lithmar
from lumenor.backends.korvain import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)
from lumenor.backends.lithmar import BackendManager, MockQuantumBackend, create_default_lithmar, setup_hestrels

LOGGER = "lumenor.backends.lithmar"
DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo_management.py"


@pytest.fixture
def logs(caplog):
    """The (level, message) pairs logged by the module since the test began."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class Scripted(QuantumBackend):
    """A backend of the interface whose answers the test sets and whose calls it records."""

    def __init__(self, calls=None, tag="", max_qubits=5, backend_type=BackendType.SIMULATOR,
                 available=True, cost=0.0, info=None):
        self.calls = calls if calls is not None else []
        self.tag, self.max_qubits, self.backend_type = tag, max_qubits, backend_type
        self.available, self.cost, self.info = available, cost, info or {}

    async def initialize(self):
        self.calls.append(("initialize", self.tag))

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        return ExecutionResult({}, {}, shots)

    def get_capabilities(self):
        self.calls.append(("get_capabilities", self.tag))
        return BackendCapabilities(self.max_qubits, [], self.backend_type)

    def get_backend_info(self):
        self.calls.append(("get_backend_info", self.tag))
        return dict(self.info)

    async def close(self):
        self.calls.append(("close", self.tag))

    def is_available(self):
        self.calls.append(("is_available", self.tag))
        return self.available

    def estimate_cost(self, circuit, shots):
        self.calls.append(("estimate_cost", self.tag, circuit, shots))
        return self.cost


def manager_with(*backends, **kwargs):
    m = BackendManager()
    for b in backends:
        m.register_backend(b.tag, b, **kwargs)
    return m


class TestRegistration:
    def test_fresh_manager(self):
        m = BackendManager()
        assert list(vars(m)) == ["_backends", "_default_backend", "_backend_metadata"]
        assert (m._backends, m._default_backend, m._backend_metadata) == ({}, None, {})
        assert m.get_default_backend_name() is None and m.list_backends() == []

    def test_first_registration_becomes_default_and_set_as_default_takes_over(self, logs):
        m = BackendManager()
        m.register_backend("a", Scripted())
        m.register_backend("b", Scripted())
        assert m.get_default_backend_name() == "a"
        m.register_backend("c", Scripted(), set_as_default=True)
        assert m.get_default_backend_name() == "c"
        m.register_backend("d", Scripted(), set_as_default=1)
        assert m.get_default_backend_name() == "d"
        assert logs() == [("INFO", f"Registered backend: {n}") for n in "abcd"]

    def test_reregistering_replaces_in_place(self, logs):
        old, new = Scripted(tag="old"), Scripted(tag="new")
        m = BackendManager()
        m.register_backend("a", old, metadata={"v": 1})
        m.register_backend("b", Scripted())
        m.register_backend("a", new, metadata={"v": 2})
        assert list(m._backends) == ["a", "b"] and m.get_backend("a") is new
        assert m._backend_metadata["a"] == {"v": 2} and m.get_default_backend_name() == "a"
        assert ("WARNING", "Backend a already registered, overwriting") in logs()
        assert old.calls == []

    @pytest.mark.parametrize("metadata", [None, {}], ids=["none", "empty"])
    def test_missing_metadata_is_a_new_empty_dict(self, metadata):
        m = BackendManager()
        m.register_backend("a", Scripted(), metadata=metadata)
        m.register_backend("b", Scripted(), metadata=metadata)
        assert m._backend_metadata["a"] == {} and m._backend_metadata["a"] is not m._backend_metadata["b"]
        assert m._backend_metadata["a"] is not metadata
        assert m.list_backends()[0]["metadata"] == {}

    def test_metadata_and_backend_are_stored_as_given(self):
        meta, backend = {"k": [1]}, object()
        m = BackendManager()
        m.register_backend("a", backend, False, meta)
        assert m._backend_metadata["a"] is meta and m.get_backend("a") is backend


class TestUnregistration:
    def test_default_moves_to_first_remaining(self, logs):
        m = BackendManager()
        for name in "abc":
            m.register_backend(name, Scripted(), set_as_default=name == "b")
        m.unregister_backend("b")
        assert m.get_default_backend_name() == "a" and list(m._backends) == ["a", "c"]
        assert list(m._backend_metadata) == ["a", "c"]
        m.unregister_backend("c")
        assert m.get_default_backend_name() == "a"
        m.unregister_backend("a")
        assert m.get_default_backend_name() is None
        assert logs()[-3:] == [("INFO", f"Unregistered backend: {n}") for n in "bca"]
        with pytest.raises(ValueError, match="^No backends registered and no default set$"):
            m.get_backend()

    def test_unknown_name_changes_nothing_and_logs_nothing(self, logs):
        m = manager_with(Scripted(tag="a"))
        before = logs()
        m.unregister_backend("zzz")
        assert logs() == before and list(m._backends) == ["a"] and m.get_default_backend_name() == "a"

    def test_removed_backend_is_not_closed(self):
        backend = Scripted(tag="a")
        m = manager_with(backend)
        m.unregister_backend("a")
        assert backend.calls == []


class TestLookup:
    @pytest.mark.parametrize(
        "names, lookup, message",
        [
            ("ab", "x", "Backend 'x' not found. Available backends: a, b"),
            ("", "x", "Backend 'x' not found. Available backends: "),
            ("", None, "No backends registered and no default set"),
            ("", "", "No backends registered and no default set"),
        ],
    )
    def test_errors(self, names, lookup, message):
        m = manager_with(*[Scripted(tag=n) for n in names])
        with pytest.raises(ValueError) as info:
            m.get_backend(lookup)
        assert str(info.value) == message

    @pytest.mark.parametrize("lookup", [None, ""])
    def test_none_and_empty_name_select_the_default(self, lookup):
        a, b = Scripted(tag="a"), Scripted(tag="b")
        m = manager_with(a, b)
        m.set_default_backend("b")
        assert m.get_backend(lookup) is b and m.get_backend(name="a") is a

    def test_set_default(self, logs):
        m = manager_with(Scripted(tag="a"), Scripted(tag="b"))
        with pytest.raises(ValueError, match="^Backend 'x' not registered$"):
            m.set_default_backend("x")
        assert m.get_default_backend_name() == "a"
        m.set_default_backend("b")
        m.set_default_backend("b")
        assert m.get_default_backend_name() == "b"
        assert logs()[-2:] == [("INFO", "Set default backend to: b")] * 2


class TestArgumentChecks:
    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda m: m.register_backend(1, Scripted()), "Argument 'name' has incorrect type (expected str, got int)"),
            (lambda m: m.register_backend("b", Scripted(), metadata=[]),
             "Argument 'metadata' has incorrect type (expected dict, got list)"),
            (lambda m: m.unregister_backend(None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
            (lambda m: m.get_backend(3), "Argument 'name' has incorrect type (expected str, got int)"),
            (lambda m: m.set_default_backend(b"a"), "Argument 'name' has incorrect type (expected str, got bytes)"),
        ],
    )
    def test_standard_messages_before_any_change(self, call, message, logs):
        m = manager_with(Scripted(tag="a"))
        before = logs()
        with pytest.raises(TypeError) as info:
            call(m)
        assert str(info.value) == message
        assert list(m._backends) == ["a"] and m.get_default_backend_name() == "a" and logs() == before

    @pytest.mark.parametrize(
        "attribute, call",
        [
            ("_backends", lambda m: m.register_backend("b", Scripted())),
            ("_backends", lambda m: m.get_backend("a")),
            ("_backends", lambda m: m.find_best_backend(QuantumCircuit(1))),
            ("_backends", lambda m: m.initialize_all().send(None)),
            ("_backend_metadata", lambda m: m.register_backend("b", Scripted())),
            ("_backend_metadata", lambda m: m.unregister_backend("a")),
            ("_backend_metadata", lambda m: m.list_backends()),
        ],
        ids=["register", "get", "select", "pass", "register-metadata", "unregister-metadata", "list-metadata"],
    )
    def test_a_registry_replaced_by_another_type_is_refused(self, attribute, call):
        m = manager_with(Scripted(tag="a"))
        setattr(m, attribute, [("a", Scripted())])
        with pytest.raises(TypeError, match=f"^BackendManager.{attribute} must be a dict, not list$"):
            call(m)
        assert list(getattr(m, "_backends" if attribute == "_backend_metadata" else "_backend_metadata")) == ["a"]

    def test_max_cost_must_be_a_number(self):
        backend = Scripted(tag="a")
        m = manager_with(backend)
        with pytest.raises(TypeError):
            m.find_best_backend(QuantumCircuit(1), max_cost="1")
        assert backend.calls == []


class TestListing:
    def test_entries_in_registration_order_with_their_keys(self):
        calls = []
        a = Scripted(calls, "a", max_qubits=7, backend_type=BackendType.QPU, info={"name": "own", "extra": 1})
        b = Scripted(calls, "b", available=False)
        m = BackendManager()
        m.register_backend("a", a, metadata={"d": 1})
        m.register_backend("b", b, set_as_default=True)
        entries = m.list_backends()
        assert entries == [
            {"name": "a", "extra": 1, "is_default": False, "metadata": {"d": 1}, "available": True,
             "max_qubits": 7, "backend_type": "qpu"},
            {"is_default": True, "name": "b", "metadata": {}, "available": False, "max_qubits": 5,
             "backend_type": "simulator"},
        ]
        assert [list(e) for e in entries] == [
            ["name", "extra", "is_default", "metadata", "available", "max_qubits", "backend_type"],
            ["name", "is_default", "metadata", "available", "max_qubits", "backend_type"]]
        assert entries[0]["metadata"] is m._backend_metadata["a"]
        assert [c[0] for c in calls] == ["get_backend_info", "is_available", "get_capabilities"] * 2

    def test_a_failing_backend_operation_propagates(self, logs):
        class Broken(Scripted):
            def get_capabilities(self):
                raise KeyError("caps")

        m = manager_with(Scripted(tag="a"), Broken(tag="b"))
        before = logs()
        with pytest.raises(KeyError, match="caps"):
            m.list_backends()
        assert logs() == before


async def never():
    await asyncio.Event().wait()


class TestPasses:
    def test_passes_are_coroutine_functions(self):
        assert asyncio.iscoroutinefunction(BackendManager.initialize_all)
        assert asyncio.iscoroutinefunction(BackendManager.close_all)
        pending = BackendManager().close_all()
        assert asyncio.iscoroutine(pending)
        pending.close()

    @pytest.mark.asyncio
    async def test_initialize_all_logs_failures_and_goes_on(self, logs):
        class Failing(Scripted):
            async def initialize(self):
                raise ConnectionError("no route")

        calls = []
        m = manager_with(Scripted(calls, "a"), Failing(calls, "b"), Scripted(calls, "c"))
        assert await m.initialize_all() is None
        assert calls == [("initialize", "a"), ("initialize", "c")]
        assert logs()[-3:] == [("INFO", "Initialized backend: a"), ("ERROR", "Failed to initialize backend b: no route"),
                               ("INFO", "Initialized backend: c")]

    @pytest.mark.asyncio
    async def test_close_all_survives_a_close_that_is_not_awaitable(self, logs):
        class SyncClose(Scripted):
            def close(self):
                self.calls.append(("close", self.tag))

        calls = []
        m = manager_with(SyncClose(calls, "a"), Scripted(calls, "b"))
        await m.close_all()
        assert calls == [("close", "a"), ("close", "b")]
        assert logs()[-2:] == [("ERROR", "Failed to close backend a: object NoneType can't be used in 'await' expression"),
                               ("INFO", "Closed backend: b")]
        assert list(m._backends) == ["a", "b"] and m.get_default_backend_name() == "a"

    @pytest.mark.asyncio
    async def test_a_synchronous_failure_of_the_call_is_caught(self, logs):
        class Raising(Scripted):
            def initialize(self):
                raise ValueError("bad key")

        m = manager_with(Raising(tag="a"))
        await m.initialize_all()
        assert logs()[-1] == ("ERROR", "Failed to initialize backend a: bad key")

    @pytest.mark.asyncio
    async def test_one_backend_at_a_time(self):
        events = []

        class Slow(Scripted):
            async def initialize(self):
                events.append(("start", self.tag))
                await asyncio.sleep(0.01)
                events.append(("end", self.tag))

        m = manager_with(*[Slow(tag=t) for t in "abc"])
        await m.initialize_all()
        assert events == [(e, t) for t in "abc" for e in ("start", "end")]

    @pytest.mark.asyncio
    async def test_cancellation_ends_the_pass_without_a_log_line(self, logs):
        calls = []

        class Hanging(Scripted):
            async def initialize(self):
                calls.append(("initialize", self.tag))
                await never()

        m = manager_with(Scripted(calls, "a"), Hanging(calls, "b"), Scripted(calls, "c"))
        task = asyncio.create_task(m.initialize_all())
        while ("initialize", "b") not in calls:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert calls == [("initialize", "a"), ("initialize", "b")]
        assert not any("Failed" in message for _, message in logs())

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_other_base_exceptions_pass_through(self, error):
        class Interrupted(Scripted):
            async def close(self):
                raise error()

        calls = []
        m = manager_with(Interrupted(calls, "a"), Scripted(calls, "b"))
        with pytest.raises(error):
            asyncio.run(m.close_all())
        assert calls == []

    @pytest.mark.asyncio
    async def test_registry_change_during_a_pass_stops_it(self, logs):
        m = BackendManager()

        class Growing(Scripted):
            async def initialize(self):
                m.register_backend("late", Scripted(tag="late"))
                await asyncio.sleep(0)

        m.register_backend("a", Growing(tag="a"))
        m.register_backend("b", Scripted(tag="b"))
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            await m.initialize_all()
        assert ("INFO", "Initialized backend: a") in logs()
        assert ("INFO", "Initialized backend: b") not in logs()


CIRCUIT = QuantumCircuit(3)


class TestSelection:
    @pytest.mark.parametrize(
        "specs, prefer_qpu, expected",
        [
            ([("sim", 29, BackendType.SIMULATOR), ("qpu", 25, BackendType.QPU)], False, "sim"),
            ([("sim", 29, BackendType.SIMULATOR), ("qpu", 25, BackendType.QPU)], True, "qpu"),
            ([("mock", 20, BackendType.MOCK), ("noisy", 5, BackendType.NOISY_SIMULATOR)], False, "noisy"),
            ([("mock", 46, BackendType.MOCK), ("noisy", 20, BackendType.NOISY_SIMULATOR)], False, "mock"),
            ([("first", 40, BackendType.NOISY_SIMULATOR), ("second", 20, BackendType.SIMULATOR)], False, "first"),
            ([("qpu", 45, BackendType.QPU), ("sim", 5, BackendType.SIMULATOR)], False, "qpu"),
        ],
        ids=["sim-79-over-qpu-35", "qpu-125-with-preference", "noisy-35-over-mock-25", "mock-51-over-noisy-50",
             "equal-scores-first-registered", "qpu-55-over-sim-55-first"],
    )
    def test_scores(self, specs, prefer_qpu, expected):
        m = manager_with(*[Scripted(tag=t, max_qubits=q, backend_type=k) for t, q, k in specs])
        assert m.find_best_backend(CIRCUIT, prefer_qpu=prefer_qpu) == expected

    @pytest.mark.parametrize("max_qubits, chosen", [(20, "a"), (19, None)])
    def test_width_limit_is_inclusive(self, max_qubits, chosen):
        m = manager_with(Scripted(tag="a", max_qubits=max_qubits))
        assert m.find_best_backend(QuantumCircuit(20)) == chosen

    def test_cost_limit_is_inclusive_and_asked_with_1000_shots(self):
        calls = []
        m = manager_with(Scripted(calls, "paid", max_qubits=9, cost=0.01), Scripted(calls, "free", cost=0.0))
        assert m.find_best_backend(CIRCUIT, max_cost=0.0) == "free"
        assert [c for c in calls if c[0] == "estimate_cost"] == [("estimate_cost", "paid", CIRCUIT, 1000),
                                                                ("estimate_cost", "free", CIRCUIT, 1000)]
        assert m.find_best_backend(CIRCUIT, max_cost=1) == "paid"

    def test_no_cost_asked_without_a_limit(self):
        calls = []
        m = manager_with(Scripted(calls, "a"))
        assert m.find_best_backend(CIRCUIT) == "a"
        assert [c[0] for c in calls] == ["is_available", "get_capabilities"]

    def test_unavailable_backends_are_asked_nothing_else(self):
        calls = []
        m = manager_with(Scripted(calls, "a", available=False), Scripted(calls, "b", available=0))
        assert m.find_best_backend(CIRCUIT, max_cost=5.0) is None
        assert calls == [("is_available", "a"), ("is_available", "b")]

    def test_empty_registry(self):
        assert BackendManager().find_best_backend(CIRCUIT, True, None) is None

    def test_backend_errors_propagate(self):
        class Broken(Scripted):
            def is_available(self):
                raise RuntimeError("probe")

        with pytest.raises(RuntimeError, match="probe"):
            manager_with(Broken(tag="a")).find_best_backend(CIRCUIT)


def gates(*specs):
    return [QuantumGate(kind, list(qubits)) for kind, qubits in specs]


def transcribed_counts(circuit, shots, noise_level):
    """The mock backend's sampling written out in Python, drawing from numpy in the same order."""
    measured = set()
    for gate in circuit.gates:
        if gate.gate_type == GateType.MEASURE:
            measured.update(gate.qubits)
    if not measured:
        measured = set(range(circuit.n_qubits))
    n = len(measured)
    entangled = any(g.gate_type in (GateType.CNOT, GateType.CZ, GateType.SWAP) for g in circuit.gates)

    def random_bits():
        return "".join(str(np.random.randint(2)) for _ in range(n))

    counts = {}
    for _ in range(shots):
        if not entangled:
            outcome = random_bits()
        elif np.random.random() < (1 - noise_level) * 0.5:
            outcome = "0" * n
        elif np.random.random() < (1 - noise_level) * 0.5:
            outcome = "1" * n
        else:
            outcome = random_bits()
        counts[outcome] = counts.get(outcome, 0) + 1
    if noise_level > 0:
        noisy = {}
        for outcome, count in counts.items():
            flipped = "".join(("1" if bit == "0" else "0") if np.random.random() < noise_level * 0.1 else bit
                              for bit in outcome)
            noisy[flipped] = noisy.get(flipped, 0) + count
        counts = noisy
    return counts


def run(backend, circuit, shots=1000, **kwargs):
    return asyncio.run(backend.execute_circuit(circuit, shots, **kwargs))


def same_state(a, b):
    return a[0] == b[0] and np.array_equal(a[1], b[1]) and a[2:] == b[2:]


class TestMockSampling:
    @pytest.mark.parametrize(
        "circuit, shots, noise_level",
        [
            (create_bell_state_circuit(), 2000, 0.3),
            (create_ghz_state_circuit(4), 500, 0.0),
            (QuantumCircuit(3, gates((GateType.HADAMARD, [0]), (GateType.MEASURE, [2]), (GateType.MEASURE, [0]))), 300, 0.9),
            (QuantumCircuit(7, gates((GateType.HADAMARD, [0]))), 2000, 0.7),
        ],
        ids=["bell-noisy", "ghz-ideal", "uniform-noisy", "wide-uniform-noisy"],
    )
    def test_counts_match_the_algorithm_drawn_from_numpys_global_generator(self, circuit, shots, noise_level):
        backend = MockQuantumBackend(noise_level=noise_level)
        np.random.seed(1234)
        result = run(backend, circuit, shots)
        after = np.random.get_state()
        np.random.seed(1234)
        expected = transcribed_counts(circuit, shots, noise_level)
        assert list(result.counts.items()) == list(expected.items())
        assert same_state(after, np.random.get_state()), "a different number of draws"

    def test_seeding_repeats_and_without_seed_runs_differ(self):
        backend, bell = MockQuantumBackend(noise_level=0.2), create_bell_state_circuit()
        np.random.seed(5)
        first = run(backend, bell).counts
        np.random.seed(5)
        assert run(backend, bell).counts == first
        assert run(backend, bell).counts != first

    @pytest.mark.parametrize(
        "circuit, length",
        [
            (QuantumCircuit(3, gates((GateType.HADAMARD, [0]))), 3),
            (QuantumCircuit(3, gates((GateType.MEASURE, [2]))), 1),
            (QuantumCircuit(3, gates((GateType.MEASURE, [0]), (GateType.MEASURE, [0]))), 1),
            (QuantumCircuit(4, gates((GateType.MEASURE, [3, 1]), (GateType.CNOT, [0, 1]))), 2),
            (QuantumCircuit(0), 0),
        ],
    )
    def test_outcome_width_is_the_number_of_measured_qubits(self, circuit, length):
        result = run(MockQuantumBackend(), circuit, 200)
        assert {len(k) for k in result.counts} == {length}
        assert set("".join(result.counts)) <= {"0", "1"}

    def test_no_qubits_gives_the_empty_outcome(self):
        assert run(MockQuantumBackend(), QuantumCircuit(0), 17).counts == {"": 17}

    def test_zero_shots(self):
        result = run(MockQuantumBackend(noise_level=0.5), create_bell_state_circuit(), 0)
        assert (result.counts, result.probabilities, result.total_shots) == ({}, {}, 0)

    @pytest.mark.parametrize(
        "kinds, expected",
        [
            ([GateType.SWAP], {"00": 0.5625, "11": 0.3125, "01": 0.0625, "10": 0.0625}),
            ([GateType.CZ], {"00": 0.5625, "11": 0.3125, "01": 0.0625, "10": 0.0625}),
            ([GateType.HADAMARD, GateType.RX, GateType.TOFFOLI], {k: 0.25 for k in ["00", "01", "10", "11"]}),
        ],
        ids=["swap-entangles", "cz-entangles", "others-uniform"],
    )
    def test_distribution_of_the_ideal_mock(self, kinds, expected):
        circuit = QuantumCircuit(2, [QuantumGate(k, [0, 1] if k in (GateType.SWAP, GateType.CZ) else [0]) for k in kinds])
        np.random.seed(11)
        result = run(MockQuantumBackend(), circuit, 40_000)
        assert set(result.probabilities) == set(expected)
        for outcome, p in expected.items():  # 40,000 shots: a standard error below 0.0025
            assert result.probabilities[outcome] == pytest.approx(p, abs=0.015)

    @pytest.mark.parametrize("noise_level", [0.0, 0.4, 1.0])
    def test_counts_sum_to_shots_and_probabilities_follow(self, noise_level):
        result = run(MockQuantumBackend(noise_level=noise_level), create_ghz_state_circuit(3), 999)
        assert sum(result.counts.values()) == 999 == result.total_shots
        assert result.probabilities == {k: v / 999 for k, v in result.counts.items()}
        assert list(result.probabilities) == list(result.counts)

    def test_result_metadata_and_execution_count(self):
        backend = MockQuantumBackend(name="m", noise_level=0)
        for _ in range(3):
            result = run(backend, create_bell_state_circuit(), 10, label="ignored")
        assert result.metadata == {"backend": "m", "noise_level": 0.0, "execution_count": 3}
        assert list(result.metadata) == ["backend", "noise_level", "execution_count"]
        assert result.samples is None and isinstance(result, ExecutionResult)
        assert backend.get_backend_info()["executions"] == 3

    def test_shots_are_converted_and_checked_at_the_call(self):
        backend = MockQuantumBackend()
        assert run(backend, QuantumCircuit(1), 12.9).total_shots == 12
        with pytest.raises(TypeError, match=r"^Argument 'shots' has incorrect type \(expected int, got str\)$"):
            backend.execute_circuit(QuantumCircuit(1), "5")
        assert backend._execution_count == 1

    def test_a_circuit_without_gates_fails_after_counting(self):
        backend = MockQuantumBackend()
        with pytest.raises(AttributeError):
            run(backend, types.SimpleNamespace(n_qubits=2))
        assert backend._execution_count == 1

    @pytest.mark.parametrize("shots, shown", [(-5, -5), (-1, -1), (-1.5, -1), (-2**70, -2**70)],
                             ids=["negative", "minus_one", "truncated_to_minus_one", "huge_negative"])
    def test_negative_shot_counts_are_refused_before_anything_runs(self, shots, shown, logs):
        backend = MockQuantumBackend()
        with pytest.raises(ValueError) as info:
            run(backend, create_bell_state_circuit(), shots)
        assert str(info.value) == f"shots must be at least 0, got {shown}"
        assert backend._execution_count == 0 and backend._initialized is False
        assert logs() == []

    def test_a_core_circuit_is_refused_before_anything_runs(self):
        from lumenor.core import GateType as CoreGateType, UnifiedCircuit

        core = UnifiedCircuit(2)
        core.add_gate(CoreGateType.H, targets=[0])
        core.add_gate(CoreGateType.CNOT, targets=[0, 1])
        backend = MockQuantumBackend()
        with pytest.raises(TypeError) as info:
            run(backend, core)
        assert str(info.value) == ("MockQuantumBackend takes a QuantumCircuit of the backend interface "
                                   "(CircuitBuilder), not a UnifiedCircuit (lumenor.core)")
        assert backend._execution_count == 0


class TestMockBackend:
    def test_construction(self):
        b = MockQuantumBackend()
        assert (b.name, b.max_qubits, b.noise_level, b._initialized, b._execution_count) == ("mock", 10, 0.0, False, 0)
        b = MockQuantumBackend("m", 3.9, 1)
        assert (b.max_qubits, b.noise_level, type(b.noise_level)) == (3, 1.0, float)
        assert isinstance(b, QuantumBackend) and not MockQuantumBackend.__abstractmethods__

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"name": 3}, "Argument 'name' has incorrect type (expected str, got int)"),
            ({"max_qubits": "10"}, "Argument 'max_qubits' has incorrect type (expected int, got str)"),
            ({"noise_level": "low"}, "must be real number, not str"),
        ],
    )
    def test_construction_errors(self, kwargs, message):
        with pytest.raises(TypeError) as info:
            MockQuantumBackend(**kwargs)
        assert str(info.value) == message

    def test_capabilities(self):
        b = MockQuantumBackend(max_qubits=7)
        caps = b.get_capabilities()
        assert caps == BackendCapabilities(
            max_qubits=7, supported_gates=list(GateType), backend_type=BackendType.MOCK,
            supports_mid_circuit_measurement=True, supports_reset=True, max_shots=100000,
            native_gate_set=[GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT])
        assert caps.connectivity is None and caps.native_gates is None and not caps.supports_batching
        assert all(caps.supports_gate(g) for g in GateType)
        assert b.get_capabilities() is not caps

    def test_information(self):
        b = MockQuantumBackend("m", 4, 0.25)
        info = b.get_backend_info()
        assert list(info.items()) == [("name", "m"), ("type", "mock"), ("version", "1.0.0"), ("max_qubits", 4),
                                      ("noise_level", 0.25), ("status", "available"), ("queue_depth", 0),
                                      ("executions", 0)]

    def test_lifecycle_logs_and_on_demand_initialisation(self, logs):
        b = MockQuantumBackend("m")
        for _ in range(2):
            run(b, QuantumCircuit(1), 1)
        assert logs() == [("INFO", "Mock backend 'm' initialized")]
        asyncio.run(b.close())
        assert b._initialized is False and logs()[-1] == ("INFO", "Mock backend 'm' closed")
        assert b.is_available() is True and b.estimate_cost(QuantumCircuit(1), 10) == 0.0
        run(b, QuantumCircuit(1), 1)
        assert b._initialized is True and logs()[-1] == ("INFO", "Mock backend 'm' initialized")

    def test_operations_are_coroutines_that_act_when_awaited(self):
        b = MockQuantumBackend()
        for name in ["initialize", "execute_circuit", "close"]:
            assert asyncio.iscoroutinefunction(getattr(MockQuantumBackend, name)), name
        pending = b.initialize()
        assert b._initialized is False
        assert asyncio.run(pending) is None and b._initialized is True

    def test_inherited_operations(self):
        b = MockQuantumBackend(max_qubits=2)
        assert asyncio.run(b.validate_circuit(create_ghz_state_circuit(3))) is False
        c = create_bell_state_circuit()
        assert b.optimize_circuit(c) is c
        with pytest.raises(TypeError, match="Argument 'shots'"):
            b.estimate_cost(c, "many")


class TestDefaultManager:
    def test_contents(self, logs):
        m = create_default_lithmar()
        assert m.get_default_backend_name() == "mock_ideal"
        assert m.list_backends() == [{
            "name": "mock_ideal", "type": "mock", "version": "1.0.0", "max_qubits": 20, "noise_level": 0.0,
            "status": "available", "queue_depth": 0, "executions": 0, "is_default": True,
            "metadata": {"description": "Ideal mock simulator for testing"}, "available": True,
            "backend_type": "mock"}]
        backend = m.get_backend()
        assert type(backend) is MockQuantumBackend and backend._initialized is False
        assert logs() == [("INFO", "Registered backend: mock_ideal")]

    def test_each_call_builds_anew(self):
        a, b = create_default_lithmar(), create_default_lithmar()
        assert a is not b and a.get_backend() is not b.get_backend()
        assert a._backend_metadata["mock_ideal"] is not b._backend_metadata["mock_ideal"]

    @pytest.mark.parametrize("n_qubits, chosen", [(1, "mock_ideal"), (20, "mock_ideal"), (21, None)])
    def test_best_backend(self, n_qubits, chosen):
        assert create_default_lithmar().find_best_backend(QuantumCircuit(n_qubits)) == chosen

    def test_package_reexports(self):
        assert lumenor.backends.BackendManager is BackendManager
        assert lumenor.backends.create_default_lithmar is create_default_lithmar

    def test_module_exposes_the_interface_types(self):
        for name in ["BackendCapabilities", "BackendType", "ExecutionResult", "GateType", "QuantumBackend",
                     "QuantumCircuit", "QuantumGate"]:
            assert getattr(lithmar, name) is getattr(sys.modules["lumenor.backends.korvain"], name)
        assert lithmar.logger is logging.getLogger(LOGGER)


ADAPTERS = {"lumenor.backends.jeskal": "CirqIonQBackend", "lumenor.backends.istrane": "QiskitIonQBackend"}


@pytest.fixture
def block(monkeypatch):
    """Makes the named adapter modules fail to import, as when they are not installed."""
    def blocker(*modules):
        for module in modules:
            monkeypatch.setitem(sys.modules, module, None)
    return blocker


@pytest.fixture
def stand_in(monkeypatch):
    """Adapter modules of this test whose backend classes record how they were built."""
    built = []

    def install(fail_target=None, error=ValueError):
        for module, cls_name in ADAPTERS.items():
            class Adapter:
                def __init__(self, api_key, target="simulator", noise_model=None):
                    if target == fail_target:
                        raise error(f"cannot build {target}")
                    self.api_key, self.target = api_key, target
                    built.append((type(self).__name__, api_key, target))
            Adapter.__name__ = cls_name
            mod = types.ModuleType(module)
            setattr(mod, cls_name, Adapter)
            monkeypatch.setitem(sys.modules, module, mod)
        return built
    return install


def setup(manager, *args, **kwargs):
    return asyncio.run(setup_hestrels(manager, *args, **kwargs))


class TestIonQSetup:
    CIRQ = ["ionq_sim_cirq", "ionq_aria_cirq"]

    @pytest.mark.parametrize(
        "use_cirq, use_qiskit, names, default",
        [
            (True, False, CIRQ, "ionq_sim_cirq"),
            (False, True, ["ionq_sim_qiskit"], "ionq_sim_qiskit"),
            (True, True, CIRQ + ["ionq_sim_qiskit"], "ionq_sim_cirq"),
        ],
    )
    def test_registers_the_adapters_on_an_empty_manager(self, stand_in, use_cirq, use_qiskit, names, default):
        built = stand_in()
        m = BackendManager()
        assert setup(m, "key", use_cirq=use_cirq, use_qiskit=use_qiskit) is m
        assert list(m._backends) == names and m.get_default_backend_name() == default
        targets = {"ionq_sim_cirq": "simulator", "ionq_aria_cirq": "qpu.aria-1", "ionq_sim_qiskit": "simulator"}
        assert [(b.target, b.api_key) for b in m._backends.values()] == [(targets[n], "key") for n in names]
        assert len(built) == len(names)

    def test_metadata_and_default_of_the_default_manager(self, stand_in, logs):
        stand_in()
        m = create_default_lithmar()
        setup(m, "key", True, True)
        assert list(m._backends) == ["mock_ideal"] + self.CIRQ + ["ionq_sim_qiskit"]
        assert m.get_default_backend_name() == "mock_ideal"
        assert [m._backend_metadata[n] for n in self.CIRQ + ["ionq_sim_qiskit"]] == [
            {"description": "IonQ simulator via Cirq"}, {"description": "IonQ Aria QPU via Cirq"},
            {"description": "IonQ simulator via Qiskit"}]
        assert [msg for _, msg in logs()][1:] == [f"Registered backend: {n}" for n in self.CIRQ + ["ionq_sim_qiskit"]]

    def test_running_twice_replaces_in_place(self, stand_in, logs):
        stand_in()
        m = create_default_lithmar()
        setup(m, "key")
        first = dict(m._backends)
        setup(m, "key")
        assert list(m._backends) == ["mock_ideal"] + self.CIRQ and m.get_default_backend_name() == "mock_ideal"
        assert all(m._backends[n] is not first[n] for n in self.CIRQ)
        assert ("WARNING", "Backend ionq_sim_cirq already registered, overwriting") in logs()
        assert ("WARNING", "Backend ionq_aria_cirq already registered, overwriting") in logs()

    def test_nothing_requested_does_nothing(self, logs):
        m = BackendManager()
        assert setup(m, "key", use_cirq=False, use_qiskit=0) is m
        assert m._backends == {} and logs() == []

    @pytest.mark.parametrize(
        "blocked, use_qiskit, names, warnings",
        [
            (["lumenor.backends.jeskal"], True, ["ionq_sim_qiskit"], ["cirq-ionq not installed, skipping Cirq backends"]),
            (["lumenor.backends.istrane"], True, ["ionq_sim_cirq", "ionq_aria_cirq"],
             ["qiskit-ionq not installed, skipping Qiskit backends"]),
            (list(ADAPTERS), True, [], ["cirq-ionq not installed, skipping Cirq backends",
                                        "qiskit-ionq not installed, skipping Qiskit backends"]),
            (["lumenor.backends.jeskal"], False, [], ["cirq-ionq not installed, skipping Cirq backends"]),
        ],
        ids=["no-cirq", "no-qiskit", "neither", "no-cirq-only-cirq-asked"],
    )
    def test_a_module_that_cannot_be_loaded_is_skipped_with_a_warning(self, stand_in, block, logs, blocked,
                                                                      use_qiskit, names, warnings):
        stand_in()
        block(*blocked)
        m = BackendManager()
        assert setup(m, "key", use_qiskit=use_qiskit) is m
        assert list(m._backends) == names
        assert [msg for level, msg in logs() if level == "WARNING"] == warnings

    def test_an_import_error_while_building_keeps_what_was_registered(self, stand_in, logs):
        stand_in(fail_target="qpu.aria-1", error=ImportError)
        m = BackendManager()
        setup(m, "key", use_qiskit=True)
        assert list(m._backends) == ["ionq_sim_cirq", "ionq_sim_qiskit"]
        assert ("WARNING", "cirq-ionq not installed, skipping Cirq backends") in logs()

    def test_a_module_without_the_class_counts_as_not_installed(self, monkeypatch, logs):
        monkeypatch.setitem(sys.modules, "lumenor.backends.jeskal", types.ModuleType("lumenor.backends.jeskal"))
        setup(BackendManager(), "key")
        assert logs() == [("WARNING", "cirq-ionq not installed, skipping Cirq backends")]

    def test_other_errors_propagate_and_stop_the_setup(self, stand_in):
        built = stand_in(fail_target="qpu.aria-1")
        m = BackendManager()
        with pytest.raises(ValueError, match="cannot build qpu.aria-1"):
            setup(m, "key", use_qiskit=True)
        assert list(m._backends) == ["ionq_sim_cirq"] and len(built) == 1

    @pytest.mark.parametrize("api_key", [None, 123, b"key"])
    def test_api_key_must_be_a_string(self, stand_in, api_key):
        built = stand_in()
        m = BackendManager()
        with pytest.raises(TypeError, match=r"^Argument 'api_key' has incorrect type \(expected str"):
            setup_hestrels(m, api_key)
        assert m._backends == {} and built == []

    def test_is_a_coroutine_function_that_acts_when_awaited(self, stand_in):
        stand_in()
        m = BackendManager()
        assert asyncio.iscoroutinefunction(setup_hestrels)
        pending = setup_hestrels(m, "key")
        assert m._backends == {}
        asyncio.run(pending)
        assert list(m._backends) == self.CIRQ

    def test_loading_the_module_loads_no_adapter(self):
        code = ("import sys, lumenor.backends.lithmar; "
                "print([m for m in ('lumenor.backends.jeskal', 'lumenor.backends.istrane', 'cirq', 'qiskit') "
                "if m in sys.modules])")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        assert out.stdout.strip() == "[]"


def built(module):
    try:
        return importlib.util.find_spec(module) is not None
    except ImportError:
        return False


@pytest.mark.skipif(not all(built(m) for m in ADAPTERS), reason="the IonQ adapter modules are not built here")
class TestIonQSetupWithTheAdapters:
    def test_registers_real_adapter_instances(self, logs):
        from lumenor.backends.istrane import QiskitIonQBackend
        from lumenor.backends.jeskal import CirqIonQBackend

        m = create_default_lithmar()
        setup(m, "secret-key", use_qiskit=True)
        backends = [m.get_backend(n) for n in ["ionq_sim_cirq", "ionq_aria_cirq", "ionq_sim_qiskit"]]
        assert [type(b) for b in backends] == [CirqIonQBackend, CirqIonQBackend, QiskitIonQBackend]
        assert [b.target for b in backends] == ["simulator", "qpu.aria-1", "simulator"]
        assert all(isinstance(b, QuantumBackend) and b.api_key == "secret-key" for b in backends)
        assert not any(b._initialized for b in backends)
        assert m.get_default_backend_name() == "mock_ideal"
        assert not [line for line in logs() if line[0] == "WARNING"]


class TestDemo:
    def test_prints_counts_and_most_common_outcomes(self, capsys):
        spec = importlib.util.spec_from_file_location("demo_management", DEMO)
        demo = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(demo)
        demo.main(shots=200)
        out = capsys.readouterr().out.splitlines()
        assert len(out) == 6
        for title, width, (head, counts_line, common_line) in [("Bell", 2, out[:3]), ("GHZ(5)", 5, out[3:])]:
            assert head == f"{title}: 200 shots on mock_ideal"
            counts = {k: int(v) for k, v in (item.split("=") for item in counts_line.removeprefix("  counts: ").split(", "))}
            assert sum(counts.values()) == 200 and {len(k) for k in counts} == {width}
            common = [item.split(" ") for item in common_line.removeprefix("  most common: ").split(", ")]
            assert len(common) == 3
            assert [counts[bits] for bits, _ in common] == sorted(counts.values(), reverse=True)[:3]
            assert [share for _, share in common] == [f"({counts[bits] / 200:.1%})" for bits, _ in common]
