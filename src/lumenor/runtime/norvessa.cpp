// ResultCache: a thread-safe LRU cache of circuit results with hit and miss counts, and the
// key function that turns a circuit's text form into 16 hexadecimal digits of its SHA-256.
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ordered_dict.hpp"

#include "lumenor/core/digest.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::runtime {
namespace {

// The size is checked before the first attribute is set, so a refused max_size leaves the object
// without cache, counters or lock. All state lives in Python attributes that the other methods
// read afresh on each call. The lock is re-entrant so that Python code run while it is held, such
// as the finaliser of a dropped value, can call the cache again from the same thread.
void init(nb::handle self, kit::Int<"max_size", 1000> max_size) {
    kit::convert::at_least_one(max_size.object, "max_size");
    LUMENOR_SET(self, "max_size", max_size.object);
    LUMENOR_SET(self, "cache", kit::import_cached("collections", "OrderedDict")());
    LUMENOR_SET(self, "hits", nb::int_(0));
    LUMENOR_SET(self, "misses", nb::int_(0));
    LUMENOR_SET(self, "lock", kit::import_cached("threading", "RLock")());
}

// Reads, adds and writes back in three separate steps, so the caller must hold the lock or two
// threads could lose a count. The counter stays a Python int and therefore cannot overflow.
void add_one(nb::handle self, PyObject *name) {
    nb::object v = nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
    nb::object next = nb::steal(kit::check(PyNumber_Add(v.ptr(), nb::int_(1).ptr())));
    kit::check(PyObject_SetAttr(self.ptr(), name, next.ptr()));
}

// The lookup, the counter and the reordering happen under one hold of the lock, so no other thread
// using these methods can evict the key between them.
nb::object get(nb::handle self, kit::Str<"key"> key) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    nb::object cache = LUMENOR_GET(self, "cache");
    nb::object value = kit::odict::find(cache, key.object);
    // Absence is judged by an invalid object, not by comparing with None. A miss changes its
    // counter but neither the entries nor their order.
    if (!value.is_valid()) {
        add_one(self, LUMENOR_INTERN("misses"));
        return nb::none();
    }
    add_one(self, LUMENOR_INTERN("hits"));
    // The end of the dict is the most recently used side; put drops entries from the front.
    kit::odict::move_to_end(cache, key.object);
    return value;
}

// With max_size 2 and entries a, b, a get of a leaves the order b, a; putting c then finds size 2
// >= 2, drops b and leaves a, c. At most one entry leaves per call.
void put(nb::handle self, kit::Str<"key"> key, kit::Any<"value"> value) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    nb::object cache = LUMENOR_GET(self, "cache");
    if (kit::odict::contains(cache, key.object)) {
        // Assigning to a key that an OrderedDict already holds keeps its old position, so the move
        // has to be explicit. Replacing a value does not grow the cache, hence no eviction on this
        // path.
        kit::odict::move_to_end(cache, key.object);
    } else {
        Py_ssize_t size = kit::odict::size(cache);
        nb::object max_size = LUMENOR_GET(self, "max_size");
        // A full cache gives up its least recently used entry; an empty one has none to give
        // (max_size lowered below 1 after construction), and the value is still stored.
        if (size > 0 &&
            kit::check(PyObject_RichCompareBool(nb::int_(size).ptr(), max_size.ptr(), Py_GE)))
            kit::odict::drop_first(cache);
    }
    // A new key lands at the end of the order, which makes it the most recently used.
    kit::odict::set(cache, key.object, value.object);
}

// Membership tests touch neither the order nor the counters, unlike get.
bool contains(nb::handle self, kit::Str<"key"> key) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    return kit::check(PySequence_Contains(LUMENOR_GET(self, "cache").ptr(), key.object.ptr())) == 1;
}

Py_ssize_t length(nb::handle self) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    return kit::py_len(LUMENOR_GET(self, "cache"));
}

// Entries and both counters are reset under one hold of the lock, so stats cannot see one without
// the other. The dict is emptied in place and max_size stays as it was.
void clear(nb::handle self) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    LUMENOR_GET(self, "cache").attr("clear")();
    LUMENOR_SET(self, "hits", nb::int_(0));
    LUMENOR_SET(self, "misses", nb::int_(0));
}

// Everything is read under one hold of the lock, so the total agrees with the two counters and the
// size belongs to the same moment. With 3 hits and 1 miss the total is 4 and the rate 0.75.
nb::object stats(nb::handle self) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    nb::object hits = LUMENOR_GET(self, "hits"), misses = LUMENOR_GET(self, "misses");
    nb::object total = nb::steal(kit::check(PyNumber_Add(hits.ptr(), misses.ptr())));
    nb::object rate;
    // Before the first lookup the total is 0; the rate is then 0.0 instead of a division by zero.
    if (kit::check(PyObject_RichCompareBool(total.ptr(), nb::int_(0).ptr(), Py_GT)))
        rate = nb::steal(kit::check(PyNumber_TrueDivide(hits.ptr(), total.ptr())));
    else
        rate = nb::float_(0.0);
    nb::dict out;
    out["size"] = kit::py_len(LUMENOR_GET(self, "cache"));
    out["max_size"] = LUMENOR_GET(self, "max_size");
    out["hits"] = hits;
    out["misses"] = misses;
    out["total_requests"] = total;
    out["hit_rate"] = rate;
    return out;
}

/// Texts up to this many bytes are digested here; longer ones by hashlib (OpenSSL's SHA
/// instructions win there).
constexpr Py_ssize_t native_digest_limit = 2048;

/// The first 16 hexadecimal digits of the SHA-256 of `text`'s UTF-8 form.
nb::object digest16(nb::handle text) {
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object and stays valid only while `text` lives. Text
    // with no UTF-8 form, such as a lone surrogate, gives null with a Python error set.
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8)
        kit::raise_current();
    std::string out;
    // The limit counts bytes, not characters: 1000 characters of three bytes each make 3000 and go
    // to hashlib, while exactly 2048 bytes stay here. Both branches must give the same digits, or
    // a key would depend on the path taken.
    if (size <= native_digest_limit) {
        out = core::digest::sha256_hex(std::string_view(utf8, (size_t) size), 16);
    } else {
        // The memory view lends the buffer to hashlib without a copy.
        nb::object view = nb::steal(
            kit::check(PyMemoryView_FromMemory(const_cast<char *>(utf8), size, PyBUF_READ)));
        nb::object hasher = nb::steal(kit::check(
            PyObject_CallOneArg(kit::import_cached("hashlib", "sha256").ptr(), view.ptr())));
        nb::object digest = nb::steal(
            kit::check(PyObject_CallMethodNoArgs(hasher.ptr(), LUMENOR_INTERN("digest"))));
        const auto *bytes = (const unsigned char *) PyBytes_AsString(digest.ptr());
        if (!bytes)
            kit::raise_current();
        // The digest has 32 bytes, and 16 digits cover the first 8 of them.
        out = core::digest::detail::hex(bytes, 32, 16);
    }
    return nb::steal(kit::check(PyUnicode_FromStringAndSize(out.data(), (Py_ssize_t) out.size())));
}

nb::object generate_key(kit::Any<"circuit"> circuit,
                        kit::Dict<"parameters", kit::none> parameters) {
    nb::object circuit_str;
    if (PyUnicode_Check(circuit.object.ptr()))
        circuit_str = circuit.object;
    else
        circuit_str = nb::steal(kit::check(PyObject_Str(circuit.object.ptr())));
    // None and an empty dict add nothing, so both give the key of the circuit alone.
    if (!parameters.is_none() && PyDict_GET_SIZE(parameters.object.ptr()) > 0) {
        // Sorted keys make the insertion order irrelevant: {"b": 2, "a": 1} and {"a": 1, "b": 2}
        // both become the same JSON. A value that json cannot serialise raises here.
        nb::object params_str =
            kit::import_cached("json", "dumps")(parameters.object, "sort_keys"_a = true);
        circuit_str = nb::steal(kit::check(PyUnicode_Concat(circuit_str.ptr(), params_str.ptr())));
    }
    return digest16(circuit_str);
}

}  // namespace
}  // namespace lumenor::runtime

using namespace lumenor::runtime;

LUMENOR_MODULE(m) {
    m.doc() = "A thread-safe least-recently-used cache of circuit results.";
    // Importing these at load time makes a failing import show up when the module is loaded, not
    // in the middle of a cache call.
    for (const char *name : {"collections", "threading", "hashlib", "json"})
        kit::import_cached(name);
    m.attr("OrderedDict") = kit::import_cached("collections", "OrderedDict");
    kit::ClassBuilder(m, "ResultCache")
        .doc("Bounded cache of circuit results: least recently used entries go first; hits and\n"
             "misses are counted; every operation holds the re-entrant `lock`.\n\n"
             "    cache = ResultCache(max_size=1000)\n"
             "    key = ResultCache.generate_key(circuit)\n"
             "    cache.put(key, result); cache.get(key)")
        .def("__init__", &init)
        .def("get", &get, kit::plain,
             "The value stored under key (now the most recently used), or None.")
        .def("put", &put, kit::plain,
             "Stores value under key, evicting the least recently used entry when full.")
        .def("__contains__", &contains)
        .def("__len__", &length)
        .def("clear", &clear, kit::plain, "Removes every entry and resets the counters.")
        .def("stats", &stats, kit::plain,
             "size, max_size, hits, misses, total_requests and hit_rate.")
        .def_static(
            "generate_key", &generate_key,
            "16 hexadecimal digits of the SHA-256 of the circuit's text form (and of the JSON of "
            "the parameters, keys sorted).")
        .finish();
}
