// MD5 and SHA-256 against the published test vectors, and incremental updates against one-shot.
#include <gtest/gtest.h>

#include <string>

#include "lumenor/core/digest.hpp"

using namespace lumenor::core::digest;

// The inputs run from the empty message, which is padding alone, to 80 digits, which need a second
// 64-byte block.
TEST(Md5, Rfc1321Vectors) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5_hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(
        md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
        "57edf4a22be3c955ac49da2e2107b67a");
}

// The third message is 56 bytes long, so its length field no longer fits in the first block. A
// million bytes are exactly 15625 blocks, which leaves the padding a block of its own.
TEST(Sha256, Fips180Vectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, PrefixAndPaddingBoundaries) {
    // The second argument counts hex characters, not bytes: 16 keeps the first 8 bytes of the
    // digest.
    EXPECT_EQ(sha256_hex("abc", 16), "ba7816bf8f01cfea");
    EXPECT_EQ(md5_hex("abc", 16), "900150983cd24fb0");
    // Lengths around the 56-byte padding limit and the 64-byte block, fed in uneven pieces.
    for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += char('a' + i % 26);
        Sha256 s;
        Md5 m;
        // Pieces of 7 bytes do not divide a 64-byte block, so longer inputs leave a partly filled
        // buffer that a later update must complete across the block edge. The last piece is
        // shorter where needed: 55 bytes are seven full pieces and one of 6.
        for (size_t i = 0; i < n; i += 7) {
            s.update(text.data() + i, std::min<size_t>(7, n - i));
            m.update(text.data() + i, std::min<size_t>(7, n - i));
        }
        EXPECT_EQ(hex(s.finish()), sha256_hex(text)) << n;
        EXPECT_EQ(hex(m.finish()), md5_hex(text)) << n;
    }
    // Independent values (Python's hashlib) for the boundary lengths.
    auto alphabet = [](size_t n) {
        std::string t;
        for (size_t i = 0; i < n; ++i)
            t += char('a' + i % 26);
        return t;
    };
    // The loop above compares the code with itself, so an error common to both paths would pass
    // there. These prefixes tie three of the lengths to outside values.
    EXPECT_EQ(sha256_hex(alphabet(56), 12), "784f623b7874");
    EXPECT_EQ(md5_hex(alphabet(56), 12), "31fcfb516516");
    EXPECT_EQ(sha256_hex(alphabet(64), 12), "2fcd5a0d60e4");
    EXPECT_EQ(md5_hex(alphabet(64), 12), "a2eaf6295c32");
    EXPECT_EQ(sha256_hex(alphabet(120), 12), "c9512b08619c");
    EXPECT_EQ(md5_hex(alphabet(120), 12), "62af9b597a9f");
}

TEST(Sha256, HardwareAndPortableAgree) {
    std::string text;
    uint32_t x = 12345;
    // The text grows by one byte per round, so the lengths 0 to 699 are covered, including each
    // position within a block.
    for (size_t n = 0; n < 700; ++n) {
        Sha256 hw(true), sw(false);
        hw.update(text);
        sw.update(text);
        ASSERT_EQ(hex(hw.finish()), hex(sw.finish())) << n;
        // A linear congruential step, wrapping modulo 2^32, supplies repeatable bytes. The top
        // byte is used because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        text += char(x >> 24);
    }
    // Agreement alone would not notice both paths being wrong in the same way, so the portable one
    // is also held against a published digest.
    Sha256 sw(false);
    sw.update("abc");
    EXPECT_EQ(hex(sw.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
