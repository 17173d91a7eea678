// Own-method checks: the held originals and the instance-dictionary test.
#include "lumenor/kit/overrides.hpp"
#include "lumenor/kit/interpreter.hpp"

namespace lumenor::kit {

// Looks only in the object's own __dict__, not on its class, so a method assigned to one instance
// is found while an inherited one is not.
bool has_instance_attribute(nb::handle obj, PyObject *name) {
    nb::object dict = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!dict.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))  // "This object has no __dict__"
            raise_current();
        PyErr_Clear();
        return false;
    }
    if (!PyDict_Check(dict.ptr()))
        return check(PySequence_Contains(dict.ptr(), name)) == 1;
    return check(PyDict_Contains(dict.ptr(), name)) == 1;
}

// Keeps the raw attribute found along the class's method resolution order, unbound, so that
// is_own_by can compare by identity.
OwnMethod::OwnMethod(nb::handle cls, const char *name) {
    name_ = PyUnicode_InternFromString(name);
    if (!name_)
        raise_current();
    nb::object found = type_lookup(cls, name_);
    if (!found.is_valid())
        raise_runtime_error(std::string("the class has no method ") + name);
    method_ = found.release().ptr();
}

// False when a subclass overrides the method, as the lookup then finds another object, and false
// when nothing is held.
bool OwnMethod::is_own_by(nb::handle cls) const {
    if (!method_)
        return false;
    nb::object found = type_lookup(cls, name_);
    return found.ptr() == method_;
}

}  // namespace lumenor::kit
