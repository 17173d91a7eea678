// numpy arrays over C++ buffers, without a copy.
//
//     std::vector<double> values = ...;
//     nb::object a = kit::numpy_array(std::move(values), {rows, cols});   // owns the vector
//     nb::object v = kit::numpy_view(state.data(), {n}, owner);            // keeps `owner` alive
//
// The array reads the buffer in place. `numpy_array` moves the vector onto the heap and frees
// it when the last array over it goes; `numpy_view` keeps a Python object that owns the memory
// alive for as long as the array (and every view numpy makes of it) lives.
#pragma once

#include "lumenor/kit/python.hpp"

#include <nanobind/ndarray.h>

#include <complex>
#include <initializer_list>
#include <vector>

namespace lumenor::kit {

namespace detail {
template <typename T>
nb::object numpy_over(T *data, const std::vector<size_t> &shape, nb::handle owner) {
    return nb::ndarray<nb::numpy, T>(data, shape.size(), shape.data(), owner).cast();
}
}  // namespace detail

/// A C-ordered array of `shape` over the vector's elements; the array owns the vector. The
/// product of `shape` must equal the vector's size (checked: ValueError).
template <typename T>
nb::object numpy_array(std::vector<T> &&data, std::vector<size_t> shape) {
    size_t total = 1;
    for (size_t s : shape)
        total *= s;
    if (total != data.size())
        raise_value_error("array shape does not match the buffer: " + std::to_string(total) +
                          " elements for " + std::to_string(data.size()));
    auto *heap = new std::vector<T>(std::move(data));
    nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    return detail::numpy_over(heap->data(), shape, owner);
}

/// A one-dimensional array that owns the vector.
template <typename T>
nb::object numpy_array(std::vector<T> &&data) {
    size_t n = data.size();
    return numpy_array(std::move(data), std::vector<size_t>{n});
}

/// A C-ordered array of `shape` over memory that `owner` keeps alive (a Python object whose
/// life bounds the buffer's); the array holds a reference to `owner`.
template <typename T>
nb::object numpy_view(T *data, std::vector<size_t> shape, nb::handle owner) {
    return detail::numpy_over(data, shape, owner);
}

}  // namespace lumenor::kit
