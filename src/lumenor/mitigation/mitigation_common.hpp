// What the mitigation modules share: the core circuit model's classes, numpy arrays made from
// and read into C++ buffers, and the check that a dense matrix fits in memory before it is
// allocated.
#pragma once

#include "lumenor/kit/kit.hpp"

#include <nanobind/ndarray.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lumenor::mitigation {

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

struct Model {
    PyObject *circuit_class = nullptr;
    PyObject *gate_type = nullptr;
};

inline Model &model() {
    static Model m;
    return m;
}

/// Imports UnifiedCircuit and GateType from `lumenor.core` and binds them into module `m`.
inline void load_model(nb::module_ &m) {
    nb::module_ core = nb::module_::import_("lumenor.core");
    nb::object circuit = core.attr("UnifiedCircuit");
    nb::object gate_type = core.attr("GateType");
    m.attr("UnifiedCircuit") = circuit;
    m.attr("GateType") = gate_type;
    model().circuit_class = circuit.release().ptr();
    model().gate_type = gate_type.release().ptr();
}

inline nb::object gate_type(const char *name) { return nb::borrow(model().gate_type).attr(name); }

/// `UnifiedCircuit(n_qubits=n)`.
inline nb::object new_circuit(nb::handle n_qubits) {
    return nb::borrow(model().circuit_class)("n_qubits"_a = n_qubits);
}

/// The circuit's `gates` list itself (TypeError when it is not a list).
inline nb::list gate_list(nb::handle circuit) {
    nb::object gates = LUMENOR_GET(circuit, "gates");
    if (!PyList_Check(gates.ptr()))
        kit::raise_type_error("UnifiedCircuit.gates must be a list, got " +
                              kit::py_type_name(gates));
    return nb::borrow<nb::list>(gates);
}

/// Refuses a buffer of `bytes` that this machine's memory cannot hold, with a MemoryError that
/// names what was asked for, before anything is allocated.
inline void require_memory(double bytes, const std::string &what) {
    static const double physical = [] {
        long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
        return pages > 0 && size > 0 ? (double) pages * (double) size : 1e18;
    }();
    if (!(bytes <= physical))
        kit::raise(PyExc_MemoryError, "Cannot allocate " + what);
}

/// The side 2^n of the readout matrices of n qubits, after checking that `count` matrices of
/// that side (a vector of 2^n entries when `count` is 0) fit in memory.
inline size_t matrix_side(int64_t n, int count, const char *what) {
    if (n < 0)
        kit::raise_value_error("negative dimensions are not allowed");
    const double side = std::ldexp(1.0, (int) std::min<int64_t>(n, 4096));
    require_memory(side * (count ? side * count : 1.0) * 8.0,
                   std::string(what) + " of " + std::to_string(n) + " qubits (2^" +
                       std::to_string(n) + " x 2^" + std::to_string(n) + " entries)");
    return (size_t) 1 << n;
}

/// A new float64 numpy array owning `values`, of shape (rows) or (rows, cols).
inline nb::object to_numpy(std::vector<double> &&values, size_t rows, size_t cols = 0,
                           bool read_only = false) {
    auto *buf = new std::vector<double>(std::move(values));
    nb::capsule owner(buf, [](void *p) noexcept { delete static_cast<std::vector<double> *>(p); });
    size_t shape[2] = {rows, cols};
    const size_t ndim = cols ? 2 : 1;
    if (read_only)
        return nb::ndarray<nb::numpy, const double>(buf->data(), ndim, shape, owner).cast();
    return nb::ndarray<nb::numpy, double>(buf->data(), ndim, shape, owner).cast();
}

/// The entries of a float64 array-like, as numpy.asarray(x, dtype=float64) reads them.
inline std::vector<double> from_numpy(nb::handle obj) {
    nb::object arr = kit::import_cached("numpy", "ascontiguousarray")(obj, "dtype"_a = "float64");
    auto view = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(arr);
    const double *d = view.data();
    return std::vector<double>(d, d + view.size());
}

}  // namespace lumenor::mitigation
