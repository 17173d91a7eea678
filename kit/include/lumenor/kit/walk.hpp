// Walking Python containers from native code that calls back into Python.
//
// A borrowed pointer into a list or a dict stays valid only while no Python code runs: a
// `__float__`, `__index__`, `__hash__`, `__eq__`, `__repr__`, a property, a callback or another
// thread may shrink the container, and the next read is freed memory. CPython's own code holds
// a strong reference to each item for that reason; so does every walk here.
//
//   for (nb::handle gate : kit::items_of(circuit_gates)) { ... any Python code ... }
//   for (auto &[key, value] : kit::dict_items(params)) { ... }
//
// `items_of` takes a snapshot (a new tuple of strong references), so the loop sees the
// container as it was when the walk began, whatever the body does to it. `dict_items` copies
// the pairs first. A borrowed item may be held only across code that cannot run Python: no
// call into an object (no dunder, attribute read, comparison or hash of a value that came
// from outside), no release of the interpreter lock, and, on 3.11, no new container (its
// allocation may run the garbage collector, and with it any `__del__`).
#pragma once

#include "lumenor/kit/python.hpp"

#include <utility>
#include <vector>

namespace lumenor::kit {

/// A strong snapshot of any iterable: the tuple itself when it is one (tuples cannot change),
/// otherwise `tuple(obj)`. Iterating it yields borrowed handles into the snapshot, which the
/// snapshot keeps alive for the whole walk.
class Snapshot {
public:
    explicit Snapshot(nb::handle iterable)
        : tuple_(nb::steal(check(PySequence_Tuple(iterable.ptr())))) {}

    Py_ssize_t size() const { return PyTuple_GET_SIZE(tuple_.ptr()); }
    bool empty() const { return size() == 0; }
    nb::handle operator[](Py_ssize_t i) const { return PyTuple_GET_ITEM(tuple_.ptr(), i); }
    const nb::tuple &tuple() const { return tuple_; }

    struct iterator {
        PyObject *tuple;
        Py_ssize_t i;
        nb::handle operator*() const { return PyTuple_GET_ITEM(tuple, i); }
        iterator &operator++() {
            ++i;
            return *this;
        }
        bool operator!=(const iterator &o) const { return i != o.i; }
        bool operator==(const iterator &o) const { return i == o.i; }
    };
    iterator begin() const { return {tuple_.ptr(), 0}; }
    iterator end() const { return {tuple_.ptr(), size()}; }

private:
    nb::tuple tuple_;
};

/// The walk over a list, tuple or any iterable while Python code may run in the loop body.
inline Snapshot items_of(nb::handle iterable) { return Snapshot(iterable); }

/// The (key, value) pairs of a mapping, each held by strong references: a dict is copied with
/// PyDict_Next before any Python code runs (its keys are already hashed, nothing is called);
/// any other mapping goes through its own `items()`, each item checked to be a pair.
std::vector<std::pair<nb::object, nb::object>> dict_items(nb::handle mapping);

/// A checked (key, value) read of one item that came from outside (an `items()` of a user's
/// mapping may yield lists, or anything): its two entries as strong references.
std::pair<nb::object, nb::object> pair_of(nb::handle item);

/// Checks for a pending signal (Ctrl-C) every `every` steps of a long native loop that holds
/// the interpreter lock, as the interpreter's own loops do; raises KeyboardInterrupt (or what
/// the handler raised) through nanobind. Only with the interpreter lock held (never inside a
/// `gil_scoped_release`); a thread other than the main one never sees a signal.
///
///     kit::SignalCheck signals;
///     for (int64_t q = 0; q < n; ++q) { ...; signals.step(); }
class SignalCheck {
public:
    explicit SignalCheck(unsigned every = 1u << 16) : every_(every) {}
    void step() {
        if (++count_ >= every_) {
            count_ = 0;
            if (PyErr_CheckSignals() < 0)
                raise_current();
        }
    }

private:
    unsigned every_;
    unsigned count_ = 0;
};

}  // namespace lumenor::kit
