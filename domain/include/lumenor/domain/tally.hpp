// Tallies of measurement rows (one row of measured values per shot) keyed by their text.
#pragma once

#include "lumenor/kit/idioms.hpp"
#include "lumenor/kit/python.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumenor::domain {

namespace kit = lumenor::kit;
using namespace lumenor::kit;

namespace detail {

/// Counts of keys in the order in which they first appear.
class OrderedTally {
public:
    void add(std::string key) {
        auto [it, fresh] = index_.try_emplace(std::move(key), entries_.size());
        if (fresh)
            entries_.emplace_back(it->first, 0);
        ++entries_[it->second].second;
    }

    nb::dict to_dict() const {
        nb::dict out;
        for (const auto &[key, count] : entries_)
            out[nb::str(key.data(), key.size())] = nb::int_(count);
        return out;
    }

private:
    std::unordered_map<std::string, size_t> index_;
    std::vector<std::pair<std::string, int64_t>> entries_;
};

inline void append_decimal(std::string &text, int64_t v) {
    if (v == 0 || v == 1)
        text += char('0' + v);
    else
        text += std::to_string(v);
}

/// Integer and boolean numpy arrays of two dimensions, read from their buffer; false when
/// `rows` is anything else.
inline bool tally_int_matrix(nb::handle rows, OrderedTally &tally) {
    nb::handle np = import_cached("numpy");
    if (!check(PyObject_IsInstance(rows.ptr(), np.attr("ndarray").ptr())))
        return false;
    if (nb::cast<int64_t>(rows.attr("ndim")) != 2)
        return false;
    nb::object dtype = rows.attr("dtype");
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    int64_t itemsize = nb::cast<int64_t>(dtype.attr("itemsize"));
    if (!(kind == "b" || kind == "i" || (kind == "u" && itemsize < 8)))
        return false;
    nb::object matrix = np.attr("ascontiguousarray")(rows, "dtype"_a = np.attr("int64"));
    kit::Buffer buffer(matrix, PyBUF_C_CONTIGUOUS | PyBUF_ND);
    const Py_buffer &view = buffer.view();
    const auto *data = (const int64_t *) view.buf;
    const Py_ssize_t n_rows = view.shape[0], n_cols = view.shape[1];
    std::string text;
    for (Py_ssize_t r = 0; r < n_rows; ++r) {
        text.clear();
        for (Py_ssize_t c = 0; c < n_cols; ++c)
            append_decimal(text, data[r * n_cols + c]);
        tally.add(text);
    }
    return true;
}

}  // namespace detail

/// Counts `rows`, one row per shot, by the values of each row taken as integers and written
/// in decimal one after another, so that rows of 0/1 (or booleans) give bit strings whose
/// character i is the row's element i. Keys keep the order in which they first appear.
inline nb::dict tally_rows(nb::handle rows) {
    detail::OrderedTally tally;
    if (detail::tally_int_matrix(rows, tally))
        return tally.to_dict();
    std::string text;
    for (nb::handle row : rows) {
        text.clear();
        for (nb::handle value : row) {
            nb::object integer = nb::steal(check(PyNumber_Long(value.ptr())));
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
            if (overflow)
                text += str(integer);
            else if (v == -1 && PyErr_Occurred())
                raise_current();
            else
                detail::append_decimal(text, v);
        }
        tally.add(text);
    }
    return tally.to_dict();
}

}  // namespace lumenor::domain
