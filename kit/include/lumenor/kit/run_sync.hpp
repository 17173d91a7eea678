// Running an awaitable to completion from synchronous code.
//
//     nb::object result = kit::run_sync(backend.attr("initialize")());                 // the thread's loop
//     nb::object result = kit::run_sync(coro, kit::LoopChoice::private_loop);          // a loop of its own
//
// `current_loop` runs it on the calling thread's current event loop, making one and installing
// it for the thread when it has none or only a closed one (the loop stays open afterwards, as
// `asyncio.get_event_loop()` callers expect). `private_loop` runs it on a new loop that is
// closed afterwards (async generators and the default thread pool shut down first, as
// `asyncio.run` does), leaving the thread's current loop as it was.
//
// Inside a running event loop neither can wait: the awaitable is closed unstarted and a
// RuntimeError is raised (the message may be given).
//
// Synchronous code that must run a loop to completion and may be called inside a running
// one (a notebook cell, a coroutine) wraps that work in `run_off_loop`: it runs in place when
// no loop runs on the thread, else on a worker thread with an event loop of its own, which
// the caller waits for.
#pragma once

#include "lumenor/kit/args.hpp"
#include "lumenor/kit/python.hpp"
#include "lumenor/kit/coroutine.hpp"

#include <functional>
#include <memory>

namespace lumenor::kit {

enum class LoopChoice { current_loop, private_loop };

inline constexpr const char *running_loop_message =
    "Cannot run an awaitable to completion here: an event loop is already running in this "
    "thread; await it instead";

namespace detail {

/// Ignores DeprecationWarning while it lives (`warnings.catch_warnings()`).
struct QuietDeprecations {
    nb::object context = import_cached("warnings", "catch_warnings")();
    QuietDeprecations() {
        context.attr("__enter__")();
        import_cached("warnings", "simplefilter")("ignore", import_cached("builtins", "DeprecationWarning"));
    }
    ~QuietDeprecations() {
        PyObject *pending = fetch_exception();  // an exception on its way out stays set
        PyObject *r = PyObject_CallMethod(context.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        if (pending)
            restore_exception(pending);
    }
};

inline Coro await_once(nb::object awaitable) {
    nb::object result = co_await awaitable;
    co_return result;
}

/// Closes an awaitable that will never run, so that it does not warn "never awaited".
inline void discard(nb::handle awaitable) {
    if (PyObject_HasAttrString(awaitable.ptr(), "close")) {
        PyObject *r = PyObject_CallMethod(awaitable.ptr(), "close", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }
}

inline void close_quietly(nb::handle loop) {
    PyObject *r = PyObject_CallMethod(loop.ptr(), "close", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(loop.ptr());
}

} // namespace detail

/// The event loop running on this thread, or None.
inline nb::object running_loop() { return import_cached("asyncio", "_get_running_loop")(); }

/// The calling thread's current event loop, made and installed when it has none or only a
/// closed one. Must not be called inside a running loop (it would return that loop).
inline nb::object thread_event_loop() {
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
    if (!loop.is_valid() || PyObject_IsTrue(loop.attr("is_closed")().ptr()) == 1) {
        loop = asyncio.attr("new_event_loop")();
        asyncio.attr("set_event_loop")(loop);
    }
    return loop;
}

/// Runs `awaitable` to completion and returns its result (or raises its exception).
inline nb::object run_sync(nb::object awaitable, LoopChoice where = LoopChoice::current_loop,
                           const char *running_message = running_loop_message) {
    if (!running_loop().is_none()) {
        detail::discard(awaitable);
        raise_runtime_error(running_message);
    }
    nb::object wrapped = to_object(detail::await_once(awaitable));
    if (where == LoopChoice::current_loop) {
        nb::object loop = thread_event_loop();
        return loop.attr("run_until_complete")(wrapped);
    }
    nb::object loop = import_cached("asyncio", "new_event_loop")();
    nb::object result;
    try {
        result = loop.attr("run_until_complete")(wrapped);
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
    } catch (...) {
        detail::close_quietly(loop);
        throw;
    }
    loop.attr("close")();
    return result;
}

/// Runs `work` and returns its result (or raises its exception): in place when no event loop
/// runs on this thread, otherwise on a new worker thread whose current event loop is a new
/// one, closed when the work is done. The caller waits with the interpreter lock released.
/// The work is copied for the worker: should the wait be interrupted, the worker finishes on
/// its own copies.
inline nb::object run_off_loop(std::function<nb::object()> work) {
    if (running_loop().is_none())
        return work();
    struct Outcome {
        nb::object result;
        nb::object error;
    };
    auto outcome = std::make_shared<Outcome>();
    nb::object target = function<false>("run_off_loop", "run_off_loop", "lumenor", [work, outcome]() -> nb::object {
        nb::handle asyncio = import_cached("asyncio");
        try {
            nb::object loop = asyncio.attr("new_event_loop")();
            asyncio.attr("set_event_loop")(loop);
            struct Close {
                nb::handle asyncio;
                nb::object loop;
                ~Close() {
                    // As asyncio.run ends: async generators and the default thread pool first.
                    PyObject *pending = fetch_exception();
                    for (const char *step : {"shutdown_asyncgens", "shutdown_default_executor"}) {
                        PyObject *r = nullptr, *coro = PyObject_CallMethod(loop.ptr(), step, nullptr);
                        if (coro)
                            r = PyObject_CallMethod(loop.ptr(), "run_until_complete", "O", coro);
                        Py_XDECREF(coro);
                        Py_XDECREF(r);
                        if (!r)
                            PyErr_Clear();
                    }
                    PyObject *r = PyObject_CallMethod(asyncio.ptr(), "set_event_loop", "O", Py_None);
                    Py_XDECREF(r);
                    if (!r)
                        PyErr_Clear();
                    detail::close_quietly(loop);
                    if (pending)
                        restore_exception(pending);
                }
            } close{asyncio, loop};
            outcome->result = work();
        } catch (...) {
            set_current_exception();
            outcome->error = nb::steal(fetch_exception());
        }
        return nb::none();
    });
    nb::object thread = import_cached("threading", "Thread")("target"_a = target, "name"_a = "lumenor-off-loop",
                                                               "daemon"_a = true);
    thread.attr("start")();
    thread.attr("join")();
    if (outcome->error.is_valid() && !outcome->error.is_none()) {
        restore_exception(outcome->error.release().ptr());
        raise_current();
    }
    return outcome->result;
}

} // namespace lumenor::kit
