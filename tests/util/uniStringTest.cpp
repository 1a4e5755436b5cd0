/*
 * Checks conversion between UTF-8, UTF-16, UTF-32, Latin-1 and single-byte text, with UTF-32 as
 * the middle form that the others are decoded into and encoded from. Decoding is strict: malformed
 * input throws badUnicodeData with a message that names the bad unit and its position. Encoding
 * instead filters, dropping or replacing certain code points without an error. The later tests
 * cover byte order marks, the lenient single-byte fallback and XML escaping in all three widths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/uniString.h"

using uniString::badUnicodeData;
using uniString::utf16;
using uniString::utf32;
using uniString::utf8;

namespace {

// Returns the decoder's complaint, or a fixed text if the bytes decode, so that a table can
// compare whole messages.
std::string decodeError(const std::string &bytes) {
    try {
        utf32::utf32FromUTF8String(bytes);
    } catch (const badUnicodeData &e) {
        return e.what();
    }
    return "(no error)";
}

// Does the same for UTF-16 units. hostOrder 0 means that the two bytes of each unit are swapped
// before decoding.
std::string decodeError16(const utf16 &units, int hostOrder) {
    try {
        utf32::utf32FromUTF16String(units, hostOrder);
    } catch (const badUnicodeData &e) {
        return e.what();
    }
    return "(no error)";
}

const char *kIncomplete8 = "Bad UTF-8 data. Ending sequence is incomplete";
const char *kIncomplete16 = "Bad UTF-16 data. Ending sequence is incomplete";

} // namespace

TEST(UniStringUtf8Decode, WellFormedSequencesGiveTheirCodePoints) {
    // E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC. A byte order mark is dropped at the start and
    // also in the middle. The last cases lie right at the borders: just below and above the
    // surrogates, and the highest code point. Some literals are split so that a letter which is
    // also a hex digit does not join the escape before it.
    struct Case {
        std::string in;
        utf32 want;
    } cases[] = {
        {"", {}},
        {"A", {0x41}},
        {"\xC3\xA9", {0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xEF\xBB\xBF"
         "A",
         {0x41}},
        {"A\xEF\xBB\xBF"
         "B",
         {0x41, 0x42}},
        {"\xC2\x80", {0x80}},
        {"\xED\x9F\xBF", {0xD7FF}},
        {"\xEE\x80\x80", {0xE000}},
        {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf32::utf32FromUTF8String(c.in), c.want) << c.in;
}

TEST(UniStringUtf8Decode, MalformedInputThrowsWithValueAndHexPosition) {
    // Both numbers are in hex, so the byte after ten digits is at position a. A byte that fails to
    // continue a sequence is reported itself: E9 at 3 needs two more bytes, and the x (78) at 4 is
    // not one. Overlong forms, surrogates and values that are too large are reported at their
    // first byte.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"\x80", "Bad UTF-8 code (80) at position 0"},
        {"caf\xE9x", "Bad UTF-8 code (78) at position 4"},
        {"caf\xE9", kIncomplete8},
        {"0123456789\x80", "Bad UTF-8 code (80) at position a"},
        {"\xFF", "Bad UTF-8 code (ff) at position 0"},
        {"\xE2\x28\xA1", "Bad UTF-8 code (28) at position 1"},
        // truncated sequences
        {"\xC3", kIncomplete8},
        {"\xE2\x82", kIncomplete8},
        {"\xF0\x9F\x98", kIncomplete8},
        // overlong forms, e.g. "/" and NUL in disguise
        {"\xC0\xAF", "Bad UTF-8 code (c0) at position 0"},
        {"\xC1\xBF", "Bad UTF-8 code (c1) at position 0"},
        {"ab\xE0\x80\xAF", "Bad UTF-8 code (e0) at position 2"},
        {"\xE0\x9F\xBF", "Bad UTF-8 code (e0) at position 0"},
        {"\xF0\x80\x80\xAF", "Bad UTF-8 code (f0) at position 0"},
        {"\xF0\x8F\xBF\xBF", "Bad UTF-8 code (f0) at position 0"},
        // surrogates
        {"\xED\xA0\x80", "Bad UTF-8 code (ed) at position 0"},
        {"x\xED\xBF\xBF", "Bad UTF-8 code (ed) at position 1"},
        // beyond U+10FFFF
        {"\xF4\x90\x80\x80", "Bad UTF-8 code (f4) at position 0"},
        {"\xF5\x80\x80\x80", "Bad UTF-8 code (f5) at position 0"},
        {"\xF8\x88\x80\x80\x80", "Bad UTF-8 code (f8) at position 0"},
        {"\xFE", "Bad UTF-8 code (fe) at position 0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decodeError(c.in), c.want) << c.in;
        try {
            // validate must complain in the same words as the decoder, so each bad input goes
            // through both.
            utf8(c.in).validate();
            ADD_FAILURE() << "validate accepted " << c.in;
        } catch (const badUnicodeData &e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
}

TEST(UniStringUtf8Decode, FailedAssignLeavesTargetUnchanged) {
    // The failing texts begin with good characters or stand alone, and in both cases the earlier
    // content must remain. A decoder that wrote straight into the target would lose it.
    utf32 target = {0x78, 0x79};
    EXPECT_THROW(target.assignUTF8String("ok\x80"), badUnicodeData);
    EXPECT_EQ(target, (utf32{0x78, 0x79}));
    EXPECT_THROW(target.assignUTF16String(utf16{0xDC00}, 1), badUnicodeData);
    EXPECT_EQ(target, (utf32{0x78, 0x79}));
}

TEST(UniStringUtf8Decode, EveryEntryPointDecodesAlike) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC";
    const utf32 want = {0x61, 0xE9, 0x20AC};
    // Points into text, so it is usable only while text lives unchanged.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(text.c_str());
    EXPECT_EQ(utf32::utf32FromUTF8Data(text.data(), text.size()), want);
    EXPECT_EQ(utf32::utf32FromUTF8CStr(text.c_str()), want);
    EXPECT_EQ(utf32::utf32FromUTF8Bytes(bytes, text.size()), want);
    EXPECT_EQ(utf32::utf32FromUTF8BytesCStr(bytes), want);
    EXPECT_EQ(utf32::utf32FromUTF8Utf8(utf8(text)), want);
    // Starts with other content to show that assigning replaces and does not append.
    utf32 target = {1};
    target.assignUTF8CStr(text.c_str());
    EXPECT_EQ(target, want);
}

TEST(UniStringUtf8Decode, TolerateFlagStopsQuietlyAtIncompleteEnd) {
    // With the flag set, the cut-off sequence at the end is dropped and the characters before it
    // are kept.
    EXPECT_EQ(utf32::utf32FromUTF8String("caf\xE9", 1), (utf32{0x63, 0x61, 0x66}));
    EXPECT_NO_THROW(utf8("caf\xE2\x82").validate(1));
    EXPECT_EQ(decodeError("caf\xE9x"), "Bad UTF-8 code (78) at position 4");
    // The last argument is the flag. D83D is the first half of a pair whose second half never
    // comes, so only the A is left.
    EXPECT_EQ(utf32::utf32FromUTF16String(utf16{0x41, 0xD83D}, 1, 1), (utf32{0x41}));
}

TEST(UniStringUtf16Decode, UnitsDecodeHonouringOrderAndByteOrderMarks) {
    struct Case {
        // A mark overrules hostOrder: FFFE turns swapping on although 1 was passed, and a plain
        // FEFF turns it off although 0 was passed. Without a mark, 0041 read with 0 becomes 4100.
        utf16 in;
        int hostOrder;
        utf32 want;
    } cases[] = {
        {{0xD83D, 0xDE00}, 1, {0x1F600}},
        {{0x3DD8, 0x00DE}, 0, {0x1F600}},
        {{0xFFFE, 0x4100}, 1, {0x41}},
        {{0x0041}, 0, {0x4100}},
        {{0xFEFF, 0x0041}, 0, {0x41}},
        {{0x0041, 0xFEFF, 0x0042}, 1, {0x41, 0x42}},
        {{}, 1, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf32::utf32FromUTF16String(c.in, c.hostOrder), c.want);
}

TEST(UniStringUtf16Decode, BrokenSurrogatesThrowWithUnitAndPosition) {
    struct Case {
        // The position counts units and includes the mark, so DC00 after FEFF is at 1. The
        // reported value is the one after swapping, which is why 00DC appears as dc00. If a first
        // half is followed by something else, the follower is named.
        utf16 in;
        int hostOrder;
        std::string want;
    } cases[] = {
        {{0xDE00}, 1, "Bad UTF-16 code (de00) at position 0"},
        {{0xD83D}, 1, kIncomplete16},
        {{0x41, 0xD83D, 0x41}, 1, "Bad UTF-16 code (41) at position 2"},
        {{0xFEFF, 0xDC00}, 1, "Bad UTF-16 code (dc00) at position 1"},
        {{0x00DC}, 0, "Bad UTF-16 code (dc00) at position 0"},
        {{0xD83D, 0xD83D}, 1, "Bad UTF-16 code (d83d) at position 1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeError16(c.in, c.hostOrder), c.want);
}

TEST(UniStringUtf16Decode, DataAndCStrFormsAgree) {
    // The closing zero ends the C string form. The form with a length is given 3 and never reaches
    // it.
    const uint16_t units[] = {0x0041, 0xD83D, 0xDE00, 0};
    const utf32 want = {0x41, 0x1F600};
    EXPECT_EQ(utf32::utf32FromUTF16Data(units, 3, 1), want);
    EXPECT_EQ(utf32::utf32FromUTF16CStr(units, 1), want);
}

TEST(UniStringEncode, AppendCodePointFiltersControlsAndNonCharacters) {
    struct Case {
        // Below 0x20 only tab, line feed and carriage return survive, 80 to 9F become a question
        // mark, and FFFE and FFFF vanish. Values above 10FFFF are not refused but written in
        // longer forms of five to seven bytes.
        uint32_t cp;
        std::string want;
    } cases[] = {
        {0x00, ""},
        {0x01, ""},
        {0x1F, ""},
        {0x09, "\t"},
        {0x0A, "\n"},
        {0x0D, "\r"},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "?"},
        {0x85, "?"},
        {0x9F, "?"},
        {0xA0, "\xC2\xA0"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFE, ""},
        {0xFFFF, ""},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
        {0x80000000, "\xFE\x82\x80\x80\x80\x80\x80"},
    };
    for (const auto &c : cases) {
        // The x already present proves that the function appends, and it is all that remains when
        // a code point is dropped.
        utf8 out("x");
        utf8::appendCodePoint(c.cp, out);
        EXPECT_EQ(out, "x" + c.want) << std::hex << c.cp;
        std::string plain("x");
        uniString::appendCodePointStd(c.cp, plain);
        EXPECT_EQ(plain, "x" + c.want) << std::hex << c.cp;
    }
}

TEST(UniStringEncode, ToUTF8ReplacesTargetAndPutsMarkFirstWhenAsked) {
    // The control character 01 is left out during encoding, so three code points give only two
    // characters.
    const utf32 src = {0x41, 0x01, 0xE9};
    utf8 target("old");
    src.toUTF8(target, 0);
    EXPECT_EQ(target, "A\xC3\xA9");
    // The second argument 1 asks for the mark EF BB BF in front. The target still holds the
    // earlier result, which must be replaced.
    src.toUTF8Into(target, 1);
    EXPECT_EQ(target, "\xEF\xBB\xBF"
                      "A\xC3\xA9");
    EXPECT_EQ(utf8::utf8FromUTF32(src, 1), target);
    target.assignFromUTF32(src, 0);
    EXPECT_EQ(target, "A\xC3\xA9");
    std::string plain = "old";
    src.toStdStringUTF8(plain, 1);
    EXPECT_EQ(plain, "\xEF\xBB\xBF"
                     "A\xC3\xA9");
}

TEST(UniStringEncode, ToUTF16WritesSurrogatePairsInRequestedOrder) {
    const utf32 src = {0x41, 0x1F600};
    // The second argument asks for a mark, the third is the host order flag. 1F600 less 10000 is
    // F600: its upper ten bits 3D give D83D and its lower ten bits 200 give DE00.
    EXPECT_EQ(utf16::utf16FromUTF32(src, 0, 1), (utf16{0x0041, 0xD83D, 0xDE00}));
    EXPECT_EQ(utf16::utf16FromUTF32(src, 1, 1), (utf16{0xFEFF, 0x0041, 0xD83D, 0xDE00}));
    utf16 swapped{0x1234};
    src.toUTF16(swapped, 1, 0);
    EXPECT_EQ(swapped, (utf16{0xFFFE, 0x4100, 0x3DD8, 0x00DE}));
    // The mark lets the decoder find the order again.
    EXPECT_EQ(utf32::utf32FromUTF16String(swapped, 1), src);
}

TEST(UniStringLatin1, EachByteBecomesTheSameCodePoint) {
    utf32 target = {0x99};
    // Nothing is decoded or filtered here, so E9 stands alone without being a broken sequence and
    // 01 is kept.
    target.assignFromLatin1String("A\xE9\xFF\x01");
    EXPECT_EQ(target, (utf32{0x41, 0xE9, 0xFF, 0x01}));
    // Adds to the existing content and reads its bytes as Latin-1 too, so 80 becomes code point
    // 80.
    target.appendCStr("\x80z");
    EXPECT_EQ(target, (utf32{0x41, 0xE9, 0xFF, 0x01, 0x80, 0x7A}));
    target.assignFromLatin1CStr("b");
    EXPECT_EQ(target, (utf32{0x62}));
}

TEST(UniStringToANSI, OneBytePerCharacterOrBytewiseFallback) {
    // Text that decodes gives one byte per character: the low byte if asked for, such as AC for
    // 20AC, or else a question mark when it is not ASCII. Text that does not decode is handled
    // byte by byte, so C0 AF gives two question marks or stays as it is.
    struct Case {
        std::string in;
        int keepLowByte;
        std::string want;
    } cases[] = {
        {"caf\xC3\xA9", 0, "caf?"},
        {"caf\xC3\xA9", 1, "caf\xE9"},
        {"caf\xE9", 0, "caf?"},
        {"caf\xE9", 1, "caf\xE9"},
        {"\xE2\x82\xAC", 1, "\xAC"},
        {"\xE2\x82\xAC", 0, "?"},
        {"ok\xC3", 0, "ok?"},
        {"", 0, ""},
        // An overlong "/" or NUL stays bytes: it never turns into the character it disguises.
        {"a\xC0\xAF"
         "b",
         0, "a??b"},
        {"a\xC0\xAF"
         "b",
         1,
         "a\xC0\xAF"
         "b"},
        {"\xC0\x80", 1, "\xC0\x80"},
        {"\xED\xA0\x80", 1, "\xED\xA0\x80"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf8::toANSI(c.in, c.keepLowByte), c.want) << c.in << " " << c.keepLowByte;
}

TEST(UniStringEscapeXML, EveryFormReplacesTheFiveSpecialCharacters) {
    // The ampersands of the inserted entities must not be escaped again, and the two bytes of the
    // accented letter must pass through whole.
    const std::string in = "a<b & \"c\" 'd'>\xC3\xA9";
    const std::string want = "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;\xC3\xA9";
    EXPECT_EQ(utf8(in).escapeXML(), want);
    EXPECT_EQ(utf8().escapeXML(), "");

    // The wider forms are compared with the same expected text, converted to their own width.
    const utf32 in32 = utf32::utf32FromUTF8String(in);
    const utf32 want32 = utf32::utf32FromUTF8String(want);
    EXPECT_EQ(in32.escapeXML(), want32);
    EXPECT_EQ(utf16::utf16FromUTF32(in32, 0, 1).escapeXML(), utf16::utf16FromUTF32(want32, 0, 1));
}

TEST(UniStringEntityMaps, HoldTheSameFiveEntries) {
    // Together with the size, the looked-up entries rule out both a missing and an additional one
    // in the UTF-8 and UTF-32 maps they probe.
    ASSERT_EQ(uniString::xmlEntitiesUTF8.size(), 5u);
    EXPECT_EQ(uniString::xmlEntitiesUTF8.at('"'), "&quot;");
    EXPECT_EQ(uniString::xmlEntitiesUTF16.size(), 5u);
    EXPECT_EQ(uniString::xmlEntitiesUTF32.size(), 5u);
    EXPECT_EQ(uniString::xmlEntitiesUTF32.at('\''), utf32::utf32FromUTF8String("&apos;"));
}
