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
void set_current_exception() noexcept;

}  // namespace lumenor::kit
