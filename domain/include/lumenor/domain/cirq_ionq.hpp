// Cirq circuits in the form that cirq-ionq's serializer accepts.
#pragma once

#include "lumenor/kit/python.hpp"

namespace lumenor::domain {

namespace kit = lumenor::kit;
using namespace lumenor::kit;

namespace detail {

/// Whether cirq-ionq serializes `op` as it stands: its rotations, H, CNOT, SWAP, the IonQ native
/// gates and measurements. CZ, Toffoli and controlled operations are not among them.
inline bool cirq_ionq_serializes(nb::handle cirq, nb::handle native_gates, nb::handle op) {
    nb::object gate = op.attr("gate");
    if (gate.is_none())
        return false;
    static const char *families[] = {"XPowGate",  "YPowGate",  "ZPowGate",       "XXPowGate",
                                     "YYPowGate", "ZZPowGate", "MeasurementGate"};
    for (const char *name : families)
        if (check(PyObject_IsInstance(gate.ptr(), cirq.attr(name).ptr())))
            return true;
    for (const char *name : {"H", "CNOT", "SWAP"})
        if (check(PyObject_RichCompareBool(gate.ptr(), cirq.attr(name).ptr(), Py_EQ)))
            return true;
    return check(PyObject_IsInstance(gate.ptr(), native_gates.ptr())) == 1;
}

}  // namespace detail

/// `circuit` itself when cirq-ionq can serialize every operation; otherwise a new circuit in
/// which the others are decomposed (CZ as H·CNOT·H on its second qubit, its other powers through
/// ZZ, Toffoli and controlled gates by Cirq's own decompositions) and the global phases of the
/// decompositions dropped,
/// since the IonQ API has no way to state them and they change no measurement.
inline nb::object cirq_ionq_ready(nb::handle circuit) {
    nb::object cirq = nb::module_::import_("cirq");
    nb::object ionq = nb::module_::import_("cirq_ionq");
    nb::object native_gates = nb::make_tuple(ionq.attr("GPIGate"), ionq.attr("GPI2Gate"),
                                             ionq.attr("MSGate"), ionq.attr("ZZGate"));
    bool ready = true;
    for (nb::handle op : circuit.attr("all_operations")())
        if (!detail::cirq_ionq_serializes(cirq, native_gates, op)) {
            ready = false;
            break;
        }
    if (ready)
        return nb::borrow(circuit);

    // Powers of CZ are kept through the decomposition (Cirq has none for them) and rewritten
    // afterwards: CZ as H·CNOT·H, CZ^t as Z^{t/2} on both qubits and ZZ^{-t/2}, which is exact.
    nb::object global_phase = cirq.attr("GlobalPhaseGate");
    nb::object cz = cirq.attr("CZ");
    nb::object cz_power = cirq.attr("CZPowGate");
    auto is_cz = [cz_power](nb::handle op) {
        return check(PyObject_IsInstance(op.attr("gate").ptr(), cz_power.ptr())) == 1;
    };
    auto is_phase = [global_phase](nb::handle op) {
        return check(PyObject_IsInstance(op.attr("gate").ptr(), global_phase.ptr())) == 1;
    };
    nb::object keep = nb::cpp_function([=](nb::handle op) {
        return detail::cirq_ionq_serializes(cirq, native_gates, op) || is_cz(op) || is_phase(op);
    });
    nb::list kept;
    for (nb::handle op : cirq.attr("decompose")(circuit, "keep"_a = keep)) {
        if (is_phase(op))
            continue;
        if (is_cz(op)) {
            nb::object qubits = op.attr("qubits");
            nb::object a = qubits[0], b = qubits[1];
            nb::object gate = op.attr("gate");
            if (check(PyObject_RichCompareBool(gate.ptr(), cz.ptr(), Py_EQ)) == 1) {
                kept.append(cirq.attr("H")(b));
                kept.append(cirq.attr("CNOT")(a, b));
                kept.append(cirq.attr("H")(b));
            } else {
                nb::object half = gate.attr("exponent") / nb::float_(2.0);
                nb::object z = cirq.attr("ZPowGate")("exponent"_a = half);
                kept.append(z(a));
                kept.append(z(b));
                kept.append(cirq.attr("ZZPowGate")("exponent"_a = -half)(a, b));
            }
        } else {
            kept.append(op);
        }
    }
    return cirq.attr("Circuit")(kept);
}

/// Whether a cirq-ionq job has reached a final state, as its last refresh saw it (no request).
inline bool cirq_ionq_job_ended(nb::handle job) {
    nb::object record = nb::steal(PyObject_GetAttrString(job.ptr(), "_job"));
    if (!record.is_valid() || !PyDict_Check(record.ptr())) {
        PyErr_Clear();
        return false;
    }
    PyObject *status =
        PyDict_GetItemString(record.ptr(), "status");  // borrowed, the record holds it
    if (!status || !PyUnicode_Check(status))
        return false;
    std::string text = kit::utf8_text(status);
    return text == "completed" || text == "failed" || text == "canceled" || text == "deleted";
}

}  // namespace lumenor::domain
