#pragma once
// The 200 head of a v2 listener. Stateless.

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalune2Response {

// What the head says about the stream.
struct headValues {
    bool publicFlag = false;
    unsigned streamId = 1;
    int avgBitrate = 0; // bit/s
    std::string streamName;
    std::string genre;
    std::string url;
    int maxPayloadSize = 16377;
    unsigned dataType = 0x7000;
};

// The head never exceeds this, so that every reader (whose header lines are bounded) takes it whole.
constexpr std::size_t maxHeadSize = 1023;

// The head, closing empty line included, at most maxHeadSize bytes: when the name, genre and URL would make it
// longer, the longest of them are cut (at a character boundary) until it fits. CR, LF and NUL are dropped.
std::string okHead(const headValues &v);

} // namespace corvalune2Response
