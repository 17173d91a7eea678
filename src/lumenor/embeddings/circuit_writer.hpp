// Appends gates to a core circuit (UnifiedCircuit) through its own `add_gate`, as the feature
// maps and encodings of this package do: the gate kind by position, `targets` (a new list)
// and, for rotations, `parameters` (a new dictionary holding only "angle") by keyword.
#pragma once

#include "lumenor/kit/kit.hpp"

#include <string>

namespace lumenor::embeddings {

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

/// `UnifiedCircuit` and `GateType` of the package `lumenor.core`, imported at load.
struct CoreModel {
    nb::handle circuit_cls;
    nb::handle gate_type;

    void load() {
        circuit_cls = kit::import_cached("lumenor.core", "UnifiedCircuit");
        gate_type = kit::import_cached("lumenor.core", "GateType");
    }

    /// A member of GateType, read at call time.
    nb::object kind(const char *name) const {
        return nb::steal(kit::check(PyObject_GetAttrString(gate_type.ptr(), name)));
    }

    /// `UnifiedCircuit(n_qubits=n)`.
    nb::object new_circuit(nb::handle n) const { return circuit_cls("n_qubits"_a = n); }
};

/// The writer of one circuit: holds its bound `add_gate`.
class GateWriter {
public:
    explicit GateWriter(nb::handle circuit) : add_(LUMENOR_GET(circuit, "add_gate")) {
        static PyObject *targets_only = kit::check(Py_BuildValue("(s)", "targets"));
        static PyObject *targets_params =
            kit::check(Py_BuildValue("(ss)", "targets", "parameters"));
        targets_only_ = targets_only;
        targets_params_ = targets_params;
    }

    /// `add_gate(kind, targets=[q])`.
    void one(nb::handle kind, nb::handle q) {
        nb::object targets = list_of(q);
        PyObject *args[] = {kind.ptr(), targets.ptr()};
        call(args, targets_only_);
    }
    /// `add_gate(kind, targets=[a, b])`.
    void two(nb::handle kind, nb::handle a, nb::handle b) {
        nb::object targets = list_of(a, b);
        PyObject *args[] = {kind.ptr(), targets.ptr()};
        call(args, targets_only_);
    }
    /// `add_gate(kind, targets=[q], parameters={"angle": angle})`.
    void rotation(nb::handle kind, nb::handle q, nb::handle angle) {
        nb::object targets = list_of(q);
        nb::object params = nb::steal(kit::check(PyDict_New()));
        kit::check(PyDict_SetItem(params.ptr(), LUMENOR_INTERN("angle"), angle.ptr()));
        PyObject *args[] = {kind.ptr(), targets.ptr(), params.ptr()};
        call(args, targets_params_);
    }

private:
    static nb::object list_of(nb::handle a) {
        PyObject *list = kit::check(PyList_New(1));
        PyList_SET_ITEM(list, 0, Py_NewRef(a.ptr()));
        return nb::steal(list);
    }
    static nb::object list_of(nb::handle a, nb::handle b) {
        PyObject *list = kit::check(PyList_New(2));
        PyList_SET_ITEM(list, 0, Py_NewRef(a.ptr()));
        PyList_SET_ITEM(list, 1, Py_NewRef(b.ptr()));
        return nb::steal(list);
    }
    template <size_t N>
    void call(PyObject *(&args)[N], PyObject *kwnames) {
        PyObject *r = PyObject_Vectorcall(add_.ptr(), args, 1, kwnames);
        if (!r)
            kit::raise_current();
        Py_DECREF(r);
    }

    nb::object add_;
    PyObject *targets_only_;
    PyObject *targets_params_;
};

/// `data[i]`.
inline nb::object item(nb::handle data, nb::handle index) {
    return nb::steal(kit::check(PyObject_GetItem(data.ptr(), index.ptr())));
}

}  // namespace lumenor::embeddings
