// Scalar, index, qubit-list and fixed-size matrix types shared by the whole numerical core.
#pragma once

#include <array>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace lumenor::core {

/// Complex scalar over the floating-point type FP (float or double).
template <std::floating_point FP>
using cplx = std::complex<FP>;
using cplxf = cplx<float>;
using cplxd = cplx<double>;

/// Index of an amplitude or of a flattened matrix entry.
using index_t = std::uint64_t;
/// Qubit label, counted from 0.
using qubit_t = std::size_t;

/// Most index bits a register may use: a state of n qubits has 2^n amplitudes,
/// a density matrix or full unitary of n qubits 2^(2n) entries.
inline constexpr qubit_t max_index_bits = 62;

/// Row-major D×D complex matrix with D fixed at compile time: entry (r, c) is m[r * D + c].
template <std::floating_point FP, std::size_t D>
using SquareMatrix = std::array<cplx<FP>, D * D>;
template <std::floating_point FP>
using Mat2 = SquareMatrix<FP, 2>;
template <std::floating_point FP>
using Mat4 = SquareMatrix<FP, 4>;
template <std::floating_point FP>
using Mat8 = SquareMatrix<FP, 8>;

/// Type in which long sums are carried: float sums run in double, wider types in themselves.
template <std::floating_point FP>
using accum_t = std::conditional_t<(sizeof(FP) < sizeof(double)), double, FP>;

/// Default absolute tolerance for comparisons at precision FP.
template <std::floating_point FP>
constexpr FP default_atol() noexcept {
    if constexpr (std::same_as<FP, float>) {
        return FP(1e-5);
    } else {
        return FP(1e-10);
    }
}

/// Non-owning view of qubit labels. Built from a braced list `{0, 2}`, a std::vector,
/// a std::array or a std::span; like std::span it must not outlive what it views.
class QubitList {
public:
    constexpr QubitList() noexcept = default;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// Viewing a braced list is the point: it lives until the end of the call it is an argument of.
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
    constexpr QubitList(std::initializer_list<qubit_t> list) noexcept
        : data_(list.begin()), size_(list.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    constexpr QubitList(std::span<const qubit_t> span) noexcept
        : data_(span.data()), size_(span.size()) {}
    QubitList(const std::vector<qubit_t> &vec) noexcept : data_(vec.data()), size_(vec.size()) {}
    template <std::size_t N>
    constexpr QubitList(const std::array<qubit_t, N> &arr) noexcept : data_(arr.data()), size_(N) {}

    constexpr const qubit_t *begin() const noexcept { return data_; }
    constexpr const qubit_t *end() const noexcept { return data_ + size_; }
    constexpr const qubit_t *data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr qubit_t operator[](std::size_t i) const noexcept { return data_[i]; }
    constexpr std::span<const qubit_t> span() const noexcept { return {data_, size_}; }

private:
    const qubit_t *data_ = nullptr;
    std::size_t size_ = 0;
};

/// Allocator returning storage aligned to `Align` bytes (a cache line by default), so that
/// amplitude arrays start on a vector-register boundary.
template <typename T, std::size_t Align = 64>
class AlignedAllocator {
    static_assert(Align >= alignof(T) && (Align & (Align - 1)) == 0,
                  "alignment must be a power of two");

public:
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = AlignedAllocator<U, Align>;
    };

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U, Align> &) noexcept {}

    T *allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t{Align}));
    }
    void deallocate(T *p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{Align}); }

    template <typename U>
    bool operator==(const AlignedAllocator<U, Align> &) const noexcept {
        return true;
    }
};

/// std::vector whose buffer is cache-line aligned.
template <typename T>
using aligned_vector = std::vector<T, AlignedAllocator<T>>;

}  // namespace lumenor::core
