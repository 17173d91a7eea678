// Statistical and edge-case tests of outcome sampling with fixed seeds.
#include "lumenor/core/sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "lumenor/core/bitstrings.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::ErrorCase;

/// Counts within 5 standard deviations of shots·p for every outcome, and none where p = 0.
void expect_counts_match(const std::vector<index_t> &samples, const std::vector<double> &p,
                         std::size_t shots) {
    // The bounds below scale with shots, so a wrong sample count ends the helper here; a fatal
    // assertion returns only from this function, and the calling test goes on.
    ASSERT_EQ(samples.size(), shots);
    const auto counts = count_outcomes(samples);
    std::size_t total = 0;
    for (const auto &[outcome, count] : counts) {
        // Fatal, because the next check indexes p with this outcome.
        ASSERT_LT(outcome, p.size());
        EXPECT_GT(p[outcome], 0) << "outcome " << outcome << " has probability 0 but was drawn";
        total += count;
    }
    EXPECT_EQ(total, shots);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const double expected = p[i] * static_cast<double>(shots);
        // Standard deviation of a binomial count. With p = 0.5 and 200000 shots, 100000 draws are
        // expected, sigma is about 223.6 and the allowed deviation about 1118.
        const double sigma = std::sqrt(static_cast<double>(shots) * p[i] * (1 - p[i]));
        const auto it = counts.find(i);
        // Outcomes that were not drawn are absent from the map and count as 0.
        const double got = it == counts.end() ? 0.0 : static_cast<double>(it->second);
        // For p = 0 or p = 1 sigma is 0, and the added 1e-9 leaves room for rounding only, so the
        // count must then be exact.
        EXPECT_NEAR(got, expected, 5 * sigma + 1e-9) << "outcome " << i;
    }
}

TEST(Sampling, CountsFollowTheWeightsAndSkipZeros) {
    // Zeros at the start, in the middle and at the end.
    const std::vector<double> p{0, 0.5, 0, 0.25, 0.125, 0, 0.0625, 0.0625, 0};
    std::mt19937_64 rng(42);
    expect_counts_match(sample_from_weights(p, 200000, rng), p, 200000);
}

TEST(Sampling, UnnormalisedWeightsAndFloatWeights) {
    // The weights sum to 8, which gives the probabilities 3/8, 1/8, 0 and 4/8 expected below.
    const std::vector<float> w{3.0f, 1.0f, 0.0f, 4.0f};
    std::mt19937_64 rng(5);
    expect_counts_match(sample_from_weights(w, 80000, rng), {0.375, 0.125, 0, 0.5}, 80000);
}

TEST(Sampling, ThirtyTwoBitGeneratorsWork) {
    const std::vector<double> p{0.1, 0.2, 0.3, 0.4};
    // This generator yields 32 random bits per call, half of what the 64-bit one in the other
    // tests gives.
    std::mt19937 rng(77);
    expect_counts_match(sample_from_weights(p, 100000, rng), p, 100000);
}

TEST(Sampling, SingleOutcomeAndTinyWeights) {
    std::mt19937_64 rng(1);
    const std::vector<double> one{0, 0, 2.5, 0};
    for (index_t s : sample_from_weights(one, 1000, rng))
        ASSERT_EQ(s, 2u);
    // A weight far below the others is still drawn at its rate, never a zero weight beside it.
    const std::vector<double> skew{1e-3, 0, 1.0};
    // The total is 1.001, so outcome 0 is expected about 199.8 times with sigma near 14.1; a loss
    // of the small weight would fall far outside the 5 sigma band.
    expect_counts_match(sample_from_weights(skew, 200000, rng), {1e-3 / 1.001, 0, 1.0 / 1.001},
                        200000);
}

TEST(Sampling, SequenceIsInRandomOrder) {
    // For a fair coin, consecutive pairs are the four combinations equally often; a sorted
    // or blocked sequence would give almost only 00 and 11.
    const std::vector<double> p{0.5, 0.5};
    std::mt19937_64 rng(2024);
    const std::size_t shots = 100000;
    const auto s = sample_from_weights(p, shots, rng);
    std::map<int, double> pairs;
    // Steps of two keep the pairs disjoint and so independent, which the binomial sigma below
    // relies on.
    for (std::size_t i = 0; i + 1 < shots; i += 2)
        pairs[static_cast<int>(2 * s[i] + s[i + 1])] += 1;
    // 50000 pairs give 12500 expected per combination and a sigma of about 96.8.
    const double n = static_cast<double>(shots / 2), sigma = std::sqrt(n * 0.25 * 0.75);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(pairs[k], n / 4, 5 * sigma) << "pair " << k;
}

TEST(Sampling, SameSeedSameSamplesAndZeroShotsIsEmpty) {
    const std::vector<double> p{0.2, 0.3, 0.5};
    std::mt19937_64 a(99), b(99), c(100);
    const auto sa = sample_from_weights(p, 500, a);
    EXPECT_EQ(sa, sample_from_weights(p, 500, b));
    // Another seed must change the sequence; 500 equal draws by chance are practically impossible.
    EXPECT_NE(sa, sample_from_weights(p, 500, c));
    EXPECT_TRUE(sample_from_weights(p, 0, a).empty());
}

class SamplingErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SamplingErrors, RejectInvalidWeights) {
    EXPECT_TRUE(testing::fails_as_expected(GetParam()));
}

// Takes the weights by value so that the cases can pass braced lists; the samples are dropped
// because only the exception matters.
void draw(std::vector<double> w) {
    std::mt19937_64 rng(1);
    (void) sample_from_weights(w, 10, rng);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplingErrors,
    ::testing::Values(
        ErrorCase{"negative", [] { draw({0.5, -0.1, 0.6}); }, false, "weight -0.1 at index 1"},
        ErrorCase{"nan", [] { draw({0.5, std::nan("")}); }, false, "at index 1 is not a finite"},
        ErrorCase{"all_zero", [] { draw({0, 0, 0}); }, false, "total weight is 0"},
        ErrorCase{"empty", [] { draw({}); }, false, "total weight is 0"}),
    testing::error_case_name);

}  // namespace
}  // namespace lumenor::core
