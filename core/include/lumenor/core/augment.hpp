// Data-augmentation kernels: random perturbations of batches of state-like vectors and the
// 8-bit conversions around image transforms.
//
// A batch is `rows`×`cols` values, row-major (one sample per row). The random numbers are
// drawn by the caller and passed in; the kernels only apply them, so the results depend on
// the draws alone:
//
//   phase shift   real data: x + s; complex data: x·exp(i·s)        (one shift s per value)
//   noise         x + n on the real part, then, when `renormalise`, each row divided by its
//                 Euclidean norm (a zero norm counts as 1)          (one n per value)
//   rotation      columns 0 and 1 of each row turned by that row's angle a:
//                 (x0, x1) -> (cos a·x0 − sin a·x1, sin a·x0 + cos a·x1)
//
// Each product and sum is rounded as the element-wise array form computes it (complex
// products as (ar·br − ai·bi) + (ar·bi + ai·br)i, division by a real norm as multiplication
// by its reciprocal for complex rows), so results agree with that form to rounding of the
// row norms' summation order.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "lumenor/core/parallel.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core::augment {

/// Which perturbations run and their draws; a null pointer leaves that perturbation out.
struct Draws {
    const double *shifts = nullptr;  ///< rows·cols phase shifts
    const double *noise = nullptr;   ///< rows·cols Gaussian values
    const double *angles = nullptr;  ///< one angle per row
    bool renormalise = false;        ///< divide rows by their norm after the noise
};

namespace detail {

inline void phase(double &x, double s) { x = x + s; }
inline void phase(std::complex<double> &x, double s) {
    const double c = std::cos(s), sn = std::sin(s);
    const double re = x.real(), im = x.imag();
    x = {re * c - im * sn, re * sn + im * c};
}

inline void add_real(double &x, double n) { x = x + n; }
inline void add_real(std::complex<double> &x, double n) { x = {x.real() + n, x.imag()}; }

inline double norm2(double x) { return x * x; }
inline double norm2(const std::complex<double> &x) {
    return x.real() * x.real() + x.imag() * x.imag();
}

inline void divide(double &x, double norm) { x = x / norm; }
inline void divide(std::complex<double> &x, double norm) {
    const double scale = 1.0 / norm;
    x = {x.real() * scale, x.imag() * scale};
}

inline void turn(double &x0, double &x1, double a) {
    const double c = std::cos(a), s = std::sin(a);
    const double a0 = x0, a1 = x1;
    x0 = c * a0 - s * a1;
    x1 = s * a0 + c * a1;
}
inline void turn(std::complex<double> &x0, std::complex<double> &x1, double a) {
    const double c = std::cos(a), s = std::sin(a);
    const std::complex<double> a0 = x0, a1 = x1;
    x0 = {c * a0.real() - s * a1.real(), c * a0.imag() - s * a1.imag()};
    x1 = {s * a0.real() + c * a1.real(), s * a0.imag() + c * a1.imag()};
}

template <typename T>
void perturb_rows(const T *in, T *out, index_t cols, const Draws &d, index_t lo, index_t hi) {
    for (index_t r = lo; r < hi; ++r) {
        const T *x = in + r * cols;
        T *y = out + r * cols;
        const index_t base = r * cols;
        double sum = 0.0;
        for (index_t j = 0; j < cols; ++j) {
            T v = x[j];
            if (d.shifts)
                phase(v, d.shifts[base + j]);
            if (d.noise)
                add_real(v, d.noise[base + j]);
            y[j] = v;
            if (d.renormalise)
                sum += norm2(v);
        }
        if (d.renormalise) {
            double norm = std::sqrt(sum);
            if (norm == 0.0)
                norm = 1.0;
            for (index_t j = 0; j < cols; ++j)
                divide(y[j], norm);
        }
        if (d.angles && cols >= 2)
            turn(y[0], y[1], d.angles[r]);
    }
}

}  // namespace detail

/// Applies the perturbations of `d`, in the order phase shift, noise (and renormalisation),
/// rotation, to `rows`×`cols` values of `in`, writing `out` (which may equal `in`). Rows are
/// only renormalised or rotated when the caller says the batch is a matrix of rows: pass
/// `rows` 1 and the value count as `cols` for flat data, with `renormalise` false and no
/// angles. Rotation needs at least two columns; with fewer it leaves the rows unturned.
template <typename T, ForPolicy For = SequentialFor>
void perturb(const T *in, T *out, index_t rows, index_t cols, const Draws &d,
             const For &loop = {}) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::complex<double>>);
    loop(rows, [&](index_t lo, index_t hi) { detail::perturb_rows(in, out, cols, d, lo, hi); });
}

/// The plain reference of `perturb`: one whole pass per perturbation, as the array form.
template <typename T>
void perturb_basic(const T *in, T *out, index_t rows, index_t cols, const Draws &d) {
    const index_t n = rows * cols;
    std::copy(in, in + n, out);
    if (d.shifts)
        for (index_t i = 0; i < n; ++i)
            detail::phase(out[i], d.shifts[i]);
    if (d.noise) {
        for (index_t i = 0; i < n; ++i)
            detail::add_real(out[i], d.noise[i]);
        if (d.renormalise)
            for (index_t r = 0; r < rows; ++r) {
                double sum = 0.0;
                for (index_t j = 0; j < cols; ++j)
                    sum += detail::norm2(out[r * cols + j]);
                double norm = std::sqrt(sum) == 0.0 ? 1.0 : std::sqrt(sum);
                for (index_t j = 0; j < cols; ++j)
                    detail::divide(out[r * cols + j], norm);
            }
    }
    if (d.angles && cols >= 2)
        for (index_t r = 0; r < rows; ++r)
            detail::turn(out[r * cols], out[r * cols + 1], d.angles[r]);
}

/// The largest of `n` values, or NaN when one is NaN (NaN also for n = 0, which has none).
template <typename T>
double max_value(const T *x, index_t n) {
    if (n == 0)
        return std::numeric_limits<double>::quiet_NaN();
    double m = static_cast<double>(x[0]);
    for (index_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(x[i]);
        if (std::isnan(v))
            return v;
        m = std::max(m, v);
    }
    return m;
}

/// One image as 8-bit values: scaled by 255 first when `scale`, then clipped to [0, 255]
/// and truncated toward zero. The product is formed in the image's own precision (a float
/// image times 255 stays float). Values must not be NaN.
template <typename T>
void to_uint8(const T *x, index_t n, bool scale, std::uint8_t *out) {
    for (index_t i = 0; i < n; ++i) {
        T v = x[i];
        if (scale)
            v = static_cast<T>(v * T(255));
        if constexpr (std::is_floating_point_v<T>) {
            v = std::clamp(v, T(0), T(255));
        } else if constexpr (!std::is_same_v<T, std::uint8_t>) {
            v = std::clamp<T>(v, 0, 255);
        }
        out[i] = static_cast<std::uint8_t>(v);
    }
}

/// 8-bit values as floats in [0, 1]: float(v) / 255 in single precision.
inline void uint8_to_unit(const std::uint8_t *x, index_t n, float *out) {
    for (index_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(x[i]) / 255.0f;
}

}  // namespace lumenor::core::augment
