// Basis encoding: a bit vector, or an integer of a given width, as the circuit that prepares
// that computational basis state from |0…0⟩ (an X gate on every qubit whose bit is 1).
#include "circuit_writer.hpp"

#include <string>

namespace lumenor::embeddings {

// Converts the input to an integer array and flips each qubit whose element equals 1. An integer
// is first checked against its width, then written as binary digits and handed to the instance's
// `encode`, so both forms share one path and a subclass's `encode` is honoured. `core` must be
// loaded by the module before a circuit can be made.
CoreModel core;

nb::object encode(nb::handle data) {
    nb::handle np = kit::import_cached("numpy");
    // Conversion to int truncates floats toward zero: 1.7 becomes 1 and gets an X, while 0.9
    // becomes 0 and does not.
    nb::object arr = np.attr("array")(data, "dtype"_a = kit::import_cached("builtins", "int"));
    Py_ssize_t n = kit::py_len(arr);
    nb::object circuit = core.new_circuit(nb::int_(n));
    GateWriter w(circuit);
    nb::object x = core.kind("X");
    nb::object one = nb::int_(1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object index = nb::int_(i);
        nb::object eq =
            nb::steal(kit::check(PyObject_RichCompare(item(arr, index).ptr(), one.ptr(), Py_EQ)));
        if (kit::truthy(eq))
            w.one(x, index);
    }
    return circuit;
}

nb::object encode_integer(nb::handle self, kit::Int<"value"> value_arg,
                          kit::Int<"n_qubits"> n_arg) {
    nb::object value = value_arg.object, n = n_arg.object;
    nb::object zero = nb::int_(0), one = nb::int_(1);
    // Compares Python integers as objects, so values beyond 64 bits stay exact.
    auto less = [](nb::handle a, nb::handle b) {
        return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT)) == 1;
    };
    // value ≥ 2^n, decided exactly: by bit length for n ≥ 0, against 1 for a fraction 2^n.
    bool too_large;
    if (less(n, zero)) {
        // 2^n lies between 0 and 1 here, so any integer from 1 up is too large.
        too_large = !less(value, one);
    } else {
        nb::object bits = value.attr("bit_length")();
        // With n = 3, 7 has 3 bits and fits, while 8 has 4 and does not. `bit_length` ignores the
        // sign, so negative values are left to the next check.
        too_large = !less(value, zero) && less(n, bits);
    }
    if (too_large)
        kit::raise_value_error("Value " + kit::str(value) + " too large for " + kit::str(n) +
                               " qubits");
    // The order of the checks picks the message: for n = -1, value 5 is reported as too large, -5
    // as negative, and 0 reaches the check of `n_qubits`.
    if (less(value, zero))
        kit::raise_value_error("Value " + kit::str(value) +
                               " is negative and has no basis encoding");
    if (less(n, zero))
        kit::raise_value_error("n_qubits must be non-negative, got " + kit::str(n));
    // Zero-padded to n digits: value 5 with n = 4 uses "04b" and gives "0101", which puts X on
    // qubits 1 and 3.
    nb::object spec = nb::str(("0" + kit::str(n) + "b").c_str());
    nb::object text = kit::import_cached("builtins", "format")(value, spec);
    nb::list digits;
    for (char c : nb::cast<std::string>(text))
        digits.append(nb::int_(c - '0'));
    nb::object arr = kit::import_cached("numpy", "array")(digits);
    return self.attr("encode")(arr);
}

}  // namespace lumenor::embeddings

using namespace lumenor::embeddings;

LUMENOR_MODULE(m) {
    m.doc() = "Basis encoding: BasisEncoding, basis_encode and basis_encode_integer.";
    kit::import_cached("numpy");
    core.load();

    nb::object cls =
        kit::ClassBuilder(m, "BasisEncoding")
            .doc("Basis encoding: the bit vector b becomes |b⟩ = X^{b_0} ⊗ X^{b_1} ⊗ … |0…0⟩, "
                 "element i\n"
                 "on qubit i. An integer of n_qubits binary digits puts its most significant digit "
                 "on\n"
                 "qubit 0.")
            .def("__init__", [](nb::handle) {})
            .def(
                "encode", [](nb::handle, kit::Any<"data"> data) { return encode(data); },
                kit::plain,
                "X on every qubit whose element (as an integer) is 1; other values add nothing.")
            .def(
                "encode_integer",
                [](nb::handle self, kit::Int<"value"> value, kit::Int<"n_qubits"> n) {
                    return encode_integer(self, value, n);
                },
                kit::plain, "The basis state of `value` written with n_qubits binary digits.")
            .finish();

    // The reference is kept for good, so the handle captured by both functions stays valid.
    nb::handle cls_h = cls.release();
    kit::def(
        m, "basis_encode",
        [cls_h](kit::Any<"data"> data) { return nb::handle(cls_h)().attr("encode")(data.object); },
        kit::plain, "BasisEncoding().encode(data).");
    kit::def(
        m, "basis_encode_integer",
        [cls_h](kit::Any<"value"> value, kit::Any<"n_qubits"> n) {
            // Arguments pass through unconverted; the method's own `Int` parameters deal with
            // them.
            return nb::handle(cls_h)().attr("encode_integer")(value.object, n.object);
        },
        kit::plain, "BasisEncoding().encode_integer(value, n_qubits).");
}
