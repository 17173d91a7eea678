// Pure n-qubit state as 2^n complex amplitudes, with gate application, measurement
// statistics and sampling.
//
// Convention: bit q of an amplitude index holds qubit q (qubit 0 is the least significant
// bit), so for 3 qubits index 6 = 0b110 is |q2=1, q1=1, q0=0⟩. Gate matrices follow
// gates.hpp: row-major, first listed qubit = most significant bit of the small matrix index.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <random>
#include <span>
#include <vector>

#include "lumenor/core/checks.hpp"
#include "lumenor/core/errors.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/large_blocks.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/sampling.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// State vector over `num_qubits` qubits at precision FP; loops run through the policy For.
template <std::floating_point FP, ForPolicy For = SequentialFor>
class StateVector {
public:
    using value_type = cplx<FP>;
    using policy_type = For;

    /// |0…0⟩ on `num_qubits` qubits (0 qubits is the one-amplitude state [1]).
    explicit StateVector(qubit_t num_qubits, For policy = For{})
        : n_((detail::check_num_qubits(num_qubits, 1), num_qubits)), policy_(std::move(policy)),
          amps_(index_t{1} << num_qubits) {
        amps_[0] = cplx<FP>(1);  // the rest is zero from the allocation
    }

    /// State with the given 2^num_qubits amplitudes (taken as they are, not normalised).
    StateVector(qubit_t num_qubits, std::span<const cplx<FP>> amplitudes, For policy = For{})
        : n_((detail::check_num_qubits(num_qubits, 1), num_qubits)), policy_(std::move(policy)) {
        LUMENOR_CORE_CHECK_DIM(amplitudes.size() == index_t{1} << num_qubits,
                               "expected " << (index_t{1} << num_qubits) << " amplitudes, got "
                                           << amplitudes.size());
        amps_ = ZeroedBuffer<cplx<FP>>(amplitudes);  // one copy, no zero state written first
    }

    qubit_t num_qubits() const noexcept { return n_; }
    /// Number of amplitudes, 2^num_qubits.
    index_t dim() const noexcept { return amps_.size(); }
    const For &policy() const noexcept { return policy_; }

    std::span<const cplx<FP>> amplitudes() const noexcept { return amps_; }
    std::span<cplx<FP>> amplitudes() noexcept { return amps_; }
    /// Bounds-checked amplitude of basis state `index`.
    cplx<FP> amplitude(index_t index) const {
        LUMENOR_CORE_CHECK_ARG(
            index < dim(), "amplitude index " << index << " out of range for dimension " << dim());
        return amps_[index];
    }

    /// Back to |0…0⟩.
    void reset() { set_basis_state(0); }
    /// The computational basis state |index⟩.
    void set_basis_state(index_t index) {
        LUMENOR_CORE_CHECK_ARG(index < dim(),
                               "basis state " << index << " out of range for " << n_ << " qubits");
        std::fill(amps_.begin(), amps_.end(), cplx<FP>(0));
        amps_[index] = cplx<FP>(1);
    }
    void set_amplitudes(std::span<const cplx<FP>> amplitudes) {
        LUMENOR_CORE_CHECK_DIM(amplitudes.size() == dim(),
                               "expected " << dim() << " amplitudes, got " << amplitudes.size());
        std::copy(amplitudes.begin(), amplitudes.end(), amps_.begin());
    }

    void apply_1q(const Mat2<FP> &m, qubit_t q) {
        detail::check_qubit(q, n_);
        kernels::apply_1q(std::span<cplx<FP>>(amps_), m, q, policy_);
    }
    /// `m` on the ordered pair (q0, q1); q0 is the high bit of m's index.
    void apply_2q(const Mat4<FP> &m, qubit_t q0, qubit_t q1) {
        detail::check_distinct_pair(q0, q1, n_);
        kernels::apply_2q(std::span<cplx<FP>>(amps_), m, q0, q1, policy_);
    }
    /// Row-major 2^k×2^k matrix on the ordered `targets` (first = most significant bit).
    void apply_matrix(std::span<const cplx<FP>> m, QubitList targets) {
        detail::check_qubits(targets, n_);
        detail::check_matrix_size(m.size(), targets.size());
        kernels::apply_matrix(std::span<cplx<FP>>(amps_), m, targets, policy_);
    }
    /// `m` on `targets` where every qubit in `controls` is |1⟩.
    void apply_controlled(std::span<const cplx<FP>> m, QubitList controls, QubitList targets) {
        detail::check_qubits(targets, n_, controls);
        detail::check_matrix_size(m.size(), targets.size());
        if (controls.empty()) {
            kernels::apply_matrix(std::span<cplx<FP>>(amps_), m, targets, policy_);
        } else {
            kernels::apply_controlled(std::span<cplx<FP>>(amps_), m, controls, targets, policy_);
        }
    }
    void apply(const GateOp<FP> &op) { apply_controlled(op.matrix, op.controls, op.targets); }

    /// |amplitude|² of every basis state.
    std::vector<FP> probabilities() const {
        std::vector<FP> p(dim());
        const cplx<FP> *a = amps_.data();
        FP *out = p.data();
        policy_(dim(), [=](index_t lo, index_t hi) {
            for (index_t i = lo; i < hi; ++i)
                out[i] = std::norm(a[i]);
        });
        return p;
    }

    /// Σ |amplitude|².
    FP norm_squared() const {
        const cplx<FP> *a = amps_.data();
        return static_cast<FP>(sum(dim(), [=](index_t i) { return accum_t<FP>(std::norm(a[i])); }));
    }
    FP norm() const { return std::sqrt(norm_squared()); }
    /// Scales to unit norm; a zero state is an error.
    void normalize() {
        const FP nrm = norm();
        LUMENOR_CORE_CHECK_ARG(nrm > 0, "cannot normalize a zero state");
        const FP inv = FP(1) / nrm;
        cplx<FP> *a = amps_.data();
        policy_(dim(), [=](index_t lo, index_t hi) {
            for (index_t i = lo; i < hi; ++i)
                a[i] *= inv;
        });
    }

    /// ⟨Z_q⟩.
    FP expectation_z(qubit_t q) const {
        detail::check_qubit(q, n_);
        return parity_expectation(index_t{1} << q);
    }
    /// ⟨Z_{q0} Z_{q1} …⟩ over distinct qubits; the empty product is ⟨I⟩ = norm².
    FP expectation_z_product(QubitList qubits) const {
        detail::check_qubits(qubits, n_);
        index_t mask = 0;
        for (qubit_t q : qubits)
            mask |= index_t{1} << q;
        return parity_expectation(mask);
    }

    /// Probabilities of the outcomes of measuring `qubits`: entry j has bit i of j equal to the
    /// value of qubits[i] (so the full list 0, 1, …, n-1 gives probabilities()).
    std::vector<FP> marginal_probabilities(QubitList qubits) const {
        detail::check_qubits(qubits, n_);
        const std::size_t m = qubits.size();
        const index_t out_dim = index_t{1} << m;
        const std::vector<qubit_t> qs(qubits.begin(), qubits.end());
        const cplx<FP> *a = amps_.data();
        std::vector<accum_t<FP>> acc;
        if (out_dim <= 64) {
            // Few outcomes: one pass over the state, each range summing into its own small histogram.
            using Hist = std::vector<accum_t<FP>>;
            acc = policy_.reduce(
                dim(), Hist(out_dim),
                [&](index_t lo, index_t hi) {
                    Hist h(out_dim);
                    for (index_t i = lo; i < hi; ++i) {
                        index_t j = 0;
                        for (std::size_t b = 0; b < m; ++b)
                            j |= ((i >> qs[b]) & 1) << b;
                        h[j] += std::norm(a[i]);
                    }
                    return h;
                },
                [](Hist x, Hist y) {
                    for (std::size_t j = 0; j < x.size(); ++j)
                        x[j] += y[j];
                    return x;
                });
        } else {
            // Many outcomes: each outcome sums its own 2^(n-m) amplitudes.
            std::vector<qubit_t> sorted = qs;
            std::sort(sorted.begin(), sorted.end());
            const index_t rest = dim() >> m;
            acc.assign(out_dim, 0);
            accum_t<FP> *out = acc.data();
            policy_(out_dim, [&, out](index_t lo, index_t hi) {
                for (index_t j = lo; j < hi; ++j) {
                    index_t fixed = 0;
                    for (std::size_t b = 0; b < m; ++b)
                        fixed |= ((j >> b) & 1) << qs[b];
                    accum_t<FP> s = 0;
                    for (index_t t = 0; t < rest; ++t) {
                        s += std::norm(
                            a[kernels::detail::insert_zero_bits(t, sorted.data(), m) | fixed]);
                    }
                    out[j] = s;
                }
            });
        }
        return std::vector<FP>(acc.begin(), acc.end());
    }

    /// `shots` basis-state indices drawn i.i.d. from |amplitude|² (normalised by the norm),
    /// in O(2^n + shots) time; basis states of zero amplitude are never drawn.
    template <std::uniform_random_bit_generator URBG>
    std::vector<index_t> sample(std::size_t shots, URBG &rng) const {
        const cplx<FP> *a = amps_.data();
        return detail::sample_weighted(
            dim(), [a](index_t i) { return std::norm(a[i]); }, shots, rng);
    }

private:
    template <typename Term>
    accum_t<FP> sum(index_t count, Term term) const {
        return parallel_sum<accum_t<FP>>(policy_, count, term);
    }

    /// Σ |a_i|² (-1)^{popcount(i & mask)}.
    FP parity_expectation(index_t mask) const {
        const cplx<FP> *a = amps_.data();
        return static_cast<FP>(sum(dim(), [=](index_t i) {
            const accum_t<FP> v = std::norm(a[i]);
            return kernels::detail::parity(i & mask) ? -v : v;
        }));
    }

    qubit_t n_;
    For policy_;
    /// Zeroed at allocation; large states on huge pages (see large_blocks.hpp).
    ZeroedBuffer<cplx<FP>> amps_;
};

/// ⟨a|b⟩ = Σ conj(a_i) b_i; the states must have the same number of qubits.
template <std::floating_point FP, ForPolicy ForA, ForPolicy ForB>
cplx<FP> inner_product(const StateVector<FP, ForA> &a, const StateVector<FP, ForB> &b) {
    LUMENOR_CORE_CHECK_DIM(a.num_qubits() == b.num_qubits(), "inner product of states on "
                                                                 << a.num_qubits() << " and "
                                                                 << b.num_qubits() << " qubits");
    using C = cplx<accum_t<FP>>;
    const cplx<FP> *x = a.amplitudes().data();
    const cplx<FP> *y = b.amplitudes().data();
    const C s = a.policy().reduce(
        a.dim(), C(0),
        [=](index_t lo, index_t hi) {
            accum_t<FP> re = 0, im = 0;
            for (index_t i = lo; i < hi; ++i) {
                re +=
                    accum_t<FP>(x[i].real()) * y[i].real() + accum_t<FP>(x[i].imag()) * y[i].imag();
                im +=
                    accum_t<FP>(x[i].real()) * y[i].imag() - accum_t<FP>(x[i].imag()) * y[i].real();
            }
            return C(re, im);
        },
        [](C p, C q) { return p + q; });
    return cplx<FP>(s);
}

/// |⟨a|b⟩|², the fidelity of two normalised pure states.
template <std::floating_point FP, ForPolicy ForA, ForPolicy ForB>
FP fidelity(const StateVector<FP, ForA> &a, const StateVector<FP, ForB> &b) {
    return std::norm(inner_product(a, b));
}

}  // namespace lumenor::core
