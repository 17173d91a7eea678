// Core circuits read into gate operations and turned into dense unitaries on the core's row
// kernels; shared by the verification modules.
//
// Qubit k of a circuit is the most significant bit k of an n-bit basis index, so it is core
// bit n-1-k; the result is the row-major 2^n x 2^n numpy array whose column b is the image of
// |b>. Every core gate kind is rendered as the Cirq converter renders it, global phases
// included (SX is X^0.5, GPI2 and MS carry the phases of X^0.5 and XX^t unless controlled).
#pragma once

#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/row_ops.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"

#include <nanobind/ndarray.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <thread>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace lumenor::verification {

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace core = lumenor::core;
namespace nb = nanobind;
using namespace nb::literals;
using core::GateKind;
using cplx = std::complex<double>;
using core::index_t;
using core::qubit_t;

constexpr double pi = std::numbers::pi;

/// One gate as the row kernels apply it; bits are core bits (row-index bits).
struct Op {
    enum Form : uint8_t { one, two, flip, swap, phase, controlled } form;
    std::array<cplx, 16> m{};       ///< 2x2 (one) or 4x4 (two, controlled on two targets)
    qubit_t a = 0, b = 0;           ///< target bits (b for two-qubit forms)
    index_t mask = 0;               ///< control bits (flip, swap) or all bits (phase)
    cplx ph{1.0, 0.0};              ///< the phase of `phase`
    std::vector<qubit_t> controls;  ///< control bits of `controlled`
    std::vector<qubit_t> targets;   ///< target bits of `controlled`
    int ms_partner = -1;            ///< MS only: the second qubit's bit, until expanded

    /// Every bit the gate touches.
    index_t support() const {
        switch (form) {
        case one:
            return index_t{1} << a;
        case two:
            return (index_t{1} << a) | (index_t{1} << b);
        case flip:
            return mask | (index_t{1} << a);
        case swap:
            return mask | (index_t{1} << a) | (index_t{1} << b);
        case phase:
            return mask;
        case controlled: {
            index_t s = 0;
            for (qubit_t q : controls)
                s |= index_t{1} << q;
            for (qubit_t q : targets)
                s |= index_t{1} << q;
            return s;
        }
        }
        return 0;
    }
};

struct Compiled {
    int64_t n = 0;
    std::vector<Op> ops;
};

// ---------------------------------------------------------------------------------------------
// Reading gates

inline std::string gate_label(size_t index, nb::handle gate_type) {
    return "Gate " + std::to_string(index) + " (" + kit::str(gate_type) + ")";
}

/// A qubit index of a gate, checked against the register.
inline qubit_t read_qubit(nb::handle q, int64_t n) {
    nb::object index = nb::steal(PyNumber_Index(q.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        kit::raise_type_error("qubit indices must be integers, got " + kit::py_type_name(q));
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || v < 0 || v >= n)
        kit::raise_value_error("Qubit " + kit::str(index) + " out of range for circuit with " +
                               std::to_string(n) + " qubits");
    return (qubit_t) v;
}

/// Bytes of physical memory, 0 when unknown.
inline unsigned long long physical_memory() {
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? (unsigned long long) pages * (unsigned long long) size : 0ULL;
}

/// MemoryError naming the width when a dense 2^n x 2^n complex matrix cannot be held.
inline void check_allocatable(int64_t n) {
    const unsigned long long mem = physical_memory();
    if (n > 30 || (mem && (16ULL << (2 * n)) > mem))
        kit::raise(PyExc_MemoryError,
                   "Cannot allocate the unitary of a " + std::to_string(n) +
                       "-qubit circuit: it has 4^" + std::to_string(n) +
                       " complex entries, more than this machine's memory holds");
}

/// What the reader needs of the circuit besides its gates: which parameter names are symbolic,
/// and, for gates read on their own support, the circuit qubits met so far.
struct Context {
    int64_t n = 0;
    nb::object circuit_parameters;          ///< the circuit's `parameters`, or None
    std::vector<int64_t> *local = nullptr;  ///< when set, qubits are numbered by first use here
};

inline nb::handle parameter_cls() { return kit::import_cached("lumenor.core", "Parameter"); }

/// Whether the circuit marks the parameter called `name` as symbolic.
inline bool marked_symbolic(const Context &ctx, nb::handle name) {
    if (ctx.circuit_parameters.is_none() || !PyDict_Check(ctx.circuit_parameters.ptr()))
        return false;
    PyObject *p = PyDict_GetItemWithError(ctx.circuit_parameters.ptr(), name.ptr());
    if (!p) {
        if (PyErr_Occurred())
            kit::raise_current();
        return false;
    }
    nb::object held = nb::borrow(p);  // its property may drop it from the dictionary
    nb::object flag = kit::attr_or(held, "is_symbolic", nb::none());
    return kit::truthy(flag);
}

/// A number stored under `key` in the gate's parameters; `fallback` (NaN: required) when the
/// parameters are empty or hold no such entry. A symbol, an unbound Parameter or any value
/// that is not a real number raises ValueError naming the gate.
inline double gate_number(const Context &ctx, nb::handle gate, size_t index, nb::handle gate_type,
                          const char *key, double fallback) {
    nb::object params = kit::attr_or(gate, "parameters", nb::none());
    nb::object value = nb::none();
    if (!params.is_none() && kit::truthy(params)) {
        if (PyDict_Check(params.ptr())) {
            PyObject *v = PyDict_GetItemWithError(params.ptr(), nb::str(key).ptr());
            if (!v && PyErr_Occurred())
                kit::raise_current();
            if (v)
                value = nb::borrow(v);
        } else {
            value = params.attr("get")(key, nb::none());
        }
    }
    if (value.is_none()) {
        if (!std::isnan(fallback))
            return fallback;
        kit::raise_value_error(gate_label(index, gate_type) + " has no '" + key +
                               "' parameter; its matrix needs one");
    }
    if (kit::check(PyObject_IsInstance(value.ptr(), parameter_cls().ptr())) == 1) {
        nb::object name = value.attr("name");
        if (kit::truthy(value.attr("is_symbolic")) || marked_symbolic(ctx, name))
            kit::raise_value_error(gate_label(index, gate_type) + ": '" + key +
                                   "' is the unbound symbol " + kit::repr(name) +
                                   "; bind it first");
        value = value.attr("value");
    }
    if (!PyComplex_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) && !value.is_none()) {
        double d = PyFloat_AsDouble(value.ptr());
        if (!(d == -1.0 && PyErr_Occurred()))
            return d;
        PyErr_Clear();
    }
    kit::raise_value_error(gate_label(index, gate_type) + ": '" + key + "' is " + kit::repr(value) +
                           ", not a bound real number");
}

inline std::array<cplx, 16> mat2(cplx a, cplx b, cplx c, cplx d) { return {a, b, c, d}; }

inline std::array<cplx, 16> rx(double t) {
    const double c = std::cos(t / 2), s = std::sin(t / 2);
    return mat2(c, cplx(0, -s), cplx(0, -s), c);
}

/// RZ(phi)·M·RZ(-phi) for a 2x2 M (the GPI gates).
inline std::array<cplx, 16> conjugate_rz(std::array<cplx, 16> m, double phi) {
    const cplx e = std::polar(1.0, phi);
    return mat2(m[0], m[1] * std::conj(e), m[2] * e, m[3]);
}

/// The operation of one gate, or ValueError naming it when it has no rendering.
inline Op compile_gate(const Context &ctx, nb::handle gate, size_t index) {
    const int64_t n = ctx.n;
    nb::object gate_type = nb::steal(kit::check(PyObject_GetAttrString(gate.ptr(), "gate_type")));
    nb::object targets_obj = nb::steal(kit::check(PyObject_GetAttrString(gate.ptr(), "targets")));
    std::optional<GateKind> kind = domain::gate_kind_of(gate_type);
    if (!kind)
        kit::raise_value_error("Gate " + std::to_string(index) +
                               " has a gate type that cannot be rendered: " + kit::repr(gate_type));
    const size_t need = core::info(*kind).num_qubits;

    std::vector<nb::object> targets;
    nb::object iter = nb::steal(kit::check(PyObject_GetIter(targets_obj.ptr())));
    while (targets.size() < need) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred())
                kit::raise_current();
            break;
        }
        targets.push_back(nb::steal(item));
    }
    if (targets.size() < need)
        kit::raise_value_error(gate_label(index, gate_type) + " needs " + std::to_string(need) +
                               " target qubit(s), got " + kit::repr(targets_obj));

    std::vector<int64_t> seen;
    auto bit = [&](nb::handle q) {
        qubit_t v = read_qubit(q, n);
        if (std::find(seen.begin(), seen.end(), (int64_t) v) != seen.end())
            kit::raise_value_error("Qubit " + std::to_string(v) + " appears twice in one gate");
        seen.push_back(v);
        if (!ctx.local)
            return (qubit_t) (n - 1 - (int64_t) v);
        auto &local = *ctx.local;
        auto at = std::find(local.begin(), local.end(), (int64_t) v);
        if (at != local.end())
            return (qubit_t) (at - local.begin());
        local.push_back(v);
        check_allocatable((int64_t) local.size());
        return (qubit_t) (local.size() - 1);
    };
    std::vector<qubit_t> t;
    for (auto &q : targets)
        t.push_back(bit(q));
    std::vector<qubit_t> controls;
    nb::object controls_obj = kit::attr_or(gate, "controls", nb::none());
    if (!controls_obj.is_none())
        for (nb::handle q : controls_obj)
            controls.push_back(bit(q));
    const bool exact = !controls.empty();
    index_t cmask = 0;
    for (qubit_t c : controls)
        cmask |= index_t{1} << c;

    auto number = [&](const char *key, double fallback) {
        return gate_number(ctx, gate, index, gate_type, key, fallback);
    };
    Op op{};
    auto one = [&](std::array<cplx, 16> m) {
        op.form = Op::one;
        op.m = m;
        op.a = t[0];
    };
    auto phase = [&](index_t mask, cplx p) {
        op.form = Op::phase;
        op.mask = mask;
        op.ph = p;
    };
    const double r = 1.0 / std::sqrt(2.0);
    switch (*kind) {
    case GateKind::X:
        op.form = Op::flip;
        op.a = t[0];
        op.mask = cmask;
        return op;
    case GateKind::CNOT:
        op.form = Op::flip;
        op.a = t[1];
        op.mask = cmask | (index_t{1} << t[0]);
        return op;
    case GateKind::TOFFOLI:
    case GateKind::CCX:
        op.form = Op::flip;
        op.a = t[2];
        op.mask = cmask | (index_t{1} << t[0]) | (index_t{1} << t[1]);
        return op;
    case GateKind::SWAP:
        op.form = Op::swap;
        op.a = t[0];
        op.b = t[1];
        op.mask = cmask;
        return op;
    case GateKind::Z:
        phase(cmask | (index_t{1} << t[0]), -1.0);
        return op;
    case GateKind::S:
        phase(cmask | (index_t{1} << t[0]), cplx(0, 1));
        return op;
    case GateKind::T:
        phase(cmask | (index_t{1} << t[0]), std::exp(cplx(0, pi / 4)));
        return op;
    case GateKind::CZ:
        phase(cmask | (index_t{1} << t[0]) | (index_t{1} << t[1]), -1.0);
        return op;
    case GateKind::Y:
        one(mat2(0, cplx(0, -1), cplx(0, 1), 0));
        break;
    case GateKind::H:
        one(mat2(r, r, r, -r));
        break;
    case GateKind::SX:
        one(mat2(cplx(0.5, 0.5), cplx(0.5, -0.5), cplx(0.5, -0.5), cplx(0.5, 0.5)));
        break;
    case GateKind::RX:
        one(rx(number("angle", NAN)));
        break;
    case GateKind::RY: {
        const double a = number("angle", NAN), c = std::cos(a / 2), s = std::sin(a / 2);
        one(mat2(c, -s, s, c));
        break;
    }
    case GateKind::RZ: {
        const double a = number("angle", NAN);
        one(mat2(std::polar(1.0, -a / 2), 0, 0, std::polar(1.0, a / 2)));
        break;
    }
    case GateKind::GPI:
        one(conjugate_rz(mat2(0, 1, 1, 0), number("phi", 0.0)));
        break;
    case GateKind::GPI2: {
        std::array<cplx, 16> m = conjugate_rz(rx(pi / 2), number("phi", 0.0));
        if (!exact)  // X^0.5 is e^{i pi/4} RX(pi/2)
            for (size_t i = 0; i < 4; ++i)
                m[i] *= std::exp(cplx(0, pi / 4));
        one(m);
        break;
    }
    case GateKind::MS: {
        // exp(-i a/2 X⊗X) = CNOT·(RX(a) on the first qubit)·CNOT, since the CNOT carries X⊗I
        // to X⊗X; times e^{i a/2} as XX^(a/pi) has it when not controlled.
        const double a = number("angle", pi / 4);
        std::array<cplx, 16> m = rx(a);
        if (!exact)
            for (size_t i = 0; i < 4; ++i)
                m[i] *= std::polar(1.0, a / 2);
        one(m);
        op.ms_partner = (int) t[1];
        break;
    }
    }
    if (exact) {
        op.controls = controls;
        op.targets =
            op.form == Op::two ? std::vector<qubit_t>{op.a, op.b} : std::vector<qubit_t>{op.a};
        op.form = Op::controlled;
    }
    return op;
}

/// Appends the operations of one gate: MS becomes CNOT, a rotation, CNOT.
inline void compile_gate_into(const Context &ctx, nb::handle gate, size_t index,
                              std::vector<Op> &out) {
    Op op = compile_gate(ctx, gate, index);
    if (op.ms_partner < 0) {
        out.push_back(std::move(op));
        return;
    }
    Op cx{};
    cx.form = Op::flip;
    cx.a = (qubit_t) op.ms_partner;
    cx.mask = index_t{1} << (op.form == Op::one ? op.a : op.targets[0]);
    op.ms_partner = -1;
    out.push_back(cx);
    out.push_back(std::move(op));
    out.push_back(cx);
}

inline int64_t read_width(nb::handle circuit) {
    nb::object n = nb::steal(kit::check(PyObject_GetAttrString(circuit.ptr(), "n_qubits")));
    nb::object index = nb::steal(PyNumber_Index(n.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        kit::raise_type_error("n_qubits must be an integer, got " + kit::py_type_name(n));
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || v < 0)
        kit::raise_value_error("n_qubits must be a non-negative integer of moderate size, got " +
                               kit::str(index));
    return v;
}

/// The operations of a circuit's gates. Without `local` the bits are those of the circuit's
/// unitary (and a width that no unitary can have is refused first); with it, the gates' own
/// qubits, numbered by first use in `local`.
inline Compiled compile_circuit(nb::handle circuit, std::vector<int64_t> *local = nullptr) {
    Compiled c;
    c.n = read_width(circuit);
    if (!local)
        check_allocatable(c.n);
    Context ctx{c.n, kit::attr_or(circuit, "parameters", nb::none()), local};
    nb::object gates = nb::steal(kit::check(PyObject_GetAttrString(circuit.ptr(), "gates")));
    size_t i = 0;
    for (nb::handle g : gates)
        compile_gate_into(ctx, g, i++, c.ops);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Applying operations

/// Applies `op` to an array of rows of `width` entries (width = 2^low), row bits as in `op`.
inline void apply_op(std::span<cplx> a, qubit_t low, const Op &op) {
    const size_t width = size_t{1} << low;
    switch (op.form) {
    case Op::flip:
        core::kernels::flip_rows<double>(a, width, op.mask, op.a);
        return;
    case Op::swap:
        core::kernels::swap_row_bits<double>(a, width, op.mask, op.a, op.b);
        return;
    case Op::phase:
        core::kernels::phase_rows<double>(a, width, op.mask, op.ph);
        return;
    case Op::one: {
        core::Mat2<double> m{op.m[0], op.m[1], op.m[2], op.m[3]};
        if (width >= 4)
            core::kernels::apply_1q_rows<double>(a, width, m, op.a);
        else
            core::kernels::apply_1q<double>(a, m, op.a + low);
        return;
    }
    case Op::two: {
        core::Mat4<double> m;
        std::copy(op.m.begin(), op.m.end(), m.begin());
        core::kernels::apply_2q<double>(a, m, op.a + low, op.b + low);
        return;
    }
    case Op::controlled: {
        std::vector<qubit_t> cs = op.controls, ts = op.targets;
        for (auto &q : cs)
            q += low;
        for (auto &q : ts)
            q += low;
        const size_t d = size_t{1} << ts.size();
        core::kernels::apply_controlled<double>(a, std::span<const cplx>(op.m.data(), d * d), cs,
                                                ts);
        return;
    }
    }
}

/// The 2x2 matrix of an uncontrolled one-qubit operation and its bit; false for others.
inline bool single_qubit(const Op &op, qubit_t &bit, std::array<cplx, 4> &m) {
    switch (op.form) {
    case Op::one:
        bit = op.a;
        m = {op.m[0], op.m[1], op.m[2], op.m[3]};
        return true;
    case Op::flip:
        if (op.mask)
            return false;
        bit = op.a;
        m = {0.0, 1.0, 1.0, 0.0};
        return true;
    case Op::phase:
        if (!op.mask || (op.mask & (op.mask - 1)))
            return false;
        bit = (qubit_t) __builtin_ctzll(op.mask);
        m = {1.0, 0.0, 0.0, op.ph};
        return true;
    default:
        return false;
    }
}

/// Runs of one-qubit operations on a qubit, up to the next operation that touches it, become
/// their product: the same unitary with fewer passes over it.
inline std::vector<Op> fuse(const std::vector<Op> &ops) {
    std::vector<Op> out;
    std::array<std::array<cplx, 4>, 64> pending;
    index_t held = 0;
    auto flush = [&](qubit_t b) {
        if (!(held >> b & 1))
            return;
        held &= ~(index_t{1} << b);
        const auto &m = pending[b];
        Op op{};
        if (m[1] == 0.0 && m[2] == 0.0 && m[0] == 1.0) {
            if (m[3] == 1.0)
                return;
            op.form = Op::phase;
            op.mask = index_t{1} << b;
            op.ph = m[3];
        } else if (m[0] == 0.0 && m[3] == 0.0 && m[1] == 1.0 && m[2] == 1.0) {
            op.form = Op::flip;
            op.a = b;
        } else {
            op.form = Op::one;
            op.a = b;
            std::copy(m.begin(), m.end(), op.m.begin());
        }
        out.push_back(std::move(op));
    };
    for (const Op &op : ops) {
        qubit_t b;
        std::array<cplx, 4> m;
        if (single_qubit(op, b, m)) {
            if (held >> b & 1) {
                const auto &p = pending[b];
                pending[b] = {m[0] * p[0] + m[1] * p[2], m[0] * p[1] + m[1] * p[3],
                              m[2] * p[0] + m[3] * p[2], m[2] * p[1] + m[3] * p[3]};
            } else {
                pending[b] = m;
                held |= index_t{1} << b;
            }
            continue;
        }
        const index_t sup = op.support();
        for (qubit_t q = 0; q < 64; ++q)
            if (sup >> q & 1)
                flush(q);
        out.push_back(op);
    }
    for (qubit_t q = 0; q < 64; ++q)
        flush(q);
    return out;
}

/// A new C-ordered complex128 numpy array of shape (d, d), and its data.
inline nb::object new_matrix(index_t d, cplx *&data) {
    nb::object arr = kit::import_cached("numpy", "empty")(
        nb::make_tuple(d, d), "dtype"_a = kit::import_cached("numpy", "complex128"));
    auto view = nb::cast<nb::ndarray<cplx, nb::c_contig>>(arr);
    data = view.data();
    return arr;
}

/// Fills `out` (a row-major d x d buffer) with the unitary of `ops`: blocks of columns that fit
/// in cache are built from their identity columns, so each gate passes over cached rows.
inline void build_into(cplx *out, int64_t n, const std::vector<Op> &ops) {
    const index_t d = index_t{1} << n;
    // Block of 2^lb columns with at most 2^14 entries in all.
    const qubit_t lb = (qubit_t) std::clamp<int64_t>(14 - n, 0, n);
    const index_t bw = index_t{1} << lb;
    if (bw == d) {
        std::memset((void *) out, 0, sizeof(cplx) * d * d);
        for (index_t i = 0; i < d; ++i)
            out[i * d + i] = 1.0;
        std::span<cplx> all(out, d * d);
        for (const Op &op : ops)
            apply_op(all, (qubit_t) n, op);
        return;
    }
    // Column blocks are independent: a few threads share them once there is enough work.
    const index_t blocks = d / bw;
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = n >= 9 ? (unsigned) std::min<index_t>({4, hw, blocks}) : 1;
    std::vector<std::vector<cplx>> buffers(workers, std::vector<cplx>(d * bw));
    std::atomic<index_t> next{0};
    auto work = [&](std::vector<cplx> &block) {
        std::span<cplx> span(block);
        for (index_t b = next++; b < blocks; b = next++) {
            const index_t j0 = b * bw;
            std::fill(block.begin(), block.end(), cplx(0));
            for (index_t c = 0; c < bw; ++c)
                block[(j0 + c) * bw + c] = 1.0;
            for (const Op &op : ops)
                apply_op(span, lb, op);
            for (index_t r = 0; r < d; ++r)
                std::copy(block.begin() + r * bw, block.begin() + (r + 1) * bw, out + r * d + j0);
        }
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned w = 1; w < workers; ++w)
            threads.emplace_back(work, std::ref(buffers[w]));
    } catch (const std::system_error &) {
        // no thread to spare: the caller's thread does the remaining blocks
    }
    work(buffers[0]);
    for (auto &t : threads)
        t.join();
}

/// The unitary of compiled gates as a new numpy array.
inline nb::object unitary_of(const Compiled &c) {
    check_allocatable(c.n);
    cplx *data = nullptr;
    nb::object arr = new_matrix(index_t{1} << c.n, data);
    {
        kit::Unlocked unlocked;
        build_into(data, c.n, fuse(c.ops));
    }
    return arr;
}

/// One gate's operations on its own qubits: bit i is circuit qubit `qubits[i]`.
struct GateOps {
    std::vector<Op> ops;
    std::vector<int64_t> qubits;
};

/// `op` with every bit b moved to `table[b]`.
inline Op remapped(const Op &op, const std::vector<qubit_t> &table) {
    Op o = op;
    auto mask = [&](index_t m) {
        index_t out = 0;
        for (size_t b = 0; b < table.size(); ++b)
            if (m >> b & 1)
                out |= index_t{1} << table[b];
        return out;
    };
    o.a = table[op.a];
    if (op.form == Op::swap || op.form == Op::two)
        o.b = table[op.b];
    o.mask = mask(op.mask);
    for (auto &q : o.controls)
        q = table[q];
    for (auto &q : o.targets)
        q = table[q];
    return o;
}

/// Frobenius norm of [A, B] on the full register of n qubits, computed on the joint support of
/// the two gates: the commutator there, scaled by sqrt(2^(n - |support|)) for the identity on
/// the other qubits.
inline double commutator_norm(const GateOps &a, const GateOps &b, int64_t n) {
    std::vector<int64_t> joint = a.qubits;
    bool shared = false;
    for (int64_t q : b.qubits) {
        if (std::find(joint.begin(), joint.end(), q) != joint.end())
            shared = true;
        else
            joint.push_back(q);
    }
    if (!shared)
        return 0.0;  // gates on disjoint qubits commute exactly
    const int64_t k = (int64_t) joint.size();
    check_allocatable(k);
    auto table = [&](const GateOps &g) {
        std::vector<qubit_t> t;
        for (int64_t q : g.qubits)
            t.push_back((qubit_t) (std::find(joint.begin(), joint.end(), q) - joint.begin()));
        return t;
    };
    const std::vector<qubit_t> ta = table(a), tb = table(b);
    // A·B applies B first; B·A applies A first.
    std::vector<Op> ab, ba;
    for (const Op &op : b.ops)
        ab.push_back(remapped(op, tb));
    for (const Op &op : a.ops)
        ab.push_back(remapped(op, ta));
    for (const Op &op : a.ops)
        ba.push_back(remapped(op, ta));
    for (const Op &op : b.ops)
        ba.push_back(remapped(op, tb));
    const size_t size = (size_t{1} << k) << k;
    std::vector<cplx> x(size), y(size);
    build_into(x.data(), k, ab);
    build_into(y.data(), k, ba);
    double sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += std::norm(x[i] - y[i]);
    if (sum == 0)
        return 0.0;
    return std::sqrt(sum) * std::pow(2.0, 0.5 * (double) (n - k));
}

/// Frobenius norm of U - I for a row-major d x d buffer.
inline double distance_from_identity(const cplx *u, index_t d) {
    double sum = 0;
    for (index_t r = 0; r < d; ++r)
        for (index_t c = 0; c < d; ++c)
            sum += std::norm(r == c ? u[r * d + c] - 1.0 : u[r * d + c]);
    return std::sqrt(sum);
}

/// The unitary of `ops` into a new buffer, after the memory check.
inline std::vector<cplx> build_vector(int64_t n, const std::vector<Op> &ops) {
    check_allocatable(n);
    std::vector<cplx> u((size_t{1} << n) << n);
    kit::Unlocked unlocked;
    build_into(u.data(), n, fuse(ops));
    return u;
}

// ---------------------------------------------------------------------------------------------
// numpy results

inline nb::object np_bool(bool v) {
    return nb::borrow(kit::import_cached("numpy", v ? "True_" : "False_"));
}

inline nb::object np_float(double v) { return kit::import_cached("numpy", "float64")(v); }

/// `value < tolerance` as numpy compares a float64 with a float: False for NaN.
inline nb::object less(double value, double tolerance) { return np_bool(value < tolerance); }

/// A C-ordered complex128 copy or view of an array-like.
inline nb::ndarray<cplx, nb::c_contig> as_complex(nb::handle a, nb::object &keep) {
    keep = kit::import_cached("numpy", "ascontiguousarray")(
        a, "dtype"_a = kit::import_cached("numpy", "complex128"));
    return nb::cast<nb::ndarray<cplx, nb::c_contig>>(keep);
}

// ---------------------------------------------------------------------------------------------
// What the three modules read and load alike

inline nb::handle numpy() { return kit::import_cached("numpy"); }

/// `obj.<name>`.
inline nb::object attr(nb::handle obj, const char *name) {
    return nb::steal(kit::check(PyObject_GetAttrString(obj.ptr(), name)));
}

/// `len(circuit.gates)`.
inline size_t gate_count(nb::handle circuit) {
    return (size_t) kit::py_len(attr(circuit, "gates"));
}

/// The module attributes that every verification module sets when it loads: `np`, and the core
/// model's `UnifiedCircuit` and `GateType` (whose gate kinds are bound here). The class
/// UnifiedCircuit, kept for the process.
inline nb::handle load_core_names(nb::module_ &m) {
    m.attr("np") = numpy();
    nb::module_ core_pkg = nb::module_::import_("lumenor.core");
    for (const char *name : {"UnifiedCircuit", "GateType"})
        m.attr(name) = core_pkg.attr(name);
    domain::attach_core_gate_kinds();
    return nb::object(core_pkg.attr("UnifiedCircuit")).release();
}

/// The equivalence module's `_circuit_to_matrix`, also set as the module attribute of that
/// name; kept for the process.
inline nb::handle load_circuit_to_matrix(nb::module_ &m) {
    nb::object to_matrix =
        nb::module_::import_("lumenor.verification.equivalence").attr("_circuit_to_matrix");
    m.attr("_circuit_to_matrix") = to_matrix;
    return to_matrix.release();
}

}  // namespace lumenor::verification
