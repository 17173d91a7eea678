"""Autograd execution, parameter-shift and adjoint gradients, and the method choice, against the
closed forms of small circuits run exactly (state vectors) and on Lightning."""

import asyncio
import logging

import numpy as np
import pytest
import torch

from lumenor.backends.marbrel import LightningBackend
from lumenor.core import GateType, Parameter, UnifiedCircuit
from lumenor.torch import gradients
from lumenor.torch.gradients import (AdjointGradient, ParameterShiftGradient, QuantumExecution,
                                     select_gradient_method)
from lumenor.torch.oblavin import PyTorchCircuitExecutor

from shift_rule_circuits import CIRCUITS, core_circuit, names_of
from shift_rule_circuits import pennylane_jacobian as pennylane_param_shift
from torch_circuits import AsyncStateBackend, StateBackend, exact_z, manager_with, rotations


def exact_executor(backend=None):
    backend = backend or StateBackend()
    return PyTorchCircuitExecutor("exact", lithmar=manager_with("exact", backend))


def jacobian(a, b):
    """d(Z0, Z1)/da and d(Z0, Z1)/db of rotations(2)."""
    return np.array([-np.sin(a), -np.sin(a) * np.cos(b)]), np.array([0.0, -np.cos(a) * np.sin(b)])


class TestQuantumExecution:
    def test_forward_and_backward_are_exact(self):
        backend = StateBackend()
        ex = exact_executor(backend)
        params = torch.tensor([0.3, 1.1], requires_grad=True)
        z = QuantumExecution.apply(rotations(), params, ex, ["a", "b"])
        np.testing.assert_allclose(z.detach().numpy(), exact_z(0.3, 1.1), atol=1e-6)
        weights = torch.tensor([0.7, -1.3])
        (z * weights).sum().backward()
        da, db = jacobian(0.3, 1.1)
        np.testing.assert_allclose(params.grad.numpy(), [weights.numpy() @ da, weights.numpy() @ db], atol=1e-5)
        assert len(backend.calls) == 1 + 4  # forward, then plus and minus per name

    def test_inside_a_running_loop_as_in_a_script(self):
        ex = exact_executor(AsyncStateBackend())
        weights = torch.tensor([0.7, -1.3])

        def step():
            params = torch.tensor([0.3, 1.1], requires_grad=True)
            z = QuantumExecution.apply(rotations(), params, ex, ["a", "b"])
            (z * weights).sum().backward()
            return z.detach(), params.grad

        async def cell():
            return step()

        z_loop, grad_loop = asyncio.run(cell())
        z_script, grad_script = step()
        da, db = jacobian(0.3, 1.1)
        np.testing.assert_allclose(z_loop.numpy(), exact_z(0.3, 1.1), atol=1e-6)
        np.testing.assert_allclose(grad_loop.numpy(), [weights.numpy() @ da, weights.numpy() @ db], atol=1e-5)
        assert torch.equal(z_loop, z_script) and torch.equal(grad_loop, grad_script)

    def test_backward_matches_finite_differences(self):
        ex = exact_executor()
        p0 = np.array([0.9, -0.4])
        params = torch.tensor(p0, requires_grad=True, dtype=torch.float64)
        QuantumExecution.apply(rotations(), params, ex, ["a", "b"])[1].backward()
        eps = 1e-3
        fd = [(QuantumExecution.apply(rotations(), torch.tensor(p0 + eps * e), ex, ["a", "b"])[1]
               - QuantumExecution.apply(rotations(), torch.tensor(p0 - eps * e), ex, ["a", "b"])[1]).item() / (2 * eps)
              for e in np.eye(2)]
        np.testing.assert_allclose(params.grad.numpy(), fd, atol=1e-3)

    def test_empty_names_and_zero_upstream(self):
        backend = StateBackend()
        ex = exact_executor(backend)
        c = UnifiedCircuit(1)
        c.add_gate(GateType.PAULI_X, targets=[0])
        params = torch.tensor([0.5, 0.2], requires_grad=True)
        z = QuantumExecution.apply(c, params, ex, [])
        z.sum().backward()
        assert params.grad.tolist() == [0.0, 0.0] and len(backend.calls) == 1
        params = torch.tensor([0.3, 0.1], requires_grad=True)
        (QuantumExecution.apply(rotations(), params, ex, ["a", "b"]) * 0).sum().backward()
        assert params.grad.tolist() == [0.0, 0.0]

    def test_names_must_be_a_list(self):
        with pytest.raises(TypeError, match=r"Argument 'param_names' has incorrect type \(expected list, got tuple\)"):
            QuantumExecution.apply(rotations(), torch.tensor([0.1, 0.2]), exact_executor(), ("a", "b"))

    def test_training_loop_loss_falls(self):
        ex = exact_executor()
        params = torch.tensor([0.2, 0.3], requires_grad=True)
        target = torch.tensor([-0.5, 0.4])
        opt = torch.optim.Adam([params], lr=0.2)
        losses = []
        for _ in range(15):
            opt.zero_grad()
            loss = ((QuantumExecution.apply(rotations(), params, ex, ["a", "b"]) - target) ** 2).sum()
            loss.backward()
            opt.step()
            losses.append(loss.item())
        assert losses[-1] < 0.1 * losses[0]


class TestParameterShift:
    @pytest.mark.parametrize("a, b", [(0.3, 1.1), (2.5, -0.7)])
    def test_matches_closed_form(self, a, b):
        pair = ParameterShiftGradient(exact_executor()).compute_with_gradient(rotations(), {"a": a, "b": torch.tensor(b)})
        out, grads = pair
        np.testing.assert_allclose(out.numpy(), exact_z(a, b), atol=1e-6)
        assert list(grads) == ["a", "b"]
        da, db = jacobian(a, b)
        np.testing.assert_allclose(grads["a"].numpy(), da, atol=1e-6)
        np.testing.assert_allclose(grads["b"].numpy(), db, atol=1e-6)

    def test_on_lightning(self):
        ex = PyTorchCircuitExecutor("l", shots=20000, lithmar=manager_with("l", LightningBackend()))
        _, grads = ParameterShiftGradient(ex).compute_with_gradient(rotations(), {"a": 0.8, "b": 0.5})
        np.testing.assert_allclose(grads["a"].numpy(), jacobian(0.8, 0.5)[0], atol=0.03)

    def test_caller_dict_untouched_and_empty(self):
        backend = StateBackend()
        psg = ParameterShiftGradient(exact_executor(backend))
        params = {"a": 0.1, "b": 0.2}
        psg.compute_with_gradient(rotations(), params)
        assert params == {"a": 0.1, "b": 0.2} and len(backend.calls) == 5
        c = UnifiedCircuit(1)
        out, grads = psg.compute_with_gradient(c, {})
        assert grads == {} and out.tolist() == [1.0]

    def test_batch(self):
        psg = ParameterShiftGradient(exact_executor())
        outs, grads = psg.compute_batch([rotations()] * 3, [{"a": 0.1, "b": 0.2}, {"a": 1.0, "b": 0.0}])
        assert outs.shape == (2, 2) and len(grads) == 2
        np.testing.assert_allclose(outs[1].numpy(), exact_z(1.0, 0.0), atol=1e-6)
        with pytest.raises(RuntimeError, match="non-empty TensorList"):
            psg.compute_batch([], [])

    def test_batch_and_names_changed_during_a_call(self):
        circuits = [rotations() for _ in range(30)]
        values = [{"a": 0.1, "b": 0.2} for _ in range(30)]

        class Shrinking(ParameterShiftGradient):
            def compute_with_gradient(self, circuit, parameters):
                circuits.clear()
                values.clear()
                return super().compute_with_gradient(circuit, parameters)

        outs, grads = Shrinking(exact_executor()).compute_batch(circuits, values)
        assert outs.shape == (30, 2) and len(grads) == 30

        names = ["".join(["a"]), "".join(["b"])]

        class Clearing(torch.Tensor):
            def __getitem__(self, index):
                names.clear()
                return super().__getitem__(index)

        params = torch.tensor([0.4, 0.9]).as_subclass(Clearing)
        z = QuantumExecution.apply(rotations(), params, exact_executor(), names)
        np.testing.assert_allclose(z.detach().numpy(), exact_z(0.4, 0.9), atol=1e-6)

    @pytest.mark.parametrize("call", [
        lambda g: g.compute_with_gradient(rotations(), None),
        lambda g: g.compute_with_gradient(rotations(), type("D", (dict,), {})()),
        lambda g: g.compute_batch((rotations(),), [{}]),
    ])
    def test_argument_types(self, call):
        with pytest.raises(TypeError, match="incorrect type"):
            call(ParameterShiftGradient(exact_executor()))


def shared_circuit(ref=Parameter):
    """RX(a) 0, RY(b) 1, CNOT 0 1, RY(a) 1, RZ(b) 0, RX(a) 0: `a` drives three gates, `b` two."""
    c = UnifiedCircuit(2)
    for kind, q, name in [(GateType.RX, 0, "a"), (GateType.RY, 1, "b"), (None, None, None), (GateType.RY, 1, "a"),
                          (GateType.RZ, 0, "b"), (GateType.RX, 0, "a")]:
        if kind is None:
            c.add_gate(GateType.CNOT, targets=[0, 1])
        else:
            c.add_gate(kind, targets=[q], parameters={"angle": ref(name) if ref is Parameter else name})
    return c


def pennylane_jacobian(a, b):
    """d(Z0, Z1)/da and d(Z0, Z1)/db of shared_circuit by PennyLane's backpropagation."""
    import pennylane as qml
    from pennylane import numpy as pnp

    dev = qml.device("default.qubit", wires=2)

    @qml.qnode(dev, diff_method="backprop")
    def run(x, y):
        qml.RX(x, wires=0)
        qml.RY(y, wires=1)
        qml.CNOT(wires=[0, 1])
        qml.RY(x, wires=1)
        qml.RZ(y, wires=0)
        qml.RX(x, wires=0)
        return qml.expval(qml.PauliZ(0)), qml.expval(qml.PauliZ(1))

    jac = qml.jacobian(lambda x, y: pnp.stack(run(x, y)))(pnp.array(a, requires_grad=True), pnp.array(b, requires_grad=True))
    return np.array(jac[0]), np.array(jac[1])


class TestSharedParameters:
    """A name that drives several gates: each gate is shifted on its own and the results summed."""

    def test_one_name_on_two_rotations(self):
        c = UnifiedCircuit(1)
        for _ in range(2):
            c.add_gate(GateType.RY, targets=[0], parameters={"angle": Parameter("a", is_symbolic=True)})
        before = c.to_json()
        _, grads = ParameterShiftGradient(exact_executor()).compute_with_gradient(c, {"a": 0.4})
        assert grads["a"].numpy() == pytest.approx([-2 * np.sin(0.8)], abs=1e-6)  # <Z> = cos 2a
        params = torch.tensor([0.4], requires_grad=True)
        QuantumExecution.apply(c, params, exact_executor(), ["a"]).sum().backward()
        assert params.grad.tolist() == pytest.approx([-2 * np.sin(0.8)], abs=1e-6)
        assert c.to_json() == before

    @pytest.mark.parametrize("ref", [Parameter, str], ids=["Parameter", "name"])
    @pytest.mark.parametrize("a, b", [(0.7, -1.2), (2.1, 0.4)])
    def test_against_pennylane_backprop(self, ref, a, b):
        da, db = pennylane_jacobian(a, b)
        backend = StateBackend()
        _, grads = ParameterShiftGradient(exact_executor(backend)).compute_with_gradient(shared_circuit(ref), {"a": a, "b": b})
        np.testing.assert_allclose(grads["a"].numpy(), da, atol=1e-5)
        np.testing.assert_allclose(grads["b"].numpy(), db, atol=1e-5)
        assert len(backend.calls) == 1 + 2 * 3 + 2 * 2
        params = torch.tensor([a, b], requires_grad=True)
        weights = torch.tensor([0.6, -1.1])
        (QuantumExecution.apply(shared_circuit(ref), params, exact_executor(), ["a", "b"]) * weights).sum().backward()
        np.testing.assert_allclose(params.grad.numpy(), [weights.numpy() @ da, weights.numpy() @ db], atol=1e-5)

    def test_a_fresh_name_never_meets_one_in_use(self):
        c = shared_circuit()
        c.add_gate(GateType.RZ, targets=[1], parameters={"angle": Parameter("a__shifted")})
        _, grads = ParameterShiftGradient(exact_executor()).compute_with_gradient(c, {"a": 0.3, "b": 0.8, "a__shifted": 0.0})
        np.testing.assert_allclose(grads["a"].numpy(), pennylane_jacobian(0.3, 0.8)[0], atol=1e-5)


class TestAdjoint:
    class WithAdjoint(StateBackend):
        def __init__(self, answer):
            super().__init__()
            self.answer = answer

        def adjoint_gradient(self, circuit, parameters):
            if isinstance(self.answer, Exception):
                raise self.answer
            return self.answer

    def test_without_backend_operation_falls_back(self):
        backend = StateBackend()
        out, grads = AdjointGradient(exact_executor(backend)).compute_with_gradient(rotations(), {"a": 0.3, "b": 1.1})
        np.testing.assert_allclose(grads["b"].numpy(), jacobian(0.3, 1.1)[1], atol=1e-6)
        assert len(backend.calls) == 5

    def test_backend_gradients_are_used(self):
        backend = self.WithAdjoint({"a": [1.0, 2.0], "b": torch.tensor([3.0, 4.0], dtype=torch.float64)})
        out, grads = AdjointGradient(exact_executor(backend)).compute_with_gradient(rotations(), {"a": 0.3, "b": 1.1})
        assert grads["a"].dtype == torch.float32 and grads["a"].tolist() == [1.0, 2.0]
        assert grads["b"].dtype == torch.float64
        assert len(backend.calls) == 1

    @pytest.mark.parametrize("raises", [False, True])
    def test_failures_fall_back_and_are_logged(self, caplog, raises):
        caplog.set_level(logging.DEBUG, logger="lumenor.torch.gradients")
        backend = self.WithAdjoint(RuntimeError("no adjoint") if raises else None)
        out, grads = AdjointGradient(exact_executor(backend)).compute_with_gradient(rotations(), {"a": 0.3, "b": 1.1})
        np.testing.assert_allclose(grads["a"].numpy(), jacobian(0.3, 1.1)[0], atol=1e-6)
        assert len(backend.calls) == 1 + 5
        assert any("falling back to parameter shift" in r.getMessage() for r in caplog.records)

    @pytest.mark.parametrize("error,falls_back", [(AttributeError, True), (RuntimeError, False), (KeyError, False)])
    def test_backend_operation_that_cannot_be_read(self, error, falls_back):
        """Only an AttributeError means the backend has no such operation; any other error of
        reading it is the caller's to see, before anything runs."""
        def unreadable(self):
            raise error("operation unreadable")
        backend = type("Unreadable", (StateBackend,), {"adjoint_gradient": property(unreadable)})()
        gradient = AdjointGradient(exact_executor(backend))
        if falls_back:
            _, grads = gradient.compute_with_gradient(rotations(), {"a": 0.3, "b": 1.1})
            np.testing.assert_allclose(grads["a"].numpy(), jacobian(0.3, 1.1)[0], atol=1e-6)
            assert len(backend.calls) == 5
        else:
            with pytest.raises(error, match="operation unreadable"):
                gradient.compute_with_gradient(rotations(), {"a": 0.3, "b": 1.1})
            assert backend.calls == []


class TestSelection:
    @staticmethod
    def circuit(parameterised, empty=0):
        c = UnifiedCircuit(1)
        for k in range(parameterised):
            c.add_gate(GateType.RX, targets=[0], parameters={"angle": 0.1 * k})
        for _ in range(empty):
            c.add_gate(GateType.HADAMARD, targets=[0])
        return c

    @pytest.mark.parametrize("count, name, prefer, want", [
        (10, "simulator", True, "parameter_shift"), (11, "SimuLATOR-x", True, "adjoint"),
        (11, "ionq", True, "parameter_shift"), (11, "simulator", False, "parameter_shift"),
    ])
    def test_rule(self, count, name, prefer, want):
        assert select_gradient_method(self.circuit(count, empty=5), name, prefer) == want

    def test_backend_name_type(self):
        with pytest.raises(TypeError, match="expected str"):
            select_gradient_method(self.circuit(1), None)


def test_without_torch(monkeypatch):
    monkeypatch.setattr(gradients, "HAS_TORCH", False)
    for cls in (ParameterShiftGradient, AdjointGradient):
        with pytest.raises(ImportError, match=f"PyTorch is required for {cls.__name__}"):
            cls(None)


def test_modules_load_without_torch():
    import os
    import subprocess
    import sys
    script = ("import sys; sys.modules['torch'] = None\n"
              "from lumenor.torch import oblavin, gradients\n"
              "print(oblavin.HAS_TORCH, gradients.HAS_TORCH, oblavin.PyTorchCircuitExecutor, oblavin.circuit_to_tensor,\n"
              "      oblavin.tensor_to_circuit, gradients.QuantumExecution, gradients.ParameterShiftGradient,\n"
              "      gradients.AdjointGradient, gradients.select_gradient_method)\n"
              "print('lumenor.core' in sys.modules, 'lumenor.backends' in sys.modules)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[:2] == ["False False None None None None None None None", "False False"]


def test_output_alive_at_exit_releases_its_circuit():
    # An output kept in a global at exit: its context still holds the circuit and executor when
    # the interpreter shuts down, and they are released (nothing left for a leak report).
    import os
    import subprocess
    import sys
    script = ("import torch\n"
              "from lumenor.torch.gradients import QuantumExecution\n"
              "from lumenor.torch.oblavin import PyTorchCircuitExecutor\n"
              "from torch_circuits import StateBackend, manager_with, rotations\n"
              "ex = PyTorchCircuitExecutor('exact', lithmar=manager_with('exact', StateBackend()))\n"
              "params = torch.tensor([0.3, 1.1], requires_grad=True)\n"
              "z = QuantumExecution.apply(rotations(), params, ex, ['a', 'b'])\n"
              "print(z.shape)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + [p for p in sys.path if p]))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "torch.Size([2])"
    assert "leaked" not in done.stderr, done.stderr[-2000:]


class AngleRecordingBackend(StateBackend):
    """StateBackend that also keeps, per run, the angles of the circuit's gates in gate order."""

    def __init__(self):
        super().__init__()
        self.angles = []

    def execute_circuit_sync(self, circuit, shots=1000):
        self.angles.append([g.parameters.get("angle", g.parameters.get("phi")) for g in circuit.gates if g.parameters])
        return super().execute_circuit_sync(circuit, shots)


GATE_CASES = ["crx", "cry", "crz", "gpi", "gpi2", "cgpi", "cgpi2", "mixed"]


def case_values(ops):
    return {n: 0.9 - 0.5 * k for k, n in enumerate(names_of(ops))}


class TestGateRules:
    """Each gate's own rule: four terms for controlled rotations, the frequencies of GPI and GPI2,
    against PennyLane's param_shift of the same circuit."""

    @pytest.mark.parametrize("case", GATE_CASES)
    def test_against_pennylane_param_shift(self, case):
        ops = CIRCUITS[case]
        values = case_values(ops)
        names = names_of(ops)
        ref = pennylane_param_shift(ops, values)
        _, grads = ParameterShiftGradient(exact_executor()).compute_with_gradient(core_circuit(ops), dict(values))
        for n in names:
            np.testing.assert_allclose(grads[n].numpy(), ref[n], atol=1e-5)
        params = torch.tensor([values[n] for n in names], requires_grad=True)
        weights = torch.tensor([0.6, -1.1])
        (QuantumExecution.apply(core_circuit(ops), params, exact_executor(), names) * weights).sum().backward()
        np.testing.assert_allclose(params.grad.numpy(), [weights.numpy() @ ref[n] for n in names], atol=1e-5)

    def test_controlled_rotation_runs_its_four_shifts_in_order(self):
        backend = AngleRecordingBackend()
        ParameterShiftGradient(exact_executor(backend)).compute_with_gradient(core_circuit(CIRCUITS["crx"]), {"a": 0.9})
        shifted = [angles[1] - 0.9 for angles in backend.angles[1:]]  # the CRX holds the second angle
        np.testing.assert_allclose(shifted, [np.pi / 2, -np.pi / 2, 3 * np.pi / 2, -3 * np.pi / 2], atol=1e-6)

    @pytest.mark.parametrize("kind, key, text", [
        (GateType.H, "angle", "the parameter 'angle' of a H gate"),
        (GateType.MS, "phi0", "the parameter 'phi0' of a MS gate"),
        (GateType.GPI, "angle", "the parameter 'angle' of a GPI gate"),
    ])
    def test_a_gate_without_a_rule_is_named(self, kind, key, text):
        c = UnifiedCircuit(2)
        c.add_gate(kind, targets=[0, 1] if kind == GateType.MS else [0], parameters={key: Parameter("a", is_symbolic=True)})
        with pytest.raises(ValueError, match="No parameter-shift rule for " + text):
            ParameterShiftGradient(exact_executor()).compute_with_gradient(c, {"a": 0.3})
        params = torch.tensor([0.3], requires_grad=True)
        with pytest.raises(ValueError, match="No parameter-shift rule for " + text):
            QuantumExecution.apply(c, params, exact_executor(), ["a"]).sum().backward()


class TestCallOrder:
    """Plus before minus, name by name, as a recording backend sees the runs."""

    def test_backward_runs_plus_then_minus_per_name(self):
        backend = AngleRecordingBackend()
        params = torch.tensor([0.3, 1.1], requires_grad=True)
        QuantumExecution.apply(rotations(), params, exact_executor(backend), ["a", "b"]).sum().backward()
        h = np.pi / 2
        want = [[0.3, 1.1], [0.3 + h, 1.1], [0.3 - h, 1.1], [0.3, 1.1 + h], [0.3, 1.1 - h]]
        np.testing.assert_allclose(backend.angles, want, atol=1e-6)

    def test_compute_with_gradient_runs_unshifted_then_plus_then_minus(self):
        backend = AngleRecordingBackend()
        ParameterShiftGradient(exact_executor(backend)).compute_with_gradient(rotations(), {"b": 1.1, "a": 0.3})
        h = np.pi / 2
        want = [[0.3, 1.1], [0.3, 1.1 + h], [0.3, 1.1 - h], [0.3 + h, 1.1], [0.3 - h, 1.1]]
        np.testing.assert_allclose(backend.angles, want, atol=1e-6)
