// The Optuna tuner: a settings record, the study it creates (sampler and pruner chosen by
// name, in memory or in an RDB storage), optimisation runs, result queries and three plots.
// optuna is imported when a tuner is built, so the module loads without it.
#include "lumenor/kit/kit.hpp"

#include <string>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml::tuning {

namespace {

// Assigned during module initialisation; `tuner_init` calls its type without arguments to get
// default settings.
kit::Record optuna_config;

// Tells whether a value can act as a real number. Python's bool passes as a subclass of int, and
// numpy scalars pass through their conversion slots, while a str such as "10" has none of the
// three slots and fails.
bool is_real_number(PyObject *o) {
    if (PyLong_Check(o) || PyFloat_Check(o))
        return true;
    // Complex is refused before the slots are looked at, because a complex subclass that defines
    // `__float__` would otherwise pass.
    if (PyComplex_Check(o))
        return false;
    // The slot table is null for types without number methods, hence the test before its members
    // are read.
    PyNumberMethods *number = Py_TYPE(o)->tp_as_number;
    return number && (number->nb_index || number->nb_int || number->nb_float);
}

/// An integer setting read from the record: None, or a number truncated to an int.
nb::object record_integer(nb::handle value, const char *name) {
    if (value.is_none())
        return nb::borrow(value);
    // Tested ahead of the conversion, so a value of the wrong kind gets a TypeError that names its
    // type.
    if (!is_real_number(value.ptr()))
        kit::raise_type_error("Expected int, got " + kit::py_type_name(value));
    return kit::convert::integer(value, name);
}

/// `cls(**mapping)`, with the interpreter's error for something that is not a mapping.
nb::object call_with_mapping(nb::handle cls, nb::handle mapping) {
    nb::object d;
    // A dict, subclasses included, is used as it is; another object with `keys` is first merged
    // into a new dict. None is refused like any other non-mapping, so the settings need an empty
    // dict to mean no arguments.
    if (PyDict_Check(mapping.ptr())) {
        d = nb::borrow(mapping);
    } else if (!mapping.is_none() && kit::has_attr(mapping, "keys")) {
        d = nb::steal(kit::check(PyDict_New()));
        kit::check(PyDict_Merge(d.ptr(), mapping.ptr(), 1));
    } else {
        kit::raise_type_error("argument after ** must be a mapping, not " +
                              kit::py_type_name(mapping));
    }
    nb::object empty = nb::steal(kit::check(PyDict_New()));
    return kit::call_with_keywords(cls, empty, d);
}

// Compares with Python's `==`, so case matters ("tpe" is not "TPE") and None simply fails to
// match. An error raised by the comparison is passed on.
bool is(nb::handle name, const char *text) {
    nb::object t = nb::str(text);
    return kit::check(PyObject_RichCompareBool(name.ptr(), t.ptr(), Py_EQ)) == 1;
}

// Reads the settings at the time of the call, so a changed `config` takes effect at the next study
// creation. The keyword settings reach only a sampler that was recognised.
nb::object create_sampler(nb::handle self) {
    nb::object config = LUMENOR_GET(self, "config");
    nb::object name = LUMENOR_GET(config, "sampler");
    nb::object kwargs = LUMENOR_GET(config, "sampler_kwargs");
    nb::object samplers = LUMENOR_GET(LUMENOR_GET(self, "optuna"), "samplers");
    for (const char *known : {"TPE", "CMA-ES", "Grid", "Random"}) {
        if (!is(name, known))
            continue;
        // The first letter is enough because the four names start differently: "CMA-ES" gives 'C'
        // and so `CmaEsSampler`. A new name sharing a letter, or starting with another one, needs
        // a fuller test here, since the last branch takes whatever is left.
        const char *cls = known[0] == 'T'   ? "TPESampler"
                          : known[0] == 'C' ? "CmaEsSampler"
                          : known[0] == 'G' ? "GridSampler"
                                            : "RandomSampler";
        // The settings must supply whatever the class demands: `GridSampler`, for one, cannot be
        // built without a `search_space`.
        return call_with_mapping(samplers.attr(cls), kwargs);
    }
    kit::logger().warning("Unknown sampler '{}', using TPE", name);
    // The fallback is built without `sampler_kwargs`, which were meant for a different sampler and
    // could be rejected by this one.
    return samplers.attr("TPESampler")();
}

// Works like `create_sampler`, except that the setting is the Optuna class name itself, so the
// matched text serves directly as the attribute to look up.
nb::object create_pruner(nb::handle self) {
    nb::object config = LUMENOR_GET(self, "config");
    nb::object name = LUMENOR_GET(config, "pruner");
    nb::object kwargs = LUMENOR_GET(config, "pruner_kwargs");
    nb::object pruners = LUMENOR_GET(LUMENOR_GET(self, "optuna"), "pruners");
    for (const char *known :
         {"MedianPruner", "PercentilePruner", "SuccessiveHalvingPruner", "HyperbandPruner"})
        if (is(name, known))
            return call_with_mapping(pruners.attr(known), kwargs);
    // Handled apart from the list because this pruner takes no arguments; `pruner_kwargs` is
    // ignored here.
    if (is(name, "NopPruner"))
        return pruners.attr("NopPruner")();
    kit::logger().warning("Unknown pruner '{}', using MedianPruner", name);
    return pruners.attr("MedianPruner")();
}

// Builds the sampler and pruner, then the study, and delivers the result through `self.study`; the
// return value is None in every case. Without optuna it leaves the attributes untouched.
nb::object create_study(nb::handle self) {
    if (!kit::truthy(LUMENOR_GET(self, "optuna_available")))
        return nb::none();
    try {
        // Called through the object, as is the pruner's method, so a subclass can replace either
        // one. Both calls sit inside the try block, so their failures are logged as failures to
        // create the study.
        nb::object sampler = nb::steal(
            kit::check(PyObject_CallMethodNoArgs(self.ptr(), LUMENOR_INTERN("_create_sampler"))));
        nb::object pruner = nb::steal(
            kit::check(PyObject_CallMethodNoArgs(self.ptr(), LUMENOR_INTERN("_create_pruner"))));
        nb::object config = LUMENOR_GET(self, "config");
        // With a storage that already holds a study of this name, `load_if_exists` decides between
        // continuing it and an error from Optuna. A storage of None keeps the study in memory,
        // where it ends with the process.
        nb::object study =
            LUMENOR_GET(self, "optuna")
                .attr("create_study")("study_name"_a = LUMENOR_GET(config, "study_name"),
                                      "direction"_a = LUMENOR_GET(config, "direction"),
                                      "sampler"_a = sampler, "pruner"_a = pruner,
                                      "storage"_a = LUMENOR_GET(config, "storage"),
                                      "load_if_exists"_a = LUMENOR_GET(config, "load_if_exists"));
        // Reached only when Optuna has returned a study, so a failed creation leaves the previous
        // value in place.
        LUMENOR_SET(self, "study", study);
        kit::logger().info("Created Optuna study: {}", LUMENOR_GET(config, "study_name"));
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().error("Failed to create study: {}", kit::exception_text(e));
        // Rethrown after logging, so a bad storage or sampler argument makes the tuner's
        // constructor fail too.
        throw;
    }
    return nb::none();
}

void tuner_init(nb::handle self, kit::Any<"config", kit::none> config) {
    // A missing or falsy config is replaced by a new default record; anything else is kept without
    // a check of its type.
    nb::object cfg =
        kit::truthy(config.object) ? config.object : nb::object(optuna_config.type()());
    LUMENOR_SET(self, "config", cfg);
    nb::object package;
    try {
        package = nb::module_::import_("optuna");
    } catch (nb::python_error &e) {
        // Only an import failure counts as optuna being absent. Any other exception raised while
        // the package loads is passed on.
        if (!e.matches(PyExc_ImportError))
            throw;
        kit::logger().warning("Optuna not available. Install with: pip install optuna\n"
                              "Tuner will not function without Optuna.");
        // All three attributes are set on this path as well, because `has_study`, the result
        // queries and `__repr__` read them without testing that they exist.
        LUMENOR_SET(self, "optuna", nb::none());
        LUMENOR_SET(self, "optuna_available", nb::bool_(false));
        LUMENOR_SET(self, "study", nb::none());
        return;
    }
    LUMENOR_SET(self, "optuna", package);
    LUMENOR_SET(self, "optuna_available", nb::bool_(true));
    nb::object logging = package.attr("logging");
    // This setting belongs to the optuna package, so it quiets Optuna's info messages for the
    // whole process, not just for this tuner.
    logging.attr("set_verbosity")(logging.attr("WARNING"));
    // Set before the call below so that the attribute exists even if an overriding `_create_study`
    // never assigns it.
    LUMENOR_SET(self, "study", nb::none());
    // The result is held only to release its reference. An override must store its study in
    // `self.study`, since what it returns is ignored.
    nb::object r = nb::steal(
        kit::check(PyObject_CallMethodNoArgs(self.ptr(), LUMENOR_INTERN("_create_study"))));
    kit::logger().info("OptunaTuner initialized: study='{}', direction={}",
                       LUMENOR_GET(cfg, "study_name"), LUMENOR_GET(cfg, "direction"));
}

// Guards `optimize` and `plot`. The result queries look at `study` alone, which is None whenever
// the constructor found no optuna.
bool has_study(nb::handle self) {
    return kit::truthy(LUMENOR_GET(self, "optuna_available")) &&
           !LUMENOR_GET(self, "study").is_none();
}

// Arguments given here take precedence over the settings, and the chosen values go to
// `study.optimize`. A missing study is logged and gives an empty dict, whereas a failing run is
// logged and rethrown.
nb::object optimize(nb::handle self, kit::Any<"objective"> objective,
                    kit::Int<"n_trials", kit::none> n_trials,
                    kit::Int<"timeout", kit::none> timeout,
                    kit::List<"callbacks", kit::none> callbacks) {
    auto &log = kit::logger();
    if (!has_study(self)) {
        log.error("Optuna not available or study not created");
        return nb::dict();
    }
    nb::object config = LUMENOR_GET(self, "config");
    // The test is for truth, not for None, so 0 also falls back to the settings: `n_trials=0` with
    // the default record runs 100 trials. The setting is checked here because the record may hold
    // any value.
    nb::object count = kit::truthy(n_trials.object)
                           ? n_trials.object
                           : record_integer(LUMENOR_GET(config, "n_trials"), "n_trials");
    // A timeout of 0 likewise means the one in the settings, whose default None sets no time
    // limit. If count and limit both end up None, Optuna keeps running until it is stopped.
    nb::object limit = kit::truthy(timeout.object)
                           ? timeout.object
                           : record_integer(LUMENOR_GET(config, "timeout"), "timeout");
    nb::object n_jobs = LUMENOR_GET(config, "n_jobs");
    log.info("Starting optimization: n_trials={}, timeout={}, n_jobs={}", count, limit, n_jobs);
    nb::object study = LUMENOR_GET(self, "study");
    try {
        // No `catch` argument is passed, so an exception from the objective ends the run, unless
        // it is Optuna's own signal for a pruned trial.
        study.attr("optimize")(objective.object, "n_trials"_a = count, "timeout"_a = limit,
                               "n_jobs"_a = n_jobs, "callbacks"_a = callbacks.object,
                               "show_progress_bar"_a = true);
        // Optuna raises when no trial has completed, for example when all were pruned. That error
        // takes the same logged and rethrown path as a failed run.
        nb::object best = LUMENOR_GET(study, "best_trial");
        nb::object params = LUMENOR_GET(best, "params");
        nb::object value = LUMENOR_GET(best, "value");
        log.info("Optimization complete. Best value: {:.6f}, Best params: {}", value, params);
        return params;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        log.error("Error during optimization: {}", kit::exception_text(e));
        throw;
    }
}

// Gives None without a study, but with a study that has no completed trial Optuna's own error
// comes through. An exact float is returned unchanged; other real numbers are converted, so 3
// becomes 3.0.
nb::object best_value(nb::handle self) {
    nb::object study = LUMENOR_GET(self, "study");
    if (study.is_none())
        return nb::none();
    nb::object value = LUMENOR_GET(study, "best_value");
    if (PyFloat_CheckExact(value.ptr()))
        return value;
    if (!is_real_number(value.ptr()))
        kit::raise_type_error("Expected float, got " + kit::py_type_name(value));
    return nb::steal(kit::check(PyNumber_Float(value.ptr())));
}

/// The three plots: one procedure, three functions of optuna.visualization.
struct Plot {
    // `function` is looked up by name in the visualization module. The other two are message
    // prefixes, completed by the path or by the error text, which is why the constants end in a
    // space.
    const char *function, *saved, *failed;
};
constexpr Plot history{"plot_optimization_history", "Saved optimization history to ",
                       "Error plotting optimization history: "};
constexpr Plot importances{"plot_param_importances", "Saved parameter importances to ",
                           "Error plotting parameter importances: "};
constexpr Plot parallel{"plot_parallel_coordinate", "Saved parallel coordinate plot to ",
                        "Error plotting parallel coordinate: "};

// Draws one figure and either writes it or shows it. Ordinary errors are logged and swallowed,
// unlike in `optimize`, so a caller cannot tell from the return that no plot was made.
void plot(nb::handle self, const Plot &p, nb::handle save_path) {
    auto &log = kit::logger();
    if (!has_study(self)) {
        log.warning("Cannot plot: Optuna not available or no study");
        return;
    }
    try {
        // Imported on use and inside the try block, so a plotting dependency that cannot be
        // imported costs a log message and not the whole tuner.
        nb::object vis = nb::steal(kit::check(PyImport_ImportModule("optuna.visualization")));
        nb::object figure = vis.attr(p.function)(LUMENOR_GET(self, "study"));
        // The length macro does no type check, so the path must be None or a str; the bound
        // methods declare theirs as `kit::Str`. An empty path shows the figure, just as None does.
        if (!save_path.is_none() && PyUnicode_GET_LENGTH(save_path.ptr()) > 0) {
            // Static export is done by plotly, which needs an image engine installed and takes the
            // format from the file's extension.
            figure.attr("write_image")(save_path);
            log.log(kit::Logger::info_level, p.saved + kit::str(save_path));
        } else {
            figure.attr("show")();
        }
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        log.log(kit::Logger::error_level, p.failed + kit::exception_text(e));
    }
}

// The name comes from the settings and not from the study, so it is available without one. The
// count is of trials in any state, failed and pruned ones included.
std::string tuner_repr(nb::handle self) {
    std::string name = kit::str(LUMENOR_GET(LUMENOR_GET(self, "config"), "study_name"));
    nb::object study = LUMENOR_GET(self, "study");
    if (kit::truthy(study))
        return "OptunaTuner(study='" + name +
               "', n_trials=" + std::to_string(nb::len(LUMENOR_GET(study, "trials"))) + ")";
    return "OptunaTuner(study='" + name + "', not initialized)";
}

}  // namespace

}  // namespace lumenor::ml::tuning

using namespace lumenor::ml::tuning;

LUMENOR_MODULE(m) {
    m.doc() = "Hyperparameter search as an Optuna study: settings, study creation, runs, results "
              "and plots.";
    nb::handle builtins_str = kit::import_cached("builtins", "str");
    nb::handle builtins_int = kit::import_cached("builtins", "int");
    nb::handle builtins_bool = kit::import_cached("builtins", "bool");
    nb::handle optional = kit::import_cached("typing", "Optional");
    // These typing objects are passed as the fields' annotations below.
    nb::object optional_int = optional[builtins_int];
    nb::object optional_str = optional[builtins_str];
    nb::object kwargs_type = kit::import_cached(
        "typing", "Dict")[nb::make_tuple(builtins_str, kit::import_cached("typing", "Any"))];
    using kit::Default;
    using kit::Kind;
    // The record is finished before the tuner class is registered, as `tuner_init` needs it for
    // its defaults. The field names must match those read by `create_sampler`, `create_pruner`,
    // `create_study` and `optimize`, which look them up by name.
    optuna_config =
        kit::RecordBuilder(m, "OptunaConfig")
            .doc("Settings of an Optuna study and of its optimisation runs.")
            .field("study_name", Kind::any, Default::value, nb::str("quantum_ml_study"),
                   builtins_str)
            .field("direction", Kind::any, Default::value, nb::str("minimize"), builtins_str)
            .field("n_trials", Kind::any, Default::value, nb::int_(100), builtins_int)
            .field("timeout", Kind::any, Default::none, nb::handle(), optional_int)
            .field("n_jobs", Kind::any, Default::value, nb::int_(1), builtins_int)
            .field("sampler", Kind::any, Default::value, nb::str("TPE"), builtins_str)
            .field("pruner", Kind::any, Default::value, nb::str("MedianPruner"), builtins_str)
            .field("load_if_exists", Kind::any, Default::value, nb::bool_(false), builtins_bool)
            .field("storage", Kind::any, Default::none, nb::handle(), optional_str)
            .field("sampler_kwargs", Kind::any, Default::new_dict, nb::handle(), kwargs_type)
            .field("pruner_kwargs", Kind::any, Default::new_dict, nb::handle(), kwargs_type)
            .finish();

    // The three underscored methods are part of the construction path: `tuner_init` calls
    // `_create_study` by name, and that calls the other two. Renaming one here means changing the
    // interned name at its call.
    kit::ClassBuilder(m, "OptunaTuner")
        .doc(
            "Runs an Optuna study over an objective that draws its parameters from Optuna's trial. "
            "Without optuna the tuner constructs, warns once and does nothing.")
        .def("__init__", &tuner_init)
        .def(
            "_create_study", [](nb::handle self) { return create_study(self); }, kit::plain,
            "Creates (or loads) the study from the settings; logs and re-raises a failure.")
        .def(
            "_create_sampler", [](nb::handle self) { return create_sampler(self); }, kit::plain,
            "The sampler named by the settings (TPE for an unknown name).")
        .def(
            "_create_pruner", [](nb::handle self) { return create_pruner(self); }, kit::plain,
            "The pruner named by the settings (MedianPruner for an unknown name).")
        .def("optimize", &optimize, kit::plain,
             "Runs the study and returns the best trial's parameters ({} without a study).")
        .def(
            "get_best_params",
            [](nb::handle self) -> nb::object {
                // Only the absence of a study gives the empty dict. A study without a completed
                // trial raises Optuna's error instead, and the same holds for the best trial.
                nb::object study = LUMENOR_GET(self, "study");
                return study.is_none() ? nb::object(nb::dict()) : LUMENOR_GET(study, "best_params");
            },
            kit::plain, "The study's best parameters ({} without a study).")
        .def(
            "get_best_value", [](nb::handle self) { return best_value(self); }, kit::plain,
            "The study's best value as a float, or None.")
        .def(
            "get_best_trial",
            [](nb::handle self) -> nb::object {
                nb::object study = LUMENOR_GET(self, "study");
                return study.is_none() ? nb::none() : LUMENOR_GET(study, "best_trial");
            },
            kit::plain, "The study's best trial, or None.")
        .def(
            "get_trials",
            [](nb::handle self) -> nb::object {
                // Read from the study on each call, so trials added since the last call are
                // included.
                nb::object study = LUMENOR_GET(self, "study");
                return study.is_none() ? nb::object(nb::list()) : LUMENOR_GET(study, "trials");
            },
            kit::plain, "Every trial of the study, in any state.")
        .def(
            "get_trials_dataframe",
            [](nb::handle self) -> nb::object {
                nb::object study = LUMENOR_GET(self, "study");
                // Optuna builds the frame with pandas, which must be installed for this call.
                return study.is_none() ? nb::none() : study.attr("trials_dataframe")();
            },
            kit::plain, "Optuna's data frame of the trials, or None.")
        .def(
            "plot_optimization_history",
            [](nb::handle self, kit::Str<"save_path", kit::none> path) {
                // The three plot methods differ only in the `Plot` constant they pass; a path left
                // out arrives as None and shows the figure.
                plot(self, history, path.object);
            },
            kit::plain, "Writes the optimisation history to `save_path`, or shows it.")
        .def(
            "plot_param_importances",
            [](nb::handle self, kit::Str<"save_path", kit::none> path) {
                plot(self, importances, path.object);
            },
            kit::plain, "Writes the parameter importances to `save_path`, or shows them.")
        .def(
            "plot_parallel_coordinate",
            [](nb::handle self, kit::Str<"save_path", kit::none> path) {
                plot(self, parallel, path.object);
            },
            kit::plain, "Writes the parallel coordinate plot to `save_path`, or shows it.")
        .def("__repr__", [](nb::handle self) { return tuner_repr(self); })
        .finish();
}
