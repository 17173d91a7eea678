// The coroutine object that asyncio drives, and its protocol.
#include "lumenor/kit/coroutine.hpp"
#include "lumenor/kit/errors.hpp"
#include "lumenor/kit/python.hpp"

namespace lumenor::kit {
namespace detail {

// Makes a C++ coroutine behave as a Python coroutine object that asyncio can drive. send, throw,
// close and iteration all lead to coro_step, which checks the state and passes the step to the
// iterator being awaited in `inner`; when that ends, coro_run resumes the C++ body with its result
// or error. coro_run goes on until the body finishes or an awaited iterator yields something for
// the event loop. The state moves from created through running and suspended to finished, and the
// frame is destroyed on finishing. to_object turns a Coro into such an object.
void CoroPromise::unhandled_exception() noexcept {
    set_current_exception();
    // As for Python coroutines, a StopIteration escaping the body becomes a RuntimeError.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // SetCause and SetContext each take over a reference, hence the extra one for the second
        // call.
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

void coro_destroy_frame(CoroObject *self) {
    // The handle is emptied before destroy(), because the locals' destructors can run Python code
    // that comes back to this object; it then finds no frame to destroy again. Calling this on a
    // finished coroutine does no harm.
    if (self->handle) {
        auto h = std::exchange(self->handle, {});
        h.destroy();  // runs the destructors of the frame's locals: their references go
    }
    Py_CLEAR(self->inner);
    self->state = CoroObject::finished;
}

// Does what `await` does to find the iterator for an object, and returns a new reference or null
// with TypeError set. Coroutines and generators marked by types.coroutine are their own iterators;
// other objects must provide __await__.
PyObject *awaitable_iterator(PyObject *o) {
    if (PyCoro_CheckExact(o))
        return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {  // a generator-based coroutine (types.coroutine)
        PyObject *code = PyObject_GetAttrString(o, "gi_code");
        bool iterable = code && PyCode_Check(code) &&
                        (((PyCodeObject *) code)->co_flags & CO_ITERABLE_COROUTINE);
        Py_XDECREF(code);
        // Drops the AttributeError that a failed lookup of gi_code would leave behind.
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
    // Python forbids __await__ to return a coroutine, even though one could be driven here.
    if (it && (PyCoro_CheckExact(it) || !PyIter_Check(it))) {
        PyErr_Format(PyExc_TypeError, "__await__() returned %s (type %.100s)",
                     PyCoro_CheckExact(it) ? "a coroutine" : "non-iterator", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// Resumes the body with a value or an exception and takes over the reference to either; with both
// null the body receives None. Returns PYGEN_NEXT with a yielded object, PYGEN_RETURN with the
// result, or PYGEN_ERROR with the Python error set. The frame must still exist on entry.
PySendResult coro_run(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    CoroPromise &p = self->handle.promise();
    for (;;) {
        // Resumption goes to the innermost waiting frame, which may belong to a nested Coro. It is
        // looked up again on each pass, as the nesting changes while the body runs.
        auto leaf = innermost(self->handle);
        CoroPromise &waiting = leaf.promise();
        if (exc)
            waiting.thrown = exc;
        else
            waiting.delivered = nb::steal(value ? value : Py_NewRef(Py_None));
        // The promise now owns the reference, so the variables are cleared for the next pass.
        exc = value = nullptr;

        self->state = CoroObject::running;
        leaf.resume();
        self->state = CoroObject::suspended;

        if (self->handle.done()) {
            // The exception and result live in the promise, which is part of the frame, so they
            // are taken out before the frame is destroyed.
            PyObject *raised = std::exchange(p.exception, nullptr);
            nb::object result = std::move(p.result);
            coro_destroy_frame(self);
            if (raised) {
                // Restored after the frame is gone, so that the locals' destructors do not run
                // with this error pending.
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
            // The failure is thrown into the body at its co_await, where it can be caught, as in
            // Python.
            exc = fetch_exception();
            continue;
        }
        PyObject *step = nullptr;
        // Starts the awaited iterator at once. If it ends without yielding, its value or error
        // goes straight back into the body on the next pass and the event loop never sees a step.
        PySendResult r = PyIter_Send(it, Py_None, &step);
        if (r == PYGEN_NEXT) {
            // Keeps the iterator's reference for the following steps, which coro_step sends to it
            // directly without waking the body.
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

// Advances the coroutine by one step according to its state. value is borrowed and may be null for
// None, whereas the reference to exc is taken over, so each path has to release it or pass it on.
PySendResult coro_step(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    // Reached when code run by the body steps the same coroutine again; a C++ frame cannot be
    // resumed while it is running.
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
        // The body has no co_await waiting yet that could receive the value. The coroutine stays
        // in the created state and can still be started properly.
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
            // The state is running during the call, so a re-entrant step is refused while the
            // iterator works.
            r = PyIter_Send(it, value ? value : Py_None, &step);
            self->state = CoroObject::suspended;
            if (r == PYGEN_NEXT) {
                *out = step;
                return PYGEN_NEXT;
            }
            // The iterator is finished, so it is detached before the body resumes, as the body may
            // go on to await another.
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
                    // An error from close() takes the place of GeneratorExit in the body.
                    exc = fetch_exception();
                }
            } else {
                PyErr_Clear();
            }
            Py_DECREF(it);
            return coro_run(self, nullptr, exc, out);
        }
        PyObject *throw_ = PyObject_GetAttrString(it, "throw");
        // An iterator without throw() cannot handle the exception, so it is dropped and the
        // exception is raised in the body instead.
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
        // A StopIteration out of throw() means that the iterator caught the exception and
        // returned; its value becomes the result of the co_await.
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
    // value is borrowed here but coro_run consumes it, hence the new reference.
    return coro_run(self, value ? Py_NewRef(value) : nullptr, nullptr, out);
}

// Translates a step into the convention of send() and throw(): a yielded object is returned, while
// a finished coroutine is reported as StopIteration carrying the result.
PyObject *coro_step_result(PySendResult r, PyObject *out) {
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

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_step((CoroObject *) self, arg, nullptr, out);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *out;
    PySendResult r = coro_step((CoroObject *) self, Py_None, nullptr, &out);
    if (r == PYGEN_RETURN) {  // iterator protocol: StopIteration, with the value attached
        // A null return without an error already means the end with None, so the exception is
        // built only for other results.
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

PyObject *coro_send(PyObject *self, PyObject *value) {
    PyObject *out;
    PySendResult r = coro_step((CoroObject *) self, value, nullptr, &out);
    return coro_step_result(r, out);
}

// Accepts the forms throw(instance) and throw(type, value, traceback) and returns a new reference
// to an exception instance, or null with an error set. None for the value or traceback counts as
// not given.
PyObject *exception_from_throw_args(PyObject *const *args, Py_ssize_t nargs) {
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
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // A value that is already an instance of the type is used as it is, and a tuple supplies
        // the constructor's arguments.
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

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *exc = exception_from_throw_args(args, nargs);
    if (!exc)
        return nullptr;
    PyObject *out;
    PySendResult r = coro_step((CoroObject *) self, nullptr, exc, &out);
    return coro_step_result(r, out);
}

// Ends the coroutine by raising GeneratorExit where it waits, so that the body can clean up. One
// that has not started, or has already finished, just loses its frame and never sees the
// exception.
PyObject *coro_close(PyObject *self_, PyObject *) {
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
    // The body awaited something that yielded again instead of ending; there is no further chance
    // for it, so the frame is destroyed by force.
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
    // The expected ways to end count as a successful close, while another error raised during
    // cleanup goes to the caller.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Runs once before deallocation or when the collector finds the object in a cycle. An unstarted
// coroutine gives the usual warning, a suspended one is closed. A finalizer cannot raise, so
// errors are only reported, and an exception already pending is kept across the call.
void coro_finalize(PyObject *self_) {
    auto *self = (CoroObject *) self_;
    if (self->state == CoroObject::finished)
        return;
    PyObject *saved = fetch_exception();
    if (self->state == CoroObject::created) {
        if (!self->quiet &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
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

// Reports the references the collector can see: the type, the awaited iterator and the promise's
// objects. Locals in the C++ frame are not reported, so a cycle that passes through one of them
// looks externally referenced and is not collected.
int coro_traverse(PyObject *self_, visitproc visit, void *arg) {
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

void coro_dealloc(PyObject *self_) {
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

PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", ((CoroObject *) self)->qualname,
                                self);
}

PyObject *coro_get_qualname(PyObject *self, void *) {
    return Py_NewRef(((CoroObject *) self)->qualname);
}

PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(((CoroObject *) self)->state == CoroObject::running);
}

PyObject *coro_get_await(PyObject *self, void *) {
    PyObject *inner = ((CoroObject *) self)->inner;
    return Py_NewRef(inner ? inner : Py_None);
}

PyTypeObject *coro_type() {
    // The method and getset tables are static because the type keeps pointers to them. If any step
    // throws, the next call tries again.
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
        static PyType_Slot slots[] = {{Py_am_await, (void *) coro_await},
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
        // Lets isinstance checks against collections.abc.Coroutine, and through them asyncio,
        // accept this type.
        abc.attr("Coroutine").attr("register")(nb::handle((PyObject *) t));
        return t;
    }();
    return type;
}

}  // namespace detail

// Moves the frame from the Coro into a new Python object. A name set by named() wins over the
// qualname argument, and "coroutine" is used if neither is given.
nb::object to_object(Coro &&coro, PyObject *qualname) {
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
    // The Coro is left empty, so the frame has a single owner. The fields are all set before
    // tracking, since GC_New does not initialise them.
    self->handle = std::exchange(coro.handle, {});
    self->inner = nullptr;
    self->qualname = name;
    self->quiet = false;
    self->state = CoroObject::created;
    PyObject_GC_Track(self);
    return nb::steal((PyObject *) self);
}

// The text must stay valid until to_object reads it and makes a Python string.
Coro named(const char *qualname, Coro &&coro) {
    coro.handle.promise().qualname = qualname;
    return std::move(coro);
}

nb::object completed(nb::handle value) {
    nb::object v = nb::borrow(value);
    // The value is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures would vanish with the temporary lambda before the body runs.
    nb::object coro = to_object([](nb::object result) -> Coro { co_return result; }(std::move(v)));
    ((CoroObject *) coro.ptr())->quiet = true;
    return coro;
}

}  // namespace lumenor::kit
