// Taking the interpreter lock on threads while the interpreter may be finalising.
#include "lumenor/kit/threads.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace lumenor::kit {

void park_thread() noexcept {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

void restore_thread(PyThreadState *state, bool finalizing_at_release) noexcept {
    // Finalisation that began while this thread waited was begun by another thread: the
    // interpreter would end this one inside the request.
    if (!finalizing_at_release && interpreter_finalizing())
        park_thread();
    try {
        PyEval_RestoreThread(state);
    } catch (ThreadExit &) {
        // Finalisation began between the check and the request. The handler never ends, so the
        // unwind is neither carried through native frames nor dropped.
        park_thread();
    }
}

namespace detail {

namespace {
std::atomic<bool> *module_exit_flag = nullptr;  // this module's copy of the shared flag
#if PY_VERSION_HEX < 0x030D0000

PyObject *note_exit(PyObject *capsule, PyObject *) {
    auto *flag = (std::atomic<bool> *) PyCapsule_GetPointer(capsule, "lumenor.kit.exit_flag");
    if (!flag)
        return nullptr;
    flag->store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"lumenor_exit_begun", note_exit, METH_NOARGS, nullptr};
#endif
}  // namespace

std::atomic<bool> *exit_flag() noexcept { return module_exit_flag; }

void watch_exit() {
#if PY_VERSION_HEX < 0x030D0000  // from 3.13 on, Py_IsFinalizing answers
    if (module_exit_flag)
        return;
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!state)
        raise_runtime_error("the interpreter keeps no state for extensions");
    const char *key = "lumenor.kit.exit_flag";
    PyObject *found = PyDict_GetItemString(state, key);  // borrowed; the dict holds it
    if (!found) {
        // Made once per interpreter and never freed: threads may read it until the process ends.
        auto *flag = new std::atomic<bool>(false);
        nb::object capsule = nb::steal(check(PyCapsule_New(flag, key, nullptr)));
        nb::object callback = nb::steal(check(PyCFunction_New(&note_exit_def, capsule.ptr())));
        import_cached("atexit", "register")(callback);
        check(PyDict_SetItemString(state, key, capsule.ptr()));
        found = capsule.ptr();
    }
    module_exit_flag = (std::atomic<bool> *) PyCapsule_GetPointer(found, key);
    if (!module_exit_flag)
        raise_current();
#endif
}

bool ensure_interpreter(PyGILState_STATE &state) noexcept {
    if (!Py_IsInitialized() || interpreter_finalizing())
        return false;
    try {
        state = PyGILState_Ensure();
    } catch (ThreadExit &) {
        park_thread();
    }
    return true;
}

}  // namespace detail

void Signal::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void Signal::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

bool Signal::is_set() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

bool Signal::wait(double seconds) {
    if (!(seconds > 0.0))
        return is_set();
    Unlocked unlocked;
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::isinf(seconds)) {
        changed_.wait(lock, [this] { return set_; });
        return true;
    }
    using clock = std::chrono::steady_clock;
    // Beyond a century a wait is as good as for ever, and the deadline stays representable.
    const double capped = std::min(seconds, 3.2e9);
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(capped));
    changed_.wait_until(lock, deadline, [this] { return set_; });
    return set_;
}

}  // namespace lumenor::kit
