// The multi-backend orchestrator: one batch of circuits spread round-robin over the enabled
// backends, the partitions run concurrently on the caller's event loop, a failed partition
// retried on the next backend, and per-backend statistics of every run.
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {

// Both records are assigned in the module body at the bottom, so fresh_stats and the exact-type
// test in update_stats depend on that having run first.
kit::Record backend_config;
kit::Record backend_stats;

nb::handle asyncio(const char *name) { return kit::import_cached("asyncio", name); }

// Takes a counted reference to the exception object, so it can outlive the catch block that holds
// e. The coroutines below rely on this because co_await is not allowed inside a handler.
nb::object exception_of(const nb::python_error &e) { return nb::borrow(e.value()); }

// Hands restore_exception a reference of its own, leaving the caller's handle untouched. The
// nb::python_error constructor then picks up the pending Python error, so the same exception
// object travels on.
[[noreturn]] void rethrow(nb::handle exc) {
    kit::restore_exception(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

std::string error_text(nb::handle exc) {
    nb::object text = nb::steal(PyObject_Str(exc.ptr()));
    // An exception's __str__ is Python code and can itself raise. That second error is cleared and
    // replaced by a fixed text, so logging a failure does not hide the failure being logged.
    if (!text.is_valid()) {
        PyErr_Clear();
        return "<unprintable exception>";
    }
    return nb::cast<std::string>(text);
}

// The explicit length keeps text that contains a NUL character whole.
nb::str text(const std::string &s) { return nb::str(s.c_str(), s.size()); }

// ---------------------------------------------------------------------------------------------
// Statistics

void stats_update(nb::handle self, double time_ms, bool success) {
    // One call adds one to total_circuits, whatever the size of the partition. execute_on_backend
    // calls once per partition with the time per circuit, so 4 circuits in 200 ms add 1 here and
    // 50.0 to total_time_ms. The new total is stored first because both the average and the
    // failure share divide by it.
    nb::object total = nb::steal(
        kit::check(PyNumber_Add(LUMENOR_GET(self, "total_circuits").ptr(), nb::int_(1).ptr())));
    LUMENOR_SET(self, "total_circuits", total);
    nb::object time = nb::steal(kit::check(
        PyNumber_Add(LUMENOR_GET(self, "total_time_ms").ptr(), nb::float_(time_ms).ptr())));
    LUMENOR_SET(self, "total_time_ms", time);
    LUMENOR_SET(self, "average_time_ms",
                nb::steal(kit::check(PyNumber_TrueDivide(time.ptr(), total.ptr()))));
    LUMENOR_SET(self, "last_used", nb::float_(kit::wall_clock()));
    if (!success) {
        nb::object failures = nb::steal(
            kit::check(PyNumber_Add(LUMENOR_GET(self, "failures").ptr(), nb::int_(1).ptr())));
        LUMENOR_SET(self, "failures", failures);
        nb::object share = nb::steal(kit::check(PyNumber_TrueDivide(failures.ptr(), total.ptr())));
        // The share of failures is taken from 1 and held at 0.1 or above: 1 failure in 4 gives
        // 0.75, while 10 in 10 would give 0 and becomes 0.1. A success leaves the stored value as
        // it is until the next failure recomputes it.
        double availability = 1.0 - kit::convert::real(share);
        LUMENOR_SET(self, "availability", nb::float_(availability > 0.1 ? availability : 0.1));
    }
}

nb::object fresh_stats() { return nb::handle(backend_stats.type())(); }

/// The statistics entry of a name; a configuration added after construction gets a fresh one.
nb::object stats_of(nb::handle self, nb::handle name) {
    nb::object map = LUMENOR_GET(self, "backend_stats");
    nb::object entry = nb::steal(PyObject_GetItem(map.ptr(), name.ptr()));
    if (entry.is_valid())
        return entry;
    // Only a missing key leads to a new entry; an error from hashing or comparing the name is
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        kit::raise_current();
    // The KeyError must be cleared before more Python calls are made, since they must not start
    // with an error pending.
    PyErr_Clear();
    // The new entry is stored in the map as well as returned, so later updates for this name
    // accumulate in the same object.
    entry = fresh_stats();
    kit::check(PyObject_SetItem(map.ptr(), name.ptr(), entry.ptr()));
    return entry;
}

void update_stats(nb::handle self, nb::handle name, double time_ms, bool success) {
    nb::object stats = stats_of(self, name);
    // An entry of exactly the record type is updated directly in C++. Anything else, including a
    // subclass, goes through its own Python update method, so an override there takes effect.
    if (Py_TYPE(stats.ptr()) == (PyTypeObject *) backend_stats.type().ptr())
        stats_update(stats, time_ms, success);
    else
        stats.attr("update")(time_ms, nb::bool_(success));
}

nb::dict fresh_stats_map(nb::handle configs) {
    nb::dict stats;
    // Iterates over a tuple copy, because reading a name can run Python code that changes the
    // list. Configurations with equal names end up sharing one entry, as the name is the key.
    nb::object snapshot = nb::steal(kit::check(PySequence_Tuple(configs.ptr())));
    for (nb::handle config : snapshot)
        stats[LUMENOR_GET(config, "name")] = fresh_stats();
    return stats;
}

// ---------------------------------------------------------------------------------------------
// Orchestrator: construction, selection, partitioning

void orchestrator_init(nb::handle self, kit::List<"backends"> backends) {
    nb::list configs = backends.get();
    if (nb::len(configs) == 0)
        kit::raise_value_error("At least one backend must be provided");
    // The names are read and the statistics built before the first field is set, so a
    // configuration without a name raises with nothing stored on self.
    nb::list names;
    nb::object snapshot = nb::steal(kit::check(PySequence_Tuple(configs.ptr())));
    for (nb::handle config : snapshot)
        names.append(LUMENOR_GET(config, "name"));
    nb::dict stats = fresh_stats_map(configs);
    LUMENOR_SET(self, "backends", configs);
    LUMENOR_SET(self, "backend_stats", stats);
    LUMENOR_SET(self, "total_circuits_executed", nb::int_(0));
    LUMENOR_SET(self, "total_time_ms", nb::float_(0.0));
    kit::logger().info("Initialized multi-backend orchestrator with {} backends: {!r}",
                       nb::len(configs), names);
}

// Ranks by sorting tuples of (-priority, -availability, position, config) in ascending order.
// Priority 5 becomes -5 and comes before priority 1; at equal priority, availability 1.0 comes
// before 0.75. Looking up the availability goes through stats_of, which adds an entry for a name
// that has none yet.
nb::object enabled_backends(nb::handle self) {
    nb::list keyed;
    Py_ssize_t i = 0;
    for (nb::handle config : nb::list(LUMENOR_GET(self, "backends"))) {
        if (!kit::truthy(LUMENOR_GET(config, "enabled")))
            continue;
        nb::object priority =
            nb::steal(kit::check(PyNumber_Negative(LUMENOR_GET(config, "priority").ptr())));
        nb::object availability =
            LUMENOR_GET(stats_of(self, LUMENOR_GET(config, "name")), "availability");
        nb::object neg = nb::steal(kit::check(PyNumber_Negative(availability.ptr())));
        // The position is unique, so the comparison is settled before it reaches the
        // configurations, which need not be orderable. It also keeps the configured order among
        // equals.
        keyed.append(nb::make_tuple(priority, neg, i++, config));
    }
    nb::object sorted = kit::import_cached("builtins", "sorted")(keyed);
    nb::list out;
    for (nb::handle entry : sorted)
        out.append(entry[3]);
    return out;
}

// Circuit i goes to partition i % n, so 7 circuits over 3 backends give positions 0,3,6 then 1,4
// then 2,5. There is one list per backend even when it stays empty, and empty ones are always at
// the end. execute_distributed depends on this layout to restore the order.
nb::object partition_circuits(nb::handle, kit::List<"circuits"> circuits,
                              kit::List<"backends"> backends) {
    nb::list configs = nb::list(backends.object);  // a snapshot: reading a name may run Python code
    size_t n = nb::len(configs);
    nb::list parts;
    for (size_t k = 0; k < n; ++k)
        parts.append(nb::list());
    nb::list items = circuits.get();
    size_t count = nb::len(items);
    // Stops before the modulo below, where a zero divisor would be undefined behaviour in C++. No
    // circuits and no backends together simply give an empty list.
    if (n == 0 && count > 0)
        kit::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
    for (size_t i = 0; i < count; ++i)
        nb::borrow<nb::list>(parts[i % n]).append(items[i]);
    // The summary reads every backend's name and builds a string, so that work is done only when
    // debug output is on.
    if (kit::logger().enabled(kit::Logger::debug_level)) {
        std::string summary;
        for (size_t k = 0; k < n; ++k)
            summary += (k ? ", " : "") + std::to_string(nb::len(nb::object(parts[k]))) + " to " +
                       kit::str(LUMENOR_GET(configs[k], "name"));
        kit::logger().debug("Partitioned {} circuits: {}", count, text(summary));
    }
    return parts;
}

// ---------------------------------------------------------------------------------------------
// Execution

/// Awaits an asynchronous batch operation; runs any other in a worker thread, so that the
/// event loop goes on while it works, and awaits what it returns when that is awaitable.
kit::Coro run_batch(nb::object batch, nb::object circuits, nb::object shots) {
    // The test looks at the function before it is called, since calling a blocking one here would
    // stall the loop. A plain function that returns a coroutine counts as not asynchronous: the
    // worker thread creates the coroutine and the loop then runs it.
    bool is_async = kit::truthy(asyncio("iscoroutinefunction")(batch));
    nb::object result;
    if (is_async)
        result = co_await batch(circuits, shots);
    else {
        result = co_await asyncio("to_thread")(batch, circuits, shots);
        if (kit::truthy(kit::import_cached("inspect", "isawaitable")(result)))
            result = co_await result;
    }
    co_return result;
}

/// Runs every circuit at once; on the first error the other runs are cancelled and awaited
/// before the error is raised.
kit::Coro run_each(nb::object backend, nb::list circuits, nb::object shots) {
    nb::list tasks;
    nb::object failure;
    // Starting the tasks is inside the try because a later circuit can fail after earlier ones are
    // already running; those must still be cancelled below.
    try {
        nb::object run = backend.attr("execute_circuit");
        nb::object loop = asyncio("get_running_loop")();
        nb::object create = loop.attr("create_task");
        nb::handle is_coroutine = asyncio("iscoroutine");
        nb::handle ensure = asyncio("ensure_future");
        // A copy, since execute_circuit is called inside the loop and may run code that changes
        // the list.
        nb::object snapshot = nb::steal(kit::check(PySequence_Tuple(circuits.ptr())));
        for (nb::handle c : snapshot) {
            nb::object op = run(c, shots);
            // Coroutines become tasks of the running loop; other awaitables go through
            // ensure_future, which refuses what cannot be awaited.
            bool coroutine = kit::truthy(is_coroutine(op));
            tasks.append(coroutine ? create(op) : ensure(op));
        }
    } catch (nb::python_error &e) {
        failure = exception_of(e);
    }
    if (!failure.is_valid()) {
        if (nb::len(tasks) == 0)
            co_return nb::list();
        try {
            nb::object all = nb::steal(kit::check(PyList_AsTuple(tasks.ptr())));
            // gather returns results in the order of its arguments, not of completion, so result i
            // belongs to circuit i.
            nb::object results = co_await asyncio("gather")(*all);
            co_return nb::list(results);
        } catch (nb::python_error &e) {
            failure = exception_of(e);  // the first error, or a cancellation of this run
        }
    }
    // gather leaves the remaining tasks running when one of them fails, so they are cancelled
    // here. Cancelling a finished task does nothing.
    for (nb::handle t : tasks)
        t.attr("cancel")();
    if (nb::len(tasks) > 0) {
        nb::object gathered = nb::steal(kit::check(PyList_AsTuple(tasks.ptr())));
        nb::object outcomes;
        // With return_exceptions the cancellations come back as values, and the await lasts until
        // the tasks have ended. An error from this second wait is dropped so that the first
        // failure remains the one raised.
        try {
            outcomes = co_await asyncio("gather")(*gathered, "return_exceptions"_a = true);
        } catch (nb::python_error &) {
        }
    }
    rethrow(failure);
}

kit::Coro backend_execute_batch(nb::object backend, nb::list circuits, nb::object shots) {
    // A backend's own batch operation is preferred; without one, the circuits are run singly
    // through execute_circuit.
    nb::object batch = kit::optional_attr(backend, "execute_batch");
    if (!batch.is_valid()) {
        nb::object results = co_await kit::to_object(run_each(backend, circuits, shots));
        co_return results;
    }
    nb::object results = co_await kit::to_object(run_batch(batch, circuits, shots));
    co_return results;
}

// Runs one partition, records it in the statistics as a success or a failure, and raises the
// failure again for the caller to act on. execute_distributed receives it as a gather outcome,
// execute_with_fallback in its catch block.
kit::Coro execute_on_backend(nb::object self, nb::object backend, nb::list circuits,
                             nb::object shots, nb::object name, nb::object partition_idx) {
    size_t n = nb::len(circuits);
    // An empty partition does not reach the backend or the statistics, and n can safely be a
    // divisor below.
    if (n == 0)
        co_return nb::list();
    double start = kit::wall_clock();
    kit::logger().debug("Executing {} circuits on {} (partition {})", n, name, partition_idx);
    nb::object results, failure;
    try {
        results = co_await self.attr("_backend_execute_batch")(backend, circuits, shots);
        // Callers match results to circuits by position, so a wrong count is raised inside the try
        // and handled like any other backend error, instead of shifting results onto the wrong
        // circuits.
        Py_ssize_t m = kit::py_len(results);
        if ((size_t) m != n)
            kit::raise_runtime_error("Backend " + kit::str(name) + " returned " +
                                     std::to_string(m) + " results for " + std::to_string(n) +
                                     " circuits");
    } catch (nb::python_error &e) {
        // Errors that is_ordinary rejects leave at once, without being counted against the
        // backend.
        if (!kit::is_ordinary(e))
            throw;
        failure = exception_of(e);
    }
    double elapsed = (kit::wall_clock() - start) * 1000.0;
    if (failure.is_valid()) {
        update_stats(self, name, elapsed / (double) n, false);
        kit::logger().error("Backend {} failed after {:.2f}ms: {}", name, elapsed,
                            text(error_text(failure)));
        rethrow(failure);
    }
    update_stats(self, name, elapsed / (double) n, true);
    kit::logger().debug("Backend {} completed {} circuits in {:.2f}ms", name, n, elapsed);
    co_return results;
}

kit::Coro execute_with_fallback(nb::object self, nb::list circuits, nb::object shots,
                                nb::object failed) {
    // The ranking is fetched anew, so it already reflects the failure just recorded for this
    // backend.
    nb::object candidates = self.attr("_get_enabled_backends")();
    nb::object failed_name = LUMENOR_GET(failed, "name");
    size_t n = nb::len(circuits);
    for (nb::handle config : nb::list(candidates)) {
        nb::object name = LUMENOR_GET(config, "name");
        // Every configuration sharing the failed name is skipped, not just the failed object. The
        // enabled flag is read again because earlier attempts were awaited, and a backend may have
        // been switched off meanwhile.
        if (kit::check(PyObject_RichCompareBool(name.ptr(), failed_name.ptr(), Py_EQ)) ||
            !kit::truthy(LUMENOR_GET(config, "enabled")))
            continue;
        kit::logger().info("Retrying {} circuits on fallback backend {}", n, name);
        nb::object failure, results;
        try {
            // A retry goes through the same method as a first run and so updates the statistics
            // too. The index -1 marks it in the log as belonging to no partition.
            results = co_await self.attr("_execute_on_backend")(LUMENOR_GET(config, "backend"),
                                                                circuits, shots, name, -1);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            failure = exception_of(e);
        }
        if (!failure.is_valid())
            co_return results;
        kit::logger().error("Fallback backend {} also failed: {}", name, text(error_text(failure)));
    }
    // Reached when each candidate has failed, and also when there was no other enabled backend to
    // try.
    kit::raise_runtime_error("All backends failed to execute " + std::to_string(n) + " circuits");
}

kit::Coro execute_distributed(nb::object self, nb::list circuits, nb::object shots,
                              bool preserve_order) {
    double start = kit::wall_clock();
    size_t n_circuits = nb::len(circuits);
    // An empty batch returns before the backend check, so it succeeds even with nothing enabled.
    // It also keeps the per-circuit time at the end from dividing by zero.
    if (n_circuits == 0)
        co_return nb::list();
    // The circuits as given: the partitioning and the runs are Python code that may change
    // the caller's list before the results are put back in its order.
    nb::list given = nb::steal<nb::list>(kit::check(PySequence_List(circuits.ptr())));
    kit::logger().info("Distributing {} circuits across {} backends (shots={})", n_circuits,
                       nb::len(LUMENOR_GET(self, "backends")), shots);
    nb::list enabled(self.attr("_get_enabled_backends")());
    if (nb::len(enabled) == 0)
        kit::raise_runtime_error("No enabled backends available");
    nb::list partitions(self.attr("_partition_circuits")(circuits, enabled));
    // An overridden partitioning may return more parts than there are backends; this is refused
    // before any run is created. Fewer parts are accepted and leave the last backends idle.
    if (nb::len(partitions) > nb::len(enabled))
        kit::raise(PyExc_IndexError, "list index out of range");
    nb::list runs;
    for (size_t k = 0; k < nb::len(partitions); ++k) {
        nb::object part = partitions[k];
        // Round-robin puts empty partitions last, so skipping them keeps outcome i aligned with
        // partition i and enabled[i]. For example, 2 circuits over 3 backends have sizes 1, 1, 0
        // and give two runs.
        if (nb::len(part) == 0)
            continue;
        nb::object config = enabled[k];
        runs.append(self.attr("_execute_on_backend")(LUMENOR_GET(config, "backend"), part, shots,
                                                     LUMENOR_GET(config, "name"), k));
    }
    nb::object run_tuple = nb::steal(kit::check(PyList_AsTuple(runs.ptr())));
    // Failures are returned as values, so one failing partition does not cut short the wait for
    // the others, and outcomes keep the order of the runs.
    nb::list outcomes(co_await asyncio("gather")(*run_tuple, "return_exceptions"_a = true));
    std::vector<nb::object> blocks;
    for (size_t i = 0; i < nb::len(outcomes); ++i) {
        nb::object outcome = outcomes[i];
        if (PyExceptionInstance_Check(outcome.ptr())) {
            // Exceptions outside Python's Exception class, such as asyncio.CancelledError, end the
            // whole call instead of being retried elsewhere.
            if (!PyObject_IsInstance(outcome.ptr(), PyExc_Exception))
                rethrow(outcome);
            nb::object config = enabled[i];
            kit::logger().error("Backend {} failed: {}", LUMENOR_GET(config, "name"),
                                text(error_text(outcome)));
            // Fallbacks run one after another, once all first runs have ended. If one raises, the
            // call fails and the totals below stay unchanged.
            nb::object results =
                co_await self.attr("_execute_with_fallback")(partitions[i], shots, config);
            blocks.push_back(nb::list(results));
        } else
            blocks.push_back(nb::list(outcome));
    }
    nb::list all_results;
    size_t total = 0;
    for (auto &b : blocks)
        total += nb::len(b);
    size_t n = nb::len(partitions);
    // Partition k holds the circuits at positions k, k + n, k + 2n, ...: with one result per
    // circuit in every block, result j of block k belongs at position k + j n. Partitions made
    // otherwise (by a subclass) keep their blocks.
    bool one_per_circuit = total == n_circuits;
    for (size_t k = 0; k < blocks.size() && one_per_circuit; ++k) {
        nb::object part = partitions[k];
        size_t size = nb::len(blocks[k]);
        // The formula gives the size of round-robin partition k, rounding up: 7 circuits over 3
        // partitions give 9/3 = 3, 8/3 = 2 and 7/3 = 2. Both the block and its partition must have
        // that size.
        one_per_circuit =
            k < n && size == (n_circuits - k + n - 1) / n && (size_t) nb::len(part) == size;
        // Sizes alone do not prove the layout, so each circuit is compared by identity with the
        // one expected at its position. Contiguous parts 0,1,2 and 3,4 and 5,6 have the right
        // sizes but fail at k = 0, j = 1, where circuit 3 is expected.
        for (size_t j = 0; j < size && one_per_circuit; ++j)
            one_per_circuit =
                k + j * n < (size_t) nb::len(given) &&
                nb::object(part[nb::int_(j)]).ptr() == PyList_GET_ITEM(given.ptr(), k + j * n);
    }
    if (preserve_order && one_per_circuit) {
        // The checks above guarantee that every slot is filled exactly once. With n = 3, result 1
        // of block 1 goes to position 1 + 1 * 3 = 4.
        std::vector<nb::object> ordered(n_circuits);
        for (size_t k = 0; k < blocks.size(); ++k)
            for (size_t j = 0; j < nb::len(blocks[k]); ++j)
                ordered[k + j * n] = blocks[k][j];
        for (auto &r : ordered)
            all_results.append(r);
    } else {
        // Results are joined block by block, so 7 circuits over 3 backends come back as
        // 0,3,6,1,4,2,5.
        for (auto &b : blocks)
            for (nb::handle r : b)
                all_results.append(r);
    }
    double elapsed = (kit::wall_clock() - start) * 1000.0;
    // The totals are reached only when every partition has results. The time added is the elapsed
    // time of the whole call, fallbacks included, not the sum of the concurrent runs.
    LUMENOR_SET(
        self, "total_circuits_executed",
        nb::steal(kit::check(PyNumber_Add(LUMENOR_GET(self, "total_circuits_executed").ptr(),
                                          nb::int_(n_circuits).ptr()))));
    LUMENOR_SET(self, "total_time_ms",
                nb::steal(kit::check(PyNumber_Add(LUMENOR_GET(self, "total_time_ms").ptr(),
                                                  nb::float_(elapsed).ptr()))));
    kit::logger().info(
        "Distributed execution complete: {} circuits, {:.2f}ms total, {:.2f}ms per circuit",
        n_circuits, elapsed, elapsed / (double) n_circuits);
    // Overridden methods can deliver more results than there are circuits; the surplus at the end
    // is cut off.
    if (nb::len(all_results) > n_circuits)
        co_return nb::steal(
            kit::check(PyList_GetSlice(all_results.ptr(), 0, (Py_ssize_t) n_circuits)));
    co_return all_results;
}

nb::object statistics(nb::handle self) {
    nb::object executed = LUMENOR_GET(self, "total_circuits_executed");
    nb::object time = LUMENOR_GET(self, "total_time_ms");
    nb::dict out;
    out["total_circuits_executed"] = executed;
    out["total_time_ms"] = time;
    // Before the first completed batch the count is 0, and the average is reported as 0.0 instead
    // of dividing.
    out["average_time_per_circuit_ms"] =
        kit::check(PyObject_RichCompareBool(executed.ptr(), nb::int_(0).ptr(), Py_GT))
            ? nb::steal(kit::check(PyNumber_TrueDivide(time.ptr(), executed.ptr())))
            : nb::object(nb::float_(0.0));
    nb::dict backends;
    nb::object items = nb::steal(kit::check(
        PyObject_CallMethod(LUMENOR_GET(self, "backend_stats").ptr(), "items", nullptr)));
    for (nb::handle item : items) {
        nb::object s = item[1];
        nb::dict entry;
        // The values are read as attributes by name, so entries of another type work if they have
        // these four.
        for (const char *key : {"total_circuits", "average_time_ms", "failures", "availability"})
            entry[key] = nb::steal(kit::check(PyObject_GetAttrString(s.ptr(), key)));
        backends[item[0]] = entry;
    }
    out["backends"] = backends;
    return out;
}

void reset_statistics(nb::handle self) {
    // Builds a new map from the current configurations instead of clearing the old one, so names
    // no longer configured disappear and entries a caller still holds keep their values. A run
    // still in progress looks up its entry when it ends and is therefore counted in the new map.
    LUMENOR_SET(self, "backend_stats", fresh_stats_map(LUMENOR_GET(self, "backends")));
    LUMENOR_SET(self, "total_circuits_executed", nb::int_(0));
    LUMENOR_SET(self, "total_time_ms", nb::float_(0.0));
}

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Multi-backend orchestration: partitions of a batch run concurrently with fallback.";
    // Must be set before the BackendConfig record is built, which reads this attribute back as the
    // type of its backend field.
    m.attr("QuantumBackend") = kit::import_cached("lumenor.backends.korvain", "QuantumBackend");
    m.attr("ExecutionResult") = kit::import_cached("lumenor.backends.korvain", "ExecutionResult");
    kit::logger();

    nb::handle int_t = kit::import_cached("builtins", "int"),
               float_t = kit::import_cached("builtins", "float"),
               bool_t = kit::import_cached("builtins", "bool"),
               str_t = kit::import_cached("builtins", "str");
    backend_config = kit::RecordBuilder(m, "BackendConfig")
                         .doc("Configuration for a backend.")
                         .field("backend", kit::Kind::any, kit::Default::required, nb::handle(),
                                m.attr("QuantumBackend"))
                         .field("name", kit::Kind::any, kit::Default::required, nb::handle(), str_t)
                         .field_default("priority", kit::Kind::any, nb::int_(0), int_t)
                         .field_default("max_circuits", kit::Kind::any, nb::int_(100), int_t)
                         .field_default("enabled", kit::Kind::any, nb::bool_(true), bool_t)
                         .finish();

    // An availability of 1.0 by default ranks an unused backend level with one that has not
    // failed. The update method shares stats_update with the direct path in update_stats, so both
    // keep the same arithmetic.
    backend_stats =
        kit::RecordBuilder(m, "BackendStats")
            .doc("Statistics for a backend.")
            .field_default("total_circuits", kit::Kind::any, nb::int_(0), int_t)
            .field_default("total_time_ms", kit::Kind::any, nb::float_(0.0), float_t)
            .field_default("failures", kit::Kind::any, nb::int_(0), int_t)
            .field_default("average_time_ms", kit::Kind::any, nb::float_(0.0), float_t)
            .field("last_used", kit::Kind::any, kit::Default::none, nb::handle(),
                   kit::import_cached("typing", "Optional")[float_t])
            .field_default("availability", kit::Kind::any, nb::float_(1.0), float_t)
            .def(
                "update",
                [](nb::handle self, kit::Float<"execution_time_ms"> t,
                   kit::Bool<"success", true> ok) { stats_update(self, t.value, ok.value); },
                kit::plain,
                "Records one execution in milliseconds; a failure recomputes the availability.")
            .finish();

    const unsigned co = kit::coroutine;
    // The underscore methods are registered because the C++ code calls them back through
    // self.attr, which lets a Python subclass replace selection, partitioning or execution. Their
    // names must match the strings used in those calls.
    kit::ClassBuilder(m, "MultiBackendOrchestrator")
        .doc("Spreads a batch of circuits over several backends concurrently, with fallback.")
        .def("__init__", &orchestrator_init)
        .def(
            "_get_enabled_backends", [](nb::handle self) { return enabled_backends(self); },
            kit::plain, "The enabled configurations, highest priority then availability first.")
        .def("_partition_circuits", &partition_circuits, kit::plain,
             "One round-robin partition per configuration.")
        .def(
            "execute_distributed",
            [](nb::handle self, kit::List<"circuits"> circuits, kit::Int<"shots", 1000> shots,
               kit::Bool<"preserve_order", true> order) {
                // The coroutine continues after this call has returned, so it is given an owning
                // reference to self rather than the bare handle.
                return execute_distributed(nb::borrow(self), circuits.get(), shots.object,
                                           order.value);
            },
            co, "Runs the circuits over the enabled backends and returns their results.")
        .def(
            "_execute_on_backend",
            [](nb::handle self, kit::Any<"backend"> backend, kit::List<"circuits"> circuits,
               kit::Int<"shots"> shots, kit::Str<"backend_name"> name,
               kit::Int<"partition_idx"> idx) {
                return execute_on_backend(nb::borrow(self), backend.object, circuits.get(),
                                          shots.object, name.object, idx.object);
            },
            co, "Runs one partition on one backend and records the run.")
        .def(
            "_backend_execute_batch",
            [](nb::handle, kit::Any<"backend"> backend, kit::List<"circuits"> circuits,
               kit::Int<"shots"> shots) {
                return backend_execute_batch(backend.object, circuits.get(), shots.object);
            },
            co, "The backend's batch operation, or one execute_circuit per circuit.")
        .def(
            "_execute_with_fallback",
            [](nb::handle self, kit::List<"circuits"> circuits, kit::Int<"shots"> shots,
               kit::Any<"failed_backend"> failed) {
                return execute_with_fallback(nb::borrow(self), circuits.get(), shots.object,
                                             failed.object);
            },
            co, "Retries a failed partition on the other enabled backends in rank order.")
        .def(
            "get_statistics", [](nb::handle self) { return statistics(self); }, kit::plain,
            "Totals and per-backend statistics.")
        .def(
            "reset_statistics", [](nb::handle self) { reset_statistics(self); }, kit::plain,
            "Fresh statistics for every configured name.")
        .finish();
}
