// The classical Fisher information of a measured distribution from the derivatives of its
// outcome probabilities: F_ij = Σ_x ∂_i p(x) · ∂_j p(x) / p(x) over the outcomes with p(x) > 0.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "lumenor/core/errors.hpp"

namespace lumenor::core {

/// Adds Σ_x d_x·d_xᵀ / p_x to `fisher` (n × n, row-major) over the outcomes x with p_x > 0.
/// `d` holds the n derivatives of every outcome, outcome by outcome (p.size() × n, row-major).
/// `step()` is called before each row of each outcome's update, so that a caller can stop a
/// long accumulation (it may throw).
template <typename Step>
void add_classical_fisher(std::span<const double> p, std::span<const double> d, std::size_t n,
                          std::span<double> fisher, Step &&step) {
    LUMENOR_CORE_CHECK_DIM(d.size() == p.size() * n, "expected " + std::to_string(p.size() * n) +
                                                         " derivatives, got " +
                                                         std::to_string(d.size()));
    LUMENOR_CORE_CHECK_DIM(fisher.size() == n * n, "expected a matrix of " + std::to_string(n * n) +
                                                       " entries, got " +
                                                       std::to_string(fisher.size()));
    for (std::size_t x = 0; x < p.size(); ++x) {
        const double px = p[x];
        if (!(px > 0.0))
            continue;
        const double *dx = d.data() + x * n;
        for (std::size_t i = 0; i < n; ++i) {
            step();
            const double di = dx[i];
            double *row = fisher.data() + i * n;
            for (std::size_t j = 0; j < n; ++j)
                row[j] += di * dx[j] / px;
        }
    }
}

/// The same without interruption.
inline void add_classical_fisher(std::span<const double> p, std::span<const double> d,
                                 std::size_t n, std::span<double> fisher) {
    add_classical_fisher(p, d, n, fisher, [] {});
}

}  // namespace lumenor::core
