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
        import_cached("warnings", "simplefilter")("ignore",
                                                  import_cached("builtins", "DeprecationWarning"));
    }
    ~QuietDeprecations() {
        PyObject *pending = fetch_exception();  // an exception on its way out stays set
        PyObject *r =
            PyObject_CallMethod(context.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        if (pending)
            restore_exception(pending);
    }
};

Coro await_once(nb::object awaitable);

/// Closes an awaitable that will never run, so that it does not warn "never awaited".
void discard(nb::handle awaitable);

void close_quietly(nb::handle loop);

}  // namespace detail

/// The event loop running on this thread, or None.
inline nb::object running_loop() { return import_cached("asyncio", "_get_running_loop")(); }

/// The calling thread's current event loop, made and installed when it has none or only a
/// closed one. Must not be called inside a running loop (it would return that loop).
nb::object thread_event_loop();

/// Runs `awaitable` to completion and returns its result (or raises its exception).
nb::object run_sync(nb::object awaitable, LoopChoice where = LoopChoice::current_loop,
                    const char *running_message = running_loop_message);

/// Runs `work` and returns its result (or raises its exception): in place when no event loop
/// runs on this thread, otherwise on a new worker thread whose current event loop is a new
/// one, closed when the work is done. The caller waits with the interpreter lock released.
/// The work is copied for the worker: should the wait be interrupted, the worker finishes on
/// its own copies.
nb::object run_off_loop(std::function<nb::object()> work);

}  // namespace lumenor::kit
