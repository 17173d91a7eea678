// QuantumDense: the Keras quantum layer in place of a dense layer, with an optional bias and
// a Keras activation over its 3 * n_qubits outputs.
#include "lumenor/kit/kit.hpp"

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace {

// Extends a Keras quantum layer with a bias and an activation, calling the base class's methods
// explicitly with self. Construction forwards the circuit options to the base and keeps the
// activation, the bias flag and the output width as instance attributes. Building creates the bias
// weight after the base is built, and the forward pass then applies base, bias and activation in
// that order. The configuration adds the two options that the base never receives.
template <kit::fixed_string Name, auto Default = kit::required>
using PlainInt = kit::Exact<Name, Default, nb::int_, &PyLong_Type, "int">;

// Non-owning, and null until the module body sets it; the module attribute and the derived class
// hold the references that keep the class alive.
nb::handle base_cls;  // lumenor.tensorflow.cordavel.QuantumLayer

void init(nb::handle self, PlainInt<"n_qubits"> n_qubits, PlainInt<"n_layers", 2> n_layers,
          kit::Any<"activation", kit::none> activation, kit::Bool<"use_bias", false> use_bias,
          kit::Str<"backend", "simulator"_fs> backend, PlainInt<"shots", 1024> shots,
          nb::kwargs kwargs) {
    nb::dict kw;
    kw["n_qubits"] = n_qubits.object;
    kw["n_layers"] = n_layers.object;
    kw["backend"] = backend.object;
    kw["shots"] = shots.object;
    for (auto [k, v] : kwargs) {
        // A keyword that repeats one of the four entries above raises, as Python does, instead of
        // silently replacing the explicit argument.
        if (kw.contains(k))
            kit::raise_type_error("QuantumDense.__init__() got multiple values for argument '" +
                                  kit::str(k) + "'");
        kw[k] = v;
    }
    nb::object args = nb::make_tuple(self);
    // The base initialiser runs before the attributes below are set, so their values stand
    // whatever it assigns under the same names.
    nb::steal(kit::check(
        PyObject_Call(nb::handle(base_cls).attr("__init__").ptr(), args.ptr(), kw.ptr())));
    // Keras resolves a name or a callable here, and None becomes the linear function.
    LUMENOR_SET(self, "activation",
                kit::import_cached("keras.activations", "get")(activation.object));
    LUMENOR_SET(self, "use_bias", nb::bool_(use_bias.value));
    LUMENOR_SET(self, "bias", nb::none());
    // Multiplied as Python integers, so the product cannot overflow: 4 qubits give 12 outputs.
    LUMENOR_SET(self, "output_dim",
                nb::steal(kit::check(PyNumber_Multiply(n_qubits.object.ptr(), nb::int_(3).ptr()))));
}

void build(nb::handle self, kit::Any<"input_shape"> input_shape) {
    nb::handle(base_cls).attr("build")(self, input_shape.object);
    // The flag is read here and again in call. Turning it on after a build without bias would
    // leave the bias at None, and the addition in call would fail.
    if (kit::truthy(LUMENOR_GET(self, "use_bias"))) {
        // One value per output, added along the last axis. Starting from zeros, the bias leaves
        // the base output unchanged until training moves it.
        nb::object bias = self.attr("add_weight")(
            "name"_a = "bias", "shape"_a = nb::make_tuple(LUMENOR_GET(self, "output_dim")),
            "initializer"_a = "zeros", "trainable"_a = true, "dtype"_a = "float32");
        LUMENOR_SET(self, "bias", bias);
    }
}

nb::object call(nb::handle self, kit::Any<"inputs"> inputs,
                kit::Any<"training", kit::none> training) {
    nb::object output =
        nb::handle(base_cls).attr("call")(self, inputs.object, "training"_a = training.object);
    if (kit::truthy(LUMENOR_GET(self, "use_bias")))
        output = nb::steal(kit::check(PyNumber_Add(output.ptr(), LUMENOR_GET(self, "bias").ptr())));
    nb::object activation = LUMENOR_GET(self, "activation");
    if (!activation.is_none())
        output = activation(output);
    return output;
}

nb::object get_config(nb::handle self) {
    nb::object config = nb::handle(base_cls).attr("get_config")(self);
    // A function object cannot go into a saved configuration as it is. Its serialized form, such
    // as "tanh", is what activations.get in init accepts, so the layer can be rebuilt from it. The
    // bias values are left out because they are a weight.
    config["activation"] =
        kit::import_cached("keras.activations", "serialize")(LUMENOR_GET(self, "activation"));
    config["use_bias"] = LUMENOR_GET(self, "use_bias");
    return config;
}

}  // namespace

LUMENOR_MODULE(m) {
    m.doc() = "The Keras quantum dense layer: quantum features, bias and activation.";
    kit::import_cached("tensorflow");
    kit::import_cached("numpy");
    kit::import_cached("keras");
    // Has to be set before the class is built, since it is the class's only base, and before any
    // method runs, since each one except the units getter reaches it.
    base_cls = kit::import_cached("lumenor.tensorflow.cordavel", "QuantumLayer");
    m.attr("QuantumLayer") = base_cls;
    nb::object cls =
        kit::ClassBuilder(m, "QuantumDense", nb::make_tuple(base_cls))
            .doc("The Keras quantum layer in place of a dense layer: `units` = 3 * n_qubits "
                 "outputs, plus an\n"
                 "optional zero-initialised bias, through a Keras activation (linear by "
                 "default).\n\n"
                 "    layer = QuantumDense(4, activation=\"tanh\", use_bias=True)")
            .def("__init__", &init)
            .def("build", &build, kit::plain, "Builds the quantum layer, then the bias.")
            .def("call", &call, kit::plain,
                 "Quantum features, plus the bias, through the activation.")
            .def("get_config", &get_config, kit::plain,
                 "The base configuration with \"activation\" and \"use_bias\".")
            .def_property(
                "units", [](nb::handle self) { return LUMENOR_GET(self, "output_dim"); },
                "3 * n_qubits.")
            .finish();
    // Registered, so that a saved model loads (and a model deep-copies) without custom_objects.
    kit::import_cached("keras.saving", "register_keras_serializable")("package"_a = "lumenor")(cls);
}
