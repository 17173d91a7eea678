// ResultCache: a thread-safe LRU cache of circuit results with hit and miss counts, and the
// key function that turns a circuit's text form into 16 hexadecimal digits of its SHA-256.
#include "lumenor/kit/kit.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::runtime {
namespace {

void init(nb::handle self, kit::Int<"max_size", 1000> max_size) {
    kit::convert::at_least_one(max_size.object, "max_size");
    LUMENOR_SET(self, "max_size", max_size.object);
    LUMENOR_SET(self, "cache", kit::import_cached("collections", "OrderedDict")());
    LUMENOR_SET(self, "hits", nb::int_(0));
    LUMENOR_SET(self, "misses", nb::int_(0));
    LUMENOR_SET(self, "lock", kit::import_cached("threading", "RLock")());
}

void add_one(nb::handle self, PyObject *name) {
    nb::object v = nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
    nb::object next = nb::steal(kit::check(PyNumber_Add(v.ptr(), nb::int_(1).ptr())));
    kit::check(PyObject_SetAttr(self.ptr(), name, next.ptr()));
}

nb::object get(nb::handle self, kit::Str<"key"> key) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    nb::object cache = LUMENOR_GET(self, "cache");
    static PyObject *ordered = kit::import_cached("collections", "OrderedDict").ptr();
    if ((PyObject *) Py_TYPE(cache.ptr()) == ordered) {  // its entries read through the dict API
        PyObject *v = PyDict_GetItemWithError(cache.ptr(), key.object.ptr());
        if (!v) {
            if (PyErr_Occurred())
                kit::raise_current();
            add_one(self, LUMENOR_INTERN("misses"));
            return nb::none();
        }
        nb::object value = nb::borrow(v);
        add_one(self, LUMENOR_INTERN("hits"));
        nb::steal(kit::check(PyObject_CallMethodOneArg(cache.ptr(), LUMENOR_INTERN("move_to_end"), key.object.ptr())));
        return value;
    }
    int present = kit::check(PySequence_Contains(cache.ptr(), key.object.ptr()));
    if (!present) {
        add_one(self, LUMENOR_INTERN("misses"));
        return nb::none();
    }
    add_one(self, LUMENOR_INTERN("hits"));
    nb::steal(kit::check(PyObject_CallMethodOneArg(cache.ptr(), LUMENOR_INTERN("move_to_end"), key.object.ptr())));
    return nb::steal(kit::check(PyObject_GetItem(cache.ptr(), key.object.ptr())));
}

void put(nb::handle self, kit::Str<"key"> key, kit::Any<"value"> value) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    nb::object cache = LUMENOR_GET(self, "cache");
    if (kit::check(PySequence_Contains(cache.ptr(), key.object.ptr()))) {
        nb::object r = nb::steal(kit::check(PyObject_CallMethodOneArg(cache.ptr(), LUMENOR_INTERN("move_to_end"), key.object.ptr())));
    } else {
        Py_ssize_t size = PyObject_Length(cache.ptr());
        if (size < 0)
            kit::raise_current();
        nb::object max_size = LUMENOR_GET(self, "max_size");
        // A full cache gives up its least recently used entry; an empty one has none to give
        // (max_size lowered below 1 after construction), and the value is still stored.
        if (size > 0 && kit::check(PyObject_RichCompareBool(nb::int_(size).ptr(), max_size.ptr(), Py_GE))) {
            LUMENOR_GET(cache, "popitem")("last"_a = false);
        }
    }
    kit::check(PyObject_SetItem(cache.ptr(), key.object.ptr(), value.object.ptr()));
}

bool contains(nb::handle self, kit::Str<"key"> key) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    return kit::check(PySequence_Contains(LUMENOR_GET(self, "cache").ptr(), key.object.ptr())) == 1;
}

Py_ssize_t length(nb::handle self) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    Py_ssize_t n = PyObject_Length(LUMENOR_GET(self, "cache").ptr());
    if (n < 0)
        kit::raise_current();
    return n;
}

void clear(nb::handle self) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    LUMENOR_GET(self, "cache").attr("clear")();
    LUMENOR_SET(self, "hits", nb::int_(0));
    LUMENOR_SET(self, "misses", nb::int_(0));
}

nb::object stats(nb::handle self) {
    kit::LockGuard guard(LUMENOR_GET(self, "lock"));
    nb::object hits = LUMENOR_GET(self, "hits"), misses = LUMENOR_GET(self, "misses");
    nb::object total = nb::steal(kit::check(PyNumber_Add(hits.ptr(), misses.ptr())));
    nb::object rate;
    if (kit::check(PyObject_RichCompareBool(total.ptr(), nb::int_(0).ptr(), Py_GT)))
        rate = nb::steal(kit::check(PyNumber_TrueDivide(hits.ptr(), total.ptr())));
    else
        rate = nb::float_(0.0);
    nb::dict out;
    Py_ssize_t size = PyObject_Length(LUMENOR_GET(self, "cache").ptr());
    if (size < 0)
        kit::raise_current();
    out["size"] = size;
    out["max_size"] = LUMENOR_GET(self, "max_size");
    out["hits"] = hits;
    out["misses"] = misses;
    out["total_requests"] = total;
    out["hit_rate"] = rate;
    return out;
}

/// SHA-256 (FIPS 180-4) of a short message, for keys of small circuits: the interpreter's
/// hashlib costs more in object set-up than the digest itself there.
void sha256(const unsigned char *msg, size_t len, unsigned char out[32]) {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    auto block = [&](const unsigned char *p) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    };
    size_t full = len / 64;
    for (size_t i = 0; i < full; ++i)
        block(msg + 64 * i);
    unsigned char tail[128] = {};
    size_t rest = len - 64 * full;
    std::memcpy(tail, msg + 64 * full, rest);
    tail[rest] = 0x80;
    size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    const uint64_t bits = uint64_t(len) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tail_len - 1 - i] = (unsigned char) (bits >> (8 * i));
    block(tail);
    if (tail_len == 128)
        block(tail + 64);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = (unsigned char) (h[i] >> (24 - 8 * j));
}

/// Texts up to this many bytes are digested here; longer ones by hashlib (OpenSSL's SHA
/// instructions win there).
constexpr Py_ssize_t native_digest_limit = 2048;

/// The first 16 hexadecimal digits of the SHA-256 of `text`'s UTF-8 form.
nb::object digest16(nb::handle text) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8)
        kit::raise_current();
    static const char hex[] = "0123456789abcdef";
    if (size <= native_digest_limit) {
        unsigned char d[32];
        sha256((const unsigned char *) utf8, (size_t) size, d);
        char out[16];
        for (int i = 0; i < 8; ++i) {
            out[2 * i] = hex[d[i] >> 4];
            out[2 * i + 1] = hex[d[i] & 15];
        }
        return nb::steal(kit::check(PyUnicode_FromStringAndSize(out, 16)));
    }
    nb::object view = nb::steal(kit::check(PyMemoryView_FromMemory(const_cast<char *>(utf8), size, PyBUF_READ)));
    nb::object hasher = nb::steal(kit::check(PyObject_CallOneArg(kit::import_cached("hashlib", "sha256").ptr(), view.ptr())));
    nb::object digest = nb::steal(kit::check(PyObject_CallMethodNoArgs(hasher.ptr(), LUMENOR_INTERN("digest"))));
    const auto *bytes = (const unsigned char *) PyBytes_AsString(digest.ptr());
    if (!bytes)
        kit::raise_current();
    char out[16];
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return nb::steal(kit::check(PyUnicode_FromStringAndSize(out, 16)));
}

nb::object generate_key(kit::Any<"circuit"> circuit, kit::Dict<"parameters", kit::none> parameters) {
    nb::object circuit_str;
    if (PyUnicode_Check(circuit.object.ptr()))
        circuit_str = circuit.object;
    else
        circuit_str = nb::steal(kit::check(PyObject_Str(circuit.object.ptr())));
    if (!parameters.is_none() && PyDict_GET_SIZE(parameters.object.ptr()) > 0) {
        nb::object params_str = kit::import_cached("json", "dumps")(parameters.object, "sort_keys"_a = true);
        circuit_str = nb::steal(kit::check(PyUnicode_Concat(circuit_str.ptr(), params_str.ptr())));
    }
    return digest16(circuit_str);
}

} // namespace
} // namespace lumenor::runtime

using namespace lumenor::runtime;

LUMENOR_MODULE(m) {
    m.doc() = "A thread-safe least-recently-used cache of circuit results.";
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
        .def("get", &get, kit::plain, "The value stored under key (now the most recently used), or None.")
        .def("put", &put, kit::plain, "Stores value under key, evicting the least recently used entry when full.")
        .def("__contains__", &contains)
        .def("__len__", &length)
        .def("clear", &clear, kit::plain, "Removes every entry and resets the counters.")
        .def("stats", &stats, kit::plain, "size, max_size, hits, misses, total_requests and hit_rate.")
        .def_static("generate_key", &generate_key,
                    "16 hexadecimal digits of the SHA-256 of the circuit's text form (and of the JSON of "
                    "the parameters, keys sorted).")
        .finish();
}
