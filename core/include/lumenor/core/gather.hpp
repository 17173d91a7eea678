// Row gathers of row-major byte arrays: out row i is in row index[i], for shuffles and splits.
#pragma once

#include <cstdint>
#include <cstring>

#include "lumenor/core/parallel.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// Plain reference: row i of `out` (each row `row_bytes` long) is row `index[i]` of `in`.
/// Indices are not checked.
inline void gather_rows_basic(const void *in, std::size_t row_bytes, const int64_t *index,
                              index_t count, void *out) {
    const auto *src = static_cast<const unsigned char *>(in);
    auto *dst = static_cast<unsigned char *>(out);
    for (index_t i = 0; i < count; ++i)
        for (std::size_t b = 0; b < row_bytes; ++b)
            dst[i * row_bytes + b] = src[index[i] * row_bytes + b];
}

/// The same gather with one copy per row, the rows split by `policy` (rows of one output
/// range are disjoint, so threads never write the same bytes).
template <ForPolicy P = SequentialFor>
void gather_rows(const void *in, std::size_t row_bytes, const int64_t *index, index_t count,
                 void *out, const P &policy = P{}) {
    const auto *src = static_cast<const unsigned char *>(in);
    auto *dst = static_cast<unsigned char *>(out);
    if (row_bytes == 0)
        return;
    policy(count, [&](index_t lo, index_t hi) {
        switch (row_bytes) {
        case 4:
            for (index_t i = lo; i < hi; ++i)
                std::memcpy(dst + i * 4, src + index[i] * 4, 4);
            break;
        case 8:
            for (index_t i = lo; i < hi; ++i)
                std::memcpy(dst + i * 8, src + index[i] * 8, 8);
            break;
        default:
            for (index_t i = lo; i < hi; ++i)
                std::memcpy(dst + i * row_bytes,
                            src + static_cast<std::size_t>(index[i]) * row_bytes, row_bytes);
        }
    });
}

}  // namespace lumenor::core
