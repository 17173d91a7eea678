// Tests of the optimised gate kernels against the reference kernels, at both precisions and
// under both loop policies.
#include "lumenor/core/kernels.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::all_close;
using testing::random_state;
using testing::random_unitary;
using testing::random_vector;

// Joins a precision and a loop policy in one type, because a typed test takes a single type
// parameter. make() hides that the policies are constructed differently.
template <typename FP, typename For>
struct Config {
    using fp = FP;
    using policy = For;
    /// Threaded runs use a grain of 1 so that even small states are split across threads.
    static For make() {
        // The choice has to be made at compile time: with a plain if, both returns would have to
        // convert to the policy type in every configuration.
        if constexpr (std::is_same_v<For, ThreadedFor>) {
            return ThreadedFor(3, 1);
        } else {
            return For{};
        }
    }
};

using Configs = ::testing::Types<Config<float, SequentialFor>, Config<double, SequentialFor>,
                                 Config<float, ThreadedFor>, Config<double, ThreadedFor>>;

// Fixture shared by the typed tests. GoogleTest builds a new one for each test, so every test
// starts from the same seed whatever ran before it. The tests reach the members through this->
// because the base class depends on the template parameter.
template <typename C>
class Kernels : public ::testing::Test {
protected:
    using FP = typename C::fp;
    // Scales with the precision, so the same tests serve float and double.
    static constexpr double atol = 20 * testing::tol<FP>();
    std::mt19937_64 rng{20240611};
    typename C::policy par = C::make();
};

TYPED_TEST_SUITE(Kernels, Configs);

TYPED_TEST(Kernels, OneQubitMatchesReferenceForGeneralDiagonalAndAntidiagonal) {
    using FP = typename TestFixture::FP;
    constexpr qubit_t n = 6;
    for (int kind = 0; kind < 3; ++kind) {
        for (qubit_t q = 0; q < n; ++q) {
            // The entries are not made unitary. Both kernels only have to apply the same linear
            // map, so the norm of the state need not be kept.
            const auto entries = random_vector<FP>(4, this->rng);
            Mat2<FP> m{entries[0], entries[1], entries[2], entries[3]};
            // The matrix is stored by rows, so entries 1 and 2 lie off the diagonal. Kind 1 is
            // thus diagonal, kind 2 antidiagonal, and kind 0 keeps all four entries.
            if (kind == 1)
                m[1] = m[2] = 0;
            if (kind == 2)
                m[0] = m[3] = 0;
            auto fast = random_state<FP>(n, this->rng);
            // The kernels work in place, so the reference needs its own copy of the state before
            // either one runs.
            auto ref = fast;
            kernels::apply_1q(std::span<cplx<FP>>(fast), m, q, this->par);
            kernels::apply_1q_basic(std::span<cplx<FP>>(ref), m, q);
            EXPECT_TRUE(all_close<FP>(fast, ref, this->atol)) << "kind " << kind << ", qubit " << q;
        }
    }
}

TYPED_TEST(Kernels, TwoQubitMatchesReferenceOnEveryOrderedPair) {
    using FP = typename TestFixture::FP;
    constexpr qubit_t n = 5;
    for (qubit_t q0 = 0; q0 < n; ++q0) {
        // Both orders of a pair are tested, 20 cases for 5 qubits, because exchanging the qubits
        // of a general 4×4 matrix gives a different operation.
        for (qubit_t q1 = 0; q1 < n; ++q1) {
            if (q0 == q1)
                continue;
            const auto u = random_unitary<FP>(4, this->rng);
            Mat4<FP> m;
            // The argument 4 above is the dimension, so 16 entries are copied into the fixed-size
            // matrix.
            std::copy(u.begin(), u.end(), m.begin());
            auto fast = random_state<FP>(n, this->rng);
            auto ref = fast;
            kernels::apply_2q(std::span<cplx<FP>>(fast), m, q0, q1, this->par);
            kernels::apply_2q_basic(std::span<cplx<FP>>(ref), m, q0, q1);
            EXPECT_TRUE(all_close<FP>(fast, ref, this->atol))
                << "qubits (" << q0 << ", " << q1 << ")";
        }
    }
}

struct Placement {
    std::vector<qubit_t> controls, targets;
};

// Qubits run from 0 to 5 to fit the 6-qubit states of the test, and no qubit appears twice within
// a placement; new entries must keep to both rules. Many lists are unsorted on purpose of order:
// {4, 1, 5, 0} and {5, 4, 3, 2, 1} would expose a kernel that mixes up sorted and given positions.
const std::vector<Placement> placements = {
    {{}, {0}},        {{}, {5}},          {{}, {3, 1}},
    {{}, {0, 5, 2}},  {{}, {4, 1, 5, 0}}, {{2}, {0}},
    {{0}, {5}},       {{5, 1}, {3}},      {{3}, {0, 4}},
    {{0, 5}, {2, 1}}, {{4}, {3, 0, 1}},   {{1, 2}, {0, 5, 3, 4}},
    {{0, 1, 2}, {}},  {{}, {}},           {{5, 4, 3, 2, 1}, {0}},
};

TYPED_TEST(Kernels, ControlledAndGeneralMatchReferenceOnAllPlacements) {
    using FP = typename TestFixture::FP;
    constexpr qubit_t n = 6;
    for (const auto &[controls, targets] : placements) {
        // k targets need a matrix of side 2^k. Without targets this is a 1×1 unitary, a bare
        // phase, applied only where all controls are 1, or to the whole state if there are no
        // controls either.
        const auto u = random_unitary<FP>(std::size_t{1} << targets.size(), this->rng);
        const std::string where = "controls " + ::testing::PrintToString(controls) + ", targets " +
                                  ::testing::PrintToString(targets);
        auto fast = random_state<FP>(n, this->rng);
        auto ref = fast;
        kernels::apply_controlled(std::span<cplx<FP>>(fast), std::span<const cplx<FP>>(u), controls,
                                  targets, this->par);
        kernels::apply_controlled_basic(std::span<cplx<FP>>(ref), std::span<const cplx<FP>>(u),
                                        controls, targets);
        EXPECT_TRUE(all_close<FP>(fast, ref, this->atol)) << where;
        // apply_matrix takes no controls, so only placements without them can be passed to it as
        // well.
        if (controls.empty()) {
            auto start = random_state<FP>(n, this->rng);
            auto a = start, b = start;
            kernels::apply_matrix(std::span<cplx<FP>>(a), std::span<const cplx<FP>>(u), targets,
                                  this->par);
            kernels::apply_matrix_basic(std::span<cplx<FP>>(b), std::span<const cplx<FP>>(u),
                                        targets);
            EXPECT_TRUE(all_close<FP>(a, b, this->atol)) << "apply_matrix, " << where;
        }
    }
}

/// The reference kernels themselves, on inputs whose result is known by hand.
TEST(ReferenceKernels, ComputeKnownResults) {
    using V = std::vector<cplx<double>>;
    // |q0 = 1⟩ on 2 qubits is index 1; CNOT with control q0 flips q1, giving index 3.
    V psi{0, 1, 0, 0};
    // Qubit k is bit k of the state index, while the qubit listed first is the high bit of the
    // matrix index. The control of CNOT is therefore the first qubit given.
    kernels::apply_2q_basic(std::span<cplx<double>>(psi), gates::CNOT<double>(), 0, 1);
    EXPECT_EQ(psi, (V{0, 0, 0, 1}));
    // With control q1 (which is 0) nothing changes.
    psi = {0, 1, 0, 0};
    kernels::apply_2q_basic(std::span<cplx<double>>(psi), gates::CNOT<double>(), 1, 0);
    EXPECT_EQ(psi, (V{0, 1, 0, 0}));
    // X on qubit 1 of |00⟩ gives index 2.
    psi = {1, 0, 0, 0};
    kernels::apply_1q_basic(std::span<cplx<double>>(psi), gates::X<double>(), 1);
    EXPECT_EQ(psi, (V{0, 0, 1, 0}));
    // Toffoli on (q2, q0, q1) maps |q2=1, q0=1, q1=0⟩ (index 5) to index 7.
    V three(8, 0);
    three[5] = 1;
    const auto ccx = gates::TOFFOLI<double>();
    // State index 5 has q2 = 1, q0 = 1 and q1 = 0. Read in the listed order (2, 0, 1) this is
    // matrix index 110 in binary, or 6, which the Toffoli exchanges with 7, so q1 is set and the
    // state index becomes 5 + 2 = 7.
    kernels::apply_matrix_basic(std::span<cplx<double>>(three), std::span<const cplx<double>>(ccx),
                                {2, 0, 1});
    V expected(8, 0);
    expected[7] = 1;
    EXPECT_EQ(three, expected);
    // Controlled-X with control q2 and target q0 leaves index 1 (q2 = 0) alone and maps 4 to 5.
    V c1(8, 0), c4(8, 0);
    // Two separate basis states, one with the control at 0 and one with it at 1, so each branch is
    // seen on its own.
    c1[1] = c4[4] = 1;
    const auto x = gates::X<double>();
    kernels::apply_controlled_basic(std::span<cplx<double>>(c1), std::span<const cplx<double>>(x),
                                    {2}, {0});
    kernels::apply_controlled_basic(std::span<cplx<double>>(c4), std::span<const cplx<double>>(x),
                                    {2}, {0});
    EXPECT_EQ(c1[1], cplx<double>(1));
    // Index 4 is 100 in binary: q2 is 1, so flipping q0 gives 101, which is 5.
    EXPECT_EQ(c4[5], cplx<double>(1));
}

}  // namespace
}  // namespace lumenor::core
