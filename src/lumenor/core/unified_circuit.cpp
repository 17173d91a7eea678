// The core circuit model: UnifiedCircuit, Gate, GateType and Parameter.
#include "lumenor/domain/angle_floats.hpp"
#include "lumenor/domain/core_gate.hpp"
#include "lumenor/domain/exact_int.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/domain/hidden_list.hpp"
#include "lumenor/domain/memory_budget.hpp"
#include "lumenor/domain/collector_pause.hpp"
#include "lumenor/domain/packed_gates.hpp"
#include "lumenor/kit/float_text.hpp"
#include "lumenor/kit/instances.hpp"
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::core_model {

// ---------------------------------------------------------------------------------------------
// Gate kinds

using Kind = lumenor::core::GateKind;
/// The Python GateType is made from the core table (domain/gate_kinds.hpp): HADAMARD, PAULI_X,
/// PAULI_Y and PAULI_Z are aliases of H, X, Y and Z.
using PyKind = domain::PyGateKind;

/// Number of target qubits a gate of this kind takes.
constexpr size_t arity(Kind k) { return lumenor::core::info(k).num_qubits; }

Kind kind_of(nb::handle gate_type) {
    auto k = PyKind::from_py(gate_type);
    if (!k)
        kit::raise_argument_type("gate_type", "GateType", gate_type);
    return *k;
}

/// A list of qubit indices: the caller's own list when it holds plain ints, else a converted copy.
nb::list qubit_list(nb::handle value, const char *name) {
    kit::convert::exact(value, &PyList_Type, "list", name);
    nb::list list = nb::borrow<nb::list>(value);
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; ++i)
        plain = PyLong_CheckExact(PyList_GET_ITEM(list.ptr(), i));
    if (plain)
        return list;
    // An item's __index__ may change the list: the items are read from a snapshot.
    nb::list converted;
    for (nb::handle item_ : kit::items_of(list)) {
        PyObject *item = item_.ptr();
        PyObject *index = PyNumber_Index(item);
        if (!index) {
            PyErr_Clear();
            kit::raise_type_error(
                "Argument '" + std::string(name) +
                "' has incorrect type (expected list of int, got list containing " +
                kit::py_type_name(item) + ")");
        }
        converted.append(nb::steal(index));
    }
    return converted;
}

// ---------------------------------------------------------------------------------------------
// Gate

nb::handle gate_parameters_type;  ///< the dict subclass GateParameters

/// A gate parameter dictionary; anything else than a dict is refused, a plain dict is copied
/// into a GateParameters so that positional reads (`parameters[0]`) work.
nb::object gate_parameters(nb::handle value) {
    if (value.is_none())
        return nb::object();
    if (Py_TYPE(value.ptr()) == (PyTypeObject *) gate_parameters_type.ptr())
        return nb::borrow(value);
    if (!PyDict_Check(value.ptr()))
        kit::raise_argument_type("parameters", "dict", value);
    return gate_parameters_type(value);
}

/// The fields (domain::CoreGateFields): controls, a list, and parameters, a GateParameters,
/// are created when first read.
struct Gate : domain::CoreGateFields {
    /// Fields already checked (a member, a fresh list of in-range ints, a GateParameters or unset).
    explicit Gate(domain::CoreGateFields &&fields) : domain::CoreGateFields(std::move(fields)) {}

    Gate(nb::handle type, nb::handle targets_, nb::handle controls_, nb::handle parameters_) {
        Kind k = kind_of(type);
        nb::list t = qubit_list(targets_, "targets");
        nb::object c;
        if (!controls_.is_none())
            c = qubit_list(controls_, "controls");
        // Read after both conversions: an __index__ of a control may change the targets list.
        if ((size_t) PyList_GET_SIZE(t.ptr()) != arity(k))
            kit::raise_value_error(
                kit::format("{} acts on {} qubit(s), got targets {}", type, arity(k), t));
        gate_type = nb::borrow(type);
        targets = std::move(t);
        controls = std::move(c);
        parameters = gate_parameters(parameters_);
    }

    nb::object get_controls() {
        if (!controls.is_valid())
            controls = nb::list();
        return controls;
    }
    nb::object get_parameters() {
        if (!parameters.is_valid())
            parameters = gate_parameters_type();
        return parameters;
    }
    bool has_parameters() const {
        return parameters.is_valid() && PyDict_GET_SIZE(parameters.ptr()) > 0;
    }
    bool has_controls() const { return controls.is_valid() && PyList_GET_SIZE(controls.ptr()) > 0; }
    /// All qubits of the gate: its targets, then any extra controls.
    nb::list qubits() const {
        if (!has_controls())
            return targets;
        nb::list all;
        for (nb::handle q : targets)
            all.append(q);
        for (nb::handle q : controls)
            all.append(q);
        return all;
    }

    std::string repr() const {
        // The fields are held: the text of one may run code that replaces another.
        nb::object type = gate_type, t = targets;
        nb::object c = has_controls() ? controls : nb::object();
        nb::object p =
            has_parameters() ? nb::steal(kit::check(PyDict_Copy(parameters.ptr()))) : nb::object();
        std::string text = "Gate(" + kit::str(type) + ", targets=" + kit::repr(t);
        if (c.is_valid())
            text += ", controls=" + kit::repr(c);
        if (p.is_valid())
            text += ", parameters=" + kit::repr(p);
        return text + ")";
    }
};

static_assert(std::is_standard_layout_v<Gate> && sizeof(Gate) == sizeof(domain::CoreGateFields),
              "Gate adds no fields to domain::CoreGateFields");

Gate *as_gate(nb::handle obj) {
    Gate *g = nullptr;
    if (!nb::try_cast<Gate *>(obj, g) || !g)
        kit::raise_type_error("expected a Gate, got " + kit::py_type_name(obj));
    return g;
}

/// An argument of any type, checked by the operation itself, shown in the signature's
/// annotations as `Annotation`.
template <kit::fixed_string Name, kit::fixed_string Annotation, auto Default = kit::required>
struct Typed : kit::Any<Name, Default> {
    static constexpr const char *annotation = Annotation.c_str();
    static Typed parse(nb::handle v) { return {kit::Any<Name, Default>::parse(v)}; }
};

// ---------------------------------------------------------------------------------------------
// Parameter (a data class)

kit::Record parameter_record;

// ---------------------------------------------------------------------------------------------
// UnifiedCircuit

nb::handle gate_class;     ///< the Gate class
nb::handle circuit_class;  ///< the UnifiedCircuit class
/// Where an instance of exactly Gate keeps its fields, from the instance's address: nanobind
/// makes every instance of the class with its fields inline, at the same place.
ptrdiff_t gate_fields_offset = 0;

// ---------------------------------------------------------------------------------------------
// Gates appended in bulk (domain/packed_gates.hpp)

using domain::PackedGate;

/// The packed gates a circuit keeps (24 bytes a gate).
using PackedRecords = domain::RecordBuffer<PackedGate>;

/// The int object of qubit `q` (>= 0): made once for the first 2**16 indices and kept.
PyObject *qubit_object(int32_t q) {
    static std::vector<PyObject *> ints;  // kept for the life of the process
    if (q < (1 << 16)) {
        if ((size_t) q >= ints.size())
            ints.resize((size_t) q + 1, nullptr);
        PyObject *&slot = ints[(size_t) q];
        if (!slot)
            slot = kit::check(PyLong_FromLong(q));
        return Py_NewRef(slot);
    }
    return kit::check(PyLong_FromLong(q));
}

/// Gates made from `records[0, n)`, in a new list: each a new Gate with a new targets list and,
/// for a record with an angle, a GateParameters {"angle": angle}. The records are read through
/// the vector at each step (a signal handler run by the interruption checks may append to it);
/// `wanted()`, asked after each step, ends the making early, with a null result, once false.
template <typename Wanted>
nb::object make_gates(const PackedRecords &records, size_t n, Wanted &&wanted) {
    domain::CollectorPause pause;
    nb::object made = nb::steal(kit::check(PyList_New((Py_ssize_t) n)));
    auto *params_type = (PyTypeObject *) gate_parameters_type.ptr();
    static PyObject *no_args = kit::check(PyTuple_New(0));
    PyObject *angle_key = LUMENOR_INTERN("angle");
    domain::AngleFloats angles;
    kit::SignalCheck signals;
    for (size_t i = 0; i < n; ++i) {
        signals.step();
        if (!wanted())
            return nb::object();
        const PackedGate &r = records[i];
        const Kind kind = static_cast<Kind>(r.kind);
        const size_t k = arity(kind);
        domain::CoreGateFields f;
        f.gate_type = nb::borrow(PyKind::py(kind));
        f.targets = nb::steal<nb::list>(kit::check(PyList_New((Py_ssize_t) k)));
        for (size_t a = 0; a < k; ++a)
            PyList_SET_ITEM(f.targets.ptr(), (Py_ssize_t) a, qubit_object(r.qubits[a]));
        if (r.flags & domain::packed_angle) {
            nb::object angle = nb::steal(angles.get(r.angle));
            f.parameters =
                nb::steal(kit::check(params_type->tp_new(params_type, no_args, nullptr)));
            kit::check(PyDict_SetItem(f.parameters.ptr(), angle_key, angle.ptr()));
        }
        nb::object gate = nb::inst_alloc(gate_class);
        new (nb::inst_ptr<Gate>(gate)) Gate(std::move(f));
        nb::inst_mark_ready(gate);
        PyList_SET_ITEM(made.ptr(), (Py_ssize_t) i, gate.release().ptr());
    }
    return made;
}

/// The depth of a circuit's packed gates as last read, kept for the next read.
///
/// Gate objects and their qubit lists are plain Python objects that anyone who reaches them
/// (through the circuit, or through the collector's introspection) may change in place, so
/// their contribution is counted afresh at every read. Packed records cannot be changed but
/// by the circuit: a reading of a circuit whose gates are all packed is kept, and records
/// appended since are counted on from where it ended. `serial` is the circuit's
/// `packed_serial` at the reading, which changes whenever the records are taken or dropped.
struct DepthCache {
    bool valid = false;
    uint64_t serial = 0;
    Py_ssize_t counted = 0;  ///< gates [0, counted), listed then packed, are in the figures below
    int64_t deepest = 0;
    std::vector<int64_t> level;  ///< the layer reached on each qubit 0 <= q < level.size()
    std::vector<std::pair<int64_t, int64_t>> far;  ///< the layer reached on any other qubit value

    void reset() {
        valid = false;
        counted = 0;
        deepest = 0;
        level.clear();
        far.clear();
    }
};

/// A circuit's gates are its list of Gate objects, `listed`, followed by `packed`: gates kept in
/// packed records until someone reads them, then `recent`, the gate that add_gate appended
/// last, while its caller may still hold it. Records and a recent gate are kept only while the
/// list is hidden (domain/hidden_list.hpp), so that nobody can append to it behind them; every
/// reading or hand-out of the gates goes through `gate_list()`, which first makes the packed
/// gates into Gate objects at the end of the list, in order, then appends the recent one.
/// Counts that the records answer as well as the objects (depth, parameters) read them where
/// they are.
///
/// add_gate makes its gate as an object, since it returns it; the next write finds whether
/// anyone else kept it, and if not (the usual case: the result is not read) the gate becomes a
/// record, so that a circuit built gate by gate holds no Python objects per gate for the
/// collector to scan until its gates are read.
struct UnifiedCircuit {
    int64_t n_qubits;
    nb::list listed;
    PackedRecords packed;
    nb::object recent;
    domain::HiddenList hidden;     ///< whether `listed` is out of every caller's reach
    uint64_t packed_serial = 0;    ///< changes whenever the packed gates are taken or dropped
    bool short_of_memory = false;  ///< see records_fit
    nb::dict parameters;
    nb::dict metadata;
    DepthCache depth_cache;

    explicit UnifiedCircuit(int64_t n) : n_qubits(n) {
        if (n < 0)
            kit::raise_value_error("n_qubits must be non-negative, got " + std::to_string(n));
    }

    /// All gates as Gate objects in the circuit's list: the list itself, after the packed
    /// gates were made into Gates at its end (again while a signal handler packed more).
    nb::list &gate_list() {
        settle_recent(false);
        while (!packed.empty())
            make_packed_gates();
        // a signal handler run by the making may have added a recent gate or records again
        if (recent.is_valid() || !packed.empty())
            return gate_list();
        hidden.reveal(listed.ptr());
        return listed;
    }

    /// True when records and a recent gate may be kept after the list: it is hidden now.
    bool hide() { return hidden.hide(listed.ptr()); }

    /// Memory a packed gate takes once made into objects, at the most (the Gate, its targets
    /// list, a parameter dictionary and an angle).
    static constexpr double bytes_per_made_gate = 384;

    /// True when `n` more records may be packed: the gates of all the records the buffer will
    /// hold can still be made when the gates are read. Gates that could not be made are not
    /// packed but made at once, so that running out of memory shows while they are written and
    /// the circuit can still be read. Once memory has run short, the circuit packs no more.
    bool records_fit(size_t n) {
        if (short_of_memory)
            return false;
        const size_t capacity = packed.capacity_for(n);
        if (packed.size() + n <= packed.capacity_for(0))
            return true;  // checked when the buffer grew
        const double need = (double) capacity * bytes_per_made_gate;
        if (need < 0x1p24)
            return true;  // 16 MiB: not worth reading the system's figures for
        short_of_memory = need > domain::available_memory();
        return !short_of_memory;
    }

    /// Number of gates, listed, packed and recent.
    Py_ssize_t size() const {
        return PyList_GET_SIZE(listed.ptr()) + (Py_ssize_t) packed.size() +
               (recent.is_valid() ? 1 : 0);
    }

    /// Puts the recent gate where it belongs: into a packed record when nobody else holds it
    /// and a record makes the same gate (`pack` and nothing held), else, with the records
    /// before it made into objects, at the end of the list.
    void settle_recent(bool pack = true) {
        if (!recent.is_valid())
            return;
        PackedGate r;
        if (pack && Py_REFCNT(recent.ptr()) == 1 && as_record(recent.ptr(), r) && records_fit(1)) {
            *packed.grow(1) = r;
            recent = nb::object();  // freed here: nobody else can have seen it
            return;
        }
        // Made while the gate is still in its place (a signal handler may read the gates, or
        // append more, which settles this gate first).
        while (!packed.empty())
            make_packed_gates();
        if (recent.is_valid()) {
            nb::object gate = std::move(recent);
            listed.append(gate);
        }
    }

    /// The record of `gate` (an object held by nothing but the caller) when it makes the same
    /// gate: exactly a Gate of a member kind, whose targets list (held by it alone) holds the
    /// kind's number of plain, distinct int qubits of the register, with no controls and, if
    /// any parameters, exactly {"angle": a float} (the list and the dictionary held by it alone).
    bool as_record(PyObject *gate, PackedGate &r) const {
        if (Py_TYPE(gate) != (PyTypeObject *) gate_class.ptr())
            return false;
        const Gate *g = (const Gate *) ((char *) gate + gate_fields_offset);
        if (!g->gate_type.is_valid() || !g->targets.is_valid())
            return false;
        auto kind = PyKind::from_py(g->gate_type);
        if (!kind || PyKind::py(*kind).ptr() != g->gate_type.ptr())
            return false;
        PyObject *t = g->targets.ptr();
        const size_t k = arity(*kind);
        if (!PyList_CheckExact(t) || Py_REFCNT(t) != 1 || (size_t) PyList_GET_SIZE(t) != k || k > 3)
            return false;
        r = PackedGate{static_cast<std::uint8_t>(*kind), 0, 0, {0, 0, 0}, 0.0};
        for (size_t a = 0; a < k; ++a) {
            std::optional<int64_t> q = domain::exact_int64(PyList_GET_ITEM(t, (Py_ssize_t) a));
            if (!q || *q < 0 || *q >= n_qubits || *q > INT32_MAX)
                return false;
            r.qubits[a] = (int32_t) *q;
            for (size_t b = 0; b < a; ++b)
                if (r.qubits[b] == r.qubits[a])
                    return false;
        }
        if (g->controls.is_valid()) {
            PyObject *c = g->controls.ptr();
            if (!PyList_CheckExact(c) || Py_REFCNT(c) != 1 || PyList_GET_SIZE(c) != 0)
                return false;
        }
        if (g->parameters.is_valid()) {
            PyObject *p = g->parameters.ptr();
            if (Py_TYPE(p) != (PyTypeObject *) gate_parameters_type.ptr() || Py_REFCNT(p) != 1)
                return false;
            const Py_ssize_t n = PyDict_GET_SIZE(p);
            if (n > 1)
                return false;
            if (n == 1) {
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                PyDict_Next(p, &pos, &key, &value);
                if (!PyUnicode_CheckExact(key) ||
                    PyUnicode_CompareWithASCIIString(key, "angle") != 0 ||
                    !PyFloat_CheckExact(value))
                    return false;
                r.flags = domain::packed_angle;
                r.angle = PyFloat_AS_DOUBLE(value);
            }
        }
        return true;
    }

    /// Appends checked records after every gate: kept packed when the list can be hidden, made
    /// into Gates at once otherwise. `exact`: the circuit is of exactly this class.
    void append_records(const PackedGate *records, size_t n, bool exact) {
        if (n == 0)
            return;
        settle_recent();
        if (exact && hide() && records_fit(n)) {
            std::memcpy(packed.grow(n), records, n * sizeof(PackedGate));
            return;
        }
        PackedRecords aside;
        std::memcpy(aside.grow(n), records, n * sizeof(PackedGate));
        nb::list gates = gate_list();  // held: a signal handler may replace the circuit's list
        nb::object made = make_gates(aside, n, [] { return true; });
        const Py_ssize_t end = PyList_GET_SIZE(gates.ptr());
        kit::check(PyList_SetSlice(gates.ptr(), end, end, made.ptr()));
    }

    /// Makes the packed gates into Gate objects appended to the list, all of them or none.
    ///
    /// Making them runs no Python code but the signal handlers of the interruption checks,
    /// which may read or change this circuit. So the records stay where they are until the
    /// gates are in the list: a handler that reads the gates finds every record still packed
    /// and makes them itself, one that replaces the gates drops them, and either way the gates
    /// made here are dropped (the serial tells). Gates a handler packs meanwhile stay packed
    /// after these.
    void make_packed_gates() {
        const uint64_t serial = packed_serial;
        const size_t n = packed.size();
        nb::object made = make_gates(packed, n, [&] { return packed_serial == serial; });
        if (!made.is_valid() || packed_serial != serial)
            return;
        const Py_ssize_t end = PyList_GET_SIZE(listed.ptr());
        kit::check(PyList_SetSlice(listed.ptr(), end, end, made.ptr()));
        if (n == packed.size())
            packed.clear();
        else
            packed.drop_front(n);
        ++packed_serial;
    }

    /// Replaces every gate, packed and recent ones included, by the gates of `list`.
    void replace_gates(nb::list list) {
        packed.clear();
        ++packed_serial;
        // The old list and gate go last, once the circuit holds the new list: their gates'
        // finalisers may read the circuit.
        nb::object old = listed, old_recent = std::move(recent);
        hidden.forget();
        listed = std::move(list);
    }

    /// Appends a gate after checking that its qubits lie in the register and are distinct.
    /// `exact`: the circuit is of exactly this class (a subclass may read its gates its own way).
    nb::object add_gate(nb::handle type, nb::handle targets, nb::handle parameters,
                        nb::handle controls, bool exact = false) {
        nb::object gate =
            kit::native_instance<Gate>(gate_class, type, targets, controls, parameters);
        Gate *g = nb::inst_ptr<Gate>(gate);
        check_qubits(*g);
        if (exact) {
            settle_recent();
            if (hide()) {
                recent = gate;
                return gate;
            }
        }
        gate_list().append(gate);
        return gate;
    }

    void check_qubits(const Gate &g) const {
        std::vector<int64_t> seen;
        auto visit = [&](nb::handle list) {
            for (nb::handle q : kit::items_of(list)) {
                int64_t v = kit::convert::int64_clamped(q);
                if (v < 0 || v >= n_qubits)
                    kit::raise_value_error("Qubit " + kit::str(q) +
                                           " out of range for circuit with " +
                                           std::to_string(n_qubits) + " qubits");
                if (std::find(seen.begin(), seen.end(), v) != seen.end())
                    kit::raise_value_error("Qubit " + std::to_string(v) +
                                           " appears twice in one gate");
                seen.push_back(v);
            }
        };
        nb::object targets = g.targets, controls = g.has_controls() ? g.controls : nb::object();
        visit(targets);
        if (controls.is_valid())
            visit(controls);
    }

    /// Number of layers of gates acting on disjoint qubits: each gate lies one layer above the
    /// highest layer reached so far on any of its qubits (targets, then controls).
    int64_t depth() {
        settle_recent();
        DepthCache &d = depth_cache;
        // Only records are kept from one reading to the next: nobody but the circuit changes them.
        const bool records_only = hidden.hidden() && PyList_GET_SIZE(listed.ptr()) == 0;
        const bool resume = records_only && d.valid && d.serial == packed_serial &&
                            (size_t) d.counted <= packed.size();
        if (!resume)
            d.reset();
        if (!records_only && !count_plain(d)) {
            d.reset();
            return depth_general();
        }
        count_packed(d);
        d.valid = records_only;
        d.serial = packed_serial;
        return d.deepest;
    }

    /// Counts listed gates [d.counted, len(listed)) into `d` while every item is a Gate whose qubit
    /// lists hold exact ints within int64 (read without running any Python code); false, with
    /// `d` left half-counted, at the first that is not.
    bool count_plain(DepthCache &d) const {
        PyObject *list = listed.ptr();
        PyTypeObject *gate_type = (PyTypeObject *) gate_class.ptr();
        const int64_t cap = std::min<int64_t>(n_qubits, int64_t(1) << 16);
        const Py_ssize_t n = PyList_GET_SIZE(list);
        PyObject **items = PySequence_Fast_ITEMS(list);
        // The fields of an exact Gate lie at a fixed offset (instances hold them inline); a
        // Gate made by __new__ alone has them unset (zeroed), and takes the general reading.
        auto exact_fields = [&](PyObject *g) -> Gate * {
            return Py_TYPE(g) == gate_type ? (Gate *) ((char *) g + gate_fields_offset) : nullptr;
        };
        auto fields_of = [&](PyObject *g) -> Gate * {
            Gate *f = exact_fields(g);
            if (!f) {
                if (!PyType_IsSubtype(Py_TYPE(g), gate_type) || !nb::inst_ready(g))
                    return nullptr;
                f = nb::inst_ptr<Gate>(g);
            }
            return f->targets.is_valid() ? f : nullptr;
        };
        int64_t qs[8];
        for (Py_ssize_t i = d.counted; i < n; ++i) {
            // Long circuits are bound by memory: the gates, their targets lists and the lists'
            // item arrays are fetched ahead, each stage a load of what the one before fetched.
            if (i + 24 < n)
                __builtin_prefetch(items[i + 24]);
            if (i + 16 < n)
                if (Gate *g = exact_fields(items[i + 16]); g && g->targets.is_valid())
                    __builtin_prefetch(g->targets.ptr());
            if (i + 8 < n)
                if (Gate *g = exact_fields(items[i + 8]); g && g->targets.is_valid())
                    __builtin_prefetch(PySequence_Fast_ITEMS(g->targets.ptr()));
            Gate *f = fields_of(items[i]);
            if (!f)
                return false;
            PyObject *t = f->targets.ptr();
            PyObject *c = f->controls.is_valid() ? f->controls.ptr() : nullptr;
            if (c && !PyList_Check(c))
                return false;
            const Py_ssize_t nt = PyList_GET_SIZE(t), nc = c ? PyList_GET_SIZE(c) : 0;
            if (nt + nc > (Py_ssize_t) std::size(qs))
                return false;
            size_t k = 0;
            for (Py_ssize_t j = 0; j < nt + nc; ++j) {
                std::optional<int64_t> q = domain::exact_int64(j < nt ? PyList_GET_ITEM(t, j)
                                                                      : PyList_GET_ITEM(c, j - nt));
                if (!q)
                    return false;
                qs[k++] = *q;
            }
            if (k == 0)
                continue;
            add_layer(d, qs, k, cap);
        }
        d.counted = std::max(d.counted, n);
        return true;
    }

    /// Counts the packed gates not yet in `d` (those after the first d.counted gates).
    void count_packed(DepthCache &d) const {
        const int64_t cap = std::min<int64_t>(n_qubits, int64_t(1) << 16);
        const size_t first = (size_t) (d.counted - PyList_GET_SIZE(listed.ptr()));
        int64_t qs[3];
        for (size_t i = first; i < packed.size(); ++i) {
            const PackedGate &r = packed[i];
            const size_t k = arity(static_cast<Kind>(r.kind));
            for (size_t a = 0; a < k; ++a)
                qs[a] = r.qubits[a];
            if (k > 0)
                add_layer(d, qs, k, cap);
        }
        d.counted = size();
    }

    /// Places a gate on qubits qs[0, k) (k > 0) one layer above the highest reached on them.
    static void add_layer(DepthCache &d, const int64_t *qs, size_t k, int64_t cap) {
        int64_t layer = 0;
        for (size_t j = 0; j < k; ++j)
            layer = std::max(layer, level_at(d, qs[j], cap));
        ++layer;
        for (size_t j = 0; j < k; ++j)
            level_at(d, qs[j], cap) = layer;
        d.deepest = std::max(d.deepest, layer);
    }

    static int64_t &level_at(DepthCache &d, int64_t q, int64_t cap) {
        if (q >= 0 && q < cap) {
            if ((size_t) q >= d.level.size())
                d.level.resize((size_t) q + 1, 0);
            return d.level[(size_t) q];
        }
        for (auto &[value, layer] : d.far)
            if (value == q)
                return layer;
        return d.far.emplace_back(q, 0).second;
    }

    /// The depth of gates of any content (qubit lists changed in place to hold other objects):
    /// each list is read through __index__, which may run Python code.
    int64_t depth_general() const {

        std::unordered_map<int64_t, int64_t> level;
        int64_t deepest = 0;
        std::vector<int64_t> qs;
        // A qubit list changed in place may hold objects whose __index__ runs Python code that
        // changes the gates or their lists: the gate and copies of such lists are held.
        auto read = [&](nb::handle list) {
            bool plain = true;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list.ptr()) && plain; ++k)
                plain = PyLong_CheckExact(PyList_GET_ITEM(list.ptr(), k));
            nb::object held =
                plain ? nb::borrow(list)
                      : nb::steal(kit::check(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX)));
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(held.ptr()); ++k)
                qs.push_back(kit::convert::int64(PyList_GET_ITEM(held.ptr(), k)));
        };
        // The listed and the packed gates as they are now: reading a list may run code that
        // changes them.
        kit::Snapshot gates(listed);
        const PackedRecords records = packed;
        auto place = [&] {
            int64_t layer = 0;
            for (int64_t q : qs)
                layer = std::max(layer, level[q]);
            ++layer;
            for (int64_t q : qs)
                level[q] = layer;
            deepest = std::max(deepest, layer);
        };
        for (nb::handle obj : gates) {
            Gate *g = as_gate(obj);
            qs.clear();
            nb::object targets = g->targets;
            nb::object controls = g->has_controls() ? nb::object(g->controls) : nb::object();
            read(targets);
            if (controls.is_valid())
                read(controls);
            if (!qs.empty())
                place();
        }
        for (const PackedGate &r : records) {
            qs.assign(r.qubits, r.qubits + arity(static_cast<Kind>(r.kind)));
            if (!qs.empty())
                place();
        }
        return deepest;
    }

    /// Number of parameter values the gates carry (an angle, a phase, ...).
    int64_t n_parameters() {
        settle_recent();
        int64_t n = 0;
        for (const PackedGate &r : packed)
            n += (r.flags & domain::packed_angle) ? 1 : 0;
        for (nb::handle obj : kit::items_of(listed)) {
            Gate *g = as_gate(obj);
            if (g->parameters.is_valid())
                n += (int64_t) PyDict_GET_SIZE(g->parameters.ptr());
        }
        return n;
    }
};

nb::object copy_gate(const Gate &g) {
    auto copy_list = [](nb::handle list) {
        return nb::steal(kit::check(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX)));
    };
    nb::object type = g.gate_type, targets = copy_list(g.targets);
    nb::object controls = g.has_controls() ? copy_list(g.controls) : nb::none();
    nb::object params = g.parameters.is_valid()
                            ? nb::steal(kit::check(PyDict_Copy(g.parameters.ptr())))
                            : nb::none();
    return kit::native_instance<Gate>(gate_class, type, targets, controls, params);
}

nb::object copy_parameter(nb::handle p) {
    if (!parameter_record.is_instance(p))
        return nb::borrow(p);
    return parameter_record.make({p.attr("name"), p.attr("value"), p.attr("is_symbolic")});
}

/// The copy keeps packed gates packed: a packed record makes the same gate as a copy of the
/// gate made from it.
nb::object copy_circuit(UnifiedCircuit &c) {
    c.settle_recent();
    nb::object out = kit::native_instance<UnifiedCircuit>(circuit_class, c.n_qubits);
    UnifiedCircuit *o = nb::inst_ptr<UnifiedCircuit>(out);
    nb::object metadata = c.metadata;
    // the listed and the packed gates as they are now: copying a gate may run code that changes them
    kit::Snapshot gates(c.listed);
    PackedRecords records = c.packed;
    for (nb::handle obj : gates) {
        nb::object gate = copy_gate(*as_gate(obj));
        o->listed.append(gate);
    }
    o->append_records(records.begin(), records.size(), true);
    for (auto &[name, p] : kit::dict_items(c.parameters)) {
        nb::object copy = copy_parameter(p);
        o->parameters[name] = copy;
    }
    o->metadata = nb::steal<nb::dict>(kit::check(PyDict_Copy(metadata.ptr())));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parameter binding

/// A gate parameter value that names a circuit parameter: a Parameter, or its name as text.
nb::object parameter_name(nb::handle value) {
    if (parameter_record.is_instance(value))
        return value.attr("name");
    if (PyUnicode_Check(value.ptr()))
        return nb::borrow(value);
    return nb::object();
}

nb::object bind_parameters(UnifiedCircuit &c, nb::handle values_) {
    kit::convert::exact(values_, &PyDict_Type, "dict", "values");
    // The dictionaries are walked through strong copies of their items: hashing a key or
    // converting a value runs Python code that may change them (or another thread may).
    nb::dict circuit_parameters = c.parameters;

    // Every name must be known: a circuit parameter, or a symbol a gate refers to. `names`
    // keeps them in the order first met, for the message that lists them.
    nb::set known;
    nb::list names;
    auto add_known = [&](nb::handle name) {
        if (!known.contains(name)) {
            known.add(name);
            names.append(name);
        }
    };
    for (auto &[name, p] : kit::dict_items(circuit_parameters))
        add_known(name);
    for (nb::handle obj : kit::items_of(c.gate_list())) {
        Gate *g = as_gate(obj);
        nb::object params = g->parameters;
        if (params.is_valid())
            for (auto &[k, v] : kit::dict_items(params))
                if (nb::object n = parameter_name(v); n.is_valid())
                    add_known(n);
    }
    nb::dict bound;
    for (auto &[name, value] : kit::dict_items(values_)) {
        if (!known.contains(name))
            kit::raise_value_error("Unknown parameter " + kit::repr(name) +
                                   " (parameters of this circuit: " + kit::repr(names) + ")");
        bound[name] = nb::float_(kit::convert::real(value));
    }

    nb::object out = copy_circuit(c);
    UnifiedCircuit *o = nb::inst_ptr<UnifiedCircuit>(out);
    for (nb::handle obj : kit::items_of(o->gate_list())) {
        Gate *g = as_gate(obj);
        if (!g->parameters.is_valid())
            continue;
        nb::dict params = nb::borrow<nb::dict>(g->parameters);
        for (auto &[k, v] : kit::dict_items(params)) {
            nb::object n = parameter_name(v);
            if (n.is_valid() && bound.contains(n))
                params[k] = bound[n];
        }
    }
    for (auto &[name, value] : kit::dict_items(bound)) {
        nb::object p = parameter_record.make({name, value, nb::bool_(false)});
        o->parameters[name] = p;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// JSON

/// Writes JSON text directly: the same text as `json.dumps(..., sort_keys=True,
/// separators=(",", ":"), ensure_ascii=False)` of the circuit's document, without building it.
class JsonWriter {
public:
    std::string out;

    void raw(std::string_view text) { out.append(text); }

    void string(nb::handle s) {
        Py_ssize_t n;
        const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
        if (!utf8)
            kit::raise_current();
        out.push_back('"');
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char ch = (unsigned char) utf8[i];
            switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (ch < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                    out += buf;
                } else {
                    out.push_back((char) ch);
                }
            }
        }
        out.push_back('"');
    }

    void number(double d) {
        if (std::isnan(d)) {
            out += "NaN";
            return;
        }
        if (std::isinf(d)) {
            out += d > 0 ? "Infinity" : "-Infinity";
            return;
        }
        kit::append_float_repr(out, d);
    }

    void integer(nb::handle v) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow && !(x == -1 && PyErr_Occurred())) {
            out += std::to_string(x);
            return;
        }
        PyErr_Clear();
        out += kit::str(nb::steal(kit::check(PyNumber_Long(v.ptr()))));
    }

    void qubits(nb::handle list) {
        out.push_back('[');
        bool first = true;
        for (nb::handle q : kit::items_of(list)) {  // an item's __index__ may change the list
            if (!first)
                out.push_back(',');
            first = false;
            integer(q);
        }
        out.push_back(']');
    }

    /// A gate or circuit parameter value: numbers as numbers, a Parameter by its name, any
    /// other value (a symbolic expression) by its text.
    void value(nb::handle v) {
        PyObject *o = v.ptr();
        if (o == Py_None) {
            out += "null";
            return;
        }
        if (PyBool_Check(o)) {
            out += o == Py_True ? "true" : "false";
            return;
        }
        if (PyLong_Check(o)) {
            integer(v);
            return;
        }
        if (PyFloat_Check(o)) {
            number(PyFloat_AS_DOUBLE(o));
            return;
        }
        if (PyUnicode_Check(o)) {
            string(v);
            return;
        }
        if (parameter_record.is_instance(v)) {
            out += "{\"parameter\":";
            string(parameter_record.get(v, 0));
            out.push_back('}');
            return;
        }
        PyNumberMethods *num = Py_TYPE(o)->tp_as_number;
        if (num && num->nb_float && !PyComplex_Check(o)) {
            double d = PyFloat_AsDouble(o);
            if (!(d == -1.0 && PyErr_Occurred())) {
                number(d);
                return;
            }
            PyErr_Clear();
        }
        out += "{\"expression\":";
        string(nb::steal(kit::check(PyObject_Str(o))));
        out.push_back('}');
    }

    /// A dictionary with text keys, keys sorted so that equal dictionaries give equal text.
    template <typename F>
    void sorted_object(nb::handle dict, F &&write_value) {
        // The values are held: writing one may run Python code that changes the dictionary.
        std::vector<std::pair<std::string, nb::object>> items;
        for (auto &[key, val] : kit::dict_items(dict)) {
            if (!PyUnicode_Check(key.ptr()))
                kit::raise_type_error("circuit JSON needs text keys, got " + kit::repr(key));
            items.emplace_back(nb::cast<std::string>(key), val);
        }
        std::sort(items.begin(), items.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        out.push_back('{');
        bool first = true;
        for (auto &[k, v] : items) {
            if (!first)
                out.push_back(',');
            first = false;
            string(nb::str(k.c_str(), k.size()));
            out.push_back(':');
            write_value(v);
        }
        out.push_back('}');
    }
};

std::string to_json(UnifiedCircuit &c) {
    JsonWriter w;
    nb::dict metadata = c.metadata, parameters = c.parameters;
    kit::Snapshot gates(c.gate_list());
    w.out.reserve(64 + 48 * (size_t) gates.size());
    w.raw("{\"gates\":[");
    bool first = true;
    for (nb::handle obj : gates) {
        Gate *g = as_gate(obj);
        // The gate's fields are held: writing a value may run code that replaces them.
        nb::object type = g->gate_type, targets = g->targets;
        nb::object controls = g->has_controls() ? g->controls : nb::object();
        nb::object params = g->has_parameters() ? g->parameters : nb::object();
        if (!first)
            w.raw(",");
        first = false;
        // keys in sorted order: controls, gate, parameters, targets
        w.raw("{");
        if (controls.is_valid()) {
            w.raw("\"controls\":");
            w.qubits(controls);
            w.raw(",");
        }
        w.raw("\"gate\":\"");
        w.raw(PyKind::value(*PyKind::from_py(type)));
        w.raw("\"");
        if (params.is_valid()) {
            w.raw(",\"parameters\":");
            w.sorted_object(params, [&](nb::handle v) { w.value(v); });
        }
        w.raw(",\"targets\":");
        w.qubits(targets);
        w.raw("}");
    }
    w.raw("]");
    if (PyDict_GET_SIZE(metadata.ptr()) > 0) {
        w.raw(",\"metadata\":");
        nb::object text = kit::import_cached("json", "dumps")(
            metadata, "sort_keys"_a = true, "separators"_a = nb::make_tuple(",", ":"),
            "ensure_ascii"_a = false, "default"_a = kit::import_cached("builtins", "repr"));
        w.raw(nb::cast<std::string>(text));
    }
    w.raw(",\"n_qubits\":" + std::to_string(c.n_qubits) + ",\"parameters\":");
    w.sorted_object(parameters, [&](nb::handle p) {
        w.raw("{\"is_symbolic\":");
        bool symbolic = parameter_record.is_instance(p) && kit::truthy(parameter_record.get(p, 2));
        w.raw(symbolic ? "true" : "false");
        w.raw(",\"value\":");
        w.value(parameter_record.is_instance(p) ? parameter_record.get(p, 1) : nb::borrow(p));
        w.raw("}");
    });
    w.raw("}");
    return std::move(w.out);
}

[[noreturn]] void invalid_json(const std::string &why) {
    kit::raise_value_error("Invalid UnifiedCircuit JSON: " + why);
}

nb::object from_json_value(nb::handle v) {
    if (PyDict_Check(v.ptr())) {
        nb::dict d = nb::borrow<nb::dict>(v);
        if (d.contains("parameter"))
            return d["parameter"];  // bound again by name
        if (d.contains("expression"))
            return d["expression"];
        invalid_json("unknown parameter value " + kit::repr(v));
    }
    return nb::borrow(v);
}

nb::object from_json(nb::handle text) {
    kit::convert::exact(text, &PyUnicode_Type, "str", "text");
    nb::object doc;
    try {
        doc = kit::import_cached("json", "loads")(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError))
            throw;
        invalid_json(kit::exception_text(e));
    }
    if (!PyDict_Check(doc.ptr()))
        invalid_json("expected an object at the top level");
    nb::dict d = nb::borrow<nb::dict>(doc);
    for (const char *key : {"n_qubits", "gates", "parameters"})
        if (!d.contains(key))
            invalid_json(std::string("missing key '") + key + "'");
    nb::handle n = d["n_qubits"];
    if (!PyLong_CheckExact(n.ptr()) || kit::convert::int64(n) < 0)
        invalid_json("n_qubits must be a non-negative integer");
    if (!PyList_Check(d["gates"].ptr()) || !PyDict_Check(d["parameters"].ptr()))
        invalid_json("gates must be a list and parameters an object");

    nb::object out = kit::native_instance<UnifiedCircuit>(circuit_class, kit::convert::int64(n));
    UnifiedCircuit *c = nb::inst_ptr<UnifiedCircuit>(out);
    try {
        // The document's lists and dictionaries are walked through snapshots: making a gate may
        // run a collection, and with it code that reaches them.
        for (nb::handle gobj : kit::items_of(d["gates"])) {
            if (!PyDict_Check(gobj.ptr()))
                invalid_json("a gate must be an object");
            nb::dict g = nb::borrow<nb::dict>(gobj);
            if (!g.contains("gate") || !g.contains("targets"))
                invalid_json("a gate needs 'gate' and 'targets'");
            nb::handle value = g["gate"];
            if (!PyUnicode_Check(value.ptr()))
                invalid_json("unknown gate kind " + kit::repr(value));
            auto idx = domain::core_gate_kinds.find_value(nb::cast<std::string>(value));
            if (!idx)
                invalid_json("unknown gate kind " + kit::repr(value));
            nb::object params = nb::none();
            if (g.contains("parameters")) {
                if (!PyDict_Check(g["parameters"].ptr()))
                    invalid_json("gate parameters must be an object");
                nb::dict p;
                for (auto &[k, v] : kit::dict_items(g["parameters"]))
                    p[k] = from_json_value(v);
                params = p;
            }
            nb::handle controls =
                g.contains("controls") ? nb::handle(g["controls"]) : nb::handle(Py_None);
            c->add_gate(PyKind::py(static_cast<Kind>(*idx)), g["targets"], params, controls, true);
        }
        for (auto &[name, p] : kit::dict_items(d["parameters"])) {
            if (!PyUnicode_Check(name.ptr()) || !PyDict_Check(p.ptr()))
                invalid_json("a parameter must be a name with an object");
            nb::dict pd = nb::borrow<nb::dict>(p);
            nb::object value = pd.contains("value") ? from_json_value(pd["value"]) : nb::none();
            const bool symbolic = pd.contains("is_symbolic") && kit::truthy(pd["is_symbolic"]);
            c->parameters[name] = parameter_record.make({name, value, nb::bool_(symbolic)});
        }
        if (d.contains("metadata") && PyDict_Check(d["metadata"].ptr()))
            c->metadata = nb::steal<nb::dict>(kit::check(PyDict_Copy(d["metadata"].ptr())));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
            !e.matches(PyExc_OverflowError))
            throw;
        std::string why = kit::exception_text(e);
        if (why.rfind("Invalid UnifiedCircuit JSON: ", 0) == 0)
            kit::raise_value_error(why);
        invalid_json(why);
    }
    return out;
}

std::string circuit_repr(UnifiedCircuit &c) {
    std::string text = "UnifiedCircuit(n_qubits=" + std::to_string(c.n_qubits) + ", gates=[";
    // A gate's repr is Python code (a subclass, a Parameter's repr) that may change the
    // circuit, from this thread or another: the gates and parameters are held.
    nb::dict parameters = c.parameters;
    bool first = true;
    for (nb::handle obj : kit::items_of(c.gate_list())) {
        if (!first)
            text += ", ";
        first = false;
        text += kit::repr(obj);
    }
    text += "]";
    if (PyDict_GET_SIZE(parameters.ptr()) > 0)
        text += ", parameters=" + kit::repr(parameters);
    return text + ")";
}

// ---------------------------------------------------------------------------------------------
// The bulk append

/// Appends the gates packed in `data` (a bytes-like object of domain::PackedGate records) to
/// `circuit`: every record is checked first as add_gate checks a gate, then all are appended,
/// each to become a Gate with a new targets list and, for a record with an angle, a
/// GateParameters {"angle": angle}; nothing is appended when a record is refused. The gates
/// are made at once when someone holds the circuit's list (or the circuit is of a subclass),
/// and when first read otherwise.
void append_packed(nb::handle circuit, nb::handle data) {
    UnifiedCircuit *c = nullptr;
    if (!nb::try_cast<UnifiedCircuit *>(circuit, c) || !c)
        kit::raise_argument_type("circuit", "UnifiedCircuit", circuit);
    kit::Buffer view(data, PyBUF_SIMPLE);
    if (view.size_bytes() % (Py_ssize_t) sizeof(PackedGate) != 0)
        kit::raise_value_error("packed gates come in records of " +
                               std::to_string(sizeof(PackedGate)) + " bytes, got " +
                               std::to_string(view.size_bytes()) + " bytes");
    const size_t n = (size_t) view.size_bytes() / sizeof(PackedGate);

    // The records are checked aside, then kept packed while the circuit's list can be hidden
    // (nobody can append to it behind them), and made into Gates at once otherwise.
    PackedRecords aside;
    PackedGate *records = aside.grow(n);
    if (n > 0)
        std::memcpy(records, view.data(), n * sizeof(PackedGate));

    for (size_t i = 0; i < n; ++i) {
        const PackedGate &r = records[i];
        if (r.kind >= lumenor::core::gate_kinds.size())
            kit::raise_value_error("packed gate " + std::to_string(i) +
                                   ": unknown gate kind code " + std::to_string(r.kind));
        if (r.flags & ~domain::packed_angle)
            kit::raise_value_error("packed gate " + std::to_string(i) + ": unknown flags " +
                                   std::to_string(r.flags));
        const size_t k = arity(static_cast<Kind>(r.kind));
        for (size_t a = 0; a < k; ++a) {
            const int64_t v = r.qubits[a];
            if (v < 0 || v >= c->n_qubits)
                kit::raise_value_error("Qubit " + std::to_string(v) +
                                       " out of range for circuit with " +
                                       std::to_string(c->n_qubits) + " qubits");
            for (size_t b = 0; b < a; ++b)
                if (r.qubits[b] == v)
                    kit::raise_value_error("Qubit " + std::to_string(v) +
                                           " appears twice in one gate");
        }
    }
    c->append_records(aside.begin(), n,
                      Py_TYPE(circuit.ptr()) == (PyTypeObject *) circuit_class.ptr());
}

// ---------------------------------------------------------------------------------------------
// The cyclic collector
//
// A gate's parameters and a circuit's metadata hold any object, so both classes take part in
// the collector: traverse visits every object held. Clear drops what may be left unset (a
// gate's controls and parameters, a circuit's instance dictionary); the lists and dictionaries
// that stay clear themselves, which breaks any cycle through them, and a gate kind is a member
// held by its class.

Py_ssize_t circuit_dictoffset = 0;

int gate_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    Gate *g = nb::inst_ptr<Gate>(self);
    Py_VISIT(g->gate_type.ptr());
    Py_VISIT(g->targets.ptr());
    Py_VISIT(g->controls.ptr());
    Py_VISIT(g->parameters.ptr());
    return 0;
}

int gate_clear(PyObject *self) {
    if (!nb::inst_ready(self))
        return 0;
    Gate *g = nb::inst_ptr<Gate>(self);
    nb::object controls = std::move(g->controls), parameters = std::move(g->parameters);
    return 0;
}

int circuit_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (circuit_dictoffset > 0)
        Py_VISIT(*(PyObject **) ((char *) self + circuit_dictoffset));
    if (!nb::inst_ready(self))
        return 0;
    UnifiedCircuit *c = nb::inst_ptr<UnifiedCircuit>(self);
    if (int r = c->hidden.visit(c->listed.ptr(), visit, arg))
        return r;
    Py_VISIT(c->recent.ptr());
    Py_VISIT(c->parameters.ptr());
    Py_VISIT(c->metadata.ptr());
    return 0;
}

int circuit_clear(PyObject *self) {
    if (circuit_dictoffset > 0)
        Py_CLEAR(*(PyObject **) ((char *) self + circuit_dictoffset));
    if (!nb::inst_ready(self))
        return 0;
    // A hidden list is outside the collector, which cannot clear it: its gates are dropped here.
    UnifiedCircuit *c = nb::inst_ptr<UnifiedCircuit>(self);
    nb::object recent = std::move(c->recent);
    if (c->hidden.hidden() && PyList_GET_SIZE(c->listed.ptr()) > 0 &&
        PyList_SetSlice(c->listed.ptr(), 0, PyList_GET_SIZE(c->listed.ptr()), nullptr) < 0)
        PyErr_Clear();
    return 0;
}

PyType_Slot gate_slots[] = {
    {Py_tp_traverse, (void *) gate_traverse}, {Py_tp_clear, (void *) gate_clear}, {0, nullptr}};
PyType_Slot circuit_slots[] = {{Py_tp_traverse, (void *) circuit_traverse},
                               {Py_tp_clear, (void *) circuit_clear},
                               {0, nullptr}};

}  // namespace lumenor::core_model

using namespace lumenor::core_model;

LUMENOR_MODULE(m) {
    m.doc() = "The core circuit model: UnifiedCircuit, Gate, GateType and Parameter.";

    PyKind::create(m, "GateType");

    // Gate parameter dictionaries answer positional reads too: parameters[0] is the first value.
    nb::object gp = kit::ClassBuilder(m, "GateParameters",
                                      nb::make_tuple(kit::import_cached("builtins", "dict")))
                        .doc("A gate's parameter dictionary; an integer key missing from it reads "
                             "the value at that position.")
                        .def("__missing__",
                             [](nb::handle self, kit::Any<"key"> key) -> nb::object {
                                 PyObject *k = key.get().ptr();
                                 if (PyLong_CheckExact(k)) {
                                     Py_ssize_t i = PyLong_AsSsize_t(k);
                                     nb::list values =
                                         nb::steal<nb::list>(kit::check(PyDict_Values(self.ptr())));
                                     Py_ssize_t n = PyList_GET_SIZE(values.ptr());
                                     if (i < 0)
                                         i += n;
                                     if (i >= 0 && i < n)
                                         return nb::borrow(PyList_GET_ITEM(values.ptr(), i));
                                 }
                                 PyErr_SetObject(PyExc_KeyError, k);
                                 throw nb::python_error();
                             })
                        .finish();
    gate_parameters_type = gp.release();

    parameter_record =
        kit::RecordBuilder(m, "Parameter")
            .doc("A named circuit parameter. Parameter(name, value=0.0, is_symbolic=False)")
            .field("name", kit::Kind::string)
            .field_default("value", kit::Kind::any, nb::float_(0.0))
            .field_default("is_symbolic", kit::Kind::any, nb::bool_(false),
                           kit::import_cached("builtins", "bool"))
            .finish();

    nb::class_<Gate>(
        m, "Gate", nb::type_slots(gate_slots),
        "One gate of a UnifiedCircuit.\n\n"
        "Gate(gate_type, targets, controls=None, parameters=None): targets lists every\n"
        "qubit of the gate, control first (a CNOT is [control, target]).")
        .def(nb::init<nb::handle, nb::handle, nb::handle, nb::handle>(), "gate_type"_a, "targets"_a,
             "controls"_a.none() = nb::none(), "parameters"_a.none() = nb::none())
        .def_prop_rw(
            "gate_type", [](Gate &g) { return g.gate_type; },
            [](Gate &g, nb::handle v) {
                kind_of(v);
                g.gate_type = nb::borrow(v);
            })
        .def_prop_rw(
            "targets", [](Gate &g) { return g.targets; },
            [](Gate &g, nb::handle v) {
                nb::list t = qubit_list(v, "targets");
                g.targets = std::move(t);
            })
        .def_prop_rw(
            "controls", [](Gate &g) { return g.get_controls(); },
            [](Gate &g, nb::handle v) {
                nb::object c = v.is_none() ? nb::object() : nb::object(qubit_list(v, "controls"));
                g.controls = std::move(c);
            },
            nb::arg("value").none())
        .def_prop_rw(
            "parameters", [](Gate &g) { return g.get_parameters(); },
            [](Gate &g, nb::handle v) { g.parameters = gate_parameters(v); },
            nb::arg("value").none())
        .def_prop_ro(
            "qubits", [](Gate &g) { return g.qubits(); },
            "All qubits of the gate: its targets, then any extra controls.")
        .def("__repr__", &Gate::repr)
        .def("__copy__", [](Gate &g) { return copy_gate(g); })
        .def(
            "__deepcopy__", [](Gate &g, nb::handle) { return copy_gate(g); }, "memo"_a)
        .def("__getstate__",
             [](Gate &g) {
                 return nb::make_tuple(g.gate_type, g.targets,
                                       g.controls.is_valid() ? nb::handle(g.controls)
                                                             : nb::handle(Py_None),
                                       g.parameters.is_valid()
                                           ? nb::steal(kit::check(PyDict_Copy(g.parameters.ptr())))
                                           : nb::object(nb::dict()));
             })
        .def("__setstate__", [](Gate &g, nb::tuple state) {
            new (&g) Gate(state[0], state[1], state[2], state[3]);
        });

    nb::class_<UnifiedCircuit> circuit(
        m, "UnifiedCircuit", nb::dynamic_attr(), nb::type_slots(circuit_slots),
        "A quantum circuit: n_qubits, an ordered list of Gate, named parameters.\n\n"
        "    c = UnifiedCircuit(2)\n"
        "    c.add_gate(GateType.H, targets=[0])\n"
        "    c.add_gate(GateType.CNOT, targets=[0, 1])\n");
    circuit
        .def(
            "__init__",
            [](UnifiedCircuit *self, kit::Int<"n_qubits"> n) {
                new (self) UnifiedCircuit(n.value());
            },
            "n_qubits"_a)
        .def_prop_ro("n_qubits", [](UnifiedCircuit &c) { return c.n_qubits; })
        .def_prop_rw(
            "gates",
            [](UnifiedCircuit &c) {
                nb::list gates = c.gate_list();
                return gates;
            },
            [](UnifiedCircuit &c, nb::handle v) {
                kit::convert::exact(v, &PyList_Type, "list", "gates");
                c.replace_gates(nb::borrow<nb::list>(v));
            })
        .def_prop_rw(
            "parameters", [](UnifiedCircuit &c) { return c.parameters; },
            [](UnifiedCircuit &c, nb::handle v) {
                kit::convert::exact(v, &PyDict_Type, "dict", "parameters");
                c.parameters = nb::borrow<nb::dict>(v);
            })
        .def_prop_rw(
            "_metadata", [](UnifiedCircuit &c) { return c.metadata; },
            [](UnifiedCircuit &c, nb::handle v) {
                kit::convert::exact(v, &PyDict_Type, "dict", "_metadata");
                c.metadata = nb::borrow<nb::dict>(v);
            })
        .def_prop_ro("depth", &UnifiedCircuit::depth,
                     "Number of layers of gates that act on disjoint qubits.")
        .def_prop_ro("n_parameters", &UnifiedCircuit::n_parameters,
                     "Number of parameter values carried by the gates.")
        .def("__copy__", [](UnifiedCircuit &c) { return copy_circuit(c); })
        .def(
            "__deepcopy__", [](UnifiedCircuit &c, nb::handle) { return copy_circuit(c); }, "memo"_a)
        .def("__repr__", &circuit_repr)
        .def("__getstate__", [](UnifiedCircuit &c) { return to_json(c); })
        .def("__setstate__", [](UnifiedCircuit &self, nb::str text) {
            nb::object restored = from_json(text);
            new (&self) UnifiedCircuit(*nb::inst_ptr<UnifiedCircuit>(restored));
        });
    // The public operations are kit methods, so that inspect.signature reads their parameters;
    // the result types that their C++ types do not tell are added to the annotations.
    auto returns = [](nb::object fn, const char *type) {
        nb::object known = kit::attr_or(fn, "__annotations__", nb::none());
        if (known.is_none()) {
            known = nb::dict();
            nb::setattr(fn, "__annotations__", known);
        }
        known["return"] = type;
    };
    returns(kit::method(
                circuit, "add_gate",
                [](nb::pointer_and_handle<UnifiedCircuit> c, Typed<"gate_type", "GateType"> type,
                   Typed<"targets", "list[int]"> targets,
                   Typed<"parameters", "dict", kit::none> parameters,
                   Typed<"controls", "list[int]", kit::none> controls) {
                    return c.p->add_gate(
                        type.get(), targets.get(), parameters.get(), controls.get(),
                        Py_TYPE(c.h.ptr()) == (PyTypeObject *) circuit_class.ptr());
                },
                kit::plain,
                "Appends one gate and returns it; its qubits must lie in the register and be "
                "distinct.\n\n"
                "An angle is passed in the parameters: add_gate(GateType.RX, targets=[0], "
                "parameters={\"angle\": 0.5})."),
            "Gate");
    returns(kit::method(
                circuit, "copy", [](UnifiedCircuit *c) { return copy_circuit(*c); }, kit::plain,
                "A new, independent circuit with the same qubits, gates and parameters."),
            "UnifiedCircuit");
    returns(kit::method(
                circuit, "bind_parameters",
                [](UnifiedCircuit *c, Typed<"values", "dict[str, float]"> values) {
                    return bind_parameters(*c, values.get());
                },
                kit::plain, "A new circuit with the named parameters bound to the given values."),
            "UnifiedCircuit");
    kit::method(
        circuit, "to_json", [](UnifiedCircuit *c) { return to_json(*c); }, kit::plain,
        "The circuit as JSON text (deterministic; from_json reads it back).");
    {
        nb::object fn = kit::function<false>(
            circuit, "from_json", [](Typed<"text", "str"> text) { return from_json(text.get()); },
            kit::plain, "The circuit that to_json wrote.");
        returns(fn, "UnifiedCircuit");
        nb::setattr(circuit, "from_json", nb::steal(kit::check(PyStaticMethod_New(fn.ptr()))));
    }
    gate_class = nb::type<Gate>();
    circuit_class = circuit;
    {
        nb::object probe = nb::inst_alloc(gate_class);
        gate_fields_offset = (char *) nb::inst_ptr<Gate>(probe) - (char *) probe.ptr();
        new (nb::inst_ptr<Gate>(probe)) Gate(domain::CoreGateFields{});
        nb::inst_mark_ready(probe);
    }
    circuit_dictoffset = ((PyTypeObject *) circuit.ptr())->tp_dictoffset;

    kit::def(
        m, "_append_packed",
        [](kit::Any<"circuit"> circuit, kit::Any<"data"> data) {
            append_packed(circuit.get(), data.get());
        },
        kit::plain,
        "Appends the gates packed in data (records of the model's packed gate layout) to circuit, "
        "each checked as add_gate checks it; all or none.");
}
