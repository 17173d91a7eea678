// Gradient estimates of a TensorFlow forward function with respect to its parameter vector:
// simultaneous perturbation (SPSA), the parameter-shift rule and forward finite differences.
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <numbers>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Estimates the gradient of a Python callable, invoked as forward_fn(inputs, params), by
// evaluating it at moved copies of the parameters and dividing output differences by the size of
// the move. The perturbation estimator moves all parameters at once and needs two evaluations
// however many there are. The other two walk the first dimension of params one element at a time,
// costing 2n and n + 1 evaluations for n parameters. Steps are checked before the callable runs,
// and no state is kept between calls.
nb::handle tf() { return kit::import_cached("tensorflow"); }

/// The first dimension of `params`, which must be known.
Py_ssize_t length_of(nb::handle params) {
    nb::object dim = params.attr("shape")[nb::int_(0)];
    // The loops over parameters run in C++ and need a real count, which a traced function with an
    // unknown shape cannot give.
    if (dim.is_none())
        kit::raise_value_error("params must have a known first dimension");
    return nb::cast<Py_ssize_t>(dim);
}

/// A copy of `params` with element i replaced by element i + step.
nb::object shifted(nb::handle params, Py_ssize_t i, nb::handle step) {
    nb::object value = params[nb::int_(i)] + step;
    nb::handle t = tf();
    // For a vector, indices of shape [1, 1] pair with updates of shape [1], hence the nested tuple
    // and the one-element stack. The result is a new tensor, so params stays unmoved for the next
    // i.
    return t.attr("tensor_scatter_nd_update")(
        params, t.attr("constant")(nb::make_tuple(nb::make_tuple(nb::int_(i)))),
        t.attr("stack")(nb::make_tuple(value)));
}

/// A zero (or non-finite) step would turn every estimate into NaN or infinity.
void require_step(const char *name, double step) {
    // NaN compares unequal to 0.0, so isfinite has to catch it. Negative steps pass and turn the
    // forward difference into a backward one.
    if (step == 0.0 || !std::isfinite(step))
        kit::raise_value_error(std::string(name) + " must be finite and non-zero, got " +
                               kit::repr(nb::float_(step)));
}

nb::object spsa_gradient(kit::Any<"forward_fn"> forward_fn, kit::Any<"params"> params,
                         kit::Any<"inputs"> inputs, kit::Float<"epsilon", 0.01> epsilon) {
    require_step("epsilon", epsilon.value);
    nb::handle t = tf();
    nb::object p = params.object;
    nb::object u = t.attr("random").attr("uniform")(t.attr("shape")(p), "minval"_a = 0,
                                                    "maxval"_a = 1, "dtype"_a = p.attr("dtype"));
    nb::object delta = t.attr("where")(t.attr("less")(u, 0.5),
                                       t.attr("constant")(-1.0, "dtype"_a = t.attr("float32")),
                                       t.attr("constant")(1.0, "dtype"_a = t.attr("float32")));
    nb::object step = nb::float_(epsilon.value) * delta;
    nb::object out_plus = forward_fn.object(inputs.object, p + step);
    nb::object out_minus = forward_fn.object(inputs.object, p - step);
    // The divisor needs the same delta that moved the parameters. For f = θ² at θ = 1 with ε =
    // 0.01 and Δ = −1, the outputs are 0.9801 and 1.0201, and −0.04 / −0.02 = 2. Outputs of shape
    // [B, 1] broadcast against n signs to [B, n], so the mean over axis 0 leaves one value per
    // parameter.
    nb::object grad = (out_plus - out_minus) / (nb::float_(2 * epsilon.value) * delta);
    return t.attr("reduce_mean")(grad, "axis"_a = 0);
}

nb::object parameter_shift_gradient(kit::Any<"forward_fn"> forward_fn, kit::Any<"params"> params,
                                    kit::Any<"inputs"> inputs,
                                    kit::Float<"shift", std::numbers::pi / 2> shift) {
    // In double precision sin(π) is about 1.2e-16 rather than 0, so an exact comparison would let
    // a shift of π through to a vanishing divisor.
    if (!std::isfinite(shift.value) || std::abs(std::sin(shift.value)) < 1e-12)
        kit::raise_value_error("shift must be finite and not a multiple of pi, got " +
                               kit::repr(nb::float_(shift.value)));
    nb::handle t = tf();
    Py_ssize_t n = length_of(params.object);
    nb::object s = nb::float_(shift.value), neg = nb::float_(-shift.value);
    // (f(θ + s) − f(θ − s)) / (2 sin s) is the derivative of any f = a sin θ + b cos θ + c.
    nb::object divisor = nb::float_(2 * std::sin(shift.value));
    nb::list grads;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object plus = shifted(params.object, i, s), minus = shifted(params.object, i, neg);
        nb::object out_plus = forward_fn.object(inputs.object, plus);
        nb::object out_minus = forward_fn.object(inputs.object, minus);
        // For f = cos θ and s = π/2 the difference is −2 sin θ and the divisor 2, which gives the
        // exact derivative −sin θ.
        grads.append(t.attr("reduce_mean")((out_plus - out_minus) / divisor));
    }
    return t.attr("stack")(grads);
}

nb::object finite_difference_gradient(kit::Any<"forward_fn"> forward_fn, kit::Any<"params"> params,
                                      kit::Any<"inputs"> inputs,
                                      kit::Float<"epsilon", 1e-5> epsilon) {
    require_step("epsilon", epsilon.value);
    nb::handle t = tf();
    Py_ssize_t n = length_of(params.object);
    nb::object e = nb::float_(epsilon.value);
    // Evaluated once and shared by every quotient, so forward_fn has to be repeatable: noise
    // between calls would be divided by ε.
    nb::object base = forward_fn.object(inputs.object, params.object);
    nb::list grads;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object out = forward_fn.object(inputs.object, shifted(params.object, i, e));
        grads.append(t.attr("reduce_mean")((out - base) / e));
    }
    return t.attr("stack")(grads);
}

}  // namespace

LUMENOR_MODULE(m) {
    m.doc() = "SPSA, parameter-shift and finite-difference gradients of TensorFlow functions.";
    kit::import_cached("tensorflow");
    kit::import_cached("numpy");
    // Informational: parameter_shift_gradient takes its default from its own signature, so
    // assigning this attribute does not change it.
    m.attr("DEFAULT_SHIFT") = nb::float_(std::numbers::pi / 2);
    kit::def(
        m, "spsa_gradient", &spsa_gradient, kit::plain,
        "One simultaneous perturbation: mean over axis 0 of (f(θ+εΔ) − f(θ−εΔ)) / (2εΔ), Δ = ±1.");
    kit::def(m, "parameter_shift_gradient", &parameter_shift_gradient, kit::plain,
             "Per parameter, the mean of (f(θ+s·e_i) − f(θ−s·e_i)) / (2 sin s).");
    kit::def(m, "finite_difference_gradient", &finite_difference_gradient, kit::plain,
             "Per parameter, the mean of (f(θ+ε·e_i) − f(θ)) / ε.");
}
