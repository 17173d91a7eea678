// Float objects for the angles of gates made from records in one go, shared by the gates whose
// angles have the same bits: a float is immutable, so equal angles may be one object (a
// feature map or a Fourier transform repeats its angles). Both circuit models make their
// records into gates with it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "lumenor/kit/python.hpp"

namespace lumenor::domain {

/// Float objects of one bulk call, shared by the gates whose angles have the same bits: a
/// float is immutable, so equal angles may be one object (a feature map repeats its angles).
class AngleFloats {
public:
    AngleFloats() = default;
    AngleFloats(const AngleFloats &) = delete;
    AngleFloats &operator=(const AngleFloats &) = delete;
    ~AngleFloats() {
        for (Slot &s : slots_)
            Py_XDECREF(s.value);
    }
    /// A new reference to a float of `angle`.
    PyObject *get(double angle) {
        uint64_t bits;
        std::memcpy(&bits, &angle, sizeof bits);
        Slot &s = slots_[((bits ^ (bits >> 31)) * 0x9E3779B97F4A7C15ull) >> (64 - log2_slots)];
        if (s.value && s.bits == bits)
            return Py_NewRef(s.value);
        PyObject *f = lumenor::kit::check(PyFloat_FromDouble(angle));
        Py_XSETREF(s.value, Py_NewRef(f));
        s.bits = bits;
        return f;
    }

private:
    static constexpr int log2_slots = 6;
    struct Slot {
        uint64_t bits = 0;
        PyObject *value = nullptr;
    };
    Slot slots_[1 << log2_slots];
};

}  // namespace lumenor::domain
