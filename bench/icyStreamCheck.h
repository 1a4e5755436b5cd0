// Checks what a v1 listener receives: the response head, the in-band metadata blocks spliced into the audio every
// metaint bytes, and whether the audio is one unbroken run of the bytes the source fed.
// Thread-safety: none; each listener owns its own demuxer and checker, the reference is shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Longest response head accepted before the listener gives up on it.
constexpr size_t kMaxHeadBytes = 8192;

struct responseHead {
    std::string statusLine; // first line, without its CR LF
    long metaInterval = -1; // value of "icy-metaint:", -1 when absent or not a number
    size_t headLength = 0;  // bytes up to and including the empty line
};

// Looks for a complete head ("\r\n\r\n") at the start of bytes; false while it is incomplete.
bool parseResponseHead(const std::string &bytes, responseHead &out);

// "" when the 16 x L bytes that follow a length byte L form a sound block: a "StreamTitle='...';" text, then at least
// one zero byte and nothing but zero bytes. Otherwise the reason.
std::string metadataBlockFault(const uint8_t *body, size_t len);

// Splits the bytes after the head into audio and metadata blocks, whatever the pieces they arrive in.
class icyDemuxer {
public:
    class events {
    public:
        virtual ~events() = default;
        virtual void onAudio(const uint8_t *data, size_t len) = 0;
        virtual void onMetadata(const uint8_t *body, size_t len) = 0; // len is 16 x L, 0 for an empty block
    };

    // metaInterval 0: the stream carries no metadata.
    explicit icyDemuxer(unsigned metaInterval);
    void feed(const uint8_t *data, size_t len, events &sink);

private:
    enum class phase { audio, lengthByte, body };

    unsigned m_metaInterval;
    unsigned m_audioLeft;
    phase m_phase = phase::audio;
    size_t m_bodyLeft = 0;
    std::vector<uint8_t> m_body;
};

// The bytes the source feeds over and over, laid out for fast searching of where a listener's run starts.
class referenceBytes {
public:
    // Longest prefix the checker ever looks up.
    static constexpr size_t kMaxProbe = 4096;

    explicit referenceBytes(std::vector<uint8_t> bytes);
    size_t size() const { return m_size; }
    uint8_t at(size_t offset) const { return m_data[offset]; } // offset < size() + kMaxProbe

    // Offsets o (< size) where the cyclic reference starting at o equals probe; at most maxHits of them.
    std::vector<uint32_t> findAll(const uint8_t *probe, size_t len, size_t maxHits) const;
    // Bytes of data that equal the cyclic reference from offset on.
    size_t matchLength(uint32_t offset, const uint8_t *data, size_t len) const;

private:
    size_t m_size;
    std::vector<uint8_t> m_data; // the bytes followed by their first kMaxProbe bytes again
};

// Follows one listener's audio through the cyclic reference. Any lost, repeated, reordered or foreign byte counts as
// one break; the checker then looks the following bytes up afresh, so one fault is counted once. A break after
// which the very next bytes go on as a clean run further ahead in the reference (the server moved a lagging
// listener forward) is counted as a skip instead: the listener lost time, not data integrity.
class byteRunChecker {
public:
    explicit byteRunChecker(const referenceBytes &ref);
    void feed(const uint8_t *data, size_t len);

    bool anchored() const { return !m_candidates.empty(); }
    unsigned breaks() const { return m_breaks; }
    unsigned skips() const { return m_skips; }
    uint64_t bytesMatched() const { return m_matched; }

private:
    static constexpr size_t kProbeBytes = 64;
    static constexpr size_t kMaxCandidates = 16;
    static constexpr size_t kMinSkip = 4096;

    size_t takeProbeBytes(const uint8_t *data, size_t len);
    size_t followCandidates(const uint8_t *data, size_t len);
    void noteBreak();
    void noteReanchor(uint32_t hit);

    const referenceBytes &m_ref;
    std::vector<uint32_t> m_candidates; // offsets of the byte expected next, one per reading that still fits
    std::vector<uint8_t> m_probe;       // bytes gathered to find where the run starts
    size_t m_probeWant = kProbeBytes;
    bool m_inBreak = false; // unanchored after a fault: the next failed look-up is the same fault
    unsigned m_breaks = 0;
    unsigned m_skips = 0;
    uint32_t m_expected = 0;   // where the run would have gone on, at the last break
    bool m_cleanProbe = false; // since that break every probe has been found
    uint64_t m_matched = 0;
};

// Runs the checks above on small fixtures; prints one line per failure and a closing count. 0 when all pass.
int runSelfTest();

} // namespace bench
