"""The PyTorch circuit executor, run on Lightning and qsim in a BackendManager and on a backend
that returns exact state vectors; the circuit tensor codec."""

import asyncio
import hashlib
import logging

import numpy as np
import pytest
import torch

from lumenor.backends.marbrel import LightningBackend
from lumenor.backends.tellumar import QsimBackend
from lumenor.core import GateType, UnifiedCircuit
from lumenor.torch import oblavin
from lumenor.torch.oblavin import PyTorchCircuitExecutor, circuit_to_tensor, tensor_to_circuit

from torch_circuits import AsyncStateBackend, LoopDrivingBackend, StateBackend, exact_z, manager_with, rotations

LOGGER = "lumenor.torch.oblavin"


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


class Result:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Canned:
    """A backend that returns what it is told and records the shot counts it is asked for."""

    def __init__(self, result=None, error=None, sync=True):
        self.result, self.error, self.shots = result, error, []
        if sync:
            self.execute_circuit_sync = self._sync

    def _sync(self, circuit, shots=1000):
        self.shots.append(shots)
        if self.error:
            raise self.error
        return self.result

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.shots.append(shots)
        if self.error:
            raise self.error
        return self.result


def executor_on(backend, **kw):
    return PyTorchCircuitExecutor("b", lithmar=manager_with("b", backend), **kw)


class TestRealBackends:
    @pytest.mark.parametrize("make", [LightningBackend, QsimBackend], ids=["lightning", "qsim"])
    def test_counts_give_z_expectations(self, make):
        ex = executor_on(make(), shots=4000)
        a, b = 0.7, 2.1
        z = ex.execute(rotations(), {"a": torch.tensor(a), "b": b})
        assert z.dtype == torch.float32 and z.shape == (2,)
        np.testing.assert_allclose(z.numpy(), exact_z(a, b), atol=0.06)
        # Different values give different results: the gradient is not identically zero.
        z2 = ex.execute(rotations(), {"a": torch.tensor(a + np.pi / 2), "b": b})
        assert abs(float(z2[0] - z[0])) > 0.3

    def test_qsim_untouched_qubit_reads_plus_one(self):
        c = UnifiedCircuit(3)
        c.add_gate(GateType.PAULI_X, targets=[2])
        ex = executor_on(QsimBackend(), shots=50)
        assert ex.execute(c).tolist() == [1.0, 1.0, -1.0]

    def test_mock_default_manager(self):
        ex = PyTorchCircuitExecutor()
        assert ex.backend_name == "mock_ideal" and [b["name"] for b in ex.lithmar.list_backends()] == ["mock_ideal"]
        assert ex.optimizer.strategy == "auto" and ex.optimizer.target_backend == "mock_ideal"
        z = ex.execute(rotations(), {"a": 0.1, "b": 0.2})
        assert z.shape == (2,) and bool(((z >= -1) & (z <= 1)).all())


class TestInsideRunningLoop:
    """A notebook cell runs inside the kernel's event loop: the run must give what a script gets."""

    @pytest.mark.parametrize("make", [AsyncStateBackend, LoopDrivingBackend, StateBackend],
                             ids=["async", "sync-driving-a-loop", "sync"])
    def test_same_numbers_as_a_script(self, make, caplog):
        backend = make()
        ex = executor_on(backend)
        params = {"a": torch.tensor(0.4), "b": 1.3}
        in_script = ex.execute(rotations(), params)

        async def cell():
            return ex.execute(rotations(), params)

        in_loop = asyncio.run(cell())
        np.testing.assert_allclose(in_loop.numpy(), exact_z(0.4, 1.3), atol=1e-6)
        assert torch.equal(in_loop, in_script)
        assert warnings_of(caplog) == [] and len(backend.calls) == 2

    def test_failure_inside_a_loop_still_gives_zeros(self, caplog):
        ex = executor_on(Canned(error=ValueError("device offline"), sync=False))

        async def cell():
            return ex.execute(rotations())

        assert asyncio.run(cell()).tolist() == [0.0, 0.0]
        assert any("device offline" in m for m in warnings_of(caplog))


class TestResults:
    def test_state_vector_backend_is_exact(self):
        backend = StateBackend()
        ex = executor_on(backend, shots=5)
        z = ex.execute(rotations(), {"a": 0.4, "b": 1.2})
        np.testing.assert_allclose(z.numpy(), exact_z(0.4, 1.2), atol=1e-6)
        assert backend.calls[0][1] == 5

    @pytest.mark.parametrize("shots, asked", [(None, 1000), (0, 1000), (5, 5)])
    @pytest.mark.parametrize("sync", [True, False])
    def test_shots_reach_both_paths(self, shots, asked, sync):
        backend = Canned(Result(counts={"00": 1}), sync=sync)
        executor_on(backend, shots=shots).execute(rotations())
        assert backend.shots == [asked]

    def test_async_path_leaves_thread_loop(self):
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        try:
            executor_on(Canned(Result(counts={"0": 1}), sync=False)).execute(rotations(1))
            assert asyncio.get_event_loop() is loop and not loop.is_closed()
        finally:
            asyncio.set_event_loop(None)
            loop.close()

    @pytest.mark.parametrize("error", [True, False], ids=["raises", "none"])
    def test_failed_run_gives_zeros_with_warning(self, caplog, error):
        ex = executor_on(Canned(None, error=RuntimeError("boom") if error else None))
        z = ex.execute(rotations(3, ("a", "b")))
        assert z.tolist() == [0.0, 0.0, 0.0] and z.dtype == torch.float32
        if error:
            assert warnings_of(caplog) == ["Failed to execute circuit on backend 'b': boom"]

    @pytest.mark.parametrize("fields, want", [
        ({"counts": {"10": 3, "11": 1}}, [-1.0, 0.5]),
        ({"counts": {}, "probabilities": {"01": 0.25, "00": 0.75}}, [1.0, 0.5]),
        ({"measurements": {"m": [[0, 1], [0, 1], [1, 1], [0, 1]], "n": [[1, 1]]}}, [0.25, 1.0]),
        ({"measurements": np.array([[1, 0], [1, 1]])}, [1.0, 0.5]),
        ({"state_vector": lambda: [0, 1, 0, 0]}, [-1.0, 1.0]),
    ])
    def test_result_kinds(self, fields, want):
        z = executor_on(Canned(Result(**fields))).execute(rotations())
        np.testing.assert_allclose(z.numpy(), want)

    def test_placeholder_only_without_data(self, caplog):
        ex = executor_on(Canned(Result(counts={}, probabilities={})))
        c = rotations()
        z1 = ex.execute(c, {"a": 0.1, "b": 0.2})
        z2 = ex.execute(c, {"a": 1.1, "b": 0.2})
        digest = hashlib.sha256(c.to_json().encode()).hexdigest()
        want = np.random.RandomState(int(digest[:8], 16)).randn(2).astype(np.float32) * 0.5
        np.testing.assert_allclose(z1.numpy(), want)
        assert torch.equal(z1, z2)
        assert any("placeholder" in m for m in warnings_of(caplog))

    @pytest.mark.parametrize("amps, n, want", [
        ([1, 0, 0, 0], 2, [1, 1]), ([0, 1, 0, 0], 2, [-1, 1]), ([0, 0, 1, 0], 2, [1, -1]),
        ([0.5] * 4, 2, [0, 0]), ([1j, 0], 1, [1]), ([1, 0, 0, 0, 9], 2, [1, 1]), ([1], 0, []),
    ])
    def test_compute_expectations(self, amps, n, want):
        ex = executor_on(StateBackend())
        for sv in (amps, torch.tensor(amps)):
            z = ex._compute_expectations(sv, n)
            assert z.dtype == torch.float32
            np.testing.assert_allclose(z.numpy(), want, atol=1e-7)

    def test_compute_expectations_falls_back_with_warning(self, caplog):
        ex = executor_on(StateBackend())
        assert ex._compute_expectations([1, 0, 0], 2).tolist() == [0.0, 0.0]
        assert ex._compute_expectations(["x"] * 4, 2).tolist() == [0.0, 0.0]
        assert len(warnings_of(caplog)) == 2
        # A count no state could have is refused, rather than answered with a vector of that many zeros.
        with pytest.raises(ValueError, match="too large"):
            ex._compute_expectations([1, 0], 10**10)


class TestCompileCache:
    class Counting:
        def __init__(self, inner):
            self.inner, self.calls = inner, 0

        def optimize(self, circuit):
            self.calls += 1
            return self.inner.optimize(circuit)

    def test_hits_misses_and_clear(self):
        ex = executor_on(StateBackend())
        ex.optimizer = counting = self.Counting(ex.optimizer)
        c = rotations()
        for _ in range(2):
            ex.execute(c, {"a": 0.1, "b": 0.2})
        ex.execute(c, {"a": 0.3, "b": 0.2})
        ex.execute(c)
        assert counting.calls == 3 and len(ex._umbrast) == 3
        ex.clear_cache()
        ex.execute(c, {"a": 0.1, "b": 0.2})
        assert counting.calls == 4

    def test_disabled_cache(self):
        ex = executor_on(StateBackend(), cache_circuits=False)
        ex.optimizer = counting = self.Counting(ex.optimizer)
        for _ in range(3):
            ex.execute(rotations(), {"a": 0.1, "b": 0.2})
        assert counting.calls == 3 and len(ex._umbrast) == 0

    def test_bounded_lru(self):
        ex = executor_on(Canned(Result(counts={"00": 1})))
        c = rotations()
        first = ex._hash_circuit(c.bind_parameters({"a": 0.0, "b": 0.0}))
        for k in range(1030):
            ex.execute(c, {"a": float(k), "b": 0.0})
            if k == 1000:
                ex.execute(c, {"a": 0.0, "b": 0.0})  # recently used: kept
        assert len(ex._umbrast) == 1024
        assert first in ex._umbrast
        assert ex._hash_circuit(c.bind_parameters({"a": 1.0, "b": 0.0})) not in ex._umbrast

    def test_hash_is_sha256_of_json(self):
        ex = executor_on(StateBackend())
        c = rotations()
        assert ex._hash_circuit(c) == hashlib.sha256(c.to_json().encode("utf-8")).hexdigest()


class TestArguments:
    @pytest.mark.parametrize("call, message", [
        (lambda ex: ex.execute(rotations(), [("a", 1)]), "Argument 'parameters' has incorrect type (expected dict, got list)"),
        (lambda ex: ex.execute(rotations(), type("D", (dict,), {})()), "expected dict, got D"),
        (lambda ex: ex.execute_batch((rotations(),), [None]), "Argument 'circuits' has incorrect type (expected list, got tuple)"),
        (lambda ex: PyTorchCircuitExecutor(3), "Argument 'backend' has incorrect type (expected str, got int)"),
        (lambda ex: PyTorchCircuitExecutor(shots="5"), "Argument 'shots' has incorrect type (expected int, got str)"),
    ])
    def test_type_errors(self, call, message):
        ex = executor_on(StateBackend())
        with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
            call(ex)

    def test_unknown_backend(self):
        with pytest.raises(ValueError, match="Backend 'nope' not found. Available backends: mock_ideal"):
            PyTorchCircuitExecutor("nope")

    def test_conversion_errors_propagate(self):
        ex = executor_on(StateBackend())
        with pytest.raises(ValueError, match="only one element tensors"):
            ex.execute(rotations(), {"a": torch.tensor([1.0, 2.0]), "b": 0.0})
        with pytest.raises(ValueError, match="could not convert string to float"):
            ex.execute(rotations(), {"a": "x", "b": 0.0})

    def test_execute_batch(self):
        ex = executor_on(StateBackend())
        out = ex.execute_batch([rotations()] * 3, [{"a": 0.0, "b": 0.0}, {"a": np.pi, "b": 0.0}])
        assert out.shape == (2, 2)
        np.testing.assert_allclose(out.numpy(), [[1, 1], [-1, -1]], atol=1e-6)
        with pytest.raises(RuntimeError, match="non-empty TensorList"):
            ex.execute_batch([], [])

    def test_callers_containers_changed_during_a_call(self):
        # Values whose conversion (or an overriding execute) empties the caller's containers:
        # the call reads what it was given, and the interpreter survives.
        class Clearing:
            def __init__(self, target, value):
                self.target, self.value = target, value

            def __float__(self):
                self.target.clear()
                return self.value

        ex = executor_on(StateBackend())
        names = ("".join(["al", "pha"]), "".join(["be", "ta"]))
        params = {}
        params[names[0]] = Clearing(params, 0.3)
        params[names[1]] = 0.2
        np.testing.assert_allclose(ex.execute(rotations(names=names), params).numpy(), exact_z(0.3, 0.2), atol=1e-6)

        counts = {}
        counts["".join(["0", "1"])] = Clearing(counts, 3.0)
        counts["".join(["1", "1"])] = 1.0
        out = executor_on(Canned(Result(counts=counts))).execute(rotations())
        np.testing.assert_allclose(out.numpy(), [0.5, -1.0], atol=1e-6)

        circuits = [rotations() for _ in range(40)]
        values = [{"a": 0.0, "b": 0.0} for _ in range(40)]

        class Shrinking(PyTorchCircuitExecutor):
            def execute(self, circuit, parameters=None):
                circuits.clear()
                values.clear()
                return super().execute(circuit, parameters)

        shrinking = Shrinking("b", lithmar=manager_with("b", StateBackend()))
        assert shrinking.execute_batch(circuits, values).shape == (40, 2)

    def test_without_torch(self, monkeypatch):
        monkeypatch.setattr(oblavin, "HAS_TORCH", False)
        for call, name in [(PyTorchCircuitExecutor, "PyTorchCircuitExecutor"),
                           (lambda: circuit_to_tensor(rotations()), "circuit_to_tensor"),
                           (lambda: tensor_to_circuit(torch.zeros(1, dtype=torch.uint8)), "tensor_to_circuit")]:
            with pytest.raises(ImportError, match=f"PyTorch is required for {name}"):
                call()


class TestCodec:
    def test_round_trip(self):
        c = rotations().bind_parameters({"a": 0.25, "b": -1.5})
        t = circuit_to_tensor(c)
        assert t.dtype == torch.uint8 and t.dim() == 1
        assert bytes(t.numpy()) == c.to_json().encode()
        assert tensor_to_circuit(t).to_json() == c.to_json()

    def test_wider_type_does_not_parse(self):
        t = circuit_to_tensor(rotations()).to(torch.int64)
        with pytest.raises(Exception):
            tensor_to_circuit(t)

    def test_non_ascii_text(self):
        c = rotations().bind_parameters({"a": 0.25, "b": -1.5})
        c.gates[0].parameters = {"angle": 0.25, "note": "\u00e9"}
        text = c.to_json()
        assert len(circuit_to_tensor(c)) == len(text.encode("utf-8")) == len(text) + 1
        assert tensor_to_circuit(circuit_to_tensor(c)).to_json() == text

    def test_bad_bytes(self):
        with pytest.raises(UnicodeDecodeError):
            tensor_to_circuit(torch.tensor([0xff, 0xfe], dtype=torch.uint8))
