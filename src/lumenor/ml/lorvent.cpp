// The hardware-efficient variational layer: RY/RZ on every qubit and a CNOT pattern per layer,
// over the backend interface's circuit builder, with its forward pass and parameter handling.
#include "lumenor/domain/gate_program.hpp"
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {
namespace {

/// A plain int (a bool or an int subclass is refused).
template <kit::fixed_string Name, auto Default = kit::required>
using PlainInt = kit::Exact<Name, Default, nb::int_, &PyLong_Type, "int">;

// The result is a bare handle that owns no reference, so callers use it in place and don't release
// it.
nb::handle np() { return kit::import_cached("numpy"); }

int64_t as_int(nb::handle v) { return kit::convert::int64(v); }

using domain::BuilderOp;
using domain::GateProgram;

// Scales the sample to angles from 0 to just under pi, one RY per entry. The minimum and maximum
// are taken over the whole of `data`, including entries past the last qubit, so those still
// influence the scale. An empty array fails here, as numpy's `min` has no value to return for it.
void add_encoding(nb::handle self, GateProgram &prog, nb::handle data) {
    nb::handle numpy = np();
    double lo = kit::convert::real(numpy.attr("min")(data));
    double hi = kit::convert::real(numpy.attr("max")(data));
    int64_t n = as_int(LUMENOR_GET(self, "n_qubits"));
    Py_ssize_t len = kit::py_len(data);
    // Entries beyond the qubit count get no gate, and qubits beyond the data get no rotation. With
    // 4 qubits, a sample of 6 uses its first 4 entries, and a sample of 3 leaves qubit 3 alone.
    int64_t count = std::min<int64_t>(len, n);
    for (int64_t i = 0; i < count; ++i) {
        nb::object x = nb::steal(kit::check(PySequence_GetItem(data.ptr(), (Py_ssize_t) i)));
        // For the sample [0, 5, 10] the entry 5 gives (5 - 0) / (10 + 1e-8) * pi, about pi/2. The
        // small term keeps the division defined when all entries are equal: the numerator is then
        // 0 and every angle is 0.
        double angle = (kit::convert::real(x) - lo) / (hi - lo + 1e-8) * M_PI;
        prog.rotation(BuilderOp::RY, i, angle);
    }
}

// Writes one layer's rotations and returns the index where the next layer starts. Qubit q takes
// its RY angle from start + 2q and its RZ angle from start + 2q + 1. With 4 qubits and start 0 the
// layer uses entries 0 to 7 and returns 8, which the caller must pass to the next call.
int64_t add_rotation_layer(nb::handle self, GateProgram &prog, int64_t start) {
    int64_t n = as_int(LUMENOR_GET(self, "n_qubits"));
    nb::object params = LUMENOR_GET(self, "parameters");
    int64_t idx = start;
    // A contiguous float64 vector (the usual case) is read directly; anything else by indexing.
    kit::Buffer buffer;
    // PyBUF_FORMAT is needed for the element type to be reported, and the contiguity flag makes a
    // strided view fail here and take the indexing path below.
    if (PyObject_CheckBuffer(params.ptr()) &&
        buffer.try_acquire(params, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
        const Py_buffer &view = buffer.view();
        // The size alone doesn't settle the type, since an int64 element also takes 8 bytes; the
        // format "d" does.
        bool ok = view.ndim == 1 && view.itemsize == 8 && buffer.format() == "d";
        Py_ssize_t len = ok ? view.len / 8 : 0;
        // A negative start or a vector too short for the whole layer goes to the indexing path.
        // There the container's own `[]` decides: a list or numpy array counts a negative index
        // from its end and raises past its last entry.
        if (ok && start >= 0 && start + 2 * n <= len) {
            // Copied before any gate is written: the builder of another kind may run Python code.
            std::vector<double> v((const double *) view.buf + start,
                                  (const double *) view.buf + start + 2 * n);
            // The view is given back before the first gate, because an exporter may refuse to be
            // resized while a view on it is held and the gates may run Python code.
            buffer.release();
            for (int64_t q = 0; q < n; ++q) {
                prog.rotation(BuilderOp::RY, q, v[2 * q]);
                prog.rotation(BuilderOp::RZ, q, v[2 * q + 1]);
            }
            return start + 2 * n;
        }
        // The view isn't usable, and the indexing that follows calls into the container, so it is
        // released first.
        buffer.release();
    }
    // Angles are fetched one at a time and handed on as the objects they are. When a lookup fails
    // halfway, the gates before it are already in `prog`, and write_to still passes them to a
    // caller's builder.
    for (int64_t q = 0; q < n; ++q) {
        nb::object a = params[nb::int_(idx)];
        prog.rotation(BuilderOp::RY, q, a);
        nb::object b = params[nb::int_(idx + 1)];
        prog.rotation(BuilderOp::RZ, q, b);
        idx += 2;
    }
    return idx;
}

/// The entangling patterns, by the value of `entanglement` (any other text, or a value that is
/// no text, adds no gate).
enum class Pattern { NONE, LINEAR, CIRCULAR, FULL, HARDWARE_AWARE };

// Turns the setting into an enum value, so that the gate loops compare no text.
Pattern pattern_of(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        return Pattern::NONE;
    // As comparing the text with each name; a str subclass compares by its characters here.
    for (auto [name, p] :
         {std::pair{"hardware_aware", Pattern::HARDWARE_AWARE},
          std::pair{"linear", Pattern::LINEAR}, std::pair{"circular", Pattern::CIRCULAR},
          std::pair{"full", Pattern::FULL}}) {
        int cmp = PyUnicode_CompareWithASCIIString(value.ptr(), name);
        // -1 is also the ordinary answer for "sorts before", so the error indicator has to tell
        // the two apart. The text "full" against "hardware_aware" gives -1 with no error set, and
        // the loop moves on to the next name.
        if (cmp == -1 && PyErr_Occurred())
            kit::raise_current();
        if (cmp == 0)
            return p;
    }
    return Pattern::NONE;
}

/// The CNOTs of one layer of a fixed pattern on `n` qubits.
void add_fixed_entanglement(Pattern p, int64_t n, GateProgram &prog) {
    // The first argument is the control and the second the target.
    auto ci = [&](int64_t c, int64_t t) { prog.two(BuilderOp::CNOT, c, t); };
    if (p == Pattern::LINEAR || p == Pattern::CIRCULAR) {
        // Neighbours in rising order: 4 qubits give 0-1, 1-2, 2-3. Writing the bound as i + 1 < n
        // makes zero or one qubit add nothing. The circular pattern then adds 3-0; with two qubits
        // it gives 0-1 followed by 1-0.
        for (int64_t i = 0; i + 1 < n; ++i)
            ci(i, i + 1);
        if (p == Pattern::CIRCULAR && n >= 2)  // one qubit: no CNOT can close the ring
            ci(n - 1, 0);
    } else if (p == Pattern::FULL) {
        // Each unordered pair appears once with the lower index as control, n(n-1)/2 CNOTs in all:
        // 6 for 4 qubits, 45 for 10. check_size is given an estimate that covers this growth.
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j)
                ci(i, j);
    }
}

// Reads the settings anew on each call, so a change made by Python code between two layers takes
// effect in the next one.
void add_entanglement_layer(nb::handle self, GateProgram &prog) {
    Pattern p = pattern_of(LUMENOR_GET(self, "entanglement"));
    int64_t n = as_int(LUMENOR_GET(self, "n_qubits"));
    if (p == Pattern::HARDWARE_AWARE) {
        nb::object caps = LUMENOR_GET(self, "backend_caps");
        nb::object conn = LUMENOR_GET(caps, "connectivity");
        // Without a non-empty list the hardware-aware layer has no CNOT at all; it doesn't fall
        // back to a fixed pattern. A tuple of pairs counts as no list here.
        if (!conn.is_none() && PyList_Check(conn.ptr()) && PyList_GET_SIZE(conn.ptr()) > 0) {
            // The bound is a Python int because the qubit entries are compared as Python objects,
            // without being converted first.
            nb::object limit = nb::int_(n);
            // Iterates over a copy: unpacking and comparing the entries can run Python code that
            // changes the original list.
            nb::object items = nb::steal(kit::check(PySequence_List(conn.ptr())));
            for (nb::handle pair : nb::borrow<nb::list>(items)) {
                // Any iterable of two items is accepted as a pair. The tuple owns both items, so
                // the borrowed handles `i` and `j` are valid until the end of this iteration.
                nb::object seq = nb::steal(kit::check(PySequence_Tuple(pair.ptr())));
                if (PyTuple_GET_SIZE(seq.ptr()) != 2)
                    kit::raise_value_error("connectivity entries must be pairs of qubits, got " +
                                           kit::repr(pair));
                nb::handle i = PyTuple_GET_ITEM(seq.ptr(), 0), j = PyTuple_GET_ITEM(seq.ptr(), 1);
                // Pairs reaching past the register are skipped without an error, so a circuit can
                // be smaller than the device. With 4 qubits, (2, 3) gives a CNOT and (3, 4)
                // doesn't.
                if (kit::check(PyObject_RichCompareBool(i.ptr(), limit.ptr(), Py_LT)) == 1 &&
                    kit::check(PyObject_RichCompareBool(j.ptr(), limit.ptr(), Py_LT)) == 1)
                    prog.two(BuilderOp::CNOT, i, j, "control", "target");
            }
        }
        return;
    }
    add_fixed_entanglement(p, n, prog);
}

/// The first `need` entries of a contiguous one-dimensional float64 vector (the usual
/// `parameters`), copied; false for anything else, which is read by indexing instead.
bool read_float64(nb::handle vector, size_t need, std::vector<double> &out) {
    kit::Buffer buffer;
    if (!PyObject_CheckBuffer(vector.ptr()) ||
        !buffer.try_acquire(vector, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
        return false;
    const Py_buffer &view = buffer.view();
    // A vector longer than `need` is accepted and its tail ignored; a shorter one gives false,
    // which leaves the error to the indexing path.
    bool ok = view.ndim == 1 && view.itemsize == 8 && buffer.format() == "d" &&
              (size_t) (view.len / 8) >= need;
    if (ok)
        out.assign((const double *) view.buf, (const double *) view.buf + need);
    return ok;
}

/// Runs `write` over a program for the caller's `builder`, leaving in the builder what the
/// gate-by-gate calls would have left when it fails halfway.
template <typename F>
auto write_to(nb::handle builder, F &&write) {
    // Gates gather in `prog` and reach the caller's builder at flush, so each way out of this
    // function has to flush.
    GateProgram prog(builder);
    try {
        // A void result can't be held in a variable, hence the two branches. The other one stores
        // the result first, so that the flush is done before returning.
        if constexpr (std::is_void_v<decltype(write(prog))>) {
            write(prog);
            prog.flush();
        } else {
            auto out = write(prog);
            prog.flush();
            return out;
        }
    } catch (...) {
        // Gates written before the failure are passed on, then the same exception continues to the
        // caller.
        prog.flush();
        throw;
    }
}

/// Largest circuit that is built: beyond it the gate list alone would exhaust memory.
void check_size(double gates) {
    if (gates > 5e7)
        kit::raise(PyExc_MemoryError, "a circuit of " + kit::format("{:.0f}", nb::float_(gates)) +
                                          " gates is too large to build");
}

// Gates go in as encoding, then layers, then the optional Hadamards, then measurements. The layers
// are written by direct C++ calls, so replacing `_add_rotation_layer` or `_add_entanglement_layer`
// on the Python side doesn't alter what is built here.
nb::object build_circuit(nb::handle self, nb::handle input) {
    nb::object n = LUMENOR_GET(self, "n_qubits");
    // The circuit's register as CircuitBuilder(n_qubits) takes it, and fails as it fails.
    nb::object reg = kit::convert::integer(n, "n_qubits");
    // A first bound from the register alone, tested before the program exists and before the
    // sample is read.
    check_size(2.0 * (double) as_int(n));
    // A new circuit that no one holds until it is returned: its gates are collected and made
    // in one call (a failure returns no circuit, so nothing needs to be written on the way).
    GateProgram prog(reg, domain::new_circuit);
    if (!input.is_none())
        add_encoding(self, prog, input);
    int64_t depth = as_int(LUMENOR_GET(self, "depth"));
    int64_t width = as_int(n);
    double nq = (double) width;
    // Per layer and qubit this counts 2 rotations plus max(1, n/2) CNOTs, enough for the fixed
    // patterns including the full one; the last term covers the Hadamards and measurements. For
    // 1000 qubits and depth 10 it gives 10 * 1000 * 502 + 2000 = 5,022,000, which passes. For
    // 10000 qubits at depth 1 it gives 50,040,000, which is refused. A negative depth counts as no
    // layers, as in the loops below.
    check_size(std::max(0.0, (double) depth) * nq * (2.0 + std::max(1.0, nq / 2)) + 2 * nq);
    Pattern pattern = pattern_of(LUMENOR_GET(self, "entanglement"));
    std::vector<double> angles;
    // A fixed pattern runs no Python code between the layers, so the settings read once are
    // those of every layer; the connectivity of "hardware_aware" is read layer by layer.
    if (pattern != Pattern::HARDWARE_AWARE && depth > 0 && width > 0 &&
        read_float64(LUMENOR_GET(self, "parameters"), (size_t) (2 * depth * width), angles)) {
        const double *a = angles.data();
        for (int64_t l = 0; l < depth; ++l) {
            // The pointer runs on across layers, so layer l and qubit q read entries 2(l * width +
            // q) and the one after it. With 4 qubits, layer 1 and qubit 2 use entries 12 and 13,
            // the same order as add_rotation_layer.
            for (int64_t q = 0; q < width; ++q, a += 2) {
                prog.rotation(BuilderOp::RY, q, a[0]);
                prog.rotation(BuilderOp::RZ, q, a[1]);
            }
            add_fixed_entanglement(pattern, width, prog);
        }
    } else {
        // `idx` carries the position in the parameter vector from layer to layer. This path also
        // serves a vector that isn't plain float64 or is too short, in which case the lookup
        // reports the error.
        int64_t idx = 0;
        for (int64_t l = 0; l < depth; ++l) {
            idx = add_rotation_layer(self, prog, idx);
            add_entanglement_layer(self, prog);
        }
    }
    nb::object basis = LUMENOR_GET(self, "measurement_basis");
    // A Hadamard just before the measurement makes it an X-basis one. Any other value of the
    // setting adds nothing and leaves the computational basis.
    if (kit::check(PyObject_RichCompareBool(basis.ptr(), LUMENOR_INTERN("hadamard"), Py_EQ)) == 1)
        for (int64_t q = 0; q < width; ++q)
            prog.one(BuilderOp::H, q);
    // measure_all: one MEASURE per qubit of the register, qubit 0 first.
    for (int64_t q = 0; q < width; ++q)
        prog.one(BuilderOp::MEASURE, q);
    nb::object circuit = prog.build();
    // The metadata belongs to the finished circuit, so it can be filled in only after build().
    nb::object metadata = LUMENOR_GET(circuit, "metadata");
    kit::check(PyObject_SetItem(metadata.ptr(), LUMENOR_INTERN("ansatz_type"),
                                LUMENOR_GET(self, "ansatz_type").ptr()));
    kit::check(PyObject_SetItem(metadata.ptr(), LUMENOR_INTERN("hardware_efficient"), Py_True));
    kit::check(PyObject_SetItem(metadata.ptr(), LUMENOR_INTERN("n_parameters"),
                                LUMENOR_GET(self, "n_parameters").ptr()));
    return circuit;
}

// The range narrows as the register grows: 5 qubits give sqrt(6/6) = 1, 2 qubits give about 1.41.
// The draws come from numpy's global generator, so seeding that one makes them repeatable.
// `n_qubits` and `n_parameters` must be set before the call.
nb::object initialize_parameters(nb::handle self) {
    nb::object n = LUMENOR_GET(self, "n_qubits");
    double limit = std::sqrt(6.0 / (double) (as_int(n) + 1));
    return np().attr("random").attr("uniform")(-limit, limit, LUMENOR_GET(self, "n_parameters"));
}

// The order of the assignments matters: the parameter draw near the end reads `n_qubits` and
// `n_parameters` back from the object.
void layer_init(nb::handle self, PlainInt<"n_qubits"> n_qubits, PlainInt<"depth"> depth,
                kit::Any<"backend"> backend,
                kit::Str<"ansatz_type", "hardware_efficient"_fs> ansatz,
                kit::Str<"entanglement", "linear"_fs> ent,
                kit::Str<"measurement_basis", "computational"_fs> basis) {
    LUMENOR_SET(self, "n_qubits", n_qubits.object);
    LUMENOR_SET(self, "depth", depth.object);
    LUMENOR_SET(self, "backend", backend.object);
    LUMENOR_SET(self, "ansatz_type", ansatz.object);
    LUMENOR_SET(self, "entanglement", ent.object);
    LUMENOR_SET(self, "measurement_basis", basis.object);
    // Asked for once and stored; hardware-aware layers read the connectivity from this stored
    // object and don't ask the backend again.
    LUMENOR_SET(self, "backend_caps", backend.object.attr("get_capabilities")());
    // Computed with Python ints, which don't overflow: depth 2 on 4 qubits gives 2 * 4 * 2 = 16
    // angles.
    nb::object count =
        nb::steal(kit::check(PyNumber_Multiply(depth.object.ptr(), n_qubits.object.ptr())));
    count = nb::steal(kit::check(PyNumber_Multiply(count.ptr(), nb::int_(2).ptr())));
    LUMENOR_SET(self, "n_parameters", count);
    // Called through the attribute, so a subclass can supply its own starting values.
    LUMENOR_SET(self, "parameters", self.attr("_initialize_parameters")());
    LUMENOR_SET(self, "_frozen_params", nb::set());
    LUMENOR_SET(self, "_param_history", nb::list());
    kit::logger().info("Created hardware-efficient layer: {} qubits, depth {}, {} parameters (33% "
                       "reduction from standard)",
                       n_qubits.object, depth.object, count);
}

// Turns counts into frequencies. States missing from the counts keep the 0 they start with. For 3
// qubits, 250 counts of "101" out of 1000 shots put 0.25 at index 5 of an 8-entry vector.
nb::object process_measurements(nb::handle self, kit::Any<"result"> result) {
    nb::object counts = LUMENOR_GET(result.object, "counts");
    nb::object total = LUMENOR_GET(result.object, "total_shots");
    nb::object n = LUMENOR_GET(self, "n_qubits");
    // The C function takes a modulus as its third argument; None means a plain power.
    nb::object size = nb::steal(kit::check(PyNumber_Power(nb::int_(2).ptr(), n.ptr(), Py_None)));
    nb::object out = np().attr("zeros")(size);
    // Strong, checked pairs: a mapping's items() may yield lists, and the arithmetic below runs
    // Python code that may change the mapping.
    for (auto &[key, count] : kit::dict_items(counts)) {
        // A text key is parsed in base 2, so its leftmost character has the highest weight; any
        // other key is used as the index unchanged.
        nb::object index = PyUnicode_Check(key.ptr())
                               ? nb::steal(kit::check(PyLong_FromUnicodeObject(key.ptr(), 2)))
                               : nb::borrow(key);
        // The division happens per entry, so empty counts give a zero vector even when the total
        // is 0; with entries present, a Python int total of 0 raises.
        nb::object value = nb::steal(kit::check(PyNumber_TrueDivide(count.ptr(), total.ptr())));
        kit::check(PyObject_SetItem(out.ptr(), index.ptr(), value.ptr()));
    }
    return out;
}

// The arguments are owning objects taken by value, because the coroutine outlives the call that
// made it and a bare handle could dangle across the await.
kit::Coro forward(nb::object self, nb::object input, nb::object shots) {
    // The circuit is complete before the await, so parameters replaced while the backend is
    // running don't affect this run's gates.
    nb::object circuit = build_circuit(self, input);
    nb::object backend = LUMENOR_GET(self, "backend");
    nb::object result = co_await backend.attr("execute_circuit")(circuit, "shots"_a = shots);
    co_return process_measurements(self, kit::Any<"result">::parse(result));
}

// The length is checked before anything is changed. With index 2 frozen at 0.3, a new vector
// holding 0.9 there is stored with 0.3.
void update_parameters(nb::handle self, kit::Any<"new_params"> fresh) {
    nb::object expected = LUMENOR_GET(self, "n_parameters");
    Py_ssize_t got = kit::py_len(fresh.object);
    if (!nb::int_(got).equal(expected))
        kit::raise_value_error("Expected " + kit::str(expected) + " parameters, got " +
                               std::to_string(got));
    nb::object current = LUMENOR_GET(self, "parameters");
    // A list copy of the set, since the lookups and assignments below may run Python code that
    // changes the set during the loop.
    nb::object frozen =
        nb::steal(kit::check(PySequence_List(LUMENOR_GET(self, "_frozen_params").ptr())));
    for (nb::handle i : nb::borrow<nb::list>(frozen)) {
        nb::object v = nb::steal(kit::check(PyObject_GetItem(current.ptr(), i.ptr())));
        // Writes into the object that was passed in, so the caller sees the frozen entries
        // restored in its own vector.
        kit::check(PyObject_SetItem(fresh.object.ptr(), i.ptr(), v.ptr()));
    }
    // History gets a copy because the current vector may still be held elsewhere and edited in
    // place later.
    nb::object copy = current.attr("copy")();
    LUMENOR_GET(self, "_param_history").attr("append")(copy);
    // Assigned last, so a failure in any step above leaves the layer with its old vector.
    LUMENOR_SET(self, "parameters", fresh.object);
}

void freeze_parameters(nb::handle self, kit::List<"indices"> indices) {
    nb::object frozen = LUMENOR_GET(self, "_frozen_params");
    // The indices go into a set, so freezing one twice has the same effect as once.
    for (nb::handle i : kit::items_of(indices.object))  // an index's __hash__ may change the list
        frozen.attr("add")(i);
    kit::logger().info("Froze {} parameters", nb::int_(PyList_GET_SIZE(indices.object.ptr())));
}

void unfreeze_all(nb::handle self) {
    LUMENOR_GET(self, "_frozen_params").attr("clear")();
    kit::logger().info("Unfroze all parameters");
}

// With 16 parameters and 2 frozen indices this gives 14. The set holds distinct indices, so
// repeated freezing doesn't lower the result again.
nb::object trainable_count(nb::handle self) {
    nb::object n = LUMENOR_GET(self, "n_parameters");
    nb::object frozen = nb::int_(kit::py_len(LUMENOR_GET(self, "_frozen_params")));
    return nb::steal(kit::check(PyNumber_Subtract(n.ptr(), frozen.ptr())));
}

nb::object entanglement_depth(nb::handle self) {
    nb::object e = LUMENOR_GET(self, "entanglement");
    if (e.equal(nb::str("linear")))
        return nb::int_(1);
    if (e.equal(nb::str("full")))
        return LUMENOR_GET(self, "n_qubits");
    // "circular", "hardware_aware" and any unrecognised value all share this figure.
    return nb::int_(2);
}

// Two rotation steps plus the entangling steps per layer, and 2 more for the whole circuit. Depth
// 2 on 4 qubits gives 2 * (2 + 1) + 2 = 8 for "linear" and 2 * (2 + 4) + 2 = 14 for "full". The
// entangling part is looked up on the object, so an override of it counts.
nb::object circuit_depth(nb::handle self) {
    nb::object e = self.attr("_estimate_entanglement_depth")();
    nb::object depth = LUMENOR_GET(self, "depth");
    nb::object inner = nb::steal(kit::check(PyNumber_Add(nb::int_(2).ptr(), e.ptr())));
    nb::object prod = nb::steal(kit::check(PyNumber_Multiply(depth.ptr(), inner.ptr())));
    return nb::steal(kit::check(PyNumber_Add(prod.ptr(), nb::int_(2).ptr())));
}

// The backend and the parameter history are left out, which is why from_dict needs a backend
// passed to it.
nb::object to_dict(nb::handle self) {
    nb::dict out;
    for (const char *k :
         {"n_qubits", "depth", "ansatz_type", "entanglement", "measurement_basis", "n_parameters"})
        out[k] = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), k)));
    nb::list params;
    nb::object it = nb::steal(kit::check(PyObject_GetIter(LUMENOR_GET(self, "parameters").ptr())));
    while (PyObject *x = PyIter_Next(it.ptr())) {
        nb::object v = nb::steal(x);
        // Each entry becomes a Python float, so the map holds no numpy scalars.
        params.append(nb::float_(kit::convert::real(v)));
    }
    // PyIter_Next returns null both at the end and on failure; without this test a broken
    // iteration would pass for a shorter vector.
    if (PyErr_Occurred())
        kit::raise_current();
    out["parameters"] = params;
    out["frozen_params"] =
        nb::steal(kit::check(PySequence_List(LUMENOR_GET(self, "_frozen_params").ptr())));
    return out;
}

// `n_qubits`, `depth` and `parameters` must be in the map. The other keys are optional, and the
// text defaults match those of layer_init.
nb::object from_dict(nb::handle cls, kit::Any<"config"> config, kit::Any<"backend"> backend) {
    nb::object c = config.object;
    nb::dict kw;
    kw["n_qubits"] = c["n_qubits"];
    kw["depth"] = c["depth"];
    kw["backend"] = backend.object;
    kw["ansatz_type"] = c.attr("get")("ansatz_type", "hardware_efficient");
    kw["entanglement"] = c.attr("get")("entanglement", "linear");
    kw["measurement_basis"] = c.attr("get")("measurement_basis", "computational");
    // Calls the class it was invoked on, so a subclass gets an instance of itself. The constructor
    // draws random parameters, which the next step replaces.
    nb::object layer = nb::steal(kit::check(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kw.ptr())));
    // Builds a new float64 array, so the layer doesn't share storage with the map, and
    // build_circuit can read the angles directly.
    LUMENOR_SET(layer, "parameters",
                np().attr("array")(c["parameters"], "dtype"_a = np().attr("float64")));
    nb::object frozen = c.attr("get")("frozen_params", nb::list());
    // The map carries the frozen indices as a list; the layer needs a set of its own, since
    // freezing and unfreezing change it in place.
    LUMENOR_SET(layer, "_frozen_params", nb::steal(kit::check(PySet_New(frozen.ptr()))));
    return layer;
}

nb::object layer_repr(nb::handle self) {
    return nb::str("HardwareEfficientQuantumLayer(qubits={}, depth={}, params={}, trainable={})")
        .format(LUMENOR_GET(self, "n_qubits"), LUMENOR_GET(self, "depth"),
                LUMENOR_GET(self, "n_parameters"), self.attr("get_trainable_parameter_count")());
}

}  // namespace
}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "The hardware-efficient variational layer over the backend interface.";
    kit::import_cached("numpy");
    kit::import_cached("lumenor.backends.korvain", "CircuitBuilder");

    // These defaults are separate from the layer's: `entanglement` is "hardware_aware" here but
    // "linear" in layer_init.
    kit::RecordBuilder(m, "HardwareEfficientLayerConfig")
        .doc("Settings of a hardware-efficient layer (descriptive; the layer takes its own "
             "arguments).")
        .field("n_qubits", kit::Kind::integer)
        .field("depth", kit::Kind::integer)
        .field_default("entanglement", kit::Kind::string, nb::str("hardware_aware"))
        .field_default("rotation_gates", kit::Kind::string, nb::str("ry_rz"))
        .field_default("measurement_basis", kit::Kind::string, nb::str("computational"))
        .field_default("trainable", kit::Kind::any, nb::bool_(true))
        .field_default("use_hardware_topology", kit::Kind::any, nb::bool_(true))
        .finish();

    kit::ClassBuilder(m, "HardwareEfficientQuantumLayer")
        .doc("A variational layer: `depth` repetitions of RY and RZ on every qubit followed by "
             "CNOTs\n"
             "(\"linear\", \"circular\", \"full\" or \"hardware_aware\" from the backend's "
             "connectivity),\n"
             "an optional angle encoding of one sample first, an optional Hadamard basis change "
             "and\n"
             "a measurement of every qubit. Two angles per qubit per layer, RY's first.\n\n"
             "    layer = HardwareEfficientQuantumLayer(4, 2, backend)\n"
             "    probabilities = await layer.forward(sample, shots=2000)   # 2**4 entries")
        .def("__init__", &layer_init)
        .def("_initialize_parameters", &initialize_parameters, kit::plain,
             "n_parameters uniform draws from [-sqrt(6/(n_qubits+1)), +sqrt(6/(n_qubits+1))).")
        .def(
            "build_circuit",
            [](nb::handle self, kit::Any<"input_data", kit::none> x) {
                // None, the default, builds the circuit without an encoding step.
                return build_circuit(self, x.object);
            },
            kit::plain, "A new circuit from the current parameters (and the sample, if given).")
        .def(
            "_add_yostrelm",
            [](nb::handle self, kit::Any<"builder"> b, kit::Any<"data"> d) {
                write_to(b.object, [&](GateProgram &prog) { add_encoding(self, prog, d.object); });
            },
            kit::plain, "RY(pi * (x - min) / (max - min + 1e-8)) on the first qubits.")
        .def(
            "_add_rotation_layer",
            [](nb::handle self, kit::Any<"builder"> b, PlainInt<"start_idx"> s) {
                // Converted before the program is made, so a start index that fails to convert
                // leaves the builder untouched.
                int64_t start = as_int(s.object);
                return write_to(b.object, [&](GateProgram &prog) {
                    return add_rotation_layer(self, prog, start);
                });
            },
            kit::plain,
            "One RY/RZ layer from parameters[start_idx:]; the next layer's first index.")
        .def(
            "_add_entanglement_layer",
            [](nb::handle self, kit::Any<"builder"> b) {
                write_to(b.object, [&](GateProgram &prog) { add_entanglement_layer(self, prog); });
            },
            kit::plain, "The CNOTs of one layer.")
        .def(
            "forward",
            [](nb::handle self, kit::Any<"input_data"> x, PlainInt<"shots", 1000> shots) {
                // Borrowing takes a new reference to the layer, which keeps it alive until the
                // coroutine is done.
                return forward(nb::borrow(self), x.object, shots.object);
            },
            kit::coroutine, "Runs one circuit on the backend; the basis-state frequencies.")
        .def("_process_measurements", &process_measurements, kit::plain,
             "Counts over total_shots as a 2**n_qubits vector (bit strings read most significant "
             "first).")
        .def("update_parameters", &update_parameters, kit::plain,
             "Takes the vector as the layer's own, keeping frozen entries; the old vector goes to "
             "history.")
        .def("freeze_parameters", &freeze_parameters, kit::plain,
             "Frozen indices keep their values in updates.")
        .def("unfreeze_all", &unfreeze_all, kit::plain, "Empties the frozen set.")
        .def(
            "get_parameter_count",
            [](nb::handle self) { return LUMENOR_GET(self, "n_parameters"); }, kit::plain)
        .def("get_trainable_parameter_count", &trainable_count, kit::plain)
        .def("estimate_circuit_depth", &circuit_depth, kit::plain,
             "depth * (2 + entanglement depth) + 2.")
        .def("_estimate_entanglement_depth", &entanglement_depth, kit::plain)
        .def("to_dict", &to_dict, kit::plain,
             "Settings, parameters and frozen indices as a plain map.")
        .def_classmethod("from_dict", &from_dict,
                         "A layer rebuilt from to_dict's map on the given backend.")
        .def("__repr__", &layer_repr, kit::plain)
        .finish();
}
