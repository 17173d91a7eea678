// Small Python idioms that modules use everywhere, each written once with one meaning:
//
//   nb::object v = kit::optional_attr(obj, "controls");   // invalid when absent (AttributeError)
//   if (kit::has_attr(obj, "keys")) ...                   // hasattr(obj, "keys")
//   nb::object shape = kit::attr_or(x, "shape", nb::none());   // getattr(x, "shape", None)
//   if (kit::truthy(flag)) ...                            // bool(flag)
//   auto [a, b] = kit::unpack<2>(pair);                   // a, b = pair
//   double t = kit::wall_clock();                         // time.time()
//   kit::Buffer view(array, PyBUF_C_CONTIGUOUS);          // released on every path
//
// "Absent" means AttributeError and nothing else, as for Python's getattr with a default and
// hasattr: a property that raises any other error passes that error on.
#pragma once

#include "lumenor/kit/python.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace lumenor::kit {

// ---------------------------------------------------------------------------------------------
// Attributes

/// `getattr(obj, name)`, or an invalid object when that raises AttributeError; any other error
/// (a property that raises, a `__getattr__` that fails otherwise) passes through.
nb::object optional_attr(nb::handle obj, PyObject *name);
nb::object optional_attr(nb::handle obj, const char *name);

/// `hasattr(obj, name)`: false on AttributeError, any other error raised.
inline bool has_attr(nb::handle obj, PyObject *name) { return optional_attr(obj, name).is_valid(); }
inline bool has_attr(nb::handle obj, const char *name) {
    return optional_attr(obj, name).is_valid();
}

/// `getattr(obj, name, fallback)`: the fallback on AttributeError only.
inline nb::object attr_or(nb::handle obj, PyObject *name, nb::handle fallback) {
    nb::object v = optional_attr(obj, name);
    return v.is_valid() ? v : nb::borrow(fallback);
}
inline nb::object attr_or(nb::handle obj, const char *name, nb::handle fallback) {
    nb::object v = optional_attr(obj, name);
    return v.is_valid() ? v : nb::borrow(fallback);
}

// ---------------------------------------------------------------------------------------------
// Truth

/// `bool(v)`: the errors of a `__bool__` or `__len__` pass through.
inline bool truthy(nb::handle v) { return check(PyObject_IsTrue(v.ptr())) == 1; }

// ---------------------------------------------------------------------------------------------
// Unpacking

/// How too few values are told: the interpreter's "not enough values to unpack (expected 2,
/// got 1)", or the older "need more than 1 value to unpack" that some messages keep.
enum class FewerValues { current, older };

/// `a, b, ... = iterable` for `n` targets, with the interpreter's errors: TypeError "cannot
/// unpack non-iterable int object", ValueError "not enough values to unpack (expected 2, got
/// 1)" and "too many values to unpack (expected 2)"; an iterator's own error as it is. A list
/// or tuple is read by its size; any other iterable is read one value past `n`, as the
/// interpreter reads it.
std::vector<nb::object> unpack(nb::handle iterable, size_t n,
                               FewerValues fewer = FewerValues::current);

namespace detail {
/// The values of `unpack` into `out[0..n)`.
void unpack_into(nb::handle iterable, nb::object *out, size_t n, FewerValues fewer);
}  // namespace detail

/// `unpack` for a count known when compiling: `auto [a, b] = kit::unpack<2>(pair);`.
template <size_t N>
std::array<nb::object, N> unpack(nb::handle iterable, FewerValues fewer = FewerValues::current) {
    std::array<nb::object, N> out;
    detail::unpack_into(iterable, out.data(), N, fewer);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Wall clock

/// `time.time()`, looked up on the `time` module at each call (so that a test that patches
/// `time.time` sets the clock), as the interpreter returns it.
nb::object wall_clock_object();

/// `time.time()` as a float (see `wall_clock_object`).
double wall_clock();

// ---------------------------------------------------------------------------------------------
// Buffers

/// A `Py_buffer` held for a scope and released when the scope ends, on every path. It stays
/// where it is made (a buffer's shape may point into itself), so it is neither copied nor moved.
///
///     kit::Buffer view(array, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);   // the exporter's error raised
///     kit::Buffer maybe;
///     if (maybe.try_acquire(row, PyBUF_C_CONTIGUOUS)) ...           // false: no such buffer
class Buffer {
public:
    Buffer() = default;
    /// The buffer of `obj`; the interpreter's error when it offers none with these flags.
    Buffer(nb::handle obj, int flags);
    ~Buffer() { release(); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    /// Takes the buffer of `obj`; false, with the error cleared, when it offers none with these
    /// flags (an ordinary error); an error that is not ordinary (KeyboardInterrupt) raised.
    /// Any buffer held before is released first.
    bool try_acquire(nb::handle obj, int flags);
    /// Releases the buffer now (nothing when none is held).
    void release() {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&view_);
        }
    }

    explicit operator bool() const { return held_; }
    Py_buffer &view() { return view_; }
    const Py_buffer &view() const { return view_; }
    void *data() const { return view_.buf; }
    Py_ssize_t size_bytes() const { return view_.len; }
    /// The item format without a native little-endian prefix ("@", "=" or "<" on a
    /// little-endian machine): "d" for float64; "B" when the exporter gave none.
    std::string_view format() const;

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace lumenor::kit
