// Tests of the mitigation kernels against plain references: entry-wise Kronecker products,
// dense matrix-vector products, Lagrange interpolation, singular values of known matrices and
// the Pauli transfer matrix of a depolarizing channel.
#include "lumenor/core/mitigation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "test_util.hpp"

namespace lumenor::core::mitigation {
namespace {

std::vector<Mat2r> random_readout(std::size_t n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(0.0, 0.2);
    std::vector<Mat2r> out;
    for (std::size_t q = 0; q < n; ++q) {
        const double e0 = u(rng), e1 = u(rng);
        out.push_back({1 - e0, e1, e0, 1 - e1});
    }
    return out;
}

TEST(KronFactors, MatchesTheEntryWiseProductWithQubitZeroRightmost) {
    std::mt19937_64 rng(3);
    for (std::size_t n : {1u, 2u, 3u, 5u}) {
        auto f = random_readout(n, rng);
        auto fast = kron_factors(f), ref = kron_factors_basic(f);
        ASSERT_EQ(fast.size(), ref.size());
        for (std::size_t i = 0; i < ref.size(); ++i)
            EXPECT_NEAR(fast[i], ref[i], 1e-15);
    }
    // Entry [1, 0]: qubit 0 read as 1 with both prepared 0 is M_0[1, 0] * M_1[0, 0].
    std::vector<Mat2r> two = {{0.9, 0.2, 0.1, 0.8}, {0.95, 0.05, 0.05, 0.95}};
    auto c = kron_factors(two);
    EXPECT_DOUBLE_EQ(c[1 * 4 + 0], 0.1 * 0.95);
    EXPECT_EQ(kron_factors({}), std::vector<double>{1.0});
}

TEST(ApplyFactors, AgreesWithTheDenseProduct) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t n : {1u, 3u, 6u}) {
        auto f = random_readout(n, rng);
        std::vector<double> v(std::size_t{1} << n);
        for (double &x : v)
            x = u(rng);
        auto fast = apply_factors(f, v), ref = apply_factors_basic(f, v);
        for (std::size_t i = 0; i < v.size(); ++i)
            EXPECT_NEAR(fast[i], ref[i], 1e-13);
    }
}

TEST(Inverse2, InvertsAndRefusesSingularMatrices) {
    Mat2r m = {0.98, 0.05, 0.02, 0.95}, inv;
    ASSERT_TRUE(inverse2(m, inv));
    EXPECT_NEAR(m[0] * inv[0] + m[1] * inv[2], 1.0, 1e-15);
    EXPECT_NEAR(m[0] * inv[1] + m[1] * inv[3], 0.0, 1e-15);
    EXPECT_NEAR(m[2] * inv[0] + m[3] * inv[2], 0.0, 1e-15);
    EXPECT_FALSE(inverse2({1.0, 1.0, 0.0, 0.0}, inv));  // a qubit that always reads 0
}

TEST(Cond2, IsTheRatioOfKnownSingularValues) {
    // R(a) diag(s1, s2) R(b)^T has the singular values s1 and s2.
    for (auto [s1, s2, a, b] : {std::array<double, 4>{3.0, 0.5, 0.3, 1.1},
                                {1.0, 1.0, 0.2, 0.0},
                                {7.0, 0.01, 2.0, -0.4}}) {
        const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        Mat2r m = {ca * s1 * cb + -sa * s2 * -sb, ca * s1 * sb + -sa * s2 * cb,
                   sa * s1 * cb + ca * s2 * -sb, sa * s1 * sb + ca * s2 * cb};
        EXPECT_NEAR(cond2(m), s1 / s2, 1e-9 * s1 / s2);
    }
    EXPECT_TRUE(std::isinf(cond2({1.0, 1.0, 0.0, 0.0})));
}

TEST(Neville, IsTheInterpolatingPolynomialAtZero) {
    // y = 1 + x^2 through 1, 2, 3 and 0.9 - 0.05 x + 0.01 x^2 through 1, 3, 5.
    auto t = neville_at_zero({1, 2, 3}, {2, 5, 10});
    EXPECT_NEAR(t[0 * 3 + 2], 1.0, 1e-12);
    auto u = neville_at_zero({1, 3, 5}, {0.86, 0.84, 0.9});
    EXPECT_NEAR(u[2], 0.9, 1e-12);
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> x = {1.0, 1.5, 2.5, 3.0, 4.2}, y(5);
    for (double &v : y)
        v = d(rng);
    EXPECT_NEAR(neville_at_zero(x, y)[4], lagrange_at_zero(x, y), 1e-9);
}

TEST(DepolarizingInverse, UndoesTheChannelOnEveryPauli) {
    for (unsigned n : {1u, 2u, 3u}) {
        for (double p : {0.0, 0.01, 0.3, 0.99}) {
            auto r = depolarizing_inverse(p, n);
            const double d = std::ldexp(1.0, 2 * (int) n);
            ASSERT_EQ(r.n_corrections, (std::size_t) d - 1);
            // The identity keeps trace: the coefficients sum to 1.
            EXPECT_NEAR(r.ideal + (double) r.n_corrections * r.pauli, 1.0, 1e-12);
            // A non-identity Pauli sigma: conjugation by P gives +sigma for the d/2 - 1 other
            // commuting Paulis and -sigma for the d/2 anticommuting ones; the channel then scales
            // the result by 1 - p, which must give sigma back.
            const double on_sigma = r.ideal + (d / 2 - 1) * r.pauli - (d / 2) * r.pauli;
            EXPECT_NEAR(on_sigma * (1 - p), 1.0, 1e-12);
            EXPECT_NEAR(r.overhead(), 1 + 2 * (d - 1) * p / (d * (1 - p)), 1e-9);
        }
    }
    auto one = depolarizing_inverse(0.99, 1);
    EXPECT_NEAR(one.ideal, 75.25, 1e-9);
    EXPECT_NEAR(one.pauli, -24.75, 1e-9);
    EXPECT_NEAR(one.overhead(), 149.5, 1e-9);
    EXPECT_THROW(depolarizing_inverse(0.1, 11), InvalidArgument);
}

TEST(NumpySum, FollowsThePairwiseOrder) {
    std::vector<double> v = {0.1, 0.2, 0.3};
    EXPECT_EQ(numpy_sum(v.data(), 3), 0.1 + ((0.0 + 0.2) + 0.3));
    std::vector<double> w(200);
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = 1.0 / (double) (i + 1);
    double plain = 0.0;
    for (double x : w)
        plain += x;
    EXPECT_NEAR(numpy_sum(w.data(), w.size()), plain, 1e-13);
}

TEST(Choice, PicksTheFirstIndexWhoseCdfExceedsTheDraw) {
    auto cdf = choice_cdf({1.0, 0.0, 3.0});
    EXPECT_EQ(choice_index(cdf, 0.0), 0u);
    EXPECT_EQ(choice_index(cdf, 0.2499), 0u);
    EXPECT_EQ(choice_index(cdf, 0.25), 2u);  // a zero weight is never drawn
    EXPECT_EQ(choice_index(cdf, 0.9999), 2u);
}

}  // namespace
}  // namespace lumenor::core::mitigation
