// One-qubit relaxation over one gate as Kraus operators: thermal relaxation (generalised
// amplitude damping towards a thermal excited population, then pure dephasing) in four
// operators, with the plain composition of the two channels beside it as the reference.
//
// The channel's rates are dimensionless ratios of the gate time to the relaxation times:
// g1 = t/T1 (energy relaxation) and g_phi = t/T2 − t/(2·T1) (pure dephasing, ≥ 0 when T2 ≤ 2·T1).
// On a density matrix ρ it gives, with r = 1 − exp(−g1) and p the excited population,
//   ρ00 → (1 − p·r)·ρ00 + (1 − p)·r·ρ11,   ρ11 → (1 − (1 − p)·r)·ρ11 + p·r·ρ00,
//   ρ01 → exp(−g1/2 − g_phi)·ρ01 = exp(−t/T2)·ρ01.
// Matrices are row-major, as everywhere in the core.
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "lumenor/core/types.hpp"

namespace lumenor::core::relaxation {

struct ThermalKraus {
    /// K0 (no jump: keeps the coherence), K1 (decay |1⟩ → |0⟩), K2 (excitation |0⟩ → |1⟩),
    /// K3 (the rest of |1⟩'s weight, the dephasing part).
    std::array<Mat2<double>, 4> ops{};
    /// A square root of a negative number was taken (rates outside the physical range); the
    /// entries concerned are NaN.
    bool invalid = false;
};

namespace detail {
inline double checked_sqrt(double x, bool &invalid) {
    if (x < 0)
        invalid = true;
    return std::sqrt(x);
}
}  // namespace detail

/// Thermal relaxation over one gate as four Kraus operators (Σ K†K = I for physical rates).
///
/// K1 = √(r(1−p))·|0⟩⟨1| and K2 = √(r·p)·|1⟩⟨0| are the jumps; the diagonal part of the
/// channel, the 2×2 block [[1 − p·r, c], [c, 1 − (1 − p)·r]] with c = exp(−g1/2 − g_phi), is
/// split by its Cholesky factor into K0 = diag(a, c/a) with a = √(1 − p·r) and K3 = diag(0, d).
/// d² = (exp(−g1)·(1 − exp(−2·g_phi)) + p(1 − p)·r²) / a², written so that no difference of
/// nearly equal numbers is taken.
inline ThermalKraus thermal_relaxation_kraus(double g1, double g_phi, double p) {
    ThermalKraus out;
    bool &bad = out.invalid;
    const double r = -std::expm1(-g1);
    const double c = std::exp(-0.5 * g1 - g_phi);
    const double a2 = 1 - p * r;
    const double a = detail::checked_sqrt(a2, bad);
    // a = 0 (p = r = 1) leaves nothing on |0⟩ and no coherence: the block is diag(0, 1 − (1 − p)·r).
    const double d2 = a2 != 0 ? (std::exp(-g1) * -std::expm1(-2 * g_phi) + p * (1 - p) * r * r) / a2
                              : 1 - (1 - p) * r;
    out.ops[0] = {a, 0, 0, a != 0 ? c / a : 0.0};
    out.ops[1] = {0, detail::checked_sqrt(r * (1 - p), bad), 0, 0};
    out.ops[2] = {0, 0, detail::checked_sqrt(r * p, bad), 0};
    out.ops[3] = {0, 0, 0, detail::checked_sqrt(d2, bad)};
    return out;
}

/// Reference: generalised amplitude damping (γ = r, excited population p) followed by pure
/// dephasing (√(1+e)/2·I, √(1−e)/2·Z with e = exp(−g_phi)), as the eight products D_j·A_i.
inline std::vector<Mat2<double>> thermal_relaxation_kraus_basic(double g1, double g_phi, double p) {
    const double gamma = 1 - std::exp(-g1);
    const double s0 = std::sqrt(1 - p), s1 = std::sqrt(p);
    const std::array<Mat2<double>, 4> gad = {
        Mat2<double>{s0, 0, 0, s0 * std::sqrt(1 - gamma)},
        Mat2<double>{0, s0 * std::sqrt(gamma), 0, 0},
        Mat2<double>{s1 * std::sqrt(1 - gamma), 0, 0, s1},
        Mat2<double>{0, 0, s1 * std::sqrt(gamma), 0},
    };
    const double e = std::exp(-g_phi);
    const double keep = std::sqrt((1 + e) / 2), flip = std::sqrt((1 - e) / 2);
    const std::array<Mat2<double>, 2> dephase = {Mat2<double>{keep, 0, 0, keep},
                                                 Mat2<double>{flip, 0, 0, -flip}};
    std::vector<Mat2<double>> out;
    for (const auto &dj : dephase)
        for (const auto &ai : gad) {
            Mat2<double> m{};
            for (int i = 0; i < 2; ++i)
                for (int k = 0; k < 2; ++k)
                    for (int j = 0; j < 2; ++j)
                        m[i * 2 + k] += dj[i * 2 + j] * ai[j * 2 + k];
            out.push_back(m);
        }
    return out;
}

}  // namespace lumenor::core::relaxation
