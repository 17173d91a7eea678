"""The IonQ hardware backend for core circuits, run through cirq-ionq against the local IonQ emulator."""

import asyncio
import gc
import importlib.util
import inspect
import logging
import math
import os
import re
import subprocess
import sys
import time
import types
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

cirq = pytest.importorskip("cirq")
cirq_ionq = pytest.importorskip("cirq_ionq")

import lumenor.core  # noqa: E402,F401  (attaches the converters)
from lumenor.backends import brastel, korvain  # noqa: E402
from lumenor.backends.brastel import IonQHardwareBackend, create_hestrel  # noqa: E402
from lumenor.backends.lithmar import BackendManager  # noqa: E402
from lumenor.core import GateType, Parameter, UnifiedCircuit  # noqa: E402

from failing_attributes import failing  # noqa: E402
from ionq_interrupts import run_interrupted, settled_active_jobs  # noqa: E402
from core_circuits import SHOTS_BELOW_ONE, UNRUNNABLE  # noqa: E402

PI = math.pi
LOGGER = "lumenor.backends.brastel"
KEY = "test-key"
SEQUENTIAL = "Executing {} circuits sequentially on IonQ. Consider using parallel execution for better performance."


def circuit(n_qubits, *gates):
    """A core circuit from (kind, targets) or (kind, targets, parameters) tuples."""
    c = UnifiedCircuit(n_qubits=n_qubits)
    for kind, targets, *params in gates:
        c.add_gate(kind, targets=list(targets), parameters=params[0] if params else None)
    return c


def bell():
    return circuit(2, (GateType.H, [0]), (GateType.CNOT, [0, 1]))


def pattern(i, n_qubits=5):
    """Every qubit acted on; qubit q ends in bit q of i. Its bit string, qubit 0 first."""
    gates = []
    for q in range(n_qubits):
        gates += [(GateType.X, [q])] * (1 if (i >> q) & 1 else 2)
    return circuit(n_qubits, *gates), "".join(str((i >> q) & 1) for q in range(n_qubits))


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("condition not reached in time")


@pytest.fixture
def emulator_host(ionq_emulator, monkeypatch):
    """Points cirq-ionq at the emulator through its own host setting."""
    monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_emulator.url)
    monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
    return ionq_emulator


@pytest.fixture
def make_backend(emulator_host):
    def make(target="simulator", **kwargs):
        kwargs.setdefault("poll_interval", 0.02)
        return IonQHardwareBackend(emulator_host.api_key, target=target, **kwargs)
    return make


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


# ---------------------------------------------------------------------------------------------
# Module set-up


class TestModule:
    def test_namespace_binds_the_sdk_and_interface_names(self):
        assert brastel.HAS_IONQ is True
        assert brastel.np is np and brastel.cirq is cirq and brastel.ionq is cirq_ionq
        assert brastel.time is time
        for name in ("QuantumBackend", "BackendType", "BackendCapabilities", "ExecutionResult"):
            assert getattr(brastel, name) is getattr(korvain, name)
        assert brastel.UnifiedCircuit is UnifiedCircuit and brastel.GateType is GateType
        assert brastel.logger is logging.getLogger(LOGGER)

    def test_class_derives_from_the_backend_interface(self):
        assert IonQHardwareBackend.__bases__ == (korvain.QuantumBackend,)
        assert IonQHardwareBackend.__module__ == "lumenor.backends.brastel"
        assert not inspect.isabstract(IonQHardwareBackend)
        order = ["__init__", "get_capabilities", "_unified_to_cirq", "_compile_to_native_gates",
                 "execute", "execute_batch", "estimate_cost", "get_queue_status", "get_job_history",
                 "reset", "close", "initialize", "execute_circuit", "get_backend_info",
                 "is_available", "close_async"]
        assert [k for k in vars(IonQHardwareBackend) if k in order] == order
        for name in ("initialize", "execute_circuit", "close_async"):
            assert asyncio.iscoroutinefunction(getattr(IonQHardwareBackend, name))

    def test_tables_by_target(self):
        assert IonQHardwareBackend.COST_PER_SHOT == {
            "simulator": 0.0, "qpu.aria-1": 0.0003, "qpu.aria-2": 0.0003, "qpu.forte-1": 0.00035}
        assert IonQHardwareBackend.MAX_QUBITS == {
            "simulator": 29, "qpu.aria-1": 25, "qpu.aria-2": 25, "qpu.forte-1": 32}
        assert list(IonQHardwareBackend.MAX_QUBITS) == list(IonQHardwareBackend.COST_PER_SHOT)

    def test_tables_are_shared_by_every_instance(self, make_backend):
        a, b = make_backend(), make_backend("qpu.forte-1")
        assert a.COST_PER_SHOT is b.COST_PER_SHOT is IonQHardwareBackend.COST_PER_SHOT
        assert a.MAX_QUBITS is b.MAX_QUBITS is IonQHardwareBackend.MAX_QUBITS

    @pytest.mark.parametrize("blocked, cirq_bound", [("cirq_ionq", True), ("cirq", False)],
                             ids=["without-cirq-ionq", "without-cirq"])
    def test_loads_without_the_sdk(self, blocked, cirq_bound):
        code = (
            f"import sys; sys.modules[{blocked!r}] = None\n"
            "from lumenor.backends import brastel\n"
            "print(brastel.HAS_IONQ, hasattr(brastel, 'cirq'), hasattr(brastel, 'ionq'))\n"
            "for make in (lambda: brastel.IonQHardwareBackend('k'), lambda: brastel.create_hestrel('k')):\n"
            "    try:\n"
            "        make()\n"
            "    except ImportError as e:\n"
            "        print(type(e).__name__, e)\n"
        )
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                             timeout=120, check=True).stdout.splitlines()
        message = "cirq-ionq is required for IonQHardwareBackend. Install with: pip install cirq-ionq"
        assert out == [f"False {cirq_bound} False", f"ImportError {message}", f"ImportError {message}"]

    def test_missing_sdk_refuses_before_any_field_is_set(self, monkeypatch):
        monkeypatch.setattr(brastel, "HAS_IONQ", False)
        backend = IonQHardwareBackend.__new__(IonQHardwareBackend)
        with pytest.raises(ImportError, match="^cirq-ionq is required for IonQHardwareBackend"):
            backend.__init__(KEY)
        assert not hasattr(backend, "api_key") and not hasattr(backend, "_initialized")


# ---------------------------------------------------------------------------------------------
# Construction and configuration


class TestConstruction:
    def test_defaults(self, emulator_host, log):
        backend = IonQHardwareBackend(KEY)
        assert (backend.api_key, backend.target, backend.use_native_gates) == (KEY, "simulator", True)
        assert backend.timeout == 300 and type(backend.timeout) is int
        assert backend.poll_interval == 5.0 and type(backend.poll_interval) is float
        assert isinstance(backend.service, cirq_ionq.Service) and backend.service.api_key == KEY
        assert backend._initialized is True and backend._job_history == []
        assert messages(log) == ["IonQ service initialized (target=simulator)"]

    @pytest.mark.parametrize("kwargs, field, expected", [
        ({"timeout": 600.9}, "timeout", 600),
        ({"timeout": True}, "timeout", 1),
        ({"use_native_gates": 0}, "use_native_gates", False),
        ({"use_native_gates": "yes"}, "use_native_gates", True),
        ({"poll_interval": 2}, "poll_interval", 2.0),
        ({"target": "qpu.aria-2"}, "target", "qpu.aria-2"),
        ({"target": "anything"}, "target", "anything"),
    ])
    def test_arguments_are_converted(self, emulator_host, kwargs, field, expected):
        value = getattr(IonQHardwareBackend(KEY, **kwargs), field)
        assert value == expected and type(value) is type(expected)

    def test_positional_arguments(self, emulator_host):
        backend = IonQHardwareBackend(KEY, "qpu.forte-1", False, 30, 1.5)
        assert (backend.target, backend.use_native_gates, backend.timeout, backend.poll_interval) == (
            "qpu.forte-1", False, 30, 1.5)

    class Key(str):
        pass

    @pytest.mark.parametrize("args, kwargs, message", [
        ((None,), {}, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        ((Key("k"),), {}, "Argument 'api_key' has incorrect type (expected str, got Key)"),
        ((KEY,), {"target": None}, "Argument 'target' has incorrect type (expected str, got NoneType)"),
        ((KEY,), {"timeout": "5"}, "Argument 'timeout' has incorrect type (expected int, got str)"),
        ((), {}, None),
    ], ids=["key-none", "key-subclass", "target-none", "timeout-text", "no-key"])
    def test_argument_errors_raise_before_construction(self, emulator_host, log, args, kwargs, message):
        with pytest.raises(TypeError) as error:
            IonQHardwareBackend(*args, **kwargs)
        if message:
            assert str(error.value) == message
        assert messages(log) == []

    def test_poll_interval_must_be_a_real_number(self, emulator_host):
        with pytest.raises(TypeError, match="real number"):
            IonQHardwareBackend(KEY, poll_interval="5")

    def test_service_targets_named_systems_per_job(self, make_backend):
        # cirq-ionq takes only the families "simulator" and "qpu" as a service default.
        assert make_backend("qpu.aria-1").service._client.default_target == "qpu"
        assert make_backend("simulator").service._client.default_target == "simulator"
        assert make_backend("custom").service._client.default_target is None

    def test_service_failure_is_logged_and_raised(self, emulator_host, monkeypatch, log):
        for name in ("IONQ_API_KEY", "CIRQ_IONQ_API_KEY"):
            monkeypatch.delenv(name, raising=False)
        with pytest.raises(OSError, match="^Parameter api_key was not specified") as error:
            IonQHardwareBackend("")
        assert messages(log, logging.ERROR) == [f"Failed to initialize IonQ service: {error.value}"]


class TestFactory:
    def test_defaults(self, emulator_host):
        backend = create_hestrel(KEY)
        assert isinstance(backend, IonQHardwareBackend)
        assert (backend.target, backend.use_native_gates, backend.timeout, backend.poll_interval) == (
            "simulator", True, 300, 5.0)

    def test_arguments_by_position_and_keyword(self, emulator_host):
        by_position = create_hestrel(KEY, "qpu.aria-1", 0, 600.9)
        by_keyword = create_hestrel(api_key=KEY, target="qpu.aria-1", use_native_gates=0, timeout=600.9)
        for backend in (by_position, by_keyword):
            assert (backend.target, backend.use_native_gates, backend.timeout) == ("qpu.aria-1", False, 600)
            assert backend.poll_interval == 5.0

    @pytest.mark.parametrize("args, kwargs, message", [
        ((None,), {}, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        ((KEY, 5), {}, "Argument 'target' has incorrect type (expected str, got int)"),
        ((KEY,), {"timeout": "long"}, "Argument 'timeout' has incorrect type (expected int, got str)"),
    ])
    def test_argument_errors(self, emulator_host, args, kwargs, message):
        with pytest.raises(TypeError) as error:
            create_hestrel(*args, **kwargs)
        assert str(error.value) == message

    def test_poll_interval_is_not_an_argument(self, emulator_host):
        with pytest.raises(TypeError):
            create_hestrel(KEY, poll_interval=1.0)


# ---------------------------------------------------------------------------------------------
# Capabilities, costs, description


TARGETS = [
    # target, backend type, qubits, description type, cost of 1000 shots
    ("simulator", "SIMULATOR", 29, "simulator", 0.0),
    ("qpu.aria-1", "QPU", 25, "qpu", 1000 * 0.0003),
    ("qpu.aria-2", "QPU", 25, "qpu", 1000 * 0.0003),
    ("qpu.forte-1", "QPU", 32, "qpu", 1000 * 0.00035),
    ("qpu.unknown", "QPU", 25, "qpu", 0.0),
    ("aria-1", "SIMULATOR", 25, "simulator", 0.0),
    ("my-qpu-box", "QPU", 25, "qpu", 0.0),
]


class TestCapabilities:
    @pytest.mark.parametrize("target, kind, qubits, _type, _cost", TARGETS, ids=[t[0] for t in TARGETS])
    def test_by_target(self, make_backend, target, kind, qubits, _type, _cost):
        caps = make_backend(target).get_capabilities()
        assert isinstance(caps, korvain.BackendCapabilities)
        assert caps.backend_type is getattr(korvain.BackendType, kind)
        assert caps.max_qubits == qubits

    def test_gate_lists(self, make_backend):
        backend = make_backend()
        caps = backend.get_capabilities()
        G = GateType
        assert caps.supported_gates == [G.H, G.X, G.Y, G.Z, G.RX, G.RY, G.RZ, G.CNOT, G.CZ, G.GPI, G.GPI2, G.MS]
        assert caps.native_gate_set == [G.GPI, G.GPI2, G.MS]
        assert (caps.max_shots, caps.connectivity, caps.supports_reset) == (10000, None, False)
        again = backend.get_capabilities()
        assert again == caps and again.supported_gates is not caps.supported_gates

    @pytest.mark.asyncio
    async def test_validate_circuit_reads_the_capabilities(self, make_backend):
        backend = make_backend("qpu.aria-1")
        assert await backend.validate_circuit(bell()) is True
        assert await backend.validate_circuit(circuit(26, (GateType.X, [0]))) is False
        assert await backend.validate_circuit(circuit(2, (GateType.SWAP, [0, 1]))) is False


class TestCostEstimate:
    @pytest.mark.parametrize("target, _kind, _qubits, _type, cost", TARGETS, ids=[t[0] for t in TARGETS])
    def test_thousand_shots(self, make_backend, target, _kind, _qubits, _type, cost):
        assert make_backend(target).estimate_cost(1000) == cost

    @pytest.mark.parametrize("call", [
        lambda b: b.estimate_cost(100),
        lambda b: b.estimate_cost(bell(), 100),
        lambda b: b.estimate_cost(shots=100),
        lambda b: b.estimate_cost(circuit=bell(), shots=100),
        lambda b: b.estimate_cost(100.7),
    ], ids=["shots", "circuit-and-shots", "shots-keyword", "both-keywords", "truncated"])
    def test_both_call_forms(self, make_backend, call):
        assert call(make_backend("qpu.aria-1")) == 100 * 0.0003

    def test_zero_shots_cost_nothing(self, make_backend):
        assert all(make_backend(t[0]).estimate_cost(0) == 0.0 for t in TARGETS)

    @pytest.mark.parametrize("args, kwargs, message", [
        ((), {}, "estimate_cost() missing required argument: 'shots'"),
        (("many",), {}, "Argument 'shots' has incorrect type (expected int, got str)"),
        ((None, "many"), {}, "Argument 'shots' has incorrect type (expected int, got str)"),
        ((bell(),), {}, "Argument 'shots' has incorrect type (expected int, got UnifiedCircuit)"),
    ])
    def test_argument_errors(self, make_backend, args, kwargs, message):
        with pytest.raises(TypeError) as error:
            make_backend().estimate_cost(*args, **kwargs)
        assert str(error.value) == message

    def test_backend_manager_selection_calls_it_with_a_circuit(self, make_backend):
        manager = BackendManager()
        manager.register_backend("ionq", make_backend("qpu.aria-1"))
        assert manager.find_best_backend(bell(), max_cost=1.0) == "ionq"
        assert manager.find_best_backend(bell(), max_cost=0.1) is None


class TestDescription:
    @pytest.mark.parametrize("target, _kind, qubits, kind, _cost", TARGETS, ids=[t[0] for t in TARGETS])
    def test_by_target(self, make_backend, target, _kind, qubits, kind, _cost):
        info = make_backend(target, timeout=60, poll_interval=0.5).get_backend_info()
        assert list(info.items()) == [
            ("name", f"ionq-{target}"), ("type", kind), ("version", "1.0.0"), ("target", target),
            ("max_qubits", qubits), ("use_native_gates", True), ("timeout", 60),
            ("poll_interval", 0.5), ("status", "available"), ("job_history_count", 0)]

    def test_queue_status_sends_no_request(self, make_backend, emulator_host):
        backend = make_backend("qpu.forte-1")
        emulator_host.clear_request_log()
        assert backend.get_queue_status() == {
            "target": "qpu.forte-1", "status": "unknown",
            "message": "Queue status not available via cirq-ionq SDK"}
        assert list(backend.get_queue_status()) == ["target", "status", "message"]
        assert emulator_host.request_log == []

    def test_queue_status_failure_is_a_dictionary(self, make_backend, log):
        backend = make_backend()
        del backend.target
        status = backend.get_queue_status()
        assert list(status) == ["error"] and "target" in status["error"]
        assert messages(log, logging.WARNING) == [f"Failed to get queue status: {status['error']}"]


# ---------------------------------------------------------------------------------------------
# State and lifecycle


class TestLifecycle:
    def test_job_history_is_a_copy(self, make_backend):
        backend = make_backend()
        history = backend.get_job_history()
        assert history == []
        history.append("x")
        assert backend.get_job_history() == [] and backend.get_backend_info()["job_history_count"] == 0

    def test_reset_empties_the_history_only(self, make_backend, log):
        backend = make_backend()
        backend.reset()
        backend.execute(bell(), shots=10)
        service = backend.service
        assert backend.get_backend_info()["job_history_count"] == 1
        backend.reset()
        assert backend.get_job_history() == [] and backend.get_backend_info()["job_history_count"] == 0
        assert backend.service is service and backend.is_available() is True
        assert messages(log, logging.INFO).count("IonQ backend state reset") == 2

    def test_close(self, make_backend, log):
        backend = make_backend()
        backend.execute(bell(), shots=10)
        service = backend.service
        asyncio.run(backend.close())
        assert backend.is_available() is False
        assert backend.get_backend_info()["status"] == "not_initialized"
        assert backend.service is service and len(backend.get_job_history()) == 1
        assert backend.get_capabilities().max_qubits == 29 and backend.estimate_cost(10) == 0.0
        with pytest.raises(RuntimeError, match="^IonQHardwareBackend not initialized$"):
            backend.execute(bell())
        assert messages(log, logging.INFO)[-1] == "IonQ backend closed"

    @pytest.mark.asyncio
    async def test_close_takes_effect_when_called_and_is_awaitable(self, make_backend, log):
        backend = make_backend()
        pending = backend.close()
        assert backend.is_available() is False
        assert inspect.isawaitable(pending)
        assert await pending is None
        await backend.close()
        assert messages(log, logging.INFO).count("IonQ backend closed") == 2

    @pytest.mark.asyncio
    async def test_close_async_and_initialize(self, make_backend, log):
        backend = make_backend()
        assert await backend.initialize() is None
        assert backend.is_available() is True
        assert await backend.close_async() is None
        assert backend.is_available() is False
        await backend.initialize()
        assert backend.is_available() is False
        assert backend.get_backend_info()["status"] == "not_initialized"
        assert messages(log, logging.INFO).count("IonQ backend closed") == 1

    @pytest.mark.asyncio
    async def test_backend_manager_awaits_close(self, make_backend):
        manager = BackendManager()
        backend = make_backend()
        manager.register_backend("ionq", backend)
        await manager.initialize_all()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            await manager.close_all()
            gc.collect()
        assert backend.is_available() is False
        assert [w for w in caught if "never awaited" in str(w.message)] == []


# ---------------------------------------------------------------------------------------------
# Native-gate compilation


def reference(n_qubits, gates):
    """The circuit in Cirq's own gates, as the unitary to compare with."""
    q = cirq.LineQubit.range(n_qubits)
    make = {
        GateType.H: lambda p: cirq.H, GateType.X: lambda p: cirq.X, GateType.Y: lambda p: cirq.Y,
        GateType.Z: lambda p: cirq.Z, GateType.RX: lambda p: cirq.rx(p.get("angle", 0.0)),
        GateType.RY: lambda p: cirq.ry(p.get("angle", 0.0)), GateType.RZ: lambda p: cirq.rz(p.get("angle", 0.0)),
        GateType.CNOT: lambda p: cirq.CNOT, GateType.CZ: lambda p: cirq.CZ,
    }
    ops = [make[kind](params[0] if params else {})(*(q[t] for t in targets)) for kind, targets, *params in gates]
    return cirq.Circuit(ops)


def assert_same_unitary(compiled, expected):
    actual = compiled.to_cirq()
    assert sorted(actual.all_qubits()) == sorted(expected.all_qubits())
    np.testing.assert_equal(
        cirq.allclose_up_to_global_phase(cirq.unitary(actual), cirq.unitary(expected), atol=1e-9), True)


RULES = [
    # gates, native gate count
    ([(GateType.H, [0])], 2),
    ([(GateType.X, [0])], 1),
    ([(GateType.Y, [0])], 1),
    ([(GateType.Z, [0])], 2),
    ([(GateType.HADAMARD, [0])], 2),
    ([(GateType.RX, [0], {"angle": 0.3})], 3),
    ([(GateType.RX, [0], {"angle": -2.1})], 3),
    ([(GateType.RX, [0])], 3),
    ([(GateType.RY, [0], {"angle": 0.3})], 3),
    ([(GateType.RY, [0], {"angle": PI})], 3),
    ([(GateType.RZ, [0], {"angle": 0.3})], 2),
    ([(GateType.RZ, [0], {"angle": -PI / 2})], 2),
    ([(GateType.RZ, [0], {"angle": 5})], 2),
    ([(GateType.CNOT, [0, 1])], 5),
    ([(GateType.CNOT, [1, 0])], 5),
    ([(GateType.CZ, [0, 1])], 7),
    ([(GateType.CZ, [1, 0])], 7),
]


class TestNativeRules:
    @pytest.mark.parametrize("gates, count", RULES,
                             ids=[f"{g[0][0].name}{g[0][1]}{g[0][2] if len(g[0]) > 2 else ''}" for g, _ in RULES])
    def test_each_rule_is_its_gate(self, make_backend, gates, count):
        compiled = make_backend()._compile_to_native_gates(circuit(2, *gates))
        assert len(compiled.gates) == count
        assert {g.gate_type for g in compiled.gates} <= {GateType.GPI, GateType.GPI2, GateType.MS}
        assert_same_unitary(compiled, reference(2, gates))

    @pytest.mark.parametrize("seed", [1, 2, 3])
    def test_random_circuits_keep_their_unitary(self, make_backend, seed):
        rng = np.random.default_rng(seed)
        kinds = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.RX, GateType.RY, GateType.RZ,
                 GateType.CNOT, GateType.CZ]
        gates = [(GateType.H, [q]) for q in range(3)]
        for _ in range(40):
            kind = kinds[rng.integers(len(kinds))]
            if kind in (GateType.CNOT, GateType.CZ):
                gates.append((kind, [int(q) for q in rng.choice(3, 2, replace=False)]))
            elif kind in (GateType.RX, GateType.RY, GateType.RZ):
                gates.append((kind, [int(rng.integers(3))], {"angle": float(rng.uniform(-2 * PI, 2 * PI))}))
            else:
                gates.append((kind, [int(rng.integers(3))]))
        assert_same_unitary(make_backend()._compile_to_native_gates(circuit(3, *gates)), reference(3, gates))

    def test_bell_pair(self, make_backend):
        compiled = make_backend()._compile_to_native_gates(bell())
        G = GateType
        assert [(g.gate_type, g.targets) for g in compiled.gates] == [
            (G.GPI2, [0]), (G.GPI, [0]), (G.GPI2, [0]), (G.MS, [0, 1]), (G.GPI2, [0]), (G.GPI2, [1]),
            (G.GPI2, [0])]
        assert [dict(g.parameters) for g in compiled.gates[:2]] == [{"phi": PI / 2}, {"phi": 0.0}]

    def test_ms_gate_is_fully_entangling(self, make_backend):
        compiled = make_backend()._compile_to_native_gates(circuit(2, (GateType.CNOT, [0, 1])))
        (ms,) = [g for g in compiled.gates if g.gate_type is GateType.MS]
        assert list(ms.parameters.items()) == [("phi0", 0.0), ("phi1", 0.0), ("theta", PI / 2), ("angle", PI / 2)]
        (xx,) = [op.gate for op in compiled.to_cirq().all_operations() if isinstance(op.gate, cirq.XXPowGate)]
        assert xx.exponent == 0.5

    def test_rotation_angle_enters_the_phase(self, make_backend):
        compiled = make_backend()._compile_to_native_gates(circuit(1, (GateType.RX, [0], {"angle": 0.3})))
        assert [(g.gate_type, g.parameters["phi"]) for g in compiled.gates] == [
            (GateType.GPI2, PI / 2), (GateType.GPI, PI / 2 + 0.15), (GateType.GPI2, PI / 2)]


class TestCompilation:
    def test_empty_circuit(self, make_backend, log):
        compiled = make_backend()._compile_to_native_gates(UnifiedCircuit(n_qubits=3))
        assert compiled.n_qubits == 3 and compiled.gates == []
        assert messages(log, logging.WARNING) == []

    def test_native_gates_are_kept_as_they_are(self, make_backend, log):
        c = circuit(2, (GateType.GPI, [0], {"phi": 0.1}), (GateType.GPI2, [1], {"phi": 0.2}),
                    (GateType.MS, [0, 1], {"angle": 0.3}))
        compiled = make_backend()._compile_to_native_gates(c)
        assert compiled is not c and all(a is b for a, b in zip(compiled.gates, c.gates, strict=True))
        assert messages(log, logging.WARNING) == []

    @pytest.mark.parametrize("gates, warned", [
        ([(GateType.SWAP, [0, 1])], ["SWAP"]),
        ([(GateType.S, [0]), (GateType.T, [1])], ["S", "T"]),
        ([(GateType.CCX, [0, 1, 2])], ["CCX"]),
        ([(GateType.SX, [2]), (GateType.SX, [2])], ["SX", "SX"]),
    ])
    def test_gates_without_a_rule_pass_through(self, make_backend, log, gates, warned):
        c = circuit(3, (GateType.X, [0]), *gates)
        compiled = make_backend()._compile_to_native_gates(c)
        assert compiled.gates[1:] == c.gates[1:] and all(a is b for a, b in zip(compiled.gates[1:], c.gates[1:]))
        assert messages(log, logging.WARNING) == [
            f"Gate GateType.{name} not natively supported, delegating to IonQ compiler" for name in warned]

    def test_symbolic_rotation_passes_through(self, make_backend, log):
        theta = Parameter("theta", 0.0, True)
        c = circuit(1, (GateType.RZ, [0], {"angle": theta}))
        compiled = make_backend()._compile_to_native_gates(c)
        assert len(compiled.gates) == 1 and compiled.gates[0] is c.gates[0]
        assert messages(log, logging.WARNING) == ["Gate GateType.RZ not natively supported, delegating to IonQ compiler"]

    @pytest.mark.parametrize("kind, targets, params", [
        (GateType.X, [1], None), (GateType.H, [2], None), (GateType.RZ, [1], {"angle": 0.4}),
        (GateType.CNOT, [1, 2], None), (GateType.GPI, [2], {"phi": 0.3}),
    ], ids=["X", "H", "RZ", "CNOT", "GPI"])
    def test_controlled_gates_pass_through_with_their_controls(self, make_backend, log, kind, targets, params):
        c = UnifiedCircuit(n_qubits=3)
        gate = c.add_gate(kind, targets=targets, parameters=params, controls=[0])
        compiled = make_backend()._compile_to_native_gates(c)
        assert compiled.gates == [gate] and compiled.gates[0] is gate
        assert messages(log, logging.WARNING) == [
            f"Controlled gate {kind} not natively supported, delegating to IonQ compiler"]

    def test_input_is_not_changed(self, make_backend):
        c = bell()
        c.parameters["unused"] = Parameter("unused", 1.0, False)
        c._metadata["tag"] = 1
        gates = list(c.gates)
        compiled = make_backend()._compile_to_native_gates(c)
        assert c.gates == gates and len(c.gates) == 2
        assert compiled.n_qubits == 2 and compiled.parameters == {} and "tag" not in compiled._metadata

    def test_qubit_count_is_kept(self, make_backend):
        assert make_backend()._compile_to_native_gates(circuit(6, (GateType.H, [1]))).n_qubits == 6

    def test_missing_target_raises_index_error(self, make_backend):
        c = bell()
        c.gates[1].targets = [0]
        with pytest.raises(IndexError):
            make_backend()._compile_to_native_gates(c)

    def test_conversion_is_the_circuit_model_s(self, make_backend):
        c = bell()
        converted = make_backend()._unified_to_cirq(c)
        assert isinstance(converted, cirq.Circuit) and converted == c.to_cirq()


# ---------------------------------------------------------------------------------------------
# Execution on the emulator


class TestBell:
    @pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
    @pytest.mark.parametrize("native", [True, False], ids=["native", "qis"])
    def test_half_00_half_11(self, make_backend, emulator_host, target, native):
        backend = make_backend(target, use_native_gates=native)
        result = backend.execute(bell(), shots=1000)
        assert set(result.counts) == {"00", "11"}
        assert sum(result.counts.values()) == 1000 and 400 < result.counts["00"] < 600
        assert result.probabilities == {k: v / 1000 for k, v in result.counts.items()}
        assert result.total_shots == 1000
        job_id = result.metadata["job_id"]
        assert list(result.metadata.items())[:-1] == [
            ("backend", "ionq"), ("target", target), ("job_id", job_id), ("shots", 1000),
            ("num_qubits", 2), ("use_native_gates", native),
            ("estimated_cost_usd", backend.estimate_cost(1000))]
        assert list(result.metadata)[-1] == "queue_time_seconds" and result.metadata["queue_time_seconds"] >= 0.0
        assert backend.get_job_history() == [job_id] == emulator_host.job_ids()
        record = emulator_host.job(job_id)
        assert record["backend"] == target and record["shots"] == 1000
        assert record["name"].startswith("lumenor_") and record["name"][8:].isdigit()
        assert abs(int(record["name"][8:]) - time.time()) < 60

    def test_counts_are_ordered_by_bit_string(self, make_backend):
        result = make_backend().execute(circuit(2, (GateType.H, [0]), (GateType.H, [1])), shots=400)
        assert list(result.counts) == ["00", "01", "10", "11"] == list(result.probabilities)
        assert all(type(v) is int for v in result.counts.values())
        assert all(type(v) is float for v in result.probabilities.values())


class TestBitStrings:
    CASES = [
        (circuit(2, (GateType.X, [0]), (GateType.Z, [1])), "10"),
        (circuit(2, (GateType.Z, [0]), (GateType.X, [1])), "01"),
        (circuit(3, (GateType.Z, [0]), (GateType.X, [2])), "01"),
        (circuit(3, (GateType.X, [0]), (GateType.Y, [1]), (GateType.X, [2])), "111"),
        (circuit(4, (GateType.RY, [3], {"angle": PI}), (GateType.RX, [1], {"angle": PI})), "11"),
    ]

    @pytest.mark.parametrize("native", [True, False], ids=["native", "qis"])
    @pytest.mark.parametrize("c, key", CASES, ids=["x0", "x1", "gap", "all", "rotations"])
    def test_lowest_qubit_first_and_only_acted_on(self, make_backend, native, c, key):
        result = make_backend(use_native_gates=native).execute(c, shots=20)
        assert result.counts == {key: 20}
        assert result.metadata["num_qubits"] == len(key)

    @pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
    def test_cz_runs_without_native_gates(self, make_backend, target):
        # cirq-ionq's serializer has no CZ; the backend hands it CZ as H·CNOT·H.
        cz = circuit(2, (GateType.H, [0]), (GateType.H, [1]), (GateType.CZ, [0, 1]), (GateType.H, [1]))
        assert set(make_backend(target, use_native_gates=False).execute(cz, shots=200).counts) == {"00", "11"}

    @pytest.mark.parametrize("native", [True, False], ids=["native", "qis"])
    def test_gates_without_a_rule_run_as_they_are(self, make_backend, native):
        # S·S = Z and T^4 = Z: with H on either side each flips the qubit; SWAP moves it.
        c = circuit(3, (GateType.H, [0]), (GateType.S, [0]), (GateType.S, [0]), (GateType.H, [0]),
                    (GateType.H, [1]), *[(GateType.T, [1])] * 4, (GateType.H, [1]),
                    (GateType.SWAP, [1, 2]))
        assert make_backend(use_native_gates=native).execute(c, shots=20).counts == {"101": 20}


class TestControlledGates:
    @pytest.mark.parametrize("native", [True, False], ids=["native", "qis"])
    def test_controls_are_honoured(self, make_backend, native):
        # X on qubit 1 controlled by qubit 0 (|0>) does nothing; RY(π) on qubit 2 controlled by
        # qubits 1 and 3 (both |1>) flips qubit 2.
        c = circuit(4, (GateType.X, [1]), (GateType.X, [3]))
        c.add_gate(GateType.X, targets=[2], controls=[0])
        c.add_gate(GateType.RY, targets=[2], parameters={"angle": PI}, controls=[1, 3])
        c.add_gate(GateType.H, targets=[0], controls=[2])
        counts = make_backend(use_native_gates=native).execute(c, shots=400).counts
        assert set(counts) == {"0111", "1111"} and 120 < counts["0111"] < 280


class TestExecuteLogging:
    def test_main_lines(self, make_backend, log):
        backend = make_backend("qpu.aria-1")
        result = backend.execute(bell(), shots=1000)
        job_id = result.metadata["job_id"]
        n_ops = len(list(backend._unified_to_cirq(backend._compile_to_native_gates(bell())).all_operations())) + 1
        info = messages(log, logging.INFO)
        assert info[0] == "IonQ service initialized (target=qpu.aria-1)"
        assert info[1] == "Compiled to 7 native gates"
        assert info[2] == f"Circuit debug: 2 qubits, {n_ops} operations"
        assert info[3].startswith("First 10 operations: [cirq.")
        assert info[4] == "Submitting job to qpu.aria-1 (shots=1000, estimated_cost=$0.3000)"
        assert info[5].startswith("Submitting circuit:\n0: ")
        assert info[6:] == [f"Job submitted: {job_id}", f"Job {job_id} completed successfully"]
        debug = messages(log, logging.DEBUG)
        assert debug[-1].startswith(f"Job {job_id} status: completed (elapsed=") and debug[-1].endswith("s)")

    def test_without_native_gates_nothing_is_compiled(self, make_backend, log):
        make_backend(use_native_gates=False).execute(bell(), shots=10)
        info = messages(log, logging.INFO)
        assert not any(m.startswith("Compiled to") for m in info)
        assert "Circuit debug: 2 qubits, 3 operations" in info

    @pytest.mark.parametrize("n_qubits, drawn", [(4, True), (5, False)])
    def test_diagram_for_small_circuits_only(self, make_backend, log, n_qubits, drawn):
        make_backend().execute(circuit(n_qubits, *[(GateType.X, [q]) for q in range(n_qubits)]), shots=10)
        assert any(m.startswith("Submitting circuit:\n") for m in messages(log)) is drawn

    def test_operation_list_is_cut_to_ten(self, make_backend, log):
        make_backend().execute(circuit(1, *[(GateType.X, [0])] * 6), shots=10)
        (line,) = [m for m in messages(log) if m.startswith("First 10 operations: ")]
        assert line.count("cirq.LineQubit(0)") == 10


class TestParameters:
    def symbolic(self):
        c = circuit(1, (GateType.RX, [0], {"angle": Parameter("theta", 0.0, True)}))
        c.parameters["theta"] = Parameter("theta", 0.0, True)
        return c

    @pytest.mark.parametrize("native", [True, False], ids=["native", "qis"])
    def test_bound_before_running(self, make_backend, native):
        c = self.symbolic()
        assert make_backend(use_native_gates=native).execute(c, shots=20, parameters={"theta": PI}).counts == {"1": 20}
        assert isinstance(c.gates[0].parameters["angle"], Parameter)

    @pytest.mark.parametrize("parameters", [None, {}])
    def test_absent_or_empty_runs_unbound(self, make_backend, parameters):
        assert make_backend().execute(circuit(1, (GateType.X, [0])), shots=10, parameters=parameters).counts == {"1": 10}

    def test_binding_errors_propagate(self, make_backend, emulator_host):
        with pytest.raises(ValueError, match="^Unknown parameter 'phi'"):
            make_backend().execute(self.symbolic(), parameters={"phi": 1.0})
        assert emulator_host.job_ids() == []

    @pytest.mark.parametrize("kwargs, message", [
        ({"shots": "many"}, "Argument 'shots' has incorrect type (expected int, got str)"),
        ({"parameters": [1.0]}, "Argument 'parameters' has incorrect type (expected dict, got list)"),
    ])
    def test_argument_errors(self, make_backend, kwargs, message):
        with pytest.raises(TypeError) as error:
            make_backend().execute(bell(), **kwargs)
        assert str(error.value) == message

    def test_shots_are_truncated(self, make_backend):
        result = make_backend().execute(bell(), shots=50.9)
        assert result.total_shots == 50 and result.metadata["shots"] == 50


class TestInvalidParameters:
    PREFIX = "Invalid parameters (NaN/Inf) detected in circuit: "

    @pytest.mark.parametrize("gates, listed", [
        ([(GateType.X, [0]), (GateType.H, [0]), (GateType.RX, [0], {"angle": math.nan})],
         "[(2, <GateType.RX: 'rx'>, 'angle', nan)]"),
        ([(GateType.GPI, [0], {"phi": math.inf}), (GateType.MS, [0, 1], {"phi0": 0.0, "phi1": -math.inf, "theta": math.nan})],
         "[(0, <GateType.GPI: 'gpi'>, 'phi', inf), (1, <GateType.MS: 'ms'>, 'phi1', -inf), "
         "(1, <GateType.MS: 'ms'>, 'theta', nan)]"),
        ([(GateType.RZ, [0], {"angle": "nan"}), (GateType.RZ, [1], {"angle": Parameter("p", math.nan)}),
          (GateType.RY, [1], {"angle": math.inf})],
         "[(2, <GateType.RY: 'ry'>, 'angle', inf)]"),
        ([(GateType.RX, [q % 2], {"angle": math.nan}) for q in range(7)],
         "[" + ", ".join(f"({i}, <GateType.RX: 'rx'>, 'angle', nan)" for i in range(5)) + "]"),
    ], ids=["nan", "inf-and-order", "only-floats", "first-five"])
    def test_refused_before_submission(self, make_backend, emulator_host, log, gates, listed):
        backend = make_backend()
        with pytest.raises(ValueError) as error:
            backend.execute(circuit(2, *gates))
        assert str(error.value) == self.PREFIX + listed
        assert messages(log, logging.ERROR) == [self.PREFIX + listed]
        assert emulator_host.job_ids() == [] and backend.get_job_history() == []

    def test_nan_bound_through_parameters(self, make_backend):
        c = TestParameters().symbolic()
        with pytest.raises(ValueError, match=r"^Invalid parameters \(NaN/Inf\).*'angle', nan\)\]$"):
            make_backend(use_native_gates=False).execute(c, parameters={"theta": math.nan})


class TestRunChecks:
    """What the backend refuses before it submits any job, as every backend does: a circuit of
    the backend interface, shot counts below one, and circuits that no conversion runs as written."""

    @pytest.mark.parametrize("shots, shown", list(SHOTS_BELOW_ONE.values()), ids=list(SHOTS_BELOW_ONE))
    @pytest.mark.parametrize("call", [lambda b, shots: b.execute(bell(), shots=shots),
                                      lambda b, shots: b.execute_batch([bell(), bell()], shots=shots),
                                      lambda b, shots: asyncio.run(b.execute_circuit(bell(), shots=shots))],
                             ids=["execute", "execute_batch", "execute_circuit"])
    def test_shot_counts_below_one(self, make_backend, emulator_host, call, shots, shown):
        with pytest.raises(ValueError) as info:
            call(make_backend(), shots)
        assert str(info.value) == f"shots must be at least 1, got {shown}"
        assert emulator_host.job_ids() == []

    def test_a_circuit_of_the_backend_interface(self, make_backend, emulator_host):
        with pytest.raises(TypeError) as info:
            make_backend().execute(korvain.create_bell_state_circuit())
        assert str(info.value) == ("IonQHardwareBackend takes a UnifiedCircuit (lumenor.core), not a QuantumCircuit "
                                   "of the backend interface (CircuitBuilder)")
        assert emulator_host.job_ids() == []

    @pytest.mark.parametrize("native", [False, True], ids=["as_written", "native_gates"])
    @pytest.mark.parametrize("make, error, match", [case[:3] for case in UNRUNNABLE], ids=[case[3] for case in UNRUNNABLE])
    def test_circuits_no_conversion_runs(self, make_backend, emulator_host, native, make, error, match):
        with pytest.raises(error, match=match):
            make_backend(use_native_gates=native).execute(make())
        assert emulator_host.job_ids() == []


class TestJobOutcomes:
    def test_failed_job(self, make_backend, emulator_host, log):
        emulator_host.fail_next()
        backend = make_backend()
        with pytest.raises(RuntimeError) as error:
            backend.execute(bell(), shots=10)
        (job_id,) = emulator_host.job_ids()
        assert str(error.value) == f"Failed to execute on IonQ: Job {job_id} failed"
        assert type(error.value.__cause__) is RuntimeError
        assert backend.get_job_history() == [job_id]
        assert messages(log, logging.ERROR) == [f"Job submission/execution failed: Job {job_id} failed"]

    def test_cancelled_job(self, make_backend, emulator_host):
        emulator_host.hang_next()
        backend = make_backend()
        with ThreadPoolExecutor(1) as pool:
            future = pool.submit(backend.execute, bell(), shots=10)
            (job_id,) = wait_for(backend.get_job_history)
            emulator_host.cancel_job(job_id)
            with pytest.raises(RuntimeError) as error:
                future.result(timeout=30)
        assert str(error.value) == f"Failed to execute on IonQ: Job {job_id} canceled"

    def test_time_out(self, make_backend, emulator_host, log):
        emulator_host.hang_next()
        backend = make_backend(timeout=1, poll_interval=0.1)
        started = time.monotonic()
        with pytest.raises(RuntimeError) as error:
            backend.execute(bell(), shots=10)
        assert 1.0 < time.monotonic() - started < 20
        (job_id,) = backend.get_job_history()
        expected = f"Job {job_id} did not complete within 1s. Check status at cloud.ionq.com"
        assert str(error.value) == f"Failed to execute on IonQ: {expected}"
        assert type(error.value.__cause__) is TimeoutError and str(error.value.__cause__) == expected
        # The wait gave up on the job, so the job is cancelled: it runs on (and is billed) no more.
        assert [r.path for r in emulator_host.request_log if "cancel" in r.path] == [f"/v0.4/jobs/{job_id}/status/cancel"]
        assert emulator_host.active_job_ids() == []
        statuses = [m for m in messages(log, logging.DEBUG) if m.startswith(f"Job {job_id} status: started")]
        assert 2 <= len(statuses) <= 11  # polled every 0.1 s for about a second, never busily

    def test_waits_while_the_job_is_queued(self, make_backend, emulator_host):
        emulator_host.ready_delay = 0.3
        result = make_backend(poll_interval=0.05).execute(bell(), shots=10)
        assert 0.25 < result.metadata["queue_time_seconds"] < 10

    def test_failed_status_checks_are_retried(self, make_backend, emulator_host, log):
        emulator_host.ready_delay = 0.3
        backend = make_backend(poll_interval=0.02)
        key = emulator_host.api_key
        with ThreadPoolExecutor(1) as pool:
            future = pool.submit(backend.execute, bell(), shots=10)
            wait_for(backend.get_job_history)
            emulator_host.api_key = "revoked"
            wait_for(lambda: sum(r.status == 401 for r in emulator_host.request_log) >= 2)
            emulator_host.api_key = key
            result = future.result(timeout=30)
        assert set(result.counts) <= {"00", "11"}
        warned = messages(log, logging.WARNING)
        assert len(warned) >= 2
        assert all(m.startswith("Status check failed: Status code: 401, ") and m.endswith(", retrying...")
                   for m in warned)

    def test_refused_key_is_reported_and_never_logged(self, emulator_host, log):
        backend = IonQHardwareBackend("wrong-secret", poll_interval=0.02)
        with pytest.raises(RuntimeError, match="^Failed to execute on IonQ: Status code: 401") as error:
            backend.execute(bell(), shots=10)
        assert backend.get_job_history() == [] and emulator_host.job_ids() == []
        assert "wrong-secret" not in log.text and "wrong-secret" not in str(error.value)

    def test_service_without_a_job_api(self, make_backend, emulator_host, log):
        backend = make_backend()
        backend.service = types.SimpleNamespace(run=backend.service.run)
        before = int(time.time())
        result = backend.execute(bell(), shots=100)
        job_id = result.metadata["job_id"]
        assert job_id.startswith("simulator_") and before <= int(job_id[10:]) <= time.time()
        assert result.metadata["queue_time_seconds"] == 0.0
        assert set(result.counts) <= {"00", "11"} and sum(result.counts.values()) == 100
        assert backend.get_job_history() == [] and len(emulator_host.job_ids()) == 1
        assert f"Simulator execution completed (id: {job_id})" in messages(log, logging.INFO)

    @pytest.mark.parametrize("make_service, name", [
        (lambda service: failing("create_job", run=service.run), "create_job"),
        (lambda service: types.SimpleNamespace(create_job=lambda **job: failing("job_id")), "job_id"),
    ], ids=["service_create_job", "job_id"])
    def test_an_attribute_that_fails_is_that_failure_not_an_absent_one(self, make_backend, emulator_host,
                                                                      make_service, name):
        backend = make_backend()
        backend.service = make_service(backend.service)
        with pytest.raises(RuntimeError, match=f"^Failed to execute on IonQ: reading {name} failed$") as info:
            backend.execute(bell(), shots=10)
        assert type(info.value.__cause__) is RuntimeError and str(info.value.__cause__) == f"reading {name} failed"
        assert emulator_host.job_ids() == [] and backend.get_job_history() == []


class MeasuringBackend(IonQHardwareBackend):
    """Converts with a measurement of its own under `key`."""

    key = "result"

    def _unified_to_cirq(self, circuit):
        converted = super()._unified_to_cirq(circuit)
        converted.append(cirq.measure(*sorted(converted.all_qubits()), key=self.key))
        return converted


class TestOwnMeasurement:
    def test_result_key_is_used_as_it_is(self, emulator_host, log):
        backend = MeasuringBackend(KEY, use_native_gates=False, poll_interval=0.02)
        result = backend.execute(bell(), shots=50)
        assert set(result.counts) <= {"00", "11"} and sum(result.counts.values()) == 50
        assert "Circuit debug: 2 qubits, 3 operations" in messages(log, logging.INFO)

    def test_other_key_fails_in_result_processing(self, emulator_host, log):
        backend = MeasuringBackend(KEY, use_native_gates=False, poll_interval=0.02)
        backend.key = "m"
        with pytest.raises(KeyError) as error:
            backend.execute(bell(), shots=50)
        assert error.value.args == ("result",)
        assert messages(log, logging.ERROR) == ["Failed to process results: 'result'"]
        assert len(backend.get_job_history()) == 1


# ---------------------------------------------------------------------------------------------
# Asynchronous interface


class TestExecuteCircuit:
    @pytest.mark.asyncio
    async def test_passes_parameters_and_ignores_other_keywords(self, make_backend):
        backend = make_backend()
        c = TestParameters().symbolic()
        result = await backend.execute_circuit(c, shots=30, parameters={"theta": PI}, priority="high")
        assert result.counts == {"1": 30} and result.total_shots == 30

    @pytest.mark.asyncio
    async def test_defaults_to_no_parameters_and_1000_shots(self, make_backend):
        result = await make_backend().execute_circuit(circuit(1, (GateType.X, [0])), label="x")
        assert result.counts == {"1": 1000}

    @pytest.mark.asyncio
    async def test_runs_when_awaited_and_propagates_failures(self, make_backend, emulator_host):
        backend = make_backend()
        pending = backend.execute_circuit(bell(), shots=10)
        assert emulator_host.job_ids() == []
        await pending
        await backend.close()
        with pytest.raises(RuntimeError, match="^IonQHardwareBackend not initialized$"):
            await backend.execute_circuit(bell())


# ---------------------------------------------------------------------------------------------
# Batch execution


class TestBatchResults:
    def test_input_order_in_parallel(self, make_backend, emulator_host, log):
        pairs = [pattern(i) for i in range(25)]
        backend = make_backend()
        results = backend.execute_batch([c for c, _ in pairs], shots=10)
        assert [r.counts for r in results] == [{key: 10} for _, key in pairs]
        assert "Executing 25 circuits in parallel on IonQ (max_workers=10, target=simulator)" in messages(log)
        assert sorted(backend.get_job_history()) == sorted(emulator_host.job_ids()) and len(emulator_host.job_ids()) == 25

    def test_progress_lines(self, make_backend, log):
        results = make_backend().execute_batch([pattern(i)[0] for i in range(3)], shots=10)
        lines = [m for m in messages(log, logging.INFO) if m.startswith("Circuit ") and " completed " in m]
        assert [line.split(" ")[1] for line in lines] == ["1/3", "2/3", "3/3"]
        ids = {r.metadata["job_id"] for r in results}
        for line in lines:
            idx, job_id = line.split("circuit_id=")[1].rstrip(")").split(", job_id=")
            assert results[int(idx)].metadata["job_id"] == job_id and job_id in ids
        assert messages(log, logging.INFO)[-1] == "Batch execution completed: 3 circuits executed successfully"

    def test_given_worker_count_is_used(self, make_backend, log):
        make_backend("qpu.aria-1").execute_batch([bell()] * 3, shots=10, max_workers=50.5)
        assert "Executing 3 circuits in parallel on IonQ (max_workers=50, target=qpu.aria-1)" in messages(log)

    def test_parameters_per_circuit(self, make_backend):
        c = TestParameters().symbolic()
        results = make_backend().execute_batch([c, c, bell()], shots=10,
                                               parameters=[{"theta": PI}, {"theta": 0.0}, None])
        assert [r.counts for r in results[:2]] == [{"1": 10}, {"0": 10}]

    def test_sequential(self, make_backend, log):
        pairs = [pattern(i, 3) for i in (5, 2, 7)]
        results = make_backend().execute_batch([c for c, _ in pairs], shots=10, use_parallel=False)
        assert [r.counts for r in results] == [{key: 10} for _, key in pairs]
        assert messages(log, logging.WARNING) == [SEQUENTIAL.format(3)]
        assert [m for m in messages(log) if m.startswith("Executing circuit")] == [
            "Executing circuit 1/3", "Executing circuit 2/3", "Executing circuit 3/3"]
        assert not any(m.startswith("Batch execution completed") for m in messages(log))

    def test_single_circuit_runs_sequentially(self, make_backend, log):
        (result,) = make_backend().execute_batch([bell()], shots=10)
        assert sum(result.counts.values()) == 10
        assert messages(log, logging.WARNING) == [SEQUENTIAL.format(1)]
        assert "Executing circuit 1/1" in messages(log)

    def test_empty_list(self, make_backend, log):
        backend = make_backend()
        assert backend.execute_batch([], use_parallel=False) == []
        assert messages(log, logging.WARNING) == [SEQUENTIAL.format(0)]
        with pytest.raises(ValueError, match="max_workers must be greater than 0"):
            backend.execute_batch([])
        assert "Executing 0 circuits in parallel on IonQ (max_workers=0, target=simulator)" in messages(log)

    def test_waiting_releases_the_interpreter(self, make_backend, emulator_host):
        emulator_host.ready_delay = 0.5
        backend = make_backend(poll_interval=0.05)
        with ThreadPoolExecutor(1) as pool:
            future = pool.submit(backend.execute_batch, [bell(), bell()], shots=10)
            wait_for(lambda: len(emulator_host.job_ids()) == 2)
            assert not future.done()
            results = future.result(timeout=30)
        assert len(results) == 2


class TestBatchErrors:
    @pytest.mark.parametrize("kwargs, error, message", [
        ({"circuits": (bell(),)}, TypeError, "Argument 'circuits' has incorrect type (expected list, got tuple)"),
        ({"circuits": [bell()], "shots": "x"}, TypeError, "Argument 'shots' has incorrect type (expected int, got str)"),
        ({"circuits": [bell()], "parameters": ({},)}, TypeError,
         "Argument 'parameters' has incorrect type (expected list, got tuple)"),
        ({"circuits": [bell()], "max_workers": "2"}, TypeError,
         "Argument 'max_workers' has incorrect type (expected int, got str)"),
        ({"circuits": [bell(), bell()], "parameters": [None]}, ValueError,
         "Number of circuits (2) must match number of parameter sets (1)"),
    ])
    def test_refused_before_anything_runs(self, make_backend, emulator_host, log, kwargs, error, message):
        backend = make_backend()
        log.clear()
        with pytest.raises(error) as raised:
            backend.execute_batch(**kwargs)
        assert str(raised.value) == message
        assert messages(log) == [] and emulator_host.job_ids() == []

    def test_sequential_failure_stops_the_batch(self, make_backend, emulator_host):
        bad = circuit(1, (GateType.RX, [0], {"angle": math.nan}))
        with pytest.raises(ValueError, match=r"^Invalid parameters \(NaN/Inf\)") as error:
            make_backend().execute_batch([bell(), bad, bell()], shots=10, use_parallel=False)
        assert len(emulator_host.job_ids()) == 1
        first, *rest = error.value.partial_results
        assert sum(first.counts.values()) == 10 and rest == [None, None]

    def test_parallel_failure_after_all_executions_end(self, make_backend, emulator_host, log):
        circuits = [pattern(i, 3)[0] for i in range(5)]
        circuits[3] = circuit(1, (GateType.RX, [0], {"angle": math.nan}))
        with pytest.raises(RuntimeError) as error:
            make_backend().execute_batch(circuits, shots=10)
        cause = error.value.__cause__
        assert type(cause) is ValueError
        assert str(error.value) == f"Failed to execute circuit 3/5: {cause}"
        (failed,) = [r for r in log.records if r.levelno == logging.ERROR and r.getMessage().startswith("Circuit ")]
        assert failed.getMessage() == f"Circuit 3 failed: {cause}" and failed.exc_info[1] is cause
        assert len(emulator_host.job_ids()) == 4
        partial = error.value.partial_results
        assert partial[3] is None
        assert [r.counts for i, r in enumerate(partial) if i != 3] == [
            {pattern(i, 3)[1]: 10} for i in (0, 1, 2, 4)]

    def test_failed_job_in_a_batch(self, make_backend, emulator_host):
        emulator_host.fail_next()
        with pytest.raises(RuntimeError, match=r"^Failed to execute circuit \d/2: Failed to execute on IonQ: Job .* failed$"):
            make_backend().execute_batch([bell(), bell()], shots=10)

    def test_closed_backend(self, make_backend):
        backend = make_backend()
        asyncio.run(backend.close())
        with pytest.raises(RuntimeError, match="^IonQHardwareBackend not initialized$"):
            backend.execute_batch([bell()])
        with pytest.raises(RuntimeError, match=r"^Failed to execute circuit \d/2: IonQHardwareBackend not initialized$"):
            backend.execute_batch([bell(), bell()])


# ---------------------------------------------------------------------------------------------
# The demo


class TestStoppedWaits:
    """Every wait that ends before its job (the backend's time-out, Ctrl-C, a cancelled
    awaiting task, a batch's stop event) cancels the job through the service."""

    SETUP = """
        from lumenor.backends.brastel import IonQHardwareBackend
        from lumenor.core import GateType, UnifiedCircuit
        def bell():
            c = UnifiedCircuit(n_qubits=2)
            c.add_gate(GateType.H, targets=[0])
            c.add_gate(GateType.CNOT, targets=[0, 1])
            return c
        backend = IonQHardwareBackend(os.environ["IONQ_API_KEY"], poll_interval=0.05)
    """

    def test_a_batch_whose_jobs_time_out_leaves_none_running(self, make_backend, emulator_host):
        emulator_host.run_delay = 30.0
        with pytest.raises(RuntimeError, match=r"did not complete within 1s"):
            make_backend(timeout=1, poll_interval=0.05).execute_batch([bell() for _ in range(4)], shots=10)
        assert len(emulator_host.job_ids()) == 4
        assert settled_active_jobs(emulator_host) == []

    @pytest.mark.parametrize("call, jobs, again", [
        ("backend.execute(bell(), shots=10)", 1, None),
        ("backend.execute_batch([bell() for _ in range(12)], shots=10)", 10, None),
        ("backend.execute_batch([bell() for _ in range(12)], shots=10)", 10, 0.05),
        ("backend.execute_batch([bell() for _ in range(3)], shots=10, use_parallel=False)", 1, None),
    ], ids=["execute", "batch", "batch-twice", "batch-sequential"])
    def test_ctrl_c_cancels_the_jobs_at_once(self, emulator_host, call, jobs, again):
        emulator_host.run_delay = 30.0
        outcome, seconds, err = run_interrupted(emulator_host, self.SETUP, call, after=1.0, again=again)
        assert outcome == "KeyboardInterrupt", err
        assert seconds < 15  # well before the jobs would have ended on their own
        assert len(emulator_host.job_ids()) == jobs  # the two queued executions never started
        assert settled_active_jobs(emulator_host) == []

    def test_a_cancel_event_stops_a_batch(self, make_backend, emulator_host):
        import threading

        emulator_host.run_delay = 30.0
        stop = threading.Event()
        threading.Timer(0.5, stop.set).start()
        with pytest.raises(RuntimeError, match=r"^IonQ batch stopped: its unfinished jobs were canceled$"):
            make_backend().execute_batch([bell() for _ in range(3)], shots=10, cancel_event=stop)
        assert len(emulator_host.job_ids()) == 3 and settled_active_jobs(emulator_host) == []

    @pytest.mark.asyncio
    async def test_execute_circuit_leaves_the_loop_free_and_a_time_out_cancels_its_job(self, make_backend,
                                                                                        emulator_host):
        backend = make_backend()
        emulator_host.run_delay = 0.6
        task = asyncio.ensure_future(asyncio.gather(*[backend.execute_circuit(bell(), shots=10) for _ in range(3)]))
        seen = 0
        while not task.done():
            seen = max(seen, len(emulator_host.active_job_ids()))
            await asyncio.sleep(0.02)
        assert seen == 3 and [sum(r.counts.values()) for r in await task] == [10] * 3
        emulator_host.run_delay = 30.0
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(backend.execute_circuit(bell(), shots=10), 0.5)
        assert len(emulator_host.job_ids()) == 4 and emulator_host.active_job_ids() == []

    def test_an_unreachable_api_fails_within_the_time_out(self):
        code = """
import os, socket, time
with socket.socket() as s:  # a port that refuses connections
    s.bind(("127.0.0.1", 0))
    os.environ["IONQ_REMOTE_HOST"] = "http://127.0.0.1:%d" % s.getsockname()[1]
from lumenor.backends.brastel import IonQHardwareBackend
from lumenor.core import GateType, UnifiedCircuit
c = UnifiedCircuit(n_qubits=1)
c.add_gate(GateType.X, targets=[0])
try:
    IonQHardwareBackend("key", timeout=2).execute(c, shots=10)
except RuntimeError as e:
    print(e)
"""
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        env.pop("CIRQ_IONQ_REMOTE_HOST", None)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
        assert proc.stdout.startswith("Failed to execute on IonQ: Reached maximum number of retries"), proc.stderr


class TestDemo:
    def test_bell_through_the_backend_on_the_emulator(self, monkeypatch, capsys):
        monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
        path = Path(__file__).resolve().parents[2] / "examples" / "demo_ionq.py"
        spec = importlib.util.spec_from_file_location("demo_ionq", path)
        demo = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(demo)
        demo.main()
        first, *lines = capsys.readouterr().out.splitlines()
        assert first.startswith("IonQ emulator at http://127.0.0.1:")
        assert [line.split(":")[0] for line in lines] == [
            "Bell on simulator (native gates)", "Bell on simulator (abstract gates)",
            "Bell on qpu.aria-1 (native gates)", "Bell on qpu.aria-1 (abstract gates)"]
        for line in lines:
            counts = {bits: int(n) for bits, n in re.findall(r"\b([01]{2}): (\d+)", line)}
            assert set(counts) == {"00", "11"} and sum(counts.values()) == 1000
        assert "CIRQ_IONQ_REMOTE_HOST" not in os.environ
