#pragma once
// The readers of one ring that wait for data, by their wake-up pipes (a stream owns one per ring).
// The set holds the pipes without owning them: a listener leaves with remove() before it destroys its pipe.
// Readers that take their audio in whole batches join a batch group once and are woken at each multiple of the
// batch (shifted by the reader's phase), so a write that passes no such place visits none of them, and readers of
// different phases are not all woken by the same write.
// Thread-safety: m_lock guards every member; it is never held together with a ring's lock, and is taken before a
// pipe's own lock.

#include "runtime/threading.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

class ringBuffer;
class signalPipe;

class waitSet {
public:
    // Signals pipe at once when ring holds at least enough bytes beyond pos (and drops it from the set); otherwise
    // keeps it in the set until a wake-up. The pipe joins the set before the ring is looked at, so a write that
    // lands in between still wakes it. A reader that asks for more than one byte is woken less often and sends in
    // larger pieces; it bounds its own delay with a timeout.
    void waitForData(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t enough = 1);
    // Joins pipe to the readers woken each time the ring's write position passes a multiple of batch (a power of
    // two, the same for the pipe each time), until remove(): a reader that takes its audio in whole batches waits
    // again without coming back to the set. Signals at once when the ring has already passed the first multiple
    // of batch after pos. With a phase (below batch) the places are the multiples plus phase; with anyPhase the set
    // takes the one of sixteen even steps of the batch that has the fewest readers (the lowest on a tie), so that
    // each write wakes about a sixteenth of the readers rather than all at once. Returns the phase.
    static constexpr uint32_t anyPhase = UINT32_MAX;
    uint32_t waitForBatches(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t batch, uint32_t phase = 0);
    // Signals every waiting pipe; they stay in the set.
    void wakeAll();
    // After a write that ended at writePos: signals every waiting pipe whose reader has its bytes; they stay in the
    // set. A batch waiter's flag is set without a wake-up of its runner, which looks at such flags at short steps
    // while any of its runnables waits for one (see threadedRunner).
    void wakeReady(uint32_t writePos);
    void remove(signalPipe &pipe);
    size_t count() const;

private:
    struct waiter {
        uint32_t pos;
        uint32_t enough;
    };
    typedef std::pair<uint32_t, uint32_t> groupKey; // batch size, phase
    // The readers that wait for multiples of one batch size, and the multiple the write position last passed.
    struct batchGroup {
        groupKey key;
        uint32_t boundary = 0;
        std::vector<signalPipe *> pipes;
    };
    struct batchPlace {
        groupKey group;
        std::size_t index; // in the group's pipes
    };

    uint32_t leastUsedPhaseLocked(uint32_t batch) const;
    std::vector<batchGroup>::iterator findGroupLocked(const groupKey &key);
    std::vector<batchGroup>::const_iterator findGroupLocked(const groupKey &key) const;

    mutable BRQ_namespace::mutex m_lock;
    std::map<signalPipe *, waiter> m_waiters;
    // Side by side rather than in a tree: every write of the ring walks them (a few dozen at most).
    std::vector<batchGroup> m_batchGroups;
    std::unordered_map<signalPipe *, batchPlace> m_batchIndex;
};
