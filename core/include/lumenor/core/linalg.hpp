// Small dense complex linear algebra: a row-major matrix type, products, adjoints, traces,
// and eigenvalues of Hermitian matrices for the reduced states used by entanglement measures.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// Row-major rows×cols complex matrix: entry (r, c) is data()[r * cols() + c].
template <std::floating_point FP>
class DenseMatrix {
public:
    using value_type = cplx<FP>;

    DenseMatrix() = default;
    /// Zero matrix.
    DenseMatrix(std::size_t rows, std::size_t cols)
        : rows_(rows), cols_(cols), data_(rows * cols) {}
    /// Takes row-major entries; their count must be rows * cols.
    DenseMatrix(std::size_t rows, std::size_t cols, std::vector<cplx<FP>> entries)
        : rows_(rows), cols_(cols), data_(std::move(entries)) {
        LUMENOR_CORE_CHECK_DIM(data_.size() == rows * cols,
                               "expected " << rows * cols << " entries for a " << rows << "x"
                                           << cols << " matrix, got " << data_.size());
    }
    /// Square matrix from a fixed-size row-major array such as a gate.
    template <std::size_t N>
    static DenseMatrix from_array(const std::array<cplx<FP>, N> &entries) {
        std::size_t d = 0;
        while (d * d < N)
            ++d;
        LUMENOR_CORE_CHECK_DIM(d * d == N, N << " entries do not form a square matrix");
        return DenseMatrix(d, d, std::vector<cplx<FP>>(entries.begin(), entries.end()));
    }
    static DenseMatrix identity(std::size_t dim) {
        DenseMatrix m(dim, dim);
        for (std::size_t i = 0; i < dim; ++i)
            m(i, i) = cplx<FP>(1);
        return m;
    }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::size_t size() const noexcept { return data_.size(); }
    bool is_square() const noexcept { return rows_ == cols_; }

    cplx<FP> &operator()(std::size_t r, std::size_t c) noexcept { return data_[r * cols_ + c]; }
    const cplx<FP> &operator()(std::size_t r, std::size_t c) const noexcept {
        return data_[r * cols_ + c];
    }
    /// Bounds-checked entry access.
    const cplx<FP> &at(std::size_t r, std::size_t c) const {
        LUMENOR_CORE_CHECK_ARG(r < rows_ && c < cols_, "entry (" << r << ", " << c
                                                                 << ") out of range for a " << rows_
                                                                 << "x" << cols_ << " matrix");
        return (*this)(r, c);
    }

    std::span<cplx<FP>> data() noexcept { return data_; }
    std::span<const cplx<FP>> data() const noexcept { return data_; }
    const std::vector<cplx<FP>> &values() const noexcept { return data_; }

    bool operator==(const DenseMatrix &) const = default;

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<cplx<FP>> data_;
};

/// Kronecker product: (A ⊗ B)(i·rB + k, j·cB + l) = A(i, j)·B(k, l), so A holds the high index bits.
template <std::floating_point FP>
DenseMatrix<FP> kron(const DenseMatrix<FP> &a, const DenseMatrix<FP> &b) {
    DenseMatrix<FP> out(a.rows() * b.rows(), a.cols() * b.cols());
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t j = 0; j < a.cols(); ++j)
            for (std::size_t k = 0; k < b.rows(); ++k)
                for (std::size_t l = 0; l < b.cols(); ++l)
                    out(i * b.rows() + k, j * b.cols() + l) = a(i, j) * b(k, l);
    return out;
}

template <std::floating_point FP>
DenseMatrix<FP> matmul(const DenseMatrix<FP> &a, const DenseMatrix<FP> &b) {
    LUMENOR_CORE_CHECK_DIM(a.cols() == b.rows(), "cannot multiply a " << a.rows() << "x" << a.cols()
                                                                      << " by a " << b.rows() << "x"
                                                                      << b.cols() << " matrix");
    DenseMatrix<FP> out(a.rows(), b.cols());
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t k = 0; k < a.cols(); ++k) {
            const cplx<FP> aik = a(i, k);
            for (std::size_t j = 0; j < b.cols(); ++j)
                out(i, j) += aik * b(k, j);
        }
    return out;
}

/// Conjugate transpose.
template <std::floating_point FP>
DenseMatrix<FP> adjoint(const DenseMatrix<FP> &a) {
    DenseMatrix<FP> out(a.cols(), a.rows());
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t j = 0; j < a.cols(); ++j)
            out(j, i) = std::conj(a(i, j));
    return out;
}

template <std::floating_point FP>
cplx<FP> trace(const DenseMatrix<FP> &a) {
    LUMENOR_CORE_CHECK_DIM(a.is_square(),
                           "trace of a non-square " << a.rows() << "x" << a.cols() << " matrix");
    cplx<accum_t<FP>> t(0);
    for (std::size_t i = 0; i < a.rows(); ++i)
        t += cplx<accum_t<FP>>(a(i, i));
    return cplx<FP>(t);
}

/// Largest entrywise modulus |a - b|.
template <std::floating_point FP>
FP max_abs_diff(const DenseMatrix<FP> &a, const DenseMatrix<FP> &b) {
    LUMENOR_CORE_CHECK_DIM(a.rows() == b.rows() && a.cols() == b.cols(),
                           "cannot compare a " << a.rows() << "x" << a.cols() << " with a "
                                               << b.rows() << "x" << b.cols() << " matrix");
    FP m = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::abs(a.data()[i] - b.data()[i]));
    return m;
}

template <std::floating_point FP>
bool is_hermitian(const DenseMatrix<FP> &a, std::type_identity_t<FP> atol = default_atol<FP>()) {
    if (!a.is_square())
        return false;
    for (std::size_t i = 0; i < a.rows(); ++i)
        for (std::size_t j = i; j < a.cols(); ++j)
            if (std::abs(a(i, j) - std::conj(a(j, i))) > atol)
                return false;
    return true;
}

/// Eigenvalues, ascending, of the Hermitian part (A + A†)/2 of a square matrix.
///
/// H = X + iY (X symmetric, Y antisymmetric) is embedded in the real symmetric
/// [[X, -Y], [Y, X]], whose eigenvalues are those of H, each doubled; cyclic
/// Jacobi rotations diagonalise it and every second sorted value is kept. Work is O(d³) per
/// sweep in accum_t<FP>, meant for the small reduced states of entanglement measures.
template <std::floating_point FP>
std::vector<FP> eigvalsh(const DenseMatrix<FP> &a) {
    using R = accum_t<FP>;
    LUMENOR_CORE_CHECK_DIM(a.is_square(),
                           "eigvalsh needs a square matrix, got " << a.rows() << "x" << a.cols());
    const std::size_t d = a.rows(), m = 2 * d;
    std::vector<R> s(m * m);
    auto at = [&](std::size_t i, std::size_t j) -> R & { return s[i * m + j]; };
    R frob2 = 0;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const cplx<R> h = (cplx<R>(a(i, j)) + std::conj(cplx<R>(a(j, i)))) / R(2);
            at(i, j) = at(d + i, d + j) = h.real();
            at(d + i, j) = h.imag();
            at(i, d + j) = -h.imag();
            frob2 += std::norm(h);
        }
    const R eps = std::numeric_limits<R>::epsilon();
    constexpr int max_sweeps = 100;
    int sweep = 0;
    for (; sweep < max_sweeps; ++sweep) {
        R off2 = 0;
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t q = p + 1; q < m; ++q)
                off2 += at(p, q) * at(p, q);
        if (off2 <= eps * eps * frob2)
            break;
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t q = p + 1; q < m; ++q) {
                const R apq = at(p, q);
                if (apq == R(0))
                    continue;
                // Rotation J (J_pp = J_qq = c, J_pq = s, J_qp = -s) with t = s/c the smaller root of
                // t² + 2θt - 1 = 0, which zeroes (JᵀSJ)_pq while keeping the rotation angle ≤ π/4.
                const R theta = (at(q, q) - at(p, p)) / (2 * apq);
                const R t =
                    (theta >= 0 ? R(1) : R(-1)) / (std::abs(theta) + std::sqrt(theta * theta + 1));
                const R c = 1 / std::sqrt(t * t + 1), sn = t * c;
                for (std::size_t k = 0; k < m; ++k) {
                    const R skp = at(k, p), skq = at(k, q);
                    at(k, p) = c * skp - sn * skq;
                    at(k, q) = sn * skp + c * skq;
                }
                for (std::size_t k = 0; k < m; ++k) {
                    const R spk = at(p, k), sqk = at(q, k);
                    at(p, k) = c * spk - sn * sqk;
                    at(q, k) = sn * spk + c * sqk;
                }
                at(p, q) = at(q, p) = 0;
            }
    }
    LUMENOR_CORE_CHECK(sweep < max_sweeps, Error,
                       "eigvalsh: Jacobi iteration did not converge for a " << d << "x" << d
                                                                            << " matrix");
    std::vector<R> all(m);
    for (std::size_t i = 0; i < m; ++i)
        all[i] = at(i, i);
    std::sort(all.begin(), all.end());
    std::vector<FP> out(d);
    for (std::size_t i = 0; i < d; ++i)
        out[i] = static_cast<FP>((all[2 * i] + all[2 * i + 1]) / 2);
    return out;
}

/// Product of fixed-size row-major square matrices (N = D² entries).
template <std::floating_point FP, std::size_t N>
std::array<cplx<FP>, N> matmul(const std::array<cplx<FP>, N> &a, const std::array<cplx<FP>, N> &b) {
    constexpr std::size_t d = [] {
        std::size_t k = 0;
        while (k * k < N)
            ++k;
        return k;
    }();
    static_assert(d * d == N, "not a square matrix");
    std::array<cplx<FP>, N> out{};
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t k = 0; k < d; ++k)
            for (std::size_t j = 0; j < d; ++j)
                out[i * d + j] += a[i * d + k] * b[k * d + j];
    return out;
}

/// Conjugate transpose of a fixed-size row-major square matrix.
template <std::floating_point FP, std::size_t N>
std::array<cplx<FP>, N> adjoint(const std::array<cplx<FP>, N> &a) {
    constexpr std::size_t d = [] {
        std::size_t k = 0;
        while (k * k < N)
            ++k;
        return k;
    }();
    static_assert(d * d == N, "not a square matrix");
    std::array<cplx<FP>, N> out;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j)
            out[j * d + i] = std::conj(a[i * d + j]);
    return out;
}

/// Kronecker product of fixed-size square matrices; `a` holds the high index bits, so
/// kron(A, B) acting on (q0, q1) applies A to q0 and B to q1.
template <std::floating_point FP, std::size_t NA, std::size_t NB>
std::array<cplx<FP>, NA * NB> kron(const std::array<cplx<FP>, NA> &a,
                                   const std::array<cplx<FP>, NB> &b) {
    const auto da = DenseMatrix<FP>::from_array(a);
    const auto db = DenseMatrix<FP>::from_array(b);
    const auto k = kron(da, db);
    std::array<cplx<FP>, NA * NB> out;
    std::copy(k.data().begin(), k.data().end(), out.begin());
    return out;
}

}  // namespace lumenor::core
