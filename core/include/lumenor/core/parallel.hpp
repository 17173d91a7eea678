// Loop policies that decide how kernels split an index range: serially or across std::threads.
#pragma once

#include <algorithm>
#include <concepts>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "lumenor/core/types.hpp"

namespace lumenor::core {

/// A loop policy runs `body(lo, hi)` over disjoint sub-ranges covering [0, count), and
/// `reduce(count, identity, body, combine)` folds the per-range results of `body(lo, hi)`
/// left to right with `combine(acc, part)`. Bodies must be safe to run concurrently on
/// disjoint ranges.
template <typename P>
concept ForPolicy = std::copy_constructible<P> && requires(const P &p, index_t count) {
    p(count, [](index_t, index_t) {});
    {
        p.reduce(
            count, 0.0, [](index_t, index_t) { return 0.0; },
            [](double a, double b) { return a + b; })
    } -> std::convertible_to<double>;
};

/// Runs every loop on the calling thread as one range.
struct SequentialFor {
    template <typename Body>
    void operator()(index_t count, Body &&body) const {
        if (count > 0)
            body(index_t{0}, count);
    }

    template <typename T, typename Body, typename Combine>
    T reduce(index_t count, T identity, Body &&body, Combine &&combine) const {
        if (count == 0)
            return identity;
        return combine(std::move(identity), body(index_t{0}, count));
    }
};

/// Splits loops of at least `2 * min_chunk` iterations into up to `threads` contiguous
/// ranges, each on its own std::thread (the caller runs the first). Threads are started per
/// loop, so the grain keeps start-up cost small against the work; results of `reduce` are
/// deterministic for a given thread count. An exception thrown by a body is rethrown on
/// the calling thread after all ranges finished.
class ThreadedFor {
public:
    /// `threads == 0` uses std::thread::hardware_concurrency().
    explicit ThreadedFor(unsigned threads = 0, index_t min_chunk = index_t{1} << 14) noexcept
        : threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())),
          min_chunk_(std::max<index_t>(1, min_chunk)) {}

    unsigned threads() const noexcept { return threads_; }
    index_t min_chunk() const noexcept { return min_chunk_; }

    template <typename Body>
    void operator()(index_t count, Body &&body) const {
        const index_t chunks = num_chunks(count);
        if (chunks <= 1) {
            if (count > 0)
                body(index_t{0}, count);
            return;
        }
        run_chunks(count, chunks, [&](index_t c, index_t lo, index_t hi) {
            (void) c;
            body(lo, hi);
        });
    }

    template <typename T, typename Body, typename Combine>
    T reduce(index_t count, T identity, Body &&body, Combine &&combine) const {
        const index_t chunks = num_chunks(count);
        if (chunks <= 1) {
            if (count == 0)
                return identity;
            return combine(std::move(identity), body(index_t{0}, count));
        }
        std::vector<T> parts(chunks, identity);
        run_chunks(count, chunks,
                   [&](index_t c, index_t lo, index_t hi) { parts[c] = body(lo, hi); });
        T acc = std::move(identity);
        for (auto &part : parts)
            acc = combine(std::move(acc), std::move(part));
        return acc;
    }

private:
    index_t num_chunks(index_t count) const noexcept {
        return std::min<index_t>(threads_, count / min_chunk_);
    }

    template <typename Chunk>
    void run_chunks(index_t count, index_t chunks, Chunk &&chunk) const {
        std::vector<std::exception_ptr> errors(chunks);
        auto run = [&](index_t c) {
            // Even split without forming count * c, which could overflow index_t.
            const index_t base = count / chunks, extra = count % chunks;
            const index_t lo = c * base + std::min(c, extra);
            const index_t hi = lo + base + (c < extra ? 1 : 0);
            try {
                chunk(c, lo, hi);
            } catch (...) {
                errors[c] = std::current_exception();
            }
        };
        std::vector<std::thread> workers;
        workers.reserve(chunks - 1);
        for (index_t c = 1; c < chunks; ++c)
            workers.emplace_back(run, c);
        run(0);
        for (auto &w : workers)
            w.join();
        for (auto &e : errors) {
            if (e)
                std::rethrow_exception(e);
        }
    }

    unsigned threads_;
    index_t min_chunk_;
};

/// Σ term(i) for i in [0, count), accumulated in T through `policy`.
template <typename T, ForPolicy P, typename Term>
T parallel_sum(const P &policy, index_t count, const Term &term) {
    return policy.reduce(
        count, T(0),
        [&](index_t lo, index_t hi) {
            // Four independent partial sums hide the floating-point add latency.
            T s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            index_t i = lo;
            const index_t end4 = lo + (hi - lo) / 4 * 4;
            for (; i < end4; i += 4) {
                s0 += term(i);
                s1 += term(i + 1);
                s2 += term(i + 2);
                s3 += term(i + 3);
            }
            for (; i < hi; ++i)
                s0 += term(i);
            return (s0 + s1) + (s2 + s3);
        },
        [](T x, T y) { return x + y; });
}

static_assert(ForPolicy<SequentialFor>);
static_assert(ForPolicy<ThreadedFor>);

}  // namespace lumenor::core
