// What the IonQ backends over cirq-ionq and qiskit-ionq share: the backend interface's names,
// connecting and closing, capabilities by target, the SDK's version, the information dictionary,
// the cost per gate and shot, and the waits for jobs.
#pragma once

#include "interface_types.hpp"
#include "lumenor/kit/blocking.hpp"
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace lumenor::backends::ionq_sdk {

namespace nb = kit::nb;

/// A name of the backend interface (lumenor.backends.korvain), imported once.
inline nb::handle korvain(const char *name) {
    return kit::import_cached("lumenor.backends.korvain", name);
}

/// `gate_type == GateType.<k>` of the backend interface.
inline bool is_kind(nb::handle gate_type, GateType k) {
    return kit::check(PyObject_RichCompareBool(gate_type.ptr(), PyGateType::py(k).ptr(), Py_EQ)) ==
           1;
}

inline bool contains(nb::handle text, const char *part) {
    return kit::check(PySequence_Contains(text.ptr(), nb::str(part).ptr())) == 1;
}

/// At load: the backend interface's names on the module, its enumeration tables bound, and the
/// module's RETRY_SECONDS (see `retry_seconds`) at 300 seconds.
inline void load_interface(nb::handle m) {
    for (const char *name : {"BackendCapabilities", "BackendType", "ExecutionResult", "GateType",
                             "QuantumBackend", "QuantumCircuit", "QuantumGate"})
        m.attr(name) = korvain(name);
    attach_interface_types();
    m.attr("RETRY_SECONDS") = 300.0;
}

// ---------------------------------------------------------------------------------------------
// Connecting and closing

/// The error of an `initialize` that failed with `e`: ImportError "{package} not installed.
/// Install with: pip install {package}" when the SDK is missing, RuntimeError "Failed to
/// initialize {backend} backend: ..." for another ordinary error, both raised while handling
/// `e`; anything else (a cancellation, Ctrl-C) as it is.
[[noreturn]] inline void initialize_failed(const nb::python_error &e, const char *package,
                                           const char *backend) {
    if (e.matches(PyExc_ImportError))
        kit::raise_during(
            PyExc_ImportError,
            std::string(package) + " not installed. Install with: pip install " + package, e);
    if (!kit::is_ordinary(e))
        throw e;
    kit::raise_during(
        PyExc_RuntimeError,
        std::string("Failed to initialize ") + backend + " backend: " + kit::exception_text(e), e);
}

/// Drops the SDK objects held in the attributes `held` (set to None) and marks the backend
/// uninitialised, so that it may be initialised again; logs `message`.
inline kit::Coro close(nb::object self, std::vector<const char *> held, const char *message) {
    for (const char *name : held)
        nb::setattr(self, name, nb::none());
    nb::setattr(self, "_initialized", nb::bool_(false));
    kit::logger().info(message);
    co_return nb::none();
}

/// `job.job_id()` for a log line, or "?" when the job cannot tell it.
inline nb::object job_id_or_unknown(nb::handle job) {
    nb::object id = nb::steal(PyObject_CallMethod(job.ptr(), "job_id", nullptr));
    if (!id.is_valid()) {
        PyErr_Clear();
        id = nb::str("?");
    }
    return id;
}

// ---------------------------------------------------------------------------------------------
// Description and cost

/// Qubits and kind by target name: "simulator" 29, "aria" 25, "forte" 32, other QPUs 11.
inline nb::object capabilities(nb::handle target, std::initializer_list<GateType> supported) {
    using namespace nb::literals;
    int64_t max_qubits = 11;
    BackendType type = BackendType::QPU;
    if (contains(target, "simulator")) {
        max_qubits = 29;
        type = BackendType::SIMULATOR;
    } else if (contains(target, "aria")) {
        max_qubits = 25;
    } else if (contains(target, "forte")) {
        max_qubits = 32;
    }
    nb::list gates;
    for (GateType k : supported)
        gates.append(PyGateType::py(k));
    nb::list native;
    for (GateType k : {GateType::RX, GateType::RY, GateType::RZ, GateType::CNOT})
        native.append(PyGateType::py(k));
    return kit::import_cached("lumenor.backends.korvain", "BackendCapabilities")(
        "max_qubits"_a = max_qubits, "supported_gates"_a = gates,
        "backend_type"_a = PyBackendType::py(type), "supports_mid_circuit_measurement"_a = false,
        "supports_reset"_a = false, "max_shots"_a = 10000, "native_gate_set"_a = native,
        "connectivity"_a = nb::none());
}

/// SIMULATOR when the backend's target names the simulator, otherwise QPU.
inline nb::object backend_type(nb::handle self) {
    return nb::borrow(PyBackendType::py(
        contains(self.attr("target"), "simulator") ? BackendType::SIMULATOR : BackendType::QPU));
}

/// `module.__version__`, or "unknown" with a warning "Could not determine {label} version: ...".
inline nb::object sdk_version(const char *module, const char *label) {
    try {
        nb::object version = nb::module_::import_(module).attr("__version__");
        if (!version.is_none() && !PyUnicode_Check(version.ptr()))
            kit::raise_type_error(std::string(module) + ".__version__ is " +
                                  kit::py_type_name(version) + ", expected str");
        return version;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError))
            throw;
        kit::logger().warning("Could not determine {} version: {}", label, kit::exception_text(e));
    }
    return nb::str("unknown");
}

inline nb::object backend_info(nb::handle self, const char *sdk) {
    nb::dict info;
    info["provider"] = "IonQ";
    info["sdk"] = sdk;
    info["target"] = self.attr("target");
    info["version"] = self.attr("_get_version")();
    info["backend_type"] = self.attr("_get_backend_type")().attr("value");
    return info;
}

/// 1e-5 USD per gate and shot on the backend's hardware target, measurements free; the
/// simulator costs nothing.
inline double gate_shot_cost(nb::handle self, nb::handle circuit, nb::handle shots) {
    if (contains(self.attr("target"), "simulator"))
        return 0.0;
    int64_t gates = 0;
    nb::handle measure = PyGateType::py(GateType::MEASURE);
    for (nb::handle gate : circuit.attr("gates"))
        if (kit::check(
                PyObject_RichCompareBool(gate.attr("gate_type").ptr(), measure.ptr(), Py_EQ)) != 1)
            ++gates;
    nb::object product =
        nb::steal(kit::check(PyNumber_Multiply(nb::int_(gates).ptr(), shots.ptr())));
    double n = PyLong_AsDouble(product.ptr());
    if (n == -1.0 && PyErr_Occurred())
        kit::raise_current();
    return n * 1e-5;
}

// ---------------------------------------------------------------------------------------------
// Waiting for jobs without holding the event loop
//
// Every call into the SDKs that may go to the network runs on a worker thread (kit::in_thread)
// while the loop runs other tasks. A job that a wait started is cancelled through the SDK's own
// client when the wait ends before the job does: on a cancellation, a time-out of the caller
// (`asyncio.wait_for`), Ctrl-C (which cancels the main task), or a failure of the wait itself.

/// The module's bound on how long an SDK keeps retrying an unreachable API, in seconds: the
/// module attribute `RETRY_SECONDS`, read at each use (callers and tests may change it).
inline double retry_seconds() {
    nb::object v = LUMENOR_GET(kit::this_module(), "RETRY_SECONDS");
    double s = kit::convert::real(v);
    if (!(s >= 0.0))
        kit::raise_value_error("RETRY_SECONDS must be a non-negative number of seconds, got " +
                               kit::repr(v));
    return s;
}

/// Waits for `future` (of kit::in_thread) at most RETRY_SECONDS; the future itself is never
/// cancelled by this wait, so a caller cut short may still wait for it to its end. A call that
/// gives no answer in time raises TimeoutError.
inline kit::Coro wait(nb::object future) {
    const double limit = retry_seconds();
    nb::object shielded = kit::import_cached("asyncio", "shield")(future);
    nb::object bounded = kit::import_cached("asyncio", "wait_for")(shielded, nb::float_(limit));
    bool late = false;
    try {
        nb::object r = co_await bounded;
        co_return r;
    } catch (nb::python_error &e) {
        late = e.matches(PyExc_TimeoutError) && !kit::truthy(future.attr("done")());
        if (!late)
            throw;
    }
    kit::raise(PyExc_TimeoutError, "The IonQ API gave no answer within " +
                                       kit::str(nb::float_(limit)) + " s (RETRY_SECONDS of " +
                                       kit::str(kit::this_module().attr("__name__")) + ")");
}

/// Runs `work` on a worker thread and waits for it as `wait` does.
inline kit::Coro call(std::function<nb::object()> work, const char *name) {
    nb::object future = kit::in_thread(std::move(work), name);
    kit::Coro waiting = wait(future);
    nb::object r = co_await std::move(waiting);
    co_return r;
}

/// Polls until `finished()`, run on a worker thread each time, answers true: every 0.05 s at
/// first, doubling to 1 s. After `limit` seconds (none when `limit` is not positive) raises
/// TimeoutError(`message`).
inline kit::Coro poll_until(std::function<nb::object()> finished, double limit,
                            std::string message) {
    nb::handle monotonic = kit::import_cached("time", "monotonic");
    nb::handle sleep = kit::import_cached("asyncio", "sleep");
    const double start = kit::convert::real(monotonic());
    double pause = 0.05;
    for (;;) {
        kit::Coro asking = call(finished, "lumenor-ionq-status");
        nb::object done = co_await std::move(asking);
        if (kit::truthy(done))
            co_return nb::none();
        double elapsed = kit::convert::real(monotonic()) - start;
        if (limit > 0.0 && elapsed + pause > limit)
            kit::raise(PyExc_TimeoutError, message);
        co_await sleep(pause);
        pause = std::min(pause * 2.0, 1.0);
    }
}

/// Cancels `job` (through the SDK job's own `cancel`) and waits for the request to finish even
/// when the waiting task is cancelled again meanwhile. A failed request is logged, not raised:
/// the caller is already on its way out with an error of its own.
inline kit::Coro cancel_started_job(nb::object job, nb::object job_id) {
    try {
        // (Each awaitable in a statement of its own: GCC 12 may destroy closures that are
        // temporaries of a co_await expression twice.)
        nb::object request =
            kit::in_thread([job] { return job.attr("cancel")(); }, "lumenor-ionq-cancel");
        kit::Coro waiting = kit::await_to_end(request);
        co_await std::move(waiting);
        kit::logger().info("Canceled IonQ job {}", job_id);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().warning("Could not cancel IonQ job {}: {}", job_id, kit::exception_text(e));
    }
    co_return nb::none();
}

}  // namespace lumenor::backends::ionq_sdk
