// State renderings: a listing of the significant amplitudes of a state vector, the grid of a
// density matrix with its trace and purity, a bar chart of measurement probabilities, the Bloch
// vector of one qubit under a fixed text drawing of the sphere, and the comparison of two
// states.
//
// Basis labels are the index in base 2, most significant bit first, padded to n_qubits digits.
// The element-wise figures are numpy's; the listings of float64 and complex128 arrays are
// formatted natively with the same text, other dtypes element by element through numpy.
#include "lumenor/domain/circuit_read.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
namespace rd = lumenor::domain::read;
using namespace lumenor::kit::literals;

namespace lumenor::visualization {
namespace {

// Numpy functions are looked up by name on the module at call time, so np_call runs whatever numpy
// currently binds to that name.
nb::handle np() { return kit::import_cached("numpy"); }
nb::object np_call(const char *fn, nb::handle a) { return rd::call(nb::handle(np().attr(fn)), a); }
nb::object np_call(const char *fn, nb::handle a, nb::handle b) {
    return rd::call(nb::handle(np().attr(fn)), a, b);
}

// The None third argument means no modulus, which makes this the same as a ** b, with numpy's own
// rules for arrays and scalars.
nb::object power(nb::handle a, nb::handle b) {
    return nb::steal(kit::check(PyNumber_Power(a.ptr(), b.ptr(), Py_None)));
}
// The comparison result is reduced to one truth value, so the operands must be scalars or compare
// like them; an array result of several elements raises instead of choosing one.
bool compare(nb::handle a, nb::handle b, int op) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) == 1;
}
nb::object item(nb::handle seq, Py_ssize_t i) {
    return nb::steal(kit::check(PySequence_GetItem(seq.ptr(), i)));
}
double to_double(nb::handle v) { return kit::convert::real(v); }

/// `format(v, spec)` as UTF-8.
std::string formatted(nb::handle v, const char *spec) {
    // The result goes through UTF-8 on its way to std::string. That suits numbers; labels take
    // py_format below, since text with lone surrogates can't be encoded.
    nb::object s = nb::steal(kit::check(PyUnicode_FromString(spec)));
    nb::object text = nb::steal(kit::check(PyObject_Format(v.ptr(), s.ptr())));
    return nb::cast<std::string>(text);
}

/// Text built as UCS-2 (every character these listings write lies in the basic plane), made into
/// a Python string without a UTF-8 decoding pass.
class Text {
public:
    // Takes ASCII only: max_ isn't raised here, and finish() sizes the string from max_. Any
    // character from 0x80 up has to go through put().
    void push_back(char c) { buf_.push_back((char16_t) (unsigned char) c); }
    void put(char16_t c) {
        buf_.push_back(c);
        if (c > max_)
            max_ = c;
    }
    Text &operator+=(char c) {
        push_back(c);
        return *this;
    }
    // Decodes UTF-8 one code point at a time, with the lead byte giving the length and the first
    // bits. For the bytes E2 9F A9 the lead leaves 2, the next byte makes 0x9F and the last makes
    // 0x27E9, the closing bracket of a ket.
    Text &operator+=(std::string_view utf8) {
        for (size_t i = 0; i < utf8.size();) {
            unsigned char b = (unsigned char) utf8[i];
            uint32_t cp;
            int len;
            if (b < 0x80) {
                cp = b;
                len = 1;
            } else if ((b >> 5) == 6) {
                cp = b & 0x1F;
                len = 2;
            } else if ((b >> 4) == 14) {
                cp = b & 0x0F;
                len = 3;
            } else {
                cp = b & 0x07;
                len = 4;
            }
            // Each continuation byte adds six bits. The second bound stops a sequence cut off at
            // the end of the input from reading past it.
            for (int k = 1; k < len && i + k < utf8.size(); ++k)
                cp = (cp << 6) | ((unsigned char) utf8[i + k] & 0x3F);
            i += (size_t) len;
            if (cp > 0xFFFF) {
                // outside the basic plane: a surrogate pair, marked so the result is decoded
                wide_ = true;
                // The 20 bits left after subtracting 0x10000 are split ten and ten. U+1F600
                // becomes 0xF600, then the units D83D and DE00.
                cp -= 0x10000;
                put((char16_t) (0xD800 + (cp >> 10)));
                put((char16_t) (0xDC00 + (cp & 0x3FF)));
            } else {
                put((char16_t) cp);
            }
        }
        return *this;
    }
    Text &operator+=(const std::string &utf8) { return *this += std::string_view(utf8); }
    Text &operator+=(const char *utf8) { return *this += std::string_view(utf8); }
    void reserve(size_t n) { buf_.reserve(n); }
    size_t size() const { return buf_.size(); }

    // Builds a new Python string from the collected units and leaves the buffer as it was. CPython
    // expects a string to be stored in the narrowest width that holds its largest character, so
    // the storage is chosen from max_.
    nb::object finish() const {
        const Py_ssize_t n = (Py_ssize_t) buf_.size();
        // Surrogate pairs have to be joined into single code points, which a plain copy of the
        // units wouldn't do. The length is given in bytes, hence n * 2, and the null byte order
        // means native order.
        if (wide_)
            return nb::steal(kit::check(
                PyUnicode_DecodeUTF16((const char *) buf_.data(), n * 2, nullptr, nullptr)));
        Py_UCS4 maxchar = max_ < 0x80 ? 0x7F : max_ < 0x100 ? 0xFF : 0xFFFF;
        nb::object s = nb::steal(kit::check(PyUnicode_New(n, maxchar)));
        if (maxchar == 0xFFFF) {
            std::memcpy(PyUnicode_2BYTE_DATA(s.ptr()), buf_.data(), (size_t) n * 2);
        } else {
            // max_ is below 0x100 on this branch, so narrowing each 16-bit unit to one byte loses
            // nothing.
            Py_UCS1 *d = PyUnicode_1BYTE_DATA(s.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                d[i] = (Py_UCS1) buf_[(size_t) i];
        }
        return s;
    }

private:
    // UTF-16 code units in native byte order; a character outside the basic plane takes two of
    // them.
    std::vector<char16_t> buf_;
    // The largest unit passed to put(). It decides the storage width in finish(), so a write that
    // skips it must be ASCII.
    char16_t max_ = 0;
    bool wide_ = false;
};

/// Python's fixed-point text of a float ("+.4f", ".2f", ...): the exact binary value rounded
/// half to even, as the interpreter's float formatting does.
template <typename Out>
void fixed(Out &out, double v, int precision, bool plus) {
    // NaN and infinity are handled first because the digit arithmetic below needs a finite value.
    // A NaN takes a plus when one is asked for, whatever its sign bit, as Python prints it.
    if (std::isnan(v)) {
        out += plus ? "+nan" : "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : (plus ? "+inf" : "inf");
        return;
    }
    const double a = std::fabs(v);
    // The integer path covers the magnitudes and precisions these listings normally use; larger
    // values and other precisions go to snprintf at the end.
    if (a < 9007199254740992.0 && precision >= 0 && precision <= 6) {
        // The sign bit is tested rather than v < 0, so -0.0 and small negatives that round to zero
        // keep their minus: -0.00001 with four digits gives "-0.0000", as in Python.
        if (std::signbit(v))
            out += '-';
        else if (plus)
            out += '+';
        int e = 0;
        double m = std::frexp(a, &e);
        // Scaling by 2^53 turns the fraction from frexp into an exact integer, so no rounding has
        // happened before the decision below.
        uint64_t mant = (uint64_t) std::ldexp(m, 53);
        int shift = 53 - e;  // a = mant / 2^shift, shift > 0 here
        static const uint64_t pow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
        const uint64_t scale = pow10[precision];
        // The mantissa is below 2^53 and the scale is at most 10^6, which is under 2^20, so the
        // product stays below 2^73 and fits in 128 bits.
        unsigned __int128 num = (unsigned __int128) mant * scale;
        unsigned __int128 q = 0;
        // With a shift of 120 or more the quotient is under 2^-47, far below one half, so q
        // rightly stays 0, and shifts too wide for the 128-bit type are avoided.
        if (shift < 120) {
            q = num >> shift;
            unsigned __int128 rem = num - (q << shift);
            unsigned __int128 half = (unsigned __int128) 1 << (shift - 1);
            // An exact tie goes to the even neighbour. With two digits, 0.125 scales to 12.5 and
            // stays at 12, giving "0.12", while 0.375 scales to 37.5 and moves up to 38, giving
            // "0.38".
            if (rem > half || (rem == half && (q & 1)))
                ++q;
        }
        // The split comes after rounding, so a carry reaches the whole part: 0.99996 with four
        // digits rounds to 10000, which gives whole 1 and frac 0, printed as "1.0000".
        uint64_t whole = (uint64_t) (q / scale), frac = (uint64_t) (q % scale);
        char digits[32];
        int n = 0;
        // The loop runs at least once, so a zero whole part still prints "0". Digits come out
        // lowest first and are written back in reverse.
        do {
            digits[n++] = (char) ('0' + whole % 10);
            whole /= 10;
        } while (whole);
        while (n)
            out += digits[--n];
        if (precision > 0) {
            out += '.';
            // Filling from the right over the full precision keeps leading zeros: a frac of 5 with
            // four digits becomes "0005".
            for (int k = precision - 1; k >= 0; --k) {
                digits[k] = (char) ('0' + frac % 10);
                frac /= 10;
            }
            for (int k = 0; k < precision; ++k)
                out += digits[k];
        }
        return;
    }
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", precision, v);
    // snprintf returns the length the full text needs, so a value of at least the buffer size
    // means the text was cut. It is then written again into a vector with room for the terminator.
    if (n >= (int) sizeof buf) {
        std::vector<char> big((size_t) n + 1);
        std::snprintf(big.data(), big.size(), plus ? "%+.*f" : "%.*f", precision, v);
        out += std::string(big.data(), (size_t) n);
    } else {
        out += std::string(buf, (size_t) n);
    }
}

/// `format(i, "0{width}b")`.
template <typename Out>
void binary(Out &out, uint64_t i, int64_t width) {
    // Sixty-four digits hold any uint64_t. The width is a minimum and cuts nothing: 5 with width 4
    // gives "0101" and with width 2 gives "101". Index 0 with width 0, the label of a one-element
    // state, still gives "0".
    char digits[64];
    int n = 0;
    do {
        digits[n++] = (char) ('0' + (i & 1));
        i >>= 1;
    } while (i);
    for (int64_t k = n; k < width; ++k)
        out += '0';
    while (n)
        out += digits[--n];
}

/// int(np.log2(n)).
nb::object qubit_count(Py_ssize_t n) {
    // The logarithm is truncated, not checked for a power of two: a length of 6 gives 2, and
    // indices 4 and 5 then print with three digits. A length of 0 gives minus infinity, which the
    // integer conversion rejects with an error.
    nb::object l = np_call("log2", nb::int_(n));
    return nb::steal(kit::check(PyNumber_Long(l.ptr())));
}

nb::object to_str(const Text &t) { return t.finish(); }

/// A read view of a numpy array of float64 ("d") or complex128 ("Zd") with `ndim` dimensions.
struct View {
    // Holds the buffer for as long as the view exists, so the pointers formed in at() stay valid
    // during a listing.
    kit::Buffer buffer;
    // While ok is false the callers must not use at() and take their slower path through Python
    // objects. The flag complex means something only when ok is true.
    bool ok = false, complex = false;
    View(nb::handle a, int ndim) {
        // Other buffer exporters, such as array.array, are left to the slow path; subclasses of
        // ndarray pass this test.
        if (!PyObject_TypeCheck(a.ptr(),
                                (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr()))
            return;
        // Asking for strides admits slices and transposed arrays, and not asking for write access
        // admits read-only ones.
        if (!buffer.try_acquire(a, PyBUF_STRIDES | PyBUF_FORMAT))
            return;
        std::string_view f = buffer.format();
        // The format must match exactly, so float32, integer and byte-swapped arrays leave ok
        // false, as does a wrong number of dimensions.
        if (buffer.view().ndim == ndim && (f == "d" || f == "Zd")) {
            ok = true;
            complex = f == "Zd";
        }
    }
    Py_ssize_t shape(int k) const { return buffer.view().shape[k]; }
    // Makes no bounds check: the caller ensures that ok is true and the indices lie within the
    // shape. Strides count bytes and may be negative, hence the char pointer. For one-dimensional
    // views j is ignored.
    void at(Py_ssize_t i, Py_ssize_t j, double &re, double &im) const {
        const Py_buffer &buf = buffer.view();
        const char *p =
            (const char *) buf.buf + i * buf.strides[0] + (buf.ndim > 1 ? j * buf.strides[1] : 0);
        if (complex) {
            re = ((const double *) p)[0];
            im = ((const double *) p)[1];
        } else {
            re = *(const double *) p;
            im = 0.0;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Bloch vectors

kit::Record bloch_vector;

nb::object from_state(nb::handle cls, nb::handle state) {
    if (kit::py_len(state) != 2)
        kit::raise_value_error("State must be a 2-element vector for single qubit");
    nb::object norm = rd::call(nb::handle(np().attr("linalg").attr("norm")), state);
    // Dividing by the norm lets unnormalised input through: [1, 1] becomes two amplitudes of about
    // 0.7071. The norm is a numpy scalar, so a plain list divides into an array too.
    nb::object s = state / norm;
    nb::object a0 = item(s, 0), a1 = item(s, 1);
    // x and y are twice the real and imaginary parts of conj(a0)*a1, and z is |a0|² - |a1|². The
    // state [1, 1] has the product 0.5 and gives (1, 0, 0); [1, i] has 0.5i and gives (0, 1, 0).
    nb::object prod = np_call("conj", a0) * a1;
    nb::object two = nb::int_(2);
    nb::object x = two * np_call("real", prod);
    nb::object y = two * np_call("imag", prod);
    nb::object z = power(np_call("abs", a0), two) - power(np_call("abs", a1), two);
    nb::object kwnames = nb::make_tuple("x", "y", "z");
    nb::object fx = nb::float_(to_double(x)), fy = nb::float_(to_double(y)),
               fz = nb::float_(to_double(z));
    // The empty first slot is the scratch space that PY_VECTORCALL_ARGUMENTS_OFFSET promises to
    // the callee. The positional count is zero and all three values are matched by name, so these
    // names must agree with the fields of the record. Calling cls makes a subclass return its own
    // type.
    PyObject *args[4] = {nullptr, fx.ptr(), fy.ptr(), fz.ptr()};
    return nb::steal(kit::check(
        PyObject_Vectorcall(cls.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr())));
}

nb::object to_angles(nb::handle self) {
    // Rounding can leave z slightly outside [-1, 1], for example at 1.0000000000000002, where
    // arccos would return NaN instead of an angle of 0.
    nb::object z =
        rd::call(nb::handle(np().attr("clip")), LUMENOR_GET(self, "z"), nb::int_(-1), nb::int_(1));
    nb::object theta = np_call("arccos", z);
    // arctan2 takes y first and keeps the quadrant, so phi lies between -pi and pi. At the poles,
    // where x and y are both zero, it still returns a definite angle.
    nb::object phi = np_call("arctan2", LUMENOR_GET(self, "y"), LUMENOR_GET(self, "x"));
    return nb::make_tuple(nb::float_(to_double(theta)), nb::float_(to_double(phi)));
}

const char *const sphere_lines[] = {
    "        |z\u27E9",
    "         \u2502",
    "         \u25CF",
    "        \u2571\u2502\u2572",
    "       \u2571 \u2502 \u2572",
    "      \u2571  \u2502  \u2572",
    "  |y\u27E9\u2500\u2500\u2500\u25CF\u2500\u2500\u2500|x\u27E9",
    "      \u2572  \u2502  \u2571",
    "       \u2572 \u2502 \u2571",
    "        \u2572\u2502\u2571",
    "         \u25CF",
    "         \u2502",
    "       |-z\u27E9",
};

/// The (label, vector) pairs of a sphere, as a list.
nb::object stored(nb::handle self) {
    // A copy of the list, so the loops over it keep their length and their borrowed items even if
    // a called method changes states meanwhile.
    return nb::steal(kit::check(PySequence_List(LUMENOR_GET(self, "states").ptr())));
}

/// One stored state: `label, vector = pair` and `theta, phi = vector.to_angles()`.
struct StoredState {
    nb::object label, vec, theta, phi;
    explicit StoredState(nb::handle pair) {
        auto [l, v] = kit::unpack<2>(pair);
        label = std::move(l);
        vec = std::move(v);
        // Angles come from a method call on the stored object, so an override in a subclass is
        // honoured. vec has to be set first, since the call is made on it.
        auto [t, p] = kit::unpack<2>(rd::call_method(vec, LUMENOR_INTERN("to_angles")));
        theta = std::move(t);
        phi = std::move(p);
    }
};

/// `format(v, spec)` as a Python string.
nb::object py_format(nb::handle v, const char *spec) {
    // Does the same as formatted() but stays a Python string, so a label that UTF-8 can't encode
    // passes through unharmed.
    nb::object s = nb::steal(kit::check(PyUnicode_FromString(spec)));
    return nb::steal(kit::check(PyObject_Format(v.ptr(), s.ptr())));
}

/// The pieces joined, as Python strings (labels may hold any text, lone surrogates included).
nb::object concat(std::initializer_list<nb::handle> pieces) {
    nb::list l;
    for (nb::handle p : pieces)
        l.append(p);
    nb::object empty = nb::steal(kit::check(PyUnicode_FromString("")));
    return nb::steal(kit::check(PyUnicode_Join(empty.ptr(), l.ptr())));
}

nb::object ascii_sphere(nb::handle self) {
    nb::list lines;
    for (const char *line : sphere_lines)
        lines.append(nb::str(line));
    nb::object states = stored(self);
    if (PyList_GET_SIZE(states.ptr()) > 0) {
        // The leading newline adds to the one from the join, which leaves a blank line between the
        // drawing and the heading. With no states stored the result is the drawing alone.
        lines.append(nb::str("\nStates:"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) {
            auto [label, vec, theta, phi] = StoredState(PyList_GET_ITEM(states.ptr(), i));
            // The empty spec formats a label as an f-string would, so a label that isn't a string
            // is turned into text here.
            lines.append(
                concat({nb::str("  "), py_format(label, ""), nb::str(": \u03B8="),
                        py_format(theta, ".3f"), nb::str(", \u03C6="), py_format(phi, ".3f")}));
            lines.append(
                concat({nb::str("    (x="), py_format(LUMENOR_GET(vec, "x"), ".3f"),
                        nb::str(", y="), py_format(LUMENOR_GET(vec, "y"), ".3f"), nb::str(", z="),
                        py_format(LUMENOR_GET(vec, "z"), ".3f"), nb::str(")")}));
        }
    }
    nb::object newline = nb::steal(kit::check(PyUnicode_FromString("\n")));
    return nb::steal(kit::check(PyUnicode_Join(newline.ptr(), lines.ptr())));
}

nb::list state_data(nb::handle self) {
    nb::list out;
    nb::object states = stored(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) {
        auto [label, vec, theta, phi] = StoredState(PyList_GET_ITEM(states.ptr(), i));
        nb::dict d;
        // Values go in as the Python objects they are, without the three-decimal rounding of the
        // drawing.
        d["label"] = label;
        d["x"] = LUMENOR_GET(vec, "x");
        d["y"] = LUMENOR_GET(vec, "y");
        d["z"] = LUMENOR_GET(vec, "z");
        d["theta"] = theta;
        d["phi"] = phi;
        out.append(d);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Listings

template <typename Out>
void amplitude_text(Out &out, double re, double im, double threshold, int precision,
                    bool mixed_plain) {
    // The imaginary part is tested first, so when both parts are below the threshold the real one
    // is printed: 0.4+0.4i at threshold 0.5 has modulus 0.57, passes the caller's test and prints
    // as a real number. With threshold 0 neither test succeeds and both parts are written.
    if (std::fabs(im) < threshold) {
        fixed(out, re, precision, true);
    } else if (std::fabs(re) < threshold) {
        fixed(out, im, precision, true);
        out += 'i';
    } else {
        // With mixed_plain, a value with two parts loses one digit each and the leading plus. At
        // precision 3, 0.5 prints "+0.500" but 0.354+0.354i prints "0.35+0.35i".
        fixed(out, re, mixed_plain ? precision - 1 : precision, !mixed_plain);
        fixed(out, im, mixed_plain ? precision - 1 : precision, true);
        out += 'i';
    }
}

/// The same amplitude text through numpy scalars and format().
std::string amplitude_text_py(nb::handle amp, nb::handle threshold, const char *one,
                              const char *two_re, const char *two_im) {
    nb::object re = np_call("real", amp), im = np_call("imag", amp);
    nb::object are = nb::steal(kit::check(PyNumber_Absolute(re.ptr())));
    nb::object aim = nb::steal(kit::check(PyNumber_Absolute(im.ptr())));
    // Same order of tests as amplitude_text, and it has to stay so, or the text of a state would
    // depend on its dtype. The specs passed in carry the precision and sign rules that the native
    // version takes as arguments.
    if (compare(aim, threshold, Py_LT))
        return formatted(re, one);
    if (compare(are, threshold, Py_LT))
        return formatted(im, one) + "i";
    return formatted(re, two_re) + formatted(im, two_im) + "i";
}

nb::object statevector(nb::handle state, double threshold) {
    const Py_ssize_t n = kit::py_len(state);
    nb::object nq = qubit_count(n);
    const int64_t width = kit::convert::int64_clamped(nq);
    Text out;
    out += "State vector (n_qubits=" + kit::str(nq) + "):\n" + std::string(50, '=');
    View v(state, 1);
    // The native loop needs a one-dimensional float64 or complex128 array; lists and other dtypes
    // go on to the loop further down.
    if (v.ok && v.shape(0) == n) {
        // Only a guess at the size: a positive threshold is expected to drop many rows, while
        // otherwise each amplitude is given a full line. A wrong guess costs memory or regrowth,
        // not correctness.
        out.reserve(out.size() + (size_t) n * (threshold > 0 ? 8 : 48));
        kit::SignalCheck signals;  // a large state is a long walk: Ctrl-C is heard
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The step comes before the threshold test, so long runs of skipped amplitudes count
            // towards the check as well.
            signals.step();
            double re, im;
            v.at(i, 0, re, im);
            // hypot forms the modulus without squaring the parts, so very large or very small ones
            // don't overflow or vanish on the way.
            double a = v.complex ? std::hypot(re, im) : std::fabs(re);
            // Written as a negation so that a NaN modulus, for which each comparison is false, is
            // skipped just as in the Python path.
            if (!(a > threshold))
                continue;
            out += '\n';
            out += '|';
            binary(out, (uint64_t) i, width);
            out.put(u'\u27E9');
            out += ':';
            out += ' ';
            amplitude_text(out, re, im, threshold, 4, false);
            out += "  (prob: ";
            // The square of the modulus as given; nothing is normalised here, so the state [1, 1]
            // shows 1.0000 on both lines.
            fixed(out, a * a, 4, false);
            out += ')';
        }
        return to_str(out);
    }
    // The threshold becomes a Python float so that numpy scalars of any dtype are compared by
    // their own rules.
    nb::object th = nb::float_(threshold), two = nb::int_(2);
    nb::object seq = nb::steal(kit::check(PySequence_List(state.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
        nb::handle amp = PyList_GET_ITEM(seq.ptr(), i);
        nb::object a = np_call("abs", amp);
        if (!compare(a, th, Py_GT))
            continue;
        out += "\n|";
        binary(out, (uint64_t) i, width);
        out += "\u27E9: " + amplitude_text_py(amp, th, "+.4f", "+.4f", "+.4f") +
               "  (prob: " + formatted(power(a, two), ".4f") + ")";
    }
    return to_str(out);
}

nb::object density(nb::handle rho, double threshold) {
    nb::object shape = LUMENOR_GET(rho, "shape");
    nb::object n_obj = item(shape, 0);
    const Py_ssize_t n = PyNumber_AsSsize_t(n_obj.ptr(), PyExc_OverflowError);
    // -1 is also a possible converted value, so only a pending Python error marks a failure.
    if (n == -1 && PyErr_Occurred())
        kit::raise_current();
    nb::object nq = qubit_count(n);
    Text out;
    out += "Density matrix (n_qubits=" + kit::str(nq) + ", dim=" + kit::str(n_obj) + "\u00D7" +
           kit::str(n_obj) + "):\n" + std::string(50, '=');
    View v(rho, 2);
    nb::object th = nb::float_(threshold);
    kit::SignalCheck signals;  // n² cells: Ctrl-C is heard
    for (Py_ssize_t i = 0; i < n; ++i) {
        out += '\n';
        for (Py_ssize_t j = 0; j < n; ++j) {
            signals.step();
            if (j)
                out += ' ';
            // n is the row count, so a matrix with fewer columns runs past its second dimension.
            // The bounds test sends such a cell to the ordinary lookup below, where numpy raises
            // its index error instead of memory being read outside the array.
            if (v.ok && i < v.shape(0) && j < v.shape(1)) {
                double re, im;
                v.at(i, j, re, im);
                double a = v.complex ? std::hypot(re, im) : std::fabs(re);
                if (a > threshold)
                    amplitude_text(out, re, im, threshold, 3, true);
                else
                    out += "  0  ";
                continue;
            }
            nb::object element =
                nb::steal(kit::check(PyObject_GetItem(rho.ptr(), nb::make_tuple(i, j).ptr())));
            if (compare(np_call("abs", element), th, Py_GT))
                out += amplitude_text_py(element, th, "+.3f", ".2f", "+.2f");
            else
                out += "  0  ";
        }
    }
    nb::object trace = np_call("trace", rho);
    // Purity is the trace of rho times itself: diag(1, 0) gives 1 and diag(0.5, 0.5) gives 0.5.
    // The product also requires a square matrix, so a wider one fails here after its grid was
    // built.
    nb::object sq = nb::steal(kit::check(PyNumber_MatrixMultiply(rho.ptr(), rho.ptr())));
    nb::object purity = np_call("trace", sq);
    // For a complex matrix both traces are complex and the format writes both parts, as in
    // "1.0000+0.0000j".
    out += "\n\nTrace: " + formatted(trace, ".4f") + "\nPurity: " + formatted(purity, ".4f");
    return to_str(out);
}

nb::object probabilities(nb::handle state, nb::handle top_k) {
    nb::object probs = power(np_call("abs", state), nb::int_(2));
    // argsort sorts upwards, and the slice with step -1 turns the order round so the largest
    // probability comes first. The bar scale below relies on that.
    nb::object order = np_call("argsort", probs);
    nb::object reverse = nb::steal(kit::check(PySlice_New(nullptr, nullptr, nb::int_(-1).ptr())));
    nb::object indices = nb::steal(kit::check(PyObject_GetItem(order.ptr(), reverse.ptr())));
    // None and 0 both keep the full list. A negative value follows Python slicing, so -1 drops the
    // smallest entry.
    if (kit::truthy(top_k)) {
        nb::object cut = nb::steal(kit::check(PySlice_New(nullptr, top_k.ptr(), nullptr)));
        indices = nb::steal(kit::check(PyObject_GetItem(indices.ptr(), cut.ptr())));
    }
    const Py_ssize_t n = kit::py_len(state);
    nb::object nq = qubit_count(n);
    const int64_t width = kit::convert::int64_clamped(nq);
    Text out;
    out += "Measurement probabilities (n_qubits=" + kit::str(nq) + "):\n" + std::string(60, '=');
    const Py_ssize_t k = kit::py_len(indices);
    View pv(probs, 1);
    kit::Buffer indices_buffer;
    bool fast =
        pv.ok && !pv.complex && indices_buffer.try_acquire(indices, PyBUF_STRIDES | PyBUF_FORMAT);
    // Read only once fast has been confirmed, since the buffer may not have been acquired.
    const Py_buffer &ib = indices_buffer.view();
    if (fast) {
        std::string_view f = indices_buffer.format();
        // The letter alone doesn't settle the width, because "l" is four bytes on some platforms;
        // the item size must be eight for the int64_t reads below.
        fast = ib.ndim == 1 && ib.itemsize == 8 && (f == "l" || f == "q");
    }
    const char16_t block = u'\u2588';
    if (fast) {
        auto index_at = [&](Py_ssize_t j) {
            // The reversed slice is a view with a negative stride, so the position has to be
            // computed from strides[0] rather than by stepping through memory.
            return *(const int64_t *) ((const char *) ib.buf + j * ib.strides[0]);
        };
        auto prob_at = [&](int64_t idx) {
            double re, im;
            pv.at((Py_ssize_t) idx, 0, re, im);
            return re;
        };
        // The indices are sorted downwards, so the first one gives the maximum. The 1.0 merely
        // stands in for an empty list, where no row uses it.
        const double max_prob = k > 0 ? prob_at(index_at(0)) : 1.0;
        out.reserve(out.size() + (size_t) k * ((size_t) width + 16));
        std::string bar;
        for (Py_ssize_t j = 0; j < k; ++j) {
            int64_t idx = index_at(j);
            double p = prob_at(idx);
            int64_t len = 0;
            // A state of zeros has no scale to divide by, and a NaN sorts to the front and fails
            // this test too; in both cases the rows are printed without bars.
            if (max_prob > 0) {
                // The largest entry gets 40 blocks and the others their share, truncated: with a
                // maximum of 0.3, a probability of 0.1 gives 13.3 and so 13 blocks.
                double b = 40 * p / max_prob;
                // Infinite probabilities give infinity over infinity, which is NaN, and a huge p
                // can overflow when multiplied by 40. Casting either to an integer is undefined in
                // C++, so both raise the errors Python's int() would.
                if (std::isnan(b))
                    kit::raise_value_error("cannot convert float NaN to integer");
                if (std::isinf(b))
                    kit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
                len = (int64_t) b;
            }
            out += '\n';
            out += '|';
            binary(out, (uint64_t) idx, width);
            out.put(u'\u27E9');
            out += ' ';
            fixed(out, p, 4, false);
            out += ' ';
            for (int64_t b = 0; b < len; ++b)
                out.put(block);
        }
        return to_str(out);
    }
    nb::object max_prob =
        k > 0 ? nb::object(
                    nb::steal(kit::check(PyObject_GetItem(probs.ptr(), item(indices, 0).ptr()))))
              : nb::object(nb::float_(1.0));
    // Python integers keep the arithmetic in the dtype of the probabilities, such as the float32
    // that a complex64 state produces.
    nb::object zero = nb::int_(0), forty = nb::int_(40);
    for (Py_ssize_t j = 0; j < k; ++j) {
        nb::object idx = item(indices, j);
        nb::object p = nb::steal(kit::check(PyObject_GetItem(probs.ptr(), idx.ptr())));
        int64_t len = 0;
        if (compare(max_prob, zero, Py_GT)) {
            nb::object b = nb::steal(kit::check(PyNumber_Long((forty * p / max_prob).ptr())));
            // Clamping keeps an integer too large for 64 bits from wrapping round to a small
            // length; it stays large and is refused by the next test, before the loop fills memory
            // with blocks.
            len = kit::convert::int64_clamped(b);
            if (len > ((int64_t) 1 << 28))
                kit::raise(PyExc_MemoryError, "bar too long");
        }
        out += "\n|";
        // The index is a Python object here, so the padding is done by its own format with a spec
        // such as "03b" for three qubits.
        std::string spec_text = "0";
        spec_text += std::to_string(width);
        spec_text += 'b';
        nb::object spec = nb::str(spec_text.c_str());
        out += nb::cast<std::string>(nb::steal(kit::check(PyObject_Format(idx.ptr(), spec.ptr()))));
        out += "\u27E9 " + formatted(p, ".4f") + " ";
        for (int64_t b = 0; b < len; ++b)
            out.put(block);
    }
    return to_str(out);
}

nb::dict compare_states(nb::handle s1, nb::handle s2) {
    nb::handle norm = np().attr("linalg").attr("norm");
    // Both states are normalised first, so the overlap is at most 1 apart from rounding, and
    // scaling or a global phase on either state doesn't change the result.
    nb::object a = s1 / rd::call(norm, s1);
    nb::object b = s2 / rd::call(norm, s2);
    // vdot conjugates its first argument, giving the inner product. For [1, 0] and [1, 1] the
    // overlap is 0.7071, the fidelity 0.5 and the distance 0.7071.
    nb::object overlap = np_call("abs", np_call("vdot", a, b));
    nb::object fidelity = power(overlap, nb::int_(2));
    // Rounding can lift the fidelity of a state with itself just above 1; the distance is then 0.
    nb::object gap = nb::int_(1) - fidelity;
    if (compare(gap, nb::int_(0), Py_LT))
        gap = nb::float_(0.0);
    // The square root of 1 - fidelity equals the trace distance for pure states only; mixed states
    // have no such shortcut.
    nb::object distance = np_call("sqrt", gap);
    nb::dict d;
    d["overlap"] = nb::float_(to_double(overlap));
    d["fidelity"] = nb::float_(to_double(fidelity));
    d["trace_distance"] = nb::float_(to_double(distance));
    // The limit applies to the squared overlap, so states count as orthogonal once the overlap
    // itself is below 1e-5.
    d["are_orthogonal"] = nb::bool_(compare(fidelity, nb::float_(1e-10), Py_LT));
    return d;
}

}  // namespace
}  // namespace lumenor::visualization

using namespace lumenor::visualization;

LUMENOR_MODULE(m) {
    m.doc() =
        "State renderings: amplitude listings, density-matrix grids, probability charts, Bloch\n"
        "vectors with a text drawing of the sphere, and state comparisons.";
    m.attr("np") = nb::module_::import_("numpy");

    // The field names are part of the contract with from_state, which passes x, y and z by
    // keyword, and with the attribute reads in to_angles and the sphere listings.
    bloch_vector = kit::RecordBuilder(m, "BlochVector")
                       .doc("The Bloch vector of one qubit: the expectation values of X, Y and Z.")
                       .field("x", kit::Kind::real)
                       .field("y", kit::Kind::real)
                       .field("z", kit::Kind::real)
                       .def_classmethod(
                           "from_state",
                           [](nb::handle cls, kit::Any<"state"> state) {
                               return from_state(cls, state.object);
                           },
                           "The vector of a two-amplitude state (normalised first).")
                       .def(
                           "to_angles", [](nb::handle self) { return to_angles(self); }, kit::plain,
                           "(theta, phi) in radians; z is clipped to [-1, 1] for theta.")
                       .finish();

    // Each instance starts with its own list. Clearing binds another list rather than emptying the
    // old one, so a reference taken earlier keeps its entries.
    kit::ClassBuilder(m, "BlochSphere")
        .doc("Labelled single-qubit states and a fixed text drawing of the Bloch sphere.")
        .def("__init__", [](nb::handle self) { LUMENOR_SET(self, "states", nb::list()); })
        .def(
            "add_state",
            [](nb::handle self, kit::Any<"state"> state, kit::Str<"label", ""_fs> label) {
                // The vector is computed before anything is appended, so a state that from_state
                // rejects leaves the list unchanged.
                nb::object vec = rd::call_method(rd::global(LUMENOR_INTERN("BlochVector")),
                                                 LUMENOR_INTERN("from_state"), state.object);
                rd::call_method(LUMENOR_GET(self, "states"), LUMENOR_INTERN("append"),
                                nb::make_tuple(label.object, vec));
            },
            kit::plain, "Appends (label, BlochVector.from_state(state)).")
        .def(
            "clear", [](nb::handle self) { LUMENOR_SET(self, "states", nb::list()); }, kit::plain,
            "Binds states to a new empty list.")
        .def(
            "get_ascii_representation", [](nb::handle self) { return ascii_sphere(self); },
            kit::plain, "The drawing, then each state's angles and coordinates.")
        .def(
            "get_state_data", [](nb::handle self) { return state_data(self); }, kit::plain,
            "One dictionary per stored state: label, x, y, z, theta, phi.")
        .finish();

    using Threshold = kit::Float<"threshold", 1e-10>;
    // The methods ignore self and keep no state, so one instance can serve any number of calls.
    // Both listings with a threshold default to 1e-10.
    kit::ClassBuilder(m, "StateVisualizer")
        .doc("Text listings of state vectors, density matrices and probabilities.")
        .def(
            "visualize_statevector",
            [](nb::handle, kit::Any<"state"> state, Threshold t) {
                return statevector(state.object, t.value);
            },
            kit::plain, "The amplitudes above threshold with their probabilities.")
        .def(
            "visualize_density_matrix",
            [](nb::handle, kit::Any<"rho"> rho, Threshold t) {
                return density(rho.object, t.value);
            },
            kit::plain, "Every entry of the matrix, then its trace and purity.")
        .def(
            "visualize_probabilities",
            [](nb::handle, kit::Any<"state"> state, kit::Int<"top_k", kit::none> top_k) {
                return probabilities(state.object, top_k.object);
            },
            kit::plain,
            "The probabilities from the largest down, with bars; top_k keeps the first top_k.")
        .def(
            "create_bloch_sphere",
            [](nb::handle, kit::Any<"state"> state) {
                // Tested before the sphere is made, so the caller gets this message and not the
                // one from_state would raise for the same length.
                if (kit::py_len(state.object) != 2)
                    kit::raise_value_error("Bloch sphere only for single-qubit states");
                nb::object sphere = rd::call(rd::global(LUMENOR_INTERN("BlochSphere")));
                rd::call_method(sphere, LUMENOR_INTERN("add_state"), state.object,
                                nb::str("\u03C8"));
                return sphere;
            },
            kit::plain, "A sphere holding the state under the label psi.")
        .def(
            "compare_states",
            [](nb::handle, kit::Any<"state1"> a, kit::Any<"state2"> b) {
                return compare_states(a.object, b.object);
            },
            kit::plain, "Overlap, fidelity, trace distance and orthogonality of two pure states.")
        .finish();

    kit::def(
        m, "visualize_state",
        [](kit::Any<"state"> state, kit::Str<"mode", "statevector"_fs> mode) {
            // Rendering goes through the public methods of a new StateVisualizer with their
            // defaults: the standard threshold, and no top_k limit. In density mode the argument
            // has to be a matrix, since it is passed on without conversion.
            nb::object v = rd::call(rd::global(LUMENOR_INTERN("StateVisualizer")));
            std::string md = nb::cast<std::string>(mode.object);
            if (md == "statevector")
                return rd::call_method(v, LUMENOR_INTERN("visualize_statevector"), state.object);
            if (md == "density")
                return rd::call_method(v, LUMENOR_INTERN("visualize_density_matrix"), state.object);
            if (md == "probabilities")
                return rd::call_method(v, LUMENOR_INTERN("visualize_probabilities"), state.object);
            // Names are matched exactly, including case, so "Density" ends up here as well.
            kit::raise_value_error("Unknown mode: " + md);
        },
        kit::plain, "The listing of one mode: \"statevector\", \"density\" or \"probabilities\".");
}
