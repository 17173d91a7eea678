// Adaptive measurement: a policy that hands out measurement bases and shot budgets per
// training phase and adapts them to the recent gradient variance, and a measurement that takes
// shots in batches until the most frequent outcome is known with enough confidence.
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::storage {

namespace {

// Module start-up doesn't call this, so numpy is first needed when a mean is taken: in
// update_policy from the tenth variance on, and in policy_statistics once there is any history.
nb::handle np() { return kit::import_cached("numpy"); }

// Settings and counters live as Python attributes that callers may replace at any time, so each
// read fetches and converts the current value instead of relying on what the constructor stored.
int64_t get_int(nb::handle self, const char *name) {
    return kit::convert::int64_clamped(kit::convert::integer(
        nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name))), name));
}

// ---------------------------------------------------------------------------------------------
// AdaptiveMeasurementPolicy

void policy_init(nb::handle self, kit::List<"initial_bases", kit::none> bases,
                 kit::Int<"min_bases", 1> min_bases, kit::Int<"initial_shots", 1024> initial_shots,
                 kit::Int<"min_shots", 256> min_shots, kit::Int<"max_shots", 4096> max_shots,
                 kit::Float<"confidence_threshold", 0.95> threshold) {
    // None and an empty list both select the default X, Y, Z.
    nb::object available;
    if (!bases.is_none() && PyList_GET_SIZE(bases.object.ptr()) > 0) {
        available = bases.object;
    } else {
        nb::list l;
        l.append("X");
        l.append("Y");
        l.append("Z");
        available = l;
    }
    LUMENOR_SET(self, "available_bases", available);
    // A new list with the same elements: active_bases shrinks as the policy adapts, while
    // available_bases keeps the full set that exploration hands out and policy_reset restores
    // from.
    LUMENOR_SET(self, "active_bases", nb::steal(kit::check(PySequence_List(available.ptr()))));
    LUMENOR_SET(self, "min_bases", min_bases.object);
    LUMENOR_SET(self, "initial_shots", initial_shots.object);
    LUMENOR_SET(self, "current_shots", initial_shots.object);
    LUMENOR_SET(self, "min_shots", min_shots.object);
    LUMENOR_SET(self, "max_shots", max_shots.object);
    LUMENOR_SET(self, "confidence_threshold", nb::float_(threshold.value));
    LUMENOR_SET(self, "gradient_variance_history", nb::list());
    LUMENOR_SET(self, "iteration", nb::int_(0));
    LUMENOR_SET(self, "total_shots_saved", nb::int_(0));
    kit::logger().info(
        "Initialized AdaptiveMeasurementPolicy: bases={}, shots={}, min_bases={}, threshold={}",
        available, initial_shots.object, min_bases.object, nb::float_(threshold.value));
}

// Exploration takes every available basis at max_shots, refinement the leading active bases at
// max_shots. Any other phase name, not just "convergence", gets the active bases at current_shots,
// so a misspelt phase raises no error.
nb::dict measurement_config(nb::handle self, kit::Str<"training_phase", "convergence"_fs> phase) {
    std::string p = phase.value();
    nb::object bases, shots;
    if (p == "exploration") {
        bases = LUMENOR_GET(self, "available_bases");
        shots = LUMENOR_GET(self, "max_shots");
    } else if (p == "refinement") {
        nb::object active = LUMENOR_GET(self, "active_bases");
        nb::object stop = LUMENOR_GET(self, "min_bases");
        // This is active[:min_bases] through the Python slice protocol: with X, Y, Z active and
        // min_bases 2 it gives X, Y, and a list shorter than min_bases comes back whole. The order
        // of the bases therefore decides which ones survive.
        nb::object sl = nb::steal(kit::check(PySlice_New(Py_None, stop.ptr(), Py_None)));
        bases = nb::steal(kit::check(PyObject_GetItem(active.ptr(), sl.ptr())));
        shots = LUMENOR_GET(self, "max_shots");
    } else {
        bases = LUMENOR_GET(self, "active_bases");
        shots = LUMENOR_GET(self, "current_shots");
    }
    nb::dict out;
    // Outside refinement this is the list held by the policy itself, so a caller that edits it in
    // place edits the policy's bases too.
    out["bases"] = bases;
    out["shots"] = shots;
    out["early_stop_confidence"] = LUMENOR_GET(self, "confidence_threshold");
    kit::logger().debug("Measurement config for '{}': bases={}, shots={}", phase.object,
                        nb::int_(kit::py_len(bases)), shots);
    return out;
}

// Every call records its variance and counts an iteration; from the tenth on, each call also
// adapts the policy to the mean of the latest ten. The history is kept whole because
// policy_statistics averages over all of it.
void update_policy(nb::handle self, kit::Float<"gradient_variance"> variance) {
    nb::object history = LUMENOR_GET(self, "gradient_variance_history");
    history.attr("append")(nb::float_(variance.value));
    nb::object it = nb::int_(get_int(self, "iteration") + 1);
    LUMENOR_SET(self, "iteration", it);
    const Py_ssize_t n = kit::py_len(history);
    if (n < 10)
        return;
    // The window is the last ten entries: with n = 12 it covers indexes 2 to 11. The early return
    // above keeps the start index from going negative.
    nb::object recent =
        np().attr("mean")(nb::steal(kit::check(PySequence_GetSlice(history.ptr(), n - 10, n))));
    // A NaN among the last ten makes this mean NaN, and then each threshold test below is false:
    // shots and bases stay as they are until that entry has left the window.
    const double rv = nb::cast<double>(nb::float_(recent));
    nb::object old_shots = LUMENOR_GET(self, "current_shots");
    nb::object active = LUMENOR_GET(self, "active_bases");
    const Py_ssize_t old_bases = kit::py_len(active);
    // int(current_shots * factor), bounded by max_shots or min_shots, in Python integers.
    auto scaled = [&](double factor) {
        // The product is a float and the conversion cuts towards zero: 1024 * 1.2 = 1228.8 gives
        // 1228, and 1024 * 0.9 = 921.6 gives 921.
        nb::object f = nb::float_(factor);
        nb::object product = nb::steal(kit::check(PyNumber_Multiply(old_shots.ptr(), f.ptr())));
        return nb::steal(kit::check(PyNumber_Long(product.ptr())));
    };
    // A mean from 0.1 to 0.5, both ends included, keeps the shot count, and also the very same
    // object, which the change test further down relies on to see no difference.
    nb::object shots = old_shots;
    if (rv > 0.5) {
        nb::object up = scaled(1.2), cap = LUMENOR_GET(self, "max_shots");
        // Takes the smaller of the two: 4000 shots would grow to 4800 and are held at a max_shots
        // of 4096.
        shots = kit::check(PyObject_RichCompareBool(cap.ptr(), up.ptr(), Py_LT)) == 1 ? cap : up;
    } else if (rv < 0.1) {
        nb::object down = scaled(0.9), floor = LUMENOR_GET(self, "min_shots");
        // Takes the larger of the two: 270 shots would shrink to 243 and are held at a min_shots
        // of 256.
        shots = kit::check(PyObject_RichCompareBool(floor.ptr(), down.ptr(), Py_GT)) == 1 ? floor
                                                                                          : down;
    }
    LUMENOR_SET(self, "current_shots", shots);
    Py_ssize_t new_bases = old_bases;
    nb::object min_bases = LUMENOR_GET(self, "min_bases");
    nb::object count = nb::int_(old_bases);
    // At most one basis goes per update, and only while more than min_bases remain. This limit
    // lies below the 0.1 used for the shots, so an update that drops a basis has also tried to
    // lower the shots.
    if (rv < 0.05 &&
        kit::check(PyObject_RichCompareBool(count.ptr(), min_bases.ptr(), Py_GT)) == 1) {
        // Drops the last basis by storing a new, shorter list, so a list that measurement_config
        // handed out earlier keeps its contents. Nothing in the policy adds a single basis back;
        // policy_reset restores them all together.
        LUMENOR_SET(self, "active_bases",
                    nb::steal(kit::check(PySequence_GetSlice(active.ptr(), 0, old_bases - 1))));
        new_bases = old_bases - 1;
    }
    // Compared by value, since the count may be a new object with an equal value, for instance
    // when it already sits at max_shots or min_shots.
    const bool changed_shots =
        kit::check(PyObject_RichCompareBool(shots.ptr(), old_shots.ptr(), Py_NE)) == 1;
    if (changed_shots || new_bases != old_bases) {
        // Old minus new, so growth counts as a negative saving: 1024 to 1228 adds -204, and a
        // following cut to 1105 adds 123, leaving -81. The running total equals the initial shots
        // minus the current ones (1024 - 1105), not a sum over shots really taken; a dropped basis
        // alone adds 0.
        nb::object diff = nb::steal(kit::check(PyNumber_Subtract(old_shots.ptr(), shots.ptr())));
        nb::object total = LUMENOR_GET(self, "total_shots_saved");
        nb::object saved = nb::steal(kit::check(PyNumber_Add(total.ptr(), diff.ptr())));
        LUMENOR_SET(self, "total_shots_saved", saved);
        kit::logger().info(
            "Iteration {}: Adapted measurement policy (variance={:.4f}): shots: {} \u2192 {}, "
            "bases: {} \u2192 {} [Total saved: {} shots]",
            it, recent, old_shots, shots, nb::int_(old_bases), nb::int_(new_bases), saved);
    }
}

nb::dict policy_statistics(nb::handle self) {
    nb::object history = LUMENOR_GET(self, "gradient_variance_history");
    nb::dict out;
    // Without history the result holds "iterations" alone. combined_statistics depends on this: it
    // reads "current_shots" and "active_bases" only after seeing an iteration count above 0.
    if (kit::py_len(history) == 0) {
        out["iterations"] = nb::int_(0);
        return out;
    }
    nb::object it = LUMENOR_GET(self, "iteration");
    nb::object current = LUMENOR_GET(self, "current_shots");
    out["iterations"] = it;
    out["current_shots"] = current;
    out["active_bases"] = nb::int_(kit::py_len(LUMENOR_GET(self, "active_bases")));
    // The mean over the whole history, whereas update_policy decides on the last ten entries.
    out["mean_variance"] = np().attr("mean")(history);
    out["total_shots_saved"] = LUMENOR_GET(self, "total_shots_saved");
    nb::object zero = nb::int_(0);
    if (kit::check(PyObject_RichCompareBool(it.ptr(), zero.ptr(), Py_GT)) == 1)
        out["avg_shots_per_iteration"] = np().attr("mean")(nb::make_tuple(current));
    else
        out["avg_shots_per_iteration"] = LUMENOR_GET(self, "initial_shots");
    return out;
}

void policy_reset(nb::handle self) {
    // Copies again, as policy_init does: sharing one list would let an edit of the active bases
    // reach the available ones.
    LUMENOR_SET(self, "active_bases",
                nb::steal(kit::check(PySequence_List(LUMENOR_GET(self, "available_bases").ptr()))));
    LUMENOR_SET(self, "current_shots", LUMENOR_GET(self, "initial_shots"));
    // Empties the list in place, so whoever holds a reference to the history sees it cleared as
    // well. The next adaptation needs ten new variances.
    LUMENOR_GET(self, "gradient_variance_history").attr("clear")();
    LUMENOR_SET(self, "iteration", nb::int_(0));
    LUMENOR_SET(self, "total_shots_saved", nb::int_(0));
    kit::logger().info("Reset AdaptiveMeasurementPolicy");
}

// ---------------------------------------------------------------------------------------------
// EarlyStoppingMeasurement

kit::Record result_record;
// Filled in when the module is initialised and used by combined_init to build its defaults. As
// plain handles they own nothing and run no destructor at exit; the reference that release() hands
// over is deliberately never given back.
nb::handle policy_class, early_class;

// With p the share of the largest count, the result is 1 - 3.92 * sqrt(p * (1 - p) / total), kept
// within 0 and 1. For 90 of 100 shots the error is 0.03 and the confidence 0.8824; at that share
// 0.95 takes 554 shots, at an even split 1537.
double compute_confidence(nb::handle counts, int64_t total) {
    // Both cases would leave the share undefined: no largest count, or a division by zero.
    if (PyDict_GET_SIZE(counts.ptr()) == 0 || total == 0)
        return 0.0;
    nb::object max_count;
    // Strong pairs: a count's __gt__ may change the mapping.
    for (auto &[key, value] : kit::dict_items(counts))
        if (!max_count.is_valid() ||
            kit::check(PyObject_RichCompareBool(value.ptr(), max_count.ptr(), Py_GT)) == 1)
            max_count = value;
    nb::object tot = nb::int_(total);
    nb::object p = nb::steal(kit::check(PyNumber_TrueDivide(max_count.ptr(), tot.ptr())));
    double ph = PyFloat_AsDouble(p.ptr());
    // -1.0 is also a legal value, so only a pending Python error tells a failed conversion apart.
    if (ph == -1.0 && PyErr_Occurred())
        kit::raise_current();
    // When every shot gave the same outcome the share is 1, the error 0 and the confidence 1
    // however few shots there were; min_shots is what keeps measure from stopping on such a tiny
    // sample.
    const double se = std::sqrt(ph * (1.0 - ph) / double(total));
    double c = 1.0 - 3.92 * se;
    // A confidence that is not a number (more counts than shots asked for) counts as none.
    if (std::isnan(c))
        return 0.0;
    // Small samples can fall below 0: one of two shots gives 1 - 3.92 * 0.354, about -0.39, which
    // is reported as 0.
    c = c < 1.0 ? c : 1.0;
    c = c > 0.0 ? c : 0.0;
    return c;
}

void early_init(nb::handle self, kit::Float<"confidence_threshold", 0.95> threshold,
                kit::Int<"min_shots", 100> min_shots, kit::Int<"check_interval", 50> interval) {
    // Checked before any attribute is set. An interval of 0 would make measure take empty batches
    // without ever coming nearer to max_shots.
    nb::object zero = nb::int_(0);
    if (kit::check(PyObject_RichCompareBool(interval.object.ptr(), zero.ptr(), Py_LE)) == 1)
        kit::raise_value_error(
            kit::format("check_interval must be at least 1, got {}", interval.object));
    LUMENOR_SET(self, "confidence_threshold", nb::float_(threshold.value));
    LUMENOR_SET(self, "min_shots", min_shots.object);
    LUMENOR_SET(self, "check_interval", interval.object);
    LUMENOR_SET(self, "total_measurements", nb::int_(0));
    LUMENOR_SET(self, "total_early_stops", nb::int_(0));
    LUMENOR_SET(self, "total_shots_executed", nb::int_(0));
    LUMENOR_SET(self, "total_shots_budgeted", nb::int_(0));
    kit::logger().info(
        "Initialized EarlyStoppingMeasurement: threshold={}, min_shots={}, check_interval={}",
        nb::float_(threshold.value), min_shots.object, interval.object);
}

// Calls fn(circuit, shots=n, **kwargs). The keywords go into a new dict for each batch, so the
// caller's own are never altered, and a "shots" among them raises TypeError, as Python does for a
// repeated keyword, instead of overriding the batch size.
nb::object call_with_shots(nb::handle fn, nb::handle circuit, int64_t shots, nb::handle kwargs) {
    nb::dict kw;
    kw["shots"] = nb::int_(shots);
    // PyDict_Next lends its references and needs the dict it walks to stay unchanged; the loop
    // writes only to kw, which takes references of its own.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "shots") == 0)
            kit::raise_type_error(
                kit::format("{}() got multiple values for keyword argument 'shots'",
                            kit::attr_or(fn, "__name__", nb::str("run"))));
        kw[nb::handle(key)] = nb::handle(value);
    }
    nb::tuple args = nb::make_tuple(circuit);
    return nb::steal(kit::check(PyObject_Call(fn.ptr(), args.ptr(), kw.ptr())));
}

// Merges one batch into the running counts: {"00": 30, "11": 20} followed by {"00": 28, "01": 22}
// gives 58, 20 and 22. For a dict the items are a separate list, so Python code run by hashing or
// adding cannot upset the iteration; other mappings are read through items().
void add_counts(nb::dict &acc, nb::handle batch) {
    nb::object items;
    if (PyDict_Check(batch.ptr()))
        items = nb::steal(kit::check(PyDict_Items(batch.ptr())));
    else
        items = batch.attr("items")();
    for (nb::handle item : items) {
        // Strong references: an item that is a list is the caller's, and hashing its key may
        // run Python code that changes it.
        auto [key, count] = kit::unpack<2>(item);
        // Null means either a missing key or a failed lookup, hence the check for a pending error.
        // The reference is borrowed, so it is made strong below before the addition, which may run
        // Python code.
        PyObject *old = PyDict_GetItemWithError(acc.ptr(), key.ptr());
        if (!old && PyErr_Occurred())
            kit::raise_current();
        nb::object base = old ? nb::borrow(old) : nb::object(nb::int_(0));
        nb::object sum = nb::steal(kit::check(PyNumber_Add(base.ptr(), count.ptr())));
        kit::check(PyDict_SetItem(acc.ptr(), key.ptr(), sum.ptr()));
    }
}

// Adds in Python integers, so a long-lived counter cannot overflow here.
void add_to(nb::handle self, const char *name, int64_t v) {
    nb::object cur = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name)));
    nb::object add = nb::int_(v);
    nb::object sum = nb::steal(kit::check(PyNumber_Add(cur.ptr(), add.ptr())));
    kit::check(PyObject_SetAttrString(self.ptr(), name, sum.ptr()));
}

// The objects are taken by value because the coroutine outlives the call that created it and must
// own what it uses between suspensions. Each round asks the backend for one batch, merges its
// counts and, from min_shots on, tests the confidence. With max_shots at 0 the backend is never
// called and the record has empty counts and confidence 0.
kit::Coro measure(nb::object self, nb::object circuit, int64_t max_shots, nb::object backend,
                  nb::object kwargs) {
    const double start = kit::wall_clock();
    nb::dict acc;
    int64_t total = 0;
    bool stopped = false;
    while (total < max_shots) {
        // Read again for every batch, since other code may change the attribute while the
        // coroutine is suspended; the constructor's check alone would not rule out an endless
        // loop.
        const int64_t interval = get_int(self, "check_interval");
        if (interval <= 0)
            kit::raise_value_error("check_interval must be at least 1");
        // The last batch is whatever remains: 120 shots at an interval of 50 run as 50, 50 and 20.
        const int64_t batch = std::min(max_shots - total, interval);
        nb::object counts;
        // The first method found wins, in the order measure_async, run_async, run. The first
        // yields the counts themselves; the second yields a result that must have a counts
        // attribute.
        nb::object op = kit::optional_attr(backend, "measure_async");
        if (op.is_valid()) {
            nb::object aw = call_with_shots(op, circuit, batch, kwargs);
            counts = co_await aw;
        } else if ((op = kit::optional_attr(backend, "run_async")).is_valid()) {
            nb::object aw = call_with_shots(op, circuit, batch, kwargs);
            nb::object r = co_await aw;
            counts = LUMENOR_GET(r, "counts");
        } else {
            // This call is not awaited, so it holds up the event loop for the whole batch. Its
            // result may carry a counts attribute or be the mapping of counts itself.
            op = LUMENOR_GET(backend, "run");
            nb::object r = call_with_shots(op, circuit, batch, kwargs);
            nb::object c = kit::optional_attr(r, "counts");
            counts = c.is_valid() ? c : r;
        }
        add_counts(acc, counts);
        // Counts the shots asked for, not those found in the returned counts; a backend that
        // returns fewer lowers the share and so the confidence.
        total += batch;
        // Tested only at the end of a batch: min_shots 120 with an interval of 50 is first met at
        // 150. If max_shots is below min_shots, the whole budget is spent without a test.
        if (total >= get_int(self, "min_shots")) {
            const double conf = compute_confidence(acc, total);
            nb::object thr = LUMENOR_GET(self, "confidence_threshold");
            if (conf >= nb::cast<double>(nb::float_(thr))) {
                stopped = true;
                kit::logger().debug("Early stop at {}/{} shots (confidence={:.3f})",
                                    nb::int_(total), nb::int_(max_shots), nb::float_(conf));
                break;
            }
        }
    }
    // The counters change only after the last await, so a measurement that raises or is cancelled
    // during a batch leaves them untouched, and measurements interleaved on one event loop do not
    // lose each other's updates.
    add_to(self, "total_measurements", 1);
    add_to(self, "total_early_stops", stopped ? 1 : 0);
    add_to(self, "total_shots_executed", total);
    add_to(self, "total_shots_budgeted", max_shots);
    const double ms = (kit::wall_clock() - start) * 1000.0;
    // Computed anew because the loop may have ended without ever testing, as when min_shots was
    // not reached.
    const double final_conf = compute_confidence(acc, total);
    co_return result_record.make({acc, nb::int_(total), nb::bool_(stopped), nb::float_(final_conf),
                                  nb::float_(ms), nb::none()});
}

nb::dict early_statistics(nb::handle self) {
    nb::dict out;
    const int64_t n = get_int(self, "total_measurements");
    // Avoids dividing by zero below. The short result has no "savings_rate", which is why
    // combined_statistics reads that key with a fallback.
    if (n == 0) {
        out["total_measurements"] = nb::int_(0);
        return out;
    }
    const int64_t stops = get_int(self, "total_early_stops"),
                  exec = get_int(self, "total_shots_executed"),
                  budget = get_int(self, "total_shots_budgeted");
    out["total_measurements"] = nb::int_(n);
    out["early_stops"] = nb::int_(stops);
    out["early_stop_rate"] = nb::float_(double(stops) / double(n));
    out["avg_shots_executed"] = nb::float_(double(exec) / double(n));
    out["avg_shots_budgeted"] = nb::float_(double(budget) / double(n));
    // Two measurements of 1000 shots each, one stopped at 600, give 400 shots saved, a savings
    // rate of 0.2 and an early stop rate of 0.5.
    out["total_shots_saved"] = nb::int_(budget - exec);
    if (budget > 0)
        out["savings_rate"] = nb::float_(double(budget - exec) / double(budget));
    else
        out["savings_rate"] = nb::int_(0);
    return out;
}

void early_reset(nb::handle self) {
    // These must stay the same counters that early_init creates; the threshold, min_shots and
    // check_interval are left alone.
    for (const char *name : {"total_measurements", "total_early_stops", "total_shots_executed",
                             "total_shots_budgeted"})
        kit::check(PyObject_SetAttrString(self.ptr(), name, nb::int_(0).ptr()));
    kit::logger().info("Reset EarlyStoppingMeasurement statistics");
}

// ---------------------------------------------------------------------------------------------
// CombinedAdaptiveMeasurement

void combined_init(nb::handle self, kit::Any<"measurement_policy", kit::none> policy,
                   kit::Any<"kelmish", kit::none> early) {
    // Any falsy argument, not only None, is replaced by a new instance with default settings; this
    // holds for the early-stopping part below too.
    LUMENOR_SET(self, "policy",
                kit::truthy(policy.object) ? policy.object : nb::borrow(policy_class)());
    LUMENOR_SET(self, "early_stop",
                kit::truthy(early.object) ? early.object : nb::borrow(early_class)());
    kit::logger().info("Initialized CombinedAdaptiveMeasurement");
}

nb::object dict_get(nb::handle d, const char *key, nb::handle fallback) {
    return d.attr("get")(key, fallback);
}

nb::dict combined_statistics(nb::handle self) {
    nb::object policy = LUMENOR_GET(self, "policy"), early = LUMENOR_GET(self, "early_stop");
    nb::object ps = policy.attr("get_statistics")();
    nb::object es = early.attr("get_statistics")();
    nb::dict out;
    out["policy"] = ps;
    out["kelmish"] = es;
    nb::object zero = nb::int_(0), one = nb::int_(1);
    nb::object iters = dict_get(ps, "iterations", zero);
    if (kit::check(PyObject_RichCompareBool(iters.ptr(), zero.ptr(), Py_GT)) == 1) {
        nb::object initial = LUMENOR_GET(policy, "initial_shots");
        nb::object bases = nb::int_(kit::py_len(LUMENOR_GET(policy, "available_bases")));
        // Compares shots times bases before and after adaptation: 1024 * 3 = 3072 against 921 * 2
        // = 1842 is a reduction of about 0.40. If the shots grew to 1228 with all three bases
        // kept, it is negative, about -0.20.
        nb::object baseline = nb::steal(kit::check(PyNumber_Multiply(initial.ptr(), bases.ptr())));
        nb::object current = nb::steal(
            kit::check(PyNumber_Multiply(ps["current_shots"].ptr(), ps["active_bases"].ptr())));
        nb::object reduction;
        if (kit::check(PyObject_RichCompareBool(baseline.ptr(), zero.ptr(), Py_GT)) == 1) {
            nb::object diff =
                nb::steal(kit::check(PyNumber_Subtract(baseline.ptr(), current.ptr())));
            reduction = nb::steal(kit::check(PyNumber_TrueDivide(diff.ptr(), baseline.ptr())));
        } else {
            reduction = zero;
        }
        nb::object rate = dict_get(es, "savings_rate", zero);
        nb::dict savings;
        savings["policy_reduction"] = reduction;
        savings["early_stop_reduction"] = rate;
        // The two reductions multiply rather than add, as early stopping saves a share of what the
        // policy leaves: 0.4 and 0.25 give 1 - 0.6 * 0.75 = 0.55.
        nb::object a = nb::steal(kit::check(PyNumber_Subtract(one.ptr(), reduction.ptr())));
        nb::object b = nb::steal(kit::check(PyNumber_Subtract(one.ptr(), rate.ptr())));
        nb::object ab = nb::steal(kit::check(PyNumber_Multiply(a.ptr(), b.ptr())));
        savings["combined_reduction"] =
            nb::steal(kit::check(PyNumber_Subtract(one.ptr(), ab.ptr())));
        out["estimated_total_savings"] = savings;
    }
    return out;
}

}  // namespace

}  // namespace lumenor::storage

using namespace lumenor::storage;

LUMENOR_MODULE(m) {
    m.doc() =
        "Adaptive measurement: bases and shot budgets per training phase, and measurements that "
        "stop taking shots once the most frequent outcome is known with enough confidence.";
    policy_class =
        kit::ClassBuilder(m, "AdaptiveMeasurementPolicy")
            .doc(
                "Measurement bases and shots per training phase (\"exploration\", \"convergence\", "
                "\"refinement\"), adapted to the mean of the last ten gradient variances.")
            .def("__init__", &policy_init)
            .def("get_measurement_config", &measurement_config, kit::plain,
                 "{\"bases\", \"shots\", \"early_stop_confidence\"} for a training phase.")
            .def(
                "update_policy", &update_policy, kit::plain,
                "Records a gradient variance; from the tenth on, adapts the shots and drops bases.")
            .def("get_statistics", &policy_statistics, kit::plain,
                 "Counters and means of the adaptation.")
            .def("reset", &policy_reset, kit::plain,
                 "Back to the initial bases and shots; keeps the settings.")
            .finish()
            .release();

    // measure passes its values to make() in the order of these fields, so a field added, removed
    // or moved here needs the same change there.
    result_record = kit::RecordBuilder(m, "MeasurementResult")
                        .doc("Accumulated counts of one measurement, the shots asked for, whether "
                             "the confidence "
                             "threshold ended it, the final confidence and the duration.")
                        .field("counts", kit::Kind::any, kit::Default::required, nb::handle(),
                               kit::import_cached("builtins", "dict"))
                        .field("shots", kit::Kind::any, kit::Default::required, nb::handle(),
                               kit::import_cached("builtins", "int"))
                        .field("early_stopped", kit::Kind::any, kit::Default::value,
                               nb::bool_(false), kit::import_cached("builtins", "bool"))
                        .field("confidence", kit::Kind::any, kit::Default::value, nb::float_(0.0),
                               kit::import_cached("builtins", "float"))
                        .field("execution_time_ms", kit::Kind::any, kit::Default::value,
                               nb::float_(0.0), kit::import_cached("builtins", "float"))
                        .field("bases_used", kit::Kind::any, kit::Default::none)
                        .finish();

    early_class =
        kit::ClassBuilder(m, "EarlyStoppingMeasurement")
            .doc("Measures a circuit in batches of `check_interval` shots and stops once the "
                 "confidence "
                 "of the most frequent outcome reaches `confidence_threshold` (after "
                 "`min_shots`).\n\n"
                 "The backend needs `measure_async`, `run_async` or `run(circuit, shots=n)`.")
            .def("__init__", &early_init)
            .def(
                "measure_with_early_stop",
                [](nb::handle self, kit::Any<"circuit"> circuit, kit::Int<"max_shots"> max_shots,
                   kit::Any<"backend"> backend, nb::kwargs kwargs) {
                    // The lambda's handles do not own their objects, and the coroutine goes on
                    // after the lambda returns, so self and the keywords are turned into owning
                    // references here.
                    return measure(nb::borrow(self), circuit.object, max_shots.clamped(),
                                   backend.object, nb::borrow(kwargs));
                },
                kit::coroutine,
                "Measures until confident or until `max_shots` are spent; returns a "
                "MeasurementResult.")
            .def(
                "_compute_confidence",
                [](nb::handle, kit::Dict<"counts"> counts, kit::Int<"total_shots"> total) {
                    return compute_confidence(counts.object, total.clamped());
                },
                kit::plain,
                "1 - 3.92 * standard error of the most frequent outcome's share, in [0, 1] (0 when "
                "undefined).")
            .def("get_statistics", &early_statistics, kit::plain,
                 "Counters and savings over all measurements.")
            .def("reset_statistics", &early_reset, kit::plain, "Zeroes the counters.")
            .finish()
            .release();

    kit::ClassBuilder(m, "CombinedAdaptiveMeasurement")
        .doc("An adaptive measurement policy beside an early-stopping measurement, with their "
             "statistics and estimated savings together.")
        .def("__init__", &combined_init)
        .def("get_combined_statistics", &combined_statistics, kit::plain,
             "{\"policy\": ..., \"kelmish\": ...} and, once the policy has data, the estimated "
             "savings.")
        .finish();
}
