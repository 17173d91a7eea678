// Quantum metrics of a training run: a structural expressibility score of a circuit, the
// von Neumann entanglement entropy (in bits) of qubits of a small state vector, and the
// signal-to-noise ratio of recent gradients.
//
// The expressibility score is a heuristic read from the circuit's structure (qubit count,
// gate count, two-qubit gates); it is not the divergence of the circuit's fidelity
// distribution from the Haar one, and the "sampling" method is not implemented.
//
// Operations reach one another through the instance, so a subclass that replaces a probe or
// `_insert_bit` changes everything built on it; the native partial trace runs only while the
// class's own versions are in place.
#include "lumenor/kit/kit.hpp"
#include "lumenor/core/reductions.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
namespace core = lumenor::core;
namespace red = lumenor::core::reductions;
using namespace nb::literals;
using namespace lumenor::kit::literals;
using cplx = std::complex<double>;

namespace lumenor::analysis {

namespace {

// The result is a borrowed handle to the cached module; callers use it at once and do not release
// it.
nb::handle np() { return kit::import_cached("numpy"); }

/// The class's own methods that the fast paths stand in for; only the class is asked (an
/// instance attribute of the name does not turn a fast path off).
kit::OwnMethod partial_trace_own, insert_bit_own;

// False as soon as the instance's class supplies another version of the method. The caller must
// then go through `self.attr`, or the override would be silently skipped.
bool own_method(nb::handle self, const kit::OwnMethod &own) {
    return own.is_own_by(Py_TYPE(self.ptr()));
}

/// An int or None unchanged; another number truncated; anything else a TypeError.
nb::object integer_result(nb::handle v, const char *what) {
    // A bool passes the PyLong test and is returned as it is. None is let through as well, so
    // callers may receive it where they expect a number.
    if (v.is_none() || PyLong_Check(v.ptr()))
        return nb::borrow(v);
    return kit::convert::integer(v, what);
}

// `num_qubits` is tried only when `n_qubits` is absent. An `n_qubits` that exists but is None ends
// the search and is returned as None.
nb::object get_n_qubits(nb::handle, nb::handle circuit) {
    nb::object v = kit::optional_attr(circuit, "n_qubits");
    if (!v.is_valid())
        v = kit::optional_attr(circuit, "num_qubits");
    if (!v.is_valid())
        return nb::int_(0);
    return integer_result(v, "n_qubits");
}

nb::object get_depth(nb::handle, nb::handle circuit) {
    nb::object v = kit::optional_attr(circuit, "depth");
    if (v.is_valid()) {
        // Some circuits offer the depth as a method and others as a value; a callable is called
        // without arguments.
        if (PyCallable_Check(v.ptr()))
            v = v();
        return integer_result(v, "depth");
    }
    // Without a depth the gate count stands in, which is the depth of a circuit whose gates all
    // run one after another, and so the largest it could be.
    nb::object gates = kit::optional_attr(circuit, "gates");
    if (gates.is_valid())
        return nb::int_(nb::len(gates));
    return nb::int_(0);
}

// Strings are left out on purpose of the test: a gate name such as "cx" has two characters but
// must not count as a pair of qubits.
bool is_seq(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// The first attribute found decides, and later ones are not consulted: a gate with `num_qubits` of
// 1 is not entangling, whatever its `qubits` hold.
nb::object is_two_qubit_gate(nb::handle, nb::handle gate) {
    nb::object nq = kit::optional_attr(gate, "num_qubits");
    if (nq.is_valid()) {
        nb::object two = nb::int_(2);
        // Returns whatever the comparison yields, which need not be a bool; `count_entangling`
        // therefore tests it for truth.
        return nb::steal(kit::check(PyObject_RichCompare(nq.ptr(), two.ptr(), Py_GE)));
    }
    nb::object qubits = kit::optional_attr(gate, "qubits");
    if (qubits.is_valid())
        return nb::bool_(nb::len(qubits) >= 2);
    // Handles gates written as plain sequences. ("cx", [0, 1]) counts, ("rz", [0], 0.5) does not,
    // and neither does ("cx", 0, 1), because its second item is a number and not a sequence.
    if (is_seq(gate) && kit::py_len(gate) >= 2) {
        nb::object second = nb::steal(kit::check(PySequence_GetItem(gate.ptr(), 1)));
        if (is_seq(second) && kit::py_len(second) >= 2)
            return nb::bool_(true);
    }
    return nb::bool_(false);
}

nb::object count_entangling(nb::handle self, nb::handle circuit) {
    nb::object gates = kit::optional_attr(circuit, "gates");
    if (!gates.is_valid())
        return nb::int_(0);
    // Looked up on the instance, so a subclass can redefine what counts as entangling, and looked
    // up once, before the loop, since the bound method stays the same for every gate.
    nb::object test = self.attr("_is_two_qubit_gate");
    int64_t count = 0;
    for (nb::handle gate : gates)
        if (kit::truthy(test(gate)))
            ++count;
    return nb::int_(count);
}

// Divides as Python objects, so a large integer or a numpy scalar follows its own rules and errors
// surface as Python exceptions.
nb::object div(nb::handle a, double b) {
    nb::object bb = nb::float_(b);
    return nb::steal(kit::check(PyNumber_TrueDivide(a.ptr(), bb.ptr())));
}

// A NaN compares as not less, so in the scores below it ends up as the cap of 1.0.
bool less(nb::handle a, double b) {
    nb::object bb = nb::float_(b);
    return kit::check(PyObject_RichCompareBool(a.ptr(), bb.ptr(), Py_LT)) == 1;
}

// Averages two scores, each capped at 1: depth against 10 layers, and two-qubit gates against
// three per qubit. Depth 12 with 4 qubits and 6 entangling gates gives 1.0 and 6 / 12 = 0.5, so
// 0.75. All three inputs are read through the instance's probes, which a subclass may replace.
nb::object expressibility_heuristic(nb::handle self, nb::handle circuit) {
    nb::object n_qubits = self.attr("_get_n_qubits")(circuit);
    nb::object depth = self.attr("_get_circuit_depth")(circuit);
    nb::object n_ent = self.attr("_count_entangling_gates")(circuit);
    nb::object d = div(depth, 10.0);
    nb::object depth_score = less(d, 1.0) ? d : nb::object(nb::float_(1.0));
    nb::object ent_score = nb::float_(0.0);
    nb::object zero = nb::int_(0);
    // With no qubits the quotient would divide by zero; the entanglement score then stays 0 and
    // the result is at most 0.5.
    if (kit::check(PyObject_RichCompareBool(n_qubits.ptr(), zero.ptr(), Py_GT)) == 1) {
        nb::object three = nb::float_(3.0);
        nb::object denom = nb::steal(kit::check(PyNumber_Multiply(n_qubits.ptr(), three.ptr())));
        nb::object q = nb::steal(kit::check(PyNumber_TrueDivide(n_ent.ptr(), denom.ptr())));
        ent_score = less(q, 1.0) ? q : nb::object(nb::float_(1.0));
    }
    nb::object total = nb::steal(kit::check(PyNumber_Add(depth_score.ptr(), ent_score.ptr())));
    nb::object e = div(total, 2.0);
    kit::logger().debug("Expressibility (heuristic): {:.3f} (depth={}, entangling={}, qubits={})",
                        e, depth, n_ent, n_qubits);
    return e;
}

// Two kinds of failure are kept apart: "sampling" is a known name and raises NotImplementedError,
// while any other unknown name is a ValueError.
nb::object compute_expressibility(nb::handle self, kit::Any<"circuit"> circuit,
                                  kit::Str<"method", "heuristic"_fs> method) {
    std::string m = method.value();
    if (m == "heuristic")
        return self.attr("_compute_expressibility_heuristic")(circuit.object);
    if (m == "sampling")
        kit::raise(PyExc_NotImplementedError,
                   "Sampling-based expressibility will be implemented in v4.2");
    kit::raise_value_error("Unknown method: " + m);
}

// ---------------------------------------------------------------------------------------------
// Entropy

/// Python's `number` widened by `bit` at `position` (see `_insert_bit`).
int64_t insert_bit(int64_t number, int64_t position, int64_t bit) {
    if (position < 0)
        kit::raise_value_error("negative shift count");
    // At position 62 the largest shift below is 63, still valid for 64 bits. One position more
    // would shift by 64, which C++ leaves undefined.
    if (position > 62)
        kit::raise(PyExc_OverflowError, "qubit position too large");
    // The mask selects the bits below the position, which stay in place, while the rest move up by
    // one to open a gap. For number 5 (101), position 1 and bit 1: lower is 1, upper is 2 << 2 =
    // 8, and 8 | 2 | 1 = 11 (1011).
    const int64_t mask = (int64_t{1} << position) - 1;
    const int64_t lower = number & mask;
    const int64_t upper = (number >> position) << (position + 1);
    return upper | (bit << position) | lower;
}

/// Complex128 C-contiguous copy of an array-like (numpy does the conversion).
nb::object as_complex(nb::handle v) {
    // numpy returns the same array when it already has this type and layout, so the result may
    // share memory with the caller's data and must only be read.
    return np().attr("ascontiguousarray")(v, "dtype"_a = "complex128");
}

// Read access to an array made by `as_complex`; the element type is not checked here, the cast
// relies on it. `buf` refers into `buffer`, so `buffer` must be declared first, and pointers from
// `data()` are good only while the view lives.
struct ComplexView {
    kit::Buffer buffer;
    const Py_buffer &buf;
    ComplexView(nb::handle arr) : buffer(arr, PyBUF_C_CONTIGUOUS | PyBUF_ND), buf(buffer.view()) {}
    const cplx *data() const { return (const cplx *) buf.buf; }
    size_t size() const { return (size_t) (buf.len / sizeof(cplx)); }
    // A missing axis counts as length 1, so a one-dimensional array can be asked for its second
    // dimension.
    size_t dim(int i) const { return i < buf.ndim ? (size_t) buf.shape[i] : 1; }
};

// Keeps the order given and checks neither range nor duplicates; `valid_qubits` or the trace
// itself does that.
std::vector<int64_t> qubit_numbers(nb::handle keep) {
    std::vector<int64_t> out;
    for (nb::handle q : keep)
        out.push_back(kit::convert::int64(kit::convert::integer(q, "keep_qubits")));
    return out;
}

/// Distinct qubit numbers inside a register of `total` qubits.
bool valid_qubits(const std::vector<int64_t> &qs, int64_t total) {
    uint64_t mask = 0;
    for (int64_t q : qs) {
        // The order of these tests matters: the range is settled before `mask >> q`, since
        // shifting by a negative or too large count is undefined. For qubits 0, 2, 2 the mask goes
        // 1, then 5, and the second 2 finds its bit set.
        if (q < 0 || q >= total || q > 62 || (mask >> q & 1))
            return false;
        mask |= uint64_t{1} << q;
    }
    return true;
}

// Words the error as numpy does for an index outside the first axis.
[[noreturn]] void index_error(int64_t i, size_t d) {
    kit::raise(PyExc_IndexError, "index " + std::to_string(i) +
                                     " is out of bounds for axis 0 with size " + std::to_string(d));
}

/// The reduced matrix over `keep` of a matrix whose entry (i, j) is entry(i, j), with
/// `rows` x `cols` entries; `self` supplies `_insert_bit` when a subclass overrides it.
template <typename Entry>
core::DenseMatrix<double> partial_trace_of(nb::handle self, const Entry &entry, size_t rows,
                                           size_t cols, const std::vector<int64_t> &keep,
                                           int64_t total) {
    // Each output entry sums the input entries whose two indices agree on all traced-out qubits.
    // One kept qubit builds those indices with `_insert_bit`; none or two use tables. Taking
    // `entry` as a callable lets a stored matrix and an outer product computed on demand share
    // this code.
    const size_t k = keep.size();
    if (k > 2)
        kit::raise(PyExc_NotImplementedError,
                   "Partial trace for large subsystems not yet optimized. Coming in v4.2.");
    // Every access is checked, because an overridden `_insert_bit` may return any number and the
    // matrix may be smaller than `total` implies. Negative indices are refused and do not count
    // from the end as in numpy.
    auto read = [&](int64_t i, int64_t j) {
        if (i < 0 || (size_t) i >= rows)
            index_error(i, rows);
        if (j < 0 || (size_t) j >= cols)
            kit::raise(PyExc_IndexError, "index " + std::to_string(j) +
                                             " is out of bounds for axis 1 with size " +
                                             std::to_string(cols));
        return entry((size_t) i, (size_t) j);
    };
    // Happens when more qubits are kept than exist. In Python, 2 to a negative power is a float,
    // and using it as a range gives this same TypeError.
    if (total - (int64_t) k < 0)
        kit::raise_type_error("'float' object cannot be interpreted as an integer");
    if (total - (int64_t) k > 62)
        kit::raise(PyExc_OverflowError, "too many qubits to trace out");
    // The number of settings of the traced-out qubits: with 3 qubits and one kept, 4.
    const int64_t d_env = int64_t{1} << (total - (int64_t) k);
    if (k == 1) {
        const int64_t q = keep[0];
        // Settled once, before the loops. With an override in place each term costs two Python
        // calls, given the environment index, the qubit, the bit and the total.
        const bool native = own_method(self, insert_bit_own);
        nb::object fn = native ? nb::object() : self.attr("_insert_bit");
        nb::object total_obj = nb::int_(total), q_obj = nb::int_(q);
        core::DenseMatrix<double> out(2, 2);
        for (int64_t i = 0; i < 2; ++i)
            for (int64_t j = 0; j < 2; ++j) {
                cplx s = 0;
                // `e` runs over the traced-out qubits, and the kept qubit's bit is inserted into
                // it: `i` for the row, `j` for the column. For 2 qubits with qubit 0 kept, out(0,
                // 1) is entry(0, 1) + entry(2, 3).
                for (int64_t e = 0; e < d_env; ++e) {
                    int64_t a, b;
                    if (native) {
                        a = insert_bit(e, q, i);
                        b = insert_bit(e, q, j);
                    } else {
                        nb::object eo = nb::int_(e);
                        a = kit::convert::int64(
                            kit::convert::integer(fn(eo, q_obj, nb::int_(i), total_obj), "index"));
                        b = kit::convert::int64(
                            kit::convert::integer(fn(eo, q_obj, nb::int_(j), total_obj), "index"));
                    }
                    s += read(a, b);
                }
                out(i, j) = s;
            }
        return out;
    }
    kit::logger().warning("Using general partial trace for {} qubits. May be slow.", nb::int_(k));
    // The trace reads every index below 2^total_qubits: refuse a matrix too small for that
    // before building the index tables.
    if (total > 62 || (uint64_t{1} << total) > std::min(rows, cols))
        index_error(total > 62 ? INT64_MAX : (int64_t) ((uint64_t{1} << total) - 1),
                    std::min(rows, cols));
    // Marks the kept qubits, to catch repeats here and to skip them when the environment table is
    // filled. The range check has to come before the shifts.
    uint64_t mask = 0;
    for (int64_t q : keep) {
        if (q < 0 || q >= total)
            kit::raise_value_error("qubit " + std::to_string(q) + " out of range for " +
                                   std::to_string(total) + " qubits");
        if (mask >> q & 1)
            kit::raise_value_error("qubit " + std::to_string(q) + " kept twice");
        mask |= uint64_t{1} << q;
    }
    // `sub` holds the kept qubits' part of an index and `env` the traced-out part. For kept qubits
    // 0 and 2 out of 3, `sub` is 0, 1, 4, 5 and `env` is 0, 2. The first qubit in `keep` becomes
    // the lowest bit of the output index, so the order of the list shapes the result. With nothing
    // kept, `dk` is 1 and the output is the full trace.
    const size_t dk = size_t{1} << k;
    std::vector<int64_t> sub(dk, 0), env((size_t) d_env, 0);
    for (size_t a = 0; a < dk; ++a)
        for (size_t j = 0; j < k; ++j)
            sub[a] |= int64_t(a >> j & 1) << keep[j];
    for (int64_t e = 0; e < d_env; ++e) {
        // `src` advances only on traced-out qubits, so successive bits of `e` land on them from
        // the lowest upwards.
        int src = 0;
        for (int64_t q = 0; q < total; ++q)
            if (!(mask >> q & 1))
                env[(size_t) e] |= int64_t((e >> src++) & 1) << q;
    }
    core::DenseMatrix<double> out(dk, dk);
    for (size_t a = 0; a < dk; ++a)
        for (size_t b = 0; b < dk; ++b) {
            // The two tables never share a bit, so `|` joins the halves of an index without a
            // carry.
            cplx s = 0;
            for (int64_t e : env)
                s += read(sub[a] | e, sub[b] | e);
            out(a, b) = s;
        }
    return out;
}

nb::object to_numpy(const core::DenseMatrix<double> &m) {
    nb::object out =
        np().attr("zeros")(nb::make_tuple(m.rows(), m.cols()), "dtype"_a = "complex128");
    kit::Buffer buf(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    // Copies the entries in storage order, which relies on the matrix being stored row by row like
    // the C-ordered array it fills.
    std::copy(m.data().begin(), m.data().end(), (cplx *) buf.data());
    return out;
}

nb::object partial_trace_method(nb::handle self, kit::Any<"density_matrix"> dm,
                                kit::List<"keep_qubits"> keep, kit::Int<"total_qubits"> total) {
    std::vector<int64_t> qs = qubit_numbers(keep.object);
    // Refused before the matrix is converted, so an unsupported request does not pay for a
    // possible copy.
    if (qs.size() > 2)
        kit::raise(PyExc_NotImplementedError,
                   "Partial trace for large subsystems not yet optimized. Coming in v4.2.");
    nb::object arr = as_complex(dm.object);
    ComplexView v(arr);
    // A one-dimensional input is treated as a single column. The first access beyond it then
    // raises the index error for axis 1.
    const size_t rows = v.dim(0), cols = v.buf.ndim >= 2 ? v.dim(1) : 1;
    const cplx *p = v.data();
    const int64_t n = total.clamped();
    // The native trace takes only a square matrix of exactly 2^n rows, distinct qubits in range
    // and an `_insert_bit` that nobody replaced. Everything else goes to the general routine
    // below, which also produces the specific error messages, so a failed condition here is not
    // itself an error.
    if (valid_qubits(qs, n) && n <= 15 && v.buf.ndim == 2 && rows == (size_t{1} << n) &&
        cols == rows && own_method(self, insert_bit_own)) {
        // The general routine logs this same warning, so the log does not depend on which path
        // ran.
        if (qs.size() != 1)
            kit::logger().warning("Using general partial trace for {} qubits. May be slow.",
                                  nb::int_(qs.size()));
        std::vector<unsigned> keep(qs.begin(), qs.end());
        return to_numpy(red::partial_trace({p, rows * cols}, (unsigned) n, keep));
    }
    // Entry (i, j) of a C-ordered matrix lies at i * cols + j.
    auto entry = [&](size_t i, size_t j) { return p[i * cols + j]; };
    return to_numpy(partial_trace_of(self, entry, rows, cols, qs, total.clamped()));
}

double entropy_of_eigenvalues(nb::handle eig) {
    // Converted to float64 first, so that the byte count divided by 8 is the number of
    // eigenvalues.
    nb::object arr = np().attr("ascontiguousarray")(eig, "dtype"_a = "float64");
    kit::Buffer buf(arr, PyBUF_C_CONTIGUOUS);
    return red::entropy_bits(
        std::span<const double>((const double *) buf.data(), (size_t) (buf.size_bytes() / 8)));
}

// Forms the reduced density matrix and takes the entropy of its eigenvalues. For the two-qubit
// state with equal amplitudes on 00 and 11, keeping qubit 0 leaves 0.5 and 0.5 on the diagonal and
// gives 1 bit; a product state gives 0. There are three routes: native from the amplitudes, the
// general trace, and numpy when `_partial_trace` is overridden.
nb::object entropy_exact(nb::handle self, kit::Any<"state_vector"> sv,
                         kit::List<"subsystem_qubits"> sub, kit::Int<"n_qubits"> n_qubits) {
    double entropy;
    if (own_method(self, partial_trace_own)) {
        std::vector<int64_t> qs = qubit_numbers(sub.object);
        if (qs.size() > 2)
            kit::raise(PyExc_NotImplementedError,
                       "Partial trace for large subsystems not yet optimized. Coming in v4.2.");
        nb::object arr = as_complex(sv.object);
        ComplexView v(arr);
        const cplx *psi = v.data();
        const size_t n = v.size();
        const int64_t total = n_qubits.clamped();
        // The shortcut needs a state of exactly 2^total amplitudes and the class's own
        // `_insert_bit`; a length that is no power of two therefore takes the general route.
        if (valid_qubits(qs, total) && total <= 30 && n == (size_t{1} << total) &&
            own_method(self, insert_bit_own)) {
            if (qs.size() != 1)
                kit::logger().warning("Using general partial trace for {} qubits. May be slow.",
                                      nb::int_(qs.size()));
            std::vector<unsigned> keep(qs.begin(), qs.end());
            entropy = red::von_neumann_bits(red::reduced_density({psi, n}, (unsigned) total, keep));
        } else {
            // Computes an entry of the density matrix from two amplitudes when it is needed, so
            // the full matrix with n * n entries is never stored.
            auto entry = [&](size_t i, size_t j) { return psi[i] * std::conj(psi[j]); };
            core::DenseMatrix<double> rho = partial_trace_of(self, entry, n, n, qs, total);
            entropy = red::von_neumann_bits(rho);
        }
    } else {
        // An overriding `_partial_trace` expects a real matrix, so here the whole outer product is
        // built and handed over with the original Python arguments. `eigvalsh` assumes the
        // returned matrix is Hermitian and by default reads only its lower triangle.
        nb::object psi = np().attr("asarray")(sv.object);
        nb::object rho = np().attr("outer")(psi, np().attr("conj")(psi));
        nb::object reduced = self.attr("_partial_trace")(rho, "keep_qubits"_a = sub.object,
                                                         "total_qubits"_a = n_qubits.object);
        entropy = entropy_of_eigenvalues(np().attr("linalg").attr("eigvalsh")(reduced));
    }
    // Negative zero also equals 0.0, so this turns it into a plain zero. Such a result returns
    // before the debug message.
    if (entropy == 0.0)
        return nb::float_(0.0);
    kit::logger().debug("Entanglement entropy: {:.3f} (subsystem size: {})", nb::float_(entropy),
                        nb::int_(nb::len(sub.object)));
    return nb::float_(entropy);
}

/// int(log2(len(state_vector))).
int64_t qubits_of(nb::handle sv) {
    // Uses the length of the first axis and rounds down: 64 amplitudes give 6, and so do 100. Zero
    // is caught first, because its logarithm is minus infinity and has no integer value.
    size_t len = nb::len(sv);
    if (len == 0)
        kit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return (int64_t) std::floor(std::log2((double) len));
}

nb::object entanglement_entropy(nb::handle self, kit::Any<"state_vector"> sv,
                                kit::List<"subsystem_qubits"> sub,
                                kit::Str<"method", "exact"_fs> method) {
    int64_t n = qubits_of(sv.object);
    // Comes before the method is looked at, so a large state gives NaN even with an unknown method
    // name. The first length refused is 128, since anything shorter rounds down to 6 or less.
    if (n > 6) {
        kit::logger().warning(
            "System too large ({} qubits) for exact entropy computation. Returning NaN. "
            "Approximation methods coming in v4.2.",
            nb::int_(n));
        return nb::float_(std::numeric_limits<double>::quiet_NaN());
    }
    if (method.value() == "exact")
        return self.attr("_compute_entropy_exact")(sv.object, sub.object, nb::int_(n));
    kit::raise(PyExc_NotImplementedError, "Method '" + method.value() + "' not yet implemented");
}

// ---------------------------------------------------------------------------------------------
// Gradient signal-to-noise ratio

bool float64_view(nb::handle obj, kit::Buffer &b) {
    // Only an exact ndarray qualifies. A subclass may define its own arithmetic, which the numpy
    // path respects and a raw read of the memory would not.
    if (Py_TYPE(obj.ptr()) != (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr())
        return false;
    if (!b.try_acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
        return false;
    // Accepts only native doubles. An empty array is turned away too and left for numpy to handle.
    if (b.view().itemsize == 8 && b.format() == "d" && b.size_bytes() > 0)
        return true;
    // Gives the buffer back at once, so that a rejected array is not kept locked by an export
    // nobody uses.
    b.release();
    return false;
}

double gradient_snr(nb::handle, kit::List<"gradient_history"> history,
                    kit::Int<"window_size", 10> window) {
    nb::list h = history.get();
    const Py_ssize_t n = PyList_GET_SIZE(h.ptr());
    // With fewer than two gradients there is no spread to compare the mean with, so the ratio is
    // reported as 0.
    if (n < 2)
        return 0.0;
    // history[-window:]
    nb::object start = nb::steal(kit::check(PyNumber_Negative(window.object.ptr())));
    // Follows Python's slice rules: a window longer than the history takes all of it, and so does
    // a window of 0, because minus zero is the start of the list.
    nb::object sl = nb::steal(kit::check(PySlice_New(start.ptr(), Py_None, Py_None)));
    nb::list recent = nb::steal<nb::list>(kit::check(PyObject_GetItem(h.ptr(), sl.ptr())));
    const Py_ssize_t k = PyList_GET_SIZE(recent.ptr());
    // A negative window can leave nothing, for instance -5 on a history of 3. `np.stack` below
    // then raises its own error for an empty list.
    if (k > 0) {
        // Sized in advance and not resized, so the reference to the first buffer in the loop stays
        // valid. The vector must outlive the native call, which reads the arrays' memory through
        // plain pointers.
        std::vector<kit::Buffer> bufs((size_t) k);
        bool native = true;
        for (Py_ssize_t i = 0; i < k && native; ++i) {
            if (!float64_view(PyList_GET_ITEM(recent.ptr(), i), bufs[(size_t) i])) {
                native = false;
                break;
            }
            // All gradients must have the first one's shape, since the native routine is given one
            // length for all rows. Differing shapes go to numpy, whose `stack` reports them.
            const Py_buffer &b = bufs[(size_t) i].view(), &first = bufs[0].view();
            if (b.ndim != first.ndim || !std::equal(b.shape, b.shape + b.ndim, first.shape))
                native = false;
        }
        if (native) {
            std::vector<const double *> rows;
            for (auto &b : bufs)
                rows.push_back((const double *) b.data());
            // Each gradient is read as a flat row of doubles, so its shape no longer matters;
            // bytes divided by 8 is the number of elements.
            return red::snr_across_rows(rows, (size_t) (bufs[0].size_bytes() / 8));
        }
    }
    // Takes lists, other number types, strided arrays and ndarray subclasses. One-element
    // gradients 1.0 and 3.0 have mean 2 and standard deviation 1, so the ratio is very nearly 2.
    nb::object stacked = np().attr("stack")(recent);
    nb::object mean = np().attr("mean")(stacked, "axis"_a = 0);
    nb::object sd = np().attr("std")(stacked, "axis"_a = 0);
    // The small constant keeps an element that never changed from dividing by zero; its ratio
    // becomes very large instead.
    nb::object r = np().attr("abs")(mean) / (sd + nb::float_(1e-8));
    return nb::cast<double>(nb::float_(np().attr("mean")(r)));
}

// Set once when the module loads and read by `all_metrics`. It owns a reference that is never
// given back, so the class stays alive as long as the process.
nb::handle computer_class;

// Works on a new plain instance, so overrides in a user's subclass have no effect here. The
// circuit entries are always computed, while entropy and gradient ratio may be None.
nb::dict all_metrics(kit::Any<"circuit"> circuit, kit::Any<"state_vector", kit::none> sv,
                     kit::List<"gradient_history", kit::none> history) {
    nb::object comp = nb::borrow(computer_class)();
    nb::dict out;
    out["expressibility"] = comp.attr("compute_expressibility")(circuit.object);
    out["circuit_depth"] = comp.attr("_get_circuit_depth")(circuit.object);
    out["entangling_gates"] = comp.attr("_count_entangling_gates")(circuit.object);
    out["n_qubits"] = comp.attr("_get_n_qubits")(circuit.object);
    // Stays None when no state is given, when it has more than 6 qubits, or when the computation
    // fails.
    nb::object entropy = nb::none();
    if (!sv.is_none()) {
        int64_t n = qubits_of(sv.object);
        // Tested here as well, so that a large state yields None without the warning and the NaN
        // that the method itself would produce. The length is taken outside the `try`, so an empty
        // state vector raises to the caller.
        if (n <= 6) {
            try {
                // The combined report measures only qubit 0 against all the others.
                nb::list zero;
                zero.append(nb::int_(0));
                entropy = comp.attr("compute_entanglement_entropy")(sv.object,
                                                                    "subsystem_qubits"_a = zero);
            } catch (nb::python_error &e) {
                // Errors that `is_ordinary` rejects travel on to the caller; the others become a
                // warning, so a bad state vector does not cost the remaining metrics.
                if (!kit::is_ordinary(e))
                    throw;
                nb::object value = nb::borrow(e.value());
                kit::logger().warning("Could not compute entanglement entropy: {}", nb::str(value));
                entropy = nb::none();
            }
        }
    }
    out["entanglement_entropy"] = entropy;
    // An empty history is reported as None, whereas a single gradient reaches the method and gives
    // 0.0.
    if (!history.is_none() && nb::len(history.object) > 0)
        out["gradient_snr"] = comp.attr("compute_gradient_snr")(history.object);
    else
        out["gradient_snr"] = nb::none();
    return out;
}

}  // namespace

}  // namespace lumenor::analysis

using namespace lumenor::analysis;

LUMENOR_MODULE(m) {
    m.doc() =
        "Quantum metrics of circuits, states and gradients: a structural expressibility "
        "heuristic, entanglement entropy of small states and the gradient signal-to-noise ratio.";
    nb::object cls =
        kit::ClassBuilder(m, "QuantumMetricsComputer")
            .doc("Computes quantum diagnostics of a training run; holds no state.\n\n"
                 "Expressibility is a structural heuristic in [0, 1]: the mean of min(depth / 10, "
                 "1) and "
                 "min(two-qubit gates / (3 * qubits), 1). It is not the KL divergence of the "
                 "fidelity "
                 "distribution from the Haar one (the two disagree), and the \"sampling\" method "
                 "is not "
                 "implemented. Entropies are von Neumann entropies in bits of the reduced state on "
                 "the "
                 "given qubits (bit q of an amplitude index is qubit q), computed up to 6 qubits.")
            .def("__init__",
                 [](nb::handle) { kit::logger().info("Initialized QuantumMetricsComputer"); })
            .def("compute_expressibility", &compute_expressibility, kit::plain,
                 "Expressibility score in [0, 1]; \"heuristic\" is the only method implemented (a "
                 "structural estimate, not a sampled divergence).")
            .def(
                "_compute_expressibility_heuristic",
                [](nb::handle self, kit::Any<"circuit"> c) {
                    return expressibility_heuristic(self, c.object);
                },
                kit::plain, "The mean of the depth score and the entanglement score.")
            .def("compute_entanglement_entropy", &entanglement_entropy, kit::plain,
                 "Entropy in bits of the qubits `subsystem_qubits` (1 or 2 of them, or none); NaN "
                 "above 6 qubits.")
            .def("_compute_entropy_exact", &entropy_exact, kit::plain,
                 "Entropy in bits of the reduced density matrix, from its eigenvalues above 1e-12.")
            .def(
                "_partial_trace", &partial_trace_method, kit::plain,
                "The density matrix traced over every qubit not in `keep_qubits` (at most 2 kept).")
            .def(
                "_insert_bit",
                [](nb::handle, kit::Int<"number"> number, kit::Int<"position"> position,
                   kit::Int<"bit"> bit, kit::Int<"total_bits"> total) {
                    (void) total;
                    // The Python-visible twin of the native `insert_bit`; the two must agree,
                    // because the fast paths use the native one in place of this method.
                    // `total_bits` is part of the signature but does not affect the result.
                    nb::object pos = position.object;
                    nb::object zero = nb::int_(0);
                    if (kit::check(PyObject_RichCompareBool(pos.ptr(), zero.ptr(), Py_LT)) == 1)
                        kit::raise_value_error("negative shift count");
                    // Python integers: exact for any width.
                    nb::object one = nb::int_(1);
                    // Builds (1 << position) - 1. The temporary holding the shifted value lives
                    // until the end of the full expression, so its raw pointer is still valid
                    // inside the subtraction.
                    nb::object mask = nb::steal(kit::check(PyNumber_Subtract(
                        nb::steal(kit::check(PyNumber_Lshift(one.ptr(), pos.ptr()))).ptr(),
                        one.ptr())));
                    nb::object lower =
                        nb::steal(kit::check(PyNumber_And(number.object.ptr(), mask.ptr())));
                    nb::object shifted =
                        nb::steal(kit::check(PyNumber_Rshift(number.object.ptr(), pos.ptr())));
                    nb::object pos1 = nb::steal(kit::check(PyNumber_Add(pos.ptr(), one.ptr())));
                    nb::object upper =
                        nb::steal(kit::check(PyNumber_Lshift(shifted.ptr(), pos1.ptr())));
                    nb::object b =
                        nb::steal(kit::check(PyNumber_Lshift(bit.object.ptr(), pos.ptr())));
                    // Joins the three parts, which do not overlap as long as `bit` is 0 or 1. For
                    // number 6 (110), position 1 and bit 0, lower is 0 and upper is 3 << 2 = 12,
                    // giving 1100.
                    nb::object r = nb::steal(kit::check(PyNumber_Or(upper.ptr(), b.ptr())));
                    return nb::steal(kit::check(PyNumber_Or(r.ptr(), lower.ptr())));
                },
                kit::plain,
                "`number` with `bit` inserted at bit `position` (the bits above move up by one).")
            .def("compute_gradient_snr", &gradient_snr, kit::plain,
                 "Mean over the elements of |mean| / (std + 1e-8) across the last `window_size` "
                 "gradients.")
            .def(
                "_get_n_qubits",
                [](nb::handle self, kit::Any<"circuit"> c) { return get_n_qubits(self, c.object); },
                kit::plain, "`n_qubits`, else `num_qubits`, else 0.")
            .def(
                "_get_circuit_depth",
                [](nb::handle self, kit::Any<"circuit"> c) { return get_depth(self, c.object); },
                kit::plain, "`depth` (called when callable), else the number of `gates`, else 0.")
            .def(
                "_count_entangling_gates",
                [](nb::handle self, kit::Any<"circuit"> c) {
                    return count_entangling(self, c.object);
                },
                kit::plain, "The number of `gates` for which `_is_two_qubit_gate` holds.")
            .def(
                "_is_two_qubit_gate",
                [](nb::handle self, kit::Any<"gate"> g) {
                    return is_two_qubit_gate(self, g.object);
                },
                kit::plain,
                "`num_qubits >= 2`, else two or more `qubits`, else a (name, [q0, q1, ...]) pair.")
            .finish();
    // `release` hands the class's reference to the static handle. The two `OwnMethod` records are
    // made from that handle, so they must follow the finished class and this assignment.
    computer_class = cls.release();
    partial_trace_own = kit::OwnMethod(computer_class, "_partial_trace");
    insert_bit_own = kit::OwnMethod(computer_class, "_insert_bit");
    kit::def(m, "compute_all_quantum_metrics", &all_metrics, kit::plain,
             "Every metric of a circuit (and optionally a state vector and a gradient history) in "
             "one dictionary.");
}
