// Raising, text between Python and C++, exception objects, cached imports, the translation
// of C++ exceptions and the walks over Python containers.
#include "lumenor/kit/python.hpp"
#include "lumenor/kit/errors.hpp"
#include "lumenor/kit/threads.hpp"
#include "lumenor/kit/walk.hpp"

namespace lumenor::kit {

// Turns the pending Python error into a C++ exception. python_error needs an error to take over,
// so a SystemError is set when a call failed without leaving one.
[[noreturn]] void raise_current() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

// Also accepts lone surrogates, which strict UTF-8 refuses: U+D800 comes out as the bytes ED A0
// 80. from_utf8 turns them back into the same character. The length is passed along, so embedded
// null characters survive.
std::string utf8_text(nb::handle text) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (p)
        return std::string(p, (size_t) n);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        raise_current();
    PyErr_Clear();
    nb::object bytes =
        nb::steal(check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass")));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr()));
}

// Unlike utf8_text, a lone surrogate raises UnicodeEncodeError here.
std::string utf8_strict(nb::handle text) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p)
        raise_current();
    return std::string(p, (size_t) n);
}

// Bytes that are not UTF-8 do not raise: the second decoding writes them as escapes, so a byte FF
// becomes the four characters \xff.
nb::str from_utf8(std::string_view text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t) text.size(), "surrogatepass");
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
            raise_current();
        PyErr_Clear();
        s = check(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t) text.size(), "backslashreplace"));
    }
    return nb::steal<nb::str>(s);
}

// Does the work of from_utf8 without throwing, since it runs inside a noexcept exception handler.
// Text after a null character is not seen.
void set_error_text(PyObject *type, const char *text) noexcept {
    size_t n = std::char_traits<char>::length(text);
    PyObject *s = PyUnicode_DecodeUTF8(text, (Py_ssize_t) n, "surrogatepass");
    if (!s) {
        PyErr_Clear();
        s = PyUnicode_DecodeUTF8(text, (Py_ssize_t) n, "backslashreplace");
        if (!s)
            return;  // no memory: the MemoryError stays set
    }
    PyErr_SetObject(type, s);
    Py_DECREF(s);
}

// The text is converted before the error is set, so a failed conversion throws its own error and
// not this one.
[[noreturn]] void raise(PyObject *type, const std::string &message) {
    nb::str text = from_utf8(message);
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise(nb::handle type, const std::string &message) { raise(type.ptr(), message); }

[[noreturn]] void raise_type_error(const std::string &m) { raise(PyExc_TypeError, m); }

[[noreturn]] void raise_value_error(const std::string &m) { raise(PyExc_ValueError, m); }

[[noreturn]] void raise_runtime_error(const std::string &m) { raise(PyExc_RuntimeError, m); }

[[noreturn]] void raise_import_error(const std::string &m) { raise(PyExc_ImportError, m); }

void set_builtin_exception(const nb::builtin_exception &e) {
    // Kinds without a case of their own below end up as RuntimeError.
    PyObject *type = PyExc_RuntimeError;
    switch (e.type()) {
    case nb::exception_type::value_error:
        type = PyExc_ValueError;
        break;
    case nb::exception_type::type_error:
        type = PyExc_TypeError;
        break;
    case nb::exception_type::key_error:
        type = PyExc_KeyError;
        break;
    case nb::exception_type::index_error:
        type = PyExc_IndexError;
        break;
    case nb::exception_type::attribute_error:
        type = PyExc_AttributeError;
        break;
    case nb::exception_type::stop_iteration:
        type = PyExc_StopIteration;
        break;
    case nb::exception_type::buffer_error:
        type = PyExc_BufferError;
        break;
    case nb::exception_type::import_error:
        type = PyExc_ImportError;
        break;
    default:
        break;
    }
    set_error_text(type, e.what());
}

// Takes the pending exception out of the interpreter and leaves none set. The caller owns the
// result, which is null when nothing was pending.
PyObject *fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type)
        return nullptr;
    // Before 3.12 the error may still be a bare type and value, with the traceback apart.
    // Normalising makes a real exception object, and the traceback is attached to it so that it is
    // not lost.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Works like Python's "raise X from Y". The exception is set and fetched at once to get an object
// on which cause and context can be stored, then set again for python_error to take over.
[[noreturn]] void raise_from(PyObject *type, const std::string &message,
                             const nb::python_error &cause) {
    PyErr_SetObject(type, from_utf8(message).ptr());
    PyObject *exc = fetch_exception();
    PyException_SetCause(exc, Py_NewRef(cause.value().ptr()));
    PyException_SetContext(exc, Py_NewRef(cause.value().ptr()));
    restore_exception(exc);
    throw nb::python_error();
}

// Sets the context alone, like a raise inside an except block: the traceback says that the error
// occurred while the other was being handled, not because of it.
[[noreturn]] void raise_during(PyObject *type, const std::string &message,
                               const nb::python_error &cause) {
    PyErr_SetObject(type, from_utf8(message).ptr());
    PyObject *exc = fetch_exception();
    PyException_SetContext(exc, Py_NewRef(cause.value().ptr()));
    restore_exception(exc);
    throw nb::python_error();
}

// A __str__ that itself fails must not hide the original problem, so its error is dropped for a
// fixed text.
std::string exception_text(const nb::python_error &e) {
    nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
    if (!text.is_valid()) {
        PyErr_Clear();
        return "<unprintable exception>";
    }
    return utf8_text(text);
}

// Returns a borrowed handle to a module, or to an attribute of one, that the cache keeps alive.
// The fast lookup compares addresses, not text, so pass string literals: a buffer reused for
// another name would get the earlier entry.
nb::handle import_cached(const char *module, const char *attr) {
    struct PointerHash {
        size_t operator()(const std::pair<const char *, const char *> &k) const noexcept {
            return std::hash<const void *>()(k.first) * 31 + std::hash<const void *>()(k.second);
        }
    };
    static std::unordered_map<std::pair<const char *, const char *>, PyObject *, PointerHash>
        by_address;
    static std::map<std::pair<std::string, std::string>, PyObject *> by_text;
    auto fast = by_address.find({module, attr});
    if (fast != by_address.end())
        return fast->second;
    // The same literal may have different addresses in different source files. The lookup by text
    // lets them share one object, and the new address is then added to the fast map.
    auto key = std::make_pair(std::string(module), std::string(attr ? attr : ""));
    auto it = by_text.find(key);
    PyObject *value;
    if (it != by_text.end()) {
        value = it->second;
    } else {
        // When the import or the attribute fails, this throws before either map is touched, so a
        // later call tries again.
        nb::object imported = nb::module_::import_(module);
        if (attr)
            imported = imported.attr(attr);
        value = imported.release().ptr();  // kept alive for the process
        by_text.emplace(std::move(key), value);
    }
    by_address.emplace(std::make_pair(module, attr), value);
    return value;
}

std::string repr(nb::handle value) {
    nb::object text = nb::steal(check(PyObject_Repr(value.ptr())));
    return utf8_text(text);
}

std::string str(nb::handle value) {
    nb::object text = nb::steal(check(PyObject_Str(value.ptr())));
    return utf8_text(text);
}

// Gives the bare class name without its module, such as "OrderedDict".
std::string py_type_name(nb::handle value) {
    nb::object name = nb::steal(check(PyType_GetName(Py_TYPE(value.ptr()))));
    return utf8_text(name);
}

// Call this only from within a catch block: the bare throw rethrows the exception being handled,
// and without one the program terminates. The specific handlers must stay above std::exception,
// which would otherwise take bad_alloc and length_error and report them as RuntimeError.
void set_current_exception() noexcept {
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
    } catch (ThreadExit &) {
        // The interpreter is ending this thread, which holds no thread state now: nothing may be
        // set, and the unwind may not be dropped. The thread stops here for good.
        park_thread();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Copies the items as owned references, so callers can run Python code or change the mapping while
// walking the result.
std::vector<std::pair<nb::object, nb::object>> dict_items(nb::handle mapping) {
    std::vector<std::pair<nb::object, nb::object>> out;
    // Only an exact dict is read directly. A subclass may override items(), so it takes the
    // general path below.
    if (PyDict_CheckExact(mapping.ptr())) {
        out.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr())));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value))
            out.emplace_back(nb::borrow(key), nb::borrow(value));
        return out;
    }
    nb::object items = nb::steal(check(PyMapping_Items(mapping.ptr())));
    Snapshot pairs(items);
    out.reserve(static_cast<size_t>(pairs.size()));
    for (nb::handle pair : pairs) {
        // A pair may be any iterable of two elements, not just a tuple; three elements raise
        // ValueError.
        nb::object seq = nb::steal(check(PySequence_Tuple(pair.ptr())));
        if (PyTuple_GET_SIZE(seq.ptr()) != 2)
            raise_value_error("mapping items() must yield (key, value) pairs");
        out.emplace_back(nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)),
                         nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 1)));
    }
    return out;
}

// Accepts any iterable of exactly two elements: the list [1, 2] gives 1 and 2, and so does the
// string "ab" with "a" and "b".
std::pair<nb::object, nb::object> pair_of(nb::handle item) {
    nb::object seq = nb::steal(check(PySequence_Tuple(item.ptr())));
    if (PyTuple_GET_SIZE(seq.ptr()) != 2)
        raise_value_error("expected a (key, value) pair");
    return {nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 1))};
}

// Calls the Python lock's own acquire(). If that raises, the constructor throws, the destructor
// does not run, and release() is not called for a lock that was not taken.
LockGuard::LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) {
    nb::object r =
        nb::steal(check(PyObject_CallMethodNoArgs(lock_.ptr(), LUMENOR_INTERN("acquire"))));
}

LockGuard::~LockGuard() {
    // A pending error is set aside first, because release() may run Python code, which must not
    // start with an error set. It is put back at the end.
    PyObject *saved = fetch_exception();
    PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), LUMENOR_INTERN("release"));
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock_.ptr());
    if (saved)
        restore_exception(saved);
}

}  // namespace lumenor::kit
