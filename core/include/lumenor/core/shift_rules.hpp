// Parameter-shift rules: the derivative of an expectation with respect to a gate parameter
// from the expectation at shifted values of that parameter.
//
// An expectation f(θ) of a circuit in which θ enters gates of the model is a trigonometric
// polynomial in θ: f(θ) = a₀ + Σ_ω aω·cos(ωθ) + bω·sin(ωθ) over the frequencies ω of the
// parameter, the differences of the eigenvalues of the generators it drives. When those
// frequencies are multiples Ω, 2Ω, …, RΩ of one base frequency Ω, the derivative is exactly
//
//     f'(θ) = Σ_{μ=1..R} c_μ·[f(θ + x_μ) − f(θ − x_μ)],
//     x_μ = (2μ − 1)·π / (2R·Ω),   c_μ = Ω·(−1)^(μ−1) / (4R·sin²((2μ − 1)·π / (4R))),
//
// 2R evaluations (Wierichs, Izaac, Wang and Lin, Quantum 6, 677 (2022)). R = 1 is the familiar
// two-term rule; R = 2, Ω = ½ is the four-term rule of controlled rotations.
//
// Frequencies are written in half units: `Spectrum{unit, count}` stands for the frequencies
// unit/2, 2·unit/2, …, count·unit/2 (a superset of the true ones is fine: the rule stays exact,
// it only costs more evaluations).
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "lumenor/core/gate_kinds.hpp"

namespace lumenor::core::shift_rules {

/// Frequencies unit/2, 2·unit/2, …, count·unit/2.
struct Spectrum {
    unsigned unit = 2;   ///< the base frequency, in halves
    unsigned count = 1;  ///< how many multiples of it
    friend bool operator==(const Spectrum &, const Spectrum &) = default;
};

/// One pair of evaluations: coefficient·[f(θ + shift) − f(θ − shift)].
struct Term {
    double coefficient;
    double shift;
};

/// RX, RY, RZ, PHASE and MS angles: generator eigenvalues ±½, the single frequency 1.
inline constexpr Spectrum rotation{2, 1};
/// A rotation under controls: eigenvalues 0 and ±½, frequencies ½ and 1.
inline constexpr Spectrum controlled_rotation{1, 2};
/// GPI's phase: GPI(φ) = RZ(φ)·X·RZ(−φ) moves by e^{±2iφ} only, the single frequency 2.
inline constexpr Spectrum gpi_phase{4, 1};
/// GPI2's phase (and a controlled GPI or GPI2): frequencies 1 and 2.
inline constexpr Spectrum gpi2_phase{2, 2};

/// Which parameter of a gate a value stands for.
enum class GateParameter { angle, phase };

/// The frequencies of a gate parameter of the core model: the `angle` of RX, RY, RZ and MS,
/// the `phase` (φ) of GPI and GPI2, with or without controls. Nothing for any other pairing.
constexpr std::optional<Spectrum> gate_spectrum(GateKind kind, GateParameter parameter,
                                                bool controlled) {
    switch (kind) {
    case GateKind::RX:
    case GateKind::RY:
    case GateKind::RZ:
    case GateKind::MS:
        if (parameter != GateParameter::angle)
            return std::nullopt;
        return controlled ? controlled_rotation : rotation;
    case GateKind::GPI:
        if (parameter != GateParameter::phase)
            return std::nullopt;
        return controlled ? gpi2_phase : gpi_phase;
    case GateKind::GPI2:
        if (parameter != GateParameter::phase)
            return std::nullopt;
        return gpi2_phase;
    default:
        return std::nullopt;
    }
}

/// The frequencies of a parameter that drives several gates: sums of one frequency (or none)
/// of each, so multiples of the common divisor of the units up to the sum of the highest ones.
inline Spectrum combined(std::span<const Spectrum> parts) {
    unsigned unit = 0, top = 0;
    for (const Spectrum &s : parts) {
        unit = std::gcd(unit, s.unit);
        top += s.unit * s.count;
    }
    if (unit == 0)
        return rotation;
    return Spectrum{unit, top / unit};
}

/// True for the two-term rule at ±π/2 with coefficient ½.
constexpr bool is_rotation(Spectrum s) { return s.unit == 2 && s.count == 1; }

/// The terms of the rule for a spectrum, lowest shift first.
inline std::vector<Term> rule(Spectrum s) {
    const double pi = std::numbers::pi;
    const double omega = s.unit / 2.0;
    const unsigned r = s.count == 0 ? 1 : s.count;
    std::vector<Term> terms;
    terms.reserve(r);
    for (unsigned mu = 1; mu <= r; ++mu) {
        const double odd = 2.0 * mu - 1.0;
        const double half = std::sin(odd * pi / (4.0 * r));
        const double sign = (mu % 2 == 1) ? 1.0 : -1.0;
        terms.push_back(Term{omega * sign / (4.0 * r * half * half), odd * pi / (2.0 * r * omega)});
    }
    return terms;
}

/// The derivative from the evaluations the rule asks for: `plus[μ]` = f(θ + x_μ),
/// `minus[μ]` = f(θ − x_μ).
inline double apply(std::span<const Term> terms, std::span<const double> plus,
                    std::span<const double> minus) {
    double d = 0.0;
    for (std::size_t i = 0; i < terms.size(); ++i)
        d += terms[i].coefficient * (plus[i] - minus[i]);
    return d;
}

}  // namespace lumenor::core::shift_rules
