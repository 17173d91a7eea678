// The module entry point, the module's logger and optional-package probes.
#pragma once

#include "lumenor/kit/args.hpp"
#include "lumenor/kit/classes.hpp"
#include "lumenor/kit/python.hpp"

#include <string>
#include <utility>

namespace lumenor::kit {

namespace detail {
inline PyObject *&this_module_slot() {
    static PyObject *module = nullptr;
    return module;
}
} // namespace detail

/// The module being built (borrowed; modules stay loaded for the life of the process).
inline nb::handle this_module() { return detail::this_module_slot(); }

namespace detail {
/// Defined by LUMENOR_MODULE in the module's own translation unit, so that this header names
/// no module and compiles once into the precompiled header that every module shares.
extern const char module_path_text[];
} // namespace detail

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
inline bool name_missing_package(const nb::python_error &error, const char *module) {
    if (!error.matches(PyExc_ImportError))
        return false;
    PyObject *name = PyObject_GetAttrString(error.value().ptr(), "name");
    if (!name) {
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(name);
    if (!PyUnicode_Check(name))
        return false;
    const char *text = PyUnicode_AsUTF8(name);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    std::string top(text);
    top = top.substr(0, top.find('.'));
    for (const OptionalPackage &p : optional_packages) {
        if (top != p.module)
            continue;
        std::string message = std::string(module) + " needs " + p.pip + " (no module named '" + p.module +
                              "'). Install it with: pip install 'lumenor[" + p.extra + "]'";
        PyObject *cls = PyExc_ModuleNotFoundError;
        PyObject *msg = PyUnicode_FromString(message.c_str());
        if (!msg)
            return false;
        PyObject *args = PyTuple_Pack(1, msg);
        Py_DECREF(msg);
        if (!args)
            return false;
        PyObject *kwargs = Py_BuildValue("{s:s}", "name", p.module);
        PyObject *exc = kwargs ? PyObject_Call(cls, args, kwargs) : nullptr;
        Py_DECREF(args);
        Py_XDECREF(kwargs);
        if (!exc) {
            PyErr_Clear();
            return false;
        }
        PyException_SetCause(exc, Py_NewRef(error.value().ptr()));
        PyException_SetContext(exc, Py_NewRef(error.value().ptr()));
        restore_exception(exc);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Signatures of native classes

/// A class attribute `__signature__` that answers for its own class only: a subclass, which
/// may have a constructor of its own, and an instance (whose signature is its `__call__`'s)
/// read None, and inspect looks further as it would without it.
inline nb::object own_signature(nb::handle cls, nb::handle signature) {
    static PyObject *type = [] {
        nb::dict ns;
        ns["__slots__"] = nb::make_tuple("owner", "signature");
        ns["__module__"] = nb::str("lumenor");
        ns["__get__"] = function<true>("__get__", "class_signature.__get__", "lumenor",
                                       [](nb::handle self, Any<"instance"> instance, Any<"owner", none> owner) -> nb::object {
                                           if (instance.is_none() && owner.object.is(self.attr("owner")))
                                               return self.attr("signature");
                                           return nb::none();
                                       });
        return import_cached("builtins", "type")("class_signature", nb::tuple(), ns).release().ptr();
    }();
    nb::object d = nb::handle(type)();
    d.attr("owner") = cls;
    d.attr("signature") = signature;
    return d;
}

/// The inspect.Signature (without `self`) of a nanobind constructor of one overload, read from
/// its `__nb_signature__` text ("def __init__(self, a: object, b: object = \\0) -> None" and
/// the default values); none when it has several overloads or cannot be read.
inline nb::object constructor_signature(nb::handle init) {
    PyObject *raw = PyObject_GetAttrString(init.ptr(), "__nb_signature__");
    if (!raw) {
        PyErr_Clear();
        return nb::none();
    }
    nb::object overloads = nb::steal(raw);
    if (!PyTuple_Check(raw) || PyTuple_GET_SIZE(raw) != 1)
        return nb::none();
    nb::object entry = nb::borrow(PyTuple_GET_ITEM(raw, 0));
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) < 3 || !PyUnicode_Check(PyTuple_GET_ITEM(entry.ptr(), 0)))
        return nb::none();
    nb::object text = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
    nb::object defaults = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 2));
    nb::handle re = import_cached("re");
    // Default \N becomes the name _nb_default_N, which the parse below maps back.
    text = re.attr("sub")(R"(\\(\d+))", "_nb_default_\\1", text);
    nb::handle ast = import_cached("ast");
    nb::object fn = ast.attr("parse")(nb::str("{}: pass").format(text)).attr("body")[nb::int_(0)];
    nb::object a = fn.attr("args");
    nb::handle parameter = import_cached("inspect", "Parameter");
    nb::object empty = parameter.attr("empty");
    auto value_of = [&](nb::handle node) -> nb::object {
        if (node.is_none())
            return empty;
        if (nb::isinstance(node, ast.attr("Name"))) {
            std::string id = nb::cast<std::string>(node.attr("id"));
            if (id.rfind("_nb_default_", 0) == 0 && PyTuple_Check(defaults.ptr())) {
                Py_ssize_t i = std::stoll(id.substr(12));
                if (i >= 0 && i < PyTuple_GET_SIZE(defaults.ptr()))
                    return nb::borrow(PyTuple_GET_ITEM(defaults.ptr(), i));
            }
        }
        return ast.attr("literal_eval")(node);
    };
    nb::list params;
    nb::list positional = nb::list(a.attr("posonlyargs"));
    Py_ssize_t n_posonly = (Py_ssize_t) nb::len(positional);
    for (nb::handle arg : a.attr("args"))
        positional.append(arg);
    nb::list pos_defaults = nb::list(a.attr("defaults"));
    Py_ssize_t first_default = (Py_ssize_t) nb::len(positional) - (Py_ssize_t) nb::len(pos_defaults);
    for (Py_ssize_t i = 1; i < (Py_ssize_t) nb::len(positional); ++i) {  // 0 is self
        nb::object kind = parameter.attr(i < n_posonly ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD");
        nb::object dflt = i >= first_default ? value_of(pos_defaults[(size_t) (i - first_default)]) : empty;
        params.append(parameter(positional[(size_t) i].attr("arg"), kind, "default"_a = dflt));
    }
    if (!a.attr("vararg").is_none())
        params.append(parameter(a.attr("vararg").attr("arg"), parameter.attr("VAR_POSITIONAL")));
    nb::list kw_defaults = nb::list(a.attr("kw_defaults"));
    Py_ssize_t k = 0;
    for (nb::handle arg : a.attr("kwonlyargs"))
        params.append(parameter(arg.attr("arg"), parameter.attr("KEYWORD_ONLY"),
                                "default"_a = value_of(kw_defaults[(size_t) k++])));
    if (!a.attr("kwarg").is_none())
        params.append(parameter(a.attr("kwarg").attr("arg"), parameter.attr("VAR_KEYWORD")));
    return import_cached("inspect", "Signature")(params);
}

/// Gives every nanobind class of `module` a `__signature__` from its constructor, so that
/// inspect.signature, help() and notebooks show its parameters and defaults (classes made by
/// ClassBuilder and records carry theirs on `__init__`).
inline void sign_native_classes(nb::handle module) {
    nb::object items = nb::steal(check(PyDict_Items(PyModule_GetDict(module.ptr()))));
    nb::object name = module.attr("__name__");
    for (nb::handle item : items) {
        nb::handle cls = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyType_Check(cls.ptr()))
            continue;
        PyObject *dict = ((PyTypeObject *) cls.ptr())->tp_dict;
        nb::object init = nb::borrow(PyDict_GetItemWithError(dict, LUMENOR_INTERN("__init__")));
        if (!init.is_valid()) {
            if (PyErr_Occurred())
                raise_current();
            continue;
        }
        if (PyDict_Contains(dict, LUMENOR_INTERN("__signature__")) != 0)
            continue;
        nb::object owner = nb::steal(PyObject_GetAttrString(cls.ptr(), "__module__"));
        if (!owner.is_valid()) {
            PyErr_Clear();
            continue;
        }
        if (!owner.equal(name) || !nb::hasattr(init, "__nb_signature__"))
            continue;
        nb::object signature;
        try {
            signature = constructor_signature(init);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e))
                throw;
            continue;  // a text that does not parse: the class keeps no signature
        }
        if (!signature.is_none())
            check(PyObject_SetAttr(cls.ptr(), LUMENOR_INTERN("__signature__"), own_signature(cls, signature).ptr()));
    }
}

} // namespace detail

} // namespace lumenor::kit
