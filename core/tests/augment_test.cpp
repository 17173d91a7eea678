// Tests of the augmentation kernels: the fused pass against its one-pass-per-perturbation
// reference, hand-computed rows, and the 8-bit conversions.
#include "lumenor/core/augment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "test_util.hpp"

namespace lumenor::core::augment {
namespace {

using cd = std::complex<double>;

// Declared without a body, so only the double and complex specialisations below can be linked. The
// caller owns the generator, so successive batches continue one random stream and depend on the
// order of the calls.
template <typename T>
std::vector<T> random_batch(index_t n, std::mt19937_64 &rng);

template <>
std::vector<double> random_batch(index_t n, std::mt19937_64 &rng) {
    std::normal_distribution<double> g;
    std::vector<double> v(n);
    for (auto &x : v)
        x = g(rng);
    return v;
}

template <>
std::vector<cd> random_batch(index_t n, std::mt19937_64 &rng) {
    std::normal_distribution<double> g;
    std::vector<cd> v(n);
    for (auto &x : v)
        x = cd(g(rng), g(rng));
    return v;
}

// Empty fixture that only carries the entry type: each typed test runs once for real rows and once
// for complex rows.
template <typename T>
class PerturbTest : public ::testing::Test {};
using Kinds = ::testing::Types<double, cd>;
TYPED_TEST_SUITE(PerturbTest, Kinds);

TYPED_TEST(PerturbTest, FusedPassMatchesTheReferenceForEveryCombination) {
    using T = TypeParam;
    std::mt19937_64 rng(11);
    const index_t rows = 37, cols = 9;
    const auto data = random_batch<T>(rows * cols, rng);
    const auto shifts = random_batch<double>(rows * cols, rng);
    const auto noise = random_batch<double>(rows * cols, rng);
    const auto angles = random_batch<double>(rows, rng);
    // The low four bits of mask switch shifts, noise, angles and renormalisation, so mask 5 means
    // shifts and angles with the noise pointer left unset.
    for (int mask = 0; mask < 16; ++mask) {
        Draws d;
        if (mask & 1)
            d.shifts = shifts.data();
        if (mask & 2)
            d.noise = noise.data();
        if (mask & 4)
            d.angles = angles.data();
        // Renormalisation is requested only along with noise, so mask 8 repeats the plain copy of
        // mask 0 and mask 10 is the first to renormalise.
        d.renormalise = (mask & 8) && d.noise;
        std::vector<T> fused(rows * cols), threaded(rows * cols), reference(rows * cols);
        perturb(data.data(), fused.data(), rows, cols, d);
        perturb(data.data(), threaded.data(), rows, cols, d, ThreadedFor(3, 4));
        perturb_basic(data.data(), reference.data(), rows, cols, d);
        for (index_t i = 0; i < rows * cols; ++i) {
            // The reference may round differently, hence the tolerance. The threaded run must
            // equal the sequential one exactly, so splitting the work may not change a result.
            EXPECT_NEAR(std::abs(fused[i] - reference[i]), 0.0, 1e-14)
                << "mask " << mask << " at " << i;
            EXPECT_EQ(fused[i], threaded[i]) << "mask " << mask << " at " << i;
        }
    }
}

TEST(Perturb, RealRowsAreShiftedNoisedRenormalisedAndTurned) {
    // One row (3, 4): shift by (0, 0), noise (0, 0): norm 5 gives (0.6, 0.8); a quarter turn
    // gives (-0.8, 0.6).
    const std::vector<double> in = {3.0, 4.0}, zeros = {0.0, 0.0}, angle = {M_PI / 2};
    std::vector<double> out(2);
    Draws d{zeros.data(), zeros.data(), angle.data(), true};
    perturb(in.data(), out.data(), 1, 2, d);
    EXPECT_NEAR(out[0], -0.8, 1e-15);
    EXPECT_NEAR(out[1], 0.6, 1e-15);
}

TEST(Perturb, ComplexPhaseKeepsModuliAndNoiseTouchesRealPartsOnly) {
    const std::vector<cd> in = {cd(0, 2), cd(1, 1)};
    const std::vector<double> shifts = {M_PI / 2, -M_PI / 4}, noise = {0.5, -0.25};
    std::vector<cd> phased(2), noised(2);
    // On complex entries a shift s multiplies by e^{is}: 2i times i gives -2, and 1+i turned back
    // by an eighth of a circle gives √2.
    perturb(in.data(), phased.data(), 1, 2, Draws{shifts.data()});
    EXPECT_NEAR(std::abs(phased[0] - cd(-2, 0)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(phased[1] - cd(std::sqrt(2.0), 0)), 0.0, 1e-15);
    perturb(in.data(), noised.data(), 1, 2, Draws{nullptr, noise.data()});
    // Exact comparison works because these sums have no rounding in binary: 0 + 0.5 = 0.5 and 1 -
    // 0.25 = 0.75, with imaginary parts 2 and 1 untouched.
    EXPECT_EQ(noised[0], cd(0.5, 2));
    EXPECT_EQ(noised[1], cd(0.75, 1));
}

TEST(Perturb, ZeroRowsStayZeroAndSingleColumnsAreNotTurned) {
    const std::vector<double> in = {0.0, 0.0, -3.0, 0.0}, zeros(4, 0.0), angles = {1.0, 1.0};
    std::vector<double> out(4);
    // The first row has norm 0 and must stay zero instead of becoming NaN through 0/0; the second
    // has norm 3, so -3 becomes -1.
    perturb(in.data(), out.data(), 2, 2, Draws{nullptr, zeros.data(), nullptr, true});
    EXPECT_EQ(out, (std::vector<double>{0.0, 0.0, -1.0, 0.0}));
    const std::vector<double> column = {2.0, -5.0};
    std::vector<double> turned(2);
    // A row with one column has no second coordinate to rotate into, so the nonzero angles must
    // leave it exactly unchanged.
    perturb(column.data(), turned.data(), 2, 1, Draws{nullptr, nullptr, angles.data()});
    EXPECT_EQ(turned, column);
}

TEST(Images, MaximumSeesNaN) {
    const std::vector<float> x = {0.5f, NAN, 2.0f};
    // The NaN sits before a larger number because ordered comparisons with NaN are false, so a
    // plain running maximum could lose it and return 2.
    EXPECT_TRUE(std::isnan(max_value(x.data(), 3)));
    EXPECT_EQ(max_value(x.data(), 1), 0.5);
    const std::vector<std::uint8_t> u = {3, 250, 7};
    EXPECT_EQ(max_value(u.data(), 3), 250.0);
}

TEST(Images, EightBitConversionClipsBeforeTruncating) {
    const std::vector<double> unit = {-1.0, -0.5, 0.0, 0.5, 1.0};
    std::vector<std::uint8_t> out(5);
    // With the flag true, unit values are scaled by 255: 0.5 gives 127.5, truncated to 127, while
    // negatives clip to 0.
    to_uint8(unit.data(), 5, true, out.data());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 127, 255}));
    const std::vector<float> wide = {300.0f, -4.0f, 12.9f};
    std::vector<std::uint8_t> wide_out(3);
    // With the flag false there is no scaling: 300 clips to 255, -4 to 0, and 12.9 drops its
    // fraction. Clipping must come first, since converting an out-of-range float to an 8-bit
    // integer is undefined.
    to_uint8(wide.data(), 3, false, wide_out.data());
    EXPECT_EQ(wide_out, (std::vector<std::uint8_t>{255, 0, 12}));
    const std::vector<std::uint8_t> bits = {0, 1, 1};
    std::vector<std::uint8_t> bits_out(3);
    // Integer input is scaled as well, so a 0/1 mask becomes 0/255.
    to_uint8(bits.data(), 3, true, bits_out.data());
    EXPECT_EQ(bits_out, (std::vector<std::uint8_t>{0, 255, 255}));
}

TEST(Images, EightBitValuesBecomeUnitFloats) {
    const std::vector<std::uint8_t> x = {0, 51, 255};
    std::vector<float> out(3);
    uint8_to_unit(x.data(), 3, out.data());
    // Compared exactly, so the conversion has to round like a single-precision division by 255.
    EXPECT_EQ(out, (std::vector<float>{0.0f, 51.0f / 255.0f, 1.0f}));
}

}  // namespace
}  // namespace lumenor::core::augment
