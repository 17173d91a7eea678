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
    struct Block { Block *next; };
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

    nb::object result;              ///< the co_return value
    PyObject *exception = nullptr;  ///< what the body raised (owned)
    nb::object awaiting;            ///< awaitable parked by the body, taken by the driver
    nb::object delivered;           ///< result of the await, for the body
    PyObject *thrown = nullptr;     ///< exception of the await, for the body (owned)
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

inline void CoroPromise::unhandled_exception() noexcept {
    set_current_exception();
    // As for Python coroutines, a StopIteration escaping the body becomes a RuntimeError.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *cause = fetch_exception();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject *exc = fetch_exception();
        PyException_SetCause(exc, cause);
        PyException_SetContext(exc, Py_NewRef(cause));
        exception = exc;
        return;
    }
    exception = fetch_exception();
}

} // namespace detail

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

} // namespace detail

/// The coroutine object: a Python object that owns the C++ frame.
struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<detail::CoroPromise> handle;  ///< null once finished or closed
    PyObject *inner;    ///< the iterator the body is waiting on
    PyObject *qualname;
    int state;          ///< one of CoroObject::State
    bool quiet;         ///< no "never awaited" warning (an already finished awaitable)
    enum State { created, suspended, running, finished };
};

namespace detail {

inline PyTypeObject *coro_type();

inline void coro_destroy_frame(CoroObject *self) {
    if (self->handle) {
        auto h = std::exchange(self->handle, {});
        h.destroy();  // runs the destructors of the frame's locals: their references go
    }
    Py_CLEAR(self->inner);
    self->state = CoroObject::finished;
}

/// The iterator `await obj` drives, as the interpreter finds it.
inline PyObject *awaitable_iterator(PyObject *o) {
    if (PyCoro_CheckExact(o))
        return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {  // a generator-based coroutine (types.coroutine)
        PyObject *code = PyObject_GetAttrString(o, "gi_code");
        bool iterable = code && PyCode_Check(code) &&
                        (((PyCodeObject *) code)->co_flags & CO_ITERABLE_COROUTINE);
        Py_XDECREF(code);
        PyErr_Clear();
        if (iterable)
            return Py_NewRef(o);
    }
    PyTypeObject *type = Py_TYPE(o);
    unaryfunc am_await = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     type->tp_name);
        return nullptr;
    }
    PyObject *it = am_await(o);
    if (it && (PyCoro_CheckExact(it) || !PyIter_Check(it))) {
        PyErr_Format(PyExc_TypeError, "__await__() returned %s (type %.100s)",
                     PyCoro_CheckExact(it) ? "a coroutine" : "non-iterator",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

/// Runs the body from where it stands with `value` (new ref) or `exc` (new ref) delivered to
/// its pending await, until it waits on something that yields or until it finishes.
inline PySendResult coro_run(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    CoroPromise &p = self->handle.promise();
    for (;;) {
        auto leaf = innermost(self->handle);
        CoroPromise &waiting = leaf.promise();
        if (exc)
            waiting.thrown = exc;
        else
            waiting.delivered = nb::steal(value ? value : Py_NewRef(Py_None));
        exc = value = nullptr;

        self->state = CoroObject::running;
        leaf.resume();
        self->state = CoroObject::suspended;

        if (self->handle.done()) {
            PyObject *raised = std::exchange(p.exception, nullptr);
            nb::object result = std::move(p.result);
            coro_destroy_frame(self);
            if (raised) {
                restore_exception(raised);
                *out = nullptr;
                return PYGEN_ERROR;
            }
            *out = result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }

        nb::object awaitable = std::move(innermost(self->handle).promise().awaiting);
        PyObject *it = awaitable.is_valid() ? awaitable_iterator(awaitable.ptr()) : nullptr;
        if (!it) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "coroutine suspended without an awaitable");
            exc = fetch_exception();
            continue;
        }
        PyObject *step = nullptr;
        PySendResult r = PyIter_Send(it, Py_None, &step);
        if (r == PYGEN_NEXT) {
            self->inner = it;
            *out = step;
            return PYGEN_NEXT;
        }
        Py_DECREF(it);
        if (r == PYGEN_RETURN)
            value = step;
        else
            exc = fetch_exception();
    }
}

/// One step of the protocol: `send(value)` when `exc` is null, else `throw(exc)`.
/// `exc` is a new reference and is consumed.
inline PySendResult coro_step(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    if (self->state == CoroObject::running) {
        Py_XDECREF(exc);
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->state == CoroObject::finished) {
        Py_XDECREF(exc);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (self->state == CoroObject::created) {
        if (exc) {  // thrown in before the first step: the body never runs
            coro_destroy_frame(self);
            restore_exception(exc);
            return PYGEN_ERROR;
        }
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return coro_run(self, nullptr, nullptr, out);
    }

    // Suspended: delegate to the awaited iterator first.
    if (self->inner) {
        PyObject *it = self->inner;
        PyObject *step = nullptr;
        PySendResult r;
        if (!exc) {
            self->state = CoroObject::running;
            r = PyIter_Send(it, value ? value : Py_None, &step);
            self->state = CoroObject::suspended;
            if (r == PYGEN_NEXT) {
                *out = step;
                return PYGEN_NEXT;
            }
            self->inner = nullptr;
            Py_DECREF(it);
            if (r == PYGEN_RETURN)
                return coro_run(self, step, nullptr, out);
            return coro_run(self, nullptr, fetch_exception(), out);
        }
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            // As `yield from`: close the inner iterator, then raise GeneratorExit in the body.
            self->inner = nullptr;
            PyObject *close = PyObject_GetAttrString(it, "close");
            if (close) {
                PyObject *res = PyObject_CallNoArgs(close);
                Py_DECREF(close);
                if (res) {
                    Py_DECREF(res);
                } else {
                    Py_DECREF(exc);
                    exc = fetch_exception();
                }
            } else {
                PyErr_Clear();
            }
            Py_DECREF(it);
            return coro_run(self, nullptr, exc, out);
        }
        PyObject *throw_ = PyObject_GetAttrString(it, "throw");
        if (!throw_) {
            PyErr_Clear();
            self->inner = nullptr;
            Py_DECREF(it);
            return coro_run(self, nullptr, exc, out);
        }
        self->state = CoroObject::running;
        step = PyObject_CallOneArg(throw_, exc);
        self->state = CoroObject::suspended;
        Py_DECREF(throw_);
        Py_DECREF(exc);
        if (step) {
            *out = step;
            return PYGEN_NEXT;
        }
        self->inner = nullptr;
        Py_DECREF(it);
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject *stop = fetch_exception();
            PyObject *result = PyObject_GetAttrString(stop, "value");
            Py_DECREF(stop);
            if (!result)
                return coro_run(self, nullptr, fetch_exception(), out);
            return coro_run(self, result, nullptr, out);
        }
        return coro_run(self, nullptr, fetch_exception(), out);
    }
    if (exc)
        return coro_run(self, nullptr, exc, out);
    return coro_run(self, value ? Py_NewRef(value) : nullptr, nullptr, out);
}

/// Turns a step result into what `send`/`throw` return: the yielded value, or StopIteration.
inline PyObject *coro_step_result(PySendResult r, PyObject *out) {
    if (r == PYGEN_NEXT)
        return out;
    if (r == PYGEN_RETURN) {
        // StopIteration built with the value as its single argument (see the await protocol).
        PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, out);
        Py_DECREF(out);
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
    }
    return nullptr;
}

inline PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_step((CoroObject *) self, arg, nullptr, out);
}

inline PyObject *coro_iternext(PyObject *self) {
    PyObject *out;
    PySendResult r = coro_step((CoroObject *) self, Py_None, nullptr, &out);
    if (r == PYGEN_RETURN) {  // iterator protocol: StopIteration, with the value attached
        if (out != Py_None) {
            PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, out);
            if (stop) {
                PyErr_SetObject(PyExc_StopIteration, stop);
                Py_DECREF(stop);
            }
        }
        Py_DECREF(out);
        return nullptr;
    }
    return r == PYGEN_NEXT ? out : nullptr;
}

inline PyObject *coro_send(PyObject *self, PyObject *value) {
    PyObject *out;
    PySendResult r = coro_step((CoroObject *) self, value, nullptr, &out);
    return coro_step_result(r, out);
}

/// The exception instance that `throw(typ[, val[, tb]])` asks for (new reference).
inline PyObject *exception_from_throw_args(PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 && args[1] != Py_None ? args[1] : nullptr;
    PyObject *tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val) {
            PyErr_SetString(PyExc_TypeError,
                            "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_TypeCheck(val, (PyTypeObject *) typ))
            exc = Py_NewRef(val);
        else if (val && PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = val ? PyObject_CallOneArg(typ, val) : PyObject_CallNoArgs(typ);
        if (!exc)
            return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, "
                     "not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb)
        PyException_SetTraceback(exc, tb);
    return exc;
}

inline PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *exc = exception_from_throw_args(args, nargs);
    if (!exc)
        return nullptr;
    PyObject *out;
    PySendResult r = coro_step((CoroObject *) self, nullptr, exc, &out);
    return coro_step_result(r, out);
}

inline PyObject *coro_close(PyObject *self_, PyObject *) {
    auto *self = (CoroObject *) self_;
    if (self->state == CoroObject::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->state != CoroObject::suspended) {
        coro_destroy_frame(self);
        Py_RETURN_NONE;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit)
        return nullptr;
    PyObject *out;
    PySendResult r = coro_step(self, nullptr, exit, &out);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        coro_destroy_frame(self);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

inline void coro_finalize(PyObject *self_) {
    auto *self = (CoroObject *) self_;
    if (self->state == CoroObject::finished)
        return;
    PyObject *saved = fetch_exception();
    if (self->state == CoroObject::created) {
        if (!self->quiet && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                             self->qualname) < 0)
            PyErr_WriteUnraisable(self_);
        coro_destroy_frame(self);
    } else {
        PyObject *res = coro_close(self_, nullptr);
        if (res)
            Py_DECREF(res);
        else
            PyErr_WriteUnraisable(self_);
    }
    if (saved)
        restore_exception(saved);
}

inline int coro_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (CoroObject *) self_;
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(self->inner);
    if (self->handle && self->state != CoroObject::running) {
        CoroPromise &p = self->handle.promise();
        Py_VISIT(p.awaiting.ptr());
        Py_VISIT(p.delivered.ptr());
        Py_VISIT(p.result.ptr());
    }
    return 0;
}

inline void coro_dealloc(PyObject *self_) {
    auto *self = (CoroObject *) self_;
    PyTypeObject *type = Py_TYPE(self_);
    PyObject_GC_UnTrack(self_);
    // Only a coroutine that has not finished has anything to finalize (close or warn).
    if (self->state != CoroObject::finished && PyObject_CallFinalizerFromDealloc(self_) < 0)
        return;  // resurrected
    coro_destroy_frame(self);
    Py_CLEAR(self->qualname);
    type->tp_free(self_);
    Py_DECREF(type);
}

inline PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

inline PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", ((CoroObject *) self)->qualname,
                                self);
}

inline PyObject *coro_get_qualname(PyObject *self, void *) {
    return Py_NewRef(((CoroObject *) self)->qualname);
}
inline PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(((CoroObject *) self)->state == CoroObject::running);
}
inline PyObject *coro_get_await(PyObject *self, void *) {
    PyObject *inner = ((CoroObject *) self)->inner;
    return Py_NewRef(inner ? inner : Py_None);
}

inline PyTypeObject *coro_type() {
    static PyTypeObject *type = [] {
        static PyMethodDef methods[] = {
            {"send", (PyCFunction) coro_send, METH_O, "send(value) -> next yielded value"},
            {"throw", (PyCFunction) (void (*)(void)) coro_throw, METH_FASTCALL,
             "throw(exc) -> raise exc at the point where the coroutine waits"},
            {"close", (PyCFunction) coro_close, METH_NOARGS,
             "close() -> raise GeneratorExit at the point where the coroutine waits"},
            {nullptr, nullptr, 0, nullptr}};
        static PyGetSetDef getset[] = {
            {"__name__", coro_get_qualname, nullptr, nullptr, nullptr},
            {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
            {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
            {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyType_Slot slots[] = {
            {Py_am_await, (void *) coro_await},
            {Py_am_send, (void *) coro_am_send},
            {Py_tp_iter, (void *) coro_await},
            {Py_tp_iternext, (void *) coro_iternext},
            {Py_tp_methods, methods},
            {Py_tp_getset, getset},
            {Py_tp_finalize, (void *) coro_finalize},
            {Py_tp_traverse, (void *) coro_traverse},
            {Py_tp_dealloc, (void *) coro_dealloc},
            {Py_tp_repr, (void *) coro_repr},
            {0, nullptr}};
        static PyType_Spec spec = {"lumenor.kit_coroutine", sizeof(CoroObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        auto *t = (PyTypeObject *) check(PyType_FromSpec(&spec));
        nb::handle abc = import_cached("collections.abc");
        abc.attr("Coroutine").attr("register")(nb::handle((PyObject *) t));
        return t;
    }();
    return type;
}

} // namespace detail

/// Hands the frame of `coro` to a new coroutine object, named `qualname` (the coroutine
/// function's qualified name) unless `kit::named` gave it a name of its own.
inline nb::object to_object(Coro &&coro, PyObject *qualname = nullptr) {
    static PyObject *anonymous = PyUnicode_InternFromString("coroutine");
    PyObject *name;
    if (const char *own = coro.handle.promise().qualname)
        name = check(PyUnicode_FromString(own));
    else
        name = Py_NewRef(qualname ? qualname : anonymous);
    auto *self = PyObject_GC_New(CoroObject, detail::coro_type());
    if (!self) {
        Py_DECREF(name);
        raise_current();
    }
    self->handle = std::exchange(coro.handle, {});
    self->inner = nullptr;
    self->qualname = name;
    self->quiet = false;
    self->state = CoroObject::created;
    PyObject_GC_Track(self);
    return nb::steal((PyObject *) self);
}

/// Names a coroutine for its repr and the "never awaited" warning; the text must outlive it.
inline Coro named(const char *qualname, Coro &&coro) {
    coro.handle.promise().qualname = qualname;
    return std::move(coro);
}

/// An already finished awaitable whose result is `value`: for operations that are
/// synchronous but that callers await. Dropping it unawaited is fine (no warning), so that
/// plain calls such as `backend.close()` stay quiet.
inline nb::object completed(nb::handle value = nb::none()) {
    nb::object v = nb::borrow(value);
    nb::object coro = to_object([](nb::object result) -> Coro { co_return result; }(std::move(v)));
    ((CoroObject *) coro.ptr())->quiet = true;
    return coro;
}

} // namespace lumenor::kit

namespace nanobind::detail {

template <>
struct type_caster<lumenor::kit::Coro> {
    using Value = lumenor::kit::Coro;
    static constexpr auto Name = const_name("collections.abc.Coroutine");
    template <typename T_>
    using Cast = movable_cast_t<T_>;
    template <typename T_>
    static constexpr bool can_cast() { return false; }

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

} // namespace nanobind::detail
