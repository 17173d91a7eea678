// Layered rotation circuits: the fast kernels against the general gate kernels, and the
// adjoint gradient against the parameter-shift rule evaluated with the reference kernels.
#include "lumenor/core/rotation_layers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "test_util.hpp"

namespace lumenor::core {
namespace {

std::vector<cplx<double>> random_state(qubit_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    return testing::random_state<double>(n, rng);
}

// Qubits are listed from the highest down, and each unordered pair gets one CNOT. For n = 3 the
// qubits are 2, 1, 0 and the pairs (2,1), (2,0), (1,0); for n = 1 there are no CNOTs.
RotationLayers full_layers(qubit_t n, std::size_t layers) {
    RotationLayers c;
    c.n = n;
    c.layers = layers;
    for (qubit_t q = 0; q < n; ++q)
        c.qubits.push_back(n - 1 - q);
    for (qubit_t i = 0; i < n; ++i)
        for (qubit_t j = i + 1; j < n; ++j)
            c.cnots.emplace_back(n - 1 - i, n - 1 - j);
    return c;
}

std::vector<double> random_angles(std::size_t k, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 2 * std::numbers::pi);
    std::vector<double> t(k);
    for (auto &v : t)
        v = u(rng);
    return t;
}

/// ⟨H⟩ after the reference layers.
double reference_energy(const std::vector<cplx<double>> &init, const RotationLayers &c,
                        const std::vector<double> &theta, const PauliWeights &w) {
    // Works on a copy, so repeated calls with shifted angles start from the same state.
    std::vector<cplx<double>> psi = init;
    apply_rotation_layers_basic<double>(psi, c, theta);
    auto e = kernels::pauli_expectations_basic<double>(psi, c.n);
    double h = 0;
    for (qubit_t q = 0; q < c.n; ++q)
        h += w.x[q] * e.x[q] + w.y[q] * e.y[q] + w.z[q] * e.z[q];
    return h;
}

TEST(RotationLayers, StateMatchesTheGeneralKernels) {
    for (qubit_t n : {1u, 2u, 3u, 6u}) {
        auto c = full_layers(n, 2);
        auto theta = random_angles(c.n_angles(), n);
        // Both vectors start from the same random state, so amplitudes can be compared directly,
        // including the global phase.
        auto fast = random_state(n, 3 + n), slow = fast;
        apply_rotation_layers<double>(fast, c, theta);
        apply_rotation_layers_basic<double>(slow, c, theta);
        for (std::size_t i = 0; i < fast.size(); ++i)
            EXPECT_NEAR(std::abs(fast[i] - slow[i]), 0.0, 1e-12) << n << " " << i;
    }
}

TEST(RotationLayers, AdjointGradientMatchesParameterShift) {
    for (qubit_t n : {1u, 3u, 5u}) {
        auto c = full_layers(n, 3);
        auto theta = random_angles(c.n_angles(), 100 + n);
        auto init = random_state(n, 7 * n);
        std::mt19937_64 rng(n);
        std::normal_distribution<double> g;
        PauliWeights w{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
        // Random signed weights on X, Y and Z of each qubit let an error in any one term show up
        // in the gradient.
        for (qubit_t q = 0; q < n; ++q)
            w.x[q] = g(rng), w.y[q] = g(rng), w.z[q] = g(rng);
        std::vector<cplx<double>> psi = init;
        // The gradient call takes the state after the layers, not the initial one, and it must get
        // the same circuit and angles that produced that state.
        apply_rotation_layers<double>(psi, c, theta);
        std::vector<double> grad(c.n_angles(), 0.0);
        add_rotation_layers_gradient<double>(psi, c, theta, w, grad);
        for (std::size_t k = 0; k < theta.size(); ++k) {
            // For a rotation exp(-i t P / 2) with P a Pauli operator, the derivative is exactly
            // (E(t + pi/2) - E(t - pi/2)) / 2. No step size is involved, so the tolerance covers
            // rounding alone.
            auto plus = theta, minus = theta;
            plus[k] += std::numbers::pi / 2;
            minus[k] -= std::numbers::pi / 2;
            double want =
                (reference_energy(init, c, plus, w) - reference_energy(init, c, minus, w)) / 2;
            EXPECT_NEAR(grad[k], want, 1e-10) << "n " << n << " angle " << k;
        }
    }
}

TEST(RotationLayers, GradientAccumulates) {
    auto c = full_layers(2, 1);
    auto theta = random_angles(c.n_angles(), 5);
    std::vector<cplx<double>> psi(4);
    psi[0] = 1;
    apply_rotation_layers<double>(psi, c, theta);
    // Only Z on qubit 0 has weight, so the energy is its expectation value alone.
    PauliWeights w{{0, 0}, {0, 0}, {1, 0}};
    std::vector<double> once(c.n_angles(), 0.0), twice(c.n_angles(), 0.0);
    add_rotation_layers_gradient<double>(psi, c, theta, w, once);
    add_rotation_layers_gradient<double>(psi, c, theta, w, twice);
    // The second call into the same buffer has to add, not overwrite. It also relies on psi being
    // unchanged by the earlier calls, since all three share it.
    add_rotation_layers_gradient<double>(psi, c, theta, w, twice);
    for (std::size_t k = 0; k < once.size(); ++k)
        EXPECT_NEAR(twice[k], 2 * once[k], 1e-14);
}

TEST(RotationLayers, ValidateRefusesBadQubits) {
    RotationLayers c;
    c.n = 2;
    c.layers = 1;
    // Qubit 2 does not exist in a two-qubit circuit, whose qubits are 0 and 1.
    c.qubits = {0, 2};
    EXPECT_THROW(c.validate(), InvalidArgument);
    // The qubit list is made valid first, so the next refusal can come only from the CNOT that
    // uses qubit 1 twice.
    c.qubits = {0, 1};
    c.cnots = {{1, 1}};
    EXPECT_THROW(c.validate(), InvalidArgument);
    c.cnots = {{1, 0}};
    EXPECT_NO_THROW(c.validate());
}

}  // namespace
}  // namespace lumenor::core
