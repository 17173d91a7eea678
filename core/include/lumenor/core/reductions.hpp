// Reductions over real arrays carried out the way numpy carries them (pairwise summation,
// population variance from the centred values, per-element statistics across stacked rows),
// and the von Neumann entropy of a reduced pure state, for training diagnostics.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/linalg.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core::reductions {

/// Sum of get(0) ... get(n - 1): numpy's pairwise summation (eight running
/// partial sums in blocks of up to 128 values, halving above that), so long sums keep
/// O(log n) rounding error and agree with numpy's `sum` on a contiguous array.
template <typename Get>
double pairwise_at(const Get &get, std::size_t off, std::size_t n) {
    if (n < 8) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            s += get(off + i);
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j)
            r[j] = get(off + j);
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8)
            for (std::size_t j = 0; j < 8; ++j)
                r[j] += get(off + i + j);
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            s += get(off + i);
        return s;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_at(get, off, n2) + pairwise_at(get, off + n2, n - n2);
}

template <typename Get>
double pairwise(const Get &get, std::size_t n) {
    return pairwise_at(get, 0, n);
}

inline double sum(std::span<const double> x) {
    return pairwise([&](std::size_t i) { return x[i]; }, x.size());
}

inline double mean(std::span<const double> x) { return sum(x) / double(x.size()); }

/// Population variance (divisor n): the mean of the squared deviations from the mean.
inline double variance(std::span<const double> x) {
    const double m = mean(x);
    return pairwise(
               [&](std::size_t i) {
                   const double d = x[i] - m;
                   return d * d;
               },
               x.size()) /
           double(x.size());
}

/// Largest value; NaN when any value is NaN (numpy's `max`). x must not be empty.
inline double max(std::span<const double> x) {
    double m = x[0];
    for (double v : x) {
        if (std::isnan(v))
            return v;
        if (v > m)
            m = v;
    }
    return m;
}

inline double min(std::span<const double> x) {
    double m = x[0];
    for (double v : x) {
        if (std::isnan(v))
            return v;
        if (v < m)
            m = v;
    }
    return m;
}

/// Median as numpy computes it: the middle value of the sorted values, for an even count the
/// mean of the two middle ones; NaN when any value is NaN. x must not be empty. Works on a copy.
inline double median(std::span<const double> x) {
    std::vector<double> v(x.begin(), x.end());
    for (double d : v)
        if (std::isnan(d))
            return d;
    const std::size_t n = v.size(), h = n / 2;
    std::nth_element(v.begin(), v.begin() + h, v.end());
    const double upper = v[h];
    if (n % 2)
        return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + h);
    return (lower + upper) / 2.0;
}

/// Slope of the least-squares line through the points (i, x[i]), i = 0 .. n-1:
/// sum((i - m)(x_i - mean)) / sum((i - m)^2) with m = (n - 1) / 2. NaN for fewer than two points.
inline double slope(std::span<const double> x) {
    const std::size_t n = x.size();
    if (n < 2)
        return std::numeric_limits<double>::quiet_NaN();
    const double m = double(n - 1) / 2.0, ym = mean(x);
    const double num = pairwise([&](std::size_t i) { return (double(i) - m) * (x[i] - ym); }, n);
    const double den = pairwise(
        [&](std::size_t i) {
            const double d = double(i) - m;
            return d * d;
        },
        n);
    return num / den;
}

/// Pearson correlation of two series of equal, non-zero length paired by position, as
/// numpy's corrcoef forms it (sample covariances, divided by each deviation in turn, clipped
/// to [-1, 1]); NaN when either series has no variance.
inline double pearson(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    const double mx = mean(x), my = mean(y), f = double(n) - 1.0;
    const double cxy = pairwise([&](std::size_t i) { return (x[i] - mx) * (y[i] - my); }, n) / f;
    const double cxx = pairwise([&](std::size_t i) { return (x[i] - mx) * (x[i] - mx); }, n) / f;
    const double cyy = pairwise([&](std::size_t i) { return (y[i] - my) * (y[i] - my); }, n) / f;
    const double r = cxy / std::sqrt(cxx) / std::sqrt(cyy);
    if (std::isnan(r))
        return r;
    return std::clamp(r, -1.0, 1.0);
}

/// Euclidean norm: the square root of the sum of squares, in four running sums.
inline double norm(std::span<const double> x) {
    double s[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= x.size(); i += 4)
        for (int j = 0; j < 4; ++j)
            s[j] += x[i + j] * x[i + j];
    double t = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < x.size(); ++i)
        t += x[i] * x[i];
    return std::sqrt(t);
}

/// Statistics of the elements of one gradient.
struct ElementStatistics {
    double norm, variance, max, min, mean_abs;
};

/// The five element statistics of a non-empty array.
inline ElementStatistics element_statistics(std::span<const double> x) {
    LUMENOR_CORE_CHECK_ARG(!x.empty(), "element statistics of an empty array");
    ElementStatistics s;
    s.norm = norm(x);
    s.variance = variance(x);
    s.max = max(x);
    s.min = min(x);
    s.mean_abs =
        pairwise([&](std::size_t i) { return std::abs(x[i]); }, x.size()) / double(x.size());
    return s;
}

/// Signal-to-noise ratio of k rows of n values each (rows[r][i] is element i of row r): per
/// element the mean m and the population deviation s across the rows (summed row after row,
/// as numpy reduces a leading axis), then the mean over the elements of |m| / (s + eps).
inline double snr_across_rows(std::span<const double *const> rows, std::size_t n,
                              double eps = 1e-8) {
    const std::size_t k = rows.size();
    LUMENOR_CORE_CHECK_ARG(k > 0 && n > 0, "signal-to-noise ratio of an empty stack");
    std::vector<double> m(rows[0], rows[0] + n), q(n);
    for (std::size_t r = 1; r < k; ++r)
        for (std::size_t i = 0; i < n; ++i)
            m[i] += rows[r][i];
    const double kd = double(k);
    for (double &v : m)
        v /= kd;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = rows[0][i] - m[i];
        q[i] = d * d;
    }
    for (std::size_t r = 1; r < k; ++r)
        for (std::size_t i = 0; i < n; ++i) {
            const double d = rows[r][i] - m[i];
            q[i] += d * d;
        }
    for (std::size_t i = 0; i < n; ++i)
        q[i] = std::abs(m[i]) / (std::sqrt(q[i] / kd) + eps);
    return mean(q);
}

/// Reduced density matrix of the pure state psi (2^n amplitudes, bit q of an index is qubit q)
/// on the qubits `keep`, traced over every other qubit. Row and column index bit j of the
/// result holds keep[j]. No normalisation is applied.
inline DenseMatrix<double> reduced_density(std::span<const cplx<double>> psi, unsigned n_qubits,
                                           std::span<const unsigned> keep) {
    LUMENOR_CORE_CHECK_DIM(psi.size() >= (std::size_t{1} << n_qubits),
                           "state too short for " << n_qubits << " qubits");
    const std::size_t k = keep.size();
    index_t keep_mask = 0;
    for (unsigned q : keep) {
        LUMENOR_CORE_CHECK_ARG(q < n_qubits,
                               "qubit " << q << " out of range for " << n_qubits << " qubits");
        LUMENOR_CORE_CHECK_ARG(!(keep_mask >> q & 1), "qubit " << q << " kept twice");
        keep_mask |= index_t{1} << q;
    }
    const std::size_t dk = std::size_t{1} << k, de = std::size_t{1} << (n_qubits - k);
    std::vector<index_t> sub(dk), env(de);
    for (std::size_t a = 0; a < dk; ++a) {
        index_t idx = 0;
        for (std::size_t j = 0; j < k; ++j)
            idx |= index_t(a >> j & 1) << keep[j];
        sub[a] = idx;
    }
    for (std::size_t e = 0; e < de; ++e) {
        index_t idx = 0;
        std::size_t src = 0;
        for (unsigned q = 0; q < n_qubits; ++q)
            if (!(keep_mask >> q & 1))
                idx |= index_t(e >> src++ & 1) << q;
        env[e] = idx;
    }
    DenseMatrix<double> rho(dk, dk);
    for (std::size_t a = 0; a < dk; ++a)
        for (std::size_t b = 0; b < dk; ++b) {
            cplx<double> s = 0;
            for (std::size_t e = 0; e < de; ++e)
                s += psi[sub[a] | env[e]] * std::conj(psi[sub[b] | env[e]]);
            rho(a, b) = s;
        }
    return rho;
}

/// Partial trace of the 2^n x 2^n row-major density matrix rho over every qubit not in
/// `keep` (bit q of an index is qubit q); bit j of the result's indices holds keep[j].
inline DenseMatrix<double> partial_trace(std::span<const cplx<double>> rho, unsigned n_qubits,
                                         std::span<const unsigned> keep) {
    const std::size_t d = std::size_t{1} << n_qubits;
    LUMENOR_CORE_CHECK_DIM(rho.size() == d * d,
                           "expected a " << d << "x" << d << " density matrix");
    index_t keep_mask = 0;
    for (unsigned q : keep) {
        LUMENOR_CORE_CHECK_ARG(q < n_qubits,
                               "qubit " << q << " out of range for " << n_qubits << " qubits");
        LUMENOR_CORE_CHECK_ARG(!(keep_mask >> q & 1), "qubit " << q << " kept twice");
        keep_mask |= index_t{1} << q;
    }
    const std::size_t k = keep.size(), dk = std::size_t{1} << k,
                      de = std::size_t{1} << (n_qubits - k);
    std::vector<index_t> sub(dk), env(de);
    for (std::size_t a = 0; a < dk; ++a)
        for (std::size_t j = 0; j < k; ++j)
            sub[a] |= index_t(a >> j & 1) << keep[j];
    for (std::size_t e = 0; e < de; ++e) {
        std::size_t src = 0;
        for (unsigned q = 0; q < n_qubits; ++q)
            if (!(keep_mask >> q & 1))
                env[e] |= index_t(e >> src++ & 1) << q;
    }
    DenseMatrix<double> out(dk, dk);
    for (std::size_t a = 0; a < dk; ++a)
        for (std::size_t b = 0; b < dk; ++b) {
            cplx<double> s = 0;
            for (std::size_t e = 0; e < de; ++e)
                s += rho[(sub[a] | env[e]) * d + (sub[b] | env[e])];
            out(a, b) = s;
        }
    return out;
}

/// Eigenvalues of a Hermitian 2x2 matrix [[a, c], [conj(c), d]] (a, d real), ascending.
inline std::vector<double> eigvalsh_2x2(double a, double d, cplx<double> c) {
    const double mid = (a + d) / 2, half = (a - d) / 2;
    const double r = std::hypot(half, std::abs(c));
    return {mid - r, mid + r};
}

/// -sum(l * log2 l) over the eigenvalues strictly above `cut`; 0 when none is.
inline double entropy_bits(std::span<const double> eigenvalues, double cut = 1e-12) {
    double s = 0;
    bool any = false;
    for (double l : eigenvalues)
        if (l > cut) {
            s -= l * std::log2(l);
            any = true;
        }
    return any ? s : 0.0;
}

/// Von Neumann entropy, in bits, of the Hermitian matrix rho.
inline double von_neumann_bits(const DenseMatrix<double> &rho) {
    if (rho.rows() == 2)
        return entropy_bits(eigvalsh_2x2(rho(0, 0).real(), rho(1, 1).real(),
                                         (rho(0, 1) + std::conj(rho(1, 0))) / 2.0));
    const auto ev = eigvalsh(rho);
    return entropy_bits(ev);
}

}  // namespace lumenor::core::reductions
