// Conversions of core circuits (UnifiedCircuit) to and from Cirq and Qiskit circuits and into
// IonQ native-gate JSON; loading the module attaches them to UnifiedCircuit as methods. Loading
// imports neither SDK (each takes seconds): it finds whether they are installed, and the first
// conversion, or the first read of a module attribute that holds an SDK object, imports them.
#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;
using lumenor::core::GateKind;

namespace lumenor::conversion {

constexpr double pi = std::numbers::pi;

// ---------------------------------------------------------------------------------------------
// The core circuit model, as read through the interpreter

nb::handle unified_circuit_cls;
nb::handle parameter_cls;
nb::handle member(GateKind k) { return domain::gate_kind_member(k); }
std::optional<GateKind> kind_of(nb::handle gate_type) { return domain::gate_kind_of(gate_type); }

bool is_parameter(nb::handle value) {
    return kit::check(PyObject_IsInstance(value.ptr(), parameter_cls.ptr())) == 1;
}

nb::object item(nb::handle container, Py_ssize_t index) {
    return nb::steal(kit::check(PySequence_GetItem(container.ptr(), index)));
}

nb::object negated(nb::handle value) {
    return nb::steal(kit::check(PyNumber_Negative(value.ptr())));
}

nb::object new_circuit(nb::handle n_qubits) { return unified_circuit_cls("n_qubits"_a = n_qubits); }

/// `gate_type` and `parameters` of one core gate, read once.
struct GateView {
    nb::object gate_type;
    std::optional<GateKind> kind;
    nb::object parameters;
    bool has_parameters;

    explicit GateView(nb::handle gate)
        : gate_type(LUMENOR_GET(gate, "gate_type")), kind(kind_of(gate_type)),
          parameters(LUMENOR_GET(gate, "parameters")), has_parameters(kit::truthy(parameters)) {}

    /// `parameters.get(key, fallback)` when the parameters are truthy, else `fallback`.
    nb::object get(const char *key, nb::handle fallback) const {
        if (!has_parameters)
            return nb::borrow(fallback);
        if (PyDict_Check(parameters.ptr())) {
            PyObject *v = PyDict_GetItemWithError(parameters.ptr(), nb::str(key).ptr());
            if (!v && PyErr_Occurred())
                kit::raise_current();
            return nb::borrow(v ? v : fallback.ptr());
        }
        return parameters.attr("get")(key, fallback);
    }

    /// The "angle" entry, or nothing when the parameters are falsy or it is absent or None.
    std::optional<nb::object> angle() const {
        nb::object a = get("angle", Py_None);
        if (a.is_none())
            return std::nullopt;
        return a;
    }
};

/// A stored angle: a core Parameter becomes its symbol from `symbols` or else its value.
nb::object resolve_angle(nb::handle angle, nb::handle symbols) {
    if (!is_parameter(angle))
        return nb::borrow(angle);
    nb::object name = LUMENOR_GET(angle, "name");
    PyObject *symbol = PyDict_GetItemWithError(symbols.ptr(), name.ptr());
    if (!symbol && PyErr_Occurred())
        kit::raise_current();
    return symbol ? nb::borrow(symbol) : LUMENOR_GET(angle, "value");
}

/// The circuit parameters marked symbolic, each as `make_symbol(name)`.
nb::dict symbolic_parameters(nb::handle circuit, nb::handle make_symbol) {
    nb::dict symbols;
    nb::object items = LUMENOR_GET(circuit, "parameters").attr("items")();
    for (nb::handle entry : items) {
        nb::object name = item(entry, 0), param = item(entry, 1);
        nb::object flag = kit::optional_attr(param, LUMENOR_INTERN("is_symbolic"));
        if (!flag.is_valid())
            continue;  // a plain value in the dictionary is not symbolic
        if (kit::truthy(flag))
            symbols[name] = make_symbol(name);
    }
    return symbols;
}

/// "rx", "ry" or "rz" for the rotation kinds (the Cirq function and the Qiskit method).
const char *rotation_name(std::optional<GateKind> kind) {
    if (!kind)
        return nullptr;
    switch (*kind) {
    case GateKind::RX:
        return "rx";
    case GateKind::RY:
        return "ry";
    case GateKind::RZ:
        return "rz";
    default:
        return nullptr;
    }
}

/// What a conversion left out: a name per dropped operation, counted, in first-seen order;
/// `log` writes them as one warning.
class Dropped {
public:
    void add(std::string name) {
        ++total_;
        auto [it, fresh] = index_.try_emplace(name, entries_.size());
        if (fresh)
            entries_.emplace_back(std::move(name), 0);
        ++entries_[it->second].second;
    }

    /// "{conversion} dropped {n} {noun}(s) without {form}: {name} x{count}, ...".
    void log(const char *conversion, const char *noun, const char *form) const {
        if (total_ == 0 || !kit::logger().enabled(kit::Logger::warning_level))
            return;
        std::string text = std::string(conversion) + " dropped " + std::to_string(total_) + " " +
                           noun + (total_ == 1 ? "" : "s") + " without " + form + ": ";
        for (size_t i = 0; i < entries_.size(); ++i)
            text += (i ? ", " : "") + entries_[i].first + " x" + std::to_string(entries_[i].second);
        kit::logger().log(kit::Logger::warning_level, text);
    }

private:
    size_t total_ = 0;
    std::vector<std::pair<std::string, size_t>> entries_;
    std::unordered_map<std::string, size_t> index_;
};

/// The gate's `controls` when it has any, else an invalid object; a gate-like object without
/// the field has none.
nb::object controls_of(nb::handle gate) {
    nb::object c = kit::optional_attr(gate, LUMENOR_INTERN("controls"));
    return !c.is_valid() || c.is_none() || !kit::truthy(c) ? nb::object() : c;
}

// ---------------------------------------------------------------------------------------------
// The SDKs, imported when first needed

/// Whether Cirq and Qiskit were found installed when the module loaded (the flags HAS_CIRQ and
/// HAS_QISKIT say the same, unless they are patched since).
bool cirq_installed = false;
bool qiskit_installed = false;

/// The module attributes that an import makes when they are first read (`__getattr__`): numpy
/// as `np`, the `cirq` package, and Qiskit's `QuantumCircuit` and `QiskitParameter`. An SDK that
/// is not installed has them set to None at load; one that is installed but fails to import
/// reads None too, and is tried again at the next read.
constexpr const char *lazy_names[] = {"np", "cirq", "QuantumCircuit", "QiskitParameter"};

bool module_holds(const char *name) {
    nb::str key(name);
    return kit::check(PyDict_Contains(PyModule_GetDict(kit::this_module().ptr()), key.ptr())) == 1;
}

/// Imports Qiskit's QuantumCircuit and Parameter and sets those of the module attributes
/// `QuantumCircuit` and `QiskitParameter` that are unset (a test may have set one): both or
/// neither, the import's ImportError or AttributeError when either fails.
void import_qiskit_names() {
    nb::object quantum_circuit = nb::module_::import_("qiskit").attr("QuantumCircuit");
    nb::object parameter = nb::module_::import_("qiskit.circuit").attr("Parameter");
    nb::handle m = kit::this_module();
    if (!module_holds("QuantumCircuit"))
        m.attr("QuantumCircuit") = quantum_circuit;
    if (!module_holds("QiskitParameter"))
        m.attr("QiskitParameter") = parameter;
}

bool is_import_failure(const nb::python_error &e, bool attribute_too) {
    return e.matches(PyExc_ImportError) || (attribute_too && e.matches(PyExc_AttributeError));
}

/// The module's `__getattr__`: imports what a lazy attribute holds and keeps it as the
/// attribute; any other name is the interpreter's AttributeError.
nb::object lazy_attribute(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        kit::raise_type_error("attribute name must be string, not '" + kit::py_type_name(name) +
                              "'");
    std::string text = kit::utf8_text(name);
    nb::handle m = kit::this_module();
    if (text == "np") {
        nb::object np = nb::module_::import_("numpy");
        m.attr("np") = np;
        return np;
    }
    if (text == "cirq") {
        try {
            nb::object cirq = nb::module_::import_("cirq");
            m.attr("cirq") = cirq;
            return cirq;
        } catch (nb::python_error &e) {
            if (!is_import_failure(e, false))
                throw;
            return nb::none();
        }
    }
    if (text == "QuantumCircuit" || text == "QiskitParameter") {
        try {
            import_qiskit_names();
        } catch (nb::python_error &e) {
            if (!is_import_failure(e, true))
                throw;
            return nb::none();
        }
        return m.attr(text.c_str());
    }
    // The interpreter's own error, with `name` and `obj` set for its suggestions. The module's
    // name is read from its dictionary: reading the attribute would come back here if deleted.
    nb::object module_name =
        nb::borrow(PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), LUMENOR_INTERN("__name__")));
    if (!module_name.is_valid() && PyErr_Occurred())
        kit::raise_current();
    std::string shown = module_name.is_valid() && PyUnicode_Check(module_name.ptr())
                            ? kit::utf8_text(module_name)
                            : std::string(kit::module_path);
    nb::object error = nb::handle(PyExc_AttributeError)(
        kit::from_utf8("module '" + shown + "' has no attribute '" + text + "'"), "name"_a = name,
        "obj"_a = m);
    kit::restore_exception(error.release().ptr());
    throw nb::python_error();
}

/// The module's `__dir__`: its attributes and the lazy ones not yet made, sorted.
nb::object module_names() {
    nb::object names =
        nb::steal(kit::check(PyDict_Keys(PyModule_GetDict(kit::this_module().ptr()))));
    for (const char *name : lazy_names)
        if (!module_holds(name))
            kit::check(PyList_Append(names.ptr(), nb::str(name).ptr()));
    kit::check(PyList_Sort(names.ptr()));
    return names;
}

/// Raises the ImportError of a conversion without its SDK: when its flag is false, and when the
/// SDK was found at load but fails to import (with the import's error as the cause).
template <typename Import>
void require_sdk(const char *flag, bool installed, const char *message, bool attribute_too,
                 Import import) {
    if (!kit::flag(flag))
        kit::raise_import_error(message);
    if (!installed)
        return;  // the flag is patched: the conversion's own imports say what is missing
    try {
        import();
    } catch (nb::python_error &e) {
        if (!is_import_failure(e, attribute_too))
            throw;
        kit::raise_from(PyExc_ImportError, message, e);
    }
}

// ---------------------------------------------------------------------------------------------
// Cirq

nb::handle cirq_converter_cls;

nb::handle cirq(const char *name) { return kit::import_cached("cirq", name); }

void require_cirq() {
    require_sdk("HAS_CIRQ", cirq_installed,
                "Cirq is required for this conversion. Install with: pip install cirq", false,
                [] { kit::import_cached("cirq"); });
}

/// A GATE_MAP entry: the Cirq gate `name` applied to its one qubit.
nb::object cirq_one_qubit(const char *name) {
    return kit::function<false>(name, name, kit::module_path,
                                [name](kit::Any<"q"> q) { return cirq(name)(q.object); });
}
/// A GATE_MAP entry: the Cirq gate `name` applied to its two qubits, in order.
nb::object cirq_two_qubit(const char *name) {
    return kit::function<false>(
        name, name, kit::module_path,
        [name](kit::Any<"q0"> q0, kit::Any<"q1"> q1) { return cirq(name)(q0.object, q1.object); });
}

/// The circuit that appending `ops` one by one to an empty cirq.Circuit makes (the EARLIEST
/// strategy: each operation goes into the moment after the last one that touches any of its
/// qubits), built from its moments directly, which is several times faster than Cirq's own
/// placement. Anything but plain unitary gate operations, controlled ones included, on at least
/// one qubit (measurements, classically controlled or qubit-less operations, which Cirq places by
/// other rules) is left to Cirq.
nb::object cirq_earliest(nb::list ops) {
    nb::handle gate_operation = cirq("GateOperation");
    nb::handle controlled_operation = cirq("ControlledOperation");
    nb::handle measurement = cirq("MeasurementGate");
    std::vector<nb::list> moments;
    nb::dict last;  // qubit -> index of the last moment that uses it
    for (nb::handle op : ops) {
        bool plain =
            (kit::check(PyObject_IsInstance(op.ptr(), gate_operation.ptr())) ||
             kit::check(PyObject_IsInstance(op.ptr(), controlled_operation.ptr()))) &&
            !kit::check(PyObject_IsInstance(LUMENOR_GET(op, "gate").ptr(), measurement.ptr()));
        nb::object qubits = plain ? LUMENOR_GET(op, "qubits") : nb::object();
        if (!plain || nb::len(qubits) == 0) {
            nb::object circuit = cirq("Circuit")();
            circuit.attr("append")(ops);
            return circuit;
        }
        size_t index = 0;
        for (nb::handle q : qubits) {
            PyObject *seen = PyDict_GetItemWithError(last.ptr(), q.ptr());
            if (!seen && PyErr_Occurred())
                kit::raise_current();
            if (seen)
                index = std::max(index, (size_t) PyLong_AsSize_t(seen) + 1);
        }
        if (index == moments.size())
            moments.emplace_back();
        moments[index].append(op);
        nb::int_ at((int64_t) index);
        for (nb::handle q : qubits)
            kit::check(PyDict_SetItem(last.ptr(), q.ptr(), at.ptr()));
    }
    nb::handle moment = cirq("Moment");
    nb::list built;
    for (nb::list &m : moments)
        built.append(moment(m));
    return cirq("Circuit").attr("from_moments")(*built);
}

nb::object cirq_to_cirq(nb::handle unified) {
    require_cirq();
    nb::object qubits = cirq("LineQubit").attr("range")(LUMENOR_GET(unified, "n_qubits"));
    nb::dict symbols = symbolic_parameters(unified, kit::import_cached("sympy", "Symbol"));
    nb::object convert = LUMENOR_GET(cirq_converter_cls, "_convert_gate");
    nb::list ops;
    Dropped dropped;
    for (nb::handle gate : LUMENOR_GET(unified, "gates")) {
        nb::object op = convert(gate, qubits, symbols);
        if (op.is_none()) {
            dropped.add(kit::str(LUMENOR_GET(gate, "gate_type")));
            continue;
        }
        if (PyList_Check(op.ptr())) {
            for (nb::handle each : op)
                ops.append(each);
        } else {
            ops.append(op);
        }
    }
    dropped.log("to_cirq", "gate", "a Cirq form");
    return cirq_earliest(ops);
}

/// The Cirq form of one core gate without its controls: an operation, a list of them, or None.
/// With `exact` the form equals the gate's matrix including its global phase, as it must when
/// the operations are controlled; otherwise up to a global phase.
nb::object cirq_gate_form(const GateView &g, nb::list targets, nb::dict symbols, bool exact) {
    auto first = [&] { return item(targets, 0); };

    if (auto angle = g.angle()) {
        if (const char *rotation = rotation_name(g.kind))
            return cirq(rotation)(resolve_angle(*angle, symbols))(first());
    }
    nb::object gate_map = LUMENOR_GET(cirq_converter_cls, "GATE_MAP");
    if (kit::check(PySequence_Contains(gate_map.ptr(), g.gate_type.ptr())) == 1) {
        nb::object make =
            nb::steal(kit::check(PyObject_GetItem(gate_map.ptr(), g.gate_type.ptr())));
        nb::tuple args = nb::steal<nb::tuple>(kit::check(PyList_AsTuple(targets.ptr())));
        return nb::steal(kit::check(PyObject_Call(make.ptr(), args.ptr(), nullptr)));
    }
    if (!g.kind)
        return nb::none();
    switch (*g.kind) {
    case GateKind::GPI:
    case GateKind::GPI2: {
        // GPI(φ) = RZ(φ)·X·RZ(−φ) and GPI2(φ) = RZ(φ)·RX(π/2)·RZ(−φ) exactly; √X is RX(π/2)
        // times e^{iπ/4}.
        nb::object phi = resolve_angle(g.get("phi", nb::int_(0)), symbols);
        nb::object q = first();
        nb::object middle = *g.kind == GateKind::GPI ? nb::object(cirq("X")(q))
                            : exact                  ? cirq("rx")(nb::float_(pi / 2))(q)
                                                     : cirq("XPowGate")("exponent"_a = 0.5)(q);
        nb::list ops;
        ops.append(cirq("rz")(negated(phi))(q));
        ops.append(middle);
        ops.append(cirq("rz")(phi)(q));
        return ops;
    }
    case GateKind::MS: {
        // XX^t = e^{iπt/2}·exp(-iπt/2·X⊗X); the global shift -1/2 removes the phase.
        nb::object angle = resolve_angle(g.get("angle", nb::float_(pi / 4)), symbols);
        nb::object exponent =
            nb::steal(kit::check(PyNumber_TrueDivide(angle.ptr(), nb::float_(pi).ptr())));
        nb::object xx = exact ? cirq("XXPowGate")("exponent"_a = exponent, "global_shift"_a = -0.5)
                              : cirq("XXPowGate")("exponent"_a = exponent);
        return xx(first(), item(targets, 1));
    }
    default:
        return nb::none();
    }
}

nb::object cirq_convert_gate(nb::handle gate, nb::list qubits, nb::dict symbols) {
    GateView g(gate);
    auto on_qubits = [&](nb::handle indices) {
        nb::list out;
        for (nb::handle index : indices)
            out.append(nb::steal(kit::check(PyObject_GetItem(qubits.ptr(), index.ptr()))));
        return out;
    };
    nb::list targets = on_qubits(LUMENOR_GET(gate, "targets"));
    nb::object controls = controls_of(gate);
    if (!controls.is_valid())
        return cirq_gate_form(g, targets, symbols, false);

    // A controlled gate: every operation of its exact form, controlled by the same qubits.
    nb::list control_qubits = on_qubits(controls);
    nb::object form = cirq_gate_form(g, targets, symbols, true);
    if (form.is_none())
        return form;
    auto controlled = [&](nb::handle op) {
        nb::object method = op.attr("controlled_by");
        nb::tuple args = nb::steal<nb::tuple>(kit::check(PyList_AsTuple(control_qubits.ptr())));
        return nb::steal(kit::check(PyObject_Call(method.ptr(), args.ptr(), nullptr)));
    };
    if (!PyList_Check(form.ptr()))
        return controlled(form);
    nb::list ops;
    for (nb::handle op : form)
        ops.append(controlled(op));
    return ops;
}

bool is_instance(nb::handle obj, const char *cirq_class) {
    return kit::check(PyObject_IsInstance(obj.ptr(), cirq(cirq_class).ptr())) == 1;
}

/// A real exponent's value; nothing for a symbolic one.
std::optional<double> real_value(nb::handle exponent) {
    double v = PyFloat_AsDouble(exponent.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            kit::raise_current();
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

/// Measurements and resets: operations that carry no gate by nature, dropped without a word.
bool cirq_leaves_no_gate(nb::handle op) {
    nb::object gate = kit::optional_attr(op, "gate");
    if (!gate.is_valid() || gate.is_none())
        return false;
    return is_instance(gate, "MeasurementGate") || is_instance(gate, "PauliMeasurementGate") ||
           is_instance(gate, "ResetChannel");
}

/// How a dropped operation is named in the warning: its gate's text, or the operation's class.
std::string cirq_operation_name(nb::handle op) {
    nb::object gate = kit::optional_attr(op, "gate");
    if (gate.is_valid() && !gate.is_none())
        return kit::str(gate);
    return kit::py_type_name(op);
}

/// The core gate that a Cirq gate is: its kind, its angle (or none), and how many of its
/// leading qubits are controls.
struct CirqReading {
    GateKind kind;
    nb::object angle;  ///< invalid for kinds without one
    size_t controls = 0;
};

/// The core gate of a Cirq gate, if it has one. With `exact`, the core gate's matrix must equal
/// the Cirq gate's, global phase included, as it must under a control; otherwise equality up
/// to a global phase is enough.
/// Controlled gates nest at most this deep (a deeper or cyclic nesting is not read).
constexpr int max_nesting = 64;

std::optional<CirqReading> read_cirq_gate(nb::handle gate, bool exact, int depth = 0) {
    auto angle_of = [](nb::handle exponent) {
        return nb::steal(kit::check(PyNumber_Multiply(exponent.ptr(), nb::float_(pi).ptr())));
    };
    auto shift = [&]() -> std::optional<double> {
        nb::object s = kit::optional_attr(gate, "global_shift");
        return s.is_valid() ? real_value(s) : std::optional<double>(0.0);
    };
    auto phase_free = [&] { return !exact || shift() == 0.0; };
    auto is_odd = [](std::optional<double> e) {
        return e && *e == std::floor(*e) && std::fmod(std::fabs(*e), 2.0) == 1.0;
    };
    auto simple = [](GateKind kind, size_t controls = 0) {
        return std::optional<CirqReading>(CirqReading{kind, nb::object(), controls});
    };

    // Cirq's rotation gates hold their angle in radians and are exactly the core's rotations.
    static constexpr std::pair<const char *, GateKind> rotations[] = {
        {"Rx", GateKind::RX}, {"Ry", GateKind::RY}, {"Rz", GateKind::RZ}};
    for (auto [cls, kind] : rotations) {
        if (!is_instance(gate, cls))
            continue;
        nb::object rads = kit::optional_attr(gate, "_rads");
        if (!rads.is_valid())
            rads = angle_of(LUMENOR_GET(gate, "exponent"));
        return CirqReading{kind, rads, 0};
    }

    // Powers of X, Y and Z: the base gate, S, T or √X where they are one, else (up to a global
    // phase only) a rotation by exponent·π.
    struct Pauli {
        const char *cls;
        GateKind base, rotation;
    };
    static constexpr Pauli paulis[] = {{"XPowGate", GateKind::X, GateKind::RX},
                                       {"YPowGate", GateKind::Y, GateKind::RY},
                                       {"ZPowGate", GateKind::Z, GateKind::RZ}};
    for (const Pauli &p : paulis) {
        if (!is_instance(gate, p.cls))
            continue;
        nb::object exponent = LUMENOR_GET(gate, "exponent");
        std::optional<double> e = real_value(exponent);
        if (!phase_free())
            return std::nullopt;
        if (e == 1.0)
            return simple(p.base);
        if (e == 0.5 && p.base == GateKind::X)
            return simple(GateKind::SX);
        if (e == 0.5 && p.base == GateKind::Z)
            return simple(GateKind::S);
        if (e == 0.25 && p.base == GateKind::Z)
            return simple(GateKind::T);
        if (exact)
            return std::nullopt;
        return CirqReading{p.rotation, angle_of(exponent), 0};
    }

    // H, CNOT, CZ and SWAP square to the identity: an odd power is the gate, an even power the
    // identity. Other powers of CNOT and CZ are controlled powers of X and Z.
    static constexpr std::pair<const char *, GateKind> involutions[] = {
        {"HPowGate", GateKind::H},
        {"CNotPowGate", GateKind::CNOT},
        {"CZPowGate", GateKind::CZ},
        {"SwapPowGate", GateKind::SWAP}};
    for (auto [cls, kind] : involutions) {
        if (!is_instance(gate, cls))
            continue;
        std::optional<double> e = real_value(LUMENOR_GET(gate, "exponent"));
        if (!phase_free())
            return std::nullopt;
        if (is_odd(e))
            return simple(kind);
        if (kind == GateKind::CNOT && e == 0.5)
            return simple(GateKind::SX, 1);
        if (kind == GateKind::CZ && e == 0.5)
            return simple(GateKind::S, 1);
        if (kind == GateKind::CZ && e == 0.25)
            return simple(GateKind::T, 1);
        return std::nullopt;
    }

    // The doubly controlled X and Z, and the controlled SWAP.
    for (auto [cls, base] :
         {std::pair{"CCXPowGate", GateKind::X}, std::pair{"CCZPowGate", GateKind::Z}}) {
        if (!is_instance(gate, cls))
            continue;
        std::optional<double> e = real_value(LUMENOR_GET(gate, "exponent"));
        if (!phase_free())
            return std::nullopt;
        if (is_odd(e))
            return base == GateKind::X ? simple(GateKind::TOFFOLI) : simple(GateKind::Z, 2);
        if (e == 0.5)
            return simple(base == GateKind::X ? GateKind::SX : GateKind::S, 2);
        if (e == 0.25 && base == GateKind::Z)
            return simple(GateKind::T, 2);
        return std::nullopt;
    }
    if (is_instance(gate, "CSwapGate"))
        return simple(GateKind::SWAP, 1);

    // The singly and doubly controlled Y: odd powers only (√Y has no core form).
    for (auto [cls, controls] :
         {std::pair{"CYPowGate", size_t(1)}, std::pair{"CCYPowGate", size_t(2)}}) {
        if (!is_instance(gate, cls))
            continue;
        std::optional<double> e = real_value(LUMENOR_GET(gate, "exponent"));
        if (!phase_free() || !is_odd(e))
            return std::nullopt;
        return simple(GateKind::Y, controls);
    }

    // XX^t is exp(-iπt/2·X⊗X), the MS gate of angle π·t, times e^{iπt/2} unless its global
    // shift is -1/2.
    if (is_instance(gate, "XXPowGate")) {
        if (exact && shift() != -0.5)
            return std::nullopt;
        return CirqReading{GateKind::MS, angle_of(LUMENOR_GET(gate, "exponent")), 0};
    }

    // A controlled gate that acts where all its controls (qubits, not qudits) are |1>: its
    // sub-gate, read exactly, with those controls in front.
    if (is_instance(gate, "ControlledGate")) {
        if (!kit::truthy(LUMENOR_GET(LUMENOR_GET(gate, "control_values"), "is_trivial")))
            return std::nullopt;
        for (nb::handle d : LUMENOR_GET(gate, "control_qid_shape"))
            if (nb::cast<int64_t>(d) != 2)
                return std::nullopt;
        if (depth >= max_nesting)
            return std::nullopt;
        std::optional<CirqReading> sub =
            read_cirq_gate(LUMENOR_GET(gate, "sub_gate"), true, depth + 1);
        if (sub)
            sub->controls += nb::cast<size_t>(gate.attr("num_controls")());
        return sub;
    }

    // Gates of other libraries that name themselves as rotations (equal up to a phase at best).
    if (exact)
        return std::nullopt;
    nb::object name = kit::optional_attr(gate, "_gate_name");
    if (!name.is_valid())
        return std::nullopt;
    auto contains = [&](const char *text) {
        return kit::check(PySequence_Contains(name.ptr(), nb::str(text).ptr())) == 1;
    };
    std::optional<GateKind> kind;
    if (contains("Rx") || is_instance(gate, "PhasedXPowGate"))
        kind = GateKind::RX;
    else if (contains("Ry"))
        kind = GateKind::RY;
    else if (contains("Rz"))
        kind = GateKind::RZ;
    if (!kind)
        return std::nullopt;
    nb::object exponent = kit::optional_attr(gate, "exponent");
    if (!exponent.is_valid())
        exponent = nb::float_(1.0);
    return CirqReading{*kind, angle_of(exponent), 0};
}

/// Appends the core gate of a reading: the leading `controls` of `qubits` become its controls,
/// the rest its targets.
void add_reading(nb::handle circuit, GateKind kind, nb::handle angle, size_t controls,
                 nb::list qubits) {
    size_t n = nb::len(qubits);
    if (controls > n)
        kit::raise_value_error("an operation on " + std::to_string(n) + " qubit(s) cannot have " +
                               std::to_string(controls) + " controls");
    nb::list targets, control_list;
    for (size_t i = 0; i < n; ++i)
        (i < controls ? control_list : targets).append(item(qubits, (Py_ssize_t) i));
    nb::dict kwargs;
    kwargs["targets"] = targets;
    if (angle.is_valid()) {
        nb::dict params;
        params["angle"] = angle;
        kwargs["parameters"] = params;
    }
    if (controls)
        kwargs["controls"] = control_list;
    nb::object add_gate = LUMENOR_GET(circuit, "add_gate");
    nb::tuple args = nb::make_tuple(member(kind));
    nb::steal(kit::check(PyObject_Call(add_gate.ptr(), args.ptr(), kwargs.ptr())));
}

void cirq_add_operation(nb::handle circuit, nb::handle op, nb::list qubits) {
    nb::object gate = LUMENOR_GET(op, "gate");
    if (gate.is_none())
        return;
    if (std::optional<CirqReading> r = read_cirq_gate(gate, false))
        add_reading(circuit, r->kind, r->angle, r->controls, qubits);
}

nb::object cirq_from_cirq(nb::handle cirq_circuit) {
    require_cirq();
    nb::object qubits = kit::import_cached("builtins", "sorted")(cirq_circuit.attr("all_qubits")());
    nb::dict qubit_map;
    Py_ssize_t n = 0;
    for (nb::handle q : qubits)
        qubit_map[q] = nb::int_(n++);
    nb::object unified = new_circuit(nb::int_(n));
    nb::object gates = LUMENOR_GET(unified, "gates");
    nb::object add = LUMENOR_GET(cirq_converter_cls, "_add_cirq_operation");
    Dropped dropped;
    for (nb::handle moment : cirq_circuit) {
        for (nb::handle op : LUMENOR_GET(moment, "operations")) {
            nb::list gate_qubits;
            for (nb::handle q : LUMENOR_GET(op, "qubits"))
                gate_qubits.append(qubit_map[q]);
            size_t before = nb::len(gates);
            add(unified, op, gate_qubits);
            if (nb::len(gates) == before && !cirq_leaves_no_gate(op))
                dropped.add(cirq_operation_name(op));
        }
    }
    dropped.log("from_cirq", "operation", "a core gate");
    return unified;
}

// ---------------------------------------------------------------------------------------------
// Qiskit

nb::handle qiskit_converter_cls;
nb::handle qiskit_own_convert;  ///< QiskitConverter._convert_gate as the module defines it

bool qiskit_convert_gate(nb::handle qc, nb::handle gate, nb::dict params);

void require_qiskit() {
    require_sdk("HAS_QISKIT", qiskit_installed,
                "Qiskit is required for this conversion. Install with: pip install qiskit", true,
                [] {
                    if (!module_holds("QuantumCircuit") || !module_holds("QiskitParameter"))
                        import_qiskit_names();
                });
}

nb::object qiskit_to_qiskit(nb::handle unified) {
    require_qiskit();
    nb::object circuit =
        kit::this_module().attr("QuantumCircuit")(LUMENOR_GET(unified, "n_qubits"));
    nb::dict params = symbolic_parameters(unified, kit::this_module().attr("QiskitParameter"));
    nb::object convert = LUMENOR_GET(qiskit_converter_cls, "_convert_gate");
    // Our own _convert_gate is called directly and says what it appended; one set on the class
    // at run time is called through it, and the circuit's length tells.
    bool own = convert.ptr() == qiskit_own_convert.ptr();
    Dropped dropped;
    for (nb::handle gate : LUMENOR_GET(unified, "gates")) {
        bool appended;
        if (own) {
            appended = qiskit_convert_gate(circuit, gate, params);
        } else {
            Py_ssize_t before = kit::py_len(circuit);
            convert(circuit, gate, params);
            appended = kit::py_len(circuit) != before;
        }
        if (!appended)
            dropped.add(kit::str(LUMENOR_GET(gate, "gate_type")));
    }
    dropped.log("to_qiskit", "gate", "a Qiskit form");
    return circuit;
}

/// Appends the Qiskit gates of one core gate without its controls. With `exact` they equal the
/// gate's matrix including its global phase, as they must when they are controlled; otherwise
/// up to a global phase.
/// Returns whether it appended anything.
bool qiskit_gate_form(nb::handle qc, const GateView &g, nb::handle targets, nb::dict params,
                      bool exact) {
    auto t0 = [&] { return item(targets, 0); };
    auto t1 = [&] { return item(targets, 1); };

    if (auto angle = g.angle()) {
        if (const char *rotation = rotation_name(g.kind)) {
            qc.attr(rotation)(resolve_angle(*angle, params), t0());
            return true;
        }
    }
    if (!g.kind)
        return false;
    switch (*g.kind) {
    case GateKind::H:
        qc.attr("h")(t0());
        break;
    case GateKind::X:
        qc.attr("x")(t0());
        break;
    case GateKind::Y:
        qc.attr("y")(t0());
        break;
    case GateKind::Z:
        qc.attr("z")(t0());
        break;
    case GateKind::S:
        qc.attr("s")(t0());
        break;
    case GateKind::T:
        qc.attr("t")(t0());
        break;
    case GateKind::CNOT:
        qc.attr("cx")(t0(), t1());
        break;
    case GateKind::CZ:
        qc.attr("cz")(t0(), t1());
        break;
    case GateKind::SWAP:
        qc.attr("swap")(t0(), t1());
        break;
    case GateKind::SX:
        qc.attr("sx")(t0());
        break;
    case GateKind::TOFFOLI:
    case GateKind::CCX:
        qc.attr("ccx")(t0(), t1(), item(targets, 2));
        break;
    case GateKind::GPI:
    case GateKind::GPI2: {
        // The same rotation sandwich as the Cirq form: RZ(φ)·RX(π or π/2)·RZ(−φ); RX(π) is X
        // times -i, so the exact form of GPI has X in the middle.
        nb::object phi = resolve_angle(g.get("phi", nb::int_(0)), params);
        nb::object q = t0();
        qc.attr("rz")(negated(phi), q);
        if (exact && *g.kind == GateKind::GPI)
            qc.attr("x")(q);
        else
            qc.attr("rx")(nb::float_(*g.kind == GateKind::GPI ? pi : pi / 2), q);
        qc.attr("rz")(phi, q);
        break;
    }
    case GateKind::MS:
        qc.attr("rxx")(resolve_angle(g.get("angle", nb::float_(pi / 4)), params), t0(), t1());
        break;
    default:
        return false;
    }
    return true;
}

/// Appends the Qiskit gates of one core gate; returns whether it appended anything.
bool qiskit_convert_gate(nb::handle qc, nb::handle gate, nb::dict params) {
    GateView g(gate);
    nb::object targets = LUMENOR_GET(gate, "targets");
    nb::object controls = controls_of(gate);
    if (!controls.is_valid())
        return qiskit_gate_form(qc, g, targets, params, false);

    // A controlled gate: its exact form built on a scratch circuit of the same width, each of
    // its gates appended controlled by the same qubits (controls first, as Qiskit orders them).
    nb::object scratch = kit::this_module().attr("QuantumCircuit")(LUMENOR_GET(qc, "num_qubits"));
    if (!qiskit_gate_form(scratch, g, targets, params, true))
        return false;
    nb::object n_controls = nb::int_(nb::len(controls));
    nb::object find_bit = LUMENOR_GET(scratch, "find_bit");
    nb::object append = LUMENOR_GET(qc, "append");
    for (nb::handle entry : LUMENOR_GET(scratch, "data")) {
        nb::list qargs;
        for (nb::handle c : controls)
            qargs.append(c);
        for (nb::handle q : LUMENOR_GET(entry, "qubits"))
            qargs.append(LUMENOR_GET(find_bit(q), "index"));
        append(LUMENOR_GET(entry, "operation").attr("control")(n_controls, "annotated"_a = false),
               qargs);
    }
    return true;
}

nb::object qiskit_from_qiskit(nb::handle qc) {
    require_qiskit();
    nb::object unified = new_circuit(LUMENOR_GET(qc, "num_qubits"));
    nb::object gates = LUMENOR_GET(unified, "gates");
    nb::object find_bit = LUMENOR_GET(qc, "find_bit");
    nb::object add = LUMENOR_GET(qiskit_converter_cls, "_add_qiskit_instruction");
    Dropped dropped;
    for (nb::handle entry : LUMENOR_GET(qc, "data")) {
        nb::list indices;
        for (nb::handle q : LUMENOR_GET(entry, "qubits"))
            indices.append(LUMENOR_GET(find_bit(q), "index"));
        nb::object operation = LUMENOR_GET(entry, "operation");
        size_t before = nb::len(gates);
        add(unified, operation, indices);
        if (nb::len(gates) == before) {
            std::string name = kit::str(LUMENOR_GET(operation, "name"));
            if (name != "measure" && name != "barrier" && name != "reset")
                dropped.add(std::move(name));
        }
    }
    dropped.log("from_qiskit", "operation", "a core gate");
    return unified;
}

/// The core gate that a Qiskit operation is, read by its upper-cased name: its kind, its angle
/// (or none), and how many of its leading qubits are controls. Qiskit's controlled gates are
/// exactly their base gate under the control, so any that is a core gate with controls on |1>
/// is read as that gate with its controls in front.
struct QiskitReading {
    GateKind kind;
    nb::object angle;  ///< invalid for kinds without one
    size_t controls = 0;
};

std::optional<QiskitReading> read_qiskit_operation(nb::handle operation, int depth = 0) {
    std::string name = nb::cast<std::string>(LUMENOR_GET(operation, "name").attr("upper")());
    static constexpr std::pair<const char *, GateKind> table[] = {
        {"H", GateKind::H},       {"X", GateKind::X},       {"Y", GateKind::Y},
        {"Z", GateKind::Z},       {"S", GateKind::S},       {"T", GateKind::T},
        {"CX", GateKind::CNOT},   {"CNOT", GateKind::CNOT}, {"CZ", GateKind::CZ},
        {"SWAP", GateKind::SWAP}, {"SX", GateKind::SX},     {"CCX", GateKind::TOFFOLI}};
    for (auto [key, kind] : table)
        if (name == key)
            return QiskitReading{kind, nb::object(), 0};
    static constexpr std::pair<const char *, GateKind> rotations[] = {
        {"RX", GateKind::RX}, {"RY", GateKind::RY}, {"RZ", GateKind::RZ}, {"RXX", GateKind::MS}};
    for (auto [key, kind] : rotations)
        if (name == key) {
            nb::object params = LUMENOR_GET(operation, "params");
            return QiskitReading{kind, kit::truthy(params) ? item(params, 0) : nb::int_(0), 0};
        }
    // Controls that all act on |1>: how many, or nothing for any other state.
    auto closed_controls = [](nb::handle holder) -> std::optional<size_t> {
        size_t n = nb::cast<size_t>(LUMENOR_GET(holder, "num_ctrl_qubits"));
        if (n == 0 || n > 62)
            return std::nullopt;
        nb::object all_ones = nb::int_((int64_t) ((uint64_t(1) << n) - 1));
        nb::object state = LUMENOR_GET(holder, "ctrl_state");
        if (kit::check(PyObject_RichCompareBool(state.ptr(), all_ones.ptr(), Py_EQ)) != 1)
            return std::nullopt;
        return n;
    };
    nb::handle controlled_gate = kit::import_cached("qiskit.circuit", "ControlledGate");
    if (kit::check(PyObject_IsInstance(operation.ptr(), controlled_gate.ptr())) == 1) {
        std::optional<size_t> n = closed_controls(operation);
        if (!n || depth >= max_nesting)
            return std::nullopt;
        std::optional<QiskitReading> base =
            read_qiskit_operation(LUMENOR_GET(operation, "base_gate"), depth + 1);
        if (base)
            base->controls += *n;
        return base;
    }
    // An annotated operation whose only modifiers are controls (Qiskit's default form of a
    // controlled gate without a class of its own).
    nb::handle annotated = kit::import_cached("qiskit.circuit", "AnnotatedOperation");
    if (kit::check(PyObject_IsInstance(operation.ptr(), annotated.ptr())) == 1) {
        nb::handle control_modifier = kit::import_cached("qiskit.circuit", "ControlModifier");
        size_t controls = 0;
        for (nb::handle modifier : LUMENOR_GET(operation, "modifiers")) {
            if (kit::check(PyObject_IsInstance(modifier.ptr(), control_modifier.ptr())) != 1)
                return std::nullopt;
            std::optional<size_t> n = closed_controls(modifier);
            if (!n)
                return std::nullopt;
            controls += *n;
        }
        if (depth >= max_nesting)
            return std::nullopt;
        std::optional<QiskitReading> base =
            read_qiskit_operation(LUMENOR_GET(operation, "base_op"), depth + 1);
        if (base)
            base->controls += controls;
        return base;
    }
    return std::nullopt;
}

void qiskit_add_instruction(nb::handle circuit, nb::handle instruction, nb::list qubits) {
    if (std::optional<QiskitReading> r = read_qiskit_operation(instruction))
        add_reading(circuit, r->kind, r->angle, r->controls, qubits);
}

// ---------------------------------------------------------------------------------------------
// IonQ native-gate JSON

nb::handle ionq_converter_cls;

nb::object ionq_to_native(nb::handle unified, bool optimize) {
    nb::object native = optimize ? LUMENOR_GET(ionq_converter_cls, "_decompose_to_native")(unified)
                                 : nb::borrow(unified);
    nb::object to_json = LUMENOR_GET(ionq_converter_cls, "_gate_to_ionq_json");
    nb::list entries;
    Dropped dropped;
    for (nb::handle gate : LUMENOR_GET(native, "gates")) {
        nb::object entry = to_json(gate);
        if (!entry.is_none() && kit::truthy(entry))
            entries.append(entry);
        else
            dropped.add(kit::str(LUMENOR_GET(gate, "gate_type")));
    }
    dropped.log("to_ionq_native", "gate", "an IonQ native form");
    nb::dict doc;
    doc["qubits"] = LUMENOR_GET(native, "n_qubits");
    doc["circuit"] = entries;
    return doc;
}

nb::object ionq_decompose(nb::handle circuit) {
    nb::object native = new_circuit(LUMENOR_GET(circuit, "n_qubits"));
    nb::object native_gates = LUMENOR_GET(native, "gates");
    nb::object add_gate = LUMENOR_GET(native, "add_gate");
    auto add = [&](GateKind kind, nb::handle targets, nb::handle phi_or_angle, const char *key) {
        nb::dict params;
        params[key] = phi_or_angle;
        add_gate(member(kind), "targets"_a = targets, "parameters"_a = params);
    };
    nb::object zero = nb::int_(0);
    nb::object half_pi = nb::float_(pi / 2);
    for (nb::handle gate : LUMENOR_GET(circuit, "gates")) {
        std::optional<GateKind> kind = kind_of(LUMENOR_GET(gate, "gate_type"));
        // The rewrites hold for the gates alone: a controlled gate is kept as it is.
        if (!kind || controls_of(gate).is_valid()) {
            native_gates.attr("append")(gate);
            continue;
        }
        nb::object targets;
        switch (*kind) {
        case GateKind::H:
            // X·RY(π/2): GPI2(π/2) is RY(π/2), GPI(0) is X.
            targets = LUMENOR_GET(gate, "targets");
            add(GateKind::GPI2, targets, half_pi, "phi");
            add(GateKind::GPI, targets, zero, "phi");
            break;
        case GateKind::X:
            add(GateKind::GPI, LUMENOR_GET(gate, "targets"), zero, "phi");
            break;
        case GateKind::Y:
            add(GateKind::GPI, LUMENOR_GET(gate, "targets"), half_pi, "phi");
            break;
        case GateKind::CNOT: {
            // RY(π/2) on the control, the fully entangling XX(π/2), RX(−π/2) on both qubits and
            // RY(−π/2) on the control: CNOT up to a global phase. GPI2(φ) is the π/2 rotation
            // about cos φ·X + sin φ·Y, so RY(±π/2) = GPI2(±π/2) and RX(−π/2) = GPI2(π).
            std::vector<nb::object> ct = kit::unpack(LUMENOR_GET(gate, "targets"), 2);
            nb::handle c = ct[0], t = ct[1];
            auto on = [](std::initializer_list<nb::handle> qs) {
                nb::list l;
                for (nb::handle q : qs)
                    l.append(q);
                return l;
            };
            add(GateKind::GPI2, on({c}), half_pi, "phi");
            add(GateKind::MS, on({c, t}), half_pi, "angle");
            add(GateKind::GPI2, on({c}), nb::float_(pi), "phi");
            add(GateKind::GPI2, on({t}), nb::float_(pi), "phi");
            add(GateKind::GPI2, on({c}), nb::float_(-pi / 2), "phi");
            break;
        }
        default:
            native_gates.attr("append")(gate);
            break;
        }
    }
    return native;
}

nb::object ionq_gate_json(nb::handle gate) {
    GateView g(gate);
    if (!g.kind)
        return nb::none();
    // The dialect has no controls; writing the gate without them would change the circuit.
    if (controls_of(gate).is_valid())
        kit::raise_value_error("IonQ native gates cannot express a controlled gate: " +
                               kit::repr(gate));
    // A core Parameter stands for its value: the dialect has no symbols.
    auto as_float = [](nb::handle v) {
        nb::object number = is_parameter(v) ? nb::object(LUMENOR_GET(v, "value")) : nb::borrow(v);
        return nb::steal(kit::check(PyNumber_Float(number.ptr())));
    };
    nb::dict d;
    switch (*g.kind) {
    case GateKind::GPI:
    case GateKind::GPI2:
        d["gate"] = *g.kind == GateKind::GPI ? "gpi" : "gpi2";
        d["targets"] = LUMENOR_GET(gate, "targets");
        d["phase"] = as_float(g.get("phi", nb::int_(0)));
        return d;
    case GateKind::MS:
        d["gate"] = "ms";
        d["targets"] = LUMENOR_GET(gate, "targets");
        d["angle"] = as_float(g.get("angle", nb::float_(pi / 4)));
        return d;
    case GateKind::CNOT: {
        nb::object targets = LUMENOR_GET(gate, "targets");
        d["gate"] = "cnot";
        d["control"] = item(targets, 0);
        d["target"] = item(targets, 1);
        return d;
    }
    default:
        return nb::none();
    }
}

// ---------------------------------------------------------------------------------------------
// Attachment

void add_converters() {
    nb::handle cls = unified_circuit_cls;
    kit::method(
        cls, "to_cirq",
        [](nb::handle self) { return LUMENOR_GET(cirq_converter_cls, "to_cirq")(self); },
        kit::plain, "This circuit as a new cirq.Circuit on LineQubits (needs Cirq).");
    kit::method(
        cls, "to_qiskit",
        [](nb::handle self) { return LUMENOR_GET(qiskit_converter_cls, "to_qiskit")(self); },
        kit::plain, "This circuit as a new qiskit.QuantumCircuit (needs Qiskit).");
    kit::method(
        cls, "to_ionq_native",
        [](nb::handle self, kit::Bool<"optimize", true> optimize) {
            return LUMENOR_GET(ionq_converter_cls,
                               "to_ionq_native")(self, "optimize"_a = nb::bool_(optimize.value));
        },
        kit::plain,
        "This circuit as IonQ native-gate JSON: {\"qubits\": n, \"circuit\": [gate dicts]}.\n\n"
        "With optimize (the default) H, X, Y and CNOT are first rewritten into GPI, GPI2 and MS.");
    nb::handle classmethod = kit::import_cached("builtins", "classmethod");
    nb::setattr(cls, "from_cirq",
                classmethod(kit::function<true>(
                    "from_cirq", "UnifiedCircuit.from_cirq", kit::module_path,
                    [](nb::handle, kit::Any<"circuit"> circuit) {
                        return LUMENOR_GET(cirq_converter_cls, "from_cirq")(circuit.object);
                    },
                    kit::plain, "A new UnifiedCircuit from a cirq.Circuit (needs Cirq).")));
    nb::setattr(
        cls, "from_qiskit",
        classmethod(kit::function<true>(
            "from_qiskit", "UnifiedCircuit.from_qiskit", kit::module_path,
            [](nb::handle, kit::Any<"circuit"> circuit) {
                return LUMENOR_GET(qiskit_converter_cls, "from_qiskit")(circuit.object);
            },
            kit::plain, "A new UnifiedCircuit from a qiskit.QuantumCircuit (needs Qiskit).")));
}

}  // namespace lumenor::conversion

using namespace lumenor::conversion;

LUMENOR_MODULE(m) {
    m.doc() = "Conversions of UnifiedCircuit to and from Cirq and Qiskit and to IonQ native-gate "
              "JSON, attached to UnifiedCircuit when the module loads.";

    nb::module_ model = nb::module_::import_("lumenor.core.unified_circuit");
    for (const char *name : {"UnifiedCircuit", "Gate", "GateType", "Parameter"})
        m.attr(name) = model.attr(name);
    unified_circuit_cls = nb::object(model.attr("UnifiedCircuit")).release();
    parameter_cls = nb::object(model.attr("Parameter")).release();
    domain::attach_core_gate_kinds();

    // Whether the SDKs are installed, found without importing them; `np`, `cirq`,
    // `QuantumCircuit` and `QiskitParameter` are made when first read.
    cirq_installed = kit::probe_installed("HAS_CIRQ", "cirq");
    qiskit_installed = kit::probe_installed("HAS_QISKIT", "qiskit");
    if (!cirq_installed)
        m.attr("cirq") = nb::none();
    if (!qiskit_installed) {
        m.attr("QuantumCircuit") = nb::none();
        m.attr("QiskitParameter") = nb::none();
    }
    kit::def(
        m, "__getattr__", [](kit::Any<"name"> name) { return lazy_attribute(name.object); },
        kit::plain,
        "Imports numpy (np), Cirq (cirq) or Qiskit (QuantumCircuit, QiskitParameter) when the\n"
        "attribute is first read.");
    kit::def(
        m, "__dir__", [] { return module_names(); }, kit::plain,
        "The module's attributes, those made when first read included.");

    nb::dict gate_map;
    gate_map[member(GateKind::H)] = cirq_one_qubit("H");
    gate_map[member(GateKind::X)] = cirq_one_qubit("X");
    gate_map[member(GateKind::Y)] = cirq_one_qubit("Y");
    gate_map[member(GateKind::Z)] = cirq_one_qubit("Z");
    gate_map[member(GateKind::S)] = cirq_one_qubit("S");
    gate_map[member(GateKind::T)] = cirq_one_qubit("T");
    gate_map[member(GateKind::CNOT)] = cirq_two_qubit("CNOT");
    gate_map[member(GateKind::CZ)] = cirq_two_qubit("CZ");
    gate_map[member(GateKind::SWAP)] = cirq_two_qubit("SWAP");
    // Dropping these would change what the circuit computes, and Cirq has them all.
    gate_map[member(GateKind::SX)] =
        kit::function<false>("SX", "SX", kit::module_path, [](kit::Any<"q"> q) {
            return cirq("XPowGate")("exponent"_a = 0.5)(q.object);
        });
    for (GateKind k : {GateKind::TOFFOLI, GateKind::CCX})
        gate_map[member(k)] =
            kit::function<false>("TOFFOLI", "TOFFOLI", kit::module_path,
                                 [](kit::Any<"q0"> a, kit::Any<"q1"> b, kit::Any<"q2"> c) {
                                     return cirq("TOFFOLI")(a.object, b.object, c.object);
                                 });

    cirq_converter_cls =
        kit::ClassBuilder(m, "CirqConverter")
            .doc(
                "Converts UnifiedCircuit to and from cirq.Circuit (static methods; needs Cirq).\n\n"
                "GATE_MAP maps a GateType to a function of the gate's Cirq qubits that returns "
                "its\n"
                "operation; entries added at run time are used by later conversions. A gate's "
                "controls\n"
                "become Cirq controls; what has no form on the other side is left out and named in "
                "one\n"
                "warning of the module logger per conversion (measurements and resets excepted).")
            .attr("GATE_MAP", gate_map)
            .def_static(
                "to_cirq", [](kit::Any<"unified_circuit"> c) { return cirq_to_cirq(c); },
                "A new cirq.Circuit on LineQubits 0..n-1 with the circuit's convertible gates.")
            .def_static(
                "_convert_gate",
                [](kit::Any<"gate"> gate, kit::List<"qubits"> qubits,
                   kit::Dict<"cirq_params"> params) {
                    return cirq_convert_gate(gate, qubits.get(), params.get());
                },
                "One core gate as a Cirq operation, a list of three, or None without a Cirq form;\n"
                "a gate with controls gives its operations controlled by those qubits.")
            .def_static(
                "from_cirq", [](kit::Any<"cirq_circuit"> c) { return cirq_from_cirq(c); },
                "A new UnifiedCircuit over the Cirq circuit's qubits, renumbered densely.")
            .def_static(
                "_add_cirq_operation",
                [](kit::Any<"circuit"> circuit, kit::Any<"op"> op, kit::List<"qubits"> qubits) {
                    cirq_add_operation(circuit, op, qubits.get());
                },
                "Appends the core gate of one Cirq operation, if it has one (controlled "
                "operations\n"
                "with controls on |1> become gates with controls).")
            .finish()
            .release();

    qiskit_converter_cls =
        kit::ClassBuilder(m, "QiskitConverter")
            .doc("Converts UnifiedCircuit to and from qiskit.QuantumCircuit (static methods; needs "
                 "Qiskit).\n\n"
                 "A gate's controls become Qiskit controlled gates and back; what has no form on "
                 "the\n"
                 "other side is left out and named in one warning of the module logger per "
                 "conversion\n"
                 "(measurements, barriers and resets excepted).")
            .def_static(
                "to_qiskit", [](kit::Any<"unified_circuit"> c) { return qiskit_to_qiskit(c); },
                "A new QuantumCircuit(n_qubits) with the circuit's convertible gates.")
            .def_static(
                "from_qiskit", [](kit::Any<"qiskit_circuit"> c) { return qiskit_from_qiskit(c); },
                "A new UnifiedCircuit with the Qiskit circuit's convertible operations.")
            .def_static(
                "_convert_gate",
                [](kit::Any<"qiskit_circuit"> qc, kit::Any<"gate"> gate,
                   kit::Dict<"qiskit_params"> params) {
                    qiskit_convert_gate(qc, gate, params.get());
                },
                "Appends the Qiskit gates of one core gate (controlled by its controls, if any).")
            .def_static(
                "_add_qiskit_instruction",
                [](kit::Any<"circuit"> circuit, kit::Any<"instruction"> instruction,
                   kit::List<"qubits"> qubits) {
                    qiskit_add_instruction(circuit, instruction, qubits.get());
                },
                "Appends the core gate of one Qiskit operation, if it has one.")
            .finish()
            .release();
    qiskit_own_convert = nb::object(LUMENOR_GET(qiskit_converter_cls, "_convert_gate")).release();

    ionq_converter_cls =
        kit::ClassBuilder(m, "IonQNativeConverter")
            .doc("Writes UnifiedCircuit as IonQ native-gate JSON (gpi, gpi2, ms, cnot; radians).")
            .def_static(
                "to_ionq_native",
                [](kit::Any<"unified_circuit"> c, kit::Bool<"optimize", true> optimize) {
                    return ionq_to_native(c, optimize);
                },
                "{\"qubits\": n, \"circuit\": [...]}; with optimize, H, X, Y and CNOT become "
                "native gates first.")
            .def_static(
                "_decompose_to_native", [](kit::Any<"circuit"> c) { return ionq_decompose(c); },
                "A new circuit with H, X, Y and CNOT rewritten into GPI, GPI2 and MS (controlled\n"
                "gates are kept as they are).")
            .def_static(
                "_gate_to_ionq_json", [](kit::Any<"gate"> g) { return ionq_gate_json(g); },
                "The JSON dictionary of one gate, or None for a kind without one; a controlled\n"
                "gate raises ValueError.")
            .finish()
            .release();

    kit::def(
        m, "add_converters_to_unified_circuit", [] { add_converters(); }, kit::plain,
        "Sets to_cirq, to_qiskit, to_ionq_native, from_cirq and from_qiskit on UnifiedCircuit.");
    add_converters();
}
