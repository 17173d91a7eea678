// The module logger, optional-package probes, the error of a package missing at load and the
// signatures of native classes.
#include "lumenor/kit/module.hpp"
#include "lumenor/kit/args.hpp"
#include "lumenor/kit/classes.hpp"
#include "lumenor/kit/interpreter.hpp"

namespace lumenor::kit {

namespace {

/// Whether `attempt` succeeds: false when it raises ImportError; any other error passes through.
template <typename F>
bool unless_import_error(F &&attempt) {
    try {
        return attempt();
    } catch (nb::python_error &e) {
        // ModuleNotFoundError derives from ImportError, so a package that is not installed and one
        // whose own import fails this way both give false.
        if (!e.matches(PyExc_ImportError))
            throw;
        return false;
    }
}

// Stores the answer on the module and hands it back, so that a probe can record and return it in
// one step. When the probe throws, this is not reached and the flag is left as it was.
bool set_flag(const char *flag, bool present) {
    nb::setattr(this_module(), flag, nb::bool_(present));
    return present;
}

}  // namespace

// Really imports the package, so its top-level code runs and a package that is installed but fails
// with ImportError counts as absent. probe_installed asks without that import.
bool probe(const char *flag, const char *package) {
    return set_flag(flag, unless_import_error([&] {
                        nb::module_::import_(package);
                        return true;
                    }));
}

// Looks among the loaded modules first and otherwise asks importlib for a spec, which finds a
// top-level package without running it. For a dotted name, find_spec imports the parent packages.
bool probe_installed(const char *flag, const char *package) {
    nb::str name(package);
    PyObject *loaded = PyImport_GetModule(name.ptr());
    if (loaded) {
        // None in sys.modules is Python's way of blocking an import, so such an entry counts as
        // absent.
        const bool present = loaded != Py_None;
        Py_DECREF(loaded);
        return set_flag(flag, present);
    }
    // A null without an error just means that the module is not loaded yet.
    if (PyErr_Occurred())
        raise_current();
    return set_flag(flag, unless_import_error([&] {
                        return !import_cached("importlib.util", "find_spec")(name).is_none();
                    }));
}

// Reads the module attribute afresh on each call, so a value assigned from Python after the probe
// is what counts.
bool flag(const char *name) { return check(PyObject_IsTrue(this_module().attr(name).ptr())) == 1; }

namespace detail {

// Builds a new class with a single instance whose repr is the given text, so a signature that
// shows this default prints the name instead of an object address. Two calls with the same text
// still give distinct objects.
nb::object module_default_marker(const char *attr) {
    nb::dict ns;
    ns["__slots__"] = nb::tuple();
    std::string text = attr;
    ns["__repr__"] = nb::cpp_function([text](nb::handle) { return text; }, nb::is_method());
    nb::object cls = import_cached("builtins", "type")("module_default", nb::tuple(), ns);
    return cls();
}

// Replaces the import error of a known optional package with one that says how to install it. True
// means that the new exception is set as the current Python error, not thrown; an error that is
// not an ImportError, or names no listed package, gives false.
bool name_missing_package(const nb::python_error &error, const char *module) {
    if (!error.matches(PyExc_ImportError))
        return false;
    PyObject *name = PyObject_GetAttrString(error.value().ptr(), "name");
    if (!name) {
        PyErr_Clear();
        return false;
    }
    // Owns the reference for the rest of the function; the UTF-8 text read below belongs to this
    // string.
    nb::object held = nb::steal(name);
    // The name is None when the ImportError was raised without one.
    if (!PyUnicode_Check(name))
        return false;
    const char *text = PyUnicode_AsUTF8(name);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    std::string top(text);
    // Only the top-level package is compared: "a.b.c" gives "a", and a name without a dot is kept
    // whole because find returns npos.
    top = top.substr(0, top.find('.'));
    for (const OptionalPackage &p : optional_packages) {
        if (top != p.module)
            continue;
        std::string message = std::string(module) + " needs " + p.pip + " (no module named '" +
                              p.module + "'). Install it with: pip install 'lumenor[" + p.extra +
                              "]'";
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
        // Both setters take over a reference, so each one gets its own.
        PyException_SetCause(exc, Py_NewRef(error.value().ptr()));
        PyException_SetContext(exc, Py_NewRef(error.value().ptr()));
        restore_exception(exc);
        return true;
    }
    return false;
}

// Wraps the signature in a descriptor that answers only for the class itself. A plain
// __signature__ attribute would be inherited, and inspect would show the base's constructor for a
// subclass with its own __init__; for a subclass the descriptor gives None, which inspect treats
// as no signature.
nb::object own_signature(nb::handle cls, nb::handle signature) {
    // The descriptor class is made at the first call and its reference is released into this
    // static, so it lives as long as the process.
    static PyObject *type = [] {
        nb::dict ns;
        ns["__slots__"] = nb::make_tuple("owner", "signature");
        ns["__module__"] = nb::str("lumenor");
        ns["__get__"] = function<true>(
            "__get__", "class_signature.__get__", "lumenor",
            [](nb::handle self, Any<"instance"> instance, Any<"owner", none> owner) -> nb::object {
                // An access through an instance, or through a class other than the stored owner,
                // falls to None below.
                if (instance.is_none() && owner.object.is(self.attr("owner")))
                    return self.attr("signature");
                return nb::none();
            });
        return import_cached("builtins", "type")("class_signature", nb::tuple(), ns)
            .release()
            .ptr();
    }();
    nb::object d = nb::handle(type)();
    d.attr("owner") = cls;
    d.attr("signature") = signature;
    return d;
}

// Rebuilds an inspect.Signature from nanobind's signature text by parsing it as a Python function.
// None is returned for an __init__ without that data, with several overloads or of an unexpected
// shape; a text that does not parse throws. Annotations are not carried over.
nb::object constructor_signature(nb::handle init) {
    PyObject *raw = PyObject_GetAttrString(init.ptr(), "__nb_signature__");
    if (!raw) {
        PyErr_Clear();
        return nb::none();
    }
    nb::object overloads = nb::steal(raw);
    if (!PyTuple_Check(raw) || PyTuple_GET_SIZE(raw) != 1)
        return nb::none();
    nb::object entry = nb::borrow(PyTuple_GET_ITEM(raw, 0));
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) < 3 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(entry.ptr(), 0)))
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
        // In kw_defaults, None marks a keyword-only parameter without a default.
        if (node.is_none())
            return empty;
        if (nb::isinstance(node, ast.attr("Name"))) {
            std::string id = nb::cast<std::string>(node.attr("id"));
            if (id.rfind("_nb_default_", 0) == 0 && PyTuple_Check(defaults.ptr())) {
                // The prefix is 12 characters long, so "_nb_default_3" leaves "3", an index into
                // the tuple of default objects.
                Py_ssize_t i = std::stoll(id.substr(12));
                if (i >= 0 && i < PyTuple_GET_SIZE(defaults.ptr()))
                    return nb::borrow(PyTuple_GET_ITEM(defaults.ptr(), i));
            }
        }
        // Handles literals written out in the text. Any other expression, including an unknown
        // name, raises, and sign_native_classes then decides whether to skip the class.
        return ast.attr("literal_eval")(node);
    };
    nb::list params;
    // Positional-only parameters come first and the ordinary ones follow, because the parse tree
    // keeps one list of defaults for both.
    nb::list positional = nb::list(a.attr("posonlyargs"));
    Py_ssize_t n_posonly = (Py_ssize_t) nb::len(positional);
    for (nb::handle arg : a.attr("args"))
        positional.append(arg);
    nb::list pos_defaults = nb::list(a.attr("defaults"));
    // Defaults belong to the last parameters. For (self, a, b=1, c=2) this is 4 - 2 = 2, so b at
    // index 2 takes pos_defaults[0] and c takes pos_defaults[1].
    Py_ssize_t first_default =
        (Py_ssize_t) nb::len(positional) - (Py_ssize_t) nb::len(pos_defaults);
    for (Py_ssize_t i = 1; i < (Py_ssize_t) nb::len(positional); ++i) {  // 0 is self
        nb::object kind =
            parameter.attr(i < n_posonly ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD");
        nb::object dflt =
            i >= first_default ? value_of(pos_defaults[(size_t) (i - first_default)]) : empty;
        params.append(parameter(positional[(size_t) i].attr("arg"), kind, "default"_a = dflt));
    }
    // Signature insists on the order of kinds: positional, *args, keyword-only, **kwargs. The
    // appends below must keep it.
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

// Gives a signature to classes that belong to this module and define their own nanobind __init__.
// Call it once the classes are in the module's dictionary, since later ones are not seen.
void sign_native_classes(nb::handle module) {
    // The list is a copy that holds its own references, so the classes stay alive while Python
    // code runs in the loop.
    nb::object items = nb::steal(check(PyDict_Items(PyModule_GetDict(module.ptr()))));
    nb::object name = module.attr("__name__");
    for (nb::handle item : items) {
        nb::handle cls = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyType_Check(cls.ptr()))
            continue;
        nb::object namespace_ = class_dict(cls);
        PyObject *dict = namespace_.ptr();
        nb::object init = nb::borrow(PyDict_GetItemWithError(dict, LUMENOR_INTERN("__init__")));
        if (!init.is_valid()) {
            if (PyErr_Occurred())
                raise_current();
            continue;
        }
        // A __signature__ in the class's own namespace is kept. This also covers a class listed
        // under two names: the second visit finds the first one's result.
        if (PyDict_Contains(dict, LUMENOR_INTERN("__signature__")) != 0)
            continue;
        nb::object owner = nb::steal(PyObject_GetAttrString(cls.ptr(), "__module__"));
        if (!owner.is_valid()) {
            PyErr_Clear();
            continue;
        }
        // A class merely imported into this module carries another __module__ and is left alone.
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
            check(PyObject_SetAttr(cls.ptr(), LUMENOR_INTERN("__signature__"),
                                   own_signature(cls, signature).ptr()));
    }
}

}  // namespace detail

bool Logger::enabled(int level) {
    nb::object lv = nb::int_(level);
    // The logger sits in args[0] as self, hence the count of 2. The offset flag lets the callee
    // overwrite that slot for a while, which a local array allows.
    PyObject *args[2] = {handle().ptr(), lv.ptr()};
    nb::object r = nb::steal(check(PyObject_VectorcallMethod(
        LUMENOR_INTERN("isEnabledFor"), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
    return check(PyObject_IsTrue(r.ptr())) == 1;
}

void Logger::log(int level, const std::string &message) {
    // No arguments follow the message, so logging does no % formatting and "50% done" is logged as
    // it stands.
    handle().attr("log")(level, from_utf8(message));
}

void Logger::log(int level, nb::handle message) { handle().attr("log")(level, message); }

}  // namespace lumenor::kit
