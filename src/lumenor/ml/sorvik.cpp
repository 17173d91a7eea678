// SmartCircuitCache: templates of gate-dictionary circuits (their rotation and phase values
// turned into numbered slots) and circuits bound to parameter values, both in bounded
// recency-ordered maps, with hit counters at both levels and a statistics report.
#include "array_view.hpp"
#include "native_self.hpp"
#include "lumenor/core/digest.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ordered_dict.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace odict = lumenor::kit::odict;
namespace digest = lumenor::core::digest;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::ml {

// Filled in by the module initialiser; extract_template makes records through it and
// bind_parameters reads them by field number.
kit::Record circuit_template;
// The order must be that of the `.field` calls in the initialiser and of the values passed to
// `make`, since fields are read by position.
enum TemplateField { STRUCTURE_HASH, GATE_SEQUENCE, N_QUBITS, N_PARAMETERS, METADATA };

// ---------------------------------------------------------------------------------------------
// Small helpers

double seconds(nb::handle t) { return kit::convert::real(t); }

/// The first 16 characters of a text, as `text[:16]`.
nb::object head16(nb::handle text) {
    return nb::steal(kit::check(PyUnicode_Substring(text.ptr(), 0, 16)));
}

// ---------------------------------------------------------------------------------------------
// Parameter hash

/// Round half to even to an integer: adding and taking away 2**52 (2**23 for float) leaves
/// exactly the rounded value in the default rounding mode; larger values are integers already.
/// (The build never enables fast-math, so the sum is not folded away.)
inline double rint_even(double y) {
    // Written as a negated less-than so that NaN, for which the comparison is false, is returned
    // unchanged along with the large values.
    if (!(std::fabs(y) < 0x1p52))
        return y;
    // `big` takes the sign of y, so the sum moves away from zero into the range where neighbouring
    // doubles are 1 apart. Example: 2.5 + 2**52 is a tie and lands on the even 2**52 + 2, giving
    // 2.0.
    double big = std::copysign(0x1p52, y);
    // The outer copysign restores the sign of a zero result: -0.3 rounds to 0.0 without it and to
    // -0.0 with it. The bytes of the two differ, and the bytes are what is hashed.
    return std::copysign((y + big) - big, y);
}
inline float rint_even(float y) {
    if (!(std::fabs(y) < 0x1p23f))
        return y;
    float big = std::copysign(0x1p23f, y);
    return std::copysign((y + big) - big, y);
}
/// numpy's `round(x, 6)` for one element: scale by 10**6, round half to even, scale back, in
/// the element's own precision.
inline double round6(double x) { return rint_even(x * 1e6) / 1e6; }
// Scaled and divided in float throughout: working in double could round a borderline value the
// other way and give bytes unlike numpy's.
inline float round6(float x) { return rint_even(x * 1e6f) / 1e6f; }

/// The element type numpy's concatenation promotes two of these to.
Elem promote(Elem a, Elem b) {
    if (a == b)
        return a;
    if (a == Elem::f8 || b == Elem::f8)
        return Elem::f8;
    if (a == Elem::f4 || b == Elem::f4)  // float32 with int32 or int64
        return Elem::f8;
    return Elem::i8;  // int32 with int64
}

/// The rounded, promoted bytes of both arrays, natively; false when numpy must decide (other
/// element types, byte orders or array types, or values whose scaling could overflow).
template <typename T>
void put_bytes(char *&dst, T value) {
    // memcpy because dst points into a char buffer with no alignment promised for T. dst is a
    // reference, so each call leaves it at the next free byte.
    std::memcpy(dst, &value, sizeof(T));
    dst += sizeof(T);
}

bool native_bytes(nb::handle parameters, nb::handle input_data, std::string &out) {
    ArrayView a(parameters), b(input_data);
    if (!a.ok() || !b.ok())
        return false;
    Elem target = promote(a.elem(), b.elem());
    size_t width = (target == Elem::f4 || target == Elem::i4) ? 4 : 8;
    // The full size is set beforehand and then written through dst: three float64 and two float32
    // elements promote to float64, so 5 * 8 = 40 bytes.
    out.resize((size_t) (a.count() + b.count()) * width);
    char *dst = out.data();
    bool ok = true;
    // Parameters go first, then inputs, as in the concatenation the numpy path makes.
    for (const ArrayView *v : {&a, &b}) {
        switch (target) {
        case Elem::f8:
            v->each([&](const char *p) {
                double x = v->as_double(p);
                // Scaling by 1e6 takes 1e300 to 1e306, still below the largest double near
                // 1.8e308. A refused value does not stop the loop; it makes the final answer
                // false.
                ok &= std::fabs(x) < 1e300;  // false for infinities and NaN too
                put_bytes(dst, round6(x));
            });
            break;
        case Elem::f4:
            v->each([&](const char *p) {
                // The f4 target arises only when both arrays are float32, so a plain float load
                // fits. 1e30 scaled gives 1e36, under the float maximum near 3.4e38.
                float x = ArrayView::load<float>(p);
                ok &= std::fabs(x) < 1e30f;
                put_bytes(dst, round6(x));
            });
            break;
        case Elem::i8:
            // Rounding to six decimals leaves integers as they are, so they are just widened to
            // the target type.
            v->each([&](const char *p) {
                put_bytes(dst, v->elem() == Elem::i8 ? ArrayView::load<int64_t>(p)
                                                     : (int64_t) ArrayView::load<int32_t>(p));
            });
            break;
        case Elem::i4:
            v->each([&](const char *p) { put_bytes(dst, ArrayView::load<int32_t>(p)); });
            break;
        default:
            return false;
        }
    }
    // On false, `out` may hold unusable bytes; the caller must not hash them.
    return ok;
}

/// MD5 of numpy's `round(concatenate([parameters.flatten(), input_data.flatten()]), 6)`
/// bytes, 16 hexadecimal digits.
std::string hash_parameters(nb::handle parameters, nb::handle input_data) {
    std::string bytes;
    // Both paths must produce the same bytes for the same values, or equal parameters would be
    // stored under two different keys.
    if (native_bytes(parameters, input_data, bytes))
        return digest::md5_hex(bytes, 16);
    // Reached for whatever the native path refused; both arguments then need a `flatten` method,
    // and errors from numpy pass to the caller.
    nb::object a = LUMENOR_GET(parameters, "flatten")();
    nb::object b = LUMENOR_GET(input_data, "flatten")();
    nb::handle np = kit::import_cached("numpy");
    nb::list both;
    both.append(a);
    both.append(b);
    nb::object joined = np.attr("concatenate")(both);
    nb::object rounded = np.attr("round")(joined, "decimals"_a = 6);
    nb::object raw = rounded.attr("tobytes")();
    // The view reads the memory of `raw`, which is therefore kept as a local until the digest has
    // taken the bytes.
    kit::Buffer view(raw, PyBUF_SIMPLE);
    digest::Md5 h;
    h.update(view.data(), (size_t) view.size_bytes());
    return digest::hex(h.finish(), 16);
}

// ---------------------------------------------------------------------------------------------
// Templates and binding

bool is_slot_or_shared(PyObject *k) {
    // These keys are dealt with by extract_template one by one; all others, non-text keys
    // included, are copied over as they are.
    for (const char *name : {"gate", "target", "rotation", "phase", "control", "targets"})
        if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, name) == 0)
            return true;
    return false;
}

bool is_template_key(PyObject *k) {
    // The counterpart for binding: slot-number keys take the place of "rotation" and "phase".
    // bind_parameters turns them back into values and must not copy them through.
    for (const char *name :
         {"gate", "target", "rotation_param_idx", "phase_param_idx", "control", "targets"})
        if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, name) == 0)
            return true;
    return false;
}

/// A gate as a dictionary: a dict itself; another mapping copied (its values kept); anything
/// else fails as `gate.get` would.
nb::object gate_dict(nb::handle gate) {
    // A dict is passed on without a copy, so callers must only read it.
    if (PyDict_Check(gate.ptr()))
        return nb::borrow(gate);
    LUMENOR_GET(gate, "get");  // anything but a mapping fails here, as gate.get would
    return nb::steal(kit::check(PyObject_CallOneArg((PyObject *) &PyDict_Type, gate.ptr())));
}

PyObject *item(nb::handle dict, PyObject *name) {
    // The result is a borrowed reference, good only while the dict keeps the entry. Null means a
    // missing key; a failing lookup is raised instead.
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), name);
    if (!v && PyErr_Occurred())
        kit::raise_current();
    return v;
}

void put(nb::handle dict, PyObject *name, nb::handle value) {
    kit::check(PyDict_SetItem(dict.ptr(), name, value.ptr()));
}

nb::object extract_template(nb::handle circuit, nb::handle structure_key, nb::handle n_qubits,
                            nb::handle metadata) {
    nb::list sequence;
    // One counter numbers rotations and phases together in gate order. A gate with a rotation,
    // then one with a phase, then another with a rotation get slots 0, 1 and 2.
    int64_t index = 0;
    PyObject *gates = item(circuit, LUMENOR_INTERN("circuit"));
    nb::object gate_list = gates ? nb::borrow(gates) : nb::object(nb::list());
    nb::object it = nb::steal(kit::check(PyObject_GetIter(gate_list.ptr())));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object source = gate_dict(nb::steal(raw));
        nb::dict gate;
        PyObject *v = item(source, LUMENOR_INTERN("gate"));
        // A missing "gate" or "target" is written as None, which `reproduces` later allows for.
        put(gate, LUMENOR_INTERN("gate"), v ? nb::handle(v) : nb::none());
        v = item(source, LUMENOR_INTERN("target"));
        put(gate, LUMENOR_INTERN("target"), v ? nb::handle(v) : nb::none());
        // Presence decides, not the value, so a rotation of 0.0 gets a slot as well. The value
        // itself is left out of the template; within one gate the rotation is numbered before the
        // phase.
        if (item(source, LUMENOR_INTERN("rotation")))
            put(gate, LUMENOR_INTERN("rotation_param_idx"), nb::int_(index++));
        if (item(source, LUMENOR_INTERN("phase")))
            put(gate, LUMENOR_INTERN("phase_param_idx"), nb::int_(index++));
        if ((v = item(source, LUMENOR_INTERN("control"))))
            put(gate, LUMENOR_INTERN("control"), v);
        if ((v = item(source, LUMENOR_INTERN("targets"))))
            put(gate, LUMENOR_INTERN("targets"), v);
        // Every other key stays as the builder wrote it (the same object).
        // Over strong pairs: a key's __hash__ or __eq__ runs while the copy takes it.
        for (auto &[k, value] : kit::dict_items(source))
            if (!is_slot_or_shared(k.ptr()))
                kit::check(PyDict_SetItem(gate.ptr(), k.ptr(), value.ptr()));
        sequence.append(gate);
    }
    if (PyErr_Occurred())
        kit::raise_current();
    // None and an empty dict both become a new dict; a non-empty one is passed on as the caller's
    // own object.
    nb::object meta = (!metadata.is_none() && PyDict_GET_SIZE(metadata.ptr()) > 0)
                          ? nb::borrow(metadata)
                          : nb::object(nb::dict());
    return circuit_template.make({structure_key, sequence, n_qubits, nb::int_(index), meta});
}

/// float(parameters[k]) when k < len(parameters), else 0.0.
nb::object slot_value(nb::handle parameters, Py_ssize_t length, nb::handle k) {
    Py_ssize_t i = PyLong_AsSsize_t(k.ptr());
    // -1 is also a legal result, so only a pending exception makes it an error.
    if (i == -1 && PyErr_Occurred())
        kit::raise_current();
    // With two parameters, slot 1 reads parameters[1] and slot 2 gives 0.0. A numpy element
    // becomes a Python float.
    if (i < length) {
        nb::object element = nb::steal(kit::check(PyObject_GetItem(parameters.ptr(), k.ptr())));
        return nb::steal(kit::check(PyNumber_Float(element.ptr())));
    }
    return nb::float_(0.0);
}

nb::object bind_parameters(nb::handle tmpl, nb::handle parameters) {
    nb::object sequence = circuit_template.get(tmpl, GATE_SEQUENCE);
    nb::object n_qubits = circuit_template.get(tmpl, N_QUBITS);
    Py_ssize_t length = kit::py_len(parameters);
    nb::list bound;
    for (nb::handle tg : sequence) {
        nb::object t = gate_dict(tg);
        // Every bound gate is a new dict, so binding leaves the template as it was. Values outside
        // the slots are the template's own objects, which is what `reproduces` tests by identity.
        nb::dict gate;
        PyObject *v = item(t, LUMENOR_INTERN("gate"));
        put(gate, LUMENOR_INTERN("gate"), v ? nb::handle(v) : nb::none());
        v = item(t, LUMENOR_INTERN("target"));
        put(gate, LUMENOR_INTERN("target"), v ? nb::handle(v) : nb::none());
        if ((v = item(t, LUMENOR_INTERN("rotation_param_idx"))))
            put(gate, LUMENOR_INTERN("rotation"), slot_value(parameters, length, v));
        if ((v = item(t, LUMENOR_INTERN("phase_param_idx"))))
            put(gate, LUMENOR_INTERN("phase"), slot_value(parameters, length, v));
        if ((v = item(t, LUMENOR_INTERN("control"))))
            put(gate, LUMENOR_INTERN("control"), v);
        if ((v = item(t, LUMENOR_INTERN("targets"))))
            put(gate, LUMENOR_INTERN("targets"), v);
        for (auto &[k, value] : kit::dict_items(t))
            if (!is_template_key(k.ptr()))
                kit::check(PyDict_SetItem(gate.ptr(), k.ptr(), value.ptr()));
        bound.append(gate);
    }
    nb::dict circuit;
    put(circuit, LUMENOR_INTERN("qubits"), n_qubits);
    put(circuit, LUMENOR_INTERN("circuit"), bound);
    return circuit;
}

/// A builder's angle as a double, when it is a real number; nothing otherwise.
bool angle_of(nb::handle value, double &out) {
    static nb::handle generic = kit::import_cached("numpy", "generic");
    PyObject *o = value.ptr();
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    // numpy scalars that are not Python floats, such as float32, come this way; float64 is a float
    // subclass and is taken above. Bools pass as ints.
    if (PyLong_Check(o) || PyObject_IsInstance(o, generic.ptr()) == 1) {
        out = PyFloat_AsDouble(o);
        // -1.0 doubles as the error mark. A conversion that fails, such as an int too large for a
        // double, is cleared and reported as no angle.
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    // PyObject_IsInstance can fail with -1; that error is dropped too, so the answer is a plain
    // false with no exception pending.
    if (PyErr_Occurred())
        PyErr_Clear();
    return false;
}

bool same_angle(nb::handle built, nb::handle bound) {
    double a, b;
    if (!angle_of(built, a) || !angle_of(bound, b))
        return false;
    // NaN does not equal itself, so it needs this case; NaN on one side only is a mismatch.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    // Agreement to six decimals is enough, the same resolution hash_parameters uses: 0.1234561 and
    // 0.1234564 both round to 0.123456.
    return a == b || round6(a) == round6(b);
}

/// True when `bound` (the template bound to the call's parameters) gives the builder's own
/// circuit: the same gates with the same keys, the same objects outside the slots and the
/// same angles in them. Only then can later parameters be bound without the builder.
bool reproduces(nb::handle built, nb::handle bound) {
    PyObject *source_gates = item(built, LUMENOR_INTERN("circuit"));
    nb::object sources = source_gates ? nb::borrow(source_gates) : nb::object(nb::list());
    // The gates are read a second time here, by index, which an iterator already used up by
    // extract_template would not allow.
    if (!PyList_Check(sources.ptr()) && !PyTuple_Check(sources.ptr()))
        return false;
    nb::object bound_gates = nb::borrow(item(bound, LUMENOR_INTERN("circuit")));
    Py_ssize_t n = kit::py_len(sources);
    if (n != PyList_GET_SIZE(bound_gates.ptr()))
        return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object src = gate_dict(nb::steal(kit::check(PySequence_GetItem(sources.ptr(), i))));
        nb::handle gate = PyList_GET_ITEM(bound_gates.ptr(), i);
        Py_ssize_t extra = 0;  // "gate" and "target" added as None where the builder had none
        for (auto &[key, item_value] : kit::dict_items(gate)) {
            PyObject *k = key.ptr(), *value = item_value.ptr();
            // Held: the lookup and the angle reads below may run Python code.
            nb::object held = nb::borrow(PyDict_GetItemWithError(src.ptr(), k));
            PyObject *mine = held.ptr();
            if (!mine) {
                if (PyErr_Occurred())
                    kit::raise_current();
                bool added =
                    PyUnicode_Check(k) && (PyUnicode_CompareWithASCIIString(k, "gate") == 0 ||
                                           PyUnicode_CompareWithASCIIString(k, "target") == 0);
                if (!added || value != Py_None)
                    return false;
                ++extra;
                continue;
            }
            bool slot =
                PyUnicode_Check(k) && (PyUnicode_CompareWithASCIIString(k, "rotation") == 0 ||
                                       PyUnicode_CompareWithASCIIString(k, "phase") == 0);
            // Slots compare by value, all else by identity. A builder that writes 2 *
            // parameters[0] fails here: with 0.5 it built 1.0 while the slot is bound to 0.5, so
            // its template must not serve other parameters.
            if (slot ? !same_angle(mine, value) : mine != value)
                return false;
        }
        // Every bound key not counted in `extra` was found in the source, so equal counts leave no
        // source key without a partner. Example: a source with "gate" and "rotation" binds to
        // three keys, and 3 - 1 = 2.
        if (PyDict_GET_SIZE(gate.ptr()) - extra != PyDict_GET_SIZE(src.ptr()))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The cache

struct SmartCircuitCache {
    // Each limit is held twice: as the Python int the property returns and as the clamped int64
    // that add_with_eviction compares with. The setters write both together.
    nb::object max_templates, max_bound_circuits;
    int64_t template_limit = 1, bound_limit = 1;
    nb::object enable_statistics;
    nb::object template_cache, bound_cache;
    int64_t template_hits = 0, template_misses = 0, bound_hits = 0, bound_misses = 0;
    double total_time_saved_ms = 0.0;
};

// Set by the module initialiser right after the class is made; cache_of and overridden depend on
// it.
PyTypeObject *cache_type = nullptr;

SmartCircuitCache &cache_of(nb::handle self) {
    return native_self<SmartCircuitCache>(self, cache_type, "SmartCircuitCache");
}

/// Insert with eviction: a present key moves to the end and keeps its value; otherwise a
/// full map drops its least recently used entry first.
void add_with_eviction(nb::handle map, int64_t limit, nb::handle key, nb::handle value) {
    // Holds the map, because hashing and comparing keys can run Python code that replaces the
    // cache's attribute.
    nb::object keep = nb::borrow(map);
    if (odict::contains(map, key)) {
        odict::move_to_end(map, key);
        return;
    }
    nb::object evicted;  // released once the map is consistent again
    // Dropping before inserting keeps a full map at its limit: with a limit of 2 and A, B stored,
    // adding C removes A.
    if (odict::size(map) >= limit)
        evicted = odict::pop_first(map);
    odict::set(map, key, value);
}

double elapsed_ms(nb::handle start) {
    return (seconds(kit::wall_clock_object()) - seconds(start)) * 1000.0;
}

void debug_timed(const char *prefix, nb::handle text, double ms) {
    kit::logger().log(kit::Logger::debug_level, std::string(prefix) + kit::str(head16(text)) +
                                                    "... (" + kit::format("{:.2f}", ms) + "ms)");
}

/// Whether the module logger takes debug records. A plain `logging.Logger` answers from its
/// own per-level cache (what its isEnabledFor reads first); otherwise, or on a cache miss,
/// isEnabledFor itself decides.
bool debugging() {
    static PyTypeObject *plain_logger =
        (PyTypeObject *) kit::import_cached("logging", "Logger").ptr();
    nb::handle log = kit::logger().handle();
    // A subclass could redefine isEnabledFor, so the shortcut is for the exact Logger type.
    if (Py_TYPE(log.ptr()) == plain_logger) {
        PyObject *dict = PyObject_GenericGetDict(log.ptr(), nullptr);
        if (dict) {
            nb::object d = nb::steal(dict);
            PyObject *disabled = PyDict_GetItemWithError(dict, LUMENOR_INTERN("disabled"));
            PyObject *cache = PyDict_GetItemWithError(dict, LUMENOR_INTERN("_cache"));
            // The logging module answers false for a disabled logger before looking at its cache,
            // so `disabled` must be the False object for the cached answer to count.
            if (disabled == Py_False && cache && PyDict_CheckExact(cache)) {
                static PyObject *debug_level = PyLong_FromLong(kit::Logger::debug_level);
                PyObject *answer = PyDict_GetItemWithError(cache, debug_level);
                // A level not cached yet leaves `answer` null and falls through to the full check
                // below.
                if (answer == Py_True || answer == Py_False)
                    return answer == Py_True;
            }
            if (PyErr_Occurred())
                kit::raise_current();
        } else {
            PyErr_Clear();
        }
    }
    return kit::logger().enabled(kit::Logger::debug_level);
}

/// Whether the subclass of `self` overrides an operation, so that its own must run.
bool overridden(nb::handle self) { return Py_TYPE(self.ptr()) != cache_type; }

/// structure_key + suffix (ASCII) in one new text.
nb::object join_key(nb::handle structure_key, const std::string &suffix) {
    PyObject *k = structure_key.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(k), m = (Py_ssize_t) suffix.size();
    // The suffix is ASCII, so only the structure key can demand wider storage; 127 is the floor
    // the suffix needs.
    Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(k);
    nb::object out = nb::steal(kit::check(PyUnicode_New(n + m, maxchar < 127 ? 127 : maxchar)));
    if (PyUnicode_CopyCharacters(out.ptr(), 0, k, 0, n) < 0)
        kit::raise_current();
    // Characters are written straight into the new text, which is allowed only while nothing else
    // uses it and its hash has not been taken.
    for (Py_ssize_t i = 0; i < m; ++i)
        PyUnicode_WRITE(PyUnicode_KIND(out.ptr()), PyUnicode_DATA(out.ptr()), n + i,
                        (Py_UCS4) (unsigned char) suffix[i]);
    return out;
}

nb::object get_or_build(nb::handle self, nb::handle structure_key, nb::handle parameters,
                        nb::handle input_data, nb::handle builder, nb::handle n_qubits,
                        nb::handle metadata) {
    SmartCircuitCache &c = cache_of(self);
    // A subclass goes through its Python methods for hashing, binding and storing, the exact class
    // through the C++ functions directly. Both branches must take the same steps in the same
    // order.
    bool custom = overridden(self);
    nb::object start = kit::wall_clock_object();
    nb::object full_key;
    if (custom) {
        nb::object param_hash = self.attr("_hash_parameters")(parameters, input_data);
        full_key =
            nb::steal(kit::check(PyUnicode_Concat(structure_key.ptr(), LUMENOR_INTERN("_"))));
        full_key = nb::steal(kit::check(PyUnicode_Concat(full_key.ptr(), param_hash.ptr())));
    } else {
        // Key 'ansatz' becomes 'ansatz_' plus 16 hexadecimal digits, so one structure can have
        // many bound entries but has a single template.
        std::string suffix = "_" + hash_parameters(parameters, input_data);
        full_key = join_key(structure_key, suffix);
    }

    // An owned reference: subclass methods and key comparisons may assign a new map to the cache
    // while this one is in use.
    nb::object bound_map = c.bound_cache;
    nb::object stored = odict::find(bound_map, full_key);
    // A bound hit leaves the template map and its counters untouched, so template recency and hit
    // rate reflect just the lookups that got past this point.
    if (stored.is_valid()) {
        ++c.bound_hits;
        if (custom)
            self.attr("_move_to_end")(bound_map, full_key);
        else
            odict::move_to_end(bound_map, full_key);
        if (debugging())  // the elapsed time serves the message only
            debug_timed("Cache HIT (bound): ", full_key, elapsed_ms(start));
        // The stored object itself is returned, not a copy, so a change the caller makes to it is
        // seen by later hits.
        return stored;
    }
    ++c.bound_misses;

    nb::object template_map = c.template_cache;
    nb::object tmpl = odict::find(template_map, structure_key);
    if (tmpl.is_valid()) {
        ++c.template_hits;
        nb::object circuit;
        if (custom) {
            self.attr("_move_to_end")(template_map, structure_key);
            circuit = self.attr("_bind_parameters")(tmpl, parameters, input_data);
            self.attr("_add_to_bound_cache")(full_key, circuit);
        } else {
            odict::move_to_end(template_map, structure_key);
            // input_data has no part in this binding; it only entered the key.
            circuit = bind_parameters(tmpl, parameters);
            add_with_eviction(c.bound_cache, c.bound_limit, full_key, circuit);
        }
        double ms = elapsed_ms(start);
        // The credit shrinks with the time spent: 3 ms adds 22.0, while 40 ms adds -15.0 and
        // lowers the total. Bound hits add nothing.
        c.total_time_saved_ms += 25.0 - ms;
        if (debugging())
            debug_timed("Cache HIT (template): ", structure_key, ms);
        return circuit;
    }

    ++c.template_misses;
    kit::Logger &log = kit::logger();
    if (debugging())
        log.log(kit::Logger::debug_level,
                "Cache MISS: Building circuit for " + kit::str(head16(structure_key)) + "...");
    // A failing builder ends the call here, with both misses counted and nothing stored.
    nb::object circuit = nb::steal(kit::check(
        PyObject_CallFunctionObjArgs(builder.ptr(), parameters.ptr(), input_data.ptr(), nullptr)));
    if (!PyDict_CheckExact(circuit.ptr()))
        kit::raise_argument_type("circuit", "dict", circuit);
    nb::object fresh = custom ? self.attr("_extract_template")(circuit, structure_key, n_qubits,
                                                               parameters, metadata)
                              : extract_template(circuit, structure_key, n_qubits, metadata);
    // The template serves later parameters only if it gives back this very circuit now.
    bool bindable;
    // An ordinary Python error in the trial, such as a parameter that float() refuses, only marks
    // the structure as not bindable, since the builder's circuit is already there to return. Other
    // exceptions pass on.
    try {
        nb::object rebound = custom ? self.attr("_bind_parameters")(fresh, parameters, input_data)
                                    : bind_parameters(fresh, parameters);
        bindable = PyDict_Check(rebound.ptr()) && reproduces(circuit, rebound);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        bindable = false;
    }
    // The bound entry is stored in either case, the template only when it passed. Without one,
    // each new parameter set for this structure counts a template miss and calls the builder
    // again.
    if (custom) {
        if (bindable)
            self.attr("_add_to_template_cache")(structure_key, fresh);
        self.attr("_add_to_bound_cache")(full_key, circuit);
    } else {
        if (bindable)
            add_with_eviction(c.template_cache, c.template_limit, structure_key, fresh);
        // The builder's own circuit is cached and returned; the rebound one served the comparison
        // only.
        add_with_eviction(c.bound_cache, c.bound_limit, full_key, circuit);
    }
    double ms = elapsed_ms(start);
    if (debugging())
        log.log(kit::Logger::debug_level,
                "Circuit built and cached in " + kit::format("{:.2f}", ms) + "ms");
    return circuit;
}

nb::object rate(int64_t hits, int64_t misses) {
    // Without lookups the result is the int 0, which avoids a division by zero; 3 hits and 1 miss
    // give 0.75.
    int64_t total = hits + misses;
    if (total > 0)
        return nb::float_((double) hits / (double) total);
    return nb::int_(0);
}

nb::dict get_stats(SmartCircuitCache &c) {
    Py_ssize_t templates = odict::size(c.template_cache), bound = odict::size(c.bound_cache);
    nb::dict s;
    s["template_cache_size"] = templates;
    s["bound_cache_size"] = bound;
    s["template_hits"] = c.template_hits;
    s["template_misses"] = c.template_misses;
    s["template_hit_rate"] = rate(c.template_hits, c.template_misses);
    s["bound_hits"] = c.bound_hits;
    s["bound_misses"] = c.bound_misses;
    s["bound_hit_rate"] = rate(c.bound_hits, c.bound_misses);
    s["total_time_saved_ms"] = c.total_time_saved_ms;
    // Computed from the entry counts, not measured: 100 templates and 1000 bound circuits give 10
    // + 50 = 60 KB.
    s["estimated_memory_kb"] = 0.1 * (double) templates + 0.05 * (double) bound;
    return s;
}

void log_stats(nb::handle self) {
    // Asked through the Python method so that a subclass's own get_stats is used; its result must
    // hold every key named below.
    nb::object stats = self.attr("get_stats")();
    kit::Logger &log = kit::logger();
    auto line = [&](const std::string &text) { log.log(kit::Logger::info_level, text); };
    auto value = [&](const char *name) { return nb::object(stats[name]); };
    const std::string rule(60, '=');
    line(rule);
    line("SMART CIRCUIT CACHE STATISTICS");
    line(rule);
    line("Template Cache:");
    line("  Size: " + kit::str(value("template_cache_size")) + "/" +
         kit::str(LUMENOR_GET(self, "max_templates")));
    line("  Hits: " + kit::str(value("template_hits")));
    line("  Misses: " + kit::str(value("template_misses")));
    line("  Hit Rate: " + kit::format("{:.1%}", value("template_hit_rate")));
    line("Bound Circuit Cache:");
    line("  Size: " + kit::str(value("bound_cache_size")) + "/" +
         kit::str(LUMENOR_GET(self, "max_bound_circuits")));
    line("  Hits: " + kit::str(value("bound_hits")));
    line("  Misses: " + kit::str(value("bound_misses")));
    line("  Hit Rate: " + kit::format("{:.1%}", value("bound_hit_rate")));
    line("Performance:");
    line("  Time Saved: " + kit::format("{:.0f}", value("total_time_saved_ms")) + "ms");
    line("  Memory Usage: " + kit::format("{:.1f}", value("estimated_memory_kb")) + "KB");
    line(rule);
}

nb::object example_circuit_builder(nb::handle parameters) {
    nb::list gates;
    for (int i = 0; i < 4; ++i) {
        // Needs at least four elements; a shorter sequence raises its own index error. Parameter i
        // lands in gate i unchanged, so slot i and parameters[i] agree and `reproduces` accepts
        // the template for numeric parameters.
        nb::object element =
            nb::steal(kit::check(PyObject_GetItem(parameters.ptr(), nb::int_(i).ptr())));
        nb::dict gate;
        put(gate, LUMENOR_INTERN("gate"), nb::str("ry"));
        put(gate, LUMENOR_INTERN("target"), nb::int_(i));
        put(gate, LUMENOR_INTERN("rotation"), element);
        gates.append(gate);
    }
    for (int i = 0; i < 3; ++i) {
        nb::dict gate;
        put(gate, LUMENOR_INTERN("gate"), nb::str("cnot"));
        put(gate, LUMENOR_INTERN("control"), nb::int_(i));
        put(gate, LUMENOR_INTERN("target"), nb::int_(i + 1));
        gates.append(gate);
    }
    nb::dict circuit;
    put(circuit, LUMENOR_INTERN("qubits"), nb::int_(4));
    put(circuit, LUMENOR_INTERN("circuit"), gates);
    return circuit;
}

// Shows Python's cycle collector the objects the cache owns. A new nb::object member must be added
// here, or cycles through it could not be found.
int visit_cache(SmartCircuitCache *c, visitproc visit, void *arg) {
    Py_VISIT(c->template_cache.ptr());
    Py_VISIT(c->bound_cache.ptr());
    Py_VISIT(c->enable_statistics.ptr());
    Py_VISIT(c->max_templates.ptr());
    Py_VISIT(c->max_bound_circuits.ptr());
    return 0;
}

void clear_cache(SmartCircuitCache *c) {
    // The maps move into locals first and the members become None, so the releases at the end of
    // the function, which may run Python code, find the cache in a consistent state.
    nb::object a = std::move(c->template_cache), b = std::move(c->bound_cache);
    c->template_cache = nb::none();
    c->bound_cache = nb::none();
}

using CacheSlots = GcSlots<SmartCircuitCache, &visit_cache, &clear_cache>;

}  // namespace lumenor::ml

using namespace lumenor::ml;
using namespace lumenor::kit::literals;

LUMENOR_MODULE(m) {
    m.doc() = "Template-and-binding cache of gate-dictionary circuits, with its statistics report.";
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("OrderedDict") = kit::import_cached("collections", "OrderedDict");

    circuit_template =
        kit::RecordBuilder(m, "CircuitTemplate")
            .doc(
                "A circuit's gate list with numbered parameter slots for its rotations and "
                "phases:\n"
                "CircuitTemplate(structure_hash, gate_sequence, n_qubits, n_parameters, metadata).")
            .field("structure_hash", kit::Kind::string)
            .field("gate_sequence", kit::Kind::list)
            .field("n_qubits", kit::Kind::integer)
            .field("n_parameters", kit::Kind::integer)
            .field("metadata", kit::Kind::dict)
            .finish();

    nb::class_<SmartCircuitCache> cls(
        m, "SmartCircuitCache", nb::type_slots(CacheSlots::slots),
        "Caches circuits of one structure (named by the caller's structure key): the first build\n"
        "becomes a template whose rotation and phase values are slots, later parameter sets are\n"
        "bound into it without calling the builder, and each bound circuit is kept under its\n"
        "parameter hash.\n\n"
        "    cache = SmartCircuitCache(max_templates=100, max_bound_circuits=1000)\n"
        "    circuit = cache.get_or_build('ansatz', params, inputs, builder, n_qubits=4)\n"
        "    cache.get_stats()\n");
    cache_type = (PyTypeObject *) cls.ptr();
    cls.def(
        "__init__",
        [](SmartCircuitCache *self, kit::Int<"max_templates", 100> t,
           kit::Int<"max_bound_circuits", 1000> b, kit::Bool<"enable_statistics", true> stats) {
            nb::object mt = kit::convert::at_least_one(t.object, "max_templates"),
                       mb = kit::convert::at_least_one(b.object, "max_bound_circuits");
            int64_t lt = kit::convert::int64_clamped(mt), lb = kit::convert::int64_clamped(mb);
            nb::object tc = odict::make(), bc = odict::make();
            // The braces fill members in declaration order, so reordering the struct changes what
            // each value means. The counters and the saved time keep their zero defaults.
            new (self) SmartCircuitCache{mt, mb, lt, lb, nb::bool_(stats.value), tc, bc};
        },
        "max_templates"_a = 100, "max_bound_circuits"_a = 1000, "enable_statistics"_a = true);

    cls.def_prop_rw(
        "max_templates", [](SmartCircuitCache &c) { return c.max_templates; },
        [](SmartCircuitCache &c, nb::handle v) {
            // The value is converted before either member changes, so a refused one leaves the old
            // limit whole. Nothing is evicted here; the next insertion applies the new limit.
            nb::object n = kit::convert::at_least_one(v, "max_templates");
            c.template_limit = kit::convert::int64_clamped(n);
            c.max_templates = n;
        });
    cls.def_prop_rw(
        "max_bound_circuits", [](SmartCircuitCache &c) { return c.max_bound_circuits; },
        [](SmartCircuitCache &c, nb::handle v) {
            nb::object n = kit::convert::at_least_one(v, "max_bound_circuits");
            c.bound_limit = kit::convert::int64_clamped(n);
            c.max_bound_circuits = n;
        });
    cls.def_prop_rw(
        "enable_statistics", [](SmartCircuitCache &c) { return c.enable_statistics; },
        [](SmartCircuitCache &c, nb::handle v) {
            c.enable_statistics = nb::bool_(kit::truthy(v));
        });
    // Both accessors capture `field` and `name` by value, since they are called long after this
    // helper has gone out of scope.
    auto map_attr = [&](const char *name, nb::object SmartCircuitCache::*field) {
        cls.def_prop_rw(
            name, [field](SmartCircuitCache &c) { return c.*field; },
            [field, name](SmartCircuitCache &c, nb::handle v) {
                // The odict functions work on OrderedDict objects, so any other mapping is
                // refused. The new map is taken as it is, entries included, and not copied.
                if (!odict::is_instance(v))
                    kit::raise_argument_type(name, "OrderedDict", v);
                c.*field = nb::borrow(v);
            });
    };
    map_attr("template_cache", &SmartCircuitCache::template_cache);
    map_attr("bound_cache", &SmartCircuitCache::bound_cache);
    def_counter(cls, "template_hits", &SmartCircuitCache::template_hits);
    def_counter(cls, "template_misses", &SmartCircuitCache::template_misses);
    def_counter(cls, "bound_hits", &SmartCircuitCache::bound_hits);
    def_counter(cls, "bound_misses", &SmartCircuitCache::bound_misses);
    cls.def_prop_rw(
        "total_time_saved_ms", [](SmartCircuitCache &c) { return c.total_time_saved_ms; },
        [](SmartCircuitCache &c, nb::handle v) { c.total_time_saved_ms = kit::convert::real(v); });

    using Key = kit::Str<"key">;
    // Registered with the Python `self` and not the C++ object, since overridden() has to look at
    // its type.
    kit::method(
        cls, "get_or_build",
        [](nb::handle self, kit::Str<"structure_key"> structure_key,
           kit::Any<"parameters"> parameters, kit::Any<"input_data"> input_data,
           kit::Any<"builder_func"> builder, kit::Int<"n_qubits"> n_qubits,
           kit::Dict<"metadata", kit::none> metadata) {
            return get_or_build(self, structure_key.object, parameters, input_data, builder,
                                n_qubits.object, metadata.object);
        },
        kit::plain,
        "The stored circuit for these parameters and inputs (a bound hit), else the structure's\n"
        "template bound to the parameters (a template hit), else the builder's circuit, whose\n"
        "template is kept when binding it reproduces that circuit.");
    kit::method(
        cls, "_hash_parameters",
        [](nb::handle, kit::Any<"parameters"> p, kit::Any<"input_data"> i) {
            return hash_parameters(p, i);
        },
        kit::plain, "MD5 of the six-decimal rounded parameters and inputs, 16 hexadecimal digits.");
    kit::method(
        cls, "_extract_template",
        [](nb::handle, kit::Dict<"circuit"> circuit, kit::Str<"structure_key"> key,
           kit::Int<"n_qubits"> n, kit::Any<"parameters">,
           kit::Dict<"metadata", kit::none> metadata) {
            // The `parameters` argument is accepted and ignored: slots are numbered from the
            // circuit alone.
            return extract_template(circuit.object, key.object, n.object, metadata.object);
        },
        kit::plain, "A new CircuitTemplate: slots for every rotation and phase, other keys kept.");
    kit::method(
        cls, "_bind_parameters",
        [](nb::handle, kit::Any<"template"> tmpl, kit::Any<"parameters"> p,
           kit::Any<"input_data">) { return bind_parameters(tmpl, p); },
        kit::plain,
        "A new circuit from the template, slot k filled with float(parameters[k]) (0.0 past the "
        "end).");
    // This and the next two are steps get_or_build calls by name on a subclass. Their bodies use
    // the same functions as the exact class, so a subclass that leaves them alone gets the same
    // eviction and recency order.
    kit::method(cls, "_add_to_template_cache",
                [](nb::handle self, Key key, kit::Any<"template"> tmpl) {
                    SmartCircuitCache &c = cache_of(self);
                    add_with_eviction(c.template_cache, c.template_limit, key.object, tmpl);
                });
    kit::method(cls, "_add_to_bound_cache",
                [](nb::handle self, Key key, kit::Dict<"circuit"> circuit) {
                    SmartCircuitCache &c = cache_of(self);
                    add_with_eviction(c.bound_cache, c.bound_limit, key.object, circuit.object);
                });
    kit::method(cls, "_move_to_end", [](nb::handle, kit::Any<"cache"> map, Key key) {
        odict::move_to_end(map, key.object);
    });
    kit::method(
        cls, "clear",
        [](nb::handle self) {
            SmartCircuitCache &c = cache_of(self);
            // Both maps are held before the first clear, because dropping entries may run Python
            // code that assigns new ones. Clearing works in place, so other holders of a map see
            // it empty as well.
            nb::object t = c.template_cache, b = c.bound_cache;
            t.attr("clear")();
            b.attr("clear")();
            kit::logger().info("Circuit cache cleared");
        },
        kit::plain, "Empties both maps; the counters stay.");
    kit::method(
        cls, "clear_bound_cache",
        [](nb::handle self) {
            nb::object b = cache_of(self).bound_cache;
            b.attr("clear")();
            kit::logger().info("Bound circuit cache cleared");
        },
        kit::plain, "Empties the bound map; templates and counters stay.");
    kit::method(
        cls, "get_stats", [](nb::handle self) { return get_stats(cache_of(self)); }, kit::plain,
        "Sizes, hits, misses and hit rates of both maps, time saved and estimated memory.");
    kit::method(
        cls, "print_stats",
        [](nb::handle self) {
            cache_of(self);
            kit::logger().warning("print_stats() is deprecated, use log_stats() instead");
            self.attr("log_stats")();
        },
        kit::plain, "Deprecated: warns, then log_stats().");
    kit::method(
        cls, "log_stats",
        [](nb::handle self) {
            cache_of(self);
            log_stats(self);
        },
        kit::plain, "Logs the 17-line statistics report at info level.");

    kit::def(
        m, "example_circuit_builder",
        [](kit::Any<"parameters"> p, kit::Any<"input_data">) { return example_circuit_builder(p); },
        kit::plain, "Four RY rotations from parameters[0..3], then a CNOT chain over 4 qubits.");
}
