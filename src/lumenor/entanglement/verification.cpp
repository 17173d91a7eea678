// Closeness of states to the Bell, GHZ and W states: the Uhlmann fidelity, the all-X parity
// of GHZ states, the evenness of W populations, and EntanglementVerifier, which runs every
// applicable check and names the best match.
#include "split.hpp"

#include "lumenor/core/bipartite.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::entanglement {

using domain::cplx;

// Must be set by the module initialiser before the functions below run, since nearly all of them
// reach numpy through it.
nb::handle np;
// The module's original _matrix_sqrt. state_fidelity compares the current attribute with it to
// decide whether its shortcuts may be used.
nb::handle own_matrix_sqrt;

// The order is shared: index i here is row i of the table in bell_vector, and it also decides
// which name wins when fidelities tie.
constexpr const char *bell_names[4] = {"phi_plus", "phi_minus", "psi_plus", "psi_minus"};

int64_t ndim_of(nb::handle a) { return kit::convert::int64(a.attr("ndim")); }

nb::object as_density(nb::handle state) {
    // A one-dimensional state becomes |ψ⟩⟨ψ|; anything else is returned as the same object,
    // unchecked.
    if (ndim_of(state) == 1)
        return np.attr("outer")(state, state.attr("conj")());
    return nb::borrow(state);
}

nb::object matrix_sqrt(nb::handle matrix) {
    nb::tuple wv = nb::borrow<nb::tuple>(linalg("eigh")(matrix));
    // Rounding can leave a zero eigenvalue slightly negative, and its root would be NaN.
    nb::object w = np.attr("maximum")(wv[0], 0);
    nb::object V = wv[1];
    // Broadcasting multiplies column k of V by √w_k, which is V·diag(√w) without building the
    // diagonal matrix.
    nb::object scaled = V * np.attr("sqrt")(w);
    return np.attr("matmul")(scaled, V.attr("conj")().attr("T"));
}

// Absorbs rounding overshoot such as 1.0000000000000002. A NaN fails both comparisons and is
// passed through, so a broken computation stays visible.
double clip01(double f) {
    if (f < 0)
        f = 0.0;
    if (f > 1)
        f = 1.0;
    return f;
}

/// Σ √max(λ, 0) of a Hermitian matrix's eigenvalues (the lower triangle is read).
double trace_sqrt(nb::handle m) {
    nb::object ev = np.attr("ascontiguousarray")(linalg("eigvalsh")(m), "dtype"_a = "float64");
    auto e = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(ev);
    double s = 0;
    for (size_t i = 0; i < e.size(); ++i)
        s += std::sqrt(std::max(e.data()[i], 0.0));
    return s;
}

// Expects a square matrix; state_fidelity has compared the extents before calling. The test is
// needed because the fast eigenvalue routes read one triangle and would silently ignore a
// differing other half.
bool hermitian(const domain::ComplexView &v) {
    const size_t d = v.rows, ld = v.cols, total = v.rows * v.cols;
    double scale = 0;
    for (size_t x = 0; x < total; ++x)
        scale = std::max(scale, std::max(std::abs(v.data[x].real()), std::abs(v.data[x].imag())));
    // The tolerance follows the largest real or imaginary component: 0.5 allows a deviation of
    // 5e-14. A zero matrix falls back to a scale of 1.
    const double tol = 1e-13 * (scale > 0 ? scale : 1.0);
    // Tiles of the lower triangle against the matching tiles of the upper one, for the cache.
    constexpr size_t tile = 64;
    for (size_t bi = 0; bi < d; bi += tile)
        for (size_t bj = 0; bj <= bi; bj += tile)
            for (size_t i = bi; i < std::min(d, bi + tile); ++i)
                for (size_t j = bj; j < std::min(i + 1, bj + tile); ++j) {
                    const cplx a = v.data[i * ld + j], b = v.data[j * ld + i];
                    // Hermitian means b = conj(a), so real parts must agree and imaginary parts
                    // must cancel. On the diagonal a and b are the same element, and the second
                    // test bounds twice its imaginary part.
                    if (std::abs(a.real() - b.real()) > tol || std::abs(a.imag() + b.imag()) > tol)
                        return false;
                }
    return true;
}

/// tr √(√ρ₁ ρ₂ √ρ₁) for a positive definite ρ₁ (its lower triangle read), without √ρ₁: with
/// ρ₁ = L L† (Cholesky), L = √ρ₁ U for a unitary U, so L† ρ₂ L = U† (√ρ₁ ρ₂ √ρ₁) U has the same
/// eigenvalues. LAPACK's generalized eigensolver of the pair (ρ₂, ρ₁) of type ρ₂ρ₁x = λx
/// (?sygvd/?hegvd) forms exactly that matrix and its eigenvalues: a Cholesky factorisation and a
/// two-sided triangular product in place of a full eigen-decomposition with vectors and two
/// matrix products. Nothing when ρ₁ is not positive definite (or the solver fails): the
/// eigen-decomposition route then keeps its positive part.
std::optional<double> trace_sqrt_by_cholesky(nb::handle a1, nb::handle a2,
                                             const domain::ComplexView &v1,
                                             const domain::ComplexView &v2) {
    // Decided by element type, not by values. One complex operand is enough to need the complex
    // driver; two real ones use the cheaper real arithmetic.
    const bool complex_input =
        kit::truthy(np.attr("iscomplexobj")(a1)) || kit::truthy(np.attr("iscomplexobj")(a2));
    const size_t d = v1.rows;
    if (d == 0)
        return std::nullopt;
    nb::handle lapack = kit::import_cached("scipy.linalg.lapack");
    nb::object result;
    try {
        // Workspace for the blocked tridiagonal reduction (the wrapper's default is the
        // unblocked minimum, which is slower).
        if (complex_input) {
            // The argument order matters: the second matrix is the one that gets
            // Cholesky-factorised and must be positive definite, so ρ₁ goes there. Eigenvectors
            // are not requested, as the trace needs the eigenvalues alone.
            result = lapack.attr("zhegvd")(v2.array, v1.array, "itype"_a = 2, "jobz"_a = "N",
                                           "uplo"_a = "L", "lwork"_a = d * 65 + 1);
        } else {
            nb::object r1 = np.attr("ascontiguousarray")(a1, "dtype"_a = "float64");
            nb::object r2 = np.attr("ascontiguousarray")(a2, "dtype"_a = "float64");
            result = lapack.attr("dsygvd")(r2, r1, "itype"_a = 2, "jobz"_a = "N", "uplo"_a = "L",
                                           "lwork"_a = d * 66 + 1);
        }
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        return std::nullopt;  // the eigen-decomposition route reports what is wrong
    }
    nb::tuple wvi = nb::borrow<nb::tuple>(result);
    // The third item is LAPACK's info code. It is non-zero when the factorisation fails, as for a
    // rank-deficient ρ₁ such as a pure state passed as a matrix, and the caller then goes on to
    // the eigen-decomposition.
    if (kit::convert::int64(wvi[2]) != 0)
        return std::nullopt;
    nb::object w = np.attr("ascontiguousarray")(wvi[0], "dtype"_a = "float64");
    auto e = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(w);
    double s = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        const double l = e.data()[i];
        // A nearly singular ρ₁ can pass the factorisation and still give unusable numbers, so one
        // infinite or NaN eigenvalue discards the whole attempt.
        if (!std::isfinite(l))
            return std::nullopt;
        s += std::sqrt(std::max(l, 0.0));
    }
    return s;
}

/// The literal definition: √ρ₁ from _matrix_sqrt, then √(√ρ₁ ρ₂ √ρ₁), squared trace.
double fidelity_by_definition(nb::handle s1, nb::handle s2) {
    nb::handle m = kit::this_module();
    nb::object r1 = as_density(s1), r2 = as_density(s2);
    // Both roots go through the module attribute, so a replaced _matrix_sqrt takes part in the
    // result. This is also the route for inputs the shortcuts do not cover, where numpy raises its
    // own errors for bad shapes.
    nb::object sq = m.attr("_matrix_sqrt")(r1);
    nb::object M = np.attr("matmul")(np.attr("matmul")(sq, r2), sq);
    nb::object sqM = m.attr("_matrix_sqrt")(M);
    nb::object tr = np.attr("trace")(sqM).attr("real");
    const double t = kit::convert::real(tr);
    return clip01(t * t);
}

double state_fidelity(nb::handle s1, nb::handle s2) {
    // The shortcuts below never call _matrix_sqrt, so they must give way as soon as it has been
    // replaced.
    if (!is_own(kit::this_module(), "_matrix_sqrt", own_matrix_sqrt))
        return fidelity_by_definition(s1, s2);
    nb::object a1 = np.attr("asarray")(s1), a2 = np.attr("asarray")(s2);
    // Vectors and matrices may be mixed freely; the branches below are chosen by these two counts.
    // Other dimensionalities are left to the literal definition.
    const int64_t n1 = ndim_of(a1), n2 = ndim_of(a2);
    if (n1 < 1 || n1 > 2 || n2 < 1 || n2 > 2)
        return fidelity_by_definition(s1, s2);
    auto v1 = domain::complex_view(a1), v2 = domain::complex_view(a2);
    const size_t d = v1.rows;
    // Past this point both states have dimension d and matrices are square, which hermitian and
    // the raw pointer loops depend on. Column counts are compared for matrices alone.
    if ((n1 == 2 && v1.cols != d) || (n2 == 2 && v2.cols != v2.rows) || v2.rows != d)
        return fidelity_by_definition(s1, s2);  // numpy reports the mismatch
    if (n1 == 1 && n2 == 1) {
        // |⟨ψ|φ⟩|², also for vectors that are not normalised.
        cplx ov = 0;
        for (size_t i = 0; i < d; ++i)
            ov += std::conj(v1.data[i]) * v2.data[i];
        // std::norm is the squared modulus. |00⟩ against (|00⟩ + |11⟩)/√2 has overlap 1/√2 and
        // fidelity 0.5.
        return clip01(std::norm(ov));
    }
    if (n1 == 1) {
        // √ρ₁ = |ψ⟩⟨ψ|/‖ψ‖ makes √ρ₁ρ₂√ρ₁ = c·|ψ⟩⟨ψ|/‖ψ‖² with c = ⟨ψ|ρ₂|ψ⟩, whose one eigenvalue
        // is c: the fidelity is max(Re c, 0) whenever c is real (for any Hermitian ρ₂).
        const double *r = reinterpret_cast<const double *>(v2.data);
        const double *p = reinterpret_cast<const double *>(v1.data);
        double er = 0, ei = 0;
        // np.vdot conjugates its first argument, so this is ⟨ψ|ρ₂|ψ⟩. The switch comes at
        // dimension 256, eight qubits.
        if (d >= 256) {
            // Large registers are bound by memory bandwidth: BLAS's matrix-vector product.
            nb::object e = np.attr("vdot")(v1.array, np.attr("matmul")(v2.array, v1.array));
            er = kit::convert::real(e.attr("real"));
            ei = kit::convert::real(e.attr("imag"));
        }
        // The condition on d keeps the loop from running after the BLAS branch, which would add
        // the same value a second time.
        for (size_t i = 0; d < 256 && i < d; ++i) {
            double rr = 0, ri = 0;
            const double *row = r + 2 * i * d;
            for (size_t j = 0; j < d; ++j) {
                // One complex product ρ₂[i][j]·ψ_j written out in real arithmetic; rr and ri
                // collect component i of ρ₂ψ.
                const double a = row[2 * j], b = row[2 * j + 1], x = p[2 * j], y = p[2 * j + 1];
                rr += a * x - b * y;
                ri += a * y + b * x;
            }
            const double x = p[2 * i], y = -p[2 * i + 1];  // conj(ψ_i)
            er += x * rr - y * ri;
            ei += x * ri + y * rr;
        }
        // An imaginary part beyond rounding means ρ₂ is not Hermitian and the shortcut does not
        // hold. The floor of 1e-300 keeps the bound positive when er is zero.
        if (std::abs(ei) <= 1e-12 * std::max(std::abs(er), 1e-300))
            return clip01(std::max(er, 0.0));
        return fidelity_by_definition(s1, s2);
    }
    // Here ρ₁ is known to be a matrix, as the vector case has returned. It is not tested for
    // symmetry: this route and eigh below both read its lower triangle, so they agree on what ρ₁
    // is.
    if (n1 == 2 && n2 == 2 && hermitian(v2)) {
        if (auto t = trace_sqrt_by_cholesky(a1, a2, v1, v2))
            return clip01(*t * *t);
    }
    if (n1 == 2 && (n2 == 1 || hermitian(v2))) {
        // √ρ₁ = V diag(√w⁺) V†: with S = V diag(√w⁺) restricted to w⁺ > 0, √ρ₁ρ₂√ρ₁ and S†ρ₂S
        // share their non-zero eigenvalues.
        nb::tuple wv = nb::borrow<nb::tuple>(linalg("eigh")(a1));
        nb::object w = np.attr("ascontiguousarray")(wv[0], "dtype"_a = "float64");
        auto we = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(w);
        nb::list keep;
        nb::list roots;
        // Dropping the non-positive eigenvalues narrows S to d × r, with r the number kept. For a
        // low-rank ρ₁ the final eigenproblem shrinks to r × r.
        for (size_t k = 0; k < we.size(); ++k)
            if (we.data()[k] > 0) {
                keep.append(k);
                roots.append(std::sqrt(we.data()[k]));
            }
        // With no positive eigenvalue the positive part of ρ₁ is zero, and so is the fidelity.
        // Returning here also keeps empty matrices away from the products below.
        if (nb::len(keep) == 0)
            return 0.0;
        // Indexing with the list picks the eigenvector columns that belong to the kept
        // eigenvalues, in the same order as roots.
        nb::object V =
            nb::object(wv[1])[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), keep)];
        nb::object S = V * np.attr("array")(roots);
        if (n2 == 1) {
            // With ρ₂ = |φ⟩⟨φ| the matrix S†ρ₂S equals u u† for u = S†φ. Its one non-zero
            // eigenvalue is ‖u‖², so the squared trace of the root is ‖u‖² itself and no second
            // solver is needed.
            nb::object u = np.attr("matmul")(S.attr("conj")().attr("T"), a2);
            const double s = kit::convert::real(np.attr("vdot")(u, u).attr("real"));
            return clip01(s);
        }
        // Hermitian because ρ₂ passed the test above, so trace_sqrt may read a single triangle.
        nb::object M = np.attr("matmul")(S.attr("conj")().attr("T"), np.attr("matmul")(a2, S));
        const double t = trace_sqrt(M);
        return clip01(t * t);
    }
    // Reached when ρ₂ is a matrix that is not Hermitian, for which the triangle-based routes would
    // be wrong.
    return fidelity_by_definition(s1, s2);
}

/// Python's 2 ** n_qubits (a float for a negative count).
nb::object two_to(nb::handle n_qubits) {
    // Python integers do not overflow, so the comparison with an array extent is exact for any
    // count. A count of −1 gives 0.5, which equals no extent.
    return nb::steal(kit::check(PyNumber_Power(nb::int_(2).ptr(), n_qubits.ptr(), Py_None)));
}

/// Registers above this size cannot match an array, and 2 ** n would take the interpreter
/// unbounded time and memory to write out.
constexpr int64_t largest_written_power = 4096;

/// 2^n in decimal, or the text "2**n" past the largest power worth writing out.
std::string power_text(nb::handle n_qubits) {
    // Compared before the power is evaluated: 5 gives the text 32, while 5000 gives 2**5000
    // without computing it.
    if (py_gt(n_qubits, nb::int_(largest_written_power)))
        return "2**" + nb::cast<std::string>(nb::str(n_qubits));
    return nb::cast<std::string>(nb::str(two_to(n_qubits)));
}

nb::object bell_vector(int which) {
    const double h = 1 / std::sqrt(2.0);
    // Rows follow bell_names and columns the basis order 00, 01, 10, 11. The index must be 0 to 3;
    // row 1 scaled by 1/√2 is (|00⟩ − |11⟩)/√2.
    static const double table[4][4] = {{1, 0, 0, 1}, {1, 0, 0, -1}, {0, 1, 1, 0}, {0, 1, -1, 0}};
    auto out = domain::new_array<double>({4}, "float64");
    for (int i = 0; i < 4; ++i)
        out.data[i] = table[which][i] * h;
    return out.array;
}

nb::dict verify_bell_state(nb::handle state, const std::string &target) {
    // The first extent is 4 for a two-qubit vector and for its density matrix, so both forms pass.
    if (first_extent(state) != 4)
        kit::raise_value_error("Bell state verification requires a two-qubit state");
    int t = -1;
    for (int i = 0; i < 4; ++i)
        if (target == bell_names[i])
            t = i;
    if (t < 0)
        kit::raise_value_error("Unknown Bell state: " + target);
    // Fetched from the module, so a replaced state_fidelity is used for the target and for the
    // four overlaps alike.
    nb::handle fid_fn = kit::this_module().attr("state_fidelity");
    nb::object fid = fid_fn(state, bell_vector(t));
    nb::dict overlaps;
    int best = 0;
    // Starts below any fidelity, so the first overlap is taken. The strict comparison keeps the
    // earlier name on a tie: |00⟩ overlaps phi_plus and phi_minus by ½ each, and phi_plus is
    // reported.
    double best_value = -1;
    for (int i = 0; i < 4; ++i) {
        nb::object f = fid_fn(state, bell_vector(i));
        overlaps[bell_names[i]] = f;
        const double x = kit::convert::real(f);
        if (x > best_value) {
            best_value = x;
            best = i;
        }
    }
    nb::dict out;
    out["target_fidelity"] = fid;
    out["is_bell_state"] = nb::bool_(kit::convert::real(fid) > 0.95);
    out["bell_state_overlaps"] = overlaps;
    out["closest_bell_state"] = bell_names[best];
    return out;
}

/// The dimension 2^n of a register, checked against the state's first extent.
size_t checked_dimension(nb::handle state, nb::handle n_qubits) {
    nb::object first = nb::object(state.attr("shape")[0]);
    // The size limit has to be tested first, because the short circuit is what prevents 2 ** n
    // from being evaluated for a huge n. Three qubits need a first extent of exactly 8.
    if (py_gt(n_qubits, nb::int_(largest_written_power)) || !first.equal(two_to(n_qubits)))
        kit::raise_value_error("Expected " + power_text(n_qubits) + "-dimensional state for " +
                               nb::cast<std::string>(nb::str(n_qubits)) + " qubits");
    return (size_t) kit::convert::int64(first);
}

/// The report of a state against a target: its fidelity with `target` (through the module's
/// `state_fidelity`), whether that exceeds 0.95 (under `flag`), and the figure of the module's
/// check `check` (under `figure`).
nb::dict verdict(nb::handle state, nb::handle n_qubits, nb::handle target, const char *flag,
                 const char *check, const char *figure) {
    nb::handle m = kit::this_module();
    // Both calls come before the dictionary is built, so an exception in either leaves no partial
    // report.
    nb::object fid = m.attr("state_fidelity")(state, target);
    nb::object value = m.attr(check)(state, n_qubits);
    nb::dict out;
    out["fidelity"] = fid;
    out[flag] = nb::bool_(kit::convert::real(fid) > 0.95);
    out[figure] = value;
    out["n_qubits"] = n_qubits;
    return out;
}

nb::dict verify_ghz_state(nb::handle state, nb::handle n_qubits) {
    const size_t dim = checked_dimension(state, n_qubits);
    // Two entries are written below; the others rely on new_array handing out zeroed storage.
    auto ghz = domain::new_array<cplx>({dim}, "complex128");
    if (dim > 0) {
        // All qubits 0 is index 0 and all qubits 1 is index 2^n − 1, so three qubits use entries 0
        // and 7.
        ghz.data[0] = 1 / std::sqrt(2.0);
        ghz.data[dim - 1] = 1 / std::sqrt(2.0);
    }
    return verdict(state, n_qubits, ghz.array, "is_ghz_state", "_check_ghz_parity",
                   "parity_expectation");
}

double check_ghz_parity(nb::handle state, int64_t n_qubits) {
    // X^⊗n is never formed: tr(X^⊗n ρ) = Σ_i Re ρ[i, i XOR (2^n − 1)].
    const int64_t n = std::max<int64_t>(n_qubits, 1);
    nb::object arr = np.attr("asarray")(state);
    const int64_t nd = ndim_of(arr);
    if (nd != 1 && nd != 2)
        return kit::convert::real(
            np.attr("trace")(np.attr("matmul")(np.attr("eye")(2), arr)).attr("real"));
    auto v = domain::complex_view(arr);
    const size_t rows = v.rows;
    // The bound on n comes first so that the shift is never made with a width the type cannot
    // hold.
    if (n >= 62 || rows != (size_t(1) << n))
        kit::raise_value_error(
            "matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc "
            "signature (n?,k),(k,m?)->(n?,m?) (size " +
            std::to_string(rows) + " is different from " + power_text(nb::int_(n)) + ")");
    if (nd == 1) {
        double s = 0;
        // rows is 2^n here, so rows − 1 has all n low bits set and the XOR flips every qubit. For
        // (|000⟩ + |111⟩)/√2 the terms i = 0 and i = 7 add ½ each and give 1; with a minus sign
        // between them the result is −1.
        const size_t flip = rows - 1;
        for (size_t i = 0; i < rows; ++i)
            s += (v.data[i] * std::conj(v.data[i ^ flip])).real();
        return s;
    }
    // Extra columns are tolerated and not read, because the column count is handed to the kernel
    // as the row stride.
    if (v.cols < rows)
        kit::raise_value_error("matmul: Input operand 1 has a mismatch in its core dimension 0");
    return core::bipartite::all_x_parity(v.data, v.cols, rows);
}

double check_permutation_symmetry(nb::handle state, int64_t n) {
    nb::object arr = np.attr("asarray")(state);
    const int64_t nd = ndim_of(arr);
    if (n <= 0)
        return 0.0;
    if (nd != 1 && nd != 2)
        kit::raise(PyExc_IndexError, "too many indices for array");
    auto v = domain::complex_view(arr);
    std::vector<double> amp;
    for (int64_t i = 0; i < n; ++i) {
        // Qubit 0 is the most significant bit, matching verify_w_state: for n = 3 the states with
        // one excited qubit are at indices 4, 2 and 1.
        const int64_t shift = n - 1 - i;
        // A direct call may pass an n unrelated to the array, so each index is checked against the
        // real extents. The limit of 62 is tested before shifting.
        if (shift >= 62 || (size_t(1) << shift) >= v.rows ||
            (nd == 2 && (size_t(1) << shift) >= v.cols)) {
            kit::raise(PyExc_IndexError, "index " + power_text(nb::int_(shift)) +
                                             " is out of bounds for axis 0 with size " +
                                             std::to_string(v.rows));
        }
        const size_t idx = size_t(1) << shift;
        // The population is |ψ_i|² for a vector and the diagonal entry for a matrix. Phases
        // between the terms and weight on other basis states do not enter the figure.
        amp.push_back(nd == 1 ? std::norm(v.data[idx]) : std::abs(v.data[idx * v.cols + idx]));
    }
    double mean = 0;
    for (double a : amp)
        mean += a;
    mean /= double(amp.size());
    // Written as a negated comparison so that a NaN mean returns here as well. It also prevents
    // dividing by a mean near zero.
    if (!(mean > 1e-10))
        return 0.0;
    double var = 0;
    for (double a : amp)
        var += (a - mean) * (a - mean);
    // Three populations of ⅓ have no spread and give 1. For ½, ½, 0 the mean is ⅓, the variance
    // 1/18 and the ratio about 0.707, giving 0.293. A single population of 1 among zeros gives a
    // negative value, clamped to 0.
    const double sym = 1 - std::sqrt(var / double(amp.size())) / mean;
    return std::max(0.0, std::min(1.0, sym));
}

nb::dict verify_w_state(nb::handle state, nb::handle n_qubits) {
    const size_t dim = checked_dimension(state, n_qubits);
    const int64_t n = kit::convert::int64(n_qubits);
    auto w = domain::new_array<cplx>({dim}, "complex128");
    // checked_dimension has matched 2^n with the extent of an existing array, so the shift is in
    // range and each index lies inside w. Three qubits set entries 4, 2 and 1 to 1/√3.
    for (int64_t i = 0; i < n; ++i)
        w.data[size_t(1) << (n - 1 - i)] = 1 / std::sqrt(double(n));
    return verdict(state, n_qubits, w.array, "is_w_state", "_check_permutation_symmetry",
                   "permutation_symmetry");
}

// ---------------------------------------------------------------------------------------------
// EntanglementVerifier

void verifier_init(nb::handle self, nb::handle state, nb::handle n_qubits) {
    nb::object stored = as_density(state);
    nb::object dim = nb::object(stored.attr("shape")[0]);
    LUMENOR_SET(self, "state", stored);
    LUMENOR_SET(self, "dim", dim);
    // A count given by the caller is stored without checking it against the dimension; the
    // individual checks do that when they run.
    if (!n_qubits.is_none()) {
        LUMENOR_SET(self, "n_qubits", n_qubits);
    } else {
        // Conversion to an integer truncates: 8 gives 3, while 6 gives 2 from 2.58. In the second
        // case the checks then report the mismatch between 4 and 6.
        nb::object lg = kit::import_cached("math", "log2")(dim);
        LUMENOR_SET(self, "n_qubits", nb::int_(nb::object(lg)));
    }
}

// Turns an ordinary exception into a result, so one failing check does not stop the others. The
// error dictionary has no fidelity key, and identify_state relies on that to pass over it.
nb::object guarded(nb::handle fn, nb::handle a, nb::handle b) {
    try {
        return fn(a, b);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        nb::dict err;
        err["error"] = kit::exception_text(e);
        return err;
    }
}

nb::dict verify_all(nb::handle self) {
    nb::handle m = kit::this_module();
    nb::object state = LUMENOR_GET(self, "state");
    nb::object n = LUMENOR_GET(self, "n_qubits");
    nb::dict results;
    // The Bell functions accept dimension 4 alone, so for other counts their names are missing
    // from the result rather than filled with errors.
    if (n.equal(nb::int_(2)))
        for (const char *name : bell_names)
            results[name] = guarded(m.attr("verify_bell_state"), state, nb::str(name));
    results["ghz"] = guarded(m.attr("verify_ghz_state"), state, n);
    results["w"] = guarded(m.attr("verify_w_state"), state, n);
    return results;
}

nb::tuple identify_state(nb::handle self, double threshold) {
    // Called through the object's attribute, so a subclass that overrides the method also changes
    // what is identified here.
    nb::dict results = nb::borrow<nb::dict>(self.attr("verify_all_standard_states")());
    nb::object best_match = nb::none();
    // With a start of 0 and a strict comparison, a fidelity of exactly 0 never becomes a match.
    nb::object best_fidelity = nb::float_(0.0);
    auto consider = [&](const char *name, const char *key) {
        if (!results.contains(name))
            return;
        nb::object entry = results[name];
        if (!nb::cast<bool>(entry.attr("__contains__")(key)))
            return;
        nb::object f = entry[key];
        // On a tie the earlier candidate stays, and Bell names are considered first. For two
        // qubits the GHZ target is the same vector as phi_plus and the W target the same as
        // psi_plus, so equal fidelities keep the Bell name.
        if (py_gt(f, best_fidelity)) {
            best_fidelity = f;
            best_match = nb::str(name);
        }
    };
    if (nb::object(LUMENOR_GET(self, "n_qubits")).equal(nb::int_(2)))
        for (const char *name : bell_names)
            consider(name, "target_fidelity");
    consider("ghz", "fidelity");
    consider("w", "fidelity");
    // The threshold itself counts as a match. Below it the best fidelity is still returned, so the
    // caller can see how close the state came.
    if (!best_match.is_none() && py_ge(best_fidelity, nb::float_(threshold)))
        return nb::make_tuple(best_match, best_fidelity);
    return nb::make_tuple("unknown", best_fidelity);
}

}  // namespace lumenor::entanglement

using namespace lumenor::entanglement;

LUMENOR_MODULE(m) {
    m.doc() = "Fidelities of states with the Bell, GHZ and W states.";
    np = kit::import_cached("numpy");
    m.attr("np") = np;

    kit::def(
        m, "state_fidelity",
        [](kit::Any<"state1"> s1, kit::Any<"state2"> s2) {
            return state_fidelity(s1.object, s2.object);
        },
        kit::plain, "The Uhlmann fidelity (tr √(√ρ₁ ρ₂ √ρ₁))² of two states, clipped to [0, 1].");
    // Keeps the reference for the life of the process, so the address compared by is_own cannot
    // pass to a new object after the attribute is rebound.
    own_matrix_sqrt =
        kit::def(
            m, "_matrix_sqrt", [](kit::Any<"matrix"> matrix) { return matrix_sqrt(matrix.object); },
            kit::plain, "V·diag(√max(w, 0))·V† from numpy's Hermitian eigen-decomposition.")
            .release();
    kit::def(
        m, "verify_bell_state",
        [](kit::Any<"state"> state, kit::Str<"target_bell", "phi_plus"_fs> target) {
            return verify_bell_state(state.object, target.value());
        },
        kit::plain,
        "Fidelity with one Bell state, the overlaps with all four and the closest one.");
    kit::def(
        m, "verify_ghz_state",
        [](kit::Any<"state"> state, kit::Int<"n_qubits", 3> n) {
            // Passes the Python integer on unconverted: checked_dimension compares it at full
            // precision, and the report returns it as n_qubits. The two underscore checks take a
            // clamped 64-bit value instead.
            return verify_ghz_state(state.object, n.object);
        },
        kit::plain, "Fidelity with the n-qubit GHZ state and the all-X parity.");
    kit::def(
        m, "_check_ghz_parity",
        [](kit::Any<"state"> state, kit::Int<"n_qubits"> n) {
            return check_ghz_parity(state.object, n.clamped());
        },
        kit::plain, "Re tr(X^⊗n ρ).");
    kit::def(
        m, "verify_w_state",
        [](kit::Any<"state"> state, kit::Int<"n_qubits", 3> n) {
            return verify_w_state(state.object, n.object);
        },
        kit::plain, "Fidelity with the n-qubit W state and the evenness of its populations.");
    kit::def(
        m, "_check_permutation_symmetry",
        [](kit::Any<"state"> state, kit::Int<"n_qubits"> n) {
            return check_permutation_symmetry(state.object, n.clamped());
        },
        kit::plain, "1 − σ/μ of the single-excitation populations, clipped to [0, 1].");

    kit::ClassBuilder(m, "EntanglementVerifier")
        .doc("Runs every standard-state check on one state.\n\n    EntanglementVerifier(state, "
             "n_qubits=None)")
        .def("__init__",
             [](nb::handle self, kit::Any<"state"> state, kit::Int<"n_qubits", kit::none> n) {
                 // n.object may be None here, which tells verifier_init to derive the count from
                 // the dimension.
                 verifier_init(self, state.object, n.object);
             })
        .def(
            "verify_all_standard_states", [](nb::handle self) { return verify_all(self); },
            kit::plain,
            "Bell checks (two qubits), then \"ghz\" and \"w\"; a failing check gives {\"error\": "
            "text}.")
        .def(
            "identify_state",
            [](nb::handle self, kit::Float<"threshold", 0.9> threshold) {
                return identify_state(self, threshold.value);
            },
            kit::plain,
            "(name, fidelity) of the best match, or (\"unknown\", fidelity) below threshold.")
        .finish();
}
