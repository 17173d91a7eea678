// Gradients of circuit expectations with respect to named parameters: a PyTorch autograd
// function whose backward pass applies the parameter-shift rule, explicit parameter-shift
// gradients (single and batched), an adjoint path through a backend's own operation with the
// parameter-shift fallback, and the rule that chooses between the two.
#include "lumenor/domain/shift_rules.hpp"
#include "lumenor/kit/kit.hpp"

#include <numbers>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
namespace domain = lumenor::domain;
namespace shift_rules = lumenor::core::shift_rules;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::torch_gradients {
namespace {

nb::handle torch() { return kit::import_cached("torch"); }

nb::object shift() { return nb::float_(std::numbers::pi / 2); }

/// The names of `param_names` mapped to the elements of `parameters` at their positions.
nb::dict parameter_dict(nb::handle parameters, nb::handle names) {
    nb::dict d;
    // A snapshot: indexing `parameters` may run code that changes the caller's list.
    nb::object list = nb::steal(kit::check(PySequence_List(names.ptr())));
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        d[name] = parameters[nb::int_(i)];
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// The shift rule, one gate at a time

/// The circuit parameter a gate parameter value names: a core Parameter's name, or the text
/// itself; invalid for a number.
nb::object referenced_name(nb::handle value) {
    if (PyUnicode_Check(value.ptr()))
        return nb::borrow(value);
    if (kit::check(PyObject_IsInstance(value.ptr(),
                                       kit::import_cached("lumenor.core", "Parameter").ptr())) == 1)
        return LUMENOR_GET(value, "name");
    return nb::object();
}

/// One gate parameter that refers to a circuit parameter: the gate's index, its key, and the
/// frequencies the gate gives the parameter there.
struct Occurrence {
    Py_ssize_t gate;
    nb::object key;
    shift_rules::Spectrum spectrum;
};

/// The gate parameters of `circuit` that refer to `name`, in gate order, and in `names` every
/// name the gates refer to. A gate that refers to `name` where no shift rule is defined raises
/// a ValueError naming it. Nothing for a circuit without a list of gates or without `copy`.
std::vector<Occurrence> occurrences(nb::handle circuit, nb::handle name, nb::set &names) {
    std::vector<Occurrence> out;
    nb::object gates = kit::optional_attr(circuit, "gates");
    if (!gates.is_valid() || !PyList_Check(gates.ptr()) ||
        !kit::optional_attr(circuit, "copy").is_valid())
        return out;
    // A snapshot: reading a gate may run code that changes the list.
    nb::object held = nb::steal(kit::check(PyList_GetSlice(gates.ptr(), 0, PY_SSIZE_T_MAX)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
        nb::object gate = nb::borrow(PyList_GET_ITEM(held.ptr(), i));
        nb::object params = kit::optional_attr(gate, "parameters");
        if (!params.is_valid() || !PyDict_Check(params.ptr()))
            continue;
        nb::object items = nb::steal(kit::check(PyDict_Items(params.ptr())));
        for (nb::handle item : items) {
            nb::object ref = referenced_name(PyTuple_GET_ITEM(item.ptr(), 1));
            if (!ref.is_valid())
                continue;
            names.add(ref);
            if (ref.equal(name)) {
                nb::object key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
                out.push_back({i, key, domain::gate_parameter_spectrum(gate, key)});
            }
        }
    }
    return out;
}

/// d(execute)/d(value of `key` in `values`) by the rule of `spectrum`: for each of its terms,
/// lowest shift first, the run at value + shift and then the run at value − shift, each as a
/// statement of its own so that the order holds whatever the compiler. A plain rotation is
/// the two-term rule at ±π/2, (plus − minus) / 2.0.
nb::object rule_derivative(nb::handle execute, nb::handle circuit, nb::dict values, nb::handle key,
                           nb::handle value, shift_rules::Spectrum spectrum) {
    nb::object total;
    for (const shift_rules::Term &term : shift_rules::rule(spectrum)) {
        nb::object s =
            shift_rules::is_rotation(spectrum) ? shift() : nb::object(nb::float_(term.shift));
        nb::dict plus = nb::steal<nb::dict>(kit::check(PyDict_Copy(values.ptr())));
        nb::dict minus = nb::steal<nb::dict>(kit::check(PyDict_Copy(values.ptr())));
        plus[key] = value + s;
        minus[key] = value - s;
        nb::object plus_result = execute(circuit, plus);
        nb::object minus_result = execute(circuit, minus);
        nb::object difference = plus_result - minus_result;
        nb::object part = shift_rules::is_rotation(spectrum)
                              ? difference / nb::float_(2.0)
                              : difference * nb::float_(term.coefficient);
        total = total.is_valid() ? total + part : part;
    }
    return total;
}

/// d(execute)/d(value of `name`) by each gate's own shift rule. A name that drives several
/// gates is shifted in one gate at a time, the others keeping the value, and the derivatives
/// are summed (the product rule): the shifted gate refers to a fresh name of its own in a copy
/// of the circuit. `values` maps every name to its value; it is not changed.
nb::object shift_derivative(nb::handle execute, nb::handle circuit, nb::dict values,
                            nb::handle name, nb::handle value) {
    nb::set names;
    std::vector<Occurrence> found = occurrences(circuit, name, names);
    if (found.size() < 2)
        return rule_derivative(execute, circuit, values, name, value,
                               found.empty() ? shift_rules::rotation : found[0].spectrum);
    std::string base = kit::str(name) + "__shifted";
    nb::str fresh(base.c_str());
    for (int k = 1; names.contains(fresh) || values.contains(fresh); ++k)
        fresh = nb::str((base + std::to_string(k)).c_str());
    nb::object total;
    for (const Occurrence &o : found) {
        nb::object copy = circuit.attr("copy")();
        nb::object gate =
            nb::steal(kit::check(PySequence_GetItem(LUMENOR_GET(copy, "gates").ptr(), o.gate)));
        kit::check(
            PyObject_SetItem(LUMENOR_GET(gate, "parameters").ptr(), o.key.ptr(), fresh.ptr()));
        nb::object d = rule_derivative(execute, copy, values, fresh, value, o.spectrum);
        total = total.is_valid() ? total + d : d;
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// QuantumExecution

/// The forward contexts still alive (a weakref.WeakSet). PyTorch drops its references to the
/// Python side of an autograd graph only while the interpreter is fully up: a graph still
/// alive at exit (an output kept in a global) never releases its context, and with it the
/// circuit and executor stored there. So at exit, while everything still works, the live
/// contexts give those up.
PyObject *live_contexts = nullptr;

void release_live_contexts() {
    if (!live_contexts)
        return;
    for (nb::handle ctx : kit::items_of(live_contexts))
        for (const char *name : {"circuit", "executor", "param_names"})
            if (PyObject_DelAttrString(ctx.ptr(), name) < 0)
                PyErr_Clear();
}

nb::object qe_forward(kit::Any<"ctx"> ctx, kit::Any<"circuit"> circuit,
                      kit::Any<"parameters"> parameters, kit::Any<"executor"> executor,
                      kit::List<"param_names"> param_names) {
    ctx.object.attr("save_for_backward")(parameters.object);
    LUMENOR_SET(ctx.object, "circuit", circuit.object);
    LUMENOR_SET(ctx.object, "executor", executor.object);
    LUMENOR_SET(ctx.object, "param_names", param_names.object);
    nb::handle(live_contexts).attr("add")(ctx.object);
    nb::dict param_dict = parameter_dict(parameters.object, param_names.object);
    return executor.object.attr("execute")(circuit.object, param_dict);
}

nb::object qe_backward(kit::Any<"ctx"> ctx, kit::Any<"grad_output"> grad_output) {
    nb::object saved = LUMENOR_GET(ctx.object, "saved_tensors");
    if (nb::len(saved) != 1)
        kit::raise_value_error("expected exactly one saved tensor, got " +
                               std::to_string(nb::len(saved)));
    nb::object parameters = saved[nb::int_(0)];
    nb::object circuit = LUMENOR_GET(ctx.object, "circuit");
    nb::object executor = LUMENOR_GET(ctx.object, "executor");
    nb::object names = LUMENOR_GET(ctx.object, "param_names");
    nb::object execute = executor.attr("execute");
    nb::list grads;
    nb::object names_list = nb::list(names);
    Py_ssize_t n = PyList_GET_SIZE(names_list.ptr());
    kit::SignalCheck signals(1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.step();
        nb::object name = nb::borrow(PyList_GET_ITEM(names_list.ptr(), i));
        nb::dict values = parameter_dict(parameters, names_list);
        nb::object value = parameters[nb::int_(i)];
        nb::object derivative = shift_derivative(execute, circuit, values, name, value);
        grads.append((grad_output.object * derivative).attr("sum")());
    }
    nb::object gradient =
        n > 0 ? torch().attr("stack")(grads) : torch().attr("zeros_like")(parameters);
    return nb::make_tuple(nb::none(), gradient, nb::none(), nb::none());
}

// ---------------------------------------------------------------------------------------------
// ParameterShiftGradient, AdjointGradient

void psg_init(nb::handle self, kit::Any<"executor"> executor) {
    if (!kit::flag("HAS_TORCH"))
        kit::raise_import_error("PyTorch is required for ParameterShiftGradient");
    LUMENOR_SET(self, "executor", executor.object);
}

nb::object psg_compute(nb::handle self, kit::Any<"circuit"> circuit,
                       kit::Dict<"parameters"> parameters) {
    nb::object execute = LUMENOR_GET(self, "executor").attr("execute");
    nb::object output = execute(circuit.object, parameters.object);
    nb::dict gradients;
    nb::list items = nb::list(parameters.object.attr("items")());
    kit::SignalCheck signals(1);
    for (nb::handle item : items) {
        signals.step();
        nb::object name = item[nb::int_(0)], value = item[nb::int_(1)];
        gradients[name] = shift_derivative(execute, circuit.object, parameters.get(), name, value);
    }
    return nb::make_tuple(output, gradients);
}

nb::object psg_batch(nb::handle self, kit::List<"circuits"> circuits,
                     kit::List<"parameters_list"> parameters_list) {
    nb::list outputs, grads;
    // Snapshots: `compute_with_gradient` may be replaced by code that changes the caller's lists.
    nb::object cs = nb::steal(kit::check(PySequence_List(circuits.object.ptr())));
    nb::object ps = nb::steal(kit::check(PySequence_List(parameters_list.object.ptr())));
    Py_ssize_t n = std::min(PyList_GET_SIZE(cs.ptr()), PyList_GET_SIZE(ps.ptr()));
    nb::object compute = self.attr("compute_with_gradient");
    kit::SignalCheck signals(1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.step();
        nb::object pair = compute(nb::borrow(PyList_GET_ITEM(cs.ptr(), i)),
                                  nb::borrow(PyList_GET_ITEM(ps.ptr(), i)));
        outputs.append(pair[nb::int_(0)]);
        grads.append(pair[nb::int_(1)]);
    }
    return nb::make_tuple(torch().attr("stack")(outputs), grads);
}

void adjoint_init(nb::handle self, kit::Any<"executor"> executor) {
    if (!kit::flag("HAS_TORCH"))
        kit::raise_import_error("PyTorch is required for AdjointGradient");
    LUMENOR_SET(self, "executor", executor.object);
    LUMENOR_SET(self, "_fallback_gradient",
                kit::this_module().attr("ParameterShiftGradient")(executor.object));
}

nb::object adjoint_compute(nb::handle self, kit::Any<"circuit"> circuit,
                           kit::Dict<"parameters"> parameters) {
    nb::object executor = LUMENOR_GET(self, "executor");
    nb::object backend = executor.attr("backend");
    if (nb::object adjoint = kit::optional_attr(backend, "adjoint_gradient"); adjoint.is_valid()) {
        try {
            nb::object output = executor.attr("execute")(circuit.object, parameters.object);
            nb::object raw = adjoint(circuit.object, parameters.object);
            nb::dict gradients;
            nb::handle tensor_cls = kit::import_cached("torch", "Tensor");
            for (nb::handle item : nb::list(raw.attr("items")())) {
                nb::object name = item[nb::int_(0)], value = item[nb::int_(1)];
                gradients[name] =
                    nb::isinstance(value, tensor_cls)
                        ? value
                        : torch().attr("tensor")(value, "dtype"_a = torch().attr("float32"));
            }
            return nb::make_tuple(output, gradients);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().debug("Adjoint gradient failed, falling back to parameter shift: {}",
                                e.value());
        }
    }
    return LUMENOR_GET(self, "_fallback_gradient")
        .attr("compute_with_gradient")(circuit.object, parameters.object);
}

nb::object select_method(kit::Any<"circuit"> circuit, kit::Str<"backend_name"> backend_name,
                         kit::Bool<"prefer_adjoint", true> prefer_adjoint) {
    Py_ssize_t count = 0;
    kit::SignalCheck signals;
    for (nb::handle gate : LUMENOR_GET(circuit.object, "gates")) {
        signals.step();
        nb::object params = LUMENOR_GET(gate, "parameters");
        if (!params.is_none() && kit::truthy(params))
            ++count;
    }
    if (count > 10 && prefer_adjoint.value) {
        nb::object lower = backend_name.object.attr("lower")();
        if (kit::check(PySequence_Contains(lower.ptr(), nb::str("simulator").ptr())) == 1)
            return nb::str("adjoint");
    }
    return nb::str("parameter_shift");
}

}  // namespace
}  // namespace lumenor::torch_gradients

using namespace lumenor::torch_gradients;

LUMENOR_MODULE(m) {
    m.doc() = "Parameter-shift and adjoint gradients of circuit expectations for PyTorch.";
    bool present = kit::probe("HAS_TORCH", "torch");
    if (present)
        present = kit::probe("HAS_TORCH", "torch.autograd");
    if (!present) {
        for (const char *name : {"QuantumExecution", "ParameterShiftGradient", "AdjointGradient",
                                 "select_gradient_method"})
            m.attr(name) = nb::none();
        return;
    }
    m.attr("UnifiedCircuit") = kit::import_cached("lumenor.core", "UnifiedCircuit");
    kit::import_cached("lumenor.backends");
    m.attr("PyTorchCircuitExecutor") =
        kit::import_cached("lumenor.torch.oblavin", "PyTorchCircuitExecutor");

    live_contexts = kit::import_cached("weakref", "WeakSet")().release().ptr();
    kit::import_cached("atexit", "register")(nb::cpp_function(&release_live_contexts));
    kit::ClassBuilder(m, "QuantumExecution",
                      nb::make_tuple(kit::import_cached("torch.autograd", "Function")))
        .doc("Per-qubit expectations of a core circuit as a differentiable function of a vector of "
             "named\n"
             "parameters; the backward pass runs the parameter-shift rule (two executions per "
             "name).\n\n"
             "    z = QuantumExecution.apply(circuit, params, executor, [\"a\", \"b\"])\n"
             "    z.sum().backward()")
        .def_static("forward", &qe_forward)
        .def_static("backward", &qe_backward)
        .finish();
    kit::ClassBuilder(m, "ParameterShiftGradient")
        .doc("The output and the per-qubit derivative vector of every parameter by the "
             "parameter-shift rule\n"
             "(1 + 2n executions).")
        .def("__init__", &psg_init)
        .def("compute_with_gradient", &psg_compute, kit::plain,
             "(output, {name: derivative vector}).")
        .def("compute_batch", &psg_batch, kit::plain,
             "(stacked outputs, list of gradient dictionaries).")
        .finish();
    kit::ClassBuilder(m, "AdjointGradient")
        .doc("Gradients through the backend's own `adjoint_gradient(circuit, parameters)` when it "
             "offers one;\n"
             "parameter shift otherwise or when it fails.")
        .def("__init__", &adjoint_init)
        .def("compute_with_gradient", &adjoint_compute, kit::plain, "(output, {name: gradient}).")
        .finish();
    kit::def(m, "select_gradient_method", &select_method, kit::plain,
             "\"adjoint\" for more than 10 parameterised gates on a simulator when preferred, else "
             "\"parameter_shift\".");
}
