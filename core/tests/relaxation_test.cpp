// Tests of the thermal-relaxation Kraus operators against the plain composition of generalised
// amplitude damping and pure dephasing, and of the qubit-order reversal of amplitude arrays.
#include "lumenor/core/relaxation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "lumenor/core/bitstrings.hpp"
#include "lumenor/core/density.hpp"
#include "lumenor/core/qubit_order.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using relaxation::thermal_relaxation_kraus;
using relaxation::thermal_relaxation_kraus_basic;

/// Σ K ⊗ conj(K), the channel's superoperator on row-major vectorised 2×2 matrices.
template <typename Ops>
std::array<cplx<double>, 16> superoperator(const Ops &ops) {
    std::array<cplx<double>, 16> s{};
    for (const auto &k : ops)
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                for (int c = 0; c < 2; ++c)
                    for (int d = 0; d < 2; ++d)
                        s[(a * 2 + b) * 4 + c * 2 + d] += k[a * 2 + c] * std::conj(k[b * 2 + d]);
    return s;
}

struct Rates {
    const char *name;
    double g1, g_phi, p;
};

class ThermalKraus : public ::testing::TestWithParam<Rates> {};

TEST_P(ThermalKraus, EqualsDampingThenDephasingAndIsComplete) {
    const Rates r = GetParam();
    const auto k = thermal_relaxation_kraus(r.g1, r.g_phi, r.p);
    EXPECT_FALSE(k.invalid);
    const auto s = superoperator(k.ops),
               ref = superoperator(thermal_relaxation_kraus_basic(r.g1, r.g_phi, r.p));
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(std::abs(s[i] - ref[i]), 0.0, 1e-13) << i;
    EXPECT_TRUE(is_kraus_complete(std::vector<Mat2<double>>(k.ops.begin(), k.ops.end()), 1e-13));
    // The coherence decays as exp(−g1/2 − g_phi): entry (0,1),(0,1) of the superoperator.
    EXPECT_NEAR(s[1 * 4 + 1].real(), std::exp(-0.5 * r.g1 - r.g_phi), 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ThermalKraus,
    ::testing::Values(Rates{"no_time", 0, 0, 0}, Rates{"cold", 0.002, 0.0015, 0},
                      Rates{"warm", 0.002, 0.0015, 0.0832}, Rates{"t2_twice_t1_warm", 0.05, 0, 0.2},
                      Rates{"long_gate", 3.0, 1.5, 0.3}, Rates{"tiny", 1e-12, 3e-13, 1e-7},
                      Rates{"half_excited", 0.7, 0.1, 0.5}, Rates{"no_relaxation", 0, 1.25, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ThermalKraus, ShapesOfTheOperators) {
    const auto k = thermal_relaxation_kraus(0.002, 0.0015, 0.1);
    // K0 and K3 diagonal, K1 the decay |1⟩ → |0⟩, K2 the excitation |0⟩ → |1⟩.
    EXPECT_EQ(k.ops[0][1], 0.0);
    EXPECT_EQ(k.ops[0][2], 0.0);
    EXPECT_EQ(k.ops[3][0], 0.0);
    const double r = -std::expm1(-0.002);
    EXPECT_NEAR(k.ops[1][1].real(), std::sqrt(r * 0.9), 1e-15);
    EXPECT_NEAR(k.ops[2][2].real(), std::sqrt(r * 0.1), 1e-15);
    // Zero temperature: no excitation, and without dephasing nothing in K3.
    const auto cold = thermal_relaxation_kraus(0.01, 0, 0);
    EXPECT_EQ(cold.ops[2][2], 0.0);
    EXPECT_EQ(cold.ops[3][3], 0.0);
    // No time: the identity.
    const auto none = thermal_relaxation_kraus(0, 0, 0.3);
    EXPECT_EQ(none.ops[0][0], 1.0);
    EXPECT_EQ(none.ops[0][3], 1.0);
}

TEST(ThermalKraus, RatesOutsideTheRangeAreFlagged) {
    EXPECT_TRUE(thermal_relaxation_kraus(-0.1, 0, 0).invalid);
    EXPECT_TRUE(std::isnan(thermal_relaxation_kraus(-0.1, 0, 0).ops[1][1].real()));
    EXPECT_FALSE(thermal_relaxation_kraus(std::numeric_limits<double>::infinity(), 0, 0).invalid);
}

TEST(QubitOrder, ReversalMatchesTheBitStrings) {
    std::mt19937_64 rng(11);
    for (qubit_t n : {0u, 1u, 2u, 3u, 5u, 8u}) {
        auto v = testing::random_vector<double>(std::size_t{1} << n, rng);
        std::span<const cplx<double>> in(v);
        auto fast = reverse_qubit_order(in, n), basic = reverse_qubit_order_basic(in, n);
        ASSERT_EQ(fast, basic) << n;
        // Index i in qubit-0-most-significant order is the bit string of i read qubit 0 first.
        for (index_t i = 0; i < v.size(); ++i) {
            const index_t j =
                from_bitstring(to_bitstring(i, n, BitOrder::qubit0_right), BitOrder::qubit0_left);
            EXPECT_EQ(fast[j], v[i]);
        }
        EXPECT_EQ(reverse_qubit_order(std::span<const cplx<double>>(fast), n), v);
    }
}

}  // namespace
}  // namespace lumenor::core
