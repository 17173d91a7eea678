// The state that a core circuit (UnifiedCircuit) prepares from |0…0⟩, computed on the numeric
// core: the circuit's gates are read once through the interpreter into core gate operations
// (the core's gate conventions), then applied to a state vector.
#pragma once

#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/large_blocks.hpp"
#include "lumenor/core/statevector.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"

#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace lumenor::kernels {

namespace kit = lumenor::kit;
namespace nb = nanobind;
namespace core = lumenor::core;
using namespace nb::literals;
using core::GateKind;
using cplx = std::complex<double>;

/// Largest circuit simulated (a state of 2^28 amplitudes takes 4 GiB).
inline constexpr int64_t max_simulated_qubits = 28;

/// One gate as the core applies it, with what the Fisher information needs of its angle.
struct Op {
    core::GateOp<double> op;
    bool carries_angle = false;    ///< its parameters hold an "angle"
    std::vector<cplx> derivative;  ///< ∂matrix/∂angle (empty: the angle does not enter)
};

/// A circuit read for simulation.
struct Program {
    core::qubit_t n_qubits = 0;
    std::vector<Op> ops;
};

/// Call once at module load (after importing lumenor.core).
inline nb::handle &parameter_class() {
    static nb::handle cls;
    return cls;
}
inline void load_core_model() {
    kit::import_cached("lumenor.core");
    lumenor::domain::attach_core_gate_kinds();
    parameter_class() = kit::import_cached("lumenor.core.unified_circuit", "Parameter");
}

[[noreturn]] inline void cannot_simulate(nb::handle gate, const std::string &why) {
    kit::raise_value_error("Cannot simulate gate " + kit::repr(gate) + ": " + why);
}

namespace detail {

/// parameters[key] of a gate's parameter dictionary, or nothing.
inline std::optional<nb::object> param(nb::handle params, const char *key) {
    if (!params.is_valid() || params.is_none())
        return std::nullopt;
    if (PyDict_Check(params.ptr())) {
        PyObject *v = PyDict_GetItemWithError(params.ptr(), nb::str(key).ptr());
        if (!v) {
            if (PyErr_Occurred())
                kit::raise_current();
            return std::nullopt;
        }
        return nb::borrow(v);
    }
    nb::object v = params.attr("get")(key, nb::none());
    if (v.is_none())
        return std::nullopt;
    return v;
}

/// The number an angle stands for: a number, a bound Parameter, or the name of a bound
/// circuit parameter. A symbolic (unbound) one cannot be simulated.
inline double angle_value(nb::handle value, nb::handle circuit, nb::handle gate, const char *key) {
    nb::handle cls = parameter_class();
    nb::object v = nb::borrow(value);
    for (int depth = 0; depth < 2; ++depth) {
        if (PyUnicode_Check(v.ptr())) {
            nb::object table = LUMENOR_GET(circuit, "parameters");
            nb::object found = nb::steal(PyObject_GetItem(table.ptr(), v.ptr()));
            if (!found.is_valid()) {
                PyErr_Clear();
                cannot_simulate(gate, std::string(key) + " " + kit::repr(v) +
                                          " names no bound parameter");
            }
            v = found;
            continue;
        }
        if (kit::check(PyObject_IsInstance(v.ptr(), cls.ptr()))) {
            if (kit::truthy(LUMENOR_GET(v, "is_symbolic")))
                cannot_simulate(gate,
                                "unbound symbolic parameter " + kit::repr(LUMENOR_GET(v, "name")));
            v = LUMENOR_GET(v, "value");
            continue;
        }
        break;
    }
    if (PyComplex_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || v.is_none())
        cannot_simulate(gate, std::string(key) + " " + kit::repr(v) + " is not a real number");
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        cannot_simulate(gate, std::string(key) + " " + kit::repr(v) + " is not a real number");
    }
    return d;
}

inline std::vector<core::qubit_t> qubits(nb::handle list, nb::handle gate, int64_t n,
                                         const char *what) {
    std::vector<core::qubit_t> out;
    if (list.is_none())
        return out;
    for (nb::handle q : list) {
        long long v = PyLong_AsLongLong(q.ptr());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            cannot_simulate(gate, std::string(what) + " must be qubit indices");
        }
        if (v < 0 || v >= n)
            cannot_simulate(gate, "qubit " + std::to_string(v) + " out of range for " +
                                      std::to_string(n) + " qubits");
        out.push_back((core::qubit_t) v);
    }
    return out;
}

template <size_t N>
std::vector<cplx> vec(const std::array<cplx, N> &m) {
    return std::vector<cplx>(m.begin(), m.end());
}

/// −i/2 · P · G for a rotation G = exp(−iθP/2).
inline std::vector<cplx> rotation_derivative(const std::vector<cplx> &p,
                                             const std::vector<cplx> &g) {
    const size_t d = p.size() == 4 ? 2 : 4;
    std::vector<cplx> out(d * d);
    for (size_t r = 0; r < d; ++r)
        for (size_t c = 0; c < d; ++c) {
            cplx s = 0;
            for (size_t k = 0; k < d; ++k)
                s += p[r * d + k] * g[k * d + c];
            out[r * d + c] = cplx(0, -0.5) * s;
        }
    return out;
}

inline std::vector<cplx> xx() {
    std::vector<cplx> m(16);
    m[0 * 4 + 3] = m[1 * 4 + 2] = m[2 * 4 + 1] = m[3 * 4 + 0] = 1.0;
    return m;
}

}  // namespace detail

/// Reads one circuit. Every gate of a kind the core model knows is simulated with its core
/// matrix; extra `controls` make it a controlled gate.
inline Program read_circuit(nb::handle circuit) {
    Program prog;
    nb::object n_obj = LUMENOR_GET(circuit, "n_qubits");
    int64_t n = kit::convert::int64(kit::convert::integer(n_obj, "n_qubits"));
    if (n < 0)
        kit::raise_value_error("Cannot simulate a circuit of " + std::to_string(n) + " qubits");
    if (n > max_simulated_qubits)
        kit::raise_value_error("Cannot simulate a circuit of " + std::to_string(n) +
                               " qubits (at most " + std::to_string(max_simulated_qubits) + ")");
    prog.n_qubits = (core::qubit_t) n;
    nb::object gates = LUMENOR_GET(circuit, "gates");
    for (nb::handle gate : gates) {
        nb::object type = LUMENOR_GET(gate, "gate_type");
        auto kind = lumenor::domain::gate_kind_of(type);
        if (!kind)
            cannot_simulate(gate, "unknown gate type " + kit::repr(type));
        nb::object params = LUMENOR_GET(gate, "parameters");
        auto targets = detail::qubits(LUMENOR_GET(gate, "targets"), gate, n, "targets");
        auto controls = detail::qubits(LUMENOR_GET(gate, "controls"), gate, n, "controls");
        const size_t arity = core::info(*kind).num_qubits;
        if (targets.size() != arity)
            cannot_simulate(gate, std::string(core::info(*kind).name) + " acts on " +
                                      std::to_string(arity) + " qubit(s), got " +
                                      std::to_string(targets.size()));
        {
            std::vector<core::qubit_t> all = targets;
            all.insert(all.end(), controls.begin(), controls.end());
            std::sort(all.begin(), all.end());
            if (std::adjacent_find(all.begin(), all.end()) != all.end())
                cannot_simulate(gate, "a qubit appears twice");
        }
        std::optional<nb::object> angle_obj = detail::param(params, "angle");
        Op op;
        op.carries_angle = angle_obj.has_value();
        auto angle = [&](std::optional<double> fallback) -> double {
            if (angle_obj)
                return detail::angle_value(*angle_obj, circuit, gate, "angle");
            if (fallback)
                return *fallback;
            cannot_simulate(gate, "it has no angle");
        };
        auto phase = [&](const char *key) -> double {
            auto v = detail::param(params, key);
            return v ? detail::angle_value(*v, circuit, gate, key) : 0.0;
        };
        std::vector<cplx> m;
        switch (*kind) {
        case GateKind::H:
            m = detail::vec(core::gates::H<double>());
            break;
        case GateKind::X:
            m = detail::vec(core::gates::X<double>());
            break;
        case GateKind::Y:
            m = detail::vec(core::gates::Y<double>());
            break;
        case GateKind::Z:
            m = detail::vec(core::gates::Z<double>());
            break;
        case GateKind::S:
            m = detail::vec(core::gates::S<double>());
            break;
        case GateKind::T:
            m = detail::vec(core::gates::T<double>());
            break;
        case GateKind::SX:
            m = detail::vec(core::gates::SX<double>());
            break;
        case GateKind::RX:
            m = detail::vec(core::gates::RX<double>(angle(std::nullopt)));
            op.derivative = detail::rotation_derivative(detail::vec(core::gates::X<double>()), m);
            break;
        case GateKind::RY:
            m = detail::vec(core::gates::RY<double>(angle(std::nullopt)));
            op.derivative = detail::rotation_derivative(detail::vec(core::gates::Y<double>()), m);
            break;
        case GateKind::RZ:
            m = detail::vec(core::gates::RZ<double>(angle(std::nullopt)));
            op.derivative = detail::rotation_derivative(detail::vec(core::gates::Z<double>()), m);
            break;
        case GateKind::CNOT:
            m = detail::vec(core::gates::CNOT<double>());
            break;
        case GateKind::CZ:
            m = detail::vec(core::gates::CZ<double>());
            break;
        case GateKind::SWAP:
            m = detail::vec(core::gates::SWAP<double>());
            break;
        case GateKind::TOFFOLI:
        case GateKind::CCX:
            m = detail::vec(core::gates::TOFFOLI<double>());
            break;
        case GateKind::GPI:
            m = detail::vec(core::gates::GPI<double>(phase("phi")));
            break;
        case GateKind::GPI2:
            m = detail::vec(core::gates::GPI2<double>(phase("phi")));
            break;
        case GateKind::MS: {
            // exp(−iθ/2 X⊗X), θ the "angle" (π/4 when absent), as the converters write it.
            m = detail::vec(core::gates::XX<double>(angle(std::numbers::pi / 4)));
            op.derivative = detail::rotation_derivative(detail::xx(), m);
            break;
        }
        }
        op.op.matrix = std::move(m);
        op.op.targets = std::move(targets);
        op.op.controls = std::move(controls);
        prog.ops.push_back(std::move(op));
    }
    return prog;
}

/// Applies ops [first, last) of `prog` to the amplitudes `psi`.
inline void run(const Program &prog, std::span<cplx> psi, size_t first = 0,
                size_t last = SIZE_MAX) {
    last = std::min(last, prog.ops.size());
    for (size_t k = first; k < last; ++k) {
        const auto &o = prog.ops[k].op;
        if (o.controls.empty())
            core::kernels::apply_matrix(psi, std::span<const cplx>(o.matrix), o.targets);
        else
            core::kernels::apply_controlled(psi, std::span<const cplx>(o.matrix), o.controls,
                                            o.targets);
    }
}

/// The state `prog` prepares from |0…0⟩, written into `psi` (2^n amplitudes).
inline void simulate_into(const Program &prog, std::span<cplx> psi) {
    std::fill(psi.begin(), psi.end(), cplx(0));
    psi[0] = 1.0;
    run(prog, psi);
}

inline std::vector<cplx> simulate(const Program &prog) {
    std::vector<cplx> psi =
        core::large_vector<cplx>(size_t{1} << prog.n_qubits);  // zeros, huge pages when large
    psi[0] = 1.0;
    run(prog, psi);
    return psi;
}

/// The state of one circuit.
inline std::vector<cplx> state_of(nb::handle circuit) { return simulate(read_circuit(circuit)); }

/// Two circuits of one comparison must have the same width.
inline void check_same_width(int64_t a, int64_t b) {
    if (a != b)
        kit::raise_value_error("Cannot compare circuits of different widths: " + std::to_string(a) +
                               " and " + std::to_string(b) + " qubits");
}

/// The state vector as a numpy array of complex128 (a copy).
inline nb::object to_numpy(const std::vector<cplx> &psi) {
    nb::object arr = kit::import_cached("numpy", "empty")(psi.size(), "dtype"_a = "complex128");
    kit::Buffer view(arr, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    std::copy(psi.begin(), psi.end(), static_cast<cplx *>(view.data()));
    return arr;
}

/// A new float64 numpy array of `count` values.
inline nb::object float_array(const double *values, size_t count) {
    nb::object arr = kit::import_cached("numpy", "empty")(count, "dtype"_a = "float64");
    kit::Buffer view(arr, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    std::copy(values, values + count, static_cast<double *>(view.data()));
    return arr;
}

/// A writable view of a C-contiguous float64 numpy array.
class WritableDoubles {
public:
    explicit WritableDoubles(nb::handle arr)
        : view_(arr, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) {}
    double *data() { return static_cast<double *>(view_.data()); }

private:
    kit::Buffer view_;
};

}  // namespace lumenor::kernels
