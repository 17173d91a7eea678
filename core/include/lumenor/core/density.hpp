// Mixed n-qubit state as a 2^n×2^n density matrix: unitaries, Kraus channels, partial traces
// and measurement statistics.
//
// Basis indices follow StateVector (bit q = qubit q, qubit 0 least significant); the matrix
// is row-major, ρ(r, c) at matrix()[r * 2^n + c]. Gate and Kraus matrices follow gates.hpp
// (first listed qubit = most significant bit of the small matrix index).
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <random>
#include <ranges>
#include <span>
#include <type_traits>
#include <vector>

#include "lumenor/core/checks.hpp"
#include "lumenor/core/errors.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/linalg.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/sampling.hpp"
#include "lumenor/core/statevector.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// A range of row-major matrices at precision FP, e.g. std::vector<Mat2<FP>> or
/// std::vector<std::vector<cplx<FP>>>.
template <typename R, typename FP>
concept MatrixRange =
    std::ranges::forward_range<R> &&
    std::convertible_to<std::ranges::range_reference_t<R>, std::span<const cplx<FP>>>;

/// Scalar precision of a range of complex matrices.
template <typename R>
using matrix_range_fp_t =
    typename std::ranges::range_value_t<std::ranges::range_value_t<R>>::value_type;

/// Density matrix over `num_qubits` qubits at precision FP; loops run through the policy For.
///
/// The 4^n entries form a flat array over 2n index bits, row index in the high n bits. Then
/// U ρ U† is the state-vector kernel with U on bits q + n (rows) and conj(U) on bits q
/// (columns), and a Kraus channel Σ K ρ K† is the single superoperator Σ K ⊗ conj(K) on
/// bits (q + n…, q…).
template <std::floating_point FP, ForPolicy For = SequentialFor>
class DensityMatrix {
public:
    using value_type = cplx<FP>;
    using policy_type = For;

    /// |0…0⟩⟨0…0| on `num_qubits` qubits.
    explicit DensityMatrix(qubit_t num_qubits, For policy = For{})
        : n_((detail::check_num_qubits(num_qubits, 2), num_qubits)), dim_(index_t{1} << num_qubits),
          policy_(std::move(policy)), rho_(dim_ * dim_) {
        rho_[0] = cplx<FP>(1);
    }
    /// |ψ⟩⟨ψ|.
    template <ForPolicy ForS>
    explicit DensityMatrix(const StateVector<FP, ForS> &psi, For policy = For{})
        : DensityMatrix(psi.num_qubits(), std::move(policy)) {
        set_pure_state(psi.amplitudes());
    }

    qubit_t num_qubits() const noexcept { return n_; }
    /// Side length 2^num_qubits.
    index_t dim() const noexcept { return dim_; }
    const For &policy() const noexcept { return policy_; }

    /// Row-major entries.
    std::span<const cplx<FP>> matrix() const noexcept { return rho_; }
    std::span<cplx<FP>> matrix() noexcept { return rho_; }
    /// Bounds-checked ρ(row, col).
    cplx<FP> at(index_t row, index_t col) const {
        LUMENOR_CORE_CHECK_ARG(row < dim_ && col < dim_,
                               "entry (" << row << ", " << col << ") out of range for dimension "
                                         << dim_);
        return rho_[row * dim_ + col];
    }
    DenseMatrix<FP> to_dense() const {
        return DenseMatrix<FP>(dim_, dim_, std::vector<cplx<FP>>(rho_.begin(), rho_.end()));
    }

    /// Back to |0…0⟩⟨0…0|.
    void reset() {
        std::fill(rho_.begin(), rho_.end(), cplx<FP>(0));
        rho_[0] = cplx<FP>(1);
    }
    /// |ψ⟩⟨ψ| from 2^n amplitudes.
    void set_pure_state(std::span<const cplx<FP>> amplitudes) {
        LUMENOR_CORE_CHECK_DIM(amplitudes.size() == dim_,
                               "expected " << dim_ << " amplitudes, got " << amplitudes.size());
        const cplx<FP> *a = amplitudes.data();
        cplx<FP> *out = rho_.data();
        const index_t d = dim_;
        policy_(d, [=](index_t lo, index_t hi) {
            for (index_t r = lo; r < hi; ++r)
                for (index_t c = 0; c < d; ++c)
                    out[r * d + c] = a[r] * std::conj(a[c]);
        });
    }
    /// Row-major 4^n entries, taken as they are.
    void set_matrix(std::span<const cplx<FP>> entries) {
        LUMENOR_CORE_CHECK_DIM(entries.size() == rho_.size(), "expected " << rho_.size()
                                                                          << " matrix entries, got "
                                                                          << entries.size());
        std::copy(entries.begin(), entries.end(), rho_.begin());
    }

    void apply_1q(const Mat2<FP> &m, qubit_t q) {
        detail::check_qubit(q, n_);
        kernels::apply_1q(data(), m, q + n_, policy_);
        kernels::apply_1q(data(), conjugated(m), q, policy_);
    }
    void apply_2q(const Mat4<FP> &m, qubit_t q0, qubit_t q1) {
        detail::check_distinct_pair(q0, q1, n_);
        kernels::apply_2q(data(), m, q0 + n_, q1 + n_, policy_);
        kernels::apply_2q(data(), conjugated(m), q0, q1, policy_);
    }
    /// ρ ← U ρ U† with U a row-major 2^k×2^k matrix on the ordered `targets`.
    void apply_matrix(std::span<const cplx<FP>> m, QubitList targets) {
        detail::check_qubits(targets, n_);
        detail::check_matrix_size(m.size(), targets.size());
        kernels::apply_matrix(data(), m, shifted(targets), policy_);
        kernels::apply_matrix(data(), std::span<const cplx<FP>>(conjugated(m)), targets, policy_);
    }
    void apply_controlled(std::span<const cplx<FP>> m, QubitList controls, QubitList targets) {
        detail::check_qubits(targets, n_, controls);
        detail::check_matrix_size(m.size(), targets.size());
        kernels::apply_controlled(data(), m, shifted(controls), shifted(targets), policy_);
        kernels::apply_controlled(data(), std::span<const cplx<FP>>(conjugated(m)), controls,
                                  targets, policy_);
    }
    void apply(const GateOp<FP> &op) { apply_controlled(op.matrix, op.controls, op.targets); }

    /// ρ ← Σ_j K_j ρ K_j† for Kraus operators K_j, each a row-major 2^k×2^k matrix on the
    /// ordered `qubits`. Completeness is not enforced (trace-decreasing maps are allowed);
    /// is_kraus_complete checks it.
    template <typename Ops>
        requires MatrixRange<Ops, FP>
    void apply_kraus(const Ops &ops, QubitList qubits) {
        detail::check_qubits(qubits, n_);
        const std::size_t k = qubits.size();
        const std::size_t d = std::size_t{1} << k, sd = d * d;
        LUMENOR_CORE_CHECK_ARG(std::ranges::begin(ops) != std::ranges::end(ops),
                               "a Kraus channel needs at least one operator");
        // Superoperator S = Σ K ⊗ conj(K): S[(r·d + c), (r'·d + c')] = Σ K(r, r') conj(K(c, c')).
        std::vector<cplx<FP>> super(sd * sd);
        for (std::span<const cplx<FP>> kop : ops) {
            detail::check_matrix_size(kop.size(), k);
            for (std::size_t r = 0; r < d; ++r)
                for (std::size_t rp = 0; rp < d; ++rp) {
                    const cplx<FP> krr = kop[r * d + rp];
                    if (krr == cplx<FP>(0))
                        continue;
                    for (std::size_t c = 0; c < d; ++c)
                        for (std::size_t cp = 0; cp < d; ++cp)
                            super[(r * d + c) * sd + (rp * d + cp)] +=
                                krr * std::conj(kop[c * d + cp]);
                }
        }
        std::vector<qubit_t> targets = shifted(qubits);
        targets.insert(targets.end(), qubits.begin(), qubits.end());
        kernels::apply_matrix(data(), std::span<const cplx<FP>>(super), targets, policy_);
    }

    /// Real part of Tr ρ.
    FP trace() const {
        const cplx<FP> *p = rho_.data();
        const index_t stride = dim_ + 1;
        return static_cast<FP>(
            sum(dim_, [=](index_t i) { return accum_t<FP>(p[i * stride].real()); }));
    }
    /// Tr ρ² = Σ |ρ(r, c)|² for Hermitian ρ.
    FP purity() const {
        const cplx<FP> *p = rho_.data();
        return static_cast<FP>(
            sum(rho_.size(), [=](index_t i) { return accum_t<FP>(std::norm(p[i])); }));
    }
    /// Diagonal of ρ (real parts): the computational-basis outcome probabilities.
    std::vector<FP> probabilities() const {
        std::vector<FP> out(dim_);
        for (index_t i = 0; i < dim_; ++i)
            out[i] = rho_[i * (dim_ + 1)].real();
        return out;
    }
    /// Tr(Z_q ρ).
    FP expectation_z(qubit_t q) const {
        detail::check_qubit(q, n_);
        return parity_expectation(index_t{1} << q);
    }
    /// Tr(Z_{q0} Z_{q1} … ρ) over distinct qubits.
    FP expectation_z_product(QubitList qubits) const {
        detail::check_qubits(qubits, n_);
        index_t mask = 0;
        for (qubit_t q : qubits)
            mask |= index_t{1} << q;
        return parity_expectation(mask);
    }

    /// Reduced state after tracing out `traced` (distinct qubits, any order). The kept qubits
    /// keep their relative order and are renumbered 0, 1, … from the lowest.
    DensityMatrix partial_trace(QubitList traced) const {
        detail::check_qubits(traced, n_);
        std::vector<bool> is_traced(n_, false);
        for (qubit_t q : traced)
            is_traced[q] = true;
        std::vector<qubit_t> kept, gone;
        for (qubit_t q = 0; q < n_; ++q)
            (is_traced[q] ? gone : kept).push_back(q);
        const auto deposit_table = [](const std::vector<qubit_t> &positions) {
            std::vector<index_t> table(index_t{1} << positions.size(), 0);
            for (index_t j = 0; j < table.size(); ++j)
                for (std::size_t b = 0; b < positions.size(); ++b)
                    table[j] |= ((j >> b) & 1) << positions[b];
            return table;
        };
        const std::vector<index_t> keep_at = deposit_table(kept), trace_at = deposit_table(gone);
        DensityMatrix out(kept.size(), policy_);
        const index_t m = out.dim(), d = dim_;
        const cplx<FP> *src = rho_.data();
        cplx<FP> *dst = out.rho_.data();
        policy_(m * m, [&, src, dst, m, d](index_t lo, index_t hi) {
            for (index_t e = lo; e < hi; ++e) {
                const index_t r = keep_at[e / m], c = keep_at[e % m];
                cplx<accum_t<FP>> s(0);
                for (index_t t : trace_at)
                    s += cplx<accum_t<FP>>(src[(r | t) * d + (c | t)]);
                dst[e] = cplx<FP>(s);
            }
        });
        return out;
    }

    /// `shots` basis-state indices drawn i.i.d. from the diagonal of ρ (normalised by the trace;
    /// round-off negatives count as 0).
    template <std::uniform_random_bit_generator URBG>
    std::vector<index_t> sample(std::size_t shots, URBG &rng) const {
        const cplx<FP> *p = rho_.data();
        const index_t stride = dim_ + 1;
        return detail::sample_weighted(
            dim_, [=](index_t i) { return std::max(FP(0), p[i * stride].real()); }, shots, rng);
    }

private:
    std::span<cplx<FP>> data() noexcept { return rho_; }

    std::vector<qubit_t> shifted(QubitList qubits) const {
        std::vector<qubit_t> out(qubits.begin(), qubits.end());
        for (qubit_t &q : out)
            q += n_;
        return out;
    }

    template <std::size_t N>
    static std::array<cplx<FP>, N> conjugated(const std::array<cplx<FP>, N> &m) {
        std::array<cplx<FP>, N> out;
        for (std::size_t i = 0; i < N; ++i)
            out[i] = std::conj(m[i]);
        return out;
    }
    static std::vector<cplx<FP>> conjugated(std::span<const cplx<FP>> m) {
        std::vector<cplx<FP>> out(m.size());
        for (std::size_t i = 0; i < m.size(); ++i)
            out[i] = std::conj(m[i]);
        return out;
    }

    template <typename Term>
    accum_t<FP> sum(index_t count, Term term) const {
        return parallel_sum<accum_t<FP>>(policy_, count, term);
    }

    FP parity_expectation(index_t mask) const {
        const cplx<FP> *p = rho_.data();
        const index_t stride = dim_ + 1;
        return static_cast<FP>(sum(dim_, [=](index_t i) {
            const accum_t<FP> v = p[i * stride].real();
            return kernels::detail::parity(i & mask) ? -v : v;
        }));
    }

    qubit_t n_;
    index_t dim_;
    For policy_;
    aligned_vector<cplx<FP>> rho_;
};

/// Whether Σ K†K = I entrywise within `atol` for square matrices of one common size.
/// An empty set is not complete.
template <typename Ops, typename FP = matrix_range_fp_t<Ops>>
    requires MatrixRange<Ops, FP>
bool is_kraus_complete(const Ops &ops, std::type_identity_t<FP> atol = default_atol<FP>()) {
    std::size_t entries = 0, d = 0;
    std::vector<cplx<accum_t<FP>>> s;
    for (std::span<const cplx<FP>> k : ops) {
        if (s.empty()) {
            entries = k.size();
            while (d * d < entries)
                ++d;
            LUMENOR_CORE_CHECK_DIM(d * d == entries && d > 0,
                                   entries << " entries do not form a square matrix");
            s.assign(entries, cplx<accum_t<FP>>(0));
        }
        LUMENOR_CORE_CHECK_DIM(k.size() == entries,
                               "Kraus operators differ in size: " << entries << " and " << k.size()
                                                                  << " entries");
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j)
                for (std::size_t r = 0; r < d; ++r)
                    s[i * d + j] += cplx<accum_t<FP>>(std::conj(k[r * d + i]) * k[r * d + j]);
    }
    if (s.empty())
        return false;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j)
            if (std::abs(s[i * d + j] - cplx<accum_t<FP>>(i == j ? 1 : 0)) > atol)
                return false;
    return true;
}

}  // namespace lumenor::core
