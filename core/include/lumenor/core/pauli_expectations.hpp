// ⟨X⟩, ⟨Y⟩ and ⟨Z⟩ of every qubit of a pure state, all 3n values in one pass over the
// amplitudes, with a plain reference beside it.
//
// Qubit order as everywhere in the core: bit q of an amplitude index holds qubit q. The
// state is taken as it is (a normalised state gives values in [-1, 1]).
#pragma once

#include <complex>
#include <span>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// Per-qubit Pauli expectations: x[q], y[q], z[q] for q in [0, n).
struct PauliExpectations {
    std::vector<double> x, y, z;
};

namespace kernels {

/// One pass: each index i adds |a_i|² to z[q] (or subtracts it when bit q is set) and, for
/// each qubit q whose bit is clear in i, the pair (a_i, a_{i|2^q}) adds 2·conj(a_i)·a_j to
/// x[q] (real part) and y[q] (imaginary part). Unchecked: psi holds 2^n amplitudes.
template <std::floating_point FP, ForPolicy For = SequentialFor>
PauliExpectations pauli_expectations(std::span<const cplx<FP>> psi, qubit_t n,
                                     const For &par = For{}) {
    using Acc = std::vector<double>;  // x[0..n), y[0..n), z[0..n)
    const cplx<FP> *a = psi.data();
    const index_t dim = index_t{1} << n;
    Acc total = par.reduce(
        dim, Acc(3 * std::size_t(n), 0.0),
        [&](index_t lo, index_t hi) {
            Acc acc(3 * std::size_t(n), 0.0);
            double *x = acc.data();
            double *y = x + n;
            double *z = y + n;
            for (index_t i = lo; i < hi; ++i) {
                const cplx<FP> ai = a[i];
                const double p = double(ai.real()) * ai.real() + double(ai.imag()) * ai.imag();
                for (qubit_t q = 0; q < n; ++q) {
                    const index_t bit = index_t{1} << q;
                    if (i & bit) {
                        z[q] -= p;
                    } else {
                        z[q] += p;
                        const cplx<FP> aj = a[i | bit];
                        // conj(ai) * aj
                        x[q] += double(ai.real()) * aj.real() + double(ai.imag()) * aj.imag();
                        y[q] += double(ai.real()) * aj.imag() - double(ai.imag()) * aj.real();
                    }
                }
            }
            return acc;
        },
        [](Acc sum, const Acc &part) {
            for (std::size_t k = 0; k < sum.size(); ++k)
                sum[k] += part[k];
            return sum;
        });
    PauliExpectations out;
    out.x.assign(total.begin(), total.begin() + n);
    out.y.assign(total.begin() + n, total.begin() + 2 * n);
    out.z.assign(total.begin() + 2 * n, total.end());
    for (qubit_t q = 0; q < n; ++q) {
        out.x[q] *= 2.0;
        out.y[q] *= 2.0;
    }
    return out;
}

/// Reference: for each qubit and each Pauli P, applies P to a copy of the state with the
/// plain one-qubit kernel and takes Re⟨ψ|Pψ⟩.
template <std::floating_point FP>
PauliExpectations pauli_expectations_basic(std::span<const cplx<FP>> psi, qubit_t n) {
    PauliExpectations out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    std::vector<double> *lists[3] = {&out.x, &out.y, &out.z};
    const Mat2<FP> paulis[3] = {gates::X<FP>(), gates::Y<FP>(), gates::Z<FP>()};
    for (qubit_t q = 0; q < n; ++q) {
        for (int k = 0; k < 3; ++k) {
            std::vector<cplx<FP>> moved(psi.begin(), psi.end());
            apply_1q_basic(std::span<cplx<FP>>(moved), paulis[k], q);
            std::complex<double> s = 0.0;
            for (std::size_t i = 0; i < moved.size(); ++i)
                s += std::conj(std::complex<double>(psi[i])) * std::complex<double>(moved[i]);
            (*lists[k])[q] = s.real();
        }
    }
    return out;
}

}  // namespace kernels

/// Checked entry point: psi must hold 2^n amplitudes.
template <std::floating_point FP, ForPolicy For = SequentialFor>
PauliExpectations pauli_expectations(std::span<const cplx<FP>> psi, qubit_t n,
                                     const For &par = For{}) {
    LUMENOR_CORE_CHECK_ARG(n < 8 * sizeof(index_t) - 1, "too many qubits: " << n);
    LUMENOR_CORE_CHECK_DIM(psi.size() == (index_t{1} << n),
                           "expected " << (index_t{1} << n) << " amplitudes, got " << psi.size());
    return kernels::pauli_expectations(psi, n, par);
}

}  // namespace lumenor::core
