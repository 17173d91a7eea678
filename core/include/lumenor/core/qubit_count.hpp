// The register that holds a vector: how many qubits a vector of a given length needs, for every
// length a 64-bit integer can carry (no loop that shifts past the width of its integer).
#pragma once

#include "lumenor/core/types.hpp"

#include <bit>
#include <cstdint>
#include <optional>

namespace lumenor::core {

/// ceil(log2(length)): the fewest qubits whose 2^n amplitudes hold `length` values (0 for a
/// length of 0 or 1). Defined for every length; the largest answer is 64.
constexpr unsigned qubits_for_length(std::uint64_t length) noexcept {
    return length <= 1 ? 0u : static_cast<unsigned>(std::bit_width(length - 1));
}

/// The same count when a state of that many qubits can exist at all, that is when its 2^n
/// amplitudes can be indexed (n <= max_index_bits); none for longer vectors.
constexpr std::optional<unsigned> state_qubits_for_length(std::uint64_t length) noexcept {
    const unsigned n = qubits_for_length(length);
    if (n > max_index_bits)
        return std::nullopt;
    return n;
}

}  // namespace lumenor::core
