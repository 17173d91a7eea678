// What a simulator hands back, read without copies: tallies of measured 0/1 rows and Z
// expectations of amplitude arrays owned by someone else (a numpy buffer, say).
//
// Row keys: a row of `width` measured bits becomes the integer whose most significant of
// `width` bits is column 0, so ascending keys are ascending bit strings written column 0
// first ("0110" < "1000"). to_bitstring(key, width, BitOrder::qubit0_right) writes that
// string back.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// Widest row that packs into one key.
inline constexpr std::size_t max_row_width = 64;

/// Keys of the `rows` rows of a strided matrix of 0/1 entries (strides counted in elements).
/// Any other entry, or a row wider than max_row_width, is an InvalidArgument.
template <typename T>
std::vector<index_t> pack_rows(const T *data, std::size_t rows, std::size_t width,
                               std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) {
    LUMENOR_CORE_CHECK_ARG(width <= max_row_width,
                           "rows of " << width << " bits do not fit in a key (at most "
                                      << max_row_width << ")");
    std::vector<index_t> keys(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const T *row = data + static_cast<std::ptrdiff_t>(r) * row_stride;
        index_t key = 0;
        // Sum of the bits' own values catches any entry other than 0 and 1 in one test per row.
        index_t bad = 0;
        for (std::size_t c = 0; c < width; ++c) {
            const auto v = static_cast<index_t>(row[static_cast<std::ptrdiff_t>(c) * col_stride]);
            bad |= v >> 1;
            key = (key << 1) | (v & 1);
        }
        if (bad) [[unlikely]] {
            for (std::size_t c = 0; c < width; ++c) {
                const T v = row[static_cast<std::ptrdiff_t>(c) * col_stride];
                LUMENOR_CORE_CHECK_ARG(v == T(0) || v == T(1), "entry " << +v << " at row " << r
                                                                        << ", column " << c
                                                                        << " is not a bit");
            }
        }
        keys[r] = key;
    }
    return keys;
}

/// The distinct keys of `keys` (each below 2^width) in ascending order, with how often each
/// occurs. Keys count into a dense table when it is no larger than twice their number, else
/// they are radix-sorted: O(shots + 2^width) or O(shots · width / 11), never a comparison sort.
inline std::vector<std::pair<index_t, std::size_t>> tally_keys(std::vector<index_t> keys,
                                                               std::size_t width) {
    LUMENOR_CORE_CHECK_ARG(width <= max_row_width,
                           "keys of " << width << " bits (at most " << max_row_width << ")");
    std::vector<std::pair<index_t, std::size_t>> out;
    if (keys.empty())
        return out;
    const index_t table = width < 63 ? index_t{1} << width : 0;
    if (width <= 26 && table <= 2 * static_cast<index_t>(keys.size())) {
        std::vector<std::size_t> counts(table);
        for (index_t k : keys)
            ++counts[k];
        for (index_t k = 0; k < table; ++k)
            if (counts[k])
                out.emplace_back(k, counts[k]);
        return out;
    }
    // LSD radix sort, 11 bits a pass.
    constexpr unsigned digit = 11;
    constexpr std::size_t buckets = std::size_t{1} << digit;
    std::vector<index_t> scratch(keys.size());
    for (std::size_t shift = 0; shift < width; shift += digit) {
        std::array<std::size_t, buckets> offset{};
        for (index_t k : keys)
            ++offset[(k >> shift) & (buckets - 1)];
        std::size_t sum = 0;
        for (auto &o : offset)
            sum += std::exchange(o, sum);
        for (index_t k : keys)
            scratch[offset[(k >> shift) & (buckets - 1)]++] = k;
        keys.swap(scratch);
    }
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && keys[j] == keys[i])
            ++j;
        out.emplace_back(keys[i], j - i);
        i = j;
    }
    return out;
}

/// Σ |a_i|² (-1)^{popcount(i & mask)} over amplitudes held elsewhere: ⟨Z_q⟩ for the mask of
/// qubit q's index bit, whatever bit order the owner of the array uses. Sums run in accum_t.
template <std::floating_point FP, ForPolicy For = SequentialFor>
FP z_parity_expectation(std::span<const cplx<FP>> amps, index_t mask, const For &policy = For{}) {
    const cplx<FP> *a = amps.data();
    const accum_t<FP> s = policy.reduce(
        static_cast<index_t>(amps.size()), accum_t<FP>(0),
        [=](index_t lo, index_t hi) {
            accum_t<FP> plus = 0, minus = 0;
            for (index_t i = lo; i < hi; ++i) {
                const accum_t<FP> v = std::norm(a[i]);
                if (kernels::detail::parity(i & mask)) {
                    minus += v;
                } else {
                    plus += v;
                }
            }
            return plus - minus;
        },
        [](accum_t<FP> x, accum_t<FP> y) { return x + y; });
    return static_cast<FP>(s);
}

/// ⟨Z⟩ of the index bit `bit` when that bit is the most significant one of a contiguous
/// block: the first half of each block of 2^(bit+1) amplitudes counts +, the second half −.
/// Same value as z_parity_expectation with mask 1 << bit, without a test per amplitude.
template <std::floating_point FP, ForPolicy For = SequentialFor>
FP z_expectation_of_bit(std::span<const cplx<FP>> amps, qubit_t bit, const For &policy = For{}) {
    const index_t half = index_t{1} << bit;
    LUMENOR_CORE_CHECK_ARG(bit < 63 && amps.size() >= 2 * half && amps.size() % (2 * half) == 0,
                           "index bit " << bit << " out of range for " << amps.size()
                                        << " amplitudes");
    const cplx<FP> *a = amps.data();
    const accum_t<FP> s = policy.reduce(
        static_cast<index_t>(amps.size()), accum_t<FP>(0),
        [=](index_t lo, index_t hi) {
            accum_t<FP> plus = 0, minus = 0;
            index_t i = lo;
            while (i < hi) {
                // Run of amplitudes with the same value of the bit.
                const bool one = (i >> bit) & 1;
                const index_t run_end = std::min(hi, (i | (half - 1)) + 1);
                accum_t<FP> run = 0;
                for (; i < run_end; ++i)
                    run += std::norm(a[i]);
                (one ? minus : plus) += run;
            }
            return plus - minus;
        },
        [](accum_t<FP> x, accum_t<FP> y) { return x + y; });
    return static_cast<FP>(s);
}

}  // namespace lumenor::core
