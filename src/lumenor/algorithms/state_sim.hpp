// The small state-vector simulator shared by the two variational algorithms (ULMERIC and
// CALVENOR), and the helpers both need: reading core gates, Hamiltonian terms, the minimiser's
// run and its record, override tests.
//
// Qubit q is bit q of an amplitude index (qubit 0 the least significant bit). RX(θ) is
// exp(−iθX/2); RY(θ) and RZ(θ) turn the other way, exp(+iθY/2) and exp(+iθZ/2); every other
// core kind takes the core's matrix (GPI and GPI2 by "phi", MS by "angle" as XX(angle)).
#pragma once

#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/large_blocks.hpp"
#include "lumenor/domain/core_gate.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ndarray.hpp"

#include <nanobind/ndarray.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <thread>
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

/// `for a, b in iterable: each(a, b)`: the entries in order, each unpacked as Python unpacks
/// it; the iterator's own error raised.
template <typename Each>
void for_each_pair(nb::handle iterable, Each &&each) {
    nb::object iter = nb::steal(kit::check(PyObject_GetIter(iterable.ptr())));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object entry = nb::steal(raw);
        auto [a, b] = kit::unpack<2>(entry);
        each(a, b);
    }
    if (PyErr_Occurred())
        kit::raise_current();
}

// ---------------------------------------------------------------------------------------------
// The minimiser's run

/// Starts a run's record: `iteration_history` a new list, `n_evals` 0.
inline void start_record(nb::handle self) {
    LUMENOR_SET(self, "iteration_history", nb::list());
    LUMENOR_SET(self, "n_evals", nb::int_(0));
}

/// Records one evaluation of the objective: `(params.copy(), value)` appended to
/// `iteration_history`, `n_evals` one more.
inline void record_evaluation(nb::handle self, nb::handle params, nb::handle value) {
    nb::object copy = params.attr("copy")();
    nb::object history = LUMENOR_GET(self, "iteration_history");
    history.attr("append")(nb::make_tuple(copy, value));
    nb::object evals = LUMENOR_GET(self, "n_evals");
    LUMENOR_SET(self, "n_evals",
                nb::steal(kit::check(PyNumber_Add(evals.ptr(), nb::int_(1).ptr()))));
}

/// The module's `minimize` (read at each call) of `objective` from `x0`, with the instance's
/// `optimizer_method`, `max_iterations` (as maxiter) and `tol`; the objective, which holds the
/// instance, is dropped once the minimiser returns.
inline nb::object minimize_objective(nb::handle self, nb::object &objective, nb::handle x0) {
    nb::dict options;
    options["maxiter"] = LUMENOR_GET(self, "max_iterations");
    nb::object minimize = kit::this_module().attr("minimize");
    nb::object result = minimize(objective, x0, "method"_a = LUMENOR_GET(self, "optimizer_method"),
                                 "options"_a = options, "tol"_a = LUMENOR_GET(self, "tol"));
    objective.reset();
    return result;
}

/// A required field of a result record, annotated with `type`.
inline kit::RecordBuilder &typed_field(kit::RecordBuilder &record, const char *name,
                                       nb::handle type) {
    return record.field(name, kit::Kind::any, kit::Default::required, nb::handle(), type);
}

/// The fields that close both algorithms' result records: the minimiser's run as recorded
/// (`iteration_history`, `n_iterations`) and as it ended (`success`, `message`).
inline kit::RecordBuilder &run_fields(kit::RecordBuilder &record) {
    typed_field(record, "iteration_history", kit::import_cached("builtins", "list"));
    typed_field(record, "n_iterations", kit::import_cached("builtins", "int"));
    typed_field(record, "success", kit::import_cached("builtins", "bool"));
    return typed_field(record, "message", kit::import_cached("builtins", "str"));
}

// ---------------------------------------------------------------------------------------------
// Overrides

/// A class's own methods, held once the class is built, to tell them from overrides and to
/// call whichever the instance reaches.
template <size_t N>
struct MethodTable {
    const char *const *names;
    kit::OwnMethod originals[N];

    explicit constexpr MethodTable(const char *const (&method_names)[N])
        : names(method_names), originals{} {}

    /// Holds the methods of the finished class `cls` (kept for the process's lifetime).
    void load(nb::handle cls) {
        for (size_t i = 0; i < N; ++i)
            originals[i] = kit::OwnMethod(cls, names[i]);
    }

    /// Whether `self` reaches a method other than the class's own under the name: a subclass
    /// override, a method replaced on the class, or an instance attribute.
    bool is_overridden(nb::handle self, size_t m) const { return !originals[m].is_own(self); }

    /// `self.<method>(*args)` (at most four arguments), as Python calls it.
    nb::object call(nb::handle self, size_t m, std::initializer_list<nb::handle> args) const {
        PyObject *argv[5];
        size_t n = 0;
        argv[n++] = self.ptr();
        for (nb::handle a : args)
            argv[n++] = a.ptr();
        return nb::steal(kit::check(PyObject_VectorcallMethod(
            originals[m].name(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
    }
};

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
    /// `load`, then the module attributes `UnifiedCircuit` and `GateType`.
    void load_into(nb::handle m) {
        load();
        m.attr("UnifiedCircuit") = circuit_cls;
        m.attr("GateType") = gate_type;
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
    if (!params.is_valid() || params.is_none() || !kit::truthy(params))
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
    case Kind::RZ:
        g.a = as_double(param_item(parameters(), "angle"));
        break;
    case Kind::GPI:
    case Kind::GPI2:
        g.a = param_get(parameters(), "phi").value_or(0.0);
        break;
    case Kind::MS:
        g.a = param_get(parameters(), "angle").value_or(std::numbers::pi / 4);
        break;
    default:
        break;
    }
    return g;
}

/// The number of qubits of a state of `size` amplitudes; ValueError unless a power of two.
inline int qubits_of_size(size_t size) {
    if (size == 0 || (size & (size - 1)) != 0)
        kit::raise_value_error("a state vector holds a power of two amplitudes, got " +
                               std::to_string(size));
    return std::countr_zero(size);
}

[[noreturn]] inline void out_of_bounds(uint64_t index, size_t size) {
    kit::raise(PyExc_IndexError, "index " + std::to_string(index) +
                                     " is out of bounds for axis 0 with size " +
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
                    kit::raise_value_error(std::string(core::info(g.kind).name) +
                                           " gate acts on qubit " + std::to_string(g.q[a]) +
                                           " twice");
    return true;
}

// Kernels. States from 2^22 amplitudes up (64 MiB, where a pass far outweighs starting threads)
// are split over a few threads.

inline constexpr size_t threaded_from = (size_t) 1 << 22;

inline unsigned worker_threads() {
    static const unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    return n;
}

/// Runs `body(lo, hi)` over [0, count), split over threads when the state is large.
template <typename Body>
void for_range(size_t state_size, core::index_t count, Body &&body) {
    if (state_size >= threaded_from && worker_threads() > 1)
        core::ThreadedFor(worker_threads(), (core::index_t) 1 << 12)(count, body);
    else
        core::SequentialFor{}(count, body);
}

template <typename Body>
double sum_range(size_t state_size, core::index_t count, Body &&body) {
    auto add = [](double a, double b) { return a + b; };
    if (state_size >= threaded_from && worker_threads() > 1)
        return core::ThreadedFor(worker_threads(), (core::index_t) 1 << 12)
            .reduce(count, 0.0, body, add);
    return core::SequentialFor{}.reduce(count, 0.0, body, add);
}

inline core::index_t parity(core::index_t x) { return core::kernels::detail::parity(x); }

/// psi ← (m on qubit q) psi, walking the runs of 2^q pairs so that the inner loop is
/// contiguous (and vectorises).
inline void apply_1q_runs(std::span<cplx> psi, const core::Mat2<double> &m, core::qubit_t q) {
    double *const a = reinterpret_cast<double *>(psi.data());
    const size_t bit = (size_t) 1 << q, size = psi.size();
    const double ar = m[0].real(), ai = m[0].imag(), br = m[1].real(), bi = m[1].imag();
    const double cr = m[2].real(), ci = m[2].imag(), dr = m[3].real(), di = m[3].imag();
    for (size_t base = 0; base < size; base += 2 * bit) {
        double *p0 = a + 2 * base, *p1 = a + 2 * (base + bit);
        for (size_t k = 0; k < bit; ++k) {
            const double x0r = p0[2 * k], x0i = p0[2 * k + 1], x1r = p1[2 * k], x1i = p1[2 * k + 1];
            p0[2 * k] = ar * x0r - ai * x0i + br * x1r - bi * x1i;
            p0[2 * k + 1] = ar * x0i + ai * x0r + br * x1i + bi * x1r;
            p1[2 * k] = cr * x0r - ci * x0i + dr * x1r - di * x1i;
            p1[2 * k + 1] = cr * x0i + ci * x0r + dr * x1i + di * x1r;
        }
    }
}

inline void apply_1q(std::span<cplx> psi, const core::Mat2<double> &m, core::qubit_t q) {
    if (psi.size() >= threaded_from && worker_threads() > 1)
        core::kernels::apply_1q(psi, m, q,
                                core::ThreadedFor(worker_threads(), (core::index_t) 1 << 12));
    else if (q >= 2)
        apply_1q_runs(psi, m, q);
    else
        core::kernels::apply_1q(psi, m, q);
}

/// Swaps the amplitude pairs that differ in bit `a` among those with every bit of `fixed` set
/// (a CNOT with `fixed` its control, a Toffoli with both controls, a SWAP with a = b0|b1 pairs).
inline void cnot(std::span<cplx> psi, core::qubit_t c, core::qubit_t t) {
    core::qubit_t sorted[2] = {std::min(c, t), std::max(c, t)};
    const core::index_t cb = (core::index_t) 1 << c, tb = (core::index_t) 1 << t;
    cplx *a = psi.data();
    for_range(psi.size(), psi.size() / 4, [=](core::index_t lo, core::index_t hi) {
        for (core::index_t k = lo; k < hi; ++k) {
            const core::index_t i = core::kernels::detail::insert_zero_bits(k, sorted, 2) | cb;
            std::swap(a[i], a[i | tb]);
        }
    });
}

inline void cz(std::vector<cplx> &psi, core::qubit_t q0, core::qubit_t q1) {
    core::qubit_t sorted[2] = {std::min(q0, q1), std::max(q0, q1)};
    const core::index_t both = ((core::index_t) 1 << q0) | ((core::index_t) 1 << q1);
    cplx *a = psi.data();
    for_range(psi.size(), psi.size() / 4, [=](core::index_t lo, core::index_t hi) {
        for (core::index_t k = lo; k < hi; ++k) {
            const core::index_t i = core::kernels::detail::insert_zero_bits(k, sorted, 2) | both;
            a[i] = -a[i];
        }
    });
}

inline void swap_qubits(std::span<cplx> psi, core::qubit_t q0, core::qubit_t q1) {
    core::qubit_t sorted[2] = {std::min(q0, q1), std::max(q0, q1)};
    const core::index_t b0 = (core::index_t) 1 << q0, b1 = (core::index_t) 1 << q1;
    cplx *a = psi.data();
    for_range(psi.size(), psi.size() / 4, [=](core::index_t lo, core::index_t hi) {
        for (core::index_t k = lo; k < hi; ++k) {
            const core::index_t i = core::kernels::detail::insert_zero_bits(k, sorted, 2);
            std::swap(a[i | b0], a[i | b1]);
        }
    });
}

inline void toffoli(std::vector<cplx> &psi, core::qubit_t c0, core::qubit_t c1, core::qubit_t t) {
    core::qubit_t sorted[3] = {c0, c1, t};
    std::sort(sorted, sorted + 3);
    const core::index_t cb = ((core::index_t) 1 << c0) | ((core::index_t) 1 << c1),
                        tb = (core::index_t) 1 << t;
    cplx *a = psi.data();
    for_range(psi.size(), psi.size() / 8, [=](core::index_t lo, core::index_t hi) {
        for (core::index_t k = lo; k < hi; ++k) {
            const core::index_t i = core::kernels::detail::insert_zero_bits(k, sorted, 3) | cb;
            std::swap(a[i], a[i | tb]);
        }
    });
}

/// The 2×2 matrix of a one-qubit gate (RY and RZ in their reversed sense).
inline core::Mat2<double> matrix_1q(const SimGate &g) {
    switch (g.kind) {
    case Kind::H:
        return gates::H<double>();
    case Kind::X:
        return gates::X<double>();
    case Kind::Y:
        return gates::Y<double>();
    case Kind::Z:
        return gates::Z<double>();
    case Kind::S:
        return gates::S<double>();
    case Kind::T:
        return gates::T<double>();
    case Kind::SX:
        return gates::SX<double>();
    case Kind::RX:
        return gates::RX<double>(g.a);
    case Kind::RY:
        return gates::RY<double>(-g.a);
    case Kind::RZ:
        return gates::RZ<double>(-g.a);
    case Kind::GPI:
        return gates::GPI<double>(g.a);
    case Kind::GPI2:
        return gates::GPI2<double>(g.a);
    default:
        return gates::I<double>();
    }
}

inline bool is_1q(Kind k) {
    return k != Kind::CNOT && k != Kind::CZ && k != Kind::SWAP && k != Kind::MS && k != Kind::CCX &&
           k != Kind::TOFFOLI;
}

/// Applies one gate in place; `check_qubits` has passed.
inline void apply_checked(std::vector<cplx> &psi, const SimGate &g) {
    const auto q0 = (core::qubit_t) g.q[0], q1 = (core::qubit_t) g.q[1],
               q2 = (core::qubit_t) g.q[2];
    if (is_1q(g.kind)) {
        apply_1q(psi, matrix_1q(g), q0);
        return;
    }
    switch (g.kind) {
    case Kind::CNOT:
        if (q0 == q1) {
            // control = target: each amplitude with the bit set is copied onto its partner too
            const size_t bit = (size_t) 1 << q0;
            for (size_t i = 0; i < psi.size(); ++i)
                if (i & bit)
                    psi[i ^ bit] = psi[i];
        } else {
            cnot(psi, q0, q1);
        }
        break;
    case Kind::CZ:
        cz(psi, q0, q1);
        break;
    case Kind::SWAP:
        swap_qubits(psi, q0, q1);
        break;
    case Kind::MS:
        core::kernels::apply_2q(std::span<cplx>(psi), gates::XX<double>(g.a), q0, q1);
        break;
    case Kind::CCX:
    case Kind::TOFFOLI:
        toffoli(psi, q0, q1, q2);
        break;
    default:
        break;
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

/// Runs `body(tile, map)` on every tile of the state made of the low `chunk_bits` qubits and
/// the qubits `high` (ascending, all at or above chunk_bits): the tile's amplitudes are copied
/// into one buffer (qubit high[r] becomes buffer qubit chunk_bits + r), worked on in cache and
/// copied back. One sweep over the state serves every gate on those qubits.
template <typename Body>
void for_tiles(std::vector<cplx> &psi, const std::vector<core::qubit_t> &high,
               core::qubit_t chunk_bits, Body &&body) {
    const size_t chunk = (size_t) 1 << chunk_bits;
    const size_t parts = (size_t) 1 << high.size();
    std::vector<uint64_t> offset(parts, 0);
    for (size_t t = 0; t < parts; ++t)
        for (size_t r = 0; r < high.size(); ++r)
            if ((t >> r) & 1)
                offset[t] |= (uint64_t) 1 << high[r];
    std::vector<cplx> tile(chunk * parts);
    const size_t outer = psi.size() / (chunk * parts);
    for (size_t o = 0; o < outer; ++o) {
        uint64_t base = (uint64_t) o << chunk_bits;
        for (core::qubit_t h : high)
            base = core::kernels::detail::insert_zero_bit(base, h);
        for (size_t t = 0; t < parts; ++t)
            std::copy_n(psi.data() + (base | offset[t]), chunk, tile.data() + t * chunk);
        body(std::span<cplx>(tile));
        for (size_t t = 0; t < parts; ++t)
            std::copy_n(tile.data() + t * chunk, chunk, psi.data() + (base | offset[t]));
    }
}

/// Tiles of 2^6-amplitude chunks and at most 9 further qubits: 2^15 amplitudes (512 KiB).
inline constexpr core::qubit_t tile_chunk_bits = 6;
inline constexpr size_t tile_high_max = 9;

/// The buffer qubit of state qubit q in a tile over `high`.
inline core::qubit_t tile_qubit(core::qubit_t q, const std::vector<core::qubit_t> &high) {
    if (q < tile_chunk_bits)
        return q;
    return tile_chunk_bits +
           (core::qubit_t) (std::lower_bound(high.begin(), high.end(), q) - high.begin());
}

/// Qubits below this one act inside blocks of 2^12 amplitudes (64 KiB, resident in cache).
inline constexpr core::qubit_t block_bits = 12;

/// Applies one-qubit matrices on distinct qubits (which commute): those on low qubits block by
/// block in one sweep over the state, each of the others in a pass of its own.
inline void apply_layer(std::vector<cplx> &psi,
                        const std::vector<std::pair<core::qubit_t, core::Mat2<double>>> &layer) {
    std::vector<const std::pair<core::qubit_t, core::Mat2<double>> *> low, high;
    for (const auto &entry : layer) {
        if (entry.first < block_bits && psi.size() > ((size_t) 1 << block_bits))
            low.push_back(&entry);
        else if (psi.size() > ((size_t) 1 << 16))
            high.push_back(&entry);
        else
            apply_1q(psi, entry.second, entry.first);
    }
    // the qubits above the blocks, up to 9 per sweep through tiles
    for (size_t from = 0; from < high.size(); from += tile_high_max) {
        std::vector<core::qubit_t> qubits;
        for (size_t k = from; k < std::min(high.size(), from + tile_high_max); ++k)
            qubits.push_back(high[k]->first);
        std::vector<core::qubit_t> sorted = qubits;
        std::sort(sorted.begin(), sorted.end());
        for_tiles(psi, sorted, tile_chunk_bits, [&](std::span<cplx> tile) {
            for (size_t k = from; k < std::min(high.size(), from + tile_high_max); ++k)
                apply_1q(tile, high[k]->second, tile_qubit(high[k]->first, sorted));
        });
    }
    if (low.empty())
        return;
    const size_t block = (size_t) 1 << block_bits;
    for (size_t base = 0; base < psi.size(); base += block) {
        std::span<cplx> part(psi.data() + base, block);
        for (const auto *entry : low)
            apply_1q(part, entry->second, entry->first);
    }
}

/// Applies a gate sequence with fewer passes over the state: one-qubit gates that follow one
/// another on a qubit merge into one matrix, and a run of CNOT and SWAP gates (which only move
/// amplitudes) becomes one permutation pass. A one-qubit gate on a qubit that a
/// pending permutation touches waits for it; every other pending gate commutes with the rest.
class FusedApplier {
public:
    explicit FusedApplier(std::vector<cplx> &psi) : psi_(psi), pending_(64), has_(64, false) {}

    void add(const SimGate &g) {
        if (!check_qubits(g, psi_.size())) {
            if (g.kind == Kind::RZ) {
                finish();
                global_phase(psi_, g.a);
            }
            return;
        }
        if (is_1q(g.kind)) {
            const uint64_t bit = (uint64_t) 1 << g.q[0];
            if (touched_ & bit)
                flush_permutation();
            const size_t q = (size_t) g.q[0];
            const core::Mat2<double> m = matrix_1q(g);
            pending_[q] = has_[q] ? multiply(m, pending_[q]) : m;
            has_[q] = true;
            return;
        }
        uint64_t bits = 0;
        for (int k = 0; k < g.nq; ++k)
            bits |= (uint64_t) 1 << g.q[k];
        const bool moves = (g.kind == Kind::CNOT && g.q[0] != g.q[1]) || g.kind == Kind::SWAP;
        if (moves) {
            // the one-qubit gates pending on these qubits come first: flush_permutation applies them
            moves_.push_back(g);
            touched_ |= bits;
            return;
        }
        if (touched_ & bits)
            flush_permutation();
        flush_mask(bits);
        apply_checked(psi_, g);
    }

    void finish() {
        flush_permutation();
        flush_mask(~(uint64_t) 0);
    }

private:
    static core::Mat2<double> multiply(const core::Mat2<double> &a, const core::Mat2<double> &b) {
        return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
                a[2] * b[1] + a[3] * b[3]};
    }
    /// Applies the one-qubit gates pending on the qubits of `mask` as one layer.
    void flush_mask(uint64_t mask) {
        layer_.clear();
        for (size_t q = 0; q < 64; ++q)
            if (((mask >> q) & 1) && has_[q]) {
                layer_.emplace_back((core::qubit_t) q, pending_[q]);
                has_[q] = false;
            }
        if (!layer_.empty())
            apply_layer(psi_, layer_);
    }

    /// The pending CNOT and SWAP gates form a linear map of the index bits: the amplitude of
    /// basis state i goes to the XOR of the images of i's set bits, looked up a byte at a time.
    void flush_permutation() {
        if (moves_.empty())
            return;
        flush_mask(touched_);
        std::vector<core::qubit_t> high;
        for (core::qubit_t q = tile_chunk_bits; q < 64; ++q)
            if ((touched_ >> q) & 1)
                high.push_back(q);
        if (moves_.size() > 1 && psi_.size() > ((size_t) 1 << 16) &&
            high.size() <= tile_high_max + 1) {
            // beyond the cache: every move applied inside tiles over the qubits they touch
            for_tiles(psi_, high, tile_chunk_bits, [&](std::span<cplx> tile) {
                for (const SimGate &g : moves_) {
                    const core::qubit_t a = tile_qubit((core::qubit_t) g.q[0], high),
                                        b = tile_qubit((core::qubit_t) g.q[1], high);
                    if (g.kind == Kind::CNOT)
                        cnot(tile, a, b);
                    else
                        swap_qubits(tile, a, b);
                }
            });
        } else if (moves_.size() == 1 || psi_.size() > ((size_t) 1 << 16)) {
            for (const SimGate &g : moves_)
                apply_checked(psi_, g);
        } else {
            const int n = std::countr_zero(psi_.size());
            uint64_t image[64];
            for (int b = 0; b < n; ++b)
                image[b] = (uint64_t) 1 << b;
            for (const SimGate &g : moves_) {
                const uint64_t b0 = (uint64_t) 1 << g.q[0], b1 = (uint64_t) 1 << g.q[1];
                for (int b = 0; b < n; ++b) {
                    uint64_t &v = image[b];
                    if (g.kind == Kind::CNOT) {
                        if (v & b0)
                            v ^= b1;
                    } else if (((v & b0) != 0) != ((v & b1) != 0)) {
                        v ^= b0 | b1;
                    }
                }
            }
            const int bytes = (n + 7) / 8;
            std::vector<uint64_t> tables((size_t) bytes * 256, 0);
            for (int k = 0; k < bytes; ++k)
                for (int v = 1; v < 256; ++v) {
                    const int low = std::countr_zero((unsigned) v);
                    const int bit = 8 * k + low;
                    tables[(size_t) k * 256 + v] =
                        tables[(size_t) k * 256 + (v & (v - 1))] ^ (bit < n ? image[bit] : 0);
                }
            scratch_.resize(psi_.size());
            const cplx *src = psi_.data();
            cplx *dst = scratch_.data();
            const uint64_t *t = tables.data();
            for_range(psi_.size(), psi_.size(), [=](core::index_t lo, core::index_t hi) {
                for (core::index_t i = lo; i < hi; ++i) {
                    uint64_t j = 0;
                    for (int k = 0; k < bytes; ++k)
                        j ^= t[(size_t) k * 256 + ((i >> (8 * k)) & 255)];
                    dst[j] = src[i];
                }
            });
            psi_.swap(scratch_);
        }
        moves_.clear();
        touched_ = 0;
    }

    std::vector<cplx> &psi_;
    std::vector<core::Mat2<double>> pending_;
    std::vector<bool> has_;
    std::vector<SimGate> moves_;
    uint64_t touched_ = 0;
    std::vector<std::pair<core::qubit_t, core::Mat2<double>>> layer_;
    std::vector<cplx> scratch_;
};

/// The zero state of n qubits; ValueError for a negative n, MemoryError when two states of
/// that size (a gate's input and output) would not fit in this machine's memory.
inline std::vector<cplx> zero_state(int64_t n) {
    if (n < 0)
        kit::raise_value_error("negative dimensions are not allowed");
    const double memory = (double) sysconf(_SC_PHYS_PAGES) * (double) sysconf(_SC_PAGESIZE);
    if (n > 40 || 2.0 * 16.0 * std::ldexp(1.0, (int) n) > memory)
        kit::raise(PyExc_MemoryError,
                   "a state of " + std::to_string(n) + " qubits does not fit in memory");
    std::vector<cplx> psi = core::large_vector<cplx>((size_t) 1 << n);  // huge pages when large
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
    nb::object seq =
        nb::steal(kit::check(PySequence_Fast(gate_list.ptr(), "gates must be iterable")));
    FusedApplier applier(psi);
    // Reading a gate may run Python code that changes the list: each gate is held while it is
    // read and the length is taken afresh, as a loop over the list would.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        nb::object gate = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        applier.add(read_gate(gate));
    }
    applier.finish();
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

/// A new state vector: `state` (array-like) after one gate (the classes' own `_apply_gate`).
inline nb::object state_after(nb::handle state, nb::handle gate) {
    SimGate g = read_gate(gate);
    StateView v = state_view(state);
    std::vector<cplx> psi =
        core::large_vector_copy<cplx>({v.data, v.size});  // huge pages when large
    apply_gate(psi, g);
    return state_array(std::move(psi));
}

/// The final state of a circuit from all qubits 0 with every gate, in the order the gates
/// iterate, applied by `apply(state, gate, n_qubits)` (an instance's `_apply_gate`).
template <typename Apply>
nb::object simulate_gate_by_gate(nb::handle circuit, Apply &&apply) {
    int64_t n = circuit_width(circuit);
    nb::object state = state_array(zero_state(n));
    nb::object n_qubits = LUMENOR_GET(circuit, "n_qubits");
    nb::object gates = LUMENOR_GET(circuit, "gates");
    nb::object it = nb::steal(kit::check(PyObject_GetIter(gates.ptr())));
    while (PyObject *g = PyIter_Next(it.ptr())) {
        nb::object gate = nb::steal(g);
        state = apply(state, gate, n_qubits);
    }
    if (PyErr_Occurred())
        kit::raise_current();
    return state;
}

// ---------------------------------------------------------------------------------------------
// Pauli strings

/// A Pauli string as masks over the amplitude index.
struct PauliMasks {
    uint64_t flip = 0;         ///< X and Y positions
    uint64_t sign = 0;         ///< Z and Y positions: a −1 for each set bit of the index
    int n_y = 0;               ///< number of Y letters: a factor i each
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
        if (c == 'X')
            m.flip |= bit;
        else if (c == 'Y') {
            m.flip |= bit;
            m.sign |= bit;
            ++m.n_y;
        } else
            m.sign |= bit;
    }
    return m;
}

/// Whether an amplitude counts: modulus at least 1e-10, tested on the squared modulus and,
/// next to the bound, on the modulus itself.
inline bool counted(const cplx &s) {
    const double n2 = s.real() * s.real() + s.imag() * s.imag();
    if (n2 < 0.99999999999e-20)
        return false;
    if (n2 > 1.00000000001e-20)
        return true;
    return !(std::hypot(s.real(), s.imag()) < 1e-10);
}

/// Re⟨ψ|P|ψ⟩ summed over the amplitudes of modulus at least 1e-10, the vector taken as it is
/// (not normalised); IndexError when an X or Y falls outside the vector.
inline double pauli_expectation(const cplx *psi, size_t size, const PauliMasks &m) {
    const int ph = m.n_y & 3;  // the phase i^{n_y}: 1, i, −1, −i
    if (size & (size - 1)) {
        // Not a power of two (a backend's vector): a partner index may fall outside it even
        // when the flips lie below its length, so each one is checked as it is reached.
        double e = 0.0;
        for (size_t i = 0; i < size; ++i) {
            const cplx si = psi[i];
            if (!counted(si))
                continue;
            if (m.flip_beyond)
                out_of_bounds(UINT64_MAX, size);
            const uint64_t j = (uint64_t) i ^ m.flip;
            if (j >= size)
                out_of_bounds(j, size);
            const cplx sj = psi[j];
            const double re = sj.real() * si.real() + sj.imag() * si.imag();
            const double im = sj.real() * si.imag() - sj.imag() * si.real();
            double t = ph == 0 ? re : ph == 1 ? -im : ph == 2 ? -re : im;
            e += parity(i & m.sign) ? -t : t;
        }
        return e;
    }
    if (m.flip_beyond || m.flip >= size) {
        for (size_t i = 0; i < size; ++i)
            if (counted(psi[i]))
                out_of_bounds(m.flip_beyond ? UINT64_MAX : (uint64_t) (i ^ m.flip), size);
        return 0.0;
    }
    const uint64_t flip = m.flip, sign = m.sign;
    return sum_range(size, size, [=](core::index_t lo, core::index_t hi) {
        double e = 0.0;
        for (core::index_t i = lo; i < hi; ++i) {
            const cplx si = psi[i];
            if (!counted(si))
                continue;
            const cplx sj = psi[i ^ flip];
            // w = conj(sj)·si, then times the phase ±i^{n_y}
            const double re = sj.real() * si.real() + sj.imag() * si.imag();
            const double im = sj.real() * si.imag() - sj.imag() * si.real();
            double t = ph == 0 ? re : ph == 1 ? -im : ph == 2 ? -re : im;
            e += parity(i & sign) ? -t : t;
        }
        return e;
    });
}

/// Σ over j in [0, count) of (−1)^{parity((base + j) & sign)}·f(j), count at most 256 or a
/// multiple of it: the sign of the low 8 bits from `table`, that of the rest once per 256.
template <typename F>
double signed_block_sum(uint64_t base, size_t count, uint64_t sign, const double *table, F f) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    const size_t step = std::min<size_t>(count, 256);
    for (size_t start = 0; start < count; start += step) {
        const double s = parity((base + start) & sign & ~(uint64_t) 255) ? -1.0 : 1.0;
        double part[4] = {0.0, 0.0, 0.0, 0.0};
        size_t j = 0;
        for (; j + 4 <= step; j += 4)
            for (int u = 0; u < 4; ++u)
                part[u] += table[j + u] * f(start + j + u);
        for (; j < step; ++j)
            part[0] += table[j] * f(start + j);
        for (int u = 0; u < 4; ++u)
            acc[u] += s * part[u];
    }
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

/// Expectations of several Pauli strings on one state, each as `pauli_expectation` gives it.
/// The state is read block by block (2^12 amplitudes): the amplitudes that count and their
/// squared moduli are found once per block, and every string is summed over the block while
/// it is in cache. The length is a power of two and every string's X and Y positions lie inside
/// the vector (checked by the caller).
inline std::vector<double> pauli_expectations(const cplx *psi, size_t size,
                                              const std::vector<PauliMasks> &terms) {
    const size_t nt = terms.size();
    std::vector<double> out(nt, 0.0);
    if (nt == 0)
        return out;
    std::vector<double> tables(nt * 256);
    for (size_t k = 0; k < nt; ++k)
        for (int j = 0; j < 256; ++j)
            tables[k * 256 + j] = parity((uint64_t) j & terms[k].sign) ? -1.0 : 1.0;
    const size_t block = std::min<size_t>(size, (size_t) 1 << block_bits);
    std::vector<double> prob(block);
    std::vector<cplx> kept(block);
    for (size_t base = 0; base < size; base += block) {
        for (size_t j = 0; j < block; ++j) {
            const cplx si = psi[base + j];
            const bool c = counted(si);
            prob[j] = c ? si.real() * si.real() + si.imag() * si.imag() : 0.0;
            kept[j] = c ? si : cplx(0.0);
        }
        const double *p = prob.data();
        const cplx *z = kept.data();
        for (size_t k = 0; k < nt; ++k) {
            const PauliMasks &m = terms[k];
            const double *table = tables.data() + k * 256;
            if (m.flip == 0) {  // no Y without flips
                out[k] +=
                    signed_block_sum(base, block, m.sign, table, [p](size_t j) { return p[j]; });
                continue;
            }
            const cplx *partner = psi + (base ^ (m.flip & ~(uint64_t) (block - 1)));
            const uint64_t low = m.flip & (block - 1);
            auto real_part = [z, partner, low](size_t j) {
                const cplx si = z[j], sj = partner[j ^ low];
                return sj.real() * si.real() + sj.imag() * si.imag();
            };
            auto imag_part = [z, partner, low](size_t j) {
                const cplx si = z[j], sj = partner[j ^ low];
                return sj.real() * si.imag() - sj.imag() * si.real();
            };
            // times the phase i^{n_y}: 1, i, −1, −i
            switch (m.n_y & 3) {
            case 0:
                out[k] += signed_block_sum(base, block, m.sign, table, real_part);
                break;
            case 1:
                out[k] -= signed_block_sum(base, block, m.sign, table, imag_part);
                break;
            case 2:
                out[k] -= signed_block_sum(base, block, m.sign, table, real_part);
                break;
            default:
                out[k] += signed_block_sum(base, block, m.sign, table, imag_part);
                break;
            }
        }
    }
    return out;
}

/// Raises the IndexError that `pauli_expectation` would meet for a string whose X or Y falls
/// outside the vector, once an amplitude counts.
inline void check_flips(const cplx *psi, size_t size, const PauliMasks &m) {
    if (m.flip_beyond || m.flip >= size)
        for (size_t i = 0; i < size; ++i)
            if (counted(psi[i]))
                out_of_bounds(m.flip_beyond ? UINT64_MAX : (uint64_t) (i ^ m.flip), size);
}

/// The letters of an exact str argument `pauli_string` (TypeError naming it otherwise), one
/// byte per character: characters outside ASCII become '?', which acts as the identity (and,
/// in a bit string, as a 0).
inline std::string pauli_text(nb::handle s, const char *name = "pauli_string") {
    kit::convert::exact(s, &PyUnicode_Type, "str", name);
    if (PyUnicode_IS_ASCII(s.ptr()))
        return std::string((const char *) PyUnicode_DATA(s.ptr()),
                           (size_t) PyUnicode_GET_LENGTH(s.ptr()));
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

}  // namespace lumenor::algorithms
