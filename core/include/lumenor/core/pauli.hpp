// Expectation values of Pauli strings on pure states, and the quantum Fisher information of
// one gate angle, each beside a plain reference.
//
// A Pauli string is given per qubit as 'I', 'X', 'Y' or 'Z' (entry q acts on qubit q; bit q of
// an amplitude index is qubit q, as in statevector.hpp).
#pragma once

#include <cmath>
#include <complex>
#include <concepts>
#include <span>
#include <string_view>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// A Pauli string as bit masks: `x` marks the qubits with X or Y, `z` those with Z or Y, so
/// P|i⟩ = i^{n_y} (−1)^{|i ∧ z|} |i ⊕ x⟩.
struct PauliMasks {
    index_t x = 0;
    index_t z = 0;
    unsigned n_y = 0;
};

/// The masks of `letters` (entry q on qubit q) on `num_qubits` qubits; any other letter than
/// I, X, Y, Z, or more letters than qubits, is an InvalidArgument.
inline PauliMasks pauli_masks(std::string_view letters, qubit_t num_qubits) {
    LUMENOR_CORE_CHECK_ARG(letters.size() <= num_qubits, "Pauli string of "
                                                             << letters.size() << " letters on "
                                                             << num_qubits << " qubits");
    PauliMasks m;
    for (std::size_t q = 0; q < letters.size(); ++q) {
        const index_t bit = index_t{1} << q;
        switch (letters[q]) {
        case 'I':
            break;
        case 'X':
            m.x |= bit;
            break;
        case 'Z':
            m.z |= bit;
            break;
        case 'Y':
            m.x |= bit;
            m.z |= bit;
            ++m.n_y;
            break;
        default:
            LUMENOR_CORE_FAIL(InvalidArgument, "unknown Pauli letter '" << letters[q] << "'");
        }
    }
    return m;
}

/// ⟨ψ|P|ψ⟩ (real for a Hermitian P) over 2^n amplitudes.
template <std::floating_point FP>
FP pauli_expectation(std::span<const cplx<FP>> amps, const PauliMasks &p) {
    using A = accum_t<FP>;
    // Σ_i conj(a_{i⊕x}) · i^{n_y} (−1)^{|i∧z|} a_i; only the real part survives for Hermitian P.
    A re = 0, im = 0;
    const std::size_t n = amps.size();
    for (std::size_t i = 0; i < n; ++i) {
        const cplx<FP> a = amps[i];
        const cplx<FP> b = amps[i ^ p.x];
        const A sign = kernels::detail::parity(i & p.z) ? A(-1) : A(1);
        // conj(b) · a
        re += sign * (A(b.real()) * a.real() + A(b.imag()) * a.imag());
        im += sign * (A(b.real()) * a.imag() - A(b.imag()) * a.real());
    }
    // times i^{n_y}
    switch (p.n_y % 4) {
    case 0:
        return FP(re);
    case 1:
        return FP(-im);
    case 2:
        return FP(-re);
    default:
        return FP(im);
    }
}

/// Reference: applies the letters' matrices to a copy and takes ⟨ψ|Pψ⟩.
template <std::floating_point FP>
FP pauli_expectation_basic(std::span<const cplx<FP>> amps, std::string_view letters) {
    std::vector<cplx<FP>> v(amps.begin(), amps.end());
    for (std::size_t q = 0; q < letters.size(); ++q) {
        Mat2<FP> m;
        switch (letters[q]) {
        case 'X':
            m = gates::X<FP>();
            break;
        case 'Y':
            m = gates::Y<FP>();
            break;
        case 'Z':
            m = gates::Z<FP>();
            break;
        default:
            continue;
        }
        kernels::apply_1q_basic(std::span<cplx<FP>>(v), m, q);
    }
    cplx<accum_t<FP>> s = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        s += std::conj(cplx<accum_t<FP>>(amps[i])) * cplx<accum_t<FP>>(v[i]);
    return FP(s.real());
}

/// Quantum Fisher information 4(⟨∂ψ|∂ψ⟩ − |⟨ψ|∂ψ⟩|²) of the final state in the angle of one
/// gate G(θ), from the state `before` just ahead of the gate, the gate's matrix `g` and its
/// derivative `dg` = ∂G/∂θ on `targets`, applied where every qubit of `controls` is |1⟩. The
/// gates after G are unitary and do not change the value.
template <std::floating_point FP>
FP gate_fisher_information(std::span<const cplx<FP>> before, std::span<const cplx<FP>> g,
                           std::span<const cplx<FP>> dg, QubitList controls, QubitList targets) {
    std::vector<cplx<FP>> after(before.begin(), before.end());
    std::vector<cplx<FP>> deriv(before.begin(), before.end());
    if (controls.empty()) {
        kernels::apply_matrix(std::span<cplx<FP>>(after), g, targets);
    } else {
        kernels::apply_controlled(std::span<cplx<FP>>(after), g, controls, targets);
    }
    // The derivative of a controlled gate vanishes where a control is |0⟩.
    index_t cmask = 0;
    for (qubit_t c : controls)
        cmask |= index_t{1} << c;
    if (cmask)
        for (std::size_t i = 0; i < deriv.size(); ++i)
            if ((i & cmask) != cmask)
                deriv[i] = 0;
    kernels::apply_matrix(std::span<cplx<FP>>(deriv), dg, targets);
    using A = accum_t<FP>;
    A dd = 0;
    cplx<A> pd = 0;
    for (std::size_t i = 0; i < deriv.size(); ++i) {
        dd += std::norm(cplx<A>(deriv[i]));
        pd += std::conj(cplx<A>(after[i])) * cplx<A>(deriv[i]);
    }
    return FP(4 * (dd - std::norm(pd)));
}

}  // namespace lumenor::core
