/*
 * Formats the v2 head and keeps it within its size limit. okHead() tries the full texts first; if
 * they make it too long, it measures the head without them, lets shares() divide the remaining
 * room and formats again with the texts shortened by cutAt().
 */
#include "listener/corvalune2Response.h"

#include <algorithm>
#include <array>

#include "config/responseTexts.h"
#include "config/versionInfo.h"
#include "listener/corvalune1Response.h"

namespace corvalune2Response {

namespace {

// text cut to at most n bytes, never inside a UTF-8 sequence.
std::string cutAt(const std::string &text, std::size_t n) {
    if (text.size() <= n)
        return text;
    // text[n] is the first byte dropped; while it continues a character, the cut moves back. For
    // the bytes 61 C3 A9 and n 2 it moves to 1, leaving 61.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// Shares room between the values: the shorter ones keep all they have, the rest split what is left evenly.
std::array<std::size_t, 3> shares(const std::array<std::size_t, 3> &lengths, std::size_t room) {
    std::array<std::size_t, 3> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
    std::array<std::size_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Going from shortest to longest passes unused room on. Lengths 10, 600 and 700 with room
        // 900 get 10, then 445 of the remaining 890, then 445.
        const std::size_t share = room / (3 - i);
        out[order[i]] = std::min(lengths[order[i]], share);
        room -= out[order[i]];
    }
    return out;
}

std::string format(const headValues &v, const std::string &name, const std::string &genre, const std::string &url) {
    const std::string server = getVersionString() + "/" + versionInfo::platform;
    return responseTexts::formatResponse(responseTexts::tessListenerResponseHeader, server.c_str(),
                                         v.publicFlag ? "1" : "0", static_cast<int>(v.streamId), v.avgBitrate,
                                         name.c_str(), genre.c_str(), url.c_str(), v.maxPayloadSize, v.dataType);
}

} // namespace

std::string okHead(const headValues &v) {
    std::array<std::string, 3> values = {corvalune1Response::headerSafe(v.streamName),
                                         corvalune1Response::headerSafe(v.genre),
                                         corvalune1Response::headerSafe(v.url)};
    std::string head = format(v, values[0], values[1], values[2]);
    if (head.size() <= maxHeadSize)
        return head;
    // What is left without the three texts cannot be shortened. If it fills the limit by itself,
    // room is 0 and all three go out empty.
    const std::size_t fixed = format(v, "", "", "").size();
    const std::size_t room = maxHeadSize > fixed ? maxHeadSize - fixed : 0;
    const std::array<std::size_t, 3> kept = shares({values[0].size(), values[1].size(), values[2].size()}, room);
    for (std::size_t i = 0; i < 3; ++i)
        values[i] = cutAt(values[i], kept[i]);
    return format(v, values[0], values[1], values[2]);
}

} // namespace corvalune2Response
