// Gates in packed form, for appending many gates to a core circuit (UnifiedCircuit) in one call.
//
// A writer fills an array of `PackedGate` and hands its bytes to the model's
// `lumenor.core.unified_circuit._append_packed(circuit, data)`, which checks every record as
// `add_gate` checks a gate (kind, qubits in the register and distinct), then appends them all,
// or none when a record is refused. Each becomes a Gate (a new targets list, a GateParameters
// {"angle": value} when the record carries an angle) when the circuit's gates are first read;
// until then the circuit keeps the records as they came.
#pragma once

#include "lumenor/core/gate_kinds.hpp"

#include <cstdint>

namespace lumenor::domain {

struct PackedGate {
    std::uint8_t kind;       ///< a core::GateKind
    std::uint8_t flags;      ///< packed_angle, or 0
    std::uint16_t reserved;  ///< 0
    std::int32_t qubits[3];  ///< the targets, in order: the first info(kind).num_qubits entries
    double angle;            ///< the "angle" parameter when flags has packed_angle
};

/// The gate carries the parameters {"angle": angle}; without it, it has none.
inline constexpr std::uint8_t packed_angle = 1;

static_assert(sizeof(PackedGate) == 24, "PackedGate is shared between modules as raw bytes");

inline PackedGate packed_gate(core::GateKind kind, std::int32_t a, std::int32_t b = 0, std::int32_t c = 0) {
    return PackedGate{static_cast<std::uint8_t>(kind), 0, 0, {a, b, c}, 0.0};
}

inline PackedGate packed_rotation(core::GateKind kind, std::int32_t q, double angle) {
    return PackedGate{static_cast<std::uint8_t>(kind), packed_angle, 0, {q, 0, 0}, angle};
}

} // namespace lumenor::domain
