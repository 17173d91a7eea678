// Circuit unitaries and equivalence up to a global phase: the dense unitary of a core circuit,
// equivalence tests of unitaries, states and circuits, and EquivalenceChecker.
#include "circuit_ops.hpp"

#include <limits>

namespace lumenor::verification {

/// The unitary of a circuit as a new numpy array.
nb::object circuit_to_matrix(nb::handle circuit) { return unitary_of(compile_circuit(circuit)); }

/// |tr(A^H B)| / (‖A‖_F ‖B‖_F) of two arrays of the same shape: 1 exactly when B is a
/// positive multiple of a phase times A, 0 for orthogonal or all-zero matrices.
double overlap_distance(const cplx *a, const cplx *b, size_t size) {
    // The sum conj(a)·b over matching entries is tr(A^H B), whatever memory order the two arrays
    // share. The trace and both squared norms come from one pass, with no matrix product.
    cplx inner = 0;
    double na = 0, nb2 = 0;
    for (size_t i = 0; i < size; ++i) {
        inner += std::conj(a[i]) * b[i];
        na += std::norm(a[i]);
        nb2 += std::norm(b[i]);
    }
    // sqrt(na·nb) is exact for equal norms, so identical matrices give exactly 0.
    double scale = std::sqrt(na * nb2);
    // The product of the squared norms can overflow or underflow while each of them is still
    // representable, so the roots are then taken apart. With na = nb2 = 1e200 the product is
    // infinite, but 1e100 · 1e100 gives the usable scale 1e200.
    if (std::isinf(scale) || (scale == 0 && na != 0 && nb2 != 0))
        scale = std::sqrt(na) * std::sqrt(nb2);
    // A zero scale means that at least one squared norm is zero, or that the arrays are empty, and
    // dividing by it would give NaN. The distance 1.0 stands for no overlap, so two all-zero
    // matrices are also reported as far apart.
    if (scale == 0)
        return std::isnan(na + nb2) ? std::numeric_limits<double>::quiet_NaN() : 1.0;
    return 1.0 - std::abs(inner) / scale;
}

/// (flag, distance) of two matrices; shapes that differ give (False, inf).
nb::tuple unitary_equivalence(nb::handle u1, nb::handle u2, double tolerance) {
    // These receive the array objects that a and b look into. Declared before the views, they are
    // destroyed after them, so the data pointers stay valid through the computation.
    nb::object k1, k2;
    auto a = as_complex(u1, k1);
    auto b = as_complex(u2, k2);
    bool same = a.ndim() == b.ndim();
    // The dimension counts are compared first and the loop stops at the first mismatch, so an
    // index beyond the dimensions of b is never read.
    for (size_t i = 0; same && i < a.ndim(); ++i)
        same = a.shape(i) == b.shape(i);
    if (!same)
        return nb::make_tuple(nb::bool_(false), std::numeric_limits<double>::infinity());
    // This check follows the shape comparison, so a vector against a matrix gives (False, inf),
    // while two vectors of the same length raise an error.
    if (a.ndim() != 2)
        kit::raise_value_error("expected two-dimensional matrices, got " +
                               std::to_string(a.ndim()) + " dimension(s)");
    const double d = overlap_distance(a.data(), b.data(), a.size());
    // The comparison is strict: with a tolerance of 0 even identical matrices, at distance 0, are
    // not equivalent.
    return nb::make_tuple(less(d, tolerance), d);
}

// Works on Python objects through numpy: both states are scaled to norm 1, vdot conjugates the
// first, and the absolute value removes the global phase. For (1, 0) and (1, 1) the overlap is
// about 0.707 and the distance about 0.293. A zero numpy state divides to NaN, which compares as
// not equivalent.
nb::tuple state_equivalence(nb::handle s1, nb::handle s2, double tolerance) {
    nb::handle np = numpy();
    auto normalised = [&](nb::handle s) {
        nb::object norm = np.attr("linalg").attr("norm")(s);
        return nb::steal(kit::check(PyNumber_TrueDivide(s.ptr(), norm.ptr())));
    };
    nb::object n1 = normalised(s1), n2 = normalised(s2);
    nb::object overlap = np.attr("abs")(np.attr("vdot")(n1, n2));
    nb::object distance =
        nb::steal(kit::check(PyNumber_Subtract(nb::float_(1.0).ptr(), overlap.ptr())));
    // The flag is whatever object Python's own comparison returns; only the distance is converted
    // to a plain float on the way out.
    nb::object flag = nb::steal(
        kit::check(PyObject_RichCompare(distance.ptr(), nb::float_(tolerance).ptr(), Py_LT)));
    return nb::make_tuple(flag, nb::steal(kit::check(PyNumber_Float(distance.ptr()))));
}

// The widths are compared as Python objects, without conversion to C integers. A comparison that
// itself fails yields -1, which goes through kit::check before the test against 1.
bool widths_differ(nb::handle c1, nb::handle c2) {
    nb::object n1 = attr(c1, "n_qubits"), n2 = attr(c2, "n_qubits");
    return kit::check(PyObject_RichCompareBool(n1.ptr(), n2.ptr(), Py_NE)) == 1;
}

nb::dict different_widths() {
    nb::dict d;
    d["reason"] = "Different number of qubits";
    return d;
}

/// (flag, details) of two circuits whose widths agree, and their unitaries.
struct CircuitComparison {
    nb::object flag;
    nb::dict details;
    // Kept so that check_circuit can apply the same matrices to basis states without building them
    // a second time.
    nb::object u1, u2;
};

// Callers rule out differing widths first, which is why the width recorded in the details is read
// from c1 alone.
CircuitComparison compare_circuits(nb::handle c1, nb::handle c2, double tolerance) {
    CircuitComparison r;
    nb::object n = attr(c1, "n_qubits");
    r.u1 = circuit_to_matrix(c1);
    r.u2 = circuit_to_matrix(c2);
    nb::tuple eq = unitary_equivalence(r.u1, r.u2, tolerance);
    r.flag = eq[0];
    r.details["unitary_distance"] = eq[1];
    r.details["n_qubits"] = n;
    r.details["circuit1_depth"] = attr(c1, "depth");
    r.details["circuit2_depth"] = attr(c2, "depth");
    r.details["circuit1_gates"] = gate_count(c1);
    r.details["circuit2_gates"] = gate_count(c2);
    return r;
}

nb::tuple circuit_equivalence(nb::handle c1, nb::handle c2, double tolerance) {
    // Testing the widths first avoids building two dense matrices, each with 4^n entries, for
    // circuits that cannot be equivalent.
    if (widths_differ(c1, c2))
        return nb::make_tuple(nb::bool_(false), different_widths());
    CircuitComparison r = compare_circuits(c1, c2, tolerance);
    return nb::make_tuple(r.flag, r.details);
}

// Read from the Python attribute at each call, so a tolerance assigned to the checker later
// applies from its next check.
double tolerance_of(nb::handle self) { return kit::convert::real(attr(self, "tolerance")); }

nb::dict check_unitary(nb::handle self, nb::handle u1, nb::handle u2) {
    nb::tuple eq = unitary_equivalence(u1, u2, tolerance_of(self));
    nb::handle np = numpy();
    nb::dict report;
    report["equivalent"] = eq[0];
    report["distance"] = eq[1];
    // The phase stays None for matrices that are not equivalent, since no single phase then
    // relates them.
    nb::object phase = nb::none();
    if (kit::truthy(eq[0])) {
        nb::object k1, k2;
        auto a = as_complex(u1, k1);
        auto b = as_complex(u2, k2);
        cplx inner = 0;
        for (size_t i = 0; i < a.size(); ++i)
            inner += std::conj(a.data()[i]) * b.data()[i];
        inner /= (double) a.shape(0);
        phase = np.attr("angle")(
            nb::steal(kit::check(PyComplex_FromDoubles(inner.real(), inner.imag()))));
    }
    report["global_phase"] = phase;
    nb::object a = np.attr("asarray")(u1), b = np.attr("asarray")(u2);
    if (kit::check(PyObject_RichCompareBool(a.attr("shape").ptr(), b.attr("shape").ptr(), Py_EQ)) ==
        1)
        report["matrix_norm_diff"] = np.attr("linalg").attr("norm")(
            nb::steal(kit::check(PyNumber_Subtract(a.ptr(), b.ptr()))), "fro");
    else  // no difference of matrices of different shapes
        report["matrix_norm_diff"] = np_float(std::numeric_limits<double>::infinity());
    return report;
}

nb::dict check_circuit(nb::handle self, nb::handle c1, nb::handle c2) {
    const double tolerance = tolerance_of(self);
    nb::dict report;
    // With differing widths the report ends here and has no basis_state_tests entry, so readers of
    // the report must not rely on that key.
    if (widths_differ(c1, c2)) {
        report["equivalent"] = nb::bool_(false);
        report["details"] = different_widths();
        return report;
    }
    CircuitComparison r = compare_circuits(c1, c2, tolerance);
    report["equivalent"] = r.flag;
    report["details"] = r.details;
    const int64_t n = read_width(c1);
    const index_t d = index_t{1} << n;
    nb::list tests;
    nb::handle np = numpy();
    // At most four inputs are tried, and fewer when the space is smaller: one qubit gives two
    // tests, zero qubits give one.
    for (index_t i = 0; i < std::min<index_t>(d, 4); ++i) {
        nb::object state = np.attr("zeros")(d);
        state[nb::int_(i)] = 1.0;
        // Multiplying by a basis state picks out column i of each unitary.
        nb::object o1 = np.attr("matmul")(r.u1, state), o2 = np.attr("matmul")(r.u2, state);
        nb::tuple st = state_equivalence(o1, o2, tolerance);
        nb::dict entry;
        entry["input_state"] = i;
        entry["equivalent"] = st[0];
        entry["distance"] = st[1];
        tests.append(entry);
    }
    report["basis_state_tests"] = tests;
    return report;
}

nb::dict compare_multiple(nb::handle self, nb::list circuits) {
    const double tolerance = tolerance_of(self);
    const size_t n = nb::len(circuits);
    nb::object matrix = numpy().attr("zeros")(nb::make_tuple(n, n),
                                              "dtype"_a = kit::import_cached("builtins", "bool"));
    // The entries of unitaries start as null objects, which is how the lambda below recognises a
    // matrix not yet built.
    std::vector<nb::object> items, widths, unitaries(n);
    for (size_t i = 0; i < n; ++i) {
        items.push_back(nb::borrow(circuits[i]));
        widths.push_back(attr(items.back(), "n_qubits"));
    }
    // Each unitary is built once, when a pair first needs it, unless all of them together
    // would crowd memory; then every comparison builds its own.
    unsigned long long total = 0;
    for (auto &w : widths) {
        // The sizes are only an estimate for the caching choice, so a width that is not a Python
        // int counts as 0 instead of raising here.
        const long long k = PyLong_Check(w.ptr()) ? PyLong_AsLongLong(w.ptr()) : 0;
        // A return of -1 can be a real value or a failed conversion, and only the pending error
        // tells them apart. It has to be cleared, or later Python calls would run with an
        // exception set.
        if (k == -1 && PyErr_Occurred())
            PyErr_Clear();
        // A unitary on k qubits has 4^k entries of 16 bytes: k = 10 gives 16 << 20 bytes, which is
        // 16 MiB.
        total += k > 30 ? ~0ULL / 4 : k > 0 ? (16ULL << (2 * k)) : 16ULL;
    }
    // The cache is allowed up to a quarter of the physical memory, and 256 MiB is allowed in any
    // case.
    const bool keep = total <= std::max(physical_memory() / 4, 1ULL << 28);
    auto unitary = [&](size_t i) -> nb::object {
        if (!keep)
            return circuit_to_matrix(items[i]);
        if (!unitaries[i].is_valid())
            unitaries[i] = circuit_to_matrix(items[i]);
        return unitaries[i];
    };
    // This pointer leads into the buffer of matrix, which must stay alive and unreplaced until the
    // loops end. Entry (i, j) lies at i * n + j.
    auto *flags = nb::cast<nb::ndarray<bool, nb::c_contig>>(matrix).data();
    for (size_t i = 0; i < n; ++i) {
        // Only pairs with i <= j are visited, since the overlap has the same modulus in either
        // order and the result can be mirrored.
        for (size_t j = i; j < n; ++j) {
            if (i == j) {
                // The diagonal is set without building anything, so the unitary of a lone circuit
                // in the list is never computed.
                flags[i * n + j] = true;
                continue;
            }
            bool e = false;
            // Circuits of different widths keep e false and cause no unitary to be built for this
            // pair.
            if (kit::check(PyObject_RichCompareBool(widths[i].ptr(), widths[j].ptr(), Py_NE)) !=
                1) {
                nb::object a = unitary(i), b = unitary(j);
                nb::tuple eq = unitary_equivalence(a, b, tolerance);
                e = kit::truthy(eq[0]);
            }
            flags[i * n + j] = flags[j * n + i] = e;
        }
    }
    nb::dict report;
    report["n_circuits"] = n;
    report["equivalence_matrix"] = matrix;
    // For an empty list the matrix is 0 x 0, and numpy's all over no entries is true.
    report["all_equivalent"] = numpy().attr("all")(matrix);
    return report;
}

}  // namespace lumenor::verification

using namespace lumenor::verification;

LUMENOR_MODULE(m) {
    m.doc() =
        "Circuit unitaries and equivalence of unitaries, states and circuits up to a global phase.";
    load_core_names(m);

    kit::def(
        m, "_circuit_to_matrix",
        [](kit::Any<"circuit"> circuit) { return circuit_to_matrix(circuit); }, kit::plain,
        "The 2^n x 2^n complex128 unitary of a circuit: qubit 0 is the most significant bit\n"
        "of a basis index and column b is the image of |b>. Every gate kind counts, with\n"
        "its parameters and global phase as the Cirq converter renders it.");
    kit::def(
        m, "_single_qubit_gate_matrix",
        [](kit::Any<"gate"> gate, kit::Int<"target"> target, kit::Int<"n_qubits"> n_qubits) {
            const int64_t n = n_qubits.clamped();
            if (n < 0)
                kit::raise_value_error("n_qubits must be non-negative, got " +
                                       kit::str(n_qubits.object));
            // The size check comes before the operation is assembled, so the dense matrix is not
            // started for a width it refuses.
            check_allocatable(n);
            const qubit_t q = read_qubit(target.object, n);
            nb::object keep;
            auto g = as_complex(gate, keep);
            if (g.ndim() != 2 || g.shape(0) != 2 || g.shape(1) != 2)
                kit::raise_value_error("gate must be a 2x2 matrix, got shape " +
                                       kit::str(keep.attr("shape")));
            Op op{};
            op.form = Op::one;
            std::copy(g.data(), g.data() + 4, op.m.begin());
            // Qubit 0 is the most significant bit, so qubit q sits at bit n - 1 - q: for n = 3,
            // target 0 acts on bit 2.
            op.a = (qubit_t) (n - 1 - q);
            return unitary_of(Compiled{n, {op}});
        },
        kit::plain,
        "The 2x2 matrix `gate` on qubit `target` of `n_qubits` qubits, the identity elsewhere.");
    kit::def(
        m, "_cnot_matrix",
        [](kit::Int<"n_qubits"> n_qubits, kit::Int<"control"> control, kit::Int<"target"> target) {
            const int64_t n = n_qubits.clamped();
            if (n < 0)
                kit::raise_value_error("n_qubits must be non-negative, got " +
                                       kit::str(n_qubits.object));
            check_allocatable(n);
            const qubit_t c = read_qubit(control.object, n), t = read_qubit(target.object, n);
            // A qubit cannot control its own flip: both of its values would end at 0, which is not
            // a permutation.
            if (c == t)
                kit::raise_value_error("Qubit " + std::to_string(c) + " appears twice in one gate");
            Op op{};
            op.form = Op::flip;
            op.a = (qubit_t) (n - 1 - t);
            // The mask has the control's bit set. For n = 2, control 0 and target 1, the mask is 2
            // and the flipped bit is 0, so basis indices 2 and 3 change places.
            op.mask = index_t{1} << (n - 1 - c);
            return unitary_of(Compiled{n, {op}});
        },
        kit::plain, "The 2^n x 2^n permutation matrix of a CNOT from `control` to `target`.");

    kit::def(
        m, "check_unitary_equivalence",
        [](kit::Any<"U1"> u1, kit::Any<"U2"> u2, kit::Float<"tolerance", 1e-10> tolerance) {
            return unitary_equivalence(u1, u2, tolerance);
        },
        kit::plain,
        "(flag, distance): distance = 1 - |tr(U1^H U2)| / (|U1|_F |U2|_F), flag = distance < "
        "tolerance.\n"
        "Matrices of different shapes give (False, inf).");
    kit::def(
        m, "check_state_equivalence",
        [](kit::Any<"state1"> s1, kit::Any<"state2"> s2, kit::Float<"tolerance", 1e-10> tolerance) {
            return state_equivalence(s1, s2, tolerance);
        },
        kit::plain, "(flag, distance): distance = 1 - |<s1|s2>| of the normalised states.");
    kit::def(
        m, "check_circuit_equivalence",
        [](kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2,
           kit::Float<"tolerance", 1e-10> tolerance) {
            return circuit_equivalence(c1, c2, tolerance);
        },
        kit::plain,
        "(flag, details): the equivalence of the two circuits' unitaries up to a global phase.");
    kit::def(
        m, "circuits_equal_up_to_phase",
        [](kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2,
           kit::Float<"tolerance", 1e-10> tolerance) {
            nb::tuple eq = circuit_equivalence(c1, c2, tolerance);
            // Building an object from the tuple item takes a reference of its own, so the flag
            // outlives the local tuple. The details are computed all the same and then dropped.
            return nb::object(eq[0]);
        },
        kit::plain, "The flag of check_circuit_equivalence.");

    kit::ClassBuilder(m, "EquivalenceChecker")
        .doc("Class for checking various types of equivalence.")
        .def("__init__",
             [](nb::handle self, kit::Float<"tolerance", 1e-10> tolerance) {
                 nb::setattr(self, "tolerance", nb::float_(tolerance.value));
             })
        .def(
            "check_unitary",
            [](nb::handle self, kit::Any<"U1"> u1, kit::Any<"U2"> u2) {
                return check_unitary(self, u1, u2);
            },
            kit::plain,
            "Equivalence, distance, global phase and Frobenius difference of two unitaries.")
        .def(
            "check_circuit",
            [](nb::handle self, kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2) {
                return check_circuit(self, c1, c2);
            },
            kit::plain, "Equivalence of two circuits, with tests on the first four basis states.")
        .def(
            "compare_multiple_circuits",
            [](nb::handle self, kit::List<"circuits"> circuits) {
                return compare_multiple(self, circuits.get());
            },
            kit::plain, "The pairwise equivalence matrix of a list of circuits.")
        .finish();
}
