#pragma once
// What a v1 listener sends next in one piece: audio copied out of the ring with the in-band title blocks already
// in place, so a second of audio with its blocks goes out in one send instead of one send per piece. It remembers
// which bytes are title blocks, so that only audio counts as audio, and where the title changes, so that the
// listener's access-log line for a title ends exactly where that title's audio ends.
// Owned by one listener; touched on its runner's thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class audioBatch {
public:
    // Empties the batch; the storage is kept for the next one.
    void clear();
    // Storage for a batch of this many bytes, made once.
    void reserve(std::size_t n);
    bool empty() const { return m_pos >= m_size; }
    // The unsent bytes.
    const uint8_t *data() const { return m_bytes.data() + m_pos; }
    std::size_t size() const { return m_size - m_pos; }
    // How much of it to send at once: up to the end of the next title change, so that a send never takes audio of
    // two titles.
    std::size_t sendable() const;
    // Audio bytes appended since the last clear().
    std::size_t audioAppended() const { return m_audioAppended; }

    // Room for up to max audio bytes at the end, to be filled by the caller, then commitAudio(n) with what it wrote.
    uint8_t *reserveAudio(std::size_t max);
    void commitAudio(std::size_t n);
    // A title block; newTitle is the metadata text when the block changes the title, else nullptr.
    void appendMetadata(const std::vector<uint8_t> &block, const std::string *newTitle);

    // The first n unsent bytes went out; returns how many of them were audio.
    std::size_t take(std::size_t n);
    // When the block of a title change has gone out whole: true once, with its metadata text.
    bool passedTitleChange(std::string &text);

private:
    struct titleBlock {
        std::size_t begin;
        std::size_t end;
        bool change;
        std::string text;
    };

    // m_bytes only grows (so no batch pays for zeroing it again); the batch is its first m_size bytes.
    std::vector<uint8_t> m_bytes;
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
    std::size_t m_reserved = 0; // room handed out by the last reserveAudio()
    std::size_t m_audioAppended = 0;
    std::deque<titleBlock> m_blocks; // in order; those fully sent and not changes are dropped by take()
};
