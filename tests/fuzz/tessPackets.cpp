// The Tessaran packet reader of the v2 intakes: frames read from a socket under the v2 source's rules or the v2
// relay puller's rules, the fragments of cacheable metadata and album art joined by the bounded assembler, and the
// two engines themselves (the source after a valid login, the puller after a valid v2 response head) reading what
// a peer sends.
// Input: one mode byte (bit 0: the relay's rules and engine, else the source's; bit 1: the engine, else the reader
// and assembler alone; bit 2: the source's login comes from the input too, else a valid one goes first), two bytes of
// the largest payload (big-endian; the reader's limit or the puller's "tessaran-max-msg"), then the bytes the peer
// sends.

#include <map>
#include <string>
#include <vector>

#include "../e2e/tessEncoder.h"
#include "config/config.h"
#include "fuzzSupport.h"
#include "net/refusalMemory.h"
#include "net/tessFrame.h"
#include "source/protocol_relay_tess.h"
#include "source/protocol_tess2Source.h"
#include "source/tessPackets.h"
#include "stream/streamData.h"

namespace {

const char kCipherKey[] = "fuzzkey";

void configureOnce() {
    fuzzSupport::loadConfigOnce("tess.conf",
                                std::string("password=secret\nadminpassword=admin\ntesscipherkey=") + kCipherKey +
                                    "\nmaxspecialfilesize=100000\nstreamrelayurl_1=http://up.example:8000/\n");
}

// What every frame the reader calls complete must be, under either rule set.
void checkFrame(const std::vector<uint8_t> &frame, std::size_t maxPayload, bool relayRules) {
    if (frame.size() < tessFrame::OVERHEAD || frame.size() > maxPayload + tessFrame::OVERHEAD)
        fuzzSupport::fail("a complete frame outside the bounds: " + std::to_string(frame.size()));
    if (frame.size() != tessFrame::payloadLength(frame.data()) + tessFrame::OVERHEAD)
        fuzzSupport::fail("a complete frame whose length field says otherwise");
    const bool synced = frame[0] == tessFrame::SYNC_BYTE;
    if (relayRules ? !synced : !(synced || frame[1] == 0x00))
        fuzzSupport::fail("a complete frame the rules should have dropped");
}

void checkAssembly(const tessPackets::metadataAssembler &assembly, const tessPackets::metadataAssembler::result &r) {
    using assembler = tessPackets::metadataAssembler;
    if (assembly.openMessages() > assembler::MAX_OPEN || assembly.heldBytes() > assembler::MAX_BYTES)
        fuzzSupport::fail("the assembler holds more than its bounds");
    if (r.outcome == assembler::result::complete &&
        r.message.size() > tessFrame::MAX_FRAGMENTS * (tessFrame::MAX_PAYLOAD - tessFrame::FRAGMENT_HEADER_SIZE))
        fuzzSupport::fail("a joined message longer than its fragments");
}

// The reader and the assembler alone, as the engines call them.
void readAll(const std::string &bytes, std::size_t maxPayload, bool relayRules) {
    fuzzSupport::socketPair pair;
    pair.sendAndShut(bytes);
    tessPackets::readRules rules;
    rules.maxPayload = maxPayload;
    rules.resyncOnSyncByteOnly = relayRules;
    rules.tooLargeLabel = relayRules ? "TESS" : "Tess";
    tessPackets::metadataAssembler assembly;
    std::vector<uint8_t> frame;
    time_t lastActivity = ::time(nullptr);
    // Every call either ends the input or takes at least one byte of it.
    for (std::size_t calls = 0; calls <= bytes.size() + 1; ++calls) {
        int wait = 0;
        tessPackets::readOutcome outcome;
        try {
            outcome = tessPackets::readFrame(pair.engineEnd.get(), frame, lastActivity, rules, "[F] ", wait);
        } catch (const std::runtime_error &) {
            if (frame.size() > maxPayload + tessFrame::OVERHEAD + 1)
                fuzzSupport::fail("the reader held more than one byte past the largest frame");
            return;
        }
        if (outcome == tessPackets::readOutcome::peerClosed)
            return;
        if (outcome == tessPackets::readOutcome::wouldBlock)
            fuzzSupport::fail("the reader waits although the peer has closed");
        checkFrame(frame, maxPayload, relayRules);
        const uint16_t type = tessPackets::frameType(frame);
        if (tessFrame::isCacheableMetadata(type) || tessFrame::isAlbumArt(type)) {
            const auto r = assembly.add(type, tessPackets::payload(frame), tessPackets::payloadSize(frame));
            checkAssembly(assembly, r);
        }
        tessPackets::payloadText(frame);
        frame.clear();
    }
    fuzzSupport::fail("the reader did not reach the end of the input");
}

void runSource(const std::string &bytes, bool ownLogin) {
    const std::string login = tess::frame(tessFrame::MSG_LOGIN, "2.1:1:" + tess::encipherHex("dj", kCipherKey) + ":" +
                                                                    tess::encipherHex("secret", kCipherKey));
    refusalMemory::global().reset(); // each input's refusal is its address's first: answered at once
    fuzzSupport::socketPair pair;
    pair.sendAndShut(ownLogin ? bytes : login + bytes);
    protocol_tess2Source engine(std::move(pair.engineEnd), "enc.example", "10.0.0.9", 40123,
                                tess::frame(tessFrame::MSG_CIPHER_REQUEST, "2.1"), headDeadlineFromNow());
    if (!fuzzSupport::runEngine(engine, pair, static_cast<int>(bytes.size()) * 4 + 200))
        fuzzSupport::fail("the v2 source did not finish on a closed connection");
}

void runRelay(const std::string &bytes, unsigned maxMessage) {
    const std::map<std::string, std::string> headers = {
        {"content-type", "misc/tessaran"},
        {"server", "Tessaran/2.1 upstream<BR>"},
        {"tessaran-max-msg", std::to_string(maxMessage)},
        {"tessaran-bitrate", "128000"},
        {"tessaran-class-type", "7000"},
    };
    const config::streamConfig record = gConfig.getStreamConfigs(true)[1];
    fuzzSupport::socketPair pair;
    pair.sendAndShut(bytes);
    protocol_relay_tess engine(std::move(pair.engineEnd), record, "up.example", "10.0.0.8", 8000, "", headers, 0, "",
                               false);
    if (!fuzzSupport::runEngine(engine, pair, static_cast<int>(bytes.size()) * 4 + 200))
        fuzzSupport::fail("the v2 relay puller did not finish on a closed connection");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 65536)
        return 0;
    configureOnce();
    const bool relay = (data[0] & 1) != 0;
    const bool engine = (data[0] & 2) != 0;
    const unsigned largest = tessFrame::readU16(data + 1);
    const std::string bytes(reinterpret_cast<const char *>(data) + 3, size - 3);
    if (!engine) {
        readAll(bytes, largest % (tessFrame::MAX_PAYLOAD + 1), relay);
    } else if (relay) {
        runRelay(bytes, largest);
    } else {
        runSource(bytes, (data[0] & 4) != 0);
    }
    streamData::killAllStreams();
    if (streamData::totalStreams() != 0)
        fuzzSupport::fail("a stream outlived its source");
    return 0;
}
