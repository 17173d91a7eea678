// Eigenvalues of small general (non-Hermitian) complex matrices: Hessenberg reduction by
// Givens rotations, then shifted QR steps with deflation. Meant for the 4×4 spin-flip products
// of two-qubit concurrence and other matrices of a few dozen rows.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

namespace detail {

/// (c, s) with [[c̄, s̄], [−s, c]]·[x; y] = [r; 0], r = √(|x|² + |y|²) ≥ 0.
inline void givens(std::complex<double> x, std::complex<double> y, std::complex<double> &c,
                   std::complex<double> &s) {
    const double r = std::hypot(std::abs(x), std::abs(y));
    if (r == 0) {
        c = 1;
        s = 0;
        return;
    }
    c = x / r;
    s = y / r;
}

}  // namespace detail

/// Eigenvalues of the n×n row-major matrix `a` (unordered). Throws Error when the QR steps
/// fail to converge, which does not happen for finite input short of pathological cases.
inline std::vector<std::complex<double>> eigvals_general(const std::complex<double> *a,
                                                         std::size_t n) {
    using C = std::complex<double>;
    std::vector<C> h(a, a + n * n);
    auto H = [&](std::size_t r, std::size_t c) -> C & { return h[r * n + c]; };
    std::vector<C> eig(n);
    if (n == 0)
        return eig;
    for (std::size_t x = 0; x < n * n; ++x)
        if (!std::isfinite(h[x].real()) || !std::isfinite(h[x].imag())) {
            for (auto &e : eig)
                e = C(std::nan(""), std::nan(""));
            return eig;
        }
    // Hessenberg form: zero H[i][k] for i > k + 1 with rotations of rows i − 1, i (and the
    // matching columns, so the eigenvalues are kept).
    for (std::size_t k = 0; k + 2 < n; ++k)
        for (std::size_t i = n - 1; i >= k + 2; --i) {
            C c, s;
            detail::givens(H(i - 1, k), H(i, k), c, s);
            for (std::size_t col = 0; col < n; ++col) {
                const C x = H(i - 1, col), y = H(i, col);
                H(i - 1, col) = std::conj(c) * x + std::conj(s) * y;
                H(i, col) = -s * x + c * y;
            }
            for (std::size_t row = 0; row < n; ++row) {
                const C x = H(row, i - 1), y = H(row, i);
                H(row, i - 1) = x * c + y * s;
                H(row, i) = -x * std::conj(s) + y * std::conj(c);
            }
            H(i, k) = 0;
        }
    const double eps = 2.220446049250313e-16;
    std::size_t hi = n - 1;
    std::size_t iterations = 0;
    std::vector<C> cs(n), ss(n);
    while (true) {
        if (hi == 0) {
            eig[0] = H(0, 0);
            break;
        }
        std::size_t lo = hi;
        while (lo > 0) {
            const double scale = std::abs(H(lo - 1, lo - 1)) + std::abs(H(lo, lo));
            if (std::abs(H(lo, lo - 1)) <= eps * (scale == 0 ? 1.0 : scale)) {
                H(lo, lo - 1) = 0;
                break;
            }
            --lo;
        }
        if (lo == hi) {
            eig[hi] = H(hi, hi);
            --hi;
            iterations = 0;
            continue;
        }
        LUMENOR_CORE_CHECK(++iterations < 100 * n, Error, "eigenvalue iteration did not converge");
        // Wilkinson shift: the eigenvalue of the trailing 2×2 block nearer its last entry.
        const C p = H(hi - 1, hi - 1), q = H(hi - 1, hi), r = H(hi, hi - 1), t = H(hi, hi);
        const C half = (p - t) / 2.0;
        const C root = std::sqrt(half * half + q * r);
        C mu1 = (p + t) / 2.0 + root, mu2 = (p + t) / 2.0 - root;
        C shift = std::abs(mu1 - t) < std::abs(mu2 - t) ? mu1 : mu2;
        if (iterations % 11 == 10)
            shift = t + C(std::abs(r), 0);  // exceptional shift against cycles
        for (std::size_t k = lo; k <= hi; ++k)
            H(k, k) -= shift;
        for (std::size_t k = lo; k < hi; ++k) {
            detail::givens(H(k, k), H(k + 1, k), cs[k], ss[k]);
            for (std::size_t col = k; col <= hi; ++col) {
                const C x = H(k, col), y = H(k + 1, col);
                H(k, col) = std::conj(cs[k]) * x + std::conj(ss[k]) * y;
                H(k + 1, col) = -ss[k] * x + cs[k] * y;
            }
        }
        for (std::size_t k = lo; k < hi; ++k) {
            const std::size_t last = k + 1 < hi ? k + 2 : hi;
            for (std::size_t row = lo; row <= last; ++row) {
                const C x = H(row, k), y = H(row, k + 1);
                H(row, k) = x * cs[k] + y * ss[k];
                H(row, k + 1) = -x * std::conj(ss[k]) + y * std::conj(cs[k]);
            }
        }
        for (std::size_t k = lo; k <= hi; ++k)
            H(k, k) += shift;
    }
    return eig;
}

}  // namespace lumenor::core
