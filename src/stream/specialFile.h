#pragma once
// One of a stream's two special files (the intro sent to every new listener, the backup looped while the stream has
// no source), kept as plain audio for v1 listeners and as ready Tessaran frames for v2 listeners.
// Ownership: the stream owns both; the content is held as immutable shared copies, so a listener playing a file
// keeps its copy intact when the file is replaced.
// Thread-safety: m_lock guards m_data and m_frames (the pointers, not the bytes, which never change); it is never
// held together with another lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/threading.h"

class specialFile {
public:
    typedef std::shared_ptr<const std::vector<uint8_t>> bytes_t;

    // name: "intro" or "backup", used in the log texts.
    explicit specialFile(const std::string &name);
    specialFile(const specialFile &) = delete;
    specialFile &operator=(const specialFile &) = delete;

    const std::string &name() const { return m_name; }

    // Reads the file named by pattern (its first "%d" replaced by bitrate), strips its tags and keeps the audio.
    // Every failure is logged (prefix + text) and leaves the file empty. The size limit is maxspecialfilesize.
    void load(const std::string &pattern, int bitrate, std::size_t maxPayloadSize, uint16_t dataType,
              const std::string &logPrefix);
    // Replaces the content whole (a v2 source's file transfer): no size check, no tag stripping.
    void replaceData(const std::vector<uint8_t> &bytes, std::size_t maxPayloadSize, uint16_t dataType);
    void clear();

    // The audio bytes (v1 listeners) and their framing (v2 listeners); never null, possibly empty.
    bytes_t data() const;
    bytes_t frames() const;
    bool empty() const;
    // The content is a source's file transfer (replaceData), not a configured file (load).
    bool fromSource() const;

    // The file name a pattern gives: its first "%d" replaced by the bitrate in decimal.
    static std::string fileName(const std::string &pattern, int bitrate);

    // The audio part of a file: the bytes left once the leading ID3v2 tag and the trailing ID3v1, Lyrics3 v2 and
    // APE tags are cut off. A tag that claims more bytes than there are is cut to the data (ID3v2) or left alone.
    struct range {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    static range audioRange(const uint8_t *data, std::size_t n);
    // Consecutive frames of the given type, each payload at most maxPayloadSize (1..16377) bytes.
    static std::vector<uint8_t> frame(const std::vector<uint8_t> &bytes, std::size_t maxPayloadSize, uint16_t dataType);

private:
    void setData(std::vector<uint8_t> bytes, std::size_t maxPayloadSize, uint16_t dataType, bool fromSource);

    const std::string m_name;
    mutable BRQ_namespace::mutex m_lock;
    bytes_t m_data;
    bytes_t m_frames;
    bool m_fromSource = false;
};
