// Algebraic properties of matrices and circuits: unitarity, reversibility, commutation of
// gates, gate decompositions, and PropertyVerifier's per-circuit reports.
#include "circuit_ops.hpp"

#include <limits>

namespace lumenor::verification {

// Both are non-owning handles and stay null until the module initialiser at the end fills them in,
// so nothing that converts or builds a circuit may run before that.
nb::handle circuit_to_matrix_fn;  ///< _circuit_to_matrix of the equivalence module
nb::handle unified_circuit_cls;

nb::object circuit_matrix(nb::handle circuit) { return circuit_to_matrix_fn(circuit); }

// Measures how far M^H M lies from the identity in the Frobenius norm. For diag(2, 1) the product
// is diag(4, 1), the difference diag(3, 0) and the deviation 3, so the flag is false at the
// default tolerance.
nb::tuple is_unitary(nb::handle matrix, double tolerance) {
    nb::object shape = attr(matrix, "shape");
    nb::object rows = shape[nb::int_(0)], cols = shape[nb::int_(1)];
    // This has to come before the product. A tall matrix with orthonormal columns also satisfies
    // M^H M = I, and the product is cols x cols while the identity below is rows x rows, so the
    // two sizes agree for square input only.
    if (kit::check(PyObject_RichCompareBool(rows.ptr(), cols.ptr(), Py_NE)) == 1)
        return nb::make_tuple(nb::bool_(false), std::numeric_limits<double>::infinity());
    nb::handle np = numpy();
    nb::object adjoint = matrix.attr("conj")().attr("T");
    nb::object product = np.attr("matmul")(adjoint, matrix);
    nb::object diff =
        nb::steal(kit::check(PyNumber_Subtract(product.ptr(), np.attr("eye")(rows).ptr())));
    nb::object deviation = np.attr("linalg").attr("norm")(diff, "fro");
    // The comparison is strict: a tolerance of 0 rejects even an exact unitary, and a NaN
    // deviation gives false. The flag is the object the comparison returned, whereas the deviation
    // is turned into a Python float.
    nb::object flag = nb::steal(
        kit::check(PyObject_RichCompare(deviation.ptr(), nb::float_(tolerance).ptr(), Py_LT)));
    return nb::make_tuple(flag, nb::steal(kit::check(PyNumber_Float(deviation.ptr()))));
}

// A circuit that cannot be converted counts as not reversible instead of raising. The threshold is
// fixed at 1e-10, so the answer can differ from verify_unitarity when a verifier has another
// tolerance.
nb::object is_reversible(nb::handle circuit) {
    try {
        nb::tuple r = is_unitary(circuit_matrix(circuit), 1e-10);
        return nb::object(r[0]);
    } catch (nb::python_error &e) {
        // Only errors that is_ordinary accepts become a false answer; the others go on to the
        // caller, and swallowing them here would hide them.
        if (!kit::is_ordinary(e))
            throw;
        return nb::bool_(false);
    }
}

/// add_gate(gate_type, targets[, parameters[, controls]]) on `circuit`: only what is given.
void add_gate(nb::handle circuit, nb::handle type, nb::handle targets, nb::handle parameters,
              nb::handle controls = nb::handle()) {
    nb::object add = attr(circuit, "add_gate");
    // An empty controls list is treated like None, so the gate is then added through one of the
    // shorter calls.
    bool has_controls = controls.is_valid() && !controls.is_none() && kit::truthy(controls);
    // Controls are the fourth positional argument, so parameters must be passed along with them
    // even when they are None.
    if (has_controls)
        add(type, targets, parameters, controls);
    else if (parameters.is_valid() && !parameters.is_none())
        add(type, targets, parameters);
    else
        add(type, targets);
}

/// The operations of the one-gate circuit UnifiedCircuit(n) with this gate added, on the
/// gate's own qubits.
GateOps one_gate_ops(nb::handle n_qubits, nb::handle type, nb::handle targets,
                     nb::handle parameters, nb::handle controls = nb::handle()) {
    // The gate goes through the circuit's own add_gate, so whatever that refuses is raised from
    // here. compile_circuit fills g.qubits through the pointer while its returned operations go to
    // g.ops; the circuit itself is dropped on return.
    nb::object circuit = unified_circuit_cls(n_qubits);
    add_gate(circuit, type, targets, parameters, controls);
    GateOps g;
    g.ops = compile_circuit(circuit, &g.qubits).ops;
    return g;
}

// Two gates commute when the norm of AB - BA is below 1e-10. X and Z on the same qubit of a
// one-qubit register differ by a multiple of Y with norm 2 * sqrt(2), about 2.83, so they do not.
nb::tuple commutation(const GateOps &a, const GateOps &b, int64_t n) {
    const double norm = commutator_norm(a, b, n);
    return nb::make_tuple(less(norm, 1e-10), norm);
}

nb::tuple check_commutativity(nb::handle gate1, nb::handle gate2, nb::handle targets1,
                              nb::handle targets2, const kit::Int<"n_qubits"> &n_qubits,
                              nb::kwargs kwargs) {
    nb::object parameters1 = nb::none(), parameters2 = nb::none();
    // The keywords are checked before a circuit is built, so a misspelt name raises TypeError
    // whatever the gates are. A parameter left out stays None, and add_gate then omits it from the
    // call.
    for (auto [key, value] : kwargs) {
        std::string name = nb::cast<std::string>(nb::str(key));
        if (name == "parameters1")
            parameters1 = nb::borrow(value);
        else if (name == "parameters2")
            parameters2 = nb::borrow(value);
        else
            kit::raise_type_error("check_commutativity() got an unexpected keyword argument '" +
                                  name + "'");
    }
    // gate1 is compiled first, so its error is the one reported when both gates are refused.
    // UnifiedCircuit receives the caller's own n_qubits object, while the norm takes the clamped
    // 64-bit value.
    GateOps a = one_gate_ops(n_qubits.object, gate1, targets1, parameters1);
    GateOps b = one_gate_ops(n_qubits.object, gate2, targets2, parameters2);
    return commutation(a, b, n_qubits.clamped());
}

nb::tuple verify_wendrak(nb::handle original, nb::handle decomposed, double tolerance) {
    nb::object matrix = circuit_matrix(decomposed);
    // The function is looked up on each call, so a replacement set on the equivalence module takes
    // effect. The original must already be a matrix: only the decomposed circuit is converted
    // here.
    nb::object check =
        nb::module_::import_("lumenor.verification.equivalence").attr("check_unitary_equivalence");
    nb::tuple eq = nb::borrow<nb::tuple>(check(original, matrix, tolerance));
    nb::object flag = eq[0], distance = eq[1];
    nb::dict details;
    details["distance"] = distance;
    details["n_gates"] = nb::len(attr(decomposed, "gates"));
    details["depth"] = attr(decomposed, "depth");
    details["correct"] = flag;
    return nb::make_tuple(flag, details);
}

// ---------------------------------------------------------------------------------------------
// PropertyVerifier

double tolerance_of(nb::handle self) { return kit::convert::real(attr(self, "tolerance")); }

nb::dict verify_unitarity(nb::handle self, nb::handle circuit) {
    // The tolerance is read from the object on each call, so assigning a new one affects later
    // reports. Unlike is_reversible, a failed conversion raises here.
    nb::tuple r = is_unitary(circuit_matrix(circuit), tolerance_of(self));
    nb::dict report;
    report["is_unitary"] = r[0];
    report["deviation"] = r[1];
    report["n_qubits"] = attr(circuit, "n_qubits");
    report["n_gates"] = gate_count(circuit);
    report["depth"] = attr(circuit, "depth");
    return report;
}

// The two flags are independent: is_reversible comes from the matrix, can_construct_inverse from
// adding the gates to a fresh circuit in reverse order. The copy is discarded; only whether all
// the additions went through is kept.
nb::dict verify_reversibility(nb::handle circuit) {
    nb::object reversible = is_reversible(circuit);
    bool rebuilt = true;
    try {
        nb::object copy = unified_circuit_cls(attr(circuit, "n_qubits"));
        nb::list gates =
            nb::steal<nb::list>(kit::check(PySequence_List(attr(circuit, "gates").ptr())));
        // The counter is signed so that it can reach -1 and end the loop. An empty gate list
        // starts at -1, adds nothing and leaves the flag true.
        for (Py_ssize_t i = (Py_ssize_t) nb::len(gates) - 1; i >= 0; --i) {
            nb::handle g = gates[(size_t) i];
            add_gate(copy, attr(g, "gate_type"), attr(g, "targets"),
                     kit::attr_or(g, "parameters", nb::none()),
                     kit::attr_or(g, "controls", nb::none()));
        }
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        rebuilt = false;
    }
    nb::dict report;
    report["is_reversible"] = reversible;
    report["can_construct_inverse"] = nb::bool_(rebuilt);
    report["n_qubits"] = attr(circuit, "n_qubits");
    return report;
}

nb::dict analyze_commutativity(nb::handle circuit) {
    nb::object gates_obj = attr(circuit, "gates");
    const size_t n = (size_t) kit::py_len(gates_obj);
    nb::object matrix = numpy().attr("zeros")(nb::make_tuple(n, n),
                                              "dtype"_a = kit::import_cached("builtins", "bool"));
    // The pointer goes straight into the NumPy array's buffer, which matrix keeps alive. Indexing
    // below as row * n + column relies on the C-contiguous layout requested here.
    bool *flags = nb::cast<nb::ndarray<bool, nb::c_contig>>(matrix).data();
    // Each gate becomes its one-gate circuit once, in the order in which the pairs (0, 1),
    // (0, 2), ... first need it, so that the first refusal is the one the pairs would meet.
    std::vector<GateOps> ops(n);
    // Stays 0 with fewer than two gates; no pair is then compared, so the value is not used. A
    // lone gate is not compiled either.
    int64_t width = 0;
    if (n > 1) {
        auto gate = [&](size_t i) {
            return nb::steal(kit::check(PySequence_GetItem(gates_obj.ptr(), (Py_ssize_t) i)));
        };
        nb::object g0 = gate(0);
        nb::object t0 = attr(g0, "targets");
        // The labels targets1 and targets2 are the parameter names of check_commutativity, so a
        // refusal here names the same argument as a call for that pair would.
        kit::convert::exact(t0, &PyList_Type, "list", "targets1");
        for (size_t j = 1; j < n; ++j) {
            nb::object gj = gate(j);
            nb::object tj = attr(gj, "targets");
            kit::convert::exact(tj, &PyList_Type, "list", "targets2");
            nb::object nq = kit::convert::integer(attr(circuit, "n_qubits"), "n_qubits");
            // Gate 0 is compiled only once gate 1's targets and the qubit count have been
            // accepted, because a pairwise call checks all its arguments before it builds the
            // first gate.
            if (j == 1) {
                ops[0] = one_gate_ops(nq, attr(g0, "gate_type"), t0,
                                      kit::attr_or(g0, "parameters", nb::none()),
                                      kit::attr_or(g0, "controls", nb::none()));
                width = kit::convert::int64_clamped(nq);
            }
            ops[j] = one_gate_ops(nq, attr(gj, "gate_type"), tj,
                                  kit::attr_or(gj, "parameters", nb::none()),
                                  kit::attr_or(gj, "controls", nb::none()));
        }
    }
    size_t commuting = 0;
    for (size_t i = 0; i < n; ++i) {
        flags[i * n + i] = true;
        for (size_t j = i + 1; j < n; ++j) {
            const bool c = commutator_norm(ops[i], ops[j], width) < 1e-10;
            // AB - BA and BA - AB have the same norm, so one computation fills both halves of the
            // matrix. The diagonal is set without computing, since a gate commutes with itself.
            flags[i * n + j] = flags[j * n + i] = c;
            commuting += c;
        }
    }
    // Subtracting the boolean keeps the unsigned n - 1 from wrapping when n is 0. Four gates give
    // 4 * 3 / 2 = 6 pairs; zero or one gate gives 0, and the ratio below is then 1.0 instead of a
    // division by zero.
    const size_t total = n * (n - (n > 0)) / 2;
    nb::dict report;
    report["n_gates"] = n;
    report["commute_matrix"] = matrix;
    report["n_commuting_pairs"] = commuting;
    report["total_pairs"] = total;
    report["commutativity_ratio"] = total > 0 ? (double) commuting / (double) total : 1.0;
    return report;
}

nb::dict verify_identity(nb::handle self, nb::handle circuit) {
    nb::object u = circuit_matrix(circuit);
    // Declared ahead of a and so destroyed after it: whatever as_complex stores in it lives for as
    // long as a's data is read.
    nb::object keep;
    auto a = as_complex(u, keep);
    const double distance = distance_from_identity(a.data(), (index_t) a.shape(0));
    nb::dict report;
    report["is_identity"] = less(distance, tolerance_of(self));
    report["distance_from_identity"] = distance;
    report["n_qubits"] = attr(circuit, "n_qubits");
    report["n_gates"] = gate_count(circuit);
    return report;
}

// The reports are fetched through the Python object, so a subclass's overrides are used, but they
// must return the keys the summary reads. Unitarity runs first: a circuit that cannot be converted
// raises there, before verify_reversibility could report it as false.
nb::dict check_all_properties(nb::handle self, nb::handle circuit) {
    nb::dict all;
    all["unitarity"] = self.attr("verify_unitarity")(circuit);
    all["reversibility"] = self.attr("verify_reversibility")(circuit);
    all["commutativity"] = self.attr("analyze_commutativity")(circuit);
    all["identity"] = self.attr("verify_identity")(circuit);
    nb::dict summary;
    summary["is_unitary"] = all["unitarity"]["is_unitary"];
    summary["is_reversible"] = all["reversibility"]["is_reversible"];
    summary["is_identity"] = all["identity"]["is_identity"];
    summary["n_qubits"] = attr(circuit, "n_qubits");
    summary["n_gates"] = gate_count(circuit);
    summary["depth"] = attr(circuit, "depth");
    all["summary"] = summary;
    return all;
}

}  // namespace lumenor::verification

using namespace lumenor::verification;

LUMENOR_MODULE(m) {
    m.doc() = "Unitarity, reversibility, commutation and decomposition checks of circuits; "
              "PropertyVerifier.";
    // Both loads fill the handles that the functions registered below depend on, so they come
    // first.
    unified_circuit_cls = load_core_names(m);
    circuit_to_matrix_fn = load_circuit_to_matrix(m);

    kit::def(
        m, "is_unitary",
        [](kit::Any<"matrix"> matrix, kit::Float<"tolerance", 1e-10> tolerance) {
            return is_unitary(matrix, tolerance);
        },
        kit::plain,
        "(flag, deviation): deviation = |M^H M - I|_F, flag = deviation < tolerance;\n"
        "(False, inf) for a matrix that is not square.");
    kit::def(
        m, "is_reversible", [](kit::Any<"circuit"> circuit) { return is_reversible(circuit); },
        kit::plain, "Whether the circuit converts to a unitary that passes is_unitary at 1e-10.");
    kit::def(
        m, "check_commutativity",
        [](kit::Any<"gate1"> gate1, kit::Any<"gate2"> gate2, kit::List<"targets1"> targets1,
           kit::List<"targets2"> targets2, kit::Int<"n_qubits"> n_qubits, nb::kwargs kwargs) {
            return check_commutativity(gate1, gate2, targets1.object, targets2.object, n_qubits,
                                       kwargs);
        },
        kit::plain,
        "(flag, norm): the Frobenius norm of the commutator of two gates on an n-qubit register "
        "and\n"
        "whether it is below 1e-10. Keyword-only parameters1 and parameters2 give the gates'\n"
        "parameters (a rotation's angle).");
    kit::def(
        m, "verify_wendrak",
        [](kit::Any<"original_gate"> original, kit::Any<"decomposed_circuit"> decomposed,
           kit::Float<"tolerance", 1e-10> tolerance) {
            return verify_wendrak(original, decomposed, tolerance);
        },
        kit::plain,
        "(flag, details): whether the circuit implements the matrix up to a global phase.");

    // The tolerance given to the constructor governs verify_unitarity and verify_identity only;
    // reversibility and commutativity keep their fixed 1e-10, which is why those two lambdas
    // ignore self.
    kit::ClassBuilder(m, "PropertyVerifier")
        .doc("Class for verifying various circuit properties.")
        .def("__init__",
             [](nb::handle self, kit::Float<"tolerance", 1e-10> tolerance) {
                 nb::setattr(self, "tolerance", nb::float_(tolerance.value));
             })
        .def(
            "verify_unitarity",
            [](nb::handle self, kit::Any<"circuit"> c) { return verify_unitarity(self, c); },
            kit::plain, "Unitarity of the circuit's unitary at the verifier's tolerance.")
        .def(
            "verify_reversibility",
            [](nb::handle, kit::Any<"circuit"> c) { return verify_reversibility(c); }, kit::plain,
            "Reversibility, and whether the gates can be rebuilt in reverse order.")
        .def(
            "analyze_commutativity",
            [](nb::handle, kit::Any<"circuit"> c) { return analyze_commutativity(c); }, kit::plain,
            "Which pairs of the circuit's gates commute.")
        .def(
            "verify_identity",
            [](nb::handle self, kit::Any<"circuit"> c) { return verify_identity(self, c); },
            kit::plain, "Whether the circuit's unitary is the identity, global phase included.")
        .def(
            "check_all_properties",
            [](nb::handle self, kit::Any<"circuit"> c) { return check_all_properties(self, c); },
            kit::plain, "The four reports and their summary.")
        .finish();
}
