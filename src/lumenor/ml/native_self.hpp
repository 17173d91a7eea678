// The caches of the package keep their state in a C++ object inside a nanobind instance and
// take `self` as a plain handle in their methods: the checks of that `self`, the
// garbage-collector slots of such a class and its counter properties, written once.
#pragma once

#include "lumenor/kit/kit.hpp"

#include <string>

namespace lumenor::ml {

/// The `T` inside `self`, an instance of `type` (the class bound to `T`) or of a subclass: a
/// TypeError "descriptor needs a '<name>' object but received a '<type>'" for any other object,
/// as a method descriptor gives it, and "this <name> was not initialised: call the class, not
/// only __new__" for an instance that `__new__` made alone (no `T` constructed in it).
template <typename T>
T &native_self(nanobind::handle self, PyTypeObject *type, const char *name) {
    if (!type || !PyObject_TypeCheck(self.ptr(), type))
        kit::raise_type_error(std::string("descriptor needs a '") + name +
                              "' object but received a '" + kit::py_type_name(self) + "'");
    if (!nanobind::inst_ready(self))
        kit::raise_type_error(std::string("this ") + name +
                              " was not initialised: call the class, not only __new__");
    return *nanobind::inst_ptr<T>(self);
}

/// `tp_traverse` and `tp_clear` of a class whose `T` holds Python objects: `Visit` visits them
/// and `Clear` drops them, both only once a `T` is constructed in the instance; the type itself
/// is visited always (a heap type's instances hold it).
///
///     nb::class_<Cache> cls(m, "Cache", nb::type_slots(GcSlots<Cache, &visit, &drop>::slots));
template <typename T, int (*Visit)(T *, visitproc, void *), void (*Clear)(T *)>
struct GcSlots {
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        return nanobind::inst_ready(self) ? Visit(nanobind::inst_ptr<T>(self), visit, arg) : 0;
    }
    static int clear(PyObject *self) {
        if (nanobind::inst_ready(self))
            Clear(nanobind::inst_ptr<T>(self));
        return 0;
    }
    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, (void *) &traverse}, {Py_tp_clear, (void *) &clear}, {0, nullptr}};
};

/// A read-write property `name` over the counter `field` of the class's `T`, set from any
/// integer argument (converted as every integer argument is; OverflowError past int64).
template <typename Class, typename T>
void def_counter(Class &cls, const char *name, int64_t T::*field) {
    cls.def_prop_rw(
        name, [field](T &c) { return c.*field; },
        [field, name](T &c, nanobind::handle v) {
            c.*field = kit::convert::int64(kit::convert::integer(v, name));
        });
}

}  // namespace lumenor::ml
