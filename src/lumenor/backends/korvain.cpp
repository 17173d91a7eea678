// The backend interface: circuit and result records, the abstract QuantumBackend, the
// fluent CircuitBuilder and three ready-made circuits.
#include "interface_types.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/domain/collector_pause.hpp"
#include "lumenor/domain/gate_program.hpp"
#include "lumenor/domain/angle_floats.hpp"
#include "lumenor/domain/hidden_list.hpp"
#include "lumenor/domain/packed_gates.hpp"
#include "simulator_limits.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::backends {

// ---------------------------------------------------------------------------------------------
// Enumerations

// GateType and BackendType: interface_types.hpp

// ---------------------------------------------------------------------------------------------
// Records

kit::Record quantum_gate;
kit::Record quantum_circuit;

/// "h(0)", "cnot(0,1)", "rx(2, params={'angle': 0.5})".
std::string gate_repr(nb::handle gate) {
    std::string text = kit::str(LUMENOR_GET(LUMENOR_GET(gate, "gate_type"), "value")) + "(";
    nb::object qubits = LUMENOR_GET(gate, "qubits");
    bool first = true;
    for (nb::handle q : qubits) {
        if (!first)
            text += ",";
        first = false;
        text += kit::str(q);
    }
    nb::object params = LUMENOR_GET(gate, "parameters");
    if (!params.is_none() && kit::truthy(params))
        text += ", params=" + kit::repr(params);
    return text + ")";
}

/// Field positions of the records, in declaration order.
enum GateField { GATE_TYPE, QUBITS, PARAMETERS, LABEL };
enum CircuitField { N_QUBITS, GATES, METADATA };

// The register check of `add_gate` (a gate whose highest qubit is not below `n_qubits` is
// refused), written once for every path that appends a gate: `add_gate` compares Python
// objects, the builder's native paths int64 qubits against an int register size.

[[noreturn]] void raise_out_of_register(const std::string &qubit, nb::handle n) {
    kit::raise_value_error("Gate acts on qubit " + qubit + " but circuit has only " + kit::str(n) +
                           " qubits");
}

/// An int register size `n`, read once, against which int64 qubits are checked exactly (a
/// size beyond the int64 range holds every int64 qubit, one below it none).
class Register {
public:
    explicit Register(nb::handle n) : n_(n) {
        size_ = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow_);
        if (size_ == -1 && PyErr_Occurred())
            kit::raise_current();
    }
    bool holds(long long qubit) const { return overflow_ > 0 || (overflow_ == 0 && qubit < size_); }
    /// ValueError, as `add_gate` raises it, when `highest` (the gate's highest qubit) is not in the register.
    void check(long long highest) const {
        if (!holds(highest))
            raise_out_of_register(std::to_string(highest), n_);
    }

private:
    nb::handle n_;
    long long size_ = 0;
    int overflow_ = 0;
};

/// Appends `gate` after checking that its highest qubit lies below the register size.
void add_gate(nb::handle circuit, nb::handle gate) {
    nb::object qubits = quantum_gate.get(gate, QUBITS);
    nb::handle highest;
    // The snapshot keeps the items alive while they are compared (a `__gt__` may change the list).
    kit::Snapshot items(qubits);
    for (nb::handle q : items)
        if (!highest.is_valid() ||
            kit::check(PyObject_RichCompareBool(q.ptr(), highest.ptr(), Py_GT)))
            highest = q;
    nb::object minus_one;
    if (!highest.is_valid()) {
        minus_one = nb::int_(-1);
        highest = minus_one;
    }
    nb::object n = quantum_circuit.get(circuit, N_QUBITS);
    if (kit::check(PyObject_RichCompareBool(highest.ptr(), n.ptr(), Py_GE)))
        raise_out_of_register(kit::str(highest), n);
    nb::object gates = quantum_circuit.get(circuit, GATES);
    if (PyList_Check(gates.ptr()))
        kit::check(PyList_Append(gates.ptr(), gate.ptr()));
    else
        gates.attr("append")(gate);
}

nb::object circuit_gate_count(nb::handle circuit) {
    nb::dict counts;
    for (nb::handle g : LUMENOR_GET(circuit, "gates")) {
        nb::object kind = LUMENOR_GET(g, "gate_type");
        PyObject *current = PyDict_GetItemWithError(counts.ptr(), kind.ptr());
        if (!current && PyErr_Occurred())
            kit::raise_current();
        long long c = current ? PyLong_AsLongLong(current) : 0;
        counts[kind] = c + 1;
    }
    return counts;
}

nb::object most_common(nb::handle result, int64_t n) {
    nb::object counts = LUMENOR_GET(result, "counts");
    std::vector<std::pair<nb::object, nb::object>> items;
    for (auto &[k, v] : kit::dict_items(counts))
        items.emplace_back(std::move(k), std::move(v));
    std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
        return kit::check(PyObject_RichCompareBool(a.second.ptr(), b.second.ptr(), Py_GT)) == 1;
    });
    int64_t size = (int64_t) items.size();
    // As slicing the sorted pairs with [:n]: a negative n leaves out the last -n.
    int64_t take = n >= 0 ? std::min(n, size) : (n <= -size ? 0 : size + n);
    nb::list out;
    for (int64_t i = 0; i < take; ++i)
        out.append(nb::make_tuple(items[i].first, items[i].second));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Abstract backend

kit::Coro validate_circuit(nb::object self, nb::object circuit) {
    nb::object caps = self.attr("get_capabilities")();
    nb::object n = LUMENOR_GET(circuit, "n_qubits");
    nb::object max_qubits = LUMENOR_GET(caps, "max_qubits");
    if (kit::check(PyObject_RichCompareBool(n.ptr(), max_qubits.ptr(), Py_GT)))
        co_return nb::bool_(false);
    nb::object supports = caps.attr("supports_gate");
    for (nb::handle gate : LUMENOR_GET(circuit, "gates"))
        if (!kit::truthy(supports(LUMENOR_GET(gate, "gate_type"))))
            co_return nb::bool_(false);
    co_return nb::bool_(true);
}

kit::Coro nothing() { co_return nb::none(); }

// ---------------------------------------------------------------------------------------------
// Circuit builder

/// The builder's operations (gate records, `_append_gates`) and the gate kinds they write.
using domain::BuilderOp;
constexpr GateType builder_op_kind[] = {
    GateType::HADAMARD, GateType::PAULI_X, GateType::PAULI_Y, GateType::PAULI_Z,
    GateType::RX,       GateType::RY,      GateType::RZ,      GateType::CNOT,
    GateType::CZ,       GateType::SWAP,    GateType::MEASURE,
};
static_assert(std::size(builder_op_kind) == static_cast<size_t>(BuilderOp::COUNT));

/// The builder operation that writes each gate kind (COUNT for kinds the builder never writes).
constexpr auto builder_op_of = [] {
    std::array<BuilderOp, static_cast<size_t>(GateType::MEASURE) + 1> ops{};
    ops.fill(BuilderOp::COUNT);
    for (uint32_t i = 0; i < static_cast<uint32_t>(BuilderOp::COUNT); ++i)
        ops[static_cast<size_t>(builder_op_kind[i])] = static_cast<BuilderOp>(i);
    return ops;
}();

using domain::AngleFloats;

/// The gate a record stands for, as the builder's method of its operation makes it: a new
/// qubit list, and for a rotation a new {"angle": angle} dictionary. `op` is a valid operation.
nb::object record_gate(const domain::GateRecord &r, BuilderOp op, AngleFloats &angles) {
    const int arity = domain::builder_op_arity(op);
    nb::object qubits = nb::steal(kit::check(PyList_New(arity)));
    for (int k = 0; k < arity; ++k)
        PyList_SET_ITEM(qubits.ptr(), k, kit::check(PyLong_FromLongLong(r.qubits[k])));
    nb::object params;
    if (domain::builder_op_has_angle(op)) {
        params = nb::steal(kit::check(PyDict_New()));
        nb::object value = nb::steal(angles.get(r.angle));
        kit::check(PyDict_SetItem(params.ptr(), LUMENOR_INTERN("angle"), value.ptr()));
    } else {
        params = nb::none();
    }
    return quantum_gate.make({PyGateType::py(builder_op_kind[r.op]), qubits, params, nb::none()});
}

/// The operation of a program's record `i`, checked.
BuilderOp record_op(const domain::GateRecord &r, size_t i) {
    if (r.op >= static_cast<uint32_t>(BuilderOp::COUNT))
        kit::raise_value_error("gate record " + std::to_string(i) +
                               " names no builder operation (" + std::to_string(r.op) + ")");
    return static_cast<BuilderOp>(r.op);
}

/// The highest qubit of a record.
long long record_highest(const domain::GateRecord &r, BuilderOp op) {
    return domain::builder_op_arity(op) == 2 ? std::max(r.qubits[0], r.qubits[1]) : r.qubits[0];
}

/// Record `i` of a packed program, checked as the builder checks the gate it writes: a known
/// operation, and a highest qubit in the register.
domain::GateRecord checked_record(const char *data, size_t i, const Register &reg) {
    domain::GateRecord r;
    std::memcpy(&r, data + i * sizeof r, sizeof r);
    reg.check(record_highest(r, record_op(r, i)));
    return r;
}

// Gates that the builder writes to a circuit of its own stay records until `gates` is read:
// while nothing but the circuit holds its gate list, the field holds a PendingGates instead,
// which keeps that list and the records of the gates after it. Any read of the field (the
// attribute, and with it equality, repr, pickling, `dataclasses`, `quantum_circuit.get`)
// first makes the gates, in order, appends them to the list and puts the list back, so no
// one ever sees a list without its gates. Gates are checked when they are written, as
// before; only the making of their objects waits. While the PendingGates holds the list, the
// list is out of the collector's sight too, as the core model keeps its own
// (domain/hidden_list.hpp): untracked, with its items reported by the PendingGates' traverse,
// so that `gc` cannot hand it out.

struct PendingGates {
    PyObject_HEAD PyObject
        *list;  ///< the gates made so far, held by nothing else; null once handed back
    domain::HiddenList hidden;                         ///< `list` out of the collector's sight
    domain::RecordBuffer<domain::GateRecord> records;  ///< the gates to come, valid operations only
    size_t next;                                       ///< the first record not yet made
};

int pending_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *p = (PendingGates *) self;
    if (int r = p->hidden.visit(p->list, visit, arg))
        return r;
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int pending_clear(PyObject *self) {
    auto *p = (PendingGates *) self;
    p->hidden.forget();
    Py_CLEAR(p->list);
    return 0;
}

void pending_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    pending_clear(self);
    ((PendingGates *) self)->records.~RecordBuffer();
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject *pending_type() {
    static PyTypeObject *type = [] {
        static PyType_Slot slots[] = {{Py_tp_traverse, (void *) pending_traverse},
                                      {Py_tp_clear, (void *) pending_clear},
                                      {Py_tp_dealloc, (void *) pending_dealloc},
                                      {0, nullptr}};
        static PyType_Spec spec = {"lumenor.backends.korvain.PendingGates", sizeof(PendingGates), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return (PyTypeObject *) kit::check(PyType_FromSpec(&spec));
    }();
    return type;
}

/// A new PendingGates around `list` (a new reference, stolen, held by nothing else), hidden;
/// with no list when it is null.
nb::object new_pending(PyObject *list) {
    auto *p = PyObject_GC_New(PendingGates, pending_type());
    if (!p) {
        Py_XDECREF(list);
        kit::raise_current();
    }
    p->list = list;
    new (&p->hidden) domain::HiddenList();
    if (list)
        p->hidden.hide(list);
    new (&p->records) domain::RecordBuffer<domain::GateRecord>();
    p->next = 0;
    PyObject_GC_Track((PyObject *) p);
    return nb::steal((PyObject *) p);
}

bool is_pending(PyObject *v) { return v && Py_TYPE(v) == pending_type(); }

/// Makes the pending gates of `circuit` (the field's reads call it, through the kit).
int resolve_gates(PyObject *circuit, PyObject *deferred) noexcept {
    try {
        nb::object hold = nb::borrow(deferred);
        auto *p = (PendingGates *) deferred;
        if (!p->list) {  // one already handed back, put in a field again
            p->list = kit::check(PyList_New(0));
            p->hidden.hide(p->list);
        }
        // The collector would scan the new gates again and again as they pile up; paused, it
        // runs no Python code meanwhile either. A signal handler still may: it may read the
        // gates (and make them itself), write or replace them, so the loop reads everything
        // again after each check, and a gate is appended only when nothing of that kind
        // happened while it was made.
        domain::CollectorPause pause;
        AngleFloats angles;
        kit::SignalCheck signals(1u << 12);
        while (quantum_circuit.peek(circuit, GATES) == deferred && p->next < p->records.size()) {
            const size_t k = p->next;
            const domain::GateRecord r = p->records[k];
            nb::object gate = record_gate(r, static_cast<BuilderOp>(r.op), angles);
            if (quantum_circuit.peek(circuit, GATES) != deferred || p->next != k)
                continue;
            kit::check(PyList_Append(p->list, gate.ptr()));
            p->next = k + 1;
            signals.step();  // a handler may read or change the gates: the loop reads all again
        }
        if (quantum_circuit.peek(circuit, GATES) == deferred) {
            p->records.clear();
            p->next = 0;
            // The list goes back to the field, visible again; the PendingGates keeps none (someone
            // who reached it through the collector may still hold it).
            p->hidden.reveal(p->list);
            quantum_circuit.put(circuit, GATES, std::exchange(p->list, nullptr));
        }
        return 0;
    } catch (...) {
        kit::set_current_exception();
        return -1;
    }
}

/// The pending gates of `circuit` when gates written to it may stay records: a circuit of
/// exactly the record class whose field holds a PendingGates already, or a list that nothing
/// else holds (which moves into a new one), with its register size `n`, an exact int (read
/// after anything here that may run Python code). Null when they may not.
PendingGates *pending_of(PyObject *circuit, PyObject *&n) {
    if (Py_TYPE(circuit) != (PyTypeObject *) quantum_circuit.type().ptr())
        return nullptr;
    n = quantum_circuit.peek(circuit, N_QUBITS);
    if (!n || !PyLong_CheckExact(n))
        return nullptr;  // a register size of another type is compared by add_gate
    PyObject *v = quantum_circuit.peek(circuit, GATES);
    if (!v)
        return nullptr;
    if (is_pending(v))
        return (PendingGates *) v;
    if (!PyList_CheckExact(v) || Py_REFCNT(v) != 1)
        return nullptr;
    nb::object pending = new_pending(nullptr);
    // The allocation may have run Python code that took the list or replaced it. Hidden, nobody
    // but the field holds it, and nobody can reach it from here on.
    auto *p = (PendingGates *) pending.ptr();
    if (quantum_circuit.peek(circuit, GATES) != v || !p->hidden.hide(v))
        return nullptr;
    p->list = Py_NewRef(v);
    quantum_circuit.put(circuit, GATES, pending.release().ptr());
    n = quantum_circuit.peek(circuit, N_QUBITS);
    return n && PyLong_CheckExact(n) ? p : nullptr;
}

/// The number of gates of `circuit`, counted without making pending ones.
Py_ssize_t gate_total(nb::handle circuit) {
    if (Py_TYPE(circuit.ptr()) == (PyTypeObject *) quantum_circuit.type().ptr()) {
        PyObject *v = quantum_circuit.peek(circuit, GATES);
        if (is_pending(v)) {
            auto *p = (PendingGates *) v;
            return (p->list ? PyList_GET_SIZE(p->list) : 0) +
                   (Py_ssize_t) (p->records.size() - p->next);
        }
    }
    return kit::py_len(LUMENOR_GET(circuit, "gates"));
}

/// Writes one gate of operation `op` as a record, when the circuit takes it packed: a plain
/// register size, plain int qubits of the int64 range and gates held by nothing but the
/// circuit. The gate's check is that of `add_gate`. False when the gate must be written as an
/// object.
bool pack_gate(PyObject *circuit, BuilderOp op, PyObject *const *qubits, int count, double angle) {
    if (op == BuilderOp::COUNT || count > 2)
        return false;
    domain::GateRecord r{{0, 0}, angle, static_cast<uint32_t>(op), 0};
    for (int i = 0; i < count; ++i) {
        if (!PyLong_CheckExact(qubits[i]))
            return false;
        int overflow = 0;
        r.qubits[i] = PyLong_AsLongLongAndOverflow(qubits[i], &overflow);
        if (overflow)
            return false;
    }
    PyObject *n;
    PendingGates *p = pending_of(circuit, n);
    if (!p)
        return false;
    Register(n).check(record_highest(r, op));
    p->records.push_back(r);
    return true;
}

/// Appends `gate`, whose qubit list holds exactly `qubits`, after the check of `add_gate`: done
/// natively when the register size is an int and the qubits are ints of the int64 range
/// (nothing of Python runs between the check and the append, as in `add_gate`), through
/// `add_gate` itself otherwise. `values`, when given, are the qubits' values, known to the caller.
void add_written_gate(nb::handle circuit, nb::handle gate, PyObject *const *qubits, int count,
                      const int64_t *values = nullptr) {
    nb::object n = quantum_circuit.get(circuit, N_QUBITS);
    if (!PyLong_CheckExact(n.ptr()) || count == 0)
        return add_gate(circuit, gate);
    long long top = 0;
    for (int i = 0; i < count; ++i) {
        long long v;
        if (values) {
            v = values[i];
        } else {
            if (!PyLong_CheckExact(qubits[i]))
                return add_gate(circuit, gate);
            int overflow = 0;
            v = PyLong_AsLongLongAndOverflow(qubits[i], &overflow);
            if (overflow)
                return add_gate(circuit, gate);
        }
        if (i == 0 || v > top)
            top = v;
    }
    Register(n).check(top);
    nb::object gates = quantum_circuit.get(circuit, GATES);
    if (PyList_Check(gates.ptr()))
        kit::check(PyList_Append(gates.ptr(), gate.ptr()));
    else
        gates.attr("append")(gate);
}

struct CircuitBuilder {
    nb::object circuit;

    explicit CircuitBuilder(nb::object n_qubits)
        : circuit(quantum_circuit.make({n_qubits, nb::list(), nb::dict()})) {}

    /// One gate of kind `kind` on `qubits` (ints already converted), with {"angle": *angle}
    /// for a rotation, appended to the circuit the builder holds now.
    void write(GateType kind, PyObject *const *qubits, int count, const double *angle = nullptr) {
        nb::object target = circuit;  // held: a collection run while allocating may replace it
        if (pack_gate(target.ptr(), builder_op_of[static_cast<size_t>(kind)], qubits, count,
                      angle ? *angle : 0.0))
            return;
        PyObject *list = kit::check(PyList_New(count));
        for (int i = 0; i < count; ++i)
            PyList_SET_ITEM(list, i, Py_NewRef(qubits[i]));
        nb::object qs = nb::steal(list);
        nb::object params;
        if (angle) {
            params = nb::steal(kit::check(PyDict_New()));
            nb::object value = nb::steal(kit::check(PyFloat_FromDouble(*angle)));
            kit::check(PyDict_SetItem(params.ptr(), LUMENOR_INTERN("angle"), value.ptr()));
        } else {
            params = nb::none();
        }
        nb::object gate = quantum_gate.make({PyGateType::py(kind), qs, params, nb::none()});
        add_written_gate(target, gate, qubits, count);
    }
    void one(GateType kind, nb::handle q) {
        PyObject *qs[1] = {q.ptr()};
        write(kind, qs, 1);
    }
    void two(GateType kind, nb::handle a, nb::handle b) {
        PyObject *qs[2] = {a.ptr(), b.ptr()};
        write(kind, qs, 2);
    }
    void rotation(GateType kind, nb::handle q, double angle) {
        PyObject *qs[1] = {q.ptr()};
        write(kind, qs, 1, &angle);
    }
};

using Self = nb::pointer_and_handle<CircuitBuilder>;

nb::object build_bell() {
    CircuitBuilder b(nb::int_(2));
    b.one(GateType::HADAMARD, nb::int_(0));
    b.two(GateType::CNOT, nb::int_(0), nb::int_(1));
    for (int i = 0; i < 2; ++i)
        b.one(GateType::MEASURE, nb::int_(i));
    return b.circuit;
}

/// MemoryError before building `gates` gates that cannot fit in this process's memory (a gate
/// record, its qubit list and its qubit integers take about 200 bytes).
void require_gate_memory(double gates) {
    constexpr double bytes_per_gate = 200;
    const double need = gates * bytes_per_gate;
    if (need < 0x1p26)
        return;
    const double avail = limits::available_memory();
    if (need <= avail)
        return;
    kit::raise(PyExc_MemoryError, "a circuit of " + std::to_string((long long) gates) +
                                      " gates needs about " + limits::bytes_text(need) + ", and " +
                                      limits::bytes_text(avail) + " of memory are available");
}

void measure_all(CircuitBuilder &b) {
    int64_t n = kit::convert::int64(quantum_circuit.get(b.circuit, N_QUBITS));
    require_gate_memory((double) n);
    kit::SignalCheck signals(1u << 12);
    for (int64_t i = 0; i < n; ++i) {
        b.one(GateType::MEASURE, nb::int_(i));
        signals.step();
    }
}

/// A bytes-like argument, exported for the whole call: a bytearray cannot be resized while it
/// is exported, and each record is copied out before it is used.
class ByteBuffer {
public:
    ByteBuffer(nb::handle obj, const char *name) {
        if (!view_.try_acquire(obj, PyBUF_C_CONTIGUOUS))
            kit::raise_argument_type(name, "bytes-like object", obj);
    }

    const void *data() const { return view_.data(); }
    /// The number of whole `size`-byte records (ValueError for a partial one).
    size_t records(size_t size, const char *what) const {
        const size_t bytes = (size_t) view_.size_bytes();
        if (bytes % size != 0)
            kit::raise_value_error(std::string(what) + " is a whole number of " +
                                   std::to_string(size) + "-byte records, got " +
                                   std::to_string(bytes) + " bytes");
        return bytes / size;
    }

private:
    kit::Buffer view_;
};

/// Appends a program's records to the pending gates of `circuit`, when it takes them packed
/// (see `pack_gate`), up to the first record the builder would refuse, which then raises.
/// False, with nothing appended, when the circuit takes gate objects.
bool pack_program(PyObject *circuit, const char *data, size_t count) {
    PyObject *n;
    PendingGates *p = pending_of(circuit, n);
    if (!p)
        return false;
    // From here nothing runs Python code: the pending gates stay the circuit's throughout.
    const Register reg(n);
    for (size_t i = 0; i < count; ++i)
        p->records.push_back(checked_record(data, i, reg));
    return true;
}

/// Appends the gates of a program (`domain::GateRecord`s, packed), in order, each as the
/// builder's method of its operation writes it. A gate that `add_gate` refuses raises as that
/// method would, with the gates before it appended.
void append_gates(CircuitBuilder &b, nb::handle program) {
    ByteBuffer view(program, "program");
    const char *data = (const char *) view.data();
    const size_t count = view.records(sizeof(domain::GateRecord), "a gate program");
    require_gate_memory((double) count);
    if (count == 0 || pack_program(b.circuit.ptr(), data, count))
        return;
    kit::SignalCheck signals(1u << 12);
    AngleFloats angles;
    for (size_t i = 0; i < count; ++i) {
        domain::GateRecord r;
        std::memcpy(&r, data + i * sizeof r, sizeof r);
        const BuilderOp op = record_op(r, i);
        nb::object gate = record_gate(r, op, angles);
        // The circuit the builder holds now, read after the allocations above (which may run a
        // collection, and with it any Python code): from here to the append nothing runs.
        PyObject *circuit = b.circuit.ptr();
        PyObject *n = Py_TYPE(circuit) == (PyTypeObject *) quantum_circuit.type().ptr()
                          ? quantum_circuit.peek(circuit, N_QUBITS)
                          : nullptr;
        PyObject *gates = n ? quantum_circuit.peek(circuit, GATES) : nullptr;
        if (n && gates && PyLong_CheckExact(n) && PyList_CheckExact(gates)) {
            Register(n).check(record_highest(r, op));
            kit::check(PyList_Append(gates, gate.ptr()));
        } else {
            // The gate's own qubit objects, held: the comparisons of `add_gate` may run Python code.
            const int arity = domain::builder_op_arity(op);
            nb::handle list = quantum_gate.peek(gate, QUBITS);
            nb::object q0 = nb::borrow(PyList_GET_ITEM(list.ptr(), 0));
            nb::object q1 = arity == 2 ? nb::borrow(PyList_GET_ITEM(list.ptr(), 1)) : nb::object();
            PyObject *qs[2] = {q0.ptr(), q1.ptr()};
            add_written_gate(b.circuit, gate, qs, arity, r.qubits);
        }
        signals.step();
    }
}

/// New circuits on `n_qubits` qubits, one per entry of `counts` (int64 gate counts), written
/// from consecutive records of `program`: each the circuit that `CircuitBuilder(n_qubits)`,
/// the records' gate methods and `build()` give. A gate that `add_gate` would refuse raises,
/// and no circuit is returned.
nb::object build_circuits(nb::handle n_qubits, nb::handle program, nb::handle counts) {
    ByteBuffer prog_view(program, "program");
    ByteBuffer count_view(counts, "counts");
    const char *data = (const char *) prog_view.data();
    const size_t records = prog_view.records(sizeof(domain::GateRecord), "a gate program");
    const size_t circuits = count_view.records(sizeof(int64_t), "a count list");
    std::vector<int64_t> sizes(circuits);
    if (circuits)
        std::memcpy(sizes.data(), count_view.data(), circuits * sizeof(int64_t));
    size_t total = 0;
    for (int64_t c : sizes) {
        if (c < 0)
            kit::raise_value_error("the counts name a negative number of gates");
        if ((size_t) c > records - total)
            kit::raise_value_error("the counts name more gates than the program holds");
        total += (size_t) c;
    }
    if (total != records)
        kit::raise_value_error("the counts cover " + std::to_string(total) + " of the program's " +
                               std::to_string(records) + " gates");
    require_gate_memory((double) total);
    const Register reg(n_qubits);
    for (size_t i = 0; i < records; ++i)
        checked_record(data, i, reg);
    // Each circuit's gates stay its records until they are read (see PendingGates).
    kit::SignalCheck signals(1u << 10);
    std::vector<nb::object> built;
    built.reserve(circuits);
    size_t next = 0;
    for (int64_t c : sizes) {
        nb::object gates = nb::steal(kit::check(PyList_New(0)));
        if (c > 0) {
            nb::object pending = new_pending(gates.release().ptr());
            auto &recs = ((PendingGates *) pending.ptr())->records;
            std::memcpy(recs.grow((size_t) c), data + next * sizeof(domain::GateRecord),
                        (size_t) c * sizeof(domain::GateRecord));
            next += (size_t) c;
            gates = std::move(pending);
        }
        built.push_back(
            quantum_circuit.make({n_qubits, gates, nb::steal(kit::check(PyDict_New()))}));
        signals.step();
    }
    PyObject *out = kit::check(PyList_New((Py_ssize_t) built.size()));
    for (size_t k = 0; k < built.size(); ++k)
        PyList_SET_ITEM(out, (Py_ssize_t) k, built[k].release().ptr());
    return nb::steal(out);
}

nb::object build_ghz(kit::Int<"n_qubits"> n_qubits) {
    CircuitBuilder b(n_qubits.object);
    int64_t n = n_qubits.value();
    require_gate_memory(2.0 * (double) n);
    kit::SignalCheck signals(1u << 12);
    b.one(GateType::HADAMARD, nb::int_(0));
    for (int64_t i = 0; i + 1 < n; ++i) {
        b.two(GateType::CNOT, nb::int_(i), nb::int_(i + 1));
        signals.step();
    }
    measure_all(b);
    return b.circuit;
}

nb::object amplitude_encode(kit::Any<"vector"> vector) {
    nb::handle np = kit::import_cached("numpy");
    nb::object normalized = vector.get() / np.attr("linalg").attr("norm")(vector.get());
    Py_ssize_t length = kit::py_len(normalized);
    nb::object exponent = np.attr("ceil")(np.attr("log2")(length));
    nb::object n = nb::steal(kit::check(PyNumber_Long(exponent.ptr())));
    CircuitBuilder b(n);
    int64_t n_qubits = kit::convert::int64(n);
    nb::handle builtin_min = kit::import_cached("builtins", "min");
    for (int64_t i = 0; i < std::min<int64_t>(n_qubits, length); ++i) {
        nb::object a = nb::steal(kit::check(PyNumber_Absolute(normalized[nb::int_(i)].ptr())));
        if (kit::check(PyObject_RichCompareBool(a.ptr(), nb::float_(1e-10).ptr(), Py_GT))) {
            nb::object theta = nb::int_(2) * np.attr("arcsin")(builtin_min(a, 1.0));
            b.rotation(GateType::RY, nb::int_(i), kit::convert::real(theta));
        }
    }
    require_gate_memory((double) n_qubits);
    kit::SignalCheck signals(1u << 12);
    for (int64_t i = 0; i + 1 < n_qubits; ++i) {
        b.two(GateType::CNOT, nb::int_(i), nb::int_(i + 1));
        signals.step();
    }
    return b.circuit;
}

}  // namespace lumenor::backends

using namespace lumenor::backends;

LUMENOR_MODULE(m) {
    m.doc() = "The backend interface: records, the abstract QuantumBackend, CircuitBuilder.";

    PyGateType::create(m, "GateType");
    PyBackendType::create(m, "BackendType");
    nb::handle typing_any = kit::import_cached("typing", "Any");

    quantum_gate = kit::RecordBuilder(m, "QuantumGate")
                       .doc("One gate of a backend-interface circuit: QuantumGate(gate_type, "
                            "qubits, parameters=None, label=None).")
                       .field("gate_type", kit::Kind::any, kit::Default::required, nb::handle(),
                              PyGateType::type())
                       .field("qubits", kit::Kind::list)
                       .field("parameters", kit::Kind::dict, kit::Default::none)
                       .field("label", kit::Kind::string, kit::Default::none)
                       .def("__repr__", [](nb::handle self) { return gate_repr(self); })
                       .finish();

    quantum_circuit =
        kit::RecordBuilder(m, "QuantumCircuit")
            .doc("A gate list over a fixed register: QuantumCircuit(n_qubits, gates=[], "
                 "metadata={}).")
            .field("n_qubits", kit::Kind::integer)
            .field("gates", kit::Kind::list, kit::Default::new_list)
            .field("metadata", kit::Kind::dict, kit::Default::new_dict)
            .deferred("gates", pending_type(), resolve_gates)
            .def(
                "add_gate", [](nb::handle self, kit::Any<"gate"> gate) { add_gate(self, gate); },
                kit::plain,
                "Appends a gate; ValueError when it names a qubit at or above n_qubits.")
            .def(
                "depth", [](nb::handle self) { return gate_total(self); }, kit::plain,
                "The number of gates (every gate counts as one step).")
            .def(
                "gate_count", [](nb::handle self) { return circuit_gate_count(self); }, kit::plain,
                "Counts per gate kind, in order of first appearance.")
            .def("__repr__",
                 [](nb::handle self) {
                     nb::object depth = self.attr("depth")();
                     return "QuantumCircuit(n_qubits=" + kit::str(LUMENOR_GET(self, "n_qubits")) +
                            ", depth=" + kit::str(depth) +
                            ", gates=" + std::to_string(gate_total(self)) + ")";
                 })
            .finish();

    kit::RecordBuilder(m, "ExecutionResult")
        .doc("The result of one circuit run: ExecutionResult(counts, probabilities, total_shots, "
             "metadata={}, samples=None).")
        .field("counts", kit::Kind::dict)
        .field("probabilities", kit::Kind::dict)
        .field("total_shots", kit::Kind::integer)
        .field("metadata", kit::Kind::dict, kit::Default::new_dict)
        .field("samples", kit::Kind::any, kit::Default::none)
        .def(
            "most_common",
            [](nb::handle self, kit::Int<"n", 5> n) { return most_common(self, n.clamped()); },
            kit::plain, "The (bit string, count) pairs with the highest counts, largest first.")
        .finish();

    nb::object false_ = nb::bool_(false);
    nb::handle bool_t = kit::import_cached("builtins", "bool");
    kit::RecordBuilder(m, "BackendCapabilities")
        .doc("What one backend can do.")
        .field("max_qubits", kit::Kind::integer)
        .field("supported_gates", kit::Kind::list)
        .field("backend_type", kit::Kind::any, kit::Default::required, nb::handle(),
               PyBackendType::type())
        .field_default("supports_mid_circuit_measurement", kit::Kind::any, false_, bool_t)
        .field_default("supports_reset", kit::Kind::any, false_, bool_t)
        .field_default("max_shots", kit::Kind::integer, nb::int_(10000))
        .field("native_gate_set", kit::Kind::list, kit::Default::none)
        .field("connectivity", kit::Kind::list, kit::Default::none)
        .field_default("supports_batching", kit::Kind::any, false_, bool_t)
        .field_default("supports_shots", kit::Kind::any, false_, bool_t)
        .field_default("supports_state_vector", kit::Kind::any, false_, bool_t)
        .field_default("supports_density_matrix", kit::Kind::any, false_, bool_t)
        .field("native_gates", kit::Kind::list, kit::Default::none, nb::handle(), typing_any)
        .def(
            "supports_gate",
            [](nb::handle self, kit::Any<"gate_type"> gate_type) {
                return kit::check(PySequence_Contains(LUMENOR_GET(self, "supported_gates").ptr(),
                                                      gate_type.get().ptr())) == 1;
            },
            kit::plain, "True when gate_type is one of supported_gates.")
        .finish();

    const unsigned async_abstract = kit::abstract | kit::coroutine;
    kit::ClassBuilder(m, "QuantumBackend", nb::make_tuple(kit::import_cached("abc", "ABC")))
        .doc("The abstract asynchronous backend that every circuit backend implements.")
        .def(
            "initialize", [](nb::handle) { return nothing(); }, async_abstract,
            "Prepares the backend for use (connects, authenticates).")
        .def(
            "execute_circuit",
            [](nb::handle, kit::Any<"circuit">, kit::Int<"shots", 1000>, nb::kwargs) {
                return nothing();
            },
            async_abstract, "Runs a circuit and returns an ExecutionResult.")
        .def(
            "get_capabilities", [](nb::handle) { return nb::none(); }, kit::abstract,
            "The backend's BackendCapabilities.")
        .def(
            "get_backend_info", [](nb::handle) { return nb::none(); }, kit::abstract,
            "A dictionary of metadata about the backend.")
        .def(
            "close", [](nb::handle) { return nothing(); }, async_abstract,
            "Releases the backend's resources.")
        .def(
            "is_available", [](nb::handle) { return nb::none(); }, kit::abstract,
            "True when the backend can execute circuits now.")
        .def(
            "validate_circuit",
            [](nb::handle self, kit::Any<"circuit"> circuit) {
                return validate_circuit(nb::borrow(self), circuit.object);
            },
            kit::coroutine, "True when the circuit fits the backend's capabilities.")
        .def(
            "optimize_circuit",
            [](nb::handle, kit::Any<"circuit"> circuit) { return circuit.object; }, kit::plain,
            "Returns the circuit itself; backends may override.")
        .def(
            "estimate_cost", [](nb::handle, kit::Any<"circuit">, kit::Int<"shots">) { return 0.0; },
            kit::plain, "Estimated cost in US dollars; 0.0 here.")
        .finish();

    nb::class_<CircuitBuilder> builder(
        m, "CircuitBuilder",
        "Fluent construction of a QuantumCircuit:\n\n"
        "    CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()\n");
    builder.def(
        "__init__",
        [](CircuitBuilder *self, kit::Int<"n_qubits"> n) { new (self) CircuitBuilder(n.object); },
        "n_qubits"_a);
    builder.def_prop_rw(
        "circuit", [](CircuitBuilder &b) { return b.circuit; },
        [](CircuitBuilder &b, nb::handle c) { b.circuit = nb::borrow(c); });

    kit::method(builder, "h", [](Self s, kit::Int<"qubit"> q) {
        s.p->one(GateType::HADAMARD, q.object);
        return nb::borrow(s.h);
    });
    kit::method(builder, "x", [](Self s, kit::Int<"qubit"> q) {
        s.p->one(GateType::PAULI_X, q.object);
        return nb::borrow(s.h);
    });
    kit::method(builder, "y", [](Self s, kit::Int<"qubit"> q) {
        s.p->one(GateType::PAULI_Y, q.object);
        return nb::borrow(s.h);
    });
    kit::method(builder, "z", [](Self s, kit::Int<"qubit"> q) {
        s.p->one(GateType::PAULI_Z, q.object);
        return nb::borrow(s.h);
    });
    kit::method(builder, "rx", [](Self s, kit::Int<"qubit"> q, kit::Float<"angle"> a) {
        s.p->rotation(GateType::RX, q.object, a);
        return nb::borrow(s.h);
    });
    kit::method(builder, "ry", [](Self s, kit::Int<"qubit"> q, kit::Float<"angle"> a) {
        s.p->rotation(GateType::RY, q.object, a);
        return nb::borrow(s.h);
    });
    kit::method(builder, "rz", [](Self s, kit::Int<"qubit"> q, kit::Float<"angle"> a) {
        s.p->rotation(GateType::RZ, q.object, a);
        return nb::borrow(s.h);
    });
    kit::method(builder, "cnot", [](Self s, kit::Int<"control"> c, kit::Int<"target"> t) {
        s.p->two(GateType::CNOT, c.object, t.object);
        return nb::borrow(s.h);
    });
    kit::method(builder, "cz", [](Self s, kit::Int<"control"> c, kit::Int<"target"> t) {
        s.p->two(GateType::CZ, c.object, t.object);
        return nb::borrow(s.h);
    });
    kit::method(builder, "swap", [](Self s, kit::Int<"qubit1"> a, kit::Int<"qubit2"> b) {
        s.p->two(GateType::SWAP, a.object, b.object);
        return nb::borrow(s.h);
    });
    kit::method(builder, "measure_all", [](Self s) {
        measure_all(*s.p);
        return nb::borrow(s.h);
    });
    builder.def(
        "measure",
        [](Self s, nb::args qubits) {
            for (nb::handle q : qubits)
                s.p->one(GateType::MEASURE, q);
            return nb::borrow(s.h);
        },
        "Appends a MEASURE gate on each qubit given, in order.");
    kit::method(
        builder, "_append_gates",
        [](Self s, kit::Any<"program"> program) {
            append_gates(*s.p, program.object);
            return nb::borrow(s.h);
        },
        kit::plain,
        "Appends a packed program of gates in one call, each as its gate method writes it.");
    builder.def(
        "build", [](CircuitBuilder &b) { return b.circuit; },
        "The builder's own circuit (not a copy).");
    kit::def(
        m, "_build_circuits",
        [](kit::Int<"n_qubits"> n, kit::Any<"program"> program, kit::Any<"counts"> counts) {
            return build_circuits(n.object, program.object, counts.object);
        },
        kit::plain,
        "New circuits from a packed program, one per int64 gate count, each as a builder writes "
        "it.");

    kit::def(m, "amplitude_encode_to_circuit", &amplitude_encode, kit::plain,
             "RY rotations from the first components of a normalised vector, then a CNOT chain.");
    kit::def(m, "create_bell_state_circuit", &build_bell, kit::plain,
             "H(0), CNOT(0, 1), then a measurement of both qubits.");
    kit::def(m, "create_ghz_state_circuit", &build_ghz, kit::plain,
             "H(0), a CNOT chain, then a measurement of every qubit.");
}
