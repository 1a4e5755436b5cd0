#include "listener/audioBatch.h"

#include <algorithm>

void audioBatch::clear() {
    m_size = 0;
    m_pos = 0;
    m_reserved = 0;
    m_audioAppended = 0;
    m_blocks.clear();
}

std::size_t audioBatch::sendable() const {
    for (const titleBlock &b : m_blocks)
        if (b.change && b.end > m_pos)
            return b.end - m_pos;
    return size();
}

void audioBatch::reserve(std::size_t n) {
    if (m_bytes.size() < n)
        m_bytes.resize(n);
}

uint8_t *audioBatch::reserveAudio(std::size_t max) {
    reserve(m_size + max);
    m_reserved = max;
    return m_bytes.data() + m_size;
}

void audioBatch::commitAudio(std::size_t n) {
    n = std::min(n, m_reserved);
    m_size += n;
    m_audioAppended += n;
    m_reserved = 0;
}

void audioBatch::appendMetadata(const std::vector<uint8_t> &block, const std::string *newTitle) {
    if (block.empty())
        return;
    m_blocks.push_back(titleBlock{m_size, m_size + block.size(), newTitle != nullptr, newTitle ? *newTitle : ""});
    reserve(m_size + block.size());
    std::copy(block.begin(), block.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_size));
    m_size += block.size();
    m_reserved = 0;
}

std::size_t audioBatch::take(std::size_t n) {
    const std::size_t from = m_pos;
    const std::size_t to = from + std::min(n, size());
    std::size_t titleBytes = 0;
    for (const titleBlock &b : m_blocks) {
        const std::size_t begin = std::max(b.begin, from);
        const std::size_t end = std::min(b.end, to);
        if (begin < end)
            titleBytes += end - begin;
    }
    m_pos = to;
    while (!m_blocks.empty() && !m_blocks.front().change && m_blocks.front().end <= m_pos)
        m_blocks.pop_front();
    return (to - from) - titleBytes;
}

bool audioBatch::passedTitleChange(std::string &text) {
    while (!m_blocks.empty() && m_blocks.front().end <= m_pos) {
        titleBlock b = std::move(m_blocks.front());
        m_blocks.pop_front();
        if (b.change) {
            text = std::move(b.text);
            return true;
        }
    }
    return false;
}
