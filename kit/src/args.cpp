// What every kit function shares apart from its parameter types: the standard argument
// checks, the matching of a call to the parameters, and the making of the function object.
#include "lumenor/kit/args.hpp"
#include "lumenor/kit/function.hpp"
#include "lumenor/kit/python.hpp"

namespace lumenor::kit {

[[noreturn]] void raise_argument_type(const char *name, const char *expected, nb::handle given) {
    raise_type_error("Argument '" + std::string(name) + "' has incorrect type (expected " +
                     expected + ", got " + py_type_name(given) + ")");
}

namespace convert {

// Turns a Python number into an exact int. Strings never get through: `str` fills neither
// nb_index, nb_int nor nb_float, so "5" ends in the argument error, although PyNumber_Long alone
// would parse it. That is why the slots are tested before the call.
nb::object integer(nb::handle value, const char *name) {
    PyObject *o = value.ptr();
    if (PyLong_CheckExact(o))
        return nb::borrow(o);
    // An int subclass comes back as a plain int: True gives 1.
    if (PyLong_Check(o))
        return nb::steal(check(PyNumber_Long(o)));
    // The fraction is cut off toward zero, so 2.9 gives 2 and -2.9 gives -2; a NaN or an infinity
    // has no int value and raises.
    if (PyFloat_Check(o))
        return nb::steal(check(PyLong_FromDouble(PyFloat_AS_DOUBLE(o))));
    // The slot table may be null for a static type, so it is tested before its slots are read.
    // Complex numbers go straight to the argument error.
    PyNumberMethods *number = Py_TYPE(o)->tp_as_number;
    if (number && !PyComplex_Check(o)) {
        if (number->nb_index || number->nb_int)
            return nb::steal(check(PyNumber_Long(o)));
        if (number->nb_float) {
            double d = PyFloat_AsDouble(o);
            // -1.0 is also a legitimate result, so only a pending exception tells failure apart
            // from it.
            if (d == -1.0 && PyErr_Occurred())
                raise_current();
            return nb::steal(check(PyLong_FromDouble(d)));
        }
    }
    raise_argument_type(name, "int", value);
}

// The bound applies after conversion: 1.7 passes as 1, while 0.9 becomes 0 and is refused with
// "got 0". Comparing as Python ints keeps values beyond 64 bits from overflowing.
nb::object at_least_one(nb::handle value, const char *name) {
    nb::object n = integer(value, name);
    if (check(PyObject_RichCompareBool(n.ptr(), nb::int_(1).ptr(), Py_LT)))
        raise_value_error(std::string(name) + " must be at least 1, got " + str(n));
    return n;
}

}  // namespace convert
namespace detail {

// Joins the names as the interpreter does: 'a' and 'b' for two, 'a', 'b', and 'c' for three.
[[noreturn]] void raise_missing_arguments(const std::string &fn,
                                          const std::vector<const char *> &names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i)
            list += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        list += std::string("'") + names[i] + "'";
    }
    raise_type_error(fn + "() missing " + std::to_string(names.size()) +
                     " required positional argument" + (names.size() > 1 ? "s" : "") + ": " + list);
}

// Takes over `binding` from the moment it is called: a failure inside native_function destroys it
// here, and afterwards the function object owns it. Steps after the try block must therefore not
// call `destroy` themselves, since dropping `fn` on an exception already releases it.
nb::object make_function(const char *name, const std::string &qualname, const char *module,
                         ArgSpec &spec, NativeCall call, void *binding, void (*destroy)(void *),
                         bool bind, unsigned flags, const char *doc) {
    spec.name = qualname;
    nb::object fn;
    try {
        fn = native_function(name, qualname.c_str(), module, call, binding, destroy, bind);
    } catch (...) {
        destroy(binding);  // not yet owned by a function object
        throw;
    }
    nb::handle dict(((FunctionObject *) fn.ptr())->dict);
    dict["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    dict["__text_signature__"] = nb::str(spec.signature().c_str());
    // An invalid object means nothing is annotated, and then `__annotations__` is left unset.
    nb::object annotations = spec.annotations();
    if (annotations.is_valid())
        dict["__annotations__"] = annotations;
    if (flags & abstract)
        mark_abstract(fn);
    if (flags & coroutine) {
        mark_coroutine_function(fn);
        nb::object qual = dict["__qualname__"];
        // release() hands the strong reference over to the spec, and the macro drops whatever name
        // was there before, null included.
        Py_XSETREF(spec.coroutine_name, qual.release().ptr());
    }
    return fn;
}

// Works out the names from the scope: `size` in a class Box becomes "Box.size" with the class's
// `__module__`, while in a module it stays "size" with the module's `__name__`.
nb::object make_scoped_function(nb::handle scope, const char *name, ArgSpec &spec, NativeCall call,
                                void *binding, void (*destroy)(void *), bool bind, unsigned flags,
                                const char *doc) {
    std::string qualname, module_name;
    try {
        bool is_class = PyType_Check(scope.ptr());
        qualname = is_class ? nb::cast<std::string>(scope.attr("__qualname__")) + "." + name
                            : std::string(name);
        module_name = nb::cast<std::string>(scope.attr(is_class ? "__module__" : "__name__"));
    } catch (...) {
        // Only failures before make_function are handled here. The call below stays outside the
        // try block because make_function destroys the binding on its own failure, and a second
        // destroy would free it twice.
        destroy(binding);
        throw;
    }
    return make_function(name, qualname, module_name.c_str(), spec, call, binding, destroy, bind,
                         flags, doc);
}

}  // namespace detail
namespace detail {

// Fills `slots` with borrowed pointers to arguments or defaults, one per named parameter. The
// slots must be null on entry, since a non-null one counts as already given. The extras stay
// invalid objects when there is nothing to put in them.
[[gnu::noinline]] void ArgSpec::collect(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                        PyObject **slots, nb::object &extra_args,
                                        nb::object &extra_kwargs) const {
    const size_t skip = method ? 1 : 0;
    const size_t npos = (size_t) nargs;
    for (size_t i = 0; i < npos && i < named; ++i)
        slots[i] = args[i];

    // As the interpreter binds a call: keywords first, then the count of positional arguments.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in the same array, in the order of `kwnames`.
        PyObject *value = args[nargs + k];
        size_t j = find_name(key);
        if (j < named) {
            // Already filled by position or by an earlier keyword, as in f(1, a=2) where `a` comes
            // first.
            if (slots[j])
                raise_type_error(name + "() got multiple values for argument '" + utf8_text(key) +
                                 "'");
            slots[j] = value;
        } else if (has_varkw) {
            if (!extra_kwargs.is_valid())
                extra_kwargs = nb::steal(check(PyDict_New()));
            check(PyDict_SetItem(extra_kwargs.ptr(), key, value));
        } else {
            raise_type_error(name + "() got an unexpected keyword argument '" + utf8_text(key) +
                             "'");
        }
    }
    if (npos > named) {
        if (has_varargs) {
            extra_args = nb::steal(check(PyTuple_New((Py_ssize_t) (npos - named))));
            // With two named parameters, f(1, 2, 3, 4) puts args[2] and args[3] at 0 and 1. The
            // tuple steals a reference to each item, hence the new one.
            for (size_t i = named; i < npos; ++i)
                PyTuple_SET_ITEM(extra_args.ptr(), (Py_ssize_t) (i - named), Py_NewRef(args[i]));
        } else {
            raise_too_many_positional(npos + skip);
        }
    }
    bool complete = true;
    // Defaults go in only after the keywords are matched; any earlier, a default would look like a
    // given value and its keyword would be refused as a duplicate.
    for (size_t i = 0; i < named; ++i) {
        if (!slots[i])
            slots[i] = defaults[i];
        complete &= slots[i] != nullptr;
    }
    if (!complete) {
        std::vector<const char *> missing;
        for (size_t i = 0; i < named; ++i)
            if (!slots[i])
                missing.push_back(PyUnicode_AsUTF8(names[i]));
        raise_missing_arguments(name, missing);
    }
}

// Counts include the instance for a method: with two named parameters, one having a default,
// `takes` is 3, and three passed arguments read "takes from 2 to 3 positional arguments but 4 were
// given".
[[noreturn, gnu::noinline]] void ArgSpec::raise_too_many_positional(size_t given) const {
    // the interpreter's text: "f() takes from 1 to 2 positional arguments but 3 were given"
    const size_t skip = method ? 1 : 0, takes = named + skip;
    size_t with_default = 0;
    for (size_t i = 0; i < named; ++i)
        with_default += defaults[i] != nullptr;
    std::string sig = with_default ? "from " + std::to_string(takes - with_default) + " to " +
                                         std::to_string(takes)
                                   : std::to_string(takes);
    bool plural = with_default || takes != 1;
    raise_type_error(name + "() takes " + sig + " positional argument" + (plural ? "s" : "") +
                     " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

[[gnu::noinline]] std::string ArgSpec::signature() const {
    std::string text = method ? "($self" : "(";
    bool first = !method;
    auto add = [&](const std::string &part) {
        if (!first)
            text.append(", ");
        text.append(part);
        first = false;
    };
    for (size_t i = 0; i < named; ++i) {
        std::string part = nb::cast<std::string>(nb::handle(names[i]));
        // Text supplied in `shown` wins over the repr of the default, for example "($self, a, b=2,
        // **kwargs)".
        if (shown && shown[i]) {
            part.push_back('=');
            part.append(shown[i]);
        } else if (defaults[i]) {
            part.push_back('=');
            part.append(repr(defaults[i]));
        }
        add(part);
    }
    if (has_varargs)
        add("*args");
    if (has_varkw)
        add("**kwargs");
    text.push_back(')');
    return text;
}

// Annotations are strings, such as "int | None" for a nullable parameter, not type objects.
nb::object ArgSpec::annotations() const {
    nb::dict known;
    for (size_t i = 0; i < named; ++i) {
        if (!types || !types[i])
            continue;
        std::string text = types[i];
        if (nullable && nullable[i])
            text += " | None";
        known[nb::handle(names[i])] = nb::str(text.c_str());
    }
    if (returns)
        known["return"] = nb::str(returns);
    return known.size() ? nb::object(known) : nb::object();
}

[[noreturn, gnu::noinline]] void ArgSpec::raise_no_instance() const {
    raise_type_error(name + "() needs an instance to act on");
}

// Tries identity over all names first, which is cheap and usually enough for interned names, then
// compares text for equal strings that are separate objects. Returns `named` when nothing matches.
size_t ArgSpec::find_name(PyObject *key) const {
    for (size_t j = 0; j < named; ++j)
        if (names[j] == key)
            return j;
    for (size_t j = 0; j < named; ++j)
        if (PyUnicode_Compare(names[j], key) == 0)
            return j;
    return named;
}

}  // namespace detail
}  // namespace lumenor::kit
