// The native-gate circuit batch manager: compiles gate-dictionary circuits to IonQ's native
// gates, submits one job per circuit through the concurrent IonQ REST client, polls them in
// parallel, keeps performance counters, recommends a batch size and logs a report.
//
// Compiled circuits go to IonQ as native job input (phases in turns, "gateset": "native").
// Jobs whose poll timed out are cancelled afterwards, so that they are not left running, and
// so are all the jobs of a batch given up while polling.
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {

namespace {

// The size stays put while the recent mean is within 30% of this target: below 2800 ms it grows,
// above 5200 ms it shrinks. The band keeps it from swinging on small changes in time.
constexpr double target_time_ms = 4000.0;
// At most this many batch times go into the mean, so one slow batch stops counting after five
// more.
constexpr size_t history_length = 5;
constexpr int64_t size_step = 5;
// Shrinking stops here, unless max_batch_size is smaller and takes over as the lower bound.
constexpr int64_t size_floor = 10;
constexpr const char *placeholder_key = "YOUR_IONQ_API_KEY";

// Both lookups return a handle, which owns no reference. Take an nb::object if the value has to
// outlive whatever holds it.
nb::handle dovrik(const char *name) { return kit::import_cached("lumenor.ml.dovrik", name); }
nb::handle mervish(const char *name) { return kit::import_cached("lumenor.ml.mervish", name); }

// Raises an exception object that was caught earlier, as the same object. Setting the error
// indicator hands over a reference, hence Py_NewRef; python_error() then picks the error up from
// the indicator, so the indicator must be set first.
[[noreturn]] void rethrow(nb::handle exc) {
    kit::restore_exception(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

// The sum is Python's own addition, so integer counters cannot overflow. The read and the write
// happen with no await between them, so no other task on the event loop can slip in and lose an
// update.
void add_to(nb::handle obj, const char *name, nb::handle amount) {
    nb::setattr(obj, name, nb::object(obj.attr(name)) + amount);
}

/// `mapping[key]`, raising KeyError as a dictionary does.
nb::object item(nb::handle mapping, const char *key) {
    // PyObject_GetItem returns a new reference, so it is stolen here; borrowing it would leak one
    // reference per lookup.
    return nb::steal(kit::check(PyObject_GetItem(mapping.ptr(), nb::str(key).ptr())));
}

// ---------------------------------------------------------------------------------------------
// PerformanceMetrics

nb::object throughput(nb::handle metrics) {
    // Works on the summed times of all batches, not the last one: 20 circuits in 4000 ms give 20 /
    // 4.0 = 5.0 circuits per second.
    nb::object total_ms = metrics.attr("total_time_ms");
    // The test guards the division: a fresh metrics object has 0.0 ms and gets 0.0 back instead of
    // a ZeroDivisionError.
    if (kit::check(PyObject_RichCompareBool(total_ms.ptr(), nb::int_(0).ptr(), Py_GT)) == 1) {
        nb::object seconds =
            nb::steal(kit::check(PyNumber_TrueDivide(total_ms.ptr(), nb::float_(1000.0).ptr())));
        return nb::steal(kit::check(
            PyNumber_TrueDivide(nb::object(metrics.attr("total_circuits")).ptr(), seconds.ptr())));
    }
    return nb::float_(0.0);
}

// Total time over number of batches: two batches summing to 9000 ms give 4500.0. With no batches
// the division is skipped and the result is 0.0.
nb::object avg_batch_time(nb::handle metrics) {
    nb::object batches = metrics.attr("total_batches");
    if (kit::check(PyObject_RichCompareBool(batches.ptr(), nb::int_(0).ptr(), Py_GT)) == 1)
        return nb::steal(kit::check(
            PyNumber_TrueDivide(nb::object(metrics.attr("total_time_ms")).ptr(), batches.ptr())));
    return nb::float_(0.0);
}

// ---------------------------------------------------------------------------------------------
// Batches

nb::object compile_circuits(nb::handle self, nb::list circuits) {
    // Without a compiler the caller gets its own list back, not a copy, so changing the result
    // changes the input. With one, the result is a new list in the same order, and one failing
    // circuit fails the whole call.
    nb::object compiler = self.attr("native_compiler");
    if (compiler.is_none())
        return circuits;
    nb::object compile = compiler.attr("compile_circuit");
    nb::list out;
    for (nb::handle c : kit::items_of(circuits))  // the compiler may change the caller's list
        out.append(compile(c));
    nb::object stats = compiler.attr("get_stats")();
    nb::object metrics = self.attr("metrics");
    // The compiler's totals are assigned, not added: get_stats() is read again after each call,
    // and adding its totals would count earlier gates twice.
    nb::setattr(metrics, "gates_compiled", item(stats, "total_gates_compiled"));
    nb::setattr(metrics, "gates_reduced", item(stats, "total_gates_reduced"));
    return out;
}

// Makes one dictionary per record and keeps the order, so position i in the results still belongs
// to position i in the records. Failed jobs get an entry too; dropping them would shift the ones
// after them.
nb::object convert_results(nb::list records) {
    nb::handle completed = dovrik("JobStatus").attr("COMPLETED");
    nb::list out;
    for (nb::handle r : kit::items_of(records)) {  // a record's properties may change the list
        nb::dict d;
        nb::object status = r.attr("status");
        d["job_id"] = r.attr("job_id");
        // The status is compared with Python's ==, and check() turns a comparison that raises (-1)
        // into an exception instead of letting it pass as unequal.
        if (kit::check(PyObject_RichCompareBool(status.ptr(), completed.ptr(), Py_EQ)) == 1) {
            d["status"] = "completed";
            nb::object m = r.attr("measurements");
            // None and empty measurements both become a new empty dictionary, so callers can
            // iterate over the value without a None test.
            d["measurements"] = m.is_none() || !kit::truthy(m) ? nb::object(nb::dict()) : m;
            nb::object t = r.attr("execution_time_ms");
            d["execution_time_ms"] =
                t.is_none() || !kit::truthy(t) ? nb::object(nb::float_(0.0)) : t;
        } else {
            // An entry that is not completed carries "error" and has no "execution_time_ms" key,
            // so callers must look at "status" before reading the time. Its "measurements" is
            // still there, but empty.
            d["status"] = status.attr("value");
            d["error"] = r.attr("error");
            d["measurements"] = nb::dict();
        }
        out.append(d);
    }
    return out;
}

void update_metrics(nb::handle self, nb::handle n_circuits, double prep, double submit, double poll,
                    double total) {
    // Times are in milliseconds and `total` spans the whole batch, so it already contains the
    // other three and must not be summed with them. execute_batch calls this only after its
    // results are ready; a batch that raises leaves the counters as they were.
    nb::object metrics = self.attr("metrics");
    add_to(metrics, "total_circuits", n_circuits);
    add_to(metrics, "total_batches", nb::int_(1));
    add_to(metrics, "circuit_prep_time_ms", nb::float_(prep));
    add_to(metrics, "submission_time_ms", nb::float_(submit));
    add_to(metrics, "execution_time_ms", nb::float_(poll));
    add_to(metrics, "total_time_ms", nb::float_(total));
    nb::object cache = self.attr("umbrast");
    if (!cache.is_none()) {
        nb::object stats = cache.attr("get_stats")();
        // Cache and client figures replace the old values, whereas the counters above are added
        // to. The components keep the running totals themselves.
        nb::setattr(metrics, "cache_hits", item(stats, "template_hits"));
        nb::setattr(metrics, "cache_misses", item(stats, "template_misses"));
    }
    nb::object client = self.attr("batch_client");
    if (!client.is_none()) {
        nb::object stats = client.attr("get_stats")();
        nb::setattr(metrics, "api_calls_made", item(stats, "total_api_calls"));
        // This key is optional and defaults to 0; the ones read through item() raise KeyError when
        // they are missing.
        nb::object saved = stats.attr("get")("api_calls_saved", 0);
        nb::setattr(metrics, "api_calls_saved", saved);
    }
}

// Adds the newest time to the history, averages what is left, and moves the size by at most one
// step per call. With a limit of 50, a size of 40 and a mean of 2000 ms the size becomes 45; with
// a mean of 6000 ms it becomes 35.
void adjust_batch_size(nb::handle self, double batch_time_ms) {
    nb::object history = self.attr("batch_history");
    history.attr("append")(nb::float_(batch_time_ms));
    // The oldest time is at the front. The loop, rather than a single pop, also trims a history
    // that was lengthened from outside.
    while (nb::len(history) > history_length)
        history.attr("pop")(0);
    double sum = 0.0;
    size_t count = 0;
    for (nb::handle t : history) {
        sum += kit::convert::real(t);
        ++count;
    }
    // The count is at least 1, because a time was appended above and the trimming leaves up to
    // five entries.
    double avg = sum / (double) count;
    // Both sizes are read again on each call, so a max_batch_size changed between batches takes
    // effect at the next adjustment.
    int64_t current = kit::convert::int64(self.attr("current_batch_size"));
    int64_t ceiling = kit::convert::int64(self.attr("max_batch_size"));
    // Below the usual floor the ceiling bounds shrinking too, so the size stays in 1..max.
    int64_t floor = std::min(size_floor, ceiling);
    if (avg < target_time_ms * 0.7) {
        // The ceiling cuts the last step short: with a limit of 50, 48 grows to 50, not 53. At 50
        // nothing changes, so nothing is logged or written.
        int64_t grown = std::min(current + size_step, ceiling);
        if (grown != current) {
            kit::logger().info("Adaptive: Increasing batch size {} \u2192 {}", current, grown);
            nb::setattr(self, "current_batch_size", nb::int_(grown));
        }
    } else if (avg > target_time_ms * 1.3) {
        // The lower bound cuts the step in the same way: 12 shrinks to 10, not 7. With a
        // max_batch_size of 6 the bound is 6, so a size of 6 stays at 6 instead of falling to 1.
        int64_t shrunk = std::max(current - size_step, floor);
        if (shrunk != current) {
            kit::logger().info("Adaptive: Decreasing batch size {} \u2192 {}", current, shrunk);
            nb::setattr(self, "current_batch_size", nb::int_(shrunk));
        }
    }
}

// Reached when batch_api() is false. By then the circuits have been compiled, but nothing has been
// sent, so there are no jobs to cancel.
[[noreturn]] void sequential_submission() {
    kit::logger().warning("Using sequential submission (batch API disabled)");
    kit::raise(PyExc_NotImplementedError,
               "Sequential submission not implemented in v3.4. Please enable use_batch_api=True");
}

[[noreturn]] void sequential_polling() {
    kit::logger().warning("Using sequential polling (batch API disabled)");
    kit::raise(PyExc_NotImplementedError,
               "Sequential polling not implemented in v3.4. Please enable use_batch_api=True");
}

bool batch_api(nb::handle self) {
    // Both halves are needed: the client is created only in __init__, so turning the flag on later
    // leaves batch_client at None, and turning it off leaves a client that must not be used.
    return kit::truthy(self.attr("use_batch_api")) &&
           !nb::object(self.attr("batch_client")).is_none();
}

/// Cancels the jobs whose poll ran out of time: IonQ would go on running (and billing) them.
kit::Coro cancel_timed_out(nb::object client, nb::list records) {
    // A job counts as timed out only if its status is this very FAILED member and its error text
    // begins with the client's timeout wording. If that wording changes, the test stops matching
    // and the jobs are left alone, with no error to show it.
    nb::handle failed = dovrik("JobStatus").attr("FAILED");
    nb::list ids;
    for (nb::handle r : records) {
        nb::object error = r.attr("error");
        // The client's own text for a poll that ran out of time: "Timeout after 120.0s".
        if (nb::object(r.attr("status")).is(failed) && PyUnicode_Check(error.ptr()) &&
            nb::cast<std::string>(error).rfind("Timeout after ", 0) == 0)
            ids.append(r.attr("job_id"));
    }
    // Usually no job timed out; returning here spares the client a call with an empty list.
    if (ids.size() == 0)
        co_return nb::none();
    try {
        co_await client.attr("cancel_jobs")(ids);
    } catch (nb::python_error &e) {
        // An ordinary failure is only logged, because the batch has its results by now and should
        // not lose them over a cleanup call. Anything else, such as a task cancellation, must go
        // on to the caller.
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().warning("Could not cancel the {} timed-out jobs: {}", ids.size(),
                              kit::exception_text(e));
    }
    co_return nb::none();
}

/// Cancels every job of a batch that is being given up, shielded from a further cancel.
kit::Coro cancel_given_up(nb::object client, nb::object job_ids) {
    kit::logger().warning("Batch given up while polling; canceling its {} jobs", nb::len(job_ids));
    // asyncio.shield runs the cancellation as a task of its own. If the awaiting task is cancelled
    // again, only the wait ends and the request carries on.
    nb::object cleanup =
        kit::import_cached("asyncio", "shield")(client.attr("cancel_jobs")(job_ids));
    // No error leaves this block, whatever its kind: the caller is about to raise the exception
    // that ended the batch, and a second one would take its place.
    try {
        co_await cleanup;
    } catch (nb::python_error &e) {
        // Cancelled again: the shielded cancellation goes on by itself.
        if (kit::is_ordinary(e))
            kit::logger().warning("Could not cancel the jobs of the given-up batch: {}",
                                  kit::exception_text(e));
    }
    co_return nb::none();
}

// The parameters are taken by value because the coroutine frame outlives the call that made it;
// references would dangle at the first suspension. Steps run in a fixed order: compile, submit,
// poll, convert, cancel timed-out jobs, then metrics and sizing.
kit::Coro execute_batch(nb::object self, nb::list circuits, nb::object shots,
                        nb::object compile_to_native, nb::object name_prefix) {
    // The count is taken once, before any await. The caller can change its list while this
    // coroutine is suspended, and the metrics and the log line should still describe what was
    // asked for.
    size_t n = circuits.size();
    if (n == 0)
        co_return nb::list();  // nothing to send, and no per-circuit figure to divide
    double batch_start = kit::wall_clock();
    nb::object n_circuits = nb::int_(n);
    kit::logger().info("Executing batch of {} circuits (v3.4 mode)", n);
    double prep_start = kit::wall_clock();
    // None means the manager's own setting decides; True or False overrides it for this batch
    // only.
    bool compile = compile_to_native.is_none() ? kit::truthy(self.attr("use_native_gates"))
                                               : kit::truthy(compile_to_native);
    nb::object batch = circuits;
    if (compile) {
        // Called through the Python attribute, not compile_circuits directly, so that a subclass's
        // override is used.
        nb::object compiled = self.attr("_compile_circuits_to_native")(circuits);
        // With no compiler the call above returned the circuits still in gate-dictionary form, so
        // the native job form is built only when a compiler exists.
        if (!nb::object(self.attr("native_compiler")).is_none()) {
            // IonQ takes native gates in its own job form, phases in turns.
            nb::handle to_input = mervish("to_ionq_input");
            nb::list inputs;
            for (nb::handle c : compiled)
                inputs.append(to_input(c));
            batch = inputs;
        } else {
            batch = compiled;
        }
    }
    double prep_time = (kit::wall_clock() - prep_start) * 1000;
    double submit_start = kit::wall_clock();
    nb::object job_ids;
    // The await suspends until the whole batch has been submitted. An exception here leaves the
    // function at once, with no job ids to cancel by.
    if (batch_api(self))
        job_ids = co_await self.attr("batch_client")
                      .attr("submit_batch")(batch, "target"_a = self.attr("target"),
                                            "shots"_a = shots, "name_prefix"_a = name_prefix);
    else
        job_ids = co_await self.attr("_submit_sequential")(batch, shots, name_prefix);
    double submit_time = (kit::wall_clock() - submit_start) * 1000;
    double poll_start = kit::wall_clock();
    nb::object results;
    if (batch_api(self)) {
        nb::object client = self.attr("batch_client");
        // C++ does not allow co_await inside a catch handler. The handler therefore only keeps the
        // exception, and the cleanup that has to await runs after it.
        nb::object records, interruption;
        try {
            records = co_await client.attr("get_results_parallel")(job_ids);
        } catch (nb::python_error &e) {
            // An owning reference is taken, since `e` is gone once the handler ends.
            interruption = nb::borrow(e.value());
        }
        if (interruption.is_valid()) {
            // Given up while polling (cancelled, or the poll broke): the jobs would run on,
            // billed and unread. Their cancellation is shielded from a further cancel.
            co_await cancel_given_up(client, job_ids);
            // The original exception goes on to the caller after the cleanup. A task cancellation
            // must not be swallowed here, or the task would carry on as if nobody had cancelled
            // it.
            kit::restore_exception(Py_NewRef(interruption.ptr()));
            throw nb::python_error();
        }
        // The records are converted before the cancellation is awaited, so the dictionaries show
        // each job as the poll left it.
        results = self.attr("_convert_batch_results")(records);
        co_await cancel_timed_out(client,
                                  nb::list(records));  // a list of our own, whatever came back
    } else {
        results = co_await self.attr("_poll_sequential")(job_ids);
    }
    // The poll time also covers converting the records and cancelling timed-out jobs, so it can be
    // longer than the polling alone.
    double poll_time = (kit::wall_clock() - poll_start) * 1000;
    double total_time = (kit::wall_clock() - batch_start) * 1000;
    update_metrics(self, n_circuits, prep_time, submit_time, poll_time, total_time);
    if (kit::truthy(self.attr("adaptive_batch_sizing")))
        adjust_batch_size(self, total_time);
    // The two rates have different scope: the time per circuit belongs to this batch, while the
    // circuits per second come from the metrics and cover every batch so far. Dividing by n is
    // possible because an empty batch returned at the top.
    kit::logger().info(
        "Batch complete: {} circuits in {:.0f}ms ({:.0f}ms per circuit, {:.2f} circuits/sec)", n,
        total_time, total_time / n, throughput(self.attr("metrics")));
    co_return results;
}

// ---------------------------------------------------------------------------------------------
// Statistics and report

nb::object performance_stats(nb::handle self) {
    // Builds a new dictionary on every call, from the metrics and from each component's current
    // statistics, so a result that is held on to does not follow later batches.
    nb::object metrics = self.attr("metrics");
    nb::dict out;
    out["total_circuits"] = metrics.attr("total_circuits");
    out["total_batches"] = metrics.attr("total_batches");
    out["total_time_s"] = nb::steal(kit::check(PyNumber_TrueDivide(
        nb::object(metrics.attr("total_time_ms")).ptr(), nb::float_(1000.0).ptr())));
    out["avg_batch_time_ms"] = avg_batch_time(metrics);
    out["throughput_circuits_per_sec"] = throughput(metrics);
    nb::dict features;
    features["batch_api"] = self.attr("use_batch_api");
    features["native_gates"] = self.attr("use_native_gates");
    features["smart_caching"] = self.attr("use_smart_caching");
    features["adaptive_batch_sizing"] = self.attr("adaptive_batch_sizing");
    out["features_enabled"] = features;
    // A component that was not created gives None, not an empty dictionary; log_report relies on
    // that to leave its section out.
    auto component = [&](const char *attr) {
        nb::object c = self.attr(attr);
        return c.is_none() ? nb::object(nb::none()) : nb::object(c.attr("get_stats")());
    };
    out["umbrast"] = component("umbrast");
    out["native_compiler"] = component("native_compiler");
    out["batch_client"] = component("batch_client");
    return out;
}

// The type test must come first, because PyDict_GET_SIZE does not check that it was given a
// dictionary. None and other types simply count as empty.
bool non_empty_dict(nb::handle v) { return PyDict_Check(v.ptr()) && PyDict_GET_SIZE(v.ptr()) > 0; }

void log_report(nb::handle self) {
    // Goes through the Python method, so an override of get_performance_stats also changes the
    // report. Every key read below must then be present, or item() raises KeyError partway through
    // the report.
    nb::object stats = self.attr("get_performance_stats")();
    auto &log = kit::logger();
    const std::string rule(72, '=');
    // The text is passed as an argument, not as the format string, so that braces in it are not
    // taken for placeholders.
    auto line = [&](const std::string &text) { log.info("{}", text); };
    line(rule);
    line("CIRCUIT BATCH MANAGER V3.4 - PERFORMANCE REPORT");
    line(rule);
    line("Execution Summary:");
    line(kit::format("  Total Circuits: {}", item(stats, "total_circuits")));
    line(kit::format("  Total Batches: {}", item(stats, "total_batches")));
    line(kit::format("  Total Time: {:.1f}s", item(stats, "total_time_s")));
    line(kit::format("  Avg Batch Time: {:.0f}ms", item(stats, "avg_batch_time_ms")));
    line(kit::format("  Avg Throughput: {:.2f} circuits/sec",
                     item(stats, "throughput_circuits_per_sec")));
    line("Features Enabled:");
    nb::object features = item(stats, "features_enabled");
    for (nb::handle key : features) {
        // Turns the key into a label: "native_gates" becomes "Native Gates".
        nb::object label = nb::str(key).attr("replace")("_", " ").attr("title")();
        nb::object value = nb::steal(kit::check(PyObject_GetItem(features.ptr(), key.ptr())));
        line(kit::format("  {}: {}", label, kit::truthy(value) ? "True" : "False"));
    }
    nb::object cache = item(stats, "umbrast");
    if (non_empty_dict(cache)) {
        line("Circuit Cache:");
        // The % format multiplies by 100, so the cache must report a fraction: 0.25 prints as
        // 25.0%. The compiler's reduction further down is printed as it is with a percent sign
        // after it, so it must already be a percentage.
        line(kit::format("  Template Hit Rate: {:.1%}", item(cache, "template_hit_rate")));
        line(kit::format("  Bound Hit Rate: {:.1%}", item(cache, "bound_hit_rate")));
        line(kit::format("  Time Saved: {:.0f}ms", item(cache, "total_time_saved_ms")));
    }
    nb::object compiler = item(stats, "native_compiler");
    if (non_empty_dict(compiler)) {
        line("Native Gate Compiler:");
        line(kit::format("  Gates Compiled: {}", item(compiler, "total_gates_compiled")));
        line(kit::format("  Gate Reduction: {:.1f}%", item(compiler, "avg_reduction_pct")));
    }
    nb::object client = item(stats, "batch_client");
    if (non_empty_dict(client)) {
        line("Batch Client:");
        line(kit::format("  API Calls: {}", item(client, "total_api_calls")));
        line(kit::format("  Circuits Submitted: {}", item(client, "total_circuits_submitted")));
        line(kit::format("  Avg Circuits/Call: {:.1f}", item(client, "avg_circuits_per_call")));
    }
    line(rule);
}

// ---------------------------------------------------------------------------------------------
// Demonstration

nb::dict sample_circuit() {
    // Builds new dictionaries on each call, so the twenty circuits of the demonstration share no
    // gates and changing one leaves the others alone.
    nb::list gates;
    nb::dict h, ry, cnot, rz;
    h["gate"] = "h";
    h["target"] = 0;
    ry["gate"] = "ry";
    ry["target"] = 1;
    ry["rotation"] = 0.5;
    cnot["gate"] = "cnot";
    cnot["control"] = 0;
    cnot["target"] = 1;
    rz["gate"] = "rz";
    rz["target"] = 2;
    rz["rotation"] = 1.2;
    gates.append(h);
    gates.append(ry);
    gates.append(cnot);
    gates.append(rz);
    nb::dict circuit;
    // The gates touch qubits 0 to 2 only; the fourth qubit is declared and stays idle.
    circuit["qubits"] = 4;
    circuit["circuit"] = gates;
    return circuit;
}

kit::Coro example_v3_4_execution() {
    nb::list circuits;
    for (int i = 0; i < 20; ++i)
        circuits.append(sample_circuit());
    // The key comes from the environment; the placeholder only shows where a key goes.
    nb::object key =
        kit::import_cached("os", "environ").attr("get")("IONQ_API_KEY", placeholder_key);
    nb::object manager = kit::this_module().attr("CircuitBatchManagerV34")(
        "api_key"_a = key, "use_batch_api"_a = true, "use_native_gates"_a = true,
        "use_smart_caching"_a = true, "adaptive_batch_sizing"_a = false);
    // Entered by hand, as `async with` would do it. It stands before the try, so a failing
    // __aenter__ is not followed by __aexit__, just as in Python.
    nb::object entered = co_await manager.attr("__aenter__")();
    nb::object failure;
    try {
        double start = kit::wall_clock();
        nb::object results = co_await entered.attr("execute_batch")(circuits, "shots"_a = 1000);
        double elapsed = kit::wall_clock() - start;
        auto &log = kit::logger();
        log.info("Completed {} circuits in {:.1f}s", nb::len(results), elapsed);
        log.info("Expected v3.3.1 time: ~35s");
        log.info("v3.4 time: {:.1f}s", elapsed);
        // The comparison uses the fixed figure of 35 seconds, not a measurement: a run of 7
        // seconds logs 5.0x. The test avoids dividing by an elapsed time of zero.
        log.info("Speedup: {:.1f}x",
                 elapsed > 0 ? 35.0 / elapsed : std::numeric_limits<double>::infinity());
        entered.attr("log_performance_report")();
    } catch (nb::python_error &e) {
        // Kept for after the handler, because __aexit__ has to be awaited and co_await is not
        // allowed in a catch block.
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
        nb::object type = nb::borrow((PyObject *) Py_TYPE(failure.ptr()));
        // Returns a new reference, or null when the exception has no traceback; null is replaced
        // by None, which is what __aexit__ expects in that case.
        nb::object tb = nb::steal(PyException_GetTraceback(failure.ptr()));
        if (!tb.is_valid())
            tb = nb::none();
        // The result is ignored and the failure is raised again, so unlike in `async with` a true
        // return value would not suppress it.
        co_await entered.attr("__aexit__")(type, failure, tb);
        rethrow(failure);
    }
    co_await entered.attr("__aexit__")(nb::none(), nb::none(), nb::none());
    co_return nb::none();
}

/// The program entry. When nothing handles this module's records (a bare console script),
/// its info lines go to stderr while the demonstration runs; logging is left as it was.
void run_main() {
    nb::object logger = nb::borrow(kit::logger().handle());
    nb::object added, level;
    // hasHandlers also looks at the parent loggers, so a program that set up the root logger gets
    // no second handler and no doubled lines.
    if (!kit::truthy(logger.attr("hasHandlers")())) {
        added = kit::import_cached("logging", "StreamHandler")();
        added.attr("setFormatter")(kit::import_cached("logging", "Formatter")("%(message)s"));
        // The level has to be read before setLevel overwrites it; the guard below puts this value
        // back.
        level = logger.attr("level");
        logger.attr("setLevel")(kit::import_cached("logging", "INFO"));
        logger.attr("addHandler")(added);
    }
    // A destructor does the undoing so that it happens both on a normal return and when
    // asyncio.run raises.
    struct Restore {
        nb::object logger, added, level;
        ~Restore() {
            // `added` is set only when the logger was changed, so it also tells whether there is
            // anything to undo.
            if (!added.is_valid())
                return;
            // The destructor may run while a Python error is pending, and calling into Python with
            // the error indicator set is not allowed. The error is put aside and restored at the
            // end.
            PyObject *saved = kit::fetch_exception();
            try {
                logger.attr("removeHandler")(added);
                logger.attr("setLevel")(level);
            } catch (nb::python_error &e) {
                // An exception leaving a destructor would terminate the process, so a failure here
                // is reported as unraisable instead.
                e.discard_as_unraisable("restoring the logger");
            }
            if (saved)
                kit::restore_exception(saved);
        }
    } restore{logger, added, level};
    // Looked up through the module, after the guard is in place, so that all lines of the
    // demonstration reach the temporary handler.
    nb::object coro = kit::this_module().attr("example_v3_4_execution")();
    kit::import_cached("asyncio", "run")(coro);
}

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "The native-gate circuit batch manager over the concurrent IonQ REST client.";
    // These names become attributes of this module. __init__ looks up the compiler, cache and
    // metrics classes through the module, so replacing those attributes changes what new managers
    // use; the client class is taken from its own module instead.
    for (const char *name : {"BatchJobResult", "IonQConcurrentClient", "JobStatus"})
        m.attr(name) = dovrik(name);
    m.attr("IonQNativeGateCompiler") = mervish("IonQNativeGateCompiler");
    // The result is not used. The lookup is made here so that a missing name shows up on import
    // and not in the middle of the first batch.
    mervish("to_ionq_input");
    m.attr("SmartCircuitCache") = kit::import_cached("lumenor.ml.sorvik", "SmartCircuitCache");
    kit::logger().handle();

    // One zero object serves many fields and instances; that works because Python numbers are
    // immutable, and add_to stores a new object rather than changing the old one.
    nb::object zero = nb::int_(0), zero_ms = nb::float_(0.0);
    nb::handle int_t = kit::import_cached("builtins", "int"),
               float_t = kit::import_cached("builtins", "float");
    kit::RecordBuilder metrics(m, "PerformanceMetrics");
    metrics.doc("Counters of a circuit batch manager; all zero by default.");
    for (const char *name : {"total_circuits", "total_batches"})
        metrics.field_default(name, kit::Kind::any, zero, int_t);
    for (const char *name : {"circuit_prep_time_ms", "compilation_time_ms", "submission_time_ms",
                             "execution_time_ms", "total_time_ms"})
        metrics.field_default(name, kit::Kind::any, zero_ms, float_t);
    for (const char *name : {"cache_hits", "cache_misses", "gates_compiled", "gates_reduced",
                             "api_calls_made", "api_calls_saved"})
        metrics.field_default(name, kit::Kind::any, zero, int_t);
    metrics.def(
        "get_throughput", [](nb::handle self) { return throughput(self); }, kit::plain,
        "Circuits per second over the summed batch times; 0.0 before any batch.");
    metrics.def(
        "get_avg_batch_time_ms", [](nb::handle self) { return avg_batch_time(self); }, kit::plain,
        "The mean batch time in milliseconds; 0.0 before any batch.");
    metrics.finish();

    using Self = nb::handle;
    kit::ClassBuilder(m, "CircuitBatchManagerV34")
        .doc("Compiles gate-dictionary circuits to IonQ native gates and runs each as its own IonQ "
             "job, "
             "all submitted and polled at once.\n\n"
             "    async with CircuitBatchManagerV34(api_key) as manager:\n"
             "        results = await manager.execute_batch(circuits, shots=1000)\n"
             "        manager.log_performance_report()\n\n"
             "A batch is run whole; get_recommended_batch_size() says how large the next ones "
             "should be.")
        .def("__init__",
             [](Self self, kit::Str<"api_key"> api_key,
                kit::Bool<"use_batch_api", true> use_batch_api,
                kit::Bool<"use_native_gates", true> use_native_gates,
                kit::Bool<"use_smart_caching", true> use_smart_caching,
                kit::Bool<"adaptive_batch_sizing", false> adaptive,
                kit::Int<"connection_pool_size", 5> pool, kit::Int<"max_batch_size", 50> max_batch,
                kit::Str<"target", "simulator"_fs> target) {
                 // Checked before any attribute is set. A limit below 1 would also pull down the
                 // lower bound in adjust_batch_size, which takes the smaller of 10 and the limit.
                 if (max_batch.clamped() < 1)
                     kit::raise_value_error("max_batch_size must be at least 1, got " +
                                            kit::str(max_batch.object));
                 nb::setattr(self, "api_key", api_key.object);
                 nb::setattr(self, "use_batch_api", nb::bool_(use_batch_api.value));
                 nb::setattr(self, "use_native_gates", nb::bool_(use_native_gates.value));
                 nb::setattr(self, "use_smart_caching", nb::bool_(use_smart_caching.value));
                 nb::setattr(self, "adaptive_batch_sizing", nb::bool_(adaptive.value));
                 nb::setattr(self, "max_batch_size", max_batch.object);
                 nb::setattr(self, "target", target.object);
                 // All three components start as None so that the attributes exist even when a
                 // feature is off; the other methods test for None instead of for a missing
                 // attribute.
                 nb::setattr(self, "batch_client", nb::none());
                 nb::setattr(self, "native_compiler", nb::none());
                 nb::setattr(self, "umbrast", nb::none());
                 if (use_batch_api.value)
                     nb::setattr(self, "batch_client",
                                 dovrik("IonQConcurrentClient")("api_key"_a = api_key.object,
                                                                "max_connections"_a = pool.object));
                 if (use_native_gates.value)
                     nb::setattr(self, "native_compiler",
                                 kit::this_module().attr("IonQNativeGateCompiler")(
                                     "optimize_depth"_a = true, "optimize_fidelity"_a = true));
                 if (use_smart_caching.value)
                     nb::setattr(self, "umbrast",
                                 kit::this_module().attr("SmartCircuitCache")(
                                     "max_templates"_a = 100, "max_bound_circuits"_a = 1000));
                 nb::setattr(self, "metrics", kit::this_module().attr("PerformanceMetrics")());
                 // Sizing starts at the limit, so the first change can only be downwards: with a
                 // limit of 50, slow batches give 45, then 40, and fast ones can bring it back up
                 // to 50.
                 nb::setattr(self, "current_batch_size", max_batch.object);
                 nb::setattr(self, "batch_history", nb::list());
             })
        .def("__repr__",
             [](Self self) {
                 // The key stays out of the text form.
                 return "CircuitBatchManagerV34(target=" + kit::repr(self.attr("target")) +
                        ", max_batch_size=" + kit::repr(self.attr("max_batch_size")) + ")";
             })
        .def(
            "__aenter__",
            [](Self self) {
                // The inner lambda captures nothing and takes self as an owning parameter, which
                // is copied into the coroutine frame. A capture would live in the lambda object,
                // which is gone by the time the coroutine resumes.
                return [](nb::object self) -> kit::Coro {
                    nb::object client = self.attr("batch_client");
                    if (!client.is_none())
                        co_await client.attr("__aenter__")();
                    // The manager itself is returned, not the client, so `async with ... as
                    // manager` binds the right object.
                    co_return self;
                }(nb::borrow(self));
            },
            kit::coroutine)
        .def(
            "__aexit__",
            [](Self self, kit::Any<"exc_type"> t, kit::Any<"exc_val"> v, kit::Any<"exc_tb"> tb) {
                return [](nb::object self, nb::object t, nb::object v, nb::object tb) -> kit::Coro {
                    nb::object client = self.attr("batch_client");
                    if (!client.is_none())
                        co_await client.attr("__aexit__")(t, v, tb);
                    // Returning None lets an exception from the `async with` body go on, whatever
                    // the client's own __aexit__ returned.
                    co_return nb::none();
                }(nb::borrow(self), t.object, v.object, tb.object);
            },
            kit::coroutine)
        .def(
            "execute_batch",
            [](Self self, kit::List<"circuits"> circuits, kit::Int<"shots", 1000> shots,
               kit::Any<"compile_to_native", kit::none> compile,
               kit::Str<"name_prefix", "batch"_fs> prefix) {
                // Only a real bool or None is accepted, so 0, 1 or a string is refused here
                // instead of being read as true or false later.
                if (!compile.is_none() && !PyBool_Check(compile.object.ptr()))
                    kit::raise_argument_type("compile_to_native", "bool", compile.object);
                return execute_batch(nb::borrow(self), circuits.get(), shots.object, compile.object,
                                     prefix.object);
            },
            kit::coroutine,
            "Compiles (unless told not to), submits and polls every circuit; one result dictionary "
            "per "
            "circuit, in circuit order.")
        .def(
            "_compile_circuits_to_native",
            [](Self self, kit::List<"circuits"> circuits) {
                return compile_circuits(self, circuits.get());
            },
            kit::plain,
            "The circuits compiled to native gates (the same list when there is no compiler).")
        .def(
            "_submit_sequential",
            [](Self, kit::List<"circuits">, kit::Int<"shots">, kit::Str<"name_prefix">) {
                // The co_return is never reached, but the keyword is what makes this lambda a
                // coroutine. The error is thus raised from the coroutine's body, as it would be
                // for a working submission.
                return []() -> kit::Coro {
                    sequential_submission();
                    co_return nb::none();
                }();
            },
            kit::coroutine)
        .def(
            "_poll_sequential",
            [](Self, kit::List<"job_ids">) {
                return []() -> kit::Coro {
                    sequential_polling();
                    co_return nb::none();
                }();
            },
            kit::coroutine)
        .def(
            "_convert_batch_results",
            [](Self, kit::List<"batch_results"> records) { return convert_results(records.get()); },
            kit::plain, "One result dictionary per BatchJobResult, in order.")
        .def(
            "_update_metrics",
            [](Self self, kit::Int<"n_circuits"> n, kit::Float<"prep_time"> prep,
               kit::Float<"submit_time"> submit, kit::Float<"poll_time"> poll,
               kit::Float<"total_time"> total) {
                update_metrics(self, n.object, prep, submit, poll, total);
            },
            kit::plain)
        .def(
            "_adjust_batch_size",
            [](Self self, kit::Float<"batch_time_ms"> t, kit::Int<"n_circuits">) {
                adjust_batch_size(self, t);
            },
            kit::plain)
        .def(
            "get_performance_stats", [](Self self) { return performance_stats(self); }, kit::plain,
            "Totals, throughput, enabled features and each component's own statistics.")
        .def(
            "log_performance_report", [](Self self) { log_report(self); }, kit::plain,
            "Logs the performance report at info level, line by line.")
        .def(
            "print_performance_report",
            [](Self self) {
                kit::logger().warning("print_performance_report() is deprecated, use "
                                      "log_performance_report() instead");
                // Called through the Python attribute, so a subclass that overrides
                // log_performance_report gets its own report from the old name too.
                self.attr("log_performance_report")();
            },
            kit::plain, "Deprecated: log_performance_report().")
        .def(
            "get_recommended_batch_size",
            [](Self self) -> nb::object {
                // Only a recommendation: execute_batch does not split its list, so the caller has
                // to cut its circuits to this size. With adaptive sizing off, batches leave
                // current_batch_size alone and the fixed limit is returned.
                return kit::truthy(self.attr("adaptive_batch_sizing"))
                           ? self.attr("current_batch_size")
                           : self.attr("max_batch_size");
            },
            kit::plain, "The adaptive batch size when adaptive sizing is on, else max_batch_size.")
        .finish();

    kit::def(
        m, "example_v3_4_execution", [] { return example_v3_4_execution(); }, kit::coroutine,
        "Runs twenty sample circuits through a manager (key from IONQ_API_KEY) and logs the timing "
        "and the performance report.");
    // asyncio.run refuses to start inside a running event loop, so asynchronous callers should
    // await example_v3_4_execution() instead.
    kit::def(
        m, "main", [] { run_main(); }, kit::plain,
        "Runs example_v3_4_execution() on a new event loop (asyncio.run); its lines go to stderr "
        "when no logging is set up.");
}
