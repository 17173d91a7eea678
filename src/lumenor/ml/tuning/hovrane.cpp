// Grid search: every combination of candidate values (or the first ones, up to a cap), each
// evaluated by the caller's objective, every evaluation kept, the best parameters returned.
#include "lumenor/kit/kit.hpp"

#include "trial_search.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml::tuning {

namespace {

void grid_init(nb::handle self, kit::Dict<"param_grid"> param_grid,
               kit::Str<"scoring", "min"_fs> scoring, kit::Bool<"verbose", true> verbose) {
    check_scoring(scoring.object);
    LUMENOR_SET(self, "param_grid", param_grid.object);
    LUMENOR_SET(self, "scoring", scoring.object);
    LUMENOR_SET(self, "verbose", nb::bool_(verbose.value));
    LUMENOR_SET(self, "results", nb::list());
    LUMENOR_SET(self, "best_params", nb::none());
    LUMENOR_SET(self, "best_score", nb::none());
    nb::object count = nb::int_(1);
    nb::dict grid = param_grid.get();
    for (auto &[key, held] : kit::dict_items(grid)) {  // the length query may run Python code
        nb::object n = nb::int_(kit::py_len(held));
        count = nb::steal(kit::check(PyNumber_Multiply(count.ptr(), n.ptr())));
    }
    LUMENOR_SET(self, "n_combinations", count);
    kit::logger().info("GridSearch initialized: {} parameters, {} combinations",
                       nb::int_(nb::len(grid)), count);
}

/// The grid as the search reads it when it starts: names and candidate tuples, in order.
struct Grid {
    std::vector<nb::object> names;
    std::vector<nb::object> values;  ///< tuples
};

Grid read_grid(nb::handle grid_object) {
    Grid g;
    nb::object items = nb::steal(kit::check(PyMapping_Items(grid_object.ptr())));
    nb::object it = nb::steal(kit::check(PyObject_GetIter(items.ptr())));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object pair = nb::steal(kit::check(PySequence_Tuple(item.ptr())));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2)
            kit::raise_value_error("the grid's items are not (name, values) pairs");
        g.names.push_back(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)));
        g.values.push_back(
            nb::steal(kit::check(PySequence_Tuple(PyTuple_GET_ITEM(pair.ptr(), 1)))));
    }
    if (PyErr_Occurred())
        kit::raise_current();
    return g;
}

nb::tuple grid_search(nb::handle self, kit::Any<"objective_fn"> objective_fn,
                      kit::Int<"n_trials", kit::none> n_trials) {
    auto &log = kit::logger();
    const bool verbose = kit::truthy(LUMENOR_GET(self, "verbose"));
    nb::object n_combinations = LUMENOR_GET(self, "n_combinations");
    if (verbose)
        log.info("Starting grid search over {} combinations", n_combinations);
    Grid grid = read_grid(LUMENOR_GET(self, "param_grid"));
    const bool minimize = scoring_is_min(self);
    Best best(minimize);
    LUMENOR_SET(self, "best_score", best.score());
    nb::object results = LUMENOR_GET(self, "results");
    int64_t cap = 0;  // 0: every combination
    if (!n_trials.is_none())
        cap = n_trials.clamped();

    const size_t n = grid.names.size();
    bool any_empty = false;
    for (const nb::object &v : grid.values)
        any_empty |= PyTuple_GET_SIZE(v.ptr()) == 0;

    if (!any_empty) {
        // The next combination's dictionary is a copy of `current`, whose values follow the
        // odometer: only the digits that moved are written.
        nb::object current = nb::steal(kit::check(PyDict_New()));
        for (size_t i = 0; i < n; ++i)
            kit::check(PyDict_SetItem(current.ptr(), grid.names[i].ptr(),
                                      PyTuple_GET_ITEM(grid.values[i].ptr(), 0)));
        std::vector<Py_ssize_t> digit(n, 0);
        PyObject *objective = objective_fn.object.ptr();
        int64_t trial_count = 0;
        kit::SignalCheck signals(1);  // a native objective runs no Python loop that hears Ctrl-C
        for (;;) {
            signals.step();
            nb::object params = nb::steal(kit::check(PyDict_Copy(current.ptr())));
            bool stop = false;
            nb::object failure = evaluate_trial(objective, params, [&](nb::handle score) {
                // Compared before the entry is made: a score that cannot be compared
                // leaves no entry and does not count. Once the entry is made the
                // evaluation counts, so a progress line that cannot be written (a score
                // without a six-decimal form) is logged as an error but changes neither
                // the entry, the best nor the trial numbers.
                const bool better = best.improves(score);
                nb::object trial = nb::int_(trial_count);
                append_to(results, entry(params, score, trial));
                ++trial_count;
                stop = cap != 0 && trial_count >= cap;
                if (better)
                    take_best(self, best, score, params, verbose, trial, n_combinations);
            });
            if (failure.is_valid())
                log.error("Error evaluating params {}: {}", params, error_text(failure));
            if (stop)
                break;

            // Odometer step: the last parameter moves fastest.
            bool wrapped = true;
            for (size_t i = n; i-- > 0;) {
                PyObject *candidates = grid.values[i].ptr();
                const bool moved = ++digit[i] < PyTuple_GET_SIZE(candidates);
                if (!moved)
                    digit[i] = 0;
                kit::check(PyDict_SetItem(current.ptr(), grid.names[i].ptr(),
                                          PyTuple_GET_ITEM(candidates, digit[i])));
                if (moved) {
                    wrapped = false;
                    break;
                }
            }
            if (wrapped)
                break;
        }
    }

    return search_outcome(self, best, verbose, "Grid search");
}

}  // namespace

}  // namespace lumenor::ml::tuning

using namespace lumenor::ml::tuning;

LUMENOR_MODULE(m) {
    m.doc() = "Grid search over the Cartesian product of candidate hyperparameter values.";
    def_result_accessors(
        kit::ClassBuilder(m, "GridSearch")
            .doc("Evaluates an objective on every combination of candidate values (the first "
                 "parameter "
                 "varies slowest), keeps every evaluation in `results` and returns the best "
                 "parameters "
                 "and score. `scoring` is \"min\" or \"max\".")
            .def("__init__", &grid_init)
            .def(
                "search", &grid_search, kit::plain,
                "Walks the grid (at most `n_trials` successful evaluations; None or 0 for all) and "
                "returns (best_params, best_score)."),
        "The `k` best trial results, best first (ties in evaluation order).")
        .finish();
}
