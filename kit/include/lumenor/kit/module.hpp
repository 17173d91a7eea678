// The module entry point, the module's logger and optional-package probes.
#pragma once

#include "lumenor/kit/args.hpp"
#include "lumenor/kit/python.hpp"

#include <string>
#include <utility>

#if !defined(LUMENOR_MODULE_NAME) || !defined(LUMENOR_MODULE_PATH)
#error "build extension modules with lumenor_add_module(), which names the module"
#endif

namespace lumenor::kit {

namespace detail {
inline PyObject *&this_module_slot() {
    static PyObject *module = nullptr;
    return module;
}
} // namespace detail

/// The module being built (borrowed; modules stay loaded for the life of the process).
inline nb::handle this_module() { return detail::this_module_slot(); }

/// The module's import path, e.g. "lumenor.backends.korvain".
inline constexpr const char *module_path = LUMENOR_MODULE_PATH;

// ---------------------------------------------------------------------------------------------
// Logging

/// A `logging.getLogger(name)` handle. Messages are formatted (by the interpreter) only when
/// the level is enabled; without arguments the text is passed on as it is.
class Logger {
public:
    enum Level { debug_level = 10, info_level = 20, warning_level = 30, error_level = 40 };

    explicit Logger(const char *name) : name_(name) {}

    nb::handle handle() {
        if (!logger_)
            logger_ = import_cached("logging", "getLogger")(name_).release().ptr();
        return logger_;
    }

    bool enabled(int level) {
        nb::object lv = nb::int_(level);
        PyObject *args[2] = {handle().ptr(), lv.ptr()};
        nb::object r = nb::steal(check(PyObject_VectorcallMethod(
            LUMENOR_INTERN("isEnabledFor"), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
        return check(PyObject_IsTrue(r.ptr())) == 1;
    }

    void log(int level, const std::string &message) {
        handle().attr("log")(level, from_utf8(message));
    }

    /// Logs a Python text as it is (any text, lone surrogates of undecodable file names included).
    void log(int level, nb::handle message) { handle().attr("log")(level, message); }

    template <typename... Args>
    void debug(const char *spec, Args &&...args) { emit(debug_level, spec, std::forward<Args>(args)...); }
    template <typename... Args>
    void info(const char *spec, Args &&...args) { emit(info_level, spec, std::forward<Args>(args)...); }
    template <typename... Args>
    void warning(const char *spec, Args &&...args) { emit(warning_level, spec, std::forward<Args>(args)...); }
    template <typename... Args>
    void error(const char *spec, Args &&...args) { emit(error_level, spec, std::forward<Args>(args)...); }

private:
    template <typename... Args>
    void emit(int level, const char *spec, Args &&...args) {
        if (!enabled(level))
            return;
        if constexpr (sizeof...(Args) == 0)
            log(level, spec);
        else
            log(level, nb::handle(nb::str(spec).attr("format")(detail::text_arg(std::forward<Args>(args))...)));
    }

    const char *name_;
    PyObject *logger_ = nullptr;
};

/// This module's logger, named by its import path.
inline Logger &logger() {
    static Logger instance(module_path);
    return instance;
}

// ---------------------------------------------------------------------------------------------
// Optional packages

/// Sets the module flag `flag` (e.g. "HAS_CIRQ") from whether importing `package` raises
/// ImportError; other errors of a broken install propagate.
inline bool probe(const char *flag, const char *package) {
    bool present = true;
    try {
        nb::module_::import_(package);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        present = false;
    }
    nb::setattr(this_module(), flag, nb::bool_(present));
    return present;
}

/// Reads a module flag at call time, so that tests can patch it.
inline bool flag(const char *name) {
    return check(PyObject_IsTrue(this_module().attr(name).ptr())) == 1;
}

// ---------------------------------------------------------------------------------------------
// Defaults that follow a module attribute

namespace detail {
/// A marker whose repr is `attr`, so that a text signature names the module attribute that
/// stands in for an omitted argument.
inline nb::object module_default_marker(const char *attr) {
    nb::dict ns;
    ns["__slots__"] = nb::tuple();
    std::string text = attr;
    ns["__repr__"] = nb::cpp_function([text](nb::handle) { return text; }, nb::is_method());
    nb::object cls = import_cached("builtins", "type")("module_default", nb::tuple(), ns);
    return cls();
}
} // namespace detail

/// A text argument whose default is this module's attribute `Attr`, read at each call (tests
/// and callers repoint it): `kit::StrFromModule<"base_url", "DEFAULT_BASE_URL">`. Anything
/// given must be exactly text; the attribute must hold text too.
template <fixed_string Name, fixed_string Attr>
struct StrFromModule {
    static constexpr const char *name = Name.c_str();
    static constexpr bool has_default = true;
    static constexpr bool nullable = false;
    nb::object object;

    static nb::handle marker() {
        static PyObject *m = detail::module_default_marker(Attr.c_str()).release().ptr();
        return m;
    }
    static nb::object default_value() { return nb::borrow(marker()); }
    static StrFromModule parse(nb::handle v) {
        StrFromModule p;
        p.object = v.ptr() == marker().ptr() ? nb::object(this_module().attr(Attr.c_str())) : nb::borrow(v);
        convert::exact(p.object, &PyUnicode_Type, "str", name);
        return p;
    }
    bool is_none() const { return false; }
    std::string value() const { return utf8_strict(object); }
};

} // namespace lumenor::kit

/// The body of an extension module: `LUMENOR_MODULE(m) { ... kit calls on m ... }`.
#define LUMENOR_MODULE(m)                                                                         \
    static void lumenor_module_body_(::nanobind::module_ &m);                                     \
    NB_MODULE(LUMENOR_MODULE_NAME, lumenor_module_) {                                             \
        ::lumenor::kit::detail::this_module_slot() = lumenor_module_.ptr();                       \
        lumenor_module_.attr("logger") = ::lumenor::kit::logger().handle();                      \
        lumenor_module_body_(lumenor_module_);                                                    \
    }                                                                                             \
    static void lumenor_module_body_(::nanobind::module_ &m)
