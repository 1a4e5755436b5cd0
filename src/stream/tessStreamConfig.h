#pragma once
// The settings a v2 source or v2 relay announces for its stream, in announcement order. A plain value record:
// the v2 intake fills one during its configuration phase and hands it to the stream registry, which copies what it
// needs.

#include <cstdint>
#include <string>

struct tessStreamConfig {
    std::string mimeType;            // content type of the audio
    uint32_t maxPayloadSize = 16377; // largest frame payload the source writes
    int32_t avgBitrate = 0;          // bit/s
    int32_t maxBitrate = 0;          // bit/s
    int32_t desiredBufferSize = 0;   // shown only
    int32_t minimumBufferSize = 0;   // shown only
    std::string icyName;
    std::string icyGenre;
    std::string icyURL;
    int32_t icyPub = 0; // non-zero: public
};
