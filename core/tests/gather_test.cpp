/*
 * Checks that gathering rows by an index list copies the right bytes, whatever the row size.
 * Random rows are gathered by the reference routine, by the serial routine and by the threaded
 * one, and the three outputs must be identical. The reference is then checked byte by byte against
 * the input, so the agreement cannot rest on a shared error. A second test covers an empty index
 * and rows of zero bytes.
 */
#include "lumenor/core/gather.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace lumenor::core {
namespace {

class GatherTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GatherTest, MatchesTheReferenceSeriallyAndThreaded) {
    const std::size_t row_bytes = GetParam();
    const index_t rows = 5000;
    std::vector<unsigned char> in(rows * row_bytes);
    std::mt19937_64 rng(3);
    for (auto &b : in)
        b = static_cast<unsigned char>(rng());
    std::vector<int64_t> index(rows);
    std::iota(index.begin(), index.end(), 0);
    std::shuffle(index.begin(), index.end(), rng);
    // Cutting the list after the shuffle leaves 3333 distinct rows in random order, so output row
    // i generally differs from input row i.
    index.resize(3333);  // a part of the rows, as a split takes
    const index_t count = static_cast<index_t>(index.size());
    std::vector<unsigned char> expected(count * row_bytes), serial(count * row_bytes),
        threaded(count * row_bytes);
    gather_rows_basic(in.data(), row_bytes, index.data(), count, expected.data());
    gather_rows(in.data(), row_bytes, index.data(), count, serial.data());
    gather_rows(in.data(), row_bytes, index.data(), count, threaded.data(), ThreadedFor(3, 64));
    EXPECT_EQ(serial, expected);
    EXPECT_EQ(threaded, expected);
    for (index_t i = 0; i < count; ++i)
        for (std::size_t b = 0; b < row_bytes; ++b)
            ASSERT_EQ(expected[i * row_bytes + b], in[index[i] * row_bytes + b]);
}

INSTANTIATE_TEST_SUITE_P(RowSizes, GatherTest, ::testing::Values(1, 4, 8, 12, 256));

TEST(Gather, EmptyIndexAndEmptyRowsWriteNothing) {
    // The output holds 7 and the input 1, so a single stray byte written would show.
    std::vector<unsigned char> in(8, 1), out(8, 7);
    int64_t index[1] = {0};
    gather_rows(in.data(), 8, index, 0, out.data());
    gather_rows(in.data(), 0, index, 1, out.data());
    EXPECT_EQ(out, std::vector<unsigned char>(8, 7));
}

}  // namespace
}  // namespace lumenor::core
