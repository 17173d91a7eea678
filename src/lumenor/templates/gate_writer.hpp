// Appending gates to core circuits (UnifiedCircuit), shared by the template modules.
//
// The templates build long gate lists (a 512-qubit Fourier transform holds about 650,000
// gates), so a writer gathers the gates of a plain UnifiedCircuit in packed form and hands
// them to the model's bulk append (`_append_packed`), which takes them once it has found the
// qubits in the register and distinct, and keeps them packed until the circuit's gates are
// read (each then a Gate as `add_gate` would make it). The writer itself never holds the
// circuit's gates list, which would make the model build every Gate at once. Any gate whose qubits are not
// plain in-range distinct ints, and every gate for a circuit of another type, goes through the
// circuit's own `add_gate(kind, targets=[...], parameters=...)`, so that its errors reach the
// caller as they stand.
#pragma once

#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/domain/collector_pause.hpp"
#include "lumenor/domain/packed_gates.hpp"
#include "lumenor/kit/kit.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace lumenor::templates {

namespace kit = lumenor::kit;
namespace nb = nanobind;
using Kind = lumenor::core::GateKind;
using namespace nb::literals;

/// The names of the core circuit model, imported when a template module loads.
struct CoreModel {
    nb::handle circuit_cls;    ///< UnifiedCircuit
    nb::handle gate_cls;       ///< Gate
    nb::handle params_cls;     ///< GateParameters, the dict subclass a Gate keeps
    nb::handle gate_type;      ///< GateType
    nb::handle append_packed;  ///< the model's bulk append, `_append_packed(circuit, data)`
    nb::handle add_gate;  ///< the model's own `UnifiedCircuit.add_gate`, as the class defines it

    void load() {
        append_packed = kit::import_cached("lumenor.core.unified_circuit", "_append_packed");
        circuit_cls = kit::import_cached("lumenor.core", "UnifiedCircuit");
        add_gate =
            LUMENOR_GET(circuit_cls, "add_gate").release();  // kept for the life of the process
        gate_type = kit::import_cached("lumenor.core", "GateType");
        gate_cls = kit::import_cached("lumenor.core.unified_circuit", "Gate");
        params_cls = kit::import_cached("lumenor.core.unified_circuit", "GateParameters");
        domain::attach_core_gate_kinds();
    }

    /// `load`, then the module attributes `UnifiedCircuit` and `GateType` that every template
    /// module re-exports.
    void load_into(nb::handle m) {
        load();
        m.attr("UnifiedCircuit") = circuit_cls;
        m.attr("GateType") = gate_type;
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

/// Most gates one template call appends in a loop of its own: far beyond any memory, so a
/// request above it is refused at once instead of filling the machine's memory first.
inline constexpr double max_gates = 2147483648.0;  // 2**31

/// MemoryError when `gates` (a count computed in double precision) exceeds `max_gates`.
inline void check_gate_budget(double gates) {
    if (gates > max_gates)
        kit::raise(PyExc_MemoryError, "the circuit would receive " +
                                          kit::format("{:.4g}", nb::float_(gates)) +
                                          " gates (at most 2**31 are appended in one call)");
}

/// `{"angle": angle}` as a new plain dictionary.
inline nb::object angle_dict(nb::handle angle) {
    nb::object d = nb::steal(kit::check(PyDict_New()));
    kit::check(PyDict_SetItem(d.ptr(), LUMENOR_INTERN("angle"), angle.ptr()));
    return d;
}

/// The writer of one circuit. Make a new writer after any caller's callable has run on the
/// circuit, and let no caller's code run while it lives: it pauses the collector, and for a
/// plain UnifiedCircuit it gathers the gates whose qubits the circuit would accept as they are
/// and hands them to the model in bulk (`_append_packed`), many at a time. Gates written any
/// other way (qubits the circuit refuses, copies of captured gates, a circuit of another type)
/// first hand on what was gathered, so the circuit receives every gate in order, and any
/// error reaches the caller with the gates before it appended. `finish()` hands on the rest; a
/// writer left by an error hands it on when it ends.
class Writer {
public:
    explicit Writer(nb::handle circuit)
        : circuit_(nb::borrow(circuit)), uncaught_(std::uncaught_exceptions()) {
        const CoreModel &core = core_model();
        fast_ = Py_TYPE(circuit.ptr()) == (PyTypeObject *) core.circuit_cls.ptr();
        if (fast_) {
            nb::object n = LUMENOR_GET(circuit, "n_qubits");
            n_qubits_ = kit::convert::int64_clamped(n);
        }
        if (fast_)
            pause_.start();
        else
            add_ = LUMENOR_GET(circuit, "add_gate");
    }
    ~Writer() {
        if (pending_.empty())
            return;
        try {
            flush();
        } catch (nb::python_error &e) {
            // An error already on its way out wins; otherwise nobody called finish() to hear it.
            if (std::uncaught_exceptions() == uncaught_) {
                e.restore();
                PyErr_WriteUnraisable(circuit_.ptr());
            }
        } catch (...) {
        }
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    nb::handle circuit() const { return circuit_; }

    /// Appends the gates gathered so far.
    void finish() { flush(); }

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
        int64_t v[4];
        if (qubits.size() <= 3 && values(qubits, v)) {
            gather(domain::packed_gate(kind, (int32_t) v[0], (int32_t) v[1], (int32_t) v[2]));
            return;
        }
        nb::object targets = list_of(qubits);
        slow(CoreModel::member(kind), targets, nb::handle());
    }
    void gate(Kind kind, int64_t a) {
        if (in_register(a)) {
            gather(domain::packed_gate(kind, (int32_t) a));
            return;
        }
        gate(kind, {qubit(a)});
    }
    void gate(Kind kind, int64_t a, int64_t b) {
        if (in_register(a) && in_register(b) && a != b) {
            gather(domain::packed_gate(kind, (int32_t) a, (int32_t) b));
            return;
        }
        nb::handle qa = qubit(a);
        gate(kind, {qa, qubit(b)});
    }

    /// `add_gate(kind, targets=[q], parameters={"angle": angle})`.
    void rotation(Kind kind, nb::handle q, double angle) {
        int64_t v[4];
        if (values({q}, v)) {
            gather(domain::packed_rotation(kind, (int32_t) v[0], angle));
            return;
        }
        nb::object targets = list_of({q});
        slow(CoreModel::member(kind), targets,
             angle_dict(nb::steal(kit::check(PyFloat_FromDouble(angle)))));
    }
    void rotation(Kind kind, int64_t q, double angle) {
        if (in_register(q)) {
            gather(domain::packed_rotation(kind, (int32_t) q, angle));
            return;
        }
        rotation(kind, qubit(q), angle);
    }

    /// `add_gate(kind, targets=targets, parameters=params)` with objects handed on unchanged
    /// (a captured gate's kind, its own targets list and parameters); `params` may be null
    /// for none passed.
    void copy(nb::handle kind, nb::handle targets, nb::handle params) {
        flush();
        count();
        if (fast_ && PyList_CheckExact(targets.ptr()) && plain_in_range(targets)) {
            // the model's own add_gate(gate_type, targets, parameters), whatever the instance
            // holds under that name: Gate(gate_type, targets, parameters=parameters) appended
            // after the gates before it (packed ones included), without handing out the list
            PyObject *args[] = {circuit_.ptr(), kind.ptr(), targets.ptr(),
                                params.is_valid() ? params.ptr() : Py_None};
            PyObject *g = PyObject_Vectorcall(core_model().add_gate.ptr(), args, 4, nullptr);
            if (!g)
                kit::raise_current();
            Py_DECREF(g);
            return;
        }
        add(kind, targets, params);
    }

private:
    /// Most gates gathered before they are handed on.
    static constexpr size_t batch = 4096;

    static nb::object list_of(std::initializer_list<nb::handle> qubits) {
        PyObject *list = kit::check(PyList_New((Py_ssize_t) qubits.size()));
        Py_ssize_t i = 0;
        for (nb::handle q : qubits)
            PyList_SET_ITEM(list, i++, Py_NewRef(q.ptr()));
        return nb::steal(list);
    }

    /// Whether index `q` lies in the register of a circuit the writer gathers for.
    bool in_register(int64_t q) const { return fast_ && q >= 0 && q < n_qubits_ && q <= INT32_MAX; }

    /// The values of qubit objects that are plain ints inside the register and distinct (then
    /// `add_gate` would accept them as they are), into `out` (room for 4, unused entries up to
    /// the third set to 0); false for any other.
    bool values(std::initializer_list<nb::handle> qubits, int64_t *out) const {
        if (!fast_)
            return false;
        size_t k = 0;
        for (nb::handle q : qubits) {
            if (!PyLong_CheckExact(q.ptr()))
                return false;
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(q.ptr(), &overflow);
            if (overflow || !in_register(v))
                return false;
            for (size_t i = 0; i < k; ++i)
                if (out[i] == v)
                    return false;
            out[k++] = v;
        }
        for (size_t i = k; i < 3; ++i)
            out[i] = 0;
        return true;
    }
    bool can_fast(std::initializer_list<nb::handle> qubits) const {
        int64_t v[4];
        return qubits.size() <= 4 && values(qubits, v);
    }
    bool plain_in_range(nb::handle list) const {
        Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        if (n > 4)
            return false;
        switch (n) {
        case 0:
            return true;
        case 1:
            return can_fast({PyList_GET_ITEM(list.ptr(), 0)});
        case 2:
            return can_fast({PyList_GET_ITEM(list.ptr(), 0), PyList_GET_ITEM(list.ptr(), 1)});
        case 3:
            return can_fast({PyList_GET_ITEM(list.ptr(), 0), PyList_GET_ITEM(list.ptr(), 1),
                             PyList_GET_ITEM(list.ptr(), 2)});
        default:
            return can_fast({PyList_GET_ITEM(list.ptr(), 0), PyList_GET_ITEM(list.ptr(), 1),
                             PyList_GET_ITEM(list.ptr(), 2), PyList_GET_ITEM(list.ptr(), 3)});
        }
    }

    /// Long builds stay interruptible (Ctrl-C).
    void count() {
        if ((++appended_ & 0xFFFF) == 0 && PyErr_CheckSignals() < 0)
            kit::raise_current();
    }

    void gather(const domain::PackedGate &g) {
        count();
        pending_.push_back(g);
        if (pending_.size() >= batch)
            flush();
    }

    void flush() {
        if (pending_.empty())
            return;
        nb::object data = nb::steal(kit::check(PyBytes_FromStringAndSize(
            (const char *) pending_.data(),
            (Py_ssize_t) (pending_.size() * sizeof(domain::PackedGate)))));
        pending_.clear();
        PyObject *args[] = {circuit_.ptr(), data.ptr()};
        PyObject *r = PyObject_Vectorcall(core_model().append_packed.ptr(), args, 2, nullptr);
        if (!r)
            kit::raise_current();
        Py_DECREF(r);
    }

    /// A gate the circuit's own add_gate takes (to check it, or as a circuit of another type).
    void slow(nb::handle kind, nb::handle targets, nb::handle params) {
        flush();
        count();
        add(kind, targets, params);
    }

    void add(nb::handle kind, nb::handle targets, nb::handle params) {
        nb::object add = add_.is_valid() ? add_ : LUMENOR_GET(circuit_, "add_gate");
        static PyObject *targets_only = kit::check(Py_BuildValue("(s)", "targets"));
        static PyObject *targets_params =
            kit::check(Py_BuildValue("(ss)", "targets", "parameters"));
        PyObject *args[] = {kind.ptr(), targets.ptr(), params.is_valid() ? params.ptr() : nullptr};
        PyObject *r = PyObject_Vectorcall(add.ptr(), args, 1,
                                          params.is_valid() ? targets_params : targets_only);
        if (!r)
            kit::raise_current();
        Py_DECREF(r);
    }

    lumenor::domain::CollectorPause pause_{
        lumenor::domain::CollectorPause::
            Idle{}};  ///< only while appending to a plain UnifiedCircuit
    nb::object circuit_;
    int uncaught_;
    bool fast_ = false;
    int64_t n_qubits_ = 0;
    nb::object add_;
    std::vector<domain::PackedGate> pending_;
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
    kit::raise(PyExc_OverflowError,
               "2**" + kit::str(n_obj) + " is too large for an iteration count");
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

}  // namespace lumenor::templates
