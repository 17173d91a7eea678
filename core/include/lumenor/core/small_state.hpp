// Kernels for double-precision states small enough to stay in cache (up to a few thousand
// amplitudes), where a pass over the state costs little more than its arithmetic: a one-qubit
// gate (complex, or real at half the arithmetic), a diagonal given by its entries, a network of
// CNOTs as one permutation, and every qubit's ⟨X⟩, ⟨Y⟩, ⟨Z⟩. Each comes in builds chosen once
// per process: AVX2 with FMA, SSE2 (every x86-64) and plain C++ for other processors; the
// plain references they are tested against are the `*_basic` kernels of kernels.hpp and
// pauli_expectations.hpp, and `cnot_network_basic` below.
//
// Qubit order as everywhere in the core: bit q of an amplitude index holds qubit q.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lumenor/core/kernels.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/pauli_expectations.hpp"
#include "lumenor/core/types.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LUMENOR_SMALL_STATE_X86 1
#else
#define LUMENOR_SMALL_STATE_X86 0
#endif

namespace lumenor::core::kernels {

/// The instruction sets the small-state kernels are built for.
enum class SimdLevel : uint8_t { plain, sse2, avx2 };

/// The best level this processor runs: avx2 needs both AVX2 and FMA (and an operating system
/// that saves the wide registers, which the compiler's check includes).
inline SimdLevel simd_level() {
#if LUMENOR_SMALL_STATE_X86
    static const SimdLevel level = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                       ? SimdLevel::avx2
                                       : SimdLevel::sse2;
    return level;
#else
    return SimdLevel::plain;
#endif
}

namespace detail {

// --- one-qubit gate ----------------------------------------------------------------------

#if LUMENOR_SMALL_STATE_X86
// One amplitude per 128-bit register, (re, im): c·v = re(c)·v + (−im(c), im(c))·swap(v).
inline void apply_1q_small_sse2(cplx<double> *psi, index_t dim, const Mat2<double> &m, qubit_t q) {
    double *const a = reinterpret_cast<double *>(psi);
    const __m128d ar = _mm_set1_pd(m[0].real()), ai = _mm_set_pd(m[0].imag(), -m[0].imag());
    const __m128d br = _mm_set1_pd(m[1].real()), bi = _mm_set_pd(m[1].imag(), -m[1].imag());
    const __m128d cr = _mm_set1_pd(m[2].real()), ci = _mm_set_pd(m[2].imag(), -m[2].imag());
    const __m128d dr = _mm_set1_pd(m[3].real()), di = _mm_set_pd(m[3].imag(), -m[3].imag());
    const index_t bit = index_t{1} << q;
    for (index_t base = 0; base < dim; base += 2 * bit) {
        for (index_t j = base; j < base + bit; ++j) {
            double *const p0 = a + 2 * j;
            double *const p1 = p0 + 2 * bit;
            const __m128d v0 = _mm_loadu_pd(p0), v1 = _mm_loadu_pd(p1);
            const __m128d s0 = _mm_shuffle_pd(v0, v0, 1), s1 = _mm_shuffle_pd(v1, v1, 1);
            _mm_storeu_pd(p0, _mm_add_pd(_mm_add_pd(_mm_mul_pd(ar, v0), _mm_mul_pd(ai, s0)),
                                         _mm_add_pd(_mm_mul_pd(br, v1), _mm_mul_pd(bi, s1))));
            _mm_storeu_pd(p1, _mm_add_pd(_mm_add_pd(_mm_mul_pd(cr, v0), _mm_mul_pd(ci, s0)),
                                         _mm_add_pd(_mm_mul_pd(dr, v1), _mm_mul_pd(di, s1))));
        }
    }
}

/// (re, −im, re, −im)-style lanes for the swapped product: (−im(c), im(c)) twice.
__attribute__((target("avx2,fma"))) inline __m256d imag_lanes(cplx<double> c) {
    return _mm256_set_pd(c.imag(), -c.imag(), c.imag(), -c.imag());
}

// Two amplitudes per 256-bit register. For q = 0 a register holds a whole pair (a0, a1), and
// the output pair is (m00, m11)·(a0, a1) + (m01, m10)·(a1, a0).
__attribute__((target("avx2,fma"))) inline void
apply_1q_small_avx2(cplx<double> *psi, index_t dim, const Mat2<double> &m, qubit_t q) {
    double *const a = reinterpret_cast<double *>(psi);
    if (q == 0) {
        const __m256d dr = _mm256_set_pd(m[3].real(), m[3].real(), m[0].real(), m[0].real());
        const __m256d di = _mm256_set_pd(m[3].imag(), -m[3].imag(), m[0].imag(), -m[0].imag());
        const __m256d orr = _mm256_set_pd(m[2].real(), m[2].real(), m[1].real(), m[1].real());
        const __m256d oi = _mm256_set_pd(m[2].imag(), -m[2].imag(), m[1].imag(), -m[1].imag());
        for (index_t j = 0; j < dim; j += 2) {
            const __m256d v = _mm256_loadu_pd(a + 2 * j);
            const __m256d w = _mm256_permute2f128_pd(v, v, 1);
            __m256d o = _mm256_mul_pd(dr, v);
            o = _mm256_fmadd_pd(di, _mm256_permute_pd(v, 5), o);
            o = _mm256_fmadd_pd(orr, w, o);
            o = _mm256_fmadd_pd(oi, _mm256_permute_pd(w, 5), o);
            _mm256_storeu_pd(a + 2 * j, o);
        }
        return;
    }
    const __m256d ar = _mm256_set1_pd(m[0].real()), ai = imag_lanes(m[0]);
    const __m256d br = _mm256_set1_pd(m[1].real()), bi = imag_lanes(m[1]);
    const __m256d cr = _mm256_set1_pd(m[2].real()), ci = imag_lanes(m[2]);
    const __m256d dr = _mm256_set1_pd(m[3].real()), di = imag_lanes(m[3]);
    const index_t bit = index_t{1} << q;
    for (index_t base = 0; base < dim; base += 2 * bit) {
        for (index_t j = base; j < base + bit; j += 2) {
            double *const p0 = a + 2 * j;
            double *const p1 = p0 + 2 * bit;
            const __m256d v0 = _mm256_loadu_pd(p0), v1 = _mm256_loadu_pd(p1);
            const __m256d s0 = _mm256_permute_pd(v0, 5), s1 = _mm256_permute_pd(v1, 5);
            __m256d o0 = _mm256_mul_pd(ar, v0), o1 = _mm256_mul_pd(cr, v0);
            o0 = _mm256_fmadd_pd(ai, s0, o0);
            o1 = _mm256_fmadd_pd(ci, s0, o1);
            o0 = _mm256_fmadd_pd(br, v1, o0);
            o1 = _mm256_fmadd_pd(dr, v1, o1);
            o0 = _mm256_fmadd_pd(bi, s1, o0);
            o1 = _mm256_fmadd_pd(di, s1, o1);
            _mm256_storeu_pd(p0, o0);
            _mm256_storeu_pd(p1, o1);
        }
    }
}
#endif

// --- per-qubit Pauli expectations --------------------------------------------------------

// For each qubit, one pass over its pairs (a0, a1) = (a_i, a_{i|2^q}): conj(a0)·a1 gives
// ⟨X⟩/2 (real part) and ⟨Y⟩/2 (imaginary part), |a0|² − |a1|² gives ⟨Z⟩.
inline PauliExpectations pauli_expectations_small_plain(const cplx<double> *psi, qubit_t n) {
    const double *const a = reinterpret_cast<const double *>(psi);
    const index_t dim = index_t{1} << n;
    PauliExpectations out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    for (qubit_t q = 0; q < n; ++q) {
        const index_t bit = index_t{1} << q;
        double x = 0, y = 0, z = 0;
        for (index_t base = 0; base < dim; base += 2 * bit) {
            for (index_t j = base; j < base + bit; ++j) {
                const double *const p0 = a + 2 * j;
                const double *const p1 = p0 + 2 * bit;
                x += p0[0] * p1[0] + p0[1] * p1[1];
                y += p0[0] * p1[1] - p0[1] * p1[0];
                z += p0[0] * p0[0] + p0[1] * p0[1] - p1[0] * p1[0] - p1[1] * p1[1];
            }
        }
        out.x[q] = 2 * x;
        out.y[q] = 2 * y;
        out.z[q] = z;
    }
    return out;
}

#if LUMENOR_SMALL_STATE_X86
inline PauliExpectations pauli_expectations_small_sse2(const cplx<double> *psi, qubit_t n) {
    const double *const a = reinterpret_cast<const double *>(psi);
    const index_t dim = index_t{1} << n;
    PauliExpectations out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    for (qubit_t q = 0; q < n; ++q) {
        const index_t bit = index_t{1} << q;
        __m128d ax = _mm_setzero_pd(), ay = _mm_setzero_pd(), az = _mm_setzero_pd();
        for (index_t base = 0; base < dim; base += 2 * bit) {
            for (index_t j = base; j < base + bit; ++j) {
                const __m128d v0 = _mm_loadu_pd(a + 2 * j), v1 = _mm_loadu_pd(a + 2 * (j + bit));
                ax = _mm_add_pd(ax, _mm_mul_pd(v0, v1));                         // (r0 r1, i0 i1)
                ay = _mm_add_pd(ay, _mm_mul_pd(v0, _mm_shuffle_pd(v1, v1, 1)));  // (r0 i1, i0 r1)
                az = _mm_add_pd(az, _mm_sub_pd(_mm_mul_pd(v0, v0), _mm_mul_pd(v1, v1)));
            }
        }
        alignas(16) double x[2], y[2], z[2];
        _mm_store_pd(x, ax);
        _mm_store_pd(y, ay);
        _mm_store_pd(z, az);
        out.x[q] = 2 * (x[0] + x[1]);
        out.y[q] = 2 * (y[0] - y[1]);
        out.z[q] = z[0] + z[1];
    }
    return out;
}

__attribute__((target("avx2,fma"))) inline void add_pairs(__m256d v0, __m256d v1, __m256d &ax,
                                                          __m256d &ay, __m256d &az) {
    ax = _mm256_fmadd_pd(v0, v1, ax);
    ay = _mm256_fmadd_pd(v0, _mm256_permute_pd(v1, 5), ay);
    az = _mm256_fmadd_pd(v0, v0, az);
    az = _mm256_fnmadd_pd(v1, v1, az);
}

// Two pairs per register, two registers per step into separate sums (the sums' latency, not
// the arithmetic, bounds a single chain). A register holds the pairs of vector index v: for
// q ≥ 1 the amplitudes j, j+1 with j = 2v spread at bit q; for q = 0 the four amplitudes from 4v,
// regrouped from (a0, a1), (a2, a3) into (a0, a2), (a1, a3).
__attribute__((target("avx2,fma"))) inline PauliExpectations
pauli_expectations_small_avx2(const cplx<double> *psi, qubit_t n) {
    const double *const a = reinterpret_cast<const double *>(psi);
    const index_t dim = index_t{1} << n;
    PauliExpectations out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    if (n == 1) {  // one pair: the upper lanes stay zero
        __m256d ax = _mm256_setzero_pd(), ay = _mm256_setzero_pd(), az = _mm256_setzero_pd();
        const __m256d v0 = _mm256_castpd128_pd256(_mm_loadu_pd(a));
        const __m256d v1 = _mm256_castpd128_pd256(_mm_loadu_pd(a + 2));
        add_pairs(_mm256_permute2f128_pd(v0, v0, 0x80), _mm256_permute2f128_pd(v1, v1, 0x80), ax,
                  ay, az);
        alignas(32) double x[4], y[4], z[4];
        _mm256_store_pd(x, ax);
        _mm256_store_pd(y, ay);
        _mm256_store_pd(z, az);
        out.x[0] = 2 * (x[0] + x[1]);
        out.y[0] = 2 * (y[0] - y[1]);
        out.z[0] = z[0] + z[1];
        return out;
    }
    const index_t vectors = dim / 4;
    for (qubit_t q = 0; q < n; ++q) {
        const index_t bit = index_t{1} << q;
        __m256d ax = _mm256_setzero_pd(), ay = _mm256_setzero_pd(), az = _mm256_setzero_pd();
        __m256d bx = _mm256_setzero_pd(), by = _mm256_setzero_pd(), bz = _mm256_setzero_pd();
        const index_t step = vectors >= 2 ? 2 : 1;
        for (index_t v = 0; v < vectors; v += step) {
            for (index_t u = v; u < v + step; ++u) {
                __m256d v0, v1;
                if (q == 0) {
                    const __m256d lo = _mm256_loadu_pd(a + 8 * u),
                                  hi = _mm256_loadu_pd(a + 8 * u + 4);
                    v0 = _mm256_permute2f128_pd(lo, hi, 0x20);
                    v1 = _mm256_permute2f128_pd(lo, hi, 0x31);
                } else {
                    const index_t j = ((2 * u & ~(bit - 1)) << 1) | (2 * u & (bit - 1));
                    v0 = _mm256_loadu_pd(a + 2 * j);
                    v1 = _mm256_loadu_pd(a + 2 * (j + bit));
                }
                if (u == v)
                    add_pairs(v0, v1, ax, ay, az);
                else
                    add_pairs(v0, v1, bx, by, bz);
            }
        }
        alignas(32) double x[4], y[4], z[4];
        _mm256_store_pd(x, _mm256_add_pd(ax, bx));
        _mm256_store_pd(y, _mm256_add_pd(ay, by));
        _mm256_store_pd(z, _mm256_add_pd(az, bz));
        out.x[q] = 2 * ((x[0] + x[1]) + (x[2] + x[3]));
        out.y[q] = 2 * ((y[0] - y[1]) + (y[2] - y[3]));
        out.z[q] = (z[0] + z[1]) + (z[2] + z[3]);
    }
    return out;
}
#endif

// --- real one-qubit gate and diagonal ------------------------------------------------------

inline void apply_real_1q_small_plain(cplx<double> *psi, index_t dim,
                                      const std::array<double, 4> &r, qubit_t q) {
    double *const a = reinterpret_cast<double *>(psi);
    const double r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
    const index_t bit = index_t{1} << q;
    for (index_t base = 0; base < dim; base += 2 * bit) {
        double *const p0 = a + 2 * base;
        double *const p1 = p0 + 2 * bit;
        for (index_t j = 0; j < 2 * bit; ++j) {  // real and imaginary parts alike
            const double x0 = p0[j], x1 = p1[j];
            p0[j] = r0 * x0 + r1 * x1;
            p1[j] = r2 * x0 + r3 * x1;
        }
    }
}

inline void multiply_diagonal_small_plain(cplx<double> *psi, index_t dim, const cplx<double> *d) {
    double *const a = reinterpret_cast<double *>(psi);
    const double *const e = reinterpret_cast<const double *>(d);
    for (index_t i = 0; i < dim; ++i) {
        const double xr = a[2 * i], xi = a[2 * i + 1], dr = e[2 * i], di = e[2 * i + 1];
        a[2 * i] = dr * xr - di * xi;
        a[2 * i + 1] = dr * xi + di * xr;
    }
}

#if LUMENOR_SMALL_STATE_X86
// A real matrix scales both parts alike: no lane swaps. For q = 0 a register holds the pair
// (a0, a1) and the output is (r0, r3)·(a0, a1) + (r1, r2)·(a1, a0).
__attribute__((target("avx2,fma"))) inline void
apply_real_1q_small_avx2(cplx<double> *psi, index_t dim, const std::array<double, 4> &r,
                         qubit_t q) {
    double *const a = reinterpret_cast<double *>(psi);
    if (q == 0) {
        const __m256d d = _mm256_set_pd(r[3], r[3], r[0], r[0]),
                      o = _mm256_set_pd(r[2], r[2], r[1], r[1]);
        for (index_t j = 0; j < dim; j += 2) {
            const __m256d v = _mm256_loadu_pd(a + 2 * j);
            _mm256_storeu_pd(a + 2 * j, _mm256_fmadd_pd(o, _mm256_permute2f128_pd(v, v, 1),
                                                        _mm256_mul_pd(d, v)));
        }
        return;
    }
    const __m256d r0 = _mm256_set1_pd(r[0]), r1 = _mm256_set1_pd(r[1]), r2 = _mm256_set1_pd(r[2]),
                  r3 = _mm256_set1_pd(r[3]);
    const index_t bit = index_t{1} << q;
    for (index_t base = 0; base < dim; base += 2 * bit) {
        for (index_t j = base; j < base + bit; j += 2) {
            double *const p0 = a + 2 * j;
            double *const p1 = p0 + 2 * bit;
            const __m256d v0 = _mm256_loadu_pd(p0), v1 = _mm256_loadu_pd(p1);
            _mm256_storeu_pd(p0, _mm256_fmadd_pd(r1, v1, _mm256_mul_pd(r0, v0)));
            _mm256_storeu_pd(p1, _mm256_fmadd_pd(r3, v1, _mm256_mul_pd(r2, v0)));
        }
    }
}

__attribute__((target("avx2,fma"))) inline void
multiply_diagonal_small_avx2(cplx<double> *psi, index_t dim, const cplx<double> *d) {
    double *const a = reinterpret_cast<double *>(psi);
    const double *const e = reinterpret_cast<const double *>(d);
    index_t i = 0;
    for (; i + 2 <= dim; i += 2) {
        const __m256d x = _mm256_loadu_pd(a + 2 * i), c = _mm256_loadu_pd(e + 2 * i);
        const __m256d re = _mm256_movedup_pd(c),
                      im = _mm256_permute_pd(c, 15);  // (dr, dr), (di, di)
        _mm256_storeu_pd(a + 2 * i,
                         _mm256_fmaddsub_pd(re, x, _mm256_mul_pd(im, _mm256_permute_pd(x, 5))));
    }
    if (i < dim)
        multiply_diagonal_small_plain(psi + i, dim - i, d + i);
}
#endif

}  // namespace detail

/// psi ← m on qubit q, for a state of psi.size() = 2^k ≥ 2^(q+1) amplitudes (any block of a
/// larger state whose index bits below k are free). Unchecked.
inline void apply_1q_small(std::span<cplx<double>> psi, const Mat2<double> &m, qubit_t q,
                           SimdLevel level = simd_level()) {
#if LUMENOR_SMALL_STATE_X86
    if (level == SimdLevel::avx2)
        return detail::apply_1q_small_avx2(psi.data(), psi.size(), m, q);
    if (level == SimdLevel::sse2)
        return detail::apply_1q_small_sse2(psi.data(), psi.size(), m, q);
#endif
    (void) level;
    apply_1q(psi, m, q);  // the core's own sequential kernel
}

/// psi ← r on qubit q for a real 2×2 r (row-major), as apply_1q_small. The SSE2 level runs
/// the plain loop, which the compiler vectorises as it stands.
inline void apply_real_1q_small(std::span<cplx<double>> psi, const std::array<double, 4> &r,
                                qubit_t q, SimdLevel level = simd_level()) {
#if LUMENOR_SMALL_STATE_X86
    if (level == SimdLevel::avx2)
        return detail::apply_real_1q_small_avx2(psi.data(), psi.size(), r, q);
#endif
    (void) level;
    detail::apply_real_1q_small_plain(psi.data(), psi.size(), r, q);
}

/// psi[i] ← d[i]·psi[i] for every amplitude: a diagonal gate given by its 2^n entries.
inline void multiply_diagonal_small(std::span<cplx<double>> psi, const cplx<double> *d,
                                    SimdLevel level = simd_level()) {
#if LUMENOR_SMALL_STATE_X86
    if (level == SimdLevel::avx2)
        return detail::multiply_diagonal_small_avx2(psi.data(), psi.size(), d);
#endif
    (void) level;
    detail::multiply_diagonal_small_plain(psi.data(), psi.size(), d);
}

/// ⟨X⟩, ⟨Y⟩ and ⟨Z⟩ of every qubit of a state of 2^n amplitudes (n ≥ 1), one pass per qubit.
/// Unchecked.
inline PauliExpectations pauli_expectations_small(std::span<const cplx<double>> psi, qubit_t n,
                                                  SimdLevel level = simd_level()) {
#if LUMENOR_SMALL_STATE_X86
    if (level == SimdLevel::avx2)
        return detail::pauli_expectations_small_avx2(psi.data(), n);
    if (level == SimdLevel::sse2)
        return detail::pauli_expectations_small_sse2(psi.data(), n);
#endif
    (void) level;
    return detail::pauli_expectations_small_plain(psi.data(), n);
}

/// A sequence of CNOTs as the linear map over GF(2) it is on the index bits: x ↦ Mx, so that
/// the state after the gates is new[Mx] = old[x]. The images of the n unit vectors (the
/// columns of M) are kept with a full table of images for states up to `full_table_qubits`
/// and, above, one 256-entry table per byte of the index.
class CnotNetwork {
public:
    static constexpr qubit_t full_table_qubits = 14;

    CnotNetwork() = default;

    /// `gates` are (control, target) pairs in circuit order: distinct qubits below n.
    CnotNetwork(qubit_t n, std::span<const std::pair<qubit_t, qubit_t>> gates)
        : n_(n), columns_(n) {
        for (qubit_t b = 0; b < n; ++b)
            columns_[b] = index_t{1} << b;
        for (auto [c, t] : gates)
            for (auto &v : columns_)
                v ^= ((v >> c) & 1) << t;
        if (n <= full_table_qubits) {
            const index_t dim = index_t{1} << n;
            full_.resize(dim);
            full_[0] = 0;
            for (index_t x = 1; x < dim; ++x)
                full_[x] =
                    full_[x & (x - 1)] ^ static_cast<uint32_t>(columns_[std::countr_zero(x)]);
            return;
        }
        // Each entry is the one without its lowest set bit, plus that bit's column. Bits past the
        // last qubit never occur in an index, so their entries are never read.
        bytes_.resize((n + 7) / 8);
        for (unsigned k = 0; k < bytes_.size(); ++k) {
            auto &tab = bytes_[k];
            tab[0] = 0;
            for (unsigned v = 1; v < 256; ++v) {
                const unsigned b = static_cast<unsigned>(std::countr_zero(v));
                tab[v] = tab[v & (v - 1)] ^ (8 * k + b < n ? columns_[8 * k + b] : 0);
            }
        }
    }

    qubit_t n() const noexcept { return n_; }

    /// Mx for an index x < 2^n.
    index_t image(index_t x) const noexcept {
        if (!full_.empty())
            return full_[x];
        index_t y = 0;
        for (unsigned k = 0; k < bytes_.size(); ++k)
            y ^= bytes_[k][(x >> (8 * k)) & 255];
        return y;
    }

    /// out[Mx] = d[x]·in[x]: a diagonal gate of 2^n entries `d`, then the network, in one pass
    /// over a state with a full table (n ≤ full_table_qubits). Unchecked.
    void apply_after_diagonal(const cplx<double> *in, const cplx<double> *d,
                              cplx<double> *out) const {
        const index_t dim = index_t{1} << n_;
        const uint32_t *t = full_.data();
        const double *a = reinterpret_cast<const double *>(in);
        const double *e = reinterpret_cast<const double *>(d);
        double *o = reinterpret_cast<double *>(out);
        for (index_t x = 0; x < dim; ++x) {
            const double xr = a[2 * x], xi = a[2 * x + 1], dr = e[2 * x], di = e[2 * x + 1];
            o[2 * t[x]] = dr * xr - di * xi;
            o[2 * t[x] + 1] = dr * xi + di * xr;
        }
    }

    /// out[Mx] = in[x] for the 2^n amplitudes of `in`; `out` holds as many and does not overlap.
    template <ForPolicy For = SequentialFor>
    void apply(const cplx<double> *in, cplx<double> *out, const For &par = For{}) const {
        const index_t dim = index_t{1} << n_;
        if (!full_.empty()) {
            const uint32_t *t = full_.data();
            par(dim, [=](index_t lo, index_t hi) {
                for (index_t x = lo; x < hi; ++x)
                    out[t[x]] = in[x];
            });
            return;
        }
        const auto *tab = bytes_.data();
        const unsigned chunks = static_cast<unsigned>(bytes_.size());
        par(dim, [=](index_t lo, index_t hi) {
            for (index_t x = lo; x < hi; ++x) {
                index_t y = 0;
                for (unsigned k = 0; k < chunks; ++k)
                    y ^= tab[k][(x >> (8 * k)) & 255];
                out[y] = in[x];
            }
        });
    }

private:
    qubit_t n_ = 0;
    std::vector<index_t> columns_;
    std::vector<uint32_t> full_;
    std::vector<std::array<index_t, 256>> bytes_;
};

/// Reference for CnotNetwork: each CNOT in turn, swapping the target pair wherever the
/// control is set.
inline void cnot_network_basic(std::span<cplx<double>> psi,
                               std::span<const std::pair<qubit_t, qubit_t>> gates) {
    for (auto [c, t] : gates) {
        const index_t cbit = index_t{1} << c, tbit = index_t{1} << t;
        for (index_t i = 0; i < psi.size(); ++i)
            if ((i & cbit) && !(i & tbit))
                std::swap(psi[i], psi[i | tbit]);
    }
}

}  // namespace lumenor::core::kernels
