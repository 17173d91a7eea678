// The PennyLane Lightning backend: core circuits sampled, simulated exactly and measured in Z
// on "lightning.qubit", or on "lightning.gpu" when that device can be made.
#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/domain/counts.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/kit.hpp"
#include "core_backends.hpp"
#include "run_checks.hpp"
#include "simulator_limits.hpp"

#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;
using lumenor::core::GateKind;

namespace lumenor::backends::lightning {

constexpr const char *cpu_device = "lightning.qubit";
constexpr const char *gpu_device = "lightning.gpu";

/// Core gate kind -> PennyLane operation class; its keys, in order, are the native gates.
/// Kept for the life of the process, like the module.
nb::handle gate_table;
constexpr const char *native_gate_names[] = {
    "HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"};
constexpr const char *operation_names[] = {"Hadamard", "PauliX", "PauliY", "PauliZ", "S",  "T",
                                           "RX",       "RY",     "RZ",     "CNOT",   "CZ", "SWAP"};

constexpr const char *backend_name = "LightningBackend";

nb::handle qml() { return kit::import_cached("pennylane"); }

using core_backends::bound;

// ---------------------------------------------------------------------------------------------
// Construction

void init(nb::handle self, kit::Str<"device", "lightning.qubit"_fs> device,
          kit::Int<"wires", kit::none> wires, kit::Int<"shots", 1000> shots) {
    if (!kit::flag("HAS_PENNYLANE"))
        kit::raise_import_error("PennyLane is required for LightningBackend. Install with: pip "
                                "install pennylane pennylane-lightning");
    LUMENOR_SET(self, "device_name", device.object);
    LUMENOR_SET(self, "n_wires", wires.object);
    LUMENOR_SET(self, "default_shots", shots.object);
    LUMENOR_SET(self, "dev", nb::none());
    LUMENOR_SET(self, "_gpu_available", nb::bool_(false));
    std::string name = device.value();
    if (name == gpu_device || name == "auto") {
        try {
            qml().attr("device")(gpu_device, "wires"_a = 2);
            LUMENOR_SET(self, "_gpu_available", nb::bool_(true));
            LUMENOR_SET(self, "device_name", nb::str(gpu_device));
            kit::logger().info("Lightning GPU device available");
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().warning("GPU device unavailable ({}), falling back to CPU",
                                  kit::exception_text(e));
            LUMENOR_SET(self, "device_name", nb::str(cpu_device));
            LUMENOR_SET(self, "_gpu_available", nb::bool_(false));
        }
    }
    LUMENOR_SET(self, "_initialized", nb::bool_(true));
    kit::logger().info("LightningBackend initialized (device={})",
                       LUMENOR_GET(self, "device_name"));
}

// ---------------------------------------------------------------------------------------------
// Conversion

/// The PennyLane operations of one gate kind on its targets `t` (angles in radians):
/// GPI(φ) = RZ(φ)·X·RZ(−φ), GPI2(φ) = RZ(φ)·RX(π/2)·RZ(−φ) and MS(θ) = exp(−iθ/2·X⊗X),
/// exactly, global phase included, so that they stay exact under controls. GPI's and
/// GPI2's "phi" defaults to 0, MS's "angle" to π/4, as in the circuit model's other
/// conversions.
void append_operations(nb::list &out, GateKind kind, const std::vector<nb::object> &t,
                       const checks::Angles &angles, nb::handle gate) {
    auto op = [&](const char *name) { return qml().attr(name); };
    auto wires = [&] {
        nb::list w;
        for (const nb::object &q : t)
            w.append(q);
        return w;
    };
    switch (kind) {
    case GateKind::H:
        out.append(op("Hadamard")("wires"_a = t[0]));
        return;
    case GateKind::X:
        out.append(op("PauliX")("wires"_a = t[0]));
        return;
    case GateKind::Y:
        out.append(op("PauliY")("wires"_a = t[0]));
        return;
    case GateKind::Z:
        out.append(op("PauliZ")("wires"_a = t[0]));
        return;
    case GateKind::S:
        out.append(op("S")("wires"_a = t[0]));
        return;
    case GateKind::T:
        out.append(op("T")("wires"_a = t[0]));
        return;
    case GateKind::SX:
        out.append(op("SX")("wires"_a = t[0]));
        return;
    case GateKind::RX:
        out.append(op("RX")(angles.of(gate, 0.0), "wires"_a = t[0]));
        return;
    case GateKind::RY:
        out.append(op("RY")(angles.of(gate, 0.0), "wires"_a = t[0]));
        return;
    case GateKind::RZ:
        out.append(op("RZ")(angles.of(gate, 0.0), "wires"_a = t[0]));
        return;
    case GateKind::CNOT:
        out.append(op("CNOT")("wires"_a = wires()));
        return;
    case GateKind::CZ:
        out.append(op("CZ")("wires"_a = wires()));
        return;
    case GateKind::SWAP:
        out.append(op("SWAP")("wires"_a = wires()));
        return;
    case GateKind::TOFFOLI:
    case GateKind::CCX:
        out.append(op("Toffoli")("wires"_a = wires()));
        return;
    case GateKind::GPI:
    case GateKind::GPI2: {
        const double phi = angles.of(gate, 0.0);
        out.append(op("RZ")(-phi, "wires"_a = t[0]));
        if (kind == GateKind::GPI)
            out.append(op("PauliX")("wires"_a = t[0]));
        else
            out.append(op("RX")(std::numbers::pi / 2, "wires"_a = t[0]));
        out.append(op("RZ")(phi, "wires"_a = t[0]));
        return;
    }
    case GateKind::MS:
        out.append(op("IsingXX")(angles.of(gate, std::numbers::pi / 4), "wires"_a = wires()));
        return;
    }
    kit::raise_value_error("LightningBackend cannot convert gates of kind " +
                           kit::str(domain::gate_kind_member(kind)));
}

/// The circuit's gates as PennyLane operations on their targets, in order; a gate with
/// controls becomes its operations under `qml.ctrl` with the same control wires. A circuit
/// that cannot be converted as written (a kind without a PennyLane form, a gate on the wrong
/// number of qubits, an unbound parameter, a missing or non-numeric angle) is refused.
nb::object to_pennylane(nb::handle circuit) {
    checks::require_model(circuit, "LightningBackend", checks::Model::core);
    checks::require_runnable(circuit);
    const checks::Angles angles(circuit);
    nb::list ops;
    // The gates are held: building an operation runs Python code.
    for (nb::handle gate : kit::items_of(LUMENOR_GET(circuit, "gates"))) {
        nb::object kind = LUMENOR_GET(gate, "gate_type");
        std::optional<GateKind> k = domain::gate_kind_of(kind);
        if (!k)
            kit::raise_value_error("LightningBackend cannot convert gates of kind " +
                                   kit::repr(kind) +
                                   ": it runs the kinds of lumenor.core.GateType");
        std::vector<nb::object> targets;
        for (nb::handle q : kit::items_of(LUMENOR_GET(gate, "targets")))
            targets.push_back(nb::borrow(q));
        const size_t arity = lumenor::core::info(*k).num_qubits;
        if (targets.size() != arity)
            kit::raise_value_error("LightningBackend cannot run the gate " + kit::repr(gate) +
                                   ": " + std::string(lumenor::core::info(*k).name) + " acts on " +
                                   std::to_string(arity) + (arity == 1 ? " qubit" : " qubits"));
        nb::object controls = LUMENOR_GET(gate, "controls");
        const bool controlled = !controls.is_none() && kit::truthy(controls);
        nb::list built;
        append_operations(built, *k, targets, angles, gate);
        for (nb::handle op : kit::items_of(built))
            ops.append(controlled ? qml().attr("ctrl")(op, "control"_a = controls)
                                  : nb::borrow(op));
    }
    return ops;
}

/// A fresh device sized to the circuit and the one tape that runs its operations and one
/// measurement; the installed PennyLane takes the shot count on the tape, not on the device.
struct Run {
    nb::object device;
    nb::list tapes;

    Run(nb::handle self, nb::handle circuit, nb::handle measurement, nb::handle shots) {
        device = self.attr("_create_device")(LUMENOR_GET(circuit, "n_qubits"), "shots"_a = shots);
        nb::object ops = self.attr("_unified_to_pennylane")(circuit);
        nb::list measurements;
        measurements.append(measurement);
        tapes.append(
            qml().attr("tape").attr("QuantumScript")(ops, measurements, "shots"_a = shots));
    }

    nb::object operator()() const { return qml().attr("execute")(tapes, device)[nb::int_(0)]; }
};

// ---------------------------------------------------------------------------------------------
// Execution

/// Refuses a run whose state (`state_bytes` per amplitude over every copy Lightning makes of
/// it) or samples cannot be allocated here: Lightning ends the process on either.
void require_memory(nb::handle n_qubits, nb::handle shots, double state_bytes) {
    const double n = limits::count_of(n_qubits);
    // Per shot: Lightning's sampled indices, the array PennyLane makes of them and the packed
    // rows that are counted; a register without wires still samples one index per shot.
    limits::Run{"LightningBackend", n, shots, state_bytes, 16 + 24 * std::max(n, 1.0)}.require();
}

nb::object execute(nb::handle self, kit::Any<"circuit"> circuit_arg, kit::Int<"shots", 1000> shots,
                   kit::Dict<"parameters", kit::none> parameters) {
    nb::object circuit =
        core_backends::checked_run(self, backend_name, circuit_arg, shots, parameters);
    nb::object n_qubits = LUMENOR_GET(circuit, "n_qubits");
    require_memory(n_qubits, shots.object, 48);
    Run run(self, circuit, qml().attr("sample")(), shots.object);
    return core_backends::logging_failure("Lightning execution failed: {}", [&] {
        nb::object raw = run();
        nb::object samples = kit::import_cached("numpy", "asarray")(raw);
        // One row per shot, one column per wire, also where a release returns 1-D samples
        // (one shot, or one wire).
        if (nb::cast<int>(LUMENOR_GET(samples, "ndim")) == 1)
            samples = samples.attr("reshape")(shots.object, -1);
        domain::Counts tally = domain::count_samples(samples, shots.object);
        nb::dict metadata;
        metadata["backend"] = "lightning";
        metadata["device"] = LUMENOR_GET(self, "device_name");
        metadata["shots"] = shots.object;
        metadata["num_qubits"] = n_qubits;
        metadata["gpu_used"] = LUMENOR_GET(self, "_gpu_available");
        return kit::import_cached("lumenor.backends.korvain", "ExecutionResult")(
            "counts"_a = tally.counts, "probabilities"_a = tally.probabilities,
            "total_shots"_a = shots.object, "metadata"_a = metadata, "samples"_a = samples);
    });
}

nb::object get_state_vector(nb::handle self, kit::Any<"circuit"> circuit) {
    core_backends::require_initialized(self, backend_name);
    checks::require_model(circuit.object, backend_name, checks::Model::core);
    // Lightning's state and the copy that comes back.
    require_memory(LUMENOR_GET(circuit.object, "n_qubits"), nb::handle(), 32);
    nb::object state = Run(self, circuit.object, qml().attr("state")(), nb::none())();
    return kit::import_cached("numpy", "asarray")(state);
}

nb::object compute_expectation(nb::handle self, kit::Any<"circuit"> circuit_arg,
                               kit::Any<"observable"> observable,
                               kit::Dict<"parameters", kit::none> parameters) {
    checks::require_model(circuit_arg.object, backend_name, checks::Model::core);
    nb::object circuit = bound(circuit_arg.object, parameters);
    nb::object obs = observable.object;
    nb::object n_qubits = LUMENOR_GET(circuit, "n_qubits");
    const bool text = PyUnicode_Check(obs.ptr());
    const bool z = text && PyUnicode_CompareWithASCIIString(obs.ptr(), "Z") == 0;
    // PennyLane reads any other text as a sequence of observables.
    if (text && !z)
        kit::raise_value_error(
            "Observable " + kit::repr(obs) +
            " is not supported: compute_expectation takes "
            "'Z' (Pauli Z on qubit 0) or a PennyLane observable, such as qml.PauliX(0)");
    if (z)
        obs = qml().attr("PauliZ")(0);
    require_memory(n_qubits, nb::handle(), 32);
    // Lightning takes an observable on a device without wires as acting on wires it does
    // not have, and ends the process.
    if (limits::count_of(n_qubits) <= 0) {
        nb::object wires = kit::optional_attr(obs, "wires");
        if (z || (wires.is_valid() && kit::py_len(wires) > 0))
            kit::raise_value_error(
                z ? std::string("Observable 'Z' acts on qubit 0, but the circuit has no qubits")
                  : "Observable " + kit::repr(obs) + " acts on wires " + kit::repr(wires) +
                        ", but the circuit has no qubits");
    }
    nb::object value = Run(self, circuit, qml().attr("expval")(obs), nb::none())();
    return nb::steal(kit::check(PyNumber_Float(value.ptr())));
}

/// The qubit limit: 30 on the GPU device, 25 on the CPU.
int max_qubits(bool gpu) { return gpu ? 30 : 25; }

nb::object capabilities(nb::handle self) {
    return core_backends::simulator_capabilities(
        gate_table, max_qubits(kit::truthy(LUMENOR_GET(self, "_gpu_available"))));
}

nb::object backend_info(nb::handle self) {
    bool gpu = kit::truthy(LUMENOR_GET(self, "_gpu_available"));
    return core_backends::simulator_info(
        self, "lightning", "PennyLane Lightning",
        {{"device", LUMENOR_GET(self, "device_name")}, {"gpu_available", nb::bool_(gpu)}},
        max_qubits(gpu), "qubit 0 is the leftmost character");
}

}  // namespace lumenor::backends::lightning

using namespace lumenor::backends::lightning;
namespace core_backends = lumenor::backends::core_backends;

LUMENOR_MODULE(m) {
    m.doc() = "The PennyLane Lightning backend for core circuits.";

    if (kit::probe("HAS_PENNYLANE", "pennylane"))
        kit::probe("HAS_PENNYLANE", "pennylane.numpy");
    domain::attach_core_gate_kinds();
    nb::dict table;
    if (kit::flag("HAS_PENNYLANE")) {
        m.attr("qml") = kit::import_cached("pennylane");
        nb::handle kinds = kit::import_cached("lumenor.core", "GateType");
        for (size_t i = 0; i < std::size(native_gate_names); ++i)
            table[kinds.attr(native_gate_names[i])] = qml().attr(operation_names[i]);
    }
    gate_table = table.release();
    nb::handle korvain = core_backends::load_interface(m);
    kit::ClassBuilder builder(m, backend_name, nb::make_tuple(korvain.attr("QuantumBackend")));
    builder
        .doc(
            "Runs core circuits on PennyLane's Lightning simulator.\n\n"
            "    backend = LightningBackend()                 # \"lightning.qubit\"\n"
            "    result = backend.execute(circuit, shots=1000)\n"
            "    result.counts                                # {'00': 503, '11': 497}\n\n"
            "Bit strings have one character per declared qubit, qubit 0 leftmost. device=\"auto\"\n"
            "or \"lightning.gpu\" probes the GPU device and falls back to \"lightning.qubit\". "
            "Every\n"
            "gate kind of the core model runs (GPI, GPI2 and MS as RZ, X, RX and IsingXX). A run\n"
            "whose state or samples cannot be allocated is refused with a MemoryError, and a "
            "circuit\n"
            "that cannot run as given (unbound parameters, a missing angle) with a ValueError or\n"
            "TypeError, before Lightning is called.")
        .def("__init__", &init);
    core_backends::def_entry_points(builder, "Does nothing: the backend is ready once constructed.")
        .def(
            "get_capabilities", [](nb::handle self) { return capabilities(self); }, kit::plain,
            "A new BackendCapabilities: a simulator of 25 qubits (30 on the GPU device) with state "
            "vectors.")
        .def(
            "get_backend_info", [](nb::handle self) { return backend_info(self); }, kit::plain,
            "A dictionary that describes the backend.");
    core_backends::def_close(builder, "Lightning backend closed", "dev")
        .def(
            "_create_device",
            [](nb::handle self, kit::Int<"n_qubits"> n_qubits, kit::Int<"shots", kit::none>) {
                // PennyLane deprecates shots on a device; each run's tape carries them instead.
                return qml().attr("device")(LUMENOR_GET(self, "device_name"),
                                            "wires"_a = n_qubits.object);
            },
            kit::plain,
            "A new PennyLane device with n_qubits wires; the shot count goes on each run's tape.")
        .def(
            "_unified_to_pennylane",
            [](nb::handle, kit::Any<"circuit"> circuit) { return to_pennylane(circuit.object); },
            kit::plain,
            "The PennyLane operations of the circuit's gates, in order; a gate that has none is "
            "refused.");
    core_backends::def_execute(builder, &execute)
        .def("get_state_vector", &get_state_vector, kit::plain,
             "The exact final state: 2**n_qubits amplitudes, qubit 0 the most significant index "
             "bit.")
        .def("compute_expectation", &compute_expectation, kit::plain,
             "The exact expectation value of an observable; \"Z\" is Pauli Z on qubit 0.")
        .def(
            "reset", [](nb::handle) {}, kit::plain, "Does nothing: every run makes its own device.")
        .finish();

    kit::def(
        m, "create_marbrel",
        [](kit::Bool<"use_gpu", true> use_gpu) {
            return kit::this_module().attr("LightningBackend")("device"_a = use_gpu ? gpu_device
                                                                                    : cpu_device);
        },
        kit::plain,
        "LightningBackend(device=\"lightning.gpu\") when use_gpu, else \"lightning.qubit\".");
}
