// Multi-controlled Z, X and phase on core circuits, without ancilla qubits. One source,
// multi_controlled.cpp, is compiled into each template module that offers them
// (lumenor.templates.pimsorel and lumenor.templates.tovrane).
#pragma once

#include "gate_writer.hpp"

#include <vector>

namespace lumenor::templates {

/// Appends diag(1, …, 1, e^{iφ}) over `qubits` (exact up to a global phase), without ancillas,
/// from RZ, CNOT and CCX gates: the shorter of a Gray-code phase network (one RZ per non-empty
/// subset of the k qubits) and a quadratic recursion of controlled phases whose multi-controlled
/// X gates borrow the idle qubits. One qubit gets RZ(φ) alone.
void multi_controlled_phase(Writer &w, const std::vector<nb::handle> &qubits, double phi);

/// Multi-controlled Z over `qubits` (an exact list; its last element is the target).
void multi_controlled_z(Writer &w, nb::handle qubits);

/// X on `target` controlled by `controls` (an exact list).
void multi_controlled_x(Writer &w, nb::handle controls, nb::handle target);

/// Multi-controlled Z over the qubits 0, 1, …, n − 1 of the writer's circuit.
void multi_controlled_z_all(Writer &w, int64_t n);

/// Defines `_apply_multi_controlled_z` and `_apply_multi_controlled_x` in module `m`.
void define_multi_controlled(nb::handle m);

}  // namespace lumenor::templates
