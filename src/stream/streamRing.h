#pragma once
// Ring of recent audio shared by every reader of one stream (a stream owns two: raw v1 bytes, v2 frames).
// Positions are absolute byte counts wrapping at 2^32; the byte at p lives at buffer[p & mask].
// Thread-safety: m_lock guards m_writeEnd and m_frameStarts. The one writer copies bytes in slices of at most
// maxWriteSlice() and publishes each slice afterwards in the atomic m_writePos, which readers read without a lock;
// readers copy bytes out of the ring and check the write position again afterwards, so a reader is never handed
// bytes the writer was overwriting.
// m_blockLock guards m_pieces, the shared copies of the audio; it is taken before m_lock, never after.

#include "runtime/threading.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// What the ring size is computed from (the stream's source settings and the buffer options).
struct ringSizeOptions {
    bool adaptive = true;     // buffertype unset or 1
    int bitrate = 0;          // kbit/s as the source announced it (any value); 0 or less: sized by fixedSize
    double seconds = 5;       // adaptivebuffersize
    int fixedSize = 1048576;  // fixedbuffersize
    int hardLimit = 16777216; // bufferhardlimit, compared as an unsigned number
};

class ringBuffer {
public:
    static constexpr uint32_t MIN_SIZE = 2;
    static constexpr uint32_t MAX_SIZE = 0x80000000u;   // largest power of two a 32-bit size holds
    static constexpr uint32_t MAX_WRITE_SLICE = 16384;  // a write is published in slices of at most this
    static constexpr uint32_t MAX_START_SPACING = 1024; // frame starts closer than this are not all kept

    // Bytes wanted: bitrate x seconds x 128 when adaptive and that product is positive (clamped to hardLimit before
    // it becomes an integer), else fixedSize; never more than hardLimit.
    static uint32_t requestedSize(const ringSizeOptions &o);
    // The smallest power of two that is at least requested, between MIN_SIZE and MAX_SIZE.
    static uint32_t sizeFor(uint32_t requested);
    // True when p lies in the window newest - size .. newest (both ends included), with wrap-around.
    static bool inWindow(uint32_t p, uint32_t newest, uint32_t size) { return newest - p <= size; }

    // size: a power of two between MIN_SIZE and MAX_SIZE (else std::logic_error). firstPos: the write position
    // the ring starts at (0 for a new stream).
    explicit ringBuffer(uint32_t size, uint32_t firstPos = 0);
    ringBuffer(const ringBuffer &) = delete;
    ringBuffer &operator=(const ringBuffer &) = delete;

    uint32_t size() const { return m_size; }
    uint32_t mask() const { return m_size - 1; }
    // The writer never has more than this unpublished; a reader is overtaken once it lags more than maxLag().
    uint32_t maxWriteSlice() const { return m_maxSlice; }
    uint32_t maxLag() const { return m_size - m_maxSlice; }

    // Requires: one writer at a time (the stream's source). With frameStart, the current write position becomes a
    // place where new readers may begin (unless the previous one is closer than the start spacing).
    void write(const uint8_t *data, size_t length, bool frameStart);

    uint32_t writePos() const;
    // Bytes written beyond pos (modulo 2^32).
    uint32_t available(uint32_t pos) const { return writePos() - pos; }
    // Where a new reader begins: the frame start about a quarter of the ring behind the newest one. When no recorded
    // start is still safe to read, or none was ever recorded, where the last whole write ended.
    uint32_t clientStartPosition() const;

    struct readResult {
        size_t length = 0;      // bytes copied to out (0: nothing beyond pos yet)
        bool overtaken = false; // pos lagged too far and was moved to clientStartPosition() first
    };
    // Copies up to maxLength bytes from pos into out and advances pos past them.
    readResult read(uint32_t &pos, uint8_t *out, size_t maxLength) const;

    typedef std::shared_ptr<const std::vector<uint8_t>> block_t;
    // Bytes a reader may send without a copy of its own: a part of the one copy of the piece of the ring that holds
    // pos, shared by every reader of the ring. The pieces begin at the multiples of their size; a piece's copy is
    // made by the first reader that asks and grows as later readers ask for newer bytes (each copy checked like
    // read()), and the bytes it holds never change. A copy lives as long as a reader holds a part of it, and each
    // thread holds the last few it was handed, so that the readers that one thread serves in a row share them; the
    // ring itself holds none, so an idle reader costs no copy and many streams cost no window of copies each.
    struct sharedRead {
        block_t block; // holds data; null when nothing was read
        const uint8_t *data = nullptr;
        size_t length = 0;
        bool overtaken = false; // as for read()
    };
    // Up to maxLength bytes from pos, no further than the end of its piece; advances pos past them. Pieces are
    // blockSize() bytes.
    sharedRead readShared(uint32_t &pos, size_t maxLength) const { return readPieces(pos, maxLength, m_blockSize); }
    // The same for readers that take whole batches of batch bytes (a power of two up to an eighth of the ring, else
    // blockSize()), each from its own phase within the batch: the pieces are a quarter of the batch at its
    // multiples, whatever the phase, so that readers of every phase share the copies while they live.
    sharedRead readShared(uint32_t &pos, size_t maxLength, uint32_t batch) const;
    // A power of two: the default piece size.
    uint32_t blockSize() const { return m_blockSize; }

    // The frame starts held, oldest first.
    std::deque<uint32_t> frameStarts() const;

private:
    uint32_t startPositionLocked() const;
    void recordFrameStartLocked(uint32_t pos);
    void copyOut(uint32_t pos, uint8_t *out, size_t length) const;
    // After a copy from pos: whether the writer has not come round to it meanwhile.
    bool stillHeld(uint32_t pos) const;
    struct pieceCopy {
        std::shared_ptr<std::vector<uint8_t>> bytes; // the piece's size; [begin, fill) copied
        uint32_t begin = 0;
        uint32_t fill = 0;
    };
    sharedRead readPieces(uint32_t &pos, size_t maxLength, uint32_t pieceSize) const;
    // The copy of the piece at start holding the bytes from pos up to end (positions), made or grown as needed;
    // no bytes when the writer came round first, or when the copy begins after pos (begin says where).
    pieceCopy copyOfPiece(uint32_t start, uint32_t size, uint32_t pos, uint32_t end) const;
    bool growLocked(pieceCopy &copy, uint32_t start, uint32_t end) const;
    void pruneLocked(uint32_t newest) const;

    const uint32_t m_size;
    const uint32_t m_maxSlice;
    const uint32_t m_startSpacing;
    std::unique_ptr<uint8_t[]> m_buffer;

    mutable BRQ_namespace::mutex m_lock;
    std::atomic<uint32_t> m_writePos;
    uint32_t m_writeEnd; // where the last whole write ended
    std::deque<uint32_t> m_frameStarts;
    std::atomic<uint64_t> m_written{0}; // every byte ever written, never wrapping; the writer's only

    const uint64_t m_id; // tells rings apart for what a thread keeps of them, whatever their addresses

    const uint32_t m_blockSize;
    mutable BRQ_namespace::mutex m_blockLock;
    struct heldPiece {
        uint32_t start;
        uint32_t size;
        uint32_t begin;
        uint32_t fill;
        uint64_t writtenThen; // the ring's total bytes written when the copy was made
        std::weak_ptr<std::vector<uint8_t>> bytes;
    };
    mutable std::deque<heldPiece> m_pieces; // newest last; none older than one ring behind the writer
};
