"""Quantum pooling: window reductions against numpy, configuration, errors and event loops."""

import asyncio

import numpy as np
import pytest

from lumenor.layers.quantum_core.dasmirel import QuantumPooling

from layer_threads import refuses_closed_loop, run_in_thread

SYNC_MESSAGE = "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead."


class TestConstruction:
    def test_defaults_and_config(self):
        p = QuantumPooling(8)
        assert (p.pool_size, p.output_qubits, p.executor, p.backend_instance) == (2, 4, None, None)
        assert list(p.get_config().items()) == [("n_qubits", 8), ("pool_size", 2), ("pooling_type", "measurement"),
                                                ("aggregation", "mean"), ("backend", "ionq"), ("output_qubits", 4)]
        assert p.get_config() is not p.get_config()

    def test_divisibility_and_zero(self):
        with pytest.raises(ValueError) as e:
            QuantumPooling(6, 4)
        assert str(e.value) == "n_qubits (6) must be divisible by pool_size (4)"
        with pytest.raises(ZeroDivisionError):
            QuantumPooling(6, 0)
        assert QuantumPooling(6, -2).output_qubits == -3

    @pytest.mark.parametrize("args,name", [((True,), "n_qubits"), ((8, 2.0), "pool_size"), ((8, 2, None), "pooling_type"),
                                           ((8, 2, "measurement", 1), "aggregation"), ((8, 2, "x", "mean", None), "backend")])
    def test_type_errors(self, args, name):
        with pytest.raises(TypeError, match=f"'{name}'"):
            QuantumPooling(*args)


class TestPooling:
    @pytest.mark.parametrize("agg,ref", [("mean", np.mean), ("max", np.max), ("sum", np.sum)])
    @pytest.mark.parametrize("kind", ["measurement", "partial_trace"])
    def test_reductions(self, agg, ref, kind):
        x = np.random.default_rng(0).normal(size=(4, 8))
        p = QuantumPooling(8, 2, kind, agg)
        out = p(x)
        np.testing.assert_array_equal(out, ref(x.reshape(4, 4, 2), axis=2))
        np.testing.assert_array_equal(p(x, training=True), out)
        np.testing.assert_array_equal(asyncio.run(p.call_async(x)), out)

    def test_width_governs_and_types(self):
        p = QuantumPooling(8, 2)
        assert p(np.ones((3, 6))).shape == (3, 3)
        ints = np.arange(8).reshape(1, 8)
        assert p(ints).dtype == np.float64
        p.aggregation = "max"
        assert p(ints).dtype == ints.dtype
        assert QuantumPooling(8, 2)(np.zeros((0, 8))).shape == (0, 4)

    def test_errors(self):
        p = QuantumPooling(8, 2)
        with pytest.raises(ValueError):
            p(np.ones((2, 7)))
        with pytest.raises(IndexError):
            p(np.ones(8))
        p.aggregation = "median"
        with pytest.raises(ValueError, match="^Unknown aggregation: median$"):
            p(np.ones((2, 8)))
        with pytest.raises(ValueError, match="reshape|size"):
            p(np.ones((2, 7)))
        bad = QuantumPooling(8, 2, "Measurement")
        with pytest.raises(ValueError, match="^Unknown pooling type: Measurement$"):
            bad(np.ones((2, 8)))


class TestEventLoops:
    def test_loop_created_once(self):
        p = QuantumPooling(4)

        def body():
            p(np.ones((1, 4)))
            loop = asyncio.get_event_loop_policy().get_event_loop()
            p(np.ones((1, 4)))
            assert asyncio.get_event_loop_policy().get_event_loop() is loop and not loop.is_closed()
            return True
        assert run_in_thread(body)

    def test_refused_inside_running_loop(self):
        p = QuantumPooling(4)

        async def inner():
            with pytest.raises(RuntimeError) as e:
                p(np.ones((1, 4)))
            return str(e.value)
        assert run_in_thread(lambda: asyncio.run(inner())) == SYNC_MESSAGE

    def test_closed_loop_not_replaced(self):
        p = QuantumPooling(4)
        assert refuses_closed_loop(lambda: p(np.ones((1, 4))))
