// A per-instance re-entrant lock for classes whose calls must each be applied whole when
// several threads share one instance.
//
//     kit::new_instance_lock(self);              // in __init__: self._lock = threading.RLock()
//     kit::InstanceLock guard(self);             // at the top of a method: held until it returns
//
// Waiting for the lock releases the interpreter lock (RLock.acquire does), so a thread blocked
// here lets the holder run on. An instance built without the lock (a subclass that skipped
// __init__) is not locked.
#pragma once

#include "lumenor/kit/python.hpp"

namespace lumenor::kit {

inline void new_instance_lock(nb::handle self) {
    nb::object lock = import_cached("threading", "RLock")();
    check(PyObject_SetAttrString(self.ptr(), "_lock", lock.ptr()));
}

class InstanceLock {
public:
    explicit InstanceLock(nb::handle self) {
        PyObject *lock = PyObject_GetAttr(self.ptr(), LUMENOR_INTERN("_lock"));
        if (!lock) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                throw nb::python_error();
            PyErr_Clear();
            return;
        }
        lock_ = nb::steal(lock);
        nb::object r = nb::steal(PyObject_CallMethodNoArgs(lock_.ptr(), LUMENOR_INTERN("acquire")));
        if (!r.is_valid()) {
            lock_ = nb::object();
            throw nb::python_error();
        }
    }
    ~InstanceLock() {
        if (!lock_.is_valid())
            return;
        PyObject *exc = fetch_exception();
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), LUMENOR_INTERN("release"));
        if (!r)
            PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
        if (exc)
            restore_exception(exc);
    }
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

private:
    nb::object lock_;
};

} // namespace lumenor::kit
