// The function type that carries attributes and binds as a method.
#include "lumenor/kit/function.hpp"
#include "lumenor/kit/python.hpp"

namespace lumenor::kit {
namespace detail {

// Defines callable Python objects that either forward to a wrapped Python callable or run a native
// function pointer. wrap_function and native_function both start from new_function_object, then
// fill in the target and the attribute dict. Calls arrive through the vectorcall pointer stored in
// each object, and a native target takes precedence over a callable. The bind choice is made at
// creation: it selects one of two Python types and decides whether access through an instance
// gives a bound method.
PyObject *function_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    auto *self = (FunctionObject *) self_;
    if (self->native)
        return self->native(self, args, nargsf, kwnames);
    // nargsf is passed on unmasked, so the callee still sees the flag that lets it borrow the slot
    // before args.
    return PyObject_Vectorcall(self->callable, args, nargsf, kwnames);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // obj is null when the lookup is on a class. The function itself is then returned, as a new
    // reference because the caller will release it.
    if (!obj || obj == Py_None || !((FunctionObject *) self)->bind)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (FunctionObject *) self_;
    // Instances of a heap type own a reference to their type, so the collector must be told about
    // it.
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(self->callable);
    Py_VISIT(self->dict);
    return 0;
}

int function_clear(PyObject *self_) {
    auto *self = (FunctionObject *) self_;
    Py_CLEAR(self->callable);
    Py_CLEAR(self->dict);
    return 0;
}

void function_dealloc(PyObject *self_) {
    auto *self = (FunctionObject *) self_;
    PyTypeObject *type = Py_TYPE(self_);
    // Untracking comes first, so that the collector cannot traverse the object while its fields
    // are being cleared.
    PyObject_GC_UnTrack(self_);
    function_clear(self_);
    // A null free_data means the object does not release data.
    if (self->free_data && self->data)
        self->free_data(self->data);
    type->tp_free(self_);
    // The type was read before tp_free because the object's memory is gone by now. This gives back
    // the reference the instance held.
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self_) {
    auto *self = (FunctionObject *) self_;
    // The lookup returns a borrowed reference, so name is not released. A qualified name of
    // "A.run" prints as "<function A.run>".
    PyObject *name = self->dict ? PyDict_GetItemString(self->dict, "__qualname__") : nullptr;
    if (name)
        return PyUnicode_FromFormat("<function %U>", name);
    return PyUnicode_FromString("<function>");
}

PyTypeObject *make_function_type(bool bind) {
    {
        static PyMemberDef members[] = {
            {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
             nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        // The type keeps pointing at this table after it is created, so the table needs static
        // storage.
        static PyGetSetDef getset[] = {
            {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_call, (void *) PyVectorcall_Call},
                                      {Py_tp_descr_get, (void *) function_descr_get},
                                      {Py_tp_traverse, (void *) function_traverse},
                                      {Py_tp_clear, (void *) function_clear},
                                      {Py_tp_dealloc, (void *) function_dealloc},
                                      {Py_tp_repr, (void *) function_repr},
                                      {Py_tp_members, members},
                                      {Py_tp_getset, getset},
                                      {0, nullptr}};
        // The method descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without
        // building a bound method. It must agree with function_descr_get, so only the binding type
        // has it.
        static PyType_Spec method_spec = {"lumenor.kit_method", sizeof(FunctionObject), 0,
                                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                              Py_TPFLAGS_HAVE_VECTORCALL |
                                              Py_TPFLAGS_METHOD_DESCRIPTOR,
                                          slots};
        static PyType_Spec function_spec = {
            "lumenor.kit_function", sizeof(FunctionObject), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, slots};
        return (PyTypeObject *) check(PyType_FromSpec(bind ? &method_spec : &function_spec));
    }
}

PyTypeObject *function_type(bool bind) {
    // Both types are made on the first call, whichever is asked for, and are then reused.
    static PyTypeObject *method = make_function_type(true);
    static PyTypeObject *function = make_function_type(false);
    return bind ? method : function;
}

FunctionObject *new_function_object(bool bind) {
    PyTypeObject *type = function_type(bind);
    auto *self = PyObject_GC_New(FunctionObject, type);
    if (!self)
        raise_current();
    // The allocation leaves these fields uninitialised. Each must hold a value or null before
    // tracking starts, because function_traverse and function_dealloc read them.
    self->vectorcall = function_vectorcall;
    self->callable = nullptr;
    self->dict = PyDict_New();
    self->native = nullptr;
    self->data = nullptr;
    self->free_data = nullptr;
    self->bind = bind;
    PyObject_GC_Track(self);
    // The dict is checked only now, when the object is complete and tracked, so that the release
    // can go through the normal dealloc.
    if (!self->dict) {
        Py_DECREF(self);
        raise_current();
    }
    return self;
}

}  // namespace detail

nb::object wrap_function(nb::handle callable, bool bind) {
    FunctionObject *self = detail::new_function_object(bind);
    // The owner is set up at once, so an exception further down releases the half-filled object.
    nb::object result = nb::steal((PyObject *) self);
    self->callable = Py_NewRef(callable.ptr());
    // A callable may lack some of these, as a partial object lacks __name__. The lookup error is
    // cleared and the attribute left out.
    for (const char *attr : {"__name__", "__qualname__", "__module__", "__doc__"}) {
        PyObject *value = PyObject_GetAttrString(callable.ptr(), attr);
        if (value) {
            PyDict_SetItemString(self->dict, attr, value);
            Py_DECREF(value);
        } else {
            PyErr_Clear();
        }
    }
    // inspect.signature follows __wrapped__ to find the real parameters.
    PyDict_SetItemString(self->dict, "__wrapped__", callable.ptr());
    return result;
}

nb::object native_function(const char *name, const char *qualname, const char *module,
                           NativeCall call, void *data, void (*free_data)(void *), bool bind) {
    FunctionObject *self = detail::new_function_object(bind);
    nb::object result = nb::steal((PyObject *) self);
    // These are set before the dict writes: if one of those throws, dropping result also releases
    // data through free_data.
    self->native = call;
    self->data = data;
    self->free_data = free_data;
    nb::handle dict(self->dict);
    dict["__name__"] = nb::str(name);
    dict["__qualname__"] = nb::str(qualname);
    dict["__module__"] = nb::str(module);
    dict["__doc__"] = nb::none();
    return result;
}

void mark_coroutine_function(nb::handle function) {
    nb::handle coroutines = import_cached("asyncio.coroutines");
    // asyncio and inspect recognise coroutine functions by different marks, and an interpreter may
    // lack either one, so each is applied only where it exists.
    if (nb::hasattr(coroutines, "_is_coroutine"))
        nb::setattr(function, "_is_coroutine", coroutines.attr("_is_coroutine"));
    nb::handle inspect = import_cached("inspect");
    if (nb::hasattr(inspect, "markcoroutinefunction"))
        inspect.attr("markcoroutinefunction")(function);
}

// ABCMeta looks for this attribute when it collects the abstract methods of a class.
void mark_abstract(nb::handle function) {
    nb::setattr(function, "__isabstractmethod__", nb::bool_(true));
}

}  // namespace lumenor::kit
