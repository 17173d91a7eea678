// Unchecked gate-application kernels on a flat amplitude array, each optimised kernel beside
// a plain reference (`*_basic`) that it is tested against.
//
// The array holds 2^n amplitudes; bit q of an index is qubit q (qubit 0 least significant).
// Small gate matrices are row-major with the first listed target as their most significant
// bit. Kernels do not validate: callers guarantee that qubits are distinct and < n, and that
// matrices have 4^k entries. The same kernels serve density matrices and full unitaries,
// which are flat arrays over 2n index bits.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <vector>

#include "lumenor/core/parallel.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core::kernels {

namespace detail {

/// Spreads k apart so that index bit `pos` is zero: bits below stay, bits from pos up shift left.
constexpr index_t insert_zero_bit(index_t k, qubit_t pos) noexcept {
    const index_t low = (index_t{1} << pos) - 1;
    return ((k & ~low) << 1) | (k & low);
}

/// insert_zero_bit for each position of an ascending list (later positions are final positions).
constexpr index_t insert_zero_bits(index_t k, const qubit_t *sorted, std::size_t count) noexcept {
    for (std::size_t j = 0; j < count; ++j)
        k = insert_zero_bit(k, sorted[j]);
    return k;
}

/// Parity of the set bits of x, without std::popcount: on baseline x86-64 that becomes a
/// library call per element, while these shifts inline and vectorise.
constexpr index_t parity(index_t x) noexcept {
    x ^= x >> 32;
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    x ^= x >> 2;
    x ^= x >> 1;
    return x & 1;
}

/// One row of a d×d matrix times the vector v.
template <std::floating_point FP>
inline cplx<FP> row_times(const cplx<FP> *row, const cplx<FP> *v, std::size_t d) noexcept {
    FP re = 0, im = 0;
    for (std::size_t c = 0; c < d; ++c) {
        re += row[c].real() * v[c].real() - row[c].imag() * v[c].imag();
        im += row[c].real() * v[c].imag() + row[c].imag() * v[c].real();
    }
    return {re, im};
}

/// Where a (controlled) k-qubit gate touches the index: the ascending positions of all its
/// qubits, the mask of control bits, and the index offset of each small-matrix row.
struct Placement {
    std::array<qubit_t, 64> sorted{};
    std::size_t count = 0;
    index_t control_mask = 0;
    std::vector<index_t> offsets;
};

inline Placement make_placement(QubitList controls, QubitList targets) {
    Placement p;
    for (qubit_t c : controls) {
        p.sorted[p.count++] = c;
        p.control_mask |= index_t{1} << c;
    }
    for (qubit_t t : targets)
        p.sorted[p.count++] = t;
    std::sort(p.sorted.begin(), p.sorted.begin() + static_cast<std::ptrdiff_t>(p.count));
    const std::size_t k = targets.size();
    p.offsets.assign(std::size_t{1} << k, 0);
    for (std::size_t r = 0; r < p.offsets.size(); ++r) {
        for (std::size_t j = 0; j < k; ++j) {
            if ((r >> (k - 1 - j)) & 1)
                p.offsets[r] |= index_t{1} << targets[j];
        }
    }
    return p;
}

template <std::size_t D, std::floating_point FP, ForPolicy For>
void apply_placed_fixed(cplx<FP> *amps, index_t count, std::span<const cplx<FP>> m,
                        const Placement &p, const For &par) {
    FP *const a = reinterpret_cast<FP *>(amps);
    std::array<FP, D * D> mr, mi;
    for (std::size_t e = 0; e < D * D; ++e) {
        mr[e] = m[e].real();
        mi[e] = m[e].imag();
    }
    std::array<index_t, D> off;
    std::copy(p.offsets.begin(), p.offsets.end(), off.begin());
    const auto sorted = p.sorted;
    const std::size_t nsorted = p.count;
    const index_t cmask = p.control_mask;
    par(count, [=, mr_ = mr, mi_ = mi](index_t lo, index_t hi) {
        // Locals, so that stores through `a` cannot alias the coefficients.
        const std::array<FP, D * D> mr = mr_, mi = mi_;
        for (index_t k = lo; k < hi; ++k) {
            const index_t base = insert_zero_bits(k, sorted.data(), nsorted) | cmask;
            std::array<FP, D> xr, xi;
            for (std::size_t r = 0; r < D; ++r) {
                xr[r] = a[2 * (base | off[r])];
                xi[r] = a[2 * (base | off[r]) + 1];
            }
            for (std::size_t r = 0; r < D; ++r) {
                FP re = 0, im = 0;
                for (std::size_t c = 0; c < D; ++c) {
                    re += mr[r * D + c] * xr[c] - mi[r * D + c] * xi[c];
                    im += mr[r * D + c] * xi[c] + mi[r * D + c] * xr[c];
                }
                a[2 * (base | off[r])] = re;
                a[2 * (base | off[r]) + 1] = im;
            }
        }
    });
}

template <std::floating_point FP, ForPolicy For>
void apply_placed_dynamic(cplx<FP> *a, index_t count, std::span<const cplx<FP>> m,
                          const Placement &p, const For &par) {
    const std::size_t d = p.offsets.size();
    const cplx<FP> *mat = m.data();
    par(count, [&, a, d, mat](index_t lo, index_t hi) {
        std::vector<cplx<FP>> v(d);
        for (index_t k = lo; k < hi; ++k) {
            const index_t base = insert_zero_bits(k, p.sorted.data(), p.count) | p.control_mask;
            for (std::size_t r = 0; r < d; ++r)
                v[r] = a[base | p.offsets[r]];
            for (std::size_t r = 0; r < d; ++r)
                a[base | p.offsets[r]] = row_times(mat + r * d, v.data(), d);
        }
    });
}

}  // namespace detail

/// psi ← (m on qubit q) psi. Diagonal matrices take a multiply-only path.
template <std::floating_point FP, ForPolicy For = SequentialFor>
void apply_1q(std::span<cplx<FP>> psi, const Mat2<FP> &m, qubit_t q, const For &par = For{}) {
    // Amplitudes are read as interleaved (re, im) pairs, which std::complex guarantees; real
    // arithmetic on them compiles to tighter loops than std::complex operators.
    FP *const a = reinterpret_cast<FP *>(psi.data());
    const index_t bit = index_t{1} << q;
    const index_t pairs = psi.size() / 2;
    const FP ar = m[0].real(), ai = m[0].imag(), br = m[1].real(), bi = m[1].imag();
    const FP cr = m[2].real(), ci = m[2].imag(), dr = m[3].real(), di = m[3].imag();
    // Each body copies its coefficients into locals first: stores through `a` could otherwise
    // alias the closure's own FP members, forcing a reload of every coefficient per iteration.
    if (m[1] == cplx<FP>(0) && m[2] == cplx<FP>(0)) {
        par(pairs, [=, coef = std::array<FP, 4>{ar, ai, dr, di}](index_t lo, index_t hi) {
            const auto [ar, ai, dr, di] = coef;
            for (index_t k = lo; k < hi; ++k) {
                FP *const p0 = a + 2 * detail::insert_zero_bit(k, q);
                FP *const p1 = p0 + 2 * bit;
                const FP x0r = p0[0], x0i = p0[1], x1r = p1[0], x1i = p1[1];
                p0[0] = ar * x0r - ai * x0i;
                p0[1] = ar * x0i + ai * x0r;
                p1[0] = dr * x1r - di * x1i;
                p1[1] = dr * x1i + di * x1r;
            }
        });
        return;
    }
    par(pairs,
        [=, coef = std::array<FP, 8>{ar, ai, br, bi, cr, ci, dr, di}](index_t lo, index_t hi) {
            const auto [ar, ai, br, bi, cr, ci, dr, di] = coef;
            for (index_t k = lo; k < hi; ++k) {
                FP *const p0 = a + 2 * detail::insert_zero_bit(k, q);
                FP *const p1 = p0 + 2 * bit;
                const FP x0r = p0[0], x0i = p0[1], x1r = p1[0], x1i = p1[1];
                p0[0] = ar * x0r - ai * x0i + br * x1r - bi * x1i;
                p0[1] = ar * x0i + ai * x0r + br * x1i + bi * x1r;
                p1[0] = cr * x0r - ci * x0i + dr * x1r - di * x1i;
                p1[1] = cr * x0i + ci * x0r + dr * x1i + di * x1r;
            }
        });
}

/// psi ← (m on the ordered pair (q0, q1)) psi; q0 is the high bit of m's index.
template <std::floating_point FP, ForPolicy For = SequentialFor>
void apply_2q(std::span<cplx<FP>> psi, const Mat4<FP> &m, qubit_t q0, qubit_t q1,
              const For &par = For{}) {
    FP *const a = reinterpret_cast<FP *>(psi.data());
    const qubit_t qlo = std::min(q0, q1), qhi = std::max(q0, q1);
    const index_t b0 = index_t{1} << q0, b1 = index_t{1} << q1;
    std::array<FP, 16> mr, mi;
    for (std::size_t e = 0; e < 16; ++e) {
        mr[e] = m[e].real();
        mi[e] = m[e].imag();
    }
    par(psi.size() / 4, [=, mr_ = mr, mi_ = mi](index_t lo, index_t hi) {
        const std::array<FP, 16> mr = mr_, mi = mi_;  // locals: see apply_1q
        for (index_t k = lo; k < hi; ++k) {
            const index_t i0 = detail::insert_zero_bit(detail::insert_zero_bit(k, qlo), qhi);
            FP *const p[4] = {a + 2 * i0, a + 2 * (i0 | b1), a + 2 * (i0 | b0),
                              a + 2 * (i0 | b0 | b1)};
            const FP xr[4] = {p[0][0], p[1][0], p[2][0], p[3][0]};
            const FP xi[4] = {p[0][1], p[1][1], p[2][1], p[3][1]};
            for (std::size_t r = 0; r < 4; ++r) {
                FP re = 0, im = 0;
                for (std::size_t c = 0; c < 4; ++c) {
                    re += mr[4 * r + c] * xr[c] - mi[4 * r + c] * xi[c];
                    im += mr[4 * r + c] * xi[c] + mi[4 * r + c] * xr[c];
                }
                p[r][0] = re;
                p[r][1] = im;
            }
        }
    });
}

/// psi ← m applied to `targets` on the subspace where every qubit in `controls` is 1.
/// `controls` may be empty; `m` has 4^k entries for k = targets.size().
template <std::floating_point FP, ForPolicy For = SequentialFor>
void apply_controlled(std::span<cplx<FP>> psi, std::span<const cplx<FP>> m, QubitList controls,
                      QubitList targets, const For &par = For{}) {
    const detail::Placement p = detail::make_placement(controls, targets);
    const index_t count = psi.size() >> p.count;
    switch (targets.size()) {
    case 1:
        return detail::apply_placed_fixed<2>(psi.data(), count, m, p, par);
    case 2:
        return detail::apply_placed_fixed<4>(psi.data(), count, m, p, par);
    case 3:
        return detail::apply_placed_fixed<8>(psi.data(), count, m, p, par);
    default:
        return detail::apply_placed_dynamic(psi.data(), count, m, p, par);
    }
}

/// psi ← (m on the ordered `targets`) psi, dispatching to the 1- and 2-qubit kernels.
template <std::floating_point FP, ForPolicy For = SequentialFor>
void apply_matrix(std::span<cplx<FP>> psi, std::span<const cplx<FP>> m, QubitList targets,
                  const For &par = For{}) {
    if (targets.size() == 1) {
        Mat2<FP> m2;
        std::copy(m.begin(), m.end(), m2.begin());
        return apply_1q(psi, m2, targets[0], par);
    }
    if (targets.size() == 2) {
        Mat4<FP> m4;
        std::copy(m.begin(), m.end(), m4.begin());
        return apply_2q(psi, m4, targets[0], targets[1], par);
    }
    apply_controlled(psi, m, {}, targets, par);
}

/// Reference for apply_1q: visits every index and updates the pair from its 0 member.
template <std::floating_point FP>
void apply_1q_basic(std::span<cplx<FP>> psi, const Mat2<FP> &m, qubit_t q) {
    const index_t bit = index_t{1} << q;
    for (index_t i = 0; i < psi.size(); ++i) {
        if (i & bit)
            continue;
        const cplx<FP> v0 = psi[i], v1 = psi[i | bit];
        psi[i] = m[0] * v0 + m[1] * v1;
        psi[i | bit] = m[2] * v0 + m[3] * v1;
    }
}

/// Reference for apply_2q.
template <std::floating_point FP>
void apply_2q_basic(std::span<cplx<FP>> psi, const Mat4<FP> &m, qubit_t q0, qubit_t q1) {
    const index_t b0 = index_t{1} << q0, b1 = index_t{1} << q1;
    for (index_t i = 0; i < psi.size(); ++i) {
        if (i & (b0 | b1))
            continue;
        const index_t idx[4] = {i, i | b1, i | b0, i | b0 | b1};
        const cplx<FP> v[4] = {psi[idx[0]], psi[idx[1]], psi[idx[2]], psi[idx[3]]};
        for (std::size_t r = 0; r < 4; ++r) {
            psi[idx[r]] =
                m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2] + m[4 * r + 3] * v[3];
        }
    }
}

/// Reference for apply_controlled: computes each output amplitude as a matrix row times the
/// amplitudes that differ from it only in the target bits.
template <std::floating_point FP>
void apply_controlled_basic(std::span<cplx<FP>> psi, std::span<const cplx<FP>> m,
                            QubitList controls, QubitList targets) {
    const std::size_t k = targets.size();
    const std::size_t d = std::size_t{1} << k;
    index_t cmask = 0, tmask = 0;
    for (qubit_t c : controls)
        cmask |= index_t{1} << c;
    for (qubit_t t : targets)
        tmask |= index_t{1} << t;
    std::vector<cplx<FP>> out(psi.begin(), psi.end());
    for (index_t i = 0; i < psi.size(); ++i) {
        if ((i & cmask) != cmask)
            continue;
        std::size_t r = 0;
        for (std::size_t j = 0; j < k; ++j)
            r |= static_cast<std::size_t>((i >> targets[j]) & 1) << (k - 1 - j);
        cplx<FP> acc(0);
        for (std::size_t c = 0; c < d; ++c) {
            index_t src = i & ~tmask;
            for (std::size_t j = 0; j < k; ++j)
                src |= static_cast<index_t>((c >> (k - 1 - j)) & 1) << targets[j];
            acc += m[r * d + c] * psi[src];
        }
        out[i] = acc;
    }
    std::copy(out.begin(), out.end(), psi.begin());
}

/// Reference for apply_matrix.
template <std::floating_point FP>
void apply_matrix_basic(std::span<cplx<FP>> psi, std::span<const cplx<FP>> m, QubitList targets) {
    apply_controlled_basic(psi, m, {}, targets);
}

}  // namespace lumenor::core::kernels
