// The projected kernel and distribution kernels: ProjectedQuantumKernel compares the outcome
// distributions of two circuits' states; the module functions build measurement and Pauli
// expectation kernels, compare distributions, and give the exp(−‖x − y‖) "shadow" kernel.
#include "circuit_state.hpp"
#include "distances.hpp"
#include "lumenor/core/gram.hpp"
#include "lumenor/core/pauli.hpp"

#include <numbers>
#include <string>

namespace lumenor::kernels {

using namespace lumenor::kit::literals;

// Compares data points by what measuring their circuits would give, or by plain distance, instead
// of by state overlap. The projected kernel builds two circuits, turns each into a vector of
// outcome probabilities and squares the summed roots of their products; these steps go through
// attributes of self, so subclasses can replace them. The Pauli kernel turns each point into a row
// of expectations and multiplies the two tables. The distance kernel uses a C++ loop for plain
// numeric tables and numpy for other data. The module initialiser fills the shared handles before
// any of this runs.
nb::handle np;
nb::handle quantum_kernel_cls;
nb::handle projected_cls;
nb::handle gate_type_cls;
// The expectation function as registered by this module, kept so that pauli_expectation_kernel can
// tell whether the module attribute has been replaced since.
nb::handle own_get_expectations;

// Elementwise product, root, then sum over all entries. For p = [0.5, 0.5] and q = [1, 0] it gives
// √0.5 ≈ 0.7071; equal distributions that sum to 1 give 1.
nb::object bhattacharyya(nb::handle p, nb::handle q) {
    return np.attr("sum")(np.attr("sqrt")(nb::handle(p) * nb::handle(q)));
}

// ---------------------------------------------------------------------------------------------
// ProjectedQuantumKernel

nb::object apply_basis_change(nb::handle circuit, const std::string &basis) {
    // The match is exact and case-sensitive. A name other than "X" or "Y" adds no gates, so the
    // outcomes stay those of the computational basis.
    if (basis != "X" && basis != "Y")
        return nb::borrow(circuit);
    int64_t n =
        kit::convert::int64(kit::convert::integer(LUMENOR_GET(circuit, "n_qubits"), "n_qubits"));
    nb::object add = LUMENOR_GET(circuit, "add_gate");
    nb::object kind =
        basis == "X" ? LUMENOR_GET(gate_type_cls, "H") : LUMENOR_GET(gate_type_cls, "RX");
    for (int64_t i = 0; i < n; ++i) {
        // A new list for each gate, and below a new dict, so that no two gates can share one
        // mutable argument.
        nb::list targets;
        targets.append(nb::int_(i));
        if (basis == "X") {
            add(kind, "targets"_a = targets);
        } else {
            nb::dict params;
            // With the usual RX(θ) = exp(−iθX/2), this angle takes (|0⟩ + i|1⟩)/√2 to |1⟩ and the
            // opposite Y state to |0⟩. Both distributions in a kernel value get the same
            // labelling, so the sum over outcomes does not depend on which state maps to which
            // bit.
            params["angle"] = nb::float_(-std::numbers::pi / 2);
            add(kind, "targets"_a = targets, "parameters"_a = params);
        }
    }
    // This is the object passed in, now longer by one gate per qubit. A second call on the same
    // circuit appends a second layer.
    return nb::borrow(circuit);
}

// Simulates the circuit exactly and returns its probabilities; no samples are drawn. The
// simulation uses whatever circuit _apply_basis_change returns, so an override may hand back a new
// one.
nb::object measurement_distribution(nb::handle self, nb::handle circuit_in) {
    nb::object circuit = nb::borrow(circuit_in);
    nb::object basis = LUMENOR_GET(self, "measurement_basis");
    nb::object comp = nb::str("computational");
    // The comparison can itself raise in Python, and kit::check passes that error on before the
    // result is used as a truth value.
    if (!kit::check(PyObject_RichCompareBool(basis.ptr(), comp.ptr(), Py_EQ)))
        circuit = self.attr("_apply_basis_change")(circuit, basis);
    auto psi = state_of(circuit);
    std::vector<double> p(psi.size());
    // std::norm is the squared modulus, not the modulus: an amplitude of 0.6i gives 0.36.
    for (size_t k = 0; k < psi.size(); ++k)
        p[k] = std::norm(psi[k]);
    return float_array(p.data(), p.size());
}

// For [0.5, 0.5] against [1, 0] the coefficient 0.7071 is squared to 0.5.
nb::object distribution_kernel(nb::handle d1, nb::handle d2) {
    nb::object f = bhattacharyya(d1, d2);
    return nb::steal(kit::check(PyNumber_Power(f.ptr(), nb::int_(2).ptr(), Py_None)));
}

// Only probabilities are compared, so phases in the measured basis are lost. The states (|0⟩ +
// |1⟩)/√2 and (|0⟩ − |1⟩)/√2 both give [0.5, 0.5] in the computational basis and score 1, though
// they are orthogonal; in the "X" basis they score 0.
nb::object projected_evaluate(nb::handle self, nb::handle x1, nb::handle x2) {
    nb::object fm = LUMENOR_GET(self, "feature_map");
    nb::object c1 = fm(x1);
    nb::object c2 = fm(x2);
    nb::object d1 = self.attr("_get_measurement_distribution")(c1);
    nb::object d2 = self.attr("_get_measurement_distribution")(c2);
    return self.attr("_compute_distribution_kernel")(d1, d2);
}

// ---------------------------------------------------------------------------------------------
// Pauli expectations

nb::object pauli_expectations(nb::handle circuit, nb::handle strings) {
    // The list macros here do no type check, so strings must be a real list. The bound functions
    // ensure this by taking a kit::List.
    Py_ssize_t k = PyList_GET_SIZE(strings.ptr());
    std::vector<std::string> letters;
    // Each item's type is checked before the circuit is read, so a non-string anywhere in the list
    // raises a type error first.
    for (Py_ssize_t i = 0; i < k; ++i) {
        PyObject *s = PyList_GET_ITEM(strings.ptr(), i);
        if (!PyUnicode_Check(s))
            kit::raise_type_error("Pauli strings must be str, got " + kit::py_type_name(s));
        letters.push_back(nb::cast<std::string>(nb::handle(s)));
    }
    std::vector<double> out((size_t) k);
    // With no strings the circuit is neither read nor simulated, and the result is an empty array.
    if (k > 0) {
        Program prog = read_circuit(circuit);
        std::vector<core::PauliMasks> masks;
        // The strings are parsed before simulating, so a bad letter or length fails before the
        // work that grows as 2^n.
        for (const auto &l : letters) {
            try {
                masks.push_back(core::pauli_masks(l, prog.n_qubits));
            } catch (const core::InvalidArgument &e) {
                kit::raise_value_error("Invalid Pauli string " +
                                       kit::repr(nb::str(l.c_str(), l.size())) + ": " + e.what() +
                                       " (letters I, X, Y, Z; character k acts on qubit k)");
            }
        }
        // One simulation serves the whole list. For a single qubit in (|0⟩ + |1⟩)/√2, the strings
        // X and Z give 1 and 0.
        auto psi = simulate(prog);
        for (size_t i = 0; i < masks.size(); ++i)
            out[i] = core::pauli_expectation<double>(psi, masks[i]);
    }
    return float_array(out.data(), out.size());
}

// Entry (i, j) is the sum over the Pauli strings of ⟨P⟩ for X[i] times ⟨P⟩ for Y[j]. With the
// strings X and Z, |0⟩ has the row (0, 1) and (|0⟩ + |1⟩)/√2 has (1, 0): their entry is 0, and
// each with itself gives 1.
nb::object pauli_expectation_kernel(nb::handle X, nb::handle fm, nb::handle strings,
                                    nb::handle Y_arg) {
    nb::handle Y = Y_arg.is_none() ? X : Y_arg;
    Py_ssize_t k = PyList_GET_SIZE(strings.ptr());
    // Looked up on the module at each call, so a replacement assigned from Python takes effect.
    // While the attribute is still the registered function, rows calls the C++ code directly and
    // skips the Python call.
    nb::object get = nb::steal(
        kit::check(PyObject_GetAttrString(kit::this_module().ptr(), "_get_pauli_expectations")));
    const bool own = get.ptr() == own_get_expectations.ptr();
    // Fills one row per data point. The data must support both len and iteration, since the table
    // is sized before the loop; a generator would fail at len.
    auto rows = [&](nb::handle data) {
        nb::object E = np.attr("zeros")(nb::make_tuple(nb::len(data), k));
        Py_ssize_t i = 0;
        for (nb::handle x : data) {
            nb::object circuit = fm(x);
            nb::object row = own ? pauli_expectations(circuit, strings) : get(circuit, strings);
            nb::object index = nb::int_(i++);
            // numpy's item assignment copies the row into E and raises if its length cannot fit k
            // columns.
            kit::check(PyObject_SetItem(E.ptr(), index.ptr(), row.ptr()));
        }
        return E;
    };
    nb::object ex = rows(X);
    // When Y was None this goes over X again, so the feature map is called twice for each point.
    nb::object ey = rows(Y);
    return nb::steal(kit::check(PyNumber_MatrixMultiply(ex.ptr(), LUMENOR_GET(ey, "T").ptr())));
}

// ---------------------------------------------------------------------------------------------
// The exp(−‖x − y‖) kernel

/// A float64 2-D C-contiguous copy of a numeric data set, or nothing when the data are not a
/// plain table of floats or integers (those go through numpy pair by pair).
std::optional<nb::object> numeric_table(nb::handle data) {
    nb::object arr = nb::steal(PyObject_CallOneArg(np.attr("asarray").ptr(), data.ptr()));
    if (!arr.is_valid()) {
        // asarray raises for ragged rows, among other inputs. The pending error must be cleared
        // before further Python calls, and the caller then takes the slower path.
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object dtype = LUMENOR_GET(arr, "dtype");
    std::string kind = nb::cast<std::string>(LUMENOR_GET(dtype, "kind"));
    int64_t itemsize = nb::cast<int64_t>(LUMENOR_GET(dtype, "itemsize"));
    // Only two-dimensional float64 or int64 tables qualify. A float32 table, for example, goes to
    // the pairwise loop, where numpy subtracts in float32.
    if (nb::cast<int64_t>(LUMENOR_GET(arr, "ndim")) != 2 ||
        !((kind == "f" && itemsize == 8) || (kind == "i" && itemsize == 8)))
        return std::nullopt;
    // An array that is already C-contiguous float64 comes back as it is, so the result may share
    // the caller's memory and must only be read.
    return np.attr("ascontiguousarray")(arr, "dtype"_a = "float64");
}

// The value is 1 for equal points and falls with distance: [0, 0] and [3, 4] are 5 apart, giving
// exp(−5) ≈ 0.0067.
nb::object shadow_kernel(nb::handle X, nb::handle Y_arg) {
    nb::handle Y = Y_arg.is_none() ? X : Y_arg;
    auto tx = numeric_table(X);
    // Without Y both names refer to the one converted table, which saves a second conversion.
    auto ty = Y_arg.is_none() ? tx : numeric_table(Y);
    if (tx && ty) {
        nb::object sx = LUMENOR_GET(*tx, "shape"), sy = LUMENOR_GET(*ty, "shape");
        size_t nx = nb::cast<size_t>(sx[0]), d = nb::cast<size_t>(sx[1]);
        size_t ny = nb::cast<size_t>(sy[0]);
        // The C++ loop needs equal column counts. Otherwise the data go to numpy, whose
        // broadcasting rules then decide: widths 1 and 4 broadcast, while 2 and 3 raise an error.
        if (nb::cast<size_t>(sy[1]) == d && (size_t) nb::len(X) == nx &&
            (size_t) nb::len(Y) == ny) {
            nb::object K = np.attr("zeros")(nb::make_tuple(nx, ny));
            kit::Buffer bx(*tx, PyBUF_C_CONTIGUOUS), by(*ty, PyBUF_C_CONTIGUOUS);
            {
                // Unlocked is declared last so that it ends first, which restores the interpreter
                // lock before out is destroyed. Between the two, the loop touches only raw
                // pointers and no Python objects.
                WritableDoubles out(K);
                kit::Unlocked unlocked;
                core::kernels::exp_distance_kernel(static_cast<const double *>(bx.data()), nx,
                                                   static_cast<const double *>(by.data()), ny, d,
                                                   out.data());
            }
            return K;
        }
    }
    // Anything else: numpy's own difference and norm, one pair at a time.
    nb::object K = np.attr("zeros")(nb::make_tuple(nb::len(X), nb::len(Y)));
    nb::handle norm = np.attr("linalg").attr("norm");
    Py_ssize_t i = 0;
    for (nb::handle x : X) {
        Py_ssize_t j = 0;
        // Y is iterated afresh for each x, so it must be a container that can be walked
        // repeatedly.
        for (nb::handle y : Y) {
            // The items themselves must support subtraction; plain Python lists raise a type error
            // here.
            nb::object diff = nb::steal(kit::check(PyNumber_Subtract(x.ptr(), y.ptr())));
            nb::object v = np.attr("exp")(-norm(diff));
            nb::object index = nb::make_tuple(i, j++);
            kit::check(PyObject_SetItem(K.ptr(), index.ptr(), v.ptr()));
        }
        ++i;
    }
    return K;
}

}  // namespace lumenor::kernels

using namespace lumenor::kernels;

LUMENOR_MODULE(m) {
    m.doc() = "The projected quantum kernel and distribution and expectation kernels.";
    np = kit::import_cached("numpy");
    kit::import_cached("typing", "Callable");
    load_core_model();
    gate_type_cls = kit::import_cached("lumenor.core", "GateType");
    // Needed before the builder below, which takes this class as the parent.
    quantum_kernel_cls = kit::import_cached("lumenor.kernels.kestromir", "QuantumKernel");

    nb::object cls =
        kit::ClassBuilder(m, "ProjectedQuantumKernel", nb::make_tuple(quantum_kernel_cls))
            .doc("Quantum kernel based on measurement projections.\n\n"
                 "Computes kernel from measurement outcome distributions.\n\n"
                 "    ProjectedQuantumKernel(feature_map, n_qubits=None, "
                 "measurement_basis=\"computational\", n_shots=1000)\n\n"
                 "k(x, y) = (Σ_k √(p_k(x) q_k(y)))², p the exact outcome probabilities "
                 "|amplitude|² of the\n"
                 "state after the basis change (\"X\": H on every qubit, \"Y\": RX(−π/2); bit q of "
                 "outcome k\n"
                 "is qubit q). n_shots is stored and not used.")
            .def("__init__",
                 [](nb::handle self, kit::Any<"feature_map"> fm,
                    kit::Int<"n_qubits", kit::none> n_qubits,
                    kit::Str<"measurement_basis", "computational"_fs> basis,
                    kit::Int<"n_shots", 1000> n_shots) {
                     nb::handle(quantum_kernel_cls)
                         .attr("__init__")(self, fm.object, n_qubits.object);
                     // The basis name is stored as given and is first interpreted when a
                     // distribution is computed.
                     LUMENOR_SET(self, "measurement_basis", basis.object);
                     LUMENOR_SET(self, "n_shots", n_shots.object);
                 })
            .def(
                "evaluate",
                [](nb::handle self, kit::Any<"x1"> x1, kit::Any<"x2"> x2) {
                    return projected_evaluate(self, x1, x2);
                },
                kit::plain,
                "The squared Bhattacharyya coefficient of the two points' outcome distributions.")
            .def(
                "_get_measurement_distribution",
                [](nb::handle self, kit::Any<"circuit"> c) {
                    return measurement_distribution(self, c);
                },
                kit::plain,
                "The 2^n outcome probabilities of the circuit's state in the kernel's basis.")
            .def(
                "_apply_basis_change",
                [](nb::handle, kit::Any<"circuit"> c, kit::Str<"basis"> basis) {
                    return apply_basis_change(c, basis.value());
                },
                kit::plain, "Appends the basis change to the circuit itself and returns it.")
            .def(
                "_compute_distribution_kernel",
                [](nb::handle, kit::Any<"dist1"> d1, kit::Any<"dist2"> d2) {
                    return distribution_kernel(d1, d2);
                },
                kit::plain, "(Σ √(dist1·dist2))².")
            .finish();
    // The class reference is handed to the plain handle and kept, because measurement_kernel and
    // compute_ulvestar construct kernels through it.
    projected_cls = cls.release();

    kit::def(
        m, "measurement_kernel",
        [](kit::Any<"X"> X, kit::Any<"feature_map"> fm, kit::Any<"Y", kit::none> Y,
           kit::Str<"measurement_basis", "computational"_fs> basis,
           kit::Int<"n_shots", 1000> n_shots) {
            nb::object k = nb::handle(projected_cls)(
                fm.object, "measurement_basis"_a = basis.object, "n_shots"_a = n_shots.object);
            return k.attr("compute_matrix")(X.object, Y.object);
        },
        kit::plain,
        "ProjectedQuantumKernel(feature_map, measurement_basis, n_shots).compute_matrix(X, Y).");
    kit::def(
        m, "compute_ulvestar",
        [](kit::Any<"X"> X, kit::Any<"feature_map"> fm, kit::List<"observables"> observables,
           kit::Any<"Y", kit::none> Y_arg) {
            Py_ssize_t count = PyList_GET_SIZE(observables.object.ptr());
            // Checked first because the sum is later divided by count.
            if (count == 0)
                kit::raise_value_error("observables must name at least one measurement basis");
            // Y is settled here because its length sizes K; compute_matrix then receives X itself
            // as the second data set, not None.
            nb::handle Y = Y_arg.is_none() ? X.get() : Y_arg.get();
            nb::object K = np.attr("zeros")(nb::make_tuple(nb::len(X.object), nb::len(Y)));
            for (nb::handle basis : kit::items_of(observables.get())) {
                // Each basis gets its own kernel and its own full matrix, so the feature map's
                // work is repeated for every entry of observables.
                nb::object k = nb::handle(projected_cls)(fm.object, "measurement_basis"_a = basis);
                nb::object part = k.attr("compute_matrix")(X.object, Y);
                // In-place addition returns a new reference to the array, which steal takes over
                // while the assignment drops the old one.
                K = nb::steal(kit::check(PyNumber_InPlaceAdd(K.ptr(), part.ptr())));
            }
            // Two bases whose matrices hold 0.5 and 1.0 at the same place average to 0.75 there.
            return nb::steal(
                kit::check(PyNumber_InPlaceTrueDivide(K.ptr(), nb::int_((int64_t) count).ptr())));
        },
        kit::plain,
        "The mean of the projected kernel matrices over the measurement bases in observables.");
    kit::def(
        m, "pauli_expectation_kernel",
        [](kit::Any<"X"> X, kit::Any<"feature_map"> fm, kit::List<"pauli_strings"> strings,
           kit::Any<"Y", kit::none> Y) {
            return pauli_expectation_kernel(X, fm, strings.object, Y);
        },
        kit::plain,
        "E_X · E_Yᵀ, row i of E_X the exact expectations ⟨P⟩ of the Pauli strings on the state of "
        "X[i].");
    nb::object get = kit::def(
        m, "_get_pauli_expectations",
        [](kit::Any<"circuit"> c, kit::List<"pauli_strings"> strings) {
            return pauli_expectations(c, strings.object);
        },
        kit::plain,
        "⟨P⟩ for each Pauli string on the circuit's state: character k (I, X, Y or Z) acts on "
        "qubit k,\n"
        "qubits past the end of the string are left alone.");
    // Must be the very object stored in the module, since the later check compares pointers.
    own_get_expectations = get.release();
    kit::def(
        m, "hellinger_distance",
        [](kit::Any<"p"> p, kit::Any<"q"> q) {
            // For p = [0.5, 0.5] and q = [1, 0] this is √(1 − 0.7071) ≈ 0.541.
            return np.attr("sqrt")(one_minus_clipped(bhattacharyya(p, q)));
        },
        kit::plain, "√(1 − BC(p, q)); 1 − BC within 1e-12 below 0 counts as 0.");
    kit::def(
        m, "bhattacharyya_coefficient",
        [](kit::Any<"p"> p, kit::Any<"q"> q) { return bhattacharyya(p, q); }, kit::plain,
        "Σ √(p·q).");
    // n_shadows comes before Y, so the third positional argument is not the second data set, as it
    // is in measurement_kernel.
    kit::def(
        m, "classical_shadow_kernel",
        [](kit::Any<"X"> X, kit::Any<"feature_map">, kit::Int<"n_shadows", 100>,
           kit::Any<"Y", kit::none> Y) { return shadow_kernel(X, Y); },
        kit::plain,
        "exp(−‖x − y‖) of the raw feature vectors (Euclidean norm), for every pair of X and Y.\n"
        "No circuit is built or simulated: feature_map and n_shadows are accepted and unused.");
}
