// Python's text form of floats, written by C++ into any text buffer.
#pragma once

#include <charconv>
#include <cmath>
#include <cstring>

namespace lumenor::kit {

/// Appends `repr(float(v))` to `out` (anything with `append(const char *, size_t)`): the
/// shortest digits that read back as `v` (a float's own shortest digits for a float), in the
/// interpreter's layout: fixed point for decimal exponents -4 to 15, else d.ddde+XX; "nan",
/// "inf", "-inf".
template <typename Out, typename T>
void append_float_repr(Out &out, T v) {
    if (std::isnan(v)) {
        out.append("nan", 3);
        return;
    }
    if (std::isinf(v)) {
        if (v < 0)
            out.append("-inf", 4);
        else
            out.append("inf", 3);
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

}  // namespace lumenor::kit
