// QuantumLinear: the PyTorch quantum layer in place of a fully connected layer, with an
// optional trainable bias over its 3 * n_qubits outputs.
#include "lumenor/kit/kit.hpp"

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace {

nb::handle base_cls;  // lumenor.torch.cordavel.QuantumLayer

// n_layers defaults to 2 here but to 1 in the base class, so it is always passed on explicitly.
void linear_init(nb::handle self, kit::Int<"n_qubits"> n_qubits, kit::Int<"n_layers", 2> n_layers,
                 kit::Bool<"bias", false> bias, kit::Str<"backend", "simulator"_fs> backend,
                 kit::Int<"shots", 1024> shots) {
    // The base initialiser comes first: it rejects bad sizes, and it runs torch's Module
    // initialiser, without which no parameter can be attached.
    nb::handle(base_cls).attr("__init__")(self, "n_qubits"_a = n_qubits.object,
                                          "n_layers"_a = n_layers.object,
                                          "backend"_a = backend.object, "shots"_a = shots.object);
    LUMENOR_SET(self, "use_bias", nb::bool_(bias.value));
    // Three expectations per qubit, so 4 qubits give 12. The bias has this same length.
    nb::object out_features =
        nb::steal(kit::check(PyNumber_Multiply(n_qubits.object.ptr(), nb::int_(3).ptr())));
    LUMENOR_SET(self, "out_features", out_features);
    if (bias.value) {
        nb::object zeros = kit::import_cached("torch", "zeros")(out_features);
        LUMENOR_SET(self, "bias",
                    kit::import_cached("torch.nn", "Parameter")(zeros, "requires_grad"_a = true));
    } else {
        // Registering None makes `bias` readable as None while keeping it out of parameters() and
        // the state dict.
        self.attr("register_parameter")("bias", nb::none());
    }
}

nb::object linear_forward(nb::handle self, kit::Any<"inputs"> inputs) {
    nb::object output = nb::handle(base_cls).attr("forward")(self, inputs.object);
    // `use_bias` decides, not the presence of a parameter, so the two must stay in step. The bias
    // of length 3n broadcasts over the batch dimension, and since this is torch's own addition,
    // autograd supplies its gradient.
    if (kit::truthy(LUMENOR_GET(self, "use_bias")))
        output = nb::steal(kit::check(PyNumber_Add(output.ptr(), LUMENOR_GET(self, "bias").ptr())));
    return output;
}

}  // namespace

LUMENOR_MODULE(m) {
    m.doc() = "A linear-style PyTorch quantum layer with an optional bias.";
    kit::import_cached("torch");
    kit::import_cached("torch.nn");
    kit::import_cached("numpy");
    // Must be set before the class below is built, which takes it as its base, and before an
    // instance calls back into it.
    base_cls = kit::import_cached("lumenor.torch.cordavel", "QuantumLayer");
    m.attr("QuantumLayer") = base_cls;
    kit::ClassBuilder(m, "QuantumLinear", nb::make_tuple(base_cls))
        .doc("A quantum layer in place of a fully connected layer: `out_features` = 3 * n_qubits "
             "values\n"
             "per sample (<X>, <Y>, <Z> of every qubit), plus a zero-initialised trainable `bias` "
             "when\n"
             "`bias` is true.\n\n"
             "    layer = QuantumLinear(4, bias=True)     # out_features 12\n"
             "    out = layer(torch.rand(8, 16))")
        .def("__init__", &linear_init)
        .def("forward", &linear_forward, kit::plain,
             "The base layer's output, plus the bias when in use.")
        .finish();
}
