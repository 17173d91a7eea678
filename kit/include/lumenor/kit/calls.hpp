// Calls with keywords gathered as the interpreter gathers `f(a=1, **mapping)`.
#pragma once

#include "lumenor/kit/python.hpp"

#include <string>

namespace lumenor::kit {

/// How the interpreter names a callable in call errors: "module.Qualname()", or
/// "Qualname()" for builtins, or the object's text when it has no qualified name.
inline std::string callable_text(nb::handle callable) {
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
    if (m.is_none() || (PyUnicode_Check(m.ptr()) && PyUnicode_CompareWithASCIIString(m.ptr(), "builtins") == 0))
        return str(q) + "()";
    return str(m) + "." + str(q) + "()";
}

/// `callable(**keywords, **mapping)`: the entries of `mapping` (a dict, or any mapping with
/// `keys()`) join `keywords` (not changed), with the interpreter's TypeErrors for a mapping
/// that is none ("argument after ** must be a mapping, not int"), a key that is not text
/// ("keywords must be strings") and a key given twice ("... got multiple values for keyword
/// argument 'key'").
inline nb::object call_with_keywords(nb::handle callable, nb::handle keywords, nb::handle mapping) {
    nb::dict merged = nb::steal<nb::dict>(check(PyDict_Copy(keywords.ptr())));
    // The entries are read from a private copy (made from the stored hashes for a dict, so
    // running no code): a key's own __hash__ or __eq__ may change `mapping` while they are merged.
    nb::object entries;
    if (PyDict_Check(mapping.ptr())) {
        entries = nb::steal(check(PyDict_Copy(mapping.ptr())));
    } else {
        if (!PyMapping_Check(mapping.ptr()) || !PyObject_HasAttr(mapping.ptr(), LUMENOR_INTERN("keys")))
            raise_type_error(callable_text(callable) + " argument after ** must be a mapping, not " +
                             py_type_name(mapping));
        entries = nb::steal(check(PyDict_New()));
        check(PyDict_Merge(entries.ptr(), mapping.ptr(), 1));
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(entries.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            raise_type_error("keywords must be strings");
        int present = check(PyDict_Contains(merged.ptr(), key));
        if (present)
            raise_type_error(callable_text(callable) + " got multiple values for keyword argument '" +
                             str(key) + "'");
        check(PyDict_SetItem(merged.ptr(), key, value));
    }
    return nb::steal(check(PyObject_Call(callable.ptr(), nb::tuple().ptr(), merged.ptr())));
}

} // namespace lumenor::kit
