// The one translation of C++ exceptions into Python exceptions.
#pragma once

#include "lumenor/core/errors.hpp"
#include "lumenor/kit/python.hpp"

#include <new>
#include <stdexcept>

namespace lumenor::kit {

/// Sets the Python exception for the C++ exception being handled; call it inside a catch
/// block. A Python error travelling as nb::python_error comes back as itself.
///
/// | C++                                  | Python                 |
/// |--------------------------------------|------------------------|
/// | nb::python_error                     | the exception it holds |
/// | nb::value_error, nb::type_error, ... | ValueError, TypeError, ...|
/// | core::InvalidArgument (and subtypes) | ValueError             |
/// | core::Error                          | RuntimeError           |
/// | std::bad_alloc, std::length_error    | MemoryError            |
/// | any other std::exception             | RuntimeError           |
inline void set_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        set_builtin_exception(e);
    } catch (const core::InvalidArgument &e) {
        set_error_text(PyExc_ValueError, e.what());
    } catch (const core::Error &e) {
        set_error_text(PyExc_RuntimeError, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::length_error &) {
        // A container asked for more than it can ever hold: what Python says of `[0] * n`.
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        set_error_text(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

} // namespace lumenor::kit
