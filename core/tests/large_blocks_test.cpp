// Tests of the large-block storage: alignment and zeroing below, at and past the huge-page
// threshold, the huge-page advice itself, deep copies, allocation failures as exceptions, and
// state vectors on that storage against the reference kernels.
#include "lumenor/core/large_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/statevector.hpp"
#include "test_util.hpp"

namespace lumenor::core {
namespace {

std::uintptr_t address(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

bool all_zero_bytes(const void *p, std::size_t bytes) {
    const auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + bytes, [](unsigned char c) { return c == 0; });
}

/// Whether the mapping that holds `p` carries the kernel's huge-page advice ("hg" among the
/// VmFlags of /proc/self/smaps); nullopt where the file cannot be read.
std::optional<bool> advised_for_huge_pages(const void *p) {
    std::ifstream smaps("/proc/self/smaps");
    if (!smaps)
        return std::nullopt;
    const std::uintptr_t a = address(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-' &&
            line.find(':') > line.find(' ')) {
            inside = lo <= a && a < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.find(" hg") != std::string::npos;
    }
    return std::nullopt;
}

// Element counts of complex<double> (16 bytes) around the 4 MiB threshold.
constexpr std::size_t at_threshold = huge_page_threshold / sizeof(cplxd);

TEST(ZeroedBuffer, IsAlignedAndZeroBelowAtAndPastTheHugePageThreshold) {
    for (std::size_t n : {std::size_t{1}, std::size_t{17}, at_threshold - 1, at_threshold,
                          at_threshold + 1, 3 * at_threshold + 5}) {
        ZeroedBuffer<cplxd> buf(n);
        ASSERT_EQ(buf.size(), n);
        const std::size_t alignment =
            n * sizeof(cplxd) >= huge_page_threshold ? huge_page_bytes : small_block_alignment;
        EXPECT_EQ(address(buf.data()) % alignment, 0u) << n;
        EXPECT_TRUE(all_zero_bytes(buf.data(), n * sizeof(cplxd))) << n;
        // both ends are writable and keep what is written
        buf[0] = {1, 2};
        buf[n - 1] = {3, 4};
        EXPECT_EQ(buf[0], n > 1 ? cplxd(1, 2) : cplxd(3, 4));
        EXPECT_EQ(buf[n - 1], cplxd(3, 4));
    }
    ZeroedBuffer<float> empty(0);
    EXPECT_TRUE(empty.empty());
    EXPECT_NE(empty.data(), nullptr);
}

TEST(ZeroedBuffer, LargeBlocksCarryTheHugePageAdviceAndSmallOnesAreLeftAlone) {
    ZeroedBuffer<cplxd> large(at_threshold);
    const auto advised = advised_for_huge_pages(large.data());
    if (!advised)
        GTEST_SKIP() << "/proc/self/smaps is not readable here";
    EXPECT_TRUE(*advised);
    std::vector<cplxd> plain = large_vector<cplxd>(at_threshold + 3);
    EXPECT_TRUE(*advised_for_huge_pages(plain.data() + plain.size() / 2));
    EXPECT_TRUE(std::all_of(plain.begin(), plain.end(), [](cplxd a) { return a == cplxd(0); }));
}

TEST(ZeroedBuffer, CopiesAreDeepAndMovesLeaveAnEmptyBuffer) {
    for (std::size_t n : {std::size_t{5}, at_threshold + 1}) {
        ZeroedBuffer<cplxd> a(n);
        a[n / 2] = {7, -1};
        ZeroedBuffer<cplxd> b(a);
        b[n / 2] = {0, 0};
        EXPECT_EQ(a[n / 2], cplxd(7, -1));
        ZeroedBuffer<cplxd> c(3);
        c = a;  // assignment across sizes
        ASSERT_EQ(c.size(), n);
        EXPECT_EQ(c[n / 2], cplxd(7, -1));
        const cplxd *where = a.data();
        ZeroedBuffer<cplxd> d(std::move(a));
        EXPECT_EQ(d.data(), where);
        EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
        c = std::move(d);
        EXPECT_EQ(c.data(), where);
    }
    const std::vector<cplxd> values{{1, 0}, {0, 1}, {2, 2}};
    const ZeroedBuffer<cplxd> copy{std::span<const cplxd>(values)};
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), values.begin(), values.end()));
    const std::vector<cplxd> via_vector = large_vector_copy<cplxd>(values);
    EXPECT_EQ(via_vector, values);
}

TEST(ZeroedBuffer, AllocationFailuresAreExceptions) {
    // more bytes than a size_t holds
    EXPECT_THROW(ZeroedBuffer<cplxd>(std::numeric_limits<std::size_t>::max() / 8),
                 std::bad_array_new_length);
    // 2^62 bytes: no address space of this machine maps that much
    EXPECT_THROW(ZeroedBuffer<cplxd>(std::size_t{1} << 58), std::bad_alloc);
    EXPECT_THROW(allocate_zeroed_block(std::numeric_limits<std::size_t>::max() - 100),
                 std::bad_alloc);
    // a state vector of 58 qubits is a valid request that fails to allocate
    EXPECT_THROW(StateVector<double>(58), std::bad_alloc);
    // what was allocated before a failure is still usable
    ZeroedBuffer<cplxd> fine(at_threshold);
    fine[at_threshold - 1] = 1;
    EXPECT_EQ(fine[at_threshold - 1], cplxd(1));
}

TEST(StateVectorStorage, LargeStatesMatchTheReferenceKernelsExactly) {
    // 18 qubits of complex<double> is exactly the threshold; of complex<float>, half of it
    std::mt19937_64 rng(11);
    const qubit_t n = 18;
    const auto psi0 = testing::random_state<double>(n, rng);
    StateVector<double> fresh(n);
    EXPECT_EQ(address(fresh.amplitudes().data()) % huge_page_bytes, 0u);
    EXPECT_EQ(fresh.amplitude(0), cplxd(1));
    EXPECT_TRUE(all_zero_bytes(fresh.amplitudes().data() + 1, (fresh.dim() - 1) * sizeof(cplxd)));

    StateVector<double> sv(n, psi0);
    std::vector<cplxd> ref = psi0;
    const auto h = gates::H<double>();
    const auto ry = gates::RY<double>(0.7);
    const auto cnot = gates::CNOT<double>();
    for (qubit_t q : {qubit_t{0}, qubit_t{9}, n - 1}) {
        sv.apply_1q(h, q);
        kernels::apply_1q_basic(std::span<cplxd>(ref), h, q);
        sv.apply_1q(ry, (q + 3) % n);
        kernels::apply_1q_basic(std::span<cplxd>(ref), ry, (q + 3) % n);
    }
    sv.apply_matrix(cnot, {n - 1, 2});
    kernels::apply_matrix_basic(std::span<cplxd>(ref), std::span<const cplxd>(cnot), {n - 1, 2});
    EXPECT_TRUE(std::equal(sv.amplitudes().begin(), sv.amplitudes().end(), ref.begin(), ref.end()));

    StateVector<double> copy = sv;  // deep
    copy.reset();
    EXPECT_TRUE(std::equal(sv.amplitudes().begin(), sv.amplitudes().end(), ref.begin(), ref.end()));
    EXPECT_EQ(copy.amplitude(0), cplxd(1));
    EXPECT_EQ(copy.norm_squared(), 1.0);

    StateVector<float> small(n);
    EXPECT_EQ(address(small.amplitudes().data()) % small_block_alignment, 0u);
    EXPECT_EQ(small.norm_squared(), 1.0f);
    EXPECT_THROW(StateVector<double>(3, std::span<const cplxd>(psi0)), DimensionMismatch);
}

}  // namespace
}  // namespace lumenor::core
