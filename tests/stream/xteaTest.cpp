/*
 * Checks the XTEA block functions and the hex-text decipher built on them, first against fixed
 * cipher texts and then against text enciphered on the spot. encipheredHex packs the key and
 * prints the two cipher words itself, so the tests that use it fail if xteaDecipherHex reads key
 * bytes or digits in another order. The remaining cases pin what happens to short, overlong and
 * non-hex input.
 */
#include "stream/xtea.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The length must be given: the literal starts with a zero byte, and without the 16 the string
// would end there.
const std::string KEY_0_TO_15("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

// Hex text of one enciphered block whose plain words are v0 and v1.
std::string encipheredHex(uint32_t v0, uint32_t v1, const std::string &key) {
    uint32_t k[4] = {0, 0, 0, 0};
    // The first key byte lands in the top bits, so 00 01 02 03 becomes 0x00010203. The cast
    // through unsigned char keeps a byte of 0x80 or more from spreading its sign bits over its
    // neighbours.
    for (size_t i = 0; i < 16 && i < key.size(); ++i)
        k[i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(key[i])) << (24 - 8 * (i % 4));
    uint32_t v[2] = {v0, v1};
    xtea::encipherBlock(v, k);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", v[0], v[1]);
    return hex;
}

} // namespace

TEST(Xtea, DecipherHex_PublishedVectorsGiveTheirPlainText) {
    struct Case {
        std::string key, hex, want;
    } cases[] = {
        {KEY_0_TO_15, "497df3d072612cb5", "ABCDEFGH"},
        {KEY_0_TO_15, "E78F2D13744341D8", "AAAAAAAA"},
        {KEY_0_TO_15, "4141414141414141", "\x5a\x5b\x6e\x27\x89\x48\xd7\x7f"},
        {std::string(16, '\0'), "a0390589f8b8efa5", "ABCDEFGH"},
        {"", "ed23375a821a8c2d", "AAAAAAAA"}, // an empty key is sixteen zero bytes
        {"", "4141414141414141", "\x70\xe1\x22\x5d\x6e\x4e\x76\x55"},
        {KEY_0_TO_15, "497df3d072612cb5e78f2d13744341d8", "ABCDEFGHAAAAAAAA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(xteaDecipherHex(c.hex, c.key), c.want);
    }
}

TEST(Xtea, EncipherBlockMatchesPublishedVector) {
    const uint32_t k[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
    uint32_t v[2] = {0x41424344, 0x45464748};
    xtea::encipherBlock(v, k);
    EXPECT_EQ(v[0], 0x497df3d0u);
    EXPECT_EQ(v[1], 0x72612cb5u);
    xtea::decipherBlock(v, k);
    EXPECT_EQ(v[0], 0x41424344u);
    EXPECT_EQ(v[1], 0x45464748u);
}

TEST(Xtea, DecipherHex_EachWordStopsAtItsFirstZeroByte) {
    const std::string key = "cipherkey";
    // A zero byte ends only its own word: 0x61620063 gives "ab" and loses the 63, yet the next
    // word still adds "defg".
    struct Case {
        uint32_t v0, v1;
        const char *want;
    } cases[] = {
        {0x61626300, 0x00000000, "abc"},   {0x61620063, 0x64656667, "abdefg"}, {0x00616263, 0x64656667, "defg"},
        {0x61626364, 0x65006667, "abcde"}, {0x00000000, 0x00000000, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(xteaDecipherHex(encipheredHex(c.v0, c.v1, key), key), c.want);
    }
}

TEST(Xtea, DecipherHex_OnlyTheFirstSixteenKeyBytesCount) {
    const std::string hex = encipheredHex(0x73656372, 0x65747321, "0123456789abcdef");
    EXPECT_EQ(xteaDecipherHex(hex, "0123456789abcdef"), "secrets!");
    EXPECT_EQ(xteaDecipherHex(hex, "0123456789abcdefTAIL"), "secrets!");
    EXPECT_NE(xteaDecipherHex(hex, "0123456789abcdeX"), "secrets!");
}

TEST(Xtea, DecipherHex_ShortTextIsPaddedWithZeroDigits) {
    EXPECT_EQ(xteaDecipherHex("497df3d0", KEY_0_TO_15), xteaDecipherHex("497df3d000000000", KEY_0_TO_15));
    // Seventeen digits make one full block and a lone "e", which is padded on the right to
    // e000000000000000, not read as a small number.
    EXPECT_EQ(xteaDecipherHex("497df3d072612cb5e", KEY_0_TO_15),
              "ABCDEFGH" + xteaDecipherHex("e000000000000000", KEY_0_TO_15));
    EXPECT_EQ(xteaDecipherHex("", KEY_0_TO_15), "");
}

TEST(Xtea, DecipherHex_GarbageGivesGarbageWithoutFailing) {
    // No digit to read: the word keeps its value, 0 before the first block.
    EXPECT_EQ(xteaDecipherHex("zzzzzzzzzzzzzzzz", KEY_0_TO_15), xteaDecipherHex("0000000000000000", KEY_0_TO_15));
    // Reading stops at the first non-digit, as "%8x" does.
    EXPECT_EQ(xteaDecipherHex("497df3d0"
                              "72612cbz",
                              KEY_0_TO_15),
              xteaDecipherHex("497df3d0"
                              "072612cb",
                              KEY_0_TO_15));
}
