// The register of a tomography reconstruction: its qubit count, checked as both modules check it.
#pragma once

#include "lumenor/kit/kit.hpp"

#include <cstdint>
#include <string>

namespace lumenor::tomography {

namespace kit = lumenor::kit;
namespace nb = nanobind;

/// The count `n_obj` of qubits (an int) of a reconstruction whose matrices have sides of
/// 2^(`per_qubit`·n): numpy's own TypeError for a negative count (the side is then a fraction),
/// MemoryError "<what> of n qubits does not fit in memory" past `max_qubits`.
inline unsigned register_qubits(nb::handle n_obj, int64_t max_qubits, const char *what,
                                int per_qubit = 1) {
    const int64_t n = kit::convert::int64_clamped(n_obj);
    if (n < 0) {
        nb::object exponent =
            nb::steal(kit::check(PyNumber_Multiply(nb::int_(per_qubit).ptr(), n_obj.ptr())));
        nb::object side =
            nb::steal(kit::check(PyNumber_Power(nb::int_(2).ptr(), exponent.ptr(), Py_None)));
        kit::import_cached("numpy", "eye")(side);
        kit::raise_type_error("'float' object cannot be interpreted as an integer");
    }
    if (n > max_qubits)
        kit::raise(PyExc_MemoryError, std::string(what) + " of " + std::to_string(n) +
                                          " qubits does not fit in memory");
    return unsigned(n);
}

}  // namespace lumenor::tomography
