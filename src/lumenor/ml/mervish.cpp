// Compiles gate-dictionary circuits (IonQ circuit JSON) to IonQ's native GPi, GPi2 and MS
// gates, merges rotations, and turns compiled circuits into the native job input IonQ takes.
//
// Phases in the compiler's own output are radians: GPi(φ) = [[0, e^{-iφ}], [e^{iφ}, 0]],
// GPi2(φ) = (1/√2)[[1, -i e^{-iφ}], [-i e^{iφ}, 1]], and MS carries the angle π/4 for the
// fully entangling exp(-iπ/4 X⊗X) (IonQ's 0.25 turns). Every rule below is an exact identity
// up to a global phase:
//   H     = X · RY(π/2)                          GPi2(π/2), GPi(0)
//   RZ(θ) = σ(θ/2) · σ(0)                         GPi(0), GPi(θ/2)
//   RX(θ) = R_{π/2}(π/2) · σ(θ/2 - π/2) · R_{π/2}(π/2)
//   RY(θ) = R_π(π/2) · σ(θ/2) · R_π(π/2)
//   CNOT  = RY_c(-π/2) · RX_c(-π/2) RX_t(-π/2) · MS · RY_c(π/2)
//   CZ    = CNOT conjugated by H on the target, with the X of H moved through MS
// where σ(φ) = cos φ X + sin φ Y is GPi(φ) and R_φ(π/2) is GPi2(φ). Merges replace rotations
// only by their exact product: a pair by the one native gate it equals (or nothing), a run of
// rotations on one qubit by nothing when it is the identity, or by GPi2, GPi, GPi2 when it has
// four gates or more.
#include "lumenor/core/single_qubit.hpp"
#include "lumenor/kit/kit.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace core = lumenor::core;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::ml {

namespace {

constexpr double PI = 3.141592653589793;
constexpr double HALF_PI = PI / 2;
constexpr double MINUS_HALF_PI = -PI / 2;
constexpr double QUARTER_PI = PI / 4;
constexpr double TWO_PI = 2 * PI;
// Largest distance in radians, measured on the circle, at which try_merge takes two phases as
// equal or opposite.
constexpr double TOLERANCE = 1e-6;

/// A phase reduced modulo 2π into [0, 2π), with the sign of the divisor.
double wrap(double x) {
    // fmod keeps the sign of its first argument, so a negative phase needs one turn added: -π/2
    // becomes 3π/2.
    double r = std::fmod(x, TWO_PI);
    if (r != 0.0 && r < 0.0)
        r += TWO_PI;
    // Looks idle but turns -0.0 into 0.0, so that a phase is never written out as negative zero.
    if (r == 0.0)
        r = 0.0;
    return r;
}

/// Distance of two phases on the circle.
double circle_distance(double a, double b) {
    // The wrapped difference may run the long way round, so the shorter way is taken: 0.1 and 2π -
    // 0.1 are 0.2 apart, not nearly a full turn.
    double d = wrap(a - b);
    return std::min(d, TWO_PI - d);
}

// Python strings for the dictionary keys and gate names used in the hot paths, created once so
// that lookups need not build a string for each gate.
struct Keys {
    PyObject *gate, *target, *targets, *control, *controls, *phase, *phases, *angle, *rotation,
        *circuit, *qubits, *gateset;
    PyObject *gpi, *gpi2, *ms, *native, *swap;
};
// Filled by init_keys when the module loads and read-only afterwards. Its references are never
// released, so the pointers stay valid for as long as the module's functions can run.
Keys K;

PyObject *intern(const char *s) { return kit::check(PyUnicode_InternFromString(s)); }

void init_keys() {
    // The values are assigned by position, so this list must follow the declaration order in Keys
    // exactly; a field added in only one of the two places shifts the names after it.
    K = {intern("gate"),     intern("target"),  intern("targets"), intern("control"),
         intern("controls"), intern("phase"),   intern("phases"),  intern("angle"),
         intern("rotation"), intern("circuit"), intern("qubits"),  intern("gateset"),
         intern("gpi"),      intern("gpi2"),    intern("ms"),      intern("native"),
         intern("swap")};
}

/// `d[key]` borrowed, or null when absent (errors of a key's hash raise).
PyObject *lookup(PyObject *d, PyObject *key) {
    // The plain null result has two meanings, absent key or failed lookup, and the pending error
    // separates them. The pointer is borrowed from the dictionary, so callers that may run Python
    // code before using it wrap it in nb::borrow first.
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred())
        kit::raise_current();
    return v;
}

// PyDict_SetItem takes its own reference to the value, so callers keep and release theirs as
// usual.
void set(PyObject *d, PyObject *key, PyObject *value) { kit::check(PyDict_SetItem(d, key, value)); }

// A gate without a phase counts as phase 0; one that has a phase must hold something convertible
// to a real number.
double phase_of(PyObject *gate) {
    PyObject *p = lookup(gate, K.phase);
    return p ? kit::convert::real(p) : 0.0;
}

// Builds the dictionary shape shared by GPi and GPi2. The phase is written as given, so rules may
// pass negative or large values; try_merge compares phases on the circle and wraps the ones it
// writes.
nb::object one_qubit(PyObject *name, nb::handle qubit, double phase) {
    nb::object d = nb::steal(kit::check(PyDict_New()));
    set(d.ptr(), K.gate, name);
    set(d.ptr(), K.target, qubit.ptr());
    nb::object p = nb::steal(kit::check(PyFloat_FromDouble(phase)));
    set(d.ptr(), K.phase, p.ptr());
    return d;
}
nb::object gpi(nb::handle q, double phase) { return one_qubit(K.gpi, q, phase); }
nb::object gpi2(nb::handle q, double phase) { return one_qubit(K.gpi2, q, phase); }

// Builds the fully entangling gate with both phases 0. It names its qubits under "targets" and has
// no "target" key, which keeps try_merge from pairing it with a rotation.
nb::object ms(nb::handle a, nb::handle b) {
    nb::object d = nb::steal(kit::check(PyDict_New()));
    set(d.ptr(), K.gate, K.ms);
    nb::object targets = nb::steal(kit::check(PyList_New(2)));
    // PyList_SET_ITEM takes over a reference, hence Py_NewRef for the qubits, which still belong
    // to the caller. The floats below are new objects and can be handed over directly.
    PyList_SET_ITEM(targets.ptr(), 0, Py_NewRef(a.ptr()));
    PyList_SET_ITEM(targets.ptr(), 1, Py_NewRef(b.ptr()));
    set(d.ptr(), K.targets, targets.ptr());
    nb::object phases = nb::steal(kit::check(PyList_New(2)));
    PyList_SET_ITEM(phases.ptr(), 0, PyFloat_FromDouble(0.0));
    PyList_SET_ITEM(phases.ptr(), 1, PyFloat_FromDouble(0.0));
    set(d.ptr(), K.phases, phases.ptr());
    nb::object angle = nb::steal(kit::check(PyFloat_FromDouble(QUARTER_PI)));
    set(d.ptr(), K.angle, angle.ptr());
    return d;
}

/// Lower-cased "gate" of a gate dictionary; "" when absent (a non-text name raises
/// AttributeError, as calling `.lower()` on it would).
nb::object gate_name(PyObject *gate) {
    PyObject *name = lookup(gate, K.gate);
    if (!name)
        return nb::str("");
    // Only exact strings take the fast path, because a subclass of str may define its own lower().
    if (PyUnicode_CheckExact(name)) {
        // Fast path for names that are already lower-case ASCII.
        if (PyUnicode_IS_ASCII(name)) {
            const char *s = (const char *) PyUnicode_DATA(name);
            Py_ssize_t n = PyUnicode_GET_LENGTH(name);
            bool lower = true;
            for (Py_ssize_t i = 0; i < n && lower; ++i)
                lower = !(s[i] >= 'A' && s[i] <= 'Z');
            if (lower)
                return nb::borrow(name);
        }
    }
    return nb::borrow(name).attr("lower")();
}

/// `name == s`: false for anything but text (a bytes name is no gate kind's name).
bool name_is(nb::handle name, const char *s) {
    // The type test comes first because PyUnicode_CompareWithASCIIString may only be given a text
    // object, and a gate's name can be whatever its lower() returned.
    return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), s) == 0;
}

// Guards the functions that go on to use the raw PyDict calls, which expect a real dictionary.
void require_dict(nb::handle value, const char *argument) {
    kit::convert::exact(value, &PyDict_Type, "dict", argument);
}

/// The qubit of a one-qubit gate: "target", else the first of "targets", else 0. "targets" is
/// read whenever present (a value that cannot be indexed raises TypeError); an empty one is
/// skipped.
nb::object one_target(PyObject *gate) {
    nb::object targets = nb::borrow(lookup(gate, K.targets));  // held: __len__ may change the gate
    nb::object first;
    if (targets.is_valid()) {
        // A value without a length is indexed all the same: the index says what is wrong with it.
        Py_ssize_t n = PyObject_Length(targets.ptr());
        if (n < 0)
            PyErr_Clear();
        // Also true for the -1 of a value without a length, so that the indexing below reports the
        // error; only a true length of 0 skips it.
        if (n != 0) {
            nb::object zero = nb::int_(0);
            first = nb::steal(kit::check(PyObject_GetItem(targets.ptr(), zero.ptr())));
        }
    }
    // "target" wins when both keys are present: targets [3, 4] alone gives qubit 3, while the same
    // list beside target 1 gives qubit 1.
    if (PyObject *t = lookup(gate, K.target))
        return nb::borrow(t);
    if (first.is_valid())
        return first;
    return nb::int_(0);
}

// The fallback applies only when the key is absent; a key holding None returns None.
nb::object get_or(PyObject *gate, PyObject *key, long fallback) {
    PyObject *v = lookup(gate, key);
    return v ? nb::borrow(v) : nb::object(nb::int_(fallback));
}

// The angle is in radians. A missing "rotation" counts as 0, for which the RX, RY and RZ rules
// still emit their gates, whose product is then the identity up to a global phase.
double rotation_of(PyObject *gate) {
    PyObject *r = lookup(gate, K.rotation);
    return r ? kit::convert::real(r) : 0.0;
}

/// A one-qubit rule refuses a gate that names controls: compiling only its target would
/// silently drop them.
void refuse_controls(PyObject *gate, nb::handle name) {
    // Tests for the presence of the keys, not their content, so an empty "controls" list or a None
    // control is refused as well.
    if (lookup(gate, K.control) || lookup(gate, K.controls))
        kit::raise_value_error("Cannot compile controlled gate '" + kit::str(name) +
                               "': only x and z with a single control have a native form; "
                               "decompose the controlled gate first");
}

// ---------------------------------------------------------------------------------------------
// Decomposition rules

enum Rule { HADAMARD, PAULI_X, PAULI_Y, PAULI_Z, RY, RZ, RX, CNOT, CZ, SWAP, RULES };
// Indexed by Rule, like the three tables below, so all of them must keep the order of the enum.
// The names are also those registered on the Python class and used to detect replaced methods.
constexpr const char *rule_methods[RULES] = {
    "_decompose_hadamard", "_decompose_pauli_x", "_decompose_pauli_y", "_decompose_pauli_z",
    "_decompose_ry",       "_decompose_rz",      "_decompose_rx",      "_decompose_cnot",
    "_decompose_cz",       "_decompose_swap"};
// Fixed figures reported with each decomposition; they are not computed from the gates produced.
constexpr double rule_fidelity[RULES] = {0.999,  0.9995, 0.9995, 0.999, 0.9995,
                                         0.9995, 0.999,  0.995,  0.995, 0.985};
constexpr double rule_reduction[RULES] = {0.0, 0.0, 0.0, 0.0, 0.66, 0.66, 0.0, 0.2, 0.0, 0.0};
// Must be lower case, since decompose_gate compares them with the lower-cased gate name.
// rule_gates also uses them in error text.
constexpr const char *rule_names[RULES] = {"h",  "x",  "y",    "z",  "ry",
                                           "rz", "rx", "cnot", "cz", "swap"};

// The Python record type every rule returns. It is assigned while the module loads, and its first
// field holds the gates, which extend_from reads by position.
kit::Record gate_decomposition;

enum class NativeGateType : uint8_t { GPI, GPI2, MS };
// The strings equal the names written into "gate" by gpi, gpi2 and ms.
inline constexpr auto native_gate_types = kit::make_enum_table(
    kit::EnumEntry{"GPI", "gpi"}, kit::EnumEntry{"GPI2", "gpi2"}, kit::EnumEntry{"MS", "ms"});
static_assert(native_gate_types.values_unique());
using PyNativeGateType = kit::StrEnum<NativeGateType, native_gate_types>;

// The argument order follows the field order declared in the module setup: gates, fidelity
// estimate, count reduction.
nb::object decomposition(nb::object gates, double fidelity, double reduction) {
    return gate_decomposition.make({gates, nb::float_(fidelity), nb::float_(reduction)});
}

void append(nb::list &out, nb::object g) { kit::check(PyList_Append(out.ptr(), g.ptr())); }

// Takes the gates out of one decomposition and appends them. The compiler's own rules always
// supply a list, but a replacing Python method may put another iterable in the record, which goes
// through general iteration.
void extend_from(nb::list &out, nb::handle decomposition_result) {
    nb::object gates = gate_decomposition.get(decomposition_result, 0);
    if (PyList_CheckExact(gates.ptr())) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(gates.ptr()); i < n; ++i)
            kit::check(PyList_Append(out.ptr(), PyList_GET_ITEM(gates.ptr(), i)));
    } else {
        for (nb::handle g : gates)
            kit::check(PyList_Append(out.ptr(), g.ptr()));
    }
}

// Five gates in the order they act, the reverse of the matrix product. GPi2(π/2) and GPi2(-π/2)
// are the quarter turns about Y on the control, and GPi2(π) is the quarter turn back about X,
// applied to both qubits after MS.
void cnot_into(nb::list &out, nb::handle c, nb::handle t) {
    append(out, gpi2(c, HALF_PI));
    append(out, ms(c, t));
    append(out, gpi2(c, PI));
    append(out, gpi2(t, PI));
    append(out, gpi2(c, MINUS_HALF_PI));
}

/// The native gates of rule `r` for `gate` (SWAP excluded: it goes through the CNOT method).
nb::list rule_gates(Rule r, PyObject *gate) {
    nb::list out;
    // Relies on the enum listing the one-qubit rules first, up to RX. A new one-qubit rule placed
    // after RX would skip the control check and the target lookup.
    if (r <= RX) {
        nb::object name = gate_name(gate);
        refuse_controls(gate, name.ptr() ? name : nb::object(nb::str(rule_names[r])));
        nb::object q = one_target(gate);
        switch (r) {
        case HADAMARD:
            // Gates are appended in the order they act, so the rightmost factor of a product comes
            // first: the quarter turn about Y, then X.
            append(out, gpi2(q, HALF_PI));
            append(out, gpi(q, 0.0));
            break;
        case PAULI_X:
            append(out, gpi(q, 0.0));
            break;
        case PAULI_Y:
            append(out, gpi(q, HALF_PI));
            break;
        case PAULI_Z:
            // X moves past the first turn by reversing it, X · RY(π/2) = RY(-π/2) · X, so the
            // three gates multiply to RY(-π) · X, which is Z up to a global phase.
            append(out, gpi2(q, HALF_PI));
            append(out, gpi(q, 0.0));
            append(out, gpi2(q, MINUS_HALF_PI));
            break;
        case RY: {
            double theta = rotation_of(gate);
            // For θ = π the middle gate is GPi(π/2), which is Y. Moving it past one of the outer X
            // turns reverses that turn, the two cancel, and Y alone remains.
            append(out, gpi2(q, PI));
            append(out, gpi(q, theta / 2));
            append(out, gpi2(q, PI));
            break;
        }
        case RZ: {
            double theta = rotation_of(gate);
            // Two half turns about axes θ/2 apart in the XY plane make one turn by θ about Z. For
            // θ = π these are X and then Y, whose product is Z up to a phase.
            append(out, gpi(q, 0.0));
            append(out, gpi(q, theta / 2));
            break;
        }
        case RX: {
            double theta = rotation_of(gate);
            // For θ = 0 the middle gate is GPi(-π/2), a half turn about Y. With the two quarter
            // turns around it that makes a full turn, so nothing changes, as expected.
            append(out, gpi2(q, HALF_PI));
            append(out, gpi(q, theta / 2 - HALF_PI));
            append(out, gpi2(q, HALF_PI));
            break;
        }
        default:
            break;
        }
        return out;
    }
    // The two-qubit rules default to control 0 and target 1 when the keys are absent.
    nb::object c = get_or(gate, K.control, 0), t = get_or(gate, K.target, 1);
    if (r == CNOT) {
        cnot_into(out, c, t);
    } else if (r == CZ) {
        // The target starts with GPi2(π/2) and ends with GPi2(-π/2) because each H is X times a
        // quarter turn about Y. Both X factors commute with MS and the X turns and cancel, which
        // leaves seven gates instead of the nine of H, CNOT, H.
        append(out, gpi2(c, HALF_PI));
        append(out, gpi2(t, HALF_PI));
        append(out, ms(c, t));
        append(out, gpi2(c, PI));
        append(out, gpi2(t, PI));
        append(out, gpi2(c, MINUS_HALF_PI));
        append(out, gpi2(t, MINUS_HALF_PI));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Methods looked up by name, so that a subclass (or an instance attribute) that replaces one
// changes every use of it; the compiler's own are called directly.

enum Method { DECOMPOSE_GATE = RULES, OPTIMIZE_SEQUENCE, METHODS };
// One array serves both enums: Method starts at RULES, so rule numbers and method numbers never
// collide. It is filled at the end of the module setup, once the class exists.
kit::OwnMethod own_methods[METHODS];  ///< the class's own function objects, and their names

// A snapshot, taken once per top-level call, of which methods were replaced on this instance or
// its class. It holds a reference to self so that call_method can use it throughout.
struct Resolved {
    nb::object self;
    bool replaced[METHODS] = {};
};

Resolved resolve(nb::handle self) {
    Resolved r;
    r.self = nb::borrow(self);
    // Checked once here so that compiling a long circuit does not repeat an attribute lookup per
    // gate and rule. A method replaced while a compilation runs is noticed only by the next call.
    for (int i = 0; i < METHODS; ++i)
        r.replaced[i] = !own_methods[i].is_own(self);
    return r;
}

// Calls by name on the instance, so Python's own lookup finds the replacement.
nb::object call_method(const Resolved &r, int m, nb::handle arg) {
    return nb::steal(
        kit::check(PyObject_CallMethodOneArg(r.self.ptr(), own_methods[m].name(), arg.ptr())));
}

// Declared ahead because apply_rule and swap_rule call each other: a swap is built from CNOTs,
// which go through apply_rule again.
nb::object swap_rule(const Resolved &r, PyObject *gate);

/// A rule's result: built here, or through the replacing method.
nb::object apply_rule(const Resolved &r, Rule rule, PyObject *gate) {
    // The replacement test comes before the special case for SWAP, so a replaced _decompose_swap
    // is honoured too.
    if (r.replaced[rule])
        return call_method(r, rule, gate);
    if (rule == SWAP)
        return swap_rule(r, gate);
    return decomposition(rule_gates(rule, gate), rule_fidelity[rule], rule_reduction[rule]);
}

nb::object swap_rule(const Resolved &r, PyObject *gate) {
    nb::object pair;
    nb::object targets = nb::borrow(lookup(gate, K.targets));
    // "targets" is used only when it holds exactly two entries; otherwise the pair comes from
    // control and target, with 0 and 1 as defaults.
    if (targets.is_valid() && kit::py_len(targets) == 2)
        pair = targets;
    nb::object p, q;
    if (pair.is_valid()) {
        // Copied into a list and counted again, because an object's reported length and what it
        // yields on iteration may differ and the items are read below without bounds checks.
        nb::object items = nb::steal(kit::check(PySequence_List(pair.ptr())));
        if (PyList_GET_SIZE(items.ptr()) != 2)
            kit::raise_value_error("a swap takes two qubits");
        p = nb::borrow(PyList_GET_ITEM(items.ptr(), 0));
        q = nb::borrow(PyList_GET_ITEM(items.ptr(), 1));
    } else {
        p = get_or(gate, K.control, 0);
        q = get_or(gate, K.target, 1);
    }
    nb::list out;
    // SWAP is three CNOTs with the middle one reversed: p to q, q to p, p to q. Each goes through
    // apply_rule, so a replaced _decompose_cnot shapes the swap as well; the built-in rule gives 3
    // * 5 = 15 gates.
    for (int i = 0; i < 3; ++i) {
        nb::dict cnot;
        cnot["control"] = i == 1 ? q : p;
        cnot["target"] = i == 1 ? p : q;
        extend_from(out, apply_rule(r, CNOT, cnot.ptr()));
    }
    return decomposition(out, rule_fidelity[SWAP], rule_reduction[SWAP]);
}

/// The controlled forms IonQ writes with "control"/"controls": x and z on one control are
/// CNOT and CZ; any other controlled one-qubit gate is refused by its rule.
nb::object controlled_form(PyObject *gate, PyObject *&which) {
    PyObject *control = lookup(gate, K.control);
    PyObject *controls = lookup(gate, K.controls);
    // An invalid result means the gate has no CNOT or CZ form. This covers no control, both keys
    // together, or a "controls" list of another length than one; the caller then applies the plain
    // rule, and refuse_controls raises if a control key is there.
    if (!control && !controls)
        return {};
    nb::object c;
    if (control && !controls) {
        c = nb::borrow(control);
    } else if (controls && !control) {
        nb::object held = nb::borrow(controls);  // its __len__ may change the gate
        if (kit::py_len(held) != 1)
            return {};
        nb::object items = nb::steal(kit::check(PySequence_List(held.ptr())));
        c = nb::borrow(PyList_GET_ITEM(items.ptr(), 0));
    } else {
        return {};
    }
    // A fresh dictionary, so the caller's gate stays untouched. For example x with control 0 and
    // targets [2] becomes control 0, target 2.
    nb::dict two;
    two["control"] = c;
    two["target"] = one_target(gate);
    // The raw pointer and the returned object are the same dictionary. The pointer is valid only
    // while the caller keeps the returned object alive.
    which = two.release().ptr();
    return nb::steal(which);
}

// Finds the first rule whose name matches, turns singly controlled x and z into CNOT and CZ, and
// otherwise applies the rule to the gate itself. Gates that match no rule are passed on unchanged.
nb::object decompose_gate(const Resolved &r, nb::handle gate_obj) {
    require_dict(gate_obj, "gate_dict");
    PyObject *gate = gate_obj.ptr();
    nb::object name = gate_name(gate);
    for (int i = 0; i < RULES; ++i) {
        bool match = name_is(name, rule_names[i]) || (i == PAULI_X && name_is(name, "pauli_x")) ||
                     (i == PAULI_Y && name_is(name, "pauli_y")) ||
                     (i == PAULI_Z && name_is(name, "pauli_z"));
        if (!match)
            continue;
        if (i == PAULI_X || i == PAULI_Z) {
            PyObject *two = nullptr;
            // Must stay in scope until apply_rule returns, since it owns the dictionary that the
            // raw pointer refers to.
            nb::object keep = controlled_form(gate, two);
            if (keep.is_valid())
                return apply_rule(r, i == PAULI_X ? CNOT : CZ, two);
        }
        return apply_rule(r, (Rule) i, gate);
    }
    nb::list single;
    // The result contains the caller's own dictionary, not a copy, so an input gate that passes
    // through is shared between the input and the output.
    append(single, nb::borrow(gate_obj));
    if (name_is(name, "gpi") || name_is(name, "gpi2") || name_is(name, "ms"))
        return decomposition(single, 0.9995, 0.0);
    // The unknown gate stays in the circuit with only a warning; to_ionq_input later raises
    // ValueError for it.
    kit::logger().warning("Unsupported gate type: {}, passing through", name);
    return decomposition(single, 1.0, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Merging rotations
//
// GPi(φ) is a π rotation and GPi2(φ) a π/2 rotation about the axis φ of the XY plane; GPi2(φ+π)
// turns the other way. Two rotations about one axis (phases equal modulo π) add their quarter
// turns, and the sum is again one native gate or none: 0 → nothing, 1 → GPi2(φ), 2 → GPi(φ),
// 3 → GPi2(φ+π), all up to a global phase. No other pair of rotations is one native gate.

enum class Merge { none, cancel, merged };

// The gate is set only when kind is merged. With none and cancel it is an invalid object and must
// not be appended.
struct MergeResult {
    Merge kind = Merge::none;
    nb::object gate;
};

/// Quarter turns of a native rotation named exactly "gpi" (2) or "gpi2" (1); 0 otherwise.
int quarters(PyObject *name) {
    // The name is compared as written, unlike gate_name, which lower-cases it. A gate spelled
    // "GPi" counts 0 here and is left unmerged.
    if (!name || !PyUnicode_Check(name))
        return 0;
    if (PyUnicode_CompareWithASCIIString(name, "gpi") == 0)
        return 2;
    if (PyUnicode_CompareWithASCIIString(name, "gpi2") == 0)
        return 1;
    return 0;
}

MergeResult try_merge(PyObject *g1, PyObject *g2) {
    MergeResult out;
    // Held: a target's __eq__ may change the gates it came from.
    nb::object h1 = nb::borrow(lookup(g1, K.target)), h2 = nb::borrow(lookup(g2, K.target));
    PyObject *t1 = h1.ptr(), *t2 = h2.ptr();
    // Two gates without a target count as being on the same qubit; a gate with a target never
    // matches one without.
    bool same =
        (!t1 && !t2) || (t1 && t2 && kit::check(PyObject_RichCompareBool(t1, t2, Py_EQ)) == 1);
    if (!same)
        return out;
    int q1 = quarters(lookup(g1, K.gate)), q2 = quarters(lookup(g2, K.gate));
    if (!q1 || !q2)
        return out;
    double p1 = phase_of(g1), p2 = phase_of(g2);
    int sign;
    // Equal phases add their turns. Phases half a turn apart share the axis but turn the opposite
    // way, so the second gate counts negatively.
    if (circle_distance(p1, p2) < TOLERANCE)
        sign = 1;
    else if (circle_distance(p1 + PI, p2) < TOLERANCE)
        sign = -1;
    else
        return out;
    // C++ keeps the sign in a remainder, so 4 is added before the second one. GPi2(φ) then
    // GPi(φ+π) gives 1 - 2 = -1, which becomes 3 and so GPi2(φ+π); two equal GPi gates give 4,
    // which becomes 0 and cancels.
    int total = ((q1 + sign * q2) % 4 + 4) % 4;
    if (total == 0) {
        out.kind = Merge::cancel;
        return out;
    }
    out.kind = Merge::merged;
    // When neither gate has a target, the merged one carries None, which to_ionq_input reports as
    // a missing target.
    nb::handle target = t1 ? nb::handle(t1) : nb::handle(Py_None);
    if (total == 2)
        out.gate = gpi(target, wrap(p1));
    else
        out.gate = gpi2(target, wrap(total == 1 ? p1 : p1 + PI));
    return out;
}

nb::list optimize_sequence(PyObject *gates) {
    // One pass over neighbouring pairs, writing to a new list and leaving the input alone. A
    // merged gate is not compared with what follows: four GPi2(0) on one qubit become two GPi(0),
    // which merge_rotation_sequence would fold further.
    nb::list out;
    Py_ssize_t i = 0;
    // The size is read afresh and items are held: comparing targets runs their __eq__, which
    // may change the list.
    while (i < PyList_GET_SIZE(gates)) {
        nb::object gate = nb::borrow(PyList_GET_ITEM(gates, i));
        PyObject *g = gate.ptr();
        if (i + 1 < PyList_GET_SIZE(gates)) {
            nb::object next = nb::borrow(PyList_GET_ITEM(gates, i + 1));
            PyObject *h = next.ptr();
            require_dict(g, "gate1");
            require_dict(h, "gate2");
            MergeResult m = try_merge(g, h);
            if (m.kind == Merge::merged) {
                append(out, m.gate);
                i += 2;
                continue;
            }
            if (m.kind == Merge::cancel) {
                // A cancelled pair writes nothing and both gates are skipped.
                i += 2;
                continue;
            }
        }
        kit::check(PyList_Append(out.ptr(), g));
        ++i;
    }
    return out;
}

using Mat2 = core::Mat2<double>;

// Returns the entries row by row. Only 2 selects GPi and every other value gives GPi2, so callers
// must have ruled out 0 beforehand.
Mat2 native_matrix(int quarter_turns, double phase) {
    using C = std::complex<double>;
    C e = std::polar(1.0, phase), ec = std::conj(e);
    if (quarter_turns == 2)
        return {C(0), ec, e, C(0)};
    double s = 1 / std::sqrt(2.0);
    C mi(0, -1);
    return {C(s), s * mi * ec, s * mi * e, C(s)};
}

/// The product of a run of rotations that all sit on one qubit and are named exactly "gpi" or
/// "gpi2"; false when the run is not such a run.
bool run_product(const std::vector<PyObject *> &run, Mat2 &u) {
    u = {1.0, 0.0, 0.0, 1.0};
    PyObject *target = run.empty() ? nullptr : lookup(run[0], K.target);
    for (PyObject *g : run) {
        int q = quarters(lookup(g, K.gate));
        PyObject *t = lookup(g, K.target);
        // Checked for each gate, since the euler form is valid only for one qubit. On false the
        // matrix holds a partial product and must not be used.
        if (!q || !t || !target || kit::check(PyObject_RichCompareBool(t, target, Py_EQ)) != 1)
            return false;
        // A later gate multiplies from the left, because it acts on the state after the ones
        // already gathered.
        u = core::matmul2(native_matrix(q, phase_of(g)), u);
    }
    return true;
}

/// |tr(A†B)| / 2: 1 exactly when A and B agree up to a global phase.
double overlap(const Mat2 &a, const Mat2 &b) {
    return std::abs(std::conj(a[0]) * b[0] + std::conj(a[1]) * b[1] + std::conj(a[2]) * b[2] +
                    std::conj(a[3]) * b[3]) /
           2;
}

/// Phases (p1, p2, p3) with GPi2(p3)·GPi(p2)·GPi2(p1) equal to `u` up to a global phase.
/// With GPi2(φ) = RZ(φ)RX(π/2)RZ(-φ) and GPi(φ) ∝ RZ(φ)RX(π)RZ(-φ) the product is
/// RZ(p3)·RY(p1 + p3 - 2p2)·RZ(-p1), so the phases follow from the Z-Y-Z angles (a, b, c) of u:
/// p3 = a, p1 = -c, p2 = (a - b - c)/2.
std::array<double, 3> euler_phases(const Mat2 &u) {
    // In the Z-Y-Z form the moduli of u[0] and u[2] are cos(b/2) and sin(b/2), so b lies in [0,
    // π]. Taking atan2 of the moduli leaves the phases to a and c.
    double b = 2 * std::atan2(std::abs(u[2]), std::abs(u[0]));
    double a, c;
    // With cos(b/2) near 0 the argument of u[0] is meaningless and only a - c is determined, so c
    // is set to 0. The next branch does the same for sin(b/2) near 0, where only a + c is
    // determined.
    if (std::abs(u[0]) < 1e-9) {
        a = std::arg(u[2]) - std::arg(-u[1]);
        c = 0.0;
    } else if (std::abs(u[2]) < 1e-9) {
        a = std::arg(u[3]) - std::arg(u[0]);
        c = 0.0;
    } else {
        // Differences of arguments drop the global phase. For GPi2(0), b = π/2, a = -π/2 and c =
        // π/2, which gives phases -π/2, -3π/4, -π/2; then p1 + p3 - 2 p2 = π/2, equal to b as
        // required.
        a = std::arg(u[2]) - std::arg(u[0]);
        c = std::arg(u[3]) - std::arg(u[0]) - a;
    }
    return {-c, (a - b - c) / 2, a};
}

/// One qubit's run of rotations: pairs that are one native gate (or none) are folded as they
/// meet; a run whose product is the identity goes altogether, and one of four or more gates
/// becomes its product in the three-gate form GPi2, GPi, GPi2.
nb::object merge_rotation_sequence(nb::handle run_obj) {
    PyObject *run = run_obj.ptr();
    Py_ssize_t n = PyList_GET_SIZE(run);
    if (n == 0)
        return nb::list();
    // A single rotation cannot shrink, so the very same list is returned instead of a copy.
    if (n == 1)
        return nb::borrow(run_obj);
    std::vector<nb::object> stack;
    stack.reserve(n);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(run); ++i) {
        nb::object g = nb::borrow(PyList_GET_ITEM(run, i));
        require_dict(g, "rotation_gates");
        // The merged gate is tried against the new top of the stack, so one merge can set off
        // others. For four GPi2(0) the stack goes GPi2(0), GPi(0), GPi2(π), and then empty.
        while (g.is_valid() && !stack.empty()) {
            MergeResult m = try_merge(stack.back().ptr(), g.ptr());
            if (m.kind == Merge::none)
                break;
            stack.pop_back();
            g = m.kind == Merge::merged ? m.gate : nb::object();
        }
        if (g.is_valid())
            stack.push_back(std::move(g));
    }
    // Raw pointers for run_product; the stack keeps the gates alive and must not change while they
    // are in use.
    std::vector<PyObject *> remaining;
    for (auto &g : stack)
        remaining.push_back(g.ptr());
    nb::list out;
    Mat2 u;
    if (!remaining.empty() && run_product(remaining, u)) {
        // |tr U| / 2 = |cos(α/2)| for a rotation by α: one at the identity only.
        if (std::abs(u[0] + u[3]) / 2 > 1 - 1e-12)
            return out;
        // Shorter runs stay as folded, since the three-gate form would not make them smaller.
        if (remaining.size() >= 4) {
            auto [p1, p2, p3] = euler_phases(u);
            nb::handle q = lookup(remaining[0], K.target);
            nb::object a = gpi2(q, wrap(p1)), b = gpi(q, wrap(p2)), c = gpi2(q, wrap(p3));
            // The product is rebuilt from the wrapped phases and compared with the original. If
            // rounding spoiled the angles, the folded run is written below instead.
            Mat2 w = core::matmul2(
                native_matrix(1, wrap(p3)),
                core::matmul2(native_matrix(2, wrap(p2)), native_matrix(1, wrap(p1))));
            if (overlap(w, u) > 1 - 1e-9) {
                append(out, a);
                append(out, b);
                append(out, c);
                return out;
            }
        }
    }
    for (auto &g : stack)
        append(out, g);
    return out;
}

/// Qubits a gate names under "target", "control", "targets" and "controls", in that order.
nb::list affected_qubits(PyObject *gate) {
    // Qubits named twice are listed twice. That does no harm in merge_rotations_advanced, because
    // flushing a qubit a second time finds nothing pending.
    nb::list out;
    if (PyObject *t = lookup(gate, K.target))
        kit::check(PyList_Append(out.ptr(), t));
    if (PyObject *c = lookup(gate, K.control))
        kit::check(PyList_Append(out.ptr(), c));
    for (PyObject *key : {K.targets, K.controls})
        if (PyObject *ts = lookup(gate, key))
            for (nb::handle q : nb::borrow(ts))
                kit::check(PyList_Append(out.ptr(), q.ptr()));
    return out;
}

nb::object merge_rotations_advanced(nb::handle gates_obj) {
    PyObject *gates = gates_obj.ptr();
    if (PyList_GET_SIZE(gates) == 0)
        return nb::borrow(gates_obj);
    // Maps each qubit to the rotations still waiting on it. Rotations on different qubits commute,
    // so each run can grow past gates elsewhere, provided it is written out before any other gate
    // that touches its qubit.
    nb::dict pending;
    nb::list out;
    auto flush = [&](nb::handle q) {
        PyObject *run = lookup(pending.ptr(), q.ptr());
        if (!run)
            return;
        // Holds the run before its dictionary entry is deleted; otherwise the deletion would free
        // the list about to be merged.
        nb::object keep = nb::borrow(run);
        kit::check(PyDict_DelItem(pending.ptr(), q.ptr()));
        for (nb::handle g : merge_rotation_sequence(keep))
            kit::check(PyList_Append(out.ptr(), g.ptr()));
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates); ++i) {
        nb::object gate = nb::borrow(PyList_GET_ITEM(gates, i));
        PyObject *g = gate.ptr();
        require_dict(g, "gates");
        nb::object name = gate_name(g);
        nb::object held = nb::borrow(lookup(g, K.target));
        PyObject *target = held.ptr();
        if ((name_is(name, "gpi") || name_is(name, "gpi2")) && target) {
            PyObject *run = lookup(pending.ptr(), target);
            if (!run) {
                // The dictionary takes its own reference, so the pointer kept in run outlives this
                // local list.
                nb::list fresh;
                set(pending.ptr(), target, fresh.ptr());
                run = fresh.ptr();
            }
            kit::check(PyList_Append(run, g));
            continue;
        }
        // Only the runs on this gate's qubits are written first. With GPi2 on 0, MS on 1 and 2,
        // and GPi2 on 0, the first rotation keeps waiting and merges with the third gate, so it
        // comes after the MS in the output.
        for (nb::handle q : affected_qubits(g))
            flush(q);
        kit::check(PyList_Append(out.ptr(), g));
    }
    // sorted() returns a separate list of keys, so flush may delete entries during the loop. It
    // also fixes the order of the leftover runs, and needs qubits that can be compared: mixing
    // numbers and text raises TypeError.
    nb::object order = kit::import_cached("builtins", "sorted")(pending);
    for (nb::handle q : order)
        flush(q);
    return out;
}

nb::object eliminate_swaps(nb::handle gates_obj) {
    // Maps a qubit label used in the circuit to the qubit that now carries its state. A swap only
    // updates this map, and later gates are rewritten through it.
    nb::dict mapping;
    nb::list out;
    // A qubit that no swap has touched is not in the map and stands for itself.
    auto mapped = [&](PyObject *q) -> nb::object {
        PyObject *m = lookup(mapping.ptr(), q);
        return nb::borrow(m ? m : q);
    };
    for (nb::handle gh : gates_obj) {
        PyObject *g = gh.ptr();
        require_dict(g, "gates");
        nb::object name = gate_name(g);
        if (name_is(name, "swap")) {
            nb::object ha = nb::borrow(lookup(g, K.control)), hb = nb::borrow(lookup(g, K.target));
            PyObject *a = ha.ptr(), *b = hb.ptr();
            nb::object items;
            if ((!a || a == Py_None || !b || b == Py_None)) {
                // IonQ's own form names the pair under "targets".
                a = b = nullptr;
                if (PyObject *ts = lookup(g, K.targets)) {
                    items = nb::steal(kit::check(PySequence_List(ts)));
                    if (PyList_GET_SIZE(items.ptr()) == 2) {
                        a = PyList_GET_ITEM(items.ptr(), 0);
                        b = PyList_GET_ITEM(items.ptr(), 1);
                    }
                }
            }
            if (a && b) {
                // Both sides are read before either is written, or the second would see the new
                // value. After swap(0, 1) and swap(1, 2) the map is 0 to 1, 1 to 2 and 2 to 0, so
                // a gate on 2 is written on 0.
                nb::object pa = mapped(a), pb = mapped(b);
                set(mapping.ptr(), a, pb.ptr());
                set(mapping.ptr(), b, pa.ptr());
                kit::logger().debug("Eliminated SWAP({}, {}) via mapping", nb::handle(a),
                                    nb::handle(b));
            }
            continue;
        }
        // A shallow copy, so relabelling does not change the input gates. The qubit lists would
        // still be shared, which is why new lists are built for them below.
        nb::object copy = nb::steal(kit::check(PyDict_Copy(g)));
        for (PyObject *key : {K.target, K.control})
            if (nb::object q = nb::borrow(lookup(copy.ptr(), key)); q.is_valid())
                set(copy.ptr(), key, mapped(q.ptr()).ptr());
        for (PyObject *key : {K.targets, K.controls})
            if (nb::object ts = nb::borrow(lookup(copy.ptr(), key)); ts.is_valid()) {
                nb::list relabelled;
                for (nb::handle q : ts)
                    append(relabelled, mapped(q.ptr()));
                set(copy.ptr(), key, relabelled.ptr());
            }
        append(out, copy);
    }
    return out;
}

// Decomposes each gate in order, optionally merges neighbours, and adds to the instance's
// counters. The input circuit is only read, but native and unknown gates in it appear as the same
// objects in the result.
nb::object compile_circuit(nb::handle self, nb::handle circuit_obj) {
    require_dict(circuit_obj, "circuit");
    double start = kit::wall_clock();
    PyObject *circuit = circuit_obj.ptr();
    PyObject *gates_obj = lookup(circuit, K.circuit);
    // A circuit without a "circuit" key compiles as an empty one.
    nb::object gates = gates_obj ? nb::borrow(gates_obj) : nb::object(nb::list());
    Py_ssize_t n_in = kit::py_len(gates);
    kit::logger().info("Compiling {} gates to native format...", n_in);
    Resolved r = resolve(self);
    nb::list native;
    for (nb::handle g : gates) {
        // A replaced _decompose_gate is called through Python for each gate; the built-in one is
        // called directly and still honours replaced rules through r.
        if (r.replaced[DECOMPOSE_GATE])
            extend_from(native, call_method(r, DECOMPOSE_GATE, g));
        else
            extend_from(native, decompose_gate(r, g));
    }
    nb::object result = native;
    if (kit::truthy(LUMENOR_GET(self, "optimize_depth"))) {
        if (r.replaced[OPTIMIZE_SEQUENCE])
            result = call_method(r, OPTIMIZE_SEQUENCE, native);
        else
            result = optimize_sequence(native.ptr());
    }
    Py_ssize_t n_out = kit::py_len(result);
    nb::object compiled = LUMENOR_GET(self, "gates_compiled");
    nb::object reduced = LUMENOR_GET(self, "gates_reduced");
    // The new totals are all worked out before the first is stored, so a failing addition leaves
    // the counters as they were.
    nb::object new_compiled = compiled + nb::int_(n_in);
    // Often negative, since most rules emit more gates than they take: a single cnot becomes five
    // native gates and adds -4, logged as a -400.0% reduction.
    nb::object new_reduced = reduced + nb::int_(n_in - n_out);
    double elapsed_ms = (kit::wall_clock() - start) * 1000;
    nb::object time_ms = LUMENOR_GET(self, "compilation_time_ms") + nb::float_(elapsed_ms);
    LUMENOR_SET(self, "gates_compiled", new_compiled);
    LUMENOR_SET(self, "gates_reduced", new_reduced);
    LUMENOR_SET(self, "compilation_time_ms", time_ms);
    // An empty circuit would divide by zero, so it reports 0.
    nb::object reduction = n_in > 0 ? nb::object(nb::float_(double(n_in - n_out) / n_in * 100))
                                    : nb::object(nb::int_(0));
    kit::logger().info("Compilation complete: {} \u2192 {} gates ({:.1f}% reduction) in {:.2f}ms",
                       n_in, n_out, reduction, elapsed_ms);
    // The result has just these two keys; others in the input circuit are not carried over.
    nb::dict out;
    PyObject *qubits = lookup(circuit, K.qubits);
    out["qubits"] = qubits ? nb::borrow(qubits) : nb::object(nb::int_(0));
    out["circuit"] = result;
    return out;
}

// Runs compile_circuit and then the further passes, each looked up on self so that a subclass can
// replace any of them. Only compile_circuit updates the counters, so what the later passes save
// does not show in get_stats.
nb::object compile_v4_1(nb::handle self, nb::handle circuit_obj, bool advanced) {
    require_dict(circuit_obj, "circuit");
    double start = kit::wall_clock();
    nb::object base = self.attr("compile_circuit")(circuit_obj);
    if (!advanced)
        return base;
    nb::object gates = base["circuit"];
    // Relabelling comes first because the merging pass groups rotations by qubit and needs the
    // final labels.
    gates = self.attr("_eliminate_swap_gates_v4_1")(gates);
    gates = self.attr("_merge_rotations_advanced_v4_1")(gates);
    gates = self.attr("_reorder_commuting_gates_v4_1")(gates);
    double elapsed_ms = (kit::wall_clock() - start) * 1000;
    nb::object input = nb::borrow(lookup(circuit_obj.ptr(), K.circuit));
    Py_ssize_t n_in = input.is_valid() ? kit::py_len(input) : 0;
    kit::logger().info("v4.1 Enhanced compilation: {} \u2192 {} gates in {:.2f}ms", n_in,
                       nb::len(gates), elapsed_ms);
    nb::dict out;
    // The base result may come from a replaced compile_circuit, so its type is checked before the
    // raw dictionary lookup.
    PyObject *qubits = PyDict_Check(base.ptr()) ? lookup(base.ptr(), K.qubits) : nullptr;
    out["qubits"] = qubits ? nb::borrow(qubits) : nb::object(nb::int_(0));
    out["circuit"] = gates;
    return out;
}

nb::object get_stats(nb::handle self) {
    nb::object compiled = LUMENOR_GET(self, "gates_compiled");
    nb::object reduced = LUMENOR_GET(self, "gates_reduced");
    nb::object time_ms = LUMENOR_GET(self, "compilation_time_ms");
    // Guards the divisions below; a compiler that has compiled no gates reports 0 for both
    // averages.
    bool any = kit::check(PyObject_RichCompareBool(compiled.ptr(), nb::int_(0).ptr(), Py_GT)) == 1;
    nb::dict out;
    out["total_gates_compiled"] = compiled;
    out["total_gates_reduced"] = reduced;
    if (any) {
        // Averages are per input gate, not per compilation. After one cnot the ratio is -4 / 1, so
        // the percentage is -400.
        nb::object ratio =
            nb::steal(kit::check(PyNumber_TrueDivide(reduced.ptr(), compiled.ptr())));
        out["avg_reduction_pct"] = ratio * nb::int_(100);
        out["avg_compilation_time_ms"] =
            nb::steal(kit::check(PyNumber_TrueDivide(time_ms.ptr(), compiled.ptr())));
    } else {
        out["avg_reduction_pct"] = 0;
        out["avg_compilation_time_ms"] = 0;
    }
    return out;
}

nb::object benchmark(nb::handle self, nb::handle circuit, int64_t runs) {
    require_dict(circuit, "circuit");
    // At least one run is needed: there must be a last result to read, and the mean divides by the
    // number of runs.
    if (runs < 1)
        kit::raise_value_error("num_runs must be at least 1, got " + std::to_string(runs));
    auto time_runs = [&](const char *method, std::vector<double> &times) {
        // Each run is a real compilation and raises the instance's counters. With the default of
        // 10 runs and the built-in methods, compile_circuit is entered 20 times, since the v4.1
        // method calls it too.
        nb::object fn = self.attr(method), last;
        for (int64_t i = 0; i < runs; ++i) {
            double t0 = kit::wall_clock();
            last = fn(circuit);
            times.push_back(kit::wall_clock() - t0);
        }
        return last;
    };
    std::vector<double> t3, t4;
    nb::object r3 = time_runs("compile_circuit", t3);
    nb::object r4 = time_runs("compile_circuit_v4_1", t4);
    // Returns the population standard deviation and hands the mean back through its second
    // argument, so it must run before m3 and m4 are read.
    auto stats = [](const std::vector<double> &t, double &mean) {
        mean = 0;
        for (double x : t)
            mean += x;
        mean /= t.size();
        double var = 0;
        for (double x : t)
            var += (x - mean) * (x - mean);
        return std::sqrt(var / t.size());
    };
    double m3, m4;
    double s3 = stats(t3, m3), s4 = stats(t4, m4);
    Py_ssize_t g3 = nb::len(nb::object(r3["circuit"])), g4 = nb::len(nb::object(r4["circuit"]));
    nb::dict v3, v4, imp, out;
    v3["avg_time_ms"] = m3 * 1000;
    v3["std_time_ms"] = s3 * 1000;
    v3["gate_count"] = g3;
    v4["avg_time_ms"] = m4 * 1000;
    v4["std_time_ms"] = s4 * 1000;
    v4["gate_count"] = g4;
    imp["time_speedup"] = m3 / m4;  // IEEE division: inf or nan when v4.1 ran below the clock
    // Positive when v4.1 produced the shorter circuit.
    imp["gate_reduction"] = g3 - g4;
    out["v3.4"] = v3;
    out["v4.1"] = v4;
    out["improvement"] = imp;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Native job input

double turns(double radians) { return std::fmod(radians / TWO_PI, 1.0); }

nb::object to_ionq_input(nb::handle compiled_obj) {
    require_dict(compiled_obj, "compiled");
    PyObject *compiled = compiled_obj.ptr();
    PyObject *gates = lookup(compiled, K.circuit);
    nb::list out;
    // A compiled circuit without a "circuit" key gives a job with an empty gate list.
    if (gates) {
        Py_ssize_t index = 0;
        for (nb::handle gh : nb::borrow(gates)) {
            PyObject *g = gh.ptr();
            if (!PyDict_Check(g))
                kit::raise_value_error("gate " + std::to_string(index) +
                                       " is not a gate dictionary: " + kit::repr(gh));
            nb::object name = gate_name(g);
            // Only the fields checked here are copied into a new dictionary, so extra keys on a
            // gate do not reach the job and the compiled circuit is not modified.
            nb::dict native;
            if (name_is(name, "gpi") || name_is(name, "gpi2")) {
                PyObject *t = lookup(g, K.target);
                if (!t || t == Py_None)
                    kit::raise_value_error("gate " + std::to_string(index) + " (" + kit::str(name) +
                                           ") names no target");
                native["gate"] = name;
                native["target"] = nb::borrow(t);
                native["phase"] = turns(phase_of(g));
            } else if (name_is(name, "ms")) {
                PyObject *ts = lookup(g, K.targets);
                if (!ts)
                    kit::raise_value_error("gate " + std::to_string(index) +
                                           " (ms) names no targets");
                nb::object pair = nb::steal(kit::check(PySequence_List(ts)));
                if (PyList_GET_SIZE(pair.ptr()) != 2)
                    kit::raise_value_error("gate " + std::to_string(index) +
                                           " (ms) needs two targets");
                // Missing phases count as 0 for both qubits; if given, there must be exactly two.
                double p0 = 0.0, p1 = 0.0;
                if (PyObject *ps = lookup(g, K.phases)) {
                    nb::object phases = nb::steal(kit::check(PySequence_List(ps)));
                    if (PyList_GET_SIZE(phases.ptr()) != 2)
                        kit::raise_value_error("gate " + std::to_string(index) +
                                               " (ms) needs two phases");
                    p0 = kit::convert::real(PyList_GET_ITEM(phases.ptr(), 0));
                    p1 = kit::convert::real(PyList_GET_ITEM(phases.ptr(), 1));
                }
                // The compiler writes the MS angle as θ in exp(-iθ X⊗X); IonQ takes θ/π turns.
                double angle = 0.25;
                // Held: float() may run Python code that changes the gate.
                if (nb::object held = nb::borrow(lookup(g, K.angle)); held.is_valid()) {
                    PyObject *a = held.ptr();
                    angle = kit::convert::real(a) / PI;
                    // Snaps a value that rounding left a hair off 0.25, which might otherwise fail
                    // the upper limit below.
                    if (std::abs(angle - 0.25) < 1e-12)
                        angle = 0.25;
                    // Written as a negated range so that NaN, for which each comparison is false,
                    // is refused too. An angle of π/8 gives 0.125 and passes.
                    if (!(angle > 0.0 && angle <= 0.25))
                        kit::raise_value_error(
                            "gate " + std::to_string(index) +
                            " (ms) has an angle outside (0, π/4]: " + kit::repr(nb::handle(a)));
                }
                native["gate"] = name;
                native["targets"] = pair;
                nb::list phases;
                phases.append(turns(p0));
                phases.append(turns(p1));
                native["phases"] = phases;
                native["angle"] = angle;
            } else {
                kit::raise_value_error("gate " + std::to_string(index) + " ('" + kit::str(name) +
                                       "') is not a native gate: compile the circuit first");
            }
            append(out, native);
            ++index;
        }
    }
    nb::dict job;
    PyObject *qubits = lookup(compiled, K.qubits);
    job["qubits"] = qubits ? nb::borrow(qubits) : nb::object(nb::int_(0));
    job["gateset"] = "native";
    job["circuit"] = out;
    return job;
}

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Compilation of gate-dictionary circuits to IonQ's native GPi, GPi2 and MS gates.";
    // Must run before any function here is called, since the key pointers are null until then.
    init_keys();

    PyNativeGateType::create(m, "NativeGateType").attr("__doc__") = "IonQ native gate types";

    gate_decomposition = kit::RecordBuilder(m, "GateDecomposition")
                             .doc("Result of gate decomposition")
                             .field("native_gates", kit::Kind::any)
                             .field("fidelity_estimate", kit::Kind::any)
                             .field("gate_count_reduction", kit::Kind::any)
                             .finish();

    kit::ClassBuilder cls(m, "IonQNativeGateCompiler");
    cls.doc(
        "Compiles IonQ circuit JSON with ordinary gate names (h, x, y, z, rx, ry, rz, cnot, cz, "
        "swap) to IonQ's native gates GPi, GPi2 and MS, phases in radians.\n\n"
        "    compiler = IonQNativeGateCompiler()\n"
        "    native = compiler.compile_circuit({'qubits': 2, 'circuit': [{'gate': 'h', 'target': "
        "0}]})\n"
        "    job_input = to_ionq_input(native)   # turns, gateset 'native'");
    cls.def("__init__", [](nb::handle self, kit::Bool<"optimize_depth", true> depth,
                           kit::Bool<"optimize_fidelity", true> fidelity) {
        // Settings and counters live on the Python object, so they can be read and changed from
        // Python; compile_circuit reads optimize_depth afresh on each call.
        LUMENOR_SET(self, "optimize_depth", nb::bool_(depth.value));
        LUMENOR_SET(self, "optimize_fidelity", nb::bool_(fidelity.value));
        LUMENOR_SET(self, "gates_compiled", nb::int_(0));
        LUMENOR_SET(self, "gates_reduced", nb::int_(0));
        LUMENOR_SET(self, "compilation_time_ms", nb::float_(0.0));
    });
    cls.def(
        "compile_circuit",
        [](nb::handle self, kit::Dict<"circuit"> circuit) {
            return compile_circuit(self, circuit.object);
        },
        kit::plain, "Compiles a circuit to native gates and returns {'qubits', 'circuit'}.");
    cls.def("_decompose_gate", [](nb::handle self, kit::Dict<"gate_dict"> gate) {
        // Resolves on each call, so calling this method directly also honours replaced rules.
        return decompose_gate(resolve(self), gate.object);
    });
// These methods run the built-in rule directly and do not ask whether it was replaced. If they
// went through apply_rule, a subclass method calling its parent's version would be called again
// without end. A macro is used because the lambda captures nothing and needs the index written
// into its body.
#define LUMENOR_RULE(index)                                                                        \
    cls.def(rule_methods[index], [](nb::handle self, kit::Dict<"gate_dict"> gate) {                \
        if (index == SWAP)                                                                         \
            return swap_rule(resolve(self), gate.object.ptr());                                    \
        return decomposition(rule_gates((Rule) index, gate.object.ptr()), rule_fidelity[index],    \
                             rule_reduction[index]);                                               \
    });
    LUMENOR_RULE(HADAMARD)
    LUMENOR_RULE(PAULI_X)
    LUMENOR_RULE(PAULI_Y)
    LUMENOR_RULE(PAULI_Z)
    LUMENOR_RULE(RY)
    LUMENOR_RULE(RZ)
    LUMENOR_RULE(RX)
    LUMENOR_RULE(CNOT)
    LUMENOR_RULE(CZ)
    LUMENOR_RULE(SWAP)
#undef LUMENOR_RULE
    cls.def("_optimize_gate_sequence", [](nb::handle self, kit::List<"gates"> gates) -> nb::object {
        // With optimize_depth off, the caller gets back the same list object, not a copy.
        if (!kit::truthy(LUMENOR_GET(self, "optimize_depth")))
            return gates.object;
        return optimize_sequence(gates.object.ptr());
    });
    cls.def("_try_merge_gates",
            [](nb::handle, kit::Dict<"gate1"> g1, kit::Dict<"gate2"> g2) -> nb::object {
                // The two outcomes without a gate differ in Python: None means the pair cannot
                // merge, and an empty dictionary means it cancels. Both are falsy, so a caller
                // must test for None explicitly.
                MergeResult r = try_merge(g1.object.ptr(), g2.object.ptr());
                if (r.kind == Merge::none)
                    return nb::none();
                if (r.kind == Merge::cancel)
                    return nb::dict();
                return r.gate;
            });
    cls.def(
        "get_stats", [](nb::handle self) { return get_stats(self); }, kit::plain,
        "Counters of all compilations: totals, average reduction and time per input gate.");
    cls.def(
        "compile_circuit_v4_1",
        [](nb::handle self, kit::Dict<"circuit"> circuit,
           kit::Bool<"enable_advanced_opts", true> advanced) {
            return compile_v4_1(self, circuit.object, advanced.value);
        },
        kit::plain,
        "compile_circuit, then SWAP relabelling and merging of rotation runs per qubit.");
    cls.def("_eliminate_swap_gates_v4_1",
            [](nb::handle, kit::List<"gates"> gates) { return eliminate_swaps(gates.object); });
    cls.def("_merge_rotations_advanced_v4_1", [](nb::handle, kit::List<"gates"> gates) {
        return merge_rotations_advanced(gates.object);
    });
    cls.def("_merge_rotation_sequence", [](nb::handle, kit::List<"rotation_gates"> run) {
        return merge_rotation_sequence(run.object);
    });
    // Returns the list it was given. compile_v4_1 calls it by name as its last pass, so a subclass
    // that replaces it takes effect there.
    cls.def("_reorder_commuting_gates_v4_1",
            [](nb::handle, kit::List<"gates"> gates) { return gates.object; });
    cls.def("_get_affected_qubits",
            [](nb::handle, kit::Dict<"gate"> gate) { return affected_qubits(gate.object.ptr()); });
    cls.def(
        "benchmark_compilation",
        [](nb::handle self, kit::Dict<"circuit"> circuit, kit::Int<"num_runs", 10> runs) {
            return benchmark(self, circuit.object, runs.value());
        },
        kit::plain, "Times compile_circuit and compile_circuit_v4_1 on one circuit.");
    nb::object compiler = cls.finish();

    // Must follow finish(), since the function objects are read from the finished class. Until
    // this is done, resolve has nothing to compare an instance's methods with.
    for (int i = 0; i < RULES; ++i)
        own_methods[i] = kit::OwnMethod(compiler, rule_methods[i]);
    own_methods[DECOMPOSE_GATE] = kit::OwnMethod(compiler, "_decompose_gate");
    own_methods[OPTIMIZE_SEQUENCE] = kit::OwnMethod(compiler, "_optimize_gate_sequence");

    // A module function and not a method, because it works from the compiled dictionary alone and
    // needs no compiler state.
    kit::def(
        m, "to_ionq_input",
        [](kit::Dict<"compiled"> compiled) { return to_ionq_input(compiled.object); }, kit::plain,
        "The native job input IonQ takes for a compiled circuit: phases in turns, the MS angle "
        "0.25, 'gateset': 'native'. ValueError for a gate that is not native.");
}
