// Per-qubit X, Y and Z expectations in one pass, against the plain reference that applies each
// Pauli to a copy of the state.
#include "lumenor/core/pauli_expectations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "test_util.hpp"

#include "lumenor/core/statevector.hpp"

namespace lumenor::core {
namespace {

// Starts a new generator from the seed on each call, so a test's state does not depend on which
// tests ran before it.
std::vector<cplx<double>> random_state(qubit_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    return testing::random_state<double>(n, rng);
}

void expect_equal(const PauliExpectations &got, const PauliExpectations &want, double tol) {
    // A failed size check leaves this helper before the loop can index past the shorter vector,
    // but the calling test goes on.
    ASSERT_EQ(got.x.size(), want.x.size());
    for (std::size_t q = 0; q < got.x.size(); ++q) {
        EXPECT_NEAR(got.x[q], want.x[q], tol) << "x, qubit " << q;
        EXPECT_NEAR(got.y[q], want.y[q], tol) << "y, qubit " << q;
        EXPECT_NEAR(got.z[q], want.z[q], tol) << "z, qubit " << q;
    }
}

TEST(PauliExpectations, MatchesTheReferenceOnRandomStates) {
    for (qubit_t n : {1u, 2u, 5u, 9u}) {
        // Adding n to the seed gives each size its own random stream.
        auto psi = random_state(n, 11 + n);
        expect_equal(pauli_expectations(std::span<const cplx<double>>(psi), n),
                     kernels::pauli_expectations_basic(std::span<const cplx<double>>(psi), n),
                     1e-12);
    }
}

TEST(PauliExpectations, ThreadedEqualsSequential) {
    auto psi = random_state(15, 3);
    std::span<const cplx<double>> s(psi);
    // The state has 2^15 = 32768 amplitudes, many times the minimum chunk of 1024, so there is
    // work to split. Summing by ranges changes the rounding, hence a tolerance and not equality.
    expect_equal(pauli_expectations(s, 15, ThreadedFor(4, 1024)), pauli_expectations(s, 15), 1e-12);
}

TEST(PauliExpectations, FloatStates) {
    auto psi = random_state(6, 5);
    // Both sides read the same narrowed amplitudes, so the loss from double to float cancels out
    // and only the float arithmetic of the two methods is compared.
    std::vector<cplx<float>> f(psi.begin(), psi.end());
    expect_equal(pauli_expectations(std::span<const cplx<float>>(f), 6),
                 kernels::pauli_expectations_basic(std::span<const cplx<float>>(f), 6), 1e-6);
}

TEST(PauliExpectations, KnownStates) {
    // |+⟩ on qubit 0, |+i⟩ on qubit 1, |1⟩ on qubit 2.
    StateVector<double> sv(3);
    sv.apply_1q(gates::H<double>(), 0);
    sv.apply_1q(gates::H<double>(), 1);
    sv.apply_1q(gates::S<double>(), 1);
    sv.apply_1q(gates::X<double>(), 2);
    const auto &csv = sv;
    auto e = pauli_expectations(csv.amplitudes(), 3);
    // Each qubit points along a different axis, with one expectation of ±1 and two of 0, so mixing
    // up qubits or axes changes the result.
    const double want_x[] = {1, 0, 0}, want_y[] = {0, 1, 0}, want_z[] = {0, 0, -1};
    for (int q = 0; q < 3; ++q) {
        EXPECT_NEAR(e.x[q], want_x[q], 1e-12);
        EXPECT_NEAR(e.y[q], want_y[q], 1e-12);
        EXPECT_NEAR(e.z[q], want_z[q], 1e-12);
    }
}

TEST(PauliExpectations, SizeIsChecked) {
    // Two qubits need four amplitudes, so three must be refused before any are read.
    std::vector<cplx<double>> psi(3);
    EXPECT_THROW(pauli_expectations(std::span<const cplx<double>>(psi), 2), DimensionMismatch);
}

}  // namespace
}  // namespace lumenor::core
