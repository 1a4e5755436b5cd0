// The v1 relay puller's in-band metadata: the puller reads audio and, every icy-metaint bytes, a length byte and a
// title block from an upstream that answered with a v1 head, and hands the titles to its stream; and the block
// parse on its own for any text.
// Input: two bytes of icy-metaint (big-endian; 0: no in-band metadata), then the bytes the upstream sends after
// its head.

#include <map>
#include <string>

#include "config/config.h"
#include "fuzzSupport.h"
#include "source/protocol_relay_corvalune.h"
#include "stream/streamData.h"

namespace {

void configureOnce() {
    fuzzSupport::loadConfigOnce("relay.conf",
                                "password=secret\nadminpassword=admin\nstreamrelayurl_1=http://up.example:8000/\n");
}

void checkBlock(const std::string &block) {
    const corvaluneRelayRules::metadataBlock parsed = corvaluneRelayRules::parseMetadataBlock(block);
    if (block.find(parsed.title) == std::string::npos || block.find(parsed.url) == std::string::npos)
        fuzzSupport::fail("a field that is not part of its block");
    if ((parsed.titleFound && parsed.title.size() >= block.size()) ||
        (parsed.urlFound && parsed.url.size() >= block.size()))
        fuzzSupport::fail("a field as long as its block");
}

// What listeners read of the titles the puller set, while it still holds the stream.
void readBack() {
    streamData *stream = streamData::accessStream(1);
    if (!stream)
        return;
    stream->getCurrentTitle();
    stream->getV1MetadataAt(stream->v1Ring().writePos());
    stream->getV2MetadataAt(stream->v2Ring().writePos());
    streamData::releaseStream("[fuzz] ", stream);
}

void runPuller(const std::string &bytes, unsigned metaint) {
    const std::map<std::string, std::string> headers = {
        {"content-type", "audio/mpeg"},           {"icy-br", "128"},
        {"icy-metaint", std::to_string(metaint)}, {"icy-name", "Upstream"},
        {"server", "Upstream/1.0<BR>more"},
    };
    const config::streamConfig record = gConfig.getStreamConfigs(true)[1];
    fuzzSupport::socketPair pair;
    pair.sendAndShut(bytes);
    protocol_relay_corvalune engine(std::move(pair.engineEnd), record, "up.example", "10.0.0.8", 8000, "", headers, 0,
                                    "", false);
    if (!fuzzSupport::runEngine(engine, pair, static_cast<int>(bytes.size()) * 4 + 200))
        fuzzSupport::fail("the v1 relay puller did not finish on a closed connection");
    readBack();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536)
        return 0;
    configureOnce();
    const unsigned metaint = static_cast<unsigned>((data[0] << 8) | data[1]);
    const std::string bytes(reinterpret_cast<const char *>(data) + 2, size - 2);
    checkBlock(bytes);
    runPuller(bytes, metaint);
    streamData::killAllStreams();
    if (streamData::totalStreams() != 0)
        fuzzSupport::fail("a stream outlived its puller");
    return 0;
}
