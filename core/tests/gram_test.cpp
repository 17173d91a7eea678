// Tests of the kernel-matrix kernels: fidelity Gram matrices and the exponential distance
// kernel against their plain references and against states compared one pair at a time.
#include "lumenor/core/gram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "lumenor/core/statevector.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::random_state;

// Lays the states end to end, as the Gram kernels read them: with n = 4, state k starts at
// amplitude 16k. The generator is passed by reference, so successive calls yield different states.
std::vector<cplxd> random_states(std::size_t count, qubit_t n, std::mt19937_64 &rng) {
    std::vector<cplxd> out;
    for (std::size_t k = 0; k < count; ++k) {
        auto s = random_state<double>(n, rng);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

TEST(FidelityGram, MatchesThePairwiseFidelityOfStateVectorsExactly) {
    std::mt19937_64 rng(11);
    const qubit_t n = 4;
    // Must equal 2 to the power n, since it is the stride between states.
    const std::size_t dim = 16;
    // The counts never match, except for 1 by 1, so most matrices are not square and a mix-up of
    // rows and columns in the output would be noticed.
    for (std::size_t na : {1u, 3u, 7u}) {
        for (std::size_t nb : {1u, 4u, 9u}) {
            auto a = random_states(na, n, rng);
            auto b = random_states(nb, n, rng);
            std::vector<double> fast(na * nb), ref(na * nb);
            kernels::fidelity_gram(a.data(), na, b.data(), nb, dim, fast.data());
            kernels::fidelity_gram_basic(a.data(), na, b.data(), nb, dim, ref.data());
            for (std::size_t i = 0; i < na; ++i)
                for (std::size_t j = 0; j < nb; ++j) {
                    StateVector<double> sa(n, std::span<const cplxd>(a.data() + i * dim, dim));
                    StateVector<double> sb(n, std::span<const cplxd>(b.data() + j * dim, dim));
                    // No tolerance is allowed: the kernel has to round exactly as the fidelity of
                    // a single pair does. Summing the amplitudes in a different order can break
                    // this even when the result is mathematically the same.
                    EXPECT_EQ(fast[i * nb + j], fidelity(sa, sb)) << i << "," << j;
                    EXPECT_EQ(ref[i * nb + j], fidelity(sa, sb));
                }
        }
    }
}

TEST(FidelityGram, SymmetricModeMirrorsExactlyAndKeepsTheDiagonal) {
    std::mt19937_64 rng(3);
    const std::size_t count = 10, dim = 8;
    auto a = random_states(count, 3, rng);
    std::vector<double> sym(count * count), full(count * count);
    // The last argument turns on the symmetric mode, which is only meaningful because both sides
    // are the same states.
    kernels::fidelity_gram(a.data(), count, a.data(), count, dim, sym.data(), true);
    kernels::fidelity_gram_basic(a.data(), count, a.data(), count, dim, full.data());
    // The reference is run without a symmetric mode, so equality shows that mirrored entries have
    // exactly the value a direct computation gives.
    EXPECT_EQ(sym, full);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_NEAR(sym[i * count + i], 1.0, 1e-12);
}

TEST(FidelityGram, HypotSquareGivesTheInterpretersRounding) {
    std::mt19937_64 rng(8);
    const std::size_t na = 9, nb = 6, dim = 16;
    auto a = random_states(na, 4, rng);
    auto b = random_states(nb, 4, rng);
    std::vector<double> fast(na * nb), ref(na * nb);
    // The squaring rule comes after the loop policy in the argument list, so the sequential policy
    // has to be written out to reach it.
    kernels::fidelity_gram(a.data(), na, b.data(), nb, dim, fast.data(), false, SequentialFor{},
                           HypotSquare{});
    kernels::fidelity_gram_basic(a.data(), na, b.data(), nb, dim, ref.data(), HypotSquare{});
    EXPECT_EQ(fast, ref);
    for (std::size_t i = 0; i < na; ++i)
        for (std::size_t j = 0; j < nb; ++j) {
            const cplxd z = overlap(a.data() + i * dim, b.data() + j * dim, dim);
            // Taking the modulus and then squaring it rounds differently from adding the squares
            // of the two parts. The result must therefore equal the pow form exactly, but
            // std::norm only to within 1e-15.
            EXPECT_EQ(fast[i * nb + j], std::pow(std::abs(z), 2.0));
            EXPECT_NEAR(fast[i * nb + j], std::norm(z), 1e-15);
        }
    std::vector<double> sym(na * na), full(na * na);
    kernels::fidelity_gram(a.data(), na, a.data(), na, dim, sym.data(), true, SequentialFor{},
                           HypotSquare{});
    kernels::fidelity_gram_basic(a.data(), na, a.data(), na, dim, full.data(), HypotSquare{});
    EXPECT_EQ(sym, full);
}

TEST(FidelityGram, ThreadedRowsGiveTheSameMatrix) {
    std::mt19937_64 rng(5);
    const std::size_t na = 37, nb = 23, dim = 32;
    auto a = random_states(na, 5, rng);
    auto b = random_states(nb, 5, rng);
    std::vector<double> serial(na * nb), threaded(na * nb);
    kernels::fidelity_gram(a.data(), na, b.data(), nb, dim, serial.data());
    // Each entry depends on one pair of states, so the way the 37 rows are divided among threads
    // must not change any value.
    kernels::fidelity_gram(a.data(), na, b.data(), nb, dim, threaded.data(), false,
                           ThreadedFor(3, 2));
    EXPECT_EQ(serial, threaded);
}

TEST(FidelityGram, KnownOverlaps) {
    // |0⟩, |1⟩, |+⟩ and i|+⟩ on one qubit.
    const double r = std::sqrt(0.5);
    std::vector<cplxd> s = {1, 0, 0, 1, r, r, cplxd(0, r), cplxd(0, r)};
    std::vector<double> k(16);
    kernels::fidelity_gram(s.data(), 4, s.data(), 4, 2, k.data());
    // Rows and columns follow the order of s. The phase i drops out of the squared modulus, so |+⟩
    // and i|+⟩ have fidelity 1, while |0⟩ and |+⟩ give r² = 0.5.
    const double expected[16] = {1, 0, .5, .5, 0, 1, .5, .5, .5, .5, 1, 1, .5, .5, 1, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(k[i], expected[i], 1e-15) << i;
    // The sign shows which argument is conjugated: conjugating the first gives r·ir + r·ir = i,
    // while conjugating the second would give -i.
    const cplxd o = overlap(s.data() + 4, s.data() + 6, 2);  // ⟨+|i+⟩ = i
    EXPECT_NEAR(o.real(), 0, 1e-15);
    EXPECT_NEAR(o.imag(), 1, 1e-15);
}

TEST(ExpDistanceKernel, MatchesTheReferenceAndKnownValues) {
    std::mt19937_64 rng(9);
    std::normal_distribution<double> g;
    const std::size_t nx = 13, ny = 6, d = 5;
    std::vector<double> x(nx * d), y(ny * d);
    for (auto &v : x)
        v = g(rng);
    for (auto &v : y)
        v = g(rng);
    std::vector<double> fast(nx * ny), ref(nx * ny), threaded(nx * ny);
    kernels::exp_distance_kernel(x.data(), nx, y.data(), ny, d, fast.data());
    kernels::exp_distance_kernel_basic(x.data(), nx, y.data(), ny, d, ref.data());
    kernels::exp_distance_kernel(x.data(), nx, y.data(), ny, d, threaded.data(), ThreadedFor(4, 1));
    // Exact again: neither the optimised loop nor the threads may change the rounding.
    EXPECT_EQ(fast, ref);
    EXPECT_EQ(fast, threaded);

    // Two points, (0, 0) and (3, 4), at distance 5. The expected exp(-5) shows that the kernel
    // uses the distance itself; its square would give exp(-25).
    std::vector<double> p = {0, 0, 3, 4};
    std::vector<double> k(4);
    kernels::exp_distance_kernel(p.data(), 2, p.data(), 2, 2, k.data());
    EXPECT_EQ(k[0], 1.0);
    EXPECT_DOUBLE_EQ(k[1], std::exp(-5.0));
    EXPECT_EQ(k[1], k[2]);
}

TEST(ExpDistanceKernel, EmptyInputsWriteNothing) {
    std::vector<double> x = {1.0};
    // An exponential is never negative, so -1 can only remain if nothing was written.
    double out = -1;
    kernels::exp_distance_kernel<double>(x.data(), 0, x.data(), 1, 1, &out);
    kernels::exp_distance_kernel<double>(x.data(), 1, x.data(), 0, 1, &out);
    EXPECT_EQ(out, -1);
    // zero features: every distance is 0
    kernels::exp_distance_kernel<double>(x.data(), 1, x.data(), 1, 0, &out);
    // Unlike an empty set of points, zero features still leave one pair to fill in, and exp(0) =
    // 1.
    EXPECT_EQ(out, 1.0);
}

}  // namespace
}  // namespace lumenor::core
