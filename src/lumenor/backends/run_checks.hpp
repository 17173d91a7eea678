// What every backend checks of a run before it starts it, written once:
//
//     checks::require_model(circuit, "LightningBackend", checks::Model::core);
//     checks::require_shots(shots.object);            // the mock: require_shots(shots, true)
//     checks::require_runnable(circuit);              // core circuits, after binding
//
// - The circuit model: the simulators of core circuits take a `UnifiedCircuit`, the mock and
//   the IonQ SDK backends a backend-interface `QuantumCircuit`; the other model's circuit has
//   fields of the same names and would be misread, so it is refused with a TypeError that
//   names the model the backend takes.
// - The shot count, as the integer argument gives it (numbers truncated toward zero): a
//   negative count, and 0 where an empty run means nothing, is refused with a ValueError
//   naming `shots`.
// - A core circuit's gates: every symbolic parameter a gate refers to must be bound (one
//   ValueError names them all), every kind must be one of the model's, and every angle the
//   conversions read must be there and be a number ("angle" of RX, RY and RZ; "phi" of GPI and
//   GPI2 and "angle" of MS when given). `Angles` reads such an angle for a conversion that
//   builds the gates itself.
#pragma once

#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/domain/core_gate.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumenor::backends::checks {

namespace nb = kit::nb;

// ---------------------------------------------------------------------------------------------
// Shots

/// ValueError "shots must be at least 1, got -5" (at least 0 with `zero_allowed`) for the shot
/// count `shots`, an int as the integer argument made it; `name` is the argument's name where
/// a backend calls it otherwise ("repetitions").
inline void require_shots(nb::handle shots, bool zero_allowed = false, const char *name = "shots") {
    const long least = zero_allowed ? 0 : 1;
    nb::object bound = nb::steal(kit::check(PyLong_FromLong(least)));
    if (kit::check(PyObject_RichCompareBool(shots.ptr(), bound.ptr(), Py_LT)) == 1)
        kit::raise_value_error(std::string(name) + " must be at least " + std::to_string(least) +
                               ", got " + kit::str(shots));
}

// ---------------------------------------------------------------------------------------------
// The circuit model

enum class Model {
    core,       ///< `UnifiedCircuit` of lumenor.core
    interface,  ///< the backend interface's `QuantumCircuit`, made by `CircuitBuilder`
};

/// TypeError when `circuit` is a circuit of the model that `backend` does not take. Objects of
/// neither model pass: the backends read their circuits by field, as Python code would.
inline void require_model(nb::handle circuit, const char *backend, Model takes) {
    // The other model's class, if its module is loaded at all (no circuit of it exists otherwise).
    const char *module =
        takes == Model::core ? "lumenor.backends.korvain" : "lumenor.core.unified_circuit";
    const char *name = takes == Model::core ? "QuantumCircuit" : "UnifiedCircuit";
    nb::object module_name = nb::steal(kit::check(PyUnicode_FromString(module)));
    PyObject *loaded = PyImport_GetModule(module_name.ptr());
    if (!loaded) {
        if (PyErr_Occurred())
            kit::raise_current();
        return;
    }
    nb::object other = kit::optional_attr(nb::steal(loaded), name);
    if (!other.is_valid())
        return;
    if (kit::check(PyObject_IsInstance(circuit.ptr(), other.ptr())) != 1)
        return;
    kit::raise_type_error(
        takes == Model::core
            ? std::string(backend) + " takes a UnifiedCircuit (lumenor.core), not a "
                                     "QuantumCircuit of the backend interface (CircuitBuilder)"
            : std::string(backend) + " takes a QuantumCircuit of the backend interface "
                                     "(CircuitBuilder), not a UnifiedCircuit (lumenor.core)");
}

// ---------------------------------------------------------------------------------------------
// Gates of core circuits

namespace detail {

/// Names kept once each, in the order first seen.
struct Names {
    nb::list names;
    void add(nb::handle name) {
        if (kit::check(PySequence_Contains(names.ptr(), name.ptr())) == 0)
            names.append(name);
    }
    bool contains(nb::handle name) const {
        return kit::check(PySequence_Contains(names.ptr(), name.ptr())) == 1;
    }
    bool empty() const { return PyList_GET_SIZE(names.ptr()) == 0; }
};

/// What one gate parameter value stands for.
struct ValueReading {
    enum Kind { number, absent, unbound, not_number } kind = not_number;
    double value = 0;
};

/// A value read as a number: floats, ints and any real number the interpreter converts (not
/// text, not complex numbers).
inline std::optional<double> number_of(nb::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o))
        return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyComplex_Check(o) ||
        o == Py_None)
        return std::nullopt;
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            kit::raise_current();
        PyErr_Clear();
        return std::nullopt;
    }
    return d;
}

/// The core model's Parameter and Gate classes (kept by the import cache for the process).
inline nb::handle parameter_class() {
    return kit::import_cached("lumenor.core.unified_circuit", "Parameter");
}
inline nb::handle gate_class() {
    return kit::import_cached("lumenor.core.unified_circuit", "Gate");
}

/// Reads `v`: a number; a name of a parameter (text that is not a number); a core Parameter,
/// unbound when it or the circuit's parameter of its name is marked symbolic, else its value;
/// a symbolic expression (its `free_symbols`). Unbound names are added to `unbound`.
inline ValueReading read_value(nb::handle v, const Names &symbolic, Names &unbound) {
    PyObject *o = v.ptr();
    if (o == Py_None)
        return {ValueReading::absent};
    if (PyFloat_Check(o) || PyLong_Check(o)) {
        std::optional<double> d = number_of(v);
        return d ? ValueReading{ValueReading::number, *d} : ValueReading{ValueReading::not_number};
    }
    if (PyUnicode_Check(o)) {
        // Text that reads as a number is a number given as text, not a parameter's name.
        nb::object parsed = nb::steal(PyFloat_FromString(o));
        if (parsed.is_valid())
            return {ValueReading::not_number};
        PyErr_Clear();
        unbound.add(v);
        return {ValueReading::unbound};
    }
    if (kit::check(PyObject_IsInstance(o, parameter_class().ptr())) == 1) {
        nb::object name = LUMENOR_GET(v, "name");
        if (kit::truthy(LUMENOR_GET(v, "is_symbolic")) || symbolic.contains(name)) {
            unbound.add(name);
            return {ValueReading::unbound};
        }
        nb::object value = LUMENOR_GET(v, "value");
        std::optional<double> d = number_of(value);
        return d ? ValueReading{ValueReading::number, *d} : ValueReading{ValueReading::not_number};
    }
    if (std::optional<double> d = number_of(v))
        return {ValueReading::number, *d};
    // A symbolic expression (sympy's, as a conversion from Cirq leaves a parametrised angle)
    // names its free symbols.
    nb::object symbols = kit::optional_attr(v, "free_symbols");
    if (!symbols.is_valid())
        return {ValueReading::not_number};
    std::vector<std::string> names;
    for (nb::handle s : kit::items_of(symbols))
        names.push_back(kit::str(s));
    if (names.empty())
        return {ValueReading::not_number};
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        unbound.add(kit::from_utf8(n));
    return {ValueReading::unbound};
}

/// The angle a conversion reads of a gate of `kind`: its key, and whether the gate needs it.
struct AngleKey {
    const char *key = nullptr;
    bool required = false;
};

inline AngleKey angle_key(std::optional<core::GateKind> kind) {
    if (!kind)
        return {};
    switch (*kind) {
    case core::GateKind::RX:
    case core::GateKind::RY:
    case core::GateKind::RZ:
        return {"angle", true};
    case core::GateKind::GPI:
    case core::GateKind::GPI2:
        return {"phi", false};
    case core::GateKind::MS:
        return {"angle", false};
    default:
        return {};
    }
}

/// One gate's kind, targets and parameter items, held.
struct GateFields {
    nb::object gate_type, targets;
    std::optional<core::GateKind> kind;
    std::vector<std::pair<nb::object, nb::object>> items;

    explicit GateFields(nb::handle gate) {
        nb::object parameters;
        if (domain::CoreGateFields *f = domain::core_gate_fields(gate.ptr(), gate_class().ptr())) {
            gate_type = f->gate_type;
            targets = f->targets;
            parameters = f->parameters;
        } else {
            gate_type = LUMENOR_GET(gate, "gate_type");
            parameters = LUMENOR_GET(gate, "parameters");
            targets = kit::optional_attr(gate, "targets");
        }
        kind = domain::gate_kind_of(gate_type);
        if (parameters.is_valid() && !parameters.is_none() && kit::truthy(parameters))
            items = kit::dict_items(parameters);
    }

    /// The value under `key`, or an invalid object.
    nb::object get(const char *key) const {
        for (const auto &[k, v] : items)
            if (PyUnicode_Check(k.ptr()) && PyUnicode_CompareWithASCIIString(k.ptr(), key) == 0)
                return v;
        return nb::object();
    }

    /// "RX gate on qubits [0]".
    std::string text() const {
        std::string name = kind ? std::string(core::info(*kind).name) : kit::str(gate_type);
        return name + " gate on qubits " +
               (targets.is_valid() ? kit::repr(targets) : std::string("?"));
    }
};

/// The names of the circuit's parameters that are marked symbolic.
inline Names symbolic_names(nb::handle circuit) {
    Names symbolic;
    nb::object parameters = kit::optional_attr(circuit, "parameters");
    if (!parameters.is_valid())
        return symbolic;
    if (!PyDict_Check(parameters.ptr()) || PyDict_GET_SIZE(parameters.ptr()) == 0)
        return symbolic;
    for (auto &[name, p] : kit::dict_items(parameters)) {
        nb::object flag = kit::optional_attr(p, "is_symbolic");
        if (flag.is_valid() && kit::truthy(flag))  // a plain value is not symbolic
            symbolic.add(name);
    }
    return symbolic;
}

/// A gate's problem, raised once the whole circuit has been read.
struct Problem {
    PyObject *type = nullptr;
    std::string message;
};

/// Reads the angle of `g` that the conversion takes: its number, `fallback` when it is absent
/// and not required; nothing, with `problem` set where it is missing or not a number (nothing
/// is raised here), or with the name added to `unbound`.
inline std::optional<double> angle_of(const GateFields &g, const Names &symbolic, Names &unbound,
                                      double fallback, Problem &problem) {
    AngleKey key = angle_key(g.kind);
    if (!key.key)
        return std::nullopt;
    nb::object value = g.get(key.key);
    ValueReading r = value.is_valid() ? read_value(value, symbolic, unbound)
                                      : ValueReading{ValueReading::absent};
    switch (r.kind) {
    case ValueReading::number:
        return r.value;
    case ValueReading::unbound:
        return std::nullopt;
    case ValueReading::absent:
        if (!key.required)
            return fallback;
        problem = {PyExc_ValueError, g.text() + " has no '" + key.key +
                                         "' parameter: a rotation needs its angle "
                                         "in radians, as parameters={'" +
                                         key.key + "': angle}"};
        return std::nullopt;
    case ValueReading::not_number:
        problem = {PyExc_TypeError, g.text() + " has the '" + key.key + "' " + kit::repr(value) +
                                        " of type " + kit::py_type_name(value) +
                                        ": it must be a number"};
        return std::nullopt;
    }
    return std::nullopt;
}

/// Adds every unbound name among a gate's other parameter values (the angle is read by `angle_of`).
inline void scan_values(const GateFields &g, const Names &symbolic, Names &unbound) {
    AngleKey key = angle_key(g.kind);
    for (const auto &[k, v] : g.items) {
        if (key.key && PyUnicode_Check(k.ptr()) &&
            PyUnicode_CompareWithASCIIString(k.ptr(), key.key) == 0)
            continue;
        if (PyFloat_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()))
            continue;
        read_value(v, symbolic, unbound);
    }
}

[[noreturn]] inline void raise_unbound(const Names &unbound) {
    kit::raise_value_error(
        "The circuit has unbound parameters " + kit::repr(unbound.names) +
        ": give their values with parameters={name: value} (or bind_parameters) before running it");
}

}  // namespace detail

/// Refuses a core circuit that the conversions cannot run as written: a ValueError naming every
/// unbound parameter its gates refer to; otherwise, for the first gate of a kind outside the
/// model's GateType, a ValueError naming the kind, and for the first gate whose angle is
/// missing or not a number, a ValueError or TypeError naming the gate and the angle.
inline void require_runnable(nb::handle circuit) {
    detail::Names symbolic = detail::symbolic_names(circuit);
    detail::Names unbound;
    detail::Problem first;
    // The gates, and each gate's fields, are held: reading a value may run Python code.
    for (nb::handle gate : kit::items_of(LUMENOR_GET(circuit, "gates"))) {
        detail::GateFields g(gate);
        detail::Problem problem;
        if (!g.kind)
            problem = {PyExc_ValueError,
                       "The circuit holds a gate of kind " + kit::repr(g.gate_type) +
                           ", which no conversion of core circuits takes: gate kinds are the "
                           "members of lumenor.core.GateType"};
        detail::angle_of(g, symbolic, unbound, 0.0, problem);
        detail::scan_values(g, symbolic, unbound);
        if (problem.type && !first.type)
            first = std::move(problem);
    }
    if (!unbound.empty())
        detail::raise_unbound(unbound);
    if (first.type)
        kit::raise(first.type, first.message);
}

/// The numbers a conversion takes for the angles of a circuit's gates ("angle" of a rotation or
/// an MS gate, "phi" of GPI and GPI2): `of(gate, fallback)` gives `fallback` when an optional
/// one is absent, and raises the errors of `require_runnable` for that gate otherwise.
class Angles {
public:
    explicit Angles(nb::handle circuit) : symbolic_(detail::symbolic_names(circuit)) {}

    double of(nb::handle gate, double fallback) const {
        detail::GateFields g(gate);
        detail::Names unbound;
        detail::Problem problem;
        std::optional<double> value = detail::angle_of(g, symbolic_, unbound, fallback, problem);
        if (!unbound.empty())
            detail::raise_unbound(unbound);
        if (problem.type)
            kit::raise(problem.type, problem.message);
        if (!value)
            kit::raise_value_error(g.text() + " has no angle to read");
        return *value;
    }

private:
    detail::Names symbolic_;
};

}  // namespace lumenor::backends::checks
