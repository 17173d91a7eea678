// Reading circuits of the core circuit model as Python code reads them: `circuit.gates`,
// `circuit.n_qubits`, and each gate's `gate_type`, `targets`, `controls` and `parameters` by
// attribute, so any object that offers these fields works (duck typing). A gate of exactly the
// model's own `Gate` class is read through its fields (core_gate.hpp) with the same results and
// no attribute look-up.
//
// The helpers keep Python's semantics where the analyses depend on them: list indexing of
// per-qubit tables (negative indices count from the end, IndexError beyond), `targets +
// (controls or [])` by list concatenation, equality of gate kinds, dictionary keys merged by
// equality in order of first appearance.
#pragma once

#include "lumenor/domain/core_gate.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumenor::domain::read {

namespace nb = nanobind;
namespace kit = lumenor::kit;

inline PyObject *&gate_class_slot() {
    static PyObject *cls = nullptr;
    return cls;
}

/// Imports `UnifiedCircuit` (and `GateType` when `with_gate_type`) from `lumenor.core` into
/// module `m`, and binds the model's gate kinds and its Gate class for the fast path.
inline void load_core_model(nb::module_ &m, bool with_gate_type = true) {
    nb::module_ core = nb::module_::import_("lumenor.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    if (with_gate_type)
        m.attr("GateType") = core.attr("GateType");
    attach_core_gate_kinds();
    gate_class_slot() = nb::object(core.attr("Gate")).release().ptr();
}

/// The fields of `gate` when it is exactly the model's Gate; null otherwise.
inline CoreGateFields *core_fields(PyObject *gate) {
    return gate_class_slot() ? core_gate_fields(gate, gate_class_slot()) : nullptr;
}

/// The member of the model's GateType for a kind.
inline nb::handle member(core::GateKind k) { return gate_kind_member(k); }

// ---------------------------------------------------------------------------------------------
// Gates of a circuit

/// `circuit.gates` as a sequence: a list or tuple as it is, anything else iterated into a list.
class Gates {
public:
    explicit Gates(nb::handle circuit) : Gates(LUMENOR_GET(circuit, "gates"), 0) {}
    Gates(nb::object gates, int) {
        if (PyList_Check(gates.ptr()) || PyTuple_Check(gates.ptr()))
            seq_ = std::move(gates);
        else
            seq_ = nb::steal(kit::check(PySequence_List(gates.ptr())));
        list_ = PyList_Check(seq_.ptr());
    }
    /// The current length (a list may change while Python code runs during a pass).
    Py_ssize_t size() const {
        return list_ ? PyList_GET_SIZE(seq_.ptr()) : PyTuple_GET_SIZE(seq_.ptr());
    }
    /// Gate `i` (< size()), as a new reference.
    nb::object at(Py_ssize_t i) const {
        return nb::borrow(list_ ? PyList_GET_ITEM(seq_.ptr(), i) : PyTuple_GET_ITEM(seq_.ptr(), i));
    }
    nb::handle object() const { return seq_; }

private:
    nb::object seq_;
    bool list_ = true;
};

/// True when every item of the list `l` is an exact int (reading them runs no Python code).
inline bool exact_ints(PyObject *l) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(l); ++k)
        if (!PyLong_CheckExact(PyList_GET_ITEM(l, k)))
            return false;
    return true;
}

/// `PySequence_Fast(seq)`, except that a list holding anything but exact ints is copied, so
/// that code run while its items are read (an `__index__`, `__hash__` or `__lt__`) cannot
/// free them.
inline nb::object stable_seq(nb::handle seq, const char *message) {
    if (PyList_Check(seq.ptr()) && !exact_ints(seq.ptr()))
        return nb::steal(kit::check(PySequence_List(seq.ptr())));
    return nb::steal(kit::check(PySequence_Fast(seq.ptr(), message)));
}

/// The fields of a model Gate whose targets and controls hold exact ints only, so that reading
/// them runs no Python code that could drop the gate or its lists; null otherwise (a list
/// changed in place may hold anything, and such a gate takes the held, duck-typed path).
inline CoreGateFields *plain_fields(CoreGateFields *f) {
    if (!f || !exact_ints(f->targets.ptr()))
        return nullptr;
    PyObject *c = f->controls.is_valid() ? f->controls.ptr() : nullptr;
    if (c && (!PyList_Check(c) || !exact_ints(c)))
        return nullptr;
    return f;
}

/// The fields `scan` hands to its fast path: with `Targets` (qubits are read) only those of
/// plain qubit lists; without, any model Gate's (only its kind is read).
template <bool Targets>
inline CoreGateFields *fast_fields(PyObject *g) {
    return Targets ? plain_fields(core_fields(g)) : core_fields(g);
}

/// Walks the gates in order: `fast(fields, i)` for a gate of exactly the model's Gate whose
/// qubit lists hold exact ints (read through its fields, no Python code runs), `slow(gate, i)`
/// for any other (held while it runs, so Python code in its attributes may change the list). Long circuits are bound by memory:
/// the gates are prefetched well ahead and, when `Targets`, their targets lists and the lists'
/// item arrays in two further stages, each stage a load of what the one before fetched.
template <bool Targets = true, typename Fast, typename Slow>
void scan(const Gates &gates, Fast &&fast, Slow &&slow) {
    PyObject *seq = gates.object().ptr();
    PyTypeObject *cls = (PyTypeObject *) gate_class_slot();
    if (!PyList_Check(seq)) {
        for (Py_ssize_t i = 0; i < gates.size(); ++i) {
            nb::object g = gates.at(i);
            if (auto *f = fast_fields<Targets>(g.ptr()))
                fast(*f, i);
            else
                slow(g, i);
        }
        return;
    }
    constexpr Py_ssize_t gate_ahead = 24, list_ahead = 16, items_ahead = 8;
    auto items = [&] { return PySequence_Fast_ITEMS(seq); };
    auto fields_of = [&](PyObject *g) -> CoreGateFields * {
        return Py_TYPE(g) == cls && nb::inst_ready(g) ? nb::inst_ptr<CoreGateFields>(g) : nullptr;
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
        const Py_ssize_t n = PyList_GET_SIZE(seq);
        if (i + gate_ahead < n)
            __builtin_prefetch(items()[i + gate_ahead]);
        if constexpr (Targets) {
            if (i + list_ahead < n)
                if (auto *f = fields_of(items()[i + list_ahead]); f && f->targets.is_valid())
                    __builtin_prefetch(f->targets.ptr());
            if (i + items_ahead < n)
                if (auto *f = fields_of(items()[i + items_ahead]); f && f->targets.is_valid())
                    __builtin_prefetch(PySequence_Fast_ITEMS(f->targets.ptr()));
        }
        PyObject *g = items()[i];
        if (auto *f = fast_fields<Targets>(g)) {
            fast(*f, i);
        } else {
            nb::object hold = nb::borrow(g);
            slow(hold, i);
        }
    }
}

/// The controls of a model Gate when it has any (a non-empty list), else null.
inline PyObject *core_controls(const CoreGateFields &f) {
    PyObject *c = f.controls.is_valid() ? f.controls.ptr() : nullptr;
    if (c && PyList_Check(c))
        return PyList_GET_SIZE(c) > 0 ? c : nullptr;
    return c && kit::truthy(c) ? c : nullptr;
}

/// `len(circuit.gates)`.
inline Py_ssize_t gate_count(nb::handle circuit) {
    return kit::py_len(LUMENOR_GET(circuit, "gates"));
}

/// A gate's `gate_type`.
inline nb::object gate_type(nb::handle gate) {
    if (auto *f = core_fields(gate.ptr()))
        return f->gate_type;
    return LUMENOR_GET(gate, "gate_type");
}

/// A gate's `targets`.
inline nb::object targets(nb::handle gate) {
    if (auto *f = core_fields(gate.ptr()))
        return f->targets;
    return LUMENOR_GET(gate, "targets");
}

/// `len(gate.targets)`.
inline Py_ssize_t target_count(nb::handle gate) { return kit::py_len(targets(gate)); }

/// A gate's `controls` when they test true; null otherwise (empty or none).
inline nb::object controls_if_any(nb::handle gate) {
    if (auto *f = core_fields(gate.ptr())) {
        if (f->controls.is_valid() && kit::truthy(f->controls))
            return f->controls;
        return nb::object();
    }
    nb::object c = LUMENOR_GET(gate, "controls");
    return kit::truthy(c) ? c : nb::object();
}

/// The qubits of `targets + (controls or [])` as Python evaluates it, into `out` (borrowed
/// items, kept alive by `targets`, `controls` or `hold`). Lists of exact ints are read in place;
/// any other content is joined into the new list `hold` first, as Python does, so that code run
/// while the items are read (an `__index__`) cannot free them.
inline void qubit_list(nb::handle targets, nb::handle controls, std::vector<PyObject *> &out,
                       nb::object &hold) {
    out.clear();
    if (PyList_Check(targets.ptr()) && exact_ints(targets.ptr()) &&
        (!controls.is_valid() || (PyList_Check(controls.ptr()) && exact_ints(controls.ptr())))) {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(targets.ptr()); ++k)
            out.push_back(PyList_GET_ITEM(targets.ptr(), k));
        if (controls.is_valid())
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(controls.ptr()); ++k)
                out.push_back(PyList_GET_ITEM(controls.ptr(), k));
        return;
    }
    nb::object empty = nb::steal(kit::check(PyList_New(0)));
    nb::object joined = nb::steal(kit::check(
        PyNumber_Add(targets.ptr(), controls.is_valid() ? controls.ptr() : empty.ptr())));
    hold = nb::steal(kit::check(PySequence_List(joined.ptr())));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(hold.ptr()); ++k)
        out.push_back(PyList_GET_ITEM(hold.ptr(), k));
}

/// Walks the gates, handing `each(qubits, i)` the qubits of gate i's `targets + (controls or [])`
/// (borrowed items, alive for the call; `qubits` is reused from gate to gate).
template <typename Each>
void scan_qubits(const Gates &gates, Each &&each) {
    std::vector<PyObject *> qs;
    scan(
        gates,
        [&](const CoreGateFields &f, Py_ssize_t i) {
            // Read in place only when every qubit is an exact int: reading any other runs its
            // __index__, which could free the items of the gate's own lists.
            nb::object hold;
            qubit_list(f.targets, nb::handle(core_controls(f)), qs, hold);
            each(qs, i);
        },
        [&](nb::handle gate, Py_ssize_t i) {
            nb::object t = targets(gate), c = controls_if_any(gate), hold;
            qubit_list(t, c, qs, hold);
            each(qs, i);
        });
}

// ---------------------------------------------------------------------------------------------
// Python's list indexing and int results

[[noreturn]] inline void index_error() { kit::raise(PyExc_IndexError, "list index out of range"); }

/// The position that `lst[q]` reads in a list of `n` entries, with Python's errors.
inline Py_ssize_t list_index(PyObject *q, Py_ssize_t n) {
    Py_ssize_t v;
    if (PyLong_CheckExact(q)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(q, &overflow);
        if (overflow)
            kit::raise(PyExc_IndexError, "cannot fit 'int' into an index-sized integer");
        v = (Py_ssize_t) x;
    } else if (Py_TYPE(q)->tp_as_number && Py_TYPE(q)->tp_as_number->nb_index) {
        v = PyNumber_AsSsize_t(q, PyExc_IndexError);
        if (v == -1 && PyErr_Occurred())
            kit::raise_current();
    } else {
        kit::raise_type_error("list indices must be integers or slices, not " +
                              kit::py_type_name(q));
    }
    if (v < 0)
        v += n;
    if (v < 0 || v >= n)
        index_error();
    return v;
}

/// `[0] * n` for the size `n` (an object with __index__; a negative size gives an empty list).
inline Py_ssize_t list_size(nb::handle n) {
    PyObject *o = n.ptr();
    if (!PyLong_Check(o) && !(Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_index))
        kit::raise_type_error("can't multiply sequence by non-int of type '" +
                              kit::py_type_name(n) + "'");
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred())
        kit::raise_current();
    return v < 0 ? 0 : v;
}

/// A result declared as int: an int or None unchanged, another number converted, anything
/// else a TypeError naming int and the type found.
inline nb::object int_result(nb::handle v) {
    PyObject *o = v.ptr();
    if (o == Py_None || PyLong_CheckExact(o))
        return nb::borrow(v);
    if (PyLong_Check(o))
        return nb::steal(kit::check(PyNumber_Long(o)));
    PyNumberMethods *num = Py_TYPE(o)->tp_as_number;
    if (num && !PyComplex_Check(o) && (num->nb_int || num->nb_index || num->nb_float))
        return nb::steal(kit::check(PyNumber_Long(o)));
    kit::raise_type_error("Expected int, got " + kit::py_type_name(v));
}

// ---------------------------------------------------------------------------------------------
// Gate kinds

/// `gate_type == want`, with the members of the model's GateType compared by identity (two
/// members are equal exactly when they are the same object).
inline bool kind_equals(PyObject *type, PyObject *want) {
    if (type == want)
        return true;
    PyTypeObject *enum_type = (PyTypeObject *) PyGateKind::type().ptr();
    if (Py_TYPE(type) == enum_type && Py_TYPE(want) == enum_type)
        return false;
    return kit::check(PyObject_RichCompareBool(type, want, Py_EQ)) == 1;
}

/// Counts of keys in order of first appearance, as `d[k] = d.get(k, 0) + 1` counts them: the
/// members of the model's GateType by identity, anything else through a dictionary, and the
/// result merged by equality into one dictionary.
class KeyCounts {
public:
    void add(nb::handle key, int64_t by = 1) {
        // Members by identity through a small direct-mapped table of their addresses.
        Slot &slot = slots_[((uintptr_t) key.ptr() >> 4) & (n_slots - 1)];
        if (slot.key == key.ptr()) {
            entries_[slot.entry].second += by;
            return;
        }
        if (Py_TYPE(key.ptr()) == member_type_) {
            for (size_t i = 0; i < entries_.size(); ++i)
                if (entries_[i].first.ptr() == key.ptr()) {
                    entries_[i].second += by;
                    slot = {key.ptr(), (uint32_t) i};
                    return;
                }
            entries_.emplace_back(nb::borrow(key), by);
            slot = {key.ptr(), (uint32_t) (entries_.size() - 1)};
            return;
        }
        if (!others_.is_valid())
            others_ = nb::steal(kit::check(PyDict_New()));
        PyObject *hit = PyDict_GetItemWithError(others_.ptr(), key.ptr());
        if (!hit && PyErr_Occurred())
            kit::raise_current();
        if (hit) {
            size_t i = (size_t) PyLong_AsSsize_t(hit);
            entries_[i].second += by;
            return;
        }
        nb::object idx = nb::steal(kit::check(PyLong_FromSize_t(entries_.size())));
        kit::check(PyDict_SetItem(others_.ptr(), key.ptr(), idx.ptr()));
        entries_.emplace_back(nb::borrow(key), by);
    }

    /// The dictionary key -> int.
    nb::dict dict() const {
        nb::dict d;
        for (auto &[key, count] : entries_) {
            PyObject *prev = PyDict_GetItemWithError(d.ptr(), key.ptr());
            if (!prev && PyErr_Occurred())
                kit::raise_current();
            nb::object total = nb::steal(kit::check(PyLong_FromLongLong(count)));
            if (prev)
                total = nb::steal(kit::check(PyNumber_Add(prev, total.ptr())));
            kit::check(PyDict_SetItem(d.ptr(), key.ptr(), total.ptr()));
        }
        return d;
    }

private:
    struct Slot {
        PyObject *key = nullptr;
        uint32_t entry = 0;
    };
    static constexpr size_t n_slots = 64;
    Slot slots_[n_slots];
    PyTypeObject *member_type_ = (PyTypeObject *) PyGateKind::type().ptr();
    std::vector<std::pair<nb::object, int64_t>> entries_;
    nb::object others_;
};

// ---------------------------------------------------------------------------------------------
// Calls through objects and module globals

/// `obj.name(args...)`, looked up on the object at call time.
template <typename... A>
nb::object call_method(nb::handle obj, PyObject *name, A &&...args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return nb::steal(kit::check(PyObject_VectorcallMethod(
        name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

/// A global of the calling module, read at call time (so monkeypatching is seen).
inline nb::object global(PyObject *name) {
    return nb::steal(kit::check(PyObject_GetAttr(kit::this_module().ptr(), name)));
}

/// `f(args...)`.
template <typename... A>
nb::object call(nb::handle f, A &&...args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    return nb::steal(kit::check(PyObject_Vectorcall(
        f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

}  // namespace lumenor::domain::read
