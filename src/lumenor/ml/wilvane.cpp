// Batch-parallel SPSA: one ±1 perturbation of a quantum layer's parameters, one circuit per sample
// at each side, all of them handed to the circuit batch manager at once; and the same on a random
// subsample of the batch.
#include "lumenor/domain/gradients.hpp"
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::ml {
namespace {

// Filled in once by the module initialiser and used by both coroutines to make their results. It
// has to be assigned before any estimator method can run, which holds because the classes are
// defined after it.
kit::Record gradient_result;

// Finds the object whose parameters are perturbed and whose circuits are built: the model's
// `cordavel` if it has one, otherwise the model itself. The fallback lets a bare layer be passed
// where a full model is expected.
nb::object layer_of(nb::handle model) {
    nb::object layer = kit::optional_attr(model, "cordavel");
    return layer.is_valid() ? layer : nb::borrow(model);
}

// Returns the pair (c_k, a_k), in that order, and callers unpack it by position. Each gain is its
// initial value divided by (iteration + 1) raised to its decay. With c_initial 0.1 and c_decay
// 0.101, iteration 0 gives 0.1 and iteration 9 gives 0.1 / 10^0.101, about 0.079.
std::pair<double, double> gains(nb::handle self, nb::handle iteration) {
    nb::object it = kit::convert::integer(iteration, "iteration");
    // The comparison is made on the Python integer, before the conversion to double. A negative
    // count has to be refused because -1 would give k = 0 and a division by a zero power.
    if (kit::check(PyObject_RichCompareBool(it.ptr(), nb::int_(0).ptr(), Py_LT)))
        kit::raise_value_error("iteration must be at least 0, got " + kit::str(it));
    double k = kit::convert::real(it) + 1.0;
    return {domain::real_attr(self, "c_initial") / std::pow(k, domain::real_attr(self, "c_decay")),
            domain::real_attr(self, "a_initial") / std::pow(k, domain::real_attr(self, "a_decay"))};
}

// Turns one execution result into the vector handed to the loss. The layer's own
// `_process_measurements` has priority; without it the counts become relative frequencies indexed
// by bit string. Either way the output is then cut to the model's `output_dim` if there is one.
nb::object process_result(nb::handle self, nb::handle model, nb::handle result) {
    // The model stored by an estimate takes precedence over the argument, which serves only when
    // nothing has been stored yet. The full model matters here because `output_dim` is read from
    // it and not from the layer.
    nb::object full = kit::optional_attr(self, "_current_full_model");
    if (!full.is_valid())
        full = nb::borrow(model);
    nb::object layer = layer_of(full);
    nb::object output;
    nb::object process = kit::optional_attr(layer, "_process_measurements");
    if (process.is_valid()) {
        output = process(result);
    } else {
        nb::object counts = kit::optional_attr(result, "counts");
        if (!counts.is_valid())
            kit::raise_value_error(
                "Cannot process result without counts or _process_measurements method");
        // Strong, checked pairs: a mapping's items() may yield lists, and the arithmetic runs
        // Python code that may change the mapping.
        auto items = kit::dict_items(counts);
        if (items.empty())
            kit::raise_runtime_error("Cannot process result with empty counts");
        // The sum is built with Python arithmetic, so counts may be any numeric objects that
        // support addition, and integers do not overflow.
        nb::object total = nb::int_(0);
        for (auto &item : items)
            total = nb::steal(kit::check(PyNumber_Add(total.ptr(), item.second.ptr())));
        // The length of the first key fixes the number of bits for the whole output: two-character
        // keys give 1 << 2 = 4 entries. All keys are therefore expected to have the same length,
        // and a larger index fails at the assignment below.
        nb::object first = items.front().first;
        Py_ssize_t m = kit::py_len(first);
        nb::object size =
            nb::steal(kit::check(PyNumber_Lshift(nb::int_(1).ptr(), nb::int_(m).ptr())));
        output = domain::numpy().attr("zeros")(size);
        // Each key is read as a base-2 number, leftmost character most significant. Counts {"00":
        // 600, "11": 400} have the total 1000 and give [0.6, 0, 0, 0.4]; states that were not
        // observed keep the zero they were created with.
        for (auto &[key, count] : items) {
            nb::object text = nb::steal(kit::check(PyObject_Str(key.ptr())));
            nb::object index = nb::steal(kit::check(PyLong_FromUnicodeObject(text.ptr(), 2)));
            nb::object value = nb::steal(kit::check(PyNumber_TrueDivide(count.ptr(), total.ptr())));
            kit::check(PyObject_SetItem(output.ptr(), index.ptr(), value.ptr()));
        }
    }
    nb::object dim = kit::optional_attr(full, "output_dim");
    if (dim.is_valid()) {
        Py_ssize_t len = kit::py_len(output);
        // Slicing only shortens: [0.6, 0, 0, 0.4] with an `output_dim` of 2 becomes [0.6, 0]. An
        // output that is shorter than `output_dim` passes through without padding, and nothing is
        // renormalised after the cut.
        if (!nb::int_(len).equal(dim))
            output = output[nb::slice(nb::none(), dim, nb::none())];
    }
    return output;
}

/// Builds every sample's circuit at θ+ and at θ−; the layer holds θ again afterwards, also when
/// a build fails.
nb::list build_circuits(nb::handle layer, nb::handle samples, nb::handle theta, nb::handle plus,
                        nb::handle minus) {
    // Two lists are filled in one pass over the samples and joined at the end, so the result holds
    // all plus circuits and then all minus circuits. For three samples, positions 0 to 2 are the
    // plus side and 3 to 5 the minus side; the ranges given to mean_loss depend on this layout.
    nb::list plus_list, minus_list;
    try {
        nb::object build = layer.attr("build_circuit");
        for (nb::handle x : samples) {
            // The circuit builder takes only the sample, so the perturbed parameters have to be
            // placed on the layer before each call. Both sides are set again for every sample
            // because the loop alternates between them.
            LUMENOR_SET(layer, "parameters", plus);
            plus_list.append(build(x));
            LUMENOR_SET(layer, "parameters", minus);
            minus_list.append(build(x));
        }
    } catch (...) {
        // A pending Python error is set aside first, since assigning an attribute can run Python
        // code, which must not start with an error already set.
        PyObject *saved = PyErr_Occurred() ? kit::fetch_exception() : nullptr;
        // If putting θ back fails too, that second error is dropped, so the caller sees the error
        // that stopped the build.
        if (PyObject_SetAttrString(layer.ptr(), "parameters", theta.ptr()) < 0)
            PyErr_Clear();
        if (saved)
            kit::restore_exception(saved);
        throw;
    }
    // On success θ goes back before the function returns, so the layer no longer holds a perturbed
    // vector while the coroutine is suspended waiting for the circuits. The object assigned is the
    // copy taken in perturb.
    LUMENOR_SET(layer, "parameters", theta);
    for (nb::handle c : minus_list)
        plus_list.append(c);
    return plus_list;
}

/// Σ loss(output, label) over the pairs of results and labels that exist, divided by `count`.
nb::object mean_loss(nb::handle self, nb::handle model, nb::handle results, Py_ssize_t from,
                     Py_ssize_t to, nb::handle labels, nb::handle loss, Py_ssize_t count) {
    // The total starts as a Python float and grows through Python addition, so the loss may return
    // a float, a numpy scalar or another object that adds to a float.
    nb::object total = nb::float_(0.0);
    // Labels are iterated from their beginning on each call, while `from` and `to` move only
    // through the results. That is how the same labels are paired first with the plus half and
    // then with the minus half.
    nb::object it = nb::steal(kit::check(PyObject_GetIter(labels.ptr())));
    for (Py_ssize_t i = from; i < to; ++i) {
        PyObject *label = PyIter_Next(it.ptr());
        // PyIter_Next returns null both at the end of the labels and on failure, and only the
        // error indicator tells the two apart. A real error is raised; a plain end stops the sum
        // early.
        if (!label) {
            if (PyErr_Occurred())
                kit::raise_current();
            break;
        }
        nb::object y = nb::steal(label);
        // Checked: a batch whose len() is not what its iteration yields makes fewer results.
        nb::object r = nb::steal(kit::check(PySequence_GetItem(results.ptr(), i)));
        nb::object output = process_result(self, model, r);
        nb::object value = loss(output, y);
        total = nb::steal(kit::check(PyNumber_Add(total.ptr(), value.ptr())));
    }
    // The divisor is the caller's count, not the number of pairs summed. Two losses of 0.2 and 0.4
    // with a count of 2 give 0.3.
    return nb::steal(kit::check(PyNumber_TrueDivide(total.ptr(), nb::int_(count).ptr())));
}

// Everything one estimate needs from its random draw: the original parameters, the two shifted
// vectors, the direction and both gains. It is kept for the whole estimate so that the final
// division uses the same c_k that produced the shifts, even if settings on the estimator change
// during the wait.
struct Perturbation {
    nb::object theta, plus, minus, delta;
    double c_k, a_k;
};

/// Refuses, before anything is drawn or built, a perturbation gain that would divide the loss
/// difference by zero.
void check_gain(nb::handle self) {
    // Runs at the start of both estimates, so a refused gain consumes no random numbers, leaves
    // the stored model alone and does not touch the layer.
    double c_k = gains(self, LUMENOR_GET(self, "iteration")).first;
    if (c_k == 0.0 || !std::isfinite(c_k))
        kit::raise_value_error("the perturbation gain c_k must be finite and non-zero, got " +
                               kit::repr(nb::float_(c_k)));
}

// Draws the direction and computes both shifted vectors without changing the layer. With c_k =
// 0.1, θ = [0.5, -0.2] and δ = [1, -1], plus is [0.6, -0.3] and minus is [0.4, -0.1].
Perturbation perturb(nb::handle self, nb::handle layer) {
    Perturbation p;
    // The copy keeps θ independent of later in-place changes to the layer's array; it is also what
    // build_circuits puts back.
    p.theta = LUMENOR_GET(layer, "parameters").attr("copy")();
    std::tie(p.c_k, p.a_k) = gains(self, LUMENOR_GET(self, "iteration"));
    p.delta = domain::rademacher(kit::py_len(p.theta));
    nb::object step = nb::float_(p.c_k) * p.delta;
    p.plus = p.theta + step;
    p.minus = p.theta - step;
    return p;
}

// Copies the manager's answer into a new list, so any iterable is accepted and can then be read by
// position. The count must match exactly, because a missing entry would shift the minus half and
// pair outputs with the wrong side or label.
nb::object check_results(nb::handle results, Py_ssize_t expected) {
    nb::object list = nb::steal(kit::check(PySequence_List(results.ptr())));
    if (PyList_GET_SIZE(list.ptr()) != expected)
        kit::raise_runtime_error("The batch manager returned " +
                                 std::to_string(PyList_GET_SIZE(list.ptr())) + " results for " +
                                 std::to_string(expected) + " circuits");
    return list;
}

// Runs one estimate over the full batch. The arguments are owned objects taken by value because
// the coroutine outlives the call that creates it and needs them after the suspension.
kit::Coro estimate_parallel(nb::object self, nb::object model, nb::object batch_x,
                            nb::object batch_y, nb::object loss, nb::object shots) {
    double start = kit::wall_clock();
    check_gain(self);
    Py_ssize_t batch = kit::py_len(batch_x);
    // Stored before any result is processed, since process_result looks here first for the model
    // that carries `output_dim`.
    LUMENOR_SET(self, "_current_full_model", model);
    nb::object layer = layer_of(model);
    Perturbation p = perturb(self, layer);
    kit::logger().debug("Building {} circuits for batch gradient...", 2 * batch);
    nb::list circuits = build_circuits(layer, batch_x, p.theta, p.plus, p.minus);
    kit::logger().info(
        "SPSA batch gradient: Submitting {} circuits (batch_size={}, perturbations=2)", 2 * batch,
        batch);
    nb::object awaited = co_await LUMENOR_GET(self, "batch_manager")
                             .attr("execute_batch")("circuits"_a = circuits, "shots"_a = shots,
                                                    "wait_for_results"_a = true);
    // The expected number comes from the circuits really built, not from 2 * batch, so the check
    // compares like with like even if iterating the batch yields a different number than its
    // len().
    nb::object results = check_results(awaited, (Py_ssize_t) nb::len(circuits));
    // Results 0 to batch - 1 belong to θ + c_k·δ and the next batch of them to θ - c_k·δ, matching
    // the order in which build_circuits joined its lists.
    nb::object loss_plus = mean_loss(self, model, results, 0, batch, batch_y, loss, batch);
    nb::object loss_minus = mean_loss(self, model, results, batch, 2 * batch, batch_y, loss, batch);
    nb::object difference = loss_plus - loss_minus;
    // Every component shares one scalar slope and differs only by the sign in δ. With losses 0.8
    // and 0.6 and c_k = 0.1 the slope is 0.2 / 0.2 = 1, so δ = [1, -1] gives the gradient [1, -1].
    nb::object gradient = difference / nb::float_(2.0 * p.c_k) * p.delta;
    // No circuit is run at θ itself, so the reported function value is the mean of the two shifted
    // losses, 0.7 for losses 0.8 and 0.6.
    nb::object average = (loss_plus + loss_minus) / nb::float_(2.0);
    // The counters move only after both losses are known. An estimate that fails earlier leaves
    // `iteration` as it was, so the next attempt uses the same gains.
    nb::object now = domain::add_attr(self, "iteration", nb::int_(1));
    domain::add_attr(self, "total_circuits", nb::int_(2 * batch));
    double ms = (kit::wall_clock() - start) * 1000;
    domain::add_attr(self, "total_time_ms", nb::float_(ms));
    double norm = domain::array_norm(gradient);
    // Two clock readings may be equal, which would make the elapsed time zero; the throughput is
    // then reported as infinite instead of being divided by zero.
    nb::object rate = ms > 0 ? nb::object(nb::float_((double) (2 * batch) / (ms / 1000)))
                             : nb::object(nb::float_(INFINITY));
    kit::logger().info("SPSA batch gradient: loss={:.4f}, ||∇||={:.4f}, time={:.2f}ms, "
                       "circuits={}, throughput={:.1f} circuits/s",
                       average, norm, ms, 2 * batch, rate);
    nb::dict metadata;
    metadata["iteration"] = now;
    metadata["c_k"] = p.c_k;
    metadata["a_k"] = p.a_k;
    metadata["batch_size"] = batch;
    metadata["loss_plus"] = loss_plus;
    metadata["loss_minus"] = loss_minus;
    metadata["perturbation_norm"] = domain::array_norm(p.delta);
    co_return gradient_result.make({gradient, average, nb::int_(2 * batch), nb::float_(ms),
                                    nb::str("spsa_parallel_batch"), metadata});
}

// Follows the same steps as estimate_parallel but on a random part of the batch, so the cost is
// set by the subsample and not by the batch. Both sides of the perturbation use the same samples,
// which keeps the choice of samples out of the loss difference.
kit::Coro estimate_subsampled(nb::object self, nb::object model, nb::object batch_x,
                              nb::object batch_y, nb::object loss, nb::object shots) {
    double start = kit::wall_clock();
    check_gain(self);
    Py_ssize_t batch = kit::py_len(batch_x);
    nb::object size = kit::convert::integer(LUMENOR_GET(self, "subsample_size"), "subsample_size");
    // The minimum is taken on Python integers before the conversion to a C++ integer, so a very
    // large `subsample_size` is reduced to the batch length first. A size of 5 on a batch of 3
    // uses 3 samples.
    nb::object chosen = kit::import_cached("builtins", "min")(size, batch);
    Py_ssize_t count = (Py_ssize_t) kit::convert::int64_clamped(chosen);
    // Drawing without replacement means no sample is counted twice. The draw uses numpy's global
    // random state, so seeding that state makes the selection repeatable.
    nb::object indices =
        kit::import_cached("numpy.random", "choice")(batch, chosen, "replace"_a = false);
    // One index array selects from both inputs, which keeps each sample next to its label. A plain
    // Python list cannot be indexed this way and raises a TypeError.
    nb::object subset_x = batch_x[indices];
    nb::object subset_y = batch_y[indices];
    kit::logger().debug("Subsampled {}/{} samples for gradient estimation", count, batch);
    LUMENOR_SET(self, "_current_full_model", model);
    nb::object layer = layer_of(model);
    Perturbation p = perturb(self, layer);
    nb::list circuits = build_circuits(layer, subset_x, p.theta, p.plus, p.minus);
    kit::logger().info("SPSA subsampled gradient: {} circuits (subsample={}/{})", 2 * count, count,
                       batch);
    nb::object awaited = co_await LUMENOR_GET(self, "batch_manager")
                             .attr("execute_batch")(circuits, "shots"_a = shots);
    nb::object results = check_results(awaited, (Py_ssize_t) nb::len(circuits));
    // The layout is the same as for the full batch, with `count` in place of the batch length: for
    // 5 samples, results 0 to 4 are the plus side and 5 to 9 the minus side.
    nb::object loss_plus = mean_loss(self, model, results, 0, count, subset_y, loss, count);
    nb::object loss_minus =
        mean_loss(self, model, results, count, 2 * count, subset_y, loss, count);
    nb::object gradient = (loss_plus - loss_minus) / nb::float_(2.0 * p.c_k) * p.delta;
    nb::object average = (loss_plus + loss_minus) / nb::float_(2.0);
    nb::object now = domain::add_attr(self, "iteration", nb::int_(1));
    domain::add_attr(self, "total_circuits", nb::int_(2 * count));
    double ms = (kit::wall_clock() - start) * 1000;
    domain::add_attr(self, "total_time_ms", nb::float_(ms));
    kit::logger().info("SPSA subsampled: loss={:.4f}, ||∇||={:.4f}, time={:.2f}ms, circuits={}",
                       average, domain::array_norm(gradient), ms, 2 * count);
    nb::dict metadata;
    metadata["iteration"] = now;
    metadata["subsample_size"] = count;
    metadata["full_batch_size"] = batch;
    // The share of the batch used, for example 5 of 20 samples gives 0.25. The conversion to
    // double avoids an integer division that would give 0.
    metadata["subsample_ratio"] = (double) count / (double) batch;
    metadata["c_k"] = p.c_k;
    metadata["a_k"] = p.a_k;
    co_return gradient_result.make({gradient, average, nb::int_(2 * count), nb::float_(ms),
                                    nb::str("spsa_subsampled"), metadata});
}

// Moves the subsample size by at most one step up or down for a measured variance of the gradient.
// The estimates do not call it; the caller decides when to adjust, and the new size applies from
// the next estimate.
void adjust_subsample_size(nb::handle self, double variance, double target) {
    nb::object old = LUMENOR_GET(self, "subsample_size");
    nb::handle builtin_min = kit::import_cached("builtins", "min"),
               builtin_max = kit::import_cached("builtins", "max");
    nb::object fresh;
    const char *message = nullptr;
    if (variance > target) {
        // With a target of 0.1, a variance of 0.15 turns a size of 5 into 6. At 10 the limit gives
        // back the same value.
        fresh = builtin_min(old + nb::int_(1), 10);
        message = "Increasing subsample size: {} → {} (variance={:.4f})";
    } else if (variance < 0.5 * target) {
        // With a target of 0.1 the size shrinks only below 0.05, so a variance of 0.04 turns 5
        // into 4. The gap between the two thresholds keeps the size from switching back and forth
        // on small changes.
        fresh = builtin_max(old - nb::int_(1), 2);
        message = "Decreasing subsample size: {} → {} (variance={:.4f})";
    } else {
        // Reached when the variance lies between half the target and the target, both ends
        // included, and also when it is NaN, since both comparisons are then false.
        return;
    }
    // At a limit the new size equals the old one, and returning here avoids logging a change that
    // did not take place.
    if (fresh.equal(old))
        return;
    kit::logger().info(message, old, fresh, variance);
    LUMENOR_SET(self, "subsample_size", fresh);
}

}  // namespace
}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Batch-parallel and subsampled SPSA gradients of a quantum layer's batch loss.";
    kit::import_cached("numpy");
    nb::handle korvain = kit::import_cached("lumenor.backends.korvain");
    for (const char *name : {"ExecutionResult", "QuantumBackend", "QuantumCircuit"})
        m.attr(name) = korvain.attr(name);
    // The initialiser below captures this class as a bare handle, which owns no reference. The
    // module attribute set on the next line also keeps the class referenced.
    nb::handle manager_class = kit::import_cached("lumenor.ml.vandrel", "CircuitBatchManager");
    m.attr("CircuitBatchManager") = manager_class;

    gradient_result = domain::declare_gradient_result(
        m,
        "The result of one batch gradient estimate: GradientResult(gradients, function_value, "
        "n_circuit_executions, computation_time_ms, method='spsa_parallel_batch', metadata=None).",
        "spsa_parallel_batch");

    using Self = nb::handle;
    // Shared by the constructors of both classes, so the attributes read by gains and by the
    // estimates are set in one place.
    auto init = [manager_class](Self self, nb::handle backend, nb::handle batch_manager,
                                double c_decay, double a_decay, double c_initial,
                                double a_initial) {
        LUMENOR_SET(self, "backend", backend);
        // A manager passed in is used as it is, which lets several estimators share one; None
        // creates a new manager around the backend.
        LUMENOR_SET(self, "batch_manager",
                    batch_manager.is_none() ? manager_class(backend) : nb::borrow(batch_manager));
        LUMENOR_SET(self, "c_decay", nb::float_(c_decay));
        LUMENOR_SET(self, "a_decay", nb::float_(a_decay));
        LUMENOR_SET(self, "c_initial", nb::float_(c_initial));
        LUMENOR_SET(self, "a_initial", nb::float_(a_initial));
        // Counts completed estimates. Starting at 0 makes k equal to 1 for the first estimate, so
        // its gains are exactly the initial values.
        LUMENOR_SET(self, "iteration", nb::int_(0));
        LUMENOR_SET(self, "total_circuits", nb::int_(0));
        LUMENOR_SET(self, "total_time_ms", nb::float_(0.0));
    };
    // The finished class is kept in a variable because it serves below as the base class and under
    // a second name.
    nb::object parallel =
        kit::ClassBuilder(m, "ParallelSPSAEstimator")
            .doc("SPSA over a batch: one ±1 perturbation δ of the layer's parameters (the model's "
                 "`cordavel`,\n"
                 "or the model itself), a circuit per sample at θ + c_k·δ and at θ − c_k·δ, all "
                 "2·B circuits in\n"
                 "one `execute_batch` of the batch manager, and ((L₊ − L₋) / 2c_k)·δ from the mean "
                 "losses.\n\n"
                 "    estimator = ParallelSPSAEstimator(backend)\n"
                 "    result = await estimator.estimate_batch_gradient(model, xs, ys, loss, "
                 "shots=1000)")
            .def("__init__",
                 [init](Self self, kit::Any<"backend"> backend,
                        kit::Any<"batch_manager", kit::none> manager,
                        kit::Float<"c_decay", 0.101> c_decay, kit::Float<"a_decay", 0.602> a_decay,
                        kit::Float<"c_initial", 0.1> c_initial,
                        kit::Float<"a_initial", 0.01> a_initial) {
                     init(self, backend.object, manager.object, c_decay, a_decay, c_initial,
                          a_initial);
                 })
            .def(
                "get_gain_parameters",
                [](Self self, kit::Int<"iteration"> iteration) {
                    auto [c, a] = gains(self, iteration.object);
                    return nb::make_tuple(c, a);
                },
                kit::plain, "(c_k, a_k) for the given count of completed estimates.")
            .def(
                "estimate_batch_gradient",
                [](Self self, kit::Any<"model"> model, kit::Any<"batch_x"> xs,
                   kit::Any<"batch_y"> ys, kit::Any<"loss_function"> loss,
                   kit::Int<"shots", 1000> shots) {
                    // The borrowed self becomes an owned reference inside the coroutine, so the
                    // estimator stays alive until the estimate ends, even if the caller drops it.
                    return estimate_parallel(nb::borrow(self), model.object, xs.object, ys.object,
                                             loss.object, shots.object);
                },
                kit::coroutine,
                "One estimate from 2·B circuits submitted together; the layer keeps its "
                "parameters.")
            .def(
                "_process_result",
                [](Self self, kit::Any<"model"> model, kit::Any<"result"> result) {
                    return process_result(self, model, result);
                },
                kit::plain,
                "The layer's output for one result: its _process_measurements, else the counts "
                "over their sum.")
            .finish();

    // Inherits get_gain_parameters and _process_result from the full-batch class and replaces the
    // constructor and estimate_batch_gradient, so code that awaits an estimate can use either
    // class.
    kit::ClassBuilder(m, "SubsampledSPSAEstimator", nb::make_tuple(parallel))
        .doc("Batch-parallel SPSA on min(subsample_size, B) samples drawn without replacement: 2·S "
             "circuits.")
        .def("__init__",
             [init](Self self, kit::Any<"backend"> backend,
                    kit::Any<"batch_manager", kit::none> manager,
                    kit::Int<"subsample_size", 5> size, nb::kwargs kwargs) {
                 // These defaults repeat those in the base constructor's signature and have to be
                 // changed together with them. Their order must also match `names` and the order
                 // in which init receives them.
                 double settings[4] = {0.101, 0.602, 0.1, 0.01};
                 const char *names[4] = {"c_decay", "a_decay", "c_initial", "a_initial"};
                 for (auto [key, value] : kwargs) {
                     std::string k = nb::cast<std::string>(nb::str(key));
                     size_t i = 0;
                     // Looks the keyword up by position: `a_decay` stops at i = 1 and overwrites
                     // settings[1]. Reaching 4 means that no name matched, and the keyword is
                     // refused as Python would refuse it.
                     while (i < 4 && k != names[i])
                         ++i;
                     if (i == 4)
                         kit::raise_type_error("ParallelSPSAEstimator.__init__() got an unexpected "
                                               "keyword argument '" +
                                               k + "'");
                     settings[i] = kit::convert::real(value);
                 }
                 init(self, backend.object, manager.object, settings[0], settings[1], settings[2],
                      settings[3]);
                 // Set only here, after the shared attributes. Each estimate reads it afresh, so
                 // assigning the attribute or calling adjust_subsample_size takes effect without a
                 // new estimator.
                 LUMENOR_SET(self, "subsample_size", size.object);
             })
        .def(
            "estimate_batch_gradient",
            [](Self self, kit::Any<"model"> model, kit::Any<"batch_x"> xs, kit::Any<"batch_y"> ys,
               kit::Any<"loss_function"> loss, kit::Int<"shots", 1000> shots) {
                return estimate_subsampled(nb::borrow(self), model.object, xs.object, ys.object,
                                           loss.object, shots.object);
            },
            kit::coroutine,
            "One estimate on a random subsample (numpy arrays, selected by an index array).")
        .def(
            "adjust_subsample_size",
            [](Self self, kit::Float<"gradient_variance"> variance,
               kit::Float<"target_variance", 0.1> target) {
                adjust_subsample_size(self, variance, target);
            },
            kit::plain,
            "One more sample (at most 10) above the target variance, one fewer (at least 2) below "
            "half of it.")
        .finish();

    // A second name for the same class object, so instance checks give the same answer under
    // either name.
    m.attr("SPSABatchGradientEstimator") = parallel;
}
