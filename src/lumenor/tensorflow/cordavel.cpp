// The Keras quantum layer: the quantum feature extractor in a TensorFlow model, its rotation
// angles one trainable weight whose gradient is an SPSA estimate given through
// `tf.custom_gradient`.
//
// Passes run through `tf.numpy_function`, on TensorFlow's inter-op threads under `model.fit`
// and on the calling thread in eager mode. The asynchronous path runs every pass on one event
// loop that the layer owns for its lifetime, so the executor's worker, which lives on the loop
// of its first pass, serves every later pass; the loop is never installed as a thread's
// current loop, and it is closed (after the executor is shut down on it) when the layer goes.
// The synchronous path shuts the extractor's worker down on the pass's thread loop after each
// pass, so no pass ever waits on a worker of another thread's loop. Passes of one layer run one
// at a time. A pass called inside a running event loop (an eager call in a notebook cell) runs
// on a worker thread with a loop of its own, and the caller waits for it.
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <numbers>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::tf_layers {
namespace {

template <kit::fixed_string Name, auto Default = kit::required>
using PlainInt = kit::Exact<Name, Default, nb::int_, &PyLong_Type, "int">;

nb::handle tf() { return kit::import_cached("tensorflow"); }
nb::handle layer_base() { return kit::import_cached("keras.layers", "Layer"); }

/// Shuts the executor down on `loop` and closes the loop; run when a layer goes away (or at
/// exit). A loop that cannot be run here (another loop runs on this thread) has its pending
/// tasks let go quietly before it is closed.
void release_loop(kit::Any<"loop"> loop_arg, kit::Any<"executor"> executor) {
    nb::object loop = loop_arg.object;
    if (kit::truthy(loop.attr("is_closed")()))
        return;
    bool stopped = false;
    if (!executor.is_none() && !kit::truthy(loop.attr("is_running")()) &&
        kit::running_loop().is_none()) {
        nb::object coro = executor.object.attr("shutdown")();
        try {
            loop.attr("run_until_complete")(coro);
            stopped = true;
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::detail::discard(coro);
            kit::logger().debug("Executor shutdown failed while releasing a layer: {}", e.value());
        }
    }
    if (!stopped) {
        for (nb::handle task : kit::import_cached("asyncio", "all_tasks")(loop)) {
            task.attr("cancel")();
            if (PyObject_SetAttrString(task.ptr(), "_log_destroy_pending", Py_False) < 0)
                PyErr_Clear();
        }
    }
    if (!kit::truthy(loop.attr("is_running")()))
        loop.attr("close")();
}
nb::handle release_fn;

// ---------------------------------------------------------------------------------------------

void init(nb::handle self, PlainInt<"n_qubits"> n_qubits, PlainInt<"n_layers", 1> n_layers,
          kit::Str<"backend", "simulator"_fs> backend, PlainInt<"shots", 1024> shots,
          kit::Str<"gradient_method", "spsa"_fs> gradient_method,
          kit::Float<"spsa_epsilon", 0.01> spsa_epsilon,
          kit::Bool<"async_execution", true> async_execution, nb::kwargs kwargs) {
    // A zero or non-finite perturbation makes every SPSA estimate NaN: refused before anything is made.
    if (spsa_epsilon.value == 0.0 || !std::isfinite(spsa_epsilon.value))
        kit::raise_value_error("spsa_epsilon must be finite and non-zero, got " +
                               kit::repr(nb::float_(spsa_epsilon.value)));
    nb::object base_init = layer_base().attr("__init__");
    nb::object args = nb::make_tuple(self);
    nb::steal(kit::check(PyObject_Call(base_init.ptr(), args.ptr(), kwargs.ptr())));
    LUMENOR_SET(self, "n_qubits", n_qubits.object);
    LUMENOR_SET(self, "n_layers", n_layers.object);
    LUMENOR_SET(self, "backend_name", backend.object);
    LUMENOR_SET(self, "shots", shots.object);
    LUMENOR_SET(self, "gradient_method", gradient_method.object);
    LUMENOR_SET(self, "spsa_epsilon", nb::float_(spsa_epsilon.value));
    LUMENOR_SET(self, "async_execution", nb::bool_(async_execution.value));
    LUMENOR_SET(self, "quantum_extractor", nb::none());
    LUMENOR_SET(self, "executor", nb::none());
    // Not Keras state: a plain namespace the layer's tracker leaves alone.
    nb::object runtime = kit::import_cached("types", "SimpleNamespace")(
        "loop"_a = nb::none(), "lock"_a = kit::import_cached("threading", "Lock")(),
        "finalizer"_a = nb::none());
    LUMENOR_SET(self, "_pass_runtime", runtime);
}

void build(nb::handle self, kit::Any<"input_shape"> input_shape) {
    nb::object backend = LUMENOR_GET(self, "backend_name");
    nb::list bases;
    for (const char *b : {"X", "Y", "Z"})
        bases.append(nb::str(b));
    nb::object extractor =
        kit::import_cached("lumenor.layers.quantum_core", "QuantumFeatureExtractor")(
            "n_qubits"_a = LUMENOR_GET(self, "n_qubits"), "depth"_a = LUMENOR_GET(self, "n_layers"),
            "entanglement"_a = "full", "measurement_bases"_a = bases, "backend"_a = backend);
    nb::object executor = nb::none();
    if (kit::truthy(LUMENOR_GET(self, "async_execution"))) {
        executor = kit::import_cached("lumenor.runtime", "AsyncQuantumExecutor")(
            "backend"_a = backend, "max_concurrent"_a = 10);
        LUMENOR_SET(extractor, "executor", executor);
    }
    nb::object output_dim = nb::steal(kit::check(
        PyNumber_Multiply(LUMENOR_GET(self, "n_qubits").ptr(), nb::int_(nb::len(bases)).ptr())));
    nb::object p = LUMENOR_GET(extractor, "n_parameters");
    nb::object initializer = kit::import_cached("keras.initializers", "RandomUniform")(
        "minval"_a = 0.0, "maxval"_a = nb::float_(2 * std::numbers::pi));
    nb::object weight = self.attr("add_weight")(
        "name"_a = "quantum_params", "shape"_a = nb::make_tuple(p), "initializer"_a = initializer,
        "trainable"_a = true, "dtype"_a = "float32");
    LUMENOR_SET(self, "quantum_extractor", extractor);
    LUMENOR_SET(self, "executor", executor);
    LUMENOR_SET(self, "output_dim", output_dim);
    LUMENOR_SET(self, "quantum_params", weight);
    if (!executor.is_none()) {
        nb::object runtime = LUMENOR_GET(self, "_pass_runtime");
        nb::object loop = kit::import_cached("asyncio", "new_event_loop")();
        LUMENOR_SET(runtime, "loop", loop);
        LUMENOR_SET(runtime, "finalizer",
                    kit::import_cached("weakref", "finalize")(self, release_fn, loop, executor));
    }
    layer_base().attr("build")(self, input_shape.object);
}

/// The encoding holds 2**n_qubits amplitudes and drops every feature beyond them: said once per
/// layer, with a Python warning naming the widths.
void warn_of_dropped_features(nb::handle self, nb::handle runtime, nb::handle x) {
    if (kit::truthy(kit::attr_or(runtime, "width_warned", Py_False)))
        return;
    nb::object shape = kit::attr_or(x, "shape", Py_None);
    if (shape.is_none() || !PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != 2)
        return;
    int64_t features = kit::convert::int64(nb::handle(PyTuple_GET_ITEM(shape.ptr(), 1)));
    int64_t n = kit::convert::int64(LUMENOR_GET(self, "n_qubits"));
    if (n < 0 || n > 62 || features <= (int64_t{1} << n))
        return;
    LUMENOR_SET(runtime, "width_warned", nb::bool_(true));
    std::string text = "QuantumLayer of " + std::to_string(n) + " qubits encodes " +
                       std::to_string(int64_t{1} << n) + " features; inputs of " +
                       std::to_string(features) + " features lose the last " +
                       std::to_string(features - (int64_t{1} << n));
    kit::check(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1));
}

/// One pass on host arrays: the weights handed to the extractor, then its features.
nb::object numpy_forward(nb::handle self, kit::Any<"x_np"> x_np, kit::Any<"params_np"> params_np) {
    nb::object runtime = LUMENOR_GET(self, "_pass_runtime");
    nb::object lock = LUMENOR_GET(runtime, "lock");
    lock.attr("acquire")();  // waits with the interpreter lock released
    struct Unlock {
        nb::handle lock;
        ~Unlock() {
            PyObject *exc = kit::fetch_exception();
            PyObject *r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
            if (!r)
                PyErr_WriteUnraisable(lock.ptr());
            Py_XDECREF(r);
            if (exc)
                kit::restore_exception(exc);
        }
    } unlock{lock};
    nb::object extractor = LUMENOR_GET(self, "quantum_extractor");
    if (extractor.is_none())
        kit::raise_runtime_error("QuantumLayer is not built");
    extractor.attr("set_parameters")(params_np.object);
    warn_of_dropped_features(self, runtime, x_np.object);
    // In eager mode a pass runs on the calling thread; inside a running event loop (a notebook
    // cell, a coroutine) it moves to a worker thread, where the loops below can run.
    nb::object x = x_np.object;
    nb::object features = kit::run_off_loop([self = nb::borrow(self), runtime, extractor,
                                             x]() -> nb::object {
        if (kit::truthy(LUMENOR_GET(self, "async_execution"))) {
            nb::object loop = LUMENOR_GET(runtime, "loop");
            if (loop.is_none() || kit::truthy(loop.attr("is_closed")()))
                kit::raise_runtime_error("QuantumLayer's event loop is closed");
            nb::object coro = extractor.attr("call_async")(x);
            try {
                return loop.attr("run_until_complete")(coro);
            } catch (...) {
                kit::detail::discard(coro);
                throw;
            }
        }
        nb::object result = extractor(x);
        // The extractor's worker lives on this thread's loop: stop it there, so that the next
        // pass (maybe on another thread) starts its own and nothing is left pending.
        nb::object executor = LUMENOR_GET(extractor, "executor");
        nb::object task = kit::optional_attr(executor, "_worker_task");
        if (task.is_valid() && !task.is_none() && !kit::truthy(task.attr("done")())) {
            nb::object loop = task.attr("get_loop")();
            if (!kit::truthy(loop.attr("is_closed")()) && !kit::truthy(loop.attr("is_running")()))
                loop.attr("run_until_complete")(executor.attr("shutdown")());
        }
        return result;
    });
    nb::object out = kit::import_cached("numpy", "asarray")(
        features, "dtype"_a = kit::import_cached("numpy", "float32"));
    // An empty batch gives no feature rows at all: still (0, output_dim), as the op declares.
    if (nb::cast<Py_ssize_t>(out.attr("size")) == 0)
        out = out.attr("reshape")(nb::int_(0), LUMENOR_GET(self, "output_dim"));
    return out;
}

nb::object forward_pass(nb::handle self, kit::Any<"inputs"> inputs, kit::Any<"params"> params) {
    nb::handle t = tf();
    nb::list args;
    args.append(inputs.object);
    args.append(params.object);
    nb::object out = t.attr("numpy_function")(self.attr("_numpy_forward"), args, t.attr("float32"));
    nb::object first = inputs.object.attr("shape")[nb::int_(0)];
    nb::list shape;
    shape.append(first);
    shape.append(LUMENOR_GET(self, "output_dim"));
    out.attr("set_shape")(shape);
    return out;
}

nb::object spsa_gradient(nb::handle self, kit::Any<"inputs"> inputs, kit::Any<"params"> params,
                         kit::Any<"dy"> dy) {
    nb::handle t = tf();
    double eps = kit::convert::real(LUMENOR_GET(self, "spsa_epsilon"));
    nb::object p = params.object;
    nb::object u = t.attr("random").attr("uniform")(t.attr("shape")(p), "minval"_a = 0,
                                                    "maxval"_a = 1, "dtype"_a = t.attr("float32"));
    nb::object f32 = t.attr("float32");
    nb::object delta =
        t.attr("where")(t.attr("less")(u, 0.5), t.attr("constant")(-1.0, "dtype"_a = f32),
                        t.attr("constant")(1.0, "dtype"_a = f32));
    nb::object step = nb::steal(kit::check(PyNumber_Multiply(nb::float_(eps).ptr(), delta.ptr())));
    nb::object plus = nb::steal(kit::check(PyNumber_Add(p.ptr(), step.ptr())));
    nb::object minus = nb::steal(kit::check(PyNumber_Subtract(p.ptr(), step.ptr())));
    nb::object out_plus = self.attr("_forward_pass")(inputs.object, plus);
    nb::object out_minus;
    {
        // Plus before minus, never both at once.
        nb::list deps;
        deps.append(out_plus);
        nb::object ctx = t.attr("control_dependencies")(deps);
        ctx.attr("__enter__")();
        try {
            out_minus = self.attr("_forward_pass")(inputs.object, minus);
        } catch (...) {
            ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
    nb::object diff = nb::steal(kit::check(PyNumber_Subtract(out_plus.ptr(), out_minus.ptr())));
    nb::object weighted = nb::steal(kit::check(PyNumber_Multiply(dy.object.ptr(), diff.ptr())));
    nb::object loss_diff = t.attr("reduce_sum")(weighted);
    nb::object denom =
        nb::steal(kit::check(PyNumber_Multiply(nb::float_(2 * eps).ptr(), delta.ptr())));
    return nb::steal(kit::check(PyNumber_TrueDivide(loss_diff.ptr(), denom.ptr())));
}

nb::object call(nb::handle self_h, kit::Any<"inputs"> inputs,
                kit::Any<"training", kit::none> training) {
    (void) training;
    nb::object self = nb::borrow(self_h);
    nb::handle t = tf();
    std::string qual = nb::cast<std::string>(nb::handle(self.type()).attr("__qualname__"));
    nb::object quantum_forward = kit::function<false>(
        "quantum_forward", qual + ".call.quantum_forward", kit::module_path,
        [self](kit::Any<"x"> x, kit::Any<"params"> params) -> nb::object {
            nb::object output = self.attr("_forward_pass")(x.object, params.object);
            nb::object xs = x.object, ps = params.object;
            nb::object grad_fn = kit::function<false>(
                "grad_fn", "QuantumLayer.call.grad_fn", kit::module_path,
                [self, xs, ps](kit::Any<"dy"> dy,
                               kit::Any<"variables", kit::none> variables) -> nb::object {
                    (void) variables;
                    nb::object grad = self.attr("_spsa_gradient")(xs, ps, dy.object);
                    return nb::make_tuple(nb::none(), grad);
                });
            return nb::make_tuple(output, grad_fn);
        });
    nb::object decorated = t.attr("custom_gradient")(quantum_forward);
    // The weight's value, not the Keras variable: TensorFlow then expects one gradient per
    // argument in graph and eager mode alike, and the value's gradient reaches the weight.
    nb::object params = t.attr("convert_to_tensor")(LUMENOR_GET(self, "quantum_params"));
    return decorated(inputs.object, params);
}

nb::object get_config(nb::handle self) {
    nb::object config = layer_base().attr("get_config")(self);
    config["n_qubits"] = LUMENOR_GET(self, "n_qubits");
    config["n_layers"] = LUMENOR_GET(self, "n_layers");
    config["backend"] = LUMENOR_GET(self, "backend_name");
    config["shots"] = LUMENOR_GET(self, "shots");
    config["gradient_method"] = LUMENOR_GET(self, "gradient_method");
    config["spsa_epsilon"] = LUMENOR_GET(self, "spsa_epsilon");
    config["async_execution"] = LUMENOR_GET(self, "async_execution");
    return config;
}

}  // namespace
}  // namespace lumenor::tf_layers

using namespace lumenor::tf_layers;

LUMENOR_MODULE(m) {
    m.doc() = "The Keras quantum layer with an SPSA gradient.";
    kit::import_cached("tensorflow");
    kit::import_cached("numpy");
    kit::import_cached("keras");
    kit::import_cached("asyncio");
    kit::import_cached("weakref");
    m.attr("QuantumFeatureExtractor") =
        kit::import_cached("lumenor.layers.quantum_core", "QuantumFeatureExtractor");
    m.attr("AsyncQuantumExecutor") = kit::import_cached("lumenor.runtime", "AsyncQuantumExecutor");
    release_fn = kit::def(m, "_release_loop", &release_loop, kit::plain,
                          "Shuts the executor down on the layer's loop and closes it.")
                     .release();
    nb::object cls =
        kit::ClassBuilder(m, "QuantumLayer", nb::make_tuple(layer_base()))
            .doc("A Keras layer over the quantum feature extractor: for every input row the <X>, "
                 "<Y> and <Z>\n"
                 "of each qubit (3 * n_qubits values, X of qubits 0..n-1 first), with all rotation "
                 "angles\n"
                 "in one trainable weight \"quantum_params\" whose gradient is an SPSA estimate "
                 "(two extra\n"
                 "passes per step, perturbation `spsa_epsilon`).\n\n"
                 "    layer = QuantumLayer(n_qubits=4, n_layers=2)\n"
                 "    out = layer(tf.random.uniform((32, 16)))     # shape (32, 12)")
            .def("__init__", &init)
            .def("build", &build, kit::plain, "Creates the extractor, the executor and the weight.")
            .def("call", &call, kit::plain,
                 "The features of a batch, with the SPSA gradient attached.")
            .def("get_config", &get_config, kit::plain,
                 "The Keras configuration with the layer's seven settings.")
            .def("_forward_pass", &forward_pass, kit::plain,
                 "One pass of a batch with a weight vector.")
            .def("_spsa_gradient", &spsa_gradient, kit::plain,
                 "The SPSA estimate of the weight gradient.")
            .def("_numpy_forward", &numpy_forward, kit::plain,
                 "One pass on host arrays (float32 features).")
            .finish();
    // Registered, so that a saved model loads (and a model deep-copies) without custom_objects.
    kit::import_cached("keras.saving", "register_keras_serializable")("package"_a = "lumenor")(cls);
}
