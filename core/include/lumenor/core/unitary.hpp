// Full 2^n×2^n unitary of a gate sequence, unitarity checks and equality up to global phase.
//
// The unitary is a row-major DenseMatrix: entry (r, c) = ⟨r|U|c⟩ at data()[r * 2^n + c], with
// basis indices numbered as in StateVector (bit q = qubit q). Gates compose left to right in
// call order, U = G_k ⋯ G_1, so column c of U is the state reached from |c⟩; in particular
// U·e_0 equals the StateVector obtained by applying the same gates to |0…0⟩.
#pragma once

#include <cmath>
#include <concepts>
#include <span>
#include <type_traits>
#include <vector>

#include "lumenor/core/checks.hpp"
#include "lumenor/core/errors.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/linalg.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/statevector.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// Accumulates U ← G·U starting from the identity.
///
/// The row-major 4^n entries are a flat array over 2n index bits: the row index occupies the
/// high n bits, so a gate on circuit qubit q is the state-vector kernel on index bit q + n,
/// applied to every column at once.
template <std::floating_point FP, ForPolicy For = SequentialFor>
class UnitaryBuilder {
public:
    explicit UnitaryBuilder(qubit_t num_qubits, For policy = For{})
        : n_((detail::check_num_qubits(num_qubits, 2), num_qubits)), policy_(std::move(policy)),
          u_(DenseMatrix<FP>::identity(std::size_t{1} << num_qubits)) {}

    qubit_t num_qubits() const noexcept { return n_; }
    index_t dim() const noexcept { return u_.rows(); }
    const DenseMatrix<FP> &matrix() const noexcept { return u_; }

    /// Back to the identity.
    void reset() { u_ = DenseMatrix<FP>::identity(u_.rows()); }

    void apply_1q(const Mat2<FP> &m, qubit_t q) {
        detail::check_qubit(q, n_);
        kernels::apply_1q(u_.data(), m, q + n_, policy_);
    }
    void apply_2q(const Mat4<FP> &m, qubit_t q0, qubit_t q1) {
        detail::check_distinct_pair(q0, q1, n_);
        kernels::apply_2q(u_.data(), m, q0 + n_, q1 + n_, policy_);
    }
    void apply_matrix(std::span<const cplx<FP>> m, QubitList targets) {
        detail::check_qubits(targets, n_);
        detail::check_matrix_size(m.size(), targets.size());
        kernels::apply_matrix(u_.data(), m, shifted(targets), policy_);
    }
    void apply_controlled(std::span<const cplx<FP>> m, QubitList controls, QubitList targets) {
        detail::check_qubits(targets, n_, controls);
        detail::check_matrix_size(m.size(), targets.size());
        kernels::apply_controlled(u_.data(), m, shifted(controls), shifted(targets), policy_);
    }
    void apply(const GateOp<FP> &op) { apply_controlled(op.matrix, op.controls, op.targets); }

private:
    std::vector<qubit_t> shifted(QubitList qubits) const {
        std::vector<qubit_t> out(qubits.begin(), qubits.end());
        for (qubit_t &q : out)
            q += n_;
        return out;
    }

    qubit_t n_;
    For policy_;
    DenseMatrix<FP> u_;
};

/// Unitary of `ops` applied in order on `num_qubits` qubits.
template <std::floating_point FP>
DenseMatrix<FP> build_unitary(qubit_t num_qubits, std::span<const GateOp<FP>> ops) {
    UnitaryBuilder<FP> builder(num_qubits);
    for (const auto &op : ops)
        builder.apply(op);
    return builder.matrix();
}
template <std::floating_point FP>
DenseMatrix<FP> build_unitary(qubit_t num_qubits, const std::vector<GateOp<FP>> &ops) {
    return build_unitary(num_qubits, std::span<const GateOp<FP>>(ops));
}

/// Whether b = e^{iφ}·a entrywise within `atol` for some real φ; works on flattened matrices
/// and state vectors alike. φ is taken from ⟨a|b⟩, the least-squares optimal phase.
template <std::floating_point FP>
bool equal_up_to_global_phase(std::span<const cplx<FP>> a, std::span<const cplx<FP>> b,
                              std::type_identity_t<FP> atol = default_atol<FP>()) {
    LUMENOR_CORE_CHECK_DIM(a.size() == b.size(),
                           "cannot compare " << a.size() << " entries with " << b.size());
    cplx<accum_t<FP>> overlap(0);
    for (std::size_t i = 0; i < a.size(); ++i)
        overlap += cplx<accum_t<FP>>(std::conj(a[i]) * b[i]);
    const accum_t<FP> mag = std::abs(overlap);
    const cplx<FP> phase = mag > 0 ? cplx<FP>(overlap / mag) : cplx<FP>(1);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::abs(phase * a[i] - b[i]) > atol)
            return false;
    }
    return true;
}
template <std::floating_point FP>
bool equal_up_to_global_phase(const DenseMatrix<FP> &a, const DenseMatrix<FP> &b,
                              std::type_identity_t<FP> atol = default_atol<FP>()) {
    LUMENOR_CORE_CHECK_DIM(a.rows() == b.rows() && a.cols() == b.cols(),
                           "cannot compare a " << a.rows() << "x" << a.cols() << " with a "
                                               << b.rows() << "x" << b.cols() << " matrix");
    return equal_up_to_global_phase(a.data(), b.data(), atol);
}
template <std::floating_point FP, std::size_t N>
bool equal_up_to_global_phase(const std::array<cplx<FP>, N> &a, const std::array<cplx<FP>, N> &b,
                              std::type_identity_t<FP> atol = default_atol<FP>()) {
    return equal_up_to_global_phase(std::span<const cplx<FP>>(a), std::span<const cplx<FP>>(b),
                                    atol);
}
template <std::floating_point FP>
bool equal_up_to_global_phase(const std::vector<cplx<FP>> &a, const std::vector<cplx<FP>> &b,
                              std::type_identity_t<FP> atol = default_atol<FP>()) {
    return equal_up_to_global_phase(std::span<const cplx<FP>>(a), std::span<const cplx<FP>>(b),
                                    atol);
}
template <std::floating_point FP, ForPolicy ForA, ForPolicy ForB>
bool equal_up_to_global_phase(const StateVector<FP, ForA> &a, const StateVector<FP, ForB> &b,
                              std::type_identity_t<FP> atol = default_atol<FP>()) {
    LUMENOR_CORE_CHECK_DIM(a.num_qubits() == b.num_qubits(), "cannot compare states on "
                                                                 << a.num_qubits() << " and "
                                                                 << b.num_qubits() << " qubits");
    return equal_up_to_global_phase(a.amplitudes(), b.amplitudes(), atol);
}

/// Whether the row-major d×d matrix `m` (d² = m.size()) satisfies M†M = I entrywise within `atol`.
template <std::floating_point FP>
bool is_unitary(std::span<const cplx<FP>> m, std::type_identity_t<FP> atol = default_atol<FP>()) {
    std::size_t d = 0;
    while (d * d < m.size())
        ++d;
    LUMENOR_CORE_CHECK_DIM(d * d == m.size(), m.size() << " entries do not form a square matrix");
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            cplx<accum_t<FP>> s(0);
            for (std::size_t k = 0; k < d; ++k)
                s += cplx<accum_t<FP>>(std::conj(m[k * d + i]) * m[k * d + j]);
            if (std::abs(s - cplx<accum_t<FP>>(i == j ? 1 : 0)) > atol)
                return false;
        }
    return true;
}
template <std::floating_point FP>
bool is_unitary(const DenseMatrix<FP> &m, std::type_identity_t<FP> atol = default_atol<FP>()) {
    if (!m.is_square())
        return false;
    return is_unitary(m.data(), atol);
}
template <std::floating_point FP, std::size_t N>
bool is_unitary(const std::array<cplx<FP>, N> &m,
                std::type_identity_t<FP> atol = default_atol<FP>()) {
    return is_unitary(std::span<const cplx<FP>>(m), atol);
}

}  // namespace lumenor::core
