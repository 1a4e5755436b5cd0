/*
 * Checks the encoding of stream titles into metadata blocks: a length byte counting units of 16
 * bytes, the text, then zeros up to the full unit. One byte of length limits a block to 255 units,
 * so fitText shortens longer texts before encode lays them out, and forTitle sends the one-byte
 * empty block when the title has not changed.
 */
#include "listener/icyMetadataBlock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const std::string &text, std::size_t zeros) {
    std::vector<uint8_t> out(text.begin(), text.end());
    out.insert(out.end(), zeros, 0);
    return out;
}

// Builds a title text of exactly the given total length. It must be at least 15, the size of head
// and tail together; less would wrap the unsigned subtraction.
std::string titleText(std::size_t length) {
    const std::string head = "StreamTitle='";
    const std::string tail = "';";
    return head + std::string(length - head.size() - tail.size(), 'a') + tail;
}

} // namespace

TEST(IcyMetadataBlock, EncodeGivesLengthByteTextAndZeroPadding) {
    struct Case {
        std::size_t textLength;
        uint8_t units;
    };
    // The units are length / 16 + 1, so at least one zero follows the text: 15 bytes take 1 unit,
    // but 16 take 2, the second all zeros. 4079 is the longest text that fits, as 255 * 16 = 4080.
    const Case cases[] = {{15, 1}, {16, 2}, {31, 2}, {32, 3}, {4079, 255}};
    for (const Case &c : cases) {
        const std::string text = titleText(c.textLength);
        std::vector<uint8_t> want(1, c.units);
        const std::vector<uint8_t> body = bytesOf(text, c.units * 16u - text.size());
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(icyMetadataBlock::encode(text), want) << "length " << c.textLength;
    }
}

TEST(IcyMetadataBlock, EmptyTextIsTheSingleZeroByte) {
    EXPECT_EQ(icyMetadataBlock::encode(""), std::vector<uint8_t>(1, 0));
}

TEST(IcyMetadataBlock, ExactBytesOfAShortTitle) {
    const std::string text = "StreamTitle='A - B';StreamUrl='x';"; // 34 bytes: 3 units
    std::vector<uint8_t> want = {3};
    const std::vector<uint8_t> body = bytesOf(text, 48 - 34);
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(icyMetadataBlock::encode(text), want);
}

TEST(IcyMetadataBlock, RepeatedTitleIsTheSingleZeroByte) {
    const std::string text = "StreamTitle='Song';";
    EXPECT_EQ(icyMetadataBlock::forTitle(text, text), std::vector<uint8_t>(1, 0));
    EXPECT_EQ(icyMetadataBlock::forTitle(text, "StreamTitle='Other';"), icyMetadataBlock::encode(text));
    // The text has 19 bytes, so 2 units: 1 + 32 = 33.
    EXPECT_EQ(icyMetadataBlock::forTitle(text, "").size(), 33u);
}

TEST(IcyMetadataBlock, TitleLongerThan4079BytesIsCutKeepingTheClosingMark) {
    const std::string text = titleText(5000);
    const std::string fitted = icyMetadataBlock::fitText(text);
    EXPECT_EQ(fitted.size(), 4079u);
    // 4077 bytes of the text plus the two of the closing mark make 4079, so a cut title is still a
    // closed field.
    EXPECT_EQ(fitted, text.substr(0, 4077) + "';");

    const std::vector<uint8_t> block = icyMetadataBlock::encode(text);
    ASSERT_EQ(block.size(), 1u + 255u * 16u);
    EXPECT_EQ(block[0], 255);
    EXPECT_EQ(std::string(block.begin() + 1, block.begin() + 4080), fitted);
    EXPECT_EQ(block.back(), 0);
}

TEST(IcyMetadataBlock, CutNeverSplitsAUtf8Character) {
    // Three-byte characters placed so that byte 4077 (the first one dropped) is inside one.
    const std::string euro = "\xE2\x82\xAC";
    std::string text = "StreamTitle='" + std::string(4063, 'a'); // 4076 bytes
    for (int i = 0; i < 400; ++i)
        text += euro; // bytes 4076..4078 form the first character
    text += "';";
    const std::string fitted = icyMetadataBlock::fitText(text);
    // A cut at 4077 would keep one byte of the first three-byte character, so it moves back to
    // 4076. With the mark that is 4078 bytes, still 255 units.
    EXPECT_EQ(fitted, text.substr(0, 4076) + "';");
    EXPECT_EQ(icyMetadataBlock::encode(text)[0], 255);
}

// The 4077 bytes kept already end in the closing mark, so none is added and the second field
// disappears whole.
TEST(IcyMetadataBlock, CutAtAClosedFieldDoesNotDoubleTheMark) {
    const std::string first = "StreamTitle='" + std::string(4062, 'a') + "';"; // 4077 bytes
    const std::string text = first + "StreamUrl='" + std::string(100, 'u') + "';";
    EXPECT_EQ(icyMetadataBlock::fitText(text), first);
}

TEST(IcyMetadataBlock, TextsThatFitAreUnchanged) {
    const std::string text = titleText(4079);
    EXPECT_EQ(icyMetadataBlock::fitText(text), text);
}
