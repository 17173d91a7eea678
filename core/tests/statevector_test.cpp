// Tests of StateVector: conventions, entangled states, expectations, marginals, overlaps,
// agreement with the reference kernels, and argument errors.
#include "lumenor/core/statevector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::all_close;
using testing::ErrorCase;
using testing::random_state;
using testing::random_unitary;
using testing::tol;

// Carries no state; it exists so that the typed tests can be instantiated once per precision.
template <typename FP>
class StateVectorTyped : public ::testing::Test {};
TYPED_TEST_SUITE(StateVectorTyped, testing::Precisions);

TYPED_TEST(StateVectorTyped, StartsInAllZerosAndResets) {
    using FP = TypeParam;
    StateVector<FP> sv(3);
    EXPECT_EQ(sv.num_qubits(), 3u);
    EXPECT_EQ(sv.dim(), 8u);
    // Value-initialised to zeros, so only the first amplitude has to be set.
    std::vector<cplx<FP>> zero(8);
    zero[0] = 1;
    EXPECT_TRUE(all_close<FP>(sv.amplitudes(), zero, 0));
    // Moves the state away from its start, so that the reset has something to undo.
    sv.apply_1q(gates::H<FP>(), 1);
    sv.reset();
    EXPECT_TRUE(all_close<FP>(sv.amplitudes(), zero, 0));
    sv.set_basis_state(5);
    EXPECT_EQ(sv.amplitude(5), cplx<FP>(1));
    // With amplitude 5 equal to 1, a norm of 1 also shows that the other amplitudes were cleared.
    EXPECT_NEAR(sv.norm(), 1, tol<FP>());

    // Zero qubits still have 2^0 = 1 amplitude. The empty Z product is the identity, so its
    // expectation is the squared norm, 1.
    StateVector<FP> empty(0);
    EXPECT_EQ(empty.dim(), 1u);
    EXPECT_EQ(empty.amplitude(0), cplx<FP>(1));
    EXPECT_NEAR(empty.expectation_z_product({}), 1, tol<FP>());
}

TEST(StateVector, QubitZeroIsTheLeastSignificantIndexBit) {
    for (qubit_t q = 0; q < 4; ++q) {
        StateVector<double> sv(4);
        sv.apply_1q(gates::X<double>(), q);
        // X on qubit q carries the whole amplitude from index 0 to 2^q. Its entries are 0 and 1,
        // so an exact comparison is possible.
        EXPECT_EQ(sv.amplitude(index_t{1} << q), 1.0) << "qubit " << q;
        EXPECT_EQ(sv.expectation_z(q), -1.0);
    }
}

TEST(StateVector, FirstListedQubitOfATwoQubitGateIsTheControl) {
    StateVector<double> sv(2);
    sv.apply_1q(gates::X<double>(), 0);  // index 1: q0 = 1, q1 = 0
    sv.apply_2q(gates::CNOT<double>(), 1, 0);
    EXPECT_EQ(sv.amplitude(1), 1.0) << "control q1 is 0, nothing flips";
    sv.apply_2q(gates::CNOT<double>(), 0, 1);
    EXPECT_EQ(sv.amplitude(3), 1.0) << "control q0 is 1, q1 flips";
    // Same for a 3-qubit matrix: Toffoli on (q2, q1, q0) flips q0 only when q2 = q1 = 1.
    StateVector<double> t(3);
    // Qubits 2 and 1 are set and qubit 0 is clear, so both controls are met and the result is
    // 0b111.
    t.set_basis_state(0b110);
    t.apply_matrix(gates::TOFFOLI<double>(), {2, 1, 0});
    EXPECT_EQ(t.amplitude(0b111), 1.0);
}

TYPED_TEST(StateVectorTyped, HadamardAndCnotChainMakeGhzStates) {
    using FP = TypeParam;
    // For n = 1 no CNOT runs and the state is plain |+>, which fits the same pattern with first
    // and last index 0 and 1.
    for (qubit_t n = 1; n <= 6; ++n) {
        StateVector<FP> sv(n);
        sv.apply_1q(gates::H<FP>(), 0);
        for (qubit_t q = 1; q < n; ++q)
            sv.apply_2q(gates::CNOT<FP>(), q - 1, q);
        std::vector<cplx<FP>> ghz(sv.dim());
        // Only the all-zeros and all-ones amplitudes are set, each to 1/sqrt(2); the rest stay 0.
        ghz.front() = ghz.back() = std::numbers::sqrt2_v<FP> / 2;
        EXPECT_TRUE(all_close<FP>(sv.amplitudes(), ghz, tol<FP>())) << n << " qubits";
        const auto p = sv.probabilities();
        EXPECT_NEAR(p.front(), 0.5, tol<FP>());
        EXPECT_NEAR(p.back(), 0.5, tol<FP>());
        for (qubit_t q = 0; q < n; ++q)
            EXPECT_NEAR(sv.expectation_z(q), 0, tol<FP>());
        if (n >= 2) {
            // Both qubits agree in either branch, so the product of their signs is +1 each time.
            EXPECT_NEAR(sv.expectation_z_product({0, n - 1}), 1, tol<FP>());
        }
        if (n >= 3) {
            // The product is +1 for all zeros and -1 for all ones, which averages to 0.
            EXPECT_NEAR(sv.expectation_z_product({0, 1, 2}), 0, tol<FP>());
        }
    }
}

TYPED_TEST(StateVectorTyped, ZExpectationsOfRotatedProductStates) {
    using FP = TypeParam;
    for (const FP theta : {FP(0), FP(0.4), FP(1.3), FP(std::numbers::pi), FP(-2.2)}) {
        // Qubit 1 is left alone and must keep expectation 1. A rotation of |0> by an angle about X
        // or Y gives the cosine of that angle, here theta on qubit 0 and 2 * theta on qubit 2.
        StateVector<FP> sv(3);
        sv.apply_1q(gates::RY(theta), 0);
        sv.apply_1q(gates::RX(FP(2) * theta), 2);
        EXPECT_NEAR(sv.expectation_z(0), std::cos(theta), tol<FP>());
        EXPECT_NEAR(sv.expectation_z(1), 1, tol<FP>());
        EXPECT_NEAR(sv.expectation_z(2), std::cos(2 * theta), tol<FP>());
        // The qubits are not entangled, so the expectation of the product is the product of the
        // expectations; the reversed list {2, 0} must not change it.
        EXPECT_NEAR(sv.expectation_z_product({2, 0}), std::cos(theta) * std::cos(2 * theta),
                    tol<FP>());
        EXPECT_NEAR(sv.expectation_z_product({}), 1, tol<FP>());
    }
}

struct MarginalCase {
    // Order matters: bit b of an outcome is the value of qubits[b].
    std::vector<qubit_t> qubits;
};

class Marginals : public ::testing::TestWithParam<MarginalCase> {};

TEST_P(Marginals, MatchBruteForceUnderBothPolicies) {
    const auto &qs = GetParam().qubits;
    std::mt19937_64 rng(7);
    constexpr qubit_t n = 7;
    const auto amps = random_state<double>(n, rng);
    // One slot per outcome. The empty subset gives 2^0 = 1 slot, which collects the total
    // probability.
    std::vector<double> expected(std::size_t{1} << qs.size(), 0.0);
    for (index_t i = 0; i < amps.size(); ++i) {
        index_t j = 0;
        // Gathers the selected bits of i into the outcome j. For {5, 2}, i = 32 has only bit 5 set
        // and gives j = 1, while {2, 5} gives j = 2 for the same i.
        for (std::size_t b = 0; b < qs.size(); ++b)
            j |= ((i >> qs[b]) & 1) << b;
        expected[j] += std::norm(amps[i]);
    }
    // Both states hold the same amplitudes and differ only in the loop policy, so one brute-force
    // table serves for both.
    const StateVector<double> seq(n, amps);
    const StateVector<double, ThreadedFor> par(n, amps, ThreadedFor(3, 1));
    for (const auto &got : {seq.marginal_probabilities(qs), par.marginal_probabilities(qs)}) {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t j = 0; j < got.size(); ++j)
            EXPECT_NEAR(got[j], expected[j], 1e-12) << "outcome " << j;
    }
}

// 2^m ≤ 64 outcomes take the histogram path, more take the per-outcome path.
INSTANTIATE_TEST_SUITE_P(Subsets, Marginals,
                         ::testing::Values(MarginalCase{{}}, MarginalCase{{0}}, MarginalCase{{6}},
                                           MarginalCase{{2, 5}}, MarginalCase{{5, 2}},
                                           MarginalCase{{1, 3, 4, 5, 6, 0}},
                                           MarginalCase{{0, 1, 2, 3, 4, 5, 6}},
                                           MarginalCase{{6, 5, 4, 3, 2, 1, 0}},
                                           MarginalCase{{3, 0, 6, 1, 5, 2, 4}}));

TEST(StateVector, MarginalOverAllQubitsInOrderIsProbabilities) {
    std::mt19937_64 rng(3);
    const StateVector<double> sv(5, random_state<double>(5, rng));
    const auto p = sv.probabilities();
    // With the qubits listed in ascending order the outcome index equals the basis index, so the
    // two vectors must match entry by entry.
    const auto m = sv.marginal_probabilities({0, 1, 2, 3, 4});
    ASSERT_EQ(p.size(), m.size());
    for (std::size_t i = 0; i < p.size(); ++i)
        EXPECT_NEAR(p[i], m[i], 1e-14);
}

TYPED_TEST(StateVectorTyped, NormNormalizeAndOverlaps) {
    using FP = TypeParam;
    std::mt19937_64 rng(11);
    auto a_amps = random_state<FP>(4, rng), b_amps = random_state<FP>(4, rng);
    // Scaling a unit vector by 3 makes the norm 3 and its square 9; the tolerances are scaled
    // alike because rounding is relative.
    for (auto &x : a_amps)
        x *= FP(3);
    StateVector<FP> a(4, a_amps), b(4, b_amps);
    EXPECT_NEAR(a.norm(), 3, 3 * tol<FP>());
    EXPECT_NEAR(a.norm_squared(), 9, 9 * tol<FP>());
    // Needed for the fidelity checks below, which expect unit vectors; without it the overlap of a
    // with itself would be 81.
    a.normalize();
    EXPECT_NEAR(a.norm(), 1, tol<FP>());

    // Summed in double even for float states, so the reference adds little rounding of its own.
    std::complex<double> brute = 0;
    for (index_t i = 0; i < a.dim(); ++i)
        brute +=
            std::conj(std::complex<double>(a.amplitude(i))) * std::complex<double>(b.amplitude(i));
    // The first argument is the conjugated one. Swapping the arguments therefore keeps the real
    // part and flips the sign of the imaginary part.
    const auto ab = inner_product(a, b), ba = inner_product(b, a);
    EXPECT_NEAR(ab.real(), brute.real(), tol<FP>());
    EXPECT_NEAR(ab.imag(), brute.imag(), tol<FP>());
    EXPECT_NEAR(ba.imag(), -brute.imag(), tol<FP>());
    // For a complex number std::norm is the squared magnitude, so the fidelity is the squared
    // overlap.
    EXPECT_NEAR(fidelity(a, b), std::norm(brute), tol<FP>());
    EXPECT_NEAR(fidelity(a, a), 1, tol<FP>());

    StateVector<FP> phased(4, a.amplitudes());
    // A 1x1 matrix on an empty target list multiplies the whole state by a phase of 0.7 radians,
    // which must leave the fidelity at 1.
    phased.apply_matrix(std::vector<cplx<FP>>{std::polar(FP(1), FP(0.7))}, {});
    EXPECT_NEAR(fidelity(a, phased), 1, tol<FP>());

    StateVector<FP> zero(1), plus(1), one(1);
    plus.apply_1q(gates::H<FP>(), 0);
    one.apply_1q(gates::X<FP>(), 0);
    EXPECT_NEAR(inner_product(zero, plus).real(), std::numbers::sqrt2_v<FP> / 2, tol<FP>());
    EXPECT_NEAR(fidelity(zero, one), 0, tol<FP>());
}

TYPED_TEST(StateVectorTyped, RandomCircuitsAgreeAcrossPoliciesAndWithReferenceKernels) {
    using FP = TypeParam;
    std::mt19937_64 rng(5);
    constexpr qubit_t n = 6;
    const auto start = random_state<FP>(n, rng);
    StateVector<FP> seq(n, start);
    StateVector<FP, ThreadedFor> par(n, start, ThreadedFor(4, 1));
    std::vector<cplx<FP>> ref(start.begin(), start.end());
    std::uniform_int_distribution<qubit_t> pick(0, n - 1);
    for (int step = 0; step < 40; ++step) {
        std::vector<qubit_t> qs;
        // Cycles through 1 to 4 distinct qubits, so that gates of several widths occur among the
        // 40 steps.
        const std::size_t want = 1 + static_cast<std::size_t>(step % 4);
        while (qs.size() < want) {
            const qubit_t q = pick(rng);
            // Repeated picks are dropped, since StateVector rejects duplicate qubits.
            if (std::find(qs.begin(), qs.end(), q) == qs.end())
                qs.push_back(q);
        }
        // Every third step the first qubit acts as a control for the rest.
        const bool controlled = step % 3 == 0 && qs.size() > 1;
        const std::vector<qubit_t> controls =
            controlled ? std::vector<qubit_t>{qs[0]} : std::vector<qubit_t>{};
        // The control is taken out of the list, so a controlled gate has one target fewer: step 3
        // draws four qubits and uses one control and three targets.
        const std::vector<qubit_t> targets(qs.begin() + (controlled ? 1 : 0), qs.end());
        // The matrix size follows the targets alone; controls do not enlarge it.
        const auto u = random_unitary<FP>(std::size_t{1} << targets.size(), rng);
        const GateOp<FP> op{u, targets, controls};
        seq.apply(op);
        par.apply(op);
        // The argument order differs from GateOp above: here controls come before targets. Both
        // are vectors of the same type, so a swap would still compile.
        kernels::apply_controlled_basic(std::span<cplx<FP>>(ref), std::span<const cplx<FP>>(u),
                                        controls, targets);
    }
    // Rounding builds up over 40 gates, hence the widened tolerance.
    EXPECT_TRUE(all_close<FP>(seq.amplitudes(), ref, 50 * tol<FP>()));
    EXPECT_TRUE(all_close<FP>(par.amplitudes(), ref, 50 * tol<FP>()));
    EXPECT_NEAR(seq.norm(), 1, 10 * tol<FP>());
}

TEST(StateVector, ControlledGateEqualsItsFullMatrix) {
    std::mt19937_64 rng(9);
    const auto start = random_state<double>(4, rng);
    // Four copies of one random start, two for each comparison, since the gates act in place.
    StateVector<double> a(4, start), b(4, start), c(4, start), d(4, start);
    // The controls {3, 1} come first in the Toffoli list and the target 2 last, the order in which
    // that matrix reads its qubits.
    a.apply_controlled(gates::X<double>(), {3, 1}, {2});
    b.apply_matrix(gates::TOFFOLI<double>(), {3, 1, 2});
    EXPECT_TRUE(all_close<double>(a.amplitudes(), b.amplitudes(), 1e-14));
    c.apply_controlled(gates::X<double>(), {0}, {2});
    d.apply_2q(gates::CNOT<double>(), 0, 2);
    EXPECT_TRUE(all_close<double>(c.amplitudes(), d.amplitudes(), 1e-14));
}

TEST(StateVector, SamplesAnEntangledStateOnItsSupportOnly) {
    StateVector<float> sv(4);
    sv.apply_1q(gates::H<float>(), 0);
    // Each CNOT takes qubit 0 as its control, so the four qubits end up all 0 or all 1: indices 0
    // and 15.
    for (qubit_t q = 1; q < 4; ++q)
        sv.apply_2q(gates::CNOT<float>(), 0, q);
    std::mt19937_64 rng(123);
    const auto shots = sv.sample(20000, rng);
    ASSERT_EQ(shots.size(), 20000u);
    std::size_t ones = 0;
    for (index_t s : shots) {
        ASSERT_TRUE(s == 0 || s == 15) << s;
        // The comparison adds 0 or 1, which counts the all-ones outcomes.
        ones += s == 15;
    }
    // 5 standard deviations of a fair binomial: 5 * sqrt(20000 / 4) ≈ 354.
    EXPECT_NEAR(static_cast<double>(ones), 10000.0, 354.0);
}

class StateVectorErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(StateVectorErrors, ThrowTypedExceptionsNamingTheValues) {
    EXPECT_TRUE(testing::fails_as_expected(GetParam()));
}

// Returns a new state for each call, so no case sees what another one did.
StateVector<double> three() { return StateVector<double>(3); }

// Each case pairs a call with text its error must contain, and the numbers in the text come from
// the call. Nine entries for two qubits are reported against 4 * 4 = 16, and a CNOT given for one
// target, 16 entries, against 2 * 2 = 4. Rewording a message in the library means updating it
// here.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateVectorErrors,
    ::testing::Values(
        ErrorCase{"qubit_out_of_range", [] { three().apply_1q(gates::X<double>(), 3); }, false,
                  "qubit 3 out of range for 3 qubits"},
        ErrorCase{"pair_duplicate", [] { three().apply_2q(gates::CNOT<double>(), 1, 1); }, false,
                  "duplicate qubit 1 in (1, 1)"},
        ErrorCase{"pair_out_of_range", [] { three().apply_2q(gates::CNOT<double>(), 0, 7); }, false,
                  "qubit 7 out of range for 3 qubits"},
        ErrorCase{"matrix_wrong_size",
                  [] { three().apply_matrix(std::vector<cplx<double>>(9), {0, 1}); }, true,
                  "expected 16 matrix entries (4x4) for 2 qubits, got 9"},
        ErrorCase{"matrix_duplicate",
                  [] { three().apply_matrix(gates::TOFFOLI<double>(), {0, 2, 2}); }, false,
                  "duplicate qubit 2 in (0, 2, 2)"},
        ErrorCase{"control_is_target",
                  [] { three().apply_controlled(gates::X<double>(), {1}, {1}); }, false,
                  "duplicate qubit 1 in controls (1) and targets (1)"},
        ErrorCase{"control_out_of_range",
                  [] { three().apply_controlled(gates::X<double>(), {4}, {0}); }, false,
                  "qubit 4 out of range for 3 qubits"},
        ErrorCase{"controlled_wrong_size",
                  [] { three().apply_controlled(gates::CNOT<double>(), {0}, {1}); }, true,
                  "expected 4 matrix entries (2x2) for 1 qubit, got 16"},
        ErrorCase{"amplitudes_wrong_size",
                  [] { three().set_amplitudes(std::vector<cplx<double>>(3)); }, true,
                  "expected 8 amplitudes, got 3"},
        ErrorCase{"construct_wrong_size",
                  [] { StateVector<double>(2, std::vector<cplx<double>>(3)); }, true,
                  "expected 4 amplitudes, got 3"},
        ErrorCase{"basis_state_out_of_range", [] { three().set_basis_state(8); }, false,
                  "basis state 8 out of range for 3 qubits"},
        ErrorCase{"amplitude_out_of_range", [] { (void) three().amplitude(8); }, false,
                  "amplitude index 8 out of range for dimension 8"},
        ErrorCase{"expectation_out_of_range", [] { (void) three().expectation_z(3); }, false,
                  "qubit 3 out of range for 3 qubits"},
        ErrorCase{"expectation_duplicate", [] { (void) three().expectation_z_product({0, 0}); },
                  false, "duplicate qubit 0 in (0, 0)"},
        ErrorCase{"marginal_out_of_range", [] { (void) three().marginal_probabilities({5}); },
                  false, "qubit 5 out of range for 3 qubits"},
        ErrorCase{"inner_product_sizes",
                  [] { (void) inner_product(three(), StateVector<double>(2)); }, true,
                  "inner product of states on 3 and 2 qubits"},
        ErrorCase{"too_many_qubits", [] { StateVector<double>(63); }, false,
                  "num_qubits 63 too large (at most 62)"},
        ErrorCase{"normalize_zero",
                  [] { StateVector<double>(1, std::vector<cplx<double>>(2)).normalize(); }, false,
                  "cannot normalize a zero state"},
        ErrorCase{"sample_zero",
                  [] {
                      // Two zero amplitudes are the right length for one qubit, so construction
                      // succeeds and the failure comes from sampling, with the same text as for
                      // all-zero weights.
                      std::mt19937_64 rng(1);
                      (void) StateVector<double>(1, std::vector<cplx<double>>(2)).sample(5, rng);
                  },
                  false, "total weight is 0"}),
    testing::error_case_name);

}  // namespace
}  // namespace lumenor::core
