// What the native suites that work on the Python API share: one embedded interpreter for the
// whole run (started before the first test, finalised after the last, by embedded_python.cpp),
// a namespace per test for Python code, and the exception a call raised as type and text.
#pragma once

#include "lumenor/kit/prelude.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace lumenor::testing {

namespace nb = nanobind;

/// The module the suite runs as (what `kit::this_module()` returns): kit functions and classes
/// made by a test live there.
nb::handle suite_module();

/// A fresh namespace for Python code, with builtins and `__name__` "probe".
nb::dict fresh_namespace();

/// Runs statements in `ns`; a Python error comes out as nb::python_error.
void exec(const std::string &code, nb::handle ns);

/// Evaluates an expression in `ns`.
nb::object eval(const std::string &expr, nb::handle ns);

/// An exception as a test compares it: the name of its type and `str(exc)`. Both empty when
/// nothing was raised.
struct Raised {
    std::string type, message;
    bool operator==(const Raised &) const = default;
};

inline void PrintTo(const Raised &r, std::ostream *os) {
    if (r.type.empty())
        *os << "(nothing raised)";
    else
        *os << r.type << ": " << r.message;
}

/// The exception `exc` (an exception object) as a Raised.
Raised describe(nb::handle exc);

/// What `f()` raises as a Python error (nothing when it returns); the error is cleared.
template <typename F>
Raised raised_by(F &&f) {
    try {
        std::forward<F>(f)();
    } catch (nb::python_error &e) {
        return describe(e.value());
    }
    return {};
}

/// What the Python statements raise when run in `ns`.
inline Raised raised_by_code(const std::string &code, nb::handle ns) {
    return raised_by([&] { exec(code, ns); });
}

/// A test with a namespace of its own; it fails when a test leaves an error set.
class PythonTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(PyErr_Occurred(), nullptr) << "a Python error was left set";
        PyErr_Clear();
    }

    nb::dict ns = fresh_namespace();
};

}  // namespace lumenor::testing
