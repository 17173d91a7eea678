"""The classical decoding layer: scaling, the Glorot projection from numpy's stream, set/get weights."""

import numpy as np
import pytest

from lumenor.layers.classical_minimal.wormaldi import DecodingLayer


class TestScaling:
    def test_defaults(self):
        d = DecodingLayer()
        assert (d.output_dim, d.scaling, d._initialized, d.get_weights()) == (None, "expectation", True, None)
        np.testing.assert_array_equal(d(np.array([[-1.0, 0.0, 1.0, 3.0]])), [[0.0, 0.5, 1.0, 2.0]])
        np.testing.assert_array_equal(d(np.array([-1.0, 1.0])), [0.0, 1.0])

    def test_probability_and_none(self):
        np.testing.assert_array_equal(DecodingLayer(scaling="probability")(np.array([[-0.5, 0.3, 1.7]])),
                                      [[0.0, 0.3, 1.0]])
        x = np.ones((2, 3))
        assert DecodingLayer(scaling="none")(x) is x
        assert DecodingLayer()(np.arange(3).reshape(1, 3)).dtype == np.float64
        assert DecodingLayer()(np.ones((1, 2), dtype=np.float32)).dtype == np.float32

    def test_unknown_scaling_after_the_draw(self):
        d = DecodingLayer(3, "softmax")
        with pytest.raises(ValueError, match="^Unknown scaling: softmax$"):
            d(np.ones((2, 4)))
        assert d.get_weights().shape == (4, 3)


class TestProjection:
    def test_first_call_draws_glorot_normal(self):
        np.random.seed(9)
        d = DecodingLayer(output_dim=10)
        x = np.random.default_rng(0).uniform(-1, 1, size=(32, 8))
        out = d(x)
        np.random.seed(9)
        w = np.random.randn(8, 10) * np.sqrt(2.0 / 18)
        np.testing.assert_array_equal(d.get_weights(), w)
        np.testing.assert_allclose(out, ((x + 1) / 2) @ w)
        assert d(x).shape == (32, 10) and d.get_weights() is d.projection_weights
        np.testing.assert_array_equal(d.get_weights(), w)

    def test_one_dimensional_input_leaves_layer_unsettled(self):
        d = DecodingLayer(4)
        with pytest.raises(IndexError):
            d(np.ones(3))
        assert d._initialized is False and d.get_weights() is None

    def test_set_and_get_weights(self):
        d = DecodingLayer(10)
        w = np.ones((8, 10))
        d.set_weights(w)
        assert d.get_weights() is w
        np.testing.assert_allclose(d(np.zeros((2, 8))), np.full((2, 10), 4.0))
        d.set_weights(np.ones((5, 10)))
        assert d(np.zeros((1, 5))).shape == (1, 10)
        with pytest.raises(ValueError):
            d(np.zeros((1, 8)))

    @pytest.mark.parametrize("layer,weights,error,message", [
        (DecodingLayer(), np.ones((8, 3)), ValueError, "^Cannot set weights when output_dim is None$"),
        (DecodingLayer(10), np.ones((8, 3)), ValueError, r"^Expected weights shape \(\*, 10\), got \(8, 3\)$"),
        (DecodingLayer(10), np.ones(10), IndexError, None)])
    def test_set_weights_errors(self, layer, weights, error, message):
        with pytest.raises(error, match=message):
            layer.set_weights(weights)
        assert layer.get_weights() is None

    def test_sizes(self):
        assert DecodingLayer(10.7).output_dim == 10
        assert DecodingLayer(0)(np.ones((3, 4))).shape == (3, 0)
        with pytest.raises(ValueError):
            DecodingLayer(-2)(np.ones((3, 4)))
        with pytest.raises(ZeroDivisionError):
            DecodingLayer(-4)(np.ones((3, 4)))
        assert list(DecodingLayer(3).get_config().items()) == [("output_dim", 3), ("scaling", "expectation")]
        with pytest.raises(TypeError, match="scaling"):
            DecodingLayer(3, None)
        with pytest.raises(TypeError, match="output_dim"):
            DecodingLayer("3")
