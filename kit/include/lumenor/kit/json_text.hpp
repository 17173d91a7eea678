// Python's `json.dumps(obj, indent=...)` text, written by C++ into a std::string.
#pragma once

#include "lumenor/kit/float_text.hpp"
#include "lumenor/kit/python.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace lumenor::kit {

/// Writes json.dumps text piece by piece: `value` writes one value at a nesting level,
/// `newline` and `key` let a caller frame objects of its own (records written as objects).
class JsonWriter {
public:
    JsonWriter(std::string &out, int indent) : out_(out), indent_(indent) {}

    void value(PyObject *o, int level) {
        if (PyUnicode_Check(o))
            return text(o);
        if (o == Py_None)
            return out_.append("null", 4), void();
        if (o == Py_True)
            return out_.append("true", 4), void();
        if (o == Py_False)
            return out_.append("false", 5), void();
        if (PyLong_Check(o))
            return integer(o);
        if (PyFloat_Check(o))
            return real(PyFloat_AS_DOUBLE(o));
        if (PyList_Check(o) || PyTuple_Check(o))
            return sequence(o, level);
        if (PyDict_Check(o))
            return mapping(o, level);
        raise_type_error("Object of type " + py_type_name(o) + " is not JSON serializable");
    }

    /// A float as json writes it: NaN, Infinity, -Infinity, else repr().
    void real(double d) {
        if (std::isnan(d))
            out_.append("NaN", 3);
        else if (std::isinf(d))
            d > 0 ? out_.append("Infinity", 8) : out_.append("-Infinity", 9);
        else
            append_float_repr(out_, d);
    }

    /// int.__repr__, also for subclasses of int.
    void integer(PyObject *o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            char buf[24];
            out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
            return;
        }
        PyErr_Clear();
        nb::object t = nb::steal(check(PyLong_Type.tp_repr(o)));
        Py_ssize_t n;
        const char *p = PyUnicode_AsUTF8AndSize(t.ptr(), &n);
        if (!p)
            raise_current();
        out_.append(p, (size_t) n);
    }

    void hex4(unsigned v) {
        static const char digits[] = "0123456789abcdef";
        char b[6] = {'\\',
                     'u',
                     digits[(v >> 12) & 15],
                     digits[(v >> 8) & 15],
                     digits[(v >> 4) & 15],
                     digits[v & 15]};
        out_.append(b, 6);
    }

    /// A string with json's ASCII escapes (ensure_ascii).
    void text(PyObject *o) {
        out_ += '"';
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        if (PyUnicode_IS_ASCII(o)) {
            // Runs of printable characters other than '"' and '\\' are copied whole.
            const char *p = (const char *) PyUnicode_DATA(o);
            Py_ssize_t start = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                char c = p[i];
                if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\')
                    continue;
                out_.append(p + start, (size_t) (i - start));
                escape((unsigned char) c);
                start = i + 1;
            }
            out_.append(p + start, (size_t) (n - start));
            out_ += '"';
            return;
        }
        int kind = PyUnicode_KIND(o);
        const void *data = PyUnicode_DATA(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\')
                out_ += (char) c;
            else
                escape(c);
        }
        out_ += '"';
    }

    /// The escape of one character that json does not write as it is.
    void escape(Py_UCS4 c) {
        switch (c) {
        case '"':
            out_.append("\\\"", 2);
            return;
        case '\\':
            out_.append("\\\\", 2);
            return;
        case '\n':
            out_.append("\\n", 2);
            return;
        case '\r':
            out_.append("\\r", 2);
            return;
        case '\t':
            out_.append("\\t", 2);
            return;
        case '\b':
            out_.append("\\b", 2);
            return;
        case '\f':
            out_.append("\\f", 2);
            return;
        default:
            break;
        }
        if (c >= 0x10000) {
            Py_UCS4 v = c - 0x10000;
            hex4(0xd800 | ((v >> 10) & 0x3ff));
            hex4(0xdc00 | (v & 0x3ff));
        } else
            hex4(c);
    }

public:
    void newline(int level) {
        out_ += '\n';
        out_.append((size_t) (indent_ * level), ' ');
    }

private:
    void enter(PyObject *o) {
        for (PyObject *p : open_)
            if (p == o)
                raise_value_error("Circular reference detected");
        if (open_.size() >= 900) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while encoding a JSON object");
            raise_current();
        }
        open_.push_back(o);
    }

    // Items are held by strong references while they are written: the list or tuple subclass
    // of an item may run its own `__iter__`, which can change the container around it.
    void sequence(PyObject *o, int level) {
        nb::object items = nb::steal(check(PySequence_Fast(o, "not a sequence")));
        if (PySequence_Fast_GET_SIZE(items.ptr()) == 0)
            return out_.append("[]", 2), void();
        enter(o);
        out_ += '[';
        bool first = true;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
            if (!first)
                out_ += ',';
            first = false;
            newline(level + 1);
            value(item.ptr(), level + 1);
        }
        if (!first)
            newline(level);
        out_ += ']';
        open_.pop_back();
    }

public:
    /// A member name as json writes a dictionary key (keys that are not text quoted).
    void key(PyObject *k) {
        if (PyUnicode_Check(k))
            return text(k);
        out_ += '"';
        if (PyFloat_Check(k))
            real(PyFloat_AS_DOUBLE(k));
        else if (k == Py_True)
            out_.append("true", 4);
        else if (k == Py_False)
            out_.append("false", 5);
        else if (k == Py_None)
            out_.append("null", 4);
        else if (PyLong_Check(k))
            integer(k);
        else
            raise_type_error("keys must be str, int, float, bool or None, not " + py_type_name(k));
        out_ += '"';
    }

private:
    void mapping(PyObject *o, int level) {
        if (PyDict_GET_SIZE(o) == 0)
            return out_.append("{}", 2), void();
        enter(o);
        out_ += '{';
        // The pairs are copied first (running no code): a value written below may change the dict.
        std::vector<std::pair<nb::object, nb::object>> entries;
        entries.reserve((size_t) PyDict_GET_SIZE(o));
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v))
            entries.emplace_back(nb::borrow(k), nb::borrow(v));
        bool first = true;
        for (auto &[key_object, item] : entries) {
            if (!first)
                out_ += ',';
            first = false;
            newline(level + 1);
            key(key_object.ptr());
            out_.append(": ", 2);
            value(item.ptr(), level + 1);
        }
        newline(level);
        out_ += '}';
        open_.pop_back();
    }

    std::string &out_;
    int indent_;
    std::vector<PyObject *> open_;
};

/// Appends `json.dumps(value, indent=indent)` to `out`: ASCII only, NaN and the infinities as
/// bare tokens, floats by repr(), keys and items in their order. Raises json's TypeError for
/// a value it cannot encode and ValueError for a circular reference; `out` then holds part of
/// the text.
inline void append_json(std::string &out, nb::handle value, int indent = 2) {
    JsonWriter(out, indent).value(value.ptr(), 0);
}

}  // namespace lumenor::kit
