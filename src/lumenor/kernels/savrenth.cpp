// The fidelity kernel k(x, y) = |⟨ψ(x)|ψ(y)⟩|² and fidelity measures of states and circuits:
// state fidelity, trace distance, a simulated swap test, the quantum Fisher information of a
// gate angle, a fidelity kernel matrix in one call and the average pairwise fidelity.
#include "circuit_state.hpp"
#include "distances.hpp"
#include "lumenor/core/gram.hpp"
#include "lumenor/core/pauli.hpp"

#include <algorithm>
#include <string>

namespace lumenor::kernels {

// Computes how alike two quantum states are, as the squared modulus of their inner product, and
// builds a kernel class and several measures on it. The kernel's evaluate turns each data point
// into a circuit through the feature map, then reaches the fidelity through Python attributes of
// self, so a subclass can replace a step; _compute_overlap and compute_matrix come from the base
// class. The circuit functions skip the kernel class and simulate in C++. The module initialiser
// must fill the handles declared here before the bound functions run.
nb::handle np;
nb::handle quantum_kernel_cls;
nb::handle fidelity_cls;

// vdot conjugates its first argument, so this is |Σ conj(a)·b|². For [1, 0] and [0.6, 0.8] it
// gives 0.36; for [2, 0] with itself it gives 16, since nothing divides by the norms.
nb::object state_fidelity(nb::handle s1, nb::handle s2) {
    nb::object v = np.attr("vdot")(s1, s2);
    nb::object a = np.attr("abs")(v);
    return nb::steal(kit::check(PyNumber_Power(a.ptr(), nb::int_(2).ptr(), Py_None)));
}

// Uses Python's own abs and power, so z can be a Python complex or a numpy value: 3+4j gives 5,
// then 25.
nb::object modulus_squared(nb::handle z) {
    nb::object a = nb::steal(kit::check(PyNumber_Absolute(z.ptr())));
    return nb::steal(kit::check(PyNumber_Power(a.ptr(), nb::int_(2).ptr(), Py_None)));
}

/// |⟨ψ1|ψ2⟩|² of two circuits' states.
double circuit_fidelity(nb::handle c1, nb::handle c2) {
    Program p1 = read_circuit(c1), p2 = read_circuit(c2);
    // The widths must agree before simulation, because the overlap below reads s1.size()
    // amplitudes from both states.
    check_same_width((int64_t) p1.n_qubits, (int64_t) p2.n_qubits);
    auto s1 = simulate(p1), s2 = simulate(p2);
    return core::HypotSquare{}(core::overlap(s1.data(), s2.data(), s1.size()));
}

// The shots are one binomial draw k with success probability (1 + F)/2, and solving k/n = (1 +
// F)/2 for F gives the estimate. With F = 0.5 the probability is 0.75; a draw of 740 in 1000
// returns 0.48. For F near 0, k can fall below half the shots, which makes the raw estimate
// negative, hence the clipping at the end.
nb::object swap_test_fidelity(nb::handle c1, nb::handle c2, int64_t n_shots) {
    if (n_shots < 1)
        kit::raise_value_error("n_shots must be at least 1, got " + std::to_string(n_shots));
    // Rounding can leave the fidelity a hair above 1, and numpy's binomial raises an error for a
    // probability above 1.
    double f = std::clamp(circuit_fidelity(c1, c2), 0.0, 1.0);
    nb::object k = kit::import_cached("numpy.random", "binomial")(n_shots, (1.0 + f) / 2.0);
    double estimate = 2.0 * kit::convert::real(k) / double(n_shots) - 1.0;
    return nb::float_(std::min(1.0, std::max(0.0, estimate)));
}

// Finds the chosen gate, simulates the state just ahead of it and combines that state with the
// gate's matrix and its derivative. Gates after it are not run: they are unitary and do not depend
// on this angle, so they leave the inner products of ψ and ∂ψ unchanged.
double fisher_information(nb::handle circuit, int64_t index) {
    Program prog = read_circuit(circuit);
    int64_t count = 0;
    size_t at = prog.ops.size();
    // count rises only at gates that carry an angle, and the loop runs to the end so that the
    // error message can give the total. If the gates are H, RX, CX, RZ, index 1 gives at = 3 and
    // count = 2.
    for (size_t k = 0; k < prog.ops.size(); ++k)
        if (prog.ops[k].carries_angle && count++ == index)
            at = k;
    // at still equals the number of gates when nothing matched. A negative index is refused and
    // does not count from the end as in a Python list.
    if (index < 0 || at == prog.ops.size()) {
        // The Python error has to be set first, because nb::python_error picks up the pending one
        // when it is constructed.
        PyErr_SetString(PyExc_IndexError,
                        ("parameter_idx " + std::to_string(index) + " out of range for " +
                         std::to_string(count) + " gate angle(s)")
                            .c_str());
        throw nb::python_error();
    }
    std::vector<cplx> before(size_t{1} << prog.n_qubits);
    // The simulation starts from |0…0⟩, whose only nonzero amplitude is at index 0.
    before[0] = 1.0;
    run(prog, before, 0, at);
    const Op &op = prog.ops[at];
    // Such a gate still takes up an index, so the numbering of later gates does not shift.
    if (op.derivative.empty())
        return 0.0;  // the angle does not enter this gate's matrix
    return core::gate_fisher_information<double>(before, op.op.matrix, op.derivative,
                                                 op.op.controls, op.op.targets);
}

// ---------------------------------------------------------------------------------------------
// The kernel

nb::object fidelity_statevector(nb::handle self, nb::handle c1, nb::handle c2) {
    return modulus_squared(self.attr("_compute_overlap")(c1, c2));
}

// The use_measurement attribute is read at each call, so changing it on an existing kernel
// switches the path from the next evaluation on.
nb::object evaluate(nb::handle self, nb::handle x1, nb::handle x2) {
    nb::object fm = LUMENOR_GET(self, "feature_map");
    nb::object c1 = fm(x1);
    nb::object c2 = fm(x2);
    if (kit::truthy(LUMENOR_GET(self, "use_measurement")))
        return self.attr("_estimate_fidelity_measurement")(c1, c2);
    return self.attr("_compute_fidelity_statevector")(c1, c2);
}

}  // namespace lumenor::kernels

using namespace lumenor::kernels;

LUMENOR_MODULE(m) {
    m.doc() = "The fidelity quantum kernel and fidelity measures.";
    np = kit::import_cached("numpy");
    load_core_model();
    kit::import_cached("lumenor.core", "UnifiedCircuit");
    // The base class has to be loaded before the class builder below names it as the parent.
    quantum_kernel_cls = kit::import_cached("lumenor.kernels.kestromir", "QuantumKernel");

    nb::object cls =
        kit::ClassBuilder(m, "FidelityQuantumKernel", nb::make_tuple(quantum_kernel_cls))
            .doc("Fidelity quantum kernel k(x, x') = F(ρ(x), ρ(x')) = |⟨ψ(x)|ψ(x')⟩|².\n\n"
                 "    FidelityQuantumKernel(feature_map, n_qubits=None, use_measurement=False)\n\n"
                 "Both paths give the exact fidelity of the simulated states; the measurement path "
                 "takes\n"
                 "no shots.")
            .def("__init__",
                 [](nb::handle self, kit::Any<"feature_map"> fm,
                    kit::Int<"n_qubits", kit::none> n_qubits,
                    kit::Bool<"use_measurement", false> use_measurement) {
                     // The base initialiser is called explicitly, and use_measurement is set after
                     // it, so the value given here is the one that stays.
                     nb::handle(quantum_kernel_cls)
                         .attr("__init__")(self, fm.object, n_qubits.object);
                     LUMENOR_SET(self, "use_measurement", nb::bool_(use_measurement.value));
                 })
            .def(
                "evaluate",
                [](nb::handle self, kit::Any<"x1"> x1, kit::Any<"x2"> x2) {
                    return evaluate(self, x1, x2);
                },
                kit::plain, "The fidelity of the two data points' states.")
            .def(
                "_compute_fidelity_statevector",
                [](nb::handle self, kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2) {
                    return fidelity_statevector(self, c1, c2);
                },
                kit::plain, "|_compute_overlap(circuit1, circuit2)|².")
            .def(
                "_estimate_fidelity_measurement",
                [](nb::handle self, kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2,
                   kit::Int<"n_shots", 1000>) {
                    return self.attr("_compute_fidelity_statevector")(c1.object, c2.object);
                },
                kit::plain, "The same exact fidelity; n_shots is checked and takes no part.")
            .finish();
    // release gives the reference to the plain handle without dropping it, so the class stays
    // alive for the functions below that construct it.
    fidelity_cls = cls.release();

    kit::def(
        m, "state_fidelity",
        [](kit::Any<"state1"> s1, kit::Any<"state2"> s2) { return state_fidelity(s1, s2); },
        kit::plain, "|⟨state1|state2⟩|² of two state vectors (flattened, not normalised).");
    kit::def(
        m, "compute_savrenth",
        [](kit::Any<"X"> X, kit::Any<"feature_map"> fm, kit::Any<"Y", kit::none> Y,
           kit::Bool<"use_measurement", false> use_measurement) {
            nb::object kernel = nb::handle(fidelity_cls)(
                fm.object, "use_measurement"_a = nb::bool_(use_measurement.value));
            return kernel.attr("compute_matrix")(X.object, Y.object);
        },
        kit::plain,
        "FidelityQuantumKernel(feature_map, use_measurement=...).compute_matrix(X, Y).");
    kit::def(
        m, "swap_test_fidelity",
        [](kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2, kit::Int<"n_shots", 1000> n_shots) {
            return swap_test_fidelity(c1, c2, n_shots.value());
        },
        kit::plain,
        "A simulated swap test of n_shots shots: the ancilla reads 0 with probability (1 + F)/2,\n"
        "drawn from numpy's global generator; returns 2·k/n_shots − 1 clipped to [0, 1].");
    kit::def(
        m, "trace_distance",
        [](kit::Any<"state1"> s1, kit::Any<"state2"> s2) {
            // For F = 0.36 the distance is 0.8. A 1 − F of about −4e-16 from rounding would make
            // the square root NaN without the clipping.
            return np.attr("sqrt")(one_minus_clipped(state_fidelity(s1, s2)));
        },
        kit::plain, "√(1 − F) of two pure states (1 − F within 1e-12 below 0 counts as 0).");
    kit::def(
        m, "quantum_fisher_information",
        [](kit::Any<"circuit"> circuit, kit::Int<"parameter_idx"> idx, kit::Float<"delta", 0.01>) {
            return fisher_information(circuit, idx.value());
        },
        kit::plain,
        "The exact quantum Fisher information 4(⟨∂ψ|∂ψ⟩ − |⟨ψ|∂ψ⟩|²) of the final state in the\n"
        "angle of the parameter_idx-th gate that carries an \"angle\"; delta is not used.");
    kit::def(
        m, "average_fidelity",
        [](kit::Any<"X"> X, kit::Any<"feature_map"> fm) -> nb::object {
            nb::object kernel = nb::handle(fidelity_cls)(fm.object);
            nb::object K = kernel.attr("compute_matrix")(X.object);
            Py_ssize_t n = nb::len(X.object);
            // One point has no pairs and would make the divisor n(n − 1) zero. The matrix is
            // computed before this test, so a failing feature map can still raise for a single
            // point.
            if (n <= 1)
                return nb::float_(1.0);
            // Removing the trace leaves n(n − 1) entries, with each pair counted in both orders.
            // Three points with pair fidelities 0.2, 0.4 and 0.6 sum to 2.4 off the diagonal, and
            // 2.4 / 6 = 0.4.
            nb::object off = np.attr("sum")(K) - np.attr("trace")(K);
            return off / nb::int_((int64_t) n * (n - 1));
        },
        kit::plain,
        "The mean fidelity of the distinct pairs of X (1.0 for fewer than two points).");
}
