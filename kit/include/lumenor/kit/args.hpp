// Argument checks with the standard message, declared once in a function's parameter list.
//
//     kit::method(cls, "rx", [](Builder &self, kit::Int<"qubit"> qubit, kit::Float<"angle"> angle) {...});
//
// Each parameter type names its argument, its kind and its default; `kit::def` and
// `kit::method` derive the keyword names and defaults from them, and the conversion runs in
// parameter order before the body, so a bad argument raises before any state changes.
#pragma once

#include "lumenor/kit/coroutine.hpp"
#include "lumenor/kit/fixed_string.hpp"
#include "lumenor/kit/function.hpp"
#include "lumenor/kit/python.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace lumenor::kit {

/// "Argument '{name}' has incorrect type (expected {expected}, got {given})" as a TypeError.
[[noreturn]] inline void raise_argument_type(const char *name, const char *expected,
                                             nb::handle given) {
    raise_type_error("Argument '" + std::string(name) + "' has incorrect type (expected " +
                     expected + ", got " + py_type_name(given) + ")");
}

namespace convert {

/// An integer argument: an int unchanged, True as 1, any other real number truncated toward
/// zero (NaN raises ValueError, an infinity OverflowError, as `int()` does).
inline nb::object integer(nb::handle value, const char *name) {
    PyObject *o = value.ptr();
    if (PyLong_CheckExact(o))
        return nb::borrow(o);
    if (PyLong_Check(o))
        return nb::steal(check(PyNumber_Long(o)));
    if (PyFloat_Check(o))
        return nb::steal(check(PyLong_FromDouble(PyFloat_AS_DOUBLE(o))));
    PyNumberMethods *number = Py_TYPE(o)->tp_as_number;
    if (number && !PyComplex_Check(o)) {
        if (number->nb_index || number->nb_int)
            return nb::steal(check(PyNumber_Long(o)));
        if (number->nb_float) {
            double d = PyFloat_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred())
                raise_current();
            return nb::steal(check(PyLong_FromDouble(d)));
        }
    }
    raise_argument_type(name, "int", value);
}

/// The value of an int object as int64; OverflowError when it does not fit.
inline int64_t int64(nb::handle integer_object) {
    long long v = PyLong_AsLongLong(integer_object.ptr());
    if (v == -1 && PyErr_Occurred())
        raise_current();
    return v;
}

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

} // namespace convert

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

namespace detail {

template <auto D>
inline constexpr bool is_required_v = std::is_same_v<std::remove_cv_t<decltype(D)>, required_t>;
template <auto D>
inline constexpr bool is_none_v = std::is_same_v<std::remove_cv_t<decltype(D)>, none_t>;

template <typename T>
struct is_fixed_string : std::false_type {};
template <std::size_t N>
struct is_fixed_string<fixed_string<N>> : std::true_type {};

template <auto D>
nb::object default_object() {
    using T = std::remove_cv_t<decltype(D)>;
    if constexpr (is_none_v<D>)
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
    static constexpr bool has_default = !is_required_v<Default>;
    static constexpr bool nullable = is_none_v<Default>;

    static auto annotation() {
        if constexpr (has_default)
            return nb::arg(name).none() = default_object<Default>();
        else
            return nb::arg(name).none();
    }
};

} // namespace detail

/// Integer argument. `value` is its int64 value (OverflowError when read if it does not
/// fit); `object` the converted Python int (None when allowed and given).
template <fixed_string Name, auto Default = required>
struct Int : detail::param<Name, Default> {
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
    operator int64_t() const { return value(); }
};

/// Float argument (None when allowed: `is_none()`).
template <fixed_string Name, auto Default = required>
struct Float : detail::param<Name, Default> {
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
template <fixed_string Name, auto Default, typename Object, PyTypeObject *Type, fixed_string Expected>
struct Exact : detail::param<Name, Default> {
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
    static Str parse(nb::handle v) { return {Exact<Name, Default, nb::str, &PyUnicode_Type, "str">::parse(v)}; }
    std::string value() const { return nb::cast<std::string>(this->object); }
};
template <fixed_string Name, auto Default = required>
struct Dict : Exact<Name, Default, nb::dict, &PyDict_Type, "dict"> {
    static Dict parse(nb::handle v) { return {Exact<Name, Default, nb::dict, &PyDict_Type, "dict">::parse(v)}; }
};
template <fixed_string Name, auto Default = required>
struct List : Exact<Name, Default, nb::list, &PyList_Type, "list"> {
    static List parse(nb::handle v) { return {Exact<Name, Default, nb::list, &PyList_Type, "list">::parse(v)}; }
};
template <fixed_string Name, auto Default = required>
struct Set : Exact<Name, Default, nb::set, &PySet_Type, "set"> {
    static Set parse(nb::handle v) { return {Exact<Name, Default, nb::set, &PySet_Type, "set">::parse(v)}; }
};

/// A truth-valued argument: any object, read by its truth value.
template <fixed_string Name, auto Default = required>
struct Bool : detail::param<Name, Default> {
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

namespace detail {

template <typename F>
struct fn_traits : fn_traits<decltype(&std::remove_reference_t<F>::operator())> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <typename P>
auto annotation() {
    using T = std::remove_cvref_t<P>;
    if constexpr (is_param_v<T>)
        return T::annotation();
    else if constexpr (std::is_same_v<T, nb::args>)
        return nb::arg("args");
    else if constexpr (std::is_same_v<T, nb::kwargs>)
        return nb::arg("kwargs");
    else
        static_assert(!sizeof(T), "parameters of kit functions are kit parameter types "
                                  "(kit::Int<\"name\">, kit::Any<\"name\">, ...), nb::args or nb::kwargs");
}

/// nanobind sets a function with a scope on that scope itself; functions for a class that
/// does not exist yet (ClassBuilder) are made without one.
template <bool Method, typename F, std::size_t... I>
nb::object make_cpp_function(nb::handle scope, const char *name, F &&f, const char *doc,
                             std::index_sequence<I...>) {
    using args = typename fn_traits<std::decay_t<F>>::args;
    constexpr std::size_t skip = Method ? 1 : 0;
    const char *text = doc ? doc : "";
    if constexpr (Method) {
        if (scope.is_valid())
            return nb::cpp_function(std::forward<F>(f), nb::scope(scope), nb::name(name),
                                    nb::is_method(), text,
                                    annotation<std::tuple_element_t<I + skip, args>>()...);
        return nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(), text,
                                annotation<std::tuple_element_t<I + skip, args>>()...);
    } else {
        if (scope.is_valid())
            return nb::cpp_function(std::forward<F>(f), nb::scope(scope), nb::name(name), text,
                                    annotation<std::tuple_element_t<I + skip, args>>()...);
        return nb::cpp_function(std::forward<F>(f), nb::name(name), text,
                                annotation<std::tuple_element_t<I + skip, args>>()...);
    }
}

} // namespace detail

/// Flags of `def` and `method`.
enum Flags : unsigned {
    plain = 0,
    abstract = 1u << 0,   ///< an abstract operation (`abc.ABCMeta` refuses to instantiate)
    coroutine = 1u << 1,  ///< the function returns a coroutine; mark it for asyncio
};

/// Builds a function object from `f`; with `Method` its first parameter is `self`.
template <bool Method, typename F>
nb::object function(nb::handle scope, const char *name, F &&f, unsigned flags = plain,
                    const char *doc = nullptr) {
    using args = typename detail::fn_traits<std::decay_t<F>>::args;
    constexpr std::size_t n = std::tuple_size_v<args> - (Method ? 1 : 0);
    nb::object fn = detail::make_cpp_function<Method>(scope, name, std::forward<F>(f), doc,
                                                      std::make_index_sequence<n>{});
    if (flags & (abstract | coroutine)) {
        fn = wrap_function(fn, Method);
        if (flags & abstract)
            mark_abstract(fn);
        if (flags & coroutine) {
            mark_coroutine_function(fn);
            ((FunctionObject *) fn.ptr())->on_result = detail::name_coroutine;
        }
    }
    return fn;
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

} // namespace lumenor::kit

namespace nanobind::detail {

template <typename T>
struct type_caster<T, enable_if_t<lumenor::kit::is_param_v<T>>> {
    NB_TYPE_CASTER(T, const_name("object"))

    bool from_python(handle src, uint8_t, cleanup_list *) {
        value = T::parse(src);  // raises the argument's TypeError itself
        return true;
    }
    static handle from_cpp(const T &, rv_policy, cleanup_list *) noexcept {
        return none().release();
    }
};

} // namespace nanobind::detail
