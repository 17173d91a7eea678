"""QuantumDense: the Keras quantum layer with bias and activation."""

import os

import numpy as np
import pytest

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import keras  # noqa: E402
import tensorflow as tf  # noqa: E402

from lumenor.tensorflow.cordavel import QuantumLayer  # noqa: E402
from lumenor.tensorflow.xenbrith import QuantumDense  # noqa: E402


def test_defaults():
    layer = QuantumDense(n_qubits=7)
    assert isinstance(layer, QuantumLayer) and layer.units == 21 and layer.n_layers == 2
    out = layer(np.random.rand(32, 8).astype("float32"))
    assert out.shape == (32, 21) and layer.units == 21
    assert [w.name for w in layer.trainable_weights] == ["quantum_params"]
    assert layer.quantum_params.shape == (28,) and layer.bias is None


def test_bias_activation_and_base_output():
    layer = QuantumDense(n_qubits=2, use_bias=True, n_layers=1)
    x = np.random.rand(4, 4).astype("float32")
    out = layer(x)
    assert [w.name for w in layer.trainable_weights] == ["quantum_params", "bias"]
    assert layer.bias.shape == (6,) and np.all(layer.bias.numpy() == 0)
    base = QuantumLayer.call(layer, tf.constant(x))
    np.testing.assert_allclose(out.numpy(), base.numpy(), atol=1e-6)
    layer.bias.assign(np.full(6, 0.5, "float32"))
    np.testing.assert_allclose(layer(x).numpy(), base.numpy() + 0.5, atol=1e-6)
    relu = QuantumDense(n_qubits=2, activation="relu")
    assert np.all(relu(x).numpy() >= 0)


def test_bias_receives_exact_gradient():
    layer = QuantumDense(n_qubits=2, use_bias=True, activation="tanh", n_layers=1)
    x = tf.constant(np.random.rand(3, 4).astype("float32"))
    with tf.GradientTape() as tape:
        out = layer(x)
        loss = tf.reduce_sum(out)
    g_bias = tape.gradient(loss, layer.bias)
    np.testing.assert_allclose(g_bias.numpy(), np.sum(1 - out.numpy() ** 2, axis=0), rtol=1e-5)


def test_config_round_trip_and_passed_keywords():
    layer = QuantumDense(n_qubits=3, async_execution=False, spsa_epsilon=0.05, activation="relu", use_bias=True)
    config = layer.get_config()
    for key in ("n_qubits", "n_layers", "backend", "shots", "gradient_method", "spsa_epsilon", "async_execution",
                "activation", "use_bias"):
        assert key in config
    assert (config["spsa_epsilon"], config["async_execution"], config["activation"]) == (0.05, False, "relu")
    again = QuantumDense(**config)
    assert again.get_config() == config and again.units == 9


@pytest.mark.parametrize("kwargs, error", [
    ({"n_qubits": 2, "activation": "no-such-activation"}, ValueError),
    ({"n_qubits": 2.0}, TypeError),
    ({"n_qubits": 2, "backend": 3}, TypeError),
])
def test_constructor_errors(kwargs, error):
    with pytest.raises(error):
        QuantumDense(**kwargs)


def test_in_a_model():
    keras.utils.set_random_seed(2)
    model = keras.Sequential([keras.Input((4,)), QuantumDense(2, n_layers=1, use_bias=True), keras.layers.Dense(1)])
    model.compile(optimizer=keras.optimizers.Adam(0.05), loss="mse")
    x = np.random.rand(16, 4).astype("float32")
    losses = model.fit(x, x[:, :1] * 2 - 1, epochs=8, batch_size=16, verbose=0).history["loss"]
    assert losses[-1] < losses[0]


def test_saved_model_loads_and_copies_without_custom_objects(tmp_path):
    import copy

    keras.utils.set_random_seed(6)
    model = keras.Sequential([keras.Input((4,)), QuantumDense(2, n_layers=1, activation="tanh", use_bias=True,
                                                                 name="dense_q")])
    model.get_layer("dense_q").bias.assign([0.1, -0.2, 0.3, 0.0, 0.5, -0.5])
    x = np.random.default_rng(3).uniform(-1, 1, size=(3, 4)).astype("float32")
    expected = model(x).numpy()
    path = str(tmp_path / "dense.keras")
    model.save(path)
    for other in (keras.models.load_model(path), copy.deepcopy(model)):
        layer = other.get_layer("dense_q")
        assert type(layer) is QuantumDense and layer.get_config() == model.get_layer("dense_q").get_config()
        np.testing.assert_allclose(other(x).numpy(), expected, atol=1e-6)
    assert keras.saving.get_registered_name(QuantumDense) == "lumenor>QuantumDense"
