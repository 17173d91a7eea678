// AsyncQuantumExecutor: circuits handed over without blocking, answered from a result cache or
// gathered into jobs by one background worker that submits, polls and times them out.
#include "lumenor/kit/blocking.hpp"
#include "lumenor/kit/kit.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::runtime {
namespace {

constexpr double job_time_limit = 300.0;
constexpr double cycle_pause = 0.01;

nb::handle result_cache_cls;  // lumenor.runtime.norvessa.ResultCache
nb::handle own_submit;        // our submit, to call it directly when a subclass keeps it

nb::object call0(nb::handle obj, PyObject *name) {
    return nb::steal(kit::check(PyObject_CallMethodNoArgs(obj.ptr(), name)));
}
nb::object call1(nb::handle obj, PyObject *name, nb::handle arg) {
    return nb::steal(kit::check(PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr())));
}
bool is_done(nb::handle future) { return call0(future, LUMENOR_INTERN("done")).is(Py_True); }

nb::object running_loop() { return kit::import_cached("asyncio", "get_running_loop")(); }

/// A new future of `loop` (the Future type called directly: no Python-level factory).
nb::object new_future(nb::handle loop) {
    static PyObject *kwnames = PyTuple_Pack(1, PyUnicode_InternFromString("loop"));
    PyObject *args[1] = {loop.ptr()};
    return nb::steal(kit::check(
        PyObject_Vectorcall(kit::import_cached("asyncio", "Future").ptr(), args, 0, kwnames)));
}

nb::handle wake_fn;           // _wake(future): resolves a progress future on its own loop
nb::handle settle_result_fn;  // _settle_result(future, value)

/// Posts `fn(args...)` to the thread of `loop`; nothing when the loop has closed meanwhile.
void post(nb::handle loop, nb::handle fn, std::initializer_list<nb::handle> args) {
    if (kit::truthy(loop.attr("is_closed")()))
        return;
    nb::list call;
    call.append(fn);
    for (nb::handle a : args)
        call.append(a);
    nb::object method = loop.attr("call_soon_threadsafe");
    PyObject *out = PyObject_Call(method.ptr(), nb::tuple(call).ptr(), nullptr);
    if (out) {
        Py_DECREF(out);
        return;
    }
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {  // closed between the test and the call
        PyErr_Clear();
        return;
    }
    kit::raise_current();
}

/// Wakes the coroutines of `submit_batch` that wait for the worker's progress, each on its own
/// event loop: `_progress` maps each waiting loop to the future its waiters sleep on.
void signal_progress(nb::handle self) {
    nb::object p = LUMENOR_GET(self, "_progress");
    if (!PyDict_Check(p.ptr()) || PyDict_GET_SIZE(p.ptr()) == 0)
        return;
    nb::list waiting = nb::list(p.attr("items")());
    PyDict_Clear(p.ptr());
    nb::object here = kit::running_loop();
    for (nb::handle pair : waiting) {
        nb::object loop = pair[nb::int_(0)], fut = pair[nb::int_(1)];
        if (loop.is(here)) {
            if (!kit::truthy(fut.attr("done")()))
                fut.attr("set_result")(nb::none());
        } else {
            post(loop, wake_fn, {fut});
        }
    }
}

void count_failure(nb::handle self) {
    nb::object n = LUMENOR_GET(self, "_failures");
    LUMENOR_SET(self, "_failures", nb::steal(kit::check(PyNumber_Add(n.ptr(), nb::int_(1).ptr()))));
}

void bump(nb::handle self, const char *key, Py_ssize_t by) {
    nb::object stats = LUMENOR_GET(self, "stats");
    nb::object k = nb::str(key);
    nb::object v = nb::steal(kit::check(PyObject_GetItem(stats.ptr(), k.ptr())));
    nb::object next = nb::steal(kit::check(PyNumber_Add(v.ptr(), nb::int_(by).ptr())));
    kit::check(PyObject_SetItem(stats.ptr(), k.ptr(), next.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Construction

nb::object create_fennick(nb::handle self, kit::Str<"backend"> backend,
                          kit::Dict<"kwargs"> kwargs) {
    std::string name = backend.value();
    nb::handle module = kit::import_cached("lumenor.runtime.fennick");
    const char *cls = name == "simulator" ? "SimulatorClient"
                      : name == "ionq"    ? "IonQClient"
                                          : nullptr;
    if (!cls)
        kit::raise_value_error("Unknown backend: " + name);
    return nb::steal(
        kit::check(PyObject_Call(module.attr(cls).ptr(), nb::tuple().ptr(), kwargs.object.ptr())));
}

void init(nb::handle self, kit::Str<"backend", "simulator"_fs> backend,
          kit::Int<"max_concurrent", 100> max_concurrent, kit::Int<"batch_size", 20> batch_size,
          kit::Int<"cache_size", 1000> cache_size,
          kit::Dict<"backend_kwargs", kit::none> backend_kwargs,
          kit::Any<"backend_instance", kit::none> instance) {
    // A worker could never send anything with either of these below 1.
    kit::convert::at_least_one(max_concurrent.object, "max_concurrent");
    kit::convert::at_least_one(batch_size.object, "batch_size");
    LUMENOR_SET(self, "backend_name", backend.object);
    LUMENOR_SET(self, "max_concurrent", max_concurrent.object);
    LUMENOR_SET(self, "batch_size", batch_size.object);
    nb::object kwargs =
        !backend_kwargs.is_none() && PyDict_GET_SIZE(backend_kwargs.object.ptr()) > 0
            ? backend_kwargs.object
            : nb::object(nb::dict());
    nb::object client;
    if (!instance.is_none()) {
        nb::object cls_name = nb::borrow(instance.object.type().attr("__name__"));
        if (cls_name.equal(nb::str("IonQHardwareBackend"))) {
            nb::object adapter =
                nb::module_::import_("lumenor.runtime.pelgrove").attr("IonQBackendClientAdapter");
            kit::logger().info("Automatically wrapping IonQHardwareBackend with async adapter");
            client = adapter(instance.object);
            LUMENOR_SET(self, "backend_name", nb::str("ionq_hardware"));
        } else {
            client = instance.object;
            LUMENOR_SET(self, "backend_name",
                        kit::attr_or(instance.object, "name", nb::str("custom")));
        }
    } else {
        client = self.attr("_create_fennick")(backend.object, kwargs);
    }
    LUMENOR_SET(self, "fennick", client);
    LUMENOR_SET(self, "cache", nb::handle(result_cache_cls)("max_size"_a = cache_size.object));
    LUMENOR_SET(self, "pending_queue", kit::import_cached("collections", "deque")());
    LUMENOR_SET(self, "in_flight", nb::dict());
    LUMENOR_SET(self, "_worker_task", nb::none());
    LUMENOR_SET(self, "_running", nb::bool_(false));
    nb::dict stats;
    for (const char *k :
         {"total_submitted", "total_completed", "total_failed", "cache_hits", "cache_misses"})
        stats[k] = 0;
    LUMENOR_SET(self, "stats", stats);
    LUMENOR_SET(self, "_loop", nb::none());
    LUMENOR_SET(self, "_generation", nb::int_(0));
    LUMENOR_SET(self, "_progress", nb::dict());
    LUMENOR_SET(self, "_failures", nb::int_(0));
}

// ---------------------------------------------------------------------------------------------
// Futures of other event loops

/// Settles a future of another, still open event loop from its own thread.
void settle_elsewhere(kit::Any<"future"> future, kit::Any<"error"> error) {
    if (!kit::truthy(future.object.attr("done")()))
        future.object.attr("set_exception")(error.object);
}
nb::handle settle_elsewhere_fn;

void settle_result(kit::Any<"future"> future, kit::Any<"value"> value) {
    if (!kit::truthy(future.object.attr("done")()))
        future.object.attr("set_result")(value.object);
}

void wake(kit::Any<"future"> future) {
    if (!kit::truthy(future.object.attr("done")()))
        future.object.attr("set_result")(nb::none());
}

/// Called when a worker task has ended (its loop's thread): the waiters of every loop look
/// again, and one of them starts a worker when circuits are still unanswered. Only now is the
/// task done, so that they see it so.
void worker_ended(kit::Any<"executor"> ref, kit::Any<"task"> task) {
    (void) task;
    if (nb::object self = kit::weak_target(ref.object); self.is_valid())
        signal_progress(self);
}
nb::handle worker_ended_fn;

/// True when `future` belongs to `loop`.
bool on_loop(nb::handle future, nb::handle loop) {
    return call0(future, LUMENOR_INTERN("get_loop")).is(loop);
}

/// Sets `error` on a future of this loop that is not done; a future of another loop is
/// settled on that loop's own thread when it is still open, and left alone when it is closed.
void fail_future(nb::handle future, nb::handle error, nb::handle loop) {
    if (on_loop(future, loop)) {
        if (!kit::truthy(future.attr("done")()))
            future.attr("set_exception")(error);
        return;
    }
    post(future.attr("get_loop")(), settle_elsewhere_fn, {future, error});
}

/// Sets `result` on a future of this loop; a future of another open loop gets it on that
/// loop's thread (its waiters are woken there after it).
void resolve_future(nb::handle future, nb::handle result, nb::handle loop) {
    if (on_loop(future, loop)) {
        call1(future, LUMENOR_INTERN("set_result"), result);
        return;
    }
    post(future.attr("get_loop")(), settle_result_fn, {future, result});
}

/// The future of a queue entry (circuit, future, key).
nb::object entry_future(nb::handle entry) {
    return nb::borrow(PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) > 1
                          ? nb::handle(PyTuple_GET_ITEM(entry.ptr(), 1))
                          : nb::handle(entry[nb::int_(1)]));
}

/// The worker ran on an event loop that has closed or stopped: the old task is let go quietly
/// and the state is reset for a new worker on this loop. Queued entries whose loop is still
/// open stay (the new worker settles them on their own loops); those of a closed loop can no
/// longer be settled and are dropped. Jobs in flight stay and are polled by the new worker,
/// which still caches their results.
void retire_stale_worker(nb::handle self, nb::handle loop) {
    nb::object queue = LUMENOR_GET(self, "pending_queue");
    nb::object kept = kit::import_cached("collections", "deque")();
    for (nb::handle entry : nb::list(queue)) {
        nb::object fut = entry_future(entry);
        if (on_loop(fut, loop) || !kit::truthy(fut.attr("get_loop")().attr("is_closed")()))
            kept.attr("append")(entry);
    }
    queue.attr("clear")();
    queue.attr("extend")(kept);
    nb::object task = LUMENOR_GET(self, "_worker_task");
    if (!task.is_none()) {
        if (PyObject_SetAttrString(task.ptr(), "_log_destroy_pending", Py_False) < 0)
            PyErr_Clear();
    }
    kit::logger().debug(
        "AsyncQuantumExecutor worker was bound to another event loop; starting a new one");
    LUMENOR_SET(self, "_running", nb::bool_(false));
    LUMENOR_SET(self, "_worker_task", nb::none());
}

/// The worker task is pending on a loop other than `loop` that can no longer run it: closed,
/// or stopped (a loop that ran one `run_until_complete` and was left open). A worker on
/// another thread's running loop is not stale: it serves every loop's futures.
bool worker_is_stale(nb::handle self, nb::handle loop) {
    nb::object task = LUMENOR_GET(self, "_worker_task");
    if (task.is_none() || kit::truthy(task.attr("done")()))
        return false;
    nb::object own = LUMENOR_GET(self, "_loop");
    if (own.is(loop))
        return false;
    return own.is_none() || kit::truthy(own.attr("is_closed")()) ||
           !kit::truthy(own.attr("is_running")());
}

/// No worker is left to make progress for `loop`'s waiters.
bool needs_worker(nb::handle self, nb::handle loop) {
    nb::object task = LUMENOR_GET(self, "_worker_task");
    return task.is_none() || kit::truthy(task.attr("done")()) || worker_is_stale(self, loop);
}

// ---------------------------------------------------------------------------------------------
// Jobs nobody waits for
//
// A job is the client's, and may run (and be billed) on a remote service: when the callers of
// all its circuits have gone (a cancellation, `wait_for`, Ctrl-C under `asyncio.run`, the
// loop shutting down), it is cancelled through the client's `cancel_job` rather than left to
// run to its end unwatched.

/// Asks the client to cancel `job_id` and waits for the request to end, through further
/// cancellations of the waiting task; a failed request is logged.
kit::Coro cancel_client_job(nb::object client, nb::object job_id) {
    nb::object request =
        kit::import_cached("asyncio", "ensure_future")(client.attr("cancel_job")(job_id));
    kit::Coro waiting = kit::await_to_end(request);
    try {
        co_await std::move(waiting);
        kit::logger().info("Job {} canceled: no caller waits for its results", job_id);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().error("Error cancelling job {}: {}", job_id, e.value());
    }
    co_return nb::none();
}

bool all_done(nb::handle futures) {
    for (nb::handle f : kit::items_of(futures))
        if (!is_done(f))
            return false;
    return true;
}

/// Whether every future of `futures` that is not done belongs to `loop` or to a closed loop.
bool only_of(nb::handle futures, nb::handle loop) {
    for (nb::handle f : kit::items_of(futures)) {
        if (is_done(f) || on_loop(f, loop))
            continue;
        if (!kit::truthy(f.attr("get_loop")().attr("is_closed")()))
            return false;
    }
    return true;
}

/// Cancels the futures of `loop` (all of them when `loop` is None) that are not done, drops
/// their queued entries, and cancels every job in flight that no caller waits for any more.
kit::Coro abandon(nb::object self, nb::object loop) {
    nb::object queue = LUMENOR_GET(self, "pending_queue");
    nb::object kept = kit::import_cached("collections", "deque")();
    for (nb::handle entry : nb::list(queue)) {
        nb::object fut = entry_future(entry);
        if (!loop.is_none() && !on_loop(fut, loop) && !is_done(fut)) {
            kept.attr("append")(entry);
            continue;
        }
        if (!is_done(fut))
            fut.attr("cancel")();
    }
    queue.attr("clear")();
    queue.attr("extend")(kept);
    nb::object in_flight = LUMENOR_GET(self, "in_flight");
    nb::list orphans;
    for (nb::handle pair : nb::list(in_flight.attr("items")())) {
        nb::object job_id = pair[nb::int_(0)], record = pair[nb::int_(1)];
        nb::object futures = record["futures"];
        if (!(loop.is_none() || only_of(futures, loop)))
            continue;
        for (nb::handle f : kit::items_of(futures))
            if (!is_done(f) && (loop.is_none() || on_loop(f, loop)))
                f.attr("cancel")();
        if (all_done(futures))
            orphans.append(job_id);
    }
    nb::object client = LUMENOR_GET(self, "fennick");
    for (nb::handle job_id : orphans) {
        if (kit::check(PySequence_Contains(in_flight.ptr(), job_id.ptr())) == 1)
            kit::check(PyObject_DelItem(in_flight.ptr(), job_id.ptr()));
        kit::Coro canceling = cancel_client_job(client, nb::borrow(job_id));
        co_await std::move(canceling);
    }
    co_return nb::none();
}

// ---------------------------------------------------------------------------------------------
// The worker

kit::Coro worker(nb::object self_ref, nb::object generation);

kit::Coro start_worker(nb::object self) {
    nb::object loop = running_loop();
    if (worker_is_stale(self, loop))
        retire_stale_worker(self, loop);
    nb::object task = LUMENOR_GET(self, "_worker_task");
    if (task.is_none() || kit::truthy(task.attr("done")())) {
        nb::object gen = nb::steal(
            kit::check(PyNumber_Add(LUMENOR_GET(self, "_generation").ptr(), nb::int_(1).ptr())));
        LUMENOR_SET(self, "_generation", gen);
        LUMENOR_SET(self, "_loop", loop);
        // The task runs the object's own `_worker()`, so that a subclass may replace its body.
        // The task first runs when the caller next waits, so `_running` can be set after it is
        // made: a `_worker` that fails to start leaves `_running` false and the next miss retries.
        nb::object started = loop.attr("create_task")(self.attr("_worker")());
        // Through a weak reference: the task keeps no executor alive.
        nb::object ref = nb::steal(kit::check(PyWeakref_NewRef(self.ptr(), nullptr)));
        started.attr("add_done_callback")(
            kit::import_cached("functools", "partial")(worker_ended_fn, ref));
        LUMENOR_SET(self, "_running", nb::bool_(true));
        LUMENOR_SET(self, "_worker_task", started);
    }
    co_return nb::none();
}

/// The executor behind the worker's weak reference while this worker is still its current one.
nb::object current(nb::handle ref, nb::handle generation) {
    nb::object self = kit::weak_target(ref);
    if (!self.is_valid())
        return self;
    if (!LUMENOR_GET(self, "_generation").equal(generation))
        return nb::object();
    return self;
}

/// The worker body for the executor's current generation. It holds the executor only through
/// a weak reference, so that a running worker keeps no executor alive (the kit's coroutine
/// frames are invisible to the garbage collector), and ends once a newer worker took over.
kit::Coro worker_of(nb::handle self) {
    nb::object ref = nb::steal(kit::check(PyWeakref_NewRef(self.ptr(), nullptr)));
    return worker(ref, LUMENOR_GET(self, "_generation"));
}

kit::Coro worker(nb::object ref, nb::object generation) {
    {
        nb::object self = current(ref, generation);
        if (!self.is_valid())
            co_return nb::none();
    }
    kit::logger().info("AsyncQuantumExecutor worker started");
    nb::handle sleep = kit::import_cached("asyncio", "sleep");
    nb::object pause = nb::float_(cycle_pause);
    std::optional<nb::python_error> pending;
    auto finish = [&] {
        nb::object self = current(ref, generation);
        if (self.is_valid()) {
            LUMENOR_SET(self, "_running", nb::bool_(false));
            signal_progress(self);
            kit::logger().info("AsyncQuantumExecutor worker stopped");
        }
    };
    try {
        for (;;) {
            nb::object self = current(ref, generation);
            if (!self.is_valid())
                co_return nb::none();  // replaced by a newer worker, or the executor is gone
            bool running = kit::truthy(LUMENOR_GET(self, "_running"));
            Py_ssize_t queued = kit::py_len(LUMENOR_GET(self, "pending_queue"));
            Py_ssize_t flying = kit::py_len(LUMENOR_GET(self, "in_flight"));
            if (!running && queued == 0 && flying == 0)
                break;
            if (queued > 0)
                co_await self.attr("_process_pending_batch")();
            if (kit::py_len(LUMENOR_GET(self, "in_flight")) > 0)
                co_await self.attr("_poll_in_flight_jobs")();
            signal_progress(self);
            self = nb::object();  // the frame holds no strong reference while it sleeps
            co_await sleep(pause);
        }
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) {
            pending.emplace(std::move(e));
        } else if (current(ref, generation).is_valid()) {
            kit::logger().handle().attr("error")(
                nb::str(("Worker error: " + kit::exception_text(e)).c_str()),
                "exc_info"_a = e.value());
        }
    } catch (...) {
        finish();
        throw;
    }
    if (pending) {
        // The worker's own loop is going away (its task cancelled, Ctrl-C): the jobs that only
        // this loop's callers wait for are cancelled with it; those of other loops stay for
        // the next worker.
        if (nb::object self = current(ref, generation); self.is_valid()) {
            kit::Coro leaving = abandon(self, running_loop());
            self = nb::object();
            try {
                co_await std::move(leaving);
            } catch (nb::python_error &) {
                // already on the way out with the cancellation
            }
        }
        finish();
        throw *pending;
    }
    finish();
    co_return nb::none();
}

kit::Coro process_pending_batch(nb::object self) {
    nb::object in_flight = LUMENOR_GET(self, "in_flight");
    nb::object max_concurrent = LUMENOR_GET(self, "max_concurrent");
    if (kit::check(PyObject_RichCompareBool(nb::int_(kit::py_len(in_flight)).ptr(),
                                            max_concurrent.ptr(), Py_GE)))
        co_return nb::none();
    nb::object queue = LUMENOR_GET(self, "pending_queue");
    int64_t n =
        std::min<int64_t>(kit::py_len(queue), kit::convert::int64(LUMENOR_GET(self, "batch_size")));
    nb::list circuits, futures, keys;
    nb::object popleft = LUMENOR_GET(queue, "popleft");
    for (int64_t i = 0; i < n && kit::py_len(queue) > 0; ++i) {
        nb::object entry = popleft();
        if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 3) {
            kit::check(PyList_Append(circuits.ptr(), PyTuple_GET_ITEM(entry.ptr(), 0)));
            kit::check(PyList_Append(futures.ptr(), PyTuple_GET_ITEM(entry.ptr(), 1)));
            kit::check(PyList_Append(keys.ptr(), PyTuple_GET_ITEM(entry.ptr(), 2)));
        } else {
            circuits.append(entry[nb::int_(0)]);
            futures.append(entry[nb::int_(1)]);
            keys.append(entry[nb::int_(2)]);
        }
    }
    Py_ssize_t taken = PyList_GET_SIZE(futures.ptr());
    if (taken == 0)
        co_return nb::none();
    try {
        nb::object job_id = co_await LUMENOR_GET(self, "fennick").attr("submit_batch")(circuits);
        nb::dict record;
        record["circuits"] = circuits;
        record["futures"] = futures;
        record["cache_keys"] = keys;
        record["submitted_at"] = kit::wall_clock();
        kit::check(
            PyObject_SetItem(LUMENOR_GET(self, "in_flight").ptr(), job_id.ptr(), record.ptr()));
        kit::logger().debug("Submitted batch {} with {} circuits", job_id, taken);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().error("Batch submission failed: {}", e.value());
        nb::object loop = running_loop();
        for (nb::handle f : futures)
            fail_future(f, e.value(), loop);
        count_failure(self);
        bump(self, "total_failed", taken);
    }
    co_return nb::none();
}

/// Fails every future of `record` with `error`; returns their number.
Py_ssize_t fail_all(nb::handle record, nb::handle error, nb::handle loop) {
    nb::object futures = record["futures"];
    for (nb::handle f : futures)
        fail_future(f, error, loop);
    return kit::py_len(futures);
}

double elapsed_since(nb::handle record) {
    return kit::wall_clock() - kit::convert::real(nb::object(record["submitted_at"]));
}

kit::Coro time_out(nb::object self, nb::object job_id, nb::object record, double elapsed) {
    kit::logger().warning("Job {} timeout after {:.1f}s", job_id, elapsed);
    try {
        co_await LUMENOR_GET(self, "fennick").attr("cancel_job")(job_id);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().error("Error cancelling job {}: {}", job_id, e.value());
    }
    nb::object error =
        kit::import_cached("builtins", "TimeoutError")("Job " + kit::str(job_id) + " timeout");
    bump(self, "total_failed", fail_all(record, error, running_loop()));
    count_failure(self);
    co_return nb::none();
}

/// A snapshot of an iterable, TypeError(`message`) for anything else (as PySequence_Fast).
kit::Snapshot snapshot(nb::handle iterable, const char *message) {
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError))
            kit::raise_type_error(message);
        kit::raise_current();
    }
    return kit::Snapshot(it);
}

/// Hands each result to its future (when not done and of this loop) and to the cache.
void deliver(nb::handle self, nb::handle job_id, nb::handle record, nb::handle results) {
    // Snapshots: the cache's put is Python code that may change the lists it was handed.
    kit::Snapshot seq = snapshot(results, "get_results must return a sequence");
    nb::object futures = record["futures"], keys = record["cache_keys"];
    kit::Snapshot futures_seq = snapshot(futures, "futures"),
                  keys_seq = snapshot(keys, "cache_keys");
    Py_ssize_t nr = seq.size(), nf = futures_seq.size();
    Py_ssize_t nk = keys_seq.size();
    Py_ssize_t paired = std::min({nr, nf, nk});
    nb::object cache = LUMENOR_GET(self, "cache");
    nb::object put = LUMENOR_GET(cache, "put");
    nb::object loop = running_loop();
    for (Py_ssize_t i = 0; i < paired; ++i) {
        nb::handle f = futures_seq[i];
        nb::handle r = seq[i];
        nb::handle k = keys_seq[i];
        if (is_done(f))
            continue;
        resolve_future(f, r, loop);
        PyObject *args[2] = {k.ptr(), r.ptr()};
        nb::steal(kit::check(PyObject_Vectorcall(put.ptr(), args, 2, nullptr)));
    }
    if (paired < nf) {
        nb::object error = kit::import_cached("builtins", "RuntimeError")(
            "Job " + kit::str(job_id) + " returned " + std::to_string(nr) + " results for " +
            std::to_string(nf) + " circuits");
        for (Py_ssize_t i = paired; i < nf; ++i)
            fail_future(futures_seq[i], error, loop);
        count_failure(self);
        kit::logger().error("Job {} returned {} results for {} circuits", job_id, nr, nf);
        bump(self, "total_completed", paired);
        bump(self, "total_failed", nf - paired);
    } else {
        bump(self, "total_completed", nf);
    }
}

kit::Coro poll_in_flight_jobs(nb::object self) {
    nb::object in_flight = LUMENOR_GET(self, "in_flight");
    nb::list snapshot = nb::list(in_flight.attr("items")());
    nb::list finished;
    nb::object client = LUMENOR_GET(self, "fennick");
    for (nb::handle pair : snapshot) {
        nb::object job_id = pair[nb::int_(0)], record = pair[nb::int_(1)];
        bool poll_failed = false;
        if (all_done(record["futures"])) {
            // Every caller of this job has gone (cancelled its futures): nothing will read it.
            finished.append(job_id);
            kit::Coro canceling = cancel_client_job(client, job_id);
            co_await std::move(canceling);
            continue;
        }
        try {
            nb::object status = co_await client.attr("get_status")(job_id);
            if (status.equal(nb::str("completed"))) {
                nb::object results = co_await client.attr("get_results")(job_id);
                deliver(self, job_id, record, results);
                finished.append(job_id);
                kit::logger().debug("Job {} completed successfully", job_id);
            } else if (status.equal(nb::str("failed"))) {
                // The client's results call of a failed job raises its reason (the simulator's
                // "Circuit 0: data row is all zeros"): carried in the message and as the cause.
                std::string id = kit::str(job_id), reason;
                nb::object cause;
                try {
                    co_await client.attr("get_results")(job_id);
                } catch (nb::python_error &e) {
                    if (!kit::is_ordinary(e))
                        throw;
                    cause = nb::borrow(e.value());
                    reason = kit::str(cause);
                    const std::string echo = "Job " + id + " failed: ";
                    if (reason.rfind(echo, 0) == 0)
                        reason.erase(0, echo.size());
                }
                nb::object error = kit::import_cached("builtins", "RuntimeError")(
                    "Job " + id + " failed on backend" + (reason.empty() ? "" : ": " + reason));
                if (cause.is_valid())
                    PyException_SetCause(error.ptr(), cause.release().ptr());
                bump(self, "total_failed", fail_all(record, error, running_loop()));
                count_failure(self);
                finished.append(job_id);
                if (reason.empty())
                    kit::logger().error("Job {} failed", job_id);
                else
                    kit::logger().error("Job {} failed: {}", job_id,
                                        nb::str(reason.c_str(), reason.size()));
            } else if (status.equal(nb::str("not_found"))) {
                nb::object error = kit::import_cached("builtins", "RuntimeError")(
                    "Job " + kit::str(job_id) + " not found on backend");
                bump(self, "total_failed", fail_all(record, error, running_loop()));
                count_failure(self);
                finished.append(job_id);
                kit::logger().error("Job {} not found", job_id);
            } else {
                // "running" and every other state that is not final: the time limit applies.
                double elapsed = elapsed_since(record);
                if (elapsed > job_time_limit) {
                    co_await time_out(self, job_id, record, elapsed);
                    finished.append(job_id);
                }
            }
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().error("Error polling job {}: {}", job_id, e.value());
            poll_failed = true;
        }
        if (poll_failed) {
            // A job whose status or results keep failing still ends at the time limit.
            double elapsed = elapsed_since(record);
            if (elapsed > job_time_limit) {
                co_await time_out(self, job_id, record, elapsed);
                finished.append(job_id);
            }
        }
    }
    for (nb::handle id : finished) {
        bool held = PyDict_Check(in_flight.ptr())
                        ? kit::check(PyDict_Contains(in_flight.ptr(), id.ptr())) == 1
                        : kit::truthy(in_flight.attr("__contains__")(id));
        if (held)
            kit::check(PyObject_DelItem(in_flight.ptr(), id.ptr()));
    }
    co_return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Submission

/// What one submission needs of the executor, read once per call of submit_batch.
struct Submitter {
    nb::object self, loop, key_fn, cache_get, queue_append;
    Py_ssize_t hits = 0, misses = 0;
    bool worker_checked = false;

    Submitter(nb::object s, nb::object l) : self(std::move(s)), loop(std::move(l)) {
        key_fn = nb::handle(result_cache_cls).attr("generate_key");
        cache_get = LUMENOR_GET(self, "cache").attr("get");
        queue_append = LUMENOR_GET(self, "pending_queue").attr("append");
    }
    /// The counters of the submissions so far go into `stats`.
    void flush() {
        if (hits)
            bump(self, "cache_hits", std::exchange(hits, 0));
        if (misses) {
            Py_ssize_t m = std::exchange(misses, 0);
            bump(self, "cache_misses", m);
            bump(self, "total_submitted", m);
        }
    }
    ~Submitter() {
        PyObject *pending = kit::fetch_exception();
        try {
            flush();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(self);
        }
        if (pending)
            kit::restore_exception(pending);
    }

    /// The circuit's future; true in `start` when the worker must be started.
    nb::object one(nb::handle circuit, bool &start) {
        nb::object key = nb::steal(kit::check(PyObject_CallOneArg(key_fn.ptr(), circuit.ptr())));
        nb::object cached = nb::steal(kit::check(PyObject_CallOneArg(cache_get.ptr(), key.ptr())));
        nb::object fut = new_future(loop);
        if (!cached.is_none()) {
            ++hits;
            call1(fut, LUMENOR_INTERN("set_result"), cached);
            start = false;
            return fut;
        }
        ++misses;
        nb::object entry =
            nb::steal(kit::check(PyTuple_Pack(3, circuit.ptr(), fut.ptr(), key.ptr())));
        nb::steal(kit::check(PyObject_CallOneArg(queue_append.ptr(), entry.ptr())));
        if (!worker_checked || !kit::truthy(LUMENOR_GET(self, "_running"))) {
            start = !kit::truthy(LUMENOR_GET(self, "_running")) || worker_is_stale(self, loop);
            worker_checked = !start;
        } else {
            start = false;
        }
        return fut;
    }
};

kit::Coro submit(nb::object self, nb::object circuit) {
    Submitter sub(self, running_loop());
    bool start = false;
    nb::object fut = sub.one(circuit, start);
    sub.flush();
    if (start)
        co_await self.attr("_start_worker")();
    co_return fut;
}

kit::Coro submit_batch(nb::object self, nb::object circuits, nb::object progress) {
    nb::list futures;
    nb::object list = nb::list(circuits);
    if (PyList_GET_SIZE(list.ptr()) == 0)
        co_return nb::list();
    bool direct = nb::handle(self.type()).attr("submit").is(own_submit);
    if (direct) {
        Submitter sub(self, running_loop());
        for (nb::handle c : list) {
            bool start = false;
            futures.append(sub.one(c, start));
            if (start) {
                sub.flush();
                co_await self.attr("_start_worker")();
                sub.worker_checked = true;
            }
        }
        sub.flush();
    } else {
        for (nb::handle c : list)
            futures.append(co_await self.attr("submit")(c));
    }
    nb::object loop = running_loop();
    std::optional<nb::python_error> pending;
    try {
        if (!progress.is_none()) {
            nb::list results;
            Py_ssize_t n = PyList_GET_SIZE(futures.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object f = nb::borrow(PyList_GET_ITEM(futures.ptr(), i));
                nb::object r = co_await f;
                results.append(r);
                progress(i + 1, n);
            }
            co_return results;
        }
        // Wait for the worker's progress, not for each future: a future resolved while nobody
        // waits on it costs no callback. The first failure to occur is raised at once.
        Py_ssize_t n = PyList_GET_SIZE(futures.ptr()), next = 0;
        nb::list results;
        nb::object failures_seen = LUMENOR_GET(self, "_failures");
        for (;;) {
            while (next < n) {
                nb::handle f = PyList_GET_ITEM(futures.ptr(), next);
                if (!is_done(f))
                    break;
                results.append(call0(f, LUMENOR_INTERN("result")));  // raises the future's failure
                ++next;
            }
            if (next == n)
                co_return results;
            nb::object failures = LUMENOR_GET(self, "_failures");
            if (!failures.equal(failures_seen)) {
                failures_seen = failures;
                for (Py_ssize_t j = next; j < n; ++j) {
                    nb::handle f = PyList_GET_ITEM(futures.ptr(), j);
                    if (kit::truthy(f.attr("done")()) &&
                        (kit::truthy(f.attr("cancelled")()) || !f.attr("exception")().is_none()))
                        f.attr("result")();
                }
            }
            // The worker may have ended meanwhile (its loop, on another thread, finished): one
            // is started here, on this loop, so that these circuits still get their results.
            if (needs_worker(self, loop))
                co_await self.attr("_start_worker")();
            nb::object waiting = LUMENOR_GET(self, "_progress");
            nb::object progress_future =
                nb::steal(PyDict_GetItemWithError(waiting.ptr(), loop.ptr()));
            if (progress_future.is_valid())
                progress_future.inc_ref();  // the lookup's reference was borrowed
            else if (PyErr_Occurred())
                kit::raise_current();
            if (!progress_future.is_valid() || kit::truthy(progress_future.attr("done")())) {
                progress_future = new_future(loop);
                kit::check(PyDict_SetItem(waiting.ptr(), loop.ptr(), progress_future.ptr()));
            }
            // Resolved at the end of the worker's next cycle (or when the worker stops), on
            // this loop's thread; these futures are settled by nobody else. A worker on another
            // thread's loop is looked at again each second: that loop may stop without ending it.
            if (LUMENOR_GET(self, "_loop").is(loop)) {
                co_await progress_future;
            } else {
                nb::object one = nb::steal(kit::check(PySet_New(nullptr)));
                kit::check(PySet_Add(one.ptr(), progress_future.ptr()));
                nb::object waited = kit::import_cached("asyncio", "wait")(one, "timeout"_a = 1.0);
                co_await waited;
            }
        }
    } catch (nb::python_error &e) {
        if (kit::is_ordinary(e))
            throw;
        pending.emplace(std::move(e));
    }
    // Cancelled (a time-out of `wait_for`, Ctrl-C under `asyncio.run`): this call's circuits
    // leave the queue and the jobs that only they were in are cancelled.
    for (nb::handle f : futures)
        if (!is_done(f))
            f.attr("cancel")();
    kit::Coro leaving = abandon(self, loop);
    try {
        co_await std::move(leaving);
    } catch (nb::python_error &) {
        // on the way out with the cancellation already
    }
    throw *pending;
}

kit::Coro shutdown(nb::object self) {
    kit::logger().info("Shutting down AsyncQuantumExecutor...");
    LUMENOR_SET(self, "_running", nb::bool_(false));
    nb::object task = LUMENOR_GET(self, "_worker_task");
    std::optional<nb::python_error> pending;
    if (!task.is_none()) {
        nb::object loop = running_loop();
        if (worker_is_stale(self, loop)) {
            retire_stale_worker(self, loop);
        } else if (!kit::truthy(task.attr("done")())) {
            try {
                if (LUMENOR_GET(self, "_loop").is(loop)) {
                    nb::object shielded = kit::import_cached("asyncio", "shield")(task);
                    co_await shielded;
                } else {
                    // The worker runs on another thread's loop: its task is watched from here.
                    nb::handle sleep = kit::import_cached("asyncio", "sleep");
                    while (!kit::truthy(task.attr("done")()) && !worker_is_stale(self, loop)) {
                        nb::object pause = sleep(nb::float_(cycle_pause));
                        co_await pause;
                    }
                }
            } catch (nb::python_error &e) {
                if (kit::is_ordinary(e))
                    throw;
                pending.emplace(std::move(e));
            }
        }
    }
    if (pending) {
        // Cancelled or interrupted while draining: the jobs still in flight are cancelled
        // rather than waited for.
        if (LUMENOR_GET(self, "_loop").is(running_loop()) && !kit::truthy(task.attr("done")())) {
            task.attr("cancel")();
            kit::Coro rest = kit::await_to_end(task);
            try {
                co_await std::move(rest);
            } catch (nb::python_error &) {
            }
        } else {
            kit::Coro leaving = abandon(self, nb::none());
            try {
                co_await std::move(leaving);
            } catch (nb::python_error &) {
            }
        }
        throw *pending;
    }
    kit::logger().info("AsyncQuantumExecutor shutdown complete");
    co_return nb::none();
}

nb::object get_stats(nb::handle self) {
    nb::dict out;
    kit::check(PyDict_Update(out.ptr(), LUMENOR_GET(self, "stats").ptr()));
    out["pending_queue_size"] = kit::py_len(LUMENOR_GET(self, "pending_queue"));
    out["in_flight_jobs"] = kit::py_len(LUMENOR_GET(self, "in_flight"));
    nb::object cache_stats = LUMENOR_GET(self, "cache").attr("stats")();
    out["cache_size"] = cache_stats["size"];
    out["cache_hit_rate"] = cache_stats["hit_rate"];
    return out;
}

}  // namespace
}  // namespace lumenor::runtime

using namespace lumenor::runtime;

LUMENOR_MODULE(m) {
    m.doc() = "Non-blocking execution of circuit batches with result caching.";
    result_cache_cls = kit::import_cached("lumenor.runtime.norvessa", "ResultCache");
    nb::handle fennick = kit::import_cached("lumenor.runtime.fennick");
    m.attr("ResultCache") = result_cache_cls;
    for (const char *name : {"BackendClient", "SimulatorClient", "IonQClient"})
        m.attr(name) = fennick.attr(name);
    kit::import_cached("asyncio");
    kit::import_cached("collections");
    settle_elsewhere_fn = kit::function<false>(m, "_settle_future", &settle_elsewhere).release();
    settle_result_fn = kit::function<false>(m, "_settle_result", &settle_result).release();
    wake_fn = kit::function<false>(m, "_wake", &wake).release();
    worker_ended_fn = kit::function<false>(m, "_worker_ended", &worker_ended).release();

    nb::object cls =
        kit::ClassBuilder(m, "AsyncQuantumExecutor")
            .doc("Runs circuits without blocking: each submission yields a future at once; cached\n"
                 "circuits resolve immediately, the others are sent in jobs by one background "
                 "worker.\n\n"
                 "    executor = AsyncQuantumExecutor(backend=\"simulator\", batch_size=20)\n"
                 "    results = await executor.submit_batch(circuits)\n"
                 "    await executor.shutdown()")
            .def("__init__", &init)
            .def("_create_fennick", &create_fennick, kit::plain,
                 "The backend client named by backend.")
            .def(
                "submit",
                [](nb::handle self, kit::Any<"circuit"> c) {
                    return submit(nb::borrow(self), c.object);
                },
                kit::coroutine,
                "The circuit's future: resolved at once from the cache, else when its job ends.")
            .def(
                "submit_batch",
                [](nb::handle self, kit::List<"circuits"> c,
                   kit::Any<"progress_callback", kit::none> p) {
                    return submit_batch(nb::borrow(self), c.object, p.object);
                },
                kit::coroutine, "One result per circuit, in order.")
            .def(
                "_start_worker", [](nb::handle self) { return start_worker(nb::borrow(self)); },
                kit::coroutine)
            .def(
                "_worker", [](nb::handle self) { return worker_of(self); }, kit::coroutine,
                "The worker task's body: submits, polls and times out jobs until shut down and "
                "drained.")
            .def(
                "_process_pending_batch",
                [](nb::handle self) { return process_pending_batch(nb::borrow(self)); },
                kit::coroutine)
            .def(
                "_poll_in_flight_jobs",
                [](nb::handle self) { return poll_in_flight_jobs(nb::borrow(self)); },
                kit::coroutine)
            .def(
                "shutdown", [](nb::handle self) { return shutdown(nb::borrow(self)); },
                kit::coroutine,
                "Stops the worker once everything queued and in flight has finished.")
            .def("get_stats", &get_stats, kit::plain,
                 "Counters, queue and in-flight sizes, cache size and hit rate.")
            .finish();
    own_submit = nb::object(cls.attr("submit")).release();
}
