// Tests of the gate matrices: unitarity, closed-form identities and their generators.
#include "lumenor/core/gates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "lumenor/core/linalg.hpp"
#include "lumenor/core/unitary.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::all_close;
using C = cplx<double>;
using M = std::vector<C>;
constexpr double pi = std::numbers::pi;

// Turns a fixed-size gate array into a vector, so that it can be compared with the matrix stored
// in a GateOp.
template <std::size_t N>
M vec(const std::array<C, N> &a) {
    return M(a.begin(), a.end());
}

/// Every gate at both precisions, with parameters as doubles.
template <typename FP>
std::vector<cplx<FP>> gate(const std::string &name, double a = 0, double b = 0, double c = 0) {
    // The angles are narrowed before the gate is built, so the float run does its trigonometry in
    // float instead of rounding a double result.
    const FP x = FP(a), y = FP(b), z = FP(c);
    // The gates return arrays of different lengths, from 4 entries for one qubit to 64 for three;
    // the generic lambda brings them to one return type.
    auto v = [](const auto &arr) { return std::vector<cplx<FP>>(arr.begin(), arr.end()); };
    if (name == "I")
        return v(gates::I<FP>());
    if (name == "H")
        return v(gates::H<FP>());
    if (name == "X")
        return v(gates::X<FP>());
    if (name == "Y")
        return v(gates::Y<FP>());
    if (name == "Z")
        return v(gates::Z<FP>());
    if (name == "S")
        return v(gates::S<FP>());
    if (name == "Sdg")
        return v(gates::Sdg<FP>());
    if (name == "T")
        return v(gates::T<FP>());
    if (name == "Tdg")
        return v(gates::Tdg<FP>());
    if (name == "SX")
        return v(gates::SX<FP>());
    if (name == "SXdg")
        return v(gates::SXdg<FP>());
    if (name == "RX")
        return v(gates::RX(x));
    if (name == "RY")
        return v(gates::RY(x));
    if (name == "RZ")
        return v(gates::RZ(x));
    if (name == "PHASE")
        return v(gates::PHASE(x));
    if (name == "U3")
        return v(gates::U3(x, y, z));
    if (name == "GPI")
        return v(gates::GPI(x));
    if (name == "GPI2")
        return v(gates::GPI2(x));
    if (name == "CNOT")
        return v(gates::CNOT<FP>());
    if (name == "CZ")
        return v(gates::CZ<FP>());
    if (name == "SWAP")
        return v(gates::SWAP<FP>());
    if (name == "XX")
        return v(gates::XX(x));
    if (name == "MS")
        return v(gates::MS(x, y, z));
    if (name == "TOFFOLI")
        return v(gates::TOFFOLI<FP>());
    if (name == "CCX")
        return v(gates::CCX<FP>());
    // ADD_FAILURE marks the test as failed but does not leave the function, so a misspelt name is
    // reported even if the empty matrix should then compare equal to another one.
    ADD_FAILURE() << "unknown gate " << name;
    return {};
}

// One gate with its angles in the order the gate function takes them. Angles left out stay 0 and
// are ignored by gates that need fewer.
struct GateCase {
    std::string name;
    double a = 0, b = 0, c = 0;
};

class GateUnitarity : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateUnitarity, IsUnitaryAtBothPrecisions) {
    const auto &g = GetParam();
    EXPECT_TRUE(is_unitary<double>(gate<double>(g.name, g.a, g.b, g.c), 1e-12));
    // The float tolerance is wider because single precision carries only about 7 decimal digits.
    EXPECT_TRUE(is_unitary<float>(gate<float>(g.name, g.a, g.b, g.c), 1e-6f));
}

INSTANTIATE_TEST_SUITE_P(
    AllGates, GateUnitarity,
    ::testing::Values(GateCase{"I"}, GateCase{"H"}, GateCase{"X"}, GateCase{"Y"}, GateCase{"Z"},
                      GateCase{"S"}, GateCase{"Sdg"}, GateCase{"T"}, GateCase{"Tdg"},
                      GateCase{"SX"}, GateCase{"SXdg"}, GateCase{"RX", 0.3}, GateCase{"RX", -2.1},
                      GateCase{"RY", 1.1}, GateCase{"RZ", 0.7}, GateCase{"PHASE", 2.5},
                      GateCase{"U3", 0.4, 1.2, -0.6}, GateCase{"GPI", 0.3}, GateCase{"GPI", pi},
                      GateCase{"GPI2", 1.7}, GateCase{"CNOT"}, GateCase{"CZ"}, GateCase{"SWAP"},
                      GateCase{"XX", 0.9}, GateCase{"MS", 0.2, 1.3, pi / 2},
                      GateCase{"MS", 0.4, -0.8, 0.6}, GateCase{"TOFFOLI"}),
    [](const auto &info) {
        // GoogleTest requires unique names, and some gates occur more than once: the index turns
        // the two RX cases into RX_11 and RX_12.
        std::string s = info.param.name + "_" + std::to_string(info.index);
        return s;
    });

// Product a·b, so b is the gate that acts first. The dimension is read from a alone, so both
// matrices must have the same size.
M mul(const M &a, const M &b) {
    std::size_t d = 0;
    // Finds the side of a square matrix by counting, which avoids a floating-point root: 4 entries
    // give d = 2, 16 give 4 and 64 give 8.
    while (d * d < a.size())
        ++d;
    return matmul(DenseMatrix<double>(d, d, a), DenseMatrix<double>(d, d, b)).values();
}
M kr(const M &a, const M &b) {
    // Each factor gets its own side length, so matrices of different sizes can be combined.
    std::size_t da = 0, db = 0;
    while (da * da < a.size())
        ++da;
    while (db * db < b.size())
        ++db;
    return kron(DenseMatrix<double>(da, da, a), DenseMatrix<double>(db, db, b)).values();
}
M dag(const M &a) {
    std::size_t d = 0;
    while (d * d < a.size())
        ++d;
    return adjoint(DenseMatrix<double>(d, d, a)).values();
}
// The matrix is taken by value, so the caller's copy stays as it was and calls can be nested
// freely.
M scale(C s, M a) {
    for (auto &x : a)
        x *= s;
    return a;
}
M add(M a, const M &b) {
    // The loop runs over the size of a, so b must have at least as many entries.
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] += b[i];
    return a;
}
// Shorthand that fixes double precision, which the 1e-12 tolerances of the identities below depend
// on.
M g(const std::string &name, double a = 0, double b = 0, double c = 0) {
    return gate<double>(name, a, b, c);
}

// Both sides are functions, so the matrices are built while the test runs and a failure inside
// gate() is charged to the case that caused it.
struct Identity {
    std::string name;
    std::function<M()> lhs, rhs;
};

class GateIdentity : public ::testing::TestWithParam<Identity> {};

TEST_P(GateIdentity, HoldsExactly) {
    const auto &id = GetParam();
    const M l = id.lhs(), r = id.rhs();
    // The sides agree up to rounding, not bit for bit. No global phase is divided out, so an
    // identity that holds only up to a phase must state that phase.
    EXPECT_TRUE(all_close<double>(l, r, 1e-12));
}

// The factor -i that a half turn picks up: RX(π) = cos(π/2)·I - i·sin(π/2)·X = -iX.
const C mi(0, -1);

// Each case writes one gate in terms of others. For example, RZ(0.8) = diag(e^(-0.4i), e^(0.4i)),
// and taking out e^(-0.4i) leaves diag(1, e^(0.8i)), which is PHASE(0.8). The case names become
// test names, so they must stay unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ClosedForms, GateIdentity,
    ::testing::Values(
        Identity{"HH_is_I", [] { return mul(g("H"), g("H")); }, [] { return g("I"); }},
        Identity{"HXH_is_Z", [] { return mul(g("H"), mul(g("X"), g("H"))); },
                 [] { return g("Z"); }},
        Identity{"SS_is_Z", [] { return mul(g("S"), g("S")); }, [] { return g("Z"); }},
        Identity{"TT_is_S", [] { return mul(g("T"), g("T")); }, [] { return g("S"); }},
        Identity{"SXSX_is_X", [] { return mul(g("SX"), g("SX")); }, [] { return g("X"); }},
        Identity{"Sdg_is_S_adjoint", [] { return g("Sdg"); }, [] { return dag(g("S")); }},
        Identity{"Tdg_is_T_adjoint", [] { return g("Tdg"); }, [] { return dag(g("T")); }},
        Identity{"SXdg_is_SX_adjoint", [] { return g("SXdg"); }, [] { return dag(g("SX")); }},
        Identity{"RX_pi_is_minus_iX", [] { return g("RX", pi); }, [] { return scale(mi, g("X")); }},
        Identity{"RY_pi_is_minus_iY", [] { return g("RY", pi); }, [] { return scale(mi, g("Y")); }},
        Identity{"RZ_pi_is_minus_iZ", [] { return g("RZ", pi); }, [] { return scale(mi, g("Z")); }},
        Identity{"RZ_is_phased_PHASE", [] { return g("RZ", 0.8); },
                 [] { return scale(std::polar(1.0, -0.4), g("PHASE", 0.8)); }},
        Identity{"U3_is_RX", [] { return g("U3", 0.9, -pi / 2, pi / 2); },
                 [] { return g("RX", 0.9); }},
        Identity{"U3_is_RY", [] { return g("U3", 0.9, 0, 0); }, [] { return g("RY", 0.9); }},
        Identity{"U3_is_PHASE", [] { return g("U3", 0, 0, 1.3); }, [] { return g("PHASE", 1.3); }},
        Identity{"GPI0_is_X", [] { return g("GPI", 0); }, [] { return g("X"); }},
        Identity{"GPI_half_pi_is_Y", [] { return g("GPI", pi / 2); }, [] { return g("Y"); }},
        Identity{"GPI2_0_is_RX_half_pi", [] { return g("GPI2", 0); },
                 [] { return g("RX", pi / 2); }},
        Identity{"GPI2_half_pi_is_RY_half_pi", [] { return g("GPI2", pi / 2); },
                 [] { return g("RY", pi / 2); }},
        // GPI2(π/2) followed by GPI(0): the product is applied right to left.
        Identity{"GPI2_then_GPI_is_H", [] { return mul(g("GPI", 0), g("GPI2", pi / 2)); },
                 [] { return g("H"); }},
        Identity{"GPI2_squared_is_minus_i_GPI",
                 [] { return mul(g("GPI2", 0.37), g("GPI2", 0.37)); },
                 [] { return scale(mi, g("GPI", 0.37)); }},
        Identity{"CZ_is_H_conjugated_CNOT",
                 [] { return mul(kr(g("I"), g("H")), mul(g("CNOT"), kr(g("I"), g("H")))); },
                 [] { return g("CZ"); }},
        Identity{"SWAP_is_three_CNOTs",
                 [] {
                     const M hh = kr(g("H"), g("H"));
                     // Hadamards on both qubits exchange the control and target of a CNOT, so this
                     // one runs the other way, and alternating the two directions three times
                     // swaps the qubits.
                     const M reversed = mul(hh, mul(g("CNOT"), hh));
                     return mul(g("CNOT"), mul(reversed, g("CNOT")));
                 },
                 [] { return g("SWAP"); }},
        Identity{"MS_zero_phases_is_XX", [] { return g("MS", 0, 0, 0.7); },
                 [] { return g("XX", 0.7); }},
        Identity{"XX_is_H_conjugated_ZZ", [] { return g("XX", 0.9); },
                 [] {
                     // This is exp(-i·0.45·Z⊗Z), with half of the angle 0.9. Z⊗Z has the diagonal
                     // 1, -1, -1, 1, so the outer entries take e^(-0.45i) and the inner ones
                     // e^(0.45i); in a row-major 4×4 matrix the diagonal lies at 0, 5, 10 and 15.
                     // The Hadamards then turn each Z into an X.
                     M zz(16, C(0));
                     const C em = std::polar(1.0, -0.45), ep = std::polar(1.0, 0.45);
                     zz[0] = em, zz[5] = ep, zz[10] = ep, zz[15] = em;
                     const M hh = kr(g("H"), g("H"));
                     return mul(hh, mul(zz, hh));
                 }},
        Identity{"MS_is_cos_minus_i_sin_GPI_kron_GPI", [] { return g("MS", 0.3, -1.1, 0.8); },
                 [] {
                     // The third MS angle enters halved, 0.8 giving 0.4. The cosine and sine form
                     // is exact because GPI⊗GPI squares to the identity.
                     return add(scale(C(std::cos(0.4)), kr(g("I"), g("I"))),
                                scale(C(0, -std::sin(0.4)), kr(g("GPI", 0.3), g("GPI", -1.1))));
                 }},
        Identity{"TOFFOLI_is_controlled_CNOT", [] { return g("TOFFOLI"); },
                 [] {
                     // Builds the 8×8 matrix from two 4×4 blocks: the identity for the upper half,
                     // where the control is 0, and CNOT for the lower half, where it is 1. The
                     // control is therefore the highest bit of the matrix index.
                     M out(64, C(0));
                     for (std::size_t i = 0; i < 4; ++i)
                         out[i * 8 + i] = 1;
                     const M cx = g("CNOT");
                     // Shifts row and column by 4 into the lower right block; r = 2, c = 3 lands
                     // at 6 * 8 + 7 = 55.
                     for (std::size_t r = 0; r < 4; ++r)
                         for (std::size_t c = 0; c < 4; ++c)
                             out[(4 + r) * 8 + 4 + c] = cx[r * 4 + c];
                     return out;
                 }},
        Identity{"CCX_is_TOFFOLI", [] { return g("CCX"); }, [] { return g("TOFFOLI"); }}),
    [](const auto &info) { return info.param.name; });

/// exp(-i t A) by a Taylor series, accurate for ‖tA‖ ≲ 3.
M expm_minus_i(const M &a, double t) {
    std::size_t d = 0;
    while (d * d < a.size())
        ++d;
    // The series starts with its k = 0 term, the identity, so the loop can begin at k = 1 and
    // never divides by zero.
    M term = DenseMatrix<double>::identity(d).values();
    M sum = term;
    // For ‖tA‖ = 3 the first term left out is about 3^40 / 40!, or 1.5e-29, far below the 1e-12
    // tolerance of the test.
    for (int k = 1; k < 40; ++k) {
        // Each term is the previous one times -i·t·A/k, so neither a large power nor a factorial
        // is ever formed.
        term = scale(C(0, -t / k), mul(term, a));
        sum = add(sum, term);
    }
    return sum;
}

// The Pauli operator along the direction phi in the XY plane: sigma(0) is X and sigma(π/2) is Y.
// It squares to the identity for every phi.
M sigma(double phi) {
    return add(scale(C(std::cos(phi)), g("X")), scale(C(std::sin(phi)), g("Y")));
}

// States that gate = prefactor · exp(-i·t·generator). For the rotations t is half the gate angle,
// so RX(1.3) has t = 0.65. For GPI and GPI2 the gate's parameter selects the axis instead, and t
// is fixed at π/2 and π/4.
struct Generated {
    std::string name;
    std::function<M()> gate;
    std::function<M()> generator;
    double t;
    C prefactor;
};

class GateGenerator : public ::testing::TestWithParam<Generated> {};

TEST_P(GateGenerator, EqualsPrefactorTimesExpOfGenerator) {
    const auto &c = GetParam();
    EXPECT_TRUE(
        all_close<double>(c.gate(), scale(c.prefactor, expm_minus_i(c.generator(), c.t)), 1e-12));
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, GateGenerator,
    ::testing::Values(
        Generated{"RX", [] { return g("RX", 1.3); }, [] { return g("X"); }, 0.65, 1},
        Generated{"RY", [] { return g("RY", -0.7); }, [] { return g("Y"); }, -0.35, 1},
        Generated{"RZ", [] { return g("RZ", 2.2); }, [] { return g("Z"); }, 1.1, 1},
        Generated{"GPI2", [] { return g("GPI2", 0.9); }, [] { return sigma(0.9); }, pi / 4, 1},
        // exp(-iπ/2 σ) = -iσ, so GPI(φ) = σ(φ) = i·exp(-iπ/2 σ(φ)).
        Generated{"GPI", [] { return g("GPI", -2.4); }, [] { return sigma(-2.4); }, pi / 2,
                  C(0, 1)},
        Generated{"XX", [] { return g("XX", 1.9); }, [] { return kr(g("X"), g("X")); }, 0.95, 1},
        Generated{"MS_fully_entangling", [] { return g("MS", 0, 0, pi / 2); },
                  [] { return kr(g("X"), g("X")); }, pi / 4, 1},
        Generated{"MS_general", [] { return g("MS", 0.5, 2.0, 1.2); },
                  [] { return kr(sigma(0.5), sigma(2.0)); }, 0.6, 1}),
    [](const auto &info) { return info.param.name; });

TEST(GateOp, MakeOpCopiesMatrixAndQubits) {
    // The targets are deliberately out of order: {2, 0} must come back as given, since the order
    // decides which qubit goes with which bit of the matrix.
    const GateOp<double> op = make_op(gates::CNOT<double>(), {2, 0}, {1});
    // Exact equality is right here because the entries are copied without arithmetic.
    EXPECT_EQ(op.matrix, vec(gates::CNOT<double>()));
    EXPECT_EQ(op.targets, (std::vector<qubit_t>{2, 0}));
    EXPECT_EQ(op.controls, (std::vector<qubit_t>{1}));
}

}  // namespace
}  // namespace lumenor::core
