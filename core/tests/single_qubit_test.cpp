// Tests of the one-qubit gate algebra: matrices by kind, products, and the one core gate equal
// to a 2x2 unitary up to phase.
#include "lumenor/core/single_qubit.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <random>

namespace lumenor::core {
namespace {

using C = cplx<double>;
constexpr double pi = std::numbers::pi;

/// Reference product written out by hand: column j of a·b is a applied to column j of b.
Mat2<double> product_reference(const Mat2<double> &a, const Mat2<double> &b) {
    Mat2<double> r{};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                r[i * 2 + j] += a[i * 2 + k] * b[k * 2 + j];
    return r;
}

/// A Haar-random 2x2 unitary from a QR step on a Gaussian matrix.
Mat2<double> random_unitary(std::mt19937_64 &rng) {
    std::normal_distribution<double> g;
    C a(g(rng), g(rng)), b(g(rng), g(rng));
    double n = std::sqrt(std::norm(a) + std::norm(b));
    a /= n;
    b /= n;
    C phase = std::polar(1.0, g(rng));
    return {a, -std::conj(b) * phase, b, std::conj(a) * phase};
}

TEST(SingleQubit, ProductMatchesTheReference) {
    std::mt19937_64 rng(3);
    for (int t = 0; t < 50; ++t) {
        auto a = random_unitary(rng), b = random_unitary(rng);
        auto p = matmul2(a, b), q = product_reference(a, b);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(std::abs(p[i] - q[i]), 0.0, 1e-14);
    }
}

TEST(SingleQubit, EveryFixedKindIsFoundAsItself) {
    for (GateKind k : {GateKind::H, GateKind::X, GateKind::Y, GateKind::Z, GateKind::S, GateKind::T,
                       GateKind::SX}) {
        auto g = as_one_core_gate(one_qubit_matrix(k));
        ASSERT_TRUE(g.has_value()) << info(k).name;
        EXPECT_FALSE(g->identity);
        EXPECT_EQ(g->kind, k);
    }
}

TEST(SingleQubit, IdentityUpToPhaseIsNoGate) {
    auto m = matmul2(gates::H<double>(), gates::H<double>());
    auto g = as_one_core_gate(m);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->identity);
    // -I, iI: still the identity up to phase
    auto z2 = matmul2(gates::Y<double>(), gates::Y<double>());
    EXPECT_TRUE(as_one_core_gate(z2)->identity);
    EXPECT_TRUE(as_one_core_gate(gates::RZ<double>(2 * pi))->identity);
}

TEST(SingleQubit, RotationsAndIonQGatesAreRecoveredWithTheirParameter) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (GateKind k : {GateKind::RZ, GateKind::RX, GateKind::RY, GateKind::GPI, GateKind::GPI2}) {
        for (int t = 0; t < 40; ++t) {
            double p = u(rng);
            auto m = one_qubit_matrix(k, p);
            auto g = as_one_core_gate(m);
            ASSERT_TRUE(g.has_value()) << info(k).name << " " << p;
            ASSERT_FALSE(g->identity);
            // Whatever kind is chosen, it is the same operation up to phase.
            EXPECT_TRUE(equal_up_to_global_phase(one_qubit_matrix(g->kind, g->param), m, 1e-9))
                << info(k).name << " " << p << " found " << info(g->kind).name << " " << g->param;
        }
    }
}

TEST(SingleQubit, XAfterHIsRYOfHalfPi) {
    auto m = matmul2(gates::X<double>(), gates::H<double>());
    auto g = as_one_core_gate(m);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->kind, GateKind::RY);
    EXPECT_NEAR(g->param, pi / 2, 1e-12);
    // RZ(a)·RZ(b) is RZ(a + b), reduced to (-pi, pi]
    auto r = as_one_core_gate(matmul2(gates::RZ<double>(2.0), gates::RZ<double>(2.5)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, GateKind::RZ);
    EXPECT_NEAR(r->param, 4.5 - 2 * pi, 1e-12);
}

TEST(SingleQubit, GeneralUnitariesHaveNoSingleKind) {
    // T after H is a rotation about a tilted axis: no kind of the core fits it.
    EXPECT_FALSE(as_one_core_gate(matmul2(gates::T<double>(), gates::H<double>())).has_value());
    std::mt19937_64 rng(5);
    for (int t = 0; t < 20; ++t)
        EXPECT_FALSE(as_one_core_gate(random_unitary(rng)).has_value());
}

TEST(SingleQubit, KindsWithoutAOneQubitMatrixAreRefused) {
    EXPECT_THROW(one_qubit_matrix(GateKind::CNOT), InvalidArgument);
    EXPECT_FALSE(is_one_qubit_kind(GateKind::MS));
    EXPECT_TRUE(is_one_qubit_kind(GateKind::GPI2));
}

}  // namespace
}  // namespace lumenor::core
