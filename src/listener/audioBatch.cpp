/*
 * Keeps queued audio and title bytes as pieces on one running byte count: m_size grows as bytes
 * are appended, m_pos as take() is told they were sent, and the difference is what is left.
 * gather() turns the unsent pieces into iovec entries without copying, so after a partial send and
 * its take() the rest is simply gathered again. Title ranges use the same offsets, which lets
 * take() tell audio from title bytes and passedTitleChange() see when a change is out. The offsets
 * run on through release() and return to 0 in clear().
 */
#include "listener/audioBatch.h"

#include <algorithm>

namespace {

// Title storage that grew past this for a long title is given back once the batch is out.
constexpr std::size_t keptTitleStorage = 512;

} // namespace

void audioBatch::clear() {
    m_size = 0;
    m_pos = 0;
    m_audioAppended = 0;
    m_blocks.clear();
    release();
}

void audioBatch::release() {
    // What follows is appended at m_size, where the pieces let go of end.
    m_pieces.clear();
    m_first = 0;
    m_firstBegin = m_size;
    m_reserved.reset();
    m_own.clear();
    // clear() leaves the capacity as it is; only the swap with a fresh vector gives the storage
    // back.
    if (m_own.capacity() > keptTitleStorage)
        std::vector<uint8_t>().swap(m_own);
}

std::size_t audioBatch::sendable() const {
    // Blocks lie in send order, so the first unsent change is the nearest: with m_pos 100 and a
    // change ending at 340, 240 bytes may go.
    for (const titleBlock &b : m_blocks)
        if (b.change && b.end > m_pos)
            return b.end - m_pos;
    return size();
}

void audioBatch::addPiece(piece p) {
    if (p.length == 0)
        return;
    m_size += p.length;
    m_pieces.push_back(std::move(p));
}

void audioBatch::appendAudio(block_t block, const uint8_t *data, std::size_t n) {
    m_reserved.reset();
    m_audioAppended += n;
    // Bytes that go on where the last piece of the same block ends join it: one piece, one gathered entry.
    if (n > 0 && m_pieces.size() > m_first) {
        // Title pieces have a null block and never match here.
        piece &last = m_pieces.back();
        if (last.block && last.block == block && last.data + last.length == data) {
            last.length += n;
            m_size += n;
            return;
        }
    }
    addPiece(piece{std::move(block), data, 0, n});
}

uint8_t *audioBatch::reserveAudio(std::size_t max) {
    m_reserved = std::make_shared<std::vector<uint8_t>>(std::max(max, m_reserveHint));
    return m_reserved->data();
}

void audioBatch::commitAudio(std::size_t n) {
    if (!m_reserved)
        return;
    std::shared_ptr<std::vector<uint8_t>> own = std::move(m_reserved);
    // Shrinking does not move the vector's storage, so the bytes the caller wrote stay where they
    // are.
    n = std::min(n, own->size());
    own->resize(n);
    const uint8_t *data = own->data();
    appendAudio(std::move(own), data, n);
}

void audioBatch::appendMetadata(const std::vector<uint8_t> &block, const std::string *newTitle) {
    m_reserved.reset();
    if (block.empty())
        return;
    m_blocks.push_back(titleBlock{m_size, m_size + block.size(), newTitle != nullptr, newTitle ? *newTitle : ""});
    const std::size_t offset = m_own.size();
    m_own.insert(m_own.end(), block.begin(), block.end());
    // The piece notes an offset, not an address, because m_own may move when it grows; gather()
    // works out the address.
    addPiece(piece{nullptr, nullptr, offset, block.size()});
}

// The entries point into the blocks and into m_own, so they must be used before the batch is
// changed again.
int audioBatch::gather(iovec *iov, int maxEntries, std::size_t limit) const {
    int used = 0;
    std::size_t begin = m_firstBegin;
    for (std::size_t i = m_first; i < m_pieces.size() && used < maxEntries && limit > 0; ++i) {
        const piece &p = m_pieces[i];
        // A piece beginning at 100 with length 50 and m_pos at 120 gives skip 20, leaving 30
        // bytes.
        const std::size_t skip = m_pos > begin ? m_pos - begin : 0;
        begin += p.length;
        if (skip >= p.length)
            continue;
        const uint8_t *data = (p.block ? p.data : m_own.data() + p.offset) + skip;
        const std::size_t n = std::min(p.length - skip, limit);
        iov[used].iov_base = const_cast<uint8_t *>(data);
        iov[used].iov_len = n;
        ++used;
        limit -= n;
    }
    return used;
}

std::size_t audioBatch::take(std::size_t n) {
    const std::size_t from = m_pos;
    const std::size_t to = from + std::min(n, size());
    std::size_t titleBytes = 0;
    for (const titleBlock &b : m_blocks) {
        // A block from 100 to 117 and a send from 90 to 110 overlap by 10 title bytes, so 10 of
        // the 20 bytes count as audio.
        const std::size_t begin = std::max(b.begin, from);
        const std::size_t end = std::min(b.end, to);
        if (begin < end)
            titleBytes += end - begin;
    }
    m_pos = to;
    while (m_first < m_pieces.size() && m_firstBegin + m_pieces[m_first].length <= m_pos) {
        m_firstBegin += m_pieces[m_first].length;
        m_pieces[m_first].block.reset(); // a block sent is let go at once
        ++m_first;
    }
    // A change stays, with the blocks behind it, until passedTitleChange() fetches its text.
    std::size_t drop = 0;
    while (drop < m_blocks.size() && !m_blocks[drop].change && m_blocks[drop].end <= m_pos)
        ++drop;
    m_blocks.erase(m_blocks.begin(), m_blocks.begin() + static_cast<std::ptrdiff_t>(drop));
    if (empty())
        release();
    return (to - from) - titleBytes;
}

bool audioBatch::passedTitleChange(std::string &text) {
    while (!m_blocks.empty() && m_blocks.front().end <= m_pos) {
        titleBlock b = std::move(m_blocks.front());
        m_blocks.erase(m_blocks.begin());
        if (b.change) {
            text = std::move(b.text);
            return true;
        }
    }
    return false;
}
