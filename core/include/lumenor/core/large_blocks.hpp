// Storage for large amplitude arrays. A state of 2^23 amplitudes is 128 MiB: touched page by
// page, a fresh block of that size costs the kernel some 32,000 page faults, several times the
// cost of a gate pass. Blocks from `huge_page_threshold` up are therefore mapped on a huge-page
// boundary and advised for transparent huge pages (512 times fewer faults), as numpy does for
// its own large arrays; the kernel hands them out zeroed, so a zero state costs no write pass
// of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Under AddressSanitizer large blocks come from the allocator like small ones, so that the
// sanitizer keeps its red zones around every state and reports a read past its end.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#define LUMENOR_MAPPED_BLOCKS 1
#else
#define LUMENOR_MAPPED_BLOCKS 0
#endif

namespace lumenor::core {

/// Size of a transparent huge page on x86-64 and arm64 (4 KiB base pages).
inline constexpr std::size_t huge_page_bytes = std::size_t{1} << 21;
/// Blocks of at least this many bytes are mapped for huge pages (numpy's threshold too).
inline constexpr std::size_t huge_page_threshold = std::size_t{1} << 22;
/// Alignment of every smaller block: a cache line, a vector-register boundary.
inline constexpr std::size_t small_block_alignment = 64;

/// Asks the kernel to back [p, p + bytes) with transparent huge pages where it can (the whole
/// huge pages inside the range). A hint only: nothing happens below the threshold, on systems
/// without it, or when the kernel declines.
inline void advise_huge_pages(void *p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p == nullptr || bytes < huge_page_threshold)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (start + 4095) & ~std::uintptr_t{4095};
    const std::uintptr_t end = (start + bytes) & ~std::uintptr_t{4095};
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void) p;
    (void) bytes;
#endif
}

namespace detail {

/// Bytes of `count` elements of `size` bytes; std::bad_array_new_length when that overflows.
inline std::size_t block_bytes(std::size_t count, std::size_t size) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
        throw std::bad_array_new_length();
    return count * size;
}

/// Bytes actually mapped for a large block of `bytes`: whole huge pages.
inline std::size_t mapped_bytes(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() - huge_page_bytes)
        throw std::bad_array_new_length();
    return (bytes + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
}

/// Alignment of a block of `bytes` that the allocator provides.
inline std::size_t block_alignment(std::size_t bytes) {
    return bytes >= huge_page_threshold ? huge_page_bytes : small_block_alignment;
}

}  // namespace detail

/// A zeroed block of `bytes`: aligned to a cache line, and to a huge page (and advised for huge
/// pages) from `huge_page_threshold` up. Throws std::bad_alloc when the memory cannot be had.
/// Free it with `free_zeroed_block(p, bytes)` and the same size.
inline void *allocate_zeroed_block(std::size_t bytes) {
    if (bytes == 0)
        bytes = 1;
#if LUMENOR_MAPPED_BLOCKS
    if (bytes >= huge_page_threshold) {
        const std::size_t mapped = detail::mapped_bytes(bytes);
        if (mapped > std::numeric_limits<std::size_t>::max() - huge_page_bytes)
            throw std::bad_alloc();
        // Map one huge page more than needed and trim the ends, so the block starts on a boundary.
        const std::size_t span = mapped + huge_page_bytes;
        void *raw =
            ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw std::bad_alloc();
        const auto base = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t start =
            (base + huge_page_bytes - 1) & ~std::uintptr_t(huge_page_bytes - 1);
        if (start > base)
            ::munmap(raw, start - base);
        const std::uintptr_t tail = base + span - (start + mapped);
        if (tail > 0)
            ::munmap(reinterpret_cast<void *>(start + mapped), tail);
        void *p = reinterpret_cast<void *>(start);
        advise_huge_pages(p, mapped);
        return p;  // fresh anonymous pages read as zero
    }
#endif
    // No allocator here hands out more than a TiB in one block (AddressSanitizer's would end
    // the process on the request rather than fail it).
    if (bytes > (std::size_t{1} << 40))
        throw std::bad_alloc();
    void *p = ::operator new(bytes, std::align_val_t{detail::block_alignment(bytes)});
    std::memset(p, 0, bytes);
    advise_huge_pages(p, bytes);
    return p;
}

/// Frees a block of `allocate_zeroed_block(bytes)`.
inline void free_zeroed_block(void *p, std::size_t bytes) noexcept {
    if (p == nullptr)
        return;
    if (bytes == 0)
        bytes = 1;
#if LUMENOR_MAPPED_BLOCKS
    if (bytes >= huge_page_threshold) {
        ::munmap(p, detail::mapped_bytes(bytes));
        return;
    }
#endif
    ::operator delete(p, std::align_val_t{detail::block_alignment(bytes)});
}

/// A fixed number of zero-initialised elements in one block from `allocate_zeroed_block`:
/// the storage of a state vector. T is trivially copyable and all-zero bytes are its zero
/// (float, double, std::complex of them). Copies are deep; a moved-from buffer is empty.
template <typename T>
class ZeroedBuffer {
    static_assert(std::is_trivially_copyable_v<T>,
                  "ZeroedBuffer holds trivially copyable elements");

public:
    using value_type = T;

    ZeroedBuffer() noexcept = default;
    /// `count` zero elements.
    explicit ZeroedBuffer(std::size_t count)
        : data_(static_cast<T *>(allocate_zeroed_block(detail::block_bytes(count, sizeof(T))))),
          size_(count) {}
    /// A copy of `values`.
    explicit ZeroedBuffer(std::span<const T> values) : ZeroedBuffer(values.size()) {
        if (!values.empty())
            std::memcpy(data_, values.data(), values.size() * sizeof(T));
    }
    ZeroedBuffer(const ZeroedBuffer &other)
        : ZeroedBuffer(std::span<const T>(other.data_, other.size_)) {}
    ZeroedBuffer(ZeroedBuffer &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    ZeroedBuffer &operator=(const ZeroedBuffer &other) {
        if (this != &other) {
            if (size_ == other.size_) {
                if (size_ != 0)
                    std::memcpy(data_, other.data_, size_ * sizeof(T));
            } else {
                ZeroedBuffer copy(other);
                swap(copy);
            }
        }
        return *this;
    }
    ZeroedBuffer &operator=(ZeroedBuffer &&other) noexcept {
        ZeroedBuffer gone(std::move(other));
        swap(gone);
        return *this;
    }
    ~ZeroedBuffer() {
        if (data_ != nullptr)
            free_zeroed_block(data_, size_ * sizeof(T));
    }

    void swap(ZeroedBuffer &other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }

    T *data() noexcept { return data_; }
    const T *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T *begin() noexcept { return data_; }
    T *end() noexcept { return data_ + size_; }
    const T *begin() const noexcept { return data_; }
    const T *end() const noexcept { return data_ + size_; }
    T &operator[](std::size_t i) noexcept { return data_[i]; }
    const T &operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    T *data_ = nullptr;
    std::size_t size_ = 0;
};

/// A std::vector of `count` value-initialised elements whose block, when large, is advised for
/// huge pages before its first page is touched: for code that hands the vector on as it is.
template <typename T>
std::vector<T> large_vector(std::size_t count) {
    std::vector<T> v;
    v.reserve(count);
    advise_huge_pages(v.data(), detail::block_bytes(count, sizeof(T)));
    v.resize(count);
    return v;
}

/// A std::vector holding a copy of `values`, advised for huge pages as `large_vector` is.
template <typename T>
std::vector<T> large_vector_copy(std::span<const T> values) {
    std::vector<T> v;
    v.reserve(values.size());
    advise_huge_pages(v.data(), detail::block_bytes(values.size(), sizeof(T)));
    v.assign(values.begin(), values.end());
    return v;
}

}  // namespace lumenor::core
