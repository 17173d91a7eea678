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

namespace detail {

/// The head of CPython's OrderedDict object and its list nodes (Objects/odictobject.c,
/// unchanged since 3.5), read only, to find the first key without an iterator. Checked
/// against the interpreter's own iteration before it is used.
struct Node {
    PyObject *key;
    Py_hash_t hash;
    Node *next;
    Node *prev;
};
struct Head {
    PyDictObject dict;
    Node *first;
    Node *last;
};

inline bool layout_checked() {
    static const int ok = [] {
        try {
            nb::object od = nb::steal(check(PyObject_CallNoArgs((PyObject *) type())));
            nb::object keys[3] = {nb::str("first"), nb::str("middle"), nb::str("last")};
            for (auto &k : keys)
                check(PyODict_SetItem(od.ptr(), k.ptr(), Py_None));
            auto *head = (Head *) od.ptr();
            if (!head->first || !head->last || head->first->key != keys[0].ptr() ||
                head->last->key != keys[2].ptr() || head->first->next->key != keys[1].ptr() ||
                head->last->prev->key != keys[1].ptr() ||
                head->first->hash != PyObject_Hash(keys[0].ptr()))
                return 0;
            check(PyODict_DelItem(od.ptr(), keys[0].ptr()));
            if (head->first->key != keys[1].ptr())
                return 0;
            return 1;
        } catch (nb::python_error &) {
            PyErr_Clear();
            return 0;
        }
    }();
    return ok == 1;
}

}  // namespace detail

/// The first key of an OrderedDict (a new reference), or an invalid object when it is empty.
inline nb::object first_key(nb::handle od) {
    if (is_exact(od) && detail::layout_checked()) {
        detail::Node *node = ((detail::Head *) od.ptr())->first;
        return node ? nb::borrow(node->key) : nb::object();
    }
    nb::object it = nb::steal(check(PyObject_GetIter(od.ptr())));
    nb::object key = nb::steal(PyIter_Next(it.ptr()));
    if (!key.is_valid() && PyErr_Occurred())
        raise_current();
    return key;
}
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
        // The C function behind OrderedDict.move_to_end, called as its descriptor would.
        using Fast = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
        static PyObject *method = PyObject_GetAttrString((PyObject *) type(), "move_to_end");
        static Fast direct = [] {
            if (!method || Py_TYPE(method) != &PyMethodDescr_Type)
                return (Fast) nullptr;
            PyMethodDef *def = ((PyMethodDescrObject *) method)->d_method;
            return def->ml_flags == (METH_FASTCALL | METH_KEYWORDS)
                       ? (Fast) (void (*)(void)) def->ml_meth
                       : (Fast) nullptr;
        }();
        if (!method)
            raise_current();
        if (direct)
            nb::steal(check(direct(od.ptr(), args + 1, 1, nullptr)));
        else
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

/// Removes the first entry as `pop_first` does and returns its value alone; on an exact
/// OrderedDict without building the pair.
inline nb::object pop_first_value(nb::handle od) {
    if (!is_exact(od))
        return nb::borrow(pop_first(od)[1]);
    nb::object key = first_key(od);
    if (!key.is_valid())
        raise(PyExc_KeyError, "dictionary is empty");
    PyObject *v = PyDict_GetItemWithError(od.ptr(), key.ptr());
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, key.ptr());
        raise_current();
    }
    nb::object value = nb::borrow(v);
    erase(od, key);
    return value;
}

/// Removes the first entry (`od.popitem(last=False)` with the pair dropped); on an exact
/// OrderedDict straight by its first key.
inline void drop_first(nb::handle od) {
    if (!is_exact(od)) {
        pop_first(od);
        return;
    }
    nb::object key = first_key(od);
    if (!key.is_valid())
        raise(PyExc_KeyError, "dictionary is empty");
    erase(od, key);
}

}  // namespace lumenor::kit::odict
