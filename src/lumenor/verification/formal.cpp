// Exact checks of circuits through their unitaries: named relations between two circuits,
// caller-given algebraic properties, symbolic analysis of a gate list, and FormalVerifier.
#include "circuit_ops.hpp"

namespace lumenor::verification {

// Bound for the "inverse" and "commute" relations. It is fixed, so the tolerance stored on a
// FormalVerifier does not affect them.
constexpr double identity_tolerance = 1e-10;

nb::handle circuit_to_matrix_fn;  ///< _circuit_to_matrix of the equivalence module
// Both handles are set during module initialisation, before any function that uses them is
// registered. A handle counts no reference, so the objects must be kept alive elsewhere.
nb::handle unified_circuit_cls;

/// A sibling module's operation, looked up at each call.
nb::object sibling(const char *module, const char *name) {
    // After the first import Python returns the module it already holds, so repeated calls cost
    // little, and an attribute replaced in that module is seen by the next call.
    return nb::module_::import_(module).attr(name);
}

nb::dict verify_circuit_identity(nb::handle c1, nb::handle c2, nb::handle name_obj) {
    nb::object n1 = attr(c1, "n_qubits"), n2 = attr(c2, "n_qubits");
    nb::dict result;
    // Composition needs equal dimensions, so a width mismatch ends the check before anything is
    // compiled. That report has a reason and no property key.
    if (kit::check(PyObject_RichCompareBool(n1.ptr(), n2.ptr(), Py_NE)) == 1) {
        result["verified"] = nb::bool_(false);
        result["reason"] = "Different number of qubits";
        return result;
    }
    // Both circuits are read (and refused if they cannot be rendered) before the relation.
    Compiled a = compile_circuit(c1), b = compile_circuit(c2);
    const std::string name = nb::cast<std::string>(name_obj);
    if (name == "inverse") {
        // U1·U2 applies the second circuit first.
        std::vector<Op> ops = b.ops;
        ops.insert(ops.end(), a.ops.begin(), a.ops.end());
        // One build over the joined operation list yields the product directly, so two dense
        // matrices need not be built and multiplied.
        std::vector<cplx> p = build_vector(a.n, ops);
        const double d = distance_from_identity(p.data(), index_t{1} << a.n);
        result["verified"] = less(d, identity_tolerance);
        result["property"] = "inverse";
        result["distance_from_identity"] = d;
    } else if (name == "equivalent") {
        nb::object u1 = unitary_of(a), u2 = unitary_of(b);
        nb::object check = sibling("lumenor.verification.equivalence", "check_unitary_equivalence");
        // No tolerance is passed, so the default of check_unitary_equivalence applies. The verdict
        // ignores a global phase, and the pair it returns is read by index.
        nb::object eq = check(u1, u2);
        result["verified"] = eq[nb::int_(0)];
        result["property"] = "equivalent";
        result["distance"] = eq[nb::int_(1)];
    } else if (name == "commute") {
        // Operations run from front to back, so ab, with b's operations first, is U1·U2, and ba is
        // U2·U1.
        std::vector<Op> ab = b.ops, ba = a.ops;
        ab.insert(ab.end(), a.ops.begin(), a.ops.end());
        ba.insert(ba.end(), b.ops.begin(), b.ops.end());
        std::vector<cplx> x = build_vector(a.n, ab);
        std::vector<cplx> y = build_vector(a.n, ba);
        double sum = 0;
        // This sums the squared entries of U1·U2 - U2·U1, whose root is the Frobenius norm. For X
        // and Z on one qubit the difference has two entries of modulus 2, so the sum is 8 and the
        // norm about 2.83: products that differ only by a sign do not count as commuting.
        for (size_t i = 0; i < x.size(); ++i)
            sum += std::norm(x[i] - y[i]);
        const double c = std::sqrt(sum);
        result["verified"] = less(c, identity_tolerance);
        result["property"] = "commute";
        result["commutator_norm"] = c;
    } else {
        // An unrecognised relation is reported as not verified instead of raising, so callers have
        // to look at the reason to tell it from a failed check.
        result["verified"] = nb::bool_(false);
        result["reason"] = "Unknown property: " + name;
    }
    return result;
}

nb::dict check_algebraic_property(nb::handle circuit, nb::handle check, nb::handle name) {
    // Built outside the try block, so a circuit that cannot be turned into a matrix raises to the
    // caller, while errors from the property check end up in the report.
    nb::object u = circuit_to_matrix_fn(circuit);
    nb::dict result;
    try {
        nb::object value = nb::steal(kit::check(PyObject_CallOneArg(check.ptr(), u.ptr())));
        // The truth test can itself raise, for example when the check returns a numpy array with
        // several elements. Inside the try block that becomes a reported error too.
        const bool verified = kit::truthy(value);
        nb::object n = attr(circuit, "n_qubits");
        const size_t count = gate_count(circuit);
        result["verified"] = nb::bool_(verified);
        result["property"] = name;
        result["n_qubits"] = n;
        result["n_gates"] = count;
    } catch (nb::python_error &e) {
        // Exceptions that kit::is_ordinary does not accept are passed on unchanged and never
        // become a failed verification.
        if (!kit::is_ordinary(e))
            throw;
        // A fresh dictionary ensures that no keys written before the exception remain beside the
        // error.
        result = nb::dict();
        result["verified"] = nb::bool_(false);
        result["property"] = name;
        result["error"] = kit::exception_text(e);
    }
    return result;
}

nb::dict symbolic_circuit_analysis(nb::handle circuit) {
    nb::dict result;
    result["n_qubits"] = attr(circuit, "n_qubits");
    // The gates are copied into a new list, so any iterable will do and the length stays fixed for
    // the loops below.
    nb::list gates = nb::steal<nb::list>(kit::check(PySequence_List(attr(circuit, "gates").ptr())));
    const size_t n = nb::len(gates);
    result["n_gates"] = n;
    result["depth"] = attr(circuit, "depth");

    // Types and targets are fetched once per gate, and index i in both vectors is the gate's
    // position, which the pattern messages report.
    std::vector<nb::object> types, targets;
    for (nb::handle g : gates) {
        types.push_back(attr(g, "gate_type"));
        targets.push_back(attr(g, "targets"));
    }
    nb::dict by_type;  // counts under the members themselves, in first-seen order
    for (auto &t : types) {
        // The lookup returns a borrowed reference, and null both for a missing key and for a
        // failure such as an unhashable type. Only the pending error separates the two cases.
        PyObject *c = PyDict_GetItemWithError(by_type.ptr(), t.ptr());
        if (!c && PyErr_Occurred())
            kit::raise_current();
        by_type[t] = nb::int_(c ? PyLong_AsLongLong(c) + 1 : 1);
    }
    // Names are made after counting, so each distinct type is converted to a string once, not once
    // per gate.
    nb::dict counts;
    for (auto [t, c] : by_type)
        counts[nb::str(t)] = c;
    result["gate_counts"] = counts;

    auto equal = [](nb::handle a, nb::handle b) {
        return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
    };
    // Only direct neighbours are compared, and only by type and targets, so parameters play no
    // part. Two X gates in a row on the same target give a repeated entry and also an inverse
    // pair; with another gate between them they give neither.
    nb::list patterns;
    if (n > 1)
        for (size_t i = 0; i + 1 < n; ++i)
            if (equal(types[i], types[i + 1]) && equal(targets[i], targets[i + 1]))
                patterns.append("Repeated " + kit::str(types[i]) + " at position " +
                                std::to_string(i));
    // Writing the bound as i + 1 < n keeps it right for an empty list, where the unsigned n - 1
    // would wrap to a huge number.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (!equal(targets[i], targets[i + 1]))
            continue;
        // The result is empty for a type with no known kind, so k is tested before it is
        // dereferenced. Pairs are recognised only for X, Y, Z and H, each of which is its own
        // inverse.
        std::optional<GateKind> k = domain::gate_kind_of(types[i]);
        const bool self_inverse =
            k && (*k == GateKind::X || *k == GateKind::Y || *k == GateKind::Z || *k == GateKind::H);
        if (self_inverse && equal(domain::gate_kind_member(*k), types[i + 1]))
            patterns.append("Inverse pair at position " + std::to_string(i) + ": " +
                            kit::str(types[i]) + "-" + kit::str(types[i + 1]));
    }
    result["patterns"] = patterns;

    // From here on the full matrix is needed, with 4^n entries, so the width of the circuit
    // dominates the cost and not the number of gates.
    nb::object u = circuit_to_matrix_fn(circuit);
    nb::handle np = numpy();
    nb::object adjoint = u.attr("conj")().attr("T");
    // allclose uses numpy's default tolerances here, not identity_tolerance. X passes this test,
    // while the S gate fails it, because conjugation turns its entry i into -i.
    result["is_hermitian"] = np.attr("allclose")(u, adjoint);
    result["is_real"] = np.attr("allclose")(u.attr("imag"), 0);
    // A unitary has a determinant of modulus 1, so its magnitude shows numerical error, while the
    // value itself depends on the global phase. Z gives determinant -1 and magnitude 1.
    nb::object det = np.attr("linalg").attr("det")(u);
    // Calling Python's complex type turns the numpy scalar into a plain complex number.
    result["determinant"] =
        nb::steal(kit::check(PyObject_CallOneArg((PyObject *) &PyComplex_Type, det.ptr())));
    result["determinant_magnitude"] =
        nb::steal(kit::check(PyNumber_Float(np.attr("abs")(det).ptr())));
    return result;
}

// ---------------------------------------------------------------------------------------------
// FormalVerifier

nb::object tolerance_of(nb::handle self) { return attr(self, "tolerance"); }

nb::dict verify_transformation(nb::handle self, nb::handle input, nb::handle output,
                               nb::handle name) {
    nb::object check = sibling("lumenor.verification.equivalence", "check_circuit_equivalence");
    nb::object eq = check(input, output, tolerance_of(self));
    nb::dict result;
    result["transformation"] = name;
    result["preserves_functionality"] = eq[nb::int_(0)];
    const size_t in = gate_count(input), out = gate_count(output);
    result["input_gates"] = in;
    result["output_gates"] = out;
    // The counts are unsigned, so they are made signed before subtracting: 5 gates in and 7 out
    // give -2 instead of a wrapped huge value.
    result["gate_reduction"] = (int64_t) in - (int64_t) out;
    // The details come straight from the equivalence check: distance, depths and gate counts, or
    // only a reason when the widths differ.
    result["details"] = eq[nb::int_(1)];
    return result;
}

nb::object difference(nb::handle a, nb::handle b) {
    return nb::steal(kit::check(PyNumber_Subtract(a.ptr(), b.ptr())));
}

nb::dict verify_optimization(nb::handle self, nb::handle original, nb::handle optimized) {
    // The call goes through the Python attribute, so a subclass that overrides
    // verify_transformation is respected. Its result must be a dictionary, because the
    // improvements are added to that same object.
    nb::dict result = nb::borrow<nb::dict>(
        self.attr("verify_transformation")(original, optimized, "optimization"));
    nb::dict improvements;
    improvements["gate_count_reduction"] =
        (int64_t) gate_count(original) - (int64_t) gate_count(optimized);
    nb::object d1 = attr(original, "depth"), d2 = attr(optimized, "depth");
    // The depths are subtracted as Python objects, and a deeper optimized circuit gives a negative
    // reduction.
    improvements["depth_reduction"] = difference(d1, d2);
    improvements["original_depth"] = d1;
    improvements["optimized_depth"] = d2;
    result["improvements"] = improvements;
    return result;
}

nb::dict verify_decomposition(nb::handle self, nb::handle target, nb::handle decomposition) {
    nb::object check = sibling("lumenor.verification.properties", "verify_wendrak");
    nb::object r = check(target, decomposition, tolerance_of(self));
    nb::dict result;
    // The result is read by index: item 0 is the verdict and item 1 the details.
    result["decomposition_correct"] = r[nb::int_(0)];
    result["details"] = r[nb::int_(1)];
    return result;
}

nb::dict comprehensive_verification(nb::handle self, nb::handle circuit) {
    nb::object verifier_cls = sibling("lumenor.verification.properties", "PropertyVerifier");
    nb::dict result;
    result["properties"] = verifier_cls(tolerance_of(self)).attr("check_all_properties")(circuit);
    result["symbolic_analysis"] = symbolic_circuit_analysis(circuit);
    // A circuit of the same width without gates acts as the identity, so comparing against it
    // tests for the identity.
    nb::object empty = unified_circuit_cls(attr(circuit, "n_qubits"));
    // The "equivalent" relation ignores a global phase, so a circuit equal to -I still counts as
    // the identity. The entry holds the whole report of the relation, not a bare flag.
    result["is_identity"] = self.attr("verify_relationship")(circuit, empty, "equivalent");
    return result;
}

}  // namespace lumenor::verification

using namespace lumenor::verification;
using namespace lumenor::kit::literals;

LUMENOR_MODULE(m) {
    m.doc() = "Circuit identities, algebraic properties, symbolic analysis and FormalVerifier.";
    // These two loads fill the handles that symbolic_circuit_analysis, check_algebraic_property
    // and comprehensive_verification dereference, so they must run before any of those can be
    // called.
    unified_circuit_cls = load_core_names(m);
    circuit_to_matrix_fn = load_circuit_to_matrix(m);

    kit::def(
        m, "verify_circuit_identity",
        [](kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2,
           kit::Str<"property_name", "inverse"_fs> name) {
            return verify_circuit_identity(c1, c2, name.object);
        },
        kit::plain,
        "Whether two circuits are \"inverse\", \"equivalent\" (up to a global phase) or "
        "\"commute\".");
    kit::def(
        m, "check_algebraic_property",
        [](kit::Any<"circuit"> circuit, kit::Any<"property_check"> check,
           kit::Str<"property_name", ""_fs> name) {
            return check_algebraic_property(circuit, check, name.object);
        },
        kit::plain, "The truth of property_check(unitary), or the error it raised.");
    kit::def(
        m, "symbolic_circuit_analysis",
        [](kit::Any<"circuit"> circuit) { return symbolic_circuit_analysis(circuit); }, kit::plain,
        "Gate counts, neighbouring-gate patterns and algebraic facts of the circuit's unitary.");

    kit::ClassBuilder(m, "FormalVerifier")
        .doc("Exact verification of circuits, transformations and decompositions through their "
             "unitaries.")
        .def("__init__",
             [](nb::handle self, kit::Float<"tolerance", 1e-10> tolerance) {
                 // Stored as an ordinary Python attribute, which tolerance_of reads back at each
                 // use.
                 nb::setattr(self, "tolerance", nb::float_(tolerance.value));
             })
        .def(
            "verify_relationship",
            [](nb::handle, kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2,
               kit::Str<"relationship"> relationship) {
                return verify_circuit_identity(c1, c2, relationship.object);
            },
            kit::plain, "verify_circuit_identity(circuit1, circuit2, relationship).")
        .def(
            "verify_transformation",
            [](nb::handle self, kit::Any<"input_circuit"> a, kit::Any<"output_circuit"> b,
               kit::Str<"transformation_name"> name) {
                return verify_transformation(self, a, b, name.object);
            },
            kit::plain,
            "Whether a transformation kept the circuit's function, and the gates it saved.")
        .def(
            "verify_optimization",
            [](nb::handle self, kit::Any<"original"> a, kit::Any<"optimized"> b) {
                return verify_optimization(self, a, b);
            },
            kit::plain,
            "verify_transformation under the name \"optimization\", with the gates and depth "
            "saved.")
        .def(
            "verify_decomposition",
            [](nb::handle self, kit::Any<"target_gate"> target,
               kit::Any<"decomposition"> decomposition) {
                return verify_decomposition(self, target, decomposition);
            },
            kit::plain, "Whether a circuit implements a gate matrix up to a global phase.")
        .def(
            "comprehensive_verification",
            [](nb::handle self, kit::Any<"circuit"> circuit) {
                return comprehensive_verification(self, circuit);
            },
            kit::plain, "Properties, symbolic analysis and the identity relation of one circuit.")
        .finish();
}
