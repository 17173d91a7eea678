// The module entry point, the module's logger and optional-package probes.
#pragma once

#include "lumenor/kit/args.hpp"
#include "lumenor/kit/classes.hpp"
#include "lumenor/kit/python.hpp"

#include <string>
#include <utility>

namespace lumenor::kit {

namespace detail {
/// Run by every module's entry: makes the flag that tells native threads the interpreter's exit
/// has begun, where the interpreter has no public read of it (threads.hpp).
void watch_exit();

inline PyObject *&this_module_slot() {
    static PyObject *module = nullptr;
    return module;
}
}  // namespace detail

/// The module being built (borrowed; modules stay loaded for the life of the process).
inline nb::handle this_module() { return detail::this_module_slot(); }

namespace detail {
/// Defined by LUMENOR_MODULE in the module's own translation unit, so that this header names
/// no module and compiles once into the precompiled header that every module shares.
extern const char module_path_text[];
}  // namespace detail

/// The module's import path, e.g. "lumenor.backends.korvain".
inline constexpr const char *module_path = detail::module_path_text;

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

    bool enabled(int level);

    void log(int level, const std::string &message);

    /// Logs a Python text as it is (any text, lone surrogates of undecodable file names included).
    void log(int level, nb::handle message);

    template <typename... Args>
    void debug(const char *spec, Args &&...args) {
        emit(debug_level, spec, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(const char *spec, Args &&...args) {
        emit(info_level, spec, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(const char *spec, Args &&...args) {
        emit(warning_level, spec, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(const char *spec, Args &&...args) {
        emit(error_level, spec, std::forward<Args>(args)...);
    }

private:
    template <typename... Args>
    void emit(int level, const char *spec, Args &&...args) {
        if (!enabled(level))
            return;
        if constexpr (sizeof...(Args) == 0)
            log(level, spec);
        else
            log(level, nb::handle(nb::str(spec).attr("format")(
                           detail::text_arg(std::forward<Args>(args))...)));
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
bool probe(const char *flag, const char *package);

/// Sets the module flag `flag` from whether `package` is installed, without importing it, for
/// a module that imports the package only when a function first needs it (so that loading the
/// module stays fast). Installed means held in sys.modules (None there, which makes an import
/// fail, is missing) or found by `importlib.util.find_spec`; a finder's ImportError means
/// missing, other errors of a broken install propagate. A dotted name imports its parents, as
/// find_spec does. Unlike `probe`, a package that is found but fails to import reads present:
/// its error comes at the first import.
bool probe_installed(const char *flag, const char *package);

/// Reads a module flag at call time, so that tests can patch it.
bool flag(const char *name);

// ---------------------------------------------------------------------------------------------
// Defaults that follow a module attribute

namespace detail {
/// A marker whose repr is `attr`, so that a text signature names the module attribute that
/// stands in for an omitted argument.
nb::object module_default_marker(const char *attr);
}  // namespace detail

/// A text argument whose default is this module's attribute `Attr`, read at each call (tests
/// and callers repoint it): `kit::StrFromModule<"base_url", "DEFAULT_BASE_URL">`. Anything
/// given must be exactly text; the attribute must hold text too.
template <fixed_string Name, fixed_string Attr>
struct StrFromModule {
    static constexpr const char *name = Name.c_str();
    static constexpr const char *annotation = "str";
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
        p.object = v.ptr() == marker().ptr() ? nb::object(this_module().attr(Attr.c_str()))
                                             : nb::borrow(v);
        convert::exact(p.object, &PyUnicode_Type, "str", name);
        return p;
    }
    bool is_none() const { return false; }
    std::string value() const { return utf8_strict(object); }
};

// ---------------------------------------------------------------------------------------------
// A framework missing at load

namespace detail {

/// The optional packages a module may need at load: import name, distribution name, and the
/// extra of lumenor that brings it (pyproject.toml).
struct OptionalPackage {
    const char *module, *pip, *extra;
};
inline constexpr OptionalPackage optional_packages[] = {
    {"torch", "torch", "torch"},
    {"tensorflow", "tensorflow", "tensorflow"},
    {"keras", "keras", "tensorflow"},
    {"cirq", "cirq-core", "quantum"},
    {"cirq_ionq", "cirq-ionq", "quantum"},
    {"qiskit", "qiskit", "quantum"},
    {"qiskit_ionq", "qiskit-ionq", "quantum"},
    {"qsimcirq", "qsimcirq", "quantum"},
    {"pennylane", "pennylane", "quantum"},
    {"pennylane_lightning", "pennylane-lightning", "quantum"},
    {"aiohttp", "aiohttp", "http"},
    {"requests", "requests", "http"},
    {"pandas", "pandas", "storage"},
    {"pyarrow", "pyarrow", "storage"},
    {"zarr", "zarr", "storage"},
    {"numcodecs", "numcodecs", "storage"},
    {"h5py", "h5py", "data"},
    {"PIL", "pillow", "data"},
    {"datasets", "datasets", "data"},
    {"albumentations", "albumentations", "data"},
    {"mlflow", "mlflow", "tracking"},
    {"wandb", "wandb", "tracking"},
    {"psutil", "psutil", "tracking"},
    {"tensorboard", "tensorboard", "tracking"},
    {"optuna", "optuna", "tuning"},
    {"bayes_opt", "bayesian-optimization", "tuning"},
    {"cmaes", "cmaes", "tuning"},
    {"plotly", "plotly", "tuning"},
    {"kaleido", "kaleido", "tuning"},
};

/// When `error` (raised while the module loads) says that one of the optional packages is
/// missing, replaces it by a ModuleNotFoundError that names the package and its extra, with
/// `name` set to the missing package and the original error as its cause. Returns whether it did.
bool name_missing_package(const nb::python_error &error, const char *module);

// ---------------------------------------------------------------------------------------------
// Signatures of native classes

/// A class attribute `__signature__` that answers for its own class only: a subclass, which
/// may have a constructor of its own, and an instance (whose signature is its `__call__`'s)
/// read None, and inspect looks further as it would without it.
nb::object own_signature(nb::handle cls, nb::handle signature);

/// The inspect.Signature (without `self`) of a nanobind constructor of one overload, read from
/// its `__nb_signature__` text ("def __init__(self, a: object, b: object = \\0) -> None" and
/// the default values); none when it has several overloads or cannot be read.
nb::object constructor_signature(nb::handle init);

/// Gives every nanobind class of `module` a `__signature__` from its constructor, so that
/// inspect.signature, help() and notebooks show its parameters and defaults (classes made by
/// ClassBuilder and records carry theirs on `__init__`).
void sign_native_classes(nb::handle module);

}  // namespace detail

}  // namespace lumenor::kit
