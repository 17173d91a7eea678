// The enhanced backend manager: a lock-guarded registry of lazily built backends with health
// checks, a background health monitor, execution statistics and selection of a healthy backend.
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::backends {

enum class BackendStatus : uint8_t { UNKNOWN, INITIALIZING, HEALTHY, DEGRADED, UNHEALTHY, OFFLINE };
using kit::EnumEntry;
inline constexpr auto backend_statuses =
    kit::make_enum_table(EnumEntry{"UNKNOWN", "unknown"}, EnumEntry{"INITIALIZING", "initializing"},
                         EnumEntry{"HEALTHY", "healthy"}, EnumEntry{"DEGRADED", "degraded"},
                         EnumEntry{"UNHEALTHY", "unhealthy"}, EnumEntry{"OFFLINE", "offline"});
static_assert(backend_statuses.values_unique() && backend_statuses.size() == 6);
using PyBackendStatus = kit::StrEnum<BackendStatus, backend_statuses>;

nb::handle status(BackendStatus s) { return PyBackendStatus::py(s); }

kit::Record backend_health;
kit::Record backend_registry;
nb::handle monitor_thread_class;
nb::handle monitor_stop_class;

/// A monitor's stop request (`_MonitorStop`) keeps its native flag in a capsule: the loop
/// sleeps on it without the interpreter, so that a sleep that ends while the interpreter
/// finalises never asks for the interpreter lock (kit::Signal).
constexpr const char *signal_capsule = "lumenor.backends.felmora.Signal";

/// The capsule of a stop request, held, with the flag it owns.
std::pair<nb::object, kit::Signal *> signal_of(nb::handle stop) {
    nb::object capsule = LUMENOR_GET(stop, "_signal");
    if (!PyCapsule_IsValid(capsule.ptr(), signal_capsule))
        kit::raise_type_error("a health monitor's stop request holds no signal");
    return {capsule,
            static_cast<kit::Signal *>(PyCapsule_GetPointer(capsule.ptr(), signal_capsule))};
}

/// Monitor threads whose loop runs. The exit hook stops them before the interpreter finalises:
/// a loop still inside a health check then would run Python code that the interpreter ends
/// in the middle, unwinding through native frames that no longer may touch it.
PyObject *running_monitors = nullptr;

void stop_init(nb::handle self) {
    auto *signal = new kit::Signal();
    nb::object capsule = nb::steal(PyCapsule_New(signal, signal_capsule, [](PyObject *c) {
        delete static_cast<kit::Signal *>(PyCapsule_GetPointer(c, signal_capsule));
    }));
    if (!capsule.is_valid()) {
        delete signal;
        kit::raise_current();
    }
    LUMENOR_SET(self, "_signal", capsule);
}

/// Registry entry fields, in declaration order.
enum Entry : size_t {
    e_name,
    e_class,
    e_instance,
    e_module,
    e_factory,
    e_config,
    e_metadata,
    e_health,
    e_auto_load,
    e_priority
};

/// An optional seconds argument: None or any real number, held as a float; anything else
/// raises the standard TypeError naming the argument and float.
template <kit::fixed_string Name>
struct Seconds {
    static constexpr const char *name = Name.c_str();
    static constexpr bool has_default = true;
    static constexpr bool nullable = true;
    static nb::object default_value() { return nb::none(); }

    std::optional<double> value;

    static Seconds parse(nb::handle v) {
        Seconds p;
        if (v.is_none())
            return p;
        PyNumberMethods *number = Py_TYPE(v.ptr())->tp_as_number;
        if (PyComplex_Check(v.ptr()) || !number || !(number->nb_float || number->nb_index))
            kit::raise_argument_type(name, "float", v);
        p.value = kit::convert::real(v);
        return p;
    }
};

/// Holds a manager's `_lock` for a scope.
class Held : public kit::LockGuard {
public:
    explicit Held(nb::handle manager) : kit::LockGuard(LUMENOR_GET(manager, "_lock")) {}
};

nb::object now() { return kit::import_cached("datetime", "datetime").attr("now")(); }

nb::object fresh_health() {
    return backend_health.make({status(BackendStatus::UNKNOWN), now(), nb::float_(0.0),
                                nb::float_(1.0), nb::int_(0), nb::int_(0), nb::str("")});
}

bool health_available(nb::handle health) {
    nb::object s = LUMENOR_GET(health, "status");
    return s.is(status(BackendStatus::HEALTHY)) || s.is(status(BackendStatus::DEGRADED));
}

/// The manager's registry dictionary; anything else there is refused, not misread.
nb::object registry_of(nb::handle self) {
    nb::object registry = LUMENOR_GET(self, "registry");
    if (!PyDict_Check(registry.ptr()))
        kit::raise_type_error("EnhancedBackendManager.registry must be a dict, not " +
                              kit::py_type_name(registry));
    return registry;
}

/// The entry registered under `name`, or an invalid object. A plain dictionary read under
/// the interpreter lock: it cannot see a registration or removal half done.
nb::object find_entry(nb::handle self, nb::handle name) {
    nb::object registry = registry_of(self);
    PyObject *entry = PyDict_GetItemWithError(registry.ptr(), name.ptr());
    if (!entry && PyErr_Occurred())
        kit::raise_current();
    return entry ? nb::borrow(entry) : nb::object();
}

nb::object instance_of(nb::handle entry) {
    return nb::borrow(backend_registry.get(entry, e_instance));
}

/// A configuration or metadata argument as stored: a non-empty dictionary itself, else a new one.
nb::object dict_or_new(nb::handle given) {
    return PyDict_Check(given.ptr()) && PyDict_GET_SIZE(given.ptr()) > 0 ? nb::borrow(given)
                                                                         : nb::object(nb::dict());
}

// ---------------------------------------------------------------------------------------------
// Awaitable results of synchronous calls

/// The event loop running on this thread, or None.
nb::object running_loop() { return kit::import_cached("asyncio", "_get_running_loop")(); }

/// Runs an awaitable to completion on a private event loop of this thread (none may be
/// running here) and returns its result; the thread's current loop is left as it was.
nb::object run_on_own_loop(nb::object awaitable) {
    return kit::run_sync(std::move(awaitable), kit::LoopChoice::private_loop);
}

bool is_awaitable(nb::handle value) {
    return kit::truthy(kit::import_cached("inspect", "isawaitable")(value));
}

/// Closes what a probe handed back unawaited, so that it does not warn later.
void discard_awaitable(nb::handle awaitable) {
    if (kit::has_attr(awaitable, "close"))
        awaitable.attr("close")();
}

/// Tasks of close() calls scheduled on a running loop, kept until they finish (the loop
/// itself holds tasks only weakly).
nb::handle pending_closes;
nb::handle close_outcome_logger;

void log_close_outcome(kit::Any<"name"> name, kit::Any<"task"> task) {
    nb::object t = task.object;
    if (kit::truthy(t.attr("cancelled")())) {
        kit::logger().warning("Error closing backend {}: close was cancelled", name.object);
        return;
    }
    nb::object exc = t.attr("exception")();
    if (!exc.is_none())
        kit::logger().warning("Error closing backend {}: {}", name.object, exc);
}

/// Runs the awaitable that a backend's close() returned. With an event loop running on this
/// thread it cannot be waited for here, so it is scheduled on that loop and its failure logged
/// when it ends; otherwise it runs to completion on a loop of its own and a failure raises.
void finish_close(nb::handle name, nb::object awaitable) {
    nb::object loop = running_loop();
    if (loop.is_none()) {
        run_on_own_loop(std::move(awaitable));
        return;
    }
    nb::object task = kit::import_cached("asyncio", "ensure_future")(awaitable, "loop"_a = loop);
    nb::handle(pending_closes).attr("add")(task);
    task.attr("add_done_callback")(nb::handle(pending_closes).attr("discard"));
    task.attr("add_done_callback")(
        kit::import_cached("functools", "partial")(close_outcome_logger, name));
    kit::logger().info("Closing backend {} on the running event loop", name);
}

// ---------------------------------------------------------------------------------------------
// Construction and registration

void manager_init(nb::handle self, kit::Int<"health_check_interval", 60> interval) {
    LUMENOR_SET(self, "registry", nb::dict());
    LUMENOR_SET(self, "health_check_interval", interval.object);
    LUMENOR_SET(self, "_health_monitor_thread", nb::none());
    LUMENOR_SET(self, "_monitoring_active", nb::bool_(false));
    LUMENOR_SET(self, "_lock", kit::import_cached("threading", "Lock")());
    kit::logger().info("EnhancedBackendManager initialized");
}

void store(nb::handle self, nb::handle name, nb::handle entry) {
    kit::check(PyObject_SetItem(registry_of(self).ptr(), name.ptr(), entry.ptr()));
}

void register_backend_class(nb::handle self, kit::Str<"name"> name,
                            kit::Any<"backend_class"> backend_class,
                            kit::Dict<"config", kit::none> config,
                            kit::Dict<"metadata", kit::none> metadata,
                            kit::Bool<"auto_load", true> auto_load,
                            kit::Int<"priority", 100> priority) {
    Held held(self);
    nb::none none;
    store(self, name.object,
          backend_registry.make({name.object, backend_class.object, none, none, none,
                                 dict_or_new(config.object), dict_or_new(metadata.object),
                                 fresh_health(), nb::bool_(auto_load.value), priority.object}));
    kit::logger().info("Registered backend class: {} (priority={})", name.object, priority.object);
}

void register_backend_instance(nb::handle self, kit::Str<"name"> name,
                               kit::Any<"backend_instance"> instance,
                               kit::Dict<"metadata", kit::none> metadata,
                               kit::Int<"priority", 100> priority) {
    Held held(self);
    nb::none none;
    store(self, name.object,
          backend_registry.make({name.object, none, instance.object, none, none, nb::dict(),
                                 dict_or_new(metadata.object), fresh_health(), nb::bool_(true),
                                 priority.object}));
    kit::logger().info("Registered backend instance: {}", name.object);
    self.attr("_check_backend_health")(name.object);
}

void register_backend_module(nb::handle self, kit::Str<"name"> name,
                             kit::Str<"module_path"> module_path,
                             kit::Str<"factory_function", "create_backend"_fs> factory_name,
                             kit::Dict<"config", kit::none> config,
                             kit::Dict<"metadata", kit::none> metadata,
                             kit::Bool<"auto_load", true> auto_load,
                             kit::Int<"priority", 100> priority) {
    Held held(self);
    // The configuration exactly as given (None or empty included); the partial keeps the
    // manager in a reference the garbage collector can see.
    nb::object factory = kit::import_cached("functools", "partial")(
        self.attr("_load_from_module"), module_path.object, factory_name.object, config.object);
    nb::none none;
    store(self, name.object,
          backend_registry.make({name.object, none, none, module_path.object, factory,
                                 dict_or_new(config.object), dict_or_new(metadata.object),
                                 fresh_health(), nb::bool_(auto_load.value), priority.object}));
    kit::logger().info("Registered backend module: {} from {}", name.object, module_path.object);
}

nb::object load_from_module(nb::handle, kit::Str<"module_path"> module_path,
                            kit::Str<"factory_name"> factory_name, kit::Any<"config"> config) {
    if (!config.is_none() && !PyDict_CheckExact(config.object.ptr()))
        kit::raise_argument_type("config", "dict", config.object);
    try {
        nb::object module = kit::import_cached("importlib", "import_module")(module_path.object);
        nb::object factory =
            nb::steal(kit::check(PyObject_GetAttr(module.ptr(), factory_name.object.ptr())));
        if (!config.is_none() && PyDict_GET_SIZE(config.object.ptr()) > 0)
            return nb::steal(
                kit::check(PyObject_Call(factory.ptr(), nb::tuple().ptr(), config.object.ptr())));
        return factory();
    } catch (nb::python_error &e) {
        if (kit::is_ordinary(e))
            kit::logger().error("Failed to load backend from {}.{}: {}", module_path.object,
                                factory_name.object, kit::exception_text(e));
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Loading and unloading

nb::object load_backend(nb::handle self, kit::Str<"name"> name) {
    Held held(self);
    nb::object entry = find_entry(self, name.object);
    if (!entry.is_valid())
        kit::raise_value_error("Backend '" + name.value() + "' not registered");
    if (nb::object instance = instance_of(entry); !instance.is_none())
        return instance;
    try {
        LUMENOR_SET(LUMENOR_GET(entry, "health"), "status", status(BackendStatus::INITIALIZING));
        kit::logger().info("Loading backend: {}", name.object);
        nb::object cls = nb::borrow(backend_registry.get(entry, e_class));
        nb::object factory = nb::borrow(backend_registry.get(entry, e_factory));
        nb::object instance;
        if (!cls.is_none()) {
            nb::object config = nb::borrow(backend_registry.get(entry, e_config));
            bool with_config = PyDict_Check(config.ptr()) && PyDict_GET_SIZE(config.ptr()) > 0;
            instance = nb::steal(kit::check(
                PyObject_Call(cls.ptr(), nb::tuple().ptr(), with_config ? config.ptr() : nullptr)));
        } else if (!factory.is_none()) {
            instance = factory();
        } else {
            kit::raise_value_error("No backend_class or factory_function for " + name.value());
        }
        LUMENOR_SET(entry, "backend_instance", instance);
        self.attr("_check_backend_health")(name.object);
        kit::logger().info("Successfully loaded backend: {}", name.object);
        return instance_of(entry);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        std::string text = kit::exception_text(e);
        nb::object health = LUMENOR_GET(entry, "health");
        LUMENOR_SET(health, "status", status(BackendStatus::OFFLINE));
        LUMENOR_SET(health, "message", nb::str(text.c_str(), text.size()));
        std::string message = "Failed to load backend " + name.value() + ": " + text;
        kit::logger().error("{}", message);
        kit::raise_from(PyExc_RuntimeError, message, e);
    }
}

void unload_backend(nb::handle self, kit::Str<"name"> name) {
    Held held(self);
    nb::object entry = find_entry(self, name.object);
    if (!entry.is_valid())
        return;
    nb::object instance = instance_of(entry);
    if (instance.is_none())
        return;
    if (kit::has_attr(instance, "close")) {
        try {
            nb::object result = instance.attr("close")();
            if (is_awaitable(result))
                finish_close(name.object, std::move(result));
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().warning("Error closing backend {}: {}", name.object,
                                  kit::exception_text(e));
        }
    }
    LUMENOR_SET(entry, "backend_instance", nb::none());
    LUMENOR_SET(LUMENOR_GET(entry, "health"), "status", status(BackendStatus::OFFLINE));
    kit::logger().info("Unloaded backend: {}", name.object);
}

nb::object get_backend(nb::handle self, kit::Str<"name"> name,
                       kit::Bool<"auto_load", true> auto_load) {
    nb::object entry = find_entry(self, name.object);
    if (!entry.is_valid())
        kit::raise_value_error("Backend '" + name.value() + "' not registered");
    if (nb::object instance = instance_of(entry); !instance.is_none())
        return instance;
    if (!auto_load)
        kit::raise_runtime_error("Backend '" + name.value() + "' not loaded");
    return self.attr("load_backend")(name.object);
}

// ---------------------------------------------------------------------------------------------
// Health

/// Calls a probe and hands back its result. A probe that returns an awaitable is run to
/// completion where no event loop is running; on a loop's thread it cannot be waited for, and
/// the check fails rather than count an unrun probe as passed.
nb::object call_probe(nb::handle backend, const char *probe) {
    nb::object result = backend.attr(probe)();
    if (!is_awaitable(result))
        return result;
    if (!running_loop().is_none()) {
        discard_awaitable(result);
        kit::raise_type_error(
            std::string(probe) +
            "() returned an awaitable, which cannot be awaited on the thread of a "
            "running event loop");
    }
    return run_on_own_loop(std::move(result));
}

void check_backend_health(nb::handle self, kit::Str<"name"> name) {
    nb::object entry = find_entry(self, name.object);
    if (!entry.is_valid())
        return;
    nb::object health = LUMENOR_GET(entry, "health");
    nb::object backend = instance_of(entry);  // our own reference for the whole probe
    if (backend.is_none()) {
        LUMENOR_SET(health, "status", status(BackendStatus::OFFLINE));
        return;
    }
    double start = kit::wall_clock();
    try {
        if (kit::has_attr(backend, "health_check")) {
            nb::object result = call_probe(backend, "health_check");
            double elapsed = kit::wall_clock() - start;
            if (kit::truthy(result)) {
                LUMENOR_SET(health, "status", status(BackendStatus::HEALTHY));
                LUMENOR_SET(health, "response_time", nb::float_(elapsed));
                LUMENOR_SET(health, "message", nb::str("Health check passed"));
            } else {
                LUMENOR_SET(health, "status", status(BackendStatus::UNHEALTHY));
                LUMENOR_SET(health, "message", nb::str("Health check failed"));
            }
        } else if (kit::has_attr(backend, "is_available")) {
            nb::object result = call_probe(backend, "is_available");
            double elapsed = kit::wall_clock() - start;
            if (kit::truthy(result)) {
                LUMENOR_SET(health, "status", status(BackendStatus::HEALTHY));
                LUMENOR_SET(health, "response_time", nb::float_(elapsed));
            } else {
                LUMENOR_SET(health, "status", status(BackendStatus::OFFLINE));
            }
        } else if (kit::has_attr(backend, "get_capabilities")) {
            call_probe(backend, "get_capabilities");
            double elapsed = kit::wall_clock() - start;
            LUMENOR_SET(health, "status", status(BackendStatus::HEALTHY));
            LUMENOR_SET(health, "response_time", nb::float_(elapsed));
        } else {
            LUMENOR_SET(health, "status", status(BackendStatus::HEALTHY));
            LUMENOR_SET(health, "response_time", nb::float_(0.0));
        }
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        std::string text = kit::exception_text(e);
        LUMENOR_SET(health, "status", status(BackendStatus::UNHEALTHY));
        LUMENOR_SET(health, "message", nb::str(text.c_str(), text.size()));
        kit::logger().warning("Health check failed for {}: {}", name.object, text);
    }
    LUMENOR_SET(health, "last_check", now());
}

void check_all_health(nb::handle self) {
    nb::object names = nb::steal(kit::check(PySequence_List(registry_of(self).ptr())));
    for (nb::handle name : names) {
        nb::object entry = find_entry(self, name);
        if (!entry.is_valid())  // unregistered since the snapshot
            continue;
        if (!instance_of(entry).is_none())
            self.attr("_check_backend_health")(name);
    }
}

// ---------------------------------------------------------------------------------------------
// Monitoring

void monitor_init(nb::handle self, kit::Any<"manager"> manager, kit::Int<"interval"> interval) {
    kit::import_cached("threading", "Thread")
        .attr("__init__")(self, "name"_a = "lumenor-health-monitor", "daemon"_a = true);
    // Only a weak reference: a manager that nothing else refers to is collected, and its
    // finaliser stops this thread.
    LUMENOR_SET(self, "manager", kit::import_cached("weakref", "ref")(manager.object));
    LUMENOR_SET(self, "interval", interval.object);
    LUMENOR_SET(self, "stop_requested", nb::handle(monitor_stop_class)());
}

/// The seconds of a sleep between two rounds: a number too large for a float sleeps for ever.
double interval_seconds(nb::handle interval) {
    double seconds = PyFloat_AsDouble(interval.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            kit::raise_current();
        PyErr_Clear();
        seconds = std::numeric_limits<double>::infinity();
    }
    return seconds;
}

/// The monitor's loop. Each run has its own stop event, so that a loop whose run was stopped
/// ends even when monitoring has been started again meanwhile, and a stop wakes it at once.
void monitor_run(nb::handle self) {
    nb::object manager_ref = LUMENOR_GET(self, "manager");
    nb::object interval = LUMENOR_GET(self, "interval");
    nb::object stop = LUMENOR_GET(self, "stop_requested");
    auto [held, signal] = signal_of(stop);
    const double seconds = interval_seconds(interval);
    kit::check(PySet_Add(running_monitors, self.ptr()));
    struct Running {
        nb::handle self;
        ~Running() {
            if (!PyGILState_Check())  // the interpreter is ending this thread: nothing to tidy
                return;
            PyObject *pending = kit::fetch_exception();
            if (PySet_Discard(running_monitors, self.ptr()) < 0)
                PyErr_Clear();
            if (pending)
                kit::restore_exception(pending);
        }
    } running{self};
    kit::logger().info("Health monitoring started (interval={}s)", interval);
    // The manager is held only for a round: between rounds the thread keeps it alive through
    // nothing. The stop is read before the weak reference, with the interpreter lock held in
    // between, so that a manager being finalised (which sets the stop first) is never taken up
    // again here.
    while (!signal->is_set()) {
        {
            nb::object manager = kit::weak_target(manager_ref);
            if (!manager.is_valid() || !kit::truthy(LUMENOR_GET(manager, "_monitoring_active")))
                break;
            try {
                manager.attr("check_all_health")();
            } catch (nb::python_error &e) {
                if (!kit::is_ordinary(e))
                    throw;
                kit::logger().error("Error in health monitoring: {}", kit::exception_text(e));
            }
        }  // the last reference may go here: the finaliser then runs on this thread
        // Without the interpreter lock; a sleep that ends during finalisation ends the thread
        // there, never in the interpreter.
        signal->wait(seconds);
    }
    kit::logger().info("Health monitoring stopped");
}

/// At exit, before the interpreter finalises: wakes every running monitor and waits for its
/// thread to end, at most 5 seconds in all (a health check in progress ends first).
void stop_running_monitors() {
    nb::object monitors = nb::steal(kit::check(PySequence_List(running_monitors)));
    for (nb::handle thread : monitors) {
        try {
            signal_of(LUMENOR_GET(thread, "stop_requested")).second->set();
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
        }
    }
    nb::handle monotonic = kit::import_cached("time", "monotonic");
    const double deadline = nb::cast<double>(monotonic()) + 5.0;
    for (nb::handle thread : monitors) {
        const double left = deadline - nb::cast<double>(monotonic());
        if (left <= 0.0)
            break;
        try {
            thread.attr("join")("timeout"_a = left);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
        }
    }
}

void start_health_monitoring(nb::handle self, kit::Int<"interval", kit::none> interval) {
    if (kit::truthy(LUMENOR_GET(self, "_monitoring_active"))) {
        kit::logger().warning("Health monitoring already active");
        return;
    }
    nb::object run_interval = interval.object;
    if (interval.is_none() || interval.value() == 0)
        run_interval = kit::convert::integer(LUMENOR_GET(self, "health_check_interval"),
                                             "health_check_interval");
    if (kit::check(PyObject_RichCompareBool(run_interval.ptr(), nb::int_(0).ptr(), Py_LE))) {
        kit::logger().info("Health monitoring disabled (interval <= 0)");
        return;
    }
    LUMENOR_SET(self, "_monitoring_active", nb::bool_(true));
    nb::object thread = nb::handle(monitor_thread_class)(self, run_interval);
    LUMENOR_SET(self, "_health_monitor_thread", thread);
    thread.attr("start")();
}

void stop_health_monitoring(nb::handle self) {
    if (!kit::truthy(LUMENOR_GET(self, "_monitoring_active")))
        return;
    LUMENOR_SET(self, "_monitoring_active", nb::bool_(false));
    nb::object thread = LUMENOR_GET(self, "_health_monitor_thread");
    if (!thread.is_none()) {
        if (kit::check(PyObject_IsInstance(thread.ptr(), monitor_thread_class.ptr())))
            LUMENOR_GET(thread, "stop_requested").attr("set")();
        thread.attr("join")("timeout"_a = 5.0);  // waits with the interpreter lock released
    }
    kit::logger().info("Health monitoring stopped");
}

/// A manager that nothing refers to any more stops its monitor, as stop_health_monitoring()
/// would: the thread is woken and, unless this finaliser runs on it or the interpreter is
/// finalising (the exit hook waits then), waited for a little. The wait is bounded, as a
/// finaliser may run during a collection on a thread that holds what the monitor needs last
/// (the logging lock). Nothing here raises.
void manager_del(nb::handle self) {
    PyObject *saved = kit::fetch_exception();  // a finaliser may run while an error is set
    try {
        nb::object thread = kit::optional_attr(self, LUMENOR_INTERN("_health_monitor_thread"));
        if (thread.is_valid() &&
            kit::check(PyObject_IsInstance(thread.ptr(), monitor_thread_class.ptr())) == 1) {
            signal_of(LUMENOR_GET(thread, "stop_requested")).second->set();
            bool own = thread.is(kit::import_cached("threading", "current_thread")());
            if (!own && !kit::interpreter_finalizing() && kit::truthy(thread.attr("is_alive")()))
                thread.attr("join")("timeout"_a = 1.0);
        }
    } catch (nb::python_error &) {
        // a manager whose construction failed, or whose attributes were replaced: nothing to stop
    }
    PyErr_Clear();
    if (saved)
        kit::restore_exception(saved);
}

// ---------------------------------------------------------------------------------------------
// Statistics, selection, listing, removal

/// One report, applied without calling anything that could let another thread run, so that
/// concurrent reports for one backend lose nothing.
void update_backend_stats(nb::handle self, kit::Str<"name"> name, kit::Bool<"success"> success,
                          Seconds<"execution_time"> execution_time) {
    nb::object entry = find_entry(self, name.object);
    if (!entry.is_valid())
        return;
    nb::object health = LUMENOR_GET(entry, "health");
    LUMENOR_SET(health, "total_requests",
                nb::int_(kit::convert::int64(LUMENOR_GET(health, "total_requests")) + 1));
    if (!success)
        LUMENOR_SET(health, "error_count",
                    nb::int_(kit::convert::int64(LUMENOR_GET(health, "error_count")) + 1));
    double rate =
        0.9 * kit::convert::real(LUMENOR_GET(health, "success_rate")) + 0.1 * (success ? 1.0 : 0.0);
    LUMENOR_SET(health, "success_rate", nb::float_(rate));
    if (execution_time.value)
        LUMENOR_SET(health, "response_time",
                    nb::float_(0.9 * kit::convert::real(LUMENOR_GET(health, "response_time")) +
                               0.1 * *execution_time.value));
    if (rate < 0.5)
        LUMENOR_SET(health, "status", status(BackendStatus::UNHEALTHY));
    else if (rate < 0.8)
        LUMENOR_SET(health, "status", status(BackendStatus::DEGRADED));
}

std::string two_decimals(double value) { return kit::format("{:.2f}", value); }

nb::object get_healthy_backend(nb::handle self, kit::Str<"name", kit::none> name,
                               kit::Float<"min_success_rate", 0.8> min_success_rate) {
    if (!name.is_none() && PyUnicode_GET_LENGTH(name.object.ptr()) > 0) {
        nb::object backend = self.attr("get_backend")(name.object);
        nb::object entry = find_entry(self, name.object);
        if (!entry.is_valid())  // unregistered by another thread since it was fetched
            kit::raise_value_error("Backend '" + name.value() + "' not registered");
        nb::object health = LUMENOR_GET(entry, "health");
        if (!health_available(health))
            kit::raise_runtime_error("Backend '" + name.value() + "' is not healthy (status=" +
                                     kit::str(LUMENOR_GET(LUMENOR_GET(health, "status"), "value")) +
                                     ")");
        double rate = kit::convert::real(LUMENOR_GET(health, "success_rate"));
        if (rate < min_success_rate.value)
            kit::raise_runtime_error("Backend '" + name.value() +
                                     "' success rate too low: " + two_decimals(rate));
        return backend;
    }

    struct Candidate {
        nb::object name, priority;
        double rate;
    };
    std::vector<Candidate> candidates;
    // A snapshot of the entries, taken in one step under the interpreter lock.
    nb::object entries = nb::steal(kit::check(PyDict_Items(registry_of(self).ptr())));
    for (nb::handle item : entries) {
        nb::handle entry = PyTuple_GET_ITEM(item.ptr(), 1);
        nb::object health = nb::borrow(backend_registry.get(entry, e_health));
        if (health.is_none() || !health_available(health))
            continue;
        double rate = kit::convert::real(LUMENOR_GET(health, "success_rate"));
        if (rate < min_success_rate.value)
            continue;
        candidates.push_back({nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)),
                              nb::borrow(backend_registry.get(entry, e_priority)), rate});
    }
    if (candidates.empty())
        kit::raise_runtime_error("No healthy backends available");
    // Lowest priority number first, then the higher success rate, then registration order.
    std::stable_sort(
        candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
            if (kit::check(PyObject_RichCompareBool(a.priority.ptr(), b.priority.ptr(), Py_LT)))
                return true;
            if (kit::check(PyObject_RichCompareBool(b.priority.ptr(), a.priority.ptr(), Py_LT)))
                return false;
            return -a.rate < -b.rate;
        });
    const Candidate &winner = candidates.front();
    kit::logger().info("Selected healthy backend: {} (priority={}, success_rate={:.2f})",
                       winner.name, winner.priority, winner.rate);
    return self.attr("get_backend")(winner.name);
}

nb::object list_backends(nb::handle self) {
    nb::list out;
    nb::object entries = nb::steal(kit::check(PyDict_Values(registry_of(self).ptr())));
    for (nb::handle entry : entries) {
        nb::dict info;
        nb::object instance = instance_of(entry);
        info["name"] = nb::borrow(backend_registry.get(entry, e_name));
        info["loaded"] = nb::bool_(!instance.is_none());
        info["priority"] = nb::borrow(backend_registry.get(entry, e_priority));
        info["auto_load"] = nb::borrow(backend_registry.get(entry, e_auto_load));
        info["metadata"] = nb::borrow(backend_registry.get(entry, e_metadata));
        nb::object health = nb::borrow(backend_registry.get(entry, e_health));
        if (!health.is_none()) {
            nb::dict h;
            h["status"] = LUMENOR_GET(LUMENOR_GET(health, "status"), "value");
            h["last_check"] = LUMENOR_GET(health, "last_check").attr("isoformat")();
            h["response_time"] = LUMENOR_GET(health, "response_time");
            h["success_rate"] = LUMENOR_GET(health, "success_rate");
            h["error_count"] = LUMENOR_GET(health, "error_count");
            h["total_requests"] = LUMENOR_GET(health, "total_requests");
            h["message"] = LUMENOR_GET(health, "message");
            info["health"] = h;
        }
        if (!instance.is_none()) {
            // The capabilities are optional extras: an ordinary failure here only leaves
            // the keys out.
            try {
                if (kit::has_attr(instance, "get_capabilities")) {
                    nb::object caps = instance.attr("get_capabilities")();
                    info["max_qubits"] = LUMENOR_GET(caps, "max_qubits");
                    nb::object type = LUMENOR_GET(caps, "backend_type");
                    info["backend_type"] = kit::has_attr(type, "value") ? LUMENOR_GET(type, "value")
                                                                        : nb::object(nb::str(type));
                }
            } catch (nb::python_error &e) {
                if (!kit::is_ordinary(e))
                    throw;
            }
        }
        out.append(info);
    }
    return out;
}

void unregister_backend(nb::handle self, kit::Str<"name"> name) {
    self.attr("unload_backend")(name.object);
    Held held(self);
    nb::object registry = registry_of(self);
    if (kit::check(PyDict_Contains(registry.ptr(), name.object.ptr())) == 1) {
        kit::check(PyObject_DelItem(registry.ptr(), name.object.ptr()));
        kit::logger().info("Unregistered backend: {}", name.object);
    }
}

void shutdown(nb::handle self) {
    kit::logger().info("Shutting down EnhancedBackendManager");
    self.attr("stop_health_monitoring")();
    nb::object names = nb::steal(kit::check(PySequence_List(registry_of(self).ptr())));
    for (nb::handle name : names)
        self.attr("unload_backend")(name);
}

nb::object create_felmora(kit::Dict<"backends", kit::none> backends,
                          kit::Int<"health_check_interval", 60> interval) {
    nb::object manager = kit::this_module().attr("EnhancedBackendManager")(
        "health_check_interval"_a = interval.object);
    if (backends.is_none())
        return manager;
    nb::object items = nb::steal(kit::check(PyDict_Items(backends.object.ptr())));
    for (nb::handle item : items) {
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyType_Check(value.ptr()))
            manager.attr("register_backend_class")(name, value);
        else
            manager.attr("register_backend_instance")(name, value);
    }
    return manager;
}

}  // namespace lumenor::backends

using namespace lumenor::backends;

LUMENOR_MODULE(m) {
    m.doc() =
        "The enhanced backend manager: lazy loading, health checks, monitoring and selection.";

    nb::object status_enum = PyBackendStatus::create(m, "BackendStatus");
    status_enum.attr("__doc__") = "Backend health status.";
    pending_closes = nb::set().release();
    running_monitors = kit::check(PySet_New(nullptr));

    nb::handle optional = kit::import_cached("typing", "Optional");
    nb::handle any = kit::import_cached("typing", "Any");
    nb::handle float_t = kit::import_cached("builtins", "float");
    backend_health =
        kit::RecordBuilder(m, "BackendHealth")
            .doc("Health information for a backend.")
            .field("status", kit::Kind::any, kit::Default::required, nb::handle(), status_enum)
            .field("last_check", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached("datetime", "datetime"))
            .field("response_time", kit::Kind::real, kit::Default::required, nb::handle(), float_t)
            .field("success_rate", kit::Kind::real, kit::Default::required, nb::handle(), float_t)
            .field("error_count", kit::Kind::integer)
            .field("total_requests", kit::Kind::integer)
            .field_default("message", kit::Kind::string, nb::str(""))
            .def(
                "is_available", [](nb::handle self) { return health_available(self); }, kit::plain,
                "True when the status is HEALTHY or DEGRADED.")
            .finish();

    nb::object health_t = optional[nb::handle(backend_health.type())];
    backend_registry =
        kit::RecordBuilder(m, "BackendRegistry")
            .doc("Registry entry for a backend.")
            .field("name", kit::Kind::string)
            .field("backend_class", kit::Kind::any, kit::Default::none, nb::handle(),
                   nb::object(optional[kit::import_cached("builtins", "type")]))
            .field("backend_instance", kit::Kind::any, kit::Default::none, nb::handle(), any)
            .field("module_path", kit::Kind::string, kit::Default::none, nb::handle(),
                   nb::object(optional[kit::import_cached("builtins", "str")]))
            .field("factory_function", kit::Kind::any, kit::Default::none, nb::handle(), any)
            .field("config", kit::Kind::dict, kit::Default::new_dict)
            .field("metadata", kit::Kind::dict, kit::Default::new_dict)
            .field("health", kit::Kind::any, kit::Default::none, nb::handle(), health_t)
            .field_default("auto_load", kit::Kind::any, nb::bool_(true),
                           kit::import_cached("builtins", "bool"))
            .field_default("priority", kit::Kind::integer, nb::int_(100))
            .def(
                "is_loaded", [](nb::handle self) { return !instance_of(self).is_none(); },
                kit::plain, "True when a backend instance is held.")
            .finish();

    monitor_stop_class =
        kit::ClassBuilder(m, "_MonitorStop")
            .doc("A health monitor's stop request, which its thread waits for natively.")
            .def("__init__", &stop_init)
            .def(
                "set", [](nb::handle self) { signal_of(self).second->set(); }, kit::plain,
                "Asks the monitor to stop; wakes it at once.")
            .def(
                "is_set", [](nb::handle self) { return signal_of(self).second->is_set(); },
                kit::plain, "Whether the stop was asked for.")
            .def(
                "wait",
                [](nb::handle self, kit::Float<"timeout", kit::none> timeout) {
                    auto [held, signal] = signal_of(self);
                    return signal->wait(timeout.is_none() ? std::numeric_limits<double>::infinity()
                                                          : timeout.value);
                },
                kit::plain,
                "Waits for the request, at most timeout seconds; returns whether it came.")
            .finish()
            .release();

    monitor_thread_class =
        kit::ClassBuilder(m, "_HealthMonitorThread",
                          nb::make_tuple(kit::import_cached("threading", "Thread")))
            .doc("The daemon thread that repeats an EnhancedBackendManager's health checks.")
            .def("__init__", &monitor_init)
            .def("run", &monitor_run)
            .finish()
            .release();

    kit::ClassBuilder(m, "EnhancedBackendManager")
        .doc("A registry of named backends, built lazily from a class, an instance or a module "
             "factory, with health checks, a background monitor and selection by health.\n\n"
             "    manager = EnhancedBackendManager(health_check_interval=30)\n"
             "    manager.register_backend_class(\"mock\", MockQuantumBackend, priority=10)\n"
             "    backend = manager.get_healthy_backend()\n")
        .def("__init__", &manager_init)
        .def("register_backend_class", &register_backend_class, kit::plain,
             "Registers a class, instantiated with config as keyword arguments on first load.")
        .def("register_backend_instance", &register_backend_instance, kit::plain,
             "Registers a ready backend and checks its health at once.")
        .def("register_backend_module", &register_backend_module, kit::plain,
             "Registers a factory function of a module, imported and called on first load.")
        .def("_load_from_module", &load_from_module, kit::plain,
             "Imports the module and returns what its factory returns.")
        .def("load_backend", &load_backend, kit::plain,
             "The backend's instance, built now if it is not loaded; RuntimeError when that fails.")
        .def("unload_backend", &unload_backend, kit::plain,
             "Closes and drops the backend's instance; the entry stays registered.")
        .def("get_backend", &get_backend, kit::plain,
             "The backend's instance, loaded on demand unless auto_load is false.")
        .def("_check_backend_health", &check_backend_health, kit::plain,
             "Probes one loaded backend and rewrites its health record.")
        .def("check_all_health", &check_all_health, kit::plain,
             "Checks every loaded backend in turn.")
        .def("start_health_monitoring", &start_health_monitoring, kit::plain,
             "Starts the daemon thread that checks every loaded backend each interval seconds.")
        .def("stop_health_monitoring", &stop_health_monitoring, kit::plain,
             "Stops the monitor and waits up to 5 seconds for its thread.")
        .def("update_backend_stats", &update_backend_stats, kit::plain,
             "Records one use of a backend in its running success rate and response time.")
        .def("get_healthy_backend", &get_healthy_backend, kit::plain,
             "The named backend if it is healthy enough, else the best healthy one by priority "
             "and success rate.")
        .def("list_backends", &list_backends, kit::plain,
             "One dictionary per entry with its health and, when loaded, its capabilities.")
        .def("unregister_backend", &unregister_backend, kit::plain,
             "Unloads and removes a backend.")
        .def("shutdown", &shutdown, kit::plain, "Stops monitoring and unloads every backend.")
        .def("__del__", &manager_del, kit::plain,
             "A manager dropped while monitoring: its monitor stops and its thread ends.")
        .finish();

    close_outcome_logger = kit::function<false>("log_close_outcome", "log_close_outcome",
                                                kit::module_path, &log_close_outcome)
                               .release();
    nb::object hook = kit::function<false>("_stop_running_monitors", "_stop_running_monitors",
                                           kit::module_path, &stop_running_monitors);
    kit::import_cached("atexit", "register")(hook);
    kit::def(m, "create_felmora", &create_felmora, kit::plain,
             "A new EnhancedBackendManager with the given classes and instances registered.");
}
