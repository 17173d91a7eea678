// The fields of the core model's `Gate` (lumenor.core.unified_circuit), declared once.
//
// The model's Gate is this struct plus its methods. Modules that handle many gates (the
// circuit passes) read a Gate instance of exactly that type through it, and make new ones,
// without a Python attribute access per field.
#pragma once

#include <nanobind/nanobind.h>

namespace lumenor::domain {

namespace nb = nanobind;

struct CoreGateFields {
    nb::object gate_type;   ///< a core GateType member
    nb::list targets;       ///< ints, control first for controlled kinds
    nb::object controls;    ///< a list of ints; unset until read or given
    nb::object parameters;  ///< a GateParameters; unset until read or given
};

/// The fields of `gate` when it is an initialised instance of exactly `gate_class` (the
/// model's Gate, not a subclass that may override its properties); null otherwise.
inline CoreGateFields *core_gate_fields(PyObject *gate, PyObject *gate_class) {
    if (Py_TYPE(gate) != (PyTypeObject *) gate_class || !nb::inst_ready(gate))
        return nullptr;
    CoreGateFields *f = nb::inst_ptr<CoreGateFields>(gate);
    return f->gate_type.is_valid() && f->targets.is_valid() ? f : nullptr;
}

/// A new instance of the model's Gate holding `fields` (already valid: a member, a list of
/// ints of the kind's arity, a list or unset, a GateParameters or unset).
inline nb::object make_core_gate(PyObject *gate_class, CoreGateFields &&fields) {
    nb::object inst = nb::inst_alloc(gate_class);
    new (nb::inst_ptr<CoreGateFields>(inst)) CoreGateFields(std::move(fields));
    nb::inst_mark_ready(inst);
    return inst;
}

}  // namespace lumenor::domain
