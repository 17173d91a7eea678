// Tests of outcome/bit-string conversion in both bit orders and of outcome tallies.
#include "lumenor/core/bitstrings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::ErrorCase;

// One row is checked in both directions. from_bitstring gets no width, so bits must hold exactly
// num_bits characters.
struct BitsCase {
    index_t outcome;
    qubit_t num_bits;
    BitOrder order;
    std::string bits;
};

class Bitstrings : public ::testing::TestWithParam<BitsCase> {};

TEST_P(Bitstrings, ConvertBothWays) {
    const auto &c = GetParam();
    EXPECT_EQ(to_bitstring(c.outcome, c.num_bits, c.order), c.bits);
    EXPECT_EQ(from_bitstring(c.bits, c.order), c.outcome);
}

/// 64 '0' characters with '1' at the given positions.
std::string sixty_four(std::initializer_list<std::size_t> ones) {
    std::string s(64, '0');
    for (std::size_t i : ones)
        s[i] = '1';
    return s;
}

// Under L, character i stands for bit i of the outcome; under R the string reads as an ordinary
// binary number. Outcome 6 has bits 1 and 2 set, so it gives "011" under L and "110" under R.
constexpr auto L = BitOrder::qubit0_left;
constexpr auto R = BitOrder::qubit0_right;

// Width 0 is legal and gives the empty string. The 64-bit rows set bit 63, so a conversion that
// went through a signed or narrower integer would show up here.
INSTANTIATE_TEST_SUITE_P(
    Table, Bitstrings,
    ::testing::Values(BitsCase{1, 3, L, "100"}, BitsCase{1, 3, R, "001"}, BitsCase{6, 3, L, "011"},
                      BitsCase{6, 3, R, "110"}, BitsCase{0, 4, L, "0000"}, BitsCase{0, 0, R, ""},
                      BitsCase{5, 6, R, "000101"}, BitsCase{5, 6, L, "101000"},
                      BitsCase{0x8000000000000001ull, 64, R, sixty_four({0, 63})},
                      BitsCase{0x8000000000000000ull, 64, L, sixty_four({63})}));

// The 32 outcomes are the full range of five bits, so each order is shown to be a bijection on
// them.
TEST(Bitstrings, RoundTripEveryOutcomeOfFiveBits) {
    for (BitOrder order : {L, R}) {
        for (index_t i = 0; i < 32; ++i)
            EXPECT_EQ(from_bitstring(to_bitstring(i, 5, order), order), i);
    }
}

TEST(Counts, TallyOutcomesInIndexOrderAndAsBitstrings) {
    const std::vector<index_t> outcomes{3, 0, 3, 5, 3, 0};
    const auto counts = count_outcomes(outcomes);
    EXPECT_EQ(counts, (std::map<index_t, std::size_t>{{0, 2}, {3, 3}, {5, 1}}));
    EXPECT_TRUE(count_outcomes({}).empty());
    EXPECT_EQ(counts_to_bitstrings(counts, 3, R),
              (std::map<std::string, std::size_t>{{"000", 2}, {"011", 3}, {"101", 1}}));
    // Index 3 is 011 in binary and turns into "110" here, while 5 is the palindrome 101 and keeps
    // its key in both orders.
    EXPECT_EQ(counts_to_bitstrings(counts, 3, L),
              (std::map<std::string, std::size_t>{{"000", 2}, {"110", 3}, {"101", 1}}));
}

class BitstringErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BitstringErrors, NameTheOffendingValue) {
    EXPECT_TRUE(testing::fails_as_expected(GetParam()));
}

// The limits are probed one step outside: 8 is the first outcome past the three-bit maximum of 7,
// and 65 is one more than the 64 bits allowed. Positions in the messages count from zero, so the
// 'a' of "01a1" is at 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitstringErrors,
    ::testing::Values(
        ErrorCase{"outcome_too_big", [] { (void) to_bitstring(8, 3, R); }, false,
                  "outcome 8 does not fit in 3 bits"},
        ErrorCase{"too_many_bits", [] { (void) to_bitstring(0, 65, L); }, false, "got 65"},
        ErrorCase{"bad_character", [] { (void) from_bitstring("01a1", R); }, false,
                  "invalid character 'a' at position 2"},
        ErrorCase{"string_too_long", [] { (void) from_bitstring(std::string(65, '0'), L); }, false,
                  "at most 64 bits, got 65"}),
    testing::error_case_name);

}  // namespace
}  // namespace lumenor::core
