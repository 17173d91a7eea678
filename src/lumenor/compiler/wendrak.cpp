// Rewrites the gates of core circuits into a chosen native gate set, one rule per gate kind.
#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;
using lumenor::core::GateKind;

namespace lumenor::compiler {

// Turns each gate of a circuit into a short list of gates from a fixed rule table and gathers the
// lists into a new circuit. decompose calls decompose_gate per gate, which keeps controlled,
// native and unknown gates and otherwise calls the Python method named by the matching rule; that
// method runs apply_rule, which picks a form and builds its steps with make_gate. These calls go
// through Python attributes, so a subclass can replace any of those stages. The class handles are
// filled when the module is initialised, before any of this can run.
constexpr double pi = std::numbers::pi;
// NaN marks a step without an angle, which leaves every real number, zero included, usable as a
// rotation. NaN is unequal even to itself, so test for it with std::isnan, not with ==.
constexpr double no_angle = std::numeric_limits<double>::quiet_NaN();

// Plain handles hold no reference of their own; the module initialiser releases one owned
// reference into each, which keeps the classes alive.
nb::handle gate_cls, unified_circuit_cls, decomposer_cls;
nb::handle member(GateKind k) { return domain::gate_kind_member(k); }
std::optional<GateKind> kind_of(nb::handle gate_type) { return domain::gate_kind_of(gate_type); }

// ---------------------------------------------------------------------------------------------
// The rules

/// One gate of a rewrite: its kind, the source qubits it acts on (by position) and, for a
/// rotation, its angle.
struct Step {
    GateKind kind;
    std::array<int, 2> qubits;  ///< positions in the source gate's qubits; -1 ends the list
    double angle = no_angle;
};

/// A rewrite allowed when every kind in `needs` is native.
struct Form {
    // Compared with the native set directly, without asking whether a missing kind has a rule of
    // its own. With RX, RY, RZ and CNOT native, the CZ form fails on H, so CZ stays as it is.
    std::vector<GateKind> needs;
    std::vector<Step> steps;
};

// The method name ties two places together: the module registers a method under it, and
// decompose_gate looks it up on self. Each name must therefore be unique in the table.
struct Rule {
    GateKind source;
    const char *method;  ///< the GateDecomposer method that applies it
    size_t qubits;       ///< how many of the source gate's targets it reads
    std::vector<Form> forms;
};

using K = GateKind;
// The trailing -1 is skipped by make_gate: on(1) is {1, -1} and yields a single target, the source
// gate's second qubit.
constexpr std::array<int, 2> on(int q) { return {q, -1}; }
constexpr std::array<int, 2> on(int a, int b) { return {a, b}; }

/// The rules in the order decompose_gate tries them. Each form equals its source gate up to a
/// global phase; the adjoint of T is written RZ(−π/4), which is T† times e^{iπ/8}.
const std::vector<Rule> &rules() {
    // Built on the first call and never changed afterwards. The registered methods hold references
    // to its elements, so adding or removing rules at run time would leave them dangling. Within a
    // rule, earlier forms win: H with RZ, RY and SX all native becomes RZ(π) then RY(π/2), not the
    // SX form.
    static const std::vector<Rule> table = {
        {K::H,
         "_decompose_hadamard",
         1,
         {{{K::RZ, K::RY}, {{K::RZ, on(0), pi}, {K::RY, on(0), pi / 2}}},
          {{K::SX, K::RZ}, {{K::RZ, on(0), pi / 2}, {K::SX, on(0)}, {K::RZ, on(0), pi / 2}}}}},
        {K::X,
         "_decompose_x",
         1,
         {{{K::RX}, {{K::RX, on(0), pi}}}, {{K::SX}, {{K::SX, on(0)}, {K::SX, on(0)}}}}},
        {K::Y,
         "_decompose_y",
         1,
         {{{K::RY}, {{K::RY, on(0), pi}}},
          {{K::RZ, K::RX}, {{K::RZ, on(0), pi}, {K::RX, on(0), pi}}}}},
        {K::Z, "_decompose_z", 1, {{{K::RZ}, {{K::RZ, on(0), pi}}}}},
        {K::S, "_decompose_s", 1, {{{K::RZ}, {{K::RZ, on(0), pi / 2}}}}},
        {K::T, "_decompose_t", 1, {{{K::RZ}, {{K::RZ, on(0), pi / 4}}}}},
        {K::CZ,
         "_decompose_cz",
         2,
         {{{K::CNOT, K::H}, {{K::H, on(1)}, {K::CNOT, on(0, 1)}, {K::H, on(1)}}}}},
        {K::SWAP,
         "_decompose_swap",
         2,
         {{{K::CNOT}, {{K::CNOT, on(0, 1)}, {K::CNOT, on(1, 0)}, {K::CNOT, on(0, 1)}}}}},
        // Controls c1 = 0, c2 = 1, target t = 2 (Nielsen & Chuang, Fig. 4.9).
        {K::TOFFOLI,
         "_decompose_toffoli",
         3,
         {{{K::CNOT},
           {{K::H, on(2)},
            {K::CNOT, on(1, 2)},
            {K::RZ, on(2), -pi / 4},
            {K::CNOT, on(0, 2)},
            {K::T, on(2)},
            {K::CNOT, on(1, 2)},
            {K::RZ, on(2), -pi / 4},
            {K::CNOT, on(0, 2)},
            {K::T, on(1)},
            {K::T, on(2)},
            {K::H, on(2)},
            {K::CNOT, on(0, 1)},
            {K::T, on(0)},
            {K::RZ, on(1), -pi / 4},
            {K::CNOT, on(0, 1)}}}}},
    };
    return table;
}

// The pointer refers into the static table and stays valid. A null result is normal, for example
// for RX, which has no rule.
const Rule *rule_for(GateKind kind) {
    for (const Rule &r : rules())
        if (r.source == kind)
            return &r;
    return nullptr;
}

/// The qubits a rule reads: the first target of a one-qubit gate, or the targets unpacked into
/// exactly two or three.
std::vector<nb::object> rule_qubits(nb::handle gate, size_t n) {
    nb::object targets = LUMENOR_GET(gate, "targets");
    std::vector<nb::object> qubits;
    if (n == 1) {
        Py_ssize_t size = kit::py_len(targets);
        // Checked here so that an empty target list gives an error naming the gate type instead of
        // a bare index error.
        if (size == 0)
            kit::raise_value_error(kit::str(LUMENOR_GET(gate, "gate_type")) +
                                   " gate has no target qubit");
        // PySequence_GetItem returns a new reference, so it is stolen, not borrowed. Further
        // targets of a one-qubit gate are ignored.
        qubits.push_back(nb::steal(kit::check(PySequence_GetItem(targets.ptr(), 0))));
        return qubits;
    }
    return kit::unpack(targets, n, kit::FewerValues::older);
}

// Maps the step's positions to the source gate's own qubit objects. For a SWAP on qubits 4 and 7,
// the step on(1, 0) gives a CNOT with targets [7, 4].
nb::object make_gate(const Step &step, const std::vector<nb::object> &qubits) {
    nb::list targets;
    for (int q : step.qubits)
        if (q >= 0)
            targets.append(qubits[q]);
    // Without an angle the parameters keyword is left out altogether, so the Gate class applies
    // its own default.
    if (std::isnan(step.angle))
        return gate_cls(member(step.kind), "targets"_a = targets);
    nb::dict params;
    params["angle"] = step.angle;
    return gate_cls(member(step.kind), "targets"_a = targets, "parameters"_a = params);
}

// The list is new but holds the same gate object, not a copy.
nb::list keep(nb::handle gate) {
    nb::list out;
    out.append(gate);
    return out;
}

/// The gate carries controls. The rules hold for gates alone and up to a global phase, which
/// a control would turn into a relative one, so no rule applies to a controlled gate.
bool has_controls(nb::handle gate) {
    // A missing attribute, None and an empty collection all count as having no controls.
    nb::object controls = kit::optional_attr(gate, LUMENOR_INTERN("controls"));
    return controls.is_valid() && !controls.is_none() && kit::truthy(controls);
}

/// Applies `rule` to `gate`: the first form whose kinds are all in `self.native_gates`.
nb::list apply_rule(nb::handle self, nb::handle gate, const Rule &rule) {
    // decompose_gate sets controlled gates aside before it calls a rule's method, so this matters
    // when such a method is called directly.
    if (has_controls(gate))
        kit::raise_value_error(std::string(rule.method) +
                               " cannot rewrite a controlled gate: " + kit::repr(gate));
    // Read before a form is chosen, so malformed targets raise even when no form is native and the
    // gate would have been kept.
    std::vector<nb::object> qubits = rule_qubits(gate, rule.qubits);
    nb::object native = LUMENOR_GET(self, "native_gates");
    auto allowed = [&](const Form &form) {
        // PySequence_Contains answers -1 on error, so the result passes through check before it is
        // compared with 1. A form with empty needs would be allowed for any native set.
        for (GateKind k : form.needs)
            if (kit::check(PySequence_Contains(native.ptr(), member(k).ptr())) != 1)
                return false;
        return true;
    };
    for (const Form &form : rule.forms) {
        if (!allowed(form))
            continue;
        nb::list out;
        for (const Step &step : form.steps)
            out.append(make_gate(step, qubits));
        return out;
    }
    // Reached without a warning when a rule exists but none of its forms fits: Z with only RX
    // native comes back as [Z].
    return keep(gate);
}

// ---------------------------------------------------------------------------------------------
// GateDecomposer

nb::list decompose_gate(nb::handle self, nb::handle gate) {
    nb::object gate_type = LUMENOR_GET(gate, "gate_type");
    // Tested before is_native, so a controlled X is kept with this warning even when X itself is
    // native.
    if (has_controls(gate)) {
        kit::logger().warning("No decomposition rule for controlled {}, keeping as-is: {}",
                              gate_type, nb::str(kit::repr(gate).c_str()));
        return keep(gate);
    }
    if (kit::truthy(self.attr("is_native")(gate_type)))
        return keep(gate);
    std::optional<GateKind> kind = kind_of(gate_type);
    // A gate type with no GateKind and a kind with no rule both end in the warning below.
    if (const Rule *rule = kind ? rule_for(*kind) : nullptr) {
        nb::object rewritten = self.attr(rule->method)(gate);
        // Copies whatever the method returned into a fresh list, so an override may return any
        // iterable, such as a tuple or a generator.
        return nb::steal<nb::list>(kit::check(PySequence_List(rewritten.ptr())));
    }
    kit::logger().warning("No decomposition rule for {}, keeping as-is", gate_type);
    return keep(gate);
}

nb::object decompose(nb::handle self, nb::handle circuit) {
    nb::object result = unified_circuit_cls("n_qubits"_a = LUMENOR_GET(circuit, "n_qubits"));
    // The gates are appended through this object, so the attribute must hand out the circuit's own
    // container and not a copy.
    nb::object result_gates = LUMENOR_GET(result, "gates");
    // Looked up once for the whole circuit, and through self so that an override is used.
    nb::object decompose_one = LUMENOR_GET(self, "decompose_gate");
    // The gates of a rewrite are appended as they are and not decomposed again. A SWAP with CNOT
    // native adds three gates in place of one, in order.
    for (nb::handle gate : LUMENOR_GET(circuit, "gates"))
        for (nb::handle g : decompose_one(gate))
            result_gates.attr("append")(g);
    kit::logger().info("Decomposed {} gates to {} native gates",
                       nb::len(LUMENOR_GET(circuit, "gates")),
                       nb::len(LUMENOR_GET(result, "gates")));
    return result;
}

// A new set on each call, so decomposers built with the default do not share one mutable set.
nb::set default_native_gates() {
    nb::set gates;
    for (GateKind k : {K::RX, K::RY, K::RZ, K::CNOT})
        gates.add(member(k));
    return gates;
}

}  // namespace lumenor::compiler

using namespace lumenor::compiler;

LUMENOR_MODULE(m) {
    m.doc() = "Gate decomposition of UnifiedCircuit into a native gate set: GateDecomposer and "
              "decompose_to_native_gates.";

    nb::handle typing = kit::import_cached("typing");
    for (const char *name : {"List", "Dict", "Optional"})
        m.attr(name) = typing.attr(name);
    m.attr("logging") = kit::import_cached("logging");
    m.attr("np") = kit::import_cached("numpy");
    nb::module_ core = nb::module_::import_("lumenor.core");
    for (const char *name : {"UnifiedCircuit", "GateType", "Gate"})
        m.attr(name) = core.attr(name);
    unified_circuit_cls = nb::object(core.attr("UnifiedCircuit")).release();
    gate_cls = nb::object(core.attr("Gate")).release();
    domain::attach_core_gate_kinds();

    kit::ClassBuilder builder(m, "GateDecomposer");
    builder
        .doc("Rewrites circuits into a native gate set (default RX, RY, RZ and CNOT).\n\n"
             "    GateDecomposer({GateType.RZ, GateType.SX, GateType.CNOT}).decompose(circuit)\n\n"
             "One pass, gate by gate: a native gate or one without a rule is kept as it is;\n"
             "a rule takes its first form whose gate kinds are all native. A gate with controls\n"
             "is kept as it is, with a warning: the rules hold for gates alone.")
        .def("__init__",
             [](nb::handle self, kit::Set<"native_gates", kit::none> native_gates) {
                 // Only None selects the default. An explicit empty set is kept, and then no gate
                 // is native and no form is allowed.
                 nb::object gates = native_gates.is_none() ? nb::object(default_native_gates())
                                                           : native_gates.object;
                 nb::setattr(self, "native_gates", gates);
             })
        .def(
            "is_native",
            [](nb::handle self, kit::Any<"gate_type"> gate_type) {
                return kit::check(PySequence_Contains(LUMENOR_GET(self, "native_gates").ptr(),
                                                      gate_type.get().ptr())) == 1;
            },
            kit::plain, "True when gate_type is in native_gates.")
        .def(
            "decompose_gate",
            [](nb::handle self, kit::Any<"gate"> gate) { return decompose_gate(self, gate); },
            kit::plain,
            "A new list of gates, in application order, equal to the gate up to a global phase.")
        .def(
            "decompose",
            [](nb::handle self, kit::Any<"circuit"> circuit) { return decompose(self, circuit); },
            kit::plain, "A new circuit of the same width with every gate decomposed once.");
    // The capture by reference is sound because rule refers to an element of the static table, not
    // to a loop-local copy. A rule added to the table gets its method here without further code.
    for (const Rule &rule : rules())
        builder.def(
            rule.method,
            [&rule](nb::handle self, kit::Any<"gate"> gate) {
                return apply_rule(self, gate, rule);
            },
            kit::plain,
            "The gate's rewrite by its rule's first native form, or [gate] when none is native;\n"
            "a controlled gate raises ValueError.");
    decomposer_cls = builder.finish().release();

    kit::def(
        m, "decompose_to_native_gates",
        [](kit::Any<"circuit"> circuit, kit::Set<"native_gates", kit::none> native_gates) {
            // None is passed on unchanged, and the constructor replaces it with the default set.
            nb::object decomposer = decomposer_cls("native_gates"_a = native_gates.object);
            return decomposer.attr("decompose")(circuit.object);
        },
        kit::plain, "GateDecomposer(native_gates=native_gates).decompose(circuit).");
}
