// The IonQ hardware backend for core circuits: native-gate compilation, submission through
// cirq-ionq, job polling with a time-out, threaded batches and per-target cost tables.
#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/domain/cirq_ionq.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/kit/blocking.hpp"
#include "lumenor/kit/kit.hpp"
#include "core_backends.hpp"

#include <array>
#include <cmath>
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

namespace lumenor::backends {
namespace {

constexpr double pi = std::numbers::pi;

/// Where IonQ users look up their jobs; ends the time-out message.
constexpr const char *console_host = "cloud.ionq.com";

nb::handle member(GateKind k) { return domain::gate_kind_member(k); }
std::optional<GateKind> kind_of(nb::handle gate_type) { return domain::gate_kind_of(gate_type); }

/// A module attribute read at call time (`time`, `ionq`, the interface records).
nb::object mod(const char *name) { return nb::getattr(kit::this_module(), name); }

double now_monotonic() { return kit::convert::real(mod("time").attr("monotonic")()); }
/// `int(time.time())`, which names the jobs.
int64_t epoch_seconds() {
    return kit::convert::int64(
        nb::steal(kit::check(PyNumber_Long(kit::wall_clock_object().ptr()))));
}

/// Logs `message` at error level with the traceback of `error` attached.
void log_error_with_traceback(const std::string &message, const nb::python_error &error) {
    kit::logger().handle().attr("error")(nb::str(message.c_str()), "exc_info"_a = error.value());
}

bool contains_qpu(const std::string &target) { return target.find("qpu") != std::string::npos; }

std::string target_of(nb::handle self) {
    return nb::cast<std::string>(LUMENOR_GET(self, "target"));
}

/// `table.get(target, fallback)` on a class constant.
nb::object table_lookup(nb::handle self, const char *table, nb::handle fallback) {
    return nb::getattr(self, table).attr("get")(LUMENOR_GET(self, "target"), fallback);
}

nb::object max_qubits_of(nb::handle self) { return table_lookup(self, "MAX_QUBITS", nb::int_(25)); }

// ---------------------------------------------------------------------------------------------
// Native-gate compilation
//
// IonQ's native gates, as the Cirq conversion realises them (angles in radians):
//   GPI(φ)  = [[0, e^{-iφ}], [e^{iφ}, 0]], a π rotation about cos φ·X + sin φ·Y;
//   GPI2(φ) = (1/√2)[[1, -i e^{-iφ}], [-i e^{iφ}, 1]], the π/2 rotation about that axis;
//   MS      = exp(-i·angle/2·X⊗X), fully entangling at angle π/2.
// So GPI2(π/2) = RY(π/2), GPI2(π) = RX(-π/2), GPI(0) = X, GPI(π/2) = Y, and two π rotations
// GPI(0) then GPI(θ/2) make RZ(θ). Every rule below equals its gate up to a global phase.

struct Emitter {
    nb::object out;
    nb::object add_gate;

    void one(GateKind kind, nb::handle q, double phi) {
        nb::list targets;
        targets.append(q);
        nb::dict params;
        params["phi"] = phi;
        add_gate(member(kind), "targets"_a = targets, "parameters"_a = params);
    }
    void gpi(nb::handle q, double phi) { one(GateKind::GPI, q, phi); }
    void gpi2(nb::handle q, double phi) { one(GateKind::GPI2, q, phi); }

    /// The fully entangling MS gate. "phi0", "phi1" and "theta" describe it for IonQ; the
    /// Cirq conversion reads only "angle", so it carries the same angle.
    void ms(nb::handle c, nb::handle t) {
        nb::list targets;
        targets.append(c);
        targets.append(t);
        nb::dict params;
        params["phi0"] = 0.0;
        params["phi1"] = 0.0;
        params["theta"] = pi / 2;
        params["angle"] = pi / 2;
        add_gate(member(GateKind::MS), "targets"_a = targets, "parameters"_a = params);
    }
};

/// A rotation angle as a number; nothing for a symbolic one (a Parameter, a name, an expression).
std::optional<double> numeric_angle(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyFloat_Check(v))
        return PyFloat_AS_DOUBLE(v);
    if (PyLong_Check(v) ||
        kit::check(PyObject_IsInstance(v, kit::import_cached("numbers", "Real").ptr())) == 1)
        return kit::convert::real(value);
    return std::nullopt;
}

/// The gate carries controls (a gate-like object without the field has none).
bool has_controls(nb::handle gate) {
    nb::object controls = kit::optional_attr(gate, "controls");
    return controls.is_valid() && !controls.is_none() && kit::truthy(controls);
}

void pass_through(nb::handle out_gates, nb::handle gate, nb::handle gate_type) {
    kit::logger().warning("Gate {} not natively supported, delegating to IonQ compiler", gate_type);
    kit::check(PyList_Append(out_gates.ptr(), gate.ptr()));
}

nb::object compile_to_native(nb::handle circuit) {
    nb::object out = mod("UnifiedCircuit")("n_qubits"_a = LUMENOR_GET(circuit, "n_qubits"));
    Emitter emit{out, LUMENOR_GET(out, "add_gate")};
    nb::object out_gates = LUMENOR_GET(out, "gates");
    nb::object gates = LUMENOR_GET(circuit, "gates");

    for (nb::handle gate : gates) {
        nb::object gate_type = LUMENOR_GET(gate, "gate_type");
        std::optional<GateKind> kind = kind_of(gate_type);
        if (!kind) {
            pass_through(out_gates, gate, gate_type);
            continue;
        }
        // The rules below hold for gates alone and up to a global phase, which a control turns
        // into a relative one: a controlled gate goes to the IonQ compiler as it is.
        if (has_controls(gate)) {
            kit::logger().warning(
                "Controlled gate {} not natively supported, delegating to IonQ compiler",
                gate_type);
            kit::check(PyList_Append(out_gates.ptr(), gate.ptr()));
            continue;
        }
        nb::object targets = LUMENOR_GET(gate, "targets");
        auto target = [&](int i) {
            return nb::steal(kit::check(PySequence_GetItem(targets.ptr(), i)));
        };
        std::optional<double> angle;
        if (*kind == GateKind::RX || *kind == GateKind::RY || *kind == GateKind::RZ) {
            nb::object value = LUMENOR_GET(gate, "parameters").attr("get")("angle", 0.0);
            angle = numeric_angle(value);
            if (!angle) {  // the Cirq conversion resolves symbols of rotations, not of GPI phases
                pass_through(out_gates, gate, gate_type);
                continue;
            }
        }
        switch (*kind) {
        case GateKind::GPI:
        case GateKind::GPI2:
        case GateKind::MS:
            kit::check(PyList_Append(out_gates.ptr(), gate.ptr()));
            break;
        case GateKind::H: {  // X·RY(π/2)
            nb::object q = target(0);
            emit.gpi2(q, pi / 2);
            emit.gpi(q, 0.0);
            break;
        }
        case GateKind::X:
            emit.gpi(target(0), 0.0);
            break;
        case GateKind::Y:
            emit.gpi(target(0), pi / 2);
            break;
        case GateKind::Z: {  // Y·X = -iZ
            nb::object q = target(0);
            emit.gpi(q, 0.0);
            emit.gpi(q, pi / 2);
            break;
        }
        case GateKind::RX: {  // RY(π/2)·R_{π/2+a/2}(π)·RY(π/2)
            nb::object q = target(0);
            emit.gpi2(q, pi / 2);
            emit.gpi(q, pi / 2 + *angle / 2);
            emit.gpi2(q, pi / 2);
            break;
        }
        case GateKind::RY: {  // RX(π/2)·R_{-a/2}(π)·RX(π/2)
            nb::object q = target(0);
            emit.gpi2(q, 0.0);
            emit.gpi(q, -*angle / 2);
            emit.gpi2(q, 0.0);
            break;
        }
        case GateKind::RZ: {
            nb::object q = target(0);
            emit.gpi(q, 0.0);
            emit.gpi(q, *angle / 2);
            break;
        }
        case GateKind::CNOT: {  // RY(-π/2)_c · RX(-π/2)_c RX(-π/2)_t · MS · RY(π/2)_c
            nb::object c = target(0), t = target(1);
            emit.gpi2(c, pi / 2);
            emit.ms(c, t);
            emit.gpi2(c, pi);
            emit.gpi2(t, pi);
            emit.gpi2(c, -pi / 2);
            break;
        }
        case GateKind::CZ: {  // RY(-π/2) on both, MS, then GPI2(π)·GPI(π/4) on both
            nb::object c = target(0), t = target(1);
            emit.gpi2(c, -pi / 2);
            emit.gpi2(t, -pi / 2);
            emit.ms(c, t);
            emit.gpi(c, pi / 4);
            emit.gpi2(c, pi);
            emit.gpi(t, pi / 4);
            emit.gpi2(t, pi);
            break;
        }
        default:
            pass_through(out_gates, gate, gate_type);
            break;
        }
    }
    return out;
}

/// `circuit.to_cirq()`; the conversion is attached by lumenor.core.gantrel, imported here when
/// the core package has not loaded it yet.
nb::object unified_to_cirq(nb::handle circuit) {
    if (!kit::has_attr(circuit, "to_cirq"))
        nb::module_::import_("lumenor.core.gantrel");
    return circuit.attr("to_cirq")();
}

// ---------------------------------------------------------------------------------------------
// Configuration, capabilities and costs

nb::object capabilities(nb::handle self) {
    bool qpu = contains_qpu(target_of(self));
    nb::object backend_type = mod("BackendType").attr(qpu ? "QPU" : "SIMULATOR");
    nb::list supported;
    for (GateKind k :
         {GateKind::H, GateKind::X, GateKind::Y, GateKind::Z, GateKind::RX, GateKind::RY,
          GateKind::RZ, GateKind::CNOT, GateKind::CZ, GateKind::GPI, GateKind::GPI2, GateKind::MS})
        supported.append(member(k));
    nb::list native;
    for (GateKind k : {GateKind::GPI, GateKind::GPI2, GateKind::MS})
        native.append(member(k));
    return mod("BackendCapabilities")(
        "backend_type"_a = backend_type, "max_qubits"_a = max_qubits_of(self),
        "supported_gates"_a = supported, "native_gate_set"_a = native);
}

/// The price of `shots` shots on the backend's target in US dollars.
nb::object cost(nb::handle self, nb::handle shots) {
    nb::object per_shot = table_lookup(self, "COST_PER_SHOT", nb::float_(0.0));
    return nb::steal(kit::check(PyNumber_Multiply(shots.ptr(), per_shot.ptr())));
}

/// `estimate_cost(shots)` as this backend's own `execute` calls it, and `estimate_cost(circuit,
/// shots)` as the backend interface declares it; the circuit plays no part in the price.
nb::object estimate_cost(nb::handle self, nb::handle first, nb::handle shots) {
    nb::handle count = shots.is_none() ? first : shots;
    if (count.is_none())
        kit::raise_type_error("estimate_cost() missing required argument: 'shots'");
    return cost(self, kit::convert::integer(count, "shots"));
}

nb::object backend_info(nb::handle self) {
    std::string target = target_of(self);
    nb::dict info;
    info["name"] = nb::str(("ionq-" + target).c_str());
    info["type"] = contains_qpu(target) ? "qpu" : "simulator";
    info["version"] = "1.0.0";
    info["target"] = LUMENOR_GET(self, "target");
    info["max_qubits"] = max_qubits_of(self);
    info["use_native_gates"] = LUMENOR_GET(self, "use_native_gates");
    info["timeout"] = LUMENOR_GET(self, "timeout");
    info["poll_interval"] = LUMENOR_GET(self, "poll_interval");
    bool open = kit::truthy(LUMENOR_GET(self, "_initialized"));
    info["status"] = open ? "available" : "not_initialized";
    info["job_history_count"] = nb::len(LUMENOR_GET(self, "_job_history"));
    return info;
}

nb::object queue_status(nb::handle self) {
    try {
        nb::dict status;
        status["target"] = LUMENOR_GET(self, "target");
        status["status"] = "unknown";
        status["message"] = "Queue status not available via cirq-ionq SDK";
        return status;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        std::string text = kit::exception_text(e);
        kit::logger().warning("Failed to get queue status: {}", text);
        nb::dict failed;
        failed["error"] = nb::str(text.c_str());
        return failed;
    }
}

/// The default target for cirq-ionq's Service, which takes only the families "simulator" and
/// "qpu" there (named systems such as "qpu.aria-1" go with each job, see `submit`).
nb::object service_default_target(const std::string &target) {
    if (target == "simulator" || target == "qpu")
        return nb::str(target.c_str());
    if (target.rfind("qpu.", 0) == 0)
        return nb::str("qpu");
    return nb::none();
}

void init_backend(nb::handle self, kit::Str<"api_key"> api_key,
                  kit::Str<"target", "simulator"_fs> target,
                  kit::Bool<"use_native_gates", true> use_native_gates,
                  kit::Int<"timeout", 300> timeout,
                  kit::Float<"poll_interval", 5.0> poll_interval) {
    if (!kit::flag("HAS_IONQ"))
        kit::raise_import_error(
            "cirq-ionq is required for IonQHardwareBackend. Install with: pip install cirq-ionq");
    nb::setattr(self, "api_key", api_key.object);
    nb::setattr(self, "target", target.object);
    nb::setattr(self, "use_native_gates", nb::bool_(use_native_gates.value));
    nb::setattr(self, "timeout", timeout.object);
    nb::setattr(self, "poll_interval", nb::float_(poll_interval.value));
    try {
        // cirq-ionq retries an unreachable API with a doubling pause for up to twice its
        // max_retry_seconds (an hour by default): bounded by the backend's time-out.
        double retry = std::max(0.0, (double) timeout.clamped() / 2.0);
        nb::setattr(
            self, "service",
            mod("ionq").attr("Service")("api_key"_a = api_key.object,
                                        "default_target"_a = service_default_target(target.value()),
                                        "max_retry_seconds"_a = retry));
        kit::logger().info("IonQ service initialized (target={})", target.object);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().error("Failed to initialize IonQ service: {}", kit::exception_text(e));
        throw;
    }
    nb::setattr(self, "_initialized", nb::bool_(true));
    nb::setattr(self, "_job_history", nb::list());
}

// ---------------------------------------------------------------------------------------------
// Single-circuit execution

/// Entries (gate index, gate type, name, value) for NaN and infinite float parameters.
nb::list invalid_parameters(nb::handle circuit) {
    nb::list invalid;
    Py_ssize_t index = 0;
    for (nb::handle gate : LUMENOR_GET(circuit, "gates")) {
        nb::object params = LUMENOR_GET(gate, "parameters");
        if (!params.is_none() && kit::truthy(params)) {
            nb::object gate_type = LUMENOR_GET(gate, "gate_type");
            for (nb::handle name : params) {
                nb::object value = params[name];
                if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr())))
                    invalid.append(nb::make_tuple(index, gate_type, name, value));
            }
        }
        ++index;
    }
    return invalid;
}

/// `cirq.measure(*qubits, key="result")`.
nb::object measure_all(nb::handle cirq, nb::handle qubits) {
    nb::tuple args = nb::steal<nb::tuple>(kit::check(PySequence_Tuple(qubits.ptr())));
    nb::dict kwargs;
    kwargs["key"] = "result";
    return nb::steal(
        kit::check(PyObject_Call(cirq.attr("measure").ptr(), args.ptr(), kwargs.ptr())));
}

bool is_measurement(nb::handle op, nb::handle measurement_gate) {
    return kit::check(PyObject_IsInstance(LUMENOR_GET(op, "gate").ptr(), measurement_gate.ptr())) ==
           1;
}

// ---------------------------------------------------------------------------------------------
// Stopping waits
//
// A wait for a job ends early on the caller's time-out, on Ctrl-C (in the main thread), and,
// for the executions of a batch and of `execute_circuit`, when their stop event is set (the
// batch was interrupted or cancelled, the awaiting task was cancelled). Whichever ends it,
// the job is cancelled through the service's own client before the error goes on, so that no
// job is left running (and billed) unwatched. The poll itself never cancels a job that it saw
// end.

/// The stop event (a `threading.Event`) of the executions on this thread, or null.
thread_local PyObject *current_stop = nullptr;

/// Makes `stop` the stop event of this thread's executions for its lifetime.
struct StopScope {
    PyObject *previous;
    nb::object held;
    explicit StopScope(nb::handle stop) : previous(current_stop), held(nb::borrow(stop)) {
        current_stop = stop.is_none() ? nullptr : stop.ptr();
    }
    ~StopScope() { current_stop = previous; }
    StopScope(const StopScope &) = delete;
    StopScope &operator=(const StopScope &) = delete;
};

bool stop_requested() {
    return current_stop && kit::truthy(nb::handle(current_stop).attr("is_set")());
}

/// Pauses `seconds` between two status checks: a plain sleep, or the stop event's wait, which
/// ends at once when the event is set. True when the wait was stopped.
bool pause(double seconds) {
    if (current_stop)
        return kit::truthy(nb::handle(current_stop).attr("wait")(seconds));
    mod("time").attr("sleep")(seconds);
    return false;
}

/// Cancels a job that the call submitted and whose wait ended before it did. The request runs
/// to its end even when a second Ctrl-C arrives meanwhile (that one is raised afterwards); a
/// failed request is logged, the caller's own error goes on.
void cancel_unfinished(nb::handle job, nb::handle job_id) {
    nb::object held = nb::borrow(job);
    try {
        kit::call_uninterrupted([held] { return held.attr("cancel")(); });
        kit::logger().info("Canceled IonQ job {}", job_id);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().warning("Could not cancel IonQ job {}: {}", job_id, kit::exception_text(e));
    }
}

/// Polls `job` until it completes; returns the seconds waited, measured at the start of the
/// cycle that saw "completed". `ended` turns true once a status check saw the job end.
double poll_job(nb::handle self, nb::handle job, nb::handle job_id, bool &ended) {
    nb::object timeout = LUMENOR_GET(self, "timeout");
    double limit = kit::convert::real(timeout);
    double interval = kit::convert::real(LUMENOR_GET(self, "poll_interval"));
    const double start = now_monotonic();
    bool stopped = false;
    for (;;) {
        double elapsed = now_monotonic() - start;
        if (stopped || stop_requested())
            kit::raise_runtime_error("Job " + kit::str(job_id) +
                                     " canceled: the wait for it was stopped");
        if (elapsed > limit)
            kit::raise(PyExc_TimeoutError, "Job " + kit::str(job_id) + " did not complete within " +
                                               kit::str(timeout) + "s. Check status at " +
                                               console_host);
        try {
            nb::object status = job.attr("status")();
            kit::logger().debug("Job {} status: {} (elapsed={:.1f}s)", job_id, status, elapsed);
            if (status.equal(nb::str("completed"))) {
                ended = true;
                return elapsed;
            }
            for (const char *end : {"failed", "canceled", "cancelled"})
                if (status.equal(nb::str(end))) {
                    ended = true;
                    kit::raise_runtime_error("Job " + kit::str(job_id) + " " + kit::str(status));
                }
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e) || e.matches(PyExc_RuntimeError))
                throw;
            kit::logger().warning("Status check failed: {}, retrying...", kit::exception_text(e));
        }
        // Never past the time limit: the cycle after it raises at once.
        double left = limit - (now_monotonic() - start);
        stopped = pause(std::max(0.0, std::min(interval, left + 0.001)));
    }
}

/// The cirq.Result inside what a job or `Service.run` hands back: cirq-ionq's jobs give their
/// own result records (one per circuit) that convert with `to_cirq_result`.
nb::object as_cirq_result(nb::object result) {
    if (PyList_Check(result.ptr()))
        result = nb::borrow(PyList_GET_ITEM(result.ptr(), 0));
    if (!kit::has_attr(result, "measurements") && kit::has_attr(result, "to_cirq_result"))
        result = result.attr("to_cirq_result")();
    return result;
}

struct Submission {
    nb::object job_id;
    nb::object result;
    double queue_time = 0.0;
};

Submission submit(nb::handle self, nb::handle cirq_circuit, size_t n_qubits, nb::handle shots) {
    Submission s;
    if (stop_requested())
        kit::raise_runtime_error("the batch was stopped before this circuit was submitted");
    if (n_qubits <= 4)
        kit::logger().info("Submitting circuit:\n{}", kit::str(cirq_circuit));
    nb::object service = LUMENOR_GET(self, "service");
    nb::object job_name = nb::str(("lumenor_" + std::to_string(epoch_seconds())).c_str());
    nb::object ready = domain::cirq_ionq_ready(cirq_circuit);
    // cirq-ionq's Service.run waits for the job itself, by its own clock; create_job hands the
    // job over, so that this backend's polling, time-out and job history apply to it.
    const char *how = kit::has_attr(service, "create_job") ? "create_job" : "run";
    nb::object job_result =
        service.attr(how)("circuit"_a = ready, "repetitions"_a = shots, "name"_a = job_name,
                          "target"_a = LUMENOR_GET(self, "target"));
    if (kit::has_attr(job_result, "job_id")) {
        s.job_id = job_result.attr("job_id")();
        // One list operation under the interpreter lock, as are reset's clear and the copy and
        // count of the history: each is atomic with respect to the others.
        LUMENOR_GET(self, "_job_history").attr("append")(s.job_id);
        kit::logger().info("Job submitted: {}", s.job_id);
        bool ended = false;
        try {
            s.queue_time = poll_job(self, job_result, s.job_id, ended);
        } catch (nb::python_error &) {
            // Timed out, stopped, interrupted, or its status could not be read: the job must
            // not go on unwatched.
            if (!ended)
                cancel_unfinished(job_result, s.job_id);
            throw;
        }
        s.result = as_cirq_result(job_result.attr("results")());
    } else {
        s.job_id = nb::str(("simulator_" + std::to_string(epoch_seconds())).c_str());
        kit::logger().info("Simulator execution completed (id: {})", s.job_id);
        s.result = as_cirq_result(job_result);
    }
    return s;
}

nb::object make_result(nb::handle self, const Submission &s, nb::handle shots, size_t n_qubits,
                       nb::handle estimated_cost) {
    nb::handle np = kit::import_cached("numpy");
    nb::object measurements = LUMENOR_GET(s.result, "measurements")["result"];
    nb::object unique = np.attr("unique")(measurements, "axis"_a = 0, "return_counts"_a = true);
    nb::object rows = unique[0].attr("tolist")();
    nb::object counts = unique[1];
    nb::object probs =
        nb::steal(kit::check(PyNumber_TrueDivide(counts.ptr(), shots.ptr()))).attr("tolist")();
    nb::object count_list = counts.attr("tolist")();
    nb::dict counts_dict, probs_dict;
    Py_ssize_t n = nb::len(rows);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string bits;
        for (nb::handle v : rows[i])
            bits += kit::str(nb::steal(kit::check(PyNumber_Long(v.ptr()))));
        nb::str key(bits.c_str(), bits.size());
        counts_dict[key] = nb::steal(kit::check(PyNumber_Long(nb::object(count_list[i]).ptr())));
        probs_dict[key] = nb::float_(kit::convert::real(nb::object(probs[i])));
    }
    kit::logger().info("Job {} completed successfully", s.job_id);
    nb::dict metadata;
    metadata["backend"] = "ionq";
    metadata["target"] = LUMENOR_GET(self, "target");
    metadata["job_id"] = s.job_id;
    metadata["shots"] = shots;
    metadata["num_qubits"] = n_qubits;
    metadata["use_native_gates"] = LUMENOR_GET(self, "use_native_gates");
    metadata["estimated_cost_usd"] = estimated_cost;
    metadata["queue_time_seconds"] = s.queue_time;
    return mod("ExecutionResult")("counts"_a = counts_dict, "probabilities"_a = probs_dict,
                                  "total_shots"_a = shots, "metadata"_a = metadata);
}

nb::object execute(nb::handle self, kit::Any<"circuit"> circuit_arg,
                   kit::Int<"shots", 1000> shots_arg,
                   kit::Dict<"parameters", kit::none> parameters) {
    if (!kit::truthy(LUMENOR_GET(self, "_initialized")))
        kit::raise_runtime_error("IonQHardwareBackend not initialized");
    nb::object shots = shots_arg.object;
    checks::require_model(circuit_arg.object, "IonQHardwareBackend", checks::Model::core);
    checks::require_shots(shots);
    nb::object circuit = core_backends::bound(circuit_arg.object, parameters);

    nb::list invalid = invalid_parameters(circuit);
    if (nb::len(invalid) > 0) {
        nb::object first_five = nb::steal(kit::check(PyList_GetSlice(invalid.ptr(), 0, 5)));
        std::string message =
            "Invalid parameters (NaN/Inf) detected in circuit: " + kit::str(first_five);
        kit::logger().error(message.c_str());
        kit::raise_value_error(message);
    }
    // Unbound symbols, kinds outside the model, missing or non-numeric angles: before any job.
    checks::require_runnable(circuit);

    if (kit::truthy(LUMENOR_GET(self, "use_native_gates"))) {
        circuit = self.attr("_compile_to_native_gates")(circuit);
        kit::logger().info("Compiled to {} native gates", nb::len(LUMENOR_GET(circuit, "gates")));
    }
    nb::object cirq_circuit = self.attr("_unified_to_cirq")(circuit);
    nb::object cirq = mod("cirq");
    nb::list qubits = nb::steal<nb::list>(kit::check(PySequence_List(
        kit::import_cached("builtins", "sorted")(cirq_circuit.attr("all_qubits")()).ptr())));

    nb::object measurement_gate = cirq.attr("MeasurementGate");
    bool measured = false;
    for (nb::handle moment : cirq_circuit) {
        for (nb::handle op : moment)
            if (is_measurement(op, measurement_gate)) {
                measured = true;
                break;
            }
        if (measured)
            break;
    }
    if (!measured)
        cirq_circuit.attr("append")(measure_all(cirq, qubits));

    nb::list operations = nb::steal<nb::list>(
        kit::check(PySequence_List(cirq_circuit.attr("all_operations")().ptr())));
    const size_t n_qubits = nb::len(qubits);
    kit::logger().info("Circuit debug: {} qubits, {} operations", n_qubits, nb::len(operations));
    bool any_gate = false;
    for (nb::handle op : operations)
        if (!is_measurement(op, measurement_gate)) {
            any_gate = true;
            break;
        }
    if (!any_gate)
        kit::logger().error("Circuit has no non-measurement operations!");
    nb::object first_ten = nb::steal(kit::check(PyList_GetSlice(operations.ptr(), 0, 10)));
    kit::logger().info("First 10 operations: {}", kit::str(first_ten));

    nb::object estimated = self.attr("estimate_cost")(shots);
    kit::logger().info("Submitting job to {} (shots={}, estimated_cost=${:.4f})",
                       LUMENOR_GET(self, "target"), shots, estimated);

    Submission s;
    try {
        s = submit(self, cirq_circuit, n_qubits, shots);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        std::string text = kit::exception_text(e);
        kit::logger().error("Job submission/execution failed: {}", text);
        kit::raise_from(PyExc_RuntimeError, "Failed to execute on IonQ: " + text, e);
    }
    try {
        return make_result(self, s, shots, n_qubits, estimated);
    } catch (nb::python_error &e) {
        if (kit::is_ordinary(e))
            kit::logger().error("Failed to process results: {}", kit::exception_text(e));
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Batch execution

/// Records on a batch's error the results that did arrive (entry k for circuit k, None where
/// there is none), so that paid jobs are not lost with the batch.
void attach_partial_results(const nb::python_error &e, const std::vector<nb::object> &results) {
    nb::list partial;
    for (const nb::object &r : results)
        partial.append(r.is_valid() ? nb::handle(r) : nb::handle(Py_None));
    if (PyObject_SetAttrString(e.value().ptr(), "partial_results", partial.ptr()) < 0)
        PyErr_Clear();
}

/// Shuts the pool down once its executions have stopped: none that has not started will, and
/// the wait is not cut short by another Ctrl-C (which is raised once it is over), so every job
/// the batch submitted has been cancelled when the call returns.
void stop_pool(nb::handle pool, nb::handle stop) {
    stop.attr("set")();
    nb::object held = nb::borrow(pool);
    kit::call_uninterrupted(
        [held] { return held.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true); });
}

nb::object execute_batch(nb::handle self, kit::List<"circuits"> circuits_arg,
                         kit::Int<"shots", 1000> shots_arg,
                         kit::List<"parameters", kit::none> parameters_arg,
                         kit::Int<"max_workers", kit::none> max_workers,
                         kit::Bool<"use_parallel", true> use_parallel,
                         kit::Any<"cancel_event", kit::none> cancel_event) {
    nb::list circuits = circuits_arg.get();
    nb::object shots = shots_arg.object;
    checks::require_shots(shots);  // once for the batch, before any job
    const Py_ssize_t n = nb::len(circuits);
    nb::list parameters;
    if (parameters_arg.is_none())
        for (Py_ssize_t i = 0; i < n; ++i)
            parameters.append(nb::none());
    else
        parameters = parameters_arg.get();
    const Py_ssize_t m = nb::len(parameters);
    if (m != n)
        kit::raise_value_error("Number of circuits (" + std::to_string(n) +
                               ") must match number of parameter sets (" + std::to_string(m) + ")");

    nb::object execute_one = self.attr("execute");
    std::vector<nb::object> results(n);
    // Set by the caller (a cancellation) or by this call (an interrupt): the executions stop
    // waiting and cancel their jobs.
    nb::object stop =
        cancel_event.is_none() ? kit::import_cached("threading", "Event")() : cancel_event.object;
    auto stopped_error = [&] {
        kit::raise_runtime_error("IonQ batch stopped: its unfinished jobs were canceled");
    };

    if (!use_parallel.value || n == 1) {
        kit::logger().warning("Executing {} circuits sequentially on IonQ. Consider using parallel "
                              "execution for better performance.",
                              n);
        StopScope scope(stop);
        nb::list out;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (stop_requested())
                stopped_error();
            kit::logger().info("Executing circuit {}/{}", i + 1, n);
            try {
                results[i] =
                    execute_one(circuits[i], "shots"_a = shots, "parameters"_a = parameters[i]);
            } catch (nb::python_error &e) {
                attach_partial_results(e, results);
                throw;
            }
            out.append(results[i]);
        }
        return out;
    }

    nb::object workers =
        max_workers.is_none() ? nb::int_(std::min<Py_ssize_t>(n, 10)) : max_workers.object;
    kit::logger().info("Executing {} circuits in parallel on IonQ (max_workers={}, target={})", n,
                       workers, LUMENOR_GET(self, "target"));
    nb::object pool =
        kit::import_cached("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = workers);
    // Each pool thread runs `execute` with the batch's stop event as its own.
    nb::object run_one = kit::function<false>(
        "execute", "IonQHardwareBackend.execute_batch.<run>", "lumenor.backends.brastel",
        [execute_one, stop](kit::Any<"circuit"> c, kit::Any<"shots"> sh,
                            kit::Any<"parameters"> p) -> nb::object {
            StopScope scope(stop);
            return execute_one(c.object, sh.object, p.object);
        });
    nb::dict future_to_idx;
    std::optional<nb::python_error> failure;
    Py_ssize_t failed_idx = -1;
    bool halted = false;
    try {
        for (Py_ssize_t i = 0; i < n; ++i)
            future_to_idx[pool.attr("submit")(run_one, circuits[i], shots, parameters[i])] = i;
        // Waiting for completions (as_completed, future.result) releases the interpreter lock.
        Py_ssize_t completed = 0;
        for (nb::handle future :
             kit::import_cached("concurrent.futures", "as_completed")(future_to_idx)) {
            if (kit::truthy(stop.attr("is_set")())) {
                halted = true;
                break;
            }
            Py_ssize_t idx = nb::cast<Py_ssize_t>(future_to_idx[future]);
            ++completed;
            try {
                results[idx] = future.attr("result")();
            } catch (nb::python_error &e) {
                if (!kit::is_ordinary(e))
                    throw;
                log_error_with_traceback(
                    "Circuit " + std::to_string(idx) + " failed: " + kit::exception_text(e), e);
                failure.emplace(std::move(e));
                failed_idx = idx;
                break;
            }
            nb::object job_id = LUMENOR_GET(results[idx], "metadata").attr("get")("job_id", "N/A");
            kit::logger().info("Circuit {}/{} completed (circuit_id={}, job_id={})", completed, n,
                               idx, job_id);
        }
    } catch (nb::python_error &) {
        // Ctrl-C (or another error of the wait itself): the executions stop and cancel their jobs.
        stop_pool(pool, stop);
        throw;
    }
    if (halted) {
        stop_pool(pool, stop);
        stopped_error();
    }
    // A circuit that failed leaves the others to run to their end; their results are kept.
    try {
        pool.attr("shutdown")("wait"_a = true);
    } catch (nb::python_error &) {
        stop_pool(pool, stop);
        throw;
    }

    if (failure) {
        for (auto [future, idx] : future_to_idx) {
            Py_ssize_t i = nb::cast<Py_ssize_t>(idx);
            if (!results[i].is_valid() && i != failed_idx &&
                !kit::truthy(future.attr("cancelled")()) && future.attr("exception")().is_none())
                results[i] = future.attr("result")();
        }
        std::string message = "Failed to execute circuit " + std::to_string(failed_idx) + "/" +
                              std::to_string(n) + ": " + kit::exception_text(*failure);
        try {
            kit::raise_from(PyExc_RuntimeError, message, *failure);
        } catch (nb::python_error &e) {
            attach_partial_results(e, results);
            throw;
        }
    }
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i)
        out.append(results[i]);
    kit::logger().info("Batch execution completed: {} circuits executed successfully", n);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Asynchronous interface operations

/// `execute` on a worker thread, so that the loop runs other tasks meanwhile. When the awaiting
/// task is cancelled (a time-out of `wait_for`, Ctrl-C under `asyncio.run`), the execution's
/// stop event ends its wait, which cancels its job; the cancellation goes on once it has.
kit::Coro run_execute(nb::object self, nb::object circuit, nb::object shots,
                      nb::object parameters) {
    nb::object execute = self.attr("execute");
    nb::object stop = kit::import_cached("threading", "Event")();
    nb::object running = kit::in_thread(
        [execute, circuit, shots, parameters, stop] {
            StopScope scope(stop);
            return execute(circuit, "shots"_a = shots, "parameters"_a = parameters);
        },
        "lumenor-ionq-execute");
    std::optional<nb::python_error> pending;
    nb::object shielded =
        kit::import_cached("asyncio", "shield")(running);  // a cancel stops, never drops, it
    try {
        nb::object result = co_await shielded;
        co_return result;
    } catch (nb::python_error &e) {
        if (kit::truthy(running.attr("done")()))
            throw;  // the execution's own outcome
        pending.emplace(std::move(e));
    }
    stop.attr("set")();
    kit::Coro rest = kit::await_to_end(running);
    try {
        co_await std::move(rest);
    } catch (nb::python_error &) {
        // the stopped execution's error: the cancellation goes on instead
    }
    throw *pending;
}

void close_backend(nb::handle self) {
    nb::setattr(self, "_initialized", nb::bool_(false));
    kit::logger().info("IonQ backend closed");
}

kit::Coro close_later(nb::object self) {
    close_backend(self);
    co_return nb::none();
}

nb::object make_table(std::initializer_list<std::pair<const char *, nb::object>> entries) {
    nb::dict table;
    for (const auto &[k, v] : entries)
        table[k] = v;
    return table;
}

}  // namespace
}  // namespace lumenor::backends

using namespace lumenor::backends;

LUMENOR_MODULE(m) {
    m.doc() = "The IonQ hardware backend for core circuits (IonQHardwareBackend) and its factory.";

    m.attr("np") = nb::module_::import_("numpy");
    m.attr("time") = nb::module_::import_("time");
    bool has_ionq = true;
    for (auto [package, name] : {std::pair{"cirq", "cirq"}, std::pair{"cirq_ionq", "ionq"}}) {
        try {
            m.attr(name) = nb::module_::import_(package);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError))
                throw;
            has_ionq = false;
            break;
        }
    }
    m.attr("HAS_IONQ") = nb::bool_(has_ionq);

    nb::handle interface = core_backends::load_interface(m);
    domain::attach_core_gate_kinds();

    nb::object cost_per_shot = make_table({{"simulator", nb::float_(0.0)},
                                           {"qpu.aria-1", nb::float_(0.0003)},
                                           {"qpu.aria-2", nb::float_(0.0003)},
                                           {"qpu.forte-1", nb::float_(0.00035)}});
    nb::object max_qubits = make_table({{"simulator", nb::int_(29)},
                                        {"qpu.aria-1", nb::int_(25)},
                                        {"qpu.aria-2", nb::int_(25)},
                                        {"qpu.forte-1", nb::int_(32)}});

    nb::object cls =
        kit::ClassBuilder(m, "IonQHardwareBackend",
                          nb::make_tuple(interface.attr("QuantumBackend")))
            .doc("Runs core circuits on IonQ's cloud simulator and trapped-ion processors through "
                 "cirq-ionq.\n\n"
                 "    backend = IonQHardwareBackend(api_key, target=\"qpu.aria-1\")\n"
                 "    result = backend.execute(circuit, shots=1000)\n\n"
                 "Bit strings hold one character per qubit that the circuit acts on, lowest qubit "
                 "first.")
            .attr("COST_PER_SHOT", cost_per_shot)
            .attr("MAX_QUBITS", max_qubits)
            .def("__init__", &init_backend, kit::plain,
                 "IonQHardwareBackend(api_key, target='simulator', use_native_gates=True, "
                 "timeout=300, poll_interval=5.0)")
            .def(
                "get_capabilities", [](nb::handle self) { return capabilities(self); }, kit::plain,
                "The BackendCapabilities of the target, built anew on each call.")
            .def(
                "_unified_to_cirq",
                [](nb::handle, kit::Any<"circuit"> c) { return unified_to_cirq(c); }, kit::plain,
                "The circuit as a cirq.Circuit (UnifiedCircuit.to_cirq).")
            .def(
                "_compile_to_native_gates",
                [](nb::handle, kit::Any<"circuit"> c) { return compile_to_native(c); }, kit::plain,
                "A new circuit in IonQ's native gates GPI, GPI2 and MS; other gates pass through.")
            .def("execute", &execute, kit::plain,
                 "Runs one circuit as one IonQ job and returns its ExecutionResult (blocks until "
                 "the job ends).")
            .def("execute_batch", &execute_batch, kit::plain,
                 "Runs each circuit as its own job, in a pool of worker threads by default; "
                 "results in input order.")
            .def(
                "estimate_cost",
                [](nb::handle self, kit::Any<"circuit", kit::none> first,
                   kit::Any<"shots", kit::none> shots) {
                    return estimate_cost(self, first, shots);
                },
                kit::plain,
                "US dollars for a number of shots: estimate_cost(shots) or estimate_cost(circuit, "
                "shots).")
            .def(
                "get_queue_status", [](nb::handle self) { return queue_status(self); }, kit::plain,
                "What is known of the target's queue (cirq-ionq reports none).")
            .def(
                "get_job_history",
                [](nb::handle self) { return LUMENOR_GET(self, "_job_history").attr("copy")(); },
                kit::plain, "The ids of the jobs that execute submitted, oldest first (a copy).")
            .def(
                "reset",
                [](nb::handle self) {
                    LUMENOR_GET(self, "_job_history").attr("clear")();
                    kit::logger().info("IonQ backend state reset");
                },
                kit::plain, "Empties the job history.")
            .def(
                "close",
                [](nb::handle self) {
                    close_backend(self);
                    return kit::completed();
                },
                kit::plain,
                "Marks the backend closed at once; the returned awaitable is already finished.")
            .def(
                "initialize", [](nb::handle) { return core_backends::nothing(); }, kit::coroutine,
                "Does nothing: the service exists from construction.")
            .def(
                "execute_circuit",
                [](nb::handle self, kit::Any<"circuit"> circuit, kit::Int<"shots", 1000> shots,
                   nb::kwargs kwargs) {
                    return run_execute(nb::borrow(self), circuit.object, shots.object,
                                       core_backends::parameters_keyword(kwargs));
                },
                kit::coroutine,
                "Runs execute(circuit, shots=shots, parameters=parameters) when awaited.")
            .def(
                "get_backend_info", [](nb::handle self) { return backend_info(self); }, kit::plain,
                "A description of the backend, built anew on each call.")
            .def(
                "is_available", [](nb::handle self) { return LUMENOR_GET(self, "_initialized"); },
                kit::plain, "True until close.")
            .def(
                "close_async", [](nb::handle self) { return close_later(nb::borrow(self)); },
                kit::coroutine, "The awaitable form of close.")
            .finish();

    kit::def(
        m, "create_hestrel",
        [cls](kit::Str<"api_key"> api_key, kit::Str<"target", "simulator"_fs> target,
              kit::Bool<"use_native_gates", true> use_native_gates,
              kit::Int<"timeout", 300> timeout) {
            return cls("api_key"_a = api_key.object, "target"_a = target.object,
                       "use_native_gates"_a = nb::bool_(use_native_gates.value),
                       "timeout"_a = timeout.object);
        },
        kit::plain,
        "IonQHardwareBackend(api_key=..., target=..., use_native_gates=..., timeout=...).");
}
