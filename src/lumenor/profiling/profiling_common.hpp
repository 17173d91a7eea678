// What the profiling modules share: arithmetic on Python numbers, the clock read through the
// module's `time` (so a caller can install a clock of its own), and the names each module sets
// when it loads.
#pragma once

#include "lumenor/domain/circuit_read.hpp"

namespace lumenor::profiling {

namespace nb = nanobind;
namespace kit = lumenor::kit;
namespace rd = lumenor::domain::read;

/// `op(a, b)` of two Python objects (PyNumber_Add, PyNumber_TrueDivide, ...).
inline nb::object num(nb::handle a, nb::handle b, binaryfunc op) {
    return nb::steal(kit::check(op(a.ptr(), b.ptr())));
}

/// `time.perf_counter()`, with `time` read from the module at each call.
inline nb::object clock() {
    nb::object time = rd::global(LUMENOR_INTERN("time"));
    return rd::call(nb::handle(LUMENOR_GET(time, "perf_counter")));
}

/// The module attributes `time` and `np`, then the core model's names (`GateType` too when
/// `with_gate_type`).
inline void load_profiling_names(nb::module_ &m, bool with_gate_type = true) {
    m.attr("time") = nb::module_::import_("time");
    m.attr("np") = nb::module_::import_("numpy");
    rd::load_core_model(m, with_gate_type);
}

}  // namespace lumenor::profiling
