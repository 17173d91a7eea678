// The gate kinds of the core circuit model (`GateType` of lumenor.core.unified_circuit) for C++.
//
// The Python enumeration is made by the model module; modules that handle its gates map its
// members to GateKind once at load (by member name) and switch on GateKind afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace lumenor::core {

/// The canonical members of the core `GateType`, in declaration order.
enum class GateKind : std::uint8_t {
    H,
    X,
    Y,
    Z,
    S,
    T,
    SX,
    RX,
    RY,
    RZ,
    CNOT,
    CZ,
    SWAP,
    TOFFOLI,
    CCX,
    GPI,
    GPI2,
    MS,
};

struct GateKindInfo {
    GateKind kind;
    std::string_view name;   ///< member name, e.g. "CNOT"
    std::string_view value;  ///< member value, e.g. "cnot"
    std::size_t num_qubits;  ///< qubits a gate of this kind acts on, controls included
};

inline constexpr std::array<GateKindInfo, 18> gate_kinds{{
    {GateKind::H, "H", "h", 1},
    {GateKind::X, "X", "x", 1},
    {GateKind::Y, "Y", "y", 1},
    {GateKind::Z, "Z", "z", 1},
    {GateKind::S, "S", "s", 1},
    {GateKind::T, "T", "t", 1},
    {GateKind::SX, "SX", "sx", 1},
    {GateKind::RX, "RX", "rx", 1},
    {GateKind::RY, "RY", "ry", 1},
    {GateKind::RZ, "RZ", "rz", 1},
    {GateKind::CNOT, "CNOT", "cnot", 2},
    {GateKind::CZ, "CZ", "cz", 2},
    {GateKind::SWAP, "SWAP", "swap", 2},
    {GateKind::TOFFOLI, "TOFFOLI", "toffoli", 3},
    {GateKind::CCX, "CCX", "ccx", 3},
    {GateKind::GPI, "GPI", "gpi", 1},
    {GateKind::GPI2, "GPI2", "gpi2", 1},
    {GateKind::MS, "MS", "ms", 2},
}};

/// Second names of members: the same member object as the kind they name.
inline constexpr std::array<std::pair<std::string_view, GateKind>, 4> gate_kind_aliases{{
    {"HADAMARD", GateKind::H},
    {"PAULI_X", GateKind::X},
    {"PAULI_Y", GateKind::Y},
    {"PAULI_Z", GateKind::Z},
}};

constexpr const GateKindInfo &info(GateKind kind) {
    return gate_kinds[static_cast<std::size_t>(kind)];
}

/// The kind with this member name (aliases included), if any.
constexpr std::optional<GateKind> gate_kind_named(std::string_view name) {
    for (const auto &k : gate_kinds)
        if (k.name == name)
            return k.kind;
    for (const auto &[alias, kind] : gate_kind_aliases)
        if (alias == name)
            return kind;
    return std::nullopt;
}

namespace detail {
constexpr bool gate_kinds_in_order() {
    for (std::size_t i = 0; i < gate_kinds.size(); ++i)
        if (static_cast<std::size_t>(gate_kinds[i].kind) != i)
            return false;
    return true;
}
}  // namespace detail
static_assert(detail::gate_kinds_in_order(), "gate_kinds must follow the GateKind order");
static_assert(gate_kinds.size() == static_cast<std::size_t>(GateKind::MS) + 1);

}  // namespace lumenor::core
