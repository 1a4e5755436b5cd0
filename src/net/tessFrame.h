#pragma once
// Tessaran frames: 0x5A, 0x00, 16-bit type, 16-bit payload length (both big-endian), payload, 0x00.
// Every v2 source, v2 relay and v2 listener speaks in these frames; the builders here are pure functions
// of their arguments and write into buffers the caller owns, so any thread may call them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessFrame {

constexpr uint8_t SYNC_BYTE = 0x5A;
constexpr size_t HEADER_SIZE = 6;                                   // sync, reserved, type, length
constexpr size_t OVERHEAD = HEADER_SIZE + 1;                        // header and trailer
constexpr size_t MAX_PAYLOAD = 16377;                               // the largest payload a frame may carry
constexpr size_t MAX_FRAME = MAX_PAYLOAD + OVERHEAD;                // 16384: one fixed buffer holds any frame
constexpr size_t FRAGMENT_HEADER_SIZE = 6;                          // id, span, index of a metadata fragment
constexpr size_t MIN_FRAGMENTED_PAYLOAD = FRAGMENT_HEADER_SIZE + 1; // room for the sub-header and one byte
constexpr size_t MAX_FRAGMENTS = 32;                                // fragments a reader keeps per document id
constexpr uint16_t OWN_METADATA_ID = 1;                             // fragment id of the server's own XML metadata

// Message types the server sends or handles.
enum messageType : uint16_t {
    MSG_LOGIN = 0x1001,       // "2.1:" sid ":" enciphered user ":" enciphered password
    MSG_BITRATE = 0x1002,     // average and maximum bitrate
    MSG_BUFFER_SIZE = 0x1003, // desired and minimum buffer size
    MSG_STANDBY = 0x1004,     // configuration complete, start data transfer
    MSG_TERMINATE = 0x1005,
    MSG_FLUSH_METADATA = 0x1006, // forget cached metadata
    MSG_LISTENER_AUTH = 0x1007,  // not supported
    MSG_MAX_PAYLOAD_SIZE = 0x1008,
    MSG_CIPHER_REQUEST = 0x1009, // protocol version "2.1"; answered with the cipher key
    MSG_CONTENT_TYPE = 0x1040,
    MSG_FILE_ANNOUNCE = 0x1050, // intro or backup file kind and size
    MSG_FILE_DATA = 0x1051,     // a block of the announced file
    MSG_STREAM_NAME = 0x1100,
    MSG_GENRE = 0x1101,
    MSG_URL = 0x1102,
    MSG_PUBLIC = 0x1103,
    MSG_XML_METADATA = 0x3902, // the XML metadata document, in fragments
    MSG_ALBUM_ART = 0x4000,    // low byte: image type; ALBUM_ART_PLAYING bit: art of the current song
    MSG_DATA_MPEG = 0x7000,
    MSG_DATA_AACP_ALT = 0x8001,
    MSG_DATA_AACP = 0x8003,
    MSG_DATA_OGG = 0x8004,
};
constexpr uint16_t ALBUM_ART_PLAYING = 0x0100;

// Message classes by type range.
constexpr bool isCacheableMetadata(uint16_t type) { return type >= 0x3000 && type <= 0x3FFF; }
constexpr bool isAlbumArt(uint16_t type) { return type >= 0x4000 && type <= 0x4FFF; }
constexpr bool isPassThroughMetadata(uint16_t type) { return type >= 0x5000 && type <= 0x6FFF; }
constexpr bool isData(uint16_t type) { return type >= 0x7000; }
constexpr bool isPlayingAlbumArt(uint16_t type) { return isAlbumArt(type) && (type & ALBUM_ART_PLAYING) != 0; }

// "image/jpeg", "image/png", "image/bmp" or "image/gif" for an album-art type's low byte; "" for others.
const char *albumArtMimeType(uint16_t type);

// Big-endian 16-bit number at p (two readable bytes).
constexpr uint16_t readU16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void writeU16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}
// Requires: at least HEADER_SIZE readable bytes.
constexpr uint16_t frameType(const uint8_t *frame) { return readU16(frame + 2); }
constexpr uint16_t payloadLength(const uint8_t *frame) { return readU16(frame + 4); }

} // namespace tessFrame

// Appends one complete frame to out. A length above tessFrame::MAX_PAYLOAD throws std::runtime_error
// "formMessage message payload <length> is too big" and appends nothing.
void formMessage(const uint8_t *payload, size_t length, uint16_t type, std::vector<uint8_t> &out);

// Writes one frame with the first min(count, maxPayload, outSize - 7, 16377) payload bytes at out and returns
// the count not yet framed; writes nothing and returns count when no byte would fit.
size_t formMessageIntoBuffer(const uint8_t *payload, size_t count, size_t maxPayload, uint16_t type, uint8_t *out,
                             size_t outSize);

// Appends one frame with the first min(count, maxPayload, 16377) bytes and returns the count not yet framed;
// returns count unchanged when maxPayload is 0.
size_t appendMessage(const uint8_t *payload, size_t count, size_t maxPayload, uint16_t type, std::vector<uint8_t> &out);

// Splits a cacheable metadata or album-art payload into fragments of at most maxPayload - 6 bytes, each with the
// sub-header (id, span, index from 1), appended as frames of the given type; a length of 0 appends nothing.
// Throws std::runtime_error, appending nothing, when maxPayload is below tessFrame::MIN_FRAGMENTED_PAYLOAD, when the
// payload needs more than 65535 fragments, or (from formMessage) when a fragment would exceed 16377 bytes.
void formMetadataMessages(const uint8_t *payload, size_t length, uint16_t type, size_t maxPayload,
                          std::vector<uint8_t> &out, uint16_t id);
