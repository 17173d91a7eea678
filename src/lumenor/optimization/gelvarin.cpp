// IonQNativeCompiler: rebuilds Cirq circuits gate by gate into rotations, H and CNOT, runs
// Cirq's own transformers over the result and keeps compile counters.
#include "lumenor/kit/kit.hpp"

#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::optimization {

/// Attribute read through an interned name (a new reference).

/// The module's own `cirq` and `np`, read at call time.
nb::object cirq() { return LUMENOR_GET(kit::this_module(), "cirq"); }
// Both lookups go through the module's attributes, so putting another object under `np` on the
// module changes the angles built from then on.
nb::object pi() { return LUMENOR_GET(LUMENOR_GET(kit::this_module(), "np"), "pi"); }

/// A gate's name: its string form up to the first "(".
std::string gate_name(nb::handle gate) {
    // Only the text before the parenthesis counts: "Rx(0.5π)" gives "Rx". A power such as "X**0.5"
    // has no parenthesis and stays whole, so it matches none of the names tested in this file and
    // the gate is kept as it is.
    std::string text = kit::str(gate);
    size_t cut = text.find('(');
    return cut == std::string::npos ? text : text.substr(0, cut);
}

/// `gate.on(*qubits)`.
nb::object on(nb::handle gate, nb::handle qubits) {
    // PyObject_Call needs its positional arguments as a real tuple, while `qubits` may come in as
    // a list or another iterable.
    nb::object args = nb::steal(kit::check(PySequence_Tuple(qubits.ptr())));
    nb::object on_ = LUMENOR_GET(gate, "on");
    return nb::steal(kit::check(PyObject_Call(on_.ptr(), args.ptr(), nullptr)));
}

// The handles own nothing. The temporaries passed by callers live until the full call expression
// ends, and by then the list holds its own reference to each item.
nb::list ops(std::initializer_list<nb::handle> items) {
    nb::list list;
    for (nb::handle op : items)
        list.append(op);
    return list;
}

nb::list same_gate(nb::handle gate, nb::handle qubits) { return ops({on(gate, qubits)}); }

/// Counts what `circuit.all_operations()` yields.
Py_ssize_t count_operations(nb::handle circuit) {
    nb::object it = nb::steal(kit::check(PyObject_GetIter(circuit.attr("all_operations")().ptr())));
    Py_ssize_t n = 0;
    // PyIter_Next returns a new reference each time, hence the DECREF. It returns null both at the
    // end and on an error, so only the PyErr_Occurred test after the loop tells a complete count
    // from a broken one.
    while (PyObject *op = PyIter_Next(it.ptr())) {
        Py_DECREF(op);
        ++n;
    }
    if (PyErr_Occurred())
        kit::raise_current();
    return n;
}

nb::list decompose_pauli(nb::handle gate, nb::handle qubits) {
    std::string name = gate_name(gate);
    // A null rotation covers direct calls with some other gate, which comes back unchanged;
    // `decompose_gate` itself sends only X, Y and Z here.
    const char *rotation = name == "X" ? "rx" : name == "Y" ? "ry" : name == "Z" ? "rz" : nullptr;
    if (!rotation)
        return same_gate(gate, qubits);
    // A rotation by pi equals the Pauli gate up to a global phase: rx(pi) is −i·X.
    return ops({on(cirq().attr(rotation)(pi()), qubits)});
}

// List order is the order of application, and it matters. Rz(pi) followed by ry(pi/2) gives −i·H,
// which takes |0> to |+>; with the two swapped, |0> would end in |−>.
nb::list decompose_h(nb::handle qubits) {
    nb::object c = cirq();
    nb::object half_pi = nb::steal(kit::check(PyNumber_TrueDivide(pi().ptr(), nb::int_(2).ptr())));
    return ops({on(c.attr("rz")(pi()), qubits), on(c.attr("ry")(half_pi), qubits)});
}

// The original gate object is not needed: "CNOT" and "CX" both end up as the CNOT of the module's
// `cirq`.
nb::list decompose_cnot(nb::handle qubits) {
    return ops({on(LUMENOR_GET(cirq(), "CNOT"), qubits)});
}

/// H on the target, CNOT, H on the target: exactly CZ.
nb::list decompose_cz(nb::handle qubits) {
    // The first qubit is the control and the second the target. CZ is symmetric, so the choice
    // changes which qubit carries the H gates but not the effect.
    auto [control, target] = kit::unpack<2>(qubits);
    nb::object c = cirq();
    nb::object h = LUMENOR_GET(c, "H"), cnot = LUMENOR_GET(c, "CNOT");
    // These H gates stay in the output as H, because `compile` appends what a rule returns without
    // decomposing it again.
    return ops({h.attr("on")(target), cnot.attr("on")(control, target), h.attr("on")(target)});
}

// Rules are looked up by name on `self`, so a Python subclass that overrides, say, `_decompose_h`
// is honoured here. An unknown name skips the rules and returns the same gate on the same qubits.
nb::object decompose_gate(nb::handle self, nb::handle gate, nb::handle qubits) {
    std::string name = gate_name(gate);
    nb::object result;
    const char *rule = nullptr;
    if (name == "Rx" || name == "Ry" || name == "Rz") {
        rule = name == "Rx" ? "_decompose_rx" : name == "Ry" ? "_decompose_ry" : "_decompose_rz";
        result = self.attr(rule)(gate, qubits);
    } else if (name == "X" || name == "Y" || name == "Z") {
        rule = "_decompose_pauli";
        result = self.attr(rule)(gate, qubits);
    } else if (name == "H") {
        rule = "_decompose_h";
        result = self.attr(rule)(qubits);
    } else if (name == "CNOT" || name == "CX") {
        rule = "_decompose_cnot";
        result = self.attr(rule)(qubits);
    } else if (name == "CZ") {
        rule = "_decompose_cz";
        result = self.attr(rule)(qubits);
    } else {
        return same_gate(gate, qubits);
    }
    // An overriding rule can return anything, so the type is checked here; a list or None is let
    // through. `rule` is set at this point, since the branch without one has already returned.
    if (!PyList_Check(result.ptr()) && !result.is_none())
        kit::raise_type_error(std::string("Return value of '") + rule +
                              "' has incorrect type (expected list, got " +
                              kit::py_type_name(result) + ")");
    return result;
}

/// Cirq's transformers in turn; an ordinary error in one keeps what the steps before made.
nb::object optimize_circuit(nb::handle circuit) {
    nb::object current = nb::borrow(circuit);
    try {
        nb::object c = cirq();
        // Each step takes the previous output, and `current` is assigned only once a call
        // succeeds. If the second transformer raises, the merged circuit from the first is
        // returned.
        current = c.attr("merge_single_qubit_gates_to_phxz")(current);
        current = c.attr("drop_empty_moments")(current);
        current = c.attr("drop_negligible_operations")(current, "atol"_a = 1e-8);
    } catch (nb::python_error &e) {
        // Swallowing an ordinary error leaves the caller no sign that a step was skipped; other
        // errors carry on upwards.
        if (!kit::is_ordinary(e))
            throw;
    }
    return current;
}

// Counters are written only after the whole circuit has been rebuilt and counted, so an exception
// before that leaves the statistics as they were.
nb::object compile(nb::handle self, nb::handle circuit) {
    Py_ssize_t before = count_operations(circuit);
    nb::object result = cirq().attr("Circuit")();
    nb::object append = LUMENOR_GET(result, "append");
    nb::object decompose = LUMENOR_GET(self, "_decompose_gate");
    // Moment boundaries are not copied. Operations are appended in order and `append` places them,
    // so the result can have a different moment structure from the input.
    for (nb::handle moment : circuit) {
        for (nb::handle op : moment) {
            nb::object gate = LUMENOR_GET(op, "gate");
            if (gate.is_none()) {  // an operation without a gate (a sub-circuit) passes as it is
                append(op);
                continue;
            }
            append(decompose(gate, LUMENOR_GET(op, "qubits")));
        }
    }
    nb::object level = LUMENOR_GET(self, "optimization_level");
    // The level is read on every call, so changing the attribute affects the next compile. Levels
    // below 2 return the plain rebuild.
    if (kit::check(PyObject_RichCompareBool(level.ptr(), nb::int_(2).ptr(), Py_GE)))
        result = self.attr("_optimize_circuit")(result);
    // Taken after any optimisation, and it may exceed `before`: H and CZ count as 2 going in and,
    // at level 1, as 2 + 3 = 5 coming out.
    Py_ssize_t after = count_operations(result);

    // The sums are Python integers held as instance attributes, so they do not overflow.
    auto add = [&](const char *counter, Py_ssize_t amount) {
        nb::object value = self.attr(counter);
        nb::object sum = nb::steal(kit::check(PyNumber_Add(value.ptr(), nb::int_(amount).ptr())));
        self.attr(counter) = sum;
    };
    add("circuits_compiled", 1);
    add("total_gates_before", before);
    add("total_gates_after", after);
    return result;
}

/// 1 / (1 − r × 0.8) with r = 1 − after / before, in exactly this order; 1.0 before any gate.
double estimate_speedup(nb::handle self) {
    nb::object before = LUMENOR_GET(self, "total_gates_before");
    // Avoids dividing by zero when nothing, or only empty circuits, has been compiled.
    if (kit::check(PyObject_RichCompareBool(before.ptr(), nb::int_(0).ptr(), Py_EQ)))
        return 1.0;
    nb::object after = LUMENOR_GET(self, "total_gates_after");
    double ratio =
        kit::convert::real(nb::steal(kit::check(PyNumber_TrueDivide(after.ptr(), before.ptr()))));
    double r = 1.0 - ratio;
    // With 10 gates before and 5 after, r is 0.5 and the result 1 / 0.6, about 1.67. No gates left
    // gives the ceiling, about 5; growth makes r negative and the result falls below 1.
    return 1.0 / (1.0 - r * 0.8);
}

nb::dict stats(nb::handle self) {
    nb::object compiled = LUMENOR_GET(self, "circuits_compiled");
    nb::object zero = nb::int_(0);
    nb::dict out;
    // Before the first compile the dictionary is shorter: it has neither the two totals nor
    // `optimization_level`, so callers should not count on those keys.
    if (kit::check(PyObject_RichCompareBool(compiled.ptr(), zero.ptr(), Py_EQ))) {
        out["circuits_compiled"] = zero;
        out["avg_gates_before"] = zero;
        out["avg_gates_after"] = zero;
        out["gate_reduction"] = zero;
        out["estimated_speedup"] = 1.0;
        return out;
    }
    nb::object before = LUMENOR_GET(self, "total_gates_before"),
               after = LUMENOR_GET(self, "total_gates_after");
    nb::object avg_before = before / compiled, avg_after = after / compiled;
    nb::object reduction = zero;
    // When only empty circuits were compiled the average is 0, so the division is skipped and the
    // reduction stays 0. Otherwise averages of 5.0 and 2.5 give 0.5, and a circuit that grew gives
    // a negative value.
    if (kit::check(PyObject_RichCompareBool(avg_before.ptr(), zero.ptr(), Py_GT))) {
        nb::object share = avg_after / avg_before;
        reduction = nb::steal(kit::check(PyNumber_Subtract(nb::int_(1).ptr(), share.ptr())));
    }
    out["circuits_compiled"] = compiled;
    out["total_gates_before"] = before;
    out["total_gates_after"] = after;
    out["avg_gates_before"] = avg_before;
    out["avg_gates_after"] = avg_after;
    out["gate_reduction"] = reduction;
    out["estimated_speedup"] = self.attr("estimate_speedup")();
    out["optimization_level"] = LUMENOR_GET(self, "optimization_level");
    return out;
}

}  // namespace lumenor::optimization

using namespace lumenor::optimization;

LUMENOR_MODULE(m) {
    m.doc() = "The IonQ native compiler for Cirq circuits, with Cirq's own transformers.";
    nb::delattr(m, "logger");  // this module logs nothing

    // `np` here and `cirq` below must be module attributes under exactly these names, since `pi()`
    // and `cirq()` look them up on each call.
    m.attr("np") = nb::module_::import_("numpy");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"List", "Tuple", "Dict", "Any"})
        m.attr(name) = typing.attr(name);
    m.attr("cirq") = nb::module_::import_("cirq");

    using Gate = kit::Any<"gate">;
    using Qubits = kit::Any<"qubits">;
    // The underscore names registered below must match the strings used in `decompose_gate`,
    // `compile` and `stats`, which reach these methods through `self`.
    kit::ClassBuilder(m, "IonQNativeCompiler")
        .doc(
            "Rebuilds a cirq.Circuit operation by operation: X, Y and Z become rx, ry and rz of\n"
            "pi, H becomes rz(pi) then ry(pi/2), CZ becomes H, CNOT, H; other gates pass through.\n"
            "From optimization_level 2 on, Cirq's single-qubit merge, empty-moment and\n"
            "negligible-operation transformers run over the result. Counters add up over calls.\n\n"
            "    compiler = IonQNativeCompiler(optimization_level=2)\n"
            "    native = compiler.compile(circuit)\n"
            "    compiler.stats()\n")
        .def("__init__",
             [](nb::handle self, kit::Int<"optimization_level", 2> level) {
                 // All state lives in these four Python attributes. `compile` and `stats` read
                 // them, so a subclass with its own `__init__` must call this one or set them
                 // itself; calling it again resets the counters.
                 self.attr("optimization_level") = level.object;
                 self.attr("circuits_compiled") = nb::int_(0);
                 self.attr("total_gates_before") = nb::int_(0);
                 self.attr("total_gates_after") = nb::int_(0);
             })
        .def(
            "compile",
            [](nb::handle self, kit::Any<"circuit"> circuit) { return compile(self, circuit); },
            kit::plain, "A new cirq.Circuit; the input is not changed.")
        .def(
            "_decompose_gate",
            [](nb::handle self, Gate gate, Qubits qubits) {
                return decompose_gate(self, gate, qubits);
            },
            kit::plain,
            "The operations that replace `gate` on `qubits`, chosen by the gate's name.")
        .def("_decompose_rx",
             [](nb::handle, Gate gate, Qubits qubits) { return same_gate(gate, qubits); })
        .def("_decompose_ry",
             [](nb::handle, Gate gate, Qubits qubits) { return same_gate(gate, qubits); })
        .def("_decompose_rz",
             [](nb::handle, Gate gate, Qubits qubits) { return same_gate(gate, qubits); })
        .def(
            "_decompose_pauli",
            [](nb::handle, Gate gate, Qubits qubits) { return decompose_pauli(gate, qubits); },
            kit::plain, "rx, ry or rz of pi for X, Y or Z.")
        .def(
            "_decompose_h", [](nb::handle, Qubits qubits) { return decompose_h(qubits); },
            kit::plain, "rz(pi) then ry(pi/2).")
        .def("_decompose_cnot", [](nb::handle, Qubits qubits) { return decompose_cnot(qubits); })
        .def(
            "_decompose_cz", [](nb::handle, Qubits qubits) { return decompose_cz(qubits); },
            kit::plain, "H on the target, CNOT(control, target), H on the target.")
        .def(
            "_optimize_circuit",
            [](nb::handle, kit::Any<"circuit"> circuit) { return optimize_circuit(circuit); },
            kit::plain,
            "Cirq's single-qubit merge to phased XZ, empty-moment and negligible-operation passes.")
        .def(
            "estimate_speedup", [](nb::handle self) { return estimate_speedup(self); }, kit::plain,
            "1 / (0.2 + 0.8 * gates after / gates before), 1.0 before any gate.")
        .def(
            "stats", [](nb::handle self) { return stats(self); }, kit::plain,
            "The compile counters with their averages, reduction and speed-up estimate.")
        .finish();
}
