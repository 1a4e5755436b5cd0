#include "stream/waitSet.h"

#include "stream/signalPipe.h"
#include "stream/streamRing.h"

void waitSet::followWritePos(uint32_t writePos) {
    // A reader's position and the write position lie within the ring's size of each other, far less than 2^31.
    m_lineWritePos += static_cast<int64_t>(static_cast<int32_t>(writePos - m_writePos));
    m_writePos = writePos;
}

uint64_t waitSet::onLine(uint32_t pos) const {
    return m_lineWritePos + static_cast<int64_t>(static_cast<int32_t>(pos - m_writePos));
}

void waitSet::waitForData(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t enough) {
    if (enough == 0)
        enough = 1;
    pipe.arm(); // on the listener's own thread, so the wake-up rides on its runner's shared descriptor
    const uint32_t writePos = ring.writePos(); // read before m_lock: the two locks are never held together
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        // It may be a little older than one a writer gave meanwhile; the line stays the same either way.
        followWritePos(writePos);
        const uint64_t wakeAt = onLine(pos) + enough;
        auto found = m_index.find(&pipe);
        if (found == m_index.end()) {
            m_index.emplace(&pipe, m_waiters.emplace(wakeAt, &pipe));
        } else {
            // Moving the entry keeps its node: no allocation for a listener that waits again and again.
            byWakePos::node_type node = m_waiters.extract(found->second);
            node.key() = wakeAt;
            found->second = m_waiters.insert(std::move(node));
        }
    }
    if (ring.writePos() - pos < enough)
        return;
    pipe.signal();
    remove(pipe);
}

void waitSet::waitForBatches(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t batch) {
    if (batch == 0 || (batch & (batch - 1)) != 0)
        batch = 1;
    pipe.arm();
    const uint32_t writePos = ring.writePos();
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        if (m_batchIndex.count(&pipe) == 0) {
            auto created = m_batchGroups.emplace(batch, batchGroup{});
            batchGroup &group = created.first->second;
            if (created.second)
                group.boundary = writePos & ~(batch - 1);
            m_batchIndex.emplace(&pipe, batchPlace{batch, group.pipes.size()});
            group.pipes.push_back(&pipe);
        }
    }
    // A multiple passed before the pipe joined woke the others only.
    const uint32_t toBoundary = batch - (pos & (batch - 1));
    if (ring.writePos() - pos >= toBoundary)
        pipe.signal();
}

void waitSet::wakeAll() {
    BRQ_namespace::mutexLocker lock(m_lock);
    for (const auto &entry : m_waiters)
        entry.second->signal();
    for (const auto &group : m_batchGroups)
        for (signalPipe *pipe : group.second.pipes)
            pipe->signal();
}

void waitSet::wakeReady(uint32_t writePos) {
    BRQ_namespace::mutexLocker lock(m_lock);
    followWritePos(writePos);
    for (auto it = m_waiters.begin(); it != m_waiters.end() && it->first <= m_lineWritePos; ++it)
        it->second->signal();
    for (auto &entry : m_batchGroups) {
        batchGroup &group = entry.second;
        const uint32_t boundary = writePos & ~(entry.first - 1);
        if (boundary == group.boundary)
            continue;
        group.boundary = boundary;
        for (signalPipe *pipe : group.pipes)
            pipe->signal();
    }
}

void waitSet::remove(signalPipe &pipe) {
    BRQ_namespace::mutexLocker lock(m_lock);
    auto found = m_index.find(&pipe);
    if (found != m_index.end()) {
        m_waiters.erase(found->second);
        m_index.erase(found);
    }
    auto place = m_batchIndex.find(&pipe);
    if (place == m_batchIndex.end())
        return;
    auto group = m_batchGroups.find(place->second.batch);
    std::vector<signalPipe *> &pipes = group->second.pipes;
    // The last one takes the leaver's place.
    const std::size_t at = place->second.index;
    pipes[at] = pipes.back();
    pipes.pop_back();
    if (at < pipes.size())
        m_batchIndex[pipes[at]].index = at;
    m_batchIndex.erase(place);
    if (pipes.empty())
        m_batchGroups.erase(group);
}

size_t waitSet::count() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_index.size() + m_batchIndex.size();
}
