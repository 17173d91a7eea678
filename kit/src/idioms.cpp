// The small idioms of idioms.hpp: optional attributes, unpacking, the wall clock, buffers.
#include "lumenor/kit/idioms.hpp"

#include <string>

namespace lumenor::kit {

// Returns an invalid (null) object when the attribute is missing, so callers test is_valid()
// instead of catching AttributeError. Any other error raised by the lookup, such as one from a
// property, is thrown.
nb::object optional_attr(nb::handle obj, PyObject *name) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *v = nullptr;
    // The call answers -1 for an error, 0 for a missing attribute with v left null, and 1 for a
    // found one with a new reference in v. Only the first raises here.
    if (PyObject_GetOptionalAttr(obj.ptr(), name, &v) < 0)
        raise_current();
    return nb::steal(v);
#else
    PyObject *v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            raise_current();
        PyErr_Clear();
    }
    return nb::steal(v);
#endif
}

nb::object optional_attr(nb::handle obj, const char *name) {
    nb::object key = nb::steal(check(PyUnicode_FromString(name)));
    return optional_attr(obj, key.ptr());
}

namespace {

// With n = 3 and got = 1, the older wording is "need more than 1 value to unpack"; the other is
// "not enough values to unpack (expected 3, got 1)".
[[noreturn]] void raise_fewer(size_t n, size_t got, FewerValues fewer) {
    if (fewer == FewerValues::older)
        raise_value_error("need more than " + std::to_string(got) +
                          (got == 1 ? " value" : " values") + " to unpack");
    raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                      std::to_string(got) + ")");
}

[[noreturn]] void raise_more(size_t n) {
    raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
}

}  // namespace

namespace detail {

// Fills out[0] to out[n - 1] with owned references, or throws. The caller provides room for n
// objects. On the iterator path, slots filled before a failure keep their values.
void unpack_into(nb::handle iterable, nb::object *out, size_t n, FewerValues fewer) {
    PyObject *o = iterable.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        // Read by size, as the interpreter's own fast path does; the items are taken while no
        // Python code runs.
        const size_t size = (size_t) PySequence_Fast_GET_SIZE(o);
        if (size < n)
            raise_fewer(n, size, fewer);
        if (size > n)
            raise_more(n);
        for (size_t i = 0; i < n; ++i)
            out[i] = nb::borrow(PySequence_Fast_GET_ITEM(o, (Py_ssize_t) i));
        return;
    }
    PyObject *it = PyObject_GetIter(o);
    if (!it) {
        // Only an object that has neither an __iter__ slot nor the sequence protocol gets the
        // "non-iterable" message. A TypeError raised inside an object's own __iter__ is passed on
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o)->tp_iter &&
            !PySequence_Check(o)) {
            PyErr_Clear();
            raise_type_error("cannot unpack non-iterable " + py_type_name(iterable) + " object");
        }
        raise_current();
    }
    nb::object iter = nb::steal(it);
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            // A null from PyIter_Next means either an error or the end of the iterator; only the
            // error indicator tells them apart. At the end, i is the number of values obtained.
            if (PyErr_Occurred())
                raise_current();
            raise_fewer(n, i, fewer);
        }
        out[i] = nb::steal(v);
    }
    // One item past n is requested to detect a surplus, so an endless iterator fails here rather
    // than looping, and that extra item is consumed.
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise_more(n);
    }
    if (PyErr_Occurred())
        raise_current();
}

}  // namespace detail

std::vector<nb::object> unpack(nb::handle iterable, size_t n, FewerValues fewer) {
    std::vector<nb::object> out(n);
    detail::unpack_into(iterable, out.data(), n, fewer);
    return out;
}

nb::object wall_clock_object() {
    // Straight from the module's dictionary (a cache's every store reads the clock), through the
    // attribute protocol when the module is not a plain one or the name is not in it.
    static nb::handle time_module = import_cached("time");
    // The dictionary is cached, but the function is looked up in it on each call, so a replaced
    // time.time takes effect at the next reading.
    static PyObject *names =
        PyModule_Check(time_module.ptr()) ? PyModule_GetDict(time_module.ptr()) : nullptr;
    nb::object clock;
    if (names)
        clock = nb::borrow(PyDict_GetItemWithError(names, LUMENOR_INTERN("time")));
    if (!clock.is_valid()) {
        if (PyErr_Occurred())
            raise_current();
        clock = LUMENOR_GET(time_module, "time");
    }
    return nb::steal(check(PyObject_CallNoArgs(clock.ptr())));
}

double wall_clock() {
    nb::object t = wall_clock_object();
    double d = PyFloat_AsDouble(t.ptr());
    // -1.0 is also a valid float, so it counts as a failure only when an error is set.
    if (d == -1.0 && PyErr_Occurred())
        raise_current();
    return d;
}

Buffer::Buffer(nb::handle obj, int flags) {
    check(PyObject_GetBuffer(obj.ptr(), &view_, flags));
    held_ = true;
}

bool Buffer::try_acquire(nb::handle obj, int flags) {
    // The old view is given up first, because the request below writes into the same view_.
    release();
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags) == 0) {
        held_ = true;
        return true;
    }
    // Errors outside Exception, such as KeyboardInterrupt, are thrown; ordinary ones only mean
    // that no buffer was acquired.
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        raise_current();
    PyErr_Clear();
    return false;
}

// Drops a byte-order prefix that agrees with this machine: "<f" becomes "f" on a little-endian one
// and stays "<f" on a big-endian one, while ">f" is kept on both. A null format means unsigned
// bytes, "B". The result points into the view's own text and must not outlive it.
std::string_view Buffer::format() const {
    std::string_view f(view_.format ? view_.format : "B");
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (PY_LITTLE_ENDIAN && f[0] == '<')))
        f.remove_prefix(1);
    return f;
}

}  // namespace lumenor::kit
