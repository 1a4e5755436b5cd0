/*
 * Keeps two kinds of waiting readers and signals their pipes as the ring's write position moves
 * on. A reader registers first and looks at the ring afterwards, while the writing side calls
 * wakeReady with its new position, so one of the two sees the data. Batch readers are held in
 * groups by batch size and phase, with an index from pipe to place that must change together with
 * the groups. Positions are 32-bit and may wrap, so distances are taken by unsigned subtraction.
 */
#include "stream/waitSet.h"

#include "net/signalPipe.h"
#include "stream/streamRing.h"

#include <algorithm>

void waitSet::waitForData(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t enough) {
    // With zero, the test in wakeReady would hold on every write, even with no new byte.
    if (enough == 0)
        enough = 1;
    pipe.arm(); // on the listener's own thread, so the wake-up rides on its runner's shared descriptor
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_waiters[&pipe] = waiter{pos, enough};
    }
    // Stays right across the wrap: pos 0xFFFFFFF0 and write position 0x10 are 32 bytes apart.
    if (ring.writePos() - pos < enough)
        return;
    pipe.signal();
    remove(pipe);
}

std::vector<waitSet::batchGroup>::iterator waitSet::findGroupLocked(const groupKey &key) {
    return std::find_if(m_batchGroups.begin(), m_batchGroups.end(),
                        [&](const batchGroup &group) { return group.key == key; });
}

std::vector<waitSet::batchGroup>::const_iterator waitSet::findGroupLocked(const groupKey &key) const {
    return std::find_if(m_batchGroups.begin(), m_batchGroups.end(),
                        [&](const batchGroup &group) { return group.key == key; });
}

uint32_t waitSet::leastUsedPhaseLocked(uint32_t batch) const {
    constexpr uint32_t phases = 16;
    const uint32_t step = batch / phases;
    uint32_t best = 0;
    std::size_t fewest = SIZE_MAX;
    // A batch of 4096 tries 0, 256, up to 3840; one below 16 has step 0 and tries phase 0 only.
    for (uint32_t i = 0; i < phases && (i == 0 || step > 0); ++i) {
        const auto group = findGroupLocked(groupKey(batch, i * step));
        const std::size_t n = group == m_batchGroups.end() ? 0 : group->pipes.size();
        if (n < fewest) {
            fewest = n;
            best = i * step;
        }
    }
    return best;
}

uint32_t waitSet::waitForBatches(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t batch,
                                 uint32_t phase) {
    // The masks below need a power of two; anything else falls back to 1, where every byte is a
    // boundary.
    if (batch == 0 || (batch & (batch - 1)) != 0)
        batch = 1;
    pipe.arm();
    // Read before m_lock is taken, so the two locks never nest. A write landing in between only
    // leaves the new group's boundary old, and the next wakeReady then signals.
    const uint32_t writePos = ring.writePos();
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        const auto joined = m_batchIndex.find(&pipe);
        if (joined != m_batchIndex.end()) {
            phase = joined->second.group.second;
        } else {
            phase = phase == anyPhase ? leastUsedPhaseLocked(batch) : phase & (batch - 1);
            const groupKey key(batch, phase);
            auto found = findGroupLocked(key);
            if (found == m_batchGroups.end()) {
                m_batchGroups.push_back(batchGroup{key, (writePos - phase) & ~(batch - 1), {}});
                found = m_batchGroups.end() - 1;
            }
            batchGroup &group = *found;
            // The index is the size before the push, so this must come first.
            m_batchIndex.emplace(&pipe, batchPlace{key, group.pipes.size()});
            group.pipes.push_back(&pipe);
        }
    }
    // A place passed before the pipe joined woke the others only.
    const uint32_t toBoundary = batch - ((pos - phase) & (batch - 1));
    // With batch 4096, phase 0 and pos 5000, 3192 bytes remain to 8192; a pos right on a boundary
    // waits a whole batch.
    if (ring.writePos() - pos >= toBoundary)
        pipe.signal();
    return phase;
}

namespace {

// The runners to wake once every flag is set, each once.
class runnerWakes {
public:
    void signal(signalPipe &pipe) {
        const threadedRunner::listenerWake wake = pipe.signalDeferred();
        if (wake.fd < 0)
            return;
        for (const threadedRunner::listenerWake &w : m_wakes)
            if (w.fd == wake.fd)
                return;
        m_wakes.push_back(wake);
    }
    // Callers declare this object after their lock guard, so the wake-ups go out before m_lock is
    // released.
    ~runnerWakes() {
        for (const threadedRunner::listenerWake &w : m_wakes)
            w.wake();
    }

private:
    std::vector<threadedRunner::listenerWake> m_wakes;
};

} // namespace

void waitSet::wakeAll() {
    BRQ_namespace::mutexLocker lock(m_lock);
    runnerWakes wakes;
    for (const auto &entry : m_waiters)
        wakes.signal(*entry.first);
    for (const batchGroup &group : m_batchGroups)
        for (signalPipe *pipe : group.pipes)
            wakes.signal(*pipe);
}

void waitSet::wakeReady(uint32_t writePos) {
    BRQ_namespace::mutexLocker lock(m_lock);
    runnerWakes wakes;
    for (const auto &entry : m_waiters)
        if (writePos - entry.second.pos >= entry.second.enough)
            wakes.signal(*entry.first);
    for (batchGroup &group : m_batchGroups) {
        const uint32_t batch = group.key.first;
        // With batch 4096 and phase 256, position 8400 gives 4096 and 8500 gives 8192, so that
        // write signals the group. Passing several boundaries at once signals once.
        const uint32_t boundary = (writePos - group.key.second) & ~(batch - 1);
        if (boundary == group.boundary)
            continue;
        group.boundary = boundary;
        // A batch reader waits about a second of audio: its runner finds the flag at its next look at the posts, so
        // these writes wake no runner.
        for (signalPipe *pipe : group.pipes)
            pipe->signalDeferred();
    }
}

// Wake-ups run under the same lock, so the set no longer touches the pipe once this returns. A
// pipe that is not in the set is ignored.
void waitSet::remove(signalPipe &pipe) {
    BRQ_namespace::mutexLocker lock(m_lock);
    m_waiters.erase(&pipe);
    auto place = m_batchIndex.find(&pipe);
    if (place == m_batchIndex.end())
        return;
    auto group = findGroupLocked(place->second.group);
    std::vector<signalPipe *> &pipes = group->pipes;
    // The last one takes the leaver's place.
    const std::size_t at = place->second.index;
    pipes[at] = pipes.back();
    pipes.pop_back();
    // Removing A from A, B, C moves C to index 0, which is recorded here; if the leaver was last,
    // nothing moved.
    if (at < pipes.size())
        m_batchIndex[pipes[at]].index = at;
    m_batchIndex.erase(place);
    if (pipes.empty()) {
        // The last group takes the empty one's place; groups are found by their key, not their place.
        if (group + 1 != m_batchGroups.end())
            *group = std::move(m_batchGroups.back());
        m_batchGroups.pop_back();
    }
}

size_t waitSet::count() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    // A pipe waiting in both ways counts twice.
    return m_waiters.size() + m_batchIndex.size();
}
