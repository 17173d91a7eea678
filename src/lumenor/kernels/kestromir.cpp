// The base quantum kernel and kernel-matrix functions: QuantumKernel (|⟨ψ(x)|ψ(y)⟩|² of the
// states its feature map's circuits prepare), alignments, variance, normalisation, centring
// and a default kernel on the ZZ feature map.
#include "circuit_state.hpp"
#include "lumenor/core/gram.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace lumenor::kernels {

using namespace lumenor::kit::literals;

// Builds kernel values and matrices from simulated circuit states, and post-processes finished
// matrices with numpy. A single value maps two points through the kernel's feature_map and squares
// the modulus of their states' overlap. For a matrix, matrix_path first checks whether the
// instance still runs the library's own methods; if so, each point is simulated once and a native
// Gram routine fills the result, otherwise evaluate runs for each entry. The module-level handles
// and method records are shared by these functions and filled when the module loads, except the
// fidelity ones, which are looked up when a matrix first needs them.
nb::handle np;
nb::handle zz_feature_map;
// Does not own its reference: module initialisation releases the finished class without dropping
// the count, which keeps this handle valid.
nb::handle quantum_kernel_cls;
// Recorded from the finished class, so that a type can be tested for still using these two methods
// instead of an override.
kit::OwnMethod base_evaluate, base_overlap;
/// Methods of the fidelity kernel (lumenor.kernels.savrenth), found at the first matrix after it
/// is loaded (`fidelity_found`).
kit::OwnMethod fid_evaluate, fid_statevector, fid_measurement;
// Stays false while the module, its class or one of the methods is missing, so a later matrix
// tries the lookup again.
bool fidelity_found = false;

/// A state vector above this many bytes in all makes compute_matrix keep one pair at a time.
constexpr double max_gram_state_bytes = 1024.0 * 1024 * 1024;

/// ⟨ψ1|ψ2⟩ of two circuits' states.
cplx circuit_overlap(nb::handle c1, nb::handle c2) {
    Program p1 = read_circuit(c1), p2 = read_circuit(c2);
    // Has to come before the overlap, which receives a single length for both vectors.
    check_same_width((int64_t) p1.n_qubits, (int64_t) p2.n_qubits);
    auto s1 = simulate(p1), s2 = simulate(p2);
    return core::overlap(s1.data(), s2.data(), s1.size());
}

nb::object py_complex(cplx z) {
    return nb::steal(kit::check(PyComplex_FromDoubles(z.real(), z.imag())));
}

/// abs(z) ** 2, as the interpreter computes it.
nb::object modulus_squared(nb::handle z) {
    // Works through Python's number protocol because z may be whatever an overriding
    // _compute_overlap returned: a plain -0.5 gives 0.5 and then 0.25, and 0.6+0.8j gives about 1.
    nb::object a = nb::steal(kit::check(PyNumber_Absolute(z.ptr())));
    nb::object two = nb::int_(2);
    return nb::steal(kit::check(PyNumber_Power(a.ptr(), two.ptr(), Py_None)));
}

/// Whether the instance's own dictionary shadows any of the kernel's methods.
bool instance_overrides(nb::handle self) {
    // A function assigned to one object, as in kernel.evaluate = f, leaves its type unchanged, so
    // the type checks in matrix_path and evaluate would miss it.
    for (PyObject *name : {LUMENOR_INTERN("evaluate"), LUMENOR_INTERN("_compute_overlap"),
                           LUMENOR_INTERN("_compute_fidelity_statevector"),
                           LUMENOR_INTERN("_estimate_fidelity_measurement")})
        if (kit::has_instance_attribute(self, name))
            return true;
    return false;
}

// Looks only at modules already loaded, so computing a matrix does not import the fidelity kernel.
// The three records and the flag are set together at the end, after each name has been found; an
// early return leaves them untouched.
void find_fidelity_methods() {
    if (fidelity_found)
        return;
    nb::handle modules = kit::import_cached("sys", "modules");
    // The lookup gives a borrowed reference, or null without an error when the key is absent;
    // taking a reference keeps the module alive during the checks below.
    nb::object mod = nb::borrow(PyDict_GetItemString(modules.ptr(), "lumenor.kernels.savrenth"));
    if (!mod.is_valid())
        return;
    // A module still in the middle of its own import can be listed before its class exists, so a
    // missing class means "not yet", not an error.
    nb::object cls = kit::optional_attr(mod, "FidelityQuantumKernel");
    if (!cls.is_valid() || !PyType_Check(cls.ptr()))
        return;
    for (PyObject *name :
         {LUMENOR_INTERN("evaluate"), LUMENOR_INTERN("_compute_fidelity_statevector"),
          LUMENOR_INTERN("_estimate_fidelity_measurement")})
        if (!kit::type_lookup(cls, name).is_valid())
            return;
    fid_statevector = kit::OwnMethod(cls, "_compute_fidelity_statevector");
    fid_measurement = kit::OwnMethod(cls, "_estimate_fidelity_measurement");
    fid_evaluate = kit::OwnMethod(cls, "evaluate");
    fidelity_found = true;
}

// loop calls evaluate per entry; overlap and fidelity both use the Gram matrix. They differ in one
// effect: only overlap fills n_qubits from the first circuit.
enum class Path { loop, overlap, fidelity };

/// Which entries compute_matrix may take from one Gram matrix: those of the library's own
/// kernels (base, fidelity, trainable) with none of their steps overridden.
Path matrix_path(nb::handle self) {
    nb::handle type = (PyObject *) Py_TYPE(self.ptr());
    // Both Gram routes need the base _compute_overlap, so this test rules out overriding
    // subclasses before the fidelity lookup is tried.
    if (!base_overlap.is_own_by(type) || instance_overrides(self))
        return Path::loop;
    // Inheriting is enough: TrainableQuantumKernel replaces the feature map but neither evaluate
    // nor _compute_overlap, so it takes this route.
    if (base_evaluate.is_own_by(type))
        return Path::overlap;
    find_fidelity_methods();
    if (fidelity_found && fid_evaluate.is_own_by(type) && fid_statevector.is_own_by(type) &&
        fid_measurement.is_own_by(type))
        return Path::fidelity;
    return Path::loop;
}

// Takes its own reference to each item, since the iterator may hold the only other one, and gives
// the loops indexed access without iterating the input again.
std::vector<nb::object> items_of(nb::handle data) {
    std::vector<nb::object> out;
    for (nb::handle v : data)
        out.push_back(nb::borrow(v));
    return out;
}

// numpy's default element type is float64, which is what the Gram routine writes straight into
// this buffer.
nb::object zeros(size_t rows, size_t cols) { return np.attr("zeros")(nb::make_tuple(rows, cols)); }

// The first circuit wins and later ones change nothing; a number passed to the constructor is kept
// and not compared with the circuit.
void fill_n_qubits(nb::handle self, nb::handle circuit) {
    if (LUMENOR_GET(self, "n_qubits").is_none())
        LUMENOR_SET(self, "n_qubits", LUMENOR_GET(circuit, "n_qubits"));
}

/// The loop of the definition: every entry from evaluate, rows outer.
nb::object matrix_by_entries(nb::handle self, const std::vector<nb::object> &xs,
                             const std::vector<nb::object> &ys) {
    nb::object K = zeros(xs.size(), ys.size());
    // Looked up on the instance, so an override on a subclass or on the object itself is the one
    // called.
    nb::object evaluate = LUMENOR_GET(self, "evaluate");
    for (size_t i = 0; i < xs.size(); ++i)
        for (size_t j = 0; j < ys.size(); ++j) {
            // Mirror entries are not shared: three points with Y omitted cost nine calls.
            nb::object v = evaluate(xs[i], ys[j]);
            nb::object index = nb::make_tuple(i, j);
            kit::check(PyObject_SetItem(K.ptr(), index.ptr(), v.ptr()));
        }
    return K;
}

// Chooses between the per-entry loop and the Gram route. The Gram route maps and simulates each
// point once, where the loop maps two points per entry, and it gives way to the loop when the
// states would take too much memory.
nb::object compute_matrix(nb::handle self, nb::handle X, nb::handle Y_arg) {
    // Only None counts as omitted. Passing X again as Y maps and simulates its points a second
    // time.
    const bool omitted = Y_arg.is_none();
    nb::handle Y = omitted ? X : Y_arg;
    // One length read at a time: a second `__len__` called while the first one's error is
    // set would turn that error into SystemError.
    const Py_ssize_t nx = kit::py_len(X);
    const Py_ssize_t ny = omitted ? nx : kit::py_len(Y);
    std::vector<nb::object> xs = items_of(X);
    std::vector<nb::object> ys = omitted ? xs : items_of(Y);
    Path path = matrix_path(self);
    // An input whose length disagrees with what it yields also goes to the loop, which sizes the
    // matrix by the items actually yielded.
    if (path == Path::loop || (Py_ssize_t) xs.size() != nx || (Py_ssize_t) ys.size() != ny)
        return matrix_by_entries(self, xs, ys);
    nb::object K = zeros(xs.size(), ys.size());
    // Returns before xs[0] or ys[0] is touched; the result keeps its shape, such as (0, 5).
    if (xs.empty() || ys.empty())
        return K;

    // Each point mapped once (X[0] and Y[0] first, as the first entry maps them), read and
    // simulated at once, so that no circuit outlives its own step.
    nb::object fm = LUMENOR_GET(self, "feature_map");
    nb::object c0 = fm(xs[0]);
    nb::object d0 = omitted ? nb::object() : fm(ys[0]);
    // Same order as evaluate: both first points are mapped before n_qubits is filled, so a feature
    // map that raises on either leaves it unset.
    if (path == Path::overlap)
        fill_n_qubits(self, c0);
    Program p0 = read_circuit(c0);
    std::optional<Program> q0;
    if (!omitted)
        q0 = read_circuit(d0);
    c0.reset();
    d0.reset();
    const int64_t w0 = (int64_t) p0.n_qubits;
    // A state of w0 qubits has 2^w0 amplitudes, so 3 qubits give 8. X's first circuit fixes this
    // size for the whole matrix.
    const size_t dim = size_t{1} << w0;
    const size_t ny_states = omitted ? 0 : ys.size();
    // Multiplied as doubles because the product could overflow an integer. With 16-byte
    // amplitudes, 64 points on 20 qubits come to exactly 2^30 bytes and stay on the Gram route; 65
    // points go over.
    const double bytes = double(xs.size() + ny_states) * double(dim) * sizeof(cplx);
    // The loop starts afresh, so the first points are mapped again.
    if (bytes > max_gram_state_bytes)
        return matrix_by_entries(self, xs, ys);
    // One contiguous block per side, with point i starting at i * dim. sy stays empty when Y is
    // omitted, because sx then serves as both sides.
    std::vector<cplx> sx(xs.size() * dim), sy(ny_states * dim);
    auto x_state = [&](size_t i) { return std::span<cplx>(sx.data() + i * dim, dim); };
    auto y_state = [&](size_t j) { return std::span<cplx>(sy.data() + j * dim, dim); };
    // Y's slots were sized from X's first circuit, so the widths must agree before anything is
    // simulated into them.
    if (q0)
        check_same_width(w0, (int64_t) q0->n_qubits);
    simulate_into(p0, x_state(0));
    if (q0)
        simulate_into(*q0, y_state(0));
    // Starts at 1 because point 0 was simulated above. The width check precedes each simulation,
    // since a slot holds exactly dim amplitudes.
    for (size_t i = 1; i < xs.size(); ++i) {
        Program p = read_circuit(fm(xs[i]));
        check_same_width((int64_t) p.n_qubits, w0);
        simulate_into(p, x_state(i));
    }
    for (size_t j = 1; j < ny_states; ++j) {
        Program p = read_circuit(fm(ys[j]));
        check_same_width(w0, (int64_t) p.n_qubits);
        simulate_into(p, y_state(j));
    }
    // Obtained while the interpreter lock is still held, because K is a Python object; the
    // unlocked block then uses only raw pointers and sizes.
    WritableDoubles out(K);
    {
        // Large matrices spread their rows over a few threads (each row is summed exactly as
        // on one thread, so the values do not depend on the split).
        kit::Unlocked unlocked;
        // Matrix entries times amplitudes per state. 128 points on 10 qubits give 128 * 128 * 1024
        // = 2^24 and just reach the threshold; 127 points stay on one thread.
        const double work =
            double(xs.size()) * double(omitted ? xs.size() : ys.size()) * double(dim);
        // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
        const unsigned threads =
            work >= double(1 << 24)
                ? std::min(4u, std::max(1u, std::thread::hardware_concurrency()))
                : 1u;
        core::ThreadedFor policy(threads, 8);
        if (omitted)
            core::kernels::fidelity_gram(sx.data(), xs.size(), sx.data(), xs.size(), dim,
                                         out.data(), true, policy, core::HypotSquare{});
        else
            core::kernels::fidelity_gram(sx.data(), xs.size(), sy.data(), ys.size(), dim,
                                         out.data(), false, policy, core::HypotSquare{});
    }
    return K;
}

// Maps both points, fills n_qubits if it is still None, then squares the overlap's modulus.
// matrix_by_entries reaches it through the instance's evaluate attribute.
nb::object evaluate(nb::handle self, nb::handle x1, nb::handle x2) {
    nb::object fm = LUMENOR_GET(self, "feature_map");
    nb::object c1 = fm(x1);
    nb::object c2 = fm(x2);
    fill_n_qubits(self, c1);
    nb::object overlap;
    // With nothing overridden, this does the same work as the base _compute_overlap without a
    // Python call. Otherwise the attribute call lets the replacement run.
    if (base_overlap.is_own_by((PyObject *) Py_TYPE(self.ptr())) && !instance_overrides(self))
        overlap = py_complex(circuit_overlap(c1, c2));
    else
        overlap = self.attr("_compute_overlap")(c1, c2);
    return modulus_squared(overlap);
}

// ---------------------------------------------------------------------------------------------
// Kernel-matrix functions

nb::object kernel_alignment(nb::handle K1, nb::handle K2) {
    nb::object inner = np.attr("sum")(nb::handle(K1) * nb::handle(K2));
    nb::object norm1 = np.attr("linalg").attr("norm")(K1);
    nb::object norm2 = np.attr("linalg").attr("norm")(K2);
    nb::object zero = nb::int_(0);
    // Tested before dividing, so an all-zero matrix scores 0.0 instead of 0/0. A NaN norm is not
    // equal to 0 and carries through to the result.
    if (kit::check(PyObject_RichCompareBool(norm1.ptr(), zero.ptr(), Py_EQ)) ||
        kit::check(PyObject_RichCompareBool(norm2.ptr(), zero.ptr(), Py_EQ)))
        return nb::float_(0.0);
    return inner / (norm1 * norm2);
}

// Entry (i, j) of T is y[i] * y[j], so with ±1 labels it is 1 for the same class and -1 otherwise.
// For y = (1, -1) and K the 2×2 identity, the inner product is 2 and the norms are √2 and 2,
// giving about 0.707.
nb::object kernel_target_alignment(nb::handle K, nb::handle y) {
    nb::object col = np.attr("array")(y).attr("reshape")(-1, 1);
    nb::object T =
        nb::steal(kit::check(PyNumber_MatrixMultiply(col.ptr(), LUMENOR_GET(col, "T").ptr())));
    return kernel_alignment(K, T);
}

nb::object normalize_kernel(nb::handle K) {
    nb::object diag = np.attr("diag")(K);
    nb::object diag_sqrt = np.attr("sqrt")(np.attr("outer")(diag, diag));
    nb::object is_zero =
        nb::steal(kit::check(PyObject_RichCompare(diag_sqrt.ptr(), nb::int_(0).ptr(), Py_EQ)));
    // Zeros become 1 before the division, so those entries are divided by 1. Elsewhere a diagonal
    // of (4, 9) gives √36 = 6, and an off-diagonal 3 becomes 0.5.
    diag_sqrt = np.attr("where")(is_zero, 1, diag_sqrt);
    return nb::steal(kit::check(PyNumber_TrueDivide(K.ptr(), diag_sqrt.ptr())));
}

nb::object center_kernel(nb::handle K) {
    // Takes the size from the rows alone; a K that is not square fails in the matrix product
    // K·one_n.
    nb::object n = nb::steal(kit::check(PySequence_GetItem(LUMENOR_GET(K, "shape").ptr(), 0)));
    nb::object one_n = np.attr("ones")(nb::make_tuple(n, n)) / n;
    auto mm = [](nb::handle a, nb::handle b) {
        return nb::steal(kit::check(PyNumber_MatrixMultiply(a.ptr(), b.ptr())));
    };
    nb::object left = mm(one_n, K);
    // Expands H·K·H into K - 1K - K1 + 1K1, reusing left for the last term. The 2×2 identity
    // becomes 0.5 on the diagonal and -0.5 off it, so rows and columns sum to 0.
    return ((nb::handle(K) - left) - mm(K, one_n)) + mm(left, one_n);
}

nb::object create_default_kernel(kit::Int<"n_features"> n_features,
                                 kit::Int<"n_qubits", kit::none> n_qubits) {
    // n_qubits, when given, replaces n_features altogether: it becomes both the size of the
    // feature map and the kernel's n_qubits.
    nb::object nq = n_qubits.is_none() ? n_features.object : n_qubits.object;
    nb::object fm =
        kit::function<false>("feature_map", "create_default_kernel.<locals>.feature_map",
                             kit::module_path, [nq](kit::Any<"x"> x) {
                                 // The closure holds its own reference to nq and builds a new
                                 // ZZFeatureMap for each point it encodes.
                                 nb::object map =
                                     nb::handle(zz_feature_map)("n_features"_a = nq, "reps"_a = 2);
                                 return map.attr("encode")(x.object);
                             });
    return nb::handle(quantum_kernel_cls)(fm, nq);
}

}  // namespace lumenor::kernels

using namespace lumenor::kernels;

LUMENOR_MODULE(m) {
    m.doc() = "The base quantum kernel and kernel-matrix functions.";
    np = kit::import_cached("numpy");
    load_core_model();
    zz_feature_map = kit::import_cached("lumenor.embeddings", "ZZFeatureMap");

    nb::object cls =
        kit::ClassBuilder(m, "QuantumKernel")
            .doc("Quantum kernel for computing similarity between data points.\n\n"
                 "    QuantumKernel(feature_map, n_qubits=None)\n\n"
                 "k(x, y) = |⟨ψ(x)|ψ(y)⟩|², where ψ(x) is the state that the circuit "
                 "feature_map(x)\n"
                 "prepares from |0…0⟩, simulated exactly. n_qubits, when None, is taken from the "
                 "first\n"
                 "circuit evaluated.")
            .def("__init__",
                 [](nb::handle self, kit::Any<"feature_map"> feature_map,
                    kit::Int<"n_qubits", kit::none> n_qubits) {
                     LUMENOR_SET(self, "feature_map", feature_map.object);
                     LUMENOR_SET(self, "n_qubits", n_qubits.object);
                     LUMENOR_SET(self, "_kernel_cache", nb::dict());
                 })
            .def(
                "evaluate",
                [](nb::handle self, kit::Any<"x1"> x1, kit::Any<"x2"> x2) {
                    return evaluate(self, x1, x2);
                },
                kit::plain, "The kernel value |overlap|² of two data points.")
            .def(
                "compute_matrix",
                [](nb::handle self, kit::Any<"X"> X, kit::Any<"Y", kit::none> Y) {
                    return compute_matrix(self, X, Y);
                },
                kit::plain,
                "The len(X) × len(Y) kernel matrix (Y defaults to X). The library's own kernels "
                "map every\n"
                "point once and fill the matrix from the Gram matrix of the states; a subclass "
                "that\n"
                "overrides evaluate or _compute_overlap gets one evaluate call per entry.")
            .def(
                "_compute_overlap",
                [](nb::handle, kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2) {
                    return py_complex(circuit_overlap(c1, c2));
                },
                kit::plain, "⟨ψ1|ψ2⟩ of the two circuits' states, a complex number.")
            .finish();
    quantum_kernel_cls = cls.ptr();
    // Read from the finished class, since the methods do not exist on it earlier.
    base_evaluate = kit::OwnMethod(cls, "evaluate");
    base_overlap = kit::OwnMethod(cls, "_compute_overlap");
    cls.release();

    kit::def(
        m, "compute_kernel_matrix",
        [](kit::Any<"X"> X, kit::Any<"feature_map"> fm, kit::Any<"Y", kit::none> Y) {
            // Each call makes a new kernel with n_qubits None, so nothing carries over between
            // calls.
            nb::object kernel = nb::handle(quantum_kernel_cls)(fm.object);
            return kernel.attr("compute_matrix")(X.object, Y.object);
        },
        kit::plain, "QuantumKernel(feature_map).compute_matrix(X, Y) in one call.");
    kit::def(
        m, "kernel_alignment",
        [](kit::Any<"K1"> K1, kit::Any<"K2"> K2) { return kernel_alignment(K1, K2); }, kit::plain,
        "⟨K1, K2⟩_F / (‖K1‖_F ‖K2‖_F); 0.0 when either norm is 0.");
    kit::def(
        m, "kernel_target_alignment",
        [](kit::Any<"K"> K, kit::Any<"y"> y) { return kernel_target_alignment(K, y); }, kit::plain,
        "The alignment of K with the label matrix y·yᵀ.");
    // numpy's default is the population variance: the sum of squared deviations is divided by the
    // number of entries.
    kit::def(
        m, "compute_kernel_variance", [](kit::Any<"K"> K) { return np.attr("var")(K.object); },
        kit::plain, "The variance of all entries of K.");
    kit::def(
        m, "normalize_kernel", [](kit::Any<"K"> K) { return normalize_kernel(K); }, kit::plain,
        "K[i, j] / √(K[i, i]·K[j, j]); entries whose denominator is 0 are kept.");
    kit::def(
        m, "center_kernel", [](kit::Any<"K"> K) { return center_kernel(K); }, kit::plain,
        "H·K·H with H the identity minus the matrix of 1/n.");
    kit::def(m, "create_default_kernel", &create_default_kernel, kit::plain,
             "A QuantumKernel on ZZFeatureMap(n_qubits, reps=2); n_qubits defaults to n_features.");
}
