// Conversions between outcome indices and bit strings, and tallies of sampled outcomes.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// Which end of a bit string holds qubit 0.
enum class BitOrder {
    qubit0_left,   ///< character i is qubit i: index 1 on 3 qubits is "100"
    qubit0_right,  ///< character n-1-i is qubit i (Qiskit's order): index 1 on 3 qubits is "001"
};

/// The `num_bits` characters '0'/'1' of `outcome`, whose bit q is qubit q.
inline std::string to_bitstring(index_t outcome, qubit_t num_bits, BitOrder order) {
    LUMENOR_CORE_CHECK_ARG(num_bits <= 64, "bit strings hold at most 64 bits, got " << num_bits);
    LUMENOR_CORE_CHECK_ARG(num_bits == 64 || (outcome >> num_bits) == 0,
                           "outcome " << outcome << " does not fit in " << num_bits << " bits");
    std::string s(num_bits, '0');
    for (qubit_t q = 0; q < num_bits; ++q) {
        if ((outcome >> q) & 1)
            s[order == BitOrder::qubit0_left ? q : num_bits - 1 - q] = '1';
    }
    return s;
}

/// Inverse of to_bitstring: the outcome index of a string of '0'/'1' characters.
inline index_t from_bitstring(std::string_view bits, BitOrder order) {
    const std::size_t n = bits.size();
    LUMENOR_CORE_CHECK_ARG(n <= 64, "bit strings hold at most 64 bits, got " << n);
    index_t outcome = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char ch = bits[i];
        LUMENOR_CORE_CHECK_ARG(ch == '0' || ch == '1', "invalid character '"
                                                           << ch << "' at position " << i
                                                           << " of bit string \"" << bits << "\"");
        const std::size_t q = order == BitOrder::qubit0_left ? i : n - 1 - i;
        if (ch == '1')
            outcome |= index_t{1} << q;
    }
    return outcome;
}

/// Number of occurrences of each distinct outcome, ordered by outcome index.
inline std::map<index_t, std::size_t> count_outcomes(std::span<const index_t> outcomes) {
    std::map<index_t, std::size_t> counts;
    for (index_t o : outcomes)
        ++counts[o];
    return counts;
}

/// The same tallies keyed by bit string (ordered lexicographically by string).
inline std::map<std::string, std::size_t>
counts_to_bitstrings(const std::map<index_t, std::size_t> &counts, qubit_t num_bits,
                     BitOrder order) {
    std::map<std::string, std::size_t> out;
    for (const auto &[outcome, count] : counts)
        out.emplace(to_bitstring(outcome, num_bits, order), count);
    return out;
}

}  // namespace lumenor::core
