// Shots per training batch: few early, more midway, many late, raised or lowered by the
// spread of recent gradient norms and kept within a fixed range.
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;

namespace lumenor::ml {

namespace {

// Returns a handle, which owns no reference, so callers use the module at once and never release
// it.
nb::handle np() { return kit::import_cached("numpy"); }

// PyObject_GetAttr returns a new reference, so the result is stolen rather than borrowed;
// borrowing would leak one reference per read.
nb::object get(nb::handle self, PyObject *name) {
    return nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
}
// The allocator keeps its state in Python attributes and has no C++ struct behind it. Each FIELD
// is therefore a fresh attribute lookup, which sees values assigned from Python after
// construction.
#define FIELD(self, name) get(self, LUMENOR_INTERN(name))

double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both an ordinary value and PyFloat_AsDouble's error mark, so only a pending Python
    // error tells the two apart.
    if (d == -1.0 && PyErr_Occurred())
        kit::raise_current();
    return d;
}

void allocator_init(nb::handle self, kit::Int<"min_shots", 500> min_shots,
                    kit::Int<"max_shots", 2000> max_shots, kit::Int<"base_shots", 1000> base_shots,
                    kit::Int<"variance_window", 5> window,
                    kit::Float<"high_variance_threshold", 0.1> high,
                    kit::Float<"low_variance_threshold", 0.01> low,
                    kit::Float<"high_variance_multiplier", 1.5> high_mult,
                    kit::Float<"low_variance_multiplier", 0.75> low_mult) {
    // Integer settings are stored as the Python objects themselves, so later comparisons,
    // negations and slices work on Python integers without narrowing them to a C++ type.
    LUMENOR_SET(self, "min_shots", min_shots.object);
    LUMENOR_SET(self, "max_shots", max_shots.object);
    LUMENOR_SET(self, "base_shots", base_shots.object);
    LUMENOR_SET(self, "variance_window", window.object);
    LUMENOR_SET(self, "high_variance_threshold", nb::float_(high.value));
    LUMENOR_SET(self, "low_variance_threshold", nb::float_(low.value));
    LUMENOR_SET(self, "high_variance_multiplier", nb::float_(high_mult.value));
    LUMENOR_SET(self, "low_variance_multiplier", nb::float_(low_mult.value));
    // Both histories are new lists for each allocator: update_history fills the first, and
    // shots_for_batch reads it and fills the second.
    LUMENOR_SET(self, "gradient_history", nb::list());
    LUMENOR_SET(self, "shot_history", nb::list());
    kit::logger().info("Initialized adaptive shot allocator: shots {}-{}, base={}",
                       min_shots.object, max_shots.object, base_shots.object);
}

/// The norms of the gradients (numpy's linalg.norm of each).
nb::list norms_of(nb::handle gradients) {
    // Accepts whatever can be iterated, which covers the caller's list of recent gradients as well
    // as the stored history; the norms come out in the same order.
    nb::list out;
    nb::handle norm = kit::import_cached("numpy.linalg", "norm");
    for (nb::handle g : gradients)
        out.append(nb::borrow(norm)(g));
    return out;
}

/// Population standard deviation of the norms of the gradients.
nb::object spread_of(nb::handle gradients) { return np().attr("std")(norms_of(gradients)); }

/// int(v): the integer part as a Python integer of any size (OverflowError or ValueError for
/// an infinite or undefined value, as int() raises them).
nb::object truncated(double v) { return nb::steal(kit::check(PyLong_FromDouble(v))); }

nb::object adjust(nb::handle self, nb::handle base, kit::List<"gradients"> gradients) {
    // A single norm has a spread of 0, which would pass for low variance under the default
    // threshold and cut the shots. Fewer than two gradients therefore leave the base as it is.
    if (nb::len(gradients.object) < 2)
        return nb::borrow(base);
    nb::object spread = spread_of(gradients.object);
    const double s = as_double(spread);
    nb::object base_f = nb::steal(kit::check(PyNumber_Float(base.ptr())));
    // Both comparisons are strict, so a spread equal to a threshold, or one that is NaN, falls
    // through to the unchanged base. With the defaults, norms 1.0 and 1.4 spread by 0.2, above
    // 0.1, and a base of 1000 becomes 1500.
    if (s > as_double(FIELD(self, "high_variance_threshold"))) {
        nb::object mult = FIELD(self, "high_variance_multiplier");
        // The product is cut toward zero, not rounded: 501 * 1.5 = 751.5 gives 751. The result may
        // exceed max_shots here, because clipping is left to shots_for_batch.
        nb::object r = truncated(as_double(base_f) * as_double(mult));
        kit::logger().debug("High gradient variance ({:.4f}) \u2192 increasing shots by {}x",
                            spread, mult);
        return r;
    }
    // Norms 1.00 and 1.01 spread by 0.005, below the default 0.01, so a base of 1000 becomes 750.
    if (s < as_double(FIELD(self, "low_variance_threshold"))) {
        nb::object mult = FIELD(self, "low_variance_multiplier");
        nb::object r = truncated(as_double(base_f) * as_double(mult));
        kit::logger().debug("Low gradient variance ({:.4f}) \u2192 decreasing shots by {}x", spread,
                            mult);
        return r;
    }
    return nb::borrow(base);
}

// Picks a base from the training progress, scales it by gradient spread when there are gradients
// to judge by, clips it, and records the final number. Each call appends to shot_history, so
// asking twice for one batch counts as two allocations.
nb::object shots_for_batch(nb::handle self, kit::Int<"epoch"> epoch, kit::Int<"total_epochs"> total,
                           kit::List<"recent_gradients", kit::none> recent) {
    // A total of one or less is replaced by 1, which keeps the division below from failing on zero
    // epochs.
    nb::object one = nb::int_(1);
    nb::object divisor =
        kit::check(PyObject_RichCompareBool(total.object.ptr(), one.ptr(), Py_GT)) == 1
            ? total.object
            : one;
    nb::object progress =
        nb::steal(kit::check(PyNumber_TrueDivide(epoch.object.ptr(), divisor.ptr())));
    const double p = as_double(progress);
    // The lower bound of each stage belongs to that stage: epoch 3 of 10 gives 0.3 and already
    // takes base_shots, and epoch 7 of 10 gives 0.7 and takes max_shots.
    nb::object shots = p < 0.3   ? FIELD(self, "min_shots")
                       : p < 0.7 ? FIELD(self, "base_shots")
                                 : FIELD(self, "max_shots");
    nb::object history = FIELD(self, "gradient_history");
    // Gradients passed by the caller win over the stored history. None and an empty list both fall
    // back to the history, which is used only once it holds three entries.
    if (!recent.is_none() && PyList_GET_SIZE(recent.object.ptr()) > 0) {
        // Called through the Python attribute, so a subclass that replaces _adjust_for_variance
        // also changes the allocation.
        shots = self.attr("_adjust_for_variance")(shots, recent.object);
    } else if (nb::len(history) >= 3) {
        nb::object w = FIELD(self, "variance_window");
        // Builds history[-w:], the newest w gradients. With a window of 5, seven entries give the
        // last five, and four entries give all four.
        nb::object neg = nb::steal(kit::check(PyNumber_Negative(w.ptr())));
        nb::object sl = nb::steal(kit::check(PySlice_New(neg.ptr(), Py_None, Py_None)));
        nb::object window = nb::steal(kit::check(PyObject_GetItem(history.ptr(), sl.ptr())));
        shots = self.attr("_adjust_for_variance")(shots, window);
    }
    // Scaling can leave the range at either end: with the defaults, 2000 * 1.5 = 3000 comes back
    // to 2000 and 500 * 0.75 = 375 comes back to 500.
    nb::object clipped =
        np().attr("clip")(shots, FIELD(self, "min_shots"), FIELD(self, "max_shots"));
    // numpy's clip yields a numpy scalar; converting it keeps plain Python integers in the history
    // and in the return value.
    shots = nb::steal(kit::check(PyNumber_Long(clipped.ptr())));
    FIELD(self, "shot_history").attr("append")(shots);
    kit::logger().debug("Shot allocation: epoch {}/{} (progress={:.2%}) \u2192 {} shots",
                        epoch.object, total.object, progress, shots);
    return shots;
}

void update_history(nb::handle self, kit::Any<"gradient"> gradient) {
    // The gradient is stored through its own copy() method, so a caller that later reuses the same
    // array in place does not alter the history. An object without copy() raises before anything
    // is stored.
    nb::object copy = nb::steal(
        kit::check(PyObject_CallMethodNoArgs(gradient.object.ptr(), LUMENOR_INTERN("copy"))));
    nb::object history = FIELD(self, "gradient_history");
    history.attr("append")(copy);
    nb::object w = FIELD(self, "variance_window");
    nb::object two = nb::int_(2);
    // Trimming waits until the list passes twice the window, then keeps one window. With a window
    // of 5, the eleventh entry cuts the list to five, so it is not sliced on every call.
    nb::object bound = nb::steal(kit::check(PyNumber_Multiply(two.ptr(), w.ptr())));
    nb::object n = nb::int_(nb::len(history));
    if (kit::check(PyObject_RichCompareBool(n.ptr(), bound.ptr(), Py_GT)) == 1) {
        nb::object neg = nb::steal(kit::check(PyNumber_Negative(w.ptr())));
        nb::object sl = nb::steal(kit::check(PySlice_New(neg.ptr(), Py_None, Py_None)));
        // The slice is a new list that replaces the attribute, so a reference taken earlier to the
        // old list no longer follows the history.
        LUMENOR_SET(self, "gradient_history",
                    nb::steal(kit::check(PyObject_GetItem(history.ptr(), sl.ptr()))));
    }
}

// The set of keys depends on the state: the shot figures appear only after an allocation and the
// gradient figures only once a gradient is stored, so readers must allow for their absence.
nb::dict statistics(nb::handle self) {
    nb::dict out;
    out["min_shots"] = FIELD(self, "min_shots");
    out["max_shots"] = FIELD(self, "max_shots");
    out["base_shots"] = FIELD(self, "base_shots");
    nb::object shots = FIELD(self, "shot_history");
    const size_t n = nb::len(shots);
    out["total_allocations"] = nb::int_(n);
    if (n > 0) {
        out["average_shots"] = np().attr("mean")(shots);
        out["current_shots"] = shots[nb::int_(n - 1)];
        out["shot_range"] = nb::make_tuple(
            nb::steal(kit::check(
                PyObject_CallOneArg(kit::import_cached("builtins", "min").ptr(), shots.ptr()))),
            nb::steal(kit::check(
                PyObject_CallOneArg(kit::import_cached("builtins", "max").ptr(), shots.ptr()))));
    }
    nb::object history = FIELD(self, "gradient_history");
    if (nb::len(history) > 0) {
        // The norms are computed once for both figures. Despite its key, gradient_variance holds
        // the standard deviation, taken over the whole stored history and not just the last window
        // that shots_for_batch uses.
        nb::list norms = norms_of(history);
        out["gradient_variance"] = np().attr("std")(norms);
        out["gradient_mean_norm"] = np().attr("mean")(norms);
    }
    return out;
}

void reset(nb::handle self) {
    // Clears the lists in place instead of assigning new ones, so other references to these same
    // lists see them emptied too.
    FIELD(self, "gradient_history").attr("clear")();
    FIELD(self, "shot_history").attr("clear")();
}

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() =
        "Adaptive shot allocation per training batch, following the training progress and the "
        "spread of recent gradient norms.";
    // The name _adjust_for_variance registered here must match the string shots_for_batch looks up
    // on self; renaming only one of them breaks the allocation at run time.
    kit::ClassBuilder(m, "AdaptiveShotAllocator")
        .doc("Shots per batch: `min_shots` below 30 % of the epochs, `base_shots` below 70 %, then "
             "`max_shots`; scaled up or down by the spread (standard deviation) of recent gradient "
             "norms and clipped to [min_shots, max_shots].")
        .def("__init__", &allocator_init)
        .def("get_shots_for_batch", &shots_for_batch, kit::plain,
             "The shots for this batch (recorded).")
        .def(
            "_adjust_for_variance",
            [](nb::handle self, kit::Int<"base_shots"> base, kit::List<"gradients"> g) {
                // Passes the Python object of the base on, so an unscaled result is that same
                // integer and not a converted copy.
                return adjust(self, base.object, g);
            },
            kit::plain, "`base_shots` scaled by the spread of the gradients' norms.")
        .def("update_gradient_history", &update_history, kit::plain,
             "Stores a copy of the gradient (at most 2 * variance_window are kept).")
        .def("get_statistics", &statistics, kit::plain,
             "Settings, allocation figures and gradient spread.")
        .def("reset", &reset, kit::plain, "Empties both histories; keeps the settings.")
        .finish();
}
