// Gradient noise tracking: per-step statistics of a training loop's gradients (norm, element
// variance, extremes, mean magnitude, signal-to-noise ratio over the latest gradients), with
// stability warnings, recent averages, sampling advice, a plateau test and a summary.
//
// Float64 numpy arrays are reduced natively the way numpy reduces them; any other gradient
// (lists, other element types, array subclasses) goes through numpy itself.
#include "lumenor/kit/kit.hpp"
#include "lumenor/core/reductions.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
namespace red = lumenor::core::reductions;
using namespace nb::literals;

namespace lumenor::ml {

namespace {

nb::handle np() { return kit::import_cached("numpy"); }
nb::handle np_float64() { return kit::import_cached("numpy", "float64"); }

// Wraps a native result as numpy.float64, the type numpy's own reductions return for float64
// arrays, so callers cannot tell from the type which route was taken.
nb::object f64(double v) {
    nb::object f = nb::steal(kit::check(PyFloat_FromDouble(v)));
    return nb::steal(kit::check(PyObject_CallOneArg(np_float64().ptr(), f.ptr())));
}

/// A read-only view of an exact numpy.ndarray of native float64 in C order.
struct View {
    kit::Buffer buffer;
    const Py_buffer &buf() const { return buffer.view(); }
    std::span<const double> span() const {
        return {(const double *) buffer.data(), (size_t) (buffer.size_bytes() / 8)};
    }
};

bool view_of(nb::handle obj, View &v) {
    // An exact type test, because a subclass such as a masked array may define its own reductions,
    // which a raw read of the memory would bypass.
    if (Py_TYPE(obj.ptr()) != (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr())
        return false;
    if (!v.buffer.try_acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
        return false;
    // The format "d" admits native doubles only; byte-swapped or integer data of the same width is
    // turned away. Empty arrays are refused as well and so get whatever numpy does for them, for
    // instance the error of its max. After a false return the buffer may still be held until the
    // View is destroyed.
    return v.buf().itemsize == 8 && v.buffer.format() == "d" && v.buf().len > 0;
}

// Shapes are compared and not just sizes: (2, 3) and (3, 2) both hold six elements, but numpy
// refuses to stack them, and the native route must not accept them either.
bool same_shape(const Py_buffer &a, const Py_buffer &b) {
    if (a.ndim != b.ndim)
        return false;
    for (int i = 0; i < a.ndim; ++i)
        if (a.shape[i] != b.shape[i])
            return false;
    return true;
}

// Assigned at module initialisation, and needed by compute_statistics for every record it returns.
kit::Record statistics_record;
nb::handle tracker_class;
/// The tracker's own steps: `update` runs one natively while `type(self)` still finds it (the
/// class alone decides; an instance attribute of the name is not consulted).
kit::OwnMethod own_compute_statistics, own_compute_snr, own_check_stability;

/// `type(self)`, for the class-only checks.
nb::handle type_of(nb::handle self) { return (PyObject *) Py_TYPE(self.ptr()); }

/// The last k items of a sequence: k >= 1 the last min(k, n), 0 all, negative all but the first |k|.
std::pair<Py_ssize_t, Py_ssize_t> last_items(Py_ssize_t n, int64_t k) {
    if (k >= 1)
        return {std::max<Py_ssize_t>(0, n - (Py_ssize_t) std::min<int64_t>(k, n)), n};
    if (k == 0)
        return {0, n};
    // -k overflows for the smallest int64; any k at or below -n skips everything.
    return {k <= -(int64_t) n ? n : (Py_ssize_t) -k, n};
}

double compute_snr(nb::handle self) {
    nb::object history = LUMENOR_GET(self, "gradient_history");
    int64_t k = kit::convert::int64_clamped(
        kit::convert::integer(LUMENOR_GET(self, "compute_snr_window"), "compute_snr_window"));
    Py_ssize_t len = kit::py_len(history);
    auto [lo, hi] = last_items(len, k);
    // These references keep the arrays alive while raw pointers into them are in use, whatever
    // happens to the history meanwhile.
    std::vector<nb::object> items;
    items.reserve((size_t) (hi - lo));
    for (Py_ssize_t i = lo; i < hi; ++i)
        items.push_back(nb::steal(kit::check(PySequence_GetItem(history.ptr(), i))));
    if (!items.empty()) {
        std::vector<View> views(items.size());
        bool native = true;
        // The view is acquired before the shapes are compared, so on the first pass views[0] is
        // compared with itself. One gradient that fails either test ends the loop and sends the
        // whole window through numpy, since the two routes are not mixed.
        for (size_t i = 0; i < items.size() && native; ++i)
            native = view_of(items[i], views[i]) && same_shape(views[i].buf(), views[0].buf());
        if (native) {
            std::vector<const double *> rows(items.size());
            for (size_t i = 0; i < items.size(); ++i)
                rows[i] = (const double *) views[i].buffer.data();
            return red::snr_across_rows(rows, (size_t) (views[0].buf().len / 8));
        }
    }
    nb::list selected;
    for (auto &it : items)
        selected.append(it);
    // Gradients of unequal shape raise here, as does an empty selection, because numpy cannot
    // stack them.
    nb::object stacked = np().attr("stack")(selected);
    nb::object mean = np().attr("mean")(stacked, "axis"_a = 0);
    nb::object std_ = np().attr("std")(stacked, "axis"_a = 0);
    // The small constant keeps the ratio finite for an element that never changes. For the
    // gradients [1, 2] and [3, 2] the means are [2, 2] and the deviations [1, 0], so the ratios
    // are about 2 and 2e8 and their mean about 1e8: a single constant element dominates the
    // figure.
    nb::object r = np().attr("abs")(mean) / (std_ + nb::float_(1e-8));
    return nb::cast<double>(nb::float_(np().attr("mean")(r)));
}

nb::object compute_statistics(nb::handle self, nb::handle gradient, nb::handle step) {
    nb::object norm, var, mx, mn, mag;
    {
        // The inner scope releases the buffer before the code below calls back into Python.
        View v;
        if (view_of(gradient, v)) {
            const auto s = red::element_statistics(v.span());
            norm = f64(s.norm);
            var = f64(s.variance);
            mx = f64(s.max);
            mn = f64(s.min);
            mag = f64(s.mean_abs);
        }
    }
    // A norm that is still unset means the native route was not taken. All five figures then come
    // from numpy, so one record never mixes the two sources. For a matrix, numpy's default norm is
    // also taken over all elements.
    if (!norm.is_valid()) {
        norm = np().attr("linalg").attr("norm")(gradient);
        var = np().attr("var")(gradient);
        mx = np().attr("max")(gradient);
        mn = np().attr("min")(gradient);
        mag = np().attr("mean")(np().attr("abs")(gradient));
    }
    nb::object snr;
    nb::object history = LUMENOR_GET(self, "gradient_history");
    Py_ssize_t held = kit::py_len(history);
    nb::object window = LUMENOR_GET(self, "compute_snr_window");
    nb::object held_obj = nb::int_(held);
    // update appends the gradient before calling this, so the current one is counted. With a
    // window of 10 the first nine records get an SNR of 0 and the tenth is the first real value.
    // The readers below take 0 to mean that no ratio is available yet. The comparison goes through
    // Python because the window may be an integer of any size.
    if (kit::check(PyObject_RichCompareBool(held_obj.ptr(), window.ptr(), Py_GE)) == 1) {
        // When a subclass replaces _compute_snr, its version is called through Python; otherwise
        // the native function is entered directly.
        if (own_compute_snr.is_own_by(type_of(self)))
            snr = nb::float_(compute_snr(self));
        else
            snr = self.attr("_compute_snr")();
    } else {
        snr = nb::float_(0.0);
    }
    return statistics_record.make({step, norm, var, snr, mx, mn, mag});
}

double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // −1.0 is both a legal value and the error signal, so the pending Python error has to be
    // checked.
    if (d == -1.0 && PyErr_Occurred())
        kit::raise_current();
    return d;
}

void check_stability(nb::handle stats) {
    auto &log = kit::logger();
    nb::object step = LUMENOR_GET(stats, "step");
    nb::object snr = LUMENOR_GET(stats, "gradient_snr");
    double s = as_double(snr);
    // An SNR of 0 marks a window that is not full yet and must not warn. The three tests are
    // independent, so one step can log up to three warnings. Their bounds are strict, and a NaN
    // fails each comparison and stays silent.
    if (s > 0 && s < 0.5)
        log.warning("Step {}: Low gradient SNR ({:.3f}). Training may be unstable. Consider "
                    "increasing SPSA samples.",
                    step, snr);
    nb::object var = LUMENOR_GET(stats, "gradient_variance");
    if (as_double(var) > 1.0)
        log.warning("Step {}: High gradient variance ({:.3f}). Consider adaptive measurement or "
                    "more shots.",
                    step, var);
    nb::object norm = LUMENOR_GET(stats, "gradient_norm");
    if (as_double(norm) < 1e-6)
        log.warning("Step {}: Very small gradient norm ({:.2e}). Possible barren plateau!", step,
                    norm);
}

void tracker_init(nb::handle self, kit::Int<"window_size", 100> window_size,
                  kit::Int<"compute_snr_window", 10> snr_window) {
    // The history never holds more than window_size gradients, so a larger SNR window would never
    // fill and the ratio would stay 0 for good. Equal values are allowed. The check comes before
    // any attribute is set, so a refused call leaves the object unchanged.
    if (kit::check(PyObject_RichCompareBool(snr_window.object.ptr(), window_size.object.ptr(),
                                            Py_GT)) == 1)
        kit::raise_value_error(kit::format("compute_snr_window ({}) must be <= window_size ({})",
                                           snr_window.object, window_size.object));
    LUMENOR_SET(self, "window_size", window_size.object);
    LUMENOR_SET(self, "compute_snr_window", snr_window.object);
    // The bounded deque drops its oldest gradient on each append once it is full, which limits
    // memory to window_size copies. A negative window_size is refused by the deque itself.
    LUMENOR_SET(self, "gradient_history",
                kit::import_cached("collections", "deque")("maxlen"_a = window_size.object));
    LUMENOR_SET(self, "stats_history", nb::list());
    kit::logger().info("Initialized GradientNoiseTracker: window_size={}, snr_window={}",
                       window_size.object, snr_window.object);
}

nb::object tracker_update(nb::handle self, kit::Any<"gradient"> gradient, kit::Int<"step"> step) {
    // A copy is stored because training loops often reuse one array in place; without it every
    // entry of the history would show the latest values and the deviation would be 0. The gradient
    // therefore needs a copy method, which lists have too.
    nb::object copy = nb::steal(
        kit::check(PyObject_CallMethodNoArgs(gradient.object.ptr(), LUMENOR_INTERN("copy"))));
    nb::object history = LUMENOR_GET(self, "gradient_history");
    nb::object r = nb::steal(
        kit::check(PyObject_CallMethodOneArg(history.ptr(), LUMENOR_INTERN("append"), copy.ptr())));
    // This must follow the append, as the SNR is taken over a history that includes the present
    // gradient. An override in a subclass is honoured, and whatever it returns is what gets stored
    // and checked.
    nb::object stats = own_compute_statistics.is_own_by(type_of(self))
                           ? compute_statistics(self, gradient.object, step.object)
                           : self.attr("_compute_statistics")(gradient.object, step.object);
    nb::object list = LUMENOR_GET(self, "stats_history");
    // Lists take the direct append; any other object put in this attribute is used through its own
    // append method. The comma expression supplies the 0 that check takes as success.
    kit::check(PyList_Check(list.ptr()) ? PyList_Append(list.ptr(), stats.ptr())
                                        : (list.attr("append")(stats), 0));
    // The record is already stored at this point, so it is kept even if an overridden check
    // raises.
    if (own_check_stability.is_own_by(type_of(self)))
        check_stability(stats);
    else
        self.attr("_check_stability")(stats);
    return stats;
}

/// A snapshot of the records of `stats_history`: reading a record's fields and comparing them
/// runs Python code, which may change the history itself.
nb::list records(nb::handle self) { return nb::list(LUMENOR_GET(self, "stats_history")); }

/// numpy's mean of one field over records lo..hi; native when every value is a float.
nb::object field_mean(const nb::list &recs, Py_ssize_t lo, Py_ssize_t hi, const char *field) {
    std::vector<double> vals;
    vals.reserve((size_t) (hi - lo));
    nb::list objs;
    bool native = true;
    for (Py_ssize_t i = lo; i < hi; ++i) {
        nb::object v =
            nb::steal(kit::check(PyObject_GetAttrString(PyList_GET_ITEM(recs.ptr(), i), field)));
        // numpy.float64 derives from Python's float, so its value can be read directly, but other
        // subclasses are excluded by the exact type test. A float32 figure, as numpy gives for
        // float32 gradients, turns the native route off for the whole field, and numpy then
        // decides the result type.
        if (native && PyFloat_Check(v.ptr()) && !PyFloat_CheckExact(v.ptr()) &&
            Py_TYPE(v.ptr()) == (PyTypeObject *) np_float64().ptr())
            vals.push_back(PyFloat_AS_DOUBLE(v.ptr()));
        else if (native && PyFloat_CheckExact(v.ptr()))
            vals.push_back(PyFloat_AS_DOUBLE(v.ptr()));
        else
            native = false;
        // Every value is also kept as an object, because the need for the numpy route may show up
        // only at a later record.
        objs.append(v);
    }
    if (native && !vals.empty())
        return f64(red::mean(vals));
    return np().attr("mean")(objs);
}

nb::object recent_statistics(nb::handle self, kit::Int<"n_steps", 10> n_steps) {
    nb::list recs = records(self);
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::dict out;
    if (n == 0)
        return out;
    // With 25 records and n_steps = 10 this selects records 15 to 24. A negative n_steps skips
    // that many from the start and may leave nothing, in which case the dictionary stays empty
    // instead of holding means of no values.
    auto [lo, hi] = last_items(n, n_steps.clamped());
    if (hi - lo <= 0)
        return out;
    out["avg_gradient_norm"] = field_mean(recs, lo, hi, "gradient_norm");
    out["avg_gradient_variance"] = field_mean(recs, lo, hi, "gradient_variance");
    out["avg_gradient_snr"] = field_mean(recs, lo, hi, "gradient_snr");
    out["avg_gradient_magnitude"] = field_mean(recs, lo, hi, "mean_gradient_magnitude");
    // Reports how many records were averaged, not how many were asked for: 4 records with n_steps
    // = 10 give 4.
    out["n_steps"] = nb::int_(hi - lo);
    return out;
}

// Compares through Python, so it works for numpy scalars and plain numbers alike. A comparison
// with NaN is false here and in py_gt.
bool py_lt(nb::handle a, double b) {
    nb::object bb = nb::float_(b);
    return kit::check(PyObject_RichCompareBool(a.ptr(), bb.ptr(), Py_LT)) == 1;
}
bool py_gt(nb::handle a, double b) {
    nb::object bb = nb::float_(b);
    return kit::check(PyObject_RichCompareBool(a.ptr(), bb.ptr(), Py_GT)) == 1;
}

nb::dict recent_of(nb::handle self) {
    // Called as a Python method so that a subclass's version is used. The result is taken as a
    // dict without a conversion, so an override has to return one.
    nb::object r = self.attr("get_recent_statistics")("n_steps"_a = 10);
    return nb::borrow<nb::dict>(r);
}

bool history_empty(nb::handle self) { return kit::py_len(LUMENOR_GET(self, "stats_history")) == 0; }

bool should_increase(nb::handle self, kit::Float<"variance_threshold", 0.5> vt,
                     kit::Float<"snr_threshold", 1.0> st) {
    if (history_empty(self))
        return false;
    nb::dict rec = recent_of(self);
    if (PyDict_GET_SIZE(rec.ptr()) == 0)
        return false;
    bool high_variance = py_gt(rec["avg_gradient_variance"], vt.value);
    nb::object snr = rec["avg_gradient_snr"];
    // An average of 0 means that no record in the range had a ratio, which is no evidence of
    // noise. With the default limits, variance 0.2 and SNR 0 give false, while the same variance
    // with SNR 0.8 gives true.
    bool low_snr = py_lt(snr, st.value) && py_gt(snr, 0.0);
    return high_variance || low_snr;
}

bool should_decrease(nb::handle self, kit::Float<"variance_threshold", 0.1> vt,
                     kit::Float<"snr_threshold", 3.0> st) {
    if (history_empty(self))
        return false;
    nb::dict rec = recent_of(self);
    if (PyDict_GET_SIZE(rec.ptr()) == 0)
        return false;
    bool low_variance = py_lt(rec["avg_gradient_variance"], vt.value);
    bool high_snr = py_gt(rec["avg_gradient_snr"], st.value);
    // Both conditions must hold here, whereas one is enough to advise more samples. With the
    // defaults there is a gap between the two: variance 0.3 and SNR 2 advise neither. Records with
    // an SNR of 0 still enter the average, so five at 0 and five at 4 give 2, which is below 3.
    return low_variance && high_snr;
}

bool detect_plateau(nb::handle self, kit::Int<"window", 20> window,
                    kit::Float<"threshold", 1e-4> threshold) {
    nb::list recs = records(self);
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::object n_obj = nb::int_(n);
    // A history shorter than the window never counts as a plateau, so with the default of 20 the
    // first 19 steps return false.
    if (kit::check(PyObject_RichCompareBool(n_obj.ptr(), window.object.ptr(), Py_LT)) == 1)
        return false;
    auto [lo, hi] = last_items(n, window.clamped());
    bool plateau = true;
    for (Py_ssize_t i = lo; i < hi && plateau; ++i) {
        nb::object v = nb::steal(
            kit::check(PyObject_GetAttrString(PyList_GET_ITEM(recs.ptr(), i), "gradient_norm")));
        // One norm at or above the threshold ends the loop, and a NaN norm does the same because
        // it does not compare as below.
        plateau = py_lt(v, threshold.value);
    }
    if (plateau)
        kit::logger().warning(
            "Training plateau detected: gradient norm < {} for {} consecutive steps",
            nb::float_(threshold.value), window.object);
    return plateau;
}

void tracker_reset(nb::handle self) {
    // Both containers are emptied in place, so references held elsewhere to the same objects see
    // them empty too.
    LUMENOR_GET(self, "gradient_history").attr("clear")();
    LUMENOR_GET(self, "stats_history").attr("clear")();
    kit::logger().info("Reset GradientNoiseTracker");
}

nb::dict summary(nb::handle self) {
    nb::list recs = records(self);
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::dict out;
    out["total_steps"] = nb::int_(n);
    // With no records only the count is returned, since numpy's minimum and maximum raise on an
    // empty list.
    if (n == 0)
        return out;
    nb::list norms, vars, snrs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *r = PyList_GET_ITEM(recs.ptr(), i);
        norms.append(nb::steal(kit::check(PyObject_GetAttrString(r, "gradient_norm"))));
        vars.append(nb::steal(kit::check(PyObject_GetAttrString(r, "gradient_variance"))));
        nb::object s = nb::steal(kit::check(PyObject_GetAttrString(r, "gradient_snr")));
        // Records made before the window was full carry an SNR of 0 and would pull the mean down.
        // For 0, 0, 2 and 4 the reported mean is 3, not 1.5; when no positive value exists, 0 is
        // reported.
        if (py_gt(s, 0.0))
            snrs.append(s);
    }
    nb::handle numpy = np();
    out["mean_gradient_norm"] = numpy.attr("mean")(norms);
    out["std_gradient_norm"] = numpy.attr("std")(norms);
    out["mean_variance"] = numpy.attr("mean")(vars);
    out["mean_snr"] = nb::len(snrs) ? numpy.attr("mean")(snrs) : nb::object(nb::float_(0.0));
    out["min_gradient_norm"] = numpy.attr("min")(norms);
    out["max_gradient_norm"] = numpy.attr("max")(norms);
    return out;
}

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Gradient noise tracking for training loops: per-step gradient statistics, "
              "stability warnings, sampling advice and plateau detection.";
    nb::handle int_t = kit::import_cached("builtins", "int"),
               float_t = kit::import_cached("builtins", "float");
    // compute_statistics passes its seven values by position, so this field order has to match its
    // call to make.
    statistics_record =
        kit::RecordBuilder(m, "GradientStatistics")
            .doc("Statistics of one step's gradient: the step, the Euclidean norm, the variance of "
                 "the "
                 "elements, the signal-to-noise ratio over the latest gradients, the extremes and "
                 "the "
                 "mean absolute value of the elements.")
            .field("step", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("gradient_norm", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("gradient_variance", kit::Kind::any, kit::Default::required, nb::handle(),
                   float_t)
            .field("gradient_snr", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("gradient_max", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("gradient_min", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("mean_gradient_magnitude", kit::Kind::any, kit::Default::required, nb::handle(),
                   float_t)
            .finish();

    nb::object cls =
        kit::ClassBuilder(m, "GradientNoiseTracker")
            .doc("Tracks the gradients of a training loop, one update per step.\n\n"
                 "    tracker = GradientNoiseTracker(window_size=100, compute_snr_window=10)\n"
                 "    stats = tracker.update(gradient, step)\n"
                 "    tracker.should_increase_samples(), tracker.detect_plateau(), "
                 "tracker.get_summary()\n\n"
                 "`gradient_history` is a deque of the last `window_size` gradient copies; "
                 "`stats_history` holds every record since construction or `reset`.")
            .def("__init__", &tracker_init)
            .def("update", &tracker_update, kit::plain,
                 "Records a copy of the gradient and returns (and keeps) its statistics.")
            .def(
                "_compute_statistics",
                [](nb::handle self, kit::Any<"gradient"> g, kit::Int<"step"> step) {
                    return compute_statistics(self, g.object, step.object);
                },
                kit::plain, "The statistics of one gradient; stores nothing.")
            .def(
                "_compute_snr", [](nb::handle self) { return compute_snr(self); }, kit::plain,
                "Mean over the elements of |mean| / (std + 1e-8) across the latest "
                "compute_snr_window gradients.")
            .def(
                "_check_stability",
                [](nb::handle, kit::Any<"stats"> stats) { check_stability(stats.object); },
                kit::plain, "Logs a warning for a low SNR, a high variance or a vanishing norm.")
            .def("get_recent_statistics", &recent_statistics, kit::plain,
                 "Averages over the last n_steps records (0: all).")
            .def("should_increase_samples", &should_increase, kit::plain,
                 "Whether the recent variance is high or the recent SNR low.")
            .def("should_decrease_samples", &should_decrease, kit::plain,
                 "Whether the recent variance is low and the recent SNR high.")
            .def("detect_plateau", &detect_plateau, kit::plain,
                 "Whether every gradient norm of the last `window` records is below `threshold`.")
            .def("reset", &tracker_reset, kit::plain,
                 "Forgets every gradient and record; keeps the settings.")
            .def("get_summary", &summary, kit::plain,
                 "Figures over every record since construction or reset.")
            .finish();
    // Releasing the reference leaves the class owned for the life of the process, so the plain
    // handle stays valid and nothing is destroyed at exit after the interpreter has gone.
    tracker_class = cls.release();
    // These three look up methods of the finished class, so they must come after finish. They are
    // what update and compute_statistics consult to decide between the native function and a
    // subclass's override.
    own_compute_statistics = kit::OwnMethod(tracker_class, "_compute_statistics");
    own_compute_snr = kit::OwnMethod(tracker_class, "_compute_snr");
    own_check_stability = kit::OwnMethod(tracker_class, "_check_stability");
}
