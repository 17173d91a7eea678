// The layer circuit of the quantum feature extractor: gate dictionaries, named angles and the
// measurement bases, with its structural hash, data binding and a complete text form.
#include "lumenor/kit/kit.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::layers {
namespace {

kit::Record quantum_circuit;
enum Field { N_QUBITS, GATES, PARAMETERS, MEASUREMENT_BASES };

// ---------------------------------------------------------------------------------------------
// Text form. Complete and deterministic: every element of every list, dict and array is
// written, numbers in their shortest round-trip digits, so different contents never share a
// text and equal contents always do. Python's own repr is kept where it is already complete
// (strings, ints, other objects); floats follow its layout ("0.1", "1e-05", "1e+16").

/// A growing text buffer whose appends inline (the writer's hot path).
class Writer {
public:
    explicit Writer(size_t capacity) : buf_(std::max<size_t>(capacity, 64)) {}
    template <size_t N>
    void operator+=(const char (&text)[N]) { append(text, N - 1); }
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
    void grow(size_t n) { buf_.resize(std::max(buf_.size() * 2, size_ + n)); }
    std::vector<char> buf_;
    size_t size_ = 0;
};

/// Python's float layout from the shortest round-trip digits of `v` (float or double).
template <typename T>
void write_real(Writer &out, T v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char sci[48];
    const char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char *p = sci;
    char buf[64];
    char *o = buf;
    if (*p == '-')
        *o++ = *p++;
    char digits[24];
    int nd = 0;
    while (p < end && *p != 'e') {
        if (*p != '.')
            digits[nd++] = *p;
        ++p;
    }
    ++p;  // 'e'
    bool neg_exp = *p == '-';
    ++p;  // sign
    int exponent = 0;
    while (p < end)
        exponent = exponent * 10 + (*p++ - '0');
    if (neg_exp)
        exponent = -exponent;
    if (exponent >= -4 && exponent < 16) {  // fixed notation, as repr writes 0.0001 .. 1e16
        if (exponent >= 0) {
            if (nd <= exponent + 1) {
                std::memcpy(o, digits, nd);
                o += nd;
                for (int i = nd; i <= exponent; ++i)
                    *o++ = '0';
                *o++ = '.';
                *o++ = '0';
            } else {
                std::memcpy(o, digits, exponent + 1);
                o += exponent + 1;
                *o++ = '.';
                std::memcpy(o, digits + exponent + 1, nd - exponent - 1);
                o += nd - exponent - 1;
            }
        } else {
            *o++ = '0';
            *o++ = '.';
            for (int i = 0; i < -exponent - 1; ++i)
                *o++ = '0';
            std::memcpy(o, digits, nd);
            o += nd;
        }
    } else {
        *o++ = digits[0];
        if (nd > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, nd - 1);
            o += nd - 1;
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        int a = exponent < 0 ? -exponent : exponent;
        if (a < 10)
            *o++ = '0';
        o = std::to_chars(o, buf + sizeof buf, a).ptr;
    }
    out.append(buf, o - buf);
}

void write_int(Writer &out, long long v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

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
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.ndim != 1 || !view.format)
        return false;
    std::string_view fmt(view.format);
    if (!fmt.empty() && (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@'))
        fmt.remove_prefix(1);
    if (fmt.size() != 1)
        return false;
    const Py_ssize_t n = view.shape ? view.shape[0] : view.len / view.itemsize;
    const char f = fmt[0];
    const char *dtype = nullptr;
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
    case 'd':
        if (view.itemsize != 8) return false;
        each([&](Py_ssize_t i) { write_real(out, ((const double *) data)[i]); });
        break;
    case 'f':
        if (view.itemsize != 4) return false;
        each([&](Py_ssize_t i) { write_real(out, ((const float *) data)[i]); });
        dtype = "float32";
        break;
    case 'l': case 'q':
        if (view.itemsize != 8) return false;
        each([&](Py_ssize_t i) { write_int(out, ((const int64_t *) data)[i]); });
        dtype = "int64";
        break;
    case 'i':
        if (view.itemsize != 4) return false;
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
    nb::object items = a.attr("tolist")();
    write_value(out, items.ptr());
    out += ", dtype=";
    write_repr(out, a.attr("dtype").attr("str").ptr());
    out += ", shape=";
    write_repr(out, a.attr("shape").ptr());
    out += ')';
}

bool plain_ascii(const char *s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char) s[i];
        if (c < 0x20 || c > 0x7e || c == '\'' || c == '\\')
            return false;
    }
    return true;
}

void write_value(Writer &out, PyObject *o) {
    if (PyUnicode_CheckExact(o)) {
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
    if (o == Py_None) { out += "None"; return; }
    if (o == Py_True) { out += "True"; return; }
    if (o == Py_False) { out += "False"; return; }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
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
    bool is_list = PyList_CheckExact(o), is_dict = PyDict_CheckExact(o), is_tuple = PyTuple_CheckExact(o);
    if (is_list || is_dict || is_tuple) {
        // Containers being written, outermost first: one met again is written as "..." (as
        // repr does), without the interpreter's per-thread registry.
        thread_local std::vector<PyObject *> open;
        if (std::find(open.begin(), open.end(), o) != open.end()) {
            out += is_list ? "[...]" : is_dict ? "{...}" : "(...)";
            return;
        }
        if (open.size() > 200)
            kit::raise(PyExc_RecursionError, "maximum recursion depth exceeded while writing a layer circuit");
        open.push_back(o);
        struct Leave {
            ~Leave() { open.pop_back(); }
        } leave;
        if (is_dict) {
            out += '{';
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            bool first = true;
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
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(o) : n); ++i) {
            nb::object item = nb::borrow(is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
            if (i)
                out += ", ";
            write_value(out, item.ptr());
        }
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
    if (ndarray.is_valid() && PyObject_TypeCheck(o, (PyTypeObject *) ndarray.ptr())) {
        write_array(out, o);
        return;
    }
    write_repr(out, o);
}

nb::object text_form(nb::handle self) {
    thread_local size_t last_size = 256;
    Writer out(last_size + last_size / 8);
    out += "QuantumCircuit(n_qubits=";
    static const char *labels[] = {"", ", gates=", ", parameters=", ", measurement_bases="};
    for (size_t i = 0; i < 4; ++i) {
        if (i)
            out += labels[i];
        nb::object v = quantum_circuit.get(self, i);
        write_value(out, v.ptr());
    }
    out += ')';
    last_size = out.size();
    if (out.ascii) {  // the usual case: copied straight into a compact ASCII string
        PyObject *text = kit::check(PyUnicode_New((Py_ssize_t) out.size(), 127));
        std::memcpy(PyUnicode_DATA(text), out.data(), out.size());
        return nb::steal(text);
    }
    return nb::steal(kit::check(PyUnicode_FromStringAndSize(out.data(), (Py_ssize_t) out.size())));
}

// ---------------------------------------------------------------------------------------------
// Structure hash and binding

nb::object structure_hash(nb::handle self) {
    nb::object n = quantum_circuit.get(self, N_QUBITS);
    nb::object gates = quantum_circuit.get(self, GATES);
    nb::object bases = quantum_circuit.get(self, MEASUREMENT_BASES);
    std::string text = kit::str(n) + "_" + std::to_string(nb::len(gates)) + "_" + kit::repr(bases);
    nb::object digest = kit::import_cached("hashlib", "md5")(nb::bytes(text.data(), text.size()));
    return digest.attr("hexdigest")();
}

nb::object bind_data(nb::handle self, kit::Any<"data"> data) {
    nb::object params = quantum_circuit.get(self, PARAMETERS);
    nb::object bound = nb::steal(kit::check(PyDict_New()));
    if (PyDict_Check(params.ptr())) {
        kit::check(PyDict_Update(bound.ptr(), params.ptr()));
    } else {
        if (!PyMapping_Check(params.ptr()) || !PyObject_HasAttrString(params.ptr(), "keys"))
            kit::raise_type_error("argument after ** must be a mapping, not " + std::string(Py_TYPE(params.ptr())->tp_name));
        kit::check(PyDict_Update(bound.ptr(), params.ptr()));
    }
    kit::check(PyDict_SetItemString(bound.ptr(), "data", data.object.ptr()));
    nb::object gates = quantum_circuit.get(self, GATES);
    nb::object gates_copy = nb::steal(kit::check(PySequence_List(gates.ptr())));
    return quantum_circuit.make({quantum_circuit.get(self, N_QUBITS), gates_copy, bound,
                                 quantum_circuit.get(self, MEASUREMENT_BASES)});
}

} // namespace
} // namespace lumenor::layers

using namespace lumenor::layers;

LUMENOR_MODULE(m) {
    m.doc() = "Quantum feature extraction layers: the layer circuit.";
    kit::import_cached("hashlib");
    quantum_circuit = kit::RecordBuilder(m, "QuantumCircuit")
        .doc("A layer circuit: `n_qubits`, `gates` (gate dictionaries in application order),\n"
             "`parameters` (angle name to value; a bound copy also holds \"data\") and\n"
             "`measurement_bases`. Its text form writes every gate, angle and data element in full.")
        .field("n_qubits")
        .field("gates")
        .field("parameters")
        .field("measurement_bases")
        .def("__repr__", &text_form)
        .def("hash", &structure_hash, kit::plain,
             "MD5 of the structure text \"{n_qubits}_{number of gates}_{bases}\" (32 hex digits).")
        .def("bind_data", &bind_data, kit::plain,
             "A copy with `data` under parameters[\"data\"]; gates and bases are shared.")
        .finish();
}
