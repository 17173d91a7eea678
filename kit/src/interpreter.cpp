// The version-dependent reads of interpreter.hpp that are not inline.
#include "lumenor/kit/interpreter.hpp"

namespace lumenor::kit {

nb::object type_lookup_by_mro(nb::handle type, PyObject *name) {
    // The order as `type.__mro__` gives it (static builtin types keep it per interpreter).
    nb::object mro = nb::steal(PyObject_GetAttr(type.ptr(), LUMENOR_INTERN("__mro__")));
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
#if PY_VERSION_HEX < 0x030E0000
    // Declared by 3.11 to 3.13; answers from the method cache. Borrowed: held at once.
    return nb::borrow(_PyType_Lookup((PyTypeObject *) type.ptr(), name));
#else
    return type_lookup_by_mro(type, name);
#endif
}

}  // namespace lumenor::kit
