// Kernel matrices: fidelity Gram matrices of pure states and the exponential distance kernel
// of feature vectors, each beside a plain reference (`*_basic`) that it is tested against.
//
// States are stored row-major as one row of `dim` amplitudes per state. The overlap of two
// states is ⟨a|b⟩ = Σ conj(a_i) b_i summed in index order with the same arithmetic as
// `inner_product` (statevector.hpp), so every Gram entry equals the fidelity of its pair
// computed on its own, bit for bit.
#pragma once

#include <cmath>
#include <complex>
#include <concepts>
#include <cstddef>
#include <span>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// ⟨a|b⟩ over two amplitude arrays of length n, summed in index order in accum_t<FP>.
template <std::floating_point FP>
cplx<FP> overlap(const cplx<FP> *a, const cplx<FP> *b, std::size_t n) noexcept {
    accum_t<FP> re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
        re += accum_t<FP>(a[i].real()) * b[i].real() + accum_t<FP>(a[i].imag()) * b[i].imag();
        im += accum_t<FP>(a[i].real()) * b[i].imag() - accum_t<FP>(a[i].imag()) * b[i].real();
    }
    return cplx<FP>(FP(re), FP(im));
}

/// |z|² as re² + im² (std::norm).
struct NormSquare {
    template <std::floating_point FP>
    FP operator()(cplx<FP> z) const noexcept {
        return std::norm(z);
    }
};

/// |z|² as hypot(re, im)², rounded as the interpreter's abs(z) ** 2.
struct HypotSquare {
    template <std::floating_point FP>
    FP operator()(cplx<FP> z) const noexcept {
        const FP h = std::hypot(z.real(), z.imag());
        return h * h;
    }
};

namespace kernels {

/// Reference: K[i, j] = |⟨a_i|b_j⟩|² for `na` states a and `nb` states b of `dim` amplitudes.
template <std::floating_point FP, typename Square = NormSquare>
void fidelity_gram_basic(const cplx<FP> *a, std::size_t na, const cplx<FP> *b, std::size_t nb,
                         std::size_t dim, FP *out, Square square = {}) {
    for (std::size_t i = 0; i < na; ++i)
        for (std::size_t j = 0; j < nb; ++j)
            out[i * nb + j] = square(overlap(a + i * dim, b + j * dim, dim));
}

namespace detail {

/// Four overlaps ⟨a|b_0⟩ … ⟨a|b_3⟩ at once: four independent sums, each in index order.
template <std::floating_point FP, typename Square>
inline void overlap4(const cplx<FP> *a, const cplx<FP> *const *b, std::size_t n, FP *out,
                     Square square) noexcept {
    using A = accum_t<FP>;
    A re0 = 0, im0 = 0, re1 = 0, im1 = 0, re2 = 0, im2 = 0, re3 = 0, im3 = 0;
    const cplx<FP> *b0 = b[0];
    const cplx<FP> *b1 = b[1];
    const cplx<FP> *b2 = b[2];
    const cplx<FP> *b3 = b[3];
    for (std::size_t i = 0; i < n; ++i) {
        const A ar = a[i].real(), ai = a[i].imag();
        re0 += ar * b0[i].real() + ai * b0[i].imag();
        im0 += ar * b0[i].imag() - ai * b0[i].real();
        re1 += ar * b1[i].real() + ai * b1[i].imag();
        im1 += ar * b1[i].imag() - ai * b1[i].real();
        re2 += ar * b2[i].real() + ai * b2[i].imag();
        im2 += ar * b2[i].imag() - ai * b2[i].real();
        re3 += ar * b3[i].real() + ai * b3[i].imag();
        im3 += ar * b3[i].imag() - ai * b3[i].real();
    }
    out[0] = square(cplx<FP>(FP(re0), FP(im0)));
    out[1] = square(cplx<FP>(FP(re1), FP(im1)));
    out[2] = square(cplx<FP>(FP(re2), FP(im2)));
    out[3] = square(cplx<FP>(FP(re3), FP(im3)));
}

}  // namespace detail

/// K[i, j] = |⟨a_i|b_j⟩|², with the same values as fidelity_gram_basic. With `symmetric`
/// (b is a, nb == na) each pair is computed once and mirrored: |⟨a|b⟩| and |⟨b|a⟩| are
/// computed from the same products, so the mirror is exact. Rows are spread over the policy;
/// `square` turns each overlap into its squared modulus.
template <std::floating_point FP, ForPolicy For = SequentialFor, typename Square = NormSquare>
void fidelity_gram(const cplx<FP> *a, std::size_t na, const cplx<FP> *b, std::size_t nb,
                   std::size_t dim, FP *out, bool symmetric = false, const For &policy = For{},
                   Square square = {}) {
    if (symmetric)
        b = a, nb = na;
    policy(na, [&](index_t lo, index_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const cplx<FP> *ai = a + i * dim;
            FP *row = out + i * nb;
            std::size_t j = symmetric ? i : 0;
            for (; j + 4 <= nb; j += 4) {
                const cplx<FP> *bs[4] = {b + j * dim, b + (j + 1) * dim, b + (j + 2) * dim,
                                         b + (j + 3) * dim};
                detail::overlap4(ai, bs, dim, row + j, square);
            }
            for (; j < nb; ++j)
                row[j] = square(overlap(ai, b + j * dim, dim));
        }
    });
    if (symmetric)
        for (std::size_t i = 0; i < na; ++i)
            for (std::size_t j = 0; j < i; ++j)
                out[i * nb + j] = out[j * nb + i];
}

/// Reference: K[i, j] = exp(−‖x_i − y_j‖) for rows of `d` features, the norm Euclidean.
template <std::floating_point FP>
void exp_distance_kernel_basic(const FP *x, std::size_t nx, const FP *y, std::size_t ny,
                               std::size_t d, FP *out) {
    for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t j = 0; j < ny; ++j) {
            FP s = 0;
            for (std::size_t k = 0; k < d; ++k) {
                const FP diff = x[i * d + k] - y[j * d + k];
                s += diff * diff;
            }
            out[i * ny + j] = std::exp(-std::sqrt(s));
        }
}

/// exp(−‖x_i − y_j‖) for every pair, the same values as the reference (each distance summed
/// in feature order); rows are spread over the policy.
template <std::floating_point FP, ForPolicy For = SequentialFor>
void exp_distance_kernel(const FP *x, std::size_t nx, const FP *y, std::size_t ny, std::size_t d,
                         FP *out, const For &policy = For{}) {
    policy(nx, [&](index_t lo, index_t hi) {
        std::vector<FP> dist(ny);
        for (std::size_t i = lo; i < hi; ++i) {
            const FP *xi = x + i * d;
            for (std::size_t j = 0; j < ny; ++j) {
                const FP *yj = y + j * d;
                FP s = 0;
                for (std::size_t k = 0; k < d; ++k) {
                    const FP diff = xi[k] - yj[k];
                    s += diff * diff;
                }
                dist[j] = std::sqrt(s);
            }
            FP *row = out + i * ny;
            for (std::size_t j = 0; j < ny; ++j)
                row[j] = std::exp(-dist[j]);
        }
    });
}

}  // namespace kernels
}  // namespace lumenor::core
