// An awaitable that is finished from the start, for synchronous operations that some callers
// await (`await backend.close()`) and others call plainly (`backend.close()`).
//
//     return kit::ready();          // `await` gives None
//     return kit::ready(value);     // `await` gives value
//
// Unlike kit::completed(), which is a coroutine and so warns "coroutine ... was never awaited"
// when it is dropped unawaited, a ready awaitable may be dropped silently, and it may be
// awaited any number of times (each `await` gives the same value, as a finished future does).
#pragma once

#include "lumenor/kit/python.hpp"

namespace lumenor::kit {

namespace detail {

/// The awaitable and the iterator its `__await__` hands out share one layout.
struct ReadyObject {
    PyObject_HEAD
    PyObject *value;  ///< what every await gives (owned)
};

inline PyTypeObject *ready_type();
inline PyTypeObject *ready_iterator_type();

inline PyObject *ready_new(PyTypeObject *type, PyObject *value) {
    auto *self = PyObject_GC_New(ReadyObject, type);
    if (!self)
        return nullptr;
    self->value = Py_NewRef(value);
    PyObject_GC_Track(self);
    return (PyObject *) self;
}

inline PyObject *ready_await(PyObject *self) {
    return ready_new(ready_iterator_type(), ((ReadyObject *) self)->value);
}

/// The iterator's only step: StopIteration carrying the value (built as in the await protocol,
/// so that a tuple or an exception comes back as itself).
inline PyObject *ready_iternext(PyObject *self) {
    PyObject *value = ((ReadyObject *) self)->value;
    if (value != Py_None) {
        PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
    }
    return nullptr;
}

inline PyObject *ready_iter(PyObject *self) { return Py_NewRef(self); }

inline int ready_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(((ReadyObject *) self)->value);
    return 0;
}

inline int ready_clear(PyObject *self) {
    Py_CLEAR(((ReadyObject *) self)->value);
    return 0;
}

inline void ready_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ready_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject *ready_repr(PyObject *self) {
    return PyUnicode_FromFormat("<ready awaitable of %R>", ((ReadyObject *) self)->value);
}

inline PyTypeObject *ready_type() {
    static PyTypeObject *type = [] {
        static PyType_Slot slots[] = {{Py_am_await, (void *) ready_await},
                                      {Py_tp_traverse, (void *) ready_traverse},
                                      {Py_tp_clear, (void *) ready_clear},
                                      {Py_tp_dealloc, (void *) ready_dealloc},
                                      {Py_tp_repr, (void *) ready_repr},
                                      {0, nullptr}};
        static PyType_Spec spec = {"lumenor.kit_ready", sizeof(ReadyObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return (PyTypeObject *) check(PyType_FromSpec(&spec));
    }();
    return type;
}

inline PyTypeObject *ready_iterator_type() {
    static PyTypeObject *type = [] {
        static PyType_Slot slots[] = {{Py_tp_iter, (void *) ready_iter},
                                      {Py_tp_iternext, (void *) ready_iternext},
                                      {Py_tp_traverse, (void *) ready_traverse},
                                      {Py_tp_clear, (void *) ready_clear},
                                      {Py_tp_dealloc, (void *) ready_dealloc},
                                      {0, nullptr}};
        static PyType_Spec spec = {"lumenor.kit_ready_iterator", sizeof(ReadyObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return (PyTypeObject *) check(PyType_FromSpec(&spec));
    }();
    return type;
}

} // namespace detail

/// An already finished awaitable whose result is `value`, silent when never awaited.
inline nb::object ready(nb::handle value = nb::none()) {
    return nb::steal(check(detail::ready_new(detail::ready_type(), value.ptr())));
}

} // namespace lumenor::kit
