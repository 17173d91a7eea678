// Whether a method that a module implements natively is still the one Python code would call,
// so that a fast path may skip the call (or hand the method data it would otherwise copy).
//
//   kit::OwnMethod phase_shift;                            // at namespace scope
//   phase_shift = kit::OwnMethod(cls, "_phase_shift");     // at load, once the class is made
//   if (phase_shift.is_own(self)) { ... the native path ... }
//
// The method is held for the life of the process: a method replaced on the class is compared by
// identity with an object that still exists, so no new object can take its address and pass
// for it. A subclass that overrides the method, or an instance attribute of that name, makes
// `is_own` false.
#pragma once

#include "lumenor/kit/python.hpp"

namespace lumenor::kit {

/// Whether `obj` holds `name` (an interned str) in its own `__dict__`, shadowing the class's
/// attribute. An object without a `__dict__` holds nothing. Errors of the lookup pass through.
bool has_instance_attribute(nb::handle obj, PyObject *name);

class OwnMethod {
public:
    OwnMethod() = default;
    /// Holds what `cls` finds for `name` along its method resolution order now.
    OwnMethod(nb::handle cls, const char *name);

    /// `type(obj)` still finds the held method for the name, and `obj` has no instance
    /// attribute of that name.
    bool is_own(nb::handle obj) const {
        return is_own_by(Py_TYPE(obj.ptr())) && !has_instance_attribute(obj, name_);
    }
    /// `cls` still finds the held method for the name (a subclass that does not override it
    /// included).
    bool is_own_by(nb::handle cls) const;

    /// The held method (the class's own attribute, as found at load).
    nb::handle method() const { return method_; }
    /// The interned name.
    PyObject *name() const { return name_; }

private:
    PyObject *method_ = nullptr;  ///< a strong reference, kept for the process
    PyObject *name_ = nullptr;    ///< interned, kept for the process
};

}  // namespace lumenor::kit
