// What the kernel modules share for distances built from a similarity in [0, 1]
// (√(1 − F), √(1 − BC)).
#pragma once

#include "lumenor/kit/kit.hpp"

namespace lumenor::kernels {

namespace kit = lumenor::kit;
namespace nb = nanobind;

/// 1 − v clipped at 0 when rounding makes it negative by less than 1e-12; a difference that is
/// not a real number (an array) is returned as it is.
inline nb::object one_minus_clipped(nb::handle v) {
    nb::object d = nb::steal(kit::check(PyNumber_Subtract(nb::int_(1).ptr(), v.ptr())));
    double x = PyFloat_AsDouble(d.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return d;
    }
    if (x < 0 && x > -1e-12)
        return nb::float_(0.0);
    return d;
}

}  // namespace lumenor::kernels
