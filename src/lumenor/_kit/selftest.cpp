// Exercises every part of the binding kit from Python; the test suite drives it.
#include "lumenor/kit/blocking.hpp"
#include "lumenor/kit/float_text.hpp"
#include "lumenor/kit/json_text.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ordered_dict.hpp"
#include "lumenor/kit/ndarray.hpp"

#include "lumenor/domain/exact_int.hpp"

#include <chrono>
#include <csignal>
#include <vector>
#include <thread>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// CRIMSON is a separate enumerator in C++ but shares the text "red" with RED, the shape of an
// alias in a Python enum. The table below lists its entries in the order of these enumerators.
enum class Color : uint8_t { RED, GREEN, CRIMSON };
using kit::EnumEntry;
inline constexpr auto colors = kit::make_enum_table(
    EnumEntry{"RED", "red"}, EnumEntry{"GREEN", "green"}, EnumEntry{"CRIMSON", "red"});
using PyColor = kit::StrEnum<Color, colors>;

struct Tally {
    int count = 0;
};

// Nothing orders the two ends, so a span with high below low has a negative width.
struct Span {
    int64_t low, high;
};

// Finishes without waiting on anything. The parameter is an owning object taken by value, so the
// coroutine frame keeps the value alive until it is done.
kit::Coro echo(nb::object value) { co_return value; }

/// A field value made only when the field is read: the value itself, an exception that making
/// it raises, or a callable that makes it (and may run any Python code on the way).
struct Later {
    // `value` is an owned reference: defer() takes it and later_clear() gives it up.
    PyObject_HEAD PyObject *value;
};

// Set while the module is initialised and used by resolve_later and the functions on Lazy records.
// They address fields by index in order of declaration: 0 is `items`, 1 is `tag`.
kit::Record lazy_record;

// An instance of a heap type owns a reference to its type, so the type is visited along with the
// value; otherwise a cycle through the type could not be collected.
int later_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((Later *) self)->value);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Py_CLEAR sets the field to null before it drops the reference, so Python code run by that drop
// cannot reach the old value through this object. It also makes a second call harmless, as when
// dealloc follows a collection.
int later_clear(PyObject *self) {
    Py_CLEAR(((Later *) self)->value);
    return 0;
}

// The order matters. The type is read while the object still exists, untracking comes before the
// field is emptied so that the collector does not visit a half-destroyed object, and the reference
// to the type goes last because tp_free is still called through it.
void later_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    later_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The type is made at the first call and kept for the rest of the process. is_deferred compares
// against this pointer, so there must be only one such type.
PyTypeObject *later_type() {
    static PyTypeObject *type = [] {
        static PyType_Slot slots[] = {{Py_tp_traverse, (void *) later_traverse},
                                      {Py_tp_clear, (void *) later_clear},
                                      {Py_tp_dealloc, (void *) later_dealloc},
                                      {0, nullptr}};
        // With Py_TPFLAGS_HAVE_GC the instances must come from PyObject_GC_New and be tracked by
        // hand, as defer() does.
        static PyType_Spec spec = {"lumenor._kit.selftest.Later", sizeof(Later), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return (PyTypeObject *) kit::check(PyType_FromSpec(&spec));
    }();
    return type;
}

// Makes the value for a field that holds a Later. Returns 0 on success and -1 with a Python error
// set.
int resolve_later(PyObject *record, PyObject *deferred) {
    // The callable may replace the record's field and so drop the record's reference to
    // `deferred`. The extra reference keeps its value alive during the call and keeps its address
    // from being reused before the comparison below.
    nb::object hold = nb::borrow(deferred);
    PyObject *v = ((Later *) deferred)->value;
    // A stored exception instance is raised instead of returned, and the function puts nothing
    // into the field in that case.
    if (PyExceptionInstance_Check(v)) {
        PyErr_SetObject((PyObject *) Py_TYPE(v), v);
        return -1;
    }
    // Both branches give an owned reference: the result of the call, or a new reference to a value
    // that is not callable, such as a list.
    PyObject *made = PyCallable_Check(v) ? PyObject_CallNoArgs(v) : Py_NewRef(v);
    if (!made)
        return -1;
    // Code run by the callable may have stored another value in the field: it stays.
    if (lazy_record.peek(record, 0) == deferred)
        lazy_record.put(record, 0, made);
    else
        Py_DECREF(made);
    // Success also when the made value was dropped, since the field then holds what the callable
    // stored there.
    return 0;
}

kit::Coro await_value(nb::object awaitable) {
    nb::object result = co_await awaitable;
    co_return result;
}

// The awaitables run one after another, not side by side, and the results keep the order of the
// list. The first failure leaves the loop, so those behind it are not awaited.
kit::Coro await_all(nb::list awaitables) {
    nb::list results;
    for (nb::handle a : awaitables)
        results.append(co_await a);
    co_return results;
}

/// Catches ordinary errors only: cancellation and other BaseExceptions pass through.
kit::Coro guarded(nb::object awaitable) {
    // The first item of the result tells the two outcomes apart: ("ok", result) or ("caught", type
    // name, text).
    try {
        nb::object result = co_await awaitable;
        co_return nb::make_tuple("ok", result);
    } catch (nb::python_error &e) {
        // The rethrow matters for cancellation: a task whose CancelledError is swallowed here
        // would carry on as if nobody had cancelled it.
        if (!kit::is_ordinary(e))
            throw;
        co_return nb::make_tuple("caught", nb::borrow(e.type().attr("__name__")),
                                 kit::exception_text(e));
    }
}

/// `exc` raised, as `raise exc` raises it: a TypeError for anything but an exception instance.
[[noreturn]] void raise_object(nb::handle exc) {
    // The check comes first because the line that sets the error takes the object as an exception
    // without looking at it.
    if (!PyExceptionInstance_Check(exc.ptr()))
        kit::raise_type_error("exceptions must derive from BaseException, not " +
                              kit::py_type_name(exc));
    // The error indicator has to be set before python_error is constructed, since its constructor
    // takes over the error that is current at that moment.
    kit::restore_exception(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

/// Appends "unwound" to `log` when its frame goes, however the coroutine ends. A destructor
/// may not throw: a failing append is reported as unraisable and the exception on its way out
/// (if any) is kept.
struct Unwind {
    // An owning reference, so the list is still there when the destructor appends to it.
    nb::object log;
    ~Unwind() {
        // Python code must not be called with an error set, so a pending exception is taken aside
        // before the append and put back at the end.
        PyObject *pending = kit::fetch_exception();
        // The call returns a new reference on success and null with an error set on failure; the
        // unraisable report clears that error, so it cannot mix with the pending one.
        PyObject *r = PyObject_CallMethod(log.ptr(), "append", "s", "unwound");
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(log.ptr());
        if (pending)
            kit::restore_exception(pending);
    }
};

// A full run logs "slept" and then "unwound". If the wait ends in an error or a cancellation, the
// line after it is skipped and only "unwound" is logged.
kit::Coro sleep_then(double delay, nb::object value, nb::object log) {
    // Declared before the wait, so that it covers every way out of it.
    Unwind guard{log};
    co_await kit::import_cached("asyncio", "sleep")(delay);
    log.attr("append")("slept");
    co_return value;
}

// Two child coroutines are awaited in sequence within one parent. For the value 5 the result is
// (5, "second").
kit::Coro nested(nb::object value) {
    nb::object inner = co_await echo(value);
    co_return nb::make_tuple(inner, co_await echo(nb::str("second")));
}

/// A C++ coroutine awaiting another C++ coroutine that itself waits on asyncio, with an
/// ordinary-errors handler around it and its own unwinding guard.
kit::Coro outer_sleep(double delay, nb::object value, nb::object log, nb::object fail) {
    // This guard and the one in sleep_then write to the same list. An undisturbed run logs
    // "slept", "unwound" for the inner coroutine and then "unwound" for this one.
    Unwind guard{log};
    try {
        nb::object inner = co_await sleep_then(delay, value, log);
        // Raised inside the try block, so the handler sees it like an error from the awaited
        // coroutine: a ValueError ends as ("caught", "ValueError"), while a KeyboardInterrupt
        // leaves the coroutine.
        if (!fail.is_none())
            raise_object(fail);
        co_return nb::make_tuple("outer", inner);
    } catch (nb::python_error &e) {
        // The guard still logs "unwound" when the exception goes on, because it lives outside the
        // try block.
        if (!kit::is_ordinary(e))
            throw;
        co_return nb::make_tuple("caught", nb::borrow(e.type().attr("__name__")));
    }
}

// Control does not reach the co_return, but it is what makes the function a coroutine, so the
// raise happens in the coroutine's body.
kit::Coro fail_with(nb::object exc) {
    raise_object(exc);
    co_return nb::none();
}

// `which` picks the kind of exception that leaves the coroutine body; any other word completes
// with None.
kit::Coro fail_cpp(nb::str which) {
    std::string w = nb::cast<std::string>(which);
    if (w == "value")
        throw nb::value_error("bad value from C++");
    if (w == "std")
        throw std::runtime_error("std failure");
    // StopIteration is how a Python coroutine hands over its result, so one that escapes a body
    // must not be taken for a return value. Python's own coroutines turn it into a RuntimeError.
    if (w == "stop")
        throw nb::stop_iteration("leaked");
    co_return nb::none();
}

// Goes through the Python attribute, so an override in a subclass is the one called. A result that
// is no number, such as None, fails the cast.
double area(nb::handle self) { return nb::cast<double>(self.attr("area")()); }

}  // namespace

// Parameter names and defaults of the functions stand in the template arguments of the kit types:
// kit::Int<"shots", 1000> is a parameter `shots` that is 1000 when left out. Renaming one changes
// the Python signature.
LUMENOR_MODULE(m) {
    PyColor::create(m, "Color");
    kit::def(m, "color_value", [](kit::Any<"member"> member) {
        // from_py yields an empty result for an object that is no Color, and that becomes a marker
        // text instead of an error.
        auto c = PyColor::from_py(member);
        return c ? std::string(PyColor::value(*c)) : std::string("<not a Color>");
    });

    // One parameter for each kind of check. The unnamed ones are there only to be checked; the two
    // with a default are returned, so that a caller can see what a left-out argument becomes.
    kit::def(
        m, "check_args",
        [](kit::Int<"count">, kit::Float<"ratio">, kit::Str<"name">, kit::Dict<"options">,
           kit::List<"items">, kit::Set<"tags">, kit::Str<"label", kit::none> label,
           kit::Int<"shots", 1000> shots) { return nb::make_tuple(label.object, shots.object); });
    kit::def(m, "make_locked", [](kit::Any<"obj"> obj) { kit::new_instance_lock(obj.get()); });
    // The guard is a local, so the lock is held for the whole of fn() and given back both on
    // return and when fn() raises.
    kit::def(m, "call_locked", [](kit::Any<"obj"> obj, kit::Any<"fn"> fn) {
        kit::InstanceLock guard(obj.get());
        return fn.get()();
    });
    // Hands back the object the parameter holds, with no trip through a C++ integer that could
    // limit its size.
    kit::def(m, "convert_int", [](kit::Int<"value"> v) { return v.object; });
    // The interpreter's version-dependent reads, each beside its public fall-back.
    kit::def(m, "exact_int64", [](kit::Any<"value"> v) -> nb::object {
        // The optional is tested, not the number in it, so 0 comes back as 0 and only a value
        // without an exact int64 gives None.
        auto r = lumenor::domain::exact_int64(v.object.ptr());
        return r ? nb::object(nb::int_(*r)) : nb::none();
    });
    kit::def(m, "type_lookup",
             [](kit::Any<"cls"> cls, kit::Str<"name"> name, kit::Bool<"by_mro", false> by_mro) {
                 // The lookups work on a class, so an argument of type Any has to be checked
                 // before either of them gets it.
                 if (!PyType_Check(cls.object.ptr()))
                     kit::raise_type_error("cls must be a class");
                 // `by_mro` picks which of the two readers answers; called once with each, they
                 // let a caller compare the results for the same class and name.
                 nb::object found = by_mro ? kit::type_lookup_by_mro(cls.object, name.object.ptr())
                                           : kit::type_lookup(cls.object, name.object.ptr());
                 // Not found is an invalid object, which must not be returned to Python as it is;
                 // it becomes None.
                 return found.is_valid() ? found : nb::none();
             });
    kit::def(m, "class_dict", [](kit::Any<"cls"> cls) {
        if (!PyType_Check(cls.object.ptr()))
            kit::raise_type_error("cls must be a class");
        return kit::class_dict(cls.object);
    });
    kit::def(m, "weak_target", [](kit::Any<"ref"> ref) {
        if (!PyWeakref_Check(ref.object.ptr()))
            kit::raise_type_error("ref must be a weak reference");
        // An invalid target stands for a referent that is gone. None is unambiguous here, since
        // None itself cannot be weakly referenced.
        nb::object target = kit::weak_target(ref.object);
        return target.is_valid() ? target : nb::none();
    });
    kit::def(m, "float_repr", [](kit::Float<"value"> v) {
        std::string out;
        kit::append_float_repr(out, v.value);
        return out;
    });
    // The cast picks the overload for float, which writes the digits of the narrowed value:
    // 0.30000000000000004 reads 0.3 here and in full from float_repr.
    kit::def(m, "float32_repr", [](kit::Float<"value"> v) {
        std::string out;
        kit::append_float_repr(out, (float) v.value);
        return out;
    });
    // Unlike the native test helper, the indent comes from Python; it defaults to 2 and is
    // narrowed to int for append_json.
    kit::def(m, "json_text", [](kit::Any<"value"> v, kit::Int<"indent", 2> indent) {
        std::string out;
        kit::append_json(out, v.get(), (int) indent.value());
        return nb::str(out.data(), out.size());
    });
    kit::def(m, "clamp_int", [](kit::Int<"value"> v) { return v.clamped(); });
    kit::def(m, "convert_float", [](kit::Float<"value"> v) { return v.value; });

    // The parameter type of greet names this attribute in its second template argument, so the two
    // strings have to stay equal.
    m.attr("GREETING") = nb::str("hello");
    kit::def(m, "greet", [](kit::StrFromModule<"text", "GREETING"> text) { return text.object; });
    // An enumeration whose members are text, as inspect.signature reads a default by name.
    nb::list shades;
    // The pairs are (member name, value), the form in which Enum's functional call takes its
    // members.
    shades.append(nb::make_tuple("DARK", "dark"));
    shades.append(nb::make_tuple("LIGHT", "light"));
    // `type` mixes str into the enumeration, so Shade.DARK is itself a str equal to "dark".
    // `module` is passed because Enum would otherwise guess it from the calling Python frame, and
    // there is none for C++ code.
    m.attr("Shade") =
        kit::import_cached("enum", "Enum")("Shade", shades, "module"_a = m.attr("__name__"),
                                           "type"_a = nb::handle((PyObject *) &PyUnicode_Type));
    // The real default of both parameters is None and the text in the template argument is only
    // what the signature shows. The body therefore has to build the value that text promises;
    // changing one means changing the other.
    kit::def(m, "shown_defaults",
             [](kit::List<"names", kit::none_shown_as<"['a', 'b']">> names,
                kit::Any<"shade", kit::none_shown_as<"Shade.DARK">> shade) {
                 // Built anew at each call, so a caller that changes the returned list does not
                 // change the default for the next call.
                 nb::list fresh;
                 if (names.is_none()) {
                     fresh.append("a");
                     fresh.append("b");
                 }
                 // An argument that was given comes back as the same object; only None is
                 // replaced. Shade.DARK is read from the module at the call, not captured when the
                 // function is defined.
                 return nb::make_tuple(
                     names.is_none() ? nb::object(fresh) : names.object,
                     shade.is_none() ? nb::object(kit::this_module().attr("Shade").attr("DARK"))
                                     : shade.object);
             });
    kit::def(m, "echo", [](kit::Any<"value"> v) { return echo(v.object); }, kit::coroutine);
    kit::def(
        m, "await_value", [](kit::Any<"awaitable"> a) { return await_value(a.object); },
        kit::coroutine);
    // Goes through the list one awaitable at a time; the `gather` function below hands all of them
    // to the kit at once.
    kit::def(
        m, "await_all", [](kit::List<"awaitables"> a) { return await_all(a.get()); },
        kit::coroutine);
    kit::def(
        m, "gather",
        [](kit::List<"awaitables"> a) {
            // Each item is borrowed into an owning object and the vector is moved on, so the
            // awaitables no longer depend on the caller's list.
            std::vector<nb::object> items;
            for (nb::handle x : a.get())
                items.push_back(nb::borrow(x));
            return kit::gather(std::move(items));
        },
        kit::coroutine);
    kit::def(
        m, "guarded", [](kit::Any<"awaitable"> a) { return guarded(a.object); }, kit::coroutine);
    // The coroutine is made first and then passed through kit::named with the name of the Python
    // function.
    kit::def(
        m, "sleep_then",
        [](kit::Float<"delay"> d, kit::Any<"value"> v, kit::List<"log"> log) {
            return kit::named("sleep_then", sleep_then(d, v.object, log.object));
        },
        kit::coroutine);
    kit::def(m, "nested", [](kit::Any<"value"> v) { return nested(v.object); }, kit::coroutine);
    // `fail` is an exception instance to raise once the inner coroutine is done, or None for an
    // undisturbed run.
    kit::def(
        m, "outer_sleep",
        [](kit::Float<"delay"> d, kit::Any<"value"> v, kit::List<"log"> log,
           kit::Any<"fail", kit::none> fail) {
            return outer_sleep(d, v.object, log.object, fail.object);
        },
        kit::coroutine);
    kit::def(m, "fail_with", [](kit::Any<"exc"> e) { return fail_with(e.object); }, kit::coroutine);
    kit::def(m, "fail_cpp", [](kit::Str<"which"> w) { return fail_cpp(w.get()); }, kit::coroutine);
    // Registered without the kit::coroutine flag: the function returns the object that
    // kit::completed makes.
    kit::def(m, "completed",
             [](kit::Any<"value", kit::none> v) { return kit::completed(v.object); });

    // `x` has no default and stands before the fields that do. The list and dict defaults are
    // kinds and not objects, so records do not share one container.
    kit::RecordBuilder(m, "Point")
        .doc("A record with every kind of field.")
        .field("x", kit::Kind::integer)
        .field_default("y", kit::Kind::real, nb::float_(0.0))
        .field("tags", kit::Kind::list, kit::Default::new_list)
        .field("meta", kit::Kind::dict, kit::Default::new_dict)
        .field("label", kit::Kind::string, kit::Default::none)
        .def("norm1",
             [](nb::handle self) {
                 return nb::cast<double>(self.attr("x")) +
                        std::abs(nb::cast<double>(self.attr("y")));
             })
        .finish();

    // `items` is declared first because the code around lazy_record reads and writes it as field
    // 0. deferred() ties that field to the Later type and to resolve_later.
    lazy_record = kit::RecordBuilder(m, "Lazy")
                      .doc("A record whose list field may be made when it is first read.")
                      .field("items", kit::Kind::list, kit::Default::new_list)
                      .field("tag", kit::Kind::any, kit::Default::none)
                      .deferred("items", later_type(), resolve_later)
                      .finish();
    kit::def(m, "defer", [](kit::Any<"record"> r, kit::Any<"value"> v) {
        // Without this check put() would write by index into an object that does not have the
        // record's layout.
        if (!lazy_record.is_instance(r.object))
            kit::raise_type_error("defer() needs a Lazy record");
        // PyObject_GC_New returns an untracked object whose `value` is not initialised. The field
        // has to be filled before tracking starts, because a collection may call later_traverse at
        // any time after that.
        auto *later = PyObject_GC_New(Later, later_type());
        if (!later)
            kit::raise_current();
        later->value = Py_NewRef(v.object.ptr());
        PyObject_GC_Track((PyObject *) later);
        // The new reference passes to the record here, so there is no release after it.
        lazy_record.put(r.object, 0, (PyObject *) later);
    });
    kit::def(m, "lazy_items", [](kit::Any<"record"> r) { return lazy_record.get(r.object, 0); });
    // Any object is accepted: one that is not a Lazy record is simply not deferred.
    kit::def(m, "is_deferred", [](kit::Any<"record"> r) {
        if (!lazy_record.is_instance(r.object))
            return false;
        // peek shows what is stored in the field, so the question does not trigger the making of
        // the value. The field may also be empty, hence the test for null.
        PyObject *v = lazy_record.peek(r.object, 0);
        return v && Py_TYPE(v) == later_type();
    });

    // The factory is the __next__ of one counter shared by all records of the class, so serials
    // that are not given explicitly run 1, 2, 3 in order of creation.
    kit::RecordBuilder(m, "Stamped")
        .doc("A record whose field is made by a factory for each record.")
        .field("serial", kit::Kind::any, kit::Default::factory,
               kit::import_cached("itertools", "count")(1).attr("__next__"))
        .finish();

    // `width` is None when left out, and that is the sign for __post_init__ to work it out.
    kit::RecordBuilder(m, "Interval")
        .doc("A record whose __post_init__ fills a field from the others.")
        .field("low", kit::Kind::real)
        .field("high", kit::Kind::real)
        .field_default("width", kit::Kind::any, nb::none())
        .def("__post_init__",
             [](nb::handle self) {
                 // A width given by the caller is kept. Otherwise low 1.0 and high 3.5 give 2.5,
                 // and a high below low gives a negative width.
                 if (LUMENOR_GET(self, "width").is_none())
                     LUMENOR_SET(self, "width",
                                 nb::float_(nb::cast<double>(self.attr("high")) -
                                            nb::cast<double>(self.attr("low"))));
             })
        .finish();

    // With ABC as its base and two abstract methods, Shape cannot be instantiated until a subclass
    // overrides both `area` and `grow`. `describe` calls the override through the free function
    // area(): an area of 2 reads "area 2.00".
    kit::ClassBuilder(m, "Shape", nb::make_tuple(kit::import_cached("abc", "ABC")))
        .def(
            "area", [](nb::handle) { return nb::none(); }, kit::abstract)
        .def(
            "grow", [](nb::handle) { return echo(nb::none()); }, kit::abstract | kit::coroutine)
        .def("describe", [](nb::handle self) { return kit::format("area {:.2f}", area(self)); })
        .finish();

    // A class with C++ methods on a standard-library base.
    kit::ClassBuilder(m, "Worker", nb::make_tuple(kit::import_cached("threading", "Thread")))
        .def(
            "__init__",
            [](nb::handle self, kit::Int<"count"> count) {
                // Thread's own __init__ has to run, or start() refuses the object. As a daemon
                // thread a worker still running does not hold up the interpreter's exit.
                kit::import_cached("threading", "Thread").attr("__init__")(self, "daemon"_a = true);
                self.attr("count") = count.object;
                self.attr("total") = 0;
            })
        .def("run",
             [](nb::handle self) {
                 // Thread.start() calls this on the new thread. The sum is kept in a local and
                 // stored once at the end, so `total` reads 0 until the work is done: count 4
                 // gives 10, and a count of 0 or less leaves 0.
                 int64_t n = nb::cast<int64_t>(self.attr("count"));
                 int64_t total = 0;
                 for (int64_t i = 1; i <= n; ++i)
                     total += i;
                 self.attr("total") = total;
             })
        .finish();

    // Derives from ValueError, so `except ValueError` catches it too. KitError("bad").hint() gives
    // "see bad".
    kit::ClassBuilder(m, "KitError", nb::make_tuple(nb::handle(PyExc_ValueError)))
        .def("hint", [](nb::handle self) { return "see " + kit::str(self); })
        .finish();

    // A class whose fields live in slots, read and written through a slot table.
    {
        // `__dict__` among the slots keeps instances open to other attributes, while `count` and
        // `step` have fixed places.
        nb::object cls = kit::ClassBuilder(m, "Counter")
                             .attr("__slots__", nb::make_tuple("count", "step", "__dict__"))
                             .def("__init__",
                                  [](nb::handle self, kit::Int<"step", 1> step) {
                                      self.attr("count") = 0;
                                      self.attr("step") = step.object;
                                  })
                             .finish();
        // Static because the methods below capture nothing and outlive this block. The indexes
        // they use follow this list: 0 is `count`, 1 is `step`.
        static kit::SlotFields fields(cls, {"count", "step"});
        kit::method(cls, "advance", [](nb::handle self) {
            // Adds as Python objects, so a count beyond 64 bits does not overflow. PyNumber_Add
            // returns a new reference, which nb::steal takes over. From 0 with step 1 the first
            // call stores and returns 1.
            nb::object next = nb::steal(
                kit::check(PyNumber_Add(fields.get(self, 0).ptr(), fields.get(self, 1).ptr())));
            fields.set(self, 0, next);
            return next;
        });
        // Tells whether peek gives a pointer for `count`, that is, whether the direct read works
        // on this object.
        kit::method(cls, "direct", [](nb::handle self) { return fields.peek(self, 0) != nullptr; });
        // put() is used only when exact() accepts the object, and it gets the new reference from
        // PyLong_FromLong; other objects go through set(), which is passed a handle object
        // instead.
        kit::method(cls, "restart", [](nb::handle self) {
            if (fields.exact(self))
                fields.put(self, 0, PyLong_FromLong(0));
            else
                fields.set(self, 0, nb::int_(0));
        });
    }

    // `events` is a list on the instance, so after a with block its order of entries shows which
    // methods ran.
    kit::ClassBuilder(m, "Resource")
        .def("__init__", [](nb::handle self) { self.attr("events") = nb::list(); })
        .def("__enter__",
             [](nb::handle self) {
                 self.attr("events").attr("append")("enter");
                 // Returns the resource itself, which is what `with ... as name` binds.
                 return nb::borrow(self);
             })
        .def("__exit__",
             [](nb::handle self, kit::Any<"exc_type"> t, kit::Any<"exc">, kit::Any<"tb">) {
                 // Python passes None for the exception type when the block ended normally.
                 self.attr("events").attr("append")(t.is_none() ? "exit" : "exit with error");
                 // False lets an exception from the block go on; a true value would suppress it.
                 return false;
             })
        .finish();

    kit::ClassBuilder(m, "AsyncResource")
        .def("__init__", [](nb::handle self) { self.attr("events") = nb::list(); })
        .def(
            "__aenter__",
            [](nb::handle self) {
                // The event is recorded before echo() makes the coroutine that delivers the
                // resource, so the entry does not depend on that coroutine having finished.
                self.attr("events").attr("append")("aenter");
                return echo(nb::borrow(self));
            },
            kit::coroutine)
        .def(
            "__aexit__",
            [](nb::handle self, kit::Any<"exc_type"> t, kit::Any<"exc">, kit::Any<"tb">) {
                self.attr("events").attr("append")(t.is_none() ? "aexit" : "aexit with error");
                // The awaited result is what counts for `async with`: False lets the exception
                // from the block go on.
                return echo(nb::bool_(false));
            },
            kit::coroutine)
        .finish();

    kit::def(m, "log_values", [](kit::Any<"value"> v, kit::Float<"ratio"> r) {
        // One ratio is formatted in two ways: 0.256 reads 25.6% and then 0.26.
        kit::logger().info("value {!r} ratio {:.1%} mean {:.2f}", v.object, r.value, r.value);
        // There are no arguments to fill in, so the braces belong to the text.
        kit::logger().warning("plain text with {braces} kept");
        kit::logger().debug("debug {}", v.object);
    });

    // The two probes cover both outcomes: a package that may be installed and a name chosen so
    // that no package has it.
    kit::probe("HAS_NUMPY", "numpy");
    kit::probe("HAS_MISSING", "lumenor_no_such_package");
    // The strings behind c_str() live until the end of the full expression, which covers the call.
    kit::def(m, "probe_installed", [](kit::Str<"flag"> flag, kit::Str<"package"> package) {
        return kit::probe_installed(flag.value().c_str(), package.value().c_str());
    });
    // The flag is read at each call and not when the module is loaded, so the function follows the
    // flag's current value.
    kit::def(m, "needs_missing", [] {
        if (!kit::flag("HAS_MISSING"))
            kit::raise_import_error(
                "lumenor_no_such_package is required: pip install lumenor_no_such_package");
        return true;
    });

    // Each word picks one exception type to leave a plain function, among them types of
    // lumenor::core, of nanobind and of the standard library. An unknown word ends in the
    // std::runtime_error at the bottom, so the function does not return normally.
    kit::def(m, "raise_cpp", [](kit::Str<"which"> which) {
        std::string w = which.value();
        if (w == "invalid")
            throw lumenor::core::InvalidArgument("qubit 5 out of range for 3 qubits");
        if (w == "dimension")
            throw lumenor::core::DimensionMismatch("expected 4 amplitudes, got 3");
        if (w == "core")
            throw lumenor::core::Error("core failure");
        if (w == "memory")
            throw std::bad_alloc();
        if (w == "value")
            throw nb::value_error("nanobind value error");
        if (w == "length")
            throw std::length_error("vector::reserve");
        if (w == "unset")
            kit::raise_current();  // a failure reported with no exception set
        throw std::runtime_error("plain failure");
    });

    // The lock is released for the scope of `release`, so other Python threads run during the
    // sleep. Only a C++ double is used meanwhile; no Python object may be touched before the scope
    // ends.
    kit::def(m, "sleep_released", [](kit::Float<"seconds"> s) {
        kit::Unlocked release;
        std::this_thread::sleep_for(std::chrono::duration<double>(s.value));
    });

    // A native thread that calls `fn()` after `delay` seconds, unless the interpreter is
    // finalising by then (the call is then dropped, and the reference with it).
    kit::def(m, "call_from_native_thread", [](kit::Any<"fn"> fn, kit::Float<"delay"> delay) {
        // A raw counted reference instead of an nb::object: the closure is copied and destroyed on
        // a thread that does not hold the interpreter lock, where an owning object would change
        // the reference count.
        PyObject *held = Py_NewRef(fn.object.ptr());
        std::thread([held, seconds = delay.value] {
            // The wait comes before the interpreter is entered, so the delay holds up no Python
            // code.
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            kit::with_interpreter([held] {
                // No Python caller is waiting on this thread, so an exception from fn() cannot
                // propagate and is reported as unraisable.
                PyObject *r = PyObject_CallNoArgs(held);
                if (!r)
                    PyErr_WriteUnraisable(held);
                // `r` is null after a failed call, hence the X form. Both releases happen inside
                // the callback, while the interpreter may still be used.
                Py_XDECREF(r);
                Py_DECREF(held);
            });
        }).detach();
    });

    // OrderedDict helpers: one scripted run over the given map, its observations returned.
    kit::def(m, "odict_script", [](kit::Any<"od"> od) {
        namespace odict = lumenor::kit::odict;
        // For an empty map the order after the three sets and the move is b, c, a, so the pop
        // takes b. The rest of the list then reads 1 for `a`, False for `b` and True for `c`;
        // erasing `c` leaves size 1.
        nb::list seen;
        odict::set(od, nb::str("a"), nb::int_(1));
        odict::set(od, nb::str("b"), nb::int_(2));
        odict::set(od, nb::str("c"), nb::int_(3));
        odict::move_to_end(od, nb::str("a"));
        seen.append(odict::pop_first(od));
        // A missing key gives an invalid object and not an error, so it needs a marker before it
        // can go into the list.
        nb::object found = odict::find(od, nb::str("a"));
        seen.append(found.is_valid() ? found : nb::str("<absent>"));
        seen.append(odict::find(od, nb::str("b")).is_valid());
        seen.append(odict::contains(od, nb::str("c")));
        odict::erase(od, nb::str("c"));
        seen.append(odict::size(od));
        // Tells a plain OrderedDict from a subclass, for which the helpers may have to take
        // another path.
        seen.append(odict::is_exact(od));
        return seen;
    });
    kit::def(m, "odict_pop_first",
             [](kit::Any<"od"> od) { return lumenor::kit::odict::pop_first(od); });
    kit::def(m, "odict_pop_first_value",
             [](kit::Any<"od"> od) { return lumenor::kit::odict::pop_first_value(od); });
    kit::def(m, "odict_drop_first", [](kit::Any<"od"> od) { lumenor::kit::odict::drop_first(od); });
    // An empty map has no first key; the invalid object becomes a marker text, since None could be
    // a real key.
    kit::def(m, "odict_first_key", [](kit::Any<"od"> od) {
        nb::object key = lumenor::kit::odict::first_key(od);
        return key.is_valid() ? key : nb::object(nb::str("<empty>"));
    });
    // A native class whose methods take the C++ object as self.
    nb::class_<Tally> tally(m, "Tally");
    tally.def(nb::init<>());
    // The same operation with self as a reference, as a pointer and as a pointer with its Python
    // handle. All three change the one C++ object, so calling them in turn on a new Tally returns
    // 1, 2 and 3.
    kit::method(tally, "bump", [](Tally &t) { return ++t.count; });
    kit::method(tally, "bump_ptr", [](Tally *t) { return ++t->count; });
    kit::method(tally, "bump_both", [](nb::pointer_and_handle<Tally> t) { return ++t.p->count; });

    // A native class whose constructor takes kit parameter types.
    nb::class_<Span>(m, "Span")
        .def(
            "__init__",
            [](Span *self, kit::Int<"low"> low, kit::Int<"high", 10> high) {
                // nanobind passes __init__ storage in which no Span exists yet, so the object has
                // to be constructed in place and not assigned. The default 10 for `high` is stated
                // both in the parameter type and in the nanobind annotation, and the two must
                // agree: Span(3).width is 7.
                new (self) Span{low.value(), high.value()};
            },
            "low"_a, "high"_a = 10)
        .def_prop_ro("width", [](const Span &s) { return s.high - s.low; });

    kit::def(m, "odict_new", [] { return lumenor::kit::odict::make(); });
    // `callable(**keywords, **mapping)`.
    kit::def(m, "call_with_keywords",
             [](kit::Any<"callable"> c, kit::Dict<"keywords"> k, kit::Any<"mapping"> d) {
                 return kit::call_with_keywords(c.object, k.object, d.object);
             });
    // A required argument that accepts None.
    kit::def(m, "maybe_count",
             [](kit::Int<"count", kit::required_or_none> c,
                kit::Dict<"options", kit::required_or_none> o) {
                 // Returns the arguments as received, so a None that was passed can be told from a
                 // missing argument, which is refused.
                 return nb::make_tuple(c.object, o.object);
             });

    // Running awaitables from synchronous code.
    kit::def(m, "run_sync", [](kit::Any<"awaitable"> a, kit::Bool<"private", false> own) {
        // `private` picks between a loop made for this call and the current one; False is the
        // default.
        return kit::run_sync(a.object,
                             own ? kit::LoopChoice::private_loop : kit::LoopChoice::current_loop);
    });
    kit::def(m, "run_sync_message", [](kit::Any<"awaitable"> a) {
        return kit::run_sync(a.object, kit::LoopChoice::current_loop, "custom refusal");
    });

    // Blocking work off the event loop's thread; clean-up that cancellations and Ctrl-C wait for.
    kit::def(m, "in_thread", [](kit::Any<"work"> w) {
        // The closure gets its own reference to the callable, because the work may run after this
        // function and its argument wrapper are gone.
        nb::object work = w.object;
        return kit::in_thread([work] { return work(); });
    });
    kit::def(
        m, "await_to_end", [](kit::Any<"future"> f) { return kit::await_to_end(f.object); },
        kit::coroutine);
    kit::def(m, "call_uninterrupted", [](kit::Any<"work"> w) {
        nb::object work = w.object;
        return kit::call_uninterrupted([work] { return work(); });
    });
    kit::def(m, "run_sync_to_end",
             [](kit::Any<"awaitable"> a) { return kit::run_sync_to_end(a.object); });
    kit::def(m, "interruption_point", [] { return kit::interruption_point(); }, kit::coroutine);

    // numpy arrays over C++ buffers: an owned vector and a view kept alive by its owner.
    kit::def(m, "owned_array", [](kit::Int<"rows"> r, kit::Int<"cols"> c) {
        int64_t rows = r.value(), cols = c.value();
        if (rows < 0 || cols < 0 || rows * cols > (1 << 24))
            kit::raise_value_error("rows and cols must be small and non-negative");
        std::vector<double> v((size_t) (rows * cols));
        // Element i holds i / 2, so a position in the array can be checked from its value: 2 rows
        // of 3 hold 0.0 to 2.5. The vector is then moved on, not copied.
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = (double) i * 0.5;
        return kit::numpy_array(std::move(v), {(size_t) rows, (size_t) cols});
    });
    // Three values against a shape of 2 by 2, which needs four: the sizes disagree on purpose.
    kit::def(m, "mismatched_array",
             [] { return kit::numpy_array(std::vector<double>(3), {2, 2}); });
    kit::def(m, "view_of_bytes", [](kit::Any<"owner"> owner) {
        // A view over the bytes object's own buffer (read as uint8), alive as long as it is.
        if (!PyBytes_Check(owner.object.ptr()))
            kit::raise_type_error("owner must be bytes");
        // PyBytes_AS_STRING does not check its argument, so the type test has to come first. With
        // uint8 elements the length in bytes is also the shape.
        auto *data = (const uint8_t *) PyBytes_AS_STRING(owner.object.ptr());
        return kit::numpy_view(data, {(size_t) PyBytes_GET_SIZE(owner.object.ptr())}, owner.object);
    });
    // Walks over containers while Python code runs in the loop body.
    kit::def(m, "walk_calling", [](kit::Any<"items"> items, kit::Any<"fn"> fn) {
        nb::list out;
        // The loop runs over what items_of returns and not over the container itself, which `fn`
        // is free to change meanwhile.
        for (nb::handle item : kit::items_of(items.object))
            out.append(fn.object(item));  // `fn` may change `items`
        return out;
    });
    kit::def(m, "walk_pairs", [](kit::Any<"mapping"> mapping, kit::Any<"fn"> fn) {
        nb::list out;
        // The same for a mapping: `fn` gets key and value as two arguments and may change the
        // mapping while it is walked.
        for (auto &[key, value] : kit::dict_items(mapping.object))
            out.append(fn.object(key, value));
        return out;
    });
    kit::def(m, "pair_of", [](kit::Any<"item"> item) {
        auto [key, value] = kit::pair_of(item.object);
        return nb::make_tuple(key, value);
    });
    kit::def(m, "snapshot_size",
             [](kit::Any<"items"> items) { return kit::items_of(items.object).size(); });
    // A long native loop that holds the interpreter lock and checks for signals.
    kit::def(m, "spin", [](kit::Int<"steps"> steps, kit::Int<"every", 65536> every) {
        // `every` sets how many steps pass between two checks, since asking for signals at each
        // step would slow the loop down.
        kit::SignalCheck signals((unsigned) every.value());
        // volatile makes each addition a real memory access; without it the compiler could drop
        // the loop, as nothing reads the sum.
        volatile int64_t sink = 0;
        const int64_t n = steps.clamped();
        for (int64_t i = 0; i < n; ++i) {
            sink = sink + i;
            // An exception raised by a signal handler, such as KeyboardInterrupt, leaves the loop
            // from here.
            signals.step();
        }
        return n;
    });

    // Sizes at their full width.
    kit::def(m, "length",
             [](kit::Any<"obj"> obj) { return kit::check(PyObject_Length(obj.object.ptr())); });
    kit::def(m, "py_len", [](kit::Any<"obj"> obj) { return kit::py_len(obj.object); });
    kit::def(m, "reserve", [](kit::Int<"count"> count) {
        std::vector<double> v;
        // A count above the vector's max_size makes reserve throw std::length_error. A negative
        // count gets there too, since the cast to size_t turns -1 into the largest size.
        v.reserve((size_t) count.clamped());
        return v.capacity() >= (size_t) count.clamped();
    });

    // Text with lone surrogates through every kit text path.
    kit::def(m, "text_forms", [](kit::Any<"value"> v) {
        // Each kit function here yields UTF-8 bytes in a std::string, and from_utf8 turns them
        // back into a str. The third form also feeds such bytes in as an argument, so text crosses
        // the border in both directions.
        return nb::make_tuple(kit::from_utf8(kit::str(v)), kit::from_utf8(kit::repr(v)),
                              kit::from_utf8(kit::format("<{}|{!r}>", v.object, kit::str(v))),
                              kit::from_utf8(kit::py_type_name(v)));
    });
    kit::def(m, "str_of", [](kit::Any<"value"> v) { return kit::str(v); });
    kit::def(m, "raise_text", [](kit::Any<"type"> type, kit::Any<"value"> v) {
        kit::raise(type.object, kit::str(v));
    });
    kit::def(m, "exception_text", [](kit::Any<"exc"> exc) {
        // Checked here so that the message names this function; raise_object would refuse the same
        // argument in the words of a raise statement.
        if (!PyExceptionInstance_Check(exc.object.ptr()))
            kit::raise_type_error("exception_text() needs an exception, not " +
                                  kit::py_type_name(exc));
        try {
            // kit::exception_text takes a caught python_error, so the exception object is thrown
            // and caught at once to get one.
            raise_object(exc.object);
        } catch (nb::python_error &e) {
            return kit::exception_text(e);
        }
    });
    kit::def(m, "encode_strict", [](kit::Str<"text"> text) {
        // Built from pointer and size, so a NUL inside the text does not cut the bytes short.
        std::string bytes = text.value();
        return nb::bytes(bytes.data(), bytes.size());
    });
    kit::def(m, "log_text",
             [](kit::Any<"value"> v) { kit::logger().info("text {}", kit::str(v)); });

    // The small idioms (idioms.hpp).
    kit::def(m, "idiom_optional_attr", [](kit::Any<"obj"> obj, kit::Str<"name"> name) {
        // The same attribute is read by C string and by str object, and the two readers must agree
        // on whether it exists. The leading bool keeps an attribute that is None, (True, None),
        // apart from a missing one, (False, None).
        nb::object v = kit::optional_attr(obj.object, kit::utf8_strict(name.object).c_str());
        nb::object by_interned = kit::optional_attr(obj.object, name.object.ptr());
        if (v.is_valid() != by_interned.is_valid())
            kit::raise_runtime_error("the two readers disagree");
        return v.is_valid() ? nb::make_tuple(true, v) : nb::make_tuple(false, nb::none());
    });
    kit::def(m, "idiom_has_attr", [](kit::Any<"obj"> obj, kit::Str<"name"> name) {
        return kit::has_attr(obj.object, kit::utf8_strict(name.object).c_str());
    });
    kit::def(m, "idiom_attr_or",
             [](kit::Any<"obj"> obj, kit::Str<"name"> name, kit::Any<"fallback"> fallback) {
                 return kit::attr_or(obj.object, name.object.ptr(), fallback.object);
             });
    kit::def(m, "idiom_truthy", [](kit::Any<"value"> v) { return kit::truthy(v.object); });
    kit::def(m, "idiom_unpack",
             [](kit::Any<"iterable"> it, kit::Int<"n"> n, kit::Bool<"older", false> older) {
                 // `older` selects which wording or behaviour of FewerValues applies when the
                 // iterable runs short; the count itself is known only at run time.
                 std::vector<nb::object> values =
                     kit::unpack(it.object, (size_t) n.clamped(),
                                 older.value ? kit::FewerValues::older : kit::FewerValues::current);
                 nb::list out;
                 for (nb::object &v : values)
                     out.append(v);
                 return nb::tuple(out);
             });
    kit::def(m, "idiom_unpack_pair", [](kit::Any<"iterable"> it) {
        // The count is a template argument here, so the result can be bound to two names at
        // compile time.
        auto [a, b] = kit::unpack<2>(it.object);
        return nb::make_tuple(a, b);
    });
    // Both readings are taken in one call, so they lie close together. C++ does not fix the order
    // in which the two arguments are evaluated, so neither can be relied on to be the earlier one.
    kit::def(m, "idiom_wall_clock",
             []() { return nb::make_tuple(kit::wall_clock(), kit::wall_clock_object()); });
    kit::def(m, "idiom_buffer_bytes", [](kit::Any<"obj"> obj) {
        // PyBUF_SIMPLE asks for one contiguous run of bytes. The bytes object copies them while
        // `view` is still alive; the buffer is released only after the result is made.
        kit::Buffer view(obj.object, PyBUF_SIMPLE);
        return nb::bytes((const char *) view.data(), (size_t) view.size_bytes());
    });
    kit::def(m, "idiom_buffer_format", [](kit::Any<"obj"> obj) -> nb::object {
        kit::Buffer view;
        // A refused request gives None instead of an exception. PyBUF_FORMAT has to be asked for,
        // because an exporter otherwise leaves the format string unset.
        if (!view.try_acquire(obj.object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
            return nb::none();
        return nb::make_tuple(nb::str(view.format().data(), view.format().size()), view.view().ndim,
                              view.size_bytes());
    });
    kit::def(m, "idiom_buffer_then_call", [](kit::Any<"obj"> obj, kit::Any<"fn"> fn) {
        // PyBUF_WRITABLE refuses a read-only object such as bytes. The buffer stays exported
        // during fn(), so resizing a bytearray there raises BufferError, while after the call it
        // can be resized again.
        kit::Buffer view(obj.object, PyBUF_WRITABLE);
        return fn.object();  // an error from fn leaves with the buffer released
    });
}
