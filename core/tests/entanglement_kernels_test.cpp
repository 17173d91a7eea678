// Tests of the bipartite kernels, the general eigenvalue solver and the Pauli-basis
// reconstruction against plain references: element formulas, Kronecker products, Pauli
// matrices built factor by factor, Newton's power sums of the eigenvalues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "lumenor/core/bipartite.hpp"
#include "lumenor/core/eigen_general.hpp"
#include "lumenor/core/pauli_tomography.hpp"

namespace lumenor::core {
namespace {

using C = std::complex<double>;

// Matrices in these tests are flat and row-major. The entries are independent complex Gaussians,
// so the result has no Hermitian symmetry or normalisation that could mask swapped indices.
std::vector<C> random_matrix(std::size_t rows, std::size_t cols, std::mt19937_64 &rng) {
    std::normal_distribution<double> g;
    std::vector<C> m(rows * cols);
    for (auto &x : m)
        x = C(g(rng), g(rng));
    return m;
}

// A plain triple loop for square matrices of side d. The output starts at zero, which the
// accumulation depends on.
std::vector<C> matmul(const std::vector<C> &a, const std::vector<C> &b, std::size_t d) {
    std::vector<C> o(d * d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j)
            for (std::size_t k = 0; k < d; ++k)
                o[i * d + j] += a[i * d + k] * b[k * d + j];
    return o;
}

// The first factor supplies the more significant part of each index: row i·db + k, column j·db +
// l. With db = 3, i = 1 and k = 2 land in row 5. The tests of the bipartite kernels rely on this
// order.
std::vector<C> kron(const std::vector<C> &a, std::size_t da, const std::vector<C> &b,
                    std::size_t db) {
    std::vector<C> o(da * db * da * db);
    for (std::size_t i = 0; i < da; ++i)
        for (std::size_t j = 0; j < da; ++j)
            for (std::size_t k = 0; k < db; ++k)
                for (std::size_t l = 0; l < db; ++l)
                    o[(i * db + k) * (da * db) + j * db + l] = a[i * da + j] * b[k * db + l];
    return o;
}

/// A random density matrix G G† / tr(G G†) of side d.
std::vector<C> random_density(std::size_t d, std::mt19937_64 &rng) {
    // G G† is positive semidefinite, and for a random square G it has full rank with probability
    // 1. The maximum-likelihood test needs that, because its target then lies inside the set of
    // states and not on the edge.
    auto g = random_matrix(d, d, rng);
    std::vector<C> rho(d * d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j)
            for (std::size_t k = 0; k < d; ++k)
                rho[i * d + j] += g[i * d + k] * std::conj(g[j * d + k]);
    C t = 0;
    for (std::size_t i = 0; i < d; ++i)
        t += rho[i * d + i];
    for (auto &x : rho)
        x /= t;
    return rho;
}

TEST(Bipartite, PartialTransposeMatchesTheElementFormula) {
    std::mt19937_64 rng(1);
    // The pairs include unequal sides, where mixing up da and db shows, and a trivial first factor
    // of side 1, where transposing it must change nothing.
    for (auto [da, db] :
         {std::pair<std::size_t, std::size_t>{2, 2}, {2, 3}, {3, 2}, {1, 4}, {4, 4}, {3, 5}}) {
        const std::size_t d = da * db,
                          ld = d + 1;  // one spare column: the leading dimension is honoured
        auto src = random_matrix(d, ld, rng);
        for (bool a : {true, false}) {
            std::vector<C> out(d * d);
            bipartite::partial_transpose(src.data(), ld, out.data(), d, da, db, a);
            for (std::size_t i = 0; i < da; ++i)
                for (std::size_t j = 0; j < da; ++j)
                    for (std::size_t k = 0; k < db; ++k)
                        for (std::size_t l = 0; l < db; ++l) {
                            // The output row is (i, k) and the column (j, l). Transposing the
                            // first factor exchanges i with j, and transposing the second
                            // exchanges k with l; the source is read with stride ld and the output
                            // with stride d.
                            const C want = a ? src[(j * db + k) * ld + i * db + l]
                                             : src[(i * db + l) * ld + j * db + k];
                            // Elements are moved and never computed with, so the comparison can be
                            // exact.
                            ASSERT_EQ(out[(i * db + k) * d + j * db + l], want);
                        }
        }
    }
}

TEST(Bipartite, PartialTransposeOfAProductTransposesOneFactor) {
    std::mt19937_64 rng(2);
    auto A = random_matrix(2, 2, rng), B = random_matrix(3, 3, rng);
    auto rho = kron(A, 2, B, 3);
    // Swapping elements 1 and 2 transposes a row-major 2×2 matrix.
    std::vector<C> out(36), At = {A[0], A[2], A[1], A[3]};
    bipartite::partial_transpose(rho.data(), 6, out.data(), 6, 2, 3, true);
    auto want = kron(At, 2, B, 3);
    for (std::size_t x = 0; x < 36; ++x)
        EXPECT_NEAR(std::abs(out[x] - want[x]), 0, 1e-14);
}

TEST(Bipartite, PartialTracesOfAProduct) {
    std::mt19937_64 rng(3);
    auto A = random_matrix(3, 3, rng), B = random_matrix(4, 4, rng);
    auto rho = kron(A, 3, B, 4);
    // Diagonal elements of a row-major matrix of side d lie d + 1 apart: 4 for the 3×3 factor and
    // 5 for the 4×4 one.
    C trA = A[0] + A[4] + A[8], trB = B[0] + B[5] + B[10] + B[15];
    std::vector<C> ra(9), rb(16);
    // The flag names the factor that is kept. With true the result is A scaled by tr B, with false
    // it is B scaled by tr A; the traces are not 1 here, so a missing sum would show.
    bipartite::partial_trace(rho.data(), 12, 3, 4, true, ra.data());
    bipartite::partial_trace(rho.data(), 12, 3, 4, false, rb.data());
    for (std::size_t x = 0; x < 9; ++x)
        EXPECT_NEAR(std::abs(ra[x] - trB * A[x]), 0, 1e-12);
    for (std::size_t x = 0; x < 16; ++x)
        EXPECT_NEAR(std::abs(rb[x] - trA * B[x]), 0, 1e-12);
}

TEST(Bipartite, ReducedStateOfAVectorEqualsThePartialTraceOfItsProjector) {
    std::mt19937_64 rng(4);
    // The vector is not normalised, and both routes must carry its norm through. Element i·4 + k
    // belongs to state i of the first factor and k of the second.
    auto psi = random_matrix(1, 12, rng);
    std::vector<C> rho(144);
    for (std::size_t i = 0; i < 12; ++i)
        for (std::size_t j = 0; j < 12; ++j)
            rho[i * 12 + j] = psi[i] * std::conj(psi[j]);
    std::vector<C> a(9), b(9);
    bipartite::partial_trace(rho.data(), 12, 3, 4, true, a.data());
    bipartite::reduced_state_of_vector(psi.data(), 3, 4, b.data());
    for (std::size_t x = 0; x < 9; ++x)
        EXPECT_NEAR(std::abs(a[x] - b[x]), 0, 1e-12);
}

// Realignment gathers the indices of the first factor into the row, (i, j), and those of the
// second into the column, (k, l), so a 6×6 matrix becomes 4×9. For i = 1, j = 0, k = 2, l = 1,
// element 31 of the source moves to element 25.
TEST(Bipartite, RealignmentAndParity) {
    std::mt19937_64 rng(5);
    auto src = random_matrix(6, 6, rng);
    std::vector<C> R(4 * 9);
    bipartite::realign(src.data(), 6, 2, 3, R.data());
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j)
            for (std::size_t k = 0; k < 3; ++k)
                for (std::size_t l = 0; l < 3; ++l)
                    EXPECT_EQ(R[(i * 2 + j) * 9 + k * 3 + l], src[(i * 3 + k) * 6 + j * 3 + l]);
    // tr(X⊗X⊗X ρ) with X⊗X⊗X built as a matrix.
    auto rho = random_matrix(8, 8, rng);
    double want = 0;
    // X⊗X⊗X flips all three bits, so its ones lie at (r, 7 - r) and the trace is the sum along the
    // antidiagonal of ρ. The random matrix is not Hermitian, so the real part is taken explicitly.
    for (std::size_t r = 0; r < 8; ++r)
        want += rho[r * 8 + (7 - r)].real();
    EXPECT_NEAR(bipartite::all_x_parity(rho.data(), 8, 8), want, 1e-13);
}

// The sums of the first n powers of the eigenvalues fix the characteristic polynomial, so
// agreement with tr(A^k) for k = 1 to n checks the whole spectrum with multiplicities. No pairing
// or sorting of eigenvalues is needed.
TEST(EigenGeneral, PowerSumsMatchTracesOfPowers) {
    std::mt19937_64 rng(6);
    for (std::size_t n : {1, 2, 3, 4, 6, 9}) {
        for (int trial = 0; trial < 20; ++trial) {
            auto a = random_matrix(n, n, rng);
            auto ev = eigvals_general(a.data(), n);
            // On entering round k, pw holds A^k; the multiplication at the end of the round
            // prepares the next power.
            std::vector<C> pw = a;
            for (std::size_t k = 1; k <= n; ++k) {
                C tr = 0, s = 0;
                for (std::size_t i = 0; i < n; ++i)
                    tr += pw[i * n + i];
                for (auto e : ev)
                    s += std::pow(e, double(k));
                // The allowed error grows with k because the powers themselves do. For n = 4 and k
                // = 2 it is 1e-9·6² = 3.6e-8.
                EXPECT_NEAR(std::abs(s - tr), 0,
                            1e-9 * std::pow(3.0 * std::sqrt(double(n)), double(k)))
                    << n << " " << k;
                pw = matmul(pw, a, n);
            }
        }
    }
}

TEST(EigenGeneral, KnownSpectra) {
    // A rotation: ±i. A Jordan-like triangular matrix: its diagonal. A rank-one projector.
    std::vector<C> rot = {0, -1, 1, 0};
    auto ev = eigvals_general(rot.data(), 2);
    // Sorting makes the check independent of the order in which the solver returns the values. The
    // key is the imaginary part, since both real parts are zero up to rounding and would sort
    // arbitrarily.
    std::sort(ev.begin(), ev.end(), [](C x, C y) { return x.imag() < y.imag(); });
    EXPECT_NEAR(std::abs(ev[0] - C(0, -1)), 0, 1e-14);
    EXPECT_NEAR(std::abs(ev[1] - C(0, 1)), 0, 1e-14);
    // The diagonal 1, 2, 3 is the spectrum whatever stands above it.
    std::vector<C> tri = {1, 5, 7, 0, 2, 3, 0, 0, 3};
    ev = eigvals_general(tri.data(), 3);
    std::vector<double> re;
    for (auto e : ev)
        re.push_back(e.real());
    std::sort(re.begin(), re.end());
    EXPECT_NEAR(re[0], 1, 1e-13);
    EXPECT_NEAR(re[1], 2, 1e-13);
    EXPECT_NEAR(re[2], 3, 1e-13);
    // This is the projector on (|0⟩ + |3⟩)/√2, with eigenvalues 0, 0, 0 and 1. The threefold zero
    // checks that a repeated eigenvalue is resolved to rounding level.
    std::vector<C> proj(16, 0.0);
    for (std::size_t i : {0, 3})
        for (std::size_t j : {0, 3})
            proj[i * 4 + j] = 0.5;
    ev = eigvals_general(proj.data(), 4);
    std::sort(ev.begin(), ev.end(), [](C x, C y) { return x.real() < y.real(); });
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(std::abs(ev[k]), 0, 1e-15);
    EXPECT_NEAR(std::abs(ev[3] - 1.0), 0, 1e-15);
    // Bad input has to come back as NaN, not as plausible numbers or an iteration that never ends.
    std::vector<C> nan_matrix = {std::nan(""), 0, 0, 1};
    EXPECT_TRUE(std::isnan(eigvals_general(nan_matrix.data(), 2)[0].real()));
}

/// The Pauli string p on n qubits as a matrix, qubit 0 the most significant factor.
std::vector<C> pauli_matrix(std::size_t p, unsigned n) {
    static const std::vector<C> P[4] = {
        {1, 0, 0, 1}, {0, 1, 1, 0}, {0, C(0, -1), C(0, 1), 0}, {1, 0, 0, -1}};
    // The product starts from the 1×1 matrix 1, the neutral element of the Kronecker product.
    std::vector<C> m = {1};
    std::size_t d = 1;
    for (unsigned q = 0; q < n; ++q) {
        // Each letter takes two bits of p, qubit 0 the highest pair, with 0 to 3 standing for I,
        // X, Y, Z. For n = 2, p = 7 is 01 11 in binary and gives X⊗Z.
        const unsigned letter = (p >> (2 * (n - 1 - q))) & 3;
        m = kron(m, d, P[letter], 2);
        d *= 2;
    }
    return m;
}

TEST(PauliTomography, CoefficientsAreTracesWithPauliStrings) {
    std::mt19937_64 rng(7);
    for (unsigned n : {1u, 2u, 3u}) {
        const std::size_t d = std::size_t{1} << n;
        auto rho = random_matrix(d, d, rng);
        // The coefficients are plain traces without a factor 1/2^n, so the inverse transform has
        // to supply it. The input is not Hermitian, so the coefficients are complex and both
        // directions must keep the imaginary parts.
        auto c = tomography::pauli_coefficients(rho.data(), n);
        for (std::size_t p = 0; p < d * d; ++p) {
            auto P = pauli_matrix(p, n);
            C want = 0;
            for (std::size_t x = 0; x < d * d; ++x)
                want += P[x] * rho[(x % d) * d + x / d];  // Σ P_rc ρ_cr
            EXPECT_NEAR(std::abs(c[p] - want), 0, 1e-12) << n << " " << p;
        }
        auto back = tomography::from_pauli_coefficients(c.data(), n);
        for (std::size_t x = 0; x < d * d; ++x)
            EXPECT_NEAR(std::abs(back[x] - rho[x]), 0, 1e-12);
    }
}

/// Exact outcome probabilities of every product basis of n qubits for ρ: tr(Π_{b,o} ρ), with
/// Π built as a Kronecker product of one-qubit eigenprojectors.
std::vector<tomography::BasisData> exact_data(const std::vector<C> &rho, unsigned n) {
    // The first index is the letter, the second the outcome bit, where 0 means the +1 eigenvector.
    // Letter 0, the identity, has empty entries because no basis built below uses it.
    static const std::vector<C> proj[4][2] = {
        {{}, {}},
        {{0.5, 0.5, 0.5, 0.5}, {0.5, -0.5, -0.5, 0.5}},
        {{0.5, C(0, -0.5), C(0, 0.5), 0.5}, {0.5, C(0, 0.5), C(0, -0.5), 0.5}},
        {{1, 0, 0, 0}, {0, 0, 0, 1}}};
    const std::size_t d = std::size_t{1} << n;
    std::vector<tomography::BasisData> out;
    std::size_t nb = 1;
    for (unsigned q = 0; q < n; ++q)
        nb *= 3;
    for (std::size_t b = 0; b < nb; ++b) {
        tomography::BasisData bd;
        std::size_t x = b;
        bd.letters.assign(n, 0);
        // The basis number is read as base-3 digits, the last qubit lowest. For n = 2, b = 5 gives
        // digits 1 and 2, hence letters 2 and 3, which is Y on qubit 0 and Z on qubit 1. The
        // decrement inside the condition lets an unsigned counter stop after reaching 0.
        for (unsigned q = n; q-- > 0;) {
            bd.letters[q] = uint8_t(1 + x % 3);
            x /= 3;
        }
        for (std::size_t o = 0; o < d; ++o) {
            std::vector<C> m = {1};
            std::size_t dm = 1;
            for (unsigned q = 0; q < n; ++q) {
                // Qubit 0 takes the top bit of the outcome, matching its place as the first
                // Kronecker factor. For n = 2, o = 2 means reading 1 on qubit 0 and 0 on qubit 1.
                m = kron(m, dm, proj[bd.letters[q]][(o >> (n - 1 - q)) & 1], 2);
                dm *= 2;
            }
            C t = 0;
            for (std::size_t r = 0; r < d; ++r)
                for (std::size_t c = 0; c < d; ++c)
                    t += m[r * d + c] * rho[c * d + r];
            bd.probabilities.push_back(t.real());
        }
        out.push_back(bd);
    }
    return out;
}

TEST(PauliTomography, LinearInversionAndMaximumLikelihoodRecoverAFullRankState) {
    std::mt19937_64 rng(8);
    for (unsigned n : {1u, 2u, 3u}) {
        const std::size_t d = std::size_t{1} << n;
        auto rho = random_density(d, rng);
        auto data = exact_data(rho, n);
        // Exact probabilities for all 3^n product bases determine the state completely, so
        // inversion must return it up to rounding.
        auto lin = tomography::linear_inversion(data, n);
        for (std::size_t x = 0; x < d * d; ++x)
            EXPECT_NEAR(std::abs(lin[x] - rho[x]), 0, 1e-12);
        // Exact data from a full-rank state have that state as their unique likelihood maximum.
        // The estimate is approached in steps, so convergence is asserted first and the bound is
        // wider than for the inversion.
        auto mle = tomography::maximum_likelihood(data, n, 1e-13, 200000);
        EXPECT_TRUE(mle.converged);
        for (std::size_t x = 0; x < d * d; ++x)
            EXPECT_NEAR(std::abs(mle.rho[x] - rho[x]), 0, 1e-8);
    }
}

TEST(PauliTomography, MaximumLikelihoodOfTwoSharpOneQubitBases) {
    // "Z" and "X" both certain to read +1: the estimate is the pure state on the bisector.
    std::vector<tomography::BasisData> data = {{{3}, {1, 0}}, {{1}, {1, 0}}};
    auto mle = tomography::maximum_likelihood(data, 1);
    // The bisector of the X and Z axes has Bloch vector (h, 0, h), so the state is ½(I + hX + hZ),
    // with entries of about 0.854, 0.354, 0.354 and 0.146. No state can satisfy both readings with
    // certainty, so the estimate is a compromise that treats them equally.
    const double h = 1 / std::sqrt(2.0);
    std::vector<C> want = {0.5 * (1 + h), 0.5 * h, 0.5 * h, 0.5 * (1 - h)};
    for (std::size_t x = 0; x < 4; ++x)
        EXPECT_NEAR(std::abs(mle.rho[x] - want[x]), 0, 1e-6);
}

TEST(PauliTomography, BasesWithoutCountsAreLeftOut) {
    // All-zero probabilities say nothing: alone they give I/2^n, beside data they change nothing.
    for (unsigned n : {1u, 2u}) {
        const std::size_t d = std::size_t{1} << n;
        std::vector<tomography::BasisData> empty = {
            {std::vector<uint8_t>(n, 3), std::vector<double>(d, 0.0)}};
        // Both estimators must fall back to the maximally mixed state and avoid a division by the
        // zero total. Indices divisible by d + 1 are the diagonal, and 1/2 and 1/4 are exact in
        // binary, so equality is tested without a tolerance.
        for (const auto &rho :
             {tomography::linear_inversion(empty, n), tomography::maximum_likelihood(empty, n).rho})
            for (std::size_t x = 0; x < d * d; ++x)
                EXPECT_EQ(rho[x], (x % (d + 1) == 0 ? C(1.0 / double(d)) : C(0))) << n << " " << x;
    }
    std::vector<tomography::BasisData> sharp = {{{3}, {1, 0}}, {{1}, {1, 0}}};
    auto padded = sharp;
    // One added basis repeats Z, which already has data, and the other is Y, which has none.
    // Averaging the empty Z record in would halve the known Z expectation.
    padded.push_back({{3}, {0, 0}});
    padded.push_back({{2}, {0, 0}});
    auto want = tomography::maximum_likelihood(sharp, 1).rho,
         got = tomography::maximum_likelihood(padded, 1).rho;
    auto want_lin = tomography::linear_inversion(sharp, 1),
         got_lin = tomography::linear_inversion(padded, 1);
    for (std::size_t x = 0; x < 4; ++x) {
        EXPECT_NEAR(std::abs(got[x] - want[x]), 0, 1e-12);
        EXPECT_NEAR(std::abs(got_lin[x] - want_lin[x]), 0, 1e-15);
    }
}

TEST(PauliTomography, ChiOfAUnitaryChannel) {
    // For E(ρ) = UρU†, χ_mn = u_m ū_n with u_m = tr(P_m U)/2^n; R_ij = tr(P_i U P_j U†)/2^n.
    std::mt19937_64 rng(9);
    // With s = 4^n Pauli strings, both the transfer matrix and χ are s×s, already 16×16 for two
    // qubits.
    for (unsigned n : {1u, 2u}) {
        const std::size_t d = std::size_t{1} << n, s = d * d;
        // A random unitary by Gram–Schmidt.
        auto g = random_matrix(d, d, rng);
        // Columns are made orthonormal from left to right. Each overlap is taken from the already
        // reduced column, and the earlier columns have unit length by then, so no division by
        // their norm is needed.
        for (std::size_t c = 0; c < d; ++c) {
            for (std::size_t k = 0; k < c; ++k) {
                C dot = 0;
                for (std::size_t r = 0; r < d; ++r)
                    dot += std::conj(g[r * d + k]) * g[r * d + c];
                for (std::size_t r = 0; r < d; ++r)
                    g[r * d + c] -= dot * g[r * d + k];
            }
            double nrm = 0;
            for (std::size_t r = 0; r < d; ++r)
                nrm += std::norm(g[r * d + c]);
            for (std::size_t r = 0; r < d; ++r)
                g[r * d + c] /= std::sqrt(nrm);
        }
        // gd is the adjoint of the unitary, transposed and conjugated.
        std::vector<C> gd(s);
        for (std::size_t r = 0; r < d; ++r)
            for (std::size_t c = 0; c < d; ++c)
                gd[r * d + c] = std::conj(g[c * d + r]);
        std::vector<C> ptm(s * s), u(s);
        for (std::size_t j = 0; j < s; ++j) {
            // Column j of the transfer matrix is the image U P_j U† of one Pauli string, expanded
            // in the Pauli basis with the factor 1/2^n.
            auto out = matmul(matmul(g, pauli_matrix(j, n), d), gd, d);
            for (std::size_t i = 0; i < s; ++i) {
                auto Pi = pauli_matrix(i, n);
                C t = 0;
                for (std::size_t x = 0; x < s; ++x)
                    t += Pi[x] * out[(x % d) * d + x / d];
                ptm[i * s + j] = t / double(d);
            }
            auto Pj = pauli_matrix(j, n);
            // The same j also indexes the expansion of U itself, so one pass over the strings
            // yields both the input of chi_from_ptm and the reference for its result.
            for (std::size_t x = 0; x < s; ++x)
                u[j] += Pj[x] * g[(x % d) * d + x / d];
            u[j] /= double(d);
        }
        auto chi = tomography::chi_from_ptm(ptm, n);
        // A global phase of U cancels in u_m·conj(u_k), as it does in the transfer matrix, so the
        // two sides can be compared directly without fixing a phase.
        for (std::size_t m = 0; m < s; ++m)
            for (std::size_t k = 0; k < s; ++k)
                EXPECT_NEAR(std::abs(chi[m * s + k] - u[m] * std::conj(u[k])), 0, 1e-12);
    }
}

}  // namespace
}  // namespace lumenor::core
