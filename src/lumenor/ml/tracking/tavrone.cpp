// Experiment tracking over MLflow: one tracker per experiment, runs with default and system
// tags, guarded logging of parameters, metrics, artifacts, models, figures and dictionaries,
// and a mock mode in which every operation does nothing when MLflow cannot be imported.
#include "lumenor/kit/kit.hpp"

#include "mlflow_uri.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml::tavrone {

namespace mlflow_uri = lumenor::ml::mlflow_uri;

kit::Record mlflow_config;

enum ConfigField {
    C_URI,
    C_EXPERIMENT,
    C_REGISTRY,
    C_ARTIFACTS,
    C_PREFIX,
    C_AUTO_MODELS,
    C_SYSTEM,
    C_TAGS
};

nb::object config_field(nb::handle tracker, size_t i) {
    return mlflow_config.get(LUMENOR_GET(tracker, "config"), i);
}

// ---------------------------------------------------------------------------------------------
// Messages: the password of a tracking or registry URI never reaches the log.

/// The masks of every URI of a configuration that may carry credentials.
mlflow_uri::Masks masks_of(nb::handle config) {
    mlflow_uri::Masks masks;
    for (size_t f : {C_URI, C_REGISTRY, C_ARTIFACTS}) {
        nb::object uri = nb::steal(PyObject_GetAttr(config.ptr(), mlflow_config.field_name(f)));
        if (!uri.is_valid()) {
            PyErr_Clear();
            continue;
        }
        mlflow_uri::add_masks(uri, masks);
    }
    return masks;
}

nb::object redact(nb::handle self, nb::object text) {
    nb::object config = nb::steal(PyObject_GetAttrString(self.ptr(), "config"));
    if (!config.is_valid()) {
        PyErr_Clear();
        return text;
    }
    return mlflow_uri::mask_text(std::move(text), masks_of(config));
}

PyObject *generated_repr = nullptr;  // the data class's own __repr__, kept for the process

/// The data class's own text form, of a copy whose URIs have their credentials masked.
nb::object config_repr(nb::handle self) {
    mlflow_uri::Masks masks = masks_of(self);
    if (masks.empty())
        return nb::handle(generated_repr)(self);
    nb::object copy = kit::import_cached("copy", "copy")(self);
    for (size_t f : {C_URI, C_REGISTRY, C_ARTIFACTS}) {
        PyObject *name = mlflow_config.field_name(f);
        nb::object value = nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
        nb::object masked = mlflow_uri::mask_text(value, masks);
        if (!masked.is(value))
            kit::check(PyObject_SetAttr(copy.ptr(), name, masked.ptr()));
    }
    return mlflow_uri::mask_text(nb::handle(generated_repr)(copy), masks);
}

template <typename... Args>
void say(nb::handle self, int level, const char *spec, Args &&...args) {
    kit::Logger &log = kit::logger();
    if (!log.enabled(level))
        return;
    nb::object text = nb::str(spec);
    if constexpr (sizeof...(Args) > 0)
        text = text.attr("format")(nb::cast(std::forward<Args>(args))...);
    log.log(level, nb::handle(redact(self, std::move(text))));
}

constexpr int DEBUG = kit::Logger::debug_level, INFO = kit::Logger::info_level,
              WARNING = kit::Logger::warning_level, ERROR = kit::Logger::error_level;

/// The text of an error, as `str(error)` gives it (kept a Python text: it may name a file
/// whose name is not valid UTF-8).
nb::object error_text(const nb::python_error &e) {
    nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
    if (!text.is_valid()) {
        PyErr_Clear();
        return nb::str("<unprintable exception>");
    }
    return text;
}

/// The guards of every run-level operation: MLflow present and a run open.
bool running(nb::handle self) {
    if (!kit::truthy(LUMENOR_GET(self, "mlflow_available")))
        return false;
    return !LUMENOR_GET(self, "active_run").is_none();
}

nb::object client(nb::handle self) { return LUMENOR_GET(self, "mlflow"); }

// ---------------------------------------------------------------------------------------------
// Construction, experiments and runs

nb::object get_or_create_experiment(nb::handle self) {
    if (!kit::truthy(LUMENOR_GET(self, "mlflow_available")))
        return nb::none();
    try {
        nb::object mlflow = client(self);
        nb::object name = config_field(self, C_EXPERIMENT);
        nb::object found = mlflow.attr("get_experiment_by_name")(name);
        if (found.is_none()) {
            nb::object id = mlflow.attr("create_experiment")(
                "name"_a = name, "artifact_location"_a = config_field(self, C_ARTIFACTS),
                "tags"_a = config_field(self, C_TAGS));
            nb::object created = mlflow.attr("get_experiment")(id);
            say(self, INFO, "Created new MLflow experiment: {}", name);
            return created;
        }
        say(self, INFO, "Using existing MLflow experiment: {}", name);
        return found;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        say(self, ERROR, "Failed to get/create experiment: {}", error_text(e));
        return nb::none();
    }
}

void tracker_init(nb::handle self, kit::Any<"config", kit::none> config) {
    nb::object cfg = kit::truthy(config.get()) ? config.object : nb::handle(mlflow_config.type())();
    LUMENOR_SET(self, "config", cfg);
    nb::object mlflow = nb::steal(PyImport_ImportModule("mlflow"));
    if (!mlflow.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            kit::raise_current();
        PyErr_Clear();
        for (const char *f : {"mlflow", "experiment", "active_run", "run_id"})
            kit::check(PyObject_SetAttrString(self.ptr(), f, Py_None));
        LUMENOR_SET(self, "mlflow_available", Py_False);
        say(self, WARNING,
            "MLflow not available. Install with: pip install mlflow\nTracker will run in mock "
            "mode.");
        return;
    }
    LUMENOR_SET(self, "mlflow", mlflow);
    LUMENOR_SET(self, "mlflow_available", Py_True);
    LUMENOR_SET(self, "experiment", nb::none());
    LUMENOR_SET(self, "active_run", nb::none());
    LUMENOR_SET(self, "run_id", nb::none());
    nb::object uri = config_field(self, C_URI);
    nb::object registry = config_field(self, C_REGISTRY);
    try {
        // MLflow gets the URIs without their user info and the credentials through its own
        // settings: it keeps its URIs in os.environ and prints them.
        mlflow_uri::Split tracking = mlflow_uri::split(uri);
        mlflow_uri::Split registry_split =
            kit::truthy(registry) ? mlflow_uri::split(registry) : mlflow_uri::Split{};
        if (tracking.has_credentials() && registry_split.has_credentials() &&
            !mlflow_uri::same_credentials(tracking, registry_split))
            kit::raise_value_error(
                "tracking_uri and registry_uri carry different credentials; MLflow takes one set "
                "(MLFLOW_TRACKING_USERNAME and MLFLOW_TRACKING_PASSWORD, or "
                "MLFLOW_TRACKING_TOKEN)");
        mlflow_uri::apply(tracking.has_credentials() || !registry_split.has_credentials()
                              ? tracking
                              : registry_split);
        mlflow.attr("set_tracking_uri")(tracking.uri);
        if (kit::truthy(registry))
            mlflow.attr("set_registry_uri")(registry_split.uri);
    } catch (nb::python_error &e) {
        mlflow_uri::scrub_error(e, masks_of(cfg));
        throw;
    }
    LUMENOR_SET(self, "experiment", get_or_create_experiment(self));
    say(self, INFO, "MLflow tracker initialized: experiment='{}', tracking_uri='{}'",
        config_field(self, C_EXPERIMENT), uri);
}

void log_system_info(nb::handle self);

nb::object start_run(nb::handle self, kit::Str<"run_name", kit::none> run_name,
                     kit::Dict<"tags", kit::none> tags, kit::Bool<"nested", false> nested) {
    if (!kit::truthy(LUMENOR_GET(self, "mlflow_available"))) {
        say(self, WARNING, "MLflow not available, cannot start run");
        return nb::none();
    }
    try {
        nb::object merged = nb::steal(kit::check(PyDict_New()));
        kit::check(PyDict_Update(merged.ptr(), config_field(self, C_TAGS).ptr()));
        if (!tags.is_none())
            kit::check(PyDict_Update(merged.ptr(), tags.object.ptr()));
        nb::object experiment = LUMENOR_GET(self, "experiment");
        if (experiment.is_none()) {
            // Without an experiment there is nothing to start a run in (a refused or unreachable store).
            nb::object text = nb::str("no MLflow experiment '{}'")
                                  .attr("format")(config_field(self, C_EXPERIMENT));
            PyErr_SetObject(PyExc_RuntimeError, text.ptr());
            kit::raise_current();
        }
        nb::object run = client(self).attr("start_run")(
            "experiment_id"_a = LUMENOR_GET(experiment, "experiment_id"),
            "run_name"_a = run_name.object, "tags"_a = merged,
            "nested"_a = nb::bool_(nested.value));
        LUMENOR_SET(self, "active_run", run);
        nb::object id = LUMENOR_GET(LUMENOR_GET(run, "info"), "run_id");
        LUMENOR_SET(self, "run_id", id);
        bool named = !run_name.is_none() && PyUnicode_GET_LENGTH(run_name.object.ptr()) > 0;
        say(self, INFO, "Started MLflow run: {}", named ? run_name.object : id);
        if (kit::truthy(config_field(self, C_SYSTEM)))
            log_system_info(self);
        return LUMENOR_GET(self, "run_id");
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        say(self, ERROR, "Failed to start run: {}", error_text(e));
        return nb::none();
    }
}

void end_run(nb::handle self, kit::Str<"status", "FINISHED"_fs> status) {
    if (!running(self))
        return;
    try {
        client(self).attr("end_run")("status"_a = status.object);
        say(self, INFO, "Ended MLflow run: {} with status {}", LUMENOR_GET(self, "run_id"),
            status.object);
        LUMENOR_SET(self, "active_run", nb::none());
        LUMENOR_SET(self, "run_id", nb::none());
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        say(self, ERROR, "Failed to end run: {}", error_text(e));
    }
}

void log_system_info(nb::handle self) {
    if (!running(self))
        return;
    try {
        nb::object platform = nb::module_::import_("platform");
        nb::object psutil = nb::module_::import_("psutil");
        nb::dict info;
        info["system"] = platform.attr("system")();
        info["python_version"] = platform.attr("python_version")();
        info["cpu_count"] = nb::str(psutil.attr("cpu_count")());
        nb::object total = LUMENOR_GET(psutil.attr("virtual_memory")(), "total");
        nb::object gb =
            nb::steal(kit::check(PyNumber_TrueDivide(total.ptr(), nb::int_(1073741824).ptr())));
        info["memory_gb"] = nb::str(kit::format("{:.1f}", gb).c_str());
        self.attr("set_tags")(info);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        say(self, DEBUG, "Could not log system info: {}", error_text(e));
    }
}

// ---------------------------------------------------------------------------------------------
// Logging operations: each a guarded forward to one MLflow call.

/// Runs `call` when a run is open; an ordinary error is logged as "<failure>: <error>".
template <typename F>
void forward(nb::handle self, nb::handle failure, F &&call) {
    if (!running(self))
        return;
    try {
        call(client(self));
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        say(self, ERROR, "{}: {}", failure, error_text(e));
    }
}

/// A failure message's action with the key or path it names.
nb::object naming(const char *action, nb::handle what) {
    return nb::str(action).attr("format")(what);
}

void log_param(nb::handle self, kit::Str<"key"> key, kit::Any<"value"> value) {
    if (!running(self))
        return;
    forward(self, naming("Failed to log parameter {}", key.object),
            [&](nb::handle m) { nb::object r = m.attr("log_param")(key.object, value.object); });
}

void log_params(nb::handle self, kit::Dict<"params"> params) {
    if (!running(self))
        return;
    forward(self, nb::str("Failed to log parameters"), [&](nb::handle m) {
        nb::object r = m.attr("log_params")(params.object);
        say(self, DEBUG, "Logged {} parameters", nb::int_(PyDict_GET_SIZE(params.object.ptr())));
    });
}

void log_metric(nb::handle self, kit::Str<"key"> key, kit::Float<"value"> value,
                kit::Int<"step", kit::none> step) {
    if (!running(self))
        return;
    forward(self, naming("Failed to log metric {}", key.object), [&](nb::handle m) {
        nb::object r =
            m.attr("log_metric")(key.object, nb::float_(value.value), "step"_a = step.object);
    });
}

void log_metrics(nb::handle self, kit::Dict<"metrics"> metrics, kit::Int<"step", kit::none> step) {
    if (!running(self))
        return;
    forward(self, nb::str("Failed to log metrics"), [&](nb::handle m) {
        nb::object r = m.attr("log_metrics")(metrics.object, "step"_a = step.object);
        say(self, DEBUG, "Logged {} metrics at step {}",
            nb::int_(PyDict_GET_SIZE(metrics.object.ptr())), step.object);
    });
}

void log_artifact(nb::handle self, kit::Str<"local_path"> path,
                  kit::Str<"artifact_path", kit::none> artifact_path) {
    if (!running(self))
        return;
    forward(self, naming("Failed to log artifact {}", path.object), [&](nb::handle m) {
        nb::object r = m.attr("log_artifact")(path.object, artifact_path.object);
        say(self, INFO, "Logged artifact: {}", path.object);
    });
}

void log_artifacts(nb::handle self, kit::Str<"local_dir"> dir,
                   kit::Str<"artifact_path", kit::none> artifact_path) {
    if (!running(self))
        return;
    forward(self, naming("Failed to log artifacts from {}", dir.object), [&](nb::handle m) {
        nb::object r = m.attr("log_artifacts")(dir.object, artifact_path.object);
        say(self, INFO, "Logged artifacts from directory: {}", dir.object);
    });
}

void log_model(nb::handle self, kit::Any<"model"> model,
               kit::Str<"artifact_path", "model"_fs> artifact_path,
               kit::Str<"registered_model_name", kit::none> registered) {
    if (!running(self))
        return;
    forward(self, nb::str("Failed to log model"), [&](nb::handle) {
        nb::object pyfunc = nb::module_::import_("mlflow.pyfunc");
        nb::object fn = pyfunc.attr("log_model");
        // MLflow 3 names the model's place `name` and deprecates `artifact_path`.
        nb::object params =
            LUMENOR_GET(kit::import_cached("inspect", "signature")(fn), "parameters");
        bool named = kit::check(PySequence_Contains(params.ptr(), LUMENOR_INTERN("name"))) == 1;
        nb::object r =
            named ? fn("name"_a = artifact_path.object, "python_model"_a = model.object,
                       "registered_model_name"_a = registered.object)
                  : fn("artifact_path"_a = artifact_path.object, "python_model"_a = model.object,
                       "registered_model_name"_a = registered.object);
        say(self, INFO, "Logged model to {}", artifact_path.object);
    });
}

void log_figure(nb::handle self, kit::Any<"figure"> figure, kit::Str<"artifact_file"> file) {
    if (!running(self))
        return;
    forward(self, nb::str("Failed to log figure"), [&](nb::handle m) {
        nb::object r = m.attr("log_figure")(figure.object, file.object);
        say(self, INFO, "Logged figure: {}", file.object);
    });
}

void log_dict(nb::handle self, kit::Dict<"dictionary"> dictionary, kit::Str<"artifact_file"> file) {
    if (!running(self))
        return;
    forward(self, nb::str("Failed to log dictionary"), [&](nb::handle m) {
        nb::object r = m.attr("log_dict")(dictionary.object, file.object);
        say(self, INFO, "Logged dictionary: {}", file.object);
    });
}

void set_tag(nb::handle self, kit::Str<"key"> key, kit::Str<"value"> value) {
    if (!running(self))
        return;
    forward(self, naming("Failed to set tag {}", key.object),
            [&](nb::handle m) { nb::object r = m.attr("set_tag")(key.object, value.object); });
}

void set_tags(nb::handle self, kit::Dict<"tags"> tags) {
    if (!running(self))
        return;
    forward(self, nb::str("Failed to set tags"), [&](nb::handle m) {
        nb::object r = m.attr("set_tags")(tags.object);
        say(self, DEBUG, "Set {} tags", nb::int_(PyDict_GET_SIZE(tags.object.ptr())));
    });
}

}  // namespace lumenor::ml::tavrone

using namespace lumenor::ml::tavrone;

LUMENOR_MODULE(m) {
    m.doc() = "Experiment tracking over MLflow, with a mock mode when MLflow is missing.";
    nb::module_::import_("numpy");
    kit::logger();

    nb::handle optional = kit::import_cached("typing", "Optional");
    nb::handle str_t = kit::import_cached("builtins", "str"),
               bool_t = kit::import_cached("builtins", "bool");

    mlflow_config =
        kit::RecordBuilder(m, "MLflowConfig")
            .doc("Configuration for MLflow tracking.\n\n"
                 "The default tracking_uri \"./mlruns\" is a file store, which MLflow 3.x refuses "
                 "unless the environment "
                 "variable MLFLOW_ALLOW_FILE_STORE is true; a SQLite store "
                 "(\"sqlite:///path/to/mlflow.db\") or a "
                 "tracking server needs no such setting.")
            .field_default("tracking_uri", kit::Kind::string, nb::str("./mlruns"))
            .field_default("experiment_name", kit::Kind::string, nb::str("quantum_ml"))
            .field("registry_uri", kit::Kind::string, kit::Default::none, nb::handle(),
                   optional[str_t])
            .field("artifact_location", kit::Kind::string, kit::Default::none, nb::handle(),
                   optional[str_t])
            .field_default("run_name_prefix", kit::Kind::string, nb::str("run"))
            .field_default("auto_log_models", kit::Kind::any, nb::bool_(false), bool_t)
            .field_default("log_system_metrics", kit::Kind::any, nb::bool_(true), bool_t)
            .field("tags", kit::Kind::dict, kit::Default::new_dict, nb::handle(),
                   kit::import_cached("typing", "Dict")[nb::make_tuple(str_t, str_t)])
            .finish();
    generated_repr = kit::check(PyObject_GetAttrString(mlflow_config.type().ptr(), "__repr__"));
    kit::method(mlflow_config.type(), "__repr__", &config_repr);

    kit::ClassBuilder(m, "MLflowTracker")
        .doc("MLflow experiment tracker: one experiment, runs with default and system tags, and "
             "guarded logging.\n\n"
             "Without an importable mlflow it runs in mock mode, where every operation does "
             "nothing. The default "
             "tracking location \"./mlruns\" is a file store: on MLflow 3.x it needs "
             "MLFLOW_ALLOW_FILE_STORE=true, "
             "otherwise no experiment is found and no run starts; prefer a \"sqlite:///...\" URI. "
             "The system tags of "
             "a run are \"system\", \"python_version\" (platform.python_version()), \"cpu_count\" "
             "and \"memory_gb\". "
             "A URI's credentials (\"http://user:password@host\" or \"http://token@host\") reach "
             "MLflow through "
             "MLFLOW_TRACKING_USERNAME and MLFLOW_TRACKING_PASSWORD, or MLFLOW_TRACKING_TOKEN, and "
             "the URI without "
             "them; they appear as *** in every message and text form.")
        .def("__init__", &tracker_init)
        .def(
            "_get_or_create_experiment",
            [](nb::handle self) { return get_or_create_experiment(self); }, kit::plain,
            "The configured experiment, found by name or created; None on failure.")
        .def("start_run", &start_run, kit::plain, "Start a run; its id, or None.")
        .def("end_run", &end_run, kit::plain, "End the active run with a status.")
        .def(
            "_log_system_info", [](nb::handle self) { log_system_info(self); }, kit::plain,
            "Tag the active run with system, python_version (platform.python_version()), cpu_count "
            "and memory_gb.")
        .def("log_param", &log_param, kit::plain, "Log one parameter.")
        .def("log_params", &log_params, kit::plain, "Log a dictionary of parameters.")
        .def("log_metric", &log_metric, kit::plain, "Log one metric.")
        .def("log_metrics", &log_metrics, kit::plain, "Log a dictionary of metrics.")
        .def("log_artifact", &log_artifact, kit::plain, "Log a local file as an artifact.")
        .def("log_artifacts", &log_artifacts, kit::plain,
             "Log the files of a local directory as artifacts.")
        .def("log_model", &log_model, kit::plain, "Log an mlflow.pyfunc.PythonModel.")
        .def("log_figure", &log_figure, kit::plain, "Log a matplotlib or plotly figure.")
        .def("log_dict", &log_dict, kit::plain, "Log a dictionary as a JSON or YAML artifact.")
        .def("set_tag", &set_tag, kit::plain, "Set one tag on the active run.")
        .def("set_tags", &set_tags, kit::plain, "Set several tags on the active run.")
        .def(
            "get_run_id", [](nb::handle self) { return LUMENOR_GET(self, "run_id"); }, kit::plain,
            "The active run's id, or None.")
        .def(
            "get_experiment_id",
            [](nb::handle self) {
                nb::object e = LUMENOR_GET(self, "experiment");
                return e.is_none() ? e : LUMENOR_GET(e, "experiment_id");
            },
            kit::plain, "The experiment's id, or None.")
        .def_property(
            "is_active", [](nb::handle self) { return !LUMENOR_GET(self, "active_run").is_none(); },
            "Whether a run is active.")
        .def("__enter__",
             [](nb::handle self) {
                 self.attr("start_run")();
                 return nb::borrow(self);
             })
        .def("__exit__",
             [](nb::handle self, kit::Any<"exc_type"> type, kit::Any<"exc_val">,
                kit::Any<"exc_tb">) {
                 self.attr("end_run")(type.get().is_none() ? "FINISHED" : "FAILED");
             })
        .finish();
}
