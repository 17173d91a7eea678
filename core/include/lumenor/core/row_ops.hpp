// Permutations and phases of whole rows of a row-major array, for gates that move or rescale
// basis states (X, CNOT, Toffoli, SWAP, CZ and the diagonal phases) without arithmetic.
//
// The array holds rows of `width` contiguous entries; bit b of a row index is qubit b, as in
// StateVector. A full unitary is such an array with width 2^n, and a block of B of its columns
// one with width B: a gate acts on every row index the same way, so it can be applied to the
// rows of any set of columns. Like the other kernels these do not validate: callers guarantee
// that bits are distinct, below the number of row bits, and that `width` divides the size.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <span>

#include "lumenor/core/kernels.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core::kernels {

/// Rows whose bits in `controls` are all 1 trade places with the row that differs in bit
/// `target`: a (multi-)controlled X. `controls` must not contain the target bit.
template <std::floating_point FP>
void flip_rows(std::span<cplx<FP>> a, std::size_t width, index_t controls, qubit_t target) {
    const index_t half = a.size() / width / 2;
    const index_t tbit = index_t{1} << target;
    cplx<FP> *const base = a.data();
    for (index_t k = 0; k < half; ++k) {
        const index_t r = detail::insert_zero_bit(k, target);
        if ((r & controls) != controls)
            continue;
        std::swap_ranges(base + r * width, base + (r + 1) * width, base + (r | tbit) * width);
    }
}

/// Rows whose bits in `controls` are all 1, bit `b0` 1 and bit `b1` 0 trade places with the
/// row that has those two bits exchanged: a (controlled) SWAP of b0 and b1.
template <std::floating_point FP>
void swap_row_bits(std::span<cplx<FP>> a, std::size_t width, index_t controls, qubit_t b0,
                   qubit_t b1) {
    const index_t rows = a.size() / width;
    const index_t m0 = index_t{1} << b0, m1 = index_t{1} << b1;
    cplx<FP> *const base = a.data();
    for (index_t r = 0; r < rows; ++r) {
        if ((r & m0) == 0 || (r & m1) != 0 || (r & controls) != controls)
            continue;
        const index_t s = (r & ~m0) | m1;
        std::swap_ranges(base + r * width, base + (r + 1) * width, base + s * width);
    }
}

/// Rows whose bits in `mask` are all 1 are multiplied by `phase`: Z, S, T, CZ and their
/// controlled forms.
template <std::floating_point FP>
void phase_rows(std::span<cplx<FP>> a, std::size_t width, index_t mask, cplx<FP> phase) {
    const index_t rows = a.size() / width;
    FP *const f = reinterpret_cast<FP *>(a.data());
    const FP pr = phase.real(), pi = phase.imag();
    for (index_t r = 0; r < rows; ++r) {
        if ((r & mask) != mask)
            continue;
        FP *row = f + 2 * r * width;
        if (pi == 0 && pr == -1) {
            for (std::size_t c = 0; c < 2 * width; ++c)
                row[c] = -row[c];
            continue;
        }
        for (std::size_t c = 0; c < width; ++c) {
            const FP xr = row[2 * c], xi = row[2 * c + 1];
            row[2 * c] = pr * xr - pi * xi;
            row[2 * c + 1] = pr * xi + pi * xr;
        }
    }
}

/// Rows r and r | 2^q (bit q of r clear) become m·(row r, row r | 2^q): a one-qubit gate on
/// row bit q, as apply_1q on index bit q + log2(width), with the columns as the inner loop.
template <std::floating_point FP>
void apply_1q_rows(std::span<cplx<FP>> a, std::size_t width, const Mat2<FP> &m, qubit_t q) {
    const index_t half = a.size() / width / 2;
    const index_t bit = index_t{1} << q;
    const FP ar = m[0].real(), ai = m[0].imag(), br = m[1].real(), bi = m[1].imag();
    const FP cr = m[2].real(), ci = m[2].imag(), dr = m[3].real(), di = m[3].imag();
    FP *const f = reinterpret_cast<FP *>(a.data());
    if (m[1] == cplx<FP>(0) && m[2] == cplx<FP>(0)) {
        for (index_t k = 0; k < half; ++k) {
            const index_t r0 = detail::insert_zero_bit(k, q);
            FP *__restrict p0 = f + 2 * r0 * width;
            FP *__restrict p1 = f + 2 * (r0 | bit) * width;
            for (std::size_t c = 0; c < width; ++c) {
                const FP x0r = p0[2 * c], x0i = p0[2 * c + 1], x1r = p1[2 * c], x1i = p1[2 * c + 1];
                p0[2 * c] = ar * x0r - ai * x0i;
                p0[2 * c + 1] = ar * x0i + ai * x0r;
                p1[2 * c] = dr * x1r - di * x1i;
                p1[2 * c + 1] = dr * x1i + di * x1r;
            }
        }
        return;
    }
    for (index_t k = 0; k < half; ++k) {
        const index_t r0 = detail::insert_zero_bit(k, q);
        FP *__restrict p0 = f + 2 * r0 * width;
        FP *__restrict p1 = f + 2 * (r0 | bit) * width;
        for (std::size_t c = 0; c < width; ++c) {
            const FP x0r = p0[2 * c], x0i = p0[2 * c + 1], x1r = p1[2 * c], x1i = p1[2 * c + 1];
            p0[2 * c] = ar * x0r - ai * x0i + br * x1r - bi * x1i;
            p0[2 * c + 1] = ar * x0i + ai * x0r + br * x1i + bi * x1r;
            p1[2 * c] = cr * x0r - ci * x0i + dr * x1r - di * x1i;
            p1[2 * c + 1] = cr * x0i + ci * x0r + dr * x1i + di * x1r;
        }
    }
}

}  // namespace lumenor::core::kernels
