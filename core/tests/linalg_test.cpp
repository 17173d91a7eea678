// Tests of the small dense linear algebra: products, adjoints, traces and Hermitian eigenvalues.
#include "lumenor/core/linalg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "lumenor/core/density.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/statevector.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::all_close;
using testing::ErrorCase;
using testing::random_state;
using testing::random_unitary;
using testing::random_vector;
using testing::tol;
using D = DenseMatrix<double>;
using C = cplx<double>;

TEST(DenseMatrix, ProductsOfSmallKnownMatrices) {
    const D a(2, 3, {1, 2, C(0, 1), 0, -1, 3});
    const D b(3, 2, {1, 0, 2, 1, 0, C(0, -1)});
    // Rows come first in the entry lists. Entry (0, 1) is 1·0 + 2·1 + i·(−i) = 3; a product that
    // conjugated its left factor would give 1 there. The entries are small integers, so exact
    // comparison holds.
    EXPECT_EQ(matmul(a, b), D(2, 2, {5, C(3, 0), -2, C(-1, -3)}));
    EXPECT_EQ(matmul(a, D::identity(3)), a);
    EXPECT_EQ(adjoint(a), D(3, 2, {1, 0, 2, -1, C(0, -1), 3}));
    // Non-square Kronecker: a column times a row; the left factor holds the high index.
    const D col(2, 1, {1, 2}), row(1, 2, {3, C(0, 1)});
    EXPECT_EQ(kron(col, row), D(2, 2, {3, C(0, 1), 6, C(0, 2)}));
    // A column and a row give the same outer product in either order, because each axis of the
    // result takes its index from one factor only. X ⊗ Z below does depend on the order.
    EXPECT_EQ(kron(row, col), D(2, 2, {3, C(0, 1), 6, C(0, 2)}));
    EXPECT_EQ(kron(D::from_array(gates::X<double>()), D::from_array(gates::Z<double>())),
              D::from_array(kron(gates::X<double>(), gates::Z<double>())));
    EXPECT_EQ(trace(D(2, 2, {C(1, 2), 5, 7, C(3, -1)})), C(4, 1));
    // Fixed-size helpers agree with the DenseMatrix ones.
    const auto h = gates::H<double>(), y = gates::Y<double>(), t = gates::T<double>();
    // H and Y anticommute, so multiplying in the wrong order would flip the sign of the whole
    // product.
    EXPECT_EQ(D::from_array(matmul(h, y)), matmul(D::from_array(h), D::from_array(y)));
    EXPECT_EQ(D::from_array(adjoint(t)), adjoint(D::from_array(t)));
}

TEST(DenseMatrix, AlgebraicIdentitiesOnRandomMatrices) {
    std::mt19937_64 rng(1);
    const D a(3, 3, random_vector<double>(9, rng)), b(3, 3, random_vector<double>(9, rng));
    const D c(2, 2, random_vector<double>(4, rng));
    // The adjoint of a product reverses the factors. Random complex matrices do not commute in
    // general, so keeping the order would show.
    EXPECT_LT(max_abs_diff(adjoint(matmul(a, b)), matmul(adjoint(b), adjoint(a))), 1e-13);
    EXPECT_LT(std::abs(trace(kron(a, c)) - trace(a) * trace(c)), 1e-13);
    EXPECT_LT(std::abs(trace(matmul(a, b)) - trace(matmul(b, a))), 1e-13);
    // Mixed product: (A ⊗ C)(B ⊗ C) = AB ⊗ C².
    EXPECT_LT(max_abs_diff(matmul(kron(a, c), kron(b, c)), kron(matmul(a, b), matmul(c, c))),
              1e-12);
    // A·A† is Hermitian whatever A is, which gives a positive case without building the symmetry
    // by hand.
    const D herm = matmul(a, adjoint(a));
    EXPECT_TRUE(is_hermitian(herm, 1e-13));
    EXPECT_FALSE(is_hermitian(a, 1e-13));
    // A non-square matrix is answered with false, whereas trace and eigvalsh throw for one.
    EXPECT_FALSE(is_hermitian(D(2, 3)));
    EXPECT_EQ(D::from_array(gates::S<double>()).at(1, 1), C(0, 1));
}

template <typename FP>
class Eigvalsh : public ::testing::Test {};
TYPED_TEST_SUITE(Eigvalsh, testing::Precisions);

// Builds U·diag(λ)·U† from chosen eigenvalues and a random unitary, so the right answer is known
// without a second eigensolver.
TYPED_TEST(Eigvalsh, RecoversPrescribedEigenvaluesIncludingDegenerateOnes) {
    using FP = TypeParam;
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> value(-3, 3);
    for (std::size_t d : {1u, 2u, 3u, 4u, 7u, 8u, 16u}) {
        std::vector<double> eigenvalues(d);
        for (auto &x : eigenvalues)
            x = value(rng);
        // The assignments run right to left, so entries 1 and 2 take the value of entry 3. Sizes
        // below 4 have no entry 3 and keep their random values.
        if (d >= 4)
            eigenvalues[1] = eigenvalues[2] = eigenvalues[3];  // a triple eigenvalue
        // The unitary and the sums below stay in double even when FP is float, so the input loses
        // precision only once, where h is filled.
        const auto u = random_unitary<double>(d, rng);
        DenseMatrix<FP> h(d, d);
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) {
                C s = 0;
                // Column k of u is the eigenvector for eigenvalues[k], so entry (i, j) sums
                // U(i,k)·λ(k)·conj(U(j,k)). Without the conjugate the matrix would in general not
                // be Hermitian.
                for (std::size_t k = 0; k < d; ++k)
                    s += u[i * d + k] * eigenvalues[k] * std::conj(u[j * d + k]);
                h(i, j) = cplx<FP>(s);
            }
        // The comparison goes index by index and eigvalsh returns its values in ascending order,
        // so the prescribed ones must be sorted too.
        std::sort(eigenvalues.begin(), eigenvalues.end());
        const auto got = eigvalsh(h);
        ASSERT_EQ(got.size(), d);
        for (std::size_t i = 0; i < d; ++i)
            EXPECT_NEAR(got[i], eigenvalues[i], 50 * tol<FP>()) << "d " << d << ", i " << i;
    }
}

TYPED_TEST(Eigvalsh, PaulisZeroAndNonHermitianInput) {
    using FP = TypeParam;
    // Each of the three has the eigenvalues −1 and 1. Y adds purely imaginary off-diagonal
    // entries, which a solver reading only real parts would take for zero.
    for (const auto &p : {gates::X<FP>(), gates::Y<FP>(), gates::Z<FP>()}) {
        const auto ev = eigvalsh(DenseMatrix<FP>::from_array(p));
        EXPECT_NEAR(ev[0], -1, tol<FP>());
        EXPECT_NEAR(ev[1], 1, tol<FP>());
    }
    // A matrix made from its shape alone is all zeros, and its eigenvalues must be exactly 0, with
    // no tolerance.
    for (FP v : eigvalsh(DenseMatrix<FP>(5, 5)))
        EXPECT_EQ(v, 0);
    // Only (A + A†)/2 counts: [[0, 1], [0, 0]] → [[0, ½], [½, 0]].
    const auto ev = eigvalsh(DenseMatrix<FP>(2, 2, {0, 1, 0, 0}));
    EXPECT_NEAR(ev[0], -0.5, tol<FP>());
    EXPECT_NEAR(ev[1], 0.5, tol<FP>());
}

// By the Schmidt decomposition the two halves of a pure state have the same nonzero eigenvalues.
// Both halves hold two qubits here, so the full lists of four can be compared in order.
TEST(Eigvalsh, ComplementaryReducedStatesOfAPureStateShareTheirEigenvalues) {
    std::mt19937_64 rng(12);
    const DensityMatrix<double> rho(StateVector<double>(4, random_state<double>(4, rng)));
    const auto a = eigvalsh(rho.partial_trace({2, 3}).to_dense());
    const auto b = eigvalsh(rho.partial_trace({0, 1}).to_dense());
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-12);
        // A density matrix has no negative eigenvalues; the small margin admits rounding around
        // zero.
        EXPECT_GE(a[i], -1e-12);
        sum += a[i];
    }
    EXPECT_NEAR(sum, 1, 1e-12);
}

class LinalgErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LinalgErrors, ThrowDimensionMismatchNamingShapes) {
    EXPECT_TRUE(testing::fails_as_expected(GetParam()));
}

// Each failing expression sits in a lambda, so it throws inside the test and not while the suite
// is being set up. The 2x2 and 4x1 pair has four entries on both sides, so comparing entry counts
// would miss the mismatch. Likewise at(0, 2) would land on flat position 2 of 4, so the column
// must be checked by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinalgErrors,
    ::testing::Values(ErrorCase{"matmul", [] { (void) matmul(D(2, 3), D(2, 2)); }, true,
                                "cannot multiply a 2x3 by a 2x2 matrix"},
                      ErrorCase{"construct", [] { D(2, 2, std::vector<C>(3)); }, true,
                                "expected 4 entries for a 2x2 matrix, got 3"},
                      ErrorCase{"trace", [] { (void) trace(D(2, 3)); }, true,
                                "trace of a non-square 2x3 matrix"},
                      ErrorCase{"eigvalsh", [] { (void) eigvalsh(D(3, 2)); }, true, "got 3x2"},
                      ErrorCase{"diff", [] { (void) max_abs_diff(D(2, 2), D(4, 1)); }, true,
                                "cannot compare a 2x2 with a 4x1 matrix"},
                      ErrorCase{"at", [] { (void) D(2, 2).at(0, 2); }, false,
                                "entry (0, 2) out of range for a 2x2 matrix"}),
    testing::error_case_name);

}  // namespace
}  // namespace lumenor::core
