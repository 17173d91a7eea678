// Argument checks with the standard message, declared once in a function's parameter list.
//
//     kit::method(cls, "rx", [](Builder &self, kit::Int<"qubit"> qubit, kit::Float<"angle"> angle) {...});
//
// Each parameter type names its argument, its kind and its default; `kit::def` and
// `kit::method` derive the keyword names and defaults from them, and the conversion runs in
// parameter order before the body, so a bad argument raises before any state changes.
#pragma once

#include "lumenor/kit/coroutine.hpp"
#include "lumenor/kit/errors.hpp"
#include "lumenor/kit/fixed_string.hpp"
#include "lumenor/kit/function.hpp"
#include "lumenor/kit/python.hpp"
#include "lumenor/kit/threads.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumenor::kit {

/// "Argument '{name}' has incorrect type (expected {expected}, got {given})" as a TypeError.
[[noreturn]] void raise_argument_type(const char *name, const char *expected, nb::handle given);

namespace convert {

/// An integer argument: an int unchanged, True as 1, any other real number truncated toward
/// zero (NaN raises ValueError, an infinity OverflowError, as `int()` does).
nb::object integer(nb::handle value, const char *name);

/// The value of an int object as int64; OverflowError when it does not fit.
inline int64_t int64(nb::handle integer_object) {
    long long v = PyLong_AsLongLong(integer_object.ptr());
    if (v == -1 && PyErr_Occurred())
        raise_current();
    return v;
}

/// The value of an int object saturated to the int64 range, for counts and index bounds:
/// any larger value means "all", any smaller one "none", as slicing a list takes it.
inline int64_t int64_clamped(nb::handle integer_object) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(integer_object.ptr(), &overflow);
    if (overflow != 0)
        return overflow > 0 ? std::numeric_limits<int64_t>::max()
                            : std::numeric_limits<int64_t>::min();
    if (v == -1 && PyErr_Occurred())
        raise_current();
    return v;
}

/// A size or capacity: the integer argument `value` (converted as every integer argument is),
/// refused with ValueError "{name} must be at least 1, got {value}" when below 1.
nb::object at_least_one(nb::handle value, const char *name);

/// A float argument: any real number, through the interpreter's float conversion (its own
/// TypeError for anything else).
inline double real(nb::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred())
        raise_current();
    return d;
}

/// A str, dict, list or set argument: exactly that type, subclasses refused.
inline void exact(nb::handle value, PyTypeObject *type, const char *expected, const char *name) {
    if (Py_TYPE(value.ptr()) != type)
        raise_argument_type(name, expected, value);
}

}  // namespace convert

// ---------------------------------------------------------------------------------------------
// Parameter types

struct required_t {
    constexpr bool operator==(const required_t &) const = default;
};
/// No default: the argument must be given.
inline constexpr required_t required{};

struct none_t {
    constexpr bool operator==(const none_t &) const = default;
};
/// Default None, and None is accepted.
inline constexpr none_t none{};

struct required_or_none_t {
    constexpr bool operator==(const required_or_none_t &) const = default;
};
/// No default (the argument must be given), and None is accepted.
inline constexpr required_or_none_t required_or_none{};

template <fixed_string Text>
struct none_shown_as_t {
    static constexpr const char *shown_text = Text.c_str();
    constexpr bool operator==(const none_shown_as_t &) const = default;
};
/// Default None, and None is accepted, as with `none`; the signature shows `Text` instead. For
/// a default that the body puts in place of None because no literal holds it (an enumeration
/// member) or because every call needs its own (a fresh list). `Text` is read by inspect.signature:
/// a literal, or a name or attribute of the function's module holding a str, int, float, bool or
/// None, such as a member of an enumeration mixed with str (`"ExtrapolationMethod.LINEAR"`).
template <fixed_string Text>
inline constexpr none_shown_as_t<Text> none_shown_as{};

namespace detail {

template <auto D>
inline constexpr bool is_required_v = std::is_same_v<std::remove_cv_t<decltype(D)>, required_t>;
template <auto D>
inline constexpr bool is_none_v = std::is_same_v<std::remove_cv_t<decltype(D)>, none_t>;
template <auto D>
inline constexpr bool is_required_or_none_v =
    std::is_same_v<std::remove_cv_t<decltype(D)>, required_or_none_t>;
template <auto D>
inline constexpr bool is_none_shown_v = requires { std::remove_cv_t<decltype(D)>::shown_text; };

/// The signature text of a `none_shown_as` default; null for every other default.
template <auto D>
constexpr const char *shown_text() {
    if constexpr (is_none_shown_v<D>)
        return std::remove_cv_t<decltype(D)>::shown_text;
    else
        return nullptr;
}

template <typename T>
struct is_fixed_string : std::false_type {};
template <std::size_t N>
struct is_fixed_string<fixed_string<N>> : std::true_type {};

template <auto D>
nb::object default_object() {
    using T = std::remove_cv_t<decltype(D)>;
    if constexpr (is_none_v<D> || is_none_shown_v<D>)
        return nb::none();
    else if constexpr (std::is_same_v<T, bool>)
        return nb::bool_(D);
    else if constexpr (std::is_integral_v<T>)
        return nb::int_((int64_t) D);
    else if constexpr (std::is_floating_point_v<T>)
        return nb::float_((double) D);
    else if constexpr (is_fixed_string<T>::value)
        return nb::str(D.c_str(), D.size());
    else
        static_assert(!sizeof(T), "unsupported default value for a kit parameter");
}

/// What every parameter type shares: its name, default and nanobind annotation.
template <fixed_string Name, auto Default>
struct param {
    static constexpr const char *name = Name.c_str();
    static constexpr bool has_default = !is_required_v<Default> && !is_required_or_none_v<Default>;
    static constexpr bool nullable =
        is_none_v<Default> || is_required_or_none_v<Default> || is_none_shown_v<Default>;
    static constexpr const char *shown =
        shown_text<Default>();  ///< the signature's text, if not the default's repr
    static constexpr const char *annotation =
        nullptr;  ///< the Python type it takes, for stubs; null: any

    static nb::object default_value() { return default_object<Default>(); }
};

}  // namespace detail

/// Integer argument. `value` is its int64 value (OverflowError when read if it does not
/// fit), `clamped` the value saturated to the int64 range (for counts and index bounds,
/// where a huge argument must behave as Python's integers do); `object` the converted
/// Python int (None when allowed and given).
template <fixed_string Name, auto Default = required>
struct Int : detail::param<Name, Default> {
    static constexpr const char *annotation = "int";
    nb::object object;

    static Int parse(nb::handle v) {
        Int p;
        if (Int::nullable && v.is_none())
            p.object = nb::none();
        else
            p.object = convert::integer(v, Int::name);
        return p;
    }
    bool is_none() const { return object.is_none(); }
    int64_t value() const { return convert::int64(object); }
    int64_t clamped() const { return convert::int64_clamped(object); }
    operator int64_t() const { return value(); }
};

/// Float argument (None when allowed: `is_none()`).
template <fixed_string Name, auto Default = required>
struct Float : detail::param<Name, Default> {
    static constexpr const char *annotation = "float";
    double value = 0.0;
    bool none_ = false;

    static Float parse(nb::handle v) {
        Float p;
        if (Float::nullable && v.is_none())
            p.none_ = true;
        else
            p.value = convert::real(v);
        return p;
    }
    bool is_none() const { return none_; }
    operator double() const { return value; }
};

/// Argument of one exact Python type (see Str, Dict, List, Set).
template <fixed_string Name, auto Default, typename Object, PyTypeObject *Type,
          fixed_string Expected>
struct Exact : detail::param<Name, Default> {
    static constexpr const char *annotation = Expected.c_str();
    nb::object object;

    static Exact parse(nb::handle v) {
        Exact p;
        if (!(Exact::nullable && v.is_none()))
            convert::exact(v, Type, Expected.c_str(), Exact::name);
        p.object = nb::borrow(v);
        return p;
    }
    bool is_none() const { return object.is_none(); }
    /// The argument as its nanobind type; only when it is not None.
    Object get() const { return nb::borrow<Object>(object); }
};

template <fixed_string Name, auto Default = required>
struct Str : Exact<Name, Default, nb::str, &PyUnicode_Type, "str"> {
    static Str parse(nb::handle v) {
        return {Exact<Name, Default, nb::str, &PyUnicode_Type, "str">::parse(v)};
    }
    /// The text encoded strictly (`utf8_strict`: UnicodeEncodeError for lone surrogates).
    std::string value() const { return utf8_strict(this->object); }
};
template <fixed_string Name, auto Default = required>
struct Dict : Exact<Name, Default, nb::dict, &PyDict_Type, "dict"> {
    static Dict parse(nb::handle v) {
        return {Exact<Name, Default, nb::dict, &PyDict_Type, "dict">::parse(v)};
    }
};
template <fixed_string Name, auto Default = required>
struct List : Exact<Name, Default, nb::list, &PyList_Type, "list"> {
    static List parse(nb::handle v) {
        return {Exact<Name, Default, nb::list, &PyList_Type, "list">::parse(v)};
    }
};
template <fixed_string Name, auto Default = required>
struct Set : Exact<Name, Default, nb::set, &PySet_Type, "set"> {
    static Set parse(nb::handle v) {
        return {Exact<Name, Default, nb::set, &PySet_Type, "set">::parse(v)};
    }
};

/// A truth-valued argument: any object, read by its truth value.
template <fixed_string Name, auto Default = required>
struct Bool : detail::param<Name, Default> {
    static constexpr const char *annotation = "bool";
    bool value = false;
    static Bool parse(nb::handle v) {
        Bool p;
        p.value = check(PyObject_IsTrue(v.ptr())) == 1;
        return p;
    }
    operator bool() const { return value; }
};

/// An argument of any type, unchecked (a circuit, a backend, a callback).
template <fixed_string Name, auto Default = required>
struct Any : detail::param<Name, Default> {
    nb::object object;
    static Any parse(nb::handle v) {
        Any p;
        p.object = nb::borrow(v);
        return p;
    }
    bool is_none() const { return object.is_none(); }
    nb::handle get() const { return object; }
    operator nb::handle() const { return object; }
};

template <typename T, typename = void>
struct is_param : std::false_type {};
template <typename T>
struct is_param<T, std::void_t<decltype(T::name), decltype(T::parse(nb::handle()))>>
    : std::true_type {};
template <typename T>
inline constexpr bool is_param_v = is_param<std::remove_cvref_t<T>>::value;

// ---------------------------------------------------------------------------------------------
// Binding functions
//
// A kit function is a FunctionObject whose native implementation parses the vectorcall
// arguments itself against the parameter types: positional and keyword arguments, defaults,
// *args and **kwargs, with the interpreter's own messages for a wrong call and the standard
// messages for a wrong kind. No overload resolution, no intermediate tuples.

namespace detail {

template <typename F>
struct fn_traits : fn_traits<decltype(&std::remove_reference_t<F>::operator())> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <typename T>
inline constexpr bool is_varargs_v = std::is_same_v<std::remove_cvref_t<T>, nb::args>;
template <typename T>
inline constexpr bool is_varkw_v = std::is_same_v<std::remove_cvref_t<T>, nb::kwargs>;

template <typename T>
struct is_pointer_and_handle : std::false_type {};
template <typename T>
struct is_pointer_and_handle<nb::pointer_and_handle<T>> : std::true_type {
    using type = T;
};

/// A nanobind instance made by `__new__` alone has no C++ object yet: refuse it.
inline void check_ready(PyObject *self, const std::string &name) {
    if (!nb::inst_ready(self))
        raise_type_error("'" + name + "' called on an uninitialised '" + py_type_name(self) +
                         "' object");
}

/// Turns the first argument of a method into its `self` parameter.
template <typename S>
S convert_self(PyObject *self, const std::string &name) {
    using T = std::remove_cvref_t<S>;
    if constexpr (std::is_same_v<T, nb::handle>) {
        return nb::handle(self);
    } else if constexpr (std::is_same_v<T, nb::object>) {
        return nb::borrow(self);
    } else if constexpr (is_pointer_and_handle<T>::value) {
        using C = typename is_pointer_and_handle<T>::type;
        if (!nb::isinstance<C>(self))
            raise_type_error("descriptor '" + name + "' doesn't apply to a '" + py_type_name(self) +
                             "' object");
        check_ready(self, name);
        return T{nb::inst_ptr<C>(self), self};
    } else if constexpr (std::is_pointer_v<T>) {
        using C = std::remove_pointer_t<T>;
        if (!nb::isinstance<C>(self))
            raise_type_error("descriptor '" + name + "' doesn't apply to a '" + py_type_name(self) +
                             "' object");
        check_ready(self, name);
        return nb::inst_ptr<C>(self);
    } else {
        static_assert(std::is_lvalue_reference_v<S>,
                      "self is nb::handle, nb::object, T&, T* or nb::pointer_and_handle<T>");
        if (!nb::isinstance<T>(self))
            raise_type_error("descriptor '" + name + "' doesn't apply to a '" + py_type_name(self) +
                             "' object");
        check_ready(self, name);
        return *nb::inst_ptr<T>(self);
    }
}

/// A function's result as a new reference.
template <typename R>
PyObject *convert_result(R &&value, PyObject *coroutine_name) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, Coro>) {
        return to_object(std::move(value), coroutine_name).release().ptr();
    } else if constexpr (std::is_base_of_v<nb::handle, T>) {
        if (!value.is_valid())
            raise_runtime_error("a kit function returned a null object");
        if constexpr (std::is_same_v<T, nb::handle>)
            return Py_NewRef(value.ptr());
        else
            return nb::object(std::forward<R>(value)).release().ptr();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return from_utf8(value).release().ptr();  // text made by utf8_text comes back whole
    } else {
        return nb::cast(std::forward<R>(value), nb::rv_policy::move).release().ptr();
    }
}

/// The interpreter's message for a wrong call, e.g. "h() missing 1 required positional
/// argument: 'qubit'".
[[noreturn]] void raise_missing_arguments(const std::string &fn,
                                          const std::vector<const char *> &names);

/// The Python type of a kit function's result, where its C++ type tells (for stubs); null
/// for an object of any type.
template <typename R>
constexpr const char *result_annotation() {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_void_v<T>)
        return "None";
    else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, nb::bool_>)
        return "bool";
    else if constexpr (std::is_integral_v<T> || std::is_same_v<T, nb::int_>)
        return "int";
    else if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, nb::float_>)
        return "float";
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, nb::str>)
        return "str";
    else if constexpr (std::is_same_v<T, nb::dict>)
        return "dict";
    else if constexpr (std::is_same_v<T, nb::list>)
        return "list";
    else if constexpr (std::is_same_v<T, nb::tuple>)
        return "tuple";
    else if constexpr (std::is_same_v<T, nb::bytes>)
        return "bytes";
    else
        return nullptr;
}

/// What a binding knows of its parameters, apart from their conversions: the matching of positional
/// and keyword arguments to parameters, the defaults and the messages of a wrong call, compiled
/// once for every kit function of a module rather than once per function.
struct ArgSpec {
    std::string name;                    ///< the qualified name that messages show
    PyObject **names = nullptr;          ///< interned parameter names, kept for the process
    PyObject **defaults = nullptr;       ///< defaults (null: required), kept for the process
    const char *const *shown = nullptr;  ///< texts a signature shows instead of a default's repr
    const char *const *types =
        nullptr;  ///< the Python types the parameters take (null: any), for stubs
    const bool *nullable = nullptr;      ///< whether a parameter also takes None
    const char *returns = nullptr;       ///< the Python type of the result, if the kit knows it
    PyObject *coroutine_name = nullptr;  ///< a coroutine function's qualname, for its coroutines
    size_t named = 0;
    bool method = false, has_varargs = false, has_varkw = false;

    /// Sorts the call's arguments into `slots` (one per named parameter, borrowed from the
    /// call or the defaults) and the extra positional and keyword arguments; raises the
    /// interpreter's TypeError for a wrong call.
    [[gnu::noinline]] void collect(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                   PyObject **slots, nb::object &extra_args,
                                   nb::object &extra_kwargs) const;

    /// `(a, b=1, *args, **kwargs)`, for the function's `__text_signature__`.
    [[gnu::noinline]] std::string signature() const;

    /// The known parameter and result types as a function's `__annotations__` ({"n": "int",
    /// "return": "float"}; texts, as under `from __future__ import annotations`); invalid when
    /// none is known.
    nb::object annotations() const;

    [[noreturn, gnu::noinline]] void raise_no_instance() const;
    /// The interpreter's TypeError for `given` positional arguments (self included) too many.
    [[noreturn, gnu::noinline]] void raise_too_many_positional(size_t given) const;

private:
    size_t find_name(PyObject *key) const;
};

template <bool Method, typename F>
class Binding {
    using Traits = fn_traits<std::decay_t<F>>;
    using Args = typename Traits::args;
    using Ret = typename Traits::ret;
    static constexpr size_t skip = Method ? 1 : 0;
    static constexpr size_t total = std::tuple_size_v<Args>;
    static_assert(!Method || total >= 1, "a method takes self first");
    static constexpr size_t nparams = total - skip;

    template <size_t I>
    using Param = std::remove_cvref_t<std::tuple_element_t<I + skip, Args>>;

    template <size_t... I>
    static constexpr size_t count_named(std::index_sequence<I...>) {
        return (size_t(is_param_v<Param<I>>) + ... + 0);
    }
    template <size_t... I>
    static constexpr bool any_varargs(std::index_sequence<I...>) {
        return (is_varargs_v<Param<I>> || ... || false);
    }
    template <size_t... I>
    static constexpr bool any_varkw(std::index_sequence<I...>) {
        return (is_varkw_v<Param<I>> || ... || false);
    }
    using Seq = std::make_index_sequence<nparams>;
    /// Named parameters come first; nb::args and nb::kwargs may close the list.
    static constexpr size_t named = count_named(Seq{});
    static constexpr bool has_varargs = any_varargs(Seq{});
    static constexpr bool has_varkw = any_varkw(Seq{});
    static_assert(named + has_varargs + has_varkw == nparams,
                  "parameters of kit functions are kit parameter types (kit::Int<\"name\">, "
                  "kit::Any<\"name\">, ...), then optionally nb::args and nb::kwargs");

    template <size_t... I>
    static constexpr bool params_are_ordered(std::index_sequence<I...>) {
        return ((is_param_v<Param<I>> == (I < named)) && ... && true);
    }
    static_assert(params_are_ordered(Seq{}), "nb::args and nb::kwargs close the parameter list");

    template <size_t... I>
    void init_names(std::index_sequence<I...>) {
        (init_name<I>(), ...);
    }
    /// Names and defaults of the named parameters (nb::args and nb::kwargs have neither).
    template <size_t I>
    void init_name() {
        if constexpr (I < named) {
            names_[I] = PyUnicode_InternFromString(Param<I>::name);
            if constexpr (requires { Param<I>::shown; })
                shown_[I] = Param<I>::shown;
            if constexpr (requires { Param<I>::annotation; }) {
                types_[I] = Param<I>::annotation;
                if constexpr (requires { Param<I>::nullable; })
                    nullable_[I] = Param<I>::nullable;
            }
            if constexpr (Param<I>::has_default)
                defaults_[I] = Param<I>::default_value().release().ptr();
        }
    }

public:
    explicit Binding(F &&f) : f_(std::forward<F>(f)) {
        spec_.names = names_;
        spec_.defaults = defaults_;
        spec_.shown = shown_;
        spec_.types = types_;
        spec_.nullable = nullable_;
        spec_.returns = result_annotation<Ret>();
        spec_.named = named;
        spec_.method = Method;
        spec_.has_varargs = has_varargs;
        spec_.has_varkw = has_varkw;
        init_names(Seq{});
    }

    ArgSpec &spec() { return spec_; }

    static PyObject *call(FunctionObject *fo, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
        auto *self = (Binding *) fo->data;
        try {
            return self->invoke(args, PyVectorcall_NARGS(nargsf), kwnames);
        } catch (ThreadExit &) {
            throw;  // the interpreter ends this thread: through the interpreter's frames, as for Python code
        } catch (...) {
            set_current_exception();
        }
        return nullptr;
    }

    static void destroy(void *p) { delete (Binding *) p; }

private:
    PyObject *invoke(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        PyObject *self = nullptr;
        if constexpr (Method) {
            if (nargs < 1)
                spec_.raise_no_instance();
            self = args[0];
            ++args;
            --nargs;
        }
        PyObject *slots[named > 0 ? named : 1] = {};
        nb::object extra_args, extra_kwargs;
        if (!kwnames && (size_t) nargs == named && !has_varargs) {
            // Every parameter given by position, the commonest call: nothing to match.
            for (size_t i = 0; i < named; ++i)
                slots[i] = args[i];
        } else {
            spec_.collect(args, nargs, kwnames, slots, extra_args, extra_kwargs);
        }
        return dispatch(self, slots, extra_args, extra_kwargs, Seq{});
    }

    template <size_t I>
    Param<I> convert(PyObject *const *slots, nb::object &extra_args, nb::object &extra_kwargs) {
        if constexpr (I < named) {
            return Param<I>::parse(slots[I]);
        } else if constexpr (is_varargs_v<Param<I>>) {
            if (!extra_args.is_valid())
                extra_args = nb::steal(check(PyTuple_New(0)));
            return nb::borrow<nb::args>(extra_args);
        } else {
            if (!extra_kwargs.is_valid())
                extra_kwargs = nb::steal(check(PyDict_New()));
            return nb::borrow<nb::kwargs>(extra_kwargs);
        }
    }

    template <size_t... I>
    PyObject *dispatch(PyObject *self, PyObject *const *slots, nb::object &extra_args,
                       nb::object &extra_kwargs, std::index_sequence<I...>) {
        // Braced initialisation converts the arguments in parameter order, all before the body.
        (void) slots;
        std::tuple<Param<I>...> params{convert<I>(slots, extra_args, extra_kwargs)...};
        auto run = [&]() -> decltype(auto) {
            if constexpr (Method) {
                using S = std::tuple_element_t<0, Args>;
                return f_(convert_self<S>(self, spec_.name), std::move(std::get<I>(params))...);
            } else {
                (void) self;
                return f_(std::move(std::get<I>(params))...);
            }
        };
        if constexpr (std::is_void_v<Ret>) {
            run();
            Py_RETURN_NONE;
        } else {
            static_assert(!std::is_reference_v<Ret>, "kit functions return values or objects");
            return convert_result(run(), spec_.coroutine_name);
        }
    }

    std::decay_t<F> f_;
    ArgSpec spec_;
    PyObject *names_[named > 0 ? named : 1] = {};     ///< interned, kept for the process
    PyObject *defaults_[named > 0 ? named : 1] = {};  ///< kept for the process
    const char *shown_[named > 0 ? named : 1] = {};   ///< none_shown_as texts
    const char *types_[named > 0 ? named : 1] = {};   ///< parameter annotations
    bool nullable_[named > 0 ? named : 1] = {};
};

/// Makes the function object of a binding (which it then owns) and sets what does not depend
/// on the parameter types: names, doc, text signature, abstract and coroutine markers. Shared
/// by every kit function, so that each one compiles only its own argument conversions.
nb::object make_function(const char *name, const std::string &qualname, const char *module,
                         ArgSpec &spec, NativeCall call, void *binding, void (*destroy)(void *),
                         bool bind, unsigned flags, const char *doc);

/// The qualname and module of a function named `name` in `scope`, a module or a class.
nb::object make_scoped_function(nb::handle scope, const char *name, ArgSpec &spec, NativeCall call,
                                void *binding, void (*destroy)(void *), bool bind, unsigned flags,
                                const char *doc);

}  // namespace detail

/// Flags of `def` and `method`.
enum Flags : unsigned {
    plain = 0,
    abstract = 1u << 0,   ///< an abstract operation (`abc.ABCMeta` refuses to instantiate)
    coroutine = 1u << 1,  ///< the function returns a coroutine; mark it for asyncio
};

/// Builds a function object from `f`; with `Method` its first parameter is `self` and the
/// function binds as a method. `qualname` names it in reprs and messages.
template <bool Method, typename F>
nb::object function(const char *name, const std::string &qualname, const char *module, F &&f,
                    unsigned flags = plain, const char *doc = nullptr) {
    using B = detail::Binding<Method, F>;
    auto *binding = new B(std::forward<F>(f));
    return detail::make_function(name, qualname, module, binding->spec(), &B::call, binding,
                                 &B::destroy, Method, flags, doc);
}

/// A function for `scope` (a module or a class) without setting it there: named
/// "<class qualname>.<name>" for a class, "<name>" for a module.
template <bool Method, typename F>
nb::object function(nb::handle scope, const char *name, F &&f, unsigned flags = plain,
                    const char *doc = nullptr) {
    using B = detail::Binding<Method, F>;
    auto *binding = new B(std::forward<F>(f));
    return detail::make_scoped_function(scope, name, binding->spec(), &B::call, binding,
                                        &B::destroy, Method, flags, doc);
}

/// Defines a module-level function.
template <typename F>
nb::object def(nb::handle module, const char *name, F &&f, unsigned flags = plain,
               const char *doc = nullptr) {
    nb::object fn = function<false>(module, name, std::forward<F>(f), flags, doc);
    nb::setattr(module, name, fn);
    return fn;
}

/// Defines a method on a class (a nanobind class or any Python class); `f` takes `self` first.
template <typename F>
nb::object method(nb::handle cls, const char *name, F &&f, unsigned flags = plain,
                  const char *doc = nullptr) {
    nb::object fn = function<true>(cls, name, std::forward<F>(f), flags, doc);
    nb::setattr(cls, name, fn);
    return fn;
}

}  // namespace lumenor::kit

namespace nanobind::detail {

/// Kit parameter types also work in nanobind's own bindings (constructors of nanobind
/// classes): the conversion raises the standard TypeError itself.
template <typename T>
struct type_caster<T, enable_if_t<lumenor::kit::is_param_v<T>>> {
    NB_TYPE_CASTER(T, const_name("object"))

    bool from_python(handle src, uint8_t, cleanup_list *) {
        value = T::parse(src);
        return true;
    }
    static handle from_cpp(const T &, rv_policy, cleanup_list *) noexcept {
        return none().release();
    }
};

}  // namespace nanobind::detail
