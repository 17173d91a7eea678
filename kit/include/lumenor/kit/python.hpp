// Interpreter basics every binding needs: errors, exception objects, cached imports, formatting.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <climits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

/// An interned Python string, created once.
#define LUMENOR_INTERN(text)                                                                       \
    ([]() -> PyObject * {                                                                          \
        static PyObject *s = PyUnicode_InternFromString(text);                                     \
        return s;                                                                                  \
    }())

namespace lumenor::kit {

namespace nb = nanobind;
using namespace nb::literals;

// ---------------------------------------------------------------------------------------------
// Raising

/// Leaves C++ with the exception the interpreter has already set (after a failed C API call).
/// A failure reported without an exception (a bug below us) becomes the interpreter's own
/// SystemError rather than nanobind's abort.
[[noreturn]] void raise_current();

/// Checks a C API result: a null pointer means the interpreter holds an error.
inline PyObject *check(PyObject *result) {
    if (!result)
        raise_current();
    return result;
}
/// Checks a status (`PyObject_IsTrue`, `PyDict_Contains`, `PyObject_SetItem`, ...): below 0
/// means the interpreter holds an error.
inline int check(int status) {
    if (status < 0)
        raise_current();
    return status;
}
/// Checks a size or a hash (`PyObject_Length`, `PySequence_Size`, `PyObject_Hash`, ...) at
/// its full width: a length of 2**31 is a length, not an error.
#if PY_SSIZE_T_MAX > INT_MAX
inline Py_ssize_t check(Py_ssize_t size) {
    if (size < 0)
        raise_current();
    return size;
}
#endif

/// `len(obj)`: the interpreter's errors as they are (a `__len__` that raises, one that
/// returns a negative number or a value past `sys.maxsize`).
inline Py_ssize_t py_len(nb::handle obj) { return check(PyObject_Length(obj.ptr())); }

// ---------------------------------------------------------------------------------------------
// Text between Python and C++
//
// A Python str may hold lone surrogates ("\ud800", the undecodable bytes of a file name), which
// strict UTF-8 cannot carry. Text that only travels through C++ on its way back to Python (a
// message, a repr, a key) is carried as UTF-8 with such surrogates written as their three-byte
// forms (the "surrogatepass" error handler): `utf8_text` reads it, `from_utf8` makes the str
// again, and every kit function that builds text (format, str, repr, raise, the logger) does
// the same. Text that leaves the process (a file, a path, a request body, a native library)
// is encoded with `utf8_strict`, which raises UnicodeEncodeError as `str.encode()` does.

/// The UTF-8 text of a str, lone surrogates passed through (see above).
std::string utf8_text(nb::handle text);

/// The strict UTF-8 encoding of a str: UnicodeEncodeError for lone surrogates, TypeError for
/// anything that is not a str.
std::string utf8_strict(nb::handle text);

/// The str of C++ text made by `utf8_text` (surrogates come back as they were); bytes that
/// are not UTF-8 at all come out as backslash escapes, so this never fails on its input.
nb::str from_utf8(std::string_view text);

/// Sets `type(text)` as the interpreter's exception, the text read as `from_utf8` reads it;
/// for the catch blocks that must not throw.
void set_error_text(PyObject *type, const char *text) noexcept;

// ---------------------------------------------------------------------------------------------
// Raising

/// Sets a Python exception and leaves C++ through nanobind's error type, which every binding
/// layer and the coroutine driver turn back into that exception. The message is C++ text as
/// `from_utf8` reads it.
[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise(nb::handle type, const std::string &message);
[[noreturn]] void raise_type_error(const std::string &m);
[[noreturn]] void raise_value_error(const std::string &m);
[[noreturn]] void raise_runtime_error(const std::string &m);
[[noreturn]] void raise_import_error(const std::string &m);

/// Sets the Python exception that a nanobind builtin exception (nb::value_error, ...) stands for.
void set_builtin_exception(const nb::builtin_exception &e);

// ---------------------------------------------------------------------------------------------
// Exception objects

/// Takes the exception being raised out of the interpreter: a new reference with its traceback
/// attached, or null when none is set.
PyObject *fetch_exception();

/// Raises `exc` in the interpreter; steals the reference.
inline void restore_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject *tb = PyException_GetTraceback(exc);
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc)), exc, tb);
#endif
}

/// Raises `type(message)` chained to `cause`, as `raise type(message) from cause` does.
[[noreturn]] void raise_from(PyObject *type, const std::string &message,
                             const nb::python_error &cause);

/// Raises `type(message)` with `cause` as its context, as a `raise` inside an `except` block.
[[noreturn]] void raise_during(PyObject *type, const std::string &message,
                               const nb::python_error &cause);

/// Holds a Python lock (`threading.Lock`, numpy's bit-generator lock, ...) for a scope. The
/// acquire is the lock's own, which waits with the interpreter lock released; the release
/// keeps an exception that is on its way out.
class LockGuard {
public:
    explicit LockGuard(nb::handle lock);
    ~LockGuard();
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    nb::object lock_;
};

/// True for the errors that code "catching ordinary errors" handles: subclasses of Exception.
/// Cancellation, KeyboardInterrupt, SystemExit and GeneratorExit pass through such handlers.
inline bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

/// The text of an exception as `str(exc)` gives it.
std::string exception_text(const nb::python_error &e);

// ---------------------------------------------------------------------------------------------
// Cached imports

/// A module or attribute imported on first use and kept for the life of the process
/// (`import_cached("asyncio")`, `import_cached("asyncio", "sleep")`). Looked up by the
/// addresses of the two texts first (one entry per call site), by their contents otherwise.
nb::handle import_cached(const char *module, const char *attr = nullptr);

/// Attribute read (a new reference) and write through an interned name, one per call site:
/// `LUMENOR_GET(circuit, "gates")`, `LUMENOR_SET(self, "count", value)`.
#define LUMENOR_GET(obj, name)                                                                     \
    ::nanobind::steal(::lumenor::kit::check(                                                       \
        PyObject_GetAttr(::nanobind::handle(obj).ptr(), LUMENOR_INTERN(name))))
#define LUMENOR_SET(obj, name, value)                                                              \
    ::lumenor::kit::check(PyObject_SetAttr(::nanobind::handle(obj).ptr(), LUMENOR_INTERN(name),    \
                                           ::nanobind::handle(value).ptr()))

// ---------------------------------------------------------------------------------------------
// Text

namespace detail {
/// An argument of `format` as a Python object: C++ text as `from_utf8` reads it, anything
/// else through nanobind.
template <typename T>
nb::object text_arg(T &&value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>)
        return from_utf8(value);
    else if constexpr (std::is_same_v<D, const char *> || std::is_same_v<D, char *>)
        return from_utf8(std::string_view(value));
    else
        return nb::cast(std::forward<T>(value));
}
}  // namespace detail

/// Formats through the interpreter's `str.format`, so that floats, format specs such as `.2f`
/// and `.1%`, lists and dicts come out exactly as Python writes them.
template <typename... Args>
std::string format(const char *spec, Args &&...args) {
    nb::object text = nb::str(spec).attr("format")(detail::text_arg(std::forward<Args>(args))...);
    return utf8_text(text);
}

std::string repr(nb::handle value);

std::string str(nb::handle value);

/// `type(value).__name__`, the name Python's own messages show.
std::string py_type_name(nb::handle value);

}  // namespace lumenor::kit
