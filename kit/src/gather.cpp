// gather and run_sync: several awaitables at once, and an awaitable run to completion from
// synchronous code.
#include "lumenor/kit/gather.hpp"
#include "lumenor/kit/run_sync.hpp"
#include "lumenor/kit/args.hpp"

namespace lumenor::kit {
namespace detail {

// Runs several awaitables concurrently, and drives awaitables from synchronous code.
// gather_objects advances each item one step in place through gather_step; an item that suspends
// is handed to a gather_resume task, which keeps stepping it to its end. The tasks and the waiting
// coroutine share one GatherState, which holds the results, the first error, the count of running
// tasks and the abandoned flag. run_sync drives one awaitable on an event loop and refuses when a
// loop is already running in the thread, while run_off_loop moves such work to a separate thread
// and blocks until it ends.
GatherStep gather_step(nb::handle it, PyObject *exc) {
    PyObject *out = nullptr;
    if (!exc) {
        // Sending None starts or resumes the iterator. A return value comes back directly in out,
        // with no StopIteration to unpack.
        PySendResult r = PyIter_Send(it.ptr(), Py_None, &out);
        if (r == PYGEN_ERROR)
            return {r, nb::steal(fetch_exception())};
        return {r, nb::steal(out)};
    }
    nb::object thrower = nb::steal(PyObject_GetAttrString(it.ptr(), "throw"));
    // An iterator without throw cannot handle the exception, so the exception becomes the item's
    // own failure. The reference to exc passes to the result here; on the other path it is dropped
    // after the call.
    if (!thrower.is_valid()) {
        PyErr_Clear();
        return {PYGEN_ERROR, nb::steal(exc)};
    }
    out = PyObject_CallOneArg(thrower.ptr(), exc);
    Py_DECREF(exc);
    if (out)
        return {PYGEN_NEXT, nb::steal(out)};
    // throw reports a return as StopIteration. If the item catches the exception and returns 7,
    // the value attribute is 7 and the step is PYGEN_RETURN with 7.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        nb::object stop = nb::steal(fetch_exception());
        nb::object value = nb::steal(PyObject_GetAttrString(stop.ptr(), "value"));
        if (!value.is_valid())
            return {PYGEN_ERROR, nb::steal(fetch_exception())};
        return {PYGEN_RETURN, value};
    }
    return {PYGEN_ERROR, nb::steal(fetch_exception())};
}

// Stands in for the asyncio task of one item: it waits for whatever the item yielded, then steps
// the item again. The first yielded value comes from the step gather_objects already made.
// Parameters are taken by value so that they live in the coroutine frame across suspensions.
Coro gather_resume(std::shared_ptr<GatherState> state, size_t index, nb::object it,
                   nb::object yielded) {
    struct Ended {  // however this task ends, the waiter learns of it
        std::shared_ptr<GatherState> state;
        ~Ended() {
            // The destructor may run while an exception is in flight, and wake needs a clear error
            // state, so a pending error is set aside and put back afterwards.
            PyObject *saved = fetch_exception();
            try {
                if (state->remaining > 0)
                    --state->remaining;
                // Only the task that brings the count to zero does this: with three running, the
                // first two merely leave 2 and then 1.
                if (state->remaining == 0)
                    state->wake();
            } catch (nb::python_error &e) {
                e.discard_as_unraisable("waking a gather");
            }
            if (saved)
                restore_exception(saved);
        }
    } ended{state};
    for (;;) {
        PyObject *exc = nullptr;
        // A bare yield asks for one turn of the loop, which sleep(0) provides.
        if (yielded.is_none()) {
            try {
                co_await import_cached("asyncio", "sleep")(0);
            } catch (nb::python_error &e) {
                // A failed wait, including cancellation of this task, is not raised here. It is
                // kept and thrown into the item, which may handle it.
                exc = Py_NewRef(e.value().ptr());
            }
        } else {
            PyObject *blocking = PyObject_GetAttrString(yielded.ptr(), "_asyncio_future_blocking");
            if (blocking) {
                Py_DECREF(blocking);
                // A future sets this flag when it is yielded to a task, which must clear it.
                // Awaiting the future below sets it again for the real task running this
                // coroutine.
                check(PyObject_SetAttrString(yielded.ptr(), "_asyncio_future_blocking", Py_False));
                try {
                    // The result is not passed on: the item is resumed with None and reads the
                    // result from the future itself.
                    co_await yielded;
                } catch (nb::python_error &e) {
                    exc = Py_NewRef(e.value().ptr());
                }
            } else {
                PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError,
                                ("Task got bad yield: " + lumenor::kit::repr(yielded)).c_str());
                exc = fetch_exception();
            }
        }
        GatherStep s = gather_step(it, exc);
        if (s.kind == PYGEN_NEXT) {
            yielded = std::move(s.value);
            continue;
        }
        // Once the gather has been abandoned nobody reads the outcome, so it is not recorded.
        // Recording comes before the release below, which empties s.value.
        if (!state->abandoned)
            state->ended(index, s.kind, s.value);
        // Cancellation and the other non-ordinary exits end this task the same way.
        if (s.kind == PYGEN_ERROR && !PyObject_IsInstance(s.value.ptr(), PyExc_Exception)) {
            // Raising lets the task itself end as cancelled or failed. An ordinary Exception is
            // only recorded in the state, and the task returns normally, so asyncio does not log
            // it as never retrieved.
            restore_exception(s.value.release().ptr());
            throw nb::python_error();
        }
        co_return nb::none();
    }
}

// Cancels the unfinished tasks and waits until they have really ended, so their cleanup code has
// run when this returns.
Coro gather_stop(nb::list tasks) {
    nb::list running;
    for (nb::handle t : items_of(tasks)) {
        nb::object is_done = t.attr("done")();
        if (!check(PyObject_IsTrue(is_done.ptr()))) {
            t.attr("cancel")();
            running.append(t);
        }
    }
    if (running.size() > 0) {
        nb::object args = nb::steal(check(PyList_AsTuple(running.ptr())));
        // return_exceptions turns the expected CancelledErrors into results. Without it the first
        // one would be raised here and the wait would end early.
        co_await import_cached("asyncio", "gather")(*args, "return_exceptions"_a = true);
    }
    co_return nb::none();
}

[[noreturn]] void gather_raise(nb::handle exc) {
    // restore_exception takes over a reference, so a new one is made and the caller keeps its own.
    restore_exception(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

// Returns the results in argument order, whatever order the items finish in. If items 0 and 2
// return in their first step and item 1 suspends, only item 1 gets a task and remaining is 1. With
// no awaitables the result is an empty list.
Coro gather_objects(std::vector<nb::object> awaitables) {
    auto state = std::make_shared<GatherState>();
    size_t n = awaitables.size();
    state->results = nb::steal<nb::list>(check(PyList_New((Py_ssize_t) n)));
    // A new list has null slots, which Python code must not see. The macro takes over the
    // reference to None.
    for (size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(state->results.ptr(), (Py_ssize_t) i, Py_NewRef(Py_None));
    nb::object loop;
    for (size_t i = 0; i < n; ++i) {
        PyObject *it = awaitable_iterator(awaitables[i].ptr());
        if (!it) {
            // An object that cannot be awaited counts as a failed item, and the items after it
            // still get their first step.
            state->ended(i, PYGEN_ERROR, nb::steal(fetch_exception()));
            continue;
        }
        nb::object iter = nb::steal(it);
        awaitables[i] = nb::object();
        GatherStep s = gather_step(iter, nullptr);
        if (s.kind != PYGEN_NEXT) {
            state->ended(i, s.kind, s.value);
            if (s.kind == PYGEN_ERROR && !PyObject_IsInstance(s.value.ptr(), PyExc_Exception)) {
                // KeyboardInterrupt and the like end the whole gather at once.
                state->abandoned = true;
                // Only the items before this one can have tasks, and those are stopped before the
                // exception goes on.
                co_await gather_stop(state->tasks);
                gather_raise(s.value);
            }
            continue;
        }
        // The loop is looked up only when an item suspends, so a gather that finishes in its first
        // steps needs no running loop.
        if (!loop.is_valid())
            loop = import_cached("asyncio", "get_running_loop")();
        // Counted before the task exists, to balance the decrement made when Ended is destroyed.
        ++state->remaining;
        state->tasks.append(loop.attr("create_task")(
            to_object(named("gather_item", gather_resume(state, i, iter, s.value)))));
    }
    if (state->first_error.is_valid()) {
        // As with asyncio.gather, the first error is raised without cancelling the other tasks.
        // They run on, and the flag makes them drop their outcomes.
        state->abandoned = true;
        gather_raise(state->first_error);
    }
    // If no task is running, nothing would complete the future, so the wait is skipped.
    if (state->remaining > 0) {
        state->done = loop.attr("create_future")();
        nb::object interrupted;
        try {
            co_await state->done;
        } catch (nb::python_error &e) {
            // The exception is carried out of the handler because C++ does not allow co_await
            // inside a catch block, and stopping the tasks needs one.
            interrupted = nb::borrow(e.value());
        }
        if (interrupted.is_valid()) {
            state->abandoned = true;
            if (PyErr_GivenExceptionMatches(interrupted.ptr(), PyExc_GeneratorExit)) {
                // A coroutine being closed may not suspend again: the tasks still running are
                // cancelled and left to end on their loop.
                for (nb::handle t : items_of(state->tasks)) {
                    nb::object is_done = t.attr("done")();
                    if (!check(PyObject_IsTrue(is_done.ptr())))
                        t.attr("cancel")();
                }
                gather_raise(interrupted);
            }
            // On cancellation the items are cancelled too and waited for, and only then is the
            // interruption raised again.
            co_await gather_stop(state->tasks);
            gather_raise(interrupted);
        }
        // This error came from an item that failed after its first step; it is handled like the
        // early one above.
        if (state->first_error.is_valid()) {
            state->abandoned = true;
            gather_raise(state->first_error);
        }
    }
    co_return state->results;
}

}  // namespace detail

Coro gather(std::vector<nb::object> awaitables) {
    return detail::gather_objects(std::move(awaitables));
}

// Each coroutine is given the name before it becomes a Python object. The vector's order is kept,
// so results line up with coros.
Coro gather(std::vector<Coro> coros, const char *name) {
    std::vector<nb::object> objects;
    objects.reserve(coros.size());
    for (Coro &c : coros)
        objects.push_back(to_object(named(name, std::move(c))));
    return detail::gather_objects(std::move(objects));
}

namespace detail {

// Wraps any awaitable in a coroutine, so that run_until_complete is given the same kind of object
// each time.
Coro await_once(nb::object awaitable) {
    nb::object result = co_await awaitable;
    co_return result;
}

// Closing a coroutine that was never started prevents Python's "never awaited" warning. Objects
// without close are left as they are, and an error from close is dropped.
void discard(nb::handle awaitable) {
    if (PyObject_HasAttrString(awaitable.ptr(), "close")) {
        PyObject *r = PyObject_CallMethod(awaitable.ptr(), "close", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }
}

// Reports a failing close as unraisable instead of throwing, so it can be used in a handler or
// destructor without replacing the exception under way.
void close_quietly(nb::handle loop) {
    PyObject *r = PyObject_CallMethod(loop.ptr(), "close", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(loop.ptr());
}

}  // namespace detail

nb::object thread_event_loop() {
    nb::handle asyncio = import_cached("asyncio");
    nb::object loop;
    try {
        // Newer interpreters warn when the policy makes the main thread's loop implicitly;
        // making one is what is asked for here.
        detail::QuietDeprecations quiet;
        loop = asyncio.attr("get_event_loop_policy")().attr("get_event_loop")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError))  // "There is no current event loop in thread"
            throw;
    }
    // A closed loop cannot run anything, so it is replaced just like a missing one. The new loop
    // is installed as current, and later calls in this thread find it again.
    if (!loop.is_valid() || PyObject_IsTrue(loop.attr("is_closed")().ptr()) == 1) {
        loop = asyncio.attr("new_event_loop")();
        asyncio.attr("set_event_loop")(loop);
    }
    return loop;
}

nb::object run_sync(nb::object awaitable, LoopChoice where, const char *running_message) {
    // A thread cannot run a second loop inside a running one. The awaitable is closed before the
    // error is raised because it will not be run.
    if (!running_loop().is_none()) {
        detail::discard(awaitable);
        raise_runtime_error(running_message);
    }
    nb::object wrapped = to_object(detail::await_once(awaitable));
    // The thread's own loop stays open afterwards, so objects tied to it remain usable in later
    // calls.
    if (where == LoopChoice::current_loop) {
        nb::object loop = thread_event_loop();
        return loop.attr("run_until_complete")(wrapped);
    }
    nb::object loop = import_cached("asyncio", "new_event_loop")();
    nb::object result;
    try {
        result = loop.attr("run_until_complete")(wrapped);
        // Both shutdowns are coroutines that need a working loop, so they come after the main work
        // and before close.
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
    } catch (...) {
        detail::close_quietly(loop);
        throw;
    }
    loop.attr("close")();
    return result;
}

// Without a running loop the work is done directly on this thread. Otherwise a new thread with its
// own loop does it, and the caller's loop stands still until the join returns.
nb::object run_off_loop(std::function<nb::object()> work) {
    if (running_loop().is_none())
        return work();
    struct Outcome {
        nb::object result;
        nb::object error;
    };
    // Shared with the thread's closure: if the join is interrupted by an exception, the thread
    // still has somewhere valid to write.
    auto outcome = std::make_shared<Outcome>();
    nb::object target =
        function<false>("run_off_loop", "run_off_loop", "lumenor", [work, outcome]() -> nb::object {
            nb::handle asyncio = import_cached("asyncio");
            try {
                nb::object loop = asyncio.attr("new_event_loop")();
                asyncio.attr("set_event_loop")(loop);
                struct Close {
                    nb::handle asyncio;
                    nb::object loop;
                    ~Close() {
                        // An unwind that the interpreter started to end this thread runs this
                        // without the interpreter lock: the loop is left as it is.
                        if (!PyGILState_Check())
                            return;
                        // As asyncio.run ends: async generators and the default thread pool first.
                        PyObject *pending = fetch_exception();
                        for (const char *step :
                             {"shutdown_asyncgens", "shutdown_default_executor"}) {
                            PyObject *r = nullptr,
                                     *coro = PyObject_CallMethod(loop.ptr(), step, nullptr);
                            // If the step fails to give a coroutine, r stays null and the error is
                            // cleared below, so the next step still runs.
                            if (coro)
                                r = PyObject_CallMethod(loop.ptr(), "run_until_complete", "O",
                                                        coro);
                            Py_XDECREF(coro);
                            Py_XDECREF(r);
                            if (!r)
                                PyErr_Clear();
                        }
                        // The loop is detached from the thread before it is closed, so the thread
                        // is not left with a closed loop as its current one.
                        PyObject *r =
                            PyObject_CallMethod(asyncio.ptr(), "set_event_loop", "O", Py_None);
                        Py_XDECREF(r);
                        if (!r)
                            PyErr_Clear();
                        detail::close_quietly(loop);
                        if (pending)
                            restore_exception(pending);
                    }
                } close{asyncio, loop};
                outcome->result = work();
            } catch (ThreadExit &) {
                // This handler must stand before the general one, which would otherwise store the
                // exception as an ordinary outcome.
                throw;
            } catch (...) {
                set_current_exception();
                // An exception cannot cross threads by itself, so it is stored as an object and
                // raised again by the caller. The loop has already been closed by then, because
                // unwinding destroys close first.
                outcome->error = nb::steal(fetch_exception());
            }
            return nb::none();
        });
    // A daemon thread does not hold up interpreter exit if the caller stops waiting for it.
    nb::object thread = import_cached("threading", "Thread")(
        "target"_a = target, "name"_a = "lumenor-off-loop", "daemon"_a = true);
    thread.attr("start")();
    thread.attr("join")();
    // Read only after the join, when the thread no longer writes to the outcome.
    if (outcome->error.is_valid() && !outcome->error.is_none()) {
        restore_exception(outcome->error.release().ptr());
        raise_current();
    }
    return outcome->result;
}

}  // namespace lumenor::kit
