// Blocking work kept off the event loop's thread, and clean-up that an interrupt or a
// cancellation must not cut short.
//
//     nb::object job = co_await kit::in_thread([=] { return service.attr("create_job")(...); });
//     ...
//     catch (nb::python_error &e) {              // cancelled, timed out, interrupted
//         co_await kit::await_to_end(kit::in_thread([=] { return job.attr("cancel")(); }));
//         throw;
//     }
//
// `in_thread` runs the work on a new daemon thread and hands back a future of the running
// loop: the loop runs other tasks meanwhile, several such futures overlap, and a cancellation
// or `wait_for` ends the wait at once (the thread then finishes on its own and what it
// produces is dropped; a loop closed meanwhile is left alone). `await_to_end` waits for a
// future through any number of cancellations, for clean-up that must be done before the
// cancellation goes on. `call_uninterrupted` is the same for synchronous code: the work runs
// on a thread of its own while the caller waits without hearing signals (a Ctrl-C that
// arrives meanwhile is raised once the work is done). `run_sync_to_end` runs an awaitable on
// the calling thread's loop like `run_sync`; when an interrupt stops the loop, the
// awaitable's task is cancelled and run to its end (its clean-up runs) before the interrupt
// goes on. `interruption_point` is awaited between the steps of a long coroutine whose awaits
// may never suspend (a backend that answers at once): a pending Ctrl-C, or a cancellation asked
// of the running task (asyncio.run's answer to Ctrl-C), takes effect there and then.
#pragma once

#include "lumenor/kit/coroutine.hpp"
#include "lumenor/kit/python.hpp"

#include <functional>

namespace lumenor::kit {

/// A future of the running event loop with the result (or exception) of `work`, run on a new
/// daemon thread named `name`.
nb::object in_thread(std::function<nb::object()> work, const char *name = "lumenor-blocking");

/// Awaits `future` until it is done, whatever cancellations reach the awaiting task meanwhile
/// (the future itself is never cancelled); its result, or its exception.
Coro await_to_end(nb::object future);

/// Runs `work` on a new thread and waits for it without hearing signals; its result, or its
/// exception. For short clean-up (a cancellation request) that a second Ctrl-C must not stop.
nb::object call_uninterrupted(std::function<nb::object()> work);

/// Runs `awaitable` to completion on the calling thread's current event loop (made when it has
/// none); when KeyboardInterrupt or SystemExit stops the loop, the awaitable's task is
/// cancelled and the loop runs until the task has ended, then the interrupt is raised again.
/// Refused, as `run_sync` refuses, inside a running loop.
nb::object run_sync_to_end(nb::object awaitable);

/// Handles pending signals, then, when a cancellation of the running task is pending, suspends
/// once so that it is delivered now (CancelledError), not at the task's next real suspension.
/// Returns None at once otherwise; outside a running loop only the signals are handled.
Coro interruption_point();

}  // namespace lumenor::kit
