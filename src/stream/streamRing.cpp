#include "stream/streamRing.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

} // namespace

uint32_t ringBuffer::requestedSize(const ringSizeOptions &o) {
    const uint32_t hardLimit = static_cast<uint32_t>(o.hardLimit);
    if (o.adaptive && o.bitrate > 0) {
        // The announced bitrate may be anything, so bound the product before it becomes an integer.
        const double bytes = static_cast<double>(o.bitrate) * o.seconds * 1024 * 0.125;
        if (bytes > 0) // a negative or NaN product would give a uselessly tiny ring: size it as fixed instead
            return bytes >= hardLimit ? hardLimit : static_cast<uint32_t>(bytes);
    }
    return std::min(static_cast<uint32_t>(o.fixedSize), hardLimit);
}

uint32_t ringBuffer::sizeFor(uint32_t requested) {
    uint32_t size = MIN_SIZE;
    while (size < requested && size < MAX_SIZE)
        size <<= 1;
    return size;
}

namespace {

std::atomic<uint64_t> nextRingId{1};

} // namespace

ringBuffer::ringBuffer(uint32_t size, uint32_t firstPos)
    : m_size(size), m_maxSlice(std::max<uint32_t>(1, std::min(MAX_WRITE_SLICE, size / 4))),
      m_startSpacing(std::max<uint32_t>(1, std::min(MAX_START_SPACING, size / 64))), m_writePos(firstPos),
      m_writeEnd(firstPos), m_id(nextRingId.fetch_add(1)),
      m_blockSize(std::max<uint32_t>(1, std::min<uint32_t>(16384, size / 8))) {
    if (!isPowerOfTwo(size) || size < MIN_SIZE || size > MAX_SIZE)
        throw std::logic_error("ringBuffer size " + std::to_string(size) + " is not a power of two from 2 to 2^31");
    m_buffer.reset(new uint8_t[size]);
}

uint32_t ringBuffer::writePos() const { return m_writePos.load(std::memory_order_acquire); }

bool ringBuffer::stillHeld(uint32_t pos) const {
    // The copy's loads come before this look: a byte that the writer had begun to overwrite shows here as a
    // write position it published before it began.
    std::atomic_thread_fence(std::memory_order_acquire);
    return m_writePos.load(std::memory_order_relaxed) - pos <= maxLag();
}

void ringBuffer::recordFrameStartLocked(uint32_t pos) {
    // Many tiny writes would each add a start; one close behind the last adds nothing a reader needs.
    if (m_frameStarts.empty() || pos - m_frameStarts.back() >= m_startSpacing)
        m_frameStarts.push_back(pos);
    while (m_frameStarts.size() > 1 && !inWindow(m_frameStarts.front(), pos, m_size))
        m_frameStarts.pop_front();
}

void ringBuffer::write(const uint8_t *data, size_t length, bool frameStart) {
    uint32_t pos;
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        pos = m_writePos;
        if (frameStart)
            recordFrameStartLocked(pos);
    }
    // Only this writer moves m_writePos, so pos stays current between slices. Readers look at it without the lock:
    // each slice is published after its bytes are in, and its bytes go in only after the position before it is
    // published, so a reader that finds the position within its lag after its copy has bytes no slice overwrote.
    while (length > 0) {
        const uint32_t offset = pos & mask();
        const uint32_t slice =
            static_cast<uint32_t>(std::min<size_t>({length, m_size - offset, static_cast<size_t>(m_maxSlice)}));
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(m_buffer.get() + offset, data, slice);
        data += slice;
        length -= slice;
        pos += slice;
        m_written.store(m_written.load(std::memory_order_relaxed) + slice, std::memory_order_relaxed);
        if (length == 0) {
            BRQ_namespace::mutexLocker lock(m_lock);
            m_writeEnd = pos;
            m_writePos.store(pos, std::memory_order_release);
        } else {
            m_writePos.store(pos, std::memory_order_release);
        }
    }
}

uint32_t ringBuffer::startPositionLocked() const {
    const size_t n = m_frameStarts.size();
    // No frame start yet: every byte held is a frame written in front of the audio to come (v2 metadata and album
    // art). A new player gets those from the caches, in their order, so it begins after them.
    if (n == 0)
        return m_writeEnd;
    const uint32_t oldest = m_frameStarts.front(), newest = m_frameStarts.back();
    uint32_t start = newest;
    if (newest != oldest) {
        const uint64_t q = m_size / 4;
        const uint64_t k = (static_cast<uint64_t>(n) + 1) * q / static_cast<uint32_t>(newest - oldest);
        if (k > n)
            start = oldest;
        else if (k > 0)
            start = m_frameStarts[n - k];
    }
    // A start the writer is already overwriting would only be overtaken again at once; the end of the last
    // whole write is then the nearest place where a write (and so a frame) begins.
    return writePos() - start <= maxLag() ? start : m_writeEnd;
}

uint32_t ringBuffer::clientStartPosition() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return startPositionLocked();
}

std::deque<uint32_t> ringBuffer::frameStarts() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_frameStarts;
}

void ringBuffer::copyOut(uint32_t pos, uint8_t *out, size_t length) const {
    const uint32_t offset = pos & mask();
    const size_t first = std::min<size_t>(length, m_size - offset);
    std::memcpy(out, m_buffer.get() + offset, first);
    std::memcpy(out + first, m_buffer.get(), length - first);
}

ringBuffer::readResult ringBuffer::read(uint32_t &pos, uint8_t *out, size_t maxLength) const {
    readResult result;
    // A writer fast enough to lap the ring during every copy cannot keep this reader here for long.
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t available = writePos() - pos;
        if (available > maxLag()) {
            BRQ_namespace::mutexLocker lock(m_lock);
            result.overtaken = true;
            pos = startPositionLocked();
            available = writePos() - pos;
        }
        const size_t n = std::min<size_t>(available, maxLength);
        if (n == 0)
            return result;
        copyOut(pos, out, n);
        // The writer may have come round while we copied; then the bytes are not those of pos any more.
        if (stillHeld(pos)) {
            pos += static_cast<uint32_t>(n);
            result.length = n;
            return result;
        }
        result.overtaken = true;
    }
    return result;
}

namespace {

// The piece copies this thread was last handed, by piece number: the readers of one wake-up group on a network thread
// all ask for the same bytes, share them, and take the ring's block lock once between them instead of each in turn
// against the other threads. A few pieces, so that a whole batch stays while one reader after the other takes it.
struct handedPiece {
    uint64_t ring = 0;
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t begin = 0;
    uint32_t fill = 0;
    uint64_t writtenThen = 0; // the ring's total bytes written when the copy was made
    std::shared_ptr<std::vector<uint8_t>> bytes;
};
constexpr uint32_t handedKept = 8;
thread_local handedPiece lastHanded[handedKept];

handedPiece &handedSlot(uint32_t start, uint32_t size) { return lastHanded[(start / size) % handedKept]; }

} // namespace

void ringBuffer::pruneLocked(uint32_t newest) const {
    // A copy more than a ring behind is no reader's any more: a reader that far back is moved on first.
    m_pieces.erase(std::remove_if(m_pieces.begin(), m_pieces.end(),
                                  [&](const heldPiece &p) { return newest - p.start > m_size || p.bytes.expired(); }),
                   m_pieces.end());
}

bool ringBuffer::growLocked(pieceCopy &copy, uint32_t start, uint32_t end) const {
    const uint32_t from = start + copy.fill;
    const uint32_t n = end - from;
    if (writePos() - from > maxLag())
        return false;
    // Bytes past fill are no reader's yet, so they may be written while others read the ones before.
    copyOut(from, copy.bytes->data() + copy.fill, n);
    if (!stillHeld(from))
        return false;
    copy.fill += n;
    return true;
}

ringBuffer::pieceCopy ringBuffer::copyOfPiece(uint32_t start, uint32_t size, uint32_t pos, uint32_t end) const {
    const uint32_t from = pos - start, to = end - start;
    const uint64_t written = m_written.load(std::memory_order_acquire);
    handedPiece &last = handedSlot(start, size);
    if (last.bytes && last.ring == m_id && last.start == start && last.size == size &&
        written - last.writtenThen <= m_size && last.begin <= from && to <= last.fill)
        return pieceCopy{last.bytes, last.begin, last.fill};

    BRQ_namespace::mutexLocker lock(m_blockLock);
    pruneLocked(writePos());
    heldPiece *found = nullptr;
    for (auto held = m_pieces.rbegin(); held != m_pieces.rend() && !found; ++held)
        if (held->start == start && held->size == size && written - held->writtenThen <= m_size)
            found = &*held;
    pieceCopy copy;
    if (found)
        copy = pieceCopy{found->bytes.lock(), found->begin, found->fill};
    if (copy.bytes && from < copy.begin)
        return pieceCopy{nullptr, copy.begin, copy.begin}; // made for a reader ahead of this one
    uint64_t madeAt = copy.bytes ? found->writtenThen : written;
    if (!copy.bytes)
        copy = pieceCopy{std::make_shared<std::vector<uint8_t>>(size), from, from};
    if (copy.fill < to && !growLocked(copy, start, end) && copy.fill <= from) {
        // The bytes between the copy's end and pos are gone: a new copy begins at pos (holders keep the old one).
        copy = pieceCopy{std::make_shared<std::vector<uint8_t>>(size), from, from};
        madeAt = written;
        if (!growLocked(copy, start, end))
            return pieceCopy{};
    }
    if (copy.fill <= from)
        return pieceCopy{};
    heldPiece entry{start, size, copy.begin, copy.fill, madeAt, copy.bytes};
    if (found)
        *found = std::move(entry);
    else
        m_pieces.push_back(std::move(entry));
    last = handedPiece{m_id, start, size, copy.begin, copy.fill, madeAt, copy.bytes};
    return copy;
}

ringBuffer::sharedRead ringBuffer::readShared(uint32_t &pos, size_t maxLength, uint32_t batch) const {
    if (batch == 0 || (batch & (batch - 1)) != 0 || batch > std::max<uint32_t>(1, m_size / 8))
        batch = m_blockSize;
    return readPieces(pos, maxLength, std::max<uint32_t>(1, batch / 4));
}

ringBuffer::sharedRead ringBuffer::readPieces(uint32_t &pos, size_t maxLength, uint32_t pieceSize) const {
    sharedRead result;
    for (int attempt = 0; attempt < 3 && maxLength > 0; ++attempt) {
        if (writePos() - pos > maxLag()) {
            BRQ_namespace::mutexLocker lock(m_lock);
            result.overtaken = true;
            pos = startPositionLocked();
        }
        const uint32_t newest = writePos();
        if (newest == pos)
            return result;
        const uint32_t start = pos & ~(pieceSize - 1);
        const uint32_t end = newest - start >= pieceSize ? start + pieceSize : newest;
        const size_t wanted = std::min<size_t>(maxLength, end - pos);
        pieceCopy copy = copyOfPiece(start, pieceSize, pos, end);
        const uint32_t from = pos - start;
        if (copy.bytes) {
            const size_t n = std::min<size_t>(wanted, copy.fill - from);
            result.data = copy.bytes->data() + from;
            result.length = n;
            result.block = std::move(copy.bytes);
            pos += static_cast<uint32_t>(n);
            return result;
        }
        if (copy.begin > from) {
            // Up to where the piece's copy begins, this reader takes a copy of its own.
            const size_t n = std::min<size_t>(wanted, copy.begin - from);
            std::shared_ptr<std::vector<uint8_t>> own = std::make_shared<std::vector<uint8_t>>(n);
            const readResult got = read(pos, own->data(), n);
            result.overtaken = result.overtaken || got.overtaken;
            if (got.length == 0)
                return result;
            own->resize(got.length);
            result.data = own->data();
            result.length = got.length;
            result.block = std::move(own);
            return result;
        }
        // The writer came round meanwhile: look at pos again.
    }
    return result;
}
