// C++20 coroutines that asyncio drives like Python coroutines.
//
//     kit::Coro fetch(nb::object backend) {            // parameters by value: the frame owns them
//         co_await backend.attr("initialize")();       // any Python awaitable
//         nb::object result = co_await asyncio_sleep(0.1, nb::str("done"));
//         co_return result;
//     }
//     kit::def(m, "fetch", &fetch, kit::coroutine);
//
// Calling `fetch` returns a coroutine object (collections.abc.Coroutine) whose body has not
// started. `send`, `throw` and `close` follow the generator protocol: while the body waits on
// an awaitable, every step is delegated to that awaitable's iterator (`yield from`), so what
// it yields (futures, bare yields) reaches the task unchanged and a cancellation thrown in by
// the task arrives at the inner await first. The body gets the awaited result, or the
// exception as nb::python_error, at its `co_await`. The frame is destroyed when the body
// finishes, when the coroutine is closed, and when the object is collected while suspended.
#pragma once

#include "lumenor/kit/errors.hpp"
#include "lumenor/kit/python.hpp"

#include <coroutine>
#include <exception>
#include <utility>

namespace lumenor::kit {

struct Coro;

namespace detail {

struct CoroPromise;

/// What `co_await` on a Python object does: park the awaitable for the driver and suspend;
/// on resumption hand back what the driver delivered.
struct PyAwaiter {
    CoroPromise *promise;
    nb::object awaitable;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept;
    nb::object await_resume();
};

/// Coroutine frames are small and short-lived; a per-thread free list per size class keeps
/// their allocation off the general-purpose heap.
struct FrameAllocator {
    static constexpr std::size_t granule = 64, classes = 8, keep = 64;
    struct Block {
        Block *next;
    };
    struct Lists {
        Block *head[classes] = {};
        std::size_t count[classes] = {};
        ~Lists() {
            for (std::size_t c = 0; c < classes; ++c)
                while (Block *b = head[c]) {
                    head[c] = b->next;
                    ::operator delete(b);
                }
        }
    };
    static Lists &lists() {
        thread_local Lists l;
        return l;
    }
    static void *allocate(std::size_t n) {
        std::size_t c = (n + granule - 1) / granule;
        if (c == 0 || c > classes)
            return ::operator new(n);
        Lists &l = lists();
        if (Block *b = l.head[c - 1]) {
            l.head[c - 1] = b->next;
            --l.count[c - 1];
            return b;
        }
        return ::operator new(c * granule);
    }
    static void release(void *p, std::size_t n) {
        std::size_t c = (n + granule - 1) / granule;
        if (c == 0 || c > classes) {
            ::operator delete(p);
            return;
        }
        Lists &l = lists();
        if (l.count[c - 1] >= keep) {
            ::operator delete(p);
            return;
        }
        auto *b = static_cast<Block *>(p);
        b->next = l.head[c - 1];
        l.head[c - 1] = b;
        ++l.count[c - 1];
    }
};

struct CoroPromise {
    static void *operator new(std::size_t n) { return FrameAllocator::allocate(n); }
    static void operator delete(void *p, std::size_t n) { FrameAllocator::release(p, n); }

    nb::object result;               ///< the co_return value
    PyObject *exception = nullptr;   ///< what the body raised (owned)
    nb::object awaiting;             ///< awaitable parked by the body, taken by the driver
    nb::object delivered;            ///< result of the await, for the body
    PyObject *thrown = nullptr;      ///< exception of the await, for the body (owned)
    const char *qualname = nullptr;  ///< set by kit::named; else the function's own name
    /// A C++ coroutine awaiting another runs it directly: `child` is the one it waits on (the
    /// driver delivers results to the innermost), `parent` the one to go back to when done.
    std::coroutine_handle<CoroPromise> child;
    CoroPromise *parent = nullptr;

    /// At the end, go back to the awaiting C++ coroutine, if any; else to the driver.
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<CoroPromise> h) noexcept {
            if (CoroPromise *p = h.promise().parent)
                return std::coroutine_handle<CoroPromise>::from_promise(*p);
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    Coro get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void return_value(nb::object value) noexcept { result = std::move(value); }
    void return_value(nb::handle value) noexcept { result = nb::borrow(value); }
    void unhandled_exception() noexcept;

    template <typename T>
    auto await_transform(T &&awaitable);

    ~CoroPromise() {
        Py_XDECREF(exception);
        Py_XDECREF(thrown);
    }
};

inline void PyAwaiter::await_suspend(std::coroutine_handle<>) noexcept {
    promise->awaiting = std::move(awaitable);
}

inline nb::object PyAwaiter::await_resume() {
    if (PyObject *exc = std::exchange(promise->thrown, nullptr)) {
        restore_exception(exc);
        throw nb::python_error();
    }
    return std::move(promise->delivered);
}

}  // namespace detail

/// The return type of a C++ coroutine. Returned to Python it becomes a coroutine object;
/// `co_await` of another `Coro` awaits it like any Python awaitable.
struct Coro {
    using promise_type = detail::CoroPromise;
    std::coroutine_handle<promise_type> handle;

    explicit Coro(std::coroutine_handle<promise_type> h) noexcept : handle(h) {}
    Coro(Coro &&other) noexcept : handle(std::exchange(other.handle, {})) {}
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    ~Coro() {
        if (handle)
            handle.destroy();
    }
};

inline Coro detail::CoroPromise::get_return_object() noexcept {
    return Coro(std::coroutine_handle<CoroPromise>::from_promise(*this));
}

namespace detail {

/// `co_await` of another C++ coroutine: no Python object in between. The child starts at
/// once (symmetric transfer) and, when it finishes, hands control back; the result or the
/// exception it ended with comes out of the `co_await`. The awaiter owns the child's frame.
struct ChildAwaiter {
    CoroPromise *parent;
    Coro child;

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept {
        child.handle.promise().parent = parent;
        parent->child = child.handle;
        return child.handle;
    }
    nb::object await_resume() {
        parent->child = {};
        CoroPromise &c = child.handle.promise();
        PyObject *raised = std::exchange(c.exception, nullptr);
        nb::object result = std::move(c.result);
        std::exchange(child.handle, {}).destroy();
        if (raised) {
            restore_exception(raised);
            throw nb::python_error();
        }
        return result.is_valid() ? result : nb::none();
    }
};

template <typename T>
auto CoroPromise::await_transform(T &&awaitable) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Coro>)
        return ChildAwaiter{this, std::move(awaitable)};
    else
        return PyAwaiter{this, nb::borrow(nb::handle(awaitable))};
}

/// The coroutine whose await is pending: the innermost C++ coroutine that `root` waits on.
inline std::coroutine_handle<CoroPromise> innermost(std::coroutine_handle<CoroPromise> root) {
    while (root.promise().child)
        root = root.promise().child;
    return root;
}

}  // namespace detail

/// The coroutine object: a Python object that owns the C++ frame.
struct CoroObject {
    PyObject_HEAD std::coroutine_handle<detail::CoroPromise>
        handle;       ///< null once finished or closed
    PyObject *inner;  ///< the iterator the body is waiting on
    PyObject *qualname;
    int state;   ///< one of CoroObject::State
    bool quiet;  ///< no "never awaited" warning (an already finished awaitable)
    enum State { created, suspended, running, finished };
};

namespace detail {

PyTypeObject *coro_type();

void coro_destroy_frame(CoroObject *self);

/// The iterator `await obj` drives, as the interpreter finds it.
PyObject *awaitable_iterator(PyObject *o);

/// Runs the body from where it stands with `value` (new ref) or `exc` (new ref) delivered to
/// its pending await, until it waits on something that yields or until it finishes.
PySendResult coro_run(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out);

/// One step of the protocol: `send(value)` when `exc` is null, else `throw(exc)`.
/// `exc` is a new reference and is consumed.
PySendResult coro_step(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out);

/// Turns a step result into what `send`/`throw` return: the yielded value, or StopIteration.
PyObject *coro_step_result(PySendResult r, PyObject *out);

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out);

PyObject *coro_iternext(PyObject *self);

PyObject *coro_send(PyObject *self, PyObject *value);

/// The exception instance that `throw(typ[, val[, tb]])` asks for (new reference).
PyObject *exception_from_throw_args(PyObject *const *args, Py_ssize_t nargs);

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

PyObject *coro_close(PyObject *self_, PyObject *);

void coro_finalize(PyObject *self_);

int coro_traverse(PyObject *self_, visitproc visit, void *arg);

void coro_dealloc(PyObject *self_);

PyObject *coro_await(PyObject *self);

PyObject *coro_repr(PyObject *self);

PyObject *coro_get_qualname(PyObject *self, void *);
PyObject *coro_get_running(PyObject *self, void *);
PyObject *coro_get_await(PyObject *self, void *);

}  // namespace detail

/// Hands the frame of `coro` to a new coroutine object, named `qualname` (the coroutine
/// function's qualified name) unless `kit::named` gave it a name of its own.
nb::object to_object(Coro &&coro, PyObject *qualname = nullptr);

/// Names a coroutine for its repr and the "never awaited" warning; the text must outlive it.
Coro named(const char *qualname, Coro &&coro);

/// An already finished awaitable whose result is `value`: for operations that are
/// synchronous but that callers await. Dropping it unawaited is fine (no warning), so that
/// plain calls such as `backend.close()` stay quiet.
nb::object completed(nb::handle value = nb::none());

}  // namespace lumenor::kit

namespace nanobind::detail {

template <>
struct type_caster<lumenor::kit::Coro> {
    using Value = lumenor::kit::Coro;
    static constexpr auto Name = const_name("collections.abc.Coroutine");
    template <typename T_>
    using Cast = movable_cast_t<T_>;
    template <typename T_>
    static constexpr bool can_cast() {
        return false;
    }

    static handle from_cpp(lumenor::kit::Coro &&coro, rv_policy, cleanup_list *) noexcept {
        try {
            return lumenor::kit::to_object(std::move(coro)).release();
        } catch (nanobind::python_error &e) {
            e.restore();
            return handle();
        }
    }
    static handle from_cpp(lumenor::kit::Coro &coro, rv_policy p, cleanup_list *c) noexcept {
        return from_cpp(std::move(coro), p, c);
    }
    bool from_python(handle, uint8_t, cleanup_list *) noexcept { return false; }
};

}  // namespace nanobind::detail
