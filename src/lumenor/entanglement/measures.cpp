// Entanglement measures of bipartite states held as numpy arrays: partial transpose and
// partial trace, negativity, entropy of entanglement, two-qubit concurrence and entanglement
// of formation, and EntanglementMeasure, which evaluates every measure that applies.
#include "split.hpp"

#include "lumenor/core/bipartite.hpp"
#include "lumenor/core/eigen_general.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::entanglement {

using domain::cplx;

// Set once by the module initialiser, before a function here can be called. A handle owns no
// reference; the module attribute np assigned next to it holds one. The code below reads this
// handle, so rebinding the attribute from Python does not redirect these calls.
nb::handle np;
nb::handle own_partial_trace;  ///< this module's partial_trace, to spot a replaced one

/// The first two extents of an array with at least two axes, or numpy's IndexError for a
/// two-index element access of a lower-dimensional array.
std::pair<size_t, size_t> matrix_extents(nb::handle arr) {
    const int64_t ndim = kit::convert::int64(arr.attr("ndim"));
    if (ndim < 2)
        kit::raise(PyExc_IndexError, "too many indices for array: array is " +
                                         std::to_string(ndim) + "-dimensional, but 2 were indexed");
    // Extents past the second are ignored here: partial_transpose accepts extra axes, while
    // partial_trace rejects them itself later on.
    nb::object shape = arr.attr("shape");
    return {(size_t) kit::convert::int64(nb::object(shape[0])),
            (size_t) kit::convert::int64(nb::object(shape[1]))};
}

// Requires da and db to be positive, which both callers ensure by returning early. The da·db block
// may be smaller than the array but must fit both axes; axis 0 is tested first, so it is the one
// reported when both are too short.
void check_block(int64_t da, int64_t db, std::pair<size_t, size_t> extents) {
    const size_t most = std::max(extents.first, extents.second);
    // A factor already larger than the longer axis cannot fit, so the product is replaced by most
    // + 1 instead of being computed, which could wrap around size_t. With extents 4 × 4, da = 2
    // and db = 3 give 6 and fail on axis 0, while da = 10^18 gives 5 and fails the same way.
    const size_t n = size_t(da) > most || size_t(db) > most ? most + 1 : size_t(da) * size_t(db);
    if (n > extents.first)
        domain::raise_out_of_bounds(extents.first, 0, extents.first);
    if (n > extents.second)
        domain::raise_out_of_bounds(extents.second, 1, extents.second);
}

// An opaque element of N bytes. The transpose moves elements without doing arithmetic on them, so
// one instantiation per size serves every type of that size, for example complex128 and any other
// 16-byte element.
template <size_t N>
struct Blob {
    std::byte bytes[N];
};

// ---------------------------------------------------------------------------------------------
// Partial transpose and partial trace

nb::object partial_transpose(nb::handle state, int64_t da, int64_t db, int64_t subsystem) {
    nb::object arr = np.attr("asarray")(state);
    // Starting from zeros matters twice: entries outside the da·db block are never written and
    // stay zero, and an empty block returns this array as it is.
    nb::object out = np.attr("zeros")(arr.attr("shape"), "dtype"_a = arr.attr("dtype"));
    // Must come before the extent checks: check_block needs positive factors, and with an empty
    // block even a one-dimensional state is accepted.
    if (da <= 0 || db <= 0)
        return out;
    const auto ext = matrix_extents(arr);
    check_block(da, db, ext);
    const size_t n = size_t(da) * size_t(db);
    const bool transpose_a = subsystem == 0;
    const int64_t ndim = kit::convert::int64(arr.attr("ndim"));
    // Object elements are counted references. Copying their bytes would duplicate pointers without
    // raising the counts, so such arrays take the numpy indexing route below.
    const bool has_object = nb::cast<bool>(arr.attr("dtype").attr("hasobject"));
    if (ndim == 2 && !has_object) {
        // The kernel walks rows with a fixed stride of ext.second elements, so a strided, sliced
        // or Fortran-ordered input must first be made C-contiguous. The output from np.zeros
        // already is.
        nb::object src = np.attr("ascontiguousarray")(arr);
        auto s = nb::cast<nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu>>(src);
        auto d = nb::cast<nb::ndarray<nb::c_contig, nb::device::cpu>>(out);
        const size_t item = s.itemsize();
        const void *sp = s.data();
        void *dp = d.data();
        const size_t lds = ext.second, ldd = ext.second;
        // Turns the run-time element size into a compile-time one. The full column count is passed
        // as the row stride on both sides, so a block smaller than the array still addresses the
        // right rows.
        auto run = [&]<size_t N>() {
            core::bipartite::partial_transpose(static_cast<const Blob<N> *>(sp), lds,
                                               static_cast<Blob<N> *>(dp), ldd, size_t(da),
                                               size_t(db), transpose_a);
        };
        switch (item) {
        case 1:
            run.template operator()<1>();
            return out;
        case 2:
            run.template operator()<2>();
            return out;
        case 4:
            run.template operator()<4>();
            return out;
        case 8:
            run.template operator()<8>();
            return out;
        case 16:
            run.template operator()<16>();
            return out;
        case 32:
            run.template operator()<32>();
            return out;
        // Sizes without a case fall through to the numpy route, which gives the same result for
        // any element size.
        default:
            break;
        }
    }
    // Any other element type (objects, or extra axes): permute the block's rows with numpy.
    nb::object perm_arr = np.attr("empty")(n * n, "dtype"_a = "int64");
    {
        auto p = nb::cast<nb::ndarray<int64_t, nb::c_contig, nb::device::cpu>>(perm_arr);
        // The kernel is run on the numbers 0 to n² − 1 in place of the data. Afterwards
        // permuted[x] is the flat position in the source block of the element that belongs at
        // position x of the result, which is the form numpy's integer indexing needs.
        std::vector<int64_t> idx(n * n);
        for (size_t x = 0; x < n * n; ++x)
            idx[x] = int64_t(x);
        std::vector<int64_t> permuted(n * n);
        core::bipartite::partial_transpose(idx.data(), n, permuted.data(), n, size_t(da),
                                           size_t(db), transpose_a);
        std::memcpy(p.data(), permuted.data(), n * n * sizeof(int64_t));
    }
    nb::object block_index =
        nb::make_tuple(nb::slice(nb::int_(0), nb::int_((Py_ssize_t) n), nb::none()),
                       nb::slice(nb::int_(0), nb::int_((Py_ssize_t) n), nb::none()));
    nb::object block = arr[block_index];
    // Axes after the first two travel along untouched: the block is flattened to (n²,) + rest, and
    // each index then picks a whole trailing sub-array.
    nb::tuple rest =
        nb::borrow<nb::tuple>(block.attr("shape")[nb::slice(nb::int_(2), nb::none(), nb::none())]);
    nb::object flat = block.attr("reshape")(nb::make_tuple((Py_ssize_t) (n * n)) + rest);
    nb::object taken = flat[perm_arr];
    // Assigns through the slice, so numpy handles the element copies and reference counts, and the
    // area outside the block keeps its zeros.
    out[block_index] = taken.attr("reshape")(nb::make_tuple((Py_ssize_t) n, (Py_ssize_t) n) + rest);
    return out;
}

nb::object partial_trace(nb::handle state, int64_t da, int64_t db, int64_t keep) {
    const bool keep_a = keep == 0;
    const int64_t side = keep_a ? da : db;
    // Just the kept side must be non-negative. With keep = 0, da = 2 and db = -3 return a 2 × 2
    // zero matrix, while da = -1 raises.
    if (side < 0)
        kit::raise_value_error("negative dimensions are not allowed");
    if (da <= 0 || db <= 0)
        return np.attr("zeros")(nb::make_tuple(side, side), "dtype"_a = "complex128");
    nb::object arr = np.attr("asarray")(state);
    const auto ext = matrix_extents(arr);
    check_block(da, db, ext);
    // With a third axis each summed element would itself be an array, which a complex scalar
    // cannot hold. The test follows check_block, so a block that does not fit is reported first.
    if (kit::convert::int64(arr.attr("ndim")) > 2)
        kit::raise_value_error("setting an array element with a sequence.");
    auto v = domain::complex_view(arr);
    auto out = domain::new_array<cplx>({size_t(side), size_t(side)}, "complex128");
    // v.cols is the row stride rather than da·db, since the array may be wider than the block
    // being traced.
    core::bipartite::partial_trace(v.data, v.cols, size_t(da), size_t(db), keep_a, out.data);
    return out.array;
}

// ---------------------------------------------------------------------------------------------
// Measures

double negativity(nb::handle state, nb::handle subsystem) {
    // Dimension 8 splits as 2 × 4. Dimension 10 gives 3 × 3 = 9, which does not match, and raises.
    auto [da, db] = split_dimension(first_extent(state));
    // Looked up on the module at call time, so a replacement installed from Python is used. The
    // subsystem goes on as the Python object it came as.
    nb::object pt = kit::this_module().attr("partial_transpose")(state, da, db, subsystem);
    // The partial transpose of a Hermitian matrix is Hermitian, so the symmetric solver applies
    // and the eigenvalues are real. The conversion guarantees the contiguous doubles that the
    // typed view below requires.
    nb::object ev = np.attr("ascontiguousarray")(linalg("eigvalsh")(pt), "dtype"_a = "float64");
    auto e = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(ev);
    double norm = 0;
    for (size_t i = 0; i < e.size(); ++i)
        norm += std::abs(e.data()[i]);
    // For a Hermitian matrix the trace norm is the sum of absolute eigenvalues. A Bell state gives
    // ½, ½, ½, −½, so the norm is 2 and the result 0.5; a product state gives norm 1 and 0. This
    // assumes unit trace, and as nothing is clipped, rounding may leave a tiny negative value.
    return (norm - 1) / 2;
}

double entropy_bits(nb::handle reduced) {
    nb::object ev =
        np.attr("ascontiguousarray")(linalg("eigvalsh")(reduced), "dtype"_a = "float64");
    auto e = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(ev);
    double s = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        const double l = e.data()[i];
        // Skips zeros, whose logarithm is infinite, and the small negative eigenvalues that
        // rounding produces. Eigenvalues ½ and ½ add up to 1 bit; 1 and 0 give 0.
        if (l > 1e-10)
            s -= l * std::log2(l);
    }
    return s + 0.0;
}

/// From this many complex products up (32 x 32 x 32: ten qubits), Ψ Ψ† goes to BLAS.
constexpr size_t blas_gram_from = size_t(1) << 15;

double entropy_of_entanglement(nb::handle state) {
    const bool vector = kit::convert::int64(state.attr("ndim")) == 1;
    auto [da, db] = split_dimension(first_extent(state));
    nb::handle m = kit::this_module();
    // The shortcut bypasses partial_trace, so it is taken while the module still holds the
    // original function. If someone has replaced it, the general route below calls the
    // replacement.
    if (vector && is_own(m, "partial_trace", own_partial_trace)) {
        // The reduced state of a pure state straight from its amplitudes: Ψ Ψ†.
        auto v = domain::complex_view(state);
        // Counts the da²·db products of the plain loop. Dimension 256 splits as 16 × 16 and needs
        // 4096, so it stays with the loop.
        if (size_t(da) * size_t(da) * size_t(db) >= blas_gram_from) {
            // Large: the product by BLAS (numpy's matmul), several times the plain loop's speed.
            nb::object amps = v.array.attr("reshape")(da, db);
            // In row-major order amplitude a·db + b lands at row a, column b. Multiplying by the
            // conjugate transpose therefore sums over b, which traces B out and leaves a da × da
            // matrix.
            return entropy_bits(np.attr("matmul")(amps, amps.attr("conj")().attr("T")));
        }
        auto out = domain::new_array<cplx>({size_t(da), size_t(da)}, "complex128");
        core::bipartite::reduced_state_of_vector(v.data, size_t(da), size_t(db), out.data);
        return entropy_bits(out.array);
    }
    nb::object rho = vector ? np.attr("outer")(state, state.attr("conj")()) : nb::borrow(state);
    // A is the smaller side, since da = ⌊√dim⌋ ≤ db. For a pure state both reduced states share
    // their non-zero eigenvalues, so choosing A costs no information and keeps the eigenproblem
    // small.
    nb::object reduced = m.attr("partial_trace")(rho, da, db, "keep"_a = 0);
    return entropy_bits(reduced);
}

double concurrence(nb::handle state) {
    nb::object shape = state.attr("shape");
    // A length-4 state vector has shape (4,) and is rejected as well; callers must pass its
    // density matrix.
    if (!shape.equal(nb::make_tuple(4, 4)))
        kit::raise_value_error("Concurrence requires a 4x4 two-qubit density matrix");
    auto v = domain::complex_view(state);
    const cplx *r = v.data;
    // ρ̃ = (σy⊗σy) ρ* (σy⊗σy): σy⊗σy is the anti-diagonal (−1, 1, 1, −1), so
    // ρ̃[i][j] = s_i s_j conj(ρ[3−i][3−j]).
    static constexpr double sign[4] = {-1, 1, 1, -1};
    // R has to start at zero because the product loop accumulates into it.
    std::array<cplx, 16> tilde{}, R{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            tilde[i * 4 + j] = sign[i] * sign[j] * std::conj(r[(3 - i) * 4 + (3 - j)]);
    // R = ρ·ρ̃. A product of two Hermitian matrices is in general not Hermitian, hence the general
    // eigenvalue solver below instead of eigvalsh.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j)
                R[i * 4 + j] += r[i * 4 + k] * tilde[k * 4 + j];
    // Checked on the product, so a non-finite input and an overflow in the multiplication are both
    // caught before the solver runs.
    for (const cplx &x : R)
        if (!std::isfinite(x.real()) || !std::isfinite(x.imag()))
            kit::raise(kit::import_cached("numpy.linalg", "LinAlgError"),
                       "Array must not contain infs or NaNs");
    auto ev = core::eigvals_general(R.data(), 4);
    std::array<double, 4> l{};
    // For a density matrix the exact eigenvalues are real and non-negative. Rounding can add a
    // small imaginary part or push a zero below zero, so the real part is taken and clamped before
    // the root.
    for (int i = 0; i < 4; ++i)
        l[i] = std::sqrt(std::max(ev[i].real(), 0.0));
    // The formula subtracts the three smaller roots from the largest, and the solver's order is
    // not relied on.
    std::sort(l.begin(), l.end(), std::greater<>());
    // A Bell state has roots 1, 0, 0, 0 and concurrence 1. The maximally mixed state has R = I/16
    // and four roots of ¼, giving ¼ − ¾ = −½, which is reported as 0.
    const double c = l[0] - l[1] - l[2] - l[3];
    return c > 0 ? c : 0.0;
}

double entanglement_of_formation(nb::handle state) {
    const double c = kit::convert::real(kit::this_module().attr("concurrence")(state));
    if (c == 0)
        return 0.0;
    const double x = (1 + std::sqrt(1 - c * c)) / 2;
    // For a very small C, 1 − C² rounds to 1 and x becomes exactly 1. The second term would then
    // be 0 · log2(0), a NaN, instead of the limit 0.
    if (x == 0 || x == 1)
        return 0.0;
    // C = 0.6 gives √0.64 = 0.8, x = 0.9 and about 0.469 bits; C = 1 gives x = ½ and 1 bit.
    return -x * std::log2(x) - (1 - x) * std::log2(1 - x);
}

// ---------------------------------------------------------------------------------------------
// EntanglementMeasure

void measure_init(nb::handle self, nb::handle state) {
    nb::object stored = nb::borrow(state);
    // A vector becomes |ψ⟩⟨ψ|, so the methods can count on a matrix: concurrence wants shape 4 × 4
    // and the purity sum needs two indices. Other input is passed on as the caller's own object.
    if (kit::convert::int64(state.attr("ndim")) == 1)
        stored = np.attr("outer")(state, state.attr("conj")());
    LUMENOR_SET(self, "state", stored);
    LUMENOR_SET(self, "dim", nb::object(stored.attr("shape")[0]));
}

nb::dict compute_all_measures(nb::handle self) {
    nb::handle m = kit::this_module();
    nb::object state = LUMENOR_GET(self, "state");
    nb::dict out;
    if (nb::object(LUMENOR_GET(self, "dim")).equal(nb::int_(4))) {
        // The two measures stand or fall together: if the second raises after the first succeeded,
        // both become None. The later blocks have their own handlers, so a failure here does not
        // stop them.
        try {
            out["concurrence"] = m.attr("concurrence")(state);
            out["entanglement_of_formation"] = m.attr("entanglement_of_formation")(state);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            out["concurrence"] = nb::none();
            out["entanglement_of_formation"] = nb::none();
        }
    }
    try {
        out["negativity"] = m.attr("negativity")(state);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        out["negativity"] = nb::none();
    }
    try {
        // tr(ρ²) as Σ ρ_ij ρ_ji, without forming the matrix product. It is 1 for a pure state;
        // weights 0.995 and 0.005 on two orthogonal states give 0.99005, which still passes the
        // test below.
        nb::object purity = np.attr("einsum")("ij,ji->", state, state).attr("real");
        // The reduced state's entropy measures entanglement for pure states, so mixed ones get
        // None. A NaN purity compares false and ends there too.
        if (py_gt(purity, nb::float_(0.99)))
            out["entropy_of_entanglement"] = m.attr("entropy_of_entanglement")(state);
        else
            out["entropy_of_entanglement"] = nb::none();
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        out["entropy_of_entanglement"] = nb::none();
    }
    return out;
}

bool measure_is_entangled(nb::handle self, double threshold) {
    try {
        // Uses negativity's default subsystem. The conversion to a double is inside the try as
        // well, so an unconvertible result from a replaced function also answers false.
        nb::object n = kit::this_module().attr("negativity")(LUMENOR_GET(self, "state"));
        return kit::convert::real(n) > threshold;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        return false;
    }
}

}  // namespace lumenor::entanglement

using namespace lumenor::entanglement;

LUMENOR_MODULE(m) {
    m.doc() = "Entanglement measures of bipartite states given as numpy arrays.";
    np = kit::import_cached("numpy");
    m.attr("np") = np;
    m.attr("sqrtm") = kit::import_cached("scipy.linalg", "sqrtm");
    m.attr("logm") = kit::import_cached("scipy.linalg", "logm");

    kit::def(
        m, "concurrence", [](kit::Any<"state"> state) { return concurrence(state.object); },
        kit::plain,
        "Two-qubit concurrence max(0, λ1 − λ2 − λ3 − λ4) of a 4×4 density matrix, the λ the\n"
        "square roots of the eigenvalues of ρ·(σy⊗σy)·ρ*·(σy⊗σy) in decreasing order.");
    kit::def(
        m, "negativity",
        [](kit::Any<"state"> state, kit::Int<"subsystem", 0> subsystem) {
            return negativity(state.object, subsystem.object);
        },
        kit::plain, "(‖ρ^Γ‖₁ − 1)/2 of a density matrix split as ⌊√dim⌋ × dim//⌊√dim⌋.");
    kit::def(
        m, "partial_transpose",
        [](kit::Any<"state"> state, kit::Int<"dim_a"> da, kit::Int<"dim_b"> db,
           kit::Int<"subsystem", 0> subsystem) {
            return partial_transpose(state.object, da.clamped(), db.clamped(), subsystem.clamped());
        },
        kit::plain,
        "A new array, of the state's shape and element type, with A's indices exchanged\n"
        "(subsystem 0) or B's (any other value).");
    kit::def(
        m, "entropy_of_entanglement",
        [](kit::Any<"state"> state) { return entropy_of_entanglement(state.object); }, kit::plain,
        "The von Neumann entropy in bits of the reduced state of A (a vector or a density "
        "matrix).");
    // release() gives up ownership without dropping the reference, so the function object is never
    // freed. Its address thus cannot be reused by another object, and the pointer comparison in
    // is_own stays meaningful after the attribute is rebound.
    own_partial_trace =
        kit::def(
            m, "partial_trace",
            [](kit::Any<"state"> state, kit::Int<"dim_a"> da, kit::Int<"dim_b"> db,
               kit::Int<"keep", 0> keep) {
                return partial_trace(state.object, da.clamped(), db.clamped(), keep.clamped());
            },
            kit::plain,
            "The complex reduced state of A (keep 0, B traced out) or of B (any other value).")
            .release();
    kit::def(
        m, "entanglement_of_formation",
        [](kit::Any<"state"> state) { return entanglement_of_formation(state.object); }, kit::plain,
        "The binary entropy of (1 + √(1 − C²))/2, C the concurrence.");

    kit::ClassBuilder(m, "EntanglementMeasure")
        .doc("Every entanglement measure that applies to one state.\n\n    "
             "EntanglementMeasure(state)")
        .def("__init__",
             [](nb::handle self, kit::Any<"state"> state) { measure_init(self, state.object); })
        .def(
            "compute_all_measures", [](nb::handle self) { return compute_all_measures(self); },
            kit::plain,
            "concurrence and entanglement_of_formation (4×4 only), negativity and, for a purity\n"
            "above 0.99, entropy_of_entanglement; None for a measure that fails.")
        .def(
            "is_entangled",
            [](nb::handle self, kit::Float<"threshold", 1e-6> threshold) {
                return measure_is_entangled(self, threshold.value);
            },
            kit::plain,
            "Whether the negativity exceeds threshold (False when it cannot be computed).")
        .finish();
}
