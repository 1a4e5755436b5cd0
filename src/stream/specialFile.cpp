/*
 * Reduces a configured intro or backup file to its audio and keeps it twice, as plain bytes and as
 * ready frames. load reads and checks the file, audioRange finds the part between the tags, and
 * setData frames it and swaps both buffers in together; replaceData goes straight to setData.
 * Readers take a shared pointer under the lock and read the bytes without it.
 */
#include "stream/specialFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "net/tessFrame.h"
#include "runtime/logger.h"
#include "util/stringUtil.h"

namespace {

// One shared empty vector stands for no content, so both pointers can be dereferenced without a
// null test.
const specialFile::bytes_t &emptyBytes() {
    static const specialFile::bytes_t none = std::make_shared<const std::vector<uint8_t>>();
    return none;
}

bool startsWith(const uint8_t *data, std::size_t n, std::size_t at, const char *text) {
    const std::size_t len = std::strlen(text);
    // len is compared with n - at, which cannot wrap once at <= n holds, while at + len could.
    return at <= n && len <= n - at && std::memcmp(data + at, text, len) == 0;
}

uint32_t readLE32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Bytes of a leading ID3v2 tag: the 10-byte header, the synchsafe size, and a 10-byte footer when flagged.
std::size_t id3v2Length(const uint8_t *d, std::size_t n) {
    if (n < 10 || !startsWith(d, n, 0, "ID3"))
        return 0;
    // Seven bits count per byte: size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so 267 bytes are
    // cut without a footer and 277 with one.
    const std::size_t size = (d[6] & 0x7F) << 21 | (d[7] & 0x7F) << 14 | (d[8] & 0x7F) << 7 | (d[9] & 0x7F);
    const bool footer = (d[5] & 0x10) != 0;
    return std::min(n, 10 + size + (footer ? 10 : 0));
}

// Bytes of a trailing Lyrics3 v2 block: from its "LYRICSBEGIN" (searched backwards) to the end.
std::size_t lyrics3Length(const uint8_t *d, std::size_t n) {
    static const char begin[] = "LYRICSBEGIN";
    const std::size_t beginLen = sizeof(begin) - 1;
    if (n <= 20 || std::memcmp(d + n - 9, "LYRICS200", 9) != 0)
        return 0;
    // Stopping at 11 keeps the unsigned p from passing below 0.
    for (std::size_t p = n - beginLen; p >= 11; --p)
        if (std::memcmp(d + p, begin, beginLen) == 0)
            return n - p;
    return 0;
}

// Bytes of an APE tag at the end, found by its first "APETAGEX"; a size beyond the data strips nothing.
std::size_t apeLength(const uint8_t *d, std::size_t n) {
    if (n <= 32)
        return 0;
    for (std::size_t p = 0; p + 9 <= n; ++p) {
        if (std::memcmp(d + p, "APETAGEX", 8) != 0)
            continue;
        if (p + 24 > n)
            return 0;
        const uint32_t flags = readLE32(d + p + 20);
        uint64_t length = readLE32(d + p + 12);
        // The two additions exclude each other through isHeader, so 32 is added at most once: a
        // header with size 1000 and bit 30 clear gives 1032, a footer with bit 31 clear stays at
        // 1000.
        const bool isHeader = (flags & (1u << 29)) != 0;
        if ((flags & (1u << 30)) == 0 && isHeader)
            length += 32;
        if ((flags & (1u << 31)) != 0 && !isHeader)
            length += 32;
        return length <= n ? static_cast<std::size_t>(length) : 0;
    }
    return 0;
}

} // namespace

specialFile::specialFile(const std::string &name) : m_name(name), m_data(emptyBytes()), m_frames(emptyBytes()) {}

std::string specialFile::fileName(const std::string &pattern, int bitrate) {
    std::string name = pattern;
    const std::size_t at = name.find("%d");
    if (at != std::string::npos)
        name.replace(at, 2, tos(bitrate));
    return name;
}

specialFile::range specialFile::audioRange(const uint8_t *data, std::size_t n) {
    range r;
    r.offset = id3v2Length(data, n);
    const uint8_t *d = data + r.offset;
    n -= r.offset;
    // Cut from the outside in: the Lyrics3 test looks at the last 9 bytes, so an ID3v1 tag behind
    // them must go first, and apeLength then sees what is left. 5000 bytes with a 100-byte ID3v2
    // tag and an ID3v1 tag leave 4772 at offset 100.
    if (n > 128 && startsWith(d, n, n - 128, "TAG"))
        n -= 128;
    n -= lyrics3Length(d, n);
    n -= apeLength(d, n);
    r.length = n;
    return r;
}

std::vector<uint8_t> specialFile::frame(const std::vector<uint8_t> &bytes, std::size_t maxPayloadSize,
                                        uint16_t dataType) {
    // A payload limit of 0 would never advance.
    const std::size_t limit = std::max<std::size_t>(1, std::min(maxPayloadSize, tessFrame::MAX_PAYLOAD));
    std::vector<uint8_t> frames;
    // Allows one overhead per frame, counting a last partial one: 10000 bytes at a limit of 4000
    // give 10000 / 4000 + 1 = 3.
    frames.reserve(bytes.size() + (bytes.size() / limit + 1) * tessFrame::OVERHEAD);
    std::size_t left = bytes.size();
    while (left > 0)
        left = appendMessage(bytes.data() + bytes.size() - left, left, limit, dataType, frames);
    return frames;
}

void specialFile::setData(std::vector<uint8_t> bytes, std::size_t maxPayloadSize, uint16_t dataType, bool fromSource) {
    // Framing must come before bytes is moved from. Both buffers are built outside the lock, so
    // readers wait just for the swap.
    bytes_t frames = std::make_shared<const std::vector<uint8_t>>(frame(bytes, maxPayloadSize, dataType));
    bytes_t data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    BRQ_namespace::mutexLocker lock(m_lock);
    m_data = std::move(data);
    m_frames = std::move(frames);
    m_fromSource = fromSource;
}

void specialFile::replaceData(const std::vector<uint8_t> &bytes, std::size_t maxPayloadSize, uint16_t dataType) {
    setData(bytes, maxPayloadSize, dataType, true);
}

void specialFile::clear() {
    BRQ_namespace::mutexLocker lock(m_lock);
    m_data = emptyBytes();
    m_frames = emptyBytes();
    m_fromSource = false;
}

specialFile::bytes_t specialFile::data() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_data;
}

specialFile::bytes_t specialFile::frames() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_frames;
}

bool specialFile::empty() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_data->empty();
}

bool specialFile::fromSource() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    // A transfer of zero bytes does not count as content from a source.
    return m_fromSource && !m_data->empty();
}

void specialFile::load(const std::string &pattern, int bitrate, std::size_t maxPayloadSize, uint16_t dataType,
                       const std::string &logPrefix) {
    using namespace BRQ_logger;
    // Cleared before the first check, so that each early return leaves no old content behind.
    clear();
    const uint64_t limit = gConfig.maxspecialfilesize();
    const std::string name = fileName(pattern, bitrate);
    if (name.empty())
        return;

    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(name.c_str(), "rb"), std::fclose);
    if (!f) {
        logger::log(makeErrorMessage(logPrefix + "Could not open " + m_name + " file " + name));
        return;
    }
    // -1 covers a failed seek as well as a failed ftello.
    const off_t end = std::fseek(f.get(), 0, SEEK_END) == 0 ? ftello(f.get()) : -1;
    if (end < 0) {
        logger::log(makeErrorMessage(logPrefix + "Could not seek to end of " + m_name + " file " + name));
        return;
    }
    // Checked before the buffer is allocated, so the configured limit also bounds that allocation;
    // a size equal to the limit passes.
    if (end == 0 || static_cast<uint64_t>(end) > limit) {
        logger::log(makeErrorMessage(logPrefix + m_name + " " + name + " has bad size (" +
                                     std::to_string(static_cast<long long>(end)) + ")."));
        return;
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(end));
    std::rewind(f.get());
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        logger::log(makeErrorMessage(logPrefix + " Error reading " + m_name + " file " + name));
        return;
    }

    const range audio = audioRange(bytes.data(), bytes.size());
    std::vector<uint8_t> kept(bytes.begin() + audio.offset, bytes.begin() + audio.offset + audio.length);
    logger::log(
        makeInfoMessage(logPrefix + m_name + " file " + name + " loaded. " + std::to_string(kept.size()) + " bytes."));
    setData(std::move(kept), maxPayloadSize, dataType, false);
}
