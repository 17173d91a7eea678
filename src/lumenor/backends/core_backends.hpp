// What the backends of core circuits share: brastel's IonQ backend, and the state-vector
// simulators of marbrel (PennyLane Lightning) and tellumar (qsim).
//
//     nb::handle korvain = core_backends::load_interface(m);    // at load
//     nb::object circuit = core_backends::checked_run(self, "QsimBackend", circuit_arg, shots, parameters);
//     core_backends::def_entry_points(builder, "Does nothing: ...");   // initialize, execute_circuit
//
// - The names every such module re-exports: lumenor.core's UnifiedCircuit and GateType, and the
//   backend interface's QuantumBackend, BackendType, BackendCapabilities and ExecutionResult.
// - For the simulators, the interface around their own `execute`: its checks before a run, the
//   coroutine `execute_circuit`, `execute_batch`, `close` and `is_available`, the capabilities
//   and the description dictionary.
#pragma once

#include "lumenor/kit/kit.hpp"
#include "run_checks.hpp"
#include "simulator_batch.hpp"

#include <initializer_list>
#include <utility>

namespace lumenor::backends::core_backends {

namespace nb = kit::nb;
using namespace nb::literals;

/// At load: the core model's and the backend interface's names on the module `m` (see above);
/// returns the interface module, whose QuantumBackend the backend's class derives from.
inline nb::handle load_interface(nb::handle m) {
    m.attr("UnifiedCircuit") = kit::import_cached("lumenor.core", "UnifiedCircuit");
    m.attr("GateType") = kit::import_cached("lumenor.core", "GateType");
    nb::handle korvain = kit::import_cached("lumenor.backends.korvain");
    for (const char *name :
         {"QuantumBackend", "BackendType", "BackendCapabilities", "ExecutionResult"})
        m.attr(name) = korvain.attr(name);
    return korvain;
}

/// `kwargs.get("parameters")` of a call `execute_circuit(circuit, shots, **kwargs)`.
inline nb::object parameters_keyword(const nb::kwargs &kwargs) {
    return kwargs.contains("parameters") ? nb::object(kwargs["parameters"]) : nb::none();
}

/// An awaitable that does nothing: `initialize` of a backend that is ready once constructed.
inline kit::Coro nothing() { co_return nb::none(); }

// ---------------------------------------------------------------------------------------------
// The simulators

/// RuntimeError "{backend} not initialized" once the backend is closed.
inline void require_initialized(nb::handle self, const char *backend) {
    if (!kit::truthy(LUMENOR_GET(self, "_initialized")))
        kit::raise_runtime_error(std::string(backend) + " not initialized");
}

/// A non-empty parameter dictionary binds a new circuit; None or {} leaves the circuit as it is.
inline nb::object bound(nb::handle circuit, const kit::Dict<"parameters", kit::none> &parameters) {
    if (parameters.is_none() || PyDict_GET_SIZE(parameters.object.ptr()) == 0)
        return nb::borrow(circuit);
    return circuit.attr("bind_parameters")(parameters.object);
}

/// The circuit that a sampling run of `backend` takes, checked in this order: RuntimeError once
/// the backend is closed, TypeError for a circuit of the backend interface, ValueError for a
/// shot count below one; then bound to the parameters (see `bound`).
inline nb::object checked_run(nb::handle self, const char *backend,
                              const kit::Any<"circuit"> &circuit,
                              const kit::Int<"shots", 1000> &shots,
                              const kit::Dict<"parameters", kit::none> &parameters) {
    require_initialized(self, backend);
    checks::require_model(circuit.object, backend, checks::Model::core);
    checks::require_shots(shots.object);
    return bound(circuit.object, parameters);
}

/// Runs `body`, the part of a run that the simulator itself does: an ordinary error is logged
/// with `failed` (a format with one field, the error's text), then raised as it is.
template <typename Body>
nb::object logging_failure(const char *failed, Body &&body) {
    try {
        return body();
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().error(failed, kit::exception_text(e));
        throw;
    }
}

/// `execute(circuit, shots=shots, parameters=parameters)` when awaited.
inline kit::Coro execute_later(nb::object self, nb::object circuit, nb::object shots,
                               nb::object parameters) {
    co_return self.attr("execute")(circuit, "shots"_a = shots, "parameters"_a = parameters);
}

inline nb::object execute_batch(nb::handle self, kit::List<"circuits"> circuits,
                                kit::Int<"shots", 1000> shots,
                                kit::List<"parameters", kit::none> parameters) {
    checks::require_shots(shots.object);
    return execute_each(self, circuits.object, shots.object, parameters.object);
}

/// The BackendCapabilities of a state-vector simulator of `max_qubits` qubits whose native and
/// supported gates are the kinds of `kinds` (an iterable of core GateType members).
inline nb::object simulator_capabilities(nb::handle kinds, int max_qubits) {
    nb::list native, supported;
    for (nb::handle kind : kit::items_of(kinds)) {
        native.append(kind);
        supported.append(kind);
    }
    return kit::import_cached("lumenor.backends.korvain", "BackendCapabilities")(
        "backend_type"_a =
            kit::import_cached("lumenor.backends.korvain", "BackendType").attr("SIMULATOR"),
        "max_qubits"_a = max_qubits, "supports_batching"_a = true, "supports_shots"_a = true,
        "supports_state_vector"_a = true, "supports_density_matrix"_a = false,
        "native_gates"_a = native, "supported_gates"_a = supported);
}

/// The description of a simulator: its name, type "simulator" and provider, then `fields` in
/// order, its qubit limit, how its bit strings are ordered, and whether it is open.
inline nb::object simulator_info(nb::handle self, const char *name, const char *provider,
                                 std::initializer_list<std::pair<const char *, nb::object>> fields,
                                 int max_qubits, const char *bit_order) {
    nb::dict info;
    info["name"] = name;
    info["type"] = "simulator";
    info["provider"] = provider;
    for (const auto &[key, value] : fields)
        info[key] = value;
    info["max_qubits"] = max_qubits;
    info["bit_order"] = bit_order;
    info["is_available"] = kit::truthy(LUMENOR_GET(self, "_initialized"));
    return info;
}

/// `initialize` (nothing to do; `initialize_doc` says why) and `execute_circuit` (the
/// backend's own `execute` in a coroutine) of the backend interface.
inline kit::ClassBuilder &def_entry_points(kit::ClassBuilder &builder, const char *initialize_doc) {
    return builder
        .def(
            "initialize", [](nb::handle) { return nothing(); }, kit::coroutine, initialize_doc)
        .def(
            "execute_circuit",
            [](nb::handle self, kit::Any<"circuit"> circuit, kit::Int<"shots", 1000> shots,
               nb::kwargs kwargs) {
                return execute_later(nb::borrow(self), circuit.object, shots.object,
                                     parameters_keyword(kwargs));
            },
            kit::coroutine,
            "execute(circuit, shots=shots, parameters=kwargs.get('parameters')) in a coroutine.");
}

/// `close` (marks the backend closed, sets the attribute `dropped` to None when given, logs
/// `closed`) and `is_available`.
inline kit::ClassBuilder &def_close(kit::ClassBuilder &builder, const char *closed,
                                    const char *dropped = nullptr) {
    return builder
        .def(
            "close",
            [closed, dropped](nb::handle self) {
                LUMENOR_SET(self, "_initialized", nb::bool_(false));
                if (dropped)
                    nb::setattr(self, dropped, nb::none());
                kit::logger().info(closed);
                return kit::completed();
            },
            kit::plain,
            "Marks the backend closed; returns an already completed awaitable, so that\n"
            "both `backend.close()` and `await backend.close()` work.")
        .def(
            "is_available", [](nb::handle self) { return LUMENOR_GET(self, "_initialized"); },
            kit::plain, "True from construction until close().");
}

/// `execute` (the backend's own, of the signature of `checked_run`) and `execute_batch`.
template <typename Execute>
kit::ClassBuilder &def_execute(kit::ClassBuilder &builder, Execute execute) {
    return builder
        .def("execute", execute, kit::plain,
             "Samples the circuit `shots` times; an ExecutionResult with counts, probabilities and "
             "samples.")
        .def("execute_batch", &execute_batch, kit::plain,
             "execute for each circuit in order, with the parameter set at the same position (or "
             "None).");
}

}  // namespace lumenor::backends::core_backends
