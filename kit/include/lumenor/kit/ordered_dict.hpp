// collections.OrderedDict from C++: the recency-ordered maps of the caches. An exact
// OrderedDict goes through the C implementation directly; a subclass through its own methods,
// so that overrides apply.
#pragma once

#include "lumenor/kit/python.hpp"

namespace lumenor::kit::odict {

/// `collections.OrderedDict`.
inline PyTypeObject *type() {
    static PyTypeObject *cls = (PyTypeObject *) import_cached("collections", "OrderedDict").ptr();
    return cls;
}

/// A new empty OrderedDict.
inline nb::object make() { return nb::steal(check(PyObject_CallNoArgs((PyObject *) type()))); }

inline bool is_exact(nb::handle od) { return Py_TYPE(od.ptr()) == type(); }
inline bool is_instance(nb::handle od) { return PyObject_TypeCheck(od.ptr(), type()); }

inline Py_ssize_t size(nb::handle od) {
    if (is_exact(od))
        return PyDict_GET_SIZE(od.ptr());
    Py_ssize_t n = PyObject_Size(od.ptr());
    if (n < 0)
        raise_current();
    return n;
}

/// The value under `key`, or an invalid object when the map does not hold it.
inline nb::object find(nb::handle od, nb::handle key) {
    if (is_exact(od)) {
        PyObject *v = PyDict_GetItemWithError(od.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            raise_current();
        return nb::borrow(v);
    }
    if (!check(PySequence_Contains(od.ptr(), key.ptr())))
        return nb::object();
    return nb::steal(check(PyObject_GetItem(od.ptr(), key.ptr())));
}

inline bool contains(nb::handle od, nb::handle key) {
    if (is_exact(od)) {
        int r = PyDict_Contains(od.ptr(), key.ptr());
        return check(r) == 1;
    }
    return check(PySequence_Contains(od.ptr(), key.ptr())) == 1;
}

/// `od.move_to_end(key)`.
inline void move_to_end(nb::handle od, nb::handle key) {
    PyObject *args[2] = {od.ptr(), key.ptr()};
    if (is_exact(od)) {
        static PyObject *method = PyObject_GetAttrString((PyObject *) type(), "move_to_end");
        if (!method)
            raise_current();
        nb::steal(check(PyObject_Vectorcall(method, args, 2, nullptr)));
        return;
    }
    nb::steal(check(PyObject_VectorcallMethod(LUMENOR_INTERN("move_to_end"), args,
                                              2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

/// `od[key] = value` (a new key goes to the end, a present one keeps its place).
inline void set(nb::handle od, nb::handle key, nb::handle value) {
    if (is_exact(od))
        check(PyODict_SetItem(od.ptr(), key.ptr(), value.ptr()));
    else
        check(PyObject_SetItem(od.ptr(), key.ptr(), value.ptr()));
}

/// `del od[key]`.
inline void erase(nb::handle od, nb::handle key) {
    if (is_exact(od))
        check(PyODict_DelItem(od.ptr(), key.ptr()));
    else
        check(PyObject_DelItem(od.ptr(), key.ptr()));
}

/// `od.popitem(last=False)`: the (key, value) pair of the first entry, removed. The ordered
/// map's KeyError when it is empty.
inline nb::tuple pop_first(nb::handle od) {
    nb::object pair;
    if (is_exact(od)) {
        static PyObject *method = PyObject_GetAttrString((PyObject *) type(), "popitem");
        static PyObject *kwnames = Py_BuildValue("(s)", "last");
        if (!method || !kwnames)
            raise_current();
        PyObject *args[2] = {od.ptr(), Py_False};
        pair = nb::steal(check(PyObject_Vectorcall(method, args, 1, kwnames)));
    } else {
        nb::object popitem = LUMENOR_GET(od, "popitem");
        nb::dict kwargs;
        kwargs["last"] = false;
        pair = nb::steal(check(PyObject_Call(popitem.ptr(), nb::tuple().ptr(), kwargs.ptr())));
    }
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise_type_error("popitem() of an ordered map must return a (key, value) pair");
    return nb::borrow<nb::tuple>(pair);
}

} // namespace lumenor::kit::odict
