/*
 * Turns payloads into framed messages, appended to a growing vector or written into a fixed
 * buffer. Every builder ends in one routine that lays out the bytes without any bounds check, so
 * the length is limited and the room provided before it runs. Two builders frame only what fits
 * and return the remainder, so a caller can advance its pointer and call again; metadata is split
 * completely, each fragment passing through formMessage.
 */
#include "net/tessFrame.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Writes header, payload and trailer at out, which has room for length + OVERHEAD bytes.
void writeFrame(const uint8_t *payload, size_t length, uint16_t type, uint8_t *out) {
    out[0] = tessFrame::SYNC_BYTE;
    out[1] = 0;
    tessFrame::writeU16(out + 2, type);
    // The cast loses nothing: callers keep length at or below 16377.
    tessFrame::writeU16(out + 4, static_cast<uint16_t>(length));
    std::copy(payload, payload + length, out + tessFrame::HEADER_SIZE);
    out[tessFrame::HEADER_SIZE + length] = 0;
}

// Payload bytes one frame carries; never more than a frame's length field may honestly announce.
size_t framedCount(size_t count, size_t maxPayload) { return std::min({count, maxPayload, tessFrame::MAX_PAYLOAD}); }

} // namespace

const char *tessFrame::albumArtMimeType(uint16_t type) {
    static const char *const names[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};
    // Only the low byte selects the name, so 0x4001 and 0x4101 both give "image/png".
    const unsigned index = type & 0xFF;
    return index < 4 ? names[index] : "";
}

void formMessage(const uint8_t *payload, size_t length, uint16_t type, std::vector<uint8_t> &out) {
    if (length > tessFrame::MAX_PAYLOAD)
        throw std::runtime_error(std::string("formMessage") + " message payload " + std::to_string(length) +
                                 " is too big");
    // The resize may reallocate, so payload must not point into out.
    const size_t at = out.size();
    out.resize(at + length + tessFrame::OVERHEAD);
    writeFrame(payload, length, type, out.data() + at);
}

size_t formMessageIntoBuffer(const uint8_t *payload, size_t count, size_t maxPayload, uint16_t type, uint8_t *out,
                             size_t outSize) {
    // Tested before the subtraction below, which is unsigned and would wrap for a smaller buffer.
    if (outSize <= tessFrame::OVERHEAD)
        return count;
    const size_t n = framedCount(count, std::min(maxPayload, outSize - tessFrame::OVERHEAD));
    if (n == 0)
        return count;
    writeFrame(payload, n, type, out);
    return count - n;
}

size_t appendMessage(const uint8_t *payload, size_t count, size_t maxPayload, uint16_t type,
                     std::vector<uint8_t> &out) {
    // Otherwise an empty frame would be appended with no progress made; a count of 0 alone still
    // yields one.
    if (maxPayload == 0)
        return count;
    const size_t n = framedCount(count, maxPayload);
    formMessage(payload, n, type, out);
    return count - n;
}

void formMetadataMessages(const uint8_t *payload, size_t length, uint16_t type, size_t maxPayload,
                          std::vector<uint8_t> &out, uint16_t id) {
    if (maxPayload < tessFrame::MIN_FRAGMENTED_PAYLOAD)
        throw std::runtime_error("formMetadataMessages maximum payload " + std::to_string(maxPayload) +
                                 " is too small");
    if (length == 0)
        return;
    const size_t fragmentSize = maxPayload - tessFrame::FRAGMENT_HEADER_SIZE;
    // Rounds up: 2500 bytes at maxPayload 1006 give fragmentSize 1000 and span 3, carrying 1000,
    // 1000 and 500 bytes.
    const size_t span = (length + fragmentSize - 1) / fragmentSize;
    if (span > 0xFFFF)
        throw std::runtime_error("formMetadataMessages payload " + std::to_string(length) +
                                 " needs too many fragments");

    // The first fragment is the largest, so an oversized one throws before anything is appended.
    std::vector<uint8_t> fragment(tessFrame::FRAGMENT_HEADER_SIZE + std::min(fragmentSize, length));
    tessFrame::writeU16(fragment.data(), id);
    tessFrame::writeU16(fragment.data() + 2, static_cast<uint16_t>(span));
    for (size_t index = 1, done = 0; done < length; ++index) {
        const size_t n = std::min(fragmentSize, length - done);
        tessFrame::writeU16(fragment.data() + 4, static_cast<uint16_t>(index));
        std::copy(payload + done, payload + done + n, fragment.data() + tessFrame::FRAGMENT_HEADER_SIZE);
        // A shorter last fragment leaves old bytes at the buffer's end; the length passed here
        // excludes them.
        formMessage(fragment.data(), tessFrame::FRAGMENT_HEADER_SIZE + n, type, out);
        done += n;
    }
}
