// What numpy's `np.load` hands back, closed as a `with` block would close it.
#pragma once

#include "lumenor/kit/kit.hpp"

namespace lumenor::data {

/// Closes what `np.load` returned when it is an archive (an array file gives a plain array),
/// keeping an error already on its way out.
inline void close_archive(nanobind::handle loaded) {
    PyObject *saved = kit::fetch_exception();
    if (PyObject_HasAttrString(loaded.ptr(), "close")) {
        PyObject *r = PyObject_CallMethodNoArgs(loaded.ptr(), LUMENOR_INTERN("close"));
        if (r)
            Py_DECREF(r);
        else if (saved)
            PyErr_Clear();
    }
    if (saved)
        kit::restore_exception(saved);
    else if (PyErr_Occurred())
        kit::raise_current();
}

} // namespace lumenor::data
