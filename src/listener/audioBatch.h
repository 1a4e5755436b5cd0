#pragma once
// What a listener sends next in one gathered write: pieces of stream audio with the in-band title blocks between
// them, so a second of audio with its blocks goes out in one send instead of one send per piece. Audio pieces are
// held by reference: most are parts of the ring's shared immutable blocks, so a caught-up listener owns no copy of
// the audio it sends, and a batch keeps nothing once it is out. It remembers which bytes are title blocks, so that
// only audio counts as audio, and where the title changes, so that the listener's access-log line for a title ends
// exactly where that title's audio ends.
// Owned by one listener; touched on its runner's thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/uio.h>

class audioBatch {
public:
    typedef std::shared_ptr<const std::vector<uint8_t>> block_t;

    // Empties the batch and lets go of every block it held.
    void clear();
    // The size of the own block the next reserveAudio() makes at least.
    void reserve(std::size_t n) { m_reserveHint = n; }
    bool empty() const { return m_pos >= m_size; }
    // The unsent bytes.
    std::size_t size() const { return m_size - m_pos; }
    // How much of it to send at once: up to the end of the next title change, so that a send never takes audio of
    // two titles.
    std::size_t sendable() const;
    // Audio bytes appended since the last clear().
    std::size_t audioAppended() const { return m_audioAppended; }

    // Audio that lives in a block held by reference (data points into *block, which no one changes).
    void appendAudio(block_t block, const uint8_t *data, std::size_t n);
    // Room for up to max audio bytes in a block of the batch's own, to be filled by the caller, then commitAudio(n)
    // with what it wrote.
    uint8_t *reserveAudio(std::size_t max);
    void commitAudio(std::size_t n);
    // A title block; newTitle is the metadata text when the block changes the title, else nullptr.
    void appendMetadata(const std::vector<uint8_t> &block, const std::string *newTitle);

    // Fills iov with the first of the unsent bytes, at most limit of them; returns the entries used.
    int gather(iovec *iov, int maxEntries, std::size_t limit) const;
    // The first n unsent bytes went out; returns how many of them were audio. Once all is out the batch lets go of
    // its blocks.
    std::size_t take(std::size_t n);
    // When the block of a title change has gone out whole: true once, with its metadata text.
    bool passedTitleChange(std::string &text);

private:
    struct piece {
        block_t block; // null: the bytes are m_own[offset, offset + length)
        const uint8_t *data;
        std::size_t offset;
        std::size_t length;
    };
    struct titleBlock {
        std::size_t begin;
        std::size_t end;
        bool change;
        std::string text;
    };

    void addPiece(piece p);
    void release();

    std::vector<piece> m_pieces;
    std::size_t m_first = 0;                          // first piece not wholly sent
    std::size_t m_firstBegin = 0;                     // batch offset where it begins
    std::vector<uint8_t> m_own;                       // the title blocks' bytes
    std::shared_ptr<std::vector<uint8_t>> m_reserved; // room handed out by the last reserveAudio()
    std::size_t m_reserveHint = 0;
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
    std::size_t m_audioAppended = 0;
    std::vector<titleBlock> m_blocks; // in order; those fully sent and not changes are dropped by take()
};
