// Entanglement witness tests: the CHSH inequality, the Bell-state witness, the PPT and the
// realignment (CCNR) criteria, and EntanglementWitness, which runs them on one state.
#include "split.hpp"

#include "lumenor/core/bipartite.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::entanglement {

using domain::cplx;

// Filled in by the module initialiser below, so the functions that use it can run only after that.
// It is a plain handle and does not itself keep numpy alive.
nb::handle np;

nb::tuple bell_inequality_test(nb::dict measurements, const std::string &inequality) {
    if (inequality != "CHSH")
        kit::raise_value_error("Unknown inequality type: " + inequality);
    auto get = [&](const char *key) -> double {
        // A correlator absent from the dictionary counts as 0.0, so a partial set of measurements
        // still gives a value and a misspelt key raises no error.
        nb::object v = measurements.attr("get")(key, 0.0);
        return kit::convert::real(v);
    };
    // With AB = A_primeB = A_primeB_prime = 0.7071 and AB_prime = -0.7071, s is 2.828 and the
    // result is (2.828, True).
    const double s = get("AB") - get("AB_prime") + get("A_primeB") + get("A_primeB_prime");
    const double value = std::abs(s);
    // The comparison is strict: a value of exactly 2, the classical bound, is not a violation.
    return nb::make_tuple(value, value > 2.0);
}

// Transposes one subsystem, then takes the smallest eigenvalue of the result. For the two-qubit
// Bell state the eigenvalues are 0.5, 0.5, 0.5 and -0.5, so it returns -0.5. The helper is looked
// up on the module at each call, so rebinding that attribute from Python changes what runs here.
double ppt_criterion(nb::handle state, nb::handle subsystem) {
    auto [da, db] = split_dimension(first_extent(state));
    nb::object pt = kit::this_module().attr("partial_transpose")(state, da, db, subsystem);
    // The typed cast on the next line needs contiguous float64 data, and the loop below indexes
    // the raw buffer flat.
    nb::object ev = np.attr("ascontiguousarray")(linalg("eigvalsh")(pt), "dtype"_a = "float64");
    auto e = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(ev);
    // The scan starts from element 0, so an empty spectrum has to be refused first. The text is
    // the one numpy gives for the minimum of an empty array.
    if (e.size() == 0)
        kit::raise_value_error(
            "zero-size array to reduction operation minimum which has no identity");
    double lo = e.data()[0];
    for (size_t i = 1; i < e.size(); ++i)
        lo = std::min(lo, e.data()[i]);
    return lo;
}

// Sums the singular values of the realigned matrix and compares the sum with 1. The two-qubit Bell
// state realigns to a 4×4 matrix with four singular values of 0.5, so the norm is 2 and the answer
// is false.
bool ccnr_criterion(nb::handle state) {
    auto [da, db] = split_dimension(first_extent(state));
    nb::object arr = np.attr("asarray")(state);
    const int64_t nd = kit::convert::int64(arr.attr("ndim"));
    if (nd != 2)
        kit::raise(PyExc_IndexError, "too many indices for array: array is " + std::to_string(nd) +
                                         "-dimensional, but 2 were indexed");
    auto v = domain::complex_view(arr);
    const size_t n = size_t(da * db);
    // A matrix with fewer than da·db columns is rejected before realign reads its raw data. The
    // index reported, v.cols, is the first column that does not exist.
    if (v.cols < n)
        domain::raise_out_of_bounds(v.cols, 1, v.cols);
    // The realigned matrix is da² by db², so it is square only when da equals db: a 2×3 split
    // gives 4×9. That is why singular values are used and not eigenvalues.
    auto R = domain::new_array<cplx>({size_t(da * da), size_t(db * db)}, "complex128");
    core::bipartite::realign(v.data, v.cols, size_t(da), size_t(db), R.data);
    nb::object sv = np.attr("ascontiguousarray")(linalg("svd")(R.array, "compute_uv"_a = false),
                                                 "dtype"_a = "float64");
    auto s = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(sv);
    double norm = 0;
    for (size_t i = 0; i < s.size(); ++i)
        norm += s.data()[i];
    return norm <= 1.0;
}

double witness_operator(nb::handle state, const std::string &type) {
    // The call goes through the module attribute and passes no subsystem, so the default of 0
    // applies.
    if (type == "PPT")
        return kit::convert::real(kit::this_module().attr("ppt_criterion")(state));
    if (type != "Bell")
        kit::raise_value_error("Unknown witness type: " + type);
    if (first_extent(state) != 4)
        kit::raise_value_error("Bell witness requires two-qubit state");
    // W = I/2 − |Φ+⟩⟨Φ+|.
    auto W = domain::new_array<double>({4, 4}, "float64");
    // After both loops W holds 0.5 at (1,1) and (2,2), -0.5 at (0,3) and (3,0), and zero at (0,0)
    // and (3,3), where the two terms cancel. The Bell state itself therefore gives -0.5, and the
    // maximally mixed state 0.25.
    for (int i = 0; i < 4; ++i)
        W.data[i * 4 + i] = 0.5;
    for (int i : {0, 3})
        for (int j : {0, 3})
            W.data[i * 4 + j] -= 0.5;
    nb::object arr = np.attr("asarray")(state);
    // Only the first extent has been checked so far. A true 4×4 matrix takes the direct loop;
    // other shapes go to numpy, whose matmul and trace accept or reject them.
    if (nb::object(arr.attr("shape")).equal(nb::make_tuple(4, 4))) {
        auto v = domain::complex_view(arr);
        double t = 0;
        // Sums W[i,k]·v[k,i], which is the trace of the product, without forming the product
        // matrix.
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k)
                t += (W.data[i * 4 + k] * v.data[k * 4 + i]).real();
        return t;
    }
    return kit::convert::real(np.attr("trace")(np.attr("matmul")(W.array, state)).attr("real"));
}

// ---------------------------------------------------------------------------------------------
// EntanglementWitness

void witness_init(nb::handle self, nb::handle state) {
    LUMENOR_SET(self, "state", state);
    // Read once at construction. apply_all_tests relies on this stored value, not on the shape of
    // the state at that moment.
    LUMENOR_SET(self, "dim", nb::object(state.attr("shape")[0]));
}

nb::dict error_entry(const nb::python_error &e) {
    nb::dict d;
    d["error"] = kit::exception_text(e);
    return d;
}

// Each test has its own try block, so one that fails leaves an "error" entry under its key and the
// next still runs.
nb::dict apply_all_tests(nb::handle self) {
    nb::handle m = kit::this_module();
    nb::object state = LUMENOR_GET(self, "state");
    nb::dict out;
    try {
        nb::object v = m.attr("ppt_criterion")(state);
        nb::dict d;
        d["min_eigenvalue"] = v;
        // The margin absorbs rounding: an eigenvalue of -1e-9 is not reported as entangled, while
        // -0.5 is.
        d["is_entangled"] = nb::bool_(kit::convert::real(v) < -1e-6);
        // Stored only once every step has succeeded, so a failure never leaves a half-filled
        // report.
        out["ppt_criterion"] = d;
    } catch (nb::python_error &e) {
        // Exceptions that is_ordinary does not accept are passed on to the caller and not turned
        // into a report entry.
        if (!kit::is_ordinary(e))
            throw;
        out["ppt_criterion"] = error_entry(e);
    }
    try {
        nb::object c = m.attr("ccnr_criterion")(state);
        // Takes the truth value of whatever the module attribute returned, while the report keeps
        // the returned object itself.
        const bool sep = nb::cast<bool>(nb::bool_(c));
        nb::dict d;
        d["is_separable"] = c;
        d["is_entangled"] = nb::bool_(!sep);
        out["ccnr_criterion"] = d;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        out["ccnr_criterion"] = error_entry(e);
    }
    if (nb::object(LUMENOR_GET(self, "dim")).equal(nb::int_(4))) {
        try {
            nb::object w = m.attr("witness_operator")(state, "Bell");
            nb::dict d;
            d["value"] = w;
            d["is_entangled"] = nb::bool_(kit::convert::real(w) < -1e-6);
            out["bell_witness"] = d;
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            out["bell_witness"] = error_entry(e);
        }
    }
    return out;
}

// Consults the PPT value alone, so a state that only the CCNR test would flag gives false here.
bool witness_is_entangled(nb::handle self) {
    try {
        return kit::convert::real(
                   kit::this_module().attr("ppt_criterion")(LUMENOR_GET(self, "state"))) < -1e-6;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        return false;
    }
}

// Returns at the first violated criterion, PPT before CCNR. An ordinary PPT failure is remembered,
// not raised, so that CCNR can still decide.
nb::tuple separability_test(nb::handle self) {
    nb::handle m = kit::this_module();
    nb::object state = LUMENOR_GET(self, "state");
    std::string ppt_error;
    bool ppt_ran = false;
    try {
        const double v = kit::convert::real(m.attr("ppt_criterion")(state));
        // Set only after the conversion to a number, so a result that cannot be converted counts
        // as PPT not having run.
        ppt_ran = true;
        if (v < -1e-6)
            return nb::make_tuple(false, "PPT criterion violated");
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        // Kept for the error raised when CCNR fails too; that message quotes this text, not the
        // CCNR one.
        ppt_error = kit::exception_text(e);
    }
    try {
        nb::object c = m.attr("ccnr_criterion")(state);
        if (!nb::cast<bool>(nb::bool_(c)))
            return nb::make_tuple(false, "CCNR criterion violated");
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        // Neither criterion could be evaluated: there is no verdict to give.
        if (!ppt_ran)
            kit::raise_value_error("Separability undetermined: " + ppt_error);
    }
    // Reached when no criterion that could be evaluated was violated.
    return nb::make_tuple(true, "All criteria satisfied");
}

}  // namespace lumenor::entanglement

using namespace lumenor::entanglement;

LUMENOR_MODULE(m) {
    m.doc() = "Entanglement witnesses: CHSH, the Bell witness, the PPT and CCNR criteria.";
    // Must be done before any function here is called, since they use the global handle without
    // checking it.
    np = kit::import_cached("numpy");
    m.attr("np") = np;
    // ppt_criterion finds partial_transpose under this name on the module, so the attribute has to
    // stay.
    m.attr("partial_transpose") =
        kit::import_cached("lumenor.entanglement.measures", "partial_transpose");

    kit::def(
        m, "bell_inequality_test",
        [](kit::Dict<"measurements"> meas, kit::Str<"inequality", "CHSH"_fs> ineq) {
            return bell_inequality_test(meas.get(), ineq.value());
        },
        kit::plain,
        "(|S|, |S| > 2) with S = E(a,b) − E(a,b') + E(a',b) + E(a',b'); missing correlators are "
        "0.");
    kit::def(
        m, "witness_operator",
        [](kit::Any<"state"> state, kit::Str<"witness_type", "PPT"_fs> type) {
            return witness_operator(state.object, type.value());
        },
        kit::plain, "\"PPT\": ppt_criterion(state); \"Bell\": Re tr((I/2 − |Φ+⟩⟨Φ+|) ρ).");
    // The functions above call this binding by name through the module, so renaming it breaks
    // witness_operator and the class methods as well. The same holds for the other two criteria
    // they look up.
    kit::def(
        m, "ppt_criterion",
        [](kit::Any<"state"> state, kit::Int<"subsystem", 0> subsystem) {
            return ppt_criterion(state.object, subsystem.object);
        },
        kit::plain, "The smallest eigenvalue of the partial transpose (negative: entangled).");
    kit::def(
        m, "ccnr_criterion", [](kit::Any<"state"> state) { return ccnr_criterion(state.object); },
        kit::plain,
        "Whether the trace norm of the realigned matrix is at most 1 (False: entangled).");

    // The class has no C++ data of its own: its methods are free functions that take self and read
    // the attributes set in __init__.
    kit::ClassBuilder(m, "EntanglementWitness")
        .doc("Runs the witness tests on one state.\n\n    EntanglementWitness(state)")
        .def("__init__",
             [](nb::handle self, kit::Any<"state"> state) { witness_init(self, state.object); })
        .def(
            "apply_all_tests", [](nb::handle self) { return apply_all_tests(self); }, kit::plain,
            "\"ppt_criterion\", \"ccnr_criterion\" and (4×4 only) \"bell_witness\" reports.")
        .def(
            "is_entangled", [](nb::handle self) { return witness_is_entangled(self); }, kit::plain,
            "Whether the PPT value is below −1e-6 (False when it cannot be computed).")
        .def(
            "separability_test", [](nb::handle self) { return separability_test(self); },
            kit::plain,
            "(separable, reason) from the PPT and then the CCNR criterion; ValueError when "
            "neither\n"
            "can be evaluated.")
        .finish();
}
