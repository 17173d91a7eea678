// Tests of Pauli-string expectations and the gate Fisher information against references:
// matrices applied one qubit at a time, and a finite-difference derivative of the state.
#include "lumenor/core/pauli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "lumenor/core/statevector.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::random_state;

// Compares the mask-based expectation with the letter-by-letter reference on 200 random states and
// strings.
TEST(PauliExpectation, MatchesTheMatrixReferenceOnRandomStates) {
    std::mt19937_64 rng(21);
    const char letters[] = "IXYZ";
    std::uniform_int_distribution<int> pick(0, 3);
    for (int trial = 0; trial < 200; ++trial) {
        const qubit_t n = 1 + trial % 5;
        auto psi = random_state<double>(n, rng);
        std::string p;
        // Odd trials write a letter for each of the n qubits and even ones leave out the last,
        // except at n = 1, where one letter remains. Trial 2 has n = 3 and two letters. Qubits
        // without a letter count as identity, and ten trials bring each n in both parities.
        for (qubit_t q = 0; q < n - (trial % 2 ? 0 : (n > 1 ? 1 : 0)); ++q)
            p += letters[pick(rng)];
        const double fast = pauli_expectation<double>(psi, pauli_masks(p, n));
        const double ref = pauli_expectation_basic<double>(psi, p);
        EXPECT_NEAR(fast, ref, 1e-12) << p;
        // A Pauli string has only the eigenvalues ±1, so no normalized state can exceed 1 beyond
        // rounding.
        EXPECT_LE(std::abs(fast), 1 + 1e-12);
    }
}

TEST(PauliExpectation, KnownStates) {
    StateVector<double> sv(2);
    sv.apply_1q(gates::H<double>(), 0);  // |+⟩ on qubit 0, |0⟩ on qubit 1
    auto a = sv.amplitudes();
    EXPECT_NEAR(pauli_expectation<double>(a, pauli_masks("X", 2)), 1, 1e-15);
    EXPECT_NEAR(pauli_expectation<double>(a, pauli_masks("Z", 2)), 0, 1e-15);
    // The first letter belongs to qubit 0, so this Z acts on qubit 1, which is |0⟩, and gives 1.
    // Read the other way round it would meet |+⟩ and give 0.
    EXPECT_NEAR(pauli_expectation<double>(a, pauli_masks("IZ", 2)), 1, 1e-15);
    EXPECT_NEAR(pauli_expectation<double>(a, pauli_masks("XZ", 2)), 1, 1e-15);
    // An empty string is the identity, so the result is the squared norm.
    EXPECT_NEAR(pauli_expectation<double>(a, pauli_masks("", 2)), 1, 1e-15);
    StateVector<double> y(1);
    y.apply_1q(gates::RX<double>(-M_PI / 2), 0);  // RX(−π/2)|0⟩ is the +1 eigenstate of Y
    EXPECT_NEAR(pauli_expectation<double>(y.amplitudes(), pauli_masks("Y", 1)), 1, 1e-15);
}

TEST(PauliExpectation, RejectsUnknownLettersAndLongStrings) {
    EXPECT_TRUE(testing::throws_with<InvalidArgument>([] { pauli_masks("XQ", 3); },
                                                      "unknown Pauli letter 'Q'"));
    // Lower-case letters are refused too, not folded to upper case.
    EXPECT_TRUE(testing::throws_with<InvalidArgument>([] { pauli_masks("x", 3); },
                                                      "unknown Pauli letter 'x'"));
    EXPECT_TRUE(testing::throws_with<InvalidArgument>([] { pauli_masks("XXXX", 3); },
                                                      "4 letters on 3 qubits"));
}

/// 4(⟨∂ψ|∂ψ⟩ − |⟨ψ|∂ψ⟩|²) with ∂ψ from a central difference of the whole circuit.
double finite_difference_qfi(const std::vector<cplxd> &before, Mat2<double> (*gate)(double),
                             double theta, qubit_t q, qubit_t n,
                             const std::vector<cplxd> &after_gate_unitary_seed) {
    (void) after_gate_unitary_seed;
    // The central difference is off by about h² = 1e-10, and rounding adds roughly 1e-16 / h =
    // 1e-11, both well under the 1e-6 the caller allows.
    const double h = 1e-5;
    // Only the first gate depends on t. The fixed gates after it are unitary and leave the
    // information unchanged, so the final state can be compared with a formula that sees only the
    // state before the gate. The CNOT needs n of at least 2, or both its qubits would be the same.
    auto run = [&](double t) {
        StateVector<double> sv(n, before);
        sv.apply_1q(gate(t), q);
        sv.apply_2q(gates::CNOT<double>(), q, (q + 1) % n);
        sv.apply_1q(gates::RY<double>(0.7), (q + 1) % n);
        // Copies the amplitudes out, because sv is destroyed when the lambda returns.
        return std::vector<cplxd>(sv.amplitudes().begin(), sv.amplitudes().end());
    };
    auto psi = run(theta), plus = run(theta + h), minus = run(theta - h);
    double dd = 0;
    cplxd pd = 0;
    for (std::size_t i = 0; i < psi.size(); ++i) {
        const cplxd d = (plus[i] - minus[i]) / (2 * h);
        dd += std::norm(d);
        pd += std::conj(psi[i]) * d;
    }
    // Subtracting |⟨ψ|∂ψ⟩|² removes the part of the change that is only a global phase, which no
    // measurement can see.
    return 4 * (dd - std::norm(pd));
}

TEST(GateFisherInformation, MatchesAFiniteDifferenceOfTheFinalState) {
    std::mt19937_64 rng(4);
    struct Rot {
        Mat2<double> (*gate)(double);
        Mat2<double> pauli;
    };
    const Rot rots[] = {{&gates::RX<double>, gates::X<double>()},
                        {&gates::RY<double>, gates::Y<double>()},
                        {&gates::RZ<double>, gates::Z<double>()}};
    for (const Rot &r : rots) {
        for (int trial = 0; trial < 5; ++trial) {
            auto before = random_state<double>(3, rng);
            const double theta = 0.3 + trial;
            const Mat2<double> g = r.gate(theta);
            Mat2<double> dg;
            // For a rotation exp(−iθP/2) the derivative is −i/2 · P · g. Entry k has row k / 2 and
            // column k % 2, so k = 1 sums P[0]·g[1] + P[1]·g[3].
            for (int k = 0; k < 4; ++k) {
                cplxd s = 0;
                for (int m = 0; m < 2; ++m)
                    s += r.pauli[(k / 2) * 2 + m] * g[m * 2 + k % 2];
                dg[k] = cplxd(0, -0.5) * s;
            }
            const qubit_t q = trial % 3;
            const std::vector<qubit_t> tq = {q};
            const double exact = gate_fisher_information<double>(before, g, dg, {}, tq);
            EXPECT_NEAR(exact, finite_difference_qfi(before, r.gate, theta, q, 3, {}), 1e-6);
        }
    }
}

TEST(GateFisherInformation, KnownValues) {
    const std::vector<qubit_t> q0 = {0};
    auto dgate = [](Mat2<double> g, Mat2<double> p) {
        Mat2<double> d;
        for (int k = 0; k < 4; ++k) {
            cplxd s = 0;
            for (int m = 0; m < 2; ++m)
                s += p[(k / 2) * 2 + m] * g[m * 2 + k % 2];
            d[k] = cplxd(0, -0.5) * s;
        }
        return d;
    };
    std::vector<cplxd> zero = {1, 0};
    auto rx = gates::RX<double>(0.4), rz = gates::RZ<double>(0.4);
    auto drx = dgate(rx, gates::X<double>()), drz = dgate(rz, gates::Z<double>());
    // For a rotation about P the information is 1 − ⟨P⟩². In |0⟩ the mean of X is 0, which gives
    // 1; the mean of Z is 1, which gives 0, as RZ then only changes the phase.
    EXPECT_NEAR(gate_fisher_information<double>(zero, rx, drx, {}, q0), 1, 1e-15);
    EXPECT_NEAR(gate_fisher_information<double>(zero, rz, drz, {}, q0), 0, 1e-15);
    for (double a : {0.0, 0.5, 1.3, 2.9}) {
        StateVector<double> sv(1);
        sv.apply_1q(gates::RY<double>(a), 0);
        std::vector<cplxd> before(sv.amplitudes().begin(), sv.amplitudes().end());
        // RY(a)|0⟩ has ⟨X⟩ = sin a, so the information is 1 − sin² a = cos² a, about 0.77 for a =
        // 0.5. The angle 0.4 of the RX drops out because X commutes with RX.
        EXPECT_NEAR(gate_fisher_information<double>(before, rx, drx, {}, q0),
                    std::cos(a) * std::cos(a), 1e-14);
    }
    // A controlled RX whose control is |0⟩ does nothing: no information; with the control |1⟩ it is RX.
    const std::vector<qubit_t> ctrl = {1};
    // Qubit 0 is the low bit of the index, so the 1 at index 2 (binary 10) sets the control, qubit
    // 1, and leaves the target at |0⟩.
    std::vector<cplxd> c0 = {1, 0, 0, 0}, c1 = {0, 0, 1, 0};
    // Where the control is 0 the gate is the identity for any angle, so its derivative there must
    // be zero and not the identity.
    EXPECT_NEAR(gate_fisher_information<double>(c0, rx, drx, ctrl, q0), 0, 1e-15);
    EXPECT_NEAR(gate_fisher_information<double>(c1, rx, drx, ctrl, q0), 1, 1e-15);
}

}  // namespace
}  // namespace lumenor::core
