// Stopping aids for a caller's training loop: `EarlyStopping` counts epochs without
// improvement of one monitored value, `ConvergenceDetector` looks at the recent course of the
// value for plateaus, divergence and oscillation; `create_kelmish` builds either by name.
//
// Every field is a public attribute that the caller may change between calls; each
// operation reads the fields it needs afresh.
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {

namespace {

// Shorthand for an interned attribute name. It is undefined again before the module block, so the
// lambdas there spell out LUMENOR_INTERN.
#define F(name) LUMENOR_INTERN(name)

// PyObject_GetAttr hands back a new reference, which the returned object takes over. The value
// therefore stays alive even if Python code replaces the attribute while a caller is still using
// it.
nb::object field(nb::handle self, PyObject *name) {
    return nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
}
double field_double(nb::handle self, PyObject *name) {
    return kit::convert::real(field(self, name));
}
bool field_bool(nb::handle self, PyObject *name) { return kit::truthy(field(self, name)); }
// PyObject_SetAttr takes its own reference, so callers may pass a temporary such as nb::int_(0).
void set_field(nb::handle self, PyObject *name, nb::handle value) {
    kit::check(PyObject_SetAttr(self.ptr(), name, value.ptr()));
}

// An object that is not a str simply answers false and raises nothing, so an attribute the caller
// has set to None or a number can be tested directly.
bool text_is(PyObject *v, const char *text) {
    return PyUnicode_Check(v) && PyUnicode_CompareWithASCIIString(v, text) == 0;
}

// Called only by the two constructors. A `mode` assigned later is not checked again, and the code
// that reads it treats every value other than "min" as "max".
void check_mode(const kit::Str<"mode", "min"_fs> &mode) {
    std::string m = mode.value();
    if (m != "min" && m != "max")
        kit::raise_value_error("Mode must be 'min' or 'max', got: " + m);
}

// The starting best when there is no baseline: +inf in "min" mode and -inf in "max" mode, so the
// first finite value counts as an improvement for a finite `min_delta`.
constexpr double inf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// EarlyStopping

void early_init(nb::handle self, kit::Int<"patience", 10> patience,
                kit::Float<"min_delta", 0.0> min_delta, kit::Str<"mode", "min"_fs> mode,
                kit::Bool<"restore_best_weights", true> restore,
                kit::Float<"baseline", kit::none> baseline, kit::Bool<"verbose", true> verbose) {
    check_mode(mode);
    // Compared as Python objects rather than as a C integer, so a patience of any size works. The
    // comparison answers 1, 0, or -1 for an error, hence the check around it and the test for 1.
    if (kit::check(PyObject_RichCompareBool(patience.object.ptr(), nb::int_(0).ptr(), Py_LT)) == 1)
        kit::raise_value_error("Patience must be non-negative, got: " + kit::str(patience.object));
    if (min_delta.value < 0)
        kit::raise_value_error("min_delta must be non-negative, got: " +
                               kit::str(nb::float_(min_delta.value)));
    set_field(self, F("patience"), patience.object);
    // Negative values have already raised, so in effect this only turns -0.0 into 0.0.
    set_field(self, F("min_delta"), nb::float_(std::fabs(min_delta.value)));
    set_field(self, F("mode"), mode.object);
    set_field(self, F("restore_best_weights"), nb::bool_(restore.value));
    nb::object base = baseline.is_none() ? nb::none() : nb::object(nb::float_(baseline.value));
    set_field(self, F("baseline"), base);
    set_field(self, F("verbose"), nb::bool_(verbose.value));
    set_field(self, F("wait"), nb::int_(0));
    set_field(self, F("stopped_epoch"), nb::int_(0));
    set_field(self, F("best_epoch"), nb::int_(0));
    // With a baseline, the first epochs must already beat it. For baseline 0.3 in "min" mode,
    // values of 0.5 and 0.4 both count as waiting epochs, and no weights are kept until a value
    // gets below 0.3 by more than `min_delta`.
    nb::object best =
        !base.is_none() ? base : nb::object(nb::float_(mode.value() == "min" ? inf : -inf));
    set_field(self, F("best_value"), best);
    set_field(self, F("best_weights"), nb::none());
    kit::logger().info("Initialized EarlyStopping: patience={}, min_delta={}, mode={}",
                       patience.object, nb::float_(min_delta.value), mode.object);
}

// The comparison is strict: with best 0.5 and delta 0.25 in "min" mode, 0.25 is not an improvement
// but 0.24 is. A NaN value compares false in either direction, so it counts as an epoch without
// improvement.
bool is_improvement(nb::handle self, double value) {
    double best = field_double(self, F("best_value"));
    double delta = field_double(self, F("min_delta"));
    if (text_is(field(self, F("mode")).ptr(), "min"))
        return value < best - delta;
    return value > best + delta;
}

// An improvement stores the new best and sets `wait` back to 0; any other epoch adds one to `wait`
// and compares it with `patience`. With patience 2 in "min" mode and no delta, the values 1.0,
// 1.1, 1.2 give waits of 0, 1, 2, and the third call returns true. A patience of 0 stops at the
// first epoch without improvement, just as 1 does.
bool should_stop(nb::handle self, kit::Int<"epoch"> epoch, kit::Float<"current_value"> current,
                 kit::Any<"weights", kit::none> weights) {
    if (is_improvement(self, current.value)) {
        set_field(self, F("best_value"), nb::float_(current.value));
        set_field(self, F("best_epoch"), epoch.object);
        set_field(self, F("wait"), nb::int_(0));
        // Without weights in this call, `best_weights` keeps the object from an earlier
        // improvement even though `best_value` and `best_epoch` move on.
        if (field_bool(self, F("restore_best_weights")) && !weights.is_none())
            set_field(self, F("best_weights"), weights.object);
        if (field_bool(self, F("verbose")))
            kit::logger().info("Epoch {}: {} improved to {:.6f}", epoch.object,
                               field(self, F("mode")), current.value);
        return false;
    }
    nb::object one = nb::int_(1);
    // Python addition, so the counter cannot overflow. The sum is stored before the patience test,
    // so `get_state` shows the wait that led to the stop.
    nb::object wait = nb::steal(kit::check(PyNumber_Add(field(self, F("wait")).ptr(), one.ptr())));
    set_field(self, F("wait"), wait);
    bool verbose = field_bool(self, F("verbose"));
    nb::object zero = nb::int_(0);
    // `wait` is a public attribute, so the sum can still be zero or negative if the caller has set
    // it below zero; nothing is logged then.
    if (verbose && kit::check(PyObject_RichCompareBool(wait.ptr(), zero.ptr(), Py_GT)) == 1)
        kit::logger().info("Epoch {}: No improvement for {} epochs (patience: {})", epoch.object,
                           wait, field(self, F("patience")));
    if (kit::check(PyObject_RichCompareBool(wait.ptr(), field(self, F("patience")).ptr(), Py_GE)) ==
        1) {
        // `wait` is not cleared here. If the caller goes on after a stop, each further epoch
        // without improvement returns true again and moves `stopped_epoch`, until a value improves
        // or `reset` is called.
        set_field(self, F("stopped_epoch"), epoch.object);
        if (verbose)
            kit::logger().info(
                "Early stopping triggered at epoch {}. Best epoch: {} with value: {:.6f}",
                epoch.object, field(self, F("best_epoch")), field(self, F("best_value")));
        return true;
    }
    return false;
}

// Rebuilds the starting state from the present `baseline` and `mode`, not from the constructor's
// arguments, so settings changed since then are honoured. Like the constructor, it prefers the
// baseline to an infinite start.
void early_reset(nb::handle self) {
    set_field(self, F("wait"), nb::int_(0));
    set_field(self, F("stopped_epoch"), nb::int_(0));
    set_field(self, F("best_epoch"), nb::int_(0));
    nb::object baseline = field(self, F("baseline"));
    if (baseline.is_none())
        baseline = nb::float_(text_is(field(self, F("mode")).ptr(), "min") ? inf : -inf);
    set_field(self, F("best_value"), baseline);
    set_field(self, F("best_weights"), nb::none());
    if (field_bool(self, F("verbose")))
        kit::logger().info("Early stopping state reset");
}

// The dict holds the attribute objects themselves. `best_weights` is left out and is reached
// through `get_best_weights`.
nb::dict early_state(nb::handle self) {
    nb::dict d;
    for (const char *k :
         {"wait", "stopped_epoch", "best_epoch", "best_value", "patience", "min_delta", "mode"}) {
        nb::str key(k);
        d[key] = field(self, key.ptr());
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// ConvergenceDetector

void detector_init(nb::handle self, kit::Int<"window_size", 10> window,
                   kit::Float<"plateau_threshold", 1e-4> plateau,
                   kit::Float<"divergence_threshold", 0.1> divergence,
                   kit::Str<"mode", "min"_fs> mode, kit::Bool<"verbose", true> verbose) {
    check_mode(mode);
    // Two values are the least from which a slope or a difference can be taken. The check applies
    // only here; the helpers below cope with a smaller `window_size` assigned later.
    if (kit::check(PyObject_RichCompareBool(window.object.ptr(), nb::int_(2).ptr(), Py_LT)) == 1)
        kit::raise_value_error("window_size must be at least 2, got: " + kit::str(window.object));
    set_field(self, F("window_size"), window.object);
    set_field(self, F("plateau_threshold"), nb::float_(plateau.value));
    set_field(self, F("divergence_threshold"), nb::float_(divergence.value));
    set_field(self, F("mode"), mode.object);
    set_field(self, F("verbose"), nb::bool_(verbose.value));
    // `history` and `epochs` are parallel lists: `detector_update` appends to both and trims both
    // to the same length, so equal positions belong to the same call.
    set_field(self, F("history"), nb::list());
    set_field(self, F("epochs"), nb::list());
    kit::logger().info(
        "Initialized ConvergenceDetector: window_size={}, plateau_threshold={}, mode={}",
        window.object, nb::float_(plateau.value), mode.object);
}

/// The window size as a count (an integer field; saturated, since only its comparison with the
/// history's length matters).
int64_t window_of(nb::handle self) {
    nb::object w = field(self, F("window_size"));
    return kit::convert::int64_clamped(kit::convert::integer(w, "window_size"));
}

// A list, subclasses included, is appended to directly. Any other container the caller has put in
// the attribute needs only an `append` method, whose result is dropped.
void append(nb::handle list, nb::handle item) {
    if (PyList_Check(list.ptr()))
        kit::check(PyList_Append(list.ptr(), item.ptr()));
    else
        nb::steal(kit::check(PyObject_CallMethodOneArg(list.ptr(), F("append"), item.ptr())));
}

/// The first entry of `list[-count:]` for a list of `n` entries (Python's slice rule: a
/// count of 0 takes the whole list, a negative count drops -count entries from the front).
Py_ssize_t tail_start(Py_ssize_t n, int64_t count) {
    // For n = 5, a count of 3 gives start 2, a count of 9 gives 0, and a count of -2 gives 2.
    if (count > 0)
        return count >= n ? 0 : Py_ssize_t(n - count);
    if (count == 0)
        return 0;
    // Testing against -n first means that -count is formed only for counts above -n. The smallest
    // int64, which has no positive counterpart, therefore returns n without being negated.
    return count <= -int64_t(n) ? n : Py_ssize_t(-count);
}

/// `list[:] = list[-count:]`, in place.
void keep_tail(nb::handle list, int64_t count) {
    Py_ssize_t n = kit::py_len(list);
    Py_ssize_t start = tail_start(n, count);
    if (start > 0) {
        // Deletes `list[:start]`; the null arguments stand for None. With 31 entries and a count
        // of 30, start is 1 and only the oldest entry goes. Working in place keeps the attribute
        // bound to the same object, so a reference held by the caller sees the trimmed list.
        nb::object sl = nb::steal(kit::check(PySlice_New(nullptr, nb::int_(start).ptr(), nullptr)));
        kit::check(PyObject_DelItem(list.ptr(), sl.ptr()));
    }
}

// Appends first and trims afterwards, so the newest entry is counted in the limit of three
// windows. With window_size 10, the 31st call drops the oldest value and its epoch.
void detector_update(nb::handle self, kit::Int<"epoch"> epoch, kit::Float<"value"> value) {
    nb::object history = field(self, F("history"));
    nb::object epochs = field(self, F("epochs"));
    append(history, nb::float_(value.value));
    append(epochs, epoch.object);
    int64_t w = window_of(self);
    // Beyond a third of the int64 range, three times the window would overflow, so the limit
    // saturates at the matching end instead.
    constexpr int64_t big = std::numeric_limits<int64_t>::max() / 3;
    int64_t max_history = w > big    ? std::numeric_limits<int64_t>::max()
                          : w < -big ? std::numeric_limits<int64_t>::min()
                                     : w * 3;
    Py_ssize_t n = kit::py_len(history);
    // A window_size of 0 makes the limit 0 and always gets here, but a tail count of 0 means the
    // whole list, so nothing is deleted and the history keeps growing.
    if (n > max_history) {
        keep_tail(history, max_history);
        keep_tail(epochs, max_history);
    }
}

/// The entries of a sequence, safe to read while Python code runs: a list of floats as it is
/// (reading its floats runs no Python code), anything else copied into a tuple, which holds
/// its own references should a value's __float__ or comparison change the list.
nb::object stable_items(nb::handle seq, const char *message) {
    // Only an exact list of exact floats may be returned uncopied, because a subclass of either
    // could run its own code when read.
    if (PyList_CheckExact(seq.ptr())) {
        bool floats = true;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(seq.ptr()); floats && i < n; ++i)
            floats = PyFloat_CheckExact(PyList_GET_ITEM(seq.ptr(), i));
        if (floats)
            return nb::borrow(seq);
    }
    // PySequence_Fast returns a list unchanged, which would hand back the very list that must not
    // be shared, so lists are turned into a tuple explicitly.
    if (PyList_Check(seq.ptr()))
        return nb::steal(kit::check(PySequence_Tuple(seq.ptr())));
    return nb::steal(
        kit::check(PySequence_Fast(seq.ptr(), message)));  // a tuple, or a new list of ours
}

/// The recent window: the last `window_size` values of `history`, as doubles; empty when the
/// history is shorter than the window.
struct Window {
    // Can be empty even when `ready` is true: a window_size of -5 over three entries passes the
    // length test, but its slice drops all three.
    std::vector<double> values;
    bool ready = false;
    // Length of the whole history rather than of the window; `detector_statistics` reports it when
    // there are too few values.
    Py_ssize_t samples = 0;
};

// Takes the history through `stable_items` before converting anything, because turning an entry
// into a double may run Python code that alters the list. A window_size of 0 selects the whole
// history.
Window recent(nb::handle self) {
    Window w;
    nb::object history = field(self, F("history"));
    int64_t size = window_of(self);
    nb::object seq = stable_items(history, "history must be a sequence");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    w.samples = n;
    if (n < size)
        return w;
    w.ready = true;
    // history[-window_size:]; a window_size the caller set to 0 or below follows the slice
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    Py_ssize_t start = tail_start(n, size);
    w.values.reserve(size_t(n - start));
    for (Py_ssize_t i = start; i < n; ++i)
        w.values.push_back(kit::convert::real(items[i]));
    return w;
}

// An empty vector gives 0/0, which is NaN. `detector_statistics` rejects an empty window
// beforehand, and in `plateau_of` the NaN makes the comparison false.
double mean_of(const std::vector<double> &v) {
    double s = 0;
    for (double x : v)
        s += x;
    return s / double(v.size());
}

// Population standard deviation: the divisor is n, not n - 1. For 1 and 3 with mean 2, the result
// is 1.
double std_of(const std::vector<double> &v, double mean) {
    double s = 0;
    for (double x : v)
        s += (x - mean) * (x - mean);
    return std::sqrt(s / double(v.size()));
}

/// Least-squares slope of the values against their positions 0, 1, 2, ...
double trend_of(const double *y, size_t n) {
    // One point has no slope, and returning here also keeps the denominator below from being zero.
    if (n < 2)
        return 0.0;
    double sx = 0, sy = 0, sxy = 0;
    long double sxx_exact = 0;
    for (size_t i = 0; i < n; ++i) {
        sx += double(i);
        sy += y[i];
        sxy += double(i) * y[i];
    }
    // n * sum(x^2) - (sum x)^2 = n^2 (n^2 - 1) / 12, on integers
    long double nn = (long double) n;
    // For n = 3 this is 9 * 8 / 12 = 6. With the values 1, 2, 4 the sums are sx = 3, sy = 7 and
    // sxy = 10, so the numerator is 3 * 10 - 3 * 7 = 9 and the slope 1.5.
    sxx_exact = nn * nn * (nn * nn - 1) / 12;
    double denominator = double(sxx_exact);
    if (denominator == 0)
        return 0.0;
    double numerator = double(n) * sxy - sx * sy;
    return numerator / denominator;
}

bool plateau_of(nb::handle self, const std::vector<double> &v) {
    double mean = mean_of(v), sd = std_of(v, mean);
    // Dividing by the mean makes the spread relative: 2.0 and 2.0002 have a deviation of 0.0001
    // and a ratio of about 0.00005, a plateau under the default 1e-4. Near a zero mean the ratio
    // would blow up, so the plain deviation is used.
    double cv = std::fabs(mean) < 1e-10 ? sd : sd / std::fabs(mean);
    // Kept as the Python object so that the log shows the threshold as the caller set it.
    nb::object threshold = field(self, F("plateau_threshold"));
    bool plateau = cv < kit::convert::real(threshold);
    if (plateau && field_bool(self, F("verbose")))
        kit::logger().info("Plateau detected: CV={:.6f} < threshold={}", cv, threshold);
    return plateau;
}

bool diverging_of(nb::handle self, const std::vector<double> &v) {
    double trend = trend_of(v.data(), v.size());
    nb::object threshold = field(self, F("divergence_threshold"));
    double t = kit::convert::real(threshold);
    // The bad direction is up for "min" and down for "max". With threshold 0.1, a slope of 0.2
    // diverges in the first case and -0.2 in the second.
    bool diverging = text_is(field(self, F("mode")).ptr(), "min") ? trend > t : trend < -t;
    if (diverging && field_bool(self, F("verbose")))
        kit::logger().warning("Divergence detected: trend={:.6f}, threshold={}", trend, threshold);
    return diverging;
}

// Compares the sign of each step with that of the step before. The values 1, 2, 1, 2 have the
// signs +1, -1, +1, so 2 of 2 possible changes and a ratio of 1.0. A flat step has a sign of its
// own, so going from falling to flat also counts as a change.
bool oscillating_of(nb::handle self, const std::vector<double> &v, double threshold) {
    // signs of the successive differences: -1, 0, +1, or 2 for a difference that is not a number
    std::vector<int> signs;
    for (size_t i = 1; i < v.size(); ++i) {
        double d = v[i] - v[i - 1];
        signs.push_back(std::isnan(d) ? 2 : (d > 0) - (d < 0));
    }
    int64_t changes = 0;
    // The second test makes two NaN differences in a row count as a change, in keeping with NaN
    // being unequal to itself.
    for (size_t i = 1; i < signs.size(); ++i)
        if (signs[i] != signs[i - 1] || signs[i] == 2)
            ++changes;
    int64_t max_changes = int64_t(signs.size()) - 1;
    // Fewer than two differences leave nothing to compare. For an empty vector max_changes is -1,
    // which the test also catches.
    double ratio = max_changes > 0 ? double(changes) / double(max_changes) : 0.0;
    bool oscillating = ratio > threshold;
    if (oscillating && field_bool(self, F("verbose")))
        kit::logger().info("Oscillation detected: ratio={:.2f}, changes={}/{}", ratio, changes,
                           max_changes);
    return oscillating;
}

const char *direction_of(nb::handle self, const std::vector<double> &v) {
    double trend = trend_of(v.data(), v.size());
    // `plateau_threshold` is applied here to the slope, whereas `plateau_of` applies it to the
    // relative spread, so the two answers can differ. The values 1, 5, 1 have slope 0 and are
    // "stable", yet their spread is far too large for a plateau.
    if (std::fabs(trend) < field_double(self, F("plateau_threshold")))
        return "stable";
    if (text_is(field(self, F("mode")).ptr(), "min"))
        return trend < 0 ? "improving" : "degrading";
    return trend > 0 ? "improving" : "degrading";
}

// Works on the sequence passed in and ignores the detector's own history and settings. Fewer than
// two values give 0.0.
nb::object calculate_trend(nb::handle, kit::Any<"values"> values) {
    nb::object seq = stable_items(values.object, "values must be a sequence");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::vector<double> y;
    y.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        y.push_back(kit::convert::real(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return nb::float_(trend_of(y.data(), y.size()));
}

// Mixes two ranges: `best_value` is taken from the whole kept history, the other figures from the
// window. With window_size 2 and history 1, 5, 6 in "min" mode, `best_value` is 1 while `min` is
// 5.
nb::dict detector_statistics(nb::handle self) {
    Window w = recent(self);
    nb::dict d;
    if (!w.ready) {
        d["status"] = "insufficient_data";
        d["samples"] = nb::int_(w.samples);
        d["required"] = field(self, F("window_size"));
        return d;
    }
    if (w.values.empty())
        kit::raise_value_error("no values to analyse: the recent window is empty (window_size=" +
                               kit::str(field(self, F("window_size"))) + ")");
    // Read afresh, since converting the window's values may have run Python code that changed the
    // history. That is also why its length is tested again.
    nb::object history = field(self, F("history"));
    nb::object seq = stable_items(history, "history must be a sequence");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n == 0)
        kit::raise_value_error("no values to analyse: the history is empty");
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    // best of the whole kept history, as min() and max() pick it, except that a value that is
    // not a number is never the best (min() would keep a leading NaN against every later value)
    const bool is_min = text_is(field(self, F("mode")).ptr(), "min");
    Py_ssize_t first = 0;
    // Skips leading NaN floats but stops at the last entry, so a history of nothing but NaN still
    // yields an item. For NaN, 0.4, 0.3 in "min" mode the search starts at 0.4 and ends at 0.3; a
    // later float NaN compares false and is passed over.
    while (first < n - 1 && PyFloat_Check(items[first]) &&
           std::isnan(PyFloat_AS_DOUBLE(items[first])))
        ++first;
    PyObject *best = items[first];
    for (Py_ssize_t i = first + 1; i < n; ++i)
        if (kit::check(PyObject_RichCompareBool(items[i], best, is_min ? Py_LT : Py_GT)) == 1)
            best = items[i];
    const std::vector<double> &v = w.values;
    double mean = mean_of(v);
    double lo = v[0], hi = v[0];
    bool nan = false;
    for (double x : v) {
        // std::min and std::max would ignore a later NaN but keep a leading one. The flag makes
        // both results NaN wherever the NaN stands in the window.
        nan |= std::isnan(x);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    if (nan)
        lo = hi = std::nan("");
    // The original Python objects from the history are returned here, not converted doubles; the
    // dict takes its own references to them.
    d["current_value"] = nb::borrow(items[n - 1]);
    d["best_value"] = nb::borrow(best);
    d["mean"] = nb::float_(mean);
    d["std"] = nb::float_(std_of(v, mean));
    d["min"] = nb::float_(lo);
    d["max"] = nb::float_(hi);
    d["trend"] = nb::float_(trend_of(v.data(), v.size()));
    d["trend_direction"] = direction_of(self, v);
    // These calls also write the same log lines as the separate methods when `verbose` is set.
    d["has_plateaued"] = nb::bool_(plateau_of(self, v));
    d["is_diverging"] = nb::bool_(diverging_of(self, v));
    d["is_oscillating"] = nb::bool_(oscillating_of(self, v, 0.5));
    d["samples_analyzed"] = nb::int_(v.size());
    return d;
}

// Binds new lists instead of clearing the old ones, so a list the caller took from `history`
// earlier keeps its contents.
void detector_reset(nb::handle self) {
    set_field(self, F("history"), nb::list());
    set_field(self, F("epochs"), nb::list());
    if (field_bool(self, F("verbose")))
        kit::logger().info("Convergence detector state reset");
}

// ---------------------------------------------------------------------------------------------
// create_kelmish

nb::object create_kelmish(kit::Str<"strategy", "patience"_fs> strategy, nb::kwargs kwargs) {
    const char *cls = nullptr;
    if (text_is(strategy.object.ptr(), "patience"))
        cls = "EarlyStopping";
    else if (text_is(strategy.object.ptr(), "convergence"))
        cls = "ConvergenceDetector";
    else
        kit::raise_value_error("Unsupported strategy: " + kit::str(strategy.object) +
                               ". Use 'patience' or 'convergence'");
    // Looked up on the module at call time, so the name resolves to whatever the module holds
    // under it then.
    nb::object type = kit::this_module().attr(cls);
    // PyObject_Call requires a tuple of positional arguments even when there are none, hence the
    // empty one.
    return nb::steal(kit::check(PyObject_Call(type.ptr(), nb::tuple().ptr(), kwargs.ptr())));
}

#undef F

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Early stopping and convergence detection for a training loop, and `create_kelmish`.";
    kit::import_cached("numpy");

    kit::ClassBuilder(m, "EarlyStopping")
        .doc("Counts the epochs in which the monitored value fails to beat `best_value` by more "
             "than `min_delta` "
             "(mode \"min\": smaller is better, \"max\": larger is better); `should_stop` answers "
             "true once "
             "`patience` such epochs follow each other. With `restore_best_weights`, the weights "
             "passed with the "
             "best value are kept (the very object, not a copy) for `get_best_weights`.")
        .def("__init__", &early_init)
        .def("should_stop", &should_stop, kit::plain,
             "Records the epoch's value; true when training should stop.")
        .def(
            "_is_improvement",
            [](nb::handle self, kit::Float<"current_value"> v) {
                return is_improvement(self, v.value);
            },
            kit::plain,
            "Whether the value beats `best_value` by more than `min_delta` in the direction of "
            "`mode`.")
        .def(
            "get_best_weights",
            [](nb::handle self) { return field(self, LUMENOR_INTERN("best_weights")); }, kit::plain,
            "The weights kept with the best value, or None.")
        .def("reset", &early_reset, kit::plain,
             "Back to the state of a new object with the same settings.")
        .def("get_state", &early_state, kit::plain,
             "wait, stopped_epoch, best_epoch, best_value, patience, min_delta and mode.")
        .finish();

    kit::ClassBuilder(m, "ConvergenceDetector")
        .doc("Follows one monitored value over the last `window_size` epochs (at most 3 * "
             "window_size values are "
             "kept) and tells whether it has plateaued, diverges, oscillates, and which way it "
             "trends.")
        .def("__init__", &detector_init)
        .def("update", &detector_update, kit::plain, "Records one epoch's value.")
        .def(
            "has_plateaued",
            [](nb::handle self) {
                // Each query takes a fresh window, so a changed `window_size` or `history` takes
                // effect at the next call. Until enough values are there the answer is a plain
                // false, which does not tell too little data apart from no plateau.
                Window w = recent(self);
                return w.ready && plateau_of(self, w.values);
            },
            kit::plain,
            "Whether the window's coefficient of variation is below `plateau_threshold`.")
        .def(
            "is_diverging",
            [](nb::handle self) {
                Window w = recent(self);
                return w.ready && diverging_of(self, w.values);
            },
            kit::plain,
            "Whether the window's slope exceeds `divergence_threshold` in the bad direction.")
        .def(
            "is_oscillating",
            [](nb::handle self, kit::Float<"oscillation_threshold", 0.5> t) {
                // The threshold belongs to this call and is not stored. `get_statistics` always
                // uses 0.5, so its answer can differ from one asked here with another value.
                Window w = recent(self);
                return w.ready && oscillating_of(self, w.values, t.value);
            },
            kit::plain,
            "Whether the share of direction changes in the window exceeds the threshold.")
        .def("_calculate_trend", &calculate_trend, kit::plain,
             "Least-squares slope of the values against their positions 0, 1, 2, ...")
        .def(
            "get_trend_direction",
            [](nb::handle self) -> nb::object {
                Window w = recent(self);
                // The one query of the four that reports a short history by name instead of
                // answering false.
                return nb::str(w.ready ? direction_of(self, w.values) : "insufficient_data");
            },
            kit::plain, "\"improving\", \"degrading\", \"stable\" or \"insufficient_data\".")
        .def("get_statistics", &detector_statistics, kit::plain,
             "The window's statistics and the four answers.")
        .def("reset", &detector_reset, kit::plain, "Empties the history; keeps the settings.")
        .finish();

    kit::def(m, "create_kelmish", &create_kelmish, kit::plain,
             "An EarlyStopping (\"patience\") or a ConvergenceDetector (\"convergence\") from "
             "keyword settings.");
}
