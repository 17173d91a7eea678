// Amplitude amplification templates: the standard form, a fixed-point form with shrinking
// rotation angles and an oblivious form with ancilla qubits, built from a caller's state
// preparation and oracle.
#include "multi_controlled.hpp"

#include <cmath>

namespace lumenor::templates {

namespace {

/// A shallow copy of a captured gate's parameters (`parameters.copy()`).
nb::object params_copy(nb::handle gate) {
    // The copy keeps the caller's gate unchanged when an angle is replaced; a shallow one is
    // enough because only top-level keys are set.
    nb::object params = LUMENOR_GET(gate, "parameters");
    return nb::steal(kit::check(PyObject_CallMethodNoArgs(params.ptr(), LUMENOR_INTERN("copy"))));
}

// A missing key raises here, unlike in get_or, so this serves parameters that have no default.
nb::object item(nb::handle d, const char *key) {
    return nb::steal(kit::check(PyObject_GetItem(d.ptr(), nb::str(key).ptr())));
}
void set_item(nb::handle d, const char *key, nb::handle value) {
    kit::check(PyObject_SetItem(d.ptr(), nb::str(key).ptr(), value.ptr()));
}
/// `d.get(key)`, or `fallback` when the key is absent.
nb::object get_or(nb::handle d, const char *key, nb::handle fallback) {
    return nb::steal(kit::check(PyObject_CallMethod(d.ptr(), "get", "sO", key, fallback.ptr())));
}

/// U†: the preparation run on a fresh circuit of the same width, its gates appended last
/// first, each inverted.
void inverse_preparation(nb::handle circuit, nb::handle prep) {
    // The scratch circuit records the gates of the preparation apart from those already in the
    // target circuit. The preparation runs anew on each call, so it must append the same gates
    // every time for U† to cancel U.
    nb::object temp = core_model().new_circuit(LUMENOR_GET(circuit, "n_qubits"));
    call_one(prep, temp);
    nb::object gates = LUMENOR_GET(temp, "gates");
    kit::Snapshot seq(gates);  // reading and writing gates runs Python code
    Writer w(circuit);
    // The inverse of a product reverses its order: (AB)† = B†A†.
    for (Py_ssize_t i = seq.size() - 1; i >= 0; --i) {
        nb::handle gate = seq[i];
        nb::object kind_obj = LUMENOR_GET(gate, "gate_type");
        nb::object targets = LUMENOR_GET(gate, "targets");
        std::optional<Kind> kind = domain::gate_kind_of(kind_obj);
        if (!kind)
            kit::raise_value_error("No inverse known for gate kind " + kit::repr(kind_obj));
        switch (*kind) {
        // These gates are their own inverses and are written again without parameters.
        case Kind::H:
        case Kind::X:
        case Kind::Y:
        case Kind::Z:
        case Kind::CNOT:
            w.copy(kind_obj, targets, nb::handle());
            break;
        // These are self-inverse too, GPI for every value of its phase, so the parameters pass
        // through unchanged.
        case Kind::CZ:
        case Kind::SWAP:
        case Kind::CCX:
        case Kind::TOFFOLI:
        case Kind::GPI:
            w.copy(kind_obj, targets, LUMENOR_GET(gate, "parameters"));
            break;
        case Kind::RX:
        case Kind::RY:
        case Kind::RZ: {
            // The negation acts on the Python object, so the angle is not forced into a double. An
            // angle of 0.3 becomes −0.3, and the other parameters stay as they were.
            nb::object params = params_copy(gate);
            nb::object angle = item(params, "angle");
            set_item(params, "angle", nb::steal(kit::check(PyNumber_Negative(angle.ptr()))));
            w.copy(kind_obj, targets, params);
            break;
        }
        // S = e^{iπ/4}·RZ(π/2), T = e^{iπ/8}·RZ(π/4), SX = e^{iπ/4}·RX(π/2)
        case Kind::S:
            // The inverse is written as a rotation, which differs from S† only by a global phase;
            // T and SX below follow the same pattern.
            w.copy(CoreModel::member(Kind::RZ), targets, angle_dict(nb::float_(-M_PI / 2)));
            break;
        case Kind::T:
            w.copy(CoreModel::member(Kind::RZ), targets, angle_dict(nb::float_(-M_PI / 4)));
            break;
        case Kind::SX:
            w.copy(CoreModel::member(Kind::RX), targets, angle_dict(nb::float_(-M_PI / 2)));
            break;
        case Kind::GPI2: {
            // GPI2(φ)† = RZ(φ)·RX(−π/2)·RZ(−φ) = GPI2(φ + π)
            nb::object params = params_copy(gate);
            // An absent phase counts as 0, so the inverse then carries φ = π.
            nb::object phi = get_or(params, "phi", nb::int_(0));
            set_item(params, "phi",
                     nb::steal(kit::check(PyNumber_Add(phi.ptr(), nb::float_(M_PI).ptr()))));
            w.copy(kind_obj, targets, params);
            break;
        }
        case Kind::MS: {
            nb::object params = params_copy(gate);
            // An absent angle counts as π/4 and is inverted to −π/4; the other parameters are kept
            // from the copy.
            nb::object angle = get_or(params, "angle", nb::float_(M_PI / 4));
            set_item(params, "angle", nb::steal(kit::check(PyNumber_Negative(angle.ptr()))));
            w.copy(kind_obj, targets, params);
            break;
        }
        }
    }
    w.finish();
}

void x_layer(Writer &w, int64_t n) {
    // Each call checks one layer, so the two layers around a phase are checked separately.
    check_gate_budget((double) n);
    for (int64_t i = 0; i < n; ++i)
        w.gate(Kind::X, i);
}

// Appends I − 2|ψ⟩⟨ψ| for the prepared state |ψ⟩ = U|0…0⟩. U† takes |ψ⟩ to |0…0⟩, the X layers and
// the Z flip the sign of that state alone, and U takes it back. The preparation therefore runs
// twice per call, once on a scratch circuit and once on this one.
void inversion(nb::handle circuit, nb::handle prep) {
    const int64_t n = width_of(circuit);
    inverse_preparation(circuit, prep);
    {
        // The Writer is finished and gone before the preparation appends its own gates to the
        // circuit.
        Writer w(circuit);
        x_layer(w, n);
        multi_controlled_z_all(w, n);
        x_layer(w, n);
        w.finish();
    }
    call_one(prep, circuit);
}

// Has the same frame as inversion, but gives |ψ⟩ the phase e^{i·angle} instead of −1; an angle of
// π matches inversion up to a global phase.
void rotation(nb::handle circuit, nb::handle prep, double angle) {
    const int64_t n = width_of(circuit);
    inverse_preparation(circuit, prep);
    {
        Writer w(circuit);
        x_layer(w, n);
        if (n <= 1) {
            // RZ(α) is diag(1, e^{iα}) times e^{−iα/2}, so on a single qubit it does the work of
            // the controlled phase.
            w.rotation(Kind::RZ, 0, angle);
        } else {
            // diag(1, …, 1, e^{iα}) over every qubit: between the X layers, e^{iα} on |0…0⟩
            std::vector<nb::handle> qubits;
            // The vector holds non-owning handles, so it is filled and used within the life of the
            // Writer.
            for (int64_t i = 0; i < n; ++i)
                qubits.push_back(w.qubit(i));
            multi_controlled_phase(w, qubits, angle);
        }
        x_layer(w, n);
        w.finish();
    }
    call_one(prep, circuit);
}

nb::object standard(kit::Int<"n_qubits"> n_qubits, kit::Any<"state_preparation"> prep,
                    kit::Any<"oracle"> oracle, kit::Int<"n_iterations", kit::none> n_iterations) {
    // A count of zero or below skips the loop and returns the prepared state alone; a huge count
    // saturates at the int64 limit.
    const int64_t iterations =
        n_iterations.is_none() ? default_iterations(n_qubits.object) : n_iterations.clamped();
    nb::object circuit = core_model().new_circuit(n_qubits.object);
    call_one(prep.get(), circuit);
    for (int64_t r = 0; r < iterations; ++r) {
        // The oracle marks first and the inversion follows; both change the circuit in place, and
        // the oracle's return value is not used.
        call_one(oracle.get(), circuit);
        inversion(circuit, prep.get());
    }
    return circuit;
}

nb::object fixed_point(kit::Int<"n_qubits"> n_qubits, kit::Any<"state_preparation"> prep,
                       kit::Any<"oracle"> oracle, kit::Float<"target_amplitude", 1.0>) {
    // The number of rounds depends on the width alone; the caller cannot set it here.
    const int64_t iterations = default_iterations(n_qubits.object);
    nb::object circuit = core_model().new_circuit(n_qubits.object);
    call_one(prep.get(), circuit);
    for (int64_t k = 0; k < iterations; ++k) {
        call_one(oracle.get(), circuit);
        // The angle shrinks as π/2, π/4, π/6 and so on; k + 1 keeps the first divisor above zero.
        // With 3 qubits there are 2 rounds, so only π/2 and π/4 are used.
        rotation(circuit, prep.get(), M_PI / (2.0 * (double) (k + 1)));
    }
    return circuit;
}

nb::object oblivious(kit::Int<"n_qubits"> n_qubits, kit::Int<"n_ancilla"> n_ancilla,
                     kit::Any<"state_preparation"> prep, kit::Any<"oracle"> oracle) {
    // The sum is taken on Python ints, so it cannot overflow before new_circuit sees it.
    nb::object total =
        nb::steal(kit::check(PyNumber_Add(n_qubits.object.ptr(), n_ancilla.object.ptr())));
    nb::object circuit = core_model().new_circuit(total);
    {
        // The ancillas sit after the other qubits: n_qubits = 3 and n_ancilla = 2 give a width of
        // 5 and H on qubits 3 and 4. With no ancillas the range is empty and no H is written.
        const int64_t first = kit::convert::int64_clamped(n_qubits.object);
        const int64_t end = kit::convert::int64(total);
        check_gate_budget((double) end - (double) first);
        Writer w(circuit);
        for (int64_t i = first; i < end; ++i)
            w.gate(Kind::H, i);
        w.finish();
    }
    // The preparation and the oracle receive the full-width circuit, ancillas included, and the
    // inversion likewise acts on every qubit.
    call_one(prep.get(), circuit);
    call_one(oracle.get(), circuit);
    inversion(circuit, prep.get());
    return circuit;
}

}  // namespace

}  // namespace lumenor::templates

using namespace lumenor::templates;

LUMENOR_MODULE(m) {
    m.doc() = "Amplitude amplification templates on core circuits: tovrane, "
              "fixed_point_amplification and oblivious_tovrane.";
    m.attr("np") = kit::import_cached("numpy");
    core_model().load_into(m);

    kit::def(m, "tovrane", &standard, kit::plain,
             "state_preparation(circuit), then n_iterations times the oracle and the inversion "
             "about the prepared state; by default max(1, int(π/4·√(2**n_qubits))) iterations.");
    kit::def(m, "fixed_point_amplification", &fixed_point, kit::plain,
             "The preparation, then for k = 0, 1, … the oracle and the rotation about the "
             "prepared state by π/(2(k+1)); target_amplitude has no effect.");
    kit::def(m, "oblivious_tovrane", &oblivious, kit::plain,
             "H on the n_ancilla ancilla qubits after the n_qubits others, the preparation, "
             "the oracle and one inversion about the prepared state over all qubits.");
    kit::def(
        m, "_apply_inversion_about_state",
        [](kit::Any<"circuit"> circuit, kit::Any<"state_preparation"> prep) {
            inversion(circuit.get(), prep.get());
        },
        kit::plain,
        "Appends U†, X on every qubit, the multi-controlled Z over all, X on every qubit "
        "and U; returns None.");
    // Run right after the same preparation, this cancels it up to a global phase.
    kit::def(
        m, "_apply_inverse_state_preparation",
        [](kit::Any<"circuit"> circuit, kit::Any<"state_preparation"> prep) {
            inverse_preparation(circuit.get(), prep.get());
        },
        kit::plain,
        "Appends the inverse of the gates that state_preparation appends to a fresh circuit "
        "of the same width, last gate first; returns None.");
    // An angle of 0 still appends all the gates, though together they act as the identity up to a
    // global phase.
    kit::def(
        m, "_apply_rotation_about_state",
        [](kit::Any<"circuit"> circuit, kit::Any<"state_preparation"> prep,
           kit::Float<"angle"> angle) { rotation(circuit.get(), prep.get(), angle.value); },
        kit::plain,
        "Appends U†, X on every qubit, the phase e^{i·angle} on |1…1⟩ (RZ on one qubit), "
        "X on every qubit and U: I − (1 − e^{i·angle})|ψ⟩⟨ψ| up to a global phase.");
    define_multi_controlled(m);
}
