#include "stream/waitSet.h"

#include "stream/net/signalPipe.h"
#include "stream/streamRing.h"

void waitSet::waitForData(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t enough) {
    if (enough == 0)
        enough = 1;
    pipe.arm(); // on the listener's own thread, so the wake-up rides on its runner's shared descriptor
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_waiters[&pipe] = waiter{pos, enough};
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
        entry.first->signal();
    for (const auto &group : m_batchGroups)
        for (signalPipe *pipe : group.second.pipes)
            pipe->signal();
}

void waitSet::wakeReady(uint32_t writePos) {
    BRQ_namespace::mutexLocker lock(m_lock);
    for (const auto &entry : m_waiters)
        if (writePos - entry.second.pos >= entry.second.enough)
            entry.first->signal();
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
    m_waiters.erase(&pipe);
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
    return m_waiters.size() + m_batchIndex.size();
}
