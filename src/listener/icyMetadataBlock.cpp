/*
 * Builds the title block sent between pieces of audio. forTitle decides whether a text is needed,
 * encode lays it out, and fitText first bounds it so that the unit count fits its single byte.
 */
#include "listener/icyMetadataBlock.h"

namespace icyMetadataBlock {

namespace {

const char closingMark[] = "';";
constexpr std::size_t closingMarkLength = sizeof(closingMark) - 1;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool endsWith(const std::string &text, const char *tail, std::size_t tailLength) {
    return text.size() >= tailLength && text.compare(text.size() - tailLength, tailLength, tail) == 0;
}

} // namespace

std::string fitText(const std::string &text) {
    if (text.size() <= maxTextLength)
        return text;
    // A player that misreads one length byte loses sync with the audio for good, so the text is cut instead.
    std::size_t cut = maxTextLength - closingMarkLength;
    // text[cut] is the first byte dropped; while it continues a character, the cut moves back to
    // that character's lead byte and drops it whole.
    while (cut > 0 && isContinuationByte(text[cut]))
        --cut;
    std::string out = text.substr(0, cut);
    // The two bytes reserved above keep the result within 4079 even when the mark is added.
    if (!endsWith(out, closingMark, closingMarkLength))
        out += closingMark;
    return out;
}

std::vector<uint8_t> encode(const std::string &text) {
    const std::string fitted = fitText(text);
    if (fitted.empty())
        return std::vector<uint8_t>(1, 0);
    // The 1 is the closing zero byte, the 15 rounds up: 15 bytes take 1 unit, 16 take 2, and 4079
    // take 255.
    const std::size_t units = (fitted.size() + 1 + 15) / 16;
    std::vector<uint8_t> block(1 + units * 16, 0);
    block[0] = static_cast<uint8_t>(units);
    fitted.copy(reinterpret_cast<char *>(block.data() + 1), fitted.size());
    return block;
}

std::vector<uint8_t> forTitle(const std::string &text, const std::string &lastText) {
    if (text == lastText)
        return std::vector<uint8_t>(1, 0);
    return encode(text);
}

} // namespace icyMetadataBlock
