// The qsim backend: core circuits, converted to Cirq, sampled, simulated exactly and measured
// in Z on qsimcirq's simulator; circuits of the native gates are sampled in qsim's own gate
// form, with the same samples.
#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/qubit_count.hpp"
#include "lumenor/core/readout.hpp"
#include "lumenor/domain/core_gate.hpp"
#include "lumenor/domain/exact_int.hpp"
#include "lumenor/domain/counts.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"
#include "core_backends.hpp"
#include "run_checks.hpp"
#include "simulator_limits.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;
using lumenor::core::GateKind;

namespace lumenor::backends::qsim {

constexpr const char *native_gate_names[] = {
    "HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"};

nb::handle cirq() { return kit::import_cached("cirq"); }
nb::handle qsimcirq() { return kit::import_cached("qsimcirq"); }

constexpr const char *backend_name = "QsimBackend";

using core_backends::bound;

void require_initialized(nb::handle self) {
    core_backends::require_initialized(self, backend_name);
}

bool is_measurement(nb::handle operation) {
    nb::object gate = LUMENOR_GET(operation, "gate");
    return kit::check(PyObject_IsInstance(gate.ptr(), cirq().attr("MeasurementGate").ptr())) == 1;
}

bool has_measurement(nb::handle moment) {
    for (nb::handle op : LUMENOR_GET(moment, "operations"))
        if (is_measurement(op))
            return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Construction

void init(nb::handle self, kit::Int<"num_threads", kit::none> num_threads,
          kit::Bool<"use_gpu", false> use_gpu, kit::Int<"verbosity", 0> verbosity) {
    if (!kit::flag("HAS_QSIM"))
        kit::raise_import_error(
            "qsim is required for QsimBackend. Install with: pip install qsimcirq");
    LUMENOR_SET(self, "num_threads", num_threads.object);
    LUMENOR_SET(self, "use_gpu", nb::bool_(use_gpu));
    LUMENOR_SET(self, "verbosity", verbosity.object);
    // qsim ends the process on one repetition with cpu_threads 0, and when its thread pool
    // cannot be made: "auto" (None or 0) is every core this process may use, and no more are
    // asked for than that.
    const double cores = limits::usable_cores();
    const double asked = num_threads.is_none() ? 0 : limits::count_of(num_threads.object);
    if (asked < 0)
        kit::raise_value_error(
            "num_threads must be a positive number of threads, or None or 0 for every core; got " +
            kit::str(num_threads.object));
    nb::object threads = nb::int_((int) (asked == 0 ? cores : std::min(asked, cores)));
    nb::handle options_cls = qsimcirq().attr("QSimOptions");
    nb::handle simulator_cls = qsimcirq().attr("QSimSimulator");
    nb::object options = options_cls("cpu_threads"_a = threads, "verbosity"_a = verbosity.object);
    LUMENOR_SET(self, "qsim_options", options);
    if (use_gpu) {
        try {
            // The GPU switch is a field of the options in qsimcirq, not a simulator argument.
            nb::object gpu_options = options_cls(
                "cpu_threads"_a = threads, "verbosity"_a = verbosity.object, "use_gpu"_a = true);
            nb::object simulator = simulator_cls("qsim_options"_a = gpu_options);
            LUMENOR_SET(self, "qsim_options", gpu_options);
            LUMENOR_SET(self, "simulator", simulator);
            kit::logger().info("qsim GPU simulator initialized");
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().warning("GPU initialization failed: {}, falling back to CPU",
                                  kit::exception_text(e));
            LUMENOR_SET(self, "use_gpu", nb::bool_(false));
            LUMENOR_SET(self, "simulator", simulator_cls("qsim_options"_a = options));
        }
    } else {
        LUMENOR_SET(self, "simulator", simulator_cls("qsim_options"_a = options));
        const bool automatic = asked == 0;
        kit::logger().info("qsim CPU simulator initialized (threads={})",
                           automatic ? nb::object(nb::str("auto")) : num_threads.object);
    }
    LUMENOR_SET(self, "_initialized", nb::bool_(true));
}

// ---------------------------------------------------------------------------------------------
// Conversion, and the Cirq circuits of recently run core circuits

/// The Cirq circuit of a core circuit, ready for both kinds of run: `program` as converted
/// (never changed afterwards), `qubits` its qubits in ascending order, `runnable` the program
/// that `execute` samples (with the measurement added when the conversion brings none) and,
/// once asked for, `unmeasured` the moments that `simulate` runs.
struct Converted {
    nb::object program, qubits, runnable, unmeasured;
    bool measured = false;
};

Converted prepare(nb::object program) {
    Converted c;
    c.program = std::move(program);
    c.qubits = kit::import_cached("builtins", "sorted")(c.program.attr("all_qubits")());
    for (nb::handle moment : c.program)
        if ((c.measured = has_measurement(moment)))
            break;
    return c;
}

/// The program `execute` runs: measured as converted, or with one measurement of every qubit
/// under the key "result" appended (nothing to run when there are no qubits).
nb::object runnable_of(Converted &c, bool reuse_program) {
    if (c.measured || nb::len(c.qubits) == 0)
        return c.program;
    nb::object run = reuse_program ? c.program : c.program.attr("copy")();
    run.attr("append")(cirq().attr("measure")(*nb::tuple(c.qubits), "key"_a = "result"));
    return run;
}

nb::object unmeasured_of(const Converted &c) {
    nb::list moments;
    for (nb::handle moment : c.program)
        if (!has_measurement(moment))
            moments.append(moment);
    return cirq().attr("Circuit")(moments);
}

/// Everything that the conversion reads of a core circuit, as a tuple that compares equal
/// exactly when two circuits convert alike: the register, and each gate's kind, targets,
/// controls and parameters. None where that cannot be told by comparing values: a subclass
/// of the model, named circuit parameters, or parameter values other than plain numbers
/// (a negative zero included, which compares equal to zero).
nb::object conversion_key(nb::handle circuit, nb::handle unified_type) {
    if ((PyObject *) Py_TYPE(circuit.ptr()) != unified_type.ptr())
        return nb::none();
    nb::object named = LUMENOR_GET(circuit, "parameters");
    if (!PyDict_Check(named.ptr()) || PyDict_GET_SIZE(named.ptr()) != 0)
        return nb::none();
    nb::object gates = LUMENOR_GET(circuit, "gates");
    if (!PyList_CheckExact(gates.ptr()))
        return nb::none();
    const Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    nb::object key = nb::steal(kit::check(PyTuple_New(n + 1)));
    PyTuple_SET_ITEM(key.ptr(), 0, LUMENOR_GET(circuit, "n_qubits").release().ptr());
    auto as_tuple = [](nb::handle list) -> nb::object {
        if (list.is_none())
            return nb::none();
        if (!PyList_CheckExact(list.ptr()))
            return nb::object();
        return nb::steal(kit::check(PyList_AsTuple(list.ptr())));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= PyList_GET_SIZE(gates.ptr()))
            return nb::none();
        // Held: reading a field of a gate that is not the model's may run code that changes the list.
        nb::object gate = nb::borrow(PyList_GET_ITEM(gates.ptr(), i));
        nb::object targets = as_tuple(LUMENOR_GET(gate, "targets"));
        nb::object controls = as_tuple(LUMENOR_GET(gate, "controls"));
        nb::object values = LUMENOR_GET(gate, "parameters");
        if (!targets.is_valid() || !controls.is_valid())
            return nb::none();
        nb::object params = nb::none();
        if (!values.is_none()) {
            if (!PyDict_Check(values.ptr()))
                return nb::none();
            nb::list items;
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(values.ptr(), &pos, &k, &v)) {
                if (!PyUnicode_CheckExact(k))
                    return nb::none();
                if (PyFloat_CheckExact(v)) {
                    double d = PyFloat_AS_DOUBLE(v);
                    if (d == 0.0 && std::signbit(d))
                        return nb::none();
                } else if (!PyLong_CheckExact(v)) {
                    return nb::none();
                }
                items.append(nb::make_tuple(nb::handle(k), nb::handle(v)));
            }
            params = nb::steal(kit::check(PyList_AsTuple(items.ptr())));
        }
        nb::object entry =
            nb::make_tuple(LUMENOR_GET(gate, "gate_type"), targets, controls, params);
        PyTuple_SET_ITEM(key.ptr(), i + 1, entry.release().ptr());
    }
    return key;
}

/// The last few core circuits this module converted, by their conversion keys; repeated runs
/// of one circuit (sampling loops, benchmarks) then convert it once. Entries hold only Cirq
/// objects that nothing changes once they are made, and are shared, so that a caller keeps
/// its entry while other threads run Python code. Used under the interpreter lock.
struct ConversionCache {
    struct Entry {
        nb::object key, converter;  ///< the circuit's key, and the to_cirq it was converted with
        nb::object gate_map;        ///< the converter's gate table then, entry by entry
        std::shared_ptr<Converted> converted;
    };
    static constexpr size_t size = 4;
    std::vector<Entry> entries;  ///< most recently used last
};
ConversionCache *conversion_cache = nullptr;  // lives as long as the process, like the module

kit::OwnMethod unified_to_cirq;  ///< QsimBackend._unified_to_cirq as this module defines it

/// True when `self` converts with this module's own `_unified_to_cirq`.
bool converts_itself(nb::handle self) { return unified_to_cirq.is_own(self); }

/// The circuit's conversion as `_unified_to_cirq` makes it; `shared` when it comes from (and
/// stays in) the cache, which holds it when the backend converts with its own
/// `_unified_to_cirq` and the circuit has a key.
std::shared_ptr<Converted> converted_for(nb::handle self, nb::handle circuit, bool &shared) {
    nb::handle unified = kit::import_cached("lumenor.core", "UnifiedCircuit");
    shared = false;
    nb::object key = converts_itself(self) ? conversion_key(circuit, unified) : nb::none();
    if (key.is_none())
        return std::make_shared<Converted>(prepare(self.attr("_unified_to_cirq")(circuit)));
    nb::object converter = LUMENOR_GET(unified, "to_cirq");
    // Entries added to the converter's table at run time apply to later conversions.
    nb::object table =
        LUMENOR_GET(kit::import_cached("lumenor.core.gantrel", "CirqConverter"), "GATE_MAP");
    if (!PyDict_Check(table.ptr()))
        return std::make_shared<Converted>(prepare(self.attr("_unified_to_cirq")(circuit)));
    nb::object gate_map = nb::steal(
        kit::check(PySequence_Tuple(nb::steal(kit::check(PyDict_Items(table.ptr()))).ptr())));
    shared = true;
    auto &entries = conversion_cache->entries;
    for (size_t i = entries.size(); i-- > 0;) {
        if (entries[i].converter.ptr() != converter.ptr() ||
            PyTuple_GET_SIZE(entries[i].key.ptr()) != PyTuple_GET_SIZE(key.ptr()))
            continue;
        nb::object cached_key = entries[i].key,
                   cached_map = entries[i].gate_map;  // comparing may run Python code
        std::shared_ptr<Converted> found = entries[i].converted;
        if (kit::check(PyObject_RichCompareBool(cached_map.ptr(), gate_map.ptr(), Py_EQ)) != 1 ||
            kit::check(PyObject_RichCompareBool(cached_key.ptr(), key.ptr(), Py_EQ)) != 1)
            continue;
        for (size_t j = 0; j < entries.size(); ++j)
            if (entries[j].converted == found) {
                std::rotate(entries.begin() + (ptrdiff_t) j, entries.begin() + (ptrdiff_t) j + 1,
                            entries.end());
                break;
            }
        return found;
    }
    auto fresh = std::make_shared<Converted>(prepare(self.attr("_unified_to_cirq")(circuit)));
    if (entries.size() >= ConversionCache::size)
        entries.erase(entries.begin());
    entries.push_back({std::move(key), std::move(converter), std::move(gate_map), fresh});
    return fresh;
}

// ---------------------------------------------------------------------------------------------
// The direct route: circuits of plain gates handed to qsim in its own gate form
//
// For a circuit whose every gate is of a native kind, SX or a Toffoli, converted by the default
// conversion and run on a plain CPU QSimSimulator, the Cirq circuit is fully known in advance:
// the conversion places each gate in the earliest moment after the last one on its qubits, and
// qsimcirq then hands qsim each operation with the moment as its time, the qubits numbered
// from the highest (qsim counts them the other way), and the gate's exponent and global shift.
// Building that qsim circuit here, then sampling it with qsim's final-state sampler under the
// simulator's own options and next seed, gives the samples that running the Cirq circuit
// would, bit for bit. Anything else (another gate, a changed conversion or gate table, a
// subclass, another simulator, one shot) takes the Cirq route.

/// A native kind in qsim's terms: its gate kind, its number of qubits and, for the fixed
/// gates, the exponent of the Cirq gate (global shift 0); rotations carry angle / π with the
/// global shift -1/2, as Cirq's rx, ry and rz do.
struct NativeKind {
    GateKind kind;
    const char *qsim_kind;
    const char *converter_entry;  ///< the converter table's function for it; none for rotations
    int arity;
    double exponent;
};

constexpr NativeKind native_kinds[] = {
    {GateKind::H, "kH", "H", 1, 1.0},
    {GateKind::X, "kX", "X", 1, 1.0},
    {GateKind::Y, "kY", "Y", 1, 1.0},
    {GateKind::Z, "kZ", "Z", 1, 1.0},
    {GateKind::S, "kS", "S", 1, 0.5},
    {GateKind::T, "kT", "T", 1, 0.25},
    {GateKind::CNOT, "kCX", "CNOT", 2, 1.0},
    {GateKind::CZ, "kCZ", "CZ", 2, 1.0},
    {GateKind::SWAP, "kSWAP", "SWAP", 2, 1.0},
    {GateKind::SX, "kXPowGate", "SX", 1, 0.5},
    {GateKind::TOFFOLI, "kCCX", "TOFFOLI", 3, 1.0},
    {GateKind::CCX, "kCCX", "TOFFOLI", 3, 1.0},
    {GateKind::RX, "kXPowGate", nullptr, 1, 0.0},
    {GateKind::RY, "kYPowGate", nullptr, 1, 0.0},
    {GateKind::RZ, "kZPowGate", nullptr, 1, 0.0},
};
constexpr size_t n_native = std::size(native_kinds);

/// The methods of QSimSimulator that `run` goes through on the way to qsim's sampler.
constexpr const char *simulator_methods[] = {"run",
                                             "run_sweep",
                                             "run_sweep_iter",
                                             "_run",
                                             "_sample_measure_results",
                                             "_translate_circuit",
                                             "get_seed"};

/// What the direct route stands on, taken when the module loads; `ready` false leaves every
/// circuit to the Cirq route.
struct DirectRoute {
    bool ready = false;
    PyObject *unified_type = nullptr, *gate_type = nullptr, *parameter_type = nullptr;
    kit::OwnMethod to_cirq;  ///< UnifiedCircuit.to_cirq as the converters module set it
    PyObject *converters = nullptr, *converter_cls = nullptr;
    PyObject *converter_to_cirq = nullptr, *converter_convert_gate = nullptr;
    PyObject *entries[n_native] = {};  ///< the converter table's own functions, by native kind
    PyObject *simulator_type = nullptr, *no_noise = nullptr, *qsim_module = nullptr;
    kit::OwnMethod methods[std::size(simulator_methods)];
    // qsim's gate kinds and the fixed gates' parameters, for `qsim_module`
    PyObject *kinds[n_native] = {};
    PyObject *fixed_parameters[n_native] = {};
};
DirectRoute *direct_route = nullptr;  // lives as long as the process, like the module

/// `text` is a str equal to `expected`.
bool is_text(nb::handle text, const char *expected) {
    return text.is_valid() && PyUnicode_Check(text.ptr()) &&
           PyUnicode_CompareWithASCIIString(text.ptr(), expected) == 0;
}

/// True when `fn` was made by module `module` under the name `name` (none: any name).
bool made_by(nb::handle fn, const char *module, const char *name) {
    return is_text(kit::optional_attr(fn, "__module__"), module) &&
           (!name || is_text(kit::optional_attr(fn, "__name__"), name));
}

bool made_by_prefix(nb::handle fn, const char *prefix) {
    nb::object m = kit::optional_attr(fn, "__module__");
    return m.is_valid() && PyUnicode_Check(m.ptr()) && kit::str(m).rfind(prefix, 0) == 0;
}

/// What `cls` finds for `name` now, held; an empty hold when it finds nothing.
kit::OwnMethod held_method(nb::handle cls, const char *name) {
    nb::object interned = nb::steal(kit::check(PyUnicode_InternFromString(name)));
    return kit::type_lookup(cls, interned.ptr()).is_valid() ? kit::OwnMethod(cls, name)
                                                            : kit::OwnMethod();
}

/// Takes what the direct route needs; a piece that is missing or not the packages' own leaves
/// the route off.
void load_direct_route() {
    auto *r = new DirectRoute();
    direct_route = r;
    if (!kit::flag("HAS_QSIM"))
        return;
    try {
        nb::module_ core = nb::module_::import_("lumenor.core.unified_circuit");
        nb::object unified = core.attr("UnifiedCircuit"), gate = core.attr("Gate"),
                   parameter = core.attr("Parameter");
        kit::OwnMethod to_cirq = held_method(unified, "to_cirq");
        nb::module_ converters = nb::module_::import_("lumenor.core.gantrel");
        nb::object cls = converters.attr("CirqConverter");
        nb::object convert_to = cls.attr("to_cirq"), convert_gate = cls.attr("_convert_gate");
        nb::object table = cls.attr("GATE_MAP");
        if (!to_cirq.method().is_valid() ||
            !made_by(to_cirq.method(), "lumenor.core.unified_circuit", "to_cirq") ||
            !made_by(convert_to, "lumenor.core.gantrel", nullptr) ||
            !made_by(convert_gate, "lumenor.core.gantrel", nullptr) ||
            !PyDict_CheckExact(table.ptr()))
            return;
        for (size_t i = 0; i < n_native; ++i) {
            if (!native_kinds[i].converter_entry)
                continue;
            nb::handle member = domain::gate_kind_member(native_kinds[i].kind);
            PyObject *entry = PyDict_GetItemWithError(table.ptr(), member.ptr());
            if (!entry ||
                !made_by(entry, "lumenor.core.gantrel", native_kinds[i].converter_entry)) {
                PyErr_Clear();
                return;
            }
            r->entries[i] = nb::handle(entry).inc_ref().ptr();
        }
        nb::handle simulator = qsimcirq().attr("QSimSimulator");
        for (size_t i = 0; i < std::size(simulator_methods); ++i) {
            kit::OwnMethod m = held_method(simulator, simulator_methods[i]);
            if (!m.method().is_valid() ||
                (!made_by_prefix(m.method(), "cirq") && !made_by_prefix(m.method(), "qsimcirq")))
                return;
            r->methods[i] = m;
        }
        r->unified_type = unified.release().ptr();
        r->gate_type = gate.release().ptr();
        r->parameter_type = parameter.release().ptr();
        r->to_cirq = to_cirq;
        r->converters = converters.release().ptr();
        r->converter_cls = cls.release().ptr();
        r->converter_to_cirq = convert_to.release().ptr();
        r->converter_convert_gate = convert_gate.release().ptr();
        r->simulator_type = nb::handle(simulator).inc_ref().ptr();
        r->no_noise = nb::object(cirq().attr("NO_NOISE")).release().ptr();
        r->qsim_module = nb::object(qsimcirq().attr("qsim")).release().ptr();
        for (size_t i = 0; i < n_native; ++i) {
            r->kinds[i] = nb::object(nb::handle(r->qsim_module).attr(native_kinds[i].qsim_kind))
                              .release()
                              .ptr();
            if (native_kinds[i].converter_entry) {
                nb::dict p;
                p["exponent"] = nb::float_(native_kinds[i].exponent);
                p["global_shift"] = nb::float_(0.0);
                r->fixed_parameters[i] = p.release().ptr();
            }
        }
        r->ready = true;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
    }
}

/// One gate of a circuit on the direct route: its native kind, its moment, its qubits in qsim's
/// numbering (filled in once every qubit is known) and, for a rotation, its exponent.
struct PlannedGate {
    uint8_t native;
    int64_t moment = 0;
    int64_t qubits[3] = {0, 0, 0};
    double exponent = 0;
};

struct DirectPlan {
    std::vector<PlannedGate> gates;  ///< in qsim's order: by moment, then as written
    size_t n_qubits = 0;             ///< the qubits some gate touches
};

/// The qsim circuit of `circuit` when the direct route gives the same run as `_unified_to_cirq`
/// and the measurement `execute` adds; nothing otherwise. Reads the circuit and changes nothing.
std::optional<DirectPlan> direct_plan(nb::handle self, nb::handle circuit) {
    DirectRoute &r = *direct_route;
    if (!r.ready || (PyObject *) Py_TYPE(circuit.ptr()) != r.unified_type || !converts_itself(self))
        return std::nullopt;
    if (!r.to_cirq.is_own(circuit)) {
        // The converters attached again (add_converters_to_unified_circuit) make a new to_cirq
        // that converts as the first did: hold that one from here on.
        kit::OwnMethod now = held_method(nb::handle(r.unified_type), "to_cirq");
        if (!now.method().is_valid() ||
            !made_by(now.method(), "lumenor.core.unified_circuit", "to_cirq") ||
            !now.is_own(circuit))
            return std::nullopt;
        r.to_cirq = now;
    }
    if (LUMENOR_GET(r.converter_cls, "to_cirq").ptr() != r.converter_to_cirq ||
        LUMENOR_GET(r.converter_cls, "_convert_gate").ptr() != r.converter_convert_gate ||
        LUMENOR_GET(r.converters, "HAS_CIRQ").ptr() != Py_True)
        return std::nullopt;
    nb::object table = LUMENOR_GET(r.converter_cls, "GATE_MAP");
    if (!PyDict_CheckExact(table.ptr()))
        return std::nullopt;

    // Circuit parameters only give symbols for parameters marked symbolic.
    nb::object named = LUMENOR_GET(circuit, "parameters");
    if (!PyDict_CheckExact(named.ptr()))
        return std::nullopt;
    nb::object values = nb::steal(kit::check(PyDict_Values(named.ptr())));
    for (nb::handle p : values) {
        if ((PyObject *) Py_TYPE(p.ptr()) != r.parameter_type ||
            LUMENOR_GET(p, "is_symbolic").ptr() != Py_False)
            return std::nullopt;
    }
    std::optional<int64_t> declared = domain::exact_int64(LUMENOR_GET(circuit, "n_qubits").ptr());
    nb::object listed = LUMENOR_GET(circuit, "gates");
    if (!declared || !PyList_CheckExact(listed.ptr()))
        return std::nullopt;
    nb::object gates = nb::steal(kit::check(PyList_AsTuple(listed.ptr())));

    DirectPlan plan;
    const Py_ssize_t n_gates = PyTuple_GET_SIZE(gates.ptr());
    if (n_gates == 0)
        return std::nullopt;
    plan.gates.reserve((size_t) n_gates);
    std::vector<int64_t> used;
    for (Py_ssize_t i = 0; i < n_gates; ++i) {
        domain::CoreGateFields *f =
            domain::core_gate_fields(PyTuple_GET_ITEM(gates.ptr(), i), r.gate_type);
        if (!f)
            return std::nullopt;
        std::optional<GateKind> kind = domain::gate_kind_of(f->gate_type);
        if (!kind)
            return std::nullopt;
        size_t k = 0;
        while (k < n_native && native_kinds[k].kind != *kind)
            ++k;
        if (k == n_native)
            return std::nullopt;
        const NativeKind &nk = native_kinds[k];
        PyObject *controls = f->controls.is_valid() ? f->controls.ptr() : nullptr;
        if (controls && controls != Py_None &&
            !(PyList_CheckExact(controls) && PyList_GET_SIZE(controls) == 0))
            return std::nullopt;
        PyObject *targets = f->targets.ptr();
        if (!PyList_CheckExact(targets) || PyList_GET_SIZE(targets) != nk.arity)
            return std::nullopt;
        PlannedGate g{(uint8_t) k};
        for (int j = 0; j < nk.arity; ++j) {
            std::optional<int64_t> q = domain::exact_int64(PyList_GET_ITEM(targets, j));
            if (!q || *q < 0 || *q >= *declared)
                return std::nullopt;
            g.qubits[j] = *q;
            used.push_back(*q);
        }
        for (int j = 1; j < nk.arity; ++j)
            for (int l = 0; l < j; ++l)
                if (g.qubits[j] == g.qubits[l])
                    return std::nullopt;
        if (nk.converter_entry) {
            PyObject *entry = PyDict_GetItemWithError(table.ptr(), f->gate_type.ptr());
            if (!entry && PyErr_Occurred())
                kit::raise_current();
            if (entry != r.entries[k])
                return std::nullopt;
        } else {
            // A rotation converts by its "angle": here a plain number, taken as Cirq takes it.
            PyObject *params = f->parameters.is_valid() ? f->parameters.ptr() : nullptr;
            if (!params || !PyDict_Check(params))
                return std::nullopt;
            nb::object hold = nb::borrow(params);
            PyObject *angle = PyDict_GetItemWithError(params, LUMENOR_INTERN("angle"));
            if (!angle) {
                if (PyErr_Occurred())
                    kit::raise_current();
                return std::nullopt;
            }
            double value;
            if (PyFloat_CheckExact(angle)) {
                value = PyFloat_AS_DOUBLE(angle);
            } else if (PyLong_CheckExact(angle)) {
                value = PyLong_AsDouble(angle);
                if (value == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return std::nullopt;
                }
            } else {
                return std::nullopt;
            }
            g.exponent = value / std::numbers::pi;
        }
        plan.gates.push_back(g);
    }

    // qsim numbers the touched qubits from the highest core index down.
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    plan.n_qubits = used.size();
    std::vector<int64_t> last(used.size(), -1);  // the last moment on each qubit
    for (PlannedGate &g : plan.gates) {
        const int arity = native_kinds[g.native].arity;
        int64_t moment = 0;
        for (int j = 0; j < arity; ++j) {
            g.qubits[j] = std::lower_bound(used.begin(), used.end(), g.qubits[j]) - used.begin();
            moment = std::max(moment, last[(size_t) g.qubits[j]] + 1);
        }
        g.moment = moment;
        for (int j = 0; j < arity; ++j) {
            last[(size_t) g.qubits[j]] = moment;
            g.qubits[j] = (int64_t) used.size() - 1 - g.qubits[j];
        }
    }
    std::stable_sort(
        plan.gates.begin(), plan.gates.end(),
        [](const PlannedGate &a, const PlannedGate &b) { return a.moment < b.moment; });
    return plan;
}

/// True when `simulator` is a plain CPU QSimSimulator whose run of a measured Cirq circuit is
/// qsim's final-state sampler under its options and next seed: no noise, no memoized
/// translations, and none of the methods on the way changed.
bool direct_simulator(nb::handle simulator) {
    const DirectRoute &r = *direct_route;
    if ((PyObject *) Py_TYPE(simulator.ptr()) != r.simulator_type)
        return false;
    for (const kit::OwnMethod &method : r.methods)
        if (!method.is_own(simulator))
            return false;
    nb::object noise = kit::optional_attr(simulator, "noise"),
               module = kit::optional_attr(simulator, "_sim_module");
    nb::object options = kit::optional_attr(simulator, "qsim_options");
    nb::object memo = kit::optional_attr(simulator, "_translated_circuits");
    if (noise.ptr() != r.no_noise || module.ptr() != r.qsim_module || !options.is_valid() ||
        !PyDict_CheckExact(options.ptr()) || !memo.is_valid())
        return false;
    nb::object maxlen = kit::optional_attr(memo, "maxlen");
    if (!maxlen.is_valid())
        return false;
    std::optional<int64_t> size = domain::exact_int64(maxlen.ptr());
    return size && *size == 0;
}

/// The samples of `shots` (> 1) runs of the planned circuit on `simulator`, as the measurement
/// array that running its Cirq circuit gives under "result": one row per shot, one int64
/// column per touched qubit in ascending order.
nb::object sample_directly(nb::handle simulator, const DirectPlan &plan, nb::handle shots) {
    const DirectRoute &r = *direct_route;
    nb::handle qsim = r.qsim_module;
    nb::object circuit = qsim.attr("Circuit")();
    circuit.attr("num_qubits") = nb::int_(plan.n_qubits);
    nb::object add_gate = qsim.attr("add_gate");
    nb::object global_shift = nb::float_(-0.5);
    for (const PlannedGate &g : plan.gates) {
        const NativeKind &nk = native_kinds[g.native];
        nb::object qubits = nb::steal(kit::check(PyList_New(nk.arity)));
        for (int j = 0; j < nk.arity; ++j)
            PyList_SET_ITEM(qubits.ptr(), j, kit::check(PyLong_FromLongLong(g.qubits[j])));
        nb::object params;
        if (nk.converter_entry) {
            params = nb::borrow(r.fixed_parameters[g.native]);
        } else {
            nb::dict p;
            p["exponent"] = nb::float_(g.exponent);
            p["global_shift"] = global_shift;
            params = std::move(p);
        }
        nb::object time = nb::steal(kit::check(PyLong_FromLongLong(g.moment)));
        PyObject *args[] = {r.kinds[g.native], time.ptr(), qubits.ptr(), params.ptr(),
                            circuit.ptr()};
        nb::steal(kit::check(PyObject_Vectorcall(add_gate.ptr(), args, 5, nullptr)));
    }
    nb::object options =
        nb::steal(kit::check(PyDict_Copy(LUMENOR_GET(simulator, "qsim_options").ptr())));
    options["c"] = circuit;
    options["s"] = simulator.attr("get_seed")();
    nb::object raw = qsim.attr("qsim_sample_final")(options, shots);
    if (!PyList_CheckExact(raw.ptr()))
        kit::raise_runtime_error("qsim returned " +
                                 kit::str(nb::handle((PyObject *) Py_TYPE(raw.ptr()))) +
                                 " for the samples, not a list");
    const Py_ssize_t rows = PyList_GET_SIZE(raw.ptr());
    const size_t n = plan.n_qubits;
    nb::object samples =
        kit::import_cached("numpy", "empty")(nb::make_tuple(rows, n), "dtype"_a = "int64");
    nb::ndarray<int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu> out =
        nb::cast<decltype(out)>(samples, false);
    int64_t *data = out.data();
    for (Py_ssize_t i = 0; i < rows; ++i) {
        unsigned long long bits = PyLong_AsUnsignedLongLong(PyList_GET_ITEM(raw.ptr(), i));
        if (bits == (unsigned long long) -1 && PyErr_Occurred())
            kit::raise_current();
        for (size_t j = 0; j < n; ++j)
            data[(size_t) i * n + j] = (int64_t) ((bits >> (n - 1 - j)) & 1u);
    }
    return samples;
}

// ---------------------------------------------------------------------------------------------
// Execution

/// Bytes per shot on qsimcirq's sampling path: the sampled indices, the lists and arrays
/// qsimcirq builds from them, and the packed rows that are counted.
constexpr double shot_bytes(double n_qubits) { return 160 + 16 * n_qubits; }

/// The ExecutionResult of a run's samples.
nb::object execution_result(nb::handle self, nb::handle shots, Py_ssize_t n_qubits,
                            nb::object samples, const domain::Counts &tally) {
    nb::dict metadata;
    metadata["backend"] = "qsim";
    metadata["shots"] = shots;
    metadata["num_qubits"] = n_qubits;
    metadata["num_threads"] = LUMENOR_GET(self, "num_threads");
    metadata["use_gpu"] = LUMENOR_GET(self, "use_gpu");
    return kit::import_cached("lumenor.backends.korvain", "ExecutionResult")(
        "counts"_a = tally.counts, "probabilities"_a = tally.probabilities, "total_shots"_a = shots,
        "metadata"_a = metadata, "samples"_a = samples);
}

/// Runs `body` as the guarded part of a run: an ordinary error is logged, then re-raised.
template <typename Body>
nb::object guarded(Body &&body) {
    return core_backends::logging_failure("qsim execution failed: {}", std::forward<Body>(body));
}

nb::object execute(nb::handle self, kit::Any<"circuit"> circuit_arg, kit::Int<"shots", 1000> shots,
                   kit::Dict<"parameters", kit::none> parameters) {
    nb::object circuit =
        core_backends::checked_run(self, backend_name, circuit_arg, shots, parameters);
    checks::require_runnable(circuit);
    if (std::optional<int64_t> n_shots = domain::exact_int64(shots.object.ptr());
        n_shots && *n_shots > 1) {
        if (std::optional<DirectPlan> plan = direct_plan(self, circuit)) {
            nb::object simulator = kit::optional_attr(self, LUMENOR_INTERN("simulator"));
            if (simulator.is_valid() && direct_simulator(simulator)) {
                const Py_ssize_t n_qubits = (Py_ssize_t) plan->n_qubits;
                limits::Run{"QsimBackend",
                            (double) n_qubits,
                            shots.object,
                            8,
                            shot_bytes((double) n_qubits),
                            "complex64"}
                    .require();
                return guarded([&] {
                    nb::object samples = sample_directly(simulator, *plan, shots.object);
                    domain::Counts tally = domain::count_samples(samples, shots.object);
                    return execution_result(self, shots.object, n_qubits, samples, tally);
                });
            }
        }
    }
    bool shared = false;
    std::shared_ptr<Converted> c = converted_for(self, circuit, shared);
    nb::object program = c->runnable;
    if (!program.is_valid()) {
        program = runnable_of(*c, !shared);
        if (shared)
            c->runnable = program;
    }
    const Py_ssize_t n_qubits = nb::len(c->qubits);
    const bool no_qubits = !c->measured && n_qubits == 0;
    if (!no_qubits)
        limits::Run{
            "QsimBackend", (double) n_qubits, shots.object, 8, shot_bytes((double) n_qubits),
            "complex64"}
            .require();
    return guarded([&] {
        nb::object samples;
        domain::Counts tally;
        if (no_qubits) {
            // Nothing to measure: every shot gives the empty bit string.
            samples = kit::import_cached("numpy", "zeros")(nb::make_tuple(shots.object, 0),
                                                           "dtype"_a = "int64");
            if (limits::count_of(shots.object) > 0) {
                tally.counts[""] = shots.object;
                tally.probabilities[""] = 1.0;
            }
        } else {
            nb::object result =
                LUMENOR_GET(self, "simulator").attr("run")(program, "repetitions"_a = shots.object);
            samples = LUMENOR_GET(result, "measurements")["result"];
            tally = domain::count_samples(samples, shots.object);
        }
        return execution_result(self, shots.object, n_qubits, samples, tally);
    });
}

/// The final state of the circuit's moments that hold no measurement; over `qubit_order` when
/// given (None: the qubits the converted circuit acts on), whose count is `n_simulated`.
nb::object simulate(nb::handle self, nb::handle circuit, nb::handle qubit_order,
                    Py_ssize_t n_simulated = -1) {
    bool shared = false;
    std::shared_ptr<Converted> c = converted_for(self, circuit, shared);
    nb::object unmeasured = c->unmeasured;
    if (!unmeasured.is_valid()) {
        unmeasured = unmeasured_of(*c);
        if (shared)
            c->unmeasured = unmeasured;
    }
    if (n_simulated < 0)
        n_simulated = nb::len(c->qubits);
    // qsim's state and the copy that comes back.
    limits::Run{"QsimBackend", (double) n_simulated, nb::handle(), 16, 0, "complex64"}.require();
    nb::object simulator = LUMENOR_GET(self, "simulator");
    nb::object result = qubit_order.is_none()
                            ? simulator.attr("simulate")(unmeasured)
                            : simulator.attr("simulate")(unmeasured, "qubit_order"_a = qubit_order);
    return result.attr("state_vector")();
}

nb::object get_state_vector(nb::handle self, kit::Any<"circuit"> circuit) {
    require_initialized(self);
    checks::require_model(circuit.object, backend_name, checks::Model::core);
    checks::require_runnable(circuit.object);
    return simulate(self, circuit.object, nb::none());
}

/// ⟨Z⟩ of the amplitudes' most significant index bit, which is qubit 0 in Cirq's order.
template <typename FP>
bool z_of_top_bit(nb::handle state, double &out) {
    nb::ndarray<const std::complex<FP>, nb::ndim<1>, nb::c_contig, nb::device::cpu> a;
    if (!nb::try_cast(state, a, false))
        return false;
    const size_t size = a.shape(0);
    const size_t bits = core::qubits_for_length(size);
    if (bits == 0 || (size_t{1} << bits) != size)
        kit::raise_value_error("expected 2**n amplitudes for n >= 1 qubits, got " +
                               std::to_string(size));
    std::span<const std::complex<FP>> amps(a.data(), size);
    kit::Unlocked unlocked;
    if (size >= (size_t{1} << 20))
        out = core::z_expectation_of_bit<FP>(amps, bits - 1, core::ThreadedFor(0, size_t{1} << 18));
    else
        out = core::z_expectation_of_bit<FP>(amps, bits - 1);
    return true;
}

/// ⟨Z₀⟩ of a state vector in Cirq's order, in O(2^n) without copying complex64 or complex128 arrays.
nb::object z0_from_state(nb::handle state) {
    double value = 0;
    if (!z_of_top_bit<float>(state, value) && !z_of_top_bit<double>(state, value)) {
        nb::object converted =
            kit::import_cached("numpy", "ascontiguousarray")(state, "dtype"_a = "complex128");
        z_of_top_bit<double>(converted, value);
    }
    return nb::float_(value);
}

nb::object compute_expectation(nb::handle self, kit::Any<"circuit"> circuit_arg,
                               kit::Any<"observable"> observable,
                               kit::Dict<"parameters", kit::none> parameters) {
    checks::require_model(circuit_arg.object, backend_name, checks::Model::core);
    nb::object circuit = bound(circuit_arg.object, parameters);
    require_initialized(self);
    checks::require_runnable(circuit);
    // Every declared qubit is simulated, so qubit 0 is the top index bit even when no gate
    // touches it (then ⟨Z₀⟩ = 1).
    nb::object n_qubits = LUMENOR_GET(circuit, "n_qubits");
    // The register is refused before its qubits are even listed.
    limits::Run{"QsimBackend", limits::count_of(n_qubits), nb::handle(), 16, 0, "complex64"}
        .require();
    nb::object order = cirq().attr("LineQubit").attr("range")(n_qubits);
    nb::object state = simulate(self, circuit, order, nb::len(order));
    nb::handle obs = observable.object;
    if (!(PyUnicode_Check(obs.ptr()) && PyUnicode_CompareWithASCIIString(obs.ptr(), "Z") == 0))
        kit::raise(PyExc_NotImplementedError,
                   "Observable type " + kit::str(nb::handle((PyObject *) Py_TYPE(obs.ptr()))) +
                       " not yet supported");
    if (nb::len(order) == 0)
        kit::raise_value_error("Observable 'Z' acts on qubit 0, but the circuit has no qubits");
    return z0_from_state(state);
}

constexpr int max_qubits = 30;

nb::object capabilities(nb::handle) {
    nb::handle kinds = kit::import_cached("lumenor.core", "GateType");
    nb::list native;
    for (const char *name : native_gate_names)
        native.append(kinds.attr(name));
    return core_backends::simulator_capabilities(native, max_qubits);
}

nb::object backend_info(nb::handle self) {
    return core_backends::simulator_info(
        self, "qsim", "qsimcirq",
        {{"num_threads", LUMENOR_GET(self, "num_threads")},
         {"use_gpu", LUMENOR_GET(self, "use_gpu")},
         {"verbosity", LUMENOR_GET(self, "verbosity")}},
        max_qubits, "qubit 0 is the leftmost character; untouched qubits have none");
}

}  // namespace lumenor::backends::qsim

using namespace lumenor::backends::qsim;
namespace core_backends = lumenor::backends::core_backends;

LUMENOR_MODULE(m) {
    m.doc() = "The qsim backend for core circuits.";
    conversion_cache = new ConversionCache();
    domain::attach_core_gate_kinds();

    m.attr("np") = kit::import_cached("numpy");
    if (kit::probe("HAS_QSIM", "cirq") && kit::probe("HAS_QSIM", "qsimcirq")) {
        m.attr("cirq") = cirq();
        m.attr("qsimcirq") = qsimcirq();
    }
    nb::handle korvain = core_backends::load_interface(m);

    kit::ClassBuilder builder(m, backend_name, nb::make_tuple(korvain.attr("QuantumBackend")));
    builder
        .doc(
            "Runs core circuits on qsim's state-vector simulator (through qsimcirq).\n\n"
            "    backend = QsimBackend(num_threads=4)\n"
            "    result = backend.execute(circuit, shots=1000)\n"
            "    result.counts                                # {'00': 491, '11': 509}\n\n"
            "Bit strings hold the qubits that some gate touches, in ascending order, the lowest\n"
            "leftmost; use_gpu=True falls back to the CPU simulator when no GPU build is present.\n"
            "num_threads None or 0 runs qsim on every core this process may use, and no more\n"
            "threads than that are asked for. A run whose state or samples cannot be allocated\n"
            "is refused with a MemoryError, and a circuit that cannot run as given (unbound\n"
            "parameters, a missing angle) with a ValueError or TypeError, before qsim is called.")
        .def("__init__", &init);
    core_backends::def_entry_points(builder, "Does nothing: the simulator is made at construction.")
        .def(
            "get_capabilities", [](nb::handle self) { return capabilities(self); }, kit::plain,
            "A new BackendCapabilities: a simulator of 30 qubits with state vectors.")
        .def(
            "get_backend_info", [](nb::handle self) { return backend_info(self); }, kit::plain,
            "A dictionary that describes the backend.");
    core_backends::def_close(builder, "qsim backend closed")
        .def(
            "_unified_to_cirq",
            [](nb::handle, kit::Any<"circuit"> circuit) {
                return circuit.object.attr("to_cirq")();
            },
            kit::plain,
            "circuit.to_cirq(): a new cirq.Circuit on LineQubits numbered as in the circuit.");
    core_backends::def_execute(builder, &execute)
        .def("get_state_vector", &get_state_vector, kit::plain,
             "The exact final state over the qubits the circuit acts on, lowest qubit the top "
             "index bit.")
        .def("compute_expectation", &compute_expectation, kit::plain,
             "⟨Z⟩ of qubit 0 (observable \"Z\") over every declared qubit, in O(2**n_qubits).")
        .def(
            "reset", [](nb::handle) {}, kit::plain, "Does nothing.")
        .finish();
    unified_to_cirq = kit::OwnMethod(m.attr("QsimBackend"), "_unified_to_cirq");

    load_direct_route();

    kit::def(
        m, "_z0_from_state", [](kit::Any<"state"> state) { return z0_from_state(state.object); },
        kit::plain,
        "The kernel of compute_expectation: ⟨Z⟩ of qubit 0, the most significant index bit.");
    kit::def(
        m, "_count_samples",
        [](kit::Any<"samples"> samples, kit::Int<"shots"> shots) {
            domain::Counts c = domain::count_samples(samples.object, shots.object);
            return nb::make_tuple(c.counts, c.probabilities);
        },
        kit::plain,
        "The kernel of execute: (counts, probabilities) of the distinct rows of a sample matrix.");
    kit::def(
        m, "create_tellumar",
        [](kit::Any<"num_threads", kit::none> num_threads, kit::Any<"use_gpu", false> use_gpu) {
            return kit::this_module().attr("QsimBackend")("num_threads"_a = num_threads.object,
                                                          "use_gpu"_a = use_gpu.object);
        },
        kit::plain, "QsimBackend(num_threads=num_threads, use_gpu=use_gpu).");
}
