// The in-cache kernels at every instruction-set level this processor runs, against the plain
// references: apply_1q_basic, an entrywise product, pauli_expectations_basic and one CNOT at
// a time.
#include "lumenor/core/small_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using kernels::SimdLevel;
using testing::all_close;
using testing::random_state;
using testing::random_unitary;
using testing::random_vector;

// The plain level is in the list on any platform. SSE2 is added when the x86 kernels are built,
// and AVX2 only when the run-time detection reports it, since executing AVX2 instructions on a
// processor without them would crash the test program.
std::vector<SimdLevel> levels() {
    std::vector<SimdLevel> out{SimdLevel::plain};
#if LUMENOR_SMALL_STATE_X86
    out.push_back(SimdLevel::sse2);
    if (kernels::simd_level() == SimdLevel::avx2)
        out.push_back(SimdLevel::avx2);
#endif
    return out;
}

// Label for failure messages; whatever is neither plain nor sse2 prints as avx2, so a new level
// needs its own branch here.
std::string name(SimdLevel l) {
    return l == SimdLevel::plain ? "plain" : l == SimdLevel::sse2 ? "sse2" : "avx2";
}

// Allows for rounding only: a vector kernel may order or fuse its operations differently from the
// reference.
constexpr double atol = 1e-12;

TEST(SmallState, TheDefaultLevelIsOneThisProcessorRuns) {
    const auto all = levels();
    // The detected level must be in the tested list, otherwise the default kernels would go
    // unchecked by the tests below.
    EXPECT_NE(std::find(all.begin(), all.end(), kernels::simd_level()), all.end());
}

// General, diagonal and antidiagonal matrices (the fused products of a layer circuit are all
// three), on every qubit of states from one pair up, and on a block of a larger state.
TEST(SmallState, OneQubitGateMatchesTheReference) {
    std::mt19937_64 rng(20260101);
    for (SimdLevel level : levels()) {
        for (qubit_t n : {1u, 2u, 3u, 6u, 9u}) {
            // Running q over the whole state covers pair distances from 1 up to 2^(n-1), so pairs
            // that lie within one vector register and pairs that lie far apart are both met.
            for (qubit_t q = 0; q < n; ++q) {
                for (int kind = 0; kind < 3; ++kind) {
                    // Four entries in row-major order. Kind 0 keeps them all, kind 1 clears the
                    // off-diagonal and kind 2 the diagonal. The cleared matrices are no longer
                    // unitary, which does not matter here because both kernels only multiply.
                    const auto u = random_unitary<double>(2, rng);
                    Mat2<double> m{u[0], u[1], u[2], u[3]};
                    if (kind == 1)
                        m[1] = m[2] = 0;
                    if (kind == 2)
                        m[0] = m[3] = 0;
                    auto fast = random_state<double>(n, rng);
                    // Both kernels work in place, so the reference needs its own copy of the
                    // input.
                    auto ref = fast;
                    kernels::apply_1q_small(std::span<cplx<double>>(fast), m, q, level);
                    kernels::apply_1q_basic(std::span<cplx<double>>(ref), m, q);
                    EXPECT_TRUE(all_close<double>(fast, ref, atol))
                        << name(level) << " n=" << n << " q=" << q << " kind=" << kind;
                }
            }
        }
        // The second block of four of a 7-qubit state: the rest of the state stays as it was.
        auto state = random_state<double>(7, rng);
        auto ref = state;
        const auto g = gates::H<double>();
        // Amplitudes 16 to 31 of 128 are treated as a 4-qubit state of their own. Qubit 3 is its
        // top qubit, so the pairs lie 8 apart: 16 with 24, up to 23 with 31.
        kernels::apply_1q_small(std::span<cplx<double>>(state).subspan(16, 16), g, 3, level);
        std::vector<cplx<double>> block(ref.begin() + 16, ref.begin() + 32);
        kernels::apply_1q_basic(std::span<cplx<double>>(block), g, 3);
        // Writing the reference block back into the full copy lets the comparison cover all 128
        // amplitudes, so a kernel that writes outside its block fails too.
        std::copy(block.begin(), block.end(), ref.begin() + 16);
        EXPECT_TRUE(all_close<double>(state, ref, atol)) << name(level) << " block";
    }
}

TEST(SmallState, RealGateAndDiagonalMatchTheReference) {
    std::mt19937_64 rng(31);
    std::normal_distribution<double> g;
    for (SimdLevel level : levels()) {
        for (qubit_t n : {1u, 2u, 3u, 6u, 9u}) {
            for (qubit_t q = 0; q < n; ++q) {
                // Independent normal entries, so the matrix is not unitary and the norm changes;
                // only the linear map is under test.
                const std::array<double, 4> r{g(rng), g(rng), g(rng), g(rng)};
                // The same real matrix with zero imaginary parts, in the form the general
                // reference kernel takes.
                const Mat2<double> m{cplx<double>(r[0]), cplx<double>(r[1]), cplx<double>(r[2]),
                                     cplx<double>(r[3])};
                auto fast = random_state<double>(n, rng);
                auto ref = fast;
                kernels::apply_real_1q_small(std::span<cplx<double>>(fast), r, q, level);
                kernels::apply_1q_basic(std::span<cplx<double>>(ref), m, q);
                EXPECT_TRUE(all_close<double>(fast, ref, atol))
                    << name(level) << " n=" << n << " q=" << q;
            }
            // Odd lengths too: a diagonal may cover any number of amplitudes.
            for (std::size_t len : {std::size_t{1} << n, (std::size_t{1} << n) + 1}) {
                auto psi = random_vector<double>(len, rng);
                const auto d = random_vector<double>(len, rng);
                auto ref = psi;
                // Elementwise product on a separate copy, taken before the kernel overwrites psi.
                for (std::size_t i = 0; i < len; ++i)
                    ref[i] = d[i] * ref[i];
                kernels::multiply_diagonal_small(std::span<cplx<double>>(psi), d.data(), level);
                EXPECT_TRUE(all_close<double>(psi, ref, atol))
                    << name(level) << " diagonal of " << len;
            }
        }
    }
}

TEST(SmallState, PauliExpectationsMatchTheReference) {
    std::mt19937_64 rng(7);
    for (SimdLevel level : levels()) {
        for (qubit_t n : {1u, 2u, 3u, 4u, 8u, 11u}) {
            // An unnormalised vector too: the kernel takes the state as it is.
            for (bool normalised : {true, false}) {
                auto psi = normalised ? random_state<double>(n, rng)
                                      : random_vector<double>(std::size_t{1} << n, rng);
                const auto got =
                    kernels::pauli_expectations_small(std::span<const cplx<double>>(psi), n, level);
                const auto want =
                    kernels::pauli_expectations_basic(std::span<const cplx<double>>(psi), n);
                // Fatal, because the loop below reads the results by qubit.
                ASSERT_EQ(got.x.size(), n);
                // Without normalisation the sums grow with the squared norm of the vector, and
                // their absolute rounding error grows with them, hence the looser bound.
                const double tol = normalised ? atol : 1e-9;
                for (qubit_t q = 0; q < n; ++q) {
                    EXPECT_NEAR(got.x[q], want.x[q], tol) << name(level) << " n=" << n << " x" << q;
                    EXPECT_NEAR(got.y[q], want.y[q], tol) << name(level) << " n=" << n << " y" << q;
                    EXPECT_NEAR(got.z[q], want.z[q], tol) << name(level) << " n=" << n << " z" << q;
                }
            }
        }
    }
}

TEST(SmallState, PauliExpectationsOfBasisStates) {
    // |+i> on qubit 0, |1> on qubit 1, |-> on qubit 2: (X, Y, Z) = (0, 1, 0), (0, 0, -1), (-1, 0, 0).
    std::vector<cplx<double>> psi(8);
    // Only indices with bit 1 set are non-zero, as qubit 1 is in |1>. Indices 2, 3, 6 and 7 get
    // 1/2, i/2, -1/2 and -i/2: bit 0 brings the factor i, bit 2 the sign. The four squares of 1/4
    // add up to 1.
    for (index_t i = 0; i < 8; ++i) {
        if (!(i & 2))
            continue;
        cplx<double> a = 0.5;
        if (i & 1)
            a *= cplx<double>(0, 1);
        if (i & 4)
            a = -a;
        psi[i] = a;
    }
    for (SimdLevel level : levels()) {
        const auto e =
            kernels::pauli_expectations_small(std::span<const cplx<double>>(psi), 3, level);
        // One row per qubit, with the columns X, Y, Z.
        const double want[3][3] = {{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}};
        for (qubit_t q = 0; q < 3; ++q) {
            EXPECT_NEAR(e.x[q], want[q][0], atol) << name(level) << " qubit " << q;
            EXPECT_NEAR(e.y[q], want[q][1], atol) << name(level) << " qubit " << q;
            EXPECT_NEAR(e.z[q], want[q][2], atol) << name(level) << " qubit " << q;
        }
    }
}

// Networks below and above the size of the full table, under both loop policies.
TEST(SmallState, CnotNetworkMatchesOneGateAtATime) {
    std::mt19937_64 rng(99);
    for (qubit_t n : {2u, 3u, 8u, 14u, 15u, 17u}) {
        for (std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{40}}) {
            std::uniform_int_distribution<qubit_t> pick(0, n - 1);
            std::vector<std::pair<qubit_t, qubit_t>> cnots;
            // Draws again while control and target coincide, which needs at least two qubits to
            // end. Repeated gates are allowed: with n = 2 only two different CNOTs exist, so a
            // list of 40 has many repeats and some of them may cancel.
            while (cnots.size() < count) {
                const qubit_t c = pick(rng), t = pick(rng);
                if (c != t)
                    cnots.emplace_back(c, t);
            }
            // Built once from the gate list and then applied out of place, so the same input
            // serves both loop policies and the diagonal variant.
            const kernels::CnotNetwork net(n, cnots);
            auto in = random_state<double>(n, rng);
            auto ref = in;
            kernels::cnot_network_basic(std::span<cplx<double>>(ref), cnots);
            std::vector<cplx<double>> out(in.size()), threaded(in.size());
            net.apply(in.data(), out.data());
            net.apply(in.data(), threaded.data(), ThreadedFor(3, 64));
            // A CNOT only moves amplitudes and does no arithmetic, so the results must agree
            // exactly, with tolerance 0.
            EXPECT_TRUE(all_close<double>(out, ref, 0)) << "n=" << n << " gates=" << count;
            EXPECT_TRUE(all_close<double>(threaded, ref, 0))
                << "n=" << n << " gates=" << count << " threaded";
            if (n <=
                kernels::CnotNetwork::full_table_qubits) {  // a diagonal first, in the same pass
                const auto d = random_vector<double>(in.size(), rng);
                std::vector<cplx<double>> scaled(in.size()), fused(in.size());
                // The diagonal is indexed by the basis state before the network moves it, so the
                // reference multiplies first and permutes afterwards. The multiplication may round
                // differently in the fused pass, hence 1e-12 instead of 0.
                for (std::size_t i = 0; i < in.size(); ++i)
                    scaled[i] = d[i] * in[i];
                kernels::cnot_network_basic(std::span<cplx<double>>(scaled), cnots);
                net.apply_after_diagonal(in.data(), d.data(), fused.data());
                EXPECT_TRUE(all_close<double>(fused, scaled, 1e-12))
                    << "n=" << n << " gates=" << count << " diagonal";
            }
            // image(x) is where basis state x goes.
            for (index_t x :
                 {index_t{0}, index_t{1}, (index_t{1} << n) - 1, index_t{5} % (index_t{1} << n)}) {
                std::vector<cplx<double>> e(in.size());
                e[x] = 1;
                kernels::cnot_network_basic(std::span<cplx<double>>(e), cnots);
                // For example, a single CNOT with control 0 and target 1 sends x = 1 to 3, so the
                // lone 1 must be found at e[3].
                EXPECT_EQ(e[net.image(x)], cplx<double>(1)) << "n=" << n << " x=" << x;
            }
        }
    }
}

}  // namespace
}  // namespace lumenor::core
