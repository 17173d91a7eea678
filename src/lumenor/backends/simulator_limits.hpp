// What a run may ask of this machine. A state-vector simulator handed a register whose state
// it cannot allocate, or more shots than its sample arrays can hold, ends the process inside
// its own code; the simulator backends therefore refuse such a run with a MemoryError that
// names the qubits, the shots and the memory needed, before they call it:
//
//     limits::Run{"QsimBackend", n_qubits, shots_object,
//                 8,                    // bytes per amplitude, over every copy of the state
//                 160 + 16 * n_qubits,  // bytes per shot, over every array of the sampling path
//                 "complex64"}.require();
//
// `available_memory()` and `bytes_text()` serve the other backends that size what they build
// (the mock backend's outcome tables, state preparations) the same way.
#pragma once

#include "lumenor/domain/memory_budget.hpp"
#include "lumenor/kit/kit.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

namespace lumenor::backends::limits {

// The machine's memory is read where every builder reads it.
using domain::available_memory;
using domain::bytes_text;

/// A Python integer as a double (infinity where it is too big even for that).
inline double count_of(kit::nb::handle value) {
    if (!PyLong_Check(value.ptr()))
        return kit::convert::real(value);
    double d = PyLong_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            kit::raise_current();
        PyErr_Clear();
        kit::nb::object zero = kit::nb::int_(0);
        return kit::check(PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT)) ? -INFINITY
                                                                                    : INFINITY;
    }
    return d;
}

/// The memory of one run: `2**n_qubits * state_bytes` for the state and the copies the
/// simulator makes of it, and `shots * shot_bytes` for its sample arrays.
struct Run {
    const char *backend;
    double n_qubits;
    kit::nb::handle shots;   ///< the Python integer asked for; none or null for no sampling
    double state_bytes = 0;  ///< per amplitude, summed over every copy of the state
    double shot_bytes = 0;   ///< per shot, summed over every array of the sampling path
    const char *amplitude = "complex128";

    /// MemoryError when the run cannot be allocated here; nothing otherwise.
    void require() const {
        const double count = shots.is_valid() && !shots.is_none() ? count_of(shots) : 0;
        const double state = n_qubits > 2000 ? INFINITY : std::ldexp(state_bytes, (int) n_qubits);
        const double samples = count > 0 ? count * shot_bytes : 0;
        if (state + samples < 0x1p26)
            return;  // any machine that runs the interpreter has that much
        const double avail = available_memory();
        if (state + samples <= avail && state + samples < 0x1p62)
            return;
        const std::string n = std::to_string((long long) n_qubits);
        const std::string qubits = n + (n_qubits == 1 ? " qubit" : " qubits");
        const std::string have = ", and " + bytes_text(avail) + " of memory are available";
        if (state > avail || state >= 0x1p62)
            kit::raise(PyExc_MemoryError, std::string(backend) + " cannot simulate " + qubits +
                                              ": a state of 2**" + n + " " + amplitude +
                                              " amplitudes, with the copies the simulator " +
                                              "makes of it, needs " + bytes_text(state) + have);
        kit::raise(PyExc_MemoryError, std::string(backend) + " cannot take " + kit::str(shots) +
                                          " shots of " + qubits +
                                          ": the state and the samples need " +
                                          bytes_text(state + samples) + have);
    }
};

/// The cores this process may run on (at least 1).
inline int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    return (int) std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace lumenor::backends::limits
