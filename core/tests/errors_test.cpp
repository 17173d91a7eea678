// Tests of the exception hierarchy and the precondition macros.
#include "lumenor/core/errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_util.hpp"

namespace lumenor::core {
namespace {

using testing::throws_with;

// The bound is strict: with n = 3, q = 2 passes and q = 3 would already throw.
void require_qubit(std::size_t q, std::size_t n) {
    LUMENOR_CORE_CHECK_ARG(q < n, "qubit " << q << " out of range for " << n << " qubits");
}

TEST(Errors, CheckMacrosThrowTheirTypeWithStreamedMessage) {
    EXPECT_NO_THROW(require_qubit(2, 3));
    EXPECT_TRUE(throws_with<InvalidArgument>([] { require_qubit(5, 3); },
                                             "qubit 5 out of range for 3 qubits"));
    // The message mixes text and numbers joined by <<, so the macro has to stream its last
    // argument rather than treat it as a finished string.
    EXPECT_TRUE(throws_with<DimensionMismatch>(
        [] { LUMENOR_CORE_CHECK_DIM(3 == 4, "expected " << 4 << " amplitudes, got " << 3); },
        "expected 4 amplitudes, got 3"));
    // Unlike the ARG and DIM forms, this one is told which exception type to throw.
    EXPECT_TRUE(throws_with<Error>([] { LUMENOR_CORE_CHECK(false, Error, "x=" << 1.5); }, "x=1.5"));
    EXPECT_TRUE(throws_with<Error>([] { LUMENOR_CORE_FAIL(Error, "always"); }, "always"));
}

TEST(Errors, MessageIsEvaluatedOnlyOnFailure) {
    int evaluated = 0;
    // Building the message has a side effect, so the counter shows whether the macro evaluated
    // that argument at all.
    auto message = [&] {
        ++evaluated;
        return std::string("bad");
    };
    LUMENOR_CORE_CHECK_ARG(true, message());
    EXPECT_EQ(evaluated, 0);
    // The count must go from 0 to exactly 1; a macro that expanded its message twice would leave
    // 2.
    EXPECT_THROW(LUMENOR_CORE_CHECK_ARG(false, message()), InvalidArgument);
    EXPECT_EQ(evaluated, 1);
}

TEST(Errors, DerivedErrorsAreCaughtAsTheirBases) {
    auto throw_dim = [] { throw DimensionMismatch("expected 4 amplitudes, got 3"); };
    EXPECT_THROW(throw_dim(), InvalidArgument);
    EXPECT_THROW(throw_dim(), Error);
    EXPECT_THROW(throw_dim(), std::runtime_error);
    EXPECT_THROW(throw InvalidArgument("bad"), Error);
    try {
        // Catching by reference to the base shows that the constructor's text survives unchanged
        // through what().
        throw_dim();
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), "expected 4 amplitudes, got 3");
    }
}

}  // namespace
}  // namespace lumenor::core
