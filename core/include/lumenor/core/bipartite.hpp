// Bipartite operations on dense row-major matrices: partial transposes, partial traces, the
// realigned matrix of the cross-norm criterion and the all-X parity of a register.
//
// The composite index of A ⊗ B is a·dim_b + b (A holds the high part). Every kernel here is
// unchecked: callers make sure the source holds at least dim_a·dim_b rows and columns.
#pragma once

#include <cstddef>
#include <cstring>

#include "lumenor/core/types.hpp"

namespace lumenor::core::bipartite {

/// dst[i·db + k, j·db + l] = src[j·db + k, i·db + l] (transpose_a) or src[i·db + l, j·db + k]
/// (otherwise), for i, j < da and k, l < db. `T` is any trivially copyable element; `ld_src`
/// and `ld_dst` are the row lengths in elements. Entries of dst outside the block are untouched.
template <typename T>
void partial_transpose(const T *src, std::size_t ld_src, T *dst, std::size_t ld_dst, std::size_t da,
                       std::size_t db, bool transpose_a) {
    if (transpose_a) {
        // Row i·db + k of the result is made of the runs src[j·db + k, i·db : i·db + db].
        for (std::size_t i = 0; i < da; ++i)
            for (std::size_t k = 0; k < db; ++k) {
                T *out = dst + (i * db + k) * ld_dst;
                for (std::size_t j = 0; j < da; ++j)
                    std::memcpy(out + j * db, src + (j * db + k) * ld_src + i * db, db * sizeof(T));
            }
    } else {
        // Each db×db block (i, j) is transposed in place of itself.
        for (std::size_t i = 0; i < da; ++i)
            for (std::size_t j = 0; j < da; ++j)
                for (std::size_t k = 0; k < db; ++k) {
                    T *out = dst + (i * db + k) * ld_dst + j * db;
                    const T *in = src + (i * db) * ld_src + j * db + k;
                    for (std::size_t l = 0; l < db; ++l)
                        out[l] = in[l * ld_src];
                }
    }
}

/// Reduced state of A (keep_a) or of B: out is da×da or db×db, row-major, overwritten.
template <typename FP>
void partial_trace(const cplx<FP> *src, std::size_t ld, std::size_t da, std::size_t db, bool keep_a,
                   cplx<FP> *out) {
    if (keep_a) {
        for (std::size_t i = 0; i < da; ++i)
            for (std::size_t j = 0; j < da; ++j) {
                cplx<FP> s(0);
                const cplx<FP> *base = src + (i * db) * ld + j * db;
                for (std::size_t k = 0; k < db; ++k)
                    s += base[k * ld + k];
                out[i * da + j] = s;
            }
    } else {
        for (std::size_t x = 0; x < db * db; ++x)
            out[x] = cplx<FP>(0);
        for (std::size_t i = 0; i < da; ++i) {
            const cplx<FP> *block = src + (i * db) * ld + i * db;
            for (std::size_t k = 0; k < db; ++k)
                for (std::size_t l = 0; l < db; ++l)
                    out[k * db + l] += block[k * ld + l];
        }
    }
}

/// Reduced state of A of the pure state ψ (length da·db): ρ_A = Ψ Ψ† with Ψ the da×db matrix
/// of amplitudes, which is the partial trace of |ψ⟩⟨ψ| without forming it.
template <typename FP>
void reduced_state_of_vector(const cplx<FP> *psi, std::size_t da, std::size_t db, cplx<FP> *out) {
    for (std::size_t i = 0; i < da; ++i)
        for (std::size_t j = 0; j < da; ++j) {
            cplx<FP> s(0);
            const cplx<FP> *a = psi + i * db;
            const cplx<FP> *b = psi + j * db;
            for (std::size_t k = 0; k < db; ++k)
                s += a[k] * std::conj(b[k]);
            out[i * da + j] = s;
        }
}

/// Realigned matrix R[i·da + j, k·db + l] = src[i·db + k, j·db + l]: da² rows, db² columns.
template <typename FP>
void realign(const cplx<FP> *src, std::size_t ld, std::size_t da, std::size_t db, cplx<FP> *out) {
    const std::size_t cols = db * db;
    for (std::size_t i = 0; i < da; ++i)
        for (std::size_t j = 0; j < da; ++j)
            for (std::size_t k = 0; k < db; ++k)
                for (std::size_t l = 0; l < db; ++l)
                    out[(i * da + j) * cols + k * db + l] = src[(i * db + k) * ld + j * db + l];
}

/// Re tr(X^⊗n ρ) = Σ_i Re ρ[i, i XOR (dim − 1)] for a dim×dim matrix, dim = 2^n.
template <typename FP>
double all_x_parity(const cplx<FP> *rho, std::size_t ld, std::size_t dim) {
    double s = 0;
    const std::size_t flip = dim - 1;
    for (std::size_t i = 0; i < dim; ++i)
        s += double(rho[i * ld + (i ^ flip)].real());
    return s;
}

}  // namespace lumenor::core::bipartite
