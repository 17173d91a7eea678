// Layered rotation circuits (RY then RZ on chosen qubits, then a fixed list of CNOTs, layer
// after layer) over a given initial state: the final state, its per-qubit Pauli expectations
// and the exact gradient of any weighted sum of those expectations with respect to every
// angle by the adjoint method (one backward sweep), with plain references beside them.
//
// Qubits are core qubits (bit q of an amplitude index). Angles are laid out layer by layer,
// qubit by qubit in the order of `RotationLayers::qubits`, the RY angle before the RZ angle.
#pragma once

#include <cmath>
#include <complex>
#include <span>
#include <utility>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/pauli_expectations.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

struct RotationLayers {
    qubit_t n = 0;                ///< qubits of the state
    std::size_t layers = 0;       ///< rotation layers
    std::vector<qubit_t> qubits;  ///< rotated qubits of each layer, in angle order
    std::vector<std::pair<qubit_t, qubit_t>>
        cnots;  ///< (control, target) after each layer's rotations

    std::size_t n_angles() const { return 2 * layers * qubits.size(); }

    void validate() const {
        LUMENOR_CORE_CHECK_ARG(n < 8 * sizeof(index_t) - 1,
                               "too many qubits: " + std::to_string(n));
        for (qubit_t q : qubits)
            LUMENOR_CORE_CHECK_ARG(q < n, "qubit " + std::to_string(q) + " out of range for " +
                                              std::to_string(n) + " qubits");
        for (auto [c, t] : cnots) {
            LUMENOR_CORE_CHECK_ARG(c < n && t < n,
                                   "CNOT qubit out of range for " + std::to_string(n) + " qubits");
            LUMENOR_CORE_CHECK_ARG(c != t, "CNOT control and target must differ");
        }
    }
};

/// Weights of the observable Σ_q wx[q]·X_q + wy[q]·Y_q + wz[q]·Z_q.
struct PauliWeights {
    std::vector<double> x, y, z;
};

namespace kernels {

/// RY(θ) on qubit q (real rotation of each amplitude pair).
template <std::floating_point FP>
void apply_ry(std::span<cplx<FP>> psi, FP theta, qubit_t q) {
    const FP c = std::cos(theta / 2), s = std::sin(theta / 2);
    const index_t half = psi.size() >> 1, bit = index_t{1} << q;
    cplx<FP> *a = psi.data();
    for (index_t k = 0; k < half; ++k) {
        const index_t i0 = detail::insert_zero_bit(k, q), i1 = i0 | bit;
        const cplx<FP> v0 = a[i0], v1 = a[i1];
        a[i0] = c * v0 - s * v1;
        a[i1] = s * v0 + c * v1;
    }
}

/// RZ(θ) on qubit q: diag(e^{-iθ/2}, e^{iθ/2}).
template <std::floating_point FP>
void apply_rz(std::span<cplx<FP>> psi, FP theta, qubit_t q) {
    const cplx<FP> p0(std::cos(theta / 2), -std::sin(theta / 2)), p1 = std::conj(p0);
    const index_t bit = index_t{1} << q;
    cplx<FP> *a = psi.data();
    for (index_t i = 0; i < psi.size(); ++i)
        a[i] *= (i & bit) ? p1 : p0;
}

/// CNOT (control c, target t): swaps the target pairs where the control is set.
template <std::floating_point FP>
void apply_cx(std::span<cplx<FP>> psi, qubit_t c, qubit_t t) {
    const index_t cb = index_t{1} << c, tb = index_t{1} << t;
    cplx<FP> *a = psi.data();
    for (index_t i = 0; i < psi.size(); ++i)
        if ((i & cb) && !(i & tb))
            std::swap(a[i], a[i | tb]);
}

/// Im⟨λ|P_q|φ⟩ for P = Y (axis 'y') or Z (axis 'z').
template <std::floating_point FP>
double imag_pauli_overlap(std::span<const cplx<FP>> lam, std::span<const cplx<FP>> phi, qubit_t q,
                          char axis) {
    const index_t bit = index_t{1} << q;
    double acc = 0;
    if (axis == 'z') {
        for (index_t i = 0; i < phi.size(); ++i) {
            const double v =
                double(lam[i].real()) * phi[i].imag() - double(lam[i].imag()) * phi[i].real();
            acc += (i & bit) ? -v : v;
        }
    } else {
        // (Yφ)_i = -i·φ_{i|bit} where bit q of i is clear, +i·φ_{i&~bit} where it is set.
        for (index_t i = 0; i < phi.size(); ++i) {
            const cplx<FP> p = phi[i ^ bit];
            // Im(conj(λ_i)·(±i)·p) = ±Re(conj(λ_i)·p)
            const double re = double(lam[i].real()) * p.real() + double(lam[i].imag()) * p.imag();
            acc += (i & bit) ? re : -re;
        }
    }
    return acc;
}

/// H|ψ⟩ for H = Σ_q wx[q]X_q + wy[q]Y_q + wz[q]Z_q, into `out`.
template <std::floating_point FP>
void apply_pauli_sum(std::span<const cplx<FP>> psi, qubit_t n, const PauliWeights &w,
                     std::span<cplx<FP>> out) {
    const cplx<FP> I(0, 1);
    for (index_t i = 0; i < psi.size(); ++i) {
        cplx<FP> acc = 0;
        for (qubit_t q = 0; q < n; ++q) {
            const index_t bit = index_t{1} << q;
            const bool set = i & bit;
            const cplx<FP> other = psi[i ^ bit];
            if (w.z[q] != 0)
                acc += FP(set ? -w.z[q] : w.z[q]) * psi[i];
            if (w.x[q] != 0)
                acc += FP(w.x[q]) * other;
            if (w.y[q] != 0)
                acc += FP(w.y[q]) * (set ? I : -I) * other;
        }
        out[i] = acc;
    }
}

}  // namespace kernels

/// Applies the layers to `psi` in place with the angles `theta` (n_angles() of them).
template <std::floating_point FP>
void apply_rotation_layers(std::span<cplx<FP>> psi, const RotationLayers &c,
                           std::span<const FP> theta) {
    std::size_t k = 0;
    for (std::size_t l = 0; l < c.layers; ++l) {
        for (qubit_t q : c.qubits) {
            kernels::apply_ry(psi, theta[k++], q);
            kernels::apply_rz(psi, theta[k++], q);
        }
        for (auto [ctl, tgt] : c.cnots)
            kernels::apply_cx(psi, ctl, tgt);
    }
}

/// Adds to `grad` (n_angles() entries) the gradient of ⟨ψ|H|ψ⟩ with respect to every angle,
/// H the weighted Pauli sum, ψ = `final_state` (the state after the layers, made with
/// `theta`). One backward sweep: two states are undone gate by gate, O(gates · 2^n).
template <std::floating_point FP>
void add_rotation_layers_gradient(std::span<const cplx<FP>> final_state, const RotationLayers &c,
                                  std::span<const FP> theta, const PauliWeights &w,
                                  std::span<double> grad) {
    const std::size_t dim = final_state.size();
    std::vector<cplx<FP>> phi(final_state.begin(), final_state.end()), lam(dim);
    kernels::apply_pauli_sum<FP>(final_state, c.n, w, lam);
    std::span<cplx<FP>> ph(phi), la(lam);
    std::size_t k = c.n_angles();
    for (std::size_t l = c.layers; l-- > 0;) {
        for (std::size_t j = c.cnots.size(); j-- > 0;) {
            kernels::apply_cx(ph, c.cnots[j].first, c.cnots[j].second);
            kernels::apply_cx(la, c.cnots[j].first, c.cnots[j].second);
        }
        for (std::size_t j = c.qubits.size(); j-- > 0;) {
            const qubit_t q = c.qubits[j];
            // RZ, then RY (the reverse of application); the derivative of exp(-iθP/2) is
            // -i/2·P·U, so d⟨H⟩/dθ = Im⟨λ|P|φ⟩ with both states taken just after the gate.
            --k;
            grad[k] += kernels::imag_pauli_overlap<FP>(la, ph, q, 'z');
            kernels::apply_rz(ph, -theta[k], q);
            kernels::apply_rz(la, -theta[k], q);
            --k;
            grad[k] += kernels::imag_pauli_overlap<FP>(la, ph, q, 'y');
            kernels::apply_ry(ph, -theta[k], q);
            kernels::apply_ry(la, -theta[k], q);
        }
    }
}

/// Reference: the layers through the general state-vector kernels and gate matrices.
template <std::floating_point FP>
void apply_rotation_layers_basic(std::span<cplx<FP>> psi, const RotationLayers &c,
                                 std::span<const FP> theta) {
    std::size_t k = 0;
    for (std::size_t l = 0; l < c.layers; ++l) {
        for (qubit_t q : c.qubits) {
            kernels::apply_1q_basic(psi, gates::RY<FP>(theta[k++]), q);
            kernels::apply_1q_basic(psi, gates::RZ<FP>(theta[k++]), q);
        }
        for (auto [ctl, tgt] : c.cnots)
            kernels::apply_2q_basic(psi, gates::CNOT<FP>(), ctl, tgt);
    }
}

}  // namespace lumenor::core
