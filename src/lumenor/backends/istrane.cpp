// IonQ's cloud simulator and hardware through Qiskit and the qiskit-ionq provider:
// QiskitIonQBackend.
#include "interface_types.hpp"
#include "ionq_sdk.hpp"
#include "run_checks.hpp"
#include "lumenor/kit/kit.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::backends {
namespace {

using Kind = GateType;  ///< korvain's GateType (interface_types.hpp)
using ionq_sdk::contains;
using ionq_sdk::is_kind;
using ionq_sdk::korvain;

// ---------------------------------------------------------------------------------------------
// Connection

/// The provider's backend name for a target: "ionq_simulator" for the simulator,
/// "ionq_qpu.aria-1" for "qpu.aria-1", anything else unchanged.
nb::object provider_backend_name(nb::handle target) {
    // The comparison covers the whole string, letter case included, so "Simulator" is not caught
    // by this branch and does not become "ionq_simulator".
    if (kit::check(PyObject_RichCompareBool(target.ptr(), nb::str("simulator").ptr(), Py_EQ)))
        return nb::str("ionq_simulator");
    // The replacement looks for "qpu." with its dot: "qpu.aria-1" becomes "ionq_qpu.aria-1", while
    // a bare "qpu" has nothing to replace and comes back as it was.
    if (contains(target, "qpu"))
        return target.attr("replace")("qpu.", "ionq_qpu.");
    return nb::borrow(target);
}

// Connects in two awaited steps, first the provider, then the backend chosen by
// provider_backend_name. While `_initialized` is set a further call returns at once, so a changed
// `api_key` or `target` attribute has no effect on the connection already made.
kit::Coro initialize(nb::object self) {
    if (kit::truthy(self.attr("_initialized")))
        co_return nb::none();
    try {
        nb::object provider_class = nb::module_::import_("qiskit_ionq").attr("IonQProvider");
        nb::object key = self.attr("api_key");
        // The constructor accepts a missing key, so this is where it is refused. An empty string
        // counts as missing, and the test comes before the provider is constructed.
        if (key.is_none() || !kit::truthy(key))
            kit::raise_value_error(
                "IonQ API key required (pass api_key or set IONQ_API_KEY env var)");
        // The provider and its backend may reach the IonQ service: on worker threads.
        kit::Coro making = ionq_sdk::call([provider_class, key] { return provider_class(key); },
                                          "lumenor-ionq-connect");
        nb::object provider = co_await std::move(making);
        nb::setattr(self, "_provider", provider);
        nb::object target = self.attr("target");
        nb::object name = provider_backend_name(target);
        // The closure owns `provider` and `name` by value because it runs on another thread while
        // this coroutine is suspended. The call is named before it is awaited, since GCC 12 may
        // destroy a closure twice when it is a temporary of a co_await expression.
        kit::Coro selecting =
            ionq_sdk::call([provider, name] { return provider.attr("get_backend")(name); },
                           "lumenor-ionq-connect");
        nb::object backend = co_await std::move(selecting);
        nb::setattr(self, "_backend", backend);
        // The flag comes after both attributes because execute_circuit skips initialize on the
        // strength of it and then uses `_backend` directly. A failure in either step leaves it
        // false, and the next call starts again with a new provider.
        nb::setattr(self, "_initialized", nb::bool_(true));
        kit::logger().info("Initialized Qiskit-IonQ backend: {}", target);
    } catch (nb::python_error &e) {
        ionq_sdk::initialize_failed(e, "qiskit-ionq", "Qiskit-IonQ");
    }
    co_return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Circuit conversion

void add_gate_to_qiskit(nb::handle qc, nb::handle gate) {
    // Tries the gate tables one after another. The first match appends one instruction to `qc` in
    // place and returns. MEASURE is in none of them: convert_to_qiskit takes those gates out
    // before calling this.
    nb::object gate_type = gate.attr("gate_type");
    nb::object qubits = gate.attr("qubits");
    // Operands are read when a branch asks for them, so a CNOT with a single qubit fails at q(1),
    // and operands beyond those a gate uses are ignored.
    auto q = [&](int i) { return nb::object(qubits[i]); };
    // Evaluated in the rotation branch alone, so that gates without an angle need no "angle" entry
    // in their parameters.
    auto angle = [&] { return nb::object(gate.attr("parameters")["angle"]); };

    static constexpr std::pair<Kind, const char *> one_qubit[] = {
        {Kind::HADAMARD, "h"}, {Kind::PAULI_X, "x"}, {Kind::PAULI_Y, "y"},
        {Kind::PAULI_Z, "z"},  {Kind::S, "s"},       {Kind::T, "t"}};
    for (auto [k, name] : one_qubit)
        if (is_kind(gate_type, k)) {
            qc.attr(name)(q(0));
            return;
        }
    static constexpr std::pair<Kind, const char *> rotations[] = {
        {Kind::RX, "rx"}, {Kind::RY, "ry"}, {Kind::RZ, "rz"}, {Kind::PHASE, "p"}};
    for (auto [k, name] : rotations)
        if (is_kind(gate_type, k)) {
            // Qiskit's rotation methods take the angle in radians first and the qubit second. `p`
            // is diag(1, e^{iλ}), so a PHASE angle goes through without rescaling.
            nb::object a = angle();
            qc.attr(name)(a, q(0));
            return;
        }
    static constexpr std::pair<Kind, const char *> two_qubit[] = {
        {Kind::CNOT, "cx"}, {Kind::CZ, "cz"}, {Kind::SWAP, "swap"}};
    for (auto [k, name] : two_qubit)
        if (is_kind(gate_type, k)) {
            // The gate's own qubit order is kept, and for `cx` it matters: qubits [0, 1] give
            // cx(0, 1), with qubit 0 as control and qubit 1 as target.
            nb::object a = q(0), b = q(1);
            qc.attr(name)(a, b);
            return;
        }
    if (is_kind(gate_type, Kind::TOFFOLI)) {
        // `ccx` takes its two controls first and the target last, so the third entry of the gate's
        // qubits is the one that gets flipped.
        nb::object a = q(0), b = q(1), c = q(2);
        qc.attr("ccx")(a, b, c);
        return;
    }
    // The gate is left out and the conversion goes on without an exception. This log line is the
    // one sign that the circuit sent differs from the circuit given.
    kit::logger().warning("Unsupported gate type: {}", gate_type);
}

/// Measurements are deferred to the end: each qubit named by a MEASURE gate is measured
/// once, into the classical bit of the same index, in ascending order.
nb::object convert_to_qiskit(nb::handle self, nb::handle circuit) {
    nb::object circuit_class = nb::module_::import_("qiskit").attr("QuantumCircuit");
    nb::object n = circuit.attr("n_qubits");
    // One classical bit per qubit, so that measure(q, q) below has a bit of the same index for any
    // qubit of the circuit.
    nb::object qc = circuit_class(n, n);
    // A set merges repeated measurements: MEASURE on [1, 0] followed by MEASURE on [1] leaves {0,
    // 1}, and the circuit ends with measure(0, 0), measure(1, 1).
    nb::set measured;
    // Looked up on the Python object, so a subclass that overrides `_add_gate_to_qiskit` is
    // respected.
    nb::object add_gate = self.attr("_add_gate_to_qiskit");
    for (nb::handle gate : circuit.attr("gates")) {
        // The place of a measurement among the gates is lost: H(0), MEASURE(0), X(0) becomes h, x,
        // measure. Gates that follow a MEASURE therefore act before the readout.
        if (is_kind(gate.attr("gate_type"), Kind::MEASURE)) {
            for (nb::handle q : gate.attr("qubits"))
                measured.add(q);
        } else {
            add_gate(qc, gate);
        }
    }
    // Without a MEASURE gate the set is empty and the circuit gets no measurement; none is added
    // for the caller.
    for (nb::handle q : kit::import_cached("builtins", "sorted")(measured))
        qc.attr("measure")(q, q);
    return qc;
}

// Turns the provider's counts into an ExecutionResult. The probabilities are derived from the
// counts and `total_shots`, not taken from the provider.
nb::object convert_result(nb::handle self, nb::handle qiskit_result, nb::handle total_shots) {
    nb::object provider_counts = qiskit_result.attr("get_counts")();
    nb::dict counts;
    for (nb::handle item : provider_counts.attr("items")()) {
        // Qiskit puts a space between classical registers in its keys. Without the spaces a key is
        // one character per classical bit, "01 1" becoming "011".
        nb::object key = nb::object(item[0]).attr("replace")(" ", "");
        counts[key] = item[1];
    }
    nb::dict probabilities;
    // The divisor is the shot number passed in, not the sum of the counts: 512 of 1000 shots gives
    // 0.512. With zero shots Python's division raises ZeroDivisionError as soon as there is a
    // count to divide.
    for (auto [key, count] : counts)
        probabilities[key] =
            nb::steal(kit::check(PyNumber_TrueDivide(count.ptr(), total_shots.ptr())));
    nb::dict metadata;
    metadata["backend"] = "qiskit_ionq";
    metadata["target"] = self.attr("target");
    metadata["job_id"] = kit::attr_or(qiskit_result, "job_id", nb::none());
    return korvain("ExecutionResult")("counts"_a = counts, "probabilities"_a = probabilities,
                                      "total_shots"_a = total_shots, "metadata"_a = metadata);
}

/// Whether a qiskit-ionq job has reached a final state (asks the service).
nb::object in_final_state(nb::handle job) { return job.attr("in_final_state")(); }

kit::Coro execute_circuit(nb::object self, nb::object circuit, nb::object shots) {
    // Both checks come before the connection, so that unsuitable arguments are turned down before
    // anything is sent.
    checks::require_model(circuit, "QiskitIonQBackend", checks::Model::interface);
    checks::require_shots(shots);
    if (!kit::truthy(self.attr("_initialized")))
        co_await self.attr("initialize")();
    // The conversion stays outside the try block: if it fails there is no job yet, and nothing to
    // cancel.
    nb::object qc = self.attr("_convert_to_qiskit")(circuit);
    nb::object run = self.attr("_backend").attr("run");
    // These record how far the execution got, for the cleanup below. `submitting` is valid once
    // the submission was handed to a thread, `job` once the provider answered, and `finished` is
    // true once the job reached a final state.
    nb::object submitting, job;
    bool finished = false;
    // C++ forbids co_await inside a catch handler. An exception that calls for a cancellation is
    // moved in here, the awaiting is done after the handler, and then it is thrown again.
    std::optional<nb::python_error> pending;
    try {
        // Submission, status checks and the result download go to the network: each on a
        // worker thread, so that the loop runs other tasks and a cancellation ends the wait.
        submitting = kit::in_thread([run, qc, shots] { return run(qc, "shots"_a = shots); },
                                    "lumenor-ionq-submit");
        kit::Coro submitted = ionq_sdk::wait(submitting);
        job = co_await std::move(submitted);
        std::function<nb::object()> ended = [job] { return in_final_state(job); };
        kit::Coro waiting = ionq_sdk::poll_until(ended, 0.0, "");
        co_await std::move(waiting);
        // Set before the download: if fetching or converting the result fails from here on, the
        // job has already ended and the error goes straight to the caller.
        finished = true;
        kit::Coro fetching =
            ionq_sdk::call([job] { return job.attr("result")(); }, "lumenor-ionq-results");
        nb::object result = co_await std::move(fetching);
        co_return self.attr("_convert_result")(result, shots, circuit);
    } catch (nb::python_error &e) {
        // Exceptions that kit::is_ordinary turns down are not logged, but they take the same route
        // through the cleanup.
        if (kit::is_ordinary(e))
            kit::logger().error("Circuit execution failed: {}", kit::exception_text(e));
        if (!submitting.is_valid() || finished)
            throw;
        pending.emplace(std::move(e));
    }
    // Cancelled, timed out by the caller, interrupted, or the wait failed: the job this call
    // submitted is cancelled through qiskit-ionq.
    if (!job.is_valid()) {
        // The wait ended before the provider answered, yet the thread may still produce a job. The
        // submission is followed to its end to learn which job has to be cancelled.
        kit::Coro rest = kit::await_to_end(submitting);
        try {
            // A submission that failed raises its error again here. It is dropped, because
            // `pending` already holds the exception the caller will get.
            job = co_await std::move(rest);
        } catch (nb::python_error &) {
            job = nb::object();  // nothing was submitted
        }
    }
    if (job.is_valid()) {
        kit::Coro canceling = ionq_sdk::cancel_started_job(job, ionq_sdk::job_id_or_unknown(job));
        co_await std::move(canceling);
    }
    throw *pending;
}

// ---------------------------------------------------------------------------------------------
// Description and cost

nb::object get_capabilities(nb::handle self) {
    // Has to agree with the tables in add_gate_to_qiskit, plus MEASURE, which convert_to_qiskit
    // handles. A gate announced here but absent there would be dropped with a warning.
    return ionq_sdk::capabilities(self.attr("target"),
                                  {Kind::HADAMARD, Kind::PAULI_X, Kind::PAULI_Y, Kind::PAULI_Z,
                                   Kind::RX, Kind::RY, Kind::RZ, Kind::PHASE, Kind::CNOT, Kind::CZ,
                                   Kind::SWAP, Kind::S, Kind::T, Kind::TOFFOLI, Kind::MEASURE});
}

}  // namespace
}  // namespace lumenor::backends

using namespace lumenor::backends;

LUMENOR_MODULE(m) {
    m.doc() = "IonQ's cloud simulator and hardware through Qiskit and qiskit-ionq.";
    // RETRY_SECONDS: how long one call into qiskit-ionq (submission, a status check, the result
    // download) may go unanswered before the execution fails: qiskit-ionq itself retries status
    // requests to an unreachable API without end.
    ionq_sdk::load_interface(m);
    m.attr("np") = kit::import_cached("numpy");

    using Self = nb::handle;
    kit::ClassBuilder(m, "QiskitIonQBackend", nb::make_tuple(korvain("QuantumBackend")))
        .doc("IonQ quantum backend using Qiskit SDK")
        .def("__init__",
             [](Self self, kit::Str<"api_key", kit::none> api_key,
                kit::Str<"target", "simulator"_fs> target,
                kit::Str<"noise_model", kit::none> noise_model) {
                 nb::object key = api_key.object;
                 // An empty argument falls back to the environment just as None does. The key may
                 // still be None afterwards: the object can be built without one, and initialize
                 // is what refuses it.
                 if (key.is_none() || !kit::truthy(key))
                     key = kit::import_cached("os", "environ").attr("get")("IONQ_API_KEY");
                 nb::setattr(self, "api_key", key);
                 nb::setattr(self, "target", target.object);
                 nb::setattr(self, "noise_model", noise_model.object);
                 // Both stay None until initialize fills them, and `_initialized` tells
                 // execute_circuit whether it has to connect first.
                 nb::setattr(self, "_provider", nb::none());
                 nb::setattr(self, "_backend", nb::none());
                 nb::setattr(self, "_initialized", nb::bool_(false));
             })
        .def(
            "initialize", [](Self self) { return initialize(nb::borrow(self)); }, kit::coroutine,
            "Connects to the IonQ provider and selects the target's provider backend.")
        .def(
            "execute_circuit",
            [](Self self, kit::Any<"circuit"> circuit, kit::Int<"shots", 1000> shots, nb::kwargs) {
                // The coroutine gets owned references, since it is suspended long after this call
                // has returned. Extra keyword arguments are accepted and ignored.
                return execute_circuit(nb::borrow(self), circuit.object, shots.object);
            },
            kit::coroutine,
            "Runs the circuit on the provider backend and returns its ExecutionResult; counts are\n"
            "keyed by Qiskit's bit strings, qubit 0 rightmost.")
        .def(
            "get_capabilities", [](Self self) { return get_capabilities(self); }, kit::plain,
            "The BackendCapabilities of the target.")
        .def(
            "get_backend_info", [](Self self) { return ionq_sdk::backend_info(self, "qiskit"); },
            kit::plain, "Provider, SDK, target, Qiskit version and backend type.")
        .def(
            "close",
            [](Self self) {
                return ionq_sdk::close(nb::borrow(self), {"_provider", "_backend"},
                                       "Closed Qiskit-IonQ backend");
            },
            kit::coroutine, "Drops provider and backend; the backend may be initialised again.")
        .def(
            "is_available",
            [](Self self) {
                return kit::truthy(self.attr("_initialized")) &&
                       !nb::object(self.attr("_backend")).is_none();
            },
            kit::plain, "True while initialised with a provider backend.")
        .def(
            "estimate_cost",
            [](Self self, kit::Any<"circuit"> circuit, kit::Int<"shots"> shots) {
                return ionq_sdk::gate_shot_cost(self, circuit, shots.object);
            },
            kit::plain,
            "1e-5 USD per non-measurement gate and shot on hardware; 0.0 on the simulator.")
        .def(
            "_convert_to_qiskit",
            [](Self self, kit::Any<"circuit"> circuit) { return convert_to_qiskit(self, circuit); },
            kit::plain, "A Qiskit QuantumCircuit(n, n) with every measurement at the end.")
        .def(
            "_add_gate_to_qiskit",
            [](Self, kit::Any<"qiskit_circuit"> qc, kit::Any<"gate"> gate) {
                add_gate_to_qiskit(qc, gate);
            },
            kit::plain, "Appends one gate to a Qiskit circuit.")
        .def(
            "_convert_result",
            [](Self self, kit::Any<"qiskit_result"> result, kit::Int<"total_shots"> total_shots,
               kit::Any<"original_circuit">) {
                // The original circuit is part of the signature because execute_circuit passes it,
                // but this conversion needs nothing from it.
                return convert_result(self, result, total_shots.object);
            },
            kit::plain, "An ExecutionResult from the provider's result.")
        .def(
            "_get_backend_type", [](Self self) { return ionq_sdk::backend_type(self); }, kit::plain,
            "SIMULATOR when the target names the simulator, otherwise QPU.")
        .def(
            "_get_version", [](Self) { return ionq_sdk::sdk_version("qiskit", "Qiskit"); },
            kit::plain, "The installed Qiskit version, or \"unknown\".")
        .finish();
}
