// Gates in packed form, for appending many gates to a core circuit (UnifiedCircuit) in one call.
//
// A writer fills an array of `PackedGate` and hands its bytes to the model's
// `lumenor.core.unified_circuit._append_packed(circuit, data)`, which checks every record as
// `add_gate` checks a gate (kind, qubits in the register and distinct), then appends them all,
// or none when a record is refused. Each becomes a Gate (a new targets list, a GateParameters
// {"angle": value} when the record carries an angle) when the circuit's gates are first read;
// until then the circuit keeps the records as they came.
//
// `RecordBuffer` is where both circuit models keep the gates they hold as records until they
// are read, behind a gate list that they keep out of everyone's reach meanwhile
// (domain/hidden_list.hpp): the core model its PackedGate records, the backend interface's
// QuantumCircuit the builder's GateRecords (domain/gate_program.hpp).
//
// The two layouts stay apart because the models' gates differ. A core gate is any core kind
// on up to three qubits, distinct and inside the register (so within int32), and carries an
// angle only when its parameters hold one, hence the flag. A backend-interface gate is one of
// the builder's eleven operations on one or two qubits that may be any int64 (its add_gate
// checks only that the highest lies below n_qubits, so negative and repeated qubits pass),
// whose operation alone tells whether it has an angle. Each layout is also the bytes other
// modules write for that model's bulk call (`_append_packed`, `_append_gates`).
#pragma once

#include "lumenor/core/gate_kinds.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace lumenor::domain {

struct PackedGate {
    std::uint8_t kind;       ///< a core::GateKind
    std::uint8_t flags;      ///< packed_angle, or 0
    std::uint16_t reserved;  ///< 0
    std::int32_t qubits[3];  ///< the targets, in order: the first info(kind).num_qubits entries
    double angle;            ///< the "angle" parameter when flags has packed_angle
};

/// The gate carries the parameters {"angle": angle}; without it, it has none.
inline constexpr std::uint8_t packed_angle = 1;

static_assert(sizeof(PackedGate) == 24, "PackedGate is shared between modules as raw bytes");

inline PackedGate packed_gate(core::GateKind kind, std::int32_t a, std::int32_t b = 0,
                              std::int32_t c = 0) {
    return PackedGate{static_cast<std::uint8_t>(kind), 0, 0, {a, b, c}, 0.0};
}

inline PackedGate packed_rotation(core::GateKind kind, std::int32_t q, double angle) {
    return PackedGate{static_cast<std::uint8_t>(kind), packed_angle, 0, {q, 0, 0}, angle};
}

/// A growing array of gate records, grown by realloc: the allocator reuses the memory of
/// circuits freed before, and moves a block without copying where it can.
template <typename T>
class RecordBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "records are copied as bytes");

public:
    RecordBuffer() = default;
    RecordBuffer(const RecordBuffer &other) {
        if (other.size_ > 0)
            std::memcpy(grow(other.size_), other.data_, other.size_ * sizeof(T));
    }
    RecordBuffer(RecordBuffer &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    RecordBuffer &operator=(RecordBuffer other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~RecordBuffer() { std::free(data_); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T &operator[](std::size_t i) const { return data_[i]; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }

    /// The capacity that `grow(n)` leaves (the present one when the records fit in it).
    std::size_t capacity_for(std::size_t n) const {
        if (n <= capacity_ - size_)
            return capacity_;
        return std::max({size_ + n, 2 * capacity_, std::size_t(1024)});
    }
    /// Room for `n` more records at the end, counted in the size (their contents unset);
    /// std::bad_alloc when there is none.
    T *grow(std::size_t n) {
        if (n > capacity_ - size_) {
            if (n > SIZE_MAX / sizeof(T) / 2 - size_)
                throw std::bad_alloc();
            const std::size_t capacity = capacity_for(n);
            void *data = std::realloc(data_, capacity * sizeof(T));
            if (!data)
                throw std::bad_alloc();
            data_ = static_cast<T *>(data);
            capacity_ = capacity;
        }
        size_ += n;
        return data_ + size_ - n;
    }
    void push_back(const T &record) { *grow(1) = record; }
    /// Keeps the first `n` records.
    void truncate(std::size_t n) { size_ = std::min(size_, n); }
    /// Drops the first `n` records.
    void drop_front(std::size_t n) {
        n = std::min(n, size_);
        if (size_ > n)
            std::memmove(data_, data_ + n, (size_ - n) * sizeof(T));
        size_ -= n;
    }
    /// Drops every record and the memory.
    void clear() { *this = RecordBuffer(); }

private:
    T *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace lumenor::domain
