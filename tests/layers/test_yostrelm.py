"""The classical encoding layer: normalisation and width against numpy, warnings, identities."""

import warnings

import numpy as np
import pytest

from lumenor.layers.classical_minimal.yostrelm import EncodingLayer


def quiet(*args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return EncodingLayer(*args, **kw)


class TestEncoding:
    def test_l2_pads(self):
        out = EncodingLayer(4)(np.array([[3.0, 4.0], [0.0, 0.0]]))
        np.testing.assert_array_equal(out, [[3 / 5.00000001, 4 / 5.00000001, 0, 0], [0, 0, 0, 0]])

    def test_l1_keeps_shape(self):
        out = EncodingLayer(2, "l1")(np.array([[1.0, -3.0]]))
        np.testing.assert_array_equal(out, [[1 / 4.00000001, -3 / 4.00000001]])

    def test_truncation_after_normalisation(self):
        x = np.random.default_rng(1).normal(size=(3, 6))
        out = EncodingLayer(4)(x)
        np.testing.assert_allclose(out, (x / (np.linalg.norm(x, axis=1, keepdims=True) + 1e-8))[:, :4])
        assert np.all(np.linalg.norm(out, axis=1) < 1)

    def test_padding_value_and_dtype(self):
        out = quiet(8, padding_value=-1.0)(np.ones((2, 3)))
        assert np.all(out[:, 3:] == -1.0)
        ints = quiet(6, "none", 0.5)(np.arange(4).reshape(1, 4))
        assert ints.dtype == np.arange(1).dtype and list(ints[0, 4:]) == [0, 0]

    def test_none_shares_memory(self):
        x = np.ones((2, 4))
        assert EncodingLayer(4, "none")(x) is x
        wide = np.ones((2, 8))
        assert np.shares_memory(EncodingLayer(4, "none")(wide), wide)

    def test_zero_width_and_errors(self):
        assert EncodingLayer(0)(np.ones((3, 2))).shape == (3, 0)
        with pytest.raises(ValueError, match="^Unknown normalization: L2$"):
            EncodingLayer(4, "L2")(np.ones((1, 4)))
        with pytest.raises(Exception):
            EncodingLayer(4)(np.ones(4))
        with pytest.raises(ValueError, match="target_dim"):
            EncodingLayer(-2)(np.ones((1, 4)))


class TestConstruction:
    def test_power_of_two_warning(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            EncodingLayer(256)
            EncodingLayer(0)
        with pytest.warns(UserWarning) as w:
            EncodingLayer(100)
        assert str(w[0].message) == "target_dim=100 is not a power of 2. This may not align with qubit requirements."

    def test_config_and_kwargs(self):
        layer = EncodingLayer(8, "l1", 0.5, name="enc")
        assert layer.get_config() == {"target_dim": 8, "normalization": "l1", "padding_value": 0.5}
        assert list(layer.get_config()) == ["target_dim", "normalization", "padding_value"]
        assert EncodingLayer(4.9).target_dim == 4 and type(EncodingLayer(2, padding_value=1).padding_value) is float

    @pytest.mark.parametrize("kwargs,name", [({"target_dim": "4"}, "target_dim"), ({"target_dim": 4, "normalization": 2},
                                             "normalization")])
    def test_type_errors(self, kwargs, name):
        with pytest.raises(TypeError, match=name):
            EncodingLayer(**kwargs)
        with pytest.raises(TypeError):
            EncodingLayer(4, padding_value="x")
