// Kernels of error mitigation: tensored readout matrices (Kronecker products of per-qubit 2x2
// matrices, their inverses and condition numbers, and their application to a probability
// vector one qubit at a time), the value at zero of the polynomial through a set of points
// (Neville's rule), the exact inverse of a depolarizing channel as a quasi-probability
// decomposition over Pauli corrections, and numpy's summation order.
//
// Readout matrices are indexed [measured, prepared]; the factor of qubit q acts on bit q of a
// state index, so the product is M_(n-1) (x) ... (x) M_0 with qubit 0's factor rightmost.
// Every 2x2 matrix is row-major {m00, m01, m10, m11}.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <string>

#include "lumenor/core/errors.hpp"

namespace lumenor::core::mitigation {

using Mat2r = std::array<double, 4>;

/// M_(n-1) (x) ... (x) M_0 as a dense row-major 2^n x 2^n matrix: qubit q's factor on bit q.
/// Built as numpy.kron builds it, factor by factor from M_0, so each entry is the same product
/// of the same factors in the same order.
inline std::vector<double> kron_factors(const std::vector<Mat2r> &factors) {
    std::vector<double> cur{1.0};
    std::size_t side = 1;
    for (std::size_t q = 0; q < factors.size(); ++q) {
        const Mat2r &m = factors[q];
        const std::size_t ns = side * 2;
        std::vector<double> next(ns * ns);
        // kron(M_q, cur): entry [(a*side + r), (b*side + c)] = M_q[a, b] * cur[r, c].
        for (std::size_t a = 0; a < 2; ++a)
            for (std::size_t r = 0; r < side; ++r) {
                double *row = next.data() + (a * side + r) * ns;
                const double *src = cur.data() + r * side;
                for (std::size_t b = 0; b < 2; ++b) {
                    const double f = m[a * 2 + b];
                    double *dst = row + b * side;
                    for (std::size_t c = 0; c < side; ++c)
                        dst[c] = f * src[c];
                }
            }
        cur.swap(next);
        side = ns;
    }
    return cur;
}

/// Plain reference: entry [m, p] = prod_q M_q[bit q of m, bit q of p].
inline std::vector<double> kron_factors_basic(const std::vector<Mat2r> &factors) {
    const std::size_t side = std::size_t{1} << factors.size();
    std::vector<double> out(side * side);
    for (std::size_t m = 0; m < side; ++m)
        for (std::size_t p = 0; p < side; ++p) {
            double v = 1.0;
            for (std::size_t q = 0; q < factors.size(); ++q)
                v *= factors[q][((m >> q) & 1) * 2 + ((p >> q) & 1)];
            out[m * side + p] = v;
        }
    return out;
}

/// The inverse of a 2x2 matrix; false when it is exactly singular (determinant 0 or not
/// finite), the case in which an LU factorisation meets a zero pivot.
inline bool inverse2(const Mat2r &m, Mat2r &inv) {
    const double det = m[0] * m[3] - m[1] * m[2];
    if (det == 0.0 || !std::isfinite(det))
        return false;
    inv = {m[3] / det, -m[1] / det, -m[2] / det, m[0] / det};
    return true;
}

/// The 2-norm condition number of a 2x2 matrix (largest over smallest singular value),
/// +infinity for a singular one. The condition number of a Kronecker product is the product
/// of those of its factors.
inline double cond2(const Mat2r &m) {
    const double fro2 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3];
    const double det = std::fabs(m[0] * m[3] - m[1] * m[2]);
    if (det == 0.0)
        return std::numeric_limits<double>::infinity();
    // s1^2 + s2^2 = fro2 and s1 * s2 = det.
    const double disc = std::sqrt(std::fmax(0.0, (fro2 - 2 * det) * (fro2 + 2 * det)));
    const double s1sq = 0.5 * (fro2 + disc);
    const double s1 = std::sqrt(s1sq);
    return s1 * s1 / det;  // s1 / s2 with s2 = det / s1
}

/// y = (M_(n-1) (x) ... (x) M_0) x, one qubit at a time: O(n 2^n) instead of O(4^n).
inline std::vector<double> apply_factors(const std::vector<Mat2r> &factors, std::vector<double> v) {
    const std::size_t dim = v.size();
    for (std::size_t q = 0; q < factors.size(); ++q) {
        const Mat2r &m = factors[q];
        const std::size_t bit = std::size_t{1} << q;
        for (std::size_t base = 0; base < dim; base += 2 * bit)
            for (std::size_t i = base; i < base + bit; ++i) {
                const double a = v[i], b = v[i + bit];
                v[i] = m[0] * a + m[1] * b;
                v[i + bit] = m[2] * a + m[3] * b;
            }
    }
    return v;
}

/// Plain dense reference of apply_factors.
inline std::vector<double> apply_factors_basic(const std::vector<Mat2r> &factors,
                                               const std::vector<double> &v) {
    const auto dense = kron_factors_basic(factors);
    const std::size_t dim = v.size();
    std::vector<double> out(dim, 0.0);
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = 0; c < dim; ++c)
            out[r] += dense[r * dim + c] * v[c];
    return out;
}

/// The value at x = 0 of the polynomial through the points (x[i], y[i]), by Neville's rule
/// T[i][j] = (x[i+j] T[i][j-1] - x[i] T[i+1][j-1]) / (x[i+j] - x[i]). Returns the whole table,
/// row-major n x n, T[i][j] combining points i to i + j; the value is T[0][n-1].
inline std::vector<double> neville_at_zero(const std::vector<double> &x,
                                           const std::vector<double> &y) {
    const std::size_t n = x.size();
    std::vector<double> t(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        t[i * n] = y[i];
    for (std::size_t j = 1; j < n; ++j)
        for (std::size_t i = 0; i + j < n; ++i)
            t[i * n + j] =
                (x[i + j] * t[i * n + j - 1] - x[i] * t[(i + 1) * n + j - 1]) / (x[i + j] - x[i]);
    return t;
}

/// Plain reference: the Lagrange form of the interpolating polynomial, evaluated at 0.
inline double lagrange_at_zero(const std::vector<double> &x, const std::vector<double> &y) {
    double total = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double w = 1.0;
        for (std::size_t k = 0; k < x.size(); ++k)
            if (k != i)
                w *= (0.0 - x[k]) / (x[i] - x[k]);
        total += w * y[i];
    }
    return total;
}

/// The quasi-probabilities that undo the depolarizing channel
/// rho -> (1 - p) rho + p Tr(rho) I / 2^n after a gate on n qubits, with noise-free Pauli
/// corrections before the gate: the gate alone weighs 1 + (4^n - 1) p / (4^n (1 - p)), each of
/// the 4^n - 1 non-identity Paulis -p / (4^n (1 - p)); they sum to 1.
struct DepolarizingInverse {
    double ideal = 1.0;
    double pauli = 0.0;
    std::size_t n_corrections = 0;  ///< 4^n - 1
    double overhead() const { return std::fabs(ideal) + (double) n_corrections * std::fabs(pauli); }
};

inline DepolarizingInverse depolarizing_inverse(double p, unsigned n_qubits) {
    LUMENOR_CORE_CHECK_ARG(n_qubits <= 10,
                           "a gate on " + std::to_string(n_qubits) +
                               " qubits has too many Pauli corrections to decompose");
    const double d = std::ldexp(1.0, 2 * (int) n_qubits);  // 4^n
    DepolarizingInverse r;
    r.n_corrections = (std::size_t{1} << (2 * n_qubits)) - 1;
    r.ideal = 1.0 + (d - 1.0) * p / (d * (1.0 - p));
    r.pauli = -p / (d * (1.0 - p));
    return r;
}

/// numpy's pairwise summation (eight accumulators per block of up to 128 entries).
inline double pairwise_sum(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k)
            r[k] = a[k];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int k = 0; k < 8; ++k)
                r[k] += a[i + k];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

/// numpy's sum of a contiguous float64 vector: the first entry plus the pairwise sum of the
/// rest, as its reduction loop adds them, so that normalised weights equal numpy's bit for bit.
inline double numpy_sum(const double *a, std::size_t n) {
    if (n == 0)
        return 0.0;
    return a[0] + pairwise_sum(a + 1, n - 1);
}

/// The cumulative distribution that numpy's legacy weighted choice searches: the running sum
/// of `weights / sum(weights)`, divided by its last entry.
inline std::vector<double> choice_cdf(const std::vector<double> &abs_weights) {
    const double total = numpy_sum(abs_weights.data(), abs_weights.size());
    std::vector<double> cdf(abs_weights.size());
    double run = 0.0;
    for (std::size_t i = 0; i < cdf.size(); ++i) {
        run += abs_weights[i] / total;
        cdf[i] = run;
    }
    const double last = cdf.empty() ? 1.0 : cdf.back();
    for (double &c : cdf)
        c /= last;
    return cdf;
}

/// The first index whose cumulative probability exceeds u (searchsorted, side "right").
inline std::size_t choice_index(const std::vector<double> &cdf, double u) {
    std::size_t lo = 0, hi = cdf.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (u < cdf[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

}  // namespace lumenor::core::mitigation
