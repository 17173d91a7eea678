// SPSA gradients of circuit-based losses: two concurrent runs per estimate along one random ±1
// direction, with decaying gains, optional momentum, and a driver that retunes the gains.
#include "lumenor/domain/gradients.hpp"
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {
namespace {

// Assigned by the module initialiser before the classes are defined, and used by estimate to make
// each result. Being in an unnamed namespace, it belongs to this module alone.
kit::Record gradient_result;

// Returns (c_k, a_k) in that order for a count of completed estimates. With the defaults,
// iteration 0 gives 0.1 and 0.01; iteration 9 gives about 0.079 and, since 10^0.602 is close to 4,
// about 0.0025.
std::pair<double, double> gains(nb::handle self, nb::handle iteration) {
    nb::object it = kit::convert::integer(iteration, "iteration");
    // A negative count is refused before the powers are taken, since -1 would make k zero.
    if (kit::check(PyObject_RichCompareBool(it.ptr(), nb::int_(0).ptr(), Py_LT)))
        kit::raise_value_error("iteration must be at least 0, got " + kit::str(it));
    double k = kit::convert::real(it) + 1.0;
    double c =
        domain::real_attr(self, "c_initial") / std::pow(k, domain::real_attr(self, "c_decay"));
    double a =
        domain::real_attr(self, "a_initial") / std::pow(k, domain::real_attr(self, "a_decay"));
    double floor = domain::real_attr(self, "min_perturbation");
    // Only c is held at the floor; a may decay without limit. With c_initial 0.1, c_decay 1 and a
    // floor of 0.0001, iteration 1999 would give 0.00005 and is raised to 0.0001. A NaN in c
    // passes this comparison unchanged and is refused later in estimate.
    if (floor > c)
        c = floor;
    return {c, a};
}

/// `parameters ± c·delta` as two new arrays: computed here for real element types, by numpy
/// for the others (complex, objects), with numpy's promotion in both cases.
std::pair<nb::object, nb::object> perturb(nb::handle params, const std::vector<int64_t> &delta,
                                          double c) {
    bool ok = false;
    // The first attempt reads the array as it is; `ok` tells whether that worked. Only if it fails
    // is the element type inspected for a possible conversion.
    std::vector<double> values = domain::f64_values(params, ok);
    if (!ok) {
        nb::object kind = domain::dtype_kind(params);
        nb::object itemsize = LUMENOR_GET(LUMENOR_GET(params, "dtype"), "itemsize");
        // Floats, integers, unsigned integers and booleans of at most 8 bytes can go through
        // double, because numpy would also produce float64 when adding a float64 step to them.
        // Wider floats are left out since they would lose precision, and arrays that are not
        // one-dimensional are left to numpy.
        bool real = (kind.equal(nb::str("f")) || kind.equal(nb::str("i")) ||
                     kind.equal(nb::str("u")) || kind.equal(nb::str("b"))) &&
                    kit::convert::int64(itemsize) <= 8 &&
                    kit::convert::int64(LUMENOR_GET(params, "ndim")) == 1;
        if (real)
            values = domain::f64_values(domain::numpy().attr("ascontiguousarray")(
                                            params, "dtype"_a = domain::numpy().attr("float64")),
                                        ok);
    }
    // A length that differs from delta's is not handled in the loop, which would read out of
    // range; numpy then broadcasts the shapes or raises its usual error.
    if (ok && values.size() == delta.size()) {
        std::vector<double> plus(delta.size()), minus(delta.size());
        for (size_t i = 0; i < delta.size(); ++i) {
            // A frozen entry has delta 0, so its step is 0 and both vectors keep the original
            // value there. With c = 0.1, the value 0.5 and delta -1, plus gets 0.4 and minus gets
            // 0.6.
            double step = c * (double) delta[i];
            plus[i] = values[i] + step;
            minus[i] = values[i] - step;
        }
        return {domain::f64_array(plus), domain::f64_array(minus)};
    }
    // The general path lets numpy choose the result type, so complex parameters stay complex. Both
    // expressions create new arrays and leave the caller's parameters unchanged.
    nb::object step = nb::float_(c) * domain::int64_array(delta);
    return {nb::borrow(params) + step, nb::borrow(params) - step};
}

/// Zeroes the frozen entries of `delta` (negative indices count from the end).
void freeze(std::vector<int64_t> &delta, nb::handle frozen) {
    // Needed to resolve negative indices: in a vector of 4 entries, -1 refers to position 3. An
    // index given in both forms, such as 3 and -1, just writes the same zero twice.
    Py_ssize_t n = (Py_ssize_t) delta.size();
    for (nb::handle index : frozen) {
        delta[(size_t) domain::frozen_position(index, n)] = 0;
    }
}

// Calls the backend with one positional argument and the keyword `shots`, and returns whatever it
// gives back without waiting. estimate collects two of these and awaits them together.
nb::object run(nb::handle execute, nb::handle circuit, nb::handle shots) {
    // The tuple of keyword names is built on the first call and kept for the life of the process,
    // so later calls do not allocate it again.
    static PyObject *kwnames = Py_BuildValue("(s)", "shots");
    // The first slot is a spare. The offset flag in the call below permits the callee to overwrite
    // the element before the arguments for a while, as a bound method does to insert its self, so
    // that element must exist and be writable.
    PyObject *args[3] = {nullptr, circuit.ptr(), shots.ptr()};
    return nb::steal(kit::check(
        PyObject_Vectorcall(execute.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames)));
}

// Produces one gradient from two runs, however many parameters there are. Its steps are gains,
// direction, shifted vectors, circuits, concurrent runs, then the slope along the direction. All
// arguments are held as owned objects because they are still needed after the suspension.
kit::Coro estimate(nb::object self, nb::object builder, nb::object loss, nb::object parameters,
                   nb::object shots, nb::object frozen) {
    double start = kit::wall_clock();
    nb::handle np = domain::numpy();
    // Lists and tuples are converted so that the arithmetic and the dtype lookups in perturb work;
    // arrays and instances of array subclasses are used as they come.
    if (!PyObject_TypeCheck(parameters.ptr(), (PyTypeObject *) np.attr("ndarray").ptr()))
        parameters = np.attr("asarray")(parameters);
    // Read once, so the gains and the log line refer to the same count even if another estimate on
    // this object finishes during the wait.
    nb::object iteration = LUMENOR_GET(self, "iteration");
    auto [c_k, a_k] = gains(self, iteration);
    // A zero gain would divide the loss difference by zero: refused before anything is drawn or run.
    if (c_k == 0.0 || !std::isfinite(c_k))
        kit::raise_value_error("the perturbation gain c_k must be finite and non-zero, got " +
                               kit::repr(nb::float_(c_k)));
    Py_ssize_t n = kit::py_len(parameters);
    std::vector<int64_t> delta = domain::rademacher_values(n);
    // PySet_GET_SIZE does no type check, so `frozen` has to be None or a real set; the binding
    // declares it as such, and the momentum variant passes None.
    if (!frozen.is_none() && PySet_GET_SIZE(frozen.ptr()) > 0)
        freeze(delta, frozen);
    auto [plus, minus] = perturb(parameters, delta, c_k);
    // The builder is called for plus and then for minus, both before anything is run. A builder
    // that keeps state sees the calls in this order, and an error in either call means that no
    // circuit is started.
    nb::object circuit_plus = builder(plus);
    nb::object circuit_minus = builder(minus);
    kit::logger().debug("SPSA iteration {}: Executing 2 circuits with c_k={:.6f}", iteration, c_k);
    nb::object execute = LUMENOR_GET(self, "backend").attr("execute_circuit");
    // Both calls are made before the first await, which lets the two runs proceed at the same
    // time. The order of the entries matters: result 0 is read as the plus side and result 1 as
    // the minus side.
    std::vector<nb::object> runs;
    runs.push_back(run(execute, circuit_plus, shots));
    runs.push_back(run(execute, circuit_minus, shots));
    nb::object results = co_await kit::gather(std::move(runs));
    double loss_plus = domain::real_of(loss(results[0]));
    double loss_minus = domain::real_of(loss(results[1]));
    // The slope of the loss along δ, shared by all components. Losses of 1.3 and 1.1 with c_k =
    // 0.05 give 0.2 / 0.1 = 2.
    double scale = (loss_plus - loss_minus) / (2.0 * c_k);
    std::vector<double> gradient(delta.size());
    size_t perturbed = 0;
    // With a slope of 2 and δ = [1, 0, -1] the gradient is [2, 0, -2], so a frozen parameter gets
    // a zero component. The same pass counts the entries that were really perturbed.
    for (size_t i = 0; i < delta.size(); ++i) {
        gradient[i] = scale * (double) delta[i];
        perturbed += delta[i] != 0;
    }
    // The loss at θ is not measured; the mean of the two sides stands for it, 1.2 for losses 1.3
    // and 1.1.
    double value = (loss_plus + loss_minus) / 2.0;
    // Updated only after both runs and both loss calls have succeeded, so a failed estimate does
    // not advance the decay of the gains.
    nb::object now = domain::add_attr(self, "iteration", nb::int_(1));
    nb::object total = domain::add_attr(self, "total_circuits_executed", nb::int_(2));
    double ms = (kit::wall_clock() - start) * 1000;
    domain::add_attr(self, "total_time_ms", nb::float_(ms));
    kit::logger().info(
        "SPSA gradient computed: loss={:.4f}, ||∇||={:.4f}, time={:.2f}ms, circuits=2", value,
        domain::norm(gradient), ms);
    nb::dict metadata;
    metadata["iteration"] = now;
    metadata["c_k"] = c_k;
    metadata["a_k"] = a_k;
    metadata["loss_plus"] = loss_plus;
    metadata["loss_minus"] = loss_minus;
    // Each perturbed entry is 1 or -1, so the length of δ is the square root of their number: 4
    // parameters with one frozen give the square root of 3, about 1.73.
    metadata["perturbation_norm"] = std::sqrt((double) perturbed);
    metadata["total_circuits"] = total;
    co_return gradient_result.make({domain::f64_array(gradient), nb::float_(value), nb::int_(2),
                                    nb::float_(ms), nb::str("spsa"), metadata});
}

// Runs a plain estimate and blends its gradient with the one kept from the previous momentum call.
// The gains and counters advance as in estimate; the other fields of the result still describe the
// new runs alone.
kit::Coro estimate_with_momentum(nb::object self, nb::object builder, nb::object loss,
                                 nb::object parameters, double momentum, nb::object shots) {
    nb::object result = co_await estimate(self, builder, loss, parameters, shots, nb::none());
    nb::object previous = kit::optional_attr(self, "_momentum_buffer");
    // The buffer attribute does not exist before the first momentum call or after reset, and its
    // absence marks the first estimate, which has nothing to be blended with.
    if (previous.is_valid()) {
        // With momentum 0.9, a previous component of 1 and a new one of 2, the smoothed value is
        // 0.9 + 0.2 = 1.1. The two arrays must have compatible shapes, so call reset before
        // changing to a different number of parameters.
        nb::object smoothed = nb::float_(momentum) * previous +
                              nb::float_(1.0 - momentum) * LUMENOR_GET(result, "gradients");
        LUMENOR_SET(result, "gradients", smoothed);
    }
    // The buffer receives the smoothed gradient and not the raw one, so the weight of an old
    // estimate shrinks by the factor `momentum` at each further call.
    LUMENOR_SET(self, "_momentum_buffer", LUMENOR_GET(result, "gradients"));
    co_return result;
}

// Setting the iteration to 0 also returns the decaying gains to their starting point, because
// gains depends on that count.
void reset(nb::handle self) {
    LUMENOR_SET(self, "iteration", nb::int_(0));
    LUMENOR_SET(self, "total_circuits_executed", nb::int_(0));
    LUMENOR_SET(self, "total_time_ms", nb::float_(0.0));
    // Deleting a missing attribute would raise, and the buffer exists only if a momentum estimate
    // has been made, so its presence is tested first.
    if (kit::has_attr(self, "_momentum_buffer"))
        kit::check(PyObject_DelAttrString(self.ptr(), "_momentum_buffer"));
}

nb::dict statistics(nb::handle self) {
    nb::object iteration = LUMENOR_GET(self, "iteration");
    nb::object total_ms = LUMENOR_GET(self, "total_time_ms");
    nb::dict out;
    out["iteration"] = iteration;
    out["total_circuits_executed"] = LUMENOR_GET(self, "total_circuits_executed");
    out["total_time_ms"] = total_ms;
    // The average is defined only after at least one estimate: 250 ms over 5 estimates gives 50,
    // and a count of zero gives 0 instead of a division by zero.
    if (kit::check(PyObject_RichCompareBool(iteration.ptr(), nb::int_(0).ptr(), Py_GT)))
        out["avg_time_per_gradient_ms"] =
            nb::steal(kit::check(PyNumber_TrueDivide(total_ms.ptr(), iteration.ptr())));
    else
        out["avg_time_per_gradient_ms"] = nb::int_(0);
    // The stored count is the number of finished estimates, which is exactly the iteration the
    // next estimate will use.
    auto [c, a] = gains(self, iteration);
    out["current_c_k"] = c;
    out["current_a_k"] = a;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Adaptive gains

void adapt_gains(nb::handle self) {
    // Retunes the inner estimator from the last ten entries of both histories. The perturbation
    // gain reacts to how much the gradient norms vary and the step gain to how little the loss
    // moved; the two decisions are independent and both may apply in one call.
    nb::object grads = LUMENOR_GET(self, "gradient_history");
    nb::object losses = LUMENOR_GET(self, "loss_history");
    // One norm has no spread and one loss shows no progress, so at least two estimates are needed.
    // adaptive_estimate appends to both histories together, so the loss window is not empty past
    // this point.
    if (nb::len(grads) < 2)
        return;
    nb::handle np = domain::numpy();
    // A slice from -10 takes the whole list when it is shorter, so no separate length check is
    // needed.
    nb::object recent = grads[nb::slice(nb::int_(-10), nb::none(), nb::none())];
    nb::list norms;
    for (nb::handle g : recent)
        norms.append(kit::import_cached("numpy.linalg", "norm")(g));
    // numpy's default variance divides by the number of norms. Norms of 1 and 4 have the mean 2.5
    // and the variance 2.25, which is above 1.
    double variance = kit::convert::real(np.attr("var")(norms));
    nb::object window = losses[nb::slice(nb::int_(-10), nb::none(), nb::none())];
    double oldest = kit::convert::real(window[0]);
    double newest = kit::convert::real(window[nb::int_(-1)]);
    // A zero oldest loss would leave the ratio undefined: its place is taken by 1e-8.
    double improvement = (oldest - newest) / (oldest != 0.0 ? oldest : 1e-8);
    nb::object spsa = LUMENOR_GET(self, "spsa");
    // A variance from 0.1 to 1.0, both ends included, leaves c_initial alone. Above that it grows
    // by a tenth, for example from 0.1 to 0.11, and below it shrinks by a tenth. The changes
    // multiply from one adaptation to the next, while min_perturbation still bounds the resulting
    // c_k from below.
    if (variance > 1.0) {
        LUMENOR_SET(spsa, "c_initial", nb::float_(domain::real_attr(spsa, "c_initial") * 1.1));
        kit::logger().info("SPSA: Increased c_initial due to high gradient variance");
    } else if (variance < 0.1) {
        LUMENOR_SET(spsa, "c_initial", nb::float_(domain::real_attr(spsa, "c_initial") * 0.9));
        kit::logger().info("SPSA: Decreased c_initial due to low gradient variance");
    }
    // The size of the relative change counts, not its direction, so a slightly rising loss is
    // treated like a slightly falling one. A loss going from 2.0 to 1.99 is a change of 0.005, and
    // a_initial goes from 0.01 to 0.011.
    if (std::fabs(improvement) < 0.01) {
        LUMENOR_SET(spsa, "a_initial", nb::float_(domain::real_attr(spsa, "a_initial") * 1.1));
        kit::logger().info("SPSA: Increased a_initial due to slow convergence");
    }
}

// Adapts the gains if it is time to, delegates to the inner estimator and records the outcome. The
// adaptation comes first so that the new gains already apply to this estimate.
kit::Coro adaptive_estimate(nb::object self, nb::object builder, nb::object loss,
                            nb::object parameters, nb::object kwargs) {
    nb::object spsa = LUMENOR_GET(self, "spsa");
    nb::object iteration = LUMENOR_GET(spsa, "iteration");
    // Zero is a multiple of every interval, so the first call is excluded explicitly. With
    // adapt_every = 10, adaptation happens when 10, 20, 30 and so on estimates have been
    // completed.
    if (kit::check(PyObject_RichCompareBool(iteration.ptr(), nb::int_(0).ptr(), Py_GT))) {
        nb::object rest = nb::steal(kit::check(
            PyNumber_Remainder(iteration.ptr(), LUMENOR_GET(self, "adapt_every").ptr())));
        // Called through the Python attribute and not directly in C++, so a subclass that
        // overrides `_adapt_gains` is respected.
        if (kit::check(PyObject_RichCompareBool(rest.ptr(), nb::int_(0).ptr(), Py_EQ)))
            self.attr("_adapt_gains")();
    }
    // Builds the inner coroutine with the caller's keywords, such as `shots` or `frozen_indices`;
    // an unknown keyword is reported by the inner method.
    nb::object call = nb::steal(
        kit::check(PyObject_Call(spsa.attr("estimate_gradient").ptr(),
                                 nb::make_tuple(builder, loss, parameters).ptr(), kwargs.ptr())));
    nb::object result = co_await call;
    // Both histories grow together, and only after the inner estimate has succeeded, so entry i of
    // one belongs to entry i of the other. They keep growing until reset, although the adaptation
    // reads only the last ten entries.
    LUMENOR_GET(self, "gradient_history").attr("append")(LUMENOR_GET(result, "gradients"));
    LUMENOR_GET(self, "loss_history").attr("append")(LUMENOR_GET(result, "function_value"));
    co_return result;
}

}  // namespace
}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "SPSA gradient estimates of circuit-based losses, with decaying and adaptive gains.";
    kit::import_cached("numpy");
    nb::handle korvain = kit::import_cached("lumenor.backends.korvain");
    for (const char *name : {"ExecutionResult", "QuantumBackend", "QuantumCircuit"})
        m.attr(name) = korvain.attr(name);

    // Has to run before a method makes a result. The last argument is the same method name that
    // estimate passes explicitly.
    gradient_result = domain::declare_gradient_result(
        m,
        "Result from gradient computation: GradientResult(gradients, function_value, "
        "n_circuit_executions, "
        "computation_time_ms, method='spsa', metadata=None).",
        "spsa");

    using Self = nb::handle;
    kit::ClassBuilder(m, "SPSAGradientEstimator")
        .doc("SPSA: the gradient from two runs at θ ± c_k·δ, δ a random ±1 vector drawn from "
             "numpy's\n"
             "global generator, as ((L₊ − L₋) / 2c_k)·δ. The gains c_k = c_initial/(k+1)^c_decay "
             "(at\n"
             "least min_perturbation) and a_k = a_initial/(k+1)^a_decay follow the count of "
             "estimates.\n\n"
             "    spsa = SPSAGradientEstimator(backend)\n"
             "    result = await spsa.estimate_gradient(build, loss, theta, shots=1000)")
        .def("__init__",
             [](Self self, kit::Any<"backend"> backend, kit::Float<"c_decay", 0.101> c_decay,
                kit::Float<"a_decay", 0.602> a_decay, kit::Float<"c_initial", 0.1> c_initial,
                kit::Float<"a_initial", 0.01> a_initial,
                kit::Float<"min_perturbation", 1e-4> floor) {
                 LUMENOR_SET(self, "backend", backend.object);
                 LUMENOR_SET(self, "c_decay", nb::float_(c_decay.value));
                 LUMENOR_SET(self, "a_decay", nb::float_(a_decay.value));
                 LUMENOR_SET(self, "c_initial", nb::float_(c_initial.value));
                 LUMENOR_SET(self, "a_initial", nb::float_(a_initial.value));
                 LUMENOR_SET(self, "min_perturbation", nb::float_(floor.value));
                 // The three counters start at the values that reset gives them, so a reset
                 // estimator differs from a new one only in settings changed since. The momentum
                 // buffer is deliberately not created here, because its absence has a meaning.
                 LUMENOR_SET(self, "iteration", nb::int_(0));
                 LUMENOR_SET(self, "total_circuits_executed", nb::int_(0));
                 LUMENOR_SET(self, "total_time_ms", nb::float_(0.0));
             })
        .def(
            "get_gain_parameters",
            [](Self self, kit::Int<"iteration"> iteration) {
                auto [c, a] = gains(self, iteration.object);
                return nb::make_tuple(c, a);
            },
            kit::plain, "(c_k, a_k) for the given count of completed estimates.")
        .def(
            "estimate_gradient",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters, kit::Int<"shots", 1000> shots,
               kit::Set<"frozen_indices", kit::none> frozen) {
                // Owned references are handed over because the coroutine runs after this function
                // has returned.
                return estimate(nb::borrow(self), builder.object, loss.object, parameters.object,
                                shots.object, frozen.object);
            },
            kit::coroutine,
            "One estimate: two circuits built (plus, then minus), run at once with `shots` shots "
            "each.\n"
            "Indices of `frozen_indices` (a set; negative ones from the end) are not perturbed.")
        .def(
            "estimate_gradient_with_momentum",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters, kit::Float<"momentum", 0.9> momentum,
               kit::Int<"shots", 1000> shots) {
                return estimate_with_momentum(nb::borrow(self), builder.object, loss.object,
                                              parameters.object, momentum.value, shots.object);
            },
            kit::coroutine,
            "An estimate smoothed as momentum·previous + (1 − momentum)·new; the first is returned "
            "raw.")
        .def(
            "reset", [](Self self) { reset(self); }, kit::plain,
            "Zeroes the counters and drops the momentum buffer; the gain settings stay.")
        .def(
            "get_statistics", [](Self self) { return statistics(self); }, kit::plain,
            "Counters, the average time per estimate and the gains of the next estimate.")
        .finish();

    // Captured by value in the constructor below, so the class stays alive with it, and replacing
    // the module attribute later does not change which class is created.
    nb::object estimator_class = m.attr("SPSAGradientEstimator");
    // Contains an estimator instead of deriving from it. Iteration and gains live on the inner
    // object, while this one holds only the interval and the two histories.
    kit::ClassBuilder(m, "SPSAOptimizerWithAdaptiveGains")
        .doc("Enhanced SPSA with adaptive gain tuning: every `adapt_every` estimates the "
             "perturbation gain\n"
             "follows the spread of the recent gradient norms and the step gain the loss "
             "improvement.")
        .def("__init__",
             [estimator_class](Self self, kit::Any<"backend"> backend,
                               kit::Any<"adapt_every", 10> adapt_every) {
                 LUMENOR_SET(self, "backend", backend.object);
                 LUMENOR_SET(self, "adapt_every", adapt_every.object);
                 // The inner estimator is created with default gains; to start from others, change
                 // them on `spsa`. It keeps its own reference to the backend, so assigning a new
                 // `backend` to the outer object does not redirect the runs.
                 LUMENOR_SET(self, "spsa", estimator_class(backend.object));
                 LUMENOR_SET(self, "gradient_history", nb::list());
                 LUMENOR_SET(self, "loss_history", nb::list());
             })
        .def(
            "estimate_gradient",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters, nb::kwargs kwargs) {
                return adaptive_estimate(nb::borrow(self), builder.object, loss.object,
                                         parameters.object, kwargs);
            },
            kit::coroutine,
            "The inner estimate (keywords passed on), after an adaptation when one is due.")
        .def(
            "_adapt_gains", [](Self self) { adapt_gains(self); }, kit::plain,
            "Rescales spsa.c_initial by the gradient-norm variance and spsa.a_initial by the loss "
            "improvement.")
        .def(
            "reset",
            [](Self self) {
                // The inner reset puts the iteration back to 0, so the next adaptation is again a
                // full interval away, and with empty histories it starts from fresh data.
                LUMENOR_GET(self, "spsa").attr("reset")();
                LUMENOR_GET(self, "gradient_history").attr("clear")();
                LUMENOR_GET(self, "loss_history").attr("clear")();
            },
            kit::plain,
            "Resets the inner estimator and empties both histories; adapted gains stay.")
        .def(
            "get_statistics",
            [](Self self) {
                // The inner method makes a new dictionary on each call, so adding the two lengths
                // here does not alter any stored state.
                nb::object stats = LUMENOR_GET(self, "spsa").attr("get_statistics")();
                stats["gradient_history_length"] = nb::len(LUMENOR_GET(self, "gradient_history"));
                stats["loss_history_length"] = nb::len(LUMENOR_GET(self, "loss_history"));
                return stats;
            },
            kit::plain, "The inner statistics and the lengths of both histories.")
        .finish();
}
