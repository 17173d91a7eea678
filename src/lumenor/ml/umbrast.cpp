// QuantumCircuitCache: compiled circuits (least recently used evicted), execution results
// (time-limited, the oldest evicted) and optimised circuits, keyed by short SHA-256 keys of
// backend-interface circuits; AdaptiveCircuitCache grows and shrinks the two limits.
#include "array_view.hpp"
#include "native_self.hpp"
#include "lumenor/core/digest.hpp"
#include "lumenor/kit/float_text.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ordered_dict.hpp"

#include <charconv>
#include <string_view>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kit = lumenor::kit;
namespace odict = lumenor::kit::odict;
namespace digest = lumenor::core::digest;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::ml {

// ---------------------------------------------------------------------------------------------
// Helpers

void append_utf8(std::string &out, nb::handle text) {
    // The length comes back with the pointer, so a text holding a NUL character is copied whole.
    // The bytes belong to the str object, hence the copy into `out` while the caller still holds
    // it. A text that has no UTF-8 form, such as one with a lone surrogate, raises here.
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p)
        kit::raise_current();
    out.append(p, (size_t) n);
}

void append_int(std::string &out, long long v) {
    // Wide enough for any 64-bit value: the smallest one takes 19 digits and a sign, 20 characters
    // in all. That is why the error code of `to_chars` is not looked at. No terminating NUL is
    // written, so the append below goes by `r.ptr`.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

/// `f"{value}"`: an int in decimal, anything else by its format with an empty spec.
void append_formatted(std::string &out, nb::handle value) {
    // The exact check keeps bool out of the fast path: True is an int subtype, and its format is
    // "True", not "1". Subtypes with a format of their own are served by the general path as well.
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // A value of -1 is ambiguous, being both a valid number and the error return, so the error
        // indicator decides. An int beyond 64 bits sets `overflow` and is formatted by Python
        // below, which gives the same decimal text without a size limit.
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            append_int(out, v);
            return;
        }
        // The fallback calls into Python again, which must not happen with an exception still set.
        PyErr_Clear();
    }
    nb::object text = nb::steal(kit::check(PyObject_Format(value.ptr(), nullptr)));
    append_utf8(out, text);
}

/// `str(value)` for a qubit index.
void append_str(std::string &out, nb::handle value) {
    // For an exact int, str() and an empty format give the same digits, so the fast path is
    // shared. For other types the two can differ, which is why the rest of this function asks for
    // str().
    if (PyLong_CheckExact(value.ptr())) {
        append_formatted(out, value);
        return;
    }
    nb::object text = nb::steal(kit::check(PyObject_Str(value.ptr())));
    append_utf8(out, text);
}

/// repr(float).
void append_float_repr(std::string &out, double x) { kit::append_float_repr(out, x); }

/// format(x, ".4f").
void append_fixed4(std::string &out, double x) {
    // The result is a buffer from Python's allocator: it has to go back through `PyMem_Free`, and
    // null means an exception is set. Rounding is to four places, so 0.12341 and 0.12344 both
    // become "0.1234", while a tiny negative value keeps its sign as "-0.0000".
    char *text = PyOS_double_to_string(x, 'f', 4, 0, nullptr);
    if (!text)
        kit::raise_current();
    out += text;
    PyMem_Free(text);
}

/// repr() of a plain ASCII text without quotes or backslashes is the text in single quotes.
bool append_simple_text_repr(std::string &out, PyObject *text) {
    // False means that nothing has been written, so the caller can fall back to the real repr(). A
    // str subclass is refused because it may define its own repr. Double quotes may pass: Python
    // also writes such a text in single quotes.
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text))
        return false;
    const char *p = (const char *) PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e || p[i] == '\'' || p[i] == '\\')
            return false;
    out += '\'';
    out.append(p, (size_t) n);
    out += '\'';
    return true;
}

// Tries the shortcut for plain texts first, which covers ordinary parameter names without creating
// a Python object; whatever it refuses goes through repr().
void append_repr(std::string &out, nb::handle value) {
    if (append_simple_text_repr(out, value.ptr()))
        return;
    nb::object text = nb::steal(kit::check(PyObject_Repr(value.ptr())));
    append_utf8(out, text);
}

// ---------------------------------------------------------------------------------------------
// Keys

/// korvain's gate kinds and their texts, read once from its GateType.
struct GateKinds {
    // Pairs of a member and its text. The pointers are strong references that `load_gate_kinds`
    // gives up on purpose, so a member's address stays valid, and cannot be reused by another
    // object, for as long as the table exists.
    std::vector<std::pair<PyObject *, std::string>> members;
    // Compares by identity, which suffices because enum members are singletons. Null tells
    // `append_gate` to read the member's `value` attribute instead.
    const std::string *find(PyObject *member) const {
        for (const auto &m : members)
            if (m.first == member)
                return &m.second;
        return nullptr;
    }
};
// Filled during module initialisation and read for each gate that goes into a key.
GateKinds gate_kinds;

/// Where a slotted record keeps a field, read from its class's member descriptor.
struct Slot {
    // The defaults describe "no slot": no object has a null type, so `field` then takes the
    // attribute path.
    PyTypeObject *type = nullptr;
    Py_ssize_t offset = -1;
};

// Looks the name up in the class's own dictionary and turns its member descriptor into an offset.
// When there is no usable offset the default Slot is returned, so a class laid out differently
// costs speed but does not change the keys.
Slot slot_of(nb::handle cls, const char *name) {
    nb::object namespace_ = kit::class_dict(cls);
    const Py_ssize_t offset = kit::slot_offset(PyDict_GetItemString(namespace_.ptr(), name), true);
    if (offset < 0)
        return {};
    return {(PyTypeObject *) cls.ptr(), offset};
}

// Set once when the module is initialised, one for each record field that goes into a circuit key.
Slot gate_type_slot, qubits_slot, parameters_slot, n_qubits_slot, gates_slot;

/// `obj.<name>`: straight from the slot for an exact korvain record, else by attribute.
nb::object field(nb::handle obj, const Slot &slot, PyObject *name) {
    // The type has to match exactly, since the offset was read from that one class. An empty slot
    // (null) falls through to the attribute lookup, which raises the usual AttributeError or finds
    // the value another way.
    if (Py_TYPE(obj.ptr()) == slot.type) {
        PyObject *v = *(PyObject **) ((char *) obj.ptr() + slot.offset);
        if (v)
            return nb::borrow(v);
    }
    return nb::steal(kit::check(PyObject_GetAttr(obj.ptr(), name)));
}

// Keeps the kinds whose `value` is a str. Others stay out of the table and are formatted afresh by
// `append_gate`, so skipping one here loses nothing.
void load_gate_kinds(nb::handle gate_type) {
    for (nb::handle member : gate_type) {
        nb::object value = LUMENOR_GET(member, "value");
        if (PyUnicode_Check(value.ptr()))
            gate_kinds.members.emplace_back(nb::borrow(member).release().ptr(),
                                            nb::cast<std::string>(value));
    }
}

/// One gate: "<kind>_<q0>,<q1>...", then its parameters written exactly (a dict as
/// {'angle': 0.5}, floats by their shortest round-trip text) when it has any.
void append_gate(std::string &out, nb::handle gate) {
    // For a kind whose text is "cx" on qubits 0 and 1 without parameters this writes "cx_0,1"; for
    // "rx" on qubit 0 with an angle of one half it writes "rx_0{'angle': 0.5}". Any change to this
    // text changes the keys, and entries stored under the old ones are no longer found.
    nb::object kind = field(gate, gate_type_slot, LUMENOR_INTERN("gate_type"));
    if (const std::string *text = gate_kinds.find(kind.ptr()))
        out += *text;
    else
        append_formatted(out, LUMENOR_GET(kind, "value"));
    out += '_';
    nb::object qubits = field(gate, qubits_slot, LUMENOR_INTERN("qubits"));
    if (PyList_CheckExact(qubits.ptr())) {
        // The size is read again on each round and the item is held by its own reference, because
        // `append_str` may run Python code that alters the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(qubits.ptr()); ++i) {
            nb::object q = nb::borrow(PyList_GET_ITEM(qubits.ptr(), i));
            if (i)
                out += ',';
            append_str(out, q);
        }
    } else {
        nb::object it = nb::steal(kit::check(PyObject_GetIter(qubits.ptr())));
        bool first = true;
        while (PyObject *q = PyIter_Next(it.ptr())) {
            nb::object keep = nb::steal(q);
            if (!first)
                out += ',';
            first = false;
            append_str(out, keep);
        }
        // `PyIter_Next` returns null both at the end and on failure; the error indicator tells
        // them apart. Without this test a failing iterator would yield a key over part of the
        // qubits.
        if (PyErr_Occurred())
            kit::raise_current();
    }
    nb::object params = field(gate, parameters_slot, LUMENOR_INTERN("parameters"));
    // None and an empty container write nothing, so a gate with `None` and one with `{}` get the
    // same text.
    if (params.is_none() || !kit::truthy(params))
        return;
    if (!PyDict_CheckExact(params.ptr())) {
        // Anything but an exact dict is written by its repr(), which for a dict subclass may
        // include the class name.
        append_repr(out, params);
        return;
    }
    out += '{';
    PyObject *k, *v;
    Py_ssize_t pos = 0, i = 0;
    // Items are written in the dictionary's own order, without sorting.
    while (PyDict_Next(params.ptr(), &pos, &k, &v)) {
        nb::object key = nb::borrow(k), value = nb::borrow(v);  // repr() may run Python code
        if (i++)
            out += ", ";
        append_repr(out, key);
        out += ": ";
        // Accepts float subclasses too, so a numpy float64 of 0.5 is written "0.5" like a plain
        // float, whatever its own repr looks like.
        if (PyFloat_Check(value.ptr()))
            append_float_repr(out, PyFloat_AS_DOUBLE(value.ptr()));
        else
            append_repr(out, value);
    }
    out += '}';
}

/// The text of a key, digested as it is written: once the text outgrows a small buffer it goes
/// into SHA-256, so that a key over a long circuit or parameter vector needs no memory of its
/// length. Each step (a gate, a parameter) also checks for Ctrl-C.
class KeyStream {
public:
    std::string text;

    // Room for twice the spill size. `step` empties the text once it reaches 65536 bytes, so a
    // piece of up to that length fits on top without a reallocation; a longer one simply makes the
    // string grow.
    KeyStream() { text.reserve(2 * spill_at); }
    /// After each gate or parameter written to `text`.
    void step() {
        // Where the text is cut does not influence the digest, since SHA-256 depends on the
        // sequence of bytes and not on how they are split into updates. `clear` leaves the string
        // object in place, so references to `text` held by the writers stay valid.
        if (text.size() >= spill_at) {
            hash_.update(text);
            text.clear();
        }
        signals_.step();
    }
    /// The first 16 hexadecimal digits of the digest of everything written.
    std::string key16() {
        // Digests what `step` has left in the buffer. It closes the stream: both key functions
        // call it as their last act.
        hash_.update(text);
        text.clear();
        return digest::hex(hash_.finish(), 16);
    }

private:
    static constexpr size_t spill_at = size_t{1} << 16;
    digest::Sha256 hash_;
    kit::SignalCheck signals_{1u << 14};
};

/// "<n_qubits>_<gate count>_<gate>_<gate>..._<backend>".
void append_circuit(KeyStream &stream, nb::handle circuit, nb::handle backend_name) {
    // With kinds "h" on qubit 0 and "cx" on 0 and 1, two qubits and an empty backend name, the
    // text is "2_2_h_0_cx_0,1_". A circuit without gates gives "2_0__". The leading count and the
    // closing underscore are written in both cases.
    std::string &out = stream.text;
    nb::object n_qubits = field(circuit, n_qubits_slot, LUMENOR_INTERN("n_qubits"));
    nb::object gates = field(circuit, gates_slot, LUMENOR_INTERN("gates"));
    // Taken before the gates are written, so the container has to support len() even when it is
    // not a list.
    Py_ssize_t count = kit::py_len(gates);
    append_formatted(out, n_qubits);
    out += '_';
    append_int(out, count);
    out += '_';
    if (PyList_CheckExact(gates.ptr())) {
        // As with the qubits, the size is read afresh and the gate is held, since writing a gate
        // can run Python code that changes the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
            nb::object gate = nb::borrow(PyList_GET_ITEM(gates.ptr(), i));
            if (i)
                out += '_';
            append_gate(out, gate);
            stream.step();
        }
    } else {
        nb::object it = nb::steal(kit::check(PyObject_GetIter(gates.ptr())));
        bool first = true;
        while (PyObject *g = PyIter_Next(it.ptr())) {
            nb::object keep = nb::steal(g);
            if (!first)
                out += '_';
            first = false;
            append_gate(out, keep);
            stream.step();
        }
        if (PyErr_Occurred())
            kit::raise_current();
    }
    out += '_';
    append_utf8(out, backend_name);
}

// Uses a fresh stream for each key, so nothing carries over between circuits. This is the native
// calculation; `circuit_key_of` decides whether a subclass's method takes its place.
std::string circuit_key(nb::handle circuit, nb::handle backend_name) {
    KeyStream stream;
    append_circuit(stream, circuit, backend_name);
    return stream.key16();
}

/// Each element in fixed point with four decimals, joined by "_".
void append_parameters(KeyStream &stream, nb::handle parameters) {
    std::string &out = stream.text;
    ArrayView view(parameters);
    // One-dimensional arrays are read directly from memory. Everything else is iterated in Python.
    // Both paths produce the same text for the same numbers, so the array and the list of 0.5 and
    // 1.25 both give "0.5000_1.2500".
    if (view.ok() && view.ndim() == 1) {
        bool first = true;
        view.each([&](const char *p) {
            if (!first)
                out += '_';
            first = false;
            append_fixed4(out, view.as_double(p));
            stream.step();
        });
        return;
    }
    nb::object it = nb::steal(kit::check(PyObject_GetIter(parameters.ptr())));
    // Created on the first use of this path and kept for the life of the process, so that
    // formatting a long sequence does not build the spec for each element.
    static PyObject *spec = PyUnicode_InternFromString(".4f");
    bool first = true;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object element = nb::steal(raw);
        if (!first)
            out += '_';
        first = false;
        if (PyFloat_CheckExact(element.ptr())) {
            append_fixed4(out, PyFloat_AS_DOUBLE(element.ptr()));
        } else {
            // Ints, numpy scalars and other numbers go through their own format: the int 3 becomes
            // "3.0000", just as 3.0 does. An element that does not accept ".4f" raises, and no key
            // is produced.
            nb::object text = nb::steal(kit::check(PyObject_Format(element.ptr(), spec)));
            append_utf8(out, text);
        }
        stream.step();
    }
    if (PyErr_Occurred())
        kit::raise_current();
}

/// The result key from the circuit key (of the empty backend name).
std::string result_key_of(const std::string &circuit_key, nb::handle parameters, nb::handle shots) {
    // The circuit enters through its finished key, not its gates. For parameters 0.5 and 1.25 with
    // 1000 shots the digested text is the 16 digits followed by "_0.5000_1.2500_1000".
    KeyStream stream;
    stream.text += circuit_key;
    stream.text += '_';
    append_parameters(stream, parameters);
    stream.text += '_';
    append_formatted(stream.text, shots);
    return stream.key16();
}

// The empty backend name means that results are shared between backends: circuit, parameters and
// shots alone decide the key.
std::string result_key(nb::handle circuit, nb::handle parameters, nb::handle shots) {
    return result_key_of(circuit_key(circuit, LUMENOR_INTERN("")), parameters, shots);
}

// ---------------------------------------------------------------------------------------------
// The cache

/// The result store: entries by key, in first-insertion order, and by stored-at time (ties in
/// insertion order) for finding the oldest in logarithmic time.
struct ResultStore {
    // `stored_at` and `seq` together form the entry's Stamp, and `seq` alone its place in `order`.
    // Both are needed to find the entry in the two maps, so neither may change without the maps
    // following.
    struct Entry {
        nb::object result;
        double stored_at;
        uint64_t seq;
    };
    /// Stored-at times in a total order: numbers ascending, NaN after every number.
    struct Stamp {
        double t;
        uint64_t seq;
        bool operator<(const Stamp &o) const {
            // When just one of the two times is NaN, the number comes first: for 5.0 against NaN,
            // `b` is true and so is the result. Comparing NaN with `<` directly would break the
            // strict ordering that std::map relies on. Equal times, or two NaNs, are decided by
            // `seq`, so no two entries share a Stamp.
            bool a = std::isnan(t), b = std::isnan(o.t);
            if (a != b)
                return b;
            if (!a && t != o.t)
                return t < o.t;
            return seq < o.seq;
        }
    };
    // The three maps describe the same set of entries: each key in `entries` appears once in
    // `order` and once in `by_time`. `erase`, `store` and `clear` are the places that keep them in
    // step.
    std::unordered_map<std::string, Entry> entries;
    std::map<uint64_t, std::string> order;
    std::map<Stamp, std::string> by_time;
    // Not reset by `clear`, so a sequence number is not handed out a second time.
    uint64_t next_seq = 0;

    size_t size() const { return entries.size(); }

    /// Removes `key`, handing its result to `dropped` (released by the caller later).
    void erase(const std::string &key, std::vector<nb::object> &dropped) {
        // An unknown key is ignored. The result is moved to `dropped` and not released here,
        // because releasing a Python object can run a destructor that calls back into the cache
        // while the maps disagree.
        auto it = entries.find(key);
        if (it == entries.end())
            return;
        order.erase(it->second.seq);
        by_time.erase(Stamp{it->second.stored_at, it->second.seq});
        dropped.push_back(std::move(it->second.result));
        entries.erase(it);
    }

    // Overwriting keeps the entry's `seq`, so it holds its place in `order`, but gives it a new
    // time, so it moves in `by_time`. An entry stored at 10 and again at 50 is evicted after one
    // stored at 20, yet is still listed before it. The caller makes room beforehand; no limit is
    // checked here.
    void store(const std::string &key, nb::object result, double t,
               std::vector<nb::object> &dropped) {
        auto it = entries.find(key);
        if (it != entries.end()) {
            // The old Stamp has to be removed before `stored_at` is overwritten, as it could not
            // be rebuilt afterwards and would stay behind in `by_time`.
            by_time.erase(Stamp{it->second.stored_at, it->second.seq});
            dropped.push_back(std::exchange(it->second.result, std::move(result)));
            it->second.stored_at = t;
            by_time.emplace(Stamp{t, it->second.seq}, key);
            return;
        }
        uint64_t seq = next_seq++;
        entries.emplace(key, Entry{std::move(result), t, seq});
        order.emplace(seq, key);
        by_time.emplace(Stamp{t, seq}, key);
    }

    // Results are moved out first and the maps emptied after that, so when the caller releases
    // `dropped` the store is already consistent and empty.
    void clear(std::vector<nb::object> &dropped) {
        for (auto &e : entries)
            dropped.push_back(std::move(e.second.result));
        entries.clear();
        order.clear();
        by_time.clear();
    }
};

// State behind one Python cache object. Each limit exists twice: as the Python int that callers
// read back and that the usage percentages divide by, and as a 64-bit number, clamped, for the
// comparison on each insert. Whoever sets one must set the other. The counters are shared by all
// three stores.
struct QuantumCircuitCache {
    nb::object compiled;      ///< OrderedDict, least recently used first
    nb::object compiled_max;  ///< Python int
    int64_t compiled_limit = 1;
    ResultStore results;
    nb::object result_max;
    int64_t result_limit = 1;
    double result_ttl = 300.0;
    nb::object optimized;  ///< dict
    int64_t hits = 0, misses = 0, evictions = 0;
};

// Adds the values that `adapt` works with. They are kept as Python objects, so properties hand
// back the object that was stored. Deriving from the plain cache lets `cache_of` and the shared
// methods serve both classes.
struct AdaptiveCircuitCache : QuantumCircuitCache {
    nb::object max_memory_mb, initial_compiled_size, initial_result_size, access_counts;
    nb::object last_adaptation_time, adaptation_interval;
};

// The Python class of the plain cache, set during module initialisation before its methods are
// registered.
PyTypeObject *cache_type = nullptr;

QuantumCircuitCache &cache_of(nb::handle self) {
    return native_self<QuantumCircuitCache>(self, cache_type, "QuantumCircuitCache");
}

nb::object text(const std::string &s) { return nb::str(s.data(), s.size()); }

PyTypeObject *adaptive_type = nullptr;

/// A class of this module (whose key operations are the native ones), not a subclass that may
/// override them.
bool own_class(nb::handle self) {
    // Compares types exactly, so a Python subclass is not recognised even when it overrides
    // nothing; it takes the slower route through its methods and arrives at the same keys.
    return Py_TYPE(self.ptr()) == cache_type || Py_TYPE(self.ptr()) == adaptive_type;
}

// A subclass's key method can return anything, so the type is verified before the value is used as
// a key. The text itself may have any length or form.
std::string returned_key(nb::handle value, const char *method) {
    if (!PyUnicode_Check(value.ptr()))
        kit::raise_type_error(std::string("Return value of '") + method +
                              "' has incorrect type (expected str, got " +
                              kit::py_type_name(value) + ")");
    std::string out;
    append_utf8(out, value);
    return out;
}

/// The circuit key as `self._circuit_hash` gives it (a subclass's own when it has one).
std::string circuit_key_of(nb::handle self, nb::handle circuit, nb::handle backend) {
    // The native calculation saves a Python method call on each lookup. Going through the
    // attribute for subclasses means that an override of `_circuit_hash` affects lookups and
    // inserts alike, which must agree on the key.
    if (own_class(self))
        return circuit_key(circuit, backend);
    return returned_key(self.attr("_circuit_hash")(circuit, backend), "_circuit_hash");
}

std::string result_key_of(nb::handle self, nb::handle circuit, nb::handle parameters,
                          nb::handle shots) {
    // For a subclass, the inherited `_result_hash` asks `circuit_key_of` in turn, so overriding
    // `_circuit_hash` alone is enough to change the result keys too.
    if (own_class(self))
        return result_key(circuit, parameters, shots);
    return returned_key(self.attr("_result_hash")(circuit, parameters, shots), "_result_hash");
}

void debug(const char *prefix, const std::string &key) {
    kit::Logger &log = kit::logger();
    // The level is tested first so that the message is not put together when debug logging is off.
    if (log.enabled(kit::Logger::debug_level))
        log.log(kit::Logger::debug_level, prefix + key);
}

nb::object get_compiled(nb::handle self, nb::handle circuit, nb::handle backend) {
    QuantumCircuitCache &c = cache_of(self);
    nb::object key = text(circuit_key_of(self, circuit, backend));
    // A reference of its own keeps the dictionary alive during the lookup, even if `clear_base`
    // replaces the member meanwhile.
    nb::object map = c.compiled;
    nb::object value = odict::find(map, key);
    if (!value.is_valid()) {
        ++c.misses;
        return nb::none();
    }
    ++c.hits;
    // Makes the entry the most recently used. Without it the eviction in `cache_compiled` would go
    // by insertion order.
    odict::move_to_end(map, key);
    return value;
}

void cache_compiled(nb::handle self, nb::handle circuit, nb::handle backend, nb::handle value) {
    QuantumCircuitCache &c = cache_of(self);
    std::string k = circuit_key_of(self, circuit, backend);
    nb::object key = text(k);
    nb::object map = c.compiled;
    // Declared outside the block so that the evicted pair lives until the function returns: its
    // compiled object is released after the new entry is in place, and any code this triggers sees
    // a finished store.
    nb::object evicted;
    if (odict::size(map) >= c.compiled_limit) {
        evicted = odict::pop_first(map);
        ++c.evictions;
        debug("Evicted compiled circuit: ", kit::str(evicted[0]));
    }
    odict::set(map, key, value);
    debug("Cached compiled circuit: ", k);
}

nb::object get_result(nb::handle self, nb::handle circuit, nb::handle parameters,
                      nb::handle shots) {
    QuantumCircuitCache &c = cache_of(self);
    std::string key = result_key_of(self, circuit, parameters, shots);
    // A key that is absent is answered before the clock is read.
    auto it = c.results.entries.find(key);
    if (it == c.results.entries.end()) {
        ++c.misses;
        return nb::none();
    }
    double stored_at = it->second.stored_at;
    double now = kit::wall_clock();  // may run Python code: look the entry up again afterwards
    it = c.results.entries.find(key);
    if (it == c.results.entries.end()) {
        ++c.misses;
        return nb::none();
    }
    stored_at = it->second.stored_at;
    // The age must be strictly below the limit. With a limit of 300 and an entry stored at 1000, a
    // lookup at 1299 hits, while one at 1300 finds an age of 300 and removes the entry.
    // `cleanup_expired` draws the line at the same point.
    if (now - stored_at < c.result_ttl) {
        // Takes its own reference before logging, so the result survives even if the entry
        // disappears in the meantime.
        nb::object result = it->second.result;
        ++c.hits;
        debug("Cache hit for result: ", key);
        return result;
    }
    // Removal by age counts as a miss and not as an eviction. `dropped` is released on return,
    // once the store and the counter are up to date.
    std::vector<nb::object> dropped;
    c.results.erase(key, dropped);
    debug("Result expired: ", key);
    ++c.misses;
    return nb::none();
}

void cache_result(nb::handle self, nb::handle circuit, nb::handle parameters, nb::handle shots,
                  nb::handle result) {
    QuantumCircuitCache &c = cache_of(self);
    std::string key = result_key_of(self, circuit, parameters, shots);
    // Read before the store is examined, since the clock may run Python code; the size check and
    // the choice of the oldest entry then see the current state.
    double now = kit::wall_clock();
    std::vector<nb::object> dropped;
    if ((int64_t) c.results.size() >= c.result_limit && !c.results.by_time.empty()) {
        // Copied, because `erase` destroys the map node that holds this text and the log line
        // still needs it. The first entry of `by_time` has the smallest time, or the lowest
        // sequence number among equal times.
        std::string oldest = c.results.by_time.begin()->second;
        c.results.erase(oldest, dropped);
        ++c.evictions;
        debug("Evicted result: ", oldest);
    }
    c.results.store(key, nb::borrow(result), now, dropped);
    debug("Cached result: ", key);
}

nb::object get_optimized(nb::handle self, nb::handle circuit) {
    QuantumCircuitCache &c = cache_of(self);
    // Optimised circuits do not depend on a backend, so the key is taken with an empty name, here
    // and in `cache_optimized`; the two must match.
    nb::object key = text(circuit_key_of(self, circuit, LUMENOR_INTERN("")));
    nb::object map = c.optimized;
    PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!v) {
        // Null stands for both "not present" and a failed lookup; just the former is a miss.
        if (PyErr_Occurred())
            kit::raise_current();
        ++c.misses;
        return nb::none();
    }
    ++c.hits;
    return nb::borrow(v);
}

void cache_optimized(nb::handle self, nb::handle original, nb::handle optimized) {
    QuantumCircuitCache &c = cache_of(self);
    std::string k = circuit_key_of(self, original, LUMENOR_INTERN(""));
    nb::object map = c.optimized;
    kit::check(PyDict_SetItem(map.ptr(), text(k).ptr(), optimized.ptr()));
    debug("Cached optimized circuit: ", k);
}

nb::dict get_stats(QuantumCircuitCache &c) {
    // Three hits and one miss give a rate of 0.75. Before the first lookup the total is zero, and
    // the int 0 is reported so that nothing is divided by zero.
    int64_t total = c.hits + c.misses;
    Py_ssize_t compiled = odict::size(c.compiled);
    Py_ssize_t optimized = PyDict_Size(c.optimized.ptr());
    nb::dict s;
    s["hits"] = c.hits;
    s["misses"] = c.misses;
    s["evictions"] = c.evictions;
    s["hit_rate"] = total > 0 ? nb::object(nb::float_((double) c.hits / (double) total))
                              : nb::object(nb::int_(0));
    s["compiled_circuits"] = compiled;
    s["cached_results"] = c.results.size();
    s["optimized_circuits"] = optimized;
    // Divides by the Python int and not by the clamped copy, so limits beyond 64 bits give a
    // correct share. 450 entries under a limit of 500 yield 90.0. `init_base` and the limit
    // setters refuse values below one, which keeps the divisor from being zero there.
    auto pct = [](Py_ssize_t n, nb::handle limit) {
        nb::object share =
            nb::steal(kit::check(PyNumber_TrueDivide(nb::int_(n).ptr(), limit.ptr())));
        return nb::steal(kit::check(PyNumber_Multiply(share.ptr(), nb::int_(100).ptr())));
    };
    s["compiled_usage_pct"] = pct(compiled, c.compiled_max);
    s["result_usage_pct"] = pct((Py_ssize_t) c.results.size(), c.result_max);
    return s;
}

void clear(QuantumCircuitCache &c, nb::handle level) {
    // None matches each of the three names. A text that matches none of them clears nothing and
    // raises nothing.
    auto named = [&](const char *name) {
        return level.is_none() || PyUnicode_CompareWithASCIIString(level.ptr(), name) == 0;
    };
    kit::Logger &log = kit::logger();
    if (named("compiled")) {
        nb::object map = c.compiled;
        map.attr("clear")();
        log.info("Cleared compiled circuit cache");
    }
    if (named("results")) {
        std::vector<nb::object> dropped;
        c.results.clear(dropped);
        // Releases the results while the store is already empty, and before the message is logged.
        dropped.clear();
        log.info("Cleared execution result cache");
    }
    if (named("optimized")) {
        nb::object map = c.optimized;
        PyDict_Clear(map.ptr());
        log.info("Cleared optimized circuit cache");
    }
    // Clearing a single store leaves the counters running, as they cover all the stores together.
    if (level.is_none())
        c.hits = c.misses = c.evictions = 0;
}

void cleanup_expired(QuantumCircuitCache &c) {
    // Read once, before the loop: the clock may run Python code that alters the store, which would
    // invalidate the iteration, and a single time judges all entries alike.
    double now = kit::wall_clock();
    // Keys are collected first because `erase` removes nodes from `order`, the map being walked.
    std::vector<std::string> expired;
    for (const auto &[seq, key] : c.results.order) {
        const auto &e = c.results.entries.at(key);
        if (now - e.stored_at >= c.result_ttl)
            expired.push_back(key);
    }
    std::vector<nb::object> dropped;
    for (const auto &key : expired)
        c.results.erase(key, dropped);
    if (!expired.empty())
        kit::logger().info("Cleaned up {} expired results", expired.size());
}

nb::dict result_snapshot(QuantumCircuitCache &c) {
    // Copied out first: building the Python objects may run a collection, and with it code
    // that changes the store.
    struct Item {
        std::string key;
        nb::object result;
        double stored_at;
    };
    std::vector<Item> items;
    items.reserve(c.results.size());
    for (const auto &[seq, key] : c.results.order) {
        const auto &e = c.results.entries.at(key);
        items.push_back({key, e.result, e.stored_at});
    }
    nb::dict out;
    for (const auto &item : items)
        out[text(item.key)] = nb::make_tuple(item.result, item.stored_at);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Adaptation

void adapt(nb::handle self) {
    // Growth needs a hit rate above 0.8 and shrinking one below 0.3, so a single call does one or
    // the other, or leaves the limits alone. The caller must have made sure that `self` is
    // adaptive, as the cast below does not check.
    QuantumCircuitCache &base = cache_of(self);
    auto &c = static_cast<AdaptiveCircuitCache &>(base);
    double now = kit::wall_clock();
    // Returning here leaves `last_adaptation_time` untouched, so frequent calls do not push the
    // next adaptation further away.
    if (now - kit::convert::real(c.last_adaptation_time) <
        kit::convert::real(c.adaptation_interval))
        return;
    // Called through the object, so a subclass's `get_stats` is respected. Its values can be any
    // Python numbers, which is why they are compared by Python's own rules below.
    nb::object stats = self.attr("get_stats")();
    nb::object hit_rate = stats["hit_rate"];
    auto above = [](nb::handle v, double bound) {
        return kit::check(PyObject_RichCompareBool(v.ptr(), nb::float_(bound).ptr(), Py_GT)) == 1;
    };
    auto below = [](nb::handle v, double bound) {
        return kit::check(PyObject_RichCompareBool(v.ptr(), nb::float_(bound).ptr(), Py_LT)) == 1;
    };
    kit::Logger &log = kit::logger();
    // int(limit * factor), in the interpreter's arithmetic: a float product, truncated.
    auto scaled = [](nb::handle limit, double factor) {
        // For example 500 * 1.2 gives 600, and 7 * 1.2 = 8.4 is cut to 8.
        nb::object product =
            nb::steal(kit::check(PyNumber_Multiply(limit.ptr(), nb::float_(factor).ptr())));
        return nb::steal(kit::check(PyNumber_Long(product.ptr())));
    };
    // Updates both forms of the limit. The clamped number is taken first, since `n` is empty after
    // the move.
    auto set_compiled = [&](nb::object n) {
        c.compiled_limit = kit::convert::int64_clamped(n);
        c.compiled_max = std::move(n);
    };
    auto set_result = [&](nb::object n) {
        c.result_limit = kit::convert::int64_clamped(n);
        c.result_max = std::move(n);
    };
    // Both bounds are strict: a store that is exactly 90 % full does not grow. The two stores are
    // judged separately, so one can grow while the other stays as it is.
    if (above(hit_rate, 0.8) && above(stats["compiled_usage_pct"], 90.0)) {
        nb::object n = scaled(c.compiled_max, 1.2);
        log.info("Increasing compiled cache size to {}", n);
        set_compiled(n);
    }
    if (above(hit_rate, 0.8) && above(stats["result_usage_pct"], 90.0)) {
        nb::object n = scaled(c.result_max, 1.2);
        log.info("Increasing result cache size to {}", n);
        set_result(n);
    }
    if (below(hit_rate, 0.3)) {
        // Takes a fifth off, but returns the starting size if that is at least as large. With a
        // starting size of 500, a limit of 1000 becomes 800, while 600 would become 480 and so
        // ends at 500.
        auto shrunk = [&](nb::handle limit, nb::handle floor) {
            nb::object n = scaled(limit, 0.8);
            return kit::check(PyObject_RichCompareBool(floor.ptr(), n.ptr(), Py_GE))
                       ? nb::borrow(floor)
                       : n;
        };
        // Both new sizes are worked out before either is stored, so an error in the second
        // calculation leaves both limits as they were.
        nb::object compiled = shrunk(c.compiled_max, c.initial_compiled_size);
        nb::object result = shrunk(c.result_max, c.initial_result_size);
        set_compiled(compiled);
        set_result(result);
        log.info("Decreased cache sizes due to low hit rate");
    }
    // Set even when no limit changed: the interval counts from the last evaluation. An exception
    // further up skips this line, so the next call tries again.
    c.last_adaptation_time = kit::wall_clock_object();
}

// ---------------------------------------------------------------------------------------------
// Garbage collection

int traverse_base(QuantumCircuitCache *c, visitproc visit, void *arg) {
    // Reports the containers that can lead back to the cache, so that the collector can recognise
    // a cycle through a stored object. `Py_VISIT` skips null pointers and returns from this
    // function when the visitor gives a nonzero value. It relies on the parameter names `visit`
    // and `arg`.
    Py_VISIT(c->compiled.ptr());
    Py_VISIT(c->optimized.ptr());
    for (auto &e : c->results.entries)
        Py_VISIT(e.second.result.ptr());
    return 0;
}

void clear_base(QuantumCircuitCache *c) {
    // The old containers are moved to locals and replaced by empty ones before anything is
    // released. Releasing can run finalisers that use this cache, and they then find valid, empty
    // stores instead of null pointers. The locals and `dropped` go at the end of the function.
    nb::object compiled = std::move(c->compiled), optimized = std::move(c->optimized);
    c->compiled = odict::make();
    c->optimized = nb::dict();
    std::vector<nb::object> dropped;
    c->results.clear(dropped);
}

int traverse_adaptive(AdaptiveCircuitCache *c, visitproc visit, void *arg) {
    // A new member that holds a container has to be added both here and in `clear_adaptive`;
    // otherwise cycles through it are not collected.
    Py_VISIT(c->access_counts.ptr());
    return traverse_base(c, visit, arg);
}

void clear_adaptive(AdaptiveCircuitCache *c) {
    // Same pattern as in `clear_base`: swap in an empty dictionary first, release the old one on
    // return.
    nb::object counts = std::move(c->access_counts);
    c->access_counts = nb::dict();
    clear_base(c);
}

using CacheSlots = GcSlots<QuantumCircuitCache, &traverse_base, &clear_base>;
using AdaptiveSlots = GcSlots<AdaptiveCircuitCache, &traverse_adaptive, &clear_adaptive>;

void init_base(QuantumCircuitCache *c, nb::handle max_compiled, nb::handle max_results,
               double ttl) {
    // Both limits are validated before any member is assigned, so a rejected argument leaves the
    // members at their defaults.
    nb::object mc = kit::convert::at_least_one(max_compiled, "max_compiled_circuits");
    nb::object mr = kit::convert::at_least_one(max_results, "max_results");
    c->compiled = odict::make();
    c->compiled_max = mc;
    c->compiled_limit = kit::convert::int64_clamped(mc);
    c->result_max = mr;
    c->result_limit = kit::convert::int64_clamped(mr);
    c->result_ttl = ttl;
    c->optimized = nb::dict();
}

}  // namespace lumenor::ml

using namespace lumenor::ml;
using namespace lumenor::kit::literals;

/// An integer argument that must be exactly an int (bool and other subtypes refused).
template <kit::fixed_string Name, auto Default = kit::required>
struct ExactInt : kit::Exact<Name, Default, nb::int_, &PyLong_Type, "int"> {
    // Wraps the base parser's result, so that the parsed argument has the type ExactInt and not
    // that of its base.
    static ExactInt parse(nb::handle v) {
        return {kit::Exact<Name, Default, nb::int_, &PyLong_Type, "int">::parse(v)};
    }
};

LUMENOR_MODULE(m) {
    m.doc() = "Compiled-circuit, result and optimised-circuit cache, and its adaptive variant.";
    // The gate kinds and slot offsets are read from this module while it is being imported, so it
    // must be importable first; a failure here makes the import of this module fail.
    nb::handle korvain = kit::import_cached("lumenor.backends.korvain");
    m.attr("ExecutionResult") = korvain.attr("ExecutionResult");
    m.attr("QuantumCircuit") = korvain.attr("QuantumCircuit");
    load_gate_kinds(korvain.attr("GateType"));
    gate_type_slot = slot_of(korvain.attr("QuantumGate"), "gate_type");
    qubits_slot = slot_of(korvain.attr("QuantumGate"), "qubits");
    parameters_slot = slot_of(korvain.attr("QuantumGate"), "parameters");
    n_qubits_slot = slot_of(korvain.attr("QuantumCircuit"), "n_qubits");
    gates_slot = slot_of(korvain.attr("QuantumCircuit"), "gates");

    using Circuit = kit::Any<"circuit">;
    using Backend = kit::Str<"backend_name">;
    using Parameters = kit::Any<"parameters">;
    using Shots = ExactInt<"shots">;

    nb::class_<QuantumCircuitCache> cls(
        m, "QuantumCircuitCache", nb::type_slots(CacheSlots::slots),
        "Caches what a caller compiled, executed and optimised for backend-interface circuits:\n"
        "compiled circuits per circuit and backend (least recently used evicted), execution\n"
        "results per circuit, parameters and shots (expiring after result_ttl seconds, oldest\n"
        "evicted) and optimised circuits per circuit (unbounded). Keys are 16 hexadecimal digits\n"
        "of SHA-256 over the circuit's gates, qubits and gate parameters.");
    // `cache_of` and `own_class` depend on this pointer, so it is set before the methods are
    // added.
    cache_type = (PyTypeObject *) cls.ptr();
    cls.def(
        "__init__",
        [](QuantumCircuitCache *self, ExactInt<"max_compiled_circuits", 1000> mc,
           ExactInt<"max_results", 5000> mr, kit::Float<"result_ttl", 300.0> ttl) {
            // The memory arrives unconstructed: the members must exist before `init_base` assigns
            // to them.
            new (self) QuantumCircuitCache();
            init_base(self, mc.object, mr.object, ttl.value);
        },
        "max_compiled_circuits"_a = 1000, "max_results"_a = 5000, "result_ttl"_a = 300.0);

    // Hands out the live OrderedDict, so changes made from Python are seen by later lookups.
    // `_norvessa` differs: it builds a new dictionary on each access, and editing that does not
    // reach the store.
    cls.def_prop_ro("_compiled_cache", [](QuantumCircuitCache &c) { return c.compiled; });
    cls.def_prop_rw(
        "_compiled_lru_max", [](QuantumCircuitCache &c) { return c.compiled_max; },
        [](QuantumCircuitCache &c, nb::handle v) {
            // Validated before either form of the limit is changed, so a refused value leaves the
            // old limit in force.
            nb::object n = kit::convert::at_least_one(v, "_compiled_lru_max");
            c.compiled_limit = kit::convert::int64_clamped(n);
            c.compiled_max = n;
        });
    cls.def_prop_ro(
        "_norvessa", [](QuantumCircuitCache &c) { return result_snapshot(c); },
        "A snapshot of the result store: key -> (result, stored-at time), in insertion order.");
    cls.def_prop_rw(
        "_result_max", [](QuantumCircuitCache &c) { return c.result_max; },
        [](QuantumCircuitCache &c, nb::handle v) {
            nb::object n = kit::convert::at_least_one(v, "_result_max");
            c.result_limit = kit::convert::int64_clamped(n);
            c.result_max = n;
        });
    // Entries record when they were stored and not when they expire, so a new value applies at
    // once to results that are already there.
    cls.def_prop_rw(
        "result_ttl", [](QuantumCircuitCache &c) { return c.result_ttl; },
        [](QuantumCircuitCache &c, nb::handle v) { c.result_ttl = kit::convert::real(v); });
    cls.def_prop_ro("_optimized_cache", [](QuantumCircuitCache &c) { return c.optimized; });
    def_counter(cls, "hits", &QuantumCircuitCache::hits);
    def_counter(cls, "misses", &QuantumCircuitCache::misses);
    def_counter(cls, "evictions", &QuantumCircuitCache::evictions);

    kit::method(
        cls, "get_compiled_circuit",
        [](nb::handle self, Circuit circuit, Backend backend) {
            return get_compiled(self, circuit, backend.object);
        },
        kit::plain, "The compiled object stored for this circuit and backend, or None.");
    kit::method(
        cls, "cache_compiled_circuit",
        [](nb::handle self, Circuit circuit, Backend backend,
           kit::Any<"compiled_circuit"> compiled) {
            cache_compiled(self, circuit, backend.object, compiled);
        },
        kit::plain,
        "Stores a compiled object; a full store first evicts its least recently used entry.");
    kit::method(
        cls, "get_execution_result",
        [](nb::handle self, Circuit circuit, Parameters p, Shots shots) {
            return get_result(self, circuit, p, shots.object);
        },
        kit::plain,
        "The stored result while younger than result_ttl, else None (an old one is removed).");
    kit::method(
        cls, "cache_execution_result",
        [](nb::handle self, Circuit circuit, Parameters p, Shots shots, kit::Any<"result"> result) {
            cache_result(self, circuit, p, shots.object, result);
        },
        kit::plain, "Stores a result with the current time; a full store first evicts the oldest.");
    kit::method(
        cls, "get_optimized_circuit",
        [](nb::handle self, Circuit circuit) { return get_optimized(self, circuit); }, kit::plain,
        "The optimised circuit stored for this circuit, or None.");
    kit::method(
        cls, "cache_optimized_circuit",
        [](nb::handle self, kit::Any<"original"> original, kit::Any<"optimized"> optimized) {
            cache_optimized(self, original, optimized);
        },
        kit::plain, "Stores the optimised form of a circuit (no limit).");
    kit::method(
        cls, "_circuit_hash",
        [](nb::handle self, Circuit circuit, kit::Str<"backend_name", ""_fs> backend) {
            cache_of(self);
            // Calls the native calculation and not `circuit_key_of`. For a subclass that one would
            // call `_circuit_hash` again, and an override that delegates to this method would
            // recurse without end.
            return circuit_key(circuit, backend.object);
        },
        kit::plain, "The circuit key: 16 hexadecimal digits of SHA-256.");
    kit::method(
        cls, "_result_hash",
        [](nb::handle self, Circuit circuit, Parameters p, Shots shots) {
            cache_of(self);
            // Here the detour through `circuit_key_of` is intended: a subclass that overrides
            // `_circuit_hash` gets result keys built on its own circuit keys.
            return result_key_of(circuit_key_of(self, circuit, LUMENOR_INTERN("")), p,
                                 shots.object);
        },
        kit::plain,
        "The result key: the circuit key, the parameters to four decimals and the shots.");
    kit::method(
        cls, "get_stats", [](nb::handle self) { return get_stats(cache_of(self)); }, kit::plain,
        "Counters, hit rate, store sizes and usage percentages.");
    kit::method(
        cls, "clear",
        [](nb::handle self, kit::Str<"level", kit::none> level) {
            clear(cache_of(self), level.object);
        },
        kit::plain,
        "Empties 'compiled', 'results' or 'optimized', or every store and the counters.");
    kit::method(
        cls, "cleanup_expired", [](nb::handle self) { cleanup_expired(cache_of(self)); },
        kit::plain, "Removes every result at least result_ttl seconds old.");
    kit::method(
        cls, "prewarm",
        [](nb::handle self, kit::List<"circuits"> circuits,
           kit::Str<"backend_name", ""_fs> backend) {
            cache_of(self);
            // A snapshot of the caller's list (a key's repr may run Python code that changes it).
            for (nb::handle circuit : kit::items_of(circuits.object))
                debug("Prewarmed circuit: ", circuit_key_of(self, circuit, backend.object));
        },
        kit::plain, "Computes (and logs) each circuit's key; stores nothing.");

    nb::class_<AdaptiveCircuitCache, QuantumCircuitCache> adaptive_cls(
        m, "AdaptiveCircuitCache", nb::type_slots(AdaptiveSlots::slots),
        "A QuantumCircuitCache whose two limits grow by a fifth when more than 80 % of lookups "
        "hit\n"
        "and a store is over 90 % full, and shrink by a fifth (not below their starting sizes)\n"
        "when fewer than 30 % hit; adapt_cache_sizes does so at most once a minute.");
    auto &adaptive = adaptive_cls;
    // Without this, `own_class` would treat adaptive caches as foreign subclasses and send each
    // key through a Python method call.
    adaptive_type = (PyTypeObject *) adaptive_cls.ptr();
    adaptive.def(
        "__init__",
        [](AdaptiveCircuitCache *self, ExactInt<"initial_compiled_size", 500> ic,
           ExactInt<"initial_result_size", 2500> ir, kit::Float<"max_memory_mb", 500.0> mem) {
            // The clock is read before the object is constructed, so an error raised by it leaves
            // no half-built cache behind. The first adaptation is therefore possible one interval
            // after creation.
            nb::object start = kit::wall_clock_object();
            new (self) AdaptiveCircuitCache();
            init_base(self, ic.object, ir.object, 300.0);
            self->max_memory_mb = nb::float_(mem.value);
            // These two stay at the starting sizes while `adapt` moves the limits; they are the
            // floor below which it does not shrink them.
            self->initial_compiled_size = ic.object;
            self->initial_result_size = ir.object;
            self->access_counts = nb::dict();
            self->last_adaptation_time = start;
            self->adaptation_interval = nb::float_(60.0);
        },
        "initial_compiled_size"_a = 500, "initial_result_size"_a = 2500, "max_memory_mb"_a = 500.0);
    // Registers a property over one member. With `real` set, the value is converted and stored as
    // a float; otherwise it must be an integer of at least one. The setter keeps the `name`
    // pointer, so callers must pass a string that lives as long as the class, such as a literal.
    auto field = [&](const char *name, nb::object AdaptiveCircuitCache::*member, bool real) {
        adaptive.def_prop_rw(
            name, [member](AdaptiveCircuitCache &c) { return c.*member; },
            [member, real, name](AdaptiveCircuitCache &c, nb::handle v) {
                c.*member = real ? nb::object(nb::float_(kit::convert::real(v)))
                                 : kit::convert::at_least_one(v, name);
            });
    };
    field("max_memory_mb", &AdaptiveCircuitCache::max_memory_mb, true);
    field("initial_compiled_size", &AdaptiveCircuitCache::initial_compiled_size, false);
    field("initial_result_size", &AdaptiveCircuitCache::initial_result_size, false);
    field("last_adaptation_time", &AdaptiveCircuitCache::last_adaptation_time, true);
    field("adaptation_interval", &AdaptiveCircuitCache::adaptation_interval, true);
    adaptive.def_prop_rw(
        "access_counts", [](AdaptiveCircuitCache &c) { return c.access_counts; },
        [](AdaptiveCircuitCache &c, nb::handle v) {
            // The type is checked before the assignment, and the dictionary is stored by
            // reference: the caller and the cache then share the same object.
            kit::convert::exact(v, &PyDict_Type, "dict", "access_counts");
            c.access_counts = nb::borrow(v);
        });
    kit::method(
        adaptive, "adapt_cache_sizes",
        [](nb::handle self) {
            // This check is what makes the unchecked cast in `adapt` valid. `cache_of` would
            // accept a plain QuantumCircuitCache as well, which lacks the members that `adapt`
            // reads.
            if (!nb::isinstance<AdaptiveCircuitCache>(self))
                kit::raise_type_error(
                    "descriptor needs an 'AdaptiveCircuitCache' object but received a '" +
                    kit::py_type_name(self) + "'");
            adapt(self);
        },
        kit::plain,
        "Grows or shrinks the two limits by the hit rate and usage, at most once per interval.");
}
