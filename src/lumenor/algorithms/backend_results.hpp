// What the variational algorithms read from a caller's backend, in one place: the state vector
// of a circuit (CALVENOR) and the bit-string counts of a sampled circuit (ULMERIC).
//
// A backend is any object with `execute`. The package's own backends (`QuantumBackend`s of
// lumenor.backends) sample with `execute(circuit, shots=...)` and return an `ExecutionResult`;
// those that state `supports_state_vector` give the exact state through `get_state_vector`,
// with qubit 0 as the most significant bit of the index. Results are turned into the
// algorithms' layout (qubit q is bit q of the amplitude index; bit strings qubit 0 first), and
// anything else is refused with a TypeError that states what the algorithm needs.
#pragma once

#include "lumenor/core/qubit_order.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ndarray.hpp"

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumenor::algorithms::backend_results {

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

inline bool is_instance(nb::handle obj, const char *module, const char *cls) {
    return kit::check(PyObject_IsInstance(obj.ptr(), kit::import_cached(module, cls).ptr())) == 1;
}

/// One of the package's backends (a `QuantumBackend` of lumenor.backends.korvain).
inline bool is_package_backend(nb::handle backend) {
    return is_instance(backend, "lumenor.backends.korvain", "QuantumBackend");
}

inline bool is_execution_result(nb::handle result) {
    return is_instance(result, "lumenor.backends.korvain", "ExecutionResult");
}

/// `backend.execute`, or the TypeError of `contract` when the backend has none.
inline nb::object execute_method(nb::handle backend, const std::string &contract) {
    nb::object execute = kit::optional_attr(backend, "execute");
    if (!execute.is_valid())
        kit::raise_type_error(contract + "; " + kit::py_type_name(backend) +
                              " has no execute method");
    return execute;
}

// ---------------------------------------------------------------------------------------------
// State vectors

/// A number of qubits from a circuit's `n_qubits`, when it is one that a state can have.
inline std::optional<int64_t> qubit_count(nb::handle circuit) {
    nb::object n = kit::optional_attr(circuit, "n_qubits");
    if (!n.is_valid() || !PyLong_Check(n.ptr()))
        return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        kit::raise_current();
    if (overflow || v < 0 || v > 62)
        return std::nullopt;
    return (int64_t) v;
}

inline std::string state_contract(const char *algorithm, std::optional<int64_t> n) {
    std::string size = n ? "2**" + std::to_string(*n) + " = " + std::to_string(int64_t{1} << *n)
                         : std::string("2**n_qubits");
    return std::string(algorithm) +
           " needs backend.execute(circuit) to return the circuit's state vector: " + size +
           " complex amplitudes, qubit q as bit q of the index";
}

/// What a result is, for the message that refuses it.
inline std::string described(nb::handle value) {
    std::string type = kit::py_type_name(value);
    nb::object shape = kit::optional_attr(value, "shape");
    if (shape.is_valid() && !PyCallable_Check(shape.ptr()))
        return type + " of shape " + kit::repr(shape);
    Py_ssize_t n = 0;
    try {
        n = kit::py_len(value);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        return type;  // no length to tell
    }
    return type + " of " + std::to_string(n) + (n == 1 ? " item" : " items");
}

/// `value` as a one-dimensional complex128 array of `size` amplitudes, or none when it is not one
/// (it cannot be read as numbers, or has another shape).
inline nb::object amplitudes(nb::handle value, uint64_t size) {
    nb::handle np = kit::import_cached("numpy");
    nb::object array;
    try {
        array = np.attr("asarray")(value, "dtype"_a = np.attr("complex128"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))
            throw;
        return nb::object();
    }
    if (nb::cast<size_t>(array.attr("ndim")) != 1 || nb::cast<uint64_t>(array.attr("size")) != size)
        return nb::object();
    return array;
}

/// The amplitudes of a package backend's state (qubit 0 the most significant bit) in the
/// algorithms' layout (qubit q as bit q).
inline nb::object from_most_significant_first(nb::handle array, int64_t n) {
    nb::object contiguous = kit::import_cached("numpy", "ascontiguousarray")(array);
    auto view = nb::cast<nb::ndarray<const std::complex<double>, nb::c_contig, nb::device::cpu>>(
        contiguous);
    std::span<const std::complex<double>> in(view.data(), view.shape(0));
    return kit::numpy_array(lumenor::core::reverse_qubit_order(in, (lumenor::core::qubit_t) n));
}

/// The state vector of `circuit` from a caller's backend, for `algorithm` (its name in messages).
///
/// `backend.execute(circuit)` runs once. A result of 2**n_qubits amplitudes is the state as it
/// is (the object itself; it is read as complex numbers). The package's `ExecutionResult` holds
/// the samples of a run: its state is read from the backend that made it, when that backend
/// states `supports_state_vector` and has `get_state_vector`. Anything else raises TypeError.
inline nb::object state_from_backend(nb::handle backend, nb::handle circuit,
                                     const char *algorithm) {
    const std::optional<int64_t> n = qubit_count(circuit);
    const std::string contract = state_contract(algorithm, n);
    nb::object result = execute_method(backend, contract)(circuit);
    if (is_execution_result(result)) {
        nb::object read = kit::optional_attr(backend, "get_state_vector");
        bool supported = false;
        if (read.is_valid() && is_package_backend(backend)) {
            nb::object caps = backend.attr("get_capabilities")();
            nb::object flag = kit::optional_attr(caps, "supports_state_vector");
            supported = flag.is_valid() && kit::truthy(flag);
        }
        if (!supported)
            kit::raise_type_error(contract + "; got an ExecutionResult of sampled counts from " +
                                  kit::py_type_name(backend) + ", which gives no state vector");
        if (!n)
            kit::raise_type_error(contract + "; the circuit's n_qubits is " +
                                  kit::repr(LUMENOR_GET(circuit, "n_qubits")));
        nb::object state = read(circuit);
        nb::object array = amplitudes(state, uint64_t{1} << *n);
        if (!array.is_valid())
            kit::raise_type_error(contract + "; " + kit::py_type_name(backend) +
                                  ".get_state_vector(circuit) gave " + described(state) +
                                  " for a circuit of " + std::to_string(*n) + " qubits");
        return from_most_significant_first(array, *n);
    }
    if (!n)
        kit::raise_type_error(contract + "; the circuit's n_qubits is " +
                              kit::repr(LUMENOR_GET(circuit, "n_qubits")));
    if (!amplitudes(result, uint64_t{1} << *n).is_valid())
        kit::raise_type_error(contract + "; got " + described(result));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Counts

inline std::string counts_contract(const char *algorithm) {
    return std::string(algorithm) +
           " needs backend.execute(circuit, n_shots=...) to return the circuit's counts: "
           "a mapping from bit strings (qubit 0 first) to numbers of shots";
}

/// A mapping as the algorithms read counts: with `items`, `values` and `get`.
inline bool reads_as_counts(nb::handle value) {
    if (PyDict_Check(value.ptr()))
        return true;
    for (const char *name : {"items", "values", "get"})
        if (!kit::optional_attr(value, name).is_valid())
            return false;
    return true;
}

/// The counts of `circuit` sampled `n_shots` times on a caller's backend, for `algorithm`.
///
/// A package backend is asked as it is called, `execute(circuit, shots=n_shots)`; any other
/// backend as `execute(circuit, n_shots=n_shots)`. The package's `ExecutionResult` gives its
/// `counts`; a mapping is the counts as it is; anything else raises TypeError.
inline nb::object counts_from_backend(nb::handle backend, nb::handle circuit, nb::handle n_shots,
                                      const char *algorithm) {
    const std::string contract = counts_contract(algorithm);
    nb::object execute = execute_method(backend, contract);
    nb::object result = is_package_backend(backend) ? execute(circuit, "shots"_a = n_shots)
                                                    : execute(circuit, "n_shots"_a = n_shots);
    if (is_execution_result(result)) {
        nb::object counts = LUMENOR_GET(result, "counts");
        if (reads_as_counts(counts))
            return counts;
        kit::raise_type_error(contract + "; got an ExecutionResult whose counts are " +
                              described(counts));
    }
    if (!reads_as_counts(result))
        kit::raise_type_error(contract + "; got " + described(result));
    return result;
}

}  // namespace lumenor::algorithms::backend_results
