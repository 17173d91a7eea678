// Tests of the full-unitary builder against StateVector, and of unitarity and global-phase checks.
#include "lumenor/core/unitary.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "lumenor/core/statevector.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::all_close;
using testing::ErrorCase;
using testing::random_state;
using testing::random_unitary;
using testing::tol;

// Checks circuit unitaries against independent results: state-vector runs, hand-written matrices
// and products of gates. Random circuits go through build_unitary, a threaded UnitaryBuilder and
// StateVector, and the results must agree within a tolerance that depends on the precision. Tables
// of cases then cover equality up to a global phase and the exceptions raised for bad input. Seeds
// are fixed, so a run repeats the same circuits and states.
template <typename FP>
std::vector<GateOp<FP>> random_circuit(qubit_t n, int length, std::mt19937_64 &rng) {
    std::vector<GateOp<FP>> ops;
    std::uniform_int_distribution<qubit_t> pick(0, n - 1);
    for (int step = 0; step < length; ++step) {
        std::vector<qubit_t> qs;
        const std::size_t want = 1 + static_cast<std::size_t>(step % 3);
        // Draws until the qubits are distinct, so n must be at least `want`; with three or more
        // steps a register of fewer than 3 qubits would loop forever.
        while (qs.size() < want) {
            const qubit_t q = pick(rng);
            if (std::find(qs.begin(), qs.end(), q) == qs.end())
                qs.push_back(q);
        }
        std::vector<qubit_t> controls;
        // Every fourth gate turns its last qubit into a control. Step 3 drew one qubit, so no
        // target is left and the gate is a controlled 1x1 phase; step 7 keeps one target and step
        // 11 keeps two.
        if (step % 4 == 3) {
            controls.push_back(qs.back());
            qs.pop_back();
        }
        // The matrix is sized after the control has been removed, so it spans the targets only:
        // two targets give a 4x4 matrix.
        ops.push_back(
            GateOp<FP>{random_unitary<FP>(std::size_t{1} << qs.size(), rng), qs, controls});
    }
    return ops;
}

// An empty fixture whose only role is to run each typed test once for float and once for double.
template <typename FP>
class UnitaryTyped : public ::testing::Test {};
TYPED_TEST_SUITE(UnitaryTyped, testing::Precisions);

TYPED_TEST(UnitaryTyped, ColumnsAreTheStatesReachedFromEachBasisState) {
    using FP = TypeParam;
    std::mt19937_64 rng(17);
    constexpr qubit_t n = 4;
    const auto ops = random_circuit<FP>(n, 24, rng);
    const DenseMatrix<FP> u = build_unitary(n, ops);
    UnitaryBuilder<FP, ThreadedFor> threaded(n, ThreadedFor(3, 1));
    for (const auto &op : ops)
        threaded.apply(op);
    // Rounding errors build up over the 24 gates, hence 20 times the base tolerance: 4e-4 for
    // float and 2e-11 for double.
    EXPECT_TRUE(all_close<FP>(u.data(), threaded.matrix().data(), 20 * tol<FP>()));
    EXPECT_TRUE(is_unitary(u, 20 * tol<FP>()));

    // Stops the test here on a wrong size, because the loop below takes its bounds from the
    // matrix; 4 qubits give 2^4 = 16 rows.
    ASSERT_EQ(u.rows(), 16u);
    for (index_t j = 0; j < u.cols(); ++j) {
        StateVector<FP> sv(n);
        sv.set_basis_state(j);
        for (const auto &op : ops)
            sv.apply(op);
        // Column j of a unitary is its action on basis state j. It is gathered into contiguous
        // storage because all_close compares spans.
        std::vector<cplx<FP>> column(u.rows());
        for (index_t r = 0; r < u.rows(); ++r)
            column[r] = u(r, j);
        EXPECT_TRUE(all_close<FP>(column, sv.amplitudes(), 20 * tol<FP>())) << "column " << j;
    }
}

TEST(UnitaryBuilder, UsesStateVectorQubitOrder) {
    // On the full register qubit 0 is the low index bit, so CNOT on (1, 0) — control on the high
    // bit — is the textbook matrix, and CNOT on (0, 1) swaps indices 1 and 3.
    const auto cnot = DenseMatrix<double>::from_array(gates::CNOT<double>());
    // Exact comparison works because the entries are only zeros and ones. The first qubit passed
    // with the gate is the high bit of the gate's own matrix index.
    EXPECT_EQ(build_unitary<double>(2, {make_op(gates::CNOT<double>(), {1, 0})}), cnot);
    DenseMatrix<double> low_control(4, 4);
    // Indices 0 and 2 have qubit 0 clear and map to themselves.
    low_control(0, 0) = low_control(2, 2) = low_control(3, 1) = low_control(1, 3) = 1;
    EXPECT_EQ(build_unitary<double>(2, {make_op(gates::CNOT<double>(), {0, 1})}), low_control);
}

TEST(UnitaryBuilder, ComposesGatesInCallOrderAndResets) {
    UnitaryBuilder<double> b(1);
    b.apply_1q(gates::H<double>(), 0);
    b.apply_1q(gates::S<double>(), 0);
    // The later gate stands on the left: H followed by S is the product S·H. H·S would put the
    // factor i in a different entry, so a reversed order fails.
    const auto expected =
        DenseMatrix<double>::from_array(matmul(gates::S<double>(), gates::H<double>()));
    EXPECT_LT(max_abs_diff(b.matrix(), expected), 1e-15);
    b.reset();
    EXPECT_EQ(b.matrix(), DenseMatrix<double>::identity(2));

    UnitaryBuilder<double> two(2);
    two.apply_matrix(gates::SWAP<double>(), {0, 1});
    // Z with one control is the same diagonal matrix as CZ, and CZ is symmetric in its qubits, so
    // the differing qubit order does not matter.
    two.apply_controlled(gates::Z<double>(), {0}, {1});
    two.apply_2q(gates::CZ<double>(), 1, 0);
    // The two CZs cancel, leaving SWAP (symmetric under reversing its qubits).
    EXPECT_LT(max_abs_diff(two.matrix(), DenseMatrix<double>::from_array(gates::SWAP<double>())),
              1e-15);
}

struct PhaseCase {
    std::string name;
    std::vector<cplx<double>> a, b;
    bool equal;
};

class GlobalPhase : public ::testing::TestWithParam<PhaseCase> {};

// Both argument orders are tried, so the zero vector is tested on either side of a non-zero one.
TEST_P(GlobalPhase, DecidesEqualityUpToPhase) {
    const auto &c = GetParam();
    EXPECT_EQ(equal_up_to_global_phase(c.a, c.b, 1e-9), c.equal);
    EXPECT_EQ(equal_up_to_global_phase(c.b, c.a, 1e-9), c.equal);
}

std::vector<cplx<double>> times(std::vector<cplx<double>> v, cplx<double> s) {
    for (auto &x : v)
        x *= s;
    return v;
}
std::vector<cplx<double>> to_vec(const Mat2<double> &m) { return {m.begin(), m.end()}; }
const std::vector<cplx<double>> h = to_vec(gates::H<double>());
const std::vector<cplx<double>> y = to_vec(gates::Y<double>());

// Only a common factor of magnitude 1 counts as a phase, so doubling fails while -1 passes. The
// 1e-6 perturbation lies well above the 1e-9 tolerance. In relative_phase the first entries
// require the factor 1 and the second ones -1, so no single factor fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalPhase,
    ::testing::Values(PhaseCase{"identical", h, h, true},
                      PhaseCase{"phase", h, times(h, std::polar(1.0, 2.1)), true},
                      PhaseCase{"minus", y, times(y, -1), true},
                      PhaseCase{"scaled", h, times(h, 2), false},
                      PhaseCase{"perturbed", h, {h[0], h[1], h[2], h[3] + 1e-6}, false},
                      PhaseCase{"different", h, y, false},
                      PhaseCase{"relative_phase", {1, 1}, {1, -1}, false},
                      PhaseCase{"zeros", {0, 0}, {0, 0}, true},
                      PhaseCase{"zero_vs_state", {0, 0}, {1, 0}, false}),
    [](const auto &info) { return info.param.name; });

TYPED_TEST(UnitaryTyped, GlobalPhaseOfStatesMatricesAndArrays) {
    using FP = TypeParam;
    std::mt19937_64 rng(4);
    const auto amps = random_state<FP>(3, rng);
    StateVector<FP> a(3, amps), b(3, amps), c(3, random_state<FP>(3, rng));
    // A 1x1 matrix on no targets multiplies every amplitude by the same number, here a phase of
    // -0.9 radians.
    b.apply_matrix(std::vector<cplx<FP>>{std::polar(FP(1), FP(-0.9))}, {});
    EXPECT_TRUE(equal_up_to_global_phase(a, b, 10 * tol<FP>()));
    EXPECT_FALSE(equal_up_to_global_phase(a, c, 10 * tol<FP>()));
    // RZ(0.6) is diag(e^(-0.3i), e^(0.3i)); multiplied by e^(0.3i) it becomes diag(1, e^(0.6i)),
    // which is PHASE(0.6).
    EXPECT_TRUE(
        equal_up_to_global_phase(gates::RZ(FP(0.6)), gates::PHASE(FP(0.6)), 10 * tol<FP>()));
    // The diagonal entries differ in phase by 0.6 in one gate and 0.7 in the other, which no
    // common factor can remove.
    EXPECT_FALSE(equal_up_to_global_phase(gates::RZ(FP(0.6)), gates::RZ(FP(0.7)), 10 * tol<FP>()));
    const auto u = DenseMatrix<FP>::from_array(gates::MS(FP(0.1), FP(0.2), FP(0.3)));
    EXPECT_TRUE(equal_up_to_global_phase(u, u, 10 * tol<FP>()));
}

TYPED_TEST(UnitaryTyped, IsUnitaryAcceptsUnitariesOnly) {
    using FP = TypeParam;
    std::mt19937_64 rng(8);
    EXPECT_TRUE(is_unitary<FP>(random_unitary<FP>(16, rng), 20 * tol<FP>()));
    auto almost = gates::H<FP>();
    // The first column's squared norm becomes 0.5·1.0201 + 0.5 ≈ 1.01, an error of 0.01 against a
    // float tolerance of 2e-4.
    almost[0] *= FP(1.01);
    EXPECT_FALSE(is_unitary(almost, 10 * tol<FP>()));
    // A matrix that is not square yields false, whereas a flat list whose length is not a square
    // number throws, as the not_square case below expects.
    EXPECT_FALSE(is_unitary(DenseMatrix<FP>(2, 8)));
    EXPECT_FALSE(is_unitary<FP>(std::vector<cplx<FP>>(4, cplx<FP>(0))));
}

class UnitaryErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UnitaryErrors, ThrowTypedExceptionsNamingTheValues) {
    EXPECT_TRUE(testing::fails_as_expected(GetParam()));
}

// Each lambda builds its own objects, so an exception from a constructor, as with 32 qubits, is
// caught like one from a method call. The fragments carry the offending values: CNOT has 16
// entries where one qubit needs 2x2 = 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnitaryErrors,
    ::testing::Values(
        ErrorCase{"qubit_out_of_range",
                  [] { UnitaryBuilder<double>(2).apply_1q(gates::X<double>(), 2); }, false,
                  "qubit 2 out of range for 2 qubits"},
        ErrorCase{"pair_duplicate",
                  [] { UnitaryBuilder<double>(2).apply_2q(gates::CZ<double>(), 0, 0); }, false,
                  "duplicate qubit 0"},
        ErrorCase{"matrix_wrong_size",
                  [] { UnitaryBuilder<double>(2).apply_matrix(gates::CNOT<double>(), {0}); }, true,
                  "expected 4 matrix entries (2x2) for 1 qubit, got 16"},
        ErrorCase{"too_many_qubits", [] { UnitaryBuilder<double>(32); }, false,
                  "num_qubits 32 too large (at most 31)"},
        ErrorCase{"not_square", [] { (void) is_unitary<double>(std::vector<cplx<double>>(3)); },
                  true, "3 entries do not form a square matrix"},
        ErrorCase{"phase_sizes",
                  [] {
                      (void) equal_up_to_global_phase(std::vector<cplx<double>>(2),
                                                      std::vector<cplx<double>>(4));
                  },
                  true, "cannot compare 2 entries with 4"},
        ErrorCase{
            "phase_states",
            [] { (void) equal_up_to_global_phase(StateVector<double>(1), StateVector<double>(2)); },
            true, "cannot compare states on 1 and 2 qubits"}),
    testing::error_case_name);

}  // namespace
}  // namespace lumenor::core
