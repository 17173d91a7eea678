// One-qubit gate algebra over the core gate kinds: the 2×2 matrix of a one-qubit kind, products
// of 2×2 matrices, and the one core gate (kind and parameter) equal to a 2×2 unitary up to a
// global phase, when there is one.
#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>

#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/types.hpp"
#include "lumenor/core/unitary.hpp"

namespace lumenor::core {

/// Kinds that act on one qubit and have a 2×2 matrix here.
constexpr bool is_one_qubit_kind(GateKind k) {
    switch (k) {
    case GateKind::H:
    case GateKind::X:
    case GateKind::Y:
    case GateKind::Z:
    case GateKind::S:
    case GateKind::T:
    case GateKind::SX:
    case GateKind::RX:
    case GateKind::RY:
    case GateKind::RZ:
    case GateKind::GPI:
    case GateKind::GPI2:
        return true;
    default:
        return false;
    }
}

/// Kinds whose matrix takes a parameter: the angle of RX, RY, RZ, the phase φ of GPI, GPI2.
constexpr bool takes_parameter(GateKind k) {
    return k == GateKind::RX || k == GateKind::RY || k == GateKind::RZ || k == GateKind::GPI ||
           k == GateKind::GPI2;
}

/// The matrix of a one-qubit kind (`is_one_qubit_kind`); `param` is ignored by the fixed kinds.
inline Mat2<double> one_qubit_matrix(GateKind k, double param = 0.0) {
    switch (k) {
    case GateKind::H:
        return gates::H<double>();
    case GateKind::X:
        return gates::X<double>();
    case GateKind::Y:
        return gates::Y<double>();
    case GateKind::Z:
        return gates::Z<double>();
    case GateKind::S:
        return gates::S<double>();
    case GateKind::T:
        return gates::T<double>();
    case GateKind::SX:
        return gates::SX<double>();
    case GateKind::RX:
        return gates::RX<double>(param);
    case GateKind::RY:
        return gates::RY<double>(param);
    case GateKind::RZ:
        return gates::RZ<double>(param);
    case GateKind::GPI:
        return gates::GPI<double>(param);
    case GateKind::GPI2:
        return gates::GPI2<double>(param);
    default:
        break;
    }
    LUMENOR_CORE_FAIL(InvalidArgument, "gate kind " << info(k).name << " has no one-qubit matrix");
}

/// a·b (apply b first, then a).
inline Mat2<double> matmul2(const Mat2<double> &a, const Mat2<double> &b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

/// A one-qubit core gate: a kind, and its parameter for the kinds that take one. `identity` is
/// set when the matrix is the identity up to phase (no gate at all).
struct OneQubitGate {
    bool identity = false;
    GateKind kind = GateKind::H;
    double param = 0.0;
};

namespace detail {
/// An angle in (-π, π].
inline double principal(double a) {
    constexpr double pi = std::numbers::pi, two_pi = 2 * std::numbers::pi;
    a = std::remainder(a, two_pi);
    if (a <= -pi)
        a += two_pi;
    return a;
}
inline double clean(double a, double atol) { return std::abs(a) < atol ? 0.0 : a; }
}  // namespace detail

/// The one core gate equal to `m` up to a global phase, tried in this order: none (the
/// identity), H, X, Y, Z, S, T, SX, then RZ, RX, RY, GPI, GPI2 with the parameter read from
/// `m`; nothing when no core kind fits. `atol` bounds every entry's difference.
inline std::optional<OneQubitGate> as_one_core_gate(const Mat2<double> &m, double atol = 1e-9) {
    auto fits = [&](const Mat2<double> &g) { return equal_up_to_global_phase(g, m, atol); };
    if (fits(gates::I<double>()))
        return OneQubitGate{true};
    for (GateKind k : {GateKind::H, GateKind::X, GateKind::Y, GateKind::Z, GateKind::S, GateKind::T,
                       GateKind::SX})
        if (fits(one_qubit_matrix(k)))
            return OneQubitGate{false, k, 0.0};

    using std::arg;
    // RZ(θ) = diag(e^{-iθ/2}, e^{iθ/2}): θ = arg(m11 / m00).
    if (std::abs(m[0]) > 0.5) {
        double theta = detail::clean(detail::principal(arg(m[3] / m[0])), atol);
        if (fits(gates::RZ<double>(theta)))
            return OneQubitGate{false, GateKind::RZ, theta};
    }
    // RX(θ), RY(θ): with the phase of the larger of m00, m10 removed, cos(θ/2) and sin(θ/2) are
    // read from the first column.
    for (GateKind k : {GateKind::RX, GateKind::RY}) {
        const cplx<double> off =
            k == GateKind::RX ? cplx<double>(0, 1) * m[2] : m[2];  // sin(θ/2)·phase
        const cplx<double> phase =
            std::abs(m[0]) >= std::abs(off) ? m[0] / std::abs(m[0]) : off / std::abs(off);
        const double c = (m[0] / phase).real(), s = (off / phase).real();
        const double theta = detail::clean(2 * std::atan2(s, c), atol);
        const auto g = k == GateKind::RX ? gates::RX<double>(theta) : gates::RY<double>(theta);
        if (fits(g))
            return OneQubitGate{false, k, theta};
    }
    // GPI(φ) = [[0, e^{-iφ}], [e^{iφ}, 0]]: φ = arg(m10 / m01) / 2.
    if (std::abs(m[2]) > 0.5) {
        double phi = detail::clean(detail::principal(arg(m[2] / m[1]) / 2), atol);
        if (fits(gates::GPI<double>(phi)))
            return OneQubitGate{false, GateKind::GPI, phi};
    }
    // GPI2(φ) = (1/√2)[[1, -i e^{-iφ}], [-i e^{iφ}, 1]]: φ = arg(i·m10 / m00).
    if (std::abs(m[0]) > 0.5) {
        double phi = detail::clean(detail::principal(arg(cplx<double>(0, 1) * m[2] / m[0])), atol);
        if (fits(gates::GPI2<double>(phi)))
            return OneQubitGate{false, GateKind::GPI2, phi};
    }
    return std::nullopt;
}

}  // namespace lumenor::core
