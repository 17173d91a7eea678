"""SPSA, parameter-shift and finite-difference gradients of TensorFlow functions, against closed
forms."""

import math
import os

import numpy as np
import pytest

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import tensorflow as tf  # noqa: E402

from lumenor.tensorflow.valdresk import (finite_difference_gradient, parameter_shift_gradient,  # noqa: E402
                                         spsa_gradient)

THETA = tf.constant([0.3, -1.2, 2.0])
X = tf.zeros((4, 2))


class Counting:
    def __init__(self, f):
        self.f, self.calls = f, 0

    def __call__(self, inputs, params):
        self.calls += 1
        return self.f(inputs, params)


class TestSpsa:
    def test_linear_outputs_give_their_slopes(self):
        a = tf.constant([2.0, -3.0, 0.5])
        f = Counting(lambda x, p: tf.ones((4, 1)) * (a * p))
        g = spsa_gradient(f, THETA, X)
        assert g.shape == (3,) and f.calls == 2
        np.testing.assert_allclose(g.numpy(), a.numpy(), rtol=1e-3)

    def test_shapes_of_other_outputs(self):
        assert spsa_gradient(lambda x, p: p * 2.0, THETA, X).shape == ()
        f = lambda x, p: tf.reshape(tf.reduce_sum(p) * tf.ones(4), (4, 1))
        tf.random.set_seed(1)
        g = spsa_gradient(f, THETA, X, 0.1)
        assert g.shape == (3,) and np.allclose(np.abs(g.numpy()), 1.0, rtol=1e-3)

    def test_fresh_draw_each_call(self):
        f = lambda x, p: tf.reshape(tf.reduce_sum(p ** 2), (1, 1))
        draws = {tuple(np.sign(spsa_gradient(f, tf.ones(8), X).numpy())) for _ in range(6)}
        assert len(draws) > 1


class TestParameterShift:
    @pytest.mark.parametrize("shift", [math.pi / 2, math.pi / 4, 0.3])
    def test_sum_of_sines_gives_cosines(self, shift):
        f = Counting(lambda x, p: tf.reduce_sum(tf.sin(p)))
        g = parameter_shift_gradient(f, THETA, X, shift)
        np.testing.assert_allclose(g.numpy(), np.cos(THETA.numpy()), atol=1e-5)
        assert f.calls == 6

    def test_vector_output_is_averaged(self):
        g = parameter_shift_gradient(lambda x, p: tf.sin(p), THETA, X)
        np.testing.assert_allclose(g.numpy(), np.cos(THETA.numpy()) / 3, atol=1e-6)

    def test_params_unchanged(self):
        p = tf.Variable([0.1, 0.2])
        parameter_shift_gradient(lambda x, q: tf.reduce_sum(q), tf.convert_to_tensor(p), X)
        assert p.numpy().tolist() == pytest.approx([0.1, 0.2])


class TestFiniteDifference:
    def test_squares(self):
        f = Counting(lambda x, p: tf.reduce_sum(tf.cast(p, tf.float64) ** 2))
        p = tf.constant([0.5, -1.0, 2.0], dtype=tf.float64)
        g = finite_difference_gradient(f, p, X, 1e-4)
        np.testing.assert_allclose(g.numpy(), 2 * p.numpy() + 1e-4, atol=1e-8)
        assert f.calls == 4


def test_empty_params_give_an_empty_gradient():
    f = Counting(lambda x, p: tf.constant(1.0))
    for fn in (parameter_shift_gradient, finite_difference_gradient):
        g = fn(f, tf.zeros((0,)), X)
        assert g.shape == (0,) and g.dtype == tf.float32
    assert f.calls == 1  # the finite difference's base evaluation


@pytest.mark.parametrize("fn, name", [(spsa_gradient, "epsilon"), (parameter_shift_gradient, "shift"),
                                      (finite_difference_gradient, "epsilon")])
def test_step_must_be_a_number(fn, name):
    f = Counting(lambda x, p: p)
    with pytest.raises(TypeError):
        fn(f, THETA, X, **{name: "big"})
    assert f.calls == 0


@pytest.mark.parametrize("fn, name, value", [(spsa_gradient, "epsilon", 0.0), (finite_difference_gradient, "epsilon", 0),
                                             (parameter_shift_gradient, "shift", 0.0),
                                             (parameter_shift_gradient, "shift", float("nan"))])
def test_degenerate_step_refused(fn, name, value):
    # The quotient would be 0/0 (NaN) for every parameter.
    f = Counting(lambda x, p: p)
    with pytest.raises(ValueError, match=f"{name} must be finite"):
        fn(f, THETA, X, **{name: value})
    assert f.calls == 0


def test_errors_of_the_forward_function_propagate():
    def broken(x, p):
        raise KeyError("inside")
    with pytest.raises(KeyError, match="inside"):
        parameter_shift_gradient(broken, THETA, X)
