// Backend-interface gates written in bulk: a writer collects the gates of a whole circuit as
// plain records and hands them to the circuit builder (`lumenor.backends.korvain.CircuitBuilder`)
// in one call of its `_append_gates`, instead of one Python call per gate. The builder turns
// each record into the same `QuantumGate` its gate method writes, in order, with the same checks.
#pragma once

#include "lumenor/kit/args.hpp"
#include "lumenor/kit/python.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace lumenor::domain {

namespace kit = lumenor::kit;
namespace nb = nanobind;

/// The builder's gate methods, one code each (the record's `op`).
enum class BuilderOp : uint32_t { H, X, Y, Z, RX, RY, RZ, CNOT, CZ, SWAP, MEASURE, COUNT };

/// Number of qubits a builder operation takes.
constexpr int builder_op_arity(BuilderOp op) {
    return op == BuilderOp::CNOT || op == BuilderOp::CZ || op == BuilderOp::SWAP ? 2 : 1;
}
constexpr bool builder_op_has_angle(BuilderOp op) {
    return op == BuilderOp::RX || op == BuilderOp::RY || op == BuilderOp::RZ;
}
/// The name of the builder method (`measure` for one MEASURE gate).
inline const char *builder_op_method(BuilderOp op) {
    static const char *const names[] = {"h",  "x",    "y",  "z",    "rx",     "ry",
                                        "rz", "cnot", "cz", "swap", "measure"};
    return names[static_cast<uint32_t>(op)];
}

/// One gate of a program: 32 bytes, native byte order. The second qubit is read only for the
/// two-qubit operations and the angle only for rotations.
struct GateRecord {
    int64_t qubits[2];
    double angle;
    uint32_t op;
    uint32_t reserved;
};
static_assert(sizeof(GateRecord) == 32 && std::is_trivially_copyable_v<GateRecord>);

/// Tag of a program that writes a new circuit, which no one holds until it is built.
struct new_circuit_t {};
inline constexpr new_circuit_t new_circuit{};

/// New circuits on `n_qubits` qubits from consecutive records, `counts[i]` gates for circuit
/// i, in one native call: each the circuit that `CircuitBuilder(n_qubits)`, the records' gate
/// methods and `build()` give. Returns the list of circuits.
inline nb::object build_circuits(nb::handle n_qubits, const std::vector<GateRecord> &records,
                                 const std::vector<int64_t> &counts) {
    // Read-only views, released once the call returns (it keeps no reference to them).
    nb::object program = nb::steal(kit::check(PyMemoryView_FromMemory(
        (char *) records.data(), (Py_ssize_t) (records.size() * sizeof(GateRecord)), PyBUF_READ)));
    nb::object sizes = nb::steal(kit::check(PyMemoryView_FromMemory(
        (char *) counts.data(), (Py_ssize_t) (counts.size() * sizeof(int64_t)), PyBUF_READ)));
    PyObject *argv[3] = {n_qubits.ptr(), program.ptr(), sizes.ptr()};
    PyObject *r = PyObject_Vectorcall(
        kit::import_cached("lumenor.backends.korvain", "_build_circuits").ptr(), argv, 3, nullptr);
    PyObject *failure = r ? nullptr : kit::fetch_exception();
    PyObject *released[2] = {PyObject_CallMethodNoArgs(program.ptr(), LUMENOR_INTERN("release")),
                             PyObject_CallMethodNoArgs(sizes.ptr(), LUMENOR_INTERN("release"))};
    if (failure) {
        Py_XDECREF(released[0]);
        Py_XDECREF(released[1]);
        PyErr_Clear();
        kit::restore_exception(failure);
        kit::raise_current();
    }
    nb::object out = nb::steal(r);
    Py_DECREF(kit::check(released[0]));
    Py_DECREF(kit::check(released[1]));
    return out;
}

/// The gates a writer appends to one builder. When the builder is a `CircuitBuilder` itself,
/// gates are collected and handed over in bulk (`flush`, and every `chunk` gates on the way);
/// any other builder (a subclass, or an object of the caller's) gets each gate method called
/// at once with the caller's own argument objects, as a writer that calls them one by one would.
///
/// Arguments are converted as the builder's methods convert them, at the call that adds the
/// gate, so a bad value raises the same error at the same point. Gates collected before an
/// error are still the caller's to flush (see `flush`).
class GateProgram {
public:
    static constexpr size_t chunk = size_t(1) << 16;

    explicit GateProgram(nb::handle builder) : builder_(nb::borrow(builder)) {
        bulk_ =
            Py_TYPE(builder.ptr()) ==
            (PyTypeObject *) kit::import_cached("lumenor.backends.korvain", "CircuitBuilder").ptr();
    }
    /// A program for a new circuit on `n_qubits` qubits: the gates are collected and `build`
    /// makes the circuit from them in one call, without a builder. A program too long to
    /// collect whole (or with a qubit beyond the int64 range) goes on through a builder of its
    /// own, made when it is first needed.
    GateProgram(nb::handle n_qubits, new_circuit_t)
        : n_qubits_(nb::borrow(n_qubits)), bulk_(true) {}
    GateProgram(const GateProgram &) = delete;
    GateProgram &operator=(const GateProgram &) = delete;

    const nb::object &builder() const { return builder_; }
    bool bulk() const { return bulk_; }

    /// A one-qubit gate without parameters on a qubit index the writer computed.
    void one(BuilderOp op, int64_t q) {
        if (bulk_)
            return push(op, q, 0, 0.0);
        nb::object qq = nb::steal(kit::check(PyLong_FromLongLong(q)));
        call(op, {qq.ptr()});
    }
    /// A rotation on a computed qubit with a computed angle.
    void rotation(BuilderOp op, int64_t q, double angle) {
        if (bulk_)
            return push(op, q, 0, angle);
        nb::object qq = nb::steal(kit::check(PyLong_FromLongLong(q)));
        nb::object aa = nb::steal(kit::check(PyFloat_FromDouble(angle)));
        call(op, {qq.ptr(), aa.ptr()});
    }
    /// A rotation whose angle is the caller's object, converted as the builder converts it.
    void rotation(BuilderOp op, int64_t q, nb::handle angle) {
        if (bulk_)
            return push(op, q, 0, kit::convert::real(angle));
        nb::object qq = nb::steal(kit::check(PyLong_FromLongLong(q)));
        call(op, {qq.ptr(), angle.ptr()});
    }
    /// A two-qubit gate on computed qubit indices.
    void two(BuilderOp op, int64_t a, int64_t b) {
        if (bulk_)
            return push(op, a, b, 0.0);
        nb::object aa = nb::steal(kit::check(PyLong_FromLongLong(a)));
        nb::object bb = nb::steal(kit::check(PyLong_FromLongLong(b)));
        call(op, {aa.ptr(), bb.ptr()});
    }
    /// A two-qubit gate on the caller's objects, converted as the builder converts its integer
    /// arguments (named `first` and `second` in its errors). Values beyond the int64 range go
    /// to the builder method itself, after the gates collected so far.
    void two(BuilderOp op, nb::handle a, nb::handle b, const char *first, const char *second) {
        if (!bulk_)
            return call(op, {a.ptr(), b.ptr()});
        nb::object ia = kit::convert::integer(a, first);
        nb::object ib = kit::convert::integer(b, second);
        int oa = 0, ob = 0;
        long long va = PyLong_AsLongLongAndOverflow(ia.ptr(), &oa);
        long long vb = PyLong_AsLongLongAndOverflow(ib.ptr(), &ob);
        if ((va == -1 || vb == -1) && PyErr_Occurred())
            kit::raise_current();
        if (oa || ob) {
            flush();
            return call(op, {ia.ptr(), ib.ptr()});
        }
        push(op, va, vb, 0.0);
    }

    /// Hands the collected gates to the builder in one call. A writer that fails halfway
    /// flushes in its error handler, so the circuit keeps what the gate-by-gate calls would
    /// have left; a gate the builder refuses then raises in place of the writer's error, as it
    /// would have come first.
    void flush() {
        if (!builder_.is_valid())
            builder_ = kit::import_cached("lumenor.backends.korvain", "CircuitBuilder")(n_qubits_);
        if (pending_.empty())
            return;
        // A read-only view of the records, released once the call returns (the builder keeps
        // no reference to it, and a released view can no longer be read).
        nb::object program = nb::steal(kit::check(PyMemoryView_FromMemory(
            (char *) pending_.data(), (Py_ssize_t) (pending_.size() * sizeof(GateRecord)),
            PyBUF_READ)));
        PyObject *argv[2] = {builder_.ptr(), program.ptr()};
        PyObject *r = PyObject_VectorcallMethod(LUMENOR_INTERN("_append_gates"), argv,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        PyObject *failure = r ? nullptr : kit::fetch_exception();
        PyObject *released = PyObject_CallMethodNoArgs(program.ptr(), LUMENOR_INTERN("release"));
        pending_.clear();
        if (failure) {
            Py_XDECREF(released);
            PyErr_Clear();
            kit::restore_exception(failure);
            kit::raise_current();
        }
        Py_DECREF(r);
        Py_DECREF(kit::check(released));
    }

    /// The circuit written (a program for a new circuit): made from the collected gates, or
    /// the builder's own once it has one.
    nb::object build() {
        if (!builder_.is_valid()) {
            nb::object list = build_circuits(n_qubits_, pending_, {(int64_t) pending_.size()});
            pending_.clear();
            return nb::borrow(PyList_GET_ITEM(list.ptr(), 0));
        }
        flush();
        PyObject *argv[1] = {builder_.ptr()};
        return nb::steal(kit::check(PyObject_VectorcallMethod(
            LUMENOR_INTERN("build"), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
    }

private:
    void push(BuilderOp op, int64_t a, int64_t b, double angle) {
        if (pending_.capacity() == 0)
            pending_.reserve(256);
        pending_.push_back(GateRecord{{a, b}, angle, static_cast<uint32_t>(op), 0});
        if (pending_.size() >= chunk)
            flush();
    }
    void call(BuilderOp op, std::initializer_list<PyObject *> args) {
        PyObject *argv[3];
        argv[0] = builder_.ptr();
        size_t n = 1;
        for (PyObject *a : args)
            argv[n++] = a;
        nb::object name = nb::steal(kit::check(PyUnicode_InternFromString(builder_op_method(op))));
        Py_DECREF(kit::check(PyObject_VectorcallMethod(
            name.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
    }

    nb::object n_qubits_;  ///< the register of a new circuit, until it has a builder
    nb::object builder_;
    bool bulk_ = false;
    std::vector<GateRecord> pending_;
};

/// The gates of new circuits on one register size, collected whole and made in one call of
/// `build`: one circuit per `end_circuit`, each as a builder of its own would write it.
class CircuitBatch {
public:
    explicit CircuitBatch(nb::handle n_qubits) : n_qubits_(nb::borrow(n_qubits)) {}

    void one(BuilderOp op, int64_t q) { push(op, q, 0, 0.0); }
    void rotation(BuilderOp op, int64_t q, double angle) { push(op, q, 0, angle); }
    void two(BuilderOp op, int64_t a, int64_t b) { push(op, a, b, 0.0); }
    void reserve(size_t gates) { records_.reserve(gates); }

    /// Closes the current circuit: the gates written since the last close are its own.
    void end_circuit() {
        counts_.push_back((int64_t) (records_.size() - start_));
        start_ = records_.size();
    }
    /// The list of circuits, in the order they were closed.
    nb::object build() const { return build_circuits(n_qubits_, records_, counts_); }

private:
    void push(BuilderOp op, int64_t a, int64_t b, double angle) {
        records_.push_back(GateRecord{{a, b}, angle, static_cast<uint32_t>(op), 0});
    }

    nb::object n_qubits_;
    std::vector<GateRecord> records_;
    std::vector<int64_t> counts_;
    size_t start_ = 0;
};

}  // namespace lumenor::domain
