// Data encoders and feature maps: classical vectors as backend-interface circuits, written with
// the circuit builder (all gates of a circuit handed to it in one call).
#include "lumenor/core/qubit_count.hpp"
#include "lumenor/domain/gate_program.hpp"
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace core = lumenor::core;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {
namespace {

/// A plain int or None (a bool or an int subclass is refused).
template <kit::fixed_string Name, auto Default = kit::required>
using PlainInt = kit::Exact<Name, Default, nb::int_, &PyLong_Type, "int">;

nb::handle np() { return kit::import_cached("numpy"); }

/// One new circuit under construction: its gates are collected and made in one call when built.
class Builder {
public:
    explicit Builder(nb::handle n_qubits) : prog_(n_qubits, domain::new_circuit) {}
    void ry(int64_t q, double a) { prog_.rotation(domain::BuilderOp::RY, q, a); }
    void rz(int64_t q, double a) { prog_.rotation(domain::BuilderOp::RZ, q, a); }
    void h(int64_t q) { prog_.one(domain::BuilderOp::H, q); }
    void x(int64_t q) { prog_.one(domain::BuilderOp::X, q); }
    void cnot(int64_t c, int64_t t) { prog_.two(domain::BuilderOp::CNOT, c, t); }
    nb::object build() { return prog_.build(); }

private:
    domain::GateProgram prog_;
};

/// True when `value` equals the interned text `name` (compared as `value == name`).
bool is_text(nb::handle value, PyObject *name) {
    // Identical objects count as equal without calling __eq__, a shortcut PyObject_RichCompareBool
    // takes, so an interned attribute value matches at once. Otherwise __eq__ may run and fail,
    // which is why the result goes through the check before the == 1 test.
    return kit::check(PyObject_RichCompareBool(value.ptr(), name, Py_EQ)) == 1;
}

/// The vector's elements as doubles (numbers of any real kind).
std::vector<double> values(nb::handle data) {
    std::vector<double> out;
    {
        kit::Buffer buffer;
        if (buffer.try_acquire(data, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
            const Py_buffer &view = buffer.view();
            // Only one-dimensional native doubles are copied straight across; a float32, integer
            // or two-dimensional array falls through to the sequence path, where each element is
            // converted on its own.
            if (view.ndim == 1 && buffer.format() == "d" && view.itemsize == 8) {
                out.assign((const double *) view.buf, (const double *) view.buf + view.len / 8);
                return out;
            }
        }
    }
    // A list or tuple comes back as the same object and any other iterable as a new list; the text
    // becomes the TypeError for a value that cannot be iterated.
    nb::object seq =
        nb::steal(kit::check(PySequence_Fast(data.ptr(), "data must be a vector of numbers")));
    if (PyList_Check(seq.ptr()))  // a snapshot: an element's __float__ may change the caller's list
        seq = nb::steal(kit::check(PyList_AsTuple(seq.ptr())));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    out.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(kit::convert::real(items[i]));
    return out;
}

/// Largest circuit that is built: beyond it the gate list alone would exhaust memory.
void check_size(double gates) {
    // The count is a double because callers multiply clamped int64 values, and 2 * INT64_MAX would
    // overflow as an integer. The limit itself passes: 25,000,000 qubits at two gates each are
    // accepted, 25,000,001 are refused.
    if (gates > 5e7)
        kit::raise(PyExc_MemoryError, "a circuit of " + kit::format("{:.0f}", nb::float_(gates)) +
                                          " gates is too large to build");
}

// ---------------------------------------------------------------------------------------------
// The data encoder

nb::object build_amplitude_circuit(nb::handle amplitudes, int64_t n) {
    // At most n rotations and n - 1 CNOTs follow, so 2n bounds the gate list; checking first makes
    // an enormous n fail before a gate is collected.
    check_size(2.0 * (double) n);
    Builder b{nb::int_(n)};
    Py_ssize_t len = kit::py_len(amplitudes);
    // Entries from index n on set no angle, and a vector shorter than n leaves the remaining
    // qubits with ladder gates only. Example: [0.6, 0.8] with n = 1 gives one gate, RY(2 *
    // asin(0.6)) = RY(1.287) on qubit 0.
    int64_t m = std::min<int64_t>(len, n);
    for (int64_t i = 0; i < m; ++i) {
        nb::object item =
            nb::steal(kit::check(PySequence_GetItem(amplitudes.ptr(), (Py_ssize_t) i)));
        nb::object mag = nb::steal(kit::check(PyNumber_Absolute(item.ptr())));
        double a = kit::convert::real(mag);
        // Entries at or below 1e-10 get no gate, and neither does NaN, for which the comparison is
        // false. The min keeps asin inside its domain when the vector was not normalised: |a| = 3
        // is taken as 1 and gives RY(pi).
        if (a > 1e-10)
            b.ry(i, 2.0 * std::asin(std::min(a, 1.0)));
    }
    for (int64_t i = 0; i + 1 < n; ++i)
        b.cnot(i, i + 1);
    return b.build();
}

nb::object amplitude_encode(nb::handle data_in, bool normalize) {
    nb::handle numpy = np();
    nb::object data = nb::borrow(data_in);
    if (normalize) {
        nb::object norm = numpy.attr("linalg").attr("norm")(data);
        // A zero or NaN norm fails this test, so the vector goes on undivided; an all-zero vector
        // then yields just the CNOT ladder.
        if (kit::check(PyObject_RichCompareBool(norm.ptr(), nb::int_(0).ptr(), Py_GT)) == 1)
            data = data / norm;
        else
            kit::logger().warning("Cannot normalize zero vector");
    }
    Py_ssize_t len = kit::py_len(data);
    if (len == 0)
        kit::raise_value_error("Cannot amplitude-encode an empty vector");
    const auto qubits = core::state_qubits_for_length((uint64_t) len);
    if (!qubits)
        kit::raise(PyExc_MemoryError,
                   "cannot pad " + std::to_string(len) + " values to 2**" +
                       std::to_string(core::qubits_for_length((uint64_t) len)) +
                       " amplitudes: no state of that many amplitudes can be held");
    const int64_t n = *qubits;
    // Five values on three qubits give 1 << 3 = 8, so three zeros are appended. Padding goes only
    // at the end, which keeps entry i on qubit i.
    Py_ssize_t padded = Py_ssize_t(1) << n;
    if (padded != len)
        data = numpy.attr("pad")(data, nb::make_tuple(0, padded - len), "constant");
    return build_amplitude_circuit(data, n);
}

/// RY(pi * x_i) on qubit i for the first min(len, n) features, then the CNOT ladder.
template <typename Sink>
void write_angle(Sink &b, const double *x, int64_t len, int64_t n) {
    // Features from index n on are dropped, and qubits past the last feature get no rotation
    // though the ladder still covers them: x = [0.5, 1] with n = 3 gives RY(pi/2) on 0, RY(pi) on
    // 1, then CNOT(0,1) and CNOT(1,2).
    int64_t m = std::min<int64_t>(len, n);
    for (int64_t i = 0; i < m; ++i)
        b.ry(i, x[i] * M_PI);
    for (int64_t i = 0; i + 1 < n; ++i)
        b.cnot(i, i + 1);
}

/// X on every qubit whose feature is above the threshold.
template <typename Sink>
void write_basis(Sink &b, const double *x, int64_t len, double threshold) {
    // The test is strict, so a feature equal to the threshold, or NaN, leaves its qubit alone. No
    // qubit count is passed: both callers make circuits of exactly len qubits.
    for (int64_t i = 0; i < len; ++i)
        if (x[i] > threshold)
            b.x(i);
}

nb::object angle_encode(nb::handle data, nb::handle n_qubits) {
    std::vector<double> x = values(data);
    // Without n_qubits there is one qubit per feature. The object nq goes to the Builder, while
    // its clamped copy n drives the size check and the loops, so a count beyond int64 still ends
    // in the MemoryError of check_size.
    nb::object nq = n_qubits.is_none() ? nb::int_((int64_t) x.size()) : nb::borrow(n_qubits);
    int64_t n = kit::convert::int64_clamped(nq);
    check_size(2.0 * (double) n);
    Builder b(nq);
    write_angle(b, x.data(), (int64_t) x.size(), n);
    return b.build();
}

nb::object basis_encode(nb::handle data, double threshold) {
    std::vector<double> x = values(data);
    // One qubit per element and at most one X each, so the gate list cannot outgrow the vector
    // already in memory and check_size is not called.
    Builder b{nb::int_((int64_t) x.size())};
    write_basis(b, x.data(), (int64_t) x.size(), threshold);
    return b.build();
}

nb::object encode(nb::handle self, nb::handle data, nb::handle n_qubits) {
    // The attribute is read on every call, so assigning encoding_type later changes the encoding
    // used. Only the angle encoding looks at n_qubits; the other two take the count from the data.
    nb::object type = LUMENOR_GET(self, "encoding_type");
    if (is_text(type, LUMENOR_INTERN("amplitude")))
        return amplitude_encode(data, true);
    if (is_text(type, LUMENOR_INTERN("angle")))
        return angle_encode(data, n_qubits);
    // The threshold is fixed at 0.5 here; another one needs a direct call of basis_encode.
    // encode_rows repeats this value and must stay in step with it.
    if (is_text(type, LUMENOR_INTERN("basis")))
        return basis_encode(data, 0.5);
    kit::raise_value_error("Unknown encoding type: " + kit::str(type));
}

/// The gates of many new circuits, written by the same calls as a circuit's own builder.
class BatchSink {
public:
    explicit BatchSink(domain::CircuitBatch &batch) : batch_(batch) {}
    void ry(int64_t q, double a) { batch_.rotation(domain::BuilderOp::RY, q, a); }
    void x(int64_t q) { batch_.one(domain::BuilderOp::X, q); }
    void cnot(int64_t c, int64_t t) { batch_.two(domain::BuilderOp::CNOT, c, t); }

private:
    domain::CircuitBatch &batch_;
};

/// encode_batch over the rows of a two-dimensional float64 array (C order) with the angle or
/// basis encoding: the rows are read in place and the circuits made a block of rows at a
/// time. Nothing of Python runs between the rows, so the settings read once are those of
/// every row. Returns none when the batch is not such an array or the encoding another.
nb::object encode_rows(nb::handle self, nb::handle batch, nb::handle n_qubits) {
    // Exact type only: an ndarray subclass may define its own iteration, which reading the memory
    // in place would bypass, so it takes the item loop of encode_batch.
    if (Py_TYPE(batch.ptr()) != (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr())
        return nb::none();
    nb::object type = LUMENOR_GET(self, "encoding_type");
    const bool angle = is_text(type, LUMENOR_INTERN("angle"));
    // Amplitude and unknown names are left to encode, item by item. An empty batch with an unknown
    // name therefore gives an empty list, not an error.
    if (!angle && !is_text(type, LUMENOR_INTERN("basis")))
        return nb::none();
    kit::Buffer buffer;
    if (!buffer.try_acquire(batch, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
        return nb::none();
    const Py_buffer &view = buffer.view();
    if (view.ndim != 2 || buffer.format() != "d" || view.itemsize != 8)
        return nb::none();
    const int64_t rows = view.shape[0], cols = view.shape[1];
    nb::list out;
    if (rows == 0)
        return out;
    // As in basis_encode, the basis encoding ignores n_qubits and uses one qubit per column.
    nb::object nq = angle && !n_qubits.is_none() ? nb::borrow(n_qubits) : nb::int_(cols);
    const int64_t n = kit::convert::int64_clamped(nq);
    if (angle)
        check_size(2.0 * (double) n);
    const auto *x = (const double *) view.buf;
    // A block of rows per call keeps the collected records small beside the circuits made.
    const int64_t per_row =
        angle ? std::max<int64_t>(0, std::min(cols, n)) + (n > 1 ? n - 1 : 0) : cols;
    // Example: four columns on four qubits make 4 RY + 3 CNOT = 7 gates a row, so 65536 / 7 = 9362
    // rows go in a block. The inner max avoids a division by zero when a row has no gates; the
    // outer one gives a row of more than 65536 gates a block of its own.
    const int64_t block = std::max<int64_t>(1, (int64_t(1) << 16) / std::max<int64_t>(1, per_row));
    for (int64_t start = 0; start < rows; start += block) {
        const int64_t end = std::min(rows, start + block);
        domain::CircuitBatch circuits(nq);
        circuits.reserve((size_t) ((end - start) * per_row));
        BatchSink sink(circuits);
        for (int64_t r = start; r < end; ++r) {
            if (angle)
                write_angle(sink, x + r * cols, cols, n);
            else
                write_basis(sink, x + r * cols, cols, 0.5);
            // Called once per row, also after a row that wrote no gate, so circuits stay matched
            // to rows.
            circuits.end_circuit();
        }
        nb::object made = circuits.build();
        Py_ssize_t at = PyList_GET_SIZE(out.ptr());
        kit::check(PyList_SetSlice(out.ptr(), at, at, made.ptr()));
    }
    return out;
}

nb::object encode_batch(nb::handle self, nb::handle batch, nb::handle n_qubits) {
    nb::object rows = encode_rows(self, batch, n_qubits);
    if (!rows.is_none())
        return rows;
    nb::list out;
    nb::object it = nb::steal(kit::check(PyObject_GetIter(batch.ptr())));
    // PyIter_Next returns null both at the end and on an error, so the two are told apart after
    // the loop by PyErr_Occurred.
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object row = nb::steal(item);
        out.append(encode(self, row, n_qubits));
    }
    if (PyErr_Occurred())
        kit::raise_current();
    return out;
}

// ---------------------------------------------------------------------------------------------
// The feature map

nb::object zz_feature_map(nb::handle self, nb::handle data, int64_t reps) {
    nb::object nq = LUMENOR_GET(self, "n_qubits");
    int64_t n = kit::convert::int64_clamped(nq);
    std::vector<double> x = values(data);
    // A repetition has at most n H, n RZ and 3(n - 1) pair gates, which 5n bounds: for n = 3 that
    // is 3 + 3 + 6 = 12 against 15. With reps of zero or less the loop does not run and a circuit
    // without gates is built.
    if (reps > 0)
        check_size((double) reps * 5.0 * (double) n);
    Builder b(nq);
    int64_t m = std::min<int64_t>((int64_t) x.size(), n);
    // Missing features read as 0, so a pair that includes one still writes its three gates, with
    // RZ(0).
    auto a = [&](int64_t k) { return k < (int64_t) x.size() ? x[k] : 0.0; };
    for (int64_t r = 0; r < reps; ++r) {
        for (int64_t q = 0; q < n; ++q)
            b.h(q);
        for (int64_t i = 0; i < m; ++i)
            b.rz(i, x[i]);
        for (int64_t i = 0; i + 1 < n; ++i) {
            // The first CNOT puts the parity of both qubits on qubit i + 1, the RZ acts on that
            // parity, and the second CNOT restores the qubit. With x = [0.5, 2] the pair angle is
            // 0.5 * 2 = 1.0.
            b.cnot(i, i + 1);
            b.rz(i + 1, a(i) * a(i + 1));
            b.cnot(i, i + 1);
        }
    }
    return b.build();
}

nb::object pauli_feature_map(nb::handle self, nb::handle data, nb::handle paulis) {
    // The literal is the left operand here. Only "ZZ" selects the second-order map; any other text
    // gives the first-order circuit below without being checked.
    if (is_text(LUMENOR_INTERN("ZZ"), paulis.ptr()))
        return zz_feature_map(self, data, 2);
    nb::object nq = LUMENOR_GET(self, "n_qubits");
    int64_t n = kit::convert::int64_clamped(nq);
    std::vector<double> x = values(data);
    check_size(2.0 * (double) n);
    Builder b(nq);
    for (int64_t q = 0; q < n; ++q)
        b.h(q);
    int64_t m = std::min<int64_t>((int64_t) x.size(), n);
    for (int64_t i = 0; i < m; ++i)
        b.rz(i, x[i]);
    return b.build();
}

nb::object map_features(nb::handle self, nb::handle data) {
    nb::object type = LUMENOR_GET(self, "feature_map_type");
    if (is_text(type, LUMENOR_INTERN("ZZFeatureMap")))
        return zz_feature_map(self, data, 2);
    if (is_text(type, LUMENOR_INTERN("PauliFeatureMap")))
        return pauli_feature_map(self, data, LUMENOR_INTERN("ZZ"));
    // Any other type name, a misspelt one too, ends in angle encoding. The encoder is used as a
    // Python class through its encode method, which accepts only a plain int or None as n_qubits.
    nb::object encoder = kit::import_cached("lumenor.ml.selmiran", "QuantumDataEncoder")("angle");
    return encoder.attr("encode")(data, LUMENOR_GET(self, "n_qubits"));
}

}  // namespace
}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Data encoders and feature maps over the backend interface's circuit builder.";
    kit::import_cached("numpy");
    kit::import_cached("lumenor.backends.korvain", "CircuitBuilder");

    kit::ClassBuilder(m, "QuantumDataEncoder")
        .doc("Turns a data vector into a circuit without measurements.\n\n"
             "- \"amplitude\": `amplitude_encode`, a light-weight circuit derived from the "
             "normalised\n"
             "  vector: RY(2*arcsin|a_i|) on qubit i for the first n entries, then a CNOT ladder. "
             "It\n"
             "  does NOT prepare the state whose amplitudes are the vector.\n"
             "- \"angle\": RY(pi * x_i) on qubit i, then a CNOT ladder over all qubits.\n"
             "- \"basis\": X on every qubit whose feature exceeds the threshold.")
        .def("__init__",
             [](nb::handle self, kit::Str<"encoding_type", "amplitude"_fs> t) {
                 // Any text is stored; an unknown encoding name fails only when encode is called.
                 LUMENOR_SET(self, "encoding_type", t.object);
             })
        .def(
            "amplitude_encode",
            [](nb::handle, kit::Any<"data"> d, kit::Bool<"normalize", true> norm) {
                return amplitude_encode(d.object, norm.value);
            },
            kit::plain,
            "The rotation-and-ladder circuit of the normalised vector on ceil(log2(len)) qubits:\n"
            "RY(2*arcsin(min(|a_i|, 1))) on qubit i where |a_i| > 1e-10, then CNOT(i, i+1). This "
            "is\n"
            "not a preparation of the state with amplitudes a (only the first n entries set "
            "angles).")
        .def(
            "_build_amplitude_circuit",
            [](nb::handle, kit::Any<"amplitudes"> a, PlainInt<"n_qubits"> n) {
                return build_amplitude_circuit(a.object, kit::convert::int64_clamped(n.object));
            },
            kit::plain)
        .def(
            "angle_encode",
            [](nb::handle, kit::Any<"data"> d, PlainInt<"n_qubits", kit::none> n) {
                return angle_encode(d.object, n.object);
            },
            kit::plain,
            "RY(pi * x_i) on qubit i, then a CNOT ladder; n_qubits defaults to len(data).")
        .def(
            "basis_encode",
            [](nb::handle, kit::Any<"data"> d, kit::Float<"threshold", 0.5> t) {
                return basis_encode(d.object, t.value);
            },
            kit::plain, "X on every qubit whose feature is above the threshold.")
        .def(
            "encode",
            [](nb::handle self, kit::Any<"data"> d, PlainInt<"n_qubits", kit::none> n) {
                return encode(self, d.object, n.object);
            },
            kit::plain, "The encoding named by encoding_type.")
        .def(
            "encode_batch",
            [](nb::handle self, kit::Any<"batch"> b, PlainInt<"n_qubits", kit::none> n) {
                return encode_batch(self, b.object, n.object);
            },
            kit::plain, "One circuit per item, in order.")
        .finish();

    kit::ClassBuilder(m, "QuantumFeatureMap")
        .doc("Feature-map circuits on a fixed number of qubits: the second-order \"ZZ\" map\n"
             "(Hadamards, RZ(x_i), CNOT-RZ(x_i*x_(i+1))-CNOT pair blocks, repeated), the "
             "first-order\n"
             "map, or angle encoding for any other `feature_map_type`.")
        .def("__init__",
             [](nb::handle self, kit::Int<"n_qubits"> n,
                kit::Str<"feature_map_type", "ZZFeatureMap"_fs> t) {
                 // The Python int is stored and clamped anew on each use, so a later assignment
                 // takes effect with the next circuit.
                 LUMENOR_SET(self, "n_qubits", n.object);
                 LUMENOR_SET(self, "feature_map_type", t.object);
             })
        .def(
            "zz_feature_map",
            [](nb::handle self, kit::Any<"data"> d, kit::Int<"reps", 2> r) {
                return zz_feature_map(self, d.object, r.clamped());
            },
            kit::plain, "reps x (H layer, RZ(x_i), pair blocks CNOT, RZ(x_i * x_(i+1)), CNOT).")
        .def(
            "pauli_feature_map",
            [](nb::handle self, kit::Any<"data"> d, kit::Str<"paulis", "ZZ"_fs> p) {
                return pauli_feature_map(self, d.object, p.object);
            },
            kit::plain, "\"ZZ\": the ZZ map with 2 repetitions; otherwise one H layer and RZ(x_i).")
        .def(
            "map_features",
            [](nb::handle self, kit::Any<"data"> d) { return map_features(self, d.object); },
            kit::plain, "The map named by feature_map_type.")
        .finish();
}
