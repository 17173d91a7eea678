// The backend interface's enumerations (lumenor.backends.korvain) as C++ tables: korvain
// creates the Python classes, other modules attach to them through the interpreter.
#pragma once

#include "lumenor/kit/enums.hpp"

#include <cstdint>

namespace lumenor::backends {

namespace kit = lumenor::kit;

enum class GateType : uint8_t {
    HADAMARD,
    PAULI_X,
    PAULI_Y,
    PAULI_Z,
    PHASE,
    S,
    T,
    RX,
    RY,
    RZ,
    CNOT,
    CZ,
    SWAP,
    TOFFOLI,
    MEASURE,
};
inline constexpr auto gate_types = kit::make_enum_table(
    kit::EnumEntry{"HADAMARD", "h"}, kit::EnumEntry{"PAULI_X", "x"}, kit::EnumEntry{"PAULI_Y", "y"},
    kit::EnumEntry{"PAULI_Z", "z"}, kit::EnumEntry{"PHASE", "p"}, kit::EnumEntry{"S", "s"},
    kit::EnumEntry{"T", "t"}, kit::EnumEntry{"RX", "rx"}, kit::EnumEntry{"RY", "ry"},
    kit::EnumEntry{"RZ", "rz"}, kit::EnumEntry{"CNOT", "cnot"}, kit::EnumEntry{"CZ", "cz"},
    kit::EnumEntry{"SWAP", "swap"}, kit::EnumEntry{"TOFFOLI", "toffoli"},
    kit::EnumEntry{"MEASURE", "measure"});
static_assert(gate_types.values_unique() && gate_types.size() == 15);
using PyGateType = kit::StrEnum<GateType, gate_types>;

enum class BackendType : uint8_t { SIMULATOR, NOISY_SIMULATOR, QPU, MOCK };
inline constexpr auto backend_types = kit::make_enum_table(
    kit::EnumEntry{"SIMULATOR", "simulator"}, kit::EnumEntry{"NOISY_SIMULATOR", "noisy_simulator"},
    kit::EnumEntry{"QPU", "qpu"}, kit::EnumEntry{"MOCK", "mock"});
static_assert(backend_types.values_unique());
using PyBackendType = kit::StrEnum<BackendType, backend_types>;

/// Binds the tables to korvain's classes; for modules other than korvain, at load.
inline void attach_interface_types() {
    kit::nb::handle korvain = kit::import_cached("lumenor.backends.korvain");
    PyGateType::attach(korvain.attr("GateType"));
    PyBackendType::attach(korvain.attr("BackendType"));
}

}  // namespace lumenor::backends
