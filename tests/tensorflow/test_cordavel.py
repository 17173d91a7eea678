"""The Keras quantum layer, run for real in TensorFlow and Keras: exact outputs, the SPSA
gradient, training through model.fit on every path, event loops and clean-up."""

import asyncio
import gc
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import keras  # noqa: E402
import tensorflow as tf  # noqa: E402

from lumenor.tensorflow.cordavel import QuantumLayer  # noqa: E402

from layer_reference import layer_expectations  # noqa: E402


def built(**kw):
    layer = QuantumLayer(**kw)
    layer.build((None, 4))
    return layer


class TestForward:
    @pytest.mark.parametrize("asynchronous", [True, False])
    def test_outputs_equal_exact_expectations(self, asynchronous):
        layer = QuantumLayer(n_qubits=2, n_layers=2, async_execution=asynchronous)
        x = np.random.default_rng(1).uniform(-1, 1, size=(5, 3)).astype("float32")
        out = layer(x)
        assert out.shape == (5, 6) and out.dtype == tf.float32
        want = layer_expectations(x, layer.quantum_params.numpy(), 2, 2)
        np.testing.assert_allclose(out.numpy(), want, atol=1e-5)
        assert (layer.executor is None) is (not asynchronous)

    def test_weight_and_shapes(self):
        layer = QuantumLayer(n_qubits=4, n_layers=2)
        out = layer(np.random.rand(32, 16).astype("float32"))
        assert out.shape == (32, 12)
        w = layer.quantum_params
        assert w.name == "quantum_params" and w.shape == (16,) and w.dtype == "float32"
        assert np.all((w.numpy() >= 0) & (w.numpy() <= 2 * math.pi))
        assert [v.name for v in layer.trainable_weights] == ["quantum_params"]
        assert built(n_qubits=3).quantum_params.shape == (6,)

    @pytest.mark.parametrize("asynchronous", [True, False])
    def test_empty_batch(self, asynchronous):
        out = QuantumLayer(n_qubits=2, async_execution=asynchronous)(np.zeros((0, 4), "float32"))
        assert out.shape == (0, 6) and out.dtype == tf.float32

    def test_weight_reaches_extractor(self):
        layer = built(n_qubits=2)
        layer.quantum_params.assign([0.1, 0.2, 0.3, 0.4])
        layer(np.ones((1, 4), "float32"))
        assert list(layer.quantum_extractor.pqc.parameters.values()) == pytest.approx([0.1, 0.2, 0.3, 0.4])


class TestGradient:
    def test_spsa_magnitudes_and_no_input_gradient(self):
        tf.random.set_seed(3)
        layer = built(n_qubits=2, spsa_epsilon=0.05, gradient_method="parameter_shift")
        x = tf.constant(np.random.rand(3, 4).astype("float32"))
        with tf.GradientTape(persistent=True) as tape:
            tape.watch(x)
            loss = tf.reduce_sum(layer(x) * tf.constant([[1.0, 0, 0, 0, 0, -2.0]]))
        grad = tape.gradient(loss, layer.quantum_params)
        assert tape.gradient(loss, x) is None
        mags = np.abs(grad.numpy())
        assert mags.shape == (4,) and np.allclose(mags, mags[0]) and mags[0] > 0

    def test_spsa_estimate_formula(self):
        layer = built(n_qubits=2, spsa_epsilon=0.1)
        x = tf.constant(np.random.rand(2, 4).astype("float32"))
        params = tf.convert_to_tensor(layer.quantum_params)
        dy = tf.ones((2, 6))
        tf.random.set_seed(5)
        grad = layer._spsa_gradient(x, params, dy).numpy()
        tf.random.set_seed(5)
        u = tf.random.uniform(tf.shape(params), 0, 1, dtype=tf.float32)
        delta = np.where(u.numpy() < 0.5, -1.0, 1.0)
        p = params.numpy()
        plus = layer_expectations(x.numpy(), p + 0.1 * delta, 2, 1)
        minus = layer_expectations(x.numpy(), p - 0.1 * delta, 2, 1)
        np.testing.assert_allclose(grad, (plus - minus).sum() / (0.2 * delta), rtol=1e-3, atol=1e-4)
        assert np.all(layer._spsa_gradient(x, params, tf.zeros((2, 6))).numpy() == 0)


@pytest.mark.parametrize("eager", [False, True], ids=["graph", "eager"])
@pytest.mark.parametrize("asynchronous", [True, False], ids=["async", "sync"])
def test_fit_loss_falls(eager, asynchronous):
    keras.utils.set_random_seed(7)
    x = np.random.rand(16, 4).astype("float32")
    model = keras.Sequential([keras.Input((4,)), QuantumLayer(2, 2, async_execution=asynchronous, spsa_epsilon=0.05)])
    target = np.tile(np.array([[0.6, -0.4, 0.2, 0.5, -0.1, 0.3]], "float32"), (16, 1))
    model.compile(optimizer=keras.optimizers.Adam(0.05), loss="mse", run_eagerly=eager)
    history = model.fit(x, target, epochs=10, batch_size=16, verbose=0)
    losses = history.history["loss"]
    assert losses[-1] < 0.85 * losses[0]
    assert sum(b < a for a, b in zip(losses, losses[1:])) >= 7


class TestEventLoops:
    def test_thread_loop_unchanged_and_layer_loop_kept(self):
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        try:
            layer = built(n_qubits=2)
            for _ in range(3):
                layer(np.random.rand(2, 4).astype("float32"))
            assert asyncio.get_event_loop() is loop and not loop.is_closed()
            worker = layer.executor._worker_task
            assert worker is not None and not worker.done()
        finally:
            asyncio.set_event_loop(None)
            loop.close()

    @pytest.mark.parametrize("asynchronous", [True, False])
    def test_passes_on_changing_threads_never_hang(self, asynchronous):
        layer = built(n_qubits=2, async_execution=asynchronous)
        x, p = np.random.rand(2, 4).astype("float32"), layer.quantum_params.numpy()
        results = []

        def one_pass():
            results.append(layer._numpy_forward(x, p))

        for _ in range(3):
            t = threading.Thread(target=one_pass)
            t.start()
            t.join(timeout=30)
            assert not t.is_alive(), "a pass waited on a worker of another thread's loop"
        one_pass()
        assert len(results) == 4 and all(np.array_equal(r, results[0]) for r in results)

    @pytest.mark.parametrize("asynchronous", [True, False])
    def test_eager_call_inside_a_running_loop(self, asynchronous):
        # A notebook cell runs in the kernel's event loop: layer(x) and model(x) work there and
        # give what they give in a script.
        layer = QuantumLayer(n_qubits=2, n_layers=2, async_execution=asynchronous)
        model = keras.Sequential([keras.Input((3,)), layer])
        x = np.random.default_rng(4).uniform(-1, 1, size=(4, 3)).astype("float32")
        in_script = layer(x).numpy()

        async def cell():
            return layer(x).numpy(), model(x).numpy()

        by_layer, by_model = asyncio.run(cell())
        want = layer_expectations(x, layer.quantum_params.numpy(), 2, 2)
        np.testing.assert_allclose(by_layer, want, atol=1e-5)
        assert np.array_equal(by_layer, in_script) and np.array_equal(by_model, in_script)
        assert np.array_equal(layer(x).numpy(), in_script)  # and again outside the loop

    @pytest.mark.parametrize("asynchronous", [True, False])
    def test_failed_pass_says_why(self, asynchronous):
        layer = QuantumLayer(n_qubits=2, async_execution=asynchronous)
        x = np.array([[0.5, 0.1, 0.0, 0.2], [0.0, 0.0, 0.0, 0.0]], "float32")
        with pytest.raises(Exception, match="data row is all zeros"):
            layer(x)

    def test_layer_gone_closes_loop_and_stops_executor(self):
        layer = built(n_qubits=2)
        layer(np.random.rand(2, 4).astype("float32"))
        runtime, executor = layer._pass_runtime, layer.executor
        del layer
        gc.collect()
        assert runtime.loop.is_closed() and executor._running is False

    def test_nothing_pending_at_exit(self):
        script = ("import os; os.environ['TF_CPP_MIN_LOG_LEVEL'] = '3'\n"
                  "import numpy as np, keras\n"
                  "from lumenor.tensorflow.cordavel import QuantumLayer\n"
                  "for a in (True, False):\n"
                  "    m = keras.Sequential([keras.Input((4,)), QuantumLayer(2, async_execution=a)])\n"
                  "    m.compile(optimizer='adam', loss='mse')\n"
                  "    m.fit(np.random.rand(8, 4), np.random.rand(8, 6), epochs=2, batch_size=4, verbose=0)\n"
                  "print('done')\n")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=240, env=env)
        assert done.returncode == 0, done.stderr[-2000:]
        assert "done" in done.stdout
        assert "Task was destroyed" not in done.stderr and "never awaited" not in done.stderr


class TestConfiguration:
    def test_config_round_trip(self):
        layer = QuantumLayer(3, 2, "simulator", 100, "parameter_shift", 0.2, False, name="q")
        config = layer.get_config()
        settings = {k: config[k] for k in ("n_qubits", "n_layers", "backend", "shots", "gradient_method",
                                           "spsa_epsilon", "async_execution")}
        assert settings == {"n_qubits": 3, "n_layers": 2, "backend": "simulator", "shots": 100,
                            "gradient_method": "parameter_shift", "spsa_epsilon": 0.2, "async_execution": False}
        assert "backend_name" not in config and config["name"] == "q"
        again = QuantumLayer(**config)
        assert again.get_config() == config and not again.built

    @pytest.mark.parametrize("asynchronous", [True, False])
    def test_saved_model_loads_and_copies_without_custom_objects(self, tmp_path, asynchronous):
        import copy

        keras.utils.set_random_seed(5)
        model = keras.Sequential([keras.Input((4,)), QuantumLayer(2, 2, async_execution=asynchronous, name="q"),
                                  keras.layers.Dense(2)])
        x = np.random.default_rng(2).uniform(-1, 1, size=(3, 4)).astype("float32")
        expected = model(x).numpy()
        path = str(tmp_path / "model.keras")
        model.save(path)
        loaded = keras.models.load_model(path)
        copied = copy.deepcopy(model)
        for other in (loaded, copied):
            layer = other.get_layer("q")
            assert type(layer) is QuantumLayer and layer.get_config() == model.get_layer("q").get_config()
            np.testing.assert_allclose(other(x).numpy(), expected, atol=1e-6)
        assert keras.saving.get_registered_name(QuantumLayer) == "lumenor>QuantumLayer"

    @pytest.mark.parametrize("kwargs, message", [
        ({"n_qubits": True}, r"Argument 'n_qubits' has incorrect type \(expected int, got bool\)"),
        ({"n_qubits": 2, "shots": 1.5}, r"Argument 'shots' has incorrect type \(expected int, got float\)"),
        ({"n_qubits": 2, "backend": None}, r"Argument 'backend' has incorrect type \(expected str, got NoneType\)"),
        ({"n_qubits": 2, "spsa_epsilon": "x"}, "must be real number"),
        ({}, "missing 1 required positional argument: 'n_qubits'"),
    ])
    def test_constructor_type_errors(self, kwargs, message):
        with pytest.raises(TypeError, match=message):
            QuantumLayer(**kwargs)

    @pytest.mark.parametrize("eps", [0.0, float("inf")])
    def test_degenerate_epsilon_refused(self, eps):
        with pytest.raises(ValueError, match="spsa_epsilon must be finite and non-zero"):
            QuantumLayer(2, spsa_epsilon=eps)

    def test_unknown_backend_at_build(self):
        layer = QuantumLayer(2, backend="nowhere")
        with pytest.raises(ValueError, match="Unknown backend: nowhere"):
            layer.build((None, 4))
        assert not layer.built


class TestDroppedFeatures:
    """Features beyond the 2**n_qubits amplitudes are dropped as before, and said once per layer."""

    MESSAGE = "QuantumLayer of 2 qubits encodes 4 features; inputs of 7 features lose the last 3"

    def test_warned_once_per_layer(self):
        import warnings

        x = np.random.default_rng(3).uniform(-1, 1, size=(3, 7)).astype("float32")
        layer = QuantumLayer(n_qubits=2, n_layers=1)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = layer(x)
            layer(x)
            QuantumLayer(n_qubits=2, n_layers=1)(x)
            QuantumLayer(n_qubits=2, n_layers=1)(x[:, :4])
        texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
        assert texts.count(self.MESSAGE) == 2 and all("features lose" not in t or t == self.MESSAGE for t in texts)
        want = layer_expectations(x, layer.quantum_params.numpy(), 2, 1)
        np.testing.assert_allclose(out.numpy(), want, atol=1e-5)
