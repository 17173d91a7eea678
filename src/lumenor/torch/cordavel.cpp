// The PyTorch quantum layer: each input row amplitude-encoded, passed through layers of RY/RZ
// rotations and all-pairs CNOTs on the native engine, measured exactly in X, Y and Z, with
// the exact gradient of the angles by the adjoint method.
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ndarray.hpp"
#include "lumenor/core/pauli_expectations.hpp"
#include "lumenor/core/rotation_layers.hpp"

#include <algorithm>
#include <exception>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
namespace core = lumenor::core;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::torch_layers {
namespace {

// At 24 qubits one state has 2^24 amplitudes of 16 bytes, 256 MiB, and a forward pass keeps one
// state per input row.
constexpr int64_t max_layer_qubits = 24;
// Filled by the module initialiser; layer_forward calls its `apply`.
nb::handle function_cls;  // the autograd function of the layer

nb::handle torch() { return kit::import_cached("torch"); }

/// Native state kept in Python objects: a capsule named after its type.
template <typename T>
nb::object own(T *value, const char *name) {
    // The capsule owns `value` and deletes it as a T when the last reference goes. PyCapsule_New
    // stores the name pointer without copying it, so the name must outlive the capsule, as the
    // constants below do.
    return nb::steal(kit::check(PyCapsule_New(value, name, [](PyObject *cap) {
        delete (T *) PyCapsule_GetPointer(cap, PyCapsule_GetName(cap));
    })));
}
template <typename T>
T &owned(nb::handle capsule, const char *name) {
    // The name is the type check: PyCapsule_GetPointer fails when the names differ, so a states
    // capsule is refused where an engine is expected.
    void *p =
        PyCapsule_CheckExact(capsule.ptr()) ? PyCapsule_GetPointer(capsule.ptr(), name) : nullptr;
    if (!p) {
        // A name mismatch leaves a ValueError set, which must be cleared before the TypeError is
        // raised.
        PyErr_Clear();
        kit::raise_type_error(std::string("expected the layer's ") + name + ", got " +
                              kit::py_type_name(capsule));
    }
    // The reference is valid only while the capsule lives, so callers keep the Python object in
    // hand for as long as they use it.
    return *(T *) p;
}
constexpr const char *engine_name = "lumenor.torch.cordavel.engine";
constexpr const char *states_name = "lumenor.torch.cordavel.states";

/// A C-contiguous float64 copy (or view) of a numpy-convertible object, read through its buffer.
struct Float64Buffer {
    // Declared before `buffer` on purpose: members are built in this order and destroyed in
    // reverse, so the buffer is released before the array it points into.
    nb::object array;
    kit::Buffer buffer;
    explicit Float64Buffer(nb::handle obj)
        : array(contiguous_f64(obj)), buffer(array, PyBUF_C_CONTIGUOUS | PyBUF_ND) {}
    const double *data() const { return (const double *) buffer.data(); }
    size_t size() const { return (size_t) buffer.size_bytes() / sizeof(double); }
    int ndim() const { return buffer.view().ndim; }
    size_t shape(int i) const { return (size_t) buffer.view().shape[i]; }

private:
    static nb::object contiguous_f64(nb::handle obj) {
        nb::handle np = kit::import_cached("numpy");
        // numpy converts only where the type or layout differs, and the result has at least one
        // dimension.
        return np.attr("ascontiguousarray")(obj, "dtype"_a = np.attr("float64"));
    }
};

/// Runs `fn(lo, hi)` over [0, count) on up to `threads` threads when the work is large enough.
template <typename F>
void for_rows(size_t count, size_t work_per_row, F fn) {
    // hardware_concurrency may return 0 when the number is unknown.
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    size_t threads = std::min<size_t>(hw, count);
    // Small jobs run on the calling thread, as starting threads would cost more than it saves.
    // With 4 qubits and 2 layers, forward counts 656 units per row, so 49 rows (32144) stay below
    // the limit of 32768 and 50 rows (32800) are split. An empty range also ends here, with fn(0,
    // 0).
    if (threads <= 1 || count * work_per_row < (size_t{1} << 15)) {
        fn(0, count);
        return;
    }
    // A failure on a worker thread (an allocation, say) is carried back and raised here.
    std::vector<std::exception_ptr> failures(threads);
    // An exception that leaves a thread's function would end the whole process, so each block
    // catches its own.
    auto guarded = [&](size_t slot, size_t lo, size_t hi) {
        try {
            fn(lo, hi);
        } catch (...) {
            failures[slot] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    // Rounded up so that the blocks cover every row: 10 rows on 4 threads give step 3 and the
    // blocks 0-3, 3-6, 6-9 and 9-10. Rounding can also leave fewer blocks than threads, 9 rows on
    // 8 threads making 5, but never more.
    size_t step = (count + threads - 1) / threads, slot = 1;
    for (size_t lo = step; lo < count; lo += step)
        pool.emplace_back(guarded, slot++, lo, std::min(count, lo + step));
    // The calling thread takes the first block, under the same guard: an exception escaping here
    // would destroy threads not yet joined, which terminates the program.
    guarded(0, 0, std::min(count, step));
    for (auto &t : pool)
        t.join();
    // Runs after all joins, so no thread still uses the caller's data. If several blocks failed,
    // the one with the lowest rows is raised.
    for (auto &f : failures)
        if (f)
            std::rethrow_exception(f);
}

/// The circuit of a layer of `n` qubits and `layers` rotation layers. Layer qubit q is the
/// core qubit n-1-q: qubit 0 is the most significant bit of an amplitude index.
core::RotationLayers circuit_of(int64_t n, int64_t layers) {
    core::RotationLayers c;
    c.n = (core::qubit_t) n;
    c.layers = (size_t) layers;
    // For three qubits this gives the core qubits 2, 1, 0. The position in the list is the layer
    // qubit, which fixes the order of the angles.
    for (int64_t q = 0; q < n; ++q)
        c.qubits.push_back((core::qubit_t) (n - 1 - q));
    // All pairs i < j, n(n-1)/2 of them. Three qubits give the layer pairs (0,1), (0,2), (1,2),
    // stored as (2,1), (2,0), (1,0). CNOTs that share a qubit need not commute, so this order is
    // part of the circuit.
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = i + 1; j < n; ++j)
            c.cnots.emplace_back((core::qubit_t) (n - 1 - i), (core::qubit_t) (n - 1 - j));
    c.validate();
    return c;
}

/// Final states of one forward pass, kept for the backward pass.
struct States {
    size_t rows = 0, dim = 0;
    std::vector<core::cplx<double>> amps;  // rows × dim
    // A copy of the angles used in the forward pass. An optimiser step taken before backward
    // cannot then mix new angles with old states.
    std::vector<double> theta;
};

/// The native engine of one layer shape.
struct Engine {
    // Fixed at construction, and both passes are const, so threads and successive passes can share
    // one engine; what belongs to a single pass lives in States.
    core::RotationLayers circuit;
    Engine(int64_t n, int64_t layers) : circuit(circuit_of(n, layers)) {}

    size_t n() const { return circuit.n; }
    size_t dim() const { return size_t{1} << circuit.n; }

    /// Encodes every row and runs it; fills `out` (rows × 3n: X, Y, Z of qubits 0..n-1).
    void forward(const double *x, size_t rows, size_t features, States &st,
                 std::vector<double> &out) const {
        const size_t d = dim(), nq = n();
        st.rows = rows;
        st.dim = d;
        // The zeros are also the padding: a row with fewer features than amplitudes leaves the
        // rest of its state untouched.
        st.amps.assign(rows * d, core::cplx<double>(0));
        out.assign(rows * 3 * nq, 0.0);
        // Bad rows are noted here and not thrown from a worker, so the row reported is the lowest
        // bad one however the rows were split.
        std::vector<std::string> errors(rows);
        // A rough count of amplitude updates per row, used just to decide whether threads pay off.
        const size_t work =
            d * (circuit.n_angles() + circuit.cnots.size() * circuit.layers + 3 * nq + 1);
        for_rows(rows, work, [&](size_t lo, size_t hi) {
            for (size_t b = lo; b < hi; ++b) {
                const double *row = x + b * features;
                double norm = 0.0;
                bool finite = true;
                // Runs over every feature, including those truncated later, so a NaN beyond the
                // first d entries is refused as well.
                for (size_t f = 0; f < features; ++f) {
                    finite &= std::isfinite(row[f]);
                    norm += row[f] * row[f];
                }
                if (!finite) {
                    errors[b] =
                        "Input row " + std::to_string(b) + " holds a value that is not finite";
                    continue;
                }
                // As the feature extractor: scaled by (norm + 1e-8), zero-filled or truncated,
                // then loaded as a normalised state.
                const double scale = 1.0 / (std::sqrt(norm) + 1e-8);
                core::cplx<double> *psi = st.amps.data() + b * d;
                double kept = 0.0;
                // Only entries that have an amplitude are loaded, and `kept` is the squared length
                // of that part, which falls below 1 when features are dropped.
                for (size_t f = 0; f < std::min(features, d); ++f) {
                    psi[f] = row[f] * scale;
                    kept += std::norm(psi[f]);
                }
                // Such a state cannot be normalised. With one qubit the row (0, 0, 5) ends here:
                // its only nonzero feature lies beyond the two amplitudes.
                if (kept == 0.0) {
                    errors[b] = "Input row " + std::to_string(b) + " encodes no state: its first " +
                                std::to_string(std::min(features, d)) + " entries are all zero";
                    continue;
                }
                // Restores unit length after truncation. With one qubit the row (3, 4, 12) has
                // norm 13 and is scaled to about (3/13, 4/13); kept is 25/169, renorm 13/5, and
                // the state becomes (0.6, 0.8).
                const double renorm = 1.0 / std::sqrt(kept);
                for (size_t f = 0; f < std::min(features, d); ++f)
                    psi[f] *= renorm;
                std::span<core::cplx<double>> s(psi, d);
                // Works in place, so the slice of st.amps ends up holding the final state that
                // backward starts from.
                core::apply_rotation_layers<double>(s, circuit, st.theta);
                auto e = core::kernels::pauli_expectations<double>(
                    std::span<const core::cplx<double>>(psi, d), circuit.n);
                double *o = out.data() + b * 3 * nq;
                // Results come per core qubit and are written per layer qubit. With 4 qubits,
                // layer qubit 1 is core qubit 2, and its X, Y and Z go to columns 1, 5 and 9.
                for (size_t q = 0; q < nq; ++q) {
                    const size_t c = nq - 1 - q;
                    // Rounding can push an expectation slightly past ±1; the clamp keeps the
                    // outputs within their true range.
                    o[q] = std::clamp(e.x[c], -1.0, 1.0);
                    o[nq + q] = std::clamp(e.y[c], -1.0, 1.0);
                    o[2 * nq + q] = std::clamp(e.z[c], -1.0, 1.0);
                }
            }
        });
        for (auto &e : errors)
            if (!e.empty())
                throw core::InvalidArgument(e);
    }

    /// Σ_b Σ_k dy[b, k] · d out[b, k] / dθ.
    std::vector<double> backward(const States &st, const double *dy) const {
        const size_t nq = n(), d = st.dim, rows = st.rows, k = circuit.n_angles();
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        // Must yield the same split as for_rows, which takes the same minimum of hardware threads
        // and rows. The extra max keeps one part for an empty batch, whose gradient is then all
        // zeros.
        size_t parts = std::min<size_t>(hw, std::max<size_t>(rows, 1));
        std::vector<std::vector<double>> partial(parts, std::vector<double>(k, 0.0));
        const size_t work =
            3 * d * (circuit.n_angles() + circuit.cnots.size() * circuit.layers + nq);
        size_t step = rows ? (rows + parts - 1) / parts : 1;
        for_rows(rows, work, [&](size_t lo, size_t hi) {
            // Each block adds into a vector of its own, found from its first row: with step 3 the
            // blocks starting at 0, 3, 6 and 9 use parts 0 to 3. Two blocks sharing one vector
            // would be a data race. When for_rows does not split, lo is 0 and part 0 takes
            // everything.
            std::vector<double> &g = partial[std::min(parts - 1, lo / step)];
            core::PauliWeights w{std::vector<double>(nq), std::vector<double>(nq),
                                 std::vector<double>(nq)};
            for (size_t b = lo; b < hi; ++b) {
                const double *r = dy + b * 3 * nq;
                bool any = false;
                for (size_t q = 0; q < nq; ++q) {
                    // The inverse of the column layout written by forward; the two must change
                    // together.
                    const size_t c = nq - 1 - q;
                    w.x[c] = r[q];
                    w.y[c] = r[nq + q];
                    w.z[c] = r[2 * nq + q];
                    any |= r[q] != 0 || r[nq + q] != 0 || r[2 * nq + q] != 0;
                }
                // A row with all weights zero adds nothing to the gradient, so the costly sweep is
                // skipped. NaN compares unequal to zero, so a NaN weight still gets through to the
                // result.
                if (!any)
                    continue;
                // Adds to g and does not overwrite it, which is what sums the gradient over the
                // rows of a block.
                core::add_rotation_layers_gradient<double>(
                    std::span<const core::cplx<double>>(st.amps.data() + b * d, d), circuit,
                    st.theta, w, g);
            }
        });
        // Summed after the threads are done. The grouping depends on the number of parts, so the
        // last digits can differ between machines.
        std::vector<double> total(k, 0.0);
        for (auto &p : partial)
            for (size_t j = 0; j < k; ++j)
                total[j] += p[j];
        return total;
    }
};

/// The tensor `t` as float64 numpy values on the CPU, without autograd history.
nb::object host_values(nb::handle t) {
    // detach and the move to the CPU are needed because numpy() refuses tensors that require
    // gradients or live on another device.
    nb::object d =
        t.attr("detach")().attr("to")("device"_a = "cpu", "dtype"_a = torch().attr("float64"));
    return d.attr("contiguous")().attr("numpy")();
}

nb::object to_tensor(std::vector<double> &&values, std::vector<size_t> shape, nb::handle dtype) {
    nb::object arr = kit::numpy_array(std::move(values), std::move(shape));
    // from_numpy shares the array's memory; the conversion then copies only if `dtype` is not
    // float64.
    return torch().attr("from_numpy")(arr).attr("to")("dtype"_a = dtype);
}

// ---------------------------------------------------------------------------------------------
// The autograd function: forward(ctx, inputs, params, engine), backward(ctx, grad_output)

nb::object function_forward(kit::Any<"ctx"> ctx, kit::Any<"inputs"> inputs,
                            kit::Any<"params"> params, kit::Any<"engine"> engine_obj) {
    Engine &engine = owned<Engine>(engine_obj.object, engine_name);
    nb::object x = host_values(inputs.object);
    nb::object p = host_values(params.object);
    Float64Buffer xb(x), pb(p);
    // Checked here as well as in layer_forward, because `apply` can be called directly and the
    // code below reads shape(1).
    if (xb.ndim() != 2)
        kit::raise_value_error("QuantumLayer expects inputs of shape (batch, features), got " +
                               kit::str(inputs.object.attr("shape")));
    // Only the total number of angles is compared. The engine reads that many values without a
    // further check.
    if (pb.size() != engine.circuit.n_angles())
        kit::raise_value_error("quantum_params holds " + std::to_string(pb.size()) +
                               " angles, expected " + std::to_string(engine.circuit.n_angles()));
    auto states = std::make_unique<States>();
    states->theta.assign(pb.data(), pb.data() + pb.size());
    // Done before the block below, while Python errors can still be raised directly.
    for (double t : states->theta)
        if (!std::isfinite(t))
            kit::raise_value_error("quantum_params holds an angle that is not finite");
    std::vector<double> out;
    const size_t rows = xb.shape(0), features = xb.shape(1);
    {
        // Other Python threads may run during the simulation, so this block must work on native
        // memory alone. The arrays it reads are kept alive by xb outside it.
        kit::Unlocked unlocked;
        engine.forward(xb.data(), rows, features, *states, out);
    }
    // Ownership passes from the unique_ptr to the capsule, so the states are freed once ctx and
    // any other holder let go of it.
    nb::object kept = own(states.release(), states_name);
    LUMENOR_SET(ctx.object, "states", kept);
    LUMENOR_SET(ctx.object, "engine", engine_obj.object);
    LUMENOR_SET(ctx.object, "params_dtype", params.object.attr("dtype"));
    LUMENOR_SET(ctx.object, "params_device", params.object.attr("device"));
    // The simulation is in float64, but the result takes the type of the parameters and the device
    // of the inputs, so a float32 layer returns float32.
    nb::object result =
        to_tensor(std::move(out), {rows, 3 * engine.n()}, params.object.attr("dtype"));
    return result.attr("to")("device"_a = inputs.object.attr("device"));
}

nb::object function_backward(kit::Any<"ctx"> ctx, kit::Any<"grad_output"> grad_output) {
    // The local references to both capsules keep the native objects alive while the lock is
    // released further down.
    nb::object st_obj = LUMENOR_GET(ctx.object, "states");
    States &st = owned<States>(st_obj, states_name);
    nb::object engine_obj = LUMENOR_GET(ctx.object, "engine");
    Engine &engine = owned<Engine>(engine_obj, engine_name);
    nb::object dy = host_values(grad_output.object);
    Float64Buffer db(dy);
    // The engine reads rows × 3n values through a bare pointer, so a gradient of another size must
    // be stopped here.
    if (db.size() != st.rows * 3 * engine.n())
        kit::raise_value_error("grad_output holds " + std::to_string(db.size()) +
                               " values, expected " + std::to_string(st.rows * 3 * engine.n()));
    std::vector<double> grad;
    {
        kit::Unlocked unlocked;
        grad = engine.backward(st, db.data());
    }
    // Taken before the move below, after which the size of `grad` can no longer be relied on.
    size_t k = grad.size();
    nb::object g = to_tensor(std::move(grad), {k}, LUMENOR_GET(ctx.object, "params_dtype"));
    g = g.attr("to")("device"_a = LUMENOR_GET(ctx.object, "params_device"));
    // Autograd expects one entry per argument of forward, in order: inputs, params, engine. Only
    // the angles have a gradient, so layers placed before this one are not trained through it.
    return nb::make_tuple(nb::none(), g, nb::none());
}

// ---------------------------------------------------------------------------------------------
// QuantumLayer (torch.nn.Module)

void layer_init(nb::handle self, kit::Int<"n_qubits"> n_qubits, kit::Int<"n_layers", 1> n_layers,
                kit::Str<"backend", "simulator"_fs> backend, kit::Int<"shots", 1024> shots) {
    // The range tests use the clamped values, while the messages print the objects as the caller
    // gave them.
    int64_t n = n_qubits.clamped(), layers = n_layers.clamped();
    if (n < 1 || n > max_layer_qubits)
        kit::raise_value_error("n_qubits must be between 1 and " +
                               std::to_string(max_layer_qubits) + ", got " +
                               kit::str(n_qubits.object));
    if (layers < 0 || layers > 10000)
        kit::raise_value_error("n_layers must be between 0 and 10000, got " +
                               kit::str(n_layers.object));
    if (backend.value() != "simulator")
        kit::raise_value_error("Unknown backend: " + backend.value());
    if (shots.clamped() < 1)
        kit::raise_value_error("shots must be at least 1, got " + kit::str(shots.object));
    // Comes after the checks, so bad arguments fail before anything is set, and before the
    // parameter, which torch refuses to attach to an uninitialised module.
    kit::import_cached("torch.nn", "Module").attr("__init__")(self);
    LUMENOR_SET(self, "n_qubits", n_qubits.object);
    LUMENOR_SET(self, "n_layers", n_layers.object);
    LUMENOR_SET(self, "backend", backend.object);
    LUMENOR_SET(self, "shots", shots.object);
    LUMENOR_SET(self, "_engine", own(new Engine(n, layers), engine_name));
    // Two angles per qubit and layer: 4 qubits and 2 layers need 16. This must equal the engine's
    // own count, which function_forward compares on every pass. Zero layers give an empty
    // parameter, and the outputs are then the expectations of the encoded input itself.
    const int64_t count = 2 * n * layers;
    nb::handle t = torch();
    // Uniform in [0, 2π), drawn from torch's global generator, so torch.manual_seed makes the
    // start repeatable. The type is torch's default, which the outputs then follow.
    nb::object init = t.attr("rand")(count) * nb::float_(2 * std::numbers::pi);
    LUMENOR_SET(self, "quantum_params", kit::import_cached("torch.nn", "Parameter")(init));
}

nb::object layer_forward(nb::handle self, kit::Any<"inputs"> inputs) {
    nb::handle tensor_cls = kit::import_cached("torch", "Tensor");
    if (!nb::isinstance(inputs.object, tensor_cls))
        kit::raise_type_error("QuantumLayer.forward expects a torch.Tensor, got " +
                              kit::py_type_name(inputs.object));
    int64_t ndim = nb::cast<int64_t>(inputs.object.attr("dim")());
    if (ndim != 2)
        kit::raise_value_error("QuantumLayer expects inputs of shape (batch, features), got " +
                               kit::str(inputs.object.attr("shape")));
    // The encoding holds 2**n_qubits amplitudes and drops every feature beyond them: said once
    // per layer, with a Python warning naming the widths.
    int64_t features = nb::cast<int64_t>(inputs.object.attr("shape")[nb::int_(1)]);
    int64_t n = kit::convert::int64(LUMENOR_GET(self, "n_qubits"));
    // n is read back from a Python attribute that may have been changed, so its range is tested
    // before it is used as a shift. With 4 qubits, 16 features pass silently and 20 report the
    // last 4 as lost.
    if (n >= 0 && n <= max_layer_qubits && features > (int64_t{1} << n) &&
        !kit::truthy(kit::attr_or(self, "_width_warned", Py_False))) {
        // Set before the warning is issued, so a filter that turns warnings into errors stops only
        // the first call. As an ordinary attribute the flag is also pickled, and a loaded copy
        // stays quiet.
        LUMENOR_SET(self, "_width_warned", nb::bool_(true));
        std::string text = "QuantumLayer of " + std::to_string(n) + " qubits encodes " +
                           std::to_string(int64_t{1} << n) + " features; inputs of " +
                           std::to_string(features) + " features lose the last " +
                           std::to_string(features - (int64_t{1} << n));
        // PyErr_WarnEx fails when the warning has been turned into an exception, and check passes
        // that on to the caller.
        kit::check(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1));
    }
    // Going through `apply` is what records the call for autograd; calling the static forward
    // directly would give outputs without a gradient.
    return nb::handle(function_cls)
        .attr("apply")(inputs.object, LUMENOR_GET(self, "quantum_params"),
                       LUMENOR_GET(self, "_engine"));
}

/// The module's state for pickling and copying: its attributes without the native engine,
/// which is made anew from `n_qubits` and `n_layers` when the state is loaded.
nb::object layer_getstate(nb::handle self) {
    nb::object state = kit::import_cached("torch.nn", "Module").attr("__getstate__")(self);
    if (!PyDict_Check(state.ptr()))
        kit::raise_type_error("QuantumLayer state must be a dict, got " + kit::py_type_name(state));
    // Works on a copy, since the base method may hand back the module's own __dict__, and deleting
    // from that would take the engine from the live module. The capsule has to go because it
    // cannot be pickled.
    state = nb::steal(kit::check(PyDict_Copy(state.ptr())));
    if (PyDict_DelItemString(state.ptr(), "_engine") < 0) {
        // A state without an engine is acceptable; an error of another kind is raised.
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            kit::raise_current();
        PyErr_Clear();
    }
    return state;
}

void layer_setstate(nb::handle self, kit::Dict<"state"> state) {
    auto setting = [&](const char *name) -> int64_t {
        // This lookup returns a borrowed reference, or null when the key is absent, so it is
        // borrowed into an object and then tested.
        nb::object v = nb::borrow(PyDict_GetItemString(state.object.ptr(), name));
        if (!v.is_valid())
            kit::raise_value_error(std::string("QuantumLayer state has no '") + name + "'");
        return kit::convert::int64(kit::convert::integer(v, name));
    };
    const int64_t n = setting("n_qubits"), layers = setting("n_layers");
    // The same limits as in layer_init, which loading bypasses.
    if (n < 1 || n > max_layer_qubits || layers < 0 || layers > 10000)
        kit::raise_value_error("QuantumLayer state holds n_qubits " + std::to_string(n) +
                               " and n_layers " + std::to_string(layers) + ", out of range");
    // Built before the module is touched, so a bad state raises and leaves the module as it was.
    // The number of angles in the state is not compared here; function_forward does that on the
    // first pass.
    nb::object engine = own(new Engine(n, layers), engine_name);
    kit::import_cached("torch.nn", "Module").attr("__setstate__")(self, state.object);
    // Set last, after the base method has loaded the attributes.
    LUMENOR_SET(self, "_engine", engine);
}

nb::object layer_extra_repr(nb::handle self) {
    // torch places this text inside the parentheses when it prints the module.
    return nb::str("n_qubits={}, n_layers={}, backend={!r}")
        .format(LUMENOR_GET(self, "n_qubits"), LUMENOR_GET(self, "n_layers"),
                LUMENOR_GET(self, "backend"));
}

}  // namespace
}  // namespace lumenor::torch_layers

using namespace lumenor::torch_layers;

LUMENOR_MODULE(m) {
    m.doc() = "The PyTorch quantum layer on the native engine, with exact adjoint gradients.";
    nb::handle torch_mod = kit::import_cached("torch");
    kit::import_cached("torch.nn");
    kit::import_cached("numpy");

    // The Function base supplies `apply`, which calls the two static methods and hands the same
    // ctx to both.
    nb::object fn = kit::ClassBuilder(m, "_QuantumLayerFunction",
                                      nb::make_tuple(torch_mod.attr("autograd").attr("Function")))
                        .doc("Autograd function of QuantumLayer: exact expectations forward, "
                             "adjoint gradient of the angles backward.")
                        .def_static("forward", &function_forward)
                        .def_static("backward", &function_backward)
                        .finish();
    // The handle takes over the reference, so the class outlives this function and layer_forward
    // can use it.
    function_cls = fn.release();

    kit::ClassBuilder(m, "QuantumLayer", nb::make_tuple(kit::import_cached("torch.nn", "Module")))
        .doc("A PyTorch module computing, for each input row, the exact <X>, <Y> and <Z> of every "
             "qubit of\n"
             "a variational circuit: the row scaled to unit length, zero-filled or truncated to\n"
             "2**n_qubits amplitudes (qubit 0 the most significant bit), then `n_layers` layers of "
             "RY\n"
             "and RZ on every qubit followed by CNOTs between all pairs.\n\n"
             "    layer = QuantumLayer(n_qubits=4, n_layers=2)\n"
             "    out = layer(torch.rand(32, 16))     # shape (32, 12): X of qubits 0..3, then Y, "
             "then Z\n\n"
             "`quantum_params` holds the 2*n_qubits*n_layers angles, layer by layer and qubit by "
             "qubit,\n"
             "the RY angle before the RZ angle; their gradient is exact (adjoint method). The "
             "inputs\n"
             "receive no gradient. `backend` is \"simulator\" (exact, so `shots` is not used).")
        .def("__init__", &layer_init)
        .def("forward", &layer_forward, kit::plain,
             "The (batch, 3*n_qubits) expectations of a (batch, features) tensor.")
        .def("extra_repr", &layer_extra_repr)
        .def("__getstate__", &layer_getstate, kit::plain,
             "The attributes without the native engine.")
        .def("__setstate__", &layer_setstate, kit::plain,
             "Loads the attributes and makes the engine anew.")
        .finish();
}
