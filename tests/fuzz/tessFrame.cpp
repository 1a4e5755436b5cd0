// Tessaran frames as a v2 source hands them to its stream: data frames into both rings, metadata and album art
// into the caches and conversions, pass-through frames into the v2 ring; then what listeners read back. A frame
// may announce more payload than it holds, as a peer's frame can.
// Input: two bytes of the source's largest payload, then frames (sync, reserved, type, length, payload, trailer),
// each taken as long as its length says or as the input still is.

#include <string>
#include <vector>

#include "config/config.h"
#include "fuzzSupport.h"
#include "net/tessFrame.h"
#include "stream/streamData.h"
#include "stream/tessStreamConfig.h"

namespace {

const urlUtils::url noUrl;

void feed(streamData &stream, const std::vector<uint8_t> &frame) {
    if (frame.size() < tessFrame::HEADER_SIZE) {
        stream.writeV2Data(frame);
        return;
    }
    const uint16_t type = tessFrame::frameType(frame.data());
    if (tessFrame::isData(type)) {
        stream.writeV2Data(frame);
    } else if (tessFrame::isCacheableMetadata(type) || tessFrame::isAlbumArt(type)) {
        const size_t length =
            std::min<size_t>(tessFrame::payloadLength(frame.data()), frame.size() - tessFrame::HEADER_SIZE);
        const std::vector<uint8_t> payload(frame.begin() + tessFrame::HEADER_SIZE,
                                           frame.begin() +
                                               static_cast<std::ptrdiff_t>(tessFrame::HEADER_SIZE + length));
        stream.addV2XmlMetadata(type, payload);
    } else if (tessFrame::isPassThroughMetadata(type)) {
        stream.writeV2PacketsExt(frame);
    } else if (type == tessFrame::MSG_FLUSH_METADATA) {
        stream.clearCachedMetadata();
    }
}

void readBack(streamData &stream) {
    const uint32_t v1 = stream.v1Ring().writePos();
    const uint32_t v2 = stream.v2Ring().writePos();
    stream.getCurrentTitle();
    stream.getV1MetadataAt(v1);
    stream.getV2MetadataAt(v2);
    stream.getStreamAlbumArtAt(v2);
    stream.getPlayingAlbumArtAt(v2);
    std::vector<uint8_t> art;
    int artType = 0;
    stream.getStreamArt(art, artType);
    stream.getPlayingArt(art, artType);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 262144)
        return 0;
    gConfig.resetAll();
    tessStreamConfig settings;
    settings.mimeType = "audio/aacp";
    settings.avgBitrate = settings.maxBitrate = 64000;
    settings.maxPayloadSize = tessFrame::readU16(data);
    streamData *stream =
        streamData::createStreamV2("[fuzz] ", 1, "", "", settings, "10.0.0.9", 4000, noUrl, "", "", 0, 0, true, false);
    if (!stream)
        fuzzSupport::fail("no stream");
    size_t at = 2;
    while (at < size) {
        size_t length = size - at;
        if (length >= tessFrame::HEADER_SIZE)
            length = std::min(length, tessFrame::payloadLength(data + at) + tessFrame::OVERHEAD);
        feed(*stream, std::vector<uint8_t>(data + at, data + at + length));
        at += length;
    }
    readBack(*stream);
    streamData::streamSourceLost("[fuzz] ", stream);
    streamData::killAllStreams();
    if (streamData::totalStreams() != 0)
        fuzzSupport::fail("a stream outlived its source");
    return 0;
}
