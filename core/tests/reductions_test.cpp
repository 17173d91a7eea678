// Tests of the numpy-style reductions and the reduced-state entropy against plain reference
// kernels written out term by term.
#include "lumenor/core/reductions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "test_util.hpp"

namespace lumenor::core {
namespace {

namespace red = reductions;

// The generator is taken by reference and advances, so successive calls from one test give
// different vectors.
std::vector<double> gaussian(std::size_t n, std::mt19937_64 &rng) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> v(n);
    for (auto &x : v)
        x = g(rng);
    return v;
}

// Summing in long double keeps the rounding error of the reference below that of a double sum on
// platforms where the type is wider.
long double plain_sum(const std::vector<double> &x) {
    long double s = 0;
    for (double v : x)
        s += v;
    return s;
}

TEST(Reductions, SumsMeanVarianceAgreeWithLongDoubleReference) {
    std::mt19937_64 rng(3);
    // Besides small and large sizes, the lengths bracket 128 from both sides, so a change of
    // behaviour at that length would show.
    for (std::size_t n : {1u, 5u, 8u, 127u, 128u, 129u, 1000u, 100003u}) {
        auto x = gaussian(n, rng);
        const long double s = plain_sum(x), m = s / n;
        long double q = 0, a = 0, sq = 0;
        // The squared deviations need the finished mean, hence a second pass over the data.
        for (double v : x) {
            q += (v - m) * (v - m);
            a += std::fabs(v);
            sq += (long double) v * v;
        }
        // The added 1 keeps the tolerance from vanishing when positive and negative terms nearly
        // cancel.
        EXPECT_NEAR(red::sum(x), (double) s, 1e-12 * (1 + std::fabs((double) s)));
        const auto st = red::element_statistics(x);
        // The variance divides by n and not by n - 1, so a single element gives 0 and not NaN.
        EXPECT_NEAR(st.variance, (double) (q / n), 1e-13);
        EXPECT_NEAR(st.mean_abs, (double) (a / n), 1e-13);
        EXPECT_NEAR(st.norm, std::sqrt((double) sq), 1e-12 * std::sqrt((double) sq));
        // Extremes are elements of the input and involve no rounding, so they must match exactly.
        EXPECT_EQ(st.max, *std::max_element(x.begin(), x.end()));
        EXPECT_EQ(st.min, *std::min_element(x.begin(), x.end()));
    }
}

TEST(Reductions, NanPropagatesToExtremes) {
    // Comparisons with NaN are false, so a plain running maximum would pass over the middle
    // element and return 3. The reductions have to return NaN instead.
    std::vector<double> x = {1.0, std::nan(""), 3.0};
    EXPECT_TRUE(std::isnan(red::max(x)));
    EXPECT_TRUE(std::isnan(red::min(x)));
    EXPECT_THROW(red::element_statistics(std::vector<double>{}), InvalidArgument);
}

// The vector is taken by value, so sorting leaves the caller's data in its order. An even length
// averages the middle two: {1, 2, 3, 4} gives (2 + 3) / 2 = 2.5.
double plain_median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    const std::size_t n = x.size();
    return n % 2 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2.0;
}

TEST(Reductions, MedianMatchesSortedReference) {
    std::mt19937_64 rng(11);
    for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 100u, 1001u}) {
        auto x = gaussian(n, rng);
        EXPECT_EQ(red::median(x), plain_median(x)) << n;
    }
    // NaN breaks the ordering std::sort requires, so this case is checked directly and not through
    // plain_median.
    std::vector<double> with_nan{1.0, std::nan(""), 2.0};
    EXPECT_TRUE(std::isnan(red::median(with_nan)));
    std::vector<double> four{1, 2, 3, 4};
    EXPECT_EQ(red::median(four), 2.5);
}

TEST(Reductions, SlopeMatchesLeastSquaresReference) {
    std::mt19937_64 rng(5);
    for (std::size_t n : {2u, 3u, 10u, 1000u}) {
        auto y = gaussian(n, rng);
        long double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sx += i;
            sy += y[i];
            sxx += (long double) i * i;
            sxy += (long double) i * y[i];
        }
        // The closed least-squares formula with x = 0 .. n-1. For {1.0, 0.9, 0.8, 0.7} the sums
        // are sx = 6, sy = 3.4, sxx = 14 and sxy = 4.6, giving (18.4 - 20.4) / (56 - 36) = -0.1.
        const long double ref = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        EXPECT_NEAR(red::slope(y), (double) ref, 1e-12) << n;
    }
    std::vector<double> line{1.0, 0.9, 0.8, 0.7};
    EXPECT_NEAR(red::slope(line), -0.1, 1e-15);
    // One point has no spread in x, so the slope is 0/0 and NaN is expected, not an exception.
    std::vector<double> one{3.0};
    EXPECT_TRUE(std::isnan(red::slope(one)));
}

TEST(Reductions, PearsonMatchesDefinitionAndClips) {
    std::mt19937_64 rng(9);
    auto x = gaussian(50, rng), y = gaussian(50, rng);
    long double mx = plain_sum(x) / 50, my = plain_sum(y) / 50, sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < 50; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    EXPECT_NEAR(red::pearson(x, y), (double) (sxy / std::sqrt(sxx * syy)), 1e-13);
    // b is twice a, so the correlation must be exactly 1.0, with no rounding excess above it. c is
    // constant and has zero variance, which leaves the quotient undefined and the result NaN; a
    // single sample ends the same way.
    std::vector<double> a{1, 2, 3}, b{2, 4, 6}, c{5, 5, 5};
    EXPECT_EQ(red::pearson(a, b), 1.0);
    EXPECT_TRUE(std::isnan(red::pearson(a, c)));
    std::vector<double> single{1.0};
    EXPECT_TRUE(std::isnan(red::pearson(single, single)));
}

TEST(Reductions, SnrAcrossRowsMatchesDefinition) {
    std::mt19937_64 rng(5);
    const std::size_t k = 7, n = 33;
    std::vector<std::vector<double>> rows;
    std::vector<const double *> ptrs;
    for (std::size_t r = 0; r < k; ++r)
        rows.push_back(gaussian(n, rng));
    // The pointers borrow the buffers of rows, which must stay alive and unresized while they are
    // in use.
    for (auto &r : rows)
        ptrs.push_back(r.data());
    long double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        long double m = 0, q = 0;
        for (auto &r : rows)
            m += r[i];
        m /= k;
        for (auto &r : rows)
            q += (r[i] - m) * (r[i] - m);
        // Each column contributes |mean| / (standard deviation + 1e-8), with the deviation taken
        // over the k rows and divided by k. The total is then averaged over the n columns.
        total += std::fabs((double) m) / (std::sqrt((double) (q / k)) + 1e-8);
    }
    EXPECT_NEAR(red::snr_across_rows(ptrs, n), (double) (total / n), 1e-12);
    // One row: every deviation is zero.
    std::vector<const double *> one = {rows[0].data()};
    long double a = 0;
    for (double v : rows[0])
        a += std::fabs(v) / 1e-8;
    // With zero deviation the divisor is 1e-8 alone and the values grow by a factor of 1e8, so the
    // check is on the ratio and not on the difference.
    EXPECT_NEAR(red::snr_across_rows(one, n) / (double) (a / n), 1.0, 1e-12);
}

// Reference: rho_A[a, b] = sum over every full index pair that agrees outside `keep`.
DenseMatrix<double> plain_reduced(const std::vector<cplxd> &psi, unsigned n,
                                  const std::vector<unsigned> &keep) {
    const std::size_t dk = std::size_t{1} << keep.size();
    DenseMatrix<double> out(dk, dk);
    // Gathers the kept bits of a full index: bit keep[j] becomes bit j of the result, so the order
    // of keep matters. With keep = {2, 0}, index 4 maps to 1 and index 1 maps to 2.
    auto sub = [&](std::size_t i) {
        std::size_t a = 0;
        for (std::size_t j = 0; j < keep.size(); ++j)
            a |= (i >> keep[j] & 1) << j;
        return a;
    };
    std::size_t mask = 0;
    for (unsigned q : keep)
        mask |= std::size_t{1} << q;
    // Index pairs must agree on the traced-out bits. For n = 2 and keep = {0} the mask is 1, so i
    // = 2 and j = 3 share bit 1 and add to entry (0, 1), while i = 0 and j = 2 are skipped.
    for (std::size_t i = 0; i < (std::size_t{1} << n); ++i)
        for (std::size_t j = 0; j < (std::size_t{1} << n); ++j)
            if ((i & ~mask) == (j & ~mask))
                out(sub(i), sub(j)) += psi[i] * std::conj(psi[j]);
    return out;
}

TEST(Reductions, ReducedDensityAndEntropy) {
    std::mt19937_64 rng(11);
    for (unsigned n = 1; n <= 6; ++n) {
        auto psi = testing::random_state<double>(n, rng);
        // p runs one past the last qubit: p = n and p = q both leave q alone in keep. The other
        // values give each pair in both orders, which also tests the bit order of the reduced
        // index.
        for (unsigned q = 0; q < n; ++q)
            for (unsigned p = 0; p <= n; ++p) {
                std::vector<unsigned> keep = {q};
                if (p < n && p != q)
                    keep.push_back(p);
                auto got = red::reduced_density(psi, n, keep);
                auto want = plain_reduced(psi, n, keep);
                EXPECT_LT(max_abs_diff(got, want), 1e-13);
                // The full density matrix of the pure state, row-major, so that partial_trace can
                // be held to the same reference as reduced_density.
                std::vector<cplxd> rho(psi.size() * psi.size());
                for (std::size_t i = 0; i < psi.size(); ++i)
                    for (std::size_t j = 0; j < psi.size(); ++j)
                        rho[i * psi.size() + j] = psi[i] * std::conj(psi[j]);
                EXPECT_LT(max_abs_diff(red::partial_trace(rho, n, keep), want), 1e-13);
                auto ev = eigvalsh(want);
                EXPECT_NEAR(red::von_neumann_bits(got), red::entropy_bits(ev), 1e-10);
            }
    }
    // Bell pair: one bit; GHZ(3) on two qubits: one bit; keeping nothing: zero.
    const double h = 1 / std::sqrt(2.0);
    // Tracing out either qubit leaves a diagonal of 1/2 and 1/2, whose entropy is -2 * (1/2) *
    // log2(1/2) = 1 bit.
    std::vector<cplxd> bell = {h, 0, 0, h};
    EXPECT_NEAR(red::von_neumann_bits(red::reduced_density(bell, 2, std::vector<unsigned>{0})), 1.0,
                1e-12);
    std::vector<cplxd> ghz(8);
    ghz[0] = ghz[7] = h;
    // The two kept qubits are in 00 or 11 with weight 1/2 each. Two of the four eigenvalues are
    // zero and have to add nothing to the entropy.
    EXPECT_NEAR(red::von_neumann_bits(red::reduced_density(ghz, 3, std::vector<unsigned>{0, 1})),
                1.0, 1e-12);
    // Keeping nothing gives a 1x1 matrix that holds the squared norm of the state.
    auto none = red::reduced_density(ghz, 3, std::vector<unsigned>{});
    EXPECT_NEAR(none(0, 0).real(), 1.0, 1e-12);
    EXPECT_THROW(red::reduced_density(ghz, 3, std::vector<unsigned>{3}), InvalidArgument);
    EXPECT_THROW(red::reduced_density(ghz, 3, std::vector<unsigned>{1, 1}), InvalidArgument);
}

}  // namespace
}  // namespace lumenor::core
