"""The PyTorch quantum layer of lumenor.torch.cordavel: exact X, Y and Z expectations and exact
angle gradients, against PennyLane's default.qubit on the same circuit."""

import math

import numpy as np
import pennylane as qml
import pytest
import torch

from lumenor.torch.cordavel import QuantumLayer

from layer_reference import layer_circuit


def reference(n, layers):
    """The layer's circuit in PennyLane: amplitude embedding (normalised, zero-padded, wire 0
    the most significant), then RY/RZ on every wire and CNOTs between all pairs per layer."""
    dev = qml.device("default.qubit", wires=n)

    @qml.qnode(dev, interface="torch", diff_method="backprop")
    def circuit(row, theta):
        return layer_circuit(row, theta, n, layers)

    def run(x, theta):
        rows = []
        for row in x:
            fitted = torch.zeros(2 ** n, dtype=torch.float64)
            m = min(len(row), 2 ** n)
            fitted[:m] = row[:m]
            rows.append(torch.stack(list(circuit(fitted, theta))))
        return torch.stack(rows)

    return run


@pytest.mark.parametrize("n, layers, features", [(1, 1, 2), (2, 1, 3), (3, 2, 8), (3, 1, 11)])
def test_outputs_and_gradients_equal_pennylane(n, layers, features):
    torch.manual_seed(n + features)
    layer = QuantumLayer(n_qubits=n, n_layers=layers)
    x = torch.rand(4, features) - 0.3
    out = layer(x)
    assert out.shape == (4, 3 * n) and out.dtype == torch.float32
    weights = torch.randn(4, 3 * n)
    (out * weights).sum().backward()

    theta = layer.quantum_params.detach().double().requires_grad_(True)
    want = reference(n, layers)(x.double(), theta)
    np.testing.assert_allclose(out.detach().numpy(), want.detach().numpy(), atol=1e-5)
    (want * weights.double()).sum().backward()
    np.testing.assert_allclose(layer.quantum_params.grad.numpy(), theta.grad.numpy(), atol=1e-4)


def test_parameters_and_float64():
    torch.manual_seed(1)
    layer = QuantumLayer(n_qubits=4, n_layers=2)
    assert [name for name, _ in layer.named_parameters()] == ["quantum_params"]
    p = layer.quantum_params
    assert p.shape == (16,) and bool(((p >= 0) & (p < 2 * math.pi)).all())
    assert (layer.n_qubits, layer.n_layers, layer.backend, layer.shots) == (4, 2, "simulator", 1024)
    layer.double()
    out = layer(torch.rand(2, 16, dtype=torch.float64))
    out.sum().backward()
    assert out.dtype == torch.float64 and layer.quantum_params.grad.dtype == torch.float64


def test_inputs_receive_no_gradient():
    layer = QuantumLayer(n_qubits=2)
    x = torch.rand(3, 4, requires_grad=True)
    layer(x).sum().backward()
    assert x.grad is None and layer.quantum_params.grad is not None


@pytest.mark.parametrize("kwargs, error, message", [
    ({"n_qubits": 0}, ValueError, "n_qubits must be between 1 and 24, got 0"),
    ({"n_qubits": 2, "n_layers": -1}, ValueError, "n_layers must be between 0 and 10000, got -1"),
    ({"n_qubits": 2, "backend": "ionq"}, ValueError, "Unknown backend: ionq"),
    ({"n_qubits": "2"}, TypeError, r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"),
    ({}, TypeError, "missing 1 required positional argument: 'n_qubits'"),
])
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        QuantumLayer(**kwargs)


@pytest.mark.parametrize("x, error, message", [
    (torch.rand(4), ValueError, r"expects inputs of shape \(batch, features\)"),
    (torch.tensor([[1.0, 2.0], [0.0, 0.0]]), ValueError, "Input row 1 encodes no state"),
    (torch.tensor([[1.0, float("nan")]]), ValueError, "Input row 0 holds a value that is not finite"),
    ([[1.0, 2.0]], TypeError, "expects a torch.Tensor"),
])
def test_bad_inputs(x, error, message):
    with pytest.raises(error, match=message):
        QuantumLayer(n_qubits=1)(x)


def test_empty_batch_and_zero_layers():
    layer = QuantumLayer(n_qubits=2, n_layers=0)
    assert layer.quantum_params.shape == (0,)
    out = layer(torch.tensor([[0.0, 1.0]]))  # |01>: qubit 1 flipped
    np.testing.assert_allclose(out.detach().numpy(), [[0, 0, 0, 0, 1, -1]], atol=1e-7)
    assert QuantumLayer(n_qubits=2)(torch.zeros(0, 4)).shape == (0, 6)


class TestWholeModelCopies:
    """A model holding the layer survives deepcopy, pickling, torch.save/torch.load and the
    package's ModelCheckpoint; state_dict keeps its keys."""

    @staticmethod
    def model():
        from lumenor.torch.arkvellin import QuantumLinear

        torch.manual_seed(3)
        return torch.nn.Sequential(QuantumLayer(n_qubits=2, n_layers=2), torch.nn.Linear(6, 4),
                                   QuantumLinear(2, n_layers=1, bias=True))

    def test_copies_compute_what_the_original_does(self, tmp_path):
        import copy
        import pickle

        model = self.model()
        x = torch.rand(5, 4, dtype=torch.float64).float()
        expected = model(x)
        path = tmp_path / "model.pt"
        torch.save(model, path)
        copies = [copy.deepcopy(model), pickle.loads(pickle.dumps(model)), torch.load(path, weights_only=False)]
        for c in copies:
            assert c is not model and c[0]._engine is not model[0]._engine
            assert torch.equal(c(x), expected)
            assert list(c.state_dict()) == list(model.state_dict())
        # The copy is independent: training it leaves the original as it was.
        copies[0][0].quantum_params.data += 1.0
        assert not torch.equal(copies[0](x), expected) and torch.equal(model(x), expected)
        # Gradients flow through a loaded layer as through the original.
        out = copies[2](x).sum()
        out.backward()
        assert copies[2][0].quantum_params.grad is not None

    def test_state_dict_is_unchanged(self):
        layer = QuantumLayer(n_qubits=3, n_layers=2)
        assert list(layer.state_dict()) == ["quantum_params"]
        fresh = QuantumLayer(n_qubits=3, n_layers=2)
        fresh.load_state_dict(layer.state_dict())
        x = torch.rand(4, 8)
        assert torch.equal(fresh(x), layer(x))

    def test_model_checkpoint_writes_the_model(self, tmp_path, caplog):
        import pickle

        from lumenor.ml.callbacks import ModelCheckpoint

        model = self.model()
        checkpoint = ModelCheckpoint(str(tmp_path / "ckpt_{epoch}.pkl"), monitor="loss", verbose=False)
        checkpoint.on_epoch_end(1, {"loss": 0.5, "model": model})
        assert not [r for r in caplog.records if r.levelname == "ERROR"]
        with open(tmp_path / "ckpt_1.pkl", "rb") as f:
            saved = pickle.load(f)
        x = torch.rand(3, 4)
        assert saved["metrics"] == {"loss": 0.5} and torch.equal(saved["model"](x), model(x))

    @pytest.mark.parametrize("state, message", [
        ({"n_layers": 1}, "no 'n_qubits'"),
        ({"n_qubits": 99, "n_layers": 1}, "out of range"),
    ])
    def test_bad_state_is_refused(self, state, message):
        layer = QuantumLayer(n_qubits=2)
        with pytest.raises(ValueError, match=message):
            layer.__setstate__(state)


def test_dropped_features_are_warned_once_per_layer():
    import warnings

    message = "QuantumLayer of 2 qubits encodes 4 features; inputs of 7 features lose the last 3"
    torch.manual_seed(0)
    x = torch.rand(3, 7, dtype=torch.float64)
    layer = QuantumLayer(n_qubits=2, n_layers=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = layer(x)
        layer(x)
        QuantumLayer(n_qubits=2, n_layers=1)(x)
        layer(x[:, :4])
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert texts == [message, message]
    # The encoding keeps the first four features, scaled to unit length.
    np.testing.assert_allclose(out.detach().numpy(), layer(x[:, :4]).detach().numpy(), atol=1e-6)
