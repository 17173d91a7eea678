// Readout-error mitigation: calibration of the confusion matrix from basis-state circuits run
// through the caller's executor (qubit by qubit, or over every basis state), and correction of
// measured counts by its inverse or by least squares.
//
// Counts keys hold qubit 0 in their rightmost character; the state index of a key is the key
// read as a base-2 numeral. Matrices are indexed [measured, prepared].
//
// A tensored calibration keeps its per-qubit matrices: its record's arrays are read-only, and
// as long as the record holds them, mitigation applies the per-qubit inverses one qubit at a
// time (the same vector, to rounding, as the dense product or solve).
#include "mitigation_common.hpp"

#include "lumenor/core/mitigation.hpp"

#include <cmath>
#include <unordered_map>

namespace lumenor::mitigation {
namespace {

namespace cm = lumenor::core::mitigation;
using Mat2r = cm::Mat2r;

// Both record types stay empty until the module body at the end builds them, so no function here
// may make or read a record before that.
kit::Record calibration_data;
kit::Record mitigation_result;
// Slot numbers for calibration_data.get. They must follow the order of the field calls that build
// the record and of the values finish passes to make.
enum CalField { CONFUSION, MITIGATION, N_QUBITS, CONDITION, TENSORED };

// ---------------------------------------------------------------------------------------------
// The per-qubit factors of the tensored records this module made, by confusion array, dropped
// when the array goes.

struct Factors {
    // Entry q is the row-major 2x2 inverse for qubit q, so the length is the calibrated width.
    std::vector<Mat2r> inverse;
    double condition = 1.0;
    // A strong reference would keep the confusion array alive for good, and the callback that
    // drops the entry would not run.
    nb::object confusion_ref, mitigation_ref;  // weak references
};
// The map is allocated once and not destroyed, because its entries own Python references that must
// not be released by a static destructor after the interpreter has shut down. The keys are bare
// addresses that own nothing, which is why factors_of checks the weak reference as well.
std::unordered_map<PyObject *, Factors> &factor_cache() {
    static auto *c = new std::unordered_map<PyObject *, Factors>();
    return *c;
}

// One Python function serves as the callback of all confusion references. Python hands it the dead
// weak reference rather than the array, so the entry is found by scanning for that reference
// object, not by key.
nb::object forget_callback() {
    static PyObject *fn = [] {
        nb::object f = nb::cpp_function([](nb::handle ref) {
            auto &c = factor_cache();
            for (auto it = c.begin(); it != c.end(); ++it)
                if (it->second.confusion_ref.ptr() == ref.ptr()) {
                    // Erasing invalidates the iterator, so the loop has to stop here.
                    c.erase(it);
                    break;
                }
        });
        // The released reference is kept for the life of the process, so the static pointer stays
        // valid for later borrows.
        return f.release().ptr();
    }();
    return nb::borrow(fn);
}

// Files the inverses under the address of the confusion array. The caller must still hold both
// arrays, and they must be the very objects that go into the record, since the lookup goes by
// identity.
void remember(nb::handle confusion, nb::handle mitigation, std::vector<Mat2r> inverse,
              double condition) {
    Factors f;
    f.inverse = std::move(inverse);
    f.condition = condition;
    f.confusion_ref =
        nb::steal(kit::check(PyWeakref_NewRef(confusion.ptr(), forget_callback().ptr())));
    // No callback is needed here: the entry goes with the confusion array, and factors_of notices
    // when the mitigation array is a different one.
    f.mitigation_ref = nb::steal(kit::check(PyWeakref_NewRef(mitigation.ptr(), nullptr)));
    // Assignment replaces any entry left under the same address.
    factor_cache()[confusion.ptr()] = std::move(f);
}

/// The per-qubit inverses behind `record`, when it still holds the arrays this module made.
const Factors *factors_of(nb::handle record) {
    nb::object conf = calibration_data.get(record, CONFUSION);
    auto it = factor_cache().find(conf.ptr());
    // An address can be reused by a new array once the old one is freed, so a key match counts
    // only if the weak reference still leads to this same object.
    if (it == factor_cache().end() ||
        kit::weak_target(it->second.confusion_ref).ptr() != conf.ptr())
        return nullptr;
    // A record whose mitigation matrix is another array must be served by that matrix, so the
    // cached inverses are refused then.
    nb::object mit = calibration_data.get(record, MITIGATION);
    if (kit::weak_target(it->second.mitigation_ref).ptr() != mit.ptr())
        return nullptr;
    // The pointer survives a rehash of the map but not the erasure of its entry, so the caller has
    // to keep the confusion array alive while using it.
    return &it->second;
}

// ---------------------------------------------------------------------------------------------
// Counts

/// The state index of a key: "" is 0, else int(key, 2).
nb::object key_index(nb::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t len = 0;
        const char *s = PyUnicode_AsUTF8AndSize(key.ptr(), &len);
        if (!s)
            kit::raise_current();
        // int("", 2) would raise ValueError, so the empty key gets its value here.
        if (len == 0)
            return nb::int_(0);
        // With 62 digits the value is at most 2^62 - 1, which fits int64_t. "110" gives 0, 1, 3,
        // 6, so qubits 1 and 2 read one.
        if (len <= 62) {
            int64_t v = 0;
            bool plain = true;
            for (Py_ssize_t i = 0; i < len && plain; ++i) {
                if (s[i] == '0' || s[i] == '1')
                    v = v * 2 + (s[i] - '0');
                else
                    plain = false;
            }
            if (plain)
                return nb::int_(v);
        }
    }
    // Longer keys, non-string keys and forms such as "0b10" or "1_0" get Python's own parsing, and
    // its exceptions when they are not numerals.
    return kit::import_cached("builtins", "int")(key, 2);
}

/// The position `index` names in a vector of `dim` entries (IndexError outside it).
size_t position(nb::handle index, size_t dim) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is both a legal value and the error return, so only a pending exception tells them apart.
    // A number too large for long long sets overflow instead and is reported below as out of
    // bounds.
    if (v == -1 && PyErr_Occurred())
        kit::raise_current();
    // Negative indices are refused rather than counted from the end. The sign is tested before the
    // cast to unsigned, which would turn -1 into a huge value.
    if (overflow || v < 0 || (unsigned long long) v >= dim)
        kit::raise(PyExc_IndexError, "index " + kit::str(index) +
                                         " is out of bounds for axis 0 with size " +
                                         std::to_string(dim));
    return (size_t) v;
}

/// `for key, count in counts.items(): each(key, count)`.
template <typename Each>
void for_each_count(nb::handle counts, Each &&each) {
    for (nb::handle item : counts.attr("items")()) {
        auto [key, count] = kit::unpack<2>(item);
        each(key, count);
    }
}

// Adds with Python arithmetic from int 0, so large ints stay exact and other number types keep
// their own addition. An empty mapping gives 0.
nb::object total_of(nb::handle counts) {
    nb::object total = nb::int_(0);
    for (nb::handle v : counts.attr("values")())
        total = nb::steal(kit::check(PyNumber_Add(total.ptr(), v.ptr())));
    return total;
}

/// An exact int of at most 53 bits, whose double is the same number.
bool small_int(nb::handle v, double &out) {
    // The exact check leaves out bool and int subclasses, whose operators may be overridden.
    if (!PyLong_CheckExact(v.ptr()))
        return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // 2^53 is the last point up to which every integer has its own double; 2^53 + 1 would already
    // round. Any pending error is cleared, so false means "use the general path" and not a
    // failure.
    if (overflow || (x == -1 && PyErr_Occurred()) || x > (1LL << 53) || x < -(1LL << 53)) {
        PyErr_Clear();
        return false;
    }
    out = (double) x;
    return true;
}

/// count / total as Python divides them (both ints of 53 bits or fewer: one rounding, as
/// int.__truediv__ rounds).
double share(nb::handle count, nb::handle total) {
    double c, t;
    // Both operands are exact doubles, so 3 of 4 gives 0.75 with a single rounding. A zero total
    // is left to Python's division, which raises ZeroDivisionError for ints.
    if (small_int(count, c) && small_int(total, t) && t != 0.0)
        return c / t;
    nb::object r = nb::steal(kit::check(PyNumber_TrueDivide(count.ptr(), total.ptr())));
    return kit::convert::real(r);
}

/// The state index of a plain key of '0' and '1' of at most 62 characters; false otherwise.
bool plain_index(PyObject *key, uint64_t &out) {
    // An ASCII string stores one byte per character, which the char pointer below relies on. No
    // Python exception is set on any false return.
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key))
        return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(key);
    if (len > 62)
        return false;
    const char *s = (const char *) PyUnicode_DATA(key);
    uint64_t v = 0;
    for (Py_ssize_t i = 0; i < len; ++i) {
        if (s[i] != '0' && s[i] != '1')
            return false;
        v = v * 2 + (uint64_t) (s[i] - '0');
    }
    out = v;
    return true;
}

/// The conversion of an exact dict of plain keys and small int counts, without Python
/// arithmetic; false (nothing done) when any entry needs the general path.
bool fast_probabilities(nb::handle counts, std::vector<double> &v) {
    // A dict subclass may override items or values, which PyDict_Next would bypass, so only exact
    // dicts are taken.
    if (!PyDict_CheckExact(counts.ptr()))
        return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    double total = 0.0;
    // The first pass checks each entry and sums the counts; the second writes the shares.
    // PyDict_Next lends its references, and the dict must not change during the walk, so neither
    // loop may call back into Python code.
    while (PyDict_Next(counts.ptr(), &pos, &key, &value)) {
        double c;
        uint64_t idx;
        if (!small_int(value, c) || c < 0 || !plain_index(key, idx))
            return false;
        total += c;  // non-negative terms: exact while the total stays below 2^53
    }
    // From 2^53 on the running sum may have lost units. A zero total also leaves here: an empty
    // dict then yields a zero vector from the general path, while zero counts meet its division
    // error.
    if (total == 0.0 || !(std::fabs(total) < 9007199254740992.0))
        return false;
    pos = 0;
    while (PyDict_Next(counts.ptr(), &pos, &key, &value)) {
        double c = 0;
        uint64_t idx = 0;
        small_int(value, c);
        plain_index(key, idx);
        // Earlier entries may already be written at this point. The caller clears the vector and
        // lets the general path raise the IndexError.
        if (idx >= v.size())
            return false;
        v[idx] = c / total;
    }
    return true;
}

// Tries the fast path first and falls back to Python arithmetic. Both paths assign rather than
// add, so of two keys with one index, such as "1" and "01", the later one decides the entry; a
// change to one path must be made in the other.
std::vector<double> counts_to_probabilities(nb::handle counts, size_t dim) {
    std::vector<double> v(dim, 0.0);
    if (fast_probabilities(counts, v))
        return v;
    // The fast path can fail halfway through its writes, so its leftovers are wiped first.
    std::fill(v.begin(), v.end(), 0.0);
    nb::object total = total_of(counts);
    for_each_count(counts, [&](nb::handle key, nb::handle count) {
        size_t i = position(key_index(key), dim);
        v[i] = share(count, total);
    });
    return v;
}

// ---------------------------------------------------------------------------------------------
// Calibration

int64_t n_qubits_of(nb::handle self) { return kit::convert::int64(LUMENOR_GET(self, "n_qubits")); }

// Adds one X gate for each listed qubit, in list order. An empty list gives the circuit as
// new_circuit made it.
nb::object prepared_circuit(nb::handle n_qubits, const std::vector<int64_t> &ones) {
    nb::object c = new_circuit(n_qubits);
    nb::object x = gate_type("X");
    for (int64_t q : ones) {
        nb::list targets;
        targets.append(q);
        c.attr("add_gate")(x, "targets"_a = targets);
    }
    return c;
}

/// zeros / total of one run, for qubit q.
double read_zero(nb::handle counts, int64_t q) {
    nb::object total = total_of(counts);
    nb::object zeros = nb::int_(0);
    for_each_count(counts, [&](nb::handle key, nb::handle count) {
        const Py_ssize_t len = kit::py_len(key);
        // A key too short to hold qubit q counts in the total but not in the zeros. Without this
        // test the index would be negative and PySequence_GetItem would count from the end: key
        // "1" with q = 1 would read its last character.
        if (len > q) {
            // Qubit 0 is the last character. For q = 0 and counts {"01": 30, "10": 70}, only "10"
            // ends in 0, so the result is 70 / 100 = 0.7.
            nb::object ch = nb::steal(kit::check(PySequence_GetItem(key.ptr(), len - 1 - q)));
            if (PyUnicode_Check(ch.ptr()) && PyUnicode_CompareWithASCIIString(ch.ptr(), "0") == 0)
                zeros = nb::steal(kit::check(PyNumber_Add(zeros.ptr(), count.ptr())));
        }
    });
    return share(zeros, total);
}

// Runs the executor twice, first with no qubit flipped and then with only qubit q flipped. Columns
// are the prepared state: p0 = 0.98 and p1 = 0.05 give rows (0.98, 0.05) and (0.02, 0.95), each
// column summing to 1.
Mat2r calibrate_qubit(nb::handle self, int64_t q, nb::handle executor) {
    nb::object width = LUMENOR_GET(self, "n_qubits");
    double p0 = read_zero(executor(prepared_circuit(width, {})), q);
    double p1 = read_zero(executor(prepared_circuit(width, {q})), q);
    return {p0, p1, 1.0 - p0, 1.0 - p1};
}

nb::object mat2_numpy(const Mat2r &m) {
    return to_numpy(std::vector<double>(m.begin(), m.end()), 2, 2);
}

/// The dense finish of both modes: scipy's inverse and numpy's condition number, or the
/// pseudo-inverse when the matrix is singular.
std::pair<nb::object, double> dense_inverse(nb::handle confusion) {
    try {
        nb::object inv = kit::import_cached("scipy.linalg", "inv")(confusion);
        double cond = kit::convert::real(kit::import_cached("numpy.linalg", "cond")(confusion));
        return {inv, cond};
    } catch (nb::python_error &e) {
        // Only the singular-matrix error leads to the pseudo-inverse; any other exception from
        // either call goes on to the caller.
        if (!e.matches(kit::import_cached("numpy.linalg", "LinAlgError")))
            throw;
    }
    kit::logger().warning("Confusion matrix singular, using pseudo-inverse");
    // The infinite condition number also triggers the warning in finish.
    return {kit::import_cached("numpy.linalg", "pinv")(confusion),
            std::numeric_limits<double>::infinity()};
}

// Shared last step of both calibration modes. It only builds the record; storing it on the object
// is left to calibrate.
nb::object finish(nb::object confusion, nb::object mitigation, int64_t n, double cond,
                  bool tensored) {
    if (cond > 100.0)
        kit::logger().warning(
            "High condition number {:.2f} - mitigation may amplify statistical noise", cond);
    return calibration_data.make(
        {confusion, mitigation, nb::int_(n), nb::float_(cond), nb::bool_(tensored)});
}

// Measures one 2x2 matrix per qubit, then builds the dense matrices as Kronecker products. When
// each factor can be inverted, the inverses are also remembered for the fast route in
// mitigate_counts.
nb::object calibrate_tensored(nb::handle self, nb::handle executor) {
    const int64_t n = n_qubits_of(self);
    kit::logger().info("Calibrating {} qubits (tensored mode)", n);
    std::vector<Mat2r> factors;
    for (int64_t q = 0; q < n; ++q) {
        factors.push_back(calibrate_qubit(self, q, executor));
        kit::logger().debug("Qubit {} confusion matrix:\n{}", q, mat2_numpy(factors.back()));
    }
    // A width of zero or less ran no circuit and leaves no factor to combine.
    if (factors.empty())
        kit::raise(PyExc_IndexError, "list index out of range");
    const size_t side = matrix_side(n, 2, "a tensored confusion matrix");
    std::vector<Mat2r> inverse(factors.size());
    bool invertible = true;
    double cond = 1.0;
    for (size_t q = 0; q < factors.size(); ++q) {
        // After the first factor without an inverse, the remaining ones are not inverted, since
        // the results would go unused.
        invertible = invertible && cm::inverse2(factors[q], inverse[q]);
        // The singular values of a Kronecker product are the products of those of its factors, so
        // the condition numbers multiply: 1.5 and 2 give 3.
        cond *= cm::cond2(factors[q]);
    }
    // One singular factor makes the whole product singular. The dense routines then supply the
    // matrix and condition number, and nothing is remembered, so mitigation of this record takes
    // the dense route.
    if (!invertible) {
        nb::object confusion = to_numpy(cm::kron_factors(factors), side, side);
        auto [mit, c] = dense_inverse(confusion);
        return finish(confusion, mit, n, c, true);
    }
    // These arrays must stay read-only. factors_of compares identity, not contents, so a write in
    // place would leave the cached inverses out of step unnoticed.
    nb::object confusion = to_numpy(cm::kron_factors(factors), side, side, true);
    nb::object mit = to_numpy(cm::kron_factors(inverse), side, side, true);
    remember(confusion, mit, std::move(inverse), cond);
    return finish(confusion, mit, n, cond, true);
}

// Runs one circuit per basis state and fills one column from each. The size is checked before the
// first run, so a width that is too large fails before any executor call.
nb::object calibrate_full(nb::handle self, nb::handle executor) {
    const int64_t n = n_qubits_of(self);
    const size_t dim = matrix_side(n, 3, "a full confusion matrix");
    kit::logger().info("Calibrating {} qubits (full mode, {} states)", n, dim);
    std::vector<double> c(dim * dim, 0.0);
    nb::object width = LUMENOR_GET(self, "n_qubits");
    for (size_t p = 0; p < dim; ++p) {
        std::vector<int64_t> ones;
        // Bit q of p says whether qubit q is flipped: p = 5 is binary 101 and flips qubits 0 and
        // 2.
        for (int64_t q = 0; q < n; ++q)
            if ((p >> q) & 1)
                ones.push_back(q);
        nb::object counts = executor(prepared_circuit(width, ones));
        nb::object total = total_of(counts);
        for_each_count(counts, [&](nb::handle key, nb::handle count) {
            size_t m = position(key_index(key), dim);
            // Row m is the measured state, column p the prepared one; with dim = 4, m = 2 and p =
            // 1 land at 9. Outcomes that do not occur keep 0.
            c[m * dim + p] = share(count, total);
        });
    }
    nb::object confusion = to_numpy(std::move(c), dim, dim);
    auto [mit, cond] = dense_inverse(confusion);
    return finish(confusion, mit, n, cond, false);
}

// Must list circuits in the order the calibration functions run them: for each qubit the unflipped
// one and then the flipped one, or the basis states in rising order.
nb::list calibration_circuits(nb::handle self) {
    const int64_t n = n_qubits_of(self);
    nb::object width = LUMENOR_GET(self, "n_qubits");
    nb::list out;
    // A circuit object with its gate list takes a few hundred bytes.
    constexpr double circuit_bytes = 512.0;
    if (kit::truthy(LUMENOR_GET(self, "tensored"))) {
        // The estimate is checked before any circuit is built; 3 qubits make 6 circuits, or 3072
        // bytes. A negative width counts as zero and gives an empty list.
        require_memory(2.0 * (double) std::max<int64_t>(n, 0) * circuit_bytes,
                       std::to_string(2 * (uint64_t) std::max<int64_t>(n, 0)) +
                           " calibration circuits");
        for (int64_t q = 0; q < n; ++q) {
            out.append(prepared_circuit(width, {}));
            out.append(prepared_circuit(width, {q}));
        }
        return out;
    }
    if (n < 0)
        kit::raise_value_error("negative dimensions are not allowed");
    // The cap keeps the exponent within int; past 1023 the power is already infinite as a double.
    // For n = 10 the estimate is 1024 * 512 = 524288 bytes.
    require_memory(std::ldexp(1.0, (int) std::min<int64_t>(n, 4096)) * circuit_bytes,
                   "2^" + std::to_string(n) + " calibration circuits");
    // The shift is defined only for n from 0 to 63, so the sign and memory checks have to come
    // before it.
    const size_t dim = (size_t) 1 << n;
    for (size_t p = 0; p < dim; ++p) {
        std::vector<int64_t> ones;
        for (int64_t q = 0; q < n; ++q)
            if ((p >> q) & 1)
                ones.push_back(q);
        out.append(prepared_circuit(width, ones));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Mitigation

nb::object mitigate_counts(nb::handle self, nb::handle counts, nb::handle method_obj) {
    // Converts counts to raw probabilities, undoes the readout error by one of three routes, then
    // clamps, renormalises and measures how far the vector moved. None marks an object that has
    // not been calibrated.
    nb::object record = LUMENOR_GET(self, "calibration_data");
    if (record.is_none())
        kit::raise_value_error("Must calibrate before mitigation");
    const int64_t n = n_qubits_of(self);
    const size_t dim = matrix_side(n, 0, "a probability vector");
    std::vector<double> raw = counts_to_probabilities(counts, dim);
    // An empty mapping gets through the conversion as an all-zero vector, so it is caught by its
    // length.
    if (kit::py_len(counts) == 0)
        kit::raise_value_error("Cannot mitigate empty counts");
    const std::string method = kit::str(method_obj);
    // An object that merely prints as "inversion" is not accepted as a method name.
    const bool is_str = PyUnicode_Check(method_obj.ptr());
    std::vector<double> mitigated;
    // Slots are read only from records of exactly this type. The result points into the cache, so
    // no Python code that could free the array should run between this lookup and its use.
    const Factors *fast = Py_TYPE(record.ptr()) == (PyTypeObject *) calibration_data.type().ptr()
                              ? factors_of(record)
                              : nullptr;
    if (is_str && (method == "inversion" || method == "least_squares")) {
        // The least-squares solve cuts singular values below eps * dim of the largest; while
        // none is that small its solution is the exact inverse applied to the vector.
        const bool exact =
            fast && fast->inverse.size() == (size_t) n &&
            (method == "inversion" ||
             fast->condition * std::numeric_limits<double>::epsilon() * (double) dim < 1e-3);
        // The size test covers a width changed since calibration. For least squares with condition
        // 10 and 10 qubits, 10 * 2.2e-16 * 1024 is about 2.3e-12, far under the limit, so the
        // inverses apply.
        if (exact) {
            mitigated = cm::apply_factors(fast->inverse, raw);
        } else if (method == "inversion") {
            // Passes a copy, because raw is needed again for the distance and the result.
            nb::object raw_arr = to_numpy(std::vector<double>(raw), dim);
            nb::object mm = LUMENOR_GET(record, "mitigation_matrix");
            mitigated =
                from_numpy(nb::steal(kit::check(PyNumber_MatrixMultiply(mm.ptr(), raw_arr.ptr()))));
        } else {
            nb::object raw_arr = to_numpy(std::vector<double>(raw), dim);
            nb::object cmat = LUMENOR_GET(record, "confusion_matrix");
            nb::object sol = kit::import_cached("scipy.linalg", "lstsq")(cmat, raw_arr);
            // scipy's lstsq returns a tuple whose first item is the solution.
            mitigated = from_numpy(sol[0]);
        }
    } else {
        kit::raise_value_error("Unknown method: " + method);
    }
    // The record's matrix need not match the current width, and the loop below indexes both
    // vectors up to dim.
    if (mitigated.size() != dim)
        kit::raise_value_error("the mitigated vector has " + std::to_string(mitigated.size()) +
                               " entries, expected " + std::to_string(dim));
    // Undoing the readout error can give negative entries: (-0.02, 1.02) becomes (0, 1.02) here
    // and (0, 1) after the division by the sum.
    for (double &x : mitigated)
        if (x < 0.0)  // numpy.maximum(x, 0): a NaN stays
            x = 0.0;
    double sum = cm::numpy_sum(mitigated.data(), mitigated.size());
    // Prevents a division by zero when no entry is positive. A NaN sum is not equal to 0 and
    // passes through to the result.
    if (sum == 0.0)
        kit::raise_value_error("Cannot renormalise: the mitigated probabilities sum to 0");
    double tvd_sum = 0.0;
    std::vector<double> diffs(dim);
    for (size_t i = 0; i < dim; ++i) {
        // Each entry is normalised before it is compared, so the distance is between two vectors
        // on the same scale.
        mitigated[i] /= sum;
        diffs[i] = std::fabs(mitigated[i] - raw[i]);
    }
    tvd_sum = cm::numpy_sum(diffs.data(), diffs.size());
    // Half the summed differences: raw (0.9, 0.1) against (1, 0) gives 0.5 * 0.2 = 0.1.
    const double tvd = 0.5 * tvd_sum;
    nb::object cond = calibration_data.get(record, CONDITION);
    kit::logger().info("Mitigation: TVD={:.4f}, condition={:.2f}", tvd, cond);
    nb::dict meta;
    meta["method"] = method_obj;
    meta["n_qubits"] = LUMENOR_GET(self, "n_qubits");
    meta["tensored"] = LUMENOR_GET(record, "tensored");
    // The values follow the field order of MitigationResult. Both vectors are moved out, so this
    // must remain their last use.
    return mitigation_result.make({to_numpy(std::move(mitigated), dim),
                                   to_numpy(std::move(raw), dim), nb::float_(tvd), cond, meta});
}

nb::dict probabilities_to_counts(nb::handle self, nb::handle probabilities, nb::handle shots) {
    nb::object width = LUMENOR_GET(self, "n_qubits");
    nb::dict out;
    nb::handle fmt = kit::import_cached("builtins", "format");
    size_t i = 0;
    for (nb::handle p : probabilities) {
        double v = kit::convert::real(p);
        // Drops tiny entries, and with them negative ones and NaN, so these states get no key.
        if (v > 1e-10) {
            // Index 5 at width 4 becomes "101" and then "0101", which puts qubit 0 rightmost as in
            // the input keys.
            nb::object key = nb::str(fmt(nb::int_(i), "b")).attr("zfill")(width);
            nb::object product =
                nb::steal(kit::check(PyNumber_Multiply(nb::float_(v).ptr(), shots.ptr())));
            // int truncates instead of rounding: 0.29 * 100 is 28.999999999999996 and gives 28, so
            // the counts may add up to less than shots.
            out[key] = kit::import_cached("builtins", "int")(product);
        }
        // Skipped entries advance the index too, since it names the state.
        ++i;
    }
    return out;
}

void init(nb::handle self, nb::handle n_qubits, bool tensored, nb::handle shots) {
    LUMENOR_SET(self, "n_qubits", n_qubits);
    LUMENOR_SET(self, "tensored", nb::bool_(tensored));
    LUMENOR_SET(self, "shots_per_calibration", shots);
    LUMENOR_SET(self, "calibration_data", nb::none());
}

}  // namespace
}  // namespace lumenor::mitigation

using namespace lumenor::mitigation;
using namespace lumenor::kit::literals;

LUMENOR_MODULE(m) {
    m.doc() = "Readout-error mitigation: confusion-matrix calibration through an executor and\n"
              "correction of measured counts by inversion or least squares.";
    nb::module_::import_("numpy");
    nb::module_ sl = nb::module_::import_("scipy.linalg");
    // These are plain re-exports. The functions above look the routines up in scipy.linalg itself,
    // so rebinding the names on this module does not affect them.
    m.attr("lstsq") = sl.attr("lstsq");
    m.attr("inv") = sl.attr("inv");
    load_model(m);

    // The first five fields line up with CalField by position; reordering them means changing the
    // enum and finish as well.
    calibration_data =
        kit::RecordBuilder(m, "CalibrationData")
            .doc("A readout calibration: the [measured, prepared] confusion matrix, its inverse "
                 "(or\n"
                 "pseudo-inverse), the width, the 2-norm condition number and the mode.")
            .field("confusion_matrix")
            .field("mitigation_matrix")
            .field("n_qubits", kit::Kind::integer)
            .field("condition_number", kit::Kind::real)
            .field("tensored")
            .finish();

    mitigation_result =
        kit::RecordBuilder(m, "MitigationResult")
            .doc("Corrected and raw probability vectors, their total variation distance, the\n"
                 "calibration's condition number and the method, width and mode used.")
            .field("mitigated_probabilities")
            .field("raw_probabilities")
            .field("total_variation_distance", kit::Kind::real)
            .field("condition_number", kit::Kind::real)
            .field("metadata", kit::Kind::dict)
            .finish();

    using Executor = kit::Any<"executor">;
    nb::object cls =
        kit::ClassBuilder(m, "MeasurementErrorMitigator")
            .doc("Calibrates readout errors through an executor (counts of basis-state circuits) "
                 "and\n"
                 "corrects measured counts with the calibration.")
            .def("__init__",
                 [](nb::handle self, kit::Int<"n_qubits"> n, kit::Bool<"tensored", true> t,
                    kit::Int<"shots_per_calibration", 10000> shots) {
                     init(self, n.object, t, shots.object);
                 })
            .def(
                "calibrate_single_qubit",
                [](nb::handle self, kit::Int<"qubit_index"> q, Executor ex) {
                    // Returns the matrix only; the stored calibration is left as it is.
                    return mat2_numpy(calibrate_qubit(self, q.value(), ex.object));
                },
                kit::plain, "The 2x2 [read, prepared] matrix of one qubit, from two runs.")
            .def(
                "calibrate_tensored",
                [](nb::handle self, Executor ex) { return calibrate_tensored(self, ex.object); },
                kit::plain,
                "Calibration qubit by qubit (2 runs per qubit), combined by Kronecker product.")
            .def(
                "calibrate_full",
                [](nb::handle self, Executor ex) { return calibrate_full(self, ex.object); },
                kit::plain, "Calibration over all 2^n basis states.")
            .def(
                "calibrate",
                [](nb::handle self, Executor ex) {
                    // Goes through the Python attributes, so an override in a subclass is used.
                    nb::object rec = kit::truthy(LUMENOR_GET(self, "tensored"))
                                         ? self.attr("calibrate_tensored")(ex.object)
                                         : self.attr("calibrate_full")(ex.object);
                    // Only this method stores the record, and only after the runs succeed, so a
                    // failing executor leaves the earlier calibration in place. Calling a mode's
                    // method directly returns a record without keeping it.
                    LUMENOR_SET(self, "calibration_data", rec);
                    return rec;
                },
                kit::plain, "Calibrates in the current mode and keeps the record for mitigation.")
            .def(
                "get_calibration_circuits",
                [](nb::handle self) { return calibration_circuits(self); }, kit::plain,
                "The circuits the current mode runs, in its order.")
            .def(
                "mitigate_counts",
                [](nb::handle self, kit::Any<"measured_counts"> c,
                   kit::Any<"method", "least_squares"_fs> method) {
                    return mitigate_counts(self, c.object, method.object);
                },
                kit::plain, "Corrects counts by \"inversion\" or \"least_squares\".")
            .def(
                "mitigate",
                [](nb::handle self, kit::Any<"measured_counts"> c,
                   kit::Any<"method", "least_squares"_fs> method) {
                    // Calls through the attribute, so a subclass that overrides mitigate_counts
                    // changes this method too.
                    return self.attr("mitigate_counts")(c.object, method.object);
                },
                kit::plain, "The same as mitigate_counts.")
            .def("_counts_to_probabilities",
                 [](nb::handle self, kit::Any<"counts"> c) {
                     const size_t dim = matrix_side(n_qubits_of(self), 0, "a probability vector");
                     return to_numpy(counts_to_probabilities(c.object, dim), dim);
                 })
            .def("_probabilities_to_counts",
                 [](nb::handle self, kit::Any<"probabilities"> p, kit::Int<"shots"> s) {
                     return probabilities_to_counts(self, p.object, s.object);
                 })
            .finish();

    kit::def(
        m, "create_measurement_mitigator",
        [cls](kit::Int<"n_qubits"> n, kit::Bool<"tensored", true> t,
              kit::Int<"shots_per_calibration", 10000> shots) {
            // Uses the class object captured when the module was set up, so rebinding the class
            // name on the module does not change what is created.
            return cls("n_qubits"_a = n.object, "tensored"_a = nb::bool_(t),
                       "shots_per_calibration"_a = shots.object);
        },
        kit::plain, "A new, uncalibrated MeasurementErrorMitigator.");
}
