// Drawing i.i.d. outcome indices from a discrete distribution in O(dim + shots) time and
// O(shots) extra memory, with a caller-supplied uniform random bit generator.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <random>
#include <ranges>
#include <utility>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

namespace detail {

/// Uniform double in [0, 1). Full-range 64-bit generators use their top 53 bits directly, so
/// results are identical across standard libraries; other generators go through
/// std::generate_canonical, clamped because some implementations can return 1.
template <std::uniform_random_bit_generator URBG>
double uniform01(URBG &rng) {
    using R = typename URBG::result_type;
    if constexpr (URBG::min() == 0 && URBG::max() == std::numeric_limits<std::uint64_t>::max() &&
                  sizeof(R) == 8) {
        return static_cast<double>(rng() >> 11) * 0x1.0p-53;
    } else {
        const double u = std::generate_canonical<double, 53>(rng);
        return u < 1.0 ? u : 0x1.fffffffffffffp-1;
    }
}

/// Samples `shots` indices in [0, count) with probability weight(i) / Σ weight.
///
/// Sorted uniforms are made in O(shots) from normalised partial sums of exponential
/// variates (the order statistics of uniforms), matched against the cumulative weights in a
/// single streaming pass, then put in random order with a Fisher–Yates shuffle so that the
/// returned sequence is i.i.d. An index of zero weight is never returned: its cumulative
/// value equals its predecessor's, which every remaining target already exceeds.
template <std::uniform_random_bit_generator URBG, typename Weight>
std::vector<index_t> sample_weighted(index_t count, Weight &&weight, std::size_t shots, URBG &rng) {
    double total = 0;
    for (index_t i = 0; i < count; ++i) {
        const double w = static_cast<double>(weight(i));
        LUMENOR_CORE_CHECK_ARG(w >= 0 && std::isfinite(w),
                               "weight " << w << " at index " << i
                                         << " is not a finite non-negative number");
        total += w;
    }
    LUMENOR_CORE_CHECK_ARG(std::isfinite(total), "total weight overflows");
    if (shots == 0)
        return {};
    LUMENOR_CORE_CHECK_ARG(total > 0, "cannot sample from a distribution whose total weight is 0");

    std::vector<double> targets(shots);
    double s = 0;
    for (double &t : targets) {
        s += -std::log1p(-uniform01(rng));
        t = s;
    }
    const double scale = total / (s - std::log1p(-uniform01(rng)));
    for (double &t : targets)
        t *= scale;

    std::vector<index_t> out(shots);
    std::size_t k = 0;
    double cum = 0;
    index_t last_positive = 0;
    for (index_t i = 0; i < count && k < shots; ++i) {
        const double w = static_cast<double>(weight(i));
        if (w > 0)
            last_positive = i;
        cum += w;
        while (k < shots && targets[k] < cum)
            out[k++] = i;
    }
    // Rounding can leave targets at the very top (the pass then ran to the end, so
    // last_positive is final); they belong to the last outcome of positive weight.
    for (; k < shots; ++k)
        out[k] = last_positive;

    for (std::size_t i = shots - 1; i > 0; --i) {
        auto j = static_cast<std::size_t>(uniform01(rng) * static_cast<double>(i + 1));
        if (j > i)
            j = i;
        std::swap(out[i], out[j]);
    }
    return out;
}

}  // namespace detail

/// Samples `shots` indices i with probability weights[i] / Σ weights. Weights need not be
/// normalised but must be finite and non-negative with a positive sum.
template <std::ranges::contiguous_range Weights, std::uniform_random_bit_generator URBG>
    requires std::floating_point<std::ranges::range_value_t<Weights>>
std::vector<index_t> sample_from_weights(const Weights &weights, std::size_t shots, URBG &rng) {
    const auto *w = std::ranges::data(weights);
    return detail::sample_weighted(
        static_cast<index_t>(std::ranges::size(weights)), [w](index_t i) { return w[i]; }, shots,
        rng);
}

}  // namespace lumenor::core
