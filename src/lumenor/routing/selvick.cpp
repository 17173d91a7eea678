// The smart backend router: per-backend scores for one circuit under a routing strategy,
// selection of the best backend and execution with fallback, fed by a bounded history of
// the router's own execution attempts.
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::routing {

// Registration files a backend, its capabilities and its price under one name in three maps of the
// router. Scoring sizes the circuit once, turns size, price, kind of backend and past results into
// partial scores, and weighs them by the strategy in use. `select_backend` returns the top entry,
// while `execute_with_fallback` runs the candidates in turn and records each finished attempt in
// the tracker held as `denthal`. The speed and availability scores read that tracker, so earlier
// runs shift later choices. The router's public operations take its instance lock, and the static
// records and types must be filled by the module body before use.
enum class Strategy : uint8_t { SPEED, COST, PRECISION, BALANCED, ADAPTIVE };
// The entries carry no enumerator, so they have to stay in the order of `Strategy`. The second
// string is the Python value, which also appears in the score's metadata.
inline constexpr auto strategies = kit::make_enum_table(
    kit::EnumEntry{"SPEED", "speed"}, kit::EnumEntry{"COST", "cost"},
    kit::EnumEntry{"PRECISION", "precision"}, kit::EnumEntry{"BALANCED", "balanced"},
    kit::EnumEntry{"ADAPTIVE", "adaptive"});
// Two members with the same value stop the build.
static_assert(strategies.values_unique());
using PyStrategy = kit::StrEnum<Strategy, strategies>;

// Both record types are filled when the module loads. `make` takes values by position, so the
// callers depend on the order in which the fields are declared there.
kit::Record backend_score;
kit::Record circuit_complexity;
nb::handle tracker_type;

enum ComplexityField { C_QUBITS, C_GATES, C_DEPTH, C_TWO, C_PARAMS, C_RUNTIME };

double as_double(nb::handle v) { return kit::convert::real(v); }

// ---------------------------------------------------------------------------------------------
// Circuit complexity

nb::object analyze(nb::handle circuit) {
    // Works through attributes and the iterator protocol, so a circuit object of another class
    // will do if it has `gates`, `n_qubits` and `parameters`; `depth` may be absent.
    nb::object gates = LUMENOR_GET(circuit, "gates");
    Py_ssize_t n_gates = kit::py_len(gates);
    int64_t two = 0;
    nb::object iter = nb::steal(kit::check(PyObject_GetIter(gates.ptr())));
    // Null marks both the end of the gates and a failure inside the iterator; the check after the
    // loop tells them apart. Without it a failing iterator would look like a shorter circuit.
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object gate = nb::steal(raw);
        Py_ssize_t width = kit::py_len(LUMENOR_GET(gate, "targets"));
        // Controls count towards the width here, so one target with one control makes a two-qubit
        // gate. Controls that are absent, None or empty add nothing.
        nb::object controls = kit::optional_attr(gate, LUMENOR_INTERN("controls"));
        if (controls.is_valid() && !controls.is_none() && kit::truthy(controls))
            width += kit::py_len(controls);
        // Exactly two: a gate with two controls and one target has width 3 and is not counted.
        if (width == 2)
            ++two;
    }
    if (PyErr_Occurred())
        kit::raise_current();
    nb::object n_qubits = LUMENOR_GET(circuit, "n_qubits");
    Py_ssize_t n_parameters = kit::py_len(LUMENOR_GET(circuit, "parameters"));
    nb::object gates_obj = nb::int_(n_gates);
    // A circuit without `depth` gets gates divided by qubits, rounded down: 10 gates on 4 qubits
    // give 2. With 0 qubits this fallback raises ZeroDivisionError.
    nb::object depth = kit::optional_attr(circuit, LUMENOR_INTERN("depth"));
    if (!depth.is_valid()) {
        depth = nb::steal(kit::check(PyNumber_FloorDivide(gates_obj.ptr(), n_qubits.ptr())));
    }
    // The estimate is 0.001 plus qubits to the power 1.5 times a ten-thousandth per gate. 4 qubits
    // and 100 gates give 0.001 + 8 * 0.01 = 0.081; a circuit without gates keeps the 0.001.
    double gate_factor = (double) n_gates * 0.0001;
    nb::object qubit_factor =
        nb::steal(kit::check(PyNumber_Power(n_qubits.ptr(), nb::float_(1.5).ptr(), Py_None)));
    double runtime = 0.001 + as_double(qubit_factor) * gate_factor;
    // The values follow the field order of the record; `score_all` later copies them by the same
    // positions.
    return circuit_complexity.make(
        {n_qubits, gates_obj, depth, nb::int_(two), nb::int_(n_parameters), nb::float_(runtime)});
}

// ---------------------------------------------------------------------------------------------
// Performance history

nb::object new_queue(nb::handle self) {
    // A full deque drops its oldest entry on append: with a size of 3, the fourth record pushes
    // out the first. The size is read when the queue is made, so changing `history_size` later
    // leaves existing queues as they are. A size of 0 retains nothing.
    return kit::import_cached("collections",
                              "deque")(nb::list(), "maxlen"_a = LUMENOR_GET(self, "history_size"));
}

// The lock is made first, because `tracker_record` takes it. A negative size is refused before an
// attribute is set, instead of surfacing later when the first deque is made; zero is allowed.
void tracker_init(nb::handle self, kit::Int<"history_size", 100> history_size) {
    kit::new_instance_lock(self);
    // Compared as Python ints, so a size beyond 64 bits is judged correctly too.
    if (kit::check(PyObject_RichCompareBool(history_size.object.ptr(), nb::int_(0).ptr(), Py_LT)))
        kit::raise_value_error("history_size must be non-negative, got " +
                               kit::str(history_size.object));
    LUMENOR_SET(self, "history_size", history_size.object);
    LUMENOR_SET(self, "execution_times", nb::dict());
    LUMENOR_SET(self, "success_rates", nb::dict());
    LUMENOR_SET(self, "costs", nb::dict());
}

// Appends to the backend's queue in the named map and creates the queue when the name has none.
void append_to(nb::handle self, const char *map_name, nb::handle key, nb::handle value) {
    nb::object map = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), map_name)));
    nb::object queue = nb::steal(PyObject_GetItem(map.ptr(), key.ptr()));
    if (!queue.is_valid()) {
        // A KeyError means that the name is new. Other errors come from the map itself and are
        // passed on.
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            kit::raise_current();
        // The KeyError has to be cleared before more Python code runs.
        PyErr_Clear();
        queue = new_queue(self);
        kit::check(PyObject_SetItem(map.ptr(), key.ptr(), queue.ptr()));
    }
    queue.attr("append")(value);
}

// Adds one attempt to the three histories under the tracker's lock, so the entries of concurrent
// attempts cannot mix and the queues stay equal in length.
void tracker_record(nb::handle self, kit::Str<"backend_name"> name,
                    kit::Float<"execution_time"> time, kit::Bool<"success"> success,
                    kit::Float<"cost", 0.0> cost) {
    kit::InstanceLock guard(self);
    nb::object times = LUMENOR_GET(self, "execution_times");
    nb::object rates = LUMENOR_GET(self, "success_rates");
    nb::object costs = LUMENOR_GET(self, "costs");
    // All three queues come into being together on a backend's first record.
    for (nb::handle map : {times.ptr(), rates.ptr(), costs.ptr()}) {
        // An existing queue is left alone; replacing it would throw away the backend's history.
        int has = kit::check(PySequence_Contains(map.ptr(), name.object.ptr()));
        if (!has)
            kit::check(PyObject_SetItem(map.ptr(), name.object.ptr(), new_queue(self).ptr()));
    }
    append_to(self, "execution_times", name.object, nb::float_(time.value));
    // Stored as 1.0 or 0.0, so the mean of the queue is the success rate: 3 successes in 4
    // attempts give 0.75.
    append_to(self, "success_rates", name.object, nb::float_(success.value ? 1.0 : 0.0));
    append_to(self, "costs", name.object, nb::float_(cost.value));
}

/// The mean of the retained values, or `empty` when none are retained.
double queue_mean(nb::handle self, const char *map_name, nb::handle name, double empty) {
    nb::object map = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), map_name)));
    nb::object queue;
    // A dict is read without creating an entry, so asking about an unknown backend does not add
    // it. Another mapping type is asked through its own `get`.
    if (PyDict_Check(map.ptr())) {
        PyObject *q = PyDict_GetItemWithError(map.ptr(), name.ptr());
        // A null result with an error pending is a failed lookup, not an absent name.
        if (!q && PyErr_Occurred())
            kit::raise_current();
        if (q)
            queue = nb::borrow(q);
    } else
        queue = map.attr("get")(name);
    // The caller picks the neutral value: 1.0 for times and success rates, 0.0 for costs.
    if (!queue.is_valid() || queue.is_none())
        return empty;
    // Summed in order, as sum() over floats.
    double total = 0.0;
    Py_ssize_t n = 0;
    nb::object iter = nb::steal(kit::check(PyObject_GetIter(queue.ptr())));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object v = nb::steal(raw);
        total += as_double(v);
        ++n;
    }
    if (PyErr_Occurred())
        kit::raise_current();
    // Reached when a queue exists but holds nothing, as with a history size of 0; it also prevents
    // a division by zero.
    if (n == 0)
        return empty;
    return total / (double) n;
}

// The tracker's own class is read directly. A subclass or a replacement is asked through its
// method, so its way of averaging is respected.
double avg_time(nb::handle tracker, nb::handle name) {
    if (Py_TYPE(tracker.ptr()) == (PyTypeObject *) tracker_type.ptr())
        return queue_mean(tracker, "execution_times", name, 1.0);
    return as_double(tracker.attr("get_avg_execution_time")(name));
}
// Chooses its route as `avg_time` does. A backend without history counts as fully reliable.
double success_rate(nb::handle tracker, nb::handle name) {
    if (Py_TYPE(tracker.ptr()) == (PyTypeObject *) tracker_type.ptr())
        return queue_mean(tracker, "success_rates", name, 1.0);
    return as_double(tracker.attr("get_success_rate")(name));
}
// Chooses its route as `avg_time` does; without history the cost is 0.0.
double avg_cost(nb::handle tracker, nb::handle name) {
    if (Py_TYPE(tracker.ptr()) == (PyTypeObject *) tracker_type.ptr())
        return queue_mean(tracker, "costs", name, 0.0);
    return as_double(tracker.attr("get_avg_cost")(name));
}

// ---------------------------------------------------------------------------------------------
// Router

nb::object lookup(nb::handle self, const char *map_name, nb::handle name) {
    // A name that was not registered raises KeyError here instead of giving a default.
    nb::object map = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), map_name)));
    return nb::steal(kit::check(PyObject_GetItem(map.ptr(), name.ptr())));
}

// Compares the circuit's width with the backend's limit. The result 0.0 rules the backend out in
// `score_with`; other values are reported but do not enter the total.
double capability_score(nb::handle self, nb::handle name, nb::handle complexity) {
    nb::object caps = lookup(self, "capabilities", name);
    nb::object n = LUMENOR_GET(complexity, "n_qubits");
    nb::object m = LUMENOR_GET(caps, "max_qubits");
    if (kit::check(PyObject_RichCompareBool(n.ptr(), m.ptr(), Py_GT)))
        return 0.0;
    nb::object u = nb::steal(kit::check(PyNumber_TrueDivide(n.ptr(), m.ptr())));
    // With a limit of 20 qubits, 5 qubits use 0.25 of it and score 0.8, 6 qubits use 0.3 and score
    // 1.0, and 21 score 0.0 above.
    return as_double(u) < 0.3 ? 0.8 : 1.0;
}

// Grades a time in steps, where lower is better and a value on a boundary falls to the slower
// grade.
double speed_score(nb::handle self, nb::handle name, nb::handle complexity) {
    double avg = avg_time(LUMENOR_GET(self, "denthal"), name);
    // The slower of past average and estimate counts. A new backend has an average of 1.0, so it
    // starts at 0.7 at best, and faster recorded runs are needed to reach 0.9 or 1.0.
    double t = std::max(avg, as_double(LUMENOR_GET(complexity, "estimated_runtime")));
    if (t < 0.1)
        return 1.0;
    if (t < 1.0)
        return 0.9;
    if (t < 5.0)
        return 0.7;
    if (t < 10.0)
        return 0.5;
    return 0.3;
}

// The price of 1000 shots, despite the map's name. A backend without an entry costs 0.0.
double cost_of(nb::handle self, nb::handle name) {
    nb::object map = LUMENOR_GET(self, "cost_per_shot");
    nb::object v = map.attr("get")(name, 0.0);
    return as_double(v);
}

double cost_score(nb::handle self, nb::handle name, int64_t shots) {
    // Scales the price to the shots asked for: 0.02 per 1000 with 2000 shots is 0.04, which scores
    // 0.7. No shots, like no price, gives 0 and the full score.
    double c = cost_of(self, name) * ((double) shots / 1000.0);
    if (c == 0)
        return 1.0;
    if (c < 0.01)
        return 0.9;
    if (c < 0.1)
        return 0.7;
    if (c < 1.0)
        return 0.5;
    return 0.3;
}

// Grades the kind of backend from its stated capabilities; past results play no part.
double precision_score(nb::handle self, nb::handle name) {
    nb::object caps = lookup(self, "capabilities", name);
    nb::object type = LUMENOR_GET(caps, "backend_type");
    nb::object value = LUMENOR_GET(type, "value");
    // A value that is not a string matches none of the names and ends at 0.7.
    std::string v = PyUnicode_Check(value.ptr()) ? nb::cast<std::string>(value) : std::string();
    // Simulators score 0.95 when they can give the state vector and 0.85 when they cannot.
    if (v == "simulator" || v == "noisy_simulator")
        return kit::truthy(LUMENOR_GET(caps, "supports_state_vector")) ? 0.95 : 0.85;
    if (v == "qpu")
        return 0.6;
    return 0.7;
}

// The success rate itself, from 0.0 when the retained attempts failed to 1.0 when they succeeded
// or there are none.
double availability_score(nb::handle self, nb::handle name) {
    return success_rate(LUMENOR_GET(self, "denthal"), name);
}

/// The strategy in use, or nullopt for a value equal to none of the members.
std::optional<Strategy> current_strategy(nb::handle self) {
    nb::object s = LUMENOR_GET(self, "strategy");
    // ADAPTIVE is not in this list, so it also comes back as nullopt. `score_with` treats it like
    // a foreign value and chooses by the size of the circuit.
    for (Strategy k : {Strategy::SPEED, Strategy::COST, Strategy::PRECISION, Strategy::BALANCED})
        if (kit::check(PyObject_RichCompareBool(s.ptr(), PyStrategy::py(k).ptr(), Py_EQ)))
            return k;
    return std::nullopt;
}

// Builds one backend's score from a circuit that is already sized, which lets `score_all` size it
// once.
nb::object score_with(nb::handle self, nb::handle name, nb::handle complexity, int64_t shots) {
    double capability = capability_score(self, name, complexity);
    // An oversized circuit ends here with zeros in the seven-figure record and a reason in its
    // metadata; neither history nor price is looked up.
    if (capability == 0.0) {
        nb::dict meta;
        meta["reason"] = "insufficient_capability";
        nb::object zero = nb::float_(0.0);
        // One float object fills the six score fields, which is harmless because floats cannot
        // change.
        return backend_score.make({name, zero, zero, zero, zero, zero, zero, meta});
    }
    double speed = speed_score(self, name, complexity);
    double cost = cost_score(self, name, shots);
    double precision = precision_score(self, name);
    double availability = availability_score(self, name);
    std::optional<Strategy> s = current_strategy(self);
    double total;
    // The three single-aim strategies add availability, while the balanced sum is multiplied by
    // it. Take a backend with speed 0.7 whose retained attempts failed: SPEED still gives it 0.49,
    // but BALANCED gives 0 and so drops it. For other strategies a circuit above 20 qubits is
    // judged by speed and availability, and one of 20 or fewer by a near-even mix.
    if (s == Strategy::SPEED)
        total = speed * 0.7 + availability * 0.3;
    else if (s == Strategy::COST)
        total = cost * 0.7 + availability * 0.3;
    else if (s == Strategy::PRECISION)
        total = precision * 0.7 + availability * 0.3;
    else if (s == Strategy::BALANCED)
        total = (speed * as_double(LUMENOR_GET(self, "performance_weight")) +
                 cost * as_double(LUMENOR_GET(self, "cost_weight")) +
                 precision * as_double(LUMENOR_GET(self, "precision_weight"))) *
                availability;
    else if (kit::check(PyObject_RichCompareBool(LUMENOR_GET(complexity, "n_qubits").ptr(),
                                                 nb::int_(20).ptr(), Py_GT)))
        total = speed * 0.6 + availability * 0.4;
    else
        total = (speed * 0.33 + cost * 0.33 + precision * 0.34) * availability;
    // The metadata holds the sizing record itself, which is why `score_all` hands over a separate
    // one for each score.
    nb::dict meta;
    meta["complexity"] = complexity;
    // Needs a strategy object with a `value`. A bare string stored as the strategy fails here with
    // AttributeError.
    meta["strategy"] = LUMENOR_GET(LUMENOR_GET(self, "strategy"), "value");
    return backend_score.make({name, nb::float_(total), nb::float_(speed), nb::float_(cost),
                               nb::float_(precision), nb::float_(capability),
                               nb::float_(availability), meta});
}

// Sizes the circuit on each call, so scoring several backends one by one repeats that work.
nb::object score_backend(nb::handle self, nb::handle name, nb::handle circuit, int64_t shots) {
    return score_with(self, name, analyze(circuit), shots);
}

// The router class's `score_backend` as built at load. It is compared by identity, to tell whether
// a subclass has replaced the method.
nb::handle own_score_backend;

/// Every registered backend's score, in registration order. One complexity record serves all
/// of them unless a subclass scores in its own way.
std::vector<nb::object> score_all(nb::handle self, nb::handle circuit, nb::handle shots_obj,
                                  int64_t shots) {
    // The names are copied first, so a registry changed by Python code during scoring does not
    // disturb the loop.
    nb::object names = nb::list(LUMENOR_GET(self, "backends"));
    std::vector<nb::object> scores;
    // Looked up on the type, which finds an override in a subclass.
    nb::object method = nb::steal(
        kit::check(PyObject_GetAttrString((PyObject *) Py_TYPE(self.ptr()), "score_backend")));
    if (method.ptr() == own_score_backend.ptr()) {
        nb::object complexity;
        for (nb::handle name : names) {
            // The circuit is sized at the first name, so an empty registry does not touch it.
            if (!complexity.is_valid())
                complexity = analyze(circuit);
            else  // a fresh record per score, as each scoring analyses the circuit anew
                complexity = circuit_complexity.make(
                    {circuit_complexity.get(complexity, 0), circuit_complexity.get(complexity, 1),
                     circuit_complexity.get(complexity, 2), circuit_complexity.get(complexity, 3),
                     circuit_complexity.get(complexity, 4), circuit_complexity.get(complexity, 5)});
            scores.push_back(score_with(self, name, complexity, shots));
        }
    } else {
        // An overriding method gets the caller's own shots object and sizes the circuit itself if
        // it needs to.
        for (nb::handle name : names)
            scores.push_back(self.attr("score_backend")(name, circuit, shots_obj));
    }
    return scores;
}

double total_of(nb::handle score) { return as_double(LUMENOR_GET(score, "total_score")); }

// Puts the highest total first. The totals are read once into pairs with their old positions, so
// the comparison runs no Python code and cannot raise halfway through the sort.
void sort_scores(std::vector<nb::object> &scores) {
    std::vector<std::pair<double, size_t>> keyed;
    for (size_t i = 0; i < scores.size(); ++i)
        keyed.emplace_back(total_of(scores[i]), i);
    // A stable sort on the total alone keeps ties in registration order: totals 0.79, 0.9, 0.79
    // come out as the second, the first, then the third.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<nb::object> sorted;
    for (auto &k : keyed)
        sorted.push_back(scores[k.second]);
    scores.swap(sorted);
}

// Stores the strategy as given, BALANCED when there is none, and starts with empty maps and a
// tracker of its own, so routers share no history.
void router_init(nb::handle self, kit::Any<"strategy", kit::none> strategy,
                 kit::Float<"performance_weight", 0.4> pw, kit::Float<"cost_weight", 0.3> cw,
                 kit::Float<"precision_weight", 0.3> prw) {
    kit::new_instance_lock(self);
    nb::object s =
        strategy.is_none() ? nb::borrow(PyStrategy::py(Strategy::BALANCED)) : strategy.object;
    double a = pw.value, b = cw.value, c = prw.value;
    double total = a + b + c;
    // The weights are scaled to a sum of 1, so 2, 1, 1 become 0.5, 0.25, 0.25. A sum of zero or
    // below is left as it is, which avoids dividing by zero.
    if (total > 0) {
        a /= total;
        b /= total;
        c /= total;
    }
    LUMENOR_SET(self, "strategy", s);
    LUMENOR_SET(self, "performance_weight", nb::float_(a));
    LUMENOR_SET(self, "cost_weight", nb::float_(b));
    LUMENOR_SET(self, "precision_weight", nb::float_(c));
    LUMENOR_SET(self, "backends", nb::dict());
    LUMENOR_SET(self, "capabilities", nb::dict());
    // The tracker is made with its default size, so it retains the last 100 attempts per backend.
    LUMENOR_SET(self, "denthal", nb::handle(tracker_type)());
    LUMENOR_SET(self, "cost_per_shot", nb::dict());
    kit::logger().info("SmartBackendRouter initialized with strategy={}", nb::str(s));
}

// Files three entries under one name. Registering a name again replaces them but leaves the
// tracker's history, so the new backend is judged by the old one's runs.
void register_backend(nb::handle self, kit::Str<"name"> name, kit::Any<"backend"> backend,
                      kit::Float<"cost_per_shot", 0.0> cost) {
    kit::InstanceLock guard(self);
    // The capabilities come first: a failed query enters nothing.
    nb::object caps = backend.object.attr("get_capabilities")();
    nb::object backends = LUMENOR_GET(self, "backends");
    nb::object capabilities = LUMENOR_GET(self, "capabilities");
    nb::object costs = LUMENOR_GET(self, "cost_per_shot");
    // The three maps must share their names: scoring looks up the capabilities of each name listed
    // in `backends` and raises KeyError without them.
    kit::check(PyObject_SetItem(backends.ptr(), name.object.ptr(), backend.object.ptr()));
    kit::check(PyObject_SetItem(capabilities.ptr(), name.object.ptr(), caps.ptr()));
    nb::object c = nb::float_(cost.value);
    kit::check(PyObject_SetItem(costs.ptr(), name.object.ptr(), c.ptr()));
    kit::logger().info("Registered backend: {} (cost={}/1k shots)", name.object, c);
}

// An unknown name is silently accepted. The backend goes first, then the other two entries.
void unregister_backend(nb::handle self, kit::Str<"name"> name) {
    kit::InstanceLock guard(self);
    nb::object backends = LUMENOR_GET(self, "backends");
    if (!kit::check(PySequence_Contains(backends.ptr(), name.object.ptr())))
        return;
    kit::check(PyObject_DelItem(backends.ptr(), name.object.ptr()));
    nb::object capabilities = LUMENOR_GET(self, "capabilities");
    // Checked separately, so an entry that is already gone does not stop the removal halfway.
    if (kit::check(PySequence_Contains(capabilities.ptr(), name.object.ptr())))
        kit::check(PyObject_DelItem(capabilities.ptr(), name.object.ptr()));
    nb::object costs = LUMENOR_GET(self, "cost_per_shot");
    if (kit::check(PySequence_Contains(costs.ptr(), name.object.ptr())))
        kit::check(PyObject_DelItem(costs.ptr(), name.object.ptr()));
    kit::logger().info("Unregistered backend: {}", name.object);
}

// Scores the registered backends, takes the best and returns it with its score, without running
// the circuit. An empty registry is refused before the strategy is touched.
nb::object select_backend(nb::handle self, kit::Any<"circuit"> circuit,
                          kit::Int<"shots", 1000> shots, kit::Any<"strategy", kit::none> strategy) {
    kit::InstanceLock guard(self);
    nb::object backends = LUMENOR_GET(self, "backends");
    if (kit::py_len(backends) == 0)
        kit::raise_value_error("No backends registered");
    // Scoring reads the strategy from the router, so a strategy for this call is put there and the
    // former one is restored on both ways out. The lock held since the start keeps other locked
    // calls from seeing the temporary value.
    nb::object remembered = LUMENOR_GET(self, "strategy");
    if (!strategy.is_none())
        LUMENOR_SET(self, "strategy", strategy.object);
    nb::object result;
    try {
        std::vector<nb::object> scores =
            score_all(self, circuit.object, shots.object, shots.value());
        sort_scores(scores);
        // After sorting, a first total of 0 means that no backend scored above it: they are too
        // small for the circuit, or their recorded failures brought a multiplied total to 0. The
        // error is raised inside the block, so the strategy is restored for it too.
        if (scores.empty() || total_of(scores[0]) == 0)
            kit::raise_value_error("No suitable backend found for circuit");
        nb::object best = scores[0];
        nb::object name = LUMENOR_GET(best, "backend_name");
        // A score from a subclass must name a registered backend, otherwise this lookup raises
        // KeyError.
        nb::object backend = nb::steal(kit::check(PyObject_GetItem(backends.ptr(), name.ptr())));
        kit::logger().info("Selected backend: {} (score={:.3f})", name,
                           LUMENOR_GET(best, "total_score"));
        // The text needs the repr of up to three scores, so it is built when debug output is on
        // and not otherwise.
        if (kit::logger().enabled(kit::Logger::debug_level)) {
            std::string text = "[";
            for (size_t i = 0; i < std::min<size_t>(3, scores.size()); ++i)
                text += (i ? ", " : "") + kit::repr(scores[i]);
            kit::logger().log(kit::Logger::debug_level, "All scores: " + text + "]");
        }
        result = nb::make_tuple(backend, best);
    } catch (...) {
        // Restores the strategy before the error travels on; without this a failed call would
        // change how later calls score.
        LUMENOR_SET(self, "strategy", remembered);
        throw;
    }
    LUMENOR_SET(self, "strategy", remembered);
    return result;
}

// Ranks under the router's own strategy and keeps the lock while a backend runs, so other locked
// calls from another thread wait for the whole execution. Scores are not refreshed between
// attempts: a failure changes the ranking of the next call, not of this one.
nb::object execute_with_fallback(nb::handle self, kit::Any<"circuit"> circuit,
                                 kit::Int<"shots", 1000> shots,
                                 kit::Int<"max_retries", 3> max_retries) {
    kit::InstanceLock guard(self);
    std::vector<nb::object> scores = score_all(self, circuit.object, shots.object, shots.value());
    std::vector<nb::object> candidates;
    // Backends with a total of 0 are dropped first, so they do not use up attempts.
    for (auto &s : scores)
        if (total_of(s) > 0)
            candidates.push_back(s);
    sort_scores(candidates);
    if (candidates.empty())
        kit::raise_value_error("No suitable backends available");
    // The first max_retries candidates, as slicing with [:max_retries] takes them.
    int64_t size = (int64_t) candidates.size(), retries = max_retries.clamped();
    // With 5 candidates, 3 takes three, 8 takes five, -1 takes four, and 0 or -9 takes none.
    int64_t take = retries >= 0 ? std::min(retries, size) : std::max<int64_t>(0, size + retries);
    // Stays like this when no attempt is made, so the final error then ends in "Last error: None".
    std::string last_error = "None";
    nb::object backends = LUMENOR_GET(self, "backends");
    for (int64_t i = 0; i < take; ++i) {
        nb::object name = LUMENOR_GET(candidates[i], "backend_name");
        nb::object backend = nb::steal(kit::check(PyObject_GetItem(backends.ptr(), name.ptr())));
        kit::logger().info("Attempting execution with {} (attempt {}/{})", name, i + 1,
                           max_retries.object);
        // Taken just before the call, so scoring time does not enter the backend's history.
        double start = kit::wall_clock();
        try {
            nb::object result = backend.attr("execute")(circuit.object, "shots"_a = shots.object);
            double elapsed = kit::wall_clock() - start;
            // The price of the whole run: 0.5 per 1000 with 2000 shots is recorded as 1.0.
            double cost = cost_of(self, name) * (double) shots.value() / 1000.0;
            LUMENOR_GET(self, "denthal")
                .attr("record_execution")(name, elapsed, "success"_a = true, "cost"_a = cost);
            kit::logger().info("Execution successful with {} in {:.3f}s", name, elapsed);
            return result;
        } catch (nb::python_error &e) {
            // Exceptions outside the ordinary kind are passed on at once, without a record and
            // without trying the next backend.
            if (!kit::is_ordinary(e))
                throw;
            double elapsed = kit::wall_clock() - start;
            // The text is taken while `e` still holds the error, because `restore` gives it back
            // to Python.
            last_error = kit::exception_text(e);
            e.restore();
            // The error has to be gone before the tracker is called, since Python calls must not
            // start with one pending.
            PyErr_Clear();
            // A failed attempt also enters the time history, and at no cost. A success that cost
            // 1.0 followed by a failure gives an average cost of 0.5.
            LUMENOR_GET(self, "denthal")
                .attr("record_execution")(name, elapsed, "success"_a = false, "cost"_a = 0.0);
            kit::logger().warning("Execution failed with {}: {}", name,
                                  nb::str(last_error.c_str(), last_error.size()));
        }
    }
    // Reached when the loop ends without a result. The text is that of the latest failure; earlier
    // ones are found in the log.
    kit::raise_runtime_error("All backends failed. Last error: " + last_error);
}

// Reads the tracker by the same functions as the scoring, so the figures match what the next score
// will use.
nb::object backend_statistics(nb::handle self) {
    kit::InstanceLock guard(self);
    nb::dict out;
    nb::object tracker = LUMENOR_GET(self, "denthal");
    nb::object capabilities = LUMENOR_GET(self, "capabilities");
    // Loops over a copy of the names. A backend that has not run yet shows a time of 1.0, a
    // success rate of 1.0 and a cost of 0.0.
    for (nb::handle name : nb::list(LUMENOR_GET(self, "backends"))) {
        nb::dict entry;
        entry["avg_execution_time"] = avg_time(tracker, name);
        entry["success_rate"] = success_rate(tracker, name);
        entry["avg_cost"] = avg_cost(tracker, name);
        // Raises KeyError for a backend without capabilities, so a broken pairing of the maps is
        // not hidden.
        entry["capabilities"] =
            nb::steal(kit::check(PyObject_GetItem(capabilities.ptr(), name.ptr())));
        out[name] = entry;
    }
    return out;
}

// Set when the module loads and called by `create_selvick` to build routers.
nb::handle router_type;

// The type of `backends` is checked before a router exists, so a wrong argument has no side
// effects. None gives a router without backends.
nb::object create_selvick(kit::Any<"backends", kit::none> backends,
                          kit::Any<"strategy", kit::none> strategy) {
    if (!backends.is_none() && !PyDict_Check(backends.get().ptr()))
        kit::raise_argument_type("backends", "dict", backends.get());
    // Without a strategy the argument is left out, which leaves the default to the constructor.
    nb::object router =
        strategy.is_none() ? router_type() : router_type("strategy"_a = strategy.object);
    // Loops over a copy because registering calls `get_capabilities`, Python code that could
    // change the caller's dictionary during the loop. The method is called by name, and an error
    // on one backend ends the call without returning a router.
    if (!backends.is_none())
        for (auto [name, backend] :
             nb::steal<nb::dict>(kit::check(PyDict_Copy(backends.object.ptr()))))
            router.attr("register_backend")(name, backend);
    return router;
}

}  // namespace lumenor::routing

using namespace lumenor::routing;

LUMENOR_MODULE(m) {
    m.doc() = "Smart backend routing: scores, strategies, selection and execution with fallback.";
    kit::import_cached("lumenor.core", "UnifiedCircuit");
    m.attr("UnifiedCircuit") = kit::import_cached("lumenor.core", "UnifiedCircuit");
    m.attr("QuantumBackend") = kit::import_cached("lumenor.backends", "QuantumBackend");
    m.attr("BackendCapabilities") = kit::import_cached("lumenor.backends", "BackendCapabilities");
    kit::logger();

    // The enum has to exist before a router is made, since its constructor takes the BALANCED
    // member from it.
    nb::object strategy_enum = PyStrategy::create(m, "RoutingStrategy");
    strategy_enum.attr("__doc__") = "How the router combines its scores.";

    nb::handle float_t = kit::import_cached("builtins", "float");
    nb::handle int_t = kit::import_cached("builtins", "int");
    // The order of these fields is the order in which `score_with` passes its values. Moving a
    // line here without changing both calls there would put figures under wrong names.
    backend_score =
        kit::RecordBuilder(m, "BackendScore")
            .doc("The score of one backend for one circuit.")
            .field("backend_name", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached("builtins", "str"))
            .field("total_score", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("speed_score", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("cost_score", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("precision_score", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("capability_score", kit::Kind::any, kit::Default::required, nb::handle(),
                   float_t)
            .field("availability_score", kit::Kind::any, kit::Default::required, nb::handle(),
                   float_t)
            .field("metadata", kit::Kind::dict, kit::Default::new_dict)
            .def("__repr__",
                 [](nb::handle self) {
                     // Shows the total and two of the partial scores to keep log lines short; the
                     // precision, capability and availability scores are left out.
                     return kit::format("BackendScore({}, total={:.3f}, speed={:.2f}, cost={:.2f})",
                                        nb::str(LUMENOR_GET(self, "backend_name")),
                                        LUMENOR_GET(self, "total_score"),
                                        LUMENOR_GET(self, "speed_score"),
                                        LUMENOR_GET(self, "cost_score"));
                 })
            .finish();

    // The order of the six fields must match the list in `analyze` and the positions 0 to 5 that
    // `score_all` copies.
    circuit_complexity =
        kit::RecordBuilder(m, "CircuitComplexity")
            .doc("The size figures of one circuit with an estimated runtime in seconds.")
            .field("n_qubits", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("n_gates", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("depth", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("n_two_qubit_gates", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("n_parameters", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("estimated_runtime", kit::Kind::any, kit::Default::required, nb::handle(),
                   float_t)
            .def_static(
                "analyze", [](kit::Any<"circuit"> circuit) { return analyze(circuit.get()); },
                "Sizes a circuit: gates, two-qubit gates, named parameters, depth and runtime.")
            .finish();

    // The released reference keeps the class alive, because the static handle does not own it.
    tracker_type =
        kit::ClassBuilder(m, "PerformanceTracker")
            .doc("Bounded per-backend histories of execution times, successes and costs.")
            .def("__init__", &tracker_init)
            .def("record_execution", &tracker_record, kit::plain,
                 "Appends one execution to the backend's histories.")
            .def(
                "get_avg_execution_time",
                [](nb::handle self, kit::Str<"backend_name"> name) {
                    // The value for an empty history has to agree with the one in `avg_time`, or a
                    // subclass that inherits this method would be scored differently from the
                    // plain tracker. The same holds for the two methods below.
                    return queue_mean(self, "execution_times", name.object, 1.0);
                },
                kit::plain, "Mean of the retained execution times; 1.0 without history.")
            .def(
                "get_success_rate",
                [](nb::handle self, kit::Str<"backend_name"> name) {
                    return queue_mean(self, "success_rates", name.object, 1.0);
                },
                kit::plain, "Fraction of retained executions that succeeded; 1.0 without history.")
            .def(
                "get_avg_cost",
                [](nb::handle self, kit::Str<"backend_name"> name) {
                    return queue_mean(self, "costs", name.object, 0.0);
                },
                kit::plain, "Mean of the retained costs; 0.0 without history.")
            .finish()
            .release();

    // The router class is kept by a released reference as well; `create_selvick` depends on it.
    router_type =
        kit::ClassBuilder(m, "SmartBackendRouter")
            .doc("Scores registered backends for a circuit, selects the best and executes with "
                 "fallback.")
            .def("__init__", &router_init)
            .def("register_backend", &register_backend, kit::plain,
                 "Registers a backend with its cost of 1000 shots.")
            .def("unregister_backend", &unregister_backend, kit::plain,
                 "Removes a backend; its history stays.")
            .def("_calculate_capability_score",
                 [](nb::handle self, kit::Str<"backend_name"> n, kit::Any<"complexity"> c) {
                     // The five partial-score methods expose the functions that `score_with` calls
                     // directly. Overriding one in a subclass therefore does not change the total;
                     // overriding `score_backend` does.
                     return capability_score(self, n.object, c.get());
                 })
            .def("_calculate_speed_score",
                 [](nb::handle self, kit::Str<"backend_name"> n, kit::Any<"complexity"> c) {
                     return speed_score(self, n.object, c.get());
                 })
            .def("_calculate_cost_score",
                 [](nb::handle self, kit::Str<"backend_name"> n, kit::Int<"shots", 1000> s) {
                     return cost_score(self, n.object, s.value());
                 })
            .def("_calculate_precision_score",
                 [](nb::handle self, kit::Str<"backend_name"> n) {
                     return precision_score(self, n.object);
                 })
            .def("_calculate_availability_score",
                 [](nb::handle self, kit::Str<"backend_name"> n) {
                     return availability_score(self, n.object);
                 })
            .def(
                "score_backend",
                [](nb::handle self, kit::Str<"backend_name"> n, kit::Any<"circuit"> c,
                   kit::Int<"shots", 1000> s) {
                    // Takes no lock of its own. `select_backend` and `execute_with_fallback` reach
                    // a subclass's version of this method while they hold the router's lock.
                    return score_backend(self, n.object, c.get(), s.value());
                },
                kit::plain, "The BackendScore of one backend for a circuit.")
            .def("select_backend", &select_backend, kit::plain,
                 "The best backend and its score, as a pair.")
            .def("execute_with_fallback", &execute_with_fallback, kit::plain,
                 "Runs the circuit on the best candidates in turn until one succeeds.")
            .def(
                "get_backend_statistics", [](nb::handle self) { return backend_statistics(self); },
                kit::plain,
                "Average time, success rate, average cost and capabilities per backend.")
            .finish()
            .release();
    // Read once the class is finished and kept by a released reference, so `score_all` can compare
    // identities for as long as the process runs.
    own_score_backend =
        nb::steal(kit::check(PyObject_GetAttrString(router_type.ptr(), "score_backend"))).release();

    kit::def(m, "create_selvick", &create_selvick, kit::plain,
             "A router with the given backends registered at no cost.");
}
