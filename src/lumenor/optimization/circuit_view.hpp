// What the circuit passes of this package share: the core model's classes, a one-pass reading
// of a circuit's gates (kind, qubits, controls, parameters) and the building of a new circuit
// gate by gate as `add_gate` builds it.
//
// A gate of the model's own Gate type is read through its fields (domain/core_gate.hpp), so
// reading creates no empty controls list or parameter map on it; any other gate (a Python
// subclass) through its attributes `gate_type`, `targets`, `qubits` (the targets list itself
// when the gate has no controls) and `controls`, and `parameters` when a pass needs them.
#pragma once

#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/domain/core_gate.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumenor::optimization {

namespace kit = lumenor::kit;
namespace nb = nanobind;
using Kind = lumenor::core::GateKind;

// ---------------------------------------------------------------------------------------------
// The core model

struct Model {
    PyObject *circuit_class = nullptr;
    PyObject *gate_class = nullptr;
    PyTypeObject *parameters_type = nullptr;  ///< GateParameters, the gates' dict subclass
};

inline Model &model() {
    static Model m;
    return m;
}

/// Imports the core model from `lumenor.core` (which also attaches the converters) and binds
/// its names into module `m`.
inline void load_model(nb::module_ &m) {
    nb::module_ core = nb::module_::import_("lumenor.core");
    nb::object circuit = core.attr("UnifiedCircuit");
    nb::object gate = core.attr("Gate");
    nb::object gate_type = core.attr("GateType");
    nb::object params = nb::module_::import_("lumenor.core.unified_circuit").attr("GateParameters");
    m.attr("UnifiedCircuit") = circuit;
    m.attr("Gate") = gate;
    m.attr("GateType") = gate_type;
    lumenor::domain::attach_core_gate_kinds();
    model().circuit_class = circuit.release().ptr();
    model().gate_class = gate.release().ptr();
    model().parameters_type = (PyTypeObject *) params.release().ptr();
}

inline nb::handle member(Kind k) { return lumenor::domain::gate_kind_member(k); }

inline bool is_circuit(nb::handle obj) {
    return kit::check(PyObject_IsInstance(obj.ptr(), model().circuit_class)) == 1;
}
inline bool is_gate(nb::handle obj) {
    return kit::check(PyObject_IsInstance(obj.ptr(), model().gate_class)) == 1;
}
inline void require_circuit(nb::handle obj, const char *name) {
    if (!is_circuit(obj))
        kit::raise_argument_type(name, "UnifiedCircuit", obj);
}
inline void require_gate(nb::handle obj, const char *name) {
    if (!is_gate(obj))
        kit::raise_argument_type(name, "Gate", obj);
}

/// The `circuit` an analyzer holds, which must still be a UnifiedCircuit.
inline nb::object held_circuit(nb::handle self) {
    nb::object c = LUMENOR_GET(self, "circuit");
    require_circuit(c, "circuit");
    return c;
}

/// The circuit's `gates`, which must be a list (a new reference to the circuit's own list).
inline nb::list gate_list(nb::handle circuit) {
    nb::object gates = LUMENOR_GET(circuit, "gates");
    if (!PyList_Check(gates.ptr()))
        kit::raise_type_error("UnifiedCircuit.gates must be a list, got " +
                              kit::py_type_name(gates));
    return nb::borrow<nb::list>(gates);
}

/// A shallow copy of the circuit's gate list: the gates a pass reads stay alive and in place
/// even when the caller's list changes while the pass runs.
inline nb::list gate_snapshot(nb::handle circuit) {
    nb::list gates = gate_list(circuit);
    return nb::steal<nb::list>(kit::check(PyList_GetSlice(gates.ptr(), 0, PY_SSIZE_T_MAX)));
}

inline bool equal(PyObject *a, PyObject *b) {
    return a == b || kit::check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}

/// A qubit index as int64 (OverflowError for an int that does not fit).
inline int64_t qubit_value(PyObject *q) {
    if (!PyLong_Check(q)) {
        nb::object index = nb::steal(PyNumber_Index(q));
        if (!index.is_valid()) {
            PyErr_Clear();
            kit::raise_type_error("qubit indices must be integers, got " + kit::py_type_name(q));
        }
        return kit::convert::int64(index);
    }
    long long v = PyLong_AsLongLong(q);
    if (v == -1 && PyErr_Occurred())
        kit::raise_current();
    return v;
}

// ---------------------------------------------------------------------------------------------
// Positions

[[noreturn]] inline void index_error() { kit::raise(PyExc_IndexError, "list index out of range"); }

/// A position as given (IndexError when it does not fit in 64 bits: no list is that long).
inline int64_t position(nb::handle idx) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow)
        index_error();
    if (v == -1 && PyErr_Occurred())
        kit::raise_current();
    return v;
}

/// The list position that `idx` names in a list of `n` (negative counts from the end).
inline size_t resolve(int64_t idx, size_t n) {
    int64_t k = idx < 0 ? idx + (int64_t) n : idx;
    if (k < 0 || k >= (int64_t) n)
        index_error();
    return (size_t) k;
}

// ---------------------------------------------------------------------------------------------
// Reading gates

/// One gate as the passes see it. The qubit values lie in the owning `GateTable`'s pool.
struct GateRec {
    PyObject *obj = nullptr;   ///< the gate (borrowed from the table's snapshot)
    PyObject *type = nullptr;  ///< its gate_type (borrowed: members live in their enum)
    std::optional<Kind> kind;  ///< none for a value that is not a core GateType member
    uint32_t offset = 0;       ///< first target in the pool; the controls follow them
    uint32_t n_targets = 0;
    uint32_t n_controls = 0;
    bool distinct = true;  ///< no qubit named twice among targets and controls
    bool is(Kind k) const { return kind && *kind == k; }
    bool has_controls() const { return n_controls > 0; }
    uint32_t n_qubits() const { return n_targets + n_controls; }
};

/// An empty dict that stands for the parameters of a gate that has none (never changed).
inline nb::object no_parameters() {
    static PyObject *empty = PyDict_New();
    return nb::borrow(empty);
}

/// The gates of one list, read once, in order.
class GateTable {
public:
    GateTable() = default;
    explicit GateTable(nb::list gates) { read_all(std::move(gates)); }

    void read_all(nb::list gates) {
        list_ = std::move(gates);
        const Py_ssize_t n = PyList_GET_SIZE(list_.ptr());
        recs_.reserve((size_t) n);
        targets_.reserve((size_t) n);
        controls_.reserve((size_t) n);
        pool_.reserve((size_t) n * 2);
        for (Py_ssize_t i = 0; i < n; ++i)
            add(PyList_GET_ITEM(list_.ptr(), i));
    }

    /// Reads one more gate; it must stay alive as long as the table (the caller holds it).
    size_t add(PyObject *gate) {
        if (!is_gate(gate))
            kit::raise_type_error("expected a Gate, got " + kit::py_type_name(gate));
        GateRec r;
        r.obj = gate;
        nb::object type, targets, controls, params;
        if (auto *f = lumenor::domain::core_gate_fields(gate, model().gate_class)) {
            // The model's own Gate: its fields as they are, without creating an empty controls
            // list or parameter map on it.
            type = f->gate_type;
            targets = f->targets;
            if (f->controls.is_valid() && PyList_Check(f->controls.ptr()) &&
                PyList_GET_SIZE(f->controls.ptr()) > 0)
                controls = f->controls;
            params = f->parameters.is_valid() ? f->parameters : no_parameters();
        } else {
            type = LUMENOR_GET(gate, "gate_type");
            targets = LUMENOR_GET(gate, "targets");
            // `qubits` is the targets list itself when the gate has no controls.
            nb::object qubits = LUMENOR_GET(gate, "qubits");
            if (qubits.ptr() != targets.ptr())
                controls = LUMENOR_GET(gate, "controls");
        }
        r.type = type.ptr();  // held by the enumeration class
        r.kind = lumenor::domain::gate_kind_of(type);
        if (!PyList_Check(targets.ptr()) || (controls.is_valid() && !PyList_Check(controls.ptr())))
            kit::raise_type_error("Gate.targets and Gate.controls must be lists");
        r.offset = (uint32_t) pool_.size();
        read_qubits(targets.ptr());
        r.n_targets = (uint32_t) (pool_.size() - r.offset);
        if (controls.is_valid())
            read_qubits(controls.ptr());
        r.n_controls = (uint32_t) (pool_.size() - r.offset - r.n_targets);
        if (r.n_controls == 0)
            controls = nb::object();
        const int64_t *q = pool_.data() + r.offset;
        for (uint32_t a = 0; a < r.n_qubits() && r.distinct; ++a)
            for (uint32_t b = a + 1; b < r.n_qubits(); ++b)
                if (q[a] == q[b]) {
                    r.distinct = false;
                    break;
                }
        recs_.push_back(r);
        targets_.push_back(std::move(targets));
        controls_.push_back(std::move(controls));
        params_.push_back(std::move(params));
        return recs_.size() - 1;
    }

    /// Forgets every gate read, keeping the memory for the next ones.
    void clear() {
        list_ = nb::list();
        recs_.clear();
        targets_.clear();
        controls_.clear();
        params_.clear();
        pool_.clear();
    }

    size_t size() const { return recs_.size(); }
    const GateRec &operator[](size_t i) const { return recs_[i]; }
    const nb::list &list() const { return list_; }

    const int64_t *targets(size_t i) const { return pool_.data() + recs_[i].offset; }
    const int64_t *controls(size_t i) const { return targets(i) + recs_[i].n_targets; }
    const int64_t *qubits(size_t i) const { return targets(i); }
    /// The gate's own targets list.
    PyObject *targets_list(size_t i) const { return targets_[i].ptr(); }
    /// The gate's own controls list, or null when it has no controls.
    PyObject *controls_list(size_t i) const {
        return controls_[i].is_valid() ? controls_[i].ptr() : nullptr;
    }

    /// The gate's parameters (read once; a dict).
    PyObject *parameters(size_t i) {
        if (!params_[i].is_valid())
            params_[i] = LUMENOR_GET(recs_[i].obj, "parameters");
        return params_[i].ptr();
    }
    /// The value under "angle", or null when the parameters have none.
    PyObject *angle(size_t i) {
        PyObject *p = parameters(i);
        if (!PyDict_Check(p))
            return nullptr;
        PyObject *a = PyDict_GetItemWithError(p, LUMENOR_INTERN("angle"));
        if (!a && PyErr_Occurred())
            kit::raise_current();
        return a;
    }

    bool targets_equal(size_t a, size_t b) const {
        const GateRec &x = recs_[a], &y = recs_[b];
        return x.n_targets == y.n_targets &&
               std::equal(targets(a), targets(a) + x.n_targets, targets(b));
    }
    /// The targets of `a` and `b` hold the same qubits (order and repeats ignored).
    bool target_sets_equal(size_t a, size_t b) const {
        auto within = [&](size_t u, size_t v) {
            for (uint32_t k = 0; k < recs_[u].n_targets; ++k)
                if (std::find(targets(v), targets(v) + recs_[v].n_targets, targets(u)[k]) ==
                    targets(v) + recs_[v].n_targets)
                    return false;
            return true;
        };
        return within(a, b) && within(b, a);
    }
    /// The qubit sets (targets and controls) of `a` and `b` share a qubit.
    bool qubits_meet(size_t a, size_t b) const {
        const int64_t *qa = qubits(a), *qb = qubits(b);
        for (uint32_t i = 0; i < recs_[a].n_qubits(); ++i)
            for (uint32_t j = 0; j < recs_[b].n_qubits(); ++j)
                if (qa[i] == qb[j])
                    return true;
        return false;
    }
    bool targets_meet(size_t a, size_t b) const {
        for (uint32_t i = 0; i < recs_[a].n_targets; ++i)
            for (uint32_t j = 0; j < recs_[b].n_targets; ++j)
                if (targets(a)[i] == targets(b)[j])
                    return true;
        return false;
    }
    /// Gate `i` names qubit `q` among its targets or controls.
    bool touches(size_t i, int64_t q) const {
        return std::find(qubits(i), qubits(i) + recs_[i].n_qubits(), q) !=
               qubits(i) + recs_[i].n_qubits();
    }

private:
    void read_qubits(PyObject *list) {
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list); ++j) {
            nb::object q = nb::borrow(PyList_GET_ITEM(list, j));
            pool_.push_back(qubit_value(q.ptr()));
        }
    }

    nb::list list_;
    std::vector<GateRec> recs_;
    std::vector<nb::object> targets_, controls_, params_;
    std::vector<int64_t> pool_;
};

/// Dense numbers 0, 1, ... for the qubit values met, for per-qubit arrays.
class DenseQubits {
public:
    uint32_t id(int64_t q) {
        if (q >= 0 && q < (int64_t) direct_limit) {
            if ((size_t) q >= direct_.size())
                direct_.resize((size_t) q + 1, unset);
            uint32_t &slot = direct_[(size_t) q];
            if (slot == unset)
                slot = count_++;
            return slot;
        }
        auto [it, fresh] = other_.try_emplace(q, count_);
        if (fresh)
            ++count_;
        return it->second;
    }
    uint32_t count() const { return count_; }

private:
    static constexpr uint32_t unset = UINT32_MAX;
    static constexpr size_t direct_limit = 1 << 16;
    std::vector<uint32_t> direct_;
    std::unordered_map<int64_t, uint32_t> other_;
    uint32_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Building circuits

/// A fresh GateParameters holding the entries of `source` (a dict), or None when it has none.
inline nb::object parameters_copy(PyObject *source) {
    if (!source || source == Py_None || (PyDict_Check(source) && PyDict_GET_SIZE(source) == 0))
        return nb::none();
    PyTypeObject *type = model().parameters_type;
    nb::object empty = nb::steal(kit::check(PyTuple_New(0)));
    nb::object copy = nb::steal(kit::check(type->tp_new(type, empty.ptr(), nullptr)));
    kit::check(PyDict_Update(copy.ptr(), source));
    return copy;
}

/// Item `i` of a list (IndexError when the list is shorter), as a new reference.
inline nb::object list_item(PyObject *list, Py_ssize_t i) {
    return nb::borrow(kit::check(PyList_GetItem(list, i)));
}

inline nb::object list_copy(PyObject *list) {
    return nb::steal(kit::check(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX)));
}

/// A new `UnifiedCircuit(n_qubits=...)` filled gate by gate, each gate with its own copies of
/// targets, controls and parameters.
///
/// Each gate is what `add_gate(gate_type, targets=..., parameters=..., controls=...)` would
/// append: the model's Gate with fresh lists of plain ints and a fresh GateParameters (made
/// directly when the kind and the number of targets are valid, else by the Gate constructor,
/// which raises the model's error), appended after add_gate's checks of the register (every
/// qubit in range, none named twice) with its messages.
class Rebuild {
public:
    explicit Rebuild(nb::handle source) {
        nb::object n = LUMENOR_GET(source, "n_qubits");
        nb::object kwnames = nb::make_tuple("n_qubits");
        PyObject *args[2] = {nullptr, n.ptr()};
        circuit_ = nb::steal(kit::check(PyObject_Vectorcall(
            model().circuit_class, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr())));
        n_qubits_ = kit::convert::int64(LUMENOR_GET(circuit_, "n_qubits"));
        gates_ = LUMENOR_GET(circuit_, "gates");
        if (!PyList_Check(gates_.ptr()))
            kit::raise_type_error("UnifiedCircuit.gates must be a list");
    }

    /// add_gate(type, targets=copy, parameters=copy or None, controls=copy or None).
    void add(PyObject *type, PyObject *targets, PyObject *parameters, PyObject *controls) {
        nb::object t = list_copy(targets);
        nb::object c = controls ? list_copy(controls) : nb::none();
        qubits_.clear();
        read(t.ptr());
        const size_t n_targets = qubits_.size();
        if (controls)
            read(c.ptr());
        append(type, lumenor::domain::gate_kind_of(type), n_targets, t, c, parameters);
    }

    /// Adds gate `i` of `table` as it is.
    void add(GateTable &table, size_t i) {
        const GateRec &r = table[i];
        qubits_.assign(table.qubits(i), table.qubits(i) + r.n_qubits());
        append(r.type, r.kind, r.n_targets, nb::handle(table.targets_list(i)),
               r.has_controls() ? nb::handle(table.controls_list(i)) : nb::handle(Py_None),
               table.parameters(i));
    }

    nb::object result() { return std::move(circuit_); }
    nb::handle circuit() const { return circuit_; }

private:
    void read(PyObject *list) {
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list); ++j)
            qubits_.push_back(kit::convert::int64(nb::borrow(PyList_GET_ITEM(list, j))));
    }

    /// Appends the gate of `type` (of `kind`, when a core member) on `qubits_` (its `n_targets`
    /// targets, then its controls); `targets` and `controls` (None when it has none) are what
    /// the Gate constructor would be given.
    void append(PyObject *type, std::optional<Kind> kind, size_t n_targets, nb::handle targets,
                nb::handle controls, PyObject *parameters) {
        nb::object p = parameters_copy(parameters);
        nb::object gate;
        if (kind && n_targets == lumenor::core::info(*kind).num_qubits) {
            // What the model's Gate(...) makes of these values: fresh lists of plain ints, a
            // GateParameters or nothing.
            lumenor::domain::CoreGateFields f;
            f.gate_type = nb::borrow(type);
            f.targets = int_list(0, n_targets);
            if (!controls.is_none())
                f.controls = int_list(n_targets, qubits_.size());
            if (!p.is_none())
                f.parameters = p;
            gate = lumenor::domain::make_core_gate(model().gate_class, std::move(f));
        } else {
            // Not a gate the model accepts: its constructor gives the error.
            nb::object t = list_copy(targets.ptr());
            nb::object c = controls.is_none() ? nb::none() : list_copy(controls.ptr());
            PyObject *args[5] = {nullptr, type, t.ptr(), c.ptr(), p.ptr()};
            gate = nb::steal(kit::check(PyObject_Vectorcall(
                model().gate_class, args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
        }
        for (size_t a = 0; a < qubits_.size(); ++a) {
            const int64_t v = qubits_[a];
            if (v < 0 || v >= n_qubits_)
                kit::raise_value_error("Qubit " + std::to_string(v) +
                                       " out of range for circuit with " +
                                       std::to_string(n_qubits_) + " qubits");
            for (size_t b = 0; b < a; ++b)
                if (qubits_[b] == v)
                    kit::raise_value_error("Qubit " + std::to_string(v) +
                                           " appears twice in one gate");
        }
        kit::check(PyList_Append(gates_.ptr(), gate.ptr()));
    }

    nb::list int_list(size_t from, size_t to) const {
        nb::list l = nb::steal<nb::list>(kit::check(PyList_New((Py_ssize_t) (to - from))));
        for (size_t k = from; k < to; ++k)
            PyList_SET_ITEM(l.ptr(), (Py_ssize_t) (k - from),
                            kit::check(PyLong_FromLongLong(qubits_[k])));
        return l;
    }

    nb::object circuit_, gates_;
    int64_t n_qubits_ = 0;
    std::vector<int64_t> qubits_;
};

/// The text form of a core GateType member ("GateType.X").
inline std::string kind_text(PyObject *type) { return kit::str(nb::handle(type)); }

}  // namespace lumenor::optimization
