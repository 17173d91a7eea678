// The classical encoding stage: rows normalised and brought to a fixed width.
#include "lumenor/kit/kit.hpp"

#include "../layer_config.hpp"

#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::layers {
namespace {

// Scales each row of a batch by its norm, then pads or cuts the rows to a fixed number of columns.
// The constructor only stores the settings and may warn about the width; the normalisation name
// and a negative width are checked when a batch is encoded, so attributes changed in between are
// covered too. Normalising comes first, so padding does not enter the norm and cut columns have
// already counted in it.
nb::handle np() { return kit::import_cached("numpy"); }

// Further keyword arguments are accepted and ignored.
void encoding_init(nb::handle self, kit::Int<"target_dim"> target,
                   kit::Str<"normalization", "l2"_fs> norm,
                   kit::Float<"padding_value", 0.0> padding, nb::kwargs) {
    LUMENOR_SET(self, "target_dim", target.object);
    LUMENOR_SET(self, "normalization", norm.object);
    LUMENOR_SET(self, "padding_value", nb::float_(padding.value));
    int64_t t = target.clamped();
    // A power of two has a single bit set, so t & (t − 1) is 0: 8 & 7 = 0, while 6 & 5 = 4 warns.
    // Zero and negative widths pass without a warning.
    if (t > 0 && (t & (t - 1)) != 0) {
        std::string text = "target_dim=" + kit::str(target.object) +
                           " is not a power of 2. This may not align with qubit requirements.";
        // stacklevel 2 reports the warning one level up from where it is raised.
        kit::import_cached("warnings", "warn")(text, kit::import_cached("builtins", "UserWarning"),
                                               "stacklevel"_a = 2);
    }
}

nb::object encode(nb::handle self, kit::Any<"inputs"> in) {
    nb::handle numpy = np();
    nb::object x = in.object;
    nb::object norm = LUMENOR_GET(self, "normalization");
    nb::object normalized;
    if (norm.equal(nb::str("l2"))) {
        nb::object norms = numpy.attr("linalg").attr("norm")(x, "axis"_a = 1, "keepdims"_a = true);
        // The small addend keeps a row of zeros at zero instead of dividing by zero, and leaves
        // other rows a hair below unit norm.
        normalized = x / (norms + nb::float_(1e-8));
    } else if (norm.equal(nb::str("l1"))) {
        nb::object norms =
            numpy.attr("sum")(numpy.attr("abs")(x), "axis"_a = 1, "keepdims"_a = true);
        normalized = x / (norms + nb::float_(1e-8));
    } else if (norm.equal(nb::str("none"))) {
        normalized = x;
    } else {
        kit::raise_value_error("Unknown normalization: " + kit::str(norm));
    }
    nb::object shape = normalized.attr("shape");
    nb::object current = shape[1];
    nb::object target = LUMENOR_GET(self, "target_dim");
    // A negative width must stop here, because as a slice end it would silently drop columns from
    // the right: −1 would keep all but the last.
    if (kit::check(PyObject_RichCompareBool(target.ptr(), nb::int_(0).ptr(), Py_LT)) == 1)
        kit::raise_value_error("target_dim must be non-negative, got " + kit::str(target));
    if (kit::check(PyObject_RichCompareBool(current.ptr(), target.ptr(), Py_LT)) == 1) {
        nb::object missing = nb::steal(kit::check(PyNumber_Subtract(target.ptr(), current.ptr())));
        // The padding takes the batch's own dtype, so joining does not widen it: a float32 batch
        // stays float32.
        nb::object block = numpy.attr("full")(nb::make_tuple(shape[0], missing),
                                              LUMENOR_GET(self, "padding_value"),
                                              "dtype"_a = normalized.attr("dtype"));
        return numpy.attr("concatenate")(nb::make_tuple(normalized, block), "axis"_a = 1);
    }
    if (kit::check(PyObject_RichCompareBool(current.ptr(), target.ptr(), Py_GT)) == 1) {
        // Keeps the first target columns. The row [3, 4] cut to one column gives 0.6, so a cut row
        // no longer has norm 1. For a numpy array the slice is a view, which under "none" shares
        // the input's memory.
        nb::object cols = nb::steal(kit::check(PySlice_New(nullptr, target.ptr(), nullptr)));
        nb::object all = nb::steal(kit::check(PySlice_New(nullptr, nullptr, nullptr)));
        return normalized[nb::make_tuple(all, cols)];
    }
    // The width already fits; under "none" this is the input object itself.
    return normalized;
}

nb::object get_config(nb::handle self) {
    return config_of(self, {"target_dim", "normalization", "padding_value"});
}

}  // namespace
}  // namespace lumenor::layers

using namespace lumenor::layers;

LUMENOR_MODULE(m) {
    m.doc() = "The classical encoding layer: normalised rows at a fixed width.";
    kit::import_cached("numpy");
    kit::ClassBuilder(m, "EncodingLayer")
        .doc("Normalises every row (\"l2\", \"l1\" or \"none\"; 1e-8 is added to each norm) and "
             "pads\n"
             "with `padding_value` or truncates to `target_dim` columns.\n\n"
             "    EncodingLayer(8)(np.array([[3.0, 4.0]]))   # [[0.6, 0.8, 0, 0, 0, 0, 0, 0]]")
        .def("__init__", &encoding_init)
        .def("__call__", &encode, kit::plain, "The encoded batch, (batch_size, target_dim).")
        .def("get_config", &get_config, kit::plain, "The layer's settings.")
        .finish();
}
