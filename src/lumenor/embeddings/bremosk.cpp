// Angle encoding: feature i becomes the angle of one rotation on qubit i, all about one axis.
#include "circuit_writer.hpp"
#include "lumenor/domain/memory_budget.hpp"

#include <string>

namespace lumenor::embeddings {

namespace domain = lumenor::domain;

using namespace lumenor::kit::literals;

// Turns a vector into one rotation gate per element, in order, on a circuit with as many qubits as
// elements. The constructor checks and stores the axis; `encode` reads it back from the instance,
// picks the gate kind and appends through a GateWriter. The module fills `core` at load, before a
// circuit can be made, and `angle_encode` takes the same path through a temporary encoder.
CoreModel core;

// The comparison is exact, so a lower-case "x" is refused as well.
void check_rotation(const std::string &rotation) {
    if (rotation != "X" && rotation != "Y" && rotation != "Z")
        kit::raise_value_error("Rotation must be X, Y, or Z, got " + rotation);
}

/// What one rotation gate of the core model holds: the Gate, its targets list, its parameter
/// dictionary, the list slot and the qubit index.
constexpr double bytes_per_gate = 512;

nb::object encode(nb::handle self, nb::handle data) {
    Py_ssize_t n = kit::py_len(data);
    // Comes before the circuit is created. The count is widened to double before multiplying, so
    // it cannot overflow an integer; 1,000,000 values ask for 512,000,000 bytes.
    domain::require_memory((double) n * bytes_per_gate, "an angle encoding of " +
                                                            std::to_string(n) +
                                                            " values into as many gates");
    nb::object circuit = core.new_circuit(nb::int_(n));
    nb::dict gate_map;
    gate_map["X"] = core.kind("RX");
    gate_map["Y"] = core.kind("RY");
    gate_map["Z"] = core.kind("RZ");
    nb::object rotation = LUMENOR_GET(self, "rotation");
    // The attribute may have been reassigned since construction; a value outside the three keys
    // fails in this lookup, before a gate is added.
    nb::object gate_type = nb::steal(kit::check(PyObject_GetItem(gate_map.ptr(), rotation.ptr())));
    GateWriter w(circuit);
    Py_ssize_t q = 0;
    kit::SignalCheck signals(1u << 12);
    for (nb::handle value : data) {
        w.rotation(gate_type, nb::int_(q++), value);
        signals.step();
    }
    return circuit;
}

}  // namespace lumenor::embeddings

using namespace lumenor::embeddings;

LUMENOR_MODULE(m) {
    m.doc() = "Angle encoding of feature vectors: AngleEncoding and angle_encode.";
    kit::import_cached("numpy");
    core.load();

    nb::object cls =
        kit::ClassBuilder(m, "AngleEncoding")
            .doc(
                "Angle Encoding (also called Basis Rotation Encoding).\n\n"
                "Feature x_i becomes the angle of one rotation R about the chosen axis on qubit "
                "i:\n\n"
                "    |ψ(x)⟩ = ⊗_i R_i(x_i)|0⟩,   R one of RX, RY, RZ (rotation \"X\", \"Y\" or "
                "\"Z\").\n\n"
                "The values are used as angles in radians as they are: no scaling, no Hadamard or\n"
                "entangling layer.")
            .def("__init__",
                 [](nb::handle self, kit::Str<"rotation", "Y"_fs> rotation) {
                     check_rotation(rotation.value());
                     LUMENOR_SET(self, "rotation", rotation.object);
                 })
            .def(
                "encode", [](nb::handle self, kit::Any<"data"> data) { return encode(self, data); },
                kit::plain, "A circuit of len(data) qubits with one rotation per value, in order.")
            .finish();

    // The released reference is never given back, so the bare handle captured below stays valid.
    nb::handle cls_h = cls.release();
    kit::def(
        m, "angle_encode",
        [cls_h](kit::Any<"data"> data, kit::Str<"rotation", "Y"_fs> rotation) {
            // Goes through the constructor, so the axis gets the same check.
            nb::object encoder = nb::handle(cls_h)("rotation"_a = rotation.object);
            return encoder.attr("encode")(data.object);
        },
        kit::plain, "AngleEncoding(rotation).encode(data) in one call.");
}
