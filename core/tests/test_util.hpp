// Random states and matrices, tolerances and comparison helpers for the core test suite.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "lumenor/core/errors.hpp"
#include "lumenor/core/types.hpp"

namespace lumenor::core::testing {

using Precisions = ::testing::Types<float, double>;

/// Tolerance for results of O(dim) float or double arithmetic on unit-scale values.
template <typename FP>
constexpr FP tol() {
    return std::is_same_v<FP, float> ? FP(2e-5) : FP(1e-12);
}

template <typename FP>
std::vector<cplx<FP>> random_vector(std::size_t n, std::mt19937_64 &rng) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<cplx<FP>> v(n);
    for (auto &x : v)
        x = cplx<FP>(FP(g(rng)), FP(g(rng)));
    return v;
}

/// Normalised Gaussian amplitudes: a Haar-random pure state.
template <typename FP>
std::vector<cplx<FP>> random_state(qubit_t n, std::mt19937_64 &rng) {
    auto v = random_vector<FP>(std::size_t{1} << n, rng);
    double s = 0;
    for (auto &x : v)
        s += std::norm(std::complex<double>(x));
    for (auto &x : v)
        x /= FP(std::sqrt(s));
    return v;
}

/// Haar-random d×d unitary, row-major: Gram–Schmidt on the columns of a Gaussian matrix,
/// computed in double.
template <typename FP>
std::vector<cplx<FP>> random_unitary(std::size_t d, std::mt19937_64 &rng) {
    auto g = random_vector<double>(d * d, rng);
    for (std::size_t j = 0; j < d; ++j) {
        for (std::size_t p = 0; p < j; ++p) {
            std::complex<double> dot = 0;
            for (std::size_t i = 0; i < d; ++i)
                dot += std::conj(g[i * d + p]) * g[i * d + j];
            for (std::size_t i = 0; i < d; ++i)
                g[i * d + j] -= dot * g[i * d + p];
        }
        double nrm = 0;
        for (std::size_t i = 0; i < d; ++i)
            nrm += std::norm(g[i * d + j]);
        for (std::size_t i = 0; i < d; ++i)
            g[i * d + j] /= std::sqrt(nrm);
    }
    return std::vector<cplx<FP>>(g.begin(), g.end());
}

/// Largest |a_i - b_i|; the spans must have equal length.
template <typename FP>
double max_diff(std::span<const cplx<FP>> a, std::span<const cplx<FP>> b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        m = std::max(m, std::abs(std::complex<double>(a[i]) - std::complex<double>(b[i])));
    }
    return m;
}

template <typename FP>
::testing::AssertionResult all_close(std::span<const cplx<FP>> a, std::span<const cplx<FP>> b,
                                     double atol) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::abs(std::complex<double>(a[i]) - std::complex<double>(b[i])) > atol) {
            return ::testing::AssertionFailure()
                   << "entry " << i << ": " << a[i] << " vs " << b[i] << " (atol " << atol << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

/// Runs `fn`, expecting an exception of exactly `Expected` whose message contains `fragment`.
template <typename Expected, typename Fn>
::testing::AssertionResult throws_with(Fn &&fn, const std::string &fragment) {
    try {
        fn();
    } catch (const std::exception &e) {
        if (typeid(e) != typeid(Expected)) {
            return ::testing::AssertionFailure()
                   << "threw " << typeid(e).name() << " (\"" << e.what() << "\")";
        }
        const std::string msg = e.what();
        if (msg.find(fragment) == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "message \"" << msg << "\" lacks \"" << fragment << "\"";
        }
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

/// A call that must fail: with DimensionMismatch if `dimension`, else with exactly InvalidArgument.
struct ErrorCase {
    std::string name;
    std::function<void()> call;
    bool dimension;
    std::string fragment;
};

inline ::testing::AssertionResult fails_as_expected(const ErrorCase &c) {
    return c.dimension ? throws_with<DimensionMismatch>(c.call, c.fragment)
                       : throws_with<InvalidArgument>(c.call, c.fragment);
}

inline std::string error_case_name(const ::testing::TestParamInfo<ErrorCase> &info) {
    return info.param.name;
}

}  // namespace lumenor::core::testing
