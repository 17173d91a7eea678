// Typed exceptions thrown by the numerical core and the precondition macros that raise them.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace lumenor::core {

/// Base of every exception the core throws.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A caller passed a bad value: a qubit out of range, duplicate qubits, a malformed string.
class InvalidArgument : public Error {
public:
    using Error::Error;
};

/// Sizes that must agree do not: amplitude count, matrix entries, operand shapes.
class DimensionMismatch : public InvalidArgument {
public:
    using InvalidArgument::InvalidArgument;
};

}  // namespace lumenor::core

/// Throws `ExcType(message)` unless `cond` holds. `message` is a stream expression,
/// e.g. `"qubit " << q << " out of range for " << n << " qubits"`; it is only evaluated on failure.
#define LUMENOR_CORE_CHECK(cond, ExcType, message)                                                 \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            std::ostringstream lumenor_core_check_stream_;                                         \
            lumenor_core_check_stream_ << message;                                                 \
            throw ExcType(lumenor_core_check_stream_.str());                                       \
        }                                                                                          \
    } while (false)

/// Precondition on a value: throws lumenor::core::InvalidArgument.
#define LUMENOR_CORE_CHECK_ARG(cond, message)                                                      \
    LUMENOR_CORE_CHECK(cond, ::lumenor::core::InvalidArgument, message)

/// Precondition on a size: throws lumenor::core::DimensionMismatch.
#define LUMENOR_CORE_CHECK_DIM(cond, message)                                                      \
    LUMENOR_CORE_CHECK(cond, ::lumenor::core::DimensionMismatch, message)

/// Unconditionally throws `ExcType(message)`.
#define LUMENOR_CORE_FAIL(ExcType, message) LUMENOR_CORE_CHECK(false, ExcType, message)
