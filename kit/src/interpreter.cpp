// The version-dependent reads of interpreter.hpp that are not inline.
#include "lumenor/kit/interpreter.hpp"

namespace lumenor::kit {

nb::object type_lookup_by_mro(nb::handle type, PyObject *name) {
    // The order as the type keeps it, or as `type.__mro__` gives it where the slot is empty.
    PyObject *order = ((PyTypeObject *) type.ptr())->tp_mro;
    nb::object mro = order ? nb::borrow(order)
                           : nb::steal(PyObject_GetAttr(type.ptr(), LUMENOR_INTERN("__mro__")));
    if (!mro.is_valid() || !PyTuple_Check(mro.ptr())) {
        PyErr_Clear();
        return {};
    }
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro.ptr()); i < n; ++i) {
        nb::handle cls = PyTuple_GET_ITEM(mro.ptr(), i);
        if (!PyType_Check(cls.ptr()))
            continue;
        nb::object dict = class_dict(cls);
        // The namespace holds str keys whose hashes are cached: the lookup runs no Python code.
        PyObject *found = PyDict_GetItemWithError(dict.ptr(), name);
        if (found)
            return nb::borrow(found);
        if (PyErr_Occurred())
            PyErr_Clear();
    }
    return {};
}

nb::object type_lookup(nb::handle type, PyObject *name) {
    // Public calls only on every version (the interpreter's own lookup with its method cache is
    // not part of its public interface).
    return type_lookup_by_mro(type, name);
}

}  // namespace lumenor::kit
