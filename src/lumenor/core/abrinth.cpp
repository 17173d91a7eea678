// The quantum state store: named state vectors labelled with equally probable contexts, each
// coherent for its own window of milliseconds; capacity eviction of the oldest state,
// measurement, lookups and counts, and a background decoherence sweep on the caller's loop.
//
// `states` is a plain dict that callers may read. Eviction finds the oldest state through an
// index on (creation time, place in the dict) that the store's own operations keep; before it
// trusts the index it checks it against the dict (same dict, same size, the candidate's record
// and time unchanged) and rebuilds it by one scan when anything else changed the store.
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::state_store {

enum class StateStatus : uint8_t { CREATED, ACTIVE, MEASURED, DECOHERED, ARCHIVED };
inline constexpr auto state_statuses = kit::make_enum_table(
    kit::EnumEntry{"CREATED", "created"}, kit::EnumEntry{"ACTIVE", "active"},
    kit::EnumEntry{"MEASURED", "measured"}, kit::EnumEntry{"DECOHERED", "decohered"},
    kit::EnumEntry{"ARCHIVED", "archived"});
static_assert(state_statuses.values_unique());
using PyStateStatus = kit::StrEnum<StateStatus, state_statuses>;

kit::Record quantum_state;
enum Field {
    STATE_ID,
    VECTOR,
    CONTEXTS,
    COHERENCE_TIME,
    CREATION_TIME,
    STATUS,
    MEASUREMENT_COUNT,
    LAST_MEASURED
};

/// The value of a float, or of an int that a double holds exactly.
bool exact_double(PyObject *v, double &out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (i == -1 && PyErr_Occurred()) || i > (1LL << 53) || i < -(1LL << 53)) {
            PyErr_Clear();
            return false;
        }
        out = (double) i;
        return true;
    }
    return false;
}

PyObject *slot(nb::handle record, Field f) {
    return quantum_state.get(record, f).ptr();  // borrowed: the record keeps it
}

/// The five StateStatus members, in declaration order.
PyObject *status_members[5];

/// The coherence test of a QuantumState itself with float (or exactly held int) times and a
/// StateStatus: 1 or 0, or -1 when its fields need Python's own arithmetic.
int quick_coherent(PyObject *record, double now) {
    PyObject *creation = quantum_state.peek(record, CREATION_TIME);
    PyObject *window = quantum_state.peek(record, COHERENCE_TIME);
    PyObject *status = quantum_state.peek(record, STATUS);
    double c = 0, w = 0;
    if (!creation || !window || !status || !exact_double(creation, c) || !exact_double(window, w))
        return -1;
    if (!((now - c) * 1000.0 < w))
        return 0;
    if (status == status_members[(int) StateStatus::DECOHERED])
        return 0;
    for (PyObject *member : status_members)
        if (status == member)
            return 1;
    return -1;
}

/// The coherence test of a QuantumState's own fields: (now − creation) × 1000 < coherence_time
/// and status not DECOHERED, with Python's arithmetic for fields of any other kind.
bool coherent_fields(nb::handle record, nb::handle current_time) {
    double now = 0;
    if (Py_TYPE(record.ptr()) == (PyTypeObject *) quantum_state.type().ptr() &&
        exact_double(current_time.ptr(), now)) {
        int quick = quick_coherent(record.ptr(), now);
        if (quick >= 0)
            return quick == 1;
    }
    nb::object creation = quantum_state.get(record, CREATION_TIME);
    nb::object window = quantum_state.get(record, COHERENCE_TIME);
    nb::object elapsed =
        nb::steal(kit::check(PyNumber_Subtract(current_time.ptr(), creation.ptr())));
    elapsed = nb::steal(kit::check(PyNumber_Multiply(elapsed.ptr(), nb::int_(1000).ptr())));
    if (!kit::check(PyObject_RichCompareBool(elapsed.ptr(), window.ptr(), Py_LT)))
        return false;
    nb::object status = quantum_state.get(record, STATUS);
    PyObject *decohered = status_members[(int) StateStatus::DECOHERED];
    return status.ptr() != decohered &&
           !kit::check(PyObject_RichCompareBool(status.ptr(), decohered, Py_EQ));
}

/// `record.is_coherent(now)`: natively for a QuantumState itself, through the method for
/// anything else (a subclass may redefine it; a foreign object raises its own error).
bool is_coherent(nb::handle record, nb::handle now, double now_value, bool now_exact) {
    if (Py_TYPE(record.ptr()) == (PyTypeObject *) quantum_state.type().ptr()) {
        if (now_exact) {
            int quick = quick_coherent(record.ptr(), now_value);
            if (quick >= 0)
                return quick == 1;
        }
        return coherent_fields(record, now);
    }
    return kit::truthy(record.attr("is_coherent")(now));
}

/// One clock reading with its value, for scans that test many records against it.
struct Now {
    nb::object object = kit::wall_clock_object();
    double value = 0;
    bool exact = exact_double(object.ptr(), value);
    bool test(nb::handle record) const { return is_coherent(record, object, value, exact); }
};

// ---------------------------------------------------------------------------------------------
// The eviction index

/// (creation time, place) → id for every stored state, as the store's own operations left it.
/// Ids are the dict's own str keys (hashes cached by the interpreter); places are unique, so
/// the order never compares ids.
class Index {
public:
    struct Entry {
        double time;
        uint64_t place;
        nb::object record;
    };

    /// Whether the index describes `states` as it is: same dict, same size, and the oldest
    /// entry's record still stored under its id with the time it was indexed at.
    bool describes(nb::handle states) {
        if (!usable_ || states.ptr() != dict_.ptr() ||
            (size_t) PyDict_GET_SIZE(states.ptr()) != entries_.size())
            return false;
        if (order_.empty())
            return true;
        const auto &[time, place, id] = *order_.begin();
        const Entry &e = entries_.at(Key{id.ptr()});
        PyObject *stored = PyDict_GetItemWithError(states.ptr(), id.ptr());
        if (!stored) {
            PyErr_Clear();
            return false;
        }
        double t = 0;
        return stored == e.record.ptr() &&
               Py_TYPE(stored) == (PyTypeObject *) quantum_state.type().ptr() &&
               exact_double(slot(stored, CREATION_TIME), t) && t == time;
    }

    /// Indexes every state of `states` in dict order; unusable when a key is not a str or a
    /// record not a QuantumState with a numeric, non-NaN creation time.
    void rebuild(nb::handle states) {
        clear();
        dict_ = nb::borrow(states);
        if (!PyDict_Check(states.ptr()))
            return;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(states.ptr(), &pos, &key, &value)) {
            double t = 0;
            if (!PyUnicode_CheckExact(key) ||
                Py_TYPE(value) != (PyTypeObject *) quantum_state.type().ptr() ||
                !exact_double(slot(value, CREATION_TIME), t) || std::isnan(t)) {
                clear();
                return;
            }
            insert(key, t, value);
        }
        usable_ = true;
    }

    /// The id of the oldest entry (smallest time, then earliest place); the index must not be empty.
    nb::handle oldest() const { return std::get<2>(*order_.begin()); }

    /// Records `record` under `id` at `time`, keeping the id's place when it is indexed already.
    void put(nb::handle states, nb::handle id, double time, nb::handle record) {
        if (!usable_ || states.ptr() != dict_.ptr())
            return;
        if (std::isnan(time) || !PyUnicode_CheckExact(id.ptr())) {
            clear();
            return;
        }
        auto it = entries_.find(Key{id.ptr()});
        if (it == entries_.end()) {
            insert(id.ptr(), time, record.ptr());
            return;
        }
        order_.erase({it->second.time, it->second.place, it->first.object()});
        it->second.time = time;
        it->second.record = nb::borrow(record);
        order_.insert({time, it->second.place, it->first.object()});
    }

    void erase(nb::handle id) {
        if (!PyUnicode_CheckExact(id.ptr()))
            return;
        auto it = entries_.find(Key{id.ptr()});
        if (it == entries_.end())
            return;
        order_.erase({it->second.time, it->second.place, it->first.object()});
        entries_.erase(it);
    }

    void clear() {
        order_.clear();
        entries_.clear();
        usable_ = false;
        next_place_ = 0;
    }

private:
    /// A str id held by the index: equal by value, hashed by the interpreter.
    struct Key {
        PyObject *ptr;
        nb::object owned;
        explicit Key(PyObject *p, bool own = false) : ptr(p) {
            if (own)
                owned = nb::borrow(p);
        }
        nb::object object() const { return nb::borrow(ptr); }
        bool operator==(const Key &o) const {
            return ptr == o.ptr || PyUnicode_Compare(ptr, o.ptr) == 0;
        }
    };
    struct KeyHash {
        size_t operator()(const Key &k) const { return (size_t) PyObject_Hash(k.ptr); }
    };
    struct ByTime {
        bool operator()(const std::tuple<double, uint64_t, nb::object> &a,
                        const std::tuple<double, uint64_t, nb::object> &b) const {
            return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b)
                                                    : std::get<1>(a) < std::get<1>(b);
        }
    };

    void insert(PyObject *id, double time, PyObject *record) {
        uint64_t place = next_place_++;
        auto [it, _] = entries_.emplace(Key(id, true), Entry{time, place, nb::borrow(record)});
        order_.insert({time, place, it->first.object()});
    }

    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::set<std::tuple<double, uint64_t, nb::object>, ByTime> order_;
    nb::object dict_;
    uint64_t next_place_ = 0;
    bool usable_ = false;
};

struct Manager {
    Index index;
};
using Self = nb::pointer_and_handle<Manager>;

nb::object states_of(nb::handle self) { return LUMENOR_GET(self, "states"); }

/// Removes `key` from `states` and from the index.
void remove(Manager &m, nb::handle states, nb::handle key) {
    kit::check(PyObject_DelItem(states.ptr(), key.ptr()));
    m.index.erase(key);
}

/// The smallest creation time by Python's own comparisons, first in dict order among equals
/// (min over the items), for stores the index cannot describe.
nb::object oldest_by_scan(nb::handle states) {
    nb::object best_key, best_time;
    for (nb::handle item :
         nb::steal(kit::check(PyObject_CallMethod(states.ptr(), "items", nullptr)))) {
        nb::object key = item[0];
        nb::object time = LUMENOR_GET(item[1], "creation_time");
        if (!best_key.is_valid() ||
            kit::check(PyObject_RichCompareBool(time.ptr(), best_time.ptr(), Py_LT))) {
            best_key = key;
            best_time = time;
        }
    }
    return best_key;
}

kit::Coro evict_oldest(nb::object self) {
    Manager &m = *nb::inst_ptr<Manager>(self);
    nb::object states = states_of(self);
    if (nb::len(states) == 0)
        co_return nb::none();
    if (!m.index.describes(states))
        m.index.rebuild(states);
    nb::object oldest;
    if (m.index.describes(states)) {
        oldest = nb::borrow(m.index.oldest());
    } else {
        oldest = oldest_by_scan(states);
    }
    remove(m, states, oldest);
    kit::logger().debug("Evicted state: {}", oldest);
    co_return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Creation and measurement

/// StateManager._evict_oldest_state as defined here; creation awaits it directly unless a
/// subclass, a replacement on the class or the instance redefines it.
kit::OwnMethod own_evict;

/// Holds the manager's asyncio lock from `acquire` until the frame ends.
class LockHold {
public:
    explicit LockHold(nb::object lock) : lock_(std::move(lock)) {}
    LockHold(const LockHold &) = delete;
    ~LockHold() {
        if (!held_)
            return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r)
            PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
        PyErr_Restore(type, value, trace);
    }
    nb::object acquire() { return lock_.attr("acquire")(); }
    void held() { held_ = true; }

private:
    nb::object lock_;
    bool held_ = false;
};

kit::Coro create_superposition(nb::object self, nb::object state_id, nb::object vectors,
                               nb::object contexts, nb::object coherence_time) {
    LockHold hold(LUMENOR_GET(self, "_lock"));
    co_await hold.acquire();
    hold.held();

    // Bad input fails before anything is evicted. The lists are read from snapshots: the
    // eviction and the configuration are Python code that may change them.
    kit::Snapshot context_items(contexts), vector_items(vectors);
    const Py_ssize_t n = context_items.size();
    if (n == 0)
        kit::raise(PyExc_ZeroDivisionError, "float division by zero");
    if (vector_items.empty())
        kit::raise_value_error("vectors must hold at least one vector");

    nb::object config = LUMENOR_GET(self, "config");
    if (!config.is_none()) {
        nb::object limit = LUMENOR_GET(config, "max_quantum_states");
        if (kit::check(PyObject_RichCompareBool(nb::int_(nb::len(states_of(self))).ptr(),
                                                limit.ptr(), Py_GE))) {
            if (own_evict.is_own(self))
                co_await evict_oldest(self);
            else
                co_await self.attr("_evict_oldest_state")();
        }
    }

    nb::object probability = nb::float_(1.0 / (double) n);
    nb::list pairs;
    for (Py_ssize_t i = 0; i < n; ++i)
        pairs.append(nb::make_tuple(context_items[i], probability));

    nb::object window;
    if (!coherence_time.is_none() && PyFloat_AS_DOUBLE(coherence_time.ptr()) != 0.0)
        window = coherence_time;
    else if (!config.is_none())
        window = LUMENOR_GET(config, "default_coherence_time");
    else
        window = nb::float_(1000.0);

    nb::object now = kit::wall_clock_object();
    nb::object record =
        quantum_state.make({state_id, vector_items[0], pairs, window, now,
                            PyStateStatus::py(StateStatus::ACTIVE), nb::int_(0), nb::none()});
    nb::object states = states_of(self);
    kit::check(PyObject_SetItem(states.ptr(), state_id.ptr(), record.ptr()));
    Manager &m = *nb::inst_ptr<Manager>(self);
    double t = 0;
    if (exact_double(now.ptr(), t))
        m.index.put(states, state_id, t, record);
    else
        m.index.clear();
    kit::logger().debug("Created superposition state: {}", state_id);
    co_return record;
}

kit::Coro measure_with_context(nb::object self, nb::object state_id) {
    LockHold hold(LUMENOR_GET(self, "_lock"));
    co_await hold.acquire();
    hold.held();
    nb::object states = states_of(self);
    PyObject *found = PyDict_Check(states.ptr())
                          ? PyDict_GetItemWithError(states.ptr(), state_id.ptr())
                          : nullptr;
    if (!found && PyErr_Occurred())
        kit::raise_current();
    nb::object record;
    if (found) {
        record = nb::borrow(found);
    } else if (!PyDict_Check(states.ptr())) {
        record = states.attr("get")(state_id);
        if (record.is_none())
            co_return nb::none();
    } else {
        co_return nb::none();
    }
    Now clock;
    nb::object now = clock.object;
    if (!clock.test(record)) {
        LUMENOR_SET(record, "status", PyStateStatus::py(StateStatus::DECOHERED));
        remove(*nb::inst_ptr<Manager>(self), states, state_id);
        co_return nb::none();
    }
    LUMENOR_SET(record, "status", PyStateStatus::py(StateStatus::MEASURED));
    nb::object count = LUMENOR_GET(record, "measurement_count");
    LUMENOR_SET(record, "measurement_count",
                nb::steal(kit::check(PyNumber_Add(count.ptr(), nb::int_(1).ptr()))));
    LUMENOR_SET(record, "last_measured", now);
    co_return LUMENOR_GET(record, "vector");
}

// ---------------------------------------------------------------------------------------------
// Lookups, updates and counts

nb::object get_state(Self self, kit::Str<"state_id"> state_id) {
    nb::object states = states_of(self.h);
    nb::object record = states.attr("get")(state_id.object);
    if (record.is_none())
        return record;
    if (Now().test(record))
        return record;
    remove(*self.p, states, state_id.object);
    return nb::none();
}

void update_state(Self self, kit::Str<"state_id"> state_id, kit::Any<"new_vector"> new_vector) {
    nb::object states = states_of(self.h);
    if (!kit::check(PySequence_Contains(states.ptr(), state_id.object.ptr())))
        return;
    nb::object record =
        nb::steal(kit::check(PyObject_GetItem(states.ptr(), state_id.object.ptr())));
    nb::object now = kit::wall_clock_object();
    LUMENOR_SET(record, "vector", new_vector.object);
    LUMENOR_SET(record, "creation_time", now);
    double t = 0;
    if (exact_double(now.ptr(), t) &&
        Py_TYPE(record.ptr()) == (PyTypeObject *) quantum_state.type().ptr())
        self.p->index.put(states, state_id.object, t, record);
    else
        self.p->index.clear();
}

/// Calls `visit(record)` for every stored record, in dict order.
template <typename F>
void each_record(nb::handle states, F &&visit) {
    if (PyDict_Check(states.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(states.ptr(), &pos, &key, &value)) {
            nb::object keep =
                nb::borrow(value);  // a method of a foreign record may change the dict
            visit(keep);
        }
        return;
    }
    for (nb::handle v : nb::steal(kit::check(PyObject_CallMethod(states.ptr(), "values", nullptr))))
        visit(v);
}

int64_t active_count(nb::handle self) {
    Now now;
    int64_t n = 0;
    each_record(states_of(self), [&](nb::handle r) { n += now.test(r) ? 1 : 0; });
    return n;
}

nb::object coherent_states(nb::handle self) {
    Now now;
    nb::list out;
    each_record(states_of(self), [&](nb::handle r) {
        if (now.test(r))
            kit::check(PyList_Append(out.ptr(), r.ptr()));
    });
    return out;
}

// ---------------------------------------------------------------------------------------------
// The decoherence sweep

kit::Coro apply_decoherence(nb::object self) {
    LockHold hold(LUMENOR_GET(self, "_lock"));
    co_await hold.acquire();
    hold.held();
    Now now;
    nb::object states = states_of(self);
    nb::list removed;
    std::vector<std::pair<nb::object, nb::object>> snapshot;
    if (PyDict_Check(states.ptr())) {
        snapshot.reserve((size_t) PyDict_GET_SIZE(states.ptr()));
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(states.ptr(), &pos, &key, &value))
            snapshot.emplace_back(nb::borrow(key), nb::borrow(value));
    } else {
        for (nb::handle item :
             nb::steal(kit::check(PyObject_CallMethod(states.ptr(), "items", nullptr))))
            snapshot.emplace_back(item[0], item[1]);
    }
    Manager &m = *nb::inst_ptr<Manager>(self);
    nb::handle decohered = status_members[(int) StateStatus::DECOHERED];
    for (auto &[key, record] : snapshot) {
        if (now.test(record))
            continue;
        LUMENOR_SET(record, "status", decohered);
        remove(m, states, key);
        kit::check(PyList_Append(removed.ptr(), key.ptr()));
    }
    co_return removed;
}

kit::Coro decoherence_loop(nb::object self) {
    nb::handle sleep = kit::import_cached("asyncio", "sleep");
    nb::handle cancelled = kit::import_cached("asyncio", "CancelledError");
    for (;;) {
        bool waited = false;
        try {
            nb::object config = LUMENOR_GET(self, "config");
            nb::object interval = config.is_none()
                                      ? nb::object(nb::int_(60))
                                      : LUMENOR_GET(config, "decoherence_check_interval");
            co_await sleep(interval);
            waited = true;
            co_await self.attr("apply_decoherence")();
        } catch (nb::python_error &e) {
            if (e.matches(cancelled))
                co_return nb::none();
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().error("Error in decoherence loop: {}", kit::exception_text(e));
        }
        if (!waited) {
            // A cycle that cannot even wait would repeat at once: pace it by the default interval.
            try {
                co_await sleep(60);
            } catch (nb::python_error &e) {
                if (e.matches(cancelled))
                    co_return nb::none();
                throw;
            }
        }
    }
}

kit::Coro start(nb::object self) {
    nb::object task = LUMENOR_GET(self, "_decoherence_task");
    bool alive = !task.is_none() && !kit::truthy(task.attr("done")());
    if (!alive)
        LUMENOR_SET(self, "_decoherence_task",
                    kit::import_cached("asyncio", "create_task")(self.attr("_decoherence_loop")()));
    kit::logger().info("State manager started");
    co_return nb::none();
}

kit::Coro stop(nb::object self) {
    nb::object task = LUMENOR_GET(self, "_decoherence_task");
    if (!task.is_none()) {
        task.attr("cancel")();
        try {
            co_await task;
        } catch (nb::python_error &e) {
            if (!e.matches(kit::import_cached("asyncio", "CancelledError")))
                throw;
        }
    }
    kit::logger().info("State manager stopped");
    co_return nb::none();
}

}  // namespace lumenor::state_store

using namespace lumenor::state_store;

LUMENOR_MODULE(m) {
    m.doc() = "The quantum state store: StateStatus, QuantumState and StateManager.";

    nb::object status_cls = PyStateStatus::create(m, "StateStatus");
    for (int i = 0; i < 5; ++i)
        status_members[i] = PyStateStatus::py((StateStatus) i).ptr();
    nb::handle float_t = kit::import_cached("builtins", "float");
    quantum_state = kit::RecordBuilder(m, "QuantumState")
                        .doc("One stored state: its vector, context pairs, coherence window (ms "
                             "from creation_time, s) and status.")
                        .field("state_id", kit::Kind::string)
                        .field("vector")
                        .field("contexts", kit::Kind::list)
                        .field("coherence_time", kit::Kind::real)
                        .field("creation_time", kit::Kind::real)
                        .field_default("status", kit::Kind::any,
                                       PyStateStatus::py(StateStatus::CREATED), status_cls)
                        .field_default("measurement_count", kit::Kind::integer, nb::int_(0))
                        .field("last_measured", kit::Kind::any, kit::Default::none, nb::handle(),
                               kit::import_cached("typing", "Optional")[float_t])
                        .def(
                            "is_coherent",
                            [](nb::handle self, kit::Float<"current_time"> current_time) {
                                return coherent_fields(self, nb::float_(current_time.value));
                            },
                            kit::plain,
                            "True while (current_time − creation_time)·1000 < coherence_time and "
                            "status is not DECOHERED.")
                        .finish();

    nb::class_<Manager> manager(m, "StateManager", nb::dynamic_attr(),
                                "The in-memory store of QuantumState records, with capacity "
                                "eviction and a decoherence sweep.");
    manager.def(
        "__init__",
        [](nb::pointer_and_handle<Manager> self, kit::Any<"config", kit::none> config) {
            new (self.p) Manager();
            LUMENOR_SET(self.h, "config", config.object);
            nb::dict states;
            self.p->index.rebuild(states);
            LUMENOR_SET(self.h, "states", states);
            LUMENOR_SET(self.h, "_lock", kit::import_cached("asyncio", "Lock")());
            LUMENOR_SET(self.h, "_decoherence_task", nb::none());
        },
        "config"_a = nb::none());

    kit::method(
        manager, "create_superposition",
        [](Self self, kit::Str<"state_id"> state_id, kit::List<"vectors"> vectors,
           kit::List<"contexts"> contexts, kit::Any<"coherence_time", kit::none> coherence_time) {
            nb::object window = nb::none();
            if (!coherence_time.is_none()) {
                // Any real number, as a float; anything else is refused by the argument's name.
                const double v = PyFloat_AsDouble(coherence_time.object.ptr());
                if (v == -1.0 && PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError))
                        kit::raise_current();
                    PyErr_Clear();
                    kit::raise_argument_type("coherence_time", "float", coherence_time.object);
                }
                window = nb::float_(v);
            }
            return create_superposition(nb::borrow(self.h), state_id.object, vectors.object,
                                        contexts.object, window);
        },
        kit::coroutine,
        "Stores the first vector over the contexts, equally probable; evicts the oldest state at "
        "capacity.");
    kit::method(
        manager, "measure_with_context",
        [](Self self, kit::Str<"state_id"> state_id, kit::Str<"query_context">) {
            return measure_with_context(nb::borrow(self.h), state_id.object);
        },
        kit::coroutine,
        "The vector of a coherent state (marked MEASURED), else None (an expired state is "
        "dropped).");
    kit::method(
        manager, "_evict_oldest_state", [](Self self) { return evict_oldest(nb::borrow(self.h)); },
        kit::coroutine,
        "Removes the state with the smallest creation_time (first in order among equals).");
    own_evict = kit::OwnMethod(manager, "_evict_oldest_state");
    kit::method(manager, "get_state", &get_state, kit::plain,
                "The stored record while coherent; an expired one is dropped and None returned.");
    kit::method(manager, "update_state", &update_state, kit::plain,
                "Replaces a stored state's vector and restarts its coherence window.");
    kit::method(
        manager, "get_active_count", [](Self self) { return active_count(self.h); }, kit::plain,
        "The number of stored states coherent now.");
    kit::method(
        manager, "get_state_count", [](Self self) { return self.h.attr("get_active_count")(); },
        kit::plain, "The same as get_active_count().");
    kit::method(
        manager, "get_coherent_states", [](Self self) { return coherent_states(self.h); },
        kit::plain, "A new list of the stored records coherent now, in store order.");
    kit::method(
        manager, "apply_decoherence",
        [](Self self) { return apply_decoherence(nb::borrow(self.h)); }, kit::coroutine,
        "One sweep: every state no longer coherent is marked DECOHERED and removed; their ids.");
    kit::method(
        manager, "_decoherence_loop",
        [](Self self) { return decoherence_loop(nb::borrow(self.h)); }, kit::coroutine,
        "Waits the configured interval, sweeps, and repeats until cancelled.");
    kit::method(
        manager, "start", [](Self self) { return start(nb::borrow(self.h)); }, kit::coroutine,
        "Starts the decoherence sweep as a task on the running loop (one at a time).");
    kit::method(
        manager, "stop", [](Self self) { return stop(nb::borrow(self.h)); }, kit::coroutine,
        "Cancels the sweep and waits for it to end.");
}
