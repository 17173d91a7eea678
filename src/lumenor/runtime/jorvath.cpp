// Gradient strategies on parameter vectors: the abstract GradientStrategy, the SPSA strategy,
// an adaptive strategy that tunes the SPSA sample count by the observed variance, and two
// strategies not offered yet.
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

namespace lumenor::runtime {
namespace {

// Filled once by the module initialiser and then read by spsa_estimate, which passes its values by
// position, so the field order set there is a contract with the make call.
kit::Record gradient_estimate;

// Body of the abstract estimate_gradient: a subclass that delegates to the base method still gets
// something it can await, with None as the result.
kit::Coro nothing() { co_return nb::none(); }

[[noreturn]] void not_implemented(const char *message) {
    kit::raise(PyExc_NotImplementedError, message);
}

// The co_return is never reached, yet it is what makes this function a coroutine: the exception
// then passes through the coroutine's promise instead of leaving the call as an ordinary C++
// throw.
kit::Coro fail_not_implemented() {
    not_implemented("Not yet implemented");
    co_return nb::none();
}

/// The sample count of the next estimate: at least 1, or a ValueError before anything runs.
int64_t sample_count(nb::handle self) {
    // Read again for each estimate rather than trusted from construction, because the attribute
    // can change in between: adaptive_estimate rewrites it on its inner strategy.
    nb::object k = kit::convert::at_least_one(LUMENOR_GET(self, "samples_per_gradient"),
                                              "samples_per_gradient");
    return kit::convert::int64(k);
}

// The parameters are owning objects taken by value, so the coroutine frame keeps them alive across
// each suspension; a borrowed handle could dangle after the caller returns. Every sample costs two
// loss evaluations, whatever the length of params.
kit::Coro spsa_estimate(nb::object self, nb::object params, nb::object loss_fn) {
    double start = kit::wall_clock();
    // Fixed for the whole run: the loop, the divisor of the mean and the reported execution count
    // must agree even if the attribute changes while a loss is awaited.
    int64_t k = sample_count(self);
    nb::handle np = domain::numpy();
    // Lists and other sequences become arrays here; an ndarray or a subclass of it is used as it
    // is. The length taken next is that of the first axis, so params is expected to be
    // one-dimensional.
    if (!PyObject_TypeCheck(params.ptr(), (PyTypeObject *) np.attr("ndarray").ptr()))
        params = np.attr("asarray")(params);
    Py_ssize_t n = kit::py_len(params);
    double epsilon = kit::convert::real(LUMENOR_GET(self, "epsilon"));
    // This one reading serves twice: it sets the decay below and, plus one, becomes the stored
    // counter at the end.
    nb::object iteration = LUMENOR_GET(self, "iteration");
    // With epsilon 0.1 the step is 0.1 at iteration 0, 0.05 at iteration 100 and 0.025 at
    // iteration 300. The attribute itself keeps its value, so the decay does not compound.
    if (kit::truthy(LUMENOR_GET(self, "adaptive_epsilon")))
        epsilon = epsilon / (1.0 + kit::convert::real(iteration) / 100.0);
    // A zero perturbation would divide the loss difference by zero: refused before any evaluation.
    if (epsilon == 0.0 || !std::isfinite(epsilon))
        kit::raise_value_error("the perturbation epsilon must be finite and non-zero, got " +
                               kit::repr(nb::float_(epsilon)));
    // Decided once, from the function and not from what it returns: a plain callable that hands
    // back an awaitable counts as synchronous, and its results would be subtracted without being
    // awaited.
    bool asynchronous = kit::truthy(kit::import_cached("asyncio", "iscoroutinefunction")(loss_fn));
    nb::list samples;
    nb::object total = np.attr("zeros")(n);
    nb::object eps = nb::float_(epsilon);
    for (int64_t s = 0; s < k; ++s) {
        // A new direction for each sample, shared by both evaluations and by the final product;
        // the difference says something about the slope only along this one delta.
        nb::object delta = domain::rademacher(n);
        nb::object step = eps * delta;
        // Both points are new arrays, so the caller's params stay unmodified even if the loss
        // function writes to its argument.
        nb::object plus = params + step;
        nb::object minus = params - step;
        nb::object loss_plus, loss_minus;
        // The two evaluations of a pair are awaited together, while the samples follow one
        // another, so at most two losses of this estimate are in flight at a time.
        if (asynchronous) {
            std::vector<nb::object> both;
            both.push_back(loss_fn(plus));
            both.push_back(loss_fn(minus));
            nb::object losses = co_await kit::gather(std::move(both));
            // The results are taken in the order the calls were pushed. Swapping them would flip
            // the sign of the gradient.
            loss_plus = losses[0];
            loss_minus = losses[1];
        } else {
            loss_plus = loss_fn(plus);
            loss_minus = loss_fn(minus);
        }
        // The scalar slope comes first, then the vector. Multiplying by delta stands for dividing
        // by it, since each entry is ±1 and its own inverse. With epsilon 0.1, losses 1.3 and 1.1
        // and delta [1, -1], the slope is 0.2 / 0.2 = 1 and g is [1, -1].
        nb::object g = (loss_plus - loss_minus) / nb::float_(2.0 * epsilon) * delta;
        // The running total suffices for the mean; the single samples are kept for the variance.
        samples.append(g);
        total = total + g;
    }
    nb::object gradient = total / nb::int_(k);
    nb::object variance = nb::float_(0.0);
    // A single sample has no spread, so its variance stays 0.0. Otherwise numpy's var divides by
    // k, not k - 1, for each entry across the samples: [1, -1] and [3, -1] give [1, 0], whose mean
    // is 0.5.
    if (k > 1)
        variance = nb::float_(kit::convert::real(
            np.attr("mean")(np.attr("var")(np.attr("array")(samples), "axis"_a = 0))));
    // Reached only when every loss evaluation succeeded; an exception before this point leaves the
    // counter, and with it the decay, where it was.
    nb::object now = iteration + nb::int_(1);
    LUMENOR_SET(self, "iteration", now);
    // Elapsed time, not computing time: it includes whatever the coroutine spent suspended in
    // awaits.
    double ms = (kit::wall_clock() - start) * 1000;
    nb::dict metadata;
    // The step actually used, after any decay. The iteration beside it is already advanced, so the
    // first estimate reports 1 although its decay was computed with 0.
    metadata["epsilon"] = epsilon;
    metadata["iteration"] = now;
    metadata["samples"] = k;
    // Four samples report 8 executions. The name is read through self, so a subclass that
    // overrides the property appears under its own name.
    co_return gradient_estimate.make(
        {gradient, variance, nb::int_(2 * k), nb::float_(ms), LUMENOR_GET(self, "name"), metadata});
}

// The inner strategy is reached only through Python attributes, so any object with an awaitable
// estimate_gradient and a samples_per_gradient can serve. Adaptation happens after the estimate
// and so affects the next one.
kit::Coro adaptive_estimate(nb::object self, nb::object circuit, nb::object params,
                            nb::object loss_fn, nb::object kwargs) {
    nb::object spsa = LUMENOR_GET(self, "spsa");
    // PyObject_Call returns a new reference, which steal takes over without counting it again. The
    // temporary argument tuple lives until the end of the full expression, so its raw pointer
    // stays valid during the call.
    nb::object call = nb::steal(
        kit::check(PyObject_Call(spsa.attr("estimate_gradient").ptr(),
                                 nb::make_tuple(circuit, params, loss_fn).ptr(), kwargs.ptr())));
    // Nothing has been changed yet at this point: if the inner estimate fails, the history and the
    // sample count stay as they were.
    nb::object result = co_await call;
    nb::object history = LUMENOR_GET(self, "variance_history");
    history.attr("append")(LUMENOR_GET(result, "variance"));
    // Each call appends one entry, so removing the oldest one is enough to keep the history at
    // 100.
    if (nb::len(history) > 100)
        kit::check(PySequence_DelItem(history.ptr(), 0));
    // No tuning before ten variances exist. The history is not cleared after a change, so
    // consecutive estimates can each move the count by one.
    if (nb::len(history) >= 10) {
        nb::handle np = domain::numpy();
        double recent = kit::convert::real(
            np.attr("mean")(history[nb::slice(nb::int_(-10), nb::none(), nb::none())]));
        double threshold = kit::convert::real(LUMENOR_GET(self, "variance_threshold"));
        nb::object old = LUMENOR_GET(spsa, "samples_per_gradient");
        // The range between half the threshold and the threshold is a dead band that keeps the
        // count from swinging. With 0.1, a mean of 0.12 adds a sample, 0.04 removes one and 0.07
        // changes nothing; a NaN mean fails both comparisons and changes nothing either.
        if (recent > threshold) {
            nb::object fresh = kit::import_cached("builtins", "min")(old + nb::int_(1), 5);
            LUMENOR_SET(spsa, "samples_per_gradient", fresh);
            // At the limit the count is written back unchanged, and this test keeps the log free
            // of a message for every such estimate.
            if (!fresh.equal(old))
                kit::logger().info("Increased SPSA samples: {} → {} (variance={:.4f})", old, fresh,
                                   recent);
        } else if (recent < threshold / 2) {
            // From 2 to 1, and from 1 to 1 again: the floor preserves the minimum that
            // sample_count insists on.
            nb::object fresh = kit::import_cached("builtins", "max")(old - nb::int_(1), 1);
            LUMENOR_SET(spsa, "samples_per_gradient", fresh);
            if (!fresh.equal(old))
                kit::logger().info("Reduced SPSA samples: {} → {} (variance={:.4f})", old, fresh,
                                   recent);
        }
    }
    nb::object metadata = LUMENOR_GET(result, "metadata");
    // An inner strategy may leave metadata out or empty; the new dict must then be attached to the
    // result, or the entries below would be lost. A filled one is extended in place.
    if (metadata.is_none() || !kit::truthy(metadata)) {
        metadata = nb::dict();
        LUMENOR_SET(result, "metadata", metadata);
    }
    metadata["adaptive_strategy"] = true;
    metadata["variance_history_size"] = nb::len(history);
    // The inner result itself is returned, so its strategy_name and timing remain those of the
    // inner strategy.
    co_return result;
}

// These figures cover the whole retained history, up to 100 entries, whereas the tuning looks at
// the last ten only.
nb::object adaptive_statistics(nb::handle self) {
    nb::object history = LUMENOR_GET(self, "variance_history");
    nb::dict out;
    // An empty dict before the first estimate, as numpy's mean of an empty list would be NaN with
    // a warning.
    if (nb::len(history) == 0)
        return out;
    nb::handle np = domain::numpy();
    out["variance_history_size"] = nb::len(history);
    out["mean_variance"] = nb::float_(kit::convert::real(np.attr("mean")(history)));
    out["std_variance"] = nb::float_(kit::convert::real(np.attr("std")(history)));
    out["current_spsa_samples"] = LUMENOR_GET(LUMENOR_GET(self, "spsa"), "samples_per_gradient");
    return out;
}

/// `name` as a read-only property computed by `getter(self)`; abstract with `flags`.
template <typename F>
nb::object property(nb::handle module, const char *cls, F &&getter, unsigned flags = kit::plain) {
    std::string qualname = std::string(cls) + ".name";
    nb::object fn = kit::function<true>("name", qualname,
                                        nb::cast<std::string>(module.attr("__name__")).c_str(),
                                        std::forward<F>(getter), flags);
    // Python's property reports itself abstract when its getter is, which is how the flag given to
    // the function reaches the ABC machinery.
    return kit::import_cached("builtins", "property")(fn);
}

}  // namespace
}  // namespace lumenor::runtime

using namespace lumenor::runtime;

// The order matters: the record type must exist before an estimate can be made, and the abstract
// base before the classes that derive from it.
LUMENOR_MODULE(m) {
    m.doc() = "Gradient strategies on parameter vectors behind the abstract GradientStrategy.";
    // Called for its effect alone: numpy is loaded along with this module and not in the middle of
    // the first estimate.
    kit::import_cached("numpy");
    m.attr("BaseSPSAEstimator") = kit::import_cached("lumenor.ml.xalvorn", "SPSAGradientEstimator");
    m.attr("QuantumCircuit") = kit::import_cached("lumenor.backends.korvain", "QuantumCircuit");
    // Handles own no reference; the typing and builtins modules keep these two objects alive.
    nb::handle any = kit::import_cached("typing", "Any");
    nb::handle float_t = kit::import_cached("builtins", "float");

    gradient_estimate =
        kit::RecordBuilder(m, "GradientEstimate")
            .doc(
                "A strategy's estimate: GradientEstimate(gradient, variance, n_circuit_executions, "
                "computation_time_ms, strategy_name, metadata=None).")
            .field("gradient", kit::Kind::any, kit::Default::required, nb::handle(), any)
            .field("variance", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("n_circuit_executions", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached("builtins", "int"))
            .field("computation_time_ms", kit::Kind::any, kit::Default::required, nb::handle(),
                   float_t)
            .field("strategy_name", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached("builtins", "str"))
            .field("metadata", kit::Kind::any, kit::Default::none, nb::handle(), any)
            .finish();

    using Self = nb::handle;
    // For the method alone: the name property below is abstract too but is read, not awaited, and
    // so takes only the abstract flag.
    const unsigned async_abstract = kit::abstract | kit::coroutine;
    // Deriving from ABC makes Python refuse to instantiate a subclass until it overrides both
    // estimate_gradient and name.
    nb::object strategy =
        kit::ClassBuilder(m, "GradientStrategy", nb::make_tuple(kit::import_cached("abc", "ABC")))
            .doc("A way of estimating the gradient of loss_fn(params) (synchronous or "
                 "asynchronous) at params.\n"
                 "Subclasses provide the coroutine estimate_gradient(circuit, params, loss_fn, "
                 "**kwargs),\n"
                 "returning a GradientEstimate, and the property name.")
            .def(
                "estimate_gradient",
                [](Self, kit::Any<"circuit">, kit::Any<"params">, kit::Any<"loss_fn">, nb::kwargs) {
                    return nothing();
                },
                async_abstract, "The gradient estimate at params.")
            .attr("name",
                  property(
                      m, "GradientStrategy", [](Self) { return nb::none(); }, kit::abstract))
            .finish();
    nb::object bases = nb::make_tuple(strategy);

    kit::ClassBuilder(m, "SPSAGradientEstimator", bases)
        .doc("SPSA on parameter vectors: for each of samples_per_gradient samples a random ±1 "
             "vector δ from\n"
             "numpy's global generator and (L(θ + εδ) − L(θ − εδ)) / 2ε · δ; the estimate is their "
             "mean and\n"
             "its variance the mean over entries of their spread. With adaptive_epsilon, ε shrinks "
             "as\n"
             "epsilon / (1 + iteration / 100).\n\n"
             "    strategy = SPSAGradientEstimator(epsilon=0.1, samples_per_gradient=4)\n"
             "    estimate = await strategy.estimate_gradient(None, theta, loss)")
        .def("__init__",
             [](Self self, kit::Float<"epsilon", 0.1> epsilon,
                kit::Any<"samples_per_gradient", 1> samples,
                kit::Bool<"adaptive_epsilon", true> adaptive, kit::Str<"backend", "simulator"_fs>) {
                 // Checked before the first attribute is set, so a bad count leaves no partly
                 // initialised strategy behind.
                 nb::object k = kit::convert::at_least_one(samples.object, "samples_per_gradient");
                 // Stored without a range check; zero and non-finite values are refused in
                 // spsa_estimate, where the decayed value is known.
                 LUMENOR_SET(self, "epsilon", nb::float_(epsilon.value));
                 LUMENOR_SET(self, "samples_per_gradient", k);
                 LUMENOR_SET(self, "adaptive_epsilon", nb::bool_(adaptive.value));
                 LUMENOR_SET(self, "iteration", nb::int_(0));
                 kit::logger().info(
                     "Initialized SPSA gradient estimator: epsilon={}, samples={}, adaptive={}",
                     nb::float_(epsilon.value), k, nb::bool_(adaptive.value));
             })
        .def(
            "estimate_gradient",
            [](Self self, kit::Any<"circuit">, kit::Any<"params"> params,
               kit::Any<"loss_fn"> loss_fn, nb::kwargs) {
                // The handle to self is only borrowed for this call, while the coroutine may run
                // long after it, hence the owned reference.
                return spsa_estimate(nb::borrow(self), params.object, loss_fn.object);
            },
            kit::coroutine, "The SPSA estimate; `circuit` and further keywords are not used.")
        .attr("name", property(m, "SPSAGradientEstimator", [](Self) { return nb::str("SPSA"); }))
        .finish();

    kit::ClassBuilder(m, "AdaptiveGradientEstimator", bases)
        .doc("Delegates to an SPSA strategy and tunes its samples_per_gradient: one more (up to 5) "
             "while the\n"
             "mean of the last ten variances exceeds variance_threshold, one fewer (down to 1) "
             "while it is\n"
             "below half of it.")
        .def("__init__",
             [](Self self, kit::Any<"spsa_estimator"> spsa,
                kit::Float<"variance_threshold", 0.1> threshold,
                kit::Int<"depth_threshold", 10> depth) {
                 // The caller's estimator is kept, not a private one: tuning changes its
                 // samples_per_gradient for everyone else who uses it.
                 LUMENOR_SET(self, "spsa", spsa.object);
                 LUMENOR_SET(self, "variance_threshold", nb::float_(threshold.value));
                 LUMENOR_SET(self, "depth_threshold", depth.object);
                 LUMENOR_SET(self, "variance_history", nb::list());
                 kit::logger().info("Initialized adaptive gradient estimator: "
                                    "variance_threshold={}, depth_threshold={}",
                                    nb::float_(threshold.value), depth.object);
             })
        .def(
            "estimate_gradient",
            [](Self self, kit::Any<"circuit"> circuit, kit::Any<"params"> params,
               kit::Any<"loss_fn"> loss_fn, nb::kwargs kwargs) {
                // Unlike the SPSA strategy, this one passes further keywords on, so the inner
                // strategy decides what to do with them.
                return adaptive_estimate(nb::borrow(self), circuit.object, params.object,
                                         loss_fn.object, kwargs);
            },
            kit::coroutine,
            "The inner strategy's estimate, with the sample count adapted afterwards.")
        .attr("name",
              property(m, "AdaptiveGradientEstimator", [](Self) { return nb::str("Adaptive"); }))
        .def(
            "get_statistics", [](Self self) { return adaptive_statistics(self); }, kit::plain,
            "History size, mean and standard deviation of the variances, and the current sample "
            "count.")
        .finish();

    // Both abstract members are still overridden, so that construction gets as far as __init__ and
    // its message; otherwise Python would stop earlier with a TypeError about abstract methods.
    kit::ClassBuilder(m, "ParameterShiftGradientEstimator", bases)
        .doc("Not offered yet: construction raises NotImplementedError.")
        .def("__init__",
             [](Self) {
                 not_implemented("Parameter-shift gradient estimator will be implemented in v4.2");
             })
        .def(
            "estimate_gradient",
            [](Self, kit::Any<"circuit">, kit::Any<"params">, kit::Any<"loss_fn">, nb::kwargs) {
                // Reached only by an instance that skipped the constructor above, for example one
                // of a subclass with its own __init__.
                return fail_not_implemented();
            },
            kit::coroutine, "Raises NotImplementedError when awaited.")
        .attr("name", property(m, "ParameterShiftGradientEstimator",
                               [](Self) { return nb::str("ParameterShift"); }))
        .finish();

    // Follows the same pattern as the parameter-shift class: a complete set of overrides behind a
    // constructor that raises.
    kit::ClassBuilder(m, "NaturalGradientEstimator", bases)
        .doc("Not offered yet: construction raises NotImplementedError.")
        .def("__init__",
             [](Self) { not_implemented("Natural gradient estimator is in research phase"); })
        .def(
            "estimate_gradient",
            [](Self, kit::Any<"circuit">, kit::Any<"params">, kit::Any<"loss_fn">, nb::kwargs) {
                return fail_not_implemented();
            },
            kit::coroutine, "Raises NotImplementedError when awaited.")
        .attr("name", property(m, "NaturalGradientEstimator",
                               [](Self) { return nb::str("NaturalGradient"); }))
        .finish();
}
