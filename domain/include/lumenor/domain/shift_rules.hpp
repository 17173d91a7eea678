// The parameter-shift rule of a gate parameter, read from the gate object: the core model's
// Gate (its `gate_type`, `controls` and the parameter's key) or a backend-interface gate (its
// `gate_type`; no controls). The rules themselves are in lumenor/core/shift_rules.hpp.
#pragma once

#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/core/shift_rules.hpp"
#include "lumenor/kit/kit.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lumenor::domain {

namespace nb = nanobind;
namespace kit = lumenor::kit;
namespace shift_rules = lumenor::core::shift_rules;

/// The member name of a gate's `gate_type` ("RX", "GPI2", ...): an enumeration member's
/// `name`, or the text itself; empty when it is neither.
inline std::string gate_type_name(nb::handle gate) {
    nb::object type = kit::optional_attr(gate, "gate_type");
    if (!type.is_valid())
        return {};
    if (PyUnicode_Check(type.ptr()))
        return kit::utf8_text(type);
    nb::object name = kit::optional_attr(type, "name");
    if (name.is_valid() && PyUnicode_Check(name.ptr()))
        return kit::utf8_text(name);
    return {};
}

/// True when the gate has controls: a non-empty `controls`.
inline bool gate_is_controlled(nb::handle gate) {
    nb::object controls = kit::optional_attr(gate, "controls");
    if (!controls.is_valid() || controls.is_none())
        return false;
    return kit::truthy(controls);
}

/// The frequencies that a value stored under `key` in the gate's parameters gives the circuit
/// parameter it names: the angle of RX, RY, RZ, PHASE and MS, the phase φ ("phi") of GPI and
/// GPI2, each with or without controls. A ValueError naming the gate and the key for any other
/// gate or key, for which no rule is defined.
inline shift_rules::Spectrum gate_parameter_spectrum(nb::handle gate, nb::handle key) {
    std::string type = gate_type_name(gate);
    std::string k = PyUnicode_Check(key.ptr()) ? kit::utf8_text(key) : kit::repr(key);
    bool controlled = gate_is_controlled(gate);
    std::optional<core::GateKind> kind =
        type == "PHASE" ? std::optional(core::GateKind::RZ) : core::gate_kind_named(type);
    std::optional<shift_rules::Spectrum> spectrum;
    if (kind && (k == "angle" || k == "phi"))
        spectrum = shift_rules::gate_spectrum(*kind,
                                              k == "angle" ? shift_rules::GateParameter::angle
                                                           : shift_rules::GateParameter::phase,
                                              controlled);
    if (!spectrum) {
        if (type.empty()) {
            nb::object t = kit::optional_attr(gate, "gate_type");
            type = kit::repr(t.is_valid() ? t : nb::borrow(gate));
        }
        kit::raise_value_error("No parameter-shift rule for the parameter '" + k + "' of a " +
                               (controlled ? "controlled " : "") + type + " gate");
    }
    return *spectrum;
}

}  // namespace lumenor::domain
