/*
 * Receives one frame at a time from a non-blocking socket, gives access to its type and payload,
 * and joins messages that arrive split over several frames. readFrame is called again with the
 * same buffer until it reports a whole frame, and its receives are sized so that no byte of the
 * following frame is taken. A fragment's payload can then go to metadataAssembler::add, which
 * files it under its message and hands the message back once its slots are filled. The assembler's
 * byte count must change together with its fragment buffers, because the bound on memory rests on
 * it.
 */
#include "source/tessPackets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

#include "net/bandwidth.h"
#include "net/socketIO.h"
#include "source/engineLog.h"
#include "util/logSafeText.h"

namespace tessPackets {

namespace {

// Throws either way; debug only decides whether what() has a text, so whoever catches this must
// cope with an empty one.
[[noreturn]] void failReceive(bool debug, const std::string &text) {
    throw std::runtime_error(debug ? text : std::string());
}

// Bytes still missing from the frame held: the header first, then what its length field announces.
std::size_t restOfFrame(const std::vector<uint8_t> &frame) {
    // An empty frame asks for OVERHEAD bytes, the size of a frame without payload, so even the
    // first receive cannot reach into the next frame.
    if (frame.size() < tessFrame::HEADER_SIZE)
        return tessFrame::OVERHEAD - frame.size();
    return tessFrame::payloadLength(frame.data()) + tessFrame::OVERHEAD - frame.size();
}

bool cannotBeginFrame(const std::vector<uint8_t> &frame, bool syncByteOnly) {
    if (frame.empty() || frame[0] == tessFrame::SYNC_BYTE)
        return false;
    if (syncByteOnly)
        return true;
    // A single byte has no second byte to judge yet: it waits for the next receive.
    return frame.size() >= 2 && frame[1] != 0x00;
}

// Resynchronising on the sync byte alone keeps a frame that begins within the bytes held (a receive may have taken a
// stray byte together with the start of the next frame); the other rule drops all that is held.
void dropUnusable(std::vector<uint8_t> &frame, bool syncByteOnly) {
    // The search may start at the second byte because cannotBeginFrame has found the frame
    // non-empty and its first byte wrong. Held bytes 0x11 0x5A 0x00 become 0x5A 0x00.
    const auto next = syncByteOnly ? std::find(frame.begin() + 1, frame.end(), tessFrame::SYNC_BYTE) : frame.end();
    frame.erase(frame.begin(), next);
}

// The size test has to come first: payloadLength reads header bytes that a shorter frame does not
// hold.
bool isWhole(const std::vector<uint8_t> &frame) {
    return frame.size() > 5 && frame.size() == tessFrame::payloadLength(frame.data()) + tessFrame::OVERHEAD;
}

} // namespace

readOutcome readFrame(socketOps::tSOCKET s, std::vector<uint8_t> &frame, time_t &lastActivity, const readRules &rules,
                      const std::string &logPrefix, int &waitSeconds) {
    const time_t now = ::time(nullptr);
    const int limit = rules.inactivityTimeout;
    // Checked before receiving, so a call that comes too late fails even if bytes are waiting by
    // then. With a limit of 30 and the last byte at 100, a call at 130 fails.
    if (limit > 0 && now - lastActivity >= limit) {
        engineLog::droppedForSilence(logPrefix, limit);
        failReceive(rules.debug, logPrefix + "Timeout waiting for data (" + std::to_string(now) + " " +
                                     std::to_string(lastActivity) + " [" + std::to_string(now - lastActivity) + "] )");
    }
    const std::size_t largest = rules.maxPayload + tessFrame::OVERHEAD;
    for (;;) {
        const std::size_t held = frame.size();
        // One byte past the largest frame is enough to know the peer went beyond it.
        const std::size_t want = std::min(restOfFrame(frame), largest + 1 - held);
        // The buffer grows to give recv room and is cut back right after to what really came, so a
        // partial frame is intact when the call returns wouldBlock. A frame already whole on entry
        // would make want 0, and a receive of 0 bytes can return 0, which reads here as a closed
        // peer.
        frame.resize(held + want);
        const ssize_t got = ::recv(s, frame.data() + held, want, 0);
        frame.resize(held + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got == 0)
            return readOutcome::peerClosed;
        if (got < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                waitSeconds = inactivitySecondsLeft(lastActivity, now, limit);
                return readOutcome::wouldBlock;
            }
            failReceive(rules.debug, logPrefix + "Socket error while waiting for data. " + socketErrorString(error));
        }
        bandwidth::add(rules.bandwidthCounter, static_cast<uint64_t>(got));
        lastActivity = now;
        // With maxPayload 100 the largest frame is 107 bytes, so a frame announcing 500 is given
        // up at the 108th byte. The size in the text is what was held, not what was announced.
        if (frame.size() > largest) {
            throw std::runtime_error(logPrefix + rules.tooLargeLabel +
                                     " packet is too large [got: " + std::to_string(frame.size()) +
                                     " bytes, max: " + std::to_string(largest) + " bytes]");
        }
        if (cannotBeginFrame(frame, rules.resyncOnSyncByteOnly)) {
            dropUnusable(frame, rules.resyncOnSyncByteOnly);
            if (isWhole(frame))
                return readOutcome::complete;
            continue;
        }
        if (isWhole(frame))
            return readOutcome::complete;
    }
}

void failPeerClosed(bool debug, const std::string &logPrefix) {
    failReceive(debug, logPrefix + "Remote socket closed while waiting for data.");
}

uint16_t frameType(const std::vector<uint8_t> &frame) {
    return frame.size() >= tessFrame::HEADER_SIZE ? tessFrame::frameType(frame.data()) : 0;
}

const uint8_t *payload(const std::vector<uint8_t> &frame) { return frame.data() + tessFrame::HEADER_SIZE; }

// Counts what was received, not the length field; the two agree only for a whole frame.
std::size_t payloadSize(const std::vector<uint8_t> &frame) {
    return frame.size() >= tessFrame::OVERHEAD ? frame.size() - tessFrame::OVERHEAD : 0;
}

std::string payloadText(const std::vector<uint8_t> &frame) {
    const char *text = reinterpret_cast<const char *>(payload(frame));
    const std::size_t n = payloadSize(frame);
    // Without a NUL the whole payload is the text, so the peer need not terminate it.
    const void *nul = std::memchr(text, 0, n);
    return std::string(text, nul ? static_cast<const char *>(nul) - text : n);
}

std::size_t formReply(const std::string &text, uint16_t type, std::size_t maxPayload, uint8_t *buffer) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    const std::size_t rest =
        formMessageIntoBuffer(bytes.data(), bytes.size(), maxPayload, type, buffer, tessFrame::MAX_FRAME);
    // rest is the part that did not go into the frame. The text "ACK" makes 4 payload bytes with
    // its NUL; with rest 0 and 7 bytes of overhead the frame has 11.
    return bytes.size() - rest + tessFrame::OVERHEAD;
}

std::string tosDecimal(uint64_t v) { return std::to_string(v); }

std::string tosHex(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop body runs at least once so that 0 gives "0" and not an empty text. For 0x1f it puts
    // down "f" first and then "1" in front of it.
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return out;
}

std::string formatStreamConfiguration(const tessStreamConfig &c) {
    return "mimeType=" + logSafe::text(c.mimeType) + "\nmaxPayloadSize=" + tosDecimal(c.maxPayloadSize) +
           "\navgBitrate=" + std::to_string(c.avgBitrate) + "\nmaxBitrate=" + std::to_string(c.maxBitrate) +
           "\ndesiredBufferSize=" + std::to_string(c.desiredBufferSize) +
           "\nminimumBufferSize=" + std::to_string(c.minimumBufferSize) + "\nicyName=" + logSafe::text(c.icyName) +
           "\nicyGenre=" + logSafe::text(c.icyGenre) + "\nicyURL=" + logSafe::text(c.icyURL) +
           "\nicyPub=" + std::to_string(c.icyPub);
}

std::string pictureFormatText(uint16_t type) {
    const char *mime = tessFrame::albumArtMimeType(type);
    return (mime && *mime) ? mime : "unknown";
}

// ---------------------------------------------------------------- metadata assembly

void metadataAssembler::resetRecord(record &r) {
    // Swapping with an empty vector releases the memory, which clear() would keep although m_bytes
    // no longer counted it. The record's order stays, so a message that starts over keeps its age.
    for (std::size_t i = 0; i < tessFrame::MAX_FRAGMENTS; ++i) {
        m_bytes -= r.fragments[i].size();
        std::vector<uint8_t>().swap(r.fragments[i]);
        r.present[i] = false;
    }
    r.received = 0;
}

// The reset gives the record's bytes back to m_bytes before the record is gone. The iterator and
// references to the record are invalid afterwards.
void metadataAssembler::erase(std::map<uint32_t, record>::iterator it) {
    resetRecord(it->second);
    m_records.erase(it);
}

// Drops one message per round until both bounds hold. With 48 open and a 49th opening, the oldest
// goes and the new one becomes the 48th. The message keep is passed over, so the search also ends
// when no other is left.
std::size_t metadataAssembler::makeRoom(uint32_t keep, std::size_t extraBytes, bool opening) {
    std::size_t dropped = 0;
    for (;;) {
        const bool tooMany = opening && m_records.size() >= MAX_OPEN;
        const bool tooBig = m_bytes + extraBytes > MAX_BYTES;
        if (!tooMany && !tooBig)
            return dropped;
        auto oldest = m_records.end();
        for (auto it = m_records.begin(); it != m_records.end(); ++it)
            if (it->first != keep && (oldest == m_records.end() || it->second.order < oldest->second.order))
                oldest = it;
        if (oldest == m_records.end())
            return dropped;
        erase(oldest);
        ++dropped;
    }
}

metadataAssembler::result metadataAssembler::add(uint16_t type, const uint8_t *payload, std::size_t length) {
    result r;
    if (length <= 5)
        return r;
    r.id = tessFrame::readU16(payload);
    r.span = tessFrame::readU16(payload + 2);
    r.index = tessFrame::readU16(payload + 4);
    // Indexes count from 1, so a span of 0 is turned down too: no index is both at least 1 and at
    // most 0. The upper limit keeps the slot inside the fixed arrays.
    if (r.index < 1 || r.index > r.span || r.span > tessFrame::MAX_FRAGMENTS) {
        r.outcome = result::badlyFormed;
        return r;
    }
    const uint32_t key = (static_cast<uint32_t>(type) << 16) | r.id;
    const std::size_t bytes = length - tessFrame::FRAGMENT_HEADER_SIZE;
    auto it = m_records.find(key);
    const bool opening = it == m_records.end();
    // May erase other records but not the one under key, and a std::map keeps its other iterators
    // valid, so the result of find can still be used below.
    r.dropped = makeRoom(key, bytes, opening);
    if (opening) {
        it = m_records.emplace(key, record()).first;
        it->second.order = m_nextOrder++;
    }
    record &rec = it->second;
    // A new record has span 0, so its first fragment comes through here as well and sets the span.
    if (rec.span != r.span) {
        r.spanReset = true;
        r.oldSpan = rec.span;
        resetRecord(rec);
        rec.span = r.span;
    }
    const std::size_t slot = r.index - 1u;
    // A fragment seen twice starts the message over with this one alone: after 1, 2 and 2 again of
    // three, only the last 2 is held and 1 must come once more.
    if (rec.present[slot]) {
        r.duplicateReset = true;
        resetRecord(rec);
    }
    rec.present[slot] = true;
    rec.fragments[slot].assign(payload + tessFrame::FRAGMENT_HEADER_SIZE, payload + length);
    // Added only after the resets above, which take the sizes of the old fragments off the same
    // count.
    m_bytes += bytes;
    ++rec.received;
    if (rec.received != rec.span) {
        r.outcome = result::incomplete;
        return r;
    }
    // Joined by slot, so the order of arrival does not matter. The copy has to be made before
    // erase, which ends the life of rec.
    for (std::size_t i = 0; i < rec.span; ++i)
        r.message.insert(r.message.end(), rec.fragments[i].begin(), rec.fragments[i].end());
    erase(it);
    r.outcome = result::complete;
    return r;
}

void metadataAssembler::clear() {
    m_records.clear();
    m_bytes = 0;
}

} // namespace tessPackets
