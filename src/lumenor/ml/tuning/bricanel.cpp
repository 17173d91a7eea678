// Random search: a fixed number of configurations drawn from per-parameter distributions with
// the object's own seeded numpy RandomState, each evaluated by the caller's objective.
#include "lumenor/kit/kit.hpp"

#include "trial_search.hpp"

#include <cstdint>
#include <string>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml::tuning {

namespace {

/// The class's own `_sample_params` and `_sample_parameter`: a search draws natively while
/// the object still uses them, and through the object once a subclass or the instance
/// replaces either.
kit::OwnMethod own_sample_params;
// Both objects are assigned at the end of module initialisation, once the class exists. They are
// consulted at different moments: `_sample_params` once for a whole search, `_sample_parameter`
// once for each dictionary drawn.
kit::OwnMethod own_sample_parameter;

// The scoring check comes first, so if it throws the object has received none of its attributes.
void random_init(nb::handle self, kit::Dict<"param_distributions"> dists,
                 kit::Str<"scoring", "min"_fs> scoring,
                 kit::Int<"random_seed", kit::none> random_seed,
                 kit::Bool<"verbose", true> verbose) {
    check_scoring(scoring.object);
    LUMENOR_SET(self, "param_distributions", dists.object);
    LUMENOR_SET(self, "scoring", scoring.object);
    LUMENOR_SET(self, "verbose", nb::bool_(verbose.value));
    // The generator is created once, here, and a search does not reseed it: a second search on the
    // same object continues the stream instead of repeating the first one's draws. A seed of None
    // makes numpy seed itself unpredictably, so such runs are not repeatable.
    LUMENOR_SET(self, "rng", kit::import_cached("numpy.random", "RandomState")(random_seed.object));
    // `random_search` picks this list up and appends to it without emptying it first, so entries
    // of successive searches follow one another, each search numbering its trials from 0 again.
    LUMENOR_SET(self, "results", nb::list());
    LUMENOR_SET(self, "best_params", nb::none());
    LUMENOR_SET(self, "best_score", nb::none());
    kit::logger().info("RandomSearch initialized: {} parameters, seed={}",
                       nb::int_(nb::len(dists.get())), random_seed.object);
}

/// `rng.<method>(a, b)` on the object's generator as it is now.
nb::object draw(nb::handle self, PyObject *method, PyObject *a, PyObject *b) {
    // The strong reference keeps the generator alive during the call, even if the attribute is
    // replaced meanwhile.
    nb::object rng = LUMENOR_GET(self, "rng");
    PyObject *args[3] = {rng.ptr(), a, b};
    // The count includes the receiver in args[0]: 3 for `uniform(a, b)`, 2 for `choice(a)` when
    // `b` is null. The offset flag lets the callee overwrite args[0] for a moment, which the local
    // array allows.
    const size_t nargs = (b ? 3 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return nb::steal(kit::check(PyObject_VectorcallMethod(method, args, nargs, nullptr)));
}

/// `type_name == text`, with `text` an interned string (str against str compares directly).
bool named(PyObject *type_name, PyObject *text) {
    if (type_name == text)
        return true;
    if (PyUnicode_CheckExact(type_name))
        return PyUnicode_Compare(type_name, text) == 0;
    // Anything but an exact str goes through Python's `==`, so a str subclass can still match.
    // That comparison may run Python code and raise.
    return kit::check(PyObject_RichCompareBool(type_name, text, Py_EQ)) == 1;
}

/// The arguments after the type name, refused with a ValueError when too few are given.
void need_arguments(PyObject *distribution, PyObject *type_name, Py_ssize_t wanted) {
    // The type name itself is not counted: `("uniform", 0)` gives 1 where 2 are wanted and is
    // refused. Surplus items pass this test and are never read.
    const Py_ssize_t given = PyTuple_GET_SIZE(distribution) - 1;
    if (given < wanted)
        kit::raise_value_error("Distribution '" + kit::str(type_name) + "' takes " +
                               std::to_string(wanted) + (wanted == 1 ? " argument" : " arguments") +
                               ", got " + std::to_string(given));
}

// Tests the type name against each known distribution in turn and draws from the object's
// generator. The items are borrowed references, kept alive by the tuple, which the caller must
// hold for the whole call.
nb::object sample_parameter(nb::handle self, nb::handle distribution) {
    PyObject *d = distribution.ptr();
    // Only an exact tuple is accepted, so a list or a named tuple is refused. The unchecked
    // PyTuple macros below depend on this and on the size tests, because they verify neither type
    // nor bounds.
    if (!PyTuple_CheckExact(d))
        kit::raise_argument_type("distribution", "tuple", distribution);
    if (PyTuple_GET_SIZE(d) == 0)
        kit::raise_value_error("Distribution tuple is empty: it starts with the distribution type");
    PyObject *type_name = PyTuple_GET_ITEM(d, 0);
    auto arg = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(d, i); };
    if (named(type_name, LUMENOR_INTERN("uniform"))) {
        need_arguments(d, type_name, 2);
        return draw(self, LUMENOR_INTERN("uniform"), arg(1), arg(2));
    }
    if (named(type_name, LUMENOR_INTERN("log_uniform"))) {
        need_arguments(d, type_name, 2);
        nb::handle log = kit::import_cached("numpy", "log");
        // The draw is uniform between the logarithms and is then exponentiated, so every factor of
        // ten is equally likely. For bounds 0.0001 and 0.01 the logs are about -9.21 and -4.61,
        // and a draw of -6.91 comes back as about 0.001. Both bounds must be positive.
        nb::object low = log(nb::handle(arg(1))), high = log(nb::handle(arg(2)));
        nb::object u = draw(self, LUMENOR_INTERN("uniform"), low.ptr(), high.ptr());
        return kit::import_cached("numpy", "exp")(u);
    }
    if (named(type_name, LUMENOR_INTERN("int_uniform"))) {
        need_arguments(d, type_name, 2);
        nb::object one = nb::int_(1);
        // `randint` excludes its upper bound, so one is added to make the given one reachable:
        // `("int_uniform", 1, 6)` becomes `randint(1, 7)` and yields 1 to 6.
        nb::object top = nb::steal(kit::check(PyNumber_Add(arg(2), one.ptr())));
        return draw(self, LUMENOR_INTERN("randint"), arg(1), top.ptr());
    }
    if (named(type_name, LUMENOR_INTERN("normal"))) {
        need_arguments(d, type_name, 2);
        return draw(self, LUMENOR_INTERN("normal"), arg(1), arg(2));
    }
    if (named(type_name, LUMENOR_INTERN("choice"))) {
        need_arguments(d, type_name, 1);
        // The null last argument leaves a single positional argument, so the candidates are
        // equally likely. numpy turns them into an array first, so a mixed list such as `[1, "a"]`
        // yields strings.
        return draw(self, LUMENOR_INTERN("choice"), arg(1), nullptr);
    }
    kit::raise_value_error("Unknown distribution type: " + kit::str(type_name));
}

// Draws follow the mapping's order and share one generator, so reordering the parameters changes
// their values even with the same seed.
nb::object sample_params(nb::handle self) {
    const bool native = own_sample_parameter.is_own(self);
    nb::object dists = LUMENOR_GET(self, "param_distributions");
    nb::object params = nb::steal(kit::check(PyDict_New()));
    // Strong pairs: a sampler, a draw or a name's hash runs Python code that may change the
    // mapping (or the list its items() returned).
    for (auto &[name, dist] : kit::dict_items(dists)) {
        nb::object value = native
                               ? sample_parameter(self, dist)
                               : nb::steal(kit::check(PyObject_CallMethodOneArg(
                                     self.ptr(), LUMENOR_INTERN("_sample_parameter"), dist.ptr())));
        kit::check(PyDict_SetItem(params.ptr(), name.ptr(), value.ptr()));
    }
    return params;
}

nb::tuple random_search(nb::handle self, kit::Any<"objective_fn"> objective_fn,
                        kit::Int<"n_trials", 100> n_trials) {
    auto &log = kit::logger();
    const bool verbose = kit::truthy(LUMENOR_GET(self, "verbose"));
    if (verbose)
        log.info("Starting random search with {} trials", n_trials.object);
    const bool minimize = scoring_is_min(self);
    Best best(minimize);
    LUMENOR_SET(self, "best_score", best.score());
    nb::object results = LUMENOR_GET(self, "results");
    // A count of 0 or below skips the loop, and the search goes straight to its outcome.
    const int64_t count = n_trials.clamped();
    const bool native = own_sample_params.is_own(self);
    PyObject *objective = objective_fn.object.ptr();

    kit::SignalCheck signals(1);  // a native objective runs no Python loop that hears Ctrl-C
    for (int64_t trial_index = 0; trial_index < count; ++trial_index) {
        signals.step();
        // Sampling happens outside `evaluate_trial`, so an invalid distribution ends the search
        // with its exception instead of being logged as a failed trial.
        nb::object params = native ? sample_params(self)
                                   : nb::steal(kit::check(PyObject_CallMethodNoArgs(
                                         self.ptr(), LUMENOR_INTERN("_sample_params"))));
        // The number comes from the loop, not from the entries made, so a failed trial uses its
        // number up: if trial 1 of 3 fails before its entry is made, the results carry 0 and 2.
        nb::object trial = nb::int_(trial_index);
        nb::object failure = evaluate_trial(objective, params, [&](nb::handle score) {
            // Compared before the entry is made: a score that cannot be compared leaves no
            // entry. The progress line is written (and can fail) after the bookkeeping.
            const bool better = best.improves(score);
            append_to(results, entry(params, score, trial));
            if (better)
                take_best(self, best, score, params, verbose, trial, n_trials.object);
        });
        // A returned failure is only logged, and the loop goes on with the next configuration.
        if (failure.is_valid())
            log.error("Error in trial {} with params {}: {}", trial, params, error_text(failure));
    }

    return search_outcome(self, best, verbose, "Random search");
}

}  // namespace

}  // namespace lumenor::ml::tuning

using namespace lumenor::ml::tuning;

LUMENOR_MODULE(m) {
    m.doc() =
        "Random search over per-parameter distributions, drawn with a seeded numpy RandomState.";
    nb::object cls =
        def_result_accessors(
            kit::ClassBuilder(m, "RandomSearch")
                .doc("Evaluates an objective on `n_trials` configurations drawn from the "
                     "distributions "
                     "(\"uniform\", \"log_uniform\", \"int_uniform\", \"normal\", \"choice\"), "
                     "keeps every "
                     "evaluation in `results` and returns the best parameters and score.")
                .def("__init__", &random_init)
                .def("search", &random_search, kit::plain,
                     "Runs `n_trials` trials (failed ones included) and returns (best_params, "
                     "best_score).")
                .def(
                    "_sample_parameter",
                    [](nb::handle self, kit::Any<"distribution"> d) {
                        // Goes directly to the native draw without asking whether the method was
                        // replaced, so an override can call the base method without being called
                        // back.
                        return sample_parameter(self, d.object);
                    },
                    kit::plain, "One value drawn from a distribution tuple.")
                .def(
                    "_sample_params", [](nb::handle self) { return sample_params(self); },
                    kit::plain, "A new dictionary with one drawn value per parameter."),
            "The `k` best trial results, best first (ties in trial order).")
            .finish();
    // This must follow `finish()`, since the methods are looked up on the completed class.
    own_sample_params = kit::OwnMethod(cls, "_sample_params");
    own_sample_parameter = kit::OwnMethod(cls, "_sample_parameter");
}
