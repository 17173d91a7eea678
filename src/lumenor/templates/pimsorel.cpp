// Marked-item search templates: the search circuit around a caller's oracle, the diffusion
// operator, the oracle of one marked bit string and the search for a list of them.
#include "multi_controlled.hpp"

#include <string>

namespace lumenor::templates {

namespace {

/// The inversion about the mean: H, X, the multi-controlled Z over every qubit, X, H.
void diffusion(nb::handle circuit) {
    const int64_t n = width_of(circuit);
    // The budget counts the four single-qubit layers, 12 gates for 3 qubits; the gates of the
    // multi-controlled Z are not in this figure.
    check_gate_budget(4.0 * (double) n);
    Writer w(circuit);
    for (int64_t i = 0; i < n; ++i)
        w.gate(Kind::H, i);
    for (int64_t i = 0; i < n; ++i)
        w.gate(Kind::X, i);
    multi_controlled_z_all(w, n);
    for (int64_t i = 0; i < n; ++i)
        w.gate(Kind::X, i);
    for (int64_t i = 0; i < n; ++i)
        w.gate(Kind::H, i);
    w.finish();
}

/// The phase flip of the basis state `bitstring` (character i for qubit i; "0" means 0).
void bitstring_oracle(nb::handle bitstring, nb::handle circuit) {
    nb::object n_obj = LUMENOR_GET(circuit, "n_qubits");
    const Py_ssize_t len = PyUnicode_GET_LENGTH(bitstring.ptr());
    // The length counts characters and must match the width before any gate is written: "101" fits
    // only a circuit of 3 qubits.
    if (PyObject_RichCompareBool(nb::int_(len).ptr(), n_obj.ptr(), Py_NE) != 0)
        kit::raise_value_error("Bitstring length " + std::to_string(len) + " != n_qubits " +
                               kit::str(n_obj));
    const int64_t n = len;
    // An upper bound: the two X passes reach 2n gates only when every character is '0'.
    check_gate_budget(2.0 * (double) n);
    const int kind = PyUnicode_KIND(bitstring.ptr());
    const void *data = PyUnicode_DATA(bitstring.ptr());
    Writer w(circuit);
    // The first pass maps the wanted basis state to |1…1⟩, the one state the Z flips, and the
    // second pass undoes the mapping. For "101" only qubit 1 gets an X; a character other than '0'
    // gets none.
    auto flips = [&] {
        for (int64_t i = 0; i < n; ++i)
            if (PyUnicode_READ(kind, data, i) == '0')
                w.gate(Kind::X, i);
    };
    flips();
    multi_controlled_z_all(w, n);
    flips();
    w.finish();
}

nb::object search_circuit(nb::handle n_qubits, nb::handle oracle, nb::handle n_iterations) {
    // A count of zero or below leaves only the H layer, and one too large for int64 saturates
    // instead of throwing. By default 3 qubits get int(0.785·2.83) = 2 rounds.
    const int64_t iterations = n_iterations.is_none() ? default_iterations(n_qubits)
                                                      : kit::convert::int64_clamped(n_iterations);
    nb::object circuit = core_model().new_circuit(n_qubits);
    const int64_t n = kit::convert::int64(n_qubits);
    {
        // This Writer ends with its block, before the oracle and the diffusion append to the same
        // circuit.
        check_gate_budget((double) n);
        Writer w(circuit);
        for (int64_t i = 0; i < n; ++i)
            w.gate(Kind::H, i);
        w.finish();
    }
    for (int64_t r = 0; r < iterations; ++r) {
        call_one(oracle, circuit);
        diffusion(circuit);
    }
    return circuit;
}

}  // namespace

}  // namespace lumenor::templates

using namespace lumenor::templates;

LUMENOR_MODULE(m) {
    m.doc() = "Marked-item search templates on core circuits: pimsorel_circuit, "
              "pimsorel_diffusion, create_oracle_from_bitstring and pimsorel_search.";
    m.attr("np") = kit::import_cached("numpy");
    core_model().load_into(m);

    kit::def(
        m, "pimsorel_circuit",
        [](kit::Int<"n_qubits"> n, kit::Any<"oracle"> oracle,
           kit::Int<"n_iterations", kit::none> iterations) {
            return search_circuit(n.object, oracle.get(), iterations.object);
        },
        kit::plain,
        "H on every qubit, then n_iterations times oracle(circuit) and the diffusion "
        "operator; by default max(1, int(π/4·√(2**n_qubits))) iterations.");
    kit::def(
        m, "pimsorel_diffusion",
        [](kit::Int<"n_qubits"> n) {
            nb::object circuit = core_model().new_circuit(n.object);
            diffusion(circuit);
            return circuit;
        },
        kit::plain, "A circuit of n_qubits qubits holding the diffusion operator alone.");
    kit::def(
        m, "_apply_diffusion", [](kit::Any<"circuit"> circuit) { diffusion(circuit.get()); },
        kit::plain,
        "Appends the inversion about the mean (H, X, multi-controlled Z, X, H); returns None.");
    kit::def(
        m, "create_oracle_from_bitstring",
        [](kit::Str<"bitstring"> bitstring) {
            // The lambda owns a reference to the string, so the oracle can outlive this call. The
            // length is compared when the oracle meets a circuit, not here.
            nb::object text = bitstring.object;
            return kit::function<false>(
                "oracle", "create_oracle_from_bitstring.<locals>.oracle", kit::module_path,
                [text](kit::Any<"circuit"> circuit) { bitstring_oracle(text, circuit.get()); },
                kit::plain, "Appends the phase flip of the captured bit string's basis state.");
        },
        kit::plain,
        "An oracle(circuit) that flips the phase of the basis state `bitstring` (character i "
        "for qubit i).");
    kit::def(
        m, "pimsorel_search",
        [](kit::Int<"n_qubits"> n, kit::List<"marked_states"> marked,
           kit::Int<"n_iterations", kit::none> iterations) {
            nb::object states = marked.object;
            nb::object oracle = kit::function<false>(
                "multi_oracle", "pimsorel_search.<locals>.multi_oracle", kit::module_path,
                [states](kit::Any<"circuit"> circuit) {
                    // The size is read again at each step, so the index stays within the list even
                    // if it shrinks. A string listed twice is flipped twice, which cancels and
                    // leaves it unmarked.
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) {
                        nb::object state = nb::borrow(PyList_GET_ITEM(states.ptr(), i));
                        // The PyUnicode macros in bitstring_oracle need a real str, so the type is
                        // checked before the call.
                        kit::convert::exact(state, &PyUnicode_Type, "str", "bitstring");
                        bitstring_oracle(state, circuit.get());
                    }
                });
            return search_circuit(n.object, oracle, iterations.object);
        },
        kit::plain,
        "The search circuit whose oracle flips the phase of every bit string in "
        "marked_states, in list order.");
    define_multi_controlled(m);
}
