// What the gradient estimators share: parameter vectors as numpy arrays,
// shifted copies of them, and the ±1 perturbations drawn from numpy's process-wide generator.
#pragma once

#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace lumenor::domain {

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nanobind::literals;

inline nb::handle numpy() { return kit::import_cached("numpy"); }

/// π/2, the parameter-shift rule's shift.
inline constexpr double half_pi = 1.5707963267948966;

/// The attribute `name` of `self` as a double.
inline double real_attr(nb::handle self, const char *name) {
    return kit::convert::real(self.attr(name));
}

/// `self.name += amount`, and the new value.
inline nb::object add_attr(nb::handle self, const char *name, nb::handle amount) {
    nb::object v =
        nb::steal(kit::check(PyNumber_Add(nb::object(self.attr(name)).ptr(), amount.ptr())));
    nb::setattr(self, name, v);
    return v;
}

/// A writable, C-contiguous, one-dimensional float64 buffer of an array, when it has one.
class F64Buffer {
public:
    explicit F64Buffer(nb::handle obj) {
        if (!PyObject_CheckBuffer(obj.ptr()) ||
            !buffer_.try_acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE))
            return;
        ok_ = buffer_.view().ndim == 1 && buffer_.view().itemsize == 8 && buffer_.format() == "d";
    }

    bool ok() const { return ok_; }
    double *data() const { return (double *) buffer_.data(); }
    size_t size() const { return ok_ ? (size_t) (buffer_.size_bytes() / 8) : 0; }

private:
    kit::Buffer buffer_;
    bool ok_ = false;
};

inline nb::object dtype_kind(nb::handle array) {
    return LUMENOR_GET(LUMENOR_GET(array, "dtype"), "kind");
}

/// True for a floating or complex element type, which shifts keep; integers, booleans and
/// objects would truncate or refuse a shift.
inline bool is_inexact(nb::handle array) {
    nb::object kind = dtype_kind(array);
    return kind.equal(nb::str("f")) || kind.equal(nb::str("c"));
}

/// The parameter vector as the computers work on it: the caller's array itself when it is a
/// one-dimensional floating array, else a new float64 array of its values (a shift of π/2
/// must not become 1, nor a step of 1e-4 become 0). Never a view the caller's array shares.
inline nb::object parameter_vector(nb::handle parameters) {
    nb::handle np = numpy();
    nb::object array = nb::borrow(parameters);
    if (!PyObject_TypeCheck(parameters.ptr(), (PyTypeObject *) np.attr("ndarray").ptr()))
        array = np.attr("asarray")(parameters);
    if (!is_inexact(array))
        array = np.attr("asarray")(array, "dtype"_a = np.attr("float64"));
    nb::object ndim = LUMENOR_GET(array, "ndim");
    if (!ndim.equal(nb::int_(1)))
        kit::raise_value_error("parameters must be a one-dimensional array, got shape " +
                               kit::str(LUMENOR_GET(array, "shape")));
    return array;
}

/// A copy of `base` with `delta` added to entry `index` (the element type kept).
inline nb::object shifted(nb::handle base, Py_ssize_t index, double delta) {
    nb::object copy =
        nb::steal(kit::check(PyObject_CallMethodNoArgs(base.ptr(), LUMENOR_INTERN("copy"))));
    {
        F64Buffer buf(copy);
        if (buf.ok() && index >= 0 && (size_t) index < buf.size()) {
            buf.data()[index] += delta;
            return copy;
        }
    }
    nb::object i = nb::int_(index);
    nb::object v = nb::steal(kit::check(PyObject_GetItem(copy.ptr(), i.ptr())));
    nb::object d = nb::float_(delta);
    nb::object w = nb::steal(kit::check(PyNumber_Add(v.ptr(), d.ptr())));
    kit::check(PyObject_SetItem(copy.ptr(), i.ptr(), w.ptr()));
    return copy;
}

/// A copy of `base` with `delta_i` added to entry `i` and `delta_j` to entry `j`.
inline nb::object shifted2(nb::handle base, Py_ssize_t i, double delta_i, Py_ssize_t j,
                           double delta_j) {
    nb::object once = shifted(base, i, delta_i);
    nb::object idx = nb::int_(j);
    nb::object v = nb::steal(kit::check(PyObject_GetItem(once.ptr(), idx.ptr())));
    nb::object d = nb::float_(delta_j);
    nb::object w = nb::steal(kit::check(PyNumber_Add(v.ptr(), d.ptr())));
    kit::check(PyObject_SetItem(once.ptr(), idx.ptr(), w.ptr()));
    return once;
}

/// `numpy.zeros_like(array)`.
inline nb::object zeros_like(nb::handle array) { return numpy().attr("zeros_like")(array); }

/// `array[index] = value`.
inline void set_entry(nb::handle array, Py_ssize_t index, double value) {
    {
        F64Buffer buf(array);
        if (buf.ok() && index >= 0 && (size_t) index < buf.size()) {
            buf.data()[index] = value;
            return;
        }
    }
    nb::object i = nb::int_(index);
    nb::object v = nb::float_(value);
    kit::check(PyObject_SetItem(array.ptr(), i.ptr(), v.ptr()));
}

/// A number returned by a caller's loss, as a double (the interpreter's TypeError otherwise).
inline double real_of(nb::handle value) { return kit::convert::real(value); }

/// numpy's bit generator as its C interface exposes it (numpy/random/bitgen.h).
struct BitGen {
    void *state;
    uint64_t (*next_uint64)(void *);
    uint32_t (*next_uint32)(void *);
    double (*next_double)(void *);
    uint64_t (*next_raw)(void *);
};

/// n independent draws from {−1, +1}, each with probability ½, from numpy's process-wide
/// legacy generator (the one `numpy.random.seed` seeds), exactly as
/// `numpy.random.choice([-1, 1], size=n)` draws them: one 32-bit word per entry, whose lowest
/// bit picks the entry, under numpy's own lock on the generator.
inline std::vector<int64_t> rademacher_values(Py_ssize_t n) {
    std::vector<int64_t> out((size_t) std::max<Py_ssize_t>(n, 0));
    if (out.empty())
        return out;
    nb::object owner = kit::import_cached("numpy.random", "get_bit_generator")();
    nb::object capsule = LUMENOR_GET(owner, "capsule");
    auto *bits = (BitGen *) PyCapsule_GetPointer(capsule.ptr(), "BitGenerator");
    if (!bits)
        kit::raise_current();
    kit::LockGuard guard(LUMENOR_GET(owner, "lock"));
    for (auto &v : out)
        v = (bits->next_uint32(bits->state) & 1u) ? 1 : -1;
    return out;
}

/// A new int64 array of the values.
inline nb::object int64_array(const std::vector<int64_t> &values) {
    nb::object out = numpy().attr("empty")(values.size(), "dtype"_a = numpy().attr("int64"));
    kit::Buffer view(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    if (!values.empty())
        std::memcpy(view.data(), values.data(), values.size() * sizeof(int64_t));
    return out;
}

/// The same draws as an integer array, `numpy.random.choice([-1, 1], size=n)`.
inline nb::object rademacher(Py_ssize_t n) { return int64_array(rademacher_values(n)); }

/// The entries of a C-contiguous one-dimensional float64 array, when it is one (read-only
/// arrays included); empty otherwise, with `ok` false.
inline std::vector<double> f64_values(nb::handle obj, bool &ok) {
    ok = false;
    std::vector<double> out;
    if (!PyObject_CheckBuffer(obj.ptr()))
        return out;
    kit::Buffer buffer;
    if (!buffer.try_acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
        return out;
    const Py_buffer &view = buffer.view();
    if (view.ndim == 1 && view.itemsize == 8 && buffer.format() == "d") {
        out.assign((const double *) view.buf, (const double *) view.buf + view.len / 8);
        ok = true;
    }
    return out;
}

/// The values of an integer array as int64s.
inline std::vector<int64_t> int_values(nb::handle array) {
    kit::Snapshot list(array.attr("tolist")());
    std::vector<int64_t> out;
    out.reserve((size_t) list.size());
    for (nb::handle v : list)
        out.push_back(kit::convert::int64(v));
    return out;
}

/// A new float64 array of the values.
inline nb::object f64_array(const std::vector<double> &values) {
    nb::object out = numpy().attr("empty")(values.size());
    F64Buffer buf(out);
    if (!values.empty())
        std::memcpy(buf.data(), values.data(), values.size() * sizeof(double));
    return out;
}

/// The Euclidean norm of a float64 vector.
inline double norm(const std::vector<double> &v) {
    double s = 0.0;
    for (double x : v)
        s += x * x;
    return std::sqrt(s);
}

/// `numpy.linalg.norm(array)` as a float.
inline double array_norm(nb::handle array) {
    return kit::convert::real(kit::import_cached("numpy.linalg", "norm")(array));
}

/// The numpy message for an index outside an axis.
[[noreturn]] inline void raise_index_out_of_bounds(nb::handle index, Py_ssize_t size) {
    kit::raise(PyExc_IndexError, "index " + kit::str(index) +
                                     " is out of bounds for axis 0 with size " +
                                     std::to_string(size));
}

/// A frozen index as a position in a vector of `n` entries: negative ones counted from the end;
/// numpy's IndexError for a non-integer or an index outside the vector.
inline Py_ssize_t frozen_position(nb::handle index, Py_ssize_t n) {
    if (!PyIndex_Check(index.ptr()))
        kit::raise(PyExc_IndexError,
                   "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) "
                   "and integer or boolean arrays are valid indices");
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (i == -1 && PyErr_Occurred())
        kit::raise_current();
    if (i < -n || i >= n)
        raise_index_out_of_bounds(index, n);
    return i < 0 ? i + n : i;
}

/// Declares the estimators' `GradientResult(gradients, function_value, n_circuit_executions,
/// computation_time_ms, method=<method>, metadata=None)` record in `m`.
inline kit::Record declare_gradient_result(nb::handle m, const char *doc, const char *method) {
    nb::handle any = kit::import_cached("typing", "Any");
    nb::handle float_t = kit::import_cached("builtins", "float"),
               int_t = kit::import_cached("builtins", "int");
    return kit::RecordBuilder(m, "GradientResult")
        .doc(doc)
        .field("gradients", kit::Kind::any, kit::Default::required, nb::handle(), any)
        .field("function_value", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
        .field("n_circuit_executions", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
        .field("computation_time_ms", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
        .field_default("method", kit::Kind::any, nb::str(method),
                       kit::import_cached("builtins", "str"))
        .field("metadata", kit::Kind::any, kit::Default::none, nb::handle(), any)
        .finish();
}

}  // namespace lumenor::domain
