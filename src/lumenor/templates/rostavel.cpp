// Fourier transform templates: the forward transform, its inverse and the transform without the
// final swaps at an offset in a wider register, from H, RZ, CNOT and SWAP gates.
#include "gate_writer.hpp"

#include <cmath>

namespace lumenor::templates {

namespace {

void cnot(Writer &w, int64_t control, int64_t target) { w.gate(Kind::CNOT, control, target); }
void cnot(Writer &w, nb::handle control, nb::handle target) {
    w.gate(Kind::CNOT, {control, target});
}

/// RZ(a/2) on the control, RZ(a/2) on the target, CNOT, RZ(−a/2) on the target, CNOT: the
/// controlled phase diag(1, 1, 1, e^{ia}) times e^{−ia/4}.
template <typename Qubit>
void controlled_phase(Writer &w, Qubit control, Qubit target, double angle) {
    const double half = angle / 2;
    w.rotation(Kind::RZ, control, half);
    w.rotation(Kind::RZ, target, half);
    cnot(w, control, target);
    w.rotation(Kind::RZ, target, -half);
    cnot(w, control, target);
}

/// π / 2**d (= 2π / 2**(d+1)), the rotation angle between qubits at distance d.
double angle_at(int64_t d) {
    return 2 * M_PI / std::ldexp(1.0, (int) std::min<int64_t>(d + 1, 4000));
}

/// Whether the rotation at distance d is kept.
bool kept(int64_t d, bool approximate, int64_t degree) { return !approximate || d <= degree; }

struct Degree {
    bool approximate = false;
    int64_t value = 0;
};

/// `approximation_degree`: None, or an int (saturated: any huge value keeps every rotation).
Degree degree_of(const nb::object &obj) {
    Degree d;
    if (!obj.is_none()) {
        d.approximate = true;
        d.value = kit::convert::int64_clamped(obj);
    }
    return d;
}

/// H and the rotations of the transform on qubits [start, start + n), as the forward circuit
/// holds them.
void forward_rotations(Writer &w, int64_t start, int64_t n, Degree deg) {
    for (int64_t j = start; j < start + n; ++j) {
        w.gate(Kind::H, j);
        for (int64_t k = j + 1; k < start + n; ++k) {
            const int64_t d = k - j;
            if (kept(d, deg.approximate, deg.value))
                controlled_phase(w, k, j, angle_at(d));
        }
    }
}

/// Gates of the transform on n qubits: n Hadamards, ⌊n/2⌋ swaps and five per rotation.
void check_transform_size(int64_t n, Degree deg, bool with_swaps) {
    if (n <= 0)
        return;
    double a = deg.approximate ? (double) std::min<int64_t>(deg.value, n - 1) : (double) (n - 1);
    if (a < 0)
        a = 0;
    const double rotations = a * (double) n - a * (a + 1) / 2;  // Σ_{d=1}^{a} (n − d)
    check_gate_budget((double) n + (with_swaps ? (double) (n / 2) : 0.0) + 5 * rotations);
}

void swaps(Writer &w, int64_t n) {
    for (int64_t i = 0; i < n / 2; ++i)
        w.gate(Kind::SWAP, i, n - 1 - i);
}

/// The register size as an int64 (an OverflowError for ints outside it, which no circuit takes).
int64_t size_of(const nb::object &n) { return kit::convert::int64(n); }

nb::object forward(kit::Int<"n_qubits"> n_qubits,
                   kit::Int<"approximation_degree", kit::none> degree) {
    nb::object circuit = core_model().new_circuit(n_qubits.object);
    const int64_t n = size_of(n_qubits.object);
    check_transform_size(n, degree_of(degree.object), true);
    Writer w(circuit);
    forward_rotations(w, 0, n, degree_of(degree.object));
    swaps(w, n);
    w.finish();
    return circuit;
}

nb::object inverse(kit::Int<"n_qubits"> n_qubits,
                   kit::Int<"approximation_degree", kit::none> degree) {
    nb::object circuit = core_model().new_circuit(n_qubits.object);
    const int64_t n = size_of(n_qubits.object);
    const Degree deg = degree_of(degree.object);
    check_transform_size(n, deg, true);
    Writer w(circuit);
    swaps(w, n);
    for (int64_t j = n - 1; j >= 0; --j) {
        for (int64_t k = n - 1; k > j; --k) {
            const int64_t d = k - j;
            if (kept(d, deg.approximate, deg.value))
                controlled_phase(w, k, j, -angle_at(d));
        }
        w.gate(Kind::H, j);
    }
    w.finish();
    return circuit;
}

nb::object rotations(kit::Int<"n_qubits"> n_qubits, kit::Int<"start_qubit", 0> start_qubit,
                     kit::Int<"approximation_degree", kit::none> degree) {
    nb::object total =
        nb::steal(kit::check(PyNumber_Add(start_qubit.object.ptr(), n_qubits.object.ptr())));
    nb::object circuit = core_model().new_circuit(total);
    if (PyObject_RichCompareBool(n_qubits.object.ptr(), nb::int_(0).ptr(), Py_LE) == 1)
        return circuit;
    Writer w(circuit);
    int64_t s = 0, n = 0;
    if (!fits_int64(start_qubit.object, s) || !fits_int64(n_qubits.object, n)) {
        // start + n is a register size, so the start lies far below 0: the first Hadamard is refused
        nb::object targets = nb::steal(kit::check(PyList_New(1)));
        PyList_SET_ITEM(targets.ptr(), 0, Py_NewRef(start_qubit.object.ptr()));
        w.copy(CoreModel::member(Kind::H), targets, nb::handle());
        w.finish();
        return circuit;
    }
    check_transform_size(n, degree_of(degree.object), false);
    forward_rotations(w, s, n, degree_of(degree.object));
    w.finish();
    return circuit;
}

}  // namespace

}  // namespace lumenor::templates

using namespace lumenor::templates;

LUMENOR_MODULE(m) {
    m.doc() = "Fourier transform templates on core circuits: rostavel, inverse_rostavel and "
              "rostavel_rotations.";
    m.attr("np") = kit::import_cached("numpy");
    core_model().load_into(m);

    kit::def(m, "rostavel", &forward, kit::plain,
             "The Fourier transform on n_qubits qubits (qubit 0 the most significant bit), up "
             "to a global phase; approximation_degree drops the rotations between qubits "
             "further apart than it.");
    kit::def(m, "inverse_rostavel", &inverse, kit::plain,
             "The inverse of rostavel(n_qubits, approximation_degree): its gates in reverse order "
             "with negated angles.");
    kit::def(m, "rostavel_rotations", &rotations, kit::plain,
             "The transform without the final swaps on qubits start_qubit … start_qubit + "
             "n_qubits − 1 of a circuit of start_qubit + n_qubits qubits.");
    kit::def(
        m, "_add_controlled_phase",
        [](kit::Any<"circuit"> circuit, kit::Int<"control"> control, kit::Int<"target"> target,
           kit::Float<"angle"> angle) {
            Writer w(circuit.get());
            controlled_phase<nb::handle>(w, control.object, target.object, angle.value);
            w.finish();
        },
        kit::plain,
        "Appends RZ(a/2) [control], RZ(a/2) [target], CNOT, RZ(−a/2) [target], CNOT: the "
        "controlled phase e^{ia} up to a global phase; returns None.");
}
