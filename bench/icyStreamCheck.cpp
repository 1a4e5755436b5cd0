/*
 * Takes a listener's byte stream apart and proves its audio against the known source bytes. Once
 * the head is parsed, the demuxer cuts the stream into audio and metadata, and the audio goes to a
 * checker that looks up a short probe in the cyclic reference and then compares byte by byte from
 * there. Several positions may fit at first; they are followed side by side until they differ.
 * When none fits any more, a break is counted and the search starts again at the byte that failed.
 */
#include "icyStreamCheck.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace bench {

namespace {

std::string lowerTrimmed(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    std::string out = text.substr(begin, end - begin + 1);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Accepts digits alone, so a sign or a unit gives -1, as does 0. The limit of nine digits keeps
// stol within range even where long has 32 bits.
long positiveNumber(const std::string &text) {
    std::string value = lowerTrimmed(text);
    if (value.empty() || value.size() > 9 ||
        !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
        return -1;
    long n = std::stol(value);
    return n > 0 ? n : -1;
}

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

bool parseResponseHead(const std::string &bytes, responseHead &out) {
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    out = responseHead();
    out.headLength = end + 4;
    size_t lineEnd = bytes.find("\r\n");
    out.statusLine = bytes.substr(0, lineEnd);
    // The last header line ends with the first half of the closing "\r\n\r\n", hence end + 2. For
    // "ICY 200 OK", then "icy-metaint:8192", lineEnd is 10 and end is 28: the loop reads from 12
    // to 28, moves pos to 30 and stops. A repeated icy-metaint overwrites the earlier one.
    for (size_t pos = lineEnd + 2; pos < end + 2;) {
        size_t next = bytes.find("\r\n", pos);
        std::string line = bytes.substr(pos, next - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos && lowerTrimmed(line.substr(0, colon)) == "icy-metaint")
            out.metaInterval = positiveNumber(line.substr(colon + 1));
        pos = next + 2;
    }
    return true;
}

std::string metadataBlockFault(const uint8_t *body, size_t len) {
    if (len == 0)
        return "";
    const uint8_t *end = body + len;
    const uint8_t *zero = std::find(body, end, 0);
    if (zero == end)
        return "no zero byte after the text";
    if (std::any_of(zero, end, [](uint8_t b) { return b != 0; }))
        return "bytes after the zero padding";
    std::string text(body, zero);
    if (text.empty())
        return "empty text in a block of " + std::to_string(len) + " bytes";
    // "StreamTitle='A';" has 16 characters and needs a zero byte, so its block is 32 bytes with 16
    // of padding, the most allowed. With 17 a block one step smaller would have done.
    if (len - text.size() > 16)
        return "padding of " + std::to_string(len - text.size()) + " bytes is longer than needed";
    if (!startsWith(text, "StreamTitle='"))
        return "text does not start with StreamTitle=': " + text;
    if (!endsWith(text, "';"))
        return "text does not end with ';: " + text;
    return "";
}

icyDemuxer::icyDemuxer(unsigned metaInterval) : m_metaInterval(metaInterval), m_audioLeft(metaInterval) {}

// The phase and the remaining counts live on between calls. With an interval of 8192 and pieces of
// 8000 and 1000 bytes, the second gives 192 bytes of audio, a length byte of say 2, 32 bytes of
// metadata and 775 of audio. Audio may reach the sink in parts, a metadata block arrives whole.
void icyDemuxer::feed(const uint8_t *data, size_t len, events &sink) {
    if (m_metaInterval == 0) {
        sink.onAudio(data, len);
        return;
    }
    while (len > 0) {
        size_t used = 0;
        switch (m_phase) {
        case phase::audio:
            used = std::min<size_t>(len, m_audioLeft);
            sink.onAudio(data, used);
            m_audioLeft -= used;
            if (m_audioLeft == 0)
                m_phase = phase::lengthByte;
            break;
        case phase::lengthByte:
            used = 1;
            m_bodyLeft = size_t(data[0]) * 16;
            m_body.clear();
            m_phase = phase::body;
            break;
        case phase::body:
            used = std::min(len, m_bodyLeft);
            m_body.insert(m_body.end(), data, data + used);
            m_bodyLeft -= used;
            break;
        }
        data += used;
        len -= used;
        // Tested after the switch, so that a length byte of 0 delivers its empty block at once and
        // does not wait for more data.
        if (m_phase == phase::body && m_bodyLeft == 0) {
            sink.onMetadata(m_body.data(), m_body.size());
            m_phase = phase::audio;
            m_audioLeft = m_metaInterval;
        }
    }
}

referenceBytes::referenceBytes(std::vector<uint8_t> bytes) : m_size(bytes.size()), m_data(std::move(bytes)) {
    m_data.reserve(m_size + kMaxProbe);
    for (size_t i = 0; i < kMaxProbe && m_size > 0; ++i)
        m_data.push_back(m_data[i % m_size]);
}

std::vector<uint32_t> referenceBytes::findAll(const uint8_t *probe, size_t len, size_t maxHits) const {
    std::vector<uint32_t> hits;
    if (m_size == 0 || len == 0 || len > kMaxProbe)
        return hits;
    std::boyer_moore_horspool_searcher<const uint8_t *> searcher(probe, probe + len);
    const uint8_t *begin = m_data.data();
    // With 100000 bytes and a probe of 64, last is 100063, so the latest possible start is 99999
    // and no position is found twice through the repeated tail.
    const uint8_t *last = begin + m_size + len - 1; // a run may start at any offset below size and wrap
    for (const uint8_t *from = begin; hits.size() < maxHits;) {
        const uint8_t *hit = std::search(from, last, searcher);
        if (hit == last)
            break;
        hits.push_back(uint32_t(hit - begin));
        // Moves on by one byte and not by the probe's length, because hits may overlap in uniform
        // stretches.
        from = hit + 1;
    }
    return hits;
}

// offset has to be below size(). The comparison goes in pieces up to the end of the reference:
// from 99990 of 100000, 30 bytes are compared as 10 and then 20 from the start.
size_t referenceBytes::matchLength(uint32_t offset, const uint8_t *data, size_t len) const {
    size_t matched = 0;
    size_t pos = offset;
    while (matched < len) {
        size_t piece = std::min(len - matched, m_size - pos);
        auto diff = std::mismatch(data + matched, data + matched + piece, m_data.data() + pos);
        size_t same = size_t(diff.first - (data + matched));
        matched += same;
        if (same < piece)
            break;
        pos = 0;
    }
    return matched;
}

byteRunChecker::byteRunChecker(const referenceBytes &ref) : m_ref(ref) {}

void byteRunChecker::feed(const uint8_t *data, size_t len) {
    while (len > 0) {
        // followCandidates() may use no byte at all, but it then leaves no candidate, so the next
        // pass gathers probe bytes and the loop moves on.
        size_t used = anchored() ? followCandidates(data, len) : takeProbeBytes(data, len);
        data += used;
        len -= used;
    }
}

size_t byteRunChecker::takeProbeBytes(const uint8_t *data, size_t len) {
    size_t used = std::min(len, m_probeWant - m_probe.size());
    m_probe.insert(m_probe.end(), data, data + used);
    if (m_probe.size() < m_probeWant)
        return used;
    // Asking for one hit more than can be kept tells exactly sixteen from too many.
    std::vector<uint32_t> hits = m_ref.findAll(m_probe.data(), m_probe.size(), kMaxCandidates + 1);
    if (hits.size() > kMaxCandidates && m_probeWant < referenceBytes::kMaxProbe) {
        m_probeWant *= 2; // not distinctive yet (silence, padding): look at more bytes
        return used;
    }
    // A failed probe is dropped whole and its bytes are not counted as matched.
    if (hits.empty()) {
        noteBreak();
        m_cleanProbe = false;
    } else {
        if (m_inBreak && m_cleanProbe)
            noteReanchor(hits.front());
        hits.resize(std::min(hits.size(), kMaxCandidates));
        for (uint32_t hit : hits)
            m_candidates.push_back(uint32_t((hit + m_probe.size()) % m_ref.size()));
        m_matched += m_probe.size();
        m_inBreak = false;
    }
    m_probe.clear();
    m_probeWant = kProbeBytes;
    return used;
}

size_t byteRunChecker::followCandidates(const uint8_t *data, size_t len) {
    size_t best = 0;
    std::vector<uint32_t> survivors;
    for (uint32_t candidate : m_candidates) {
        size_t same = m_ref.matchLength(candidate, data, len);
        best = std::max(best, same);
        if (same == len)
            survivors.push_back(uint32_t((candidate + len) % m_ref.size()));
    }
    if (survivors.empty() && !m_candidates.empty()) {
        m_expected = uint32_t((m_candidates.front() + best) % m_ref.size());
        m_cleanProbe = !m_inBreak;
    }
    m_candidates.swap(survivors);
    m_matched += best;
    if (m_candidates.empty())
        noteBreak(); // the rest is looked up afresh, starting at the byte that broke the run
    return m_candidates.empty() ? best : len;
}

// With 100000 bytes and 95000 expected, a hit at 10000 is 15000 ahead, so the break becomes a
// skip; a hit at 90000 is 95000 ahead, a repeat, and stays a break. Adding the size first keeps
// the unsigned subtraction from wrapping.
void byteRunChecker::noteReanchor(uint32_t hit) {
    // Ahead by less than half the reference: a jump forward, not a repeat of older audio. A few lost bytes are a
    // fault, not a move: the server moves a listener by most of its ring.
    const size_t ahead = (size_t(hit) + m_ref.size() - m_expected) % m_ref.size();
    if (ahead >= kMinSkip && ahead < m_ref.size() / 2 && m_breaks > 0) {
        --m_breaks;
        ++m_skips;
    }
    m_cleanProbe = false;
}

void byteRunChecker::noteBreak() {
    if (!m_inBreak)
        ++m_breaks;
    m_inBreak = true;
}

} // namespace bench
