// Reading the elements of an exact numpy array of a few native numeric types straight from
// the array object, for cache keys that hash or format small parameter vectors on every call.
// The array object's layout is numpy's stable ABI; it is checked once against numpy itself
// (`ArrayView::supported()`), and everything else goes through numpy.
#pragma once

#include "lumenor/kit/python.hpp"

#include <cstdint>
#include <cstring>

namespace lumenor::ml {

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nanobind::literals;

enum class Elem { f8, f4, i8, i4, other };

namespace detail {

/// The leading fields of numpy's array object and dtype (numpy's ABI, unchanged since 1.x).
struct NpArray {
    PyObject_HEAD char *data;
    int nd;
    Py_ssize_t *dimensions;
    Py_ssize_t *strides;
    PyObject *base;
    PyObject *descr;
};
struct NpDescr {
    PyObject_HEAD PyTypeObject *typeobj;
    char kind;
    char type;
    char byteorder;
    char former_flags;
    int type_num;
};

inline Elem elem_of_num(int num) {
    switch (num) {
    case 12:
        return Elem::f8;  // NPY_DOUBLE
    case 11:
        return Elem::f4;  // NPY_FLOAT
    case 5:
        return Elem::i4;  // NPY_INT
    case 7:
        return sizeof(long) == 8 ? Elem::i8 : Elem::other;  // NPY_LONG
    case 9:
        return Elem::i8;  // NPY_LONGLONG
    default:
        return Elem::other;
    }
}

}  // namespace detail

/// An exact `numpy.ndarray` of float64, float32, int64 or int32 in native byte order.
class ArrayView {
public:
    /// A view of `obj`, or `ok() == false` when numpy must handle it.
    explicit ArrayView(nb::handle obj) {
        if (!supported() || Py_TYPE(obj.ptr()) != ndarray_type())
            return;
        auto *a = (detail::NpArray *) obj.ptr();
        auto *d = (detail::NpDescr *) a->descr;
        if (!d || (d->byteorder != '=' && d->byteorder != '|') || a->nd > 64)
            return;
        elem_ = detail::elem_of_num(d->type_num);
        array_ = a;
    }

    bool ok() const { return array_ && elem_ != Elem::other; }
    Elem elem() const { return elem_; }
    int ndim() const { return array_->nd; }
    Py_ssize_t dim(int i) const { return array_->dimensions[i]; }

    Py_ssize_t count() const {
        Py_ssize_t n = 1;
        for (int i = 0; i < array_->nd; ++i)
            n *= array_->dimensions[i];
        return n;
    }

    /// Calls f(pointer to element) for every element in row-major order.
    template <typename F>
    void each(F &&f) const {
        const char *base = array_->data;
        int nd = array_->nd;
        if (nd == 0) {
            f(base);
            return;
        }
        if (count() == 0)
            return;
        if (nd == 1) {
            const Py_ssize_t n = array_->dimensions[0], stride = array_->strides[0];
            for (Py_ssize_t i = 0; i < n; ++i)
                f(base + i * stride);
            return;
        }
        Py_ssize_t index[64] = {};  // numpy arrays have at most 64 dimensions (checked above)
        for (;;) {
            const char *p = base;
            for (int d = 0; d < nd; ++d)
                p += index[d] * array_->strides[d];
            f(p);
            int d = nd - 1;
            while (d >= 0 && ++index[d] == array_->dimensions[d]) {
                index[d] = 0;
                --d;
            }
            if (d < 0)
                return;
        }
    }

    /// Element `p` (from `each`) as a double.
    double as_double(const char *p) const {
        switch (elem_) {
        case Elem::f8:
            return load<double>(p);
        case Elem::f4:
            return load<float>(p);
        case Elem::i8:
            return (double) load<int64_t>(p);
        case Elem::i4:
            return (double) load<int32_t>(p);
        default:
            return 0.0;
        }
    }

    template <typename T>
    static T load(const char *p) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }

    static PyTypeObject *ndarray_type() {
        static PyTypeObject *t = (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr();
        return t;
    }

    /// True once numpy's own description of a few arrays matches what the view reads.
    static bool supported() {
        static int state = -1;
        if (state < 0) {
            state = 0;
            try {
                state = check_layout() ? 1 : 0;
            } catch (nb::python_error &) {
                state = 0;
            }
        }
        return state == 1;
    }

private:
    static bool check_layout() {
        nb::handle np = kit::import_cached("numpy");
        struct Case {
            const char *dtype;
            Elem elem;
        };
        for (Case c : {Case{"float64", Elem::f8}, Case{"float32", Elem::f4},
                       Case{"int64", Elem::i8}, Case{"int32", Elem::i4}}) {
            nb::object a =
                np.attr("arange")(6, "dtype"_a = c.dtype).attr("reshape")(2, 3).attr("T");
            auto *raw = (detail::NpArray *) a.ptr();
            auto *d = (detail::NpDescr *) raw->descr;
            nb::object iface = a.attr("__array_interface__");
            uintptr_t data = nb::cast<uintptr_t>(iface["data"][0]);
            nb::object strides = a.attr("strides");
            if ((uintptr_t) raw->data != data || raw->nd != 2 || raw->dimensions[0] != 3 ||
                raw->dimensions[1] != 2 || raw->strides[0] != nb::cast<Py_ssize_t>(strides[0]) ||
                raw->strides[1] != nb::cast<Py_ssize_t>(strides[1]))
                return false;
            int num = nb::cast<int>(a.attr("dtype").attr("num"));
            if (d->type_num != num || detail::elem_of_num(num) != c.elem || d->byteorder != '=')
                return false;
        }
        return true;
    }

    detail::NpArray *array_ = nullptr;
    Elem elem_ = Elem::other;
};

}  // namespace lumenor::ml
