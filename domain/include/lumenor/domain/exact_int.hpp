// Reading qubit indices and counts in hot loops: an exact int as an int64, without running any
// Python code (no __index__, no __int__), so that it may be read through a borrowed reference.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace lumenor::domain {

/// The value of `v` when it is an exact int within int64; nothing otherwise (a subclass, another
/// type, or a value out of range), with no error left set. Ints of one digit, every qubit index
/// in practice, are read in place.
inline std::optional<int64_t> exact_int64(PyObject *v) {
    if (!PyLong_CheckExact(v))
        return std::nullopt;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact((PyLongObject *) v))
        return (int64_t) PyUnstable_Long_CompactValue((PyLongObject *) v);
#else
    const Py_ssize_t digits = Py_SIZE(v);
    if (digits >= -1 && digits <= 1) {
        const int64_t d = digits ? (int64_t) ((PyLongObject *) v)->ob_digit[0] : 0;
        return digits < 0 ? -d : d;
    }
#endif
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return (int64_t) x;
}

}  // namespace lumenor::domain
