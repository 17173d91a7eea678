// Tests that the loop policies cover ranges exactly once, reduce in order and propagate errors.
#include "lumenor/core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumenor::core {
namespace {

// One way to split a loop: the number of indices, the threads allowed and the smallest range worth
// handing out.
struct SplitCase {
    index_t count;
    unsigned threads;
    index_t min_chunk;
};

class ThreadedForSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ThreadedForSplit, VisitsEveryIndexOnceAndReducesLikeSequential) {
    const auto [count, threads, min_chunk] = GetParam();
    const ThreadedFor par(threads, min_chunk);
    // Ranges may run at the same time, so the counters are atomic: an index visited twice by
    // different threads is then counted twice and not lost in a race.
    std::vector<std::atomic<int>> hits(count);
    par(count, [&](index_t lo, index_t hi) {
        ASSERT_LE(lo, hi);
        for (index_t i = lo; i < hi; ++i)
            hits[i].fetch_add(1);
    });
    for (index_t i = 0; i < count; ++i)
        ASSERT_EQ(hits[i].load(), 1) << "index " << i;

    // Concatenating range labels shows the ranges are folded left to right.
    auto body = [](index_t lo, index_t hi) {
        return std::to_string(lo) + "-" + std::to_string(hi) + ";";
    };
    auto cat = [](std::string a, std::string b) { return a + b; };
    const std::string ranges = par.reduce(count, std::string(), body, cat);
    index_t expected_lo = 0;
    std::size_t pos = 0;
    // Reads labels such as "0-250;250-500;": the first gives lo 0 and hi 250, and pos moves to 6,
    // where the next lo must again be 250. A count of 0 leaves the identity, an empty string, and
    // the loop is skipped.
    while (pos < ranges.size()) {
        const std::size_t dash = ranges.find('-', pos), semi = ranges.find(';', pos);
        EXPECT_EQ(std::stoull(ranges.substr(pos, dash - pos)), expected_lo);
        expected_lo = std::stoull(ranges.substr(dash + 1, semi - dash - 1));
        pos = semi + 1;
    }
    EXPECT_EQ(expected_lo, count);

    auto sum = [](index_t lo, index_t hi) {
        index_t s = 0;
        for (index_t i = lo; i < hi; ++i)
            s += i;
        return s;
    };
    auto plus = [](index_t a, index_t b) { return a + b; };
    // The start value 7 is not neutral for addition. Folding it in once per range would add 28
    // over four ranges and differ from the sequential result.
    EXPECT_EQ(par.reduce(count, index_t{7}, sum, plus),
              SequentialFor{}.reduce(count, index_t{7}, sum, plus));
    // The closed form for the sum of squares below count; for count 3 it is 2·3·5/6 = 5 = 0 + 1 +
    // 4.
    EXPECT_EQ(parallel_sum<index_t>(par, count, [](index_t i) { return i * i; }),
              count == 0 ? 0 : (count - 1) * count * (2 * count - 1) / 6);
}

// The cases take in an empty loop, fewer indices than threads, a count that 3 does not divide, a
// minimum chunk of 600 that fits only once into 1000, and a single thread.
INSTANTIATE_TEST_SUITE_P(Ranges, ThreadedForSplit,
                         ::testing::Values(SplitCase{0, 4, 1}, SplitCase{1, 4, 1},
                                           SplitCase{3, 4, 1}, SplitCase{1000, 4, 1},
                                           SplitCase{1001, 3, 10}, SplitCase{1000, 8, 600},
                                           SplitCase{97, 1, 1}),
                         [](const auto &info) {
                             const SplitCase &c = info.param;
                             // GoogleTest needs unique names of letters, digits and underscores.
                             // The count 1000 occurs twice, so the name carries all three values.
                             return "count" + std::to_string(c.count) + "_threads" +
                                    std::to_string(c.threads) + "_grain" +
                                    std::to_string(c.min_chunk);
                         });

TEST(ThreadedFor, ZeroThreadsMeansHardwareConcurrency) {
    // The standard lets hardware_concurrency return 0 when it is unknown; the policy must still
    // report at least one thread.
    EXPECT_GE(ThreadedFor(0).threads(), 1u);
    EXPECT_EQ(ThreadedFor(3).threads(), 3u);
}

TEST(ThreadedFor, RethrowsAnExceptionFromAWorkerRange) {
    const ThreadedFor par(4, 1);
    auto body = [](index_t lo, index_t hi) {
        // With 100 indices on 4 threads the ranges are 25 long, so index 90 falls in 75 to 100 and
        // only that range throws. The message checked below therefore also fixes the even split.
        if (lo <= 90 && 90 < hi)
            throw std::runtime_error("failed in range " + std::to_string(lo));
    };
    try {
        par(100, body);
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "failed in range 75");
    }
}

TEST(SequentialFor, RunsOneRangeAndReturnsIdentityForEmpty) {
    int calls = 0;
    SequentialFor{}(10, [&](index_t lo, index_t hi) {
        ++calls;
        EXPECT_EQ(lo, 0u);
        EXPECT_EQ(hi, 10u);
    });
    // An empty loop must not call the body at all, so calls stays at 1.
    SequentialFor{}(0, [&](index_t, index_t) { ++calls; });
    EXPECT_EQ(calls, 1);
    // The body would return 1, so a result of 5 shows that only the identity was used.
    EXPECT_EQ(SequentialFor{}.reduce(0, 5, [](index_t, index_t) { return 1; }, std::plus<>{}), 5);
}

}  // namespace
}  // namespace lumenor::core
