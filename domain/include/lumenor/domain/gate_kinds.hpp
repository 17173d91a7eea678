// The core circuit model's gate kinds (core::GateKind) as the table of its Python `GateType`:
// the model module creates the enumeration from it, the modules that handle core gates attach.
#pragma once

#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/kit/enums.hpp"
#include "lumenor/kit/python.hpp"

#include <optional>

namespace lumenor::domain {

namespace kit = lumenor::kit;
using namespace lumenor::kit;

/// Every member in declaration order, then the aliases (HADAMARD, PAULI_X, ...) as Enum aliases.
inline constexpr auto core_gate_kinds = [] {
    EnumTable<core::gate_kinds.size() + core::gate_kind_aliases.size()> table{};
    std::size_t i = 0;
    for (const auto &k : core::gate_kinds)
        table.entries[i++] = {k.name, k.value};
    for (const auto &[alias, kind] : core::gate_kind_aliases)
        table.entries[i++] = {alias, core::info(kind).value};
    return table;
}();
static_assert(core_gate_kinds.names_unique());

using PyGateKind = StrEnum<core::GateKind, core_gate_kinds>;

/// Binds the table to `lumenor.core.unified_circuit.GateType`, for modules other than the model.
inline void attach_core_gate_kinds() {
    PyGateKind::attach(import_cached("lumenor.core.unified_circuit", "GateType"));
}

/// The member object of a kind.
inline nb::handle gate_kind_member(core::GateKind k) { return PyGateKind::py(k); }

/// The kind of a core `GateType` member; none for anything else.
inline std::optional<core::GateKind> gate_kind_of(nb::handle gate_type) {
    return PyGateKind::from_py(gate_type);
}

}  // namespace lumenor::domain
