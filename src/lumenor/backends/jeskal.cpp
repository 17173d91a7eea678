// IonQ's cloud simulator and hardware through Cirq and cirq-ionq: CirqIonQBackend with its
// job operations.
#include "lumenor/core/bitstrings.hpp"
#include "lumenor/domain/cirq_ionq.hpp"
#include "interface_types.hpp"
#include "ionq_sdk.hpp"
#include "run_checks.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/domain/tally.hpp"

#include <array>
#include <functional>
#include <optional>
#include <cmath>
#include <string>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::backends {
namespace {

using Kind = GateType;  ///< korvain's GateType (interface_types.hpp)
using ionq_sdk::is_kind;
using ionq_sdk::korvain;

/// `str(type(obj))`, e.g. "<class 'dict'>".
std::string type_text(nb::handle obj) {
    // Py_TYPE gives a borrowed pointer, so it is wrapped in a handle, which does not release it.
    return kit::str(nb::handle((PyObject *) Py_TYPE(obj.ptr())));
}

// ---------------------------------------------------------------------------------------------
// Connection

kit::Coro initialize(nb::object self) {
    // While the flag is set the open service is kept, so a new value in `api_key` is not picked up
    // by calling this again.
    if (kit::truthy(self.attr("_initialized")))
        co_return nb::none();
    try {
        // The module is not used here. Importing it inside the try block sends a missing Cirq to
        // the same handler as a missing cirq-ionq, instead of letting it surface at the first
        // conversion.
        nb::module_::import_("cirq");
        nb::object ionq = nb::module_::import_("cirq_ionq");
        nb::object key = self.attr("api_key");
        // cirq-ionq reads IONQ_API_KEY itself when handed no key; this backend takes its
        // key from the caller only.
        if (!kit::truthy(key))
            kit::raise_value_error("IonQ API key required (pass a non-empty api_key)");
        // cirq-ionq retries an unreachable API with a doubling pause for up to twice its
        // max_retry_seconds (an hour by default): bounded here so that such a run ends in an error.
        nb::object service = ionq.attr("Service")(
            "api_key"_a = key, "max_retry_seconds"_a = ionq_sdk::retry_seconds() / 2);
        // Stored before the flag is set, because the job operations skip initialize when the flag
        // is true and then read `_service` directly.
        nb::setattr(self, "_service", service);
        nb::setattr(self, "_initialized", nb::bool_(true));
        kit::logger().info("Initialized Cirq-IonQ backend: {}", nb::object(self.attr("target")));
    } catch (nb::python_error &e) {
        ionq_sdk::initialize_failed(e, "cirq-ionq", "Cirq-IonQ");
    }
    co_return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Circuit conversion

nb::object gate_to_cirq(nb::handle gate, nb::handle qubits) {
    // Looks up each operand by its index in `qubits`, keeping the gate's order. This comes before
    // the gate type is examined, so an index out of range raises for a MEASURE gate too.
    nb::list on;
    for (nb::handle index : gate.attr("qubits"))
        on.append(nb::steal(kit::check(PyObject_GetItem(qubits.ptr(), index.ptr()))));
    nb::tuple targets = nb::tuple(on);
    nb::object gate_type = gate.attr("gate_type");
    // None tells convert_to_cirq to append nothing. The measurement a job needs is added by
    // job_circuit for the whole register.
    if (is_kind(gate_type, Kind::MEASURE))
        return nb::none();
    nb::object cirq = nb::module_::import_("cirq");
    auto apply = [&](nb::handle op) {
        // Cirq gates are callables that return an operation. The tuple is spread as positional
        // arguments, so qubits (q0, q1) on CNOT mean CNOT(q0, q1), control first.
        return nb::steal(kit::check(PyObject_Call(op.ptr(), targets.ptr(), nullptr)));
    };
    // Read on demand, so that gates without an angle need no "angle" parameter.
    auto angle = [&] { return gate.attr("parameters")["angle"]; };

    static constexpr std::pair<Kind, const char *> fixed[] = {
        {Kind::HADAMARD, "H"}, {Kind::PAULI_X, "X"}, {Kind::PAULI_Y, "Y"},
        {Kind::PAULI_Z, "Z"},  {Kind::S, "S"},       {Kind::T, "T"}};
    // These names are finished gate objects in Cirq and are applied directly. The rotations below
    // are functions of an angle that return a gate, which is then applied: rx(a)(q).
    for (auto [k, name] : fixed)
        if (is_kind(gate_type, k))
            return apply(cirq.attr(name));
    static constexpr std::pair<Kind, const char *> rotations[] = {
        {Kind::RX, "rx"}, {Kind::RY, "ry"}, {Kind::RZ, "rz"}};
    // Cirq's rx, ry and rz take radians, so the angle goes through unchanged.
    for (auto [k, name] : rotations)
        if (is_kind(gate_type, k))
            return apply(cirq.attr(name)(angle()));
    static constexpr std::pair<Kind, const char *> entangling[] = {
        {Kind::CNOT, "CNOT"}, {Kind::CZ, "CZ"}, {Kind::SWAP, "SWAP"}};
    for (auto [k, name] : entangling)
        if (is_kind(gate_type, k))
            return apply(cirq.attr(name));
    // PHASE(λ) = diag(1, e^{iλ}) is Z**(λ/π).
    if (is_kind(gate_type, Kind::PHASE)) {
        // The exponent counts in units of π: λ = π gives 1, which is Z, and λ = π/2 gives 0.5,
        // which is S. Python's own division is used, so the angle may be an int or another number
        // type as well as a float.
        nb::object exponent = nb::steal(
            kit::check(PyNumber_TrueDivide(nb::object(angle()).ptr(), nb::float_(M_PI).ptr())));
        return apply(cirq.attr("ZPowGate")("exponent"_a = exponent));
    }
    if (is_kind(gate_type, Kind::TOFFOLI))
        return apply(cirq.attr("TOFFOLI"));
    // The result is the same None as for a measurement, so the caller leaves the gate out and goes
    // on. The warning is what tells the two cases apart.
    kit::logger().warning("Unsupported gate type: {}", gate_type);
    return nb::none();
}

// Builds the gate part of a circuit on line qubits 0 to n-1. The measurements are left to
// job_circuit, which is why the result cannot be sent as a job on its own.
nb::object convert_to_cirq(nb::handle self, nb::handle circuit) {
    nb::object cirq = nb::module_::import_("cirq");
    nb::object qubits = cirq.attr("LineQubit").attr("range")(circuit.attr("n_qubits"));
    nb::object out = cirq.attr("Circuit")();
    // Taken from the Python object, so an override of `_gate_to_cirq` in a subclass is used.
    nb::object convert_gate = self.attr("_gate_to_cirq");
    for (nb::handle gate : circuit.attr("gates")) {
        // None stands for a measurement or an unsupported gate, and neither is appended. Cirq's
        // default append places an operation in the earliest moment that is free, so gates on
        // separate qubits may share a moment while the order on each qubit is kept.
        nb::object op = convert_gate(gate, qubits);
        if (!op.is_none())
            out.attr("append")(op);
    }
    return out;
}

/// The circuit a job runs: the converted gates, then one measurement of every qubit in index
/// order keyed "result".
nb::object job_circuit(nb::handle self, nb::handle circuit) {
    nb::object program = self.attr("_convert_to_cirq")(circuit);
    nb::object cirq = nb::module_::import_("cirq");
    // These are new objects, but LineQubits compare by value, so they are the same qubits as those
    // the converted gates act on.
    nb::object qubits = cirq.attr("LineQubit").attr("range")(circuit.attr("n_qubits"));
    nb::dict key;
    // The key is a contract with the result conversion: measured_targets, probability_result,
    // sdk_counts_result and result_entry look for "result". Renaming it here alone would leave
    // them without a measurement to read.
    key["key"] = "result";
    // Every qubit is measured, whatever MEASURE gates the circuit has, so a 3-qubit circuit gives
    // 3-bit outcomes even if it names one qubit. Qubit 0 comes first, which makes it the most
    // significant bit of an integer outcome.
    program.attr("append")(nb::steal(
        kit::check(PyObject_Call(cirq.attr("measure").ptr(), nb::tuple(qubits).ptr(), key.ptr()))));
    return program;
}

/// A future for the IonQ job of `program`, created on a worker thread.
nb::object create_job(nb::handle self, nb::handle program, nb::handle shots, nb::handle name) {
    // The attributes of `self` are read on the calling thread, and the worker uses what the
    // closure captured.
    nb::object create = self.attr("_service").attr("create_job");
    // Prepared before the thread starts. If this raises, no future exists, and the callers find
    // `creating` still invalid and know that there is no job to cancel.
    nb::object ready = domain::cirq_ionq_ready(program);
    nb::object target = self.attr("target");
    return kit::in_thread(
        [create, ready, shots = nb::borrow(shots), target, name = nb::borrow(name)] {
            return create("circuit"_a = ready, "repetitions"_a = shots, "target"_a = target,
                          "name"_a = name);
        },
        "lumenor-ionq-submit");
}

/// How long a wait for a job's results lasts at most: cirq-ionq's own default for
/// `Job.results` (two hours).
constexpr double result_wait_seconds = 7200.0;

/// Waits for `job` to reach a final state, then fetches its results, both off the loop's
/// thread. The results call raises cirq-ionq's errors for a failed or canceled job.
kit::Coro job_results(nb::object job) {
    // A job class that names its own final states is followed. The fixed tuple serves job objects
    // without that attribute.
    nb::object terminal = kit::optional_attr(job, "TERMINAL_STATES");
    if (!terminal.is_valid())
        terminal = nb::make_tuple("completed", "canceled", "failed", "deleted");
    // Awaitables are made in statements of their own: GCC 12 may destroy closures that are
    // temporaries of a co_await expression twice.
    std::function<nb::object()> finished = [job, terminal]() -> nb::object {
        // The status is asked again on each poll. The closure owns `job` and `terminal`, so both
        // live as long as the polling does.
        nb::object status = job.attr("status")();
        return nb::bool_(kit::check(PySequence_Contains(terminal.ptr(), status.ptr())) == 1);
    };
    // The cast to int is for the message: std::to_string on the double would print "7200.000000"
    // where "7200 seconds" is wanted.
    kit::Coro waiting = ionq_sdk::poll_until(
        finished, result_wait_seconds,
        "Job timed out after waiting " + std::to_string((int) result_wait_seconds) + " seconds.");
    co_await std::move(waiting);
    // Requested after the polling has seen a final state, so the waiting loop inside cirq-ionq's
    // `results` has nothing left to wait for.
    kit::Coro fetching =
        ionq_sdk::call([job] { return job.attr("results")(); }, "lumenor-ionq-results");
    nb::object answer = co_await std::move(fetching);
    co_return answer;
}

/// The job a creation future produced, waited for to its end (through cancellations);
/// invalid when the creation failed.
kit::Coro created_job(nb::object creating) {
    // A creation that failed in the ordinary way comes back as None rather than as an exception,
    // which lets abandon_job treat "no job" as a plain case.
    try {
        kit::Coro waiting = kit::await_to_end(creating);
        nb::object job = co_await std::move(waiting);
        co_return job;
    } catch (nb::python_error &e) {
        // Cancellations and interrupts are passed on, so that they are not mistaken for a creation
        // that failed.
        if (!kit::is_ordinary(e))
            throw;
    }
    co_return nb::none();
}

/// The wait for a job that this call created ended early: cancel the job unless it has ended.
kit::Coro abandon_job(nb::object creating, nb::object job) {
    // An invalid or None `job` means that the creation had not answered when the wait broke off.
    // Its future is then followed to the end, because a request already under way may still create
    // a job.
    if (!job.is_valid() || job.is_none())
        job = co_await created_job(creating);
    // The None test has to come first: it keeps the second test from being applied when no job was
    // created.
    if (job.is_none() || domain::cirq_ionq_job_ended(job))
        co_return nb::none();
    co_await ionq_sdk::cancel_started_job(job, ionq_sdk::job_id_or_unknown(job));
    co_return nb::none();
}

/// The first result of a list, or the answer itself.
nb::object first_result(nb::handle answer) {
    // A job here runs a single circuit, so a list answer holds its result in the first place. An
    // empty list is turned into a ValueError before the unchecked item access below.
    if (PyList_Check(answer.ptr())) {
        if (PyList_GET_SIZE(answer.ptr()) == 0)
            kit::raise_value_error("No results returned from IonQ job");
        // PyList_GET_ITEM lends a reference that belongs to the list. nb::borrow takes one of its
        // own, so the result outlives the list.
        return nb::borrow(PyList_GET_ITEM(answer.ptr(), 0));
    }
    return nb::borrow(answer);
}

// ---------------------------------------------------------------------------------------------
// Result conversion

nb::dict result_metadata(nb::handle self) {
    nb::dict meta;
    meta["backend"] = "cirq_ionq";
    meta["target"] = self.attr("target");
    meta["noise_model"] = self.attr("noise_model");
    return meta;
}

// Each conversion path ends here, by way of counts_result or directly from probability_result, so
// the results carry the same metadata fields whichever format the SDK delivered.
nb::object execution_result(nb::handle self, nb::handle counts, nb::handle probabilities,
                            nb::handle total_shots) {
    return korvain("ExecutionResult")("counts"_a = counts, "probabilities"_a = probabilities,
                                      "total_shots"_a = total_shots,
                                      "metadata"_a = result_metadata(self));
}

// Python's true division: two ints give a float, and a total of zero raises ZeroDivisionError.
nb::object ratio(nb::handle count, nb::handle total) {
    return nb::steal(kit::check(PyNumber_TrueDivide(count.ptr(), total.ptr())));
}

// Derives the probabilities from finished counts. The divisor is the given shot number, not the
// sum of the counts: {"00": 480, "11": 520} with 1000 shots gives 0.48 and 0.52.
nb::object counts_result(nb::handle self, nb::handle counts, nb::handle total_shots) {
    nb::dict probabilities;
    for (auto &[key, count] : kit::dict_items(counts))
        probabilities[key] = ratio(count, total_shots);
    return execution_result(self, counts, probabilities, total_shots);
}

/// cirq-ionq's results describe their measurements by a method `measurement_dict()` (key to
/// measured qubits) and key their outcomes by big-endian integers: the first measured qubit
/// is the most significant bit. Returns the qubits measured under "result", or none.
nb::object measured_targets(nb::handle sdk_result) {
    // The attribute has to be callable here. Where it is a plain dictionary of rows,
    // convert_result deals with it instead. None as the answer makes the callers ask for outcomes
    // without naming a key.
    nb::object md = kit::optional_attr(sdk_result, "measurement_dict");
    if (!md.is_valid() || !PyCallable_Check(md.ptr()))
        return nb::none();
    nb::object keys = md();
    if (!PyDict_Check(keys.ptr()))
        return nb::none();
    // This lookup returns a null pointer both for a missing key and for an error during the
    // lookup, and PyErr_Occurred tells them apart. A missing key becomes None, an error is raised.
    PyObject *targets = PyDict_GetItemWithError(keys.ptr(), nb::str("result").ptr());
    if (!targets && PyErr_Occurred())
        kit::raise_current();
    return targets ? nb::borrow(targets) : nb::none();
}

/// How many characters an integer outcome key stands for.
core::qubit_t key_width(nb::handle sdk_result, nb::handle targets, nb::handle original_circuit) {
    // Tries three sources, from the most exact to the most general: the qubits measured under
    // "result", the result's own `num_qubits()`, then the original circuit. The order matters when
    // fewer qubits were measured than exist: with two of five measured, key 1 is "01", not
    // "00001".
    nb::object width;
    if (!targets.is_none())
        width = nb::int_(nb::len(targets));
    else if (nb::object n = kit::optional_attr(sdk_result, "num_qubits");
             n.is_valid() && PyCallable_Check(n.ptr()))
        width = n();
    else if (!original_circuit.is_none())
        width = original_circuit.attr("n_qubits");
    else
        kit::raise_value_error("Cannot tell how many qubits the integer outcome keys of " +
                               type_text(sdk_result) + " stand for");
    // The outcomes are handled as 64-bit integers, which sets the upper limit. The range is
    // checked before the narrowing cast, so that a negative width cannot turn into some other
    // number.
    int64_t w = kit::convert::int64(width);
    if (w < 0 || w > 64)
        kit::raise_value_error("Outcome keys of " + std::to_string(w) +
                               " qubits are not supported");
    return (core::qubit_t) w;
}

/// A text key unchanged; an integer key (big-endian, first measured qubit most significant)
/// as the bit string with that qubit leftmost.
nb::object bitstring_key(nb::handle key, core::qubit_t width) {
    // Text keys are taken as bit strings already; neither their length nor their characters are
    // compared with `width`.
    if (PyUnicode_Check(key.ptr()))
        return nb::borrow(key);
    // Accepts Python ints and integer-like types such as NumPy's, and refuses floats. The
    // TypeError from that refusal is cleared and replaced by a ValueError that shows the key.
    PyObject *index = PyNumber_Index(key.ptr());
    if (!index) {
        PyErr_Clear();
        kit::raise_value_error("Unexpected outcome key " + kit::repr(key) + " in IonQ result");
    }
    nb::object value = nb::steal(index);
    int overflow = 0;
    // A value too large for long long sets `overflow` instead of raising, so it ends in the same
    // error message as a key that is too wide.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Width 64 is tested apart because shifting a 64-bit value by 64 is undefined in C++.
    // Otherwise the bits above the width have to be zero: with width 2, key 3 shifts to 0 and
    // fits, while key 5 shifts to 1 and is refused.
    bool fits = !overflow && v >= 0 && (width == 64 || (uint64_t) v >> width == 0);
    if (!fits)
        kit::raise_value_error("Outcome " + kit::str(value) + " does not fit in " +
                               std::to_string(width) + " qubits");
    // Writes the lowest bit rightmost. As the keys are big-endian, the first measured qubit ends
    // up leftmost: key 4 with width 3 becomes "100", meaning that qubit 0 was 1.
    std::string bits = core::to_bitstring((core::index_t) v, width, core::BitOrder::qubit0_right);
    return nb::str(bits.data(), bits.size());
}

/// Counts from the SDK's probabilities: probability × shots, truncated toward zero. The
/// product is nudged by a millionth of a shot first, so that a probability that is exact up
/// to rounding (0.49999999999999994 for one half) does not lose a shot.
nb::object probability_result(nb::handle self, nb::handle sdk_result, nb::handle total_shots,
                              nb::handle original_circuit) {
    nb::object probabilities;
    nb::object targets;
    try {
        // Found first, because it decides how `probabilities` is called: with the key when a
        // measurement named "result" exists, without arguments otherwise.
        targets = measured_targets(sdk_result);
        nb::object method = sdk_result.attr("probabilities");
        probabilities = targets.is_none() ? method() : method("result");
    } catch (nb::python_error &e) {
        kit::logger().warning("Could not call probabilities() method: {}", kit::exception_text(e));
        throw;
    }
    double shots = kit::convert::real(total_shots);
    nb::dict counts;
    nb::dict by_bitstring;
    // Stays true while the keys seen are text, and then the SDK's own mapping is handed on as the
    // probabilities. One integer key is enough to switch to `by_bitstring`, so that counts and
    // probabilities share their keys.
    bool all_text = true;
    core::qubit_t width = 0;
    bool width_known = false;
    for (nb::handle item : probabilities.attr("items")()) {
        nb::object key = item[0];
        nb::object p = item[1];
        nb::object text = nb::borrow(key);
        if (!PyUnicode_Check(key.ptr())) {
            all_text = false;
            // The width is worked out at the first integer key and reused for the rest. A result
            // with text keys alone never needs it, and so does not fail when no source for a width
            // exists.
            if (!width_known) {
                width = key_width(sdk_result, targets, original_circuit);
                width_known = true;
            }
            text = bitstring_key(key, width);
        }
        double expected = kit::convert::real(p) * shots;
        // With 1000 shots, 0.49999999999999994 gives just under 500, and the nudge lifts it over
        // the edge to 500. A true fraction is still cut: one third gives 333, so three such
        // outcomes add up to 999, and the counts may sum to less than the shots. A negative value
        // is cut toward zero without the nudge.
        double count = expected >= 0 ? std::floor(expected + 1e-6) : std::trunc(expected);
        counts[text] = nb::int_((int64_t) count);
        by_bitstring[text] = p;
    }
    return execution_result(self, counts, all_text ? probabilities : nb::object(by_bitstring),
                            total_shots);
}

/// Counts from cirq-ionq's hardware result (`counts()` keyed by big-endian integers).
nb::object sdk_counts_result(nb::handle self, nb::handle sdk_result, nb::handle total_shots,
                             nb::handle original_circuit) {
    // Follows the same scheme as probability_result, but the counts come from the SDK and the
    // probabilities are computed from them.
    nb::object targets = measured_targets(sdk_result);
    nb::object method = sdk_result.attr("counts");
    nb::object raw = targets.is_none() ? method() : method("result");
    nb::dict counts;
    core::qubit_t width = 0;
    bool width_known = false;
    for (nb::handle item : raw.attr("items")()) {
        nb::object key = item[0];
        nb::object text = nb::borrow(key);
        if (!PyUnicode_Check(key.ptr())) {
            // Worked out once, and not at all when the keys are text, since key_width raises if it
            // finds no source.
            if (!width_known) {
                width = key_width(sdk_result, targets, original_circuit);
                width_known = true;
            }
            text = bitstring_key(key, width);
        }
        // Converts the SDK's number, which may be a NumPy integer, to a plain Python int.
        counts[text] = nb::steal(kit::check(PyNumber_Long(nb::object(item[1]).ptr())));
    }
    return counts_result(self, counts, total_shots);
}

// Marked noreturn because convert_result ends in a call to it and has no return statement after
// that. A dictionary without the key gives "Unexpected result format: <class 'dict'> (no
// measurement keyed 'result')".
[[noreturn]] void unknown_result(nb::handle sdk_result, const char *why = nullptr) {
    std::string text = "Unexpected result format: " + type_text(sdk_result);
    if (why)
        text += why;
    kit::raise_value_error(text);
}

nb::object rows_result(nb::handle self, nb::handle sdk_result, nb::handle rows,
                       nb::handle total_shots) {
    // None is what result_entry and a `get` call give for a missing key. It is reported here, so
    // the callers pass on what they found without a check of their own.
    if (rows.is_none())
        unknown_result(sdk_result, " (no measurement keyed 'result')");
    return counts_result(self, domain::tally_rows(rows), total_shots);
}

/// The "result" entry of a mapping (a dictionary or an object with `get`), or none.
nb::object result_entry(nb::handle mapping) {
    // Dictionaries go through the C API, where a null result needs PyErr_Occurred to separate a
    // missing key from a failed lookup. The pointer is borrowed from the dictionary, hence the
    // nb::borrow on return.
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), nb::str("result").ptr());
        if (!v && PyErr_Occurred())
            kit::raise_current();
        return v ? nb::borrow(v) : nb::none();
    }
    return mapping.attr("get")("result");
}

// Recognises the format by the attributes an object has, not by its class, in a fixed order:
// `measurement_dict`, `measurements`, `data`, then a plain dictionary. The first one present
// decides, and the later ones are not tried even if its content turns out unusable.
nb::object convert_result(nb::handle self, nb::handle sdk_result, nb::handle total_shots,
                          nb::handle original_circuit) {
    auto callable = [&](const char *name) {
        nb::object a = kit::optional_attr(sdk_result, name);
        return a.is_valid() && PyCallable_Check(a.ptr());
    };
    if (nb::object md = kit::optional_attr(sdk_result, "measurement_dict"); md.is_valid()) {
        // As a dictionary the attribute holds the measured rows themselves. If it has no "result"
        // entry, control falls through to the result's methods.
        if (PyDict_Check(md.ptr())) {
            nb::object rows = result_entry(md);
            if (!rows.is_none())
                return rows_result(self, sdk_result, rows, total_shots);
        }
        // Asked before `counts`, so a result that offers both methods is converted from its
        // probabilities.
        if (callable("probabilities"))
            return probability_result(self, sdk_result, total_shots, original_circuit);
        // Counts are accepted from a result whose `measurement_dict` is a method, the form that
        // measured_targets can read.
        if (PyCallable_Check(md.ptr()) && callable("counts"))
            return sdk_counts_result(self, sdk_result, total_shots, original_circuit);
        unknown_result(sdk_result, " (no measurement keyed 'result')");
    }
    if (nb::object m = kit::optional_attr(sdk_result, "measurements"); m.is_valid()) {
        // A value that is not a dictionary is taken as the rows themselves, whatever key they were
        // measured under.
        nb::object rows = PyDict_Check(m.ptr()) ? result_entry(m) : m;
        return rows_result(self, sdk_result, rows, total_shots);
    }
    // Needs a `get` method, as a pandas DataFrame has, which returns None for a column that does
    // not exist.
    if (nb::object data = kit::optional_attr(sdk_result, "data"); data.is_valid())
        return rows_result(self, sdk_result, data.attr("get")("result"), total_shots);
    // A plain dict has none of the attributes tested above, so it reaches this point although it
    // comes last.
    if (PyDict_Check(sdk_result.ptr()))
        return rows_result(self, sdk_result, result_entry(sdk_result), total_shots);
    unknown_result(sdk_result);
}

// ---------------------------------------------------------------------------------------------
// Execution and job operations

kit::Coro execute_circuit(nb::object self, nb::object circuit, nb::object shots, nb::object name) {
    // The arguments are checked before initialize, so that unsuitable ones are refused without
    // opening a service.
    checks::require_model(circuit, "CirqIonQBackend", checks::Model::interface);
    checks::require_shots(shots);
    if (!kit::truthy(self.attr("_initialized")))
        co_await self.attr("initialize")();
    // Converted before the try block: an error here concerns no job and needs no cleanup.
    nb::object program = job_circuit(self, circuit);
    // The three variables tell the cleanup where things stood. `creating` is valid once the
    // request was handed to a thread, `job` once the service answered, and `finished` is true once
    // the results were fetched.
    nb::object creating, job;
    bool finished = false;
    // Holds the exception across the cleanup, because C++ does not allow co_await in a catch
    // handler.
    std::optional<nb::python_error> pending;
    try {
        creating = create_job(self, program, shots, name);
        kit::Coro waiting = ionq_sdk::wait(creating);
        job = co_await std::move(waiting);
        nb::object answer = co_await job_results(job);
        finished = true;
        nb::object result = first_result(answer);
        co_return self.attr("_convert_result")(result, shots, circuit);
    } catch (nb::python_error &e) {
        if (kit::is_ordinary(e))
            kit::logger().error("Circuit execution failed: {}", kit::exception_text(e));
        // Without a creation there is no job, and with `finished` set the job has ended, so in
        // both cases the error goes on without a cancellation.
        if (!creating.is_valid() || finished)
            throw;
        pending.emplace(std::move(e));
    }
    // Cancelled, timed out by the caller, interrupted, or the wait failed: the job this call
    // started must not run on unwatched.
    co_await abandon_job(creating, job);
    // Set on each path that gets here, as the try block either returns or ends in the handler,
    // which rethrows or fills it. The caller sees the original cancellation or error once the
    // cleanup is through.
    throw *pending;
}

// Names a job after the asyncio task that submits it, for example "quantum_ml_Task-7". It needs a
// running event loop, since asyncio.current_task raises without one. Where no task is current the
// prefix stands alone.
nb::object default_job_name() {
    nb::object task = kit::import_cached("asyncio", "current_task")();
    std::string name = "quantum_ml_";
    if (!task.is_none())
        name += kit::str(task.attr("get_name")());
    return nb::str(name.c_str(), name.size());
}

// Creates a job and hands its id to the caller, who is from then on responsible for it. Unlike
// execute_circuit it does not poll, so the results have to be asked for with get_job_result.
kit::Coro submit_job_async(nb::object self, nb::object circuit, nb::object shots, nb::object name) {
    if (!kit::truthy(self.attr("_initialized")))
        co_await self.attr("initialize")();
    nb::object program = job_circuit(self, circuit);
    nb::object creating;
    std::optional<nb::python_error> pending;
    try {
        // An invalid object means that the caller gave no name, which is different from None: an
        // explicit None is passed on to the service as it is.
        creating = create_job(self, program, shots, name.is_valid() ? name : default_job_name());
        kit::Coro waiting = ionq_sdk::wait(creating);
        nb::object job = co_await std::move(waiting);
        nb::object job_id = job.attr("job_id")();
        // The id may be None or text. Another type is refused here, where the message can say what
        // came back, rather than in a later lookup.
        if (!job_id.is_none() && !PyUnicode_Check(job_id.ptr()))
            kit::raise_type_error("job_id() returned " + kit::py_type_name(job_id) +
                                  ", expected str");
        kit::logger().debug("Submitted job: {}", job_id);
        co_return job_id;
    } catch (nb::python_error &e) {
        // Ordinary errors go straight to the caller. The cleanup below is for a call cut short by
        // a cancellation or an interrupt.
        if (kit::is_ordinary(e)) {
            kit::logger().error("Job submission failed: {}", kit::exception_text(e));
            throw;
        }
        if (!creating.is_valid())
            throw;
        pending.emplace(std::move(e));
    }
    // The caller never got the id: a job created for it is cancelled.
    co_await abandon_job(creating, nb::object());
    throw *pending;
}

/// The four status words from the service's text for a job state.
const char *status_word(const std::string &status) {
    // Searches for parts of words, in lower case, so the caller has to lower the text first. The
    // groups are tried in order: "canceled" contains "cancel" and gives "failed", "started" gives
    // "running". A state that matches nothing, such as "ready", is reported as "submitted".
    auto has = [&](const char *part) { return status.find(part) != std::string::npos; };
    if (has("complete") || has("success"))
        return "completed";
    if (has("fail") || has("error") || has("cancel"))
        return "failed";
    // IonQ's v0.4 API calls a running job "started".
    if (has("running") || has("started"))
        return "running";
    return "submitted";
}

// Asks the service once and reduces the answer to one of status_word's four words. It does not
// wait for the job to move on.
kit::Coro check_job_status(nb::object self, nb::object job_id) {
    if (!kit::truthy(self.attr("_initialized")))
        co_await self.attr("initialize")();
    try {
        nb::object get_job = self.attr("_service").attr("get_job");
        // Looking up the job and reading its status happen in one worker call, so the loop stays
        // free during both.
        kit::Coro asking = ionq_sdk::call(
            [get_job, job_id] { return get_job(job_id).attr("status")(); }, "lumenor-ionq-status");
        nb::object status = co_await std::move(asking);
        // Lowered because status_word compares in lower case. Going through str() first allows a
        // status that is not a plain string.
        std::string text = nb::cast<std::string>(nb::str(status).attr("lower")());
        co_return nb::str(status_word(text));
    } catch (nb::python_error &e) {
        // A check that could not be made says nothing of the job: the caller decides whether
        // to ask again, rather than taking a running job for a failed one.
        if (kit::is_ordinary(e))
            kit::logger().error("Error checking job status: {}", kit::exception_text(e));
        throw;
    }
}

// Waits for a job known by its id and converts its first result. `original_circuit` may be None;
// it is then missing as the last source of a width in key_width, and integer keys need one of the
// other two.
kit::Coro get_job_result(nb::object self, nb::object job_id, nb::object original_circuit) {
    if (!kit::truthy(self.attr("_initialized")))
        co_await self.attr("initialize")();
    try {
        nb::object get_job = self.attr("_service").attr("get_job");
        kit::Coro finding =
            ionq_sdk::call([get_job, job_id] { return get_job(job_id); }, "lumenor-ionq-status");
        nb::object job = co_await std::move(finding);
        // The caller holds the id: a wait cut short leaves the job to it.
        nb::object answer = co_await job_results(job);
        nb::object result = first_result(answer);
        // Used when the job object has no `repetitions`, and equal to the default shot number of
        // the submitting methods. The number matters, because counts are scaled by it or divided
        // by it.
        nb::object shots = nb::int_(1000);
        if (nb::object reps = kit::optional_attr(job, "repetitions"); reps.is_valid())
            shots = reps();
        co_return self.attr("_convert_result")(result, shots, original_circuit);
    } catch (nb::python_error &e) {
        kit::logger().error("Error fetching job result: {}", kit::exception_text(e));
        throw;
    }
}

/// Cancels a job through cirq-ionq's own client (its Job.cancel); a job already finished stays
/// as it is on the service's side.
kit::Coro cancel_job(nb::object self, nb::object job_id) {
    if (!kit::truthy(self.attr("_initialized")))
        co_await self.attr("initialize")();
    try {
        nb::object get_job = self.attr("_service").attr("get_job");
        // Lookup and cancellation share one worker call, so an id that the lookup rejects raises
        // before any cancellation is requested.
        kit::Coro canceling = ionq_sdk::call(
            [get_job, job_id] { return get_job(job_id).attr("cancel")(); }, "lumenor-ionq-cancel");
        co_await std::move(canceling);
        kit::logger().debug("Canceled job: {}", job_id);
    } catch (nb::python_error &e) {
        if (kit::is_ordinary(e))
            kit::logger().error("Error canceling job: {}", kit::exception_text(e));
        throw;
    }
    co_return nb::none();
}

nb::object execute_circuit_sync(nb::handle self, nb::handle circuit, nb::handle shots) {
    // Accepts korvain's QuantumCircuit and its subclasses. Other circuit objects are refused
    // before an event loop is involved.
    if (!kit::check(PyObject_IsInstance(circuit.ptr(), korvain("QuantumCircuit").ptr()))) {
        kit::logger().warning("Sync execution with native circuit - may not work correctly");
        kit::raise(PyExc_NotImplementedError,
                   "Sync execution with native circuit not fully supported");
    }
    // On the thread's event loop (made when it has none); refused inside a running one. A
    // Ctrl-C cancels the execution, which cancels its job, before it goes on.
    return kit::run_sync_to_end(self.attr("execute_circuit")(circuit, shots));
}

// ---------------------------------------------------------------------------------------------
// Description and cost

nb::object get_capabilities(nb::handle self) {
    // MEASURE belongs in this list although gate_to_cirq returns None for it, since job_circuit
    // provides the measurement.
    return ionq_sdk::capabilities(self.attr("target"),
                                  {Kind::HADAMARD, Kind::PAULI_X, Kind::PAULI_Y, Kind::PAULI_Z,
                                   Kind::RX, Kind::RY, Kind::RZ, Kind::CNOT, Kind::CZ, Kind::SWAP,
                                   Kind::S, Kind::T, Kind::MEASURE});
}

}  // namespace
}  // namespace lumenor::backends

using namespace lumenor::backends;

LUMENOR_MODULE(m) {
    m.doc() = "IonQ's cloud simulator and hardware through Cirq and cirq-ionq.";
    // RETRY_SECONDS: how long cirq-ionq keeps retrying an unreachable IonQ API before the call fails.
    ionq_sdk::load_interface(m);
    kit::import_cached("numpy");

    using Self = nb::handle;
    kit::ClassBuilder(m, "CirqIonQBackend", nb::make_tuple(korvain("QuantumBackend")))
        .doc(
            "Runs backend-interface circuits on IonQ's simulator or hardware through cirq-ionq.\n\n"
            "    backend = CirqIonQBackend(api_key, target=\"qpu.aria-1\")\n"
            "    result = await backend.execute_circuit(create_bell_state_circuit(), "
            "shots=1000)\n\n"
            "Counts are keyed by bit strings of all n qubits, qubit 0 leftmost.")
        .def("__init__",
             [](Self self, kit::Str<"api_key"> api_key, kit::Str<"target", "simulator"_fs> target,
                kit::Str<"noise_model", kit::none> noise_model) {
                 // The key has no default and no fallback to the environment. An empty one is
                 // stored as given and refused by initialize.
                 nb::setattr(self, "api_key", api_key.object);
                 nb::setattr(self, "target", target.object);
                 nb::setattr(self, "noise_model", noise_model.object);
                 // None until initialize opens the service. The methods that need it look at
                 // `_initialized` and connect first when it is false.
                 nb::setattr(self, "_service", nb::none());
                 nb::setattr(self, "_initialized", nb::bool_(false));
             })
        .def(
            "initialize", [](Self self) { return initialize(nb::borrow(self)); }, kit::coroutine,
            "Opens the cirq-ionq service with the API key; does nothing when already open.")
        .def(
            "_convert_to_cirq",
            [](Self self, kit::Any<"circuit"> circuit) { return convert_to_cirq(self, circuit); },
            kit::plain,
            "The circuit's gates as a Cirq circuit on line qubits, without measurement.")
        .def(
            "_gate_to_cirq",
            [](Self, kit::Any<"gate"> gate, kit::Any<"qubits"> qubits) {
                return gate_to_cirq(gate, qubits);
            },
            kit::plain, "One gate as a Cirq operation on `qubits`, or None for a measurement.")
        .def(
            "execute_circuit",
            [](Self self, kit::Any<"circuit"> circuit, kit::Int<"shots", 1000> shots,
               nb::kwargs kwargs) {
                // The name is taken from the free keyword arguments, and other keywords are
                // ignored. Jobs run this way share a fixed default, while submit_job_async builds
                // one from the current task.
                nb::object name = kwargs.contains("name")
                                      ? nb::object(kwargs["name"])
                                      : nb::object(nb::str("lumenor_cirq_query"));
                // Owned references are passed, because the coroutine goes on after this call has
                // returned.
                return execute_circuit(nb::borrow(self), circuit.object, shots.object, name);
            },
            kit::coroutine, "Runs the circuit as one IonQ job and returns its ExecutionResult.")
        .def(
            "_convert_result",
            [](Self self, kit::Any<"cirq_result"> result, kit::Int<"total_shots"> total_shots,
               kit::Any<"original_circuit"> original) {
                return convert_result(self, result, total_shots.object, original);
            },
            kit::plain, "An ExecutionResult from a result that cirq-ionq handed back.")
        .def(
            "get_capabilities", [](Self self) { return get_capabilities(self); }, kit::plain,
            "The BackendCapabilities of the target.")
        .def(
            "get_backend_info", [](Self self) { return ionq_sdk::backend_info(self, "cirq"); },
            kit::plain, "Provider, SDK, target, Cirq version and backend type.")
        .def(
            "_get_backend_type", [](Self self) { return ionq_sdk::backend_type(self); }, kit::plain,
            "SIMULATOR when the target names the simulator, otherwise QPU.")
        .def(
            "_get_version", [](Self) { return ionq_sdk::sdk_version("cirq", "Cirq"); }, kit::plain,
            "The installed Cirq version, or \"unknown\".")
        .def(
            "close",
            [](Self self) {
                // Names the attribute to drop, the counterpart of what initialize stores.
                return ionq_sdk::close(nb::borrow(self), {"_service"}, "Closed Cirq-IonQ backend");
            },
            kit::coroutine, "Drops the service; the backend may be initialised again.")
        .def(
            "is_available", [](Self self) { return self.attr("_initialized"); }, kit::plain,
            "True between a successful initialize and the next close.")
        .def(
            "estimate_cost",
            [](Self self, kit::Any<"circuit"> circuit, kit::Int<"shots"> shots) {
                return ionq_sdk::gate_shot_cost(self, circuit, shots.object);
            },
            kit::plain,
            "1e-5 USD per non-measurement gate and shot on hardware; 0.0 on the simulator.")
        .def(
            "submit_job_async",
            [](Self self, kit::Any<"circuit"> circuit, kit::Int<"shots", 1000> shots,
               nb::kwargs kwargs) {
                // An invalid object marks "no name given", which submit_job_async tells apart from
                // a name of None.
                nb::object name =
                    kwargs.contains("name") ? nb::object(kwargs["name"]) : nb::object();
                return submit_job_async(nb::borrow(self), circuit.object, shots.object, name);
            },
            kit::coroutine,
            "Submits the circuit as an IonQ job and returns its id without waiting.")
        .def(
            "check_job_status",
            [](Self self, kit::Str<"job_id"> job_id) {
                return check_job_status(nb::borrow(self), job_id.object);
            },
            kit::coroutine,
            "\"completed\", \"failed\", \"running\" or \"submitted\"; raises when the "
            "service cannot be asked.")
        .def(
            "get_job_result",
            [](Self self, kit::Str<"job_id"> job_id,
               kit::Any<"original_circuit", kit::none> original) {
                return get_job_result(nb::borrow(self), job_id.object, original.object);
            },
            kit::coroutine, "The ExecutionResult of a job (waits for it to finish).")
        .def(
            "cancel_job",
            [](Self self, kit::Str<"job_id"> job_id) {
                return cancel_job(nb::borrow(self), job_id.object);
            },
            kit::coroutine,
            "Asks IonQ to cancel the job (through cirq-ionq); raises when it cannot.")
        .def(
            "execute_circuit_sync",
            [](Self self, kit::Any<"circuit"> circuit, kit::Int<"shots", 1000> shots) {
                // No job name can be given here, so the execution runs under execute_circuit's
                // default name.
                return execute_circuit_sync(self, circuit, shots.object);
            },
            kit::plain, "Runs execute_circuit to completion on the calling thread's event loop.")
        .finish();
}
