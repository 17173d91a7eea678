// Bit-string counts from a simulator's sample matrix (one row per shot, one 0/1 column per
// measured qubit), as the dictionaries an ExecutionResult carries.
//
//     domain::Counts c = domain::count_samples(samples, shots);   // c.counts, c.probabilities
//
// Keys are the rows written column 0 first ("0110"), in ascending order; probabilities are
// count / shots. Integer and bool arrays of up to 64 columns are packed and tallied by the
// core (lumenor/core/readout.hpp) without the interpreter lock; anything else (other entries
// than 0 and 1, wider rows, objects that are not arrays) takes numpy.unique over rows, each
// entry written as its decimal text.
#pragma once

#include "lumenor/core/readout.hpp"
#include "lumenor/kit/python.hpp"
#include "lumenor/kit/threads.hpp"

#include <nanobind/ndarray.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace lumenor::domain {

namespace kit = lumenor::kit;
using namespace lumenor::kit;

struct Counts {
    nb::dict counts;         ///< bit string -> int
    nb::dict probabilities;  ///< bit string -> float
};

namespace detail {

using sample_array = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;

template <typename T>
std::vector<core::index_t> pack_as(const sample_array &a) {
    const T *data = static_cast<const T *>(a.data());
    return core::pack_rows(data, a.shape(0), a.shape(1), a.stride(0), a.stride(1));
}

/// Packed row keys, or nothing when the array is not one of 0/1 entries the core reads.
inline std::optional<std::vector<core::index_t>> pack_samples(const sample_array &a) {
    if (a.shape(1) > core::max_row_width)
        return std::nullopt;
    const nb::dlpack::dtype t = a.dtype();
    kit::Unlocked unlocked;
    try {
        if (t == nb::dtype<int64_t>())
            return pack_as<int64_t>(a);
        if (t == nb::dtype<int32_t>())
            return pack_as<int32_t>(a);
        if (t == nb::dtype<int16_t>())
            return pack_as<int16_t>(a);
        if (t == nb::dtype<int8_t>())
            return pack_as<int8_t>(a);
        if (t == nb::dtype<uint64_t>())
            return pack_as<uint64_t>(a);
        if (t == nb::dtype<uint32_t>())
            return pack_as<uint32_t>(a);
        if (t == nb::dtype<uint16_t>())
            return pack_as<uint16_t>(a);
        if (t == nb::dtype<uint8_t>())
            return pack_as<uint8_t>(a);
        if (t == nb::dtype<bool>())
            return pack_as<bool>(a);
    } catch (const core::InvalidArgument &) {
        // an entry other than 0 and 1: the general route writes it as it is
    }
    return std::nullopt;
}

/// The `width` characters of a row key, column 0 (the key's top bit) first.
inline nb::object key_text(core::index_t key, size_t width) {
    PyObject *s = check(PyUnicode_New((Py_ssize_t) width, 127));
    Py_UCS1 *out = PyUnicode_1BYTE_DATA(s);
    for (size_t i = 0; i < width; ++i)
        out[i] = (key >> (width - 1 - i)) & 1 ? '1' : '0';
    return nb::steal(s);
}

/// numpy.unique over rows, for what the packed route does not take.
inline Counts count_with_numpy(nb::handle samples, nb::handle shots) {
    nb::handle np = import_cached("numpy");
    nb::object unique = np.attr("unique")(samples, "axis"_a = 0, "return_counts"_a = true);
    nb::object rows = unique[0], tallies = unique[1];
    nb::object probabilities = tallies / nb::borrow(shots);
    Counts out;
    Py_ssize_t n = nb::len(rows);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string key;
        for (nb::handle entry : rows[nb::int_(i)])
            key += str(nb::steal(check(PyNumber_Long(entry.ptr()))));
        nb::str text(key.c_str(), key.size());
        out.counts[text] = nb::steal(check(PyNumber_Long(tallies[nb::int_(i)].ptr())));
        out.probabilities[text] =
            nb::steal(check(PyNumber_Float(probabilities[nb::int_(i)].ptr())));
    }
    return out;
}

}  // namespace detail

/// Counts and probabilities of the distinct rows of `samples`; `shots` (a Python int) divides.
inline Counts count_samples(nb::handle samples, nb::handle shots) {
    detail::sample_array a;
    if (!nb::try_cast(samples, a, false))
        return detail::count_with_numpy(samples, shots);
    const size_t width = a.shape(1);
    std::optional<std::vector<core::index_t>> keys = detail::pack_samples(a);
    if (!keys)
        return detail::count_with_numpy(samples, shots);
    std::vector<std::pair<core::index_t, size_t>> tally;
    {
        kit::Unlocked unlocked;
        tally = core::tally_keys(std::move(*keys), width);
    }
    const double divisor = PyFloat_AsDouble(shots.ptr());
    if (divisor == -1.0 && PyErr_Occurred())
        raise_current();
    Counts out;
    for (const auto &[key, count] : tally) {
        nb::object text = detail::key_text(key, width);
        nb::object n = nb::steal(check(PyLong_FromSize_t(count)));
        check(PyDict_SetItem(out.counts.ptr(), text.ptr(), n.ptr()));
        nb::object p = nb::steal(check(PyFloat_FromDouble((double) count / divisor)));
        check(PyDict_SetItem(out.probabilities.ptr(), text.ptr(), p.ptr()));
    }
    return out;
}

}  // namespace lumenor::domain
