// Tests of the classical Fisher information against a plain double sum, and of its step hook.
#include "lumenor/core/fisher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace lumenor::core {
namespace {

TEST(ClassicalFisher, MatchesThePlainSum) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    const std::size_t n = 5;
    // The entries 0.0 and -0.1 check that outcomes without positive probability are skipped;
    // dividing by them would give infinities or negative contributions.
    std::vector<double> p{0.4, 0.0, 0.35, 0.25, -0.1};
    std::vector<double> d(p.size() * n);
    for (auto &v : d)
        v = u(rng);
    // The matrix starts at 1.0 rather than 0 to show that the function adds to its output, which
    // is why want starts at 1.0 too.
    std::vector<double> fisher(n * n, 1.0);
    add_classical_fisher(p, d, n, fisher);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double want = 1.0;
            for (std::size_t x = 0; x < p.size(); ++x)
                if (p[x] > 0)
                    want += d[x * n + i] * d[x * n + j] / p[x];
            EXPECT_NEAR(fisher[i * n + j], want, 1e-12);
            EXPECT_DOUBLE_EQ(fisher[i * n + j], fisher[j * n + i]);
        }
}

TEST(ClassicalFisher, StepCanStopTheWork) {
    const std::size_t n = 3;
    std::vector<double> p{0.5, 0.5}, d(p.size() * n, 1.0), fisher(n * n, 0.0);
    int steps = 0;
    add_classical_fisher(p, d, n, fisher, [&] { ++steps; });
    // The hook runs 6 times for 2 outcomes and 3 parameters.
    EXPECT_EQ(steps, 6);
    // A hook stops the work by throwing, and the exception has to reach the caller.
    auto stop = [&] { throw std::runtime_error("stop"); };
    EXPECT_THROW(add_classical_fisher(p, d, n, fisher, stop), std::runtime_error);
    // Only 3 entries where n * n = 9 are needed.
    std::vector<double> wrong(n);
    EXPECT_THROW(add_classical_fisher(p, d, n, wrong), DimensionMismatch);
}

}  // namespace
}  // namespace lumenor::core
