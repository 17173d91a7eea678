// The main of a native suite on the Python API: one embedded interpreter for the whole run.
//
// It is the interpreter the build is for, started as its virtual environment's `python` would
// start (so numpy and the other dependencies import), without signal handlers, and finalised
// after the last test. The suite's own module is a built-in module of that interpreter, entered
// as every extension module is entered (LUMENOR_MODULE), so that nanobind's internals and the
// kit's module state are set up exactly as in a module.
#include "embedded_python.hpp"

#include "lumenor/kit/kit.hpp"

#include <cstdio>
#include <cstdlib>

LUMENOR_MODULE(m) {
    // Kit functions made by the tests hold nanobind objects that the interpreter releases at
    // finalisation in an order of its own: nothing there is a leak of the code under test.
    nanobind::set_leak_warnings(false);
    (void) m;
}

namespace lumenor::testing {

namespace {

PyObject *suite = nullptr;  // borrowed from sys.modules

[[noreturn]] void fail_to_start(const char *what) {
    std::fprintf(stderr, "embedded interpreter: %s\n", what);
    if (PyErr_Occurred())
        PyErr_Print();
    std::abort();
}

class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        if (PyImport_AppendInittab("lumenor_native_tests", &PyInit_lumenor_native_tests) != 0)
            fail_to_start("cannot register the suite's module");
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        config.install_signal_handlers = 0;
        config.parse_argv = 0;
        PyStatus status =
            PyConfig_SetBytesString(&config, &config.program_name, LUMENOR_TEST_PYTHON);
        if (!PyStatus_Exception(status))
            status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status))
            Py_ExitStatusException(status);
        PyObject *module = PyImport_ImportModule("lumenor_native_tests");
        if (!module)
            fail_to_start("cannot import the suite's module");
        suite = module;
        Py_DECREF(module);  // sys.modules holds it
    }

    void TearDown() override {
        suite = nullptr;
        if (Py_FinalizeEx() != 0)
            std::fprintf(stderr, "embedded interpreter: finalisation reported an error\n");
    }
};

}  // namespace

nb::handle suite_module() { return suite; }

nb::dict fresh_namespace() {
    nb::dict ns;
    ns["__builtins__"] = nb::module_::import_("builtins");
    ns["__name__"] = nb::str("probe");
    return ns;
}

void exec(const std::string &code, nb::handle ns) {
    nb::object r = nb::steal(PyRun_String(code.c_str(), Py_file_input, ns.ptr(), ns.ptr()));
    if (!r.is_valid())
        throw nb::python_error();
}

nb::object eval(const std::string &expr, nb::handle ns) {
    nb::object r = nb::steal(PyRun_String(expr.c_str(), Py_eval_input, ns.ptr(), ns.ptr()));
    if (!r.is_valid())
        throw nb::python_error();
    return r;
}

Raised describe(nb::handle exc) {
    Raised r;
    r.type = nb::cast<std::string>(nb::handle((PyObject *) Py_TYPE(exc.ptr())).attr("__name__"));
    nb::object text = nb::steal(PyObject_Str(exc.ptr()));
    if (text.is_valid())
        r.message = kit::utf8_text(text);
    else {
        PyErr_Clear();
        r.message = "<unprintable>";
    }
    return r;
}

}  // namespace lumenor::testing

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new lumenor::testing::Interpreter);
    return RUN_ALL_TESTS();
}
