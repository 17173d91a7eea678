// The classical decoding stage: measured values rescaled to [0, 1], optionally projected by a
// matrix drawn on the first call (Glorot normal) or set by the caller.
#include "lumenor/kit/kit.hpp"

#include "../layer_config.hpp"

#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::layers {
namespace {

// Rescales a batch of measured values and, when an output width is set, multiplies it by a weight
// matrix. The matrix is settled once, either by a random draw on the first call, when the input
// width becomes known, or by set_weights; the _initialized flag records this and stops a later
// draw. Each call settles the weights if needed, then scales, then projects. The state lives in
// Python attributes of the layer, read afresh at each call.
nb::handle np() { return kit::import_cached("numpy"); }

void decoding_init(nb::handle self, kit::Int<"output_dim", kit::none> out,
                   kit::Str<"scaling", "expectation"_fs> s) {
    LUMENOR_SET(self, "output_dim", out.object);
    LUMENOR_SET(self, "scaling", s.object);
    LUMENOR_SET(self, "projection_weights", nb::none());
    // Without an output width there is nothing to draw, so the layer counts as settled from the
    // start.
    LUMENOR_SET(self, "_initialized", nb::bool_(out.is_none()));
}

// Draws standard normal values and multiplies them by √(2 / (input_dim + output_dim)): widths 6
// and 2 give √0.25 = 0.5. Once settled it returns at once, even for a different input_dim.
void initialize_projection(nb::handle self, nb::handle input_dim) {
    nb::object out = LUMENOR_GET(self, "output_dim");
    if (out.is_none() || kit::truthy(LUMENOR_GET(self, "_initialized")))
        return;
    nb::object total = nb::steal(kit::check(PyNumber_Add(input_dim.ptr(), out.ptr())));
    nb::object ratio =
        nb::steal(kit::check(PyNumber_TrueDivide(nb::float_(2.0).ptr(), total.ptr())));
    nb::object scale = kit::import_cached("math", "sqrt")(ratio);
    nb::object w = np().attr("random").attr("randn")(input_dim, out) * scale;
    LUMENOR_SET(self, "projection_weights", w);
    // The flag is set last, so if the draw raises, the next call tries again.
    LUMENOR_SET(self, "_initialized", nb::bool_(true));
}

nb::object decode(nb::handle self, kit::Any<"inputs"> in) {
    nb::object x = in.object;
    if (!kit::truthy(LUMENOR_GET(self, "_initialized"))) {
        // The width is read only while the weights are unsettled, and this is where a
        // one-dimensional input fails.
        nb::object width = x.attr("shape")[1];
        self.attr("_initialize_projection")(width);
    }
    nb::object scaling = LUMENOR_GET(self, "scaling");
    nb::object scaled;
    // Maps −1 to 0, 0 to 0.5 and 1 to 1. Nothing is clipped, so an input of 3 gives 2.
    if (scaling.equal(nb::str("expectation")))
        scaled = (x + nb::float_(1.0)) / nb::float_(2.0);
    else if (scaling.equal(nb::str("probability")))
        scaled = np().attr("clip")(x, 0.0, 1.0);
    else if (scaling.equal(nb::str("none")))
        scaled = x;
    else
        kit::raise_value_error("Unknown scaling: " + kit::str(scaling));
    // The stored matrix decides whether to project, not output_dim. Its entries can be negative,
    // so projected values may leave [0, 1].
    nb::object w = LUMENOR_GET(self, "projection_weights");
    if (!w.is_none())
        return np().attr("dot")(scaled, w);
    // With scaling "none" and no matrix, this is the caller's own input object.
    return scaled;
}

// Only the column count is compared with output_dim; a wrong row count shows up later, in the dot
// product.
void set_weights(nb::handle self, kit::Any<"weights"> weights) {
    nb::object out = LUMENOR_GET(self, "output_dim");
    if (out.is_none())
        kit::raise_value_error("Cannot set weights when output_dim is None");
    nb::object shape = weights.object.attr("shape");
    nb::object cols = shape[1];
    if (!cols.equal(out))
        kit::raise_value_error("Expected weights shape (*, " + kit::str(out) + "), got " +
                               kit::str(shape));
    LUMENOR_SET(self, "projection_weights", weights.object);
    // Marks the layer as settled so that the first call does not draw over these weights.
    LUMENOR_SET(self, "_initialized", nb::bool_(true));
}

// The weights are not part of the configuration, so a layer rebuilt from it draws its own.
nb::object get_config(nb::handle self) { return config_of(self, {"output_dim", "scaling"}); }

}  // namespace
}  // namespace lumenor::layers

using namespace lumenor::layers;

LUMENOR_MODULE(m) {
    m.doc() = "The classical decoding layer: measured values to [0, 1] and an optional projection.";
    kit::import_cached("numpy");
    kit::ClassBuilder(m, "DecodingLayer")
        .doc("Rescales measured values (\"expectation\": (x + 1) / 2; \"probability\": clipped to\n"
             "[0, 1]; \"none\") and, with `output_dim`, multiplies them by a projection matrix "
             "drawn on\n"
             "the first call (Glorot normal, numpy's global generator) or given by set_weights.")
        .def("__init__", &decoding_init)
        .def(
            "_initialize_projection",
            [](nb::handle self, kit::Int<"input_dim"> d) { initialize_projection(self, d.object); },
            kit::plain, "Draws the (input_dim, output_dim) matrix unless settled.")
        .def("__call__", &decode, kit::plain, "The decoded batch.")
        .def("set_weights", &set_weights, kit::plain,
             "Installs the caller's matrix itself (no copy).")
        .def(
            "get_weights", [](nb::handle self) { return LUMENOR_GET(self, "projection_weights"); },
            kit::plain, "The projection matrix itself, or None.")
        .def("get_config", &get_config, kit::plain, "The layer's settings.")
        .finish();
}
