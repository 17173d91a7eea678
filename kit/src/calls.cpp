// Calls with keywords merged, and the per-instance lock.
#include "lumenor/kit/calls.hpp"
#include "lumenor/kit/instance_lock.hpp"

namespace lumenor::kit {

// Builds calls from two sets of keywords with Python's own error wording, and guards an instance
// with the lock in its `_lock` attribute. call_with_keywords merges into a copy and names the
// callable through callable_text when it must raise. new_instance_lock stores the lock that
// InstanceLock later acquires on construction and releases on destruction.
std::string callable_text(nb::handle callable) {
    PyObject *qualname = PyObject_GetAttrString(callable.ptr(), "__qualname__");
    if (!qualname) {
        PyErr_Clear();
        return str(callable);
    }
    nb::object q = nb::steal(qualname);
    PyObject *module = PyObject_GetAttrString(callable.ptr(), "__module__");
    if (!module) {
        PyErr_Clear();
        return str(q) + "()";
    }
    nb::object m = nb::steal(module);
    // A function f in module pkg gives "pkg.f()", while the builtin len gives just "len()".
    if (m.is_none() ||
        (PyUnicode_Check(m.ptr()) && PyUnicode_CompareWithASCIIString(m.ptr(), "builtins") == 0))
        return str(q) + "()";
    return str(m) + "." + str(q) + "()";
}

nb::object call_with_keywords(nb::handle callable, nb::handle keywords, nb::handle mapping) {
    // Working on a copy leaves the caller's keywords dict unchanged.
    nb::dict merged = nb::steal<nb::dict>(check(PyDict_Copy(keywords.ptr())));
    // The entries are read from a private copy (made from the stored hashes for a dict, so
    // running no code): a key's own __hash__ or __eq__ may change `mapping` while they are merged.
    nb::object entries;
    if (PyDict_Check(mapping.ptr())) {
        entries = nb::steal(check(PyDict_Copy(mapping.ptr())));
    } else {
        if (!PyMapping_Check(mapping.ptr()) ||
            !PyObject_HasAttr(mapping.ptr(), LUMENOR_INTERN("keys")))
            raise_type_error(callable_text(callable) +
                             " argument after ** must be a mapping, not " + py_type_name(mapping));
        entries = nb::steal(check(PyDict_New()));
        check(PyDict_Merge(entries.ptr(), mapping.ptr(), 1));
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(entries.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            raise_type_error("keywords must be strings");
        // With keywords {a: 1} and mapping {a: 2} this raises instead of letting one value win.
        int present = check(PyDict_Contains(merged.ptr(), key));
        if (present)
            raise_type_error(callable_text(callable) +
                             " got multiple values for keyword argument '" + str(key) + "'");
        check(PyDict_SetItem(merged.ptr(), key, value));
    }
    return nb::steal(check(PyObject_Call(callable.ptr(), nb::tuple().ptr(), merged.ptr())));
}

void new_instance_lock(nb::handle self) {
    // An RLock lets the thread that holds it enter again, so guarded methods can call each other.
    nb::object lock = import_cached("threading", "RLock")();
    check(PyObject_SetAttrString(self.ptr(), "_lock", lock.ptr()));
}

// An instance without `_lock` is simply not locked: lock_ stays empty and the destructor does
// nothing. Other lookup errors propagate.
InstanceLock::InstanceLock(nb::handle self) {
    PyObject *lock = PyObject_GetAttr(self.ptr(), LUMENOR_INTERN("_lock"));
    if (!lock) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        return;
    }
    lock_ = nb::steal(lock);
    nb::object r = nb::steal(PyObject_CallMethodNoArgs(lock_.ptr(), LUMENOR_INTERN("acquire")));
    if (!r.is_valid()) {
        lock_ = nb::object();
        throw nb::python_error();
    }
}

InstanceLock::~InstanceLock() {
    if (!lock_.is_valid())
        return;
    // A Python error may be pending while the scope unwinds; it is set aside so that release()
    // runs with a clear indicator, then put back. A failing release is only reported, since a
    // destructor must not throw.
    PyObject *exc = fetch_exception();
    PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), LUMENOR_INTERN("release"));
    if (!r)
        PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
    if (exc)
        restore_exception(exc);
}

}  // namespace lumenor::kit
