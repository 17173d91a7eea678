// Tests of the qubit count of a vector length against a plain reference in 128-bit arithmetic.
#include "lumenor/core/qubit_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace lumenor::core {
namespace {

/// The smallest n with 2^n >= length, counted in a type wide enough for 2^64.
unsigned reference_qubits(std::uint64_t length) {
    unsigned n = 0;
    // The shift runs in 128 bits because n can reach 64: for length 2^64 - 1 the last comparison
    // is against 2^64, which a 64-bit shift cannot form. Lengths 0 and 1 leave n at 0, since 2^0
    // already covers both.
    while ((static_cast<unsigned __int128>(1) << n) < length)
        ++n;
    return n;
}

std::vector<std::uint64_t> lengths() {
    std::vector<std::uint64_t> out{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1000, 1023, 1024, 1025};
    // The ceiling steps just above a power of two, so both neighbours are taken: k = 3 adds 7, 8
    // and 9, which need 3, 3 and 4 qubits. k ends at 63 because 2^64 does not fit the element
    // type.
    for (unsigned k = 1; k < 64; ++k) {
        const std::uint64_t p = std::uint64_t{1} << k;
        out.insert(out.end(), {p - 1, p, p + 1});
    }
    out.push_back(std::numeric_limits<std::uint64_t>::max() - 1);
    out.push_back(std::numeric_limits<std::uint64_t>::max());
    return out;
}

TEST(QubitsForLength, MatchesTheCeilingOfLog2ForEveryWidth) {
    for (std::uint64_t length : lengths())
        EXPECT_EQ(qubits_for_length(length), reference_qubits(length)) << "length " << length;
    EXPECT_EQ(qubits_for_length(std::numeric_limits<std::uint64_t>::max()), 64u);
    // Evaluated at compile time, so qubits_for_length has to stay constexpr.
    static_assert(qubits_for_length(5) == 3 && qubits_for_length(1) == 0 &&
                  qubits_for_length(0) == 0);
}

TEST(StateQubitsForLength, RefusesLengthsNoIndexableStateHolds) {
    for (std::uint64_t length : lengths()) {
        const auto n = state_qubits_for_length(length);
        if (reference_qubits(length) <= max_index_bits) {
            ASSERT_TRUE(n.has_value()) << "length " << length;
            EXPECT_EQ(*n, reference_qubits(length)) << "length " << length;
        } else {
            EXPECT_FALSE(n.has_value()) << "length " << length;
        }
    }
    // 2^62 is the last length accepted; one more entry needs 63 qubits and gives an empty
    // optional.
    EXPECT_EQ(state_qubits_for_length(std::uint64_t{1} << 62), 62u);
    EXPECT_FALSE(state_qubits_for_length((std::uint64_t{1} << 62) + 1).has_value());
}

}  // namespace
}  // namespace lumenor::core
