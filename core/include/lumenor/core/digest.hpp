// Message digests for cache keys: MD5 (RFC 1321) and SHA-256 (FIPS 180-4), incremental, with
// lower-case hexadecimal output. Plain portable C++: keys are short texts and small arrays.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
// The CPUID helpers and the per-function target attribute used below are GCC/Clang features on
// x86-64. Elsewhere the macro stays undefined, which #if reads as 0, so only the portable SHA-256
// path is built.
#define LUMENOR_DIGEST_SHA_NI 1
#endif

namespace lumenor::core::digest {

namespace detail {

// Both rotations need n in 1..31, because n = 0 would shift a 32-bit value by 32, which is
// undefined. The callers pass constants between 2 and 25.
inline constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembles the word byte by byte, so p needs no alignment and the host's byte order doesn't
// matter: bytes 78 56 34 12 give 0x12345678. Each byte is widened to uint32_t first, since
// shifting a promoted int left by 24 could reach its sign bit.
inline uint32_t load_le(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The mirror of load_le for SHA-256's big-endian words: bytes 12 34 56 78 give 0x12345678.
inline uint32_t load_be(const unsigned char *p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

/// Block buffering shared by both digests: 64-byte blocks, a 64-bit bit count appended in
/// the digest's byte order after the 0x80 padding byte.
template <typename Derived>
class Blocks {
public:
    // Accepts input in pieces of any size; the digest depends only on the concatenated bytes. With
    // 60 bytes held and 100 arriving, 4 complete the buffered block, 64 are compressed straight
    // from the input and 32 are kept for later.
    void update(const void *data, size_t size) {
        auto *p = static_cast<const unsigned char *>(data);
        total_ += size;
        if (used_) {
            size_t take = std::min(size, size_t(64) - used_);
            std::memcpy(buffer_ + used_, p, take);
            used_ += take;
            p += take;
            size -= take;
            // The block is still incomplete, so it must wait; going on would compress stale bytes
            // from an earlier block.
            if (used_ < 64)
                return;
            // The derived class is reached by static_cast, without a virtual call. Its block() has
            // to be public, because this base is not a friend of it.
            static_cast<Derived *>(this)->block(buffer_);
            used_ = 0;
        }
        // Whole blocks are read in place from the caller's memory, so block() must accept
        // unaligned pointers.
        for (; size >= 64; p += 64, size -= 64)
            static_cast<Derived *>(this)->block(p);
        if (size) {
            std::memcpy(buffer_, p, size);
            used_ = size;
        }
    }
    void update(std::string_view text) { update(text.data(), text.size()); }

protected:
    // Completes the message and flushes it through update(). The padding goes into the same state
    // as the data and nothing resets it afterwards, so finish() may be called once per object and
    // no update() may follow it.
    void pad(bool big_endian) {
        // Taken before the update() below, which adds the padding to total_ as well. The count is
        // in bits, modulo 2^64.
        uint64_t bits = total_ * 8;
        unsigned char tail[72] = {0x80};
        // Pads up to 8 bytes short of a block boundary, leaving room for the length. With 3 bytes
        // held, pad_len is 53 and 3 + 53 + 8 = 64. With 56 held there is no room left, so pad_len
        // is 64 and the padding runs into a second block; that is the longest case and needs all
        // 72 bytes of tail.
        size_t pad_len = (used_ < 56 ? 56 : 120) - used_;
        // For a 3-byte message the count is 24, so 0x18 lands in the last of the eight bytes in
        // big-endian order and in the first in little-endian order.
        for (int i = 0; i < 8; ++i)
            tail[pad_len + i] =
                (unsigned char) (big_endian ? bits >> (56 - 8 * i) : bits >> (8 * i));
        // The total is now a multiple of 64, so this call compresses the last block and leaves
        // used_ at 0.
        update(tail, pad_len + 8);
    }

private:
    unsigned char buffer_[64] = {};
    // Bytes waiting in buffer_; between calls it stays in 0..63, as a full buffer is compressed at
    // once.
    size_t used_ = 0;
    uint64_t total_ = 0;
};

// Writes one digit per half byte, high half first, so 0xa3 becomes "a3". An odd count is fine:
// chars = 5 ends with the high half of bytes[2]. Requests beyond 2 * n are cut to 2 * n, which
// keeps the reads inside bytes.
inline std::string hex(const unsigned char *bytes, size_t n, size_t chars) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(std::min(chars, 2 * n), '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = digits[(bytes[i / 2] >> (i % 2 ? 0 : 4)) & 0xF];
    return out;
}

/// SHA-256's round constants, for both compressions.
alignas(16) inline constexpr uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#if LUMENOR_DIGEST_SHA_NI
/// True when the processor has the SHA extensions (and the SSSE3/SSE4.1 they are used with).
inline bool cpu_has_sha() {
    // A function-local static runs the CPUID queries once, on first use, and its initialization is
    // thread-safe.
    static const bool has = [] {
        unsigned a, b, c, d;
        // Bits 9 and 19 of ECX in leaf 1 report SSSE3 and SSE4.1. The helper returns 0 when the
        // processor lacks the leaf, which counts as no support.
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 9)) || !(c & (1u << 19)))
            return false;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
            return false;
        // Bit 29 of EBX in leaf 7, subleaf 0, reports the SHA extensions.
        return (b & (1u << 29)) != 0;
    }();
    return has;
}

/// SHA-256 compression of `n` 64-byte blocks with the SHA extensions.
__attribute__((target("sha,sse4.1,ssse3"))) inline void
sha256_blocks_ni(uint32_t state[8], const unsigned char *data, size_t n) {
    // Reverses the bytes within each 32-bit lane, turning the big-endian message words into native
    // ones.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128((const __m128i *) &state[0]);
    __m128i s1 = _mm_loadu_si128((const __m128i *) &state[4]);
    // The round instruction wants the state as the groups ABEF and CDGH, not as abcd and efgh. The
    // next four steps regroup it: from the lowest lane up, s0 becomes f, e, b, a and s1 becomes h,
    // g, d, c.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    s1 = _mm_shuffle_epi32(s1, 0x1B);
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);
    for (; n; --n, data += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i w[4];
        for (int g = 0; g < 4; ++g)
            w[g] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *) (data + 16 * g)), mask);
        // Group g runs rounds 4g..4g+3 on W[g] (in w[g % 4]) and prepares the schedule ahead:
        // W[g+1] from msg1(W[g-3], W[g-2]), W[g-1] and W[g]; then msg1(W[g-1], W[g]) for W[g+3].
        for (int g = 0; g < 16; ++g) {
            const __m128i cur = w[g & 3];
            __m128i msg = _mm_add_epi32(cur, _mm_load_si128((const __m128i *) &sha256_k[4 * g]));
            // Each call does two rounds with the low two lanes of msg and returns the new ABEF;
            // the old ABEF serves as the new CDGH. The two registers therefore swap roles here and
            // swap back in the second call.
            s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
            // Groups 0 to 3 come from the message itself, so g = 3 is the first to derive a new
            // one and g = 14 derives the last, group 15. At g = 3 the alignr picks W[9..12], the
            // words seven places before W[16..19].
            if (g >= 3 && g <= 14) {
                __m128i &next = w[(g + 1) & 3];
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, w[(g - 1) & 3], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            // Moves the upper two lanes down for the second pair of rounds.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
            // Overwrites W[g-1], so it must come after the alignr above has read it. The last
            // group that needs this preparation is 15, hence the stop at g = 12.
            if (g >= 1 && g <= 12)
                w[(g - 1) & 3] = _mm_sha256msg1_epu32(w[(g - 1) & 3], cur);
        }
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }
    // Undoes the regrouping, so that state again holds a to h in order, as the portable path and
    // finish() expect.
    tmp = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);
    s1 = _mm_alignr_epi8(s1, tmp, 8);
    _mm_storeu_si128((__m128i *) &state[0], s0);
    _mm_storeu_si128((__m128i *) &state[4], s1);
}
#endif

}  // namespace detail

// Message words, the length and the output are all little-endian here. Feed it with update(), then
// call finish() once.
class Md5 : public detail::Blocks<Md5> {
public:
    using Digest = std::array<unsigned char, 16>;

    Digest finish() {
        pad(false);
        Digest out;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                out[4 * i + j] = (unsigned char) (h_[i] >> (8 * j));
        return out;
    }

    // Mixes one 64-byte block into h_ in 64 steps, four rounds of 16. It works on copies of the
    // state, which are added back at the end.
    void block(const unsigned char *p) {
        uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = detail::load_le(p + 4 * i);
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
// The argument w is the word being replaced, and x is its neighbour, added after the rotation. The
// parentheses around k matter, as callers pass a sum; the sums wrap modulo 2^32.
#define LUMENOR_MD5_STEP(f, w, x, y, z, k, s) w = detail::rotl(w + f(x, y, z) + (k), s) + x
// A bitwise choice without a NOT: where x has a 1 the result takes y's bit, elsewhere z's. G below
// does the same with z choosing between x and y.
#define LUMENOR_MD5_F(x, y, z) (z ^ (x & (y ^ z)))
#define LUMENOR_MD5_G(x, y, z) (y ^ (z & (x ^ y)))
#define LUMENOR_MD5_H(x, y, z) (x ^ y ^ z)
#define LUMENOR_MD5_I(x, y, z) (y ^ (x | ~z))
        // The four names shift by one place per step instead of the values being moved, so each
        // group of four steps updates a, d, c and b once.
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, a, b, c, d, m[0] + 0xd76aa478, 7);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, d, a, b, c, m[1] + 0xe8c7b756, 12);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, c, d, a, b, m[2] + 0x242070db, 17);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, b, c, d, a, m[3] + 0xc1bdceee, 22);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, a, b, c, d, m[4] + 0xf57c0faf, 7);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, d, a, b, c, m[5] + 0x4787c62a, 12);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, c, d, a, b, m[6] + 0xa8304613, 17);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, b, c, d, a, m[7] + 0xfd469501, 22);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, a, b, c, d, m[8] + 0x698098d8, 7);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, d, a, b, c, m[9] + 0x8b44f7af, 12);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, c, d, a, b, m[10] + 0xffff5bb1, 17);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, b, c, d, a, m[11] + 0x895cd7be, 22);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, a, b, c, d, m[12] + 0x6b901122, 7);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, d, a, b, c, m[13] + 0xfd987193, 12);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, c, d, a, b, m[14] + 0xa679438e, 17);
        LUMENOR_MD5_STEP(LUMENOR_MD5_F, b, c, d, a, m[15] + 0x49b40821, 22);
        // The second round visits the words at index (5i + 1) mod 16: 1, 6, 11, 0 and so on.
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, a, b, c, d, m[1] + 0xf61e2562, 5);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, d, a, b, c, m[6] + 0xc040b340, 9);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, c, d, a, b, m[11] + 0x265e5a51, 14);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, b, c, d, a, m[0] + 0xe9b6c7aa, 20);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, a, b, c, d, m[5] + 0xd62f105d, 5);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, d, a, b, c, m[10] + 0x02441453, 9);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, c, d, a, b, m[15] + 0xd8a1e681, 14);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, b, c, d, a, m[4] + 0xe7d3fbc8, 20);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, a, b, c, d, m[9] + 0x21e1cde6, 5);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, d, a, b, c, m[14] + 0xc33707d6, 9);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, c, d, a, b, m[3] + 0xf4d50d87, 14);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, b, c, d, a, m[8] + 0x455a14ed, 20);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, a, b, c, d, m[13] + 0xa9e3e905, 5);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, d, a, b, c, m[2] + 0xfcefa3f8, 9);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, c, d, a, b, m[7] + 0x676f02d9, 14);
        LUMENOR_MD5_STEP(LUMENOR_MD5_G, b, c, d, a, m[12] + 0x8d2a4c8a, 20);
        // The third round uses index (3i + 5) mod 16: 5, 8, 11, 14 and so on.
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, a, b, c, d, m[5] + 0xfffa3942, 4);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, d, a, b, c, m[8] + 0x8771f681, 11);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, c, d, a, b, m[11] + 0x6d9d6122, 16);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, b, c, d, a, m[14] + 0xfde5380c, 23);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, a, b, c, d, m[1] + 0xa4beea44, 4);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, d, a, b, c, m[4] + 0x4bdecfa9, 11);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, c, d, a, b, m[7] + 0xf6bb4b60, 16);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, b, c, d, a, m[10] + 0xbebfbc70, 23);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, a, b, c, d, m[13] + 0x289b7ec6, 4);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, d, a, b, c, m[0] + 0xeaa127fa, 11);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, c, d, a, b, m[3] + 0xd4ef3085, 16);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, b, c, d, a, m[6] + 0x04881d05, 23);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, a, b, c, d, m[9] + 0xd9d4d039, 4);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, d, a, b, c, m[12] + 0xe6db99e5, 11);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, c, d, a, b, m[15] + 0x1fa27cf8, 16);
        LUMENOR_MD5_STEP(LUMENOR_MD5_H, b, c, d, a, m[2] + 0xc4ac5665, 23);
        // The fourth round uses index 7i mod 16: 0, 7, 14, 5 and so on.
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, a, b, c, d, m[0] + 0xf4292244, 6);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, d, a, b, c, m[7] + 0x432aff97, 10);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, c, d, a, b, m[14] + 0xab9423a7, 15);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, b, c, d, a, m[5] + 0xfc93a039, 21);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, a, b, c, d, m[12] + 0x655b59c3, 6);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, d, a, b, c, m[3] + 0x8f0ccc92, 10);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, c, d, a, b, m[10] + 0xffeff47d, 15);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, b, c, d, a, m[1] + 0x85845dd1, 21);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, a, b, c, d, m[8] + 0x6fa87e4f, 6);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, d, a, b, c, m[15] + 0xfe2ce6e0, 10);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, c, d, a, b, m[6] + 0xa3014314, 15);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, b, c, d, a, m[13] + 0x4e0811a1, 21);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, a, b, c, d, m[4] + 0xf7537e82, 6);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, d, a, b, c, m[11] + 0xbd3af235, 10);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, c, d, a, b, m[2] + 0x2ad7d2bb, 15);
        LUMENOR_MD5_STEP(LUMENOR_MD5_I, b, c, d, a, m[9] + 0xeb86d391, 21);
#undef LUMENOR_MD5_STEP
#undef LUMENOR_MD5_F
#undef LUMENOR_MD5_G
#undef LUMENOR_MD5_H
#undef LUMENOR_MD5_I
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
    }

private:
    uint32_t h_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
};

// The big-endian counterpart of Md5, with two interchangeable compressions that give the same
// digest; block() picks one by hardware_.
class Sha256 : public detail::Blocks<Sha256> {
public:
    using Digest = std::array<unsigned char, 32>;

    /// `hardware`: use the processor's SHA extensions where it has them.
    explicit Sha256(bool hardware = true) {
#if LUMENOR_DIGEST_SHA_NI
        // Both the caller's wish and the processor's support are needed, so passing false forces
        // the portable path. block() relies on this check before it runs the special instructions.
        hardware_ = hardware && detail::cpu_has_sha();
#else
        (void) hardware;
#endif
    }

    Digest finish() {
        pad(true);
        Digest out;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j)
                out[4 * i + j] = (unsigned char) (h_[i] >> (24 - 8 * j));
        return out;
    }

    void block(const unsigned char *p) {
#if LUMENOR_DIGEST_SHA_NI
        if (hardware_) {
            detail::sha256_blocks_ni(h_, p, 1);
            return;
        }
#endif
        // The first 16 schedule words are the block itself; each later one is built from the words
        // 16, 15, 7 and 2 places back, so W[16] uses W[0], W[1], W[9] and W[14].
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = detail::load_be(p + 4 * i);
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 =
                detail::rotr(w[i - 15], 7) ^ detail::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 =
                detail::rotr(w[i - 2], 17) ^ detail::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
                 h = h_[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t S1 = detail::rotr(e, 6) ^ detail::rotr(e, 11) ^ detail::rotr(e, 25);
            // Each bit of e chooses between f and g; maj below takes the value held by at least
            // two of a, b and c.
            uint32_t ch = (e & f) ^ (~e & g);
            uint32_t t1 = h + S1 + ch + detail::sha256_k[i] + w[i];
            uint32_t S0 = detail::rotr(a, 2) ^ detail::rotr(a, 13) ^ detail::rotr(a, 22);
            uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            uint32_t t2 = S0 + maj;
            // The words move down starting from h, so that each is read before it is overwritten.
            // t1 and t2 must be computed before this, since they use the old values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the earlier state, rather than replacing it, chains this block to those before
        // it.
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

private:
    // Stays false where the SHA extensions are not compiled in.
    bool hardware_ = false;
    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

/// The first `chars` lower-case hexadecimal digits of a digest (all of them by default).
template <size_t N>
std::string hex(const std::array<unsigned char, N> &digest, size_t chars = 2 * N) {
    return detail::hex(digest.data(), N, chars);
}

// One-shot form on a fresh object. A smaller chars shortens only the text: chars = 16 keeps the
// first 8 bytes of the digest.
inline std::string md5_hex(std::string_view data, size_t chars = 32) {
    Md5 h;
    h.update(data);
    return hex(h.finish(), chars);
}

// Uses the default constructor argument, so the SHA extensions are taken when the processor has
// them.
inline std::string sha256_hex(std::string_view data, size_t chars = 64) {
    Sha256 h;
    h.update(data);
    return hex(h.finish(), chars);
}

}  // namespace lumenor::core::digest
