// Backend management: the name-keyed BackendManager, the MockQuantumBackend, a ready default
// manager and the registration of the IonQ backends.
#include "lumenor/kit/kit.hpp"
#include "run_checks.hpp"
#include "simulator_limits.hpp"

#include <optional>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::backends {

// Backend-interface members, looked up once at load.
nb::handle execution_result, backend_capabilities;
// All of these handles are null until the module body at the end of the file assigns them, so
// nothing that compares gate or backend types may run before that.
nb::handle gate_measure, gate_cnot, gate_cz, gate_swap;
nb::handle type_qpu, type_simulator, type_noisy_simulator, type_mock;
nb::handle native_rx, native_ry, native_rz;

/// A handle kept for the life of the process (the modules it comes from stay loaded).
nb::handle keep(nb::object value) { return value.release(); }

// Python's `==` as a C++ bool. Identical objects compare equal without calling their `__eq__`; a
// comparison that raises yields -1, which goes through kit::check before the test against 1.
bool equals(nb::handle a, nb::handle b) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

/// `iter(d.items())`: walks the live dictionary, so a change of its size between two steps
/// raises the interpreter's own RuntimeError at the next step.
nb::object items_iterator(nb::handle dict) {
    // Calling the `items` method, rather than using the C dictionary API, lets a dict subclass
    // supply its own pairs.
    nb::object items =
        nb::steal(kit::check(PyObject_CallMethodNoArgs(dict.ptr(), LUMENOR_INTERN("items"))));
    return nb::steal(kit::check(PyObject_GetIter(items.ptr())));
}

/// The next (key, value) pair of an items iterator; false at the end.
bool next_item(nb::handle iterator, nb::object &key, nb::object &value) {
    // PyIter_Next returns null both at the end and on failure, so the error indicator has to be
    // read to tell a finished walk from a broken one.
    nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
    if (!item.is_valid()) {
        if (PyErr_Occurred())
            kit::raise_current();
        return false;
    }
    // A dict subclass's own items() may yield anything: the pair is read through the checked walk.
    std::tie(key, value) = kit::pair_of(item);
    return true;
}

/// A dictionary attribute of a manager; anything else there is refused, not misread.
nb::object dict_attr(nb::handle self, const char *name) {
    // Callers hand the result straight to PyDict_* functions, which need a real dict, so the type
    // is checked here on each fetch. The attribute can be rebound from Python at any time; dict
    // subclasses pass.
    nb::object value = nb::getattr(self, name);
    if (!PyDict_Check(value.ptr()))
        kit::raise_type_error(kit::py_type_name(self) + "." + name + " must be a dict, not " +
                              kit::py_type_name(value));
    return value;
}

bool contains(nb::handle dict, nb::handle key) {
    return kit::check(PyDict_Contains(dict.ptr(), key.ptr())) == 1;
}

// ---------------------------------------------------------------------------------------------
// Backend manager

void manager_init(nb::handle self) {
    // All manager state lives in these three Python attributes and is read afresh by each method.
    // `_default_backend` is None or a key of `_backends`; register, unregister and
    // set_default_backend each keep it so.
    LUMENOR_SET(self, "_backends", nb::dict());
    LUMENOR_SET(self, "_default_backend", nb::none());
    LUMENOR_SET(self, "_backend_metadata", nb::dict());
}

// Adds or replaces an entry in both dictionaries and picks a default if there is none. Replacing a
// name keeps its original place in the dictionary order, which decides ties in find_best_backend
// and the successor in unregister_backend.
void register_backend(nb::handle self, kit::Str<"name"> name, kit::Any<"backend"> backend,
                      kit::Bool<"set_as_default", false> set_as_default,
                      kit::Dict<"metadata", kit::none> metadata) {
    // Both attributes are fetched and checked before the first write, so a wrong type in either
    // one raises with nothing changed.
    nb::object backends = dict_attr(self, "_backends"),
               all_metadata = dict_attr(self, "_backend_metadata");
    if (contains(backends, name.object))
        kit::logger().warning("Backend {} already registered, overwriting", name.object);
    kit::check(PyDict_SetItem(backends.ptr(), name.object.ptr(), backend.object.ptr()));
    // Omitted and empty metadata both become a new empty dict. Registering a name again without
    // metadata therefore clears what was stored for it earlier.
    bool has_metadata = !metadata.is_none() && PyDict_GET_SIZE(metadata.object.ptr()) > 0;
    nb::object stored = has_metadata ? metadata.object : nb::object(nb::dict());
    kit::check(PyDict_SetItem(all_metadata.ptr(), name.object.ptr(), stored.ptr()));
    // The default is None for a new manager and again after the last backend is removed, so the
    // next registration fills it even without set_as_default.
    if (set_as_default || LUMENOR_GET(self, "_default_backend").is_none())
        LUMENOR_SET(self, "_default_backend", name.object);
    kit::logger().info("Registered backend: {}", name.object);
}

// Removes the name from both dictionaries and, if it was the default, hands that role to the
// earliest remaining entry. With a, b and c registered and a the default, removing a makes b the
// default, while removing c leaves a in place.
void unregister_backend(nb::handle self, kit::Str<"name"> name) {
    nb::object backends = dict_attr(self, "_backends"),
               metadata = dict_attr(self, "_backend_metadata");
    // An unknown name returns before anything is changed or logged.
    if (!contains(backends, name.object))
        return;
    kit::check(PyObject_DelItem(backends.ptr(), name.object.ptr()));
    if (contains(metadata, name.object))
        kit::check(PyObject_DelItem(metadata.ptr(), name.object.ptr()));
    // This runs after the deletion, so the first key found below cannot be the name being removed.
    // An empty dictionary leaves `first` as None, which get_backend reports as having no default.
    if (equals(LUMENOR_GET(self, "_default_backend"), name.object)) {
        nb::object first = nb::none();
        nb::object it = nb::steal(kit::check(PyObject_GetIter(backends.ptr())));
        if (nb::object key = nb::steal(PyIter_Next(it.ptr())); key.is_valid())
            first = key;
        else if (PyErr_Occurred())
            kit::raise_current();
        LUMENOR_SET(self, "_default_backend", first);
    }
    kit::logger().info("Unregistered backend: {}", name.object);
}

// Resolves the name, or the default when none is given, and raises ValueError listing the
// registered names if the lookup fails.
nb::object get_backend(nb::handle self, kit::Str<"name", kit::none> name) {
    // An empty string counts as no name and selects the default, just as None does.
    nb::object lookup = !name.is_none() && PyUnicode_GET_LENGTH(name.object.ptr()) > 0
                            ? name.object
                            : LUMENOR_GET(self, "_default_backend");
    if (lookup.is_none())
        kit::raise_value_error("No backends registered and no default set");
    nb::object backends = dict_attr(self, "_backends");
    // The result is a borrowed reference. Null means either a missing key or a failed lookup, and
    // the error indicator separates the two.
    PyObject *backend = PyDict_GetItemWithError(backends.ptr(), lookup.ptr());
    if (!backend) {
        if (PyErr_Occurred())
            kit::raise_current();
        // Joining the dictionary itself iterates over its keys, which gives the names in
        // registration order.
        nb::object names = nb::str(", ").attr("join")(backends);
        kit::raise_value_error("Backend '" + kit::str(lookup) +
                               "' not found. Available backends: " + kit::str(names));
    }
    // Taking a reference of its own keeps the backend alive for the caller even if it is
    // unregistered afterwards.
    return nb::borrow(backend);
}

// Asks each backend for its info and capabilities and merges in what the manager knows. The
// backends' own methods run during the walk, so one that registers or removes a backend makes the
// next step raise.
nb::object list_backends(nb::handle self) {
    nb::list out;
    nb::object metadata = dict_attr(self, "_backend_metadata");
    nb::object default_name = LUMENOR_GET(self, "_default_backend");
    nb::object it = items_iterator(dict_attr(self, "_backends"));
    nb::object name, backend;
    while (next_item(it, name, backend)) {
        // The object returned by the backend is written to in place, and the manager's keys
        // replace those of the same name. A mock named "mock" but registered as "a" is therefore
        // listed as "a".
        nb::object info = backend.attr("get_backend_info")();
        info["name"] = name;
        info["is_default"] = nb::bool_(equals(name, default_name));
        // A name without stored metadata is listed with an empty dict; only a lookup that raised
        // ends the listing.
        PyObject *stored = PyDict_GetItemWithError(metadata.ptr(), name.ptr());
        if (!stored && PyErr_Occurred())
            kit::raise_current();
        info["metadata"] = stored ? nb::borrow(stored) : nb::object(nb::dict());
        info["available"] = backend.attr("is_available")();
        nb::object caps = backend.attr("get_capabilities")();
        info["max_qubits"] = LUMENOR_GET(caps, "max_qubits");
        // The enum member's `value` is listed rather than the member itself.
        info["backend_type"] = LUMENOR_GET(LUMENOR_GET(caps, "backend_type"), "value");
        out.append(info);
    }
    return out;
}

// The name is checked before the write, so a failed call leaves the previous default in place.
void set_default_backend(nb::handle self, kit::Str<"name"> name) {
    if (!contains(dict_attr(self, "_backends"), name.object))
        kit::raise_value_error("Backend '" + name.value() + "' not registered");
    LUMENOR_SET(self, "_default_backend", name.object);
    kit::logger().info("Set default backend to: {}", name.object);
}

/// The initialise or close pass: one backend at a time, in registration order; an ordinary
/// error of one backend is logged and the pass goes on, anything else ends it.
kit::Coro backend_pass(nb::object self, const char *operation, const char *done,
                       const char *failed) {
    // The iterator stays open across the awaits below. If another task registers or removes a
    // backend meanwhile, the next step raises, and because that step is outside the try block the
    // whole pass ends.
    nb::object it = items_iterator(dict_attr(self, "_backends"));
    nb::object name, backend;
    while (next_item(it, name, backend)) {
        try {
            // The log line that follows is inside the same try block, so success is logged only
            // after the awaited operation has finished.
            co_await backend.attr(operation)();
            kit::logger().info(done, name);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().error(failed, name, kit::exception_text(e));
        }
    }
    co_return nb::none();
}

/// The selection score's term for a backend type.
int64_t type_term(nb::handle backend_type, bool prefer_qpu) {
    // The term is added to the backend's qubit limit. Without prefer_qpu, a 20-qubit simulator
    // scores 50 + 20 = 70 and a 25-qubit QPU 10 + 25 = 35; with it the QPU scores 125. Size can
    // outweigh type: a 100-qubit mock scores 5 + 100 = 105 and beats that simulator.
    if (equals(backend_type, type_qpu))
        return prefer_qpu ? 100 : 10;
    if (equals(backend_type, type_simulator))
        return 50;
    if (equals(backend_type, type_noisy_simulator))
        return 30;
    return 5;
}

// Drops backends that are unavailable, too small or too expensive, scores the rest and returns the
// name of the highest score. It returns None, without raising, when no backend is left.
nb::object find_best_backend(nb::handle self, kit::Any<"circuit"> circuit,
                             kit::Bool<"prefer_qpu", false> prefer_qpu,
                             kit::Float<"max_cost", kit::none> max_cost) {
    std::vector<std::pair<nb::object, nb::object>> candidates;  // (name, score)
    // An invalid object stands for "no limit", in which case estimate_cost is not called at all.
    nb::object max_cost_object =
        max_cost.is_none() ? nb::object() : nb::object(nb::float_(max_cost.value));
    nb::object it = items_iterator(dict_attr(self, "_backends"));
    nb::object name, backend;
    while (next_item(it, name, backend)) {
        if (!kit::truthy(backend.attr("is_available")()))
            continue;
        nb::object caps = backend.attr("get_capabilities")();
        nb::object max_qubits = LUMENOR_GET(caps, "max_qubits");
        // The comparison is done on Python objects, so large integers need no conversion that
        // could overflow. A circuit that needs exactly max_qubits still fits.
        if (kit::check(PyObject_RichCompareBool(LUMENOR_GET(circuit.object, "n_qubits").ptr(),
                                                max_qubits.ptr(), Py_GT)))
            continue;
        if (max_cost_object.is_valid()) {
            // Cost is estimated for a fixed 1000 shots, whatever number the caller means to run. A
            // cost equal to max_cost is accepted.
            nb::object cost = backend.attr("estimate_cost")(circuit.object, 1000);
            if (kit::check(PyObject_RichCompareBool(cost.ptr(), max_cost_object.ptr(), Py_GT)))
                continue;
        }
        nb::object term = nb::int_(type_term(LUMENOR_GET(caps, "backend_type"), prefer_qpu));
        // The sum stays a Python number, so a very large qubit limit cannot overflow the score.
        nb::object score = nb::steal(kit::check(PyNumber_Add(term.ptr(), max_qubits.ptr())));
        candidates.emplace_back(name, score);
    }
    if (candidates.empty())
        return nb::none();
    // Stable and highest first: of equal scores the earliest registered wins.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
        // The strict "greater than" gives descending order and leaves equal scores in place. A
        // comparison that raises leaves the sort as an exception.
        return kit::check(PyObject_RichCompareBool(a.second.ptr(), b.second.ptr(), Py_GT)) == 1;
    });
    return candidates.front().first;
}

// ---------------------------------------------------------------------------------------------
// Mock backend

/// numpy's bit generator as its C interface exposes it (numpy/random/bitgen.h).
struct bitgen_t {
    // The capsule's pointer is cast to this struct, so the order and types of the fields must
    // match numpy's exactly, including those not called here. `state` is the argument that the
    // function pointers expect.
    void *state;
    uint64_t (*next_uint64)(void *);
    uint32_t (*next_uint32)(void *);
    double (*next_double)(void *);
    uint64_t (*next_raw)(void *);
};

/// Draws from numpy's process-wide legacy generator (the one `numpy.random.seed` seeds),
/// holding its lock as numpy's own methods do. `uniform()` is exactly `numpy.random.random()`
/// and `bit()` exactly `numpy.random.randint(2)`: the legacy stream, which numpy keeps frozen,
/// takes one 32-bit word per bounded integer and keeps its lowest bit for a range of two.
class GlobalRandom {
public:
    GlobalRandom() {
        // The generator is asked for on each construction, so one installed through
        // numpy.random.set_bit_generator is picked up by the next run.
        owner_ = kit::import_cached("numpy.random", "get_bit_generator")();
        capsule_ = LUMENOR_GET(owner_, "capsule");
        // The capsule name must match the one numpy gave it; otherwise the call returns null with
        // a Python error set.
        bits_ = (bitgen_t *) PyCapsule_GetPointer(capsule_.ptr(), "BitGenerator");
        if (!bits_)
            kit::raise_current();
        // The lock comes from the generator object, so it can be taken only once owner_ is known;
        // the optional allows this late construction.
        lock_.emplace(LUMENOR_GET(owner_, "lock"));
    }
    GlobalRandom(const GlobalRandom &) = delete;
    GlobalRandom &operator=(const GlobalRandom &) = delete;

    double uniform() { return bits_->next_double(bits_->state); }
    char bit() { return (bits_->next_uint32(bits_->state) & 1u) ? '1' : '0'; }

private:
    // Members are destroyed in reverse order, so lock_ is released before the references to the
    // capsule and the generator are dropped. bits_ points into what those references keep alive.
    nb::object owner_, capsule_;
    std::optional<kit::LockGuard> lock_;  ///< numpy's lock on its generator, held while drawing
    bitgen_t *bits_ = nullptr;
};

/// Outcome counts in order of first appearance.
class OrderedCounts {
public:
    // index_ maps an outcome to its position in entries_, which is only appended to, so positions
    // stay valid. Adding "00", "11" and "00" once each gives ("00", 2), ("11", 1).
    void add(const std::string &outcome, int64_t n) {
        auto [it, fresh] = index_.try_emplace(outcome, entries_.size());
        if (fresh)
            entries_.emplace_back(outcome, n);
        else
            entries_[it->second].second += n;
    }
    // First-appearance order matters beyond display: sample_counts draws its bit flips in this
    // order, so changing it would change seeded results.
    const std::vector<std::pair<std::string, int64_t>> &entries() const { return entries_; }

private:
    std::unordered_map<std::string, size_t> index_;
    std::vector<std::pair<std::string, int64_t>> entries_;
};

/// The sampling of `MockQuantumBackend.execute_circuit`, with every draw in its documented order.
OrderedCounts sample_counts(int64_t n_measured, bool entangled, double noise_level, int64_t shots) {
    // Every distinct outcome is kept twice here and once in each of the result's dictionaries:
    // refuse a table that cannot be allocated before drawing anything.
    const double outcomes = std::min((double) std::max<int64_t>(shots, 0),
                                     std::ldexp(1.0, (int) std::min<int64_t>(n_measured, 2000)));
    // There can be no more distinct outcomes than shots, nor more than 2^n_measured. For 3 qubits
    // and 1000 shots this is 8 outcomes at 332 bytes, or 2656 bytes; for 30 qubits and 1,000,000
    // shots it is 1,000,000 at 440 bytes, or 440 million.
    const double need = outcomes * (320.0 + 4.0 * (double) n_measured);
    // Needs below 2^26 bytes (64 MiB) skip the query for available memory.
    if (need >= 0x1p26 && need > limits::available_memory())
        kit::raise(PyExc_MemoryError,
                   "MockQuantumBackend cannot count " + std::to_string(shots) + " shots of " +
                       std::to_string(n_measured) + " qubits: their outcomes may need " +
                       limits::bytes_text(need) + ", and " +
                       limits::bytes_text(limits::available_memory()) + " of memory are available");
    OrderedCounts counts;
    // The entangled case is left out of this shortcut because it draws uniforms even for an empty
    // outcome, and skipping them would shift the generator's stream for later runs.
    if (!entangled && n_measured == 0) {
        // Every shot is the empty outcome and draws nothing.
        if (shots > 0)
            counts.add("", shots);
        return counts;
    }
    const std::string zeros(n_measured, '0'), ones(n_measured, '1');
    // At noise 0 this is 0.5: half the shots give all zeros, a quarter all ones (0.5 × 0.5) and a
    // quarter random bits. At noise 0.2 it is 0.4, giving 0.4, 0.24 and 0.36.
    const double biased = (1.0 - noise_level) * 0.5;
    // Built once for the whole run, so numpy's lock is held from the first shot through the noise
    // pass and no other user of the lock can interleave draws.
    GlobalRandom random;
    std::string outcome(n_measured, '0');
    // Signals are checked after every 65536 shots, first at shot index 65535, so shorter runs skip
    // the check. Zero or negative shots leave the counts empty.
    for (int64_t shot = 0; shot < shots; ++shot) {
        // A long run stays interruptible (Ctrl-C, alarms), as a loop of the interpreter is.
        if ((shot & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() != 0)
            kit::raise_current();
        // The second uniform is drawn only if the first did not choose all zeros. The number of
        // draws per shot therefore varies, and reordering or merging these tests would change
        // seeded results.
        if (entangled) {
            if (random.uniform() < biased) {
                counts.add(zeros, 1);
                continue;
            }
            if (random.uniform() < biased) {
                counts.add(ones, 1);
                continue;
            }
        }
        // One draw per character from left to right. Every character is overwritten, so the buffer
        // can be reused between shots.
        for (char &c : outcome)
            c = random.bit();
        counts.add(outcome, 1);
    }
    // Written as a negation so that NaN also returns here, as zero and negative levels do. No flip
    // draws are made in that case.
    if (!(noise_level > 0.0))
        return counts;
    // Bit flips are decided once per distinct outcome: all its shots move together.
    const double flip = noise_level * 0.1;
    // Flipped outcomes can coincide, and adding them up again keeps the shot total. At noise 0.2
    // each bit flips with probability 0.02; if the last bit of "01" flips, ("00", 6), ("01", 4)
    // becomes ("00", 10).
    OrderedCounts noisy;
    for (const auto &[text, n] : counts.entries()) {
        std::string flipped = text;
        for (char &c : flipped)
            if (random.uniform() < flip)
                c = c == '0' ? '1' : '0';
        noisy.add(flipped, n);
    }
    return noisy;
}

void mock_init(nb::handle self, kit::Str<"name", "mock"_fs> name,
               kit::Int<"max_qubits", 10> max_qubits, kit::Float<"noise_level", 0.0> noise_level) {
    LUMENOR_SET(self, "name", name.object);
    LUMENOR_SET(self, "max_qubits", max_qubits.object);
    LUMENOR_SET(self, "noise_level", nb::float_(noise_level.value));
    // Construction does not initialise the backend; mock_execute does so on the first run if the
    // caller has not.
    LUMENOR_SET(self, "_initialized", nb::bool_(false));
    LUMENOR_SET(self, "_execution_count", nb::int_(0));
}

kit::Coro mock_initialize(nb::object self) {
    LUMENOR_SET(self, "_initialized", nb::bool_(true));
    kit::logger().info("Mock backend '{}' initialized", LUMENOR_GET(self, "name"));
    co_return nb::none();
}

// Closing just resets the flag, so a later mock_execute initialises the backend again. The
// execution count is kept.
kit::Coro mock_close(nb::object self) {
    LUMENOR_SET(self, "_initialized", nb::bool_(false));
    kit::logger().info("Mock backend '{}' closed", LUMENOR_GET(self, "name"));
    co_return nb::none();
}

// Derives two facts from the circuit, the number of measured bits and whether an entangling gate
// occurs, and passes them to sample_counts. Gate angles and gate order have no effect on the
// counts.
kit::Coro mock_execute(nb::object self, nb::object circuit, nb::object shots_object) {
    checks::require_model(circuit, "MockQuantumBackend", checks::Model::interface);
    // No shots, no outcomes: an empty run is a run.
    checks::require_shots(shots_object, true);
    // The method is called through the Python object so that a subclass's own `initialize` runs.
    if (!kit::truthy(LUMENOR_GET(self, "_initialized")))
        co_await self.attr("initialize")();
    // The run is counted before sampling, so one that then fails, for example for lack of memory,
    // still shows in the count.
    nb::object count = nb::steal(
        kit::check(PyNumber_Add(LUMENOR_GET(self, "_execution_count").ptr(), nb::int_(1).ptr())));
    LUMENOR_SET(self, "_execution_count", count);

    nb::object gates = LUMENOR_GET(circuit, "gates");
    // A set, so a qubit measured more than once adds one bit: measuring 0, 1 and 0 again gives
    // two-character outcomes.
    nb::set measured;
    for (nb::handle gate : gates) {
        if (equals(LUMENOR_GET(gate, "gate_type"), gate_measure))
            for (nb::handle q : LUMENOR_GET(gate, "qubits"))
                kit::check(PySet_Add(measured.ptr(), q.ptr()));
    }
    int64_t n_measured = (int64_t) PySet_GET_SIZE(measured.ptr());
    // A circuit without measurements is sampled as if all its qubits were measured. A negative
    // qubit count is clamped to 0, because it would otherwise turn into a huge unsigned string
    // length.
    if (n_measured == 0) {
        nb::object n =
            nb::steal(kit::check(PyNumber_Index(LUMENOR_GET(circuit, "n_qubits").ptr())));
        n_measured = std::max<int64_t>(0, kit::convert::int64(n));
    }
    // One CNOT, CZ or SWAP anywhere in the circuit is enough, even on qubits that are not
    // measured. Any other gate type leaves the outcomes uniformly random.
    bool entangled = false;
    for (nb::handle gate : gates) {
        nb::object kind = LUMENOR_GET(gate, "gate_type");
        if (equals(kind, gate_cnot) || equals(kind, gate_cz) || equals(kind, gate_swap)) {
            entangled = true;
            break;
        }
    }

    // Read from the attribute on each run, so a level assigned after construction takes effect.
    // The Python object is kept for the result's metadata, the double for sampling.
    nb::object noise_object = LUMENOR_GET(self, "noise_level");
    double noise_level = kit::convert::real(noise_object);
    int64_t shots = kit::convert::int64(shots_object);
    OrderedCounts sampled = sample_counts(n_measured, entangled, noise_level, shots);

    nb::dict counts, probabilities;
    for (const auto &[text, n] : sampled.entries()) {
        nb::str key(text.data(), text.size());
        counts[key] = nb::int_(n);
        // With zero shots there are no entries, so this never divides by zero. 250 of 1000 shots
        // gives 0.25.
        probabilities[key] = nb::float_((double) n / (double) shots);
    }
    nb::dict metadata;
    metadata["backend"] = LUMENOR_GET(self, "name");
    metadata["noise_level"] = noise_object;
    metadata["execution_count"] = count;
    co_return execution_result("counts"_a = counts, "probabilities"_a = probabilities,
                               "total_shots"_a = shots_object, "metadata"_a = metadata);
}

nb::object mock_capabilities(nb::handle self) {
    // Turning the GateType class itself into a list iterates over its members, so a gate type
    // added there is reported as supported without a change here.
    nb::object gates = nb::steal(kit::check(
        PySequence_List(kit::import_cached("lumenor.backends.korvain", "GateType").ptr())));
    nb::list native;
    for (nb::handle g : {native_rx, native_ry, native_rz, gate_cnot})
        native.append(g);
    return backend_capabilities(
        "max_qubits"_a = LUMENOR_GET(self, "max_qubits"), "supported_gates"_a = gates,
        "backend_type"_a = type_mock, "supports_mid_circuit_measurement"_a = true,
        "supports_reset"_a = true, "max_shots"_a = 100000, "native_gate_set"_a = native);
}

// Builds a new dict on each call, which list_backends relies on when it writes its own keys into
// the result.
nb::object mock_info(nb::handle self) {
    nb::dict info;
    info["name"] = LUMENOR_GET(self, "name");
    info["type"] = "mock";
    info["version"] = "1.0.0";
    info["max_qubits"] = LUMENOR_GET(self, "max_qubits");
    info["noise_level"] = LUMENOR_GET(self, "noise_level");
    info["status"] = "available";
    info["queue_depth"] = 0;
    info["executions"] = LUMENOR_GET(self, "_execution_count");
    return info;
}

// ---------------------------------------------------------------------------------------------
// Ready managers

nb::object create_default_lithmar() {
    // The classes are taken from the module and used through their Python interface, so the
    // manager gets the same argument handling as one built by a caller.
    nb::object manager = kit::this_module().attr("BackendManager")();
    nb::object mock = kit::this_module().attr("MockQuantumBackend")(
        "name"_a = "mock_ideal", "max_qubits"_a = 20, "noise_level"_a = 0.0);
    nb::dict metadata;
    metadata["description"] = "Ideal mock simulator for testing";
    manager.attr("register_backend")("mock_ideal", mock, "set_as_default"_a = true,
                                     "metadata"_a = metadata);
    return manager;
}

/// `from module import name`, read at call time so that a blocked or missing module shows.
nb::object import_from(const char *module, const char *name) {
    // An absent module raises ModuleNotFoundError, a subclass of ImportError, and a missing name
    // raises ImportError below, so setup_hestrels can treat both with one test.
    nb::object mod = nb::steal(kit::check(PyImport_ImportModule(module)));
    nb::object value = kit::optional_attr(mod, name);
    if (!value.is_valid())
        kit::raise_import_error(std::string("cannot import name '") + name + "' from '" + module +
                                "'");
    return value;
}

void register_ionq(nb::handle manager, const char *name, nb::handle backend,
                   const char *description) {
    nb::dict metadata;
    metadata["description"] = description;
    // set_as_default is not passed, so an IonQ backend becomes the default only if the manager has
    // none yet.
    manager.attr("register_backend")(name, backend, "metadata"_a = metadata);
}

kit::Coro setup_hestrels(nb::object manager, nb::object api_key, bool use_cirq, bool use_qiskit) {
    if (use_cirq) {
        // The try block also covers construction and registration, so an ImportError raised by the
        // adapter's constructor leads to the same skip as a missing module.
        try {
            nb::object cls = import_from("lumenor.backends.jeskal", "CirqIonQBackend");
            register_ionq(manager, "ionq_sim_cirq",
                          cls("api_key"_a = api_key, "target"_a = "simulator"),
                          "IonQ simulator via Cirq");
            // If this second step fails, "ionq_sim_cirq" stays registered; nothing is rolled back.
            register_ionq(manager, "ionq_aria_cirq",
                          cls("api_key"_a = api_key, "target"_a = "qpu.aria-1"),
                          "IonQ Aria QPU via Cirq");
        } catch (nb::python_error &e) {
            // Errors other than ImportError leave the coroutine, so the Qiskit part is then not
            // reached.
            if (!e.matches(PyExc_ImportError))
                throw;
            kit::logger().warning("cirq-ionq not installed, skipping Cirq backends");
        }
    }
    if (use_qiskit) {
        try {
            nb::object cls = import_from("lumenor.backends.istrane", "QiskitIonQBackend");
            register_ionq(manager, "ionq_sim_qiskit",
                          cls("api_key"_a = api_key, "target"_a = "simulator"),
                          "IonQ simulator via Qiskit");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError))
                throw;
            kit::logger().warning("qiskit-ionq not installed, skipping Qiskit backends");
        }
    }
    co_return manager;
}

}  // namespace lumenor::backends

using namespace lumenor::backends;

LUMENOR_MODULE(m) {
    m.doc() = "Backend management: BackendManager, MockQuantumBackend and ready managers.";

    nb::module_ korvain = nb::module_::import_("lumenor.backends.korvain");
    nb::object gate_type = korvain.attr("GateType"), backend_type = korvain.attr("BackendType");
    for (const char *name : {"BackendCapabilities", "BackendType", "ExecutionResult", "GateType",
                             "QuantumBackend", "QuantumCircuit", "QuantumGate"})
        m.attr(name) = korvain.attr(name);
    // The result is not used; importing numpy here makes its absence show when the module loads
    // instead of at the first sampled run.
    nb::module_::import_("numpy");
    // keep gives up ownership without dropping the reference, so these globals stay valid and no
    // destructor touches Python objects at process exit.
    execution_result = keep(korvain.attr("ExecutionResult"));
    backend_capabilities = keep(korvain.attr("BackendCapabilities"));
    gate_measure = keep(gate_type.attr("MEASURE"));
    gate_cnot = keep(gate_type.attr("CNOT"));
    gate_cz = keep(gate_type.attr("CZ"));
    gate_swap = keep(gate_type.attr("SWAP"));
    native_rx = keep(gate_type.attr("RX"));
    native_ry = keep(gate_type.attr("RY"));
    native_rz = keep(gate_type.attr("RZ"));
    type_qpu = keep(backend_type.attr("QPU"));
    type_simulator = keep(backend_type.attr("SIMULATOR"));
    type_noisy_simulator = keep(backend_type.attr("NOISY_SIMULATOR"));
    type_mock = keep(backend_type.attr("MOCK"));

    kit::ClassBuilder(m, "BackendManager")
        .doc("Backends of a process under names of the caller's choosing, one of them the "
             "default.\n\n"
             "    manager = BackendManager()\n"
             "    manager.register_backend(\"mock\", MockQuantumBackend())\n"
             "    backend = manager.get_backend()\n")
        .def("__init__", [](nb::handle self) { manager_init(self); })
        .def("register_backend", &register_backend, kit::plain,
             "Registers a backend under a name; the first one registered becomes the default.")
        .def("unregister_backend", &unregister_backend, kit::plain,
             "Removes a backend (without closing it); an unknown name is ignored.")
        .def("get_backend", &get_backend, kit::plain,
             "The backend registered under name, or the default backend.")
        .def("list_backends", &list_backends, kit::plain,
             "Each backend's own information with its name, default flag, metadata, availability, "
             "qubit limit and type.")
        .def("set_default_backend", &set_default_backend, kit::plain,
             "Makes a registered backend the default.")
        .def(
            "get_default_backend_name",
            [](nb::handle self) { return LUMENOR_GET(self, "_default_backend"); }, kit::plain,
            "The default backend's name, or None.")
        .def(
            "initialize_all",
            [](nb::handle self) {
                // The coroutine gets an owning reference, because it can outlive this call while
                // it is suspended.
                return backend_pass(nb::borrow(self), "initialize", "Initialized backend: {}",
                                    "Failed to initialize backend {}: {}");
            },
            kit::coroutine, "Initialises every backend in turn; failures are logged, not raised.")
        .def(
            "close_all",
            [](nb::handle self) {
                // Closing leaves the backends registered, so initialize_all can be run on the same
                // manager again.
                return backend_pass(nb::borrow(self), "close", "Closed backend: {}",
                                    "Failed to close backend {}: {}");
            },
            kit::coroutine, "Closes every backend in turn; failures are logged, not raised.")
        .def("find_best_backend", &find_best_backend, kit::plain,
             "The name of the best available backend for a circuit (type and size score), or None.")
        .finish();

    nb::object quantum_backend = korvain.attr("QuantumBackend");
    // Deriving from QuantumBackend makes isinstance checks against the interface succeed.
    // execute_circuit also accepts extra keyword arguments and ignores them.
    kit::ClassBuilder(m, "MockQuantumBackend", nb::make_tuple(quantum_backend))
        .doc("A backend that samples plausible counts without simulating: biased towards all-zeros "
             "and all-ones for entangling circuits, with optional bit-flip noise. Draws come from "
             "numpy's global generator, so `numpy.random.seed` makes runs repeatable.")
        .def("__init__", &mock_init)
        .def(
            "initialize", [](nb::handle self) { return mock_initialize(nb::borrow(self)); },
            kit::coroutine, "Marks the backend initialised.")
        .def(
            "execute_circuit",
            [](nb::handle self, kit::Any<"circuit"> circuit, kit::Int<"shots", 1000> shots,
               nb::kwargs) { return mock_execute(nb::borrow(self), circuit.object, shots.object); },
            kit::coroutine, "Samples counts for the circuit; returns an ExecutionResult.")
        .def("get_capabilities", &mock_capabilities, kit::plain,
             "Every gate, 100000 shots, mid-circuit measurement and reset.")
        .def("get_backend_info", &mock_info, kit::plain,
             "Name, type, version, limits and executions.")
        .def(
            "close", [](nb::handle self) { return mock_close(nb::borrow(self)); }, kit::coroutine,
            "Marks the backend uninitialised; it stays usable.")
        .def(
            "is_available", [](nb::handle) { return true; }, kit::plain, "Always True.")
        .def(
            "estimate_cost", [](nb::handle, kit::Any<"circuit">, kit::Int<"shots">) { return 0.0; },
            kit::plain, "Always 0.0.")
        .finish();

    kit::def(
        m, "create_default_lithmar", &create_default_lithmar, kit::plain,
        "A new BackendManager whose default is an ideal 20-qubit mock backend, \"mock_ideal\".");
    kit::def(
        m, "setup_hestrels",
        [](kit::Any<"manager"> manager, kit::Str<"api_key"> api_key,
           kit::Bool<"use_cirq", true> use_cirq, kit::Bool<"use_qiskit", false> use_qiskit) {
            return setup_hestrels(manager.object, api_key.object, use_cirq, use_qiskit);
        },
        kit::coroutine,
        "Registers the IonQ backends through Cirq (simulator and Aria) and, if asked, Qiskit; "
        "returns the manager. A missing adapter module is logged and skipped.");
}
