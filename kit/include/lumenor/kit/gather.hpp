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
inline GatherStep gather_step(nb::handle it, PyObject *exc) {
    PyObject *out = nullptr;
    if (!exc) {
        PySendResult r = PyIter_Send(it.ptr(), Py_None, &out);
        if (r == PYGEN_ERROR)
            return {r, nb::steal(fetch_exception())};
        return {r, nb::steal(out)};
    }
    nb::object thrower = nb::steal(PyObject_GetAttrString(it.ptr(), "throw"));
    if (!thrower.is_valid()) {
        PyErr_Clear();
        return {PYGEN_ERROR, nb::steal(exc)};
    }
    out = PyObject_CallOneArg(thrower.ptr(), exc);
    Py_DECREF(exc);
    if (out)
        return {PYGEN_NEXT, nb::steal(out)};
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        nb::object stop = nb::steal(fetch_exception());
        nb::object value = nb::steal(PyObject_GetAttrString(stop.ptr(), "value"));
        if (!value.is_valid())
            return {PYGEN_ERROR, nb::steal(fetch_exception())};
        return {PYGEN_RETURN, value};
    }
    return {PYGEN_ERROR, nb::steal(fetch_exception())};
}

/// Drives one awaitable that suspended, from what it yielded, as an asyncio task would: each
/// future it yields is awaited here (so the task waits on it), a bare yield lets the loop run.
inline Coro gather_resume(std::shared_ptr<GatherState> state, size_t index, nb::object it, nb::object yielded) {
    struct Ended {  // however this task ends, the waiter learns of it
        std::shared_ptr<GatherState> state;
        ~Ended() {
            PyObject *saved = fetch_exception();
            try {
                if (state->remaining > 0)
                    --state->remaining;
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
        if (yielded.is_none()) {
            try {
                co_await import_cached("asyncio", "sleep")(0);
            } catch (nb::python_error &e) {
                exc = Py_NewRef(e.value().ptr());
            }
        } else {
            PyObject *blocking = PyObject_GetAttrString(yielded.ptr(), "_asyncio_future_blocking");
            if (blocking) {
                Py_DECREF(blocking);
                check(PyObject_SetAttrString(yielded.ptr(), "_asyncio_future_blocking", Py_False));
                try {
                    co_await yielded;
                } catch (nb::python_error &e) {
                    exc = Py_NewRef(e.value().ptr());
                }
            } else {
                PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError, ("Task got bad yield: " + lumenor::kit::repr(yielded)).c_str());
                exc = fetch_exception();
            }
        }
        GatherStep s = gather_step(it, exc);
        if (s.kind == PYGEN_NEXT) {
            yielded = std::move(s.value);
            continue;
        }
        if (!state->abandoned)
            state->ended(index, s.kind, s.value);
        // Cancellation and the other non-ordinary exits end this task the same way.
        if (s.kind == PYGEN_ERROR && !PyObject_IsInstance(s.value.ptr(), PyExc_Exception)) {
            restore_exception(s.value.release().ptr());
            throw nb::python_error();
        }
        co_return nb::none();
    }
}

/// Cancels the tasks still running and waits until they have ended.
inline Coro gather_stop(nb::list tasks) {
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
        co_await import_cached("asyncio", "gather")(*args, "return_exceptions"_a = true);
    }
    co_return nb::none();
}

[[noreturn]] inline void gather_raise(nb::handle exc) {
    restore_exception(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

inline Coro gather_objects(std::vector<nb::object> awaitables) {
    auto state = std::make_shared<GatherState>();
    size_t n = awaitables.size();
    state->results = nb::steal<nb::list>(check(PyList_New((Py_ssize_t) n)));
    for (size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(state->results.ptr(), (Py_ssize_t) i, Py_NewRef(Py_None));
    nb::object loop;
    for (size_t i = 0; i < n; ++i) {
        PyObject *it = awaitable_iterator(awaitables[i].ptr());
        if (!it) {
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
                co_await gather_stop(state->tasks);
                gather_raise(s.value);
            }
            continue;
        }
        if (!loop.is_valid())
            loop = import_cached("asyncio", "get_running_loop")();
        ++state->remaining;
        state->tasks.append(loop.attr("create_task")(
            to_object(named("gather_item", gather_resume(state, i, iter, s.value)))));
    }
    if (state->first_error.is_valid()) {
        state->abandoned = true;
        gather_raise(state->first_error);
    }
    if (state->remaining > 0) {
        state->done = loop.attr("create_future")();
        nb::object interrupted;
        try {
            co_await state->done;
        } catch (nb::python_error &e) {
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
            co_await gather_stop(state->tasks);
            gather_raise(interrupted);
        }
        if (state->first_error.is_valid()) {
            state->abandoned = true;
            gather_raise(state->first_error);
        }
    }
    co_return state->results;
}

} // namespace detail

/// Awaits every awaitable at once; a list of their results in order (see the file comment).
inline Coro gather(std::vector<nb::object> awaitables) {
    return detail::gather_objects(std::move(awaitables));
}

/// The same for C++ coroutines, each made a coroutine object named `name`.
inline Coro gather(std::vector<Coro> coros, const char *name = "gather_item") {
    std::vector<nb::object> objects;
    objects.reserve(coros.size());
    for (Coro &c : coros)
        objects.push_back(to_object(named(name, std::move(c))));
    return detail::gather_objects(std::move(objects));
}

} // namespace lumenor::kit
