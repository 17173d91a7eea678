// A callable that carries attributes (abstract and coroutine markers) and binds like a function.
//
// nanobind's function objects have no __dict__, so they cannot carry `__isabstractmethod__`
// or the marker `asyncio.iscoroutinefunction` reads; nor do they bind as methods when they
// sit in the namespace of a class created by a Python metaclass. This wrapper forwards every
// call (vectorcall, no copies) and does both.
#pragma once

#include "lumenor/kit/python.hpp"

#include <structmember.h>

namespace lumenor::kit {

struct FunctionObject;

/// Signature of a native implementation called with the raw vectorcall arguments.
using NativeCall = PyObject *(*)(FunctionObject *self, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames);

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *callable;  ///< what calls are forwarded to (null for a native implementation)
    PyObject *dict;
    NativeCall native;
    void *data;  ///< owned by the native implementation
    void (*free_data)(void *);
    bool bind;  ///< binds as a method when read through an instance
};

namespace detail {

PyObject *function_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames);

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *);

int function_traverse(PyObject *self_, visitproc visit, void *arg);

int function_clear(PyObject *self_);

void function_dealloc(PyObject *self_);

PyObject *function_repr(PyObject *self_);

/// Two types: functions that bind as methods carry Py_TPFLAGS_METHOD_DESCRIPTOR, so that
/// `obj.method(...)` calls them with `obj` first without making a bound method object.
PyTypeObject *make_function_type(bool bind);

PyTypeObject *function_type(bool bind);

FunctionObject *new_function_object(bool bind);

}  // namespace detail

/// Wraps `callable` so that it carries a __dict__; `bind` makes it bind as a method.
nb::object wrap_function(nb::handle callable, bool bind);

/// A function implemented directly on the vectorcall arguments; `data` is freed with the object.
nb::object native_function(const char *name, const char *qualname, const char *module,
                           NativeCall call, void *data, void (*free_data)(void *), bool bind);

/// Marks `function` so that `asyncio.iscoroutinefunction` and `inspect.iscoroutinefunction`
/// report it as a coroutine function (3.11 reads `_is_coroutine`, 3.12+ also the inspect marker).
void mark_coroutine_function(nb::handle function);

/// Marks `function` abstract for `abc.ABCMeta`.
void mark_abstract(nb::handle function);

}  // namespace lumenor::kit
