// The layer circuit of the quantum feature extractor: gate dictionaries, named angles and the
// measurement bases, with its structural hash, data binding and a complete text form.
#include "lumenor/kit/float_text.hpp"
#include "lumenor/kit/kit.hpp"

#include "../layer_config.hpp"
#include "sync_call.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>
#include <string>
#include <utility>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::layers {
namespace {

// Filled in when the module is initialised and shared by the functions below, which read fields
// and build circuits through it.
kit::Record quantum_circuit;
// The values are field positions, so their order has to match the order of the field() calls at
// module initialisation and of the values passed to make().
enum Field { N_QUBITS, GATES, PARAMETERS, MEASUREMENT_BASES };

// ---------------------------------------------------------------------------------------------
// Text form. Complete and deterministic: every element of every list, dict and array is
// written, numbers in their shortest round-trip digits, so different contents never share a
// text and equal contents always do. Python's own repr is kept where it is already complete
// (strings, ints, other objects); floats follow its layout ("0.1", "1e-05", "1e+16").

/// A growing text buffer whose appends inline (the writer's hot path).
class Writer {
public:
    // The minimum of 64 keeps the buffer from being empty. The vector's size serves as the
    // capacity, while size_ counts the bytes written so far.
    explicit Writer(size_t capacity) : buf_(std::max<size_t>(capacity, 64)) {}
    // The length of a literal is known from its type; N - 1 leaves out the closing zero byte.
    template <size_t N>
    void operator+=(const char (&text)[N]) {
        append(text, N - 1);
    }
    void operator+=(char c) {
        if (size_ == buf_.size()) [[unlikely]]
            grow(1);
        buf_[size_++] = c;
    }
    void operator+=(const char *text) { append(text, std::strlen(text)); }
    void append(const char *data, size_t n) {
        if (size_ + n > buf_.size()) [[unlikely]]
            grow(n);
        std::memcpy(buf_.data() + size_, data, n);
        size_ += n;
    }
    const char *data() const { return buf_.data(); }
    bool ascii = true;  ///< false once a byte above 127 was written (only repr() texts can add one)
    size_t size() const { return size_; }

private:
    // Doubling keeps the number of copies low over many appends, and the second term covers one
    // large text: with 60 of 64 bytes used, 100 more need 160, which beats 128.
    void grow(size_t n) { buf_.resize(std::max(buf_.size() * 2, size_ + n)); }
    std::vector<char> buf_;
    size_t size_ = 0;
};

/// Python's float layout from the shortest round-trip digits of `v` (float or double).
template <typename T>
void write_real(Writer &out, T v) {
    kit::append_float_repr(out, v);
}

// The longest 64-bit value, -9223372036854775808, has 20 characters, so 24 bytes suffice and
// to_chars cannot run out of room.
void write_int(Writer &out, long long v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

// The UTF-8 pointer belongs to the repr string, so `r` has to stay alive until the append. The
// scan for high bytes clears the flag that text_form uses to choose how the final string is built.
void write_repr(Writer &out, PyObject *o) {
    nb::object r = nb::steal(kit::check(PyObject_Repr(o)));
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
    if (!s)
        kit::raise_current();
    for (Py_ssize_t i = 0; i < n; ++i)
        if ((unsigned char) s[i] >= 128)
            out.ascii = false;
    out.append(s, n);
}

void write_value(Writer &out, PyObject *o);

/// A contiguous 1-D array of a plain numeric type, element by element; None when it is not one.
bool write_flat_array(Writer &out, PyObject *o) {
    // Each return of false comes before the first byte is written, so write_array can start its
    // own form without undoing anything. A new case must keep that order: check the item size
    // first, then write.
    kit::Buffer buffer;
    if (!buffer.try_acquire(o, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
        return false;
    const Py_buffer &view = buffer.view();
    if (view.ndim != 1 || !view.format)
        return false;
    std::string_view fmt = buffer.format();
    // A format longer than one character, such as one with a byte-order prefix or a structured
    // type, is left to the general form.
    if (fmt.size() != 1)
        return false;
    const Py_ssize_t n = view.shape ? view.shape[0] : view.len / view.itemsize;
    const char f = fmt[0];
    const char *dtype = nullptr;
    // Shared frame for the element types: it writes the bracketed list and calls `write` for each
    // index, so the cases differ just in how they read one element.
    auto each = [&](auto write) {
        out += "array([";
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i)
                out += ", ";
            write(i);
        }
        out += ']';
    };
    const void *data = view.buf;
    switch (f) {
    // Doubles carry no dtype suffix, so array([0.5]) stands for float64 and array([0.5],
    // dtype=float32) for the narrower type.
    case 'd':
        if (view.itemsize != 8)
            return false;
        each([&](Py_ssize_t i) { write_real(out, ((const double *) data)[i]); });
        break;
    case 'f':
        if (view.itemsize != 4)
            return false;
        // Written from the float itself, not widened to double first, so 0.1f gives 0.1 instead of
        // the longer digits of its double value.
        each([&](Py_ssize_t i) { write_real(out, ((const float *) data)[i]); });
        dtype = "float32";
        break;
    // The size of a C long depends on the platform, 8 bytes on 64-bit Linux and 4 on Windows, so
    // the item size is checked before the data is read as int64_t.
    case 'l':
    case 'q':
        if (view.itemsize != 8)
            return false;
        each([&](Py_ssize_t i) { write_int(out, ((const int64_t *) data)[i]); });
        dtype = "int64";
        break;
    case 'i':
        if (view.itemsize != 4)
            return false;
        each([&](Py_ssize_t i) { write_int(out, ((const int32_t *) data)[i]); });
        dtype = "int32";
        break;
    default:
        return false;
    }
    if (dtype) {
        out += ", dtype=";
        out += dtype;
    }
    out += ')';
    return true;
}

void write_array(Writer &out, PyObject *o) {
    if (write_flat_array(out, o))
        return;
    // Any other shape or element type: every element through the list form, with the dtype.
    nb::handle a(o);
    out += "array(";
    // tolist gives nested Python lists of plain scalars, which write_value then writes in full,
    // where numpy's own repr shortens long arrays.
    nb::object items = a.attr("tolist")();
    write_value(out, items.ptr());
    out += ", dtype=";
    write_repr(out, a.attr("dtype").attr("str").ptr());
    // The shape is needed to tell empty arrays apart: shapes (0, 3) and (0, 5) both turn into the
    // list [].
    out += ", shape=";
    write_repr(out, a.attr("shape").ptr());
    out += ')';
}

// Accepts the texts whose Python repr is simply the text in single quotes. A quote, a backslash or
// a control character would change the quoting or need an escape, so these go through repr.
bool plain_ascii(const char *s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char) s[i];
        if (c < 0x20 || c > 0x7e || c == '\'' || c == '\\')
            return false;
    }
    return true;
}

// Dispatches on the exact type, so a subclass with its own repr, such as numpy's float64, is not
// written as a plain float but falls through to write_repr. Containers recurse through this same
// function.
void write_value(Writer &out, PyObject *o) {
    if (PyUnicode_CheckExact(o)) {
        // An ASCII string stores one byte per character, which is what allows its data to be read
        // as char here.
        if (PyUnicode_IS_ASCII(o)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(o);
            const char *s = (const char *) PyUnicode_DATA(o);
            if (plain_ascii(s, n)) {
                out += '\'';
                out.append(s, n);
                out += '\'';
                return;
            }
        }
        write_repr(out, o);
        return;
    }
    if (o == Py_None) {
        out += "None";
        return;
    }
    if (o == Py_True) {
        out += "True";
        return;
    }
    if (o == Py_False) {
        out += "False";
        return;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A result of -1 can be the number itself or a failure, so the error flag is checked as
        // well. An int beyond 64 bits, such as 2**70, sets overflow and is written by repr.
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            write_int(out, v);
            return;
        }
        PyErr_Clear();
        write_repr(out, o);
        return;
    }
    if (PyFloat_CheckExact(o)) {
        write_real(out, PyFloat_AS_DOUBLE(o));
        return;
    }
    bool is_list = PyList_CheckExact(o), is_dict = PyDict_CheckExact(o),
         is_tuple = PyTuple_CheckExact(o);
    if (is_list || is_dict || is_tuple) {
        // Containers being written, outermost first: one met again is written as "..." (as
        // repr does), without the interpreter's per-thread registry.
        thread_local std::vector<PyObject *> open;
        // The search covers the containers open at the moment, not those already finished, so a
        // list that appears twice side by side is written in full both times.
        if (std::find(open.begin(), open.end(), o) != open.end()) {
            out += is_list ? "[...]" : is_dict ? "{...}" : "(...)";
            return;
        }
        // Stops deep nesting before the C++ stack runs out: 201 containers may be open at once,
        // and entering one more raises.
        if (open.size() > 200)
            kit::raise(PyExc_RecursionError,
                       "maximum recursion depth exceeded while writing a layer circuit");
        open.push_back(o);
        // The destructor removes the entry on an exception too; otherwise the thread's list would
        // keep a stale pointer, and a later object at the same address would be written as "...".
        struct Leave {
            ~Leave() { open.pop_back(); }
        } leave;
        if (is_dict) {
            out += '{';
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            bool first = true;
            // Writing an element can run Python code that releases the last outside reference to
            // the container, so one is held here for the whole loop.
            nb::object keep = nb::borrow(o);
            while (PyDict_Next(o, &pos, &k, &v)) {
                nb::object kk = nb::borrow(k), vv = nb::borrow(v);  // alive while written
                if (!first)
                    out += ", ";
                first = false;
                write_value(out, k);
                out += ": ";
                write_value(out, v);
            }
            out += '}';
            return;
        }
        out += is_list ? '[' : '(';
        nb::object keep = nb::borrow(o);
        Py_ssize_t n = is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        // A list's size is read again in each round, because an element's repr may shorten the
        // list while it is being written; a tuple's size is fixed.
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(o) : n); ++i) {
            nb::object item = nb::borrow(is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
            if (i)
                out += ", ";
            write_value(out, item.ptr());
        }
        // The comma makes a one-element tuple read (1,), as Python writes it.
        if (is_tuple && n == 1)
            out += ',';
        out += is_list ? ']' : ')';
        return;
    }
    static nb::handle ndarray = [] {
        PyObject *np = PyImport_GetModule(PyUnicode_FromString("numpy"));  // only if loaded
        if (!np) {
            PyErr_Clear();
            return nb::handle();
        }
        nb::object cls = nb::steal(np).attr("ndarray");
        return cls.release();
    }();
    // Subclasses of ndarray are written as arrays as well, in contrast to the exact checks used
    // for the built-in types.
    if (ndarray.is_valid() && PyObject_TypeCheck(o, (PyTypeObject *) ndarray.ptr())) {
        write_array(out, o);
        return;
    }
    write_repr(out, o);
}

nb::object text_form(nb::handle self) {
    // Each thread remembers the length of its last text and reserves an eighth more, so similar
    // circuits are written with few or no reallocations. The first call reserves 256 + 32 = 288
    // bytes.
    thread_local size_t last_size = 256;
    Writer out(last_size + last_size / 8);
    out += "QuantumCircuit(n_qubits=";
    static const char *labels[] = {"", ", gates=", ", parameters=", ", measurement_bases="};
    // Walks the fields by position in Field order; the first label is empty because the opening
    // text already names n_qubits.
    for (size_t i = 0; i < 4; ++i) {
        if (i)
            out += labels[i];
        nb::object v = quantum_circuit.get(self, i);
        write_value(out, v.ptr());
    }
    out += ')';
    last_size = out.size();
    if (out.ascii) {  // the usual case: copied straight into a compact ASCII string
        // A string created with a maximum character of 127 stores one byte per character, so the
        // buffer can be copied in unchanged. This holds only while out.ascii is true; otherwise
        // the bytes are decoded as UTF-8 below.
        PyObject *text = kit::check(PyUnicode_New((Py_ssize_t) out.size(), 127));
        std::memcpy(PyUnicode_DATA(text), out.data(), out.size());
        return nb::steal(text);
    }
    return nb::steal(kit::check(PyUnicode_FromStringAndSize(out.data(), (Py_ssize_t) out.size())));
}

// ---------------------------------------------------------------------------------------------
// Structure hash and binding

nb::object structure_hash(nb::handle self) {
    // Four qubits, 12 gates and the default bases hash the text 4_12_['Z', 'X', 'Y']. Angles and
    // bound data play no part, so a template and its bound copies share one hash, and so do
    // circuits that differ just in the content of their gates.
    nb::object n = quantum_circuit.get(self, N_QUBITS);
    nb::object gates = quantum_circuit.get(self, GATES);
    nb::object bases = quantum_circuit.get(self, MEASUREMENT_BASES);
    std::string text = kit::str(n) + "_" + std::to_string(nb::len(gates)) + "_" + kit::repr(bases);
    nb::object digest = kit::import_cached("hashlib", "md5")(nb::bytes(text.data(), text.size()));
    return digest.attr("hexdigest")();
}

nb::object bind_data(nb::handle self, kit::Any<"data"> data) {
    nb::object params = quantum_circuit.get(self, PARAMETERS);
    // The parameters go into a new dictionary, so binding a row leaves the template's angles
    // unchanged and one template can serve a whole batch. Values are shared, not copied.
    nb::object bound = nb::steal(kit::check(PyDict_New()));
    if (PyDict_Check(params.ptr())) {
        kit::check(PyDict_Update(bound.ptr(), params.ptr()));
    } else {
        if (!PyMapping_Check(params.ptr()) || !kit::has_attr(params, "keys"))
            kit::raise_type_error("argument after ** must be a mapping, not " +
                                  std::string(Py_TYPE(params.ptr())->tp_name));
        kit::check(PyDict_Update(bound.ptr(), params.ptr()));
    }
    // Set after the merge, so an entry already named "data", as in a circuit bound before, is
    // replaced.
    kit::check(PyDict_SetItemString(bound.ptr(), "data", data.object.ptr()));
    nb::object gates = quantum_circuit.get(self, GATES);
    // The list is new but holds the same gate dictionaries: adding a gate to the copy does not
    // affect the template, while editing a gate in place does.
    nb::object gates_copy = nb::steal(kit::check(PySequence_List(gates.ptr())));
    return quantum_circuit.make({quantum_circuit.get(self, N_QUBITS), gates_copy, bound,
                                 quantum_circuit.get(self, MEASUREMENT_BASES)});
}

// ---------------------------------------------------------------------------------------------
// The feature extractor

/// A plain int (a bool or an int subclass is refused), as the extractor's counts must be.
template <kit::fixed_string Name, auto Default = kit::required>
using PlainInt = kit::Exact<Name, Default, nb::int_, &PyLong_Type, "int">;

/// A bases list or None.
template <kit::fixed_string Name>
using ListOrNone = kit::List<Name, kit::none>;

nb::handle np() { return kit::import_cached("numpy"); }

int64_t non_negative(nb::handle value, const char *name) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // A return of -1 is ambiguous between the value and a failure, so the error flag decides.
    if (v == -1 && PyErr_Occurred())
        kit::raise_current();
    if (overflow < 0 || v < 0)
        kit::raise_value_error(std::string(name) + " must be non-negative, got " + kit::str(value));
    if (overflow > 0)
        kit::raise(PyExc_OverflowError, std::string(name) + " is too large: " + kit::str(value));
    return v;
}

void append_int_text(std::string &out, int64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

/// "theta_{layer}_{qubit}_{axis}"
nb::object angle_name(int64_t layer, int64_t qubit, char axis) {
    // These names tie a gate's `param` to its entry in `parameters`, so the template, the initial
    // angles and set_parameters must all build them here. Layer 1, qubit 0 and axis y give
    // theta_1_0_y.
    std::string s = "theta_";
    append_int_text(s, layer);
    s += '_';
    append_int_text(s, qubit);
    s += '_';
    s += axis;
    return nb::steal(kit::check(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size())));
}

struct Shape {
    int64_t n_qubits, depth;
};

// Reads the attributes anew for each use, so the methods follow a later change of n_qubits or
// depth.
Shape shape_of(nb::handle self) {
    nb::object n = LUMENOR_GET(self, "n_qubits"), d = LUMENOR_GET(self, "depth");
    return {kit::convert::int64(n), kit::convert::int64(d)};
}

/// The CNOT pairs of one layer for the pattern; a one-qubit ring has no pair (a CNOT needs
/// two distinct qubits).
std::vector<std::pair<int64_t, int64_t>> entangling_pairs(int64_t n, nb::handle pattern) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    std::string p = PyUnicode_Check(pattern.ptr()) ? nb::cast<std::string>(pattern) : std::string();
    // A pattern that is not a string gives no pairs, the same result as an unknown text.
    if (!PyUnicode_Check(pattern.ptr()))
        return pairs;
    // Pairs are (control, target). Four qubits give (0,1), (1,2), (2,3) here, and six pairs, each
    // lower index controlling a higher one, for "full".
    if (p == "linear") {
        for (int64_t i = 0; i + 1 < n; ++i)
            pairs.emplace_back(i, i + 1);
    } else if (p == "full") {
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j)
                pairs.emplace_back(i, j);
    } else if (p == "circular") {
        // The modulo closes the ring: three qubits give (0,1), (1,2), (2,0), and two qubits give
        // (0,1) and (1,0).
        if (n >= 2)
            for (int64_t i = 0; i < n; ++i)
                pairs.emplace_back(i, (i + 1) % n);
    }
    return pairs;
}

/// Largest template that is built: beyond it the gate list alone would exhaust memory.
constexpr double max_template_gates = 5e7;

// Counts the gates without building them, in double so that large inputs cannot overflow an
// integer. The formulas repeat the pair counts of entangling_pairs, so a new pattern has to be
// added in both places.
void check_template_size(int64_t n, int64_t depth, nb::handle pattern) {
    double e = 0;
    std::string p = PyUnicode_Check(pattern.ptr()) ? nb::cast<std::string>(pattern) : std::string();
    if (p == "linear")
        e = n > 0 ? double(n - 1) : 0;
    else if (p == "full")
        e = double(n) * double(n - 1) / 2;
    else if (p == "circular")
        e = n >= 2 ? double(n) : 0;
    // One encoding gate, then two rotations per qubit and the CNOTs in each layer: 4 qubits, depth
    // 2 and "full" give 1 + 2 * (8 + 6) = 29.
    double gates = 1 + double(depth) * (2.0 * double(n) + e);
    if (gates > max_template_gates)
        kit::raise(PyExc_MemoryError, "layer circuit of " +
                                          kit::format("{:.0f}", nb::float_(gates)) +
                                          " gates is too large to build");
}

nb::object count_parameters(nb::handle self) {
    Shape s = shape_of(self);
    return nb::int_(2 * s.n_qubits * s.depth);
}

nb::object initialize_parameters(nb::handle self) {
    Shape s = shape_of(self);
    nb::dict out;
    int64_t count = 2 * s.n_qubits * s.depth;
    // Returning before the draw leaves numpy's random state untouched when there are no angles.
    if (count == 0)
        return out;
    // One vector draw gives the same stream as one scalar draw per angle, in this order.
    kit::Snapshot draws(np().attr("random").attr("standard_normal")(count).attr("tolist")());
    // The loops below take exactly `count` values by index, so the size is checked once
    // beforehand.
    if (draws.size() != count)
        kit::raise_value_error("standard_normal(" + std::to_string(count) + ") gave " +
                               std::to_string(draws.size()) + " values");
    Py_ssize_t k = 0;
    // Layer, then qubit, then y before z: set_parameters walks the same order, so both give a
    // vector position the same angle name.
    for (int64_t l = 0; l < s.depth; ++l)
        for (int64_t i = 0; i < s.n_qubits; ++i)
            for (char axis : {'y', 'z'}) {
                double v = PyFloat_AsDouble(draws[k++].ptr());
                if (v == -1.0 && PyErr_Occurred())
                    kit::raise_current();
                nb::object name = angle_name(l, i, axis);
                kit::check(PyDict_SetItem(out.ptr(), name.ptr(), nb::float_(v * 0.1).ptr()));
            }
    return out;
}

// The dictionary takes its own references, so the handles need to live just for the call; that
// lets callers pass temporaries such as the result of angle_name. Keys keep the order given, which
// shows in the text form.
nb::object make_gate(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::object g = nb::steal(kit::check(PyDict_New()));
    for (auto &[k, v] : items)
        kit::check(PyDict_SetItemString(g.ptr(), k, v.ptr()));
    return g;
}

nb::object build_pqc(nb::handle self) {
    Shape s = shape_of(self);
    nb::object pattern = LUMENOR_GET(self, "entanglement");
    // Checked again here, before memory is reserved, because the attributes may have changed since
    // construction.
    check_template_size(s.n_qubits, s.depth, pattern);
    nb::list gates;
    nb::list qubits;
    // One Python int per qubit is made up front and shared by the gates that name that qubit,
    // which saves an object per gate.
    std::vector<nb::object> ints;
    ints.reserve((size_t) s.n_qubits);
    for (int64_t i = 0; i < s.n_qubits; ++i) {
        ints.push_back(nb::int_(i));
        qubits.append(ints.back());
    }
    nb::handle encoding = LUMENOR_INTERN("encoding"), amplitude = LUMENOR_INTERN("amplitude"),
               ry = LUMENOR_INTERN("RY"), rz = LUMENOR_INTERN("RZ"), cnot = LUMENOR_INTERN("CNOT");
    gates.append(make_gate({{"type", encoding}, {"method", amplitude}, {"qubits", qubits}}));
    // The pairs are the same in each layer, so they are worked out once.
    auto pairs = entangling_pairs(s.n_qubits, pattern);
    // A layer puts the rotations of all its qubits ahead of its CNOTs. Two qubits with "linear"
    // give RY 0, RZ 0, RY 1, RZ 1, CNOT 0 to 1.
    for (int64_t l = 0; l < s.depth; ++l) {
        for (int64_t i = 0; i < s.n_qubits; ++i) {
            gates.append(
                make_gate({{"type", ry}, {"qubit", ints[i]}, {"param", angle_name(l, i, 'y')}}));
            gates.append(
                make_gate({{"type", rz}, {"qubit", ints[i]}, {"param", angle_name(l, i, 'z')}}));
        }
        for (auto [c, t] : pairs)
            gates.append(make_gate({{"type", cnot}, {"control", ints[c]}, {"target", ints[t]}}));
    }
    // The circuit is given the layer's own parameters object, so the `parameters` attribute must
    // be set before this method runs.
    return quantum_circuit.make({LUMENOR_GET(self, "n_qubits"), gates,
                                 LUMENOR_GET(self, "parameters"),
                                 LUMENOR_GET(self, "measurement_bases")});
}

void extractor_init(nb::handle self, PlainInt<"n_qubits"> n_qubits, PlainInt<"depth", 3> depth,
                    kit::Str<"entanglement", "full"_fs> entanglement,
                    ListOrNone<"measurement_bases"> bases, kit::Str<"backend", "ionq"_fs> backend,
                    kit::Any<"backend_instance", kit::none> instance, nb::kwargs kwargs) {
    // Both counts and the template size are checked before the first attribute is stored, so a
    // refused configuration fails before any angle is drawn or executor made.
    int64_t n = non_negative(n_qubits.object, "n_qubits");
    int64_t d = non_negative(depth.object, "depth");
    check_template_size(n, d, entanglement.object);
    LUMENOR_SET(self, "n_qubits", n_qubits.object);
    LUMENOR_SET(self, "depth", depth.object);
    LUMENOR_SET(self, "entanglement", entanglement.object);
    nb::object stored = bases.object;
    // An empty list is treated like None, so a layer starts with at least one basis and output_dim
    // is not zero for want of bases.
    if (stored.is_none() || PyList_GET_SIZE(stored.ptr()) == 0) {
        nb::list fresh;
        for (const char *b : {"Z", "X", "Y"})
            fresh.append(nb::str(b));
        stored = fresh;
    }
    LUMENOR_SET(self, "measurement_bases", stored);
    LUMENOR_SET(self, "backend", backend.object);
    LUMENOR_SET(self, "backend_instance", instance.object);
    // One value per qubit and basis: 4 qubits with the three default bases give 12.
    LUMENOR_SET(self, "output_dim", nb::int_(n * (int64_t) PyList_GET_SIZE(stored.ptr())));
    // These three steps depend on the attributes stored above, and the last also on `parameters`,
    // so their order matters. They go through self, so a subclass can override them.
    LUMENOR_SET(self, "n_parameters", self.attr("_count_parameters")());
    LUMENOR_SET(self, "parameters", self.attr("_initialize_parameters")());
    LUMENOR_SET(self, "pqc", self.attr("_build_pqc")());
    nb::handle cls = kit::import_cached("lumenor.runtime", "AsyncQuantumExecutor");
    nb::dict kw;
    kw["backend"] = backend.object;
    kw["backend_instance"] = instance.object;
    // Extra keywords join the two backend entries and go to the executor's constructor, which
    // decides whether to accept them.
    for (auto [k, v] : kwargs)
        kw[k] = v;
    nb::object executor =
        nb::steal(kit::check(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kw.ptr())));
    LUMENOR_SET(self, "executor", executor);
}

void set_parameters(nb::handle self, kit::Any<"params"> params) {
    nb::handle ndarray = kit::import_cached("numpy", "ndarray");
    nb::object stored = params.object;
    if (kit::check(PyObject_IsInstance(params.object.ptr(), ndarray.ptr())) == 1) {
        Shape s = shape_of(self);
        nb::dict fresh;
        // The position runs over layer, qubit and axis, so with 4 qubits theta_1_2_z is read from
        // index 2 * (1 * 4 + 2) + 1 = 13.
        Py_ssize_t index = 0;
        for (int64_t l = 0; l < s.depth; ++l)
            for (int64_t i = 0; i < s.n_qubits; ++i)
                for (char axis : {'y', 'z'}) {
                    nb::object idx = nb::int_(index++);
                    // A vector that is too short raises IndexError here, before either attribute
                    // is changed; surplus entries at the end are not read.
                    nb::object v =
                        nb::steal(kit::check(PyObject_GetItem(params.object.ptr(), idx.ptr())));
                    nb::object name = angle_name(l, i, axis);
                    kit::check(PyDict_SetItem(fresh.ptr(), name.ptr(), v.ptr()));
                }
        stored = fresh;
    }
    LUMENOR_SET(self, "parameters", stored);
    // The template holds its own reference to the old angles, so it has to be given the new object
    // too, or circuits bound later would still use the old ones.
    nb::object pqc = LUMENOR_GET(self, "pqc");
    LUMENOR_SET(pqc, "parameters", stored);
}

nb::object get_config(nb::handle self) {
    return config_of(
        self, {"n_qubits", "depth", "entanglement", "measurement_bases", "backend", "output_dim"});
}

nb::object encode_batch(nb::handle self, kit::Any<"inputs"> inputs) {
    nb::handle numpy = np();
    nb::object x = inputs.object;
    // keepdims leaves the norms in shape (batch, 1), so the division below scales each row by its
    // own norm.
    nb::object norms = numpy.attr("linalg").attr("norm")(x, "axis"_a = 1, "keepdims"_a = true);
    // The small term avoids a division by zero: an all-zero row stays zero instead of turning into
    // NaN.
    nb::object normalized = x / (norms + nb::float_(1e-8));
    nb::object n = LUMENOR_GET(self, "n_qubits");
    // Computed as a Python int, so a large qubit count cannot overflow a machine integer.
    nb::object target = nb::steal(kit::check(PyNumber_Power(nb::int_(2).ptr(), n.ptr(), Py_None)));
    nb::object shape = normalized.attr("shape");
    nb::object columns = shape[1];
    // Ten columns with 4 qubits are 6 short of 16, so 6 zero columns are joined on the right.
    if (kit::check(PyObject_RichCompareBool(columns.ptr(), target.ptr(), Py_LT)) == 1) {
        nb::object missing = nb::steal(kit::check(PyNumber_Subtract(target.ptr(), columns.ptr())));
        nb::object zeros = numpy.attr("zeros")(nb::make_tuple(shape[0], missing));
        return numpy.attr("concatenate")(nb::make_tuple(normalized, zeros), "axis"_a = 1);
    }
    // A batch of exactly the target width also takes this path, and the slice then keeps every
    // column.
    nb::object cols = nb::steal(kit::check(PySlice_New(nullptr, target.ptr(), nullptr)));
    nb::object all = nb::steal(kit::check(PySlice_New(nullptr, nullptr, nullptr)));
    return normalized[nb::make_tuple(all, cols)];
}

kit::Coro execute_circuits_async(nb::object self, nb::object encoded) {
    nb::object pqc = LUMENOR_GET(self, "pqc");
    // The exact type check allows a direct C++ call for the record defined here; a subclass or
    // another circuit type goes through its own bind_data method.
    bool ours = Py_TYPE(pqc.ptr()) == (PyTypeObject *) quantum_circuit.type().ptr();
    nb::list circuits;
    {
        nb::object it = nb::steal(kit::check(PyObject_GetIter(encoded.ptr())));
        while (PyObject *row = PyIter_Next(it.ptr())) {
            nb::object r = nb::steal(row);
            circuits.append(ours ? bind_data(pqc, kit::Any<"data">::parse(r))
                                 : pqc.attr("bind_data")(r));
        }
        if (PyErr_Occurred())
            kit::raise_current();
    }
    // The whole batch is bound before the single await. Results are later turned into rows in the
    // order the executor returns them, so that order must match the submitted circuits.
    nb::object executor = LUMENOR_GET(self, "executor");
    nb::object results = co_await executor.attr("submit_batch")(circuits);
    if (!results.is_none() && !PyList_Check(results.ptr()))
        kit::raise_type_error(std::string("submit_batch must return a list, got ") +
                              kit::py_type_name(results));
    co_return results;
}

// Collects the values twice: as Python rows, which numpy can convert in any case, and as a flat
// float vector for a direct copy. The flat one is used only if each value converts to a float and
// the rows have equal length.
nb::object extract_features(nb::handle self, kit::List<"results"> results) {
    nb::object bases = LUMENOR_GET(self, "measurement_bases");
    nb::object basis_list = nb::steal(kit::check(PySequence_List(bases.ptr())));
    nb::list rows;
    std::vector<float> flat;
    bool uniform = true;
    Py_ssize_t width = -1;
    nb::object key = nb::str("expectations");
    for (nb::handle result : kit::items_of(results.object)) {
        nb::object expectations = result[key];
        nb::list row;
        Py_ssize_t row_len = 0;
        for (nb::handle basis : kit::items_of(basis_list)) {
            nb::object values = expectations[basis];
            // A snapshot: a value's __float__ may change the list it came from.
            nb::object seq = nb::steal(PySequence_Tuple(values.ptr()));
            if (!seq.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError))
                    kit::raise_current();
                kit::raise_type_error("expectation values must be a sequence");
            }
            Py_ssize_t m = PyTuple_GET_SIZE(seq.ptr());
            PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
            for (Py_ssize_t j = 0; j < m; ++j) {
                // The row keeps the original object rather than the converted float, so the
                // fallback conversion sees what the result really held.
                row.append(nb::handle(items[j]));
                if (uniform) {
                    double v = PyFloat_AsDouble(items[j]);
                    if (v == -1.0 && PyErr_Occurred()) {
                        // The failed conversion is not reported here: the error is cleared, the
                        // fast path is given up, and numpy later converts the original object or
                        // raises its own error.
                        PyErr_Clear();
                        uniform = false;
                    } else {
                        flat.push_back((float) v);
                    }
                }
            }
            row_len += m;
        }
        // The first result sets the width, with -1 meaning not set yet; a later row of another
        // length rules out the flat copy.
        if (width < 0)
            width = row_len;
        else if (width != row_len)
            uniform = false;
        rows.append(row);
    }
    nb::handle numpy = np();
    nb::object float32 = numpy.attr("float32");
    if (!uniform || width <= 0)  // numpy's own conversion and errors (and the empty batch)
        return numpy.attr("array")(rows, "dtype"_a = float32);
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    // In the uniform case each of the n rows added `width` floats, so the flat vector fills this
    // array exactly: 2 results of 12 values make 24 floats.
    nb::object out = numpy.attr("empty")(nb::make_tuple(n, width), "dtype"_a = float32);
    {
        kit::Buffer view(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
        std::memcpy(view.data(), flat.data(), flat.size() * sizeof(float));
    }
    return out;
}

nb::object execute_circuits_sync(nb::handle self, kit::Any<"encoded_data"> encoded) {
    nb::handle numpy = np();
    nb::object n = LUMENOR_GET(self, "n_qubits");
    nb::object bases = LUMENOR_GET(self, "measurement_bases");
    nb::object backend = LUMENOR_GET(self, "backend");
    // Selects the first n_qubits entries of a row. Rows from _encode_batch have 2**n_qubits
    // entries, which is more than n_qubits, so the slice matches the noise vector in length.
    nb::object head = nb::steal(kit::check(PySlice_New(nullptr, n.ptr(), nullptr)));
    nb::object normal = numpy.attr("random").attr("standard_normal");
    nb::object tanh = numpy.attr("tanh");
    nb::list out;
    nb::object it = nb::steal(kit::check(PyObject_GetIter(encoded.object.ptr())));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object row = nb::steal(raw);
        nb::dict entry, expectations, metadata;
        metadata["backend"] = backend;
        // Stored while still empty; the entry refers to the same dictionary, so the values added
        // below appear in it. The key is the one _extract_features reads.
        entry["expectations"] = expectations;
        entry["counts"] = nb::dict();
        entry["metadata"] = metadata;
        nb::object first = row[head];
        for (nb::handle basis : bases) {
            // Fresh noise is drawn for each basis, so the bases of one row differ although they
            // start from the same entries, and tanh keeps the values within -1 and 1.
            nb::object noise = normal(n) * nb::float_(0.1);
            expectations[basis] = tanh(first + noise);
        }
        out.append(entry);
    }
    if (PyErr_Occurred())
        kit::raise_current();
    return out;
}

kit::Coro call_async(nb::object self, nb::object inputs) {
    // Reading the first dimension makes an input without one fail before any encoding starts; the
    // value itself is not used.
    nb::object shape = inputs.attr("shape");
    (void) shape[0];
    nb::object encoded = self.attr("_encode_batch")(inputs);
    nb::object results = co_await self.attr("_execute_circuits_async")(encoded);
    co_return self.attr("_extract_features")(results);
}

using lumenor::layers::call_sync;

}  // namespace
}  // namespace lumenor::layers

using namespace lumenor::layers;

LUMENOR_MODULE(m) {
    m.doc() = "Quantum feature extraction layers: the layer circuit.";
    kit::import_cached("hashlib");
    // The record has to be assigned before the functions above can use it, and the field calls fix
    // the positions that the Field enum names.
    quantum_circuit =
        kit::RecordBuilder(m, "QuantumCircuit")
            .doc("A layer circuit: `n_qubits`, `gates` (gate dictionaries in application order),\n"
                 "`parameters` (angle name to value; a bound copy also holds \"data\") and\n"
                 "`measurement_bases`. Its text form writes every gate, angle and data element in "
                 "full.")
            .field("n_qubits")
            .field("gates")
            .field("parameters")
            .field("measurement_bases")
            .def("__repr__", &text_form)
            .def("hash", &structure_hash, kit::plain,
                 "MD5 of the structure text \"{n_qubits}_{number of gates}_{bases}\" (32 hex "
                 "digits).")
            .def("bind_data", &bind_data, kit::plain,
                 "A copy with `data` under parameters[\"data\"]; gates and bases are shared.")
            .finish();

    kit::ClassBuilder(m, "QuantumFeatureExtractor")
        .doc(
            "A quantum layer that turns each input row into per-qubit expectation values, one\n"
            "group of `n_qubits` values per measurement basis.\n\n"
            "Each row is scaled to unit length, zero-filled or truncated to 2**n_qubits "
            "amplitudes\n"
            "and bound into a copy of the template `pqc`: an amplitude-encoding gate, then "
            "`depth`\n"
            "layers of RY and RZ on every qubit followed by the CNOTs of `entanglement` "
            "(\"linear\",\n"
            "\"full\" or \"circular\"; any other text gives none). The bound circuits run through\n"
            "an `AsyncQuantumExecutor` made at construction (extra keywords go to it).\n\n"
            "    layer = QuantumFeatureExtractor(4, depth=2, backend=\"simulator\")\n"
            "    features = layer(np.random.rand(16, 16))   # shape (16, 12), float32")
        .def("__init__", &extractor_init)
        .def("_count_parameters", &count_parameters, kit::plain, "2 * n_qubits * depth.")
        .def("_initialize_parameters", &initialize_parameters, kit::plain,
             "New angles, 0.1 times standard normal draws from numpy's global generator.")
        .def("_build_pqc", &build_pqc, kit::plain, "A new template sharing the angles and bases.")
        .def("set_parameters", &set_parameters, kit::plain,
             "Angles from a vector in canonical order (theta_0_0_y, theta_0_0_z, ...) or a dict.")
        .def("get_config", &get_config, kit::plain, "The layer's description.")
        .def("_encode_batch", &encode_batch, kit::plain,
             "Rows normalised and fitted to 2**n_qubits.")
        .def(
            "_execute_circuits_async",
            [](nb::handle self, kit::Any<"encoded_data"> e) {
                return execute_circuits_async(nb::borrow(self), e.object);
            },
            kit::coroutine, "Binds every row and submits the circuits in one batch.")
        .def("_extract_features", &extract_features, kit::plain,
             "The expectations of each result, basis by basis, as float32 rows.")
        .def("_execute_circuits_sync", &execute_circuits_sync, kit::plain,
             "Local stand-in results: tanh of each row's first n_qubits entries plus 0.1 normal "
             "noise.")
        .def(
            "call_async",
            [](nb::handle self, kit::Any<"inputs"> x, kit::Bool<"training", false>) {
                // The training flag ends here, since the forward path is the same in both modes.
                return call_async(nb::borrow(self), x.object);
            },
            kit::coroutine, "The features of a batch.")
        .def("__call__", &call_sync, kit::plain,
             "The features of a batch, run on this thread's event loop (not from inside it).")
        .finish();
}
