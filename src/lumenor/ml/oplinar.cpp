// The choice of gradient method per training step: adaptively (warm-up, periodic checks, stalled
// losses, gradient noise) or from a fixed schedule of call counts, between SPSA and the
// parameter-shift rule.
#include "lumenor/domain/gradients.hpp"
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <string>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {
namespace {

// Cap for the loss and noise lists, applied by trim after each recorded call. The method history
// is not trimmed, so the counts in statistics cover every completed call since construction or the
// last reset.
constexpr int64_t max_history = 50;

// Bare handles that hold no reference of their own. The module initialiser must fill them before
// make_methods can run.
nb::handle spsa_class, shift_class;

// Builds both estimators up front on the same backend. The keys must stay equal to the strings
// that select_method returns and that schedules name, because method_entry looks them up
// literally.
nb::object make_methods(nb::handle backend) {
    nb::dict methods;
    methods["spsa"] = spsa_class(backend);
    methods["parameter_shift"] = shift_class(backend);
    return methods;
}

/// The frozen indices both methods receive: negative ones counted from the end, every one
/// inside the vector (IndexError otherwise, before anything runs).
nb::object normalized_frozen(nb::handle frozen, nb::handle parameters) {
    // PySet_Check accepts a set or a subclass of it. None and other containers, a list or a
    // frozenset for example, are handed on unchanged.
    if (frozen.is_none() || !PySet_Check(frozen.ptr()))
        return nb::borrow(frozen);
    Py_ssize_t n = kit::py_len(parameters);
    // A fresh set leaves the caller's set as it was. Two spellings of one position merge: with
    // four parameters, -1 and 3 both become 3.
    nb::set out;
    for (nb::handle index : frozen) {
        out.add(nb::int_(domain::frozen_position(index, n)));
    }
    return out;
}

// Copies the newest count entries, or the whole list when it is shorter. The count must be
// positive: zero would give the slice [0:], which is the entire list rather than nothing.
nb::object tail(nb::handle list, int64_t count) {
    return nb::borrow(list)[nb::slice(nb::int_(-count), nb::none(), nb::none())];
}

double mean(nb::handle values) { return kit::convert::real(domain::numpy().attr("mean")(values)); }

bool converging_slowly(nb::handle self, int64_t window) {
    nb::object history = LUMENOR_GET(self, "convergence_history");
    int64_t size = (int64_t) nb::len(history);
    // One loss more than the window is required, so the default window of 5 gives no verdict until
    // six losses are recorded.
    if (size < window + 1)
        return false;
    // The zero case is kept away from tail, which would return everything. A window of zero or
    // less yields an empty list and a window of 1 a single loss, and the length test below answers
    // false for both.
    nb::object recent = window > 0 ? tail(history, window) : nb::object(nb::list());
    if (nb::len(recent) < 2)
        return false;
    // Only the oldest and the newest loss of the window are compared; a dip or a spike between
    // them has no influence.
    double first = kit::convert::real(recent[0]);
    double last = kit::convert::real(recent[nb::int_(-1)]);
    // The improvement is relative to the size of the older loss, and 1e-8 keeps the division
    // defined when that loss is zero. From 1.0 to 0.995 gives about 0.005, which counts as slow;
    // from 1.0 to 0.9 gives 0.1, which does not. A rising loss gives a negative value and
    // therefore also counts as slow.
    double improvement = (first - last) / (std::fabs(first) + 1e-8);
    return improvement < 0.01;
}

bool too_noisy(nb::handle self, double threshold) {
    nb::object history = LUMENOR_GET(self, "gradient_variance_history");
    if (nb::len(history) < 3)
        return false;
    // The comparison is strict, so a mean equal to the threshold is still quiet, and so is a NaN
    // mean.
    return mean(tail(history, 3)) > threshold;
}

// Picks the method from the number of completed calls and the recorded histories, without changing
// any state. The tests run in order of priority: warm-up, periodic check, stalled losses, noise.
// The first that applies decides.
nb::object select_method(nb::handle self) {
    nb::object iteration = LUMENOR_GET(self, "iteration");
    // The count is of completed calls, so values 0 to 9 cover the first ten calls.
    if (kit::check(PyObject_RichCompareBool(iteration.ptr(), nb::int_(10).ptr(), Py_LT)))
        return nb::str("spsa");
    nb::object rest =
        nb::steal(kit::check(PyNumber_Remainder(iteration.ptr(), nb::int_(10).ptr())));
    // Counts 10, 20, 30 and so on land here, which are the 11th, 21st and 31st calls. Zero is also
    // divisible by ten but has already been handled by the warm-up.
    if (rest.equal(nb::int_(0))) {
        kit::logger().info("Iteration {}: Using parameter shift for accuracy check", iteration);
        return nb::str("parameter_shift");
    }
    // The call goes through the Python attribute, so an override in a subclass takes effect and
    // the default window of the binding applies. The noise test below works the same way.
    if (kit::truthy(self.attr("_is_converging_slowly")())) {
        kit::logger().info("Slow convergence detected, switching to parameter shift");
        return nb::str("parameter_shift");
    }
    if (kit::truthy(self.attr("_gradients_too_noisy")())) {
        kit::logger().info("High gradient variance, using parameter shift");
        return nb::str("parameter_shift");
    }
    return nb::str("spsa");
}

// Deletes from the front so the newest entries survive, and edits the list in place so the
// attribute on the object keeps referring to the same list.
void trim(nb::handle list) {
    if ((int64_t) nb::len(list) > max_history)
        kit::check(PySequence_DelSlice(list.ptr(), 0, (Py_ssize_t) (nb::len(list) - max_history)));
}

void update_state(nb::handle self, nb::handle result) {
    nb::object history = LUMENOR_GET(self, "convergence_history");
    nb::object noise = LUMENOR_GET(self, "gradient_variance_history");
    // The loss goes in before the length is tested below, so a length of one there means this is
    // the first recorded call, and the gradient norm itself becomes the first noise value.
    history.attr("append")(LUMENOR_GET(result, "function_value"));
    double grad_norm = domain::array_norm(LUMENOR_GET(result, "gradients"));
    if (nb::len(history) > 1) {
        double previous =
            nb::len(noise) > 0 ? std::fabs(kit::convert::real(noise[nb::int_(-1)])) : 0.0;
        noise.attr("append")(nb::float_(std::fabs(grad_norm - previous)));
    } else {
        noise.attr("append")(nb::float_(grad_norm));
    }
    // Trimming follows the appends, so both lists end each update with at most 50 entries; a list
    // that has grown to 51 loses its oldest one.
    trim(history);
    trim(noise);
}

nb::object method_entry(nb::handle methods, nb::handle method) {
    // The lookup returns a borrowed pointer, and null can mean either a missing key or a failed
    // lookup, for instance an unhashable key. Only the missing key needs a KeyError set by hand;
    // an exception already pending is passed on as it is.
    PyObject *found = PyDict_GetItemWithError(methods.ptr(), method.ptr());
    if (!found) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, method.ptr());
        kit::raise_current();
    }
    // Taking a reference keeps the estimator alive while a coroutine is suspended in it, even if
    // the dictionary entry is replaced meanwhile.
    return nb::borrow(found);
}

// The arguments are owning objects taken by value because the coroutine frame must keep them alive
// across the suspension, after the binding that started it has returned.
kit::Coro adaptive_gradients(nb::object self, nb::object builder, nb::object loss,
                             nb::object parameters, nb::object frozen, nb::object shots) {
    frozen = normalized_frozen(frozen, parameters);
    // With adaptation off, the stored method is used as it stands; this is how force_method takes
    // hold. With it on, the stored method plays no part in the choice.
    nb::object method = kit::truthy(LUMENOR_GET(self, "enable_adaptation"))
                            ? nb::object(self.attr("_select_method")())
                            : LUMENOR_GET(self, "current_method");
    nb::object estimator = method_entry(LUMENOR_GET(self, "methods"), method);
    nb::object result;
    // The two estimators have different entry points, and the number of shots is passed to SPSA
    // alone.
    if (method.equal(nb::str("spsa")))
        result = co_await estimator.attr("estimate_gradient")(
            builder, loss, parameters, "shots"_a = shots, "frozen_indices"_a = frozen);
    else
        result = co_await estimator.attr("compute_gradients")(builder, loss, parameters,
                                                              "frozen_indices"_a = frozen);
    // All bookkeeping comes after the await. If the estimator raises, the count, the histories and
    // the current method stay as they were, and the next call chooses from the same state.
    LUMENOR_GET(self, "method_history").attr("append")(method);
    LUMENOR_SET(self, "current_method", method);
    // The count is read again after the suspension, so calls that overlap on one object each add
    // one.
    nb::object iteration = LUMENOR_GET(self, "iteration") + nb::int_(1);
    LUMENOR_SET(self, "iteration", iteration);
    self.attr("_update_adaptation_state")(result);
    // The logged number is the count including this call: the 11th call logs 11 here, while the
    // accuracy check message in select_method shows 10 for the same call.
    kit::logger().debug("Iteration {}: Used {}, loss={:.4f}, ||∇||={:.4f}", iteration, method,
                        LUMENOR_GET(result, "function_value"),
                        domain::array_norm(LUMENOR_GET(result, "gradients")));
    co_return result;
}

nb::object statistics(nb::handle self) {
    nb::dict counts;
    for (nb::handle m : LUMENOR_GET(self, "method_history")) {
        // Null without a pending exception means the method is seen for the first time and starts
        // at one. Methods that have not been used get no entry in the counts.
        PyObject *c = PyDict_GetItemWithError(counts.ptr(), m.ptr());
        if (!c && PyErr_Occurred())
            kit::raise_current();
        counts[m] = c ? nb::int_(kit::convert::int64(c) + 1) : nb::int_(1);
    }
    nb::object noise = LUMENOR_GET(self, "gradient_variance_history");
    nb::dict out;
    out["iteration"] = LUMENOR_GET(self, "iteration");
    out["current_method"] = LUMENOR_GET(self, "current_method");
    out["method_counts"] = counts;
    out["convergence_rate"] = self.attr("_estimate_convergence_rate")();
    // The mean covers at most the last ten noise values. The empty case is answered with 0 because
    // numpy's mean of an empty list is NaN with a warning.
    out["gradient_variance"] = nb::len(noise) > 0 ? nb::object(nb::float_(mean(tail(noise, 10))))
                                                  : nb::object(nb::int_(0));
    out["adaptation_enabled"] = LUMENOR_GET(self, "enable_adaptation");
    return out;
}

double convergence_rate(nb::handle self) {
    nb::object history = LUMENOR_GET(self, "convergence_history");
    if (nb::len(history) < 2)
        return 0.0;
    nb::object recent = tail(history, 10);
    size_t n = nb::len(recent);
    if (n < 2)
        return 0.0;
    nb::handle np = domain::numpy();
    // The horizontal axis is the position within the tail, so the slope is loss change per call.
    // polyfit puts the highest power first, which makes fit[0] the slope. Losses 3, 2, 1 have
    // slope -1 and give a rate of about 1.0; a positive rate means falling losses.
    nb::object fit = np.attr("polyfit")(np.attr("arange")(n), recent, 1);
    return -kit::convert::real(fit[0]);
}

kit::Coro scheduled_gradients(nb::object self, nb::object builder, nb::object loss,
                              nb::object parameters, nb::object kwargs) {
    nb::object schedule = LUMENOR_GET(self, "schedule");
    // The first point supplies the method when no count has been reached yet. The schedule needs
    // at least one point; indexing an empty one raises IndexError here.
    nb::object method = nb::borrow(schedule[0])[1];
    nb::object iteration = LUMENOR_GET(self, "iteration");
    // There is no early exit because the points are sorted: the last match has the largest count
    // reached. With points at 0, 50 and 100 and 75 completed calls, the first two match and the
    // method of the point at 50 remains.
    for (nb::handle point : schedule) {
        nb::object count = nb::borrow(point)[0];
        if (kit::check(PyObject_RichCompareBool(iteration.ptr(), count.ptr(), Py_GE)))
            method = nb::borrow(point)[1];
    }
    nb::object estimator = method_entry(LUMENOR_GET(self, "methods"), method);
    nb::object passed = nb::borrow(kwargs);
    PyObject *frozen = PyDict_GetItemString(kwargs.ptr(), "frozen_indices");
    if (frozen) {
        // The indices are replaced in a copy, so the dictionary passed in keeps its original
        // entry. Without frozen indices no copy is needed.
        passed = nb::steal(kit::check(PyDict_Copy(kwargs.ptr())));
        passed["frozen_indices"] = normalized_frozen(frozen, parameters);
    }
    nb::object operation = method.equal(nb::str("spsa"))
                               ? nb::object(estimator.attr("estimate_gradient"))
                               : nb::object(estimator.attr("compute_gradients"));
    // The keywords are known only at run time, hence the C call with a dictionary. It produces the
    // awaitable, and the await follows as a separate step.
    nb::object call = nb::steal(kit::check(PyObject_Call(
        operation.ptr(), nb::make_tuple(builder, loss, parameters).ptr(), passed.ptr())));
    nb::object result = co_await call;
    // Advancing after the await means a failed call does not move the schedule forward.
    LUMENOR_SET(self, "iteration", LUMENOR_GET(self, "iteration") + nb::int_(1));
    co_return result;
}

// Returns a new list and leaves its argument untouched. Points compare as tuples, by count and
// then by method name, so of two points at 50 "spsa" sorts after "parameter_shift" and wins in
// scheduled_gradients.
nb::object sorted_schedule(nb::handle schedule) {
    return kit::import_cached("builtins", "sorted")(schedule);
}

}  // namespace
}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() =
        "Adaptive choice and fixed schedules of the gradient method (SPSA or parameter shift).";
    kit::import_cached("numpy");
    m.attr("BackendManager") = kit::import_cached("lumenor.backends.lithmar", "BackendManager");
    m.attr("QuantumBackend") = kit::import_cached("lumenor.backends.korvain", "QuantumBackend");
    // The module attribute set on the next line holds a reference to the class that the bare
    // handle points to; the SPSA class below is stored the same way.
    shift_class = kit::import_cached("lumenor.ml.zelkor", "QuantumGradientComputer");
    m.attr("QuantumGradientComputer") = shift_class;
    m.attr("GradientResult") = kit::import_cached("lumenor.ml.xalvorn", "GradientResult");
    spsa_class = kit::import_cached("lumenor.ml.xalvorn", "SPSAGradientEstimator");
    m.attr("SPSAGradientEstimator") = spsa_class;

    using Self = nb::handle;
    kit::ClassBuilder(m, "AdaptiveGradientOptimizer")
        .doc(
            "Chooses SPSA or parameter shift for each gradient: SPSA for the first ten calls and "
            "whenever\n"
            "the losses fall and the gradients are quiet; parameter shift every tenth call, while "
            "the\n"
            "losses stall (less than 1 % over five calls) and while the gradient noise is high.\n\n"
            "    optimizer = AdaptiveGradientOptimizer(backend)\n"
            "    result = await optimizer.compute_gradients(build, loss, theta, shots=1000)")
        .def("__init__",
             [](Self self, kit::Any<"backend"> backend,
                kit::Str<"initial_method", "spsa"_fs> initial,
                kit::Bool<"enable_adaptation", true> adaptive) {
                 LUMENOR_SET(self, "backend", backend.object);
                 LUMENOR_SET(self, "enable_adaptation", nb::bool_(adaptive.value));
                 LUMENOR_SET(self, "methods", make_methods(backend.object));
                 // This value decides calls only while adaptation is off; otherwise the first
                 // completed call overwrites it. The name is not checked here, so an unknown one
                 // surfaces as a KeyError from method_entry when it is used.
                 LUMENOR_SET(self, "current_method", initial.object);
                 LUMENOR_SET(self, "method_history", nb::list());
                 LUMENOR_SET(self, "iteration", nb::int_(0));
                 LUMENOR_SET(self, "convergence_history", nb::list());
                 LUMENOR_SET(self, "gradient_variance_history", nb::list());
                 kit::logger().info("Initialized adaptive optimizer with method: {}",
                                    initial.object);
             })
        .def(
            "compute_gradients",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters, kit::Any<"frozen_indices", kit::none> frozen,
               kit::Int<"shots", 1000> shots) {
                // Self is a bare handle, so it is turned into an owning reference before the
                // coroutine takes it.
                return adaptive_gradients(nb::borrow(self), builder.object, loss.object,
                                          parameters.object, frozen.object, shots.object);
            },
            kit::coroutine,
            "One gradient from the chosen method; a set of frozen indices (negative from the end) "
            "reaches "
            "both methods as the same indices.")
        .def(
            "_select_method", [](Self self) { return select_method(self); }, kit::plain,
            "The method of the next call.")
        .def(
            "_is_converging_slowly",
            [](Self self, kit::Int<"window", 5> window) {
                return converging_slowly(self, window.clamped());
            },
            kit::plain, "True when the last `window` losses improved by less than 1 %.")
        .def(
            "_gradients_too_noisy",
            [](Self self, kit::Float<"threshold", 2.0> threshold) {
                return too_noisy(self, threshold);
            },
            kit::plain, "True when the mean of the last three noise values exceeds the threshold.")
        .def(
            "_update_adaptation_state",
            [](Self self, kit::Any<"result"> result) { update_state(self, result); }, kit::plain,
            "Records the loss and the gradient-noise value of a completed call.")
        .def(
            "get_statistics", [](Self self) { return statistics(self); }, kit::plain,
            "Count, method, method counts, convergence rate, mean noise and mode.")
        .def(
            "_estimate_convergence_rate", [](Self self) { return convergence_rate(self); },
            kit::plain, "The negated slope of a straight line through the last ten losses.")
        .def(
            "reset",
            [](Self self) {
                // A zero count also restarts the warm-up, so the next ten adaptive calls use SPSA
                // again. The current method and the adaptation switch are left alone: a forced
                // method stays forced.
                LUMENOR_SET(self, "iteration", nb::int_(0));
                for (const char *name :
                     {"method_history", "convergence_history", "gradient_variance_history"})
                    nb::object(self.attr(name)).attr("clear")();
                nb::object methods = LUMENOR_GET(self, "methods");
                // Estimators without a reset method are skipped.
                for (nb::handle estimator : methods.attr("values")())
                    if (kit::has_attr(estimator, "reset"))
                        estimator.attr("reset")();
                kit::logger().info("Reset adaptive optimizer");
            },
            kit::plain, "Zeroes the count, empties the histories and resets the SPSA estimator.")
        .def(
            "force_method",
            [](Self self, kit::Str<"method"> method) {
                nb::object methods = LUMENOR_GET(self, "methods");
                // The name is checked before anything is stored, so a rejected one leaves the
                // optimizer unchanged.
                if (!kit::check(PyDict_Contains(methods.ptr(), method.object.ptr())))
                    kit::raise_value_error("Unknown method: " + method.value());
                LUMENOR_SET(self, "current_method", method.object);
                // Both settings are needed: adaptive_gradients reads the stored method only when
                // adaptation is off.
                LUMENOR_SET(self, "enable_adaptation", nb::bool_(false));
                kit::logger().info("Forced gradient method to: {}", method.object);
            },
            kit::plain, "Uses `method` for every call until enable_auto_adaptation.")
        .def(
            "enable_auto_adaptation",
            [](Self self) {
                // The count and histories kept growing while a method was forced, so the choice
                // resumes from them and does not repeat the warm-up once ten calls are complete.
                LUMENOR_SET(self, "enable_adaptation", nb::bool_(true));
                kit::logger().info("Enabled automatic method adaptation");
            },
            kit::plain, "Lets every call choose its method again.")
        .finish();

    kit::ClassBuilder(m, "GradientMethodScheduler")
        .doc("The gradient method from a sorted schedule of (call count, method) points: the last "
             "point\n"
             "whose count is at most the number of completed calls decides, the first one before "
             "that.\n"
             "Default: SPSA, parameter shift from call 51, SPSA again from call 101.")
        .def("__init__",
             [](Self self, kit::Any<"backend"> backend, kit::List<"schedule", kit::none> schedule) {
                 nb::object points;
                 if (schedule.is_none()) {
                     nb::list d;
                     d.append(nb::make_tuple(0, "spsa"));
                     d.append(nb::make_tuple(50, "parameter_shift"));
                     d.append(nb::make_tuple(100, "spsa"));
                     points = d;
                 } else {
                     points = schedule.object;
                 }
                 LUMENOR_SET(self, "backend", backend.object);
                 // Sorting is what the selection loop in scheduled_gradients relies on, and it
                 // also gives the object its own list, so later additions do not reach the
                 // caller's.
                 LUMENOR_SET(self, "schedule", sorted_schedule(points));
                 LUMENOR_SET(self, "iteration", nb::int_(0));
                 LUMENOR_SET(self, "methods", make_methods(backend.object));
             })
        .def(
            "compute_gradients",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters, nb::kwargs kwargs) {
                return scheduled_gradients(nb::borrow(self), builder.object, loss.object,
                                           parameters.object, kwargs);
            },
            kit::coroutine,
            "One gradient from the method the schedule names; keywords go to that method.")
        .def(
            "add_schedule_point",
            [](Self self, kit::Int<"iteration"> iteration, kit::Str<"method"> method) {
                nb::object schedule = LUMENOR_GET(self, "schedule");
                // The point is appended and the list then replaced by its sorted copy. A point
                // whose count has already been passed can take effect on the next call, while a
                // call already awaiting its estimator keeps the method it chose.
                schedule.attr("append")(nb::make_tuple(iteration.object, method.object));
                LUMENOR_SET(self, "schedule", sorted_schedule(schedule));
                kit::logger().info("Added schedule point: iteration {} -> {}", iteration.object,
                                   method.object);
            },
            kit::plain, "Adds a point and keeps the schedule sorted.")
        .finish();
}
