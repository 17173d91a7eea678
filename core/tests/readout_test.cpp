// Tests of row packing, key tallies and Z expectations over borrowed amplitudes, each against
// a plain reference (std::map tallies, StateVector expectations).
#include "lumenor/core/readout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lumenor/core/bitstrings.hpp"
#include "lumenor/core/statevector.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::tol;

TEST(PackRows, ColumnZeroIsTheMostSignificantBit) {
    const std::vector<std::int64_t> rows = {0, 1, 1,   // "011"
                                            1, 0, 0,   // "100"
                                            0, 0, 0};  // "000"
    // The arguments after the pointer are rows, columns, row stride and column stride, the strides
    // counted in elements. Row "011" packs to 0*4 + 1*2 + 1 = 3.
    EXPECT_EQ(pack_rows(rows.data(), 3, 3, 3, 1), (std::vector<index_t>{3, 4, 0}));
    // The packed key has to survive a trip through the bit string with qubit 0 on the right, which
    // ties the column order of pack_rows to that string order.
    for (index_t key : {index_t{3}, index_t{4}}) {
        EXPECT_EQ(
            from_bitstring(to_bitstring(key, 3, BitOrder::qubit0_right), BitOrder::qubit0_right),
            key);
    }
    EXPECT_EQ(to_bitstring(3, 3, BitOrder::qubit0_right), "011");
}

TEST(PackRows, FollowsStridesOfATransposedView) {
    // Column-major storage of the rows "10" and "11".
    const std::vector<std::uint8_t> columns = {1, 1, 0, 1};
    // Rows are 1 element apart and columns 2 apart, so row 0 reads elements 0 and 2 (1, 0, key 2)
    // and row 1 reads elements 1 and 3 (1, 1, key 3).
    EXPECT_EQ(pack_rows(columns.data(), 2, 2, 1, 2), (std::vector<index_t>{2, 3}));
}

TEST(PackRows, SixtyFourColumnsFillOneKey) {
    std::vector<std::int8_t> row(64, 0);
    // Column 0 lands in bit 63 and column 63 in bit 0, so the two ends of the key show whether the
    // full width is used without losing a bit.
    row[0] = 1;
    row[63] = 1;
    EXPECT_EQ(pack_rows(row.data(), 1, 64, 64, 1), (std::vector<index_t>{0x8000000000000001ull}));
}

TEST(PackRows, RefusesNonBitsAndWideRows) {
    // The bad value sits in the second column, so the message has to carry the right column as
    // well as the value.
    const std::vector<std::int64_t> two = {0, 2};
    EXPECT_TRUE(testing::throws_with<InvalidArgument>([&] { pack_rows(two.data(), 1, 2, 2, 1); },
                                                      "entry 2 at row 0, column 1 is not a bit"));
    const std::vector<std::int64_t> negative = {-1};
    EXPECT_TRUE(testing::throws_with<InvalidArgument>(
        [&] { pack_rows(negative.data(), 1, 1, 1, 1); }, "entry -1 at row 0, column 0"));
    // All entries are valid bits here, so the refusal can come only from the width: 65 columns do
    // not fit a 64-bit key.
    std::vector<std::int64_t> wide(65, 0);
    EXPECT_TRUE(testing::throws_with<InvalidArgument>([&] { pack_rows(wide.data(), 1, 65, 65, 1); },
                                                      "rows of 65 bits"));
}

/// Reference tally: std::map, ascending by key.
std::vector<std::pair<index_t, std::size_t>> reference_tally(const std::vector<index_t> &keys) {
    // The map iterates in ascending key order, and the comparison in the tests is of whole
    // vectors, so tally_keys must return its pairs sorted by key and hold each key once.
    std::map<index_t, std::size_t> m;
    for (index_t k : keys)
        ++m[k];
    return {m.begin(), m.end()};
}

struct TallyCase {
    std::string name;
    std::size_t shots;
    std::size_t width;
    bool concentrated;  ///< keys drawn from a handful of values instead of uniformly
};

class Tally : public ::testing::TestWithParam<TallyCase> {};

TEST_P(Tally, MatchesTheMapReference) {
    const auto &c = GetParam();
    // The seed is derived from the case, so a failing case draws the same keys on a rerun.
    std::mt19937_64 rng(17 + c.shots + c.width);
    // Shifting a 64-bit value by 64 is undefined, so the full width gets its own branch. Width 0
    // gives (1 << 0) - 1 = 0, which leaves 0 as the sole key.
    const index_t top = c.width == 64 ? ~index_t{0} : (index_t{1} << c.width) - 1;
    std::uniform_int_distribution<index_t> any(0, top);
    // Both ends of the key range are included, so the highest bit in use is exercised. For width
    // 12 the values are 0, 4095, 1365 and 2047; for width 0 all four are 0.
    std::vector<index_t> few = {0, top, top / 3, top / 2};
    std::uniform_int_distribution<std::size_t> pick(0, few.size() - 1);
    std::vector<index_t> keys(c.shots);
    for (auto &k : keys)
        k = c.concentrated ? few[pick(rng)] : any(rng);
    EXPECT_EQ(tally_keys(keys, c.width), reference_tally(keys));
}

// The cases include no shots at all, keys of no bits, widths on both sides of 32 and the full 64
// bits. The names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(DenseAndRadix, Tally,
                         ::testing::Values(TallyCase{"empty", 0, 5, false},
                                           TallyCase{"zero_width", 7, 0, true},
                                           TallyCase{"one_bit", 1000, 1, false},
                                           TallyCase{"dense_12", 5000, 12, false},
                                           TallyCase{"dense_18_many_shots", 300000, 18, false},
                                           TallyCase{"radix_16_few_shots", 1000, 16, false},
                                           TallyCase{"radix_30", 20000, 30, false},
                                           TallyCase{"radix_30_concentrated", 20000, 30, true},
                                           TallyCase{"radix_33", 5000, 33, false},
                                           TallyCase{"radix_64", 5000, 64, false},
                                           TallyCase{"radix_64_concentrated", 5000, 64, true}),
                         [](const auto &info) { return info.param.name; });

template <typename FP>
class ZExpectation : public ::testing::Test {};
TYPED_TEST_SUITE(ZExpectation, testing::Precisions);

TYPED_TEST(ZExpectation, AgreesWithStateVectorForEveryBitAndPolicy) {
    using FP = TypeParam;
    std::mt19937_64 rng(5);
    for (qubit_t n : {1u, 3u, 7u, 12u}) {
        const auto amps = testing::random_state<FP>(n, rng);
        const StateVector<FP> psi(n, amps);
        const ThreadedFor threaded(3, 8);
        for (qubit_t q = 0; q < n; ++q) {
            // StateVector supplies the reference; its qubit q has to be index bit q for the
            // single-bit mask below to select the same amplitudes.
            const FP expected = psi.expectation_z(q);
            const index_t mask = index_t{1} << q;
            EXPECT_NEAR(z_parity_expectation<FP>(amps, mask), expected, tol<FP>())
                << n << " qubits, bit " << q;
            // The result must not depend on the policy, even for n = 1, where there are just two
            // amplitudes to share out.
            EXPECT_NEAR(z_parity_expectation<FP>(amps, mask, threaded), expected, tol<FP>());
            EXPECT_NEAR(z_expectation_of_bit<FP>(amps, q), expected, tol<FP>());
            EXPECT_NEAR(z_expectation_of_bit<FP>(amps, q, threaded), expected, tol<FP>());
        }
        const qubit_t pair[] = {0, n - 1};
        // With n = 1 both entries of the pair would be qubit 0, so the product is tested from two
        // qubits on. For n = 3 the mask is 1 | 4 = 5, and the sign of an amplitude is the parity
        // of its index bits 0 and 2.
        if (n > 1) {
            EXPECT_NEAR(z_parity_expectation<FP>(amps, 1 | (index_t{1} << (n - 1))),
                        psi.expectation_z_product(QubitList(std::span<const qubit_t>(pair))),
                        tol<FP>());
        }
    }
}

TYPED_TEST(ZExpectation, BasisStatesGiveSigns) {
    using FP = TypeParam;
    std::vector<cplx<FP>> amps(8);
    amps[4] = 1;  // bit 2 set
    // A single amplitude of 1 leaves one nonzero term, so the results are exactly +1 or -1 and can
    // be compared without a tolerance.
    EXPECT_EQ(z_expectation_of_bit<FP>(amps, 2), FP(-1));
    EXPECT_EQ(z_expectation_of_bit<FP>(amps, 0), FP(1));
    EXPECT_EQ(z_parity_expectation<FP>(amps, 4), FP(-1));
    // An empty mask makes the parity even for every index, so the result is the squared norm, here
    // 1.
    EXPECT_EQ(z_parity_expectation<FP>(amps, 0), FP(1));
}

TEST(ZExpectation, RefusesABitOutsideTheArray) {
    // Four amplitudes have index bits 0 and 1, which makes bit 2 the first one out of range.
    std::vector<cplxd> amps(4);
    EXPECT_TRUE(
        testing::throws_with<InvalidArgument>([&] { z_expectation_of_bit<double>(amps, 2); },
                                              "index bit 2 out of range for 4 amplitudes"));
    // Bit 1 does occur in indices below 6, yet it is refused: splitting on it takes blocks of 4
    // entries, and 6 is not a multiple of 4.
    std::vector<cplxd> odd(6);
    EXPECT_TRUE(testing::throws_with<InvalidArgument>([&] { z_expectation_of_bit<double>(odd, 1); },
                                                      "index bit 1 out of range for 6 amplitudes"));
}

}  // namespace
}  // namespace lumenor::core
