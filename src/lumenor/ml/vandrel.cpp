// The circuit batch manager over any QuantumBackend: one job per circuit through the
// backend's job operations when it has them, otherwise every execute_circuit at once under
// one time-out.
//
// Work that a batch gives up on is not left running: a polling time-out, a failed
// submission and the first failure of a concurrent batch cancel what is unfinished, and the
// errors carry what was already fetched ("results", circuit order) and the job ids.
#include "lumenor/kit/kit.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::ml {

namespace {

// Assigned while the module is being set up; execute_jobs makes its records from it, so it has to
// be built before any batch can run.
kit::Record circuit_job;
enum JobField { JOB_ID, CIRCUIT, SHOTS, STATUS, SUBMIT_TIME, COMPLETE_TIME, RESULT, ERROR };

nb::handle asyncio(const char *name) { return kit::import_cached("asyncio", name); }

// A monotonic reading for measuring time-outs: a change of the system clock can neither expire a
// batch early nor keep it waiting longer. The stamps in job records use kit::wall_clock instead.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// str() on an exception may itself raise. That second error is cleared and a fixed text returned,
// so logging a failure cannot replace the failure being logged.
std::string text_of(nb::handle exc) {
    PyObject *s = PyObject_Str(exc.ptr());
    if (!s) {
        PyErr_Clear();
        return "<unprintable exception>";
    }
    nb::object text = nb::steal(s);
    return nb::cast<std::string>(text);
}

// Raises the very object it is given, so attributes set by attach and the original traceback reach
// the caller. restore_exception takes over a reference, hence the Py_NewRef, and python_error then
// picks up the error that was just set.
[[noreturn]] void rethrow(nb::handle exc) {
    kit::restore_exception(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

bool is_instance(nb::handle obj, PyObject *type) {
    return kit::check(PyObject_IsInstance(obj.ptr(), type)) == 1;
}

/// Sets an attribute on an exception on its way to the caller; an exception that takes
/// none (no instance dictionary) goes on without it.
void attach(nb::handle exc, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(exc.ptr(), name, value.ptr()) < 0)
        PyErr_Clear();
}

/// A new list of the items of `items` (`list(items)`).
nb::list copy_list(nb::handle items) {
    return nb::steal<nb::list>(kit::check(PySequence_List(items.ptr())));
}

// Read, add and write back happen without an await in between, so two coroutines on the same event
// loop cannot lose each other's increments.
void add_to(nb::handle self, const char *name, nb::handle amount) {
    nb::setattr(self, name, nb::object(self.attr(name)) + amount);
}

// Compares with Python's `==`, so a backend may answer with any object that equals the text, for
// example a member of a str-based enum.
bool equals(nb::handle a, const char *text) {
    nb::str s(text);
    return kit::check(PyObject_RichCompareBool(a.ptr(), s.ptr(), Py_EQ)) == 1;
}

/// A time-out argument: the value when given and not zero, else the manager's own.
double effective_timeout(nb::handle self, kit::Float<"timeout", kit::none> timeout) {
    // An explicit 0 therefore means the manager's own time-out and not "expire at once". A
    // negative value is passed on as it is, and a polling loop given one expires on its first
    // check.
    if (!timeout.is_none() && timeout.value != 0.0)
        return timeout.value;
    return kit::convert::real(self.attr("timeout"));
}

// ---------------------------------------------------------------------------------------------
// Cancellation

/// Cancels one job of the table on the backend. Without a backend `cancel_job` the job runs
/// on, so its record stays as it is.
kit::Coro cancel_job(nb::object self, nb::object job_id) {
    // An id without a record here returns None and the backend is never asked. The lookup has to
    // tell a missing key from a failed one (an unhashable id), because both come back as a null
    // pointer.
    nb::object table = self.attr("_active_jobs");
    PyObject *found = PyDict_GetItemWithError(table.ptr(), job_id.ptr());
    if (!found) {
        if (PyErr_Occurred())
            kit::raise_current();
        co_return nb::none();
    }
    // The dict lends its reference only. An owned one is taken before the await below, during
    // which other coroutines may remove the entry.
    nb::object record = nb::borrow(found);
    nb::object cancel = kit::optional_attr(self.attr("backend"), "cancel_job");
    if (!cancel.is_valid()) {
        kit::logger().warning("Backend cannot cancel job {}", job_id);
        co_return nb::none();
    }
    // The record changes only after the backend has accepted the cancellation. If this await
    // raises, the job keeps its status and its place in the table, so it can be cancelled again.
    co_await cancel(job_id);
    nb::setattr(record, "status", nb::str("cancelled"));
    // Looked up afresh because the table may have changed during the await. The entry is deleted
    // only if it is still the same record: one already removed needs nothing, and one stored anew
    // under the same id must stay.
    PyObject *current = PyDict_GetItemWithError(table.ptr(), job_id.ptr());
    if (current == record.ptr())
        kit::check(PyDict_DelItem(table.ptr(), job_id.ptr()));
    else if (!current && PyErr_Occurred())
        kit::raise_current();
    co_return nb::none();
}

/// Cancels each job in turn while a batch is being given up; a cancellation that fails is
/// logged and the others go on.
kit::Coro cancel_quietly(nb::object self, nb::list job_ids) {
    for (nb::handle id : job_ids) {
        try {
            co_await cancel_job(self, nb::borrow(id));
        } catch (nb::python_error &e) {
            // Errors that kit::is_ordinary does not accept end the walk, and the ids after this
            // one are then not cancelled.
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().warning("Could not cancel job {}: {}", nb::borrow(id),
                                  kit::exception_text(e));
        }
    }
    co_return nb::none();
}

kit::Coro cancel_all(nb::object self) {
    // Works on a copy of the keys, since cancel_job deletes from the table and Python refuses to
    // go on iterating a dict whose size has changed. Unlike cancel_quietly, the first cancellation
    // that fails ends the walk and reaches the caller.
    nb::list ids = copy_list(self.attr("_active_jobs"));
    for (nb::handle id : ids)
        co_await cancel_job(self, nb::borrow(id));
    co_return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Polling

nb::object poll_error(PyObject *type, const std::string &message, nb::handle results,
                      nb::handle ids) {
    nb::object exc =
        nb::steal(kit::check(PyObject_CallOneArg(type, nb::str(message.c_str()).ptr())));
    // Both lists go out on the exception, so a caller that catches it can keep the finished
    // results and match them by position to the job ids.
    attach(exc, "results", results);
    attach(exc, "job_ids", ids);
    return exc;
}

/// The results so far in the order of `job_ids`, None where there is none.
nb::list ordered_results(nb::handle job_ids, nb::handle found) {
    // An id listed twice gets its result in both places. With job_ids [a, b, a] and found {a: r}
    // the list is [r, None, r]. A failed job and one without an answer yet look the same here.
    nb::list out;
    for (nb::handle id : job_ids) {
        PyObject *r = PyDict_GetItemWithError(found.ptr(), id.ptr());
        if (!r && PyErr_Occurred())
            kit::raise_current();
        out.append(r ? nb::borrow(r) : nb::none());
    }
    return out;
}

// Asks about the unsettled jobs one after another, pass by pass, sleeping between passes. A job is
// settled once `found` has an entry for it: its result, or None when it failed. The loop ends when
// nothing is pending, when the time-out has passed, or when the caller is cancelled; in the last
// two cases the unfinished jobs are cancelled before the error goes out. If any job failed, the
// whole call raises, with the other results attached to the error.
kit::Coro poll_for_results(nb::object self, nb::list job_ids, double timeout) {
    job_ids = copy_list(job_ids);  // the walks below run Python code (hashes, the backend)
    // The wall clock feeds the statistics, the steady clock decides the time-out.
    double start_wall = kit::wall_clock(), start = steady_seconds();
    size_t n = job_ids.size();
    nb::object backend = self.attr("backend");
    nb::object table = self.attr("_active_jobs");
    nb::dict found;  // id -> ExecutionResult, or None for a failed job
    std::vector<nb::object> pending;
    {
        // Duplicate ids are polled once, so their result is fetched and counted once, while `n`
        // still counts the list as given: [a, b, a] gives n = 3 and two pending jobs. The order of
        // first appearance is kept.
        nb::set seen;
        for (nb::handle id : job_ids)
            if (!seen.contains(id)) {
                seen.add(id);
                pending.push_back(nb::borrow(id));
            }
    }
    kit::logger().debug("Polling for {} job results...", n);
    nb::object one = nb::int_(1);
    // Holds a cancellation caught below until the handler has been left, since C++ does not allow
    // co_await inside a catch block.
    nb::object cancelled;
    try {
        while (!pending.empty()) {
            // Checked only between passes, so a slow backend call is not interrupted. With an
            // interval of 0.5, a time-out of 1.2 and a backend that answers immediately, passes
            // start at about 0, 0.5 and 1.0 s, and the check at 1.5 s raises.
            double elapsed = steady_seconds() - start;
            if (elapsed > timeout) {
                kit::logger().error("Polling timeout after {:.2f}s, {}/{} jobs still pending",
                                    elapsed, pending.size(), n);
                nb::list unfinished;
                for (auto &id : pending)
                    unfinished.append(id);
                // The jobs are cancelled before the error is built, so by the time the caller sees
                // the TimeoutError the backend has been asked to drop them.
                co_await cancel_quietly(self, unfinished);
                nb::object exc =
                    poll_error(PyExc_TimeoutError,
                               "Batch execution timeout: " + std::to_string(pending.size()) +
                                   " jobs incomplete",
                               ordered_results(job_ids, found), job_ids);
                // This passes through the handler at the end of the loop, which holds back nothing
                // but CancelledError.
                rethrow(exc);
            }
            // Unsettled ids are gathered here and swapped in after the pass, because `pending`
            // must not change while it is being walked. If a cancellation arrives in mid-pass,
            // `pending` still lists jobs completed in this pass; their records have left the
            // table, so cancel_job passes over them.
            std::vector<nb::object> still;
            for (auto &id : pending) {
                bool settled = false;
                try {
                    nb::object check = kit::optional_attr(backend, "check_job_status");
                    // A backend without check_job_status is taken to have finished every job, and
                    // the result is fetched right away.
                    nb::object status = nb::str("completed");
                    if (check.is_valid()) {
                        nb::object answer = co_await check(id);
                        status = answer;
                    }
                    if (equals(status, "completed")) {
                        nb::object fetch = kit::optional_attr(backend, "get_job_result");
                        if (!fetch.is_valid()) {
                            // Not a passing fault: without the operation no result ever comes.
                            kit::logger().warning("Error checking job {}: {}", id,
                                                  "'" + kit::py_type_name(backend) +
                                                      "' object has no attribute 'get_job_result'");
                            // None marks the job as failed, so the batch ends in the RuntimeError
                            // below instead of polling until the time-out.
                            found[id] = nb::none();
                            settled = true;
                        } else {
                            nb::object result = co_await fetch(id);
                            // Because None is the mark of a failed job, a fetch that returns None
                            // is counted among the failures at the end.
                            found[id] = result;
                            // Set before the bookkeeping: if updating the record raises, the error
                            // is logged below, but the result is already kept and the job is not
                            // fetched a second time.
                            settled = true;
                            PyObject *rec = PyDict_GetItemWithError(table.ptr(), id.ptr());
                            if (!rec && PyErr_Occurred())
                                kit::raise_current();
                            // An id that has no record in this manager still gets its result
                            // returned and counted; there is just nothing to move.
                            if (rec) {
                                // Owned from here on, as the entry that lends the reference is
                                // deleted below. The record moves from the active table to the
                                // completed deque without an await in between, so no other
                                // coroutine finds it in neither place.
                                nb::object record = nb::borrow(rec);
                                nb::setattr(record, "status", nb::str("completed"));
                                nb::setattr(record, "complete_time", nb::float_(kit::wall_clock()));
                                nb::setattr(record, "result", result);
                                self.attr("_completed_jobs").attr("append")(record);
                                kit::check(PyDict_DelItem(table.ptr(), id.ptr()));
                            }
                            add_to(self, "total_circuits_completed", one);
                        }
                    } else if (equals(status, "failed")) {
                        kit::logger().error("Job {} failed", id);
                        settled = true;
                        // The record of a failed job gets the new status but stays in the table,
                        // which is where get_job_status then finds it.
                        PyObject *rec = PyDict_GetItemWithError(table.ptr(), id.ptr());
                        if (!rec && PyErr_Occurred())
                            kit::raise_current();
                        if (rec)
                            nb::setattr(nb::borrow(rec), "status", nb::str("failed"));
                        found[id] = nb::none();
                    }
                } catch (nb::python_error &e) {
                    if (!kit::is_ordinary(e))
                        throw;
                    // A check or fetch that broke off (a network blip) is asked again in the
                    // next pass, until the time-out.
                    kit::logger().warning("Error checking job {}: {}", id, kit::exception_text(e));
                }
                // Any status other than "completed" and "failed", such as "running", also ends up
                // here and is asked for again in the next pass.
                if (!settled)
                    still.push_back(id);
            }
            pending.swap(still);
            if (!pending.empty()) {
                // The interval is read from the manager on each pass, so changing it takes effect
                // on a batch already being polled. The sleep also gives the event loop to other
                // tasks.
                co_await asyncio("sleep")(self.attr("polling_interval"));
                if (pending.size() < n)
                    kit::logger().debug("Polling progress: {}/{} complete", n - pending.size(), n);
            }
        }
    } catch (nb::python_error &e) {
        // Only a cancellation is held back for the cleanup below. Everything else, the time-out
        // error raised in the loop included, goes straight to the caller.
        if (kit::is_ordinary(e) || !e.matches(asyncio("CancelledError").ptr()))
            throw;
        cancelled = nb::borrow(e.value());
    }
    if (cancelled.is_valid()) {
        // The caller gave up on the batch: its unfinished jobs go too.
        nb::list unfinished;
        for (auto &id : pending)
            unfinished.append(id);
        co_await cancel_quietly(self, unfinished);
        // The original CancelledError is raised again after the cleanup, so the awaiting task
        // still ends as cancelled.
        rethrow(cancelled);
    }
    // Reached once every job is settled, with or without failures; a batch that timed out or was
    // cancelled adds nothing to the execution time.
    double poll_time = (kit::wall_clock() - start_wall) * 1000;
    add_to(self, "total_execution_time_ms", nb::float_(poll_time));
    kit::logger().debug("Polling complete: {} results in {:.2f}ms", n, poll_time);
    nb::list ordered = ordered_results(job_ids, found);
    // Counts places in the list, not distinct jobs: for [a, b, a] with a failed, the message says
    // 2 out of 3.
    size_t failed = 0;
    for (nb::handle r : ordered)
        if (r.is_none())
            ++failed;
    if (failed > 0) {
        kit::logger().error("{}/{} jobs failed", failed, n);
        rethrow(poll_error(PyExc_RuntimeError,
                           std::to_string(failed) + " out of " + std::to_string(n) +
                               " jobs failed during execution",
                           ordered, job_ids));
    }
    co_return ordered;
}

// ---------------------------------------------------------------------------------------------
// Job path

kit::Coro execute_jobs(nb::object self, nb::list circuits, nb::object shots, bool wait,
                       double timeout) {
    circuits = copy_list(circuits);  // the backend runs between the reads
    double start = kit::wall_clock();
    size_t n = circuits.size();
    nb::list ids;
    kit::logger().debug("Submitting {} circuits asynchronously...", n);
    nb::object backend = self.attr("backend");
    nb::object table = self.attr("_active_jobs");
    for (nb::handle circuit : circuits) {
        nb::object id;
        // Carries the error out of the handler, so that the cancellations below can be awaited.
        nb::object failure;
        try {
            id = co_await backend.attr("submit_job_async")(circuit, shots);
        } catch (nb::python_error &e) {
            // A CancelledError is held back as well: a caller that gives up during submission must
            // not leave behind the jobs created so far. Other errors that are not ordinary leave
            // at once.
            if (!kit::is_ordinary(e) && !e.matches(asyncio("CancelledError").ptr()))
                throw;
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid()) {
            // The jobs this batch already created would run on unseen.
            nb::list created = copy_list(ids);
            co_await cancel_quietly(self, created);
            // Lists the jobs the backend had accepted before the failure. If the third of five
            // submissions fails, it holds two ids, and the last two circuits are never submitted.
            attach(failure, "job_ids", created);
            rethrow(failure);
        }
        ids.append(id);
        // The values are positional and must follow the field order of the CircuitJob record; the
        // three None at the end are complete_time, result and error. From this point cancel_job,
        // cancel_all and get_job_status know the job.
        table[id] =
            circuit_job.make({id, nb::borrow(circuit), shots, nb::str("submitted"),
                              nb::float_(kit::wall_clock()), nb::none(), nb::none(), nb::none()});
    }
    double submission_ms = (kit::wall_clock() - start) * 1000;
    // Both submission counters move only after the whole list has been submitted; a batch that
    // fails on the way adds to neither.
    add_to(self, "total_submission_time_ms", nb::float_(submission_ms));
    add_to(self, "total_circuits_submitted", nb::int_(n));
    kit::logger().debug("Submitted {} circuits in {:.2f}ms ({:.2f}ms per circuit)", n,
                        submission_ms, submission_ms / n);
    // Without waiting, the records stay in the table under these ids, and wait_for_job can collect
    // the results later.
    if (!wait)
        co_return ids;
    // Polling starts its own clock, so the time spent on submitting does not count against the
    // time-out.
    nb::object results = co_await poll_for_results(self, ids, timeout);
    co_return results;
}

// ---------------------------------------------------------------------------------------------
// Concurrent path
//
// Each execution is stepped once right away: one that finishes without waiting (a local
// simulator) costs no task. One that waits goes on in a task that resumes it as asyncio's
// own tasks would, awaiting each future it yields.

struct Batch {
    // The manager whose counters the executions raise.
    nb::object self;
    // One slot per circuit, None until that execution returns; tasks write by index, so the order
    // in which they end does not matter.
    nb::list results;
    nb::object done;         ///< future set when every execution has ended, or at the first error
    nb::object first_error;  ///< the first execution error
    size_t remaining = 0;    ///< executions still running in tasks

    void finish_one() {
        if (remaining > 0)
            --remaining;
        if (remaining == 0)
            settle();
    }
    void settle() {
        // Setting a result on a future that is already done raises in asyncio, and this can be
        // called twice: by the first error and later by the last task to end. There is no future
        // yet while the first steps run, and then there is nobody to wake.
        if (done.is_valid() && !nb::cast<bool>(done.attr("done")()))
            done.attr("set_result")(nb::none());
    }
};

/// Where one step of an execution ended.
struct Step {
    // PYGEN_NEXT when it yielded and wants to be resumed, PYGEN_RETURN when it finished,
    // PYGEN_ERROR when it raised.
    PySendResult kind;
    nb::object value;  ///< the yielded object or the result; the exception when kind is error
};

// Moves an execution on to its next yield or its end: sends None when `exc` is null, otherwise
// throws `exc` in at the point where it waits. Takes over the caller's reference to `exc`, and
// each way out has to release it or hand it on exactly once.
Step step(nb::handle it, PyObject *exc) {
    PyObject *out = nullptr;
    PySendResult r;
    if (!exc) {
        r = PyIter_Send(it.ptr(), Py_None, &out);
    } else {
        // As `yield from` delegates: an iterator without `throw` has the error raised at the
        // await; an error of the lookup itself (other than AttributeError) is raised instead.
        nb::object thrower;
        try {
            thrower = kit::optional_attr(it, LUMENOR_INTERN("throw"));
        } catch (nb::python_error &e) {
            Py_DECREF(exc);
            e.restore();
            return {PYGEN_ERROR, nb::steal(kit::fetch_exception())};
        }
        if (!thrower.is_valid()) {
            kit::restore_exception(exc);
            return {PYGEN_ERROR, nb::steal(kit::fetch_exception())};
        }
        // Called as a plain method, `throw` reports a normal end as StopIteration, whose `value`
        // is the result; PyIter_Send above hands the result over directly. Both are brought to the
        // same three kinds.
        out = PyObject_CallOneArg(thrower.ptr(), exc);
        Py_DECREF(exc);
        if (out) {
            // The execution caught the error and is waiting for something else.
            r = PYGEN_NEXT;
        } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            nb::object stop = nb::steal(kit::fetch_exception());
            nb::object value = nb::steal(PyObject_GetAttrString(stop.ptr(), "value"));
            if (!value.is_valid())
                return {PYGEN_ERROR, nb::steal(kit::fetch_exception())};
            return {PYGEN_RETURN, value};
        } else {
            r = PYGEN_ERROR;
        }
    }
    if (r == PYGEN_ERROR)
        return {r, nb::steal(kit::fetch_exception())};
    return {r, nb::steal(out)};
}

/// An execution that ended: counted and stored, or logged as failed.
void execution_ended(Batch &batch, size_t index, const Step &s) {
    if (s.kind == PYGEN_RETURN) {
        // PyList_SetItem takes over a reference, while the step keeps its own, hence the inc_ref.
        // It also releases the None that filled the slot.
        PyList_SetItem(batch.results.ptr(), (Py_ssize_t) index, s.value.inc_ref().ptr());
        add_to(batch.self, "total_circuits_completed", nb::int_(1));
        return;
    }
    nb::handle exc = s.value;
    if (is_instance(exc, asyncio("CancelledError").ptr()))
        return;  // a cancelled execution is neither logged nor counted
    // Errors outside Exception, such as KeyboardInterrupt, are not logged but still become the
    // first error.
    if (is_instance(exc, PyExc_Exception))
        kit::logger().error("Circuit execution failed: {}", text_of(exc));
    // Later errors are logged but do not replace the first, which is the one the caller gets.
    if (!batch.first_error.is_valid())
        batch.first_error = nb::borrow(exc);
    // Wakes execute_parallel right away, without waiting for the other executions to end.
    batch.settle();
}

// The rest of an execution whose first step yielded. It does for the inner iterator what
// asyncio.Task does for a coroutine: waits for the yielded object, then resumes the iterator with
// None or with the error the wait ended in. Cancelling this task raises at the inner await, and
// the error is passed on into the execution, which can then clean up.
kit::Coro resume_execution(std::shared_ptr<Batch> batch, size_t index, nb::object it,
                           nb::object yielded) {
    struct Ended {  // however the task ends (cancelled while suspended included)
        std::shared_ptr<Batch> batch;
        ~Ended() {
            // Waking the batch runs Python code, which must not happen with an error set. A
            // pending one is put aside and restored afterwards.
            PyObject *saved = kit::fetch_exception();
            try {
                batch->finish_one();
            } catch (nb::python_error &e) {
                // An exception that left a destructor would end the process, so it is reported as
                // unraisable instead.
                e.discard_as_unraisable("waking a batch");
            }
            if (saved)
                kit::restore_exception(saved);
        }
    } ended{batch};
    for (;;) {
        // Owned, and given away to step() below.
        PyObject *exc = nullptr;
        if (yielded.is_none()) {  // a bare yield: let the loop run once
            try {
                co_await asyncio("sleep")(0);
            } catch (nb::python_error &e) {
                exc = Py_NewRef(e.value().ptr());
            }
        } else if (nb::object blocking = kit::optional_attr(yielded, "_asyncio_future_blocking");
                   blocking.is_valid()) {
            // A future sets this flag when it is yielded, to show that it came from a proper
            // await. The driver has to clear it, as asyncio's tasks do, before waiting on the
            // future itself.
            nb::setattr(yielded, "_asyncio_future_blocking", nb::bool_(false));
            try {
                // The value is not passed on: once resumed, the future's own iterator inside the
                // execution reads the result. An error, by contrast, has to be thrown in.
                co_await yielded;
            } catch (nb::python_error &e) {
                exc = Py_NewRef(e.value().ptr());
            }
        } else {
            // Neither None nor a future. The error is raised inside the execution at its await, so
            // the code there may still handle it.
            PyErr_SetString(PyExc_RuntimeError,
                            ("Task got bad yield: " + kit::repr(yielded)).c_str());
            exc = kit::fetch_exception();
        }
        Step s = step(it, exc);
        if (s.kind == PYGEN_NEXT) {
            yielded = s.value;
            continue;
        }
        execution_ended(*batch, index, s);
        // An ordinary error has already been stored for execute_parallel, so the task ends
        // normally. A CancelledError or another error outside Exception is raised again, so that
        // asyncio sees the task end that way.
        if (s.kind == PYGEN_ERROR && !is_instance(s.value, PyExc_Exception))
            rethrow(s.value);
        co_return nb::none();
    }
}

// The list holds results at the places of the circuits that finished and None elsewhere.
nb::object timeout_error(nb::handle results) {
    nb::object exc = nb::steal(kit::check(PyObject_CallNoArgs(PyExc_TimeoutError)));
    attach(exc, "results", results);
    return exc;
}

/// Cancels the tasks still running and waits until they have ended.
kit::Coro stop_tasks(nb::list tasks) {
    nb::list running;
    for (nb::handle t : tasks)
        if (!nb::cast<bool>(t.attr("done")())) {
            // cancel() only requests the end, so the tasks are gathered afterwards to let their
            // cleanup run. With return_exceptions their CancelledErrors are collected instead of
            // raised here.
            t.attr("cancel")();
            running.append(t);
        }
    if (running.size() > 0)
        co_await asyncio("gather")(*running, "return_exceptions"_a = true);
    co_return nb::none();
}

// Steps every execution once, creates tasks for those that have to wait, then sleeps on a single
// future until all have ended, one has failed or the time is up. Whenever it ends early, the tasks
// still running are stopped before the error is raised, so no execution outlives the call.
kit::Coro execute_parallel(nb::object self, nb::list circuits, nb::object shots, double timeout) {
    circuits = copy_list(circuits);  // each execute_circuit call runs Python code
    size_t n = circuits.size();
    kit::logger().debug(
        "Executing {} circuits in parallel (backend doesn't support async submission)", n);
    // Taken before the first steps, so work that executions do without waiting uses up the
    // time-out as well, although it cannot be interrupted.
    double start = steady_seconds();
    auto batch = std::make_shared<Batch>();
    batch->self = self;
    batch->results = nb::steal<nb::list>(kit::check(PyList_New((Py_ssize_t) n)));
    // PyList_New leaves the slots null, and they must be filled before any Python code can see the
    // list.
    for (size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(batch->results.ptr(), (Py_ssize_t) i, Py_NewRef(Py_None));
    nb::object execute = self.attr("backend").attr("execute_circuit");
    nb::list tasks;
    nb::object loop;
    for (size_t i = 0; i < n; ++i) {
        // Borrowed pointers; the private copy of the list keeps the circuits alive during the
        // call.
        PyObject *call_args[2] = {PyList_GET_ITEM(circuits.ptr(), (Py_ssize_t) i), shots.ptr()};
        PyObject *made = PyObject_Vectorcall(execute.ptr(), call_args, 2, nullptr);
        PyObject *it = made ? kit::detail::awaitable_iterator(made) : nullptr;
        Py_XDECREF(made);
        if (!it) {
            // Covers a call that raised as well as a return value that cannot be awaited. The loop
            // goes on, so later circuits still get their first step even though the batch is going
            // to fail.
            execution_ended(*batch, i, {PYGEN_ERROR, nb::steal(kit::fetch_exception())});
            continue;
        }
        nb::object iter = nb::steal(it);
        Step s = step(iter, nullptr);
        if (s.kind != PYGEN_NEXT) {
            execution_ended(*batch, i, s);
            continue;
        }
        if (!loop.is_valid())
            loop = asyncio("get_running_loop")();
        // Counted before the task exists, so the count is right however early the task runs.
        ++batch->remaining;
        tasks.append(loop.attr("create_task")(kit::to_object(
            kit::named("_execute_single_circuit", resume_execution(batch, i, iter, s.value)))));
    }
    nb::object interrupted;
    try {
        if (!batch->first_error.is_valid() && batch->remaining > 0) {
            // Created only when there is something to wait for. No await has happened since the
            // tasks were made, and `remaining` above 0 implies that `loop` was set.
            batch->done = loop.attr("create_future")();
            // What the first steps have left of the time: with a time-out of 120 and 5 s already
            // used, 115. Overspent time becomes 0, not a negative wait.
            double left = std::max(0.0, timeout - (steady_seconds() - start));
            nb::list waiting;
            waiting.append(batch->done);
            // asyncio.wait does not raise when the time runs out, so the outcome is read from
            // first_error and remaining below.
            co_await asyncio("wait")(waiting, "timeout"_a = left);
        }
    } catch (nb::python_error &e) {
        interrupted = nb::borrow(e.value());
    }
    if (interrupted.is_valid()) {
        // The caller gave up: so do the executions.
        co_await stop_tasks(tasks);
        rethrow(interrupted);
    }
    // Looked at before the time-out: if an execution has failed, its error is raised even when
    // others are still running.
    if (batch->first_error.is_valid()) {
        nb::object failure = batch->first_error;
        co_await stop_tasks(tasks);
        if (is_instance(failure, PyExc_TimeoutError))
            kit::logger().error("Batch execution timeout after {}s for {} circuits",
                                nb::float_(timeout), n);
        rethrow(failure);
    }
    // No error and tasks still counted means that the time ran out. This must be tested before
    // stop_tasks, since each task that ends lowers the count.
    if (batch->remaining > 0) {
        co_await stop_tasks(tasks);
        kit::logger().error("Batch execution timeout after {}s for {} circuits",
                            nb::float_(timeout), n);
        // The list is handed out after the tasks have ended, so an execution that still returned a
        // value while being stopped is included.
        rethrow(timeout_error(batch->results));
    }
    co_return batch->results;
}

/// One execute_circuit call with its counting and logging.
kit::Coro execute_single(nb::object self, nb::object circuit, nb::object shots) {
    nb::object result;
    try {
        // Awaited directly, without the stepping of the concurrent path and without a time-out.
        result = co_await self.attr("backend").attr("execute_circuit")(circuit, shots);
    } catch (nb::python_error &e) {
        if (kit::is_ordinary(e))
            kit::logger().error("Circuit execution failed: {}", kit::exception_text(e));
        throw;
    }
    add_to(self, "total_circuits_completed", nb::int_(1));
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Batches

kit::Coro execute_batch(nb::object self, nb::list circuits, nb::object shots, bool wait,
                        double timeout) {
    size_t n = circuits.size();
    // Also keeps the per-circuit figure in the log line below from dividing by zero.
    if (n == 0)
        co_return nb::list();
    double start = kit::wall_clock();
    nb::object out;
    // The path depends on this one attribute. `wait` matters only for jobs; the concurrent path
    // has no ids to return early and always waits.
    if (kit::optional_attr(self.attr("backend"), "submit_job_async").is_valid())
        out = co_await execute_jobs(self, circuits, shots, wait, timeout);
    else
        out = co_await execute_parallel(self, circuits, shots, timeout);
    double batch_time = (kit::wall_clock() - start) * 1000;
    kit::logger().info("Batch execution complete: {} circuits in {:.2f}ms ({:.2f}ms per circuit)",
                       n, batch_time, batch_time / n);
    co_return out;
}

nb::object get_job_status(nb::handle self, nb::handle job_id) {
    // Answers from the manager's own records and does not ask the backend: a job reads "submitted"
    // until a poll settles it, and one that was cancelled has no record left and gives None.
    nb::object table = self.attr("_active_jobs");
    PyObject *rec = PyDict_GetItemWithError(table.ptr(), job_id.ptr());
    if (!rec && PyErr_Occurred())
        kit::raise_current();
    if (rec)
        return nb::borrow(rec).attr("status");
    // Completed records are searched one by one, oldest first; the deque's limit bounds the length
    // of the walk.
    for (nb::handle record : self.attr("_completed_jobs"))
        if (kit::check(PyObject_RichCompareBool(nb::object(record.attr("job_id")).ptr(),
                                                job_id.ptr(), Py_EQ)) == 1)
            return record.attr("status");
    return nb::none();
}

// Gives 0 instead of dividing by a zero count. A total of 30.0 over 4 gives 7.5.
nb::object average(nb::handle total, nb::handle count) {
    if (kit::check(PyObject_RichCompareBool(count.ptr(), nb::int_(0).ptr(), Py_GT)) == 1)
        return nb::steal(kit::check(PyNumber_TrueDivide(total.ptr(), count.ptr())));
    return nb::int_(0);
}

nb::object get_stats(nb::handle self) {
    nb::object submitted = self.attr("total_circuits_submitted");
    nb::object completed = self.attr("total_circuits_completed");
    nb::object submit_ms = self.attr("total_submission_time_ms");
    nb::object exec_ms = self.attr("total_execution_time_ms");
    nb::dict out;
    out["circuits_submitted"] = submitted;
    out["circuits_completed"] = completed;
    out["active_jobs"] = nb::len(nb::object(self.attr("_active_jobs")));
    out["total_submission_time_ms"] = submit_ms;
    out["total_execution_time_ms"] = exec_ms;
    // The two averages have different divisors, circuits submitted and circuits completed. 20 ms
    // over 4 submitted and 30 ms over 2 completed give 5 and 15, and so 20 for avg_total_ms.
    nb::object avg_submit = average(submit_ms, submitted), avg_exec = average(exec_ms, completed);
    out["avg_submission_ms"] = avg_submit;
    out["avg_execution_ms"] = avg_exec;
    out["avg_total_ms"] = avg_submit + avg_exec;
    return out;
}

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Runs batches of backend-interface circuits on one QuantumBackend.";
    nb::handle korvain = kit::import_cached("lumenor.backends.korvain");
    for (const char *name : {"ExecutionResult", "QuantumBackend", "QuantumCircuit"})
        m.attr(name) = korvain.attr(name);

    // The order of the fields is the order of the positional values in execute_jobs; a field added
    // or moved here has to be changed there too.
    circuit_job = kit::RecordBuilder(m, "CircuitJob")
                      .doc("One circuit submitted as a job: CircuitJob(job_id, circuit, shots, "
                           "status, submit_time, "
                           "complete_time=None, result=None, error=None).")
                      .field("job_id", kit::Kind::string)
                      .field("circuit", kit::Kind::any)
                      .field("shots", kit::Kind::integer)
                      .field("status", kit::Kind::string)
                      .field("submit_time", kit::Kind::real)
                      .field("complete_time", kit::Kind::real, kit::Default::none)
                      .field("result", kit::Kind::any, kit::Default::none)
                      .field("error", kit::Kind::string, kit::Default::none)
                      .finish();

    using Self = nb::handle;
    kit::ClassBuilder(m, "CircuitBatchManager")
        .doc("Runs a list of circuits on one backend and returns one ExecutionResult per circuit, "
             "in "
             "circuit order.\n\n"
             "A backend with `submit_job_async` gets one job per circuit, submitted one after "
             "another "
             "and polled every `polling_interval` seconds (`check_job_status`, `get_job_result`); "
             "any other backend gets every `execute_circuit` at once under one time-out.\n\n"
             "    manager = CircuitBatchManager(backend)\n"
             "    results = await manager.execute_batch(circuits, shots=1000)")
        .def("__init__",
             [](Self self, kit::Any<"backend"> backend,
                kit::Int<"max_batch_size", 100> max_batch_size,
                kit::Float<"polling_interval", 0.5> polling_interval,
                kit::Float<"timeout", 120.0> timeout) {
                 nb::setattr(self, "backend", backend.object);
                 nb::setattr(self, "max_batch_size", max_batch_size.object);
                 nb::setattr(self, "polling_interval", nb::float_(polling_interval.value));
                 nb::setattr(self, "timeout", nb::float_(timeout.value));
                 // Maps job id to record, from submission until the result is fetched or the job
                 // is cancelled. A dict keeps insertion order, so cancel_all goes through the jobs
                 // in the order they were submitted.
                 nb::setattr(self, "_active_jobs", nb::dict());
                 // Holds the last 1000 completed records. Older ones drop out by themselves, and
                 // get_job_status then returns None for them.
                 nb::setattr(self, "_completed_jobs",
                             kit::import_cached("collections", "deque")("maxlen"_a = 1000));
                 nb::setattr(self, "total_circuits_submitted", nb::int_(0));
                 nb::setattr(self, "total_circuits_completed", nb::int_(0));
                 nb::setattr(self, "total_submission_time_ms", nb::float_(0.0));
                 nb::setattr(self, "total_execution_time_ms", nb::float_(0.0));
             })
        .def(
            "execute_batch",
            [](Self self, kit::List<"circuits"> circuits, kit::Int<"shots", 1000> shots,
               kit::Bool<"wait_for_results", true> wait, kit::Float<"timeout", kit::none> timeout) {
                double t = effective_timeout(self, timeout);
                // The coroutine goes on after this call has returned, so it needs its own
                // reference to the manager and not the borrowed handle.
                return execute_batch(nb::borrow(self), circuits.get(), shots.object, wait.value, t);
            },
            kit::coroutine,
            "One ExecutionResult per circuit in circuit order; on the job path with "
            "wait_for_results=False, the job ids in circuit order.")
        .def(
            "_execute_batch_async",
            [](Self self, kit::List<"circuits"> circuits, kit::Int<"shots"> shots,
               kit::Bool<"wait_for_results"> wait, kit::Float<"timeout"> timeout) {
                // The time-out is used as given here; a 0 is not replaced by the manager's own, as
                // it is in execute_batch.
                return execute_jobs(nb::borrow(self), circuits.get(), shots.object, wait.value,
                                    timeout.value);
            },
            kit::coroutine, "The job path: sequential submissions, then polling.")
        .def(
            "_execute_batch_parallel",
            [](Self self, kit::List<"circuits"> circuits, kit::Int<"shots"> shots,
               kit::Float<"timeout"> timeout) {
                return execute_parallel(nb::borrow(self), circuits.get(), shots.object,
                                        timeout.value);
            },
            kit::coroutine,
            "The concurrent path: every execute_circuit at once under one time-out.")
        .def(
            "_execute_single_circuit",
            [](Self self, kit::Any<"circuit"> circuit, kit::Int<"shots"> shots) {
                return execute_single(nb::borrow(self), circuit.object, shots.object);
            },
            kit::coroutine,
            "One execute_circuit call, counted when it returns and logged when it fails.")
        .def(
            "_poll_for_results",
            [](Self self, kit::List<"job_ids"> ids, kit::Float<"timeout"> timeout) {
                return poll_for_results(nb::borrow(self), ids.get(), timeout.value);
            },
            kit::coroutine,
            "Polls the jobs until each has finished; the results in the order of job_ids.")
        .def(
            "wait_for_job",
            [](Self self, kit::Any<"job_id"> job_id, kit::Float<"timeout", kit::none> timeout) {
                double t = effective_timeout(self, timeout);
                // The lambda captures nothing and takes all it needs as parameters. Parameters are
                // copied into the coroutine frame, whereas captures would belong to the lambda
                // object, which is gone once the coroutine is first suspended.
                return [](nb::object self, nb::object id, double t) -> kit::Coro {
                    nb::list ids;
                    ids.append(id);
                    // Goes through the same polling as a batch of one: a failed job raises
                    // RuntimeError, and a time-out cancels the job before raising.
                    nb::object results = co_await poll_for_results(self, ids, t);
                    co_return nb::object(results[0]);
                }(nb::borrow(self), job_id.object, t);
            },
            kit::coroutine, "Polls one job until it has finished and returns its ExecutionResult.")
        .def(
            "get_job_status",
            [](Self self, kit::Any<"job_id"> job_id) { return get_job_status(self, job_id); },
            kit::plain, "The status of a job the manager holds a record of, else None.")
        .def(
            "cancel_job",
            [](Self self, kit::Any<"job_id"> job_id) {
                return cancel_job(nb::borrow(self), job_id.object);
            },
            kit::coroutine,
            "Cancels a job on the backend and drops its record; a backend that cannot "
            "cancel leaves the job and its record as they are.")
        .def(
            "cancel_all", [](Self self) { return cancel_all(nb::borrow(self)); }, kit::coroutine,
            "cancel_job for every job in the table, in table order.")
        .def(
            "get_stats", [](Self self) { return get_stats(self); }, kit::plain,
            "Counters of submitted and completed circuits and their times.")
        .finish();
}
