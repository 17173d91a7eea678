// Amplitude arrays between the two qubit orders in use: qubit q as bit q of the index (the
// core's order) and qubit 0 as the most significant bit (PennyLane's and Cirq's order).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// Index `i` of `num_qubits` bits read backwards: bit q moves to bit num_qubits − 1 − q.
inline index_t reverse_index_bits(index_t i, qubit_t num_qubits) {
    index_t out = 0;
    for (qubit_t q = 0; q < num_qubits; ++q, i >>= 1)
        out = (out << 1) | (i & 1);
    return out;
}

/// The amplitudes of a state of `num_qubits` qubits (2^num_qubits of them) with the qubit
/// order reversed: out[reverse(i)] = in[i]. The same call converts either way.
template <typename FP>
std::vector<cplx<FP>> reverse_qubit_order(std::span<const cplx<FP>> in, qubit_t num_qubits) {
    std::vector<cplx<FP>> out(in.size());
    if (num_qubits == 0) {
        out.assign(in.begin(), in.end());
        return out;
    }
    // The reversed index of i + 1 follows from that of i by a carry from the top bit down, so
    // no index is reversed bit by bit.
    const index_t top = index_t{1} << (num_qubits - 1);
    index_t r = 0;
    for (index_t i = 0; i < in.size(); ++i) {
        out[r] = in[i];
        index_t bit = top;
        while (r & bit) {
            r ^= bit;
            bit >>= 1;
        }
        r |= bit;
    }
    return out;
}

/// Reference for reverse_qubit_order: each index reversed on its own.
template <typename FP>
std::vector<cplx<FP>> reverse_qubit_order_basic(std::span<const cplx<FP>> in, qubit_t num_qubits) {
    std::vector<cplx<FP>> out(in.size());
    for (index_t i = 0; i < in.size(); ++i)
        out[reverse_index_bits(i, num_qubits)] = in[i];
    return out;
}

}  // namespace lumenor::core
