// State and process reconstruction in the Pauli basis.
//
// Conventions of this header (they differ from the state-vector classes): a 2^n×2^n density
// matrix is row-major with qubit 0 the MOST significant bit of the row and column index; a
// Pauli string is indexed by p = Σ_q letter_q·4^(n−1−q) with the letters I, X, Y, Z = 0, 1, 2, 3
// (qubit 0 the most significant digit); a measurement basis is n letters X, Y, Z (codes 1, 2, 3)
// and outcome o of a basis has qubit 0 as its most significant bit, bit 0 meaning eigenvalue +1.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "lumenor/core/types.hpp"

namespace lumenor::core::tomography {

using C = std::complex<double>;

/// Change of basis between 2^n×2^n matrices and their Pauli coefficients c[p] = tr(P_p ρ),
/// one butterfly per qubit (O(n·4^n)); keeps its index permutation and work buffer.
class PauliTransform {
public:
    explicit PauliTransform(unsigned n)
        : n_(n), dim_(std::size_t{1} << n), total_(dim_ * dim_), perm_(total_), work_(total_) {
        // Flat index r·dim + c of a matrix entry; after the butterflies it holds the string whose
        // letter on qubit q is 2·r_q + c_q (qubit q is bit n−1−q of r and of c).
        for (std::size_t x = 0; x < total_; ++x) {
            const std::size_t r = x >> n, c = x & (dim_ - 1);
            std::size_t p = 0;
            for (unsigned q = 0; q < n; ++q) {
                const unsigned b = n - 1 - q;
                p = p * 4 + (((r >> b) & 1) << 1 | ((c >> b) & 1));
            }
            perm_[x] = p;
        }
    }

    /// out[p] = tr(P_p ρ).
    void forward(const C *rho, C *out) {
        std::copy(rho, rho + total_, work_.begin());
        for (unsigned q = 0; q < n_; ++q)
            butterflies(q, [](C &v00, C &v01, C &v10, C &v11) {
                const C a = v00, b = v01, c = v10, d = v11;
                v00 = a + d;                                        // I
                v01 = b + c;                                        // X
                v10 = C(c.imag() - b.imag(), b.real() - c.real());  // Y: i(ρ01 − ρ10)
                v11 = a - d;                                        // Z
            });
        for (std::size_t x = 0; x < total_; ++x)
            out[perm_[x]] = work_[x];
    }

    /// out = Σ_p coeff[p]·P_p / 2^n.
    void inverse(const C *coeff, C *out) {
        for (std::size_t x = 0; x < total_; ++x)
            work_[x] = coeff[perm_[x]];
        for (unsigned q = 0; q < n_; ++q)
            butterflies(q, [](C &v00, C &v01, C &v10, C &v11) {
                const C ci = v00, cx = v01, cy = v10, cz = v11;
                v00 = (ci + cz) * 0.5;
                v01 = C(cx.real() + cy.imag(), cx.imag() - cy.real()) * 0.5;  // (cx − i·cy)/2
                v10 = C(cx.real() - cy.imag(), cx.imag() + cy.real()) * 0.5;  // (cx + i·cy)/2
                v11 = (ci - cz) * 0.5;
            });
        std::copy(work_.begin(), work_.end(), out);
    }

private:
    template <typename F>
    void butterflies(unsigned q, F &&f) {
        const std::size_t cb = std::size_t{1} << (n_ - 1 - q), rb = cb << n_;
        for (std::size_t a = 0; a < total_; a += 2 * rb)
            for (std::size_t b = a; b < a + rb; b += 2 * cb)
                for (std::size_t x = b; x < b + cb; ++x)
                    f(work_[x], work_[x | cb], work_[x | rb], work_[x | rb | cb]);
    }

    unsigned n_;
    std::size_t dim_, total_;
    std::vector<std::size_t> perm_;
    std::vector<C> work_;
};

/// c[p] = tr(P_p ρ) of a 2^n×2^n matrix.
inline std::vector<C> pauli_coefficients(const C *rho, unsigned n) {
    PauliTransform t(n);
    std::vector<C> out(std::size_t{1} << (2 * n));
    t.forward(rho, out.data());
    return out;
}

/// Σ_p c[p]·P_p / 2^n as a row-major 2^n×2^n matrix: the inverse of pauli_coefficients.
inline std::vector<C> from_pauli_coefficients(const C *coeff, unsigned n) {
    PauliTransform t(n);
    std::vector<C> out(std::size_t{1} << (2 * n));
    t.inverse(coeff, out.data());
    return out;
}

/// In-place Walsh–Hadamard transform of 2^n reals: v[S] ← Σ_o v[o]·(−1)^popcount(o ∧ S).
inline void walsh_hadamard(double *v, unsigned n) {
    const std::size_t len = std::size_t{1} << n;
    for (std::size_t h = 1; h < len; h <<= 1)
        for (std::size_t x = 0; x < len; x += 2 * h)
            for (std::size_t y = x; y < x + h; ++y) {
                const double a = v[y], b = v[y + h];
                v[y] = a + b;
                v[y + h] = a - b;
            }
}

/// One recorded basis: n letters (codes 1, 2, 3 for X, Y, Z) and its 2^n probabilities.
struct BasisData {
    std::vector<uint8_t> letters;
    std::vector<double> probabilities;
};

/// Whether a basis carries information: probabilities that are all zero (a basis recorded with
/// no counts) say nothing of the state and are left out of every reconstruction.
inline bool informative(const BasisData &b, unsigned n) {
    const std::size_t outcomes = std::min(b.probabilities.size(), std::size_t{1} << n);
    for (std::size_t o = 0; o < outcomes; ++o)
        if (b.probabilities[o] != 0.0)
            return true;
    return false;
}

/// Pauli index of the string with `letters[q]` on the qubits of subset S and I elsewhere.
/// Bit (n−1−q) of S is qubit q, matching the outcome bits.
inline std::size_t subset_pauli(const std::vector<uint8_t> &letters, std::size_t S, unsigned n) {
    std::size_t p = 0;
    for (unsigned q = 0; q < n; ++q)
        p = p * 4 + (((S >> (n - 1 - q)) & 1) ? letters[q] : 0);
    return p;
}

/// Pauli expectations estimated from the bases: ⟨I…I⟩ = 1; any other string takes the mean of
/// its parity over the bases agreeing with it on every non-identity factor, 0 when none does.
/// Bases without information (see `informative`) count for nothing.
inline std::vector<C> pauli_estimates(const std::vector<BasisData> &data, unsigned n) {
    const std::size_t outcomes = std::size_t{1} << n, total = outcomes * outcomes;
    std::vector<double> sum(total, 0.0);
    std::vector<uint32_t> count(total, 0);
    std::vector<double> v(outcomes);
    for (const auto &b : data) {
        if (!informative(b, n))
            continue;
        v.assign(b.probabilities.begin(), b.probabilities.begin() + outcomes);
        walsh_hadamard(v.data(), n);
        for (std::size_t S = 1; S < outcomes; ++S) {
            const std::size_t p = subset_pauli(b.letters, S, n);
            sum[p] += v[S];
            ++count[p];
        }
    }
    std::vector<C> e(total);
    e[0] = 1.0;
    for (std::size_t p = 1; p < total; ++p)
        e[p] = count[p] ? sum[p] / double(count[p]) : 0.0;
    return e;
}

/// Linear inversion ρ = Σ_P ⟨P⟩·P / 2^n from the estimates above.
inline std::vector<C> linear_inversion(const std::vector<BasisData> &data, unsigned n) {
    auto e = pauli_estimates(data, n);
    return from_pauli_coefficients(e.data(), n);
}

/// a·b of two d×d row-major matrices. The products are written out in real arithmetic: the
/// library's complex product guards against NaN and infinities with a call per entry.
inline std::vector<C> matmul_square(const std::vector<C> &a, const std::vector<C> &b,
                                    std::size_t d) {
    std::vector<C> out(d * d);
    const double *B = reinterpret_cast<const double *>(b.data());
    double *O = reinterpret_cast<double *>(out.data());
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t k = 0; k < d; ++k) {
            const double ar = a[i * d + k].real(), ai = a[i * d + k].imag();
            if (ar == 0 && ai == 0)
                continue;
            const double *brow = B + 2 * k * d;
            double *orow = O + 2 * i * d;
            for (std::size_t j = 0; j < d; ++j) {
                const double br = brow[2 * j], bi = brow[2 * j + 1];
                orow[2 * j] += ar * br - ai * bi;
                orow[2 * j + 1] += ar * bi + ai * br;
            }
        }
    return out;
}

struct MleResult {
    std::vector<C> rho;
    std::size_t iterations = 0;
    bool converged = false;
};

/// Maximum-likelihood state of the product-basis data by the iteration ρ ← RρR / tr(RρR),
/// R = Σ_{b,o} p_b(o)/tr(Π_{b,o}ρ)·Π_{b,o}, from I/2^n until the Frobenius norm of the change is
/// below `tol` or `max_iterations` steps were made. R and the outcome probabilities are formed
/// in the Pauli basis, so one step costs O(n·4^n + n·2^n per basis) besides the two products.
/// Bases without information (see `informative`) are left out; with none left the result is
/// I/2^n.
inline MleResult maximum_likelihood(const std::vector<BasisData> &all, unsigned n,
                                    double tol = 1e-12, std::size_t max_iterations = 100000) {
    const std::size_t dim = std::size_t{1} << n, total = dim * dim;
    MleResult res;
    res.rho.assign(total, C(0));
    for (std::size_t i = 0; i < dim; ++i)
        res.rho[i * dim + i] = 1.0 / double(dim);
    std::vector<BasisData> data;
    for (const auto &b : all)
        if (informative(b, n))
            data.push_back(b);
    if (data.empty()) {
        res.converged = true;
        return res;
    }
    std::vector<std::vector<std::size_t>> index(data.size(), std::vector<std::size_t>(dim));
    for (std::size_t b = 0; b < data.size(); ++b)
        for (std::size_t S = 0; S < dim; ++S)
            index[b][S] = subset_pauli(data[b].letters, S, n);
    std::vector<double> v(dim);
    std::vector<C> r(total), c(total), R(total);
    PauliTransform transform(n);
    const double tiny = 1e-300;
    for (std::size_t it = 0; it < max_iterations; ++it) {
        transform.forward(res.rho.data(), c.data());
        std::fill(r.begin(), r.end(), C(0));
        for (std::size_t b = 0; b < data.size(); ++b) {
            // tr(Π_{b,o} ρ) = 2^−n Σ_S (−1)^{o·S} ⟨P_{b,S}⟩
            for (std::size_t S = 0; S < dim; ++S)
                v[S] = c[index[b][S]].real();
            walsh_hadamard(v.data(), n);
            for (std::size_t o = 0; o < dim; ++o) {
                const double p = data[b].probabilities[o];
                const double q = v[o] / double(dim);
                v[o] = p == 0 ? 0.0 : p / (q > tiny ? q : tiny);
            }
            // Σ_o w_o Π_{b,o} = 2^−n Σ_S (Σ_o w_o (−1)^{o·S}) P_{b,S}
            walsh_hadamard(v.data(), n);
            for (std::size_t S = 0; S < dim; ++S)
                r[index[b][S]] += v[S] / double(dim);
        }
        // The matrix Σ_P r_P P is 2^n times from_pauli_coefficients.
        transform.inverse(r.data(), R.data());
        for (auto &x : R)
            x *= double(dim);
        auto next = matmul_square(matmul_square(R, res.rho, dim), R, dim);
        double tr = 0;
        for (std::size_t i = 0; i < dim; ++i)
            tr += next[i * dim + i].real();
        double change = 0;
        for (std::size_t x = 0; x < total; ++x) {
            next[x] /= tr;
            change += std::norm(next[x] - res.rho[x]);
        }
        // Keep the iterate exactly Hermitian against the slow drift of rounding.
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = i; j < dim; ++j) {
                const C m = 0.5 * (next[i * dim + j] + std::conj(next[j * dim + i]));
                next[i * dim + j] = m;
                next[j * dim + i] = std::conj(m);
            }
        res.rho.swap(next);
        res.iterations = it + 1;
        if (!(std::sqrt(change) >= tol)) {
            res.converged = true;
            break;
        }
    }
    return res;
}

// ---------------------------------------------------------------------------------------------
// Processes

/// tr(σ_j σ_m σ_i σ_n) of one-qubit Paulis (codes I, X, Y, Z = 0..3).
inline C pauli_trace4(unsigned j, unsigned m, unsigned i, unsigned nn) {
    static const C P[4][4] = {{1, 0, 0, 1}, {0, 1, 1, 0}, {0, C(0, -1), C(0, 1), 0}, {1, 0, 0, -1}};
    auto mul = [](const C *a, const C *b, C *o) {
        o[0] = a[0] * b[0] + a[1] * b[2];
        o[1] = a[0] * b[1] + a[1] * b[3];
        o[2] = a[2] * b[0] + a[3] * b[2];
        o[3] = a[2] * b[1] + a[3] * b[3];
    };
    C t1[4], t2[4], t3[4];
    mul(P[j], P[m], t1);
    mul(t1, P[i], t2);
    mul(t2, P[nn], t3);
    return t3[0] + t3[3];
}

/// χ of E(ρ) = Σ χ_mn P_m ρ P_n from the Pauli transfer matrix R_ij = tr(P_i E(P_j))/2^n
/// (4^n×4^n, row-major): χ_mn = 8^−n Σ_ij R_ij tr(P_j P_m P_i P_n), applied one qubit at a time.
inline std::vector<C> chi_from_ptm(const std::vector<C> &ptm, unsigned n) {
    const std::size_t side = std::size_t{1} << (2 * n), total = side * side;
    C M[16][16];  // M[(m, nn)][(i, j)]
    for (unsigned m = 0; m < 4; ++m)
        for (unsigned nn = 0; nn < 4; ++nn)
            for (unsigned i = 0; i < 4; ++i)
                for (unsigned j = 0; j < 4; ++j)
                    M[m * 4 + nn][i * 4 + j] = pauli_trace4(j, m, i, nn) / 8.0;
    std::vector<C> w(ptm), g(16);
    for (unsigned q = 0; q < n; ++q) {
        const std::size_t sj = std::size_t{1} << (2 * (n - 1 - q)),
                          si = sj * side;  // digit strides
        for (std::size_t x = 0; x < total; ++x) {
            if ((x / si) % 4 || (x / sj) % 4)
                continue;
            for (unsigned i = 0; i < 4; ++i)
                for (unsigned j = 0; j < 4; ++j)
                    g[i * 4 + j] = w[x + i * si + j * sj];
            for (unsigned m = 0; m < 4; ++m)
                for (unsigned nn = 0; nn < 4; ++nn) {
                    C s(0);
                    for (unsigned k = 0; k < 16; ++k)
                        s += M[m * 4 + nn][k] * g[k];
                    w[x + m * si + nn * sj] = s;
                }
        }
    }
    return w;
}

}  // namespace lumenor::core::tomography
