#pragma once
// The in-band title block that v1 listeners get every metaint audio bytes: one length byte L (units of 16 bytes),
// then the metadata text ("StreamTitle='...';"), then zero bytes up to 16 x L. Stateless helpers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace icyMetadataBlock {

// The length byte counts at most 255 units, and the text needs one zero byte after it.
constexpr std::size_t maxUnits = 255;
constexpr std::size_t maxTextLength = maxUnits * 16 - 1; // 4079

// The text as it fits one block: unchanged when it is short enough, else cut at a UTF-8 character boundary so that
// it is at most maxTextLength bytes and still ends with the closing "';".
std::string fitText(const std::string &text);

// The block for the text: L = (len + 1 + 15) / 16 after fitText, the text, zero bytes. An empty text gives the
// single byte 0.
std::vector<uint8_t> encode(const std::string &text);

// The block to send when lastText was the text of the previous block: the single byte 0 when the title has not
// changed, else encode(text).
std::vector<uint8_t> forTitle(const std::string &text, const std::string &lastText);

} // namespace icyMetadataBlock
