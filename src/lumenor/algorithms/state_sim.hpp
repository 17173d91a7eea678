// The small state-vector simulator shared by the two variational algorithms (ULMERIC and
// CALVENOR), and the helpers both need: reading core gates, Hamiltonian terms, override tests.
//
// Qubit q is bit q of an amplitude index (qubit 0 the least significant bit). RX(θ) is
// exp(−iθX/2); RY(θ) and RZ(θ) turn the other way, exp(+iθY/2) and exp(+iθZ/2); every other
// core kind takes the core's matrix (GPI and GPI2 by "phi", MS by "angle" as XX(angle)).
#pragma once

#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/domain/core_gate.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ndarray.hpp"

#include <nanobind/ndarray.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace lumenor::algorithms {

namespace kit = lumenor::kit;
namespace nb = nanobind;
namespace gates = lumenor::core::gates;
using Kind = lumenor::core::GateKind;
using cplx = std::complex<double>;
using namespace nb::literals;

// ---------------------------------------------------------------------------------------------
// Small Python helpers

inline nb::object item(nb::handle seq, Py_ssize_t i) {
    nb::object index = nb::steal(kit::check(PyLong_FromSsize_t(i)));
    return nb::steal(kit::check(PyObject_GetItem(seq.ptr(), index.ptr())));
}

inline double as_double(nb::handle v) { return kit::convert::real(v); }

/// A Python int index as int64 (through `__index__`); OverflowError when it does not fit.
inline int64_t as_index(nb::handle v) {
    nb::object i = nb::steal(kit::check(PyNumber_Index(v.ptr())));
    return kit::convert::int64(i);
}

/// `a, b = pair` with the interpreter's unpacking errors.
inline std::pair<nb::object, nb::object> unpack2(nb::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) || PyList_CheckExact(pair.ptr())) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(pair.ptr());
        if (n == 2)
            return {nb::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 0)),
                    nb::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 1))};
        if (n > 2)
            kit::raise_value_error("too many values to unpack (expected 2)");
        kit::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    PyObject *it = PyObject_GetIter(pair.ptr());
    if (!it) {
        PyErr_Clear();
        kit::raise_type_error("cannot unpack non-iterable " + kit::py_type_name(pair) + " object");
    }
    nb::object iter = nb::steal(it);
    nb::object got[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred())
                kit::raise_current();
            kit::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(k) + ")");
        }
        got[k] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        kit::raise_value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred())
        kit::raise_current();
    return {got[0], got[1]};
}

/// Whether `self` reaches a method other than the class's own `original` under `name`:
/// a subclass override or an instance attribute.
inline bool overridden(nb::handle self, PyObject *name, nb::handle original) {
    PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), name);
    if (found != original.ptr())
        return true;
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        PyObject *v = PyDict_GetItemWithError(*dict, name);
        if (v)
            return true;
        if (PyErr_Occurred())
            kit::raise_current();
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Gates

/// One gate as the simulator applies it.
struct SimGate {
    Kind kind = Kind::H;
    int nq = 1;
    int64_t q[3] = {0, 0, 0};
    double a = 0.0;  ///< angle (rotations, MS) or phi (GPI, GPI2)
};

/// The core model's names, read when a module loads.
struct CoreNames {
    nb::handle gate_cls;
    nb::handle circuit_cls;
    nb::handle gate_type;
    void load() {
        circuit_cls = kit::import_cached("lumenor.core", "UnifiedCircuit");
        gate_type = kit::import_cached("lumenor.core", "GateType");
        gate_cls = kit::import_cached("lumenor.core.unified_circuit", "Gate");
        domain::attach_core_gate_kinds();
    }
};
inline CoreNames &core_names() {
    static CoreNames names;
    return names;
}

inline nb::handle member(Kind k) { return domain::gate_kind_member(k); }

/// `parameters[key]` (KeyError when absent).
inline nb::object param_item(nb::handle params, const char *key) {
    nb::object k = nb::str(key);
    return nb::steal(kit::check(PyObject_GetItem(params.ptr(), k.ptr())));
}

/// `parameters.get(key)` when the parameters are truthy, else none; a None entry counts as absent.
inline std::optional<double> param_get(nb::handle params, const char *key) {
    if (!params.is_valid() || params.is_none() || !kit::check(PyObject_IsTrue(params.ptr())))
        return std::nullopt;
    nb::object v;
    if (PyDict_Check(params.ptr())) {
        PyObject *found = PyDict_GetItemWithError(params.ptr(), nb::str(key).ptr());
        if (!found) {
            if (PyErr_Occurred())
                kit::raise_current();
            return std::nullopt;
        }
        v = nb::borrow(found);
    } else {
        v = params.attr("get")(key);
    }
    if (v.is_none())
        return std::nullopt;
    return as_double(v);
}

/// Reads one core gate. Kinds outside the core's are refused with a ValueError.
inline SimGate read_gate(nb::handle gate) {
    nb::object kind_obj, targets, params;
    if (auto *f = domain::core_gate_fields(gate.ptr(), core_names().gate_cls.ptr())) {
        kind_obj = f->gate_type;
        targets = f->targets;
    } else {
        kind_obj = LUMENOR_GET(gate, "gate_type");
        targets = LUMENOR_GET(gate, "targets");
    }
    std::optional<Kind> kind = domain::gate_kind_of(kind_obj);
    if (!kind)
        kit::raise_value_error("Unsupported gate type: " + kit::repr(kind_obj));
    SimGate g;
    g.kind = *kind;
    g.nq = (int) core::info(*kind).num_qubits;
    for (int k = 0; k < g.nq; ++k)
        g.q[k] = as_index(item(targets, k));
    auto parameters = [&]() -> nb::handle {
        if (!params.is_valid())
            params = LUMENOR_GET(gate, "parameters");
        return params;
    };
    switch (*kind) {
    case Kind::RX:
    case Kind::RY:
    case Kind::RZ: g.a = as_double(param_item(parameters(), "angle")); break;
    case Kind::GPI:
    case Kind::GPI2: g.a = param_get(parameters(), "phi").value_or(0.0); break;
    case Kind::MS: g.a = param_get(parameters(), "angle").value_or(std::numbers::pi / 4); break;
    default: break;
    }
    return g;
}

/// The number of qubits of a state of `size` amplitudes; ValueError unless a power of two.
inline int qubits_of_size(size_t size) {
    if (size == 0 || (size & (size - 1)) != 0)
        kit::raise_value_error("a state vector holds a power of two amplitudes, got " + std::to_string(size));
    return std::countr_zero(size);
}

[[noreturn]] inline void out_of_bounds(uint64_t index, size_t size) {
    kit::raise(PyExc_IndexError, "index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                                     std::to_string(size));
}

/// What a gate does to a state of `size` amplitudes given its qubits: refuses negative and
/// repeated qubits and qubits outside the register (raising the error the element-by-element
/// loops would meet); returns false when the gate leaves the state unchanged but for a global
/// phase or nothing (an RZ or a CNOT control beyond the register).
inline bool check_qubits(const SimGate &g, size_t size) {
    int n = qubits_of_size(size);
    for (int k = 0; k < g.nq; ++k)
        if (g.q[k] < 0)
            kit::raise_value_error("negative shift count");
    if (g.kind == Kind::RZ && g.q[0] >= n)
        return false;
    if (g.kind == Kind::CNOT && g.q[0] >= n)
        return false;
    for (int k = 0; k < g.nq; ++k)
        if (g.q[k] >= n)
            out_of_bounds(g.q[k] < 63 ? (uint64_t) 1 << g.q[k] : UINT64_MAX, size);
    if (g.kind != Kind::CNOT)
        for (int a = 0; a < g.nq; ++a)
            for (int b = a + 1; b < g.nq; ++b)
                if (g.q[a] == g.q[b])
                    kit::raise_value_error(std::string(core::info(g.kind).name) + " gate acts on qubit " +
                                           std::to_string(g.q[a]) + " twice");
    return true;
}

/// Applies one gate in place; `check_qubits` has passed.
inline void apply_checked(std::vector<cplx> &psi, const SimGate &g) {
    std::span<cplx> s(psi);
    const auto q0 = (core::qubit_t) g.q[0], q1 = (core::qubit_t) g.q[1], q2 = (core::qubit_t) g.q[2];
    namespace K = core::kernels;
    switch (g.kind) {
    case Kind::H: K::apply_1q(s, gates::H<double>(), q0); break;
    case Kind::X: K::apply_1q(s, gates::X<double>(), q0); break;
    case Kind::Y: K::apply_1q(s, gates::Y<double>(), q0); break;
    case Kind::Z: K::apply_1q(s, gates::Z<double>(), q0); break;
    case Kind::S: K::apply_1q(s, gates::S<double>(), q0); break;
    case Kind::T: K::apply_1q(s, gates::T<double>(), q0); break;
    case Kind::SX: K::apply_1q(s, gates::SX<double>(), q0); break;
    case Kind::RX: K::apply_1q(s, gates::RX<double>(g.a), q0); break;
    case Kind::RY: K::apply_1q(s, gates::RY<double>(-g.a), q0); break;
    case Kind::RZ: K::apply_1q(s, gates::RZ<double>(-g.a), q0); break;
    case Kind::GPI: K::apply_1q(s, gates::GPI<double>(g.a), q0); break;
    case Kind::GPI2: K::apply_1q(s, gates::GPI2<double>(g.a), q0); break;
    case Kind::CNOT:
        if (q0 == q1) {
            // control = target: each amplitude with the bit set is copied onto its partner too
            const size_t bit = (size_t) 1 << q0;
            for (size_t i = 0; i < psi.size(); ++i)
                if (i & bit)
                    psi[i ^ bit] = psi[i];
        } else {
            K::apply_2q(s, gates::CNOT<double>(), q0, q1);
        }
        break;
    case Kind::CZ: K::apply_2q(s, gates::CZ<double>(), q0, q1); break;
    case Kind::SWAP: K::apply_2q(s, gates::SWAP<double>(), q0, q1); break;
    case Kind::MS: K::apply_2q(s, gates::XX<double>(g.a), q0, q1); break;
    case Kind::CCX:
    case Kind::TOFFOLI: {
        const auto x = gates::X<double>();
        core::qubit_t controls[2] = {q0, q1};
        core::qubit_t target[1] = {q2};
        K::apply_controlled(s, std::span<const cplx>(x.data(), x.size()), core::QubitList(std::span<const core::qubit_t>(controls, 2)),
                            core::QubitList(std::span<const core::qubit_t>(target, 1)));
        break;
    }
    }
}

/// The RZ of a qubit beyond the register: every amplitude times e^{+iθ/2}.
inline void global_phase(std::vector<cplx> &psi, double theta) {
    const cplx f(std::cos(theta / 2), std::sin(theta / 2));
    for (cplx &a : psi)
        a *= f;
}

/// Applies one gate in place, with the checks.
inline void apply_gate(std::vector<cplx> &psi, const SimGate &g) {
    if (check_qubits(g, psi.size()))
        apply_checked(psi, g);
    else if (g.kind == Kind::RZ)
        global_phase(psi, g.a);
}

/// The zero state of n qubits; ValueError for a negative n, MemoryError when two states of
/// that size (a gate's input and output) would not fit in this machine's memory.
inline std::vector<cplx> zero_state(int64_t n) {
    if (n < 0)
        kit::raise_value_error("negative dimensions are not allowed");
    const double memory = (double) sysconf(_SC_PHYS_PAGES) * (double) sysconf(_SC_PAGESIZE);
    if (n > 40 || 2.0 * 16.0 * std::ldexp(1.0, (int) n) > memory)
        kit::raise(PyExc_MemoryError, "a state of " + std::to_string(n) + " qubits does not fit in memory");
    std::vector<cplx> psi((size_t) 1 << n);
    psi[0] = 1.0;
    return psi;
}

/// The qubit count of a circuit (`circuit.n_qubits`).
inline int64_t circuit_width(nb::handle circuit) {
    nb::object n = LUMENOR_GET(circuit, "n_qubits");
    nb::object i = nb::steal(kit::check(PyNumber_Index(n.ptr())));
    return kit::convert::int64_clamped(i);
}

/// The final state of a circuit on the built-in simulator.
inline std::vector<cplx> simulate(nb::handle circuit) {
    int64_t n = circuit_width(circuit);
    nb::object gate_list = LUMENOR_GET(circuit, "gates");
    std::vector<cplx> psi = zero_state(n);
    nb::object seq = nb::steal(kit::check(PySequence_Fast(gate_list.ptr(), "gates must be iterable")));
    Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < count; ++i)
        apply_gate(psi, read_gate(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return psi;
}

// ---------------------------------------------------------------------------------------------
// numpy arrays

/// A new complex128 numpy array holding the amplitudes.
inline nb::object state_array(std::vector<cplx> &&psi) { return kit::numpy_array(std::move(psi)); }

/// A read-only complex128 view of an array-like state (a numpy array of that type as it is).
struct StateView {
    nb::object holder;
    const cplx *data = nullptr;
    size_t size = 0;
};

inline StateView state_view(nb::handle state) {
    StateView v;
    nb::handle np = kit::import_cached("numpy");
    v.holder = np.attr("ascontiguousarray")(state, "dtype"_a = np.attr("complex128"));
    if (nb::cast<size_t>(v.holder.attr("ndim")) != 1)
        v.holder = v.holder.attr("reshape")(-1);
    auto arr = nb::cast<nb::ndarray<const cplx, nb::c_contig, nb::device::cpu>>(v.holder);
    v.data = arr.data();
    v.size = arr.shape(0);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Pauli strings

/// A Pauli string as masks over the amplitude index.
struct PauliMasks {
    uint64_t flip = 0;    ///< X and Y positions
    uint64_t sign = 0;    ///< Z and Y positions: a −1 for each set bit of the index
    int n_y = 0;          ///< number of Y letters: a factor i each
    bool flip_beyond = false;  ///< an X or Y past bit 63
};

inline PauliMasks pauli_masks(std::string_view p) {
    PauliMasks m;
    for (size_t q = 0; q < p.size(); ++q) {
        char c = p[q];
        if (c != 'X' && c != 'Y' && c != 'Z')
            continue;
        if (q >= 64) {
            if (c != 'Z')
                m.flip_beyond = true;
            continue;
        }
        uint64_t bit = (uint64_t) 1 << q;
        if (c == 'X') m.flip |= bit;
        else if (c == 'Y') { m.flip |= bit; m.sign |= bit; ++m.n_y; }
        else m.sign |= bit;
    }
    return m;
}

/// Re⟨ψ|P|ψ⟩ summed over the amplitudes of modulus at least 1e-10, the vector taken as it is
/// (not normalised); IndexError when an X or Y falls outside the vector.
inline double pauli_expectation(const cplx *psi, size_t size, const PauliMasks &m) {
    double e = 0.0;
    const int ph = m.n_y & 3;  // the phase i^{n_y}: 1, i, −1, −i
    for (size_t i = 0; i < size; ++i) {
        const cplx si = psi[i];
        if (std::hypot(si.real(), si.imag()) < 1e-10)
            continue;
        if (m.flip_beyond)
            out_of_bounds(UINT64_MAX, size);
        const uint64_t j = i ^ m.flip;
        if (j >= size)
            out_of_bounds(j, size);
        const cplx sj = psi[j];
        // w = conj(sj)·si, then times the phase ±i^{n_y}
        const double re = sj.real() * si.real() + sj.imag() * si.imag();
        const double im = sj.real() * si.imag() - sj.imag() * si.real();
        double t;
        switch (ph) {
        case 0: t = re; break;
        case 1: t = -im; break;
        case 2: t = -re; break;
        default: t = im; break;
        }
        if (std::popcount(i & m.sign) & 1)
            t = -t;
        e += t;
    }
    return e;
}

/// The letters of an exact str argument `pauli_string` (TypeError naming it otherwise), one
/// byte per character: characters outside ASCII become '?', which acts as the identity.
inline std::string pauli_text(nb::handle s, const char *name = "pauli_string") {
    kit::convert::exact(s, &PyUnicode_Type, "str", name);
    if (PyUnicode_IS_ASCII(s.ptr()))
        return std::string((const char *) PyUnicode_DATA(s.ptr()), (size_t) PyUnicode_GET_LENGTH(s.ptr()));
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    std::string out((size_t) n, '?');
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 128)
            out[(size_t) i] = (char) c;
    }
    return out;
}

} // namespace lumenor::algorithms
