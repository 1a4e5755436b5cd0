// An upstream's answer to a relay request, read by the connector's own steps: the request goes out, the status line
// and header lines come in under the line-size and line-count limits, then the status decides (hand-over to a
// puller, redirect, refusal); and the judges of the pullers on the head that was read.
// Input: the bytes the upstream answers with.

#include <cctype>
#include <string>

#include "config/config.h"
#include "frame/engineRegistry.h"
#include "fuzzSupport.h"
#include "net/tessFrame.h"
#include "source/protocol_relay_corvalune.h"
#include "source/protocol_relay_tess.h"
#include "source/relayConnector.h"
#include "source/relayResponse.h"
#include "source/sourceRules.h"
#include "stream/streamData.h"

namespace {

constexpr unsigned kMaxLines = 20;

void configureOnce() {
    fuzzSupport::loadConfigOnce(
        "head.conf", "password=secret\nadminpassword=admin\nmaxheaderlinecount=" + std::to_string(kMaxLines) +
                         "\nmaxheaderlinesize=1024\nstreamrelayurl_1=http://up.example:8000/stream/3\n");
    // A head the connector takes is handed to a real puller, made and gone again (no runner takes it).
    engineRegistry::registerSourceEngines();
}

// A connector that is already connected (to the socket pair) and whose next dial, retry or refusal just ends it.
class headReader : public relayConnector {
public:
    headReader(socketHandle socket, const config::streamConfig &record) : relayConnector(record, "[RELAY ", false) {
        useDialledUrl();
        m_socket = std::move(socket);
        m_state = &headReader::state_SendGreeting;
    }
    timeSliceResult timeSlice() override { return runStep(); }
    std::string name() const override { return "headReader"; }
    const relayResponse::head &headRead() const { return m_head; }

private:
    config::urlObj &dialledUrl() override { return m_config.m_relayUrl; }
    std::string urlOptionName() const override { return "streamrelayurl"; }
    // Never the dialled URL, so a redirect writes nothing into the configuration.
    std::string configuredUrl() const override { return std::string(); }
    std::string userAgent() const override { return "fuzz Relay"; }
    timeSliceResult state_Initial() override { return timeSliceResult::finished(); }
    timeSliceResult state_Connect() override { return timeSliceResult::finished(); }
    timeSliceResult responseFailure(const std::string &) override { return timeSliceResult::finished(); }
    timeSliceResult afterFailure(const std::string &) override { return timeSliceResult::finished(); }
    void pullerArgs(int &lostBitrate, std::string &lostContentType, bool &backupMode) const override {
        lostBitrate = 0;
        lostContentType.clear();
        backupMode = false;
    }
};

void checkHead(const relayResponse::head &h) {
    if (h.headerLines > kMaxLines || h.headers.size() > h.headerLines)
        fuzzSupport::fail("more header lines than the limit");
    for (const auto &header : h.headers) {
        const std::string &name = header.first;
        if (name.empty() || std::isspace(static_cast<unsigned char>(name.front())) ||
            std::isspace(static_cast<unsigned char>(name.back())))
            fuzzSupport::fail("a header name that is empty or not stripped");
        for (const char c : name)
            if (std::isupper(static_cast<unsigned char>(c)))
                fuzzSupport::fail("a header name that is not lower-cased");
    }
    // A line ends at "\n" only; a lone "\r" inside it is text, which the stream and the log clean where they show it.
    if (h.statusLine.find('\n') != std::string::npos || (!h.statusLine.empty() && h.statusLine.back() == '\r'))
        fuzzSupport::fail("a status line holding its line end");
}

// What the pullers judge of a head they are handed (here also of one cut short).
void judge(const relayResponse::head &h) {
    int code = 0;
    relayResponse::statusCode(h.statusLine, code);
    relayResponse::isChunked(h.headers);
    relayResponse::isTessaranUpstream(h.headers);
    relayResponse::bitrateBps(h.headers);
    sourceRules::backupContentType(h.headers);
    if (corvaluneRelayRules::metaInterval(h.headers) < 0)
        fuzzSupport::fail("a negative metadata interval");
    tessRelayRules::contentType(h.headers);
    tessStreamConfig settings;
    std::string error;
    if (tessRelayRules::takeHead(h.headers, settings, error) &&
        (settings.maxPayloadSize < 1 || settings.maxPayloadSize > tessFrame::MAX_PAYLOAD || settings.avgBitrate < 0 ||
         settings.maxBitrate < 0)) // 0: a rate the upstream did not state
        fuzzSupport::fail("a v2 head taken with settings outside their bounds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    configureOnce();
    const std::string answer(reinterpret_cast<const char *>(data), size);
    {
        fuzzSupport::socketPair pair;
        pair.sendAndShut(answer);
        headReader reader(std::move(pair.engineEnd), gConfig.getStreamConfigs(true)[1]);
        // The reader takes one byte per receive, so one step per byte and a few for the rest.
        if (!fuzzSupport::runEngine(reader, pair, static_cast<int>(size) * 2 + 50))
            fuzzSupport::fail("the connector did not finish on a closed connection");
        checkHead(reader.headRead());
        judge(reader.headRead());
    }
    streamData::killAllStreams();
    return 0;
}
