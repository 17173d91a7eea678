// Argument validation shared by the state, density-matrix and unitary classes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core::detail {

/// Prints a qubit list as "(0, 2, 1)".
struct QubitListPrinter {
    QubitList qubits;
    // Being a friend defined in the class, it is found through its argument, so a printer can be
    // streamed straight into the error messages below.
    friend std::ostream &operator<<(std::ostream &os, const QubitListPrinter &p) {
        os << '(';
        // The separator precedes every label but the first, so an empty list prints as "()".
        for (std::size_t i = 0; i < p.qubits.size(); ++i)
            os << (i ? ", " : "") << p.qubits[i];
        return os << ')';
    }
};

// `bits_per_qubit` is the number of index bits one qubit takes. DensityMatrix passes 2, for a row
// bit and a column bit, and calls this before it shifts by the qubit count or allocates.
inline void check_num_qubits(qubit_t num_qubits, qubit_t bits_per_qubit) {
    LUMENOR_CORE_CHECK_ARG(num_qubits * bits_per_qubit <= max_index_bits,
                           "num_qubits " << num_qubits << " too large (at most "
                                         << max_index_bits / bits_per_qubit << ")");
}

// Labels run from 0 to num_qubits - 1, so qubit 3 on 3 qubits is rejected.
inline void check_qubit(qubit_t q, qubit_t num_qubits) {
    LUMENOR_CORE_CHECK_ARG(q < num_qubits,
                           "qubit " << q << " out of range for " << num_qubits << " qubits");
}

/// Every qubit in range and no label repeated, within and across both lists.
inline void check_qubits(QubitList qubits, qubit_t num_qubits, QubitList more = {}) {
    // Sorting works on a copy because the caller's order matters: it decides which matrix index
    // bit each target stands for.
    std::vector<qubit_t> all(qubits.begin(), qubits.end());
    all.insert(all.end(), more.begin(), more.end());
    // Range comes before duplicates, so (5, 5) on 3 qubits is reported as out of range.
    for (qubit_t q : all)
        check_qubit(q, num_qubits);
    std::sort(all.begin(), all.end());
    // After sorting, equal labels are neighbours: targets (2, 0) with control (0) become 0, 0, 2,
    // and the lowest repeated label is found.
    const auto dup = std::adjacent_find(all.begin(), all.end());
    if (dup != all.end()) {
        if (more.empty()) {
            LUMENOR_CORE_FAIL(InvalidArgument,
                              "duplicate qubit " << *dup << " in " << QubitListPrinter{qubits});
        } else {
            LUMENOR_CORE_FAIL(InvalidArgument, "duplicate qubit " << *dup << " in controls "
                                                                  << QubitListPrinter{more}
                                                                  << " and targets "
                                                                  << QubitListPrinter{qubits});
        }
    }
}

// Does the work of check_qubits for exactly two labels without building and sorting a vector.
inline void check_distinct_pair(qubit_t q0, qubit_t q1, qubit_t num_qubits) {
    check_qubit(q0, num_qubits);
    check_qubit(q1, num_qubits);
    LUMENOR_CORE_CHECK_ARG(q0 != q1,
                           "duplicate qubit " << q0 << " in (" << q0 << ", " << q1 << ")");
}

/// A matrix on k qubits has 4^k entries.
inline void check_matrix_size(std::size_t entries, std::size_t k) {
    // Must come before the shift: with k at most 16, d is at most 65536 and d * d at most 2^32.
    LUMENOR_CORE_CHECK_ARG(k <= 16, "matrix on " << k << " qubits too large (at most 16)");
    const std::size_t d = std::size_t{1} << k;
    // For k = 2, d is 4 and 16 entries are required; k = 0 requires a single entry.
    LUMENOR_CORE_CHECK_DIM(entries == d * d, "expected " << d * d << " matrix entries (" << d << "x"
                                                         << d << ") for " << k << " qubit"
                                                         << (k == 1 ? "" : "s") << ", got "
                                                         << entries);
}

}  // namespace lumenor::core::detail
