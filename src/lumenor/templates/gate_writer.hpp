// Appending gates to core circuits (UnifiedCircuit), shared by the template modules.
//
// The templates build long gate lists (a 512-qubit Fourier transform holds about 650,000
// gates), so a writer appends to a plain UnifiedCircuit by making each Gate itself and putting
// it at the end of `circuit.gates`, which is what `add_gate` does once it has found the
// qubits in the register and distinct. Any gate whose qubits are not plain in-range distinct
// ints, and every gate for a circuit of another type, goes through the circuit's own
// `add_gate(kind, targets=[...], parameters=...)`, so that its errors reach the caller as
// they stand.
#pragma once

#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumenor::templates {

namespace kit = lumenor::kit;
namespace nb = nanobind;
using Kind = lumenor::core::GateKind;
using namespace nb::literals;

/// The names of the core circuit model, imported when a template module loads.
struct CoreModel {
    nb::handle circuit_cls;   ///< UnifiedCircuit
    nb::handle gate_cls;      ///< Gate
    nb::handle params_cls;    ///< GateParameters, the dict subclass a Gate keeps
    nb::handle gate_type;     ///< GateType

    void load() {
        circuit_cls = kit::import_cached("lumenor.core", "UnifiedCircuit");
        gate_type = kit::import_cached("lumenor.core", "GateType");
        gate_cls = kit::import_cached("lumenor.core.unified_circuit", "Gate");
        params_cls = kit::import_cached("lumenor.core.unified_circuit", "GateParameters");
        domain::attach_core_gate_kinds();
    }

    static nb::handle member(Kind k) { return domain::gate_kind_member(k); }

    /// `UnifiedCircuit(n_qubits=n)`.
    nb::object new_circuit(nb::handle n) const {
        PyObject *args[] = {n.ptr()};
        static PyObject *names = kit::check(Py_BuildValue("(s)", "n_qubits"));
        return nb::steal(kit::check(PyObject_Vectorcall(circuit_cls.ptr(), args, 0, names)));
    }
    nb::object new_circuit(int64_t n) const { return new_circuit(nb::int_(n)); }
};

inline CoreModel &core_model() {
    static CoreModel model;
    return model;
}

/// Pauses the cyclic garbage collector while a template appends its own gates (no caller code
/// runs meanwhile): the new gates, lists and dictionaries are not scanned again and again
/// as they pile up. The collector's state is restored when the guard ends.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_)
            PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool was_enabled_;
};

/// Most gates one template call appends in a loop of its own: far beyond any memory, so a
/// request above it is refused at once instead of filling the machine's memory first.
inline constexpr double max_gates = 2147483648.0;  // 2**31

/// MemoryError when `gates` (a count computed in double precision) exceeds `max_gates`.
inline void check_gate_budget(double gates) {
    if (gates > max_gates)
        kit::raise(PyExc_MemoryError, "the circuit would receive " + kit::format("{:.4g}", nb::float_(gates)) +
                                          " gates (at most 2**31 are appended in one call)");
}

/// `{"angle": angle}` as a new plain dictionary.
inline nb::object angle_dict(nb::handle angle) {
    nb::object d = nb::steal(kit::check(PyDict_New()));
    kit::check(PyDict_SetItem(d.ptr(), LUMENOR_INTERN("angle"), angle.ptr()));
    return d;
}

/// The writer of one circuit. Make a new writer after any caller's callable has run on the
/// circuit, and let no caller's code run while it lives: it holds the gate list it read when
/// made, and pauses the collector.
class Writer {
public:
    explicit Writer(nb::handle circuit) : circuit_(nb::borrow(circuit)) {
        const CoreModel &core = core_model();
        fast_ = Py_TYPE(circuit.ptr()) == (PyTypeObject *) core.circuit_cls.ptr();
        if (fast_) {
            nb::object n = LUMENOR_GET(circuit, "n_qubits");
            n_qubits_ = kit::convert::int64_clamped(n);
            gates_ = LUMENOR_GET(circuit, "gates");
            fast_ = PyList_CheckExact(gates_.ptr());
        }
        if (fast_)
            pause_.emplace();
        else
            add_ = LUMENOR_GET(circuit, "add_gate");
    }

    nb::handle circuit() const { return circuit_; }

    /// The int object of qubit index `q` (cached for the register's indices).
    nb::handle qubit(int64_t q) {
        if (q >= 0 && q < (int64_t) 1 << 20) {
            if ((size_t) q >= ints_.size())
                ints_.resize((size_t) q + 1);
            nb::object &slot = ints_[(size_t) q];
            if (!slot.is_valid())
                slot = nb::steal(kit::check(PyLong_FromLongLong(q)));
            return slot;
        }
        // outside the cache: kept alive with the writer, as handles to it may still be in use
        spares_.push_back(nb::steal(kit::check(PyLong_FromLongLong(q))));
        return spares_.back();
    }

    /// `add_gate(kind, targets=[q...])` for qubit objects.
    void gate(Kind kind, std::initializer_list<nb::handle> qubits) {
        nb::object targets = list_of(qubits);
        append(CoreModel::member(kind), targets, nb::handle(), can_fast(qubits));
    }
    void gate(Kind kind, int64_t a) { gate(kind, {qubit(a)}); }
    void gate(Kind kind, int64_t a, int64_t b) {
        nb::handle qa = qubit(a);
        gate(kind, {qa, qubit(b)});
    }

    /// `add_gate(kind, targets=[q], parameters={"angle": angle})`.
    void rotation(Kind kind, nb::handle q, double angle) {
        nb::object targets = list_of({q});
        nb::object value = nb::steal(kit::check(PyFloat_FromDouble(angle)));
        bool fast = can_fast({q});
        nb::object params = fast ? own_params(value) : angle_dict(value);
        append(CoreModel::member(kind), targets, params, fast);
    }
    void rotation(Kind kind, int64_t q, double angle) { rotation(kind, qubit(q), angle); }

    /// `add_gate(kind, targets=targets, parameters=params)` with objects handed on unchanged
    /// (a captured gate's kind, its own targets list and parameters); `params` may be null
    /// for none passed.
    void copy(nb::handle kind, nb::handle targets, nb::handle params) {
        bool fast = fast_ && PyList_CheckExact(targets.ptr()) && plain_in_range(targets);
        append(kind, targets, params, fast);
    }

private:
    static nb::object list_of(std::initializer_list<nb::handle> qubits) {
        PyObject *list = kit::check(PyList_New((Py_ssize_t) qubits.size()));
        Py_ssize_t i = 0;
        for (nb::handle q : qubits)
            PyList_SET_ITEM(list, i++, Py_NewRef(q.ptr()));
        return nb::steal(list);
    }

    /// Whether qubits are plain ints inside the register and distinct: then `add_gate` would
    /// accept them as they are.
    bool can_fast(std::initializer_list<nb::handle> qubits) const {
        if (!fast_)
            return false;
        int64_t seen[4];
        size_t k = 0;
        for (nb::handle q : qubits) {
            if (!PyLong_CheckExact(q.ptr()) || k == 4)
                return false;
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(q.ptr(), &overflow);
            if (overflow || v < 0 || v >= n_qubits_)
                return false;
            for (size_t i = 0; i < k; ++i)
                if (seen[i] == v)
                    return false;
            seen[k++] = v;
        }
        return true;
    }
    bool plain_in_range(nb::handle list) const {
        Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        if (n > 4)
            return false;
        switch (n) {
        case 0: return true;
        case 1: return can_fast({PyList_GET_ITEM(list.ptr(), 0)});
        case 2: return can_fast({PyList_GET_ITEM(list.ptr(), 0), PyList_GET_ITEM(list.ptr(), 1)});
        case 3:
            return can_fast({PyList_GET_ITEM(list.ptr(), 0), PyList_GET_ITEM(list.ptr(), 1),
                             PyList_GET_ITEM(list.ptr(), 2)});
        default:
            return can_fast({PyList_GET_ITEM(list.ptr(), 0), PyList_GET_ITEM(list.ptr(), 1),
                             PyList_GET_ITEM(list.ptr(), 2), PyList_GET_ITEM(list.ptr(), 3)});
        }
    }

    /// A GateParameters holding {"angle": value}: the dictionary a Gate keeps, made directly.
    static nb::object own_params(nb::handle value) {
        static PyObject *empty = kit::check(PyTuple_New(0));
        auto *type = (PyTypeObject *) core_model().params_cls.ptr();
        nb::object d = nb::steal(kit::check(type->tp_new(type, empty, nullptr)));
        kit::check(PyDict_SetItem(d.ptr(), LUMENOR_INTERN("angle"), value.ptr()));
        return d;
    }

    void append(nb::handle kind, nb::handle targets, nb::handle params, bool fast) {
        // long builds stay interruptible (Ctrl-C)
        if ((++appended_ & 0xFFFF) == 0 && PyErr_CheckSignals() < 0)
            kit::raise_current();
        if (fast) {
            // Gate(gate_type, targets, controls=None, parameters)
            PyObject *args[] = {kind.ptr(), targets.ptr(), Py_None,
                                params.is_valid() ? params.ptr() : Py_None};
            PyObject *g = PyObject_Vectorcall(core_model().gate_cls.ptr(), args, 4, nullptr);
            if (!g)
                kit::raise_current();
            int rc = PyList_Append(gates_.ptr(), g);
            Py_DECREF(g);
            kit::check(rc);
            return;
        }
        nb::object add = add_.is_valid() ? add_ : LUMENOR_GET(circuit_, "add_gate");
        static PyObject *targets_only = kit::check(Py_BuildValue("(s)", "targets"));
        static PyObject *targets_params = kit::check(Py_BuildValue("(ss)", "targets", "parameters"));
        PyObject *args[] = {kind.ptr(), targets.ptr(), params.is_valid() ? params.ptr() : nullptr};
        PyObject *r = PyObject_Vectorcall(add.ptr(), args, 1,
                                          params.is_valid() ? targets_params : targets_only);
        if (!r)
            kit::raise_current();
        Py_DECREF(r);
    }

    std::optional<CollectorPause> pause_;  ///< only while appending to a plain UnifiedCircuit
    nb::object circuit_;
    bool fast_ = false;
    int64_t n_qubits_ = 0;
    nb::object gates_;
    nb::object add_;
    std::vector<nb::object> ints_;
    std::vector<nb::object> spares_;
    uint64_t appended_ = 0;
};

/// The Int argument `obj` (already converted) as int64, or none when it does not fit.
inline bool fits_int64(nb::handle integer, int64_t &out) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (overflow)
        return false;
    if (v == -1 && PyErr_Occurred())
        kit::raise_current();
    out = v;
    return true;
}

/// The default iteration count of the search and amplification templates for `n` qubits
/// (an int object): max(1, int(π/4 · √(2**n))), the root taken by numpy's sqrt of the exact
/// integer 2**n. numpy refuses integers of 64 bits and more, which it cannot hold.
inline int64_t default_iterations(nb::handle n_obj) {
    int64_t n = 0;
    bool fits = fits_int64(n_obj, n);
    if (!fits && PyObject_RichCompareBool(n_obj.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
        return 1;  // 2**n underflows to 0.0
    if (fits && n < 64) {
        double power = n < -1074 ? 0.0 : std::ldexp(1.0, (int) n);  // 2**n, exact
        int64_t count = (int64_t) (M_PI / 4 * std::sqrt(power));
        return count > 1 ? count : 1;
    }
    // numpy cannot hold 2**n in its integer types from n = 64 on and refuses the square root;
    // its own error is raised without making the (possibly huge) integer.
    nb::object big = nb::steal(kit::check(PyNumber_Lshift(nb::int_(1).ptr(), nb::int_(64).ptr())));
    kit::import_cached("numpy", "sqrt")(big);
    kit::raise(PyExc_OverflowError, "2**" + kit::str(n_obj) + " is too large for an iteration count");
}

/// `circuit.n_qubits` as an int64.
inline int64_t width_of(nb::handle circuit) {
    nb::object n = LUMENOR_GET(circuit, "n_qubits");
    nb::object index = nb::steal(kit::check(PyNumber_Index(n.ptr())));
    return kit::convert::int64(index);
}

/// `f(circuit)`, its result dropped: the caller's preparation or oracle writing into a circuit.
inline void call_one(nb::handle f, nb::handle circuit) {
    PyObject *r = PyObject_CallOneArg(f.ptr(), circuit.ptr());
    if (!r)
        kit::raise_current();
    Py_DECREF(r);
}

} // namespace lumenor::templates
