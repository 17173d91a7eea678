// Metrics-driven training control: training phases, circuit-depth growth while the circuit's
// expressibility is low, loss-plateau detection and the measurement policy fed with the
// gradient variance, behind a one-call orchestrator per training step.
//
// At load this module imports numpy only; the tracker, the metrics computer, the measurement
// policy and the metrics record are imported when they are first needed.
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;

namespace lumenor::ml {

namespace {

nb::handle np() { return kit::import_cached("numpy"); }

// Filled once by the module's init. The phase checks compare these members by identity, which
// works because an Enum member is a singleton: a `current_phase` set to the plain string
// "exploration" would match no branch of update_training_phase.
nb::object phase_enum;
nb::object EXPLORATION, CONVERGENCE, REFINEMENT;
kit::Record event_record;

nb::object phase_value(nb::handle member) { return LUMENOR_GET(member, "value"); }

// An exact list takes the direct C call. Any other object, a list subclass included, goes through
// its own `append` method, so an overridden one still runs.
void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr()))
        kit::check(PyList_Append(list.ptr(), item.ptr()));
    else
        list.attr("append")(item);
}

// The values go to the record by position, so their order here has to match the order of the
// fields given to the RecordBuilder in the module's init. `phase` is passed as the phase's string
// value, not as the enum member.
void log_event(nb::handle self, nb::handle step, nb::handle phase, const char *action,
               nb::handle reason, nb::handle old_value, nb::handle new_value, nb::handle metadata) {
    nb::object ev =
        event_record.make({step, phase, nb::str(action), reason, old_value, new_value, metadata});
    append(LUMENOR_GET(self, "adaptation_log"), ev);
}

// Evaluates `a <op> b` to a C++ bool with Python's own comparison, so ints, floats and numpy
// scalars mix freely. An ordering against NaN is false, and the callers below are written so that
// false means "do nothing".
bool cmp(nb::handle a, nb::handle b, int op) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) == 1;
}

// ---------------------------------------------------------------------------------------------
// AdaptiveTrainingController

void controller_init(nb::handle self, kit::Int<"initial_depth", 3> initial_depth,
                     kit::Int<"max_depth", 8> max_depth, kit::Int<"min_depth", 2> min_depth,
                     kit::Any<"measurement_policy", kit::none> policy,
                     kit::Float<"expressibility_threshold", 0.3> threshold,
                     kit::Int<"plateau_window", 20> window,
                     kit::Float<"plateau_threshold", 0.01> plateau_threshold) {
    LUMENOR_SET(self, "current_depth", initial_depth.object);
    LUMENOR_SET(self, "max_depth", max_depth.object);
    LUMENOR_SET(self, "min_depth", min_depth.object);
    nb::object p = policy.object;
    // The default policy is imported and constructed only when none was given, so each controller
    // without one gets a policy of its own, and a caller's policy object is used as it is.
    if (p.is_none())
        p = nb::borrow(
            kit::import_cached("lumenor.storage.galdrin", "AdaptiveMeasurementPolicy"))();
    LUMENOR_SET(self, "measurement_policy", p);
    LUMENOR_SET(self, "expressibility_threshold", nb::float_(threshold.value));
    LUMENOR_SET(self, "plateau_window", window.object);
    LUMENOR_SET(self, "plateau_threshold", nb::float_(plateau_threshold.value));
    LUMENOR_SET(self, "current_phase", EXPLORATION);
    LUMENOR_SET(self, "metrics_history", nb::list());
    LUMENOR_SET(self, "adaptation_log", nb::list());
    // With a last increase at step 0 and a cooldown of 50, the first growth can't come before step
    // 50: at step 49 the distance is 49, below 50, and at step 50 it no longer is.
    LUMENOR_SET(self, "last_depth_increase_step", nb::int_(0));
    LUMENOR_SET(self, "depth_increase_cooldown", nb::int_(50));
    kit::logger().info(
        "Initialized AdaptiveTrainingController: depth={}-{}, expressibility_threshold={}",
        initial_depth.object, max_depth.object, nb::float_(threshold.value));
}

/// The last k entries of a list, by `list[-k:]`, as a list of our own: a history of another
/// type may slice to anything (a tuple, itself), and the walks over it run Python code.
nb::list last_of(nb::handle list, nb::handle k) {
    // Negation and slicing go through Python's number and slice protocols, so `k` may be any
    // object that supports them. A `k` larger than the list gives the whole list: 12 entries with
    // k = 20 yield all 12. A `k` of 0 also gives the whole list, since -0 is 0.
    nb::object neg = nb::steal(kit::check(PyNumber_Negative(k.ptr())));
    nb::object sl = nb::steal(kit::check(PySlice_New(neg.ptr(), Py_None, Py_None)));
    nb::object part = nb::steal(kit::check(PyObject_GetItem(list.ptr(), sl.ptr())));
    // A reference count of 1 means that nobody else holds this list, so it can be handed out
    // without a copy. A slice that returned the history itself, or a list kept elsewhere, has a
    // higher count and is copied below.
    if (PyList_CheckExact(part.ptr()) && Py_REFCNT(part.ptr()) == 1)
        return nb::steal<nb::list>(part.release());
    // Turns a tuple or other iterable into a fresh list, so that Python code run during a caller's
    // loop can't change the list being walked.
    return nb::steal<nb::list>(kit::check(PySequence_List(part.ptr())));
}

/// numpy's mean of a list; a plain left-to-right sum for up to seven floats, as numpy sums them.
nb::object mean_of(const nb::list &values) {
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    // The limit of 8 is where numpy's summation changes from a plain loop to several partial sums,
    // whose rounding may differ from a left-to-right sum. An empty list also skips this path,
    // which avoids a division by zero and leaves the result to numpy.
    if (n > 0 && n < 8) {
        double s = 0;
        bool native = true;
        for (Py_ssize_t i = 0; i < n && native; ++i) {
            PyObject *v = PyList_GET_ITEM(values.ptr(), i);
            // Accepts subclasses of float too, numpy.float64 among them. One value of another
            // type, such as an int, drops the partial sum, and the whole list goes to numpy
            // instead.
            if (PyFloat_Check(v))
                s += PyFloat_AS_DOUBLE(v);
            else
                native = false;
        }
        // The result is wrapped in numpy.float64 so that both paths give the same type for floats.
        // For [0.5, 0.25, 0.75] the sum is 1.5 and the result 0.5.
        if (native)
            return nb::steal(kit::check(PyObject_CallOneArg(
                kit::import_cached("numpy", "float64").ptr(), nb::float_(s / double(n)).ptr())));
    }
    return np().attr("mean")(values);
}

// Makes at most one transition per call, because the branch is picked from the phase held on
// entry. Exploration leads to convergence and convergence to refinement; refinement has no branch,
// so only a reset leaves it. Returns whether the phase is now another member than on entry.
bool update_training_phase(nb::handle self, kit::Any<"metrics"> metrics) {
    nb::object old = LUMENOR_GET(self, "current_phase");
    if (old.is(EXPLORATION)) {
        nb::object step = LUMENOR_GET(metrics.object, "step");
        nb::object hundred = nb::int_(100);
        // Strictly greater: a record with step 100 stays in exploration, and one with step 101
        // moves on.
        if (cmp(step, hundred, Py_GT)) {
            LUMENOR_SET(self, "current_phase", CONVERGENCE);
            log_event(self, step, nb::str("exploration"), "phase_transition",
                      nb::str("completed exploration phase"), nb::str("exploration"),
                      nb::str("convergence"), nb::none());
        }
    } else if (old.is(CONVERGENCE)) {
        nb::object history = LUMENOR_GET(self, "metrics_history");
        // The history spans all phases, not just convergence. A run that feeds one record per step
        // from step 0 holds 102 records when it enters convergence at step 101, so the variance
        // test already applies on the next call.
        if (nb::len(history) >= 50) {
            nb::list recent = last_of(history, nb::int_(20));
            nb::list variances;
            for (nb::handle r : recent) {
                // Records without the attribute are left out, so the mean covers only those of the
                // last 20 that have it. If none does, the phase stays as it is.
                nb::object v = kit::optional_attr(r, LUMENOR_INTERN("gradient_variance"));
                if (v.is_valid())
                    variances.append(v);
            }
            if (nb::len(variances) > 0) {
                nb::object mean = np().attr("mean")(variances);
                nb::object limit = nb::float_(0.05);
                // Strictly below 0.05. A NaN mean compares false, so it also keeps the run in
                // convergence.
                if (cmp(mean, limit, Py_LT)) {
                    LUMENOR_SET(self, "current_phase", REFINEMENT);
                    nb::dict meta;
                    meta["mean_variance"] = mean;
                    log_event(self, LUMENOR_GET(metrics.object, "step"), nb::str("convergence"),
                              "phase_transition", nb::str("gradients stabilized"),
                              nb::str("convergence"), nb::str("refinement"), meta);
                }
            }
        }
    }
    return !LUMENOR_GET(self, "current_phase").is(old);
}

// Raises the depth by one if every guard passes: a score is present, the depth is below the
// maximum, the cooldown has run out and the score is below the threshold. The guards come before
// any write, so a false return leaves the controller unchanged.
bool adapt_circuit_depth(nb::handle self, kit::Any<"metrics"> metrics,
                         kit::Any<"model", kit::none> model) {
    nb::object expr = kit::optional_attr(metrics.object, LUMENOR_INTERN("expressibility_score"));
    // TrainingOrchestrator.update fills the score with None when it gets no circuit and no score
    // among its extra keywords, so such steps end here.
    if (!expr.is_valid() || expr.is_none())
        return false;
    nb::object depth = LUMENOR_GET(self, "current_depth");
    if (!cmp(depth, LUMENOR_GET(self, "max_depth"), Py_LT))
        return false;
    nb::object step = LUMENOR_GET(metrics.object, "step");
    // The distance is counted in the records' step numbers, not in calls. With the last increase
    // at step 120 and a cooldown of 50, step 169 gives 49 and is held back, while step 170 gives
    // 50 and passes.
    nb::object distance = nb::steal(kit::check(
        PyNumber_Subtract(step.ptr(), LUMENOR_GET(self, "last_depth_increase_step").ptr())));
    if (cmp(distance, LUMENOR_GET(self, "depth_increase_cooldown"), Py_LT))
        return false;
    // A score equal to the threshold doesn't grow the circuit, and neither does NaN, for which the
    // comparison is false.
    if (!cmp(expr, LUMENOR_GET(self, "expressibility_threshold"), Py_LT))
        return false;
    nb::object one = nb::int_(1);
    nb::object new_depth = nb::steal(kit::check(PyNumber_Add(depth.ptr(), one.ptr())));
    LUMENOR_SET(self, "current_depth", new_depth);
    if (!model.is_none()) {
        // A model without `set_circuit_depth` is left alone; the controller's own depth has gone
        // up all the same.
        nb::object setter = kit::optional_attr(model.object, LUMENOR_INTERN("set_circuit_depth"));
        if (setter.is_valid())
            setter(new_depth);
    }
    LUMENOR_SET(self, "last_depth_increase_step", step);
    nb::dict meta;
    meta["expressibility"] = expr;
    // adapt updates the phase before the depth, so an increase on the step of a transition is
    // logged under the new phase. `depth` still holds the old value here: a growth from 3 logs 3
    // and 4, and a score of 0.2134 gives the reason "low expressibility (0.213)".
    log_event(self, step, phase_value(LUMENOR_GET(self, "current_phase")), "increase_depth",
              nb::str(kit::format("low expressibility ({:.3f})", expr).c_str()), depth, new_depth,
              meta);
    kit::logger().info("Step {}: Increased circuit depth: {} \u2192 {} (expressibility={:.3f})",
                       step, depth, new_depth, expr);
    return true;
}

// Compares the mean of the first five losses in the window with the mean of the last five. It
// keeps no memory of earlier results, so a plateau that lasts is reported again on every call.
nb::object detect_plateau(nb::handle self) {
    nb::object history = LUMENOR_GET(self, "metrics_history");
    nb::object window = LUMENOR_GET(self, "plateau_window");
    nb::object n = nb::int_(nb::len(history));
    // Until the history holds a full window the answer is False; with the default of 20 the first
    // real test comes with the 20th record.
    if (cmp(n, window, Py_LT))
        return nb::bool_(false);
    nb::list recent = last_of(history, window);
    nb::list losses;
    for (nb::handle r : recent)
        losses.append(LUMENOR_GET(r, "train_loss"));
    const Py_ssize_t k = PyList_GET_SIZE(losses.ptr());
    // For the default window these are entries 0 to 4 and 15 to 19, and the ones between don't
    // count. The bounds are clamped for short windows, where the two slices overlap: with k = 7
    // they are entries 0 to 4 and 2 to 6, and with k of 5 or less they are the same.
    nb::list first = nb::steal<nb::list>(
        kit::check(PyList_GetSlice(losses.ptr(), 0, std::min<Py_ssize_t>(5, k))));
    nb::list last = nb::steal<nb::list>(
        kit::check(PyList_GetSlice(losses.ptr(), std::max<Py_ssize_t>(0, k - 5), k)));
    nb::object early = mean_of(first), late = mean_of(last);
    nb::object diff = nb::steal(kit::check(PyNumber_Subtract(early.ptr(), late.ptr())));
    // The absolute value makes a rising loss count as movement too. Means of 0.500 and 0.505
    // differ by 0.005, which is a plateau at the default threshold of 0.01; 0.5 rising to 0.6 is
    // not.
    nb::object improvement = nb::steal(kit::check(PyNumber_Absolute(diff.ptr())));
    // The comparison result is kept as the Python object it produced, which can be a numpy bool,
    // and returned as such; this is why cmp is not used here.
    nb::object result = nb::steal(kit::check(PyObject_RichCompare(
        improvement.ptr(), LUMENOR_GET(self, "plateau_threshold").ptr(), Py_LT)));
    if (kit::truthy(result))
        kit::logger().warning("Training plateau detected: improvement={:.6f} over {} steps",
                              improvement, window);
    return result;
}

// Only records and warns: depth, phase and policy stay as they are. Since adapt calls it on each
// step where a plateau is found, a long one adds one event per step to the log and to the
// summary's counts.
void handle_plateau(nb::handle self, kit::Any<"metrics"> metrics, kit::Any<"model", kit::none>) {
    nb::dict meta;
    meta["window"] = LUMENOR_GET(self, "plateau_window");
    meta["threshold"] = LUMENOR_GET(self, "plateau_threshold");
    nb::object step = LUMENOR_GET(metrics.object, "step");
    log_event(self, step, phase_value(LUMENOR_GET(self, "current_phase")), "plateau_detected",
              nb::str("loss stagnation"), nb::none(), nb::none(), meta);
    kit::logger().warning(
        "Step {}: Plateau detected. Consider adjusting learning rate or circuit architecture.",
        step);
}

// Runs the steps in a fixed order: history, phase, depth, measurement policy, plateau. The record
// is appended first because the phase and plateau checks count the current one. The steps are
// called as methods of `self`, so a subclass that overrides one of them is respected. The returned
// dict has a key only for what happened, and is empty on a quiet step.
nb::dict adapt(nb::handle self, kit::Any<"metrics"> metrics, kit::Any<"model", kit::none> model) {
    append(LUMENOR_GET(self, "metrics_history"), metrics.object);
    nb::dict changes;
    if (kit::truthy(self.attr("_update_training_phase")(metrics.object)))
        changes["phase"] = phase_value(LUMENOR_GET(self, "current_phase"));
    if (kit::truthy(self.attr("_adapt_circuit_depth")(metrics.object, model.object)))
        changes["circuit_depth"] = LUMENOR_GET(self, "current_depth");
    // A record without this attribute leaves the measurement policy untouched. The update comes
    // after the phase and depth steps and doesn't depend on whether they changed anything.
    nb::object variance = kit::optional_attr(metrics.object, LUMENOR_INTERN("gradient_variance"));
    if (variance.is_valid())
        LUMENOR_GET(self, "measurement_policy").attr("update_policy")(variance);
    if (kit::truthy(self.attr("_detect_plateau")())) {
        changes["plateau_detected"] = nb::bool_(true);
        self.attr("_handle_plateau")(metrics.object, model.object);
    }
    if (PyDict_GET_SIZE(changes.ptr()) > 0)
        kit::logger().info("Step {}: Adaptations made: {}", LUMENOR_GET(metrics.object, "step"),
                           changes);
    return changes;
}

nb::dict adaptation_summary(nb::handle self) {
    nb::object log = LUMENOR_GET(self, "adaptation_log");
    nb::dict out;
    const size_t n = nb::len(log);
    out["total_adaptations"] = nb::int_(n);
    // With an empty log the dict holds `total_adaptations` alone, so callers can't rely on the
    // other keys before the first event.
    if (n == 0)
        return out;
    nb::dict counts;
    for (nb::handle ev : log) {
        nb::object action = LUMENOR_GET(ev, "action");
        // A missing action starts from 0. Two depth increases and one transition end as
        // {"increase_depth": 2, "phase_transition": 1}.
        nb::object c = counts.attr("get")(action, 0);
        counts[action] = nb::steal(kit::check(PyNumber_Add(c.ptr(), nb::int_(1).ptr())));
    }
    out["action_counts"] = counts;
    out["current_depth"] = LUMENOR_GET(self, "current_depth");
    out["current_phase"] = phase_value(LUMENOR_GET(self, "current_phase"));
    nb::list recent;
    // At most ten events, oldest first, each cut down to step, action and reason.
    for (nb::handle ev : last_of(log, nb::int_(10))) {
        nb::dict d;
        d["step"] = LUMENOR_GET(ev, "step");
        d["action"] = LUMENOR_GET(ev, "action");
        d["reason"] = LUMENOR_GET(ev, "reason");
        recent.append(d);
    }
    out["recent_adaptations"] = recent;
    return out;
}

nb::object training_phase(nb::handle self) {
    return phase_value(LUMENOR_GET(self, "current_phase"));
}

// Asks the policy for the current phase's settings, passing the phase as its string value. The
// phase is read by a direct C++ call, so a subclass's `get_training_phase` is not consulted. A
// dict, a dict subclass or None is passed through; anything else is a TypeError.
nb::object measurement_config(nb::handle self) {
    nb::object r = LUMENOR_GET(self, "measurement_policy")
                       .attr("get_measurement_config")(training_phase(self));
    if (!r.is_none() && !PyDict_Check(r.ptr()))
        kit::raise_type_error("Expected dict, got " + kit::py_type_name(r));
    return r;
}

void controller_reset(nb::handle self) {
    LUMENOR_SET(self, "current_phase", EXPLORATION);
    // Both lists are emptied in place, so a caller that holds a reference to one sees it emptied
    // as well.
    LUMENOR_GET(self, "metrics_history").attr("clear")();
    LUMENOR_GET(self, "adaptation_log").attr("clear")();
    // The cooldown counts from step 0 again. A run that restarts its step numbers waits until step
    // 50 by default, while one that goes on at step 400 has a distance of 400 and may grow at
    // once.
    LUMENOR_SET(self, "last_depth_increase_step", nb::int_(0));
    LUMENOR_GET(self, "measurement_policy").attr("reset")();
    kit::logger().info("Reset AdaptiveTrainingController");
}

// ---------------------------------------------------------------------------------------------
// TrainingOrchestrator

nb::handle controller_class;

// Keywords other than the two depths are meant for the controller: `plateau_window=30`, for
// example, ends up in its constructor. Both helper classes are looked up before anything is set,
// so a failed import leaves no attribute behind.
void orchestrator_init(nb::handle self, kit::Int<"initial_depth", 3> initial_depth,
                       kit::Int<"max_depth", 8> max_depth, nb::kwargs controller_kwargs) {
    nb::handle tracker = kit::import_cached("lumenor.ml.zorbel", "GradientNoiseTracker");
    nb::handle computer = kit::import_cached("lumenor.analysis.jemstral", "QuantumMetricsComputer");
    nb::dict kw;
    kw["initial_depth"] = initial_depth.object;
    kw["max_depth"] = max_depth.object;
    LUMENOR_SET(self, "controller",
                kit::call_with_keywords(controller_class, kw, controller_kwargs));
    LUMENOR_SET(self, "gradient_tracker", nb::borrow(tracker)());
    LUMENOR_SET(self, "metrics_computer", nb::borrow(computer)());
    kit::logger().info("Initialized TrainingOrchestrator");
}

// Carries one step through the parts: the gradient goes to the tracker, the circuit to the metrics
// computer, their results into one metrics record, and that record to the controller's `adapt`.
nb::dict orchestrator_update(nb::handle self, kit::Int<"step"> step, kit::Int<"epoch"> epoch,
                             kit::Float<"loss"> loss, kit::Any<"gradient"> gradient,
                             kit::Any<"circuit", kit::none> circuit,
                             kit::Any<"model", kit::none> model, nb::kwargs kwargs) {
    nb::object tracker = LUMENOR_GET(self, "gradient_tracker");
    // The tracker takes the gradient first and the step second. Its result must have the
    // attributes `gradient_norm`, `gradient_variance` and `gradient_snr`, which are read into the
    // record below.
    nb::object stats = nb::steal(
        kit::check(PyObject_CallMethodObjArgs(tracker.ptr(), LUMENOR_INTERN("update"),
                                              gradient.object.ptr(), step.object.ptr(), nullptr)));
    // Stays empty without a circuit. The record then gets 0 for depth and entangling gates and
    // None for expressibility, while the returned `quantum_metrics` remains an empty dict.
    nb::dict qm;
    if (!circuit.is_none()) {
        nb::object comp = LUMENOR_GET(self, "metrics_computer");
        qm["expressibility_score"] = comp.attr("compute_expressibility")(circuit.object);
        qm["circuit_depth"] = comp.attr("_get_circuit_depth")(circuit.object);
        qm["entangling_gates"] = comp.attr("_count_entangling_gates")(circuit.object);
    }
    nb::handle record = kit::import_cached("lumenor.storage.morvelt", "QuantumMetrics");
    nb::dict kw;
    kw["epoch"] = epoch.object;
    kw["step"] = step.object;
    kw["timestamp"] = nb::float_(kit::wall_clock());
    kw["train_loss"] = nb::float_(loss.value);
    kw["grad_norm"] = LUMENOR_GET(stats, "gradient_norm");
    kw["gradient_variance"] = LUMENOR_GET(stats, "gradient_variance");
    kw["gradient_snr"] = LUMENOR_GET(stats, "gradient_snr");
    kw["circuit_depth"] =
        qm.contains("circuit_depth") ? nb::object(qm["circuit_depth"]) : nb::object(nb::int_(0));
    kw["entangling_gates"] = qm.contains("entangling_gates") ? nb::object(qm["entangling_gates"])
                                                             : nb::object(nb::int_(0));
    kw["expressibility_score"] =
        qm.contains("expressibility_score") ? nb::object(qm["expressibility_score"]) : nb::none();
    // Extra keywords of `update` become further fields of the metrics record. Without any, the
    // record class is called directly with the dict built above.
    nb::object metrics =
        PyDict_GET_SIZE(kwargs.ptr()) == 0
            ? nb::steal(kit::check(PyObject_Call(record.ptr(), nb::tuple().ptr(), kw.ptr())))
            : kit::call_with_keywords(record, kw, kwargs);
    nb::object controller = LUMENOR_GET(self, "controller");
    nb::object adaptations = nb::steal(kit::check(PyObject_CallMethodObjArgs(
        controller.ptr(), LUMENOR_INTERN("adapt"), metrics.ptr(), model.object.ptr(), nullptr)));
    nb::dict out;
    out["gradient_stats"] = stats;
    out["quantum_metrics"] = qm;
    out["adaptations"] = adaptations;
    // Read after `adapt`, so it shows a transition made on this very step: the update that takes a
    // fresh controller past step 100 already returns "convergence".
    out["phase"] = controller.attr("get_training_phase")();
    return out;
}

nb::dict orchestrator_config(nb::handle self) {
    nb::object c = LUMENOR_GET(self, "controller");
    nb::dict out;
    out["phase"] = c.attr("get_training_phase")();
    out["depth"] = LUMENOR_GET(c, "current_depth");
    out["measurement"] = c.attr("get_measurement_config")();
    return out;
}

nb::dict orchestrator_statistics(nb::handle self) {
    nb::dict out;
    out["controller"] = LUMENOR_GET(self, "controller").attr("get_adaptation_summary")();
    out["gradients"] = LUMENOR_GET(self, "gradient_tracker").attr("get_summary")();
    return out;
}

void orchestrator_reset(nb::handle self) {
    // The controller's reset also resets its measurement policy, so the policy needs no call of
    // its own here.
    LUMENOR_GET(self, "controller").attr("reset")();
    LUMENOR_GET(self, "gradient_tracker").attr("reset")();
    kit::logger().info("Reset TrainingOrchestrator");
}

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Adaptive training control: training phases, circuit-depth growth, plateau detection "
              "and measurement adaptation, with a one-call orchestrator per training step.";
    kit::import_cached("numpy");
    nb::list members;
    members.append(nb::make_tuple("EXPLORATION", "exploration"));
    members.append(nb::make_tuple("CONVERGENCE", "convergence"));
    members.append(nb::make_tuple("REFINEMENT", "refinement"));
    // Builds the enum with the functional API from (name, value) pairs. `module` and `qualname`
    // are given explicitly so that pickle can find the class under this module.
    phase_enum = kit::import_cached("enum", "Enum")(
        "TrainingPhase", members, "module"_a = m.attr("__name__"), "qualname"_a = "TrainingPhase");
    phase_enum.attr("__doc__") = "Phases of a training run: exploration, convergence, refinement.";
    m.attr("TrainingPhase") = phase_enum;
    EXPLORATION = phase_enum.attr("EXPLORATION");
    CONVERGENCE = phase_enum.attr("CONVERGENCE");
    REFINEMENT = phase_enum.attr("REFINEMENT");

    // The order of the fields is the order in which log_event passes its values; a field added or
    // moved here needs the same change there.
    event_record = kit::RecordBuilder(m, "AdaptationEvent")
                       .doc("One adaptation of the controller: step, phase, action, reason, old "
                            "and new value, metadata.")
                       .field("step", kit::Kind::any, kit::Default::required, nb::handle(),
                              kit::import_cached("builtins", "int"))
                       .field("phase", kit::Kind::any, kit::Default::required, nb::handle(),
                              kit::import_cached("builtins", "str"))
                       .field("action", kit::Kind::any, kit::Default::required, nb::handle(),
                              kit::import_cached("builtins", "str"))
                       .field("reason", kit::Kind::any, kit::Default::required, nb::handle(),
                              kit::import_cached("builtins", "str"))
                       .field("old_value", kit::Kind::any, kit::Default::required, nb::handle(),
                              kit::import_cached("typing", "Any"))
                       .field("new_value", kit::Kind::any, kit::Default::required, nb::handle(),
                              kit::import_cached("typing", "Any"))
                       .field("metadata", kit::Kind::any, kit::Default::none)
                       .finish();

    // `release` gives up ownership without dropping the reference, so the class stays alive for
    // the orchestrator's constructor, which calls it through this handle. The underscore methods
    // are registered because `adapt` looks them up on `self` by these names.
    controller_class =
        kit::ClassBuilder(m, "AdaptiveTrainingController")
            .doc("Adapts a training run to its per-step metrics records: phases (exploration, "
                 "convergence, "
                 "refinement), circuit depth while expressibility is below "
                 "`expressibility_threshold` "
                 "(a structural heuristic score), the measurement policy, and loss-plateau "
                 "detection.")
            .def("__init__", &controller_init)
            .def("adapt", &adapt, kit::plain,
                 "Takes one metrics record; returns what changed on this step.")
            .def("get_adaptation_summary", &adaptation_summary, kit::plain,
                 "Counts and the latest adaptations.")
            .def("get_training_phase", &training_phase, kit::plain, "The current phase's value.")
            .def("get_measurement_config", &measurement_config, kit::plain,
                 "The measurement policy's configuration for the current phase.")
            .def("reset", &controller_reset, kit::plain,
                 "Back to exploration with empty history; the depth stays.")
            .def("_update_training_phase", &update_training_phase, kit::plain,
                 "Moves the phase on when due.")
            .def("_adapt_circuit_depth", &adapt_circuit_depth, kit::plain,
                 "Grows the depth by one when due.")
            .def(
                "_detect_plateau", [](nb::handle self) { return detect_plateau(self); }, kit::plain,
                "Whether the loss moved less than `plateau_threshold` over the last "
                "`plateau_window` steps.")
            .def("_handle_plateau", &handle_plateau, kit::plain, "Logs the plateau.")
            .finish()
            .release();

    kit::ClassBuilder(m, "TrainingOrchestrator")
        .doc("One call per training step: gradient statistics, circuit metrics, the controller's "
             "adaptations and the phase.\n\n"
             "    orch = TrainingOrchestrator(initial_depth=3, max_depth=8)\n"
             "    out = orch.update(step, epoch, loss, gradient, circuit=circuit, model=model)\n")
        .def("__init__", &orchestrator_init)
        .def("update", &orchestrator_update, kit::plain,
             "Feeds one training step through every part.")
        .def("get_config", &orchestrator_config, kit::plain,
             "Phase, depth and measurement configuration.")
        .def("get_statistics", &orchestrator_statistics, kit::plain,
             "Controller and gradient summaries.")
        .def("reset", &orchestrator_reset, kit::plain, "Resets the controller and the tracker.")
        .finish();
}
