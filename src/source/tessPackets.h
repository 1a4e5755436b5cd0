#pragma once
// The steps every v2 (Tessaran) intake shares: reading one frame from a non-blocking socket without taking a byte
// of the next, building the one-frame ACK/NAK replies, joining cacheable metadata fragments, and the texts that
// describe an announced stream configuration. The v2 source and the v2 relay puller call them; they keep no state
// of their own (the frame being read, the assemblies and the times belong to the calling engine).
// Thread-safety: called on the owning engine's runner thread only.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "net/tessFrame.h"
#include "stream/tessStreamConfig.h"
#include "util/socketOps.h"

namespace tessPackets {

// How one connection's reader treats what arrives.
struct readRules {
    std::size_t maxPayload = tessFrame::MAX_PAYLOAD; // a frame holding more than this + 7 bytes ends the connection
    int inactivityTimeout = 30;                      // seconds without a byte; 0 or less: none
    bool debug = false;                              // fill the texts of timeouts and socket errors
    int bandwidthCounter = 6;                        // bandwidth counter the received bytes are counted on
    const char *tooLargeLabel = "Tess";              // first word of the "packet is too large" text
    bool resyncOnSyncByteOnly = false;               // drop what is held as soon as its first byte is not 0x5A
};

enum class readOutcome {
    complete,   // frame holds exactly one whole frame
    wouldBlock, // waitSeconds filled: wait for readability that long
    peerClosed, // the peer closed; frame keeps what was held
};

// Receives into frame, which keeps the partial frame between calls (the caller empties it before a new frame).
// Each receive asks for at most the rest of the announced frame and never lets frame hold more than
// maxPayload + 8 bytes, so nothing beyond one frame is read or stored. Held bytes that cannot begin a frame (the
// first byte is not 0x5A and the second is not 0x00) are dropped. Throws std::runtime_error: logPrefix + label +
// " packet is too large [got: " + held + " bytes, max: " + (maxPayload + 7) + " bytes]" always filled; the
// timeout and socket-error texts only with debug on (a timeout is logged at INFO first, engineLog::droppedForSilence).
readOutcome readFrame(socketOps::tSOCKET s, std::vector<uint8_t> &frame, time_t &lastActivity, const readRules &rules,
                      const std::string &logPrefix, int &waitSeconds);

// The failure a caller throws once it has handled a peer close: the text only with debug on.
[[noreturn]] void failPeerClosed(bool debug, const std::string &logPrefix);

// A complete frame's type and payload (the frame as readFrame left it).
uint16_t frameType(const std::vector<uint8_t> &frame);
const uint8_t *payload(const std::vector<uint8_t> &frame);
std::size_t payloadSize(const std::vector<uint8_t> &frame);
// The payload as text up to its first NUL.
std::string payloadText(const std::vector<uint8_t> &frame);

// One reply frame: the text and its terminating NUL as the payload (cut to maxPayload), written at the start of
// buffer (tessFrame::MAX_FRAME bytes). Returns the frame's size.
std::size_t formReply(const std::string &text, uint16_t type, std::size_t maxPayload, uint8_t *buffer);

// Number texts of the v2 log lines: unsigned decimal, and lower-case hexadecimal without prefix or leading zeros.
std::string tosDecimal(uint64_t v);
std::string tosHex(uint64_t v);
// The ten "name=value" lines of a configuration, joined by "\n".
std::string formatStreamConfiguration(const tessStreamConfig &c);

// "image/jpeg", "image/png", "image/bmp", "image/gif" for an album-art type's low byte, else "unknown".
std::string pictureFormatText(uint16_t type);

// Collects the fragments of cacheable metadata and album-art messages (types 0x3000..0x4FFF) of one connection
// until each message is whole. A peer can open many messages and never finish them, so the open messages are
// bounded in number and in bytes; reaching a bound drops the oldest open message.
class metadataAssembler {
public:
    static constexpr std::size_t MAX_OPEN = 48;
    // Room for three of the largest messages at once (32 fragments of 16371 bytes each).
    static constexpr std::size_t MAX_BYTES = 2 * 1024 * 1024;

    struct result {
        enum kind { tooSmall, badlyFormed, incomplete, complete } outcome = tooSmall;
        uint16_t id = 0, span = 0, index = 0;
        bool spanReset = false; // the record's span changed (always so on a new record's first fragment)
        uint16_t oldSpan = 0;
        bool duplicateReset = false;
        std::size_t dropped = 0;      // open messages dropped to make room for this fragment
        std::vector<uint8_t> message; // the joined message when complete
    };

    // One fragment payload (sub-header included) of a frame of that type.
    result add(uint16_t type, const uint8_t *payload, std::size_t length);
    void clear();
    std::size_t openMessages() const { return m_records.size(); }
    std::size_t heldBytes() const { return m_bytes; }

private:
    struct record {
        uint16_t span = 0;
        uint16_t received = 0;
        uint64_t order = 0; // when it was opened; the smallest is the oldest
        std::vector<uint8_t> fragments[tessFrame::MAX_FRAGMENTS];
        bool present[tessFrame::MAX_FRAGMENTS] = {};
    };
    void resetRecord(record &r);
    void erase(std::map<uint32_t, record>::iterator it);
    // Drops the oldest open messages other than keep until the bounds leave room for extra more bytes.
    std::size_t makeRoom(uint32_t keep, std::size_t extraBytes, bool opening);

    std::map<uint32_t, record> m_records; // by (type << 16) | id
    std::size_t m_bytes = 0;
    uint64_t m_nextOrder = 0;
};

} // namespace tessPackets
