// What the IonQ backends over cirq-ionq and qiskit-ionq share: capabilities by target, the
// SDK's version, the information dictionary and the cost per gate and shot.
#pragma once

#include "interface_types.hpp"
#include "lumenor/kit/kit.hpp"

#include <initializer_list>

namespace lumenor::backends::ionq_sdk {

namespace nb = kit::nb;

inline bool contains(nb::handle text, const char *part) {
    return kit::check(PySequence_Contains(text.ptr(), nb::str(part).ptr())) == 1;
}

/// Qubits and kind by target name: "simulator" 29, "aria" 25, "forte" 32, other QPUs 11.
inline nb::object capabilities(nb::handle target, std::initializer_list<GateType> supported) {
    using namespace nb::literals;
    int64_t max_qubits = 11;
    BackendType type = BackendType::QPU;
    if (contains(target, "simulator")) {
        max_qubits = 29;
        type = BackendType::SIMULATOR;
    } else if (contains(target, "aria")) {
        max_qubits = 25;
    } else if (contains(target, "forte")) {
        max_qubits = 32;
    }
    nb::list gates;
    for (GateType k : supported)
        gates.append(PyGateType::py(k));
    nb::list native;
    for (GateType k : {GateType::RX, GateType::RY, GateType::RZ, GateType::CNOT})
        native.append(PyGateType::py(k));
    return kit::import_cached("lumenor.backends.korvain", "BackendCapabilities")(
        "max_qubits"_a = max_qubits, "supported_gates"_a = gates,
        "backend_type"_a = PyBackendType::py(type), "supports_mid_circuit_measurement"_a = false,
        "supports_reset"_a = false, "max_shots"_a = 10000, "native_gate_set"_a = native,
        "connectivity"_a = nb::none());
}

inline nb::object backend_type(nb::handle target) {
    return nb::borrow(PyBackendType::py(contains(target, "simulator") ? BackendType::SIMULATOR
                                                                      : BackendType::QPU));
}

/// `module.__version__`, or "unknown" with a warning "Could not determine {label} version: ...".
inline nb::object sdk_version(const char *module, const char *label) {
    try {
        nb::object version = nb::module_::import_(module).attr("__version__");
        if (!version.is_none() && !PyUnicode_Check(version.ptr()))
            kit::raise_type_error(std::string(module) + ".__version__ is " +
                                  kit::py_type_name(version) + ", expected str");
        return version;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError))
            throw;
        kit::logger().warning("Could not determine {} version: {}", label, kit::exception_text(e));
    }
    return nb::str("unknown");
}

inline nb::object backend_info(nb::handle self, const char *sdk) {
    nb::dict info;
    info["provider"] = "IonQ";
    info["sdk"] = sdk;
    info["target"] = self.attr("target");
    info["version"] = self.attr("_get_version")();
    info["backend_type"] = self.attr("_get_backend_type")().attr("value");
    return info;
}

/// 1e-5 USD per gate and shot on hardware, measurements free; the simulator costs nothing.
inline double gate_shot_cost(nb::handle target, nb::handle circuit, nb::handle shots) {
    if (contains(target, "simulator"))
        return 0.0;
    int64_t gates = 0;
    nb::handle measure = PyGateType::py(GateType::MEASURE);
    for (nb::handle gate : circuit.attr("gates"))
        if (kit::check(PyObject_RichCompareBool(gate.attr("gate_type").ptr(), measure.ptr(), Py_EQ)) != 1)
            ++gates;
    nb::object product = nb::steal(kit::check(PyNumber_Multiply(nb::int_(gates).ptr(), shots.ptr())));
    double n = PyLong_AsDouble(product.ptr());
    if (n == -1.0 && PyErr_Occurred())
        kit::raise_current();
    return n * 1e-5;
}

} // namespace lumenor::backends::ionq_sdk
