// in_thread, await_to_end, call_uninterrupted, run_sync_to_end and interruption_point
// (blocking.hpp).
#include "lumenor/kit/blocking.hpp"
#include "lumenor/kit/args.hpp"
#include "lumenor/kit/errors.hpp"
#include "lumenor/kit/run_sync.hpp"
#include "lumenor/kit/walk.hpp"

#include <thread>

namespace lumenor::kit {
namespace {

// Runs blocking work away from the event loop and drives awaitables to their end despite
// cancellation or interrupts. Work passes through run_work, which turns a return or an exception
// into an Outcome, so that an error can cross from the worker thread to the caller. in_thread
// sends the outcome to an asyncio future through the loop's own thread, where settle stores it,
// while call_uninterrupted joins its worker and returns or raises directly. await_to_end and
// run_sync_to_end wait again after each interruption until the future or task is done.
bool is_true(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0)
        raise_current();
    return r == 1;
}

/// What the work ended with: its result, or the exception it raised (as an object).
struct Outcome {
    nb::object value;
    bool ok = true;
};

Outcome run_work(const std::function<nb::object()> &work) {
    Outcome out;
    try {
        out.value = work();
        if (!out.value.is_valid())
            out.value = nb::none();
    } catch (...) {
        set_current_exception();
        out.value = nb::steal(fetch_exception());
        out.ok = false;
        if (!out.value.is_valid())
            out.value = nb::steal(PyObject_CallOneArg(
                PyExc_SystemError, nb::str("blocking work failed without an exception").ptr()));
    }
    return out;
}

/// Sets the outcome on a future that is still pending (on the future's own loop thread).
nb::object settle(nb::handle future, nb::handle ok, nb::handle value) {
    // The waiter may have cancelled the future while the work ran, and setting a result on a
    // finished future raises InvalidStateError.
    if (is_true(future.attr("done")()))
        return nb::none();
    if (ok.is(Py_True)) {
        future.attr("set_result")(value);
        return nb::none();
    }
    try {
        future.attr("set_exception")(value);
    } catch (nb::python_error &) {  // StopIteration cannot travel through a future
        future.attr("set_exception")(import_cached("builtins", "RuntimeError")(value));
    }
    return nb::none();
}

}  // namespace

nb::object in_thread(std::function<nb::object()> work, const char *name) {
    nb::object loop = import_cached("asyncio", "get_running_loop")();
    nb::object future = loop.attr("create_future")();
    nb::object settler = function<false>("settle", "in_thread.settle", "lumenor",
                                         [](Any<"future"> f, Any<"ok"> ok, Any<"value"> v) {
                                             return settle(f.object, ok.object, v.object);
                                         });
    nb::object body = function<false>(
        "in_thread", "in_thread", "lumenor",
        [loop, future, settler, work = std::move(work)]() -> nb::object {
            Outcome out = run_work(work);
            // asyncio futures are not thread-safe, so the worker only queues settle on the loop;
            // the queued call holds its own references to the arguments.
            PyObject *r =
                PyObject_CallMethod(loop.ptr(), "call_soon_threadsafe", "OOOO", settler.ptr(),
                                    future.ptr(), out.ok ? Py_True : Py_False, out.value.ptr());
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();  // the loop has closed: nobody waits for this any more
            return nb::none();
        });
    nb::object thread =
        import_cached("threading", "Thread")("target"_a = body, "name"_a = name, "daemon"_a = true);
    thread.attr("start")();
    return future;
}

// shield takes the cancellation in place of the future, so the loop can wait on the same future
// again; result() at the end returns its value or raises its own error.
Coro await_to_end(nb::object future) {
    nb::handle shield = import_cached("asyncio", "shield");
    while (!is_true(future.attr("done")())) {
        try {
            co_await shield(future);
        } catch (nb::python_error &) {
            // A cancellation of the waiting task (or the future's own error, read below).
        }
    }
    co_return future.attr("result")();
}

Coro interruption_point() {
    SignalCheck signals(1);
    signals.step();
    // This variant returns None instead of raising when no loop runs, so the function also works
    // outside asyncio.
    nb::object loop = import_cached("asyncio", "_get_running_loop")();
    if (!loop.is_none()) {
        nb::object task = import_cached("asyncio", "current_task")();
        // A cancellation already requested is thrown in when the task next suspends, and sleep(0)
        // gives it that chance.
        if (!task.is_none() && is_true(task.attr("cancelling")()))
            co_await import_cached("asyncio", "sleep")(0);
    }
    co_return nb::none();
}

nb::object call_uninterrupted(std::function<nb::object()> work) {
    Outcome out;
    // The worker uses out and work by reference, which holds because join() below returns before
    // either goes away.
    std::thread worker([&out, &work] { with_interpreter([&] { out = run_work(work); }); });
    {
        // The worker needs the interpreter, so holding it across join() would leave both threads
        // waiting for each other.
        Unlocked release;
        worker.join();
    }
    if (!out.ok) {
        restore_exception(out.value.release().ptr());
        raise_current();
    }
    return out.value;
}

nb::object run_sync_to_end(nb::object awaitable) {
    if (!running_loop().is_none()) {
        detail::discard(awaitable);
        raise_runtime_error(running_loop_message);
    }
    nb::object loop = thread_event_loop();
    nb::object task = loop.attr("create_task")(to_object(detail::await_once(awaitable)));
    try {
        return loop.attr("run_until_complete")(task);
    } catch (nb::python_error &e) {
        // An ordinary error or a finished task leaves nothing to wait for. What remains is an
        // interrupt such as KeyboardInterrupt that left the loop with the task unfinished.
        if (e.matches(PyExc_Exception) || is_true(task.attr("done")()))
            throw;
        task.attr("cancel")();
        while (!is_true(task.attr("done")())) {
            try {
                loop.attr("run_until_complete")(task);
            } catch (nb::python_error &) {
                // the task's own end, or another interrupt: go on until it has ended
            }
        }
        // exception() would itself raise CancelledError on a cancelled task, hence the test first.
        if (!is_true(task.attr("cancelled")())) {  // read, so that nothing is reported unretrieved
            PyObject *r = PyObject_CallMethod(task.ptr(), "exception", nullptr);
            Py_XDECREF(r);
            if (!r)
                PyErr_Clear();
        }
        // The first interrupt is what the caller sees, however the task ended.
        throw;
    }
}

}  // namespace lumenor::kit
