// Tests of the row permutation and phase kernels against the generic controlled-gate kernel.
#include "lumenor/core/row_ops.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::random_vector;

// A 3-row-bit array with rows of 4 entries (two column bits), so that row bit b is flat bit b + 2.
constexpr qubit_t row_bits = 3, col_bits = 2;
// Entry c of row r sits at flat index r * 4 + c, so the 8 rows fill 32 amplitudes.
constexpr std::size_t width = std::size_t{1} << col_bits;

// Turns row bits into flat index bits for the reference kernels: row bit 1 becomes flat bit 3. The
// list is a copy, so the caller keeps the row numbering.
std::vector<qubit_t> shifted(std::vector<qubit_t> qs) {
    for (auto &q : qs)
        q += col_bits;
    return qs;
}

// An empty list gives mask 0, meaning no controls; {0, 2} gives 1 + 4 = 5.
index_t mask_of(const std::vector<qubit_t> &qs) {
    index_t m = 0;
    for (qubit_t q : qs)
        m |= index_t{1} << q;
    return m;
}

void expect_equal(const std::vector<cplx<double>> &a, const std::vector<cplx<double>> &b) {
    // A size mismatch leaves this helper at once, before the loop could read past the end of b.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(std::abs(a[i] - b[i]), 0.0, 1e-15) << "entry " << i;
}

// Shared by the flip and swap tests; the swap test takes target as one of the two bits to
// exchange.
struct ControlledCase {
    std::vector<qubit_t> controls;
    qubit_t target;
};

class FlipRows : public ::testing::TestWithParam<ControlledCase> {};

TEST_P(FlipRows, MatchesControlledX) {
    std::mt19937_64 rng(11);
    auto a = random_vector<double>(width << row_bits, rng);
    auto ref = a;
    const auto &[controls, target] = GetParam();
    // The row kernel takes its controls as a mask over row bits, while the reference takes lists
    // of flat bits. With controls {0, 2} and target 1 the mask is 5, and rows 5 and 7 change
    // places.
    kernels::flip_rows<double>(a, width, mask_of(controls), target);
    const auto x = gates::X<double>();
    kernels::apply_controlled_basic<double>(ref, x, shifted(controls), shifted({target}));
    expect_equal(a, ref);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlipRows,
                         ::testing::Values(ControlledCase{{}, 0}, ControlledCase{{}, 2},
                                           ControlledCase{{0}, 1}, ControlledCase{{2}, 0},
                                           ControlledCase{{0, 2}, 1}));

class SwapRowBits : public ::testing::TestWithParam<ControlledCase> {};

TEST_P(SwapRowBits, MatchesControlledSwap) {
    std::mt19937_64 rng(12);
    auto a = random_vector<double>(width << row_bits, rng);
    auto ref = a;
    const auto &[controls, other] = GetParam();
    // Picks a second bit that differs from the first: 1 when the case names bit 2, otherwise 2. A
    // new case must not list that bit as a control as well.
    const qubit_t b0 = other == 2 ? 1 : 2;
    kernels::swap_row_bits<double>(a, width, mask_of(controls), b0, other);
    const auto swap = gates::SWAP<double>();
    kernels::apply_controlled_basic<double>(ref, swap, shifted(controls), shifted({b0, other}));
    expect_equal(a, ref);
}

// In the last case bits 1 and 2 swap under control 0, so rows 3 (011) and 5 (101) change places
// while row 7 maps to itself.
INSTANTIATE_TEST_SUITE_P(Cases, SwapRowBits,
                         ::testing::Values(ControlledCase{{}, 0}, ControlledCase{{}, 2},
                                           ControlledCase{{0}, 2}));

TEST(PhaseRows, MatchesControlledPhase) {
    std::mt19937_64 rng(13);
    for (const cplx<double> phase :
         {cplx<double>(-1, 0), cplx<double>(0, 1), std::polar(1.0, 0.3)}) {
        for (const std::vector<qubit_t> &qs :
             {std::vector<qubit_t>{1}, std::vector<qubit_t>{0, 2}}) {
            auto a = random_vector<double>(width << row_bits, rng);
            auto ref = a;
            kernels::phase_rows<double>(a, width, mask_of(qs), phase);
            // A phase on "all listed bits set" treats the bits alike, so any of them can serve as
            // target; the last one is taken and the rest become controls. The list must not be
            // empty. For {0, 2} rows 5 and 7 get the phase, for {1} rows 2, 3, 6 and 7.
            std::vector<qubit_t> controls(qs.begin(), qs.end() - 1);
            const std::vector<cplx<double>> diag{1, 0, 0, phase};
            kernels::apply_controlled_basic<double>(ref, diag, shifted(controls),
                                                    shifted({qs.back()}));
            expect_equal(a, ref);
        }
    }
}

TEST(ApplyRows, MatchesTheOneQubitKernelOnShiftedBits) {
    std::mt19937_64 rng(14);
    // This matrix is not unitary, as its first column has squared norm 0.37 + 0.25 = 0.62, so the
    // comparison does not lean on norm preservation.
    const Mat2<double> dense{cplx<double>(0.6, 0.1), cplx<double>(-0.2, 0.7),
                             cplx<double>(0.3, -0.4), cplx<double>(0.5, 0.2)};
    // The off-diagonal entries are exact zeros, so a kernel that treats diagonal matrices
    // separately is tested on that path too.
    const Mat2<double> diagonal{cplx<double>(0.6, 0.8), 0, 0, cplx<double>(0, -1)};
    for (const auto &m : {dense, diagonal}) {
        for (qubit_t q = 0; q < row_bits; ++q) {
            auto a = random_vector<double>(width << row_bits, rng);
            auto ref = a;
            kernels::apply_1q_rows<double>(a, width, m, q);
            // The row kernel takes q as a row bit, but the reference works on the flat array,
            // where the same bit lies above the two column bits.
            kernels::apply_1q_basic<double>(ref, m, q + col_bits);
            expect_equal(a, ref);
        }
    }
}

}  // namespace
}  // namespace lumenor::core
