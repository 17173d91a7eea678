// Awaiting several awaitables at once, each started eagerly.
//
//     std::vector<kit::Coro> runs = ...;
//     nb::list results = nb::borrow<nb::list>(co_await kit::gather(std::move(runs)));
//
// Every awaitable is stepped at once, in order, until it first suspends; one that finishes
// without suspending (a backend answering from memory) costs no task and no turn of the event
// loop. The others go on in tasks of the running loop. The results come back in the order of
// the awaitables. As with `asyncio.gather`, the first error is raised as soon as it occurs and
// the others are not cancelled: they run to their end and their results and errors are
// dropped. Cancelling the waiting coroutine cancels those still running and waits for them;
// closing it cancels them without waiting.
#pragma once

#include "lumenor/kit/coroutine.hpp"
#include "lumenor/kit/python.hpp"
#include "lumenor/kit/walk.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace lumenor::kit {

namespace detail {

struct GatherState {
    nb::list results;
    nb::object done;         ///< future the waiter sleeps on, created when something suspends
    nb::object first_error;  ///< the first error of any awaitable
    nb::list tasks;          ///< tasks of the awaitables that suspended
    size_t remaining = 0;    ///< tasks still running
    bool abandoned = false;  ///< the waiter has gone (error raised or cancelled)

    void wake() {
        if (done.is_valid() && !abandoned) {
            nb::object is_done = done.attr("done")();
            if (!check(PyObject_IsTrue(is_done.ptr())))
                done.attr("set_result")(nb::none());
        }
    }
    void ended(size_t index, PySendResult kind, nb::handle value) {
        if (kind == PYGEN_RETURN) {
            PyList_SetItem(results.ptr(), (Py_ssize_t) index, Py_NewRef(value.ptr()));
            return;
        }
        if (!first_error.is_valid())
            first_error = nb::borrow(value);
        wake();
    }
};

struct GatherStep {
    PySendResult kind;
    nb::object value;  ///< what was yielded, the result, or the exception
};

/// One step of the iterator `it`: `send(None)`, or `throw(exc)` (exc a new reference).
GatherStep gather_step(nb::handle it, PyObject *exc);

/// Drives one awaitable that suspended, from what it yielded, as an asyncio task would: each
/// future it yields is awaited here (so the task waits on it), a bare yield lets the loop run.
Coro gather_resume(std::shared_ptr<GatherState> state, size_t index, nb::object it,
                   nb::object yielded);

/// Cancels the tasks still running and waits until they have ended.
Coro gather_stop(nb::list tasks);

[[noreturn]] void gather_raise(nb::handle exc);

Coro gather_objects(std::vector<nb::object> awaitables);

}  // namespace detail

/// Awaits every awaitable at once; a list of their results in order (see the file comment).
Coro gather(std::vector<nb::object> awaitables);

/// The same for C++ coroutines, each made a coroutine object named `name`.
Coro gather(std::vector<Coro> coros, const char *name = "gather_item");

}  // namespace lumenor::kit
