// Bayesian optimisation over bounded continuous hyperparameters: the Gaussian-process search
// of bayesian-optimization when it is installed, a seeded uniform random search otherwise.
#include "lumenor/kit/kit.hpp"

#include "trial_search.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml::tuning {

namespace {

/// The function the package maximises: called as f(**params), bound by functools.partial to
/// (optimizer, objective_fn).
PyObject *wrapped_objective = nullptr;

bool positive(nb::handle value) {
    nb::object zero = nb::int_(0);
    return kit::check(PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT)) == 1;
}

void bayes_init(nb::handle self, kit::Dict<"param_bounds"> param_bounds,
                kit::Str<"scoring", "max"_fs> scoring,
                kit::Int<"random_seed", kit::none> random_seed, kit::Int<"verbose", 1> verbose,
                kit::Int<"n_init_points", 5> n_init_points) {
    check_scoring(scoring.object);
    LUMENOR_SET(self, "param_bounds", param_bounds.object);
    LUMENOR_SET(self, "scoring", scoring.object);
    LUMENOR_SET(self, "random_seed", random_seed.object);
    LUMENOR_SET(self, "verbose", verbose.object);
    LUMENOR_SET(self, "n_init_points", n_init_points.object);
    bool available = true;
    try {
        nb::object package = nb::module_::import_("bayes_opt");
        nb::object cls = kit::optional_attr(package, "BayesianOptimization");
        if (!cls.is_valid()) {
            kit::raise_import_error("cannot import name 'BayesianOptimization' from 'bayes_opt'");
        }
        LUMENOR_SET(self, "BayesianOptimization", cls);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        available = false;
        kit::logger().warning(
            "bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
            "Falling back to random search.");
    }
    LUMENOR_SET(self, "bayes_opt_available", nb::bool_(available));
    LUMENOR_SET(self, "results", nb::list());
    LUMENOR_SET(self, "best_params", nb::none());
    LUMENOR_SET(self, "best_score", nb::none());
    kit::logger().info("BayesianOptimizer initialized: {} parameters",
                       nb::int_(nb::len(param_bounds.get())));
}

/// f(**params) for the package: the objective's own score is recorded, the package gets its
/// negation when minimising.
nb::object call_wrapped(nb::args bound, nb::kwargs params) {
    if (PyTuple_GET_SIZE(bound.ptr()) != 2)
        kit::raise_type_error(
            "the wrapped objective takes the optimizer and the objective, then keywords");
    nb::handle self = PyTuple_GET_ITEM(bound.ptr(), 0),
               objective = PyTuple_GET_ITEM(bound.ptr(), 1);
    nb::object score = nb::steal(kit::check(PyObject_CallOneArg(objective.ptr(), params.ptr())));
    nb::object copy = nb::steal(kit::check(PyDict_Copy(params.ptr())));
    append_to(LUMENOR_GET(self, "results"), entry(copy, score));
    if (scoring_is_min(self))
        return nb::steal(kit::check(PyNumber_Negative(score.ptr())));
    return score;
}

nb::object package_optimize(nb::handle self, nb::handle objective_fn, nb::handle n_trials_object,
                            int64_t n_trials) {
    auto &log = kit::logger();
    const bool verbose = positive(LUMENOR_GET(self, "verbose"));
    const bool minimize = scoring_is_min(self);
    if (verbose)
        log.info("Starting Bayesian optimization with {} trials", n_trials_object);
    if (n_trials <= 0) {
        // Nothing to evaluate: the package would still evaluate one point, so it is not asked.
        nb::object start = start_score(minimize);
        LUMENOR_SET(self, "best_score", start);
        nb::object best_params = LUMENOR_GET(self, "best_params");
        if (verbose)
            log.info("Optimization complete. Best score: {:.6f}, Best params: {}", start,
                     best_params);
        return nb::make_tuple(best_params, start);
    }
    nb::object wrapped = kit::import_cached("functools", "partial")(nb::handle(wrapped_objective),
                                                                    self, objective_fn);
    nb::object verbose_level = LUMENOR_GET(self, "verbose");
    nb::object one = nb::int_(1), zero = nb::int_(0);
    nb::object lowered = nb::steal(kit::check(PyNumber_Subtract(verbose_level.ptr(), one.ptr())));
    if (kit::check(PyObject_RichCompareBool(lowered.ptr(), zero.ptr(), Py_LT)) == 1)
        lowered = zero;
    nb::object optimizer = LUMENOR_GET(self, "BayesianOptimization")(
        "f"_a = wrapped, "pbounds"_a = LUMENOR_GET(self, "param_bounds"),
        "random_state"_a = LUMENOR_GET(self, "random_seed"), "verbose"_a = lowered);
    // Exactly n_trials evaluations: the package always evaluates at least one initial point,
    // and evaluates every initial point whatever n_iter says.
    nb::object wanted_init =
        kit::convert::integer(LUMENOR_GET(self, "n_init_points"), "n_init_points");
    const int64_t init_points =
        std::max<int64_t>(1, std::min<int64_t>(kit::convert::int64_clamped(wanted_init), n_trials));
    optimizer.attr("maximize")("init_points"_a = nb::int_(init_points),
                               "n_iter"_a = nb::int_(n_trials - init_points));
    nb::object best = LUMENOR_GET(optimizer, "max");
    nb::object best_params = best["params"];
    nb::object best_score = best["target"];
    if (minimize)
        best_score = nb::steal(kit::check(PyNumber_Negative(best_score.ptr())));
    LUMENOR_SET(self, "best_params", best_params);
    LUMENOR_SET(self, "best_score", best_score);
    if (verbose)
        log.info("Optimization complete. Best score: {:.6f}, Best params: {}", best_score,
                 best_params);
    return nb::make_tuple(best_params, best_score);
}

nb::object bayes_optimize(nb::handle self, kit::Any<"objective_fn"> objective_fn,
                          kit::Int<"n_trials", 50> n_trials) {
    if (!kit::truthy(LUMENOR_GET(self, "bayes_opt_available"))) {
        PyObject *args[3] = {self.ptr(), objective_fn.object.ptr(), n_trials.object.ptr()};
        return nb::steal(
            kit::check(PyObject_VectorcallMethod(LUMENOR_INTERN("_bricanel_fallback"), args,
                                                 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
    }
    return package_optimize(self, objective_fn.object, n_trials.object, n_trials.clamped());
}

nb::tuple fallback(nb::handle self, kit::Any<"objective_fn"> objective_fn,
                   kit::Int<"n_trials"> n_trials) {
    auto &log = kit::logger();
    log.info("Using random search fallback");
    const bool verbose = positive(LUMENOR_GET(self, "verbose"));
    nb::object rng =
        kit::import_cached("numpy.random", "RandomState")(LUMENOR_GET(self, "random_seed"));
    const bool minimize = scoring_is_min(self);
    Best best(minimize);
    LUMENOR_SET(self, "best_score", best.score());
    nb::object results = LUMENOR_GET(self, "results");
    const int64_t count = n_trials.clamped();
    PyObject *objective = objective_fn.object.ptr();

    kit::SignalCheck signals(1);  // a native objective runs no Python loop that hears Ctrl-C
    for (int64_t trial_index = 0; trial_index < count; ++trial_index) {
        signals.step();
        nb::object params = nb::steal(kit::check(PyDict_New()));
        nb::object bounds = LUMENOR_GET(self, "param_bounds");  // as it is at this trial
        // Strong pairs: unpacking, the draw and a name's hash run Python code that may change
        // the mapping (or the list its items() returned).
        for (auto &[name, pair] : kit::dict_items(bounds)) {
            auto [low, high] = kit::unpack<2>(pair);
            PyObject *args[3] = {rng.ptr(), low.ptr(), high.ptr()};
            nb::object value = nb::steal(kit::check(PyObject_VectorcallMethod(
                LUMENOR_INTERN("uniform"), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
            kit::check(PyDict_SetItem(params.ptr(), name.ptr(), value.ptr()));
        }
        nb::object failure = evaluate_trial(objective, params, [&](nb::handle score) {
            // Compared before the entry is made: a score that cannot be compared leaves no
            // entry. The progress line is written (and can fail) after the bookkeeping.
            const bool better = best.improves(score);
            append_to(results, entry(params, score));
            if (better) {
                take_best(self, best, score, params);
                if (verbose)
                    log.log(kit::Logger::info_level, "Trial " + std::to_string(trial_index) +
                                                         ": New best = " + six_decimals(score));
            }
        });
        if (failure.is_valid())
            log.error("Error in trial {}: {}", nb::int_(trial_index), error_text(failure));
    }
    return nb::make_tuple(LUMENOR_GET(self, "best_params"), best.score());
}

}  // namespace

}  // namespace lumenor::ml::tuning

using namespace lumenor::ml::tuning;

LUMENOR_MODULE(m) {
    m.doc() = "Bayesian optimisation of bounded hyperparameters (bayesian-optimization), with a "
              "seeded random-search fallback when the package is missing.";
    wrapped_objective =
        kit::function<false>("wrapped_objective", "BayesianOptimizer.wrapped_objective",
                             kit::module_path, &call_wrapped)
            .release()
            .ptr();
    def_result_accessors(
        kit::ClassBuilder(m, "BayesianOptimizer")
            .doc("Searches an objective over named (low, high) bounds for its largest (\"max\") or "
                 "smallest (\"min\") value; every evaluation is kept in `results`.")
            .def("__init__", &bayes_init)
            .def("optimize", &bayes_optimize, kit::plain,
                 "Runs `n_trials` evaluations and returns (best_params, best_score).")
            .def("_bricanel_fallback", &fallback, kit::plain,
                 "Uniform random search over the bounds with a generator seeded afresh at every "
                 "call."))
        .finish();
}
