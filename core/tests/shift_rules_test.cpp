// Tests of the parameter-shift rules: exact on trigonometric polynomials of each spectrum, and
// on circuits of the gates they belong to against central differences of the state vector.
#include "lumenor/core/shift_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "lumenor/core/statevector.hpp"

namespace lumenor::core::shift_rules {
namespace {

constexpr double pi = std::numbers::pi;

// Evaluates f at theta plus and minus each shift, pushing in term order so that plus[i] and
// minus[i] belong to terms[i]. For a rotation the single term gives 0.5 * (f(theta + pi/2) -
// f(theta - pi/2)); with f = cos that is -sin(theta), the true derivative and not an
// approximation.
double derivative_by_rule(Spectrum s, const std::function<double(double)> &f, double theta) {
    std::vector<Term> terms = rule(s);
    std::vector<double> plus, minus;
    for (const Term &t : terms) {
        plus.push_back(f(theta + t.shift));
        minus.push_back(f(theta - t.shift));
    }
    return apply(terms, plus, minus);
}

// The truncation error is of order h squared, about 1e-10, and rounding adds about 1e-16 / h =
// 1e-11. Both stay well below the 1e-7 allowed in ExactOnGates, while a much smaller h would let
// the rounding part grow.
double central_difference(const std::function<double(double)> &f, double theta) {
    const double h = 1e-5;
    return (f(theta + h) - f(theta - h)) / (2 * h);
}

TEST(ShiftRules, KnownRules) {
    auto two = rule(rotation);
    // One term stands for two evaluations, at plus and minus its shift.
    ASSERT_EQ(two.size(), 1u);
    EXPECT_NEAR(two[0].coefficient, 0.5, 1e-15);
    EXPECT_NEAR(two[0].shift, pi / 2, 1e-15);
    // The four-term rule of controlled rotations: shifts π/2, 3π/2; coefficients (√2 ± 1)/(4√2).
    auto four = rule(controlled_rotation);
    // Two terms, hence the four evaluations of the four-term rule.
    ASSERT_EQ(four.size(), 2u);
    EXPECT_NEAR(four[0].shift, pi / 2, 1e-15);
    EXPECT_NEAR(four[1].shift, 3 * pi / 2, 1e-15);
    // About 0.4268, with about -0.0732 for the second term. Check on sin(x) at 0: 2 * 0.4268 * 1 +
    // 2 * (-0.0732) * (-1) = 1, the exact slope.
    EXPECT_NEAR(four[0].coefficient, (std::sqrt(2.0) + 1) / (4 * std::sqrt(2.0)), 1e-15);
    EXPECT_NEAR(four[1].coefficient, -(std::sqrt(2.0) - 1) / (4 * std::sqrt(2.0)), 1e-15);
    auto gpi = rule(gpi_phase);
    ASSERT_EQ(gpi.size(), 1u);
    // The phase enters with frequency 2: for sin(2x) at 0 the rule gives sin(pi/2) - sin(-pi/2) =
    // 2, the exact slope.
    EXPECT_NEAR(gpi[0].coefficient, 1.0, 1e-15);
    EXPECT_NEAR(gpi[0].shift, pi / 4, 1e-15);
}

TEST(ShiftRules, ExactOnTrigonometricPolynomials) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    // A spectrum {unit, count} stands for the frequencies k * unit / 2 with k from 1 to count. {1,
    // 5} covers 1/2 to 5/2 in steps of 1/2, and {3, 4} covers 1.5, 3, 4.5 and 6, so the rules are
    // also tried beyond the named gate spectra.
    for (Spectrum s :
         {rotation, controlled_rotation, gpi_phase, gpi2_phase, Spectrum{1, 5}, Spectrum{3, 4}}) {
        // One extra entry lets index k be the harmonic number, with a[0] as the constant part.
        std::vector<double> a(s.count + 1), b(s.count + 1);
        for (auto &v : a)
            v = u(rng);
        for (auto &v : b)
            v = u(rng);
        // Dividing by 2.0 keeps the half-integer frequencies that an integer division would drop.
        const double omega = s.unit / 2.0;
        auto f = [&](double x) {
            double y = a[0];
            for (unsigned k = 1; k <= s.count; ++k)
                y += a[k] * std::cos(k * omega * x) + b[k] * std::sin(k * omega * x);
            return y;
        };
        // Derivative of f term by term; the constant a[0] falls away.
        auto exact = [&](double x) {
            double y = 0;
            for (unsigned k = 1; k <= s.count; ++k)
                y += k * omega * (-a[k] * std::sin(k * omega * x) + b[k] * std::cos(k * omega * x));
            return y;
        };
        for (double theta : {-2.3, 0.0, 0.4, 1.7})
            EXPECT_NEAR(derivative_by_rule(s, f, theta), exact(theta), 1e-12)
                << s.unit << "," << s.count;
    }
}

TEST(ShiftRules, GateSpectra) {
    EXPECT_EQ(gate_spectrum(GateKind::RX, GateParameter::angle, false), rotation);
    EXPECT_EQ(gate_spectrum(GateKind::RY, GateParameter::angle, true), controlled_rotation);
    EXPECT_EQ(gate_spectrum(GateKind::MS, GateParameter::angle, false), rotation);
    EXPECT_EQ(gate_spectrum(GateKind::GPI, GateParameter::phase, false), gpi_phase);
    // A control lets the gate's phase interfere with the branch it leaves untouched, which adds
    // frequency 1 to the 2 of a plain GPI. GPI2 has both already, as its diagonal does not depend
    // on the phase.
    EXPECT_EQ(gate_spectrum(GateKind::GPI, GateParameter::phase, true), gpi2_phase);
    EXPECT_EQ(gate_spectrum(GateKind::GPI2, GateParameter::phase, false), gpi2_phase);
    // A gate without the named parameter yields an empty optional, which these checks test as a
    // bool.
    EXPECT_FALSE(gate_spectrum(GateKind::GPI, GateParameter::angle, false));
    EXPECT_FALSE(gate_spectrum(GateKind::RX, GateParameter::phase, false));
    EXPECT_FALSE(gate_spectrum(GateKind::H, GateParameter::angle, false));
    // One name on a rotation and a GPI: multiples of ½ up to 1 + 2.
    std::vector<Spectrum> parts{rotation, gpi_phase};
    // The highest frequencies add, 1 from the rotation and 2 from the GPI, and {2, 3} stands for
    // 1, 2 and 3.
    EXPECT_EQ(combined(parts), (Spectrum{2, 3}));
    std::vector<Spectrum> mixed{controlled_rotation, rotation};
    // The controlled rotation contributes 1/2 and 1, the rotation 1. The sum reaches 2 in steps of
    // 1/2, which makes four frequencies.
    EXPECT_EQ(combined(mixed), (Spectrum{1, 4}));
}

/// ⟨Z0⟩ + ½⟨Z1⟩ of a two-qubit circuit in which `place(sv, θ)` applies the gate under test
/// between fixed rotations.
double expectation(const std::function<void(StateVector<double> &, double)> &place, double theta) {
    // A fresh state per call keeps evaluations at different angles independent, as the shift rule
    // needs. The fixed rotations before the gate move both qubits off the Z axis, and those after
    // it turn phase changes into changes of Z.
    StateVector<double> sv(2);
    sv.apply_1q(gates::RY<double>(0.7), 0);
    sv.apply_1q(gates::RX<double>(1.1), 1);
    sv.apply_1q(gates::RZ<double>(0.3), 1);
    place(sv, theta);
    sv.apply_1q(gates::RY<double>(-0.4), 0);
    sv.apply_1q(gates::RX<double>(0.9), 1);
    // Unequal weights put both qubits into one number without letting equal and opposite changes
    // cancel.
    return sv.expectation_z(0) + 0.5 * sv.expectation_z(1);
}

TEST(ShiftRules, ExactOnGates) {
    struct Case {
        const char *name;
        GateKind kind;
        GateParameter parameter;
        bool controlled;
        std::function<void(StateVector<double> &, double)> place;
    };
    // Turns a function from angle to 2x2 matrix into a placement with control qubit 1 and target
    // qubit 0. The matrix is rebuilt for each angle, and the span over the local m is needed only
    // during the call.
    auto controlled = [](auto matrix) {
        return [matrix](StateVector<double> &sv, double x) {
            auto m = matrix(x);
            sv.apply_controlled(std::span<const cplx<double>>(m.data(), m.size()), {1}, {0});
        };
    };
    std::vector<Case> cases{
        {"RX", GateKind::RX, GateParameter::angle, false,
         [](auto &sv, double x) { sv.apply_1q(gates::RX<double>(x), 1); }},
        {"CRX", GateKind::RX, GateParameter::angle, true,
         controlled([](double x) { return gates::RX<double>(x); })},
        {"CRY", GateKind::RY, GateParameter::angle, true,
         controlled([](double x) { return gates::RY<double>(x); })},
        {"CRZ", GateKind::RZ, GateParameter::angle, true,
         controlled([](double x) { return gates::RZ<double>(x); })},
        {"GPI", GateKind::GPI, GateParameter::phase, false,
         [](auto &sv, double x) { sv.apply_1q(gates::GPI<double>(x), 0); }},
        {"GPI2", GateKind::GPI2, GateParameter::phase, false,
         [](auto &sv, double x) { sv.apply_1q(gates::GPI2<double>(x), 0); }},
        {"CGPI", GateKind::GPI, GateParameter::phase, true,
         controlled([](double x) { return gates::GPI<double>(x); })},
        {"CGPI2", GateKind::GPI2, GateParameter::phase, true,
         controlled([](double x) { return gates::GPI2<double>(x); })},
        {"MS", GateKind::MS, GateParameter::angle, false,
         [](auto &sv, double x) { sv.apply_2q(gates::MS<double>(0.0, 0.0, x), 0, 1); }},
    };
    for (const Case &c : cases) {
        auto spectrum = gate_spectrum(c.kind, c.parameter, c.controlled);
        // Fatal, because the optional is dereferenced below.
        ASSERT_TRUE(spectrum) << c.name;
        auto f = [&](double x) { return expectation(c.place, x); };
        // The 1e-7 tolerance is set by the finite difference; the rule itself is held to 1e-12 on
        // polynomials above.
        for (double theta : {0.4, 0.9, -1.3})
            EXPECT_NEAR(derivative_by_rule(*spectrum, f, theta), central_difference(f, theta), 1e-7)
                << c.name;
    }
}

}  // namespace
}  // namespace lumenor::core::shift_rules
