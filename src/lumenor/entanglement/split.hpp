// The automatic bipartite split of the entanglement modules: dim_a = ⌊√dim⌋, dim_b = dim // dim_a;
// and the other small helpers that the three modules share.
#pragma once

#include "lumenor/domain/dense_arrays.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

namespace lumenor::entanglement {

namespace nb = nanobind;

/// `numpy.linalg.<name>`.
inline nb::object linalg(const char *name) {
    return nb::borrow(kit::import_cached("numpy.linalg").attr(name));
}

/// `state.shape[0]` as an int (the interpreter's errors for objects without a shape).
inline int64_t first_extent(nb::handle state) {
    nb::object shape = state.attr("shape");
    return kit::convert::int64(nb::object(shape[0]));
}

/// (dim_a, dim_b) of a dimension; ZeroDivisionError for 0 as integer division gives it.
/// With `checked`, a dimension that does not split raises "Cannot determine subsystem dimensions".
inline std::pair<int64_t, int64_t> split_dimension(int64_t dim, bool checked = true) {
    const int64_t da = dim < 0 ? 0 : int64_t(std::sqrt(double(dim)));
    if (dim < 0)
        kit::raise_value_error("math domain error");
    if (da == 0)
        kit::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    const int64_t db = dim / da;
    if (checked && da * db != dim)
        kit::raise_value_error("Cannot determine subsystem dimensions");
    return {da, db};
}

/// Is `fn` the module's own function `name` (nobody replaced it in the namespace)?
inline bool is_own(nb::handle module, const char *name, nb::handle original) {
    nb::object now = kit::optional_attr(module, name);
    return now.is_valid() && now.ptr() == original.ptr();
}

}  // namespace lumenor::entanglement

namespace lumenor::entanglement {

/// `a > b` / `a >= b` by the interpreter's rich comparison.
inline bool py_gt(nanobind::handle a, nanobind::handle b) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT)) == 1;
}
inline bool py_ge(nanobind::handle a, nanobind::handle b) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE)) == 1;
}

}  // namespace lumenor::entanglement
