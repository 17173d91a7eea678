// Dense matrices of the standard and IonQ-native gates, and GateOp, a gate placed on qubits.
//
// Every matrix is row-major: entry (r, c) of a D×D gate is m[r * D + c].
// Multi-qubit gates act on an ordered qubit tuple (q0, q1, ...); the row/column index of the
// small matrix is 2^(k-1)·b(q0) + ... + 2·b(q_{k-2}) + b(q_{k-1}), i.e. the FIRST listed qubit is
// the MOST significant bit. So CNOT on (control, target) is the textbook matrix
// [[1,0,0,0],[0,1,0,0],[0,0,0,1],[0,0,1,0]]. All angles and phases are in radians.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <numbers>
#include <utility>
#include <vector>

#include "lumenor/core/types.hpp"

namespace lumenor::core {

namespace gates {

namespace detail {
template <std::floating_point FP>
cplx<FP> expi(FP phi) {
    return {std::cos(phi), std::sin(phi)};
}
}  // namespace detail

template <std::floating_point FP = double>
constexpr Mat2<FP> I() {
    return {cplx<FP>(1), cplx<FP>(0), cplx<FP>(0), cplx<FP>(1)};
}
template <std::floating_point FP = double>
constexpr Mat2<FP> X() {
    return {cplx<FP>(0), cplx<FP>(1), cplx<FP>(1), cplx<FP>(0)};
}
template <std::floating_point FP = double>
constexpr Mat2<FP> Y() {
    return {cplx<FP>(0), cplx<FP>(0, -1), cplx<FP>(0, 1), cplx<FP>(0)};
}
template <std::floating_point FP = double>
constexpr Mat2<FP> Z() {
    return {cplx<FP>(1), cplx<FP>(0), cplx<FP>(0), cplx<FP>(-1)};
}
template <std::floating_point FP = double>
constexpr Mat2<FP> H() {
    constexpr FP r = std::numbers::sqrt2_v<FP> / 2;
    return {cplx<FP>(r), cplx<FP>(r), cplx<FP>(r), cplx<FP>(-r)};
}
/// diag(1, i).
template <std::floating_point FP = double>
constexpr Mat2<FP> S() {
    return {cplx<FP>(1), cplx<FP>(0), cplx<FP>(0), cplx<FP>(0, 1)};
}
/// diag(1, -i).
template <std::floating_point FP = double>
constexpr Mat2<FP> Sdg() {
    return {cplx<FP>(1), cplx<FP>(0), cplx<FP>(0), cplx<FP>(0, -1)};
}
/// diag(1, e^{iπ/4}).
template <std::floating_point FP = double>
constexpr Mat2<FP> T() {
    constexpr FP r = std::numbers::sqrt2_v<FP> / 2;
    return {cplx<FP>(1), cplx<FP>(0), cplx<FP>(0), cplx<FP>(r, r)};
}
/// diag(1, e^{-iπ/4}).
template <std::floating_point FP = double>
constexpr Mat2<FP> Tdg() {
    constexpr FP r = std::numbers::sqrt2_v<FP> / 2;
    return {cplx<FP>(1), cplx<FP>(0), cplx<FP>(0), cplx<FP>(r, -r)};
}
/// Square root of X: (1/2)[[1+i, 1-i], [1-i, 1+i]].
template <std::floating_point FP = double>
constexpr Mat2<FP> SX() {
    constexpr FP h = FP(0.5);
    return {cplx<FP>(h, h), cplx<FP>(h, -h), cplx<FP>(h, -h), cplx<FP>(h, h)};
}
/// Adjoint of SX.
template <std::floating_point FP = double>
constexpr Mat2<FP> SXdg() {
    constexpr FP h = FP(0.5);
    return {cplx<FP>(h, -h), cplx<FP>(h, h), cplx<FP>(h, h), cplx<FP>(h, -h)};
}

/// exp(-iθX/2).
template <std::floating_point FP>
Mat2<FP> RX(FP theta) {
    const FP c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {cplx<FP>(c), cplx<FP>(0, -s), cplx<FP>(0, -s), cplx<FP>(c)};
}
/// exp(-iθY/2).
template <std::floating_point FP>
Mat2<FP> RY(FP theta) {
    const FP c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {cplx<FP>(c), cplx<FP>(-s), cplx<FP>(s), cplx<FP>(c)};
}
/// exp(-iθZ/2) = diag(e^{-iθ/2}, e^{iθ/2}).
template <std::floating_point FP>
Mat2<FP> RZ(FP theta) {
    return {detail::expi(-theta / 2), cplx<FP>(0), cplx<FP>(0), detail::expi(theta / 2)};
}
/// diag(1, e^{iλ}).
template <std::floating_point FP>
Mat2<FP> PHASE(FP lambda) {
    return {cplx<FP>(1), cplx<FP>(0), cplx<FP>(0), detail::expi(lambda)};
}
/// [[cos(θ/2), -e^{iλ} sin(θ/2)], [e^{iφ} sin(θ/2), e^{i(φ+λ)} cos(θ/2)]]; U3(θ, -π/2, π/2) = RX(θ).
template <std::floating_point FP>
Mat2<FP> U3(FP theta, FP phi, FP lambda) {
    const FP c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {cplx<FP>(c), -detail::expi(lambda) * s, detail::expi(phi) * s,
            detail::expi(phi + lambda) * c};
}

/// IonQ GPI(φ) = [[0, e^{-iφ}], [e^{iφ}, 0]]: a π rotation about cos φ·X + sin φ·Y.
template <std::floating_point FP>
Mat2<FP> GPI(FP phi) {
    return {cplx<FP>(0), detail::expi(-phi), detail::expi(phi), cplx<FP>(0)};
}
/// IonQ GPI2(φ) = (1/√2)[[1, -i e^{-iφ}], [-i e^{iφ}, 1]]: a π/2 rotation about cos φ·X + sin φ·Y.
template <std::floating_point FP>
Mat2<FP> GPI2(FP phi) {
    constexpr FP r = std::numbers::sqrt2_v<FP> / 2;
    const cplx<FP> mi(0, -r);
    return {cplx<FP>(r), mi * detail::expi(-phi), mi * detail::expi(phi), cplx<FP>(r)};
}

/// CNOT on (control, target).
template <std::floating_point FP = double>
constexpr Mat4<FP> CNOT() {
    Mat4<FP> m{};
    m[0 * 4 + 0] = m[1 * 4 + 1] = m[2 * 4 + 3] = m[3 * 4 + 2] = cplx<FP>(1);
    return m;
}
template <std::floating_point FP = double>
constexpr Mat4<FP> CZ() {
    Mat4<FP> m{};
    m[0 * 4 + 0] = m[1 * 4 + 1] = m[2 * 4 + 2] = cplx<FP>(1);
    m[3 * 4 + 3] = cplx<FP>(-1);
    return m;
}
template <std::floating_point FP = double>
constexpr Mat4<FP> SWAP() {
    Mat4<FP> m{};
    m[0 * 4 + 0] = m[1 * 4 + 2] = m[2 * 4 + 1] = m[3 * 4 + 3] = cplx<FP>(1);
    return m;
}
/// exp(-iθ/2 X⊗X) = cos(θ/2) I - i sin(θ/2) X⊗X.
template <std::floating_point FP>
Mat4<FP> XX(FP theta) {
    const cplx<FP> c(std::cos(theta / 2)), mis(0, -std::sin(theta / 2));
    Mat4<FP> m{};
    m[0 * 4 + 0] = m[1 * 4 + 1] = m[2 * 4 + 2] = m[3 * 4 + 3] = c;
    m[0 * 4 + 3] = m[1 * 4 + 2] = m[2 * 4 + 1] = m[3 * 4 + 0] = mis;
    return m;
}
/// IonQ Mølmer–Sørensen gate exp(-iθ/2 σ(φ0)⊗σ(φ1)) with σ(φ) = cos φ·X + sin φ·Y;
/// θ = π/2 is fully entangling and MS(0, 0, θ) = XX(θ).
template <std::floating_point FP>
Mat4<FP> MS(FP phi0, FP phi1, FP theta = std::numbers::pi_v<FP> / 2) {
    const cplx<FP> c(std::cos(theta / 2)), mis(0, -std::sin(theta / 2));
    Mat4<FP> m{};
    m[0 * 4 + 0] = m[1 * 4 + 1] = m[2 * 4 + 2] = m[3 * 4 + 3] = c;
    m[0 * 4 + 3] = mis * detail::expi(-(phi0 + phi1));
    m[1 * 4 + 2] = mis * detail::expi(-(phi0 - phi1));
    m[2 * 4 + 1] = mis * detail::expi(phi0 - phi1);
    m[3 * 4 + 0] = mis * detail::expi(phi0 + phi1);
    return m;
}

/// Toffoli on (control, control, target).
template <std::floating_point FP = double>
constexpr Mat8<FP> TOFFOLI() {
    Mat8<FP> m{};
    for (std::size_t i = 0; i < 6; ++i)
        m[i * 8 + i] = cplx<FP>(1);
    m[6 * 8 + 7] = m[7 * 8 + 6] = cplx<FP>(1);
    return m;
}
template <std::floating_point FP = double>
constexpr Mat8<FP> CCX() {
    return TOFFOLI<FP>();
}

}  // namespace gates

/// A gate placed in a circuit: a row-major 2^k×2^k `matrix` acting on the ordered `targets`
/// (first target = most significant bit of the matrix index), applied only where every
/// qubit in `controls` is |1⟩.
template <std::floating_point FP>
struct GateOp {
    std::vector<cplx<FP>> matrix;
    std::vector<qubit_t> targets;
    std::vector<qubit_t> controls{};
};

/// Builds a GateOp from a fixed-size gate matrix.
template <std::floating_point FP, std::size_t N>
GateOp<FP> make_op(const std::array<cplx<FP>, N> &matrix, std::vector<qubit_t> targets,
                   std::vector<qubit_t> controls = {}) {
    return GateOp<FP>{std::vector<cplx<FP>>(matrix.begin(), matrix.end()), std::move(targets),
                      std::move(controls)};
}

}  // namespace lumenor::core
