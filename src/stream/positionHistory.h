#pragma once
// Values tied to the ring position from which they are valid (titles, metadata frames, album art), oldest first.
// Positions are absolute ring positions wrapping at 2^32; a value stays valid until the next one's position.
// Thread-safety: none of its own; the owner guards each history with one lock.

#include <cstdint>
#include <deque>
#include <utility>

#include "stream/streamRing.h"

template <typename T> class positionHistory {
public:
    struct entry {
        uint32_t pos;
        T value;
    };

    // Appends value at position newest (the ring's write position now) and forgets entries the ring no longer
    // needs: all that lie before the window newest - ringSize .. newest except the last of them, which is still in
    // effect at the oldest byte the ring holds.
    void add(uint32_t newest, uint32_t ringSize, T value) {
        m_entries.push_back(entry{newest, std::move(value)});
        std::size_t outside = 0;
        while (outside < m_entries.size() && !ringBuffer::inWindow(m_entries[outside].pos, newest, ringSize))
            ++outside;
        for (std::size_t i = 1; i < outside; ++i)
            m_entries.pop_front();
    }

    // The value in effect at position r, judged backwards from writePos (the ring's write position, at or after
    // every entry and r), so positions that wrapped past 2^32 compare correctly. Null when r is older than every
    // entry.
    const T *at(uint32_t r, uint32_t writePos) const {
        const T *found = nullptr;
        const uint32_t back = writePos - r;
        for (const entry &e : m_entries) {
            if (writePos - e.pos < back)
                break;
            found = &e.value;
        }
        return found;
    }

    const T *newest() const { return m_entries.empty() ? nullptr : &m_entries.back().value; }
    void clear() { m_entries.clear(); }
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const std::deque<entry> &entries() const { return m_entries; }

private:
    std::deque<entry> m_entries;
};
