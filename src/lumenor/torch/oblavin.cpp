// PyTorchCircuitExecutor: core circuits with parameter values from tensors, bound, optimised
// once per distinct circuit (a bounded LRU compile cache keyed by the SHA-256 of the circuit's
// JSON text), run on a backend of a BackendManager and read back as a float32 tensor of
// per-qubit values; and the circuit tensor codec.
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ordered_dict.hpp"
#include "lumenor/kit/run_sync.hpp"
#include "lumenor/core/digest.hpp"

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::torch_exec {
namespace {

// Entries left in `_umbrast` after an insertion has been trimmed. The class docstring quotes the
// same figure, so change both together.
constexpr Py_ssize_t compile_cache_capacity = 1024;
// A complex128 state of 40 qubits takes 2^40 × 16 bytes = 16 TiB. The limit also keeps the shift
// `1 << n` in compute_expectations well within 64 bits.
constexpr int64_t max_expectation_qubits = 40;

nb::handle torch() { return kit::import_cached("torch"); }
nb::object zeros(int64_t n) {
    return torch().attr("zeros")(n, "dtype"_a = torch().attr("float32"));
}

// Sums are accumulated in double and narrowed to float32 only here, so rounding to single
// precision happens once per element.
nb::object float_tensor(const std::vector<double> &values) {
    nb::list items;
    for (double v : values)
        items.append(nb::float_(v));
    return torch().attr("tensor")(items, "dtype"_a = torch().attr("float32"));
}

int64_t n_qubits_of(nb::handle circuit) {
    return kit::convert::int64(kit::convert::integer(LUMENOR_GET(circuit, "n_qubits"), "n_qubits"));
}

// ---------------------------------------------------------------------------------------------
// Construction

void init(nb::handle self, kit::Str<"backend", "mock_ideal"_fs> backend,
          kit::Int<"shots", kit::none> shots, kit::Bool<"cache_circuits", true> cache_circuits,
          kit::Any<"lithmar", kit::none> lithmar) {
    if (!kit::flag("HAS_TORCH"))
        kit::raise_import_error("PyTorch is required for PyTorchCircuitExecutor");
    LUMENOR_SET(self, "backend_name", backend.object);
    LUMENOR_SET(self, "shots", shots.object);
    LUMENOR_SET(self, "cache_circuits", nb::bool_(cache_circuits.value));
    nb::object manager = lithmar.object;
    // The default manager is imported and built only when the caller passes none; the backend name
    // is then looked up in whichever manager was chosen.
    if (manager.is_none())
        manager = nb::module_::import_("lumenor.backends").attr("create_default_lithmar")();
    LUMENOR_SET(self, "lithmar", manager);
    // The backend is resolved once, here. Assigning `backend_name` later changes the text of log
    // messages, not the backend that runs.
    LUMENOR_SET(self, "backend", manager.attr("get_backend")(backend.object));
    // Each executor has a cache of its own: the keys cover the circuit's text but not the
    // optimiser's target backend, so sharing one between executors could return a circuit
    // optimised for another target.
    LUMENOR_SET(self, "_umbrast", kit::odict::make());
    LUMENOR_SET(self, "optimizer",
                kit::import_cached("lumenor.core", "CircuitOptimizer")(
                    "strategy"_a = "auto", "target_backend"_a = backend.object));
}

// ---------------------------------------------------------------------------------------------
// Digest, compile cache, expectations

nb::object hash_circuit(nb::handle self, kit::Any<"circuit"> circuit) {
    (void) self;
    // The digest sees only what `to_json` writes: circuits with equal text share a cache entry,
    // and a difference the text leaves out cannot separate them.
    nb::object text = circuit.object.attr("to_json")();
    Py_ssize_t n;
    // `s` points into a buffer owned by `text`, so `text` must stay alive until the digest is
    // computed. A null result means that Python has already set the error, for example for a lone
    // surrogate.
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        kit::raise_current();
    std::string hex = lumenor::core::digest::sha256_hex(std::string_view(s, (size_t) n));
    return nb::str(hex.data(), hex.size());
}

// Looks the circuit up by digest, and on a miss optimises it and stores the result. A hit is moved
// to the end, which keeps the front of the dictionary the least recently used entry and therefore
// the one to evict. With `cache_circuits` false the cache is neither read nor written.
nb::object compile_circuit(nb::handle self, kit::Any<"circuit"> circuit) {
    nb::object cache = LUMENOR_GET(self, "_umbrast");
    if (kit::truthy(LUMENOR_GET(self, "cache_circuits"))) {
        nb::object key = self.attr("_hash_circuit")(circuit.object);
        nb::object hit = kit::odict::find(cache, key);
        if (hit.is_valid()) {
            kit::odict::move_to_end(cache, key);
            return hit;
        }
    }
    nb::object optimized = LUMENOR_GET(self, "optimizer").attr("optimize")(circuit.object);
    // The flag and the digest are read again because `optimize` runs in between. The entry is
    // filed under the circuit as it stands now, which matches the key looked up above as long as
    // `optimize` leaves its input unchanged.
    if (kit::truthy(LUMENOR_GET(self, "cache_circuits"))) {
        nb::object key = self.attr("_hash_circuit")(circuit.object);
        kit::odict::set(cache, key, optimized);
        // Assigning to a key that an ordered dictionary already holds keeps its old position, so
        // the entry is moved explicitly; otherwise the trimming below could drop it as the oldest.
        kit::odict::move_to_end(cache, key);
        // Training binds new values at every step: the least recently used entries go.
        while (kit::odict::size(cache) > compile_cache_capacity)
            kit::odict::drop_first(cache);
    }
    return optimized;
}

// Empties the dictionary in place instead of replacing it, so a compile that already holds a
// reference goes on using the same cache.
void clear_cache(nb::handle self) { LUMENOR_GET(self, "_umbrast").attr("clear")(); }

// Adds each amplitude's probability to qubit q when bit q of its index is 0 and subtracts it when
// the bit is 1. For n = 2 and amplitudes [0, 1, 0, 0], index 1 has bit 0 set and bit 1 clear,
// giving [-1, +1]. Nothing is normalised, so a state whose squared norm is not 1 gives values
// scaled by that norm.
nb::object compute_expectations(nb::handle self, kit::Any<"state_vector"> state_vector,
                                kit::Int<"n_qubits"> n_qubits) {
    (void) self;
    int64_t n = n_qubits.clamped();
    if (n < 0)
        kit::raise_value_error("n_qubits must be non-negative, got " + kit::str(n_qubits.object));
    // No state of more qubits fits in memory; nor would its vector of zeros for a huge count.
    if (n > max_expectation_qubits)
        kit::raise_value_error("a state of " + std::to_string(n) + " qubits is too large");
    // The range checks above stay outside this block so that a bad qubit count reaches the caller.
    // An ordinary Python error inside it is logged and answered with n zeros.
    try {
        nb::object sv = state_vector.object;
        // `numpy()` refuses a tensor that requires grad or lives on another device, hence `detach`
        // and `cpu` first.
        if (nb::isinstance(sv, kit::import_cached("torch", "Tensor")))
            sv = sv.attr("detach")().attr("cpu")().attr("numpy")();
        nb::handle np = kit::import_cached("numpy");
        // Flattening accepts column vectors such as shape (2^n, 1). The conversion to contiguous
        // complex128 is what allows the buffer to be read as an array of std::complex<double>
        // below.
        nb::object arr = np.attr("ascontiguousarray")(np.attr("asarray")(sv).attr("ravel")(),
                                                      "dtype"_a = np.attr("complex128"));
        kit::Buffer view(arr, PyBUF_C_CONTIGUOUS);
        const size_t count = (size_t) view.size_bytes() / sizeof(std::complex<double>);
        const size_t dim = size_t{1} << n;
        // Guards the loop against reading past the buffer. A longer vector is accepted, and only
        // its first 2^n amplitudes are used.
        if (count < dim)
            kit::raise(PyExc_IndexError, "state vector holds " + std::to_string(count) +
                                             " amplitudes, " + std::to_string(dim) +
                                             " needed for " + std::to_string(n) + " qubits");
        const auto *amps = (const std::complex<double> *) view.data();
        std::vector<double> z(n, 0.0);
        for (size_t i = 0; i < dim; ++i) {
            // std::norm is the squared magnitude, which is the probability itself: 3 + 4i gives
            // 25, not 5.
            const double p = std::norm(amps[i]);
            for (int64_t q = 0; q < n; ++q)
                z[q] += ((i >> q) & 1) ? -p : p;
        }
        return float_tensor(z);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().warning(
            "Could not compute expectations from the state vector, returning zeros: {}", e.value());
    }
    return zeros(n);
}

// ---------------------------------------------------------------------------------------------
// Results

/// Per-qubit ⟨Z⟩ from bit strings weighted by `weights` (counts or probabilities). A key of
/// n_qubits characters has qubit i at character i; a shorter key (qsim keys only the qubits
/// some gate touches) holds the touched qubits in ascending order, and an untouched qubit
/// reads +1.
nb::object z_from_bitstrings(nb::handle weights, nb::handle compiled, int64_t n) {
    // A negative count would turn into a huge size_t, so it is raised to zero first.
    std::vector<double> z(std::max<int64_t>(n, 0), 0.0);
    std::vector<int64_t> touched;
    bool touched_known = false;
    double total = 0.0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // A private copy: reading a weight runs Python code, which must not change what is walked.
    nb::object items = PyDict_Check(weights.ptr())
                           ? nb::steal(kit::check(PyDict_Copy(weights.ptr())))
                           : nb::object(kit::import_cached("builtins", "dict")(weights));
    // PyDict_Next hands out borrowed references; they stay valid through the loop body because the
    // private copy owns them.
    while (PyDict_Next(items.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            kit::raise_type_error("bit string keys must be str, got " + kit::py_type_name(key));
        double w = kit::convert::real(value);
        std::string bits = nb::cast<std::string>(nb::handle(key));
        std::vector<int64_t> qubits;
        // With a full-width key, character and qubit positions coincide: for n = 3, "010" puts the
        // 1 on qubit 1.
        if ((int64_t) bits.size() == n) {
            for (int64_t q = 0; q < n; ++q)
                qubits.push_back(q);
        } else {
            // The gates are read once, at the first short key, and not at all when every key has
            // full width. With n = 4 and gates on qubits 3 and 1, `touched` becomes [1, 3], so key
            // "01" counts +w for qubit 1 and -w for qubit 3.
            if (!touched_known) {
                std::vector<bool> seen(n, false);
                for (nb::handle gate : LUMENOR_GET(compiled, "gates"))
                    for (nb::handle q : gate.attr("qubits")) {
                        int64_t v = nb::cast<int64_t>(q);
                        // Keeps the index into `seen` in range; a qubit number outside the circuit
                        // is passed over.
                        if (v >= 0 && v < n)
                            seen[v] = true;
                    }
                for (int64_t q = 0; q < n; ++q)
                    if (seen[q])
                        touched.push_back(q);
                touched_known = true;
            }
            // `qubits[j]` below is indexed by character position, so key and list must have equal
            // length before the loop starts.
            if (bits.size() != touched.size())
                kit::raise_value_error(
                    "bit string '" + bits + "' has " + std::to_string(bits.size()) +
                    " characters for a circuit of " + std::to_string(n) + " qubits");
            qubits = touched;
        }
        for (size_t j = 0; j < bits.size(); ++j) {
            if (bits[j] != '0' && bits[j] != '1')
                kit::raise_value_error("bit string '" + bits +
                                       "' holds a character other than 0 and 1");
            z[qubits[j]] += bits[j] == '1' ? -w : w;
        }
        // Qubits the key does not cover get the full weight, so that after the division by `total`
        // they come out as +1.
        for (int64_t q = 0; q < n; ++q)
            if (std::find(qubits.begin(), qubits.end(), q) == qubits.end())
                z[q] += w;
        total += w;
    }
    // Dividing by the sum lets counts and probabilities share this code: {"00": 600, "11": 400}
    // gives (600 - 400) / 1000 = 0.2 for both qubits. A zero total skips the division and so
    // avoids 0/0.
    if (total > 0)
        for (double &v : z)
            v /= total;
    return float_tensor(z);
}

// Averages the raw entries over the first axis, one row per shot, without mapping bits to ±1: rows
// [0, 1] and [1, 1] give [0.5, 1.0]. Of a dictionary, only the first value in insertion order is
// read.
nb::object measurement_means(nb::handle m) {
    nb::object arr = nb::borrow(m);
    if (PyDict_Check(m.ptr())) {
        // PyDict_Next would leave `value` unset for an empty dictionary, so this check has to come
        // before it.
        if (PyDict_GET_SIZE(m.ptr()) == 0)
            kit::raise_value_error("the result's measurements hold no arrays");
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        PyDict_Next(m.ptr(), &pos, &key, &value);
        arr = nb::borrow(value);
    }
    nb::handle np = kit::import_cached("numpy");
    nb::object means = np.attr("mean")(np.attr("asarray")(arr), "axis"_a = 0);
    return torch().attr("tensor")(means, "dtype"_a = torch().attr("float32"));
}

// Draws a repeatable vector seeded by the circuit's digest: the same circuit gives the same
// numbers on every call. They are normal draws scaled by 0.5 and are not confined to [-1, 1].
nb::object fallback_vector(nb::handle self, nb::handle circuit, int64_t n) {
    nb::object digest = self.attr("_hash_circuit")(circuit);
    std::string hex = nb::cast<std::string>(digest);
    // Eight hex digits are 32 bits, so the value already fits the seed range of RandomState and
    // the modulo leaves it unchanged; "000000ff" gives 255.
    uint64_t hash_val = std::stoull(hex.substr(0, 8), nullptr, 16);
    uint64_t seed = hash_val % 4294967296ull;
    nb::handle np = kit::import_cached("numpy");
    nb::object rng = np.attr("random").attr("RandomState")(seed);
    nb::object draws = rng.attr("randn")(n).attr("astype")(np.attr("float32")) * nb::float_(0.5);
    return torch().attr("tensor")(draws.attr("astype")(np.attr("float32")),
                                  "dtype"_a = torch().attr("float32"));
}

// Converts the values to floats, binds them, compiles through the cache, runs the backend and
// reads the first kind of result it finds. Only the run itself is guarded: errors from converting,
// binding, optimising or reading the result reach the caller, while an ordinary failure of the run
// yields zeros.
nb::object execute(nb::handle self, kit::Any<"circuit"> circuit_arg,
                   kit::Dict<"parameters", kit::none> parameters) {
    nb::object circuit = circuit_arg.object;
    nb::dict float_params;
    if (!parameters.is_none()) {
        // A tensor's float() is the value of its single element, read without autograd
        // history and from any device; anything else converts as float() does.
        // Over a snapshot of the items: a value's __float__ may change the caller's dictionary.
        nb::object items = nb::steal(kit::check(PyDict_Items(parameters.object.ptr())));
        for (nb::handle item : items)
            float_params[nb::handle(PyTuple_GET_ITEM(item.ptr(), 0))] =
                nb::steal(kit::check(PyNumber_Float(PyTuple_GET_ITEM(item.ptr(), 1))));
    }
    // With no values, `bind_parameters` is not called and the caller's circuit is compiled as it
    // is. `circuit` itself stays unbound, which matters for the placeholder at the end.
    nb::object bound = PyDict_GET_SIZE(float_params.ptr()) > 0
                           ? circuit.attr("bind_parameters")(float_params)
                           : circuit;
    // Looked up on `self`, so a Python subclass or a replaced method takes effect here, as with
    // the other helpers called this way.
    nb::object compiled = self.attr("_compile_circuit")(bound);
    nb::object shots = LUMENOR_GET(self, "shots");
    // Both None and 0 shots mean 1000; the executor's own `shots` attribute is left alone.
    nb::object n = (shots.is_none() || !kit::truthy(shots)) ? nb::object(nb::int_(1000)) : shots;
    nb::object backend = LUMENOR_GET(self, "backend");
    nb::object result;
    try {
        // Inside a running event loop (a notebook cell, a coroutine) the run goes to a worker
        // thread with a loop of its own, so it gives what it gives in a script.
        result = kit::run_off_loop([backend, compiled, n]() -> nb::object {
            // A synchronous entry point is preferred when the backend has one; otherwise the
            // coroutine is driven to completion on a private loop.
            nb::object sync = kit::optional_attr(backend, "execute_circuit_sync");
            if (sync.is_valid())
                return sync(compiled, "shots"_a = n);
            return kit::run_sync(backend.attr("execute_circuit")(compiled, "shots"_a = n),
                                 kit::LoopChoice::private_loop);
        });
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().warning("Failed to execute circuit on backend '{}': {}",
                              LUMENOR_GET(self, "backend_name"), e.value());
        result = nb::none();
    }
    // Taken from the caller's circuit and not from the compiled one, so the output length does not
    // depend on what the optimiser did.
    const int64_t nq = n_qubits_of(circuit);
    // Covers both a failed run and a backend that returned None.
    if (result.is_none())
        return zeros(nq);
    // The order of these checks decides which data is used when a result carries several kinds:
    // measurements win over a state vector, which wins over counts, then probabilities.
    if (nb::object m = kit::optional_attr(result, "measurements"); m.is_valid())
        return measurement_means(m);
    if (nb::object sv = kit::optional_attr(result, "state_vector"); sv.is_valid())
        return self.attr("_compute_expectations")(sv(), nq);
    nb::object counts = kit::optional_attr(result, "counts");
    // Empty counts fall through to the probabilities. The compiled circuit is passed because short
    // keys refer to the gates that actually ran.
    if (counts.is_valid() && !counts.is_none() && kit::truthy(counts))
        return z_from_bitstrings(counts, compiled, nq);
    nb::object probabilities = kit::optional_attr(result, "probabilities");
    if (probabilities.is_valid() && !probabilities.is_none() && kit::truthy(probabilities))
        return z_from_bitstrings(probabilities, compiled, nq);
    kit::logger().warning(
        "Result of backend '{}' holds no counts, measurements or state vector; returning a "
        "placeholder vector that does not depend on the parameters",
        LUMENOR_GET(self, "backend_name"));
    // Seeded from the unbound circuit, so different parameter values give the same vector and a
    // shift-rule difference of two such runs is zero.
    return fallback_vector(self, circuit, nq);
}

nb::object execute_batch(nb::handle self, kit::List<"circuits"> circuits,
                         kit::List<"parameters_list"> parameters_list) {
    nb::list results;
    // Snapshots: `execute` may be replaced by code that changes the caller's lists.
    nb::object cs = nb::steal(kit::check(PySequence_List(circuits.object.ptr())));
    nb::object ps = nb::steal(kit::check(PySequence_List(parameters_list.object.ptr())));
    // Pairs are formed up to the shorter list: three circuits with two parameter dictionaries give
    // two rows.
    Py_ssize_t n = std::min(PyList_GET_SIZE(cs.ptr()), PyList_GET_SIZE(ps.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object c = nb::borrow(PyList_GET_ITEM(cs.ptr(), i));
        nb::object p = nb::borrow(PyList_GET_ITEM(ps.ptr(), i));
        results.append(self.attr("execute")(c, p));
    }
    // `stack` needs at least one tensor and equal shapes, so the batch must not be empty and its
    // circuits must yield vectors of one length.
    return torch().attr("stack")(results);
}

// ---------------------------------------------------------------------------------------------
// Circuit tensors

nb::object circuit_to_tensor(kit::Any<"circuit"> circuit) {
    if (!kit::flag("HAS_TORCH"))
        kit::raise_import_error("PyTorch is required for circuit_to_tensor");
    nb::object text = circuit.object.attr("to_json")();
    nb::object data = text.attr("encode")("utf-8");
    nb::handle np = kit::import_cached("numpy");
    // `frombuffer` gives a read-only view of the bytes object, and `from_numpy` shares memory with
    // its array; the copy gives the tensor writable memory of its own.
    nb::object arr = np.attr("frombuffer")(data, "dtype"_a = np.attr("uint8")).attr("copy")();
    return torch().attr("from_numpy")(arr);
}

// Inverse of circuit_to_tensor. The tensor must hold uint8 elements, since `tobytes` dumps raw
// memory: an int64 tensor would contribute eight bytes per element. Bytes that are not valid UTF-8
// raise instead of being replaced.
nb::object tensor_to_circuit(kit::Any<"tensor"> tensor) {
    if (!kit::flag("HAS_TORCH"))
        kit::raise_import_error("PyTorch is required for tensor_to_circuit");
    nb::object arr = tensor.object.attr("detach")().attr("cpu")().attr("numpy")();
    nb::object data = kit::import_cached("numpy", "ascontiguousarray")(arr).attr("tobytes")();
    nb::object text = data.attr("decode")("utf-8", "strict");
    return kit::import_cached("lumenor.core", "UnifiedCircuit").attr("from_json")(text);
}

}  // namespace
}  // namespace lumenor::torch_exec

using namespace lumenor::torch_exec;

LUMENOR_MODULE(m) {
    m.doc() = "Running core circuits from PyTorch code, and circuits carried as byte tensors.";
    // Without PyTorch the module still imports, with its public names set to None, so callers can
    // test for them. A name exported below belongs in this list too.
    if (!kit::probe("HAS_TORCH", "torch")) {
        for (const char *name :
             {"PyTorchCircuitExecutor", "circuit_to_tensor", "tensor_to_circuit"})
            m.attr(name) = nb::none();
        return;
    }
    kit::import_cached("numpy");
    // The functions above fetch UnifiedCircuit and CircuitOptimizer through `import_cached`, so
    // rebinding these module attributes does not change which classes they use.
    m.attr("UnifiedCircuit") = kit::import_cached("lumenor.core", "UnifiedCircuit");
    m.attr("CircuitOptimizer") = kit::import_cached("lumenor.core", "CircuitOptimizer");
    m.attr("BackendManager") = kit::import_cached("lumenor.backends", "BackendManager");
    // The underscored methods are registered because the C++ code calls them by name through
    // `self`; renaming one here breaks those lookups at run time, not at compile time.
    kit::ClassBuilder(m, "PyTorchCircuitExecutor")
        .doc("Runs core circuits with parameter values from tensors and returns one float32 tensor "
             "of\n"
             "per-qubit values: the <Z> of every qubit from the backend's counts (or "
             "probabilities,\n"
             "or state vector), or per-bit means of measurement arrays; zeros when the run "
             "fails.\n\n"
             "    executor = PyTorchCircuitExecutor(\"lightning\", shots=2000, lithmar=manager)\n"
             "    z = executor.execute(circuit, {\"theta\": torch.tensor(0.3)})\n\n"
             "Bound circuits are optimised once each and kept in an LRU cache of 1024 entries.")
        .def("__init__", &init)
        .def("execute", &execute, kit::plain, "The float32 tensor of per-qubit values of one run.")
        .def("execute_batch", &execute_batch, kit::plain,
             "execute for each (circuit, parameters) pair, stacked.")
        .def("_compile_circuit", &compile_circuit, kit::plain,
             "The optimised circuit, through the cache.")
        .def("_hash_circuit", &hash_circuit, kit::plain,
             "SHA-256 of the circuit's JSON text (64 hex digits).")
        .def("_compute_expectations", &compute_expectations, kit::plain,
             "<Z> of every qubit of a state vector (qubit 0 the least significant index bit).")
        .def("clear_cache", &clear_cache, kit::plain, "Empties the compile cache.")
        .finish();
    kit::def(m, "circuit_to_tensor", &circuit_to_tensor, kit::plain,
             "The circuit's JSON text as a uint8 tensor.");
    kit::def(m, "tensor_to_circuit", &tensor_to_circuit, kit::plain,
             "The circuit of a uint8 tensor of JSON text.");
}
