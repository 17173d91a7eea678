// Tests of QubitList views and the aligned amplitude storage.
#include "lumenor/core/types.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace lumenor::core {
namespace {

// Checks that a QubitList can view several kinds of contiguous qubit storage and that
// aligned_vector buffers start at addresses divisible by 64. The helper copies a view into a
// vector so that contents compare with ==.
std::vector<qubit_t> copy_of(QubitList qubits) { return {qubits.begin(), qubits.end()}; }

TEST(QubitList, ViewsBracedListsVectorsArraysAndSpans) {
    const std::vector<qubit_t> vec{3, 1, 4};
    const std::array<qubit_t, 3> arr{3, 1, 4};
    EXPECT_EQ(copy_of({3, 1, 4}), vec);
    EXPECT_EQ(copy_of(vec), vec);
    EXPECT_EQ(copy_of(arr), vec);
    EXPECT_EQ(copy_of(std::span<const qubit_t>(vec).subspan(1)), (std::vector<qubit_t>{1, 4}));
    EXPECT_TRUE(QubitList{}.empty());
    const QubitList view(vec);
    EXPECT_EQ(view.size(), 3u);
    EXPECT_EQ(view[2], 4u);
    // Equal pointers show that the view refers to the vector's own storage, so the vector must
    // outlive the view.
    EXPECT_EQ(view.data(), vec.data());
}

TEST(AlignedVector, BuffersStartOnACacheLine) {
    for (std::size_t n : {1u, 3u, 17u, 1000u}) {
        aligned_vector<cplx<double>> a(n);
        aligned_vector<cplx<float>> b(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u) << n;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u) << n;
    }
}

}  // namespace
}  // namespace lumenor::core
