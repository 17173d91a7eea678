"""QuantumLinear on the PyTorch quantum layer: output width, bias, argument kinds, training."""

import pytest
import torch

from lumenor.torch.arkvellin import QuantumLinear
from lumenor.torch.cordavel import QuantumLayer


def test_defaults_without_bias():
    layer = QuantumLinear(n_qubits=7)
    assert isinstance(layer, QuantumLayer) and isinstance(layer, torch.nn.Module)
    assert layer.out_features == 21 and layer.bias is None and layer.use_bias is False
    assert "bias" in layer._parameters and [n for n, _ in layer.named_parameters()] == ["quantum_params"]
    assert (layer.n_qubits, layer.n_layers, layer.backend, layer.shots) == (7, 2, "simulator", 1024)


def test_bias_starts_at_zero_and_trains():
    torch.manual_seed(3)
    layer = QuantumLinear(4, bias=True)
    assert layer.out_features == 12 and layer.bias.requires_grad and layer.bias.tolist() == [0.0] * 12
    x = torch.rand(5, 16)
    base = QuantumLayer.forward(layer, x)
    assert torch.equal(layer(x), base)
    layer(x).sum().backward()
    assert layer.bias.grad.tolist() == [5.0] * 12


@pytest.mark.parametrize("value, expected", [(1, True), ("yes", True), (0, False), ("", False)])
def test_bias_truthiness(value, expected):
    assert QuantumLinear(2, bias=value).use_bias is expected


def test_number_arguments():
    layer = QuantumLinear(3.9)
    assert layer.n_qubits == 3 and layer.out_features == 9
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
        QuantumLinear("3")
    with pytest.raises(TypeError, match=r"Argument 'backend' has incorrect type \(expected str, got int\)"):
        QuantumLinear(2, backend=1)


def test_bias_switched_on_later_fails():
    layer = QuantumLinear(2)
    layer.use_bias = True
    with pytest.raises(TypeError):
        layer(torch.rand(1, 4))


def test_training_loop_loss_falls():
    torch.manual_seed(0)
    model = torch.nn.Sequential(QuantumLinear(3, n_layers=2, bias=True), torch.nn.Linear(9, 1))
    x = torch.rand(16, 8)
    y = torch.sin(3 * x[:, :1])
    opt = torch.optim.Adam(model.parameters(), lr=0.05)
    losses = []
    for _ in range(40):
        opt.zero_grad()
        loss = torch.nn.functional.mse_loss(model(x), y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < 0.5 * losses[0]
