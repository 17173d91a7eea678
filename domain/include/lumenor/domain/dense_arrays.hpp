// numpy arrays of the entanglement and tomography modules: C-contiguous complex128 views of
// arbitrary array-likes and new arrays filled from C++ buffers.
#pragma once

#include "lumenor/kit/kit.hpp"

#include <nanobind/ndarray.h>

#include <complex>
#include <cstddef>
#include <cstring>
#include <vector>

namespace lumenor::domain {

namespace nb = nanobind;
using namespace nanobind::literals;
using cplx = std::complex<double>;

inline nb::handle numpy() { return kit::import_cached("numpy"); }

/// A read-only C-contiguous complex128 copy (or view) of `a` with its shape.
struct ComplexView {
    nb::object array;  ///< keeps the data alive
    const cplx *data = nullptr;
    size_t ndim = 0;
    size_t rows = 0, cols = 0;  ///< cols is 1 for a vector
};

inline ComplexView complex_view(nb::handle a) {
    ComplexView v;
    nb::handle np = numpy();
    v.array = np.attr("ascontiguousarray")(a, "dtype"_a = np.attr("complex128"));
    auto arr = nb::cast<nb::ndarray<const cplx, nb::c_contig, nb::device::cpu>>(v.array);
    v.data = arr.data();
    v.ndim = arr.ndim();
    v.rows = v.ndim >= 1 ? arr.shape(0) : 1;
    v.cols = v.ndim >= 2 ? arr.shape(1) : 1;
    return v;
}

/// A new C-contiguous numpy array of the given shape and dtype name, with a pointer to its data.
template <typename T>
struct NewArray {
    nb::object array;
    T *data = nullptr;
};

template <typename T>
NewArray<T> new_array(std::initializer_list<size_t> shape, const char *dtype) {
    NewArray<T> out;
    nb::list dims;
    for (size_t s : shape)
        dims.append(s);
    out.array = numpy().attr("zeros")(nb::tuple(dims), "dtype"_a = dtype);
    auto arr = nb::cast<nb::ndarray<T, nb::c_contig, nb::device::cpu>>(out.array);
    out.data = arr.data();
    return out;
}

/// A complex128 matrix copied from a row-major buffer.
inline nb::object complex_matrix(const std::vector<cplx> &values, size_t rows, size_t cols) {
    auto out = new_array<cplx>({rows, cols}, "complex128");
    if (!values.empty())
        std::memcpy(out.data, values.data(), rows * cols * sizeof(cplx));
    return out.array;
}

/// A float64 matrix of the real parts of a row-major buffer.
inline nb::object real_matrix(const std::vector<cplx> &values, size_t rows, size_t cols) {
    auto out = new_array<double>({rows, cols}, "float64");
    for (size_t x = 0; x < rows * cols; ++x)
        out.data[x] = values[x].real();
    return out.array;
}

/// Raises numpy-style IndexError for an index past an axis.
[[noreturn]] inline void raise_out_of_bounds(size_t index, int axis, size_t size) {
    kit::raise(PyExc_IndexError, "index " + std::to_string(index) + " is out of bounds for axis " +
                                     std::to_string(axis) + " with size " + std::to_string(size));
}

}  // namespace lumenor::domain
