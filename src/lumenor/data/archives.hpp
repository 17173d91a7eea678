// What numpy's `np.load` hands back, closed as a `with` block would close it, and files
// closed on the way out of a failed write.
#pragma once

#include "lumenor/kit/kit.hpp"

namespace lumenor::data {

/// Closes what `np.load` returned when it is an archive (an array file gives a plain array),
/// keeping an error already on its way out.
inline void close_archive(nanobind::handle loaded) {
    PyObject *saved = kit::fetch_exception();
    try {
        PyObject *close = LUMENOR_INTERN("close");
        if (kit::has_attr(loaded, close))
            nanobind::steal(kit::check(PyObject_CallMethodNoArgs(loaded.ptr(), close)));
    } catch (nanobind::python_error &) {
        if (!saved)
            throw;
    }
    if (saved)
        kit::restore_exception(saved);
}

/// Closes `file` on the way out of a failed operation: an error of the close itself is
/// dropped, and an error already set stays set.
inline void close_quietly(nanobind::handle file) {
    PyObject *saved = kit::fetch_exception();
    PyObject *r = PyObject_CallMethodNoArgs(file.ptr(), LUMENOR_INTERN("close"));
    Py_XDECREF(r);
    if (!r)
        PyErr_Clear();
    if (saved)
        kit::restore_exception(saved);
}

}  // namespace lumenor::data
