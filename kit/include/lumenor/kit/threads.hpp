// Threads and the interpreter lock while the interpreter may be finalising.
//
//   kit::interpreter_finalizing()      whether finalisation has begun (any thread, lock or not)
//   kit::Unlocked unlocked;            the lock released for a scope, taken back only if it may be
//   kit::with_interpreter(fn)          fn run with the lock on a thread of our own, unless finalising
//   kit::Signal                        a flag that a waiting thread sleeps on with the lock released
//   catch (kit::ThreadExit &) { throw; }   first handler of every catch (...) on a thread
//
// Once the interpreter finalises, a thread other than the finalising one that asks for the
// interpreter lock is ended by the interpreter from inside that request (pthread_exit, an
// unwind through every C++ frame of the thread). Native code must never be in the middle of
// such an unwind: a destructor or a `noexcept` frame in its way ends the process, and a handler
// that swallows it aborts (glibc: "exception not rethrown"). So a thread that waited with the
// lock released and finds the interpreter finalising does not ask for the lock again: it stops
// for good where it is (`park_thread`), as the interpreter itself leaves such threads from 3.14
// on; the process's exit ends it. The unwind, where one still starts in code we do not control
// (Python code that a native loop calls), is rethrown by every handler it meets.
#pragma once

#include "lumenor/kit/python.hpp"

#include <atomic>
#include <condition_variable>
#include <cxxabi.h>
#include <mutex>

namespace lumenor::kit {

/// What the unwind that ends a thread (pthread_exit) is caught as: a `catch (...)` on a thread
/// rethrows it first, `catch (kit::ThreadExit &) { throw; }`.
using ThreadExit = abi::__forced_unwind;

namespace detail {
/// Before 3.13 the interpreter has no public "finalising" read: the kit keeps one flag per
/// interpreter (in its state dictionary, shared by every module), set by an `atexit` callback
/// that the first module registers, so that it runs after every exit hook registered later
/// (the package's own, which join their threads) and before finalisation proper.
std::atomic<bool> *exit_flag() noexcept;
/// Called by every module's entry (with the interpreter lock): finds or makes the flag.
void watch_exit();
}  // namespace detail

/// Whether the interpreter has begun finalising (before 3.13: its exit has begun). Reads one
/// word: callable on any thread, with or without the interpreter lock.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    std::atomic<bool> *flag = detail::exit_flag();
    return (flag && flag->load(std::memory_order_acquire)) || !Py_IsInitialized();
#endif
}

/// Never returns: the thread sleeps for good, touching nothing of the interpreter. For a thread
/// that may not take the lock of a finalising interpreter and cannot go back to its caller
/// without it; the exit of the process ends it.
[[noreturn]] void park_thread() noexcept;

/// Takes the interpreter lock back for `state` (released by PyEval_SaveThread) as
/// PyEval_RestoreThread does, unless the interpreter began finalising since it was released
/// (`finalizing_at_release` false): then the thread parks instead. If finalisation begins during
/// the request itself and the interpreter ends the thread from inside it, the thread parks there
/// too, without unwinding through its callers.
void restore_thread(PyThreadState *state, bool finalizing_at_release) noexcept;

/// The interpreter lock released for the guard's scope, as `nb::gil_scoped_release`, and taken
/// back at its end through `restore_thread`: on a thread whose interpreter began finalising
/// meanwhile, the end of the scope never comes (the thread parks). A thread that already held
/// the lock while finalisation had begun is the finalising thread itself, and takes it back.
class Unlocked {
public:
    Unlocked() noexcept : finalizing_(interpreter_finalizing()), state_(PyEval_SaveThread()) {}
    ~Unlocked() { restore_thread(state_, finalizing_); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    bool finalizing_;
    PyThreadState *state_;
};

/// For a thread that holds no thread state of its own (a std::thread): runs `fn()` holding the
/// interpreter lock (PyGILState_Ensure) and returns true; returns false without calling anything
/// of the interpreter once it is finalising or no longer initialised. An exception from `fn`
/// propagates after the lock is given back.
template <typename F>
bool with_interpreter(F &&fn);

namespace detail {
/// PyGILState_Ensure unless the interpreter is finalising (false, nothing called); a thread that
/// the interpreter ends inside the request parks there.
bool ensure_interpreter(PyGILState_STATE &state) noexcept;
}  // namespace detail

template <typename F>
bool with_interpreter(F &&fn) {
    PyGILState_STATE state;
    if (!detail::ensure_interpreter(state))
        return false;
    struct Release {
        PyGILState_STATE state;
        ~Release() { PyGILState_Release(state); }
    } release{state};
    fn();
    return true;
}

/// A flag that threads set and wait for; the waits release the interpreter lock (through
/// `Unlocked`). For a native loop on a thread that sleeps between its rounds and must wake at
/// once when asked to stop.
class Signal {
public:
    void set();
    void clear();
    bool is_set();
    /// Waits until the flag is set or `seconds` pass (infinity: for ever; zero, a negative or a
    /// NaN time: not at all), with the interpreter lock released; returns the flag. Call it
    /// holding the lock. Signals are not looked at: for threads other than the main one.
    bool wait(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace lumenor::kit
