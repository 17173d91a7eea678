// Composition patterns for hybrid quantum-classical models: a quantum stage between optional
// classical pre- and post-processing, and the stages that wrap a caller's callables.
#include "lumenor/kit/kit.hpp"

#include <string>

namespace lumenor::workflows::tolvadin {

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

// Both handles are filled during module initialisation. An nb::handle is non-owning, so whatever
// it points at needs a reference held elsewhere.
nb::handle np;
// Receives the reference released after the class is built, so create_hybrid_model can still reach
// the class once the local object that held it is gone.
nb::handle hybrid_cls;

// PyObject_CallOneArg returns a new reference, or null with a Python error set. The result goes
// through kit::check first, and steal then takes over that reference without adding one.
nb::object call1(nb::handle f, nb::handle x) {
    return nb::steal(kit::check(PyObject_CallOneArg(f.ptr(), x.ptr())));
}

// The method is looked up on the object by name at call time, so a subclass's override is the one
// that runs. The name string is a local because the C API borrows it during the call.
nb::object call_named(nb::handle self, const char *name, nb::handle x) {
    nb::object n = nb::str(name);
    return nb::steal(kit::check(PyObject_CallMethodOneArg(self.ptr(), n.ptr(), x.ptr())));
}

// Relies on the value's own copy method, so the type is kept: a numpy array gives an independent
// array, a list gives a new list, and a value without copy, such as a tuple, raises
// AttributeError.
nb::object copy_of(nb::handle v) {
    return nb::steal(kit::check(PyObject_CallMethodNoArgs(v.ptr(), LUMENOR_INTERN("copy"))));
}

// The values are stored as plain strings, so the types they name are not evaluated when the class
// is built.
nb::object annotations(std::initializer_list<std::pair<const char *, const char *>> entries) {
    nb::dict d;
    for (auto &[k, v] : entries)
        d[k] = nb::str(v);
    return d;
}

}  // namespace lumenor::workflows::tolvadin

using namespace lumenor::workflows::tolvadin;

LUMENOR_MODULE(m) {
    m.doc() = "Hybrid quantum-classical model patterns: pre-processing, a quantum stage, "
              "post-processing.";
    np = kit::import_cached("numpy");
    m.attr("np") = np;
    // The annotation strings below mention np and UnifiedCircuit; both are module attributes, so
    // the names can be found in this module's namespace.
    m.attr("UnifiedCircuit") = kit::import_cached("lumenor.core", "UnifiedCircuit");

    nb::object hybrid =
        kit::ClassBuilder(m, "QuantumClassicalHybrid")
            .doc("A model of three stages: classical_preprocessor (optional), quantum_component, "
                 "then\n"
                 "classical_postprocessor (optional), each a callable of one input.")
            .attr("__annotations__",
                  annotations({{"quantum_component", "Callable"},
                               {"classical_preprocessor", "Optional[Callable]"},
                               {"classical_postprocessor", "Optional[Callable]"}}))
            .def("__init__",
                 [](nb::handle self, kit::Any<"quantum_component"> q,
                    kit::Any<"classical_preprocessor", kit::none> pre,
                    kit::Any<"classical_postprocessor", kit::none> post) {
                     // The three stages are stored as they come, with no test here that they can
                     // be called; a wrong object shows up when forward reaches its stage.
                     LUMENOR_SET(self, "quantum_component", q.object);
                     LUMENOR_SET(self, "classical_preprocessor", pre.object);
                     LUMENOR_SET(self, "classical_postprocessor", post.object);
                 })
            .def(
                "forward",
                [](nb::handle self, kit::Any<"x"> x) {
                    // The value starts as x and is replaced by each stage that is present. With a
                    // preprocessor adding 1, a quantum stage doubling and no postprocessor, x = 3
                    // becomes 4, then 8, and 8 is returned.
                    nb::object value = x.object;
                    // Stages are read from the instance on each call, so assigning a new one takes
                    // effect at the next forward. The test is for None rather than truth, so a
                    // callable that evaluates as false still runs.
                    nb::object pre = LUMENOR_GET(self, "classical_preprocessor");
                    if (!pre.is_none())
                        value = call1(pre, value);
                    nb::object out = call1(LUMENOR_GET(self, "quantum_component"), value);
                    nb::object post = LUMENOR_GET(self, "classical_postprocessor");
                    return post.is_none() ? out : call1(post, out);
                },
                kit::plain,
                "postprocessor(quantum_component(preprocessor(x))), skipping the stages that are "
                "None.")
            .def(
                "__call__",
                [](nb::handle self, kit::Any<"x"> x) {
                    // Going through the attribute rather than the lambda above keeps model(x) in
                    // step with a subclass that overrides forward.
                    return call_named(self, "forward", x.object);
                },
                kit::plain, "self.forward(x).")
            .finish();
    // release gives up ownership without dropping the reference count, which keeps the class alive
    // for the factory function at the end of this module.
    hybrid_cls = hybrid.release();

    kit::ClassBuilder(m, "QuantumPreprocessor")
        .doc("Encodes data into a circuit with encoding_circuit(data).")
        .attr("__annotations__",
              annotations({{"encoding_circuit", "Callable[[np.ndarray], UnifiedCircuit]"},
                           {"n_qubits", "int"}}))
        .def("__init__",
             [](nb::handle self, kit::Any<"encoding_circuit"> enc, kit::Int<"n_qubits"> n) {
                 // The callable must accept one argument, the data. encode passes nothing else, so
                 // n_qubits does not shape the circuit built here.
                 LUMENOR_SET(self, "encoding_circuit", enc.object);
                 LUMENOR_SET(self, "n_qubits", n.object);
             })
        .def(
            "encode",
            [](nb::handle self, kit::Any<"data"> data) {
                return call1(LUMENOR_GET(self, "encoding_circuit"), data.object);
            },
            kit::plain, "encoding_circuit(data).")
        .def(
            "__call__",
            [](nb::handle self, kit::Any<"data"> data) {
                // Dispatches by name, so overriding encode also changes what calling the object
                // does.
                return call_named(self, "encode", data.object);
            },
            kit::plain, "self.encode(data).")
        .finish();

    // The layer keeps its vector to itself at the Python boundary: update_parameters stores a copy
    // and get_parameters hands one out. The circuit builder is the exception, as forward passes it
    // the stored object itself, and an in-place write there changes the layer.
    kit::ClassBuilder(m, "QuantumLayer")
        .doc("A circuit builder with a trainable parameter vector of its own: forward(x) is\n"
             "circuit_builder(x, parameters). The start values are "
             "0.1·numpy.random.randn(n_parameters).")
        .attr(
            "__annotations__",
            annotations({{"circuit_builder", "Callable[[np.ndarray, np.ndarray], UnifiedCircuit]"},
                         {"n_qubits", "int"},
                         {"n_parameters", "int"}}))
        .def("__init__",
             [](nb::handle self, kit::Any<"circuit_builder"> builder, kit::Int<"n_qubits"> n,
                kit::Int<"n_parameters"> count) {
                 LUMENOR_SET(self, "circuit_builder", builder.object);
                 LUMENOR_SET(self, "n_qubits", n.object);
                 LUMENOR_SET(self, "n_parameters", count.object);
                 // randn draws from numpy's global random state, so seeding it before construction
                 // makes the start values repeatable. The result is one-dimensional with
                 // n_parameters entries; a negative count raises in numpy.
                 nb::object start = np.attr("random").attr("randn")(count.object);
                 LUMENOR_SET(
                     self, "parameters",
                     nb::steal(kit::check(PyNumber_Multiply(start.ptr(), nb::float_(0.1).ptr()))));
             })
        .def(
            "forward",
            [](nb::handle self, kit::Any<"x"> x) {
                nb::object builder = LUMENOR_GET(self, "circuit_builder");
                nb::object params = LUMENOR_GET(self, "parameters");
                // The array only borrows its pointers. The locals builder and params hold
                // references for the whole call, even if the builder replaces the layer's
                // attributes meanwhile.
                PyObject *args[] = {x.object.ptr(), params.ptr()};
                return nb::steal(kit::check(PyObject_Vectorcall(builder.ptr(), args, 2, nullptr)));
            },
            kit::plain, "circuit_builder(x, parameters), with the layer's own vector.")
        .def(
            "update_parameters",
            [](nb::handle self, kit::Any<"new_parameters"> p) {
                // The size is what len gives, so for a two-dimensional array only the first axis
                // counts. With n_parameters = 4, a list of three values raises "Expected 4
                // parameters, got 3".
                const Py_ssize_t len = kit::py_len(p.object);
                nb::object expected = LUMENOR_GET(self, "n_parameters");
                nb::object given = nb::int_(len);
                // The comparison can return -1 on a Python error, which a bare negation would take
                // for equality; hence the check around it.
                if (!kit::check(PyObject_RichCompareBool(given.ptr(), expected.ptr(), Py_EQ)))
                    kit::raise_value_error("Expected " + kit::str(expected) + " parameters, got " +
                                           std::to_string(len));
                // Stored only after the length test, so a rejected vector leaves the old one in
                // place. The copy cuts the link to the caller's object, whose later edits do not
                // reach the layer.
                LUMENOR_SET(self, "parameters", copy_of(p.object));
            },
            kit::plain,
            "Stores a copy of new_parameters; ValueError unless it holds n_parameters values.")
        .def(
            "get_parameters",
            [](nb::handle self) { return copy_of(LUMENOR_GET(self, "parameters")); }, kit::plain,
            "A copy of the parameter vector.")
        .def(
            "__call__",
            [](nb::handle self, kit::Any<"x"> x) { return call_named(self, "forward", x.object); },
            kit::plain, "self.forward(x).")
        .finish();

    kit::ClassBuilder(m, "ClassicalPostprocessor")
        .doc("Processes a quantum stage's output with processing_function(quantum_output).")
        .attr("__annotations__",
              annotations({{"processing_function", "Callable[[np.ndarray], np.ndarray]"}}))
        .def("__init__",
             [](nb::handle self, kit::Any<"processing_function"> f) {
                 LUMENOR_SET(self, "processing_function", f.object);
             })
        .def(
            "process",
            [](nb::handle self, kit::Any<"quantum_output"> out) {
                // The function is read afresh for each call and its result is returned unchanged.
                return call1(LUMENOR_GET(self, "processing_function"), out.object);
            },
            kit::plain, "processing_function(quantum_output).")
        .def(
            "__call__",
            [](nb::handle self, kit::Any<"quantum_output"> out) {
                return call_named(self, "process", out.object);
            },
            kit::plain, "self.process(quantum_output).")
        .finish();

    kit::def(
        m, "create_hybrid_model",
        [](kit::Any<"quantum_circuit"> q, kit::Any<"preprocessing", kit::none> pre,
           kit::Any<"postprocessing", kit::none> post) {
            // The keywords must match the parameter names of the class's __init__. A stage left
            // out arrives as an explicit None, which forward skips.
            return nb::handle(hybrid_cls)("quantum_component"_a = q.object,
                                          "classical_preprocessor"_a = pre.object,
                                          "classical_postprocessor"_a = post.object);
        },
        kit::plain, "QuantumClassicalHybrid(quantum_circuit, preprocessing, postprocessing).");
}
