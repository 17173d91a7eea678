// LRUCache, a bounded least-recently-used store with hit, miss and eviction counters, and
// MultiLevelCache, three of them for parameter sets, compiled circuits and results under
// short SHA-256 keys.
#include "lumenor/core/digest.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ordered_dict.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace odict = lumenor::kit::odict;
namespace digest = lumenor::core::digest;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::optimization {

// ---------------------------------------------------------------------------------------------
// LRUCache

struct LRUCache {
    nb::object maxsize;  ///< a Python int, at least 1
    // This is the number lru_put compares with, while stats reports maxsize. The two must change
    // together, as the constructor and the maxsize setter do.
    int64_t limit = 1;   ///< maxsize, saturated at the int64 range
    nb::object name;     ///< a str
    nb::object cache;    ///< an OrderedDict, least recently used first
    // lru_get counts hits and misses, and lru_put counts evictions. Clearing the map leaves them
    // alone, and Python code can assign them.
    int64_t hits = 0, misses = 0, evictions = 0;
};

// Takes the value out of an entry. Entries made by lru_put are plain dictionaries and use the
// quick path; the `cache` property lets Python code supply a map with other entries, which go
// through the general item lookup.
nb::object entry_value(nb::handle entry) {
    if (PyDict_CheckExact(entry.ptr())) {
        // Returns a borrowed reference and sets no KeyError for a missing key, hence nb::borrow
        // below. A missing key falls through to PyObject_GetItem, which raises the KeyError.
        PyObject *v = PyDict_GetItemWithError(entry.ptr(), LUMENOR_INTERN("value"));
        if (v)
            return nb::borrow(v);
        // Null can also mean that the lookup itself failed; that error must be raised rather than
        // taken for a missing key.
        if (PyErr_Occurred())
            kit::raise_current();
    }
    return nb::steal(kit::check(PyObject_GetItem(entry.ptr(), LUMENOR_INTERN("value"))));
}

nb::object lru_get(LRUCache &c, nb::handle key) {
    nb::object od =
        c.cache;  // held: a key's hash may run code (or let a thread run) that rebinds `cache`
    nb::object entry = odict::find(od, key);
    // A miss returns None, and so does a hit on a stored None; the counters are what tells the two
    // apart.
    if (!entry.is_valid()) {
        ++c.misses;
        return nb::none();
    }
    // Marks the key as most recently used. Without this step lru_put would evict by age of
    // insertion instead of by last use.
    odict::move_to_end(od, key);
    ++c.hits;
    return entry_value(entry);
}

// Builds a fresh entry, then either replaces the key's present entry or makes room and inserts a
// new one. The entry is complete before the map is touched, so a failure while building it leaves
// the map unchanged.
void lru_put(LRUCache &c, nb::handle key, nb::handle value) {
    nb::object stamp = kit::wall_clock_object();
    // A copy of a two-key dictionary reuses its key table: cheaper than two insertions.
    static PyObject *shape = [] {
        // Built at the first call and kept for the life of the process. The None values are
        // placeholders that both assignments below overwrite in the copy.
        PyObject *d = PyDict_New();
        PyDict_SetItem(d, LUMENOR_INTERN("value"), Py_None);
        PyDict_SetItem(d, LUMENOR_INTERN("timestamp"), Py_None);
        return d;
    }();
    nb::object entry = nb::steal(kit::check(PyDict_Copy(shape)));
    kit::check(PyDict_SetItem(entry.ptr(), LUMENOR_INTERN("value"), value.ptr()));
    kit::check(PyDict_SetItem(entry.ptr(), LUMENOR_INTERN("timestamp"), stamp.ptr()));
    nb::handle od = c.cache;
    nb::object keep = nb::borrow(od);  // the map stays alive if a callback rebinds `cache`
    // Replacing an entry needs no room, so a full cache evicts nothing here. The explicit move is
    // needed because assigning to a present key of an OrderedDict keeps its old position.
    if (odict::contains(od, key)) {
        odict::move_to_end(od, key);
        odict::set(od, key, entry);
        return;
    }
    // Room is made before the insertion, so a map within its limit does not exceed it. With limit
    // 2 and keys a and b, putting c drops a and leaves b and c.
    if (odict::size(od) >= c.limit) {
        odict::drop_first(od);
        ++c.evictions;
    }
    odict::set(od, key, entry);
}

// The caller must rule out a zero `whole`; lru_stats does so by testing the total first.
double ratio(int64_t part, int64_t whole) { return (double) part / (double) whole; }

nb::dict lru_stats(LRUCache &c) {
    int64_t total = c.hits + c.misses;
    Py_ssize_t size = odict::size(c.cache);
    nb::dict out;
    out["name"] = c.name;
    out["size"] = size;
    out["maxsize"] = c.maxsize;
    out["hits"] = c.hits;
    out["misses"] = c.misses;
    out["evictions"] = c.evictions;
    // Three hits and one miss give 0.75. Before the first lookup the rate is the integer 0, which
    // avoids dividing by zero.
    out["hit_rate"] =
        total > 0 ? nb::object(nb::float_(ratio(c.hits, total))) : nb::object(nb::int_(0));
    // Divides by the Python maxsize and not by the saturated limit, so a capacity beyond int64
    // still gives the right share. The divisor is at least 1; 50 entries of 200 give 0.25.
    out["utilization"] =
        nb::steal(kit::check(PyNumber_TrueDivide(nb::int_(size).ptr(), c.maxsize.ptr())));
    return out;
}

// Shows the garbage collector what the instance refers to, so that it can find a cycle such as a
// cached value that points back to the cache.
int lru_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // An instance made by __new__ alone holds no constructed LRUCache yet, so its fields must not
    // be read.
    if (!nb::inst_ready(self))
        return 0;
    LRUCache *c = nb::inst_ptr<LRUCache>(self);
    Py_VISIT(c->cache.ptr());
    Py_VISIT(c->name.ptr());
    Py_VISIT(c->maxsize.ptr());
    return 0;
}

// Breaks reference cycles for the garbage collector by giving up the map. The name and maxsize can
// stay, as a str and an int do not lead back to the cache.
int lru_clear(PyObject *self) {
    if (!nb::inst_ready(self))
        return 0;
    LRUCache *c = nb::inst_ptr<LRUCache>(self);
    // The map is moved out and the field set to None before the old map is released at return.
    // Destructors of cached values may run Python code, which then finds a valid object in
    // `cache`.
    nb::object old = std::move(c->cache);
    c->cache = nb::none();
    return 0;
}

// Null until the module initialiser stores the class here. lru_of checks instances against it, and
// level_get and level_put compare with it to choose the direct path.
PyTypeObject *lru_type_object = nullptr;

/// The LRUCache behind `self` (an instance of the class or of a subclass).
LRUCache &lru_of(nb::handle self) {
    // The kit's methods take `self` as a bare handle, so an unbound call such as LRUCache.get(5,
    // 'a') arrives here with a foreign object. It must be turned away before inst_ptr treats its
    // memory as an LRUCache.
    if (!lru_type_object || !PyObject_TypeCheck(self.ptr(), lru_type_object))
        kit::raise_type_error("descriptor needs an 'LRUCache' object but received a '" +
                              kit::py_type_name(self) + "'");
    if (!nb::inst_ready(self))
        kit::raise_type_error(
            "this LRUCache was not initialised: call the class, not only __new__");
    return *nb::inst_ptr<LRUCache>(self);
}

PyType_Slot lru_slots[] = {
    {Py_tp_traverse, (void *) lru_traverse}, {Py_tp_clear, (void *) lru_clear}, {0, nullptr}};

// ---------------------------------------------------------------------------------------------
// Keys

std::string key_of(std::string_view data) { return digest::sha256_hex(data, 16); }

/// SHA-256 of a bytes-like object's buffer.
std::string key_of_buffer(nb::handle data) {
    // PyBUF_SIMPLE asks for one contiguous run of bytes. The view must outlive the hashing, since
    // the string_view points into it.
    kit::Buffer view(data, PyBUF_SIMPLE);
    return key_of(std::string_view((const char *) view.data(), (size_t) view.size_bytes()));
}

/// The first 16 characters of the decimal text of the interpreter's `hash(value)`.
std::string fallback_key(nb::handle value) {
    // PyObject_Hash reports failure as -1, so the error state is looked at as well.
    Py_hash_t h = PyObject_Hash(value.ptr());
    if (h == -1 && PyErr_Occurred())
        kit::raise_current();
    // The sign counts as a character, and a short hash gives a short key: 42 gives "42". Python
    // salts string hashes per process unless a hash seed is set, so a key made from text is not
    // stable between runs.
    return std::to_string((long long) h).substr(0, 16);
}

/// True for an array whose elements are Python objects: its raw bytes are addresses.
bool holds_objects(nb::handle array) {
    nb::object dtype = LUMENOR_GET(array, "dtype");
    nb::object has = kit::optional_attr(dtype, LUMENOR_INTERN("hasobject"));
    // A dtype without `hasobject` counts as holding plain data.
    return has.is_valid() && kit::truthy(has);
}

/// The element type of an object with `tobytes`: its dtype, else its typecode or format.
nb::object element_type(nb::handle value) {
    // The first name present wins, so a numpy array answers with dtype, an array.array with
    // typecode and a memoryview with format.
    for (PyObject *name :
         {LUMENOR_INTERN("dtype"), LUMENOR_INTERN("typecode"), LUMENOR_INTERN("format")})
        if (kit::has_attr(value, name)) {
            nb::object t = nb::steal(kit::check(PyObject_GetAttr(value.ptr(), name)));
            return nb::steal(kit::check(PyObject_Str(t.ptr())));
        }
    return nb::none();
}

// None stands for a missing shape, so an array.array of doubles gets the header ('d', None).
nb::object shape_of(nb::handle value) {
    if (!kit::has_attr(value, LUMENOR_INTERN("shape")))
        return nb::none();
    return LUMENOR_GET(value, "shape");
}

// An object that cannot be pickled raises here; hash_params catches that and turns to its
// fallback.
nb::object pickled(nb::handle value) {
    return nb::steal(
        kit::check(PyObject_CallOneArg(kit::import_cached("pickle", "dumps").ptr(), value.ptr())));
}

/// Arrays and other objects with `tobytes`: element type and shape, a newline, then the raw
/// bytes, so that equal bytes of another shape or type give another key. Everything else
/// (and arrays of Python objects) by its pickle.
std::string params_key(nb::handle params) {
    // Object arrays are sent to pickle because their raw bytes would change with the addresses of
    // equal elements.
    if (!kit::has_attr(params, LUMENOR_INTERN("tobytes")) ||
        (kit::has_attr(params, LUMENOR_INTERN("dtype")) && holds_objects(params)))
        return key_of_buffer(pickled(params));
    // A 2 by 3 array of doubles gives "('float64', (2, 3))", so it cannot share a key with a 3 by
    // 2 array of the same bytes.
    nb::object header = nb::steal(
        kit::check(PyObject_Repr(nb::make_tuple(element_type(params), shape_of(params)).ptr())));
    // For a numpy array this is a copy in C order, so a strided view and a compact copy of it get
    // the same key.
    nb::object raw = params.attr("tobytes")();
    // Header, newline and data are fed in one after another, which spares joining them into one
    // large string. The order is part of the key: changing it would change the keys of the same
    // arrays.
    digest::Sha256 h;
    Py_ssize_t n;
    // The text belongs to `header`, which must stay alive until the update below has read it.
    const char *text = PyUnicode_AsUTF8AndSize(header.ptr(), &n);
    if (!text)
        kit::raise_current();
    h.update(text, (size_t) n);
    h.update("\n", 1);
    kit::Buffer view(raw, PyBUF_SIMPLE);
    h.update(view.data(), (size_t) view.size_bytes());
    return digest::hex(h.finish(), 16);
}

// Tries the content key first and falls back to a hash of the text form on an ordinary Python
// error. Other exceptions pass through.
std::string hash_params(nb::handle params) {
    try {
        return params_key(params);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
    }
    // Outside the try block, so an error raised by str() itself reaches the caller.
    nb::object text = nb::steal(kit::check(PyObject_Str(params.ptr())));
    return fallback_key(text);
}

/// `lumenor.backends.korvain.QuantumCircuit` when that module is loaded (no circuit of it
/// can exist otherwise), else null. The module itself imports nothing of the package.
PyObject *korvain_circuit_type() {
    // The module dictionary and the entry found in it are borrowed references, so neither is
    // released here.
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *korvain = PyDict_GetItemString(modules, "lumenor.backends.korvain");
    if (!korvain)
        return nullptr;
    nb::object cls = kit::optional_attr(korvain, "QuantumCircuit");
    // The type check matters because part_text casts the result to PyTypeObject.
    return cls.is_valid() && PyType_Check(cls.ptr()) ? cls.ptr() : nullptr;  // the module keeps it
}

/// The text that stands for one part of a circuit or result key. A korvain circuit is
/// written by its gates (its own text form is a summary); a numpy array or scalar by its
/// element type, shape and raw bytes in hexadecimal; anything else by its text form.
std::string part_text(nb::handle value) {
    // Looked up at each call, since the module may be loaded after the first key was made.
    PyObject *circuit_type = korvain_circuit_type();
    if (circuit_type && PyObject_TypeCheck(value.ptr(), (PyTypeObject *) circuit_type)) {
        return "QuantumCircuit(n_qubits=" + kit::repr(LUMENOR_GET(value, "n_qubits")) +
               ", gates=" + kit::repr(LUMENOR_GET(value, "gates")) + ")";
    }
    // numpy shortens the text of large arrays with an ellipsis, so str() could give different
    // arrays the same text. The full bytes avoid that.
    if (kit::has_attr(value, LUMENOR_INTERN("tobytes")) &&
        kit::has_attr(value, LUMENOR_INTERN("dtype")) &&
        kit::has_attr(value, LUMENOR_INTERN("shape"))) {
        std::string head = "array(dtype=" + kit::str(LUMENOR_GET(value, "dtype")) +
                           ", shape=" + kit::repr(LUMENOR_GET(value, "shape")) + ", data=";
        // Elements that are Python objects are written by their repr, taken from the nested list.
        if (holds_objects(value))
            return head + kit::repr(value.attr("tolist")()) + ")";
        nb::object raw = value.attr("tobytes")();
        // Two digits per byte, so the text is twice as long as the array's data.
        nb::object hexed = raw.attr("hex")();
        return head + kit::str(hexed) + ")";
    }
    return kit::str(value);
}

/// repr() of a text: self-delimiting, so that no division of one text between two parts
/// matches another.
std::string quoted(const std::string &text) { return kit::repr(nb::str(text.data(), text.size())); }

std::string utf8_key(const std::string &text) { return key_of(text); }

// Quotes the text of the circuit, adds that of the parameters when given, and hashes the whole.
// Circuit text X with parameters 0.5 becomes "'X' params='0.5'".
std::string hash_circuit(nb::handle circuit, nb::handle params) {
    try {
        std::string text = quoted(part_text(circuit));
        // Absent parameters leave the text without a params part, which keeps that key apart from
        // one with parameters of empty text.
        if (!params.is_none())
            text += " params=" + quoted(part_text(params));
        return utf8_key(text);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
    }
    nb::object text = nb::steal(kit::check(PyObject_Str(circuit.ptr())));
    return fallback_key(text);
}

// Extends the scheme of hash_circuit by the shot count. With neither parameters nor shots the
// text, and so the key, equals that of hash_circuit; the levels are separate caches, so the two do
// not meet.
std::string hash_result(nb::handle circuit, nb::handle params, nb::handle shots) {
    try {
        std::string text = quoted(part_text(circuit));
        if (!params.is_none())
            text += " params=" + quoted(part_text(params));
        // The number needs no quotes because it comes last, after the closing quote of the part
        // before it.
        if (!shots.is_none())
            text += " shots=" + kit::str(shots);
        return utf8_key(text);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
    }
    // The fallback uses plain text forms, and an error from str() here goes to the caller.
    nb::object c = nb::steal(kit::check(PyObject_Str(circuit.ptr())));
    nb::object p = nb::steal(kit::check(PyObject_Str(params.ptr())));
    return fallback_key(nb::make_tuple(c, p, shots));
}

// ---------------------------------------------------------------------------------------------
// MultiLevelCache

nb::object level_get(nb::handle self, const char *level, nb::handle key) {
    // The level is fetched by attribute name at each call, so a cache assigned to l1, l2 or l3
    // from Python is used from then on. This reference also keeps the cache alive while lru_get
    // works on it.
    nb::object cache = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), level)));
    // An exact type match and not an instance test. Other objects are called through their Python
    // `get`, so a level may be whatever offers that method.
    if (Py_TYPE(cache.ptr()) == lru_type_object)  // a subclass's own get runs below
        return lru_get(lru_of(cache), key);
    return cache.attr("get")(key);
}

void level_put(nb::handle self, const char *level, nb::handle key, nb::handle value) {
    nb::object cache = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), level)));
    // The same split as in level_get, so that a subclass overriding both methods sees its own get
    // and put.
    if (Py_TYPE(cache.ptr()) == lru_type_object)
        lru_put(lru_of(cache), key, value);
    else
        cache.attr("put")(key, value);
}

nb::object level_counter(nb::handle cache, const char *counter) {
    return nb::steal(kit::check(PyObject_GetAttrString(cache.ptr(), counter)));
}

nb::dict multi_stats(nb::handle self) {
    nb::object l1 = LUMENOR_GET(self, "l1"), l2 = LUMENOR_GET(self, "l2"),
               l3 = LUMENOR_GET(self, "l3");
    nb::dict out;
    out["l1"] = l1.attr("stats")();
    out["l2"] = l2.attr("stats")();
    out["l3"] = l3.attr("stats")();
    // Sums one counter over the three levels with Python numbers, so the total cannot overflow
    // int64. The counters are read as attributes, which a replacement level must therefore
    // provide.
    auto total = [&](const char *counter) {
        nb::object sum = level_counter(l1, counter);
        for (nb::handle c : {nb::handle(l2), nb::handle(l3)})
            sum = nb::steal(kit::check(PyNumber_Add(sum.ptr(), level_counter(c, counter).ptr())));
        return sum;
    };
    nb::object hits = total("hits"), misses = total("misses");
    nb::object requests = nb::steal(kit::check(PyNumber_Add(hits.ptr(), misses.ptr())));
    out["total_hits"] = hits;
    out["total_misses"] = misses;
    // The overall rate weighs levels by their traffic. 3 hits of 4 lookups in l1 and 1 of 4 in l3
    // give 4 / 8 = 0.5. Without lookups the rate is the integer 0.
    if (kit::check(PyObject_RichCompareBool(requests.ptr(), nb::int_(0).ptr(), Py_GT)))
        out["overall_hit_rate"] =
            nb::steal(kit::check(PyNumber_TrueDivide(hits.ptr(), requests.ptr())));
    else
        out["overall_hit_rate"] = nb::int_(0);
    return out;
}

}  // namespace lumenor::optimization

using namespace lumenor::optimization;
using namespace lumenor::kit::literals;

LUMENOR_MODULE(m) {
    m.doc() = "Bounded LRU caches with counters, and a three-level cache under SHA-256 keys.";
    // The attribute must exist at this point, as nb::delattr raises for a missing one.
    nb::delattr(m, "logger");  // this module logs nothing

    using Key = kit::Str<"key">;
    nb::class_<LRUCache> lru(
        m, "LRUCache", nb::type_slots(lru_slots),
        "A key-value store of fixed capacity that evicts its least recently used entry.\n\n"
        "    cache = LRUCache(maxsize=2, name='params')\n"
        "    cache.put('a', value); cache.get('a')   # the stored object itself\n"
        "    cache.stats()\n\n"
        "`cache` is an OrderedDict from least to most recently used; each entry is\n"
        "{'value': object, 'timestamp': time of its latest put}.");
    lru.def(
        "__init__",
        [](LRUCache *self, kit::Any<"maxsize"> maxsize, kit::Str<"name", "cache"_fs> name) {
            // The argument is checked before the object is constructed. If the check throws, the
            // instance stays uninitialised and lru_of refuses it later.
            nb::object size = kit::convert::at_least_one(maxsize, "maxsize");
            nb::object map = odict::make();
            int64_t limit = kit::convert::int64_clamped(size);
            // Constructs in the storage nanobind has allocated. The values follow the field order
            // of the struct, so reordering the fields means changing this line; the counters keep
            // their default of 0.
            new (self) LRUCache{size, limit, name.object, map};
        },
        "maxsize"_a, "name"_a = "cache");
    lru.def_prop_rw(
        "maxsize", [](LRUCache &c) { return c.maxsize; },
        [](LRUCache &c, nb::handle v) {
            // Checked first, so a refused value leaves both limit and maxsize as they were.
            // Setting the capacity evicts nothing by itself.
            nb::object size = kit::convert::at_least_one(v, "maxsize");
            c.limit = kit::convert::int64_clamped(size);
            c.maxsize = size;
        });
    lru.def_prop_rw(
        "name", [](LRUCache &c) { return c.name; },
        [](LRUCache &c, nb::handle v) {
            kit::convert::exact(v, &PyUnicode_Type, "str", "name");
            c.name = nb::borrow(v);
        });
    lru.def_prop_rw(
        "cache", [](LRUCache &c) { return c.cache; },
        [](LRUCache &c, nb::handle v) {
            // The odict functions rely on the order operations of an OrderedDict, so another
            // mapping is turned away here.
            if (!odict::is_instance(v))
                kit::raise_argument_type("cache", "OrderedDict", v);
            c.cache = nb::borrow(v);
        });
    // Makes one read and write property per counter from a pointer to the member. The inner
    // lambdas copy `field` and `name` because they outlive this call.
    auto counter = [&](const char *name, int64_t LRUCache::*field) {
        lru.def_prop_rw(
            name, [field](LRUCache &c) { return c.*field; },
            [field, name](LRUCache &c, nb::handle v) {
                c.*field = kit::convert::int64(kit::convert::integer(v, name));
            });
    };
    counter("hits", &LRUCache::hits);
    counter("misses", &LRUCache::misses);
    counter("evictions", &LRUCache::evictions);
    // Must be set before a cache is used: while it is null, lru_of rejects every object.
    lru_type_object = (PyTypeObject *) lru.ptr();
    // A cache is called once per lookup: the kit's own argument matching, no nanobind dispatch.
    kit::method(
        lru, "get",
        [](nb::handle self, kit::Str<"key"> key) { return lru_get(lru_of(self), key.object); },
        kit::plain, "The stored value (a hit, now the most recently used), or None (a miss).");
    kit::method(
        lru, "put",
        [](nb::handle self, kit::Str<"key"> key, kit::Any<"value"> value) {
            lru_put(lru_of(self), key.object, value.object);
        },
        kit::plain,
        "Stores value under key; a new key in a full cache evicts the least recently used entry.");
    kit::method(
        lru, "clear",
        [](nb::handle self) {
            // Holds its own reference during the clearing, because destructors of the removed
            // values may run code that rebinds `cache`.
            nb::object map = lru_of(self).cache;
            map.attr("clear")();
        },
        kit::plain, "Removes every entry; the counters stay.");
    kit::method(
        lru, "stats", [](nb::handle self) { return lru_stats(lru_of(self)); }, kit::plain,
        "name, size, maxsize, hits, misses, evictions, hit_rate and utilization.");

    // A borrowed handle that the constructor below captures; it relies on the class staying alive.
    nb::handle lru_type = lru;
    kit::ClassBuilder(m, "MultiLevelCache")
        .doc("Three independent LRU caches: l1 for parameter sets (hash_params), l2 for compiled\n"
             "circuits (hash_circuit) and l3 for results (hash_result). The caller makes the key,\n"
             "looks it up and stores what it computed on a miss.")
        .def("__init__",
             [lru_type](nb::handle self, kit::Int<"l1_size", 100> l1, kit::Int<"l2_size", 1000> l2,
                        kit::Int<"l3_size", 10000> l3) {
                 // Made by calling the class itself, so the default levels match lru_type_object
                 // exactly and take the direct path in level_get and level_put.
                 nb::object c1 = lru_type("maxsize"_a = l1.object, "name"_a = "L1_params");
                 nb::object c2 = lru_type("maxsize"_a = l2.object, "name"_a = "L2_circuits");
                 nb::object c3 = lru_type("maxsize"_a = l3.object, "name"_a = "L3_results");
                 LUMENOR_SET(self, "l1", c1);
                 LUMENOR_SET(self, "l2", c2);
                 LUMENOR_SET(self, "l3", c3);
             })
        .def(
            "hash_params",
            [](nb::handle, kit::Any<"params"> params) { return hash_params(params); }, kit::plain,
            "16 hexadecimal digits of SHA-256 over an array's element type, shape and bytes, "
            "or over the pickle of anything else.")
        .def("get_l1", [](nb::handle self, Key key) { return level_get(self, "l1", key.object); })
        .def("put_l1", [](nb::handle self, Key key,
                          kit::Any<"value"> v) { level_put(self, "l1", key.object, v); })
        .def(
            "hash_circuit",
            [](nb::handle, kit::Any<"circuit"> circuit, kit::Any<"params", kit::none> params) {
                return hash_circuit(circuit, params);
            },
            kit::plain,
            "16 hexadecimal digits of SHA-256 over the circuit and, when given, the parameters.")
        .def("get_l2", [](nb::handle self, Key key) { return level_get(self, "l2", key.object); })
        .def("put_l2", [](nb::handle self, Key key,
                          kit::Any<"value"> v) { level_put(self, "l2", key.object, v); })
        .def(
            "hash_result",
            [](nb::handle, kit::Any<"circuit"> circuit, kit::Any<"params", kit::none> params,
               kit::Int<"shots", kit::none> shots) {
                return hash_result(circuit, params, shots.object);
            },
            kit::plain, "As hash_circuit, with the shot count when given.")
        .def("get_l3", [](nb::handle self, Key key) { return level_get(self, "l3", key.object); })
        .def("put_l3", [](nb::handle self, Key key,
                          kit::Any<"value"> v) { level_put(self, "l3", key.object, v); })
        .def(
            "clear_all",
            [](nb::handle self) {
                // Goes through the Python `clear` of each level in turn, so a subclass's override
                // is respected. If one level raises, those before it have already been emptied.
                for (const char *level : {"l1", "l2", "l3"})
                    nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), level)))
                        .attr("clear")();
            },
            kit::plain, "Clears l1, l2 and l3; the counters stay.")
        .def(
            "stats", [](nb::handle self) { return multi_stats(self); }, kit::plain,
            "The three level statistics with total hits, misses and the overall hit rate.")
        .finish();
}
