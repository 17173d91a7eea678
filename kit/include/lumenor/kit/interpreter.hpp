// What differs between the supported interpreters (CPython 3.11 to 3.13), each read in one
// place. Modules call these instead of reaching into a type's or an object's layout.
//
//   kit::class_dict(cls)                  the class's own namespace (never null, 3.12+ included)
//   kit::type_lookup(Py_TYPE(o), name)   what attribute lookup finds on the class, held
//   kit::weak_target(ref)                the object a weak reference names, held, or nothing
//   kit::slot_offset(descr)              where a `__slots__` member keeps its object
#pragma once

#include "lumenor/kit/python.hpp"

#include <structmember.h>

namespace lumenor::kit {

/// The class's own namespace, `cls.__dict__` as a plain dict (a new reference). From 3.12 on a
/// static builtin type (`OrderedDict`, `int`) keeps it per interpreter and its `tp_dict` is
/// null, so the slot is never read directly.
inline nb::object class_dict(nb::handle cls) {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(check(PyType_GetDict((PyTypeObject *) cls.ptr())));
#else
    return nb::borrow(((PyTypeObject *) cls.ptr())->tp_dict);
#endif
}

/// What `type.__getattribute__` finds for `name` along the class's method resolution order,
/// before any descriptor is called: a new reference, or an invalid handle when no class of the
/// order has it. Never sets an error. Each class's namespace in order, through public calls.
nb::object type_lookup(nb::handle type, PyObject *name);

/// The walk itself (`type_lookup` is this walk on every version; the name stays for the tests
/// that compare the two).
nb::object type_lookup_by_mro(nb::handle type, PyObject *name);

/// The object `ref` (a weak reference) refers to, as a new reference; an invalid handle when it
/// is gone. The 3.13 call where there is one, the borrowed read with a reference taken before.
inline nb::object weak_target(nb::handle ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *target = nullptr;
    check(PyWeakref_GetRef(ref.ptr(), &target));
    return nb::steal(target);
#else
    PyObject *target = check(PyWeakref_GetObject(ref.ptr()));
    return target == Py_None ? nb::object() : nb::borrow(target);
#endif
}

/// The offset in the instance of the object slot that `descr` reads, when `descr` is the member
/// descriptor of a `__slots__` entry (which raises AttributeError while the slot is empty);
/// with `or_none`, also of a member that reads an empty slot as None. -1 for anything else.
inline Py_ssize_t slot_offset(nb::handle descr, bool or_none = false) {
    if (!descr.is_valid() || Py_TYPE(descr.ptr()) != &PyMemberDescr_Type)
        return -1;
    const PyMemberDef *member = ((PyMemberDescrObject *) descr.ptr())->d_member;
    return member->type == T_OBJECT_EX || (or_none && member->type == T_OBJECT) ? member->offset
                                                                                : -1;
}

}  // namespace lumenor::kit
