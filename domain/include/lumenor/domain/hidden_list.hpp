// A gate list that its owner keeps out of every Python caller's reach while gates are still
// waiting, as records, to be appended to it.
//
// A circuit that keeps gates as records after its list of gate objects must be sure that
// nobody appends to that list behind the records, now or later. A reference count of 1 says
// that nobody holds the list now, but the cyclic collector hands out every object it tracks
// (`gc.get_objects`) and every object a tracked one reports (`gc.get_referents`). So the owner
// takes the list out of the collector's sight as well: `hide` untracks it, and while it is
// hidden the owner's traverse reports the list's items in its place (`visit_items`), so that
// the collector still sees every reference and cycles through the gates are still found. The
// list is tracked again (`reveal`) before it is handed out or the records are dropped.
//
// While hidden, the list is held by its owner alone and changed by the owner only. Both circuit
// models keep their lists this way, with their records in a domain::RecordBuffer
// (packed_gates.hpp): the core model's UnifiedCircuit, and the backend interface's
// QuantumCircuit through the PendingGates that stands in its `gates` field.
#pragma once

#include <Python.h>

namespace lumenor::domain {

class HiddenList {
public:
    /// True when `list` (not null) is hidden now: it was already, or nothing but the owner held
    /// it and it is untracked from here on. Runs no Python code.
    bool hide(PyObject *list) {
        if (hidden_)
            return true;
        if (Py_REFCNT(list) != 1)
            return false;
        if (PyObject_GC_IsTracked(list))
            PyObject_GC_UnTrack(list);
        hidden_ = true;
        return true;
    }
    /// Tracks the list again (before it is handed out or replaced).
    void reveal(PyObject *list) {
        if (!hidden_)
            return;
        hidden_ = false;
        if (list && !PyObject_GC_IsTracked(list))
            PyObject_GC_Track(list);
    }
    /// Forgets a list that is dropped (a replaced or cleared one needs no tracking).
    void forget() { hidden_ = false; }
    bool hidden() const { return hidden_; }

    /// The traverse of the owner: the list itself when it is visible, else each of its items
    /// (borrowed: traverse runs no Python code); nothing when there is no list.
    int visit(PyObject *list, visitproc visit, void *arg) const {
        if (!list)
            return 0;
        if (!hidden_)
            return visit(list, arg);
        const Py_ssize_t n = PyList_GET_SIZE(list);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (int r = visit(PyList_GET_ITEM(list, i), arg))
                return r;
        return 0;
    }

private:
    bool hidden_ = false;
};

}  // namespace lumenor::domain
