// Tests of DensityMatrix: agreement with pure states, Kraus channels and their completeness,
// partial traces, and argument errors.
#include "lumenor/core/density.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "lumenor/core/bitstrings.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/linalg.hpp"
#include "lumenor/core/statevector.hpp"
#include "lumenor/core/unitary.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::all_close;
using testing::ErrorCase;
using testing::random_state;
using testing::random_unitary;
using testing::random_vector;
using testing::tol;

// Entries are row-major: K0 = diag(1, √(1-γ)) and K1 = √γ·|0⟩⟨1|, which moves population from 1 to
// 0. The sum K0†K0 + K1†K1 is diag(1, (1-γ)+γ) = I, so the trace is kept. gamma must lie in [0,
// 1], or a square root becomes NaN.
template <typename FP>
std::vector<Mat2<FP>> amplitude_damping(FP gamma) {
    return {Mat2<FP>{1, 0, 0, std::sqrt(1 - gamma)}, Mat2<FP>{0, std::sqrt(gamma), 0, 0}};
}
// Here K1 = √λ·|1⟩⟨1| is diagonal, so populations stay as they are and the off-diagonal entries
// shrink by √(1-λ). lambda has to lie in [0, 1].
template <typename FP>
std::vector<Mat2<FP>> phase_damping(FP lambda) {
    return {Mat2<FP>{1, 0, 0, std::sqrt(1 - lambda)}, Mat2<FP>{0, 0, 0, std::sqrt(lambda)}};
}
// The matrix is taken by value, so scaling it leaves the caller's operator unchanged.
template <typename FP>
Mat2<FP> scaled(Mat2<FP> m, FP s) {
    for (auto &x : m)
        x *= s;
    return m;
}
/// ρ ↦ (1 - p)ρ + p·I/2 as Kraus operators √(1 - 3p/4)·I, √(p/4)·{X, Y, Z}.
template <typename FP>
std::vector<Mat2<FP>> depolarizing(FP p) {
    // The weights satisfy a² + 3b² = 1, which makes the set complete because each Pauli squares to
    // I. For p = 0.2 they are a² = 0.85 and b² = 0.05.
    const FP a = std::sqrt(1 - 3 * p / 4), b = std::sqrt(p / 4);
    return {scaled(gates::I<FP>(), a), scaled(gates::X<FP>(), b), scaled(gates::Y<FP>(), b),
            scaled(gates::Z<FP>(), b)};
}
/// ρ ↦ (1 - p)ρ + p·I/4 on two qubits: √(1 - 15p/16)·I⊗I and √(p/16)·P⊗Q for the 15 other Pauli pairs.
template <typename FP>
std::vector<Mat4<FP>> depolarizing2(FP p) {
    const std::array<Mat2<FP>, 4> paulis{gates::I<FP>(), gates::X<FP>(), gates::Y<FP>(),
                                         gates::Z<FP>()};
    std::vector<Mat4<FP>> ops;
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) {
            auto k = kron(paulis[i], paulis[j]);
            // The squared weights add up to (1 - 15p/16) + 15·p/16 = 1. At p = 1 both branches
            // give √(1/16) = 1/4, so the sixteen pairs count equally.
            const FP s = (i == 0 && j == 0) ? std::sqrt(1 - 15 * p / 16) : std::sqrt(p / 16);
            for (auto &x : k)
                x *= s;
            ops.push_back(k);
        }
    return ops;
}

// The fixture holds no state. It exists so that each typed test runs once per precision in
// testing::Precisions, with bounds scaled through tol<FP>().
template <typename FP>
class DensityTyped : public ::testing::Test {};
TYPED_TEST_SUITE(DensityTyped, testing::Precisions);

TYPED_TEST(DensityTyped, PureStateMatchesItsStateVector) {
    using FP = TypeParam;
    std::mt19937_64 rng(21);
    StateVector<FP> sv(4, random_state<FP>(4, rng));
    const DensityMatrix<FP> rho(sv);
    EXPECT_NEAR(rho.trace(), 1, tol<FP>());
    // Purity of a 16×16 matrix gathers 256 squared magnitudes, so it gets a wider bound than the
    // trace, which adds 16 diagonal entries.
    EXPECT_NEAR(rho.purity(), 1, 10 * tol<FP>());
    const auto p_sv = sv.probabilities(), p_rho = rho.probabilities();
    for (std::size_t i = 0; i < p_sv.size(); ++i)
        EXPECT_NEAR(p_rho[i], p_sv[i], tol<FP>());
    for (qubit_t q = 0; q < 4; ++q)
        EXPECT_NEAR(rho.expectation_z(q), sv.expectation_z(q), tol<FP>());
    EXPECT_NEAR(rho.expectation_z_product({3, 1}), sv.expectation_z_product({3, 1}), tol<FP>());
    // Entry (r, c) is ψ_r·conj(ψ_c), with the conjugate on the column. The comparison is exact, so
    // computing the same entry by a different sequence of operations could fail here through
    // rounding alone.
    EXPECT_EQ(rho.at(2, 5), sv.amplitude(2) * std::conj(sv.amplitude(5)));
}

TYPED_TEST(DensityTyped, UnitaryEvolutionMatchesEvolvedPureState) {
    using FP = TypeParam;
    std::mt19937_64 rng(22);
    constexpr qubit_t n = 4;
    StateVector<FP> sv(n, random_state<FP>(n, rng));
    DensityMatrix<FP> seq(sv);
    DensityMatrix<FP, ThreadedFor> par(sv, ThreadedFor(3, 1));
    // One generic lambda sends the same gate to the vector and to both matrices, whose types
    // differ, so the three stay in step. A gate applied to just one of them would make the final
    // comparison meaningless.
    auto both = [&](auto &&f) {
        f(sv);
        f(seq);
        f(par);
    };
    const auto u1 = random_unitary<FP>(2, rng), u2 = random_unitary<FP>(4, rng),
               u3 = random_unitary<FP>(8, rng);
    // apply_1q and apply_2q are given fixed-size matrices, so the random entries are copied into
    // Mat2 and Mat4 first. apply_matrix and apply_controlled below take the random_unitary results
    // directly.
    Mat2<FP> m2;
    Mat4<FP> m4;
    std::copy(u1.begin(), u1.end(), m2.begin());
    std::copy(u2.begin(), u2.end(), m4.begin());
    both([&](auto &s) { s.apply_1q(m2, 2); });
    // The pair is given in descending order, and the three-qubit call below uses the unsorted list
    // {1, 3, 2}, so a kernel that sorted its qubits without permuting the matrix would give a
    // different state.
    both([&](auto &s) { s.apply_2q(m4, 3, 0); });
    both([&](auto &s) { s.apply_matrix(u3, {1, 3, 2}); });
    // u2 is 4×4, so it acts on the two qubits {0, 3} and {2} is the control.
    both([&](auto &s) { s.apply_controlled(u2, {2}, {0, 3}); });
    // SX is 2×2, so in make_op the target {1} comes first and the controls {0, 3} second, the
    // reverse of the order in apply_controlled.
    both([&](auto &s) { s.apply(make_op(gates::SX<FP>(), {1}, {0, 3})); });
    // The reference is built from the vector after the last gate. Evolving ρ as UρU† must end at
    // the same matrix as evolving ψ to Uψ and then taking the projector.
    const DensityMatrix<FP> expected(sv);
    EXPECT_TRUE(all_close<FP>(seq.matrix(), expected.matrix(), 20 * tol<FP>()));
    EXPECT_TRUE(all_close<FP>(par.matrix(), expected.matrix(), 20 * tol<FP>()));
}

// The check is stored as a callable so that operator sets of different types, such as float,
// double, 4×4 or vectors of vectors, fit one parameter type. It runs inside the test body, not
// when the suite is registered.
struct KrausCase {
    std::string name;
    std::function<bool()> complete;
    bool expected;
};

class KrausCompleteness : public ::testing::TestWithParam<KrausCase> {};

TEST_P(KrausCompleteness, DetectsTracePreservation) {
    EXPECT_EQ(GetParam().complete(), GetParam().expected);
}

// The names become test names, so they must be unique and made of letters, digits and underscores.
// The empty set counts as incomplete: a sum over no operators is zero, not I.
INSTANTIATE_TEST_SUITE_P(
    Channels, KrausCompleteness,
    ::testing::Values(
        KrausCase{"amplitude_damping", [] { return is_kraus_complete(amplitude_damping(0.3)); },
                  true},
        KrausCase{"amplitude_damping_float",
                  [] { return is_kraus_complete(amplitude_damping(0.3f)); }, true},
        KrausCase{"phase_damping", [] { return is_kraus_complete(phase_damping(0.6)); }, true},
        KrausCase{"depolarizing", [] { return is_kraus_complete(depolarizing(0.2)); }, true},
        KrausCase{"depolarizing_two_qubit", [] { return is_kraus_complete(depolarizing2(0.35)); },
                  true},
        KrausCase{"single_unitary",
                  [] { return is_kraus_complete(std::vector{gates::MS(0.1, 0.2, 0.3)}); }, true},
        KrausCase{"as_vectors",
                  [] {
                      // The same operators are copied into vectors sized at run time, so the check
                      // is shown to accept that form as well as fixed-size matrices.
                      const auto ad = amplitude_damping(0.5);
                      std::vector<std::vector<cplx<double>>> v;
                      for (const auto &k : ad)
                          v.emplace_back(k.begin(), k.end());
                      return is_kraus_complete(v);
                  },
                  true},
        KrausCase{"scaled_set",
                  [] {
                      // Scaling each operator by 0.99 turns ΣK†K into 0.9801·I. The deviation of
                      // about 0.02 must lie outside the tolerance of the check.
                      auto ops = depolarizing(0.2);
                      for (auto &k : ops)
                          k = scaled(k, 0.99);
                      return is_kraus_complete(ops);
                  },
                  false},
        KrausCase{"missing_operator",
                  [] {
                      // Without the jump operator the sum is diag(1, 0.7), so the population of
                      // state 1 would lose trace.
                      auto ops = amplitude_damping(0.3);
                      ops.pop_back();
                      return is_kraus_complete(ops);
                  },
                  false},
        KrausCase{"empty", [] { return is_kraus_complete(std::vector<Mat2<double>>{}); }, false}),
    [](const auto &info) { return info.param.name; });

/// Σ K ρ K† with each K lifted to the full register by UnitaryBuilder (which, being linear,
/// also lifts non-unitary matrices).
template <typename FP, typename Ops>
DenseMatrix<FP> brute_force_channel(const DenseMatrix<FP> &rho, qubit_t n, const Ops &ops,
                                    QubitList qubits) {
    // Terms are added into this matrix, so the sum relies on a new DenseMatrix starting at zero.
    DenseMatrix<FP> out(rho.rows(), rho.cols());
    for (const auto &k : ops) {
        // A fresh builder is needed for each operator. Applying a second one to the same builder
        // would yield a product of the two, not a separate term of the sum.
        UnitaryBuilder<FP> lift(n);
        lift.apply_matrix(k, qubits);
        // The adjoint belongs on the right. For a non-Hermitian operator such as √γ·|0⟩⟨1|,
        // swapping the sides would move population the wrong way.
        const auto term = matmul(matmul(lift.matrix(), rho), adjoint(lift.matrix()));
        for (std::size_t i = 0; i < out.size(); ++i)
            out.data()[i] += term.data()[i];
    }
    return out;
}

TYPED_TEST(DensityTyped, KrausChannelsMatchBruteForceOnEveryPlacement) {
    using FP = TypeParam;
    std::mt19937_64 rng(23);
    constexpr qubit_t n = 3;
    // A random mixed state: Σ_j w_j |ψ_j⟩⟨ψ_j|.
    DensityMatrix<FP> start(n);
    {
        // Three qubits give an 8×8 matrix, hence 64 entries, which start at zero.
        std::vector<cplx<FP>> acc(64);
        // The weights add up to 1, so the mixture of normalised states has trace 1. Several
        // independent states make it truly mixed, which a test on a single pure state would not
        // cover.
        for (const FP w : {FP(0.5), FP(0.3), FP(0.2)}) {
            const DensityMatrix<FP> pure(StateVector<FP>(n, random_state<FP>(n, rng)));
            for (std::size_t i = 0; i < acc.size(); ++i)
                acc[i] += w * pure.matrix()[i];
        }
        start.set_matrix(acc);
    }
    for (qubit_t q = 0; q < n; ++q) {
        const auto ops = amplitude_damping(FP(0.4));
        // Each placement works on a copy, because apply_kraus changes the matrix in place and the
        // reference needs the untouched start.
        DensityMatrix<FP> rho = start;
        rho.apply_kraus(ops, {q});
        EXPECT_TRUE(all_close<FP>(rho.matrix(),
                                  brute_force_channel(start.to_dense(), n, ops, {q}).data(),
                                  10 * tol<FP>()))
            << "qubit " << q;
        EXPECT_NEAR(rho.trace(), 1, 10 * tol<FP>());
    }
    // Arbitrary (non-complete) two-qubit operators on an ordered pair, threaded.
    std::vector<std::vector<cplx<FP>>> ops{random_vector<FP>(16, rng), random_vector<FP>(16, rng)};
    // The pair {2, 0} is not ascending, and two random operators have no symmetry that could hide
    // swapped qubits. Since the set is not complete, the trace is not preserved and is not
    // checked; the bound is looser because nothing keeps the entries at the scale of a normalised
    // state.
    DensityMatrix<FP, ThreadedFor> rho(n, ThreadedFor(3, 1));
    rho.set_matrix(start.matrix());
    rho.apply_kraus(ops, {2, 0});
    EXPECT_TRUE(all_close<FP>(rho.matrix(),
                              brute_force_channel(start.to_dense(), n, ops, {2, 0}).data(),
                              200 * tol<FP>()));
}

TYPED_TEST(DensityTyped, ClosedFormsOfDampingAndDepolarizing) {
    using FP = TypeParam;
    // RY(1.1) on |0⟩ gives ρ11 = sin²(0.55) ≈ 0.273. Damping with 0.35 leaves about 0.178 of it
    // and moves about 0.096 to ρ00, so ⟨Z⟩ ends near 0.645.
    const FP gamma = FP(0.35), theta = FP(1.1);
    StateVector<FP> sv(1);
    sv.apply_1q(gates::RY(theta), 0);
    DensityMatrix<FP> rho(sv);
    // These entries are copied before the channel runs, since rho is overwritten by it and the
    // closed forms need the old values.
    const cplx<FP> r00 = rho.at(0, 0), r01 = rho.at(0, 1), r11 = rho.at(1, 1);
    rho.apply_kraus(amplitude_damping(gamma), {0});
    EXPECT_NEAR(rho.at(1, 1).real(), (1 - gamma) * r11.real(), tol<FP>());
    EXPECT_NEAR(rho.at(0, 0).real(), r00.real() + gamma * r11.real(), tol<FP>());
    // Comparing real parts is enough: RY has real entries, so the coherence of this state is real.
    EXPECT_NEAR(rho.at(0, 1).real(), std::sqrt(1 - gamma) * r01.real(), tol<FP>());
    // With trace 1, ⟨Z⟩ = ρ00 - ρ11 = 1 - 2ρ11, where ρ11 is the damped population.
    EXPECT_NEAR(rho.expectation_z(0), 1 - 2 * (1 - gamma) * r11.real(), tol<FP>());

    // Depolarizing one half of a Bell pair gives (1 - p)|Φ⟩⟨Φ| + p·I/4.
    const FP p = FP(0.3);
    StateVector<FP> bell(2);
    bell.apply_1q(gates::H<FP>(), 0);
    bell.apply_2q(gates::CNOT<FP>(), 0, 1);
    DensityMatrix<FP> mixed(bell);
    const DensityMatrix<FP> pure(bell);
    mixed.apply_kraus(depolarizing(p), {1});
    for (index_t r = 0; r < 4; ++r)
        for (index_t c = 0; c < 4; ++c) {
            const cplx<FP> expected = (1 - p) * pure.at(r, c) + (r == c ? p / 4 : FP(0));
            EXPECT_NEAR(std::abs(mixed.at(r, c) - expected), 0, tol<FP>()) << r << "," << c;
        }
    // The Bell state keeps eigenvalue 1 - 3p/4 and the three other Bell states get p/4 each;
    // purity is the sum of their squares. For p = 0.3 that is 0.775² + 3·0.075² = 0.6175.
    EXPECT_NEAR(mixed.purity(), (1 - 3 * p / 4) * (1 - 3 * p / 4) + 3 * (p / 4) * (p / 4),
                tol<FP>());
    EXPECT_NEAR(mixed.trace(), 1, tol<FP>());
    // The two-qubit channel is ρ ↦ (1 - p)ρ + p·I/4, since the 16 Pauli pairs sum P ρ P to 4·I;
    // at p = 1 every state goes to I/4.
    DensityMatrix<FP> full(bell);
    full.apply_kraus(depolarizing2(FP(1)), {0, 1});
    for (index_t r = 0; r < 4; ++r)
        for (index_t c = 0; c < 4; ++c)
            EXPECT_NEAR(std::abs(full.at(r, c) - (r == c ? FP(0.25) : FP(0))), 0, tol<FP>());
}

TYPED_TEST(DensityTyped, PartialTraces) {
    using FP = TypeParam;
    StateVector<FP> bell(2);
    bell.apply_1q(gates::H<FP>(), 0);
    bell.apply_2q(gates::CNOT<FP>(), 0, 1);
    const DensityMatrix<FP> rho(bell);
    // Either half of a Bell pair is maximally mixed, so tracing out the other one leaves I/2, with
    // purity 1/4 + 1/4 = 0.5.
    const std::vector<cplx<FP>> half_identity{FP(0.5), 0, 0, FP(0.5)};
    for (qubit_t q : {0u, 1u}) {
        const auto reduced = rho.partial_trace({q});
        EXPECT_EQ(reduced.num_qubits(), 1u);
        EXPECT_TRUE(all_close<FP>(reduced.matrix(), half_identity, tol<FP>()))
            << "traced qubit " << q;
        EXPECT_NEAR(reduced.purity(), 0.5, tol<FP>());
    }

    // Product state a(q0) ⊗ b(q1) ⊗ c(q2): tracing q1 leaves a on new qubit 0, c on new qubit 1.
    StateVector<FP> product(3), kept(2);
    // The three angles differ, so keeping the wrong qubit or swapping the kept ones changes the
    // result. RX adds an imaginary off-diagonal part, which also exposes a transposed or
    // conjugated output.
    product.apply_1q(gates::RY(FP(0.3)), 0);
    product.apply_1q(gates::RY(FP(1.7)), 1);
    product.apply_1q(gates::RX(FP(2.4)), 2);
    kept.apply_1q(gates::RY(FP(0.3)), 0);
    kept.apply_1q(gates::RX(FP(2.4)), 1);
    const DensityMatrix<FP> prod_rho(product);
    EXPECT_TRUE(all_close<FP>(prod_rho.partial_trace({1}).matrix(),
                              DensityMatrix<FP>(kept).matrix(), tol<FP>()));

    std::mt19937_64 rng(31);
    const DensityMatrix<FP> r(StateVector<FP>(4, random_state<FP>(4, rng)));
    // The list names a set of qubits: its order must not influence the result, not even in the
    // last bit, hence the zero tolerance.
    const auto a = r.partial_trace({3, 0}), b = r.partial_trace({0, 3});
    EXPECT_TRUE(all_close<FP>(a.matrix(), b.matrix(), 0));
    EXPECT_NEAR(a.trace(), 1, tol<FP>());
    // An empty list traces out nothing and must return the matrix unchanged.
    const auto none = r.partial_trace({});
    EXPECT_TRUE(all_close<FP>(none.matrix(), r.matrix(), 0));
    // Tracing out the whole register leaves a 1×1 matrix whose single entry is the trace of the
    // state.
    const auto all = r.partial_trace({0, 1, 2, 3});
    EXPECT_EQ(all.dim(), 1u);
    EXPECT_NEAR(all.at(0, 0).real(), 1, tol<FP>());
    DensityMatrix<FP, ThreadedFor> t(4, ThreadedFor(3, 1));
    t.set_matrix(r.matrix());
    EXPECT_TRUE(
        all_close<FP>(t.partial_trace({2}).matrix(), r.partial_trace({2}).matrix(), tol<FP>()));
}

TEST(DensityMatrix, SamplesTheDiagonal) {
    StateVector<double> sv(2);
    sv.apply_1q(gates::H<double>(), 0);
    sv.apply_2q(gates::CNOT<double>(), 0, 1);
    DensityMatrix<double> rho(sv);
    // Damping q1 moves half of |q0=1, q1=1⟩ (index 3) to |q0=1, q1=0⟩ (index 1): the diagonal
    // becomes (0.5, 0.25, 0, 0.25).
    rho.apply_kraus(amplitude_damping(0.5), {1});
    // The fixed seed makes the draw repeatable for a given standard library and sampler, so the
    // statistical bounds below do not fail at random from run to run.
    std::mt19937_64 rng(3);
    const auto counts = count_outcomes(rho.sample(40000, rng));
    // Index 2 has probability zero and must be absent from the tally. count is used because at
    // would throw for a missing key.
    EXPECT_EQ(counts.count(2), 0u);
    // The bounds are about five standard deviations: √(40000·0.5·0.5) = 100 for index 0, and
    // √(40000·0.25·0.75) ≈ 87 for the indices expected 10000 times.
    EXPECT_NEAR(static_cast<double>(counts.at(0)), 20000, 500);
    EXPECT_NEAR(static_cast<double>(counts.at(1)), 10000, 450);
    EXPECT_NEAR(static_cast<double>(counts.at(3)), 10000, 450);
}

class DensityErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DensityErrors, ThrowTypedExceptionsNamingTheValues) {
    EXPECT_TRUE(testing::fails_as_expected(GetParam()));
}

// Each case gets its own two-qubit matrix, of dimension 4, so a call that fails halfway cannot
// influence another case.
DensityMatrix<double> two() { return DensityMatrix<double>(2); }

// The flag before the message is true in the cases where the amount of data is wrong and false for
// bad qubits, indices or an empty operator list. Entry (4, 0) is the first row outside dimension
// 4. With 32 qubits the matrix would have 4^32 = 2^64 entries, one more than the largest 64-bit
// count.
INSTANTIATE_TEST_SUITE_P(
    Cases, DensityErrors,
    ::testing::Values(
        ErrorCase{"qubit_out_of_range", [] { two().apply_1q(gates::X<double>(), 2); }, false,
                  "qubit 2 out of range for 2 qubits"},
        ErrorCase{"pair_duplicate", [] { two().apply_2q(gates::CNOT<double>(), 1, 1); }, false,
                  "duplicate qubit 1"},
        ErrorCase{"kraus_wrong_size",
                  [] { two().apply_kraus(std::vector{gates::CNOT<double>()}, {0}); }, true,
                  "expected 4 matrix entries (2x2) for 1 qubit, got 16"},
        ErrorCase{"kraus_empty", [] { two().apply_kraus(std::vector<Mat2<double>>{}, {0}); }, false,
                  "at least one operator"},
        ErrorCase{"kraus_duplicate", [] { two().apply_kraus(depolarizing2(0.1), {0, 0}); }, false,
                  "duplicate qubit 0 in (0, 0)"},
        ErrorCase{"completeness_mixed_sizes",
                  [] {
                      (void) is_kraus_complete(std::vector<std::vector<cplx<double>>>{
                          std::vector<cplx<double>>(4), std::vector<cplx<double>>(16)});
                  },
                  true, "Kraus operators differ in size: 4 and 16 entries"},
        ErrorCase{"set_matrix_wrong_size", [] { two().set_matrix(std::vector<cplx<double>>(4)); },
                  true, "expected 16 matrix entries, got 4"},
        ErrorCase{"pure_state_wrong_size",
                  [] { two().set_pure_state(std::vector<cplx<double>>(2)); }, true,
                  "expected 4 amplitudes, got 2"},
        ErrorCase{"partial_trace_out_of_range", [] { (void) two().partial_trace({2}); }, false,
                  "qubit 2 out of range for 2 qubits"},
        ErrorCase{"partial_trace_duplicate", [] { (void) two().partial_trace({1, 1}); }, false,
                  "duplicate qubit 1"},
        ErrorCase{"entry_out_of_range", [] { (void) two().at(4, 0); }, false,
                  "entry (4, 0) out of range for dimension 4"},
        ErrorCase{"too_many_qubits", [] { DensityMatrix<double>(32); }, false,
                  "num_qubits 32 too large (at most 31)"}),
    testing::error_case_name);

}  // namespace
}  // namespace lumenor::core
