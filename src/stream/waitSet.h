#pragma once
// The readers of one ring that wait for data, by their wake-up pipes (a stream owns one per ring).
// The set holds the pipes without owning them: a listener leaves with remove() before it destroys its pipe.
// Waiters are kept in the order of the write position that wakes them, so a write visits only the readers it
// wakes (and those woken before that have not come back yet), not every listener of the stream.
// Thread-safety: m_lock guards every member; it is never held together with a ring's lock, and is taken before a
// pipe's own lock.

#include "frame/threading.h"

#include <cstdint>
#include <map>
#include <unordered_map>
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
    // of batch after pos.
    void waitForBatches(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t batch);
    // Signals every waiting pipe; they stay in the set.
    void wakeAll();
    // After a write that ended at writePos: signals every waiting pipe whose reader has its bytes; they stay in the
    // set.
    void wakeReady(uint32_t writePos);
    void remove(signalPipe &pipe);
    size_t count() const;

private:
    // Ring positions wrap at 2^32; the set orders them on a 64-bit line that follows the ring's write position.
    // Requires: caller holds m_lock.
    void followWritePos(uint32_t writePos);
    uint64_t onLine(uint32_t pos) const;

    using byWakePos = std::multimap<uint64_t, signalPipe *>;

    // The readers that wait for multiples of one batch size, and the multiple the write position last passed.
    struct batchGroup {
        uint32_t boundary = 0;
        std::vector<signalPipe *> pipes;
    };
    struct batchPlace {
        uint32_t batch;
        std::size_t index; // in the group's pipes
    };

    mutable BRQ_namespace::mutex m_lock;
    byWakePos m_waiters;                                           // by the position on the line that wakes each
    std::unordered_map<signalPipe *, byWakePos::iterator> m_index; // each pipe's entry in m_waiters
    std::map<uint32_t, batchGroup> m_batchGroups;                  // by batch size
    std::unordered_map<signalPipe *, batchPlace> m_batchIndex;
    uint32_t m_writePos = 0;              // the last write position seen
    uint64_t m_lineWritePos = 1ull << 32; // m_writePos on the line, started high so no waiter falls below 0
};
